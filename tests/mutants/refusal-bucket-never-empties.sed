# file: src/refusal_log.cpp
# fault: A uid's bucket of refusal lines never runs out, so a user who reconnects logs ten lines and a count per connection without bound.
s/^    if (bucket\.lines == 0) return false;$/    if (bucket.lines == 0) return true;/
