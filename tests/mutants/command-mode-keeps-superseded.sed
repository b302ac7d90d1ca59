# file: src/commands.cpp
# fault: A written MODE leaves pending MODEs to be replayed after it.
/^    drop_superseded_mode(state.pending, state.log);$/d
