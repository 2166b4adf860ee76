// mprotect: its argument errors, splitting a mapping into three and
// merging it back, moving a boundary to a neighbour, a hole ending the call
// after the part before it changed, the "may" rights, the one-time charge
// of a private mapping made writable, and the rewritten entries.
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/swap.h>
#include <tests/kernel/framework/xtest.h>

#include "mapping_check.h"
#include <mm/mmap_internal.h>

static const unsigned long BASE = 0x40000000;
static const unsigned long P = PAGE_SIZE;
static const unsigned long RW = PROT_READ | PROT_WRITE;

static unsigned long pg0() { return BASE >> PAGE_SHIFT; }

static void mprotect_bad_input(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 2 * P, RW, MAP_FIXED) == (long)BASE);
    struct bad {
        unsigned long start, len, prot;
        long err;
    };
    static const bad cases[] = {
        { BASE + 16 * P, 0, PROT_READ, 0 }, // nothing to do, even unmapped
        { BASE, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL },
        { BASE + 8, P, PROT_READ, -EINVAL },
        { BASE, P, 0x10, -EINVAL },
        { 0xfffff000, 2 * P, PROT_READ, -ENOMEM }, // wraps
        { BASE + 16 * P, P, PROT_READ, -ENOMEM },  // unmapped
        { BASE, P, PROT_READ | PROT_GROWSUP, -EINVAL },
        { BASE, P, PROT_READ | PROT_GROWSDOWN, -EINVAL }, // not a stack
    };
    for (const bad &c : cases)
        XT_EXPECT_EQ(t, sys_mprotect(c.start, c.len, c.prot), c.err);
    const vma_row same[] = { { 0, 2, pg0() } };
    expect_layout(t, mm, BASE, same, 1);
    XT_EXPECT_EQ(t, mm_find_vma_now(mm, BASE)->vm_flags & 0xf, MAPF_READ | MAPF_WRITE);
    mm_fixture_destroy(mm);
}

// The middle of a mapping made read-only: three mappings, and the written
// pages there refuse stores. Back to read-write, it merges whole again,
// removing two records in one call.
static void mprotect_split_and_merge(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 6 * P, RW, MAP_FIXED) == (long)BASE);
    for (unsigned long i = 0; i < 6; i++)
        XT_EXPECT_EQ(t, poke(BASE + i * P, 0x100 + i), 0);
    XT_EXPECT_EQ(t, sys_mprotect(BASE + 2 * P, 2 * P, PROT_READ), 0);
    const vma_row three[] = { { 0, 2, pg0() }, { 2, 4, pg0() + 2 }, { 4, 6, pg0() + 4 } };
    expect_layout(t, mm, BASE, three, 3);
    XT_EXPECT_EQ(t, poke(BASE + 2 * P, 7), -EFAULT);
    XT_EXPECT_EQ(t, peek(BASE + 2 * P), 0x102u);
    XT_EXPECT_EQ(t, pte_low(mm_fixture_pte(mm, BASE + 3 * P)) & _PAGE_RW, 0u);
    XT_EXPECT_EQ(t, poke(BASE + 4 * P, 8), 0);

    XT_EXPECT_EQ(t, sys_mprotect(BASE + 2 * P, 2 * P, RW), 0);
    const vma_row whole[] = { { 0, 6, pg0() } };
    expect_layout(t, mm, BASE, whole, 1);
    XT_EXPECT_EQ(t, poke(BASE + 3 * P, 9), 0);
    XT_EXPECT_EQ(t, peek(BASE + 3 * P), 9u);
    mm_fixture_destroy(mm);
}

// The tail of P given the protection of N: P ends at the new boundary and
// N starts there, its offset lowered by the moved pages. Over a hole the
// call fails after changing what lies before it.
static void mprotect_boundary_and_hole(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 4 * P, PROT_READ, MAP_FIXED) == (long)BASE);
    XT_ASSERT(t, map_anon(BASE + 4 * P, 2 * P, RW, MAP_FIXED) == (long)(BASE + 4 * P));
    XT_EXPECT_EQ(t, sys_mprotect(BASE + 2 * P, 2 * P, RW), 0);
    const vma_row moved[] = { { 0, 2, pg0() }, { 2, 6, pg0() + 2 } };
    expect_layout(t, mm, BASE, moved, 2);

    XT_ASSERT(t, map_anon(BASE + 7 * P, 2 * P, PROT_READ, MAP_FIXED) == (long)(BASE + 7 * P));
    XT_EXPECT_EQ(t, sys_mprotect(BASE, 9 * P, PROT_READ), -ENOMEM);
    // The charged part keeps its own record: its flags carry the charge.
    const vma_row changed[] = { { 0, 2, pg0() }, { 2, 6, pg0() + 2 }, { 7, 9, pg0() + 7 } };
    expect_layout(t, mm, BASE, changed, 3);
    XT_EXPECT_EQ(t, mm_find_vma_now(mm, BASE + 5 * P)->vm_flags & MAPF_WRITE, 0ul);
    mm_fixture_destroy(mm);
}

// Write asked of a mapping that may not be written: -EACCES, unchanged.
static void mprotect_may_rights(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *ro = mm_fixture_map(mm, BASE, BASE + 2 * P,
                                        MAPF_READ | MAPF_MAYREAD | MAPF_SHARED | MAPF_MAYSHARE,
                                        nullptr, nullptr, 0);
    XT_ASSERT(t, ro);
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, sys_mprotect(BASE, 2 * P, RW), -EACCES);
        XT_EXPECT_EQ(t, sys_mprotect(BASE, P, PROT_EXEC), -EACCES);
        XT_EXPECT_EQ(t, sys_mprotect(BASE, P, PROT_NONE), 0);
    }
    XT_EXPECT_EQ(t, ro->vm_flags & MAPF_WRITE, 0ul);
    mm_fixture_destroy(mm);
}

