#include "queue_state.h"

#include "field_scanner.h"
#include "log_events.h"
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
constexpr std::string_view MAGIC_LINE = "quelvark-queue 1";
constexpr std::string_view BOOT_PREFIX = "boot ";
constexpr std::string_view END_PREFIX = "end ";
constexpr char TEMPORARY_NAME[] = "queue.new";
constexpr char BOOT_ID_PATH[] = "/proc/sys/kernel/random/boot_id";
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Appends to a fixed buffer; the callers size it for the longest file.
struct text_out {
    std::span<char> out;
    size_t len = 0;

    void put(std::string_view s) {
        size_t n = std::min(s.size(), out.size() - len);
        memcpy(out.data() + len, s.data(), n);
        len += n;
    }
    // Decimal digits written here rather than by std::to_chars, whose 64-bit form is in
    // libc++'s shared library: the daemon needs no library but libc.
    void put_number(uint64_t value) {
        char digits[20];
        size_t n = 0;
        do {
            digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        put({digits + sizeof digits - n, n});
    }
    void put_number(int64_t value) {
        if (value < 0) put("-");
        put_number(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    }
    void put_hex(std::string_view bytes) {
        for (char c : bytes) {
            char pair[2] = {HEX_DIGITS[static_cast<unsigned char>(c) >> 4],
                            HEX_DIGITS[static_cast<unsigned char>(c) & 0xf]};
            put({pair, 2});
        }
    }
};

// An action's kind is saved as the name of the control file it writes.
struct kind_name {
    action_kind kind;
    const char* word;
};
constexpr kind_name KIND_WORDS[] = {
    {action_kind::tag, TAG_FILE}, {action_kind::untag, UNTAG_FILE}, {action_kind::mode, MODE_FILE}};

std::string_view kind_word(action_kind kind) {
    for (const kind_name& known : KIND_WORDS)
        if (known.kind == kind) return known.word;
    return MODE_FILE;
}

// The next line of `text` without its line feed; false when no complete line is left.
bool take_line(std::string_view& text, std::string_view& line) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

// The next field of `line`, up to a blank or its end; the blank is consumed.
std::string_view take_field(std::string_view& line) {
    size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return field;
}

// A number as this file writes it: digits alone, without a leading zero, fitting `T`.
template <typename T>
std::optional<T> written_number(std::string_view field) {
    if (field.size() > 1 && field[0] == '0') return std::nullopt;
    return whole_number<T>(field);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A word as a request gives it: 1 to WORD_MAX bytes, none of them white space or NUL.
bool read_word(std::string_view hex, arg_word& word) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > WORD_MAX) return false;
    size_t len = 0;
    for (size_t at = 0; at < hex.size(); at += 2) {
        int high = hex_value(hex[at]), low = hex_value(hex[at + 1]);
        if (high < 0 || low < 0) return false;
        char c = static_cast<char>(high << 4 | low);
        if (c == '\0' || c == '\n' || c == '\r' || ARG_SPACE.has(c)) return false;
        word.text[len++] = c;
    }
    word.text[len] = '\0';
    return true;
}

// The optional last field: the action's name in the file descriptor store.
bool read_fdstore_name(std::string_view name, pending_action& saved) {
    if (name.empty()) return true;
    std::optional<uint64_t> sequence = action_fdname_sequence(name);
    if (!sequence) return false;
    // One spelling per sequence, as the writer makes it: no leading zero.
    name.remove_prefix(ACTION_FDNAME_PREFIX.size());
    if (written_number<uint64_t>(name) != sequence) return false;
    saved.sequence = *sequence;
    saved.in_fdstore = true;
    return true;
}

bool read_action(std::string_view line, restored_action& restored) {
    // Fields are separated by one blank: a blank at the end would end an empty field unseen.
    if (line.ends_with(' ')) return false;
    pending_action& saved = restored.saved;
    std::string_view kind = take_field(line);
    const kind_name* known = std::find_if(std::begin(KIND_WORDS), std::end(KIND_WORDS),
                                          [kind](const kind_name& k) { return kind == k.word; });
    if (known == std::end(KIND_WORDS)) return false;
    saved.action.kind = known->kind;
    std::optional<int32_t> pid = written_number<int32_t>(take_field(line));
    std::optional<int64_t> queued_at = written_number<int64_t>(take_field(line));
    std::string_view start = take_field(line), who = take_field(line), word = take_field(line);
    std::string_view fdstore_name = take_field(line);
    if (!pid || !queued_at || !line.empty()) return false;
    bool is_mode = saved.action.kind == action_kind::mode;
    if (is_mode ? *pid != 0 : *pid <= 0) return false;
    saved.action.pid = *pid;
    saved.queued_at = static_cast<time_t>(*queued_at);

    if (start == "lost") {
        restored.lost_start = true;
    } else if (start != "none") {
        std::optional<uint64_t> start_time = written_number<uint64_t>(start);
        if (!start_time) return false;
        saved.start_time = start_time;
    }
    if (is_mode && (restored.lost_start || saved.start_time)) return false;

    if (who == "admin")
        saved.by_administrator = true;
    else if (who != "any")
        return false;

    if (!read_fdstore_name(fdstore_name, saved)) return false;
    if (saved.in_fdstore && (is_mode || !saved.start_time)) return false; // never stored
    if (saved.action.kind == action_kind::untag) return word == "-";
    if (!read_word(word, saved.action.word)) return false;
    return !is_mode || is_mode_name(saved.action.word.text);
}

// The boot id as /proc shows it, without its line feed.
bool read_boot_id(boot_id& boot) {
    int fd = open(BOOT_ID_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[BOOT_ID_LEN + 2];
    ssize_t got = read(fd, buf, sizeof buf);
    int err = errno;
    close(fd);
    if (got < static_cast<ssize_t>(BOOT_ID_LEN)) {
        errno = got < 0 ? err : EIO;
        return false;
    }
    memcpy(boot.data(), buf, BOOT_ID_LEN);
    return true;
}

// The file's bytes written under the temporary name, then renamed over the file, so that a
// reader finds the old file or the new one whole. A temporary file left by a daemon that died
// while writing it is removed first.
int write_file(const queue_state_store& store, std::string_view bytes) {
    int dir = store.directory.get();
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd =
            openat(dir, TEMPORARY_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || unlinkat(dir, TEMPORARY_NAME, 0) != 0)) return errno;
    }
    if (fd < 0) return errno;
    int err = 0;
    ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote != static_cast<ssize_t>(bytes.size()))
        err = wrote < 0 ? errno : ENOSPC;
    else if (fsync(fd) != 0)
        err = errno;
    close(fd);
    if (err == 0 && renameat(dir, TEMPORARY_NAME, dir, QUEUE_STATE_NAME.data()) != 0) err = errno;
    if (err != 0) unlinkat(dir, TEMPORARY_NAME, 0);
    return err;
}

