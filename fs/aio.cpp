// Asynchronous I/O: contexts with a completion ring mapped into the
// process, requests run at once through the file's asynchronous
// operations and retried when kicked, completions written into the ring,
// waited for in io_getevents and signalled on an eventfd on request. The
// synchronous read and write paths use the same request record.
#include <asm/uaccess.h>
#include <xumel/aio.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/eventfd.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmu_context.h>
#include <xumel/printk.h>
#include <xumel/rwsem.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

// Requests at most in one context: the ring's pages stay below 2^31 bytes.
#define AIO_MAX_NR_EVENTS 1864135U

// Each context owns a pinned ring of events and lists of active and kicked requests, and one
// reference count covers its users. A submitted request starts with two references, runs its first
// step in the submitter's own call and then either finishes through aio_complete or is kicked and
// run again from the work queue or a waiting reader. The context lock guards the request lists,
// the request counts and the producer side of the ring; ring_lock orders the readers. Teardown
// marks the context dead, cancels what is active, waits for reqs_active to reach zero and only
// then releases ring and memory. aio_nr is the sum of max_reqs over the charged contexts, guarded
// by aio_nr_lock.
unsigned long aio_nr;
EXPORT_KSYM(aio_nr);
unsigned long aio_max_nr = 65536;
EXPORT_KSYM(aio_max_nr);
static DEFINE_SPINLOCK(aio_nr_lock);

static kmem_cache *kiocb_cachep, *kioctx_cachep;
static workqueue *aio_wq;

// Requests whose file's final release waits for the work queue.
static DEFINE_SPINLOCK(fput_lock);
// Linked through ki_list, which is free for this because a request has left active_reqs before it
// is put here.
static LIST_HEAD(fput_head);
static void aio_deferred_fput(work_item *w);
static DECLARE_WORK(fput_work, aio_deferred_fput);

// Synchronous requests.

extern "C" ssize_t wait_on_sync_kiocb(kiocb *iocb) {
    // The state is set before ki_users is read: a completion that comes between the test and the
    // sleep sets the task running again, so the wakeup is not lost. Other wakeups just lead to
    // another test.
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(iocb->ki_users))
            break;
        io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    return (ssize_t)iocb->ki_user_data;
}
EXPORT_KSYM(wait_on_sync_kiocb);

// Sleeps at most once and does not loop. A kick that came earlier is consumed and the call returns
// at once; after a real sleep the bit is left as it is, so the next call may return immediately.
// Callers therefore have to test their own condition again.
extern "C" void sync_kiocb_wait_kick(kiocb *iocb) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!test_and_clear_bit(KIF_KICKED, &iocb->ki_flags))
        schedule();
    __set_current_state(TASK_RUNNING);
}

// The ring.

static void aio_ring_unmap(kioctx *ctx) {
    // Also cleans up after a setup that failed half way, so nr_pages must be the count of pages
    // really pinned and mmap_size must be zero when nothing was mapped. ctx->mm has to be still
    // held here.
    aio_ring_info *info = &ctx->ring_info;
    for (long i = 0; i < info->nr_pages; i++)
        put_page(info->ring_pages[i]);
    if (info->mmap_size) {
        anon_down_write(&ctx->mm->mmap_sem);
        do_munmap(ctx->mm, info->mmap_base, info->mmap_size);
        anon_up_write(&ctx->mm->mmap_sem);
    }
    if (info->ring_pages && info->ring_pages != info->internal_pages)
        kfree(info->ring_pages);
    info->ring_pages = nullptr;
    info->nr = 0;
}

// Rounds the ring up to whole pages and then uses all the slots that fit, so info->nr is usually
// larger than max_reqs. With 4096-byte pages and 32-byte header and events, 100 requests need 32 +
// 32 * 102 = 3296 bytes, which is one page and gives 127 slots.
static int aio_ring_setup(kioctx *ctx) {
    aio_ring_info *info = &ctx->ring_info;
    unsigned nr_events = ctx->max_reqs;
    // One slot more than the requests is needed because head == tail means empty, so a full ring
    // keeps one slot unused. The second extra slot is slack.
    unsigned long size = sizeof(aio_ring_header) + sizeof(io_event) * (nr_events + 2);
    long nr_pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    nr_events = (unsigned)(((unsigned long)nr_pages * PAGE_SIZE - sizeof(aio_ring_header)) /
                           sizeof(io_event));
    info->nr = 0;
    info->ring_pages = info->internal_pages;
    if (nr_pages > AIO_RING_PAGES) {
        info->ring_pages = (page **)kzalloc((size_t)nr_pages * sizeof(page *), GFP_KERNEL);
        if (!info->ring_pages)
            return -ENOMEM;
    }
    info->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
    mm_struct *mm = ctx->mm;
    {
        // Held over both steps so that no other thread can change the new mapping before its pages
        // are pinned. The pins let the kernel write events later from any context, whatever mm is
        // current.
        rwsem_write_guard g(&mm->mmap_sem);
        info->mmap_base = do_mmap_pgoff(nullptr, 0, info->mmap_size, PROT_READ | PROT_WRITE,
                                        MAP_ANONYMOUS | MAP_PRIVATE, 0);
        if (!IS_ERR_VALUE(info->mmap_base))
            info->nr_pages = get_user_pages(current, mm, info->mmap_base, (int)nr_pages, 1, 0,
                                            info->ring_pages, nullptr);
    }
    if (IS_ERR_VALUE(info->mmap_base)) {
        // The field holds a size already although nothing was mapped; clearing it keeps
        // aio_ring_unmap from unmapping at an error value.
        info->mmap_size = 0;
        aio_ring_unmap(ctx);
        return -EAGAIN;
    }
    if (info->nr_pages != nr_pages) {
        // A negative value is an error code, not a count. A partial count stays, so that exactly
        // the pages obtained are put back.
        if (info->nr_pages < 0)
            info->nr_pages = 0;
        aio_ring_unmap(ctx);
        return -EAGAIN;
    }
    // The user address of the ring doubles as the context's id, which makes it unique among the
    // live contexts of one process.
    ctx->user_id = info->mmap_base;
    info->nr = nr_events;
    aio_ring_header *ring = (aio_ring_header *)kmap_atomic(info->ring_pages[0], km_user0);
    ring->id = (u32)ctx->user_id;
    ring->nr = nr_events;
    ring->head = ring->tail = 0;
    ring->magic = AIO_RING_MAGIC;
    ring->compat_features = AIO_RING_COMPAT_FEATURES;
    ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
    ring->header_length = sizeof(aio_ring_header);
    kunmap_atomic(ring, km_user0);
    return 0;
}

