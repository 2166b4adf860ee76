// Loop devices through bios on a ramfs file: the layouts the parameters
// give, the transfer table, the worker thread, barriers, bios on unbound and
// read-only devices, reads past the end of the file, a transfer
// unregistered while a device uses it, and the legacy record's cipher name.
#include <xumel/binfmts.h>
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/genhd.h>
#include <xumel/highmem.h>
#include <xumel/kdev_t.h>
#include <xumel/pagemap.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <drivers/block/loop_internal.h>
#include <mm/swap_internal.h>
#include <tests/kernel/block/test_disk.h>
#include <tests/kernel/fs/fs_fixture.h>

static void fill(u8 *buf, unsigned len, unsigned seed) {
    for (unsigned i = 0; i < len; i++)
        buf[i] = td_pattern(seed, i);
}

static long differs(const u8 *buf, unsigned len, unsigned seed) {
    for (unsigned i = 0; i < len; i++)
        if (buf[i] != td_pattern(seed, i))
            return (long)i;
    return -1;
}

static int loop_shift() {
    int shift, nr;
    unsigned long range;
    loop_layout(loop_max_loop, loop_max_part, &shift, &nr, &range);
    return shift;
}

// Loop device n opened for reading and writing, over a ramfs file "back"
// of size bytes seeded 1, on descriptor fd of the test's own table.
struct loop_fixture {
    ramfs_fixture fs;
    files_guard g;
    file *back = nullptr;
    int fd = -1;
    block_device *bdev = nullptr;
    loop_dev *lo = nullptr;

    bool setup(int n, unsigned size) {
        if (fs.mount() || !g.mine)
            return false;
        dentry *d = fs.make(fs.root(), "back", S_IFREG | 0644);
        back = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        if (!back)
            return false;
        get_file(back);
        fd = fd_install_new(back);
        u8 *buf = (u8 *)kmalloc(size, GFP_KERNEL);
        fill(buf, size, 1);
        loff_t pos = 0;
        ssize_t n_written = vfs_write(back, (const char *)buf, size, &pos);
        kfree(buf);
        if (n_written != (ssize_t)size)
            return false;
        bdev = open_by_devnum(MKDEV(LOOP_MAJOR, n << loop_shift()), file_can_read | file_can_write);
        if (IS_ERR(bdev)) {
            bdev = nullptr;
            return false;
        }
        lo = (loop_dev *)bdev->bd_gendisk->private_data;
        return true;
    }
    int ctl(unsigned cmd, unsigned long arg) { return blkdev_ioctl(bdev, file_can_read | file_can_write, cmd, arg); }
    int attach() { return ctl(LOOP_ATTACH_FILE, (unsigned long)fd); }
    int status(loop_status_wide *info) { return ctl(LOOP_FETCH_STATUS_WIDE, (unsigned long)info); }
    // The backing file's bytes at pos.
    void peek(loff_t pos, u8 *buf, unsigned len) { kernel_read(back, (unsigned long)pos, (char *)buf, len); }
    // Whether the file holds buf's bytes at pos.
    bool holds(loff_t pos, const u8 *buf, unsigned len) {
        u8 *mine = (u8 *)kmalloc(len, GFP_KERNEL);
        peek(pos, mine, len);
        bool same = !memcmp(mine, buf, len);
        kfree(mine);
        return same;
    }
    ~loop_fixture() {
        if (bdev) {
            if (lo->lo_state == LOOP_BOUND)
                ctl(LOOP_DETACH, 0);
            blkdev_put(bdev, file_can_read | file_can_write);
        }
        if (back)
            fput(back);
    }
};

