#pragma once

#include "wire_protocol.h"

struct daemon_state;

// One client connection of the control socket, served from its first request line to its end:
// framing, the stall bounds and sending; each request is executed as a step over the state.
// The daemon serves one connection at a time, so a client may hold it only within bounds: each
// request line must arrive within STALL_BOUND_MS of the daemon starting to wait for it, and
// each reply must be taken within STALL_BOUND_MS. A connection that misses a bound is logged
// as stalled and closed.

// Serves `fd` until the client closes its end, sends QUIT, fails a read or stalls, then closes
// it. `fd` is a connected stream socket as accept returns it: its receive timeout is set to the
// bound, so that a request line costs one blocking read; replies are sent without blocking. A
// client that has gone loses its replies and the daemon goes on.
void handle_client(daemon_state& state, int fd);
