/*
 * Builds, on first use, the two tables that describe quelvarkctl's options and commands, and looks
 * entries up in them. The help texts come first, as constants or, where a limit is printed as a
 * number, as functions; make_global_options and make_commands put them into entries together with
 * the handlers, and global_options and all_commands keep the results until the process ends.
 * parse_command_line reaches its command through find_command, and option_problem turns a getopt
 * code back into an option through find_option. Both lookups return pointers into the kept tables.
 */
#include "ctl_command_table.h"

#include "ctl_args.h"
#include "ctl_commands.h"
#include "wire_protocol.h"

#include <algorithm>

namespace {
// send_details divides the bound by 1000 in integers, which would silently drop a remainder: 2500
// ms would be printed as 2 seconds. Such a value stops the build instead.
static_assert(STALL_BOUND_MS % 1000 == 0, "the help gives the stall bound in whole seconds");

// The commands' --help after their usage line and summary, one paragraph each; the limits are
// the protocol's own.
constexpr std::string_view STATUS_DETAILS =
    "Prints the kernel's status text, and nothing else: its line feeds and tabs as they are,\n"
    "the other control characters and any bytes that are not UTF-8 as \\xHH.\n"
    "Exits 1 when the daemon cannot read it (the kernel is unreachable), and then points to\n"
    "\"quelvarkctl pending\" when the daemon holds actions queued for the kernel.\n";

// The member names and their types repeat what agents_json writes, so a change to either has to be
// made in both.
constexpr std::string_view AGENTS_DETAILS =
    "Reads the agents from the kernel's status text as the daemon does, and prints them as a\n"
    "table (ID, NAME, ROLE) or, with --json, as a JSON array of objects with the members\n"
    "\"id\" (a number), \"name\" and \"role\" (strings). The table shows control characters\n"
    "and bytes that are not UTF-8 as \\xHH, the JSON control characters as \\uXXXX.\n";

constexpr std::string_view PENDING_DETAILS =
    "Lists the actions that the daemon has queued because the kernel could not be reached,\n"
    "oldest first, as it will replay them once the kernel is back: how long each has waited,\n"
    "in whole seconds, and its request (an agent's bytes outside printable ASCII as \\xHH).\n"
    "With --json, prints a JSON array of objects with the members \"seconds\" (a number) and\n"
    "\"action\" (a string). When nothing waits, says so (with --json, prints []).\n";

// A function and not a constant like its neighbours, because std::to_string makes the text at run
// time. The line feeds are placed by hand around the numbers, so a reworded sentence needs its
// breaks set anew.
std::string tag_details() {
    return "Tags process PID (1 to " + std::to_string(CTL_PID_MAX) +
           ") to AGENT, an agent's name (in any letter case) or an\n"
           "agent id (a number from 1 to the count of agents listed is sent as the id itself); "
           "at\nmost " +
           std::to_string(WORD_MAX) + " bytes, without white space. Prints the daemon's reply.\n";
}

// The advice about "--" follows from how the command line is read: "-name" alone would be taken as
// short options and refused at its "n", while words after "--" go straight to the operands.
constexpr std::string_view CLASSIFY_DETAILS =
    "Prints one line per NAME: \"NAME: agent AGENT, mode MODE\", or \"NAME: no suggestion\"\n"
    "when no rule applies. Does not talk to the daemon. A NAME that begins with \"-\" goes\n"
    "after \"--\": quelvarkctl classify -- -name\n";

constexpr std::string_view AUTO_DETAILS =
    "Reads each process's name from /proc/PID/comm and sends \"TAG PID AGENT\" and\n"
    "\"MODE MODE\" as the classifier suggests (a MODE only when it differs from the last one\n"
    "sent), printing each request and its reply. A process without a suggestion is noted on\n"
    "standard error and skipped. With --dry-run, prints the request lines instead of sending\n"
    "them (they can be piped into \"quelvarkctl send\"). Exits 1 when a process's name cannot\n"
    "be read or a request is refused, after trying the others.\n";

// Plain words that nothing ties to the code: when the exit statuses, the signals passed on or the
// effect of --strict change in command_run, this text must be changed by hand. The paragraph on
// where PROGRAM starts describes parse_command_line, which stops reading options there.
constexpr std::string_view RUN_DETAILS =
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
    "limits (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGXCPU, SIGXFSZ).\n";

// Both limits are taken from the protocol's constants, so the help follows when they change. The
// division is exact thanks to the assertion at the top.
std::string send_details() {
    return "Sends each line of standard input as one request and prints the daemon's reply to "
           "it as\n"
           "it comes, in the protocol's own words. A line's request ends at its first CR or NUL;\n"
           "empty requests are skipped; QUIT ends the session. A request longer than " +
           std::to_string(REQUEST_LINE_MAX) +
           " bytes is\n"
           "not sent and ends the command with status 2. Exits 1 when any reply was ERR.\n"
           "The daemon serves no other client while the session lasts, and closes it when no "
           "line\ncomes for " +
           std::to_string(STALL_BOUND_MS / 1000) + " seconds.\n";
}

// An entry without a value kind, such as "version", keeps value_kind::none and so takes no
// argument. The 'h' given to "help" is what short_options collects for getopt, and it equals
// OPT_HELP, so -h and --help come back as the same code. A line feed inside a help string starts a
// new line of the program's help.
std::vector<global_option> make_global_options() {
    return {
        {{"sock", OPT_SOCK, value_kind::path},
         option_scope::daemon,
         "the daemon's socket; default $QUELVARK_SOCK unless empty, else\n" +
             std::string(DEFAULT_SOCK_PATH)},
        {{"timeout", OPT_TIMEOUT, value_kind::seconds},
         option_scope::daemon,
         "the longest wait to connect, to be served and for each reply\n(default " +
             std::to_string(CTL_TIMEOUT_DEFAULT_S) + ")"},
        {{"help", OPT_HELP, value_kind::none, 'h'},
         option_scope::everywhere,
         "this help; \"quelvarkctl COMMAND --help\" shows a command's"},
        {{"version", OPT_VERSION}, option_scope::before_command, "the version"},
    };
}

// Shorthands for an operand given exactly once, the default count. Commands that accept several,
// such as auto, spell the operand out with its own count.
constexpr operand PID{operand_kind::pid};
constexpr operand AGENT{operand_kind::agent};

// Members left out keep the defaults of command_info: classify and help do not set
// talks_to_daemon, so it is false for them. Designated initializers must stand in the order in
// which the struct declares its members. The handler defaults to null, so a new entry has to name
// its own.
std::vector<command_info> make_commands() {
    // The number of operands matters for run, the one entry with takes_program: parse_command_line
    // compares it with the words collected so far to find where PROGRAM starts. With one operand,
    // "run game ./x -h" takes game as AGENT, stops at ./x and leaves -h to the program.
    return {
        {.name = "ping",
         .talks_to_daemon = true,
         .summary = "check that the daemon answers",
         .details = "Prints PONG when the daemon serves this client.\n",
         .run = command_ping},
        {.name = "status",
         .talks_to_daemon = true,
         .summary = "print the kernel's status text",
         .details = std::string(STATUS_DETAILS),
         .run = command_status},
        {.name = "agents",
         .options = {{"json", OPT_JSON}},
         .talks_to_daemon = true,
         .summary = "list the kernel's agents",
         .details = std::string(AGENTS_DETAILS),
         .run = command_agents},
        {.name = "pending",
         .options = {{"json", OPT_JSON}},
         .talks_to_daemon = true,
         .summary = "list the actions queued for the kernel",
         .details = std::string(PENDING_DETAILS),
         .run = command_pending},
        {.name = "tag",
         .operands = {PID, AGENT},
         .talks_to_daemon = true,
         .summary = "tag a process to an agent",
         .details = tag_details(),
         .run = command_tag},
        {.name = "untag",
         .operands = {PID},
         .talks_to_daemon = true,
         .summary = "remove a process's tag",
         .details = "Prints the daemon's reply.\n",
         .run = command_untag},
        {.name = "mode",
         .operands = {{operand_kind::mode}},
         .talks_to_daemon = true,
         .summary = "set the system mode",
         .details = "Prints the daemon's reply.\n",
         .run = command_mode},
        {.name = "classify",
         .operands = {{operand_kind::process_name, operand_count::one_or_more}},
         .summary = "show the agent and mode suggested for process names",
         .details = std::string(CLASSIFY_DETAILS),
         .run = command_classify},
        {.name = "auto",
         .operands = {{operand_kind::pid, operand_count::one_or_more}},
         .options = {{"dry-run", OPT_DRY_RUN}},
         .talks_to_daemon = true,
         .summary = "tag processes as their names suggest",
         .details = std::string(AUTO_DETAILS),
         .run = command_auto},
        {.name = "run",
         .operands = {AGENT},
         .options = {{"mode", OPT_MODE, value_kind::mode}, {"strict", OPT_STRICT}},
         .takes_program = true,
         .talks_to_daemon = true,
         .summary = "run a program tagged to an agent",
         .details = std::string(RUN_DETAILS),
         .run = command_run},
        {.name = "send",
         .talks_to_daemon = true,
         .summary = "send request lines from standard input and print the replies",
         .details = send_details(),
         .run = command_send},
        {.name = "help",
         .operands = {{operand_kind::command, operand_count::optional}},
         .summary = "show this help, or a command's",
         .run = command_help},
    };
}
} // namespace

