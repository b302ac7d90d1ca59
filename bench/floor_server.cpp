// quelvark-floor: the least a server can do for the daemon's requests on the same kind of
// socket, as the floor that the daemon is measured against.
//
//   quelvark-floor --proc=DIR --sock=PATH
//   quelvark-floor --help
//
// One connection at a time: a blocking accept, blocking reads, and for each request line the one
// open/write/close of the control file (one open/read/close of `status` for STATUS), one
// log line on standard error where the daemon writes one (TAG, UNTAG, MODE) and one reply
// write. The agent table is read once at start-up. No bounds on slow clients, no queue, no idle
// work: whatever the daemon does beyond this is its overhead. SIGTERM ends it.

#include "field_scanner.h"
#include "unix_socket.h"
#include "wire_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Capacity of the table below: load_agents stops reading lines once this many agents are stored,
// so n_agents can't run past the array.
constexpr int MAX_AGENTS = 16;

struct agent {
    int id;
    char name[32];
};

agent agents[MAX_AGENTS];
int n_agents = 0;
// Built once in main from --proc; load_agents and serve_line only read them.
char tag_path[512], untag_path[512], mode_path[512], status_path[512];

// Fills the table from the status text. If the file can't be opened or is empty, the table stays
// empty: every TAG then gets "ERR bad args", while the other requests still work.
void load_agents() {
    char text[4096];
    int fd = open(status_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // One byte is held back for the terminator that strtok_r needs.
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return;
    text[got] = '\0';
    char* save = nullptr;
    for (char* line = strtok_r(text, "\n", &save); line && n_agents < MAX_AGENTS;
         line = strtok_r(nullptr, "\n", &save)) {
        agent a{};
        char role[32];
        // All three conversions must succeed, which is how heading and other lines are skipped: "3
        // agent-03 role=worker load=15%" stores id 3 and name "agent-03". The role is read only as
        // proof that the line describes an agent. The width 31 leaves room for the terminator in
        // each 32-byte array.
        if (sscanf(line, "%d %31s role=%31s", &a.id, a.name, role) == 3) agents[n_agents++] = a;
    }
}

// A pid word as the daemon reads one: a whole decimal, 1 to INT32_MAX; -1 for any other.
int pid_of(std::string_view word) {
    std::optional<int64_t> pid = take_decimal(word);
    return pid && word.empty() && *pid >= 1 && *pid <= INT32_MAX ? static_cast<int>(*pid) : -1;
}

int resolve(const char* word) {
    std::string_view digits = word;
    std::optional<int64_t> number = take_decimal(digits);
    if (number && digits.empty() && *number >= 1 && *number <= n_agents)
        return static_cast<int>(*number);
    for (int i = 0; i < n_agents; ++i)
        if (strcasecmp(agents[i].name, word) == 0) return agents[i].id;
    return -1;
}

// "[HH:MM:SS] quelvark-floor: <message>\n" in one write; the stamp is formatted once a second.
void log_line(const char* message) {
    // No clock reading is -1, so the first call always formats the stamp.
    static time_t stamped = -1;
    static char stamp[16];
    time_t now = time(nullptr);
    if (now != stamped) {
        tm local{};
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        stamped = now;
    }
    char line[512];
    int len = snprintf(line, sizeof line, "[%s] quelvark-floor: %s\n", stamp, message);
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(len));
}

bool write_control(const char* path, const char* payload, size_t len) {
    // Without O_CREAT a missing control file is a failure, which the client sees as "ERR kernel",
    // rather than a new ordinary file.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t written = write(fd, payload, len);
    close(fd);
    return written >= 0;
}

// MSG_NOSIGNAL keeps a client that has already hung up from killing the process with SIGPIPE. The
// result is dropped because the next read in serve notices the closed connection.
void reply(int fd, std::string_view text) {
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The first word of `s` (after blanks), cut to WORD_MAX bytes, into `out`; advances `s` past it.
bool take_word(std::string_view& s, char (&out)[32]) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    size_t len = 0;
    while (len < s.size() && len < WORD_MAX && s[len] != ' ' && s[len] != '\t')
        ++len;
    // Nothing but blanks was left: `out` is untouched, and callers treat this as a missing
    // argument.
    if (len == 0) return false;
    memcpy(out, s.data(), len);
    out[len] = '\0';
    s.remove_prefix(len);
    return true;
}

