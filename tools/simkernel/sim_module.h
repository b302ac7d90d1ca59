#pragma once

// The simulated kernel module's state machine: its agents, tags and mode, the faults injected
// into its four control files, and the journal of every write it received. Pure: no I/O, no
// clock, no logging. The FUSE adapter asks it what each open, read and write does, and the
// control protocol changes it.

#include "byte_escape.h"
#include "wire_protocol.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simkernel {

// The module's control files.
enum class sim_file { tag, untag, mode, status };
inline constexpr sim_file ALL_FILES[] = {sim_file::tag, sim_file::untag, sim_file::mode,
                                         sim_file::status};
inline constexpr size_t FILE_COUNT = std::size(ALL_FILES);

std::string_view file_name(sim_file file);
std::optional<sim_file> file_by_name(std::string_view name); // exact, lower case
bool file_writable(sim_file file);                           // tag, untag, mode
bool file_readable(sim_file file);                           // status: mode is write only

// An agent as the status text lists it: "<id> <name> role=<role>".
struct agent {
    int32_t id;
    std::string name;
    std::string role;
    bool operator==(const agent&) const = default;
};

// 1 brood-00 sched, 2 mira worker, 3 paintr render.
std::vector<agent> default_agents();

// Reads an agent list: items "ID:NAME:ROLE" separated by commas or blanks; an empty text is
// an empty list. The id is a decimal int32 (a leading '-' allowed); name and role are 1 to
// WORD_MAX bytes of printable ASCII without blanks, ':' or ','. Ids must differ. On a fault
// returns nullopt and says why in `error`.
std::optional<std::vector<agent>> parse_agent_list(std::string_view text, std::string& error);

// The modes of the daemon's protocol (PHONE_MODE, GAMING_MODE), written in their words.
enum class sim_mode { phone, gaming };
std::string_view mode_name(sim_mode mode);

// The errno names the journal and the control protocol use ("EINVAL"); an unknown number is
// shown in decimal.
std::string errno_name(int err);
// A name from errno_name's table, or a decimal number from 1 to ERRNO_MAX.
std::optional<int> errno_by_name(std::string_view word);

// The bytes a journal line shows as themselves between the double quotes of a payload:
// printable ASCII but '"' and '\\', which are escaped as \x22 and \x5c like every other byte,
// so that the quotes close the payload and `\x` always begins an escape.
inline constexpr char_class JOURNAL_PAYLOAD_KEPT = [] {
    char members[0x7f - 0x20] = {};
    size_t count = 0;
    for (int c = 0x20; c < 0x7f; ++c)
        if (c != '"' && c != '\\') members[count++] = static_cast<char>(c);
    return char_class{{members, count}};
}();

// A tag file's payload, "<pid> <agent id>".
struct tag_payload {
    int32_t pid;
    int32_t agent_id;
};

// The bytes of a write's payload that its journal entry keeps. The daemon's payloads are a few
// bytes; a longer write (a client's, up to FUSE's largest) keeps its first bytes and the count
// of the rest, so the journal holds at most JOURNAL_MAX times this many payload bytes however
// much is written.
inline constexpr size_t JOURNAL_PAYLOAD_MAX = 256;

// One write the module received, in order of arrival.
struct journal_entry {
    uint64_t seq;        // from 1, never reused, not reset by a reset
    sim_file file;       // tag, untag or mode
    std::string payload; // the bytes of the write call, as they came, at most JOURNAL_PAYLOAD_MAX
    int error;           // 0 when the write was taken, else the errno it returned
    size_t accepted;     // the count returned when taken
    bool noop;           // an untag of a pid that was not tagged
    size_t cut = 0;      // the payload's bytes after those kept, which the entry leaves out
};
// `<seq> <file> "<payload>" -> ok <count>[ (not tagged)]` or `... -> <ERRNO NAME>`, the payload
// escaped but for JOURNAL_PAYLOAD_KEPT; a payload cut shows ` (+<cut> bytes)` after its quote.
std::string format_journal_entry(const journal_entry& entry);

