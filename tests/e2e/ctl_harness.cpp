/*
 * Starts quelvarkctl and helper processes for the end-to-end tests and turns what they leave
 * behind into values a test can compare. A ctl_process writes its input file, launches the program
 * with all three standard streams on files sharing one base path, and reads the output files back
 * in finish(). Launch failures and timeouts are recorded as test failures rather than thrown, so a
 * test goes on with whatever result there is. The JSON reader is separate from the processes: it
 * walks a text once, without backtracking.
 */
#include "ctl_harness.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
using steady = std::chrono::steady_clock;

// Recursive descent over one shared cursor, pos_. Each reader that succeeds leaves pos_ just past
// its value; after a nullopt the position means nothing, and the failure is passed up to
// read_document. The text is only viewed, so it must outlive the reader.
class json_reader {
  public:
    explicit json_reader(std::string_view text) : text_(text) {}

    // The whole text as one value; nullopt when it is not valid JSON of those kinds.
    std::optional<json_value> read_document() {
        std::optional<json_value> value = read_value();
        skip_space();
        // Text left over after the value is an error: "[1] 2" stops with pos_ at the 2 and is
        // rejected.
        if (!value || pos_ != text_.size()) return std::nullopt;
        return value;
    }

  private:
    void skip_space() {
        while (pos_ < text_.size() &&
               std::string_view(" \t\n\r").find(text_[pos_]) != std::string_view::npos)
            ++pos_;
    }
    // Consumes `c` only on a match. A miss still skips the white space but leaves the next
    // character for another take to test.
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::optional<json_value> read_value() {
        skip_space();
        if (pos_ == text_.size()) return std::nullopt;
        char c = text_[pos_];
        if (c == '[') return read_array();
        if (c == '{') return read_object();
        if (c == '"') {
            std::optional<std::string> s = read_string();
            if (!s) return std::nullopt;
            json_value v;
            v.kind = json_value::string;
            v.s = *s;
            return v;
        }
        // Everything else lands here, so true or null yields no digits and fails.
        return read_number();
    }
    std::optional<json_value> read_number() {
        size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        while (pos_ < text_.size() && isdigit(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
        // A fraction is not consumed: "1.5" gives 1 and leaves ".5", which the caller then
        // rejects.
        std::string digits(text_.substr(start, pos_ - start));
        if (digits.empty() || digits == "-") return std::nullopt;
        json_value v;
        v.n = std::stoll(digits);
        return v;
    }
    std::optional<std::string> read_string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return out;
            if (c < 0x20) return std::nullopt; // control bytes must be escaped
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ == text_.size()) return std::nullopt;
            char e = text_[pos_++];
            // The two strings are paired by index: n is at 5 in `plain`, and a newline is at 5 in
            // `meant`.
            const std::string_view plain = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (size_t at = plain.find(e); at != std::string_view::npos) {
                out += meant[at];
            } else if (e == 'u' && pos_ + 4 <= text_.size()) {
                unsigned code = std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
                pos_ += 4;
                if (code >= 0x80) return std::nullopt; // enough for these tests
                out += static_cast<char>(code);
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    std::optional<json_value> read_array() {
        take('[');
        json_value v;
        v.kind = json_value::array;
        // The empty array is settled first because the loop demands a value after "[" and after
        // each comma, which is also why "[1,]" fails.
        if (take(']')) return v;
        do {
            std::optional<json_value> item = read_value();
            if (!item) return std::nullopt;
            v.items.push_back(*item);
        } while (take(','));
        if (!take(']')) return std::nullopt;
        return v;
    }
    std::optional<json_value> read_object() {
        take('{');
        json_value v;
        v.kind = json_value::object;
        if (take('}')) return v;
        do {
            skip_space();
            std::optional<std::string> key = read_string();
            if (!key || !take(':')) return std::nullopt;
            std::optional<json_value> member = read_value();
            if (!member) return std::nullopt;
            // A repeated key keeps its last value.
            v.members[*key] = *member;
        } while (take(','));
        if (!take('}')) return std::nullopt;
        return v;
    }

    std::string_view text_;
    size_t pos_ = 0;
};
} // namespace

std::ostream& operator<<(std::ostream& os, const ctl_result& r) {
    return os << "status " << r.status << "\nstdout: " << r.out << "\nstderr: " << r.err;
}

void write_whole(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ctl_process::ctl_process(std::string base, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string_view input)
    : base_(std::move(base)) {
    write_whole(base_ + ".in", input);
    child_spec launch;
    launch.argv = target_command(QUELVARKCTL_PATH);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = environment_without({"QUELVARK_SOCK"}, env);
    launch.in = to_file(base_ + ".in");
    launch.out = to_file(base_ + ".out");
    launch.err = to_file(base_ + ".err");
    // Taken before the launch, so the limit and `took` both include the time to start.
    started_ = steady::now();
    if (int error = process_.start(launch); error != 0)
        ADD_FAILURE() << "cannot start quelvarkctl: " << strerror(error);
}

ctl_result ctl_process::finish() {
    // The limit runs from the start, not from this call: after 15s elsewhere in the test, 5s
    // remain. Past the limit the difference is negative, hence the clamp to zero.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started_ + CTL_RUN_LIMIT -
                                                                      steady::now());
    std::optional<int> status = process_.wait_exit(std::max(left, 0ms));
    if (!status) {
        status = process_.stop(SIGKILL, 5s);
        ADD_FAILURE() << "quelvarkctl still running after the limit; killed";
    }
    ctl_result result;
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started_);
    result.status = status.value_or(-1);
    // Read only once the wait or the kill is over, so that output written up to the exit is
    // included.
    result.out = read_file(base_ + ".out");
    result.err = read_file(base_ + ".err");
    return result;
}

named_process::named_process(const std::string& dir, const std::string& name) {
    // The kernel names a process after the file it executes, a link's own name included.
    const std::string link = dir + "/" + name;
    std::error_code failed;
    std::filesystem::create_symlink(find_in_path("sleep"), link, failed);
    child_spec launch;
    launch.argv = {link, "infinity"};
    // A failed link skips the start, and its error is the one reported.
    if (int error = failed ? failed.value() : process_.start(launch); error != 0) {
        ADD_FAILURE() << "cannot start " << link << ": " << strerror(error);
        return;
    }
    std::string comm_path = "/proc/" + std::to_string(process_.pid()) + "/comm";
    // Until the child has executed the link it still bears the name it was forked with, so a test
    // looking it up by name could miss it. Linux keeps at most 15 bytes of a comm, so `name` must
    // fit in that to match.
    wait_until([&] { return read_file(comm_path) == name + "\n"; });
}

std::optional<json_value> parse_json(std::string_view text) {
    return json_reader(text).read_document();
}
