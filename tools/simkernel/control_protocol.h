#pragma once

// The simulator's control protocol: one request per line on its control socket, each answered
// by one reply (a single line, or "OK", some lines and "END"). Pure: the server feeds it bytes
// and sends back what it returns. The requests are listed in tools/simkernel/README.md.

#include "sim_module.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace simkernel {

inline constexpr size_t CONTROL_LINE_MAX = 4096; // longer request lines are refused whole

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
