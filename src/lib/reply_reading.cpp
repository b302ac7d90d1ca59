/*
 * Turns the daemon's reply bytes into results and values by comparing them with the protocol's own
 * texts. A reply line is tried against whole fixed lines first, then by its first word, then
 * against the forms that carry a value between two constant ends. Status texts and pending lines
 * are cut out in the same way, by checking both ends or the separator before taking what lies
 * between. The views handed back point into the caller's bytes, so they last no longer than those
 * do.
 */
#include "reply_reading.h"

#include "field_scanner.h"
#include "wire_protocol.h"

#include <cstdint>
#include <cstring>

namespace libquelvark {
namespace {
// The front and the back of a text, without string_view's throwing members.
bool has_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text.data(), prefix.size()) == prefix;
}
bool has_suffix(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() &&
           std::string_view(text.data() + text.size() - suffix.size(), suffix.size()) == suffix;
}
// `word` alone, or `word` and a blank at the front of `line`.
bool begins_with_word(std::string_view line, std::string_view word) {
    // The blank after the word is required so that a longer word does not pass: with "OK", both
    // "OK" and "OK x" match, but "OKAY" does not.
    return line == word ||
           (has_prefix(line, word) && line.size() > word.size() && line[word.size()] == ' ');
}

// The two ends of a reply that carries one value, its format split at its conversion.
struct reply_form {
    std::string_view before, after;
};
// Evaluated for the constants below while compiling, which is why substr may appear here. The
// conversion itself belongs to neither end, and the back end loses its line feed, as the received
// lines have.
constexpr reply_form form_of(std::string_view format, std::string_view conversion) {
    size_t at = format.find(conversion);
    return {format.substr(0, at), reply_line(format.substr(at + conversion.size()))};
}
constexpr reply_form UNKNOWN_AGENT_FORM = form_of(UNKNOWN_AGENT_REPLY, "%s");
constexpr reply_form UNKNOWN_MODE_FORM = form_of(UNKNOWN_MODE_REPLY, "%s");
constexpr reply_form STATUS_UNREACHABLE_FORM = form_of(STATUS_UNREACHABLE_REPLY, "%zu");

// The value between the ends of `form` in `line`, when the line has that form.
std::optional<std::string_view> value_in(std::string_view line, const reply_form& form) {
    // The lengths are added so that the two ends cannot share bytes: with ends "ab" and "bc", the
    // line "abc" matches both but is too short. A line of exactly both ends gives an empty value,
    // not nullopt.
    if (line.size() < form.before.size() + form.after.size() || !has_prefix(line, form.before) ||
        !has_suffix(line, form.after))
        return std::nullopt;
    return std::string_view(line.data() + form.before.size(),
                            line.size() - form.before.size() - form.after.size());
}

// One or more decimal digits whose value fits `limit`.
std::optional<uint64_t> digits_value(std::string_view digits, uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so value never passes limit or wraps. With a limit of 255 and
        // value 25, a 5 is taken since (255 - 5) / 10 is 25, while a 6 is refused since (255 - 6)
        // / 10 is 24. The limit must be at least 9, or limit - digit could wrap.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct fixed_reply {
    std::string_view line;
    quelvark_result result;
};
// These match as whole lines, byte for byte. The three usage replies share one result, so a caller
// who needs to tell them apart must read the line itself.
constexpr fixed_reply FIXED_REPLIES[] = {
    {reply_line(PONG_REPLY), QUELVARK_OK},
    {reply_line(QUEUED_REPLY), QUELVARK_QUEUED},
    {reply_line(UNKNOWN_COMMAND_REPLY), QUELVARK_ERR_UNKNOWN_COMMAND},
    {reply_line(TAG_USAGE_REPLY), QUELVARK_ERR_BAD_ARGS},
    {reply_line(UNTAG_USAGE_REPLY), QUELVARK_ERR_BAD_ARGS},
    {reply_line(MODE_USAGE_REPLY), QUELVARK_ERR_BAD_ARGS},
    {reply_line(KERNEL_REFUSED_REPLY), QUELVARK_ERR_KERNEL_REFUSED},
    {reply_line(PERMISSION_DENIED_REPLY), QUELVARK_ERR_PERMISSION_DENIED},
    {reply_line(PID_NAMESPACE_REPLY), QUELVARK_ERR_PID_NAMESPACE_DIFFERS},
    {reply_line(NO_SUCH_PROCESS_REPLY), QUELVARK_ERR_NO_SUCH_PROCESS},
    {reply_line(BAD_DESCRIPTOR_REPLY), QUELVARK_ERR_BAD_DESCRIPTOR},
    {reply_line(QUEUE_FULL_REPLY), QUELVARK_ERR_QUEUE_FULL},
};
} // namespace

