// libquelvark's reading of what the daemon sends, on any bytes: as a reply line, as a whole
// STATUS reply and as a line of a PENDING list.
//
// Checks beyond the sanitizers: a line is a refusal exactly when it begins with the word ERR,
// a success only when it begins with OK or is PONG, and never either when it holds a NUL; a
// count of pending actions is the number the line holds; a status text put back between the
// reply's head and tail gives the input; a pending line's age and action are what the line
// holds, its action within QUELVARK_ACTION_MAX bytes; a word (the bytes up to the first NUL) is
// one the library sends as one exactly when the daemon's argument reader reads it whole from a
// request line.

#include "commands.h"
#include "fuzz_support.h"
#include "line_framing.h"
#include "reply_reading.h"
#include "wire_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace libquelvark;

namespace {
NO_COVERAGE_FEEDBACK bool begins_with_word(std::string_view line, std::string_view word) {
    return line == word ||
           (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ');
}

// The digits of a decimal number without its leading zeros ("0" for zero).
NO_COVERAGE_FEEDBACK std::string_view significant(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    return digits;
}

NO_COVERAGE_FEEDBACK void check_line(std::string_view line) {
    size_t queued = SIZE_MAX;
    quelvark_result result = reply_line_result(line, &queued);
    bool has_nul = line.find('\0') != std::string_view::npos;
    bool refusal = is_refusal(result);
    if (refusal != (!has_nul && begins_with_word(line, REFUSAL_WORD)))
        fail("a refusal is not a line beginning with ERR");
    if ((result == QUELVARK_OK || result == QUELVARK_QUEUED) &&
        (has_nul || !(begins_with_word(line, OK_LINE) || line == PONG_LINE)))
        fail("a success is not a line beginning with OK, nor PONG");
    if (!refusal && result != QUELVARK_OK && result != QUELVARK_QUEUED &&
        result != QUELVARK_MALFORMED_REPLY)
        fail("a line means something no line can");
    if (result != QUELVARK_ERR_KERNEL_UNREACHABLE) {
        if (queued != SIZE_MAX) fail("a count was read from a line without one");
        return;
    }
    size_t first = line.find_first_of("0123456789");
    size_t end = line.find_first_not_of("0123456789", first);
    if (first == std::string_view::npos || end == std::string_view::npos)
        fail("an unreachable reply without its count");
    fixed_text<24> count;
    count << queued;
    if (significant(line.substr(first, end - first)) != count.view())
        fail("the count is not the line's");
}

NO_COVERAGE_FEEDBACK void check_status(std::string_view reply) {
    std::optional<std::string_view> text = whole_status_text(reply);
    if (!text) return;
    if (reply.size() != STATUS_REPLY_HEAD.size() + text->size() + STATUS_REPLY_TAIL.size() ||
        !reply.starts_with(STATUS_REPLY_HEAD) || !reply.ends_with(STATUS_REPLY_TAIL) ||
        reply.substr(STATUS_REPLY_HEAD.size(), text->size()) != *text)
        fail("the status text is not what lies between the head and the tail");
}

NO_COVERAGE_FEEDBACK void check_pending(std::string_view line) {
    quelvark_pending_action action{-1, "untouched"};
    if (!read_pending_line(line, action)) {
        if (action.seconds != -1 || strcmp(action.action, "untouched") != 0)
            fail("a line that is not listed changed the record");
        return;
    }
    size_t blank = line.find(' ');
    std::string_view age = line.substr(0, blank);
    fixed_text<24> seconds;
    if (action.seconds >= 0) seconds << action.seconds;
    if (age.empty() || age.find_first_not_of("0123456789") != std::string_view::npos ||
        action.seconds < 0 || significant(age) != seconds.view())
        fail("the age is not the line's");
    size_t length = strnlen(action.action, sizeof action.action);
    if (length == 0 || length > QUELVARK_ACTION_MAX ||
        line.substr(blank + 1) != std::string_view(action.action, length))
        fail("the action is not the line's");
}

// A word the library sends as one (a C string: the bytes up to the first NUL) is one the daemon
// reads whole from its request line, and no other is.
NO_COVERAGE_FEEDBACK void check_word(std::string_view bytes) {
    std::string_view word = bytes.substr(0, bytes.find('\0'));
    if (word.empty()) return;
    std::optional<arg_word> read = parse_mode_args(request_text(word));
    if (sends_as_one_word(word) != (read && std::string_view(read->text) == word))
        fail("a word sent as one is not read whole, or one read whole is not sent");
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_line(bytes);
    check_status(bytes);
    check_pending(bytes);
    check_word(bytes);
    return 0;
}
