# file: src/classify/plevo_classify.cpp
# fault: Patterns match without regard to case, so "Steam" or "CAMERA" gets a suggestion instead of none.
s/^        if (strstr(process_name, rule\.pattern) != nullptr) {$/        if (strcasestr(process_name, rule.pattern) != nullptr) {/
