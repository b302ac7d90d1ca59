#pragma once

#include "ctl_reply.h"
#include "quelvark.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// One connection to the daemon's control socket, through libquelvark. The daemon serves one
// connection at a time and lets later ones wait in its listen backlog, where a connect succeeds
// but nothing is answered. So a session first sends PING and waits for PONG (quelvark_open):
// only once the daemon serves this connection does the real request go out, and a daemon busy
// with another client costs at most the timeout with nothing sent. The session's timeout is one
// deadline for the whole conversation, not for each read: it starts as the connect does, every
// libquelvark call is given what is left of it (at least a millisecond), and a call made once
// it has passed fails at once as timed out. `send` starts it again for each request it reads.
// The session says in quelvarkctl's words what went wrong.

// Why a session failed: the exit status to end with and the message for standard error.
struct ctl_failure {
    int exit_status = 0;
    std::string message; // without the "quelvarkctl: " prefix
};

// A reply line, without its line feed, and what libquelvark made of it.
struct daemon_reply {
    quelvark_result result;
    std::string line;
    reply_kind kind() const { return kind_of_reply(result, line); }
};

class daemon_session {
  public:
    // Connects to `path` and waits until the daemon answers the opening PING, `timeout_s` in
    // all. On failure fills `failure` (exit status 3: nothing was sent); a connect that finds
    // no socket, or nothing listening on it, names the path and asks whether quelvarkd runs.
    static std::optional<daemon_session> open(const std::string& path, int timeout_s,
                                              ctl_failure& failure);

    // The connection, for libquelvark's requests: its timeout set to what is left of the
    // session's deadline. Every library call goes through this.
    quelvark_conn* for_call() const;
    // The connection, for what the last call left (its reply, its failure).
    quelvark_conn* conn() const { return conn_.get(); }
    // Starts the deadline again, a whole timeout from now.
    void restart_deadline();
    // Why `request` got no reply, after the call that sent it failed with `result`; a result of
    // QUELVARK_MALFORMED_REPLY after calls that succeeded means more came than any reply holds.
    ctl_failure failure_of(std::string_view request, quelvark_result result) const;

    // What came back for `request` after the library call that sent it returned `result`: the
    // reply line, whether of the protocol or not; or nullopt after filling `failure` (exit
    // status 4) when none came.
    std::optional<daemon_reply> reply_to(std::string_view request, quelvark_result result,
                                         ctl_failure& failure) const;

    // Sends `request` (one line, without its line feed) as it is, with `descriptor` (a pidfd
    // of the process a TAG names) in the same message, and returns its one-line reply.
    std::optional<daemon_reply> ask(std::string_view request, ctl_failure& failure,
                                    int descriptor = -1);

    // Sends the request line `line` without reading anything back; failures name `request`.
    bool send_line(std::string_view line, std::string_view request, ctl_failure& failure);
    // Reads the next line the daemon sends, without its line feed.
    std::optional<std::string> read_line(std::string_view request, ctl_failure& failure);

  private:
    struct closer {
        void operator()(quelvark_conn* conn) const;
    };
    daemon_session(std::string path, int timeout_s);

    std::unique_ptr<quelvark_conn, closer> conn_;
    std::string path_;
    int timeout_s_;
    int64_t deadline_ms_; // on the monotonic clock of libquelvark's waits
};
