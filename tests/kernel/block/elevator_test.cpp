// The scheduler framework: the "scheduler" attribute and switching (under
// load, and failing while the old scheduler keeps working), insertion
// positions, the dispatch list's one-way elevator, the back-merge hash's
// buckets and the sort trees.
#include <xumel/err.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>
#include <xumel/slab.h>

#include <tests/kernel/framework/log_text.h>
#include "block_fixture.h"
#include <block/blk_internal.h>

static void scheduler_attribute(xtest *t) {
    test_scheds_register();
    td_fixture f(td_config(2048));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    static char page[4096];
    XT_EXPECT_EQ(t, queue_attr_read(q, "scheduler", page), 48);
    XT_EXPECT_STREQ(t, page, "[noop] anticipatory deadline cfq xtsort xtfail \n");

    elv_instance *e = q->elevator;
    XT_EXPECT_EQ(t, queue_attr_write(q, "scheduler", "noop"), 4);
    XT_EXPECT(t, q->elevator == e);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, queue_attr_write(q, "scheduler", "bogus"), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "elevator: type bogus not found\n"));
    XT_EXPECT_EQ(t, queue_attr_write(q, "scheduler", " xtsort\n"), 8);
    XT_EXPECT_STREQ(t, q->elevator->elevator_type->elevator_name, "xtsort");
    queue_attr_read(q, "scheduler", page);
    XT_EXPECT_STREQ(t, page, "noop anticipatory deadline cfq [xtsort] xtfail \n");

    // A failed switch takes the write, says so and leaves the old one in
    // force, working.
    e = q->elevator;
    mark = log_mark();
    XT_EXPECT_EQ(t, queue_attr_write(q, "scheduler", "xtfail"), 6);
    XT_EXPECT(t, log_contains(mark, "elevator: switch to xtfail failed\n"));
    XT_EXPECT(t, q->elevator == e);
    XT_EXPECT(t, !queue_has(q, QF_SCHED_BYPASS));
    static u8 buf[4096];
    memset(buf, 0x5a, sizeof(buf));
    XT_EXPECT_EQ(t, td_rw(f.bdev(), IOF_WRITE, 8, buf, 4096), 0);
    XT_EXPECT_EQ(t, td_rw(f.bdev(), 0, 8, buf, 4096), 0);
    XT_EXPECT_EQ(t, f.d.requests, 2);
    XT_EXPECT_EQ(t, queue_attr_write(q, "scheduler", "noop"), 4);
    XT_EXPECT_STREQ(t, q->elevator->elevator_type->elevator_name, "noop");

    // A queue without a scheduler.
    blkdev_queue *bare = blk_alloc_queue(GFP_KERNEL);
    XT_ASSERT(t, bare);
    blk_queue_make_request(bare, blk_default_make_request);
    XT_EXPECT_EQ(t, elv_scheduler_show(bare, page), 5);
    XT_EXPECT_STREQ(t, page, "none\n");
    XT_EXPECT_EQ(t, elv_scheduler_store(bare, "noop", 4), 4);
    blk_cleanup_queue(bare);
}

// A writer keeps requests in the scheduler and the driver (completed two
// ticks late) while the scheduler is switched back and forth: every write
// completes and reads back, and the pool ends empty.
struct load_writer {
    test_disk *d;
    volatile bool stop;
    volatile bool done;
    int writes;
    int error;
};

static int load_writer_fn(void *data) {
    load_writer *w = (load_writer *)data;
    td_batch batch;
    td_batch_init(&batch);
    u64 sectors = w->d->sectors;
    while (!w->stop) {
        u64 sector = ((u64)w->writes * 24) % (sectors - 8);
        submit_bio(0, td_bio(&w->d->bdev, IOF_WRITE, sector & ~7ull, 4096, (u32)w->writes, &batch));
        w->writes++;
        if (!(w->writes & 7))
            msleep(1);
    }
    w->error = td_batch_wait(&batch);
    w->done = true;
    return 0;
}

