// Multi-page I/O on the test disk through a file whose blocks map to
// fixed disk blocks with holes: a run of pages in one bio and a new bio at
// a discontinuity or a boundary, a page with a hole in the middle read
// through its buffers, the last page of the file and a page of holes, read
// and write errors on the pages and the mapping, writes of adjacent and
// scattered pages, and the confused pages that go to the writepage
// fallback or come back with -EAGAIN.
#include <xumel/buffer_head.h>
#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/mpage.h>
#include <xumel/pagemap.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/writeback.h>

#include <tests/kernel/block/block_fixture.h>

#include <mm/swap_internal.h>

#include "bio_fixture.h"
#include "extent_file.h"

#define P PAGE_SIZE

static int mp_fallback_writes;
static int mp_fallback_dirty; // the dirty buffers of the last page handed over

// The mapping's own writepage: counts, and leaves the page clean.
static int mp_writepage(page *p, writeback_request *wbc) {
    mp_fallback_writes++;
    mp_fallback_dirty = 0;
    if (PagePrivate(p)) {
        buffer_head *head = page_buffers(p), *bh = head;
        do
            mp_fallback_dirty += buffer_dirty(bh);
        while ((bh = bh->b_next_in_page) != head);
    }
    unlock_page(p);
    return 0;
}

static const address_space_ops mp_aops = {
    .writepage = mp_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
};

// A test disk of 4 MB seeded with a pattern and the file over it; the
// file's pages are dropped and the bio caches and buffer heads counted
// on the way out.
struct mp_fixture {
    bio_cache_counts counts;
    td_fixture td;
    extent_file *f;
    long heads;
    xtest *t;
    explicit mp_fixture(xtest *t, unsigned blkbits = 12)
        : td(td_config(8192, TD_COMPLETE_SOFTIRQ)), t(t) {
        heads = slab_cache_in_use(buffer_head_cache());
        mp_fallback_writes = 0;
        f = (extent_file *)kzalloc(sizeof(extent_file), GFP_KERNEL);
        if (!f || !td.ok)
            return;
        extent_file_init(f, &mp_aops, blkbits, td);
        td_seed_pattern(&td.d);
    }
    ~mp_fixture() {
        if (f) {
            truncate_inode_pages(f->mapping(), 0);
            kfree(f);
        }
        counts.expect_same(t);
        XT_EXPECT_EQ(t, slab_cache_in_use(buffer_head_cache()), heads);
    }
    bool ok() const { return f && td.ok; }
    void set_size(loff_t size) { f->tf.ino.i_size = size; }

