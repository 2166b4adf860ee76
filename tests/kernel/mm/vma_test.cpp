// Mapping-record upkeep: the merge cases of a request between a previous
// mapping, the area it may replace and the following one; what prevents a
// merge; splits at the map limit; overlapping inserts; the copy made for a
// move; and sharing a neighbour's anon_vma.
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/rmap.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <mm/mmap_internal.h>

#include "mapping_check.h"
#include <kernel/kernel_internal.h>

static const unsigned long BASE = 0x40000000;
static const unsigned long P = PAGE_SIZE;
static const unsigned long RW = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
static const unsigned long RO = MAPF_READ | MAPF_MAYREAD | MAPF_MAYWRITE;

static unsigned long pg0() { return BASE >> PAGE_SHIFT; }

// The upkeep calls as the mapping calls make them, under mmap_sem.
static vm_area_struct *merge_locked(mm_struct *mm, vm_area_struct *prev, unsigned long addr,
                                    unsigned long end, unsigned long vm_flags, anon_vma *av, file *f,
                                    unsigned long pgoff) {
    rwsem_write_guard g(&mm->mmap_sem);
    return vma_try_merge(mm, prev, addr, end, vm_flags, av, f, pgoff);
}
static int split_locked(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below) {
    rwsem_write_guard g(&mm->mmap_sem);
    return vma_split(mm, vma, addr, new_below);
}

// A layout of anonymous mappings, a request [addr, end) with flags, and
// what the address space looks like after vma_try_merge.
struct merge_case {
    const char *what;
    vma_row before[3];
    unsigned long flags[3];
    int n_before;
    unsigned long addr, end, req_flags; // pages from BASE
    int prev;                           // index of the request's prev, -1 for none
    int merged;                         // index in before of the mapping returned, -1 for none
    vma_row after[3];
    int n_after;
};

#define ROW(s, e) { s, e, pg0() + (s) }

static void merge_table(xtest *t) {
    const unsigned long X = RW | MAPF_EXEC;
    const merge_case cases[] = {
        { "prev and next both take the request", { ROW(0, 2), ROW(4, 6) }, { RW, RW }, 2,
          2, 4, RW, 0, 0, { ROW(0, 6) }, 1 },
        { "prev takes it, next has other flags", { ROW(0, 2), ROW(4, 6) }, { RW, X }, 2,
          2, 4, RW, 0, 0, { ROW(0, 4), ROW(4, 6) }, 2 },
        { "the request covers next's head", { ROW(0, 2), ROW(2, 6) }, { RW, X }, 2,
          2, 4, RW, 0, 0, { ROW(0, 4), ROW(4, 6) }, 2 },
        { "the request is prev's tail and next takes it", { ROW(0, 4), ROW(4, 6) }, { RW, X }, 2,
          2, 4, X, 0, 1, { ROW(0, 2), ROW(2, 6) }, 2 },
        { "after a gap, next takes it", { ROW(0, 1), ROW(4, 6) }, { X, RW }, 2,
          2, 4, RW, 0, 1, { ROW(0, 1), ROW(2, 6) }, 2 },
        { "replacing an area, both neighbours take it", { ROW(0, 2), ROW(2, 4), ROW(4, 6) },
          { RW, X, RW }, 3, 2, 4, RW, 0, 0, { ROW(0, 6) }, 1 },
        { "replacing an area, only prev takes it", { ROW(0, 2), ROW(2, 4), ROW(4, 6) },
          { RW, X, RO }, 3, 2, 4, RW, 0, 0, { ROW(0, 4), ROW(4, 6) }, 2 },
        { "replacing an area, only next takes it", { ROW(0, 2), ROW(2, 4), ROW(4, 6) },
          { RO, X, RW }, 3, 2, 4, RW, 0, 1, { ROW(0, 2), ROW(2, 6) }, 2 },
        { "flags differing only in nonlinear ability", { ROW(0, 2) }, { RW }, 1,
          2, 4, RW | MAPF_CAN_NONLINEAR, 0, 0, { ROW(0, 4) }, 1 },
        { "special flags never merge", { ROW(0, 2) }, { RW | MAPF_IO }, 1,
          2, 4, RW | MAPF_IO, 0, -1, { ROW(0, 2) }, 1 },
        { "other flags on both sides", { ROW(0, 2), ROW(4, 6) }, { RO, X }, 2,
          2, 4, RW, 0, -1, { ROW(0, 2), ROW(4, 6) }, 2 },
    };
    for (const merge_case &c : cases) {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        vm_area_struct *v[3] = {};
        for (int i = 0; i < c.n_before; i++)
            v[i] = mm_fixture_map(mm, BASE + c.before[i].start * P, BASE + c.before[i].end * P,
                                  c.flags[i], nullptr, nullptr, 0);
        vm_area_struct *r = merge_locked(mm, c.prev < 0 ? nullptr : v[c.prev], BASE + c.addr * P,
                                          BASE + c.end * P, c.req_flags, nullptr, nullptr,
                                          pg0() + c.addr);
        if (r != (c.merged < 0 ? nullptr : v[c.merged]))
            xtest_fail(t, __FILE__, __LINE__, "%s: merged into %p", c.what, r);
        // The merge itself does not count pages: the callers do.
        mm->total_pages = 0;
        for (vm_area_struct *m = mm_vma_list_now(mm); m; m = m->next)
            mm->total_pages += vma_pages(m);
        int fails = t->failures;
        expect_layout(t, mm, BASE, c.after, c.n_after);
        if (t->failures != fails)
            xtest_fail(t, __FILE__, __LINE__, "in case: %s", c.what);
        mm_fixture_destroy(mm);
    }
}

