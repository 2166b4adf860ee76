// The emergency sync from the shared queue, and sync over every mounted
// instance with nothing to write.
#include <xumel/fs.h>
#include <xumel/workqueue.h>
#include <tests/kernel/framework/xtest.h>

static void emergency_sync_runs(xtest *t) {
    emergency_sync_queue();
    flush_scheduled_work();
    XT_EXPECT_EQ(t, sys_sync(), 0);
}

XTEST_SUITE(fs_sync, XTEST_CASE(emergency_sync_runs));