// Faults injected into one control file.
struct file_faults {
    int fail_errno = 0;                // reads and writes fail with this errno; 0: none
    int fail_left = 0;                 // further failures before it clears; -1: until cleared
    int deny_errno = 0;                // opens fail with this errno; 0: none
    std::optional<size_t> short_bytes; // a taken write reports at most this many bytes
    int delay_ms = 0;                  // opens, reads and writes wait this long
    bool operator==(const file_faults&) const = default;
};

// What a write call returns: an errno, or the count of bytes taken.
struct write_result {
    int error;
    size_t count;
};

// The journal keeps this many entries, dropping the oldest.
inline constexpr size_t JOURNAL_MAX = 10000;
// While it resolves pids, the module holds at most this many tagged tasks (ENOSPC beyond).
inline constexpr size_t TASK_TABLE_MAX = 4096;
// The most agents the `agents` parameter takes.
inline constexpr size_t PARAMETER_AGENTS_MAX = 16;
// A write of this many bytes or more is refused with EINVAL: longer than any valid payload,
// "-2147483648 -2147483648\n".
inline constexpr size_t WRITE_PAYLOAD_MAX = 32;
// The largest errno: fail_writes takes 0 to this.
inline constexpr int ERRNO_MAX = 4095;
// The largest status_padding taken: the status text stays a few pages.
inline constexpr size_t STATUS_PADDING_MAX = size_t(1) << 20;

// A process as the module holds it: its pid in the simulator's pid namespace and its start
// time, so that a tag never passes to a later process given the same number.
struct task_ref {
    int32_t pid;
    uint64_t start_time;
    bool operator==(const task_ref&) const = default;
};

// The processes of the system as a kernel module sees them, in the pid namespaces of the
// processes that read and write its files. `viewer` is the reading or writing process by its
// pid in the simulator's namespace (0 when unknown: the simulator's own namespace).
class process_view {
  public:
    virtual ~process_view() = default;
    // The process that `pid` names in the viewer's pid namespace.
    virtual std::optional<task_ref> resolve(int32_t pid, int32_t viewer) const = 0;
    // Whether the task still exists (a later process with its pid is another task).
    virtual bool alive(const task_ref& task) const = 0;
    // Its pid as the viewer's pid namespace shows it; nullopt when the viewer cannot see it.
    virtual std::optional<int32_t> pid_seen_by(const task_ref& task, int32_t viewer) const = 0;
    virtual std::string comm(const task_ref& task) const = 0;
};

class sim_module {
  public:
    // The start state, which reset() brings back: these agents, mode phone, no tags, no
    // faults, loaded or not.
    // With `processes`, pids are resolved as a kernel resolves them: a tag or untag of a pid
    // that names no process fails with ESRCH, a tag holds its task, and tasks that have
    // exited leave the table. Without, every pid is taken as a number (a load test tags
    // numbers no process has).
    explicit sim_module(std::vector<agent> agents = default_agents(), bool loaded = true,
                        const process_view* processes = nullptr);

    // --- what the filesystem sees ---
    bool loaded() const { return loaded_; }
    // Bumped by every unload and reset: a handle opened in an older generation is stale.
    uint64_t generation() const { return generation_; }

    // Whether a handle may be opened: 0, or ENOENT while unloaded, the deny fault's errno,
    // EACCES for an access the file does not allow. `access_mode` is O_RDONLY, O_WRONLY or
    // O_RDWR.
    int open_file(sim_file file, int access_mode) const;
    // One write call by the process `writer` through a handle opened in `opened_in`:
    // checks, acts, journals.
    write_result write_file(sim_file file, std::string_view payload, uint64_t opened_in,
                            int32_t writer = 0);
    // Whether a read through a handle opened in `opened_in` fails: 0 or an errno (EIO for a
    // stale handle, or the fail fault's errno, which uses up one counted failure).
    int read_error(sim_file file, uint64_t opened_in);
    // The text a handle of a readable file reads, generated from the state now for the
    // process `reader`. The status text: "mode <mode>", one line "<id> <name> role=<role>"
    // per agent, one line "task <pid> <agent id> <comm>" per tagged task the reader can see
    // (by its pid there), then status_padding bytes of lines beginning with "#".
    std::string file_text(sim_file file, int32_t reader = 0) const;
    std::string status_text(int32_t reader = 0) const;
    int delay_ms(sim_file file) const { return faults_of(file).delay_ms; }

