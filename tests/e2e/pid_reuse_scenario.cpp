// Run as the first process of a private pid namespace (unshare --pid --fork --mount-proc), so
// that it may choose the pids of new processes there through that namespace's ns_last_pid,
// never the host's. Starts the daemon inside the namespace on a kernel directory whose control
// files are missing (split-brain, the agents listed), queues a TAG and an UNTAG of two processes
// it starts, ends each and gives its pid at once to a new process, queues a TAG of a pid that
// names no process, then brings the control files back and waits for the replay. Prints what
// happened, one fact a line, for the test to judge:
//   reused <kind> <pid> <start time of the first> <start time of the second>
//   tag <the tag file's bytes>
//   untag <the untag file's bytes>
//   done
// or "error <what>" and exit status 1. The daemon's log is left in DIR/daemon.log.
//
//   pid_reuse_scenario QUELVARKD DIR

#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
std::string dir;

[[noreturn]] void fail(const std::string& what) {
    printf("error %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

void write_text(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("write " + path);
    close(fd);
}

std::string read_text(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(got));
    close(fd);
    return text;
}

// A process that waits to be killed.
pid_t start_idle() {
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

void end(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The next process forked gets `pid`.
void next_pid_is(pid_t pid) {
    write_text("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
}

std::string ask(const std::string& request) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/q.sock";
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    for (int tries = 0; connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
         ++tries) {
        if (tries == 500) fail("connect");
        usleep(10'000);
    }
    std::string line = request + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        fail("send");
    char buf[256];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    close(fd);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
}

// Queues `word` for a process, ends the process and gives its pid to a new one, which it
// returns.
pid_t queue_then_reuse(const char* word, const char* agent) {
    pid_t first = start_idle();
    std::string request = std::string(word) + " " + std::to_string(first) + agent;
    std::string reply = ask(request);
    if (reply != "OK queued (split-brain)\n") fail(request + " answered '" + reply + "'");
    process_start first_start = read_process_start(first);
    end(first);
    next_pid_is(first);
    pid_t second = start_idle();
    if (second != first) fail("the pid was not reused: " + std::to_string(second));
    process_start second_start = read_process_start(second);
    printf("reused %s %d %llu %llu\n", word, first,
           static_cast<unsigned long long>(first_start.start_time),
           static_cast<unsigned long long>(second_start.start_time));
    return second;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pid_reuse_scenario QUELVARKD DIR\n");
        return 2;
    }
    if (getpid() != 1) {
        errno = 0;
        fail("not the first process of its own pid namespace");
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    dir = argv[2];
    const std::string kernel = dir + "/kernel";
    write_text(kernel + "/status", "1 brood-00 role=sched\n2 mira role=worker\n");

    pid_t daemon = fork();
    if (daemon == 0) {
        int log = open((dir + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);
        std::string proc = "--proc=" + kernel, sock = "--sock=" + dir + "/q.sock";
        execl(argv[1], argv[1], proc.c_str(), sock.c_str(), nullptr);
        _exit(127);
    }

    pid_t tagged = queue_then_reuse("TAG", " mira");
    pid_t untagged = queue_then_reuse("UNTAG", "");
    const std::string nobody = "TAG 30000 mira"; // no process has this pid here
    if (ask(nobody) != "OK queued (split-brain)\n") fail(nobody);

    write_text(kernel + "/tag", "");
    write_text(kernel + "/untag", "");
    // The replay comes on the next idle tick, five seconds after the last connection.
    for (int waited = 0; read_text(kernel + "/tag").empty(); ++waited) {
        if (waited == 150) break;
        usleep(100'000);
    }
    printf("tag %s\n", read_text(kernel + "/tag").c_str());
    printf("untag %s\n", read_text(kernel + "/untag").c_str());
    end(tagged);
    end(untagged);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    printf("done\n");
    return 0;
}
