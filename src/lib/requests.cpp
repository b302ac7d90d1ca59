// libquelvark's requests: each public call builds its request line from the protocol's words
// (wire_protocol.h) and reads its reply with connection.cpp.

#include "connection.h"
#include "reply_reading.h"
#include "status_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <sys/syscall.h>
#include <unistd.h>

using namespace libquelvark;

namespace {
// The public header is plain C and restates the protocol's limits as macros; a change made on one
// side alone stops the build here.
static_assert(QUELVARK_WORD_MAX == WORD_MAX && QUELVARK_STATUS_TEXT_MAX == STATUS_TEXT_MAX &&
                  QUELVARK_AGENTS_MAX == MAX_AGENTS,
              "the header's limits are the protocol's");
// 3 bytes of "OK\n", 4095 of status text and 5 of "\nEND\n" make 4103. The connection's buffer has
// one byte more than that.
static_assert(QUELVARK_REPLY_MAX ==
                  STATUS_REPLY_HEAD.size() + STATUS_TEXT_MAX + STATUS_REPLY_TAIL.size(),
              "the longest reply read whole is STATUS's");
// The sizeof is 12: the 11 characters of the longest 32-bit pid and a NUL. A line carries only one
// of the two prefixes, so counting both leaves room for the blank before the agent.
static_assert(UNTAG_PREFIX.size() + sizeof "-2147483648" + TAG_PREFIX.size() + WORD_MAX <
                  REQUEST_LINE_MAX,
              "every request line the calls build fits one request line");
// copy_agents copies these arrays whole by the destination's size, so a smaller source would be
// read past its end.
static_assert(sizeof(quelvark_agent{}.name) == sizeof(agent_rec{}.name) &&
                  sizeof(quelvark_agent{}.role) == sizeof(agent_rec{}.role),
              "an agent's words are held as the daemon's parser holds them");

// Needs a non-null conn, and start_call before it, which would otherwise forget the EINVAL
// recorded here. QUELVARK_STEP_NONE tells the caller that no byte went out.
quelvark_result invalid_argument(quelvark_conn* conn) {
    return fail(conn, QUELVARK_INVALID_ARGUMENT, QUELVARK_STEP_NONE, EINVAL);
}

// A word the caller gives for a request line: one that the daemon reads whole, or none.
bool acceptable_word(const char* word) {
    // NULL has to be ruled out first, since making a string_view of it would read through it.
    return word && sends_as_one_word(word);
}

// Serves the three TAG calls, which differ only in pidfd and pid. The descriptor stays the
// caller's to close. The pid's range is not checked here: 0 or a negative number goes out and the
// daemon answers it with an ERR reply.
quelvark_result tag_request(quelvark_conn* conn, int pidfd, pid_t pid, const char* agent) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    // Comes before the argument check, so that after a rejected argument neither an old reply nor
    // an old error is left to be taken for this call's.
    start_call(conn);
    if (!acceptable_word(agent)) return invalid_argument(conn);
    request_line line;
    line << TAG_PREFIX << int64_t{pid} << " " << agent;
    return ask(conn, line.view(), pidfd);
}

// With no word to check, a null conn is the only thing refused before sending.
quelvark_result untag_request(quelvark_conn* conn, int pidfd, pid_t pid) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    start_call(conn);
    request_line line;
    line << UNTAG_PREFIX << int64_t{pid};
    return ask(conn, line.view(), pidfd);
}

// A pidfd of the calling process (close-on-exec), or -1 where none can be had (a kernel before
// Linux 5.3, no descriptor left).
int own_pidfd() {
    // Failure gives -1, the same value that means "send no descriptor", so callers pass the result
    // on untested and the request then goes by number alone.
    return static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
}

// Copies `text` into `out` (capacity bytes), cut to fit and NUL-terminated; false when cut.
bool copy_text(std::string_view text, char* out, size_t capacity) {
    // Without room even for the NUL nothing is written, and out may be NULL; only an empty text
    // then counts as having fit.
    if (capacity == 0) return text.empty();
    // One byte is kept for the NUL: 10 bytes of text into a capacity of 10 store 9 and report a
    // cut, while a capacity of 11 takes them all.
    size_t length = text.size() < capacity ? text.size() : capacity - 1;
    memcpy(out, text.data(), length);
    out[length] = '\0';
    return length == text.size();
}

