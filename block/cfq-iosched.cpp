// The CFQ scheduler: a queue of requests per process (or per group of
// processes sharing an I/O context, or per priority for asynchronous I/O),
// the busy queues served one at a time in time slices that grow with the
// I/O priority. A synchronous queue that runs dry may keep the disk idle a
// few ticks for its process's next request; queues of processes working
// close together on the disk are merged, and split again once the shared
// queue stays seeky.
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/elevator.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/iocontext.h>
#include <xumel/ioprio.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/rbtree.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/timer.h>
#include <xumel/workqueue.h>

#include <asm/leaf_branch.h>

#include "blk_internal.h"
#include "cfq_internal.h"
#include "iosched_internal.h"

// Hands out disk time to processes: cfq_set_req binds a new request to a context and a queue,
// cfq_add_request sorts it in, cfq_dispatch picks a queue and passes a request to the driver,
// cfq_completed starts or ends the slice, and cfq_put_req drops the references. Busy queues sit in
// a service tree that decides whose turn is next, and usually also in a position tree used to find
// neighbours on the disk. The queue lock guards this state, while an io_context's own tree and
// list are changed under its lock. The idle timer and the kick work restart dispatching when it
// paused.
static int cfq_slice_async = 40;
static int cfq_slice_idle = 8;

static kmem_cache *cfq_pool;
static kmem_cache *cfq_ioc_pool;
extern "C" {
// Counts contexts from their allocation until the RCU callback has freed them, so one that is
// already unlinked is still counted during its grace period.
atomic_t cfq_context_count;
}

// The request carries its context in slot 0 and its queue in slot 1; cfq_set_req fills both and
// cfq_put_req clears them.
static inline cfq_io_context *rq_cic(const request *rq) { return (cfq_io_context *)rq->elevator_private[0]; }
static inline bool cfqq_has(const cfq_queue *cfqq, unsigned f) { return cfqq->flags & f; }
static inline void cfqq_set(cfq_queue *cfqq, unsigned f) { cfqq->flags |= f; }
static inline void cfqq_clear(cfq_queue *cfqq, unsigned f) { cfqq->flags &= ~f; }
// Returns exactly 0 or 1, because the result also serves as an index into cfq_slice.
static inline int cfqq_sync(const cfq_queue *cfqq) { return cfqq_has(cfqq, CFQQ_SYNC) ? 1 : 0; }
static inline bool cfq_class_idle(const cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_IDLE; }
static inline bool cfq_class_rt(const cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_RT; }
static inline bool cfqq_seeky(const cfq_queue *cfqq) { return cfqq->seek_mean > CFQQ_SEEK_THR; }
// A count of 80 is still too small and 81 passes. Until then the callers ignore the mean, or fall
// back on a fixed threshold as cfq_rq_close does.
static inline bool sample_valid(unsigned long samples) { return samples > 80; }
static inline int rq_in_driver(const cfq_sched_data *cfqd) { return cfqd->rq_in_driver[0] + cfqd->rq_in_driver[1]; }

// Defers the restart to cfq_kick_queue on the work queue, so callers may hold the queue lock.
// Without a busy queue there is nothing to dispatch and no work is queued.
static void cfq_schedule_dispatch(cfq_sched_data *cfqd) {
    if (cfqd->busy_queues)
        kblockd_schedule_work(cfqd->queue, &cfqd->unplug_work);
}

// Slices.

static inline int cfq_prio_slice(const cfq_sched_data *cfqd, int sync, int prio) {
    // Each priority step away from 4 is worth a fifth of the base. With the default synchronous
    // base of 100, priority 0 gets 100 + 20 * 4 = 180 ticks, priority 4 gets 100 and priority 7
    // gets 40.
    int base = (int)cfqd->cfq_slice[sync];
    return base + (base / 5) * (4 - prio);
}

static inline int cfq_prio_to_slice(const cfq_sched_data *cfqd, const cfq_queue *cfqq) {
    return cfq_prio_slice(cfqd, cfqq_sync(cfqq), cfqq->ioprio);
}

// The number of requests an asynchronous queue may send in one slice while others wait. With the
// default cfq_slice_async_rq of 2, each step towards a better priority adds 4 requests.
static inline int cfq_prio_to_maxrq(const cfq_sched_data *cfqd, const cfq_queue *cfqq) {
    return 2 * (int)cfqd->cfq_slice_async_rq * (CFQ_PRIO_LISTS - cfqq->ioprio);
}

static inline bool cfq_slice_used(const cfq_queue *cfqq) {
    // A new slice has no end yet: slice_end is 0 until the first completion sets it, so comparing
    // it with the clock would mean nothing.
    if (cfqq_has(cfqq, CFQQ_SLICE_NEW))
        return false;
    return !time_before(jiffies, cfqq->slice_end);
}

// Sort order within a queue: synchronous, then metadata, then nearer.
static request *cfq_choose_between(cfq_sched_data *cfqd, request *rq1, request *rq2) {
    if (rq_is_sync(rq1) != rq_is_sync(rq2))
        return rq_is_sync(rq1) ? rq1 : rq2;
    bool m1 = rq1->cmd_flags & RQ_META, m2 = rq2->cmd_flags & RQ_META;
    if (m1 != m2)
        return m1 ? rq1 : rq2;
    // With the default cfq_back_max of 16384, the backward limit passed on is 32768 sectors. The
    // distance counts from where the last activated request ended.
    return elv_nearer_request(rq1, rq2, cfqd->last_position, (u64)cfqd->cfq_back_max * 2, cfqd->cfq_back_penalty);
}

static inline request *cfq_choose_req(cfq_sched_data *cfqd, request *rq1, request *rq2) {
    return elv_choose_req(rq1, rq2, [cfqd](request *a, request *b) { return cfq_choose_between(cfqd, a, b); });
}

static request *cfq_find_next_rq(cfq_sched_data *cfqd, cfq_queue *cfqq, request *last) {
    request *next, *prev;
    // The neighbours are read from last's own place in the tree, so last must still be linked when
    // this is called.
    elv_sort_neighbours(&cfqq->sort_list, last, &next, &prev);
    return cfq_choose_req(cfqd, next, prev);
}

// The service tree.

static cfq_queue *cfq_rb_first(cfq_rb_root *root) {
    if (!root->left)
        root->left = rb_first(&root->rb);
    return root->left ? rb_entry(root->left, cfq_queue, rb_node) : nullptr;
}

// Erasing the leftmost queue only drops the cached pointer; cfq_rb_first finds the new one when it
// is next asked. The node is marked empty afterwards because RB_EMPTY_NODE is how the other
// functions tell whether a queue is in the tree.
static void cfq_rb_erase(rb_tree_node *n, cfq_rb_root *root) {
    if (root->left == n)
        root->left = nullptr;
    iosched_rb_erase(n, &root->rb);
    RB_CLEAR_NODE(n);
}

// Works out a key in ticks, then places the queue by class first and key second. Calling it for a
// queue already in the tree moves it, so the same function serves insertion and re-sorting.
static void cfq_service_tree_add(cfq_sched_data *cfqd, cfq_queue *cfqq, bool add_front) {
    unsigned long rb_key;
    if (cfq_class_idle(cfqq)) {
        rb_tree_node *last = rb_last(&cfqd->service_tree.rb);
        rb_key = CFQ_IDLE_DELAY;
        // An idle-class queue goes behind the last one. When it is itself the last, its own key
        // must not be the base, or each re-sort would push it further out.
        if (last && last != &cfqq->rb_node)
            rb_key += rb_entry(last, cfq_queue, rb_node)->rb_key;
        else
            rb_key += jiffies;
    } else if (add_front) {
        cfq_queue *first = cfq_rb_first(&cfqd->service_tree);
        // A preempting queue gets a key ahead of the current first one. Class still outranks the
        // key in the descent below, so this does not lift a best-effort queue over a real-time
        // one.
        rb_key = (first ? first->rb_key : jiffies) - CFQ_FRONT_OFFSET;
    } else {
        // The lower the priority and the more queues are busy, the later the turn. With 3 busy
        // queues and default slices, a synchronous queue of priority 4 is put 2 * (180 - 100) =
        // 160 ticks ahead of now, and one of priority 0 gets no delay.
        long offset = (long)(cfqd->busy_queues - 1) *
                      (cfq_prio_slice(cfqd, 1, 0) - cfq_prio_slice(cfqd, cfqq_sync(cfqq), cfqq->ioprio));
        // Time left over from an expired slice brings the next turn forward, and an overrun, being
        // negative, pushes it back. The remainder is used once and then cleared.
        rb_key = jiffies + offset - cfqq->slice_resid;
        cfqq->slice_resid = 0;
    }
    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        if (rb_key == cfqq->rb_key)
            return;
        cfq_rb_erase(&cfqq->rb_node, &cfqd->service_tree);
    }
    bool left = true;
    rb_tree_node **p = &cfqd->service_tree.rb.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        cfq_queue *n = rb_entry(parent, cfq_queue, rb_node);
        bool go_left;
        // Real-time queues sort before all others and idle ones after all others; only within the
        // same class does the key decide. An equal key goes right, so the queue that was there
        // first keeps its turn.
        if (cfq_class_rt(cfqq) != cfq_class_rt(n))
            go_left = cfq_class_rt(cfqq);
        else if (cfq_class_idle(cfqq) != cfq_class_idle(n))
            go_left = cfq_class_idle(n);
        else
            go_left = time_before(rb_key, n->rb_key);
        if (go_left) {
            p = &parent->rb_left;
        } else {
            p = &parent->rb_right;
            left = false;
        }
    }
    // The descent never turned right, so this queue is the new first. Otherwise the cache stays as
    // it is, possibly null after the erase above, which cfq_rb_first repairs.
    if (left)
        cfqd->service_tree.left = &cfqq->rb_node;
    cfqq->rb_key = rb_key;
    iosched_rb_insert(&cfqq->rb_node, parent, p, &cfqd->service_tree.rb);
}

