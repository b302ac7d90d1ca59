/*
 * Runs the queue of postponed kernel actions against ordinary files that stand for the kernel's
 * status, tag, untag and mode files. A typical test queues action texts, alters the status file or
 * breaks a control file, drains the queue, and then compares the captured stderr, the texts still
 * pending and the contents of the control files. The fixture redirects stderr into a log file and
 * points proc_base at a temporary directory; both belong to the whole process, so TearDown puts
 * them back. Queueing and refreshing write log lines too, so tests clear the log before the step
 * they check, and a new status file takes effect only once refresh_agents has read it.
 */
#include "pending_queue.h"

#include "agent_table.h"
#include "config.h"
#include "kernel_files.h"

#include "file_text.h"
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Ids equal positions here, so a TAG for mira is written with id 2 and one for paintr with id 3.
const char* const THREE_AGENTS =
    "1 brood-00 role=sched\n2 mira role=worker\n3 paintr role=render\n";

void write_file(const std::string& path, std::string_view content) {
    // Removing the path first replaces a symlink instead of writing through it. One test links
    // `tag` to /dev/full, and opening that path for output would reach the device and leave the
    // link in place.
    fs::remove(path);
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// The log messages captured so far, without their time stamps.
std::vector<std::string> messages_of(const std::string& log) {
    std::vector<std::string> messages;
    std::istringstream in(log);
    constexpr std::string_view tail = "] quelvarkd: ";
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(tail);
        // A line without the daemon's prefix is kept whole, so unexpected stderr output makes a
        // comparison fail instead of vanishing.
        messages.push_back(at == std::string::npos ? line : line.substr(at + tail.size()));
    }
    return messages;
}

// Copies the texts in ring order, with index 0 the oldest and next to be replayed, so the result
// can be compared after the ring has changed.
std::vector<std::string> pending_actions() {
    std::vector<std::string> actions;
    for (int i = 0; i < q_count; ++i)
        actions.emplace_back(pending_action(i));
    return actions;
}

using lines = std::vector<std::string>;

// The ring, the agent table and kernel_ok are process-wide: every test starts from an empty
// ring, a reachable kernel directory of its own with three agents, and an empty captured log.
class PendingQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quelvark-queue.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log_path = dir + "/stderr.log";
        // O_APPEND matters because clear_log truncates this file while stderr is still open on it.
        // Each write then goes to the current end; with a plain offset, the first message after a
        // truncation would land behind a gap of zero bytes.
        int log_fd = open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(log_fd, 0);
        // Text still buffered for the old stderr has to leave before descriptor 2 is redirected,
        // or it would end up in the captured log.
        fflush(stderr);
        saved_stderr = dup(STDERR_FILENO);
        dup2(log_fd, STDERR_FILENO);
        close(log_fd);

        kernel = dir + "/kernel";
        fs::create_directory(kernel);
        write_kernel("status", THREE_AGENTS);
        for (const char* name : {"tag", "untag", "mode"})
            write_kernel(name, "");
        // `kernel` is not changed after this point, as proc_base is set from its character buffer.
        proc_base = kernel.c_str();
        kernel_ok = true;
        refresh_agents();
        ASSERT_EQ(n_agents, 3);

        // Whatever an earlier test left is pushed out by texts of no known form, which the
        // replay consumes silently.
        for (int i = 0; i < QUEUE_LEN; ++i)
            queue_action("flush");
        // Draining alone might not empty the ring, since a leftover TAG whose agent does not
        // resolve stays at the head. The 64 new texts evict such leftovers first.
        drain_queue();
        ASSERT_EQ(q_count, 0);
        clear_log();
    }

    // Also runs when an assertion in SetUp has failed, possibly before stderr was redirected;
    // saved_stderr is then still -1 and there is nothing to restore.
    void TearDown() override {
        if (saved_stderr >= 0) {
            dup2(saved_stderr, STDERR_FILENO);
            close(saved_stderr);
        }
        // Reset before the directory goes, so that proc_base does not keep naming a removed path.
        proc_base = DEFAULT_PROC_BASE;
        fs::remove_all(dir);
    }

    void write_kernel(const std::string& name, std::string_view content) const {
        write_file(kernel + "/" + name, content);
    }
    std::string read_kernel(const std::string& name) const {
        return read_file(kernel + "/" + name);
    }
    // Goes through write_file, so it also brings back a missing `tag` or turns a symlinked one
    // into a plain file again. `status` is left alone.
    void empty_kernel_files() const {
        for (const char* name : {"tag", "untag", "mode"})
            write_kernel(name, "");
    }
    void clear_log() const { ASSERT_EQ(truncate(log_path.c_str(), 0), 0); }
    lines log() const { return messages_of(read_file(log_path)); }
    // Refreshes the agent table from `status` and forgets the refresh's log lines.
    void refresh_with(std::string_view status) const {
        write_kernel("status", status);
        refresh_agents();
        clear_log();
    }

    std::string dir, kernel, log_path;
    int saved_stderr = -1;
};

