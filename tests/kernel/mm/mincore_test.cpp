// mincore: untouched pages are not resident, written and zero-page ones
// are, a page under migration counts as resident, a hole ends the call;
// msync: its argument errors, a locked mapping refusing invalidation, and
// a hole between shared file mappings synced on both sides.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <tests/kernel/framework/xtest.h>

#include "mapping_check.h"

static const unsigned long BASE = 0x40000000;
static const unsigned long P = PAGE_SIZE;
static const unsigned long RW = PROT_READ | PROT_WRITE;

static void mincore_residency(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 5 * P, RW, MAP_FIXED) == (long)BASE);
    XT_ASSERT(t, map_anon(BASE + 6 * P, P, RW, MAP_FIXED) == (long)(BASE + 6 * P));
    XT_EXPECT_EQ(t, poke(BASE + P, 1), 0);
    XT_EXPECT_EQ(t, peek(BASE + 2 * P), 0u); // the zero page
    XT_EXPECT_EQ(t, poke(BASE + 3 * P, 3), 0);
    pte_t *ptep;
    XT_ASSERT(t, mm_pte_lookup(mm, BASE + 3 * P, &ptep, nullptr));
    pte_t saved = *ptep;
    pte_store(ptep, swp_entry_to_pte(swp_entry(SWP_MIGRATION_WRITE, pte_pfn(saved))));

    unsigned char vec[8];
    memset(vec, 0xee, sizeof(vec));
    XT_EXPECT_EQ(t, sys_mincore(BASE, 5 * P - 100, vec), 0); // a partial page counts
    const unsigned char want[] = { 0, 1, 1, 1, 0, 0xee };
    XT_EXPECT_EQ(t, memcmp(vec, want, sizeof(want)), 0);
    pte_store(ptep, saved);

    XT_EXPECT_EQ(t, sys_mincore(BASE + 8, P, vec), -EINVAL);
    XT_EXPECT_EQ(t, sys_mincore(BASE, 8 * P, vec), -ENOMEM); // the hole at page 5
    XT_EXPECT_EQ(t, sys_mincore(TASK_SIZE - P, 2 * P, vec), -ENOMEM);
    {
        unsigned long limit = current->thread.addr_limit;
        current->thread.addr_limit = USER_ADDR_LIMIT;
        XT_EXPECT_EQ(t, sys_mincore(BASE, P, (unsigned char *)TASK_SIZE), -EFAULT);
        XT_EXPECT_EQ(t, sys_mincore(BASE, 2 * P, (unsigned char *)(BASE + 4 * P)), 0);
        current->thread.addr_limit = limit;
        XT_EXPECT_EQ(t, peek(BASE + 4 * P), 0x00010000u); // bytes 0 and 1 on a fresh page
    }
    mm_fixture_destroy(mm);
}

static int syncs;
static int count_fsync(file *f, dentry *d, int datasync) {
    syncs++;
    return 0;
}
static const file_operations sync_fops = { .fsync = count_fsync };

static void msync_calls(xtest *t) {
    test_file tf;
    test_file_init(&tf, nullptr);
    tf.f.f_op = &sync_fops;
    const unsigned long shared = MAPF_READ | MAPF_WRITE | MAPF_SHARED | MAPF_MAYREAD |
                                 MAPF_MAYWRITE | MAPF_MAYSHARE;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, BASE, BASE + 2 * P, shared, nullptr, &tf.f, 0));
    XT_ASSERT(t, mm_fixture_map(mm, BASE + 3 * P, BASE + 4 * P, shared, nullptr, &tf.f, 3));
    XT_ASSERT(t, mm_fixture_map(mm, BASE + 4 * P, BASE + 5 * P,
                                MAPF_READ | MAPF_MAYREAD | MAPF_LOCKED, nullptr, nullptr, 0));
    mm->locked_pages = 1;
    mm_switch_guard g(mm);
    struct bad {
        unsigned long start, len, flags;
        long err;
    };
    static const bad cases[] = {
        { BASE, P, MS_ASYNC | MS_SYNC, -EINVAL },
        { BASE, P, 8, -EINVAL },
        { BASE + 8, P, MS_SYNC, -EINVAL },
        { 0xfffff000, 2 * P, MS_SYNC, -ENOMEM }, // wraps
        { BASE, 0, MS_SYNC, 0 },
        { BASE + 4 * P, P, MS_INVALIDATE, -EBUSY },
        { BASE + 8 * P, P, MS_SYNC, -ENOMEM },
    };
    for (const bad &c : cases)
        XT_EXPECT_EQ(t, sys_msync(c.start, c.len, c.flags), c.err);
    XT_EXPECT_EQ(t, syncs, 0);
    XT_EXPECT_EQ(t, sys_msync(BASE, 4 * P, MS_SYNC), -ENOMEM); // both sides, then the hole
    XT_EXPECT_EQ(t, syncs, 2);
    XT_EXPECT_EQ(t, sys_msync(BASE, 2 * P, MS_ASYNC), 0);
    XT_EXPECT_EQ(t, syncs, 2);
    mm->locked_pages = 0;
    mm_find_vma_now(mm, BASE + 4 * P)->vm_flags &= ~MAPF_LOCKED;
    mm_fixture_destroy(mm);
}

XTEST_SUITE(mm_mincore, XTEST_CASE(mincore_residency), XTEST_CASE(msync_calls));
