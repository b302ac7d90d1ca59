#pragma once

#include "quelvark.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Checks of what a user types, done before anything is sent to the daemon. Every value that
// passes can be put on a request line without starting a second one. Pure: no I/O.

inline constexpr int32_t CTL_PID_MAX = INT32_MAX; // pids run from 1 to this
inline constexpr int CTL_TIMEOUT_DEFAULT_S = 3;   // each wait: connect, being served, a reply
inline constexpr int CTL_TIMEOUT_MAX_S = 3600;

// A process id: decimal digits only (leading zeros allowed, no sign), from 1 to CTL_PID_MAX.
std::optional<int32_t> parse_pid(std::string_view text);

// Why `agent` cannot be sent as an agent argument (empty, longer than the daemon's words, white
// space or another control byte), or an empty string when it can.
std::string agent_problem(std::string_view agent);

// The modes MODE accepts (MODE_NAMES), in order, with `separator` between them.
std::string mode_list(std::string_view separator);
// Why `word` is not a mode ("unknown mode 'WORD' (want ...)"), or an empty string when it is.
std::string mode_problem(std::string_view word);

// `text` for a message or a listing: terminal_text(text, text_layout::named) (below).
std::string printable(std::string_view text);

// A --timeout value: whole seconds (digits only) from 1 to CTL_TIMEOUT_MAX_S.
std::optional<int> parse_timeout(std::string_view text);

// Text from the kernel (its status text, the agents' names and roles) as the client shows it on
// a terminal: UTF-8 read character by character, so that printable text in any script reads as
// written while nothing in it can steer the terminal or reorder the line. Pure: no I/O.

// One character of valid UTF-8: its code point and how many bytes it takes.
struct utf8_char {
    char32_t code_point;
    size_t length;
};

// The character that `bytes` begins with; nullopt when they are empty or do not begin with
// valid UTF-8 (a stray continuation byte, a sequence cut short, an overlong form, a surrogate,
// or a code point beyond U+10FFFF).
std::optional<utf8_char> leading_utf8_char(std::string_view bytes);

// Whether a terminal acts on `code_point` rather than showing it: the C0 controls (U+0000 to
// U+001F), DEL, the C1 controls (U+0080 to U+009F), Unicode's line and paragraph separators
// (U+2028, U+2029), which end a line, and its bidirectional controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), which reorder the rest of the line.
bool is_terminal_control(char32_t code_point);

// What `terminal_text` keeps of a text's layout: nothing (a word, a name), its line feeds and
// tabs (a multi-line text, whose lines and columns stay as they are), or nothing but shows
// line feed, tab and carriage return by name, as \n, \t and \r (a message, a listing).
enum class text_layout { escaped, kept, named };

// `bytes` with every byte of a terminal control (is_terminal_control) and every byte that is
// not part of valid UTF-8 written as `\xHH` (escape_bytes's form, two lower-case hex digits);
// with text_layout::kept, line feed and tab stay themselves. Every other character, backslash
// included, stays as it is, so printable UTF-8 comes out unchanged. The result is valid UTF-8.
std::string terminal_text(std::string_view bytes, text_layout layout = text_layout::escaped);

// What the daemon's replies mean to a script: the exit statuses of quelvarkctl, and the
// reading of a reply line. Pure: no I/O.

inline constexpr int CTL_EXIT_OK = 0;          // OK or PONG: done
inline constexpr int CTL_EXIT_REFUSED = 1;     // the daemon answered "ERR ..."
inline constexpr int CTL_EXIT_USAGE = 2;       // a bad command line: nothing was sent
inline constexpr int CTL_EXIT_UNREACHABLE = 3; // no connection, or the daemon stayed busy:
                                               // nothing was sent
inline constexpr int CTL_EXIT_NO_REPLY = 4;    // the request went out but no reply in the
                                               // protocol came back in time: its effect is unknown
inline constexpr int CTL_EXIT_QUEUED = 5;      // "OK queued (split-brain)": accepted, not done;
                                               // the daemon replays it when the kernel returns

enum class reply_kind {
    ok,         // "OK", or "OK" and words other than the queued form
    queued,     // "OK queued (split-brain)": the daemon will replay it when the kernel returns
    pong,       // "PONG"
    refused,    // "ERR ..."
    unexpected, // anything else
};

// What a reply line (given without its line feed) means, from what libquelvark made of it.
reply_kind kind_of_reply(quelvark_result result, std::string_view line);
// Reads one reply line, given without its line feed, as libquelvark does.
reply_kind classify_reply(std::string_view line);

// The exit status that a command ending on a reply of this kind returns.
int exit_status_for(reply_kind kind);

