// A verifying dd under the boot's scheduler ("elevator="): three writers
// each copy 64 KB blocks over a region of their own in asynchronous writes,
// wait for them and read every block back synchronously, checking each
// byte against what they wrote, on a disk whose requests complete a tick
// late; the pool and the scheduler end empty.
#include <xumel/err.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>
#include <xumel/vmalloc.h>

#include "block_fixture.h"

static const int DD_WORKERS = 3;
static const int DD_PASSES = 400;
static const int DD_BLOCKS = 8;           // per region
static const u32 DD_BLOCK = 65536;        // bytes
static const u64 DD_REGION = DD_BLOCKS * (DD_BLOCK >> 9);

struct dd_worker {
    test_disk *d;
    int id;
    u8 *buf;
    int blocks_checked, bad_blocks, errors;
    volatile bool done;
};

static int dd_worker_fn(void *data) {
    dd_worker *w = (dd_worker *)data;
    u64 base = (u64)w->id * DD_REGION;
    for (int pass = 0; pass < DD_PASSES; pass++) {
        u32 seed = (u32)(w->id * 100000 + pass * DD_BLOCKS);
        td_batch batch;
        td_batch_init(&batch);
        for (int b = 0; b < DD_BLOCKS; b++)
            submit_bio(0, td_bio(&w->d->bdev, IOF_WRITE, base + (u64)b * (DD_BLOCK >> 9), DD_BLOCK, seed + b, &batch));
        if (td_batch_wait(&batch))
            w->errors++;
        for (int b = 0; b < DD_BLOCKS; b++) {
            if (td_rw(&w->d->bdev, 0, base + (u64)b * (DD_BLOCK >> 9), w->buf, DD_BLOCK)) {
                w->errors++;
                continue;
            }
            w->blocks_checked++;
            for (u32 i = 0; i < DD_BLOCK; i++)
                if (w->buf[i] != td_pattern(seed + b, i)) {
                    w->bad_blocks++;
                    break;
                }
        }
    }
    w->done = true;
    return 0;
}

static void verifying_dd(xtest *t) {
    test_disk_config cfg = td_config(DD_WORKERS * DD_REGION + 1024, TD_DELAY);
    cfg.delay_ticks = 1;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_EXPECT_STREQ(t, q->elevator->elevator_type->elevator_name, elv_chosen_name);
    static dd_worker w[DD_WORKERS];
    for (int i = 0; i < DD_WORKERS; i++) {
        w[i] = dd_worker{ &f.d, i, (u8 *)vmalloc(DD_BLOCK), 0, 0, 0, false };
        XT_ASSERT(t, w[i].buf);
        task_struct *p = kthread_create(dd_worker_fn, &w[i], "xt-dd/%d", i);
        XT_ASSERT(t, !IS_ERR(p));
        wake_up_process(p);
    }
    for (int i = 0; i < 600000; i++) {
        bool all = true;
        for (dd_worker &x : w)
            all = all && x.done;
        if (all)
            break;
        msleep(10);
    }
    for (dd_worker &x : w) {
        XT_ASSERT(t, x.done);
        XT_EXPECT_EQ(t, x.errors, 0);
        XT_EXPECT_EQ(t, x.bad_blocks, 0);
        XT_EXPECT_EQ(t, x.blocks_checked, DD_PASSES * DD_BLOCKS);
        vfree(x.buf);
    }
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC) + pool_count(q, BLK_ASYNC), 0);
    XT_EXPECT_EQ(t, q->nr_sorted, 0u);
    XT_EXPECT(t, elv_queue_empty(q));
}

XTEST_SUITE(blk_iosched_soak, XTEST_CASE(verifying_dd));
