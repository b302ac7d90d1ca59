#include "log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_escape.h"
#include "field_scanner.h"

void stamp_second(daemon_log& log, time_t now) {
    static_assert(sizeof log.prefix > LOG_STAMP_LEN);
    if (now == log.second) return;
    struct tm local {};
    localtime_r(&now, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    log.len =
        static_cast<size_t>(snprintf(log.prefix, sizeof log.prefix, "[%s] quelvarkd: ", clock));
    log.second = now;
}

namespace {
constexpr size_t PRIORITY_LEN = sizeof "<N>" - 1;

// "<N>" where lines go to the journal; the length written.
size_t write_priority(const daemon_log& log, log_priority priority, char* out) {
    if (!log.to_journal) return 0;
    out[0] = '<';
    out[1] = static_cast<char>(priority);
    out[2] = '>';
    return PRIORITY_LEN;
}
} // namespace

namespace {
// The priority, then one byte more than the longest line, for the NUL that vsnprintf always
// writes.
constexpr size_t LINE_BUFFER = PRIORITY_LEN + LOG_LINE_MAX + 1;

// Formats one line, its line end included, into `line` (LINE_BUFFER bytes); its length.
size_t format_line(daemon_log& log, log_priority priority, char* line, const char* fmt,
                   va_list args) __attribute__((format(printf, 4, 0)));
size_t format_line(daemon_log& log, log_priority priority, char* line, const char* fmt,
                   va_list args) {
    size_t len = write_priority(log, priority, line);
    if (!log.to_journal) {
        stamp_second(log, time(nullptr));
        memcpy(line + len, log.prefix, log.len);
        len += log.len;
    }

    // The message gets LOG_MESSAGE_MAX bytes, with or without the stamp, and one more for the NUL
    // that vsnprintf writes, where the line end goes.
    size_t room = LOG_MESSAGE_MAX + 1;
    int written = vsnprintf(line + len, room, fmt, args);
    if (written > 0) len += std::min(static_cast<size_t>(written), room - 1);
    line[len++] = '\n';
    return len;
}

size_t print_line(daemon_log& log, log_priority priority, char* line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
size_t print_line(daemon_log& log, log_priority priority, char* line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    size_t len = format_line(log, priority, line, fmt, args);
    va_end(args);
    return len;
}
} // namespace

void vlog_line(daemon_log& log, log_priority priority, const char* fmt, va_list args) {
    char line[LINE_BUFFER];
    size_t len = format_line(log, priority, line, fmt, args);
    (void)!write(log.fd, line, len);
}

void log_line(daemon_log& log, log_priority priority, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog_line(log, priority, fmt, args);
    va_end(args);
}

void log_done(daemon_log& log, const requester& who, const char* fmt, ...) {
    char lines[2 * LINE_BUFFER];
    va_list args;
    va_start(args, fmt);
    size_t len = format_line(log, log_priority::info, lines, fmt, args);
    va_end(args);
    len += print_line(log, log_priority::info, lines + len, log_event::ASKED_BY, who.uid, who.pid);
    (void)!write(log.fd, lines, len);
}

void log_unstamped(const daemon_log& log, log_priority priority, const char* fmt, ...) {
    // Two writes: the journal reads its stream by lines, not by writes, and the daemon is the
    // only writer of its log's descriptor.
    char prefix[PRIORITY_LEN];
    size_t len = write_priority(log, priority, prefix);
    if (len > 0) (void)!write(log.fd, prefix, len);
    va_list args;
    va_start(args, fmt);
    vdprintf(log.fd, fmt, args);
    va_end(args);
}

void log_call_failed(const daemon_log& log, log_priority priority, const char* call, int err) {
    log_unstamped(log, priority, log_event::CALL_FAILED, call, strerror(err));
}

std::optional<journal_stream_id> parse_journal_stream(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Cut by hand: substr, checking its bounds, could throw, which the daemon never does.
    std::string_view device_text(text.data(), colon);
    text.remove_prefix(colon + 1);
    std::optional<unsigned long long> device = whole_number<unsigned long long>(device_text);
    std::optional<unsigned long long> inode = whole_number<unsigned long long>(text);
    if (!device || !inode) return std::nullopt;
    return journal_stream_id{*device, *inode};
}

bool is_journal_stream(int fd, const char* journal_stream) {
    if (journal_stream == nullptr) return false;
    std::optional<journal_stream_id> id = parse_journal_stream(journal_stream);
    struct stat st {};
    return id && fstat(fd, &st) == 0 && st.st_dev == id->device && st.st_ino == id->inode;
}

logged_text escape_for_log(std::string_view bytes, size_t most) {
    logged_text out;
    size_t len = escape_bytes(bytes, {out.text, std::min(most, sizeof out.text - 1)});
    out.text[len] = '\0';
    return out;
}
