#pragma once

// The pace of the clients' connections: permits handed out at a set rate while the traffic is
// on, none while the daemon must be quiet.

#include "soak_io.h"

#include <condition_variable>
#include <mutex>

namespace soak {

// Hands out connection permits at a set rate while open; closing waits for the connections in
// hand to end, so the daemon is then quiet.
class pacer {
  public:
    explicit pacer(long limit) : limit_(limit) {}

    // Waits for a permit; false once stopped.
    bool acquire();
    // The connection of a permit has ended.
    void release();
    // Permits from now on, `per_second` of them a second.
    void open(double per_second);
    // No more permits until the next open(); waits for the connections in hand to end.
    void close_and_wait();
    // Every acquire() now and later returns false.
    void stop();
    // Whether every permit of the limit has been handed out.
    bool exhausted();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false, stopped_ = false;
    steady::duration interval_ = 10ms;
    steady::time_point next_;
    long issued_ = 0, limit_;
    int active_ = 0;
};

} // namespace soak
