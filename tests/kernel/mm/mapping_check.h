// Checks on the mappings of a test address space: the layout as a table of
// rows, and the invariants every change must keep.
#pragma once

#include <xumel/mm.h>
#include <tests/kernel/framework/xtest.h>

#include "mm_fixture.h"

// One mapping: pages counted from a base address; pgoff absolute.
struct vma_row {
    unsigned long start, end;
    unsigned long pgoff;
};

// The list and the tree hold the same mappings in order, without overlap;
// the tree keeps its colour rules and parent links; vma_count, total_pages
// and locked_pages match them.
void expect_mm_consistent(xtest *t, mm_struct *mm);
// mm's mappings are exactly rows, relative to base.
void expect_layout(xtest *t, mm_struct *mm, unsigned long base, const vma_row *rows, int n);

// Anonymous private mappings in the current address space: the address or
// an error.
long map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags = 0);

// A word of user memory in the current address space: the value (all ones
// when unreadable), and 0 or -EFAULT for a store.
u32 peek(unsigned long addr);
int poke(unsigned long addr, u32 value);

// Runs f in a new kernel thread with mm switched in; f reports its own
// findings. 0 once it ran.
template <typename F> static int in_thread_with_mm(mm_struct *mm, F &&f) {
    return mm_fixture_run_thread(
        mm,
        [](void *a) -> int {
            (*(__typeof__(f) *)a)();
            return 0;
        },
        (void *)&f);
}

// Commits credentials without capability cap for the running task: 0 or
// -ENOMEM.
int drop_capability(int cap);
