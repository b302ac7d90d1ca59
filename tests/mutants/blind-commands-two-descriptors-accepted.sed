# file: src/commands.cpp
# fault: A TAG or UNTAG sent with two descriptors acts on the first one's process instead of being answered "ERR bad descriptor".
s/^    if (sent\.count != 1) {$/    if (sent.count < 1) {/
