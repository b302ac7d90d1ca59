# file: src/peer_access.cpp
# fault: A client whose real and effective uids differ (a setuid program run by a user) is judged by its effective uid twice, so the processes of the user who ran it are refused to it.
s/^    identity\.real_uid = confirmed ? std::optional<uid_t>(status->real_uid) : std::nullopt;$/    identity.real_uid = confirmed ? std::optional<uid_t>(status->effective_uid) : std::nullopt;/