// A neighbour with a close operation never merges, nor does a different
// file or a file range that does not continue.
static void close_ops_block(vm_area_struct *vma) {}
static const vm_area_ops closing_ops = { .close = close_ops_block };

static void merge_blockers(xtest *t) {
    test_file tf, other;
    test_file_init(&tf, nullptr);
    test_file_init(&other, nullptr);
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *closing = mm_fixture_map(mm, BASE, BASE + 2 * P, RW, &closing_ops, nullptr, 0);
    vm_area_struct *fv = mm_fixture_map(mm, BASE + 4 * P, BASE + 6 * P, RW, nullptr, &tf.f, 10);
    XT_ASSERT(t, closing && fv);
    XT_EXPECT(t, !merge_locked(mm, closing, BASE + 2 * P, BASE + 3 * P, RW, nullptr, nullptr,
                                pg0() + 2));
    XT_EXPECT(t, !merge_locked(mm, fv, BASE + 6 * P, BASE + 7 * P, RW, nullptr, &other.f, 12));
    XT_EXPECT(t, !merge_locked(mm, fv, BASE + 6 * P, BASE + 7 * P, RW, nullptr, &tf.f, 13));
    XT_EXPECT(t, merge_locked(mm, fv, BASE + 6 * P, BASE + 7 * P, RW, nullptr, &tf.f, 12) == fv);
    XT_EXPECT_EQ(t, fv->end, BASE + 7 * P);
    mm_fixture_destroy(mm);
}

// A split at max_map_count fails and leaves the mapping whole; an insert
// over an existing mapping is refused; a copy of a never-touched anonymous
// mapping takes the offset of its new place.
static void split_insert_copy(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *v = mm_fixture_map(mm, BASE, BASE + 4 * P, RW, nullptr, nullptr, 0);
    XT_ASSERT(t, v);
    int saved = max_map_count;
    max_map_count = 1;
    XT_EXPECT_EQ(t, split_locked(mm, v, BASE + P, 0), -ENOMEM);
    max_map_count = saved;
    const vma_row whole[] = { ROW(0, 4) };
    expect_layout(t, mm, BASE, whole, 1);

    XT_EXPECT(t, mm_fixture_map(mm, BASE + 3 * P, BASE + 5 * P, RW, nullptr, nullptr, 0) == nullptr);
    XT_EXPECT_EQ(t, mm_vma_count_now(mm), 1);

    XT_EXPECT_EQ(t, split_locked(mm, v, BASE + P, 1), 0);
    const vma_row split[] = { ROW(0, 1), ROW(1, 4) };
    expect_layout(t, mm, BASE, split, 2);

    const unsigned long to = BASE + 16 * P;
    vm_area_struct *src = mm_find_vma_now(mm, BASE + P);
    vm_area_struct *copy;
    {
        rwsem_write_guard g(&mm->mmap_sem);
        copy = vma_copy_for_move(&src, to, 3 * P, src->pgoff);
    }
    XT_ASSERT(t, copy);
    XT_EXPECT_EQ(t, copy->pgoff, to >> PAGE_SHIFT);
    XT_EXPECT(t, src == mm_find_vma_now(mm, BASE + P));
    mm->total_pages += 3;
    const vma_row moved[] = { ROW(0, 1), ROW(1, 4), ROW(16, 19) };
    expect_layout(t, mm, BASE, moved, 3);
    mm_fixture_destroy(mm);
}

