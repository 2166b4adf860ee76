// mtdblock and the block translation framework on RAM MTD devices: disks
// that follow the devices, sector writes through the cached erase block
// (one read, erase and write per block run), direct writes of whole blocks,
// shared opens, write-back errors returned and kept, requests past the end,
// the flush ioctl, and the framework's numbering and names on a layer of
// its own.
#include <xumel/blkdev.h>
#include <xumel/errno.h>
#include <xumel/genhd.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/mtd/blktrans.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/block/test_disk.h>
#include <tests/kernel/drivers/mtd/mtd_ram.h>
#include <tests/kernel/drivers/mtd/mtdblock_disk.h>
#include <tests/kernel/framework/log_text.h>

// A registered RAM device and its mtdblock disk, opened as a block device.
struct blk_fixture {
    mtd_ram *ram;
    gendisk *disk = nullptr;
    block_device bdev = {};
    bool opened = false;
    blk_fixture(u32 size, u32 erasesize, bool writable = true)
        : ram(mtd_ram_new("mtdblock-ram", size, erasesize)) {
        if (!ram)
            return;
        if (!writable)
            ram->mtd.flags &= ~MTD_FLAG_WRITABLE;
        // The flash starts with a pattern the writes must keep around them.
        for (u32 i = 0; i < size; i++)
            ram->mem[i] = (u8)(i * 13 + (i >> 9));
        if (add_mtd_device(&ram->mtd))
            return;
        disk = mtdblock_disk(ram->mtd.slot_no, &bdev);
    }
    int open() {
        int err = disk->fops->on_open(&bdev, 3);
        opened = !err;
        return err;
    }
    int close() {
        opened = false;
        return disk->fops->on_release(disk, 3);
    }
    int rw(u32 rw, u64 sector, void *buf, u32 bytes) { return td_rw(&bdev, rw, sector, buf, bytes); }
    void counts_reset() { ram->reads = ram->writes = ram->erases = 0; }
    ~blk_fixture() {
        if (opened)
            close();
        if (ram && ram->mtd.slot_no >= 0 && mtd_table[ram->mtd.slot_no] == &ram->mtd)
            del_mtd_device(&ram->mtd);
        mtd_ram_free(ram);
    }
};

static u8 pattern_at(u32 i) { return (u8)(i * 13 + (i >> 9)); }

static void mtdblock_disks_follow_devices(xtest *t) {
    int slot;
    {
        blk_fixture fx(0x40000, 0x10000);
        XT_ASSERT(t, fx.disk);
        slot = fx.ram->mtd.slot_no;
        XT_EXPECT_EQ(t, (int)MAJOR(disk_devt(fx.disk)), 31);
        XT_EXPECT_EQ(t, (int)MINOR(disk_devt(fx.disk)), slot);
        XT_EXPECT_EQ(t, fx.disk->part0.nr_sects, 0x200ull);
        XT_EXPECT(t, disk_to_dev(fx.disk)->parent == &fx.ram->mtd.devobj);
        XT_EXPECT_EQ(t, fx.disk->part0.policy, 0);
        XT_EXPECT(t, fx.disk->queue && fx.disk->queue->limits.logical_block_size == 512);
    }
    char name[16];
    snprintf(name, sizeof(name), "mtdblock%d", slot);
    XT_EXPECT(t, !mtdblock_find_disk(name));
    // A device that is not writable gets a read-only disk.
    blk_fixture ro(0x40000, 0x10000, false);
    XT_ASSERT(t, ro.disk);
    XT_EXPECT_EQ(t, ro.disk->part0.policy, 1);
}

