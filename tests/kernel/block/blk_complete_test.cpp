// Completion: partial, exact and over-long completions, a bio that runs out
// of vectors, the segment count after partial completions, time-outs with
// each handler answer and their rounding, late completions after a
// time-out, aborts, one softirq per burst, the disk statistics and the
// laptop-mode timer.
#include <xumel/jiffies.h>
#include <xumel/softirq.h>
#include <xumel/timer.h>
#include <xumel/writeback.h>

#include <tests/kernel/framework/log_text.h>
#include "block_fixture.h"
#include <block/blk_internal.h>

// One request of two bios: 8 KB at 0 and 4 KB at 16.
static request *two_bio_request(test_disk *d, td_batch *batch) {
    stop_queue(d->q);
    submit_bio(0, td_bio(&d->bdev, 0, 0, 8192, 0, batch));
    submit_bio(0, td_bio(&d->bdev, 0, 16, 4096, 0, batch));
    start_queue(d->q);
    return td_take_held(d);
}

static void partial_completions(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch batch;
    td_batch_init(&batch);
    request *rq = two_bio_request(&f.d, &batch);
    XT_ASSERT(t, rq);
    bio *first = rq->bio;
    {
        irq_spin_guard g(q->queue_lock);
        // Less than the first vector: the bio stays, its vector moves.
        XT_EXPECT(t, __blk_end_request(rq, 0, 1024));
        XT_EXPECT(t, rq->bio == first);
        XT_EXPECT_EQ(t, first->io_vecs[0].bv_offset, 1024u);
        XT_EXPECT_EQ(t, first->io_vecs[0].bv_len, 3072u);
        XT_EXPECT_EQ(t, first->io_size, 7168u);
        XT_EXPECT_EQ(t, blk_rq_pos(rq), 2ull);
        XT_EXPECT_EQ(t, blk_rq_bytes(rq), 11264u);
        XT_EXPECT_EQ(t, batch.done, 0);
        // The rest of the first bio.
        XT_EXPECT(t, __blk_end_request(rq, 0, 7168));
        XT_EXPECT_EQ(t, batch.done, 1);
        XT_EXPECT_EQ(t, blk_rq_pos(rq), 16ull);
        XT_EXPECT_EQ(t, blk_rq_cur_bytes(rq), 4096u);
        // More than is left: every bio completes, the request is finished.
        XT_EXPECT(t, !__blk_end_request(rq, 0, 65536));
    }
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, batch.done, 2);

    // Nothing, then exactly the current vector: the bio stays, its next
    // vector becomes current.
    td_batch_init(&batch);
    rq = two_bio_request(&f.d, &batch);
    XT_ASSERT(t, rq);
    first = rq->bio;
    {
        irq_spin_guard g(q->queue_lock);
        XT_EXPECT(t, __blk_end_request(rq, 0, 0));
        XT_EXPECT_EQ(t, first->io_vec_index, 0);
        XT_EXPECT_EQ(t, blk_rq_bytes(rq), 12288u);
        XT_EXPECT(t, __blk_end_request_cur(rq, 0));
        XT_EXPECT(t, rq->bio == first);
        XT_EXPECT_EQ(t, first->io_vec_index, 1);
        XT_EXPECT_EQ(t, first->io_size, 4096u);
        XT_EXPECT_EQ(t, first->io_sector, 8ull);
        XT_EXPECT_EQ(t, blk_rq_pos(rq), 8ull);
        XT_EXPECT_EQ(t, blk_rq_bytes(rq), 8192u);
        XT_EXPECT(t, rq->buffer == page_address(first->io_vecs[1].bv_page));
        XT_EXPECT_EQ(t, batch.done, 0);
        XT_EXPECT(t, __blk_end_request_cur(rq, 0));
        XT_EXPECT_EQ(t, batch.done, 1);
        XT_EXPECT(t, !__blk_end_request_cur(rq, 0));
    }
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, batch.done, 2);

    // Exactly what is left.
    td_batch_init(&batch);
    rq = two_bio_request(&f.d, &batch);
    XT_ASSERT(t, rq);
    XT_EXPECT(t, !blk_update_request(rq, 0, 12288));
    XT_EXPECT_EQ(t, blk_rq_bytes(rq), 0u);
    {
        irq_spin_guard g(q->queue_lock);
        blk_request_finish(rq, 0);
    }
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 0);
}