// Position trees: busy queues by the sector of their next request.

static cfq_queue *cfq_prio_tree_lookup(rb_tree_root *root, u64 sector, rb_tree_node **ret_parent,
                                       rb_tree_node ***rb_link) {
    rb_tree_node **p = &root->rb_node, *parent = nullptr;
    cfq_queue *cfqq = nullptr;
    while (*p) {
        parent = *p;
        cfqq = rb_entry(parent, cfq_queue, p_node);
        u64 s = blk_rq_pos(cfqq->next_rq);
        if (sector > s)
            p = &parent->rb_right;
        else if (sector < s)
            p = &parent->rb_left;
        else
            break;
        // Cleared on every step down, so a queue is returned only for an exact sector match. On a
        // miss, ret_parent is the last node visited, which lies next to the sector on one side,
        // and rb_link is where a new node would hang.
        cfqq = nullptr;
    }
    *ret_parent = parent;
    if (rb_link)
        *rb_link = p;
    return cfqq;
}

static void cfq_prio_tree_del(cfq_queue *cfqq) {
    // p_root doubles as the mark that the queue is in a position tree, so calling this for a queue
    // that is in none does nothing.
    if (cfqq->p_root) {
        iosched_rb_erase(&cfqq->p_node, cfqq->p_root);
        RB_CLEAR_NODE(&cfqq->p_node);
        cfqq->p_root = nullptr;
    }
}

static void cfq_prio_tree_add(cfq_sched_data *cfqd, cfq_queue *cfqq) {
    cfq_prio_tree_del(cfqq);
    // Idle-class queues are kept out, so they are never offered as neighbours; a queue without a
    // next request has no position to sort by.
    if (cfq_class_idle(cfqq) || !cfqq->next_rq)
        return;
    rb_tree_root *root = &cfqd->prio_trees[cfqq->org_ioprio];
    rb_tree_node *parent, **p;
    // A tree holds one queue per sector. When another queue already waits at the same sector, this
    // one stays out with p_root null, so a busy queue is not necessarily found in a position tree.
    if (cfq_prio_tree_lookup(root, blk_rq_pos(cfqq->next_rq), &parent, &p))
        return;
    cfqq->p_root = root;
    iosched_rb_insert(&cfqq->p_node, parent, p, root);
}

static void cfq_resort_rr_list(cfq_sched_data *cfqd, cfq_queue *cfqq) {
    if (cfqq_has(cfqq, CFQQ_BUSY)) {
        cfq_service_tree_add(cfqd, cfqq, false);
        cfq_prio_tree_add(cfqd, cfqq);
    }
}

// Busy means that the queue has requests waiting and is in the service tree. The count must go up
// first, since the key computed by cfq_service_tree_add depends on busy_queues.
static void cfq_add_cfqq_rr(cfq_sched_data *cfqd, cfq_queue *cfqq) {
    BUG_ON(cfqq_has(cfqq, CFQQ_BUSY));
    cfqq_set(cfqq, CFQQ_BUSY);
    cfqd->busy_queues++;
    cfq_resort_rr_list(cfqd, cfqq);
}

// Undoes cfq_add_cfqq_rr when the last waiting request leaves. The queue may still be the active
// one and have requests in the driver; only its places in the trees are given up.
static void cfq_del_cfqq_rr(cfq_sched_data *cfqd, cfq_queue *cfqq) {
    BUG_ON(!cfqq_has(cfqq, CFQQ_BUSY));
    cfqq_clear(cfqq, CFQQ_BUSY);
    if (!RB_EMPTY_NODE(&cfqq->rb_node))
        cfq_rb_erase(&cfqq->rb_node, &cfqd->service_tree);
    cfq_prio_tree_del(cfqq);
    BUG_ON(!cfqd->busy_queues);
    cfqd->busy_queues--;
}

// Requests in a queue.

static __noinline void cfq_dispatch_alias(blkdev_queue *q, request *rq);

static void cfq_add_rq_rb(request *rq) {
    cfq_queue *cfqq = rq_cfqq(rq);
    cfq_sched_data *cfqd = cfqq->cfqd;
    cfqq->queued[rq_sync_index(rq)]++;
    request *alias;
    // The sort tree takes one request per start sector. A request already sitting there is
    // returned as the alias and sent on to dispatch, and the insertion is tried again until the
    // place is free.
    while (unlikely(alias = __elv_rb_add(&cfqq->sort_list, rq)))
        cfq_dispatch_alias(cfqd->queue, alias);
    if (!cfqq_has(cfqq, CFQQ_BUSY))
        cfq_add_cfqq_rr(cfqd, cfqq);
    request *prev = cfqq->next_rq;
    cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq);
    // A queue that has just become busy had no next request when cfq_add_cfqq_rr ran, so it was
    // left out of the position tree; the change of next_rq from null puts it in here.
    if (prev != cfqq->next_rq)
        cfq_prio_tree_add(cfqd, cfqq);
}

static void cfq_del_rq_rb(request *rq) {
    cfq_queue *cfqq = rq_cfqq(rq);
    int sync = rq_sync_index(rq);
    BUG_ON(!cfqq->queued[sync]);
    cfqq->queued[sync]--;
    __elv_rb_del(&cfqq->sort_list, rq);
    if (cfqq_has(cfqq, CFQQ_BUSY) && RB_EMPTY_ROOT(&cfqq->sort_list))
        cfq_del_cfqq_rr(cfqq->cfqd, cfqq);
}

static void cfq_remove_request(request *rq) {
    cfq_queue *cfqq = rq_cfqq(rq);
    // The replacement is searched before the request leaves the sort tree, because the search
    // starts from its neighbours there.
    if (cfqq->next_rq == rq)
        cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);
    rq_fifo_clear(rq);
    cfq_del_rq_rb(rq);
    cfqq->cfqd->rq_queued--;
    if (rq->cmd_flags & RQ_META) {
        WARN_ON(!cfqq->meta_pending);
        cfqq->meta_pending--;
    }
}

static __always_inline void cfq_dispatch_insert(blkdev_queue *q, request *rq) {
    cfq_sched_data *cfqd = cfqd_of(q);
    cfq_queue *cfqq = rq_cfqq(rq);
    // next_rq moves off the request first, so cfq_remove_request finds it already replaced and
    // does not search again. This also holds for a request taken from the fifo that was not
    // next_rq.
    cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
    cfq_remove_request(rq);
    cfqq->dispatched++;
    __elv_dispatch_sort(q, rq);
    // Decided by the queue's class and not by the request's. cfq_completed applies the same test,
    // which keeps the count balanced.
    if (cfqq_sync(cfqq))
        cfqd->sync_flight++;
}

static __noinline void cfq_dispatch_alias(blkdev_queue *q, request *rq) { cfq_dispatch_insert(q, rq); }

// Process contexts.

static void cfq_cic_free_rcu(rcu_head *head) {
    kmem_cache_free(cfq_ioc_pool, container_of(head, cfq_io_context, rcu_head));
    atomic_dec(&cfq_context_count);
}

// Readers walk to contexts under RCU without a lock, so the memory may go back only after a grace
// period.
static void cfq_cic_free(cfq_io_context *cic) { call_rcu(&cic->rcu_head, cfq_cic_free_rcu); }

// Out of the io_context's tree and list, freed after a grace period.
static void cfq_cic_unlink(io_context *ioc, cfq_io_context *cic, void *key) {
    {
        irq_spin_guard g(&ioc->lock);
        radix_tree_delete(&ioc->radix_root, (unsigned long)key);
        list_del_rcu(&cic->cic_list);
    }
    cfq_cic_free(cic);
}

static void cfq_free_io_context(io_context *ioc) {
    cfq_io_context *cic, *n;
    list_for_each_entry_safe(cic, n, &ioc->cic_list, cic_list) {
        // The instance must have let go of the context before this runs: dead_key is set only
        // then, and it is the index needed to take the context out of the radix tree.
        BUG_ON(!cic->dead_key);
        cfq_cic_unlink(ioc, cic, cic->dead_key);
    }
}

static void cfq_drop_dead_cic(cfq_sched_data *cfqd, io_context *ioc, cfq_io_context *cic) {
    WARN_ON(!list_empty(&cic->queue_list));
    cfq_cic_unlink(ioc, cic, cfqd);
}

