// Priority-inheriting rt mutexes: the lock-free fast paths, the slow lock
// and unlock under the wait lock, the take attempt with its steal from a
// pending owner, the chain walk that passes a boost (or its end) along the
// tasks blocked on each other's locks, and the operations the futex code
// runs on behalf of another task.
//
// Lock order: a lock's wait lock, then task pi_locks (the waiting task's
// before the owner's). The chain walk holds a pi_lock when it needs the
// next wait lock, so it only tries that lock and backs off.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/hrtimer.h>
#include <xumel/printk.h>
#include <xumel/rtmutex.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/wait.h>

#include "rtmutex_internal.h"
#include "../sched/sched_internal.h"

extern "C" {
int max_lock_depth = 1024;
}

static inline bool rt_mutex_owner_pending(const rt_mutex *lock) {
    return (unsigned long)lock->owner & RT_MUTEX_OWNER_PENDING;
}

static inline bool rt_mutex_has_waiters(const rt_mutex *lock) {
    return !plist_head_empty(&lock->wait_list);
}

// The lock's first waiter; the list must not be empty.
static rt_mutex_waiter *rt_mutex_top_waiter(rt_mutex *lock) {
    rt_mutex_waiter *w = container_of(plist_first(&lock->wait_list), rt_mutex_waiter, list_entry);
    BUG_ON(w->lock != lock);
    return w;
}

static inline bool task_has_pi_waiters(const task_struct *p) {
    return !plist_head_empty(&p->pi_waiter_list);
}

static inline rt_mutex_waiter *task_top_pi_waiter(const task_struct *p) {
    return container_of(plist_first(&p->pi_waiter_list), rt_mutex_waiter, pi_list_entry);
}

static inline bool rt_cmpxchg_owner(rt_mutex *lock, task_struct *old, task_struct *n) {
    return cmpxchg_ptr(&lock->owner, old, n);
}

// The has-waiters bit follows the wait list.
static void rt_mutex_set_owner(rt_mutex *lock, task_struct *owner, unsigned long mask) {
    unsigned long v = (unsigned long)owner | mask;
    if (rt_mutex_has_waiters(lock))
        v |= RT_MUTEX_HAS_WAITERS;
    lock->owner = (task_struct *)v;
}

// From here on the owner's fast unlock fails.
static void rt_mutex_mark_waiters(rt_mutex *lock) {
    task_struct *o = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&lock->owner, &o,
                                        (task_struct *)((unsigned long)o | RT_MUTEX_HAS_WAITERS),
                                        false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
        ;
}

static void rt_mutex_fixup_waiters(rt_mutex *lock) {
    if (!rt_mutex_has_waiters(lock))
        lock->owner = (task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_HAS_WAITERS);
}

// The wait lock, taken with interrupts saved and off; a zeroed lock gets
// its wait lock and list here.
static unsigned long rt_wait_lock(rt_mutex *lock) ACQUIRE(lock->wait_lock)
    NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags = arch_local_irq_save();
    if (unlikely(!lock->wait_list.node_list.next)) {
        __spin_lock_init(&lock->wait_lock, "&lock->wait_lock");
        plist_head_init(&lock->wait_list);
    }
    spin_lock(&lock->wait_lock);
    return flags;
}
static unsigned long rt_wait_take(raw_spinlock *l) ACQUIRE(l) NO_THREAD_SAFETY_ANALYSIS {
    return rt_wait_lock(container_of(l, rt_mutex, wait_lock));
}
// Holds a lock's wait lock as rt_wait_lock takes it: rt_wait_guard g(&lock->wait_lock).
using rt_wait_guard =
    lock_guard<irqsave_lock_ops<raw_spinlock, rt_wait_take, __spin_unlock_irqrestore>>;

extern "C" int rt_mutex_effective_prio(task_struct *task) {
    if (!task_has_pi_waiters(task))
        return task->prio_normal;
    int top = task_top_pi_waiter(task)->pi_list_entry.prio;
    return top < task->prio_normal ? top : task->prio_normal;
}

// The task's pi_lock is held.
static void rt_mutex_adjust_prio_locked(task_struct *task) {
    int prio = rt_mutex_effective_prio(task);
    if (task->prio != prio)
        sched_set_inherited_prio(task, prio);
}

extern "C" void rt_mutex_readjust_prio(task_struct *task) {
    irq_spin_guard g(&task->pi_lock);
    rt_mutex_adjust_prio_locked(task);
}

