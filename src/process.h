#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

// A process as the daemon finds it in its own /proc (not the kernel module's directory): when
// it started, whose it is, which pid namespace it lives in, and a pidfd, which names one
// process for its whole life where a pid names one only until it is reused. The parsers are
// pure; the readers make one open, one read and one close each.

// The start time in the text of a /proc/<pid>/stat file (field 22, in clock ticks since boot),
// or nothing when the text is not of that form. The second field, the command name in
// parentheses, may itself hold blanks and parentheses, so the fields after it are counted from
// its last ')'. Pure.
std::optional<uint64_t> parse_start_time(std::string_view stat_text);

// What /proc says of a process's start now.
struct process_start {
    enum class found { started, gone, unknown } what; // gone: no such process
    uint64_t start_time;                              // when `what` is started
};
process_start read_process_start(int32_t pid);

// The fields of /proc/<pid>/status the daemon judges by.
struct status_fields {
    // State: Z. That is the state of the main thread alone: a process whose main thread has
    // exited shows it while its other threads run on (see process_ended).
    bool zombie = false;
    uid_t real_uid = 0; // Uid: real, effective, saved, file system
    uid_t effective_uid = 0;
    uid_t saved_uid = 0;
    std::optional<gid_t> effective_gid = std::nullopt; // Gid: the second; nothing without it
    int threads = 0; // Threads: the thread group's count, the exited main thread in it; 0: none
    int namespace_levels = 0; // entries of NSpid: 1 in the namespace of this /proc, 0: none
};

// Whether the whole process has ended (a zombie not yet reaped): its main thread is a zombie
// and no other thread is left. A text without the thread count tells nothing: not ended. Pure.
bool process_ended(const status_fields& fields);

// The fields of a status text; nothing when its Uid: line is missing or malformed. Pure.
std::optional<status_fields> parse_status_fields(std::string_view status_text);

// /proc/<pid>/status read and parsed; nothing when the process is gone or cannot be read.
std::optional<status_fields> read_process_status(int32_t pid);

// The pid that the fdinfo text of a pidfd names ("Pid:" line): the pid in the namespace of the
// reader's /proc, -1 once the process has been reaped, 0 when it is not visible there; nothing
// when the text has no such line (the descriptor is no pidfd). Pure.
std::optional<int32_t> parse_fdinfo_pid(std::string_view fdinfo_text);

// The pid of the process that descriptor `fd` of this process names, from
// /proc/self/fdinfo/<fd>; nothing when `fd` is no pidfd or cannot be looked at, with errno
// set when the fdinfo could not be read (0 when it was read and holds no pid).
std::optional<int32_t> pidfd_pid(int fd);

// Whether `err` says that no descriptor could be had (EMFILE, ENFILE): a want of the daemon's,
// not a fact of the process it was looking at.
bool descriptors_exhausted(int err);

// A pidfd of process `pid`, close-on-exec, or -1 with errno set (ENOSYS before Linux 5.3,
// ESRCH for no such process, EMFILE when the daemon has no descriptor left).
int open_pidfd(int32_t pid);

// Whether the process that pidfd `fd` names has exited (zombie or reaped): the pidfd is then
// readable. Never blocks.
bool pidfd_exited(int fd);
