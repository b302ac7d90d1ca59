#include "event_loop.h"

#include "daemon_state.h"
#include "deadline.h"
#include "kernel.h"
#include "log.h"
#include "notify.h"
#include "pending.h"
#include "refusal_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
// When accept fails for want of descriptors or memory, the connection stays in the backlog and
// the next accept would fail at once: the loop waits this long between tries instead.
constexpr int ACCEPT_BACKOFF_MS = 250;

volatile sig_atomic_t running = 1;
volatile sig_atomic_t tick_due = 0;
volatile sig_atomic_t wake_fd = -1;      // the loop's wake-up counter (an eventfd)
volatile sig_atomic_t blocking_fd = -1;  // the descriptor of the call the loop blocks in
volatile sig_atomic_t unblocked_fd = -1; // the one a handler turned non-blocking

// A signal ends the loop's wait at once: the wake-up counter, once raised, ends a poll, even one
// that has not begun, and a blocking accept or read about to begin, or under way, finds its
// descriptor non-blocking and returns. Anything else in hand is finished first.
void wake_loop() {
    int saved_errno = errno;
    if (wake_fd >= 0) {
        uint64_t one = 1;
        if (write(wake_fd, &one, sizeof one) < 0) {
            // A counter that cannot be raised further has a wake-up in it already.
        }
    }
    if (blocking_fd >= 0) {
        fcntl(blocking_fd, F_SETFL, O_NONBLOCK);
        unblocked_fd = blocking_fd;
    }
    errno = saved_errno;
}

void on_shutdown_signal(int) {
    running = 0;
    wake_loop();
}

void on_tick_signal(int) {
    tick_due = 1;
    wake_loop();
}

bool signalled() {
    return !running || tick_due;
}

// Makes `call` the loop's one blocking call, on `fd`: it is not made once a signal has come,
// and a signal that comes while it runs cuts it short (wake_loop); `fd` is blocking again after.
template <typename Call, typename Result>
Result blocking_call(int fd, Call call, Result when_signalled) {
    blocking_fd = fd;
    Result result = signalled() ? when_signalled : call();
    int saved_errno = errno;
    blocking_fd = -1;
    if (unblocked_fd >= 0) {
        fcntl(unblocked_fd, F_SETFL, 0);
        unblocked_fd = -1;
    }
    errno = saved_errno;
    return result;
}

bool out_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The refresh is also the probe for the kernel's return, so the replay follows it and resolves
// its agents against the table just read.
void idle_tick(daemon_state& state) {
    log_held_refusals(state.refusals, state.log, false);
    refresh_agents(state.kernel, state.log);
    if (state.pending.q_count > 0 && state.kernel.kernel_ok)
        drain_queue(state.pending, state.kernel, state.log);
}

// While accept fails for want of resources: the failure is logged once per tick, and the
// listening socket is left alone for ACCEPT_BACKOFF_MS after each failure.
struct starved_accept {
    bool starving = false;
    bool reported = false;
    int64_t retry_at_ms = 0;

    bool may_try(int64_t now) const { return !starving || now >= retry_at_ms; }
    void failed(const daemon_log& log, int err, int64_t now) {
        starving = true;
        retry_at_ms = now + ACCEPT_BACKOFF_MS;
        if (!reported) log_call_failed(log, log_priority::warning, "accept", err);
        reported = true;
    }
};

// How long the lone connection has been served without the loop looking at anything else, and
// its slot, so that finding it again costs no walk over the table.
struct lone_run {
    unsigned reads = 0;
    unsigned requests = 0;
    size_t slot = 0;
};

// Whether `peer`, about to become a connection of fd `fd`, is within the bounds.
bool room_for(daemon_state& state, connection_table& table, int fd, connection_peer& peer) {
    size_t open = table.open;
    if (open >= CONNECTIONS_MAX) return false;
    if (open >= CONNECTIONS_MAX - CONNECTIONS_KEPT_FOR_ADMINISTRATORS &&
        !peer_is_administrator(fd, state.config, peer))
        return false;
    // A uid holds fewer than the bound while fewer connections than it are open: the uids are
    // read only beyond that.
    if (open < CONNECTIONS_PER_UID_MAX) return true;
    uid_t uid = peer_uid(fd, peer).value_or(static_cast<uid_t>(-1));
    if (uid == 0) return true;
    size_t held = 0;
    for (std::optional<connection>& c : table.slots)
        if (c && peer_uid(c->socket.get(), c->peer).value_or(static_cast<uid_t>(-1)) == uid) ++held;
    return held < CONNECTIONS_PER_UID_MAX;
}