// Sectors 0 and 1 of a 128 KiB block: nothing erased until the writer moves
// to another block; then block 0 once. Reads see the new data at once.
static void mtdblock_cached_block(xtest *t) {
    blk_fixture fx(0x80000, 0x20000);
    XT_ASSERT(t, fx.disk);
    XT_ASSERT(t, fx.open() == 0);
    fx.counts_reset();
    u8 buf[1024], back[512];
    memset(buf, 0x5a, sizeof(buf));
    XT_EXPECT_EQ(t, fx.rw(IOF_WRITE, 0, buf, 1024), 0);
    XT_EXPECT_EQ(t, fx.ram->erases, 0);
    XT_EXPECT_EQ(t, fx.ram->writes, 0);
    XT_EXPECT_EQ(t, fx.ram->reads, 1);
    XT_EXPECT_EQ(t, fx.ram->mem[0], pattern_at(0));
    XT_EXPECT_EQ(t, fx.rw(0, 1, back, 512), 0);
    XT_EXPECT_EQ(t, back[0], 0x5a);
    XT_EXPECT_EQ(t, fx.ram->reads, 1);
    // Sector 600 is in block 2: block 0 goes back first.
    XT_EXPECT_EQ(t, fx.rw(IOF_WRITE, 600, buf, 512), 0);
    XT_EXPECT_EQ(t, fx.ram->erases, 1);
    XT_EXPECT_EQ(t, fx.ram->last_erase_start, 0ull);
    XT_EXPECT_EQ(t, fx.ram->writes, 1);
    XT_EXPECT_EQ(t, fx.ram->mem[1023], 0x5a);
    XT_EXPECT_EQ(t, fx.ram->mem[1024], pattern_at(1024));
    XT_EXPECT_EQ(t, fx.ram->mem[0x1ffff], pattern_at(0x1ffff));
    // The close writes block 2 back; the rest of it and block 1 keep theirs.
    XT_EXPECT_EQ(t, fx.close(), 0);
    XT_EXPECT_EQ(t, fx.ram->erases, 2);
    XT_EXPECT_EQ(t, fx.ram->last_erase_start, 0x40000ull);
    XT_EXPECT_EQ(t, fx.ram->mem[600 * 512], 0x5a);
    XT_EXPECT_EQ(t, fx.ram->mem[600 * 512 - 1], pattern_at(600 * 512 - 1));
    XT_EXPECT_EQ(t, fx.ram->mem[601 * 512], pattern_at(601 * 512));
    XT_EXPECT_EQ(t, fx.ram->mem[0x20000], pattern_at(0x20000));
}

// A megabyte written in order: per 64 KiB block one read, one erase, one write.
static void mtdblock_sequential_run(xtest *t) {
    blk_fixture fx(0x100000, 0x10000);
    XT_ASSERT(t, fx.disk);
    XT_ASSERT(t, fx.open() == 0);
    fx.counts_reset();
    u8 *buf = (u8 *)vmalloc(0x10000);
    XT_ASSERT(t, buf);
    for (u32 i = 0; i < 0x10000; i++)
        buf[i] = (u8)(i * 7 + 1);
    int err = 0;
    for (u64 sector = 0; sector < 0x800 && !err; sector += 128)
        err = fx.rw(IOF_WRITE, sector, buf, 0x10000);
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_EQ(t, fx.close(), 0);
    XT_EXPECT_EQ(t, fx.ram->reads, 16);
    XT_EXPECT_EQ(t, fx.ram->erases, 16);
    XT_EXPECT_EQ(t, fx.ram->writes, 16);
    XT_EXPECT(t, !memcmp(fx.ram->mem + 0xf0000, buf, 0x10000));
    vfree(buf);
}

// With 512-byte erase blocks every sector is a whole block: erased and
// written directly, never read.
static void mtdblock_whole_block_direct(xtest *t) {
    blk_fixture fx(0x10000, 512);
    XT_ASSERT(t, fx.disk);
    XT_ASSERT(t, fx.open() == 0);
    fx.counts_reset();
    u8 buf[512];
    memset(buf, 0x33, sizeof(buf));
    XT_EXPECT_EQ(t, fx.rw(IOF_WRITE, 5, buf, 512), 0);
    XT_EXPECT_EQ(t, fx.ram->reads, 0);
    XT_EXPECT_EQ(t, fx.ram->erases, 1);
    XT_EXPECT_EQ(t, fx.ram->writes, 1);
    XT_EXPECT_EQ(t, fx.ram->mem[5 * 512], 0x33);
    XT_EXPECT_EQ(t, fx.ram->mem[6 * 512], pattern_at(6 * 512));
}