extern "C" cfq_io_context *cfq_context_lookup(cfq_sched_data *cfqd, io_context *ioc) {
    if (unlikely(!ioc))
        return nullptr;
    rcu_read_lock();
    cfq_io_context *cic = ioc->ioc_data;
    // ioc_data remembers the last context found, which spares the tree walk as long as a task
    // keeps using the same disk.
    if (cic && cic->key == cfqd) {
        rcu_read_unlock();
        return cic;
    }
    for (;;) {
        cic = (cfq_io_context *)radix_tree_lookup(&ioc->radix_root, (unsigned long)cfqd);
        rcu_read_unlock();
        if (!cic)
            return nullptr;
        // The tree is indexed by the instance's address. An entry without a key belongs to an
        // instance that is gone and whose address now serves a new one, so it is dropped and the
        // look-up is repeated.
        if (likely(cic->key)) {
            irq_spin_guard g(&ioc->lock);
            ioc->ioc_data = cic;
            return cic;
        }
        cfq_drop_dead_cic(cfqd, ioc, cic);
        rcu_read_lock();
    }
}

static void cfq_put_queue(cfq_queue *cfqq);
static void __cfq_slice_expired(cfq_sched_data *cfqd, cfq_queue *cfqq, bool timed_out);

// A context lets go of a queue, with the queues merged behind it.
static void cfq_exit_cfqq(cfq_sched_data *cfqd, cfq_queue *cfqq) {
    if (unlikely(cfqq == cfqd->active_queue)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    // cfq_setup_merge put references on the queue merged into, on behalf of the processes that
    // would move there. A process that leaves before moving returns one reference on each queue
    // along the chain.
    for (cfq_queue *c = cfqq->new_cfqq; c;) {
        if (c == cfqq) {
            printk("cfqq->new_cfqq loop detected\n");
            WARN_ON(1);
            break;
        }
        // The link is read before the put, which may free the queue.
        cfq_queue *next = c->new_cfqq;
        cfq_put_queue(c);
        c = next;
    }
    cfq_put_queue(cfqq);
}

// The instance lets go of a context. Queue lock held.
static void __cfq_exit_single_io_context(cfq_sched_data *cfqd, cfq_io_context *cic) {
    io_context *ioc = cic->ioc;
    list_del_init(&cic->queue_list);
    // The address is saved before the key is cleared, since unlinking later needs it as the tree
    // index. The release store makes dead_key visible to whoever sees the key as null.
    cic->dead_key = cic->key;
    __atomic_store_n(&cic->key, nullptr, __ATOMIC_RELEASE);
    if (ioc->ioc_data == cic) {
        spin_guard g(&ioc->lock);
        ioc->ioc_data = nullptr;
    }
    for (int s = 0; s < 2; s++) {
        if (cic->cfqq[s]) {
            cfq_exit_cfqq(cfqd, cic->cfqq[s]);
            cic->cfqq[s] = nullptr;
        }
    }
}

static void cfq_exit_io_context(io_context *ioc) {
    cfq_io_context *cic;
    list_for_each_entry(cic, &ioc->cic_list, cic_list) {
        cfq_sched_data *cfqd = (cfq_sched_data *)__atomic_load_n(&cic->key, __ATOMIC_ACQUIRE);
        if (!cfqd)
            continue;
        irq_spin_guard g(cfqd->queue->queue_lock);
        // The key is read again under the queue lock, because cfq_exit may have detached this
        // context between the first look and the lock.
        if (cic->key)
            __cfq_exit_single_io_context(cfqd, cic);
    }
}

static cfq_io_context *cfq_alloc_io_context(cfq_sched_data *cfqd, gfp_t gfp) {
    cfq_io_context *cic = (cfq_io_context *)kmem_cache_alloc(cfq_ioc_pool, gfp | __GFP_ZERO);
    if (!cic)
        return nullptr;
    cic->last_end_request = jiffies;
    INIT_LIST_HEAD(&cic->queue_list);
    INIT_LIST_HEAD(&cic->cic_list);
    cic->dtor = cfq_free_io_context;
    cic->exit = cfq_exit_io_context;
    atomic_inc(&cfq_context_count);
    return cic;
}

// 0, -EEXIST when the io_context already links to the instance, or
// another error.
static int cfq_cic_link(cfq_sched_data *cfqd, io_context *ioc, cfq_io_context *cic, gfp_t gfp) {
    // Memory for the tree's nodes is set aside before the spinlock is taken, because the insertion
    // cannot sleep under it.
    int ret = radix_tree_preload(gfp);
    if (!ret) {
        cic->ioc = ioc;
        cic->key = cfqd;
        {
            irq_spin_guard g(&ioc->lock);
            ret = radix_tree_insert(&ioc->radix_root, (unsigned long)cfqd, cic);
            if (!ret)
                list_add_rcu(&cic->cic_list, &ioc->cic_list);
        }
        // The context joins the instance's list only after the tree accepted it. The two locks are
        // taken one after the other and never nested here; the list is what cfq_exit walks to
        // detach contexts.
        if (!ret) {
            irq_spin_guard g(cfqd->queue->queue_lock);
            list_add(&cic->queue_list, &cfqd->cic_list);
        }
    }
    if (ret && ret != -EEXIST)
        printk(KERN_ERR "cfq: cic link failed!\n");
    return ret;
}

// Priorities.

static void cfq_prio_data_changed(cfq_queue *cfqq, io_context *ioc);

static inline void cfq_init_prio_data(cfq_queue *cfqq, io_context *ioc) {
    // The flag makes a priority change lazy: a change of the context's priority only marks the
    // queue, and the new values are read when a task next asks for or adds a request.
    if (cfqq_has(cfqq, CFQQ_PRIO_CHANGED))
        cfq_prio_data_changed(cfqq, ioc);
}

static void cfq_prio_data_changed(cfq_queue *cfqq, io_context *ioc) {
    task_struct *tsk = current;
    unsigned cls = IOPRIO_PRIO_CLASS(ioc->ioprio);
    switch (cls) {
    case IOPRIO_CLASS_RT:
    case IOPRIO_CLASS_BE:
        cfqq->ioprio = (u16)IOPRIO_PRIO_DATA(ioc->ioprio);
        cfqq->ioprio_class = (u16)cls;
        break;
    case IOPRIO_CLASS_IDLE:
        cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
        cfqq->ioprio = 7;
        // A queue of the idle class does not hold the disk for its process's next request.
        cfqq_clear(cfqq, CFQQ_IDLE_WINDOW);
        break;
    default:
        printk(KERN_ERR "cfq: bad prio %x\n", cls);
        [[fallthrough]];
    case IOPRIO_CLASS_NONE:
        // Without an I/O priority of its own the task's nice value decides: -20 gives 0, 0 gives 4
        // and 19 gives 39 / 5 = 7. The class follows the scheduling policy in the same way.
        cfqq->ioprio = (u16)((task_nice(tsk) + 20) / 5);
        if (tsk->policy == SCHED_IDLE)
            cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
        else if (tsk->policy == SCHED_FIFO || tsk->policy == SCHED_RR)
            cfqq->ioprio_class = IOPRIO_CLASS_RT;
        else
            cfqq->ioprio_class = IOPRIO_CLASS_BE;
        break;
    }
    // The org_ fields keep the true values, so cfq_prio_boost can change the working ones and
    // restore them later. The position trees are also chosen by org_ioprio, so a boost does not
    // change which tree a queue belongs to.
    cfqq->org_ioprio = cfqq->ioprio;
    cfqq->org_ioprio_class = cfqq->ioprio_class;
    cfqq_clear(cfqq, CFQQ_PRIO_CHANGED);
}

// A task inside a file system's exclusive section is not held back.
static void cfq_prio_boost(cfq_queue *cfqq) {
    if (current->fs_excl) {
        if (cfq_class_idle(cfqq))
            cfqq->ioprio_class = IOPRIO_CLASS_BE;
        // A smaller number is a better priority, so this only ever raises the queue to the normal
        // level and leaves a better one alone.
        if (cfqq->ioprio > IOPRIO_NORM)
            cfqq->ioprio = IOPRIO_NORM;
    } else {
        cfqq->ioprio_class = cfqq->org_ioprio_class;
        cfqq->ioprio = cfqq->org_ioprio;
    }
}

static void cfq_init_cfqq(cfq_sched_data *cfqd, cfq_queue *cfqq, pid_t pid, bool is_sync) {
    RB_CLEAR_NODE(&cfqq->rb_node);
    RB_CLEAR_NODE(&cfqq->p_node);
    cfqq->sort_list = RB_ROOT;
    INIT_LIST_HEAD(&cfqq->fifo);
    // Starts without a reference; cfq_get_queue adds the caller's, and cfq_init adds one by hand
    // for the embedded spare queue.
    atomic_set(&cfqq->ref, 0);
    cfqq->cfqd = cfqd;
    // Forces the first cfq_init_prio_data to fill in class and priority, which are not set here.
    cfqq_set(cfqq, CFQQ_PRIO_CHANGED);
    if (is_sync)
        cfqq_set(cfqq, CFQQ_IDLE_WINDOW | CFQQ_SYNC);
    cfqq->pid = pid;
}

static cfq_queue **cfq_async_queue_prio(cfq_sched_data *cfqd, unsigned cls, unsigned prio) {
    switch (cls) {
    case IOPRIO_CLASS_RT:
        return &cfqd->async_cfqq[0][prio];
    case IOPRIO_CLASS_BE:
        return &cfqd->async_cfqq[1][prio];
    case IOPRIO_CLASS_IDLE:
        return &cfqd->async_idle_cfqq;
    default:
        BUG();
    }
}

// Queue lock held; released meanwhile when gfp may sleep.
static cfq_queue *cfq_find_alloc_queue(cfq_sched_data *cfqd, int is_sync, io_context *ioc, gfp_t gfp)
    NO_THREAD_SAFETY_ANALYSIS {
    cfq_queue *cfqq, *spare = nullptr;
    for (;;) {
        // Looked up anew on each pass: while the lock was released for the allocation, another
        // task sharing the io_context may have installed a queue, which is then used and the spare
        // freed.
        cfq_io_context *cic = cfq_context_lookup(cfqd, ioc);
        cfqq = cic ? cic->cfqq[is_sync] : nullptr;
        if (cfqq && cfqq != &cfqd->oom_cfqq)
            break;
        cfqq = nullptr;
        if (spare) {
            cfqq = spare;
            spare = nullptr;
        } else if (gfp & __GFP_WAIT) {
            spin_unlock_irq(cfqd->queue->queue_lock);
            spare = (cfq_queue *)kmem_cache_alloc(cfq_pool, gfp | __GFP_ZERO);
            spin_lock_irq(cfqd->queue->queue_lock);
            if (spare)
                continue;
        } else {
            cfqq = (cfq_queue *)kmem_cache_alloc(cfq_pool, gfp | __GFP_ZERO);
        }
        if (cfqq) {
            cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
            cfq_init_prio_data(cfqq, ioc);
        } else {
            // Out of memory falls back on the queue embedded in the instance, so this function
            // never returns null. A queue found to be that one is not accepted above, so a real
            // one is tried for again at the next chance.
            cfqq = &cfqd->oom_cfqq;
        }
        break;
    }
    if (spare)
        kmem_cache_free(cfq_pool, spare);
    return cfqq;
}

static cfq_queue *cfq_get_queue(cfq_sched_data *cfqd, int is_sync, io_context *ioc, gfp_t gfp) {
    cfq_queue **async_slot = nullptr, *cfqq = nullptr;
    if (!is_sync) {
        unsigned cls = IOPRIO_PRIO_CLASS(ioc->ioprio), prio = IOPRIO_PRIO_DATA(ioc->ioprio);
        // An unset priority shares the normal best-effort slot, as the asynchronous queues belong
        // to the instance and are shared by all contexts of the same class and level.
        if (cls == IOPRIO_CLASS_NONE) {
            cls = IOPRIO_CLASS_BE;
            prio = IOPRIO_NORM;
        }
        async_slot = cfq_async_queue_prio(cfqd, cls, prio);
        cfqq = *async_slot;
    }
    if (!cfqq)
        cfqq = cfq_find_alloc_queue(cfqd, is_sync, ioc, gfp);
    // The slot holds a reference of its own besides the caller's, so the shared queue outlives the
    // contexts using it. cfq_exit drops that reference.
    if (async_slot && !*async_slot) {
        atomic_inc(&cfqq->ref);
        *async_slot = cfqq;
    }
    atomic_inc(&cfqq->ref);
    return cfqq;
}

static void cfq_ioprio_changed(cfq_io_context *cic) {
    cfq_sched_data *cfqd = (cfq_sched_data *)cic->key;
    if (unlikely(!cfqd))
        return;
    irq_spin_guard g(cfqd->queue->queue_lock);
    if (cfq_queue *cfqq = cic->cfqq[BLK_ASYNC]) {
        cfq_queue *n = cfq_get_queue(cfqd, BLK_ASYNC, cic->ioc, GFP_ATOMIC);
        if (n) {
            cic->cfqq[BLK_ASYNC] = n;
            cfq_put_queue(cfqq);
        }
    }
    // A synchronous queue keeps its requests and is only marked; cfq_init_prio_data applies the
    // new priority later.
    if (cfq_queue *cfqq = cic->cfqq[BLK_SYNC])
        cfqq_set(cfqq, CFQQ_PRIO_CHANGED);
}

// The current task's context for this instance, made when missing, with a
// reference on its io_context; null when either cannot be made.
static cfq_io_context *cfq_get_io_context(cfq_sched_data *cfqd, gfp_t gfp) {
    io_context *ioc = get_io_context(gfp, cfqd->queue->node);
    if (!ioc)
        return nullptr;
    cfq_io_context *cic;
    for (;;) {
        cic = cfq_context_lookup(cfqd, ioc);
        if (cic)
            break;
        cic = cfq_alloc_io_context(cfqd, gfp);
        if (!cic) {
            put_io_context(ioc);
            return nullptr;
        }
        int ret = cfq_cic_link(cfqd, ioc, cic, gfp);
        if (!ret)
            break;
        // On -EEXIST another task sharing the io_context linked its context first. This one is
        // thrown away and the loop finds the other; any different error gives up and returns the
        // io_context's reference.
        cfq_cic_free(cic);
        if (ret != -EEXIST) {
            put_io_context(ioc);
            return nullptr;
        }
    }
    if (unlikely(ioc->ioprio_changed)) {
        cfq_io_context *c;
        list_for_each_entry(c, &ioc->cic_list, cic_list)
            cfq_ioprio_changed(c);
        ioc->ioprio_changed = 0;
    }
    return cic;
}

// Cooperating queues.

// References held by processes: all but those of allocated requests.
static int cfqq_process_refs(const cfq_queue *cfqq) {
    // Each allocated request holds one reference, taken in cfq_set_req. With 5 references and 3
    // allocated requests, 2 are left for processes.
    int refs = atomic_read(&cfqq->ref) - cfqq->allocated[0] - cfqq->allocated[1];
    WARN_ON(refs < 0);
    return refs < 0 ? 0 : refs;
}

extern "C" void cfq_setup_merge(cfq_queue *cfqq, cfq_queue *new_cfqq) {
    if (cfqq->new_cfqq || !cfqq_process_refs(new_cfqq))
        return;
    // Follows earlier merges to the end of the chain, so that the target is a queue which is not
    // itself being merged. Meeting cfqq on the way would close a circle, and nothing is done.
    for (cfq_queue *c; (c = new_cfqq->new_cfqq);) {
        if (c == cfqq)
            return;
        new_cfqq = c;
    }
    int r = cfqq_process_refs(cfqq), n = cfqq_process_refs(new_cfqq);
    if (!r || !n)
        return;
    // The queue with fewer processes joins the other. If cfqq has 3 and the other 1, the other
    // points at cfqq, which gains 1 reference; the processes move over one by one in cfq_set_req.
    if (n < r) {
        new_cfqq->new_cfqq = cfqq;
        atomic_add(n, &cfqq->ref);
    } else {
        cfqq->new_cfqq = new_cfqq;
        atomic_add(r, &new_cfqq->ref);
    }
}

static bool cfq_rq_close(const cfq_sched_data *cfqd, const cfq_queue *cfqq, const request *rq) {
    // Close means within the queue's own usual seek distance of the last disk position, or within
    // the fixed threshold while too few seeks are sampled.
    u64 sdist = sample_valid(cfqq->seek_samples) ? cfqq->seek_mean : CFQQ_SEEK_THR;
    return sector_distance(blk_rq_pos(rq), cfqd->last_position) <= sdist;
}

// Looks for another synchronous queue of the same priority level whose next request is near the
// disk head. Both callers here ask only when cur has run out of requests; it has then left the
// position tree and cannot find itself.
extern "C" cfq_queue *cfq_close_cooperator(cfq_sched_data *cfqd, cfq_queue *cur) {
    if (!cfqq_sync(cur) || cfqq_seeky(cur))
        return nullptr;
    rb_tree_root *root = &cfqd->prio_trees[cur->org_ioprio];
    if (RB_EMPTY_ROOT(root))
        return nullptr;
    u64 sector = cfqd->last_position;
    rb_tree_node *parent;
    cfq_queue *cfqq = cfq_prio_tree_lookup(root, sector, &parent, nullptr);
    if (!cfqq) {
        cfqq = rb_entry(parent, cfq_queue, p_node);
        if (!cfq_rq_close(cfqd, cur, cfqq->next_rq)) {
            // The look-up stopped at a neighbour on one side of the sector. If that one is too far
            // away, the node on the other side is the only other candidate worth testing.
            rb_tree_node *node = blk_rq_pos(cfqq->next_rq) < sector ? rb_next(&cfqq->p_node) : rb_prev(&cfqq->p_node);
            if (!node)
                return nullptr;
            cfqq = rb_entry(node, cfq_queue, p_node);
            if (!cfq_rq_close(cfqd, cur, cfqq->next_rq))
                return nullptr;
        }
    }
    if (!cfqq_sync(cfqq) || cfqq_seeky(cfqq))
        return nullptr;
    return cfqq;
}

// Slice control.

static void __cfq_set_active_queue(cfq_sched_data *cfqd, cfq_queue *cfqq) {
    if (cfqq) {
        // The slice's length is not fixed yet; SLICE_NEW stands until the first completion, so the
        // wait for the first seek is not charged to the queue.
        cfqq->slice_end = 0;
        cfqq->slice_dispatch = 0;
        cfqq_clear(cfqq, CFQQ_WAIT_REQUEST | CFQQ_MUST_DISPATCH | CFQQ_MUST_ALLOC_SLICE | CFQQ_FIFO_CHECKED);
        cfqq_set(cfqq, CFQQ_SLICE_NEW);
        del_timer(&cfqd->idle_slice_timer);
    }
    cfqd->active_queue = cfqq;
}

static cfq_queue *cfq_set_active_queue(cfq_sched_data *cfqd, cfq_queue *cfqq) {
    // Without a preferred queue the first of the service tree is taken, or null when the tree is
    // empty. The active queue stays in the tree while it is served.
    if (!cfqq)
        cfqq = cfq_rb_first(&cfqd->service_tree);
    __cfq_set_active_queue(cfqd, cfqq);
    return cfqq;
}

static void __cfq_slice_expired(cfq_sched_data *cfqd, cfq_queue *cfqq, bool timed_out) {
    if (cfqq_has(cfqq, CFQQ_WAIT_REQUEST))
        del_timer(&cfqd->idle_slice_timer);
    cfqq_clear(cfqq, CFQQ_WAIT_REQUEST);
    // Only a queue that timed out or was preempted is credited or charged for the rest of its
    // slice, and only if the slice had an end. It must be stored before the re-sort below, which
    // consumes it.
    if (timed_out && !cfqq_has(cfqq, CFQQ_SLICE_NEW))
        cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
    cfq_resort_rr_list(cfqd, cfqq);
    if (cfqq == cfqd->active_queue)
        cfqd->active_queue = nullptr;
    // Gives back the reference that cfq_dispatch took on the io_context when it recorded the
    // active context.
    if (cfqd->active_cic) {
        put_io_context(cfqd->active_cic->ioc);
        cfqd->active_cic = nullptr;
    }
}

static void cfq_slice_expired(cfq_sched_data *cfqd, bool timed_out) {
    if (cfqd->active_queue)
        __cfq_slice_expired(cfqd, cfqd->active_queue, timed_out);
}

static void cfq_arm_slice_timer(cfq_sched_data *cfqd) {
    cfq_queue *cfqq = cfqd->active_queue;
    // A disk without seeks that also queues commands gains nothing from being kept idle.
    if (blk_queue_flag(cfqd->queue, QF_NON_ROTATIONAL) && cfqd->hw_tag)
        return;
    // Waiting makes sense only once the driver is empty; with requests still in flight a later
    // completion comes back here.
    if (!cfqd->cfq_slice_idle || !cfqq_has(cfqq, CFQQ_IDLE_WINDOW) || rq_in_driver(cfqd))
        return;
    cfq_io_context *cic = cfqd->active_cic;
    if (!cic || !atomic_read(&cic->ioc->nr_tasks))
        return;
    // When the process usually thinks longer than the slice has left, its next request would come
    // too late. With 20 ticks left and a mean of 25 no timer is set.
    if (sample_valid(cic->ttime_samples) && cfqq->slice_end - jiffies < cic->ttime_mean)
        return;
    cfqq_set(cfqq, CFQQ_WAIT_REQUEST);
    unsigned long sl = cfqd->cfq_slice_idle;
    // A seeky queue gains little from the wait, so it gets the shorter limit, but never a longer
    // one than the tunable allows.
    if (sample_valid(cfqq->seek_samples) && cfqq_seeky(cfqq) && sl > msecs_to_jiffies(CFQ_MIN_TT))
        sl = msecs_to_jiffies(CFQ_MIN_TT);
    mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
}

static cfq_queue *cfq_select_queue(cfq_sched_data *cfqd) {
    cfq_queue *cfqq = cfqd->active_queue, *new_cfqq = nullptr;
    if (!cfqq)
        goto new_queue;
    // MUST_DISPATCH lets a queue past the end of its slice: a request arrived during the idle
    // wait, and one is let through before the queue expires.
    if (cfq_slice_used(cfqq) && !cfqq_has(cfqq, CFQQ_MUST_DISPATCH))
        goto expire;
    if (!RB_EMPTY_ROOT(&cfqq->sort_list))
        return cfqq;
    new_cfqq = cfq_close_cooperator(cfqd, cfqq);
    if (new_cfqq) {
        if (!cfqq->new_cfqq)
            cfq_setup_merge(cfqq, new_cfqq);
        // The neighbour takes over at once in place of the first queue of the service tree, while
        // the recorded merge takes effect later, when the processes allocate their next requests.
        goto expire;
    }
    // The active queue has nothing to send but keeps the disk: either the idle timer is running,
    // or requests in flight may start it when they complete. Returning null stops the dispatch
    // meanwhile.
    if (timer_pending(&cfqd->idle_slice_timer) || (cfqq->dispatched && cfqq_has(cfqq, CFQQ_IDLE_WINDOW)))
        return nullptr;
expire:
    cfq_slice_expired(cfqd, false);
new_queue:
    return cfq_set_active_queue(cfqd, new_cfqq);
}

static bool cfq_may_dispatch(cfq_sched_data *cfqd, cfq_queue *cfqq) {
    // A queue that may idle waits until the asynchronous requests have left the driver, and the
    // next test holds asynchronous queues back while synchronous requests are in flight.
    if (cfqq_has(cfqq, CFQQ_IDLE_WINDOW) && cfqd->rq_in_driver[BLK_ASYNC])
        return false;
    if (cfqd->sync_flight && !cfqq_sync(cfqq))
        return false;
    unsigned max_dispatch = cfq_class_idle(cfqq) ? 1 : cfqd->cfq_quantum;
    if ((unsigned)cfqq->dispatched >= max_dispatch) {
        if (cfq_class_idle(cfqq) || cfqd->busy_queues > 1)
            return false;
        // A queue that is alone may go four times as deep: with the default quantum of 4, up to 16
        // requests in the driver. With a second busy queue the limit stays at 4.
        max_dispatch *= 4;
    }
    if (cfqd->cfq_latency && !cfqq_sync(cfqq)) {
        // Asynchronous depth grows with the time since the last synchronous completion. With the
        // default slice of 100, 250 ticks later the depth is 2; before 100 ticks have passed it is
        // 0, raised to 1 only when nothing of this queue is in flight.
        unsigned depth = (unsigned)((jiffies - cfqd->last_end_sync_rq) / cfqd->cfq_slice[1]);
        if (!depth && !cfqq->dispatched)
            depth = 1;
        if (depth < max_dispatch)
            max_dispatch = depth;
    }
    return (unsigned)cfqq->dispatched < max_dispatch;
}

static request *cfq_check_fifo(cfq_queue *cfqq) {
    // The oldest request is looked at once per slice, so expired requests interrupt the sector
    // order once and cannot turn the whole slice into fifo order.
    if (cfqq_has(cfqq, CFQQ_FIFO_CHECKED))
        return nullptr;
    cfqq_set(cfqq, CFQQ_FIFO_CHECKED);
    if (list_empty(&cfqq->fifo))
        return nullptr;
    request *rq = rq_entry_fifo(cfqq->fifo.next);
    return (long)(jiffies - rq_fifo_time(rq)) >= 0 ? rq : nullptr;
}

static int cfq_forced_dispatch(cfq_sched_data *cfqd) {
    int n = 0;
    cfq_queue *cfqq;
    // Dispatching a queue's last request takes it out of the service tree, which is what lets this
    // loop reach its end. Slices and limits play no part here.
    while ((cfqq = cfq_rb_first(&cfqd->service_tree))) {
        while (cfqq->next_rq) {
            cfq_dispatch_insert(cfqd->queue, cfqq->next_rq);
            n++;
        }
        BUG_ON(!list_empty(&cfqq->fifo));
    }
    cfq_slice_expired(cfqd, false);
    BUG_ON(cfqd->busy_queues);
    return n;
}

static int cfq_dispatch(blkdev_queue *q, int force) {
    cfq_sched_data *cfqd = cfqd_of(q);
    if (!cfqd->busy_queues)
        return 0;
    if (unlikely(force))
        return cfq_forced_dispatch(cfqd);
    cfq_queue *cfqq = cfq_select_queue(cfqd);
    if (!cfqq || !cfq_may_dispatch(cfqd, cfqq))
        return 0;
    // A request past its deadline goes before the one nearest on the disk.
    request *rq = cfq_check_fifo(cfqq);
    if (!rq)
        rq = cfqq->next_rq;
    cfq_dispatch_insert(q, rq);
    if (!cfqd->active_cic) {
        cfq_io_context *cic = rq_cic(rq);
        // The reference keeps the context's io_context alive while the instance points at it;
        // __cfq_slice_expired drops it.
        atomic_inc(&cic->ioc->refcount);
        cfqd->active_cic = cic;
    }
    cfqq->slice_dispatch++;
    cfqq_clear(cfqq, CFQQ_MUST_DISPATCH);
    // While others wait, an idle-class queue gives way after a single request, and an asynchronous
    // one after the number that cfq_prio_to_maxrq allows.
    if (cfqd->busy_queues > 1 &&
        ((!cfqq_sync(cfqq) && cfqq->slice_dispatch >= (unsigned)cfq_prio_to_maxrq(cfqd, cfqq)) ||
         cfq_class_idle(cfqq))) {
        cfqq->slice_end = jiffies + 1;
        cfq_slice_expired(cfqd, false);
    }
    return 1;
}

// Insertion.

static void cfq_update_idle_window(cfq_sched_data *cfqd, cfq_queue *cfqq, cfq_io_context *cic) {
    if (!cfqq_sync(cfqq) || cfq_class_idle(cfqq))
        return;
    bool old_idle = cfqq_has(cfqq, CFQQ_IDLE_WINDOW), enable = old_idle;
    // No idling when every task of the context is gone or the tunable is 0. Otherwise the decision
    // follows the process's mean think time, and it stays as it was until enough samples exist.
    if (!atomic_read(&cic->ioc->nr_tasks) || !cfqd->cfq_slice_idle ||
        (!cfqd->cfq_latency && cfqd->hw_tag && cfqq_seeky(cfqq))) {
        enable = false;
    } else if (sample_valid(cic->ttime_samples)) {
        unsigned long limit = cfqd->cfq_slice_idle;
        if (sample_valid(cfqq->seek_samples) && cfqq_seeky(cfqq))
            limit = msecs_to_jiffies(CFQ_MIN_TT);
        enable = cic->ttime_mean <= limit;
    }
    if (enable != old_idle) {
        if (enable)
            cfqq_set(cfqq, CFQQ_IDLE_WINDOW);
        else
            cfqq_clear(cfqq, CFQQ_IDLE_WINDOW);
    }
}

static bool cfq_should_preempt(cfq_sched_data *cfqd, cfq_queue *new_cfqq, request *rq) {
    cfq_queue *cfqq = cfqd->active_queue;
    if (!cfqq)
        return false;
    // The tests run from strongest to weakest and their order matters: an expired slice yields
    // even to an idle-class queue, which the next test would refuse.
    if (cfq_slice_used(cfqq))
        return true;
    if (cfq_class_idle(new_cfqq))
        return false;
    if (cfq_class_idle(cfqq))
        return true;
    if (rq_is_sync(rq) && !cfqq_sync(cfqq))
        return true;
    // A metadata request may take over unless the active queue has metadata of its own waiting.
    if ((rq->cmd_flags & RQ_META) && !cfqq->meta_pending)
        return true;
    if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
        return true;
    // Past this point the newcomer has no rank over the active queue. It may take over only while
    // the disk is being held idle, and only with a request close to the head.
    if (!cfqd->active_cic || !cfqq_has(cfqq, CFQQ_WAIT_REQUEST))
        return false;
    return cfq_rq_close(cfqd, cfqq, rq);
}

static void cfq_rq_enqueued(cfq_sched_data *cfqd, cfq_queue *cfqq, request *rq) {
    cfq_io_context *cic = rq_cic(rq);
    cfqd->rq_queued++;
    if (rq->cmd_flags & RQ_META)
        cfqq->meta_pending++;
    unsigned long ttime = jiffies - cic->last_end_request;
    // Capped so that a single long pause does not spoil the mean: with the default idle time of 8,
    // a pause of 50 ticks counts as 16.
    if (ttime > 2ul * cfqd->cfq_slice_idle)
        ttime = 2ul * cfqd->cfq_slice_idle;
    iosched_ttime_sample(&cic->ttime_samples, &cic->ttime_total, &cic->ttime_mean, ttime);
    u64 sdist = cfqq->last_request_pos ? sector_distance(blk_rq_pos(rq), cfqq->last_request_pos) : 0;
    iosched_seek_sample(&cfqq->seek_samples, &cfqq->seek_total, &cfqq->seek_mean, sdist);
    // Remembers since when a shared queue has been seeky, and forgets it as soon as it is not;
    // cfq_set_req splits the queue by this time. Zero means not seeky.
    if (cfqq_has(cfqq, CFQQ_SHARED)) {
        if (!cfqq_seeky(cfqq))
            cfqq->seeky_start = 0;
        else if (!cfqq->seeky_start)
            cfqq->seeky_start = jiffies;
    }
    cfq_update_idle_window(cfqd, cfqq, cic);
    cfqq->last_request_pos = rq_end_sector(rq);

    if (cfqq == cfqd->active_queue) {
        if (cfqq_has(cfqq, CFQQ_WAIT_REQUEST)) {
            // The process being waited for has sent a request. A small one on an otherwise quiet
            // disk is not started at once, which leaves time for more to be merged into it; the
            // timer, still running, lets it through later.
            if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
                del_timer(&cfqd->idle_slice_timer);
                __blk_run_queue(cfqd->queue);
            }
            cfqq_set(cfqq, CFQQ_MUST_DISPATCH);
        }
    } else if (cfq_should_preempt(cfqd, cfqq, rq)) {
        // The old queue keeps the rest of its slice as credit, and the new one moves to the front
        // before the driver is run, so that it is the one selected.
        cfq_slice_expired(cfqd, true);
        cfq_service_tree_add(cfqd, cfqq, true);
        cfqq->slice_end = 0;
        cfqq_set(cfqq, CFQQ_SLICE_NEW);
        __blk_run_queue(cfqd->queue);
    }
}

