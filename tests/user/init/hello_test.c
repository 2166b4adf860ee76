// The first program the test image runs: what it gets from the kernel and
// the init (arguments, environment, descriptors, parent), and the C library
// working on this core (formatting with doubles on SPE, the 64-bit integer
// helpers, the heap).
#include <xtest.h>

#include <fcntl.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void hello_arguments(struct xtest *t) {
    XT_ASSERT(t, xtest_argc == 1);
    XT_EXPECT_STREQ(t, xtest_argv[0], "init/hello_test");
    XT_EXPECT(t, xtest_argv[1] == NULL);
}

// The kernel's initial environment reaches the program through the init,
// with the boot word that named the program.
static void hello_environment(struct xtest *t) {
    XT_EXPECT_STREQ(t, getenv("HOME"), "/");
    XT_EXPECT_STREQ(t, getenv("TERM"), "xumel");
    const char *list = getenv("xuser");
    XT_EXPECT(t, list && strstr(list, "init/hello_test"));
}

// Standard input is the console the kernel opened; output goes to the
// init's pipe; the init is the parent.
static void hello_descriptors(struct xtest *t) {
    struct stat st;
    XT_ASSERT(t, fstat(0, &st) == 0);
    XT_EXPECT(t, S_ISCHR(st.st_mode));
    XT_ASSERT(t, fstat(1, &st) == 0);
    XT_EXPECT(t, S_ISFIFO(st.st_mode));
    XT_EXPECT(t, fcntl(2, F_GETFD) >= 0);
    XT_EXPECT_EQ(t, getppid(), 1);
    XT_EXPECT(t, getpid() > 1);
}

static void hello_formatting(struct xtest *t) {
    static const struct { const char *fmt; double v; const char *want; } rows[] = {
        { "%.3f", 3.14159265, "3.142" },
        { "%g", 1e-5, "1e-05" },
        { "%.2e", -12345.678, "-1.23e+04" },
        { "%.0f", 2.5, "2" },     // round half to even
        { "%.1f", 1e300 * 1e10, "inf" },
    };
    char buf[64];
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].fmt;
        snprintf(buf, sizeof(buf), rows[i].fmt, rows[i].v);
        XT_EXPECT_STREQ(t, buf, rows[i].want);
    }
    t->row = NULL;
    XT_EXPECT_EQ(t, (long long)(strtod("0.1", NULL) * 1e9), 100000000);
}

// The compiler turns these into calls to the helpers for 64-bit division
// and for conversions between 64-bit integers and floating point.
static void hello_int64(struct xtest *t) {
    static const struct { int64_t a, b, q, r; } div[] = {
        { 10000000000LL, 7, 1428571428, 4 },
        { -10000000000LL, 7, -1428571428, -4 },
        { 10000000000LL, -3000000000LL, -3, 1000000000 },
        { INT64_MAX, 1LL << 32, 0x7fffffff, 0xffffffffLL },
    };
    for (size_t i = 0; i < sizeof(div) / sizeof(div[0]); i++) {
        volatile int64_t a = div[i].a, b = div[i].b;
        XT_EXPECT_EQ(t, a / b, div[i].q);
        XT_EXPECT_EQ(t, a % b, div[i].r);
    }
    volatile uint64_t u = 0xfedcba9876543210ULL, d = 0x100000001ULL;
    XT_EXPECT_EQ(t, u / d, 0xfedcba97ULL);
    XT_EXPECT_EQ(t, u % d, 0x77777779ULL);

    // Round to nearest even, and the bits below float precision decide.
    volatile int64_t big = (1LL << 53) + 1, neg = -(1LL << 53) - 3;
    XT_EXPECT(t, (double)big == 0x1p53);
    XT_EXPECT(t, (double)neg == -0x1p53 - 4);
    volatile uint64_t halfway = 0x8000008000000000ULL, above = 0x8000008000000001ULL;
    XT_EXPECT(t, (float)halfway == 0x1p63f);
    XT_EXPECT(t, (float)above == 0x1.000002p63f);
    volatile double x = -1.5e18, y = 0x1.fffffffffffffp63;
    XT_EXPECT_EQ(t, (int64_t)x, -1500000000000000000LL);
    XT_EXPECT_EQ(t, (uint64_t)y, 0xfffffffffffff800ULL);
    volatile float f = -123456789.0f;
    XT_EXPECT_EQ(t, (int64_t)f, -123456792);
}

static void hello_heap(struct xtest *t) {
    // Small blocks come from the heap, a large one from a mapping.
    char *small = malloc(100), *large = malloc(1 << 20);
    XT_ASSERT(t, small && large);
    memset(small, 0x5a, 100);
    memset(large, 0xa5, 1 << 20);
    XT_EXPECT_EQ(t, small[99], 0x5a);
    XT_EXPECT_EQ(t, (unsigned char)large[(1 << 20) - 1], 0xa5);
    free(small);
    free(large);
}

// longjmp's value comes back from setjmp, from plain and signal jumps.
static void hello_longjmp(struct xtest *t) {
    static jmp_buf jb;
    static sigjmp_buf sjb;
    volatile int rounds = 0;
    int v = setjmp(jb);
    if (rounds++ == 0)
        longjmp(jb, 5);
    XT_EXPECT_EQ(t, v, 5);
    v = sigsetjmp(sjb, 1);
    if (rounds++ == 2)
        siglongjmp(sjb, 0); // 0 comes back as 1
    XT_EXPECT_EQ(t, v, 1);
}

XTEST_SUITE(hello,
    XTEST_CASE(hello_arguments),
    XTEST_CASE(hello_environment),
    XTEST_CASE(hello_descriptors),
    XTEST_CASE(hello_formatting),
    XTEST_CASE(hello_int64),
    XTEST_CASE(hello_heap),
    XTEST_CASE(hello_longjmp));
