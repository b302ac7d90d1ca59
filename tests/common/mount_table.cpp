/*
 * Looks a path up in the process's mount table, reading it afresh at each call, so that
 * wait_unmounted can poll it.
 */
#include "mount_table.h"

#include <fstream>
#include <sstream>

bool is_mounted(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        // The mount point is the fifth field; the four before it are read only to get past them.
        fields >> id >> parent >> device >> root >> mount_point;
        if (mount_point == path) return true;
    }
    return false;
}

bool wait_unmounted(const std::string& path, std::chrono::milliseconds timeout) {
    return wait_until([&] { return !is_mounted(path); }, timeout);
}
