#pragma once

#include <string>
#include <string_view>
#include <vector>

struct command_line;

// quelvarkctl's commands and options, each written once here: main dispatches to a command's
// handler, the command line gives getopt_long its options, the help texts are made of the
// summaries, details and argument lists, and the bash completion's word lists are written from
// it at build time (ctl_completion.h).

// What getopt_long returns for each option: 'h' for --help and -h alike, the others above
// every byte so that no short option can be taken for one of them.
enum option_code : int {
    OPT_HELP = 'h',
    OPT_SOCK = 256,
    OPT_TIMEOUT,
    OPT_VERSION,
    OPT_JSON,
    OPT_DRY_RUN,
    OPT_MODE,
    OPT_STRICT,
};

// What an option's value is: how the help shows it, what a missing one is reported as, and what
// the completion offers for it.
enum class value_kind { none, path, seconds, mode };

struct ctl_option {
    const char* name; // without "--", as getopt_long reads it
    option_code code;
    value_kind value = value_kind::none;
    char short_name = 0; // none when 0
};

// Where the completion offers a global option; the command line reads each anywhere.
enum class option_scope {
    everywhere,     // before the command word and after every command's
    daemon,         // before the command word and after a command that talks to the daemon
    before_command, // before the command word only: it concerns quelvarkctl itself
};

struct global_option {
    ctl_option option;
    option_scope scope;
    std::string help; // its lines in the program's help, separated by line feeds
};

// What a command's argument is: its name in the usage line, and what the completion offers.
enum class operand_kind { pid, agent, mode, process_name, command };
enum class operand_count { one, one_or_more, optional };

struct operand {
    operand_kind kind;
    operand_count count = operand_count::one;
};

using command_handler = int (*)(const command_line&);

struct command_info {
    std::string_view name;
    std::vector<operand> operands{};
    std::vector<ctl_option> options{}; // its own, read after its word
    // After its operands come PROGRAM and its arguments, which are all the program's.
    bool takes_program = false;
    bool talks_to_daemon = false; // false: --sock and --timeout do not concern it
    std::string_view summary;     // one line for the list of commands
    std::string details{};        // the rest of the command's --help
    command_handler run = nullptr;
};

// The global options, in the order of the help (and of getopt_long's candidates).
const std::vector<global_option>& global_options();

// Every command, in the order of the help.
const std::vector<command_info>& all_commands();

// The command named `name`, or null.
const command_info* find_command(std::string_view name);

// The option, global or a command's, that getopt_long returns `code` for, or null.
const ctl_option* find_option(int code);
