#pragma once

#include "byte_escape.h"
#include "field_scanner.h"
#include "log.h"
#include "status_text.h"
#include "wire_protocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The kernel module as the daemon reaches it: its control files under `proc_base` (`tag`,
// `untag` and `mode` written, `status` read), whether it can be reached, its agent table, and
// the one write that each action makes. Every access is one open, one write or read call and
// one close, so a module that is unloaded and loaded again is found at the next access; a call
// that a signal interrupts before it has done anything is made again, a few times at most.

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
    // A daemon running as root uses the directory only while root owns it and neither its group
    // nor others may write it: another user's directory could point the control files, through
    // links, at any file root may read or write. Checked at start-up and on every status read;
    // while it fails, every access fails as in split-brain, and nothing in it is touched.
    bool root_directory_required = false;
    bool directory_trusted = true;
};

// Whether `proc_base`, followed through links as every access follows it, is a directory that
// only root controls. A path that is no directory is trusted: its accesses fail of themselves.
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

// Fills `buf` with "<proc_base>/<name>", never writing more than `cap` bytes.
void proc_path(const char* proc_base, char* buf, size_t cap, const char* name);

// Writes `payload` to the control file `name` in one call.
// - taken: the kernel took it, even in part; ends split-brain.
// - refused: the file was opened but the write failed with EINVAL or ESRCH: the module is there
//   and rejects this payload, which no retry will change. Logged; kernel_ok is left as it was.
// - failed: the open or the write failed otherwise; enters split-brain.
enum class kernel_write { taken, refused, failed };
kernel_write proc_write(kernel_bridge& kernel, daemon_log& log, const char* name,
                        std::string_view payload);

// One read of at most cap-1 bytes from the control file `name`, NUL-terminated. Returns the
// count read, or -1 when the file cannot be opened or read (or the directory is not trusted).
// Neither logs nor touches kernel_ok.
int proc_read(const kernel_bridge& kernel, const char* name, char* buf, size_t cap);

// Reads `status` and rebuilds the agent table from it. The read doubles as the probe for the
// kernel: success ends split-brain, failure enters it and keeps the table as it was. When root
// is required to own the directory, it is checked first.
void refresh_agents(kernel_bridge& kernel, daemon_log& log);

// The agent id that `word` (a name or a number) names in the table, or -1.
int resolve_agent(const agent_table& table, const char* word);

enum class write_outcome {
    written,
    unknown_agent, // a TAG whose agent the table does not name: nothing was written
    refused,       // the kernel rejected the payload (EINVAL, ESRCH): waiting changes nothing
    failed,        // the kernel could not be written (split-brain)
};

struct action_write {
    write_outcome outcome;
    int agent_id; // the id a TAG was written with
};

// Writes `action` to its control file: "<pid> <agent id>" to `tag`, with the agent resolved
// against the current table; "<pid>" to `untag`; the mode to `mode`.
action_write write_action(kernel_bridge& kernel, daemon_log& log, const kernel_action& action);
