// Direct I/O on the test disk through a file whose blocks map to fixed
// disk blocks with holes: contiguous runs in one request, scattered runs
// and holes, writes stopping at a hole, units of the device's sectors and
// the misalignment refusals, reads past the end of the file and of the
// device, a failing bio among several, user memory that ends inside the
// request, asynchronous completion through io_submit, and the generic read
// and write paths routing O_DIRECT.
#include <mm/mm_internal.h>
#include <xumel/aio.h>
#include <xumel/buffer_head.h>
#include <xumel/direct-io.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/uio.h>

#include <tests/kernel/block/block_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include "bdev_disk_fixture.h"
#include "bio_fixture.h"
#include "extent_file.h"
#include "fs_fixture.h"

#define P PAGE_SIZE
#define HOLE EXTENT_HOLE
// The user buffer of the cases.
#define UBASE 0x10000000ul
#define UPAGES 80

static ssize_t dio_test_direct_IO(int rw, kiocb *iocb, const iovec *iov, loff_t offset,
                                  unsigned long nr_segs) {
    inode *ino = iocb->ki_filp->f_mapping->host;
    extent_file *f = extent_file::of(ino);
    return __blockdev_direct_IO(rw, iocb, ino, f->bdev, iov, offset, nr_segs, extent_get_block,
                                nullptr, f->mode);
}

static const address_space_ops dio_test_aops = {
    .direct_IO = dio_test_direct_IO,
};

// A test disk of 4 MB (1024 blocks of 4096 bytes) seeded with a pattern,
// the file over it and a user buffer in an address space of the case's
// own; the bio caches are counted in and out, and so are the references
// of the buffer's pages.
struct dio_fixture {
    bio_cache_counts counts;
    long page_refs = -1;
    td_fixture td;
    extent_file *f;
    mm_struct *mm;
    xtest *t;
    dio_fixture(xtest *t, unsigned blkbits = 12, int mode = DIO_LOCK_NONE)
        : td(td_config(8192, TD_COMPLETE_SOFTIRQ)), t(t) {
        f = (extent_file *)kzalloc(sizeof(extent_file), GFP_KERNEL);
        mm = mm_fixture_create();
        if (!f || !td.ok || !mm)
            return;
        extent_file_init(f, &dio_test_aops, blkbits, td);
        f->tf.f.f_flags = O_DIRECT;
        f->mode = mode;
        td_seed_pattern(&td.d);
        mm_fixture_map(mm, UBASE, UBASE + UPAGES * P,
                       MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, nullptr, nullptr, 0);
        page_refs = user_page_refs();
    }
    ~dio_fixture() {
        if (mm) {
            XT_EXPECT_EQ(t, user_page_refs(), page_refs);
            mm_fixture_destroy(mm);
        }
        kfree(f);
        counts.expect_same(t);
    }
    bool ok() const { return f && td.ok && mm && page_refs > 0; }
    // The references of the buffer's pages, all faulted in.
    long user_page_refs() {
        static page *pages[UPAGES];
        mm_switch_guard g(mm);
        if (get_user_pages_fast(UBASE, UPAGES, 1, pages) != UPAGES)
            return -1;
        long refs = 0;
        for (page *p : pages) {
            refs += page_count(p) - 1;
            put_page(p);
        }
        return refs;
    }
    inode *ino() { return &f->tf.ino; }
    void set_size(loff_t size) { f->tf.ino.i_size = size; }
    ssize_t io(int rw, unsigned long addr, size_t len, loff_t off, block_device *bdev) {
        iovec v = { (void *)addr, len };
        return iov(rw, &v, 1, off, bdev);
    }
    ssize_t iov(int rw, const iovec *v, unsigned long n, loff_t off, block_device *bdev) {
        kiocb cb;
        init_sync_kiocb(&cb, &f->tf.f);
        cb.ki_pos = off;
        return __blockdev_direct_IO(rw, &cb, ino(), bdev, v, off, n, extent_get_block, nullptr,
                                    f->mode);
    }
    // The disk's bytes at a file-system block of blkbits.
    bool disk_matches(unsigned long addr, u64 disk_byte, u32 len) {
        static u8 a[4096], b[4096];
        for (u32 done = 0; done < len; done += sizeof(a)) {
            u32 n = min(len - done, (u32)sizeof(a));
            td_peek(&td.d, (disk_byte + done) >> 9, a, n);
            if (copy_from_user(b, (void *)(addr + done), n) || memcmp(a, b, n))
                return false;
        }
        return true;
    }
    bool user_zero(unsigned long addr, u32 len) {
        for (u32 i = 0; i < len; i++) {
            u8 c;
            if (copy_from_user(&c, (void *)(addr + i), 1) || c)
                return false;
        }
        return true;
    }
    void user_fill(unsigned long addr, u32 len, u8 v) {
        static u8 buf[4096];
        memset(buf, v, sizeof(buf));
        for (u32 done = 0; done < len; done += sizeof(buf))
            XT_EXPECT_EQ(t, copy_to_user((void *)(addr + done), buf, min(len - done, (u32)sizeof(buf))),
                         0ul);
    }
    int reads() { return count_kind(TD_READ); }
    int writes() { return count_kind(TD_WRITE); }
    int count_kind(u8 kind) { return td_log_count(&td.d, kind); }
};

