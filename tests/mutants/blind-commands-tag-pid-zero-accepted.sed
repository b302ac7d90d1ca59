# file: src/commands.cpp
# fault: TAG with pid 0 is accepted and "0 <id>" written to the kernel, instead of the TAG bad-args reply.
s/^    if (!parsed || parsed->pid <= 0) return set_reply(reply, TAG_USAGE_REPLY);$/    if (!parsed || parsed->pid < 0) return set_reply(reply, TAG_USAGE_REPLY);/