// A mapping next to one with an anon_vma and compatible flags, before it or
// after it, shares that record on its first fault instead of allocating its
// own; a compatible one a gap away does not.
static void anon_vma_shared_with_neighbour(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *a = mm_fixture_map(mm, BASE, BASE + 2 * P, RW, nullptr, nullptr, 0);
    vm_area_struct *b = mm_fixture_map(mm, BASE + 2 * P, BASE + 4 * P, RO, nullptr, nullptr, 0);
    vm_area_struct *c = mm_fixture_map(mm, BASE + 4 * P, BASE + 6 * P, RO | MAPF_SHARED,
                                       nullptr, nullptr, 0);
    XT_ASSERT(t, a && b && c);
    XT_ASSERT(t, mm_fixture_anon_vma(a) == 0);
    XT_ASSERT(t, mm_fixture_anon_vma(b) == 0); // differs only in its access bits
    XT_EXPECT(t, b->anon_vma == a->anon_vma);
    XT_ASSERT(t, mm_fixture_anon_vma(c) == 0);
    XT_EXPECT(t, c->anon_vma && c->anon_vma != a->anon_vma);
    // A compatible neighbour shares only when it touches the mapping; the
    // one after it counts as the one before does.
    vm_area_struct *x = mm_fixture_map(mm, BASE + 8 * P, BASE + 10 * P, RW, nullptr, nullptr, 0);
    vm_area_struct *y = mm_fixture_map(mm, BASE + 12 * P, BASE + 14 * P, RW, nullptr, nullptr, 0);
    XT_ASSERT(t, x && y);
    XT_ASSERT(t, mm_fixture_anon_vma(x) == 0);
    XT_ASSERT(t, mm_fixture_anon_vma(y) == 0);
    XT_EXPECT(t, x->anon_vma && y->anon_vma && y->anon_vma != x->anon_vma);
    vm_area_struct *w = mm_fixture_map(mm, BASE + 7 * P, BASE + 8 * P, RW, nullptr, nullptr, 0);
    XT_ASSERT(t, w);
    XT_ASSERT(t, mm_fixture_anon_vma(w) == 0);
    XT_EXPECT(t, w->anon_vma == x->anon_vma);
    mm_fixture_destroy(mm);
}

// New bounds for an anonymous mapping with an anon_vma: alone, or with a
// neighbour its new range leaves alone, only its own bounds and offset
// change (a stack's move); a range that ends short of its old end or runs
// into the neighbour moves the neighbour's start with it.
static void reshape_table(xtest *t) {
    struct reshape_case {
        const char *what;
        vma_row before[2];
        int n;
        unsigned long start, end; // pages from BASE, the first mapping's new range
        vma_row after[2];
    };
    const reshape_case cases[] = {
        { "grows down alone", { ROW(4, 6) }, 1, 2, 6, { ROW(2, 6) } },
        { "moves down alone", { ROW(4, 6) }, 1, 1, 3, { ROW(1, 3) } },
        { "grows down below a neighbour", { ROW(2, 4), ROW(6, 8) }, 2, 0, 4,
          { ROW(0, 4), ROW(6, 8) } },
        { "grows up to its neighbour", { ROW(0, 4), ROW(6, 8) }, 2, 0, 6,
          { ROW(0, 6), ROW(6, 8) } },
        { "ends short: the neighbour takes the tail", { ROW(0, 4), ROW(4, 8) }, 2, 0, 2,
          { ROW(0, 2), ROW(2, 8) } },
        { "runs into the neighbour's head", { ROW(0, 4), ROW(4, 8) }, 2, 0, 6,
          { ROW(0, 6), ROW(6, 8) } },
    };
    for (const reshape_case &c : cases) {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        vm_area_struct *v[2] = {};
        for (int i = 0; i < c.n; i++)
            v[i] = mm_fixture_map(mm, BASE + c.before[i].start * P, BASE + c.before[i].end * P, RW,
                                  nullptr, nullptr, 0);
        XT_ASSERT(t, v[0] && (c.n < 2 || v[1]));
        XT_ASSERT(t, mm_fixture_anon_vma(v[0]) == 0);
        anon_vma *av = v[0]->anon_vma;
        {
            rwsem_write_guard g(&mm->mmap_sem);
            vma_reshape(v[0], BASE + c.start * P, BASE + c.end * P, pg0() + c.start, nullptr);
        }
        XT_CASE_EQ(t, c.what, v[0]->anon_vma == av, 1);
        unsigned long pages = 0;
        for (int i = 0; i < c.n; i++)
            pages += c.after[i].end - c.after[i].start;
        mm->total_pages = pages;
        expect_layout(t, mm, BASE, c.after, c.n);
        if (c.n == 2 && c.end < c.before[0].end) // the importer shares the record
            XT_CASE_EQ(t, c.what, v[1]->anon_vma == av, 1);
        mm_fixture_destroy(mm);
    }
}

