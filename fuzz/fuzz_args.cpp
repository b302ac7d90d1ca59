// The argument readers of TAG, UNTAG and MODE on arbitrary argument text.
//
// The readers run on the raw input for the sanitizers' sake, then on what a request line can
// carry to them (its text ends at the first CR, LF or NUL) for these checks: a word is
// NUL-terminated, 1 to WORD_MAX bytes, without white space, and is a prefix of the text after the
// white space it skipped; TAG and UNTAG agree on the pid; and what was read, written back as "<pid>
// <word>", reads back the same.

#include "commands.h"
#include "fuzz_support.h"
#include "line_framing.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {
NO_COVERAGE_FEEDBACK bool is_arg_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

NO_COVERAGE_FEEDBACK void check_word(const arg_word& word) {
    size_t len = strnlen(word.text, sizeof word.text);
    if (len == 0 || len > WORD_MAX) fail("a word is empty or unterminated");
    for (size_t i = 0; i < len; ++i)
        if (is_arg_space(word.text[i])) fail("a word holds white space");
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    (void)parse_tag_args(raw);
    (void)parse_untag_args(raw);
    (void)parse_mode_args(raw);

    std::string_view args = request_text(raw);
    std::optional<tag_args> tag = parse_tag_args(args);
    std::optional<int32_t> untag = parse_untag_args(args);
    std::optional<arg_word> mode = parse_mode_args(args);

    if (tag) {
        if (!untag || *untag != tag->pid) fail("TAG and UNTAG read different pids");
        check_word(tag->agent);
        fixed_text<16 + WORD_MAX> again;
        again << tag->pid << ' ' << tag->agent.text;
        std::optional<tag_args> reread = parse_tag_args(again.view());
        if (!reread || reread->pid != tag->pid || strcmp(reread->agent.text, tag->agent.text) != 0)
            fail("a TAG's arguments do not read back the same");
    }
    if (untag) {
        fixed_text<16> again;
        again << *untag;
        std::optional<int32_t> reread = parse_untag_args(again.view());
        if (reread != untag) fail("an UNTAG's pid does not read back the same");
    }
    if (mode) {
        check_word(*mode);
        std::string_view rest = args;
        while (!rest.empty() && is_arg_space(rest.front()))
            rest.remove_prefix(1);
        if (!rest.starts_with(mode->text)) fail("a MODE word is not what the text holds");
    }
    return 0;
}
