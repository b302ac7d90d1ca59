// libquelvark's calls against a daemon that may say anything: each input opens a connection to a
// scripted peer and makes a sequence of the library's calls on it. The peer is a child process
// of the fuzzer's, made once: for each connection it sends the bytes the input gives it, all at
// once, ends its sending side, then reads all that comes until the library closes, and reports
// what it read (the bytes, and the process each descriptor that came with them names). So the
// library meets every reply, cut or whole, with no thread and no wait in the fuzzer.
//
// An input is: an opening byte, a byte for the number of calls (up to 16), the calls, then what
// the peer sends. The opening byte: 0 to 5 opens the peer's socket by its path, 6 by
// QUELVARK_SOCK (no path given), 7 fails to open (by its high bits: a path where nothing
// listens, one too long for a socket address, a timeout of 0, an empty path). A call is a kind
// byte and a parameter byte; TAG, MODE and the raw lines add a text (a length byte, then the
// text; a length of 0xf0 or above gives a line of 1021 to 1036 times the next byte, about the
// longest line). The parameter picks a pid, a descriptor to send (none, a pidfd of this process
// or of a reaped child, a pipe's end), or the caller's capacity (a byte count or a record count,
// with the exact fit and one short among them).
//
// Checks beyond the sanitizers, at each call: the result, the failed step, the errno value and
// quelvark_reply() are what the peer's bytes make of it: the next reply line and what it means;
// for STATUS all the peer sent; a line too long for the library's buffer is malformed (EMSGSIZE)
// and the end of the stream before a line a failed connection; nothing is sent after STATUS
// (EPIPE); a word or line that cannot be sent is refused with nothing sent; a status text, agents
// and pending actions come into the caller's buffers whole or cut to fit (TRUNCATED), as the
// daemon's parser reads them, and nothing is written past the capacity given. After each input:
// the peer received exactly the request lines the calls stand for, in order, with the
// descriptors asked for (a pidfd of the caller for the calls on itself); a failed open has closed
// its socket; no descriptor is left open.

#include "fuzz_support.h"
#include "process.h"
#include "quelvark.h"
#include "reply_reading.h"
#include "status_text.h"
#include "unix_socket.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace libquelvark;

