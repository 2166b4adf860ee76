// Wait queues: heads and entries, the wake-up walk, the hashed bit waits
// and the old-style sleeps.
#include <asm/keeping_call.h>
#include <xumel/bitops.h>
#include <xumel/compiler.h>
#include <xumel/list.h>
#include <xumel/mm.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>
#include <xumel/export.h>
#include "kernel_internal.h"

static inline void wait_link_self(wait_queue_t *w) { INIT_LIST_HEAD(&w->wq_link); }
static inline bool wait_linked(const wait_queue_t *w) {
    return READ_ONCE(w->wq_link.next) != &w->wq_link;
}
static inline void wait_unlink_self(wait_queue_t *w) {
    list_del(&w->wq_link);
    wait_link_self(w);
}
static inline void __add_wait_queue(wait_queue_head_t *q, wait_queue_t *w) {
    list_add(&w->wq_link, &q->waiters);
}
static inline void __add_wait_queue_tail(wait_queue_head_t *q, wait_queue_t *w) {
    list_add_tail(&w->wq_link, &q->waiters);
}

extern "C" void __init_waitqueue_head(wait_queue_head_t *q, const char *name, lock_class_key *key) {
    __spin_lock_init(&q->lock, "&(&q->lock)->rlock");
    INIT_LIST_HEAD(&q->waiters);
}

extern "C" void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
    add_wait_queue_in_line(q, wait);
}

extern "C" void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait) {
    wait->wq_flags = WAIT_EXCLUSIVE;
    irq_spin_guard g(&q->lock);
    __add_wait_queue_tail(q, wait);
}

extern "C" void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
    remove_wait_queue_in_line(q, wait);
}

// The state is set after queueing, so a wake-up that follows the waker's
// condition change finds the entry and cannot be lost. One processor, and
// interrupts off under the queue lock: nothing sees the state before the
// release, and the compiler barrier keeps its store before the caller's
// test of the condition (a fence would cost a sync).
static inline void wait_state_set(int state) {
    __set_current_state(state);
    barrier();
}

extern "C" void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state) {
    wait->wq_flags = 0; // the exclusive mark is its only flag
    irq_spin_guard g(&q->lock);
    if (!wait_linked(wait))
        __add_wait_queue(q, wait);
    wait_state_set(state);
}

extern "C" void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state) {
    wait->wq_flags = WAIT_EXCLUSIVE;
    irq_spin_guard g(&q->lock);
    if (!wait_linked(wait))
        __add_wait_queue_tail(q, wait);
    wait_state_set(state);
}

// Both link words are read without the lock: an entry a wake function
// already unlinked points at itself in both.
extern "C" void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) {
    __set_current_state(TASK_RUNNING);
    if (READ_ONCE(wait->wq_link.next) != &wait->wq_link ||
        READ_ONCE(wait->wq_link.prev) != &wait->wq_link) {
        irq_spin_guard g(&q->lock);
        wait_unlink_self(wait);
    }
}

// An exclusive waiter that gives up after a wake-up chose it passes that
// wake-up on to the next exclusive waiter.
extern "C" void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned mode,
                                     void *key) {
    __set_current_state(TASK_RUNNING);
    irq_spin_guard g(&q->lock);
    if (wait_linked(wait))
        wait_unlink_self(wait);
    else if (waitqueue_active(q))
        wait_queue_wake_locked_key(q, mode, key);
}
EXPORT_KSYM(abort_exclusive_wait);

extern "C" int wake_bit_function(wait_queue_t *wait, unsigned mode, int wake_flags, void *arg) {
    bit_wait_key *key = (bit_wait_key *)arg;
    bit_wait_entry *e = container_of(wait, bit_wait_entry, wait);
    if (e->key.flags != key->flags || e->key.bit_nr != key->bit_nr ||
        test_bit(key->bit_nr, key->flags))
        return 0;
    return autoremove_wake_function(wait, mode, wake_flags, arg);
}

