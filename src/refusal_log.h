#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

struct daemon_log;
struct daemon_state;
struct peer_identity;

// The log lines of refused requests, bounded so that no user can flood the log, by connection
// and by user over time:
// - a connection logs at most REFUSALS_LOGGED_MAX refusals (peer_access.h); the rest are counted
//   and logged as one line "refused N more requests from uid U" when it ends;
// - each uid has a token bucket of REFUSAL_LINES_BURST lines, refilled by one every
//   REFUSAL_LINE_REFILL_MS, which every refusal line and every connection's closing count
//   takes from. What finds the bucket empty is counted for the uid, and that count is logged
//   as the same "refused N more requests from uid U", at most once every
//   REFUSAL_SUMMARY_INTERVAL_MS per uid: on the uid's next refusal after the interval, on an
//   idle tick after it, or at shutdown.
// A user who reconnects therefore logs at most REFUSAL_LINES_BURST lines at once, then a line
// per refill and a count per interval. Every refused request still gets its reply, and each is
// either logged or in a count.
//
// The buckets live in a fixed table in the daemon's state. A uid takes a slot of its own when
// it is refused; a slot whose bucket is full again and whose count has been logged holds
// nothing to remember, and goes to the next uid that needs one. When all REFUSING_UIDS_MAX
// slots are taken, the uids without one share one more bucket, whose count is logged as
// "refused N more requests from other uids".

inline constexpr size_t REFUSING_UIDS_MAX = 32;
inline constexpr unsigned REFUSAL_LINES_BURST = 20;
inline constexpr int64_t REFUSAL_LINE_REFILL_MS = 6'000;
inline constexpr int64_t REFUSAL_SUMMARY_INTERVAL_MS = 60'000;

struct refusal_bucket {
    bool taken = false; // holds a uid's (or, as the shared bucket, the other uids') bounds
    uid_t uid = 0;
    unsigned lines = REFUSAL_LINES_BURST; // lines it may still log
    int64_t refilled_at_ms = 0;           // when `lines` was last brought up to date
    unsigned long long unlogged = 0;      // refusals counted since its last count was logged
    int64_t summarised_at_ms = 0;         // when its count was last logged, or it was taken
};

struct refusal_budget {
    std::array<refusal_bucket, REFUSING_UIDS_MAX> uids{};
    refusal_bucket others{}; // shared by the uids that find no slot
};

// The bucket of `uid` at `now_ms`, refilled: its own slot, a free one, or the shared one. Pure.
refusal_bucket& bucket_of(refusal_budget& budget, uid_t uid, int64_t now_ms);

// Takes one line from `bucket`: true when it had one; false counts the refusal as unlogged.
bool take_line(refusal_bucket& bucket);

// The count `bucket` has to log at `now_ms`: its unlogged refusals, when there are some and
// the interval since its last count has passed (or `all`); the count is then reset. 0 when
// nothing is due.
unsigned long long take_due_count(refusal_bucket& bucket, int64_t now_ms, bool all);

// A request of `peer` refused by the access policy (log_event::REFUSED) or by the pid
// namespace rule (log_event::NAMESPACE_REFUSED), logged within the bounds above, or counted. The
// request's escaped text is cut where the line would not hold the rest of it whole: the uid
// always survives, however long the request.
void log_refused(daemon_state& state, peer_identity& peer, std::string_view request);
void log_refused_namespace(daemon_state& state, peer_identity& peer, std::string_view request);

// A connection of `uid` refused for the bounds on connections (log_event::BUSY), with `open`
// connections open, logged within the uid's bucket, or counted for the uid.
void log_busy(daemon_state& state, uid_t uid, size_t open);

// At the end of `peer`'s connection: its refusals past the ones logged, as one line within the
// uid's bucket, or counted for the uid.
void log_connection_refusals(daemon_state& state, const peer_identity& peer);

// The counts that are due (on an idle tick), or every count still held (`all`, at shutdown).
void log_held_refusals(refusal_budget& budget, daemon_log& log, bool all);