// Two opens share one cache: the first close writes it back, the second
// finds nothing left to write.
static void mtdblock_shared_opens(xtest *t) {
    blk_fixture fx(0x40000, 0x10000);
    XT_ASSERT(t, fx.disk);
    XT_ASSERT(t, fx.open() == 0);
    XT_ASSERT(t, fx.disk->fops->on_open(&fx.bdev, 1) == 0);
    fx.counts_reset();
    u8 buf[512];
    memset(buf, 0x77, sizeof(buf));
    XT_EXPECT_EQ(t, fx.rw(IOF_WRITE, 2, buf, 512), 0);
    XT_EXPECT_EQ(t, fx.disk->fops->on_release(fx.disk, 1), 0);
    XT_EXPECT_EQ(t, fx.ram->erases, 1);
    XT_EXPECT_EQ(t, fx.ram->mem[1024], 0x77);
    XT_EXPECT_EQ(t, fx.close(), 0);
    XT_EXPECT_EQ(t, fx.ram->erases, 1);
    XT_EXPECT_EQ(t, fx.ram->mtd.use_count, 0);
}

// A write-back whose erase fails: flush and close report it, with the
// erase logged; until the close the changes stay cached.
static void mtdblock_write_back_errors(xtest *t) {
    blk_fixture fx(0x40000, 0x10000);
    XT_ASSERT(t, fx.disk);
    XT_ASSERT(t, fx.open() == 0);
    u8 buf[512], back[512];
    memset(buf, 0x11, sizeof(buf));
    XT_EXPECT_EQ(t, fx.rw(IOF_WRITE, 1, buf, 512), 0);
    fx.ram->erase_result = -EIO;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, fx.disk->fops->ioctl_serialised(&fx.bdev, 3, 0x1261, 0), -EIO);
    XT_EXPECT(t, log_contains(mark, "mtdblock: erase of region [0x0, 0x10000] on \"mtdblock-ram\" failed\n"));
    XT_EXPECT_EQ(t, fx.rw(0, 1, back, 512), 0);
    XT_EXPECT_EQ(t, back[0], 0x11);
    XT_EXPECT_EQ(t, fx.ram->mem[512], pattern_at(512));
    XT_EXPECT_EQ(t, fx.close(), -EIO);
    // The close gave the uses back all the same.
    XT_EXPECT_EQ(t, fx.ram->mtd.use_count, 0);
    fx.ram->erase_result = 0;
    // The flush ioctl writes back and answers 0; others are unknown.
    XT_ASSERT(t, fx.open() == 0);
    XT_EXPECT_EQ(t, fx.rw(IOF_WRITE, 1, buf, 512), 0);
    XT_EXPECT_EQ(t, fx.disk->fops->ioctl_serialised(&fx.bdev, 3, 0x1261, 0), 0);
    XT_EXPECT_EQ(t, fx.ram->mem[512], 0x11);
    XT_EXPECT_EQ(t, fx.disk->fops->ioctl_serialised(&fx.bdev, 3, 0x1262, 0), -ENOTTY);
    XT_EXPECT_EQ(t, fx.disk->fops->geometry(&fx.bdev, nullptr), -ENOTTY);
}

// Past the disk's end: -EIO with no flash access; a read-error device's
// failure is -EIO too.
static void mtdblock_request_errors(xtest *t) {
    blk_fixture fx(0x40000, 0x10000);
    XT_ASSERT(t, fx.disk);
    XT_ASSERT(t, fx.open() == 0);
    fx.counts_reset();
    u8 buf[1024];
    XT_EXPECT_EQ(t, fx.rw(0, 0x200, buf, 512), -EIO);
    XT_EXPECT_EQ(t, fx.rw(IOF_WRITE, 0x1ff, buf, 1024), -EIO);
    XT_EXPECT_EQ(t, fx.ram->reads + fx.ram->writes + fx.ram->erases, 0);
    fx.ram->read_result = -EBADMSG;
    XT_EXPECT_EQ(t, fx.rw(0, 3, buf, 512), -EIO);
    fx.ram->read_result = 0;
    XT_EXPECT_EQ(t, fx.rw(0, 0x1ff, buf, 512), 0);
    XT_EXPECT_EQ(t, buf[0], pattern_at(0x1ff * 512));
}

