// In-kernel test suites. A suite is a table of cases placed in the
// ".xtest.suites" section; the boot word "xtest=" names the suites to run
// ("all" for every one), and the test image's init runs them through
// /proc/xtest, in a kernel thread with interrupts on: a suite sets up what
// else it needs (XTEST_SUITE_BOOT for the boot task's conditions). Results are printed one line a case:
//   xtest: ok SUITE.CASE
//   xtest: FAIL SUITE.CASE: FILE:LINE: MESSAGE
// and a closing line "xtest: N passed, N failed"; the init adds its own
// closing line with the programs' results and powers the board off.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

struct xtest {
    const char *suite;
    const char *name;
    int failures;
};

struct xtest_case {
    const char *name;
    void (*run)(xtest *t);
};

struct xtest_suite {
    const char *name;
    const xtest_case *cases;
    u32 count;
    u32 flags;
};

// The suite runs as the boot task once did: interrupts off, the scheduler
// clock on the tick count, and the runner standing as the idle task, so
// that test threads and ticks it drives by hand own the processor.
#define XTEST_BOOT_CONDITIONS 1

extern "C" {
__printf(4, 5) void xtest_fail(xtest *t, const char *file, int line, const char *fmt, ...);
// Runs the suites the command line selects; returns the number of failed cases.
int xtest_run_selected(const char *cmdline);
// The same, with both counts of the run.
int xtest_run_counted(const char *cmdline, int *passed, int *failed);
// The same in a kernel thread of its own while the caller waits and reaps
// the children handed to it (the test init's part); 0 or the error of the
// thread's creation.
int xtest_run_in_thread(const char *cmdline, int *passed, int *failed);
bool xtest_selected(const char *cmdline, const char *suite);
// Benchmarks report and never fail on a number. Under "-icount shift=0" one
// instruction takes 1 ns and the 400 MHz time base advances 0.4 per
// instruction, so ticks over ops operations are ticks * 5 / 2 / ops
// instructions each. Prints "bench: PATH: N instructions, floor F" (the
// line `make bench` gathers) and returns N.
unsigned long xtest_bench(const char *path, u64 ticks, unsigned long ops, unsigned long floor);
}

#define XTEST_CASE(fn) { #fn, fn }

#define XTEST_SUITE_FLAGS(sname, sflags, ...)                                      \
    static const xtest_case sname##_xtest_cases[] = { __VA_ARGS__ };               \
    __attribute__((section(".xtest.suites"), used, aligned(4)))                    \
    static const xtest_suite sname##_xtest_suite = {                               \
        #sname, sname##_xtest_cases, ARRAY_SIZE(sname##_xtest_cases), sflags }

#define XTEST_SUITE(sname, ...) XTEST_SUITE_FLAGS(sname, 0, __VA_ARGS__)
// A suite that needs the boot task's conditions (XTEST_BOOT_CONDITIONS).
#define XTEST_SUITE_BOOT(sname, ...) XTEST_SUITE_FLAGS(sname, XTEST_BOOT_CONDITIONS, __VA_ARGS__)

#define XT_EXPECT(t, cond)                                                         \
    do {                                                                           \
        if (!(cond))                                                               \
            xtest_fail((t), __FILE__, __LINE__, "expected %s", #cond);             \
    } while (0)

#define XT_ASSERT(t, cond)                                                         \
    do {                                                                           \
        if (!(cond)) {                                                             \
            xtest_fail((t), __FILE__, __LINE__, "assertion %s", #cond);            \
            return;                                                                \
        }                                                                          \
    } while (0)

#define XT_EXPECT_EQ(t, a, b)                                                      \
    do {                                                                           \
        auto __a = (a);                                                            \
        auto __b = (b);                                                            \
        if (!(__a == __b))                                                         \
            xtest_fail((t), __FILE__, __LINE__, "%s == %s: got %lld (0x%llx), want %lld (0x%llx)", \
                       #a, #b, (long long)__a, (unsigned long long)__a,            \
                       (long long)__b, (unsigned long long)__b);                   \
    } while (0)

// A table case's check, named.
#define XT_CASE_EQ(t, name, a, b)                                                             \
    do {                                                                                      \
        long _a = (long)(a), _b = (long)(b);                                                  \
        if (_a != _b)                                                                         \
            xtest_fail(t, __FILE__, __LINE__, "%s: %s is %ld, not %ld", name, #a, _a, _b);   \
    } while (0)

#define XT_EXPECT_STREQ(t, a, b)                                                   \
    do {                                                                           \
        const char *__a = (a);                                                     \
        const char *__b = (b);                                                     \
        if (!__a || !__b || xtest_strcmp(__a, __b) != 0)                           \
            xtest_fail((t), __FILE__, __LINE__, "%s: got \"%s\", want \"%s\"", #a, \
                       __a ? __a : "(null)", __b ? __b : "(null)");                \
    } while (0)

extern "C" int xtest_strcmp(const char *a, const char *b);