// How a TAG or UNTAG named its process: the pid as quelvarkctl sees it, and whether a pidfd of
// the process went with the line. Without one, `pidfd_error` is why none could be opened.
struct process_naming {
    int32_t pid = 0;
    bool by_pidfd = false;
    int pidfd_error = 0;
};

// What a refusal of a TAG or UNTAG says about its process, in plain words, for
// "ERR no such process" and "ERR pid namespace differs"; nullopt for any other reply.
std::optional<std::string> process_refusal(std::string_view line, const process_naming& naming);

// A pidfd of a process that a TAG or UNTAG names, sent with the request line. A pidfd names one
// process for its whole life and in every pid namespace, where a pid names it only in
// quelvarkctl's own namespace and only until the process is reaped and its number given to
// another. Where none can be opened (a kernel before Linux 5.3, no such process, no descriptor
// left) the request names the process by its number alone, as before pidfds, and the daemon
// judges that.
class process_pidfd {
  public:
    // pidfd_open of `pid` as quelvarkctl sees it; the descriptor is close-on-exec.
    explicit process_pidfd(int32_t pid);
    process_pidfd(process_pidfd&& other) noexcept;
    process_pidfd& operator=(process_pidfd&&) = delete;
    ~process_pidfd();

    int fd() const { return fd_; } // -1 when none could be opened
    const process_naming& naming() const { return naming_; }

  private:
    int fd_;
    process_naming naming_;
};

// quelvarkctl's command line, read with getopt_long. Pure but for getopt's own globals, which
// every call resets: not for two threads at once.
//
// The commands and options are those of the command table (below). The global
// options (--sock, --timeout, --json, --help or -h, --version) may come before or after the
// command word, --json only with a command that prints JSON; a command's own options (agents
// and pending --no-legend, auto --dry-run, run --mode and --strict) come after it. A value follows
// its option after "=" or as the next word, and a long option may be cut to a prefix that names it
// alone. "--" ends the options: what follows is arguments, whatever it looks like. For `run`,
// PROGRAM starts after "--" or at the first word that is not an option after AGENT, and nothing
// from there on is read as an option.

struct command_line {
    // The last --sock, else QUELVARK_SOCK unless it is empty, else the default.
    std::string sock_path;
    int timeout_s = CTL_TIMEOUT_DEFAULT_S;
    bool help = false;
    bool version = false;
    std::string command;               // the command word; empty when none was given
    std::vector<std::string> operands; // the command's arguments, options left out (run: AGENT)
    bool json = false;                 // --json: what the command prints, as JSON
    bool no_legend = false;            // agents and pending --no-legend: no heading line
    bool dry_run = false;              // auto --dry-run
    std::string mode;                  // run --mode; empty: the mode is left alone
    bool strict = false;               // run --strict
    std::vector<std::string> program;  // run: PROGRAM and its arguments, as given
    // A usage error, to report with the usage of `command`, or of the program when `command`
    // is empty; nothing else is to be used then. `run`'s AGENT and PROGRAM are checked here
    // (unless help or the version was asked for); the other commands check their operands.
    std::string problem;
};

// `args` are the words after the program's name; `env_sock` is QUELVARK_SOCK, null when unset.
command_line parse_command_line(std::span<const std::string_view> args, const char* env_sock);

struct command_line;

// quelvarkctl's commands and options, each written once here: main dispatches to a command's
// handler, the command line gives getopt_long its options, the help texts are made of the
// summaries, details and argument lists, and the bash completion's word lists are written from
// it at build time (below).