// Sixteen contiguous blocks read in one request, into a buffer that starts
// mid-page in memory.
static void dio_read_contiguous(xtest *t) {
    dio_fixture x(t);
    XT_ASSERT(t, x.ok());
    mm_switch_guard g(x.mm);
    x.f->add(0, 16, 100);
    x.set_size(16 * P);
    bio_tap tap(x.td.q());
    XT_EXPECT_EQ(t, x.io(0, UBASE, 16 * P, 0, x.f->bdev), (ssize_t)(16 * P));
    XT_EXPECT_EQ(t, tap.count, 1);
    XT_EXPECT(t, x.disk_matches(UBASE, 100 * P, 16 * P));
    XT_EXPECT_EQ(t, x.reads(), 1);
    XT_EXPECT_EQ(t, x.td.d.log[0].sector, 800ull);
    XT_EXPECT_EQ(t, x.td.d.log[0].bytes, (u32)(16 * P));
    // One mapping served the whole request.
    XT_EXPECT_EQ(t, x.f->get_block_calls, 1);

    // Memory not page-aligned: 512-byte units of the device's sectors.
    x.user_fill(UBASE, 20 * P, 0xee);
    XT_EXPECT_EQ(t, x.io(0, UBASE + 512, 4 * P, 0, x.f->bdev), (ssize_t)(4 * P));
    XT_EXPECT(t, x.disk_matches(UBASE + 512, 100 * P, 4 * P));
    XT_EXPECT_EQ(t, x.reads(), 2);
}

// Runs on scattered disk blocks, one request each, holes read as zeroes.
static void dio_read_scattered(xtest *t) {
    dio_fixture x(t);
    XT_ASSERT(t, x.ok());
    mm_switch_guard g(x.mm);
    x.f->add(0, 3, 200);
    x.f->add(3, 2, 203); // contiguous with the run before
    x.f->add(5, 2, HOLE);
    x.f->add(7, 3, 50);
    x.f->add(10, 2, 10);
    x.set_size(12 * P);
    x.user_fill(UBASE, 12 * P, 0xee);
    bio_tap tap(x.td.q());
    XT_EXPECT_EQ(t, x.io(0, UBASE, 12 * P, 0, x.f->bdev), (ssize_t)(12 * P));
    XT_EXPECT_EQ(t, tap.count, 3);
    XT_EXPECT(t, tap.sector[0] == 1600 && tap.size[0] == 5 * P);
    XT_EXPECT(t, x.disk_matches(UBASE, 200 * P, 5 * P));
    XT_EXPECT(t, x.user_zero(UBASE + 5 * P, 2 * P));
    XT_EXPECT(t, x.disk_matches(UBASE + 7 * P, 50 * P, 3 * P));
    XT_EXPECT(t, x.disk_matches(UBASE + 10 * P, 10 * P, 2 * P));
    XT_EXPECT(t, td_log_find(&x.td.d, 0, TD_READ, 1600) >= 0);
    XT_EXPECT(t, td_log_find(&x.td.d, 0, TD_READ, 400) >= 0);
    XT_EXPECT(t, td_log_find(&x.td.d, 0, TD_READ, 80) >= 0);
    XT_EXPECT_EQ(t, x.reads(), 3);
    // One mapping a run, and one for each block of the hole.
    XT_EXPECT_EQ(t, x.f->get_block_calls, 6);
}

