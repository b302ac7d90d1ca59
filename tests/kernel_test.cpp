// The kernel bridge over a directory of plain files: the control files' writes and reads,
// split-brain entered and left, and the agent table read from `status`.

#include "kernel.h"

#include "child_process.h"
#include "file_text.h"
#include "kernel_dir.h"
#include "log_capture.h"
#include "log_lines_gtest.h"
#include "swappable_path.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Log = std::vector<std::string>;

// A fresh kernel bridge for each test, on this test's kernel directory (an empty status and the
// written files empty, until the test puts what it needs). Whatever a test makes the kernel's
// files do, the bridge leaves no descriptor open but the directory it holds.
class KernelBridge : public testing::Test {
  protected:
    void SetUp() override {
        use_base(dir.path());
        descriptors_at_start_ = open_descriptors(getpid());
    }
    void TearDown() override {
        EXPECT_EQ(open_descriptors(getpid()),
                  descriptors_at_start_ + (kernel.directory.valid() ? 1 : 0))
            << "the kernel bridge left a descriptor open but its directory's";
    }

    void put(const std::string& name, const std::string& content) { dir.put(name, content); }
    std::string get(const std::string& name) { return dir.get(name); }
    void use_base(std::string base) {
        base_ = std::move(base);
        use_proc_base(kernel, base_.c_str());
    }

    KernelDir dir{""};
    // dir has to be declared before this reference into it, since members are initialised in the
    // order of their declaration.
    const std::string& dir_ = dir.path();
    // Made anew with the fixture for each test, so no state needs resetting between tests. Some
    // tests rely on kernel_ok being true from the start.
    kernel_bridge kernel;
    daemon_log log;

  private:
    std::string base_;
    size_t descriptors_at_start_ = 0;
};

using ProcWrite = KernelBridge;

TEST_F(ProcWrite, WritesExactPayloadSilently) {
    put(TAG_FILE, "");
    put(MODE_FILE, "gaming");
    log_capture err(log);
    EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 3"), write_outcome::written);
    // No create, no truncate: a shorter payload overwrites only its own bytes.
    EXPECT_EQ(proc_write(kernel, log, MODE_FILE, "phone"), write_outcome::written);
    EXPECT_EQ(checked_log_messages(err.finish()), Log{});
    EXPECT_EQ(get(TAG_FILE), "812 3");
    EXPECT_EQ(get(MODE_FILE), "phoneg");
    EXPECT_TRUE(kernel.kernel_ok);
}

TEST_F(ProcWrite, FailureEntersSplitBrainOnce) {
    struct Case {
        const char* what;
        void (*prepare)(const std::string& dir);
        const char* base_suffix;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file", [](const std::string&) {}, "",
         event_text(log_event::UNREACHABLE_WRITING, TAG_FILE, "No such file or directory")},
        {"missing directory", [](const std::string&) {}, "/absent",
         event_text(log_event::UNREACHABLE_WRITING, TAG_FILE, "No such file or directory")},
        {"directory in place of the file",
         [](const std::string& dir) { fs::create_directory(dir + "/tag"); }, "",
         event_text(log_event::UNREACHABLE_WRITING, TAG_FILE, "Is a directory")},
        {"write call refused",
         [](const std::string& dir) { fs::create_symlink("/dev/full", dir + "/tag"); }, "",
         event_text(log_event::WRITE_FAILED, TAG_FILE, "No space left on device")},
    };
    ASSERT_TRUE(fs::exists("/dev/full"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.file(TAG_FILE));
        c.prepare(dir_);
        use_base(dir_ + c.base_suffix);
        kernel.kernel_ok = true;

        log_capture first(log);
        EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 3"), write_outcome::failed);
        EXPECT_EQ(checked_log_messages(first.finish()), Log{c.message});
        EXPECT_FALSE(kernel.kernel_ok);

        log_capture second(log);
        EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 3"), write_outcome::failed);
        EXPECT_EQ(checked_log_messages(second.finish()), Log{});
        EXPECT_FALSE(kernel.kernel_ok);
    }
    EXPECT_FALSE(fs::exists(dir_ + "/absent")) << "a missing directory is never created";
}

