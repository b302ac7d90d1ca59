// A program that the tests install setuid root: it makes all three of its user ids root, as a
// program that leaves the user who started it behind does, so that no rule of kill(2) lets that
// user signal it any more. Then it waits until the file named by its argument exists (at most a
// minute) and exits 0. Exits 3 when it could not become root (not setuid, or on a file system
// mounted nosuid), 4 when the file never came.

#define _GNU_SOURCE
#include <unistd.h>

enum { WAIT_STEP_US = 10 * 1000, WAIT_STEPS = 6000 };

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (setresuid(0, 0, 0) != 0) return 3;
    for (int step = 0; step < WAIT_STEPS; ++step) {
        if (access(argv[1], F_OK) == 0) return 0;
        usleep(WAIT_STEP_US);
    }
    return 4;
}
