// Block-based page I/O on a registered test disk, through a file whose
// get_block maps a table of extents with holes (a write into a hole
// allocates the next free disk block): reading pages with a short last
// block, holes and a failing map; write-back past the end and with one
// buffer of four failing; write preparation of new and of partly written
// blocks, the stale device buffers of new blocks, short copies, the cont
// form's zero fill and its runs of blocks mapped a call; a new page of one
// block mapped with no head to answer in; truncating the last block; the
// nobh write-back of in-order and scattered blocks; bmap.
#include <xumel/buffer_head.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/pagemap.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/writeback.h>

#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include "bdev_disk_fixture.h"

#define HOLE (~0ull)

struct pio_extent {
    u64 file_block, disk_block;
    u32 count;
};

// The one file of a case.
static struct pio_file {
    block_device *bdev;
    pio_extent ext[8];
    int next;
    u64 alloc_next;
    u64 fail_block; // get_block fails there with -EIO
    int calls;
    loff_t *initialised; // the cont form's, moved on by write_end
    unsigned run_max;    // pio_run_get_block's longest answer
    unsigned asked[8];   // the blocks each of its calls asked for
    u64 first_asked;     // the file block of its first call
    s64 map_answer;      // pio_map_page's answer
    int map_calls;
    u64 map_first;       // the block pio_map_page was asked for
} pf;

static int pio_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    pf.calls++;
    if (iblock == pf.fail_block)
        return -EIO;
    for (int i = 0; i < pf.next; i++) {
        pio_extent &e = pf.ext[i];
        if (iblock < e.file_block || iblock >= e.file_block + e.count)
            continue;
        if (e.disk_block == HOLE)
            break;
        map_bh(bh, pf.bdev, e.disk_block + (iblock - e.file_block));
        return 0;
    }
    if (!create)
        return 0;
    if (pf.next == 8)
        return -ENOSPC;
    pf.ext[pf.next++] = { iblock, pf.alloc_next, 1 };
    map_bh(bh, pf.bdev, pf.alloc_next++);
    set_buffer_new(bh);
    return 0;
}

// pio_get_block answering for as many new blocks as b_size asks, up to
// run_max, in one extent.
static int pio_run_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    unsigned n = bh->b_size >> ino->i_blkbits;
    if (!pf.calls)
        pf.first_asked = iblock;
    if (pf.calls < 8)
        pf.asked[pf.calls] = n;
    if (n > pf.run_max)
        n = pf.run_max;
    int err = pio_get_block(ino, iblock, bh, create);
    if (err || !buffer_new(bh))
        return err;
    pf.ext[pf.next - 1].count = n;
    pf.alloc_next += n - 1;
    bh->b_size = n << ino->i_blkbits;
    return 0;
}

// block_write_begin_ops' map_new_page: pf.map_answer, counted.
static s64 pio_map_new_page(inode *ino, unsigned long index) {
    pf.map_calls++;
    pf.map_first = index;
    return pf.map_answer;
}

// The cont form's map_page: pf.map_answer, counted.
static s64 pio_map_page(inode *ino, u64 first) {
    pf.map_calls++;
    pf.map_first = first;
    return pf.map_answer;
}

static int pio_readpage(file *f, page *p) { return block_read_full_page(p, pio_get_block); }
static int pio_writepage(page *p, writeback_request *wbc) { return block_write_full_page(p, pio_get_block, wbc); }
static int pio_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                           void **fsdata) {
    *pagep = nullptr;
    return block_write_begin(f, mapping, pos, len, flags, pagep, fsdata, pio_get_block);
}
static int pio_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                         void *fsdata) {
    int ret = generic_write_end(f, mapping, pos, len, copied, p, fsdata);
    if (pf.initialised && ret > 0 && pos + ret > *pf.initialised)
        *pf.initialised = pos + ret;
    return ret;
}
static u32 pio_bmap(address_space *mapping, u32 block) { return (u32)generic_block_bmap(mapping, block, pio_get_block); }

static const address_space_ops pio_aops = {
    .writepage = pio_writepage,
    .readpage = pio_readpage,
    .writepages = generic_writepages,
    .write_begin = pio_write_begin,
    .write_end = pio_write_end,
    .bmap = pio_bmap,
};

// The same with generic_write_end as the mapping's own write end.
static const address_space_ops pio_aops_generic_end = {
    .writepage = pio_writepage,
    .readpage = pio_readpage,
    .writepages = generic_writepages,
    .write_begin = pio_write_begin,
    .write_end = generic_write_end,
    .bmap = pio_bmap,
};

// A test disk of 1 MB seeded with a pattern, opened, and a ramfs file of
// 1 << blkbits blocks over it.
struct pio_fixture {
    bdev_disk_fixture x{ 2048 };
    ramfs_fixture fs;
    block_device *bdev = nullptr;
    inode *ino = nullptr;
    dentry *dent = nullptr;
    bool setup(unsigned blkbits, loff_t size) {
        memset(&pf, 0, sizeof(pf));
        pf.fail_block = HOLE;
        pf.alloc_next = 200 << (12 - blkbits);
        if (!x.ok || fs.mount())
            return false;
        static u8 seed[512];
        for (u64 s = 0; s < 2048; s++) {
            for (unsigned i = 0; i < sizeof(seed); i++)
                seed[i] = td_pattern((u32)s, i);
            td_poke(&x.f.d, s, seed, sizeof(seed));
        }
        bdev = open_by_devnum(x.devt(), file_can_read | file_can_write);
        if (IS_ERR(bdev))
            return false;
        pf.bdev = bdev;
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        if (!d)
            return false;
        dent = d;
        ino = d->d_inode;
        ino->i_blkbits = blkbits;
        ino->i_size = size;
        ino->i_data.a_ops = &pio_aops;
        ino->i_data.backing_dev_info = &x.f.q()->backing_dev_info;
        ino->i_data.flags &= ~(1UL << AS_UNEVICTABLE);
        return true;
    }
    ~pio_fixture() {
        if (ino)
            truncate_inode_pages(&ino->i_data, 0);
        fs.umount();
        if (bdev && !IS_ERR(bdev))
            blkdev_put(bdev, file_can_read | file_can_write);
    }
    address_space *m() { return ino->i_mapping; }
    void extent(u64 fb, u32 n, u64 db) { pf.ext[pf.next++] = { fb, db, n }; }
    int requests() { return x.f.d.requests; }
    // The medium's byte at offset off of disk block db of the file's size.
    u8 disk_byte(u64 db, unsigned off) {
        u64 sector = (db << (ino->i_blkbits - 9)) + off / 512;
        return td_pattern((u32)sector, off % 512);
    }
};