    // Page index read by mpage_readpage and waited for; one reference.
    page *read1(unsigned long index) {
        page *p = find_or_create_page(f->mapping(), index, GFP_KERNEL);
        if (!p)
            return nullptr;
        XT_EXPECT_EQ(t, mpage_readpage(p, extent_get_block), 0);
        wait_on_page_locked(p);
        return p;
    }
    // Pages 0 to n - 1 read by mpage_readpages.
    void read_batch(unsigned n) {
        LIST_HEAD(pages);
        for (unsigned i = 0; i < n; i++) {
            page *p = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, p);
            p->index = i;
            list_add(&p->lru, &pages);
        }
        XT_EXPECT_EQ(t, mpage_readpages(f->mapping(), &pages, n, extent_get_block), 0);
        for (unsigned i = 0; i < n; i++) {
            page *p = find_get_page(f->mapping(), i);
            XT_ASSERT(t, p);
            wait_on_page_locked(p);
            put_page(p);
        }
    }
    bool page_is_disk(page *p, unsigned off, u64 disk_byte, unsigned len) {
        static u8 buf[4096];
        td_peek(&td.d, disk_byte >> 9, buf, len);
        u8 *a = (u8 *)kmap(p);
        bool same = !memcmp(a + off, buf, len);
        kunmap(p);
        return same;
    }
    bool page_is_zero(page *p, unsigned off, unsigned len) {
        u8 *a = (u8 *)kmap(p);
        bool zero = true;
        for (unsigned i = off; i < off + len; i++)
            zero &= !a[i];
        kunmap(p);
        return zero;
    }
    // Page index in the cache, filled with v and up to date: locked, with
    // one reference (null when it cannot be made).
    page *filled(unsigned long index, u8 v) {
        page *p = find_or_create_page(f->mapping(), index, GFP_KERNEL);
        if (!p)
            return nullptr;
        memset(kmap(p), v, P);
        kunmap(p);
        SetPageUptodate(p);
        return p;
    }
    // A filled page made dirty, unlocked and its reference dropped.
    static void dirtied(page *p) {
        set_page_dirty(p);
        unlock_page(p);
        put_page(p);
    }
    // Page index in the cache, up to date, filled with v and dirty.
    void dirty(unsigned long index, u8 v) {
        page *p = filled(index, v);
        XT_ASSERT(t, p);
        dirtied(p);
    }
    // Pages 0..n-1 filled with v0 + index, each one up-to-date dirty block
    // mapped to disk block 100 + index, and dirty.
    void dirty_mapped(unsigned long n, u8 v0) {
        for (unsigned long i = 0; i < n; i++) {
            page *p = filled(i, (u8)(v0 + i));
            XT_ASSERT(t, p);
            create_empty_buffers(p, P, (1u << BHS_UPTODATE) | (1u << BHS_DIRTY));
            map_bh(page_buffers(p), f->bdev, 100 + i);
            dirtied(p);
        }
    }
    // The pages' references, but the caller's, as they were before the
    // write-back: the look-up's come back, each once, whichever way the
    // page went.
    int writepages(long nr_to_write = 1024, int mode = WB_SYNC_ALL) {
        static const unsigned long pages = 64;
        int refs[pages];
        lru_drain_this_cpu(); // the LRU batch's references
        for (unsigned long i = 0; i < pages; i++) {
            page *p = find_get_page(f->mapping(), i);
            refs[i] = p ? page_count(p) - 1 : 0;
            if (p)
                put_page(p);
        }
        writeback_request wbc = {};
        wbc.sync_mode = mode;
        wbc.nr_to_write = nr_to_write;
        wbc.range_end = ~0ull >> 1;
        int ret = mpage_writepages(f->mapping(), &wbc, extent_get_block);
        for (unsigned long i = 0; i < pages; i++) {
            page *p = find_get_page(f->mapping(), i);
            if (p) {
                wait_on_page_writeback(p);
                XT_EXPECT_EQ(t, page_count(p) - 1, refs[i]);
                put_page(p);
            }
        }
        return ret;
    }
    bool disk_is(u64 disk_byte, u8 v, unsigned len) {
        static u8 buf[4096];
        td_peek(&td.d, disk_byte >> 9, buf, len);
        for (unsigned i = 0; i < len; i++)
            if (buf[i] != v)
                return false;
        return true;
    }
    int count_kind(u8 kind) { return td_log_count(&td.d, kind); }
};

// Sixteen pages in order on disk: one request, one mapping; a page that
// does not follow on disk starts a new bio.
static void mpage_read_runs(xtest *t) {
    mp_fixture x(t);
    XT_ASSERT(t, x.ok());
    x.f->add(0, 16, 100);
    x.f->add(16, 2, 300);
    x.set_size(18 * P);
    bio_tap tap(x.td.q());
    x.read_batch(18);
    XT_EXPECT_EQ(t, tap.count, 2);
    XT_EXPECT(t, tap.sector[0] == 800 && tap.size[0] == 16 * P);
    XT_EXPECT(t, tap.sector[1] == 2400 && tap.size[1] == 2 * P);
    XT_EXPECT_EQ(t, x.f->get_block_calls, 2);
    for (unsigned long i = 0; i < 18; i++) {
        page *p = find_get_page(x.f->mapping(), i);
        XT_ASSERT(t, p);
        XT_EXPECT(t, PageUptodate(p) && !PagePrivate(p));
        XT_EXPECT(t, x.page_is_disk(p, 0, (i < 16 ? 100 + i : 300 + i - 16) * P, P));
        put_page(p);
    }
}