// A layer of the suite's own: numbers taken in order with gaps filled,
// letter names with partition bits, the 256-minor end.
static void test_add_dev(blktrans_layer *tr, mtd_device *mtd) {}
static void test_drop_dev(blktrans_device *dev) { del_mtd_blktrans_dev(dev); }
static int test_read_sector(blktrans_device *dev, unsigned long sector, char *buf) { return 0; }

static void blktrans_numbers_and_names(xtest *t) {
    blk_fixture fx(0x40000, 0x10000);
    XT_ASSERT(t, fx.disk);
    blktrans_layer tr = {};
    tr.name = "xtb";
    tr.major = 0;
    tr.minor_bits = 1;
    tr.sector_size = 1024;
    tr.read_sector = test_read_sector;
    tr.add_dev = test_add_dev;
    tr.drop_dev = test_drop_dev;
    XT_ASSERT(t, register_mtd_blktrans(&tr) == 0);
    XT_EXPECT(t, tr.major > 0);
    XT_EXPECT_EQ(t, tr.sector_shift, 10);
    static blktrans_device devs[8];
    memset(devs, 0, sizeof(devs));
    static const struct {
        int index;
        int result;
        int got;
        const char *name;
    } cases[] = {
        { 0, 0, 0, "xtba" },    { 25, 0, 25, "xtbz" },  { 26, 0, 26, "xtbaa" },
        { 27, 0, 27, "xtbab" }, { 26, -EBUSY, 26, nullptr }, { -1, 0, 1, "xtbb" },
        { -1, 0, 2, "xtbc" },   { 129, -EBUSY, 129, nullptr },
    };
    {
        mutex_guard g(&mtd_table_mutex);
        for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
            devs[i].tr = &tr;
            devs[i].mtd = &fx.ram->mtd;
            devs[i].dev_index = cases[i].index;
            devs[i].nr_sectors = 16;
            XT_EXPECT_EQ(t, add_mtd_blktrans_dev(&devs[i]), cases[i].result);
            XT_EXPECT_EQ(t, devs[i].dev_index, cases[i].got);
            if (cases[i].name && !cases[i].result) {
                XT_EXPECT_STREQ(t, devs[i].disk->disk_name, cases[i].name);
                XT_EXPECT_EQ(t, (int)MINOR(disk_devt(devs[i].disk)), cases[i].got << 1);
                XT_EXPECT_EQ(t, devs[i].disk->part0.nr_sects, 32ull);
                XT_EXPECT_EQ(t, devs[i].read_only, 1);
            }
        }
        // The list stays in order.
        int last = -1;
        blktrans_device *d;
        list_for_each_entry(d, &tr.devices, list) {
            XT_EXPECT(t, d->dev_index > last);
            last = d->dev_index;
        }
        XT_EXPECT_EQ(t, last, 27);
    }
    XT_EXPECT_EQ(t, deregister_mtd_blktrans(&tr), 0);
    XT_EXPECT(t, !mtdblock_find_disk("xtba"));
    // With 4 bits number 16 (minor 256) is the last one taken at the end.
    tr.minor_bits = 4;
    XT_ASSERT(t, register_mtd_blktrans(&tr) == 0);
    {
        mutex_guard g(&mtd_table_mutex);
        memset(devs, 0, sizeof(devs));
        for (int i = 0; i < 2; i++) {
            devs[i].tr = &tr;
            devs[i].mtd = &fx.ram->mtd;
            devs[i].dev_index = 16 + i;
            devs[i].nr_sectors = 16;
        }
        XT_EXPECT_EQ(t, add_mtd_blktrans_dev(&devs[0]), 0);
        XT_EXPECT_EQ(t, add_mtd_blktrans_dev(&devs[1]), -EBUSY);
    }
    XT_EXPECT_EQ(t, deregister_mtd_blktrans(&tr), 0);
}

XTEST_SUITE(mtdblock, XTEST_CASE(mtdblock_disks_follow_devices), XTEST_CASE(mtdblock_cached_block),
            XTEST_CASE(mtdblock_sequential_run), XTEST_CASE(mtdblock_whole_block_direct),
            XTEST_CASE(mtdblock_shared_opens), XTEST_CASE(mtdblock_write_back_errors),
            XTEST_CASE(mtdblock_request_errors), XTEST_CASE(blktrans_numbers_and_names));
