#include "ctl_harness.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
using steady = std::chrono::steady_clock;
} // namespace

std::ostream& operator<<(std::ostream& os, const ctl_result& r) {
    return os << "status " << r.status << "\nstdout: " << r.out << "\nstderr: " << r.err;
}

void write_whole(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ctl_process::ctl_process(std::string base, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string_view input)
    : base_(std::move(base)) {
    write_whole(base_ + ".in", input);
    child_spec launch;
    launch.argv = target_command(QUELVARKCTL_PATH);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = environment_without({"QUELVARK_SOCK"}, env);
    launch.in = to_file(base_ + ".in");
    launch.out = to_file(base_ + ".out");
    launch.err = to_file(base_ + ".err");
    // Taken before the launch, so the limit and `took` both include the time to start.
    started_ = steady::now();
    if (int error = process_.start(launch); error != 0)
        ADD_FAILURE() << "cannot start quelvarkctl: " << strerror(error);
}

ctl_result ctl_process::finish() {
    // The limit runs from the start, not from this call: after 15s elsewhere in the test, 5s
    // remain. Past the limit the difference is negative, hence the clamp to zero.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started_ + CTL_RUN_LIMIT -
                                                                      steady::now());
    std::optional<int> status = process_.wait_exit(std::max(left, 0ms));
    if (!status) {
        status = process_.stop(SIGKILL, 5s);
        ADD_FAILURE() << "quelvarkctl still running after the limit; killed";
    }
    ctl_result result;
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started_);
    result.status = status.value_or(-1);
    // Read only once the wait or the kill is over, so that output written up to the exit is
    // included.
    result.out = read_file(base_ + ".out");
    result.err = read_file(base_ + ".err");
    return result;
}

named_process::named_process(const std::string& dir, const std::string& name) {
    // The kernel names a process after the file it executes, a link's own name included.
    const std::string link = dir + "/" + name;
    std::error_code failed;
    std::filesystem::create_symlink(find_in_path("sleep"), link, failed);
    child_spec launch;
    launch.argv = {link, "infinity"};
    // A failed link skips the start, and its error is the one reported.
    if (int error = failed ? failed.value() : process_.start(launch); error != 0) {
        ADD_FAILURE() << "cannot start " << link << ": " << strerror(error);
        return;
    }
    std::string comm_path = "/proc/" + std::to_string(process_.pid()) + "/comm";
    // Until the child has executed the link it still bears the name it was forked with, so a test
    // looking it up by name could miss it. Linux keeps at most 15 bytes of a comm, so `name` must
    // fit in that to match.
    wait_until([&] { return read_file(comm_path) == name + "\n"; });
}
