#include "log_lines.h"

namespace {
constexpr std::string_view PREFIX_TAIL = "] quelvarkd: "; // after "[HH:MM:SS"

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
} // namespace

std::optional<std::string_view> stamped_message(std::string_view line) {
    constexpr size_t STAMP = 9; // "[HH:MM:SS"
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
        std::optional<std::string_view> message = stamped_message(line.text);
        line.stamped = message.has_value();
        line.message = message ? std::string(*message) : line.text;
        lines.push_back(std::move(line));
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