// Slot i lies behind the header: in page (i + 1) / 128.
#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(io_event))
#define AIO_EVENTS_OFFSET (sizeof(aio_ring_header) / sizeof(io_event))

// The header takes the place of the first event, so with 128 events to a page slot 126 is the last
// entry of page 0 and slot 127 is entry 0 of page 1. The mapping is atomic: the caller must not
// sleep before it is undone.
static io_event *aio_ring_event_map(aio_ring_info *info, unsigned nr, unsigned km) {
    unsigned pos = nr + AIO_EVENTS_OFFSET;
    io_event *base = (io_event *)kmap_atomic(info->ring_pages[pos / AIO_EVENTS_PER_PAGE], km);
    return base + pos % AIO_EVENTS_PER_PAGE;
}

static void aio_ring_event_unmap(io_event *ev, unsigned km) {
    // The event pointer lies somewhere inside the page; masking off the offset gives back the
    // address that kmap_atomic returned.
    kunmap_atomic((void *)((unsigned long)ev & PAGE_MASK), km);
}

// Contexts.

static void aio_context_free_rcu(rcu_head *head) {
    kioctx *ctx = container_of(head, kioctx, rcu_head);
    unsigned max = ctx->max_reqs;
    kmem_cache_free(kioctx_cachep, ctx);
    // RCU callbacks can run in softirq context, so process context must keep bottom halves off
    // while it holds this lock, or a callback on the same CPU could spin on it forever.
    spin_lock_bh(&aio_nr_lock);
    BUG_ON(aio_nr < max);
    aio_nr -= max;
    spin_unlock_bh(&aio_nr_lock);
}

// Runs when the last reference goes. The delayed work is stopped first because it uses the ring
// and the mm, then the ring is unmapped, which needs the mm, and only then is the mm reference
// dropped.
static void aio_context_release(kioctx *ctx) {
    BUG_ON(ctx->reqs_active);
    cancel_delayed_work_sync(&ctx->wq);
    aio_ring_unmap(ctx);
    mmdrop(ctx->mm);
    ctx->mm = nullptr;
    call_rcu(&ctx->rcu_head, aio_context_free_rcu);
}

static inline void aio_context_get(kioctx *ctx) { atomic_inc(&ctx->users); }
static inline void aio_context_put(kioctx *ctx) {
    if (atomic_dec_and_test(&ctx->users))
        aio_context_release(ctx);
}

static void aio_kick_work(work_item *w);

// Returns a context on the process's list or an error pointer. The initial count of one belongs to
// that list, so the caller holds no reference of its own.
static kioctx *aio_context_new(unsigned nr_events) {
    if (nr_events > AIO_MAX_NR_EVENTS)
        return (kioctx *)ERR_PTR(-EINVAL);
    if (nr_events > aio_max_nr)
        return (kioctx *)ERR_PTR(-EAGAIN);
    kioctx *ctx = (kioctx *)kmem_cache_alloc(kioctx_cachep, GFP_KERNEL | __GFP_ZERO);
    if (!ctx)
        return (kioctx *)ERR_PTR(-ENOMEM);
    ctx->max_reqs = nr_events;
    mm_struct *mm = ctx->mm = current->addr_space;
    // Keeps the mm structure for as long as the context exists; aio_context_release drops it with
    // mmdrop.
    atomic_inc(&mm->refs);
    atomic_set(&ctx->users, 1);
    __raw_spin_lock_init(&ctx->ctx_lock, "&(&ctx->ctx_lock)->rlock", nullptr);
    __raw_spin_lock_init(&ctx->ring_info.ring_lock, "&(&ctx->ring_info.ring_lock)->rlock",
                         nullptr);
    init_waitqueue_head(&ctx->wait);
    INIT_LIST_HEAD(&ctx->active_reqs);
    INIT_LIST_HEAD(&ctx->run_list);
    INIT_DELAYED_WORK(&ctx->wq, aio_kick_work);
    // aio_ring_setup has already undone its own steps, so only the mm reference and the memory are
    // left. Each of its errors is reported as -ENOMEM.
    if (aio_ring_setup(ctx) < 0) {
        mmdrop(mm);
        kmem_cache_free(kioctx_cachep, ctx);
        return (kioctx *)ERR_PTR(-ENOMEM);
    }
    // Contexts being freed give their events back after a grace period.
    for (int attempt = 0;; attempt++) {
        bool ok;
        spin_lock_bh(&aio_nr_lock);
        // The second test catches a sum that wraps round. With the limit at 65536 and 65000 events
        // charged, a request for 600 gives 65600 and is refused, one for 500 is admitted.
        ok = aio_nr + ctx->max_reqs <= aio_max_nr && aio_nr + ctx->max_reqs >= aio_nr;
        if (ok)
            aio_nr += ctx->max_reqs;
        spin_unlock_bh(&aio_nr_lock);
        if (ok)
            break;
        if (attempt) {
            // Nothing was charged: the release must give nothing back.
            ctx->max_reqs = 0;
            aio_context_put(ctx);
            return (kioctx *)ERR_PTR(-EAGAIN);
        }
        synchronize_rcu();
    }
    // The context becomes visible to lookups only now, with its ring set up and its events
    // charged. The lock orders writers; readers rely on RCU alone.
    spin_lock(&mm->ioctx_lock);
    list_add_rcu(&ctx->list, &mm->aio_contexts);
    spin_unlock(&mm->ioctx_lock);
    return ctx;
}

