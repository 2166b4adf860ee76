// Interrupt polling: pollers queued by interrupt handlers are called from
// the BLOCK_IOPOLL softirq, at most 256 completions and one tick per run;
// a poller that used its whole weight rotates to the tail, so one busy
// device cannot starve the others. The scheduled bit is the ownership
// token: whoever sets it owns the poller until a completion or an enable
// clears it.
#include <xumel/bitops.h>
#include <xumel/blk-iopoll.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "blk_internal.h"

int blk_iopoll_enabled = 1;
EXPORT_KSYM(blk_iopoll_enabled);

static int iopoll_budget = 256;

// One processor: one list. Interrupt handlers only append; only the softirq
// and the poll functions take entries off.
static list_head blk_iopoll_list;

static inline void iopoll_mark_pending(void) { softirq_pending_mask |= 1u << BLOCK_IOPOLL_SOFTIRQ; }

static inline void iopoll_sched_release(blk_poller *iop) {
    clear_bit(IOPOLL_F_SCHED, &iop->state);
}

extern "C" void blk_iopoll_sched(blk_poller *iop) {
    irq_off_guard g;
    list_add_tail(&iop->list, &blk_iopoll_list);
    iopoll_mark_pending();
}
EXPORT_KSYM(blk_iopoll_sched);

// An unlinked poller's links hold these, so that a stray use faults.
#define IOPOLL_POISON_NEXT ((list_head *)0x100100)
#define IOPOLL_POISON_PREV ((list_head *)0x200200)

extern "C" void __blk_iopoll_complete(blk_poller *iop) {
    __list_del(iop->list.prev, iop->list.next);
    iop->list.next = IOPOLL_POISON_NEXT;
    iop->list.prev = IOPOLL_POISON_PREV;
    iopoll_sched_release(iop);
}
EXPORT_KSYM(__blk_iopoll_complete);

extern "C" void blk_iopoll_complete(blk_poller *iop) {
    irq_off_guard g;
    __blk_iopoll_complete(iop);
}
EXPORT_KSYM(blk_iopoll_complete);

extern "C" void blk_iopoll_run(softirq_action *h) {
    int budget = iopoll_budget;
    unsigned long start = jiffies;
    bool rearm = false;
    local_irq_disable();
    while (!list_empty(&blk_iopoll_list)) {
        if (budget <= 0 || time_after(jiffies, start)) {
            rearm = true;
            break;
        }
        local_irq_enable();
        // Handlers add only at the tail: the head is read safely.
        blk_poller *iop = list_first_entry(&blk_iopoll_list, blk_poller, list);
        int weight = iop->weight, work = 0;
        if (test_bit(IOPOLL_F_SCHED, &iop->state))
            work = iop->poll(iop, weight);
        local_irq_disable();
        // A poller that did less took itself off and is not touched again.
        if (work >= weight) {
            if (test_bit(IOPOLL_F_DISABLE, &iop->state))
                __blk_iopoll_complete(iop);
            else
                list_move_tail(&iop->list, &blk_iopoll_list);
        }
        budget -= work;
    }
    if (rearm)
        iopoll_mark_pending();
    local_irq_enable();
}

extern "C" void blk_iopoll_disable(blk_poller *iop) {
    set_bit(IOPOLL_F_DISABLE, &iop->state);
    while (test_and_set_bit(IOPOLL_F_SCHED, &iop->state))
        msleep(1);
    clear_bit(IOPOLL_F_DISABLE, &iop->state);
}
EXPORT_KSYM(blk_iopoll_disable);

extern "C" void blk_iopoll_enable(blk_poller *iop) {
    BUG_ON(!test_bit(IOPOLL_F_SCHED, &iop->state));
    iopoll_sched_release(iop);
}
EXPORT_KSYM(blk_iopoll_enable);

// A new poller is disabled until enabled.
extern "C" void blk_iopoll_init(blk_poller *iop, int weight, blk_poll_fn *poll_fn) {
    memset(iop, 0, sizeof(*iop));
    INIT_LIST_HEAD(&iop->list);
    iop->weight = weight;
    iop->poll = poll_fn;
    set_bit(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_KSYM(blk_iopoll_init);

extern "C" void __init blk_iopoll_softirq_setup(void) {
    INIT_LIST_HEAD(&blk_iopoll_list);
    softirq_set_action(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_run);
}

static int __init blk_iopoll_init_softirq(void) {
    blk_iopoll_softirq_setup();
    return 0;
}
subsys_initcall(blk_iopoll_init_softirq);
