// quelvarkctl: the command-line client of quelvarkd. Reads the command line, then hands it to
// the command's handler from the command table; every command returns the exit status.

#include "build_settings.h"
#include "ctl.h"

#include <cstdlib>

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    command_line line = parse_command_line(args, getenv("QUELVARK_SOCK"));
    if (!line.problem.empty()) return usage_error(line.command, line.problem);
    const command_info* command = find_command(line.command); // none only before a command word
    if (line.help || line.version) { // the help rather than the version when both are asked for
        std::string text = !line.help ? "quelvarkctl " QUELVARK_VERSION "\n"
                           : command  ? command_help_text(*command)
                                      : program_help_text();
        fwrite(text.data(), 1, text.size(), stdout);
        return CTL_EXIT_OK;
    }
    if (std::optional<std::string> problem = operands_problem(*command, line.operands))
        return usage_error(line.command, *problem);
    int status = command->run(line, *command);
    fflush(stdout);
    return status;
}
