/*
 * Builds the unshare command prefix and probes it by running `true` behind it, so the probe asks
 * for the same namespaces as the real runs.
 */
#include "pid_namespaces.h"

#include "child_process.h"
#include "wait_until.h"

#include <optional>

std::vector<std::string> in_new_pid_namespace() {
    return {find_in_path("unshare"), "--pid", "--fork", "--mount-proc", "--kill-child"};
}

std::string pid_namespace_refusal() {
    if (find_in_path("unshare").empty()) return "no unshare in PATH";
    child_spec probe;
    probe.argv = in_new_pid_namespace();
    probe.argv.push_back(find_in_path("true"));
    probe.err = to_file("/dev/null");
    std::optional<int> status = run_to_end(probe, SETTLE_BOUND);
    // An optional without a status never equals 0, so that case is reported as a refusal too, with
    // "none".
    if (status == 0) return {};
    return "unshare --pid --fork --mount-proc is refused here (status " +
           (status ? std::to_string(*status) : std::string("none")) + ")";
}
