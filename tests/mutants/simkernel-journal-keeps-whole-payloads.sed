# file: tools/simkernel/sim_module.cpp
# fault: The journal keeps every write's whole payload, so a client writing megabytes to a control file grows the simulator by up to ten thousand times as much.
s/^    std::string_view kept = payload.substr(0, JOURNAL_PAYLOAD_MAX);$/    std::string_view kept = payload;/
