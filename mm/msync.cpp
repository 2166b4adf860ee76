// msync: writing shared file mappings of a range back to their files.
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>

// Walks the areas over the page-aligned range in address order and, for MS_SYNC, hands the file of
// each shared file area to vfs_fsync. Without MS_SYNC the walk only looks for holes and, under
// MS_INVALIDATE, locked areas. A hole doesn't stop it: -ENOMEM is kept aside and returned at the
// end unless another error comes first.
extern "C" long sys_msync(unsigned long start, size_t len, unsigned long flags) {
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;

    mm_struct *mm = current->addr_space;
    long error = 0, unmapped = 0;
    anon_down_read(&mm->mmap_sem);
    vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        if (!vma) {
            error = -ENOMEM;
            break;
        }
        // A hole: the mapped parts are synced, and the call reports it,
        // also when the hole ends the range.
        if (start < vma->start) {
            start = vma->start;
            unmapped = -ENOMEM;
            if (start >= end)
                break;
        }
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & MAPF_LOCKED)) {
            error = -EBUSY;
            break;
        }
        file *f = vma->file;
        // Stepped past the area while the semaphore still protects it; after a sync the walk
        // resumes from this address alone.
        start = vma->end;
        if ((flags & MS_SYNC) && f && (vma->vm_flags & MAPF_SHARED)) {
            // The reference keeps the file alive once the semaphore is dropped. The area itself
            // may be unmapped meanwhile, so it is looked up afresh afterwards.
            get_file(f);
            anon_up_read(&mm->mmap_sem);
            error = vfs_fsync(f, f->f_path.dentry, 0);
            fput(f);
            if (error || start >= end)
                return error ? error : unmapped;
            anon_down_read(&mm->mmap_sem);
            vma = find_vma(mm, start);
        } else {
            if (start >= end)
                break;
            vma = vma->next;
        }
    }
    anon_up_read(&mm->mmap_sem);
    return error ? error : unmapped;
}