// A write that fails with EINVAL after the open succeeded (here /proc/self/clear_refs, which
// takes no such payload) is the module's answer to the payload: logged each time, and the
// reachability stays as it was, in split-brain or out of it.
TEST_F(ProcWrite, EinvalFromTheWriteIsARefusal) {
    dir.remove(TAG_FILE);
    fs::create_symlink("/proc/self/clear_refs", dir.file(TAG_FILE));
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "reachable" : "in split-brain");
        kernel.kernel_ok = ok;
        log_capture err(log);
        EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 3"), write_outcome::refused);
        EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 3"), write_outcome::refused);
        const std::string refused =
            event_text(log_event::KERNEL_REFUSED, TAG_FILE, "Invalid argument");
        EXPECT_EQ(checked_log_messages(err.finish()), (Log{refused, refused}));
        EXPECT_EQ(kernel.kernel_ok, ok);
    }
}

TEST_F(ProcWrite, SuccessInSplitBrainExitsIt) {
    put(UNTAG_FILE, "");
    kernel.kernel_ok = false;
    log_capture err(log);
    EXPECT_EQ(proc_write(kernel, log, UNTAG_FILE, "812"), write_outcome::written);
    EXPECT_EQ(proc_write(kernel, log, UNTAG_FILE, "813"), write_outcome::written);
    EXPECT_EQ(checked_log_messages(err.finish()), Log{log_event::REACHABLE_WRITING});
    EXPECT_TRUE(kernel.kernel_ok);
    EXPECT_EQ(get(UNTAG_FILE), "813");
}

