#pragma once

#include "quelvark.h"
#include "wire_protocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// libquelvark's side of a connection: sending request lines (with a descriptor) and receiving
// replies into the connection's buffer, each against a deadline: a public call takes one from
// the connection's timeout as it begins (step_deadline) and every wait of the call ends by it.
// The public calls are made of these.

// The library's public functions are the only symbols its shared object exports.
#define QUELVARK_EXPORT __attribute__((visibility("default")))

namespace libquelvark {

// A request line built from its pieces, without its line feed; the callers' pieces fit
// REQUEST_LINE_MAX (checked where each request is built).
struct request_line {
    char text[REQUEST_LINE_MAX + 1] = {};
    size_t length = 0;

    request_line& operator<<(std::string_view piece);
    request_line& operator<<(int64_t number);
    std::string_view view() const { return {text, length}; }
};

// Starts a call: forgets the last failure and the last reply, whose bytes leave the buffer.
void start_call(quelvark_conn* conn);
// Records a failure of this side and returns `result`.
quelvark_result fail(quelvark_conn* conn, quelvark_result result, quelvark_step step, int error);

// The monotonic time at which a call begun now must end.
int64_t step_deadline(const quelvark_conn* conn);

// Sends `line` and its line feed, with `fd` in the same message unless it is -1, by `deadline`.
quelvark_result send_line(quelvark_conn* conn, std::string_view line, int fd, int64_t deadline);
// Receives the next line, the last reply's bytes dropped first; on QUELVARK_OK `line` is it,
// without its line feed, and quelvark_reply() holds it.
quelvark_result receive_line(quelvark_conn* conn, int64_t deadline, std::string_view& line);
// Sends `line` with `fd` and receives its one-line reply, both within one timeout: what the
// reply means.
quelvark_result ask(quelvark_conn* conn, std::string_view line, int fd);
// Ends the sending side and receives until the daemon closes the connection or `deadline`; on
// QUELVARK_OK `reply` is everything that came (at least one byte), in the buffer.
quelvark_result receive_whole_reply(quelvark_conn* conn, int64_t deadline, std::string_view& reply);
// Once the whole reply has been read: quelvark_reply() holds its first line (which ends there).
void hold_first_line(quelvark_conn* conn);

} // namespace libquelvark
