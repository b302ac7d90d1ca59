// How a client's byte stream is cut into request lines, on arbitrary streams that arrive in
// arbitrary pieces.
//
// The first input byte seeds the sizes of the pieces (1 to 4096 bytes); the rest is the stream.
// It is cut twice: whole, as a connection that has everything at the end of its stream, and
// piece by piece as it arrives, through a buffer of the connection's size that keeps only what
// no line has taken. Checks beyond the sanitizers: both cuttings give the same lines; the lines
// put together are the stream; each is 1 to REQUEST_LINE_MAX bytes and holds a line feed only
// as its last byte, and a line without one is REQUEST_LINE_MAX bytes or the stream's last;
// a request text is a prefix of its line free of CR, LF and NUL, and is followed by one of them
// or by the line's end.

#include "fuzz_support.h"
#include "line_framing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {
// The connection's read buffer.
constexpr size_t BUFFER = 4096;

NO_COVERAGE_FEEDBACK bool is_terminator(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

NO_COVERAGE_FEEDBACK void check_line(std::string_view line, bool last) {
    if (line.empty() || line.size() > REQUEST_LINE_MAX) fail("a line of no or too many bytes");
    size_t lf = line.find('\n');
    if (lf != std::string_view::npos && lf + 1 != line.size()) fail("a line feed inside a line");
    if (lf == std::string_view::npos && line.size() != REQUEST_LINE_MAX && !last)
        fail("a short line without a line feed before the stream's end");
    std::string_view text = request_text(line);
    if (text.data() != line.data() || text.size() > line.size())
        fail("a request text that is no prefix of its line");
    for (char c : text)
        if (is_terminator(c)) fail("a request text holds CR, LF or NUL");
    if (text.size() < line.size() && !is_terminator(line[text.size()]))
        fail("a request text cut before no terminator");
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned seed = data[0];
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Whole. (The vector keeps its room from one input to the next.)
    static std::vector<std::string_view> whole;
    whole.clear();
    for (std::string_view rest = stream; !rest.empty();) {
        size_t length = next_line_length(rest, true);
        if (length == 0) fail("no line from bytes at the end of the stream");
        whole.push_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    size_t joined = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        check_line(whole[i], i + 1 == whole.size());
        if (whole[i].data() != stream.data() + joined) fail("the lines are not the stream");
        joined += whole[i].size();
    }
    if (joined != stream.size()) fail("the lines are not the whole stream");

    // Piece by piece, as the connection reads it.
    char buf[BUFFER];
    size_t begin = 0, end = 0, fed = 0, line = 0;
    for (;;) {
        std::string_view pending(buf + begin, end - begin);
        bool at_end = fed == stream.size();
        size_t length = next_line_length(pending, at_end);
        if (length == 0) {
            if (at_end) break;
            memmove(buf, buf + begin, end - begin);
            end -= begin;
            begin = 0;
            if (end == BUFFER) fail("the buffer is full and holds no line");
            seed = seed * 1103515245u + 12345u;
            size_t piece =
                std::min({size_t{1} + (seed >> 16) % BUFFER, BUFFER - end, stream.size() - fed});
            memcpy(buf + end, stream.data() + fed, piece);
            end += piece;
            fed += piece;
            continue;
        }
        if (line == whole.size() || pending.substr(0, length) != whole[line])
            fail("lines read piece by piece differ from the whole stream's");
        begin += length;
        ++line;
    }
    if (line != whole.size()) fail("lines read piece by piece are fewer");
    return 0;
}
