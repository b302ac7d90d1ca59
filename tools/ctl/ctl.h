#pragma once

// quelvarkctl's one internal header, its pieces in the order each needs the one before. All is
// pure but the session, the commands and the report.

#include "quelvark.h"
#include "wire_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

// Checks of what a user types: a value that passes goes on a request line without starting one.
inline constexpr int32_t CTL_PID_MAX = INT32_MAX;
inline constexpr int CTL_TIMEOUT_DEFAULT_S = 3; // each wait: connect, being served, a reply
inline constexpr int CTL_TIMEOUT_MAX_S = 3600;

// Decimal digits only (leading zeros allowed, no sign), from 1 to CTL_PID_MAX.
std::optional<int32_t> parse_pid(std::string_view text);
// Why `agent` cannot be sent (empty, longer than a word, white space, control bytes), or "".
std::string agent_problem(std::string_view agent);
std::string mode_list(std::string_view separator); // MODE_NAMES in order
// "unknown mode 'WORD' (want ...)", or "" for a mode.
std::string mode_problem(std::string_view word);

// Text for a terminal, read by character: any script reads as written, nothing steers the terminal.
struct utf8_char {
    char32_t code_point;
    size_t length;
};
// The character that `bytes` begin with; nullopt when they are empty or not valid UTF-8 there
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, > U+10FFFF).
std::optional<utf8_char> leading_utf8_char(std::string_view bytes);
// What terminal_text keeps of a text's layout: nothing (a word), its line feeds and tabs (a
// multi-line text), or nothing, showing \n, \t and \r by name (a message, a listing).
enum class text_layout { escaped, kept, named };
// `bytes` with each byte of a terminal control or of no valid UTF-8 written \xHH; all else,
// backslash included, as it is. The result is valid UTF-8.
std::string terminal_text(std::string_view bytes, text_layout layout = text_layout::escaped);
std::string printable(std::string_view text); // terminal_text(text, text_layout::named)

inline constexpr int CTL_EXIT_OK = 0;          // OK or PONG: done
inline constexpr int CTL_EXIT_REFUSED = 1;     // ERR
inline constexpr int CTL_EXIT_USAGE = 2;       // a bad command line: nothing was sent
inline constexpr int CTL_EXIT_UNREACHABLE = 3; // not connected, or the daemon stayed busy
inline constexpr int CTL_EXIT_NO_REPLY = 4;    // sent, but no reply came: its effect is unknown
inline constexpr int CTL_EXIT_QUEUED = 5;      // "OK queued (split-brain)": accepted, not done

// What became of a request, read once from libquelvark's result and the reply line: done (OK, or
// PONG unless the command wants more); queued (OK queued); not taken (refused, or never sent);
// unknown (sent, but no reply of the protocol came: it may have taken effect).
enum class fate { done, queued, not_taken, unknown };

struct request_outcome {
    fate result;
    int exit_status;
    bool replied;        // a reply line came
    std::string reply;   // that line (or what came of the reply), printable
    std::string problem; // when neither done nor queued: what went wrong, in plain words
};

// How a TAG or UNTAG named its process; without a pidfd, `pidfd_error` says why.
struct process_naming {
    int32_t pid = 0;
    bool by_pidfd = false;
    int pidfd_error = 0;
};
// "ERR no such process" and "ERR pid namespace differs" in plain words; nullopt for others.
std::optional<std::string> process_refusal(std::string_view line, const process_naming& naming);
// The outcome of a reply `line` (no line feed) that libquelvark read as `result`: a refusal of
// `naming`'s process in plain words; `received`, what came of a reply of several lines, shown
// instead; with `pong_is_done` false a PONG is no reply of the form wanted.
request_outcome reply_outcome(quelvark_result result, std::string_view line,
                              const process_naming* naming = nullptr,
                              std::optional<std::string_view> received = std::nullopt,
                              bool pong_is_done = true);

// A pidfd (close-on-exec) of a process that a request names: that one process for its whole
// life, in every pid namespace. Where none opens the request names it by its number alone.
struct process_pidfd {
    explicit process_pidfd(int32_t pid);
    process_pidfd(process_pidfd&& other) noexcept
        : fd(std::exchange(other.fd, -1)), naming(other.naming) {}
    process_pidfd& operator=(process_pidfd&&) = delete;
    ~process_pidfd() {
        if (fd >= 0) close(fd);
    }

    int fd; // -1 when none opened
    process_naming naming;
};

