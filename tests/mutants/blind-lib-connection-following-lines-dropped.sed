# file: src/lib/connection.cpp
# fault: Forgetting a reply throws away every byte received after it too: lines that arrived together (a PENDING list, replies to pipelined requests) are lost and the next read times out.
s/^    conn->received -= conn->reply_length;$/    conn->received = 0;/