static void loop_layouts(xtest *t) {
    static const struct {
        int max_loop, max_part;
        int ret, shift, nr;
        unsigned long range;
    } cases[] = {
        { 0, 0, 0, 0, 8, 1ul << 20 },
        { 4, 3, 0, 2, 4, 16 },
        { 0, 1, 0, 1, 8, 1ul << 20 },
        { 0, 15, 0, 4, 8, 1ul << 20 },    // 16 minors a device
        { 65536, 15, 0, 4, 65536, 1ul << 20 },
        { 65537, 15, -EINVAL, 0, 0, 0 },
        { 70000, 15, -EINVAL, 0, 0, 0 },
        { 0, 255, 0, 8, 8, 1ul << 20 },
        { 0, 256, -EINVAL, 0, 0, 0 },     // 512 minors
        { -1, 0, -EINVAL, 0, 0, 0 },
    };
    for (auto &c : cases) {
        int shift = -1, nr = -1;
        unsigned long range = 0;
        XT_EXPECT_EQ(t, loop_layout(c.max_loop, c.max_part, &shift, &nr, &range), c.ret);
        if (c.ret)
            continue;
        XT_EXPECT_EQ(t, shift, c.shift);
        XT_EXPECT_EQ(t, nr, c.nr);
        XT_EXPECT_EQ(t, range, c.range);
    }
}

static int neg_calls, neg_releases;

// Bytes inverted: a transfer of this suite's own.
static int neg_transfer(loop_dev *lo, int cmd, page *back_page, unsigned back_off, page *bio_page, unsigned bio_off,
                        int count, u64 block) {
    u8 *back = (u8 *)kmap_atomic(back_page, km_user0) + back_off;
    u8 *b = (u8 *)kmap_atomic(bio_page, km_user1) + bio_off;
    for (int i = 0; i < count; i++) {
        if (cmd == LOOP_READ)
            b[i] = (u8)~back[i];
        else
            back[i] = (u8)~b[i];
    }
    kunmap_atomic(b - bio_off, km_user1);
    kunmap_atomic(back - back_off, km_user0);
    neg_calls++;
    return 0;
}
static int neg_release(loop_dev *lo) {
    neg_releases++;
    return 0;
}
static loop_transfer_entry neg_entry = { .number = 7, .transfer = neg_transfer, .release = neg_release };

static void loop_transfer_slots(xtest *t) {
    loop_transfer_entry e = { .number = 20, .transfer = neg_transfer };
    XT_EXPECT_EQ(t, loop_register_transfer(&e), -EINVAL);
    e.number = 0;
    XT_EXPECT_EQ(t, loop_register_transfer(&e), -EINVAL); // the copy's
    e.number = 1;
    XT_EXPECT_EQ(t, loop_register_transfer(&e), -EINVAL); // XOR's
    e.number = 9;
    XT_EXPECT_EQ(t, loop_register_transfer(&e), 0);
    XT_EXPECT_EQ(t, loop_register_transfer(&e), -EINVAL);
    XT_EXPECT_EQ(t, loop_unregister_transfer(0), -EINVAL);
    XT_EXPECT_EQ(t, loop_unregister_transfer(20), -EINVAL);
    XT_EXPECT_EQ(t, loop_unregister_transfer(10), -EINVAL); // empty
    XT_EXPECT_EQ(t, loop_unregister_transfer(9), 0);
    XT_EXPECT_EQ(t, loop_unregister_transfer(9), -EINVAL);
}

