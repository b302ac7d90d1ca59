// The request path in process and without threads: a client's bytes cut into request lines as
// the connection cuts them, each executed by the request step over the daemon's state, with the
// kernel as control files in a scratch directory on tmpfs, switched between states, and the
// idle tick between connections. No socket: the peer's identity and the descriptors a line
// carries are handed to the step as the connection would hand them.
//
// An input is one or more connections, each begun by a scene byte; a line that starts with
// "%%" ends one connection and begins the next (at most 16). The scene byte sets:
//   bits 0-2  the kernel (fuzz_support.h): 0 reachable, 1 writes fail, 2 gone, 3 odd status,
//             4 refuses payloads, 5 (and 6, 7) a kernel whose status text the input writes
//   bit 3     an idle tick before the connection: the agents re-read, the queue replayed; with
//             kernel 5, the connection's bytes are not requests but that kernel's new status
//             text, which the tick reads
//   bit 4     each TAG and UNTAG line carries descriptors, by turns: none, a pidfd of this
//             process, a pidfd of a reaped child, a pipe's end (no pidfd), two; with kernel 5's
//             new status text, the text is repeated past STATUS_TEXT_MAX bytes
//   bits 5-7  the peer: checked by the owner policy, an administrator, in the daemon's pid
//             namespace (and then its real uid is the fuzzer's own)
// At the end the kernel comes back reachable and a last tick replays. Each input starts from a
// fresh daemon state.
//
// Checks beyond the sanitizers, at each request: QUIT alone closes the connection and leaves no
// reply; every other reply is a line or, for STATUS and PENDING, lines, that begins OK, ERR or
// PONG, within REPLY_MAX; a line that is no request is answered as one; STATUS gives the kernel's
// text whole (up to its first NUL) or says it is unreachable; PENDING lists what the queue holds;
// an action answered OK was taken by a kernel that takes writes, with the payload it names
// (TAG's agent as the table resolves it); one answered "queued" is the queue's newest, of the
// request's kind, from a kernel whose writes fail; one answered "queue full" came from a user
// while the queue is full of administrators' actions, and left the queue as it was; a refused
// payload comes only from the kernel that refuses them; the pidfd an action answered "queued"
// came with is held by the queue's newest action, and the one an action answered "queue full"
// came with is closed or left to the caller; with any other reply the step leaves it alone.
// At each refresh the table is what the parser reads in the first STATUS_TEXT_MAX bytes of the
// status text. At the end: the queue is empty or stopped at a TAG whose agent the kernel no
// longer lists, and no descriptor is left open.

#include "commands.h"
#include "daemon_state.h"
#include "fuzz_support.h"
#include "kernel_dir.h"
#include "line_framing.h"
#include "pending.h"
#include "process.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The kernel whose status text the input writes; it takes every write.
constexpr unsigned INPUT_STATUS = KERNEL_STATES;
std::string input_kernel_dir;
std::string input_kernel_status; // as last written

// The descriptors a line carries by turns (bit 4); each line gets copies.
line_descriptors descriptors_for_turn(size_t turn) {
    const sample_descriptors& to_carry = descriptors_to_carry();
    switch (turn % 5) {
    case 1:
        return {dup(to_carry.own_pidfd), 1};
    case 2:
        return {dup(to_carry.reaped_pidfd), 1};
    case 3:
        return {dup(to_carry.pipe_end), 1};
    case 4:
        return {dup(to_carry.own_pidfd), 2};
    default:
        return {};
    }
}

std::string_view status_of(unsigned kernel) {
    return kernel == INPUT_STATUS ? input_kernel_status : scratch_kernels()[kernel].status;
}

const char* dir_of(unsigned kernel) {
    return kernel == INPUT_STATUS ? input_kernel_dir.c_str()
                                  : scratch_kernels()[kernel].dir.c_str();
}

// The text up to its first NUL.
std::string_view up_to_nul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// What the parser reads in each kernel's status text, as one refresh reads it: the table every
// refresh of that kernel must agree with.
agent_table expected_tables[INPUT_STATUS + 1];