static void cfq_add_request(blkdev_queue *q, request *rq) {
    cfq_sched_data *cfqd = cfqd_of(q);
    cfq_queue *cfqq = rq_cfqq(rq);
    // The priority has to be current before the request is sorted in, because making the queue
    // busy computes its service key and picks its position tree from it.
    cfq_init_prio_data(cfqq, rq_cic(rq)->ioc);
    cfq_add_rq_rb(rq);
    rq_set_fifo_time(rq, jiffies + cfqd->cfq_fifo_expire[rq_sync_index(rq)]);
    list_add_tail(&rq->queuelist, &cfqq->fifo);
    cfq_rq_enqueued(cfqd, cfqq, rq);
}

// Completion.

static void cfq_update_hw_tag(cfq_sched_data *cfqd) {
    if (rq_in_driver(cfqd) > cfqd->rq_in_driver_peak)
        cfqd->rq_in_driver_peak = rq_in_driver(cfqd);
    // With little queued and little in flight, a shallow driver says nothing about the hardware,
    // so the moment is not counted as a sample.
    if (cfqd->rq_queued <= CFQ_HW_QUEUE_MIN && rq_in_driver(cfqd) <= CFQ_HW_QUEUE_MIN)
        return;
    // The first 50 busy samples only collect the peak; the 51st decides whether the device queues
    // commands, and a new round begins.
    if (cfqd->hw_tag_samples++ < 50)
        return;
    cfqd->hw_tag = cfqd->rq_in_driver_peak >= CFQ_HW_QUEUE_MIN;
    cfqd->hw_tag_samples = 0;
    cfqd->rq_in_driver_peak = 0;
}

