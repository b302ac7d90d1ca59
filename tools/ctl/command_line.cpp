#include "ctl.h"

#include "field_scanner.h"
#include "socket_path.h"

#include <getopt.h>

namespace {
// A whole decimal number of digits only (no sign) from 1 to `most`, read by the field scanner,
// which holds a long one at its ceiling, above every limit checked here.
std::optional<int64_t> parse_number(std::string_view text, int64_t most) {
    if (text.empty() || !is_digit(text.front())) return std::nullopt;
    std::optional<int64_t> value = take_decimal(text);
    return text.empty() && value && *value >= 1 && *value <= most ? value : std::nullopt;
}

// "-": the words that are not options come back in order, as code 1, so that the command word
// and run's AGENT and PROGRAM are seen where they stand (whatever POSIXLY_CORRECT says); ":": a
// missing value comes back as ':' and getopt prints nothing itself.
constexpr std::string_view SHORT_OPTIONS_HEAD = "-:";
constexpr int WORD = 1;

option getopt_entry(const ctl_option& own) {
    return {own.name, own.value == value_kind::none ? no_argument : required_argument, nullptr,
            option_code(own)};
}

// getopt_long's options after `command`'s word (before any: the global ones alone).
std::vector<option> options_of(const command_info* command) {
    std::vector<option> options;
    for (const global_option& global : global_options())
        options.push_back(getopt_entry(global.option));
    if (command)
        for (const ctl_option& own : command->options)
            options.push_back(getopt_entry(own));
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

std::string wanted_value(value_kind value) {
    if (value == value_kind::path) return "a path";
    if (value == value_kind::mode) return mode_list(" or ");
    return "a whole number of seconds from 1 to " + std::to_string(CTL_TIMEOUT_MAX_S);
}

// Why getopt_long answered `code` ('?' or ':') to `word`, the word it read last.
std::string option_problem(int code, std::string_view word, const std::vector<option>& options) {
    const ctl_option* known = find_option(optopt); // null when getopt knows none
    if (code == ':')
        return std::string("--").append(known->name) + " needs " + wanted_value(known->value);
    if (!word.starts_with("--")) // a short option, perhaps one of several in the word
        return "unknown option '-" + printable(std::string(1, static_cast<char>(optopt))) + "'";
    if (known) return std::string("--").append(known->name) + " takes no value";
    std::string_view typed = word.substr(2, word.find('=') - 2);
    std::string candidates;
    int matches = 0;
    for (const option& o : options)
        if (o.name && !typed.empty() && std::string_view(o.name).starts_with(typed))
            candidates += (matches++ ? ", --" : "--") + std::string(o.name);
    if (matches > 1) return "ambiguous option '" + printable(word) + "' (" + candidates + ")";
    return "unknown option '" + printable(word) + "'";
}

// Takes an option and its value into `line`; false, with the problem said, when it is not valid.
bool take_option(int code, const char* value, command_line& line) {
    const ctl_option& option = *find_option(code);
    if (option.flag) line.*option.flag = true;
    if (option.value == value_kind::path) line.sock_path = value;
    if (option.value == value_kind::seconds) {
        std::optional<int64_t> seconds = parse_number(value, CTL_TIMEOUT_MAX_S);
        if (!seconds) line.problem = "--timeout wants " + wanted_value(value_kind::seconds);
        line.timeout_s = static_cast<int>(seconds.value_or(line.timeout_s));
    }
    if (option.value == value_kind::mode && (line.problem = mode_problem(value)).empty())
        line.mode = value;
    return line.problem.empty();
}

// The command named `word`, or null after saying that there is none.
const command_info* take_command(std::string_view word, command_line& line) {
    const command_info* command = find_command(word);
    if (!command) line.problem = "unknown command '" + printable(word) + "'";
    if (command) line.command = word;
    return command;
}
} // namespace

std::optional<int32_t> parse_pid(std::string_view text) {
    std::optional<int64_t> value = parse_number(text, CTL_PID_MAX);
    return value ? std::optional<int32_t>(static_cast<int32_t>(*value)) : std::nullopt;
}

std::string agent_problem(std::string_view agent) {
    if (agent.empty()) return "the agent is empty";
    if (agent.size() > WORD_MAX) // the daemon would cut it
        return "the agent is longer than " + std::to_string(WORD_MAX) + " bytes";
    for (char c : agent) // a blank, or a control byte
        if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "the agent holds white space or a control character";
    return {};
}

std::string mode_list(std::string_view separator) {
    std::string list;
    for (std::string_view mode : MODE_NAMES)
        list.append(list.empty() ? "" : separator).append(mode);
    return list;
}

std::string mode_problem(std::string_view word) {
    if (is_mode_name(word)) return {};
    return "unknown mode '" + printable(word) + "' (want " + mode_list(" or ") + ")";
}

command_line parse_command_line(std::span<const std::string_view> args, const char* env_sock) {
    command_line line;
    line.sock_path = socket_path_from(nullptr, env_sock);
    // getopt_long over a copy of the words after a stand-in for the program's name, its globals
    // restarted in full (glibc forgets a word it was left inside).
    std::string program = "quelvarkctl", short_options(SHORT_OPTIONS_HEAD);
    for (const global_option& global : global_options())
        if (global.option.short_name) short_options += global.option.short_name;
    std::vector<std::string> words(args.begin(), args.end());
    std::vector<char*> argv{program.data()};
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    optind = 0;
    opterr = 0;
    const command_info* command = nullptr;
    std::vector<option> options = options_of(command);
    int code;
    while ((code = getopt_long(static_cast<int>(words.size() + 1), argv.data(),
                               short_options.c_str(), options.data(), nullptr)) != -1) {
        if (code == '?' || code == ':') { // about the word getopt read last
            line.problem = option_problem(code, argv[optind - 1], options);
            return line;
        }
        if (code != WORD) {
            if (!take_option(code, optarg, line)) return line;
        } else if (!command) {
            if (!(command = take_command(optarg, line))) return line;
            options = options_of(command);
        } else if (command->takes_program && line.operands.size() == command->operands.size()) {
            break; // PROGRAM, after the operands
        } else {
            line.operands.push_back(optarg);
        }
    }
    // What getopt left unread: PROGRAM and its arguments, or all that follows "--".
    std::vector<std::string> rest(words.begin() + (optind - 1 - (code == WORD)), words.end());
    auto next = rest.begin();
    if (!command && next != rest.end() && !(command = take_command(*next++, line))) return line;
    if (command && command->takes_program)
        line.program.assign(next, rest.end());
    else
        line.operands.insert(line.operands.end(), next, rest.end());
    if (line.help || line.version) return line;
    if (!command)
        line.problem = "no command given";
    else if (line.json && !command->prints_json)
        line.problem = "--json is not for '" + line.command + "', which prints no JSON";
    else if (command->takes_program) // AGENT as the dispatcher checks it, then PROGRAM
        line.problem = operands_problem(*command, line.operands)
                           .value_or(line.program.empty() ? "a program to run is needed" : "");
    return line;
}
