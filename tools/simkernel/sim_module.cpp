#include "sim_module.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>

namespace simkernel {

namespace {
constexpr std::string_view FILE_NAMES[] = {"tag", "untag", "mode", "status"};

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

// A run of decimal digits, with an optional leading '-' when `signed_ok`, as an int64 value;
// nullopt on anything else or on a value beyond int32.
std::optional<int64_t> whole_number(std::string_view text, bool signed_ok) {
    bool negative = false;
    if (signed_ok && text.starts_with('-')) {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return value;
}

// The payload without the one trailing line feed the module allows.
std::string_view without_line_feed(std::string_view payload) {
    if (payload.ends_with('\n')) payload.remove_suffix(1);
    return payload;
}

std::optional<int32_t> parse_pid(std::string_view text) {
    std::optional<int64_t> pid = whole_number(text, false);
    if (!pid || *pid <= 0) return std::nullopt;
    return static_cast<int32_t>(*pid);
}

bool valid_agent_word(std::string_view word) {
    if (word.empty() || word.size() > WORD_MAX) return false;
    for (char c : word)
        if (c <= ' ' || c > '~' || c == ':' || c == ',') return false;
    return true;
}
} // namespace

std::string_view file_name(sim_file file) {
    return FILE_NAMES[index_of(file)];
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
    return file == sim_file::mode || file == sim_file::status;
}

std::vector<agent> default_agents() {
    return {{1, "brood-00", "sched"}, {2, "mira", "worker"}, {3, "paintr", "render"}};
}

std::optional<std::vector<agent>> parse_agent_list(std::string_view text, std::string& error) {
    std::vector<agent> list;
    auto is_separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    while (!text.empty()) {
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
    std::optional<int64_t> number = whole_number(word, false);
    if (number && *number >= 1 && *number <= 4095) return static_cast<int>(*number);
    return std::nullopt;
}

std::string format_journal_entry(const journal_entry& entry) {
    std::string line = std::to_string(entry.seq) + " " + std::string(file_name(entry.file)) +
                       " \"" + escaped(entry.payload, JOURNAL_PAYLOAD_KEPT) + "\"";
    if (entry.cut != 0) line += " (+" + std::to_string(entry.cut) + " bytes)";
    line += " -> ";
    if (entry.error != 0) return line + errno_name(entry.error);
    line += "ok " + std::to_string(entry.accepted);
    if (entry.noop) line += " (not tagged)";
    return line;
}

std::optional<tag_payload> parse_tag_payload(std::string_view payload) {
    payload = without_line_feed(payload);
    size_t blank = payload.find(' ');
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

sim_module::sim_module(std::vector<agent> agents, bool loaded)
    : start_agents_(std::move(agents)), start_loaded_(loaded), loaded_(loaded),
      agents_(start_agents_) {}

int sim_module::open_file(sim_file file, int access_mode) const {
    if (!loaded_) return ENOENT;
    const file_faults& faults = faults_of(file);
    if (faults.deny_errno != 0) return faults.deny_errno;
    bool reads = access_mode == O_RDONLY || access_mode == O_RDWR;
    bool writes = access_mode == O_WRONLY || access_mode == O_RDWR;
    if ((reads && !file_readable(file)) || (writes && !file_writable(file))) return EACCES;
    return 0;
}

write_result sim_module::write_file(sim_file file, std::string_view payload, uint64_t opened_in) {
    int error = 0;
    bool noop = false;
    file_faults& faults = faults_mut(file);
    if (!loaded_ || opened_in != generation_) {
        error = EIO;
    } else if (faults.fail_errno != 0) {
        error = faults.fail_errno;
        if (faults.fail_left > 0 && --faults.fail_left == 0) faults.fail_errno = 0;
    } else {
        error = act_on(file, payload, noop);
    }
    size_t count = payload.size();
    if (error == 0 && faults.short_bytes && *faults.short_bytes < count)
        count = *faults.short_bytes;
    record(file, payload, error, error == 0 ? count : 0, noop);
    return {error, error == 0 ? count : 0};
}

int sim_module::act_on(sim_file file, std::string_view payload, bool& noop) {
    switch (file) {
    case sim_file::tag: {
        std::optional<tag_payload> tag = parse_tag_payload(payload);
        if (!tag || !has_agent(tag->agent_id)) return EINVAL;
        tags_[tag->pid] = tag->agent_id;
        return 0;
    }
    case sim_file::untag: {
        std::optional<int32_t> pid = parse_untag_payload(payload);
        if (!pid) return EINVAL;
        noop = tags_.erase(*pid) == 0;
        return 0;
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

int sim_module::read_error(sim_file file, uint64_t opened_in) {
    if (!loaded_ || opened_in != generation_) return EIO;
    file_faults& faults = faults_mut(file);
    if (faults.fail_errno == 0) return 0;
    int error = faults.fail_errno;
    if (faults.fail_left > 0 && --faults.fail_left == 0) faults.fail_errno = 0;
    return error;
}

std::string sim_module::file_text(sim_file file) const {
    if (file == sim_file::mode) return std::string(mode_name(mode_)) + "\n";
    if (file == sim_file::status) return status_text();
    return {};
}

std::string sim_module::status_text() const {
    std::string text = "quelvark simulated kernel module\n";
    text += "mode: " + std::string(mode_name(mode_)) + "\n";
    text += "agents: " + std::to_string(agents_.size()) + "\n";
    for (const agent& a : agents_)
        text += std::to_string(a.id) + " " + a.name + " role=" + a.role + "\n";
    text += "tags: " + std::to_string(tags_.size()) + "\n";
    for (const auto& [pid, agent_id] : tags_)
        text += "tag pid=" + std::to_string(pid) + " agent=" + std::to_string(agent_id) + "\n";
    return text;
}

void sim_module::unload() {
    if (!loaded_) return;
    loaded_ = false;
    ++generation_;
}

void sim_module::load() {
    loaded_ = true;
}

void sim_module::reset() {
    loaded_ = start_loaded_;
    ++generation_;
    mode_ = sim_mode::phone;
    agents_ = start_agents_;
    tags_.clear();
    for (file_faults& faults : faults_)
        faults = file_faults{};
    journal_.clear();
}

void sim_module::set_agents(std::vector<agent> agents) {
    agents_ = std::move(agents);
    std::erase_if(tags_, [this](const auto& tag) { return !has_agent(tag.second); });
}

void sim_module::set_fail(sim_file file, int err, int count) {
    file_faults& faults = faults_mut(file);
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
    journal_.push_back({next_seq_++, file, std::string(kept), error, accepted, noop,
                        payload.size() - kept.size()});
    if (journal_.size() > JOURNAL_MAX) journal_.pop_front();
}

std::string sim_module::state_text() const {
    std::string text = std::string("loaded ") + (loaded_ ? "yes" : "no") + "\n";
    text += "generation " + std::to_string(generation_) + "\n";
    text += "mode " + std::string(mode_name(mode_)) + "\n";
    for (const agent& a : agents_)
        text += "agent " + std::to_string(a.id) + " " + a.name + " " + a.role + "\n";
    for (const auto& [pid, agent_id] : tags_)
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
        if (faults.short_bytes)
            text += prefix + "short " + std::to_string(*faults.short_bytes) + "\n";
        if (faults.delay_ms != 0)
            text += prefix + "delay " + std::to_string(faults.delay_ms) + "\n";
    }
    text += "journal " + std::to_string(journal_.size()) + "\n";
    return text;
}

} // namespace simkernel
