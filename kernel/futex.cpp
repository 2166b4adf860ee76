// Futexes: keys that name a user word across address spaces, the 256
// hashed buckets of waiters, wait and wake (also by bit set), requeueing
// waiters to a second word, the wake combined with an atomic operation, and
// the system call that decodes them all.
//
// User memory is touched under bucket locks only with page faults
// disabled; a fault drops the locks, brings the page in and starts over.
// A waker unlinks a waiter and clears its lock pointer last: from then on
// the waiter may return and its record leave the stack.
#include <asm/futex.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/futex.h>
#include <xumel/hrtimer.h>
#include <xumel/init.h>
#include <xumel/jhash.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/time.h>
#include <xumel/uaccess.h>
#include <xumel/wait.h>

#include "futex_internal.h"
#include "locking/rtmutex_internal.h"
#include "hrtimer_internal.h"
#include "sched/sched_internal.h"

#define FUTEX_HASH_BITS 8

extern "C" {
int futex_user_cmpxchg_ok;
}

static futex_bucket futex_queues[1 << FUTEX_HASH_BITS];

static inline futex_bucket *bucket_of(spinlock_t *lock) {
    return container_of(lock, futex_bucket, lock);
}

#define chain_for_each_safe(q, n, hb) \
    list_for_each_entry_safe(q, n, &(hb)->chain.node_list, list.plist.node_list)

static __always_inline futex_bucket *hash_bucket(const futex_key *key) {
    u32 h = jhash2((const u32 *)&key->word, 2, key->offset);
    return &futex_queues[h & ((1 << FUTEX_HASH_BITS) - 1)];
}

extern "C" futex_bucket *futex_hash(const futex_key *key) { return hash_bucket(key); }

// Keys.

extern "C" void futex_key_ref(futex_key *key) {
    if (!key->ptr)
        return;
    switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        // A mapped page of the file is pinned: the inode is in use.
        atomic_inc(&((inode *)key->ptr)->i_count);
        break;
    case FUT_OFF_MMSHARED:
        atomic_inc(&((mm_struct *)key->ptr)->refs);
        break;
    }
}

// A private key holds no reference: it is dropped inline.
static __always_inline void futex_drop_key_fast(futex_key *key) {
    if (likely(key->ptr && !(key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED))))
        return;
    futex_drop_key(key);
}

extern "C" void futex_drop_key(futex_key *key) {
    if (!key->ptr) {
        WARN_ON_ONCE(1);
        return;
    }
    switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        iput((inode *)key->ptr);
        break;
    case FUT_OFF_MMSHARED: {
        mm_struct *mm = (mm_struct *)key->ptr;
        if (atomic_dec_and_test(&mm->refs))
            __mmdrop(mm);
        break;
    }
    }
}

// The private key, inline: the page address in the caller's space.
static __always_inline int futex_get_key_fast(u32 *uaddr, int shared, futex_key *key,
                                              futex_access rw) {
    unsigned long address = (unsigned long)uaddr;
    if (shared || unlikely(address & 3) || unlikely(!futex_user_word_ok(uaddr)))
        return futex_get_key(uaddr, shared, key, rw);
    key->offset = address & (PAGE_SIZE - 1);
    key->word = address & PAGE_MASK;
    key->ptr = current->addr_space;
    return 0;
}