// A read leaves the user pages it filled dirty and unlocked, a write
// leaves them as they were; their pins go back either way (the fixture
// counts the references).
static void dio_pages_dirtied(xtest *t) {
    static const struct {
        int rw;
        bool dirty;
    } cases[] = { { 0, true }, { 1, false } };
    for (const auto &c : cases) {
        dio_fixture x(t);
        XT_ASSERT(t, x.ok());
        mm_switch_guard g(x.mm);
        x.f->add(0, 4, 100);
        x.set_size(4 * P);
        page *pages[4];
        XT_ASSERT(t, get_user_pages_fast(UBASE, 4, 1, pages) == 4);
        for (page *p : pages) {
            ClearPageDirty(p);
            put_page(p);
        }
        XT_EXPECT_EQ(t, x.io(c.rw, UBASE, 4 * P, 0, x.f->bdev), (ssize_t)(4 * P));
        int dirty = 0, locked = 0;
        for (page *p : pages) {
            dirty += PageDirty(p);
            locked += PageLocked(p);
        }
        XT_EXPECT_EQ(t, dirty, c.dirty ? 4 : 0);
        XT_EXPECT_EQ(t, locked, 0);
    }
}

// Kernel stacks count as free: an earlier test's thread may give its
// stack back in the middle.
static long dio_free_pages_now(void) {
    pcp_drain_all();
    return global_page_state(vm_nr_free_pages) + (THREAD_SIZE / PAGE_SIZE) * global_page_state(vm_nr_kernel_stack);
}

// The release of a finished read's pages, one page at a time: a page is
// dirtied (or left dirty), unlocked and its pin given back; the pin that
// is the last reference frees the page; a compound page is only given
// back, neither locked nor dirtied.
static void dio_read_pages_released(xtest *t) {
    static const struct {
        bool dirty_before, last_ref, compound;
    } cases[] = {
        { false, false, false },
        { true, false, false },
        { false, true, false },
        { false, false, true },
    };
    for (const auto &c : cases) {
        page *p = c.compound ? alloc_pages(GFP_KERNEL | __GFP_COMP, 1) : alloc_page(GFP_KERNEL);
        XT_ASSERT(t, p);
        if (c.dirty_before)
            SetPageDirty(p);
        // The owner's reference beside the one the vector gives back.
        if (!c.last_ref)
            get_page(p);
        biovec v = { p, PAGE_SIZE, 0 };
        long free_before = dio_free_pages_now();
        biovec_pages_dirty_release(&v, 1);
        if (c.last_ref) {
            XT_EXPECT_EQ(t, page_count(p), 0);
            XT_EXPECT_EQ(t, dio_free_pages_now(), free_before + 1);
            continue;
        }
        XT_EXPECT_EQ(t, page_count(p), 1);
        XT_EXPECT(t, !PageLocked(p));
        XT_EXPECT_EQ(t, PageDirty(p), !c.compound);
        if (c.compound) {
            __free_pages(p, 1);
        } else {
            ClearPageDirty(p);
            __free_page(p);
        }
    }
}

