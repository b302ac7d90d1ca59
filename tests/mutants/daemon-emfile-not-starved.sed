# file: src/event_loop.cpp
# fault: Running out of descriptors is not taken for starvation: accept fails and is logged at full speed.
s/return err == EMFILE || /return /