// "FDSTORE=1\nFDNAME=action-<sequence>" and the like.
struct fdstore_message {
    char text[64];
    size_t len = 0;
};
fdstore_message fdstore_message_for(std::string_view command, uint64_t sequence) {
    fdstore_message message;
    text_out text{message.text};
    text.put(command);
    text.put("\nFDNAME=");
    text.put(ACTION_FDNAME_PREFIX);
    text.put_number(sequence);
    message.len = text.len;
    return message;
}

bool in_queue(const pending_queue& pending, uint64_t sequence) {
    for (size_t index = 0; index < pending.q_count; ++index) {
        const pending_action& queued = pending_at(pending, index);
        if (queued.in_fdstore && queued.sequence == sequence) return true;
    }
    return false;
}

// The file descriptor store brought in line with the queue: the pidfds of actions gone from it
// removed, those of actions new to it added. An action whose pidfd the store did not take is
// known by its start time after a restart, as without the store.
void sync_fdstore(queue_state_store& store, pending_queue& pending) {
    if (!store.fdstore || !store.log) return;
    size_t kept = 0;
    for (size_t i = 0; i < store.stored_count; ++i) {
        uint64_t sequence = store.stored[i];
        if (in_queue(pending, sequence)) {
            store.stored[kept++] = sequence;
            continue;
        }
        fdstore_message message = fdstore_message_for("FDSTOREREMOVE=1", sequence);
        notify(*store.fdstore, *store.log, {message.text, message.len});
    }
    store.stored_count = kept;
    for (size_t index = 0; index < pending.q_count && store.stored_count < FDSTORE_MAX; ++index) {
        pending_action& queued = pending.queue[(pending.q_head + index) % QUEUE_LEN];
        if (queued.in_fdstore || queued.pidfd < 0 || !queued.start_time) continue;
        fdstore_message message = fdstore_message_for("FDSTORE=1", queued.sequence);
        if (!notify_with_descriptor(*store.fdstore, *store.log, {message.text, message.len},
                                    queued.pidfd))
            continue;
        queued.in_fdstore = true;
        store.stored[store.stored_count++] = queued.sequence;
    }
}

