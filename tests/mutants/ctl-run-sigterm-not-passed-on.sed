# file: tools/ctl/run.cpp
# fault: `run` keeps SIGTERM's default action instead of passing it on to the program, so a SIGTERM ends quelvarkctl and the program runs on tagged.
s/^    constexpr int KEPT\[\] = {SIGKILL, SIGSTOP, SIGCHLD, SIGPIPE, SIGINT,  SIGQUIT, SIGWINCH,$/    constexpr int KEPT[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGPIPE, SIGINT,  SIGQUIT, SIGTERM,/
