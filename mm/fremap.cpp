// remap_file_pages: a shared file mapping made nonlinear, its entries
// naming arbitrary file pages by offset until a fault brings them in.
// Files whose pages are dirty-accounted get a linear mapping of the range
// instead.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/swap.h>

#include "mmap_internal.h"
#include "mm_internal.h"
#include "swap_internal.h"

// Offsets of file entries have 29 bits.
#define FILE_ENTRY_LIMIT (1UL << 29)

// Replaces what each entry of the range maps by the file entry of the next
// page offset: 0 or -ENOMEM.
static int file_entries_install(mm_struct *mm, vm_area_struct *vma, unsigned long addr,
                                unsigned long size, unsigned long pgoff) {
    for (unsigned long end = addr + size; addr < end; addr += PAGE_SIZE, pgoff++) {
        spinlock_t *ptl;
        pte_t *ptep = pte_locked_get(mm, addr, &ptl);
        if (!ptep)
            return -ENOMEM;
        pte_t old = *ptep;
        if (pte_present(old)) {
            pte_clear(ptep);
            local_flush_tlb_page(vma, addr);
            page *p = pte_normal_page(vma, addr, old);
            if (p) {
                if (pte_low(old) & _PAGE_DIRTY)
                    set_page_dirty(p);
                rmap_remove(p);
                put_page(p);
                mm_rss_peak_update(mm);
                mm->file_resident--;
            }
        } else if (!pte_none(old) && !pte_file(old)) {
            swap_slot_free_and_cache(pte_to_swp_entry(old));
        }
        *ptep = pgoff_to_pte(pgoff);
        pte_unmap_unlock(ptep, ptl);
    }
    return 0;
}

extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                     unsigned long pgoff, unsigned long flags)
    NO_THREAD_SAFETY_ANALYSIS {
    if (prot)
        return -EINVAL;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start)
        return -EINVAL;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff || pgoff + (size >> PAGE_SHIFT) >= FILE_ENTRY_LIMIT)
        return -EINVAL;

    mm_struct *mm = current->addr_space;
    bool write_locked = false;
    long err;
    anon_down_read(&mm->mmap_sem);
retry:
    err = -EINVAL;
    vm_area_struct *vma = find_vma(mm, start);
    if (!vma || !(vma->vm_flags & MAPF_SHARED) || !(vma->vm_flags & MAPF_CAN_NONLINEAR))
        goto out;
    if (vma->private_data && !(vma->vm_flags & MAPF_NONLINEAR))
        goto out;
    if (start < vma->start || start + size > vma->end)
        goto out;

    if (!(vma->vm_flags & MAPF_NONLINEAR)) {
        // Already where it would be put.
        if (pgoff == linear_index(vma, start)) {
            err = 0;
            goto out;
        }
        if (!write_locked) {
            anon_up_read(&mm->mmap_sem);
            anon_down_write(&mm->mmap_sem);
            write_locked = true;
            goto retry;
        }
        address_space *mapping = vma->file->f_mapping;
        if (mapping_cap_account_dirty(mapping)) {
            // Nonlinear pages would escape dirty accounting: map linearly.
            file *f = get_file(vma->file);
            unsigned long addr =
                vma_map_region(f, start, size, flags & MAP_NONBLOCK, vma->vm_flags, pgoff);
            fput(f);
            if (IS_ERR_VALUE(addr)) {
                err = (long)addr;
            } else {
                BUG_ON(addr != start);
                err = 0;
            }
            goto out;
        }
        spin_lock(&mapping->i_mmap_lock);
        vma->vm_flags |= MAPF_NONLINEAR;
        vma_file_tree_remove(vma, &mapping->i_mmap);
        vma->file_link.set.parent = nullptr;
        list_add_tail(&vma->file_link.set.list, &mapping->i_mmap_nonlinear);
        spin_unlock(&mapping->i_mmap_lock);
    }

    if (vma->vm_flags & MAPF_LOCKED) {
        unsigned long saved = vma->vm_flags;
        vma_unlock_pages(vma, start, start + size);
        vma->vm_flags = saved;
    }
    err = file_entries_install(mm, vma, start, size, pgoff);
    if (!err && !(flags & MAP_NONBLOCK)) {
        if (vma->vm_flags & MAPF_LOCKED) {
            vma_lock_pages(vma, start, start + size);
        } else {
            if (write_locked) {
                anon_downgrade_write(&mm->mmap_sem);
                write_locked = false;
            }
            user_range_populate(start, start + size);
        }
    }
out:
    if (write_locked)
        anon_up_write(&mm->mmap_sem);
    else
        anon_up_read(&mm->mmap_sem);
    return err;
}