// The listener of the queue: the file rewritten, or removed once the queue is empty. A failure
// is logged once, until a rewrite succeeds again.
void save_queue(pending_queue& pending, void* context) {
    auto& store = *static_cast<queue_state_store*>(context);
    sync_fdstore(store, pending);
    int err = 0;
    if (pending.q_count == 0) {
        if (unlinkat(store.directory.get(), QUEUE_STATE_NAME.data(), 0) != 0 && errno != ENOENT)
            err = errno;
    } else {
        char bytes[QUEUE_STATE_MAX];
        size_t len =
            format_queue_state(pending, store.boot, std::span<char, QUEUE_STATE_MAX>(bytes));
        err = write_file(store, {bytes, len});
    }
    if (err != 0 && !store.failing && store.log)
        log_line(*store.log, log_priority::warning, log_event::QUEUE_STATE_UNWRITABLE,
                 strerror(err));
    store.failing = err != 0;
}

// Why the file in the store's directory is not to be trusted, or nullptr; its bytes in `text`.
const char* read_trusted(const queue_state_store& store, std::span<char, QUEUE_STATE_MAX> buf,
                         std::string_view& text, bool& absent) {
    absent = false;
    int fd = openat(store.directory.get(), QUEUE_STATE_NAME.data(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        absent = errno == ENOENT;
        return errno == ELOOP ? "a symbolic link" : strerror(errno);
    }
    owned_fd file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != geteuid()) return "not the daemon's own";
    if ((st.st_mode & 07777) != 0600) return "not of mode 0600";
    if (st.st_nlink != 1) return "linked elsewhere";
    if (st.st_size > static_cast<off_t>(QUEUE_STATE_MAX)) return "too large";
    size_t len = 0;
    for (ssize_t got = 1; got > 0 && len < buf.size(); len += static_cast<size_t>(got)) {
        got = read(fd, buf.data() + len, buf.size() - len);
        if (got < 0) return strerror(errno);
        if (got == 0) break;
    }
    if (len == buf.size()) return "too large";
    text = {buf.data(), len};
    return nullptr;
}

// The file renamed out of the way, so that it is neither read again nor overwritten before
// someone has looked at it; removed where it cannot be renamed.
void set_aside(const queue_state_store& store, const char* why, daemon_log& log) {
    int dir = store.directory.get();
    if (renameat(dir, QUEUE_STATE_NAME.data(), dir, QUEUE_STATE_REJECTED_NAME.data()) != 0)
        unlinkat(dir, QUEUE_STATE_NAME.data(), 0);
    log_line(log, log_priority::warning, log_event::QUEUE_STATE_SET_ASIDE, why);
}

