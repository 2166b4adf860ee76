// Notifier chains: priority-ordered callback lists that one part of the
// kernel calls to tell others about an event (kernel/notifier.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/mutex.h>
#include <xumel/rwsem.h>
#include <xumel/spinlock.h>
#include <xumel/srcu.h>
#include <xumel/types.h>

// Lets code hook onto an event by linking an entry of its own into a chain, whose callbacks get
// the event's number and one data pointer. The four chain types keep the same list head and differ
// in its guard: a spinlock, a read-write semaphore, nothing, or a mutex with SRCU. A callback
// answers with a NOTIFY_ value, which can also carry an errno. A chain has to be initialised
// before the first entry is registered.
struct notifier_entry;
typedef int (*notifier_fn_t)(notifier_entry *nb, unsigned long event, void *data);

// Owned by the registrant. Higher priority runs first.
struct notifier_entry {
    notifier_fn_t notifier_call;
    // The link is inside the entry, so an entry can be on one chain at a time and must stay
    // allocated while it is there.
    notifier_entry *next;
    int priority;
};

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_BIT 0x8000
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_BIT)
// Read back as an errno this is 1 - 2 = -1, which is -EPERM.
#define NOTIFY_BAD (NOTIFY_STOP_BIT | 0x0002) // a veto

// An error as a listener's answer, and back: above 1, once the stop bit
// is masked, a result is the error 1 - value.
static inline int notifier_from_errno(int err) { return err ? NOTIFY_STOP_BIT | (NOTIFY_OK - err) : NOTIFY_OK; }
// For example -12 is packed as 0x8000 | 13 = 0x800D; here the stop bit goes, 13 is above
// NOTIFY_OK, and 1 - 13 gives -12. NOTIFY_DONE and NOTIFY_OK both give 0.
static inline int notifier_to_errno(int ret) {
    ret &= ~NOTIFY_STOP_BIT;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

struct atomic_notifier_chain {
    spinlock_t lock;
    notifier_entry *head;
};

struct blocking_notifier_chain {
    anon_rwsem rwsem;
    notifier_entry *head;
};

// With no lock of its own, the chain's users must keep changes and calls apart themselves.
struct raw_notifier_chain {
    notifier_entry *head;
};

struct srcu_notifier_chain {
    struct mutex mutex;
    srcu_struct srcu;
    notifier_entry *head;
};

// Takes the chain's own name because the lock's initialiser needs its address; the values follow
// the order of the fields.
#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED(&name.lock), nullptr }
#define BLOCKING_NOTIFIER_INIT(name) { __ANON_RWSEM_INITIALIZER(name.rwsem), nullptr }
#define RAW_NOTIFIER_INIT(name) { nullptr }

#define ATOMIC_NOTIFIER_HEAD(name) atomic_notifier_chain name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) blocking_notifier_chain name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) raw_notifier_chain name = RAW_NOTIFIER_INIT(name)

// Empties the list without looking at it, so use it only before the chain is shared.
static inline void atomic_init_notifier_head(atomic_notifier_chain *nh) {
    spin_lock_init(&nh->lock);
    nh->head = nullptr;
}
static inline void blocking_init_notifier_head(blocking_notifier_chain *nh) {
    init_anon_rwsem(&nh->rwsem);
    nh->head = nullptr;
}
static inline void raw_init_notifier_head(raw_notifier_chain *nh) { nh->head = nullptr; }

// Data handed to the die chain's callbacks.
struct exception_frame;
struct die_event_data {
    exception_frame *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};

// Die-chain events.
enum die_event : unsigned long {
    DIE_OOPS = 1,
    DIE_IABR_MATCH,
    DIE_DABR_MATCH,
    DIE_BPT,
    DIE_SSTEP,
};

extern "C" {
int atomic_notifier_chain_register(atomic_notifier_chain *nh, notifier_entry *nb);
int atomic_notifier_chain_unregister(atomic_notifier_chain *nh, notifier_entry *nb);
int atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v);

int blocking_notifier_chain_register(blocking_notifier_chain *nh, notifier_entry *nb);
int blocking_notifier_chain_cond_register(blocking_notifier_chain *nh, notifier_entry *nb);
int blocking_notifier_chain_unregister(blocking_notifier_chain *nh, notifier_entry *nb);
int blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v);

int raw_notifier_chain_register(raw_notifier_chain *nh, notifier_entry *nb);
int raw_notifier_chain_unregister(raw_notifier_chain *nh, notifier_entry *nb);
int raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v);

extern atomic_notifier_chain panic_notifier_list;

int die_chain_notify(unsigned long val, const char *str, exception_frame *regs, long err,
                     int trap, int sig);

void notify_idle(unsigned long val);
}
