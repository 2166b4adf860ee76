// mremap: shrinking a mapping in place, growing it in place when the room
// above is free, or moving it with its page-table entries to a new place.
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>

#include "mm_internal.h"
#include "mmap_internal.h"
#include "mremap_internal.h"

__attribute__((always_inline)) static inline unsigned long
move_range(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
           unsigned long new_addr, unsigned long len, const vma_reprotect *rp) {
    mm_struct *mm = vma->mm;
    unsigned long old_end = old_addr + len, extent;
    for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
        cond_resched();
        extent = pgd_addr_end(old_addr, old_end) - old_addr;
        pgd_t *old_dir = mm->page_dir + pgd_index(old_addr);
        if (pgd_bad(*old_dir)) {
            pgdir_entry_bad_clear(old_dir);
            continue;
        }
        if (!pgd_present(*old_dir))
            continue;
        pgd_t *new_dir = mm->page_dir + pgd_index(new_addr);
        if (!pgd_present(*new_dir) && pte_table_alloc_held(mm, new_dir, new_addr))
            break;
        unsigned long room = pgd_addr_end(new_addr, 0) - new_addr;
        if (extent > room)
            extent = room;
        if (extent > MOVE_BATCH)
            extent = MOVE_BATCH;
        move_ptes(vma, old_dir, old_addr, old_addr + extent, new_vma, new_dir, new_addr, rp);
    }
    return len + old_addr - old_end;
}

extern "C" unsigned long pgtables_move_range(vm_area_struct *vma, unsigned long old_addr,
                                             vm_area_struct *new_vma, unsigned long new_addr,
                                             unsigned long len) {
    return move_range(vma, old_addr, new_vma, new_addr, len, nullptr);
}

extern "C" unsigned long pgtables_move_range_reprotect(vm_area_struct *vma,
                                                       unsigned long old_addr,
                                                       unsigned long new_addr, unsigned long len,
                                                       const vma_reprotect *rp) {
    return move_range(vma, old_addr, vma, new_addr, len, rp->rewrite ? rp : nullptr);
}

extern "C" unsigned long vma_move(vm_area_struct *vma, unsigned long old_addr,
                                  unsigned long old_len, unsigned long new_len,
                                  unsigned long new_addr) {
    mm_struct *mm = vma->mm;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    unsigned long vm_flags = vma->vm_flags;
    if (mm->vma_count >= max_map_count - 3)
        return -ENOMEM;
    vm_area_struct *new_vma =
        vma_copy_for_move(&vma, new_addr, new_len, linear_index(vma, old_addr));
    if (!new_vma)
        return -ENOMEM;

    unsigned long moved = pgtables_move_range(vma, old_addr, new_vma, new_addr, old_len);
    if (moved < old_len) {
        // Back where they were; the new place goes instead of the old one.
        pgtables_move_range(new_vma, new_addr, vma, old_addr, moved);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = -ENOMEM;
    }

    // The old range's commitment moves with it: unmapping must not give it
    // back. An old length of 0 unmaps nothing, and the source keeps its
    // charge.
    unsigned long excess = 0;
    bool split = false;
    if ((vm_flags & MAPF_ACCOUNT) && old_len) {
        vma->vm_flags &= ~MAPF_ACCOUNT;
        excess = vma->end - vma->start - old_len;
        if (old_addr > vma->start && old_addr + old_len < vma->end)
            split = true;
    }

    unsigned long peak = mm->vm_peak;
    mm->total_pages += new_len >> PAGE_SHIFT;
    mm_account_vm_stats(mm, vma->vm_flags, vma->file, (long)(new_len >> PAGE_SHIFT));
    if (old_len && do_munmap(mm, old_addr, old_len) < 0) {
        vm_uncommit((long)(excess >> PAGE_SHIFT));
        excess = 0;
    }
    mm->vm_peak = peak;

    if (excess) {
        vma->vm_flags |= MAPF_ACCOUNT;
        if (split)
            vma->next->vm_flags |= MAPF_ACCOUNT;
    }
    if (vm_flags & MAPF_LOCKED) {
        mm->locked_pages += new_len >> PAGE_SHIFT;
        // A copy that joined the source's record may have been split off
        // it again by the unmap: the record holding the new range now.
        if (new_len > old_len)
            vma_lock_pages(find_vma(mm, new_addr), new_addr + old_len, new_addr + new_len);
    }
    return new_addr;
}

