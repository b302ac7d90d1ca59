/*
 * Turns the command table into the bash definitions that the completion script reads and puts them
 * into the script's template. completion_script looks for the marker line and calls
 * completion_definitions, which writes everything as one string: the word arrays, then a bash
 * function with a case branch for each command, then one with a branch for each option whose value
 * can be completed. The names of commands, modes and options pass through shell_word on the way,
 * because the script holds them unquoted. A name it rejects therefore ends completion_script too,
 * with the same exception.
 */
#include "ctl_completion.h"

#include "ctl_command_table.h"
#include "wire_protocol.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace {
// A word as the script writes it, unquoted: only letters, digits and '-' are let through, so
// that no name in the table can change what the script means.
std::string shell_word(std::string_view word) {
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF. An empty word has nothing to reject and comes back empty.
    for (char c : word)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-'))
            throw std::invalid_argument("not a plain word for the completion: " +
                                        std::string(word));
    return std::string(word);
}

// Writes the words as they are, so "pid" and "agent" under the name "k" give k=(pid agent), and no
// words give k=(). Callers must pass words that are already fit for bash: a space inside one would
// split it into two elements.
std::string bash_array(std::string_view name, const std::vector<std::string>& words) {
    std::string text(name);
    text += "=(";
    for (size_t i = 0; i < words.size(); ++i)
        text += (i ? " " : "") + words[i];
    return text + ")";
}

// Every option, the global ones first.
std::vector<const ctl_option*> every_option() {
    // The pointers refer to the tables' own entries, so they are good only as long as those
    // tables. Nothing is merged: an option name that two commands share appears twice.
    std::vector<const ctl_option*> options;
    for (const global_option& global : global_options())
        options.push_back(&global.option);
    for (const command_info& command : all_commands())
        for (const ctl_option& own : command.options)
            options.push_back(&own);
    return options;
}

std::string option_word(const ctl_option& option) {
    return "--" + shell_word(option.name);
}

// The options offered after the word of `command` (null: before any command word).
std::vector<std::string> offered_options(const command_info* command) {
    std::vector<std::string> options;
    for (const global_option& global : global_options()) {
        // Before a command word each global option is offered. After one, an option of daemon
        // scope stays only if the command talks to the daemon, and an option of neither scope
        // tested here is dropped.
        bool offered = global.scope == option_scope::everywhere || !command ||
                       (global.scope == option_scope::daemon && command->talks_to_daemon);
        if (offered) options.push_back(option_word(global.option));
    }
    if (command)
        for (const ctl_option& own : command->options)
            options.push_back(option_word(own));
    return options;
}

// The kinds of argument that the script completes, by the names it knows them by.
std::string operand_word(operand_kind kind) {
    // Each kind needs a word here. The empty string at the end would vanish from the bash array,
    // and the kinds after it would move up one place, onto the wrong arguments.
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
        return "name";
    }
    return {};
}

// One branch of _quelvarkctl_grammar's case: what follows the word `pattern`.
std::string grammar_branch(std::string_view pattern, const std::vector<std::string>& options,
                           const std::vector<operand>& operands, bool takes_program) {
    // Kept in the order of the operands, since the position in operand_kinds tells which argument
    // a kind belongs to.
    std::vector<std::string> kinds;
    for (const operand& each : operands)
        kinds.push_back(operand_word(each.kind));
    // Joined by append: GCC 12 at -O3 reports a bogus -Wrestrict for a literal + std::string
    // (GCC PR 105329), which fails the release build.
    std::string branch = "    ";
    // The pattern goes in unchecked, so the caller passes either a word from shell_word or text
    // already quoted for bash.
    branch.append(pattern).append(") ").append(bash_array("options", options));
    if (!kinds.empty()) branch.append(" ").append(bash_array("operand_kinds", kinds));
    // Only the last operand is looked at, so a repeatable operand has to come last in the table to
    // be completed as one.
    if (!operands.empty() && operands.back().count == operand_count::one_or_more)
        branch += " last_repeats=1";
    // Written even for a command without operands: "program_after=0" is not empty, which keeps it
    // apart from the empty value that means no program.
    if (takes_program) branch.append(" program_after=").append(std::to_string(operands.size()));
    return branch + " ;;\n";
}
} // namespace

