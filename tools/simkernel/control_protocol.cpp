#include "control_protocol.h"

#include <cctype>
#include <cerrno>
#include <vector>

namespace simkernel {

namespace {
constexpr std::string_view TOO_LONG = "\x01too-long";
constexpr int DELAY_MAX_MS = 60000;
constexpr std::string_view HELP =
    "OK PING STATE STATUS JOURNAL UNLOAD LOAD AGENTS [ID:NAME:ROLE...] PARAM NAME [VALUE] "
    "FAIL FILE ERRNO|off "
    "[COUNT] DENY FILE [ERRNO]|off SHORT FILE BYTES|off DELAY FILE MS|off RESET QUIT\n";

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        if (line.front() == ' ' || line.front() == '\t') {
            line.remove_prefix(1);
            continue;
        }
        size_t end = line.find_first_of(" \t");
        words.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

std::string upper(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

std::optional<long> small_number(std::string_view word, long max) {
    if (word.empty() || word.size() > 9) return std::nullopt;
    long value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

control_reply ok(std::string_view text = "OK") {
    return {std::string(text) + "\n"};
}

control_reply err(std::string_view text) {
    return {"ERR " + std::string(text) + "\n"};
}

control_reply block(std::string_view body) {
    return {"OK\n" + std::string(body) + "END\n"};
}

// The fault requests: "<WORD> FILE ..." with `args` the words after FILE.
control_reply run_fault(sim_module& module, const std::string& word, sim_file file,
                        const std::vector<std::string_view>& args) {
    bool off = args.size() == 1 && args[0] == "off";
    if (word == "FAIL") {
        if (off) {
            module.set_fail(file, 0, 0);
            return ok();
        }
        if (args.empty() || args.size() > 2) return err("want: FAIL FILE ERRNO|off [COUNT]");
        std::optional<int> error = errno_by_name(args[0]);
        if (!error) return err("unknown errno '" + std::string(args[0]) + "'");
        int count = -1;
        if (args.size() == 2) {
            std::optional<long> n = small_number(args[1], 1000000);
            if (!n || *n == 0) return err("COUNT is a number from 1");
            count = static_cast<int>(*n);
        }
        module.set_fail(file, *error, count);
        return ok();
    }
    if (word == "DENY") {
        if (off) {
            module.set_deny(file, 0);
            return ok();
        }
        if (args.size() > 1) return err("want: DENY FILE [ERRNO]|off");
        std::optional<int> error = args.empty() ? EACCES : errno_by_name(args[0]);
        if (!error) return err("unknown errno '" + std::string(args[0]) + "'");
        module.set_deny(file, *error);
        return ok();
    }
    if (word == "SHORT") {
        if (!file_writable(file)) return err("status is not written");
        if (args.size() != 1) return err("want: SHORT FILE BYTES|off");
        if (off) {
            module.set_short(file, std::nullopt);
            return ok();
        }
        std::optional<long> bytes = small_number(args[0], 1000000);
        if (!bytes) return err("BYTES is a number from 0");
        module.set_short(file, static_cast<size_t>(*bytes));
        return ok();
    }
    // DELAY
    if (args.size() != 1) return err("want: DELAY FILE MS|off");
    std::optional<long> ms = off ? 0 : small_number(args[0], DELAY_MAX_MS);
    if (!ms) return err("MS is a number from 0 to 60000");
    module.set_delay(file, static_cast<int>(*ms));
    return ok();
}
} // namespace

control_reply run_control_line(sim_module& module, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == TOO_LONG) return err("line too long");
    std::vector<std::string_view> words = split_words(line);
    if (words.empty()) return {};
    std::string word = upper(words[0]);
    std::vector<std::string_view> args(words.begin() + 1, words.end());

    if (word == "QUIT") return {"", true};
    if (word == "AGENTS") {
        std::string error;
        size_t after_word = static_cast<size_t>(words[0].data() - line.data()) + words[0].size();
        std::optional<std::vector<agent>> list = parse_agent_list(line.substr(after_word), error);
        if (!list) return err(error);
        size_t count = list->size();
        module.set_agents(std::move(*list));
        return ok("OK " + std::to_string(count) + " agents");
    }
    if (word == "PARAM") {
        if (args.empty() || args.size() > 2) return err("want: PARAM NAME [VALUE]");
        if (args.size() == 1) {
            std::optional<std::string> value = module.parameter(args[0]);
            if (!value) return err("unknown parameter '" + std::string(args[0]) + "'");
            return ok("OK " + *value);
        }
        int error = module.set_parameter(args[0], args[1]);
        if (error == ENOENT) return err("unknown parameter '" + std::string(args[0]) + "'");
        if (error != 0) return err(errno_name(error));
        return ok();
    }
    if (word == "FAIL" || word == "DENY" || word == "SHORT" || word == "DELAY") {
        if (args.empty()) return err("want: " + word + " FILE ...");
        std::optional<sim_file> file = file_by_name(args[0]);
        if (!file) return err("unknown file '" + std::string(args[0]) + "'");
        return run_fault(module, word, *file, {args.begin() + 1, args.end()});
    }
    if (!args.empty()) return err(word + " takes no arguments");
    if (word == "PING") return ok("OK pong");
    if (word == "HELP") return {std::string(HELP)};
    if (word == "STATE") return block(module.state_text());
    if (word == "STATUS") return block(module.status_text());
    if (word == "JOURNAL") {
        std::string body;
        for (const journal_entry& entry : module.journal())
            body += format_journal_entry(entry) + "\n";
        return block(body);
    }
    if (word == "UNLOAD") {
        module.unload();
        return ok("OK unloaded");
    }
    if (word == "LOAD") {
        module.load();
        return ok("OK loaded");
    }
    if (word == "RESET") {
        module.reset();
        return ok("OK reset");
    }
    return err("unknown command '" + std::string(words[0]) + "' (try HELP)");
}

std::optional<std::string> line_reader::next_line() {
    for (;;) {
        size_t end = pending_.find('\n');
        if (skipping_) {
            if (end == std::string::npos) {
                pending_.clear();
                return std::nullopt;
            }
            pending_.erase(0, end + 1);
            skipping_ = false;
            continue;
        }
        if (end == std::string::npos) {
            if (pending_.size() <= CONTROL_LINE_MAX) return std::nullopt;
            pending_.clear();
            skipping_ = true;
            return std::string(TOO_LONG);
        }
        if (end > CONTROL_LINE_MAX) {
            pending_.erase(0, end + 1);
            return std::string(TOO_LONG);
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }
}

std::optional<std::string> line_reader::last_line() {
    if (std::optional<std::string> line = next_line()) return line;
    if (skipping_ || pending_.empty()) return std::nullopt;
    std::string line = std::move(pending_);
    pending_.clear();
    return line;
}

} // namespace simkernel
