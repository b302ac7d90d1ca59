/*
 * Turns the service manager's environment variables into a datagram socket and an address, then
 * sends notices through them. open_notifier reads the environment and fills a service_notifier;
 * both senders work on that record and do nothing while its socket is invalid, so callers need no
 * check of their own. The senders share one flag, so after the first failure of either, later ones
 * go unlogged.
 */
#include "notify.h"

#include "field_scanner.h"
#include "unix_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stddef.h>
#include <unistd.h>

std::optional<notify_address> parse_notify_socket(std::string_view value) {
    if (value.empty() || (value.front() != '/' && value.front() != '@')) return std::nullopt;
    notify_address to;
    to.address.sun_family = AF_UNIX;
    bool abstract = value.front() == '@';
    // A path needs room for its terminating NUL; an abstract name is counted, not terminated.
    if (abstract ? value.size() > sizeof to.address.sun_path
                 : value.size() >= sizeof to.address.sun_path)
        return std::nullopt;
    if (abstract && value.size() == 1) return std::nullopt;
    // A path with a NUL in it would name a shorter path than the variable says.
    if (value.find('\0') != std::string_view::npos) return std::nullopt;
    memcpy(to.address.sun_path, value.data(), value.size());
    if (abstract) to.address.sun_path[0] = '\0';
    // The length counts the family field (two bytes on Linux), then the value: "@ab" gives 2 + 3 =
    // 5, the leading NUL standing where "@" was, and "/run/n" gives 2 + 6 + 1 = 9 with its
    // terminator, which the zeroed array already holds.
    to.length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
    return to;
}

std::optional<uint64_t> parse_watchdog_usec(const char* usec, const char* pid, pid_t self) {
    if (usec == nullptr) return std::nullopt;
    std::optional<int64_t> interval = whole_unsigned_decimal(usec);
    if (!interval || *interval == 0) return std::nullopt;
    // Without a pid the interval holds for whichever process reads it; a pid that does not parse
    // is treated like another process's, and there is no watchdog.
    if (pid != nullptr) {
        std::optional<pid_t> watched = whole_number<pid_t>(pid);
        if (!watched || *watched != self) return std::nullopt;
    }
    return static_cast<uint64_t>(*interval);
}

service_notifier open_notifier(daemon_log& log) {
    service_notifier notifier;
    const char* socket_name = getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr) return notifier;
    std::optional<notify_address> to = parse_notify_socket(socket_name);
    if (!to) {
        log_line(log, log_priority::warning, log_event::NOTIFY_SOCKET_UNUSABLE, socket_name);
        return notifier;
    }
    notifier.socket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!notifier.socket.valid()) {
        log_call_failed(log, log_priority::warning, "socket", errno);
        return notifier;
    }
    // Every earlier return leaves the socket invalid and so the notifier inactive; an address that
    // was not filled in is never sent to.
    notifier.to = *to;
    notifier.watchdog_usec =
        parse_watchdog_usec(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid()).value_or(0);
    return notifier;
}

bool notify_with_descriptor(service_notifier& notifier, daemon_log& log, std::string_view message,
                            int fd) {
    if (!notifier.active()) return false;
    // With MSG_DONTWAIT a full receiver queue is an error at once, where a blocking send would
    // hold up the caller.
    if (send_with_descriptor(notifier.socket.get(), message, fd, MSG_NOSIGNAL | MSG_DONTWAIT,
                             &notifier.to.address, notifier.to.length) >= 0)
        return true;
    if (!notifier.send_failure_logged)
        log_call_failed(log, log_priority::warning, "sendmsg", errno);
    notifier.send_failure_logged = true;
    return false;
}

void notify(service_notifier& notifier, daemon_log& log, std::string_view message) {
    if (!notifier.active()) return;
    if (sendto(notifier.socket.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&notifier.to.address), notifier.to.length) >= 0)
        return;
    if (!notifier.send_failure_logged) log_call_failed(log, log_priority::warning, "sendto", errno);
    notifier.send_failure_logged = true;
}
