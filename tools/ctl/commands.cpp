// The commands and their table, each row beside its function: a command that sends one request
// and prints its result is a row alone, served by command_request.

#include "ctl.h"

#include "line_framing.h"
#include "plevo_classify.h"

#include <iostream>

namespace {
// The length comes from the view, so text with a NUL inside or with no terminator is written
// whole. The bytes stay in stdio's buffer until a flush, which print_error does before it writes
// to the other stream.
void print_out(std::string_view text) {
    fwrite(text.data(), 1, text.size(), stdout);
}

// The call behind both the status and agents rows: it leaves the kernel's text in got.text, which
// the row's text or json function then reads, and the number of queued actions in got.queued,
// which command_request uses for its closing note.
quelvark_result fetch_status(quelvark_conn* conn, request_io& got) {
    // Room for a whole reply, so that one of no form of the protocol is shown as it came.
    got.text.assign(QUELVARK_REPLY_MAX + 1, '\0');
    quelvark_result result = quelvark_status(conn, got.text.data(), got.text.size(), &got.queued);
    // The buffer began as NULs throughout, so this cuts it to what the call wrote, and to an empty
    // string when it wrote nothing.
    got.text.resize(strlen(got.text.c_str()));
    return result;
}

// Fills got.pending for the table or JSON, and got.text for command_request to show when the
// result is not a list.
quelvark_result fetch_pending(quelvark_conn* conn, request_io& got) {
    size_t count = 0;
    // The vector is first stretched to the most entries a list can have, so that the call has room
    // to write, and then cut to the count. The count starts at 0, so a call that leaves it alone
    // yields an empty list.
    got.pending.resize(QUELVARK_PENDING_MAX);
    quelvark_result result = quelvark_pending(conn, got.pending.data(), got.pending.size(), &count);
    got.pending.resize(count);
    // A std::string may not be built from a null pointer, so a connection without a reply gives an
    // empty text instead.
    got.text = quelvark_reply(conn) ? quelvark_reply(conn) : ""; // what came instead of a list
    return result;
}

// Without an operand this is the program's help, with one that command's.
int command_help(const command_line& line, const command_info&) {
    const std::vector<std::string>& words = line.operands;
    // The pointer is dereferenced unchecked: this relies on operands_problem having turned back a
    // word that find_command does not know.
    print_out(words.empty() ? program_help_text() : command_help_text(*find_command(words[0])));
    return CTL_EXIT_OK;
}

// Needs no session, and a name without a suggestion is still a success: the status is 0 whatever
// the lines say.
int command_classify(const command_line& line, const command_info&) {
    for (std::string_view name : line.operands)
        print_out(classify_line(name) + "\n");
    return CTL_EXIT_OK;
}

// The name in /proc/PID/comm, without its line feed; nullopt after reporting why not.
std::optional<std::string> process_name(int32_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    // A failed open skips the read and counts as a failed read, so both end in the one message
    // below. For a pid that does not exist it is the open that fails.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[256];
    ssize_t got = fd < 0 ? -1 : read(fd, buf, sizeof buf);
    // Kept at once, because the close and the building of the message may both change errno before
    // strerror is given it.
    int err = errno;
    if (fd >= 0) close(fd);
    if (got < 0) {
        print_error("pid " + std::to_string(pid) + ": cannot read " + path + ": " + strerror(err));
        return std::nullopt;
    }
    // read adds no terminator, so the name is built from the byte count. An empty read gives an
    // empty name, which is not the same as nullopt: the process still becomes a target.
    std::string name(buf, static_cast<size_t>(got));
    // One line feed at most is removed: "abc\n" becomes "abc", and a name that itself ends in a
    // line feed keeps that one.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Works in three passes: read the names, plan the requests with plan_auto, then send them over one
// session. The daemon is not contacted before the whole plan is known.
int command_auto(const command_line& line, const command_info&) {
    // Each pidfd is opened before the name is read and goes with its TAG: the TAG reaches the
    // process whose name was read or, were it reaped in between (its number reused), none.
    int status = CTL_EXIT_OK;
    std::vector<auto_target> targets;
    std::vector<process_pidfd> pidfds; // the targets', in their order; none for --dry-run
    for (const std::string& arg : line.operands) {
        // Dereferenced unchecked, as operands_problem has already put each operand through
        // parse_pid.
        int32_t pid = *parse_pid(arg);
        std::optional<process_pidfd> process;
        if (!line.dry_run) process.emplace(pid);
        std::optional<std::string> name = process_name(pid);
        // The failure is remembered in the status and the loop goes on, so one process that has
        // ended does not keep the others from being tagged.
        if (!name) status = CTL_EXIT_REFUSED;
        if (name) targets.push_back({pid, *name});
        // Kept only along with a target: a pidfd without a name would shift those after it, and a
        // TAG would then go out with another process's descriptor.
        if (name && process) pidfds.push_back(std::move(*process));
    }
    // The plan has one step for each target, in the same order, also for those with nothing to
    // send. The sending loop needs this, as it uses one index for plan and pidfds.
    std::vector<auto_step> plan = plan_auto(targets);
    bool anything_to_send = false;
    for (const auto_step& step : plan) {
        if (step.requests.empty())
            print_error("pid " + std::to_string(step.target.pid) + " (" +
                        printable(step.target.name) + "): no suggestion, nothing to send");
        anything_to_send = anything_to_send || !step.requests.empty();
        for (const std::string& request : step.requests)
            if (line.dry_run) print_out(request + "\n");
    }
    // Ends here without a session, so --dry-run works with no daemon running. The status is still
    // 1 when a name could not be read.
    if (line.dry_run || !anything_to_send) return status;

    request_outcome failure;
    // One session carries the whole plan. When it cannot be opened, `failure` holds the reason and
    // the exit status, and report is given an empty request because none was sent.
    std::optional<daemon_session> session = daemon_session::open(line, failure);
    if (!session) return report({}, failure, report_form::reply);
    bool any_queued = false;
    for (size_t at = 0; at < plan.size(); ++at) {
        // In step with plan[at], since both follow the order of targets. A dry run, which leaves
        // pidfds empty, has returned before this.
        const process_pidfd& process = pidfds[at];
        for (const std::string& request : plan[at].requests) {
            // Only a TAG goes with the process's descriptor and naming. A MODE concerns no
            // process, so it is sent with -1.
            bool names_process = request.starts_with(TAG_PREFIX);
            // The daemon takes a descriptor only with the whole line in one message: a short
            // line sent once the last reply came fits the socket's buffer whole (were it cut,
            // the daemon would close the descriptor and take the line's number alone).
            quelvark_result result = quelvark_request(session->for_call(), request.c_str(),
                                                      names_process ? process.fd : -1);
            // Turns the library's result into what report needs: whether the request was taken,
            // the text to show and the exit status.
            request_outcome outcome =
                session->outcome_of(request, result, names_process ? &process.naming : nullptr);
            int request_status = report(request, outcome, report_form::listed);
            // Without a reply the rest of the plan is given up, and this status replaces what was
            // gathered so far. A refusal is a reply, so after one the loop goes on.
            if (!outcome.replied) return request_status;
            // A refusal says more than a queued request: it is the status unless none came.
            if (request_status == CTL_EXIT_QUEUED)
                any_queued = true;
            else
                status = std::max(status, request_status);
        }
    }
    // Queued exits 5 and refused exits 1, so a plain maximum would let queued win. With one
    // request refused and one queued the status is 1; with one done and one queued it is 5.
    return status == CTL_EXIT_OK && any_queued ? CTL_EXIT_QUEUED : status;
}

// std::getline on standard input that keeps a line's first `keep` bytes and drops the rest, so
// that a line that never ends costs no memory. False at the end, when no byte of a line came.
bool read_input_line(std::string& line, size_t keep) {
    // The caller's string is reused, so the line before must be cleared away first, also when the
    // input is at its end.
    line.clear();
    bool any = false;
    // An int holds each byte value and the end mark apart; in a char, a byte 0xFF could pass for
    // the end of the input.
    for (int c; (c = std::cin.get()) != std::char_traits<char>::eof();) {
        any = true;
        // The line feed is read but not stored, so an empty line gives an empty string and true. A
        // last line without a line feed also gives true, and the next call gives false.
        if (c == '\n') return true;
        // Bytes beyond `keep` are still read, so the next call starts at the next line. With keep
        // 3, "abcdef\n" gives "abc", and what follows is read as a new line.
        if (line.size() < keep) line += static_cast<char>(c);
    }
    return any;
}

// A loop of one request and one reply over a single session. A refusal lets it go on, while a line
// that is too long, a failed connection or a missing reply ends it.
int command_send(const command_line& line, const command_info&) {
    int status = CTL_EXIT_OK;
    std::optional<daemon_session> session; // opened for the first request
    // Room for as many lines as a full listing of queued actions has, and two more, each one byte
    // longer than QUELVARK_REPLY_MAX. It is allocated once and used for every request.
    std::string reply((QUELVARK_PENDING_MAX + 2) * (QUELVARK_REPLY_MAX + 1), '\0');
    std::string input;
    // One byte more than a request holds tells a line that is too long (its request ends at its
    // first CR or NUL, and one within the bytes kept ends it there).
    for (size_t number = 1; read_input_line(input, REQUEST_LINE_MAX + 1); ++number) {
        // Lines are counted where the loop advances, which `continue` also reaches, so skipped
        // empty lines count and the number in an error message is the line's place in the input.
        std::string_view text = request_text(input);
        if (text.empty()) continue;
        // QUIT is acted on here and not sent. When it comes before any request, no session has
        // been opened at all, and the status is 0.
        if (text == QUIT_REQUEST) break;
        // The reader kept REQUEST_LINE_MAX + 1 bytes at most, so a request of any greater length
        // shows here as exactly one byte too long. Requests before this line have already been
        // sent and stay so.
        if (text.size() > REQUEST_LINE_MAX)
            return usage_error("send", "line " + std::to_string(number) + " is longer than " +
                                           std::to_string(REQUEST_LINE_MAX) + " bytes; not sent");
        // Filled when the opening fails; the session is opened here, on the first request, and
        // used again for those that follow.
        request_outcome failure;
        if (session)
            session->restart_deadline(); // the wait for this line was the user's, not the daemon's
        else if (!(session = daemon_session::open(line, failure)))
            return report({}, failure, report_form::reply);
        // The reply as the protocol frames it (STATUS's and PENDING's lines), shown as the other
        // commands show the daemon's text: a refusal exits 1, any other reply 0.
        quelvark_result result = quelvark_request_text(
            session->for_call(), std::string(text).c_str(), reply.data(), reply.size());
        // Built from a C string, so the view ends at the first NUL and not at the end of the
        // buffer.
        std::string_view whole = reply.data();
        // Only the first line tells a refusal from a listing. For a reply of one line without a
        // line feed, find gives npos and substr takes the whole of it.
        std::string_view first = whole.substr(0, whole.find('\n'));
        bool refused = quelvark_is_refusal(quelvark_reply_result(first.data(), first.size()));
        // A refusal is marked not_taken but still counts as replied, so report's whole form prints
        // it on standard output like any other reply and the session goes on.
        request_outcome outcome{refused ? fate::not_taken : fate::done,
                                refused ? CTL_EXIT_REFUSED : CTL_EXIT_OK, true,
                                terminal_text(whole, text_layout::kept), ""};
        // A failed request replaces the outcome just built, since what the buffer holds is then no
        // reply to go by.
        if (result != QUELVARK_OK) outcome = session->no_reply(text, result);
        int request_status = report(text, outcome, report_form::whole);
        if (!outcome.replied) return request_status;
        // Keeps the highest status seen, so one refusal among many requests still gives 1 at the
        // end.
        status = std::max(status, request_status);
    }
    return status;
}
} // namespace

void print_error(std::string_view message) {
    fflush(stdout); // the lines of both streams stay in order on a terminal
    std::string line = std::string("quelvarkctl: ").append(message).append("\n");
    // Prefix, message and line feed go out in one call, so that the line is not written in pieces.
    fwrite(line.data(), 1, line.size(), stderr);
}

// Says what is wrong, then how the command is used, on standard error. It returns the usage
// status, so a caller can end with `return usage_error(...)`. An empty command leaves out the
// "command: " before the problem.
int usage_error(std::string_view command, std::string_view problem) {
    print_error(command.empty() ? std::string(problem)
                                : std::string(command) + ": " + std::string(problem));
    // Null for an empty or unknown command, which then gets the program's usage and a plain
    // "quelvarkctl --help" as the hint.
    const command_info* info = find_command(command);
    std::string usage = info ? usage_line(*info) : program_usage();
    usage.append("Try 'quelvarkctl ")
        .append(info ? std::string(command) + " " : "")
        .append("--help'.\n");
    fwrite(usage.data(), 1, usage.size(), stderr);
    return CTL_EXIT_USAGE;
}

// The one place that decides where an outcome is shown: a reply that was taken goes to standard
// output, a problem to standard error. The exit status is handed back unchanged, so callers can
// return it directly or combine several.
int report(std::string_view request, const request_outcome& outcome, report_form form,
           std::string_view context) {
    // The branches below are tried in order and one at most prints. With the warning form a
    // request that was taken matches none of them, so success is silent there apart from the note
    // on a queued request.
    const bool taken = outcome.result == fate::done || outcome.result == fate::queued;
    if (form == report_form::whole && outcome.replied)
        print_out(outcome.reply);
    else if (form == report_form::reply && taken)
        print_out(outcome.reply + "\n");
    else if (form == report_form::json && taken)
        print_out(reply_json(request, outcome.reply, outcome.result == fate::queued));
    else if (form == report_form::listed && taken)
        print_out(std::string(request) + " -> " + outcome.reply + "\n");
    else if (form == report_form::warning && !taken)
        print_error("warning: " + std::string(context) + ": " + outcome.problem);
    else if (form == report_form::listed && outcome.replied)
        print_error(std::string(request) + ": " + outcome.problem);
    else if (form != report_form::whole && outcome.replied && outcome.result == fate::unknown)
        print_error("unexpected reply to '" + printable(request) + "': '" + outcome.reply + "'");
    else if (!taken)
        print_error(outcome.problem);
    // Standard output to a pipe or file is fully buffered, so without this a program that feeds
    // requests and waits for each answer would not see the reply in time.
    if (form == report_form::whole) fflush(stdout);
    // Comes in addition to the reply printed above, and on standard error, so JSON on standard
    // output stays whole. The whole form shows the daemon's own words and gets no note.
    if (form != report_form::whole && outcome.result == fate::queued)
        print_error("note: the kernel is unreachable; the daemon queued '" + printable(request) +
                    "' and replays it when the kernel returns");
    return outcome.exit_status;
}

// Serves the rows that have a request and a call: it builds the request's text for messages, opens
// the session, makes the call, then prints either the listing or the reply.
int command_request(const command_line& line, const command_info& command) {
    // This text is only for report and outcome_of; what is sent comes from the row's call with the
    // fields of `args`.
    std::string request(command.request);
    request_io args;
    for (size_t at = 0; at < line.operands.size(); ++at) {
        const std::string& word = line.operands[at];
        // Operand and word share one index, so a row served here must have an entry for each word:
        // an operand that repeats would run past the end of command.operands.
        bool names_process = command.operands[at].kind == operand_kind::pid;
        if (names_process) args.pid = *parse_pid(word);
        // Points into line.operands, which outlives the call.
        if (!names_process) args.word = word.c_str();
        // The prefix already ends in a blank, so only later words get one before them: 42 and abc
        // make "TAG " + "42" + " " + "abc".
        request.append(at ? " " : "").append(names_process ? std::to_string(args.pid) : word);
    }
    // A TAG or UNTAG goes with a pidfd of its process, opened first: should the process end
    // while the daemon is busy with others, no process given its number meanwhile is reached.
    std::optional<process_pidfd> process;
    // parse_pid gives 1 or more, so a pid of 0 means that the command names no process. `process`
    // must live on until outcome_of below has used its naming.
    if (args.pid) args.pidfd = process.emplace(args.pid).fd;
    request_outcome failure;
    std::optional<daemon_session> session = daemon_session::open(line, failure);
    if (!session) return report({}, failure, report_form::reply);
    // The row's own function, a listing's fetch or a single library call; it may fill `args` with
    // what it received.
    quelvark_result result = command.call(session->for_call(), args);
    // A row with a text function is a listing and is finished here when it succeeds. Other results
    // of a listing, and each result of the plain commands, go on to report.
    if (command.text && result == QUELVARK_OK) {
        // With --json the row's json function is used, so a row with text needs both. The JSON
        // functions take the legend flag only to share the type and ignore it.
        print_out((line.json ? command.json : command.text)(args, !line.no_legend));
        return CTL_EXIT_OK;
    }
    // A listing's reply of several lines, or of no form, is shown as it came.
    std::optional<std::string_view> received =
        command.text ? args.text : std::optional<std::string_view>();
    int status =
        report(request,
               session->outcome_of(request, result, process ? &process->naming : nullptr, received),
               line.json ? report_form::json : report_form::reply);
    // Points to the actions that the daemon keeps while the kernel is away, when there are any.
    if (result == QUELVARK_ERR_KERNEL_UNREACHABLE && args.queued == 1)
        print_error("note: 1 action waits for the kernel; 'quelvarkctl pending' lists it");
    // The count is the one fetch_status stored; it is told apart from 1 for the plural, and with 0
    // neither note appears.
    if (result == QUELVARK_ERR_KERNEL_UNREACHABLE && args.queued > 1)
        print_error("note: " + std::to_string(args.queued) +
                    " actions wait for the kernel; 'quelvarkctl pending' lists them");
    return status;
}

// A result other than 0 from the classifier means that no rule fits. `agent` and `mode` are read
// only after that test, as they may still be null before it.
std::optional<suggestion> suggest_for(std::string_view name) {
    std::string terminated(name); // the classifier reads a C string, so a NUL ends the name
    const char* agent = nullptr;
    const char* mode = nullptr;
    if (plevo_classify(terminated.c_str(), &agent, &mode) != 0) return std::nullopt;
    return suggestion{agent, mode};
}

// The name is shown through printable, whole, even when a NUL inside it ended it earlier for the
// classifier.
std::string classify_line(std::string_view name) {
    std::optional<suggestion> suggested = suggest_for(name);
    return printable(name) + (suggested
                                  ? ": agent " + suggested->agent + ", mode " + suggested->mode
                                  : ": no suggestion");
}

// Sends nothing itself, so a dry run prints exactly the requests that would be sent. The plan is
// fixed in advance: a refused MODE does not lead to another one later.
std::vector<auto_step> plan_auto(std::span<const auto_target> targets) {
    std::vector<auto_step> plan;
    std::string last_mode;
    for (const auto_target& target : targets) {
        // Pushed even when it stays without requests, because command_auto reports such a target
        // and matches steps to pidfds by position.
        auto_step step{target, {}};
        if (std::optional<suggestion> suggested = suggest_for(target.name)) {
            step.requests.push_back(std::string(TAG_PREFIX) + std::to_string(target.pid) + " " +
                                    suggested->agent);
            // exchange stores the new mode and gives back the one before. For suggested modes a,
            // a, b, a the MODE requests come with the first, third and fourth targets; a target
            // without a suggestion leaves last_mode as it was.
            if (std::exchange(last_mode, suggested->mode) != suggested->mode) // a mode anew
                step.requests.push_back(std::string(MODE_PREFIX) + suggested->mode);
        }
        plan.push_back(std::move(step));
    }
    return plan;
}

namespace {
// send_details divides the bound by 1000 as a whole number: 1500 ms would be shown as 1 second.
static_assert(STALL_BOUND_MS % 1000 == 0, "the help gives the stall bound in whole seconds");

// The commands' --help after their usage line and summary; the limits are the protocol's own.
constexpr std::string_view STATUS_DETAILS =
    "Prints the kernel's status text, and nothing else: its line feeds and tabs as they are,\n"
    "the other control characters and any bytes that are not UTF-8 as \\xHH.\n"
    "Exits 1 when the daemon cannot read it (the kernel is unreachable), and then points to\n"
    "\"quelvarkctl pending\" when the daemon holds actions queued for the kernel.\n"
    "With --json, prints an object with the members \"lines\" (the text's lines) and\n"
    "\"agents\" (as \"quelvarkctl agents --json\" lists them).\n";

constexpr std::string_view AGENTS_DETAILS =
    "Reads the agents from the kernel's status text as the daemon does, and prints them as a\n"
    "table (ID, NAME, ROLE) or, with --json, as a JSON array of objects with the members\n"
    "\"id\" (a number), \"name\" and \"role\" (strings). The table shows control characters\n"
    "and bytes that are not UTF-8 as \\xHH and a backslash as \\\\, the JSON control\n"
    "characters as \\uXXXX. --no-legend leaves out the heading line.\n";

constexpr std::string_view PENDING_DETAILS =
    "Lists the actions that the daemon has queued because the kernel could not be reached,\n"
    "oldest first, as it will replay them once the kernel is back: how long each has waited,\n"
    "in whole seconds, and its request (an agent's bytes outside printable ASCII as \\xHH).\n"
    "With --json, prints a JSON array of objects with the members \"seconds\" (a number) and\n"
    "\"action\" (a string). When nothing waits, says so (with --json, prints []; with\n"
    "--no-legend, which leaves out the heading line, nothing).\n";

// What tag, untag and mode print.
constexpr std::string_view REPLY_DETAILS =
    "Prints the daemon's reply; with --json,\n"
    "an object with the members \"request\", \"reply\" (strings) and \"queued\" (true when the\n"
    "daemon only queued the request, and quelvarkctl exits 5).\n";

// A function and not a constant like its neighbours, because the limits are turned into text at
// run time. all_commands calls it once, when it builds the table.
std::string tag_details() {
    return "Tags process PID (1 to " + std::to_string(CTL_PID_MAX) +
           ") to AGENT, an agent's name (in any letter case) or an\n"
           "agent id (a number from 1 to the count of agents listed is sent as the id itself); at\n"
           "most " +
           std::to_string(WORD_MAX) + " bytes, without white space. " + std::string(REPLY_DETAILS);
}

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
    "be read or a request is refused, after trying the others; else 5 when a request was\n"
    "only queued.\n";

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

// Built at run time for the same reason as tag_details, so the limits in the help follow the
// constants that the code checks.
std::string send_details() {
    return "Sends each line of standard input as one request and prints the daemon's reply to it "
           "as\n"
           "it comes, in the protocol's own words. A line's request ends at its first CR or NUL;\n"
           "empty requests are skipped; QUIT ends the session. A request longer than " +
           std::to_string(REQUEST_LINE_MAX) +
           " bytes is\n"
           "not sent and ends the command with status 2. Exits 1 when any reply was ERR.\n"
           "The daemon serves no other client while the session lasts, and closes it when no line\n"
           "comes for " +
           std::to_string(STALL_BOUND_MS / 1000) + " seconds.\n";
}

// The agents and pending rows each hold a copy, with its own address and so its own code. This
// object is in no table: option_code must be given a row's copy, not this one.
const ctl_option NO_LEGEND{.name = "no-legend", .flag = &command_line::no_legend};
constexpr operand PID{operand_kind::pid};
constexpr operand AGENT{operand_kind::agent};
} // namespace

// Built on the first call and then kept, so references and pointers into it stay valid. The order
// matters, as every_option counts these first and option_code derives codes from the position.
const std::vector<global_option>& global_options() {
    static const std::vector<global_option> options{
        {{"sock", value_kind::path},
         option_scope::daemon,
         "the daemon's socket; default $QUELVARK_SOCK unless empty, else\n" +
             std::string(DEFAULT_SOCK_PATH)},
        {{"timeout", value_kind::seconds},
         option_scope::daemon,
         "the longest wait to connect, to be served and for each reply\n(default " +
             std::to_string(CTL_TIMEOUT_DEFAULT_S) + ")"},
        {{.name = "json", .flag = &command_line::json},
         option_scope::json_output,
         "print the result as JSON (ping, status, agents, pending, tag, untag,\nmode)"},
        {{"help", value_kind::none, 'h', &command_line::help},
         option_scope::everywhere,
         "this help; \"quelvarkctl COMMAND --help\" shows a command's"},
        {{.name = "version", .flag = &command_line::version},
         option_scope::before_command,
         "the version"},
    };
    return options;
}

// A row either names its own run function or gives a request and a call for command_request; those
// whose result is a listing add text and json as a pair. The table is built once and not changed,
// which lets find_command and every_option hand out pointers into it.
const std::vector<command_info>& all_commands() {
    static const std::vector<command_info> commands{
        {.name = "ping",
         .summary = "check that the daemon answers",
         .details =
             "Prints PONG when the daemon serves this client (with --json, as tag's reply).\n",
         .request = PING_REQUEST,
         // The session's opening PING was the request, its PONG the reply.
         .call = [](quelvark_conn*, request_io&) { return QUELVARK_OK; }},
        {.name = "status",
         .summary = "print the kernel's status text",
         .details = std::string(STATUS_DETAILS),
         .request = STATUS_REQUEST,
         .call = fetch_status,
         .text =
             [](const request_io& got, bool) {
                 // Adds the last line feed only where text lacks one: "a" becomes "a\n", "a\n"
                 // stays, and an empty text prints nothing.
                 std::string shown = terminal_text(got.text, text_layout::kept);
                 return shown.empty() || shown.back() == '\n' ? shown : shown + "\n";
             },
         .json = [](const request_io& got, bool) { return status_json(got.text); }},
        {.name = "agents",
         .options = {NO_LEGEND},
         .summary = "list the kernel's agents",
         .details = std::string(AGENTS_DETAILS),
         .request = STATUS_REQUEST,
         .call = fetch_status,
         .text = [](const request_io& got,
                    bool legend) { return agents_table(agents_from_status(got.text), legend); },
         .json = [](const request_io& got,
                    bool) { return agents_json(agents_from_status(got.text)); }},
        {.name = "pending",
         .options = {NO_LEGEND},
         .summary = "list the actions queued for the kernel",
         .details = std::string(PENDING_DETAILS),
         .request = PENDING_REQUEST,
         .call = fetch_pending,
         .text = [](const request_io& got,
                    bool legend) { return pending_table(got.pending, legend); },
         .json = [](const request_io& got, bool) { return pending_json(got.pending); }},
        {.name = "tag",
         .operands = {PID, AGENT},
         .missing = "a process id and an agent are needed",
         .summary = "tag a process to an agent",
         .details = tag_details(),
         .request = TAG_PREFIX,
         .call =
             [](quelvark_conn* conn, request_io& args) {
                 // pidfd and number both go along: the descriptor was opened by command_request
                 // before the session.
                 return quelvark_tag_pidfd(conn, args.pidfd, args.pid, args.word);
             }},
        {.name = "untag",
         .operands = {PID},
         .missing = "a process id is needed",
         .summary = "remove a process's tag",
         .details = std::string(REPLY_DETAILS),
         .request = UNTAG_PREFIX,
         .call = [](quelvark_conn* conn,
                    request_io& args) { return quelvark_untag_pidfd(conn, args.pidfd, args.pid); }},
        {.name = "mode",
         .operands = {{operand_kind::mode}},
         .missing = "a mode is needed",
         .summary = "set the system mode",
         .details = std::string(REPLY_DETAILS),
         .request = MODE_PREFIX,
         .call = [](quelvark_conn* conn,
                    request_io& args) { return quelvark_mode(conn, args.word); }},
        {.name = "classify",
         .operands = {{operand_kind::process_name, operand_count::one_or_more}},
         .missing = "at least one process name is needed",
         .talks_to_daemon = false,
         .summary = "show the agent and mode suggested for process names",
         .details = std::string(CLASSIFY_DETAILS),
         .run = command_classify},
        {.name = "auto",
         .operands = {{operand_kind::pid, operand_count::one_or_more}},
         .missing = "at least one process id is needed",
         .options = {{.name = "dry-run", .flag = &command_line::dry_run}},
         .summary = "tag processes as their names suggest",
         .details = std::string(AUTO_DETAILS),
         .run = command_auto},
        {.name = "run",
         .operands = {AGENT},
         .missing = "an agent and a program are needed", // the command line checks it first
         .options = {{"mode", value_kind::mode}, {.name = "strict", .flag = &command_line::strict}},
         .takes_program = true,
         .summary = "run a program tagged to an agent",
         .details = std::string(RUN_DETAILS),
         .run = command_run},
        {.name = "send",
         .summary = "send request lines from standard input and print the replies",
         .details = send_details(),
         .run = command_send},
        {.name = "help",
         .operands = {{operand_kind::command, operand_count::optional}},
         .too_many = "one command at most",
         .talks_to_daemon = false,
         .summary = "show this help, or a command's",
         .run = command_help},
    };
    return commands;
}

// The name must match exactly, in letter case too; an abbreviation is not accepted. The pointer is
// into the static table and stays valid until the program ends, and null means that there is no
// such command.
const command_info* find_command(std::string_view name) {
    for (const command_info& command : all_commands())
        if (command.name == name) return &command;
    return nullptr;
}

// Checks the number of operands first, then each by its kind, and returns the first problem found;
// nullopt means that they are fit for the command. The command functions rely on this when they
// dereference parse_pid or find_command.
std::optional<std::string> operands_problem(const command_info& command,
                                            const std::vector<std::string>& operands) {
    // The fewest and most words the row takes: tag gives 2 and 2, help 0 and 1, auto 1 and
    // SIZE_MAX.
    size_t least = 0, most = 0;
    for (const operand& each : command.operands) {
        least += each.count == operand_count::optional ? 0 : 1;
        // SIZE_MAX stands for no limit and is kept once reached, as adding 1 to it would wrap
        // round to 0.
        most = most == SIZE_MAX || each.count == operand_count::one_or_more ? SIZE_MAX : most + 1;
    }
    if (operands.size() < least) return std::string(command.missing);
    if (operands.size() > most && !command.too_many.empty()) return std::string(command.too_many);
    // operands[most] is the first word too many: with three words for tag it is operands[2]. It
    // exists because the size is greater than most.
    if (operands.size() > most) return "unexpected argument '" + printable(operands[most]) + "'";
    for (size_t at = 0; at < operands.size(); ++at) {
        // For auto with three pids the indexes 0, 1 and 2 all give entry 0. A row without operands
        // would make size() - 1 wrap round, but its `most` is 0, so a word for it has been turned
        // back above and the loop does not run.
        operand_kind kind = command.operands[std::min(at, command.operands.size() - 1)].kind;
        std::string_view word = operands[at]; // the last operand of a row may repeat
        // Process names have no test in this chain: any word will do for classify.
        if (kind == operand_kind::pid && !parse_pid(word))
            // A char, not "'": GCC 12 at -O3 reports a bogus -Wrestrict for "'" + string.
            return '\'' + printable(word) + "' is not a process id (want a number from 1 to " +
                   std::to_string(CTL_PID_MAX) + ")";
        if (kind == operand_kind::agent && !agent_problem(word).empty())
            return agent_problem(word) + ": '" + printable(word) + "'";
        if (kind == operand_kind::mode && !mode_problem(word).empty()) return mode_problem(word);
        if (kind == operand_kind::command && !find_command(word))
            return "unknown command '" + printable(word) + "'";
    }
    return std::nullopt;
}

// Pointers into the two static tables, global options first and then each command's in table
// order. As the tables do not change, an option has the same place on each call.
std::vector<const ctl_option*> every_option() {
    std::vector<const ctl_option*> options;
    for (const global_option& global : global_options())
        options.push_back(&global.option);
    for (const command_info& command : all_commands())
        for (const ctl_option& own : command.options)
            options.push_back(&own);
    return options;
}

// The number by which getopt_long names an option. It needs the very object in a table, since the
// place is found by address and not by name: a copy would get the code one past the last place,
// which find_option does not know.
int option_code(const ctl_option& option) {
    const std::vector<const ctl_option*> options = every_option();
    auto place = std::find(options.begin(), options.end(), &option) - options.begin();
    // Codes from 256 up cannot meet a character, nor the 1, '?' and ':' that getopt returns for
    // other things. Here sock is 256, timeout 257 and version 260, while help is 'h'; the
    // no-legend of agents is 261 and that of pending 262.
    return option.short_name ? option.short_name : 256 + static_cast<int>(place);
}

// The reverse of option_code. Null tells option_problem that getopt met an option it does not
// know, so callers that dereference the result must pass a code that getopt returned for a known
// one.
const ctl_option* find_option(int code) {
    for (const ctl_option* option : every_option())
        if (option_code(*option) == code) return option;
    return nullptr;
}
