// Frameless leaves called from their own file, for the frameless-branch
// check's test: two that the compiler misreads there and two it reads
// right. Built with the kernel's flags, never linked into a kernel.
#include <asm/leaf_branch.h>
#include <xumel/compiler.h>

extern "C" void drop(void *p);
extern "C" void *take_slow(void *p);

// Every way leaves by the branch: taken as never returning.
extern "C" __noinline void leaf_drop(void *p) {
    LEAF_BRANCH1(drop, p);
}

// The way that returns gives null: taken as always null.
extern "C" __noinline void *leaf_take(void *p, int slow) {
    if (slow)
        LEAF_BRANCH1(take_slow, p);
    return nullptr;
}

// A way that returns: read right.
extern "C" __noinline void ok_drop(void *p, int now) {
    if (now)
        LEAF_BRANCH1(drop, p);
}

// The way that returns gives its argument's word: read right.
extern "C" __noinline void *ok_take(void *p, int slow) {
    if (slow)
        LEAF_BRANCH1(take_slow, p);
    return *(void **)p;
}

extern "C" int use_leaves(void *p, int slow, int *n) {
    void *q = ok_take(p, slow);
    ok_drop(q, slow);
    if (leaf_take(q, slow))
        return 1;
    leaf_drop(p);
    return *n + 1;
}
