// mremap: its argument errors, shrinking in place, growing in place,
// refusing to grow into a neighbour without may-move and moving with it,
// moves to a given address, and the page-table moves that carry the pages
// across page-table boundaries.
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/printk.h>
#include <xumel/rwsem.h>
#include <asm/pgtable.h>
#include <tests/kernel/framework/xtest.h>

#include "mapping_check.h"

static const unsigned long BASE = 0x40000000;
static const unsigned long P = PAGE_SIZE;
static const unsigned long RW = PROT_READ | PROT_WRITE;

static unsigned long pg0() { return BASE >> PAGE_SHIFT; }

static void mremap_bad_input(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 2 * P, RW, MAP_FIXED) == (long)BASE);
    XT_ASSERT(t, map_anon(BASE + 2 * P, 2 * P, PROT_READ, MAP_FIXED) == (long)(BASE + 2 * P));
    s64 committed = committed_pages;
    struct bad {
        unsigned long addr, old_len, new_len, flags, new_addr;
        long err;
    };
    const bad cases[] = {
        { BASE, P, 2 * P, 0x4, 0, -EINVAL },               // unknown flag
        { BASE + 8, P, 2 * P, MREMAP_MAYMOVE, 0, -EINVAL }, // unaligned
        { BASE, P, 0, MREMAP_MAYMOVE, 0, -EINVAL },        // to length 0
        { BASE, P, P, MREMAP_FIXED, BASE + 16 * P, -EINVAL },
        { BASE, 2 * P, 2 * P, MREMAP_FIXED | MREMAP_MAYMOVE, BASE + P, -EINVAL }, // overlap
        { BASE, P, P, MREMAP_FIXED | MREMAP_MAYMOVE, BASE + 16 * P + 8, -EINVAL },
        { BASE, 3 * P, 4 * P, MREMAP_MAYMOVE, 0, -EFAULT }, // across two mappings
        { BASE + 8 * P, P, 2 * P, MREMAP_MAYMOVE, 0, -EFAULT }, // unmapped
    };
    for (const bad &c : cases)
        XT_EXPECT_EQ(t, sys_mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.err);
    const vma_row same[] = { { 0, 2, pg0() }, { 2, 4, pg0() + 2 } };
    expect_layout(t, mm, BASE, same, 2);
    XT_EXPECT_EQ(t, committed_pages, committed);
    mm_fixture_destroy(mm);
}

// A shrink succeeds in place; growth with free room above stays in place.
static void mremap_in_place(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 4 * P, RW, MAP_FIXED) == (long)BASE);
    s64 committed = committed_pages;
    XT_EXPECT_EQ(t, poke(BASE + P, 0xabc), 0);
    XT_EXPECT_EQ(t, sys_mremap(BASE, 4 * P, 2 * P, 0, 0), (long)BASE);
    XT_EXPECT_EQ(t, committed_pages, committed - 2);
    XT_EXPECT_EQ(t, sys_mremap(BASE, 2 * P, 6 * P, 0, 0), (long)BASE);
    const vma_row grown[] = { { 0, 6, pg0() } };
    expect_layout(t, mm, BASE, grown, 1);
    XT_EXPECT_EQ(t, committed_pages, committed + 2);
    XT_EXPECT_EQ(t, peek(BASE + P), 0xabcu);
    XT_EXPECT_EQ(t, poke(BASE + 5 * P, 1), 0);
    mm_fixture_destroy(mm);
}

// A neighbour too close: without may-move the growth fails; with it the
// mapping moves whole, its pages with it, and the old range is free.
static void mremap_moves(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 3 * P, RW, MAP_FIXED) == (long)BASE);
    XT_ASSERT(t, map_anon(BASE + 4 * P, P, PROT_READ, MAP_FIXED) == (long)(BASE + 4 * P));
    s64 committed = committed_pages;
    for (unsigned long i = 0; i < 3; i++)
        XT_EXPECT_EQ(t, poke(BASE + i * P, 0x200 + i), 0);
    unsigned long pfn0 = pte_pfn(mm_fixture_pte(mm, BASE));

    XT_EXPECT_EQ(t, sys_mremap(BASE, 3 * P, 5 * P, 0, 0), -ENOMEM);
    XT_EXPECT_EQ(t, committed_pages, committed);
    long to = sys_mremap(BASE, 3 * P, 5 * P, MREMAP_MAYMOVE, 0);
    XT_ASSERT(t, to > 0 && (unsigned long)to != BASE);
    XT_EXPECT(t, mm_find_vma_now(mm, BASE)->start == BASE + 4 * P); // the old range is free
    XT_EXPECT_EQ(t, pte_pfn(mm_fixture_pte(mm, to)), pfn0);
    for (unsigned long i = 0; i < 3; i++)
        XT_EXPECT_EQ(t, peek(to + i * P), 0x200 + i);
    XT_EXPECT_EQ(t, poke(to + 4 * P, 5), 0);
    XT_EXPECT_EQ(t, committed_pages, committed + 2);
    XT_EXPECT_EQ(t, mm->total_pages, 6ul);
    expect_mm_consistent(t, mm);
    mm_fixture_destroy(mm);
    XT_EXPECT_EQ(t, committed_pages, committed - 3);
}