    // --- what the control protocol changes ---
    void unload();
    void load();
    void reset();
    // Replaces the agent list. Tags of an agent id no longer listed are dropped.
    void set_agents(std::vector<agent> agents);
    // The module's parameters, as root writes them under /sys/module/quelvark/parameters/:
    // `agents` (ID:NAME:ROLE items), `fail_writes` (0, or the errno with which every write of
    // tag, untag and mode fails), `status_padding` (bytes); the numbers as the kernel's
    // kstrtoint and kstrtouint read them, a leading '+' allowed. 0, or EINVAL for a value
    // refused and ERANGE for a number beyond the parameter's type (the old value kept), and
    // ENOENT for another name.
    int set_parameter(std::string_view name, std::string_view value);
    // A parameter's value as it reads back; nullopt for another name.
    std::optional<std::string> parameter(std::string_view name) const;
    // count: how many operations fail before the fault clears itself; -1 for no end.
    void set_fail(sim_file file, int err, int count);
    void set_deny(sim_file file, int err);
    void set_short(sim_file file, std::optional<size_t> bytes);
    void set_delay(sim_file file, int ms);

    // --- inspection ---
    sim_mode mode() const { return mode_; }
    const std::vector<agent>& agents() const { return agents_; }
    // pid -> agent id; while resolving pids, of the tasks still alive.
    std::map<int32_t, int32_t> tags() const;
    const file_faults& faults_of(sim_file file) const;
    const std::deque<journal_entry>& journal() const { return journal_; }
    // Lines "loaded yes|no", "generation N", "mode M", "agent ID NAME ROLE"..., "tag PID ID"...,
    // "fault FILE KIND ..."..., "param NAME VALUE" for fail_writes and status_padding when
    // set, "journal N", each ended by LF.
    std::string state_text() const;

  private:
    struct tagged {
        int32_t agent_id;
        uint64_t start_time; // 0 without a process view
    };
    int act_on(sim_file file, std::string_view payload, int32_t writer, bool& noop);
    int tag_task(const tag_payload& tag, int32_t writer);
    int untag_task(int32_t pid, int32_t writer, bool& noop);
    bool tag_alive(int32_t pid, const tagged& tag) const;
    bool has_agent(int32_t id) const;
    file_faults& faults_mut(sim_file file);
    void record(sim_file file, std::string_view payload, int error, size_t accepted, bool noop);

    std::vector<agent> start_agents_;
    bool start_loaded_;
    const process_view* processes_;

    bool loaded_;
    uint64_t generation_ = 1;
    sim_mode mode_ = sim_mode::phone;
    std::vector<agent> agents_;
    std::map<int32_t, tagged> tags_; // by pid in the simulator's namespace
    int fail_writes_ = 0;
    size_t status_padding_ = 0;
    file_faults faults_[FILE_COUNT];
    std::deque<journal_entry> journal_;
    uint64_t next_seq_ = 1;
};

// Payload grammar of the writable files, shared with the tests. Each returns nullopt for a
// payload the module refuses (EINVAL). A single trailing line feed is allowed, as the
// kernel's own number parsers allow it; nothing else is.
std::optional<tag_payload> parse_tag_payload(std::string_view payload);
std::optional<int32_t> parse_untag_payload(std::string_view payload);
std::optional<sim_mode> parse_mode_payload(std::string_view payload);

} // namespace simkernel
