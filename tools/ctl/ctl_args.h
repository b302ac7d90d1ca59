#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Checks of what a user types, done before anything is sent to the daemon. Every value that
// passes can be put on a request line without starting a second one. Pure: no I/O.

inline constexpr int32_t CTL_PID_MAX = INT32_MAX; // pids run from 1 to this
inline constexpr size_t CTL_AGENT_MAX = 31;       // the daemon cuts a longer agent; refused here
inline constexpr int CTL_TIMEOUT_DEFAULT_S = 3;   // each wait: connect, being served, a reply
inline constexpr int CTL_TIMEOUT_MAX_S = 3600;

// A process id: decimal digits only (leading zeros allowed, no sign), from 1 to CTL_PID_MAX.
std::optional<int32_t> parse_pid(std::string_view text);

// Why `agent` cannot be sent as an agent argument (empty, too long, white space or another
// control byte), or an empty string when it can.
std::string agent_problem(std::string_view agent);

// "phone" or "gaming", exactly.
bool is_mode(std::string_view word);

// `text` for a message or a listing: control bytes shown as \n, \t, \r or \xHH.
std::string printable(std::string_view text);

// The options before the command word: --sock=PATH (or --sock PATH), --timeout=SECONDS,
// --help, --version. The socket path is chosen as the daemon chooses it: the last --sock,
// else QUELVARK_SOCK (`env_sock`, null when unset), else the default.
struct global_options {
    std::string sock_path;
    int timeout_s = CTL_TIMEOUT_DEFAULT_S;
    bool help = false;
    bool version = false;
    size_t command_at = 0; // index of the command word in the arguments; their count if none
};

// Returns nullopt and sets `problem` on an unknown option or a bad value.
std::optional<global_options> parse_global_options(std::span<const std::string_view> args,
                                                   const char* env_sock, std::string& problem);

// Whether `arg` asks for help ("--help" or "-h").
bool is_help_option(std::string_view arg);

// The arguments of `run`: AGENT, the options --mode=MODE (or --mode MODE), --strict and
// --help in any order, then PROGRAM and its arguments, after "--" or from the first word
// that is not an option after AGENT.
struct run_options {
    std::string agent;
    std::string mode; // empty: the mode is left alone
    bool strict = false;
    bool help = false;     // the rest was not checked
    size_t program_at = 0; // index of PROGRAM in the arguments
};

// Returns nullopt and sets `problem` when an argument is missing, unknown or not valid.
std::optional<run_options> parse_run_args(std::span<const std::string_view> args,
                                          std::string& problem);