// Reads and writes through bios reach the file at the offset; the worker
// runs while bound.
static void loop_bios_reach_the_file(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(5, 65536));
    XT_ASSERT(t, f.attach() == 0);
    XT_EXPECT_EQ(t, get_capacity(f.lo->lo_disk), 128ull);
    XT_ASSERT(t, f.lo->lo_thread);
    XT_EXPECT(t, !strcmp(f.lo->lo_thread->comm, "loop5"));
    XT_EXPECT(t, f.lo->lo_flags & LOOP_FLAG_PAGECACHE);
    u8 *buf = (u8 *)kmalloc(8192, GFP_KERNEL), *back = (u8 *)kmalloc(8192, GFP_KERNEL);
    XT_EXPECT_EQ(t, td_rw(f.bdev, 0, 0, buf, 8192), 0);
    XT_EXPECT_EQ(t, differs(buf, 8192, 1), -1L);
    fill(buf, 8192, 2);
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 24, buf, 8192), 0);
    f.peek(24 * 512, back, 8192);
    XT_EXPECT_EQ(t, differs(back, 8192, 2), -1L);
    // At an offset of 4 KB, sector 16 is byte 12288 of the file.
    loop_status_wide info;
    XT_ASSERT(t, f.status(&info) == 0);
    info.offset = 4096;
    XT_EXPECT_EQ(t, f.ctl(LOOP_PUT_STATUS_WIDE, (unsigned long)&info), 0);
    XT_EXPECT_EQ(t, get_capacity(f.lo->lo_disk), 120ull);
    XT_EXPECT_EQ(t, td_rw(f.bdev, 0, 16, buf, 8192), 0);
    XT_EXPECT_EQ(t, differs(buf, 8192, 2), -1L);
    // A write that starts inside a file page: its segments are copied in
    // pieces to each file page's end, the bytes around them kept.
    info.offset = 2048;
    XT_EXPECT_EQ(t, f.ctl(LOOP_PUT_STATUS_WIDE, (unsigned long)&info), 0);
    fill(buf, 8192, 3);
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 2, buf, 8192), 0);
    f.peek(3072, back, 8192);
    XT_EXPECT_EQ(t, differs(back, 8192, 3), -1L);
    f.peek(0, back, 3072);
    XT_EXPECT_EQ(t, differs(back, 3072, 1), -1L);
    u8 *seed1 = (u8 *)kmalloc(12288, GFP_KERNEL);
    fill(seed1, 12288, 1);
    XT_EXPECT(t, f.holds(11264, seed1 + 11264, 1024));
    kfree(seed1);
    info.offset = (u64)-512;
    XT_EXPECT_EQ(t, f.ctl(LOOP_PUT_STATUS_WIDE, (unsigned long)&info), -EINVAL);
    XT_EXPECT_EQ(t, f.ctl(LOOP_DETACH, 0), 0);
    XT_EXPECT(t, !f.lo->lo_thread);
    XT_EXPECT_EQ(t, f.lo->lo_offset, 0ll);
    XT_EXPECT_EQ(t, get_capacity(f.lo->lo_disk), 0ull);
    kfree(buf);
    kfree(back);
}

// Writes into the holes of a sparse file: each new page, partly written,
// is zeroed around the piece and kept; written again once cached, it takes
// the new bytes.
static void loop_writes_into_holes(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(5, 4096));
    u8 *buf = (u8 *)kmalloc(8192, GFP_KERNEL), *back = (u8 *)kmalloc(12288, GFP_KERNEL);
    fill(buf, 4096, 4);
    loff_t pos = 61440;
    XT_ASSERT(t, vfs_write(f.back, (const char *)buf, 4096, &pos) == 4096);
    XT_ASSERT(t, f.attach() == 0);
    static const u8 zero[3072] = {};
    for (unsigned seed = 2; seed <= 3; seed++) {
        // Bytes 9216 to 17408: the end of page 2, page 3, the start of page 4.
        fill(buf, 8192, seed);
        XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 18, buf, 8192), 0);
        f.peek(8192, back, 12288);
        XT_EXPECT(t, !memcmp(back, zero, 1024));
        XT_EXPECT_EQ(t, differs(back + 1024, 8192, seed), -1L);
        XT_EXPECT(t, !memcmp(back + 9216, zero, 3072));
    }
    XT_EXPECT_EQ(t, i_size_read(f.back->f_mapping->host), 65536ll);
    kfree(buf);
    kfree(back);
}

// A write whose backing page another holds locked waits for it, then
// lands whole.
static void loop_write_waits_for_locked_page(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(5, 16384));
    XT_ASSERT(t, f.attach() == 0);
    page *held = find_lock_page(f.back->f_mapping, 1);
    XT_ASSERT(t, held);
    td_batch batch;
    td_batch_init(&batch);
    submit_bio(IOF_WRITE, td_bio(f.bdev, IOF_WRITE, 8, 4096, 7, &batch));
    msleep(20);
    XT_EXPECT_EQ(t, batch.done, 0);
    unlock_page(held);
    page_cache_release(held);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    u8 *back = (u8 *)kmalloc(4096, GFP_KERNEL);
    f.peek(4096, back, 4096);
    XT_EXPECT_EQ(t, differs(back, 4096, 7), -1L);
    kfree(back);
}

