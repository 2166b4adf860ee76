// Wait queues: locked lists of sleeping tasks (or callbacks) that an event
// wakes, and the hashed bit waits built on them (kernel/wait.cpp).
#pragma once

#include <xumel/errno.h>
#include <xumel/list.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct lock_class_key;

// Wake modes: the sleeping states a wake-up applies to.
#ifndef TASK_NORMAL
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#endif
#ifndef TASK_KILLABLE
#define TASK_KILLABLE (TASK_KILLABLE_FLAG | TASK_UNINTERRUPTIBLE)
#endif
// A timeout that never expires.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

#ifndef set_current_state
#define __set_current_state(s) (current->state = (s))
// The barrier orders the state store before the caller's condition test.
#define set_current_state(s)                      \
    do {                                          \
        current->state = (s);                     \
        __atomic_thread_fence(__ATOMIC_SEQ_CST);  \
    } while (0)
#endif

// Signal tests of a sleep. They must agree with the scheduler's, which
// does not let a task sleep killable with SIGKILL pending.
static inline bool task_sigpending_flag(task_struct *p) {
    return ti_flags_test((stack_thread_info *)p->stack, _TIF_SIGPENDING);
}
static inline bool task_sigkill_pending(task_struct *p) {
    return sigismember(&p->private_pending.signal, SIGKILL);
}
// Whether a pending signal ends a sleep in state: any signal for an
// interruptible sleep, SIGKILL for a killable one.
static inline bool sleep_interrupted_by_signal(long state, task_struct *p) {
    if (!(state & (TASK_INTERRUPTIBLE | TASK_KILLABLE_FLAG)))
        return false;
    if (!task_sigpending_flag(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || task_sigkill_pending(p);
}

#define WAIT_EXCLUSIVE 0x1

struct wait_queue;
typedef int (*wait_queue_func_t)(wait_queue *entry, unsigned mode, int wake_flags, void *key);

struct wait_queue {
    u32 wq_flags;
    void *waiter; // the sleeping task, or a wake function's own data
    wait_queue_func_t wake_fn;
    list_head wq_link; // linked to itself when not queued
};
typedef wait_queue wait_queue_t;

struct waitqueue_head {
    spinlock_t lock;
    list_head waiters;
};
typedef waitqueue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
    { __SPIN_LOCK_UNLOCKED(&(&q->lock)->rlock), { &(name).waiters, &(name).waiters } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

// The key a bit waiter sleeps on, and its entry with the key in front.
struct bit_wait_key {
    unsigned long *flags;
    int bit_nr;
};
struct bit_wait_entry {
    bit_wait_key key;
    wait_queue wait;
};

extern "C" {
void __init_waitqueue_head(wait_queue_head_t *q, const char *name, lock_class_key *key);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned mode, void *key);

// The scheduler's wake function (kernel/sched/core.cpp): wakes wait->waiter if
// its state matches mode.
int default_wake_function(wait_queue_t *wait, unsigned mode, int wake_flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int wake_flags, void *key);
// A datagram reader's (net/core/datagram.cpp): autoremove_wake_function for
// an unkeyed wake-up and for a readable or error one.
int receiver_wake_function(wait_queue_t *wait, unsigned mode, int wake_flags, void *key);
int wake_bit_function(wait_queue_t *wait, unsigned mode, int wake_flags, void *key);

// Wakes the waiters whose state matches mode: every non-exclusive one at
// the front, then nr_exclusive exclusive ones (0: all).
void __wake_up(wait_queue_head_t *q, unsigned mode, int nr_exclusive, void *key);
void __wake_up_sync_key(wait_queue_head_t *q, unsigned mode, int nr_exclusive, void *key);
// __wake_up_sync_key(q, mode, 1, nullptr) of a queue the caller found active.
void __wake_up_sync_active(wait_queue_head_t *q, unsigned mode);
void __wake_up_sync(wait_queue_head_t *q, unsigned mode, int nr_exclusive);
// The caller holds q->lock.
void wait_queue_wake_walk(wait_queue_head_t *q, unsigned mode, int nr_exclusive, int wake_flags,
                          void *key);

// wait_queue_wake_walk in line. The next entry is fetched first: a wake
// function may unlink its own entry. Non-exclusive entries never use up
// the count, nor do exclusive ones whose wake function woke nobody.
static __always_inline void wait_queue_wake_walk_in_line(wait_queue_head_t *q, unsigned mode,
                                                         int nr_exclusive, int wake_flags,
                                                         void *key) {
    list_head *pos = q->waiters.next;
    while (pos != &q->waiters) {
        list_head *next = pos->next;
        wait_queue_t *w = list_entry(pos, wait_queue_t, wq_link);
        u32 flags = w->wq_flags;
        // A count of 1 known at the call ends the walk at the first
        // exclusive waiter woken with no count kept, a loop that keeps a
        // register less.
        if (w->wake_fn(w, mode, wake_flags, key) && (flags & WAIT_EXCLUSIVE) &&
            ((__builtin_constant_p(nr_exclusive) && nr_exclusive == 1) || !--nr_exclusive))
            break;
        pos = next;
    }
}

void wait_queue_wake_locked(wait_queue_head_t *q, unsigned mode);

// add_wait_queue and remove_wait_queue in line, for a wait that queues its
// entry once a call (the child-exit wait). The removal leaves the entry's
// links poisoned.
#define WAIT_LINK_POISON1 ((list_head *)0x00100100)
#define WAIT_LINK_POISON2 ((list_head *)0x00200200)
static __always_inline void wait_unlink_poisoned(wait_queue_t *w) {
    list_del(&w->wq_link);
    w->wq_link.next = WAIT_LINK_POISON1;
    w->wq_link.prev = WAIT_LINK_POISON2;
}
static __always_inline void add_wait_queue_in_line(wait_queue_head_t *q, wait_queue_t *wait) {
    wait->wq_flags = 0; // the exclusive mark is its only flag
    irq_spin_guard g(&q->lock);
    list_add(&wait->wq_link, &q->waiters);
}
static __always_inline void remove_wait_queue_in_line(wait_queue_head_t *q, wait_queue_t *wait) {
    irq_spin_guard g(&q->lock);
    wait_unlink_poisoned(wait);
}

wait_queue_head_t *bit_waitqueue(void *word, int bit);
void __wake_up_bit(wait_queue_head_t *q, void *word, int bit);
void wake_up_bit(void *word, int bit);
int __wait_on_bit(wait_queue_head_t *q, bit_wait_entry *e, int (*action)(void *), unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode);
int __wait_on_bit_lock(wait_queue_head_t *q, bit_wait_entry *e, int (*action)(void *),
                       unsigned mode);
int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode);

// Old-style sleeps: the caller must itself hold off the wake-up race.
long sleep_on(wait_queue_head_t *q);
long sleep_on_timeout(wait_queue_head_t *q, long timeout);
long interruptible_sleep_on(wait_queue_head_t *q);
long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout);

long schedule_timeout(long timeout);
}

