// What quelvarkctl prints: the kernel's text made safe for a terminal, tables, JSON, the help
// texts and the completion's definitions. Pure: no I/O.

#include "ctl.h"

#include "byte_escape.h"

#include <cctype>
#include <stdexcept>

namespace {
// The bytes escape_bytes leaves alone: none. Which to escape is decided here, per character.
constexpr char_class NO_BYTES{""};
constexpr std::string_view NAMED_CONTROLS = "\n\t\r";
constexpr std::string_view CONTROL_NAMES[] = {"\\n", "\\t", "\\r"};
constexpr std::string_view REPLACEMENT_CHARACTER = "\xef\xbf\xbd";
constexpr std::string_view PROGRAM = "quelvarkctl";
constexpr size_t COMMAND_COLUMN = 24; // where the summaries start in the list of commands

// Rows of cells as columns, each but the last padded to its widest cell and two blanks.
std::string aligned_columns(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(rows.empty() ? 0 : rows.front().size()); // every row as wide
    for (const std::vector<std::string>& row : rows)
        for (size_t at = 0; at < row.size(); ++at)
            widths[at] = std::max(widths[at], row[at].size());
    std::string out;
    for (const std::vector<std::string>& row : rows) {
        for (size_t at = 0; at < row.size(); ++at)
            out.append(row[at]).append(at + 1 < row.size() ? widths[at] - row[at].size() + 2 : 0,
                                       ' ');
        out += '\n';
    }
    return out;
}

// The lines of `text`, without their line feeds (a final one ends the last line).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t end; !text.empty(); text.remove_prefix(std::min(end + 1, text.size()))) {
        end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
    }
    return lines;
}

// A JSON object on one line, each member's value given as JSON already.
std::string json_object(std::initializer_list<std::pair<std::string_view, std::string>> members) {
    std::string out = "{";
    for (const auto& [name, value] : members)
        out += (out.size() > 1 ? ", " : "") + json_string(name) + ": " + value;
    return out + "}";
}

// An array of items given as JSON already: on one line, or an item a line, indented, and a final
// line feed.
std::string json_array(const std::vector<std::string>& items, bool inline_items = false) {
    if (items.empty()) return inline_items ? "[]" : "[]\n";
    std::string out = inline_items ? "[" : "[\n";
    for (size_t i = 0; i < items.size(); ++i)
        out += inline_items ? (i ? ", " : "") + items[i]
                            : "  " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return out + (inline_items ? "]" : "]\n");
}

std::vector<std::string> agent_objects(std::span<const quelvark_agent> agents) {
    std::vector<std::string> items;
    for (const quelvark_agent& agent : agents)
        items.push_back(json_object({{"id", std::to_string(agent.id)},
                                     {"name", json_string(agent.name)},
                                     {"role", json_string(agent.role)}}));
    return items;
}

// How a value or an operand is named in usage lines: "PATH", "PID", or the modes themselves.
std::string value_name(value_kind value) {
    constexpr std::string_view NAMES[] = {"", "PATH", "SECONDS"}; // in value_kind's order
    return value == value_kind::mode ? mode_list("|") : std::string(NAMES[int(value)]);
}
std::string operand_name(operand_kind kind) {
    constexpr std::string_view NAMES[] = {"PID", "AGENT", "", "NAME", "COMMAND"};
    return kind == operand_kind::mode ? mode_list("|") : std::string(NAMES[int(kind)]);
}

// "[--sock=PATH]" for a global option in a usage line.
std::string global_usage(const ctl_option& option) {
    return "[--" + std::string(option.name) + "=" + value_name(option.value) + "]";
}

// What follows a command's word in its usage line. Joined by append: GCC 12 at -O3 reports a
// bogus -Wrestrict for a literal + std::string (GCC PR 105329).
std::string arguments_of(const command_info& command) {
    std::string text;
    for (const operand& each : command.operands) {
        bool optional = each.count == operand_count::optional;
        text.append(optional ? " [" : " ").append(operand_name(each.kind));
        text.append(each.count == operand_count::one_or_more ? "..." : optional ? "]" : "");
    }
    for (const ctl_option& own : command.options) {
        text.append(" [--").append(own.name);
        if (own.value != value_kind::none) text.append(" ").append(value_name(own.value));
        text += ']';
    }
    return command.takes_program ? text.append(" -- PROGRAM [ARGS...]") : text;
}

