#pragma once

// The simulator's control protocol: one request per line on its control socket, each answered
// by one reply (a single line, or "OK", some lines and "END"). Pure: the server feeds it bytes
// and sends back what it returns. What each request does: tools/simkernel/README.md.

#include "sim_module.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace simkernel {

inline constexpr size_t CONTROL_LINE_MAX = 4096; // longer request lines are refused whole

// The requests, each listed once: its word (in any case on the wire), the arguments that HELP
// and a refusal of its form show, and whether it changes the module (the server logs those).
enum class control_request : unsigned char {
    ping,
    help,
    state,
    status,
    journal,
    unload,
    load,
    agents,
    param,
    fail,
    deny,
    short_write,
    delay,
    reset,
    quit,
};
struct control_request_form {
    std::string_view word;
    std::string_view arguments;
    bool changes_state;
    control_request request;
};
inline constexpr std::array<control_request_form, 15> CONTROL_REQUESTS{{
    {"PING", "", false, control_request::ping},
    {"HELP", "", false, control_request::help},
    {"STATE", "", false, control_request::state},
    {"STATUS", "", false, control_request::status},
    {"JOURNAL", "", false, control_request::journal},
    {"UNLOAD", "", true, control_request::unload},
    {"LOAD", "", true, control_request::load},
    {"AGENTS", "[ID:NAME:ROLE...]", true, control_request::agents},
    {"PARAM", "NAME [VALUE]", true, control_request::param},
    {"FAIL", "FILE ERRNO|off [COUNT]", true, control_request::fail},
    {"DENY", "FILE [ERRNO]|off", true, control_request::deny},
    {"SHORT", "FILE BYTES|off", true, control_request::short_write},
    {"DELAY", "FILE MS|off", true, control_request::delay},
    {"RESET", "", true, control_request::reset},
    {"QUIT", "", false, control_request::quit},
}};

// The request that `word` names, in any case; null for none.
const control_request_form* find_control_request(std::string_view word);

// Whether the request on `line` changes the module: an unknown one is taken to (it is logged).
bool changes_state(std::string_view line);

struct control_reply {
    std::string text;   // what to send, line ends included; empty for an empty line or QUIT
    bool close = false; // QUIT: close the connection once the reply has left
};

// Runs one request line (without its line end; a CR before it is allowed) against `module`.
control_reply run_control_line(sim_module& module, std::string_view line);

// Cuts a connection's byte stream into request lines at LF.
class line_reader {
  public:
    void feed(std::string_view bytes) { pending_.append(bytes); }
    // The next complete line without its LF. A line longer than CONTROL_LINE_MAX comes out as
    // the request "\x01too-long" once, and its bytes are dropped up to its LF.
    std::optional<std::string> next_line();
    // At end of input: the last line when it had no LF, then nothing.
    std::optional<std::string> last_line();

  private:
    std::string pending_;
    bool skipping_ = false; // inside a line that was too long
};

} // namespace simkernel