// Walks from task (a reference held, dropped here) along the locks the
// tasks are blocked on, requeueing each waiter at its task's priority and
// boosting or deboosting each owner. orig_lock and orig_waiter are the
// lock and waiter that started the walk (or null); top_task is the task
// whose blocking started it.
// No guard: the interrupt state saved with a task's pi_lock goes back with the next lock.
static int rt_mutex_chain_walk(task_struct *task, int detect, rt_mutex *orig_lock,
                               rt_mutex_waiter *orig_waiter, task_struct *top_task) {
    static int reported_depth;
    rt_mutex_waiter *top_waiter = orig_waiter;
    int depth = 0, ret = 0;
    unsigned long flags;

    for (;;) {
        if (++depth > max_lock_depth) {
            if (reported_depth != max_lock_depth) {
                reported_depth = max_lock_depth;
                printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n",
                       max_lock_depth, top_task->cmd_name, top_task->task_id);
            }
            put_task_struct(task);
            return detect ? -EDEADLK : 0;
        }
    retry:
        flags = __spin_lock_irqsave(&task->pi_lock);
        rt_mutex_waiter *waiter = task->pi_waiting_on;
        if (!waiter || !waiter->task)
            goto out_unlock_pi;
        if (orig_waiter && !orig_waiter->task)
            goto out_unlock_pi;
        if (top_waiter && (!task_has_pi_waiters(task) || top_waiter != task_top_pi_waiter(task)))
            goto out_unlock_pi;
        if (!detect && waiter->list_entry.prio == task->prio)
            goto out_unlock_pi;

        {
            rt_mutex *lock = waiter->lock;
            if (!spin_trylock(&lock->wait_lock)) {
                __spin_unlock_irqrestore(&task->pi_lock, flags);
                goto retry;
            }
            if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
                spin_unlock(&lock->wait_lock);
                ret = detect ? -EDEADLK : 0;
                goto out_unlock_pi;
            }

            top_waiter = rt_mutex_top_waiter(lock);
            plist_remove(&waiter->list_entry, &lock->wait_list);
            waiter->list_entry.prio = task->prio;
            plist_insert(&waiter->list_entry, &lock->wait_list);
            spin_unlock(&task->pi_lock);
            put_task_struct(task);

            task = rt_mutex_owner(lock);
            if (!task) {
                __spin_unlock_irqrestore(&lock->wait_lock, flags);
                return 0;
            }
            get_task_struct(task);
            spin_lock(&task->pi_lock);
            if (waiter == rt_mutex_top_waiter(lock)) {
                // Boost: the requeued waiter now leads the lock.
                plist_remove(&top_waiter->pi_list_entry, &task->pi_waiter_list);
                waiter->pi_list_entry.prio = waiter->list_entry.prio;
                plist_insert(&waiter->pi_list_entry, &task->pi_waiter_list);
                rt_mutex_adjust_prio_locked(task);
            } else if (top_waiter == waiter) {
                // Deboost: it led the lock and no longer does.
                plist_remove(&waiter->pi_list_entry, &task->pi_waiter_list);
                waiter = rt_mutex_top_waiter(lock);
                waiter->pi_list_entry.prio = waiter->list_entry.prio;
                plist_insert(&waiter->pi_list_entry, &task->pi_waiter_list);
                rt_mutex_adjust_prio_locked(task);
            }
            spin_unlock(&task->pi_lock);
            top_waiter = rt_mutex_top_waiter(lock);
            __spin_unlock_irqrestore(&lock->wait_lock, flags);
            if (!detect && waiter != top_waiter)
                break;
        }
    }
    put_task_struct(task);
    return ret;

out_unlock_pi:
    __spin_unlock_irqrestore(&task->pi_lock, flags);
    put_task_struct(task);
    return ret;
}

// Whether task may take the lock from its pending owner; moves the pi
// entry of the lock's top waiter along when it does. Wait lock held.
static bool rt_mutex_steal(rt_mutex *lock, task_struct *task) {
    task_struct *pending = rt_mutex_owner(lock);
    if (!rt_mutex_owner_pending(lock))
        return false;
    if (pending == task)
        return true;
    spin_guard g(&pending->pi_lock);
    if (task->prio >= pending->prio)
        return false;
    if (!rt_mutex_has_waiters(lock))
        return true;
    rt_mutex_waiter *next = rt_mutex_top_waiter(lock);
    plist_remove(&next->pi_list_entry, &pending->pi_waiter_list);
    rt_mutex_adjust_prio_locked(pending);
    g.unlock();
    if (next->task != task) {
        spin_lock(&task->pi_lock);
        plist_insert(&next->pi_list_entry, &task->pi_waiter_list);
        rt_mutex_adjust_prio_locked(task);
        spin_unlock(&task->pi_lock);
    }
    return true;
}