static int ring_of(page *p, buffer_head **bhs) {
    int n = 0;
    buffer_head *head = page_buffers(p), *bh = head;
    do
        bhs[n++] = bh;
    while ((bh = bh->b_next_in_page) != head && n < MAX_BUF_PER_PAGE);
    return n;
}

// Buffer i of a ring the cont form's write begin made new for the write:
// new itself, or, when the page's heads were made for a write of it whole,
// after a first made new, in the state the commit leaves, which a short
// copy takes back.
static bool made_new(buffer_head *const *bhs, int i) {
    return buffer_new(bhs[i]) ||
           (i && buffer_new(bhs[0]) &&
            bhs[i]->b_state == (1u << BHS_MAPPED | 1u << BHS_UPTODATE | 1u << BHS_DIRTY));
}

// Size ends 100 bytes into the third 1024-byte block: three blocks are
// read, the fourth zeroed without I/O, the page not marked mapped.
static void read_short_last_block(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 2 * 1024 + 100));
    f.extent(0, 4, 100);
    page *p = read_mapping_page(f.m(), 0, nullptr);
    XT_ASSERT(t, !IS_ERR(p));
    XT_EXPECT(t, PageUptodate(p));
    XT_EXPECT_EQ(t, pf.calls, 3);
    const u8 *k = (const u8 *)kmap(p);
    long bad = -1;
    for (unsigned i = 0; i < PAGE_SIZE && bad < 0; i++)
        if (k[i] != (i < 3072 ? f.disk_byte(100 + i / 1024, i % 1024) : 0))
            bad = i;
    kunmap(p);
    XT_EXPECT_EQ(t, bad, -1l);
    buffer_head *bhs[MAX_BUF_PER_PAGE];
    XT_ASSERT(t, ring_of(p, bhs) == 4);
    XT_EXPECT(t, buffer_mapped(bhs[2]) && !buffer_mapped(bhs[3]) && buffer_uptodate(bhs[3]));
    XT_EXPECT(t, !page_flag(p, pgf_mapped_to_disk));
    page_cache_release(p);
}

// A hole reads as zeroes; a failing map leaves the page in error.
static void read_hole_and_failure(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 2 * PAGE_SIZE));
    f.extent(0, 1, 100);
    f.extent(1, 1, HOLE);
    f.extent(2, 6, 110);
    pf.fail_block = 5;
    page *p = read_mapping_page(f.m(), 0, nullptr);
    XT_ASSERT(t, !IS_ERR(p));
    const u8 *k = (const u8 *)kmap(p);
    XT_EXPECT(t, k[1023] == f.disk_byte(100, 1023) && k[1024] == 0 && k[2047] == 0);
    XT_EXPECT(t, k[2048] == f.disk_byte(110, 0));
    kunmap(p);
    page_cache_release(p);
    p = read_mapping_page(f.m(), 1, nullptr);
    XT_EXPECT(t, PTR_ERR(p) == -EIO);
    p = find_get_page(f.m(), 1);
    XT_ASSERT(t, p);
    XT_EXPECT(t, PageError(p) && !PageUptodate(p));
    page_cache_release(p);
}

static writeback_request sync_wbc() {
    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 16;
    wbc.range_end = ~0ull >> 1;
    return wbc;
}

// Page 0 of the file written whole with byte c through write begin and end.
static void write_page0(xtest *t, pio_fixture &f, int c) {
    page *p;
    void *fsdata;
    XT_ASSERT(t, pagecache_write_begin(nullptr, f.m(), 0, PAGE_SIZE, 0, &p, &fsdata) == 0);
    memset(kmap(p), c, PAGE_SIZE);
    kunmap(p);
    XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), 0, PAGE_SIZE, PAGE_SIZE, p, fsdata), (int)PAGE_SIZE);
}

// A dirty page wholly past the end is dropped without I/O.
static void writeback_past_end(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(12, PAGE_SIZE));
    page *p = grab_cache_page(f.m(), 1);
    XT_ASSERT(t, p);
    create_empty_buffers(p, PAGE_SIZE, (1u << BHS_DIRTY) | (1u << BHS_UPTODATE));
    int before = f.requests();
    writeback_request wbc = sync_wbc();
    XT_EXPECT_EQ(t, pio_writepage(p, &wbc), 0);
    XT_EXPECT_EQ(t, f.requests(), before);
    XT_EXPECT(t, !PageLocked(p) && !PageWriteback(p));
    XT_EXPECT(t, !page_has_private(p));
    XT_EXPECT_EQ(t, pf.calls, 0);
    page_cache_release(p);
}

// Four blocks far apart on disk, the third failing: the others reach the
// disk, the failure shows in the buffer, the page and the mapping.
static void writeback_one_of_four_fails(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, PAGE_SIZE));
    for (u64 i = 0; i < 4; i++)
        f.extent(i, 1, 300 + 10 * i);
    f.x.f.d.fail_sector = (320) << 1;
    f.x.f.d.fail_error = -EIO;
    write_page0(t, f, 0x5a);
    XT_EXPECT_EQ(t, filemap_write_and_wait(f.m()), -EIO);
    page *p = find_get_page(f.m(), 0);
    XT_ASSERT(t, p);
    buffer_head *bhs[MAX_BUF_PER_PAGE];
    XT_ASSERT(t, ring_of(p, bhs) == 4);
    for (int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, buffer_write_io_error(bhs[i]), i == 2);
        u8 b;
        td_peek(&f.x.f.d, (300 + 10 * (u64)i) << 1, &b, 1);
        XT_EXPECT_EQ(t, b == 0x5a, i != 2);
    }
    XT_EXPECT(t, PageError(p));
    page_cache_release(p);
}

