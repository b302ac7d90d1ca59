# file: src/commands.cpp
# fault: A TAG or UNTAG sent with two descriptors acts on the first one's process instead of being answered "ERR bad descriptor".
s/^    std::optional<int32_t> pid = sent\.count == 1 ? pidfd_pid(sent\.fd) : std::nullopt;$/    std::optional<int32_t> pid = sent.count >= 1 ? pidfd_pid(sent.fd) : std::nullopt;/