// With 64 slots, the 65th text evicts UNTAG 1 and the count stays at 64. The replays write over
// one another, so `untag` ends up holding just the last pid, 64.
TEST_F(PendingQueue, FullRingDropsItsOldestAndReplaysTheRestInOrder) {
    for (int i = 1; i <= QUEUE_LEN; ++i)
        queue_action(("UNTAG " + std::to_string(i)).c_str());
    EXPECT_EQ(log().back(), "queued (64 pending): UNTAG 64");
    clear_log();

    queue_action("MODE gaming");
    EXPECT_EQ(log(), (lines{"queue full, dropping oldest", "queued (64 pending): MODE gaming"}));
    ASSERT_EQ(q_count, QUEUE_LEN);
    EXPECT_EQ(pending_action(0), "UNTAG 2");
    EXPECT_EQ(pending_action(QUEUE_LEN - 1), "MODE gaming");

    clear_log();
    drain_queue();
    lines expected;
    for (int i = 2; i <= QUEUE_LEN; ++i)
        expected.push_back("replayed: UNTAG " + std::to_string(i));
    expected.push_back("replayed: MODE gaming");
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(q_count, 0);
    EXPECT_TRUE(kernel_ok);
    EXPECT_EQ(read_kernel("untag"), "64");
    EXPECT_EQ(read_kernel("mode"), "gaming");
}

// The text is 8 + 2000 = 2008 bytes long; the first 1023 are kept, which is the 8-byte start and
// 1015 of the x's.
TEST_F(PendingQueue, OverlongTextIsCutTo1023Bytes) {
    std::string text = "UNTAG 7 " + std::string(2000, 'x');
    queue_action(text.c_str());
    ASSERT_EQ(q_count, 1);
    EXPECT_EQ(pending_action(0), text.substr(0, ACTION_TEXT_MAX - 1));
}

