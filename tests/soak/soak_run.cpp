// A soak run from start to end: the temporary directory, the simulator and the daemon, the
// phases in order with the client threads, SIGTERM, the accounting, and a clean-up that leaves
// no process, mount or file behind.

#include "soak_run.h"

#include "agent_fixtures.h"
#include "fuse_support.h"
#include "log_lines.h"
#include "target_program.h"
#include "temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace soak {

namespace {
constexpr double TRICKLE_RATE = 6; // connections per second of a trickle round
constexpr auto START_BOUND = 10s;  // for the simulator's control socket and the daemon's socket
constexpr auto STOP_BOUND = 10s;   // from SIGTERM to the exit of a process with nothing in hand
constexpr auto FINAL_RESERVE = 8s; // kept at the end of the run for the last quiet period

// A child of the driver in a process group of its own, so that a Ctrl-C at the terminal reaches
// the driver only, which then stops its children in order; should the driver die first, they
// get SIGTERM (the daemon then removes its socket, the simulator unmounts). Standard input and
// output are /dev/null, standard error as `launch` sends it.
child_spec driver_child(child_spec launch) {
    launch.in = to_file("/dev/null");
    launch.out = to_file("/dev/null");
    launch.death_signal = SIGTERM;
    launch.own_process_group = true;
    return launch;
}
// The program `argv`, its standard error to `log`.
child_spec driver_child(std::vector<std::string> argv, const std::string& log) {
    child_spec launch;
    launch.argv = std::move(argv);
    launch.err = to_file(log);
    return driver_child(std::move(launch));
}
} // namespace

exit_code soak_run::main() {
    started_ = steady::now();
    printf("quelvark soak: %d s, at most %ld connections, %d clients, seed %llu\n", cfg_.seconds,
           cfg_.connections, cfg_.workers, static_cast<unsigned long long>(cfg_.seed));
    fflush(stdout);
    chaos_ = request_maker(cfg_.seed ^ 0x5eed);
    if (std::optional<std::string> why = fuse_unusable_reason()) {
        printf("quelvark soak: SKIPPED: FUSE is not usable here (%s); the simulated kernel "
               "module cannot be mounted\n",
               why->c_str());
        return exit_code::pass;
    }

    if (!set_up()) {
        tear_down();
        if (!trouble_.aborted()) return exit_code::pass; // skipped
        for (const std::string& p : trouble_.list())
            fprintf(stderr, "quelvark soak: %s\n", p.c_str());
        return exit_code::fail;
    }
    last_journal_poll_ = steady::now();
    warm_up();
    if (!trouble_.aborted()) warm_ = take_sample();

    std::vector<client_stats> stats(static_cast<size_t>(cfg_.workers));
    std::vector<std::thread> workers;
    for (int id = 1; id <= cfg_.workers; ++id)
        workers.emplace_back([this, id, &stats] {
            client c(id, cfg_.seed + static_cast<uint64_t>(id) * 7919, sock_, trouble_);
            while (!trouble_.aborted() && pace_.acquire()) {
                c.random_connection();
                pace_.release();
            }
            stats[static_cast<size_t>(id - 1)] = std::move(c.stats);
        });
    run_rounds(started_ + std::chrono::seconds(cfg_.seconds));
    pace_.stop();
    for (std::thread& t : workers)
        t.join();

    // The last quiet period drains what is left, then the end sample and SIGTERM.
    if (!trouble_.aborted()) quiet_gap(quiet_variant::clean);
    if (!trouble_.aborted()) end_ = take_sample();
    std::optional<int> daemon_status = stop_daemon();
    if (simulator_.running()) poll_journal();

    client_stats all = std::move(driver_client_->stats);
    for (const client_stats& s : stats)
        all.add(s);
    ledger_input in;
    in.actions = all.actions;
    in.daemon_log = read_file(daemon_log_);
    in.journal = journal_;
    for (const fixture_agent& agent : THREE_AGENT_LIST)
        in.agents.push_back({agent.id, agent.name});
    in.daemon_stopped = daemon_status.has_value();
    ledger_result ledger = check_ledger(in);
    tear_down();
    return report(ledger, all, daemon_status);
}

// Rounds of traffic, each followed by a quiet period, until the connections are used up or
// only the final reserve of time is left.
void soak_run::run_rounds(steady::time_point finish_by) {
    // The traffic's share of the time, for the rate that spreads the connections over it.
    double traffic_seconds = std::max(5.0, (cfg_.seconds - 20) * 0.5);
    double rate = static_cast<double>(cfg_.connections) / traffic_seconds;
    for (int round = 0; !trouble_.aborted() && !pace_.exhausted(); ++round) {
        auto left = finish_by - FINAL_RESERVE - steady::now();
        // Every other quiet period makes its first tick fail, the others are one clean tick.
        quiet_variant variant = round % 4 == 0   ? quiet_variant::opens_denied
                                : round % 4 == 2 ? quiet_variant::module_unloaded
                                                 : quiet_variant::clean;
        steady::duration gap = variant == quiet_variant::clean ? 6s : 12s;
        if (left < 3s + gap) {
            variant = quiet_variant::clean;
            gap = 6s;
        }
        if (left < 3s + gap) break;
        auto length = std::min<steady::duration>(
            std::chrono::milliseconds(chaos_.uniform(4000, 9000)), left - gap);
        // Steady, trickle, storm, steady.
        round_kind kind = round % 4 == 1   ? round_kind::trickle
                          : round % 4 == 2 ? round_kind::storm
                                           : round_kind::steady;
        ++round_kinds_[static_cast<int>(kind)];
        traffic(length, kind == round_kind::trickle ? std::min(rate, TRICKLE_RATE)
                        : kind == round_kind::storm ? rate * 1.8
                                                    : rate);
        if (trouble_.aborted()) break;
        quiet_gap(variant);
    }
}

