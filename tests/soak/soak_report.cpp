// The end of a soak run: its figures, and the verdict from the problems found, the ledger's
// violations and the daemon's descriptors and memory.

#include "soak_run.h"

#include <algorithm>
#include <cstdio>

namespace soak {

namespace {
// Meant for the integer counts: std::to_string would give a double six decimals, so times go
// through `fixed` in report() instead.
template <typename N>
std::string num(N n) {
    return std::to_string(n);
}
} // namespace

// Prints every figure before judging, so a failed run still shows its numbers. main() calls this
// after tear_down(), so problems found while cleaning up still reach the verdict.
exit_code soak_run::report(const ledger_result& ledger, const client_stats& all,
                           std::optional<int> daemon_status) {
    const ledger_figures& f = ledger.figures;
    // Counts from the start of main(), so set-up, warm-up, quiet periods and clean-up are
    // included. traffic_time_ covers traffic() alone, with its wait for the last connections to
    // end.
    double seconds = std::chrono::duration<double>(steady::now() - started_).count();
    auto row = [](const char* name, const std::string& value) {
        printf("  %-34s %s\n", name, value.c_str());
    };
    auto rounds_of = [this](round_kind kind) { return round_kinds_[static_cast<int>(kind)]; };
    auto fixed = [](double v, int digits) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.*f", digits, v);
        return std::string(buf);
    };

    printf("\nquelvark soak figures\n");
    row("duration", fixed(seconds, 1) + " s (clients active " +
                        fixed(std::chrono::duration<double>(traffic_time_).count(), 1) + " s in " +
                        num(rounds_) + " rounds: " + num(rounds_of(round_kind::trickle)) +
                        " trickle, " + num(rounds_of(round_kind::steady)) + " steady, " +
                        num(rounds_of(round_kind::storm)) + " storm; " + num(gaps_) +
                        " quiet periods)");
    std::string styles;
    for (const auto& [name, n] : all.styles)
        styles += (styles.empty() ? "" : ", ") + name + " " + num(n);
    row("connections", num(all.connections) + " (" + styles + ")");
    long total = 0;
    std::string kinds;
    // The enumerator's value is the index into all.requests, so REQUEST_KIND_COUNT must grow with
    // request_kind or the new kind is missing from both the total and the list.
    for (int i = 0; i < REQUEST_KIND_COUNT; ++i) {
        total += all.requests[i];
        kinds += (i ? ", " : "") + std::string(kind_name(static_cast<request_kind>(i))) + " " +
                 num(all.requests[i]);
    }
    row("request lines", num(total) + " (" + kinds + ")");
    long replies = 0;
    std::string reply_kinds;
    for (const auto& [name, n] : all.replies) {
        replies += n;
        reply_kinds += (reply_kinds.empty() ? "" : ", ") + name + " " + num(n);
    }
    row("replies read", num(replies) + " (" + reply_kinds + ")");
    row("longest wait for a reply", fixed(all.max_wait_ms, 0) + " ms");
    row("module unloads", num(faults_.unloads));
    row("faults injected", "FAIL " + num(faults_.fail) + ", FAIL status " +
                               num(faults_.fail_status) + ", DENY " + num(faults_.deny) +
                               ", DELAY " + num(faults_.delay) + ", SHORT " + num(faults_.shortw));
    std::string refused;
    for (const auto& [name, n] : f.journal_refused)
        refused += (refused.empty() ? "" : ", ") + name + " " + num(n);
    // The untag no-ops are a part of the taken writes, not a third group: entries = taken +
    // refused.
    row("writes the module received", num(f.journal_entries) + " (taken " + num(f.journal_taken) +
                                          ", of them untag no-ops " + num(f.journal_untag_noops) +
                                          "; refused " + num(f.journal_entries - f.journal_taken) +
                                          (refused.empty() ? "" : ": " + refused) + ")");
    row("actions answered OK",
        num(f.replies_ok) + " (the daemon wrote " + num(f.direct_writes) + " directly)");
    row("actions answered OK queued", num(f.replies_queued) + " (log: queued " + num(f.queued) +
                                          ", at most " + num(f.max_pending) + " pending)");
    row("  replayed, in order", num(f.replayed));
    row("  dropped superseded", num(f.dropped_superseded));
    row("  dropped, queue full", num(f.dropped_full));
    row("  left at shutdown",
        f.left_at_shutdown < 0 ? "no shutdown line" : num(f.left_at_shutdown));
    // Every queued action must end in exactly one of these four ways. With 100 queued, 70
    // replayed, 20 superseded, 6 dropped from a full queue and 4 left, the sum is 100. A negative
    // left_at_shutdown means that no shutdown line was found; it counts as 0 here, so those 4 then
    // show up as unaccounted for.
    long accounted =
        f.replayed + f.dropped_superseded + f.dropped_full + std::max(0, f.left_at_shutdown);
    row("  accounted for", num(accounted) + " of " + num(f.queued));
    row("status reads (start-up, idle ticks)", num(f.idle_reads));
    row("entries into split-brain", num(f.split_brain_entries));
    auto fd_text = [](const std::optional<sample>& s) {
        if (!s) return std::string("not taken");
        std::string out = num(s->fds.size()) + " [";
        for (size_t i = 0; i < s->fds.size(); ++i)
            out += (i ? ", " : "") + s->fds[i];
        return out + "]";
    };
    row("descriptors after warm-up", fd_text(warm_));
    row("descriptors at the end", fd_text(end_));
    // The pointer to member lets one lambda print either figure of both samples; a sample that was
    // not taken shows as "?".
    auto memory_row = [&](const char* label, long sample::*field) {
        row(label, (warm_ ? num(warm_.value().*field) : "?") + " kB / " +
                       (end_ ? num(end_.value().*field) : "?") + " kB");
    };
    memory_row("VmData after warm-up / at the end", &sample::data_kb);
    memory_row("VmRSS after warm-up / at the end", &sample::rss_kb);
    // For display only: a late exit or a non-zero status was already added to trouble_ by
    // stop_daemon().
    row("daemon exit on SIGTERM", daemon_status ? "status " + num(*daemon_status) : "did not exit");

