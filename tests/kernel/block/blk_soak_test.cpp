// A verifying soak: writers and readers over a tagged disk with a volatile
// cache, its completions two ticks late through the softirq, while the
// scheduler is switched, the request count changed and merging turned on
// and off; every read is checked against the last write of its place, and
// after a final flush and a power cut everything written is still there.
#include <xumel/err.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>

#include "block_fixture.h"

static const int SOAK_WRITERS = 3;
static const int SLOTS = 64;      // per writer, 8 sectors each
static const int SOAK_OPS = 40000; // per writer

struct soak_writer {
    test_disk *d;
    int id;
    u32 seeds[SLOTS]; // last completed write of each slot, 0 for none
    int writes, reads, bad_reads, errors;
    volatile bool done;
};

static inline u64 slot_sector(const soak_writer *w, int slot) { return (u64)(w->id * SLOTS + slot) * 8; }

static int soak_writer_fn(void *data) {
    soak_writer *w = (soak_writer *)data;
    u32 rnd = 0x9e3779b9u * (u32)(w->id + 1);
    static u8 bufs[SOAK_WRITERS][4096];
    u8 *buf = bufs[w->id];
    for (int op = 0; op < SOAK_OPS; op++) {
        rnd = rnd * 1664525u + 1013904223u;
        int slot = (int)((rnd >> 8) % SLOTS);
        if ((rnd >> 4) % 4 == 0 && w->seeds[slot]) {
            // A read of a slot this writer alone writes: its last write.
            if (td_rw(&w->d->bdev, 0, slot_sector(w, slot), buf, 4096))
                w->errors++;
            for (u32 i = 0; i < 4096; i++)
                if (buf[i] != td_pattern(w->seeds[slot], i)) {
                    w->bad_reads++;
                    break;
                }
            w->reads++;
            continue;
        }
        // A run of up to four writes, the later ones adjacent for merges.
        int run = 1 + (int)((rnd >> 20) % 4);
        td_batch batch;
        td_batch_init(&batch);
        u32 seeds[4];
        for (int i = 0; i < run && slot + i < SLOTS; i++) {
            seeds[i] = (u32)(w->id << 24) | (u32)(op << 2) | (u32)i;
            submit_bio((rnd & 1) ? IOF_SYNC : 0,
                       td_bio(&w->d->bdev, IOF_WRITE, slot_sector(w, slot + i), 4096, seeds[i], &batch));
        }
        if (td_batch_wait(&batch))
            w->errors++;
        for (int i = 0; i < run && slot + i < SLOTS; i++)
            w->seeds[slot + i] = seeds[i];
        w->writes++;
        if (op % 64 == 63 && blkdev_issue_flush(&w->d->bdev, nullptr))
            w->errors++;
    }
    w->done = true;
    return 0;
}

static void soak_across_switches(xtest *t) {
    test_scheds_register();
    test_disk_config cfg = td_config((u64)SOAK_WRITERS * SLOTS * 8, TD_DELAY);
    cfg.delay_ticks = 2;
    cfg.write_cache = true;
    cfg.ordered = ORD_TAG_FLUSH;
    cfg.tags = 8;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    static soak_writer writers[SOAK_WRITERS];
    for (int i = 0; i < SOAK_WRITERS; i++) {
        writers[i] = {};
        writers[i].d = &f.d;
        writers[i].id = i;
        task_struct *p = kthread_create(soak_writer_fn, &writers[i], "xt-soak/%d", i);
        XT_ASSERT(t, !IS_ERR(p));
        wake_up_process(p);
    }
    static const char *const scheds[] = { "xtsort", "noop" };
    static const char *const counts[] = { "8", "128", "16", "4" };
    int switches = 0;
    for (int round = 0;; round++) {
        bool all_done = true;
        for (const auto &w : writers)
            all_done &= w.done;
        if (all_done)
            break;
        msleep(7);
        XT_EXPECT_EQ(t, td_switch(q, scheds[round & 1]), (ssize_t)strlen(scheds[round & 1]));
        switches++;
        XT_EXPECT(t, queue_attr_write(q, "nr_requests", counts[round & 3]) > 0);
        XT_EXPECT(t, queue_attr_write(q, "nomerges", (round & 4) ? "1" : "0") == 1);
    }
    XT_EXPECT(t, switches > 10);
    XT_EXPECT_EQ(t, blkdev_issue_flush(f.bdev(), nullptr), 0);
    test_disk_power_cut(&f.d);
    for (const auto &w : writers) {
        XT_EXPECT_EQ(t, w.errors, 0);
        XT_EXPECT_EQ(t, w.bad_reads, 0);
        XT_EXPECT(t, w.reads > 100);
        for (int slot = 0; slot < SLOTS; slot++)
            if (w.seeds[slot])
                XT_EXPECT_EQ(t, td_check_pattern(&f.d, slot_sector(&w, slot), 4096, w.seeds[slot]), -1l);
    }
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC) + pool_count(q, BLK_ASYNC), 0);
    XT_EXPECT_EQ(t, q->rq.elvpriv, 0);
    XT_EXPECT_EQ(t, find_first_bit(q->queue_tags->tag_map, 8), 8ul);
}

XTEST_SUITE(blk_soak, XTEST_CASE(soak_across_switches));