static void cfq_completed(blkdev_queue *q, request *rq) {
    cfq_sched_data *cfqd = cfqd_of(q);
    cfq_queue *cfqq = rq_cfqq(rq);
    int sync = rq_sync_index(rq);
    unsigned long now = jiffies;
    cfq_update_hw_tag(cfqd);
    WARN_ON(!cfqd->rq_in_driver[sync]);
    WARN_ON(!cfqq->dispatched);
    // Counted down before the slice handling below, since cfq_arm_slice_timer refuses to idle
    // while anything is in the driver.
    cfqd->rq_in_driver[sync]--;
    cfqq->dispatched--;
    if (cfqq_sync(cfqq))
        cfqd->sync_flight--;
    if (sync) {
        rq_cic(rq)->last_end_request = now;
        cfqd->last_end_sync_rq = now;
    }
    if (cfqd->active_queue == cfqq) {
        bool empty = RB_EMPTY_ROOT(&cfqq->sort_list);
        // The slice's clock starts with the first completion. With default slices a synchronous
        // queue of priority 4 then ends 100 ticks from now.
        if (cfqq_has(cfqq, CFQQ_SLICE_NEW)) {
            cfqq->slice_end = now + cfq_prio_to_slice(cfqd, cfqq);
            cfqq_clear(cfqq, CFQQ_SLICE_NEW);
        }
        if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
            cfq_slice_expired(cfqd, true);
        else if (empty && sync && !(rq->cmd_flags & RQ_NO_IDLE) &&
                 (RB_EMPTY_ROOT(&cfqd->prio_trees[cfqq->org_ioprio]) || !cfq_close_cooperator(cfqd, cfqq)))
            cfq_arm_slice_timer(cfqd);
    }
    // The driver has run empty, so nothing else in flight would trigger the next dispatch.
    if (!rq_in_driver(cfqd))
        cfq_schedule_dispatch(cfqd);
}