// STATUS: on QUELVARK_OK `text` is the status text, in the connection's buffer. A reply of no
// form of the protocol is copied as it came into `raw` (raw_capacity bytes).
quelvark_result status_request(quelvark_conn* conn, std::string_view& text, size_t* queued,
                               char* raw, size_t raw_capacity) {
    // Taken once and used for both sending and receiving, so a slow send leaves less time for the
    // reply.
    int64_t deadline = step_deadline(conn);
    quelvark_result sent = send_line(conn, STATUS_REQUEST, -1, deadline);
    if (sent != QUELVARK_OK) return sent;
    std::string_view reply;
    quelvark_result got = receive_whole_reply(conn, deadline, reply);
    if (got != QUELVARK_OK) return got;
    std::optional<std::string_view> whole = whole_status_text(reply);
    // Without a line feed find gives npos, the largest size_t, and min then takes the whole reply
    // as its first line.
    std::string_view first_line(reply.data(), std::min(reply.find('\n'), reply.size()));
    // The first line alone cannot prove success: a reply cut short may still begin with OK. Only
    // the whole shape gives QUELVARK_OK; otherwise the line is read for a refusal, which may also
    // set *queued.
    quelvark_result result = whole ? QUELVARK_OK : reply_line_result(first_line, queued);
    if (whole) {
        text = *whole;
    } else if (!is_refusal(result)) {
        // Reached for any first line that is no refusal, even one meaning OK. The copy is made
        // before hold_first_line changes the buffer that reply points into.
        copy_text(reply, raw, raw_capacity);
        result = fail(conn, QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, 0);
    }
    hold_first_line(conn); // ends the first line, before the status text
    return result;
}

// Copies the first `capacity` of the agents in `table` to `agents`.
void copy_agents(std::span<const agent_rec> table, quelvark_agent* agents, size_t capacity) {
    // Stops at the shorter of the two, so with a capacity of 0 agents is never touched and may be
    // NULL.
    for (size_t at = 0; at < table.size() && at < capacity; ++at) {
        agents[at].id = table[at].id;
        memcpy(agents[at].name, table[at].name, sizeof agents[at].name);
        memcpy(agents[at].role, table[at].role, sizeof agents[at].role);
    }
}
} // namespace

QUELVARK_EXPORT quelvark_result quelvark_ping(quelvark_conn* conn) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    start_call(conn);
    quelvark_result result = ask(conn, PING_REQUEST, -1);
    // ask gives QUELVARK_OK for a plain OK line too, but only PONG answers a PING. An OK result
    // means a line came, so quelvark_reply is not NULL here.
    if (result == QUELVARK_OK && quelvark_reply(conn) != PONG_LINE)
        return fail(conn, QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, 0);
    return result;
}

QUELVARK_EXPORT quelvark_result quelvark_tag(quelvark_conn* conn, pid_t pid, const char* agent) {
    return tag_request(conn, -1, pid, agent);
}

QUELVARK_EXPORT quelvark_result quelvark_tag_pidfd(quelvark_conn* conn, int pidfd, pid_t pid,
                                                   const char* agent) {
    return tag_request(conn, pidfd, pid, agent);
}

QUELVARK_EXPORT quelvark_result quelvark_tag_self(quelvark_conn* conn, const char* agent) {
    int pidfd = own_pidfd();
    quelvark_result result = tag_request(conn, pidfd, getpid(), agent);
    // Closed only after ask has returned, on success and failure alike; a descriptor sent over a
    // socket reaches the receiver as its own duplicate, so the daemon's is unaffected.
    if (pidfd >= 0) close(pidfd);
    return result;
}

QUELVARK_EXPORT quelvark_result quelvark_untag(quelvark_conn* conn, pid_t pid) {
    return untag_request(conn, -1, pid);
}

QUELVARK_EXPORT quelvark_result quelvark_untag_pidfd(quelvark_conn* conn, int pidfd, pid_t pid) {
    return untag_request(conn, pidfd, pid);
}

QUELVARK_EXPORT quelvark_result quelvark_untag_self(quelvark_conn* conn) {
    int pidfd = own_pidfd();
    quelvark_result result = untag_request(conn, pidfd, getpid());
    if (pidfd >= 0) close(pidfd);
    return result;
}

QUELVARK_EXPORT quelvark_result quelvark_mode(quelvark_conn* conn, const char* mode) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    start_call(conn);
    // Only checks that the word can be sent; whether it names a mode is for the daemon to say.
    if (!acceptable_word(mode)) return invalid_argument(conn);
    request_line line;
    line << MODE_PREFIX << mode;
    return ask(conn, line.view(), -1);
}

QUELVARK_EXPORT quelvark_result quelvark_status(quelvark_conn* conn, char* text, size_t capacity,
                                                size_t* queued) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    start_call(conn);
    if (!text && capacity > 0) return invalid_argument(conn);
    std::string_view status;
    // text takes the raw reply if it is malformed; on success status points into the connection's
    // buffer and is copied below.
    quelvark_result result = status_request(conn, status, queued, text, capacity);
    if (result != QUELVARK_OK) return result;
    return copy_text(status, text, capacity) ? QUELVARK_OK : QUELVARK_TRUNCATED;
}

QUELVARK_EXPORT quelvark_result quelvark_agents(quelvark_conn* conn, quelvark_agent* agents,
                                                size_t capacity, size_t* count) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    start_call(conn);
    // count is required even with a capacity of 0, which makes a call that only counts possible.
    // It is zeroed before any sending, so a failed request leaves 0.
    if ((!agents && capacity > 0) || !count) return invalid_argument(conn);
    *count = 0;
    std::string_view status;
    quelvark_result result = status_request(conn, status, nullptr, nullptr, 0);
    if (result != QUELVARK_OK) return result;
    // Parsed into a full-size table whatever the capacity, so *count tells how many are listed:
    // with 5 agents and a capacity of 3, three are copied, *count is 5 and the result is
    // QUELVARK_TRUNCATED.
    std::array<agent_rec, MAX_AGENTS> table{};
    *count = parse_status_text(status, table);
    copy_agents({table.data(), *count}, agents, capacity);
    return *count <= capacity ? QUELVARK_OK : QUELVARK_TRUNCATED;
}

