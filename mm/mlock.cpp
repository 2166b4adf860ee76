// Locking pages in memory: mlock, munlock, mlockall and munlockall, the
// locked-page accounting of mappings, the per-page mlocked state, and the
// lock accounting of shared-memory segments.
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmzone.h>
#include <xumel/pagemap.h>
#include <xumel/sched_signal.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>
#include <xumel/user.h>

#include "mmap_internal.h"
#include "mm_internal.h"
#include "swap_internal.h"

// Keeps three things in step when memory is locked: MAPF_LOCKED on mappings, the mlocked bit on
// pages, and the counts charged against RLIMIT_MEMLOCK. The system calls take mmap_sem for writing
// and walk the mappings through vma_set_locked, which merges or splits them to fit the range,
// adjusts locked_pages and then faults in or unlocks the pages. Page state changes under the page
// lock, and the LRU is drained beforehand so that pages can be isolated and moved to the fitting
// list. Shared-memory segments are charged per user under a spinlock of their own.
extern "C" int can_do_mlock(void) {
    if (capable(PRIV_LOCK_MEMORY))
        return 1;
    return task_rlimit(current, RLIMIT_MEMLOCK) != 0;
}
EXPORT_KSYM(can_do_mlock);

// The per-page state; the caller holds the page lock.

extern "C" void page_mlock(page *p) {
    BUG_ON(!PageLocked(p));
    // The count changes only when the bit does, so a page locked through several mappings is
    // counted once.
    if (!test_and_set_bit(pgf_mlocked, &p->flags)) {
        zone_page_state_add(page_zone(p), vm_nr_mlock, 1);
        count_vm_event(vm_unevictable_pgs_mlocked);
    }
    // Back on the list that fits it now: the unevictable one.
    if (!lru_page_isolate(p))
        lru_page_putback(p);
}

extern "C" void page_munlock(page *p) {
    BUG_ON(!PageLocked(p));
    if (!test_and_clear_bit(pgf_mlocked, &p->flags))
        return;
    zone_page_state_add(page_zone(p), vm_nr_mlock, -1);
    if (!lru_page_isolate(p)) {
        // Another locked mapping may still hold it; then the walk has
        // marked it mlocked again.
        if (rmap_try_munlock(p) != SWAP_MLOCK)
            count_vm_event(vm_unevictable_pgs_munlocked);
        lru_page_putback(p);
    } else if (page_flag(p, pgf_unevictable)) {
        // The page could not be isolated and still has its unevictable flag, so it stays where it
        // is and is counted as stranded.
        count_vm_event(vm_unevictable_pgs_stranded);
    } else {
        count_vm_event(vm_unevictable_pgs_munlocked);
    }
}

extern "C" void page_clear_mlock(page *p) {
    BUG_ON(!PageLocked(p));
    if (!p->mapping)
        return; // truncated
    // The mlocked bit is neither tested nor cleared here, unlike in page_munlock. The caller must
    // have just cleared it, or the zone's count would drop without cause.
    zone_page_state_add(page_zone(p), vm_nr_mlock, -1);
    count_vm_event(vm_unevictable_pgs_cleared);
    if (!lru_page_isolate(p))
        lru_page_putback(p);
    else if (page_flag(p, pgf_unevictable))
        count_vm_event(vm_unevictable_pgs_stranded);
}

// Faulting in and marking the pages of a locked range, in batches.

#define MLOCK_BATCH 16

extern "C" int vma_fault_in_locked(vm_area_struct *vma, unsigned long start, unsigned long end) {
    mm_struct *mm = vma->mm;
    BUG_ON((start | end) & ~PAGE_MASK);
    BUG_ON(start < vma->start || end > vma->end);
    BUG_ON(!anon_rwsem_is_locked(&mm->mmap_sem));
    unsigned flags = follow_touch | follow_get;
    if (vma->vm_flags & MAPF_WRITE)
        flags |= follow_write;
    // The lowest page of a stack is its guard; it stays out.
    if ((vma->vm_flags & MAPF_GROWSDOWN) && start == vma->start) {
        // A stack may have been split, so the lowest page of this piece is the guard only if no
        // other downward-growing mapping ends right at start.
        vm_area_struct *prev = vma->prev;
        if (!(prev && prev->end == start && (prev->vm_flags & MAPF_GROWSDOWN)))
            start += PAGE_SIZE;
    }
    while (start < end) {
        page *pages[MLOCK_BATCH];
        // Pages are taken in batches: 40 pages go as 16, 16 and 8. Fewer may come back than were
        // asked for, so start moves on by got, not by n.
        unsigned long left = (end - start) >> PAGE_SHIFT;
        int n = left < MLOCK_BATCH ? (int)left : MLOCK_BATCH;
        int got = user_pages_get_flags(current, mm, start, n, flags, pages, nullptr);
        if (got < 0)
            return got;
        // Freshly faulted pages may still wait in this processor's batch, where page_mlock could
        // not isolate them.
        lru_drain_this_cpu();
        for (int i = 0; i < got; i++) {
            page *p = pages[i];
            if (p->mapping) {
                lock_page(p);
                // The mapping is tested again because truncation may have removed the page while
                // the lock was awaited.
                if (p->mapping)
                    page_mlock(p);
                unlock_page(p);
            }
            put_page(p);
        }
        start += (unsigned long)got << PAGE_SHIFT;
        cond_resched();
    }
    return 0;
}

