# file: src/classify/plevo_classify.cpp
# fault: A pattern matches only at the start of the process name, so "org.dialer" or "mysteamclient" gets no suggestion.
s/^        if (strstr(process_name, rule\.pattern) != nullptr) {$/        if (strncmp(process_name, rule.pattern, strlen(rule.pattern)) == 0) {/
