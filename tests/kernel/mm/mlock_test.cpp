// Locking pages: mlock faults a range in and marks its pages, split off
// and counted; munlock undoes it and merges back; the lock limit and the
// capability; mlockall with the current and future flags; munmap and
// teardown of locked ranges; a stack's guard page stays out.
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmzone.h>
#include <xumel/sched_signal.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/user.h>

#include "mapping_check.h"
#include <kernel/kernel_internal.h>

static const unsigned long BASE = 0x40000000;
static const unsigned long P = PAGE_SIZE;
static const unsigned long RW = PROT_READ | PROT_WRITE;

static unsigned long pg0() { return BASE >> PAGE_SHIFT; }

static page *page_at(mm_struct *mm, unsigned long addr) {
    pte_t e = mm_fixture_pte(mm, addr);
    return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

static unsigned long mlocked_in(mm_struct *mm, unsigned long start, unsigned long pages) {
    unsigned long n = 0;
    for (unsigned long i = 0; i < pages; i++) {
        page *p = page_at(mm, start + i * P);
        n += p && page_flag(p, pgf_mlocked);
    }
    return n;
}

static void mlock_range_and_back(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    in_thread_with_mm(mm, [&] {
        XT_ASSERT(t, map_anon(BASE, 8 * P, RW, MAP_FIXED) == (long)BASE);
        long nr_mlock = global_page_state(vm_nr_mlock);
        XT_EXPECT_EQ(t, sys_mlock(BASE + 2 * P + 10, 3 * P), 0); // pages 2 to 5
        const vma_row three[] = { { 0, 2, pg0() }, { 2, 6, pg0() + 2 }, { 6, 8, pg0() + 6 } };
        expect_layout(t, mm, BASE, three, 3);
        XT_EXPECT_EQ(t, mm->locked_pages, 4ul);
        XT_EXPECT_EQ(t, mlocked_in(mm, BASE, 8), 4ul);
        XT_EXPECT(t, page_at(mm, BASE + 2 * P) && !page_at(mm, BASE + P));
        XT_EXPECT_EQ(t, global_page_state(vm_nr_mlock), nr_mlock + 4);

        XT_EXPECT_EQ(t, sys_munlock(BASE, 8 * P), 0);
        const vma_row whole[] = { { 0, 8, pg0() } };
        expect_layout(t, mm, BASE, whole, 1);
        XT_EXPECT_EQ(t, mlocked_in(mm, BASE, 8), 0ul);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_mlock), nr_mlock);
        // Never-locked memory: nothing changes.
        XT_EXPECT_EQ(t, sys_munlock(BASE, 8 * P), 0);
        expect_layout(t, mm, BASE, whole, 1);
        XT_EXPECT_EQ(t, sys_mlock(BASE + 16 * P, P), -ENOMEM); // unmapped
    });
    mm_fixture_destroy(mm);
}

// Above the lock limit only the capability may lock; with a limit of 0
// and no capability nothing may.
static void mlock_limit(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    in_thread_with_mm(mm, [&] {
        rlimit *lock = &current->group_sig->rlim[RLIMIT_MEMLOCK];
        lock->rlim_cur = 4 * P;
        XT_ASSERT(t, map_anon(BASE, 8 * P, RW, MAP_FIXED) == (long)BASE);
        XT_EXPECT_EQ(t, sys_mlock(BASE, 5 * P), 0); // with the capability
        XT_EXPECT_EQ(t, sys_munlock(BASE, 5 * P), 0);
        XT_ASSERT(t, drop_capability(PRIV_LOCK_MEMORY) == 0);
        XT_EXPECT_EQ(t, sys_mlock(BASE, 5 * P), -ENOMEM);
        XT_EXPECT_EQ(t, mm->locked_pages, 0ul);
        XT_EXPECT_EQ(t, sys_mlockall(MCL_CURRENT), -ENOMEM);
        XT_EXPECT_EQ(t, sys_mlock(BASE, 4 * P), 0);
        XT_EXPECT_EQ(t, sys_mlock(BASE + 4 * P, P), -ENOMEM);
        XT_EXPECT_EQ(t, map_anon(BASE + 8 * P, P, RW, MAP_FIXED | MAP_LOCKED), -EAGAIN);
        lock->rlim_cur = 0;
        XT_EXPECT_EQ(t, sys_mlock(BASE, P), -EPERM);
        XT_EXPECT_EQ(t, sys_mlockall(MCL_FUTURE), -EPERM);
        XT_EXPECT_EQ(t, map_anon(BASE + 8 * P, P, RW, MAP_FIXED | MAP_LOCKED), -EPERM);
        XT_EXPECT_EQ(t, sys_munlock(BASE, 4 * P), 0); // needs no right
        XT_EXPECT_EQ(t, mm->locked_pages, 0ul);
        XT_EXPECT_EQ(t, sys_mlockall(0), -EINVAL);
        XT_EXPECT_EQ(t, sys_mlockall(0x1), -EINVAL);
    });
    mm_fixture_destroy(mm);
}

