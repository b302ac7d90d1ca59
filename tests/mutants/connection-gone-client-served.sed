# file: src/peer_access.cpp
# fault: A connection whose reply meets a client that has gone (EPIPE) goes on, serving every line the client left behind.
/^        if (sent_reply == reply_result::client_gone) break;$/d
