// In-kernel test suites. A suite is a table of cases placed in the
// ".xtest.suites" section; the boot option "xtest=" names the suites to run
// ("all" for every one). Results are printed one line a case:
//   xtest: ok SUITE.CASE
//   xtest: FAIL SUITE.CASE: FILE:LINE: MESSAGE
// and a closing line "xtest: N passed, N failed", after which the board is reset.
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
};

extern "C" {
__printf(4, 5) void xtest_fail(xtest *t, const char *file, int line, const char *fmt, ...);
// Runs the suites the command line selects; returns the number of failed cases.
int xtest_run_selected(const char *cmdline);
// The same, with both counts of the run.
int xtest_run_counted(const char *cmdline, int *passed, int *failed);
bool xtest_selected(const char *cmdline, const char *suite);
// Benchmarks report and never fail on a number. Under "-icount shift=0" one
// instruction takes 1 ns and the 400 MHz time base advances 0.4 per
// instruction, so ticks over ops operations are ticks * 5 / 2 / ops
// instructions each. Prints "bench: PATH: N instructions, floor F" (the
// line `make bench` gathers) and returns N.
unsigned long xtest_bench(const char *path, u64 ticks, unsigned long ops, unsigned long floor);
}

#define XTEST_CASE(fn) { #fn, fn }

#define XTEST_SUITE(sname, ...)                                                    \
    static const xtest_case sname##_xtest_cases[] = { __VA_ARGS__ };               \
    __attribute__((section(".xtest.suites"), used, aligned(4)))                    \
    static const xtest_suite sname##_xtest_suite = {                               \
        #sname, sname##_xtest_cases, ARRAY_SIZE(sname##_xtest_cases) }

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

#define XT_EXPECT_STREQ(t, a, b)                                                   \
    do {                                                                           \
        const char *__a = (a);                                                     \
        const char *__b = (b);                                                     \
        if (!__a || !__b || xtest_strcmp(__a, __b) != 0)                           \
            xtest_fail((t), __FILE__, __LINE__, "%s: got \"%s\", want \"%s\"", #a, \
                       __a ? __a : "(null)", __b ? __b : "(null)");                \
    } while (0)

extern "C" int xtest_strcmp(const char *a, const char *b);