extern "C" vm_area_struct *mremap_check_vma(unsigned long addr, unsigned long old_len,
                                            unsigned long new_len, unsigned long *charged) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || vma->start > addr)
        return (vm_area_struct *)ERR_PTR(-EFAULT);
    if (old_len > vma->end - addr) // across a mapping boundary
        return (vm_area_struct *)ERR_PTR(-EFAULT);
    if (new_len > old_len) {
        if (vma->vm_flags & (MAPF_NOEXPAND | MAPF_RAWPFN))
            return (vm_area_struct *)ERR_PTR(-EFAULT);
        unsigned long pgoff = linear_index(vma, addr);
        if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
            return (vm_area_struct *)ERR_PTR(-EINVAL);
    }
    if (vma->vm_flags & MAPF_LOCKED) {
        unsigned long locked = (mm->locked_pages << PAGE_SHIFT) + new_len - old_len;
        if (locked > task_rlimit(current, RLIMIT_MEMLOCK) && !capable(PRIV_LOCK_MEMORY))
            return (vm_area_struct *)ERR_PTR(-EAGAIN);
    }
    if (!mm_may_expand(mm, (new_len - old_len) >> PAGE_SHIFT))
        return (vm_area_struct *)ERR_PTR(-ENOMEM);
    if (vma->vm_flags & MAPF_ACCOUNT) {
        unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
        if (mm_commit_pages(mm, (long)pages))
            return (vm_area_struct *)ERR_PTR(-EFAULT);
        *charged = pages;
    }
    return vma;
}

static unsigned long shared_flag(const vm_area_struct *vma) {
    return (vma->vm_flags & MAPF_MAYSHARE) ? MAP_SHARED : 0;
}

// A move to new_addr given by the caller.
static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_len,
                               unsigned long new_addr, unsigned long *charged) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    if (new_addr & ~PAGE_MASK)
        return -EINVAL;
    if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
        return -EINVAL;
    if (addr + old_len > new_addr && new_addr + new_len > addr)
        return -EINVAL; // the ranges overlap
    unsigned long ret = mm_low_address_check(new_addr);
    if (ret)
        return ret;
    ret = do_munmap(mm, new_addr, new_len);
    if (ret)
        return ret;
    if (old_len >= new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len)
            return ret;
        old_len = new_len;
    }
    vm_area_struct *vma = mremap_check_vma(addr, old_len, new_len, charged);
    if (IS_ERR(vma))
        return PTR_ERR(vma);
    ret = get_unmapped_area(vma->file, new_addr, new_len, linear_index(vma, addr),
                            MAP_FIXED | shared_flag(vma));
    if (ret & ~PAGE_MASK)
        return ret;
    return vma_move(vma, addr, old_len, new_len, new_addr);
}

// Room for delta more bytes right above the mapping.
static bool vma_expandable(vm_area_struct *vma, unsigned long delta) {
    unsigned long end = vma->end + delta;
    if (end < vma->end)
        return false;
    if (vma->next && vma->next->start < end)
        return false;
    return !(get_unmapped_area(nullptr, vma->start, end - vma->start, 0, MAP_FIXED) & ~PAGE_MASK);
}

extern "C" unsigned long mremap_region(unsigned long addr, unsigned long old_len,
                                       unsigned long new_len, unsigned long flags,
                                       unsigned long new_addr) {
    mm_struct *mm = current->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    unsigned long charged = 0, ret = -EINVAL;
    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
        return ret;
    if (addr & ~PAGE_MASK)
        return ret;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len)
        return ret;

    if (flags & MREMAP_FIXED) {
        if (flags & MREMAP_MAYMOVE)
            ret = mremap_to(addr, old_len, new_len, new_addr, &charged);
        goto out;
    }
    // Shrinking always happens in place.
    if (old_len >= new_len) {
        ret = do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len)
            goto out;
        ret = addr;
        goto out;
    }
    {
        vm_area_struct *vma = mremap_check_vma(addr, old_len, new_len, &charged);
        if (IS_ERR(vma)) {
            ret = PTR_ERR(vma);
            goto out;
        }
        if (old_len == vma->end - addr && vma_expandable(vma, new_len - old_len)) {
            long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
            vma_reshape(vma, vma->start, addr + new_len, vma->pgoff, nullptr);
            mm->total_pages += pages;
            mm_account_vm_stats(mm, vma->vm_flags, vma->file, pages);
            if (vma->vm_flags & MAPF_LOCKED) {
                mm->locked_pages += pages;
                vma_lock_pages(vma, addr + old_len, addr + new_len);
            }
            ret = addr;
            goto out;
        }
        ret = -ENOMEM;
        if (flags & MREMAP_MAYMOVE) {
            new_addr = get_unmapped_area(vma->file, 0, new_len, linear_index(vma, addr),
                                         shared_flag(vma));
            ret = new_addr;
            if (new_addr & ~PAGE_MASK)
                goto out;
            ret = mm_low_address_check(new_addr);
            if (ret)
                goto out;
            ret = vma_move(vma, addr, old_len, new_len, new_addr);
        }
    }
out:
    if (ret & ~PAGE_MASK)
        vm_uncommit((long)charged);
    return ret;
}

extern "C" long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                           unsigned long flags, unsigned long new_addr) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    long ret = (long)mremap_region(addr, old_len, new_len, flags, new_addr);
    anon_up_write(&mm->mmap_sem);
    return ret;
}