// One bio over sixteen backing pages, 56 to 71, across the end of the
// cache tree's first leaf (64 pages), with page 66 not cached and page 69
// locked by another: the write waits for the lock, lands whole, caches the
// missing page, and leaves every page with the references it had, as does
// a write whose pieces meet a page twice.
static void loop_write_run_over_hole_and_lock(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(5, 4096));
    u8 *buf = (u8 *)kmalloc(65536, GFP_KERNEL);
    fill(buf, 4096, 4);
    for (unsigned long i = 56; i < 72; i++) {
        loff_t pos = (loff_t)i * 4096;
        if (i != 66)
            XT_ASSERT(t, vfs_write(f.back, (const char *)buf, 4096, &pos) == 4096);
    }
    XT_ASSERT(t, f.attach() == 0);
    address_space *m = f.back->f_mapping;
    // The references of the pages themselves, none held by the LRU's
    // batches of additions.
    lru_drain_this_cpu();
    int count[16] = {};
    for (unsigned long i = 56; i < 72; i++) {
        page *p = find_get_page(m, i);
        XT_ASSERT(t, (p != nullptr) == (i != 66));
        if (p) {
            count[i - 56] = page_count(p) - 1;
            page_cache_release(p);
        }
    }
    page *held = find_lock_page(m, 69);
    XT_ASSERT(t, held);
    td_batch batch;
    td_batch_init(&batch);
    submit_bio(IOF_WRITE, td_bio(f.bdev, IOF_WRITE, 56 * 8, 65536, 8, &batch));
    msleep(20);
    XT_EXPECT_EQ(t, batch.done, 0);
    unlock_page(held);
    page_cache_release(held);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    f.peek(56 * 4096, buf, 65536);
    XT_EXPECT_EQ(t, differs(buf, 65536, 8), -1L);
    // Two pages from 1 KB into page 56: page 57 is written by a piece of
    // each, the pages looked up ahead of the first given back for the
    // second.
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 56 * 8 + 2, buf, 8192), 0);
    XT_EXPECT(t, f.holds(56 * 4096 + 1024, buf, 8192));
    lru_drain_this_cpu();
    for (unsigned long i = 56; i < 72; i++) {
        page *p = find_get_page(m, i);
        XT_ASSERT(t, p);
        // The page made for the hole has the references of one written
        // through the file.
        XT_EXPECT_EQ(t, page_count(p) - 1, count[i == 66 ? 0 : i - 56]);
        page_cache_release(p);
    }
    kfree(buf);
}

// A writable device on a file with fsync takes barriers: the write lands
// between two syncs of the file.
static void loop_barrier_write(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(5, 32768));
    XT_ASSERT(t, f.attach() == 0);
    XT_EXPECT_EQ(t, f.lo->lo_queue->ordered, (unsigned)ORD_DRAIN);
    u8 *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
    fill(buf, 4096, 6);
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE | IOF_BARRIER, 8, buf, 4096), 0);
    XT_EXPECT(t, f.holds(4096, buf, 4096));
    kfree(buf);
}

// The device's size stays while the offset moves: what lies past the end
// of the file reads as zeros, not as what the page held.
static void loop_read_past_the_end(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(5, 65536));
    XT_ASSERT(t, f.attach() == 0);
    loop_status_wide info;
    XT_ASSERT(t, f.status(&info) == 0);
    info.offset = 32768;
    XT_ASSERT(t, f.ctl(LOOP_PUT_STATUS_WIDE, (unsigned long)&info) == 0);
    u8 *buf = (u8 *)kmalloc(8192, GFP_KERNEL);
    memset(buf, 0xa5, 8192);
    // Sectors 56 to 71: bytes 61440 to 69631 of the file, 4 KB of it there.
    XT_EXPECT_EQ(t, td_rw(f.bdev, 0, 56, buf, 8192), 0);
    XT_EXPECT(t, f.holds(61440, buf, 4096));
    unsigned zero = 0;
    for (unsigned i = 4096; i < 8192; i++)
        zero += buf[i] == 0;
    XT_EXPECT_EQ(t, zero, 4096u);
    kfree(buf);
}

