#pragma once

#include "commands.h"
#include "owned_fd.h"
#include "peer_access.h"

#include <array>
#include <cstddef>
#include <cstdint>

struct daemon_state;

// One client connection, as the loop holds it between its steps: everything that belongs to it
// lives in its record, and each step below does one thing to it without waiting (but the read
// that the loop asks to block). The loop (event_loop.h) serves many such records in turn.
//
// The protocol's order within a connection: a line is served only once the reply to the one
// before it has been taken, so a reply that the socket does not take whole waits in the record,
// and the connection reads nothing more meanwhile. A connection may stay idle between requests
// for as long as it likes; what it may not do is leave a line unfinished, or a reply untaken,
// for longer than STALL_BOUND_MS: then it is stalled, and closed.

// Read buffer of a connection: requests that arrive together are served from it in order.
inline constexpr size_t CONNECTION_BUFFER = 4096;
static_assert(CONNECTION_BUFFER > REQUEST_LINE_MAX);

// The most descriptors taken with one read: one travels with a request line, and room for a
// second shows that more came. The kernel closes whatever does not fit.
inline constexpr size_t CARRIED_MAX = 2;

// Descriptors that came with one read, and the bytes of the connection's buffer that came with
// them. They travel with a line only when that line is exactly those bytes; otherwise they are
// closed once a line reaches into those bytes.
struct carried_descriptors {
    std::array<owned_fd, CARRIED_MAX> fds;
    size_t count = 0;
    bool more = false; // more came than fit
    size_t begin = 0, end = 0;

    bool held() const { return count > 0 || more; }
    void release() {
        for (owned_fd& fd : fds)
            fd.reset();
        count = 0;
        more = false;
        begin = end = 0;
    }
};

// The small fields first and the buffers last, so that a record made touches the page of its
// small fields, not the buffers' pages.
struct connection {
    owned_fd socket;           // not valid: the slot is free
    size_t begin = 0, end = 0; // the bytes of `input` not yet served
    bool at_end_of_stream = false;
    // When the line that has begun must be whole, on the monotonic clock; 0 while no part of a
    // line is held.
    int64_t line_deadline_ms = 0;
    // When the reply the socket has not taken whole must have been taken; 0 while none waits.
    int64_t reply_deadline_ms = 0;
    size_t reply_sent = 0;
    carried_descriptors carried;
    connection_peer peer;
    reply_text reply;
    char input[CONNECTION_BUFFER];

    bool open() const { return socket.valid(); }
    bool reply_waiting() const { return reply_sent < reply.len; }
};

// Takes `socket`, accepted, with who is at its other end, into the free record `c`.
void open_connection(connection& c, owned_fd socket, connection_peer peer);

enum class read_result : unsigned char { data, nothing, end_of_stream, failed };

// One read into the connection's buffer: it blocks, within the socket's receive timeout, when
// `wait`, and never otherwise. `nothing`: no byte was there (or a signal or the timeout cut
// the wait short). Descriptors sent with the bytes are taken, close-on-exec. The line's deadline
// starts when a part of a line is first held.
read_result read_input(connection& c, bool wait, int64_t now_ms);

// Whether a line can be served now: one is whole in the buffer (or the stream has ended with
// bytes left), and no reply waits.
bool line_ready(const connection& c);

// Whether the connection takes more input now: no line is whole in its buffer, no reply waits
// and the stream has not ended.
bool wants_input(const connection& c);

enum class step_result : unsigned char { go_on, close };

// Serves the next line (line_ready): executes it as a step over the state and sends its reply
// as far as the socket takes it without blocking; the rest waits in the record. `close` after
// QUIT, or when the client has gone (its lines not yet served are dropped: nobody waits for
// their replies).
step_result serve_line(daemon_state& state, connection& c, int64_t now_ms);

// Sends what is left of the waiting reply, without blocking. `close` when the client has gone.
step_result send_waiting_reply(connection& c, int64_t now_ms);

// Whether the connection is done: its stream has ended, every line is served and every reply
// taken.
bool finished(const connection& c);

// The earliest of its deadlines, or 0 when it has none.
int64_t next_deadline(const connection& c);

// Whether a line left unfinished or a reply left untaken has outlived its bound at `now_ms`.
bool stalled(const connection& c, int64_t now_ms);

// Closes the connection and frees its record: its refusals past those logged are logged as one
// line, and a stalled one is logged as such.
void close_connection(daemon_state& state, connection& c, bool was_stalled);
