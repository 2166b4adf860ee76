// The user-side test runner: main walks the suites of the "xtest_suites"
// section and writes each result straight to standard output, so that the
// lines of the cases before a crash are not lost in a buffer.
#include "xtest.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs every suite placed in the section, and gives the cases helpers for reporting, timing,
// reading files and driving in-kernel suites. main makes a fresh struct xtest for each case;
// checks in the case reach xtest_fail, which prints at once and raises t->failures, and main
// prints the ok line only if that count stayed zero. Lookups through xtest_file_text share one
// static buffer, and xtest_kernel_said has its own.
extern const struct xtest_suite __start_xtest_suites[], __stop_xtest_suites[];

int xtest_argc;
char **xtest_argv;

__attribute__((format(printf, 1, 2)))
static void xtest_print(const char *fmt, ...) {
    // What the case printed through stdio comes first.
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vdprintf(1, fmt, ap);
    va_end(ap);
}

void xtest_fail(struct xtest *t, const char *file, int line, const char *fmt, ...) {
    char msg[384];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // With row "ipv4" the message reads "[ipv4] ..."; with no row all three pieces are empty.
    const char *open = t->row ? "[" : "", *row = t->row ? t->row : "",
               *close = t->row ? "] " : "";
    // Only the first failure of a case names the case; later ones add detail.
    if (!t->failures)
        xtest_print("xtest: FAIL %s.%s: %s:%d: %s%s%s%s\n", t->suite, t->name, file, line,
                    open, row, close, msg);
    else
        xtest_print("xtest:   also %s:%d: %s%s%s%s\n", file, line, open, row, close, msg);
    // Raised after printing, so the first failure still sees zero. The init counts only the FAIL
    // line, so a case with three failures adds one.
    t->failures++;
}

unsigned long long xtest_tb(void) {
    unsigned hi, lo, hi2;
    // The low half may wrap between the reads. With the upper half read as 1, then low 0 just
    // after the wrap, the result would be almost 2^32 ticks short; the second upper read gives 2
    // and the loop repeats.
    do {
        asm volatile("mftbu %0" : "=r"(hi));
        asm volatile("mftb %0" : "=r"(lo));
        asm volatile("mftbu %0" : "=r"(hi2));
    } while (hi != hi2);
    return ((unsigned long long)hi << 32) | lo;
}

unsigned long xtest_bench(const char *path, unsigned long long ticks, unsigned long ops,
                          unsigned long floor) {
    // Multiplies before dividing to keep the half: 1000 ticks over 10 operations give 250. Zero
    // operations give 0.
    unsigned long n = ops ? (unsigned long)(ticks * 5 / 2 / ops) : 0;
    xtest_print("bench: %s: %lu instructions, floor %lu\n", path, n, floor);
    return n;
}

unsigned long long xtest_fastest_extra(struct xtest *t, unsigned long long (*loop)(void *ctx, int with),
                                       void *ctx, int runs) {
    unsigned long long with = ~0ull, without = ~0ull;
    for (int run = 0; run < runs; run++) {
        unsigned long long w = loop(ctx, 1), wo = loop(ctx, 0);
        if (w < with)
            with = w;
        if (wo < without)
            without = wo;
    }
    // Runs of 130 and 125 with the work, 30 and 28 without, give 97. When the order is reversed
    // the case fails and 0 is returned, as the unsigned difference would wrap.
    XT_EXPECT(t, with > without);
    return with > without ? with - without : 0;
}

int main(int argc, char **argv) {
    xtest_argc = argc;
    xtest_argv = argv;
    int failed = 0;
    for (const struct xtest_suite *s = __start_xtest_suites; s < __stop_xtest_suites; s++) {
        xtest_print("xtest: suite %s (%u cases)\n", s->name, s->count);
        for (unsigned i = 0; i < s->count; i++) {
            struct xtest t = { s->name, s->cases[i].name, 0, NULL };
            s->cases[i].run(&t);
            if (t.failures)
                failed++;
            else
                xtest_print("xtest: ok %s.%s\n", s->name, t.name);
        }
    }
    fflush(stdout);
    return failed ? 1 : 0;
}