TEST_F(PendingQueue, ReplayStopsAtAFailingWriteAndKeepsTheRestInOrder) {
    struct failure {
        const char* how;
        void (*apply)(const std::string& tag_path);
        std::string logged;
    };
    const std::vector<failure> failures = {
        {"tag missing", [](const std::string& path) { fs::remove(path); },
         "kernel unreachable writing tag: No such file or directory — entering split-brain"},
        {"tag refuses writes",
         [](const std::string& path) {
             fs::remove(path);
             // Opening /dev/full succeeds and writing to it fails with "No space left on device",
             // so this case reaches the write error, while the missing file fails at the open.
             fs::create_symlink("/dev/full", path);
         },
         "kernel write failed tag: No space left on device — split-brain"},
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.how);
        empty_kernel_files();
        kernel_ok = true;
        for (const char* text : {"UNTAG 1", "MODE gaming", "TAG 5 mira", "UNTAG 2", "MODE phone"})
            queue_action(text);
        f.apply(kernel + "/tag");
        clear_log();

        drain_queue();
        EXPECT_EQ(log(), (lines{"replayed: UNTAG 1", "replayed: MODE gaming", f.logged}));
        EXPECT_FALSE(kernel_ok);
        // The failed TAG stays at the head. The two texts behind it are not tried although their
        // own files are intact, because replaying them now would break the order.
        EXPECT_EQ(pending_actions(), (lines{"TAG 5 mira", "UNTAG 2", "MODE phone"}));
        EXPECT_EQ(read_kernel("untag"), "1");
        EXPECT_EQ(read_kernel("mode"), "gaming");

        // In split-brain the replay does not start at all.
        clear_log();
        drain_queue();
        EXPECT_EQ(log(), lines{});
        EXPECT_EQ(q_count, 3);

        // The kernel back: the refresh ends split-brain and the rest follows in order.
        empty_kernel_files();
        // Has to come before the drain: while kernel_ok is false, the drain returns without
        // replaying anything.
        refresh_agents();
        drain_queue();
        EXPECT_EQ(log(),
                  (lines{"kernel reachable — exiting split-brain", "resolved 3 agents",
                         "replayed: TAG 5 mira", "replayed: UNTAG 2", "replayed: MODE phone"}));
        EXPECT_EQ(q_count, 0);
        EXPECT_EQ(read_kernel("tag"), "5 2");
        EXPECT_EQ(read_kernel("untag"), "2");
        EXPECT_EQ(read_kernel("mode"), "phone");
        clear_log();
    }
}

// An unresolved TAG is neither dropped nor treated as a kernel failure: nothing is logged,
// kernel_ok stays true, and UNTAG 6 waits behind it although it could be written.
TEST_F(PendingQueue, TagWhoseAgentDoesNotResolveBlocksTheHead) {
    struct blocker {
        std::string status; // the table at replay time
        std::string action;
    };
    // The first four cases fail on the table: the agent is absent, 3 exceeds a table of two, or
    // the listed id is negative or too large for 32 bits. In the last two the table is complete
    // and the text itself lacks a numeric pid or an agent word.
    const std::vector<blocker> blockers = {
        {"1 brood-00 role=sched\n2 mira role=worker\n", "TAG 5 paintr"},
        // A number beyond the table's size is looked up as a name.
        {"1 brood-00 role=sched\n2 mira role=worker\n", "TAG 5 3"},
        {"1 brood-00 role=sched\n-4 paintr role=render\n", "TAG 5 paintr"},
        {"1 brood-00 role=sched\n99999999999 paintr role=render\n", "TAG 5 paintr"},
        {THREE_AGENTS, "TAG x paintr"},
        {THREE_AGENTS, "TAG 5"},
    };
    for (const blocker& b : blockers) {
        SCOPED_TRACE(b.action + " against status:\n" + b.status);
        empty_kernel_files();
        queue_action(b.action.c_str());
        queue_action("UNTAG 6");
        // Comes after the queueing so that the table changes while the TAG waits; it also clears
        // the log lines the queueing wrote.
        refresh_with(b.status);

        // The second pass shows that a blocked drain leaves the ring as it found it.
        for (int tick = 0; tick < 2; ++tick) {
            drain_queue();
            EXPECT_EQ(log(), lines{});
            EXPECT_EQ(pending_actions(), (lines{b.action, "UNTAG 6"}));
            EXPECT_TRUE(kernel_ok);
        }
        EXPECT_EQ(read_kernel("tag"), "");
        EXPECT_EQ(read_kernel("untag"), "");

        // Push both out through a full ring for the next case.
        for (int i = 0; i < QUEUE_LEN; ++i)
            queue_action("flush");
        drain_queue();
        ASSERT_EQ(q_count, 0);
        refresh_with(THREE_AGENTS);
        clear_log();
    }
}

