// RAM disks through bios: pages allocated on first write only, a segment
// spanning two pages, the end of the disk, bios without segments, racing
// insertions, the flush, and the numbers and sizes the boot options give.
#include <asm/time.h>
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/errno.h>
#include <xumel/genhd.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/sysfs_tree.h>
#include <tests/kernel/framework/xtest.h>

#include <drivers/block/brd_internal.h>
#include <tests/kernel/block/test_disk.h>

// An opened RAM disk, emptied before and after.
struct brd_fixture {
    block_device *bdev = nullptr;
    brd_unit *brd = nullptr;
    explicit brd_fixture(int n) {
        bdev = open_by_devnum(MKDEV(1, n << brd_part_shift()), file_can_read | file_can_write);
        if (IS_ERR(bdev)) {
            bdev = nullptr;
            return;
        }
        brd = (brd_unit *)bdev->bd_gendisk->private_data;
        brd_release_pages(brd);
    }
    ~brd_fixture() {
        if (bdev) {
            brd_release_pages(brd);
            blkdev_put(bdev, file_can_read | file_can_write);
        }
    }
    static int brd_part_shift() { return max_part > 0 ? fls((unsigned)max_part) : 0; }
    // Pages in the tree.
    unsigned pages() {
        void *found[32];
        return radix_tree_gang_lookup(&brd->brd_pages, found, 0, 32);
    }
    // One bio of len bytes from buf at sector; its error.
    int io(u32 rw, u64 sector, void *buf, unsigned len) {
        bio *b = bio_map_kern(bdev->bd_gendisk->queue, buf, len, GFP_KERNEL);
        if (IS_ERR(b))
            return (int)PTR_ERR(b);
        b->io_dev = bdev;
        b->io_sector = sector;
        int err = td_submit_wait(b, rw, nullptr);
        bio_put(b);
        return err;
    }
};

static u8 pat(unsigned seed, unsigned i) { return (u8)(seed * 31 + i * 7 + (i >> 9)); }

static void brd_fresh_reads_zero(xtest *t) {
    brd_fixture f(2);
    XT_ASSERT(t, f.bdev);
    u8 *buf = (u8 *)kmalloc(8192, GFP_KERNEL);
    memset(buf, 0xa5, 8192);
    XT_EXPECT_EQ(t, f.io(0, 100, buf, 8192), 0);
    bool zero = true;
    for (int i = 0; i < 8192; i++)
        zero &= buf[i] == 0;
    XT_EXPECT(t, zero);
    XT_EXPECT_EQ(t, f.pages(), 0u);
    kfree(buf);
}

static void brd_write_spans_two_pages(xtest *t) {
    brd_fixture f(2);
    XT_ASSERT(t, f.bdev);
    u8 *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
    u8 *back = (u8 *)kmalloc(8192, GFP_KERNEL);
    for (int i = 0; i < 4096; i++)
        buf[i] = pat(1, i);
    XT_EXPECT_EQ(t, f.io(IOF_WRITE, 3, buf, 4096), 0);
    XT_EXPECT_EQ(t, f.pages(), 2u);
    XT_EXPECT(t, f.brd->brd_pages.rnode && brd_page_find(f.brd, 0) && brd_page_find(f.brd, 8));
    XT_EXPECT(t, !brd_page_find(f.brd, 16));
    XT_EXPECT_EQ(t, brd_page_find(f.brd, 8)->index, 1ul);
    XT_EXPECT_EQ(t, f.io(0, 0, back, 8192), 0);
    bool zero = true;
    for (int i = 0; i < 3 * 512; i++)
        zero &= back[i] == 0;
    XT_EXPECT(t, zero);
    XT_EXPECT(t, !memcmp(back + 3 * 512, buf, 4096));
    for (int i = 3 * 512 + 4096; i < 8192; i++)
        zero &= back[i] == 0;
    XT_EXPECT(t, zero);
    // Contents survive a close and reopen.
    blkdev_put(f.bdev, file_can_read | file_can_write);
    f.bdev = open_by_devnum(MKDEV(1, 2 << brd_fixture::brd_part_shift()), file_can_read | file_can_write);
    XT_ASSERT(t, !IS_ERR(f.bdev));
    memset(back, 0, 4096);
    XT_EXPECT_EQ(t, f.io(0, 3, back, 4096), 0);
    XT_EXPECT(t, !memcmp(back, buf, 4096));
    kfree(buf);
    kfree(back);
}

static void brd_end_of_disk(xtest *t) {
    brd_fixture f(3);
    XT_ASSERT(t, f.bdev);
    u64 cap = get_capacity(f.bdev->bd_gendisk);
    XT_EXPECT_EQ(t, cap, (u64)rd_size * 2);
    u8 *buf = (u8 *)kzalloc(4096, GFP_KERNEL);
    struct {
        u32 rw;
        u64 sector;
        int error;
    } cases[] = {
        { 0, cap - 8, 0 },
        { IOF_WRITE, cap - 8, 0 },
        { 0, cap - 7, -EIO },
        { IOF_WRITE, cap - 7, -EIO },
        { IOF_WRITE, cap, -EIO },
        { 0, ~0ull - 3, -EIO }, // wraps in 64 bits
    };
    for (auto &c : cases)
        XT_EXPECT_EQ(t, f.io(c.rw, c.sector, buf, 4096), c.error);
    // Only the in-range write allocated.
    XT_EXPECT_EQ(t, f.pages(), 1u);

    // A bio with no segments left.
    bio *b = bio_alloc(GFP_KERNEL, 1);
    b->io_dev = f.bdev;
    b->io_sector = 0;
    XT_EXPECT_EQ(t, td_submit_wait(b, 0, nullptr), -EIO);
    bio_put(b);
    kfree(buf);
}

