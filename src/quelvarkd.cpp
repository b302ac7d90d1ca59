// quelvarkd: forwards clients' requests on a UNIX socket to the kernel module's control files.
// One thread, one loop: serve each connection to its end, and after five seconds without one,
// re-read the kernel's agent table and replay what could not be written. SIGINT and SIGTERM end the
// loop after the work in hand.

#include "config.h"
#include "control.h"
#include "daemon_state.h"
#include "deadline.h"
#include "kernel.h"
#include "log.h"
#include "pending.h"
#include "queue_state.h"
#include "refusal_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
constexpr time_t IDLE_TICK_SECONDS = 5; // a wait this long without a connection is an idle tick
// When accept fails for want of descriptors or memory, the connection stays in the backlog and
// the next accept would fail at once: the loop pauses this long between tries instead.
constexpr int ACCEPT_BACKOFF_MS = 250;

volatile sig_atomic_t running = 1;
volatile sig_atomic_t listening_fd = -1; // the socket the loop waits on, for the signal handler

// A shutdown signal ends the loop's wait at once: one that arrives during the wait cuts the
// accept short, and one that arrives just before it turns the listening socket non-blocking so
// that the accept returns at once. One that arrives while a connection or tick is in hand lets
// it finish.
void on_signal(int) {
    running = 0;
    int saved_errno = errno;
    if (listening_fd >= 0) fcntl(listening_fd, F_SETFL, O_NONBLOCK);
    errno = saved_errno;
}

// A write to a reader that has gone (a client, or a pipe that standard error was sent to)
// fails with EPIPE instead of ending the daemon.
void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Descriptors 0, 1 and 2 open on /dev/null where they were closed, so that no socket or file
// the daemon opens becomes its standard error and receives log lines.
void hold_standard_descriptors() {
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) return;
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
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

// While accept fails for want of resources: the failure is logged once per tick, the loop
// pauses between tries, and the idle tick still comes every IDLE_TICK_SECONDS.
struct starved_accept {
    bool starving = false;
    bool reported = false;
    int64_t tick_due_ms = 0;

    void end() { starving = reported = false; }

    // One failed try; `tick` runs the idle tick when it is due.
    template <typename Tick>
    void back_off(const daemon_log& log, int err, Tick tick) {
        int64_t now = monotonic_ms();
        if (!starving) tick_due_ms = now + IDLE_TICK_SECONDS * 1000;
        starving = true;
        if (!reported) log_call_failed(log, log_priority::warning, "accept", err);
        reported = true;
        if (now >= tick_due_ms) {
            tick();
            tick_due_ms = now + IDLE_TICK_SECONDS * 1000;
            reported = false;
            return;
        }
        poll(nullptr, 0, static_cast<int>(std::min<int64_t>(ACCEPT_BACKOFF_MS, tick_due_ms - now)));
    }
};

// The wait for a connection is the accept itself, bounded by the listening socket's receive
// timeout: an accept that times out is an idle tick. Returns false when the wait cannot be set
// up.
bool serve(daemon_state& state, int listen_fd) {
    timeval tick{IDLE_TICK_SECONDS, 0};
    if (setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) != 0) {
        log_call_failed(state.log, log_priority::error, "setsockopt", errno);
        return false;
    }
    listening_fd = listen_fd;
    starved_accept starved;
    while (running) {
        int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            starved.end();
            handle_client(state, client);
        } else if (!running) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            starved.end();
            idle_tick(state);
        } else if (out_of_resources(errno)) {
            starved.back_off(state.log, errno, [&] { idle_tick(state); });
        } else if (errno != EINTR) {
            log_call_failed(state.log, log_priority::warning, "accept", errno);
        }
    }
    listening_fd = -1;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    daemon_state state;
    start_state(state, settle_config({argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)}));
    daemon_config& config = state.config;
    state.log.journal_priorities = standard_error_is_journal(getenv("JOURNAL_STREAM"));
    if (!check_arguments(config, state.log)) return CONFIG_ERROR_STATUS;
    if (config.request != startup_request::serve) {
        fputs(config.request == startup_request::help ? USAGE_TEXT : VERSION_TEXT, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    install_signal_handlers();
    log_line(state.log, log_priority::info, log_event::STARTING, config.proc_base,
             config.sock_path);
    if (!check_settings(config, state.log)) return CONFIG_ERROR_STATUS;
    state.kernel.root_directory_required = geteuid() == 0;
    if (state.kernel.root_directory_required && !kernel_directory_trusted(config.proc_base)) {
        log_unstamped(state.log, log_priority::error, log_event::DIRECTORY_NOT_ROOTS,
                      config.proc_base);
        return CONFIG_ERROR_STATUS;
    }
    config.pid_namespace_check = pid_namespaces_visible();
    if (!config.pid_namespace_check)
        log_line(state.log, log_priority::warning, log_event::NAMESPACE_CHECK_OFF);
    config.peer_pidfd_from_socket = socket_gives_peer_pidfd();
    if (config.pid_namespace_check && !config.peer_pidfd_from_socket)
        log_line(state.log, log_priority::info, log_event::PEER_PIDFD_AT_ACCEPT);
    socket_handover handover = take_handed_over_socket(getpid());

    refresh_agents(state.kernel, state.log);
    if (state.kernel.table.n_agents == 0)
        log_line(state.log, log_priority::warning, log_event::NO_AGENTS);

    // Before the socket listens, so that what was queued before the restart stays ahead of what
    // clients queue now.
    if (open_queue_state(state.queue_store, config.state_dir, state.log))
        restore_queue(state.queue_store, state.pending, state.log);

    int listen_fd = listening_socket(config, handover, state.log);
    if (listen_fd < 0) return 1;

    bool served = serve(state, listen_fd);

    log_held_refusals(state.refusals, state.log, true);
    bool kept = state.queue_store.directory.valid() && !state.queue_store.failing &&
                state.pending.q_count > 0;
    log_line(state.log, log_priority::info,
             kept ? log_event::SHUTTING_DOWN_KEPT : log_event::SHUTTING_DOWN,
             state.pending.q_count);
    clear_pending(state.pending);
    if (handover.source == handover_source::none)
        close_control_socket(listen_fd, config.sock_path);
    else
        close(listen_fd);
    return served ? 0 : 1;
}
