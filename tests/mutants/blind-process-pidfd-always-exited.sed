# file: src/process.cpp
# fault: A pidfd counts as exited whenever poll succeeds, ready or not, so every queued TAG and UNTAG holding a pidfd is dropped as stale at replay although its process lives.
s/^    return poll(&ready, 1, 0) > 0;$/    return poll(\&ready, 1, 0) >= 0;/