int xtest_file_read(const char *path, char *buf, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t len = 0;
    ssize_t n;
    // A read may return less than asked, so it repeats until end of file, an error or a full
    // buffer. One byte stays free for the terminator, so size must be at least 1.
    while (len < size - 1 && (n = read(fd, buf + len, size - 1 - len)) > 0)
        len += (size_t)n;
    close(fd);
    buf[len] = '\0';
    return (int)len;
}

const char *xtest_file_text(const char *path) {
    static char text[16384];
    return xtest_file_read(path, text, sizeof(text)) < 0 ? "(none)" : text;
}

long xtest_file_number(const char *path, const char *name) {
    const char *s = strstr(xtest_file_text(path), name);
    return s ? strtol(s + strlen(name), NULL, 10) : -1;
}

// The first line at or after text that starts with tag, or null.
static const char *line_with(const char *text, const char *tag) {
    size_t n = strlen(tag);
    for (const char *p = text; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : NULL)
        if (!strncmp(p, tag, n))
            return p;
    return NULL;
}

long xtest_counter(const char *path, const char *group, const char *name) {
    char tag[32];
    snprintf(tag, sizeof(tag), "%s:", group);
    const char *names = line_with(xtest_file_text(path), tag);
    // The search starts at the newline itself, which cannot match the tag, so the names line is
    // not found again.
    const char *values = names ? line_with(strchr(names, '\n'), tag) : NULL;
    if (!values)
        return -1;
    // The column of NAME in the first line, its value in the second.
    size_t len = strlen(name), skip = strlen(tag);
    const char *v = values + skip;
    // Both lines are walked in step: for B in "Tcp: A B" over "Tcp: 7 9", A and 7 are passed
    // together and 9 is returned.
    for (const char *p = names + skip; *p && *p != '\n';) {
        while (*p == ' ')
            p++;
        while (*v == ' ')
            v++;
        size_t n = strcspn(p, " \n");
        if (n == len && !strncmp(p, name, n))
            return *v && *v != '\n' ? strtol(v, NULL, 10) : -1;
        p += n;
        v += strcspn(v, " \n");
    }
    return -1;
}

int xtest_file_write(const char *path, const char *text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

int xtest_kernel_suite(const char *suite, char *result, size_t size) {
    memset(result, 0, size);
    int fd = open("/proc/xtest", O_RDWR);
    if (fd < 0)
        return -1;
    // The order matters: the write runs the suite, and the rewind lets the read start at the
    // beginning of the answer.
    int ok = write(fd, suite, strlen(suite)) == (ssize_t)strlen(suite) &&
             lseek(fd, 0, SEEK_SET) == 0 && read(fd, result, size - 1) > 0;
    close(fd);
    int passed = -1, failed = -1;
    // "12 0" succeeds; "0 0" and "11 1" do not.
    return ok && sscanf(result, "%d %d", &passed, &failed) == 2 && passed > 0 && !failed ? 0 : -1;
}

const char *xtest_kernel_said(const char *suite, const char *tag) {
    static char log[1 << 17];
    char res[32];
    if (xtest_kernel_suite(suite, res, sizeof(res)))
        return NULL;
    int n = klogctl(3, log, sizeof(log) - 1);
    if (n <= 0)
        return NULL;
    log[n] = 0;
    // The log's lines may carry their level in front.
    const char *last = NULL;
    // Earlier runs may have logged the same tag, so the last match is kept. The returned text runs
    // on to the end of the log.
    for (const char *p = strstr(log, tag); p; p = strstr(p + 1, tag))
        last = p + strlen(tag);
    return last;
}

void xtest_in_child(struct xtest *t, void (*fn)(struct xtest *)) {
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        struct xtest c = *t;
        c.failures = 0;
        fn(&c);
        // An exit status keeps only eight bits, so 256 failures would look like none without the
        // cap.
        _exit(c.failures > 100 ? 100 : c.failures);
    }
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    // A child ended by a signal has no count to pass on and adds one failure here.
    XT_EXPECT(t, WIFEXITED(status));
    if (WIFEXITED(status) && WEXITSTATUS(status))
        t->failures += WEXITSTATUS(status);
}