// A private read-only mapping made writable is charged once; read-only and
// writable again charges nothing more.
static void mprotect_charges_once(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    s64 before = committed_pages;
    {
        mm_switch_guard g(mm);
        XT_ASSERT(t, map_anon(BASE, 4 * P, PROT_READ, MAP_FIXED) == (long)BASE);
        XT_EXPECT_EQ(t, committed_pages, before);
        XT_EXPECT_EQ(t, sys_mprotect(BASE, 4 * P, RW), 0);
        XT_EXPECT_EQ(t, committed_pages, before + 4);
        XT_EXPECT(t, mm_find_vma_now(mm, BASE)->vm_flags & MAPF_ACCOUNT);
        XT_EXPECT_EQ(t, sys_mprotect(BASE, 4 * P, PROT_READ), 0);
        XT_EXPECT_EQ(t, sys_mprotect(BASE, 4 * P, RW), 0);
        XT_EXPECT_EQ(t, committed_pages, before + 4);
    }
    mm_fixture_destroy(mm);
    XT_EXPECT_EQ(t, committed_pages, before);
}

// A present entry keeps its frame, accessed, dirty and special bits under
// the new protection; a write migration entry becomes a read one.
static void mprotect_rewrites_entries(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 2 * P, RW, MAP_FIXED) == (long)BASE);
    XT_EXPECT_EQ(t, poke(BASE, 1), 0);
    XT_EXPECT_EQ(t, poke(BASE + P, 2), 0);
    pte_t before = mm_fixture_pte(mm, BASE);
    pte_t *second;
    XT_ASSERT(t, mm_pte_lookup(mm, BASE + P, &second, nullptr));
    page *moving = pfn_to_page(pte_pfn(*second));
    pte_store(second, swp_entry_to_pte(swp_entry(SWP_MIGRATION_WRITE, page_to_pfn(moving))));

    XT_EXPECT_EQ(t, sys_mprotect(BASE, 2 * P, PROT_READ), 0);
    pte_t after = mm_fixture_pte(mm, BASE);
    XT_EXPECT_EQ(t, pte_pfn(after), pte_pfn(before));
    XT_EXPECT_EQ(t, pte_low(after) & 0xff043000, pte_low(before) & 0xff043000);
    XT_EXPECT_EQ(t, pte_low(after) & ~0xff043000u, (u32)PAGE_READONLY & ~0xff043000u);
    XT_EXPECT_EQ(t, pte_to_swp_entry(*second),
                 swp_entry(SWP_MIGRATION_READ, page_to_pfn(moving)));
    // Put the page back for the teardown.
    pte_store(second, pfn_pte(page_to_pfn(moving), PAGE_READONLY));
    mm_fixture_destroy(mm);
}

// The space's page counts by kind follow a change of rights: a file
// mapping's executable pages (execute without write) and its shared pages,
// a stack's pages; rights that leave the kind alone leave them as they were.
static void mprotect_page_counts(xtest *t) {
    struct count_case {
        const char *what;
        bool file;
        unsigned long from, to; // mapping flags beside the may-rights
        long exec, stack;       // the counts' moves
    };
    const unsigned long R = MAPF_READ, W = MAPF_WRITE, X = MAPF_EXEC, S = MAPF_GROWSDOWN;
    static const count_case cases[] = {
        { "file, execute added", true, R, R | X, 4, 0 },
        { "file, execute taken away", true, R | X, R, -4, 0 },
        { "file, write added to execute", true, R | X, R | W | X, -4, 0 },
        { "file, write added", true, R, R | W, 0, 0 },
        { "anonymous, write taken away", false, R | W, R, 0, 0 },
        { "stack, write taken away", false, S | R | W, S | R, 0, 0 },
        { "stack, execute added", false, S | R | W, S | R | W | X, 0, 0 },
    };
    const unsigned long may = MAPF_MAYREAD | MAPF_MAYWRITE | MAPF_MAYEXEC;
    for (const count_case &c : cases) {
        test_file tf;
        test_file_init(&tf, nullptr);
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        vm_area_struct *vma = mm_fixture_map(mm, BASE, BASE + 4 * P, c.from | may, nullptr,
                                             c.file ? &tf.f : nullptr, 0);
        XT_ASSERT(t, vma);
        unsigned long exec = mm->exec_pages, stack = mm->stack_pages, shared = mm->shared_pages;
        s64 committed = committed_pages;
        {
            rwsem_write_guard g(&mm->mmap_sem);
            vm_area_struct *prev = vma->prev;
            XT_CASE_EQ(t, c.what, vma_apply_protection(vma, &prev, BASE, BASE + 4 * P, c.to | may),
                       0);
        }
        XT_CASE_EQ(t, c.what, mm->exec_pages - exec, c.exec);
        XT_CASE_EQ(t, c.what, mm->stack_pages - stack, c.stack);
        XT_CASE_EQ(t, c.what, mm->shared_pages - shared, 0);
        XT_CASE_EQ(t, c.what, vma->vm_flags & ~(MAPF_ACCOUNT | may), c.to);
        mm_fixture_destroy(mm);
        committed_pages = committed;
    }
}

XTEST_SUITE(mm_mprotect, XTEST_CASE(mprotect_bad_input), XTEST_CASE(mprotect_split_and_merge),
            XTEST_CASE(mprotect_boundary_and_hole), XTEST_CASE(mprotect_may_rights),
            XTEST_CASE(mprotect_charges_once), XTEST_CASE(mprotect_rewrites_entries),
            XTEST_CASE(mprotect_page_counts));
