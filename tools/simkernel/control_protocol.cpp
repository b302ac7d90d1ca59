#include "control_protocol.h"

#include "field_scanner.h"

#include <cctype>
#include <cerrno>
#include <vector>

namespace simkernel {

namespace {
constexpr std::string_view TOO_LONG = "\x01too-long";
constexpr int DELAY_MAX_MS = 60000;

// The words are views into `line`, not copies, so the line must outlive them. AGENTS also relies
// on this to find its position in the line from the first word's address.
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
    std::optional<long> value = whole_number<long>(word);
    if (!value || *value > max) return std::nullopt;
    return value;
}

control_reply ok(std::string_view text = "OK") {
    return {std::string(text) + "\n"};
}

control_reply err(std::string_view text) {
    return {"ERR " + std::string(text) + "\n"};
}

// `body` must be empty or end with a line feed, otherwise END would be glued to its last line. An
// empty body gives "OK\nEND\n".
control_reply block(std::string_view body) {
    return {"OK\n" + std::string(body) + "END\n"};
}

// A request as HELP and a refusal of its form show it: its word and its arguments.
std::string form_of(const control_request_form& form) {
    std::string text(form.word);
    if (!form.arguments.empty()) text.append(" ").append(form.arguments);
    return text;
}

control_reply want(const control_request_form& form) {
    return err("want: " + form_of(form));
}

// HELP's one line: every request's form.
control_reply help() {
    std::string text = "OK";
    for (const control_request_form& form : CONTROL_REQUESTS)
        text.append(" ").append(form_of(form));
    return {text + "\n"};
}

// The fault requests: "<WORD> FILE ..." with `args` the words after FILE.
control_reply run_fault(sim_module& module, const control_request_form& form, sim_file file,
                        const std::vector<std::string_view>& args) {
    bool off = args.size() == 1 && args[0] == "off";
    switch (form.request) {
    case control_request::fail: {
        if (off) {
            module.set_fail(file, 0, 0);
            return ok();
        }
        if (args.empty() || args.size() > 2) return want(form);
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
    case control_request::deny: {
        if (off) {
            module.set_deny(file, 0);
            return ok();
        }
        if (args.size() > 1) return want(form);
        std::optional<int> error = args.empty() ? EACCES : errno_by_name(args[0]);
        if (!error) return err("unknown errno '" + std::string(args[0]) + "'");
        module.set_deny(file, *error);
        return ok();
    }
    case control_request::short_write: {
        if (!file_writable(file)) return err("status is not written");
        if (args.size() != 1) return want(form);
        if (off) {
            module.set_short(file, std::nullopt);
            return ok();
        }
        std::optional<long> bytes = small_number(args[0], 1000000);
        if (!bytes) return err("BYTES is a number from 0");
        module.set_short(file, static_cast<size_t>(*bytes));
        return ok();
    }
    default: { // DELAY
        if (args.size() != 1) return want(form);
        std::optional<long> ms = off ? 0 : small_number(args[0], DELAY_MAX_MS);
        if (!ms) return err("MS is a number from 0 to 60000");
        module.set_delay(file, static_cast<int>(*ms));
        return ok();
    }
    }
}
} // namespace

const control_request_form* find_control_request(std::string_view word) {
    std::string name = upper(word);
    for (const control_request_form& form : CONTROL_REQUESTS)
        if (form.word == name) return &form;
    return nullptr;
}

bool changes_state(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> words = split_words(line);
    if (words.empty()) return false;
    const control_request_form* form = find_control_request(words[0]);
    return !form || form->changes_state;
}

control_reply run_control_line(sim_module& module, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == TOO_LONG) return err("line too long");
    std::vector<std::string_view> words = split_words(line);
    if (words.empty()) return {};
    const control_request_form* form = find_control_request(words[0]);
    if (!form) return err("unknown command '" + std::string(words[0]) + "' (try HELP)");
    std::vector<std::string_view> args(words.begin() + 1, words.end());
    // QUIT closes the connection whatever follows it on its line.
    bool takes_none = form->arguments.empty() && form->request != control_request::quit;
    if (takes_none && !args.empty()) return err(std::string(form->word) + " takes no arguments");

    switch (form->request) {
    case control_request::agents: {
        std::string error;
        size_t after_word = static_cast<size_t>(words[0].data() - line.data()) + words[0].size();
        std::optional<std::vector<agent>> list = parse_agent_list(line.substr(after_word), error);
        if (!list) return err(error);
        size_t count = list->size();
        module.set_agents(std::move(*list));
        return ok("OK " + std::to_string(count) + " agents");
    }
    case control_request::param: {
        if (args.empty() || args.size() > 2) return want(*form);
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
    case control_request::fail:
    case control_request::deny:
    case control_request::short_write:
    case control_request::delay: {
        if (args.empty()) return err("want: " + std::string(form->word) + " FILE ...");
        std::optional<sim_file> file = file_by_name(args[0]);
        if (!file) return err("unknown file '" + std::string(args[0]) + "'");
        return run_fault(module, *form, *file, {args.begin() + 1, args.end()});
    }
    case control_request::ping:
        return ok("OK pong");
    case control_request::help:
        return help();
    case control_request::state:
        return block(module.state_text());
    case control_request::status:
        return block(module.status_text());
    case control_request::journal: {
        std::string body;
        for (const journal_entry& entry : module.journal())
            body += format_journal_entry(entry) + "\n";
        return block(body);
    }
    case control_request::unload:
        module.unload();
        return ok("OK unloaded");
    case control_request::load:
        module.load();
        return ok("OK loaded");
    case control_request::reset:
        module.reset();
        return ok("OK reset");
    case control_request::quit:
        break;
    }
    return {"", true}; // QUIT
}

// Each pass either returns or removes bytes from pending_, so the loop ends. While skipping_ is
// set, everything up to the next line feed belongs to a line already reported and is thrown away;
// what follows that line feed is read as a fresh line.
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
            // Exactly 4096 bytes may still be followed by their line feed. From 4097 on the line
            // is reported at once, so a client that never ends its line cannot make pending_ grow
            // without bound.
            if (pending_.size() <= CONTROL_LINE_MAX) return std::nullopt;
            pending_.clear();
            skipping_ = true;
            return std::string(TOO_LONG);
        }
        // The overlong line is here with its line feed, so it goes in one step and skipping_ stays
        // false.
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
    // A moved-from string has unspecified content. Clearing it makes the next call return nullopt,
    // which ends the caller's loop.
    pending_.clear();
    return line;
}

} // namespace simkernel
