#include "commands.h"

#include "agent_table.h"
#include "command_args.h"
#include "connection.h"
#include "kernel_files.h"
#include "log_line.h"
#include "pending_queue.h"

#include <cstdarg>
#include <cstdio>
#include <optional>

namespace {
constexpr std::string_view OK_REPLY = "OK\n";

// Queues the action whose write failed and tells the client so.
void queue_for_replay(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void queue_for_replay(int fd, const char* fmt, ...) {
    char action[ACTION_TEXT_MAX];
    va_list args;
    va_start(args, fmt);
    vsnprintf(action, sizeof action, fmt, args);
    va_end(args);
    queue_action(action);
    reply(fd, "OK queued (split-brain)\n");
}

bool is_mode_name(std::string_view word) {
    return word == "phone" || word == "gaming";
}
} // namespace

void handle_tag(int fd, std::string_view args) {
    std::optional<tag_args> parsed = parse_tag_args(args);
    if (!parsed || parsed->pid <= 0) {
        reply(fd, "ERR bad args (want: TAG <pid> <agent>)\n");
        return;
    }
    int32_t pid = parsed->pid;
    const char* agent = parsed->agent.text;
    int agent_id = resolve_agent(agent);
    if (agent_id < 0) {
        replyf(fd, "ERR unknown agent '%s'\n", agent);
        return;
    }
    char payload[64];
    snprintf(payload, sizeof payload, "%d %d", pid, agent_id);
    if (proc_write("tag", payload) != 0) {
        queue_for_replay(fd, "TAG %d %s", pid, agent);
        return;
    }
    log_line("tagged pid %d -> agent %d (%s)", pid, agent_id, agent);
    drop_superseded_pid(pid);
    reply(fd, OK_REPLY);
}

void handle_untag(int fd, std::string_view args) {
    std::optional<int32_t> pid = parse_untag_args(args);
    if (!pid || *pid <= 0) {
        reply(fd, "ERR bad args (want: UNTAG <pid>)\n");
        return;
    }
    char payload[32];
    snprintf(payload, sizeof payload, "%d", *pid);
    if (proc_write("untag", payload) != 0) {
        queue_for_replay(fd, "UNTAG %d", *pid);
        return;
    }
    log_line("untagged pid %d", *pid);
    drop_superseded_pid(*pid);
    reply(fd, OK_REPLY);
}

void handle_mode(int fd, std::string_view args) {
    std::optional<arg_word> mode = parse_mode_args(args);
    if (!mode) {
        reply(fd, "ERR bad args (want: MODE <name>)\n");
        return;
    }
    if (!is_mode_name(mode->text)) {
        replyf(fd, "ERR unknown mode '%s' (want phone|gaming)\n", mode->text);
        return;
    }
    if (proc_write("mode", mode->text) != 0) {
        queue_for_replay(fd, "MODE %s", mode->text);
        return;
    }
    log_line("mode -> %s", mode->text);
    drop_superseded_mode();
    reply(fd, OK_REPLY);
}

void handle_status(int fd) {
    char text[STATUS_BUFFER];
    if (proc_read("status", text, sizeof text) < 0) {
        replyf(fd, "ERR kernel unreachable (split-brain, %d queued)\n", q_count);
        return;
    }
    static_assert(STATUS_BUFFER + sizeof "OK\n\nEND\n" <= REPLY_MAX);
    replyf(fd, "OK\n%s\nEND\n", text);
}
