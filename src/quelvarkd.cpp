// quelvarkd: forwards clients' requests on a UNIX socket to the kernel module's control files.
// One thread, one loop: serve each connection to its end, and after five seconds without one,
// re-read the kernel's agent table and replay what could not be written. SIGINT and SIGTERM end the
// loop after the work in hand.

#include "agent_table.h"
#include "config.h"
#include "connection.h"
#include "control_socket.h"
#include "kernel_files.h"
#include "log_line.h"
#include "pending_queue.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/select.h>
#include <sys/socket.h>

namespace {
constexpr time_t IDLE_TICK_SECONDS = 5; // a wait this long without a connection is an idle tick

volatile sig_atomic_t running = 1;

void on_signal(int) {
    running = 0;
}

// The shutdown signals stay blocked except inside the loop's wait, so one that arrives while a
// connection or tick is in hand waits for it to finish and then ends the wait at once.
sigset_t install_signal_handlers() {
    sigset_t shutdown_signals;
    sigemptyset(&shutdown_signals);
    sigaddset(&shutdown_signals, SIGINT);
    sigaddset(&shutdown_signals, SIGTERM);
    sigset_t while_waiting;
    sigprocmask(SIG_BLOCK, &shutdown_signals, &while_waiting);

    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return while_waiting;
}

// The refresh is also the probe for the kernel's return, so the replay follows it and resolves
// its agents against the table just read.
void idle_tick() {
    refresh_agents();
    if (q_count > 0 && kernel_ok) drain_queue();
}

void serve(int listen_fd, const sigset_t& while_waiting) {
    while (running) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listen_fd, &readable);
        timespec timeout{IDLE_TICK_SECONDS, 0};
        int ready = pselect(listen_fd + 1, &readable, nullptr, nullptr, &timeout, &while_waiting);
        if (ready < 0) {
            if (errno == EINTR) continue;
            perror("select");
            return;
        }
        if (ready == 0) {
            idle_tick();
            continue;
        }
        int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            perror("accept");
            continue;
        }
        handle_client(client);
    }
}
} // namespace

int main(int argc, char** argv) {
    settle_config({argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)});
    sigset_t while_waiting = install_signal_handlers();
    log_line("starting, proc=%s sock=%s", proc_base, sock_path);
    if (!proc_base_fits(proc_base)) {
        fprintf(stderr,
                "quelvarkd: kernel directory path too long (control file paths must fit %zu "
                "bytes): %s\n",
                PROC_PATH_MAX - 1, proc_base);
        return 1;
    }

    refresh_agents();
    if (n_agents == 0) log_line("warning: no agents resolved (kernel may be unreachable)");

    int listen_fd = open_control_socket(sock_path);
    if (listen_fd < 0) return 1;
    log_line("listening on %s", sock_path);

    serve(listen_fd, while_waiting);

    log_line("shutting down (%d actions still queued)", q_count);
    close_control_socket(listen_fd, sock_path);
    return 0;
}