void serve_line(int fd, std::string_view line) {
    char word[WORD_MAX + 1], agent_word[WORD_MAX + 1], payload[64], message[160];
    if (line == PING_REQUEST) {
        reply(fd, "PONG\n");
    } else if (line.starts_with(TAG_PREFIX)) {
        line.remove_prefix(TAG_PREFIX.size());
        if (!take_word(line, word) || !take_word(line, agent_word)) {
            reply(fd, "ERR bad args\n");
            return;
        }
        int pid = pid_of(word);
        int id = resolve(agent_word);
        if (pid <= 0 || id < 0) {
            reply(fd, "ERR bad args\n");
            return;
        }
        int len = snprintf(payload, sizeof payload, "%d %d", pid, id);
        if (!write_control(tag_path, payload, static_cast<size_t>(len))) {
            reply(fd, "ERR kernel\n");
            return;
        }
        snprintf(message, sizeof message, "tagged pid %d -> agent %d (%s)", pid, id, agent_word);
        log_line(message);
        reply(fd, "OK\n");
    } else if (line.starts_with(UNTAG_PREFIX)) {
        line.remove_prefix(UNTAG_PREFIX.size());
        int pid = take_word(line, word) ? pid_of(word) : -1;
        if (pid <= 0) {
            reply(fd, "ERR bad args\n");
            return;
        }
        int len = snprintf(payload, sizeof payload, "%d", pid);
        if (!write_control(untag_path, payload, static_cast<size_t>(len))) {
            reply(fd, "ERR kernel\n");
            return;
        }
        snprintf(message, sizeof message, "untagged pid %d", pid);
        log_line(message);
        reply(fd, "OK\n");
    } else if (line.starts_with(MODE_PREFIX)) {
        line.remove_prefix(MODE_PREFIX.size());
        if (!take_word(line, word) || !is_mode_name(word)) {
            reply(fd, "ERR bad args\n");
            return;
        }
        if (!write_control(mode_path, word, strlen(word))) {
            reply(fd, "ERR kernel\n");
            return;
        }
        snprintf(message, sizeof message, "mode -> %s", word);
        log_line(message);
        reply(fd, "OK\n");
    } else if (line == STATUS_REQUEST) {
        char out[4096 + 16] = "OK\n";
        int sfd = open(status_path, O_RDONLY | O_CLOEXEC);
        ssize_t got = sfd < 0 ? -1 : read(sfd, out + 3, 4095);
        if (sfd >= 0) close(sfd);
        if (got < 0) {
            reply(fd, "ERR kernel\n");
            return;
        }
        size_t len = 3 + strnlen(out + 3, static_cast<size_t>(got));
        memcpy(out + len, "\nEND\n", 5);
        reply(fd, {out, len + 5});
    } else {
        reply(fd, "ERR unknown command\n");
    }
}

void serve(int fd) {
    char buf[4096];
    size_t begin = 0, end = 0;
    for (;;) {
        std::string_view pending(buf + begin, end - begin);
        size_t lf = pending.find('\n');
        if (lf == std::string_view::npos) {
            if (end - begin == sizeof buf) return; // a line longer than the buffer: give up
            memmove(buf, buf + begin, end - begin);
            end -= begin;
            begin = 0;
            ssize_t n = read(fd, buf + end, sizeof buf - end);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            end += static_cast<size_t>(n);
            continue;
        }
        std::string_view line = pending.substr(0, lf);
        begin += lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == QUIT_REQUEST) return;
        if (!line.empty()) serve_line(fd, line);
    }
}

constexpr const char* USAGE = "usage: quelvark-floor --proc=DIR --sock=PATH\n"
                              "       quelvark-floor --help\n";

// What the command line asks for: the kernel directory and socket to serve, or the message and
// status to end with at once (--help, a bad option). Pure: main prints and exits.
struct command_line {
    const char* proc = nullptr; // both set, or neither: end at once
    const char* sock = nullptr;
    const char* message = ""; // on standard output for status 0, else on standard error
    int status = 0;
};

enum option_code : int { HELP = 'h', PROC = 256, SOCK };

constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, HELP},
    {"proc", required_argument, nullptr, PROC},
    {"sock", required_argument, nullptr, SOCK},
    {nullptr, 0, nullptr, 0},
};

command_line parse_command_line(int argc, char** argv) {
    command_line read;
    opterr = 0; // a bad option is told by the usage alone
    for (int code; (code = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1;) {
        switch (code) {
        case HELP:
            return {nullptr, nullptr, USAGE, 0};
        case PROC:
            read.proc = optarg;
            break;
        case SOCK:
            read.sock = optarg;
            break;
        default:
            return {nullptr, nullptr, USAGE, 2};
        }
    }
    if (!read.proc || !read.sock || optind < argc) return {nullptr, nullptr, USAGE, 2};
    return read;
}
} // namespace

int main(int argc, char** argv) {
    const command_line read = parse_command_line(argc, argv);
    if (!read.proc) {
        fputs(read.message, read.status == 0 ? stdout : stderr);
        return read.status;
    }
    const char* proc = read.proc;
    const char* sock = read.sock;
    snprintf(tag_path, sizeof tag_path, "%s/tag", proc);
    snprintf(untag_path, sizeof untag_path, "%s/untag", proc);
    snprintf(mode_path, sizeof mode_path, "%s/mode", proc);
    snprintf(status_path, sizeof status_path, "%s/status", proc);
    load_agents();

    sockaddr_un addr;
    if (unix_address(sock, addr) != 0) {
        fprintf(stderr, "quelvark-floor: socket path too long\n");
        return 1;
    }
    unlink(sock);
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socket_failure failure;
    if (listen_fd < 0 || !bind_listening(listen_fd, addr, std::nullopt, 8, failure)) {
        perror("quelvark-floor: socket");
        return 1;
    }
    log_line("listening");
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            perror("quelvark-floor: accept");
            return 1;
        }
        serve(fd);
        close(fd);
    }
}
