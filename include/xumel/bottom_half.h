// The parts of the stack record's preemption count, and the softirq
// disable count's inline steps: local_bh_disable() and local_bh_enable()
// change the count in place, and only an enable that finds softirqs pending
// outside interrupt context leaves the inline path (kernel/softirq.cpp).
#pragma once

#include <asm/thread_info.h>
#include <xumel/compiler.h>
#include <xumel/types.h>

// preempt_count of the stack record.
enum : u32 {
    PC_PREEMPT_MASK = 0xff,
    PC_SOFTIRQ_MASK = 0xff00,
    PC_HARDIRQ_MASK = 0x3ff0000,
    PC_HARDIRQ_UNIT = 0x10000,
    PC_IRQ_MASK = 0x7ffff00,
    PC_SWITCHING = 0x10000000, // involuntary switch: sleepers stay queued
};

#define SOFTIRQ_OFFSET 0x100

extern "C" {
// Bit n: softirq n raised and not yet taken. Changed only with interrupts
// disabled.
extern u32 softirq_pending_mask;
// Threads woken for their softirq, or running it, that have not yet gone
// back to sleep; each thread sets and clears its own bit.
extern u32 softirq_woken_mask;
// 1: softirqs run only in their threads; 0: also inline.
extern int softirq_preemption;
// The entry points; the names in parentheses are the functions, the bare
// names below the inline forms.
void(local_bh_disable)(void);
void(local_bh_enable)(void);
// The rest of an enable that found softirqs pending, the count already
// lowered: runs them (or hands them to their threads).
void local_bh_enable_pending(void);
}

static __always_inline void __local_bh_disable(void) {
    current_thread_info()->preempt_count += SOFTIRQ_OFFSET;
    barrier();
}

// The count is lowered before the pending mask is read, so that a softirq
// raised by an interrupt in between is either run by that interrupt's exit
// or seen here. With threads on, softirqs whose threads are woken already
// are theirs: nothing to call for.
// __local_bh_enable_lowered() is the enable without its call: true when
// the caller must call local_bh_enable_pending(), which it may then do
// last, keeping nothing in saved registers for the rare call.
static __always_inline bool __local_bh_enable_lowered(void) {
    barrier();
    s32 count = current_thread_info()->preempt_count -= SOFTIRQ_OFFSET;
    u32 pending = softirq_pending_mask;
    return unlikely(pending) && !(count & PC_IRQ_MASK) &&
           ((pending & ~softirq_woken_mask) || !softirq_preemption);
}
static __always_inline void __local_bh_enable(void) {
    if (__local_bh_enable_lowered())
        local_bh_enable_pending();
}

// local_bh_enable() for a caller that returns v next: v waits on the stack
// across the rare pending call, not in a saved register the common path
// would pay for.
template <typename T> static __always_inline T local_bh_enable_return(T v) {
    if (__local_bh_enable_lowered()) {
        T volatile kept = v;
        local_bh_enable_pending();
        return kept;
    }
    return v;
}

#define local_bh_disable() __local_bh_disable()
#define local_bh_enable() __local_bh_enable()
