#pragma once

// The request lines the soak's clients send, with the replies each must get: valid TAG, UNTAG
// and MODE lines in the many spellings the protocol allows (each with the text the daemon
// writes the action down as), STATUS and PING, and malformed lines. Pure: no I/O.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

enum class request_kind { tag, untag, mode, status, ping, quit, malformed, after_quit };
inline constexpr int REQUEST_KIND_COUNT = 8;
const char* kind_name(request_kind kind);

enum class reply_rule {
    action, // "OK" or "OK queued (split-brain)"
    pong,   // "PONG"
    status, // "OK", the status text, "END"; or "ERR kernel unreachable (split-brain, N queued)"
    exact,  // the line in `exact`
};

struct expected_reply {
    reply_rule rule;
    std::string exact;
};

struct request {
    request_kind kind;
    std::string bytes;                   // as sent, its line end included
    std::vector<expected_reply> replies; // in order; none for QUIT, empty lines, after QUIT
    int32_t pid = 0;                     // TAG and UNTAG
    std::string action;                  // TAG, UNTAG, MODE: "TAG 812 mira", as the daemon logs it
};

// The request texts that the daemon's framing cuts `stream` into (lines of at most
// REQUEST_LINE_MAX bytes, each up to its first CR, LF or NUL), empty ones included. At the end of
// the stream the bytes after the last LF form a last line. Written here afresh rather than taken
// from the daemon's line_framing.h: it is the soak's own reading of the protocol, against which
// the daemon's replies are checked.
std::vector<std::string> request_texts(std::string_view stream, bool at_end_of_stream);

// Makes requests from a seeded generator.
class request_maker {
  public:
    explicit request_maker(uint64_t seed) : rng_(seed) {}

    request tag(int32_t pid);
    request untag(int32_t pid);
    request mode();
    request status();
    request ping();
    request quit();
    // A line that no client should send: each gets the error its text calls for (or nothing,
    // for an empty text), and none touches the kernel.
    request malformed();
    // Each line of the table that malformed() draws from, by index.
    static size_t bad_line_count();
    static request bad_line(size_t index);
    // A line longer than a request line, without blanks: answered "ERR unknown command" per
    // REQUEST_LINE_MAX-byte piece.
    request long_line();
    // A line sent after QUIT in the same write, which must never be served.
    request after_quit(int32_t pid);

    int uniform(int lo, int hi); // inclusive
    bool chance(double p);
    uint64_t next() { return rng_(); }

  private:
    std::mt19937_64 rng_;
};

// The agents the simulated module lists by default, as the soak's TAG lines name them.
inline constexpr const char* AGENT_WORDS[] = {
    "brood-00", "mira", "paintr", "MIRA", "Paintr", "BROOD-00", "1", "2", "3", "+2", "03"};

} // namespace soak
