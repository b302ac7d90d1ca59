#ifndef QUELVARK_QUELVARK_H
#define QUELVARK_QUELVARK_H

/* libquelvark: quelvarkd's control protocol for programs (quelvark(3)).
 *
 * A connection is a quelvark_conn that the caller owns (on its stack, in a record of its own).
 * The library allocates nothing and keeps no state outside the connection, so connections are
 * independent of each other: one thread at a time per connection. It needs only the C library.
 *
 * The daemon serves one connection at a time, to its end: open a connection for a batch of
 * requests and close it as soon as they are done. Every wait is bounded by the connection's
 * timeout: the connect and the daemon's first answer together, then each call, its sending and
 * its reply together (quelvark_set_timeout changes it between calls). Every call returns a
 * quelvark_result; after a failure quelvark_errno() and quelvark_failed_step() say what failed, and
 * quelvark_reply() holds the reply line, if one came. */

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The protocol's limits. */
#define QUELVARK_WORD_MAX 31          /* bytes of an agent name, a role, a mode */
#define QUELVARK_STATUS_TEXT_MAX 4095 /* bytes of the kernel's status text */
#define QUELVARK_AGENTS_MAX 16        /* agents the daemon reads from the status text */
#define QUELVARK_PENDING_MAX 64       /* actions the daemon keeps while the kernel is away */
#define QUELVARK_ACTION_MAX 140       /* bytes of a pending action's text */
#define QUELVARK_REPLY_MAX 4103       /* bytes of the longest reply read whole, STATUS's */

typedef enum quelvark_result {
    /* Done: OK (or PONG). */
    QUELVARK_OK = 0,
    /* The kernel is unreachable: the daemon keeps the action and applies it once the kernel is
     * back. It is accepted: do not send it again. */
    QUELVARK_QUEUED = 1,

    /* The daemon's refusals, its ERR replies: nothing was done and nothing queued. */
    QUELVARK_ERR_UNKNOWN_COMMAND = 2,
    QUELVARK_ERR_BAD_ARGS = 3, /* a pid of 0 or below, an empty agent or mode */
    QUELVARK_ERR_UNKNOWN_AGENT = 4,
    QUELVARK_ERR_UNKNOWN_MODE = 5,
    QUELVARK_ERR_KERNEL_REFUSED = 6,     /* the kernel module rejected the request */
    QUELVARK_ERR_KERNEL_UNREACHABLE = 7, /* STATUS while the kernel is away */
    QUELVARK_ERR_PERMISSION_DENIED = 8,  /* the daemon's access policy */
    /* A pid by number from another pid namespace, or a process the daemon cannot see. */
    QUELVARK_ERR_PID_NAMESPACE_DIFFERS = 9,
    QUELVARK_ERR_NO_SUCH_PROCESS = 10, /* the pidfd's process has been reaped */
    QUELVARK_ERR_BAD_DESCRIPTOR = 11,  /* the descriptor sent is no pidfd */
    QUELVARK_ERR_QUEUE_FULL = 12,      /* the pending actions are all administrators' */
    QUELVARK_ERR_OTHER = 13,           /* an ERR reply this library does not know */

    /* Failures of this side; quelvark_errno() and quelvark_failed_step() say more. After
     * QUELVARK_TIMED_OUT or QUELVARK_MALFORMED_REPLY the connection's replies may be out of step
     * with its requests: close it. */
    /* A call failed (its errno), or the daemon closed the connection (0). */
    QUELVARK_CONNECTION_FAILED = 14,
    QUELVARK_TIMED_OUT = 15, /* ETIMEDOUT */
    /* A reply of no form of the protocol (0: it is in quelvark_reply()), or one longer than any
     * (EMSGSIZE). */
    QUELVARK_MALFORMED_REPLY = 16,
    QUELVARK_TRUNCATED = 17, /* the caller's buffer or array was too small; it holds what fit */
    QUELVARK_INVALID_ARGUMENT = 18 /* an argument that cannot be sent as asked (EINVAL): nothing
                                      was sent */
} quelvark_result;

