# file: src/control_socket.cpp
# fault: A probe socket that cannot be made is taken to mean that no daemon is live at the path, which is then removed and bound anew.
s/^    if (probe < 0) return probe_result::failed;$/    if (probe < 0) return probe_result::not_live;/
