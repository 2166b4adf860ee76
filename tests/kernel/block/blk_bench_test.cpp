// The cost of the block layer's two main roads on the test disk, which
// moves no data here: a 4 KB read bio from submit_bio to bio_endio that
// merges with nothing (request, scheduler, plug, dispatch, completion), and
// a sequential 4 KB write back-merged into the request queued before it.
// The disk has no entropy state (the pool's mixing of a timing sample is
// the random driver's cost, not the block layer's) and its driver counts
// each request and ends it at once.
//
// Floor 330 for the merge. Submission (86: the request bits 3, the vector
// test 2, the paged-out count from the size in sectors and the direction
// 9 and the block-dump test 3, 17; the
// task's pending list of generic_make_request set, walked and cleared, with
// the registers its loop keeps 20; the end-of-device check in 64-bit
// arithmetic, the queue through the disk, the size, dead, remap and discard
// tests, the make-request function through the queue and its answer 49). The
// make-request function (240: its frame 6, reached through the queue's pointer and
// calling on through the scheduler's slots; the bits noted and the barrier
// test 4; the bounce's two tests 8, the queue's bounce mask loaded and its
// DMA-zone bit tested 3 and its highest reachable frame loaded and
// compared with the machine's, loaded from its address, 5; the queue lock
// taken with interrupts off and its checks 19 and let go with interrupts on
// 20, the held count's address made 1, as the scheduler's benchmark argues
// the checked pair, 40; the one-hit candidate 3, a request in the
// scheduler, so that the queue needs no test for emptiness, and the merge
// test: mergeable, discard kinds,
// direction, disk, driver data and the allow-merge slot 29; the back test in
// 64 bits 11; the mergeable assertion 6; the fit: the sector limit 8, the
// tail's valid segments 3, the new bio's one segment with its front and back
// sizes 18 and the two segment limits 8; the fail-fast compare 4, the chain
// append 3, the size 3, the higher priority 13, the completion processor 4;
// the merge statistics: the counted test, the partition of the sector
// without partitions, the merge count 19; the next request through noop's
// latter slot 14; the bookkeeping of the merge: the merged slot test, the
// request rehashed under its new end sector and the candidate 29; the unplug
// tests 6 and the answer 1). The loop's step (4).
//
// Floor 936 for the read. Other subsystems' services, each counted from the
// work it does (171: the request from the reserve pool over its slab cache and
// back 79, the pool's wrappers 40 and the slab pair at the kmalloc pair's floor
// 39; its zero fill 50, a store for each of the record's 50
// words; the congestion cleared at its release 11, the
// direction's bit and wait queue 3, the bit cleared atomically 4, the
// barrier 1 and the waiters tested 3; the unarmed unplug timer stopped 3,
// the pending test; bio_endio 15, the error and
// up-to-date tests 5, the callback loaded, tested and called 5 and the
// submitter's callback counting the completion 5; the entropy call on a disk
// without a timing state 5, the disk and its state tested;
// the bounce's two tests 8, as the merge's). The congestion clear, the
// timer, bio_endio and the entropy call were priced at what their calls
// cost in the code, 37 more than their work. The queue lock taken
// and let go twice, each pair 40 as the merge's (80). Submission as for the merge (86). The make-request
// function (286: its frame 6, as the merge's, and the bits 4; the empty-scheduler test through
// noop's slot, twice 40; the pool: class, may-queue slot test, threshold,
// counts, bypass and statistics flags 22; the request's fields after the
// zero fill: three self-linked lists, processor, queue, 64-bit sector, hash
// and tree links, command, tag, references, start time, flags and the
// scheduler-data slot 33; from the bio: type, fail-fast, barrier, sync,
// metadata and no-idle bits, sector and priority 22; the attachment: the
// write bit, its one segment with front and back sizes, the data address,
// size, chain and disk 32; the processor and plug tests with the plug flag
// 12; the queuing statistics: the partition, the time rounding and the in-
// flight count 28; the insertion: colour, barrier and position tests 10, the
// sorted insertion with its assertion, flags and count, the 64-bit end
// sector hashed into its bucket, the candidate, noop's list through its slot
// and the plug threshold 64; the unplug: the plug removed and the request
// function called through the queue 13). The driver's side (124: its loop
// and count 10; the fetch: noop's dispatch through its slot 15, the one-way
// elevator into the empty dispatch list 19, the ordered-sequence test 6,
// started, activate-slot, boundary in 64 bits, prepared, drain and prepare-
// hook tests 23, the dequeue with its assertions and the in-flight count
// with the queuing-in-hardware test 24, residual, partner and time-out tests
// 7, 94 in all; the second fetch finding nothing 20). The completion (168:
// the bytes and partner 5; the update: the request's type, the completed
// sectors counted in the partition 20, the bio unlinked with its status,
// size and 64-bit sector updated and ended 21, the request's bytes zeroed 2;
// the pair's partner test 2; the finish: tag, list and laptop-mode tests 8,
// the time-out list 6, the end statistics: partition, completions, ticks,
// time rounding and in-flight count 37, callback and partner tests 4; the
// release: references, the in-flight count with the completed-slot and
// ordered tests 20, assertions, pool and scheduler-data tests with the put
// slot 17, the pool's counts with the congestion-off and full tests, the
// waiters and the other direction's starved flag 26). The calls the path
// requires, those through a pointer it must follow, and the frames they
// make necessary (15: the scheduler's slots called through its table, whose
// loads the items that name them count, the add slot once and the dispatch
// slot at each fetch, the move to CTR, the call and the return, 3 x 3 = 9;
// the driver's request function, called through the queue in the unplug's
// item, in a frame 6, as it calls on through the dispatch slot; the
// make-request function's call is in the submission's item and its frame in
// its own; submit_bio, the fetch, noop's hand-over to the one-way insertion
// and the request's end are direct calls, which the work does not require,
// and their arguments are register moves). The time-base
// reads (6).
//
// As built, the read 1322 (by function, per bio, in a profile of the loop):
// the new request's function 429 (the pool with the lock let go and taken
// again around it, the fields, the empty test, the queuing statistics, the
// sorted insertion and the unplug with the driver's run in line), the
// driver's end of the request 266 (the update, its sectors and end
// statistics under one partition look-up, the release), the two fetches 156
// with noop's dispatch 34 and the one-way insertion 28, submit_bio 104, the
// make-request function 74, the driver 33 and noop's other slots 24; the
// services 163 (the pool over its slab 68, the zero fill 50, the congestion
// clear 28, the entropy call 12, the submitter's callback 5); the profile's
// window holds the benchmark's loop too (44). The merge, 453 as measured before
// the bounce's test went in line: the make-request function 306, submit_bio
// 120 and noop's two slots 14.
#include <asm/time.h>