/* Where a call that failed stopped: a request whose failure came at QUELVARK_STEP_RECEIVE was
 * sent whole, and may or may not have taken effect. */
typedef enum quelvark_step {
    QUELVARK_STEP_NONE = 0, /* nothing failed, or the arguments did */
    QUELVARK_STEP_CONNECT = 1,
    QUELVARK_STEP_SEND = 2, /* part of the request may have gone out */
    QUELVARK_STEP_RECEIVE = 3
} quelvark_step;

/* A connection. Its members are the library's: use the functions below. */
typedef struct quelvark_conn {
    int fd;
    int timeout_ms;
    int error;
    int failed_step;
    size_t received;     /* bytes in buffer */
    size_t reply_length; /* bytes at its front that the last reply took; 0: no reply */
    char buffer[QUELVARK_REPLY_MAX + 1];
} quelvark_conn;

/* The socket path that quelvark_open(conn, path, ...) connects to: path unless it is NULL, else
 * $QUELVARK_SOCK unless that is unset or empty, else the path this library was built with. */
const char* quelvark_socket_path(const char* path);

/* Connects and waits until the daemon answers a PING, which it does only once it serves this
 * connection: until then nothing that changes anything has been sent, and a daemon busy with
 * another client gives QUELVARK_TIMED_OUT. timeout_ms (above 0) bounds the connect and the PING
 * together, then each later call. On any result but QUELVARK_OK the connection is closed
 * already. */
quelvark_result quelvark_open(quelvark_conn* conn, const char* path, int timeout_ms);
/* Bounds each later call on conn by timeout_ms (above 0; else QUELVARK_INVALID_ARGUMENT and the
 * timeout stays): a caller with a deadline for a batch of requests gives each what is left. */
quelvark_result quelvark_set_timeout(quelvark_conn* conn, int timeout_ms);
/* Closes the connection; harmless on one closed already. */
void quelvark_close(quelvark_conn* conn);

quelvark_result quelvark_ping(quelvark_conn* conn);

/* TAG: the process pid, by its number in the caller's pid namespace, to agent (a name or an
 * agent id, 1 to QUELVARK_WORD_MAX bytes without white space). The daemon takes a number only
 * from a client in its own pid namespace. */
quelvark_result quelvark_tag(quelvark_conn* conn, pid_t pid, const char* agent);
/* The same, naming the process by a pidfd of it (pidfd_open(2)) sent with the request, which the
 * daemon acts on from any pid namespace it can see into, and never on another process given the
 * pid meanwhile; pid is its number as the caller sees it. A pidfd of -1 sends none. */
quelvark_result quelvark_tag_pidfd(quelvark_conn* conn, int pidfd, pid_t pid, const char* agent);
/* The calling process, by a pidfd of itself, or by its number where none can be opened. */
quelvark_result quelvark_tag_self(quelvark_conn* conn, const char* agent);
/* UNTAG, the same three ways. */
quelvark_result quelvark_untag(quelvark_conn* conn, pid_t pid);
quelvark_result quelvark_untag_pidfd(quelvark_conn* conn, int pidfd, pid_t pid);
quelvark_result quelvark_untag_self(quelvark_conn* conn);
/* MODE: "phone" or "gaming". */
quelvark_result quelvark_mode(quelvark_conn* conn, const char* mode);

/* STATUS: the kernel's status text, NUL-terminated, into text (capacity bytes;
 * QUELVARK_STATUS_TEXT_MAX + 1 always suffice). QUELVARK_ERR_KERNEL_UNREACHABLE: the kernel
 * cannot be read; *queued (unless queued is NULL) is then the number of pending actions.
 * QUELVARK_MALFORMED_REPLY: text holds the reply as it came (cut to fit).
 * The STATUS reply has no length of its own, so the library ends its sending side and reads
 * until the daemon closes: STATUS is the connection's last request, and any request after it
 * fails with QUELVARK_CONNECTION_FAILED (EPIPE). */
quelvark_result quelvark_status(quelvark_conn* conn, char* text, size_t capacity, size_t* queued);

