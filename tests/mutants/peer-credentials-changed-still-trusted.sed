# file: src/peer_access.cpp
# fault: The peer's /proc status is believed though its effective uid is no longer the one the socket recorded at connect, so a process that has taken another identity since (or another process under the same pid) is judged by what /proc shows.
s/^                     status->effective_uid == peer\.cred->uid &&$/                     true \&\&/