// Unbound, and read-only, devices end their bios with -EIO.
static void loop_refused_bios(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(5, 16384));
    u8 *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
    XT_EXPECT_EQ(t, td_rw(f.bdev, 0, 0, buf, 4096), -EIO);
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 0, buf, 4096), -EIO);
    // A descriptor opened for reading only binds read-only.
    file *ro = f.fs.open(f.back->f_path.dentry, file_can_read);
    XT_ASSERT(t, ro);
    int rofd = fd_install_new(ro);
    XT_ASSERT(t, f.ctl(LOOP_ATTACH_FILE, (unsigned long)rofd) == 0);
    XT_EXPECT(t, f.lo->lo_flags & LOOP_FLAG_READ_ONLY);
    XT_EXPECT(t, bdev_read_only(f.bdev));
    XT_EXPECT_EQ(t, td_rw(f.bdev, 0, 8, buf, 4096), 0);
    XT_EXPECT(t, f.holds(4096, buf, 4096));
    fill(buf, 4096, 3);
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 8, buf, 4096), -EIO);
    XT_EXPECT_EQ(t, f.ctl(LOOP_ATTACH_FILE, (unsigned long)f.fd), -EBUSY);
    XT_EXPECT_EQ(t, f.ctl(LOOP_DETACH, 0), 0);
    XT_EXPECT_EQ(t, f.ctl(LOOP_DETACH, 0), -ENXIO);
    set_device_ro(f.bdev, 0);
    kfree(buf);
}

// After loop_unregister_transfer took the device's transfer away, its
// bios fail and nothing unfilled reaches the file; the entry's release
// ran once and the device is still bound.
static void loop_transfer_unregistered_in_use(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(6, 65536));
    XT_ASSERT(t, loop_register_transfer(&neg_entry) == 0);
    XT_ASSERT(t, f.attach() == 0);
    loop_status_wide info;
    XT_ASSERT(t, f.status(&info) == 0);
    info.transfer = 7;
    XT_ASSERT(t, f.ctl(LOOP_PUT_STATUS_WIDE, (unsigned long)&info) == 0);
    u8 *buf = (u8 *)kmalloc(4096, GFP_KERNEL), *back = (u8 *)kmalloc(4096, GFP_KERNEL);
    fill(buf, 4096, 4);
    neg_calls = neg_releases = 0;
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 16, buf, 4096), 0);
    XT_EXPECT(t, neg_calls > 0);
    f.peek(16 * 512, back, 4096);
    for (unsigned i = 0; i < 4096; i++)
        back[i] = (u8)~back[i];
    XT_EXPECT_EQ(t, differs(back, 4096, 4), -1L);
    XT_EXPECT_EQ(t, loop_unregister_transfer(7), 0);
    XT_EXPECT_EQ(t, neg_releases, 1);
    XT_EXPECT(t, !f.lo->lo_entry);
    XT_EXPECT_EQ(t, f.lo->lo_state, (int)LOOP_BOUND);
    XT_ASSERT(t, f.status(&info) == 0);
    XT_EXPECT_EQ(t, info.transfer, 0u);
    fill(buf, 4096, 5);
    int calls = neg_calls;
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 16, buf, 4096), -EIO);
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 40, buf, 4096), -EIO);
    XT_EXPECT_EQ(t, td_rw(f.bdev, 0, 16, back, 4096), -EIO);
    XT_EXPECT_EQ(t, neg_calls, calls);
    f.peek(16 * 512, back, 4096);
    for (unsigned i = 0; i < 4096; i++)
        back[i] = (u8)~back[i];
    XT_EXPECT_EQ(t, differs(back, 4096, 4), -1L);
    XT_EXPECT(t, !f.holds(40 * 512, buf, 4096));
    // A new status brings a transfer back.
    info.transfer = 0;
    XT_EXPECT_EQ(t, f.ctl(LOOP_PUT_STATUS_WIDE, (unsigned long)&info), 0);
    fill(buf, 4096, 5);
    XT_EXPECT_EQ(t, td_rw(f.bdev, IOF_WRITE, 40, buf, 4096), 0);
    f.peek(40 * 512, back, 4096);
    XT_EXPECT_EQ(t, differs(back, 4096, 5), -1L);
    kfree(buf);
    kfree(back);
}