namespace {
constexpr int TIMEOUT_MS = 3000;    // never reached: the peer has sent everything before it reads
constexpr size_t SCRIPT_MAX = 8192; // the fuzzer's -max_len: a script fits a pipe's buffer
constexpr size_t CALLS_MAX = 16;
constexpr size_t HELD_MAX = QUELVARK_REPLY_MAX + 1; // the library's buffer for replies
constexpr size_t TEXT_CAPACITY_MAX = QUELVARK_STATUS_TEXT_MAX + 2;
constexpr unsigned char GUARD = 0xa5;
constexpr int32_t NOT_SENT = INT32_MAX - 1; // no descriptor goes with a line: no pid is this

// What the library sent on one connection, as the peer received it: the bytes, and the
// descriptors that came with them, each as the pid its pidfd names (NOT_A_PIDFD for a
// descriptor that is no pidfd).
constexpr size_t SENT_MAX = (CALLS_MAX + 1) * (REQUEST_LINE_MAX + 1);
constexpr size_t DESCRIPTORS_SENT_MAX = CALLS_MAX;
constexpr int32_t NOT_A_PIDFD = INT32_MIN;
struct sent_bytes {
    uint32_t length; // SENT_MAX + 1: more than any sequence of calls sends
    uint32_t descriptors;
    int32_t pids[DESCRIPTORS_SENT_MAX];
    char bytes[SENT_MAX];
};

// The scripted peer.
std::string peer_path;
pid_t peer_pid = -1;
int scripts_fd = -1; // the fuzzer's end of the pipe that carries each connection's script
int reports_fd = -1; // and of the one that brings back what each connection sent

bool read_whole(int fd, void* data, size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t got = read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool write_whole(int fd, const void* data, size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = write(fd, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Reads all the client sends until it closes, with the descriptors that come with it.
void receive_all(int conn, sent_bytes& sent) {
    sent.length = sent.descriptors = 0;
    for (;;) {
        char discard[REQUEST_LINE_MAX + 1];
        size_t room = SENT_MAX - sent.length;
        iovec data{room > 0 ? sent.bytes + sent.length : discard, room > 0 ? room : sizeof discard};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &data;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        sent.length = room > 0 ? sent.length + static_cast<uint32_t>(got) : SENT_MAX + 1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
                if (sent.descriptors < DESCRIPTORS_SENT_MAX)
                    sent.pids[sent.descriptors] = pidfd_pid(fd).value_or(NOT_A_PIDFD);
                ++sent.descriptors;
                close(fd);
            }
        }
    }
}

// The peer: for each script the pipe brings, one connection served with it, and what that
// connection sent brought back. Ends, removing its socket, when the fuzzer's end of the pipe
// closes (at its exit, or at a crash).
[[noreturn]] void serve_scripts(int listen_fd, int scripts, int reports) {
    signal(SIGPIPE, SIG_IGN); // a report to a fuzzer that has crashed fails, and the peer ends
    static char script[SCRIPT_MAX];
    static sent_bytes sent;
    uint32_t length = 0;
    while (read_whole(scripts, &length, sizeof length) && length <= sizeof script &&
           read_whole(scripts, script, length)) {
        pollfd waits[2] = {{listen_fd, POLLIN, 0}, {scripts, 0, 0}}; // the pipe: only its end
        if (poll(waits, 2, -1) < 0 || !(waits[0].revents & POLLIN)) break;
        int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) break;
        for (size_t put = 0; put < length;) {
            ssize_t n = send(conn, script + put, length - put, MSG_NOSIGNAL);
            if (n <= 0) break;
            put += static_cast<size_t>(n);
        }
        shutdown(conn, SHUT_WR);
        receive_all(conn, sent);
        close(conn);
        if (!write_whole(reports, &sent, sizeof sent)) break;
    }
    // The fuzzer removes its scratch directory as it exits, but not when it crashes: the
    // directory holds nothing else, so it goes here too.
    unlink(peer_path.c_str());
    rmdir(scratch_dir().c_str());
    _exit(0);
}

void end_peer() {
    close(scripts_fd);
    close(reports_fd);
    waitpid(peer_pid, nullptr, 0);
}

void start_peer() {
    peer_path = scratch_dir() + "/peer.sock";
    sockaddr_un addr;
    if (unix_address(peer_path, addr) != 0) abort();
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int scripts[2], reports[2];
    socket_failure failure;
    if (listen_fd < 0 || !bind_listening(listen_fd, addr, std::nullopt, 4, failure) ||
        pipe2(scripts, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0)
        abort();
    peer_pid = fork();
    if (peer_pid < 0) abort();
    if (peer_pid == 0) {
        close(scripts[1]);
        close(reports[0]);
        serve_scripts(listen_fd, scripts[0], reports[1]);
    }
    close(listen_fd);
    close(scripts[0]);
    close(reports[1]);
    scripts_fd = scripts[1];
    reports_fd = reports[0];
    atexit(end_peer); // before the scratch directory's removal, which was registered first
    setenv("QUELVARK_SOCK", peer_path.c_str(), 1);
}

void send_script(std::string_view script) {
    uint32_t length = static_cast<uint32_t>(script.size());
    if (!write_whole(scripts_fd, &length, sizeof length) ||
        !write_whole(scripts_fd, script.data(), script.size()))
        fail("the scripted peer takes no script");
}

// The input, read from the front; zeros once it is used up.
struct input_reader {
    const uint8_t* at;
    const uint8_t* end;
    uint8_t byte() { return at < end ? *at++ : 0; }
    // A word or a line, NUL-terminated (the library takes C strings: the text ends at a NUL).
    template <size_t N>
    NO_COVERAGE_FEEDBACK void text(fixed_text<N>& out) {
        out.clear();
        uint8_t length = byte();
        if (length >= 0xf0) {
            char repeated = static_cast<char>(byte());
            for (size_t i = 0; i < REQUEST_LINE_MAX - 2 + (length - 0xf0u); ++i)
                out << repeated;
        } else {
            for (uint8_t i = 0; i < length && at < end; ++i)
                out << static_cast<char>(*at++);
        }
    }
    std::string_view rest() const {
        return {reinterpret_cast<const char*>(at), static_cast<size_t>(end - at)};
    }
};

// What the library should make of a call: its result, the failed step and errno value, and the
// reply line it holds (none when it received none).
struct expectation {
    quelvark_result result;
    quelvark_step step = QUELVARK_STEP_NONE;
    int error = 0;
    std::optional<std::string_view> reply;
};

// A reply line of no form the call takes.
NO_COVERAGE_FEEDBACK expectation malformed(std::string_view line) {
    return {QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, 0, line};
}

// A line where the call wants one of its own: the daemon's refusal, or else malformed. A refusal
// that the kernel is unreachable sets *queued to the count it names.
NO_COVERAGE_FEEDBACK expectation refused_or_malformed(std::string_view line,
                                                      size_t* queued = nullptr) {
    quelvark_result meaning = reply_line_result(line, queued);
    if (quelvark_is_refusal(meaning)) return {meaning, QUELVARK_STEP_NONE, 0, line};
    return malformed(line);
}

// The bytes the peer sends, as far as the library has taken them as replies, and what the
// library should have sent it.
struct peer_model {
    std::string_view script;
    size_t taken = 0;
    bool sending_ended = false; // after STATUS: the library has shut its sending side
    fixed_text<SENT_MAX> sent;
    int32_t pids_sent[DESCRIPTORS_SENT_MAX] = {}; // as sent_bytes has them
    size_t descriptors_sent = 0;

    std::string_view rest() const { return script.substr(taken); }

    // The next reply line, or the failure of receiving one.
    NO_COVERAGE_FEEDBACK std::optional<expectation> take_line(std::string_view& line) {
        std::string_view left = rest();
        size_t lf = left.find('\n');
        if (lf != left.npos && lf < HELD_MAX) {
            line = left.substr(0, lf);
            taken += lf + 1;
            return std::nullopt;
        }
        if (left.size() >= HELD_MAX)
            return expectation{QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, EMSGSIZE, {}};
        return expectation{QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_RECEIVE, 0, {}};
    }

    // A request line sent, with the descriptor named by `pid` (NOT_SENT for none); or the
    // failure of sending it.
    NO_COVERAGE_FEEDBACK std::optional<expectation> send(std::string_view line,
                                                         int32_t pid = NOT_SENT) {
        if (sending_ended)
            return expectation{QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_SEND, EPIPE, {}};
        sent << line << '\n';
        if (pid != NOT_SENT) pids_sent[descriptors_sent++] = pid;
        return std::nullopt;
    }

    // A request and its one-line reply, as a call that reads it as a reply.
    NO_COVERAGE_FEEDBACK expectation ask(std::string_view request, int32_t pid = NOT_SENT) {
        if (auto failed = send(request, pid)) return *failed;
        std::string_view line;
        if (auto failed = take_line(line)) return *failed;
        quelvark_result meaning = reply_line_result(line);
        if (meaning == QUELVARK_MALFORMED_REPLY) return malformed(line);
        return {meaning, QUELVARK_STEP_NONE, 0, line};
    }
};

const expectation SUCCEEDED{QUELVARK_OK, QUELVARK_STEP_NONE, 0, {}};
const expectation INVALID_ARGUMENT{QUELVARK_INVALID_ARGUMENT, QUELVARK_STEP_NONE, EINVAL, {}};

// The text up to its first NUL: what a C string of it holds.
NO_COVERAGE_FEEDBACK std::string_view as_c_string(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

NO_COVERAGE_FEEDBACK void check(const quelvark_conn& conn, quelvark_result got,
                                const expectation& want) {
    if (got != want.result) {
        fprintf(stderr, "result %d (%s), want %d (%s)\n", got, quelvark_result_name(got),
                want.result, quelvark_result_name(want.result));
        fail("a call's result is not what the reply means");
    }
    if (quelvark_failed_step(&conn) != want.step) fail("a call failed at another step");
    if (quelvark_errno(&conn) != want.error) {
        fprintf(stderr, "errno %d, want %d\n", quelvark_errno(&conn), want.error);
        fail("a call's errno value is not the failure's");
    }
    if (strcmp(quelvark_result_name(got), "unknown result") == 0) fail("a result has no name");
    if (want.reply && quelvark_reply_result(want.reply->data(), want.reply->size()) !=
                          reply_line_result(*want.reply))
        fail("the library's public reading of a line is not its own");
    const char* reply = quelvark_reply(&conn);
    if (!want.reply) {
        if (reply) fail("a reply is held where none was received");
    } else if (!reply || std::string_view(reply) != as_c_string(*want.reply)) {
        fail("the reply held is not the line received");
    }
}

NO_COVERAGE_FEEDBACK bool guard_intact(const void* from, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(from);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != GUARD) return false;
    return true;
}

// A capacity from the parameter byte: mostly spread over 0 to `most`, with the exact fit for
// `needed`, one less, and the extremes among them.
NO_COVERAGE_FEEDBACK size_t capacity_for(uint8_t parameter, size_t needed, size_t most) {
    switch (parameter) {
    case 0xff:
        return std::min(needed, most);
    case 0xfe:
        return std::min(needed > 0 ? needed - 1 : 0, most);
    case 0xfd:
        return most;
    default:
        return parameter * most / 0xfc;
    }
}

// STATUS, as quelvark_status or quelvark_agents sends it: what the whole reply the peer sent
// makes, and on a whole reply its status text; on a refusal that the kernel is unreachable, the
// count of queued actions it names (as the library reads a reply line, which fuzz_reply checks).
NO_COVERAGE_FEEDBACK expectation expect_status(peer_model& peer, std::string_view& reply,
                                               std::optional<std::string_view>& text,
                                               size_t* queued = nullptr) {
    if (auto failed = peer.send(STATUS_REQUEST)) return *failed;
    peer.sending_ended = true;
    reply = peer.rest();
    if (reply.size() >= HELD_MAX)
        return {QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, EMSGSIZE, {}};
    if (reply.empty()) return {QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_RECEIVE, 0, {}};
    peer.taken = peer.script.size();
    std::string_view first_line = reply.substr(0, reply.find('\n'));
    if (reply.size() >= STATUS_REPLY_HEAD.size() + STATUS_REPLY_TAIL.size() &&
        reply.starts_with(STATUS_REPLY_HEAD) && reply.ends_with(STATUS_REPLY_TAIL)) {
        text = reply.substr(STATUS_REPLY_HEAD.size(),
                            reply.size() - STATUS_REPLY_HEAD.size() - STATUS_REPLY_TAIL.size());
        return {QUELVARK_OK, QUELVARK_STEP_NONE, 0, first_line};
    }
    return refused_or_malformed(first_line, queued);
}

NO_COVERAGE_FEEDBACK void call_status(quelvark_conn& conn, peer_model& peer, uint8_t parameter) {
    static char text[TEXT_CAPACITY_MAX + 16];
    std::string_view reply;
    std::optional<std::string_view> status;
    // Each count is SIZE_MAX until set: both are set, to the same count, or neither is.
    size_t queued_named = SIZE_MAX;
    expectation want = expect_status(peer, reply, status, &queued_named);
    size_t needed = (status ? status->size() : reply.size()) + 1;
    size_t capacity = capacity_for(parameter, needed, TEXT_CAPACITY_MAX);
    memset(text, GUARD, sizeof text);
    size_t queued = SIZE_MAX;
    bool ask_queued = parameter & 1;
    // A text of exactly the capacity does not fit: its NUL would not. No capacity holds only the
    // empty text.
    if (want.result == QUELVARK_OK &&
        (capacity == 0 ? !status->empty() : status->size() >= capacity))
        want.result = QUELVARK_TRUNCATED;
    quelvark_result got = quelvark_status(&conn, capacity > 0 ? text : nullptr, capacity,
                                          ask_queued ? &queued : nullptr);
    check(conn, got, want);
    if (!guard_intact(text + capacity, sizeof text - capacity))
        fail("STATUS wrote past the caller's capacity");
    // What the caller's buffer holds: the status text, or a malformed reply as it came, cut to
    // fit; nothing after a refusal or a failure to receive.
    std::optional<std::string_view> copied;
    if (got == QUELVARK_OK || got == QUELVARK_TRUNCATED) copied = *status;
    if (got == QUELVARK_MALFORMED_REPLY && want.error == 0) copied = reply;
    if (!copied || capacity == 0) {
        if (!guard_intact(text, capacity)) fail("STATUS wrote a text where it had none to give");
    } else {
        size_t length = std::min(copied->size(), capacity - 1);
        if (memcmp(text, copied->data(), length) != 0 || text[length] != '\0')
            fail("STATUS gave another text than the reply's, or cut it elsewhere");
    }
    if (ask_queued && queued != queued_named)
        fail("a count of queued actions was given or left out against the reply");
}

NO_COVERAGE_FEEDBACK void call_agents(quelvark_conn& conn, peer_model& peer, uint8_t parameter) {
    static quelvark_agent agents[QUELVARK_AGENTS_MAX + 2];
    std::string_view reply;
    std::optional<std::string_view> status;
    expectation want = expect_status(peer, reply, status);
    // The agents as the daemon's own parser reads them from the status text.
    std::array<agent_rec, MAX_AGENTS> listed{};
    size_t expected_count = status ? parse_status_text(*status, listed) : 0;
    size_t capacity = capacity_for(parameter, expected_count, QUELVARK_AGENTS_MAX + 2);
    if (want.result == QUELVARK_OK && expected_count > capacity) want.result = QUELVARK_TRUNCATED;
    memset(agents, GUARD, sizeof agents);
    size_t count = SIZE_MAX;
    quelvark_result got = quelvark_agents(&conn, capacity > 0 ? agents : nullptr, capacity, &count);
    check(conn, got, want);
    size_t filled = std::min(expected_count, capacity);
    if (count != expected_count) fail("the agents' count is not the status text's");
    for (size_t i = 0; i < filled; ++i)
        if (agents[i].id != listed[i].id || strcmp(agents[i].name, listed[i].name) != 0 ||
            strcmp(agents[i].role, listed[i].role) != 0)
            fail("an agent given is not the one the status text lists");
    if (!guard_intact(agents + filled, (QUELVARK_AGENTS_MAX + 2 - filled) * sizeof agents[0]))
        fail("the agents were written past the caller's capacity");
    // The library's reading of a status text in hand agrees with its reading of the reply.
    if (status) {
        static char text[QUELVARK_STATUS_TEXT_MAX + 1];
        static quelvark_agent parsed[QUELVARK_AGENTS_MAX];
        memcpy(text, status->data(), status->size());
        text[status->size()] = '\0';
        if (quelvark_parse_agents(text, parsed, capacity) != expected_count ||
            memcmp(parsed, agents, filled * sizeof agents[0]) != 0)
            fail("the agents of a status text in hand are not those of its reply");
    }
}

NO_COVERAGE_FEEDBACK void call_pending(quelvark_conn& conn, peer_model& peer, uint8_t parameter) {
    static quelvark_pending_action actions[QUELVARK_PENDING_MAX + 2];
    static quelvark_pending_action listed[QUELVARK_PENDING_MAX];
    // What the reply lists, read first: the capacity's exact fit depends on it.
    size_t expected_count = 0;
    expectation want = SUCCEEDED;
    std::string_view line;
    if (auto failed = peer.send(PENDING_REQUEST)) {
        want = *failed;
    } else if (auto failed_head = peer.take_line(line)) {
        want = *failed_head;
    } else if (line != PENDING_HEAD_LINE) {
        want = refused_or_malformed(line);
    } else {
        for (;;) {
            if (auto failed_line = peer.take_line(line)) {
                want = *failed_line;
                break;
            }
            if (line == PENDING_TAIL_LINE) {
                want.reply = line;
                break;
            }
            quelvark_pending_action action;
            if (expected_count == QUELVARK_PENDING_MAX || !read_pending_line(line, action)) {
                want = malformed(line);
                break;
            }
            listed[expected_count++] = action;
        }
    }
    size_t capacity = capacity_for(parameter, expected_count, QUELVARK_PENDING_MAX + 2);
    if (want.result == QUELVARK_OK && expected_count > capacity) want.result = QUELVARK_TRUNCATED;
    memset(actions, GUARD, sizeof actions);
    size_t count = SIZE_MAX;
    quelvark_result got =
        quelvark_pending(&conn, capacity > 0 ? actions : nullptr, capacity, &count);
    check(conn, got, want);
    size_t filled = std::min(expected_count, capacity);
    if (count != expected_count) fail("the pending count is not the list's");
    for (size_t i = 0; i < filled; ++i)
        if (actions[i].seconds != listed[i].seconds ||
            strcmp(actions[i].action, listed[i].action) != 0)
            fail("a pending action given is not the one listed");
    if (!guard_intact(actions + filled, (QUELVARK_PENDING_MAX + 2 - filled) * sizeof actions[0]))
        fail("the pending actions were written past the caller's capacity");
}

// A descriptor to send with a request, and the pid the peer should find it names.
struct descriptor_choice {
    int fd;
    int32_t pid;
};

NO_COVERAGE_FEEDBACK descriptor_choice descriptor_for(uint8_t parameter) {
    const sample_descriptors& carried = descriptors_to_carry();
    switch (parameter % 4) {
    case 1:
        return {carried.own_pidfd, getpid()};
    case 2:
        return {carried.reaped_pidfd, -1}; // a reaped process's pidfd names no pid
    case 3:
        return {carried.pipe_end, NOT_A_PIDFD};
    default:
        return {-1, NOT_SENT};
    }
}

NO_COVERAGE_FEEDBACK pid_t pid_for(uint8_t parameter) {
    const pid_t pids[] = {812, 1, 0, -1, INT32_MAX, INT32_MIN, getpid()};
    return pids[(parameter >> 2) % (sizeof pids / sizeof pids[0])];
}

enum call_kind : uint8_t {
    PING,
    TAG,
    TAG_PIDFD,
    TAG_SELF,
    UNTAG,
    UNTAG_PIDFD,
    UNTAG_SELF,
    MODE,
    STATUS,
    AGENTS,
    PENDING,
    REQUEST,
    SEND_LINE,
    READ_LINE,
    CALL_KINDS
};

struct call {
    call_kind kind;
    uint8_t parameter;
    fixed_text<REQUEST_LINE_MAX + 16> text; // the word or line it sends, where it sends one
};

NO_COVERAGE_FEEDBACK void read_call(input_reader& input, call& out) {
    out.kind = static_cast<call_kind>(input.byte() % CALL_KINDS);
    out.parameter = input.byte();
    out.text.clear();
    if (out.kind == TAG || out.kind == TAG_PIDFD || out.kind == TAG_SELF || out.kind == MODE ||
        out.kind == REQUEST || out.kind == SEND_LINE)
        input.text(out.text);
}

// PING's reply is PONG; OK to it is malformed.
NO_COVERAGE_FEEDBACK expectation expect_pong(expectation want) {
    if (want.result == QUELVARK_OK && *want.reply != PONG_LINE) return malformed(*want.reply);
    return want;
}

NO_COVERAGE_FEEDBACK void make_call(quelvark_conn& conn, peer_model& peer, const call& next) {
    const char* text = next.text.c_str();
    // The library is given C strings: what it sees of the text ends at its first NUL. An empty
    // word goes out, for the daemon to refuse.
    std::string_view given = as_c_string(next.text.view());
    bool word_sendable = sends_as_one_word(given);
    bool line_sendable = given.size() <= REQUEST_LINE_MAX && given.find('\n') == given.npos;
    const pid_t pid = pid_for(next.parameter);
    const descriptor_choice carried = descriptor_for(next.parameter);
    const pid_t self = getpid();           // the calls on the caller send a pidfd of it
    fixed_text<2 * REQUEST_LINE_MAX> line; // the request line the call should send, if it sends
    switch (next.kind) {
    case PING:
        check(conn, quelvark_ping(&conn), expect_pong(peer.ask(PING_REQUEST)));
        break;
    case TAG:
        line << TAG_PREFIX << pid << ' ' << given;
        check(conn, quelvark_tag(&conn, pid, text),
              word_sendable ? peer.ask(line.view()) : INVALID_ARGUMENT);
        break;
    case TAG_PIDFD:
        line << TAG_PREFIX << pid << ' ' << given;
        check(conn, quelvark_tag_pidfd(&conn, carried.fd, pid, text),
              word_sendable ? peer.ask(line.view(), carried.pid) : INVALID_ARGUMENT);
        break;
    case TAG_SELF:
        line << TAG_PREFIX << self << ' ' << given;
        check(conn, quelvark_tag_self(&conn, text),
              word_sendable ? peer.ask(line.view(), self) : INVALID_ARGUMENT);
        break;
    case UNTAG:
        line << UNTAG_PREFIX << pid;
        check(conn, quelvark_untag(&conn, pid), peer.ask(line.view()));
        break;
    case UNTAG_PIDFD:
        line << UNTAG_PREFIX << pid;
        check(conn, quelvark_untag_pidfd(&conn, carried.fd, pid),
              peer.ask(line.view(), carried.pid));
        break;
    case UNTAG_SELF:
        line << UNTAG_PREFIX << self;
        check(conn, quelvark_untag_self(&conn), peer.ask(line.view(), self));
        break;
    case MODE:
        line << MODE_PREFIX << given;
        check(conn, quelvark_mode(&conn, text),
              word_sendable ? peer.ask(line.view()) : INVALID_ARGUMENT);
        break;
    case STATUS:
        call_status(conn, peer, next.parameter);
        break;
    case AGENTS:
        call_agents(conn, peer, next.parameter);
        break;
    case PENDING:
        call_pending(conn, peer, next.parameter);
        break;
    case REQUEST:
        check(conn, quelvark_request(&conn, text, carried.fd),
              line_sendable ? peer.ask(given, carried.pid) : INVALID_ARGUMENT);
        break;
    case SEND_LINE: {
        expectation want = INVALID_ARGUMENT;
        if (line_sendable) want = peer.send(given, carried.pid).value_or(SUCCEEDED);
        check(conn, quelvark_send_line(&conn, text, carried.fd), want);
        break;
    }
    case READ_LINE: {
        std::string_view reply;
        expectation want = peer.take_line(reply).value_or(SUCCEEDED);
        if (want.result == QUELVARK_OK) want.reply = reply;
        check(conn, quelvark_read_line(&conn), want);
        break;
    }
    case CALL_KINDS:
        break;
    }
}

// The open, which the peer answers with its script's first line: a PONG, or anything else,
// after which the connection is closed already. Only PONG opens; a refusal is the daemon's,
// and any other line malformed.
NO_COVERAGE_FEEDBACK bool open_peer(quelvark_conn& conn, peer_model& peer, uint8_t opening) {
    expectation want = peer.ask(PING_REQUEST);
    if (want.reply && *want.reply != PONG_LINE) want = refused_or_malformed(*want.reply);
    quelvark_result got =
        quelvark_open(&conn, opening % 8 == 6 ? nullptr : peer_path.c_str(), TIMEOUT_MS);
    check(conn, got, want);
    return got == QUELVARK_OK;
}

// What the peer received on the connection is what the calls sent: each request line, in order,
// each descriptor with it the one asked for.
NO_COVERAGE_FEEDBACK void check_sent(const peer_model& peer) {
    static sent_bytes received;
    if (!read_whole(reports_fd, &received, sizeof received)) fail("the scripted peer is gone");
    if (std::string_view(received.bytes, std::min<size_t>(received.length, SENT_MAX)) !=
            peer.sent.view() ||
        received.length > SENT_MAX)
        fail("the library sent other bytes than the requests it was asked for");
    if (received.descriptors != peer.descriptors_sent ||
        memcmp(received.pids, peer.pids_sent, peer.descriptors_sent * sizeof(int32_t)) != 0)
        fail("the library sent other descriptors than those it was given");
}

// An open that must fail before anything reaches the peer.
NO_COVERAGE_FEEDBACK void open_without_peer(uint8_t opening) {
    quelvark_conn conn;
    std::string path = scratch_dir() + "/nothing-here.sock";
    expectation want{QUELVARK_CONNECTION_FAILED, QUELVARK_STEP_CONNECT, ENOENT, {}};
    int timeout = TIMEOUT_MS;
    switch ((opening >> 3) % 4) {
    case 1:
        path.resize(sizeof(sockaddr_un{}.sun_path), 'x');
        want.error = ENAMETOOLONG;
        break;
    case 2:
        path = peer_path;
        timeout = 0;
        want = INVALID_ARGUMENT;
        break;
    case 3:
        path.clear(); // a path given, but empty: no socket is at ""
        break;
    }
    check(conn, quelvark_open(&conn, path.c_str(), timeout), want);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    descriptors_to_carry(); // made before the first input, so not taken for a leak
    start_peer();
    return 0;
}

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static call calls[CALLS_MAX];
    const std::bitset<DESCRIPTORS_WATCHED> open_before = low_descriptors_open();
    input_reader input{data, data + size};
    uint8_t opening = input.byte();
    size_t count = input.byte() % (CALLS_MAX + 1);
    if (opening % 8 == 7) {
        open_without_peer(opening);
    } else {
        for (size_t i = 0; i < count; ++i)
            read_call(input, calls[i]);
        static peer_model peer;
        peer = peer_model{};
        peer.script = input.rest();
        send_script(peer.script);
        quelvark_conn conn;
        if (open_peer(conn, peer, opening)) {
            for (size_t i = 0; i < count; ++i)
                make_call(conn, peer, calls[i]);
            quelvark_close(&conn);
        }
        quelvark_close(&conn); // harmless on a closed connection
        check_sent(peer);
    }
    // A failed open has closed its socket already: the caller has nothing to close.
    if (low_descriptors_open() != open_before) fail("a descriptor was left open");
    return 0;
}
