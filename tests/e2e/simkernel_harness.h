#pragma once

// Runs the real quelvark-simkernel on a temporary mount point and talks to its control socket;
// together with daemon_harness.h, runs the real quelvarkd on it. Each test has its own
// temporary directory, mount point and sockets. Where FUSE cannot be used (no usable
// /dev/fuse, no fusermount3, a mount that is refused) the tests are skipped with the reason.
// A mount is never left behind: the simulator mounts with auto_unmount, and the teardown
// stops it, checks the mount is gone and only then removes the directory.

#include "daemon_harness.h"
#include "fuse_support.h"
#include "mount_table.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

// What the simulator's process inherits that a test may choose; the test's own when unset.
struct simkernel_inherits {
    std::optional<mode_t> file_mask;  // its umask
    std::optional<rlim_t> open_files; // its RLIMIT_NOFILE
};

class simkernel_process {
  public:
    enum class start_result { running, cannot_mount, failed };

    simkernel_process() = default;
    simkernel_process(const simkernel_process&) = delete;
    ~simkernel_process(); // stops a simulator still running, by its pid

    // Starts the simulator on `mountpoint` with its control socket at `control_path` and
    // standard error to `log_path`, and waits until the control socket answers.
    start_result start(const std::string& mountpoint, const std::string& control_path,
                       const std::string& log_path, const std::vector<std::string>& extra = {},
                       const simkernel_inherits& inherits = {});
    pid_t pid() const { return process_.pid(); }
    bool running() const { return process_.running(); }
    const std::vector<pid_t>& helpers() const { return helpers_; }
    std::string log() const;

    void signal(int sig) const;
    // Waits for the simulator to exit and then for its helpers; its exit status, or nullopt
    // when it is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = SETTLE_BOUND);
    // SIGTERM and its exit status; SIGKILL when it does not stop.
    std::optional<int> stop();

  private:
    void reap_helpers();

    child_process process_;
    // Its children that outlive it briefly: fusermount3's auto_unmount helper and its own
    // mount watchdog.
    std::vector<pid_t> helpers_;
    std::string log_path_;
};

// One request to the simulator's control socket over a fresh connection.
std::string sim_request(const std::string& control_path, const std::string& line);
// A request answered by "OK", lines and "END": the lines between, or a failure.
std::vector<std::string> sim_block(const std::string& control_path, const std::string& line);

// The daemon on the simulated module, mounted at kernel_dir; the simulator's control socket
// sim.sock and its log sim.log beside it.
class SimkernelTest : public DaemonFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator (a test that needs other options calls it again after stop).
    void start_simulator(const std::vector<std::string>& extra = {},
                         const simkernel_inherits& inherits = {});

    std::string control(const std::string& line) const { return sim_request(control_path, line); }
    // The journal's entries without their sequence numbers: `tag "812 2" -> ok 5`.
    std::vector<std::string> journal() const;
    std::vector<std::string> state() const { return sim_block(control_path, "STATE"); }
    std::string status_text() const; // the simulator's status text now

    std::string control_path, sim_log_path;
    simkernel_process simulator;
};