// Finds a live context of the current process by id and returns it with a reference that the
// caller must put. The reference is taken inside the RCU section, since after it the context could
// be freed. A task without an address space gets null.
static kioctx *aio_context_lookup(unsigned long ctx_id) {
    mm_struct *mm = current->addr_space;
    kioctx *ret = nullptr;
    if (!mm)
        return nullptr;
    rcu_read_lock();
    kioctx *ctx;
    list_for_each_entry(ctx, &mm->aio_contexts, list) {
        if (ctx->user_id == ctx_id && !ctx->dead) {
            aio_context_get(ctx);
            ret = ctx;
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

// Requests.

static void aio_req_free(kiocb *req) {
    if (req->ki_eventfd)
        eventfd_ctx_put(req->ki_eventfd);
    if (req->ki_dtor)
        req->ki_dtor(req);
    if (req->ki_iovec != &req->ki_inline_vec)
        kfree(req->ki_iovec);
    kmem_cache_free(kiocb_cachep, req);
}

// Frees a request whose last reference went; the context lock held.
static void aio_req_release_locked(kioctx *ctx, kiocb *req) {
    aio_req_free(req);
    ctx->reqs_active--;
    // aio_wait_for_all sleeps on this queue until the count is zero; on a live context nobody
    // waits for that.
    if (unlikely(!ctx->reqs_active && ctx->dead))
        __wake_up(&ctx->wait, TASK_NORMAL, 1, nullptr);
}

// Serves as the work function and is also called directly by aio_req_alloc with null, so the
// argument must stay unused. The list lock covers just the removal of one entry, because the file
// release that follows may sleep.
static void aio_deferred_fput(work_item *w) {
    for (;;) {
        kiocb *req;
        {
            spin_guard g(&fput_lock);
            if (list_empty(&fput_head))
                return;
            req = list_first_entry(&fput_head, kiocb, ki_list);
            list_del(&req->ki_list);
        }
        kioctx *ctx = req->ki_ctx;
        file_final_release(req->ki_filp);
        spin_lock_irq(&ctx->ctx_lock);
        aio_req_release_locked(ctx, req);
        spin_unlock_irq(&ctx->ctx_lock);
        // Pairs with the reference taken when the request was queued. It comes last because the
        // lock and the counter used just above live in the context.
        aio_context_put(ctx);
    }
}

// Drops a reference; the context lock held. 1 when it was the last.
static int aio_put_req_locked(kioctx *ctx, kiocb *req) {
    req->ki_users--;
    BUG_ON(req->ki_users < 0);
    if (likely(req->ki_users))
        return 0;
    // The request is on active_reqs, or linked to itself if aio_cancel_all_reqs took it off;
    // removal works in both cases.
    list_del(&req->ki_list);
    req->ki_cancel = nullptr;
    req->ki_retry = nullptr;
    // The file's final release may sleep: never under this lock.
    if (unlikely(atomic_dec_and_test(&req->ki_filp->f_count))) {
        // The queued request still points to its context, so the context has to outlive the work.
        // The request also stays counted in reqs_active until the work has run, which makes
        // teardown wait for it.
        aio_context_get(ctx);
        spin_lock(&fput_lock);
        list_add(&req->ki_list, &fput_head);
        spin_unlock(&fput_lock);
        queue_work(aio_wq, &fput_work);
    } else {
        aio_req_release_locked(ctx, req);
    }
    return 1;
}

extern "C" int aio_put_req(kiocb *req) {
    kioctx *ctx = req->ki_ctx;
    spin_lock_irq(&ctx->ctx_lock);
    int ret = aio_put_req_locked(ctx, req);
    spin_unlock_irq(&ctx->ctx_lock);
    return ret;
}
EXPORT_KSYM(aio_put_req);

// A request with a ring slot of its own, or null when none is free.
static kiocb *aio_req_try_alloc(kioctx *ctx) {
    kiocb *req = (kiocb *)kmem_cache_alloc(kiocb_cachep, GFP_KERNEL | __GFP_ZERO);
    if (!req)
        return nullptr;
    req->ki_users = 2; // the submitter's and the completion's
    req->ki_key = 0;
    req->ki_ctx = ctx;
    req->ki_iovec = &req->ki_inline_vec;
    INIT_LIST_HEAD(&req->ki_run_list);
    INIT_LIST_HEAD(&req->ki_list);
    aio_ring_info *info = &ctx->ring_info;
    bool admitted = false;
    spin_lock_irq(&ctx->ctx_lock);
    aio_ring_header *ring = (aio_ring_header *)kmap_atomic(info->ring_pages[0], km_user0);
    // Free slots, less the one that is kept empty. With 127 slots, head 5 and tail 10, five events
    // wait and (5 + 127 - 1 - 10) % 127 = 121 are free; with head 10 and tail 5 the result is 4.
    unsigned free_slots = (ring->head + info->nr - 1 - ring->tail) % info->nr;
    // Active requests have no event yet but will need a slot each, so the free slots must exceed
    // their number. This reservation is why aio_complete can write its event without testing for a
    // full ring.
    if ((unsigned)ctx->reqs_active < free_slots) {
        list_add(&req->ki_list, &ctx->active_reqs);
        ctx->reqs_active++;
        admitted = true;
    }
    kunmap_atomic(ring, km_user0);
    spin_unlock_irq(&ctx->ctx_lock);
    if (!admitted) {
        kmem_cache_free(kiocb_cachep, req);
        return nullptr;
    }
    return req;
}

// Requests waiting for their file's release still count as active and may be what blocks
// admission. Finishing them here, in process context, can make room, so a second attempt follows.
// A null result after that means no memory or no slot.
static kiocb *aio_req_alloc(kioctx *ctx) {
    kiocb *req = aio_req_try_alloc(ctx);
    if (unlikely(!req)) {
        aio_deferred_fput(nullptr);
        req = aio_req_try_alloc(ctx);
    }
    return req;
}

// Queues the context's work: soon when somebody waits for events.
static void aio_queue_work(kioctx *ctx) {
    unsigned long timeout = waitqueue_active(&ctx->wait) ? 1 : HZ / 10;
    queue_delayed_work(aio_wq, &ctx->wq, timeout);
}

// ki_run_list has three states: linked into a run list, linked to itself when idle, and null
// pointers while a step is running. This tests for the third, in which list operations on it are
// not allowed.
static inline bool aio_run_list_unset(const kiocb *req) { return !req->ki_run_list.next; }

static void aio_queue_kicked(kioctx *ctx, kiocb *req) {
    // A request already queued is left where it is, so several kicks lead to one retry.
    if (list_empty(&req->ki_run_list)) {
        list_add_tail(&req->ki_run_list, &ctx->run_list);
        aio_queue_work(ctx);
    }
}

// One retry step; the context lock held on entry and exit.
static ssize_t aio_run_iocb(kiocb *req) NO_THREAD_SAFETY_ANALYSIS {
    kioctx *ctx = req->ki_ctx;
    ssize_t (*retry)(kiocb *) = req->ki_retry;
    if (!retry) {
        printk("aio_run_iocb: iocb->ki_retry = NULL\n");
        return 0;
    }
    // Cleared before the step, so that a set bit afterwards means a kick came during it. Clearing
    // it later could throw away the only wakeup of a request that has just gone to wait.
    clear_bit(KIF_KICKED, &req->ki_flags);
    // A kick during the step records itself without queueing the request.
    req->ki_run_list.next = req->ki_run_list.prev = nullptr;
    // The step may sleep, and aio_complete takes this lock itself. Completion may drop a
    // reference, so the caller must hold one of its own across the call.
    spin_unlock_irq(&ctx->ctx_lock);
    ssize_t ret;
    if (test_bit(KIF_CANCELLED, &req->ki_flags)) {
        ret = -EINTR;
        aio_complete(req, ret, 0);
    } else {
        ret = retry(req);
        // -EIOCBRETRY asks for another step after a kick, and -EIOCBQUEUED means that the
        // operation will call aio_complete later. Any other value is final and is completed here.
        if (ret != -EIOCBRETRY && ret != -EIOCBQUEUED) {
            BUG_ON(!list_empty(&req->ki_wait.wq_link));
            // A signal ended the wait: there is no call to restart, the
            // event tells the user.
            if (ret == -ERESTART_PER_ACTION || ret == -ERESTART_ALWAYS ||
                ret == -ERESTART_NO_HANDLER || ret == -ERESTART_BY_BLOCK)
                ret = -EINTR;
            aio_complete(req, ret, 0);
        }
    }
    spin_lock_irq(&ctx->ctx_lock);
    if (ret == -EIOCBRETRY) {
        // The links become valid again before the kick test, because aio_queue_kicked queues only
        // a request that is linked to itself.
        INIT_LIST_HEAD(&req->ki_run_list);
        if (test_bit(KIF_KICKED, &req->ki_flags))
            aio_queue_kicked(ctx, req);
    }
    return ret;
}

// Runs every request queued for a retry once; whether more got queued.
static int aio_run_list(kioctx *ctx) {
    LIST_HEAD(run_list);
    // The pass works on a private list. Requests kicked again meanwhile land on the context's
    // list, so one pass ends even if a request keeps asking for retries.
    list_splice_init(&ctx->run_list, &run_list);
    while (!list_empty(&run_list)) {
        kiocb *req = list_first_entry(&run_list, kiocb, ki_run_list);
        list_del(&req->ki_run_list);
        // The step may complete the request and drop the completion's reference; this one keeps it
        // valid until aio_run_iocb has looked at it for the last time.
        req->ki_users++;
        aio_run_iocb(req);
        aio_put_req_locked(ctx, req);
    }
    return !list_empty(&ctx->run_list);
}

static void aio_run_all(kioctx *ctx) {
    spin_lock_irq(&ctx->ctx_lock);
    while (aio_run_list(ctx))
        ;
    spin_unlock_irq(&ctx->ctx_lock);
}

static void aio_kick_work(work_item *w) {
    kioctx *ctx = container_of(w, kioctx, wq.work);
    task_struct *me = current;
    unsigned long old_limit = me->thread.addr_limit;
    // The worker acts for the submitter: it takes on that process's address space and the user
    // address limit, so that user pointers in the request mean the same as at submission. Both are
    // put back after the pass.
    me->thread.addr_limit = USER_ADDR_LIMIT;
    task_borrow_mm(ctx->mm);
    spin_lock_irq(&ctx->ctx_lock);
    int more = aio_run_list(ctx);
    spin_unlock_irq(&ctx->ctx_lock);
    task_return_mm(ctx->mm);
    me->thread.addr_limit = old_limit;
    // One pass for each run of the work, then it queues itself again with no delay, which gives
    // other items on the queue a turn.
    if (more)
        queue_delayed_work(aio_wq, &ctx->wq, 0);
}

// A synchronous request has its task woken. An asynchronous one is queued when it is idle; if a
// step is running, the bit alone is left for aio_run_iocb to find, and if the bit was already set
// nothing more happens.
extern "C" void kick_iocb(kiocb *req) {
    if (is_sync_kiocb(req)) {
        // Set before the wakeup, because sync_kiocb_wait_kick tests the bit after it has set its
        // task state.
        set_bit(KIF_KICKED, &req->ki_flags);
        wake_up_process(req->ki_obj.tsk);
        return;
    }
    BUG_ON(!list_empty(&req->ki_wait.wq_link));
    kioctx *ctx = req->ki_ctx;
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    if (!test_and_set_bit(KIF_KICKED, &req->ki_flags) && !aio_run_list_unset(req))
        aio_queue_kicked(ctx, req);
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}
EXPORT_KSYM(kick_iocb);

static int aio_wait_wake(wait_queue_t *wait, unsigned mode, int sync, void *key) {
    kiocb *req = container_of(wait, kiocb, ki_wait);
    // Unlinked before the kick, since kick_iocb insists that the request is on no wait queue.
    list_del_init(&wait->wq_link);
    kick_iocb(req);
    return 1;
}

extern "C" int aio_complete(kiocb *req, long res, long res2) {
    if (is_sync_kiocb(req)) {
        BUG_ON(req->ki_users != 1);
        // The result must be in place before ki_users becomes zero: wait_on_sync_kiocb returns
        // this field as soon as it sees the zero.
        req->ki_user_data = res;
        irq_off_guard g;
        req->ki_users = 0;
        wake_up_process(req->ki_obj.tsk);
        return 1;
    }
    kioctx *ctx = req->ki_ctx;
    aio_ring_info *info = &ctx->ring_info;
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    // A request still queued for a retry must not run again once it is complete. When a step is in
    // progress the links are null and there is nothing to remove.
    if (!list_empty(&req->ki_run_list) && !aio_run_list_unset(req))
        list_del_init(&req->ki_run_list);
    // A cancelled request's event was reported by its canceller.
    if (!test_bit(KIF_CANCELLED, &req->ki_flags)) {
        // The position comes from the kernel's own copy of the tail; the one in the shared header
        // is only written here, for the readers.
        unsigned tail = info->tail;
        io_event *ev = aio_ring_event_map(info, tail, km_aio_ring);
        ev->obj = (u64)(unsigned long)req->ki_obj.user;
        ev->data = (u64)req->ki_user_data;
        ev->res = res;
        ev->res2 = res2;
        aio_ring_event_unmap(ev, km_aio_ring);
        if (++tail >= info->nr)
            tail = 0;
        // The event is written before the tail that publishes it.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        info->tail = tail;
        aio_ring_header *ring = (aio_ring_header *)kmap_atomic(info->ring_pages[0], km_aio_ring);
        ring->tail = tail;
        kunmap_atomic(ring, km_aio_ring);
        if (req->ki_eventfd)
            eventfd_signal(req->ki_eventfd, 1);
    }
    // Drops the completion's reference. The request may be freed by this, so nothing below may
    // touch it.
    int ret = aio_put_req_locked(ctx, req);
    if (waitqueue_active(&ctx->wait))
        __wake_up(&ctx->wait, TASK_NORMAL, 1, nullptr);
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    return ret;
}
EXPORT_KSYM(aio_complete);

// Takes the event at the ring's head: 1, or 0 when the ring is empty.
static int aio_ring_take_event(kioctx *ctx, io_event *ent) {
    aio_ring_info *info = &ctx->ring_info;
    aio_ring_header *ring = (aio_ring_header *)kmap_atomic(info->ring_pages[0], km_user0);
    int ret = 0;
    // A cheap look without the lock; the test is repeated under ring_lock because another reader
    // may have taken the last event in between.
    if (ring->head != ring->tail) {
        spin_lock(&info->ring_lock);
        // The header lies in memory the process can write, so head is brought into range before it
        // serves as an index.
        unsigned head = ring->head % info->nr;
        if (head != ring->tail) {
            // The header still occupies the first atomic mapping slot, hence the second one for
            // the event.
            io_event *ev = aio_ring_event_map(info, head, km_user1);
            *ent = *ev;
            aio_ring_event_unmap(ev, km_user1);
            // The event is copied before the head that frees its slot.
            __atomic_thread_fence(__ATOMIC_RELEASE);
            ring->head = (head + 1) % info->nr;
            ret = 1;
        }
        spin_unlock(&info->ring_lock);
    }
    kunmap_atomic(ring, km_user0);
    return ret;
}

// Cancels every active request; the context lock held.
static void aio_cancel_all_reqs(kioctx *ctx) NO_THREAD_SAFETY_ANALYSIS {
    ctx->dead = 1;
    while (!list_empty(&ctx->active_reqs)) {
        kiocb *req = list_first_entry(&ctx->active_reqs, kiocb, ki_list);
        int (*cancel)(kiocb *, io_event *) = req->ki_cancel;
        // Taking the entry off here is what lets the loop end, even for requests without a cancel
        // method. Linking it to itself keeps the later list_del in aio_put_req_locked valid.
        list_del_init(&req->ki_list);
        // From now on no event is written for this request, and a retry step completes it with
        // -EINTR without calling its operation.
        set_bit(KIF_CANCELLED, &req->ki_flags);
        if (cancel) {
            // The lock is dropped for the cancel method, during which the request may complete;
            // the extra reference keeps it valid until the lock is held again.
            req->ki_users++;
            spin_unlock_irq(&ctx->ctx_lock);
            io_event res;
            cancel(req, &res);
            spin_lock_irq(&ctx->ctx_lock);
            aio_put_req_locked(ctx, req);
        }
    }
}

static void aio_wait_for_all(kioctx *ctx) {
    wait_queue_t wait;
    // The task stays on the queue for the whole loop and sets its state before each look at the
    // counter, so the wakeup from aio_req_release_locked cannot fall between test and sleep.
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&ctx->wait, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_lock_irq(&ctx->ctx_lock);
        bool done = !ctx->reqs_active;
        spin_unlock_irq(&ctx->ctx_lock);
        if (done)
            break;
        io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&ctx->wait, &wait);
}

static void aio_context_destroy(kioctx *ctx) {
    mm_struct *mm = ctx->mm;
    bool was_dead;
    spin_lock(&mm->ioctx_lock);
    // Read and set under the lock, so that of two callers tearing down the same context just one
    // drops the list's reference.
    was_dead = ctx->dead;
    ctx->dead = 1;
    list_del_rcu(&ctx->list);
    spin_unlock(&mm->ioctx_lock);
    if (!was_dead)
        aio_context_put(ctx); // the list's reference
    spin_lock_irq(&ctx->ctx_lock);
    aio_cancel_all_reqs(ctx);
    spin_unlock_irq(&ctx->ctx_lock);
    aio_wait_for_all(ctx);
    // Readers asleep in aio_read_events wake up, see the dead mark and leave with -EINVAL or with
    // the events they have.
    wake_up_all(&ctx->wait);
}

// Empties the mm's list one context at a time. At the end just the list's reference should remain;
// a higher count is logged, and the put then leaves the context to its other holders.
extern "C" void exit_aio(mm_struct *mm) {
    while (!list_empty(&mm->aio_contexts)) {
        kioctx *ctx = list_first_entry(&mm->aio_contexts, kioctx, list);
        list_del_rcu(&ctx->list);
        spin_lock_irq(&ctx->ctx_lock);
        aio_cancel_all_reqs(ctx);
        spin_unlock_irq(&ctx->ctx_lock);
        aio_wait_for_all(ctx);
        cancel_delayed_work_sync(&ctx->wq);
        if (atomic_read(&ctx->users) != 1)
            printk(KERN_DEBUG "exit_aio:ioctx still alive: %d %d %d\n",
                   atomic_read(&ctx->users), ctx->dead, ctx->reqs_active);
        aio_context_put(ctx);
    }
}

// The system calls.

extern "C" long sys_io_setup(unsigned nr_events, unsigned long *ctxp) {
    unsigned long ctx;
    if (get_user(ctx, ctxp))
        return -EFAULT;
    // The caller must have cleared the word that receives the id, and a context for zero events is
    // refused.
    if (ctx || !nr_events)
        return -EINVAL;
    kioctx *ioctx = aio_context_new(nr_events);
    if (IS_ERR(ioctx))
        return PTR_ERR(ioctx);
    if (put_user(ioctx->user_id, ctxp)) {
        aio_context_destroy(ioctx);
        return -EFAULT;
    }
    return 0;
}
EXPORT_KSYM(sys_io_setup);

extern "C" long sys_io_destroy(unsigned long ctx_id) {
    kioctx *ctx = aio_context_lookup(ctx_id);
    if (!ctx)
        return -EINVAL;
    aio_context_destroy(ctx);
    // The reference from the lookup keeps the context valid while aio_context_destroy drops the
    // list's and waits for the requests; this put normally triggers the release.
    aio_context_put(ctx);
    return 0;
}
EXPORT_KSYM(sys_io_destroy);

// Moves the request's segments on by the bytes done.
static void aio_advance_iovec(kiocb *req, ssize_t ret) {
    BUG_ON(ret <= 0);
    req->ki_left -= (size_t)ret;
    // With segments of 100 and 200 bytes and 150 bytes done, the first is used up and ki_cur_seg
    // becomes 1, then the second moves on by 50 and keeps 150. Empty segments met on the way are
    // skipped. The segments are changed in place, so a retry continues where the last step
    // stopped.
    while (req->ki_cur_seg < req->ki_nr_segs && ret > 0) {
        iovec *iov = &req->ki_iovec[req->ki_cur_seg];
        ssize_t this_len = min<ssize_t>((ssize_t)iov->iov_len, ret);
        iov->iov_base = (char *)iov->iov_base + this_len;
        iov->iov_len -= (size_t)this_len;
        ret -= this_len;
        if (!iov->iov_len)
            req->ki_cur_seg++;
    }
}

static inline bool aio_is_write(const kiocb *req) {
    return req->ki_opcode == IOCB_CMD_PWRITE || req->ki_opcode == IOCB_CMD_PWRITEV;
}

// Repeats the operation over what is left, until all is done, nothing more comes, or it returns an
// error or asks to wait. ki_pos is not changed here, so a partial transfer goes on at the right
// offset only if the operation moves it.
static ssize_t aio_rw_retry(kiocb *req) {
    file *f = req->ki_filp;
    inode *ino = f->f_mapping->host;
    bool write = aio_is_write(req);
    ssize_t (*op)(kiocb *, const iovec *, unsigned long, loff_t) =
        write ? f->f_op->async_write : f->f_op->async_read;
    if (req->ki_pos < 0)
        return -EINVAL;
    ssize_t ret;
    do {
        ret = op(req, &req->ki_iovec[req->ki_cur_seg], req->ki_nr_segs - req->ki_cur_seg,
                 req->ki_pos);
        if (ret > 0)
            aio_advance_iovec(req, ret);
        // A short read of a pipe or socket is what there is.
    } while (ret > 0 && req->ki_left > 0 &&
             (write || (!S_ISFIFO(ino->i_mode) && !S_ISSOCK(ino->i_mode))));
    // Counts over all steps, not just this one: 8192 bytes asked for and 4096 left give 4096. A
    // return of zero after partial progress, such as end of file, thus reports the bytes already
    // moved.
    ssize_t done = (ssize_t)(req->ki_nbytes - req->ki_left);
    if (ret == 0 || req->ki_left == 0)
        ret = done;
    // A write that fails after some bytes went out reports those bytes instead of the error. The
    // two waiting codes pass through unchanged, because the request is not finished.
    if (write && ret < 0 && ret != -EIOCBQUEUED && ret != -EIOCBRETRY && done)
        ret = done;
    return ret;
}

static ssize_t aio_fsync_retry(kiocb *req) {
    return req->ki_filp->f_op->async_fsync(req, 0);
}

static ssize_t aio_fdsync_retry(kiocb *req) {
    return req->ki_filp->f_op->async_fsync(req, 1);
}

static ssize_t aio_prep_rw(kiocb *req, bool write, bool vectored) {
    file *f = req->ki_filp;
    if (!(f->f_mode & (write ? file_can_write : file_can_read)))
        return -EBADF;
    if (vectored) {
        iovec *vec = nullptr;
        // For vectored requests ki_buf is the user's segment array and ki_nbytes the number of
        // segments. The call returns the total length in bytes, which then replaces ki_nbytes, so
        // the segment count has to be saved first.
        ssize_t ret = iovec_copy_check(write ? WRITE : READ, (const iovec *)req->ki_buf,
                                       req->ki_nbytes, 1, &req->ki_inline_vec, &vec);
        // Stored even if the check failed, so that aio_req_free releases an array that was
        // allocated.
        if (vec)
            req->ki_iovec = vec;
        if (ret < 0)
            return ret;
        req->ki_nr_segs = req->ki_nbytes;
        req->ki_nbytes = req->ki_left = (size_t)ret;
    } else {
        if (!access_ok(req->ki_buf, req->ki_left))
            return -EFAULT;
        req->ki_inline_vec.iov_base = req->ki_buf;
        req->ki_inline_vec.iov_len = req->ki_left;
        req->ki_iovec = &req->ki_inline_vec;
        req->ki_nr_segs = 1;
    }
    req->ki_cur_seg = 0;
    if (!(write ? f->f_op->async_write : f->f_op->async_read))
        return -EINVAL;
    req->ki_retry = aio_rw_retry;
    return 0;
}

static ssize_t aio_prep(kiocb *req) {
    switch (req->ki_opcode) {
    case IOCB_CMD_PREAD:
        return aio_prep_rw(req, false, false);
    case IOCB_CMD_PWRITE:
        return aio_prep_rw(req, true, false);
    case IOCB_CMD_PREADV:
        return aio_prep_rw(req, false, true);
    case IOCB_CMD_PWRITEV:
        return aio_prep_rw(req, true, true);
    case IOCB_CMD_FSYNC:
    case IOCB_CMD_FDSYNC:
        if (!req->ki_filp->f_op->async_fsync)
            return -EINVAL;
        req->ki_retry = req->ki_opcode == IOCB_CMD_FSYNC ? aio_fsync_retry : aio_fdsync_retry;
        return 0;
    default:
        return -EINVAL;
    }
}

// Returns zero once the request has been started; errors of the operation itself arrive as an
// event. An error returned from here means that the request never ran and no event will follow.
static int aio_submit_one(kioctx *ctx, iocb *user_iocb, const iocb *cb) {
    // Buffer address and length are 64 bits wide in the user's record but must fit in 32, and the
    // length must not be negative as a signed value, so 0x7fffffff is the largest accepted.
    if (cb->aio_reserved1 || cb->aio_reserved2 || (cb->aio_buf >> 32) ||
        (cb->aio_nbytes >> 32) || (s32)cb->aio_nbytes < 0)
        return -EINVAL;
    file *f = fget(cb->aio_fildes);
    if (!f)
        return -EBADF;
    kiocb *req = aio_req_alloc(ctx);
    if (!req) {
        fput(f);
        return -EAGAIN;
    }
    // The request now owns the file reference, and the last aio_put_req gives it up. Before this
    // point the file had to be put by hand.
    req->ki_filp = f;
    ssize_t ret;
    if (cb->aio_flags & IOCB_FLAG_RESFD) {
        eventfd_ctx *ev = eventfd_ctx_fdget((int)cb->aio_resfd);
        if (IS_ERR(ev)) {
            ret = PTR_ERR(ev);
            goto out_put;
        }
        req->ki_eventfd = ev;
    }
    ret = -EFAULT;
    // Writes the same zero that ki_key holds; sys_io_cancel reads it back and compares both the
    // record's address and this key.
    if (put_user(0u, &user_iocb->aio_key))
        goto out_put;
    req->ki_obj.user = user_iocb;
    req->ki_user_data = (s64)cb->aio_data;
    req->ki_pos = cb->aio_offset;
    req->ki_buf = (char *)(unsigned long)cb->aio_buf;
    req->ki_left = req->ki_nbytes = (size_t)cb->aio_nbytes;
    req->ki_opcode = cb->aio_lio_opcode;
    init_waitqueue_func_entry(&req->ki_wait, aio_wait_wake);
    req->ki_wait.waiter = req;
    ret = aio_prep(req);
    if (ret)
        goto out_put;
    spin_lock_irq(&ctx->ctx_lock);
    // The result can be ignored: a final one has already been reported by aio_complete, and
    // otherwise the request waits for a kick.
    aio_run_iocb(req);
    if (!list_empty(&ctx->run_list))
        while (aio_run_list(ctx))
            ;
    spin_unlock_irq(&ctx->ctx_lock);
    aio_put_req(req); // the submitter's
    return 0;
out_put:
    // No step ran, so there will be no completion. Both the submitter's and the completion's
    // reference are dropped here, and the second put frees the request with its file and eventfd
    // references.
    aio_put_req(req);
    aio_put_req(req);
    return (int)ret;
}

extern "C" long sys_io_submit(unsigned long ctx_id, long nr, iocb **iocbpp) {
    if (unlikely(nr < 0))
        return -EINVAL;
    // Keeps the size computed below from overflowing: with four-byte pointers 0x1fffffff entries
    // take 0x7ffffffc bytes.
    if (unlikely(nr > 0x1fffffffL))
        nr = 0x1fffffffL;
    if (unlikely(!access_ok(iocbpp, (unsigned long)nr * sizeof(*iocbpp))))
        return -EFAULT;
    kioctx *ctx = aio_context_lookup(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    long i;
    int ret = 0;
    for (i = 0; i < nr; i++) {
        iocb *user_iocb;
        iocb tmp;
        if (unlikely(__get_user(user_iocb, iocbpp + i)) ||
            unlikely(copy_from_user(&tmp, user_iocb, sizeof(tmp)))) {
            ret = -EFAULT;
            break;
        }
        ret = aio_submit_one(ctx, user_iocb, &tmp);
        if (ret)
            break;
    }
    aio_context_put(ctx);
    // An error shows only when the very first request fails. If the third of five is refused, the
    // call returns 2, and the caller meets the error when it submits the rest again.
    return i ? i : ret;
}
EXPORT_KSYM(sys_io_submit);

extern "C" long sys_io_cancel(unsigned long ctx_id, iocb *uiocb, io_event *result) {
    u32 key;
    if (unlikely(get_user(key, &uiocb->aio_key)))
        return -EFAULT;
    kioctx *ctx = aio_context_lookup(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    int (*cancel)(kiocb *, io_event *) = nullptr;
    kiocb *found = nullptr;
    spin_lock_irq(&ctx->ctx_lock);
    kiocb *req;
    list_for_each_entry(req, &ctx->active_reqs, ki_list) {
        if (req->ki_obj.user == uiocb && req->ki_key == key) {
            cancel = req->ki_cancel;
            if (cancel) {
                found = req;
                // Taken under the lock, so the request stays valid for the cancel call, which runs
                // without it. A request that has no cancel method is treated like one not found
                // and gives -EINVAL.
                req->ki_users++;
                set_bit(KIF_CANCELLED, &req->ki_flags);
            }
            break;
        }
    }
    spin_unlock_irq(&ctx->ctx_lock);
    long ret = -EINVAL;
    if (found) {
        io_event tmp = { (u64)found->ki_user_data, (u64)(unsigned long)uiocb, 0, 0 };
        ret = cancel(found, &tmp);
        // On success the event goes to the caller directly, as aio_complete writes none to the
        // ring for a cancelled request.
        if (!ret && copy_to_user(result, &tmp, sizeof(tmp)))
            ret = -EFAULT;
        aio_put_req(found);
    }
    aio_context_put(ctx);
    return ret;
}
EXPORT_KSYM(sys_io_cancel);

// Lives on the stack of aio_read_events, so the timer must be gone before that function returns.
struct aio_timeout {
    timer_list timer;
    int timed_out;
    task_struct *p;
};

static void aio_wait_timeout_fired(unsigned long data) {
    aio_timeout *to = (aio_timeout *)data;
    // Set before the wakeup, so that the woken reader finds it when it goes round its loop.
    to->timed_out = 1;
    wake_up_process(to->p);
}

// Takes what is ready without sleeping, lets kicked requests run once in the caller's context, and
// only then waits. Returns the number of events copied; an error or an interruption shows only if
// there were none.
static long aio_read_events(kioctx *ctx, long min_nr, long nr, io_event *event,
                            timespec *timeout) {
    unsigned long start_jiffies = jiffies;
    long i = 0;
    int ret = 0;
    io_event ent;
    for (bool retried = false;; retried = true) {
        while (i < nr) {
            ret = aio_ring_take_event(ctx, &ent);
            if (ret <= 0)
                break;
            ret = -EFAULT;
            if (copy_to_user(event, &ent, sizeof(ent)))
                break;
            ret = 0;
            event++;
            i++;
        }
        // With min_nr zero the call always ends here unless a request to retry or an error changes
        // nothing, so it only polls and never looks at the timeout.
        if (min_nr <= i)
            return i;
        if (ret)
            return ret;
        if (retried || list_empty(&ctx->run_list))
            break;
        aio_run_all(ctx);
    }

    aio_timeout to;
    to.timed_out = 0;
    to.p = current;
    bool armed = false;
    if (timeout) {
        timespec ts;
        if (copy_from_user(&ts, timeout, sizeof(ts)))
            return i ? i : -EFAULT;
        if (!timespec_valid(&ts))
            return i ? i : -EINVAL;
        // Counted from the entry to the function, so time spent running retries above is part of
        // the timeout.
        unsigned long when = start_jiffies + timespec_to_jiffies(&ts);
        if (time_after_eq(jiffies, when)) {
            // No timer is needed for a time already past, but the loop below still looks at the
            // ring once before it gives up.
            to.timed_out = 1;
        } else {
            init_timer_key(&to.timer, "aio_wait_timeout", nullptr);
            to.timer.function = aio_wait_timeout_fired;
            to.timer.data = (unsigned long)&to;
            mod_timer(&to.timer, when);
            armed = true;
        }
    }
    while (i < nr) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        add_wait_queue_exclusive(&ctx->wait, &wait);
        for (;;) {
            // The state comes before the checks, so an event, the timer or a teardown that strikes
            // during them keeps the task from sleeping on. The ring is looked at first, so a ready
            // event wins over a timeout or a dead context.
            set_current_state(TASK_INTERRUPTIBLE);
            ret = aio_ring_take_event(ctx, &ent);
            if (ret)
                break;
            if (min_nr <= i)
                break;
            if (unlikely(ctx->dead)) {
                ret = -EINVAL;
                break;
            }
            if (to.timed_out)
                break;
            if (ctx->reqs_active)
                io_schedule();
            else
                schedule();
            if (signal_pending(current)) {
                ret = -EINTR;
                break;
            }
        }
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&ctx->wait, &wait);
        if (ret <= 0)
            break;
        ret = -EFAULT;
        if (copy_to_user(event, &ent, sizeof(ent)))
            break;
        event++;
        i++;
    }
    // Waits for a timer function that is still running on another CPU, since it uses the structure
    // on this stack.
    if (armed)
        del_timer_sync(&to.timer);
    return i ? i : ret;
}

extern "C" long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, io_event *events,
                                 timespec *timeout) {
    kioctx *ctx = aio_context_lookup(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    long ret = -EINVAL;
    // A min_nr above nr could never be satisfied, so it is refused before any event is taken.
    if (likely(min_nr <= nr && min_nr >= 0))
        ret = aio_read_events(ctx, min_nr, nr, events, timeout);
    aio_context_put(ctx);
    return ret;
}
EXPORT_KSYM(sys_io_getevents);

static int __init aio_setup(void) {
    kiocb_cachep = kmem_cache_create("kiocb", sizeof(kiocb), 0, CACHE_PANIC, nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 0, CACHE_PANIC, nullptr);
    // One queue carries both the deferred file releases and the retry work of the contexts.
    aio_wq = create_workqueue("aio");
    return 0;
}
fs_initcall(aio_setup);