// Long contiguous runs split where a bio is full, where get_block reports
// a boundary and where the disk blocks stop following each other.
static void dio_read_run_splits(xtest *t) {
    struct {
        file_extent ext[3];
        int next;
        unsigned max_sectors; // 0: the queue's own
        int bios;
        u32 pages[4];
        u64 block[4];
    } cases[] = {
        { { { 0, 20, 100, false } }, 1, 64, 3, { 8, 8, 4 }, { 100, 108, 116 } },
        // Each page of the boundary's mapping goes out as the next is queued.
        { { { 0, 4, 100, true }, { 4, 8, 104, false } }, 2, 0, 3, { 1, 1, 10 }, { 100, 101, 102 } },
        { { { 0, 6, 100, false }, { 6, 6, 300, false } }, 2, 0, 2, { 6, 6 }, { 100, 300 } },
        { { { 0, 5, 100, false }, { 5, 7, 105, false } }, 2, 0, 1, { 12 }, { 100 } },
        // The queue's 255 sectors take 31 pages a bio; the 64 pages pinned
        // at a time run out inside the third bio, which goes on.
        { { { 0, 70, 100, false } }, 1, 0, 3, { 31, 31, 8 }, { 100, 131, 162 } },
    };
    for (auto &c : cases) {
        dio_fixture x(t);
        XT_ASSERT(t, x.ok());
        mm_switch_guard g(x.mm);
        for (int i = 0; i < c.next; i++)
            x.f->add(c.ext[i].file_block, c.ext[i].count, c.ext[i].disk_block, c.ext[i].boundary);
        u32 pages = 0;
        for (int i = 0; i < c.bios; i++)
            pages += c.pages[i];
        x.set_size(pages * P);
        if (c.max_sectors)
            blk_queue_max_sectors(x.td.q(), c.max_sectors);
        x.user_fill(UBASE, pages * P, 0xee);
        bio_tap tap(x.td.q());
        XT_EXPECT_EQ(t, x.io(0, UBASE, pages * P, 0, x.f->bdev), (ssize_t)(pages * P));
        XT_EXPECT_EQ(t, tap.count, c.bios);
        u32 at = 0;
        for (int i = 0; i < c.bios && i < tap.count; i++) {
            XT_EXPECT_EQ(t, tap.sector[i], c.block[i] * 8);
            XT_EXPECT_EQ(t, tap.size[i], c.pages[i] * (u32)P);
            XT_EXPECT(t, x.disk_matches(UBASE + at * P, c.block[i] * P, c.pages[i] * (u32)P));
            at += c.pages[i];
        }
    }
}

// 1024-byte blocks: a page with a hole in its second block reads zeroes
// there and the disk elsewhere; past the end of the file a read stops at
// the size it had when it started.
static void dio_read_page_with_hole(xtest *t) {
    dio_fixture x(t, 10);
    XT_ASSERT(t, x.ok());
    mm_switch_guard g(x.mm);
    x.f->add(0, 1, 400);
    x.f->add(1, 1, HOLE);
    x.f->add(2, 6, 402);
    x.set_size(8 * 1024);
    x.user_fill(UBASE, 2 * P, 0xee);
    XT_EXPECT_EQ(t, x.io(0, UBASE, P, 0, x.f->bdev), (ssize_t)P);
    XT_EXPECT(t, x.disk_matches(UBASE, 400 * 1024, 1024));
    XT_EXPECT(t, x.user_zero(UBASE + 1024, 1024));
    XT_EXPECT(t, x.disk_matches(UBASE + 2048, 402 * 1024, 2048));
    XT_EXPECT_EQ(t, x.reads(), 2);

    // A size ending 100 bytes into block 6: the read returns those bytes.
    x.set_size(6 * 1024 + 100);
    XT_EXPECT_EQ(t, x.io(0, UBASE, 2 * P, 4096, x.f->bdev), (ssize_t)(2048 + 100));
    XT_EXPECT(t, x.disk_matches(UBASE, 404 * 1024, 2148));
}

// Offsets, addresses and lengths off the file's blocks use the device's
// sectors when a device is given; off those too, or without a device,
// the call fails before any I/O.
static void dio_misaligned(xtest *t) {
    dio_fixture x(t);
    XT_ASSERT(t, x.ok());
    mm_switch_guard g(x.mm);
    x.f->add(0, 8, 100);
    x.set_size(8 * P);
    struct {
        unsigned long addr;
        size_t len;
        loff_t off;
        bool bdev;
        ssize_t want;
    } cases[] = {
        { UBASE, P, 512, true, (ssize_t)P },
        { UBASE, P, 512, false, -EINVAL },
        { UBASE + 1024, 1024, 0, true, 1024 },
        { UBASE, P, 100, true, -EINVAL },
        { UBASE + 3, P, 0, true, -EINVAL },
        { UBASE, 100, 0, true, -EINVAL },
        { UBASE, 600, 0, true, -EINVAL },
        { UBASE, P, 0, false, (ssize_t)P },
    };
    for (auto &c : cases) {
        int before = x.td.d.nlog;
        x.user_fill(UBASE, 2 * P, 0xee);
        ssize_t got = x.io(0, c.addr, c.len, c.off, c.bdev ? x.f->bdev : nullptr);
        XT_EXPECT_EQ(t, got, c.want);
        if (got > 0)
            XT_EXPECT(t, x.disk_matches(c.addr, 100 * P + (u64)c.off, (u32)got));
        else
            XT_EXPECT_EQ(t, x.td.d.nlog, before);
    }
    // A second segment off the blocks refuses the whole request.
    iovec v[2] = { { (void *)UBASE, P }, { (void *)(UBASE + 2 * P + 8), P } };
    XT_EXPECT_EQ(t, x.iov(0, v, 2, 0, x.f->bdev), (ssize_t)-EINVAL);
}

