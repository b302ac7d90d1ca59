// quelvark-simkernel: a simulated quelvark kernel module. Mounts a FUSE filesystem holding the
// module's control files (tag, untag, mode, status) and serves it and the control socket from
// one thread and one poll loop, in the foreground, until SIGINT, SIGTERM or SIGHUP, then
// unmounts. Usage and the control protocol: tools/simkernel/README.md.

#include "command_line.h"
#include "control_server.h"
#include "fuse_adapter.h"
#include "mount_watchdog.h"
#include "proc_processes.h"
#include "sim_module.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {
using namespace simkernel;

// The stop signals arrive on a descriptor that the loop polls. Their dispositions are reset
// first, so that a signal ignored by whoever started us still stops us.
int open_signal_fd() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        signal(sig, SIG_DFL);
        sigaddset(&stop, sig);
    }
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The sooner of two poll timeouts, where -1 is none.
int sooner(int a_ms, int b_ms) {
    if (a_ms < 0) return b_ms;
    if (b_ms < 0) return a_ms;
    return std::min(a_ms, b_ms);
}

int serve(fuse_adapter& adapter, control_server& server, int signal_fd) {
    for (;;) {
        auto now = fuse_adapter::clock::now();
        std::vector<pollfd> fds{{adapter.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        server.add_poll_fds(fds, now);
        int timeout = sooner(adapter.ms_until_due(now), server.ms_until_accepting(now));
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            perror("quelvark-simkernel: poll");
            return EXIT_RUNTIME;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd, &info, sizeof info) == sizeof info)
                fprintf(stderr, "quelvark-simkernel: %s, unmounting\n",
                        strsignal(static_cast<int>(info.ssi_signo)));
            return 0;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            fprintf(stderr, "quelvark-simkernel: unmounted from outside\n");
            return 0;
        }
        if ((fds[0].revents & POLLIN) && !adapter.serve_one()) {
            fprintf(stderr, "quelvark-simkernel: the session ended (unmounted from outside)\n");
            return 0;
        }
        server.serve({fds.begin() + 2, fds.end()});
        adapter.run_due(fuse_adapter::clock::now());
    }
}
} // namespace

int main(int argc, char** argv) {
    command_line parsed = parse_command_line(argc, argv);
    if (!parsed.run) {
        fputs(parsed.message.c_str(), parsed.status == 0 ? stdout : stderr);
        return parsed.status;
    }
    const options& opts = *parsed.run;
    int signal_fd = open_signal_fd();
    if (signal_fd < 0) {
        perror("quelvark-simkernel: signalfd");
        return EXIT_RUNTIME;
    }

    const proc_processes processes;
    sim_module module(opts.agents, opts.loaded, opts.resolve_pids ? &processes : nullptr);
    fuse_adapter adapter(module, !opts.quiet);
    control_server server(module, !opts.quiet);
    if (!adapter.mount(opts.mountpoint)) return EXIT_NO_MOUNT;
    start_mount_watchdog(opts.mountpoint); // should it fail, auto_unmount is still there
    if (!opts.control.empty() && !server.open(opts.control)) {
        adapter.unmount();
        return EXIT_RUNTIME;
    }
    fprintf(stderr, "quelvark-simkernel: mounted at %s (%s), control socket %s\n",
            opts.mountpoint.c_str(), opts.loaded ? "loaded" : "unloaded",
            opts.control.empty() ? "none" : opts.control.c_str());

    int status = serve(adapter, server, signal_fd);
    adapter.unmount();
    server.close();
    close(signal_fd);
    fprintf(stderr, "quelvark-simkernel: stopped\n");
    return status;
}