#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)

#define wake_up(q) __wake_up((q), TASK_NORMAL, 1, nullptr)
#define wake_up_nr(q, nr) __wake_up((q), TASK_NORMAL, (nr), nullptr)
#define wake_up_all(q) __wake_up((q), TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(q) __wake_up((q), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(q) __wake_up((q), TASK_INTERRUPTIBLE, 0, nullptr)

static inline void init_waitqueue_entry(wait_queue_t *w, task_struct *p) {
    w->wq_flags = 0;
    w->waiter = p;
    w->wake_fn = default_wake_function;
    INIT_LIST_HEAD(&w->wq_link);
}
static inline void init_waitqueue_func_entry(wait_queue_t *w, wait_queue_func_t fn) {
    w->wq_flags = 0;
    w->waiter = nullptr;
    w->wake_fn = fn;
    INIT_LIST_HEAD(&w->wq_link);
}

// A bit waiter of the current task on bit of word.
static inline void bit_wait_entry_init(bit_wait_entry *e, void *word, int bit) {
    e->key.flags = (unsigned long *)word;
    e->key.bit_nr = bit;
    e->wait.wq_flags = 0;
    e->wait.waiter = current;
    e->wait.wake_fn = wake_bit_function;
    INIT_LIST_HEAD(&e->wait.wq_link);
}

#define DEFINE_WAIT_FUNC(name, fn) \
    wait_queue_t name = { 0, current, fn, { &(name).wq_link, &(name).wq_link } }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

static inline bool waitqueue_active(const wait_queue_head_t *q) {
    return q->waiters.next != &q->waiters;
}

// Sleeps in state on q until cond() holds. Returns 0, or -ERESTARTSYS when
// a signal the state lets through ended the sleep.
template <typename Cond>
static inline int __wait_event_state(wait_queue_head_t *q, int state, Cond cond) {
    int ret = 0;
    DEFINE_WAIT(w);
    for (;;) {
        prepare_to_wait(q, &w, state);
        if (cond())
            break;
        if (sleep_interrupted_by_signal(state, current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(q, &w);
    return ret;
}

#define wait_event(wq, condition)                                                      \
    do {                                                                               \
        if (!(condition))                                                              \
            (void)__wait_event_state(&(wq), TASK_UNINTERRUPTIBLE,                     \
                                     [&]() -> bool { return (condition); });           \
    } while (0)
#define wait_event_interruptible(wq, condition)                                        \
    ((condition) ? 0                                                                   \
                 : __wait_event_state(&(wq), TASK_INTERRUPTIBLE,                       \
                                      [&]() -> bool { return (condition); }))
#define wait_event_killable(wq, condition)                                             \
    ((condition) ? 0                                                                   \
                 : __wait_event_state(&(wq), TASK_KILLABLE,                            \
                                      [&]() -> bool { return (condition); }))