QUELVARK_EXPORT size_t quelvark_parse_agents(const char* status_text, quelvark_agent* agents,
                                             size_t capacity) {
    // Returns 0 for unusable arguments, the same as for a text that lists no agents.
    if (!status_text || (!agents && capacity > 0)) return 0;
    std::array<agent_rec, MAX_AGENTS> table{};
    size_t count = parse_status_text(status_text, table);
    copy_agents({table.data(), count}, agents, capacity);
    // May exceed capacity; the caller must compare the two before walking the array.
    return count;
}

QUELVARK_EXPORT quelvark_result quelvark_pending(quelvark_conn* conn,
                                                 quelvark_pending_action* actions, size_t capacity,
                                                 size_t* count) {
    if (!conn) return QUELVARK_INVALID_ARGUMENT;
    start_call(conn);
    if ((!actions && capacity > 0) || !count) return invalid_argument(conn);
    *count = 0;
    // The request and the whole list within one timeout; its lines begin with a digit, so the
    // first END line ends it.
    int64_t deadline = step_deadline(conn);
    quelvark_result sent = send_line(conn, PENDING_REQUEST, -1, deadline);
    if (sent != QUELVARK_OK) return sent;
    std::string_view line;
    quelvark_result got = receive_line(conn, deadline, line);
    if (got != QUELVARK_OK) return got;
    if (line != PENDING_HEAD_LINE) {
        quelvark_result result = reply_line_result(line);
        // A refusal is the daemon's answer, not a failure of this side, so it is returned without
        // fail and quelvark_errno() stays 0.
        if (is_refusal(result)) return result;
        return fail(conn, QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, 0);
    }
    for (;;) {
        // Each receive drops the previous line's bytes, so whatever is kept of a line must be
        // copied out before the next turn.
        if ((got = receive_line(conn, deadline, line)) != QUELVARK_OK) return got;
        if (line == PENDING_TAIL_LINE) break;
        quelvark_pending_action action;
        // The tail is tested first, so a list of exactly QUELVARK_PENDING_MAX actions passes; one
        // more line before END is malformed, which also bounds the loop.
        if (*count == QUELVARK_PENDING_MAX || !read_pending_line(line, action))
            return fail(conn, QUELVARK_MALFORMED_REPLY, QUELVARK_STEP_RECEIVE, 0);
        // Actions beyond capacity are still read and counted: stopping early would leave the rest
        // of the list to be taken for the next request's reply.
        if (*count < capacity) actions[*count] = action;
        ++*count;
    }
    return *count <= capacity ? QUELVARK_OK : QUELVARK_TRUNCATED;
}

QUELVARK_EXPORT quelvark_result quelvark_reply_result(const char* line, size_t length) {
    if (!line) return QUELVARK_INVALID_ARGUMENT;
    // The length bounds the line, so it needs no NUL.
    return reply_line_result({line, length});
}

QUELVARK_EXPORT int quelvark_is_refusal(quelvark_result result) {
    return is_refusal(result);
}

QUELVARK_EXPORT const char* quelvark_result_name(quelvark_result result) {
    // Has no default, so compilers that check enum switches can point out a result added without a
    // name; C callers may pass any number, and those fall to the return below.
    switch (result) {
    case QUELVARK_OK:
        return "ok";
    case QUELVARK_QUEUED:
        return "queued";
    case QUELVARK_ERR_UNKNOWN_COMMAND:
        return "unknown command";
    case QUELVARK_ERR_BAD_ARGS:
        return "bad arguments";
    case QUELVARK_ERR_UNKNOWN_AGENT:
        return "unknown agent";
    case QUELVARK_ERR_UNKNOWN_MODE:
        return "unknown mode";
    case QUELVARK_ERR_KERNEL_REFUSED:
        return "kernel refused";
    case QUELVARK_ERR_KERNEL_UNREACHABLE:
        return "kernel unreachable";
    case QUELVARK_ERR_PERMISSION_DENIED:
        return "permission denied";
    case QUELVARK_ERR_PID_NAMESPACE_DIFFERS:
        return "pid namespace differs";
    case QUELVARK_ERR_NO_SUCH_PROCESS:
        return "no such process";
    case QUELVARK_ERR_BAD_DESCRIPTOR:
        return "bad descriptor";
    case QUELVARK_ERR_QUEUE_FULL:
        return "queue full";
    case QUELVARK_ERR_OTHER:
        return "refused";
    case QUELVARK_CONNECTION_FAILED:
        return "connection failed";
    case QUELVARK_TIMED_OUT:
        return "timed out";
    case QUELVARK_MALFORMED_REPLY:
        return "malformed reply";
    case QUELVARK_TRUNCATED:
        return "truncated";
    case QUELVARK_INVALID_ARGUMENT:
        return "invalid argument";
    }
    return "unknown result";
}
