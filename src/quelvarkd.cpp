// quelvarkd: forwards clients' requests on a UNIX socket to the kernel module's control files.
// One thread, one loop (event_loop.h): every client served in turn, and every five seconds the
// kernel's agent table re-read and what could not be written replayed. SIGINT and SIGTERM end
// the loop after the request in hand.

#include "config.h"
#include "control.h"
#include "daemon_state.h"
#include "event_loop.h"
#include "kernel.h"
#include "log.h"
#include "notify.h"
#include "peer_access.h"
#include "pending.h"
#include "queue_state.h"
#include "refusal_log.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The connections' records, the daemon's largest: in static storage, never on the stack.
connection_table connections;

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
} // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    daemon_state state;
    start_state(state, settle_config({argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)}));
    daemon_config& config = state.config;
    state.log.to_journal = is_journal_stream(state.log.fd, getenv("JOURNAL_STREAM"));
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

    service_notifier notifier = open_notifier(state.log);
    // Before the socket listens, so that what was queued before the restart stays ahead of what
    // clients queue now.
    if (notifier.active()) state.queue_store.fdstore = &notifier;
    if (open_queue_state(state.queue_store, config.state_dir, state.log))
        restore_queue(state.queue_store, state.pending, state.log,
                      {handover.stored.data(), handover.stored_count});
    else
        for (size_t i = 0; i < handover.stored_count; ++i)
            close(handover.stored[i].fd);

    int listen_fd = listening_socket(config, handover, state.log);
    if (listen_fd < 0) return 1;

    bool served = serve(state, connections, listen_fd, notifier);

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
