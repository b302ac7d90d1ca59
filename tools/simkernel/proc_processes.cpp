#include "proc_processes.h"

#include "field_scanner.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/nsfs.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// A pid namespace by its identity, the device and inode of its nsfs file.
struct namespace_id {
    dev_t dev;
    ino_t ino;
    bool operator==(const namespace_id&) const = default;
};

std::optional<namespace_id> identity_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    return namespace_id{st.st_dev, st.st_ino};
}

std::optional<namespace_id> pid_namespace_of(int32_t pid) {
    int fd = open(proc_path(pid, "ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<namespace_id> id = identity_of(fd);
    close(fd);
    return id;
}

// Whether task `pid` is in pid namespace `ns` or one nested below it, as the kernel's
// pid_nr_ns sees it: `ns` is among its namespace's ancestors, walked up with NS_GET_PARENT
// until the walk leaves what the simulator may see.
bool in_or_below(int32_t pid, const namespace_id& ns) {
    int fd = open(proc_path(pid, "ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    bool found = false;
    while (fd >= 0 && !found) {
        found = identity_of(fd) == ns;
        int parent = found ? -1 : ioctl(fd, NS_GET_PARENT);
        close(fd);
        fd = parent;
    }
    return found;
}

// The pids of `pid`'s NSpid line, from the namespace of /proc down to its own.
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

// A viewer's pid namespace and how deep it is: its pids are the `depth`-th of NSpid lines.
struct viewer_namespace {
    namespace_id id;
    size_t depth;
};

// The viewer's pid namespace, when it is not the simulator's own.
std::optional<viewer_namespace> foreign_namespace(int32_t viewer) {
    if (viewer <= 0) return std::nullopt;
    static const std::optional<namespace_id> own = pid_namespace_of(getpid());
    std::optional<namespace_id> ns = pid_namespace_of(viewer);
    if (!ns || ns == own) return std::nullopt;
    std::vector<int32_t> pids = nspids_of(viewer);
    if (pids.empty()) return std::nullopt;
    return viewer_namespace{*ns, pids.size()};
}

// Task `pid`'s number in the viewer's namespace; nullopt when it is not in that namespace or
// below.
std::optional<int32_t> number_in(int32_t pid, const viewer_namespace& ns) {
    if (!in_or_below(pid, ns.id)) return std::nullopt;
    std::vector<int32_t> pids = nspids_of(pid);
    if (pids.size() < ns.depth) return std::nullopt;
    return pids[ns.depth - 1];
}

// The numeric entries of a /proc directory.
std::vector<int32_t> numbered_entries(const std::string& path) {
    std::vector<int32_t> numbers;
    DIR* dir = opendir(path.c_str());
    if (!dir) return numbers;
    while (dirent* entry = readdir(dir)) {
        std::optional<int32_t> number = whole_number<int32_t>(entry->d_name);
        if (number && *number > 0) numbers.push_back(*number);
    }
    closedir(dir);
    return numbers;
}
} // namespace

std::optional<task_ref> proc_processes::resolve(int32_t pid, int32_t viewer) const {
    std::optional<viewer_namespace> ns = foreign_namespace(viewer);
    if (!ns) {
        std::optional<uint64_t> start = start_time_of(pid);
        if (!start) return std::nullopt;
        return task_ref{pid, *start};
    }
    // A viewer in another namespace: the task, any thread, that `pid` names there. /proc
    // lists processes; their threads share their pid namespace.
    for (int32_t process : numbered_entries("/proc")) {
        if (!in_or_below(process, ns->id)) continue;
        for (int32_t thread : numbered_entries(proc_path(process, "task"))) {
            std::vector<int32_t> pids = nspids_of(thread);
            if (pids.size() < ns->depth || pids[ns->depth - 1] != pid) continue;
            std::optional<uint64_t> start = start_time_of(thread);
            if (!start) return std::nullopt;
            return task_ref{thread, *start};
        }
    }
    return std::nullopt;
}

bool proc_processes::alive(const task_ref& task) const {
    return start_time_of(task.pid) == task.start_time;
}

std::optional<int32_t> proc_processes::pid_seen_by(const task_ref& task, int32_t viewer) const {
    std::optional<viewer_namespace> ns = foreign_namespace(viewer);
    if (!ns) return task.pid;
    return number_in(task.pid, *ns);
}

std::string proc_processes::comm(const task_ref& task) const {
    // The whole file but its last line feed: a comm may hold a line feed of its own.
    std::ifstream in(proc_path(task.pid, "comm"));
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (name.ends_with('\n')) name.pop_back();
    return name;
}

} // namespace simkernel
