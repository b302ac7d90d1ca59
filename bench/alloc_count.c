/* quelvark-alloc-count.so: counts a process's heap calls after a marker, for LD_PRELOAD.
 *
 *   LD_PRELOAD=quelvark-alloc-count.so QUELVARK_ALLOC_REPORT=FILE program ...
 *   kill -USR1 PID   # start counting (e.g. once the program has started up)
 *   kill -USR2 PID   # write the counts since the marker to FILE (appended, one line)
 *
 * malloc, calloc, realloc, free (of a non-null pointer) and the aligned allocators are counted;
 * C++'s operator new and delete are built on malloc and free, so they count as those. The shim is
 * C so that preloading it brings no C++ runtime into the process it measures. Handlers are
 * installed with SA_RESTART; the program must not use SIGUSR1 or SIGUSR2 itself. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
extern void* __libc_memalign(size_t, size_t);

enum { C_MALLOC, C_CALLOC, C_REALLOC, C_FREE, C_ALIGNED, C_KINDS };
static const char* const kind_names[C_KINDS] = {"malloc", "calloc", "realloc", "free", "aligned"};
static volatile unsigned long counts[C_KINDS];
static volatile sig_atomic_t armed;
static const char* report_path; /* read at load time: the handler only uses it */

static void count(int kind) {
    if (armed) __atomic_add_fetch(&counts[kind], 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
    count(C_MALLOC);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count(C_CALLOC);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    count(C_REALLOC);
    return __libc_realloc(p, size);
}

void free(void* p) {
    if (p) count(C_FREE);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    count(C_ALIGNED);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count(C_ALIGNED);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22; /* EINVAL */
    count(C_ALIGNED);
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

void* valloc(size_t size) {
    count(C_ALIGNED);
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

/* Async-signal-safe decimal formatting. */
static size_t put_text(char* out, size_t at, const char* text) {
    size_t len = strlen(text);
    memcpy(out + at, text, len);
    return at + len;
}

static size_t put_number(char* out, size_t at, unsigned long value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        out[at++] = digits[--n];
    return at;
}

static void on_mark(int sig) {
    (void)sig;
    for (int kind = 0; kind < C_KINDS; ++kind)
        counts[kind] = 0;
    armed = 1;
}

static void on_report(int sig) {
    (void)sig;
    if (!report_path) return;
    char line[256];
    size_t at = 0;
    for (int kind = 0; kind < C_KINDS; ++kind) {
        at = put_text(line, at, kind_names[kind]);
        line[at++] = '=';
        at = put_number(line, at, counts[kind]);
        line[at++] = kind + 1 < C_KINDS ? ' ' : '\n';
    }
    int fd = open(report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, line, at);
    close(fd);
}

__attribute__((constructor)) static void install(void) {
    report_path = getenv("QUELVARK_ALLOC_REPORT");
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_mark;
    sigaction(SIGUSR1, &action, NULL);
    action.sa_handler = on_report;
    sigaction(SIGUSR2, &action, NULL);
}
