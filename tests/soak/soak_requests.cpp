/*
 * Builds each request as the exact bytes to send together with the replies to expect, so a sender
 * need not parse its own line to check the answer. The request_maker methods pick a spelling at
 * random and pass it to action_request() or other_request(), which fill in the request. Malformed
 * lines come from a fixed table or from long_line(), which runs its bytes through request_texts()
 * to learn how many errors are due. Random draws all advance the one generator, so a seed repeats
 * its requests only if the same calls come in the same order.
 */
#include "soak_requests.h"

#include "daemon_facts.h"
#include "wire_protocol.h"

#include <iterator>

namespace soak {

namespace {
const std::string BAD_TAG(reply_line(TAG_USAGE_REPLY));
const std::string BAD_UNTAG(reply_line(UNTAG_USAGE_REPLY));
const std::string BAD_MODE(reply_line(MODE_USAGE_REPLY));
const std::string UNKNOWN(reply_line(UNKNOWN_COMMAND_REPLY));

// `replies` is empty for a line that must get no answer at all.
struct bad_line {
    std::string bytes;
    std::vector<std::string> replies;
};

// Lines with no effect on the kernel, and their replies.
const std::vector<bad_line>& bad_lines() {
    // Built on the first call, from copies of the constants above, which must be set up by then.
    // Entries with a NUL inside pass their length, 6 and 20 bytes, because a plain literal would
    // end at the NUL. 2147483648 is one more than an int32_t holds.
    static const std::vector<bad_line> lines = {
        {"TAG\n", {UNKNOWN}},
        {"TAG \n", {BAD_TAG}},
        {"TAG 4242\n", {BAD_TAG}},
        {"TAG abc mira\n", {BAD_TAG}},
        {"TAG 0 mira\n", {BAD_TAG}},
        {"TAG -5 mira\n", {BAD_TAG}},
        {"TAG 2147483648 mira\n", {BAD_TAG}},
        {"TAG 99999999999999999999 mira\n", {BAD_TAG}},
        {"TAG 4242 nobody\n", {"ERR unknown agent 'nobody'"}},
        {"TAG 4242 4\n", {"ERR unknown agent '4'"}},
        {"TAG 4242 0\n", {"ERR unknown agent '0'"}},
        {"TAG 4242 -1\n", {"ERR unknown agent '-1'"}},
        {"TAG 4242 " + std::string(WORD_MAX + 9, 'm') + "\n",
         {"ERR unknown agent '" + std::string(WORD_MAX, 'm') + "'"}},
        {"TAG\t4242 mira\n", {UNKNOWN}},
        {"tag 4242 mira\n", {UNKNOWN}},
        {"UNTAG\n", {UNKNOWN}},
        {"UNTAG \n", {BAD_UNTAG}},
        {"UNTAG x\n", {BAD_UNTAG}},
        {"UNTAG 0\n", {BAD_UNTAG}},
        {"UNTAG -1\n", {BAD_UNTAG}},
        {"UNTAG 2147483648\n", {BAD_UNTAG}},
        {"MODE\n", {UNKNOWN}},
        {"MODE \n", {BAD_MODE}},
        {"MODE turbo\n", {"ERR unknown mode 'turbo' (want phone|gaming)"}},
        {"MODE PHONE\n", {"ERR unknown mode 'PHONE' (want phone|gaming)"}},
        {"MODE phone\x01\n", {"ERR unknown mode 'phone\x01' (want phone|gaming)"}},
        {"STATUS now\n", {UNKNOWN}},
        {" PING\n", {UNKNOWN}},
        {"PING \n", {UNKNOWN}},
        {"ping\n", {UNKNOWN}},
        {"QUIT now\n", {UNKNOWN}},
        {"HELLO\n", {UNKNOWN}},
        {"\xff\xfe\xc3\x28 invalid utf-8\n", {UNKNOWN}},
        {"\x01\x02\x7f\n", {UNKNOWN}},
        {"\n", {}},
        {"\r\n", {}},
        {std::string("\0PING\n", 6), {}},
        {std::string("HELLO\0TAG 4242 mira\n", 20), {UNKNOWN}},
    };
    return lines;
}

// The spelling goes in `bytes`, the plain form in `action`. `exact` stays empty because the action
// rule accepts either of two replies.
request action_request(request_kind kind, std::string bytes, int32_t pid, std::string action) {
    return request{kind, std::move(bytes), {{reply_rule::action, {}}}, pid, std::move(action)};
}

// Sets pid 0 and no action text, as these requests ask for no write; after_quit() fills in its pid
// afterwards.
request other_request(request_kind kind, std::string bytes, std::vector<expected_reply> replies) {
    return request{kind, std::move(bytes), std::move(replies), 0, {}};
}

// Tells whether a word placed straight after a number starts with a digit or '+'; false for an
// empty word.
bool starts_with_digit_or_sign(std::string_view word) {
    return !word.empty() && ((word[0] >= '0' && word[0] <= '9') || word[0] == '+');
}
} // namespace

const char* kind_name(request_kind kind) {
    switch (kind) {
    case request_kind::tag:
        return "TAG";
    case request_kind::untag:
        return "UNTAG";
    case request_kind::mode:
        return "MODE";
    case request_kind::status:
        return "STATUS";
    case request_kind::ping:
        return "PING";
    case request_kind::quit:
        return "QUIT";
    case request_kind::malformed:
        return "malformed";
    case request_kind::after_quit:
        return "after QUIT (unserved)";
    }
    // Reached only by a value that is no enumerator. With no `default` in the switch, the compiler
    // can warn about a new kind that has no name.
    return "?";
}

// Cuts at an LF within the next REQUEST_LINE_MAX bytes, or else after that many bytes. If the
// limit were 8, "abcdefghij\n" would give "abcdefgh" and "ij", and "abcdefgh\n" would give
// "abcdefgh" and an empty text for the LF left over.
std::vector<std::string> request_texts(std::string_view stream, bool at_end_of_stream) {
    std::vector<std::string> texts;
    while (!stream.empty()) {
        std::string_view window = stream.substr(0, REQUEST_LINE_MAX);
        size_t lf = window.find('\n');
        size_t length = lf != std::string_view::npos ? lf + 1 : window.size();
        // A short tail without an LF may still grow, so it yields no text until the stream has
        // ended.
        if (lf == std::string_view::npos && window.size() < REQUEST_LINE_MAX && !at_end_of_stream)
            break;
        std::string_view line = stream.substr(0, length);
        // The explicit length 3 keeps the NUL in the search set. Without a match, the whole line
        // is the text.
        texts.emplace_back(line.substr(0, line.find_first_of(std::string_view("\r\n\0", 3))));
        stream.remove_prefix(length);
    }
    return texts;
}

// Needs lo <= hi. The standard fixes the output of mt19937_64 but not that of the distributions,
// so a seed may give other requests with another standard library.
int request_maker::uniform(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
}

bool request_maker::chance(double p) {
    return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

// The action text is the same whatever the spelling: for pid 812 and mira, case 2 sends "TAG
// 000812 mira" and records "TAG 812 mira". The agent word is recorded as drawn, so "MIRA" and "+2"
// stay as they are.
request request_maker::tag(int32_t pid) {
    std::string word = AGENT_WORDS[uniform(0, std::size(AGENT_WORDS) - 1)];
    std::string p = std::to_string(pid);
    std::string bytes;
    switch (uniform(0, 8)) {
    case 0:
        bytes = "TAG  " + p + " \t " + word + "\n";
        break;
    case 1:
        bytes = "TAG +" + p + " " + word + "\n";
        break;
    case 2:
        bytes = "TAG 000" + p + " " + word + "\n";
        break;
    case 3: // the agent may follow the digits directly
        // "TAG 812mira" is clear, but "03" joined to 812 would read as pid 81203, so a digit gets
        // a blank before it. A '+' ends the number by itself: "TAG 812+2".
        bytes = "TAG " + p + (starts_with_digit_or_sign(word) && word[0] != '+' ? " " : "") + word +
                "\n";
        break;
    case 4:
        bytes = "TAG " + p + " " + word + " and words after it\n";
        break;
    case 5:
        bytes = "TAG " + p + " " + word + "\r\n";
        break;
    case 6:
        // The length 6 counts the leading NUL and the LF; without it the literal would be empty
        // and the line would lose its end.
        bytes = std::string("TAG ") + p + " " + word + std::string("\0junk\n", 6);
        break;
    case 7:
        bytes = "TAG " + p + "\v" + word + "\f\n";
        break;
    default:
        bytes = "TAG " + p + " " + word + "\n";
    }
    return action_request(request_kind::tag, bytes, pid, "TAG " + p + " " + word);
}

request request_maker::untag(int32_t pid) {
    std::string p = std::to_string(pid);
    // Whichever spelling is drawn, the action is the same; a variant added here is picked up
    // through std::size.
    const std::string variants[] = {"UNTAG " + p + "\n", "UNTAG 00" + p + "\n",
                                    "UNTAG +" + p + " trailing\n", "UNTAG \t" + p + "\r\n"};
    return action_request(request_kind::untag, variants[uniform(0, std::size(variants) - 1)], pid,
                          "UNTAG " + p);
}

request request_maker::mode() {
    std::string name(MODE_NAMES[uniform(0, std::size(MODE_NAMES) - 1)]);
    const std::string variants[] = {"MODE " + name + "\n", "MODE \t" + name + "\n",
                                    "MODE " + name + " please\n", "MODE " + name + "\r\n"};
    return action_request(request_kind::mode, variants[uniform(0, std::size(variants) - 1)], 0,
                          "MODE " + name);
}

request request_maker::status() {
    return other_request(request_kind::status, chance(0.8) ? "STATUS\n" : "STATUS\r\n",
                         {{reply_rule::status, {}}});
}

request request_maker::ping() {
    // The NUL cuts the third variant's text to "PING", so it still earns a PONG, whereas "PING "
    // with a blank is in the table of bad lines.
    const std::string variants[] = {"PING\n", "PING\r\n", std::string("PING\0 junk\n", 11)};
    return other_request(request_kind::ping, variants[uniform(0, std::size(variants) - 1)],
                         {{reply_rule::pong, {}}});
}

request request_maker::quit() {
    return other_request(request_kind::quit, chance(0.5) ? "QUIT\n" : "QUIT\r\n", {});
}

request request_maker::malformed() {
    if (chance(0.1)) return long_line();
    return bad_line(static_cast<size_t>(uniform(0, bad_line_count() - 1)));
}

size_t request_maker::bad_line_count() {
    return bad_lines().size();
}

request request_maker::bad_line(size_t index) {
    // The word `struct` is needed: inside the class, plain bad_line means this method. at() throws
    // std::out_of_range for an index past the table.
    const struct bad_line& line = bad_lines().at(index);
    request out = other_request(request_kind::malformed, line.bytes, {});
    for (const std::string& text : line.replies)
        out.replies.push_back({reply_rule::exact, text});
    return out;
}

request request_maker::long_line() {
    // No blanks, no upper case, no CR, LF or NUL: no piece can be a command.
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789#-_.\x80\xfe";
    size_t length = static_cast<size_t>(uniform(1000, 5000));
    std::string bytes = "#";
    while (bytes.size() < length)
        bytes += ALPHABET[uniform(0, ALPHABET.size() - 1)];
    bytes += "\n";
    request out = other_request(request_kind::malformed, bytes, {});
    // The closing LF leaves no unfinished tail, so `false` loses nothing. When the length is a
    // multiple of the limit, the LF forms a piece of its own with an empty text, which gets no
    // reply: 2000 bytes at a limit of 1000 would mean two errors, not three.
    for (const std::string& text : request_texts(bytes, false))
        if (!text.empty()) out.replies.push_back({reply_rule::exact, UNKNOWN});
    return out;
}

request request_maker::after_quit(int32_t pid) {
    request out =
        other_request(request_kind::after_quit, "UNTAG " + std::to_string(pid) + "\nPING\n", {});
    // The pid is kept although `action` and `replies` stay empty: neither an effect nor an answer
    // is expected.
    out.pid = pid;
    return out;
}

} // namespace soak
