// quelvarkctl: the command-line client of quelvarkd. Reads the options before the command
// word, then hands the rest to the command; every command returns the exit status.

#include "ctl_args.h"
#include "ctl_commands.h"
#include "ctl_help.h"
#include "ctl_reply.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
using command_fn = int (*)(const ctl_context&, ctl_args_view);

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

int help_command(ctl_args_view args) {
    if (args.empty()) return print_text(program_help());
    if (is_help_option(args[0])) return print_text(command_help(*find_command("help")));
    if (args.size() > 1) return usage_error("help", "one command at most");
    const command_info* info = find_command(args[0]);
    if (!info) return usage_error("help", "unknown command '" + printable(args[0]) + "'");
    return print_text(command_help(*info));
}
} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string problem;
    std::optional<global_options> options =
        parse_global_options(args, getenv("QUELVARK_SOCK"), problem);
    if (!options) return usage_error("", problem);
    if (options->help) return print_text(program_help());
    if (options->version) return print_text("quelvarkctl " QUELVARK_VERSION "\n");
    if (options->command_at == args.size()) return usage_error("", "no command given");

    std::string_view name = args[options->command_at];
    ctl_args_view rest = ctl_args_view(args).subspan(options->command_at + 1);
    if (name == "help") return help_command(rest);
    const command_info* info = find_command(name);
    if (!info) return usage_error("", "unknown command '" + printable(name) + "'");
    // `run` reads its own options, so that a --help among the program's arguments is theirs.
    if (name != "run")
        for (std::string_view arg : rest)
            if (is_help_option(arg)) return print_text(command_help(*info));

    ctl_context ctx{options->sock_path, options->timeout_s};
    for (const command_entry& entry : HANDLERS)
        if (entry.name == name) {
            int status = entry.run(ctx, rest);
            fflush(stdout);
            return status;
        }
    return usage_error("", "unknown command '" + printable(name) + "'");
}
