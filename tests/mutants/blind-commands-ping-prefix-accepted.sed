# file: src/commands.cpp
# fault: A request that only begins with PING ("PING ", "PINGS") is answered PONG instead of "ERR unknown command".
s/^    else if (request == PING_REQUEST)$/    else if (request.starts_with(PING_REQUEST))/
