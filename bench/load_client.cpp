// quelvark-load: drives a line server (the daemon or the floor server) on its UNIX socket and
// prints one line of key=value results.
//
//   quelvark-load --sock=PATH --line=TEXT --mode=keepalive|connect|pipeline|batch|fair
//                 [--count=N] [--warmup=N] [--depth=N] [--expect=FIRST-LINE] [--server-pid=PID]
//
// keepalive  one connection; send a line, wait for its whole reply, repeat
// connect    a new connection per request: connect, send, read the reply, close
// pipeline   one connection with --depth lines in flight; a new line goes out per reply
// batch      one connection; --depth lines in one send, the next batch once all their
//            replies are in (the server finds a whole batch at each read, however it is
//            scheduled, so its reads per request do not depend on timing)
// fair       FAIR_CLIENTS connections pipelining --depth lines each at full speed beside as
//            many idle connections and as many stalled ones (half a line each), until --count
//            replies in all; meanwhile one more connection sends a PING every millisecond.
//            Prints each busy connection's share (the spread: largest less smallest share, over
//            the mean) and the PING's latency. For a server that serves connections in turn.
//
// A reply is one line, except the reply "OK" to STATUS, which runs to its "END" line. Every
// reply's first line must equal --expect (default: PONG for PING, OK otherwise); a mismatch ends
// the run with status 1. With --server-pid the server's CPU time over the timed requests is
// read from /proc/PID/schedstat. Every wait is bounded: a server that stops answering fails the
// run after ten seconds.

#include "field_scanner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr int IO_TIMEOUT_SECONDS = 10;

struct options {
    std::string sock;
    std::string line;
    std::string mode = "keepalive";
    std::string expect;
    long count = 10000;
    long warmup = 500;
    long depth = 64;
    long server_pid = 0;
};

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "quelvark-load: %s: %s\n", what, errno ? strerror(errno) : "failed");
    exit(1);
}

constexpr const char* USAGE =
    "usage: quelvark-load --sock=PATH --line=TEXT --mode=keepalive|connect|pipeline|batch|fair\n"
    "                     [--count=N] [--warmup=N] [--depth=N] [--expect=FIRST-LINE]\n"
    "                     [--server-pid=PID]\n"
    "       quelvark-load --help\n";

// What the command line asks for: a run, or the message and status to end with at once (--help,
// a bad option). Pure: main prints and exits.
struct command_line {
    std::optional<options> run; // none: end at once with `message` and `status`
    std::string message;        // on standard output for status 0, else on standard error
    int status = 0;
};

enum option_code : int {
    HELP = 'h',
    SOCK = 256,
    LINE,
    MODE,
    EXPECT,
    COUNT,
    WARMUP,
    DEPTH,
    SERVER_PID
};

constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, HELP},
    {"sock", required_argument, nullptr, SOCK},
    {"line", required_argument, nullptr, LINE},
    {"mode", required_argument, nullptr, MODE},
    {"expect", required_argument, nullptr, EXPECT},
    {"count", required_argument, nullptr, COUNT},
    {"warmup", required_argument, nullptr, WARMUP},
    {"depth", required_argument, nullptr, DEPTH},
    {"server-pid", required_argument, nullptr, SERVER_PID},
    {nullptr, 0, nullptr, 0},
};

command_line refusal(const std::string& why) {
    return {std::nullopt, "quelvark-load: " + why + "\n" + USAGE, 2};
}