// The local static is built once, on the first call, and is const afterwards. References and
// pointers into it, such as those find_option hands out, therefore stay valid until the process
// ends.
const std::vector<global_option>& global_options() {
    static const std::vector<global_option> options = make_global_options();
    return options;
}

// Kept in the same way as the global options, so a caller may hold on to a command_info pointer
// while it reads the rest of the command line.
const std::vector<command_info>& all_commands() {
    static const std::vector<command_info> commands = make_commands();
    return commands;
}

// Names must match whole and in the same letter case: "stat" does not find "status", although
// getopt_long accepts a shortened long option. An empty word finds nothing. The caller gets null
// and words the error itself.
const command_info* find_command(std::string_view name) {
    const std::vector<command_info>& commands = all_commands();
    auto found = std::find_if(commands.begin(), commands.end(),
                              [&](const command_info& c) { return c.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

// option_problem uses the result without a check for null. That holds because options_of fills
// getopt's list from these same two tables, so a code that getopt takes from the list is found
// here.
const ctl_option* find_option(int code) {
    for (const global_option& global : global_options())
        if (global.option.code == code) return &global.option;
    // The first match wins. OPT_JSON stands under both agents and pending, and agents' entry
    // answers for both, so options that share a code must also share their name and value kind.
    for (const command_info& command : all_commands())
        for (const ctl_option& own : command.options)
            if (own.code == code) return &own;
    // Reached for codes that belong to no option, such as getopt's '?' or the 1 that marks a plain
    // word.
    return nullptr;
}