#include "block_fixture.h"

static const int READS = 1024;
static const int MERGE_RUNS = 32;
static const int MERGES_PER_RUN = 30; // 31 bios of 8 sectors in one 255-sector request

static int bench_done;
static void bench_bio_done(bio *b, int error) { bench_done++; }

// One bio over one page, reset for each submission.
static void bench_bio_reset(bio *b, block_device *bdev, page *p, u64 sector) {
    b->io_sector = sector;
    b->io_next = nullptr;
    b->io_dev = bdev;
    b->io_flags = (b->io_flags & ~0u << IOF_POOL_SHIFT) | IOF_UPTODATE;
    b->io_rw = 0;
    b->io_vec_count = 1;
    b->io_vec_index = 0;
    b->io_size = 4096;
    b->io_vecs[0] = { p, 4096, 0 };
    b->io_done = bench_bio_done;
}

static void read_bio_bench(xtest *t) {
    test_disk_config cfg = td_config(8192);
    cfg.no_data = true;
    cfg.no_entropy = true;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    page *p = alloc_page(GFP_KERNEL);
    bio *b = bio_alloc(GFP_KERNEL, 1);
    XT_ASSERT(t, p && b);
    bench_done = 0;
    u64 ticks = 0;
    for (int i = 0; i < READS + 8; i++) {
        bench_bio_reset(b, f.bdev(), p, (u64)(i % 64) * 64);
        u64 t0 = get_tb();
        submit_bio(IOF_UNPLUG, b);
        u64 t1 = get_tb();
        // The first few warm the caches and the pool.
        if (i >= 8)
            ticks += t1 - t0;
    }
    XT_EXPECT_EQ(t, bench_done, READS + 8);
    XT_EXPECT_EQ(t, f.d.requests, READS + 8);
    xtest_bench("block 4 KB read bio, submit_bio to bio_endio", ticks, READS, 936);
    bio_put(b);
    __free_page(p);
}

static void write_merge_bench(xtest *t) {
    test_disk_config cfg = td_config(65536);
    cfg.no_data = true;
    cfg.no_entropy = true;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p);
    static bio *bios[MERGES_PER_RUN + 1];
    for (bio *&b : bios)
        XT_ASSERT(t, (b = bio_alloc(GFP_KERNEL, 1)));
    bench_done = 0;
    u64 ticks = 0;
    for (int run = 0; run < MERGE_RUNS + 1; run++) {
        u64 base = (u64)run * 256;
        for (int i = 0; i <= MERGES_PER_RUN; i++) {
            bench_bio_reset(bios[i], f.bdev(), p, base + (u64)i * 8);
            bios[i]->io_rw = IOF_WRITE;
        }
        // The first makes the request and plugs the queue.
        submit_bio(0, bios[0]);
        u64 t0 = get_tb();
        for (int i = 1; i <= MERGES_PER_RUN; i++)
            submit_bio(0, bios[i]);
        u64 t1 = get_tb();
        if (run)
            ticks += t1 - t0;
        blk_unplug(f.q());
    }
    XT_EXPECT_EQ(t, bench_done, (MERGE_RUNS + 1) * (MERGES_PER_RUN + 1));
    XT_EXPECT_EQ(t, f.d.requests, MERGE_RUNS + 1);
    xtest_bench("block sequential 4 KB write bio back-merged", ticks, MERGE_RUNS * MERGES_PER_RUN, 330);
    for (bio *b : bios)
        bio_put(b);
    __free_page(p);
}

XTEST_SUITE(blk_bench, XTEST_CASE(read_bio_bench), XTEST_CASE(write_merge_bench));
