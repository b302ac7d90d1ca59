// Kept beside fuzz_request, which is far faster, for what only a socket shows: the connection's
// buffer (lines that span reads, its compaction), descriptors that travel with exactly their
// line's bytes and are closed otherwise, and replies to a client that has hung up.
//
// Client connections fed arbitrary bytes: framing, dispatch and every handler, in process, with
// the kernel changing between connections. The connection's steps (connection.h) serve one end
// of a socket pair while a thread plays the client on the other: it writes its bytes in chunks,
// reading replies all the while, then shuts down its write side and reads until the daemon
// closes the connection (or, if the scene says so, hangs up at once), so no deadline of the
// connection's ever passes.
//
// An input is one or more connections, each begun by a scene byte; a line that starts with
// "%%" ends one connection and begins the next (at most 16). The scene byte sets:
//   bits 0-1  the kernel: 0 reachable; 1 control files refuse writes; 2 directory gone;
//             3 reachable with another, odd status text (agents renumbered, more than 16)
//   bits 2-4  the client's write size: 1, 2, 3, 7, 61, 509, REQUEST_LINE_MAX or 4096 bytes
//   bit 5     an idle tick before the connection: the agents re-read, the queue replayed
//   bit 6     each send carries descriptors, by turns: a pidfd of this process, a pidfd of a
//             reaped child, a pipe's end (no pidfd), a pidfd and a pipe's end, none
//   bit 7     the client closes its socket as soon as it has written its bytes, so the
//             replies still to come meet a broken pipe
// So actions can be queued in one connection, superseded in the next and replayed, or not, in
// a tick between. The connections take turns under the open policy and the owner policy, which
// reads the peer (this process) from the socket and, at its first TAG or UNTAG, its pid
// namespace from /proc, as the daemon does where /proc shows them. At the end the kernel comes
// back as in state 0 and a last tick replays.
//
// Checks beyond the sanitizers: the connection's descriptor is closed with it; every reply ends
// with a line feed (unless the client hung up); a peer that is root is refused nothing under the
// owner policy; once the queue is cleared, no descriptor received or opened by the daemon is left
// open; after the last tick the queue is empty or stopped at a TAG whose agent the kernel no longer
// lists (the one reason a reachable kernel that takes writes leaves an action queued). Run with
// -timeout of a few seconds: a connection whose client has sent everything and reads every reply
// must never wait. Each input starts from a fresh daemon state.

#include "connection.h"
#include "control.h"
#include "daemon_state.h"
#include "deadline.h"
#include "fuzz_support.h"
#include "peer_access.h"
#include "pending.h"
#include "process.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr std::array<size_t, 8> CHUNK_SIZES{1, 2, 3, 7, 61, 509, REQUEST_LINE_MAX, 4096};

// One send of `bytes`, with the `turn`-th descriptors of the round when `with_descriptors` (bit
// 6): the kernel gives the daemon copies.
ssize_t send_chunk(int fd, std::string_view bytes, bool with_descriptors, size_t turn) {
    const sample_descriptors& to_send = descriptors_to_carry();
    int fds[2] = {-1, -1};
    size_t count = 0;
    if (with_descriptors) {
        switch (turn % 5) {
        case 0:
            fds[count++] = to_send.own_pidfd;
            break;
        case 1:
            fds[count++] = to_send.reaped_pidfd;
            break;
        case 2:
            fds[count++] = to_send.pipe_end;
            break;
        case 3:
            fds[count++] = to_send.own_pidfd;
            fds[count++] = to_send.pipe_end;
            break;
        default:
            break;
        }
    }
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(count * sizeof(int));
        memcpy(CMSG_DATA(cmsg), fds, count * sizeof(int));
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// Plays the client until it is done with the connection: writes `input` in `chunk`-byte sends,
// reading all the while; then either hangs up (`hang_up`) or shuts down its write side and
// reads until the daemon closes. Returns what the daemon sent.
std::string play_until_done(int fd, std::string_view input, size_t chunk, bool hang_up,
                            bool with_descriptors) {
    std::string replies;
    bool writing = true;
    size_t turn = 0;
    for (;;) {
        if (writing && input.empty()) {
            if (hang_up) return replies;
            shutdown(fd, SHUT_WR);
            writing = false;
        }
        pollfd ready{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll failed");
        }
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0)
                replies.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                return replies; // closed, or reset after QUIT with bytes unread
        }
        if (writing && (ready.revents & POLLOUT)) {
            ssize_t sent = send_chunk(fd, input.substr(0, std::min(chunk, input.size())),
                                      with_descriptors, turn++);
            if (sent > 0)
                input.remove_prefix(static_cast<size_t>(sent));
            else if (sent < 0 && errno != EAGAIN && errno != EINTR)
                writing = false; // the daemon closed (QUIT): the rest is never read
        }
    }
}

void set_nonblocking(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl failed");
}

// The thread that plays the client, made once: a thread per connection would spend most of the
// time starting and ending threads.
class client_thread {
  public:
    client_thread() : worker_([this] { run(); }) { worker_.detach(); }