// One page's write-out over its buffers' states, the disk failing at one
// block in some cases: a dirty buffer is written and ends unlocked, not
// dirty, up to date or with its write error; a clean one is not written;
// one another holder has locked makes a non-blocking write-out hand the
// page back dirty and stays as it was. A page of one buffer ends the same,
// its bit lock let go.
static void writepage_buffer_states(xtest *t) {
    enum { DIRTY, CLEAN, HELD };
    static const struct {
        unsigned blkbits;
        int nr;
        int state[4];
        int fail; // the block the disk fails, or -1
    } cases[] = {
        { 12, 1, { DIRTY }, -1 },
        { 12, 1, { DIRTY }, 0 },
        { 10, 4, { DIRTY, CLEAN, HELD, DIRTY }, -1 },
        { 10, 4, { CLEAN, DIRTY, DIRTY, HELD }, 2 },
    };
    for (auto &c : cases) {
        pio_fixture f;
        XT_ASSERT(t, f.setup(c.blkbits, PAGE_SIZE));
        u64 disk[4];
        for (int i = 0; i < c.nr; i++) {
            disk[i] = (300 + 10 * (u64)i) >> (c.blkbits - 10);
            f.extent((u64)i, 1, disk[i]);
        }
        if (c.fail >= 0) {
            f.x.f.d.fail_sector = (u32)(disk[c.fail] << (c.blkbits - 9));
            f.x.f.d.fail_error = -EIO;
        }
        write_page0(t, f, 0x5a);
        page *p = find_lock_page(f.m(), 0);
        XT_ASSERT(t, p);
        XT_EXPECT(t, clear_page_dirty_for_io(p));
        buffer_head *bhs[MAX_BUF_PER_PAGE];
        XT_ASSERT(t, ring_of(p, bhs) == c.nr);
        bool held = false;
        for (int i = 0; i < c.nr; i++) {
            if (c.state[i] == CLEAN)
                clear_buffer_dirty(bhs[i]);
            if (c.state[i] == HELD) {
                XT_ASSERT(t, trylock_buffer(bhs[i]));
                held = true;
            }
        }
        writeback_request wbc = sync_wbc();
        if (held) {
            wbc.sync_mode = WB_SYNC_NONE;
            wbc.flags |= WB_NONBLOCKING;
        }
        XT_EXPECT_EQ(t, pio_writepage(p, &wbc), 0);
        wait_on_page_writeback(p);
        XT_EXPECT(t, !PageLocked(p) && !PageWriteback(p));
        XT_EXPECT_EQ(t, PageDirty(p), held);
        XT_EXPECT_EQ(t, PageError(p), c.fail >= 0);
        XT_EXPECT_EQ(t, wbc.pages_skipped, held ? 1 : 0);
        XT_EXPECT(t, !(bhs[0]->b_state & 1u << BHS_PAGE_DONE_LOCK));
        for (int i = 0; i < c.nr; i++) {
            buffer_head *bh = bhs[i];
            bool written = c.state[i] == DIRTY, failed = written && i == c.fail;
            u8 b;
            td_peek(&f.x.f.d, disk[i] << (c.blkbits - 9), &b, 1);
            XT_EXPECT_EQ(t, b == 0x5a, written && !failed);
            XT_EXPECT_EQ(t, buffer_locked(bh), c.state[i] == HELD);
            XT_EXPECT_EQ(t, buffer_dirty(bh), c.state[i] == HELD);
            XT_EXPECT(t, !buffer_async_write(bh));
            XT_EXPECT_EQ(t, buffer_uptodate(bh), !failed);
            XT_EXPECT_EQ(t, buffer_write_io_error(bh), failed);
            if (c.state[i] == HELD)
                unlock_buffer(bh);
        }
        page_cache_release(p);
    }
}

// Write preparation: what is read and what is zeroed.
static void prepare_write_cases(xtest *t) {
    struct {
        const char *what;
        unsigned blkbits;
        bool hole;     // the block is a hole (allocated on write)
        unsigned pos, len;
        int reads;     // requests the preparation issues
    } cases[] = {
        { "300 bytes into a new 4096-byte block", 12, true, 1000, 300, 0 },
        { "100 bytes into an existing 1024-byte block", 10, false, 100, 100, 1 },
        { "a whole existing block", 10, false, 1024, 1024, 0 },
    };
    for (auto &c : cases) {
        pio_fixture f;
        XT_ASSERT(t, f.setup(c.blkbits, PAGE_SIZE));
        if (!c.hole)
            f.extent(0, PAGE_SIZE >> c.blkbits, 100);
        page *p;
        void *fsdata;
        int before = f.requests();
        XT_ASSERT(t, pagecache_write_begin(nullptr, f.m(), c.pos, c.len, 0, &p, &fsdata) == 0);
        XT_EXPECT_EQ(t, f.requests() - before, c.reads);
        unsigned bs = 1u << c.blkbits, start = c.pos & ~(bs - 1);
        const u8 *k = (const u8 *)kmap(p);
        long bad = -1;
        for (unsigned i = start; i < start + bs && bad < 0; i++) {
            if (i >= c.pos && i < c.pos + c.len)
                continue;
            u8 want = c.hole ? 0 : f.disk_byte(100 + i / bs, i % bs);
            if (k[i] != want)
                bad = i;
        }
        kunmap(p);
        XT_EXPECT_EQ(t, bad, -1l);
        XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), c.pos, c.len, c.len, p, fsdata), (int)c.len);
    }
}

// The new blocks of a page drop the stale buffers the device's cache holds
// for them: one in a device page after one the cache does not hold, and
// in the one device page a run starting it lies in.
static void prepare_write_unmaps_stale_buffers(xtest *t) {
    struct {
        u64 first, stale[2];
    } cases[] = {
        { 803, { 804, 806 } }, // blocks 803-806: the first alone in its device page
        { 804, { 805, 807 } }, // blocks 804-807: one device page
    };
    // Block by block, and in the cont form's one run of the page's four.
    for (unsigned k = 0; k < 2 * ARRAY_SIZE(cases); k++) {
        const auto &c = cases[k / 2];
        const int runs = k % 2;
        pio_fixture f;
        XT_ASSERT(t, f.setup(10, 0));
        XT_ASSERT(t, set_blocksize(f.bdev, 1024) == 0);
        pf.alloc_next = c.first;
        pf.run_max = 4;
        buffer_head *stale[2] = { __getblk(f.bdev, c.stale[0], 1024), __getblk(f.bdev, c.stale[1], 1024) };
        for (buffer_head *bh : stale) {
            XT_ASSERT(t, bh);
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        page *p;
        void *fsdata;
        loff_t initialised = 0;
        if (runs)
            XT_ASSERT(t, cont_write_begin(nullptr, f.m(), 0, PAGE_SIZE, 0, &p, &fsdata, pio_run_get_block,
                                          &initialised) == 0);
        else
            XT_ASSERT(t, pagecache_write_begin(nullptr, f.m(), 0, PAGE_SIZE, 0, &p, &fsdata) == 0);
        XT_EXPECT_EQ(t, pf.calls, runs ? 1 : 4);
        for (buffer_head *bh : stale) {
            XT_EXPECT(t, !buffer_dirty(bh));
            brelse(bh);
        }
        XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), 0, PAGE_SIZE, PAGE_SIZE, p, fsdata), (int)PAGE_SIZE);
    }
}