extern "C" int futex_get_key(u32 *uaddr, int shared, futex_key *key, futex_access rw) {
    unsigned long address = (unsigned long)uaddr;
    mm_struct *mm = current->addr_space;
    key->offset = address & (PAGE_SIZE - 1);
    if (unlikely(address & 3))
        return -EINVAL;
    address -= key->offset;

    if (!shared) {
        if (unlikely(!futex_user_word_ok(uaddr)))
            return -EFAULT;
        key->word = address;
        key->ptr = mm;
        return 0;
    }

    for (;;) {
        page *pg;
        bool ro = false;
        int err = get_user_pages_fast(address, 1, 1, &pg);
        if (err == -EFAULT && rw == VERIFY_READ) {
            err = get_user_pages_fast(address, 1, 0, &pg);
            ro = true;
        }
        if (err < 0)
            return err;
        if (err == 0)
            return -EFAULT;

        page *head = compound_head(pg);
        lock_page(head);
        if (!head->mapping) {
            // Only a page in the swap cache comes back with a mapping; the
            // zero page and special pages (the system page) never do.
            bool again = page_flag(head, pgf_swapcache) && !is_zero_pfn(page_to_pfn(head));
            unlock_page(head);
            put_page(pg);
            if (again)
                continue;
            return -EFAULT;
        }
        err = 0;
        if (PageAnon(head)) {
            if (ro) {
                err = -EFAULT;
            } else {
                key->offset |= FUT_OFF_MMSHARED;
                key->word = address;
                key->ptr = mm;
            }
        } else {
            key->offset |= FUT_OFF_INODE;
            key->word = head->index;
            key->ptr = head->mapping->host;
        }
        if (!err)
            futex_key_ref(key);
        unlock_page(head);
        put_page(pg);
        return err;
    }
}

// User words.

static __always_inline int get_value_locked(u32 *dest, u32 *uaddr) {
    pagefault_disable();
    int ret = __get_user(*dest, uaddr);
    pagefault_enable();
    return ret ? -EFAULT : 0;
}

extern "C" int futex_get_value_locked(u32 *dest, u32 *uaddr) { return get_value_locked(dest, uaddr); }

extern "C" __noinline int futex_cmpxchg_value_locked(u32 *curval, u32 *uaddr, u32 uval,
                                                     u32 newval) {
    if (!futex_user_word_ok(uaddr))
        return -EFAULT;
    pagefault_disable();
    int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
    pagefault_enable();
    return ret;
}

extern "C" int futex_fault_in_writable(u32 *uaddr) {
    mm_struct *mm = current->addr_space;
    if (!mm)
        return -EFAULT;
    anon_down_read(&mm->mmap_sem);
    int ret = get_user_pages(current, mm, (unsigned long)uaddr, 1, 1, 0, nullptr, nullptr);
    anon_up_read(&mm->mmap_sem);
    return ret < 0 ? ret : 0;
}

// Buckets and waiters.

// Returns the waiter's bucket locked, which lock_ptr names: the lock of the
// record returned, which no attribute can name.
static __always_inline futex_bucket *queue_lock(futex_q *q) NO_THREAD_SAFETY_ANALYSIS {
    futex_bucket *hb = hash_bucket(&q->key);
    q->lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
    return hb;
}

extern "C" futex_bucket *futex_queue_lock(futex_q *q) { return queue_lock(q); }

// Lets go of the bucket futex_queue_lock handed out, unchecked as that.
extern "C" void futex_queue_unlock_abort(futex_bucket *hb)
    NO_THREAD_SAFETY_ANALYSIS { spin_unlock(&hb->lock); }

// Real-time waiters are served by priority, all others at 100 in order.
// Lets go of the bucket futex_queue_lock handed out.
extern "C" void futex_queue(futex_q *q, futex_bucket *hb) NO_THREAD_SAFETY_ANALYSIS {
    int prio = current->prio_normal < MAX_RT_PRIO ? current->prio_normal : MAX_RT_PRIO;
    plist_node_init(&q->list, prio);
    plist_insert(&q->list, &hb->chain);
    q->task = current;
    spin_unlock(&hb->lock);
}

extern "C" void futex_unqueue_locked(futex_q *q) {
    plist_remove(&q->list, &bucket_of(q->lock_ptr)->chain);
}

// One processor and a kernel that switches only where it sleeps or
// schedules: the waiter cannot run, let alone exit, before this wake-up
// returns, so its task needs no reference across it, and it reads its
// lock pointer on this processor, so a compiler barrier orders the unlink
// before the clear. Its record on its stack is not touched once the lock
// pointer is clear.
extern "C" void futex_wake_one(futex_q *q) {
    task_struct *p = q->task;
    plist_remove(&q->list, &bucket_of(q->lock_ptr)->chain);
    barrier();
    WRITE_ONCE(q->lock_ptr, nullptr);
    task_wake_if_state(p, RS_NORMAL);
}

