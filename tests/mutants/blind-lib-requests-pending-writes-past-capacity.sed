# file: src/lib/requests.cpp
# fault: quelvark_pending writes one action past the caller's capacity when more are pending than fit (the element actions[capacity] is overwritten).
s/^        if (\*count < capacity) actions\[\*count\] = action;$/        if (*count <= capacity) actions[*count] = action;/