    // Plays the client on `fd`, which it closes when done.
    void start(int fd, std::string_view bytes, size_t chunk, bool hang_up, bool with_descriptors) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        bytes_ = bytes;
        chunk_ = chunk;
        hang_up_ = hang_up;
        with_descriptors_ = with_descriptors;
        busy_ = true;
        changed_.notify_all();
    }

    // Waits until the client has seen the connection closed; returns what it was sent.
    std::string finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        return std::move(replies_);
    }

  private:
    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return busy_; });
            lock.unlock();
            std::string replies = play_until_done(fd_, bytes_, chunk_, hang_up_, with_descriptors_);
            close(fd_);
            lock.lock();
            replies_ = std::move(replies);
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool busy_ = false;
    int fd_ = -1;
    std::string_view bytes_;
    size_t chunk_ = 1;
    bool hang_up_ = false;
    bool with_descriptors_ = false;
    std::string replies_;
    std::thread worker_;
};

client_thread* the_client; // lives as long as the process

// Serves `fd` with the loop's steps for one connection, alone, until it ends: a poll for what it
// waits for, a read or a send, and its next line whenever one is ready. The client reads every
// reply and ends its stream, so no deadline of the connection's may pass.
void serve_alone(daemon_state& state, int fd) {
    static connection c; // the record is large: never on the stack
    open_connection(c, owned_fd(fd), identify_peer(fd, state.config));
    for (;;) {
        int64_t now = monotonic_ms();
        if (line_ready(c)) {
            if (serve_line(state, c, now) == step_result::close) break;
            continue;
        }
        if (finished(c)) break;
        if (stalled(c, now)) fail("a connection whose client takes everything stalled");
        pollfd ready{fd, static_cast<short>(c.reply_waiting() ? POLLOUT : POLLIN), 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) fail("poll failed");
        if (c.reply_waiting()) {
            if (send_waiting_reply(c, now) == step_result::close) break;
        } else if (read_input(c, false, now) == read_result::failed) {
            break;
        }
    }
    close_connection(state, c, false);
}
bool pid_namespaces_shown; // settled once, as the daemon settles it at start-up
bool peer_pidfd_shown;     // likewise

// One connection in `scene`, as described at the top, under the owner policy or the open one.
void serve_connection(daemon_state& state, uint8_t scene, bool owner_policy,
                      std::string_view bytes) {
    use_proc_base(state.kernel, scratch_kernels()[scene & 3].dir.c_str());
    state.config.policy = owner_policy ? access_policy::owner : access_policy::open;
    if (scene & 0x20) {
        refresh_agents(state.kernel, state.log);
        if (state.pending.q_count > 0 && state.kernel.kernel_ok)
            drain_queue(state.pending, state.kernel, state.log);
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair failed");
    set_nonblocking(pair[0]);
    set_nonblocking(pair[1]);
    const bool hang_up = scene & 0x80;
    the_client->start(pair[1], bytes, CHUNK_SIZES[(scene >> 2) & 7], hang_up, scene & 0x40);
    serve_alone(state, pair[0]);
    // Only the client thread holds a descriptor meanwhile; it opens none and closes only its own.
    bool left_open = fcntl(pair[0], F_GETFD) != -1;
    std::string replies = the_client->finish();
    if (left_open) fail("the connection's descriptor was left open");
    if (!hang_up && !replies.empty() && replies.back() != '\n')
        fail("a reply does not end with a line feed");
    if (owner_policy && geteuid() == 0 && replies.find(PERMISSION_DENIED_REPLY) != replies.npos)
        fail("root was refused under the owner policy");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch_kernels();
    descriptors_to_carry(); // made before the first input, so not taken for a leak
    pid_namespaces_shown = pid_namespaces_visible();
    peer_pidfd_shown = socket_gives_peer_pidfd();
    the_client = new client_thread;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t descriptors_before = open_descriptors();
    daemon_state state;
    state.config.pid_namespace_check = pid_namespaces_shown;
    state.config.peer_pidfd_from_socket = peer_pidfd_shown;
    use_proc_base(state.kernel, scratch_kernels()[REACHABLE].dir.c_str());
    refresh_agents(state.kernel, state.log);
    for_each_connection(input, [&state](int n, uint8_t scene, std::string_view bytes) {
        serve_connection(state, scene, n % 2 == 1, bytes);
    });

    // The kernel is back with the agents of state 0; an idle tick replays what it can.
    use_proc_base(state.kernel, scratch_kernels()[REACHABLE].dir.c_str());
    refresh_agents(state.kernel, state.log);
    if (state.pending.q_count > 0) drain_queue(state.pending, state.kernel, state.log);
    if (state.pending.q_count > 0 && !stopped_at_unknown_agent(state))
        fail("an action was left in the queue with the kernel back");
    clear_pending(state.pending);
    state.kernel.directory = {}; // the kernel directory the state holds open is no leak
    if (open_descriptors() != descriptors_before) fail("a descriptor was left open");
    return 0;
}
