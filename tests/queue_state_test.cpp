// The pending queue kept in a state directory: the file's bytes written and read back (every
// form it may not take refused), and the file in a real directory: rewritten as the queue
// changes, restored with its stale actions dropped, and set aside when it cannot be trusted.

#include "queue_state.h"

#include "child_process.h"
#include "log_capture.h"
#include "log_events.h"
#include "log_lines.h"
#include "process.h"
#include "temp_dir.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Thirty-six characters, lower-case hex digits in the dashed form of a UUID. The array is built
// from single characters, so it holds no terminating NUL and has to be turned into a string by its
// range, not as a C string.
constexpr boot_id THIS_BOOT = {'0', '1', '2', '3', '4', '5', '6', '7', '-', '8', '9', 'a',
                               'b', '-', 'c', 'd', 'e', 'f', '-', '0', '1', '2', '3', '-',
                               '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
const std::string THIS_BOOT_TEXT(THIS_BOOT.begin(), THIS_BOOT.end());

// The word starts zeroed, so text shorter than WORD_MAX leaves NUL bytes behind it. Longer text is
// cut at WORD_MAX bytes without notice.
arg_word word_of(std::string_view text) {
    arg_word word{};
    text.copy(word.text, WORD_MAX);
    return word;
}

// Only the kind, pid and word are set. The other fields keep their defaults, which the file shows
// as queue time 0, start time "none" and "any" for who asked. Tests that need an identity or a
// time set them afterwards.
pending_action tag_of(int32_t pid, std::string_view agent) {
    return {.action = {.kind = action_kind::tag, .pid = pid, .word = word_of(agent)}};
}
pending_action untag_of(int32_t pid) {
    return {.action = {.kind = action_kind::untag, .pid = pid}};
}
pending_action mode_of(std::string_view mode) {
    return {.action = {.kind = action_kind::mode, .word = word_of(mode)}};
}

// The buffer is not initialised, so the string is built from the returned length and not from a
// terminator. The boot id is a parameter so that a test can write a file as another boot would
// have.
std::string format(const pending_queue& pending, const boot_id& boot = THIS_BOOT) {
    char bytes[QUEUE_STATE_MAX];
    size_t len = format_queue_state(pending, boot, std::span<char, QUEUE_STATE_MAX>(bytes));
    return {bytes, len};
}

// Always compares against THIS_BOOT. The tests on a real directory call parse_queue_state
// themselves, because the store writes the boot id it found when it was opened.
queue_state_fault parse(std::string_view text, queue_state_contents& contents) {
    return parse_queue_state(text, THIS_BOOT, contents);
}

// Takes the boot id as a string of any length rather than as a boot_id, so that ids one character
// too short or too long can be written as well.
std::string header(const std::string& boot = THIS_BOOT_TEXT) {
    return "quelvark-queue 1\nboot " + boot + "\n";
}

// The kind, pid, word, queue time, start time and administrator flag of an action.
void expect_same(const pending_action& got, const pending_action& want) {
    EXPECT_EQ(got.action.kind, want.action.kind);
    EXPECT_EQ(got.action.pid, want.action.pid);
    EXPECT_STREQ(got.action.word.text, want.action.word.text);
    EXPECT_EQ(got.queued_at, want.queued_at);
    EXPECT_EQ(got.start_time, want.start_time);
    EXPECT_EQ(got.by_administrator, want.by_administrator);
    // Parsing opens no process. A descriptor number means nothing after a restart, so a parsed
    // action has none until the queue is restored.
    EXPECT_EQ(got.pidfd, -1);
}

// Takes each field to an end of its range, so that a value narrowed, sign-extended or mistaken for
// "unset" on the way shows up as a difference.
TEST(QueueStateFile, EveryKindOfActionReadsBackAsWritten) {
    pending_queue pending;
    pending_action tag = tag_of(4'194'304, "mira");
    tag.queued_at = 1'700'000'000;
    tag.start_time = 18'446'744'073'709'551'615u; // the largest a start time may be
    tag.by_administrator = true;
    // The word fills all WORD_MAX bytes with a byte that is not text, so it reads back only if
    // words are kept as raw bytes and still end in a NUL at full length.
    pending_action odd_agent = tag_of(7, std::string(WORD_MAX, '\xff'));
    odd_agent.queued_at = 0;
    pending_action untag = untag_of(2'147'483'647);
    untag.queued_at = 9'223'372'036'854'775'807;
    // A start time of 0 is a value and must not read back as an absent one, which the file spells
    // "none".
    untag.start_time = 0;
    pending_action mode = mode_of("gaming");
    mode.queued_at = 1'800'000'000;
    // The queue's storage wraps: the oldest action is not in the first slot.
    pending.q_head = QUEUE_LEN - 2;
    // With the head two short of the end, the first two actions take the last two slots and the
    // other two wrap to the front. Formatting must follow queue order, not slot order, for the
    // checks by index to hold.
    for (const pending_action& action : {tag, odd_agent, untag, mode})
        restore_action(pending, action);

    queue_state_contents contents;
    ASSERT_EQ(parse(format(pending), contents), queue_state_fault::none) << format(pending);
    ASSERT_EQ(contents.count, 4u);
    expect_same(contents.actions[0].saved, tag);
    expect_same(contents.actions[1].saved, odd_agent);
    expect_same(contents.actions[2].saved, untag);
    expect_same(contents.actions[3].saved, mode);
    for (size_t i = 0; i < contents.count; ++i)
        EXPECT_FALSE(contents.actions[i].lost_start) << i;
}

// A TAG whose process held a pidfd but gave no start time can name no process after a restart.
TEST(QueueStateFile, ProcessKnownByItsPidfdAloneIsMarkedLost) {
    pending_queue pending;
    // The pid comes from unused_pid, which gives 2147480000 plus its argument, so the expected
    // text can spell it out as 2147480001.
    pending_action known_by_pidfd = untag_of(unused_pid(1));
    known_by_pidfd.pidfd = 1000; // only formatted, never closed
    restore_action(pending, known_by_pidfd);
    restore_action(pending, tag_of(unused_pid(2), "mira")); // named no process: no identity
    const std::string text = format(pending);
    // The fields are kind, pid, queue time, start time, who asked and the word in hex, with "-"
    // for no word. The first action had a pidfd but no start time and is written "lost"; the
    // second had neither and is written "none". Two bytes of hex stand for each character pair of
    // the file, so "mira" becomes 6d697261.
    EXPECT_EQ(text, header() + "untag 2147480001 0 lost any -\n"
                               "tag 2147480002 0 none any 6d697261\nend 2\n");
    queue_state_contents contents;
    ASSERT_EQ(parse(text, contents), queue_state_fault::none);
    EXPECT_TRUE(contents.actions[0].lost_start);
    EXPECT_FALSE(contents.actions[1].lost_start);
    // "none" reads back as an absent start time without the lost mark. Restoring depends on the
    // difference: a lost action is dropped, while one that never had an identity is kept.
    EXPECT_EQ(contents.actions[1].saved.start_time, std::nullopt);
}

// Guards the sizing of QUEUE_STATE_MAX: the longest pid, times, who and word in every slot. A new
// or longer field that eats into the margin fails here before a real queue could outgrow the
// buffer.
TEST(QueueStateFile, FullQueueOfTheLongestActionsFitsAndReadsBack) {
    pending_queue pending;
    for (size_t i = 0; i < QUEUE_LEN; ++i) {
        // Bytes above 0x7f are negative where char is signed, so each must still be written as
        // exactly two hex digits, giving 2 * WORD_MAX digits for the word.
        pending_action action = tag_of(2'147'483'647, std::string(WORD_MAX, '\x80'));
        action.queued_at = 9'223'372'036'854'775'807;
        action.start_time = 18'446'744'073'709'551'615u;
        action.by_administrator = true;
        restore_action(pending, action);
    }
    const std::string text = format(pending);
    // Asks for twice the room the longest queue needs, not merely that it fits.
    EXPECT_LT(text.size(), QUEUE_STATE_MAX / 2);
    queue_state_contents contents;
    ASSERT_EQ(parse(text, contents), queue_state_fault::none);
    EXPECT_EQ(contents.count, QUEUE_LEN);
}

TEST(QueueStateFile, EmptyQueueAndForeignBoot) {
    pending_queue pending;
    queue_state_contents contents;
    EXPECT_EQ(parse(format(pending), contents), queue_state_fault::none);
    EXPECT_EQ(contents.count, 0u);
    // Changing one digit to another hex digit keeps the id well formed, so the result has to be
    // foreign_boot and not malformed.
    boot_id other = THIS_BOOT;
    other[0] = 'f';
    restore_action(pending, mode_of("phone"));
    EXPECT_EQ(parse(format(pending, other), contents), queue_state_fault::foreign_boot);
}

// Every proper prefix of a good file, as a write cut short leaves it, is refused.
TEST(QueueStateFile, EveryTruncationIsMalformed) {
    pending_queue pending;
    restore_action(pending, tag_of(42, "mira"));
    restore_action(pending, untag_of(43));
    const std::string text = format(pending);
    queue_state_contents contents;
    ASSERT_EQ(parse(text, contents), queue_state_fault::none);
    // Runs from the empty text up to the text without its last line feed. That last prefix already
    // has "end 2" in full, so the closing line feed is itself part of what makes a file complete.
    for (size_t len = 0; len < text.size(); ++len)
        EXPECT_EQ(parse(text.substr(0, len), contents), queue_state_fault::malformed)
            << text.substr(0, len);
}

// An action whose pidfd is in the file descriptor store keeps the name it is stored under, and
// is written back with it, byte for byte; the queue numbers later actions after it.
TEST(QueueStateFile, FdstoreNameReadBackAndWrittenAgain) {
    // The first action carries a seventh field, its store name; the second leaves the field out
    // altogether instead of writing a placeholder.
    const std::string text = header() + "untag 42 1700000000 12345 any - action-17\n"
                                        "untag 43 1700000001 12346 any -\nend 2\n";
    queue_state_contents contents;
    ASSERT_EQ(parse(text, contents), queue_state_fault::none);
    ASSERT_EQ(contents.count, 2u);
    EXPECT_TRUE(contents.actions[0].saved.in_fdstore);
    // The number at the end of the name is the action's sequence: action-17 gives 17.
    EXPECT_EQ(contents.actions[0].saved.sequence, 17u);
    EXPECT_FALSE(contents.actions[1].saved.in_fdstore);
    pending_queue pending;
    for (size_t i = 0; i < contents.count; ++i)
        restore_action(pending, contents.actions[i].saved);
    EXPECT_EQ(format(pending), text);
    // One past the highest stored name, 17 + 1, so that a later action cannot be given a name
    // already in use in the descriptor store.
    EXPECT_EQ(pending.next_sequence, 18u);
}

// Each form is a valid file with one thing wrong, so a refusal points at one rule. To add a rule,
// start from a form that parses and spoil a single field.
TEST(QueueStateFile, MalformedFormsAreRefused) {
    const std::string good_tag = "tag 42 1700000000 12345 any 6d697261\n";
    struct form {
        const char* what;
        std::string text;
    };
    const std::string boot = THIS_BOOT_TEXT;
    // Numbers have one accepted spelling, so 042 and +42 are refused although they would convert
    // to 42. Limits are tried one past the end: 2147483648 for a pid, 2^63 for a queue time, 2^64
    // for a start time. The overlong word is 64 hex digits, which is 32 bytes. A store name needs
    // a start time and an action with a process, so a mode may not have one.
    const std::vector<form> forms = {
        {"no magic", "boot " + boot + "\n" + good_tag + "end 1\n"},
        {"another version", "quelvark-queue 2\nboot " + boot + "\n" + good_tag + "end 1\n"},
        {"short boot id", header(boot.substr(1)) + good_tag + "end 1\n"},
        {"long boot id", header(boot + "0") + good_tag + "end 1\n"},
        {"unknown kind", header() + "TAG 42 1700000000 12345 any 6d697261\nend 1\n"},
        {"tag of pid 0", header() + "tag 0 1700000000 12345 any 6d697261\nend 1\n"},
        {"negative pid", header() + "untag -4 1700000000 12345 any -\nend 1\n"},
        {"pid past 32 bits", header() + "untag 2147483648 1700000000 12345 any -\nend 1\n"},
        {"leading zero", header() + "untag 042 1700000000 12345 any -\nend 1\n"},
        {"signed pid", header() + "untag +42 1700000000 12345 any -\nend 1\n"},
        {"queue time not a number", header() + "untag 42 17e8 12345 any -\nend 1\n"},
        {"negative queue time", header() + "untag 42 -1 12345 any -\nend 1\n"},
        {"queue time past 63 bits", header() + "untag 42 9223372036854775808 12345 any -\nend 1\n"},
        {"start time past 64 bits", header() + "untag 42 1 18446744073709551616 any -\nend 1\n"},
        {"start time neither", header() + "untag 42 1 gone any -\nend 1\n"},
        {"mode with a pid", header() + "mode 42 1 none any 70686f6e65\nend 1\n"},
        {"mode with a start time", header() + "mode 0 1 12345 any 70686f6e65\nend 1\n"},
        {"mode with a lost start", header() + "mode 0 1 lost any 70686f6e65\nend 1\n"},
        {"unknown mode", header() + "mode 0 1 none any 50686f6e65\nend 1\n"},
        {"unknown who", header() + "untag 42 1 none root -\nend 1\n"},
        {"untag with a word", header() + "untag 42 1 none any 6d697261\nend 1\n"},
        {"tag without a word", header() + "tag 42 1 none any -\nend 1\n"},
        {"tag with an empty word", header() + "tag 42 1 none any \nend 1\n"},
        {"odd hex", header() + "tag 42 1 none any 6d69726\nend 1\n"},
        {"upper-case hex", header() + "tag 42 1 none any 6D697261\nend 1\n"},
        {"word with a blank", header() + "tag 42 1 none any 6d20\nend 1\n"},
        {"word with a NUL", header() + "tag 42 1 none any 6d00\nend 1\n"},
        {"word with a line feed", header() + "tag 42 1 none any 6d0a\nend 1\n"},
        {"word past WORD_MAX",
         header() + "tag 42 1 none any " + std::string(64, '6') + "\nend 1\n"},
        {"a field more", header() + "untag 42 1 none any - x\nend 1\n"},
        {"store name with a leading zero", header() + "untag 42 1 12345 any - action-07\nend 1\n"},
        {"store name of a mode", header() + "mode 0 1 none any 70686f6e65 action-7\nend 1\n"},
        {"store name without a start time", header() + "untag 42 1 none any - action-7\nend 1\n"},
        {"store name, then a field more", header() + "untag 42 1 12345 any - action-7 x\nend 1\n"},
        {"a field less", header() + "untag 42 1 none any\nend 1\n"},
        {"two blanks", header() + "untag 42  1 none any -\nend 1\n"},
        {"a trailing blank", header() + "tag 42 1 none any 6d697261 \nend 1\n"},
        {"CRLF", header() + "untag 42 1 none any -\r\nend 1\n"},
        {"count too high", header() + good_tag + "end 2\n"},
        {"count too low", header() + good_tag + "end 0\n"},
        {"count not a number", header() + good_tag + "end one\n"},
        {"no end", header() + good_tag},
        {"bytes after the end", header() + good_tag + "end 1\nend 1\n"},
        {"a blank line", header() + "\n" + good_tag + "end 1\n"},
        {"empty", ""},
    };
    // The loop runs to QUEUE_LEN inclusive and so adds one line too many, while the "end" line
    // gives that same number. The count agrees with the lines, which leaves the length of the
    // queue as the only thing to refuse.
    std::string too_many = header();
    for (size_t i = 0; i <= QUEUE_LEN; ++i)
        too_many += good_tag;
    too_many += "end " + std::to_string(QUEUE_LEN + 1) + "\n";

    queue_state_contents contents;
    // The control: the line that many of the forms are built from parses by itself, so their
    // refusals are not caused by it.
    ASSERT_EQ(parse(header() + good_tag + "end 1\n", contents), queue_state_fault::none);
    for (const form& f : forms)
        EXPECT_EQ(parse(f.text, contents), queue_state_fault::malformed) << f.what;
    EXPECT_EQ(parse(too_many, contents), queue_state_fault::malformed) << "past QUEUE_LEN";
}

// The file in a real directory: the daemon's store over a scratch directory, its log captured.
class QueueStateStore : public ::testing::Test {
  protected:
    // Opens the store first, since the boot id that the written files must carry is taken from it.
    // Anything logged while opening is cleared, so a test sees only its own messages.
    void SetUp() override {
        ASSERT_TRUE(open_queue_state(store, dir.path(), log));
        this_boot = store.boot;
        err.clear();
    }
    void TearDown() override { clear_pending(pending); }

    std::string state_path() const { return dir.file(QUEUE_STATE_NAME); }
    std::string rejected_path() const { return dir.file(QUEUE_STATE_REJECTED_NAME); }
    // Writes the state file as the daemon would, mode 0600.
    void write_state(const std::string& text, mode_t mode = 0600) const {
        // The mode given to open is reduced by the umask and ignored when the file already exists,
        // so fchmod sets it exactly. With a umask of 022, 0602 would otherwise become 0600 and the
        // case would test nothing. A failed ASSERT here returns from this helper only, not from
        // the test.
        int fd = open(state_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }
    std::string boot_text() const { return {this_boot.begin(), this_boot.end()}; }
    std::vector<std::string> messages() const { return log_messages(err.text()); }

    TempDir dir{"quelvark-state"};
    daemon_log log;
    // Built from the log and therefore declared after it. Members are destroyed in reverse order,
    // so the capture goes before the log it is attached to.
    log_capture err{log};
    queue_state_store store;
    pending_queue pending;
    boot_id this_boot = {};
};

// Uses lstat so that a symbolic link counts as present even when its target is missing. With stat,
// a dangling link left in place would pass for removed.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST_F(QueueStateStore, QueueChangesRewriteTheFileAndAnEmptyQueueRemovesIt) {
    // This call is the one that is given both the store and the queue. The later calls take only
    // the queue and still change the file, so it has to come first even when there is nothing to
    // restore.
    EXPECT_EQ(restore_queue(store, pending, log), 0u);
    EXPECT_EQ(messages(), std::vector<std::string>{}); // no file: nothing to say
    kernel_action mode = {.kind = action_kind::mode, .word = word_of("gaming")};
    ASSERT_TRUE(queue_action(pending, log, mode));
    ASSERT_TRUE(queue_action(pending, log, untag_of(unused_pid(3)).action));

    struct stat st {};
    ASSERT_EQ(lstat(state_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the set-id and sticky bits, so the mode must be 0600 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // No file of this name may be left beside the state file once a rewrite has finished.
    EXPECT_FALSE(exists(dir.file("queue.new")));
    queue_state_contents contents;
    ASSERT_EQ(parse_queue_state(dir.get(QUEUE_STATE_NAME), this_boot, contents),
              queue_state_fault::none);
    ASSERT_EQ(contents.count, 2u);
    EXPECT_EQ(contents.actions[0].saved.action.kind, action_kind::mode);
    EXPECT_EQ(contents.actions[1].saved.action.pid, unused_pid(3));
    // The queue time comes from the clock, so it is compared with the queue in memory and not with
    // a fixed number.
    EXPECT_EQ(contents.actions[1].saved.queued_at, pending_at(pending, 1).queued_at);

    // Removing the mode takes the file from two actions to one. Dropping the pid after it empties
    // the queue, and that removes the file rather than leaving one with a count of 0.
    drop_superseded_mode(pending, log);
    ASSERT_EQ(parse_queue_state(dir.get(QUEUE_STATE_NAME), this_boot, contents),
              queue_state_fault::none);
    EXPECT_EQ(contents.count, 1u);
    drop_superseded_pid(pending, log, unused_pid(3));
    EXPECT_FALSE(exists(state_path()));

    // The clearing at shutdown keeps the file for the next start.
    ASSERT_TRUE(queue_action(pending, log, mode));
    // Empties the queue as the drops above do, but must leave the file alone. If clearing went
    // through the same path as dropping, a clean shutdown would lose the pending actions.
    clear_pending(pending);
    EXPECT_TRUE(exists(state_path()));
}

// A TAG of the test's own process records its start time beside its pidfd; after a restart
// the pidfd is opened again for the process whose start time matches, while an action whose
// pid now has another start time or no process is dropped stale; the order of the rest holds.
TEST_F(QueueStateStore, RestoreKeepsLiveProcessesInOrderAndDropsStaleOnes) {
    // A real child is needed because restoring looks the process up and opens a pidfd for it. It
    // has to stay alive until the checks on that pidfd are done.
    child_process living;
    ASSERT_EQ(living.start(sleeping_child()), 0);
    process_start started = read_process_start(living.pid());
    ASSERT_EQ(started.what, process_start::found::started);
    const std::string pid = std::to_string(living.pid());
    const std::string start = std::to_string(started.start_time);
    // One more than the true start time stands for a pid that has since gone to another process.
    const std::string other_start = std::to_string(started.start_time + 1);
    // Six actions, three to keep: the first matches the child's pid and start time, the second has
    // the pid with a wrong start time, the third names a pid with no process, the fourth is marked
    // lost, the fifth is a mode and needs no process. The sixth also names an absent process, but
    // with "none" there is no identity to check, so it stays.
    write_state(header(boot_text()) + //
                "tag " + pid + " 1700000000 " + start +
                " admin 6d697261\n" // restored
                "untag " +
                pid + " 1700000001 " + other_start +
                " any -\n"                               // pid reused
                "untag 2147480004 1700000002 77 any -\n" // process gone
                "untag " +
                pid +
                " 1700000003 lost any -\n"                 // no identity left
                "mode 0 1700000004 none any 70686f6e65\n"  // restored
                "untag 2147480005 1700000005 none any -\n" // restored, unchecked
                "end 6\n");
    err.clear();
    EXPECT_EQ(restore_queue(store, pending, log), 3u);
    // The stale actions are reported one by one in file order, the lost one included, and the
    // summary with 3 restored of 6 comes last.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              stale_event("UNTAG " + pid), stale_event("UNTAG 2147480004"),
                              stale_event("UNTAG " + pid),
                              event_text(log_event::QUEUE_RESTORED, size_t{3}, size_t{6})}));
    ASSERT_EQ(pending.q_count, 3u);
    const pending_action& tag = pending_at(pending, 0);
    EXPECT_EQ(tag.action.kind, action_kind::tag);
    EXPECT_EQ(tag.queued_at, 1'700'000'000);
    EXPECT_TRUE(tag.by_administrator);
    ASSERT_GE(tag.pidfd, 0);
    // Asks the descriptor itself which process it refers to, since a valid descriptor alone would
    // not show that the right process was opened.
    EXPECT_EQ(pidfd_pid(tag.pidfd), living.pid());
    EXPECT_EQ(pending_at(pending, 1).action.kind, action_kind::mode);
    EXPECT_EQ(pending_at(pending, 2).action.pid, unused_pid(5));
    EXPECT_EQ(pending_at(pending, 2).pidfd, -1);
    // The file holds what the queue holds.
    queue_state_contents contents;
    ASSERT_EQ(parse_queue_state(dir.get(QUEUE_STATE_NAME), this_boot, contents),
              queue_state_fault::none);
    // Three and not six: restoring also rewrites the file without the dropped actions, so another
    // restart would not meet them again.
    EXPECT_EQ(contents.count, 3u);
    EXPECT_EQ(contents.actions[0].saved.start_time, started.start_time);
}

// Each file that fails a check is set aside with one warning and nothing of it queued.
TEST_F(QueueStateStore, UntrustedFilesAreSetAside) {
    // Its pid belongs to no process and its start time is "none", so the action would be restored
    // if the file were accepted. A wrongly accepted file therefore shows up in the queue.
    const std::string good = header(boot_text()) + "untag 2147480006 1 none any -\nend 1\n";
    std::string foreign_boot = boot_text();
    // Swaps the first digit for 0, or for 1 if it was 0 already, so the id always differs from the
    // running boot's and is still valid hex.
    foreign_boot[0] = foreign_boot[0] == '0' ? '1' : '0';
    TempDir elsewhere{"quelvark-elsewhere"};
    struct untrusted {
        const char* what;
        const char* why;
        std::function<void()> make;
    };
    // The reason is matched as well as the refusal, which fixes which check answers. The oversized
    // file is also malformed through its added line feeds but must be reported as too large.
    // Cutting three bytes from the good file leaves it ending in "end". The FIFO has no writer, so
    // opening it for reading in blocking mode would hang the test.
    const std::vector<untrusted> cases = {
        {"corrupted", "malformed or truncated",
         [&] { write_state(header(boot_text()) + "untag 2147480006 1 none any -\nend 7\n"); }},
        {"truncated", "malformed or truncated",
         [&] { write_state(good.substr(0, good.size() - 3)); }},
        {"foreign boot", "written in another boot",
         [&] { write_state(header(foreign_boot) + "untag 2147480006 1 none any -\nend 1\n"); }},
        {"group-readable", "not of mode 0600", [&] { write_state(good, 0640); }},
        {"others may write", "not of mode 0600", [&] { write_state(good, 0602); }},
        {"owner cannot write", "not of mode 0600", [&] { write_state(good, 0400); }},
        {"oversized", "too large", [&] { write_state(good + std::string(QUEUE_STATE_MAX, '\n')); }},
        {"a symbolic link", "a symbolic link",
         [&] {
             elsewhere.put("queue", good);
             // The target is a good file of mode 0600, so being reached through a link is the only
             // thing wrong with it.
             chmod(elsewhere.file("queue").c_str(), 0600);
             ASSERT_EQ(symlink(elsewhere.file("queue").c_str(), state_path().c_str()), 0);
         }},
        {"a hard link", "linked elsewhere",
         [&] {
             write_state(good);
             // The second name raises the link count to 2, while content, mode and owner stay
             // acceptable.
             ASSERT_EQ(link(state_path().c_str(), dir.file("other").c_str()), 0);
         }},
        {"a FIFO", "not a regular file", [&] { ASSERT_EQ(mkfifo(state_path().c_str(), 0600), 0); }},
    };
    for (const untrusted& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, so that the check for a set-aside file below can
        // only be met by this case.
        dir.remove(QUEUE_STATE_REJECTED_NAME);
        dir.remove("other");
        c.make();
        err.clear();
        // A new store and queue for each case, opened after the file is made, as a daemon starting
        // up would find it.
        queue_state_store fresh;
        ASSERT_TRUE(open_queue_state(fresh, dir.path(), log));
        pending_queue restored;
        EXPECT_EQ(restore_queue(fresh, restored, log), 0u);
        EXPECT_EQ(restored.q_count, 0u);
        // Exactly one message, so a refused file must not also produce a line about restored
        // actions.
        EXPECT_EQ(messages(),
                  std::vector<std::string>{event_text(log_event::QUEUE_STATE_SET_ASIDE, c.why)});
        // The next case depends on this too: mkfifo and symlink fail if the name is still taken.
        EXPECT_FALSE(exists(state_path()));
        EXPECT_TRUE(exists(rejected_path()));
    }
    // A link is moved aside itself; what it pointed at is left alone.
    EXPECT_EQ(elsewhere.get("queue"), good);
}

TEST_F(QueueStateStore, FileOfAnotherUserIsSetAside) {
    // Only root may give a file away, so without root the case is skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
    write_state(header(boot_text()) + "untag 2147480006 1 none any -\nend 1\n");
    // The file is written as valid and of mode 0600 first, which leaves the owner as the only
    // check it can fail.
    ASSERT_EQ(chown(state_path().c_str(), 4242, 4242), 0);
    pending_queue restored;
    queue_state_store fresh;
    ASSERT_TRUE(open_queue_state(fresh, dir.path(), log));
    err.clear();
    EXPECT_EQ(restore_queue(fresh, restored, log), 0u);
    EXPECT_EQ(messages(), std::vector<std::string>{event_text(log_event::QUEUE_STATE_SET_ASIDE,
                                                              "not the daemon's own")});
}

// Two ways of having no directory: a path that does not exist is reported with the system's
// reason, while an empty path fails just the same but logs nothing.
TEST(QueueStateDirectory, MissingDirectoryKeepsNothingAndSaysSo) {
    daemon_log log;
    log_capture err(log);
    queue_state_store store;
    TempDir dir{"quelvark-state"};
    const std::string missing = dir.file("missing");
    EXPECT_FALSE(open_queue_state(store, missing, log));
    // The store is left without a valid directory, which is how a failed opening can be told from
    // the store itself.
    EXPECT_FALSE(store.directory.valid());
    EXPECT_EQ(log_messages(err.text()),
              std::vector<std::string>{
                  event_text(log_event::QUEUE_STATE_OFF, missing.c_str(), strerror(ENOENT))});
    err.clear();
    EXPECT_FALSE(open_queue_state(store, "", log));
    EXPECT_EQ(err.text(), "");
}
} // namespace