static void cfq_activate(blkdev_queue *q, request *rq) {
    cfq_sched_data *cfqd = cfqd_of(q);
    cfqd->rq_in_driver[rq_sync_index(rq)]++;
    // The end of this request is taken as the head's position, the base for both request choice
    // and closeness tests.
    cfqd->last_position = rq_end_sector(rq);
}

// Takes back the count made by cfq_activate; last_position is left as it is.
static void cfq_deactivate(blkdev_queue *q, request *rq) {
    cfq_sched_data *cfqd = cfqd_of(q);
    WARN_ON(!cfqd->rq_in_driver[rq_sync_index(rq)]);
    cfqd->rq_in_driver[rq_sync_index(rq)]--;
}

static int cfq_queue_empty(blkdev_queue *q) { return !cfqd_of(q)->busy_queues; }

// Merging.

// The task's queue of the sync class: the context its last look-up found
// in line, any other through cfq_context_lookup.
static inline cfq_queue *cfq_current_queue(cfq_sched_data *cfqd, int sync) {
    io_context *ioc = current->io_context;
    if (likely(ioc)) {
        rcu_read_lock();
        cfq_io_context *cic = rcu_dereference(ioc->ioc_data);
        if (likely(cic && cic->key == cfqd)) {
            cfq_queue *cfqq = cic->cfqq[sync];
            rcu_read_unlock();
            return cfqq;
        }
        rcu_read_unlock();
    }
    cfq_io_context *cic = cfq_context_lookup(cfqd, ioc);
    return cic ? cic->cfqq[sync] : nullptr;
}