// paintr has id 3 when the TAG is queued and id 9 when it is listed again. The payload is "5 9",
// so the name is looked up at replay and not when queued.
TEST_F(PendingQueue, VanishedAgentIsReplayedOnceListedAgain) {
    queue_action("TAG 5 paintr");
    queue_action("UNTAG 6");
    refresh_with("1 brood-00 role=sched\n2 mira role=worker\n");
    drain_queue();
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(q_count, 2);

    refresh_with("1 brood-00 role=sched\n2 mira role=worker\n9 paintr role=render\n");
    drain_queue();
    EXPECT_EQ(log(), (lines{"replayed: TAG 5 paintr", "replayed: UNTAG 6"}));
    EXPECT_EQ(read_kernel("tag"), "5 9");
    EXPECT_EQ(read_kernel("untag"), "6");
    EXPECT_EQ(q_count, 0);
}

TEST_F(PendingQueue, TagIsResolvedAgainstTheTableAtReplayTime) {
    struct resolved {
        std::string status;
        std::string action;
        std::string payload;
    };
    // Names match regardless of case, and the log keeps the spelling that was queued. Ids 10, 20
    // and 30 make the numeric case clear: 2 is within a table of three, so "812 2" is written, not
    // the second agent's 20.
    const std::vector<resolved> cases = {
        {"4 brood-00 role=sched\n7 mira role=worker\n", "TAG 812 mira", "812 7"},
        {"4 brood-00 role=sched\n7 mira role=worker\n", "TAG 812 MiRa", "812 7"},
        // A number within the table's size is the id itself.
        {"10 a role=x\n20 b role=x\n30 c role=x\n", "TAG 812 2", "812 2"},
        // An agent listed with id 0 is written as 0.
        {"0 idle role=none\n2 mira role=worker\n", "TAG 812 idle", "812 0"},
    };
    for (const resolved& c : cases) {
        SCOPED_TRACE(c.action + " against status:\n" + c.status);
        empty_kernel_files();
        queue_action(c.action.c_str());
        queue_action("UNTAG 6");
        refresh_with(c.status);
        drain_queue();
        EXPECT_EQ(log(), (lines{"replayed: " + c.action, "replayed: UNTAG 6"}));
        EXPECT_EQ(read_kernel("tag"), c.payload);
        EXPECT_EQ(q_count, 0);
        clear_log();
    }
}

// A form is recognised only from the first character, in capitals and with the space after the
// word, so "tag 5 mira", "UNTAG5" and " TAG 5 mira" all miss. MODE phone sits among them to show
// that unknown texts do not block the ring.
TEST_F(PendingQueue, TextsOfNoKnownFormAreConsumedSilently) {
    for (const char* text :
         {"FOO 1", "tag 5 mira", "UNTAG5", "MODEgaming", "", "MODE phone", " TAG 5 mira"})
        queue_action(text);
    clear_log();
    drain_queue();
    EXPECT_EQ(log(), lines{"replayed: MODE phone"});
    EXPECT_EQ(q_count, 0);
    EXPECT_EQ(read_kernel("tag"), "");
    EXPECT_EQ(read_kernel("untag"), "");
    EXPECT_EQ(read_kernel("mode"), "phone");

    // An empty ring: nothing happens.
    clear_log();
    drain_queue();
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(q_count, 0);
}

// Every pending MODE goes, the newest included, and the other texts close up in their old order.
TEST_F(PendingQueue, SupersededModeActionsAreDroppedOldestFirst) {
    for (const char* text :
         {"MODE gaming", "UNTAG 5", "MODE phone", "TAG 5 mira", "MODE gaming", "FOO"})
        queue_action(text);
    clear_log();
    drop_superseded_mode();
    EXPECT_EQ(log(), (lines{"dropped superseded: MODE gaming", "dropped superseded: MODE phone",
                            "dropped superseded: MODE gaming"}));
    EXPECT_EQ(pending_actions(), (lines{"UNTAG 5", "TAG 5 mira", "FOO"}));

    // Nothing left to drop: nothing logged, nothing moved.
    clear_log();
    drop_superseded_mode();
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(pending_actions(), (lines{"UNTAG 5", "TAG 5 mira", "FOO"}));
}