static void hand_bio_done(bio *b, int error) {}

// A bio claims more bytes than its vectors hold: the dump and the index
// message, what was done stays done, and nothing is written past the
// vector array.
static void bio_out_of_vectors(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p);
    bio *b = bio_alloc(GFP_KERNEL, 2);
    b->io_dev = f.bdev();
    b->io_done = hand_bio_done;
    b->io_vecs[0] = { p, 4096, 0 };
    b->io_vecs[1] = { p, 0x5a5a, 0x5a5a };
    b->io_vec_count = 1;
    b->io_size = 8192;
    request rq;
    blk_rq_init(f.q(), &rq);
    blk_request_from_bio(&rq, b);
    u32 mark = log_mark();
    XT_EXPECT(t, blk_update_request(&rq, 0, 6144));
    XT_EXPECT(t, log_contains(mark, "__end_that: dev xtd0: type=1, flags=0\n"));
    XT_EXPECT(t, log_contains(mark, "blk_update_request: bio idx 1 >= vcnt 1\n"));
    XT_EXPECT_EQ(t, blk_rq_bytes(&rq), 4096u);
    XT_EXPECT_EQ(t, b->io_size, 4096u);
    XT_EXPECT_EQ(t, b->io_vec_index, 1);
    XT_EXPECT_EQ(t, b->io_vecs[1].bv_len, 0x5a5au);
    XT_EXPECT_EQ(t, b->io_vecs[1].bv_offset, 0x5a5au);
    XT_EXPECT(t, !rq.buffer);
    XT_EXPECT(t, !blk_update_request(&rq, 0, 4096));
    XT_EXPECT(t, !rq.bio);

    // More bytes for one bio than it has.
    b->io_size = 512;
    blk_rq_init(f.q(), &rq);
    mark = log_mark();
    req_bio_endio(&rq, b, 1024, 0);
    XT_EXPECT(t, log_contains(mark, "req_bio_endio: want 1024 bytes done, 512 left\n"));
    XT_EXPECT_EQ(t, b->io_size, 0u);
    bio_put(b);
    __free_page(p);
}

// The physical-segment count after each partial completion is what a
// recount of what is left gives, whether the request stays one segment
// (its count carried) or not: pages of one contiguous block in several
// orders, a largest segment of two pages, and the drain entry's extra count.
static void segments_after_partial_completions(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    page *block = alloc_pages(GFP_KERNEL, 2);
    XT_ASSERT(t, block);
    static const struct {
        u8 pages[4];
        u32 max_seg;
        bool drain;
        u32 steps[5];   // bytes completed, 0 ends
        u16 counts[5];  // the count after each step
    } cases[] = {
        { { 0, 1, 2, 3 }, 65536, false, { 1024, 3072, 4096, 4096 }, { 1, 1, 1, 1 } },
        { { 0, 1, 3, 2 }, 65536, false, { 4096, 4096, 4096 }, { 3, 2, 1 } },
        { { 0, 1, 2, 3 }, 8192, false, { 4096, 4096, 2048 }, { 2, 1, 1 } },
        { { 0, 1, 2, 3 }, 65536, true, { 4096, 4096 }, { 1, 1 } },
    };
    for (const auto &c : cases) {
        q->limits.max_segment_size = c.max_seg;
        q->dma_drain_size = c.drain ? 512 : 0;
        bio *b = bio_alloc(GFP_KERNEL, 4);
        b->io_dev = f.bdev();
        b->io_done = hand_bio_done;
        for (u8 i : c.pages) {
            b->io_vecs[b->io_vec_count++] = { block + i, PAGE_SIZE, 0 };
            b->io_size += PAGE_SIZE;
        }
        request rq;
        blk_rq_init(q, &rq);
        blk_request_from_bio(&rq, b);
        // As the start of a request on a queue with a drain entry counts it.
        if (c.drain)
            rq.nr_phys_segments++;
        for (int i = 0; i < 5 && c.steps[i]; i++) {
            XT_EXPECT(t, blk_update_request(&rq, 0, c.steps[i]));
            u16 got = rq.nr_phys_segments;
            u32 front = b->io_front_seg_size, back = b->io_back_seg_size;
            XT_EXPECT_EQ(t, got, c.counts[i]);
            XT_EXPECT_EQ(t, blk_count_phys_segments(q, b), (int)got);
            XT_EXPECT_EQ(t, b->io_front_seg_size, front);
            XT_EXPECT_EQ(t, b->io_back_seg_size, back);
        }
        XT_EXPECT(t, !blk_update_request(&rq, 0, blk_rq_bytes(&rq)));
        bio_put(b);
    }
    q->limits.max_segment_size = 65536;
    q->dma_drain_size = 0;
    __free_pages(block, 2);
}