// Fork builds the copy's tree from its list in one pass: for address
// spaces of several sizes (every size up to 15, which each have their own
// code, the first past them, perfect trees and ones over) the copy's list
// and tree agree and keep the colour rules, every address finds its copy,
// and the tree takes an insert and an erase afterwards.
static void fork_copy_tree(xtest *t) {
    static const int sizes[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 21, 32, 63 };
    for (int n : sizes) {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        for (int i = 0; i < n; i++)
            XT_ASSERT(t, mm_fixture_map(mm, BASE + 2 * i * P, BASE + (2 * i + 1) * P, RW, nullptr,
                                        nullptr, 0));
        mm_struct *copy;
        {
            mm_switch_guard g(mm);
            copy = mm_duplicate(current);
        }
        XT_ASSERT(t, copy);
        expect_mm_consistent(t, copy);
        int found = 0;
        for (int i = 0; i < n; i++) {
            vm_area_struct *v = mm_find_vma_now(copy, BASE + 2 * i * P + P - 1);
            found += v && v->mm == copy && v->start == BASE + 2 * i * P;
        }
        XT_EXPECT_EQ(t, found, n);
        XT_EXPECT(t, mm_find_vma_now(copy, BASE + 2 * n * P) == nullptr);
        anon_down_write(&copy->mmap_sem);
        XT_EXPECT(t, mm_fixture_map(copy, BASE + (2 * n + 1) * P, BASE + (2 * n + 2) * P, RW,
                                    nullptr, nullptr, 0) != nullptr);
        XT_EXPECT_EQ(t, do_munmap(copy, BASE, P), 0);
        anon_up_write(&copy->mmap_sem);
        expect_mm_consistent(t, copy);
        mmput(copy);
        mm_fixture_destroy(mm);
    }
}

// The first mapping of an empty space, a stack as exec makes it: its page
// offset and its charge as mm_insert_vma gives them, alone in the list and
// the tree, which the next insert and lookups then use.
static void insert_first(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *vma = vma_alloc_zeroed();
    XT_ASSERT(t, vma);
    vma->mm = mm;
    vma->start = BASE + 4 * P;
    vma->end = BASE + 6 * P;
    vma->vm_flags = RW | MAPF_GROWSDOWN | MAPF_ACCOUNT;
    vma->page_prot = vm_get_page_prot(vma->vm_flags);
    s64 committed = committed_pages;
    {
        rwsem_write_guard g(&mm->mmap_sem);
        XT_ASSERT(t, mm_insert_first_vma(mm, vma) == 0);
        XT_EXPECT(t, mm->vma_list == vma && !vma->next && !vma->prev && mm->vma_count == 1);
    }
    XT_EXPECT_EQ(t, committed_pages - committed, 2);
    XT_EXPECT_EQ(t, vma->pgoff, pg0() + 4);
    mm->total_pages += 2;
    XT_EXPECT(t, mm_fixture_map(mm, BASE, BASE + P, RO, nullptr, nullptr, 0));
    {
        rwsem_read_guard g(&mm->mmap_sem);
        XT_EXPECT(t, find_vma(mm, BASE + 2 * P) == vma);
        XT_EXPECT(t, find_vma(mm, BASE) == mm->vma_list && vma->prev == mm->vma_list);
    }
    expect_mm_consistent(t, mm);
    mm_fixture_destroy(mm);
}

