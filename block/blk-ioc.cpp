// Per-task I/O contexts: created on a task's first request allocation,
// counted by reference and by task, detached from each task at its exit.
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/iocontext.h>
#include <xumel/jiffies.h>
#include <xumel/sched.h>
#include <xumel/slab.h>

static kmem_cache *iocontext_cachep;

extern "C" io_context *io_context_new(gfp_t gfp, int node) {
    io_context *ioc = (io_context *)kmem_cache_alloc(iocontext_cachep, gfp);
    if (!ioc)
        return nullptr;
    atomic_set(&ioc->refcount, 1);
    atomic_set(&ioc->nr_tasks, 1);
    __spin_lock_init(&ioc->lock, "&(&ret->lock)->rlock");
    ioc->ioprio = 0;
    ioc->ioprio_changed = 0;
    ioc->last_waited = jiffies;
    ioc->nr_batch_requests = 0;
    ioc->aic = nullptr;
    ioc->cic_root = RB_ROOT;
    INIT_LIST_HEAD(&ioc->cic_list);
    ioc->ioc_data = nullptr;
    return ioc;
}
EXPORT_KSYM(io_context_new);

extern "C" io_context *io_context_current(gfp_t gfp, int node) {
    task_struct *tsk = current;
    io_context *ioc = tsk->io_context;
    if (likely(ioc))
        return ioc;
    ioc = io_context_new(gfp, node);
    if (ioc)
        tsk->io_context = ioc;
    return ioc;
}
EXPORT_KSYM(io_context_current);

extern "C" int put_io_context(io_context *ioc) {
    if (!ioc)
        return 1;
    BUG_ON(atomic_read(&ioc->refcount) <= 0);
    if (!atomic_dec_and_test(&ioc->refcount))
        return 0;
    kmem_cache_free(iocontext_cachep, ioc);
    return 1;
}
EXPORT_KSYM(put_io_context);

extern "C" void task_io_context_exit(task_struct *tsk) {
    io_context *ioc;
    {
        spin_guard g(&tsk->alloc_lock);
        ioc = tsk->io_context;
        tsk->io_context = nullptr;
    }
    if (!ioc)
        return;
    atomic_dec(&ioc->nr_tasks);
    put_io_context(ioc);
}

extern "C" void __init blk_ioc_cache_init(void) {
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, CACHE_PANIC, nullptr);
}

static int __init blk_ioc_init(void) {
    blk_ioc_cache_init();
    return 0;
}
subsys_initcall(blk_ioc_init);
