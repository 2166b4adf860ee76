// The cost of a 4 KB bio on a RAM disk, from submit_bio to bio_endio: a
// read and a write of one page-aligned page whose disk page exists.
//
// Floor 310 for the read. Submission (86, as in the block layer's read
// benchmark: submit_bio's bits, the pending list of
// generic_make_request, the end-of-device check, the queue and the
// make-request function called through it). The make-request function: its
// frame, as it calls on through the bio's completion (6), the disk's record
// through the bio's device and disk (3), the end-of-disk check in 64-bit
// arithmetic (8), the segment test (3), the direction bits
// (3), the segment's page, length and offset loaded (3), the sector split
// into page index and offset (4), the tree lookup: the root's height and
// node loaded, the slot of one level by the index's bits and the page's
// index compared (15), the two atomic mappings of low pages, each with the
// fault-disable count raised and lowered (16), the piece's length against
// the page's end (4), the plain copy of a whole aligned page (132: 64
// load-multiple and store-multiple pairs 128, whose displacements reach the
// whole page from the two bases, so no cursor step or loop branch, the length
// split into whole 64-byte blocks and tested 4, the copy called directly, so
// the sixteen registers it saves price nothing; a plain copy zeroes no destination line, so the
// page cache's page copy's 128 line zeroings and their 7 offset registers
// are not its work), the data-cache flush of the bio page: its
// mapping and flag tests (6), the sector advanced and the loop's end test
// (5), bio_endio with the callback (15, as in the block layer's benchmark)
// and the answer (1).
//
// Floor 314 for the write: the read's steps (310), the page's lookup
// serving both the existence test and the copy, and the test whether the
// segment runs into a second page (4).
#include <asm/time.h>
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/kdev_t.h>
#include <tests/kernel/framework/xtest.h>

#include <drivers/block/brd_internal.h>

static const int OPS = 1024;
static int bench_done;
static void bench_bio_done(bio *b, int error) { bench_done += !error; }

static void bench_bio_reset(bio *b, block_device *bdev, page *p, u64 sector, u32 rw) {
    b->io_sector = sector;
    b->io_next = nullptr;
    b->io_dev = bdev;
    b->io_flags = (b->io_flags & ~0u << IOF_POOL_SHIFT) | IOF_UPTODATE;
    b->io_rw = rw;
    b->io_vec_count = 1;
    b->io_vec_index = 0;
    b->io_size = 4096;
    b->io_vecs[0] = { p, 4096, 0 };
    b->io_done = bench_bio_done;
}

static void brd_bench(xtest *t, u32 rw, const char *path, unsigned long floor) {
    block_device *bdev = open_by_devnum(MKDEV(1, 7), file_can_read | file_can_write);
    XT_ASSERT(t, !IS_ERR(bdev));
    page *p = alloc_page(GFP_KERNEL);
    bio *b = bio_alloc(GFP_KERNEL, 1);
    XT_ASSERT(t, p && b);
    brd_unit *brd = (brd_unit *)bdev->bd_gendisk->private_data;
    for (u64 s = 0; s < 64 * 8; s += 8)
        XT_ASSERT(t, brd_page_get_or_add(brd, s));
    bench_done = 0;
    u64 ticks = 0;
    for (int i = 0; i < OPS + 8; i++) {
        bench_bio_reset(b, bdev, p, (u64)(i % 64) * 8, rw);
        u64 t0 = get_tb();
        submit_bio(rw, b);
        u64 t1 = get_tb();
        if (i >= 8)
            ticks += t1 - t0;
    }
    XT_EXPECT_EQ(t, bench_done, OPS + 8);
    xtest_bench(path, ticks, OPS, floor);
    bio_put(b);
    __free_page(p);
    brd_release_pages(brd);
    blkdev_put(bdev, file_can_read | file_can_write);
}

static void brd_read_bench(xtest *t) { brd_bench(t, 0, "RAM disk 4 KB read bio, submit_bio to bio_endio", 310); }
static void brd_write_bench(xtest *t) {
    brd_bench(t, IOF_WRITE, "RAM disk 4 KB write bio, submit_bio to bio_endio", 314);
}

XTEST_SUITE(brd_bench, XTEST_CASE(brd_read_bench), XTEST_CASE(brd_write_bench));
