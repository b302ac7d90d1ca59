#include "fuzz_support.h"

#include "agent_fixtures.h"
#include "kernel.h"
#include "kernel_dir.h"
#include "pending.h"
#include "process.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
std::string made_dir;

void remove_scratch_dir() {
    std::error_code ignored;
    fs::remove_all(made_dir, ignored);
}

// Agents renumbered, odd spacing, a name of exactly WORD_MAX bytes, one too long, lines that are
// not agents, and more agent lines than the table holds.
constexpr std::string_view ODD_STATUS_TEXT =
    "mode: phone\n"
    "\t7   paintr\trole=render extra words\r\n"
    "+8 MIRA role= worker\n"
    "-1 negative role=x\n"
    "99999999999 huge role=y\n"
    "9 abcdefghijklmnopqrstuvwxyz01234 role=long\n"
    "10 abcdefghijklmnopqrstuvwxyz012345678 role=longer\n"
    "11 noroleword\n"
    "12 a role=b\n13 c role=d\n14 e role=f\n15 g role=h\n16 i role=j\n"
    "17 k role=l\n18 m role=n\n19 o role=p\n20 q role=r\n21 s role=t\n22 u role=v\n"
    "tags: 812 2\n";

// The clear_refs file of a child that has exited and is never reaped: it refuses as invalid
// (EINVAL) every payload but a number from 1 to 5, which it takes and, the child having no
// memory left, acts on nowhere. (This process's own clear_refs would take those numbers by
// walking all of its page tables, ASan's shadow included: far slower than the write itself.)
std::string zombie_clear_refs() {
    pid_t child = fork();
    if (child < 0) abort();
    if (child == 0) _exit(0);
    // The child is a zombie once it has exited; until then its clear_refs would act on it.
    siginfo_t exited{};
    if (waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOWAIT) != 0) abort();
    return "/proc/" + std::to_string(child) + "/clear_refs";
}

std::array<scratch_kernel, KERNEL_STATES> make_kernels() {
    std::array<scratch_kernel, KERNEL_STATES> kernels;
    const std::string refusing_file = zombie_clear_refs();
    const char* names[KERNEL_STATES] = {"reachable", "writes-fail", "gone", "odd-status",
                                        "refuses-payloads"};
    for (unsigned state = 0; state < KERNEL_STATES; ++state) {
        scratch_kernel& kernel = kernels[state];
        kernel.dir = scratch_dir() + "/" + names[state];
        if (state == GONE) continue;
        kernel.status = state == ODD_STATUS ? ODD_STATUS_TEXT : THREE_AGENTS;
        // Each write lands at offset 0, so the written files never grow past one payload.
        const KernelDir made(kernel.dir, kernel.status);
        for (const char* name : WRITTEN_FILE_NAMES) {
            if (state == WRITES_FAIL)
                made.refuse_writes(name);
            else if (state == REFUSES_PAYLOADS)
                make_symlink(made.file(name), refusing_file.c_str());
        }
    }
    return kernels;
}
} // namespace

const std::string& scratch_dir() {
    if (made_dir.empty()) {
        char shm[] = "/dev/shm/quelvark-fuzz.XXXXXX";
        char tmp[] = "/tmp/quelvark-fuzz.XXXXXX";
        const char* made = mkdtemp(shm);
        if (made == nullptr) made = mkdtemp(tmp);
        if (made == nullptr) {
            perror("mkdtemp");
            abort();
        }
        made_dir = made;
        atexit(remove_scratch_dir);
    }
    return made_dir;
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        abort();
    }
}

void make_symlink(const std::string& path, const char* target) {
    std::error_code ignored;
    fs::remove(path, ignored);
    fs::create_symlink(target, path);
}

const std::array<scratch_kernel, KERNEL_STATES>& scratch_kernels() {
    static const std::array<scratch_kernel, KERNEL_STATES> kernels = make_kernels();
    return kernels;
}

size_t open_descriptors() {
    size_t count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds))
            ++count;
        closedir(fds);
    }
    return count;
}

std::bitset<DESCRIPTORS_WATCHED> low_descriptors_open() {
    pollfd fds[DESCRIPTORS_WATCHED];
    for (int fd = 0; fd < DESCRIPTORS_WATCHED; ++fd)
        fds[fd] = {fd, 0, 0};
    if (poll(fds, DESCRIPTORS_WATCHED, 0) < 0) abort();
    std::bitset<DESCRIPTORS_WATCHED> open;
    for (int fd = 0; fd < DESCRIPTORS_WATCHED; ++fd)
        open[fd] = !(fds[fd].revents & POLLNVAL);
    return open;
}

const sample_descriptors& descriptors_to_carry() {
    static const sample_descriptors made = [] {
        sample_descriptors d;
        d.own_pidfd = open_pidfd(getpid());
        pid_t child = fork();
        if (child == 0) _exit(0);
        if (child < 0) abort();
        d.reaped_pidfd = open_pidfd(child);
        waitpid(child, nullptr, 0);
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) abort();
        close(pipe_fds[1]);
        d.pipe_end = pipe_fds[0];
        if (d.own_pidfd < 0 || d.reaped_pidfd < 0) abort();
        return d;
    }();
    return made;
}

bool stopped_at_unknown_agent(const daemon_state& state) {
    const kernel_action& head = pending_at(state.pending, 0).action;
    return head.kind == action_kind::tag && resolve_agent(state.kernel.table, head.word.text) <= 0;
}