// One attempt to take the lock for the current task; wait lock held.
static bool rt_mutex_take_attempt(rt_mutex *lock) {
    rt_mutex_mark_waiters(lock);
    if (rt_mutex_owner(lock) && !rt_mutex_steal(lock, current))
        return false;
    rt_mutex_set_owner(lock, current, 0);
    return true;
}

// Queues waiter for task behind the lock's owner and boosts the owner; a
// chain walk follows when the owner is blocked itself, or with deadlock
// detection. Wait lock held (dropped around the walk; flags are the
// caller's interrupt state).
static int rt_mutex_block(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task,
                          int detect, unsigned long flags) REQUIRES(lock->wait_lock) {
    task_struct *owner = rt_mutex_owner(lock);
    rt_mutex_waiter *top_waiter = waiter;
    bool walk = false;

    spin_lock(&task->pi_lock);
    rt_mutex_adjust_prio_locked(task);
    waiter->task = task;
    waiter->lock = lock;
    plist_node_init(&waiter->list_entry, task->prio);
    plist_node_init(&waiter->pi_list_entry, task->prio);
    if (rt_mutex_has_waiters(lock))
        top_waiter = rt_mutex_top_waiter(lock);
    plist_insert(&waiter->list_entry, &lock->wait_list);
    task->pi_waiting_on = waiter;
    spin_unlock(&task->pi_lock);

    if (waiter == rt_mutex_top_waiter(lock)) {
        spin_lock(&owner->pi_lock);
        plist_remove(&top_waiter->pi_list_entry, &owner->pi_waiter_list);
        plist_insert(&waiter->pi_list_entry, &owner->pi_waiter_list);
        rt_mutex_adjust_prio_locked(owner);
        walk = owner->pi_waiting_on != nullptr;
        spin_unlock(&owner->pi_lock);
    } else {
        walk = detect;
    }
    if (!walk)
        return 0;

    get_task_struct(owner);
    __spin_unlock_irqrestore(&lock->wait_lock, flags);
    int ret = rt_mutex_chain_walk(owner, detect, lock, waiter, task);
    arch_local_irq_disable();
    spin_lock(&lock->wait_lock);
    return ret;
}

// Takes the current task's waiter off the lock and gives the owner the
// next top waiter's priority. The owner may be the current task itself (a
// lock it tried to take again): its list loses the entry too.
static void rt_mutex_remove_waiter(rt_mutex *lock, rt_mutex_waiter *waiter, unsigned long flags)
    REQUIRES(lock->wait_lock) {
    bool first = waiter == rt_mutex_top_waiter(lock);
    task_struct *owner = rt_mutex_owner(lock);
    bool walk = false;

    spin_lock(&current->pi_lock);
    plist_remove(&waiter->list_entry, &lock->wait_list);
    waiter->task = nullptr;
    current->pi_waiting_on = nullptr;
    spin_unlock(&current->pi_lock);

    if (first && owner) {
        spin_lock(&owner->pi_lock);
        plist_remove(&waiter->pi_list_entry, &owner->pi_waiter_list);
        if (rt_mutex_has_waiters(lock)) {
            rt_mutex_waiter *next = rt_mutex_top_waiter(lock);
            plist_insert(&next->pi_list_entry, &owner->pi_waiter_list);
        }
        rt_mutex_adjust_prio_locked(owner);
        walk = owner->pi_waiting_on != nullptr;
        spin_unlock(&owner->pi_lock);
    }
    WARN_ON(!plist_node_empty(&waiter->pi_list_entry));
    if (!walk)
        return;

    get_task_struct(owner);
    __spin_unlock_irqrestore(&lock->wait_lock, flags);
    rt_mutex_chain_walk(owner, 0, lock, nullptr, current);
    arch_local_irq_disable();
    spin_lock(&lock->wait_lock);
}

