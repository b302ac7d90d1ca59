/* hold_threads N: starts N threads, prints each one's thread id on a line of its own, closes
 * its standard output and waits, with its threads, until it is killed. The module's guest test
 * tags the threads to fill the module's table: each is a task of its own, and far cheaper than a
 * process. */
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* hold(void* arg) {
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

int main(int argc, char** argv) {
    long count = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
    char self[16];
    pthread_attr_t attr;
    pthread_t thread;
    struct dirent* entry;
    DIR* tasks;
    long i;

    if (count <= 0) {
        fprintf(stderr, "usage: hold_threads COUNT\n");
        return 2;
    }
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (i = 0; i < count; ++i)
        if (pthread_create(&thread, &attr, hold, NULL) != 0) {
            fprintf(stderr, "hold_threads: thread %ld not started\n", i + 1);
            return 1;
        }
    /* Every thread is listed in /proc/self/task once pthread_create has returned. */
    snprintf(self, sizeof self, "%d", (int)getpid());
    tasks = opendir("/proc/self/task");
    if (!tasks) return 1;
    while ((entry = readdir(tasks)) != NULL)
        if (entry->d_name[0] != '.' && strcmp(entry->d_name, self) != 0)
            printf("%s\n", entry->d_name);
    closedir(tasks);
    if (fclose(stdout) != 0) return 1;
    for (;;)
        pause();
}
