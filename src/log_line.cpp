#include "log_line.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {
constexpr size_t LOG_LINE_MAX = 2048;
}

void log_line(const char* fmt, ...) {
    char line[LOG_LINE_MAX];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[16];
    strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    size_t len = static_cast<size_t>(snprintf(line, sizeof line, "[%s] quelvarkd: ", stamp));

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
