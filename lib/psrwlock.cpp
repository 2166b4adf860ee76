// Slow paths of the priority-sifting reader-writer lock: contended readers
// register with their class before entering, and a contended writer
// subscribes to each allowed reader class in turn, waiting for that class
// to drain before it takes the next. Preemptible waiters sleep on the
// lock's two queues; all others spin.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/psrwlock.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/wait.h>

// Failed checks before a sleeping waiter goes to its queue.
#define PSRW_SPIN_CHECKS 100

enum : int { PSRW_QUEUE_READ = 0, PSRW_QUEUE_WRITE = 1 };

static const u32 psrw_reader_limit[PSRW_NR_PRIO] = {
    RC_PTHREAD_LMASK, RC_NPTHREAD_LMASK, RC_BH_LMASK, RC_IRQ_LMASK,
};

static inline u32 psrw_load(u32 *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static inline u32 psrw_or(u32 *w, u32 v) { return __atomic_or_fetch(w, v, __ATOMIC_SEQ_CST); }
static inline u32 psrw_and(u32 *w, u32 v) { return __atomic_and_fetch(w, v, __ATOMIC_SEQ_CST); }
static inline u32 psrw_add(u32 *w, u32 v) { return __atomic_add_fetch(w, v, __ATOMIC_SEQ_CST); }
static inline bool psrw_cmpxchg(u32 *w, u32 *old, u32 v) {
    return __atomic_compare_exchange_n(w, old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static inline bool psrw_ready(u32 v, u32 wait_mask, u32 test_mask, u32 limit) {
    return !(v & wait_mask) && (v & test_mask) < limit;
}

static int psrw_wait_until(psrwlock *rw, u32 *word, u32 value, u32 wait_mask, u32 test_mask,
                           u32 limit, u32 addend, int queue, bool may_sleep, bool trylock,
                           long state);

// The queue lock is bit 0 of the writer word; interrupts are off while it
// is held.
static void psrw_queue_lock(psrwlock *rw) {
    psrw_wait_until(rw, &rw->ws, psrw_load(&rw->ws), WS_WQ_MUTEX, 0, 1, WS_WQ_MUTEX,
                    PSRW_QUEUE_WRITE, false, false, TASK_UNINTERRUPTIBLE);
}
static void psrw_queue_unlock(psrwlock *rw) { psrw_and(&rw->ws, ~WS_WQ_MUTEX); }

static bool psrw_queues_empty(psrwlock *rw) {
    return list_empty(&rw->wait_q_r) && list_empty(&rw->wait_q_w);
}

// Sleeps once on a queue unless the condition already holds: 1 when it
// is worth checking again, -EINTR on a signal.
static int psrw_queue_wait(u32 *word, psrwlock *rw, u32 wait_mask, u32 test_mask, u32 limit,
                           bool check_limit, int queue, long state) {
    unsigned long flags;
    int ret;

    local_irq_save(flags);
    psrw_queue_lock(rw);
    if (psrw_queues_empty(rw))
        psrw_or(&rw->uc, UC_WQ_ACTIVE);
    u32 v = psrw_load(word);
    if (!(v & wait_mask) && (!check_limit || (v & test_mask) < limit)) {
        ret = 1;
    } else if (sleep_interrupted_by_signal(state, current)) {
        ret = -EINTR;
    } else {
        psrwlock_waiter w;
        w.task = current;
        list_add_tail(&w.link, queue == PSRW_QUEUE_WRITE ? &rw->wait_q_w : &rw->wait_q_r);
        set_current_state(state);
        psrw_queue_unlock(rw);
        local_irq_enable();
        schedule();
        local_irq_disable();
        psrw_queue_lock(rw);
        __set_current_state(TASK_RUNNING);
        list_del(&w.link);
        ret = 1;
    }
    if (psrw_queues_empty(rw))
        psrw_and(&rw->uc, ~UC_WQ_ACTIVE);
    psrw_queue_unlock(rw);
    local_irq_restore(flags);
    return ret;
}

// Adds addend to *word once (word & wait_mask) == 0 and (word & test_mask)
// < limit: 1 when done, 0 for a trylock that found the word busy, -EINTR
// when a sleep was interrupted.
static int psrw_wait_until(psrwlock *rw, u32 *word, u32 value, u32 wait_mask, u32 test_mask,
                           u32 limit, u32 addend, int queue, bool may_sleep, bool trylock,
                           long state) {
    int checks = 0;
    for (;;) {
        if (psrw_ready(value, wait_mask, test_mask, limit)) {
            if (psrw_cmpxchg(word, &value, value + addend))
                return 1;
            if (trylock)
                return 0;
            continue;
        }
        if (trylock)
            return 0;
        if (may_sleep && ++checks >= PSRW_SPIN_CHECKS) {
            int ret = psrw_queue_wait(word, rw, wait_mask, test_mask, limit, test_mask != 0,
                                      queue, state);
            if (ret < 0)
                return ret;
            checks = 0;
        }
        value = psrw_load(word);
    }
}

extern "C" void __psrwlock_init(psrwlock *rw, const char *name, lock_class_key *key, u32 rctx,
                                u32 wctx) {
    rw->uc = 0;
    rw->ws = 0;
    for (u32 &c : rw->prio)
        c = 0;
    rw->rctx_bitmap = rctx;
    rw->wctx = wctx;
    INIT_LIST_HEAD(&rw->wait_q_r);
    INIT_LIST_HEAD(&rw->wait_q_w);
}
EXPORT_KSYM(__psrwlock_init);

extern "C" void _psrwlock_wakeup(u32 uc, psrwlock *rw) {
    unsigned long flags;
    local_irq_save(flags);
    psrw_queue_lock(rw);
    // Writers subscribed to the spinning classes need no wake-up and
    // must not be overtaken by a sleeper.
    u32 v = psrw_load(&rw->uc);
    bool spinners = false;
    for (u32 c = PSR_NPTHREAD; c < PSRW_NR_PRIO; c++)
        spinners |= (psrw_load(&rw->prio[c]) & CTX_WMASK) != 0;
    if ((v & ~(UC_WRITER | UC_SLOW_WRITER)) == UC_WQ_ACTIVE && !spinners) {
        list_head *q = !list_empty(&rw->wait_q_w) ? &rw->wait_q_w : &rw->wait_q_r;
        if (!list_empty(q))
            wake_up_process(list_entry(q->next, psrwlock_waiter, link)->task);
    }
    psrw_queue_unlock(rw);
    local_irq_restore(flags);
}
EXPORT_KSYM(_psrwlock_wakeup);

// Readers.

// A reader outside the classes its lock declares warns once and goes on.
static void psread_context_check(psrwlock *rw, bool may_sleep) {
    u32 r = rw->rctx_bitmap;
    if (in_irq() || irqs_disabled())
        WARN_ON_ONCE(!(r & PSR_IRQ_MASK) || may_sleep);
    else if (in_softirq())
        WARN_ON_ONCE(!(r & PSR_BH_MASK) || may_sleep);
    else
        WARN_ON_ONCE(!((r & PSR_NPTHREAD_MASK) && !may_sleep) &&
                     !((r & PSR_PTHREAD_MASK) && may_sleep));
}

static int psread_lock_common(u32 uc, psrwlock *rw, u32 cls, bool may_sleep, bool trylock,
                              long state) {
    u32 limit = psrw_reader_limit[cls];

    // The fast path once more: no writer in sight.
    while (psrw_ready(uc, UC_WRITER | UC_SLOW_WRITER, UC_READER_MASK, limit))
        if (psrw_cmpxchg(&rw->uc, &uc, uc + UC_READER_OFFSET))
            return 1;

    psread_context_check(rw, may_sleep);

    // Register with the class: a subscribed writer keeps newcomers out.
    u32 *ctr = &rw->prio[cls];
    int ret = psrw_wait_until(rw, ctr, psrw_load(ctr), CTX_WMASK, CTX_RMASK, CTX_RMASK,
                              CTX_ROFFSET, PSRW_QUEUE_READ, may_sleep, trylock, state);
    if (ret <= 0)
        return ret;

    // A registered reader passes writers that have not yet subscribed;
    // only a writer holding the lock stops it.
    ret = psrw_wait_until(rw, &rw->uc, psrw_load(&rw->uc), UC_WRITER, UC_READER_MASK, limit,
                          UC_READER_OFFSET, PSRW_QUEUE_READ, may_sleep, trylock, state);
    psrw_add(ctr, -CTX_ROFFSET);
    if (ret <= 0) {
        // A writer may be sleeping until this class drains.
        u32 v = psrw_load(&rw->uc);
        if (v & UC_WQ_ACTIVE)
            _psrwlock_wakeup(v, rw);
        return ret;
    }
    return 1;
}

extern "C" int _psread_lock_slow(u32 uc, psrwlock *rw) {
    return psread_lock_common(uc, rw, PSR_PTHREAD, true, false, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_psread_lock_slow);
extern "C" int _psread_lock_interruptible_slow(u32 uc, psrwlock *rw) {
    int ret = psread_lock_common(uc, rw, PSR_PTHREAD, true, false, TASK_INTERRUPTIBLE);
    return ret < 0 ? ret : 0;
}
EXPORT_KSYM(_psread_lock_interruptible_slow);
extern "C" int _psread_lock_slow_inatomic(u32 uc, psrwlock *rw) {
    return psread_lock_common(uc, rw, PSR_NPTHREAD, false, false, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_psread_lock_slow_inatomic);
extern "C" int _psread_lock_slow_bh(u32 uc, psrwlock *rw) {
    return psread_lock_common(uc, rw, PSR_BH, false, false, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_psread_lock_slow_bh);
extern "C" int _psread_lock_slow_irq(u32 uc, psrwlock *rw) {
    return psread_lock_common(uc, rw, PSR_IRQ, false, false, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_psread_lock_slow_irq);
extern "C" int _psread_trylock_slow(u32 uc, psrwlock *rw) {
    return psread_lock_common(uc, rw, PSR_PTHREAD, true, true, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_psread_trylock_slow);
extern "C" int _psread_trylock_slow_inatomic(u32 uc, psrwlock *rw) {
    return psread_lock_common(uc, rw, PSR_NPTHREAD, false, true, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_psread_trylock_slow_inatomic);
extern "C" int _psread_trylock_slow_bh(u32 uc, psrwlock *rw) {
    return psread_lock_common(uc, rw, PSR_BH, false, true, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_psread_trylock_slow_bh);
extern "C" int _psread_trylock_slow_irq(u32 uc, psrwlock *rw) {
    return psread_lock_common(uc, rw, PSR_IRQ, false, true, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_psread_trylock_slow_irq);

// Writers.

// Gives back the masking a writer applies before its fast path.
static void pswrite_fast_unmask(psrwlock *rw) {
    u32 r = rw->rctx_bitmap;
    if (rw->wctx == PSR_IRQ) {
        if (r & PSR_BH_MASK)
            local_bh_enable();
    } else if (r & PSR_IRQ_MASK) {
        local_irq_enable();
    } else if ((r & PSR_BH_MASK) && rw->wctx != PSR_BH) {
        local_bh_enable();
    }
}

// Raises the slow-path writer count; the first writer diverts the fast
// paths.
static void pswrite_enter(psrwlock *rw, u32 *uc) {
    psrw_wait_until(rw, &rw->ws, psrw_load(&rw->ws), WS_COUNT_MUTEX, WS_MASK, WS_MASK,
                    WS_COUNT_MUTEX + WS_OFFSET, PSRW_QUEUE_WRITE, rw->wctx == PSR_PTHREAD, false,
                    TASK_UNINTERRUPTIBLE);
    if ((psrw_load(&rw->ws) & WS_MASK) == WS_OFFSET)
        *uc = psrw_or(&rw->uc, UC_SLOW_WRITER);
    psrw_and(&rw->ws, ~WS_COUNT_MUTEX);
}

// Lowers the count; the last writer lets the fast paths through again.
static void pswrite_leave(psrwlock *rw, u32 *uc) {
    psrw_wait_until(rw, &rw->ws, psrw_load(&rw->ws), WS_COUNT_MUTEX, 0, 1,
                    WS_COUNT_MUTEX - WS_OFFSET, PSRW_QUEUE_WRITE, false, false,
                    TASK_UNINTERRUPTIBLE);
    if ((psrw_load(&rw->ws) & WS_MASK) == 0)
        *uc = psrw_and(&rw->uc, ~UC_SLOW_WRITER);
    psrw_and(&rw->ws, ~WS_COUNT_MUTEX);
}

// Closes class k to new readers and waits until it has drained.
static int pswrite_subscribe(psrwlock *rw, u32 k, bool trylock, long state) {
    u32 *ctr = &rw->prio[k];
    bool sleep = k == PSR_PTHREAD && rw->wctx == PSR_PTHREAD;
    int ret = psrw_wait_until(rw, ctr, psrw_load(ctr), 0, CTX_WMASK, CTX_WMASK, CTX_WOFFSET,
                              PSRW_QUEUE_WRITE, sleep, trylock, state);
    if (ret <= 0)
        return ret;
    ret = psrw_wait_until(rw, ctr, psrw_load(ctr), CTX_RMASK, 0, 1, 0, PSRW_QUEUE_WRITE, sleep,
                          trylock, state);
    if (ret > 0)
        ret = psrw_wait_until(rw, &rw->uc, psrw_load(&rw->uc), ~(UC_SLOW_WRITER | UC_WQ_ACTIVE),
                              0, 1, 0, PSRW_QUEUE_WRITE, sleep, trylock, state);
    if (ret <= 0)
        psrw_add(ctr, -CTX_WOFFSET);
    return ret;
}

// Drops the subscriptions in the set, highest class first, with the
// masking that came with them.
static void pswrite_unsubscribe(psrwlock *rw, u32 subscribed, bool bh_off, bool irq_off) {
    for (int k = PSRW_NR_PRIO - 1; k >= 0; k--) {
        if (subscribed & (1u << k))
            psrw_add(&rw->prio[k], -CTX_WOFFSET);
        if (k == PSR_IRQ && irq_off)
            local_irq_enable();
        if (k == PSR_BH && bh_off)
            local_bh_enable();
    }
}

static int pswrite_lock_common(u32 uc, psrwlock *rw, bool trylock, long state) {
    u32 r = rw->rctx_bitmap, wctx = rw->wctx;

    pswrite_fast_unmask(rw);
    if (wctx == PSR_IRQ)
        WARN_ON_ONCE(!in_irq() && !irqs_disabled());
    else if (wctx == PSR_BH)
        WARN_ON_ONCE(!in_softirq());

    pswrite_enter(rw, &uc);

    u32 subscribed = 0;
    bool bh_off = false, irq_off = false;
    int ret = 1;
    for (u32 k = 0; k < PSRW_NR_PRIO && ret > 0; k++) {
        if (!(r & (1u << k)))
            continue;
        if (k == PSR_BH && wctx != PSR_BH) {
            local_bh_disable();
            bh_off = true;
        }
        if (k == PSR_IRQ && wctx != PSR_IRQ) {
            local_irq_disable();
            irq_off = true;
        }
        ret = pswrite_subscribe(rw, k, trylock, state);
        if (ret > 0)
            subscribed |= 1u << k;
    }
    if (ret > 0) {
        bool sleep = !(r & (PSR_NPTHREAD_MASK | PSR_BH_MASK | PSR_IRQ_MASK));
        ret = psrw_wait_until(rw, &rw->ws, psrw_load(&rw->ws), WS_LOCK_MUTEX, 0, 1,
                              WS_LOCK_MUTEX, PSRW_QUEUE_WRITE, sleep, trylock, state);
        if (ret > 0)
            return 1;
    }

    pswrite_unsubscribe(rw, subscribed, bh_off, irq_off);
    pswrite_leave(rw, &uc);
    // Read afresh: a sleeper may have queued after our copy was taken.
    uc = psrw_load(&rw->uc);
    if (uc & UC_WQ_ACTIVE)
        _psrwlock_wakeup(uc, rw);
    return ret;
}

extern "C" int _pswrite_lock_slow(u32 uc, psrwlock *rw) {
    return pswrite_lock_common(uc, rw, false, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_pswrite_lock_slow);
extern "C" int _pswrite_lock_interruptible_slow(u32 uc, psrwlock *rw) {
    int ret = pswrite_lock_common(uc, rw, false, TASK_INTERRUPTIBLE);
    return ret < 0 ? ret : 0;
}
EXPORT_KSYM(_pswrite_lock_interruptible_slow);
extern "C" int _pswrite_trylock_slow(u32 uc, psrwlock *rw) {
    return pswrite_lock_common(uc, rw, true, TASK_UNINTERRUPTIBLE);
}
EXPORT_KSYM(_pswrite_trylock_slow);

extern "C" void _pswrite_unlock_slow(u32 uc, psrwlock *rw) {
    if (uc & UC_WRITER) {
        u32 v = psrw_add(&rw->uc, -UC_WRITER);
        pswrite_fast_unmask(rw);
        if (v & UC_WQ_ACTIVE)
            _psrwlock_wakeup(v, rw);
        return;
    }
    u32 r = rw->rctx_bitmap;
    psrw_and(&rw->ws, ~WS_LOCK_MUTEX);
    pswrite_unsubscribe(rw, r & 0xf, (r & PSR_BH_MASK) && rw->wctx != PSR_BH,
                        (r & PSR_IRQ_MASK) && rw->wctx != PSR_IRQ);
    pswrite_leave(rw, &uc);
    uc = psrw_load(&rw->uc);
    if (uc & UC_WQ_ACTIVE)
        _psrwlock_wakeup(uc, rw);
}
EXPORT_KSYM(_pswrite_unlock_slow);
