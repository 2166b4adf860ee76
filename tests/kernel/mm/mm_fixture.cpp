// Test address spaces for the fault and pinning tests.
#include "mm_fixture.h"

#include <arch/powerpc/mm/mmu_internal.h>
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <xumel/backing-dev.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/irqflags.h>
#include <xumel/kthread.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>

extern "C" mm_struct *mm_fixture_create(void) {
    mm_struct *mm = mm_record_alloc();
    if (mm)
        mm_pick_mmap_layout(mm);
    return mm;
}

// The fixture builds spaces the test alone uses, with or without their
// mmap_sem held by the caller.
static int mm_fixture_insert(mm_struct *mm, vm_area_struct *vma) NO_THREAD_SAFETY_ANALYSIS {
    return mm_insert_vma(mm, vma);
}

extern "C" vm_area_struct *mm_fixture_map(mm_struct *mm, unsigned long start, unsigned long end,
                                          unsigned long flags, const vm_area_ops *ops, file *f,
                                          unsigned long pgoff) {
    vm_area_struct *vma =
        (vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | __GFP_ZERO);
    if (!vma)
        return nullptr;
    vma->mm = mm;
    vma->start = start;
    vma->end = end;
    vma->vm_flags = flags;
    vma->page_prot = vm_get_page_prot(flags);
    vma->ops = ops;
    if (f) {
        vma->file = get_file(f);
        vma->pgoff = pgoff;
    }
    // Anonymous mappings start at their page number, as mmap makes them.
    if (mm_fixture_insert(mm, vma)) {
        if (f)
            fput(f);
        kmem_cache_free(vm_area_cachep, vma);
        return nullptr;
    }
    mm->total_pages += vma_pages(vma);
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
    // The thread's own user of mm, given back by its exit.
    atomic_inc(&mm->users);
    p->addr_space = mm;
    p->active_addr_space = mm;
    get_task_struct(p); // it ends on its own
    wake_up_process(p);
    wait_for_completion(&r.done);
    kthread_stop(p);
    put_task_struct(p);
    // Its address space may wait for the deferred-free thread: let it run,
    // so that page counts settle before the caller reads them.
    for (int i = 0; i < 100 && sched_nr_running(); i++)
        yield();
    return r.result;
}

extern "C" pte_t mm_fixture_pte(mm_struct *mm, unsigned long addr) {
    pte_t *ptep;
    return mm_pte_lookup(mm, addr, &ptep, nullptr) ? *ptep : 0;
}

extern "C" long mm_fixture_mmap(file *f, unsigned long addr, unsigned long len,
                                unsigned long prot, unsigned long flags, unsigned long pgoff) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    long r = (long)do_mmap_pgoff(f, addr, len, prot, flags | MAP_FIXED, pgoff);
    anon_up_write(&mm->mmap_sem);
    return r;
}

extern "C" void mm_fixture_unborrow(mm_struct *mm) {
    task_struct *t = current;
    irq_off_guard g;
    if (t->addr_space != mm && t->active_addr_space == mm) {
        atomic_inc(&kernel_mm.refs);
        t->active_addr_space = &kernel_mm;
        switch_mm(mm, &kernel_mm, t);
        atomic_dec(&mm->refs); // the borrow; mm's users hold one more
    }
}

extern "C" void mm_fixture_destroy(mm_struct *mm) {
    mm_fixture_unborrow(mm);
    mmput(mm);
}

// The pages of a test file are in no page cache: dirtying one only sets
// its bit.
static const address_space_ops test_file_aops = { .set_page_dirty = set_page_dirty_no_writeback };

extern "C" void test_file_init(test_file *tf, const address_space_ops *aops) {
    memset(tf, 0, sizeof(*tf));
    address_space *m = &tf->mapping;
    address_space_init_once(m);
    m->host = &tf->ino;
    m->a_ops = aops ? aops : &test_file_aops;
    m->backing_dev_info = &noop_backing_dev_info;
    tf->ino.i_mapping = m;
    mutex_init(&tf->ino.i_mutex);
    init_anon_rwsem(&tf->ino.i_alloc_sem);
    tf->f.f_mapping = m;
    tf->f.f_count.counter = 1;
}

bool test_page_file_init(test_page_file *pf, int fill) {
    memset(pf, 0, sizeof(*pf));
    test_file_init(&pf->tf, nullptr);
    for (int i = 0; i < TEST_FILE_PAGES; i++) {
        page *p = alloc_page(GFP_KERNEL);
        if (!p)
            return false;
        memset(lowmem_page_address(p), fill + i, PAGE_SIZE);
        p->mapping = &pf->tf.mapping;
        p->index = i;
        page_flag_set(p, pgf_uptodate);
        pf->pages[i] = p;
    }
    return true;
}

void test_page_file_release(test_page_file *pf) {
    const unsigned long state = (1UL << pgf_dirty) | (1UL << pgf_referenced) |
                                (1UL << pgf_uptodate) | (1UL << pgf_mlocked);
    for (page *p : pf->pages) {
        if (!p)
            continue;
        p->mapping = nullptr;
        p->flags &= ~state;
        __free_page(p);
    }
}
