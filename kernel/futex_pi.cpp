// Priority-inheriting and robust futexes: the PI state that owns an rt
// mutex on behalf of the task a user word names, lock, trylock and unlock,
// the wait on a condition word that ends holding a PI futex and the
// requeue onto it, the owner fix-ups after a steal or a fault, and the
// robust list and PI states a thread leaves behind.
//
// Lock order: bucket locks, then an rt mutex's wait lock, then task
// pi_locks (with interrupts off).
#include <asm/futex.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/futex.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/wait.h>

#include "futex_internal.h"
#include "locking/rtmutex_internal.h"
#include "sched/sched_internal.h"

static inline u32 task_tid(const task_struct *p) { return (u32)p->task_id; }

// PI states.

extern "C" int futex_pi_spare_refill(void) {
    if (current->futex_pi_spare)
        return 0;
    futex_pi_state *ps = (futex_pi_state *)kzalloc(sizeof(*ps), GFP_KERNEL);
    if (!ps)
        return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    atomic_set(&ps->refcount, 1);
    current->futex_pi_spare = ps;
    return 0;
}

static futex_pi_state *pi_spare_take(void) {
    futex_pi_state *ps = current->futex_pi_spare;
    BUG_ON(!ps); // refilled before any lock was taken
    current->futex_pi_spare = nullptr;
    return ps;
}

extern "C" void futex_pi_state_get(futex_pi_state *ps) { atomic_inc(&ps->refcount); }

extern "C" void futex_pi_state_put(futex_pi_state *ps) {
    if (!atomic_dec_and_test(&ps->refcount))
        return;
    if (ps->owner) {
        {
            irq_spin_guard g(&ps->owner->pi_lock);
            list_del_init(&ps->list);
        }
        rt_mutex_release_owned(&ps->pi_mutex, ps->owner);
    }
    if (current->futex_pi_spare) {
        kfree(ps);
        return;
    }
    ps->owner = nullptr;
    atomic_set(&ps->refcount, 1);
    current->futex_pi_spare = ps;
}

extern "C" void futex_pi_spare_free(task_struct *tsk) {
    kfree(tsk->futex_pi_spare);
    tsk->futex_pi_spare = nullptr;
}

