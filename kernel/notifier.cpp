// Notifier chains: the atomic, blocking, raw and SRCU flavours, and the
// core's panic, die, idle and reboot chains.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/notifier.h>
#include <xumel/rcupdate.h>
#include <xumel/reboot.h>
#include <xumel/vmalloc.h>

#include "notifier_internal.h"

// In front of the first block of lower priority: equal priorities keep
// their registration order.
static int notifier_chain_register(notifier_entry **nl, notifier_entry *n) {
    // nl points at a link, not at an entry, so inserting at the head and in the middle is the same
    // store. With priorities 10, 5, 5, 0 on the chain, a new 5 passes the first three and lands
    // before the 0. n must not be on the chain yet: nothing here looks for it, and linking it
    // twice would corrupt the list.
    while (*nl && n->priority <= (*nl)->priority)
        nl = &(*nl)->next;
    n->next = *nl;
    // n->next is filled in before this store, since a walk without the lock can reach n at once
    // and follow its next pointer.
    WRITE_ONCE(*nl, n);
    return 0;
}

// As above, but not when n is already on the chain before its place.
static int notifier_chain_cond_register(notifier_entry **nl, notifier_entry *n) {
    while (*nl && n->priority <= (*nl)->priority) {
        // An entry already on the chain with the same priority is met before the loop ends, as the
        // loop passes equal priorities. The result is 0 here too, so the caller can't tell a
        // duplicate from a new registration.
        if (*nl == n)
            return 0;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    WRITE_ONCE(*nl, n);
    return 0;
}

static int notifier_chain_unregister(notifier_entry **nl, notifier_entry *n) {
    for (; *nl; nl = &(*nl)->next) {
        if (*nl == n) {
            // Entries are matched by address alone. n->next is left as it was, so a walk that is
            // standing on n still finds the rest of the chain.
            WRITE_ONCE(*nl, n->next);
            return 0;
        }
    }
    return -ENOENT;
}

// Calls up to nr_to_call blocks (-1: all) and stops at a result with the
// stop bit. The next block is read before the call: a callback may
// unregister itself.
static int notifier_chain_walk(notifier_entry **nl, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls) {
    // The result for an empty chain or for nr_to_call 0.
    int ret = NOTIFY_DONE;
    notifier_entry *nb = READ_ONCE(*nl);
    // A limit of 2 counts 2, 1, 0 and ends the loop; -1 starts below zero and moves away from it,
    // so the end of the chain stops the walk instead.
    while (nb && nr_to_call) {
        notifier_entry *next = READ_ONCE(nb->next);
        ret = nb->notifier_call(nb, val, v);
        // Counted before the stop test, so the block that stops the walk is included.
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_BIT)
            break;
        nb = next;
        nr_to_call--;
    }
    // Only the last callback's result is returned, with its stop bit still set; earlier results
    // are dropped.
    return ret;
}

// Atomic chains: changes under the spin lock, walks without it.

extern "C" int atomic_notifier_chain_register(atomic_notifier_chain *nh, notifier_entry *n) {
    irq_spin_guard g(&nh->lock);
    return notifier_chain_register(&nh->head, n);
}

extern "C" int atomic_notifier_chain_unregister(atomic_notifier_chain *nh, notifier_entry *n) {
    int ret;
    {
        // The inner scope ends the guard before synchronize_sched, which can sleep and so must not
        // run under a spin lock.
        irq_spin_guard g(&nh->lock);
        ret = notifier_chain_unregister(&nh->head, n);
    }
    synchronize_sched();
    return ret;
}

extern "C" int __atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v,
                                            int nr_to_call, int *nr_calls) {
    return notifier_chain_walk(&nh->head, val, v, nr_to_call, nr_calls);
}

extern "C" int atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v) {
    return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// Blocking chains: the semaphore, except while only the start-up thread runs.

extern "C" int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier_entry *n) {
    // The semaphore can sleep, which start-up code can't always do; every state before
    // SYSTEM_RUNNING takes the direct path.
    if (unlikely(system_state < SYSTEM_RUNNING))
        return notifier_chain_register(&nh->head, n);
    anon_down_write(&nh->rwsem);
    int ret = notifier_chain_register(&nh->head, n);
    anon_up_write(&nh->rwsem);
    return ret;
}

extern "C" int blocking_notifier_chain_cond_register(blocking_notifier_chain *nh,
                                                     notifier_entry *n) {
    // Unlike the plain registration, this one takes the semaphore in every system state.
    anon_down_write(&nh->rwsem);
    int ret = notifier_chain_cond_register(&nh->head, n);
    anon_up_write(&nh->rwsem);
    return ret;
}

extern "C" int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier_entry *n) {
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    anon_down_write(&nh->rwsem);
    int ret = notifier_chain_unregister(&nh->head, n);
    anon_up_write(&nh->rwsem);
    return ret;
}

