#include "refusal_log.h"

#include "daemon_state.h"
#include "deadline.h"
#include "log.h"
#include "peer_access.h"

#include <algorithm>
#include <climits>

namespace {
// A uid as the log writes it, at its longest ("4294967295").
constexpr size_t UID_TEXT_MAX = 10;
// The room a refusal line leaves its request: the line less the rest of the message, which is
// the format without its conversions, and the uid at its longest.
constexpr size_t REFUSED_REQUEST_MAX =
    LOG_MESSAGE_MAX -
    (std::string_view(log_event::REFUSED).size() - std::string_view("%s%u").size()) - UID_TEXT_MAX;
constexpr size_t NAMESPACE_REFUSED_REQUEST_MAX =
    LOG_MESSAGE_MAX -
    (std::string_view(log_event::NAMESPACE_REFUSED).size() - std::string_view("%s").size());

// A bucket that is full and has no count to log remembers nothing: it may go to another uid.
bool at_rest(const refusal_bucket& bucket) {
    return bucket.lines == REFUSAL_LINES_BURST && bucket.unlogged == 0;
}

// One line more for every REFUSAL_LINE_REFILL_MS since the last refill, up to the burst.
void refill(refusal_bucket& bucket, int64_t now_ms) {
    if (bucket.lines < REFUSAL_LINES_BURST && now_ms > bucket.refilled_at_ms) {
        int64_t added = (now_ms - bucket.refilled_at_ms) / REFUSAL_LINE_REFILL_MS;
        if (added >= REFUSAL_LINES_BURST - bucket.lines) {
            bucket.lines = REFUSAL_LINES_BURST;
        } else {
            bucket.lines += static_cast<unsigned>(added);
            bucket.refilled_at_ms += added * REFUSAL_LINE_REFILL_MS;
        }
    }
    if (bucket.lines == REFUSAL_LINES_BURST) bucket.refilled_at_ms = now_ms;
}

refusal_bucket fresh_bucket(uid_t uid, int64_t now_ms) {
    return {.taken = true,
            .uid = uid,
            .lines = REFUSAL_LINES_BURST,
            .refilled_at_ms = now_ms,
            .unlogged = 0,
            .summarised_at_ms = now_ms};
}

// Logs the count of `bucket` if it is due.
void log_due_count(refusal_budget& budget, refusal_bucket& bucket, daemon_log& log, int64_t now_ms,
                   bool all) {
    unsigned long long count = take_due_count(bucket, now_ms, all);
    if (count == 0) return;
    int shown = static_cast<int>(std::min<unsigned long long>(count, INT_MAX));
    if (&bucket == &budget.others)
        log_line(log, log_priority::warning, log_event::REFUSALS_OF_OTHERS_NOT_LOGGED, shown);
    else
        log_line(log, log_priority::warning, log_event::REFUSALS_NOT_LOGGED, shown,
                 static_cast<unsigned>(bucket.uid));
}

// Whether a line that stands for `refusals` refused requests of `uid` may be logged now: one
// that may not is counted for the uid instead, and the uid's count is logged if it is due.
bool line_allowed(daemon_state& state, uid_t uid, unsigned long long refusals) {
    int64_t now = monotonic_ms();
    refusal_bucket& bucket = bucket_of(state.refusals, uid, now);
    if (take_line(bucket)) return true;
    bucket.unlogged += refusals;
    log_due_count(state.refusals, bucket, state.log, now, false);
    return false;
}

// One more refusal of `peer`'s connection: whether its line may be logged. Past the
// connection's bound it is counted by the connection, which logs the count at its end.
bool refusal_line_allowed(daemon_state& state, peer_identity& peer) {
    if (++peer.refusals > REFUSALS_LOGGED_MAX) return false;
    return line_allowed(state, peer.uid, 1);
}
} // namespace

refusal_bucket& bucket_of(refusal_budget& budget, uid_t uid, int64_t now_ms) {
    refusal_bucket* free_slot = nullptr;
    for (refusal_bucket& bucket : budget.uids) {
        if (!bucket.taken) {
            if (!free_slot) free_slot = &bucket;
            continue;
        }
        refill(bucket, now_ms);
        if (bucket.uid == uid) return bucket;
        if (!free_slot && at_rest(bucket)) free_slot = &bucket;
    }
    if (free_slot) {
        *free_slot = fresh_bucket(uid, now_ms);
        return *free_slot;
    }
    if (!budget.others.taken) budget.others = fresh_bucket(0, now_ms);
    refill(budget.others, now_ms);
    return budget.others;
}

bool take_line(refusal_bucket& bucket) {
    if (bucket.lines == 0) return false;
    --bucket.lines;
    return true;
}

unsigned long long take_due_count(refusal_bucket& bucket, int64_t now_ms, bool all) {
    if (bucket.unlogged == 0) return 0;
    if (!all && now_ms - bucket.summarised_at_ms < REFUSAL_SUMMARY_INTERVAL_MS) return 0;
    unsigned long long count = bucket.unlogged;
    bucket.unlogged = 0;
    bucket.summarised_at_ms = now_ms;
    return count;
}

void log_refused(daemon_state& state, peer_identity& peer, std::string_view request) {
    if (!refusal_line_allowed(state, peer)) return;
    log_line(state.log, log_priority::warning, log_event::REFUSED,
             escape_for_log(request, REFUSED_REQUEST_MAX).text, static_cast<unsigned>(peer.uid));
}

void log_refused_namespace(daemon_state& state, peer_identity& peer, std::string_view request) {
    if (!refusal_line_allowed(state, peer)) return;
    log_line(state.log, log_priority::warning, log_event::NAMESPACE_REFUSED,
             escape_for_log(request, NAMESPACE_REFUSED_REQUEST_MAX).text);
}

void log_busy(daemon_state& state, uid_t uid, size_t open) {
    if (!line_allowed(state, uid, 1)) return;
    log_line(state.log, log_priority::warning, log_event::BUSY, static_cast<unsigned>(uid), open);
}

void log_connection_refusals(daemon_state& state, const peer_identity& peer) {
    if (peer.refusals <= REFUSALS_LOGGED_MAX) return;
    unsigned more = peer.refusals - REFUSALS_LOGGED_MAX;
    if (!line_allowed(state, peer.uid, more)) return;
    log_line(state.log, log_priority::warning, log_event::REFUSALS_NOT_LOGGED,
             static_cast<int>(std::min<unsigned>(more, INT_MAX)), static_cast<unsigned>(peer.uid));
}

void log_held_refusals(refusal_budget& budget, daemon_log& log, bool all) {
    int64_t now = monotonic_ms();
    for (refusal_bucket& bucket : budget.uids)
        if (bucket.taken) log_due_count(budget, bucket, log, now, all);
    if (budget.others.taken) log_due_count(budget, budget.others, log, now, all);
}
