#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The longest control file name decides whether a directory fits.
constexpr size_t LONGEST_NAME = sizeof "status" - 1;

// Makes `call` again when a signal interrupts it before it has done anything, so that a
// shutdown signal lets the access in hand finish. A file that keeps answering EINTR of its own
// accord would hold the daemon for good: after INTERRUPTED_RETRIES more tries the call fails
// with EINTR like any other error.
constexpr int INTERRUPTED_RETRIES = 3;

template <typename Call>
auto unless_interrupted(Call call) {
    for (int retries = 0;; ++retries) {
        auto result = call();
        if (result >= 0 || errno != EINTR || retries == INTERRUPTED_RETRIES) return result;
    }
}

// Entering and leaving split-brain: each logs its event only when it changes kernel_ok.
void enter_split_brain(kernel_bridge& kernel, daemon_log& log, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void enter_split_brain(kernel_bridge& kernel, daemon_log& log, const char* format, ...) {
    if (!kernel.kernel_ok) return;
    va_list args;
    va_start(args, format);
    vlog_line(log, log_priority::warning, format, args);
    va_end(args);
    kernel.kernel_ok = false;
}

void leave_split_brain(kernel_bridge& kernel, daemon_log& log, const char* event) {
    if (kernel.kernel_ok) return;
    log_line(log, log_priority::info, "%s", event);
    kernel.kernel_ok = true;
}
} // namespace

action_text describe_action(const kernel_action& action) {
    action_text out{};
    switch (action.kind) {
    case action_kind::tag: {
        int len = snprintf(out.text, sizeof out.text, "%.*s%d ",
                           static_cast<int>(TAG_PREFIX.size()), TAG_PREFIX.data(), action.pid);
        size_t at = static_cast<size_t>(len);
        at += escape_bytes(action.word.text, {out.text + at, sizeof out.text - 1 - at});
        out.text[at] = '\0';
        break;
    }
    case action_kind::untag:
        snprintf(out.text, sizeof out.text, "%.*s%d", static_cast<int>(UNTAG_PREFIX.size()),
                 UNTAG_PREFIX.data(), action.pid);
        break;
    case action_kind::mode:
        snprintf(out.text, sizeof out.text, "%.*s%s", static_cast<int>(MODE_PREFIX.size()),
                 MODE_PREFIX.data(), action.word.text);
        break;
    }
    return out;
}

bool proc_base_fits(const char* proc_base) {
    return strlen(proc_base) + 1 + LONGEST_NAME <= PROC_PATH_MAX;
}

void proc_path(const char* proc_base, char* buf, size_t cap, const char* name) {
    if (cap == 0) return;
    size_t at = 0;
    for (const char* part : {proc_base, "/", name}) {
        size_t len = std::min(strlen(part), cap - 1 - at);
        memcpy(buf + at, part, len);
        at += len;
    }
    buf[at] = '\0';
}

bool kernel_directory_trusted(const char* proc_base) {
    struct stat directory {};
    if (stat(proc_base, &directory) != 0 || !S_ISDIR(directory.st_mode)) return true;
    return directory.st_uid == 0 && (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

kernel_write proc_write(kernel_bridge& kernel, daemon_log& log, const char* name,
                        std::string_view payload) {
    if (!kernel.directory_trusted) return kernel_write::failed; // in split-brain already
    char path[PROC_PATH_MAX + 1];
    proc_path(kernel.proc_base, path, sizeof path, name);

    int fd = unless_interrupted([&] { return open(path, O_WRONLY | O_CLOEXEC); });
    if (fd < 0) {
        enter_split_brain(kernel, log, log_event::UNREACHABLE_WRITING, name, strerror(errno));
        return kernel_write::failed;
    }
    ssize_t written = unless_interrupted([&] { return write(fd, payload.data(), payload.size()); });
    int err = errno;
    close(fd);

    // The module is there and judged the payload (a value it takes for no valid one, or a pid
    // that names no process): asking again will get the same answer.
    if (written < 0 && (err == EINVAL || err == ESRCH)) {
        log_line(log, log_priority::warning, log_event::KERNEL_REFUSED, name, strerror(err));
        return kernel_write::refused;
    }
    if (written < 0) {
        enter_split_brain(kernel, log, log_event::WRITE_FAILED, name, strerror(err));
        return kernel_write::failed;
    }
    // A short write still counts as taken: the module received one write of what it accepted.
    leave_split_brain(kernel, log, log_event::REACHABLE_AGAIN);
    return kernel_write::taken;
}

int proc_read(const kernel_bridge& kernel, const char* name, char* buf, size_t cap) {
    if (!kernel.directory_trusted) return -1;
    char path[PROC_PATH_MAX + 1];
    proc_path(kernel.proc_base, path, sizeof path, name);

    int fd = unless_interrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return -1;
    ssize_t got = unless_interrupted([&] { return read(fd, buf, cap - 1); });
    close(fd);
    if (got < 0) return -1;
    buf[got] = '\0';
    return static_cast<int>(got);
}

void refresh_agents(kernel_bridge& kernel, daemon_log& log) {
    if (kernel.root_directory_required) {
        bool trusted = kernel_directory_trusted(kernel.proc_base);
        if (!trusted && kernel.directory_trusted)
            log_line(log, log_priority::warning, log_event::DIRECTORY_UNTRUSTED, kernel.proc_base);
        kernel.directory_trusted = trusted;
        if (!trusted) {
            kernel.kernel_ok = false;
            return;
        }
    }
    char text[STATUS_TEXT_MAX + 1];
    int got = proc_read(kernel, "status", text, sizeof text);
    if (got < 0) {
        enter_split_brain(kernel, log, log_event::STATUS_UNREADABLE);
        return;
    }
    leave_split_brain(kernel, log, log_event::REACHABLE);
    agent_table& table = kernel.table;
    table.n_agents = parse_status_text({text, static_cast<size_t>(got)}, table.agents);
    log_line(log, log_priority::info, log_event::AGENTS_RESOLVED, table.n_agents);
}

int resolve_agent(const agent_table& table, const char* word) {
    return resolve_agent_in({table.agents, table.n_agents}, word);
}

action_write write_action(kernel_bridge& kernel, daemon_log& log, const kernel_action& action) {
    char number[32];
    std::string_view payload;
    int agent_id = -1;
    const char* file = nullptr;
    switch (action.kind) {
    case action_kind::tag:
        // Resolved at each write: the kernel may have renumbered its agents since the action
        // was queued.
        agent_id = resolve_agent(kernel.table, action.word.text);
        if (agent_id < 0) return {write_outcome::unknown_agent, agent_id};
        file = "tag";
        snprintf(number, sizeof number, "%d %d", action.pid, agent_id);
        payload = number;
        break;
    case action_kind::untag:
        file = "untag";
        snprintf(number, sizeof number, "%d", action.pid);
        payload = number;
        break;
    case action_kind::mode:
        file = "mode";
        payload = action.word.text; // the word is the payload
        break;
    }
    switch (proc_write(kernel, log, file, payload)) {
    case kernel_write::taken:
        return {write_outcome::written, agent_id};
    case kernel_write::refused:
        return {write_outcome::refused, agent_id};
    case kernel_write::failed:
        break;
    }
    return {write_outcome::failed, agent_id};
}