// Fails at the file's second page and beyond.
static int picky_transfer(loop_dev *lo, int cmd, page *back_page, unsigned back_off, page *bio_page,
                          unsigned bio_off, int count, u64 block) {
    return block >= 8 ? -EIO : loop_copy_transfer(lo, cmd, back_page, back_off, bio_page, bio_off, count, block);
}

// A transfer that fails part way through a read fails the whole bio.
static void loop_transfer_error_fails_read(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(4, 16384));
    loop_transfer_entry picky = { .number = 8, .transfer = picky_transfer };
    XT_ASSERT(t, loop_register_transfer(&picky) == 0);
    XT_ASSERT(t, f.attach() == 0);
    loop_status_wide info;
    XT_ASSERT(t, f.status(&info) == 0);
    info.transfer = 8;
    XT_ASSERT(t, f.ctl(LOOP_PUT_STATUS_WIDE, (unsigned long)&info) == 0);
    u8 *buf = (u8 *)kmalloc(8192, GFP_KERNEL);
    XT_EXPECT_EQ(t, td_rw(f.bdev, 0, 0, buf, 4096), 0);
    XT_EXPECT_EQ(t, td_rw(f.bdev, 0, 0, buf, 8192), -EINVAL);
    kfree(buf);
    XT_EXPECT_EQ(t, f.ctl(LOOP_DETACH, 0), 0);
    XT_EXPECT_EQ(t, loop_unregister_transfer(8), 0);
}

// A read takes the pages the file's cache holds and reads the rest: a
// file seeded 1, a hole of 8 KiB and 24 KiB seeded 2, read in one bio
// from an offset that puts the pieces across pages and segments, then
// again with the hole's pages cached, by the copy and by a transfer of
// the suite's own. The long read runs over the 64th page, where a leaf of
// the file's tree ends, and takes more pages than one walk finds; a short
// one ends in a segment of less than a page after whole ones.
static void loop_reads_cached_and_missing_pages(xtest *t) {
    static const struct {
        unsigned offset;
        bool neg;
        unsigned data; // bytes seeded 1 before the hole
        u64 sector;
        unsigned bytes;
    } cases[] = {
        { 0, false, 16384, 0, 24576 },         { 512, false, 16384, 0, 24576 },
        { 2048, false, 16384, 0, 24576 },      { 2048, true, 16384, 0, 24576 },
        { 3584, true, 16384, 0, 24576 },       { 0, false, 70 * 4096, 44 * 8, 122880 },
        { 2048, false, 70 * 4096, 44 * 8, 122880 }, { 2048, true, 70 * 4096, 44 * 8, 122880 },
        { 0, false, 16384, 0, 12800 }, // whole pages, then a part of one
    };
    const unsigned hole = 8192, tail_size = 24576;
    loop_transfer_entry neg = { .number = 10, .transfer = neg_transfer };
    XT_ASSERT(t, loop_register_transfer(&neg) == 0);
    u8 *buf = (u8 *)kmalloc(122880, GFP_KERNEL), *tail = (u8 *)kmalloc(tail_size, GFP_KERNEL);
    fill(tail, tail_size, 2);
    for (auto &c : cases) {
        loop_fixture f;
        XT_ASSERT(t, f.setup(4, c.data));
        loff_t pos = c.data + hole;
        XT_ASSERT(t, vfs_write(f.back, (const char *)tail, tail_size, &pos) == (ssize_t)tail_size);
        XT_ASSERT(t, f.attach() == 0);
        loop_status_wide info;
        XT_ASSERT(t, f.status(&info) == 0);
        info.offset = c.offset;
        info.transfer = c.neg ? 10 : 0;
        XT_ASSERT(t, f.ctl(LOOP_PUT_STATUS_WIDE, (unsigned long)&info) == 0);
        for (int round = 0; round < 2; round++) {
            memset(buf, 0xa5, c.bytes);
            neg_calls = 0;
            XT_EXPECT_EQ(t, td_rw(f.bdev, 0, c.sector, buf, c.bytes), 0);
            long bad = -1;
            for (unsigned i = 0; i < c.bytes && bad < 0; i++) {
                unsigned off = c.offset + (unsigned)(c.sector << 9) + i;
                u8 want = off < c.data          ? td_pattern(1, off)
                          : off < c.data + hole ? 0
                                                : td_pattern(2, off - c.data - hole);
                if (c.neg)
                    want = (u8)~want;
                if (buf[i] != want)
                    bad = (long)i;
            }
            XT_EXPECT_EQ(t, bad, -1L);
            XT_EXPECT(t, !c.neg || neg_calls > 0);
        }
        XT_EXPECT_EQ(t, f.ctl(LOOP_DETACH, 0), 0);
    }
    kfree(buf);
    kfree(tail);
    XT_EXPECT_EQ(t, loop_unregister_transfer(10), 0);
}

