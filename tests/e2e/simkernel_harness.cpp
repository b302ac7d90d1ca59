/*
 * Launches the simulator as a child process, holds one request-and-reply exchange per connection
 * with its control socket, and builds the test fixture on both. Start-up returns once that socket
 * accepts a connection or the child has ended, and only then records the child's own children,
 * which every later wait for its exit also collects. The fixture mounts before a test and,
 * afterwards, stops the daemon before the simulator and deletes the directory only once nothing is
 * mounted in it.
 */
#include "simkernel_harness.h"

#include "deadline.h"
#include "temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Sends one line and reads until the reply is complete, which `block` decides: the first newline
// for a plain reply, the END line for a block. A failed connection is recorded as a test failure
// and gives an empty string.
std::string exchange(const std::string& control_path, const std::string& line, bool block) {
    int fd = connect_unix(control_path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect to the simulator at " << control_path << ": "
                      << strerror(errno);
        return {};
    }
    std::string request = line + "\n";
    // MSG_NOSIGNAL turns a connection closed by the simulator into an error here; otherwise
    // SIGPIPE could end the whole test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        ADD_FAILURE() << "send to the simulator: " << strerror(errno);
    std::string reply = read_until(fd, [block](const std::string& got) {
        if (!block) return got.find('\n') != std::string::npos;
        // An error has no END line, so its newline completes it. "OK\nEND\n" is the empty block;
        // the newline required before END keeps an entry that merely ends in those letters from
        // finishing the read early.
        return got.starts_with("ERR") ? got.ends_with("\n")
                                      : got == "OK\nEND\n" || got.ends_with("\nEND\n");
    });
    close(fd);
    return reply;
}

} // namespace

simkernel_process::~simkernel_process() {
    if (running()) stop();
}

simkernel_process::start_result simkernel_process::start(const std::string& mountpoint,
                                                         const std::string& control_path,
                                                         const std::string& log_path,
                                                         const std::vector<std::string>& extra,
                                                         const simkernel_inherits& inherits) {
    // The simulator's helpers (fusermount3, its mount watchdog) outlive it for a moment; as
    // the subreaper this process inherits them and can wait for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    log_path_ = log_path;
    child_spec launch;
    launch.argv = {SIMKERNEL_PATH, mountpoint, "--control=" + control_path};
    launch.argv.insert(launch.argv.end(), extra.begin(), extra.end());
    launch.err = to_file(log_path);
    launch.file_mask = inherits.file_mask;
    launch.open_files = inherits.open_files;
    // Should this test process die without its teardown, the simulator is stopped too and
    // unmounts.
    launch.death_signal = SIGTERM;
    if (process_.start(launch) != 0) return start_result::failed;

    // Until the control socket answers, or the simulator has ended (its mount refused, say).
    std::optional<int> ended;
    bool answers = wait_until([&] {
        // Checked before connecting, and the status is kept in `ended`, because true is returned
        // for an exit as well as for an answer.
        if ((ended = process_.wait_exit(0ms))) return true;
        int fd = connect_unix(control_path);
        if (fd >= 0) close(fd);
        return fd >= 0;
    });
    if (ended)
        return *ended == SIMKERNEL_EXIT_CANNOT_MOUNT ? start_result::cannot_mount
                                                     : start_result::failed;
    if (!answers) {
        stop();
        return start_result::failed;
    }
    // Read while the simulator lives: once it exits, its children get a new parent and no longer
    // appear under its pid.
    std::istringstream children(read_file("/proc/" + std::to_string(pid()) + "/task/" +
                                          std::to_string(pid()) + "/children"));
    for (pid_t child; children >> child;)
        helpers_.push_back(child);
    return start_result::running;
}

std::string simkernel_process::log() const {
    return read_file(log_path_);
}

void simkernel_process::signal(int sig) const {
    process_.signal(sig);
}

// `timeout` covers the simulator alone; each helper may then take up to SETTLE_BOUND more. On
// nullopt the helpers stay recorded for a later call.
std::optional<int> simkernel_process::wait_exit(std::chrono::milliseconds timeout) {
    std::optional<int> status = process_.wait_exit(timeout);
    if (status) reap_helpers();
    return status;
}