// The PI state of the futex whose word holds uval: the one a waiter of the
// bucket carries, or a new one owned on behalf of the task the word names.
// Bucket lock held.
static int pi_state_lookup(u32 uval, futex_bucket *hb, futex_key *key, futex_pi_state **ps) {
    u32 tid = uval & FUTEX_TID_MASK;
    futex_q *q;
    list_for_each_entry(q, &hb->chain.node_list, list.plist.node_list) {
        if (!futex_key_match(q->key, *key))
            continue;
        futex_pi_state *pi = q->pi_state;
        if (!pi)
            return -EINVAL;
        WARN_ON(!atomic_read(&pi->refcount));
        if (tid && pi->owner && tid != task_tid(pi->owner))
            return -EINVAL;
        futex_pi_state_get(pi);
        *ps = pi;
        return 0;
    }

    if (!tid)
        return -ESRCH;
    task_struct *p;
    {
        rcu_read_lock();
        p = find_task_by_vpid((int)tid);
        if (p)
            get_task_struct(p);
        rcu_read_unlock();
    }
    if (!p)
        return -ESRCH;

    irq_spin_guard g(&p->pi_lock);
    if (unlikely(p->task_flags & PF_EXITING)) {
        // Past its clean-up the owner is gone for good; before, wait for it.
        int ret = (p->task_flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
        g.unlock();
        put_task_struct(p);
        return ret;
    }
    futex_pi_state *pi = pi_spare_take();
    rt_mutex_init_owned(&pi->pi_mutex, p);
    pi->key = *key;
    WARN_ON(!list_empty(&pi->list));
    list_add(&pi->list, &p->futex_pi_list);
    pi->owner = p;
    g.unlock();
    put_task_struct(p);
    *ps = pi;
    return 0;
}

// Tries to take the PI futex at uaddr for task: 1 when taken, 0 with *ps
// set when the task has to wait on its rt mutex, or an error. Bucket lock
// held.
static int pi_lock_atomic(u32 *uaddr, futex_bucket *hb, futex_key *key, futex_pi_state **ps,
                          task_struct *task, int set_waiters) {
    bool owner_died = false;
    for (;;) {
        u32 newval = task_tid(task) | (set_waiters ? FUTEX_WAITERS : 0);
        u32 curval;
        if (futex_cmpxchg_value_locked(&curval, uaddr, 0, newval))
            return -EFAULT;
        if ((curval & FUTEX_TID_MASK) == task_tid(task))
            return -EDEADLK;
        if (!curval)
            return 1;

        u32 uval = curval;
        newval = curval | FUTEX_WAITERS;
        bool take_over = false;
        // No owner, or a robust owner that died: take it over, keeping the
        // owner-died and waiters bits.
        if (owner_died || !(curval & FUTEX_TID_MASK)) {
            newval = (curval & ~FUTEX_TID_MASK) | task_tid(task);
            owner_died = false;
            take_over = true;
        }
        if (futex_cmpxchg_value_locked(&curval, uaddr, uval, newval))
            return -EFAULT;
        if (curval != uval)
            continue;
        if (take_over)
            return 1;

        int ret = pi_state_lookup(uval, hb, key, ps);
        if (ret == -ESRCH) {
            if (futex_get_value_locked(&curval, uaddr))
                return -EFAULT;
            if (curval & FUTEX_OWNER_DIED) {
                owner_died = true;
                continue;
            }
        }
        return ret;
    }
}

// Writes the new owner's id into the word and moves the PI state to it.
// A fault drops the bucket lock while the page comes in.
static int pi_state_owner_rewrite(u32 *uaddr, futex_q *q, task_struct *newowner)
    REQUIRES(q->lock_ptr) {
    futex_pi_state *pi = q->pi_state;
    task_struct *oldowner = pi->owner;
    u32 newtid = task_tid(newowner) | FUTEX_WAITERS;
    if (!pi->owner)
        newtid |= FUTEX_OWNER_DIED;
    for (;;) {
        u32 uval, curval;
        int ret = futex_get_value_locked(&uval, uaddr);
        while (!ret) {
            u32 newval = (uval & FUTEX_OWNER_DIED) | newtid;
            ret = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
            if (ret || curval == uval)
                break;
            uval = curval;
        }
        if (!ret) {
            if (pi->owner) {
                irq_spin_guard g(&pi->owner->pi_lock);
                WARN_ON(list_empty(&pi->list));
                list_del_init(&pi->list);
            }
            pi->owner = newowner;
            irq_spin_guard g(&newowner->pi_lock);
            WARN_ON(!list_empty(&pi->list));
            list_add(&pi->list, &newowner->futex_pi_list);
            return 0;
        }
        spin_unlock(q->lock_ptr);
        ret = futex_fault_in_writable(uaddr);
        spin_lock(q->lock_ptr);
        // Someone else fixed it up meanwhile.
        if (pi->owner != oldowner)
            return 0;
        if (ret)
            return ret;
    }
}

// After a PI wait, told whether the rt mutex was obtained: makes the PI
// state and the word agree with the rt mutex. The error of a rewrite, else
// whether the lock counts as obtained. Unchecked: it may take the rt mutex
// (1), which the task keeps into user space; the bucket lock q->lock_ptr is
// held throughout.
static int pi_fixup_owner(u32 *uaddr, futex_q *q, int locked) NO_THREAD_SAFETY_ANALYSIS {
    futex_pi_state *pi = q->pi_state;
    int ret = 0;
    if (locked) {
        if (pi->owner != current)
            ret = pi_state_owner_rewrite(uaddr, q, current); // we stole it
        return ret ? ret : locked;
    }
    if (pi->owner == current) {
        if (rt_mutex_trylock(&pi->pi_mutex))
            return 1;
        task_struct *owner = rt_mutex_owner(&pi->pi_mutex);
        if (owner)
            ret = pi_state_owner_rewrite(uaddr, q, owner);
        return ret ? ret : 0;
    }
    if (rt_mutex_owner(&pi->pi_mutex) == current)
        printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret,
               pi->pi_mutex.owner, pi->owner);
    return 0;
}

