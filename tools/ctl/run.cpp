#include "ctl.h"

#include <csignal>
#include <sys/wait.h>

// `run`: starts a program tagged to an agent from its first instruction, and untags it when it
// ends. The child waits on a pipe until the parent has had the reply to its TAG, then execs.
// Both requests go with a pidfd of the child opened before the exec, so they name it from any
// pid namespace that the daemon can see into.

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
    while ((got = read(gate, &word, 1)) < 0 && errno == EINTR)
        continue;
    if (got != 1 || word != GO) _exit(EXIT_NOT_RELEASED);
    close(gate);
    execvp(argv[0], argv.data());
    int err = errno;
    fprintf(stderr, "quelvarkctl: cannot run %s: %s\n", printable(argv[0]).c_str(), strerror(err));
    _exit(err == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN);
}

// While the program runs, quelvarkctl passes every signal on to it, so as to live on to untag
// it, but: those that cannot be caught; SIGCHLD, the program's end; SIGPIPE, ignored so that a
// write to a peer gone fails; what the terminal sends the whole foreground group (INT and QUIT
// ignored here, WINCH by default); job control, which stops and continues the whole group (a
// shell sees a job stop only when quelvarkctl stops); and quelvarkctl's own faults, aborts and
// limits, none of the program's (and a handler returning from a fault runs it again).
void guard_signals(pid_t child) {
    constexpr int KEPT[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGPIPE, SIGINT,  SIGQUIT, SIGWINCH,
                            SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGSEGV, SIGBUS,  SIGFPE,
                            SIGILL,  SIGTRAP, SIGSYS,  SIGABRT, SIGXCPU, SIGXFSZ};
    running_child = child;
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE})
        signal(sig, SIG_IGN);
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    // The C library keeps a few real-time signals below SIGRTMIN for itself and refuses them.
    for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (std::find(std::begin(KEPT), std::end(KEPT), sig) == std::end(KEPT))
            sigaction(sig, &forward, nullptr);
}

// Waits until the child has ended, unreaped: its pid cannot be reused yet, and a daemon that
// lets users untag only their own processes lets anyone untag an ended one, so a program that
// ran setuid (or changed its user) is untagged too. Signals stop being passed on from here.
void wait_until_ended(pid_t child) {
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0)
        if (errno != EINTR) break;
    running_child = 0;
}

// Reaps the ended child: its exit status as a shell reports it, 128+N when signal N ended it.
int reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return CTL_EXIT_NO_REPLY;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Tags `child` (and sets the mode) on a session that is closed again before the child runs.
// Under --strict, a TAG not done is the caller's to report, as the reason it refuses; one
// only queued counts as refused, for the program would run untagged until the kernel returns.
request_outcome tag_child(const command_line& line, const process_pidfd& child) {
    const std::string untagged = "pid " + std::to_string(child.naming.pid) + " runs untagged";
    const std::string& agent = line.operands.front();
    const std::string request =
        std::string(TAG_PREFIX) + std::to_string(child.naming.pid) + " " + agent;
    request_outcome tag;
    std::optional<daemon_session> session = daemon_session::open(line, tag);
    // A PONG is no answer to a TAG: the program is not taken for tagged on it.
    if (session)
        tag = session->outcome_of(
            request,
            quelvark_tag_pidfd(session->for_call(), child.fd, child.naming.pid, agent.c_str()),
            &child.naming, std::nullopt, false);
    if (line.strict && tag.result == fate::queued)
        tag = {fate::queued, CTL_EXIT_REFUSED, true, tag.reply,
               "the kernel is unreachable; the daemon only queued '" + printable(request) + "'"};
    if (line.strict && tag.result != fate::done) return tag;
    report(request, tag, report_form::warning, untagged);
    if (!line.mode.empty() && (tag.result == fate::done || tag.result == fate::queued)) {
        const std::string mode = std::string(MODE_PREFIX) + line.mode;
        report(mode,
               session->outcome_of(mode, quelvark_mode(session->for_call(), line.mode.c_str()),
                                   nullptr, std::nullopt, false),
               report_form::warning, "the mode stays as it was");
    }
    return tag;
}

// After a refusal the program never ran, and a queued UNTAG, which only withdraws the queued
// TAG, needs no note.
void untag_child(const command_line& line, const process_pidfd& child, bool program_ran) {
    const std::string warning = "pid " + std::to_string(child.naming.pid) + " may still be tagged";
    const std::string request = std::string(UNTAG_PREFIX) + std::to_string(child.naming.pid);
    request_outcome untag;
    if (std::optional<daemon_session> session = daemon_session::open(line, untag))
        untag = session->outcome_of(
            request, quelvark_untag_pidfd(session->for_call(), child.fd, child.naming.pid),
            &child.naming, std::nullopt, false);
    if (program_ran || untag.result != fate::queued)
        report(request, untag, report_form::warning, warning);
}
} // namespace

int command_run(const command_line& line, const command_info&) {
    std::vector<std::string> program = line.program;
    std::vector<char*> argv(program.size() + 1); // ended by a null pointer
    std::transform(program.begin(), program.end(), argv.begin(),
                   [](std::string& word) { return word.data(); });

    int gate[2];
    const bool piped = pipe2(gate, O_CLOEXEC) == 0;
    fflush(nullptr);
    pid_t child = piped ? fork() : -1;
    if (child < 0) {
        print_error(std::string(piped ? "fork: " : "pipe: ") + strerror(errno));
        return CTL_EXIT_UNREACHABLE;
    }
    if (child == 0) {
        close(gate[1]);
        child_side(gate[0], argv);
    }
    close(gate[0]);
    guard_signals(child);
    // Opened while the child is held before its exec and kept until it is reaped, so that the
    // TAG and the UNTAG both name this child and no other.
    const process_pidfd child_pidfd(child);

    request_outcome tag = tag_child(line, child_pidfd);
    const bool refused = line.strict && tag.result != fate::done;
    if (refused) {
        print_error("not running " + printable(program[0]) +
                    " untagged (--strict): " + tag.problem);
    } else {
        ssize_t sent = write(gate[1], &GO, 1);
        (void)sent; // a child gone already (killed while it waited) shows in its status below
    }
    close(gate[1]); // refused: the child ends without running the program
    wait_until_ended(child);
    // Refused, a TAG that may yet take effect is withdrawn.
    if (refused ? tag.result == fate::unknown || tag.result == fate::queued
                : tag.result != fate::not_taken)
        untag_child(line, child_pidfd, !refused);
    int status = reap(child);
    return refused ? tag.exit_status : status;
}
