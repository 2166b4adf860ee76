#include "mapping_check.h"

#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/mman.h>
#include <xumel/rbtree.h>
#include <xumel/uaccess.h>

// Black height of the subtree, or -1 when a colour rule or a parent link
// is broken.
static int tree_black_height(const rb_tree_node *n, const rb_tree_node *parent) {
    if (!n)
        return 1;
    if (rb_parent(n) != parent)
        return -1;
    if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) ||
                         (n->rb_right && rb_is_red(n->rb_right))))
        return -1;
    int l = tree_black_height(n->rb_left, n), r = tree_black_height(n->rb_right, n);
    if (l < 0 || l != r)
        return -1;
    return l + (int)rb_color(n);
}

void expect_mm_consistent(xtest *t, mm_struct *mm) {
    const rb_tree_node *root = mm->vma_tree.rb_node;
    XT_EXPECT(t, !root || rb_is_black(root));
    XT_EXPECT(t, tree_black_height(root, nullptr) > 0);
    int n = 0;
    unsigned long total = 0, locked = 0, last_end = 0;
    vm_area_struct *prev = nullptr;
    rb_tree_node *node = rb_first(&mm->vma_tree);
    for (vm_area_struct *v = mm->vma_list; v; prev = v, v = v->next, n++) {
        XT_EXPECT(t, v->prev == prev);
        XT_EXPECT(t, v->start < v->end && v->start >= last_end);
        XT_EXPECT(t, node == &v->tree_node);
        if (node)
            node = rb_next(node);
        total += vma_pages(v);
        if (v->vm_flags & MAPF_LOCKED)
            locked += vma_pages(v);
        last_end = v->end;
    }
    XT_EXPECT(t, node == nullptr);
    XT_EXPECT_EQ(t, mm->vma_count, n);
    XT_EXPECT_EQ(t, mm->total_pages, total);
    XT_EXPECT_EQ(t, mm->locked_pages, locked);
}

void expect_layout(xtest *t, mm_struct *mm, unsigned long base, const vma_row *rows, int n) {
    int i = 0;
    for (vm_area_struct *v = mm->vma_list; v; v = v->next, i++) {
        if (i >= n) {
            xtest_fail(t, __FILE__, __LINE__, "extra mapping %lx-%lx", v->start, v->end);
            return;
        }
        const vma_row &r = rows[i];
        if (v->start != base + r.start * PAGE_SIZE || v->end != base + r.end * PAGE_SIZE ||
            v->pgoff != r.pgoff)
            xtest_fail(t, __FILE__, __LINE__, "mapping %d: %lx-%lx pgoff %lx, want %lx-%lx pgoff %lx",
                       i, v->start, v->end, v->pgoff, base + r.start * PAGE_SIZE,
                       base + r.end * PAGE_SIZE, r.pgoff);
    }
    if (i != n)
        xtest_fail(t, __FILE__, __LINE__, "%d mappings, want %d", i, n);
    expect_mm_consistent(t, mm);
}

long map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags) {
    return mmap_syscall_body(addr, len, prot, flags | MAP_ANONYMOUS | MAP_PRIVATE, ~0UL, 0);
}

u32 peek(unsigned long addr) {
    u32 v;
    return get_user(v, (const u32 *)addr) ? ~0u : v;
}

int poke(unsigned long addr, u32 value) { return put_user(value, (u32 *)addr); }

int drop_capability(int cap) {
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    cap_lower(n->cap_effective, cap);
    return commit_creds(n);
}