command_line parse_options(int argc, char** argv) {
    options opt;
    // The messages are the client's own; a leading ':' tells a missing value from an unknown
    // option.
    opterr = 0;
    int index = -1; // which long option code names, for a message
    for (int code; (code = getopt_long(argc, argv, ":h", LONG_OPTIONS, &index)) != -1;) {
        // A count or a pid: digits alone, read by the field scanner, which holds a long one at
        // its ceiling, far above any count run here.
        long* number = code == COUNT        ? &opt.count
                       : code == WARMUP     ? &opt.warmup
                       : code == DEPTH      ? &opt.depth
                       : code == SERVER_PID ? &opt.server_pid
                                            : nullptr;
        if (number) {
            std::optional<int64_t> value = whole_unsigned_decimal(optarg);
            if (!value)
                return refusal(std::string("--") + LONG_OPTIONS[index].name + ": '" + optarg +
                               "' is not a whole number");
            *number = static_cast<long>(*value);
            continue;
        }
        switch (code) {
        case HELP:
            return {std::nullopt, USAGE, 0};
        case SOCK:
            opt.sock = optarg;
            break;
        case LINE:
            opt.line = optarg;
            break;
        case MODE:
            opt.mode = optarg;
            break;
        case EXPECT:
            opt.expect = optarg;
            break;
        case ':':
            return refusal(std::string(argv[optind - 1]) + " needs a value");
        default:
            return refusal("unexpected argument '" + std::string(argv[optind - 1]) + "'");
        }
    }
    if (optind < argc) return refusal("unexpected argument '" + std::string(argv[optind]) + "'");
    if (opt.sock.empty() || opt.line.empty() || opt.count <= 0 || opt.depth <= 0 ||
        (opt.mode != "keepalive" && opt.mode != "connect" && opt.mode != "pipeline" &&
         opt.mode != "batch" && opt.mode != "fair"))
        return {std::nullopt, USAGE, 2};
    if (opt.expect.empty()) opt.expect = opt.line == "PING" ? "PONG" : "OK";
    return {std::move(opt), "", 0};
}

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Nanoseconds the process has run on a CPU, or -1 when it cannot be read.
int64_t cpu_ns(long pid) {
    if (pid <= 0) return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/schedstat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    timeval timeout{IO_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) die("socket path too long");
    memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("send");
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Cuts the server's byte stream into replies and checks each reply's first line.
class reply_reader {
  public:
    reply_reader(bool multi_line_ok, std::string expect)
        : multi_line_ok_(multi_line_ok), expect_(std::move(expect)) {}

    // Consumes `bytes`; returns how many replies they completed.
    long feed(std::string_view bytes) {
        long done = 0;
        for (char c : bytes) {
            if (c != '\n') {
                if (line_.size() < 4096) line_ += c;
                continue;
            }
            if (!in_body_) {
                if (line_ != expect_) {
                    fprintf(stderr, "quelvark-load: unexpected reply '%s' (want '%s')\n",
                            line_.c_str(), expect_.c_str());
                    exit(1);
                }
                if (multi_line_ok_ && line_ == "OK")
                    in_body_ = true;
                else
                    ++done;
            } else if (line_ == "END") {
                in_body_ = false;
                ++done;
            }
            line_.clear();
        }
        return done;
    }

  private:
    bool multi_line_ok_;
    std::string expect_;
    std::string line_;
    bool in_body_ = false;
};

// Reads until `want` more replies are complete; the connection must stay open.
void await_replies(int fd, reply_reader& reader, long want) {
    char buf[16384];
    while (want > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("recv (no reply in time?)");
        if (n == 0) die("the server closed the connection");
        want -= reader.feed({buf, static_cast<size_t>(n)});
    }
}

struct results {
    std::vector<int64_t> latencies_ns;
    int64_t elapsed_ns = 0;
};

results run_keepalive(const options& opt, const std::string& request, reply_reader& reader,
                      long total) {
    int fd = connect_to(opt.sock);
    results r;
    r.latencies_ns.reserve(static_cast<size_t>(total));
    int64_t start = now_ns();
    for (long i = 0; i < total; ++i) {
        int64_t sent = now_ns();
        send_all(fd, request);
        await_replies(fd, reader, 1);
        r.latencies_ns.push_back(now_ns() - sent);
    }
    r.elapsed_ns = now_ns() - start;
    close(fd);
    return r;
}

results run_connect(const options& opt, const std::string& request, reply_reader& reader,
                    long total) {
    results r;
    r.latencies_ns.reserve(static_cast<size_t>(total));
    int64_t start = now_ns();
    for (long i = 0; i < total; ++i) {
        int64_t started = now_ns();
        int fd = connect_to(opt.sock);
        send_all(fd, request);
        await_replies(fd, reader, 1);
        r.latencies_ns.push_back(now_ns() - started);
        close(fd);
    }
    r.elapsed_ns = now_ns() - start;
    return r;
}

results run_pipeline(const options& opt, const std::string& request, reply_reader& reader,
                     long total) {
    int fd = connect_to(opt.sock);
    std::vector<int64_t> sent_at(static_cast<size_t>(total));
    results r;
    r.latencies_ns.reserve(static_cast<size_t>(total));
    long sent = 0, received = 0;
    std::string batch;
    auto send_more = [&](long n) {
        batch.clear();
        int64_t now = now_ns();
        for (; n > 0 && sent < total; --n, ++sent) {
            batch += request;
            sent_at[static_cast<size_t>(sent)] = now;
        }
        if (!batch.empty()) send_all(fd, batch);
    };
    int64_t start = now_ns();
    send_more(opt.depth);
    char buf[16384];
    while (received < total) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("recv (no reply in time?)");
        if (n == 0) die("the server closed the connection");
        long done = reader.feed({buf, static_cast<size_t>(n)});
        int64_t now = now_ns();
        for (long k = 0; k < done; ++k, ++received)
            r.latencies_ns.push_back(now - sent_at[static_cast<size_t>(received)]);
        send_more(done);
    }
    r.elapsed_ns = now_ns() - start;
    close(fd);
    return r;
}