extern "C" long vma_lock_pages(vm_area_struct *vma, unsigned long start, unsigned long end) {
    BUG_ON(!(vma->vm_flags & MAPF_LOCKED));
    long n = (long)((end - start) >> PAGE_SHIFT);
    // I/O and raw frame mappings lose the flag and are not locked. The returned page count tells
    // the caller how much of the range was left unlocked; the normal path returns 0.
    if (vma->vm_flags & (MAPF_IO | MAPF_RAWPFN)) {
        vma->vm_flags &= ~MAPF_LOCKED;
        return n;
    }
    if (vma->vm_flags & (MAPF_NOEXPAND | MAPF_RESERVED)) {
        user_range_populate(start, end);
        vma->vm_flags &= ~MAPF_LOCKED;
        return n;
    }
    // The result is not passed on: 0 means the mapping remains marked locked, not that each page
    // could be faulted in.
    vma_fault_in_locked(vma, start, end);
    return 0;
}
EXPORT_KSYM(vma_lock_pages);

extern "C" void vma_unlock_pages(vm_area_struct *vma, unsigned long start, unsigned long end) {
    lru_drain_this_cpu();
    // The flag must go before the walk. Otherwise page_munlock's search for other locked mappings
    // would find this one and mark the page mlocked again.
    vma->vm_flags &= ~MAPF_LOCKED;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        page *p = user_page_follow(vma, addr, follow_get | follow_dump);
        if (p && !IS_ERR(p)) {
            lock_page(p);
            if (p->mapping)
                page_munlock(p);
            unlock_page(p);
            put_page(p);
        }
        cond_resched();
    }
}

// The calls.

static int vma_set_locked(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
                          unsigned long end, unsigned long newflags) {
    mm_struct *mm = vma->mm;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    int ret = 0;
    if (newflags == vma->vm_flags || (vma->vm_flags & (MAPF_IO | MAPF_RAWPFN)))
        goto out; // neither marked nor counted
    if (vma->vm_flags & (MAPF_NOEXPAND | MAPF_RESERVED)) {
        if (newflags & MAPF_LOCKED)
            user_range_populate(start, end);
        goto out;
    }
    {
        // The new flags must cover exactly this range, so it is joined to a neighbour that has
        // them already or else cut out. Locking pages 3 to 5 of a ten-page mapping splits it at 3
        // and at 6, leaving three mappings, with vma the middle one.
        vm_area_struct *merged = vma_try_merge(mm, *prev, start, end, newflags, vma->anon_vma,
                                               vma->file, linear_index(vma, start));
        if (merged) {
            vma = merged;
        } else {
            if (start != vma->start && (ret = vma_split(mm, vma, start, 1)))
                goto out;
            if (end != vma->end && (ret = vma_split(mm, vma, end, 0)))
                goto out;
        }
    }
    {
        unsigned long pages = (end - start) >> PAGE_SHIFT;
        if (newflags & MAPF_LOCKED) {
            mm->locked_pages += pages;
            vma->vm_flags = newflags;
            ret = vma_fault_in_locked(vma, start, end);
            // The fault codes are turned into those mlock reports: -ENOMEM for addresses that
            // cannot be faulted in, -EAGAIN when memory ran short.
            if (ret == -EFAULT)
                ret = -ENOMEM;
            else if (ret == -ENOMEM)
                ret = -EAGAIN;
        } else {
            mm->locked_pages -= pages;
            vma_unlock_pages(vma, start, end);
        }
    }
out:
    *prev = vma;
    return ret;
}

static int mlock_range(unsigned long start, size_t len, bool on) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    unsigned long end = start + len;
    // The sum wrapped past the top of the address space. An empty range, tested next, succeeds
    // without looking for a mapping.
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_with_prev(mm, start, &prev);
    if (!vma || vma->start > start)
        return -ENOMEM;
    // When the range begins inside a mapping, that mapping itself is what will precede the part
    // split off.
    if (start > vma->start)
        prev = vma;
    for (unsigned long nstart = start;;) {
        unsigned long newflags = on ? vma->vm_flags | MAPF_LOCKED : vma->vm_flags & ~MAPF_LOCKED;
        unsigned long tmp = vma->end < end ? vma->end : end;
        int err = vma_set_locked(vma, &prev, nstart, tmp, newflags);
        if (err)
            return err;
        // vma_set_locked leaves the mapping it dealt with in prev. After a merge that one may
        // reach beyond tmp, so the walk goes on from its end. A gap before the next mapping gives
        // -ENOMEM, and the parts already done stay as they are.
        nstart = prev->end > tmp ? prev->end : tmp;
        if (nstart >= end)
            return 0;
        vma = prev->next;
        if (!vma || vma->start != nstart)
            return -ENOMEM;
    }
}