// Write end marks the written buffers up to date and dirty and takes their
// new marks off; the others keep their state; the page is dirty and tagged
// from its first dirty buffer on, and up to date once all its buffers are.
static void commit_marks_written_buffers(xtest *t) {
    struct {
        unsigned pos, len;
        const char *states; // each buffer after the write: u up to date and dirty, - neither
        bool page_uptodate;
    } steps[] = {
        { 1024, 1024, "-u--", false },
        { 3072, 1024, "-u-u", false },
        { 0, 3072, "uuuu", true },
    };
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 0));
    for (auto &s : steps) {
        page *p;
        void *fsdata;
        XT_ASSERT(t, pagecache_write_begin(nullptr, f.m(), s.pos, s.len, 0, &p, &fsdata) == 0);
        get_page(p);
        XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), s.pos, s.len, s.len, p, fsdata), (int)s.len);
        buffer_head *bhs[MAX_BUF_PER_PAGE];
        XT_ASSERT(t, ring_of(p, bhs) == 4);
        for (int i = 0; i < 4; i++) {
            bool written = s.states[i] == 'u';
            XT_EXPECT_EQ(t, buffer_uptodate(bhs[i]), written);
            XT_EXPECT_EQ(t, buffer_dirty(bhs[i]), written);
            XT_EXPECT(t, !buffer_new(bhs[i]));
        }
        XT_EXPECT(t, PageDirty(p));
        XT_EXPECT(t, radix_tree_tag_get(&f.m()->page_tree, 0, PAGECACHE_TAG_DIRTY));
        XT_EXPECT_EQ(t, PageUptodate(p), s.page_uptodate);
        page_cache_release(p);
    }
}

// The heads made for a page take its up-to-date and dirty state and the
// bits asked for, each at its offset in the page.
static void empty_buffers_take_page_state(xtest *t) {
    struct {
        bool uptodate, dirty;
    } cases[] = { { false, false }, { true, false }, { true, true } };
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 4 * PAGE_SIZE));
    unsigned long index = 0;
    for (auto &c : cases) {
        page *p = find_or_create_page(f.m(), index++, GFP_KERNEL);
        XT_ASSERT(t, p);
        if (c.uptodate)
            SetPageUptodate(p);
        if (c.dirty)
            __set_page_dirty_nobuffers(p);
        create_empty_buffers(p, 1024, 1u << BHS_REQUESTED);
        buffer_head *bhs[MAX_BUF_PER_PAGE];
        XT_ASSERT(t, ring_of(p, bhs) == 4);
        unsigned long base = PageHighMem(p) ? 0 : (unsigned long)lowmem_page_address(p);
        for (unsigned i = 0; i < 4; i++) {
            XT_EXPECT_EQ(t, buffer_uptodate(bhs[i]), c.uptodate);
            XT_EXPECT_EQ(t, buffer_dirty(bhs[i]), c.dirty);
            XT_EXPECT(t, buffer_req(bhs[i]) && !buffer_mapped(bhs[i]));
            XT_EXPECT(t, bhs[i]->b_home_page == p && bhs[i]->b_size == 1024);
            XT_EXPECT_EQ(t, (unsigned long)bhs[i]->b_addr, base + i * 1024);
        }
        unlock_page(p);
        page_cache_release(p);
    }
}

// The heads' over-limit flag is recomputed at every 4097th count, a page's
// heads made together counting one each: after a recompute, 1024 pages of
// four heads leave it as it was and the 1025th recomputes it at its first
// head; the three left count on, so that 1023 more leave it and the next
// recomputes it at its second head.
static void head_count_recomputes_flag(xtest *t) {
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p);
    const long limit = bh_count_limit;
    constexpr int kept_max = 1025 + 1024;
    buffer_head **kept = (buffer_head **)kmalloc(kept_max * sizeof(buffer_head *), GFP_KERNEL);
    XT_ASSERT(t, kept);
    auto free_list = [](buffer_head *bh) {
        while (bh) {
            buffer_head *next = bh->b_next_in_page;
            bh->b_next_in_page = nullptr;
            free_buffer_head(bh);
            bh = next;
        }
    };
    // Single counts until a recompute, which leaves the rate at 0; a head
    // whose making recomputed it is kept, its free not counted yet.
    bh_count_limit = -1;
    bh_count_over_limit = 0;
    buffer_head *spare = nullptr;
    for (int i = 0; i <= 4097 && !bh_count_over_limit; i++) {
        buffer_head *bh = alloc_page_buffers(p, PAGE_SIZE, 1);
        if (bh_count_over_limit)
            spare = bh;
        else
            free_list(bh);
    }
    XT_ASSERT(t, bh_count_over_limit);
    struct {
        int pages;
        long limit;
        int flag_before, flag_after;
    } steps[] = { { 1024, LONG_MAX, 1, 0 }, { 1023, -1, 0, 1 } };
    int n = 0;
    for (auto &st : steps) {
        bh_count_limit = st.limit;
        for (int i = 0; i < st.pages; i++)
            kept[n++] = alloc_page_buffers(p, 1024, 1);
        XT_EXPECT_EQ(t, bh_count_over_limit, st.flag_before);
        kept[n++] = alloc_page_buffers(p, 1024, 1);
        XT_EXPECT_EQ(t, bh_count_over_limit, st.flag_after);
    }
    for (int i = 0; i < n; i++)
        free_list(kept[i]);
    free_list(spare);
    bh_count_limit = limit;
    bh_count_over_limit = 0;
    kfree(kept);
    __free_page(p);
}