// What getopt_long returns for each option: 'h' for --help and -h alike, the others above
// every byte so that no short option can be taken for one of them.
enum option_code : int {
    OPT_HELP = 'h',
    OPT_SOCK = 256,
    OPT_TIMEOUT,
    OPT_VERSION,
    OPT_JSON,
    OPT_NO_LEGEND,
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
    json_output,    // before the command word and after a command that prints JSON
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
    std::string_view missing{};        // the usage error for too few operands
    std::string_view too_many{};       // the one for too many, when not "unexpected argument 'X'"
    std::vector<ctl_option> options{}; // its own, read after its word
    // After its operands come PROGRAM and its arguments, which are all the program's.
    bool takes_program = false;
    bool talks_to_daemon = false; // false: --sock and --timeout do not concern it
    bool prints_json = false;     // it takes --json, the one global option that not all do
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

// The dispatcher's one check of the count of a command's operands against its row: the usage
// error for too few or too many, or nullopt.
std::optional<std::string> operand_count_problem(const command_info& command,
                                                 const std::vector<std::string>& operands);

// quelvarkctl's help texts, made from its command table. Pure: no I/O.

// "usage: quelvarkctl [--sock=PATH] NAME ARGUMENTS\n", without the option for a command that
// does not talk to the daemon. The arguments are the command's operands, its own options and,
// for one that runs a program, "-- PROGRAM [ARGS...]".
std::string usage_line(const command_info& command);
// The help of the whole program: usage, every command, the options and the exit statuses.
std::string program_help_text();
// The usage line, the summary and the details of one command.
std::string command_help_text(const command_info& command);
// The usage line of the program, for a missing or unknown command.
std::string program_usage();

// The kernel's agents as the client shows them: read from a status text by libquelvark
// (the daemon's own status-line parser), printed as a table or as JSON. Pure: no I/O.

// The agents listed in `status_text`, in order (at most QUELVARK_AGENTS_MAX, as libquelvark reads
// them).
std::vector<quelvark_agent> agents_from_status(std::string_view status_text);

// A table with a heading line (unless `legend` is false), "ID NAME ROLE", columns aligned,
// names and roles as table_cell shows them; the heading alone when empty.
std::string agents_table(std::span<const quelvark_agent> agents, bool legend = true);

// `bytes` as a table's cell shows them: terminal_text, with a literal backslash written "\",
// so that no text reads as the escape of another (the text "\x7f" and the byte 0x7f differ).
std::string table_cell(std::string_view bytes);

// The status text as JSON, on one line with a final line feed: an object with the members
// "lines", an array of the text's lines (without their line feeds), and "agents", the agents
// read from it as agents_json writes them.
std::string status_json(std::string_view status_text);

// The reply to one request as JSON, on one line with a final line feed: an object with the
// members "request" and "reply" (strings) and "queued" (true when the daemon only queued it).
std::string reply_json(std::string_view request, std::string_view reply, bool queued);

// A JSON array of objects {"id": number, "name": string, "role": string}, one per line, and a
// final line feed.
std::string agents_json(std::span<const quelvark_agent> agents);

// `bytes` as a JSON string, quoted: '"' and '\' escaped, line feed and tab as \n and \t, the
// other terminal controls (is_terminal_control: C0, DEL, C1, the bidirectional controls) as
// \uXXXX, and every byte that is not part of valid UTF-8 as U+FFFD; the rest as it is. So the
// JSON shows on a terminal as safely as the table does.
std::string json_string(std::string_view bytes);

// The actions the daemon keeps for the kernel while it cannot be reached, as the client shows
// them (libquelvark reads them): printed as a table or as JSON. Pure: no I/O.

struct pending_entry {
    int64_t seconds;    // since the daemon queued it
    std::string action; // its text as the daemon shows it: "TAG 812 mira"
};

// A table with a heading line (unless `legend` is false), "WAITED ACTION", the ages in seconds
// ("37s"), columns aligned, the actions as table_cell shows them; when nothing waits, one line
// that says so (without the legend, nothing).
std::string pending_table(std::span<const pending_entry> entries, bool legend = true);

// A JSON array of objects {"seconds": number, "action": string}, one per line, and a final line
// feed.
std::string pending_json(std::span<const pending_entry> entries);

// What the classifier suggests for process names, and the requests that `auto` sends for it.
// Pure: no I/O.

struct suggestion {
    std::string agent;
    std::string mode;
};

// plevo_classify's suggestion for `name`, or nullopt when no rule applies.
std::optional<suggestion> suggest_for(std::string_view name);

// One line of `classify`'s output: "NAME: agent AGENT, mode MODE" or "NAME: no suggestion",
// control bytes in the name shown escaped.
std::string classify_line(std::string_view name);

struct auto_target {
    int32_t pid;
    std::string name; // the process's name, as /proc/PID/comm gives it
};

struct auto_step {
    auto_target target;
    std::vector<std::string> requests; // empty when no rule applies to the name
};

// The requests for each target, in order: "TAG <pid> <agent>" for each process with a
// suggestion, followed by "MODE <mode>" unless the last MODE of the plan already set that mode.
std::vector<auto_step> plan_auto(std::span<const auto_target> targets);

// One connection to the daemon's control socket, through libquelvark. The daemon serves one
// connection at a time and lets later ones wait in its listen backlog, where a connect succeeds
// but nothing is answered. So a session first sends PING and waits for PONG (quelvark_open):
// only once the daemon serves this connection does the real request go out, and a daemon busy
// with another client costs at most the timeout with nothing sent. The session's timeout is one
// deadline for the whole conversation, not for each read: it starts as the connect does, every
// libquelvark call is given what is left of it (at least a millisecond), and a call made once
// it has passed fails at once as timed out. `send` starts it again for each request it reads.
// The session says in quelvarkctl's words what went wrong.

// Why a session failed: the exit status to end with and the message for standard error.
struct ctl_failure {
    int exit_status = 0;
    std::string message; // without the "quelvarkctl: " prefix
};

// What became of a request, read once from libquelvark's result code and the reply line.
enum class fate {
    done,      // OK (or PONG, unless the command wants more): carried out
    queued,    // OK queued: the daemon replays it when the kernel returns
    not_taken, // refused, or never sent
    unknown,   // sent, but no reply in the protocol came: it may have taken effect
};

struct request_outcome {
    fate result;
    int exit_status;     // exit_status_for its reply, or the session's for no reply
    bool replied;        // a reply line came
    std::string reply;   // that line (or what came of the reply), as printable shows it
    std::string problem; // when neither done nor queued: what went wrong, in plain words
};

// How `report` shows an outcome: as the reply itself (tag, untag, mode; status and pending
// when they fail), as reply_json (those with --json), as a line of a list of requests (`auto`),
// only as a warning about `context` when it failed (`run`), or as the whole reply, every line,
// whatever it says (`send`).
enum class report_form { reply, json, listed, warning, whole };

class daemon_session {
  public:
    // Connects to `path` and waits until the daemon answers the opening PING, `timeout_s` in
    // all. On failure fills `failure` (exit status 3: nothing was sent); a connect that finds
    // no socket, or nothing listening on it, names the path and asks whether quelvarkd runs.
    static std::optional<daemon_session> open(const std::string& path, int timeout_s,
                                              ctl_failure& failure);

