// `run`: starts a program tagged to an agent from its first instruction, and untags it when it
// ends. The child waits on a pipe until the parent has had the reply to its TAG, then execs.

#include "ctl_args.h"
#include "ctl_commands.h"
#include "ctl_help.h"
#include "ctl_reply.h"
#include "ctl_session.h"
#include "wire_protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr char GO = 'g';               // the parent's word to the waiting child: exec now
constexpr int EXIT_NOT_FOUND = 127;    // as shells: the program was not found
constexpr int EXIT_CANNOT_RUN = 126;   // as shells: found but could not be run
constexpr int EXIT_NOT_RELEASED = 125; // the child was never let go (--strict, or the parent died)

volatile sig_atomic_t running_child = 0;

void pass_on(int sig) {
    if (running_child > 0) kill(running_child, sig);
}

// Runs in the forked child: waits for the word to go, then becomes the program.
[[noreturn]] void child_side(int gate, std::vector<char*>& argv) {
    char word = 0;
    ssize_t got;
    do
        got = read(gate, &word, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1 || word != GO) _exit(EXIT_NOT_RELEASED);
    close(gate);
    execvp(argv[0], argv.data());
    int err = errno;
    fprintf(stderr, "quelvarkctl: cannot run %s: %s\n", printable(argv[0]).c_str(), strerror(err));
    _exit(err == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN);
}

// While the program runs the terminal's SIGINT and SIGQUIT reach it directly and are ignored
// here; SIGTERM and SIGHUP sent to quelvarkctl are passed on. Either way quelvarkctl lives on
// to untag the program. A write to a child gone early must not end it either.
void guard_signals(pid_t child) {
    running_child = child;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGQUIT, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);
}

// The child's exit status as a shell reports it: 128+N when signal N ended it.
int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return CTL_EXIT_NO_REPLY;
    running_child = 0;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

struct request_outcome {
    bool done = false;    // OK or queued: the daemon took it
    bool unknown = false; // sent, but no reply came: it may have taken effect
    int failed_status = 0;
};

// Sends `request` on `session` and warns about anything but OK.
request_outcome send_request(daemon_session& session, const std::string& request,
                             std::string_view warning) {
    ctl_failure failure;
    std::optional<std::string> reply = session.ask(request, failure);
    if (!reply) {
        print_error("warning: " + std::string(warning) + ": " + failure.message);
        return {false, true, failure.exit_status};
    }
    reply_kind kind = classify_reply(*reply);
    if (kind == reply_kind::queued) note_queued(request);
    if (kind == reply_kind::ok || kind == reply_kind::queued) return {true, false, 0};
    print_error("warning: " + std::string(warning) + ": " + printable(*reply));
    return {false, kind == reply_kind::unexpected, exit_status_for(kind)};
}

// Tags `child` (and sets the mode) on a session that is closed again before the child runs.
request_outcome tag_child(const ctl_context& ctx, pid_t child, const run_options& options) {
    std::string untagged = "pid " + std::to_string(child) + " runs untagged";
    ctl_failure failure;
    std::optional<daemon_session> session =
        daemon_session::open(ctx.sock_path, ctx.timeout_s, failure);
    if (!session) {
        print_error("warning: " + untagged + ": " + failure.message);
        return {false, false, failure.exit_status};
    }
    request_outcome tag = send_request(
        *session, std::string(TAG_PREFIX) + std::to_string(child) + " " + options.agent, untagged);
    if (tag.done && !options.mode.empty())
        send_request(*session, std::string(MODE_PREFIX) + options.mode, "the mode stays as it was");
    return tag;
}

void untag_child(const ctl_context& ctx, pid_t child) {
    std::string warning = "pid " + std::to_string(child) + " may still be tagged";
    ctl_failure failure;
    std::optional<daemon_session> session =
        daemon_session::open(ctx.sock_path, ctx.timeout_s, failure);
    if (!session) {
        print_error("warning: " + warning + ": " + failure.message);
        return;
    }
    send_request(*session, std::string(UNTAG_PREFIX) + std::to_string(child), warning);
}
} // namespace

int command_run(const ctl_context& ctx, ctl_args_view args) {
    std::string problem;
    std::optional<run_options> options = parse_run_args(args, problem);
    if (!options) return usage_error("run", problem);
    if (options->help) {
        std::string help = command_help(*find_command("run"));
        fwrite(help.data(), 1, help.size(), stdout);
        return CTL_EXIT_OK;
    }
    std::vector<std::string> program(args.begin() + static_cast<ptrdiff_t>(options->program_at),
                                     args.end());
    std::vector<char*> argv;
    for (std::string& word : program)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        print_error(std::string("pipe: ") + strerror(errno));
        return CTL_EXIT_UNREACHABLE;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        print_error(std::string("fork: ") + strerror(errno));
        return CTL_EXIT_UNREACHABLE;
    }
    if (child == 0) {
        close(gate[1]);
        child_side(gate[0], argv);
    }
    close(gate[0]);
    guard_signals(child);

    request_outcome tag = tag_child(ctx, child, *options);
    if (!tag.done && options->strict) {
        close(gate[1]); // the child ends without running the program
        wait_for(child);
        if (tag.unknown) untag_child(ctx, child);
        print_error("not running " + printable(program[0]) + " untagged (--strict)");
        return tag.failed_status;
    }
    ssize_t sent = write(gate[1], &GO, 1);
    (void)sent; // a child gone already (killed while it waited) shows in its status below
    close(gate[1]);
    int status = wait_for(child);
    if (tag.done || tag.unknown) untag_child(ctx, child);
    return status;
}