static void brd_racing_insert(xtest *t) {
    brd_fixture f(4);
    XT_ASSERT(t, f.bdev);
    page *p = brd_page_get_or_add(f.brd, 17);
    XT_ASSERT(t, p);
    XT_EXPECT_EQ(t, p->index, 2ul);
    // The second writer of the page finds the first one's.
    XT_EXPECT(t, brd_page_get_or_add(f.brd, 23) == p);
    XT_EXPECT(t, brd_page_find(f.brd, 16) == p);
    XT_EXPECT_EQ(t, f.pages(), 1u);
}

static void brd_flush_frees(xtest *t) {
    brd_fixture f(5);
    XT_ASSERT(t, f.bdev);
    u8 *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
    memset(buf, 0x5a, 4096);
    // More than one batch of the release walk, with a hole.
    for (u64 s = 0; s < 40 * 8; s += 8)
        if (s != 16 * 8)
            XT_EXPECT_EQ(t, f.io(IOF_WRITE, s, buf, 4096), 0);
    XT_EXPECT_EQ(t, f.pages(), 32u);
    XT_EXPECT_EQ(t, brd_blk_ioctl(f.bdev, 0, 0x1261, 0), -ENOTTY);
    XT_EXPECT_EQ(t, brd_blk_ioctl(f.bdev, 0, BRD_FLUSH_BUFFERS, 0), 0);
    XT_EXPECT(t, !f.brd->brd_pages.rnode || f.pages() == 0);
    XT_EXPECT_EQ(t, f.io(0, 8, buf, 4096), 0);
    XT_EXPECT_EQ(t, buf[0] + buf[4095], 0);
    // A second opener: refused, nothing freed.
    XT_EXPECT_EQ(t, f.io(IOF_WRITE, 0, buf, 4096), 0);
    block_device *other = open_by_devnum(MKDEV(1, 5 << brd_fixture::brd_part_shift()), file_can_read);
    XT_ASSERT(t, !IS_ERR(other));
    XT_EXPECT_EQ(t, brd_blk_ioctl(f.bdev, 0, BRD_FLUSH_BUFFERS, 0), -EBUSY);
    XT_EXPECT_EQ(t, f.pages(), 1u);
    blkdev_put(other, file_can_read);
    kfree(buf);
}

// With the boot options of the numbers entry: brd.rd_nr=4 brd.max_part=3
// ramdisk_size=0x1000.
static void brd_boot_numbers(xtest *t) {
    XT_EXPECT_EQ(t, rd_size, 0x1000);
    XT_EXPECT_EQ(t, max_part, 3);
    for (int i = 0; i < 4; i++) {
        brd_unit *brd = brd_unit_find(i);
        XT_ASSERT(t, brd);
        XT_EXPECT_EQ(t, brd->brd_disk->first_minor, i * 4);
        XT_EXPECT_EQ(t, brd->brd_disk->minors, 4);
        XT_EXPECT_EQ(t, get_capacity(brd->brd_disk), 0x2000ull);
        XT_EXPECT(t, brd->brd_disk->flags & DISK_HIDE_PARTITIONS);
    }
    XT_EXPECT(t, !brd_unit_find(4));
    // Each disk's queue has its backing device in the "bdi" class, linked
    // from the disk; its files go to the record.
    char target[64], text[16];
    XT_EXPECT(t, sysfs_is_link("/block/ram1/bdi") && sysfs_exists("/class/bdi/1:4"));
    XT_EXPECT_STREQ(t, sysfs_link_target("/block/ram1/bdi", target, sizeof(target)),
                    "/class/bdi/1:4");
    XT_EXPECT(t, sysfs_read("/block/ram1/bdi/read_ahead_kb", text, sizeof(text)) > 0);
    XT_EXPECT_STREQ(t, text, "128\n");
    XT_EXPECT_EQ(t, sysfs_write("/block/ram1/bdi/min_ratio", "7"), 1L);
    XT_EXPECT_EQ(t, (int)brd_unit_find(1)->brd_queue->backing_dev_info.min_ratio, 7);
    XT_EXPECT_EQ(t, sysfs_write("/block/ram1/bdi/max_ratio", "5"), -EINVAL);
    XT_EXPECT_EQ(t, sysfs_write("/block/ram1/bdi/min_ratio", "0"), 1L);
    // Past the region of the four: no disk.
    XT_EXPECT_EQ(t, PTR_ERR(open_by_devnum(MKDEV(1, 4 * 4), file_can_read)), -ENXIO);
}

// Numbers past the sixteen made are probed into being.
static void brd_probe_new(xtest *t) {
    XT_EXPECT(t, !brd_unit_find(20));
    block_device *b = open_by_devnum(MKDEV(1, 20), file_can_read);
    XT_ASSERT(t, !IS_ERR(b));
    XT_EXPECT_STREQ(t, b->bd_gendisk->disk_name, "ram20");
    XT_EXPECT(t, brd_unit_find(20) && brd_unit_find(20)->brd_disk == b->bd_gendisk);
    blkdev_put(b, file_can_read);
    // Found again, not made twice.
    b = open_by_devnum(MKDEV(1, 20), file_can_read);
    XT_ASSERT(t, !IS_ERR(b));
    XT_EXPECT(t, brd_unit_find(20)->brd_disk == b->bd_gendisk);
    blkdev_put(b, file_can_read);
}

XTEST_SUITE(brd, XTEST_CASE(brd_fresh_reads_zero), XTEST_CASE(brd_write_spans_two_pages),
            XTEST_CASE(brd_end_of_disk), XTEST_CASE(brd_racing_insert), XTEST_CASE(brd_flush_frees), XTEST_CASE(brd_probe_new));
XTEST_SUITE(brd_numbers, XTEST_CASE(brd_boot_numbers));