quelvark_result reply_line_result(std::string_view line, size_t* queued) {
    // Such a line would look shorter through the C string that quelvark_reply() returns than it
    // does here.
    if (line.find('\0') != std::string_view::npos) return QUELVARK_MALFORMED_REPLY;
    for (const fixed_reply& fixed : FIXED_REPLIES)
        if (line == fixed.line) return fixed.result;
    // Text after the OK word and a blank is accepted and ignored.
    if (begins_with_word(line, OK_LINE)) return QUELVARK_OK;
    if (!begins_with_word(line, REFUSAL_WORD)) return QUELVARK_MALFORMED_REPLY;
    if (value_in(line, UNKNOWN_AGENT_FORM)) return QUELVARK_ERR_UNKNOWN_AGENT;
    if (value_in(line, UNKNOWN_MODE_FORM)) return QUELVARK_ERR_UNKNOWN_MODE;
    if (std::optional<std::string_view> count = value_in(line, STATUS_UNREACHABLE_FORM)) {
        // A count that is not all digits or does not fit size_t leaves *queued alone, and the line
        // falls through to the unknown refusal.
        if (std::optional<uint64_t> value = digits_value(*count, SIZE_MAX)) {
            if (queued) *queued = static_cast<size_t>(*value);
            return QUELVARK_ERR_KERNEL_UNREACHABLE;
        }
    }
    return QUELVARK_ERR_OTHER;
}

std::optional<std::string_view> whole_status_text(std::string_view reply) {
    constexpr std::string_view head = STATUS_REPLY_HEAD;
    constexpr std::string_view tail = STATUS_REPLY_TAIL;
    // With the head "OK\n" and the tail "\nEND\n", the 7 bytes "OK\nEND\n" match both by sharing a
    // line feed; the sum of 8 rejects them.
    if (reply.size() < head.size() + tail.size() || !has_prefix(reply, head) ||
        !has_suffix(reply, tail))
        return std::nullopt;
    return std::string_view(reply.data() + head.size(), reply.size() - head.size() - tail.size());
}

bool read_pending_line(std::string_view line, quelvark_pending_action& out) {
    size_t blank = line.find(' ');
    // A blank at the front means no seconds, and no blank means no action. "12 TAG 812 mira"
    // splits at 2 into 12 and "TAG 812 mira".
    if (blank == 0 || blank == std::string_view::npos) return false;
    std::optional<uint64_t> seconds =
        digits_value(std::string_view(line.data(), blank), static_cast<uint64_t>(INT64_MAX));
    std::string_view action(line.data() + blank + 1, line.size() - blank - 1);
    if (!seconds || action.empty() || action.size() > QUELVARK_ACTION_MAX ||
        action.find('\0') != std::string_view::npos)
        return false;
    // Nothing is written before this point, which keeps `out` unchanged for a rejected line. The
    // limit given to digits_value keeps the cast from turning negative.
    out.seconds = static_cast<int64_t>(*seconds);
    memcpy(out.action, action.data(), action.size());
    out.action[action.size()] = '\0';
    return true;
}

bool sends_as_one_word(std::string_view word) {
    if (word.size() > WORD_MAX) return false; // the daemon would read only its first WORD_MAX
    // A separator inside the word would split it into two arguments, and a line feed would end the
    // request early.
    for (char c : word)
        if (ARG_SPACE.has(c) || c == '\r' || c == '\n') return false;
    return true;
}

} // namespace libquelvark