// Head lock held.
extern "C" void wait_queue_wake_walk(wait_queue_head_t *q, unsigned mode, int nr_exclusive,
                                     int wake_flags, void *key) {
    wait_queue_wake_walk_in_line(q, mode, nr_exclusive, wake_flags, key);
}

// A queue seen empty has nobody to wake: a waiter queues itself before it
// tests its condition, which the waker changed before looking here. One
// processor: the compiler barrier orders the two.
static inline bool wake_nobody(wait_queue_head_t *q) {
    barrier();
    return !waitqueue_active(q);
}

// In line in each wake-up call: a call of its own would add a frame to
// the walk's (the compiler makes no tail calls here).
static __always_inline void wake_walk_locked(wait_queue_head_t *q, unsigned mode,
                                                       int nr_exclusive, int wake_flags,
                                                       void *key) {
    irq_spin_guard g(&q->lock);
    wait_queue_wake_walk(q, mode, nr_exclusive, wake_flags, key);
}

extern "C" void __wake_up(wait_queue_head_t *q, unsigned mode, int nr_exclusive, void *key) {
    if (!wake_nobody(q))
        wake_walk_locked(q, mode, nr_exclusive, WAKE_SYNC, key);
}

extern "C" void __wake_up_sync_key(wait_queue_head_t *q, unsigned mode, int nr_exclusive,
                                   void *key) {
    if (q && !wake_nobody(q))
        wake_walk_locked(q, mode, nr_exclusive, nr_exclusive ? WAKE_SYNC : 0, key);
}

// __wake_up_sync_active is the scheduler's (kernel/sched/core.cpp): its
// walk has the usual wake function in line.

extern "C" void __wake_up_sync(wait_queue_head_t *q, unsigned mode, int nr_exclusive) {
    __wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}

extern "C" void wait_queue_wake_locked(wait_queue_head_t *q, unsigned mode) {
    wait_queue_wake_walk(q, mode, 1, 0, nullptr);
}

extern "C" void wait_queue_wake_locked_key(wait_queue_head_t *q, unsigned mode, void *key) {
    wait_queue_wake_walk(q, mode, 1, 0, key);
}

// Bit waits. A word's queue is in the hashed table of the zone holding its
// page. Words without a page in the page array (outside the linear map:
// vmalloc and module memory) and all words before the zones' tables exist
// hash into a small table of their own.
#define BIT_WAIT_SHARED_BITS 4
static wait_queue_head_t bit_wait_shared[1 << BIT_WAIT_SHARED_BITS];
static bool bit_wait_shared_ready;

static unsigned long bit_wait_hash(void *word, int bit, unsigned long bits) {
    u32 val = ((u32)(unsigned long)word * 32) | (u32)bit;
    return (u32)(val * 0x9e370001u) >> (32 - bits);
}

static const zone *bit_wait_zone(const void *word) {
    unsigned long va = (unsigned long)word;
    if (!mem_map || va < PAGE_OFFSET || va >= (unsigned long)high_memory)
        return nullptr;
    return page_zone(virt_to_page(word));
}

static __noinline __cold void bit_wait_shared_init(void) {
    irq_off_guard g;
    if (!bit_wait_shared_ready) {
        for (auto &q : bit_wait_shared)
            init_waitqueue_head(&q);
        WRITE_ONCE(bit_wait_shared_ready, true);
    }
}

static inline wait_queue_head_t *bit_queue(void *word, int bit) {
    const zone *z = bit_wait_zone(word);
    if (likely(z && z->wait_table && z->wait_table_bits))
        return &z->wait_table[bit_wait_hash(word, bit, z->wait_table_bits)];
    if (!READ_ONCE(bit_wait_shared_ready))
        bit_wait_shared_init();
    return &bit_wait_shared[bit_wait_hash(word, bit, BIT_WAIT_SHARED_BITS)];
}

extern "C" wait_queue_head_t *bit_waitqueue(void *word, int bit) { return bit_queue(word, bit); }

