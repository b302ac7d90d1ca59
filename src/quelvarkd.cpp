// quelvarkd: forwards clients' requests on a UNIX socket to the kernel module's control files.
// One thread, one loop: serve each connection to its end, and after five seconds without one,
// re-read the kernel's agent table and replay what could not be written. SIGINT and SIGTERM end the
// loop after the work in hand.

#include "agent_table.h"
#include "config.h"
#include "connection.h"
#include "control_socket.h"
#include "daemon_state.h"
#include "kernel_files.h"
#include "log_line.h"
#include "pending_queue.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {
constexpr time_t IDLE_TICK_SECONDS = 5; // a wait this long without a connection is an idle tick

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

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The refresh is also the probe for the kernel's return, so the replay follows it and resolves
// its agents against the table just read.
void idle_tick(daemon_state& state) {
    refresh_agents(state);
    if (state.pending.q_count > 0 && state.kernel_ok) drain_queue(state);
}

// The wait for a connection is the accept itself, bounded by the listening socket's receive
// timeout: an accept that times out is an idle tick.
void serve(daemon_state& state, int listen_fd) {
    timeval tick{IDLE_TICK_SECONDS, 0};
    if (setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) != 0) {
        log_call_failed("setsockopt", errno);
        return;
    }
    listening_fd = listen_fd;
    while (running) {
        int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            handle_client(state, client);
        } else if (!running) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            idle_tick(state);
        } else if (errno != EINTR) {
            log_call_failed("accept", errno);
        }
    }
    listening_fd = -1;
}
} // namespace

int main(int argc, char** argv) {
    daemon_state state;
    state.config = settle_config({argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)});
    const daemon_config& config = state.config;
    install_signal_handlers();
    log_line(state.log, "starting, proc=%s sock=%s", config.proc_base, config.sock_path);
    if (!proc_base_fits(config.proc_base)) {
        log_refusal("quelvarkd: kernel directory path too long (control file paths must fit %zu "
                    "bytes): %s\n",
                    PROC_PATH_MAX, config.proc_base);
        return 1;
    }

    refresh_agents(state);
    if (state.table.n_agents == 0)
        log_line(state.log, "warning: no agents resolved (kernel may be unreachable)");

    socket_failure failure;
    int listen_fd = open_control_socket(config.sock_path, failure);
    if (listen_fd < 0) {
        log_call_failed(failure.call, failure.err);
        return 1;
    }
    log_line(state.log, "listening on %s", config.sock_path);

    serve(state, listen_fd);

    log_line(state.log, "shutting down (%zu actions still queued)", state.pending.q_count);
    close_control_socket(listen_fd, config.sock_path);
    return 0;
}
