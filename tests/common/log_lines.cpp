/*
 * Turns captured log text into lines and compares their messages with printf formats. parse_log is
 * the base: it splits the text and strips the stamp, and the counting and collecting functions
 * walk its result. match_event runs a format backwards, recovering the text behind each
 * conversion, and event_fields wraps it for the event checks and counts; event_text goes the other
 * way, building a message from a format and values. Nothing here keeps state between calls.
 */
#include "log_lines.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr std::string_view PREFIX_TAIL = "] quelvarkd: "; // after "[HH:MM:SS"

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
} // namespace

std::optional<std::string_view> stamped_message(std::string_view line) {
    constexpr size_t STAMP = 9; // "[HH:MM:SS"
    // The size test comes first so that the fixed indexes stay in range: 9 stamp characters and a
    // 13-character tail make 22 the shortest match, which leaves an empty message.
    if (line.size() < STAMP + PREFIX_TAIL.size() || line[0] != '[' || line[3] != ':' ||
        line[6] != ':' || line.substr(STAMP, PREFIX_TAIL.size()) != PREFIX_TAIL)
        return std::nullopt;
    for (size_t i : {1, 2, 4, 5, 7, 8})
        if (!is_digit(line[i])) return std::nullopt;
    return line.substr(STAMP + PREFIX_TAIL.size());
}

std::vector<captured_line> parse_log(std::string_view captured) {
    std::vector<captured_line> lines;
    while (!captured.empty()) {
        size_t end = captured.find('\n');
        captured_line line;
        line.ended = end != std::string_view::npos;
        line.text = captured.substr(0, end);
        // The view points into line.text, so the message is copied into its own string before the
        // line is moved.
        std::optional<std::string_view> message = stamped_message(line.text);
        line.stamped = message.has_value();
        line.message = message ? std::string(*message) : line.text;
        lines.push_back(std::move(line));
        // The LF goes with its line, so a text of "a" and an LF gives one line, not a second empty
        // one; a further "b" gives a last line with ended false.
        captured.remove_prefix(end == std::string_view::npos ? captured.size() : end + 1);
    }
    return lines;
}

std::vector<std::string> log_messages(std::string_view captured) {
    std::vector<std::string> messages;
    for (captured_line& line : parse_log(captured))
        messages.push_back(std::move(line.message));
    return messages;
}

int count_lines(std::string_view log, std::string_view needle) {
    int count = 0;
    for (const captured_line& line : parse_log(log))
        count += line.text.find(needle) != std::string::npos;
    return count;
}

std::string event_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // The first pass only measures the length. It uses up args, so the second pass needs the copy
    // taken before it.
    int len = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

namespace {
enum class field_kind { number, text };

// The conversion at the front of `format` (after its '%'), which it consumes.
std::optional<field_kind> take_conversion(std::string_view& format) {
    // A flag, a width or another conversion is in neither list and yields nullopt, so a format
    // that uses one never matches.
    for (std::string_view conversion : {"d", "u", "zu"})
        if (format.starts_with(conversion)) {
            format.remove_prefix(conversion.size());
            return field_kind::number;
        }
    for (std::string_view conversion : {"s", ".*s"})
        if (format.starts_with(conversion)) {
            format.remove_prefix(conversion.size());
            return field_kind::text;
        }
    return std::nullopt;
}

bool match_event(std::string_view message, std::string_view format,
                 std::vector<std::string>& fields) {
    while (!format.empty()) {
        // A doubled percent stands for one in the message, so it uses up two characters of the
        // format and one of the text.
        if (format.front() != '%' || format.starts_with("%%")) {
            if (message.empty() || message.front() != format.front()) return false;
            size_t literal = format.starts_with("%%") ? 2 : 1;
            message.remove_prefix(1);
            format.remove_prefix(literal);
            continue;
        }
        format.remove_prefix(1);
        std::optional<field_kind> kind = take_conversion(format);
        if (!kind) return false;
        if (*kind == field_kind::number) {
            // digits marks where the digits must start, so a lone minus is rejected. A number
            // takes all the digits there are and is not retried shorter.
            size_t len = !message.empty() && message.front() == '-' ? 1 : 0;
            size_t digits = len;
            while (len < message.size() && is_digit(message[len]))
                ++len;
            if (len == digits) return false;
            fields.emplace_back(message.substr(0, len));
            message.remove_prefix(len);
            continue;
        }
        size_t before = fields.size();
        // Longest first, with the rest of the format matched recursively on what is left. For "%s
        // %s" against "a b c", lengths 5 and 4 fail and 3 fits, giving "a b" and "c". The length
        // runs down to 0, so a text may be empty; each failed try cuts the fields back to those
        // found before it.
        for (size_t len = message.size() + 1; len-- > 0;) {
            fields.emplace_back(message.substr(0, len));
            if (match_event(message.substr(len), format, fields)) return true;
            fields.resize(before);
        }
        return false;
    }
    return message.empty();
}
} // namespace

std::optional<std::vector<std::string>> event_fields(std::string_view message,
                                                     std::string_view format) {
    std::vector<std::string> fields;
    if (!match_event(message, format, fields)) return std::nullopt;
    return fields;
}

bool is_event(std::string_view message, std::string_view format) {
    return event_fields(message, format).has_value();
}

int count_events(std::string_view captured, std::string_view format) {
    int count = 0;
    for (const captured_line& line : parse_log(captured))
        count += is_event(line.message, format);
    return count;
}

bool is_any_event(std::string_view message, std::span<const char* const> formats) {
    for (const char* format : formats)
        if (is_event(message, format)) return true;
    return false;
}

// A line that fits several of the formats still counts once.
int count_events(std::string_view captured, std::span<const char* const> formats) {
    int count = 0;
    for (const captured_line& line : parse_log(captured))
        count += is_any_event(line.message, formats);
    return count;
}

std::vector<std::vector<std::string>> events_in(std::string_view captured,
                                                std::string_view format) {
    std::vector<std::vector<std::string>> found;
    for (const captured_line& line : parse_log(captured))
        if (std::optional<std::vector<std::string>> fields = event_fields(line.message, format))
            found.push_back(std::move(*fields));
    return found;
}

int count_messages(std::string_view captured, std::string_view message) {
    int count = 0;
    for (const captured_line& line : parse_log(captured))
        count += line.message == message;
    return count;
}

// The helpers from here on pass c_str() because a printf-style text conversion reads a char
// pointer, not a std::string.
std::string queued_event(size_t pending, const std::string& action) {
    return event_text(log_event::QUEUED, pending, action.c_str());
}
std::string replayed_event(const std::string& action) {
    return event_text(log_event::REPLAYED, action.c_str());
}
std::string superseded_event(const std::string& action) {
    return event_text(log_event::DROPPED_SUPERSEDED, action.c_str());
}
std::string stale_event(const std::string& action) {
    return event_text(log_event::DROPPED_STALE, action.c_str());
}
std::string dropped_refused_event(const std::string& action) {
    return event_text(log_event::DROPPED_REFUSED, action.c_str());
}
std::string shutting_down_event(size_t pending) {
    return event_text(log_event::SHUTTING_DOWN, pending);
}

std::string asked_by_event(unsigned uid, int pid) {
    return event_text(log_event::ASKED_BY, uid, pid);
}