static void switch_under_load(xtest *t) {
    test_scheds_register();
    test_disk_config cfg = td_config(4096, TD_DELAY);
    cfg.delay_ticks = 2;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    load_writer w = { &f.d, false, false, 0, 0 };
    task_struct *p = kthread_create(load_writer_fn, &w, "xt-blk-load");
    XT_ASSERT(t, !IS_ERR(p));
    wake_up_process(p);
    static const char *const names[] = { "xtsort", "noop" };
    for (int i = 0; i < 8; i++) {
        msleep(5);
        XT_EXPECT_EQ(t, td_switch(q, names[i & 1]), (ssize_t)strlen(names[i & 1]));
        XT_EXPECT_STREQ(t, q->elevator->elevator_type->elevator_name, names[i & 1]);
    }
    w.stop = true;
    for (int i = 0; i < 1000 && !w.done; i++)
        msleep(1);
    XT_ASSERT(t, w.done);
    XT_EXPECT_EQ(t, w.error, 0);
    XT_EXPECT(t, w.writes > 16);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC) + pool_count(q, BLK_ASYNC), 0);
    XT_EXPECT_EQ(t, q->rq.elvpriv, 0);
    XT_EXPECT_EQ(t, q->nr_sorted, 0u);
    XT_EXPECT(t, !queue_has(q, QF_SCHED_BYPASS));
    // The last write of each place reads back.
    int last = w.writes - 1;
    u64 sector = (((u64)last * 24) % (f.d.sectors - 8)) & ~7ull;
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, sector, 4096, (u32)last), -1l);
}

static request *hand_request(blkdev_queue *q, u64 sector, u32 sectors, u32 flags) {
    request *rq = (request *)kzalloc(sizeof(*rq), GFP_KERNEL);
    blk_rq_init(q, rq);
    rq->cmd_type = RQT_FS;
    rq->cmd_flags = flags;
    rq->__sector = sector;
    rq->__data_len = sectors << 9;
    return rq;
}

static int dispatch_order(blkdev_queue *q, u64 *out, int max) {
    int n = 0;
    request *rq;
    list_for_each_entry(rq, &q->queue_head, queuelist) {
        if (n < max)
            out[n] = blk_rq_pos(rq);
        n++;
    }
    return n;
}

// The one-way elevator: behind the last request it may not pass, upward
// from the boundary, then the requests below it.
static void dispatch_sort_order(xtest *t) {
    td_fixture f(td_config(2048));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    static const u64 sectors[] = { 150, 120, 50, 80, 130, 10 };
    request *rqs[ARRAY_SIZE(sectors)];
    int i = 0;
    for (u64 s : sectors)
        rqs[i++] = hand_request(q, s, 8, 0);
    request *w1 = hand_request(q, 110, 8, RQ_WRITE);
    request *bar = hand_request(q, 105, 8, RQ_WRITE | RQ_SOFT_BARRIER);
    request *w2 = hand_request(q, 104, 8, RQ_WRITE);
    {
        irq_spin_guard g(q->queue_lock);
        q->end_sector = 100;
        for (request *rq : rqs) {
            q->nr_sorted++;
            elv_dispatch_sort(q, rq);
        }
        u64 got[9];
        XT_EXPECT_EQ(t, dispatch_order(q, got, 9), 6);
        static const u64 want[] = { 120, 130, 150, 10, 50, 80 };
        for (int j = 0; j < 6; j++)
            XT_EXPECT_EQ(t, got[j], want[j]);
        // A write is not sorted among reads; a barrier is not passed.
        q->nr_sorted++;
        elv_dispatch_sort(q, w1);
        list_add_tail(&bar->queuelist, &q->queue_head);
        q->nr_sorted++;
        elv_dispatch_sort(q, w2);
        XT_EXPECT_EQ(t, dispatch_order(q, got, 9), 9);
        XT_EXPECT_EQ(t, got[6], 110ull);
        XT_EXPECT_EQ(t, got[7], 105ull);
        XT_EXPECT_EQ(t, got[8], 104ull);
        XT_EXPECT_EQ(t, q->nr_sorted, 0u);
        while (!list_empty(&q->queue_head))
            list_del_init(q->queue_head.next);
    }
    for (request *rq : rqs)
        kfree(rq);
    for (request *rq : (request *[]){ w1, bar, w2 })
        kfree(rq);
}

