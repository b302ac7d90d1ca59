// quelvarkctl: the command-line client of quelvarkd. Reads the command line, then hands it to
// the command; every command returns the exit status.

#include "build_settings.h"
#include "ctl_args.h"
#include "ctl_command_line.h"
#include "ctl_commands.h"
#include "ctl_help.h"
#include "ctl_reply.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
using command_fn = int (*)(const command_line&);

struct command_entry {
    std::string_view name;
    command_fn run;
};

constexpr std::array<command_entry, 10> HANDLERS{{
    {"ping", command_ping},
    {"status", command_status},
    {"agents", command_agents},
    {"tag", command_tag},
    {"untag", command_untag},
    {"mode", command_mode},
    {"classify", command_classify},
    {"auto", command_auto},
    {"run", command_run},
    {"send", command_send},
}};

int print_text(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    return CTL_EXIT_OK;
}

int help_command(const command_line& line) {
    const std::vector<std::string>& args = line.operands;
    if (args.empty()) return print_text(program_help());
    if (args.size() > 1) return usage_error("help", "one command at most");
    const command_info* info = find_command(args[0]);
    if (!info) return usage_error("help", "unknown command '" + printable(args[0]) + "'");
    return print_text(command_help(*info));
}
} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    command_line line = parse_command_line(args, getenv("QUELVARK_SOCK"));
    if (!line.problem.empty()) return usage_error(line.command, line.problem);
    if (line.help)
        return print_text(line.command.empty() ? program_help()
                                               : command_help(*find_command(line.command)));
    if (line.version) return print_text("quelvarkctl " QUELVARK_VERSION "\n");
    if (line.command == "help") return help_command(line);
    for (const command_entry& entry : HANDLERS)
        if (entry.name == line.command) {
            int status = entry.run(line);
            fflush(stdout);
            return status;
        }
    return usage_error("", "unknown command '" + printable(line.command) + "'");
}