// Writes: two segments written contiguously in one request; a write over
// a hole stops before it (no block is created without locking); with the
// file system's own locking a new block is allocated, the rest of a
// partly written new block written with zeroes.
static void dio_writes(xtest *t) {
    dio_fixture x(t);
    XT_ASSERT(t, x.ok());
    mm_switch_guard g(x.mm);
    x.f->add(0, 4, 300);
    x.f->add(4, 2, HOLE);
    x.set_size(6 * P);
    x.user_fill(UBASE, 8 * P, 0x5a);
    iovec v[2] = { { (void *)UBASE, P }, { (void *)(UBASE + 4 * P), 2 * P } };
    XT_EXPECT_EQ(t, x.iov(1, v, 2, 0, x.f->bdev), (ssize_t)(3 * P));
    XT_EXPECT(t, x.disk_matches(UBASE, 300 * P, 3 * P));
    XT_EXPECT_EQ(t, x.writes(), 1);
    XT_EXPECT_EQ(t, x.td.d.log[0].bytes, (u32)(3 * P));

    x.user_fill(UBASE, 8 * P, 0x6b);
    XT_EXPECT_EQ(t, x.io(1, UBASE, 4 * P, 2 * P, x.f->bdev), (ssize_t)(2 * P));
    XT_EXPECT(t, x.disk_matches(UBASE, 302 * P, 2 * P));
    XT_EXPECT_EQ(t, x.f->next, 2);
    XT_EXPECT_EQ(t, x.io(1, UBASE, P, 4 * P, x.f->bdev), 0);
}

// 1024-byte units in 4096-byte blocks: a unit written into a new block
// puts zeroes on the disk in the block's other three units.
static void dio_write_new_block_units(xtest *t) {
    dio_fixture x(t, 12, DIO_LOCK_OWN);
    XT_ASSERT(t, x.ok());
    mm_switch_guard g(x.mm);
    x.set_size(0);
    blk_queue_logical_block_size(x.td.q(), 1024);
    x.user_fill(UBASE, 2 * P, 0x77);
    mutex_lock(&x.ino()->i_mutex);
    XT_EXPECT_EQ(t, x.io(1, UBASE + 1024, 1024, 1024, x.f->bdev), 1024);
    mutex_unlock(&x.ino()->i_mutex);
    XT_ASSERT(t, x.f->next == 1);
    XT_EXPECT_EQ(t, x.f->ext[0].disk_block, 900ull);
    static u8 blk[4096];
    td_peek(&x.td.d, 900 * 8, blk, sizeof(blk));
    bool ok = true;
    for (unsigned i = 0; i < sizeof(blk); i++)
        ok &= blk[i] == (i >= 1024 && i < 2048 ? 0x77 : 0);
    XT_EXPECT(t, ok);
}

// A block past the end of the device, and a failing sector in one of
// three bios: the request fails with -EIO once all its bios are back.
static void dio_io_errors(xtest *t) {
    dio_fixture x(t);
    XT_ASSERT(t, x.ok());
    mm_switch_guard g(x.mm);
    x.f->add(0, 4, 100);
    x.f->add(4, 4, 1022); // the device has 1024 blocks
    x.set_size(8 * P);
    XT_EXPECT_EQ(t, x.io(0, UBASE, 8 * P, 0, x.f->bdev), (ssize_t)-EIO);
    XT_EXPECT_EQ(t, x.io(0, UBASE, 4 * P, 0, x.f->bdev), (ssize_t)(4 * P));

    dio_fixture y(t);
    XT_ASSERT(t, y.ok());
    mm_switch_guard g2(y.mm);
    y.f->add(0, 4, 100);
    y.f->add(4, 4, 200);
    y.f->add(8, 4, 300);
    y.set_size(12 * P);
    y.td.d.fail_sector = 200 * 8 + 3;
    y.td.d.fail_error = -EIO;
    for (int rw = 0; rw < 2; rw++) {
        int before = y.td.d.nlog;
        XT_EXPECT_EQ(t, y.io(rw, UBASE, 12 * P, 0, y.f->bdev), (ssize_t)-EIO);
        XT_EXPECT_EQ(t, y.td.d.nlog - before, 3);
    }
}

