// A failed check, in a file of its own so that a fuzzer that needs nothing else of
// fuzz_support links only this.

#include "fuzz_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void fail(const char* what) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    abort();
}
