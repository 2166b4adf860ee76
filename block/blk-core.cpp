// Request queues and requests: a queue's creation, references and teardown,
// and the per-queue pool that requests come from, with its congestion
// thresholds and the batching that lets a task that waited take a run of
// requests at once; the kblockd work queue and the record caches.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/iocontext.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/mempool.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "blk_internal.h"

kmem_cache *request_cachep;
kmem_cache *blk_requestq_cachep;
workqueue *kblockd_workqueue;

// A batcher may take requests for this long after it waited.
#define BLK_BATCH_TIME 20

extern "C" int kblockd_schedule_work(blkdev_queue *q, work_item *work) {
    return queue_work(kblockd_workqueue, work);
}
EXPORT_KSYM(kblockd_schedule_work);

// Queues.

extern "C" blkdev_queue *blk_alloc_queue_node(gfp_t gfp, int node) {
    blkdev_queue *q = (blkdev_queue *)kmem_cache_alloc(blk_requestq_cachep, gfp | __GFP_ZERO);
    if (!q)
        return nullptr;
    backing_dev_info *bdi = &q->backing_dev_info;
    bdi->ra_pages = 32;
    bdi->state = 0;
    bdi->capabilities = BDI_CAP_MAP_COPY;
    bdi->name = "block";
    bdi->unplug_io_fn = blk_bdi_unplug;
    bdi->unplug_io_data = q;
    if (bdi_init(bdi)) {
        kmem_cache_free(blk_requestq_cachep, q);
        return nullptr;
    }
    setup_timer(&q->unplug_timer, nullptr, 0);
    setup_timer(&q->timeout, blk_timeout_scan, (unsigned long)q);
    INIT_LIST_HEAD(&q->timeout_list);
    INIT_WORK(&q->unplug_work, blk_unplug_worker);
    kobject_init(&q->kobj, &blk_queue_ktype);
    __mutex_init(&q->sysfs_lock, "&q->sysfs_lock", nullptr);
    __spin_lock_init(&q->__queue_lock, "&(&q->__queue_lock)->rlock");
    return q;
}
EXPORT_KSYM(blk_alloc_queue_node);

extern "C" blkdev_queue *blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }
EXPORT_KSYM(blk_alloc_queue);

static int blk_pool_init(blkdev_queue *q) {
    request_pool *rl = &q->rq;
    rl->count[BLK_SYNC] = rl->count[BLK_ASYNC] = 0;
    rl->starved[BLK_SYNC] = rl->starved[BLK_ASYNC] = 0;
    rl->elvpriv = 0;
    init_waitqueue_head(&rl->wait[BLK_SYNC]);
    init_waitqueue_head(&rl->wait[BLK_ASYNC]);
    rl->rq_pool = mempool_create_node(4, mempool_alloc_slab, mempool_free_slab, request_cachep, q->node);
    return rl->rq_pool ? 0 : -ENOMEM;
}

extern "C" blkdev_queue *blk_init_queue_node(request_fn_proc *fn, spinlock_t *lock, int node) {
    blkdev_queue *q = blk_alloc_queue_node(GFP_KERNEL, node);
    if (!q)
        return nullptr;
    q->node = node;
    if (blk_pool_init(q)) {
        bdi_destroy(&q->backing_dev_info);
        kmem_cache_free(blk_requestq_cachep, q);
        return nullptr;
    }
    q->request_fn = fn;
    q->prep_rq_fn = nullptr;
    q->unplug_fn = generic_unplug_device;
    q->queue_flags = QF_DEFAULT;
    q->queue_lock = lock;
    blk_queue_make_request(q, blk_default_make_request);
    q->sg_reserved_size = INT_MAX;
    if (!elevator_init(q, nullptr)) {
        blk_congestion_limits_update(q);
        return q;
    }
    blk_put_queue(q);
    return nullptr;
}
EXPORT_KSYM(blk_init_queue_node);

extern "C" blkdev_queue *blk_init_queue(request_fn_proc *fn, spinlock_t *lock) {
    return blk_init_queue_node(fn, lock, -1);
}
EXPORT_KSYM(blk_init_queue);

extern "C" int blk_get_queue(blkdev_queue *q) {
    if (blk_queue_flag(q, QF_DEAD))
        return 1;
    kobject_get(&q->kobj);
    return 0;
}
EXPORT_KSYM(blk_get_queue);

extern "C" void blk_put_queue(blkdev_queue *q) { kobject_put(&q->kobj); }
EXPORT_KSYM(blk_put_queue);

