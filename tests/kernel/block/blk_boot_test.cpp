// The scheduler a queue gets at its creation from the boot options: the
// boots around this suite name none (cfq), a missing one (cfq after the
// report), or "as" (anticipatory).
#include <xumel/softirq.h>
#include <xumel/timer.h>

#include <tests/kernel/framework/log_text.h>
#include "block_fixture.h"
#include <kernel/softirq_internal.h>

static void first_queue_scheduler(xtest *t) {
    u32 mark = log_mark();
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    const char *want = strcmp(elv_chosen_name, "anticipatory") ? "cfq" : "anticipatory";
    XT_EXPECT_STREQ(t, f.q()->elevator->elevator_type->elevator_name, want);
    XT_EXPECT(t, !log_contains(mark, "Default I/O scheduler not found"));
    XT_EXPECT(t, kblockd_workqueue != nullptr);
    // Both block softirqs have their handlers: raised, they run (on empty
    // lists) without the missing-handler report.
    mark = log_mark();
    softirq_raise(BLOCK_SOFTIRQ);
    softirq_raise(BLOCK_IOPOLL_SOFTIRQ);
    msleep(2);
    XT_EXPECT(t, !log_contains(mark, "raised without a handler"));
}

XTEST_SUITE(blk_boot, XTEST_CASE(first_queue_scheduler));