TEST_F(ProcWrite, BaseWithTrailingSlashWorks) {
    put(MODE_FILE, "");
    put(STATUS_FILE, "ok");
    use_base(dir_ + "/");
    EXPECT_EQ(proc_write(kernel, log, MODE_FILE, "gaming"), write_outcome::written);
    EXPECT_EQ(get(MODE_FILE), "gaming");
    char buf[16];
    EXPECT_EQ(proc_read(kernel, log, STATUS_FILE, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ok");
}

using ProcRead = KernelBridge;

TEST_F(ProcRead, ReadsOnceUpToCapacityLessOne) {
    put("empty", "");
    put("big", std::string(5000, 'x'));
    put("small", "1 a role=x\n");
    std::vector<char> buf(STATUS_TEXT_MAX + 1, 'q');

    EXPECT_EQ(proc_read(kernel, log, "empty", buf.data(), buf.size()), 0);
    EXPECT_EQ(buf[0], '\0');

    std::fill(buf.begin(), buf.end(), 'q');
    EXPECT_EQ(proc_read(kernel, log, "big", buf.data(), buf.size()), int{STATUS_TEXT_MAX});
    EXPECT_EQ(std::string(buf.data()), std::string(STATUS_TEXT_MAX, 'x'));

    std::fill(buf.begin(), buf.end(), 'q');
    EXPECT_EQ(proc_read(kernel, log, "small", buf.data(), buf.size()), 11);
    EXPECT_STREQ(buf.data(), "1 a role=x\n");

    buf[0] = 'q';
    EXPECT_EQ(proc_read(kernel, log, "small", buf.data(), 1), 0);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(ProcRead, FailsQuietlyWithoutTouchingReachability) {
    fs::create_directory(dir_ + "/dir");
    char buf[64];
    for (bool ok : {true, false}) {
        for (const char* name : {"missing", "dir"}) {
            SCOPED_TRACE(std::string(name) + (ok ? " while reachable" : " in split-brain"));
            kernel.kernel_ok = ok;
            log_capture err(log);
            EXPECT_EQ(proc_read(kernel, log, name, buf, sizeof buf), -1);
            EXPECT_EQ(checked_log_messages(err.finish()), Log{});
            EXPECT_EQ(kernel.kernel_ok, ok);
        }
    }
}

// The longest directory whose "<dir>/status" fits PROC_PATH_MAX.
constexpr size_t LONGEST_BASE = PROC_PATH_MAX - std::string_view("/status").size();

TEST(ProcBaseFits, LongestPathMustFitProcPathMax) {
    EXPECT_TRUE(proc_base_fits(""));
    EXPECT_TRUE(proc_base_fits(DEFAULT_PROC_BASE));
    EXPECT_TRUE(proc_base_fits(std::string(LONGEST_BASE, 'a').c_str()));
    EXPECT_FALSE(proc_base_fits(std::string(LONGEST_BASE + 1, 'a').c_str()));
    EXPECT_FALSE(proc_base_fits(std::string(1000, 'a').c_str()));
}

TEST_F(ProcRead, BaseOfLongestFittingLengthWorks) {
    std::string base = dir_ + "/";
    base += std::string(LONGEST_BASE - base.size(), 'd');
    ASSERT_TRUE(proc_base_fits(base.c_str()));
    fs::create_directory(base);
    std::ofstream(base + "/status") << "full";
    use_base(base);
    char buf[16];
    EXPECT_EQ(proc_read(kernel, log, STATUS_FILE, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "full");
}

using AgentTable = KernelBridge;

// Ids run from 11 while names count from 1, so "  11 agent1 role=r" is the first entry, and a
// lookup by name gives another number than the digits in it. The heading and mode lines are no
// agents and must not be counted.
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
        {status_with(MAX_AGENTS + 4), MAX_AGENTS},
        {status_with(1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        put(STATUS_FILE, c.status);
        log_capture err(log);
        refresh_agents(kernel, log);
        EXPECT_EQ(checked_log_messages(err.finish()),
                  Log{event_text(log_event::AGENTS_RESOLVED, size_t(c.expected))});
        EXPECT_EQ(kernel.table.n_agents, size_t(c.expected));
        EXPECT_TRUE(kernel.kernel_ok);
        EXPECT_EQ(resolve_agent(kernel.table, "agent1"), c.expected > 0 ? 11 : -1);
        EXPECT_EQ(resolve_agent(kernel.table, "1"), c.expected > 0 ? 1 : -1);
    }
}

TEST_F(AgentTable, UnreadableStatusKeepsTableInSplitBrain) {
    put(STATUS_FILE, status_with(3));
    refresh_agents(kernel, log);
    ASSERT_EQ(kernel.table.n_agents, 3u);

    dir.remove(STATUS_FILE);
    log_capture lost(log);
    refresh_agents(kernel, log);
    refresh_agents(kernel, log);
    EXPECT_EQ(checked_log_messages(lost.finish()), Log{log_event::STATUS_UNREADABLE});
    EXPECT_FALSE(kernel.kernel_ok);
    EXPECT_EQ(kernel.table.n_agents, 3u);
    EXPECT_EQ(resolve_agent(kernel.table, "AGENT3"), 13);

    put(STATUS_FILE, status_with(2));
    log_capture back(log);
    refresh_agents(kernel, log);
    EXPECT_EQ(checked_log_messages(back.finish()),
              (Log{log_event::REACHABLE_READING_STATUS,
                   event_text(log_event::AGENTS_RESOLVED, size_t{2})}));
    EXPECT_TRUE(kernel.kernel_ok);
    EXPECT_EQ(kernel.table.n_agents, 2u);
    EXPECT_EQ(resolve_agent(kernel.table, "agent3"), -1);
}

TEST_F(AgentTable, SeesOnlyTheFirstStatusTextMaxBytes) {
    const std::string cut_line = "7 cut role=abc";
    std::string text = "1 first role=x\n";
    text += std::string(STATUS_TEXT_MAX - text.size() - cut_line.size() - 1, '#') + "\n";
    text += cut_line + "defgh\n8 late role=y\n";
    put(STATUS_FILE, text);
    refresh_agents(kernel, log);
    ASSERT_EQ(kernel.table.n_agents, 2u);
    EXPECT_EQ(kernel.table.agents[1].id, 7);
    EXPECT_STREQ(kernel.table.agents[1].role, "abc");
    EXPECT_EQ(resolve_agent(kernel.table, "late"), -1);
}

// Run as root, the daemon trusts only a kernel directory that root owns and no one else may
// write, as the accesses see it (through links); anything that is no directory is left to fail
// of itself.
TEST_F(KernelBridge, DirectoryOnlyRootControlsIsTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the directory to other users";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool trusted;
    };
    // Owner and write bits decide: 0775 has the group's bit and 0757 the others'. 01777 has both,
    // and the sticky bit does not make up for them. 65534 serves as a uid other than root's 0.
    const std::vector<Case> cases = {
        {"root's, 0755", 0, 0755, true},
        {"root's, 0700", 0, 0700, true},
        {"root's, group may write", 0, 0775, false},
        {"root's, others may write", 0, 0757, false},
        {"root's, sticky and world-writable", 0, 01777, false},
        {"another user's", 65534, 0755, false},
    };
    const std::string sub = dir.file("k");
    const std::string link = dir.file("link");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // The link itself stays root's throughout, so its answer can change with the cases only if the
    // check follows it to the directory.
    ASSERT_EQ(symlink(sub.c_str(), link.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(sub.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
        EXPECT_EQ(kernel_directory_trusted(sub.c_str()), c.trusted);
        EXPECT_EQ(kernel_directory_trusted(link.c_str()), c.trusted);
    }
    // True here means only that no directory under others' control was found; the path may still
    // be unusable, and the later open has to report that.
    EXPECT_TRUE(kernel_directory_trusted(dir.file("absent").c_str()));
    put("plain", "");
    EXPECT_TRUE(kernel_directory_trusted(dir.file("plain").c_str()));
}

// A directory found untrusted on a status read is neither read nor written until a read finds
// it trusted again; the daemon is in split-brain meanwhile, entered with its own line once.
TEST_F(KernelBridge, UntrustedDirectoryIsNeverTouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the directory to another user";
    put(STATUS_FILE, status_with(2));
    put(TAG_FILE, "");
    kernel.root_directory_required = true;
    refresh_agents(kernel, log);
    ASSERT_TRUE(kernel.kernel_ok);

    ASSERT_EQ(chown(dir_.c_str(), 65534, 0), 0);
    log_capture err(log);
    refresh_agents(kernel, log);
    refresh_agents(kernel, log);
    EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 1"), write_outcome::failed);
    char buf[64];
    EXPECT_EQ(proc_read(kernel, log, STATUS_FILE, buf, sizeof buf), -1);
    EXPECT_EQ(checked_log_messages(err.finish()),
              Log{event_text(log_event::DIRECTORY_UNTRUSTED, dir_.c_str())});
    EXPECT_FALSE(kernel.kernel_ok);
    EXPECT_EQ(get(TAG_FILE), "");
    EXPECT_EQ(kernel.table.n_agents, 2u) << "the table is kept, as in any split-brain";

    ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    log_capture back(log);
    refresh_agents(kernel, log);
    EXPECT_EQ(checked_log_messages(back.finish()),
              (Log{log_event::REACHABLE_READING_STATUS,
                   event_text(log_event::AGENTS_RESOLVED, size_t{2})}));
    EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 1"), write_outcome::written);
    EXPECT_EQ(get(TAG_FILE), "812 1");
}

// One entry of a path as the walk judges it, run as root and not: under root every entry is
// root's, a directory passed through is writable by root alone or sticky, and the directory
// the walk ends at is writable by root alone, sticky or not.
TEST(PathEntry, JudgedAsStrictModesJudgesAPath) {
    using v = entry_verdict;
    struct Case {
        const char* what;
        path_entry entry;
        bool ends_walk;
        v as_root;
    };
    const std::vector<Case> cases = {
        {"root's directory 0755, passed", {0, S_IFDIR | 0755}, false, v::enter},
        {"root's directory 0755, the end", {0, S_IFDIR | 0755}, true, v::enter},
        {"root's directory 0700, the end", {0, S_IFDIR | 0700}, true, v::enter},
        {"another user's directory 0755", {65534, S_IFDIR | 0755}, false, v::untrusted},
        {"root's directory, group may write", {0, S_IFDIR | 0775}, false, v::untrusted},
        {"root's directory, others may write", {0, S_IFDIR | 0757}, false, v::untrusted},
        {"root's sticky directory 1777, passed", {0, S_IFDIR | 01777}, false, v::enter},
        {"root's sticky directory 1777, the end", {0, S_IFDIR | 01777}, true, v::untrusted},
        {"root's sticky directory 1775, the end", {0, S_IFDIR | 01775}, true, v::untrusted},
        {"another user's sticky directory 1777", {65534, S_IFDIR | 01777}, false, v::untrusted},
        {"root's sticky directory 1755, the end", {0, S_IFDIR | 01755}, true, v::enter},
        {"root's link", {0, S_IFLNK | 0777}, false, v::follow},
        {"another user's link", {65534, S_IFLNK | 0777}, false, v::untrusted},
        {"root's file that others may write", {0, S_IFREG | 0666}, true, v::file},
        {"root's character device", {0, S_IFCHR | 0666}, true, v::file},
        {"another user's file", {65534, S_IFREG | 0644}, true, v::untrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judge_path_entry(c.entry, c.ends_walk, true), c.as_root);
        v as_user = S_ISDIR(c.entry.mode) ? v::enter : S_ISLNK(c.entry.mode) ? v::follow : v::file;
        EXPECT_EQ(judge_path_entry(c.entry, c.ends_walk, false), as_user)
            << "run as a user, the daemon can reach only what its user can";
    }
}

// Run as root, every component of the way to the kernel directory is judged, and links are
// followed only when root's and their targets pass too: a user who controls any directory
// above the kernel directory, or a link on the way, could point it anywhere.
TEST_F(KernelBridge, EveryComponentOfTheWayIsJudged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give directories to other users";
    const std::string& d = dir_;
    auto made = [](const std::string& path, mode_t mode, uid_t owner = 0) {
        fs::create_directories(path);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
    };
    auto linked = [](const std::string& target, const std::string& link, uid_t owner = 0) {
        fs::create_symlink(target, link);
        ASSERT_EQ(lchown(link.c_str(), owner, 0), 0);
    };
    made(d + "/root/k", 0755);
    made(d + "/user/k", 0755);
    ASSERT_EQ(chown((d + "/user").c_str(), 65534, 0), 0);
    made(d + "/group/k", 0755);
    ASSERT_EQ(chmod((d + "/group").c_str(), 0775), 0);
    made(d + "/sticky/k", 0755);
    made(d + "/sticky/theirs", 0755, 65534);
    ASSERT_EQ(chmod((d + "/sticky").c_str(), 01777), 0);
    made(d + "/sticky/root-link-parent", 0755);
    linked(d + "/root/k", d + "/root-link");
    linked(d + "/root/k", d + "/user-link", 65534);
    linked("root/k", d + "/relative-link");
    linked(d + "/user/k", d + "/link-into-user");
    linked(d + "/root-link", d + "/link-to-link");
    linked(d + "/user-link", d + "/link-to-user-link");
    linked(d + "/loop-b", d + "/loop-a");
    linked(d + "/loop-a", d + "/loop-b");
    linked(d + "/root", d + "/sticky/root-link");
    linked(d + "/root", d + "/sticky/user-link", 65534);
    struct Case {
        const char* what;
        std::string path;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"root's all the way", d + "/root/k", true},
        {"a middle component another user's", d + "/user/k", false},
        {"a middle component its group may write", d + "/group/k", false},
        {"a root's entry in a root's sticky directory", d + "/sticky/k", true},
        {"another user's entry in a sticky directory", d + "/sticky/theirs", false},
        {"the sticky directory itself", d + "/sticky", false},
        {"the sticky directory as sticky/.", d + "/sticky/.", false},
        {"the sticky directory as k/..", d + "/sticky/k/..", false},
        {"up from a root's directory", d + "/root/k/..", true},
        {"a root's link at the end", d + "/root-link", true},
        {"another user's link at the end", d + "/user-link", false},
        {"a root's relative link", d + "/relative-link", true},
        {"a root's link into another user's directory", d + "/link-into-user", false},
        {"a root's link to a root's link", d + "/link-to-link", true},
        {"a root's link to another user's link", d + "/link-to-user-link", false},
        {"a root's link in a sticky directory, passed", d + "/sticky/root-link/k", true},
        {"another user's link in a sticky directory, passed", d + "/sticky/user-link/k", false},
        {"relative, from the working directory", "../root/k", true},
        {"links in a loop: never reached, so left to fail", d + "/loop-a", true},
        {"absent: left to fail", d + "/root/absent", true},
        {"absent under another user's directory", d + "/user/absent", false},
    };
    // A relative path is judged from the working directory, the way to which is part of it: here
    // the test's own root/, whatever directory the suite was started in (a package build's may
    // lie under one its group may write). The suite's own is given back after.
    const fs::path started_in = fs::current_path();
    fs::current_path(d + "/root");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + (": " + c.path));
        EXPECT_EQ(kernel_directory_trusted(c.path.c_str()), c.trusted);
    }
    fs::current_path(started_in);
}

// The reproduction: a user who is given the kernel directory's parent after the daemon opened
// it swaps the kernel directory for a link to a directory only root may enter. No access
// reads or writes through the link: those before the next status read reach the directory
// that was checked, through its descriptor, and that read finds the way untrusted and enters
// split-brain; nothing of root's directory is read, nor anything written to it.
TEST_F(KernelBridge, SwappedPathIsNeitherReadNorWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the parent to another user";
    swappable_kernel_dir swappable(dir_, status_with(2));
    use_base(swappable.kernel_dir());
    kernel.root_directory_required = true;
    refresh_agents(kernel, log);
    ASSERT_TRUE(kernel.kernel_ok);

    swappable.give_parent_to_user();
    ASSERT_TRUE(swappable.swap_as_user());
    log_capture err(log);
    char buf[STATUS_TEXT_MAX + 1];
    ASSERT_GE(proc_read(kernel, log, STATUS_FILE, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), status_with(2)) << "the directory checked, not the link's";
    refresh_agents(kernel, log);
    EXPECT_FALSE(kernel.kernel_ok);
    EXPECT_EQ(proc_read(kernel, log, STATUS_FILE, buf, sizeof buf), -1);
    EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 1"), write_outcome::failed);
    EXPECT_EQ(checked_log_messages(err.finish()),
              Log{event_text(log_event::DIRECTORY_UNTRUSTED, swappable.kernel_dir().c_str())});
    EXPECT_EQ(read_file(swappable.secret_dir() + "/tag"), "");
    EXPECT_EQ(read_file(swappable.kernel_dir() + ".moved/tag"), "");
}

// A link put in the kernel directory itself (by a user given the directory, until the next
// status read finds that out) is not followed: the control files are opened with O_NOFOLLOW,
// and a link in their place only when root's, through entries that pass the same checks.
TEST_F(KernelBridge, UsersLinkInPlaceOfAControlFileIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the directory to another user";
    swappable_kernel_dir swappable(dir_, status_with(2));
    const std::string& k = swappable.kernel_dir();
    use_base(k);
    kernel.root_directory_required = true;
    refresh_agents(kernel, log);
    ASSERT_TRUE(kernel.kernel_ok);

    ASSERT_EQ(chown(k.c_str(), OTHER_USER, OTHER_USER), 0);
    ASSERT_TRUE(swappable.link_as_user(k + "/status", swappable.secret_dir() + "/status"));
    ASSERT_TRUE(swappable.link_as_user(k + "/tag", swappable.secret_dir() + "/tag"));
    log_capture err(log);
    char buf[STATUS_TEXT_MAX + 1] = {};
    EXPECT_EQ(proc_read(kernel, log, STATUS_FILE, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 1"), write_outcome::failed);
    EXPECT_EQ(checked_log_messages(err.finish()),
              Log{event_text(log_event::DIRECTORY_UNTRUSTED, k.c_str())});
    EXPECT_FALSE(kernel.kernel_ok);
    EXPECT_EQ(read_file(swappable.secret_dir() + "/tag"), "");
}

// A root's link in place of a control file is followed when its target passes the checks, as
// the fixtures' links to /dev/full and /proc/self/clear_refs are.
TEST_F(KernelBridge, RootsLinkInPlaceOfAControlFileIsFollowed) {
    fs::create_directory(dir_ + "/real");
    std::ofstream(dir_ + "/real/status") << "followed";
    dir.remove(STATUS_FILE);
    fs::create_symlink("real/status", dir.file(STATUS_FILE));
    kernel.root_directory_required = geteuid() == 0;
    char buf[32];
    EXPECT_EQ(proc_read(kernel, log, STATUS_FILE, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "followed");
}

// The directory is held between accesses, but one that went away (a module unloaded, a mount
// gone) is not trusted to come back: the access that fails enters split-brain, and the next
// opens the path anew and finds the new directory. A status read always opens it anew.
TEST_F(KernelBridge, DirectoryMadeAnewIsFoundAgain) {
    put(STATUS_FILE, status_with(2));
    put(TAG_FILE, "");
    kernel.root_directory_required = geteuid() == 0;
    refresh_agents(kernel, log);
    ASSERT_TRUE(kernel.kernel_ok);

    fs::remove_all(dir_);
    fs::create_directory(dir_);
    put(TAG_FILE, "");
    log_capture err(log);
    EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "812 1"), write_outcome::failed);
    EXPECT_EQ(proc_write(kernel, log, TAG_FILE, "813 1"), write_outcome::written);
    EXPECT_EQ(
        checked_log_messages(err.finish()),
        (Log{event_text(log_event::UNREACHABLE_WRITING, TAG_FILE, "No such file or directory"),
             log_event::REACHABLE_WRITING}));
    EXPECT_EQ(get(TAG_FILE), "813 1");

    // The old directory still there under another name: the status read takes the new one.
    fs::rename(dir_, dir_ + ".old");
    fs::create_directory(dir_);
    put(STATUS_FILE, status_with(3));
    refresh_agents(kernel, log);
    EXPECT_EQ(kernel.table.n_agents, 3u);
    fs::remove_all(dir_ + ".old");
}

} // namespace