std::string completion_definitions() {
    std::vector<std::string> commands, modes, value_options;
    for (const command_info& command : all_commands())
        commands.push_back(shell_word(command.name));
    for (std::string_view mode : MODE_NAMES)
        modes.push_back(shell_word(mode));
    // Options that take seconds are listed here too, so the script knows that their next word is a
    // value even though it has no values to offer for it.
    for (const ctl_option* option : every_option())
        if (option->value != value_kind::none) value_options.push_back(option_word(*option));

    std::string text = "# Written at build time from quelvarkctl's command table\n"
                       "# (tools/ctl/ctl_command_table.cpp).\n";
    text += bash_array("_quelvarkctl_commands", commands) + "\n";
    text += bash_array("_quelvarkctl_modes", modes) + "\n";
    text += "# The options that take a value, after \"=\" or as the next word.\n";
    text += bash_array("_quelvarkctl_value_options", value_options) + "\n";
    // The four variables are cleared ahead of the case because a branch sets only those it needs;
    // otherwise a last_repeats from an earlier call would still hold for a command without one.
    text +=
        "\n"
        "# Sets what quelvarkctl reads after the word $1 (empty: before the command word), in\n"
        "# the caller's variables: `options`, the options offered there; `operand_kinds`, what\n"
        "# each argument is (command, mode, agent, or a word of the user's own); `last_repeats`,\n"
        "# set when the last may be repeated; `program_after`, set when a program to run\n"
        "# follows that many arguments. Nothing is offered after a word that is no command.\n"
        "_quelvarkctl_grammar() {\n"
        "    options=() operand_kinds=() last_repeats=\"\" program_after=\"\"\n"
        "    case $1 in\n";
    // The pattern is a pair of quotes, which is how a bash case matches the empty word.
    text += grammar_branch("\"\"", offered_options(nullptr), {{operand_kind::command}}, false);
    for (const command_info& command : all_commands())
        text += grammar_branch(shell_word(command.name), offered_options(&command),
                               command.operands, command.takes_program);
    text += "    esac\n"
            "}\n"
            "\n"
            "# Offers the values of option $1 that begin with $2.\n"
            "_quelvarkctl_values() {\n"
            "    case $1 in\n";
    // An option whose value is seconds gets no branch, so nothing is offered for it. Where two
    // commands share an option name, bash runs the first matching branch.
    for (const ctl_option* option : every_option()) {
        if (option->value == value_kind::path)
            text += "    " + option_word(*option) + ") _quelvarkctl_files \"$2\" ;;\n";
        if (option->value == value_kind::mode)
            text += "    " + option_word(*option) +
                    ") _quelvarkctl_offer \"$2\" \"${_quelvarkctl_modes[@]}\" ;;\n";
    }
    text += "    esac\n"
            "}\n";
    return text;
}

std::optional<std::string> completion_script(std::string_view script_template) {
    for (size_t at = 0; at < script_template.size();) {
        // A last line without a line feed makes find return npos, which min turns into the
        // template's size. The next start is then one past the size, and the loop ends.
        size_t end = std::min(script_template.find('\n', at), script_template.size());
        // The whole line has to match: an indent, a trailing space or a carriage return makes it
        // an ordinary line.
        if (script_template.substr(at, end - at) == COMPLETION_DEFINITIONS_LINE) {
            std::string script(script_template.substr(0, at));
            script += completion_definitions();
            // Skips the marker's own line feed, since the definitions already end with one. The
            // rest is copied unsearched, so a second marker line would stay in the script.
            if (end < script_template.size()) script += script_template.substr(end + 1);
            return script;
        }
        at = end + 1;
    }
    return std::nullopt;
}
