// Per-task I/O contexts: created on a task's first request allocation,
// counted by reference and by task, shared by the tasks created to share
// I/O, detached from each task at its exit. The last task's exit runs the
// schedulers' exit hooks, the last reference their destructors.
#include <asm/leaf_branch.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/iocontext.h>
#include <xumel/ioprio.h>
#include <xumel/jiffies.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include "blk_internal.h"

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
    INIT_RADIX_TREE(&ioc->radix_root, GFP_ATOMIC);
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

// A count at zero belongs to a context an exiting task is freeing.
static __noinline io_context *get_io_context_slow(gfp_t gfp, int node) {
    io_context *ioc;
    do {
        ioc = io_context_current(gfp, node);
        if (unlikely(!ioc))
            break;
    } while (!atomic_inc_not_zero(&ioc->refcount));
    return ioc;
}

// The task's own context, already made and live, in line.
extern "C" io_context *get_io_context(gfp_t gfp, int node) {
    io_context *ioc = current->io_context;
    if (likely(ioc) && likely(atomic_inc_not_zero(&ioc->refcount)))
        return ioc;
    return get_io_context_slow(gfp, node);
}
EXPORT_KSYM(get_io_context);

static inline cfq_io_context *ioc_first_cic(io_context *ioc) {
    return list_empty(&ioc->cic_list) ? nullptr : list_first_entry(&ioc->cic_list, cfq_io_context, cic_list);
}

extern "C" int put_io_context(io_context *ioc) {
    if (!ioc)
        return 1;
    BUG_ON(atomic_read(&ioc->refcount) <= 0);
    if (!atomic_dec_and_test(&ioc->refcount))
        return 0;
    if (ioc->aic && ioc->aic->dtor)
        ioc->aic->dtor(ioc->aic);
    rcu_read_lock();
    if (cfq_io_context *cic = ioc_first_cic(ioc))
        cic->dtor(ioc);
    rcu_read_unlock();
    kmem_cache_free(iocontext_cachep, ioc);
    return 1;
}
EXPORT_KSYM(put_io_context);

extern "C" void copy_io_context(io_context **pdst, io_context **psrc) {
    io_context *src = *psrc;
    if (!src)
        return;
    BUG_ON(atomic_read(&src->refcount) <= 0);
    atomic_inc(&src->refcount);
    put_io_context(*pdst);
    *pdst = src;
}
EXPORT_KSYM(copy_io_context);

extern "C" int task_io_context_fork(unsigned long clone_flags, task_struct *child) {
    io_context *ioc = current->io_context;
    child->io_context = nullptr;
    if (!ioc)
        return 0;
    if (clone_flags & SPAWN_IO) {
        if (!atomic_inc_not_zero(&ioc->refcount))
            return -ENOMEM;
        atomic_inc(&ioc->nr_tasks);
        child->io_context = ioc;
    } else if (IOPRIO_PRIO_CLASS(ioc->ioprio) != IOPRIO_CLASS_NONE) {
        io_context *nioc = io_context_new(GFP_KERNEL, -1);
        if (!nioc)
            return -ENOMEM;
        nioc->ioprio = ioc->ioprio;
        child->io_context = nioc;
    }
    return 0;
}

// With the task lock held: the context taken out of the task, the lock let
// go the checked way, then the last task's hooks and the reference.
extern "C" __noinline void task_io_context_exit_held(task_struct *tsk)
    NO_THREAD_SAFETY_ANALYSIS {
    io_context *ioc = tsk->io_context;
    tsk->io_context = nullptr;
    spin_unlock(&tsk->alloc_lock);
    if (!ioc)
        return;
    if (atomic_dec_and_test(&ioc->nr_tasks)) {
        if (ioc->aic && ioc->aic->exit)
            ioc->aic->exit(ioc->aic);
        rcu_read_lock();
        if (cfq_io_context *cic = ioc_first_cic(ioc))
            cic->exit(ioc);
        rcu_read_unlock();
    }
    put_io_context(ioc);
}

// The lock taken the checked way, then as above.
extern "C" __noinline void task_io_context_exit_general(task_struct *tsk)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_lock(&tsk->alloc_lock);
    task_io_context_exit_held(tsk);
}

// A leaf with no frame for a task with no context, the usual one, and a
// task lock record its checks pass at the take and at the release, tested
// as they test it; a context to drop or any other record goes on to the
// ways above by a branch.
extern "C" __noinline void task_io_context_exit(task_struct *tsk) NO_THREAD_SAFETY_ANALYSIS {
    raw_spinlock *lock = &tsk->alloc_lock;
    if (unlikely(!spin_acquire_if_free(lock)))
        LEAF_BRANCH1(task_io_context_exit_general, tsk);
    if (unlikely(tsk->io_context || spin_release_record_bad(lock)))
        LEAF_BRANCH1(task_io_context_exit_held, tsk);
    spin_free_checked(lock);
}

extern "C" void __init blk_ioc_cache_init(void) {
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, CACHE_PANIC, nullptr);
}

static int __init blk_ioc_init(void) {
    blk_ioc_cache_init();
    return 0;
}
subsys_initcall(blk_ioc_init);
