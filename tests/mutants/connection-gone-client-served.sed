# file: src/connection.cpp
# fault: A connection whose reply meets a client that has gone (EPIPE) goes on, serving every line the client left behind.
/^        } else if (errno == EPIPE || errno == ECONNRESET) {$/{n;s/^            return step_result::close;$/            c.reply_sent = c.reply.len;/;}
