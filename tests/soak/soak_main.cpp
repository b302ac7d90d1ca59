// quelvark-soak: the fault and soak test of quelvarkd on the simulated kernel module.
//
// Mounts quelvark-simkernel in a temporary directory, runs the real daemon on it, and for a
// bounded time and number of connections has several clients connect over and over with mixed
// requests and malformed lines, while the module is unloaded and loaded every few hundred
// milliseconds and some writes are refused, denied, cut short or delayed. Every few seconds the
// clients pause for longer than the daemon's idle tick, with the module loaded, so queued
// actions are replayed; a last quiet period drains the queue before SIGTERM. Then the replies,
// the daemon's log and the module's journal are reconciled (soak_ledger.h), the daemon's
// descriptors and resident memory are compared with those after the warm-up, and the figures
// are printed. Exits 0 when all holds, 1 on any violation, 2 on bad usage; it skips (exit 0,
// saying why) where FUSE cannot be mounted. Usage, settings and the files that make the driver:
// tests/soak/README.md; the run itself is soak_run.h.

#include "soak_problems.h"
#include "soak_run.h"
#include "soak_settings.h"

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace {
void on_interrupt(int) {
    soak::interrupted = 1;
}
} // namespace

int main(int argc, char** argv) {
    soak::settings_read read = soak::read_settings(argc, argv);
    if (!read.run) {
        fputs(read.message.c_str(), read.code == soak::exit_code::pass ? stdout : stderr);
        return static_cast<int>(read.code);
    }

    // Children are stopped by pid on every way out; a fusermount3 helper that outlives the
    // simulator is inherited and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    soak::soak_run run(std::move(*read.run));
    return static_cast<int>(run.main());
}