// The pid is compared as a whole number in the pid position. For 5, both TAG and UNTAG match,
// while 50, 500, 15 and -5 do not, nor does "TAG 55 5", where 5 is the agent word. Three of the
// nine texts go and six remain.
TEST_F(PendingQueue, SupersededActionsForOnePidAreDroppedAndTheRestKeepOrder) {
    for (const char* text : {"TAG 5 mira", "UNTAG 50", "UNTAG 5", "MODE phone", "TAG 15 mira",
                             "TAG 5 paintr", "UNTAG 500", "TAG 55 5", "UNTAG -5"})
        queue_action(text);
    clear_log();
    drop_superseded_pid(5);
    EXPECT_EQ(log(), (lines{"dropped superseded: TAG 5 mira", "dropped superseded: UNTAG 5",
                            "dropped superseded: TAG 5 paintr"}));
    EXPECT_EQ(pending_actions(), (lines{"UNTAG 50", "MODE phone", "TAG 15 mira", "UNTAG 500",
                                        "TAG 55 5", "UNTAG -5"}));

    clear_log();
    drop_superseded_pid(812);
    EXPECT_EQ(log(), lines{});
    EXPECT_EQ(q_count, 6);
}

// Dropping from a ring whose head has wrapped past the end of its storage: the survivors keep
// their order, later actions go behind them, and the replay sees exactly that order.
TEST_F(PendingQueue, DroppingFromAWrappedRingKeepsItConsistent) {
    // Move the head to slot 60, so that the pending actions straddle the end of the storage.
    for (int i = 0; i < 60; ++i)
        queue_action("flush");
    drain_queue();
    ASSERT_EQ(q_count, 0);

    lines queued;
    // i = 3, 6 and 9 give UNTAG 7, so the drop has to close three separate gaps and leaves seven
    // texts. Counted from slot 60, ten texts fill slots 60 to 63 and then 0 to 5.
    for (int i = 1; i <= 10; ++i) {
        std::string text = i % 3 == 0 ? "UNTAG 7" : "UNTAG " + std::to_string(100 + i);
        queued.push_back(text);
        queue_action(text.c_str());
    }
    clear_log();
    drop_superseded_pid(7);
    EXPECT_EQ(log(), (lines{"dropped superseded: UNTAG 7", "dropped superseded: UNTAG 7",
                            "dropped superseded: UNTAG 7"}));
    lines survivors;
    for (const std::string& text : queued)
        if (text != "UNTAG 7") survivors.push_back(text);
    EXPECT_EQ(pending_actions(), survivors);

    // Fill the ring to its bound: the count and the order stay right through the next drop.
    lines expected = survivors;
    // Runs until the ring reports itself full: seven survivors plus 57 MODE texts make 64.
    for (int i = 0; q_count < QUEUE_LEN; ++i) {
        std::string text = "MODE " + std::string(i % 2 ? "phone" : "gaming");
        queue_action(text.c_str());
        expected.push_back(text);
    }
    clear_log();
    queue_action("UNTAG 999");
    EXPECT_EQ(log(), (lines{"queue full, dropping oldest", "queued (64 pending): UNTAG 999"}));
    // Mirrors the eviction: UNTAG 101, the oldest survivor, makes room for UNTAG 999.
    expected.erase(expected.begin());
    expected.push_back("UNTAG 999");
    EXPECT_EQ(pending_actions(), expected);

    drop_superseded_mode();
    std::erase_if(expected, [](const std::string& t) { return t.starts_with("MODE "); });
    EXPECT_EQ(pending_actions(), expected);
    queue_action("UNTAG 1000");
    expected.push_back("UNTAG 1000");
    // Six old survivors, UNTAG 999 and UNTAG 1000 make 8 pending. A count left wrong by the drop
    // would show up in this message.
    EXPECT_EQ(log().back(), "queued (" + std::to_string(expected.size()) + " pending): UNTAG 1000");

    clear_log();
    drain_queue();
    lines replayed;
    for (const std::string& text : expected)
        replayed.push_back("replayed: " + text);
    EXPECT_EQ(log(), replayed);
    EXPECT_EQ(q_count, 0);
}
} // namespace
