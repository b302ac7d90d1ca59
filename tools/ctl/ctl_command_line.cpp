#include "ctl_command_line.h"

#include "ctl_help.h"
#include "wire_protocol.h"

#include <getopt.h>
#include <iterator>

namespace {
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

// "-": the words that are not options come back in order, as code 1, so that the command word
// and run's AGENT and PROGRAM are seen where they stand (and POSIXLY_CORRECT changes nothing);
// ":": a missing value comes back as ':' and getopt prints nothing itself.
constexpr const char* SHORT_OPTIONS = "-:h";
constexpr int WORD = 1;

constexpr option GLOBAL_OPTIONS[] = {
    {"sock", required_argument, nullptr, OPT_SOCK},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
};

struct command_option {
    std::string_view command;
    option long_option;
};
constexpr command_option COMMAND_OPTIONS[] = {
    {"agents", {"json", no_argument, nullptr, OPT_JSON}},
    {"auto", {"dry-run", no_argument, nullptr, OPT_DRY_RUN}},
    {"run", {"mode", required_argument, nullptr, OPT_MODE}},
    {"run", {"strict", no_argument, nullptr, OPT_STRICT}},
};

// The options read after `command`'s word (before any command word: the global ones alone),
// ended as getopt_long wants.
std::vector<option> options_of(std::string_view command) {
    std::vector<option> options(std::begin(GLOBAL_OPTIONS), std::end(GLOBAL_OPTIONS));
    for (const command_option& own : COMMAND_OPTIONS)
        if (!command.empty() && own.command == command) options.push_back(own.long_option);
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

std::string long_name(const std::vector<option>& options, int code) {
    for (const option& o : options)
        if (o.name && o.val == code) return std::string("--") + o.name;
    return "an option";
}

// getopt_long over a copy of the words (it may reorder what it is given), after a stand-in for
// the program's name. Restarts getopt's globals, so one reader at a time.
class option_reader {
  public:
    explicit option_reader(std::span<const std::string_view> args)
        : words_(args.begin(), args.end()) {
        argv_.push_back(program_.data());
        for (std::string& word : words_)
            argv_.push_back(word.data());
        argv_.push_back(nullptr);
        optind = 0; // a full restart: glibc forgets a word it was left inside
        opterr = 0;
    }

    int next(const std::vector<option>& options) {
        return getopt_long(static_cast<int>(words_.size() + 1), argv_.data(), SHORT_OPTIONS,
                           options.data(), nullptr);
    }

    // The word getopt read last, whole.
    std::string_view last_word() const { return argv_[optind - 1]; }

    // The words from the `back`-th before the next that getopt would read, to the end.
    std::vector<std::string> words_from_next(int back) const {
        return {words_.begin() + (optind - 1 - back), words_.end()};
    }

  private:
    std::string program_ = "quelvarkctl";
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// Why getopt_long answered `code` ('?' or ':') to `word`, the word it read last.
std::string option_problem(int code, std::string_view word, const std::vector<option>& options) {
    if (code == ':') {
        std::string name = long_name(options, optopt);
        if (optopt == OPT_SOCK) return name + " needs a path";
        if (optopt == OPT_TIMEOUT)
            return name + " needs a whole number of seconds from 1 to " +
                   std::to_string(CTL_TIMEOUT_MAX_S);
        return name + " needs phone or gaming";
    }
    if (!word.starts_with("--")) { // a short option, perhaps one of several in the word
        std::string letter(1, static_cast<char>(optopt));
        return "unknown option '-" + printable(letter) + "'";
    }
    if (optopt != 0) return long_name(options, optopt) + " takes no value";
    std::string_view typed = word.substr(2, word.find('=') - 2);
    std::string candidates;
    int matches = 0;
    for (const option& o : options)
        if (o.name && !typed.empty() && std::string_view(o.name).starts_with(typed)) {
            candidates += (matches++ ? ", --" : "--") + std::string(o.name);
        }
    if (matches > 1) return "ambiguous option '" + printable(word) + "' (" + candidates + ")";
    return "unknown option '" + printable(word) + "'";
}

// Takes an option's value into `line`; false, with the problem said, when it is not valid.
bool take_option(int code, const char* value, command_line& line) {
    switch (code) {
    case OPT_SOCK:
        line.sock_path = value;
        break;
    case OPT_TIMEOUT:
        if (std::optional<int> seconds = parse_timeout(value)) {
            line.timeout_s = *seconds;
        } else {
            line.problem = "--timeout wants a whole number of seconds from 1 to " +
                           std::to_string(CTL_TIMEOUT_MAX_S);
            return false;
        }
        break;
    case OPT_HELP:
        line.help = true;
        break;
    case OPT_VERSION:
        line.version = true;
        break;
    case OPT_JSON:
        line.json = true;
        break;
    case OPT_DRY_RUN:
        line.dry_run = true;
        break;
    case OPT_MODE:
        if (!is_mode(value)) {
            line.problem = "unknown mode '" + printable(value) + "' (want phone or gaming)";
            return false;
        }
        line.mode = value;
        break;
    case OPT_STRICT:
        line.strict = true;
        break;
    }
    return true;
}

bool take_command(std::string_view word, command_line& line) {
    if (!find_command(word)) {
        line.problem = "unknown command '" + printable(word) + "'";
        return false;
    }
    line.command = word;
    return true;
}

// Why `run` cannot start: AGENT and PROGRAM as parse_command_line left them.
std::string run_problem(const command_line& line) {
    if (line.operands.empty()) return "an agent and a program are needed";
    const std::string& agent = line.operands.front();
    if (std::string why = agent_problem(agent); !why.empty())
        return why + ": '" + printable(agent) + "'";
    if (line.program.empty()) return "a program to run is needed";
    return {};
}
} // namespace

command_line parse_command_line(std::span<const std::string_view> args, const char* env_sock) {
    command_line line;
    line.sock_path = env_sock && *env_sock ? env_sock : DEFAULT_SOCK_PATH;
    option_reader reader(args);
    std::vector<option> options = options_of({});
    int code;
    while ((code = reader.next(options)) != -1) {
        if (code == '?' || code == ':') {
            line.problem = option_problem(code, reader.last_word(), options);
            return line;
        }
        if (code != WORD) {
            if (!take_option(code, optarg, line)) return line;
        } else if (line.command.empty()) {
            if (!take_command(optarg, line)) return line;
            options = options_of(line.command);
        } else if (line.command == "run" && !line.operands.empty()) {
            break; // PROGRAM, after AGENT
        } else {
            line.operands.push_back(optarg);
        }
    }
    // What getopt left unread: PROGRAM and its arguments, or all that follows "--".
    std::vector<std::string> rest = reader.words_from_next(code == WORD ? 1 : 0);
    auto next = rest.begin();
    if (line.command.empty() && next != rest.end() && !take_command(*next++, line)) return line;
    if (line.command == "run")
        line.program.assign(next, rest.end());
    else
        line.operands.insert(line.operands.end(), next, rest.end());

    if (line.help || line.version) return line;
    if (line.command.empty())
        line.problem = "no command given";
    else if (line.command == "run")
        line.problem = run_problem(line);
    return line;
}
