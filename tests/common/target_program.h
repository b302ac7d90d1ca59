#pragma once

// The programs this build made (the daemon, the client), as the tests start them. A cross
// build's programs run on this machine under a user-mode emulator (qemu-user), as ctest runs
// the tests themselves. The emulator runs in the program's own process: the pid a test starts
// is the program's, and signals and descriptors are the program's.

#include "child_process.h"

#include <string>
#include <vector>

// The command line that starts `program` (its path): the emulator's words, if any, then it.
std::vector<std::string> target_command(const std::string& program);

// How the tests and the soak start quelvarkd: `program` (its path) run as target_command runs
// it, after `prefix` (a launcher) when given, with `args`, its standard error to `log_path`.
// The `env` entries ("NAME=value") are added, and the variables by which it would take its
// kernel directory, socket, runtime directory, service manager or a socket handed over from
// the test's own environment are removed unless given.
child_spec quelvarkd_launch(const std::string& program, const std::vector<std::string>& args,
                            const std::string& log_path, const std::vector<std::string>& env = {},
                            const std::vector<std::string>& prefix = {});

// A copy of `program` in `dir` (made at the first call), executable by everyone, for a test that
// runs it as another user: the build tree may lie in a directory that only its owner can enter (a
// home directory, a mktemp -d), where `dir`, a directory of the test's that it opened to others,
// does not.
std::string copy_for_other_users(const std::string& program, const std::string& dir);

// Whether this build's programs run under an emulator. qemu-user keeps two real-time signals
// for itself and shifts the others: a real-time signal sent from here reaches the program as
// another one, or ends it.
bool target_is_emulated();