// Many pages' heads of 512 bytes kept at once, so that the heads' slot
// runs dry inside a page: each ring is eight distinct heads in block order
// with every field set, and no head serves two places.
static void small_heads_across_refills(xtest *t) {
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p);
    constexpr int pages = 300, per = PAGE_SIZE / 512;
    buffer_head **kept = (buffer_head **)kmalloc(pages * per * sizeof(buffer_head *), GFP_KERNEL);
    XT_ASSERT(t, kept);
    const unsigned long base = (unsigned long)page_address(p);
    for (int i = 0; i < pages; i++) {
        buffer_head *bh = alloc_page_buffers(p, 512, 1);
        for (int j = 0; j < per; j++, bh = bh->b_next_in_page) {
            XT_ASSERT(t, bh);
            kept[i * per + j] = bh;
            XT_EXPECT(t, bh->b_state == 0 && bh->b_blocknr == ~0ull && bh->b_size == 512);
            XT_EXPECT_EQ(t, (unsigned long)bh->b_addr, base + j * 512);
            XT_EXPECT(t, bh->b_home_page == p && !bh->b_dev && !bh->b_done && !bh->b_owner_data);
            XT_EXPECT(t, !bh->b_assoc_owner && list_empty(&bh->b_assoc_link) && atomic_read(&bh->b_refs) == 0);
        }
        XT_EXPECT(t, !bh);
    }
    for (int i = 0; i < pages * per; i++)
        kept[i]->b_owner_data = &kept[i];
    for (int i = 0; i < pages * per; i++)
        XT_EXPECT(t, kept[i]->b_owner_data == &kept[i]);
    for (int i = 0; i < pages * per; i++) {
        kept[i]->b_owner_data = nullptr;
        kept[i]->b_next_in_page = nullptr;
        free_buffer_head(kept[i]);
    }
    kfree(kept);
    __free_page(p);
}

// A short copy into a new block of a page not read in commits nothing and
// leaves the block zeroed.
static void short_copy_commits_nothing(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 0));
    page *p;
    void *fsdata;
    XT_ASSERT(t, pagecache_write_begin(nullptr, f.m(), 0, 1024, 0, &p, &fsdata) == 0);
    memset(kmap(p), 0x77, 10);
    kunmap(p);
    XT_EXPECT_EQ(t, block_write_end(nullptr, f.m(), 0, 1024, 10, p, fsdata), 0);
    buffer_head *bhs[MAX_BUF_PER_PAGE];
    ring_of(p, bhs);
    XT_EXPECT(t, !buffer_new(bhs[0]) && buffer_uptodate(bhs[0]));
    XT_EXPECT_EQ(t, ((u8 *)kmap(p))[0], 0);
    kunmap(p);
    unlock_page(p);
    page_cache_release(p);
    XT_EXPECT_EQ(t, i_size_read(f.ino), 0ll);
}

// Writes from user memory through a file whose write end is
// generic_write_end: a buffer that runs into unmapped memory is refused
// with nothing written; a write at an offset into new blocks across two
// pages keeps its bytes, zeroes the rest of its blocks and grows the
// size; one inside the size leaves it. The pages stay dirty and unlocked,
// the first, written in every block, up to date.
static void write_with_generic_end(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 0));
    f.ino->i_data.a_ops = &pio_aops_generic_end;
    file *fp = f.fs.open(f.dent, file_can_read | file_can_write);
    XT_ASSERT(t, fp);
    const unsigned long ubase = 0x20000000;
    auto pattern = [](unsigned long k) { return (u8)(k * 7 + 1); };
    mm_fixture_in_space(t, [&](mm_struct *mm) {
        XT_ASSERT(t, mm_fixture_map(mm, ubase, ubase + PAGE_SIZE,
                                    MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, nullptr, nullptr, 0));
        for (unsigned long k = 0; k < PAGE_SIZE; k++)
            XT_ASSERT(t, put_user(pattern(k), (u8 *)(ubase + k)) == 0);
        static const struct {
            unsigned long from; // the buffer's offset from ubase
            size_t count;
            loff_t pos;
            long want;
            loff_t size;
        } cases[] = {
            { PAGE_SIZE - 200, 300, 100, -EFAULT, 0 },
            { 0, 3000, 1500, 3000, 4500 },
            { PAGE_SIZE, 10, 4500, -EFAULT, 4500 },
            { 100, 100, 200, 100, 4500 },
        };
        for (auto &c : cases) {
            loff_t pos = c.pos;
            long got = vfs_write(fp, (const char *)(ubase + c.from), c.count, &pos);
            if (got != c.want || pos != c.pos + (c.want > 0 ? c.want : 0) || i_size_read(f.ino) != c.size)
                xtest_fail(t, __FILE__, __LINE__, "write %zu at %lld: %ld, pos %lld, size %lld", c.count,
                           c.pos, got, pos, i_size_read(f.ino));
        }
    });
    // The file's bytes: [200, 300) from buffer offset 100, [1500, 4500)
    // from offset 0, the rest of its blocks zero.
    for (unsigned long index = 0; index < 2; index++) {
        page *p = find_get_page(f.m(), index);
        XT_ASSERT(t, p);
        XT_EXPECT(t, PageDirty(p) && !PageLocked(p));
        // Page 1's last three blocks are not in the file.
        XT_EXPECT_EQ(t, PageUptodate(p), index == 0);
        const u8 *k = (const u8 *)kmap(p);
        const unsigned end = index ? 4500 - PAGE_SIZE : PAGE_SIZE;
        unsigned bad = 0;
        for (unsigned o = 0; o < end; o++) {
            const unsigned long at = index * PAGE_SIZE + o;
            u8 want = 0;
            if (at >= 200 && at < 300)
                want = pattern(at - 200 + 100);
            else if (at >= 1500)
                want = pattern(at - 1500);
            bad += k[o] != want;
        }
        kunmap(p);
        XT_EXPECT_EQ(t, bad, 0u);
        page_cache_release(p);
    }
    fput(fp);
}