// The limit is in bytes and is compared in whole pages: with 4096-byte pages, 65536 bytes allow 16
// pages, and a 17th needs the privilege.
static inline bool lock_limit_exceeded(unsigned long pages) {
    return pages > task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(PRIV_LOCK_MEMORY);
}

extern "C" long sys_mlock(unsigned long start, size_t len) {
    if (!can_do_mlock())
        return -EPERM;
    lru_drain_all_cpus();
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    // The length is widened by the offset of start before start is rounded down; the other order
    // would lose the offset. With 4096-byte pages, start 0x1ff0 and len 0x20 become start 0x1000
    // and len 0x2000, the two pages touched.
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    long err = -ENOMEM;
    if (!lock_limit_exceeded(mm->locked_pages + (len >> PAGE_SHIFT)))
        err = mlock_range(start, len, true);
    anon_up_write(&mm->mmap_sem);
    return err;
}

extern "C" long sys_munlock(unsigned long start, size_t len) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    long err = mlock_range(start, len, false);
    anon_up_write(&mm->mmap_sem);
    return err;
}

static int mlock_all_apply(unsigned long flags) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    // Future mappings take their default from here, so a call without MCL_FUTURE, munlockall's 0
    // included, also ends an earlier request.
    mm->default_vma_flags = (flags & MCL_FUTURE) ? MAPF_LOCKED : 0;
    if (flags == MCL_FUTURE)
        return 0;
    vm_area_struct *prev = nullptr;
    // The step goes through prev because vma may have been merged away. Errors for single mappings
    // are not reported, and the walk continues past them.
    for (vm_area_struct *vma = mm->vma_list; vma; vma = prev->next) {
        unsigned long newflags = (flags & MCL_CURRENT) ? vma->vm_flags | MAPF_LOCKED
                                                       : vma->vm_flags & ~MAPF_LOCKED;
        vma_set_locked(vma, &prev, vma->start, vma->end, newflags);
    }
    return 0;
}

extern "C" long sys_mlockall(unsigned long flags) {
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    lru_drain_all_cpus();
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    long ret = -ENOMEM;
    // The whole address space is measured against the limit, but only when existing mappings are
    // to be locked; MCL_FUTURE alone is not checked here.
    if (!(flags & MCL_CURRENT) || !lock_limit_exceeded(mm->total_pages))
        ret = mlock_all_apply(flags);
    anon_up_write(&mm->mmap_sem);
    return ret;
}

extern "C" long sys_munlockall(void) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    long ret = mlock_all_apply(0);
    anon_up_write(&mm->mmap_sem);
    return ret;
}

// Shared-memory segments charge the pages they lock to their user.

static DEFINE_SPINLOCK(shm_lock_user_lock);

// Returns 1 when charged and 0 when refused. A charge holds a reference on user until
// shm_lock_refund, which must be given the same size to take off the same number of pages.
extern "C" int shm_lock_charge(size_t size, uid_account *user) {
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK);
    spin_guard g(&shm_lock_user_lock);
    // No limit is tested for by itself, since shifting RLIM_INFINITY would turn it into an
    // ordinary page count.
    if (limit != RLIM_INFINITY && user->locked_shm + pages > limit >> PAGE_SHIFT &&
        !capable(PRIV_LOCK_MEMORY))
        return 0;
    uid_account_get(user);
    user->locked_shm += pages;
    return 1;
}
EXPORT_KSYM(shm_lock_charge);

extern "C" void shm_lock_refund(size_t size, uid_account *user) {
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    {
        spin_guard g(&shm_lock_user_lock);
        user->locked_shm -= pages;
    }
    uid_account_put(user);
}
EXPORT_KSYM(shm_lock_refund);

extern "C" int mm_charge_locked(mm_struct *mm, const struct rlimit *limits, size_t size) {
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    anon_down_write(&mm->mmap_sem);
    int ret = -ENOMEM;
    // Both limits are tested before either count changes, so a refusal leaves nothing to undo.
    // They come from the caller's table, and no privilege lifts them.
    if (mm->total_pages + pages <= limits[RLIMIT_AS].rlim_cur >> PAGE_SHIFT &&
        mm->locked_pages + pages <= limits[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT) {
        mm->total_pages += pages;
        mm->locked_pages += pages;
        ret = 0;
    }
    anon_up_write(&mm->mmap_sem);
    return ret;
}

// Takes back what mm_charge_locked added; size must be the same, as both round it up to whole
// pages.
extern "C" void mm_refund_locked(mm_struct *mm, size_t size) {
    unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    anon_down_write(&mm->mmap_sem);
    mm->total_pages -= pages;
    mm->locked_pages -= pages;
    anon_up_write(&mm->mmap_sem);
}
