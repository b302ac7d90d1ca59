#pragma once

#include <cstddef>
#include <string_view>

struct daemon_state;

// Access to the kernel module's control files under the configured proc_base: `tag`, `untag`
// and `mode` are written, `status` is read. Every access is one open, one write or read call,
// and one close, so a module that is unloaded and loaded again is found at the next access. A
// call that a signal interrupts before it has done anything is made again, a few times at most.
//
// This module owns the state's kernel_ok: the reachability calls below are the only code that
// changes it, and each change is logged once, by the access or probe that makes it.

// The longest control file path, "<proc_base>/<name>".
inline constexpr size_t PROC_PATH_MAX = 255;

// Whether every control file's path fits PROC_PATH_MAX for this directory. A directory that
// does not fit is refused at start-up rather than failing every access.
bool proc_base_fits(const char* proc_base);

// Fills `buf` with "<proc_base>/<name>", never writing more than `cap` bytes.
void proc_path(const char* proc_base, char* buf, size_t cap, const char* name);

// Writes `payload` to the control file `name` in one call.
// - taken: the kernel took it, even in part; ends split-brain.
// - refused: the file was opened but the write failed with EINVAL: the module is there and
//   rejects this payload, which no retry will change. Logged; kernel_ok is left as it was.
// - unreachable: the open or the write failed otherwise; enters split-brain.
enum class kernel_write { taken, refused, unreachable };
kernel_write proc_write(daemon_state& state, const char* name, std::string_view payload);

// One read of at most cap-1 bytes from the control file `name`, NUL-terminated. Returns the
// count read, or -1 when the file cannot be opened or read. Neither logs nor touches kernel_ok.
int proc_read(const char* proc_base, const char* name, char* buf, size_t cap);

// The kernel's reachability as an access or a probe (the agent refresh) found it: each logs its
// message only when it changes kernel_ok.
void kernel_unreachable(daemon_state& state, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void kernel_reachable(daemon_state& state, const char* message);
