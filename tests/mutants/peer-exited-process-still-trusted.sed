# file: src/peer_access.cpp
# fault: The peer's /proc status is believed without asking its pidfd whether the process is still alive after the read, so a connector that has exited (a zombie, or one whose pid passed on between the pidfd and the read) is judged by what /proc shows under its pid.
s/^    bool confirmed = status && !pidfd_exited(peer\.pidfd\.get()) &&$/    bool confirmed = status \&\&/
