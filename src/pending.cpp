#include "pending.h"

#include "field_scanner.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Fields 3 to 21 of a stat line come between the command name and the start time.
constexpr int FIELDS_BEFORE_START_TIME = 19;
// The fields of a stat line are separated by single blanks.
constexpr char_class STAT_FIELD_SPACE{" "};
// A stat line is a few hundred bytes; the start time is well within the first 512.
constexpr size_t STAT_READ_MAX = 511;

size_t slot_of(const pending_queue& pending, size_t index) {
    return (pending.q_head + index) % QUEUE_LEN;
}

void consume_head(pending_queue& pending) {
    pending.q_head = slot_of(pending, 1);
    --pending.q_count;
}

// A TAG whose process has ended, or whose pid now belongs to a process started later. When the
// start time could not be read, at queueing or now, the TAG is replayed.
bool is_stale(const pending_action& pending) {
    if (pending.action.kind != action_kind::tag || !pending.start_time) return false;
    process_start now = read_process_start(pending.action.pid);
    return now.what == process_start::found::gone ||
           (now.what == process_start::found::started && now.start_time != *pending.start_time);
}

template <typename Superseded>
void drop_pending(pending_queue& pending, log_stamp& log, Superseded is_superseded) {
    size_t kept = 0;
    for (size_t index = 0; index < pending.q_count; ++index) {
        const pending_action& queued = pending.queue[slot_of(pending, index)];
        if (is_superseded(queued.action)) {
            log_line(log, log_event::DROPPED_SUPERSEDED, describe_action(queued.action).text);
        } else {
            if (kept != index) pending.queue[slot_of(pending, kept)] = queued;
            ++kept;
        }
    }
    pending.q_count = kept;
}
} // namespace

void queue_action(pending_queue& pending, log_stamp& log, const kernel_action& action) {
    if (pending.q_count >= QUEUE_LEN) {
        log_line(log, log_event::QUEUE_FULL);
        consume_head(pending);
    }
    pending_action& slot = pending.queue[slot_of(pending, pending.q_count)];
    slot = {.action = action, .queued_at = time(nullptr)};
    if (action.kind == action_kind::tag) {
        process_start now = read_process_start(action.pid);
        if (now.what == process_start::found::started) slot.start_time = now.start_time;
    }
    ++pending.q_count;
    log_line(log, log_event::QUEUED, pending.q_count, describe_action(action).text);
}

void drain_queue(pending_queue& pending, kernel_bridge& kernel, log_stamp& log) {
    while (pending.q_count > 0 && kernel.kernel_ok) {
        const pending_action& head = pending.queue[pending.q_head];
        action_text text = describe_action(head.action);
        if (is_stale(head)) {
            log_line(log, log_event::DROPPED_STALE, text.text);
            consume_head(pending);
            continue;
        }
        write_outcome outcome = write_action(kernel, log, head.action).outcome;
        if (outcome == write_outcome::refused)
            log_line(log, log_event::DROPPED_REFUSED, text.text);
        else if (outcome == write_outcome::written)
            log_line(log, log_event::REPLAYED, text.text);
        else
            return;
        consume_head(pending);
    }
}

void drop_superseded_mode(pending_queue& pending, log_stamp& log) {
    drop_pending(pending, log,
                 [](const kernel_action& action) { return action.kind == action_kind::mode; });
}

void drop_superseded_pid(pending_queue& pending, log_stamp& log, int32_t pid) {
    drop_pending(pending, log, [pid](const kernel_action& action) {
        return action.kind != action_kind::mode && action.pid == pid;
    });
}

const pending_action& pending_at(const pending_queue& pending, size_t index) {
    return pending.queue[slot_of(pending, index)];
}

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