void admit(daemon_state& state, connection_table& table, owned_fd socket) {
    int fd = socket.get();
    connection_peer peer = identify_peer(fd, state.config);
    if (!room_for(state, table, fd, peer)) {
        if (send(fd, BUSY_REPLY.data(), BUSY_REPLY.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // The client learns it from the close.
        }
        log_busy(state, peer_uid(fd, peer).value_or(static_cast<uid_t>(-1)), table.open);
        return;
    }
    // The lone connection's reads block at most this long (see event_loop.h).
    timeval patience{0, LONE_READ_PATIENCE_MS * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) {
        log_call_failed(state.log, log_priority::warning, "setsockopt", errno);
        return;
    }
    for (std::optional<connection>& c : table.slots) {
        if (c) continue;
        open_connection(c.emplace(), std::move(socket), std::move(peer));
        ++table.open;
        return;
    }
}

void take_connection(daemon_state& state, connection_table& table, int listen_fd,
                     starved_accept& starved, bool blocking) {
    auto accept_one = [&] { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); };
    int client = blocking ? blocking_call(listen_fd, accept_one, -1) : accept_one();
    if (client >= 0) {
        starved.starving = false;
        admit(state, table, owned_fd(client));
    } else if (out_of_resources(errno)) {
        starved.failed(state.log, errno, monotonic_ms());
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        log_call_failed(state.log, log_priority::warning, "accept", errno);
    }
}

void end_connection(daemon_state& state, connection_table& table, connection& c, bool stalled) {
    close_connection(state, c, stalled);
    for (std::optional<connection>& slot : table.slots)
        if (slot && &*slot == &c) slot.reset();
    --table.open;
}

// Serves the connection's next line, or closes it when it is done or has stalled.
void serve_in_turn(daemon_state& state, connection_table& table, connection& c, int64_t now) {
    if (line_ready(c)) {
        if (serve_line(state, c, now) == step_result::close) end_connection(state, table, c, false);
    } else if (finished(c)) {
        end_connection(state, table, c, false);
    } else if (stalled(c, now)) {
        end_connection(state, table, c, true);
    }
}

// The lone connection's next step, without poll; false when the loop must look at everything.
bool serve_lone(daemon_state& state, connection_table& table, lone_run& run) {
    while (!table.slots[run.slot])
        run.slot = (run.slot + 1) % CONNECTIONS_MAX;
    connection& c = *table.slots[run.slot];
    int64_t now = monotonic_ms();
    if (c.reply_waiting() || c.line_deadline_ms != 0) return false;
    if (line_ready(c) || finished(c)) {
        if (++run.requests > LONE_REQUESTS_MAX) return false;
        serve_in_turn(state, table, c, now);
        return true;
    }
    if (++run.reads > LONE_READS_MAX) return false;
    read_result got = blocking_call(
        c.socket.get(), [&] { return read_input(c, true, now); }, read_result::nothing);
    if (got == read_result::failed) end_connection(state, table, c, false);
    return got != read_result::nothing || signalled();
}

