#include "process.h"

#include "field_scanner.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Fields 3 to 21 of a stat line come between the command name and the start time.
constexpr int FIELDS_BEFORE_START_TIME = 19;
// The fields of a stat line are separated by single blanks.
constexpr char_class STAT_FIELD_SPACE{" "};
// The fields of a status or fdinfo line are separated by tabs (and blanks, in some kernels).
constexpr char_class STATUS_FIELD_SPACE{" \t"};
// A stat line is a few hundred bytes; the start time is well within the first 512. A status
// text is under two thousand; a pidfd's fdinfo under a hundred.
constexpr size_t STAT_READ_MAX = 511;
constexpr size_t STATUS_READ_MAX = 4095;
constexpr size_t FDINFO_READ_MAX = 511;

// One read of at most `cap` - 1 bytes of `path`; the count read, or -1 with errno set.
ssize_t read_proc_file(const char* path, char* buf, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t got = read(fd, buf, cap - 1);
    int err = errno;
    close(fd);
    errno = err;
    return got;
}

// `parse` of the text of one read of at most CAP bytes of `path`; nothing when it cannot be read.
template <size_t CAP, typename Parse>
auto parse_proc_file(const char* path, Parse parse) -> decltype(parse(std::string_view{})) {
    char text[CAP + 1];
    ssize_t got = read_proc_file(path, text, sizeof text);
    if (got < 0) return std::nullopt;
    return parse(std::string_view(text, static_cast<size_t>(got)));
}

// The value of the line "<key>:<fields>" of a "key: value" text, without the key.
std::optional<std::string_view> field_line(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line(text.data(), end == std::string_view::npos ? text.size() : end);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            if (line.starts_with(':')) {
                line.remove_prefix(1);
                return line;
            }
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return std::nullopt;
}

std::optional<int64_t> take_field(std::string_view& line) {
    skip_space(line, STATUS_FIELD_SPACE);
    std::optional<int64_t> value = take_decimal(line);
    if (value && !line.empty() && !STATUS_FIELD_SPACE.has(line.front())) return std::nullopt;
    return value;
}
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
    std::optional<uint64_t> value = take_number<uint64_t>(rest);
    bool field_ends = rest.empty() || rest.front() == ' ' || rest.front() == '\n';
    if (!value || !field_ends) return std::nullopt;
    return value;
}

process_start read_process_start(int32_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char text[STAT_READ_MAX + 1];
    ssize_t got = read_proc_file(path, text, sizeof text);
    if (got < 0)
        return {errno == ENOENT || errno == ESRCH ? process_start::found::gone
                                                  : process_start::found::unknown,
                0};
    std::optional<uint64_t> start = parse_start_time({text, static_cast<size_t>(got)});
    if (!start) return {process_start::found::unknown, 0};
    return {process_start::found::started, *start};
}

std::optional<status_fields> parse_status_fields(std::string_view status_text) {
    status_fields fields;
    std::optional<std::string_view> uids = field_line(status_text, "Uid");
    if (!uids) return std::nullopt;
    uid_t* targets[] = {&fields.real_uid, &fields.effective_uid, &fields.saved_uid};
    for (uid_t* target : targets) {
        std::optional<int64_t> uid = take_field(*uids);
        if (!uid || *uid < 0 || *uid > int64_t{UINT32_MAX}) return std::nullopt;
        *target = static_cast<uid_t>(*uid);
    }
    if (std::optional<std::string_view> gids = field_line(status_text, "Gid")) {
        std::optional<int64_t> real = take_field(*gids), effective = take_field(*gids);
        if (real && effective && *effective >= 0 && *effective <= int64_t{UINT32_MAX})
            fields.effective_gid = static_cast<gid_t>(*effective);
    }
    if (std::optional<std::string_view> threads = field_line(status_text, "Threads")) {
        std::optional<int64_t> count = take_field(*threads);
        if (count && *count > 0 && *count <= INT32_MAX) fields.threads = static_cast<int>(*count);
    }
    if (std::optional<std::string_view> state = field_line(status_text, "State")) {
        skip_space(*state, STATUS_FIELD_SPACE);
        fields.zombie = state->starts_with('Z');
    }
    if (std::optional<std::string_view> nspid = field_line(status_text, "NSpid")) {
        while (take_field(*nspid))
            ++fields.namespace_levels;
    }
    return fields;
}

bool process_ended(const status_fields& fields) {
    return fields.zombie && fields.threads == 1;
}

std::optional<status_fields> read_process_status(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    return parse_proc_file<STATUS_READ_MAX>(path, parse_status_fields);
}

std::optional<int32_t> parse_fdinfo_pid(std::string_view fdinfo_text) {
    std::optional<std::string_view> line = field_line(fdinfo_text, "Pid");
    if (!line) return std::nullopt;
    std::optional<int64_t> pid = take_field(*line);
    if (!pid) return std::nullopt;
    return as_int32(*pid);
}

std::optional<int32_t> pidfd_pid(int fd) {
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    errno = 0;
    return parse_proc_file<FDINFO_READ_MAX>(path, parse_fdinfo_pid);
}

bool descriptors_exhausted(int err) {
    return err == EMFILE || err == ENFILE;
}

int open_pidfd(int32_t pid) {
    // pidfd_open gives a close-on-exec descriptor of its own accord.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_exited(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}
