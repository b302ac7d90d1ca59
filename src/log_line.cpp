#include "log_line.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {
constexpr size_t LOG_LINE_MAX = 2048;

// "[HH:MM:SS] quelvarkd: " for the second it was made in: local time is worked out once a
// second, not once a line.
struct line_prefix {
    time_t second = -1;
    char text[48] = {};
    size_t len = 0;

    void update(time_t now) {
        if (now == second) return;
        struct tm local {};
        localtime_r(&now, &local);
        char stamp[16];
        strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        len = static_cast<size_t>(snprintf(text, sizeof text, "[%s] quelvarkd: ", stamp));
        second = now;
    }
};
line_prefix prefix;
} // namespace

void log_line(const char* fmt, ...) {
    char line[LOG_LINE_MAX];
    prefix.update(time(nullptr));
    memcpy(line, prefix.text, prefix.len);
    size_t len = prefix.len;

    // Leave one byte for the line end after whatever the message fills.
    size_t room = sizeof line - len - 1;
    va_list args;
    va_start(args, fmt);
    int written = vsnprintf(line + len, room, fmt, args);
    va_end(args);
    if (written > 0) len += std::min(static_cast<size_t>(written), room - 1);
    line[len++] = '\n';
    (void)!write(STDERR_FILENO, line, len);
}
