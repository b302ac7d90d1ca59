#include "ctl_reply.h"

#include "wire_protocol.h"

#include <charconv>
#include <cstring>

reply_kind classify_reply(std::string_view line) {
    if (line == reply_line(QUEUED_REPLY)) return reply_kind::queued;
    if (line == "OK" || line.starts_with("OK ")) return reply_kind::ok;
    if (line == reply_line(PONG_REPLY)) return reply_kind::pong;
    if (line == "ERR" || line.starts_with("ERR ")) return reply_kind::refused;
    return reply_kind::unexpected;
}

int exit_status_for(reply_kind kind) {
    switch (kind) {
    case reply_kind::ok:
    case reply_kind::queued:
    case reply_kind::pong:
        return CTL_EXIT_OK;
    case reply_kind::refused:
        return CTL_EXIT_REFUSED;
    case reply_kind::unexpected:
        break;
    }
    return CTL_EXIT_NO_REPLY;
}

std::optional<std::string_view> status_reply_text(std::string_view reply) {
    constexpr std::string_view head = STATUS_REPLY_HEAD;
    constexpr std::string_view tail = STATUS_REPLY_TAIL;
    if (reply.size() < head.size() + tail.size() || !reply.starts_with(head) ||
        !reply.ends_with(tail))
        return std::nullopt;
    return reply.substr(head.size(), reply.size() - head.size() - tail.size());
}

std::optional<size_t> queued_while_unreachable(std::string_view line) {
    constexpr std::string_view reply = STATUS_UNREACHABLE_REPLY;
    constexpr std::string_view count = "%zu";
    constexpr std::string_view before = reply.substr(0, reply.find(count));
    constexpr std::string_view after = reply_line(reply.substr(reply.find(count) + count.size()));
    if (line.size() <= before.size() + after.size() || !line.starts_with(before) ||
        !line.ends_with(after))
        return std::nullopt;
    std::string_view digits =
        line.substr(before.size(), line.size() - before.size() - after.size());
    size_t queued = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), queued);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return queued;
}

std::optional<std::string> process_refusal(std::string_view line, const process_naming& naming) {
    const std::string process = "process " + std::to_string(naming.pid);
    if (line == reply_line(NO_SUCH_PROCESS_REPLY)) return process + " has ended";
    if (line != reply_line(PID_NAMESPACE_REPLY)) return std::nullopt;
    if (naming.by_pidfd)
        return "the daemon cannot see " + process + " (it runs in another pid namespace)";
    // By its number, which the daemon takes only from a client in its own pid namespace.
    return "the daemon cannot take " + process +
           " by its number from another pid namespace, and no pidfd of it could be opened: " +
           strerror(naming.pidfd_error);
}
