/*
 * Exercises the kernel control files and the agent table against a temporary directory that takes
 * the place of the kernel's own. The fixture points the global proc_base there and resets
 * kernel_ok, agents and n_agents around its tests, because the code under test keeps its state in
 * those globals. Tests lay files down with put(), call proc_write, proc_read or refresh_agents,
 * then compare the files, the globals and the log. Log text is collected by redirecting standard
 * error and stripped of its time stamps, so expected values are bare messages.
 */
#include "agent_table.h"
#include "config.h"
#include "kernel_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Sends standard error to a temp file for its lifetime; finish() restores it and returns what
// was written.
class StderrCapture {
  public:
    // mkstemp writes the generated name into the array, so path_ is copied only afterwards. Text
    // still buffered in stderr is flushed before the descriptor is switched, or it would land in
    // the capture; the duplicate in saved_ keeps the old destination reachable.
    StderrCapture() {
        char name[] = "/tmp/quelvark-stderr-XXXXXX";
        file_ = mkstemp(name);
        path_ = name;
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(file_, STDERR_FILENO);
    }
    // A copy would hold the same two descriptors and the same path, so restoring or deleting
    // through one would pull them from under the other.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Puts standard error back even when a failed ASSERT leaves the test before finish(); after
    // finish() the restore() here does nothing and only the temp file goes.
    ~StderrCapture() {
        restore();
        unlink(path_.c_str());
    }

    std::string finish() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    // Does its work once: saved_ drops to -1 at the end, and a later call returns on that. The
    // flush comes first so that buffered text reaches the temp file rather than the restored
    // stream.
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(file_);
        saved_ = -1;
    }

    int file_ = -1;
    int saved_ = -1;
    std::string path_;
};

// The messages of captured log lines, each checked for its "[HH:MM:SS] quelvarkd: " prefix
// and its line end.
std::vector<std::string> log_messages(const std::string& captured) {
    // Expected from index 9, just past "[HH:MM:SS", and so includes the closing bracket. With its
    // 13 characters, a line needs at least 22 to be well formed.
    static constexpr std::string_view PREFIX = "] quelvarkd: ";
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "log line without line end: " << captured.substr(start);
            end = captured.size();
        }
        std::string line = captured.substr(start, end - start);
        start = end + 1;
        // The length test stands first, so a short line is never indexed here, and the && in the
        // loop below likewise skips the digit lookups once stamped is false.
        bool stamped = line.size() >= 9 + PREFIX.size() && line[0] == '[' && line[3] == ':' &&
                       line[6] == ':' && line.compare(9, PREFIX.size(), PREFIX) == 0;
        for (size_t i : {1, 2, 4, 5, 7, 8})
            stamped = stamped && isdigit(static_cast<unsigned char>(line[i]));
        EXPECT_TRUE(stamped) << "malformed log line: " << line;
        // A malformed line is kept whole, so the caller's comparison shows it instead of losing
        // it.
        messages.push_back(stamped ? line.substr(9 + PREFIX.size()) : line);
    }
    return messages;
}

using Log = std::vector<std::string>;

// Fixture behind the ProcWrite, ProcRead and AgentTable aliases, which give one class several
// suite names. proc_base is a bare pointer, so base_ must own its text while it is in use, and
// TearDown() puts the former pointer back before base_ is destroyed.
class KernelDir : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quelvark-kernel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        base_ = dir_;
        saved_base_ = proc_base;
        proc_base = base_.c_str();
        kernel_ok = true;
        memset(agents, 0, sizeof agents);
        n_agents = 0;
    }
    void TearDown() override {
        proc_base = saved_base_;
        kernel_ok = true;
        memset(agents, 0, sizeof agents);
        n_agents = 0;
        fs::remove_all(dir_);
    }

    void put(const std::string& name, const std::string& content) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    }
    std::string get(const std::string& name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void use_base(std::string base) {
        base_ = std::move(base);
        proc_base = base_.c_str();
    }

    std::string dir_;

  private:
    std::string base_;
    const char* saved_base_ = nullptr;
};

using ProcWrite = KernelDir;

TEST_F(ProcWrite, WritesExactPayloadSilently) {
    put("tag", "");
    put("mode", "gaming");
    StderrCapture err;
    EXPECT_EQ(proc_write("tag", "812 3"), 0);
    // No create, no truncate: a shorter payload overwrites only its own bytes.
    EXPECT_EQ(proc_write("mode", "phone"), 0);
    EXPECT_EQ(log_messages(err.finish()), Log{});
    EXPECT_EQ(get("tag"), "812 3");
    EXPECT_EQ(get("mode"), "phoneg");
    EXPECT_TRUE(kernel_ok);
}

