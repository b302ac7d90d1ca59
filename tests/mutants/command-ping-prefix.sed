# file: src/commands.cpp
# fault: Any request that begins with PING is answered PONG.
s/request == PING_REQUEST/request.starts_with(PING_REQUEST)/
