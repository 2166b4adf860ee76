// User-side test cases. A program holds one or more suites, each a table of
// cases (XTEST_SUITE); the library's main runs them all in order and reports
// in the in-kernel suites' format, one line a case:
//   xtest: suite SUITE (N cases)
//   xtest: ok SUITE.CASE
//   xtest: FAIL SUITE.CASE: FILE:LINE: MESSAGE
// It exits 0 when every case passed, 1 otherwise. The test image's init
// reads these lines and adds them into the run's closing line.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <string.h>

struct xtest {
    const char *suite;
    const char *name;
    int failures;
    // Set by a case that walks a table: failures then name the row.
    const char *row;
};

struct xtest_case {
    const char *name;
    void (*run)(struct xtest *t);
};

struct xtest_suite {
    const char *name;
    const struct xtest_case *cases;
    unsigned count;
};

// The program's arguments and environment, for cases that look at them.
extern int xtest_argc;
extern char **xtest_argv;

__attribute__((format(printf, 4, 5)))
void xtest_fail(struct xtest *t, const char *file, int line, const char *fmt, ...);

// The time base, readable in user mode; at 400 MHz under "-icount shift=0"
// a tick is 2.5 instructions.
unsigned long long xtest_tb(void);
// Prints "bench: PATH: N instructions, floor FLOOR" (as the in-kernel
// suites do) for TICKS of the time base spent on OPS operations; returns N.
unsigned long xtest_bench(const char *path, unsigned long long ticks, unsigned long ops,
                          unsigned long floor);
// The ticks a timed loop spends on its work: the fastest of runs runs of
// loop(ctx, 1) less the fastest of loop(ctx, 0), the same loop without the
// work, so that a tick falling in a run does not count. Expects the loop
// with the work to be the slower.
unsigned long long xtest_fastest_extra(struct xtest *t, unsigned long long (*loop)(void *ctx, int with),
                                       void *ctx, int runs);

// The whole of a small file as text, in a buffer the next call reuses;
// "(none)" when it cannot be opened.
const char *xtest_file_text(const char *path);
// A file's text, at most size - 1 bytes, into buf: its length, or -1.
int xtest_file_read(const char *path, char *buf, size_t size);
// The number after the first "NAME" in a small file (the figures of
// /proc/meminfo and status); -1 when it is absent.
long xtest_file_number(const char *path, const char *name);
// A counter of a table file such as /proc/net/snmp or /proc/net/netstat,
// where a line "GROUP: name ..." is followed by "GROUP: value ...": the
// value under NAME, or -1 when the group or the name is absent.
long xtest_counter(const char *path, const char *group, const char *name);
// Writes text to an existing file in one call: 0, or -1.
int xtest_file_write(const char *path, const char *text);
// Runs the in-kernel suite through /proc/xtest, its "passed failed" counts
// into result: 0 when some case passed and none failed, else -1.
int xtest_kernel_suite(const char *suite, char *result, size_t size);
// Runs the in-kernel suite through /proc/xtest and returns the text after
// the last tag in the kernel log, in a buffer the next call reuses; null
// when the suite fails or printed no tag.
const char *xtest_kernel_said(const char *suite, const char *tag);
// Runs fn in a child process; the failures the child saw (its own report
// lines go to the same output) are added to t's.
void xtest_in_child(struct xtest *t, void (*fn)(struct xtest *));

#define XTEST_CASE(fn) { #fn, fn }

#define XTEST_SUITE(sname, ...)                                                    \
    static const struct xtest_case sname##_xtest_cases[] = { __VA_ARGS__ };        \
    __attribute__((section("xtest_suites"), used, aligned(4)))                     \
    static const struct xtest_suite sname##_xtest_suite = {                        \
        #sname, sname##_xtest_cases,                                               \
        sizeof(sname##_xtest_cases) / sizeof(sname##_xtest_cases[0]) }

#define XT_FAIL(t, ...) xtest_fail((t), __FILE__, __LINE__, __VA_ARGS__)

#define XT_EXPECT(t, cond)                                                         \
    do {                                                                           \
        if (!(cond))                                                               \
            XT_FAIL(t, "expected %s", #cond);                                      \
    } while (0)

#define XT_ASSERT(t, cond)                                                         \
    do {                                                                           \
        if (!(cond)) {                                                             \
            XT_FAIL(t, "assertion %s", #cond);                                     \
            return;                                                                \
        }                                                                          \
    } while (0)

// Integer comparison; both sides are shown on failure.
#define XT_EXPECT_EQ(t, a, b)                                                      \
    do {                                                                           \
        long long __a = (long long)(a);                                            \
        long long __b = (long long)(b);                                            \
        if (__a != __b)                                                            \
            XT_FAIL(t, "%s == %s: got %lld (0x%llx), want %lld (0x%llx)", #a, #b,  \
                    __a, (unsigned long long)__a, __b, (unsigned long long)__b);   \
    } while (0)

#define XT_EXPECT_STREQ(t, a, b)                                                   \
    do {                                                                           \
        const char *__a = (a);                                                     \
        const char *__b = (b);                                                     \
        if (!__a || !__b || strcmp(__a, __b) != 0)                                 \
            XT_FAIL(t, "%s: got \"%s\", want \"%s\"", #a, __a ? __a : "(null)",    \
                    __b ? __b : "(null)");                                         \
    } while (0)

// A call that must succeed (its result is not -1).
#define XT_EXPECT_OK(t, call)                                                      \
    do {                                                                           \
        errno = 0;                                                                 \
        long __r = (long)(call);                                                   \
        if (__r == -1)                                                             \
            XT_FAIL(t, "%s failed: %s", #call, strerror(errno));                   \
    } while (0)

// A call that must fail with -1 and this errno.
#define XT_EXPECT_ERRNO(t, call, err)                                              \
    do {                                                                           \
        errno = 0;                                                                 \
        long __r = (long)(call);                                                   \
        int __e = errno;                                                           \
        if (__r != -1 || __e != (err))                                             \
            XT_FAIL(t, "%s: got %ld, errno %d (%s), want -1, errno %d (%s)", #call, \
                    __r, __e, strerror(__e), (err), strerror(err));                \
    } while (0)