extern "C" int futex_unqueue(futex_q *q) {
    int ret = 0;
    for (;;) {
        spinlock_t *lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
        if (!lock_ptr)
            break;
        // Each exit lets go itself, as before the guard: the same instructions.
        spin_guard g(lock_ptr);

        // A requeue may have moved us to another bucket meanwhile.
        if (lock_ptr != q->lock_ptr) {
            g.unlock();
            continue;
        }
        WARN_ON(plist_node_empty(&q->list));
        plist_remove(&q->list, &bucket_of(lock_ptr)->chain);
        BUG_ON(q->pi_state);
        g.unlock();
        ret = 1;

        break;

    }
    futex_drop_key_fast(&q->key);
    return ret;
}

extern "C" void futex_timeout_setup(hrtimer_sleep_record *to, int clock, ktime abs,
                                    unsigned long slack) {
    hrtimer_init(&to->timer, clock, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires_range_ns(&to->timer, abs, slack);
}

// Without a time-out: queued on hb (locked), asleep until taken off or
// interrupted.
static __always_inline void wait_queue_untimed(futex_bucket *hb, futex_q *q) {
    set_current_state(TASK_INTERRUPTIBLE);
    futex_queue(q, hb);
    if (!plist_node_empty(&q->list))
        schedule();
    __set_current_state(TASK_RUNNING);
}

// The woken waiter's unqueue inline: its lock pointer is clear.
static __always_inline int unqueue_fast(futex_q *q) {
    // One processor: a waker that cleared it ran here before this read,
    // so the read needs no barrier instruction, only the compiler's.
    if (likely(!READ_ONCE(q->lock_ptr))) {
        barrier();
        futex_drop_key_fast(&q->key);
        return 0;
    }
    return futex_unqueue(q);
}

extern "C" void futex_wait_queue(futex_bucket *hb, futex_q *q, hrtimer_sleep_record *timeout) {
    set_current_state(TASK_INTERRUPTIBLE);
    futex_queue(q, hb);
    if (timeout) {
        hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }
    // A waker may have taken us off already.
    if (!plist_node_empty(&q->list) && (!timeout || timeout->task))
        schedule();
    __set_current_state(TASK_RUNNING);
}

// Unchecked: one lock when the buckets are one, two otherwise.
extern "C" void futex_double_lock(futex_bucket *a, futex_bucket *b) NO_THREAD_SAFETY_ANALYSIS {
    if (a > b) {
        futex_bucket *t = a;
        a = b;
        b = t;
    }
    spin_lock(&a->lock);
    if (a != b)
        spin_lock(&b->lock);
}

// Lets go of what futex_double_lock took.
extern "C" void futex_double_unlock(futex_bucket *a, futex_bucket *b) NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock(&a->lock);
    if (a != b)
        spin_unlock(&b->lock);
}

// Wait and wake.

static long futex_wait_restart(restart_block *restart);

// The set-up with its retries: after a fault on the word, and for shared
// futexes.
static __noinline int wait_setup_retrying(u32 *uaddr, u32 val, int shared, futex_q *q,
                                          futex_bucket **hb) {
    for (;;) {
        int ret = futex_get_key_fast(uaddr, shared, &q->key, VERIFY_READ);
        if (ret)
            return ret;
        for (;;) {
            *hb = queue_lock(q);
            u32 uval;
            ret = get_value_locked(&uval, uaddr);
            if (likely(!ret)) {
                if (uval == val)
                    return 0;
                futex_queue_unlock_abort(*hb);
                futex_drop_key(&q->key);
                return -EWOULDBLOCK;
            }
            futex_queue_unlock_abort(*hb);
            if (get_user(uval, uaddr)) {
                futex_drop_key(&q->key);
                return -EFAULT;
            }
            if (shared)
                break; // the key may have moved with the page
        }
        futex_drop_key(&q->key);
    }
}