// The future flag alone leaves what is mapped unlocked and locks what is
// mapped next; munlockall ends both.
static void mlockall_future_and_current(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    in_thread_with_mm(mm, [&] {
        XT_ASSERT(t, map_anon(BASE, 2 * P, RW, MAP_FIXED) == (long)BASE);
        XT_EXPECT_EQ(t, sys_mlockall(MCL_FUTURE), 0);
        XT_EXPECT_EQ(t, mm->locked_pages, 0ul);
        XT_ASSERT(t, map_anon(BASE + 8 * P, 3 * P, RW, MAP_FIXED) == (long)(BASE + 8 * P));
        XT_EXPECT(t, mm_find_vma_now(mm, BASE + 8 * P)->vm_flags & MAPF_LOCKED);
        XT_EXPECT_EQ(t, mm->locked_pages, 3ul);
        XT_EXPECT_EQ(t, mlocked_in(mm, BASE + 8 * P, 3), 3ul);

        XT_EXPECT_EQ(t, sys_mlockall(MCL_CURRENT), 0);
        XT_EXPECT_EQ(t, mm->locked_pages, 5ul);
        XT_EXPECT_EQ(t, mm->default_vma_flags, 0ul);
        XT_EXPECT_EQ(t, mlocked_in(mm, BASE, 2), 2ul);
        expect_mm_consistent(t, mm);

        XT_EXPECT_EQ(t, sys_munlockall(), 0);
        XT_EXPECT_EQ(t, mm->locked_pages, 0ul);
        XT_EXPECT_EQ(t, mlocked_in(mm, BASE, 16), 0ul);
        expect_mm_consistent(t, mm);
    });
    mm_fixture_destroy(mm);
}

// munmap of part of a locked range unlocks and uncounts it; teardown of
// the rest leaves no page mlocked.
static void mlock_unmapped(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    long nr_mlock = global_page_state(vm_nr_mlock);
    in_thread_with_mm(mm, [&] {
        XT_ASSERT(t, map_anon(BASE, 6 * P, RW, MAP_FIXED | MAP_LOCKED) == (long)BASE);
        XT_EXPECT_EQ(t, mm->locked_pages, 6ul);
        XT_EXPECT_EQ(t, mlocked_in(mm, BASE, 6), 6ul);
        page *gone = page_at(mm, BASE + 2 * P);
        get_page(gone);
        XT_EXPECT_EQ(t, sys_munmap(BASE + 2 * P, 2 * P), 0);
        XT_EXPECT_EQ(t, mm->locked_pages, 4ul);
        XT_EXPECT(t, !page_flag(gone, pgf_mlocked));
        put_page(gone);
        expect_mm_consistent(t, mm);
    });
    mm_fixture_destroy(mm);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_mlock), nr_mlock);
}

// The lowest page of a stack is its guard: mlock does not fault it in.
static void mlock_stack_guard(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    in_thread_with_mm(mm, [&] {
        XT_ASSERT(t, map_anon(BASE, 4 * P, RW, MAP_FIXED | MAP_GROWSDOWN) == (long)BASE);
        XT_EXPECT_EQ(t, sys_mlock(BASE, 4 * P), 0);
        XT_EXPECT(t, !page_at(mm, BASE));
        XT_EXPECT_EQ(t, mlocked_in(mm, BASE, 4), 3ul);
        XT_EXPECT_EQ(t, mm->locked_pages, 4ul);
    });
    mm_fixture_destroy(mm);
}

// Locked shared memory is charged to its user against the lock limit,
// unless the limit is infinite or the caller holds the capability; each
// charge holds a reference on the user.
static void shm_lock_accounting(xtest *t) {
    run_in_thread([&] {
        uid_account *u = uid_account_get_or_create(&init_user_ns, 4321);
        XT_ASSERT(t, u);
        int refs = atomic_read(&u->ref_count);
        rlimit *lock = &current->group_sig->rlim[RLIMIT_MEMLOCK];
        lock->rlim_cur = 4 * P;
        XT_EXPECT_EQ(t, shm_lock_charge(3 * P - 1, u), 1);
        XT_EXPECT_EQ(t, u->locked_shm, 3ul);
        XT_EXPECT_EQ(t, shm_lock_charge(2 * P, u), 1); // with the capability
        shm_lock_refund(2 * P, u);
        XT_ASSERT(t, drop_capability(PRIV_LOCK_MEMORY) == 0);
        XT_EXPECT_EQ(t, shm_lock_charge(2 * P, u), 0);
        XT_EXPECT_EQ(t, shm_lock_charge(P, u), 1);
        lock->rlim_cur = RLIM_INFINITY;
        XT_EXPECT_EQ(t, shm_lock_charge(64 * P, u), 1);
        XT_EXPECT_EQ(t, atomic_read(&u->ref_count), refs + 3);
        shm_lock_refund(64 * P, u);
        shm_lock_refund(P, u);
        shm_lock_refund(3 * P - 1, u);
        XT_EXPECT_EQ(t, u->locked_shm, 0ul);
        XT_EXPECT_EQ(t, atomic_read(&u->ref_count), refs);
        uid_account_put(u);
    });
}

XTEST_SUITE(mm_mlock, XTEST_CASE(mlock_range_and_back), XTEST_CASE(mlock_limit),
            XTEST_CASE(mlockall_future_and_current), XTEST_CASE(mlock_unmapped),
            XTEST_CASE(mlock_stack_guard), XTEST_CASE(shm_lock_accounting));
