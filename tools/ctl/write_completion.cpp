// quelvarkctl-write-completion SHELL TEMPLATE OUTPUT: writes quelvarkctl's completion for SHELL
// (bash, zsh or fish) from its template and the command table; run by the build
// (tools/ctl/CMakeLists.txt). Bash's definitions are the client's own (completion_script); those
// of zsh and fish are lists made here, one a line, which their scripts read as the bash one
// reads its grammar.

#include "ctl.h"
#include "wire_protocol.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {
// A word the script holds in single quotes: letters, digits and '-' only, so that no name in
// the table can change what the script means.
std::string plain(std::string_view word) {
    for (char c : word)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-'))
            throw std::invalid_argument("not a plain word for the completion: " +
                                        std::string(word));
    return std::string(word);
}

// One list of the script, global: zsh `typeset -ga name=('a' 'b c')`, fish `set -g name 'a'
// 'b c'`.
std::string list(bool fish, std::string_view name, const std::vector<std::string>& items) {
    std::string text = fish ? "set -g " : "typeset -ga ";
    text.append(name).append(fish ? "" : "=(");
    for (size_t i = 0; i < items.size(); ++i)
        text.append(i || fish ? " '" : "'").append(items[i]).append("'");
    return text + (fish ? "\n" : ")\n");
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text.append(text.empty() ? "" : " ").append(word);
    return text;
}

const char* value_word(value_kind kind) {
    switch (kind) {
    case value_kind::path:
        return "path";
    case value_kind::mode:
        return "mode";
    case value_kind::seconds:
    case value_kind::none: // not asked: only the options that take a value are listed
        break;
    }
    return "seconds";
}

const char* operand_word(operand_kind kind) {
    switch (kind) {
    case operand_kind::agent:
        return "agent";
    case operand_kind::mode:
        return "mode";
    case operand_kind::command:
        return "command";
    case operand_kind::pid:
        return "pid";
    case operand_kind::process_name:
        break;
    }
    return "name";
}

// The definitions of the zsh or fish script: the commands and modes; the options that take a
// value and what each value is; and, for before the command word ('') and after each command's,
// the options offered there and what its arguments are ("agent..." repeats, "program" stands
// for run's PROGRAM and the words after it).
std::string definitions(bool fish) {
    std::vector<std::string> commands, modes, value_options, value_kinds;
    std::vector<std::string> contexts{""}, options, operands{"command"};
    std::vector<std::string> before;
    for (const global_option& global : global_options())
        before.push_back("--" + plain(global.option.name));
    options.push_back(joined(before));
    for (const command_info& command : all_commands()) {
        commands.push_back(plain(command.name));
        contexts.push_back(plain(command.name));
        std::vector<std::string> offered;
        for (const global_option& global : global_options())
            if (global.scope == option_scope::everywhere ||
                (global.scope == option_scope::daemon && command.talks_to_daemon) ||
                (global.scope == option_scope::json_output && command.prints_json))
                offered.push_back("--" + plain(global.option.name));
        for (const ctl_option& own : command.options)
            offered.push_back("--" + plain(own.name));
        options.push_back(joined(offered));
        std::vector<std::string> kinds;
        for (const operand& each : command.operands)
            kinds.push_back(std::string(operand_word(each.kind)) +
                            (each.count == operand_count::one_or_more ? "..." : ""));
        if (command.takes_program) kinds.push_back("program");
        operands.push_back(joined(kinds));
    }
    for (std::string_view mode : MODE_NAMES)
        modes.push_back(plain(mode));
    std::vector<const ctl_option*> every;
    for (const global_option& global : global_options())
        every.push_back(&global.option);
    for (const command_info& command : all_commands())
        for (const ctl_option& own : command.options)
            every.push_back(&own);
    for (const ctl_option* option : every)
        if (option->value != value_kind::none) {
            value_options.push_back("--" + plain(option->name));
            value_kinds.push_back(value_word(option->value));
        }
    std::string prefix = fish ? "__quelvarkctl_" : "_quelvarkctl_";
    return "# Written at build time from quelvarkctl's command table (tools/ctl/commands.cpp).\n" +
           list(fish, prefix + "commands", commands) + list(fish, prefix + "modes", modes) +
           list(fish, prefix + "value_options", value_options) +
           list(fish, prefix + "value_kinds", value_kinds) +
           list(fish, prefix + "contexts", contexts) +
           list(fish, prefix + "context_options", options) +
           list(fish, prefix + "context_operands", operands);
}

// `script_template` with its definitions line replaced by those of `shell`; nullopt when it has
// no such line.
std::optional<std::string> script(std::string_view shell, std::string_view script_template) {
    if (shell == "bash") return completion_script(script_template);
    size_t at = script_template.find(std::string(COMPLETION_DEFINITIONS_LINE) + "\n");
    if (at == std::string_view::npos || (at > 0 && script_template[at - 1] != '\n'))
        return std::nullopt;
    return std::string(script_template.substr(0, at)) + definitions(shell == "fish") +
           std::string(script_template.substr(at + COMPLETION_DEFINITIONS_LINE.size() + 1));
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string_view(argv[1]) != "bash" && std::string_view(argv[1]) != "zsh" &&
                      std::string_view(argv[1]) != "fish")) {
        fprintf(stderr, "usage: quelvarkctl-write-completion bash|zsh|fish TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        fprintf(stderr, "quelvarkctl-write-completion: cannot read %s\n", argv[2]);
        return 1;
    }
    std::string script_template((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::optional<std::string> text;
    try {
        text = script(argv[1], script_template);
    } catch (const std::exception& e) {
        fprintf(stderr, "quelvarkctl-write-completion: %s\n", e.what());
        return 1;
    }
    if (!text) {
        fprintf(stderr, "quelvarkctl-write-completion: %s has no line %.*s\n", argv[2],
                static_cast<int>(COMPLETION_DEFINITIONS_LINE.size()),
                COMPLETION_DEFINITIONS_LINE.data());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
        fprintf(stderr, "quelvarkctl-write-completion: cannot write %s\n", argv[3]);
        std::remove(argv[3]);
        return 1;
    }
    return 0;
}