static __always_inline int wait_setup(u32 *uaddr, u32 val, int shared, futex_q *q,
                                      futex_bucket **hb) {
    if (shared)
        return wait_setup_retrying(uaddr, val, shared, q, hb);
    // A private word that is mapped and readable: one pass.
    int ret = futex_get_key_fast(uaddr, 0, &q->key, VERIFY_READ);
    if (unlikely(ret))
        return ret;
    *hb = queue_lock(q);
    u32 uval;
    if (unlikely(get_value_locked(&uval, uaddr))) {
        futex_queue_unlock_abort(*hb);
        return wait_setup_retrying(uaddr, val, shared, q, hb);
    }
    if (uval == val)
        return 0;
    futex_queue_unlock_abort(*hb);
    return -EWOULDBLOCK;
}

extern "C" int futex_wait_setup(u32 *uaddr, u32 val, int shared, futex_q *q, futex_bucket **hb) {
    return wait_setup(uaddr, val, shared, q, hb);
}

static inline void wait_q_init(futex_q *q, u32 bitset) {
    q->task = nullptr;
    q->pi_state = nullptr;
    q->rt_waiter = nullptr;
    q->requeue_pi_key = nullptr;
    q->bitset = bitset;
    q->key = FUTEX_KEY_INIT;
}

// The untimed wait after a spurious wake-up, again until woken or
// interrupted.
static __noinline int futex_wait_untimed_again(u32 *uaddr, int shared, u32 val, u32 bitset) {
    futex_q q;
    for (;;) {
        wait_q_init(&q, bitset);
        futex_bucket *hb;
        int ret = futex_wait_setup(uaddr, val, shared, &q, &hb);
        if (ret)
            return ret;
        futex_wait_queue(hb, &q, nullptr);
        if (!futex_unqueue(&q))
            return 0;
        if (task_sigpending_flag(current))
            return -ERESTART_PER_ACTION;
    }
}

// The wait without a time-out, one pass in a small frame: no timer, no
// restart record, no loop.
static __noinline int futex_wait_untimed(u32 *uaddr, int shared, u32 val, u32 bitset) {
    if (!bitset)
        return -EINVAL;
    // The key and the task are left to the set-up, which writes the key
    // whenever it succeeds, and the queueing: nothing reads them before.
    futex_q q;
    q.pi_state = nullptr;
    q.rt_waiter = nullptr;
    q.requeue_pi_key = nullptr;
    q.bitset = bitset;
    futex_bucket *hb;
    int ret = wait_setup(uaddr, val, shared, &q, &hb);
    if (ret)
        return ret;
    wait_queue_untimed(hb, &q);
    if (!unqueue_fast(&q))
        return 0; // woken
    if (task_sigpending_flag(current))
        return -ERESTART_PER_ACTION;
    // A spurious wake-up: wait again.
    return futex_wait_untimed_again(uaddr, shared, val, bitset);
}

// The long paths stay out of line, so that the call's decode and the wake
// are light.
static __noinline int futex_wait(u32 *uaddr, int shared, u32 val, ktime *abs_time, u32 bitset,
                                 int clockrt) {
    if (!abs_time)
        return futex_wait_untimed(uaddr, shared, val, bitset);
    if (!bitset)
        return -EINVAL;
    hrtimer_sleep_record to;
    futex_timeout_setup(&to, clockrt ? CLOCK_REALTIME : CLOCK_MONOTONIC, *abs_time,
                        current->slack_ns);
    futex_q q;
    int ret;
    for (;;) {
        wait_q_init(&q, bitset);
        futex_bucket *hb;
        ret = futex_wait_setup(uaddr, val, shared, &q, &hb);
        if (ret)
            break;
        futex_wait_queue(hb, &q, &to);
        ret = 0;
        if (!futex_unqueue(&q))
            break; // woken
        ret = -ETIMEDOUT;
        if (!to.task)
            break;
        if (task_sigpending_flag(current)) {
            restart_block *restart = &current_thread_info()->restart;
            restart->fn = futex_wait_restart;
            restart->arg[0] = (unsigned long)uaddr;
            restart->arg[1] = val;
            restart->arg[2] = bitset;
            restart->arg[3] = (u32)abs_time->tv.sec;
            restart->arg[4] = (u32)abs_time->tv.nsec;
            restart->arg[5] = 4 | (shared ? 1 : 0) | (clockrt ? 2 : 0);
            ret = -ERESTART_BY_BLOCK;
            break;
        }
        // A spurious wake-up: wait again.
    }
    hrtimer_cancel(&to.timer);
    return ret;
}