// The wait loop: wait lock held, the task's state set.
static int rt_mutex_wait_loop(rt_mutex *lock, long state, hrtimer_sleep_record *timeout,
                              rt_mutex_waiter *waiter, int detect, unsigned long flags)
    REQUIRES(lock->wait_lock) {
    for (;;) {
        if (rt_mutex_take_attempt(lock))
            return 0;
        if (state == TASK_INTERRUPTIBLE) {
            if (timeout && !timeout->task)
                return -ETIMEDOUT;
            if (task_sigpending_flag(current))
                return -EINTR;
        }
        if (!waiter->task) {
            int ret = rt_mutex_block(lock, waiter, current, detect, flags);
            if (!waiter->task)
                continue; // handed over meanwhile
            if (ret)
                return ret;
        }
        spin_unlock(&lock->wait_lock);
        arch_local_irq_enable();
        // A killable wait is not ended by SIGKILL: while it is pending
        // the task sleeps uninterruptibly, or it would keep running.
        if ((state & TASK_KILLABLE_FLAG) && sleep_interrupted_by_signal(state, current))
            __set_current_state(state & ~TASK_KILLABLE_FLAG);
        if (waiter->task)
            schedule();
        arch_local_irq_disable();
        spin_lock(&lock->wait_lock);
        set_current_state(state);
    }
}

static int __sched rt_mutex_slowlock(rt_mutex *lock, long state, hrtimer_sleep_record *timeout,
                                     int detect) {
    rt_mutex_waiter waiter;
    waiter.task = nullptr;
    plist_node_init(&waiter.list_entry, MAX_PRIO);
    plist_node_init(&waiter.pi_list_entry, MAX_PRIO);

    rt_wait_guard g(&lock->wait_lock);
    if (rt_mutex_take_attempt(lock))
        return 0;
    set_current_state(state);
    if (timeout) {
        hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }
    int ret = rt_mutex_wait_loop(lock, state, timeout, &waiter, detect, g.state);
    set_current_state(TASK_RUNNING);
    if (waiter.task)
        rt_mutex_remove_waiter(lock, &waiter, g.state);
    rt_mutex_fixup_waiters(lock);
    g.unlock();
    if (timeout)
        hrtimer_cancel(&timeout->timer);
    // Our queued waiter may have boosted us through a lock we hold.
    if (ret)
        rt_mutex_readjust_prio(current);
    return ret;
}

// Hands the lock to its top waiter as pending owner and wakes it.
static void __sched rt_mutex_slowunlock(rt_mutex *lock) {
    rt_wait_guard g(&lock->wait_lock);
    if (!rt_mutex_has_waiters(lock)) {
        lock->owner = nullptr;
        return;
    }

    spin_lock(&current->pi_lock);
    rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
    plist_remove(&waiter->list_entry, &lock->wait_list);
    plist_remove(&waiter->pi_list_entry, &current->pi_waiter_list);
    task_struct *pending = waiter->task;
    waiter->task = nullptr;
    wake_up_process(pending);
    rt_mutex_set_owner(lock, pending, RT_MUTEX_OWNER_PENDING);
    spin_unlock(&current->pi_lock);

    spin_lock(&pending->pi_lock);
    WARN_ON(!pending->pi_waiting_on);
    WARN_ON(pending->pi_waiting_on != waiter);
    WARN_ON(pending->pi_waiting_on && pending->pi_waiting_on->lock != lock);
    pending->pi_waiting_on = nullptr;
    if (rt_mutex_has_waiters(lock)) {
        rt_mutex_waiter *next = rt_mutex_top_waiter(lock);
        plist_insert(&next->pi_list_entry, &pending->pi_waiter_list);
    }
    spin_unlock(&pending->pi_lock);
    g.unlock();

    rt_mutex_readjust_prio(current); // drops any boost the lock gave us
}

extern "C" void __rt_mutex_init(rt_mutex *lock, const char *name) {
    lock->owner = nullptr;
    __spin_lock_init(&lock->wait_lock, "&lock->wait_lock");
    plist_head_init(&lock->wait_list);
}
EXPORT_KSYM_GPL(__rt_mutex_init);

extern "C" void rt_mutex_destroy(rt_mutex *lock) { WARN_ON(rt_mutex_is_locked(lock)); }
EXPORT_KSYM_GPL(rt_mutex_destroy);

