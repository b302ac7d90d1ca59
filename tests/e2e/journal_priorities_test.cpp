// The daemon's lines as journald reads them: when JOURNAL_STREAM names the very file standard
// error is, each line begins with its syslog priority, so that `journalctl -p warning` shows
// split-brain, dropped actions and failures and nothing of the daemon's routine, and leaves out
// the daemon's time stamp and name, which journald records itself; otherwise the lines stay as
// they are.

#include "daemon_harness.h"
#include "log_lines_gtest.h"
#include "pending.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace {

class JournalPriorities : public DaemonTest {
  protected:
    // JOURNAL_STREAM for the daemon's log file, as systemd sets it for the service's stream;
    // `inode_offset` names another file on the same device instead.
    void name_log_as_journal(ino_t inode_offset = 0) {
        std::ofstream{log_path};
        struct stat st {};
        ASSERT_EQ(stat(log_path.c_str(), &st), 0);
        daemon_env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                             std::to_string(st.st_ino + inode_offset));
    }

    // Starts the daemon without the harness's wait, which reads lines without a priority.
    void start_journal_daemon(const std::vector<std::string>& extra_args = {}) {
        std::vector<std::string> args{"--proc=" + kernel_dir, "--sock=" + sock_path};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        daemon.start(args, log_path, daemon_env);
    }
};

// A log line split into its priority ('3', '4' or '6'; 0 when it has none) and the rest.
std::pair<char, std::string> split_priority(const std::string& line) {
    if (line.size() >= 3 && line[0] == '<' && line[2] == '>') return {line[1], line.substr(3)};
    return {0, line};
}

std::vector<std::string> lines_of(const std::string& log) {
    std::vector<std::string> lines;
    for (const captured_line& line : parse_log(log))
        lines.push_back(line.text);
    return lines;
}

// A day of the daemon's work with its lines' priorities: routine at 6, split-brain and dropped
// actions that lose nothing at 4, an action answered "OK queued" and then lost at 3; each line
// the priority and the message alone.
TEST_F(JournalPriorities, EachEventCarriesItsPriority) {
    name_log_as_journal();
    start_journal_daemon();
    ASSERT_TRUE(wait_until([&] { return log().find("listening on") != std::string::npos; }))
        << log();
    const auto pid = [](size_t n) { return std::to_string(2147480000 + n); };
    {
        client c(sock_path);
        EXPECT_EQ(c.ask("TAG " + pid(1) + " mira\n"), OK_REPLY);
        kernel->remove(UNTAG_FILE);
        kernel->remove(TAG_FILE);
        EXPECT_EQ(c.ask("UNTAG " + pid(2) + "\n"), QUEUED_REPLY);
        EXPECT_EQ(c.ask("TAG " + pid(3) + " mira\n"), QUEUED_REPLY);
        kernel->put(UNTAG_FILE, "");
        EXPECT_EQ(c.ask("UNTAG " + pid(3) + "\n"), OK_REPLY); // supersedes the queued TAG
        kernel->remove(UNTAG_FILE);
        for (size_t n = 4; n <= QUEUE_LEN + 3; ++n)
            EXPECT_EQ(c.ask("UNTAG " + pid(n) + "\n"), QUEUED_REPLY);
    }
    EXPECT_EQ(daemon.stop(), 0);

    const struct {
        const char* format;
        char priority;
    } expected[] = {
        {log_event::STARTING, '6'},   {log_event::AGENTS_RESOLVED, '6'},
        {log_event::LISTENING, '6'},  {log_event::TAGGED, '6'},
        {log_event::ASKED_BY, '6'},   {log_event::UNREACHABLE_WRITING, '4'},
        {log_event::QUEUED, '6'},     {log_event::REACHABLE_WRITING, '6'},
        {log_event::UNTAGGED, '6'},   {log_event::DROPPED_SUPERSEDED, '4'},
        {log_event::QUEUE_FULL, '3'}, {log_event::SHUTTING_DOWN, '6'},
    };
    std::set<std::string> seen;
    for (const std::string& line : lines_of(log())) {
        SCOPED_TRACE(line);
        const auto [priority, message] = split_priority(line);
        ASSERT_FALSE(stamped_message(message)) << "a time stamp after the priority";
        auto event =
            std::find_if(std::begin(expected), std::end(expected),
                         [&, text = message](const auto& e) { return is_event(text, e.format); });
        ASSERT_NE(event, std::end(expected)) << "an event this day should not have";
        EXPECT_EQ(priority, event->priority);
        seen.insert(event->format);
    }
    EXPECT_EQ(seen.size(), std::size(expected)) << log();
}

// A start-up refusal, unstamped, is an error; and where JOURNAL_STREAM names another file (the
// service's output redirected, or a program started from a unit's shell), no line carries a
// priority and each keeps its time stamp.
TEST_F(JournalPriorities, RefusalsAreErrorsAndOtherStreamsAreLeftAlone) {
    name_log_as_journal();
    daemon_env.push_back("QUELVARK_POLICY=bogus");
    start_journal_daemon();
    EXPECT_EQ(daemon.wait_exit(), 2); // a configuration error
    std::vector<std::string> lines = lines_of(log());
    ASSERT_EQ(lines.size(), 2u) << log();
    EXPECT_EQ(lines[0],
              "<6>" + event_text(log_event::STARTING, kernel_dir.c_str(), sock_path.c_str()));
    EXPECT_EQ(lines[1] + "\n", "<3>" + event_text(log_event::UNKNOWN_POLICY, "bogus"));

    daemon_env.clear();
    name_log_as_journal(1);
    start_daemon();
    EXPECT_EQ(checked_log_messages(log()), start_up_messages(kernel_dir, sock_path)) << log();
}

} // namespace
