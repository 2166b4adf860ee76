// Read-copy update: readers use shared data without locks; writers defer
// freeing what they unlinked until a grace period has passed
// (kernel/rcupdate.cpp).
#pragma once

#include <xumel/compiler.h>

// Queued for a callback after a grace period.
struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *head);
};

struct notifier_entry;

extern "C" {
// The sched flavour (call_rcu is the same): quiescent at a context switch,
// a tick from user mode and a tick from the idle loop.
void call_rcu_sched(rcu_head *head, void (*func)(rcu_head *head));
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
// The bh flavour: also quiescent when softirq processing completes.
void call_rcu_bh(rcu_head *head, void (*func)(rcu_head *head));

// Wait until every callback queued before the call has run.
void rcu_barrier_sched(void);
void rcu_barrier(void);
void rcu_barrier_bh(void);

// One processor, never preempted: whoever can block is outside every read
// section, and no other task is inside one, so these return at once.
void synchronize_sched(void);
void synchronize_rcu(void);
void synchronize_rcu_bh(void);
void synchronize_rcu_expedited(void);

long rcu_batches_completed(void);
long rcu_batches_completed_sched(void);
long rcu_batches_completed_bh(void);

void rcu_init_boot(void);
void rcu_mark_scheduler_running(void);
extern int rcu_sched_started;
}

// Read sections cost nothing: kernel code is never preempted, so only the
// compiler must not move accesses across them.
static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }
static inline void rcu_read_lock_bh(void) { barrier(); }
static inline void rcu_read_unlock_bh(void) { barrier(); }
static inline void rcu_read_lock_sched(void) { barrier(); }
static inline void rcu_read_unlock_sched(void) { barrier(); }

// Publishes p at *slot after the stores that set it up (the readers are
// on this one processor: the compiler's order is enough).
#define rcu_assign_pointer(slot, p)                              \
    do {                                                         \
        barrier();                                               \
        (slot) = (p);                                            \
    } while (0)
#define rcu_dereference(p) READ_ONCE(p)