// One mapping of sixteen pages, its run broken: by a page already cached
// (the pages after it start a bio of their own, whose first block the
// mapping still gives without a call) or by a bio that is full.
static void mpage_read_run_breaks(xtest *t) {
    struct {
        const char *name;
        long cached;         // page read before the batch, or -1
        unsigned max_sectors; // of the queue, 0 as made
        int bios;
        u64 first_sector[4];
        u32 bytes[4];
    } cases[] = {
        { "a cached page", 5, 0, 3, { 840, 800, 848 }, { P, 5 * P, 10 * P } },
        { "a full bio", -1, 40, 4, { 800, 840, 880, 920 }, { 5 * P, 5 * P, 5 * P, P } },
    };
    for (auto &c : cases) {
        mp_fixture x(t);
        XT_ASSERT(t, x.ok());
        x.f->add(0, 16, 100);
        x.set_size(16 * P);
        if (c.max_sectors)
            blk_queue_max_sectors(x.td.q(), c.max_sectors);
        bio_tap tap(x.td.q());
        if (c.cached >= 0)
            put_page(x.read1((unsigned long)c.cached));
        x.read_batch(16);
        XT_EXPECT_EQ(t, tap.count, c.bios);
        for (int i = 0; i < c.bios && i < 4; i++)
            XT_EXPECT(t, tap.sector[i] == c.first_sector[i] && tap.size[i] == c.bytes[i]);
        XT_EXPECT_EQ(t, x.f->get_block_calls, c.cached >= 0 ? 2 : 1);
        for (unsigned long i = 0; i < 16; i++) {
            page *p = find_get_page(x.f->mapping(), i);
            XT_ASSERT(t, p);
            XT_EXPECT(t, PageUptodate(p) && x.page_is_disk(p, 0, (100 + i) * P, P));
            put_page(p);
        }
    }
}

// A run of 40 pages, longer than the pages the batch gathers before it
// adds them: one bio, or bios of 31 pages where the queue stops at 255
// sectors, each page read from its own block.
static void mpage_read_long_run(xtest *t) {
    struct {
        unsigned max_sectors;
        int bios;
        u32 bytes[2];
    } cases[] = { { 1024, 1, { 40 * P } }, { 255, 2, { 31 * P, 9 * P } } };
    for (auto &c : cases) {
        mp_fixture x(t);
        XT_ASSERT(t, x.ok());
        x.f->add(0, 40, 100);
        x.set_size(40 * P);
        blk_queue_max_sectors(x.td.q(), c.max_sectors);
        bio_tap tap(x.td.q());
        x.read_batch(40);
        XT_EXPECT_EQ(t, tap.count, c.bios);
        for (int i = 0; i < c.bios; i++)
            XT_EXPECT(t, tap.sector[i] == 800 + (u64)i * 31 * 8 && tap.size[i] == c.bytes[i]);
        XT_EXPECT_EQ(t, x.f->get_block_calls, 1);
        for (unsigned long i = 0; i < 40; i++) {
            page *p = find_get_page(x.f->mapping(), i);
            XT_ASSERT(t, p);
            XT_EXPECT(t, PageUptodate(p) && x.page_is_disk(p, 0, (100 + i) * P, P));
            put_page(p);
        }
    }
}

// A mapping that ends at a boundary sends its bio at once, though the
// next block follows on disk.
static void mpage_read_boundary(xtest *t) {
    mp_fixture x(t);
    XT_ASSERT(t, x.ok());
    x.f->add(0, 2, 100, true);
    x.f->add(2, 2, 102);
    x.set_size(4 * P);
    bio_tap tap(x.td.q());
    x.read_batch(4);
    XT_EXPECT_EQ(t, tap.count, 2);
    XT_EXPECT(t, tap.sector[0] == 800 && tap.size[0] == 2 * P);
    XT_EXPECT(t, tap.sector[1] == 816 && tap.size[1] == 2 * P);
}