// Whether the restored action's process is the one it was queued for; a TAG or UNTAG that
// names one is given a pidfd of it, opened before the start time is compared, so that the pidfd
// names the process whose start time matched.
bool still_its_process(pending_action& saved, bool lost_start) {
    if (saved.action.kind == action_kind::mode) return true;
    if (saved.pidfd >= 0) { // handed back: exact
        if (!pidfd_exited(saved.pidfd)) return true;
        close(saved.pidfd);
        saved.pidfd = -1;
        return false;
    }
    if (lost_start) return false;
    if (!saved.start_time) return true; // no identity: replayed for the kernel to judge
    saved.pidfd = open_pidfd(saved.action.pid);
    process_start now = read_process_start(saved.action.pid);
    if (now.what == process_start::found::started && now.start_time == *saved.start_time)
        return true;
    if (saved.pidfd >= 0) close(saved.pidfd);
    saved.pidfd = -1;
    return false;
}
} // namespace

size_t format_queue_state(const pending_queue& pending, const boot_id& boot,
                          std::span<char, QUEUE_STATE_MAX> out) {
    text_out text{out};
    text.put(MAGIC_LINE);
    text.put("\n");
    text.put(BOOT_PREFIX);
    text.put({boot.data(), boot.size()});
    text.put("\n");
    for (size_t index = 0; index < pending.q_count; ++index) {
        const pending_action& queued = pending_at(pending, index);
        const kernel_action& action = queued.action;
        text.put(kind_word(action.kind));
        text.put(" ");
        text.put_number(static_cast<int64_t>(action.kind == action_kind::mode ? 0 : action.pid));
        text.put(" ");
        text.put_number(static_cast<int64_t>(queued.queued_at < 0 ? 0 : queued.queued_at));
        text.put(" ");
        if (queued.start_time && action.kind != action_kind::mode)
            text.put_number(*queued.start_time);
        else
            text.put(queued.pidfd >= 0 && action.kind != action_kind::mode ? "lost" : "none");
        text.put(queued.by_administrator ? " admin " : " any ");
        if (action.kind == action_kind::untag)
            text.put("-");
        else
            text.put_hex(action.word.text);
        if (queued.in_fdstore) {
            text.put(" ");
            text.put(ACTION_FDNAME_PREFIX);
            text.put_number(queued.sequence);
        }
        text.put("\n");
    }
    text.put(END_PREFIX);
    text.put_number(static_cast<uint64_t>(pending.q_count));
    text.put("\n");
    return text.len;
}

queue_state_fault parse_queue_state(std::string_view text, const boot_id& boot,
                                    queue_state_contents& contents) {
    contents.count = 0;
    std::string_view line;
    if (!take_line(text, line) || line != MAGIC_LINE) return queue_state_fault::malformed;
    if (!take_line(text, line) || !line.starts_with(BOOT_PREFIX) ||
        line.size() != BOOT_PREFIX.size() + BOOT_ID_LEN)
        return queue_state_fault::malformed;
    bool same_boot = line.substr(BOOT_PREFIX.size()) == std::string_view(boot.data(), boot.size());
    for (;;) {
        if (!take_line(text, line)) return queue_state_fault::malformed;
        if (line.starts_with(END_PREFIX)) break;
        if (contents.count == QUEUE_LEN) return queue_state_fault::malformed;
        restored_action& restored = contents.actions[contents.count];
        restored = {};
        if (!read_action(line, restored)) return queue_state_fault::malformed;
        ++contents.count;
    }
    std::optional<size_t> count = written_number<size_t>(line.substr(END_PREFIX.size()));
    if (!count || *count != contents.count || !text.empty()) return queue_state_fault::malformed;
    return same_boot ? queue_state_fault::none : queue_state_fault::foreign_boot;
}

