# file: src/lib/requests.cpp
# fault: The pidfd that quelvark_tag_self and quelvark_untag_self send is the parent process's, not the caller's: the daemon acts on the parent or refuses the mismatch.
s/^    return static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));$/    return static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));/