// The cont form zero-fills from the initialised size to the write.
static void cont_write_fills_gap(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 100));
    f.extent(0, 1, 100);
    loff_t initialised = 100;
    pf.initialised = &initialised;
    page *p;
    void *fsdata;
    XT_ASSERT(t, cont_write_begin(nullptr, f.m(), 6000, 10, 0, &p, &fsdata, pio_get_block, &initialised) == 0);
    XT_EXPECT(t, p->index == 1);
    XT_EXPECT(t, initialised >= 6000);
    page *first = find_get_page(f.m(), 0);
    XT_ASSERT(t, first);
    const u8 *k = (const u8 *)kmap(first);
    bool zero = true;
    for (unsigned i = 100; i < PAGE_SIZE; i++)
        zero &= !k[i];
    kunmap(first);
    XT_EXPECT(t, zero);
    page_cache_release(first);
    XT_EXPECT_EQ(t, pio_write_end(nullptr, f.m(), 6000, 10, 10, p, fsdata), 10);
    XT_EXPECT_EQ(t, i_size_read(f.ino), 6010ll);
}

// The cont form maps a page written whole in runs: get_block is asked for
// the unmapped buffers up to the page's end or the next mapped one, and
// the buffers after the first take the blocks of its answer, new only as
// the answer is.
static void cont_write_maps_runs(xtest *t) {
    struct {
        const char *what;
        unsigned run_max;
        bool third_mapped; // the page's third buffer maps block 500 already
        bool on_disk;      // the page's blocks are 700-703 already
        int calls;
        unsigned asked[3];
        u64 blocks[4];
    } cases[] = {
        { "one run for the page", 4, false, false, 1, { 4 }, { 800, 801, 802, 803 } },
        { "runs of two", 2, false, false, 2, { 4, 2 }, { 800, 801, 802, 803 } },
        { "a mapped buffer ends the run", 4, true, false, 2, { 2, 1 }, { 800, 801, 500, 802 } },
        { "the page's blocks found", 4, false, true, 1, { 4 }, { 700, 701, 702, 703 } },
    };
    for (auto &c : cases) {
        pio_fixture f;
        XT_ASSERT(t, f.setup(10, 0));
        pf.alloc_next = 800;
        pf.run_max = c.run_max;
        if (c.on_disk)
            f.extent(0, 4, 700);
        if (c.third_mapped) {
            page *p = find_or_create_page(f.m(), 0, GFP_KERNEL);
            XT_ASSERT(t, p);
            create_empty_buffers(p, 1024, 0);
            buffer_head *bhs[4];
            ring_of(p, bhs);
            map_bh(bhs[2], f.bdev, 500);
            f.extent(2, 1, 500);
            unlock_page(p);
            page_cache_release(p);
        }
        loff_t initialised = 0;
        page *p;
        void *fsdata;
        XT_ASSERT(t, cont_write_begin(nullptr, f.m(), 0, PAGE_SIZE, 0, &p, &fsdata, pio_run_get_block,
                                      &initialised) == 0);
        XT_EXPECT_EQ(t, pf.calls, c.calls);
        for (int i = 0; i < c.calls && i < 3; i++)
            XT_EXPECT_EQ(t, pf.asked[i], c.asked[i]);
        buffer_head *bhs[4];
        XT_ASSERT(t, ring_of(p, bhs) == 4);
        // Attached: the private flag and word.
        XT_EXPECT(t, PagePrivate(p) && p->private_data == (unsigned long)bhs[0]);
        for (int i = 0; i < 4; i++) {
            XT_EXPECT(t, buffer_mapped(bhs[i]) && bhs[i]->b_dev == f.bdev);
            XT_EXPECT_EQ(t, bhs[i]->b_blocknr, c.blocks[i]);
            XT_EXPECT_EQ(t, (u32)bhs[i]->b_size, 1024u);
            XT_EXPECT_EQ(t, made_new(bhs, i), c.blocks[i] >= 800);
        }
        memset(kmap(p), 'r', PAGE_SIZE);
        kunmap(p);
        get_page(p);
        XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), 0, PAGE_SIZE, PAGE_SIZE, p, fsdata), (int)PAGE_SIZE);
        // Committed: mapped, up to date and dirty, and nothing else.
        for (int i = 0; i < 4; i++)
            XT_EXPECT_EQ(t, bhs[i]->b_state, 1u << BHS_MAPPED | 1u << BHS_UPTODATE | 1u << BHS_DIRTY);
        XT_EXPECT(t, PageDirty(p) && PageUptodate(p));
        XT_EXPECT(t, radix_tree_tag_get(&f.m()->page_tree, 0, PAGECACHE_TAG_DIRTY));
        page_cache_release(p);
    }
}

// A failed get_block of the cont form's run gives the page back: no page
// and no buffer is left, and the next write maps the page; a short copy
// into it commits nothing and leaves its new blocks zeroed.
static void cont_write_run_failure(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 0));
    pf.alloc_next = 800;
    pf.run_max = 4;
    pf.fail_block = 0;
    loff_t initialised = 0;
    page *p;
    void *fsdata;
    XT_EXPECT_EQ(t, cont_write_begin(nullptr, f.m(), 0, PAGE_SIZE, 0, &p, &fsdata, pio_run_get_block, &initialised),
                 -EIO);
    XT_EXPECT(t, !p);
    XT_EXPECT_EQ(t, f.m()->nrpages, 0UL);
    pf.fail_block = HOLE;
    XT_ASSERT(t, cont_write_begin(nullptr, f.m(), 0, PAGE_SIZE, 0, &p, &fsdata, pio_run_get_block,
                                  &initialised) == 0);
    buffer_head *bhs[4];
    XT_ASSERT(t, ring_of(p, bhs) == 4);
    for (int i = 0; i < 4; i++)
        XT_EXPECT(t, buffer_mapped(bhs[i]) && made_new(bhs, i) && bhs[i]->b_blocknr == 800u + i);
    // A copy that left bytes in every block but reported 10: the page, not
    // read in, keeps none of them, each new block zeroed.
    memset(kmap(p), 0x77, PAGE_SIZE);
    kunmap(p);
    get_page(p);
    XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), 0, PAGE_SIZE, 10, p, fsdata), 0);
    for (int i = 0; i < 4; i++)
        XT_EXPECT_EQ(t, bhs[i]->b_state, 1u << BHS_MAPPED | 1u << BHS_UPTODATE | 1u << BHS_DIRTY);
    const u8 *k = (const u8 *)kmap(p);
    unsigned left = 0;
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        left += k[i] != 0;
    XT_EXPECT_EQ(t, left, 0u);
    kunmap(p);
    page_cache_release(p);
}