/* An agent as the kernel's status text lists it. */
struct quelvark_agent {
    int32_t id; /* -1 when the listed number does not fit 32 bits */
    char name[QUELVARK_WORD_MAX + 1];
    char role[QUELVARK_WORD_MAX + 1];
};
/* The kernel's agents, read from STATUS as the daemon reads them (its last request, as for
 * quelvark_status): at most capacity into agents, in order, and their number into *count.
 * QUELVARK_TRUNCATED when more are listed than fit. */
quelvark_result quelvark_agents(quelvark_conn* conn, struct quelvark_agent* agents, size_t capacity,
                                size_t* count);
/* The agents of a status text, as quelvark_agents reads them: returns their number (at most
 * QUELVARK_AGENTS_MAX) and fills at most capacity. */
size_t quelvark_parse_agents(const char* status_text, struct quelvark_agent* agents,
                             size_t capacity);

/* An action the daemon keeps for the kernel. */
struct quelvark_pending_action {
    int64_t seconds;                      /* since it was queued */
    char action[QUELVARK_ACTION_MAX + 1]; /* "TAG 812 mira", "UNTAG 812", "MODE gaming"; the
                                             agent's bytes outside printable ASCII as \xHH */
};
/* PENDING: the actions waiting for the kernel, oldest first, at most capacity into actions and
 * their number into *count. QUELVARK_TRUNCATED when more wait than fit
 * (QUELVARK_PENDING_MAX always suffice). */
quelvark_result quelvark_pending(quelvark_conn* conn, struct quelvark_pending_action* actions,
                                 size_t capacity, size_t* count);

/* Request lines as they are, for programs that speak the protocol themselves. line is one
 * request without its line feed (no line feed in it, at most 1023 bytes); fd, unless -1, goes
 * with it in one message (SCM_RIGHTS), as a TAG or UNTAG's pidfd does. */
/* Sends line and reads its one-line reply: quelvark_reply_result() of it. */
quelvark_result quelvark_request(quelvark_conn* conn, const char* line, int fd);
quelvark_result quelvark_send_line(quelvark_conn* conn, const char* line, int fd);
/* Reads the next line the daemon sends, which quelvark_reply() then holds: QUELVARK_OK when a
 * line came, whatever it says. */
quelvark_result quelvark_read_line(quelvark_conn* conn);
/* Sends line and reads its whole reply as the protocol frames it into text (capacity bytes,
 * NUL-terminated; (QUELVARK_PENDING_MAX + 2) * (QUELVARK_REPLY_MAX + 1) always suffice), each
 * line with its line feed: one line; for PENDING its list up to END; for STATUS the reply up to
 * its END line, told from an END line inside the status text by a PING sent after it, whose
 * PONG is not kept (so the connection stays open). QUELVARK_OK when the reply came whole,
 * whatever it says (quelvark_reply_result() of its first line tells); QUELVARK_TRUNCATED when
 * it did not fit; QUELVARK_MALFORMED_REPLY (EMSGSIZE) when more came than any reply holds. */
quelvark_result quelvark_request_text(quelvark_conn* conn, const char* line, char* text,
                                      size_t capacity);

/* The last reply line that a call received, without its line feed (the first line of a STATUS
 * reply); NULL when the last call received none. Valid until the next call on conn. */
const char* quelvark_reply(const quelvark_conn* conn);
/* The errno value of the last failure; 0 for a connection the daemon closed, or no failure. */
int quelvark_errno(const quelvark_conn* conn);
quelvark_step quelvark_failed_step(const quelvark_conn* conn);

/* What a reply line (without its line feed) means: QUELVARK_OK for OK and PONG, QUELVARK_QUEUED,
 * an ERR code, or QUELVARK_MALFORMED_REPLY. */
quelvark_result quelvark_reply_result(const char* line, size_t length);
/* Nonzero for the daemon's refusals, QUELVARK_ERR_UNKNOWN_COMMAND to QUELVARK_ERR_OTHER. */
int quelvark_is_refusal(quelvark_result result);
/* A few words for result ("queued", "unknown agent", "timed out"); never NULL. */
const char* quelvark_result_name(quelvark_result result);

#ifdef __cplusplus
}
#endif

#endif