void expect_table_of(unsigned kernel) {
    agent_table& expected = expected_tables[kernel];
    expected.n_agents =
        parse_status_text(status_of(kernel).substr(0, STATUS_TEXT_MAX), expected.agents);
}

void idle_tick(daemon_state& state, unsigned kernel) {
    refresh_agents(state.kernel, state.log);
    if (!state.kernel.kernel_ok) return;
    const agent_table& expected = expected_tables[kernel];
    const agent_table& table = state.kernel.table;
    if (table.n_agents != expected.n_agents)
        fail("the refresh and the parser disagree on the count");
    for (size_t i = 0; i < expected.n_agents; ++i)
        if (table.agents[i].id != expected.agents[i].id ||
            strcmp(table.agents[i].name, expected.agents[i].name) != 0 ||
            strcmp(table.agents[i].role, expected.agents[i].role) != 0)
            fail("the refresh and the parser disagree on an agent");
    if (state.pending.q_count > 0) drain_queue(state.pending, state.kernel, state.log);
}

// Each kernel's `tag` file, held open to read what the last TAG wrote (at offset 0).
int tag_files[INPUT_STATUS + 1];

void open_tag_files() {
    for (unsigned kernel = 0; kernel <= INPUT_STATUS; ++kernel)
        tag_files[kernel] = kernel == WRITES_FAIL || kernel == GONE || kernel == REFUSES_PAYLOADS
                                ? -1
                                : open((std::string(dir_of(kernel)) + "/" + TAG_FILE).c_str(),
                                       O_RDONLY | O_CLOEXEC);
}

// Whether the last TAG written to the kernel began with `payload`.
NO_COVERAGE_FEEDBACK bool last_tag_payload_starts_with(unsigned kernel, std::string_view payload) {
    char buf[64];
    ssize_t got = pread(tag_files[kernel], buf, sizeof buf, 0);
    if (got < 0) fail("a tag file cannot be read");
    return std::string_view(buf, static_cast<size_t>(got)).starts_with(payload);
}

NO_COVERAGE_FEEDBACK bool is_request_word(std::string_view text) {
    return text.starts_with(TAG_PREFIX) || text.starts_with(UNTAG_PREFIX) ||
           text.starts_with(MODE_PREFIX) || text == STATUS_REQUEST || text == PING_REQUEST ||
           text == PENDING_REQUEST || text == QUIT_REQUEST;
}