// A page whose first block lies past 2^32 asks for its run there, for
// each block size below the page's.
static void cont_write_run_far_page(xtest *t) {
    const unsigned long index = 0x40000003;
    for (unsigned blkbits = 9; blkbits < PAGE_SHIFT; blkbits++) {
        pio_fixture f;
        XT_ASSERT(t, f.setup(blkbits, 0));
        pf.alloc_next = 800;
        pf.run_max = 8;
        loff_t pos = (loff_t)index << PAGE_SHIFT, initialised = pos;
        page *p;
        void *fsdata;
        XT_ASSERT(t, cont_write_begin(nullptr, f.m(), pos, PAGE_SIZE, 0, &p, &fsdata, pio_run_get_block,
                                      &initialised) == 0);
        XT_EXPECT_EQ(t, pf.calls, 1);
        XT_EXPECT_EQ(t, pf.first_asked, (u64)index << (PAGE_SHIFT - blkbits));
        buffer_head *bhs[8];
        XT_EXPECT_EQ(t, ring_of(p, bhs), 1 << (PAGE_SHIFT - blkbits));
        XT_EXPECT(t, buffer_mapped(bhs[0]) && buffer_new(bhs[0]) && bhs[0]->b_blocknr == 800u);
        get_page(p);
        XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), pos, PAGE_SIZE, PAGE_SIZE, p, fsdata), (int)PAGE_SIZE);
        page_cache_release(p);
    }
}

// The cont form's map_page maps a new page not read in at once, its
// answer's blocks on the super block's device made mapped and new with no
// get_block; a 0 answer and a page read in go through get_block, and an
// error fails the write with no page left.
static void cont_write_map_page(xtest *t) {
    static const cont_write_ops ops = { pio_run_get_block, (long)offsetof(inode, i_size), pio_map_page };
    struct {
        const char *what;
        s64 answer;
        bool uptodate;
        int err, map_calls, calls;
        u64 first; // the page's first block; the others follow it
    } cases[] = {
        { "mapped at once", 900, false, 0, 1, 0, 900 },
        { "left to get_block", 0, false, 0, 1, 1, 800 },
        { "a page read in", 900, true, 0, 0, 1, 800 },
        { "an error", -ENOSPC, false, -ENOSPC, 1, 0, 0 },
    };
    for (auto &c : cases) {
        pio_fixture f;
        XT_ASSERT(t, f.setup(10, 0));
        pf.alloc_next = 800;
        pf.run_max = 4;
        pf.map_answer = c.answer;
        f.ino->i_sb->s_bdev = f.bdev;
        if (c.uptodate) {
            page *p = find_or_create_page(f.m(), 0, GFP_KERNEL);
            XT_ASSERT(t, p);
            SetPageUptodate(p);
            unlock_page(p);
            page_cache_release(p);
        }
        page *p;
        XT_EXPECT_EQ(t, cont_write_begin_ops(nullptr, f.m(), 0, PAGE_SIZE, 0, &p, &ops), c.err);
        XT_EXPECT_EQ(t, pf.map_calls, c.map_calls);
        XT_EXPECT_EQ(t, pf.calls, c.calls);
        if (c.map_calls)
            XT_EXPECT_EQ(t, pf.map_first, 0ull);
        if (c.err) {
            XT_EXPECT(t, !p);
            XT_EXPECT_EQ(t, f.m()->nrpages, 0UL);
            f.ino->i_sb->s_bdev = nullptr;
            continue;
        }
        XT_ASSERT(t, p);
        buffer_head *bhs[4];
        XT_ASSERT(t, ring_of(p, bhs) == 4);
        for (int i = 0; i < 4; i++) {
            XT_EXPECT(t, buffer_mapped(bhs[i]) && bhs[i]->b_dev == f.bdev);
            XT_EXPECT_EQ(t, bhs[i]->b_blocknr, c.first + i);
            // New until the commit; a page read in has none.
            XT_EXPECT_EQ(t, made_new(bhs, i), !c.uptodate);
        }
        memset(kmap(p), 'm', PAGE_SIZE);
        kunmap(p);
        get_page(p);
        XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), 0, PAGE_SIZE, PAGE_SIZE, p, nullptr), (int)PAGE_SIZE);
        for (int i = 0; i < 4; i++)
            XT_EXPECT_EQ(t, bhs[i]->b_state, 1u << BHS_MAPPED | 1u << BHS_UPTODATE | 1u << BHS_DIRTY);
        XT_EXPECT(t, PageDirty(p) && PageUptodate(p));
        page_cache_release(p);
        truncate_inode_pages(f.m(), 0);
        f.ino->i_sb->s_bdev = nullptr;
    }
}

