/* One libquelvark request from a process of its own, for the tests that need another user or
 * another pid namespace than the test's: connects to the socket that quelvark_socket_path(NULL)
 * names, sends the request its arguments name and prints the result's name. Built as C99 with
 * every warning an error, against quelvark.h alone and the static library, linked as C: a C
 * program needs nothing else.
 *
 * usage: quelvark_probe tag PID|self AGENT | tag-self AGENT | untag-self | mode MODE
 *   (tag of "self": the calling process by its number, no pidfd) */

#include <quelvark/quelvark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int usage(void) {
    fputs("usage: quelvark_probe tag PID|self AGENT | tag-self AGENT | untag-self | mode MODE\n",
          stderr);
    return 2;
}

int main(int argc, char** argv) {
    quelvark_conn conn;
    quelvark_result result;
    if (argc < 2) return usage();
    result = quelvark_open(&conn, NULL, 5000);
    if (result == QUELVARK_OK) {
        const char* verb = argv[1];
        if (strcmp(verb, "tag") == 0 && argc == 4) {
            pid_t pid = strcmp(argv[2], "self") == 0 ? getpid() : (pid_t)atoi(argv[2]);
            result = quelvark_tag(&conn, pid, argv[3]);
        } else if (strcmp(verb, "tag-self") == 0 && argc == 3) {
            result = quelvark_tag_self(&conn, argv[2]);
        } else if (strcmp(verb, "untag-self") == 0 && argc == 2) {
            result = quelvark_untag_self(&conn);
        } else if (strcmp(verb, "mode") == 0 && argc == 3) {
            result = quelvark_mode(&conn, argv[2]);
        } else {
            quelvark_close(&conn);
            return usage();
        }
    }
    printf("%s\n", quelvark_result_name(result));
    quelvark_close(&conn);
    return 0;
}
