/*
 * Hands out permits at a set rate, up to a limit. acquire() sleeps until the pacer is open and a
 * slot is due, and returns false once stopped. Each true needs a release(), or close_and_wait()
 * never returns. One mutex guards all the state.
 */
#include "soak_pacing.h"

#include <algorithm>

namespace soak {

bool pacer::acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_) return false;
        if (open_ && issued_ < limit_) {
            auto now = steady::now();
            if (now >= next_) {
                // At most 200 ms of missed slots are made up: with a 10 ms interval and a slot 1 s
                // overdue, next_ becomes now - 190 ms, so about 20 permits go out at once, not
                // 100.
                next_ = std::max(next_, now - 200ms) + interval_;
                ++issued_;
                ++active_;
                return true;
            }
            changed_.wait_until(lock, next_);
        } else {
            changed_.wait(lock);
        }
    }
}

void pacer::release() {
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
}

void pacer::open(double per_second) {
    std::lock_guard lock(mutex_);
    open_ = true;
    interval_ = std::chrono::duration_cast<steady::duration>(
        std::chrono::duration<double>(1.0 / std::max(per_second, 0.1)));
    next_ = steady::now();
    changed_.notify_all();
}

void pacer::close_and_wait() {
    std::unique_lock lock(mutex_);
    open_ = false;
    changed_.wait(lock, [this] { return active_ == 0; });
}

void pacer::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

bool pacer::exhausted() {
    std::lock_guard lock(mutex_);
    return issued_ >= limit_;
}

} // namespace soak