// block_write_begin_ops' map_new_page maps a new page of one block not
// read in at once: its head is made in the answered state on the super
// block's device, with no get_block, and the block's stale buffer on the
// device is unmapped; a 0 answer and a page read in go through get_block,
// and an error fails the write with no page left.
static void write_map_new_page(xtest *t) {
    static const block_write_ops ops = { .get_block = pio_get_block, .map_new_page = pio_map_new_page };
    constexpr u32 mapped_new = 1u << BHS_MAPPED | 1u << BHS_NEW;
    constexpr u64 hi = 32;
    struct {
        const char *what;
        s64 answer;
        bool uptodate;
        int err, map_calls, calls;
        u64 block;
        u32 state; // the head's before the commit
    } cases[] = {
        { "mapped at once", (s64)((u64)mapped_new << hi | 900), false, 0, 1, 0, 900, mapped_new },
        { "at a boundary", (s64)((u64)(mapped_new | 1u << BHS_BOUNDARY) << hi | 901), false, 0, 1, 0, 901,
          mapped_new | 1u << BHS_BOUNDARY },
        { "left to get_block", 0, false, 0, 1, 1, 800, mapped_new },
        { "a page read in", (s64)((u64)mapped_new << hi | 900), true, 0, 0, 1, 800,
          1u << BHS_MAPPED | 1u << BHS_UPTODATE | 1u << BHS_DIRTY },
        { "an error", -ENOSPC, false, -ENOSPC, 1, 0, 0, 0 },
    };
    for (auto &c : cases) {
        pio_fixture f;
        XT_ASSERT(t, f.setup(12, 0));
        XT_ASSERT(t, set_blocksize(f.bdev, 4096) == 0);
        pf.alloc_next = 800;
        pf.map_answer = c.answer;
        f.ino->i_sb->s_bdev = f.bdev;
        buffer_head *stale = __getblk(f.bdev, c.block ? c.block : 900, 4096);
        XT_ASSERT(t, stale);
        set_buffer_uptodate(stale);
        mark_buffer_dirty(stale);
        if (c.uptodate) {
            page *p = find_or_create_page(f.m(), 3, GFP_KERNEL);
            XT_ASSERT(t, p);
            SetPageUptodate(p);
            unlock_page(p);
            page_cache_release(p);
        }
        page *p = (page *)&ops; // whatever it held
        XT_EXPECT_EQ(t, block_write_begin_ops(f.m(), 3 * PAGE_SIZE, PAGE_SIZE, 0, &p, &ops), c.err);
        XT_EXPECT_EQ(t, pf.map_calls, c.map_calls);
        XT_EXPECT_EQ(t, pf.calls, c.calls);
        if (c.map_calls)
            XT_EXPECT_EQ(t, pf.map_first, 3ull);
        // A new block's stale buffer no longer written over it.
        XT_EXPECT_EQ(t, buffer_dirty(stale), c.err != 0);
        brelse(stale);
        if (c.err) {
            XT_EXPECT(t, !p);
            XT_EXPECT_EQ(t, f.m()->nrpages, 0UL);
            f.ino->i_sb->s_bdev = nullptr;
            continue;
        }
        XT_ASSERT(t, p);
        buffer_head *bh = page_buffers(p);
        XT_EXPECT(t, bh->b_next_in_page == bh && bh->b_size == PAGE_SIZE && bh->b_dev == f.bdev);
        XT_EXPECT_EQ(t, bh->b_blocknr, c.block);
        XT_EXPECT_EQ(t, bh->b_state, c.state);
        memset(kmap(p), 'm', PAGE_SIZE);
        kunmap(p);
        get_page(p);
        XT_EXPECT_EQ(t, pagecache_write_end(nullptr, f.m(), 3 * PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, p, nullptr),
                     (int)PAGE_SIZE);
        XT_EXPECT_EQ(t, bh->b_state & ~(1u << BHS_BOUNDARY), 1u << BHS_MAPPED | 1u << BHS_UPTODATE | 1u << BHS_DIRTY);
        XT_EXPECT(t, PageDirty(p) && PageUptodate(p));
        page_cache_release(p);
        truncate_inode_pages(f.m(), 0);
        f.ino->i_sb->s_bdev = nullptr;
    }
}

static void truncate_last_block(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, PAGE_SIZE));
    f.extent(0, 4, 100);
    XT_EXPECT_EQ(t, block_truncate_page(f.m(), 2048, pio_get_block), 0);
    XT_EXPECT_EQ(t, pf.calls, 0);
    XT_EXPECT_EQ(t, block_truncate_page(f.m(), 2048 + 300, pio_get_block), 0);
    page *p = find_get_page(f.m(), 0);
    XT_ASSERT(t, p);
    const u8 *k = (const u8 *)kmap(p);
    XT_EXPECT(t, k[2048 + 299] == f.disk_byte(102, 299) && k[2048 + 300] == 0 && k[3071] == 0);
    kunmap(p);
    buffer_head *bhs[MAX_BUF_PER_PAGE];
    ring_of(p, bhs);
    XT_EXPECT(t, buffer_dirty(bhs[2]) && !buffer_dirty(bhs[3]));
    page_cache_release(p);
}

// The nobh write-back: one bio for a page whose blocks lie in order on
// disk, buffer by buffer when they do not.
static void nobh_writepage_layouts(xtest *t) {
    static const u64 layouts[][4] = { { 300, 301, 302, 303 }, { 300, 310, 320, 330 } };
    for (auto &l : layouts) {
        pio_fixture f;
        XT_ASSERT(t, f.setup(10, PAGE_SIZE));
        for (u64 i = 0; i < 4; i++)
            f.extent(i, 1, l[i]);
        write_page0(t, f, 0x6b);
        page *p = find_lock_page(f.m(), 0);
        XT_ASSERT(t, p);
        XT_EXPECT(t, clear_page_dirty_for_io(p));
        writeback_request wbc = sync_wbc();
        XT_EXPECT_EQ(t, nobh_writepage(p, pio_get_block, &wbc), 0);
        wait_on_page_writeback(p);
        for (int i = 0; i < 4; i++) {
            u8 b[2];
            td_peek(&f.x.f.d, l[i] << 1, b, 1);
            td_peek(&f.x.f.d, (l[i] << 1) + 1, b + 1, 1);
            XT_EXPECT(t, b[0] == 0x6b && b[1] == 0x6b);
        }
        page_cache_release(p);
    }
}

static void bmap_holes(xtest *t) {
    pio_fixture f;
    XT_ASSERT(t, f.setup(10, 8 * 1024));
    f.extent(0, 2, 100);
    f.extent(2, 2, HOLE);
    f.extent(4, 4, 500);
    static const u32 want[] = { 100, 101, 0, 0, 500, 501, 502, 503 };
    for (u32 b = 0; b < 8; b++)
        XT_EXPECT_EQ(t, bmap(f.ino, b), want[b]);
}

XTEST_SUITE(fs_buffer_page, XTEST_CASE(read_short_last_block), XTEST_CASE(read_hole_and_failure),
            XTEST_CASE(writeback_past_end), XTEST_CASE(writeback_one_of_four_fails),
            XTEST_CASE(writepage_buffer_states), XTEST_CASE(prepare_write_cases),
            XTEST_CASE(prepare_write_unmaps_stale_buffers), XTEST_CASE(commit_marks_written_buffers),
            XTEST_CASE(empty_buffers_take_page_state), XTEST_CASE(head_count_recomputes_flag), XTEST_CASE(small_heads_across_refills),
            XTEST_CASE(short_copy_commits_nothing), XTEST_CASE(write_with_generic_end),
            XTEST_CASE(cont_write_fills_gap), XTEST_CASE(cont_write_maps_runs),
            XTEST_CASE(cont_write_run_failure), XTEST_CASE(cont_write_run_far_page), XTEST_CASE(cont_write_map_page),
            XTEST_CASE(write_map_new_page), XTEST_CASE(truncate_last_block), XTEST_CASE(nobh_writepage_layouts), XTEST_CASE(bmap_holes));