// The first three cases fail at the open and the fourth at the write itself, since /dev/full opens
// normally and rejects writes with ENOSPC; the two stages have different messages.
TEST_F(ProcWrite, FailureEntersSplitBrainOnce) {
    struct Case {
        const char* what;
        void (*prepare)(const std::string& dir);
        const char* base_suffix;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file", [](const std::string&) {}, "",
         "kernel unreachable writing tag: No such file or directory — entering split-brain"},
        {"missing directory", [](const std::string&) {}, "/absent",
         "kernel unreachable writing tag: No such file or directory — entering split-brain"},
        {"directory in place of the file",
         [](const std::string& dir) { fs::create_directory(dir + "/tag"); }, "",
         "kernel unreachable writing tag: Is a directory — entering split-brain"},
        {"write call refused",
         [](const std::string& dir) { fs::create_symlink("/dev/full", dir + "/tag"); }, "",
         "kernel write failed tag: No space left on device — split-brain"},
    };
    ASSERT_TRUE(fs::exists("/dev/full"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ + "/tag");
        c.prepare(dir_);
        use_base(dir_ + c.base_suffix);
        kernel_ok = true;

        StderrCapture first;
        EXPECT_EQ(proc_write("tag", "812 3"), -1);
        EXPECT_EQ(log_messages(first.finish()), Log{c.message});
        EXPECT_FALSE(kernel_ok);

        StderrCapture second;
        EXPECT_EQ(proc_write("tag", "812 3"), -1);
        EXPECT_EQ(log_messages(second.finish()), Log{});
        EXPECT_FALSE(kernel_ok);
    }
    EXPECT_FALSE(fs::exists(dir_ + "/absent")) << "a missing directory is never created";
}

TEST_F(ProcWrite, SuccessInSplitBrainExitsIt) {
    put("untag", "");
    kernel_ok = false;
    StderrCapture err;
    EXPECT_EQ(proc_write("untag", "812"), 0);
    // The second success finds kernel_ok already true and logs nothing. The file ends as "813",
    // not "812813", since each call writes from the start of the file.
    EXPECT_EQ(proc_write("untag", "813"), 0);
    EXPECT_EQ(log_messages(err.finish()), Log{"kernel reachable again — exiting split-brain"});
    EXPECT_TRUE(kernel_ok);
    EXPECT_EQ(get("untag"), "813");
}