extern "C" int __blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val,
                                              void *v, int nr_to_call, int *nr_calls) {
    // An empty chain is the common case: leave the semaphore alone.
    if (!READ_ONCE(nh->head))
        return NOTIFY_DONE;
    // The walk reads the head again under the semaphore, so the test above decides only whether to
    // enter. Callbacks run with the semaphore held for reading: one that registers or unregisters
    // on this same chain through the semaphore would wait for its own walk.
    anon_down_read(&nh->rwsem);
    int ret = notifier_chain_walk(&nh->head, val, v, nr_to_call, nr_calls);
    anon_up_read(&nh->rwsem);
    return ret;
}

extern "C" int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val,
                                            void *v) {
    return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// Raw chains: the caller provides all exclusion.

extern "C" int raw_notifier_chain_register(raw_notifier_chain *nh, notifier_entry *n) {
    return notifier_chain_register(&nh->head, n);
}

extern "C" int raw_notifier_chain_unregister(raw_notifier_chain *nh, notifier_entry *n) {
    // No grace period follows, so the caller must know that no walk is still using n before
    // freeing it.
    return notifier_chain_unregister(&nh->head, n);
}

extern "C" int __raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v,
                                         int nr_to_call, int *nr_calls) {
    return notifier_chain_walk(&nh->head, val, v, nr_to_call, nr_calls);
}

extern "C" int raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v) {
    return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// SRCU chains: changes under the mutex, walks inside a read section.

extern "C" void srcu_init_notifier_head(srcu_notifier_chain *nh) {
    __mutex_init(&nh->mutex, "&nh->mutex", nullptr);
    // Setting up the SRCU state can fail, and this function has no result to report that with.
    if (init_srcu_struct(&nh->srcu) < 0)
        BUG();
    nh->head = nullptr;
}

extern "C" int srcu_notifier_chain_register(srcu_notifier_chain *nh, notifier_entry *n) {
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n);
    mutex_unlock(&nh->mutex);
    return ret;
}

extern "C" int srcu_notifier_chain_unregister(srcu_notifier_chain *nh, notifier_entry *n) {
    // The early path skips the grace period as well as the mutex.
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    // Waits with the mutex already released, so other changes can go ahead meanwhile. A callback
    // must not unregister from its own chain this way: the wait would include the read section it
    // is running in.
    synchronize_srcu(&nh->srcu);
    return ret;
}

extern "C" int __srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v,
                                          int nr_to_call, int *nr_calls) {
    // idx records which set of reader counts was entered and must go back to the matching unlock.
    // Callbacks may sleep inside this section.
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_chain_walk(&nh->head, val, v, nr_to_call, nr_calls);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

extern "C" int srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v) {
    return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// The core's chains.

extern "C" {
// panic walks this chain with value 0 and the formatted message as data.
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
EXPORT_KSYM(panic_notifier_list);
ATOMIC_NOTIFIER_HEAD(die_chain);
ATOMIC_NOTIFIER_HEAD(idle_chain);
BLOCKING_NOTIFIER_HEAD(reboot_chain);
}

extern "C" int die_chain_notify(unsigned long val, const char *str, exception_frame *regs,
                                long err, int trap, int sig) {
    // The record lives on this stack frame, so callbacks must not keep a pointer to it after they
    // return.
    die_event_data args = { .regs = regs, .str = str, .err = err, .trapnr = trap, .signr = sig };
    return atomic_notifier_call_chain(&die_chain, val, &args);
}

extern "C" int register_die_notifier(notifier_entry *nb) {
    // Done before the block is published: a callback in vmalloc memory must be mapped in every
    // page table first, or calling it while a fault is being handled could fault again.
    vmalloc_sync_all();
    return atomic_notifier_chain_register(&die_chain, nb);
}

extern "C" int unregister_die_notifier(notifier_entry *nb) {
    // Can sleep, through the grace period in the atomic unregistration.
    return atomic_notifier_chain_unregister(&die_chain, nb);
}

// A callback can end the walk with the stop bit, but its result goes no further.
extern "C" void notify_idle(unsigned long val) { atomic_notifier_call_chain(&idle_chain, val, nullptr); }
EXPORT_KSYM(notify_idle);

extern "C" int register_idle_notifier(notifier_entry *nb) {
    return atomic_notifier_chain_register(&idle_chain, nb);
}

extern "C" int unregister_idle_notifier(notifier_entry *nb) {
    return atomic_notifier_chain_unregister(&idle_chain, nb);
}

extern "C" int register_reboot_notifier(notifier_entry *nb) {
    return blocking_notifier_chain_register(&reboot_chain, nb);
}

extern "C" int unregister_reboot_notifier(notifier_entry *nb) {
    return blocking_notifier_chain_unregister(&reboot_chain, nb);
}
