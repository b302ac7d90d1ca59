// The simulator's control socket against what a careless or hostile local process can do: a
// umask that would open the socket to every user, a client that asks and never reads, and
// clients that use up the simulator's descriptors. The simulator must stay private, small and
// idle, and keep serving its mount and its other clients.

#include "simkernel_harness.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
std::string proc_file(pid_t pid, const std::string& name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The value of one "Name:\tvalue" line of /proc/PID/status, as text; empty when absent.
std::string status_field(pid_t pid, const std::string& name) {
    std::istringstream in(read_file(proc_file(pid, "status")));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) {
            std::istringstream fields(line.substr(name.size() + 1));
            std::string value;
            fields >> value;
            return value;
        }
    return {};
}

// Resident memory in kB.
long resident_kb(pid_t pid) {
    std::string value = status_field(pid, "VmRSS");
    return value.empty() ? -1 : std::stol(value);
}

// User and system CPU time spent so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::string stat = read_file(proc_file(pid, "stat"));
    // The fields after the command name, which is in parentheses and may hold blanks: the
    // state is field 3, utime 14 and stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> after_name;
    for (std::string field; fields >> field;)
        after_name.push_back(field);
    if (after_name.size() < 13) return -1;
    double ticks = std::stod(after_name[11]) + std::stod(after_name[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}
} // namespace

TEST_F(SimkernelTest, ControlSocketIsOwnerOnlyWhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0077}) {
        std::ostringstream octal;
        octal << std::oct << std::setw(4) << std::setfill('0') << mask;
        SCOPED_TRACE("umask " + octal.str());
        if (simulator.running()) simulator.stop();
        simkernel_inherits inherits;
        inherits.file_mask = mask;
        start_simulator({}, inherits);
        if (IsSkipped() || HasFatalFailure()) return;
        struct stat st {};
        ASSERT_EQ(lstat(control_path.c_str(), &st), 0) << strerror(errno);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The umask that made the socket private is not left in force.
        EXPECT_EQ(status_field(simulator.pid(), "Umask"), octal.str());
        EXPECT_EQ(control("PING"), "OK pong");
    }
}

TEST_F(SimkernelTest, ClientThatAsksWithoutReadingIsClosedAndTheSimulatorStaysSmall) {
    // A journal whose one listing is larger than the bound on a client's unread replies, so
    // that a single JOURNAL answered whole shows the bound is not one on a reply.
    constexpr size_t UNREAD_MAX = size_t(1) << 20; // the simulator's bound
    constexpr int WRITES = 2200;
    // Refused with EINVAL, journalled all the same: within the bytes an entry keeps of a payload,
    // and each written \x01 in the listing.
    const std::string payload(250, '\x01');
    int fd = open((kernel_dir + "/" + TAG_FILE).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (int i = 0; i < WRITES; ++i)
        ASSERT_EQ(write(fd, payload.data(), payload.size()), -1);
    close(fd);
    std::vector<std::string> listing = sim_block(control_path, "JOURNAL");
    ASSERT_EQ(listing.size(), size_t(WRITES));
    size_t listing_bytes = 0;
    for (const std::string& line : listing)
        listing_bytes += line.size() + 1;
    ASSERT_GT(listing_bytes, UNREAD_MAX);

    // Unbounded, these replies would hold over 200 MB. Bounded, the simulator keeps about a
    // megabyte of them; the allowance is for AddressSanitizer's quarantine, which holds what
    // building the first reply or two freed (about 35 MB).
    constexpr int REQUESTS = 200;
    constexpr long GROWTH_MAX_KB = 64 * 1024;
    long before = resident_kb(simulator.pid());
    client greedy(control_path);
    greedy.send(repeated("JOURNAL\n", REQUESTS));
    // Served after the greedy client's requests were read, as they reached the socket first.
    EXPECT_EQ(control("PING"), "OK pong");
    long after = resident_kb(simulator.pid());
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, GROWTH_MAX_KB) << "kB resident, from " << before << " kB";

    std::optional<std::string> rest = greedy.read_to_end(10s);
    ASSERT_TRUE(rest.has_value()) << "the client that never read is still connected";
    // The first reply at most: the next request found it still unread.
    EXPECT_LT(rest->size(), 2 * listing_bytes);
    EXPECT_EQ(count_lines(simulator.log(), "control: closing a client"), 1) << simulator.log();

    // Other clients are served as before, a listing larger than the bound included.
    EXPECT_EQ(control("PING"), "OK pong");
    EXPECT_EQ(sim_block(control_path, "JOURNAL").size(), size_t(WRITES));
}

TEST_F(SimkernelTest, AcceptWithoutDescriptorsLeftBacksOffAndRecovers) {
    // The descriptors the simulator holds with no client connected, plus room for a few.
    ASSERT_EQ(control("PING"), "OK pong");
    const size_t idle = open_descriptors(simulator.pid());
    simulator.stop();
    const rlim_t limit = idle + 3;
    simkernel_inherits inherits;
    inherits.open_files = limit;
    start_simulator({}, inherits);
    if (IsSkipped() || HasFatalFailure()) return;
    const pid_t pid = simulator.pid();

    // Clients that stay connected until the simulator has no descriptor left.
    std::vector<client> holders;
    while (open_descriptors(pid) < limit && holders.size() < limit) {
        holders.emplace_back(control_path);
        ASSERT_EQ(holders.back().ask("PING\n"), "OK pong\n");
    }
    ASSERT_EQ(open_descriptors(pid), limit);
    // These wait in the listen queue, where each accept now fails with EMFILE.
    std::vector<client> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.emplace_back(control_path);
        waiting.back().send("PING\n");
    }

    ASSERT_TRUE(wait_until([&] { return count_lines(simulator.log(), "Too many open files") > 0; }))
        << simulator.log();
    // Three seconds of failing accepts, which must not spin nor log again: a fixed wait, for
    // what it shows is what does not happen.
    double before = cpu_seconds(pid);
    std::this_thread::sleep_for(3s);
    double spent = cpu_seconds(pid) - before;
    EXPECT_LT(spent, 0.3) << "seconds of CPU in 3 s of failing accepts";
    // The mount is served meanwhile.
    EXPECT_TRUE(read_file(kernel_dir + "/" + STATUS_FILE).starts_with("mode phone\n"));
    EXPECT_EQ(count_lines(simulator.log(), "Too many open files"), 1) << simulator.log();

    // Once clients leave, the waiting ones are taken and answered, and then new ones.
    holders.clear();
    for (client& c : waiting)
        EXPECT_EQ(c.read_lines(1), "OK pong\n");
    waiting.clear();
    EXPECT_EQ(control("PING"), "OK pong");
}