results run_batch(const options& opt, const std::string& request, reply_reader& reader,
                  long total) {
    int fd = connect_to(opt.sock);
    results r;
    r.latencies_ns.reserve(static_cast<size_t>(total));
    std::string batch;
    int64_t start = now_ns();
    for (long sent = 0; sent < total;) {
        long lines = std::min(opt.depth, total - sent);
        batch.clear();
        for (long k = 0; k < lines; ++k)
            batch += request;
        int64_t sent_at = now_ns();
        send_all(fd, batch);
        await_replies(fd, reader, lines);
        r.latencies_ns.insert(r.latencies_ns.end(), static_cast<size_t>(lines), now_ns() - sent_at);
        sent += lines;
    }
    r.elapsed_ns = now_ns() - start;
    close(fd);
    return r;
}

constexpr int FAIR_CLIENTS = 8;

// The fair workload (above): the probe's latencies in `r`, each busy connection's replies in
// `shares`.
results run_fair(const options& opt, const std::string& request, long total,
                 std::vector<long>& shares) {
    std::vector<int> idle, stalled, busy;
    for (int i = 0; i < FAIR_CLIENTS; ++i) {
        idle.push_back(connect_to(opt.sock));
        stalled.push_back(connect_to(opt.sock));
        send_all(stalled.back(), "PI");
    }
    std::vector<reply_reader> readers;
    std::string window;
    for (long k = 0; k < opt.depth; ++k)
        window += request;
    for (int i = 0; i < FAIR_CLIENTS; ++i) {
        busy.push_back(connect_to(opt.sock));
        readers.emplace_back(false, opt.expect);
    }
    shares.assign(FAIR_CLIENTS, 0);
    std::atomic<bool> done{false};
    results r;
    std::thread probe([&] {
        int fd = connect_to(opt.sock);
        reply_reader pong(false, "PONG");
        while (!done) {
            int64_t sent = now_ns();
            send_all(fd, "PING\n");
            await_replies(fd, pong, 1);
            r.latencies_ns.push_back(now_ns() - sent);
            usleep(1000);
        }
        close(fd);
    });
    int64_t start = now_ns();
    for (int fd : busy)
        send_all(fd, window);
    long received = 0;
    char buf[16384];
    pollfd fds[FAIR_CLIENTS];
    while (received < total) {
        for (int i = 0; i < FAIR_CLIENTS; ++i)
            fds[i] = {busy[static_cast<size_t>(i)], POLLIN, 0};
        if (poll(fds, FAIR_CLIENTS, IO_TIMEOUT_SECONDS * 1000) <= 0)
            die("poll (no reply in time?)");
        for (int i = 0; i < FAIR_CLIENTS; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) die("the server closed a busy connection");
            if (n < 0) continue;
            long got = readers[static_cast<size_t>(i)].feed({buf, static_cast<size_t>(n)});
            shares[static_cast<size_t>(i)] += got;
            received += got;
            std::string more;
            for (long k = 0; k < got; ++k)
                more += request;
            send_all(fds[i].fd, more);
        }
    }
    r.elapsed_ns = now_ns() - start;
    done = true;
    probe.join();
    for (int fd : busy)
        close(fd);
    for (size_t i = 0; i < idle.size(); ++i) {
        close(idle[i]);
        close(stalled[i]);
    }
    return r;
}

