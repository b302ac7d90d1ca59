// The queue's state file, as the daemon reads it back at start (queue_state.h): the one input
// from outside that becomes kernel writes without a client asking.
//
// The input is read twice. As a file: beyond the sanitizers, one that is taken holds at most
// QUEUE_LEN actions, each of a form a client could have queued (a TAG or UNTAG of a pid above
// 0, a TAG's agent of 1 to WORD_MAX bytes without white space, a MODE of a mode the protocol
// names), and it is the very bytes the writer makes of what was read: the file has one spelling
// of each queue, so nothing the writer never wrote is taken. And as a queue put together from
// the input: written, it reads back as it was, and cut anywhere it is refused.

#include "fuzz_support.h"
#include "queue_state.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string_view>

namespace {
constexpr boot_id THIS_BOOT = {'6', 'f', '0', '4', 'c', '1', 'a', '2', '-', '8', '9', 'a',
                               'b', '-', '4', 'd', 'e', 'f', '-', '9', '1', '2', '3', '-',
                               '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
constexpr size_t BOOT_AT = sizeof "quelvark-queue 1\nboot " - 1;

// A pidfd number that the harness never closes: the writer only asks whether there is one.
constexpr int HELD_PIDFD = 1 << 20;

NO_COVERAGE_FEEDBACK bool word_ok(const arg_word& word, bool is_mode) {
    size_t len = strnlen(word.text, sizeof word.text);
    if (len == 0 || len > WORD_MAX) return false;
    for (size_t i = 0; i < len; ++i)
        if (ARG_SPACE.has(word.text[i]) || word.text[i] == '\n' || word.text[i] == '\r')
            return false;
    return !is_mode || is_mode_name(word.text);
}

NO_COVERAGE_FEEDBACK void check_taken(const queue_state_contents& contents) {
    if (contents.count > QUEUE_LEN) fail("more actions than the queue holds");
    for (size_t i = 0; i < contents.count; ++i) {
        const restored_action& restored = contents.actions[i];
        const kernel_action& action = restored.saved.action;
        if (restored.saved.pidfd != -1) fail("an action read with a pidfd");
        if (restored.saved.in_fdstore && !restored.saved.start_time)
            fail("a stored pidfd of an action the writer never stores");
        switch (action.kind) {
        case action_kind::tag:
            if (action.pid <= 0 || !word_ok(action.word, false)) fail("a TAG no client can queue");
            break;
        case action_kind::untag:
            if (action.pid <= 0 || action.word.text[0] != '\0')
                fail("an UNTAG no client can queue");
            break;
        case action_kind::mode:
            if (action.pid != 0 || !word_ok(action.word, true) || restored.saved.start_time ||
                restored.lost_start)
                fail("a MODE no client can queue");
            break;
        default:
            fail("an action of no kind");
        }
    }
}

// The queue that `contents` describes, each action known by its pidfd alone marked by one.
NO_COVERAGE_FEEDBACK void queue_of(const queue_state_contents& contents, pending_queue& pending) {
    for (size_t i = 0; i < contents.count; ++i) {
        pending_action action = contents.actions[i].saved;
        if (contents.actions[i].lost_start) action.pidfd = HELD_PIDFD;
        restore_action(pending, action);
    }
}

NO_COVERAGE_FEEDBACK bool same_queue(const queue_state_contents& a, const queue_state_contents& b) {
    if (a.count != b.count) return false;
    for (size_t i = 0; i < a.count; ++i) {
        const pending_action &x = a.actions[i].saved, &y = b.actions[i].saved;
        if (x.action.kind != y.action.kind || x.action.pid != y.action.pid ||
            strcmp(x.action.word.text, y.action.word.text) != 0 || x.queued_at != y.queued_at ||
            x.start_time != y.start_time || x.by_administrator != y.by_administrator ||
            a.actions[i].lost_start != b.actions[i].lost_start || x.in_fdstore != y.in_fdstore ||
            (x.in_fdstore && x.sequence != y.sequence))
            return false;
    }
    return true;
}

NO_COVERAGE_FEEDBACK std::string_view format(const pending_queue& pending, const boot_id& boot,
                                             char (&bytes)[QUEUE_STATE_MAX]) {
    return {bytes, format_queue_state(pending, boot, std::span<char, QUEUE_STATE_MAX>(bytes))};
}

NO_COVERAGE_FEEDBACK void read_as_file(std::string_view raw) {
    static queue_state_contents contents;
    queue_state_fault fault = parse_queue_state(raw, THIS_BOOT, contents);
    if (fault == queue_state_fault::malformed) return;
    check_taken(contents);
    boot_id boot = THIS_BOOT;
    if (fault == queue_state_fault::foreign_boot)
        memcpy(boot.data(), raw.data() + BOOT_AT, boot.size());
    else if (memcmp(raw.data() + BOOT_AT, THIS_BOOT.data(), THIS_BOOT.size()) != 0)
        fail("a file of another boot taken as this boot's");
    pending_queue pending;
    queue_of(contents, pending);
    static char bytes[QUEUE_STATE_MAX];
    if (format(pending, boot, bytes) != raw) fail("a file taken that the writer would not write");
}

NO_COVERAGE_FEEDBACK void write_then_read(FuzzedDataProvider& input) {
    pending_queue pending;
    size_t count = input.ConsumeIntegralInRange<size_t>(0, QUEUE_LEN);
    for (size_t i = 0; i < count; ++i) {
        pending_action action;
        switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0:
            action.action.kind = action_kind::tag;
            break;
        case 1:
            action.action.kind = action_kind::untag;
            break;
        default:
            action.action.kind = action_kind::mode;
            break;
        }
        if (action.action.kind == action_kind::mode) {
            std::string_view mode = MODE_NAMES[input.ConsumeIntegralInRange<size_t>(0, 1)];
            mode.copy(action.action.word.text, WORD_MAX);
        } else {
            action.action.pid = input.ConsumeIntegralInRange<int32_t>(1, INT32_MAX);
            switch (input.ConsumeIntegralInRange(0, 2)) {
            case 0:
                action.start_time = input.ConsumeIntegral<uint64_t>();
                break;
            case 1:
                action.pidfd = HELD_PIDFD; // known by its pidfd alone
                break;
            default:
                break; // no identity
            }
        }
        if (action.action.kind == action_kind::tag) {
            size_t len = input.ConsumeIntegralInRange<size_t>(1, WORD_MAX);
            for (size_t at = 0; at < len; ++at) {
                char c = input.ConsumeIntegral<char>();
                action.action.word.text[at] =
                    c == '\0' || c == '\n' || c == '\r' || ARG_SPACE.has(c) ? 'x' : c;
            }
        }
        action.queued_at = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
        action.by_administrator = input.ConsumeBool();
        restore_action(pending, action);
    }
    static char bytes[QUEUE_STATE_MAX];
    std::string_view text = format(pending, THIS_BOOT, bytes);
    static queue_state_contents contents, again;
    if (parse_queue_state(text, THIS_BOOT, contents) != queue_state_fault::none)
        fail("a file the writer made is refused");
    if (contents.count != pending.q_count) fail("a file read back with another count");
    for (size_t i = 0; i < contents.count; ++i) {
        const pending_action& queued = pending_at(pending, i);
        const restored_action& read = contents.actions[i];
        if (read.lost_start != (queued.pidfd >= 0 && !queued.start_time))
            fail("an action's identity read back otherwise");
    }
    size_t cut = input.ConsumeIntegralInRange<size_t>(0, text.size() - 1);
    if (parse_queue_state(text.substr(0, cut), THIS_BOOT, again) != queue_state_fault::malformed)
        fail("a file cut short is taken");
    pending_queue reread;
    queue_of(contents, reread);
    if (parse_queue_state(format(reread, THIS_BOOT, bytes), THIS_BOOT, again) !=
            queue_state_fault::none ||
        !same_queue(contents, again))
        fail("a queue read back otherwise");
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    read_as_file({reinterpret_cast<const char*>(data), size});
    FuzzedDataProvider input(data, size);
    write_then_read(input);
    return 0;
}