static long futex_wait_restart(restart_block *restart) {
    u32 *uaddr = (u32 *)restart->arg[0];
    unsigned long flags = restart->arg[5];
    ktime t = ktime_set((s32)restart->arg[3], (s32)restart->arg[4]);
    restart->fn = syscall_restart_refuse;
    return futex_wait(uaddr, flags & 1, (u32)restart->arg[1], (flags & 4) ? &t : nullptr,
                      (u32)restart->arg[2], flags & 2);
}

// Whether a wake by key and bitset takes this waiter: 1 if so, 0 to pass
// over it, -EINVAL for a waiter of the priority-inheriting calls.
static inline int futex_wake_match(const futex_q *q, const futex_key *key, u32 bitset) {
    if (!futex_key_match(q->key, *key))
        return 0;
    if (q->pi_state || q->rt_waiter)
        return -EINVAL;
    return (q->bitset & bitset) ? 1 : 0;
}

// The walk of a bucket that has waiters, out of line: the wake that finds
// none stays small.
static __noinline int futex_wake_walk(futex_bucket *hb, const futex_key *key, int nr_wake,
                                      u32 bitset) {
    int ret = 0;
    spin_lock(&hb->lock);
    futex_q *q, *n;
    chain_for_each_safe(q, n, hb) {
        int m = futex_wake_match(q, key, bitset);
        if (m < 0) {
            ret = m;
            break;
        }
        if (!m)
            continue;
        futex_wake_one(q);
        if (++ret >= nr_wake)
            break;
    }
    spin_unlock(&hb->lock);
    return ret;
}

// The wake of one waiter (the usual count): the walk stops at the first
// one woken, so nothing but the bucket stays live across the wake-up.
// Larger counts take the full walk. In line in the call: a frame of its
// own between the call and the wake-up costs the wake more than the wake
// that finds no waiter saves by it.
static __always_inline int futex_wake_walk_one(futex_bucket *hb, const futex_key *key,
                                               int nr_wake, u32 bitset) {
    if (nr_wake > 1)
        return futex_wake_walk(hb, key, nr_wake, bitset);
    int ret = 0;
    spin_lock(&hb->lock);
    futex_q *q;
    list_for_each_entry(q, &hb->chain.node_list, list.plist.node_list) {
        int m = futex_wake_match(q, key, bitset);
        if (m < 0) {
            ret = m;
            break;
        }
        if (!m)
            continue;
        futex_wake_one(q);
        ret = 1;
        break;
    }
    spin_unlock(&hb->lock);
    return ret;
}

static __always_inline int wake(u32 *uaddr, int shared, int nr_wake, u32 bitset) {
    if (!bitset)
        return -EINVAL;
    futex_key key;
    int ret = futex_get_key_fast(uaddr, shared, &key, VERIFY_READ);
    if (unlikely(ret))
        return ret;
    futex_bucket *hb = hash_bucket(&key);
    // Waiters queue themselves only while they run: on the one processor
    // nobody can be on the way into an empty chain while we look at it.
    if (!plist_head_empty(&hb->chain))
        ret = futex_wake_walk_one(hb, &key, nr_wake, bitset);
    futex_drop_key_fast(&key);
    return ret;
}

extern "C" int futex_wake(u32 *uaddr, int shared, int nr_wake, u32 bitset) {
    return wake(uaddr, shared, nr_wake, bitset);
}

