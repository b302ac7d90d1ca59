#pragma once

// The processes of the system as /proc shows them to the simulator, for a module that resolves
// pids as the kernel does. A task is known by its pid in the simulator's pid namespace and its
// start time (/proc/<pid>/stat), and may be any thread. As the kernel's pid_nr_ns has it, a
// writer or reader in another pid namespace sees the tasks of its namespace and of those
// nested below it, by their pids there (NSpid), and no others.

#include "sim_module.h"

namespace simkernel {

class proc_processes : public process_view {
  public:
    std::optional<task_ref> resolve(int32_t pid, int32_t viewer) const override;
    bool alive(const task_ref& task) const override;
    std::optional<int32_t> pid_seen_by(const task_ref& task, int32_t viewer) const override;
    std::string comm(const task_ref& task) const override;
};

} // namespace simkernel