    // The connection, for libquelvark's requests: its timeout set to what is left of the
    // session's deadline. Every library call goes through this.
    quelvark_conn* for_call() const;
    // The connection, for what the last call left (its reply, its failure).
    quelvark_conn* conn() const { return conn_.get(); }
    // Starts the deadline again, a whole timeout from now.
    void restart_deadline();
    // Why `request` got no reply, after the call that sent it failed with `result`; a result of
    // QUELVARK_MALFORMED_REPLY after calls that succeeded means more came than any reply holds.
    ctl_failure failure_of(std::string_view request, quelvark_result result) const;

    // The outcome of `request` after the libquelvark call that sent it returned `result`: a
    // refusal of a request that names the process `naming` (when given) in plain words;
    // `received`, when given, is what came of a reply of several lines, shown instead of its
    // first line; `pong_is_done` false takes a PONG for a reply of no form the command expects.
    request_outcome outcome_of(std::string_view request, quelvark_result result,
                               const process_naming* naming = nullptr,
                               std::optional<std::string_view> received = std::nullopt,
                               bool pong_is_done = true) const;
    // The outcome of `request` when its call failed with `result` and no reply came.
    request_outcome no_reply(std::string_view request, quelvark_result result) const;

  private:
    struct closer {
        void operator()(quelvark_conn* conn) const;
    };
    daemon_session(std::string path, int timeout_s);

    std::unique_ptr<quelvark_conn, closer> conn_;
    std::string path_;
    int timeout_s_;
    int64_t deadline_ms_; // on the monotonic clock of libquelvark's waits
};

// A command of quelvarkctl, given the command line as parse_command_line read it (without a
// problem) and its operands counted by the dispatcher: checks what they say (exit status 2 with
// a usage line, nothing sent), talks to the daemon, prints what it has to say and returns the
// exit status. Each is defined beside the table (commands.cpp) and named only there, but for
// `run`, which has a file of its own.
int command_run(const command_line& line);

// Shared by the commands: messages on standard error, each "quelvarkctl: ..." on its line.
void print_error(std::string_view message);
// The message, the command's usage line; returns 2.
int usage_error(std::string_view command, std::string_view problem);
// The note for a request that the daemon queued while the kernel is unreachable.
void note_queued(std::string_view request);
// Reports what became of `request` in `form` (the note for one queued included) and returns
// its exit status: the one place where a reply becomes words.
int report(std::string_view request, const request_outcome& outcome, report_form form,
           std::string_view context = {});

// quelvarkctl's bash completion, written at build time: the script is a template
// (quelvarkctl.bash-completion.in) whose logic reads its word lists from bash definitions that
// are made here from the command table. Pure: no I/O.

// The template's line that the definitions replace.
inline constexpr std::string_view COMPLETION_DEFINITIONS_LINE = "@QUELVARKCTL_DEFINITIONS@";

// The definitions: the commands, the modes, the options that take a value, and for each command
// (and before any) the options offered after its word and what each of its arguments is.
// Throws std::invalid_argument for a name that is not a plain word (letters, digits, '-'),
// which the script could not hold unquoted.
std::string completion_definitions();

// `script_template` with its definitions line replaced; nullopt when it has no such line.
std::optional<std::string> completion_script(std::string_view script_template);
