// Preloaded into a daemon under test: setting an interval timer fails with EINVAL, so that the
// loop's tick cannot be set up. Nothing else is changed.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/time.h>

int setitimer(__itimer_which_t which, const struct itimerval* value, struct itimerval* old) {
    (void)which;
    (void)value;
    (void)old;
    errno = EINVAL;
    return -1;
}