// Wakes up to nr waiters of key on hb (locked): the number woken, or
// -EINVAL at a priority-inheriting waiter, which only an unlock may wake.
static int futex_wake_matching(futex_bucket *hb, const futex_key *key, int nr) {
    int woken = 0;
    futex_q *q, *n;
    chain_for_each_safe(q, n, hb) {
        int m = futex_wake_match(q, key, FUTEX_BITSET_MATCH_ANY);
        if (m < 0)
            return m;
        if (!m)
            continue;
        futex_wake_one(q);
        if (++woken >= nr)
            break;
    }
    return woken;
}

static __noinline int futex_wake_op(u32 *uaddr1, int shared, u32 *uaddr2, int nr_wake, int nr_wake2, u32 op) {
    futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    int ret;
    for (;;) {
        ret = futex_get_key(uaddr1, shared, &key1, VERIFY_READ);
        if (ret)
            return ret;
        ret = futex_get_key(uaddr2, shared, &key2, VERIFY_WRITE);
        if (ret) {
            futex_drop_key(&key1);
            return ret;
        }
        futex_bucket *hb1 = futex_hash(&key1), *hb2 = futex_hash(&key2);
        for (;;) {
            futex_double_lock(hb1, hb2);
            pagefault_disable();
            int op_ret = futex_atomic_op_inuser(op, uaddr2);
            pagefault_enable();
            if (op_ret < 0) {
                futex_double_unlock(hb1, hb2);
                ret = op_ret;
                if (op_ret == -EFAULT)
                    ret = futex_fault_in_writable(uaddr2);
                if (ret)
                    goto out;
                if (shared)
                    break;
                continue;
            }
            ret = futex_wake_matching(hb1, &key1, nr_wake);
            if (ret >= 0 && op_ret > 0) {
                int woken = futex_wake_matching(hb2, &key2, nr_wake2);
                ret = woken < 0 ? woken : ret + woken;
            }
            futex_double_unlock(hb1, hb2);
            goto out;
        }
        futex_drop_key(&key2);
        futex_drop_key(&key1);
    }
out:
    futex_drop_key(&key2);
    futex_drop_key(&key1);
    return ret;
}

// Requeue: moves a waiter to the second bucket with the second key (and a
// reference on it).
static void futex_requeue_one(futex_q *q, futex_bucket *hb1, futex_bucket *hb2, futex_key *key2) {
    if (hb1 != hb2) {
        plist_remove(&q->list, &hb1->chain);
        plist_insert(&q->list, &hb2->chain);
        q->lock_ptr = &hb2->lock;
    }
    futex_key_ref(key2);
    q->key = *key2;
}

extern "C" void futex_requeue_pi_wake(futex_q *q, futex_key *key, futex_bucket *hb) {
    futex_key_ref(key);
    q->key = *key;
    WARN_ON(plist_node_empty(&q->list));
    plist_remove(&q->list, &bucket_of(q->lock_ptr)->chain);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = &hb->lock;
    task_wake_if_state(q->task, RS_NORMAL);
}