static void wait_for(volatile int *counter, int value, int ms) {
    for (int i = 0; i < ms && *counter < value; i++)
        msleep(1);
}

// Each answer of the time-out handler, the expiry rounded up to a whole
// second, and completions that come after the time-out claimed a request.
static void timeout_answers(xtest *t) {
    static const struct {
        int answer;
        const char *message;
    } cases[] = {
        { TIMEOUT_HANDLED, nullptr },
        { TIMEOUT_RESET, nullptr },
        { TIMEOUT_NOT_HANDLED, nullptr },
        { 7, "block: bad eh return: 7\n" },
    };
    for (const auto &c : cases) {
        test_disk_config cfg = td_config(2048, TD_HOLD);
        cfg.timeout = 20;
        cfg.timeout_answer = c.answer;
        td_fixture f(cfg);
        XT_ASSERT(t, f.ok);
        blkdev_queue *q = f.q();
        td_batch batch;
        td_batch_init(&batch);
        unsigned long before = jiffies;
        submit_bio(IOF_UNPLUG, td_bio(f.bdev(), 0, 0, 4096, 0, &batch));
        XT_ASSERT(t, f.d.nheld == 1);
        request *rq = f.d.held[0];
        unsigned long deadline = rq->deadline;
        XT_EXPECT(t, deadline - before <= 20 + 1);
        XT_EXPECT_EQ(t, rq->timeout, 20u);
        XT_EXPECT(t, timer_pending(&q->timeout));
        XT_EXPECT_EQ(t, q->timeout.expires, round_jiffies_up(deadline));
        u32 mark = log_mark();
        wait_for(&f.d.timeouts, 1, 3000);
        XT_ASSERT(t, f.d.timeouts == 1);
        if (c.message)
            XT_EXPECT(t, log_contains(mark, c.message));
        switch (c.answer) {
        case TIMEOUT_HANDLED:
            // Completed through the softirq with the handler's error.
            XT_EXPECT_EQ(t, td_batch_wait(&batch), -ETIMEDOUT);
            XT_EXPECT_EQ(t, f.d.nheld, 0);
            break;
        case TIMEOUT_RESET: {
            irq_spin_guard g(q->queue_lock);
            XT_EXPECT(t, !list_empty(&rq->timeout_list));
            XT_EXPECT(t, rq->timeout_list.next == &q->timeout_list);
            XT_EXPECT(t, time_after(rq->deadline, deadline));
            XT_EXPECT(t, !(rq->atomic_flags & 1));
            break;
        }
        default: {
            irq_spin_guard g(q->queue_lock);
            XT_EXPECT(t, list_empty(&rq->timeout_list));
            XT_EXPECT(t, rq->atomic_flags & 1);
            // The driver's late completion does nothing.
            blk_complete_request(rq);
            XT_EXPECT(t, list_empty(&rq->csd.list));
            break;
        }
        }
        if (c.answer != TIMEOUT_HANDLED) {
            XT_EXPECT_EQ(t, td_complete_held(&f.d, -1, 0), 1);
            XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
        }
        XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 0);
    }
}