// Pages of 1024-byte blocks with holes: a mapped block after a hole sends
// the page through its buffers; the file's last page and a page of holes
// are zeroed past their data, the latter without I/O.
static void mpage_read_holes(xtest *t) {
    struct {
        const char *name;
        loff_t size;
        unsigned long index;
        int bios; // -1: the buffers' own
        bool buffers;
        unsigned data; // bytes of disk data at the page's start, from disk block 400
    } cases[] = {
        { "mapped after a hole", 4 * 1024, 0, -1, true, 0 },
        { "last page ends 100 bytes in", 4096 + 100, 1, 1, false, 1024 },
        { "all holes", 8192, 0, 0, false, 0 },
    };
    for (auto &c : cases) {
        mp_fixture x(t, 10);
        XT_ASSERT(t, x.ok());
        if (c.buffers) {
            x.f->add(0, 1, 400);
            x.f->add(2, 2, 402);
        } else if (c.data) {
            x.f->add(4, 4, 400);
        }
        x.set_size(c.size);
        bio_tap tap(x.td.q());
        page *p = x.read1(c.index);
        XT_ASSERT(t, p);
        XT_EXPECT(t, PageUptodate(p) && !PageError(p));
        if (c.bios >= 0)
            XT_EXPECT_EQ(t, tap.count, c.bios);
        XT_EXPECT_EQ(t, (bool)PagePrivate(p), c.buffers);
        if (c.buffers) {
            XT_EXPECT(t, x.page_is_disk(p, 0, 400 * 1024, 1024));
            XT_EXPECT(t, x.page_is_zero(p, 1024, 1024));
            XT_EXPECT(t, x.page_is_disk(p, 2048, 402 * 1024, 2048));
        } else {
            XT_EXPECT(t, x.page_is_disk(p, 0, 400 * 1024, c.data));
            XT_EXPECT(t, x.page_is_zero(p, c.data, P - c.data));
        }
        put_page(p);
    }
}

// A read that fails leaves its page not up to date with its error flag;
// a failed write flags the page and the mapping.
static void mpage_io_errors(xtest *t) {
    mp_fixture x(t);
    XT_ASSERT(t, x.ok());
    x.f->add(0, 4, 100);
    x.set_size(4 * P);
    x.td.d.fail_sector = 101 * 8;
    x.td.d.fail_error = -EIO;
    page *p = x.read1(1);
    XT_ASSERT(t, p);
    XT_EXPECT(t, !PageUptodate(p) && PageError(p));
    put_page(p);

    x.td.d.fail_sector = 102 * 8;
    x.dirty(2, 0x11);
    XT_EXPECT_EQ(t, x.writepages(), 0);
    p = find_get_page(x.f->mapping(), 2);
    XT_ASSERT(t, p);
    XT_EXPECT(t, PageError(p) && !PageWriteback(p) && !PageDirty(p));
    XT_EXPECT(t, test_bit(AS_EIO, &x.f->mapping()->flags));
    put_page(p);
}

// Pages adjacent on disk are written in one bio; at a discontinuity the
// open bio goes out before the next page is added.
static void mpage_write_runs(xtest *t) {
    mp_fixture x(t);
    XT_ASSERT(t, x.ok());
    x.f->add(0, 2, 100);
    x.f->add(2, 1, 200);
    x.f->add(3, 1, 300);
    x.set_size(4 * P);
    for (unsigned long i = 0; i < 4; i++)
        x.dirty(i, (u8)(0x21 + i));
    bio_tap tap(x.td.q());
    XT_EXPECT_EQ(t, x.writepages(), 0);
    XT_EXPECT_EQ(t, tap.count, 3);
    XT_EXPECT(t, tap.sector[0] == 800 && tap.size[0] == 2 * P);
    XT_EXPECT(t, tap.sector[1] == 1600 && tap.sector[2] == 2400);
    XT_EXPECT(t, x.disk_is(100 * P, 0x21, P) && x.disk_is(101 * P, 0x22, P));
    XT_EXPECT(t, x.disk_is(200 * P, 0x23, P) && x.disk_is(300 * P, 0x24, P));
    XT_EXPECT_EQ(t, mp_fallback_writes, 0);
}