int64_t percentile(const std::vector<int64_t>& sorted, double p) {
    size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}
} // namespace

int main(int argc, char** argv) {
    command_line read = parse_options(argc, argv);
    if (!read.run) {
        fputs(read.message.c_str(), read.status == 0 ? stdout : stderr);
        return read.status;
    }
    const options& opt = *read.run;
    std::string request = opt.line + "\n";
    reply_reader reader(opt.line == "STATUS", opt.expect);
    if (opt.mode == "fair") {
        std::vector<long> shares;
        results r = run_fair(opt, request, opt.count, shares);
        std::sort(r.latencies_ns.begin(), r.latencies_ns.end());
        long most = *std::max_element(shares.begin(), shares.end());
        long least = *std::min_element(shares.begin(), shares.end());
        double mean = static_cast<double>(opt.count) / FAIR_CLIENTS;
        printf("requests=%ld seconds=%.6f rps=%.1f share_min=%ld share_max=%ld spread=%.3f "
               "ping_count=%zu ping_p50_us=%.2f ping_p99_us=%.2f\n",
               opt.count, static_cast<double>(r.elapsed_ns) / 1e9,
               static_cast<double>(opt.count) / (static_cast<double>(r.elapsed_ns) / 1e9), least,
               most, static_cast<double>(most - least) / mean, r.latencies_ns.size(),
               static_cast<double>(percentile(r.latencies_ns, 0.50)) / 1e3,
               static_cast<double>(percentile(r.latencies_ns, 0.99)) / 1e3);
        return 0;
    }
    auto runner = opt.mode == "keepalive"  ? run_keepalive
                  : opt.mode == "connect"  ? run_connect
                  : opt.mode == "pipeline" ? run_pipeline
                                           : run_batch;

    // The warm-up runs on a connection of its own, outside the timing and the server's CPU
    // time.
    if (opt.warmup > 0) runner(opt, request, reader, opt.warmup);
    int64_t cpu_before = cpu_ns(opt.server_pid);
    results r = runner(opt, request, reader, opt.count);
    // The server's read of the last end of stream and its close belong to the run: give it the
    // moment it needs before reading its CPU time.
    if (opt.server_pid > 0) usleep(2000);
    int64_t cpu_after = cpu_ns(opt.server_pid);

    std::sort(r.latencies_ns.begin(), r.latencies_ns.end());
    double seconds = static_cast<double>(r.elapsed_ns) / 1e9;
    printf("requests=%ld seconds=%.6f rps=%.1f p50_us=%.2f p99_us=%.2f", opt.count, seconds,
           static_cast<double>(opt.count) / seconds,
           static_cast<double>(percentile(r.latencies_ns, 0.50)) / 1e3,
           static_cast<double>(percentile(r.latencies_ns, 0.99)) / 1e3);
    if (cpu_before >= 0 && cpu_after >= 0)
        printf(" cpu_ns_per_req=%.1f",
               static_cast<double>(cpu_after - cpu_before) / static_cast<double>(opt.count));
    printf("\n");
    return 0;
}
