// Tagged queuing: map sizes, the two tags kept for synchronous requests,
// resizing (the table never shrinks), shared maps, ending a tag twice,
// invalidation, and a driver that starts requests with tags.
#include <tests/kernel/framework/log_text.h>
#include "block_fixture.h"
#include <block/blk_internal.h>

// A request on the dispatch list, ready for blk_queue_start_tag.
static request *queued(blkdev_queue *q, request *rq, u32 flags) {
    blk_rq_init(q, rq);
    rq->cmd_flags = flags;
    list_add_tail(&rq->queuelist, &q->queue_head);
    return rq;
}

static void map_sizes(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, blk_queue_init_tags(q, 300, nullptr), 0);
    XT_EXPECT(t, log_contains(mark, "init_tag_map: adjusted depth to 256\n"));
    XT_EXPECT_EQ(t, q->queue_tags->real_max_depth, 256);
    XT_EXPECT_EQ(t, q->queue_tags->max_depth, 256);
    XT_EXPECT(t, queue_has(q, QF_TAGGED));
    blk_queue_free_tags(q);
    XT_EXPECT(t, !queue_has(q, QF_TAGGED));
    XT_EXPECT(t, q->queue_tags);
    // Again: the map is resized, not replaced.
    blk_tag_map *map = q->queue_tags;
    XT_EXPECT_EQ(t, blk_queue_init_tags(q, 16, nullptr), 0);
    XT_EXPECT(t, q->queue_tags == map);
    XT_EXPECT_EQ(t, map->max_depth, 16);
    XT_EXPECT(t, queue_has(q, QF_TAGGED));
    XT_EXPECT(t, !blk_queue_find_tag(q, 256));
    XT_EXPECT(t, !blk_queue_find_tag(q, -1));
}

// Depth 4 with three asynchronous requests in flight: an asynchronous one
// waits (its depth is 2), a synchronous one gets a tag. Depth 2: an
// asynchronous request may take tag 0 only.
static void synchronous_reserve(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_ASSERT(t, blk_queue_init_tags(q, 4, nullptr) == 0);
    static request rqs[4];
    irq_spin_guard g(q->queue_lock);
    q->in_flight[BLK_ASYNC] = 3;
    XT_EXPECT_EQ(t, blk_queue_start_tag(q, queued(q, &rqs[0], RQ_WRITE)), 1);
    XT_EXPECT_EQ(t, rqs[0].tag, -1);
    XT_EXPECT_EQ(t, blk_queue_start_tag(q, queued(q, &rqs[1], 0)), 0);
    XT_EXPECT_EQ(t, rqs[1].tag, 0);
    XT_EXPECT(t, blk_queue_find_tag(q, 0) == &rqs[1]);
    XT_EXPECT(t, rqs[1].cmd_flags & RQ_TAGGED);
    q->in_flight[BLK_ASYNC] = 0;
    blk_queue_end_tag(q, &rqs[1]);
    list_del_init(&rqs[0].queuelist);

    XT_EXPECT_EQ(t, blk_queue_resize_tags(q, 2), 0);
    XT_EXPECT_EQ(t, blk_queue_start_tag(q, queued(q, &rqs[2], RQ_WRITE)), 0);
    XT_EXPECT_EQ(t, rqs[2].tag, 0);
    XT_EXPECT_EQ(t, blk_queue_start_tag(q, queued(q, &rqs[3], RQ_WRITE)), 1);
    XT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[3]), 1);
    rqs[3].cmd_flags |= RQ_SYNC;
    XT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[3]), 0);
    XT_EXPECT_EQ(t, rqs[3].tag, 1);
    blk_queue_end_tag(q, &rqs[2]);
    blk_queue_end_tag(q, &rqs[3]);
}

