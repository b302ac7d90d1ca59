#include "process_start.h"

#include "field_scanner.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Fields 3 to 21 come between the command name and the start time.
constexpr int FIELDS_BEFORE_START_TIME = 19;
// The fields of a stat line are separated by single blanks.
constexpr char_class STAT_FIELD_SPACE{" "};
// A stat line is a few hundred bytes; the start time is well within the first 512.
constexpr size_t STAT_READ_MAX = 511;
} // namespace

std::optional<uint64_t> parse_start_time(std::string_view stat_text) {
    size_t name_end = stat_text.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat_text;
    rest.remove_prefix(name_end + 1); // within the text: name_end is the index of a byte in it
    for (int field = 0; field < FIELDS_BEFORE_START_TIME; ++field) {
        skip_space(rest, STAT_FIELD_SPACE);
        size_t end = rest.find(' ');
        if (end == 0 || end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    skip_space(rest, STAT_FIELD_SPACE);
    uint64_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    bool field_ends = end == rest.data() + rest.size() || *end == ' ' || *end == '\n';
    if (error != std::errc{} || end == rest.data() || !field_ends) return std::nullopt;
    return value;
}

process_start read_process_start(int32_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {errno == ENOENT || errno == ESRCH ? process_start::found::gone
                                                  : process_start::found::unknown,
                0};
    char text[STAT_READ_MAX + 1];
    ssize_t got = read(fd, text, STAT_READ_MAX);
    int err = errno;
    close(fd);
    if (got < 0)
        return {err == ESRCH ? process_start::found::gone : process_start::found::unknown, 0};
    std::optional<uint64_t> start = parse_start_time({text, static_cast<size_t>(got)});
    if (!start) return {process_start::found::unknown, 0};
    return {process_start::found::started, *start};
}