// Pages of four 1 KiB buffers, each buffer mapped by hand, dirty and up
// to date: two pages on one run of blocks go in one bio; a boundary on the
// first page's last buffer sends its bio at once; buffers out of order on
// disk, in their low words or high, send the page to the mapping's
// writepage with every buffer still dirty, the second page too when its
// first buffers follow the open bio's run.
static void mpage_write_buffers(xtest *t) {
    static const struct {
        const char *name;
        u64 blocks[2][4]; // each page's blocks
        bool boundary;
        int bios, fallback; // fallback: the page handed to writepage, or -1
        u64 sector0;
        u32 size0;
    } cases[] = {
        { "one run", { { 400, 401, 402, 403 }, { 404, 405, 406, 407 } }, false, 1, -1, 800, 2 * P },
        { "boundary", { { 400, 401, 402, 403 }, { 404, 405, 406, 407 } }, true, 2, -1, 800, P },
        { "out of order", { { 400, 401, 500, 501 }, { 404, 405, 406, 407 } }, false, 1, 0, 808, P },
        // In order in the low words only.
        { "high word", { { 400, 401, 0x100000000ull + 402, 403 }, { 404, 405, 406, 407 } }, false, 1, 0, 808,
          P },
        { "out of order after a run", { { 400, 401, 402, 403 }, { 404, 405, 600, 601 } }, false, 1, 1, 800, P },
    };
    for (auto &c : cases) {
        const int failures = t->failures;
        mp_fixture x(t, 10);
        XT_ASSERT(t, x.ok());
        x.set_size(2 * P);
        mp_fallback_dirty = -1;
        for (unsigned long i = 0; i < 2; i++) {
            page *p = x.filled(i, (u8)(0x41 + i));
            XT_ASSERT(t, p);
            create_empty_buffers(p, 1024, (1u << BHS_UPTODATE) | (1u << BHS_DIRTY));
            buffer_head *bh = page_buffers(p);
            for (unsigned b = 0; b < 4; b++, bh = bh->b_next_in_page) {
                map_bh(bh, x.f->bdev, c.blocks[i][b]);
                if (!i && b == 3 && c.boundary)
                    set_buffer_boundary(bh);
            }
            mp_fixture::dirtied(p);
        }
        bio_tap tap(x.td.q());
        XT_EXPECT_EQ(t, x.writepages(), 0);
        XT_EXPECT_EQ(t, tap.count, c.bios);
        XT_EXPECT(t, tap.sector[0] == c.sector0 && tap.size[0] == c.size0);
        XT_EXPECT_EQ(t, mp_fallback_writes, c.fallback < 0 ? 0 : 1);
        if (c.fallback >= 0)
            XT_EXPECT_EQ(t, mp_fallback_dirty, 4);
        for (unsigned long i = 0; i < 2; i++) {
            if ((int)i == c.fallback)
                continue;
            XT_EXPECT(t, x.disk_is(c.blocks[i][0] * 1024, (u8)(0x41 + i), P));
            page *p = find_get_page(x.f->mapping(), i);
            XT_ASSERT(t, p);
            buffer_head *bh = page_buffers(p);
            for (unsigned b = 0; b < 4; b++, bh = bh->b_next_in_page)
                XT_EXPECT(t, !buffer_dirty(bh));
            XT_EXPECT(t, !PageDirty(p) && !PageWriteback(p));
            put_page(p);
        }
        if (t->failures != failures)
            printk("mpage_write_buffers: case %s\n", c.name);
    }
}

// A run of 40 pages with their buffers mapped, most taking the sequential
// path, longer than a batch of the write-back loop: one bio, or bios cut
// where the queue's sectors run out, each page written to its own block
// and left clean; a page of each batch marked for reclaim goes in its run
// and loses the mark.
static void mpage_write_long_run(xtest *t) {
    static const struct {
        unsigned max_sectors;
        int bios;
        u32 bytes[3];
    } cases[] = { { 1024, 1, { 40 * P } }, { 255, 2, { 31 * P, 9 * P } }, { 136, 3, { 17 * P, 17 * P, 6 * P } } };
    for (auto &c : cases) {
        mp_fixture x(t);
        XT_ASSERT(t, x.ok());
        x.set_size(40 * P);
        blk_queue_max_sectors(x.td.q(), c.max_sectors);
        x.dirty_mapped(40, 0x40);
        static const unsigned long reclaim[] = { 3, 33 };
        for (unsigned long i : reclaim) {
            page *p = find_get_page(x.f->mapping(), i);
            XT_ASSERT(t, p);
            SetPageReclaim(p);
            put_page(p);
        }
        bio_tap tap(x.td.q());
        XT_EXPECT_EQ(t, x.writepages(), 0);
        XT_EXPECT_EQ(t, tap.count, c.bios);
        u64 sector = 800;
        for (int i = 0; i < c.bios; i++) {
            XT_EXPECT(t, tap.sector[i] == sector && tap.size[i] == c.bytes[i]);
            sector += c.bytes[i] >> 9;
        }
        for (unsigned long i = 0; i < 40; i++) {
            page *p = find_get_page(x.f->mapping(), i);
            XT_ASSERT(t, p);
            wait_on_page_writeback(p);
            XT_EXPECT(t, !PageDirty(p) && !PageWriteback(p) && !PageLocked(p) && !PageReclaim(p));
            XT_EXPECT(t, !buffer_dirty(page_buffers(p)));
            XT_EXPECT(t, x.disk_is((100 + i) * P, (u8)(0x40 + i), P));
            put_page(p);
        }
        XT_EXPECT_EQ(t, mp_fallback_writes, 0);
    }
}

