#pragma once

#include <cstddef>
#include <string_view>

// One client connection of the control socket, served from its first request line to its end.
// The daemon serves one connection at a time, so a client may hold it only within bounds: each
// request line must arrive within STALL_BOUND_MS of the daemon starting to wait for it, and
// each reply must be taken within STALL_BOUND_MS. A connection that misses a bound is logged
// as stalled and closed.
inline constexpr int STALL_BOUND_MS = 10'000;

// Serves `fd` until the client closes its end, sends QUIT, fails a read or stalls, then closes
// it. `fd` is a connected stream socket as accept returns it: its receive timeout is set to the
// bound, so that a request line costs one blocking read; replies are sent without blocking.
void handle_client(int fd);

// The longest reply: STATUS with 4095 bytes of status text.
inline constexpr size_t REPLY_MAX = 4352;

// Writes one reply straight to the client. A client that has gone loses the reply and the
// daemon goes on; a client that does not take it within the bound is closed after this request.
void reply(int fd, std::string_view text);
void replyf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