extern "C" __noinline int futex_requeue(u32 *uaddr1, int shared, u32 *uaddr2, int nr_wake, int nr_requeue,
                             u32 *cmpval, int requeue_pi) {
    futex_pi_state *pi_state = nullptr;
    if (requeue_pi) {
        if (futex_pi_spare_refill())
            return -ENOMEM;
        if (nr_wake != 1)
            return -EINVAL;
    }
    int ret, drop_count, task_count;
    futex_key key1, key2;
retry:
    if (pi_state) {
        futex_pi_state_put(pi_state);
        pi_state = nullptr;
    }
    drop_count = task_count = 0;
    key1 = FUTEX_KEY_INIT;
    key2 = FUTEX_KEY_INIT;
    ret = futex_get_key(uaddr1, shared, &key1, VERIFY_READ);
    if (ret)
        goto out;
    ret = futex_get_key(uaddr2, shared, &key2, requeue_pi ? VERIFY_WRITE : VERIFY_READ);
    if (ret)
        goto out_put_key1;
    {
        futex_bucket *hb1 = futex_hash(&key1), *hb2 = futex_hash(&key2);
    retry_private:
        futex_double_lock(hb1, hb2);
        if (cmpval) {
            u32 curval;
            ret = futex_get_value_locked(&curval, uaddr1);
            if (ret) {
                futex_double_unlock(hb1, hb2);
                ret = get_user(curval, uaddr1);
                if (ret)
                    goto out_put_keys;
                if (!shared)
                    goto retry_private;
                futex_drop_key(&key2);
                futex_drop_key(&key1);
                goto retry;
            }
            if (curval != *cmpval) {
                ret = -EAGAIN;
                goto out_unlock;
            }
        }

        if (requeue_pi) {
            // Hand uaddr2 to the top waiter when it is free; the waiters
            // bit is forced when others are to follow it.
            ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state,
                                             nr_requeue);
            if (ret == 1) {
                // Woken holding uaddr2: the PI state the others queue on
                // is looked up from the word now.
                WARN_ON(pi_state);
                task_count++;
                drop_count++;
                u32 curval2;
                ret = futex_get_value_locked(&curval2, uaddr2);
                if (!ret)
                    ret = futex_pi_lookup_state(curval2, hb2, &key2, &pi_state);
            }
            switch (ret) {
            case 0:
                break;
            case -EFAULT:
                futex_double_unlock(hb1, hb2);
                futex_drop_key(&key2);
                futex_drop_key(&key1);
                while (--drop_count >= 0)
                    futex_drop_key(&key1);
                ret = futex_fault_in_writable(uaddr2);
                if (ret)
                    goto out;
                goto retry;
            case -EAGAIN:
                // The owner is exiting: let it finish.
                futex_double_unlock(hb1, hb2);
                futex_drop_key(&key2);
                futex_drop_key(&key1);
                while (--drop_count >= 0)
                    futex_drop_key(&key1);
                yield_now();
                goto retry;
            default:
                goto out_unlock;
            }
        }

        futex_q *q, *n;
        chain_for_each_safe(q, n, hb1) {
            if (task_count - nr_wake >= nr_requeue)
                break;
            if (!futex_key_match(q->key, key1))
                continue;
            // The requeue-PI pair only goes together, and a waiter of a
            // PI futex is never requeued or woken from here.
            if (!!requeue_pi != !!q->rt_waiter || (!requeue_pi && q->pi_state)) {
                ret = -EINVAL;
                break;
            }
            if (++task_count <= nr_wake && !requeue_pi) {
                futex_wake_one(q);
                continue;
            }
            if (requeue_pi && !futex_key_match(*q->requeue_pi_key, key2)) {
                ret = -EINVAL;
                break;
            }
            if (requeue_pi) {
                if (WARN_ON(!pi_state)) {
                    ret = -EINVAL;
                    break;
                }
                futex_pi_state_get(pi_state);
                q->pi_state = pi_state;
                ret = rt_mutex_enqueue_for(&pi_state->pi_mutex, q->rt_waiter, q->task, 1);
                if (ret == 1) {
                    ret = 0;
                    futex_requeue_pi_wake(q, &key2, hb2);
                    drop_count++;
                    continue;
                }
                if (ret) {
                    q->pi_state = nullptr;
                    futex_pi_state_put(pi_state);
                    break;
                }
            }
            futex_requeue_one(q, hb1, hb2, &key2);
            drop_count++;
        }
    out_unlock:
        futex_double_unlock(hb1, hb2);
    }
    // The moved waiters hold references on key2 now.
    while (--drop_count >= 0)
        futex_drop_key(&key1);
out_put_keys:
    futex_drop_key(&key2);
out_put_key1:
    futex_drop_key(&key1);
out:
    if (pi_state)
        futex_pi_state_put(pi_state);
    return ret ? ret : task_count;
}

