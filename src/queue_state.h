#pragma once

#include "control.h"
#include "log.h"
#include "notify.h"
#include "owned_fd.h"
#include "pending.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The pending queue kept in a file of the daemon's runtime directory, so that the actions it
// answered "OK queued" for outlive a restart of the daemon (an upgrade, a crash) though not a
// reboot: the directory lives in memory (systemd's RuntimeDirectory=, or --state-dir), and the
// file names the boot it was written in. Without a directory nothing is written.
//
// The file, "queue" in the directory, is text, one record a line:
//   quelvark-queue 1
//   boot <the boot id, 36 bytes>
//   <kind> <pid> <queued at> <start> <who> <word>[ action-<n>]   once per action, oldest first
//   end <count of actions>
// kind: tag, untag or mode. pid: the pid in decimal (0 for mode). queued at: seconds since the
// epoch. start: the process's start time in clock ticks since boot, "none" when the pid named
// no process as the action was queued (replayed for the kernel to judge, as before the
// restart), or "lost" when its process was known but its start time could not be read (such an
// action is dropped as stale when it is read back). who: "admin" (an administrator's action,
// which a full queue keeps for other clients) or "any". word: the agent as typed
// (tag) or the mode (mode) in lower-case hexadecimal, "-" for untag. "action-<n>", where the
// daemon runs under systemd, is the name under which the action's pidfd is kept in the
// service's file descriptor store, which outlives the daemon: at the next start systemd hands
// the pidfd back by that name (control.h), and the action's process is then known exactly.
// It is rewritten whole, through a new file renamed over it, whenever the queue changes, and
// removed when the queue empties.

inline constexpr std::string_view QUEUE_STATE_NAME = "queue";
inline constexpr std::string_view QUEUE_STATE_REJECTED_NAME = "queue.rejected";
inline constexpr size_t BOOT_ID_LEN = 36; // as /proc/sys/kernel/random/boot_id shows it
// The longest file a full queue makes, with room to spare; a longer one is not the daemon's.
inline constexpr size_t QUEUE_STATE_MAX = 16 * 1024;

using boot_id = std::array<char, BOOT_ID_LEN>;

// The file's bytes for `pending`, written in boot `boot`, into `out`; its length. `out` of
// QUEUE_STATE_MAX bytes always suffices. Pure.
size_t format_queue_state(const pending_queue& pending, const boot_id& boot,
                          std::span<char, QUEUE_STATE_MAX> out);

// The actions a file holds, each without a pidfd, oldest first; `lost_start` marks those
// whose process was known but whose start time was not.
struct restored_action {
    pending_action saved;
    bool lost_start = false;
};
struct queue_state_contents {
    std::array<restored_action, QUEUE_LEN> actions = {};
    size_t count = 0;
};

// Why a file is not taken.
enum class queue_state_fault : uint8_t {
    none,
    malformed,    // not of the form above, every byte of it, or truncated
    foreign_boot, // written in another boot: its pids and start times name other processes
};

// Reads the file's bytes `text` as written in boot `boot` into `contents`. Pure.
queue_state_fault parse_queue_state(std::string_view text, const boot_id& boot,
                                    queue_state_contents& contents);

// The directory the file lives in, held open, and this boot's id; inactive (the default) when
// the daemon has no runtime directory.
struct queue_state_store {
    owned_fd directory; // O_PATH; invalid: nothing is kept
    boot_id boot = {};
    bool failing = false;      // the last rewrite failed and said so; the next success is quiet
    daemon_log* log = nullptr; // the daemon's, for the rewrites' failures
    // systemd's file descriptor store, where the daemon has one (NOTIFY_SOCKET), and the
    // sequences of the actions whose pidfds it holds: each is added ("FDSTORE=1") once its
    // action is queued and removed ("FDSTOREREMOVE=1") once the action leaves the queue.
    service_notifier* fdstore = nullptr;
    std::array<uint64_t, HANDOVER_MAX_FDS> stored = {};
    size_t stored_count = 0;
};

// Opens `directory` (nothing when empty) and reads the boot id, logging why the queue is not
// kept when either fails. True when the store is active.
bool open_queue_state(queue_state_store& store, std::string_view directory, daemon_log& log);

// Reads the file back into `pending` (empty, as at start) and has the queue keep the file up to
// date from then on. A file that fails a check is set aside with one warning line and nothing
// in it is queued; of a good one, each TAG and UNTAG whose process is gone or whose pid now
// names a process started at another time is dropped as stale, the rest queued again in their
// order with their queue times, each of a process holding a pidfd of it, and one line says how
// many. An action whose pidfd systemd handed back (`handed_back`, by its name) is judged by
// that pidfd, not its start time; a handed-back descriptor that no action takes is closed.
// Returns the count restored.
size_t restore_queue(queue_state_store& store, pending_queue& pending, daemon_log& log,
                     std::span<const stored_descriptor> handed_back = {});