// A ramfs file on descriptor 0 whose mapping is the test file's, opened
// with O_DIRECT, for the system-call paths; the mapping goes back at the
// end.
struct dio_open_file {
    ramfs_fixture fs;
    files_guard fg;
    file *fl = nullptr;
    address_space *saved = nullptr;
    bool open(dio_fixture &x) {
        dentry *d = fs.mount() == 0 && fg.mine ? fs.make(fs.root(), "f", S_IFREG | 0644) : nullptr;
        fl = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        if (!fl || fd_install_new(fl) != 0)
            return false;
        x.f->tf.ino.i_sb = d->d_inode->i_sb;
        saved = fl->f_mapping;
        fl->f_mapping = &x.f->tf.mapping;
        fl->f_flags |= O_DIRECT;
        // The bio caches share their slabs with objects of the mount's and
        // of the last one's deferred frees.
        fs_fixture_settle();
        x.counts = bio_cache_counts();
        return true;
    }
    ~dio_open_file() {
        if (saved)
            fl->f_mapping = saved;
    }
};

static iocb dio_iocb(u16 op, unsigned long buf, u64 n, s64 off, u64 data) {
    iocb cb = {};
    cb.aio_data = data;
    cb.aio_lio_opcode = op;
    cb.aio_fildes = 0;
    cb.aio_buf = buf;
    cb.aio_nbytes = n;
    cb.aio_offset = off;
    return cb;
}

// User memory that ends inside the request: a read fails with -EFAULT; a
// write fails too, after the blocks already mapped for the pages it could
// not pin are written with zeroes.
static void dio_pin_errors(xtest *t) {
    dio_fixture x(t);
    XT_ASSERT(t, x.ok());
    mm_switch_guard g(x.mm);
    x.f->add(0, 4, 500);
    x.set_size(4 * P);
    unsigned long edge = UBASE + (UPAGES - 2) * P; // two pages before the end
    XT_EXPECT_EQ(t, x.io(0, edge, 4 * P, 0, x.f->bdev), (ssize_t)-EFAULT);
    x.user_fill(edge, 2 * P, 0x3c);
    XT_EXPECT_EQ(t, x.io(1, edge, 4 * P, 0, x.f->bdev), (ssize_t)-EFAULT);
    XT_EXPECT(t, x.disk_matches(edge, 500 * P, 2 * P));
    static u8 blk[2 * 4096];
    td_peek(&x.td.d, 502 * 8, blk, sizeof(blk));
    bool zero = true;
    for (u8 c : blk)
        zero &= !c;
    XT_EXPECT(t, zero);
}

// io_submit on the O_DIRECT file: a read of 1 MB queues and completes
// with its bytes after the last bio; a write past the end of the file is
// done before the call returns.
static void dio_aio_completion(xtest *t) {
    dio_open_file o;
    dio_fixture x(t);
    XT_ASSERT(t, x.ok() && o.open(x));
    x.f->add(0, 300, 400);
    x.set_size(300 * P);
    mm_switch_guard g(x.mm);
    mm_fixture_map(x.mm, UBASE + UPAGES * P, UBASE + 400 * P,
                   MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, nullptr, nullptr, 0);
    unsigned long ctx = 0;
    XT_ASSERT(t, sys_io_setup(4, &ctx) == 0);
    iocb rd = dio_iocb(IOCB_CMD_PREAD, UBASE, 256 * P, 8 * P, 7);
    iocb *list[] = { &rd };
    io_event ev[2] = {};
    XT_EXPECT_EQ(t, sys_io_submit(ctx, 1, list), 1L);
    XT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 2, ev, nullptr), 1L);
    XT_EXPECT(t, ev[0].data == 7 && ev[0].res == (s64)(256 * P));
    XT_EXPECT(t, x.disk_matches(UBASE, 408 * P, 256 * P));

    x.f->add(300, 2, 800);
    x.user_fill(UBASE, 2 * P, 0x31);
    iocb wr = dio_iocb(IOCB_CMD_PWRITE, UBASE, 2 * P, 300 * P, 8);
    list[0] = &wr;
    int before = x.writes();
    XT_EXPECT_EQ(t, sys_io_submit(ctx, 1, list), 1L);
    XT_EXPECT_EQ(t, x.writes(), before + 1);
    XT_EXPECT(t, x.disk_matches(UBASE, 800 * P, 2 * P));
    XT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 2, ev, nullptr), 1L);
    XT_EXPECT(t, ev[0].data == 8 && ev[0].res == (s64)(2 * P));
    XT_EXPECT_EQ(t, i_size_read(x.ino()), (loff_t)(302 * P));
    XT_EXPECT_EQ(t, sys_io_destroy(ctx), 0L);
}

