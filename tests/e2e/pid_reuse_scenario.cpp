// Run as the first process of a private pid namespace (unshare --pid --fork --mount-proc), so
// that it may choose the pids of new processes there through that namespace's ns_last_pid,
// never the host's. Two scenes, each with the daemon inside the namespace:
//
// queue (the default): the daemon on a kernel directory whose control files are missing
// (split-brain, the agents listed); queues a TAG and an UNTAG of two processes it starts, ends
// each and gives its pid at once to a new process, queues a TAG of a pid that names no process,
// then brings the control files back and waits for the replay.
//   reused <kind> <pid> <start time of the first> <start time of the second>
//
// peer: the daemon under the owner policy with the kernel reachable; a client of another user
// connects, hands its socket to a child of its own and exits, and its pid is given at once to
// a process of root's; the child then asks for that process to be tagged by number, untagged by
// number, and tagged by a pidfd of it.
//   reused peer <pid>
//   reply <request> -> <reply without its line end>
//
// restart: as queue, but the daemon keeps its queue in a state directory and is stopped once
// the actions are queued; the pids of the TAG's and the UNTAG's processes are then given to new
// processes, and the daemon started again before the control files come back. A TAG of a third
// process, still running, is queued after the other two.
//   reused <kind> <pid> <start time of the first> <start time of the second>
//
// All then print what the kernel received, and the end:
//   tag <the tag file's bytes>
//   untag <the untag file's bytes>
//   done
// or "error <what>" and exit status 1. The daemon's log is left in DIR/daemon.log.
//
//   pid_reuse_scenario QUELVARKD DIR [queue|peer|restart]

#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// A connection to the daemon, made once the daemon listens.
int connect_to_daemon() {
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
    return fd;
}

// Sends `request` on `fd`, with descriptor `carried` when it is not -1, and returns the reply.
std::string exchange(int fd, const std::string& request, int carried = -1) {
    std::string line = request + "\n";
    iovec bytes{line.data(), line.size()};
    msghdr msg{};
    msg.msg_iov = &bytes;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (carried >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cmsg), &carried, sizeof carried);
    }
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) fail("send");
    char buf[256];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
}

std::string ask(const std::string& request) {
    int fd = connect_to_daemon();
    std::string reply = exchange(fd, request);
    close(fd);
    return reply;
}

pid_t start_daemon(const char* daemon_path, const std::string& kernel, const char* option,
                   const char* log_name = "daemon.log") {
    pid_t daemon = fork();
    if (daemon == 0) {
        int log = open((dir + "/" + log_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);
        std::string proc = "--proc=" + kernel, sock = "--sock=" + dir + "/q.sock";
        execl(daemon_path, daemon_path, proc.c_str(), sock.c_str(), option, nullptr);
        _exit(127);
    }
    return daemon;
}

// Ends the daemon and waits until it is gone.
void stop_daemon(pid_t daemon) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
}

