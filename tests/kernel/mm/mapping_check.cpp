// The mapping checks: the layout against a table of rows, and the
// invariants of the mapping list and tree.
#include "mapping_check.h"

#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/mman.h>
#include <xumel/rbtree.h>
#include <xumel/uaccess.h>

#include <tests/kernel/lib/rbtree_check.h>

// Walks the mapping list and the tree in step, so that a mapping missing from one or out of order
// shows as a mismatch, and sums pages on the way to compare with mm's counters. expect_layout
// holds the same list against a table of rows and then ends in this walk, unless a surplus mapping
// stops it early. The remaining helpers act on the running task, its address space or its
// credentials.
void expect_mm_consistent(xtest *t, mm_struct *mm) {
    XT_EXPECT(t, rb_shape_valid(&mm->vma_tree));
    int n = 0;
    unsigned long total = 0, locked = 0, last_end = 0;
    vm_area_struct *prev = nullptr;
    rb_tree_node *node = rb_first(&mm->vma_tree);
    for (vm_area_struct *v = mm_vma_list_now(mm); v; prev = v, v = v->next, n++) {
        XT_EXPECT(t, v->prev == prev);
        // Neighbours may touch, start equal to last_end, but not overlap or be empty.
        XT_EXPECT(t, v->start < v->end && v->start >= last_end);
        XT_EXPECT(t, node == &v->tree_node);
        if (node)
            node = rb_next(node);
        total += vma_pages(v);
        if (v->vm_flags & MAPF_LOCKED)
            locked += vma_pages(v);
        last_end = v->end;
    }
    // A node left over here means the tree holds more mappings than the list.
    XT_EXPECT(t, node == nullptr);
    XT_EXPECT_EQ(t, mm_vma_count_now(mm), n);
    XT_EXPECT_EQ(t, mm->total_pages, total);
    XT_EXPECT_EQ(t, mm->locked_pages, locked);
}

void expect_layout(xtest *t, mm_struct *mm, unsigned long base, const vma_row *rows, int n) {
    int i = 0;
    for (vm_area_struct *v = mm_vma_list_now(mm); v; v = v->next, i++) {
        if (i >= n) {
            xtest_fail(t, __FILE__, __LINE__, "extra mapping %lx-%lx", v->start, v->end);
            return;
        }
        const vma_row &r = rows[i];
        // Row {1, 3} stands for base + PAGE_SIZE up to base + 3 * PAGE_SIZE; pgoff is compared
        // without base.
        if (v->start != base + r.start * PAGE_SIZE || v->end != base + r.end * PAGE_SIZE ||
            v->pgoff != r.pgoff)
            xtest_fail(t, __FILE__, __LINE__, "mapping %d: %lx-%lx pgoff %lx, want %lx-%lx pgoff %lx",
                       i, v->start, v->end, v->pgoff, base + r.start * PAGE_SIZE,
                       base + r.end * PAGE_SIZE, r.pgoff);
    }
    // Only a shortage gets here, as a surplus has returned above.
    if (i != n)
        xtest_fail(t, __FILE__, __LINE__, "%d mappings, want %d", i, n);
    expect_mm_consistent(t, mm);
}

long map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags) {
    return mmap_syscall_body(addr, len, prot, flags | MAP_ANONYMOUS | MAP_PRIVATE, ~0UL, 0);
}

u32 peek(unsigned long addr) {
    u32 v;
    // A stored 0xffffffff reads the same as a fault.
    return get_user(v, (const u32 *)addr) ? ~0u : v;
}

int poke(unsigned long addr, u32 value) { return put_user(value, (u32 *)addr); }

int drop_capability(int cap) {
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    // Only the effective set is lowered.
    cap_lower(n->cap_effective, cap);
    return commit_creds(n);
}
