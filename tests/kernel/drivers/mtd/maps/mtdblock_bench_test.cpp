// mtdblock writing 1 MiB in order on the board's flash (mtd1, QEMU's pflash
// chip, 64 KiB blocks): sixteen 64 KiB write bios submitted at once, then
// the close that writes the last block back. The bios and their pages are
// the benchmark's and are freed once the clock has stopped. The host checks
// the image afterwards (mtdblock_bench.flash).
//
// Floor 1828 a KiB, from the work each block needs. The block is read from
// the window into the cache a 32-bit word at a time, a load and a store
// each (2 x 256 = 512). The sectors' bytes go from the bios' pages into the
// cache at the copy's line rate, one load- and one store-multiple per two
// 32-byte lines with their set-ups, 7 per 64 bytes (16 x 7 = 112). The
// block is erased once: the command pair, the status read and the chip
// taken and given back with the programming switch, some 100 a block
// (100 / 64 = 1). It is programmed: each 16-bit bus word is a store of
// data loaded from the cache, a load (or shift) and a store, 512 words
// (2 x 512 = 1024); each 2 KiB buffer cycle costs the command set's
// sequence and the write's step to it (the slot taken and given back, the
// status before the load, the buffer command and its wait, the count, the
// confirm and its wait, the final status, the cycle's size and counts and
// the reschedule test: 136 as the flash program benchmark itemises them,
// where this argument said some 80) and the board's programming switch on
// and off (a read-modify-write of the board-logic register with interrupts
// off under its checked spin lock, some 52 each, as the flash program
// benchmark counts it; 48 before it counted the argument's test and the
// load's barriers), 240 a cycle (240 / 2 = 120), and the switch's two calls a
// cycle through the map's pointer, the move to CTR, the branch and the
// return (2 x 3 / 2 = 3; left out before). Each 512-byte sector is mapped to
// its block and offset and tested against the cached block: a shift, a
// mask, a compare and a branch, with the sector count stepped and tested
// (2 x 8 = 16), and handed to the layer through its write slot, loaded
// once a segment: the move to CTR, the branch and the return (2 x 3 = 6;
// left out before). Each 4 KiB segment is mapped and its length and page
// stepped, some 40 (40 / 4 = 10), and run under the device's lock, a mutex
// taken and released at the page cache write's price for a pair with the
// mutex debugging, 46, with the queue's lock let go before it and taken
// again after it, interrupts on and off, a checked pair with the interrupt
// state at the scheduler floor's 41 (87 / 4 = 21; left out before),
// and each 64 KiB bio is taken off the
// queue and completed through its owner's callback, some 200
// (200 / 64 = 3).
#include <asm/time.h>
#include <xumel/atomic.h>
#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/mtd/mtd.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/block/test_disk.h>
#include <tests/kernel/drivers/mtd/mtdblock_disk.h>

#define BENCH_BYTES 0x100000u
#define BIO_BYTES 0x10000u
#define SEED 9

// The flash images' test pattern (tools/flash_image.py) from the range's start.
static u8 flash_pattern(u32 i) { return (u8)(i + (i >> 8) * 13 + SEED); }

struct bench_wait {
    atomic_t pending;
    int error;
    completion done;
};

// A bio's end: counted, its pages kept.
static void bench_bio_done(bio *b, int error) {
    bench_wait *w = (bench_wait *)b->io_owner_data;
    if (error && !w->error)
        w->error = error;
    if (atomic_dec_and_test(&w->pending))
        complete(&w->done);
}

static void mtdblock_write_bench(xtest *t) {
    block_device bdev;
    gendisk *disk = mtdblock_disk(1, &bdev);
    XT_ASSERT(t, disk);
    static bio *bios[BENCH_BYTES / BIO_BYTES];
    bench_wait w;
    atomic_set(&w.pending, ARRAY_SIZE(bios));
    w.error = 0;
    init_completion(&w.done);
    for (u32 i = 0; i < ARRAY_SIZE(bios); i++) {
        bios[i] = td_bio(&bdev, IOF_WRITE, i * (BIO_BYTES >> 9), BIO_BYTES, 0, nullptr);
        bios[i]->io_done = bench_bio_done;
        bios[i]->io_owner_data = &w;
        for (int v = 0; v < bios[i]->io_vec_count; v++) {
            u8 *p = (u8 *)page_address(bios[i]->io_vecs[v].bv_page);
            for (u32 j = 0; j < PAGE_SIZE; j++)
                p[j] = flash_pattern(i * BIO_BYTES + v * PAGE_SIZE + j);
        }
    }
    XT_ASSERT(t, disk->fops->on_open(&bdev, 3) == 0);
    u64 t0 = get_tb();
    for (bio *b : bios)
        submit_bio(IOF_WRITE | IOF_UNPLUG, b);
    wait_for_completion(&w.done);
    int close_err = disk->fops->on_release(disk, 3);
    u64 ticks = get_tb() - t0;
    int err = w.error;
    for (bio *b : bios)
        td_bio_free(b);
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_EQ(t, close_err, 0);
    xtest_bench("mtdblock 1 MiB written in order, a KiB", ticks, BENCH_BYTES >> 10, 1828);
    // What the flash holds now, through the device.
    mtd_device *mtd = mtd_table[1];
    static u8 back[4096];
    size_t got;
    XT_ASSERT(t, mtd->read(mtd, BENCH_BYTES - sizeof(back), sizeof(back), &got, back) == 0);
    for (u32 i = 0; i < sizeof(back); i++)
        if (back[i] != flash_pattern(BENCH_BYTES - sizeof(back) + i)) {
            XT_EXPECT_EQ(t, back[i], flash_pattern(BENCH_BYTES - sizeof(back) + i));
            break;
        }
}

XTEST_SUITE(mtdblock_bench, XTEST_CASE(mtdblock_write_bench));
