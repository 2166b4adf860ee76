// The BLOCK softirq: a driver's interrupt handler queues finished requests
// here, and the softirq runs each queue's completion hook outside the
// interrupt. The softirq is raised only for the first entry of an empty
// list, once per burst of completions.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/softirq.h>

#include "blk_internal.h"

// One processor: one list.
static list_head blk_done_list;

static void blk_completion_softirq(softirq_action *h) {
    list_head local;
    local_irq_disable();
    list_replace_init(&blk_done_list, &local);
    local_irq_enable();
    while (!list_empty(&local)) {
        request *rq = list_first_entry(&local, request, csd.list);
        list_del_init(&rq->csd.list);
        rq->q->softirq_done_fn(rq);
    }
}

extern "C" void blk_completion_queue(request *rq) {
    BUG_ON(!rq->q->softirq_done_fn);
    irq_off_guard g;
    list_add_tail(&rq->csd.list, &blk_done_list);
    if (blk_done_list.next == &rq->csd.list)
        softirq_raise_irqoff(BLOCK_SOFTIRQ);
}

// For the driver's interrupt handler; nothing when the time-out got there
// first.
extern "C" void blk_complete_request(request *rq) {
    if (!blk_mark_rq_complete(rq))
        blk_completion_queue(rq);
}
EXPORT_KSYM(blk_complete_request);

extern "C" void __init blk_softirq_setup(void) {
    INIT_LIST_HEAD(&blk_done_list);
    softirq_set_action(BLOCK_SOFTIRQ, blk_completion_softirq);
}

static int __init blk_softirq_init(void) {
    blk_softirq_setup();
    return 0;
}
subsys_initcall(blk_softirq_init);
