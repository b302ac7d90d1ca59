#pragma once

// The FUSE side of the simulator: a thin adapter from libfuse3's low-level requests to the
// sim_module state machine. It mounts a directory holding the four control files, opens every
// file with direct I/O and answers lookups and attributes with timeouts of 0, so that each
// write() of a client arrives as one write request and a vanished file is seen at the next
// open. Operations on a file with a delay fault are answered later by run_due(); the loop that
// owns the adapter keeps serving everything else meanwhile.

#include "sim_module.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

struct fuse_session;
struct fuse_req;

namespace simkernel {

class fuse_adapter {
  public:
    using clock = std::chrono::steady_clock;

    fuse_adapter(sim_module& module, bool log_writes);
    fuse_adapter(const fuse_adapter&) = delete;
    fuse_adapter& operator=(const fuse_adapter&) = delete;
    ~fuse_adapter(); // unmounts when still mounted

    // Creates the session and mounts it at `mountpoint` (foreground, single-threaded,
    // auto_unmount). False, having said why on standard error, when it cannot.
    bool mount(const std::string& mountpoint);
    int fd() const;
    // Takes one request from the session's descriptor and answers it (or defers it). False
    // when the session has ended, e.g. the filesystem was unmounted from outside.
    bool serve_one();
    // Milliseconds until the next deferred operation is due (0 when overdue), -1 for none.
    int ms_until_due(clock::time_point now) const;
    // Answers the deferred operations due at `now`, in the order they arrived.
    void run_due(clock::time_point now);
    // Answers what is still deferred with EIO, unmounts and ends the session.
    void unmount();

    // Entry points of the low-level callbacks.
    void on_lookup(fuse_req* req, uint64_t parent, const char* name);
    void on_getattr(fuse_req* req, uint64_t ino);
    void on_setattr(fuse_req* req, uint64_t ino);
    void on_open(fuse_req* req, uint64_t ino, int flags);
    void on_read(fuse_req* req, uint64_t fh, size_t size, int64_t offset);
    void on_write(fuse_req* req, uint64_t fh, const char* buf, size_t size);
    void on_release(fuse_req* req, uint64_t fh);
    void on_readdir(fuse_req* req, uint64_t ino, size_t size, int64_t offset);

  private:
    struct handle {
        sim_file file;
        uint64_t generation; // the module's generation when opened
        std::string text;    // what reads of this handle see, generated at open
    };
    struct deferred {
        fuse_req* req;
        std::function<void()> answer;
    };

    // Answers now, or after the file's delay.
    void answer_after_delay(fuse_req* req, sim_file file, std::function<void()> answer);
    void open_now(fuse_req* req, sim_file file, int flags);

    sim_module& module_;
    bool log_writes_;
    fuse_session* session_ = nullptr;
    bool mounted_ = false;
    std::map<uint64_t, handle> handles_;
    uint64_t next_fh_ = 1;
    std::multimap<clock::time_point, deferred> deferred_;
    timespec started_{}; // the files' times
};

} // namespace simkernel
