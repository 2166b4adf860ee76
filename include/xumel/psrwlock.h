// Priority-sifting reader-writer lock: readers of four execution classes
// take it with one compare-and-swap; a contended writer shuts the reader
// classes out one by one. The fast paths are inlined by the lock's users;
// the slow paths live in lib/psrwlock.cpp.
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct task_struct;
struct lock_class_key;

// Reader and writer execution classes.
enum psrw_prio : u32 {
    PSR_PTHREAD = 0,  // preemptible thread
    PSR_NPTHREAD = 1, // non-preemptible thread
    PSR_BH = 2,       // softirq handler
    PSR_IRQ = 3,      // hardware-interrupt handler
    PSRW_NR_PRIO = 4,
};

// Reader-class masks for the declaration of allowed readers.
constexpr u32 PSR_PTHREAD_MASK = 1u << PSR_PTHREAD;
constexpr u32 PSR_NPTHREAD_MASK = 1u << PSR_NPTHREAD;
constexpr u32 PSR_BH_MASK = 1u << PSR_BH;
constexpr u32 PSR_IRQ_MASK = 1u << PSR_IRQ;

// Uncontended word.
constexpr u32 UC_WRITER = 0x1;      // held by a fast-path writer
constexpr u32 UC_SLOW_WRITER = 0x2; // writers in the slow path
constexpr u32 UC_WQ_ACTIVE = 0x4;   // tasks may sleep on the queues
constexpr u32 UC_READER_OFFSET = 0x8;
constexpr u32 UC_READER_MASK = ~0x7u;

// Most readers a class admits: the reader bits must stay below these.
constexpr u32 RC_PTHREAD_LMASK = 0x1ffffff8;
constexpr u32 RC_NPTHREAD_LMASK = 0x3ffffff8;
constexpr u32 RC_BH_LMASK = 0x7ffffff8;
constexpr u32 RC_IRQ_LMASK = 0xfffffff8;

// Writer word.
constexpr u32 WS_WQ_MUTEX = 0x1;    // guards the two wait queues
constexpr u32 WS_COUNT_MUTEX = 0x2; // guards the writer count with UC_SLOW_WRITER
constexpr u32 WS_LOCK_MUTEX = 0x4;  // held by a slow-path writer
constexpr u32 WS_OFFSET = 0x8;
constexpr u32 WS_MASK = ~0x7u;

// Class counters: registered slow-path readers above, subscribed writers
// below.
constexpr u32 CTX_ROFFSET = 0x10000;
constexpr u32 CTX_RMASK = 0xffff0000;
constexpr u32 CTX_WOFFSET = 0x1;
constexpr u32 CTX_WMASK = 0x0000ffff;

struct psrwlock_waiter {
    list_head link;
    task_struct *task;
};

struct psrwlock {
    u32 uc;                 // atomic
    u32 ws;                 // atomic
    u32 prio[PSRW_NR_PRIO]; // atomic, one per reader class
    u32 rctx_bitmap;        // reader classes allowed
    u32 wctx;               // class of the writers
    list_head wait_q_r;     // sleeping readers, oldest first
    list_head wait_q_w;     // sleeping writers, oldest first
};
static_assert(__builtin_offsetof(psrwlock, prio) == 8);
static_assert(__builtin_offsetof(psrwlock, rctx_bitmap) == 24);
static_assert(__builtin_offsetof(psrwlock, wait_q_r) == 32);

extern "C" {
void __psrwlock_init(psrwlock *lock, const char *name, lock_class_key *key, u32 rctx,
                     u32 wctx);

// Read slow paths, given the uncontended word the fast path saw: 1 when
// held; the interruptible form 0 or -EINTR; the trylocks 1 or 0.
int _psread_lock_slow(u32 uc, psrwlock *rw);
int _psread_lock_interruptible_slow(u32 uc, psrwlock *rw);
int _psread_lock_slow_inatomic(u32 uc, psrwlock *rw);
int _psread_lock_slow_bh(u32 uc, psrwlock *rw);
int _psread_lock_slow_irq(u32 uc, psrwlock *rw);
int _psread_trylock_slow(u32 uc, psrwlock *rw);
int _psread_trylock_slow_inatomic(u32 uc, psrwlock *rw);
int _psread_trylock_slow_bh(u32 uc, psrwlock *rw);
int _psread_trylock_slow_irq(u32 uc, psrwlock *rw);

// Write slow paths: 1 when held; the interruptible form 0 or -EINTR; the
// trylock 1 or 0.
int _pswrite_lock_slow(u32 uc, psrwlock *rw);
int _pswrite_lock_interruptible_slow(u32 uc, psrwlock *rw);
int _pswrite_trylock_slow(u32 uc, psrwlock *rw);
void _pswrite_unlock_slow(u32 uc, psrwlock *rw);

// Called by a releasing reader that saw UC_WQ_ACTIVE.
void _psrwlock_wakeup(u32 uc, psrwlock *rw);
}