// Still returns nullopt after a SIGKILL, so a caller can tell a forced end from an exit status.
std::optional<int> simkernel_process::stop() {
    signal(SIGTERM);
    std::optional<int> status = wait_exit();
    if (!status) {
        ADD_FAILURE() << "the simulator did not stop on SIGTERM; killing it";
        signal(SIGKILL);
        wait_exit();
    }
    return status;
}

void simkernel_process::reap_helpers() {
    for (pid_t helper : helpers_)
        if (!::wait_exit(helper, SETTLE_BOUND))
            ADD_FAILURE() << "the simulator's helper " << helper << " is still running";
    // Emptied so that a later start on this object does not wait for pids already dealt with.
    helpers_.clear();
}

std::string sim_request(const std::string& control_path, const std::string& line) {
    std::string reply = exchange(control_path, line, false);
    if (reply.ends_with('\n')) reply.pop_back();
    return reply;
}

// "OK\na\nb\nEND\n" gives {a, b}. Any first line but OK is a test failure and gives an empty
// vector.
std::vector<std::string> sim_block(const std::string& control_path, const std::string& line) {
    std::string reply = exchange(control_path, line, true);
    std::vector<std::string> lines;
    std::istringstream in(reply);
    std::string first;
    std::getline(in, first);
    if (first != "OK") {
        ADD_FAILURE() << line << ": " << reply;
        return lines;
    }
    for (std::string entry; std::getline(in, entry) && entry != "END";)
        lines.push_back(entry);
    return lines;
}

void SimkernelTest::SetUp() {
    if (std::optional<std::string> why = fuse_unusable_reason())
        GTEST_SKIP() << "FUSE is not usable here (" << *why
                     << "); the simulated kernel module cannot be mounted";
    make_test_dir("quelvark-sim");
    // A fatal assertion returns only from the function it is in, so it has to be checked for here.
    if (HasFatalFailure()) return;
    control_path = dir + "/sim.sock";
    sim_log_path = dir + "/sim.log";
    fs::create_directory(kernel_dir);
    start_simulator();
}

void SimkernelTest::start_simulator(const std::vector<std::string>& extra,
                                    const simkernel_inherits& inherits) {
    switch (simulator.start(kernel_dir, control_path, sim_log_path, extra, inherits)) {
    case simkernel_process::start_result::running:
        ASSERT_TRUE(is_mounted(kernel_dir)) << simulator.log();
        break;
    // GTEST_SKIP and FAIL return from this function, hence no break, but not from its caller: a
    // test that calls this must check IsSkipped and HasFatalFailure itself.
    case simkernel_process::start_result::cannot_mount:
        GTEST_SKIP() << "FUSE cannot be mounted here: " << simulator.log();
    case simkernel_process::start_result::failed:
        FAIL() << "the simulator did not start: " << simulator.log();
    }
}

void SimkernelTest::TearDown() {
    stop_daemon_at_end();
    if (simulator.running()) simulator.stop();
    // Empty when SetUp skipped before making the directory: nothing to unmount or remove.
    if (dir.empty()) return;
    if (!wait_unmounted(kernel_dir)) {
        ADD_FAILURE() << "the simulator left its mount behind at " << kernel_dir;
        child_spec unmount;
        // -z detaches the mount even if it is still busy.
        unmount.argv = {find_in_path("fusermount3"), "-u", "-z", kernel_dir};
        run_to_end(unmount, 10s);
    }
    // Looked up again after the forced unmount, since remove_all would otherwise descend into the
    // mounted file system.
    if (is_mounted(kernel_dir))
        ADD_FAILURE() << "still mounted, not removing " << dir;
    else
        fs::remove_all(dir);
}

std::vector<std::string> SimkernelTest::journal() const {
    std::vector<std::string> entries = sim_block(control_path, "JOURNAL");
    // `7 tag "812 2" -> ok 5` becomes `tag "812 2" -> ok 5`. Without a space, find gives npos,
    // which plus 1 wraps to 0, and nothing is erased.
    for (std::string& entry : entries)
        entry.erase(0, entry.find(' ') + 1);
    return entries;
}

std::string SimkernelTest::status_text() const {
    std::string text;
    for (const std::string& line : sim_block(control_path, "STATUS"))
        text += line + "\n";
    return text;
}
