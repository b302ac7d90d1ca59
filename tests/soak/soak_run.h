#pragma once

// One soak run: the simulator and the daemon started in a temporary directory, a warm-up, rounds
// of traffic under faults each followed by a quiet period with an idle tick, a last quiet period,
// SIGTERM, then the accounting and the report. soak_run.cpp starts, ends and orders it;
// soak_phases.cpp holds the warm-up, the traffic and the quiet periods; soak_report.cpp the
// figures and the verdict.

#include "child_process.h"
#include "soak_client.h"
#include "soak_io.h"
#include "soak_ledger.h"
#include "soak_pacing.h"
#include "soak_problems.h"
#include "soak_settings.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace soak {

// The traffic of a round: a steady rate spreads the connections over the run, a trickle queues
// fewer actions than the pending queue holds, a storm overflows it.
enum class round_kind { trickle, steady, storm };
inline constexpr int ROUND_KIND_COUNT = 3;

// How a quiet period's first idle tick goes before the module is healthy for the next.
enum class quiet_variant {
    clean,           // the module is loaded and healthy from the start: one tick replays all
    module_unloaded, // the module stays unloaded through the first tick
    opens_denied,    // the control files refuse opens through the first tick: its replay stops
                     // at the head, and the next tick resumes it
};

struct fault_counts {
    long unloads = 0, fail = 0, fail_status = 0, deny = 0, delay = 0, shortw = 0;
};

// The daemon's descriptors and memory at one moment: VmData is what a leak grows (the heap and
// anonymous mappings), VmRSS also counts pages of code and stack first touched.
struct sample {
    std::vector<std::string> fds;
    long data_kb = -1;
    long rss_kb = -1;
};

class soak_run {
  public:
    explicit soak_run(settings cfg) : cfg_(std::move(cfg)), pace_(cfg_.connections) {}

    exit_code main();

  private:
    // soak_run.cpp
    bool set_up();
    bool start_simulator();
    bool start_daemon();
    void tear_down();
    void run_rounds(steady::time_point finish_by);
    std::optional<int> stop_daemon();
    void check_alive();

    // soak_phases.cpp
    void warm_up();
    void fill_connection_table();
    void traffic(steady::duration length, double rate);
    void quiet_gap(quiet_variant variant);
    void idle_for(steady::duration length);
    bool wait_tick(int before);
    void sync_with_daemon();
    int idle_reads();
    void poll_journal();
    void sim(const std::string& line);
    void clear_faults();
    std::optional<sample> take_sample();

    // soak_report.cpp
    exit_code report(const ledger_result& ledger, const client_stats& all,
                     std::optional<int> daemon_status);

    settings cfg_;
    problems trouble_;
    pacer pace_;
    request_maker chaos_{0};
    std::string dir_, mount_, control_path_, sim_log_, sock_, daemon_log_;
    child_process simulator_, daemon_;
    sim_control control_;
    std::vector<journal_record> journal_;
    steady::time_point last_journal_poll_;
    size_t log_offset_ = 0;
    int idle_reads_seen_ = 0;
    std::vector<std::pair<steady::time_point, std::string>> clears_;
    fault_counts faults_;
    int rounds_ = 0, gaps_ = 0;
    int round_kinds_[ROUND_KIND_COUNT] = {};
    steady::duration traffic_time_{};
    steady::time_point started_;
    std::optional<sample> warm_, end_;
    std::unique_ptr<client> driver_client_;
};

} // namespace soak