// What the step did with one request line, checked against what it answered.
NO_COVERAGE_FEEDBACK void check_reply(const daemon_state& state, const peer_identity& peer,
                                      unsigned kernel, std::string_view text,
                                      const reply_text& reply, size_t queued_before, int carried_fd,
                                      const line_descriptors& sent) {
    std::string_view got = reply.view();
    if (got.empty() || got.size() > REPLY_MAX || got.back() != '\n') fail("a reply is no line");
    if (!got.starts_with("OK") && !got.starts_with(REFUSAL_WORD) && got != PONG_REPLY)
        fail("a reply begins with neither OK, ERR nor PONG");
    if (!is_request_word(text) && got != UNKNOWN_COMMAND_REPLY)
        fail("a line that is no request was taken for one");
    const pending_queue& pending = state.pending;
    if (pending.q_count > QUEUE_LEN) fail("the queue holds more than it can");

    if (text == STATUS_REQUEST) {
        bool as_expected;
        if (kernel == GONE) {
            fixed_text<64> unreachable;
            unreachable << "ERR kernel unreachable (split-brain, " << pending.q_count
                        << " queued)\n";
            as_expected = got == unreachable.view();
        } else {
            std::string_view status = up_to_nul(status_of(kernel).substr(0, STATUS_TEXT_MAX));
            as_expected =
                got.size() == STATUS_REPLY_HEAD.size() + status.size() + STATUS_REPLY_TAIL.size() &&
                got.starts_with(STATUS_REPLY_HEAD) && got.ends_with(STATUS_REPLY_TAIL) &&
                got.substr(STATUS_REPLY_HEAD.size(), status.size()) == status;
        }
        if (!as_expected) fail("STATUS did not give the kernel's text");
    } else if (text == PENDING_REQUEST) {
        size_t lines = 0;
        for (char c : got)
            lines += c == '\n';
        if (!got.starts_with(PENDING_REPLY_HEAD) || !got.ends_with(PENDING_REPLY_TAIL) ||
            lines != pending.q_count + 2)
            fail("PENDING did not list the queue");
    }

    bool action = text.starts_with(TAG_PREFIX) || text.starts_with(UNTAG_PREFIX) ||
                  text.starts_with(MODE_PREFIX);
    if (!action) return;
    if (got == OK_REPLY) {
        if (kernel == WRITES_FAIL || kernel == GONE || !state.kernel.kernel_ok)
            fail("an action answered OK by a kernel that takes no write");
        // A TAG or UNTAG that carried a pidfd names its process by it, not by its number.
        if (text.starts_with(TAG_PREFIX) && sent.count == 0 && kernel != REFUSES_PAYLOADS) {
            std::optional<tag_args> args = parse_tag_args(text.substr(TAG_PREFIX.size()));
            fixed_text<32> payload;
            payload << args->pid << ' ' << resolve_agent(state.kernel.table, args->agent.text);
            if (!last_tag_payload_starts_with(kernel, payload.view()))
                fail("a TAG answered OK wrote another payload");
        }
    } else if (got == QUEUED_REPLY) {
        if ((kernel != WRITES_FAIL && kernel != GONE) || state.kernel.kernel_ok)
            fail("an action queued by a kernel that takes writes");
        if (pending.q_count == 0 || pending.q_count < std::min(queued_before + 1, QUEUE_LEN))
            fail("an action answered queued is not in the queue");
        const kernel_action& newest = pending_at(pending, pending.q_count - 1).action;
        const action_text described = describe_action(newest);
        std::string_view verb = described.text;
        if (!text.starts_with(verb.substr(0, verb.find(' ') + 1)))
            fail("the queue's newest action is not of the request's kind");
    } else if (got == QUEUE_FULL_REPLY) {
        if ((kernel != WRITES_FAIL && kernel != GONE) || state.kernel.kernel_ok)
            fail("an action refused as queue full by a kernel that takes writes");
        // Only a user's action is refused, and only when no queued action is a user's.
        if (!peer.judged_by_owner_policy || peer.admin || queued_before != QUEUE_LEN ||
            pending.q_count != QUEUE_LEN)
            fail("an action refused as queue full when the queue could make room");
        for (size_t index = 0; index < QUEUE_LEN; ++index)
            if (!pending_at(pending, index).by_administrator)
                fail("an action refused as queue full while a user's action was queued");
    } else if (got == KERNEL_REFUSED_REPLY) {
        if (kernel != REFUSES_PAYLOADS) fail("a payload refused by a kernel that takes them");
    }
    // The step takes a carried pidfd (sets sent.fd to -1) only to hand it to the pending queue,
    // which holds it with the action it queues, the newest, or closes it when it refuses the
    // action. Nothing between that close and this check opens a descriptor, so a carried
    // descriptor's number still open here is the descriptor itself.
    if (carried_fd < 0) return;
    const bool taken = sent.fd < 0;
    if (got == QUEUED_REPLY) {
        if (!taken) fail("an action queued without the pidfd it came with");
        if (pending_at(pending, pending.q_count - 1).pidfd != carried_fd)
            fail("a carried descriptor was kept but not by the newest queued action");
    } else if (taken) {
        if (got != QUEUE_FULL_REPLY)
            fail("a carried descriptor was taken by an action neither queued nor refused as "
                 "queue full");
        if (fcntl(carried_fd, F_GETFD) != -1 || errno != EBADF)
            fail("a carried descriptor refused by a full queue was left open");
    }
}

