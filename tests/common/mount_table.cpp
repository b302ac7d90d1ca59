/*
 * Answers from a mount table read anew at each call, so polling sees a mount go.
 */
#include "mount_table.h"

#include "mountinfo.h"

bool is_mounted(const std::string& path) {
    return simkernel::mount_id_at(simkernel::read_mount_table(), path).has_value();
}

bool wait_unmounted(const std::string& path, std::chrono::milliseconds timeout) {
    return wait_until([&] { return !is_mounted(path); }, timeout);
}