extern "C" __sched void rt_mutex_lock(rt_mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    if (likely(rt_cmpxchg_owner(lock, nullptr, current)))
        return;
    rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, 0);
}
EXPORT_KSYM_GPL(rt_mutex_lock);

extern "C" __sched int rt_mutex_lock_interruptible(rt_mutex *lock, int detect_deadlock)
    NO_THREAD_SAFETY_ANALYSIS {
    if (!detect_deadlock && likely(rt_cmpxchg_owner(lock, nullptr, current)))
        return 0;
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, detect_deadlock);
}
EXPORT_KSYM_GPL(rt_mutex_lock_interruptible);

extern "C" __sched int rt_mutex_lock_killable(rt_mutex *lock, int detect_deadlock)
    NO_THREAD_SAFETY_ANALYSIS {
    if (!detect_deadlock && likely(rt_cmpxchg_owner(lock, nullptr, current)))
        return 0;
    return rt_mutex_slowlock(lock, TASK_KILLABLE, nullptr, detect_deadlock);
}
EXPORT_KSYM_GPL(rt_mutex_lock_killable);

extern "C" __sched int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleep_record *timeout,
                                           int detect_deadlock) NO_THREAD_SAFETY_ANALYSIS {
    if (!detect_deadlock && likely(rt_cmpxchg_owner(lock, nullptr, current)))
        return 0;
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}
EXPORT_KSYM_GPL(rt_mutex_timed_lock);

extern "C" __sched int rt_mutex_trylock(rt_mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    if (likely(rt_cmpxchg_owner(lock, nullptr, current)))
        return 1;
    unsigned long flags = rt_wait_lock(lock);
    int ret = 0;
    if (rt_mutex_owner(lock) != current) {
        ret = rt_mutex_take_attempt(lock);
        rt_mutex_fixup_waiters(lock);
    }
    __spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}
EXPORT_KSYM_GPL(rt_mutex_trylock);

extern "C" __sched void rt_mutex_unlock(rt_mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    if (likely(rt_cmpxchg_owner(lock, current, nullptr)))
        return;
    rt_mutex_slowunlock(lock);
}
EXPORT_KSYM_GPL(rt_mutex_unlock);

// Operations for the scheduler and the futex code.

extern "C" void rt_mutex_propagate_prio(task_struct *task) {
    {
        irq_spin_guard g(&task->pi_lock);
        rt_mutex_waiter *waiter = task->pi_waiting_on;
        if (!waiter || waiter->list_entry.prio == task->prio)
            return;
    }
    get_task_struct(task);
    rt_mutex_chain_walk(task, 0, nullptr, nullptr, task);
}

extern "C" void rt_mutex_init_owned(rt_mutex *lock, task_struct *owner) {
    __rt_mutex_init(lock, nullptr);
    rt_mutex_set_owner(lock, owner, 0);
}

extern "C" void rt_mutex_release_owned(rt_mutex *lock, task_struct *owner) {
    rt_mutex_set_owner(lock, nullptr, 0);
}

extern "C" int rt_mutex_enqueue_for(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task,
                                    int detect_deadlock) {
    rt_wait_guard g(&lock->wait_lock);
    rt_mutex_mark_waiters(lock);
    if (!rt_mutex_owner(lock) || rt_mutex_steal(lock, task)) {
        rt_mutex_set_owner(lock, task, 0);
        return 1;
    }
    int ret = rt_mutex_block(lock, waiter, task, detect_deadlock, g.state);
    if (ret && !waiter->task)
        ret = 0; // woken meanwhile: the wait sorts it out
    return ret;

}

extern "C" int rt_mutex_wait_enqueued(rt_mutex *lock, hrtimer_sleep_record *timeout,
                                      rt_mutex_waiter *waiter, int detect_deadlock) {
    unsigned long flags = rt_wait_lock(lock);
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = rt_mutex_wait_loop(lock, TASK_INTERRUPTIBLE, timeout, waiter, detect_deadlock, flags);
    set_current_state(TASK_RUNNING);
    if (waiter->task)
        rt_mutex_remove_waiter(lock, waiter, flags);
    rt_mutex_fixup_waiters(lock);
    __spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (ret)
        rt_mutex_readjust_prio(current);
    return ret;
}

extern "C" task_struct *rt_mutex_top_waiter_task(rt_mutex *lock) {
    if (!rt_mutex_has_waiters(lock))
        return nullptr;
    return rt_mutex_top_waiter(lock)->task;
}
