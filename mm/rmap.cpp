// The reverse map: anon_vma records and the map counts of pages.
//
// Least form until the reverse-map walks exist: an anon_vma only counts its
// mappings, and pages are not yet put on the LRU lists.
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/rmap.h>
#include <xumel/slab.h>

extern "C" int anon_vma_ready(vm_area_struct *vma) {
    if (vma->anon_vma)
        return 0;
    anon_vma *av = (anon_vma *)kzalloc(sizeof(*av), GFP_KERNEL);
    if (!av)
        return -ENOMEM;
    spin_lock_init(&av->lock);
    INIT_LIST_HEAD(&av->head);
    av->nr_vmas = 1;
    vma->anon_vma = av;
    return 0;
}

extern "C" void anon_vma_detach(vm_area_struct *vma) {
    anon_vma *av = vma->anon_vma;
    if (!av)
        return;
    vma->anon_vma = nullptr;
    if (--av->nr_vmas == 0)
        kfree(av);
}

extern "C" void page_rmap_add_new_anon(page *p, vm_area_struct *vma, unsigned long address) {
    p->_mapcount.counter = 0;
    page_flag_set(p, pgf_swapbacked);
    p->mapping = (address_space *)((unsigned long)vma->anon_vma + 1);
    p->index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

extern "C" void page_rmap_add_anon(page *p, vm_area_struct *vma, unsigned long address) {
    __atomic_fetch_add(&p->_mapcount.counter, 1, __ATOMIC_RELAXED);
}

extern "C" void page_rmap_add_file(page *p) {
    __atomic_fetch_add(&p->_mapcount.counter, 1, __ATOMIC_RELAXED);
}

extern "C" void page_rmap_remove(page *p) {
    __atomic_fetch_sub(&p->_mapcount.counter, 1, __ATOMIC_RELAXED);
}

extern "C" void page_mlock_clear(page *p) { page_flag_clear(p, pgf_mlocked); }
