/*
 * Sorts daemon replies into kinds, turns kinds into exit statuses, and words the refusals that
 * concern a process. The kind rests on libquelvark's result code, with the line's text consulted
 * only to tell PONG from OK.
 */
#include "ctl_reply.h"

#include "wire_protocol.h"

#include <cstring>

reply_kind kind_of_reply(quelvark_result result, std::string_view line) {
    if (result == QUELVARK_QUEUED) return reply_kind::queued;
    if (result == QUELVARK_OK)
        return line == reply_line(PONG_REPLY) ? reply_kind::pong : reply_kind::ok;
    if (quelvark_is_refusal(result)) return reply_kind::refused;
    return reply_kind::unexpected;
}

reply_kind classify_reply(std::string_view line) {
    return kind_of_reply(quelvark_reply_result(line.data(), line.size()), line);
}

int exit_status_for(reply_kind kind) {
    switch (kind) {
    case reply_kind::ok:
    case reply_kind::queued:
    case reply_kind::pong:
        return CTL_EXIT_OK;
    case reply_kind::refused:
        return CTL_EXIT_REFUSED;
    // An unexpected reply leaves the request's effect unknown, so it shares the status for no
    // reply.
    case reply_kind::unexpected:
        break;
    }
    return CTL_EXIT_NO_REPLY;
}

std::optional<std::string> process_refusal(std::string_view line, const process_naming& naming) {
    const std::string process = "process " + std::to_string(naming.pid);
    if (line == reply_line(NO_SUCH_PROCESS_REPLY)) return process + " has ended";
    // With nullopt the caller falls back to the daemon's own line, as outcome_of does.
    if (line != reply_line(PID_NAMESPACE_REPLY)) return std::nullopt;
    // The same refusal has two causes: a pidfd was sent but did not help, or only the number went,
    // and then pidfd_error says why.
    if (naming.by_pidfd)
        return "the daemon cannot see " + process + " (it runs in another pid namespace)";
    // By its number, which the daemon takes only from a client in its own pid namespace.
    return "the daemon cannot take " + process +
           " by its number from another pid namespace, and no pidfd of it could be opened: " +
           strerror(naming.pidfd_error);
}
