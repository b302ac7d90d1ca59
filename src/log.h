#pragma once

#include "log_events.h"

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string_view>

// The daemon's log on standard error. Everything the daemon reports goes out through here, each
// message by its name in log_events.h:
// - log_line: one event, "[HH:MM:SS] quelvarkd: <message>\n" in local time. There are no levels
//   and no log file. Each line leaves in a single write, so it is never held in a buffer or
//   split by another. A message too long for LOG_LINE_MAX is cut; the line end is always there.
// - log_call_failed: a system call that failed while the control socket was set up or waited
//   on, as perror prints it ("bind: Address already in use").
// - log_refusal: a start-up refusal, printed as given (its line end included), without a time
//   stamp, however long.

// The longest line log_line writes, its line end included.
inline constexpr size_t LOG_LINE_MAX = 2047;

// Text that came from a client or from the kernel (a request, an agent argument), made safe to
// log: each byte outside printable ASCII written as \xHH, so that no control byte reaches a
// terminal or a log reader as itself and no line can be forged; as much as a line holds.
struct logged_text {
    char text[LOG_LINE_MAX + 1];
};
logged_text escape_for_log(std::string_view bytes);

// The time stamp's text for the second it was made in: local time is worked out once a second,
// not once a line.
struct log_stamp {
    time_t second = -1;
    char prefix[48] = {};
    size_t len = 0;
};

// Makes `stamp` the second `now`, as every line does with the current time first.
void stamp_second(log_stamp& stamp, time_t now);

void log_line(log_stamp& stamp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vlog_line(log_stamp& stamp, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
void log_call_failed(const char* call, int err);
void log_refusal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
