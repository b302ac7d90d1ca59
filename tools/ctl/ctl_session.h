#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One connection to the daemon's control socket. The daemon serves one connection at a time
// and lets later ones wait in its listen backlog, where a connect succeeds but nothing is
// answered. So a session first sends PING and waits for PONG: only once the daemon serves this
// connection does the real request go out, and a daemon busy with another client costs at
// most the timeout with nothing sent. Every wait is bounded by the session's timeout.

// Why a session failed: the exit status to end with and the message for standard error.
struct ctl_failure {
    int exit_status = 0;
    std::string message; // without the "quelvarkctl: " prefix
};

class daemon_session {
  public:
    // Connects to `path` and waits until the daemon answers the opening PING, `timeout_s` in
    // all. On failure fills `failure` (exit status 3: nothing was sent); a connect that finds
    // no socket, or nothing listening on it, names the path and asks whether quelvarkd runs.
    static std::optional<daemon_session> open(const std::string& path, int timeout_s,
                                              ctl_failure& failure);

    daemon_session(daemon_session&& other) noexcept;
    daemon_session& operator=(daemon_session&&) = delete;
    ~daemon_session();

    // Sends `request` (one line, without its line feed) and returns the one-line reply to it,
    // without its line feed. On failure fills `failure` (exit status 4). A `descriptor` (a
    // pidfd of the process a TAG or UNTAG names) goes with the line, in the same message.
    std::optional<std::string> ask(std::string_view request, ctl_failure& failure,
                                   int descriptor = -1);

    // Sends `request`, ends the sending side and returns all the daemon sends until it closes
    // the connection: a whole reply of several lines. The session cannot be used afterwards.
    std::optional<std::string> ask_until_closed(std::string_view request, ctl_failure& failure);

    // Sends the request line `request`, with `descriptor` as ask does, without reading anything
    // back.
    bool send_line(std::string_view request, ctl_failure& failure, int descriptor = -1);
    // Reads the next line the daemon sends, without its line feed.
    std::optional<std::string> read_line(std::string_view request, ctl_failure& failure);

  private:
    daemon_session(int fd, std::string path, int timeout_s);
    bool send_all(std::string_view bytes, std::string_view request, ctl_failure& failure,
                  int descriptor = -1);
    enum class receive_result { data, closed, timed_out, too_long };
    // Waits until `deadline_ms` for more bytes and appends them to `received_`.
    receive_result receive(int64_t deadline_ms);
    std::string receive_problem(receive_result result, std::string_view request) const;

    int fd_;
    std::string path_;
    int timeout_s_;
    std::string received_; // bytes read and not yet returned
};