// A move to a given place replaces what lies there; a range that crosses
// page-table boundaries at both ends arrives whole.
static void mremap_fixed_across_tables(xtest *t) {
    const unsigned long from = BASE + PGDIR_SIZE - 100 * P; // 200 pages over one boundary
    const unsigned long to = BASE + 4 * PGDIR_SIZE - 30 * P;
    const unsigned long n = 200;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(from, n * P, RW, MAP_FIXED) == (long)from);
    XT_ASSERT(t, map_anon(to, P, PROT_READ, MAP_FIXED) == (long)to);
    for (unsigned long i = 0; i < n; i += 3)
        XT_EXPECT_EQ(t, poke(from + i * P, (u32)i), 0);
    XT_EXPECT_EQ(t, sys_mremap(from, n * P, n * P, MREMAP_FIXED | MREMAP_MAYMOVE, to), (long)to);
    int wrong = 0;
    for (unsigned long i = 0; i < n; i++) {
        pte_t e = mm_fixture_pte(mm, to + i * P);
        if ((i % 3 == 0) != pte_present(e) || (i % 3 == 0 && peek(to + i * P) != i))
            wrong++;
        if (!pte_none(mm_fixture_pte(mm, from + i * P)))
            wrong++;
    }
    XT_EXPECT_EQ(t, wrong, 0);
    const vma_row moved[] = { { 4 * (PGDIR_SIZE / P) - 30, 4 * (PGDIR_SIZE / P) + 170,
                                pg0() + PGDIR_SIZE / P - 100 } };
    expect_layout(t, mm, BASE, moved, 1);
    XT_EXPECT_EQ(t, mm->anon_resident, (long)((n + 2) / 3));
    mm_fixture_destroy(mm);
}