// The first mapping's charge: an accountable one is charged its pages, any
// other is not, and a charge the policy refuses leaves the space empty and
// the commitment as it was.
static void insert_first_charge(xtest *t) {
    static const struct {
        unsigned long flags;
        long pages; // 0: more than twice the memory
        int err;
    } cases[] = {
        {RW | MAPF_GROWSDOWN | MAPF_ACCOUNT, 2, 0},
        {RW | MAPF_GROWSDOWN, 2, 0},
        {RW | MAPF_GROWSDOWN | MAPF_ACCOUNT, 0, -ENOMEM},
    };
    int saved_policy = overcommit_memory;
    overcommit_memory = 0;
    for (const auto &c : cases) {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        vm_area_struct *vma = vma_alloc_zeroed();
        XT_ASSERT(t, vma);
        long pages = c.pages ? c.pages : (long)totalram_pages * 2 + 1;
        vma->mm = mm;
        vma->start = BASE;
        vma->end = BASE + (unsigned long)pages * P;
        vma->vm_flags = c.flags;
        vma->page_prot = vm_get_page_prot(c.flags);
        s64 committed = committed_pages;
        int err;
        {
            rwsem_write_guard g(&mm->mmap_sem);
            err = mm_insert_first_vma(mm, vma);
            XT_EXPECT_EQ(t, err, c.err);
            if (err)
                XT_EXPECT(t, !mm->vma_list && !mm->vma_tree.rb_node && mm->vma_count == 0);
            else
                XT_EXPECT(t, mm->vma_list == vma && mm->vma_count == 1 &&
                                 mm->vma_tree.rb_node == &vma->tree_node &&
                                 !vma->tree_node.rb_left && !vma->tree_node.rb_right &&
                                 !rb_parent(&vma->tree_node) &&
                                 rb_color(&vma->tree_node) == RB_BLACK);
        }
        long charged = !err && (c.flags & MAPF_ACCOUNT) ? pages : 0;
        XT_EXPECT_EQ(t, committed_pages - committed, (s64)charged);
        if (err) {
            vma_record_free(vma);
        } else {
            mm->total_pages += pages;
            expect_mm_consistent(t, mm);
        }
        mm_fixture_destroy(mm);
        XT_EXPECT_EQ(t, committed_pages, committed);
    }
    overcommit_memory = saved_policy;
}

// A fresh record is zeroed by whole cache lines: every record must lie on
// lines of its own, and clearing one must leave its neighbours' bytes alone.
// The cache is the records' own, merged into no kmalloc class.
static void record_clear_lines(xtest *t) {
    XT_EXPECT(t, !strcmp(vm_area_cachep->name, "vm_area_struct"));
    enum { N = 8 };
    u8 *rec[N];
    for (int i = 0; i < N; i++) {
        rec[i] = (u8 *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
        XT_ASSERT(t, rec[i]);
        XT_EXPECT_EQ(t, (unsigned long)rec[i] % L1_CACHE_BYTES, 0ul);
        memset(rec[i], 0xa5, VMA_RECORD_BYTES);
    }
    for (int i = 0; i < N; i += 2)
        vma_record_clear((vm_area_struct *)rec[i]);
    for (int i = 0; i < N; i++) {
        unsigned bad = 0;
        for (unsigned b = 0; b < VMA_RECORD_BYTES; b++)
            bad += rec[i][b] != (i % 2 ? 0xa5 : 0);
        XT_EXPECT_EQ(t, bad, 0u);
    }
    for (int i = 0; i < N; i++)
        kmem_cache_free(vm_area_cachep, rec[i]);
}

XTEST_SUITE(mm_vma, XTEST_CASE(merge_table), XTEST_CASE(merge_blockers), XTEST_CASE(reshape_table),
            XTEST_CASE(split_insert_copy), XTEST_CASE(anon_vma_shared_with_neighbour),
            XTEST_CASE(fork_copy_tree), XTEST_CASE(insert_first), XTEST_CASE(insert_first_charge),
            XTEST_CASE(record_clear_lines));