// 32 down to 16 keeps the table of 32: tag 20 still ends; new tags stay
// below 16. Growing copies the busy tags over; a shared map does not grow.
// Ending a tag twice reports both faults and changes nothing.
static void resize_and_double_end(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_EXPECT_EQ(t, blk_queue_resize_tags(q, 8), -ENXIO);
    XT_ASSERT(t, blk_queue_init_tags(q, 32, nullptr) == 0);
    static request rqs[24];
    irq_spin_guard g(q->queue_lock);
    for (int i = 0; i < 21; i++)
        XT_ASSERT(t, blk_queue_start_tag(q, queued(q, &rqs[i], 0)) == 0);
    XT_EXPECT_EQ(t, rqs[20].tag, 20);
    XT_EXPECT_EQ(t, blk_queue_resize_tags(q, 16), 0);
    XT_EXPECT_EQ(t, q->queue_tags->real_max_depth, 32);
    XT_EXPECT_EQ(t, q->queue_tags->max_depth, 16);
    XT_EXPECT(t, blk_queue_find_tag(q, 20) == &rqs[20]);
    blk_queue_end_tag(q, &rqs[20]);
    XT_EXPECT(t, !blk_queue_find_tag(q, 20));
    XT_EXPECT_EQ(t, blk_queue_start_tag(q, queued(q, &rqs[21], 0)), 1);
    list_del_init(&rqs[21].queuelist);
    blk_queue_end_tag(q, &rqs[15]);
    XT_EXPECT_EQ(t, blk_queue_start_tag(q, queued(q, &rqs[21], 0)), 0);
    XT_EXPECT_EQ(t, rqs[21].tag, 15);

    // With 8 requests a map holds 16 tags: asked for 64, the table of 32
    // stays and only the depth in use follows.
    q->nr_requests = 8;
    XT_EXPECT_EQ(t, blk_queue_resize_tags(q, 64), 0);
    XT_EXPECT_EQ(t, q->queue_tags->real_max_depth, 32);
    XT_EXPECT_EQ(t, q->queue_tags->max_depth, 16);
    XT_EXPECT(t, blk_queue_find_tag(q, 15) == &rqs[21]);
    q->nr_requests = 128;
    XT_EXPECT_EQ(t, blk_queue_resize_tags(q, 64), 0);
    XT_EXPECT_EQ(t, q->queue_tags->real_max_depth, 64);
    XT_EXPECT(t, blk_queue_find_tag(q, 5) == &rqs[5]);
    XT_EXPECT(t, test_bit(5, q->queue_tags->tag_map));
    XT_EXPECT(t, !test_bit(20, q->queue_tags->tag_map));

    u32 mark = log_mark();
    blk_queue_end_tag(q, &rqs[5]);
    rqs[5].tag = 5;
    rqs[5].cmd_flags |= RQ_TAGGED;
    blk_queue_end_tag(q, &rqs[5]);
    XT_EXPECT(t, log_contains(mark, "blk_queue_end_tag: tag 5 is missing\n"));
    XT_EXPECT(t, log_contains(mark, "blk_queue_end_tag: attempt to clear non-busy tag (5)\n"));
    XT_EXPECT(t, blk_queue_find_tag(q, 6) == &rqs[6]);
    XT_EXPECT(t, test_bit(6, q->queue_tags->tag_map));
    for (int i = 0; i < 22; i++)
        if (rqs[i].cmd_flags & RQ_TAGGED)
            blk_queue_end_tag(q, &rqs[i]);
    XT_EXPECT_EQ(t, find_first_bit(q->queue_tags->tag_map, 64), 64ul);
}

static void shared_map(xtest *t) {
    td_fixture f(td_config(64)), g(td_config(64));
    XT_ASSERT(t, f.ok && g.ok);
    blk_tag_map *map = blk_init_tags(8);
    XT_ASSERT(t, map);
    XT_EXPECT_EQ(t, blk_queue_init_tags(f.q(), 8, map), 0);
    XT_EXPECT_EQ(t, blk_queue_init_tags(g.q(), 8, map), 0);
    XT_EXPECT_EQ(t, atomic_read(&map->refcnt), 3);
    XT_EXPECT_EQ(t, blk_queue_resize_tags(f.q(), 16), -EBUSY);
    XT_EXPECT_EQ(t, blk_queue_resize_tags(f.q(), 4), 0);
    XT_EXPECT_EQ(t, map->max_depth, 4);
    // The queues drop theirs at release; this one is the last.
    blk_queue_drop_tags(g.q());
    XT_EXPECT(t, !g.q()->queue_tags);
    XT_EXPECT_EQ(t, blk_tag_map_put(map), 0);
    blk_queue_drop_tags(f.q());
}

// The driver starts with tags: four at a time, the rest waits; completions
// give tags back; invalidation requeues what the device holds.
static void driver_with_tags(xtest *t) {
    test_disk_config cfg = td_config(4096, TD_HOLD);
    cfg.tags = 4;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch batch;
    td_batch_init(&batch);
    for (int i = 0; i < 6; i++)
        submit_bio(IOF_UNPLUG, td_bio(f.bdev(), 0, (u64)i * 64, 4096, 0, &batch));
    XT_EXPECT_EQ(t, f.d.nheld, 4);
    for (int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, f.d.held[i]->tag, i);
        XT_EXPECT(t, blk_queue_find_tag(q, i) == f.d.held[i]);
    }
    {
        irq_spin_guard g(q->queue_lock);
        XT_EXPECT(t, !list_empty(&q->queue_head) || q->nr_sorted);
        int busy = 0;
        request *rq;
        list_for_each_entry(rq, &q->tag_busy_list, queuelist)
            busy++;
        XT_EXPECT_EQ(t, busy, 4);
        // Invalidation: back to the dispatch list, then tagged again.
        f.d.nheld = 0;
        blk_queue_invalidate_tags(q);
        XT_EXPECT(t, list_empty(&q->tag_busy_list));
        XT_EXPECT_EQ(t, find_first_bit(q->queue_tags->tag_map, 4), 4ul);
        __blk_run_queue(q);
    }
    XT_EXPECT_EQ(t, f.d.nheld, 4);
    XT_EXPECT_EQ(t, f.d.requests, 8);
    XT_EXPECT_EQ(t, td_complete_held(&f.d, 2, 0), 2);
    XT_EXPECT_EQ(t, f.d.nheld, 4);
    XT_EXPECT_EQ(t, td_complete_held(&f.d, -1, 0), 4);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, batch.done, 6);
    XT_EXPECT_EQ(t, find_first_bit(q->queue_tags->tag_map, 4), 4ul);
}

XTEST_SUITE(blk_tag, XTEST_CASE(map_sizes), XTEST_CASE(synchronous_reserve), XTEST_CASE(resize_and_double_end),
            XTEST_CASE(shared_map), XTEST_CASE(driver_with_tags));