// The command line, read with getopt_long (whose globals every parse resets: one at a time).
// Global options stand before or after the command word, a command's own after it; a long one
// may be cut to a prefix that names it alone. `run`'s PROGRAM starts after "--" or at the first
// word after AGENT that is not an option; from there on nothing is read as an option.
struct command_line {
    std::string sock_path; // the last --sock, else QUELVARK_SOCK unless empty, else the default
    int timeout_s = CTL_TIMEOUT_DEFAULT_S;
    bool help = false, version = false;
    std::string command;               // empty when none was given
    std::vector<std::string> operands; // options left out (run: AGENT)
    bool json = false;
    bool no_legend = false;           // agents, pending
    bool dry_run = false;             // auto
    std::string mode;                 // run --mode; empty: left alone
    bool strict = false;              // run
    std::vector<std::string> program; // run: PROGRAM and its arguments
    // A usage error (nothing else holds then); run's AGENT and PROGRAM are checked here too.
    std::string problem;
};
// `args` follow the program's name; `env_sock` is QUELVARK_SOCK, null when unset.
command_line parse_command_line(std::span<const std::string_view> args, const char* env_sock);

// The command table: main dispatches from it, getopt_long reads its options, the help and the
// completions are made of it. An option's value: how the help names it, what the completion
// offers, where the command line keeps it.
enum class value_kind { none, path, seconds, mode };

struct ctl_option {
    const char* name; // without "--"
    value_kind value = value_kind::none;
    char short_name = 0;                // none when 0
    bool command_line::*flag = nullptr; // what an option without a value sets
};

// Where the completion offers a global option (read anywhere): before the command word, and after
// every command's, one's that talks to the daemon, one's that prints JSON, or nowhere else.
enum class option_scope { everywhere, daemon, before_command, json_output };

struct global_option {
    ctl_option option;
    option_scope scope;
    std::string help; // its lines in the program's help
};

// An argument: its name in the usage line, the dispatcher's check, what the completion offers.
enum class operand_kind { pid, agent, mode, process_name, command };
enum class operand_count { one, one_or_more, optional };
struct operand {
    operand_kind kind;
    operand_count count = operand_count::one;
};

// A command's one request: what its libquelvark call takes from the operands and reads back.
struct request_io {
    int pidfd = -1; // of `pid`, when one opened
    int32_t pid = 0;
    const char* word = nullptr; // the agent or the mode
    std::string text;           // the status text, or what came instead of a list
    std::vector<quelvark_pending_action> pending;
    size_t queued = 0; // how many actions wait when the kernel is unreachable
};

struct command_info;
using command_handler = int (*)(const command_line&, const command_info&);
using request_call = quelvark_result (*)(quelvark_conn*, request_io&);
using request_output = std::string (*)(const request_io&, bool legend); // not --no-legend

// Every command's that sends one request: sends it by the row's call (the dispatcher checked
// the operands) and prints the row's output, or the reply when the row has none.
int command_request(const command_line& line, const command_info& command);

struct command_info {
    std::string_view name;
    std::vector<operand> operands{};
    std::string_view missing{};        // the usage error for too few operands
    std::string_view too_many{};       // for too many, when not "unexpected argument 'X'"
    std::vector<ctl_option> options{}; // its own, read after its word
    bool takes_program = false;        // PROGRAM and its arguments follow the operands
    bool talks_to_daemon = true;       // false: --sock and --timeout do not concern it
    std::string_view summary;
    std::string details{}; // the rest of its --help
    command_handler run = command_request;
    std::string_view request{}; // command_request's: the request's word; its operands follow
    request_call call = nullptr;
    request_output text = nullptr, json = nullptr; // null: the reply, or reply_json
    bool prints_json = run == command_request;     // it takes --json
};

const std::vector<global_option>& global_options(); // in the help's order
const std::vector<command_info>& all_commands();    // in the help's order
const command_info* find_command(std::string_view name);
// Every option, the global ones first; getopt_long answers each by its code: its short name, or
// a number above every byte from its place here.
std::vector<const ctl_option*> every_option();
int option_code(const ctl_option& option);
const ctl_option* find_option(int code);
// The dispatcher's one check of a command's operands: too few, too many, or one its kind refuses.
std::optional<std::string> operands_problem(const command_info& command,
                                            const std::vector<std::string>& operands);

// "usage: quelvarkctl [--sock=PATH] NAME ARGUMENTS\n" (--sock only for one that talks to the
// daemon): its operands, its own options, "-- PROGRAM [ARGS...]" for `run`.
std::string usage_line(const command_info& command);
std::string program_help_text();
std::string command_help_text(const command_info& command);
std::string program_usage();