// Unqueues a PI waiter and drops its PI state; bucket lock held, then
// released.
static void pi_unqueue(futex_q *q) RELEASE(q->lock_ptr) {
    WARN_ON(plist_node_empty(&q->list));
    futex_unqueue_locked(q);
    BUG_ON(!q->pi_state);
    futex_pi_state_put(q->pi_state);
    q->pi_state = nullptr;
    spin_unlock(q->lock_ptr);
}

// Unchecked: 0 leaves the rt mutex held into user space, until
// futex_unlock_pi; the bucket lock is the waiter's lock_ptr, chosen at run
// time, taken and let go here.
extern "C" int futex_lock_pi(u32 *uaddr, int shared, int detect, ktime *time, int trylock)
    NO_THREAD_SAFETY_ANALYSIS {
    if (futex_pi_spare_refill())
        return -ENOMEM;
    hrtimer_sleep_record timeout, *to = nullptr;
    if (time) {
        to = &timeout;
        futex_timeout_setup(to, CLOCK_REALTIME, *time, 0);
    }
    futex_q q = {};
    int ret;
retry:
    q.key = FUTEX_KEY_INIT;
    ret = futex_get_key(uaddr, shared, &q.key, VERIFY_WRITE);
    if (ret)
        goto out;
    {
        futex_bucket *hb;
    retry_private:
        hb = futex_queue_lock(&q);
        ret = pi_lock_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
        switch (ret) {
        case 0:
            break;
        case 1:
            ret = 0;
            futex_queue_unlock_abort(hb);
            goto out_put_key;
        case -EFAULT:
            futex_queue_unlock_abort(hb);
            ret = futex_fault_in_writable(uaddr);
            if (ret)
                goto out_put_key;
            if (!shared)
                goto retry_private;
            futex_drop_key(&q.key);
            goto retry;
        case -EAGAIN:
            // The owner is exiting: let it finish.
            futex_queue_unlock_abort(hb);
            futex_drop_key(&q.key);
            yield_now();
            goto retry;
        default:
            futex_queue_unlock_abort(hb);
            goto out_put_key;
        }

        // Queued so that unlock finds the PI state.
        futex_queue(&q, hb);
        WARN_ON(!q.pi_state);
        if (!trylock)
            ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, to, 1);
        else
            ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;

        spin_lock(q.lock_ptr);
        int res = pi_fixup_owner(uaddr, &q, !ret);
        if (res)
            ret = res < 0 ? res : 0;
        if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current)
            rt_mutex_unlock(&q.pi_state->pi_mutex);
        pi_unqueue(&q);
    }
out_put_key:
    futex_drop_key(&q.key);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret != -EINTR ? ret : -ERESTART_ALWAYS;
}

// Hands the PI futex to the rt mutex's next owner (or this waiter's task)
// and releases the rt mutex. Bucket lock held. Unchecked: the rt mutex is
// the one an earlier futex_lock_pi left held, which no attribute can name.
static int pi_wake(u32 *uaddr, u32 uval, futex_q *q) NO_THREAD_SAFETY_ANALYSIS {
    futex_pi_state *pi = q->pi_state;
    if (!pi || pi->owner != current)
        return -EINVAL; // user space changed the word under us
    irq_spin_guard g(&pi->pi_mutex.wait_lock);
    task_struct *new_owner = rt_mutex_top_waiter_task(&pi->pi_mutex);
    if (!new_owner)
        new_owner = q->task;
    if (!(uval & FUTEX_OWNER_DIED)) {
        u32 curval;
        int ret = futex_cmpxchg_value_locked(&curval, uaddr, uval,
                                             FUTEX_WAITERS | task_tid(new_owner));
        if (!ret && curval != uval)
            ret = -EINVAL;
        if (ret)
            return ret;
    }
    spin_lock(&pi->owner->pi_lock);
    WARN_ON(list_empty(&pi->list));
    list_del_init(&pi->list);
    spin_unlock(&pi->owner->pi_lock);
    spin_lock(&new_owner->pi_lock);
    WARN_ON(!list_empty(&pi->list));
    list_add(&pi->list, &new_owner->futex_pi_list);
    pi->owner = new_owner;
    spin_unlock(&new_owner->pi_lock);
    g.unlock();
    rt_mutex_unlock(&pi->pi_mutex);
    return 0;
}

