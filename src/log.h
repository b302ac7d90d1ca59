#pragma once

#include "log_events.h"

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>
#include <unistd.h>

// The daemon's log on standard error. Everything the daemon reports goes out through here, each
// message by its name in log_events.h:
// - log_line: one event, "[HH:MM:SS] quelvarkd: <message>\n" in local time. There is no log
//   file. Each line leaves in a single write, so it is never held in a buffer or split by
//   another. A message too long for LOG_LINE_MAX is cut; the line end is always there.
// - log_done: an action done and who asked for it, two lines in one write.
// - log_unstamped: a start-up refusal or a failed system call, printed as given (its line end
//   included), without a time stamp, however long.
// Each line has a priority. Where standard error is the journal, the line begins with it as
// journald reads it and leaves out the time stamp and name, which journald records itself
// ("<4>entering split-brain ..."), so that `journalctl -p warning` finds the lines that need an
// administrator; elsewhere the lines are "[HH:MM:SS] quelvarkd: ...", without a priority.
enum class log_priority : char {
    error = '3',   // the daemon stops, or an accepted action is lost
    warning = '4', // split-brain, a refusal, a dropped action, a degraded service
    info = '6',    // everything else
};

// The longest line log_line writes, its line end included.
inline constexpr size_t LOG_LINE_MAX = 2047;
// The time stamp and name that begin each of its lines but the journal's.
inline constexpr size_t LOG_STAMP_LEN = sizeof "[HH:MM:SS] quelvarkd: " - 1;
// The most a message can hold whole in a line; the journal's lines cut it at the same length, so
// that a message reads the same in both.
inline constexpr size_t LOG_MESSAGE_MAX = LOG_LINE_MAX - LOG_STAMP_LEN - 1;

// Text that came from a client or from the kernel (a request, an agent argument), made safe to
// log: each byte outside printable ASCII written as \xHH, so that no control byte reaches a
// terminal or a log reader as itself and no line can be forged; as much as a line holds, or as
// much as fits `most` bytes (an escape is never cut), so that what follows the text in its line
// stays whole.
struct logged_text {
    char text[LOG_LINE_MAX + 1];
};
logged_text escape_for_log(std::string_view bytes, size_t most = LOG_LINE_MAX);

// The log's record: the descriptor its lines go to (the daemon's standard error; a test gives
// one of its own), whether that is the journal (lines carry their priority and no time stamp),
// and the time stamp's text for the second it was made in (local time is worked out once a
// second, not once a line).
struct daemon_log {
    int fd = STDERR_FILENO;
    bool to_journal = false;
    time_t second = -1;
    char prefix[48] = {};
    size_t len = 0;
};

// Makes the stamp of `log` the second `now`, as every line does with the current time first.
void stamp_second(daemon_log& log, time_t now);

void log_line(daemon_log& log, log_priority priority, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vlog_line(daemon_log& log, log_priority priority, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
// Who asked for an action: the uid and pid of its client's process, as the socket recorded them
// at connect.
struct requester {
    unsigned uid;
    int pid;
};
// An action done (log_event::TAGGED, UNTAGGED, MODE_SET), at info, followed by the line of who
// asked for it (log_event::ASKED_BY) in the same write: the two lines are never parted, and
// cost no more than the first alone.
void log_done(daemon_log& log, const requester& who, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_unstamped(const daemon_log& log, log_priority priority, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// A failed system call as perror prints it ("bind: Address already in use"), unstamped.
void log_call_failed(const daemon_log& log, log_priority priority, const char* call, int err);

// The device and inode that JOURNAL_STREAM names ("DEV:INO", both decimal), which systemd sets
// when it connects a service's output to the journal; nullopt for any other text.
struct journal_stream_id {
    unsigned long long device = 0, inode = 0;
};
std::optional<journal_stream_id> parse_journal_stream(std::string_view text);

// Whether the descriptor `fd` is the journal stream `journal_stream` (the variable's value, or
// null) names: a descriptor that was redirected since, or inherited by a program the service
// ran, is not, so its lines stay as they are.
bool is_journal_stream(int fd, const char* journal_stream);