// SIGTERM to the daemon: its exit status, or nullopt when it did not exit.
std::optional<int> soak_run::stop_daemon() {
    if (!daemon_.running()) return std::nullopt;
    std::optional<int> status = daemon_.stop(SIGTERM, STOP_BOUND);
    if (!status)
        trouble_.add("the daemon did not stop within " + std::to_string(STOP_BOUND.count()) +
                     " s of SIGTERM");
    else if (*status != 0)
        trouble_.add("the daemon exited with status " + std::to_string(*status) + " on SIGTERM");
    return status;
}

void soak_run::check_alive() {
    if (std::optional<int> status = daemon_.wait_exit(0ms))
        trouble_.abort("the daemon died (exit status " + std::to_string(*status) + ")");
    if (std::optional<int> status = simulator_.wait_exit(0ms))
        trouble_.abort("the simulator died (exit status " + std::to_string(*status) + ")");
}

bool soak_run::set_up() {
    std::string tmpl = scratch_template("quelvark-soak");
    if (!mkdtemp(tmpl.data())) {
        trouble_.abort(std::string("mkdtemp: ") + strerror(errno));
        return false;
    }
    dir_ = fs::canonical(tmpl);
    mount_ = dir_ + "/kernel";
    control_path_ = dir_ + "/sim.sock";
    sim_log_ = dir_ + "/simkernel.log";
    sock_ = dir_ + "/quelvark.sock";
    daemon_log_ = dir_ + "/quelvarkd.log";
    fs::create_directory(mount_);
    if (!start_simulator() || !start_daemon()) return false;
    driver_client_ = std::make_unique<client>(0, cfg_.seed, sock_, trouble_);
    return true;
}

// False when it did not start: skipped (no problem added) where FUSE refuses the mount.
bool soak_run::start_simulator() {
    if (int error = simulator_.start(driver_child(
            {cfg_.simkernel_path, mount_, "--control=" + control_path_, "--quiet"}, sim_log_));
        error != 0) {
        trouble_.abort(std::string("cannot start the simulator: ") + strerror(error));
        return false;
    }
    auto deadline = steady::now() + START_BOUND;
    while (!control_.connect_to(control_path_)) {
        if (std::optional<int> status = simulator_.wait_exit(0ms)) {
            if (*status == SIMKERNEL_EXIT_CANNOT_MOUNT) {
                printf("quelvark soak: SKIPPED: FUSE cannot be mounted here: %s\n",
                       read_file(sim_log_).c_str());
                return false;
            }
            trouble_.abort("the simulator exited with status " + std::to_string(*status) + ": " +
                           read_file(sim_log_));
            return false;
        }
        if (steady::now() > deadline) {
            trouble_.abort("the simulator's control socket did not answer");
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!is_mounted(mount_)) {
        trouble_.abort("the simulator answers but " + mount_ + " is not mounted");
        return false;
    }
    return true;
}

bool soak_run::start_daemon() {
    child_spec launch =
        quelvarkd_launch(cfg_.daemon_path, {"--proc=" + mount_, "--sock=" + sock_}, daemon_log_);
    if (int error = daemon_.start(driver_child(std::move(launch))); error != 0) {
        trouble_.abort(std::string("cannot start the daemon: ") + strerror(error));
        return false;
    }
    auto deadline = steady::now() + START_BOUND;
    while (count_events(read_file(daemon_log_), log_event::LISTENING) == 0) {
        check_alive();
        if (trouble_.aborted()) return false;
        if (steady::now() > deadline) {
            trouble_.abort("the daemon did not start listening: " + read_file(daemon_log_));
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void soak_run::tear_down() {
    daemon_.stop(SIGKILL, 5s);
    if (simulator_.running() && !simulator_.stop(SIGTERM, STOP_BOUND)) simulator_.stop(SIGKILL, 5s);
    reap_children(5s); // the simulator's fusermount3 helper, inherited as subreaper
    if (dir_.empty()) return;
    if (!wait_unmounted(mount_, 5s)) {
        trouble_.add("the simulator left its mount behind; unmounting it");
        child_spec unmount =
            driver_child({find_in_path("fusermount3"), "-u", "-z", mount_}, "/dev/null");
        unmount.death_signal = SIGKILL;
        run_to_end(unmount, 10s);
    }
    if (!cfg_.keep_logs.empty()) {
        std::error_code ignored;
        fs::create_directories(cfg_.keep_logs, ignored);
        for (const std::string& log : {daemon_log_, sim_log_})
            fs::copy_file(log, cfg_.keep_logs + "/" + fs::path(log).filename().string(),
                          fs::copy_options::overwrite_existing, ignored);
    }
    if (is_mounted(mount_)) {
        trouble_.add("still mounted, leaving " + dir_);
        return;
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

} // namespace soak