// A write-back whose page budget runs out inside a look-up batch: the
// budget's pages written in one bio, the rest left dirty (writepages
// checks every page's references).
static void mpage_write_budget(xtest *t) {
    mp_fixture x(t);
    XT_ASSERT(t, x.ok());
    x.set_size(40 * P);
    x.dirty_mapped(40, 0x60);
    bio_tap tap(x.td.q());
    XT_EXPECT_EQ(t, x.writepages(5, WB_SYNC_NONE), 0);
    XT_EXPECT_EQ(t, tap.count, 1);
    XT_EXPECT(t, tap.sector[0] == 800 && tap.size[0] == 5 * P);
    for (unsigned long i = 0; i < 40; i++) {
        page *p = find_get_page(x.f->mapping(), i);
        XT_ASSERT(t, p);
        XT_EXPECT_EQ(t, PageDirty(p), i >= 5);
        put_page(p);
    }
}

// Confused pages: buffers with a dirty unmapped one, a page wholly past
// the end of the file. mpage_writepage gives them back untouched with
// -EAGAIN; mpage_writepages hands the first to the mapping's writepage.
static void mpage_write_confused(xtest *t) {
    mp_fixture x(t, 10);
    XT_ASSERT(t, x.ok());
    x.f->add(0, 4, 400);
    x.set_size(P);
    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;

    page *p = find_or_create_page(x.f->mapping(), 0, GFP_KERNEL);
    XT_ASSERT(t, p);
    SetPageUptodate(p);
    create_empty_buffers(p, 1024, (1u << BHS_UPTODATE) | (1u << BHS_DIRTY));
    buffer_head *bh = page_buffers(p);
    map_bh(bh, x.f->bdev, 400);
    map_bh(bh->b_next_in_page, x.f->bdev, 401);
    XT_EXPECT_EQ(t, mpage_writepage(p, extent_get_block, &wbc), -EAGAIN);
    XT_EXPECT(t, PageLocked(p) && !PageWriteback(p) && buffer_dirty(bh));
    set_page_dirty(p);
    unlock_page(p);
    put_page(p);
    XT_EXPECT_EQ(t, x.writepages(), 0);
    XT_EXPECT_EQ(t, mp_fallback_writes, 1);

    page *past = find_or_create_page(x.f->mapping(), 2, GFP_KERNEL);
    XT_ASSERT(t, past);
    SetPageUptodate(past);
    XT_EXPECT_EQ(t, mpage_writepage(past, extent_get_block, &wbc), -EAGAIN);
    XT_EXPECT(t, PageLocked(past) && !PageWriteback(past));
    unlock_page(past);
    put_page(past);
    XT_EXPECT_EQ(t, x.count_kind(TD_WRITE), 0);
}

XTEST_SUITE(fs_mpage, XTEST_CASE(mpage_read_runs), XTEST_CASE(mpage_read_run_breaks), XTEST_CASE(mpage_read_long_run),
            XTEST_CASE(mpage_read_boundary), XTEST_CASE(mpage_read_holes),
            XTEST_CASE(mpage_io_errors), XTEST_CASE(mpage_write_runs), XTEST_CASE(mpage_write_buffers),
            XTEST_CASE(mpage_write_long_run), XTEST_CASE(mpage_write_budget), XTEST_CASE(mpage_write_confused));
