#include <quelvark/plevo_classify.h>
#include <stdio.h>

/* Prints the agent and mode suggested for steamwebhelper ("brood-00 gaming"). */
int main(void) {
    const char* agent = "none";
    const char* mode = "none";
    if (plevo_classify("steamwebhelper", &agent, &mode) != 0) return 1;
    printf("%s %s\n", agent, mode);
    return 0;
}
