// The cost of a 64 KB direct read: __blockdev_direct_IO of sixteen pages
// of user memory, already mapped, from a file whose sixteen 4096-byte
// blocks lie in order on the test disk, which moves no data and ends each
// request at once; no locking (a block device's mode).
//
// Floor 3482. The call is direct, and its ten arguments, four on the
// stack, are the call's, not the work's. The alignment test, the vector's
// address and length and the offset ORed and masked, with the length summed
// (8). The record from the general allocator
// at the kmalloc pair's floor (39), its 528 bytes zeroed a cache line at a
// time (17 x 3 = 51: the line zeroed, the address stepped, the branch); its
// fields: the lock's four words, direction, inode, mode, unit bits and
// factor, the two callbacks, the request and the map buffer's block (14);
// the synchronous-request test (3). The run's set-up (16: the position from
// the 64-bit offset 3, the two all-ones device units 4, the reference 1, the
// size 2, the vector's page span 6) and the vector's (17: the request bytes,
// the first unit in its page, the 64-bit final unit, the queue reset, the
// address and page count). The pinning: sixteen pages at the fast pinning's
// floor less the share of its range and directory work that floor spreads
// over 32 pages, 3 a page (16 x 22 = 352), and that work done once whole
// for the call (32 x 3 = 96), and the queue's ends (2); the pinning is called
// directly, so its call prices nothing. The
// mapping (28: the map buffer's state and size 6; get_block through its pointer with
// the test's map, device, block, mapped bit and return 14; the extent in
// units with the new-block and factor tests 8). The sixteen pages are
// whole and lie in the one extent, so the walk's steps are taken once for
// the run (37: the queue's head and tail loaded and the head advanced 4,
// the mapped-units and mapped tests 4, the factor test 1, the run as the
// least of three 64-bit counts 9, the boundary noted 2, the pending
// section compared 2 and left empty, as the bio takes the run's last page
// too, 1, the 64-bit position and device unit advanced by the run 6, the unit in the
// page 1, the mapped units 2, the final unit compared 3, the loop 2; the
// page's one pinned reference goes from the queue to the bio, which gives
// it back), and so are the bio's rules for the run (50: the open bio
// tested and the run's first unit compared with its end in 64 bits 5, the
// queue through the bio's device and disk 3, the limit taken as a 16-bit
// count 2, the merge callback tested 2, the cloned test 3, the vector
// count loaded and with the run's pages compared with the capacity 5, the
// size with the run's bytes against the limit in bytes 6, the segment
// count with the run's pages against the two segment limits 8, the three
// counts stored 3, the segment-valid bit cleared when two pages meet 3,
// the last page's whole length tested 2, the pages left in the request
// counted down 4, the bio's end unit 4). What each page requires is one
// pass (16 x 5 = 80: its pointer loaded from the queue, the load stepping
// it, 1; its vector entry stored 3, the page, the length and the offset,
// these two the same registers for every page and the last store stepping
// the entry; the pass's branch on the count register 1) with its frame
// compared with the one before it, all but the first (15 x 3 = 45: the
// page record before it plus one record's size, compared, branched), the
// pass set up (5: the count into the count register 1, the first entry's
// address 2, the length and the offset made 2).
// The bio (158: the reap count 3, the sector 3, the segment count
// from the queue's limits 12, the bio and its 16-entry vector array taken
// and given back, two slab pairs at the kmalloc pair's floor 78, and the
// bio's through its set's memory pool, whose wrappers the block read prices
// 40, its fields made 17, its device, sector, completion and the boundary
// 5). The bio lock taken and let go five times with interrupts off, as the
// block read prices the queue lock (5 x 40 = 200: the issue, the completion,
// the two waits and the last reference). The block layer: the 4 KB read bio
// at its floor (936); the fifteen more segments counted into the request
// and ended, in 32-bit addresses and with no test of the queue's reach on
// each page, as every page of the board ends below 4 GiB and the queue
// reaches them all (15 x 23 = 345: the physical adjacency of two segments
// 9, and the count's other rules: the run's size against the largest
// segment 3, the boundary: the last byte's address 1, both ends ORed with
// the mask 2 and compared 2; the segment stepped and the size reduced at
// the end 6), which the count tests once (6: the highest frame loaded and
// compared with the last one below 4 GiB 3, the queue's reach with it 3);
// a read is plugged, so the unplug timer is armed and stopped (84: the wheel's lock
// twice 64, the bucket from the expiry and the entry linked 12, unlinked 8);
// the unplug through the mapping's device information (47: the slot's call
// 5, the queue lock 32, the plug removed 6, the request function 4), of
// which the plug removed and the request function called are what the 4 KB
// read's floor counts at the end of its make-request function, which this
// path, plugged, does not do there (-10). The two waits (12: the references
// tested on each 6, the list's head loaded and tested on each 4, the bio
// taken off it 2). The completion (8: the owner, the list pushed, the references and the waiter
// tested). The finish (785: the status and mode tests 5; the pass over the
// vectors set up, their address and count loaded and the count put in the
// count register, 3, and for each page its vector's page loaded, the load
// stepping it, and the branch on the count register, 16 x 2 = 32; each
// page dirtied
// under its lock and given back, 16 x 46 = 736: the compound test 3, the
// page lock taken 6, the dirty bit set through the call 9, the lock let go
// with the waiter test 21, the reference 7; the bio's reference dropped 9).
// The result (18: the queued test, the transfer cut at the size in 64 bits,
// the callback and mode tests, the three results). The end of the run (26:
// the transferred bytes 6, the hole result 2, the partial-block test 3, the
// pending section tested 2, the open bio issued 3, the queue and mutex
// tests 5, the asynchronous test 2, the reference dropped 3).
// The request record set up and the loop with its time-base reads (24).
//
// As built, 4634 (by function, per read): the run itself about 700 (the
// pages pinned and the block mapped before the first page, the bio
// started and the sixteen pages added to it whole in one call, 263; the
// set-up and the end the rest), the pages dirtied under their locks and
// given back 612 (37 a page), the pinning 493 (26 a page), the block layer's count of
// the sixteen vectors 382 (21 a vector that joins the one before), the new
// request 403 and its end 276, the unplug timer armed and stopped 191 (the
// wheel's two calls 170 with their lock checks), the driver's two fetches
// 162, the record's and the request's clearing 149, submit_bio 109, the
// unplug 90, and the slab and pool pairs, the scheduler's slots and the
// test disk the rest.
#include <asm/time.h>
#include <xumel/aio.h>
#include <xumel/direct-io.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/uio.h>

