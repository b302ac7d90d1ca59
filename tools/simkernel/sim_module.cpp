/*
 * Keeps the state of a simulated kernel module in memory and answers opens, reads and writes of
 * its control files from it. A write passes the loaded and generation checks, then the injected
 * failures, and only then act_on, which parses the payload and changes the mode or the tag table;
 * whatever the result, it is journaled. The status text is built afresh from the same state. Reads
 * and writes must bring the generation their file was opened in, since unload and reset raise it
 * to cut off older opens.
 */
#include "sim_module.h"

#include "field_scanner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>

namespace simkernel {

namespace {
// A file's name is the protocol's, in the same order as sim_file.
static_assert(CONTROL_FILE_NAMES.size() == FILE_COUNT);

// The value indexes both the name table and faults_, so sim_file must count up from 0 without
// gaps.
size_t index_of(sim_file file) {
    return static_cast<size_t>(file);
}

struct errno_entry {
    int value;
    std::string_view name;
};
constexpr errno_entry ERRNO_NAMES[] = {
    {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {ESRCH, "ESRCH"},
    {EINTR, "EINTR"},   {EIO, "EIO"},       {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"},   {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"}, {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"}, {ENODEV, "ENODEV"},
    {EINVAL, "EINVAL"}, {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"},
    {ERANGE, "ERANGE"}, {ENOSYS, "ENOSYS"}, {ETIMEDOUT, "ETIMEDOUT"},
};

// A run of decimal digits, with an optional leading '-' when `signed_ok`, as the module's
// kstrtos32 reads one: any number of digits, leading zeros too, while the value fits int32;
// nullopt on anything else.
std::optional<int64_t> whole_number(std::string_view text, bool signed_ok) {
    // The first byte is checked here, so a leading '+' or blank is refused before any digit is
    // taken. Text left over after the number refuses the whole.
    if (text.empty() || !(is_digit(text.front()) || (signed_ok && text.front() == '-')))
        return std::nullopt;
    std::optional<int64_t> value = take_decimal(text);
    if (!value || !text.empty() || !as_int32(*value)) return std::nullopt;
    return value;
}

// A parameter's number as the module's kstrtoint (`minus_ok`) or kstrtouint reads it: one
// optional '+' (or a '-' when minus_ok), then digits. EINVAL for other text; ERANGE for a
// value beyond int, or unsigned int, as the kernel's parser checks the range before what
// follows the digits only when the value overflows 64 bits.
struct parameter_number {
    int error;
    int64_t value;
};
parameter_number kernel_parameter_number(std::string_view text, bool minus_ok) {
    // Without minus_ok a '-' stays in the text, so no digit is counted and "-5" ends as EINVAL.
    bool negative = minus_ok && text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    size_t digits = 0;
    uint64_t value = 0;
    bool overflow = false;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const auto digit = static_cast<uint64_t>(text[digits] - '0');
        // Asks whether value * 10 + digit would pass UINT64_MAX without computing it, as the sum
        // would wrap. With value 1844674407370955161 a digit 5 just fits and a 6 overflows. The
        // flag sticks, because a wrapped value may look small again.
        overflow = overflow || value > (UINT64_MAX - digit) / 10;
        value = value * 10 + digit;
    }
    // This test must precede the one for trailing text: twenty nines and an 'x' are ERANGE, while
    // "99999999999x" fits 64 bits and is EINVAL.
    if (overflow) return {ERANGE, 0};
    if (digits == 0 || digits != text.size()) return {EINVAL, 0};
    if (!minus_ok)
        return value > UINT_MAX ? parameter_number{ERANGE, 0}
                                : parameter_number{0, static_cast<int64_t>(value)};
    // The negative side reaches one further: "-2147483648" passes, "+2147483648" is ERANGE. The
    // magnitude is compared before the sign is applied, in 64 bits, so the negation cannot
    // overflow.
    const uint64_t limit = negative ? uint64_t{INT_MAX} + 1 : uint64_t{INT_MAX};
    if (value > limit) return {ERANGE, 0};
    return {0, negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value)};
}

// The payload without the one trailing line feed the module allows.
std::string_view without_line_feed(std::string_view payload) {
    if (payload.ends_with('\n')) payload.remove_suffix(1);
    return payload;
}

// A number above zero without a sign: "007" gives 7, while "0", "-7" and "+7" give nothing.
std::optional<int32_t> parse_pid(std::string_view text) {
    std::optional<int64_t> pid = whole_number(text, false);
    if (!pid || *pid <= 0) return std::nullopt;
    return static_cast<int32_t>(*pid);
}

// A comm as the module shows it: a line feed and a backslash escaped, so that the line ends
// where the task line does.
std::string escaped_comm(std::string_view comm) {
    std::string out;
    for (char c : comm) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

bool valid_agent_word(std::string_view word) {
    // Colon and comma separate the parts of an agent list, and a blank would split a field of the
    // status line, so a word may hold none of them. Bytes beyond ASCII fail as well, by the first
    // test where char is signed and by the second where it is not.
    if (word.empty() || word.size() > WORD_MAX) return false;
    for (char c : word)
        if (c <= ' ' || c > '~' || c == ':' || c == ',') return false;
    return true;
}
} // namespace

std::string_view file_name(sim_file file) {
    return CONTROL_FILE_NAMES[index_of(file)];
}

std::optional<sim_file> file_by_name(std::string_view name) {
    for (sim_file file : ALL_FILES)
        if (file_name(file) == name) return file;
    return std::nullopt;
}

bool file_writable(sim_file file) {
    return file != sim_file::status;
}

bool file_readable(sim_file file) {
    return file == sim_file::status;
}

std::vector<agent> default_agents() {
    return {{1, "brood-00", "sched"}, {2, "mira", "worker"}, {3, "paintr", "render"}};
}

std::optional<std::vector<agent>> parse_agent_list(std::string_view text, std::string& error) {
    std::vector<agent> list;
    auto is_separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    while (!text.empty()) {
        // Separators are skipped one by one, so leading, trailing and repeated ones do no harm,
        // and a text of nothing else gives an empty list rather than an error.
        if (is_separator(text.front())) {
            text.remove_prefix(1);
            continue;
        }
        size_t end = 0;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        std::string_view item = text.substr(0, end);
        text.remove_prefix(end);

        size_t first = item.find(':');
        size_t second = first == std::string_view::npos ? first : item.find(':', first + 1);
        if (second == std::string_view::npos) {
            error = "agent '" + std::string(item) + "' is not ID:NAME:ROLE";
            return std::nullopt;
        }
        std::optional<int64_t> id = whole_number(item.substr(0, first), true);
        // In "2:mira:worker" `first` is 1 and `second` is 6, so the name is 6 - 1 - 1 = 4 bytes
        // from offset 2 and the role starts at 7. A third ':' falls into the role and is refused
        // with it.
        std::string_view name = item.substr(first + 1, second - first - 1);
        std::string_view role = item.substr(second + 1);
        if (!id) {
            error = "agent '" + std::string(item) + "': the id is not a 32-bit number";
            return std::nullopt;
        }
        if (!valid_agent_word(name) || !valid_agent_word(role)) {
            error = "agent '" + std::string(item) + "': name and role are 1 to " +
                    std::to_string(WORD_MAX) + " printable bytes without blanks, ':' or ','";
            return std::nullopt;
        }
        // Ids must be unique because a tag refers to its agent by id alone.
        for (const agent& other : list)
            if (other.id == *id) {
                error = "agent id " + std::to_string(*id) + " listed twice";
                return std::nullopt;
            }
        list.push_back({static_cast<int32_t>(*id), std::string(name), std::string(role)});
    }
    return list;
}

std::string_view mode_name(sim_mode mode) {
    return mode == sim_mode::phone ? PHONE_MODE : GAMING_MODE;
}

std::string errno_name(int err) {
    for (const errno_entry& entry : ERRNO_NAMES)
        if (entry.value == err) return std::string(entry.name);
    return std::to_string(err);
}

std::optional<int> errno_by_name(std::string_view word) {
    for (const errno_entry& entry : ERRNO_NAMES)
        if (entry.name == word) return entry.value;
    // An errno outside the table may be given as a number. errno_name prints such a one as a
    // number too, so its text can be read back here.
    std::optional<int64_t> number = whole_number(word, false);
    if (number && *number >= 1 && *number <= ERRNO_MAX) return static_cast<int>(*number);
    return std::nullopt;
}

std::string format_journal_entry(const journal_entry& entry) {
    std::string line = std::to_string(entry.seq) + " " + std::string(file_name(entry.file)) +
                       " \"" + escaped(entry.payload, JOURNAL_PAYLOAD_KEPT) + "\"";
    if (entry.cut != 0) line += " (+" + std::to_string(entry.cut) + " bytes)";
    line += " -> ";
    // A failed entry ends at the errno, as in "-> EIO"; a successful one goes on with the bytes
    // accepted, as in "-> ok 5".
    if (entry.error != 0) return line + errno_name(entry.error);
    line += "ok " + std::to_string(entry.accepted);
    if (entry.noop) line += " (not tagged)";
    return line;
}

std::optional<tag_payload> parse_tag_payload(std::string_view payload) {
    payload = without_line_feed(payload);
    size_t blank = payload.find(' ');
    // The first blank divides the payload: "12 3" is pid 12 and agent 3. A second blank stays at
    // the front of the agent part, where whole_number refuses it.
    if (blank == std::string_view::npos) return std::nullopt;
    std::optional<int32_t> pid = parse_pid(payload.substr(0, blank));
    std::optional<int64_t> agent_id = whole_number(payload.substr(blank + 1), true);
    if (!pid || !agent_id) return std::nullopt;
    return tag_payload{*pid, static_cast<int32_t>(*agent_id)};
}

std::optional<int32_t> parse_untag_payload(std::string_view payload) {
    return parse_pid(without_line_feed(payload));
}

std::optional<sim_mode> parse_mode_payload(std::string_view payload) {
    payload = without_line_feed(payload);
    if (payload == PHONE_MODE) return sim_mode::phone;
    if (payload == GAMING_MODE) return sim_mode::gaming;
    return std::nullopt;
}

// The process view is kept as a bare pointer and must stay valid while the module uses it. Null
// means that pids are not resolved at all. agents_ is copied from start_agents_, which must
// therefore be declared before it, as members are initialised in order of declaration.
sim_module::sim_module(std::vector<agent> agents, bool loaded, const process_view* processes)
    : start_agents_(std::move(agents)), start_loaded_(loaded), processes_(processes),
      loaded_(loaded), agents_(start_agents_) {}

int sim_module::open_file(sim_file file, int access_mode) const {
    if (!loaded_) return ENOENT;
    const file_faults& faults = faults_of(file);
    // The injected error comes before the access check, so it also replaces the EACCES of a wrong
    // access mode.
    if (faults.deny_errno != 0) return faults.deny_errno;
    bool reads = access_mode == O_RDONLY || access_mode == O_RDWR;
    bool writes = access_mode == O_WRONLY || access_mode == O_RDWR;
    // No file is both readable and writable, so O_RDWR is refused with EACCES for each of them.
    if ((reads && !file_readable(file)) || (writes && !file_writable(file))) return EACCES;
    return 0;
}

write_result sim_module::write_file(sim_file file, std::string_view payload, uint64_t opened_in,
                                    int32_t writer) {
    int error = 0;
    bool noop = false;
    file_faults& faults = faults_mut(file);
    // The first cause that applies decides, and act_on runs only when none does, so an injected
    // failure leaves mode and tags alone. The file's own fault is used up only by writes that get
    // as far as it, not by those that fail_writes_ or a stale generation has failed.
    if (!loaded_ || opened_in != generation_) {
        error = EIO;
    } else if (fail_writes_ != 0) {
        error = fail_writes_;
    } else if (faults.fail_errno != 0) {
        error = faults.fail_errno;
        // With a count of 2, the first failure leaves 1 and the second reaches 0 and clears the
        // fault. A negative count is not counted down, so that fault stays until it is set anew.
        if (faults.fail_left > 0 && --faults.fail_left == 0) faults.fail_errno = 0;
    } else {
        error = act_on(file, payload, writer, noop);
    }
    size_t count = payload.size();
    // The payload has already taken effect in full; only the count reported shrinks. With a limit
    // of 4, a 6-byte write reports 4 and a 3-byte one still 3.
    if (error == 0 && faults.short_bytes && *faults.short_bytes < count)
        count = *faults.short_bytes;
    record(file, payload, error, error == 0 ? count : 0, noop);
    return {error, error == 0 ? count : 0};
}

int sim_module::act_on(sim_file file, std::string_view payload, int32_t writer, bool& noop) {
    // The limit itself is already too long, and a trailing line feed counts towards the size.
    if (payload.size() >= WRITE_PAYLOAD_MAX) return EINVAL;
    switch (file) {
    case sim_file::tag: {
        std::optional<tag_payload> tag = parse_tag_payload(payload);
        // Together with set_agents this keeps the rule that each tag in the table names a listed
        // agent.
        if (!tag || !has_agent(tag->agent_id)) return EINVAL;
        return tag_task(*tag, writer);
    }
    case sim_file::untag: {
        std::optional<int32_t> pid = parse_untag_payload(payload);
        if (!pid) return EINVAL;
        return untag_task(*pid, writer, noop);
    }
    case sim_file::mode: {
        std::optional<sim_mode> mode = parse_mode_payload(payload);
        if (!mode) return EINVAL;
        mode_ = *mode;
        return 0;
    }
    case sim_file::status:
        break;
    }
    return EACCES;
}

int sim_module::tag_task(const tag_payload& tag, int32_t writer) {
    if (!processes_) {
        // The pid is taken as given, whether or not such a process exists. The start time 0 is a
        // filler: without a process view nothing compares it.
        tags_[tag.pid] = {tag.agent_id, 0};
        return 0;
    }
    std::optional<task_ref> task = processes_->resolve(tag.pid, writer);
    if (!task) return ESRCH;
    auto found = tags_.find(task->pid);
    // The start time tells a task from an earlier one that had the same pid. An entry with another
    // start time does not count as replaced, though the assignment at the end still overwrites it
    // if it is there.
    bool replaces = found != tags_.end() && found->second.start_time == task->start_time;
    // Exited tasks make room; they are dropped only when room is needed, since what reads
    // the table skips them anyway.
    if (!replaces && tags_.size() >= TASK_TABLE_MAX)
        std::erase_if(tags_,
                      [this](const auto& entry) { return !tag_alive(entry.first, entry.second); });
    if (!replaces && tags_.size() >= TASK_TABLE_MAX) return ENOSPC;
    // The sweep above may have erased what `found` points to, so the entry is looked up again by
    // pid.
    tags_[task->pid] = {tag.agent_id, task->start_time};
    return 0;
}

int sim_module::untag_task(int32_t pid, int32_t writer, bool& noop) {
    if (!processes_) {
        noop = tags_.erase(pid) == 0;
        return 0;
    }
    std::optional<task_ref> task = processes_->resolve(pid, writer);
    if (!task) return ESRCH;
    auto found = tags_.find(task->pid);
    // An entry left by an earlier task of the same pid does not count as this task's tag and
    // stays. The write still succeeds; `noop` only marks it in the journal.
    noop = found == tags_.end() || found->second.start_time != task->start_time;
    if (!noop) tags_.erase(found);
    return 0;
}

bool sim_module::tag_alive(int32_t pid, const tagged& tag) const {
    return !processes_ || processes_->alive({pid, tag.start_time});
}

std::map<int32_t, int32_t> sim_module::tags() const {
    std::map<int32_t, int32_t> live;
    for (const auto& [pid, tag] : tags_)
        if (tag_alive(pid, tag)) live[pid] = tag.agent_id;
    return live;
}

int sim_module::read_error(sim_file file, uint64_t opened_in) {
    if (!loaded_ || opened_in != generation_) return EIO;
    file_faults& faults = faults_mut(file);
    if (faults.fail_errno == 0) return 0;
    // Copied first, since the countdown below may clear the stored errno. This is the same count
    // that write_file uses up.
    int error = faults.fail_errno;
    if (faults.fail_left > 0 && --faults.fail_left == 0) faults.fail_errno = 0;
    return error;
}

std::string sim_module::file_text(sim_file file, int32_t reader) const {
    return file == sim_file::status ? status_text(reader) : std::string();
}

std::string sim_module::status_text(int32_t reader) const {
    std::string text = "mode " + std::string(mode_name(mode_)) + "\n";
    for (const agent& a : agents_)
        text += std::to_string(a.id) + " " + a.name + " role=" + a.role + "\n";
    for (const auto& [pid, tag] : tags_) {
        if (!processes_) {
            // A number no process needs to have: no comm to show.
            text += "task " + std::to_string(pid) + " " + std::to_string(tag.agent_id) + " -\n";
            continue;
        }
        const task_ref task{pid, tag.start_time};
        // The entry of an exited task is skipped but not erased, as this method is const; tag_task
        // clears such entries when it needs the room.
        if (!processes_->alive(task)) continue;
        std::optional<int32_t> seen = processes_->pid_seen_by(task, reader);
        // A task the reader's pid namespace cannot see has no number there, so its line is left
        // out.
        if (!seen) continue;
        text += "task " + std::to_string(*seen) + " " + std::to_string(tag.agent_id) + " " +
                escaped_comm(processes_->comm(task)) + "\n";
    }
    // Lines of at most 64 bytes, each "#", dashes and a line feed; the last may be cut.
    for (size_t left = status_padding_; left > 0;) {
        size_t line = std::min<size_t>(left, 64);
        text += '#';
        // A padding of 130 gives lines of 64, 64 and 2 bytes: '#', 62 dashes and a line feed
        // twice, then "#" and a line feed. A last line of 1 byte is the '#' alone, and the test
        // keeps `line - 2` from wrapping around.
        if (line > 1) text += std::string(line - 2, '-') + "\n";
        left -= line;
    }
    return text;
}

void sim_module::unload() {
    // A second unload must not raise the generation again. Mode, agents, tags and faults all
    // outlast an unload.
    if (!loaded_) return;
    loaded_ = false;
    ++generation_;
}

void sim_module::load() {
    // The generation stays as unload left it, so files opened before the unload keep failing with
    // EIO after the load.
    loaded_ = true;
}

void sim_module::reset() {
    loaded_ = start_loaded_;
    // Raised even if the module was loaded all along, so files opened before the reset fail with
    // EIO. next_seq_ is not set back: journal numbers go on from where they were.
    ++generation_;
    mode_ = sim_mode::phone;
    agents_ = start_agents_;
    tags_.clear();
    fail_writes_ = 0;
    status_padding_ = 0;
    for (file_faults& faults : faults_)
        faults = file_faults{};
    journal_.clear();
}

void sim_module::set_agents(std::vector<agent> agents) {
    agents_ = std::move(agents);
    // Runs after the new list is in place, since has_agent searches agents_. A tag whose id is
    // listed again survives, even if that agent's name or role has changed.
    std::erase_if(tags_, [this](const auto& tag) { return !has_agent(tag.second.agent_id); });
}

int sim_module::set_parameter(std::string_view name, std::string_view value) {
    // sysfs hands a parameter the bytes written, `echo`'s line feed included.
    if (value.ends_with('\n')) value.remove_suffix(1);
    if (name == "agents") {
        // The module's list is items separated by commas only, at most as many as the daemon
        // reads.
        if (value.find_first_of(" \t") != std::string_view::npos) return EINVAL;
        std::string error;
        std::optional<std::vector<agent>> list = parse_agent_list(value, error);
        // Checked in full before anything changes, so a refused value leaves the old agents and
        // tags. An empty value is a valid list: it removes the agents and with them the tags.
        if (!list || list->size() > PARAMETER_AGENTS_MAX) return EINVAL;
        set_agents(std::move(*list));
        return 0;
    }
    if (name != "fail_writes" && name != "status_padding") return ENOENT;
    // fail_writes is read as an int, status_padding as an unsigned int.
    const bool fail = name == "fail_writes";
    parameter_number number = kernel_parameter_number(value, fail);
    if (number.error != 0) return number.error;
    if (fail) {
        // The parser lets negative ints through, so "-5" is refused here with EINVAL, while
        // "5000000000" has already failed with ERANGE.
        if (number.value < 0 || number.value > ERRNO_MAX) return EINVAL;
        fail_writes_ = static_cast<int>(number.value);
    } else {
        if (static_cast<uint64_t>(number.value) > STATUS_PADDING_MAX) return EINVAL;
        status_padding_ = static_cast<size_t>(number.value);
    }
    return 0;
}

std::optional<std::string> sim_module::parameter(std::string_view name) const {
    if (name == "fail_writes") return std::to_string(fail_writes_);
    if (name == "status_padding") return std::to_string(status_padding_);
    if (name != "agents") return std::nullopt;
    std::string list;
    // Written as ID:NAME:ROLE items with commas between, the form that parse_agent_list reads.
    for (const agent& a : agents_) {
        if (!list.empty()) list += ',';
        list.append(std::to_string(a.id)).append(":").append(a.name).append(":").append(a.role);
    }
    return list;
}

void sim_module::set_fail(sim_file file, int err, int count) {
    file_faults& faults = faults_mut(file);
    // Either zero clears the fault, so no errno is left with a count of 0, which the countdown
    // would never clear.
    bool clear = err == 0 || count == 0;
    faults.fail_errno = clear ? 0 : err;
    faults.fail_left = clear ? 0 : count;
}

void sim_module::set_deny(sim_file file, int err) {
    faults_mut(file).deny_errno = err;
}

void sim_module::set_short(sim_file file, std::optional<size_t> bytes) {
    faults_mut(file).short_bytes = bytes;
}

void sim_module::set_delay(sim_file file, int ms) {
    faults_mut(file).delay_ms = ms < 0 ? 0 : ms;
}

const file_faults& sim_module::faults_of(sim_file file) const {
    return faults_[index_of(file)];
}

file_faults& sim_module::faults_mut(sim_file file) {
    return faults_[index_of(file)];
}

bool sim_module::has_agent(int32_t id) const {
    for (const agent& a : agents_)
        if (a.id == id) return true;
    return false;
}

void sim_module::record(sim_file file, std::string_view payload, int error, size_t accepted,
                        bool noop) {
    std::string_view kept = payload.substr(0, JOURNAL_PAYLOAD_MAX);
    // The entry owns a copy of the payload's start, as `kept` only points into the caller's bytes.
    // The last value is how many bytes were cut off, 0 when all fit.
    journal_.push_back({next_seq_++, file, std::string(kept), error, accepted, noop,
                        payload.size() - kept.size()});
    // The oldest entry makes room, but its number is not used again, so a gap before the first
    // entry shows that some were dropped.
    if (journal_.size() > JOURNAL_MAX) journal_.pop_front();
}

std::string sim_module::state_text() const {
    std::string text = std::string("loaded ") + (loaded_ ? "yes" : "no") + "\n";
    text += "generation " + std::to_string(generation_) + "\n";
    text += "mode " + std::string(mode_name(mode_)) + "\n";
    for (const agent& a : agents_)
        text += "agent " + std::to_string(a.id) + " " + a.name + " " + a.role + "\n";
    // Goes through tags() and so leaves out exited tasks that still hold a place in the table. The
    // pids are the table's own, not translated for a reader.
    for (const auto& [pid, agent_id] : tags())
        text += "tag " + std::to_string(pid) + " " + std::to_string(agent_id) + "\n";
    for (sim_file file : ALL_FILES) {
        const file_faults& faults = faults_of(file);
        std::string prefix = "fault " + std::string(file_name(file)) + " ";
        if (faults.fail_errno != 0)
            text +=
                prefix + "fail " + errno_name(faults.fail_errno) + " " +
                (faults.fail_left < 0 ? std::string("always") : std::to_string(faults.fail_left)) +
                "\n";
        if (faults.deny_errno != 0) text += prefix + "deny " + errno_name(faults.deny_errno) + "\n";
        // Tested for presence, not for zero: a limit of 0 is a fault too, one that reports no
        // bytes accepted.
        if (faults.short_bytes)
            text += prefix + "short " + std::to_string(*faults.short_bytes) + "\n";
        if (faults.delay_ms != 0)
            text += prefix + "delay " + std::to_string(faults.delay_ms) + "\n";
    }
    if (fail_writes_ != 0) text += "param fail_writes " + std::to_string(fail_writes_) + "\n";
    if (status_padding_ != 0)
        text += "param status_padding " + std::to_string(status_padding_) + "\n";
    text += "journal " + std::to_string(journal_.size()) + "\n";
    return text;
}

} // namespace simkernel
