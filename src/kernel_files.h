#pragma once

#include <cstddef>
#include <cstdint>

// Access to the kernel module's control files under proc_base: `tag`, `untag` and `mode` are
// written, `status` is read. Every access is one open, one write or read call, and one close,
// so a module that is unloaded and loaded again is found at the next access. A call that a
// signal interrupts before it has done anything is made again.

// false while the kernel is unreachable ("split-brain"). Only proc_write and the agent refresh
// change it, and each change is logged once by the access that makes it.
extern bool kernel_ok;

// Capacity of a control file's path: "<proc_base>/<name>" and its NUL.
inline constexpr size_t PROC_PATH_MAX = 256;

// Whether every control file's path fits PROC_PATH_MAX for this directory. A directory that
// does not fit is refused at start-up rather than failing every access.
bool proc_base_fits(const char* base);

// Fills `buf` with "<proc_base>/<name>", never writing more than `cap` bytes.
void proc_path(char* buf, uint64_t cap, const char* name);

// Writes `payload` (without its NUL) to the control file `name` in one call. Returns 0 when
// the kernel took it, even in part, and -1 when the open or the write failed; any failure
// counts as unreachability and enters split-brain.
int proc_write(const char* name, const char* payload);

// One read of at most cap-1 bytes from the control file `name`, NUL-terminated. Returns the
// count read, or -1 when the file cannot be opened or read. Neither logs nor touches kernel_ok.
int proc_read(const char* name, char* buf, uint64_t cap);
