#pragma once

// Runs the real quelvarkctl for the end-to-end tests: a fixture on top of DaemonTest, the
// processes it starts, and named child processes for `auto`.

#include "build_settings.h"
#include "daemon_harness.h"

#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

inline constexpr auto CTL_RUN_LIMIT = 20s; // a quelvarkctl still running after this is killed
inline constexpr const char* DEFAULT_SOCK = QUELVARK_DEFAULT_SOCK_PATH; // as built

struct ctl_result {
    int status = -1; // the exit status, 128+N for signal N
    std::string out, err;
    std::chrono::milliseconds took{};
};

// Shows a result in a failure message.
std::ostream& operator<<(std::ostream& os, const ctl_result& r);

void write_whole(const std::string& path, std::string_view content);
std::vector<std::string> lines_of(const std::string& text);

// A quelvarkctl started by a test, its standard streams in files named from `base`. One still
// running when its test ends is killed, by its pid.
class ctl_process {
  public:
    // Starts QUELVARKCTL_PATH with `args`; the environment is the test's without
    // QUELVARK_SOCK, plus `env`; standard input holds `input`.
    ctl_process(std::string base, const std::vector<std::string>& args,
                const std::vector<std::string>& env, std::string_view input);
    ctl_process(ctl_process&& other) noexcept = default;

    pid_t pid() const { return process_.pid(); }
    std::string out_so_far() const { return read_file(base_ + ".out"); }

    // Waits for quelvarkctl to exit (killing it after CTL_RUN_LIMIT) and collects its output.
    ctl_result finish();

  private:
    std::string base_;
    child_process process_;
    std::chrono::steady_clock::time_point started_;
};

// A child of the test whose name (its comm) is `name`: sleep, run through a symbolic link of
// that name in `dir`, until it is killed by its pid as this ends.
class named_process {
  public:
    named_process(const std::string& dir, const std::string& name);
    pid_t pid() const { return process_.pid(); }

  private:
    child_process process_;
};

class Ctl : public DaemonTest {
  protected:
    // Starts quelvarkctl with exactly `args`, standard input from `input`, and returns without
    // waiting. The environment is the test's without QUELVARK_SOCK, plus `env`.
    ctl_process start_ctl(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}, std::string_view input = "") {
        return ctl_process(dir + "/ctl" + std::to_string(++runs_), args, env, input);
    }

    // Runs quelvarkctl as start_ctl does and waits for it to end.
    ctl_result run_ctl(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, std::string_view input = "") {
        return start_ctl(args, env, input).finish();
    }

    // quelvarkctl --sock=<the daemon's socket> `args`
    ctl_result ctl(const std::vector<std::string>& args, std::string_view input = "") {
        std::vector<std::string> all{"--sock=" + sock_path};
        all.insert(all.end(), args.begin(), args.end());
        return run_ctl(all, {}, input);
    }

    std::string missing_sock() const { return dir + "/no-daemon.sock"; }

    // quelvarkctl --sock=<a socket nobody listens on> `args`, checked as refused for its usage:
    // exit status 2 and nothing on standard output, before any try to connect.
    ctl_result usage_refusal(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--sock=" + missing_sock()};
        all.insert(all.end(), args.begin(), args.end());
        ctl_result r = run_ctl(all);
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_EQ(r.out, "");
        return r;
    }

  private:
    int runs_ = 0;
};

class CtlWithDaemon : public Ctl {
  protected:
    void SetUp() override {
        Ctl::SetUp();
        start_daemon();
    }
};
