#pragma once

// What the run found wrong, gathered from every thread, and whether it must stop.

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

// Set by SIGINT, SIGTERM and SIGHUP: the run stops and reports, as after an abort.
inline volatile sig_atomic_t interrupted = 0;

// Where the run keeps its problems; any thread may add one.
class problems {
  public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(what));
    }
    // A problem after which the run cannot go on.
    void abort(std::string why) {
        add(std::move(why));
        aborted_ = true;
    }
    bool aborted() const { return aborted_ || interrupted; }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
    std::atomic<bool> aborted_{false};
};

} // namespace soak
