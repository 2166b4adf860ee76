// Process mappings: lookup and stack growth of an address space's mapping
// list, and the file links of a mapping.
//
// Least form until the mapping code exists: the list is walked in order,
// and stacks grow without limit or commitment checks.
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/spinlock.h>

#include "internal.h"

extern "C" {
DEFINE_SPINLOCK(mm_list_lock);
}

extern "C" vm_area_struct *find_vma_with_prev(mm_struct *mm, unsigned long addr,
                                              vm_area_struct **prev) {
    vm_area_struct *p = nullptr;
    for (vm_area_struct *v = mm->mmap; v; p = v, v = v->vm_next) {
        if (v->vm_end > addr) {
            if (prev)
                *prev = p;
            return v;
        }
    }
    if (prev)
        *prev = p;
    return nullptr;
}

extern "C" vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) {
    return find_vma_with_prev(mm, addr, nullptr);
}

extern "C" int vma_grow_stack(vm_area_struct *vma, unsigned long address) {
    if (!(vma->vm_flags & vma_grows_down))
        return -EFAULT;
    address &= PAGE_MASK;
    if (address >= vma->vm_start)
        return 0;
    vm_area_struct *prev = vma->vm_prev;
    if (prev && prev->vm_end > address)
        return -ENOMEM;
    vma->vm_pgoff -= (vma->vm_start - address) >> PAGE_SHIFT;
    vma->vm_start = address;
    return 0;
}

extern "C" vm_area_struct *vma_find_or_grow(mm_struct *mm, unsigned long addr) {
    vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    if (!(vma->vm_flags & vma_grows_down) || vma_grow_stack(vma, addr))
        return nullptr;
    return vma;
}

extern "C" void vma_file_unlink(vm_area_struct *vma) {
    file *f = vma->vm_file;
    if (!f || !f->f_mapping)
        return;
    address_space *m = f->f_mapping;
    spin_guard g(&m->i_mmap_lock);
    if (vma->shared.next && !list_empty(&vma->shared)) {
        list_del(&vma->shared);
        INIT_LIST_HEAD(&vma->shared);
    }
}
