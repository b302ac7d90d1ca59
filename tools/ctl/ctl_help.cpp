#include "ctl_help.h"

#include "wire_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {
constexpr std::string_view PROGRAM = "quelvarkctl";
constexpr std::string_view GLOBAL_OPTIONS = "[--sock=PATH] [--timeout=SECONDS]";

constexpr std::array<command_info, 11> COMMANDS{{
    {"ping", "", "check that the daemon answers",
     "Prints PONG when the daemon serves this client.\n", true},
    {"status", "", "print the kernel's status text",
     "Prints the kernel's status text as the daemon passes it on, and nothing else.\n"
     "Exits 1 when the daemon cannot read it (the kernel is unreachable).\n",
     true},
    {"agents", "[--json]", "list the kernel's agents",
     "Reads the agents from the kernel's status text as the daemon does, and prints them as a\n"
     "table (ID, NAME, ROLE) or, with --json, as a JSON array of objects with the members\n"
     "\"id\" (a number), \"name\" and \"role\" (strings).\n",
     true},
    {"tag", "PID AGENT", "tag a process to an agent",
     "Tags process PID (1 to 2147483647) to AGENT, an agent's name (in any letter case) or an\n"
     "agent id (a number from 1 to the count of agents listed is sent as the id itself); at\n"
     "most 31 bytes, without white space. Prints the daemon's reply.\n",
     true},
    {"untag", "PID", "remove a process's tag", "Prints the daemon's reply.\n", true},
    {"mode", "phone|gaming", "set the system mode", "Prints the daemon's reply.\n", true},
    {"classify", "NAME...", "show the agent and mode suggested for process names",
     "Prints one line per NAME: \"NAME: agent AGENT, mode MODE\", or \"NAME: no suggestion\"\n"
     "when no rule applies. Does not talk to the daemon. A NAME that begins with \"-\" goes\n"
     "after \"--\": quelvarkctl classify -- -name\n",
     false},
    {"auto", "PID... [--dry-run]", "tag processes as their names suggest",
     "Reads each process's name from /proc/PID/comm and sends \"TAG PID AGENT\" and\n"
     "\"MODE MODE\" as the classifier suggests (a MODE only when it differs from the last one\n"
     "sent), printing each request and its reply. A process without a suggestion is noted on\n"
     "standard error and skipped. With --dry-run, prints the request lines instead of sending\n"
     "them (they can be piped into \"quelvarkctl send\"). Exits 1 when a process's name cannot\n"
     "be read or a request is refused, after trying the others.\n",
     true},
    {"run", "AGENT [--mode phone|gaming] [--strict] -- PROGRAM [ARGS...]",
     "run a program tagged to an agent",
     "Starts PROGRAM, tags its pid to AGENT before the program runs any code of its own,\n"
     "optionally sets the mode, then releases the daemon and waits. When the program ends its\n"
     "pid is untagged, and quelvarkctl exits with the program's status (128+N when signal N\n"
     "ended it; 127 when PROGRAM cannot be found, 126 when it cannot be run). The mode is not\n"
     "set back afterwards.\n"
     "\n"
     "PROGRAM starts after \"--\", or at the first word after AGENT that is not an option;\n"
     "from there on every word is the program's, even one that looks like an option here.\n"
     "\n"
     "When the tag fails (the daemon is unreachable, busy, or refuses the agent), the program\n"
     "still runs, after a warning on standard error; when the daemon only queues it (the\n"
     "kernel is unreachable), after a note: a launcher should not keep a game or an app from\n"
     "starting because the daemon is away. With --strict the program runs only once tagged:\n"
     "otherwise quelvarkctl says why it does not run it and exits with the status of the\n"
     "failed request (1, 3 or 4), or 1 when the tag was only queued.\n"
     "\n"
     "While the program runs, quelvarkctl passes every signal it can catch on to it, so that\n"
     "it lives on to remove the tag, but for: SIGINT, SIGQUIT and SIGWINCH, which the terminal\n"
     "sends to the program as well (quelvarkctl ignores them); the job-control signals\n"
     "SIGTSTP, SIGTTIN, SIGTTOU and SIGCONT, which stop and continue both as usual; and those\n"
     "that concern quelvarkctl itself: SIGCHLD, SIGPIPE and the signals of its faults and\n"
     "limits (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGXCPU, SIGXFSZ).\n",
     true},
    {"send", "", "send request lines from standard input and print the replies",
     "Sends each line of standard input as one request and prints the daemon's reply to it as\n"
     "it comes, in the protocol's own words. A line's request ends at its first CR or NUL;\n"
     "empty requests are skipped; QUIT ends the session. A request longer than 1023 bytes is\n"
     "not sent and ends the command with status 2. Exits 1 when any reply was ERR.\n"
     "The daemon serves no other client while the session lasts, and closes it when no line\n"
     "comes for 10 seconds.\n",
     true},
    {"help", "[COMMAND]", "show this help, or a command's", "", false},
}};
} // namespace

std::span<const command_info> all_commands() {
    return COMMANDS;
}

const command_info* find_command(std::string_view name) {
    auto found = std::find_if(COMMANDS.begin(), COMMANDS.end(),
                              [&](const command_info& c) { return c.name == name; });
    return found == COMMANDS.end() ? nullptr : &*found;
}

std::string usage_line(const command_info& command) {
    std::string line = "usage: ";
    line += PROGRAM;
    if (command.talks_to_daemon) line += " [--sock=PATH]";
    line += ' ';
    line += command.name;
    if (!command.synopsis.empty()) {
        line += ' ';
        line += command.synopsis;
    }
    line += '\n';
    return line;
}

std::string program_usage() {
    std::string line = "usage: ";
    line += PROGRAM;
    line += ' ';
    line += GLOBAL_OPTIONS;
    line += " COMMAND [ARGS]\n";
    return line;
}

std::string command_help(const command_info& command) {
    std::string text = usage_line(command);
    text += '\n';
    text += static_cast<char>(toupper(static_cast<unsigned char>(command.summary.front())));
    text += command.summary.substr(1);
    text += ".\n";
    if (!command.details.empty()) {
        text += '\n';
        text += command.details;
    }
    return text;
}

std::string program_help() {
    std::string text = program_usage();
    text += "\nTalks to quelvarkd, the quelvark daemon, over its control socket.\n\nCommands:\n";
    constexpr size_t column = 24;
    for (const command_info& command : COMMANDS) {
        std::string left = "  ";
        left += command.name;
        if (!command.synopsis.empty()) {
            left += ' ';
            left += command.synopsis;
        }
        text += left;
        if (left.size() + 2 > column)
            text += "\n" + std::string(column, ' ');
        else
            text.append(column - left.size(), ' ');
        text += command.summary;
        text += '\n';
    }
    text += "\n"
            "Options, before or after the command (for run, before PROGRAM):\n"
            "  --sock=PATH        the daemon's socket; default $QUELVARK_SOCK unless empty, else\n"
            "                     ";
    text += DEFAULT_SOCK_PATH;
    text += "\n"
            "  --timeout=SECONDS  the longest wait to connect, to be served and for each reply\n"
            "                     (default 3)\n"
            "  -h, --help         this help; \"quelvarkctl COMMAND --help\" shows a command's\n"
            "  --version          the version\n"
            "A value may also follow its option as the next word (--sock PATH), and \"--\" ends\n"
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
