#pragma once

#include "log.h"
#include "owned_fd.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// The service manager's notices (systemd's notify protocol, without libsystemd): one datagram
// of "NAME=value" lines to the socket named by $NOTIFY_SOCKET. Where the variable is unset (a
// plain start, Android's init) nothing is made and nothing sent, not even a system call.
//
// The daemon sends READY=1 once it listens, STOPPING=1 when its loop ends, and, when the manager
// watches it ($WATCHDOG_USEC, for this process if $WATCHDOG_PID is set), WATCHDOG=1 from the
// loop's own tick (event_loop.h), so that a loop that is stopped or wedged stops sending.

// Where the notices go: a socket path, or an abstract address ("@name" in the variable).
struct notify_address {
    sockaddr_un address{};
    socklen_t length = 0;
};

// $NOTIFY_SOCKET's value as an address: an absolute path, or "@" and an abstract name; nothing
// for an empty value, any other form (a relative path, a vsock address) or one too long for
// sun_path.
std::optional<notify_address> parse_notify_socket(std::string_view value);

// The watchdog's interval in microseconds from $WATCHDOG_USEC and $WATCHDOG_PID (each null
// when unset): a positive decimal, for this process (`self`) when a pid is given. A value past
// DECIMAL_CEILING (over an hour) is read as that: the daemon's keep-alives come every idle
// tick by then.
std::optional<uint64_t> parse_watchdog_usec(const char* usec, const char* pid, pid_t self);

struct service_notifier {
    owned_fd socket; // invalid: no manager to tell
    notify_address to;
    uint64_t watchdog_usec = 0; // 0: no watchdog
    bool send_failure_logged = false;

    bool active() const { return socket.valid(); }
    bool watched() const { return active() && watchdog_usec != 0; }
};

// The notifier for this process's environment, its socket made once (close-on-exec); inactive
// when $NOTIFY_SOCKET is unset, and, with the reason logged, when it names no usable socket.
service_notifier open_notifier(daemon_log& log);

// Sends `message` ("READY=1", ...) when the notifier is active. A failed send is logged once
// and is not fatal: the manager then acts on what it has not heard.
void notify(service_notifier& notifier, daemon_log& log, std::string_view message);

// Sends `message` with descriptor `fd` attached (SCM_RIGHTS), as FDSTORE=1 needs; whether it
// was sent. A failure is logged as notify's are.
bool notify_with_descriptor(service_notifier& notifier, daemon_log& log, std::string_view message,
                            int fd);