extern "C" void blk_sync_queue(blkdev_queue *q) {
    del_timer_sync(&q->unplug_timer);
    del_timer_sync(&q->timeout);
    cancel_work_sync(&q->unplug_work);
}
EXPORT_KSYM(blk_sync_queue);

extern "C" void blk_cleanup_queue(blkdev_queue *q) {
    blk_sync_queue(q);
    del_timer_sync(&q->backing_dev_info.laptop_mode_wb_timer);
    {
        mutex_guard g(&q->sysfs_lock);
        irq_spin_guard lg(q->queue_lock);
        queue_flag_set(QF_DEAD, q);
    }
    // A dead queue has no scheduler: what still reaches it finds none.
    elv_instance *e = q->elevator;
    if (e) {
        {
            irq_spin_guard lg(q->queue_lock);
            q->elevator = nullptr;
        }
        elevator_exit(e);
    }
    blk_put_queue(q);
}
EXPORT_KSYM(blk_cleanup_queue);

// Requests.

extern "C" void blk_rq_init(blkdev_queue *q, request *rq) { __blk_rq_init(q, rq); }
EXPORT_KSYM(blk_rq_init);

// The congestion thresholds follow nr_requests; computed in 64 bits, so
// that a huge setting cannot wrap them.
extern "C" void blk_congestion_limits_update(blkdev_queue *q) {
    u64 nr = q->nr_requests;
    u64 on = nr - nr / 8 + 1;
    if (on > nr)
        on = nr;
    u64 off = nr - nr / 8 - nr / 16 - 1;
    if ((s64)off < 1)
        off = 1;
    q->nr_congestion_on = (unsigned int)on;
    q->nr_congestion_off = (unsigned int)off;
}

