# file: tools/simkernel/sim_module.cpp
# fault: RESET leaves the journal as it was, so a test that resets between cases reads the writes of the cases before.
/^    journal_.clear();$/d
