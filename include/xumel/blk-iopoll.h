// Interrupt polling (block/blk-iopoll.cpp): a driver under load schedules a
// poller from its interrupt handler, and the BLOCK_IOPOLL softirq calls its
// poll function within a budget and a one-tick window.
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct blk_poller;
typedef int blk_poll_fn(blk_poller *iop, int budget);

struct blk_poller {
    list_head list;
    unsigned long state; // bit 0 scheduled (on the list, or disabled); bit 1 disable pending
    unsigned long data;
    int weight;
    int max;
    blk_poll_fn *poll;
};

enum : int { IOPOLL_F_SCHED = 0, IOPOLL_F_DISABLE = 1 };

extern "C" {
extern int blk_iopoll_enabled;

void blk_iopoll_init(blk_poller *iop, int weight, blk_poll_fn *poll_fn);
void blk_iopoll_enable(blk_poller *iop);
void blk_iopoll_disable(blk_poller *iop);
void blk_iopoll_sched(blk_poller *iop);
void __blk_iopoll_complete(blk_poller *iop);
void blk_iopoll_complete(blk_poller *iop);
}

// The caller owns the poller once this succeeds, and then schedules it.
static inline int blk_iopoll_sched_prep(blk_poller *iop) {
    return !(__atomic_fetch_or(&iop->state, 1UL << IOPOLL_F_SCHED, __ATOMIC_ACQUIRE) &
             (1UL << IOPOLL_F_SCHED));
}