// One pass over everything: waits in poll until something is ready or a deadline comes, takes
// one connection, reads and sends what is ready, then serves each connection in turn.
void serve_all(daemon_state& state, connection_table& table, int listen_fd, int wake_fd_read,
               starved_accept& starved) {
    pollfd fds[2 + CONNECTIONS_MAX];
    connection* polled[CONNECTIONS_MAX];
    size_t count = 0, polled_count = 0;
    int64_t now = monotonic_ms();
    fds[count++] = {wake_fd_read, POLLIN, 0};
    bool listening = starved.may_try(now);
    if (listening) fds[count++] = {listen_fd, POLLIN, 0};
    bool ready_now = false;
    int64_t due = listening ? 0 : starved.retry_at_ms;
    for (std::optional<connection>& slot : table.slots) {
        if (!slot) continue;
        connection& c = *slot;
        short events = c.reply_waiting() ? POLLOUT : wants_input(c) ? POLLIN : 0;
        if (events != 0) {
            fds[count++] = {c.socket.get(), events, 0};
            polled[polled_count++] = &c;
        }
        ready_now = ready_now || line_ready(c) || finished(c);
        int64_t deadline = next_deadline(c);
        if (deadline != 0 && (due == 0 || deadline < due)) due = deadline;
    }
    int timeout = -1;
    if (ready_now)
        timeout = 0;
    else if (due != 0)
        timeout = static_cast<int>(std::clamp<int64_t>(due - now, 0, IDLE_TICK_MS));
    if (poll(fds, count, timeout) < 0) {
        if (errno != EINTR) log_call_failed(state.log, log_priority::warning, "poll", errno);
        return;
    }
    now = monotonic_ms();
    if (fds[0].revents != 0) {
        uint64_t wake_ups = 0;
        if (read(wake_fd_read, &wake_ups, sizeof wake_ups) < 0) {
            // Already read: nothing to take.
        }
    }
    size_t first_connection = listening ? 2 : 1;
    for (size_t i = 0; i < polled_count; ++i) {
        connection& c = *polled[i];
        short revents = fds[first_connection + i].revents;
        if (revents == 0) continue;
        if (c.reply_waiting()) {
            if (send_waiting_reply(c, now) == step_result::close)
                end_connection(state, table, c, false);
        } else if (read_input(c, false, now) == read_result::failed) {
            end_connection(state, table, c, false);
        }
    }
    if (listening && (fds[1].revents & POLLIN))
        take_connection(state, table, listen_fd, starved, false);
    for (size_t i = 0; i < CONNECTIONS_MAX; ++i) {
        std::optional<connection>& slot = table.slots[(table.turn + i) % CONNECTIONS_MAX];
        if (slot) serve_in_turn(state, table, *slot, now);
    }
    table.turn = (table.turn + 1) % CONNECTIONS_MAX;
}

// At shutdown: what each connection has been answered, as far as its socket takes it now.
void close_all(daemon_state& state, connection_table& table) {
    int64_t now = monotonic_ms();
    for (std::optional<connection>& slot : table.slots) {
        if (!slot) continue;
        send_waiting_reply(*slot, now);
        end_connection(state, table, *slot, false);
    }
}
} // namespace

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = on_tick_signal;
    sigaction(SIGALRM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool serve(daemon_state& state, connection_table& table, int listen_fd,
           service_notifier& notifier) {
    owned_fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) {
        log_call_failed(state.log, log_priority::error, "eventfd", errno);
        return false;
    }
    wake_fd = wake.get();
    // The tick comes on the timer's schedule, however busy the loop is.
    unsigned signals_per_idle_tick =
        keep_alives_per_idle_tick(notifier.watched() ? notifier.watchdog_usec : 0);
    int64_t period_usec = IDLE_TICK_MS * 1000 / signals_per_idle_tick;
    timeval period{static_cast<time_t>(period_usec / 1'000'000),
                   static_cast<suseconds_t>(period_usec % 1'000'000)};
    itimerval tick{period, period};
    if (setitimer(ITIMER_REAL, &tick, nullptr) != 0) {
        log_call_failed(state.log, log_priority::error, "setitimer", errno);
        wake_fd = -1;
        return false;
    }
    notify(notifier, state.log, "READY=1");
    starved_accept starved;
    lone_run run;
    unsigned signals_since_idle_tick = 0;
    while (running) {
        if (tick_due) {
            tick_due = 0;
            // Sent by the loop itself, so that a loop that no longer comes here sends none.
            if (notifier.watched()) notify(notifier, state.log, "WATCHDOG=1");
            if (++signals_since_idle_tick < signals_per_idle_tick) continue;
            signals_since_idle_tick = 0;
            starved.reported = false;
            idle_tick(state);
            continue;
        }
        if (table.open == 0 && !starved.starving) {
            run = {.slot = run.slot};
            take_connection(state, table, listen_fd, starved, true);
        } else if (table.open == 1 && !starved.starving && serve_lone(state, table, run)) {
            continue;
        } else {
            run = {.slot = run.slot};
            serve_all(state, table, listen_fd, wake.get(), starved);
        }
    }
    notify(notifier, state.log, "STOPPING=1");
    itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    close_all(state, table);
    wake_fd = -1;
    return true;
}
