# file: src/trusted_path.cpp
# fault: Only the directory the walk ends at is judged; the components on the way to it (another user's directory, a group-writable one, another user's link) pass unchecked.
s/switch (judge_path_entry(facts, false, root_only)) {/switch (judge_path_entry(facts, false, false)) {/