// Front and back insertion are scheduling barriers at the ends; a barrier
// asked to be sorted goes to the back and becomes the boundary; requests
// without scheduler data are not sorted.
static void insertion_positions(xtest *t) {
    td_fixture f(td_config(2048));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    request *a = hand_request(q, 10, 8, RQ_SCHED_DATA);
    request *b = hand_request(q, 20, 8, RQ_HARD_BARRIER | RQ_SCHED_DATA);
    request *c = hand_request(q, 30, 8, 0);
    request *d = hand_request(q, 40, 8, 0);
    {
        irq_spin_guard g(q->queue_lock);
        blk_stop_queue(q);
        __elv_add_request(q, a, ELV_POS_SORT, 0);
        XT_EXPECT(t, a->cmd_flags & RQ_IN_SCHED);
        XT_EXPECT_EQ(t, q->nr_sorted, 1u);
        XT_EXPECT(t, q->last_merge == a);
        XT_EXPECT(t, !hlist_unhashed(&a->hash));
        int colour = q->ordcolor;
        __elv_add_request(q, b, ELV_POS_SORT, 0);
        XT_EXPECT(t, q->ordcolor != colour);
        XT_EXPECT(t, q->boundary_rq == b);
        XT_EXPECT_EQ(t, q->end_sector, 28ull);
        // The drain put a first: a, then b at the back.
        XT_EXPECT(t, list_first_entry(&q->queue_head, request, queuelist) == a);
        XT_EXPECT(t, list_last_entry(&q->queue_head, request, queuelist) == b);
        XT_EXPECT_EQ(t, q->nr_sorted, 0u);
        __elv_add_request(q, c, ELV_POS_SORT, 0);
        XT_EXPECT(t, list_last_entry(&q->queue_head, request, queuelist) == c);
        XT_EXPECT(t, c->cmd_flags & RQ_SOFT_BARRIER);
        XT_EXPECT_EQ(t, !!(c->cmd_flags & RQ_ORDER_COLOUR), !!q->ordcolor);
        __elv_add_request(q, d, ELV_POS_FRONT, 0);
        XT_EXPECT(t, list_first_entry(&q->queue_head, request, queuelist) == d);
        XT_EXPECT(t, d->cmd_flags & RQ_SOFT_BARRIER);
        for (request *rq : (request *[]){ a, b, c, d })
            list_del_init(&rq->queuelist);
        q->last_merge = nullptr;
        q->boundary_rq = nullptr;
        queue_flag_clear(QF_STOPPED, q);
    }
    for (request *rq : (request *[]){ a, b, c, d })
        kfree(rq);
}

// Requests are hashed under their end sector in the bucket of the top 6
// bits of (end >> 3) times 0x9e370001.
static void merge_hash_buckets(xtest *t) {
    td_fixture f(td_config(2048));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    static const u64 ends[] = { 8, 16, 1000, 0x123456789ull };
    for (u64 end : ends) {
        request *rq = hand_request(q, end - 8, 8, 0);
        {
            irq_spin_guard g(q->queue_lock);
            elv_rq_hash_add(q, rq);
            unsigned bucket = ((u32)(end >> 3) * 0x9e370001u) >> 26;
            XT_EXPECT(t, q->elevator->hash[bucket].first == &rq->hash);
            elv_rq_hash_del(q, rq);
            XT_EXPECT(t, hlist_unhashed(&rq->hash));
        }
        kfree(rq);
    }
}

static void sort_tree(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    rb_tree_root root = RB_ROOT;
    request *a = hand_request(f.q(), 40, 8, 0), *b = hand_request(f.q(), 8, 8, 0);
    request *c = hand_request(f.q(), 40, 8, 0), *d = hand_request(f.q(), 100, 8, 0);
    XT_EXPECT(t, !elv_rb_add(&root, a));
    XT_EXPECT(t, !elv_rb_add(&root, b));
    XT_EXPECT(t, !elv_rb_add(&root, d));
    XT_EXPECT(t, elv_rb_add(&root, c) == a);
    XT_EXPECT(t, RB_EMPTY_NODE(&c->rb_node));
    XT_EXPECT(t, elv_rb_find(&root, 40) == a);
    XT_EXPECT(t, !elv_rb_find(&root, 41));
    XT_EXPECT(t, elv_rb_former_request(f.q(), a) == b);
    XT_EXPECT(t, elv_rb_latter_request(f.q(), a) == d);
    XT_EXPECT(t, !elv_rb_former_request(f.q(), b));
    XT_EXPECT(t, !elv_rb_latter_request(f.q(), d));
    elv_rb_del(&root, a);
    XT_EXPECT(t, RB_EMPTY_NODE(&a->rb_node));
    XT_EXPECT(t, elv_rb_latter_request(f.q(), b) == d);
    elv_rb_del(&root, b);
    elv_rb_del(&root, d);
    XT_EXPECT(t, RB_EMPTY_ROOT(&root));
    for (request *rq : (request *[]){ a, b, c, d })
        kfree(rq);
}

XTEST_SUITE(blk_elevator, XTEST_CASE(scheduler_attribute), XTEST_CASE(switch_under_load),
            XTEST_CASE(dispatch_sort_order), XTEST_CASE(insertion_positions), XTEST_CASE(merge_hash_buckets),
            XTEST_CASE(sort_tree));