    // list() returns a copy, so what is appended below stays out of trouble_.
    std::vector<std::string> violations = trouble_.list();
    violations.insert(violations.end(), ledger.violations.begin(), ledger.violations.end());
    // Tested with != because too many is as wrong as too few: 10 queued and 12 accounted for is
    // reported as -2.
    if (accounted != f.queued)
        violations.push_back("queued actions not accounted for: " + num(f.queued - accounted));
    if (f.stalled_closings > 0)
        violations.push_back(num(f.stalled_closings) + " connections closed as stalled");
    if (warm_ && end_) {
        // Compares the entries themselves and not just their number, so one descriptor closed and
        // another opened in its place is a change too.
        if (warm_->fds != end_->fds)
            violations.push_back("the daemon's descriptors changed: " + fd_text(warm_) + " -> " +
                                 fd_text(end_));
        // No slack here, unlike VmRSS below: a single kB of growth fails the run, while shrinking
        // is accepted.
        if (end_->data_kb > warm_->data_kb)
            violations.push_back("the daemon's VmData grew from " + num(warm_->data_kb) +
                                 " kB to " + num(end_->data_kb) + " kB");
        // With a slack of 512 kB and 3000 kB after the warm-up, 3512 kB still passes and 3513 kB
        // does not.
        if (end_->rss_kb > warm_->rss_kb + cfg_.rss_slack_kb)
            violations.push_back("the daemon's VmRSS grew from " + num(warm_->rss_kb) + " kB to " +
                                 num(end_->rss_kb) + " kB");
    } else if (!trouble_.aborted()) {
        // Left out for an aborted or interrupted run, where the early end already explains the
        // missing samples.
        violations.push_back("the descriptor and memory samples were not taken");
    }
    // Guards against an empty pass: with nothing queued, the accounting above holds as 0 of 0.
    if (!trouble_.aborted() && (f.queued == 0 || f.replayed == 0 || faults_.unloads == 0))
        violations.push_back("the run queued or replayed nothing: it tested nothing");
    if (!f.other_lines.empty()) {
        printf("  log lines of no known form (first %zu):\n", f.other_lines.size());
        for (const std::string& line : f.other_lines)
            printf("    %s\n", printable(line).c_str());
    }

    printf("  %-34s %zu\n", "violations", violations.size());
    // Only the listing stops at 40; the count above and the verdict use them all.
    for (size_t i = 0; i < violations.size() && i < 40; ++i)
        printf("    - %s\n", violations[i].c_str());
    if (violations.size() > 40) printf("    ... and %zu more\n", violations.size() - 40);
    if (interrupted) printf("quelvark soak: INTERRUPTED\n");
    // An interrupted run fails even with no violations, since it did not get through all its
    // checks. The exit code below must follow the same condition as this line.
    printf("quelvark soak: %s\n", violations.empty() && !interrupted ? "PASS" : "FAIL");
    return violations.empty() && !interrupted ? exit_code::pass : exit_code::fail;
}

} // namespace soak
