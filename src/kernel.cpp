#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The longest control file name decides whether a directory fits.
constexpr size_t LONGEST_NAME = [] {
    size_t longest = 0;
    for (const char* name : CONTROL_FILE_NAMES)
        longest = std::max(longest, std::char_traits<char>::length(name));
    return longest;
}();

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

namespace {
path_walk unreachable(int error) {
    path_walk walk;
    walk.error = error;
    return walk;
}

// `proc_base` walked from "/", a relative one from the working directory's path; a path that
// ends at a file names no directory.
path_walk walk_kernel_directory(const char* proc_base, bool root_only) {
    char absolute[PATH_MAX];
    const char* path = proc_base;
    if (proc_base[0] != '/') {
        if (!getcwd(absolute, sizeof absolute)) return unreachable(errno);
        size_t at = strlen(absolute);
        if (snprintf(absolute + at, sizeof absolute - at, "/%s", proc_base) >=
            static_cast<int>(sizeof absolute - at))
            return unreachable(ENAMETOOLONG);
        path = absolute;
    }
    path_walk walk = walk_path(-1, path, root_only);
    if (walk.check == path_check::trusted && walk.name[0] != '\0') return unreachable(ENOTDIR);
    return walk;
}

// An untrusted path enters split-brain; the untrusted line stands for the split-brain line.
void distrust_directory(kernel_bridge& kernel, daemon_log& log) {
    if (kernel.directory_trusted)
        log_line(log, log_priority::warning, log_event::DIRECTORY_UNTRUSTED, kernel.proc_base);
    kernel.directory_trusted = false;
    kernel.kernel_ok = false;
    kernel.directory = {};
}

// Opens and checks the kernel directory; false, with errno set, when none can be held.
bool open_kernel_directory(kernel_bridge& kernel, daemon_log& log) {
    path_walk walk = walk_kernel_directory(kernel.proc_base, kernel.root_directory_required);
    if (walk.check == path_check::untrusted) {
        distrust_directory(kernel, log);
        errno = EACCES;
        return false;
    }
    kernel.directory_trusted = true;
    kernel.directory = std::move(walk.directory);
    errno = walk.error;
    return kernel.directory.valid();
}

// The control file `name` opened in the held directory (opened first when none is held), with
// `flags`; -1 with errno set when it cannot be. A link is followed only through entries that
// the directory's own check passes.
int open_control_file(kernel_bridge& kernel, daemon_log& log, const char* name, int flags) {
    if (!kernel.directory.valid() && !open_kernel_directory(kernel, log)) return -1;
    flags |= O_NOFOLLOW | O_CLOEXEC;
    int fd = unless_interrupted([&] { return openat(kernel.directory.get(), name, flags); });
    if (fd >= 0 || errno != ELOOP) return fd;
    path_walk target = walk_path(kernel.directory.get(), name, kernel.root_directory_required);
    if (target.check == path_check::untrusted) {
        distrust_directory(kernel, log);
        errno = EACCES;
        return -1;
    }
    if (target.check == path_check::unreachable) {
        errno = target.error;
        return -1;
    }
    const char* in_target = target.name[0] != '\0' ? target.name : ".";
    return unless_interrupted([&] { return openat(target.directory.get(), in_target, flags); });
}
} // namespace

void use_proc_base(kernel_bridge& kernel, const char* proc_base) {
    kernel.proc_base = proc_base;
    kernel.directory = {};
}

bool kernel_directory_trusted(const char* proc_base) {
    return walk_kernel_directory(proc_base, true).check != path_check::untrusted;
}

write_outcome proc_write(kernel_bridge& kernel, daemon_log& log, const char* name,
                         std::string_view payload) {
    int fd = open_control_file(kernel, log, name, O_WRONLY);
    if (fd < 0) {
        int err = errno;
        kernel.directory = {}; // perhaps stale: the next access opens the directory anew
        enter_split_brain(kernel, log, log_event::UNREACHABLE_WRITING, name, strerror(err));
        return write_outcome::failed;
    }
    ssize_t written = unless_interrupted([&] { return write(fd, payload.data(), payload.size()); });
    int err = errno;
    close(fd);

    // The module is there and judged the payload (a value it takes for no valid one, or a pid
    // that names no process): asking again will get the same answer.
    if (written < 0 && (err == EINVAL || err == ESRCH)) {
        log_line(log, log_priority::warning, log_event::KERNEL_REFUSED, name, strerror(err));
        return write_outcome::refused;
    }
    if (written < 0) {
        kernel.directory = {};
        enter_split_brain(kernel, log, log_event::WRITE_FAILED, name, strerror(err));
        return write_outcome::failed;
    }
    // A short write still counts as taken: the module received one write of what it accepted.
    leave_split_brain(kernel, log, log_event::REACHABLE_WRITING);
    return write_outcome::written;
}

int proc_read(kernel_bridge& kernel, daemon_log& log, const char* name, char* buf, size_t cap) {
    int fd = open_control_file(kernel, log, name, O_RDONLY);
    ssize_t got = -1;
    if (fd >= 0) {
        got = unless_interrupted([&] { return read(fd, buf, cap - 1); });
        close(fd);
    }
    if (got < 0) {
        kernel.directory = {};
        return -1;
    }
    buf[got] = '\0';
    return static_cast<int>(got);
}

void refresh_agents(kernel_bridge& kernel, daemon_log& log) {
    kernel.directory = {}; // opened and checked anew: the probe finds a new directory too
    char text[STATUS_TEXT_MAX + 1];
    int got = proc_read(kernel, log, STATUS_FILE, text, sizeof text);
    if (got < 0) {
        if (kernel.directory_trusted) enter_split_brain(kernel, log, log_event::STATUS_UNREADABLE);
        return;
    }
    leave_split_brain(kernel, log, log_event::REACHABLE_READING_STATUS);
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
        file = TAG_FILE;
        snprintf(number, sizeof number, "%d %d", action.pid, agent_id);
        payload = number;
        break;
    case action_kind::untag:
        file = UNTAG_FILE;
        snprintf(number, sizeof number, "%d", action.pid);
        payload = number;
        break;
    case action_kind::mode:
        file = MODE_FILE;
        payload = action.word.text; // the word is the payload
        break;
    }
    return {proc_write(kernel, log, file, payload), agent_id};
}
