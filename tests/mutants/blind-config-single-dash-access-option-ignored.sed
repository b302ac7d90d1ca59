# file: src/config.cpp
# fault: A one-dash access option such as -policy=owner is ignored and the daemon starts under the open policy, instead of refusing to start with status 2.
s/^    else if (arg\.starts_with("-"))$/    else if (arg.starts_with("--"))/
