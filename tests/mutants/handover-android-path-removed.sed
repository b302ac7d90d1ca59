# file: src/quelvarkd.cpp
# fault: After Android init handed the socket over, shutdown removes the configured socket path, which is init's socket.
s/^    if (handover\.source == handover_source::none)$/    if (handover.source != handover_source::systemd)/