// A new program's stack moved down to its place: the entries move with the
// rights of the new flags (their frames, accessed and dirty bits kept), or
// as they were when the flags do not change; the old place is left empty,
// also where the two ranges overlap, and its table goes when the new place
// lies in another one's span. A new place across a span boundary takes a
// table in each span. A mapping in the way fails the move and the entries
// take the rights where they are. A mapping above the stack in the old
// place's span keeps that span's table.
static void stack_relocate_reprotects(xtest *t) {
    const unsigned long n = 3;
    const unsigned long rwx = MAPF_GROWSDOWN | MAPF_READ | MAPF_WRITE | MAPF_EXEC | MAPF_MAYREAD |
                              MAPF_MAYWRITE | MAPF_MAYEXEC | MAPF_ACCOUNT;
    const u32 kept = 0xff000000 | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_SPECIAL;
    static const struct {
        const char *what;
        unsigned long shift; // pages
        bool drop_exec, in_the_way;
        int err;
        unsigned long top = 64; // pages above BASE
        bool above = false;     // a mapping a page above the top
    } cases[] = {
        { "apart, execute dropped", 8, true, false, 0 },
        { "into the span below", PGDIR_SIZE / P, true, false, 0 },
        { "across the span boundary below", 62, true, false, 0 },
        { "overlapping, execute dropped", 1, true, false, 0 },
        { "flags kept", 4, false, false, 0 },
        { "no shift", 0, true, false, 0 },
        { "a mapping in the way", 8, true, true, -EFAULT },
        { "into the span below, a mapping above", PGDIR_SIZE / P, true, false, 0, 64, true },
        { "from across a span boundary", PGDIR_SIZE / P, true, false, 0, PGDIR_SIZE / P + 1 },
        { "from across a span boundary, a mapping above", PGDIR_SIZE / P, true, false, 0,
          PGDIR_SIZE / P + 1, true },
    };
    for (const auto &c : cases) {
        const unsigned long top = BASE + c.top * P;
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        mm_switch_guard g(mm);
        vm_area_struct *vma = mm_fixture_map(mm, top - n * P, top, rwx, nullptr, nullptr, 0);
        XT_ASSERT(t, vma);
        if (c.in_the_way)
            XT_ASSERT(t, mm_fixture_map(mm, top - 12 * P, top - 10 * P, MAPF_READ | MAPF_MAYREAD,
                                        nullptr, nullptr, 0));
        vm_area_struct *above = nullptr;
        if (c.above) {
            above = mm_fixture_map(mm, top + P, top + 2 * P, MAPF_READ | MAPF_MAYREAD, nullptr,
                                   nullptr, 0);
            XT_ASSERT(t, above);
        }
        // Pages 0 and 2 written, page 1 left empty; the write to the
        // lowest page keeps one more, empty, below it.
        XT_EXPECT_EQ(t, poke(top - n * P, 10), 0);
        XT_EXPECT_EQ(t, poke(top - P, 12), 0);
        const unsigned long lo = vma->start, pages = (top - lo) / P;
        XT_ASSERT(t, pages <= 8);
        pte_t before[8];
        for (unsigned long i = 0; i < pages; i++)
            before[i] = mm_fixture_pte(mm, lo + i * P);
        unsigned long flags = c.drop_exec ? rwx & ~MAPF_EXEC : rwx;
        int err;
        {
            rwsem_write_guard w(&mm->mmap_sem);
            err = vma_stack_relocate(vma, flags, c.shift * P);
        }
        XT_EXPECT_EQ(t, err, c.err);
        if (err != c.err)
            printk("stack_relocate_reprotects: %s\n", c.what);
        const unsigned long to = c.err ? lo : lo - c.shift * P;
        XT_EXPECT_EQ(t, vma->start, to);
        XT_EXPECT_EQ(t, vma->end, to + pages * P);
        XT_EXPECT_EQ(t, vma->vm_flags, flags);
        // The mapping above keeps its bounds: the old top is left unmapped.
        if (above) {
            XT_EXPECT_EQ(t, above->start, top + P);
            XT_EXPECT_EQ(t, above->end, top + 2 * P);
            XT_EXPECT_EQ(t, above->pgoff, (top + P) >> PAGE_SHIFT);
        }
        for (unsigned long i = 0; i < pages; i++) {
            pte_t e = mm_fixture_pte(mm, to + i * P);
            if (pte_none(before[i])) {
                XT_EXPECT(t, pte_none(e));
                continue;
            }
            XT_EXPECT(t, pte_present(e) && pte_pfn(e) == pte_pfn(before[i]));
            u32 want = c.drop_exec ? (pte_low(before[i]) & kept) | vma->page_prot
                                   : pte_low(before[i]);
            XT_EXPECT_EQ(t, pte_low(e), want);
            XT_EXPECT(t, !c.drop_exec || !(pte_low(e) & _PAGE_UX));
        }
        XT_EXPECT_EQ(t, peek(to + (pages - n) * P), 10u);
        XT_EXPECT_EQ(t, peek(to + (pages - 1) * P), 12u);
        // The old place's entries above the new range left with the move.
        for (unsigned long a = to + pages * P; a < top && !c.err; a += P)
            XT_EXPECT(t, pte_none(mm_fixture_pte(mm, a)));
        // Nor does a translation of the old top outlive them, its table
        // gone or not: the read faults.
        if (c.shift && !c.err)
            XT_EXPECT_EQ(t, peek(top - P), ~0u);
        // Only the spans the stack lies in keep a table, and the old top's
        // when the mapping above shares it.
        const unsigned long last = to + pages * P - 1;
        const bool top_kept = ((last ^ (top - 1)) < PGDIR_SIZE) || c.above;
        XT_EXPECT_EQ(t, mm->pte_table_count,
                     (last >> PGDIR_SHIFT) - (to >> PGDIR_SHIFT) + 1 +
                         (((last ^ (top - 1)) >= PGDIR_SIZE) && c.above));
        XT_EXPECT_EQ(t, pgd_present(mm->page_dir[pgd_index(top - 1)]), top_kept);
        expect_mm_consistent(t, mm);
        mm_fixture_destroy(mm);
    }
}

XTEST_SUITE(mm_mremap, XTEST_CASE(mremap_bad_input), XTEST_CASE(mremap_in_place),
            XTEST_CASE(mremap_moves), XTEST_CASE(mremap_fixed_across_tables),
            XTEST_CASE(stack_relocate_reprotects));