extern "C" void __wake_up_bit(wait_queue_head_t *q, void *word, int bit) {
    bit_wait_key key = { (unsigned long *)word, bit };
    if (waitqueue_active(q))
        __wake_up(q, TASK_NORMAL, 1, &key);
}

static __noinline void wake_up_bit_queue(wait_queue_head_t *q, void *word, int bit) {
    bit_wait_key key = { (unsigned long *)word, bit };
    __wake_up(q, TASK_NORMAL, 1, &key);
}

static __noinline void wake_up_bit_other(void *word, int bit) {
    wait_queue_head_t *q = bit_queue(word, bit);
    if (waitqueue_active(q))
        wake_up_bit_queue(q, word, bit);
}

// Nobody waiting is the common case: the zone's queue tested with no
// frame, the calls keeping calls (this target makes no tail calls).
extern "C" void wake_up_bit(void *word, int bit) {
    const zone *z = bit_wait_zone(word);
    if (likely(z && z->wait_table && z->wait_table_bits)) {
        wait_queue_head_t *q = &z->wait_table[bit_wait_hash(word, bit, z->wait_table_bits)];
        if (unlikely(waitqueue_active(q)))
            keeping_call(wake_up_bit_queue, q, word, bit);
        return;
    }
    keeping_call(wake_up_bit_other, word, bit);
}

extern "C" int __wait_on_bit(wait_queue_head_t *q, bit_wait_entry *e, int (*action)(void *),
                             unsigned mode) {
    int ret = 0;
    do {
        prepare_to_wait(q, &e->wait, mode);
        if (test_bit(e->key.bit_nr, e->key.flags))
            ret = action(e->key.flags);
    } while (test_bit(e->key.bit_nr, e->key.flags) && !ret);
    finish_wait(q, &e->wait);
    return ret;
}

extern "C" int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode) {
    bit_wait_entry e;
    bit_wait_entry_init(&e, word, bit);
    return __wait_on_bit(bit_waitqueue(word, bit), &e, action, mode);
}

extern "C" int __wait_on_bit_lock(wait_queue_head_t *q, bit_wait_entry *e, int (*action)(void *),
                                  unsigned mode) {
    do {
        prepare_to_wait_exclusive(q, &e->wait, mode);
        if (test_bit(e->key.bit_nr, e->key.flags)) {
            int ret = action(e->key.flags);
            if (ret) {
                abort_exclusive_wait(q, &e->wait, mode, &e->key);
                return ret;
            }
        }
    } while (test_and_set_bit(e->key.bit_nr, e->key.flags));
    finish_wait(q, &e->wait);
    return 0;
}

extern "C" int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *),
                                            unsigned mode) {
    bit_wait_entry e;
    bit_wait_entry_init(&e, word, bit);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &e, action, mode);
}

// Old-style sleeps: the entry goes on the queue with interrupts off, and
// they stay off until the task is asleep.
static long sleep_on_queue(wait_queue_head_t *q, int state, long timeout) {
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    __set_current_state(state);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue(q, &wait);
    spin_unlock(&q->lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&q->lock);
    wait_unlink_poisoned(&wait);
    spin_unlock_irqrestore(&q->lock, flags);
    return timeout;
}

extern "C" long sleep_on(wait_queue_head_t *q) {
    return sleep_on_queue(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_KSYM(sleep_on);
extern "C" long sleep_on_timeout(wait_queue_head_t *q, long timeout) {
    return sleep_on_queue(q, TASK_UNINTERRUPTIBLE, timeout);
}
EXPORT_KSYM(sleep_on_timeout);
extern "C" long interruptible_sleep_on(wait_queue_head_t *q) {
    return sleep_on_queue(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_KSYM(interruptible_sleep_on);
extern "C" long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout) {
    return sleep_on_queue(q, TASK_INTERRUPTIBLE, timeout);
}
EXPORT_KSYM(interruptible_sleep_on_timeout);
