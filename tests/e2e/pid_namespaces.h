#pragma once

// Commands run as the first process of a new pid namespace, for the tests of clients that name
// processes from another pid namespace than the daemon's.

#include <string>
#include <vector>

// The words that run a command as the first process of a new pid namespace with a /proc of its
// own (in a mount namespace of its own, which goes with it). --kill-child: the namespace ends
// when unshare, the test's child, is killed by its pid.
std::vector<std::string> in_new_pid_namespace();

// Why no pid namespace can be made here, or an empty string when one can.
std::string pid_namespace_refusal();