static int cfq_merge(blkdev_queue *q, request **req, bio *b) {
    cfq_queue *cfqq = cfq_current_queue(cfqd_of(q), elv_bio_sync(b));
    if (!cfqq)
        return ELV_MERGE_NONE;
    // Looks for a request that starts where the bio ends: a bio at sector 100 of 8 sectors asks
    // for a request at 108. Only the front merge is searched here, in the task's own queue.
    request *rq = elv_rb_find(&cfqq->sort_list, b->io_sector + bio_sectors(b));
    if (rq && elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELV_MERGE_FRONT;
    }
    return ELV_MERGE_NONE;
}

// A front merge moved the request's start: it is sorted again.
extern "C" __noinline void cfq_merged_front(blkdev_queue *q, request *rq) {
    cfq_queue *cfqq = rq_cfqq(rq);
    // Removed by hand and not through cfq_del_rq_rb, which would take a queue with this one
    // request off the busy list. The count lowered here is raised again by cfq_add_rq_rb.
    __elv_rb_del(&cfqq->sort_list, rq);
    cfqq->queued[rq_sync_index(rq)]--;
    cfq_add_rq_rb(rq);
}

// A leaf with no frame: a back merge, the usual one, changes nothing here.
extern "C" __noinline void cfq_merged(blkdev_queue *q, request *rq, int kind) {
    if (kind == ELV_MERGE_FRONT)
        LEAF_BRANCH2(cfq_merged_front, q, rq);
}

static void cfq_merge_req(blkdev_queue *q, request *rq, request *next) {
    // The fifo places are compared before next is removed, since the removal clears its fifo
    // entry.
    rq_fifo_merge(rq, next);
    cfq_remove_request(next);
}

// cfq_allow_merge with the task's context not the one its last look-up
// found.
extern "C" __noinline int cfq_allow_merge_lookup(blkdev_queue *q, request *rq, int sync) {
    cfq_io_context *cic = cfq_context_lookup(cfqd_of(q), current->io_context);
    cfq_queue *cfqq = cic ? cic->cfqq[sync] : nullptr;
    return cfqq && cfqq == rq_cfqq(rq);
}

// A leaf with no frame while the task's last look-up found its context for
// this queue.
extern "C" __noinline int cfq_allow_merge(blkdev_queue *q, request *rq, bio *b) {
    int sync;
    // A negative answer means that the remembered context does not settle the matter and the full
    // look-up must.
    int known = cfq_allow_merge_known(q, rq, b, &sync);
    if (known >= 0)
        return known;
    LEAF_BRANCH3(cfq_allow_merge_lookup, q, rq, sync);
}

// Queue references.

static void cfq_put_queue(cfq_queue *cfqq) {
    cfq_sched_data *cfqd = cfqq->cfqd;
    // References are held by contexts, by asynchronous slots, by merges and by allocated requests.
    // The last one may go only when the queue has no request sorted, none allocated, and is off
    // the busy list.
    BUG_ON(atomic_read(&cfqq->ref) <= 0);
    if (!atomic_dec_and_test(&cfqq->ref))
        return;
    BUG_ON(rb_first(&cfqq->sort_list));
    BUG_ON(cfqq->allocated[0] + cfqq->allocated[1]);
    BUG_ON(cfqq_has(cfqq, CFQQ_BUSY));
    // A queue can still be active with nothing in it, for instance during an idle wait, so the
    // instance lets go of it before it is freed.
    if (unlikely(cfqd->active_queue == cfqq)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    kmem_cache_free(cfq_pool, cfqq);
}

// Request set-up and release.

static int cfq_set_req(blkdev_queue *q, request *rq, gfp_t gfp) {
    cfq_sched_data *cfqd = cfqd_of(q);
    // allocated is counted by write direction while the queue is chosen by sync class; cfq_put_req
    // has to use the same direction index.
    int rw = rq_is_write(rq) ? 1 : 0, sync = rq_sync_index(rq);
    cfq_io_context *cic = cfq_get_io_context(cfqd, gfp);
    irq_spin_guard g(q->queue_lock);
    // No memory for a context. A non-zero return fails the request's set-up, and the kick makes
    // sure that waiting requests move on.
    if (!cic) {
        cfq_schedule_dispatch(cfqd);
        return 1;
    }
    cfq_queue *cfqq;
    for (;;) {
        cfqq = cic->cfqq[sync];
        // The spare queue is replaced here too, so a context leaves it as soon as an allocation
        // succeeds. cfq_get_queue may release and retake the lock when gfp allows sleeping.
        if (!cfqq || cfqq == &cfqd->oom_cfqq) {
            cfqq = cfq_get_queue(cfqd, sync, cic->ioc, gfp);
            cic->cfqq[sync] = cfqq;
            break;
        }
        // Split: a shared queue seeky for a second goes back to one process.
        if (cfqq_has(cfqq, CFQQ_SHARED) && cfqq->seeky_start &&
            time_after(jiffies, cfqq->seeky_start + 1000)) {
            // Other processes still use the queue, so this one leaves it and the next pass
            // allocates its own. The last remaining process keeps the queue, which is then no
            // longer shared.
            if (cfqq_process_refs(cfqq) != 1) {
                cic->cfqq[BLK_SYNC] = nullptr;
                cfq_put_queue(cfqq);
                continue;
            }
            cfqq->seeky_start = 0;
            cfqq->pid = current->pid;
            cfqq_clear(cfqq, CFQQ_SHARED);
        }
        // Merge: this process joins the queue its own was merged into.
        if (cfq_queue *target = cfqq->new_cfqq) {
            // The reference on the target was already added by cfq_setup_merge, so only the old
            // queue's is dropped.
            cic->cfqq[BLK_SYNC] = target;
            cfqq_set(target, CFQQ_SHARED);
            cfq_put_queue(cfqq);
            cfqq = target;
        }
        break;
    }
    cfqq->allocated[rw]++;
    // This reference belongs to the request and keeps the queue until cfq_put_req, even when the
    // process exits earlier. The one on the io_context came from cfq_get_io_context and is held
    // just as long.
    atomic_inc(&cfqq->ref);
    g.unlock();
    rq->elevator_private[0] = cic;
    rq->elevator_private[1] = cfqq;
    return 0;
}

static void cfq_put_req(request *rq) {
    cfq_queue *cfqq = rq_cfqq(rq);
    if (!cfqq)
        return;
    int rw = rq_is_write(rq) ? 1 : 0;
    BUG_ON(!cfqq->allocated[rw]);
    cfqq->allocated[rw]--;
    put_io_context(rq_cic(rq)->ioc);
    rq->elevator_private[0] = nullptr;
    rq->elevator_private[1] = nullptr;
    // Comes last, since it may free the queue; allocated must be down by then or the check in
    // cfq_put_queue fails.
    cfq_put_queue(cfqq);
}

static int cfq_may_queue(blkdev_queue *q, u32 rw) {
    cfq_queue *cfqq = cfq_current_queue(cfqd_of(q), flags_sync(rw));
    if (!cfqq)
        return ELV_ALLOC_MAY;
    cfq_init_prio_data(cfqq, current->io_context);
    cfq_prio_boost(cfqq);
    // The disk is being held idle for this process, so its allocation is asked for as a must, once
    // per slice; selecting the queue anew clears the flag.
    if (cfqq_has(cfqq, CFQQ_WAIT_REQUEST) && !cfqq_has(cfqq, CFQQ_MUST_ALLOC_SLICE)) {
        cfqq_set(cfqq, CFQQ_MUST_ALLOC_SLICE);
        return ELV_ALLOC_MUST;
    }
    return ELV_ALLOC_MAY;
}

// Timer and kick.

static void cfq_idle_slice_timer(unsigned long data) {
    cfq_sched_data *cfqd = (cfq_sched_data *)data;
    irq_spin_guard g(cfqd->queue->queue_lock);
    if (cfq_queue *cfqq = cfqd->active_queue) {
        // A small request arrived during the wait and was held for merging; it is now let through
        // without ending the slice.
        if (cfqq_has(cfqq, CFQQ_MUST_DISPATCH))
            goto out_kick;
        if (cfq_slice_used(cfqq))
            goto expire;
        // No other queue wants the disk, so the slice is left running and nothing is kicked.
        if (!cfqd->busy_queues)
            return;
        if (!RB_EMPTY_ROOT(&cfqq->sort_list))
            goto out_kick;
    }
expire:
    cfq_slice_expired(cfqd, false);
out_kick:
    cfq_schedule_dispatch(cfqd);
}

static void cfq_kick_queue(work_item *work) {
    cfq_sched_data *cfqd = container_of(work, cfq_sched_data, unplug_work);
    irq_spin_guard g(cfqd->queue->queue_lock);
    __blk_run_queue(cfqd->queue);
}

// Instances.

static void *cfq_init(blkdev_queue *q) {
    cfq_sched_data *cfqd = (cfq_sched_data *)kzalloc(sizeof(*cfqd), GFP_KERNEL);
    if (!cfqd)
        return nullptr;
    cfqd->service_tree.rb = RB_ROOT;
    for (rb_tree_root &r : cfqd->prio_trees)
        r = RB_ROOT;
    // The embedded spare queue gets a permanent reference, so its count does not reach zero and it
    // is never handed to the slab cache. It is asynchronous and does not idle.
    cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
    atomic_inc(&cfqd->oom_cfqq.ref);
    INIT_LIST_HEAD(&cfqd->cic_list);
    cfqd->queue = q;
    setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, (unsigned long)cfqd);
    INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);
    cfqd->cfq_quantum = 4;
    cfqd->cfq_fifo_expire[0] = 250;
    cfqd->cfq_fifo_expire[1] = 125;
    cfqd->cfq_back_penalty = 2;
    cfqd->cfq_back_max = 16384;
    cfqd->cfq_slice[0] = (unsigned)cfq_slice_async;
    cfqd->cfq_slice[1] = 100;
    cfqd->cfq_slice_async_rq = 2;
    cfqd->cfq_slice_idle = (unsigned)cfq_slice_idle;
    cfqd->cfq_latency = 1;
    cfqd->hw_tag = 1;
    // Set to now so that the asynchronous depth in cfq_may_dispatch starts small and does not
    // count from tick 0.
    cfqd->last_end_sync_rq = jiffies;
    return cfqd;
}

