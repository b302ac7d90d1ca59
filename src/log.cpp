#include "log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "byte_escape.h"

void stamp_second(log_stamp& stamp, time_t now) {
    if (now == stamp.second) return;
    struct tm local {};
    localtime_r(&now, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    stamp.len =
        static_cast<size_t>(snprintf(stamp.prefix, sizeof stamp.prefix, "[%s] quelvarkd: ", clock));
    stamp.second = now;
}

void vlog_line(log_stamp& stamp, const char* fmt, va_list args) {
    // One byte more than the longest line, for the NUL that vsnprintf always writes.
    char line[LOG_LINE_MAX + 1];
    stamp_second(stamp, time(nullptr));
    memcpy(line, stamp.prefix, stamp.len);
    size_t len = stamp.len;

    // The message gets what is left but one byte, which the line end takes.
    size_t room = sizeof line - len - 1;
    int written = vsnprintf(line + len, room, fmt, args);
    if (written > 0) len += std::min(static_cast<size_t>(written), room - 1);
    line[len++] = '\n';
    (void)!write(STDERR_FILENO, line, len);
}

void log_line(log_stamp& stamp, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog_line(stamp, fmt, args);
    va_end(args);
}

void log_call_failed(const char* call, int err) {
    dprintf(STDERR_FILENO, "%s: %s\n", call, strerror(err));
}

void log_refusal(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vdprintf(STDERR_FILENO, fmt, args);
    va_end(args);
}

logged_text escape_for_log(std::string_view bytes) {
    logged_text out;
    size_t len = escape_bytes(bytes, {out.text, sizeof out.text - 1});
    out.text[len] = '\0';
    return out;
}