#include <tests/kernel/block/block_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

static const int READS = 256;
#define BENCH_ADDR 0x10000000ul
#define BENCH_PAGES 16

static block_device *bench_bdev;

static int bench_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    map_bh(bh, bench_bdev, 64 + iblock);
    return 0;
}

static void dio_read_64k_bench(xtest *t) {
    test_disk_config cfg = td_config(8192);
    cfg.no_data = true;
    cfg.no_entropy = true;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    bench_bdev = f.bdev();
    static test_file tf;
    test_file_init(&tf, nullptr);
    tf.ino.i_blkbits = 12;
    tf.ino.i_size = BENCH_PAGES * PAGE_SIZE;
    tf.mapping.backing_dev_info = &f.q()->backing_dev_info;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    {
        mm_switch_guard g(mm);
        mm_fixture_map(mm, BENCH_ADDR, BENCH_ADDR + BENCH_PAGES * PAGE_SIZE,
                       MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, nullptr, nullptr, 0);
        for (unsigned long a = BENCH_ADDR; a < BENCH_ADDR + BENCH_PAGES * PAGE_SIZE; a += PAGE_SIZE)
            XT_EXPECT_EQ(t, put_user(1u, (u32 *)a), 0);
        iovec v = { (void *)BENCH_ADDR, BENCH_PAGES * PAGE_SIZE };
        kiocb cb;
        u64 ticks = 0;
        ssize_t bad = 0;
        for (int i = 0; i < READS + 8; i++) {
            init_sync_kiocb(&cb, &tf.f);
            u64 t0 = get_tb();
            ssize_t got = __blockdev_direct_IO(0, &cb, &tf.ino, f.bdev(), &v, 0, 1, bench_get_block,
                                               nullptr, DIO_LOCK_NONE);
            u64 t1 = get_tb();
            if (got != (ssize_t)v.iov_len)
                bad = got;
            // The first few warm the caches and the pools.
            if (i >= 8)
                ticks += t1 - t0;
        }
        XT_EXPECT_EQ(t, bad, 0);
        XT_EXPECT_EQ(t, f.d.requests, READS + 8);
        xtest_bench("direct I/O 64 KB read, 16 pages in one bio", ticks, READS, 3482);
    }
    mm_fixture_destroy(mm);
}

XTEST_IN_THREAD(dio_read_64k_bench)

XTEST_SUITE(fs_direct_io_bench, XTEST_CASE(dio_read_64k_bench_thread));