static void cfq_shutdown_timer_wq(cfq_sched_data *cfqd) {
    del_timer_sync(&cfqd->idle_slice_timer);
    cancel_work_sync(&cfqd->unplug_work);
}

static void cfq_exit(elv_instance *e) {
    cfq_sched_data *cfqd = (cfq_sched_data *)e->elevator_data;
    blkdev_queue *q = cfqd->queue;
    // Stops the timer and the work before the queues are taken apart. It is repeated after the
    // lock is released, because letting go of queues may schedule the work again, and both point
    // into the memory freed last.
    cfq_shutdown_timer_wq(cfqd);
    {
        irq_spin_guard g(q->queue_lock);
        if (cfqd->active_queue)
            __cfq_slice_expired(cfqd, cfqd->active_queue, false);
        // Each round takes the first context off the list, so the loop ends. The contexts
        // themselves stay with their io_contexts, marked dead, and are freed from there.
        while (!list_empty(&cfqd->cic_list))
            __cfq_exit_single_io_context(cfqd, list_first_entry(&cfqd->cic_list, cfq_io_context, queue_list));
        for (int i = 0; i < CFQ_PRIO_LISTS; i++) {
            for (int c = 0; c < 2; c++)
                if (cfqd->async_cfqq[c][i])
                    cfq_put_queue(cfqd->async_cfqq[c][i]);
        }
        if (cfqd->async_idle_cfqq)
            cfq_put_queue(cfqd->async_idle_cfqq);
    }
    cfq_shutdown_timer_wq(cfqd);
    kfree(cfqd);
}

// Tunables: an unsigned decimal number, the rest of the text ignored.

static unsigned cfq_parse(const char *page, unsigned lo, unsigned hi) {
    unsigned long v = simple_strtoul(page, nullptr, 10);
    // Out-of-range input is clamped and not refused: for low_latency, 7 becomes 1, and text
    // without a number reads as 0 and takes the lower bound.
    return (unsigned)(v < lo ? lo : v > hi ? hi : v);
}

// Makes the show and store pair of one field. With msecs set, users see milliseconds while the
// field holds ticks.
#define CFQ_TUNABLE(name, field, msecs, lo, hi)                                      \
    static ssize_t cfq_##name##_show(elv_instance *e, char *page) {                  \
        unsigned v = ((cfq_sched_data *)e->elevator_data)->field;                    \
        return sprintf(page, "%d\n", (int)(msecs ? jiffies_to_msecs(v) : v));        \
    }                                                                                \
    static ssize_t cfq_##name##_store(elv_instance *e, const char *page, size_t n) { \
        unsigned v = cfq_parse(page, lo, hi);                                        \
        ((cfq_sched_data *)e->elevator_data)->field = msecs ? (unsigned)msecs_to_jiffies(v) : v; \
        return (ssize_t)n;                                                           \
    }
// The lower bounds matter to the code: slice_sync is a divisor in cfq_may_dispatch and must not be
// 0, whereas 0 for slice_idle is allowed and turns idling off.
CFQ_TUNABLE(quantum, cfq_quantum, 0, 1, UINT_MAX)
CFQ_TUNABLE(fifo_expire_sync, cfq_fifo_expire[1], 1, 1, UINT_MAX)
CFQ_TUNABLE(fifo_expire_async, cfq_fifo_expire[0], 1, 1, UINT_MAX)
CFQ_TUNABLE(back_seek_max, cfq_back_max, 0, 0, UINT_MAX)
CFQ_TUNABLE(back_seek_penalty, cfq_back_penalty, 0, 1, UINT_MAX)
CFQ_TUNABLE(slice_sync, cfq_slice[1], 1, 1, UINT_MAX)
CFQ_TUNABLE(slice_async, cfq_slice[0], 1, 1, UINT_MAX)
CFQ_TUNABLE(slice_async_rq, cfq_slice_async_rq, 0, 1, UINT_MAX)
CFQ_TUNABLE(slice_idle, cfq_slice_idle, 1, 0, UINT_MAX)
CFQ_TUNABLE(low_latency, cfq_latency, 0, 0, 1)

#define CFQ_ATTR(name) { { #name, nullptr, 0644 }, cfq_##name##_show, cfq_##name##_store }
static elv_tunable cfq_attrs[] = {
    CFQ_ATTR(quantum), CFQ_ATTR(fifo_expire_sync), CFQ_ATTR(fifo_expire_async),
    CFQ_ATTR(back_seek_max), CFQ_ATTR(back_seek_penalty), CFQ_ATTR(slice_sync),
    CFQ_ATTR(slice_async), CFQ_ATTR(slice_async_rq), CFQ_ATTR(slice_idle),
    CFQ_ATTR(low_latency), { { nullptr, nullptr, 0 }, nullptr, nullptr },
};

// blk_internal.h compares the merged, allow_merge and latter slots with the functions named here
// and then runs inline versions of them, so a change to one of these has to be made there as well.
static iosched_type iosched_cfq = {
    .ops = {
        .merge = cfq_merge,
        .merged = cfq_merged,
        .merge_req = cfq_merge_req,
        .allow_merge = cfq_allow_merge,
        .dispatch = cfq_dispatch,
        .add_req = cfq_add_request,
        .activate = cfq_activate,
        .deactivate = cfq_deactivate,
        .queue_empty = cfq_queue_empty,
        .completed = cfq_completed,
        .former = elv_rb_former_request,
        .latter = elv_rb_latter_request,
        .set_req = cfq_set_req,
        .put_req = cfq_put_req,
        .may_queue = cfq_may_queue,
        .init = cfq_init,
        .exit = cfq_exit,
        .trim = cfq_free_io_context,
    },
    .elevator_attrs = cfq_attrs,
    .elevator_name = "cfq",
};

static int __init cfq_type_init(void) {
    // A slice or idle time of 0 ticks is raised to 1, since these values become the defaults of
    // each new instance.
    if (!cfq_slice_async)
        cfq_slice_async = 1;
    if (!cfq_slice_idle)
        cfq_slice_idle = 1;
    cfq_pool = kmem_cache_create("cfq_queue", sizeof(cfq_queue), 8, 0, nullptr);
    cfq_ioc_pool = kmem_cache_create("cfq_io_context", sizeof(cfq_io_context), 4, 0, nullptr);
    // Both caches are needed; if either is missing the other is destroyed again and the scheduler
    // is not registered.
    if (!cfq_pool || !cfq_ioc_pool) {
        if (cfq_pool)
            kmem_cache_destroy(cfq_pool);
        if (cfq_ioc_pool)
            kmem_cache_destroy(cfq_ioc_pool);
        return -ENOMEM;
    }
    elv_register(&iosched_cfq);
    return 0;
}
// The last of the four built-in schedulers.
device_initcall_ranked(cfq_type_init, 152);