bool is_terminal_control(char32_t c) {
    // C0, DEL and C1; Unicode's line and paragraph separators, which end a line as a line feed
    // does; its Bidi_Control characters: the Arabic letter mark, the left-to-right and
    // right-to-left marks, the embeddings and overrides with their end, the isolates with theirs.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c ||
           c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}
} // namespace

std::optional<utf8_char> leading_utf8_char(std::string_view bytes) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (!bytes.empty() && byte(0) < 0x80) return utf8_char{byte(0), 1};
    // The length that the lead byte gives (0: none), and the least value of each length.
    size_t length = bytes.empty()              ? 0
                    : (byte(0) & 0xe0) == 0xc0 ? 2
                    : (byte(0) & 0xf0) == 0xe0 ? 3
                    : (byte(0) & 0xf8) == 0xf0 ? 4
                                               : 0;
    constexpr char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (length == 0 || bytes.size() < length) return std::nullopt;
    char32_t value = byte(0) & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(i) & 0x3f);
    }
    if (value < LEAST[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return std::nullopt;
    return utf8_char{value, length};
}

std::string terminal_text(std::string_view bytes, text_layout layout) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::optional<utf8_char> next = leading_utf8_char(bytes);
        size_t length = next ? next->length : 1; // a byte that is no UTF-8 goes alone
        std::string_view character = bytes.substr(0, length);
        bool layout_kept = layout == text_layout::kept && next &&
                           (next->code_point == '\n' || next->code_point == '\t');
        size_t named = layout == text_layout::named && length == 1
                           ? NAMED_CONTROLS.find(character.front())
                           : std::string_view::npos;
        if (named != std::string_view::npos) {
            out += CONTROL_NAMES[named];
        } else if (next && (layout_kept || !is_terminal_control(next->code_point))) {
            out += character;
        } else {
            // Escaped in place: a character is at most four bytes.
            char escape[4 * ESCAPED_BYTE_MAX];
            out.append(escape, escape_bytes(character, escape, NO_BYTES));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

std::string printable(std::string_view text) {
    return terminal_text(text, text_layout::named);
}

std::vector<quelvark_agent> agents_from_status(std::string_view status_text) {
    std::vector<quelvark_agent> agents(QUELVARK_AGENTS_MAX);
    agents.resize(
        quelvark_parse_agents(std::string(status_text).c_str(), agents.data(), agents.size()));
    return agents;
}

std::string table_cell(std::string_view bytes) {
    // A backslash is never part of a longer UTF-8 character, so the text between two is
    // escaped as it would be whole.
    std::string out;
    for (size_t at; (at = bytes.find('\\')) != std::string_view::npos;) {
        out += terminal_text(bytes.substr(0, at)) + "\\\\";
        bytes.remove_prefix(at + 1);
    }
    return out + terminal_text(bytes);
}

std::string agents_table(std::span<const quelvark_agent> agents, bool legend) {
    std::vector<std::vector<std::string>> rows;
    if (legend) rows.push_back({"ID", "NAME", "ROLE"});
    for (const quelvark_agent& agent : agents)
        rows.push_back({std::to_string(agent.id), table_cell(agent.name), table_cell(agent.role)});
    return aligned_columns(rows);
}

std::string pending_table(std::span<const quelvark_pending_action> entries, bool legend) {
    if (entries.empty()) return legend ? "No actions are queued for the kernel.\n" : "";
    std::vector<std::vector<std::string>> rows;
    if (legend) rows.push_back({"WAITED", "ACTION"});
    for (const quelvark_pending_action& entry : entries)
        rows.push_back({std::to_string(entry.seconds) + "s", table_cell(entry.action)});
    return aligned_columns(rows);
}

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    for (size_t length; !bytes.empty(); bytes.remove_prefix(length)) {
        std::optional<utf8_char> next = leading_utf8_char(bytes);
        length = next ? next->length : 1;
        char32_t c = next ? next->code_point : 0;
        if (!next) {
            out += REPLACEMENT_CHARACTER;
        } else if (c == '"' || c == '\\' || c == '\n' || c == '\t') { // \n and \t by name
            out.append("\\").append(1, c == '\n' ? 'n' : c == '\t' ? 't' : static_cast<char>(c));
        } else if (is_terminal_control(c)) { // all below U+10000: one \u escape each
            char escape[16]; // room for any unsigned: -O3's format check cannot see c is small
            snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += bytes.substr(0, length);
        }
    }
    return out + '"';
}

std::string agents_json(std::span<const quelvark_agent> agents) {
    return json_array(agent_objects(agents));
}

std::string status_json(std::string_view status_text) {
    std::vector<std::string> lines;
    for (std::string_view line : lines_of(status_text))
        lines.push_back(json_string(line));
    return json_object(
               {{"lines", json_array(lines, true)},
                {"agents", json_array(agent_objects(agents_from_status(status_text)), true)}}) +
           "\n";
}

std::string reply_json(std::string_view request, std::string_view reply, bool queued) {
    return json_object({{"request", json_string(request)},
                        {"reply", json_string(reply)},
                        {"queued", queued ? "true" : "false"}}) +
           "\n";
}

std::string pending_json(std::span<const quelvark_pending_action> entries) {
    std::vector<std::string> items;
    for (const quelvark_pending_action& entry : entries)
        items.push_back(json_object(
            {{"seconds", std::to_string(entry.seconds)}, {"action", json_string(entry.action)}}));
    return json_array(items);
}

std::string usage_line(const command_info& command) {
    std::string line = std::string("usage: ").append(PROGRAM);
    if (command.talks_to_daemon) // the socket's option, the first of the table
        line.append(" ").append(global_usage(global_options().front().option));
    return line.append(" ").append(command.name).append(arguments_of(command)).append("\n");
}

std::string program_usage() {
    std::string line = std::string("usage: ").append(PROGRAM);
    for (const global_option& global : global_options())
        if (global.scope == option_scope::daemon)
            line.append(" ").append(global_usage(global.option));
    return line + " COMMAND [ARGS]\n";
}

std::string command_help_text(const command_info& command) {
    std::string text = usage_line(command) + "\n";
    text += static_cast<char>(toupper(static_cast<unsigned char>(command.summary.front())));
    text.append(command.summary.substr(1)).append(".\n");
    return command.details.empty() ? text : text + "\n" + command.details;
}

std::string program_help_text() {
    std::string text = program_usage();
    text += "\nTalks to quelvarkd, the quelvark daemon, over its control socket.\n\nCommands:\n";
    for (const command_info& command : all_commands()) {
        std::string left = "  ";
        left.append(command.name).append(arguments_of(command));
        // The summary in its column, or on a line of its own when the left side reaches it.
        if (left.size() + 2 > COMMAND_COLUMN) left.append("\n").append(COMMAND_COLUMN, ' ');
        if (left.size() < COMMAND_COLUMN) left.append(COMMAND_COLUMN - left.size(), ' ');
        text.append(left).append(command.summary).append("\n");
    }
    text += "\nOptions, before or after the command (for run, before PROGRAM):\n";
    // Each global option with its value, its help lines in a column of their own.
    std::vector<std::vector<std::string>> rows;
    for (const global_option& global : global_options()) {
        const ctl_option& option = global.option;
        std::string name = "  ";
        if (option.short_name) name.append("-").append(1, option.short_name).append(", ");
        name.append("--").append(option.name);
        if (option.value != value_kind::none) name.append("=").append(value_name(option.value));
        for (std::string_view line : lines_of(global.help))
            rows.push_back({std::exchange(name, ""), std::string(line)});
    }
    text += aligned_columns(rows);
    text += "A value may also follow its option as the next word (--sock PATH), and \"--\" ends\n"
            "the options: the words after it are arguments, even those that begin with \"-\".\n"
            "\n"
            "Exit status:\n"
            "  0  the daemon answered OK or PONG: done\n"
            "  1  the daemon answered ERR; its message is printed on standard error\n"
            "  2  a usage error; nothing was sent\n"
            "  3  the daemon could not be reached, or stayed busy with another client; nothing\n"
            "     was sent\n"
            "  4  the request was sent but no reply came in time; its effect is unknown\n"
            "  5  the daemon only queued the request: \"OK queued (split-brain)\", with a note on\n"
            "     standard error (the daemon replays it when the kernel returns)\n"
            "\"run\" exits with the program's status instead; \"send\" 1 when any reply was ERR,\n"
            "else 0.\n";
    return text;
}

namespace {
// A word the scripts hold in single quotes: only letters, digits and '-' are let through, so
// that no name in the table can change what a script means.
std::string plain(std::string_view word) {
    for (char c : word)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-'))
            throw std::invalid_argument("not a plain word for the completion: " +
                                        std::string(word));
    return std::string(word);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text.append(text.empty() ? "" : " ").append(word);
    return text;
}

// One global list of `shell`'s script: bash `_quelvarkctl_x=('a' 'b c')`, zsh the same under
// `typeset -ga`, fish `set -g __quelvarkctl_x 'a' 'b c'`. Joined by append, as arguments_of.
std::string list(completion_shell shell, std::string_view name,
                 const std::vector<std::string>& items) {
    bool fish = shell == completion_shell::fish;
    std::string text = fish ? "set -g __quelvarkctl_" : "_quelvarkctl_";
    if (shell == completion_shell::zsh) text.insert(0, "typeset -ga ");
    text.append(name).append(fish ? "" : "=(");
    for (size_t i = 0; i < items.size(); ++i)
        text.append(i || fish ? " '" : "'").append(items[i]).append("'");
    return text.append(fish ? "\n" : ")\n");
}

// The options offered after the word of `command` (null: before any command word).
std::string offered_options(const command_info* command) {
    std::vector<std::string> options;
    for (const global_option& global : global_options())
        if (global.scope == option_scope::everywhere || !command ||
            (global.scope == option_scope::daemon && command->talks_to_daemon) ||
            (global.scope == option_scope::json_output && command->prints_json))
            options.push_back("--" + plain(global.option.name));
    if (command)
        for (const ctl_option& own : command->options)
            options.push_back("--" + plain(own.name));
    return joined(options);
}

// What each argument of `command` is, by the names the scripts know them by; "agent..."
// repeats, and "program" stands for run's PROGRAM and the words after it.
std::string operand_kinds(const command_info& command) {
    constexpr std::string_view WORDS[] = {"pid", "agent", "mode", "name", "command"}; // kind's
    std::vector<std::string> kinds;
    for (const operand& each : command.operands)
        kinds.push_back(std::string(WORDS[static_cast<int>(each.kind)]) +
                        (each.count == operand_count::one_or_more ? "..." : ""));
    if (command.takes_program) kinds.emplace_back("program");
    return joined(kinds);
}
} // namespace

std::string completion_definitions(completion_shell shell) {
    std::vector<std::string> commands, modes, value_options, value_kinds;
    std::vector<std::string> contexts{""}, options{offered_options(nullptr)}, operands{"command"};
    for (const command_info& command : all_commands()) {
        commands.push_back(plain(command.name));
        contexts.push_back(plain(command.name));
        options.push_back(offered_options(&command));
        operands.push_back(operand_kinds(command));
    }
    for (std::string_view mode : MODE_NAMES)
        modes.push_back(plain(mode));
    constexpr std::string_view VALUE_WORDS[] = {"", "path", "seconds", "mode"}; // value_kind's
    for (const ctl_option* option : every_option())
        if (option->value != value_kind::none) {
            value_options.push_back("--" + plain(option->name));
            value_kinds.emplace_back(VALUE_WORDS[static_cast<int>(option->value)]);
        }
    return "# Written at build time from quelvarkctl's command table (tools/ctl/commands.cpp).\n" +
           list(shell, "commands", commands) + list(shell, "modes", modes) +
           list(shell, "value_options", value_options) + list(shell, "value_kinds", value_kinds) +
           list(shell, "contexts", contexts) + list(shell, "context_options", options) +
           list(shell, "context_operands", operands);
}

std::optional<std::string> completion_script(completion_shell shell,
                                             std::string_view script_template) {
    for (std::string_view line : lines_of(script_template)) {
        if (line != COMPLETION_DEFINITIONS_LINE) continue;
        size_t at = static_cast<size_t>(line.data() - script_template.data());
        size_t end = at + line.size();
        return std::string(script_template.substr(0, at)) + completion_definitions(shell) +
               std::string(script_template.substr(std::min(end + 1, script_template.size())));
    }
    return std::nullopt;
}
