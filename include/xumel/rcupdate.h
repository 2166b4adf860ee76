// Read-copy update: grace periods after which no reader still sees an
// unlinked object (kernel/rcupdate.cpp).
#pragma once

#include <xumel/compiler.h>

// Queued for a callback after a grace period.
struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *head);
};

extern "C" {
void synchronize_sched(void);
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
}

// Read sections: one processor without preemption, so only the compiler
// must not move accesses across them.
static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }

// Publishes p at *slot after the stores that set it up.
#define rcu_assign_pointer(slot, p)                              \
    do {                                                         \
        __atomic_thread_fence(__ATOMIC_RELEASE);                 \
        (slot) = (p);                                            \
    } while (0)
#define rcu_dereference(p) READ_ONCE(p)
