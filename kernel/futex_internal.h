// What the futex files share: keys, the hash buckets and their waiters,
// the PI state, and the steps the priority-inheriting commands take from
// the plain ones (kernel/futex.cpp, kernel/futex_pi.cpp).
#pragma once

#include <xumel/futex.h>
#include <xumel/hrtimer.h>
#include <xumel/list.h>
#include <xumel/plist.h>
#include <xumel/rtmutex.h>
#include <xumel/spinlock.h>

// Calls this directory's files make of each other, beside those of <xumel/futex.h>.
extern "C" {
// Wakes up to nr_wake waiters of the word at uaddr whose bit set meets
// bitset; the number woken, or an error.
int futex_wake(u32 *uaddr, int shared, int nr_wake, u32 bitset);
// When a task gives up its address space: the robust list's futexes get
// the owner-died bit and a waiter each; the PI states it owns are
// released.
void futex_exit_robust_list(task_struct *tsk);
void futex_exit_pi_list(task_struct *tsk);
// The task's spare PI state, at its end.
void futex_pi_spare_free(task_struct *tsk);
}


// The type bits of a key's offset word.
#define FUT_OFF_INODE 1    // ptr is the file's inode, word the page index
#define FUT_OFF_MMSHARED 2 // ptr is the address space, word the page address

// Names one futex across address spaces: two keys match when all three
// words are equal.
struct futex_key {
    unsigned long word; // page address, or page index in the file
    void *ptr;          // address space or inode
    u32 offset;         // in-page offset plus the type bits
};

static inline bool futex_key_match(const futex_key &a, const futex_key &b) {
    return a.word == b.word && a.ptr == b.ptr && a.offset == b.offset;
}

#define FUTEX_KEY_INIT { 0, nullptr, 0 }

struct futex_pi_state;

// A waiter, on the waiting task's stack.
struct futex_q {
    plist_node list;          // in the bucket chain
    task_struct *task;
    spinlock_t *lock_ptr;     // the bucket lock that guards it; null once woken
    futex_key key;
    futex_pi_state *pi_state;
    rt_mutex_waiter *rt_waiter;  // wait-requeue-PI only
    futex_key *requeue_pi_key;   // the target wait-requeue-PI expects
    u32 bitset;
};

struct futex_bucket {
    spinlock_t lock;
    plist_head chain;
};

// An rt mutex owned on behalf of the task the user word names.
struct futex_pi_state {
    list_head list; // in the owner's futex_pi_list
    rt_mutex pi_mutex;
    task_struct *owner; // null after the owner died
    atomic_t refcount;
    futex_key key;
};
static_assert(sizeof(futex_pi_state) == 64);

enum futex_access { VERIFY_READ = 0, VERIFY_WRITE = 1 };

extern "C" {
// The in-kernel compare-and-exchange on user words works; the PI and
// robust operations need it.
extern int futex_user_cmpxchg_ok;

int futex_get_key(u32 *uaddr, int shared, futex_key *key, futex_access rw);
void futex_drop_key(futex_key *key);
void futex_key_ref(futex_key *key);
futex_bucket *futex_hash(const futex_key *key);

// Gets the key, locks its bucket and compares the word with val: 0 with the
// bucket locked and the key held, or the error with neither.
int futex_wait_setup(u32 *uaddr, u32 val, int shared, futex_q *q, futex_bucket **hb);
// Queueing for a wait: the bucket is locked and unlocked here.
futex_bucket *futex_queue_lock(futex_q *q);
void futex_queue_unlock_abort(futex_bucket *hb);
void futex_queue(futex_q *q, futex_bucket *hb);
// Unqueues a waiter that the waker did not: 1 when it was still queued.
int futex_unqueue(futex_q *q);
void futex_wake_one(futex_q *q);
void futex_unqueue_locked(futex_q *q);
// Queues, sleeps until woken, the timer fired or a signal came.
void futex_wait_queue(futex_bucket *hb, futex_q *q, hrtimer_sleep_record *timeout);
// Locks the two buckets, lower address first (one lock when equal).
void futex_double_lock(futex_bucket *a, futex_bucket *b);
void futex_double_unlock(futex_bucket *a, futex_bucket *b);
// Faults in the page at uaddr for writing: 0 or the error.
int futex_fault_in_writable(u32 *uaddr);
// The word's value with page faults disabled: 0 or -EFAULT.
int futex_get_value_locked(u32 *dest, u32 *uaddr);
int futex_cmpxchg_value_locked(u32 *curval, u32 *uaddr, u32 uval, u32 newval);
// The absolute-time sleeper of a futex wait, armed by futex_wait_queue.
void futex_timeout_setup(hrtimer_sleep_record *to, int clock, ktime abs, unsigned long slack);

// PI commands (kernel/futex_pi.cpp).
int futex_lock_pi(u32 *uaddr, int shared, int detect, ktime *time, int trylock);
int futex_unlock_pi(u32 *uaddr, int shared);
int futex_wait_requeue_pi(u32 *uaddr, int shared, u32 val, ktime *abs_time, u32 bitset,
                          int clockrt, u32 *uaddr2);
int futex_requeue(u32 *uaddr1, int shared, u32 *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi);
// The spare PI state: 0 or -ENOMEM.
int futex_pi_spare_refill(void);
void futex_pi_state_put(futex_pi_state *pi_state);
void futex_pi_state_get(futex_pi_state *pi_state);
// The PI state of the futex whose word holds uval (bucket lock held).
int futex_pi_lookup_state(u32 uval, futex_bucket *hb, futex_key *key, futex_pi_state **ps);
// Under both bucket locks: takes uaddr2 for the top waiter of the first
// key when it can. 1 when the waiter was handed the lock and woken, 0 with
// the PI state in *ps when it has to wait, or an error (-EFAULT, -EAGAIN:
// the caller faults in or yields and starts over).
int futex_proxy_trylock_atomic(u32 *uaddr2, futex_bucket *hb1, futex_bucket *hb2,
                               futex_key *key1, futex_key *key2, futex_pi_state **ps,
                               int set_waiters);
// The requeued waiter took the lock: it gets key2 and the second bucket's
// lock, and is woken.
void futex_requeue_pi_wake(futex_q *q, futex_key *key, futex_bucket *hb);
}
