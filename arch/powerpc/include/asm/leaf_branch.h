// A frameless leaf's way on to another function: LEAF_BRANCHn(target,
// a1, ..., an) puts its n word arguments in r3 on and branches to target,
// so that target returns straight to the leaf's caller, with the caller's
// return address and stack. The leaf must be __noinline and keep no frame;
// tests/tools/frameless_branch_test.py finds it by these macros and checks
// its code. To the compiler the branch ends the leaf's way: a caller in the
// same file may take the leaf as never returning, when every way branches,
// or as returning what its other ways return; the check refuses both.
#pragma once

#define LEAF_ARG(reg, v) register unsigned long leaf_##reg asm(#reg) = (unsigned long)(v)
#define LEAF_GO(target, ...)                                     \
    asm volatile("b " #target ::__VA_ARGS__ : "memory");         \
    __builtin_unreachable()

#define LEAF_BRANCH1(target, a)                                  \
    do {                                                         \
        LEAF_ARG(r3, a);                                         \
        LEAF_GO(target, "r"(leaf_r3));                           \
    } while (0)
#define LEAF_BRANCH2(target, a, b)                               \
    do {                                                         \
        LEAF_ARG(r3, a);                                         \
        LEAF_ARG(r4, b);                                         \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r4));             \
    } while (0)
#define LEAF_BRANCH3(target, a, b, c)                            \
    do {                                                         \
        LEAF_ARG(r3, a);                                         \
        LEAF_ARG(r4, b);                                         \
        LEAF_ARG(r5, c);                                         \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r4), "r"(leaf_r5)); \
    } while (0)
#define LEAF_BRANCH4(target, a, b, c, d)                         \
    do {                                                         \
        LEAF_ARG(r3, a);                                         \
        LEAF_ARG(r4, b);                                         \
        LEAF_ARG(r5, c);                                         \
        LEAF_ARG(r6, d);                                         \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r4), "r"(leaf_r5), "r"(leaf_r6)); \
    } while (0)
#define LEAF_BRANCH5(target, a, b, c, d, e)                      \
    do {                                                         \
        LEAF_ARG(r3, a);                                         \
        LEAF_ARG(r4, b);                                         \
        LEAF_ARG(r5, c);                                         \
        LEAF_ARG(r6, d);                                         \
        LEAF_ARG(r7, e);                                         \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r4), "r"(leaf_r5), "r"(leaf_r6), "r"(leaf_r7)); \
    } while (0)
#define LEAF_BRANCH6(target, a, b, c, d, e, f)                   \
    do {                                                         \
        LEAF_ARG(r3, a);                                         \
        LEAF_ARG(r4, b);                                         \
        LEAF_ARG(r5, c);                                         \
        LEAF_ARG(r6, d);                                         \
        LEAF_ARG(r7, e);                                         \
        LEAF_ARG(r8, f);                                         \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r4), "r"(leaf_r5), "r"(leaf_r6), "r"(leaf_r7), \
                "r"(leaf_r8));                                   \
    } while (0)
#define LEAF_BRANCH7(target, a, b, c, d, e, f, g)                \
    do {                                                         \
        LEAF_ARG(r3, a);                                         \
        LEAF_ARG(r4, b);                                         \
        LEAF_ARG(r5, c);                                         \
        LEAF_ARG(r6, d);                                         \
        LEAF_ARG(r7, e);                                         \
        LEAF_ARG(r8, f);                                         \
        LEAF_ARG(r9, g);                                         \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r4), "r"(leaf_r5), "r"(leaf_r6), "r"(leaf_r7), \
                "r"(leaf_r8), "r"(leaf_r9));                     \
    } while (0)
#define LEAF_BRANCH8(target, a, b, c, d, e, f, g, h)             \
    do {                                                         \
        LEAF_ARG(r3, a);                                         \
        LEAF_ARG(r4, b);                                         \
        LEAF_ARG(r5, c);                                         \
        LEAF_ARG(r6, d);                                         \
        LEAF_ARG(r7, e);                                         \
        LEAF_ARG(r8, f);                                         \
        LEAF_ARG(r9, g);                                         \
        LEAF_ARG(r10, h);                                        \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r4), "r"(leaf_r5), "r"(leaf_r6), "r"(leaf_r7), \
                "r"(leaf_r8), "r"(leaf_r9), "r"(leaf_r10));      \
    } while (0)