extern "C" int futex_unlock_pi(u32 *uaddr, int shared) {
    for (;;) {
        u32 uval;
        if (get_user(uval, uaddr))
            return -EFAULT;
        if ((uval & FUTEX_TID_MASK) != task_tid(current))
            return -EPERM;
        futex_key key = FUTEX_KEY_INIT;
        int ret = futex_get_key(uaddr, shared, &key, VERIFY_WRITE);
        if (ret)
            return ret;
        futex_bucket *hb = futex_hash(&key);
        spin_lock(&hb->lock);
        bool faulted = false;
        // Uncontended: the word goes straight back to 0.
        if (!(uval & FUTEX_OWNER_DIED) &&
            futex_cmpxchg_value_locked(&uval, uaddr, task_tid(current), 0))
            faulted = true;
        if (!faulted && uval != task_tid(current)) {
            bool found = false;
            futex_q *q;
            list_for_each_entry(q, &hb->chain.node_list, list.plist.node_list) {
                if (!futex_key_match(q->key, key))
                    continue;
                found = true;
                ret = pi_wake(uaddr, uval, q);
                faulted = ret == -EFAULT;
                break;
            }
            if (!found && !(uval & FUTEX_OWNER_DIED)) {
                u32 oldval;
                if (futex_cmpxchg_value_locked(&oldval, uaddr, uval, 0))
                    faulted = true;
                else if (oldval != uval)
                    ret = -EAGAIN;
            }
        }
        spin_unlock(&hb->lock);
        futex_drop_key(&key);
        if (!faulted)
            return ret;
        ret = futex_fault_in_writable(uaddr);
        if (ret)
            return ret;
    }
}

// Requeue to a PI futex.

extern "C" int futex_pi_lookup_state(u32 uval, futex_bucket *hb, futex_key *key,
                                     futex_pi_state **ps) {
    return pi_state_lookup(uval, hb, key, ps);
}

extern "C" int futex_proxy_trylock_atomic(u32 *uaddr2, futex_bucket *hb1, futex_bucket *hb2,
                                          futex_key *key1, futex_key *key2, futex_pi_state **ps,
                                          int set_waiters) {
    u32 curval;
    if (futex_get_value_locked(&curval, uaddr2))
        return -EFAULT;
    futex_q *top = nullptr, *q;
    list_for_each_entry(q, &hb1->chain.node_list, list.plist.node_list) {
        if (futex_key_match(q->key, *key1)) {
            top = q;
            break;
        }
    }
    if (!top)
        return 0;
    if (!top->requeue_pi_key || !futex_key_match(*top->requeue_pi_key, *key2))
        return -EINVAL;
    int ret = pi_lock_atomic(uaddr2, hb2, key2, ps, top->task, set_waiters);
    if (ret == 1)
        futex_requeue_pi_wake(top, key2, hb2);
    return ret;
}

// The woken waiter of wait-requeue-PI that was never requeued leaves the
// first chain: the reason it woke. Bucket lock held.
static int requeue_pi_early_wakeup(futex_q *q, futex_key *key2, hrtimer_sleep_record *to) {
    if (futex_key_match(q->key, *key2))
        return 0;
    if (!plist_node_empty(&q->list))
        futex_unqueue_locked(q);
    if (to && !to->task)
        return -ETIMEDOUT;
    if (task_sigpending_flag(current))
        return -ERESTART_ALWAYS;
    return -EWOULDBLOCK;
}