static unsigned piece_calls, piece_largest;

// The copy, counting its calls and the largest piece.
static int counting_transfer(loop_dev *lo, int cmd, page *back_page, unsigned back_off, page *bio_page,
                             unsigned bio_off, int count, u64 block) {
    piece_calls++;
    piece_largest = max(piece_largest, (unsigned)count);
    return loop_copy_transfer(lo, cmd, back_page, back_off, bio_page, bio_off, count, block);
}

// Over a block device of 1 KiB blocks (another loop device), a transfer
// sees 1 KiB pieces, its pages in the cache or not.
static void loop_pieces_of_a_device_block(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(4, 65536));
    XT_ASSERT(t, f.attach() == 0);
    XT_ASSERT(t, set_blocksize(f.bdev, 1024) == 0);
    f.fs.node_dev = f.bdev->bd_devnum;
    dentry *d = f.fs.make(f.fs.root(), "loop4", S_IFBLK | 0600);
    file *node = d ? f.fs.open(d, file_can_read) : nullptr;
    XT_ASSERT(t, node);
    int fd = fd_install_new(node);
    block_device *upper = open_by_devnum(MKDEV(LOOP_MAJOR, 5 << loop_shift()), file_can_read);
    XT_ASSERT(t, !IS_ERR(upper));
    loop_transfer_entry counting = { .number = 11, .transfer = counting_transfer };
    XT_ASSERT(t, loop_register_transfer(&counting) == 0);
    XT_EXPECT_EQ(t, blkdev_ioctl(upper, file_can_read, LOOP_ATTACH_FILE, (unsigned long)fd), 0);
    loop_status_wide info;
    XT_EXPECT_EQ(t, blkdev_ioctl(upper, file_can_read, LOOP_FETCH_STATUS_WIDE, (unsigned long)&info), 0);
    info.transfer = 11;
    info.offset = 512;
    XT_EXPECT_EQ(t, blkdev_ioctl(upper, file_can_read, LOOP_PUT_STATUS_WIDE, (unsigned long)&info), 0);
    u8 *buf = (u8 *)kmalloc(16384, GFP_KERNEL);
    for (int round = 0; round < 2; round++) {
        piece_calls = piece_largest = 0;
        XT_EXPECT_EQ(t, td_rw(upper, 0, 0, buf, 16384), 0);
        long bad = -1;
        for (unsigned i = 0; i < 16384 && bad < 0; i++)
            if (buf[i] != td_pattern(1, 512 + i))
                bad = (long)i;
        XT_EXPECT_EQ(t, bad, -1L);
        XT_EXPECT_EQ(t, piece_largest, 1024u);
        XT_EXPECT(t, piece_calls >= 16);
    }
    XT_EXPECT_EQ(t, blkdev_ioctl(upper, file_can_read, LOOP_DETACH, 0), 0);
    blkdev_put(upper, file_can_read);
    XT_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
    kfree(buf);
    XT_EXPECT_EQ(t, loop_unregister_transfer(11), 0);
}

