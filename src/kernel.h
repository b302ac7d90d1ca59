#pragma once

#include "byte_escape.h"
#include "field_scanner.h"
#include "log.h"
#include "status_text.h"
#include "trusted_path.h"
#include "wire_protocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The kernel module as the daemon reaches it: its control files under `proc_base` (`tag`,
// `untag` and `mode` written, `status` read), whether it can be reached, its agent table, and
// the one write that each action makes. The directory is held open (O_PATH) and every control
// file opened in it; every access is one open, one write or read call and one close. The
// directory is opened anew by every status read and by the first access after one that failed,
// so a module that is unloaded and loaded again is found again; a call that a signal interrupts
// before it has done anything is made again, a few times at most.

inline constexpr const char* DEFAULT_PROC_BASE = "/proc/quelvark";
// The longest control file path, "<proc_base>/<name>"; a longer directory is refused at start.
inline constexpr size_t PROC_PATH_MAX = 255;

// The kernel's agent list as last read; a failed read keeps it, so agents still resolve in
// split-brain.
struct agent_table {
    agent_rec agents[MAX_AGENTS] = {};
    size_t n_agents = 0;
};

struct kernel_bridge {
    const char* proc_base = DEFAULT_PROC_BASE;
    // false in split-brain, while the kernel cannot be reached. Only this module changes it, and
    // each change is logged once, by the access or the status read that makes it.
    bool kernel_ok = true;
    agent_table table;
    // A daemon running as root uses the directory only while no user but root can change what
    // `proc_base` names (trusted_path.h): another user's directory anywhere on the way could
    // point the control files, through links, at any file root may read or write. Checked at
    // start-up and whenever the directory is opened; while it fails, every access fails as in
    // split-brain, and nothing in it is touched.
    bool root_directory_required = false;
    bool directory_trusted = true; // false while the check fails; its loss is logged once
    // The directory as last opened; every control file is opened in it with O_NOFOLLOW, and a
    // link there is followed only when the walk of its target passes the same check. Closed
    // when an access fails and before every status read, so the next access opens and checks
    // the directory anew: a module loaded again, or a mount made again, is a new directory.
    owned_fd directory;
};

// Points the bridge at the directory `proc_base`, opened and checked at the next access.
void use_proc_base(kernel_bridge& kernel, const char* proc_base);

// Whether no user but root can change what `proc_base` names (a relative one from the working
// directory's path), every component judged and links followed as the daemon's accesses
// follow them. A path that leads to no directory is trusted: its accesses fail of themselves.
bool kernel_directory_trusted(const char* proc_base);

// What TAG, UNTAG and MODE ask of the kernel. The same action always makes the same write.
enum class action_kind : uint8_t { tag, untag, mode };

struct kernel_action {
    action_kind kind = action_kind::tag;
    int32_t pid = 0;    // TAG and UNTAG
    arg_word word = {}; // TAG: the agent as typed, resolved at each write; MODE: the mode
};

// The action's text as logs and replies show it: "TAG <pid> <agent>", "UNTAG <pid>",
// "MODE <mode>", with the agent's bytes outside printable ASCII written as \xHH.
inline constexpr size_t ACTION_TEXT_MAX =
    sizeof "TAG -2147483648 " - 1 + WORD_MAX * ESCAPED_BYTE_MAX;
struct action_text {
    char text[ACTION_TEXT_MAX + 1];
};
action_text describe_action(const kernel_action& action);

// Whether every control file's path fits PROC_PATH_MAX for this directory.
bool proc_base_fits(const char* proc_base);

// What became of a write of an action to the kernel.
enum class write_outcome {
    written,       // the kernel took it, even in part; ends split-brain
    unknown_agent, // a TAG whose agent the table does not name: nothing was written
    // The file was opened but the write failed with EINVAL or ESRCH: the module is there and
    // rejects this payload, which no retry will change. Logged; kernel_ok is left as it was.
    refused,
    failed, // the open or the write failed otherwise: enters split-brain
};

// Writes `payload` to the control file `name` in one call: written, refused or failed (never
// unknown_agent, which only write_action finds).
write_outcome proc_write(kernel_bridge& kernel, daemon_log& log, const char* name,
                         std::string_view payload);

// One read of at most cap-1 bytes from the control file `name`, NUL-terminated. Returns the
// count read, or -1 when the file cannot be opened or read. Leaves kernel_ok alone, unless the
// directory, opened anew, is found untrusted: that enters split-brain with its own line.
int proc_read(kernel_bridge& kernel, daemon_log& log, const char* name, char* buf, size_t cap);

// Reads `status` and rebuilds the agent table from it. The read doubles as the probe for the
// kernel: success ends split-brain, failure enters it and keeps the table as it was. When root
// is required to own the directory, it is checked first.
void refresh_agents(kernel_bridge& kernel, daemon_log& log);

// The agent id that `word` (a name or a number) names in the table, or -1.
int resolve_agent(const agent_table& table, const char* word);

struct action_write {
    write_outcome outcome;
    int agent_id; // the id a TAG was written with
};

// Writes `action` to its control file: "<pid> <agent id>" to `tag`, with the agent resolved
// against the current table; "<pid>" to `untag`; the mode to `mode`.
action_write write_action(kernel_bridge& kernel, daemon_log& log, const kernel_action& action);