// pwrite64 and pread64 on the O_DIRECT file go through the generic paths
// to the mapping's direct I/O, with the file system's locking.
static void dio_generic_paths(xtest *t) {
    dio_open_file o;
    dio_fixture x(t, 12, DIO_LOCK_FULL);
    XT_ASSERT(t, x.ok() && o.open(x));
    x.f->add(0, 8, 600);
    x.set_size(8 * P);
    mm_switch_guard g(x.mm);
    x.user_fill(UBASE, 4 * P, 0x42);
    XT_EXPECT_EQ(t, sys_pwrite64(0, (const char *)UBASE, 4 * P, 2 * P), (ssize_t)(4 * P));
    XT_EXPECT(t, x.disk_matches(UBASE, 602 * P, 4 * P));
    x.user_fill(UBASE, 8 * P, 0);
    XT_EXPECT_EQ(t, sys_pread64(0, (char *)UBASE, 8 * P, 0), (ssize_t)(8 * P));
    XT_EXPECT(t, x.disk_matches(UBASE, 600 * P, 8 * P));
    XT_EXPECT_EQ(t, sys_pread64(0, (char *)UBASE + 5, 8 * P, 0), (ssize_t)-EINVAL);
}

XTEST_IN_THREAD(dio_read_contiguous)
XTEST_IN_THREAD(dio_read_scattered)
XTEST_IN_THREAD(dio_pages_dirtied)
XTEST_IN_THREAD(dio_read_pages_released)
XTEST_IN_THREAD(dio_read_run_splits)
XTEST_IN_THREAD(dio_read_page_with_hole)
XTEST_IN_THREAD(dio_misaligned)
XTEST_IN_THREAD(dio_writes)
XTEST_IN_THREAD(dio_write_new_block_units)
XTEST_IN_THREAD(dio_io_errors)
XTEST_IN_THREAD(dio_pin_errors)
XTEST_IN_THREAD(dio_aio_completion)
XTEST_IN_THREAD(dio_generic_paths)

XTEST_SUITE(fs_direct_io, XTEST_CASE(dio_read_contiguous_thread), XTEST_CASE(dio_read_scattered_thread), XTEST_CASE(dio_pages_dirtied_thread),
            XTEST_CASE(dio_read_pages_released_thread),
            XTEST_CASE(dio_read_run_splits_thread), XTEST_CASE(dio_read_page_with_hole_thread), XTEST_CASE(dio_misaligned_thread),
            XTEST_CASE(dio_writes_thread), XTEST_CASE(dio_write_new_block_units_thread),
            XTEST_CASE(dio_io_errors_thread), XTEST_CASE(dio_pin_errors_thread), XTEST_CASE(dio_aio_completion_thread),
            XTEST_CASE(dio_generic_paths_thread));

// A 64 MB disk that moves no data, left registered (never torn down) for
// the dd report that runs after the suites.
static void leave_dd_disk(xtest *t) {
    test_disk *d = (test_disk *)vmalloc(sizeof(test_disk));
    test_disk_config cfg = td_config(131072);
    cfg.no_data = true;
    cfg.no_entropy = true;
    XT_ASSERT(t, d && !test_disk_create(d, &cfg));
    XT_EXPECT_EQ(t, bdev_disk_attach(d, "xtdio-dd"), 0);
}

XTEST_SUITE(fs_direct_io_dd_disk, XTEST_CASE(leave_dd_disk));
