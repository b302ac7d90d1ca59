/*
 * Builds quelvarkctl's usage lines and help texts as strings and leaves the printing to the
 * caller. The syntax comes from the command table: arguments_of renders what follows a command's
 * word, both for usage_line and for the list in program_help_text, so the two agree.
 * command_help_text begins with usage_line, and program_help_text with program_usage. The list of
 * exit statuses is fixed text, so a change to those statuses has to be made there by hand.
 */
#include "ctl_help.h"

#include "ctl_args.h"

#include <algorithm>
#include <cctype>

namespace {
constexpr std::string_view PROGRAM = "quelvarkctl";
constexpr size_t COMMAND_COLUMN = 24; // where the summaries start in the list of commands

// How a value is named in usage lines: "PATH", "SECONDS", or the modes themselves.
std::string value_name(value_kind value) {
    // An option without a value gives the empty string; arguments_of and global_options_help test
    // for that kind first, so that no stray "=" or space is written.
    switch (value) {
    case value_kind::path:
        return "PATH";
    case value_kind::seconds:
        return "SECONDS";
    case value_kind::mode:
        return mode_list("|");
    case value_kind::none:
        break;
    }
    return {};
}

std::string operand_name(operand_kind kind) {
    switch (kind) {
    case operand_kind::pid:
        return "PID";
    case operand_kind::agent:
        return "AGENT";
    case operand_kind::mode:
        return mode_list("|");
    case operand_kind::process_name:
        return "NAME";
    case operand_kind::command:
        return "COMMAND";
    }
    return {};
}

// "[--sock=PATH]" for a global option in a usage line.
std::string global_usage(option_code code) {
    // The pointer is used unchecked, so the code must be that of an option in the table. It should
    // also be one that takes a value, as the "=" is written regardless.
    const ctl_option* option = find_option(code);
    return "[--" + std::string(option->name) + "=" + value_name(option->value) + "]";
}

// What follows a command's word in its usage line.
// Strings are joined by append, not by a literal + std::string: GCC 12 at -O3 reports a bogus
// -Wrestrict for the latter (GCC PR 105329), which fails the release build.
std::string arguments_of(const command_info& command) {
    std::vector<std::string> words;
    for (const operand& each : command.operands) {
        // The count decides the form: a PID that may be repeated becomes "PID...", an optional
        // COMMAND becomes "[COMMAND]", and any other count leaves the bare name.
        std::string name = operand_name(each.kind);
        if (each.count == operand_count::one_or_more) name += "...";
        if (each.count == operand_count::optional) name = std::string("[").append(name) + ']';
        words.push_back(name);
    }
    // A command's own option is shown with a space before its value, unlike the "=" that global
    // options get.
    for (const ctl_option& own : command.options) {
        std::string usage = "[--";
        usage += own.name;
        if (own.value != value_kind::none) usage.append(" ").append(value_name(own.value));
        words.push_back(usage + "]");
    }
    // Comes last because the words after "--" belong to the program, so nothing of quelvarkctl's
    // own can follow them.
    if (command.takes_program) words.push_back("-- PROGRAM [ARGS...]");
    std::string text;
    // Each word brings its own leading space, so a command that takes nothing yields an empty
    // string and its usage line has no trailing blank.
    for (const std::string& word : words)
        text.append(" ").append(word);
    return text;
}

// The global options as the program's help lists them: each with its value, its help lines
// in a column of their own.
std::string global_options_help() {
    std::vector<std::string> names;
    for (const global_option& global : global_options()) {
        const ctl_option& option = global.option;
        std::string name = "  ";
        // A short name of zero means that the option has none.
        if (option.short_name) name += std::string("-") + option.short_name + ", ";
        name.append("--").append(option.name);
        if (option.value != value_kind::none) name.append("=").append(value_name(option.value));
        names.push_back(name);
    }
    // The names are all built first because the column depends on the longest. With names of 8 and
    // 13 characters the column is 15, and they are padded with 7 and 2 spaces.
    size_t column = 0;
    for (const std::string& name : names)
        column = std::max(column, name.size() + 2);
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        text += names[i];
        text.append(column - names[i].size(), ' ');
        // The index pairs each name with its help, as names was filled in the order of
        // global_options(). After a line feed inside the help, the next line is indented to the
        // same column; a help text that ended in one would leave a line of blanks.
        for (char c : global_options()[i].help) {
            text += c;
            if (c == '\n') text.append(column, ' ');
        }
        text += '\n';
    }
    return text;
}
} // namespace

std::string usage_line(const command_info& command) {
    std::string line = "usage: ";
    line += PROGRAM;
    // Of the global options only the socket's is shown here; program_usage shows each one of
    // daemon scope.
    if (command.talks_to_daemon) line.append(" ").append(global_usage(OPT_SOCK));
    line += ' ';
    line += command.name;
    line += arguments_of(command);
    line += '\n';
    return line;
}

std::string program_usage() {
    std::string line = "usage: ";
    line += PROGRAM;
    for (const global_option& global : global_options())
        if (global.scope == option_scope::daemon)
            line.append(" ").append(global_usage(global.option.code));
    line += " COMMAND [ARGS]\n";
    return line;
}

std::string command_help_text(const command_info& command) {
    std::string text = usage_line(command);
    text += '\n';
    // Summaries are stored without a capital or a full stop, as the list of commands prints them,
    // so "shows it" becomes "Shows it." here. A summary must not be empty: front() on an empty one
    // is undefined.
    text += static_cast<char>(toupper(static_cast<unsigned char>(command.summary.front())));
    text += command.summary.substr(1);
    text += ".\n";
    // The details are added as they stand, so they have to bring their own final line feed.
    if (!command.details.empty()) {
        text += '\n';
        text += command.details;
    }
    return text;
}

std::string program_help_text() {
    std::string text = program_usage();
    text += "\nTalks to quelvarkd, the quelvark daemon, over its control socket.\n\nCommands:\n";
    for (const command_info& command : all_commands()) {
        std::string left = "  ";
        left += command.name;
        left += arguments_of(command);
        text += left;
        // At least two spaces must separate the syntax from its summary. At 22 characters the
        // summary still fits on the line after 2 spaces; at 23 it moves to the next line, indented
        // by 24. The test also keeps the subtraction below from wrapping around, as both sizes are
        // unsigned.
        if (left.size() + 2 > COMMAND_COLUMN)
            text += "\n" + std::string(COMMAND_COLUMN, ' ');
        else
            text.append(COMMAND_COLUMN - left.size(), ' ');
        text += command.summary;
        text += '\n';
    }
    text += "\nOptions, before or after the command (for run, before PROGRAM):\n";
    text += global_options_help();
    text += "A value may also follow its option as the next word (--sock PATH), and \"--\" ends\n"
            "the options: the words after it are arguments, even those that begin with \"-\".\n"
            "\n"
            "Exit status:\n"
            "  0  the daemon answered OK or PONG; also \"OK queued (split-brain)\", with a note\n"
            "     on standard error (the daemon replays the request when the kernel returns)\n"
            "  1  the daemon answered ERR; its message is printed on standard error\n"
            "  2  a usage error; nothing was sent\n"
            "  3  the daemon could not be reached, or stayed busy with another client; nothing\n"
            "     was sent\n"
            "  4  the request was sent but no reply came in time; its effect is unknown\n"
            "\"run\" exits with the program's status instead.\n";
    return text;
}
