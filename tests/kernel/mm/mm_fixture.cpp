// Test address spaces for the fault and pinning tests.
#include "mm_fixture.h"

#include <arch/powerpc/mm/mmu_internal.h>
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/irqflags.h>
#include <xumel/kthread.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>

extern "C" mm_struct *mm_fixture_create(void) {
    mm_struct *mm = (mm_struct *)kzalloc(sizeof(*mm), GFP_KERNEL);
    if (!mm)
        return nullptr;
    mm->pgd = pgd_table_alloc(mm);
    if (!mm->pgd) {
        kfree(mm);
        return nullptr;
    }
    init_anon_rwsem(&mm->mmap_sem);
    spin_lock_init(&mm->page_table_lock);
    mm->mm_users.counter = 1;
    mm->mm_count.counter = 1;
    INIT_LIST_HEAD(&mm->mmlist);
    mmu_context_init(mm);
    return mm;
}

extern "C" vm_area_struct *mm_fixture_map(mm_struct *mm, unsigned long start, unsigned long end,
                                          unsigned long flags, const vm_area_ops *ops, file *f,
                                          unsigned long pgoff) {
    vm_area_struct *vma = (vm_area_struct *)kzalloc(sizeof(*vma), GFP_KERNEL);
    if (!vma)
        return nullptr;
    vma->vm_mm = mm;
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_flags = flags;
    vma->vm_page_prot = protection_map[flags & 0xf];
    vma->vm_ops = ops;
    vma->vm_file = f;
    vma->vm_pgoff = f ? pgoff : start >> PAGE_SHIFT; // anonymous: as the mapping code does
    INIT_LIST_HEAD(&vma->shared);
    if (f) {
        address_space *m = f->f_mapping;
        spin_guard g(&m->i_mmap_lock);
        list_add_tail(&vma->shared, (flags & vma_nonlinear) ? &m->i_mmap_nonlinear : &m->i_mmap);
    }
    vm_area_struct **link = &mm->mmap, *prev = nullptr;
    while (*link && (*link)->vm_start < start) {
        prev = *link;
        link = &(*link)->vm_next;
    }
    vma->vm_next = *link;
    vma->vm_prev = prev;
    if (*link)
        (*link)->vm_prev = vma;
    *link = vma;
    return vma;
}

mm_switch_guard::mm_switch_guard(mm_struct *mm) {
    task_struct *t = current;
    irq_off_guard g;
    prev = t->active_addr_space;
    prev_own = t->addr_space;
    t->addr_space = mm;
    t->active_addr_space = mm;
    switch_mm(prev, mm, t);
}

mm_switch_guard::~mm_switch_guard() {
    task_struct *t = current;
    irq_off_guard g;
    mm_struct *mm = t->active_addr_space;
    mm_struct *back = prev ? prev : &kernel_mm;
    t->addr_space = prev_own;
    t->active_addr_space = back;
    switch_mm(mm, back, t);
}

extern "C" int mm_fixture_run(mm_struct *mm, int (*fn)(void *arg), void *arg) {
    mm_switch_guard g(mm);
    return fn(arg);
}

struct thread_run {
    int (*fn)(void *arg);
    void *arg;
    int result;
    completion done;
};

static int thread_run_body(void *data) {
    thread_run *r = (thread_run *)data;
    r->result = r->fn(r->arg);
    complete(&r->done);
    return 0;
}

extern "C" int mm_fixture_run_thread(mm_struct *mm, int (*fn)(void *arg), void *arg) {
    thread_run r = { fn, arg, 0, {} };
    init_completion(&r.done);
    task_struct *p = kthread_create(thread_run_body, &r, "mm_fixture");
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    p->addr_space = mm;
    p->active_addr_space = mm;
    wake_up_process(p);
    wait_for_completion(&r.done);
    kthread_stop(p);
    return r.result;
}

extern "C" pte_t mm_fixture_pte(mm_struct *mm, unsigned long addr) {
    pte_t *ptep;
    return mm_pte_lookup(mm, addr, &ptep, nullptr) ? *ptep : 0;
}

extern "C" void mm_fixture_destroy(mm_struct *mm) {
    task_struct *t = current;
    {
        // A thread that ran in mm may have left it borrowed here.
        irq_off_guard g;
        if (t->active_addr_space == mm) {
            t->active_addr_space = &kernel_mm;
            switch_mm(mm, &kernel_mm, t);
        }
    }
    for (vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        zap_page_range(v, v->vm_start, v->vm_end - v->vm_start, nullptr);
    if (mm->mmap) {
        unmap_batch batch;
        unmap_batch_start(&batch, mm, 1);
        vma_pgtables_free(&batch, mm->mmap, 0, 0);
        unmap_batch_finish(&batch);
    }
    for (vm_area_struct *v = mm->mmap, *n; v; v = n) {
        n = v->vm_next;
        kfree(v);
    }
    local_flush_tlb_mm(mm);
    mmu_context_destroy(mm);
    pgd_table_free(mm, mm->pgd);
    kfree(mm);
}

extern "C" void test_file_init(test_file *tf, const address_space_ops *aops) {
    memset(tf, 0, sizeof(*tf));
    address_space *m = &tf->mapping;
    m->host = &tf->ino;
    INIT_LIST_HEAD(&m->i_mmap);
    INIT_LIST_HEAD(&m->i_mmap_nonlinear);
    spin_lock_init(&m->i_mmap_lock);
    mutex_init(&m->unmap_mutex);
    m->a_ops = aops;
    tf->ino.i_mapping = m;
    mutex_init(&tf->ino.i_mutex);
    init_anon_rwsem(&tf->ino.i_alloc_sem);
    tf->f.f_mapping = m;
}
