// The page-table walker: calls per level for ranges within and across 2 MB
// regions, holes where no page table exists, entry calls for every page of
// populated regions, and a callback's result ending the walk.
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/pagewalk.h>
#include <tests/kernel/framework/xtest.h>

#include "mapping_check.h"

static const unsigned long BASE = 0x40000000; // on a 2 MB boundary
static const unsigned long P = PAGE_SIZE;

struct walk_counts {
    int top, second, third, entries, present, holes;
    unsigned long hole_bytes, last_entry;
    int stop_after; // entries; 0 for never
};

static walk_counts *counts(page_walk *w) { return (walk_counts *)w->private_data; }

static int on_top(pgd_t *e, unsigned long s, unsigned long end, page_walk *w) {
    counts(w)->top++;
    return 0;
}
static int on_second(pgd_t *e, unsigned long s, unsigned long end, page_walk *w) {
    counts(w)->second++;
    return 0;
}
static int on_third(pgd_t *e, unsigned long s, unsigned long end, page_walk *w) {
    counts(w)->third++;
    return 0;
}
static int on_pte(pte_t *pte, unsigned long s, unsigned long end, page_walk *w) {
    walk_counts *c = counts(w);
    if (end != s + P || (c->entries && s <= c->last_entry))
        return -EIO; // entries come one page at a time, in address order
    c->entries++;
    c->present += pte_present(*pte);
    c->last_entry = s;
    return c->stop_after && c->entries == c->stop_after ? 42 : 0;
}
static int on_hole(unsigned long s, unsigned long end, page_walk *w) {
    counts(w)->holes++;
    counts(w)->hole_bytes += end - s;
    return 0;
}

static void pagewalk_table(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    {
        mm_switch_guard g(mm);
        XT_ASSERT(t, map_anon(BASE, 4 * PGDIR_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED) ==
                     (long)BASE);
        XT_EXPECT_EQ(t, poke(BASE + 3 * P, 1), 0); // the first region has a table
        XT_EXPECT_EQ(t, poke(BASE + 2 * PGDIR_SIZE, 1), 0);
    }
    enum : unsigned { TOP = 1, SECOND = 2, THIRD = 4, PTE = 8, HOLE = 16 };
    struct walk_case {
        const char *what;
        unsigned long start, end;
        unsigned callbacks;
        int stop_after;
        int ret;
        walk_counts want;
    };
    const walk_case cases[] = {
        { "within one region", BASE + P, BASE + 9 * P, TOP | SECOND | THIRD | PTE | HOLE, 0, 0,
          { 1, 1, 1, 8, 1, 0, 0, 0, 0 } },
        { "4 MB, second region empty", BASE, BASE + 2 * PGDIR_SIZE, TOP | THIRD | PTE | HOLE, 0, 0,
          { 2, 0, 1, 512, 1, 1, PGDIR_SIZE, 0, 0 } },
        { "holes and entries only", BASE, BASE + 3 * PGDIR_SIZE, PTE | HOLE, 0, 0,
          { 0, 0, 0, 1024, 2, 1, PGDIR_SIZE, 0, 0 } },
        { "top level only: no holes", BASE, BASE + 4 * PGDIR_SIZE, TOP, 0, 0,
          { 4, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "a callback ends it", BASE, BASE + 4 * PGDIR_SIZE, PTE | HOLE, 10, 42,
          { 0, 0, 0, 10, 1, 0, 0, 0, 0 } },
        { "an empty range", BASE + P, BASE + P, TOP | PTE | HOLE, 0, 0, {} },
    };
    for (const walk_case &c : cases) {
        walk_counts got = {};
        got.stop_after = c.stop_after;
        page_walk w = {};
        w.pgd_entry = (c.callbacks & TOP) ? on_top : nullptr;
        w.pud_entry = (c.callbacks & SECOND) ? on_second : nullptr;
        w.pmd_entry = (c.callbacks & THIRD) ? on_third : nullptr;
        w.pte_entry = (c.callbacks & PTE) ? on_pte : nullptr;
        w.pte_hole = (c.callbacks & HOLE) ? on_hole : nullptr;
        w.mm = mm;
        w.private_data = &got;
        int r = pagetable_walk_range(c.start, c.end, &w);
        const walk_counts &e = c.want;
        if (r != c.ret || got.top != e.top || got.second != e.second || got.third != e.third ||
            got.entries != e.entries || got.present != e.present || got.holes != e.holes ||
            got.hole_bytes != e.hole_bytes)
            xtest_fail(t, __FILE__, __LINE__,
                       "%s: ret %d top %d second %d third %d entries %d present %d holes %d "
                       "(%lx bytes)",
                       c.what, r, got.top, got.second, got.third, got.entries, got.present,
                       got.holes, got.hole_bytes);
    }
    page_walk none = {};
    XT_EXPECT_EQ(t, pagetable_walk_range(BASE, BASE + P, &none), -EINVAL);
    mm_fixture_destroy(mm);
}

XTEST_SUITE(mm_pagewalk, XTEST_CASE(pagewalk_table));