// An abort runs the handler at once; aborting the queue fails what is
// still queued and aborts what the driver holds.
static void aborts(xtest *t) {
    test_disk_config cfg = td_config(2048, TD_HOLD);
    cfg.timeout = 10000;
    cfg.timeout_answer = TIMEOUT_HANDLED;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch batch;
    td_batch_init(&batch);
    submit_bio(IOF_UNPLUG, td_bio(f.bdev(), 0, 0, 4096, 0, &batch));
    XT_ASSERT(t, f.d.nheld == 1);
    {
        irq_spin_guard g(q->queue_lock);
        blk_abort_request(f.d.held[0]);
    }
    XT_EXPECT_EQ(t, td_batch_wait(&batch), -ETIMEDOUT);
    XT_EXPECT_EQ(t, f.d.timeouts, 1);

    td_batch_init(&batch);
    submit_bio(IOF_UNPLUG, td_bio(f.bdev(), 0, 0, 4096, 0, &batch));
    stop_queue(q);
    submit_bio(0, td_bio(f.bdev(), 0, 64, 4096, 0, &batch));
    {
        irq_spin_guard g(q->queue_lock);
        elv_drain_all(q);
    }
    blk_abort_queue(q);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), -EIO);
    XT_EXPECT_EQ(t, batch.done, 2);
    XT_EXPECT_EQ(t, f.d.timeouts, 2);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 0);
    start_queue(q);
}

// A burst of completions raises the softirq once: only the first entry of
// an empty list does.
static void one_softirq_per_burst(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    td_batch batch;
    td_batch_init(&batch);
    for (int i = 0; i < 3; i++)
        submit_bio(IOF_UNPLUG, td_bio(f.bdev(), 0, (u64)i * 64, 4096, 0, &batch));
    XT_ASSERT(t, f.d.nheld == 3);
    const u32 bit = 1u << BLOCK_SOFTIRQ;
    bool raised_again = false;
    {
        irq_off_guard g;
        XT_EXPECT(t, !(softirq_pending_mask & bit));
        blk_complete_request(f.d.held[0]);
        XT_EXPECT(t, softirq_pending_mask & bit);
        softirq_pending_mask &= ~bit;
        blk_complete_request(f.d.held[1]);
        blk_complete_request(f.d.held[2]);
        raised_again = softirq_pending_mask & bit;
        softirq_pending_mask |= bit;
        f.d.nheld = 0;
    }
    XT_EXPECT(t, !raised_again);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, batch.done, 3);
}

// The statistics of a request held for a while, and the laptop-mode timer
// re-armed by a file-system request's end only while laptop mode is on.
static void statistics_and_laptop_mode(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch batch;
    td_batch_init(&batch);
    submit_bio(IOF_UNPLUG, td_bio(f.bdev(), 0, 0, 4096, 0, &batch));
    XT_EXPECT_EQ(t, f.d.disk.part0.in_flight[0], 1);
    msleep(6);
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    const disk_stats &st = f.d.disk.part0.dkstats;
    XT_EXPECT_EQ(t, st.sectors[0], 8ul);
    XT_EXPECT_EQ(t, st.ios[0], 1ul);
    XT_EXPECT(t, st.ticks[0] >= 5);
    XT_EXPECT(t, st.io_ticks >= 5);
    XT_EXPECT(t, st.time_in_queue >= 5);
    XT_EXPECT_EQ(t, f.d.disk.part0.in_flight[0], 0);

    timer_list *lt = &q->backing_dev_info.laptop_mode_wb_timer;
    XT_EXPECT(t, !timer_pending(lt));
    f.d.cfg.mode = TD_COMPLETE_NOW;
    XT_EXPECT_EQ(t, td_rw(f.bdev(), 0, 0, nullptr, 4096), 0);
    XT_EXPECT(t, !timer_pending(lt));
    laptop_mode = 5000;
    XT_EXPECT_EQ(t, td_rw(f.bdev(), 0, 0, nullptr, 4096), 0);
    laptop_mode = 0;
    XT_EXPECT(t, timer_pending(lt));
    del_timer_sync(lt);
}

XTEST_SUITE(blk_complete, XTEST_CASE(partial_completions), XTEST_CASE(bio_out_of_vectors),
            XTEST_CASE(segments_after_partial_completions),
            XTEST_CASE(timeout_answers), XTEST_CASE(aborts), XTEST_CASE(one_softirq_per_burst),
            XTEST_CASE(statistics_and_laptop_mode));