// With transfer 18 the legacy record's name is the cipher name, both ways.
static void loop_legacy_cipher_name(xtest *t) {
    loop_fixture f;
    XT_ASSERT(t, f.setup(4, 16384));
    loop_transfer_entry named = { .number = LOOP_XFER_CIPHER_NAMED, .transfer = loop_copy_transfer };
    XT_ASSERT(t, loop_register_transfer(&named) == 0);
    XT_ASSERT(t, f.attach() == 0);
    loop_status_legacy old = {};
    old.transfer = LOOP_XFER_CIPHER_NAMED;
    strcpy(old.name, "cipher-x");
    XT_EXPECT_EQ(t, f.ctl(LOOP_PUT_STATUS, (unsigned long)&old), 0);
    loop_status_wide info;
    XT_ASSERT(t, f.status(&info) == 0);
    XT_EXPECT(t, !strcmp((char *)info.cipher_name, "cipher-x"));
    XT_EXPECT_EQ(t, info.file_name[0], 0);
    XT_EXPECT_EQ(t, info.transfer, (u32)LOOP_XFER_CIPHER_NAMED);
    memset(&old, 0, sizeof(old));
    XT_ASSERT(t, f.ctl(LOOP_FETCH_STATUS, (unsigned long)&old) == 0);
    XT_EXPECT(t, !strcmp(old.name, "cipher-x"));
    XT_EXPECT_EQ(t, f.ctl(LOOP_DETACH, 0), 0);
    XT_EXPECT_EQ(t, loop_unregister_transfer(LOOP_XFER_CIPHER_NAMED), 0);
}

XTEST_SUITE(loop, XTEST_CASE(loop_layouts), XTEST_CASE(loop_transfer_slots), XTEST_CASE(loop_bios_reach_the_file),
            XTEST_CASE(loop_writes_into_holes), XTEST_CASE(loop_write_waits_for_locked_page),
            XTEST_CASE(loop_write_run_over_hole_and_lock),
            XTEST_CASE(loop_barrier_write), XTEST_CASE(loop_read_past_the_end), XTEST_CASE(loop_refused_bios),
            XTEST_CASE(loop_transfer_unregistered_in_use), XTEST_CASE(loop_transfer_error_fails_read),
            XTEST_CASE(loop_reads_cached_and_missing_pages), XTEST_CASE(loop_pieces_of_a_device_block),
            XTEST_CASE(loop_legacy_cipher_name));

// Booted with loop.max_part=15 and max_loop=4: four devices of 16 minors
// each, and the fifth made when its number is opened.
static void loop_numbers_from_options(xtest *t) {
    XT_EXPECT_EQ(t, loop_max_loop, 4);
    XT_EXPECT_EQ(t, loop_shift(), 4);
    for (int i = 0; i < 4; i++) {
        loop_dev *lo = loop_find(i);
        XT_ASSERT(t, lo);
        XT_EXPECT_EQ(t, lo->lo_disk->minors, 16);
        XT_EXPECT_EQ(t, lo->lo_disk->first_minor, i * 16);
        XT_EXPECT_EQ(t, MAJOR(disk_devt(lo->lo_disk)), (unsigned)LOOP_MAJOR);
    }
    // Outside the claimed numbers: no disk answers.
    int part;
    XT_EXPECT(t, !disk_lookup_by_devt(MKDEV(LOOP_MAJOR, 4 * 16), &part));
}

XTEST_SUITE(loop_numbers, XTEST_CASE(loop_numbers_from_options));