// Waits for the replay to write `path`, for up to 15 seconds: it comes on the next idle tick,
// within five seconds.
void wait_for_write(const std::string& path) {
    for (int waited = 0; read_text(path).empty() && waited < 150; ++waited)
        usleep(100'000);
}

void print_kernel_files(const std::string& kernel) {
    printf("tag %s\n", read_text(kernel + "/tag").c_str());
    printf("untag %s\n", read_text(kernel + "/untag").c_str());
}

// Gives the pid of `first`, a process queued for, to a new process once `first` has ended.
pid_t reuse_pid_of(pid_t first, const char* word) {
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

// Queues `word` for a process, ends the process and gives its pid to a new one, which it
// returns.
pid_t queue_then_reuse(const char* word, const char* agent) {
    pid_t first = start_idle();
    std::string request = std::string(word) + " " + std::to_string(first) + agent;
    std::string reply = ask(request);
    if (reply != "OK queued (split-brain)\n") fail(request + " answered '" + reply + "'");
    return reuse_pid_of(first, word);
}

// The queue scene (see the top of the file).
void queue_scene(const char* daemon_path, const std::string& kernel) {
    pid_t daemon = start_daemon(daemon_path, kernel, nullptr);
    pid_t tagged = queue_then_reuse("TAG", " mira");
    pid_t untagged = queue_then_reuse("UNTAG", "");
    const std::string nobody = "TAG 30000 mira"; // no process has this pid here
    if (ask(nobody) != "OK queued (split-brain)\n") fail(nobody);

    write_text(kernel + "/tag", "");
    write_text(kernel + "/untag", "");
    wait_for_write(kernel + "/tag");
    print_kernel_files(kernel);
    end(tagged);
    end(untagged);
    stop_daemon(daemon);
}

// The restart scene (see the top of the file).
void restart_scene(const char* daemon_path, const std::string& kernel) {
    const std::string state = dir + "/state";
    if (mkdir(state.c_str(), 0700) != 0) fail("mkdir " + state);
    const std::string state_option = "--state-dir=" + state;
    pid_t daemon = start_daemon(daemon_path, kernel, state_option.c_str(), "daemon.first.log");
    pid_t tagged = start_idle(), untagged = start_idle(), living = start_idle();
    // Their start times are then a few clock ticks before those of the processes that take
    // their pids: after the restart, the start time is what tells them apart.
    usleep(50'000);
    for (const std::string& request :
         {"TAG " + std::to_string(tagged) + " mira", "UNTAG " + std::to_string(untagged),
          "TAG " + std::to_string(living) + " mira"})
        if (ask(request) != "OK queued (split-brain)\n") fail(request);
    stop_daemon(daemon);

    pid_t tag_reused = reuse_pid_of(tagged, "TAG");
    pid_t untag_reused = reuse_pid_of(untagged, "UNTAG");
    daemon = start_daemon(daemon_path, kernel, state_option.c_str());
    if (ask("PING") != "PONG\n") fail("PING");
    write_text(kernel + "/tag", "");
    write_text(kernel + "/untag", "");
    wait_for_write(kernel + "/tag");
    print_kernel_files(kernel);
    printf("living %d\n", living);
    for (pid_t pid : {tag_reused, untag_reused, living})
        end(pid);
    stop_daemon(daemon);
}

// The user whose client hands its socket on in the peer scene: no process here is its.
constexpr uid_t HANDING_USER = 4242;

// The peer scene (see the top of the file).
void peer_scene(const char* daemon_path, const std::string& kernel) {
    write_text(kernel + "/tag", "");
    write_text(kernel + "/untag", "");
    write_text(kernel + "/mode", "");
    // The other user reaches the socket through the scenario's directory.
    chmod(dir.c_str(), 0755);
    pid_t daemon = start_daemon(daemon_path, kernel, "--policy=owner");
    if (ask("PING") != "PONG\n") fail("PING");

    int victim_pid[2], replies[2];
    if (pipe(victim_pid) != 0 || pipe(replies) != 0) fail("pipe");
    pid_t connector = fork();
    if (connector < 0) fail("fork");
    if (connector == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(HANDING_USER) != 0 || setuid(HANDING_USER) != 0)
            _exit(1);
        int fd = connect_to_daemon();
        pid_t holder = fork();
        if (holder != 0) _exit(holder > 0 ? 0 : 1);
        // The child that holds the socket its parent connected.
        close(victim_pid[1]);
        close(replies[0]);
        pid_t victim = 0;
        if (read(victim_pid[0], &victim, sizeof victim) != sizeof victim) _exit(1);
        const std::string pid = std::to_string(victim);
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, victim, 0));
        std::string out;
        for (const std::string& request : {"TAG " + pid + " mira", "UNTAG " + pid}) {
            std::string reply = exchange(fd, request);
            out += "reply " + request + " -> " + reply.substr(0, reply.find('\n')) + "\n";
        }
        const std::string by_pidfd = "TAG " + pid + " mira";
        std::string reply = exchange(fd, by_pidfd, pidfd);
        out += "reply " + by_pidfd + " (pidfd) -> " + reply.substr(0, reply.find('\n')) + "\n";
        if (write(replies[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(1);
        _exit(0);
    }
    close(victim_pid[0]);
    close(replies[1]);
    int status = 0;
    waitpid(connector, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the connecting client failed");
    next_pid_is(connector);
    pid_t victim = start_idle();
    if (victim != connector) fail("the pid was not reused: " + std::to_string(victim));
    printf("reused peer %d\n", connector);
    if (write(victim_pid[1], &victim, sizeof victim) != sizeof victim) fail("write");
    close(victim_pid[1]);
    std::string out;
    char buf[512];
    for (ssize_t got; (got = read(replies[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(got));
    close(replies[0]);
    printf("%s", out.c_str());
    // The holder, the scenario's child since its parent ended, has ended too.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    print_kernel_files(kernel);
    end(victim);
    stop_daemon(daemon);
}
} // namespace

int main(int argc, char** argv) {
    const std::string scene = argc == 4 ? argv[3] : "queue";
    if ((argc != 3 && argc != 4) || (scene != "queue" && scene != "peer" && scene != "restart")) {
        fprintf(stderr, "usage: pid_reuse_scenario QUELVARKD DIR [queue|peer|restart]\n");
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
    if (scene == "peer")
        peer_scene(argv[1], kernel);
    else if (scene == "restart")
        restart_scene(argv[1], kernel);
    else
        queue_scene(argv[1], kernel);
    printf("done\n");
    return 0;
}
