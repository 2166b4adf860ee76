// madvise: advice about a range of the caller's mappings: read-ahead hints
// and fork behaviour kept in the mapping flags (splitting or merging the
// mappings as the range needs), read-ahead started, pages dropped, or a
// hole punched in the backing file.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>

#include "mmap_internal.h"
#include "mm_internal.h"

enum : int {
    MADV_NORMAL = 0,
    MADV_RANDOM = 1,
    MADV_SEQUENTIAL = 2,
    MADV_WILLNEED = 3,
    MADV_DONTNEED = 4,
    MADV_REMOVE = 9,
    MADV_DONTFORK = 10,
    MADV_DOFORK = 11,
};

static bool advice_valid(int advice) {
    return (advice >= MADV_NORMAL && advice <= MADV_DONTNEED) || advice == MADV_REMOVE ||
           advice == MADV_DONTFORK || advice == MADV_DOFORK;
}

// What changes the mapping flags changes the mapping list: write lock.
static bool advice_writes(int advice) {
    return advice != MADV_WILLNEED && advice != MADV_DONTNEED && advice != MADV_REMOVE;
}

// The flag advice over [start, end) of vma, merging it with a neighbour or
// splitting it off.
static int madvise_flags(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
                         unsigned long end, int advice) {
    mm_struct *mm = vma->mm;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    unsigned long flags = vma->vm_flags;
    switch (advice) {
    case MADV_NORMAL:
        flags &= ~(MAPF_SEQREAD | MAPF_RANDREAD);
        break;
    case MADV_RANDOM:
        flags = (flags & ~MAPF_SEQREAD) | MAPF_RANDREAD;
        break;
    case MADV_SEQUENTIAL:
        flags = (flags & ~MAPF_RANDREAD) | MAPF_SEQREAD;
        break;
    case MADV_DONTFORK:
        flags |= MAPF_NOCOPY;
        break;
    case MADV_DOFORK:
        if (vma->vm_flags & MAPF_IO)
            return -EINVAL;
        flags &= ~MAPF_NOCOPY;
        break;
    }
    if (flags == vma->vm_flags) {
        *prev = vma;
        return 0;
    }
    unsigned long pgoff = vma->pgoff + ((start - vma->start) >> PAGE_SHIFT);
    *prev = vma_try_merge(mm, *prev, start, end, flags, vma->anon_vma, vma->file, pgoff);
    if (*prev) {
        vma = *prev;
    } else {
        *prev = vma;
        int err = 0;
        if (start != vma->start)
            err = vma_split(mm, vma, start, 1);
        if (!err && end != vma->end)
            err = vma_split(mm, vma, end, 0);
        if (err)
            return err == -ENOMEM ? -EAGAIN : err;
    }
    vma->vm_flags = flags;
    return 0;
}

static int madvise_willneed(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
                            unsigned long end) {
    *prev = vma;
    file *f = vma->file;
    if (!f)
        return -EBADF;
    // Executed in place: nothing to read.
    if (f->f_mapping->a_ops->get_xip_memory)
        return 0;
    if (end > vma->end)
        end = vma->end;
    unsigned long first = ((start - vma->start) >> PAGE_SHIFT) + vma->pgoff;
    unsigned long last = ((end - vma->start) >> PAGE_SHIFT) + vma->pgoff;
    readahead_force(f->f_mapping, f, first, last - first);
    return 0;
}

static int madvise_dontneed(vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
                            unsigned long end) {
    *prev = vma;
    if (vma->vm_flags & (MAPF_LOCKED | MAPF_HUGE | MAPF_RAWPFN))
        return -EINVAL;
    if (vma->vm_flags & MAPF_NONLINEAR) {
        unmap_details details = {};
        details.nonlinear_vma = vma;
        details.last_index = ~0UL;
        zap_page_range(vma, start, end - start, &details);
    } else {
        zap_page_range(vma, start, end - start, nullptr);
    }
    return 0;
}

// Drops mmap_sem around the punch: *prev is cleared so that the caller
// looks its next mapping up again.
static int madvise_remove(mm_struct *mm, vm_area_struct *vma, vm_area_struct **prev,
                          unsigned long start, unsigned long end)
    REQUIRES_SHARED(&mm->mmap_sem) {
    *prev = nullptr;
    if (vma->vm_flags & (MAPF_LOCKED | MAPF_NONLINEAR | MAPF_HUGE))
        return -EINVAL;
    if (!vma->file || !vma->file->f_mapping || !vma->file->f_mapping->host)
        return -EINVAL;
    if ((vma->vm_flags & (MAPF_SHARED | MAPF_WRITE)) != (MAPF_SHARED | MAPF_WRITE))
        return -EACCES;
    // The file may be unmapped while the lock is dropped: it is pinned.
    file *f = get_file(vma->file);
    s64 offset = (s64)(start - vma->start) + ((s64)vma->pgoff << PAGE_SHIFT);
    s64 endoff = (s64)(end - vma->start - 1) + ((s64)vma->pgoff << PAGE_SHIFT);
    anon_up_read(&mm->mmap_sem);
    int err = inode_range_punch(f->f_mapping->host, offset, endoff);
    fput(f);
    anon_down_read(&mm->mmap_sem);
    return err;
}

static int madvise_vma(mm_struct *mm, vm_area_struct *vma, vm_area_struct **prev,
                       unsigned long start, unsigned long end, int advice)
    REQUIRES_SHARED(&mm->mmap_sem) {
    switch (advice) {
    case MADV_WILLNEED:
        return madvise_willneed(vma, prev, start, end);
    case MADV_DONTNEED:
        return madvise_dontneed(vma, prev, start, end);
    case MADV_REMOVE:
        return madvise_remove(mm, vma, prev, start, end);
    default:
        return madvise_flags(vma, prev, start, end, advice);
    }
}

// The advice over the range; mmap_sem held for reading, or for writing
// when the advice changes the mappings.
static long madvise_range(mm_struct *mm, unsigned long start, size_t len_in, int advice)
    REQUIRES_SHARED(&mm->mmap_sem) {
    unsigned long len = PAGE_ALIGN(len_in), end = start + len;
    vm_area_struct *vma, *prev;
    long unmapped = 0;
    if ((start & ~PAGE_MASK) || (len_in && !len) || end < start)
        return -EINVAL;
    if (end == start)
        return 0;

    vma = find_vma_with_prev(mm, start, &prev);
    if (vma && start > vma->start)
        prev = vma;
    for (;;) {
        if (!vma)
            return -ENOMEM;
        // A hole: the advice still goes to what is mapped, the call fails.
        if (start < vma->start) {
            unmapped = -ENOMEM;
            start = vma->start;
            if (start >= end)
                return -ENOMEM;
        }
        unsigned long stop = min(end, vma->end);
        int error = madvise_vma(mm, vma, &prev, start, stop, advice);
        if (error)
            return error;
        start = stop;
        if (prev && start < prev->end)
            start = prev->end;
        if (start >= end)
            return unmapped;
        vma = prev ? prev->next : find_vma(mm, start);
    }
}

extern "C" long sys_madvise(unsigned long start, size_t len_in, int advice) {
    if (!advice_valid(advice))
        return -EINVAL;
    mm_struct *mm = current->addr_space;
    if (advice_writes(advice)) {
        rwsem_write_guard g(&mm->mmap_sem);
        return madvise_range(mm, start, len_in, advice);
    }
    rwsem_read_guard g(&mm->mmap_sem);
    return madvise_range(mm, start, len_in, advice);
}
