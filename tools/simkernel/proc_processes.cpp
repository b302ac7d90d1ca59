#include "proc_processes.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace simkernel {

namespace {
std::string proc_path(int32_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The start time of process `pid` (the 22nd field of its stat), or nullopt when there is none.
std::optional<uint64_t> start_time_of(int32_t pid) {
    std::ifstream in(proc_path(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The comm in parentheses may hold anything; the fields follow its last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int number = 3; number < 22 && fields >> field; ++number) {
    }
    uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

// The target of /proc/<pid>/ns/pid ("pid:[4026531836]"); empty when unreadable.
std::string pid_namespace_of(const std::string& proc_entry) {
    char target[64];
    ssize_t n = readlink((proc_entry + "/ns/pid").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

const std::string& own_namespace() {
    static const std::string own = pid_namespace_of("/proc/self");
    return own;
}

// The viewer's pid namespace, when it is not the simulator's own.
std::optional<std::string> foreign_namespace(int32_t viewer) {
    if (viewer <= 0) return std::nullopt;
    std::string ns = pid_namespace_of("/proc/" + std::to_string(viewer));
    if (ns.empty() || ns == own_namespace()) return std::nullopt;
    return ns;
}

// The pids of `pid`'s NSpid line, from the simulator's namespace down to its own.
std::vector<int32_t> nspids_of(int32_t pid) {
    std::ifstream in(proc_path(pid, "status"));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream fields(line.substr(6));
        std::vector<int32_t> pids;
        for (int32_t value; fields >> value;)
            pids.push_back(value);
        return pids;
    }
    return {};
}
} // namespace

std::optional<task_ref> proc_processes::resolve(int32_t pid, int32_t viewer) const {
    std::optional<std::string> ns = foreign_namespace(viewer);
    if (!ns) {
        std::optional<uint64_t> start = start_time_of(pid);
        if (!start) return std::nullopt;
        return task_ref{pid, *start};
    }
    // A viewer in another namespace: the process of its namespace whose innermost pid is
    // `pid`.
    DIR* proc = opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<task_ref> found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long candidate = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || candidate <= 0) continue;
        const auto global = static_cast<int32_t>(candidate);
        if (pid_namespace_of("/proc/" + std::string(entry->d_name)) != *ns) continue;
        std::vector<int32_t> pids = nspids_of(global);
        if (pids.empty() || pids.back() != pid) continue;
        if (std::optional<uint64_t> start = start_time_of(global)) found = task_ref{global, *start};
        break;
    }
    closedir(proc);
    return found;
}

bool proc_processes::alive(const task_ref& task) const {
    return start_time_of(task.pid) == task.start_time;
}

std::optional<int32_t> proc_processes::pid_seen_by(const task_ref& task, int32_t viewer) const {
    std::optional<std::string> ns = foreign_namespace(viewer);
    if (!ns) return task.pid;
    if (pid_namespace_of("/proc/" + std::to_string(task.pid)) != *ns) return std::nullopt;
    std::vector<int32_t> pids = nspids_of(task.pid);
    if (pids.empty()) return std::nullopt;
    return pids.back();
}

std::string proc_processes::comm(const task_ref& task) const {
    // The whole file but its last line feed: a comm may hold a line feed of its own.
    std::ifstream in(proc_path(task.pid, "comm"));
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (name.ends_with('\n')) name.pop_back();
    return name;
}

} // namespace simkernel