static bool ioc_batching(blkdev_queue *q, io_context *ioc) {
    if (!ioc)
        return false;
    return ioc->nr_batch_requests == (int)q->nr_batching ||
           (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

static void ioc_set_batching(blkdev_queue *q, io_context *ioc) {
    if (!ioc || ioc_batching(q, ioc))
        return;
    ioc->nr_batch_requests = (int)q->nr_batching;
    ioc->last_waited = jiffies;
}

extern "C" void blk_pool_release_dir(blkdev_queue *q, int sync) { __blk_pool_release_dir(q, sync); }

extern "C" void blk_pool_release(blkdev_queue *q, int sync, int had_sched_data) {
    __blk_pool_release(q, sync, had_sched_data);
}

// A direction near its limit: congestion from the on-threshold, the full
// mark and batching at the limit, refusal past half of it again. 0 to go
// on, 1 to refuse.
extern "C" int blk_pool_near_limit(blkdev_queue *q, int sync, int may_queue, io_context **iocp) {
    unsigned count = (unsigned)q->rq.count[sync];
    if (count + 1 >= q->nr_requests) {
        io_context *ioc = io_context_current(GFP_ATOMIC, q->node);
        *iocp = ioc;
        if (!blk_queue_flag(q, queue_full_flag(sync))) {
            ioc_set_batching(q, ioc);
            queue_flag_set(queue_full_flag(sync), q);
        } else if (may_queue != ELV_ALLOC_MUST && !ioc_batching(q, ioc)) {
            return 1;
        }
    }
    set_bdi_congested(&q->backing_dev_info, sync);
    // Batchers may go past the limit by half of it, no further (counted
    // without a sum that could wrap).
    return count >= q->nr_requests && count - q->nr_requests >= q->nr_requests / 2;
}

extern "C" void blk_pool_batch_taken(blkdev_queue *q, io_context *ioc) {
    if (ioc_batching(q, ioc))
        ioc->nr_batch_requests--;
}

// A release in the other direction then wakes this one's waiters.
extern "C" request *blk_pool_starve(blkdev_queue *q, int sync) {
    if (!q->rq.count[sync])
        q->rq.starved[sync] = 1;
    return nullptr;
}

// No record, or the scheduler refused its data: the counts are undone
// under the lock, which stays held.
extern "C" request *blk_pool_alloc_failed(blkdev_queue *q, request *rq, int sync, int priv)
    NO_THREAD_SAFETY_ANALYSIS {
    if (rq)
        mempool_free(rq, q->rq.rq_pool);
    spin_lock_irq(q->queue_lock);
    blk_pool_release(q, sync, priv);
    return blk_pool_starve(q, sync);
}

extern "C" request *blk_pool_get(blkdev_queue *q, u32 flags, bio *b, gfp_t gfp) {
    return __blk_pool_get(q, flags, gfp);
}

extern "C" request *blk_pool_wait(blkdev_queue *q, u32 flags, bio *b) NO_THREAD_SAFETY_ANALYSIS {
    int sync = flags_sync(flags);
    request *rq;
    do {
        request_pool *rl = &q->rq;
        DEFINE_WAIT(wait);
        prepare_to_wait_exclusive(&rl->wait[sync], &wait, TASK_UNINTERRUPTIBLE);
        blk_unplug_now(q);
        spin_unlock_irq(q->queue_lock);
        io_schedule();
        // A task that had to wait may take a batch at once.
        ioc_set_batching(q, io_context_current(GFP_NOIO, q->node));
        spin_lock_irq(q->queue_lock);
        finish_wait(&rl->wait[sync], &wait);
        rq = __blk_pool_get(q, flags, GFP_NOIO);
    } while (!rq);
    return rq;
}

// Queue lock held, interrupts off; returns with it released.
extern "C" request *blk_pool_get_wait(blkdev_queue *q, u32 flags, bio *b) {
    request *rq = __blk_pool_get(q, flags, GFP_NOIO);
    return likely(rq) ? rq : blk_pool_wait(q, flags, b);
}

extern "C" request *blk_get_request(blkdev_queue *q, int rw, gfp_t gfp) NO_THREAD_SAFETY_ANALYSIS {
    BUG_ON(rw != 0 && rw != 1);
    u32 flags = rw ? RQ_WRITE : 0;
    spin_lock_irq(q->queue_lock);
    if (gfp & __GFP_WAIT)
        return blk_pool_get_wait(q, flags, nullptr);
    request *rq = blk_pool_get(q, flags, nullptr, gfp);
    if (!rq)
        spin_unlock_irq(q->queue_lock);
    return rq;
}
EXPORT_KSYM(blk_get_request);

// Queue lock held.
extern "C" void __blk_put_request(blkdev_queue *q, request *rq) { ___blk_put_request(q, rq); }
EXPORT_KSYM(__blk_put_request);

extern "C" void blk_put_request(request *rq) {
    blkdev_queue *q = rq->q;
    if (!q)
        return;
    irq_spin_guard g(q->queue_lock);
    __blk_put_request(q, rq);
}
EXPORT_KSYM(blk_put_request);

// Hook setters.

extern "C" void blk_queue_prep_rq(blkdev_queue *q, prep_rq_fn *fn) { q->prep_rq_fn = fn; }
EXPORT_KSYM(blk_queue_prep_rq);
extern "C" void blk_queue_merge_bvec(blkdev_queue *q, merge_bvec_fn *fn) { q->merge_bvec_fn = fn; }
EXPORT_KSYM(blk_queue_merge_bvec);
extern "C" void blk_queue_softirq_done(blkdev_queue *q, softirq_done_fn *fn) { q->softirq_done_fn = fn; }
EXPORT_KSYM(blk_queue_softirq_done);
extern "C" void blk_queue_rq_timeout(blkdev_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }
EXPORT_KSYM_GPL(blk_queue_rq_timeout);
extern "C" void blk_queue_rq_timed_out(blkdev_queue *q, rq_timed_out_fn *fn) { q->rq_timed_out_fn = fn; }
EXPORT_KSYM_GPL(blk_queue_rq_timed_out);
extern "C" void blk_queue_lld_busy(blkdev_queue *q, lld_busy_fn *fn) { q->lld_busy_fn = fn; }
EXPORT_KSYM_GPL(blk_queue_lld_busy);

extern "C" int blk_lld_busy(blkdev_queue *q) { return q->lld_busy_fn ? q->lld_busy_fn(q) : 0; }
EXPORT_KSYM_GPL(blk_lld_busy);

extern "C" backing_dev_info *blk_get_backing_dev_info(block_device *bdev) {
    blkdev_queue *q = bdev_get_queue(bdev);
    return q ? &q->backing_dev_info : nullptr;
}
EXPORT_KSYM(blk_get_backing_dev_info);

// Start-up, from the disks' start-up, before any queue exists.
extern "C" void __init blk_core_init(void) {
    kblockd_workqueue = create_workqueue("kblockd");
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");
    request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, CACHE_PANIC, nullptr);
    blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(blkdev_queue), 0, CACHE_PANIC, nullptr);
}