// One connection in `scene`, as described at the top; `bytes` are its request lines.
void serve_connection(daemon_state& state, uint8_t scene, std::string_view bytes) {
    unsigned kernel = std::min(scene & 7u, INPUT_STATUS);
    use_proc_base(state.kernel, dir_of(kernel));
    if (scene & 0x08) {
        if (kernel == INPUT_STATUS) {
            input_kernel_status = bytes;
            // Repeated past what one read takes, so that the refresh meets a text it must cut.
            while ((scene & 0x10) && !bytes.empty() &&
                   input_kernel_status.size() <= STATUS_TEXT_MAX)
                input_kernel_status += bytes;
            write_file(input_kernel_dir + "/" + STATUS_FILE, input_kernel_status);
            expect_table_of(INPUT_STATUS);
            idle_tick(state, INPUT_STATUS);
            return;
        }
        idle_tick(state, kernel);
    }
    peer_identity peer;
    peer.judged_by_owner_policy = scene & 0x20;
    peer.admin = peer.judged_by_owner_policy && (scene & 0x40);
    peer.uid = peer.admin ? 0 : 65534;
    peer.in_daemon_namespace = scene & 0x80;
    if (peer.in_daemon_namespace) peer.real_uid = getuid();
    const bool carrying = scene & 0x10;
    size_t turn = 0;
    static reply_text reply;

    while (!bytes.empty()) {
        size_t length = next_line_length(bytes, true);
        std::string_view text = request_text(bytes.substr(0, length));
        bytes.remove_prefix(length);
        if (text.empty()) continue;
        bool names_a_process = text.starts_with(TAG_PREFIX) || text.starts_with(UNTAG_PREFIX);
        line_descriptors sent =
            carrying && names_a_process ? descriptors_for_turn(turn++) : line_descriptors{};
        const int carried_fd = sent.fd;
        const size_t queued_before = state.pending.q_count;
        after_request after = execute_request(state, peer, text, sent, reply);
        if ((after == after_request::close) != (text == QUIT_REQUEST))
            fail("a connection closed by another request than QUIT");
        if (after == after_request::close) {
            if (sent.fd >= 0) close(sent.fd);
            return;
        }
        check_reply(state, peer, kernel, text, reply, queued_before, carried_fd, sent);
        if (sent.fd >= 0) close(sent.fd);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch_kernels();
    input_kernel_dir = scratch_dir() + "/input-status";
    input_kernel_status = scratch_kernels()[REACHABLE].status;
    KernelDir(input_kernel_dir, input_kernel_status);
    open_tag_files();
    descriptors_to_carry(); // made before the first input, so not taken for a leak
    for (unsigned kernel = 0; kernel <= INPUT_STATUS; ++kernel)
        expect_table_of(kernel);
    return 0;
}

// The state each input starts from, the daemon's as it starts: it has read its kernel once,
// and, run as root, trusts only a kernel directory that no user but root controls (the
// fuzzer's are). Its log lines are the journal's, with their priority and no time stamp.
void start_like_the_daemon(daemon_state& state) {
    state = {};
    state.log.to_journal = true;
    use_proc_base(state.kernel, dir_of(REACHABLE));
    state.kernel.root_directory_required = geteuid() == 0;
    idle_tick(state, REACHABLE);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::bitset<DESCRIPTORS_WATCHED> descriptors_before = low_descriptors_open();
    static daemon_state state;
    start_like_the_daemon(state);
    for_each_connection(input, [](int, uint8_t scene, std::string_view bytes) {
        serve_connection(state, scene, bytes);
    });

    // The kernel is back, reachable; an idle tick replays what it can.
    use_proc_base(state.kernel, dir_of(REACHABLE));
    if (input_kernel_status != status_of(REACHABLE)) {
        // The input's kernel is reachable too: restored for the next input.
        input_kernel_status = status_of(REACHABLE);
        write_file(input_kernel_dir + "/" + STATUS_FILE, input_kernel_status);
        expect_table_of(INPUT_STATUS);
    }
    idle_tick(state, REACHABLE);
    if (state.pending.q_count > 0 && !stopped_at_unknown_agent(state))
        fail("an action was left in the queue with the kernel back");
    clear_pending(state.pending);
    state.kernel.directory = {}; // the kernel directory the state holds open is no leak
    if (low_descriptors_open() != descriptors_before) fail("a descriptor was left open");
    return 0;
}