// Unchecked, as futex_lock_pi: 0 leaves the target's rt mutex held into
// user space; the bucket lock is the one lock_ptr names at the wake-up.
extern "C" int futex_wait_requeue_pi(u32 *uaddr, int shared, u32 val, ktime *abs_time, u32 bitset,
                                     int clockrt, u32 *uaddr2) NO_THREAD_SAFETY_ANALYSIS {
    if (!bitset)
        return -EINVAL;
    hrtimer_sleep_record timeout, *to = nullptr;
    if (abs_time) {
        to = &timeout;
        futex_timeout_setup(to, clockrt ? CLOCK_REALTIME : CLOCK_MONOTONIC, *abs_time,
                            current->slack_ns);
    }
    rt_mutex_waiter rt_waiter;
    rt_waiter.task = nullptr;
    plist_node_init(&rt_waiter.list_entry, MAX_PRIO);
    plist_node_init(&rt_waiter.pi_list_entry, MAX_PRIO);
    rt_mutex *pi_mutex = nullptr;
    futex_key key2 = FUTEX_KEY_INIT;
    futex_q q = {};
    int ret = futex_get_key(uaddr2, shared, &key2, VERIFY_WRITE);
    if (ret)
        goto out;
    q.bitset = bitset;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;

    {
        futex_bucket *hb;
        ret = futex_wait_setup(uaddr, val, shared, &q, &hb);
        if (ret)
            goto out_key2;
        futex_wait_queue(hb, &q, to);

        spin_lock(&hb->lock);
        ret = requeue_pi_early_wakeup(&q, &key2, to);
        spin_unlock(&hb->lock);
        if (ret)
            goto out_put_keys;
    }

    if (!q.rt_waiter) {
        // The requeue took uaddr2 for us.
        if (q.pi_state) {
            spin_lock(q.lock_ptr);
            if (q.pi_state->owner != current)
                ret = pi_state_owner_rewrite(uaddr2, &q, current);
            // The reference the requeue took for us.
            futex_pi_state_put(q.pi_state);
            q.pi_state = nullptr;
            spin_unlock(q.lock_ptr);
        }
    } else {
        WARN_ON(!q.pi_state);
        pi_mutex = &q.pi_state->pi_mutex;
        ret = rt_mutex_wait_enqueued(pi_mutex, to, &rt_waiter, 1);
        spin_lock(q.lock_ptr);
        int res = pi_fixup_owner(uaddr2, &q, !ret);
        if (res)
            ret = res < 0 ? res : 0;
        pi_unqueue(&q);
    }
    if (ret == -EFAULT) {
        if (pi_mutex && rt_mutex_owner(pi_mutex) == current)
            rt_mutex_unlock(pi_mutex);
    } else if (ret == -EINTR) {
        ret = -EWOULDBLOCK; // the requeue completed: no restart
    }
out_put_keys:
    futex_drop_key(&q.key);
out_key2:
    futex_drop_key(&key2);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

// Robust lists.

extern "C" long sys_set_robust_list(robust_list_head *head, size_t len) {
    if (!futex_user_cmpxchg_ok)
        return -ENOSYS;
    if (len != sizeof(*head))
        return -EINVAL;
    current->robust_head = head;
    return 0;
}

extern "C" long sys_get_robust_list(int pid, robust_list_head **head_ptr, size_t *len_ptr) {
    if (!futex_user_cmpxchg_ok)
        return -ENOSYS;
    robust_list_head *head;
    if (!pid) {
        head = current->robust_head;
    } else {
        rcu_read_lock();
        task_struct *p = find_task_by_vpid(pid);
        if (!p) {
            rcu_read_unlock();
            return -ESRCH;
        }
        const cred *c = current_cred(), *pc = __task_cred(p);
        if (c->euid != pc->euid && c->euid != pc->uid && !capable(PRIV_TRACE_ANY)) {
            rcu_read_unlock();
            return -EPERM;
        }
        head = p->robust_head;
        rcu_read_unlock();
    }
    if (put_user((size_t)sizeof(*head), len_ptr))
        return -EFAULT;
    return put_user(head, head_ptr);
}

// An entry pointer and its PI bit: 0 or -EFAULT.
static int robust_entry_fetch(robust_list **entry, robust_list **head, unsigned *pi) {
    unsigned long uentry;
    if (get_user(uentry, (unsigned long *)head))
        return -EFAULT;
    *entry = (robust_list *)(uentry & ~1UL);
    *pi = uentry & 1;
    return 0;
}

// Marks the futex of a dead owner and wakes one waiter of a plain one:
// 0, or -1 when its word could not be read or written.
static int robust_futex_death(u32 *uaddr, task_struct *curr, unsigned pi) {
    for (;;) {
        u32 uval;
        if (get_user(uval, uaddr))
            return -1;
        if ((uval & FUTEX_TID_MASK) != task_tid(curr))
            return 0;
        u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED, nval;
        if (futex_cmpxchg_value_locked(&nval, uaddr, uval, mval))
            return -1;
        if (nval != uval)
            continue;
        if (!pi && (uval & FUTEX_WAITERS))
            futex_wake(uaddr, 1, 1, FUTEX_BITSET_MATCH_ANY);
        return 0;
    }
}

extern "C" void futex_exit_robust_list(task_struct *curr) {
    if (!futex_user_cmpxchg_ok)
        return;
    robust_list_head *head = curr->robust_head;
    robust_list *entry, *pending;
    unsigned pi, pip;
    long futex_offset;
    if (robust_entry_fetch(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (robust_entry_fetch(&pending, &head->list_op_pending, &pip))
        return;

    // A cyclic list ends at the limit.
    for (unsigned limit = ROBUST_LIST_LIMIT; entry != &head->list;) {
        robust_list *next;
        unsigned next_pi;
        int rc = robust_entry_fetch(&next, &entry->next, &next_pi);
        if (entry != pending &&
            robust_futex_death((u32 *)((char *)entry + futex_offset), curr, pi))
            return;
        if (rc)
            return;
        entry = next;
        pi = next_pi;
        if (!--limit)
            break;
        cond_resched();
    }
    if (pending)
        robust_futex_death((u32 *)((char *)pending + futex_offset), curr, pip);
}

// Unchecked: lets go of the rt mutexes the exiting task took in earlier
// system calls, which no attribute can name; pi_lock is held but around
// taking each bucket lock.
extern "C" void futex_exit_pi_list(task_struct *curr) NO_THREAD_SAFETY_ANALYSIS {
    if (!futex_user_cmpxchg_ok)
        return;
    list_head *head = &curr->futex_pi_list;
    spin_lock_irq(&curr->pi_lock);
    while (!list_empty(head)) {
        list_head *next = head->next;
        futex_pi_state *pi = list_entry(next, futex_pi_state, list);
        futex_key key = pi->key;
        futex_bucket *hb = futex_hash(&key);
        // The bucket lock comes first: let go of pi_lock and look again.
        spin_unlock_irq(&curr->pi_lock);
        spin_lock(&hb->lock);
        spin_lock_irq(&curr->pi_lock);
        if (head->next != next) {
            spin_unlock_irq(&curr->pi_lock);
            spin_unlock(&hb->lock);
            spin_lock_irq(&curr->pi_lock);
            continue;
        }
        WARN_ON(pi->owner != curr);
        list_del_init(&pi->list);
        pi->owner = nullptr;
        spin_unlock_irq(&curr->pi_lock);
        rt_mutex_unlock(&pi->pi_mutex);
        spin_unlock(&hb->lock);
        spin_lock_irq(&curr->pi_lock);
    }
    spin_unlock_irq(&curr->pi_lock);
}