bool open_queue_state(queue_state_store& store, std::string_view directory, daemon_log& log) {
    if (directory.empty()) return false;
    char path[PATH_MAX];
    if (directory.size() >= sizeof path) {
        log_line(log, log_priority::warning, log_event::QUEUE_STATE_OFF, "(too long)",
                 strerror(ENAMETOOLONG));
        return false;
    }
    memcpy(path, directory.data(), directory.size());
    path[directory.size()] = '\0';
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !read_boot_id(store.boot)) {
        int err = errno;
        if (fd >= 0) close(fd);
        log_line(log, log_priority::warning, log_event::QUEUE_STATE_OFF, path, strerror(err));
        return false;
    }
    store.directory.reset(fd);
    return true;
}

namespace {
// The handed-back pidfd named for `saved`, taken out of `handed_back`; or -1.
int take_handed_back(std::span<stored_descriptor> handed_back, const pending_action& saved) {
    if (!saved.in_fdstore) return -1;
    for (stored_descriptor& stored : handed_back)
        if (stored.fd >= 0 && stored.sequence == saved.sequence)
            return std::exchange(stored.fd, -1);
    return -1;
}
} // namespace

size_t restore_queue(queue_state_store& store, pending_queue& pending, daemon_log& log,
                     std::span<const stored_descriptor> handed_back_given) {
    // Every handed-back descriptor is in systemd's store: what no action takes is removed there.
    std::array<stored_descriptor, HANDOVER_MAX_FDS> handed_back_fds = {};
    std::span<stored_descriptor> handed_back(handed_back_fds.data(),
                                             std::min(handed_back_given.size(), HANDOVER_MAX_FDS));
    for (size_t i = 0; i < handed_back.size(); ++i) {
        handed_back[i] = handed_back_given[i];
        if (handed_back[i].sequence) store.stored[store.stored_count++] = *handed_back[i].sequence;
    }
    if (!store.directory.valid()) {
        for (stored_descriptor& stored : handed_back)
            if (stored.fd >= 0) close(stored.fd);
        store.stored_count = 0;
        return 0;
    }
    char buf[QUEUE_STATE_MAX];
    std::string_view text;
    bool absent = false;
    const char* untrusted =
        read_trusted(store, std::span<char, QUEUE_STATE_MAX>(buf), text, absent);
    queue_state_contents contents;
    if (!untrusted) {
        queue_state_fault fault = parse_queue_state(text, store.boot, contents);
        if (fault == queue_state_fault::malformed) untrusted = "malformed or truncated";
        if (fault == queue_state_fault::foreign_boot) untrusted = "written in another boot";
    }
    size_t restored = 0;
    bool rewrite = false;
    if (untrusted && !absent) {
        set_aside(store, untrusted, log);
    } else if (!untrusted) {
        for (size_t index = 0; index < contents.count; ++index) {
            pending_action& saved = contents.actions[index].saved;
            saved.pidfd = take_handed_back(handed_back, saved);
            if (saved.pidfd < 0) saved.in_fdstore = false; // known by its start time alone
            if (!still_its_process(saved, contents.actions[index].lost_start)) {
                log_line(log, log_priority::warning, log_event::DROPPED_STALE,
                         describe_action(saved.action).text);
                continue;
            }
            restore_action(pending, saved);
            ++restored;
        }
        log_line(log, log_priority::info, log_event::QUEUE_RESTORED, restored, contents.count);
        rewrite = restored != contents.count; // the stale actions gone from the file too
    }
    for (stored_descriptor& stored : handed_back)
        if (stored.fd >= 0) close(stored.fd);
    // The sequences of actions without a name go on after every name in use.
    for (size_t i = 0; i < store.stored_count; ++i)
        pending.next_sequence = std::max(pending.next_sequence, store.stored[i] + 1);
    for (size_t index = 0; index < pending.q_count; ++index) {
        pending_action& queued = pending.queue[(pending.q_head + index) % QUEUE_LEN];
        if (!queued.in_fdstore) queued.sequence = pending.next_sequence++;
    }
    store.log = &log;
    pending.record_start_times = true;
    pending.listener_context = &store;
    pending.on_change = save_queue;
    if (rewrite || store.fdstore) save_queue(pending, &store);
    return restored;
}