// The agents of a status text, as libquelvark reads them (at most QUELVARK_AGENTS_MAX).
std::vector<quelvark_agent> agents_from_status(std::string_view status_text);
// "ID NAME ROLE" (when `legend`) and a row per agent, columns aligned, cells by table_cell.
std::string agents_table(std::span<const quelvark_agent> agents, bool legend = true);
// terminal_text, with a backslash written "\\": the text "\x7f" and the byte 0x7f differ.
std::string table_cell(std::string_view bytes);
std::string status_json(std::string_view status_text); // {"lines": [...], "agents": [...]}
std::string reply_json(std::string_view request, std::string_view reply, bool queued);
std::string agents_json(std::span<const quelvark_agent> agents); // {"id", "name", "role"} a line
// Quoted: '"' and '\' escaped, \n, \t, the other terminal controls as \uXXXX, bytes of no
// valid UTF-8 as U+FFFD.
std::string json_string(std::string_view bytes);
// "WAITED ACTION" (when `legend`), ages as "37s", actions by table_cell; when nothing waits, a
// line that says so (without the legend, nothing).
std::string pending_table(std::span<const quelvark_pending_action> entries, bool legend = true);
std::string pending_json(std::span<const quelvark_pending_action> entries); // {"seconds", "action"}

// The classifier's suggestions, and the requests `auto` sends for them.
struct suggestion {
    std::string agent, mode;
};
std::optional<suggestion> suggest_for(std::string_view name);
// "NAME: agent AGENT, mode MODE" or "NAME: no suggestion", the name printable.
std::string classify_line(std::string_view name);

struct auto_target {
    int32_t pid;
    std::string name; // from /proc/PID/comm
};
struct auto_step {
    auto_target target;
    std::vector<std::string> requests; // empty when no rule applies
};
// "TAG <pid> <agent>" for each target with a suggestion, then "MODE <mode>" unless the plan's
// last MODE set it already.
std::vector<auto_step> plan_auto(std::span<const auto_target> targets);

// One connection to the daemon, which serves one at a time and lets others wait in its backlog,
// where a connect succeeds and nothing is answered: so a session opens with PING, and a busy
// daemon costs the timeout with nothing sent. Each call gets what is left of the one deadline.

// How report shows an outcome: the reply itself, reply_json, a line of a list of requests
// (`auto`), only a warning about its context when it failed (`run`), or every line (`send`).
enum class report_form { reply, json, listed, warning, whole };

struct daemon_session {
    // Connects and waits for the opening PING's PONG; else `failure` (exit status 3) says why.
    static std::optional<daemon_session> open(const command_line& line, request_outcome& failure);
    quelvark_conn* for_call() const; // its timeout what is left of the deadline
    void restart_deadline();
    // reply_outcome of the reply to `request`, whose call returned `result`.
    request_outcome outcome_of(std::string_view request, quelvark_result result,
                               const process_naming* naming = nullptr,
                               std::optional<std::string_view> received = std::nullopt,
                               bool pong_is_done = true) const;
    // `request` got no reply: its call failed with `result`.
    request_outcome no_reply(std::string_view request, quelvark_result result) const;

    daemon_session(std::string path, int timeout_s);

    std::unique_ptr<quelvark_conn, void (*)(quelvark_conn*)> conn; // closed and freed with it
    std::string path;
    int timeout_s;
    int64_t deadline_ms; // on libquelvark's monotonic clock
};

int command_run(const command_line& line, const command_info& command);

void print_error(std::string_view message); // "quelvarkctl: MESSAGE" on standard error
// The message, the command's usage line and where its help is; returns 2.
int usage_error(std::string_view command, std::string_view problem);
// What became of `request`, shown in `form` (with the note for one queued): the one place where
// a reply becomes words. Returns its exit status.
int report(std::string_view request, const request_outcome& outcome, report_form form,
           std::string_view context = {});

// The completions, written at build time: each shell's template (quelvarkctl.<shell>-completion.in)
// reads its word lists from definitions made here from the table.
enum class completion_shell { bash, zsh, fish };
inline constexpr std::string_view COMPLETION_DEFINITIONS_LINE = "@QUELVARKCTL_DEFINITIONS@";
// The commands, the modes, the options that take a value and each value's kind, and for each
// command (and before any) the options and arguments after its word, as global lists of `shell`.
// Throws std::invalid_argument for a name that is not a plain word (letters, digits, '-').
std::string completion_definitions(completion_shell shell);
// `script_template` with its definitions line replaced; nullopt when it has none.
std::optional<std::string> completion_script(completion_shell shell,
                                             std::string_view script_template);
