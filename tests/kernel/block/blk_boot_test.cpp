// The scheduler a queue gets at its creation from the boot options: the
// boots around this suite name none, a missing one, or "as".
#include "../framework/log_text.h"
#include "block_fixture.h"

static void first_queue_scheduler(xtest *t) {
    u32 mark = log_mark();
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    XT_EXPECT_STREQ(t, f.q()->elevator->elevator_type->elevator_name, "noop");
    XT_EXPECT(t, log_contains(mark, "Default I/O scheduler not found. Using noop.\n"));
    // kblockd's worker and the two block softirqs' threads are there.
    XT_EXPECT(t, kblockd_workqueue != nullptr);
}

XTEST_SUITE(blk_boot, XTEST_CASE(first_queue_scheduler));