static long do_futex(u32 *uaddr, int op, u32 val, ktime *timeout, u32 *uaddr2, u32 val2,
                     u32 val3) {
    int cmd = op & FUTEX_CMD_MASK;
    int shared = !(op & FUTEX_PRIVATE_FLAG);
    int clockrt = 0;
    if (op & FUTEX_CLOCK_REALTIME) {
        clockrt = 1;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
            return -ENOSYS;
    }
    long ret = -ENOSYS;
    switch (cmd) {
    case FUTEX_WAIT:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAIT_BITSET:
        ret = futex_wait(uaddr, shared, val, timeout, val3, clockrt);
        break;
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAKE_BITSET:
        ret = futex_wake(uaddr, shared, (int)val, val3);
        break;
    case FUTEX_REQUEUE:
        ret = futex_requeue(uaddr, shared, uaddr2, (int)val, (int)val2, nullptr, 0);
        break;
    case FUTEX_CMP_REQUEUE:
        ret = futex_requeue(uaddr, shared, uaddr2, (int)val, (int)val2, &val3, 0);
        break;
    case FUTEX_WAKE_OP:
        ret = futex_wake_op(uaddr, shared, uaddr2, (int)val, (int)val2, val3);
        break;
    case FUTEX_LOCK_PI:
        if (futex_user_cmpxchg_ok)
            ret = futex_lock_pi(uaddr, shared, 1, timeout, 0);
        break;
    case FUTEX_UNLOCK_PI:
        if (futex_user_cmpxchg_ok)
            ret = futex_unlock_pi(uaddr, shared);
        break;
    case FUTEX_TRYLOCK_PI:
        if (futex_user_cmpxchg_ok)
            ret = futex_lock_pi(uaddr, shared, 0, timeout, 1);
        break;
    case FUTEX_WAIT_REQUEUE_PI:
        if (futex_user_cmpxchg_ok)
            ret = futex_wait_requeue_pi(uaddr, shared, val, timeout, FUTEX_BITSET_MATCH_ANY,
                                        clockrt, uaddr2);
        break;
    case FUTEX_CMP_REQUEUE_PI:
        if (futex_user_cmpxchg_ok)
            ret = futex_requeue(uaddr, shared, uaddr2, (int)val, (int)val2, &val3, 1);
        break;
    }
    return ret;
}

// Every command but the plain wake and the wait without a time-out.
static __noinline long futex_call(u32 *uaddr, int op, u32 val, timespec *utime, u32 *uaddr2,
                                  u32 val3) {
    int cmd = op & FUTEX_CMD_MASK;
    ktime t, *tp = nullptr;
    u32 val2 = 0;
    if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
                  cmd == FUTEX_WAIT_REQUEUE_PI)) {
        timespec ts;
        if (copy_from_user(&ts, utime, sizeof(ts)))
            return -EFAULT;
        if (!timespec_valid(&ts))
            return -EINVAL;
        t = timespec_to_ktime(ts);
        if (cmd == FUTEX_WAIT)
            t = ktime_add_safe(ktime_get(), t);
        tp = &t;
    }
    // The requeue and wake-op forms pass a count in the time pointer.
    if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI ||
        cmd == FUTEX_WAKE_OP)
        val2 = (u32)(unsigned long)utime;
    return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

extern "C" long sys_futex(u32 *uaddr, int op, u32 val, timespec *utime, u32 *uaddr2, u32 val3) {
    int shared = !(op & FUTEX_PRIVATE_FLAG);
    switch (op & (FUTEX_CMD_MASK | FUTEX_CLOCK_REALTIME)) {
    case FUTEX_WAKE:
        return wake(uaddr, shared, (int)val, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT:
        if (!utime)
            return futex_wait_untimed(uaddr, shared, val, FUTEX_BITSET_MATCH_ANY);
        break;
    }
    return futex_call(uaddr, op, val, utime, uaddr2, val3);
}

static int __init futex_init(void) {
    u32 curval;
    // Address 0 is never mapped: a working compare-and-exchange faults.
    // (Called, not inlined: its fix-up entries must not point into the
    // start-up text, which is freed.)
    if (futex_cmpxchg_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
        futex_user_cmpxchg_ok = 1;
    for (futex_bucket &hb : futex_queues) {
        plist_head_init(&hb.chain);
        __spin_lock_init(&hb.lock, "&(&futex_queues[i].lock)->rlock");
    }
    return 0;
}
device_initcall(futex_init);