TEST_F(ProcWrite, BaseWithTrailingSlashWorks) {
    put("mode", "");
    put("status", "ok");
    use_base(dir_ + "/");
    EXPECT_EQ(proc_write("mode", "gaming"), 0);
    EXPECT_EQ(get("mode"), "gaming");
    char buf[16];
    EXPECT_EQ(proc_read("status", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ok");
}

using ProcRead = KernelDir;

TEST_F(ProcRead, ReadsOnceUpToCapacityLessOne) {
    put("empty", "");
    put("big", std::string(5000, 'x'));
    put("small", "1 a role=x\n");
    std::vector<char> buf(STATUS_BUFFER, 'q');

    EXPECT_EQ(proc_read("empty", buf.data(), buf.size()), 0);
    EXPECT_EQ(buf[0], '\0');

    std::fill(buf.begin(), buf.end(), 'q');
    EXPECT_EQ(proc_read("big", buf.data(), buf.size()), 4095);
    EXPECT_EQ(std::string(buf.data()), std::string(4095, 'x'));

    std::fill(buf.begin(), buf.end(), 'q');
    EXPECT_EQ(proc_read("small", buf.data(), buf.size()), 11);
    EXPECT_STREQ(buf.data(), "1 a role=x\n");

    buf[0] = 'q';
    // A capacity of 1 leaves room for the terminator alone, giving 0 just as an empty file does.
    EXPECT_EQ(proc_read("small", buf.data(), 1), 0);
    EXPECT_EQ(buf[0], '\0');
}

// The two names fail at different steps: a missing file at the open, a directory, which can be
// opened for reading, at the read.
TEST_F(ProcRead, FailsQuietlyWithoutTouchingReachability) {
    fs::create_directory(dir_ + "/dir");
    char buf[64];
    for (bool ok : {true, false}) {
        for (const char* name : {"missing", "dir"}) {
            SCOPED_TRACE(std::string(name) + (ok ? " while reachable" : " in split-brain"));
            kernel_ok = ok;
            StderrCapture err;
            EXPECT_EQ(proc_read(name, buf, sizeof buf), -1);
            EXPECT_EQ(log_messages(err.finish()), Log{});
            EXPECT_EQ(kernel_ok, ok);
        }
    }
}

TEST(ProcPath, JoinsBaseAndNameWithinCapacity) {
    const char* saved = proc_base;
    proc_base = "/k";
    char buf[16];
    memset(buf, 'q', sizeof buf);
    proc_path(buf, sizeof buf, "status");
    EXPECT_STREQ(buf, "/k/status");
    memset(buf, 'q', sizeof buf);
    proc_path(buf, 5, "status");
    EXPECT_STREQ(buf, "/k/s");
    EXPECT_EQ(buf[5], 'q');
    // Reached even after a failed check, since EXPECT macros do not return; there is no fixture
    // here to restore the pointer.
    proc_base = saved;
}

TEST(ProcBaseFits, LongestPathMustFit255Bytes) {
    EXPECT_TRUE(proc_base_fits(""));
    EXPECT_TRUE(proc_base_fits("/proc/quelvark"));
    // "/status" adds 7 bytes: 248 + 7 = 255 fits, 249 + 7 = 256 does not.
    EXPECT_TRUE(proc_base_fits(std::string(248, 'a').c_str()));
    EXPECT_FALSE(proc_base_fits(std::string(249, 'a').c_str()));
    EXPECT_FALSE(proc_base_fits(std::string(1000, 'a').c_str()));
}

TEST_F(ProcRead, BaseOfLongestFittingLengthWorks) {
    std::string base = dir_ + "/";
    // Pads a single path component with 'd'. The directory from mkdtemp has 27 characters, 28 with
    // the slash, so 220 are added, which one file name can hold.
    base += std::string(248 - base.size(), 'd');
    ASSERT_EQ(base.size(), 248u);
    ASSERT_TRUE(proc_base_fits(base.c_str()));
    fs::create_directory(base);
    std::ofstream(base + "/status") << "full";
    use_base(base);
    char buf[16];
    EXPECT_EQ(proc_read("status", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "full");
}

using AgentTable = KernelDir;

std::string status_with(int agents_listed) {
    std::string text = "agents:\n";
    for (int i = 1; i <= agents_listed; ++i)
        text += "  " + std::to_string(i + 10) + " agent" + std::to_string(i) + " role=r\n";
    return text + "mode: phone\n";
}

TEST_F(AgentTable, ReadableStatusRebuildsTable) {
    struct Case {
        std::string status;
        int expected;
    };
    const std::vector<Case> cases = {
        {status_with(3), 3},
        {"", 0},
        {status_with(20), 16},
        {status_with(1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        put("status", c.status);
        StderrCapture err;
        refresh_agents();
        EXPECT_EQ(log_messages(err.finish()),
                  Log{"resolved " + std::to_string(c.expected) + " agents"});
        EXPECT_EQ(n_agents, c.expected);
        EXPECT_TRUE(kernel_ok);
        EXPECT_EQ(resolve_agent("agent1"), c.expected > 0 ? 11 : -1);
        EXPECT_EQ(resolve_agent("1"), c.expected > 0 ? 1 : -1);
    }
}

TEST_F(AgentTable, UnreadableStatusKeepsTableInSplitBrain) {
    put("status", status_with(3));
    refresh_agents();
    ASSERT_EQ(n_agents, 3);

    fs::remove(dir_ + "/status");
    StderrCapture lost;
    refresh_agents();
    refresh_agents();
    EXPECT_EQ(log_messages(lost.finish()), Log{"cannot read status — split-brain"});
    EXPECT_FALSE(kernel_ok);
    EXPECT_EQ(n_agents, 3);
    // The lookup still answers from the kept table, and it ignores case.
    EXPECT_EQ(resolve_agent("AGENT3"), 13);

    put("status", status_with(2));
    StderrCapture back;
    refresh_agents();
    EXPECT_EQ(log_messages(back.finish()),
              (Log{"kernel reachable — exiting split-brain", "resolved 2 agents"}));
    EXPECT_TRUE(kernel_ok);
    EXPECT_EQ(n_agents, 2);
    EXPECT_EQ(resolve_agent("agent3"), -1);
}

TEST_F(AgentTable, SeesOnlyTheFirst4095Bytes) {
    const std::string cut_line = "7 cut role=abc";
    std::string text = "1 first role=x\n";
    // 15 + 4065 + 1 + 14 = 4095, so the read ends right after the "abc" of cut_line.
    text += std::string(4095 - text.size() - cut_line.size() - 1, '#') + "\n";
    text += cut_line + "defgh\n8 late role=y\n";
    put("status", text);
    refresh_agents();
    ASSERT_EQ(n_agents, 2);
    EXPECT_EQ(agents[1].id, 7);
    EXPECT_STREQ(agents[1].role, "abc");
    EXPECT_EQ(resolve_agent("late"), -1);
}

} // namespace
