// The buffer cache on the test disk: block sizes against the device's,
// the page-index range, the lookup LRU and its references, pages rebuilt
// for another size, the refusals of try_to_free_buffers, reads and
// synchronous writes with their errors, a page's asynchronous writes with
// one failing, associated buffers, and the double release; every case
// leaves the buffer-head cache as it found it.
#include <xumel/buffer_head.h>
#include <xumel/delay.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>
#include <xumel/fs.h>
#include <xumel/pagemap.h>

#include <tests/kernel/block/block_fixture.h>

#include "bio_fixture.h"
#include <tests/kernel/kernel/task_fixture.h>

// A test disk of 1 MB with its device cache; the LRU is emptied and the
// heads counted on the way in and checked on the way out.
struct bh_fixture {
    td_fixture f;
    long heads;
    xtest *t;
    explicit bh_fixture(xtest *t, int mode = TD_COMPLETE_NOW) : f(td_config(2048, mode)), t(t) {
        invalidate_bh_lrus();
        heads = slab_cache_in_use(buffer_head_cache());
    }
    ~bh_fixture() {
        invalidate_bh_lrus();
        truncate_inode_pages(mapping(), 0);
        XT_EXPECT_EQ(t, slab_cache_in_use(buffer_head_cache()), heads);
    }
    block_device *bdev() { return f.bdev(); }
    address_space *mapping() { return f.d.host_inode[0].i_mapping; }
    void set_blocksize(unsigned size) {
        f.d.host_inode[0].i_blkbits = (unsigned)__builtin_ctz(size);
    }
};

static int ring_length(page *p) {
    int n = 0;
    buffer_head *head = page_buffers(p), *bh = head;
    do {
        n++;
        bh = bh->b_next_in_page;
    } while (bh != head && n < 16);
    return n;
}

static void getblk_sizes(xtest *t) {
    struct {
        unsigned short lbs;
        unsigned size;
        bool ok;
    } cases[] = {
        { 2048, 1024, false }, { 512, 8192, false }, { 512, 256, false }, { 2048, 2048, true },
        { 512, 512, true },    { 4096, 4096, true },
    };
    for (auto &c : cases) {
        bh_fixture b(t);
        XT_ASSERT(t, b.f.ok);
        blk_queue_logical_block_size(b.f.q(), c.lbs);
        b.set_blocksize(c.size <= 4096 && c.size >= 512 ? c.size : 4096);
        buffer_head *bh = __getblk(b.bdev(), 3, c.size);
        XT_EXPECT_EQ(t, bh != nullptr, c.ok);
        if (bh) {
            XT_EXPECT_EQ(t, bh->b_size, c.size);
            XT_EXPECT_EQ(t, bh->b_blocknr, 3ull);
            XT_EXPECT(t, buffer_mapped(bh));
            XT_EXPECT(t, !buffer_uptodate(bh));
            brelse(bh);
        }
    }
}

static void getblk_out_of_range(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    // Page index 2^32 of 4096-byte blocks; one below still fits.
    XT_EXPECT(t, __getblk(b.bdev(), 1ull << 32, 4096) == nullptr);
    b.set_blocksize(512);
    XT_EXPECT(t, __getblk(b.bdev(), 1ull << 35, 512) == nullptr);
    buffer_head *bh = __getblk(b.bdev(), (1ull << 35) - 1, 512);
    XT_ASSERT(t, bh);
    brelse(bh);
}

static void getblk_lru_references(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    buffer_head *first = __getblk(b.bdev(), 0, 4096);
    XT_ASSERT(t, first);
    // The caller's reference and the LRU's.
    XT_EXPECT_EQ(t, atomic_read(&first->b_refs), 2);
    buffer_head *again = __getblk(b.bdev(), 0, 4096);
    XT_EXPECT(t, again == first);
    XT_EXPECT_EQ(t, atomic_read(&first->b_refs), 3);
    brelse(again);
    brelse(first);
    XT_EXPECT_EQ(t, atomic_read(&first->b_refs), 1);
    // Eight more distinct blocks: the ninth lookup pushes the first out.
    buffer_head *bhs[8];
    for (int i = 0; i < 8; i++) {
        bhs[i] = __getblk(b.bdev(), (u64)(i + 1), 4096);
        XT_ASSERT(t, bhs[i]);
        brelse(bhs[i]);
        XT_EXPECT_EQ(t, atomic_read(&first->b_refs), i < 7 ? 1 : 0);
    }
    for (int i = 0; i < 8; i++)
        XT_EXPECT_EQ(t, atomic_read(&bhs[i]->b_refs), 1);
    // A hit in the middle moves to the front without another reference.
    buffer_head *mid = __find_get_block(b.bdev(), 4, 4096);
    XT_EXPECT(t, mid == bhs[3]);
    XT_EXPECT_EQ(t, atomic_read(&mid->b_refs), 2);
    brelse(mid);
    // First comes back from the page cache and pushes out the oldest left (block 1).
    buffer_head *back = __find_get_block(b.bdev(), 0, 4096);
    XT_EXPECT(t, back == first);
    XT_EXPECT_EQ(t, atomic_read(&bhs[0]->b_refs), 0);
    XT_EXPECT_EQ(t, atomic_read(&mid->b_refs), 1);
    brelse(back);
    XT_EXPECT(t, __find_get_block(b.bdev(), 100, 4096) == nullptr);
    invalidate_bh_lrus();
    for (int i = 0; i < 8; i++)
        XT_EXPECT_EQ(t, atomic_read(&bhs[i]->b_refs), 0);
}

static void getblk_rebuilds_other_size(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    buffer_head *bh = __getblk(b.bdev(), 2, 4096);
    XT_ASSERT(t, bh);
    page *p = bh->b_home_page;
    XT_EXPECT_EQ(t, ring_length(p), 1);
    // Busy: the page keeps its 4096-byte buffer until released.
    b.set_blocksize(1024);
    brelse(bh);
    invalidate_bh_lrus();
    bh = __getblk(b.bdev(), 9, 1024);
    XT_ASSERT(t, bh);
    XT_EXPECT(t, bh->b_home_page == p);
    XT_EXPECT_EQ(t, ring_length(p), 4);
    XT_EXPECT_EQ(t, bh->b_blocknr, 9ull);
    XT_EXPECT_EQ(t, (unsigned long)bh->b_addr & ~PAGE_MASK, 1024ul);
    XT_EXPECT_EQ(t, page_buffers(p)->b_blocknr, 8ull);
    brelse(bh);
}

// The block after a buffer's: in its page, in the next device page when
// that is cached, none when it is not; found without the LRU, which keeps
// only what __getblk put there.
static void next_block_across_pages(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    b.set_blocksize(2048);
    buffer_head *first = __getblk(b.bdev(), 4, 2048), *last = __getblk(b.bdev(), 5, 2048);
    XT_ASSERT(t, first && last);
    buffer_head *in_page = bh_next_block(first);
    XT_EXPECT(t, in_page == last);
    XT_EXPECT(t, !bh_next_block(last));
    invalidate_bh_lrus();
    buffer_head *far = __getblk(b.bdev(), 6, 2048);
    XT_ASSERT(t, far);
    invalidate_bh_lrus();
    buffer_head *next = bh_next_block(last);
    XT_EXPECT(t, next == far && next->b_blocknr == 6);
    XT_EXPECT(t, atomic_read(&far->b_refs) == 2);
    brelse(next);
    brelse(far);
    brelse(in_page);
    brelse(last);
    brelse(first);
}

// The step into the next device page by the tree's shape: pages of one
// leaf, the last page a one-level tree reaches, the first of the next
// leaf, a leaf not made and a hole in a made one; and a next page locked by
// another, whose lock stays as it was. The page's reference the step takes
// is given back.
static void next_block_tree_shapes(xtest *t) {
    struct {
        u64 from, other;
        bool found, locked;
    } cases[] = {
        { 62, 63, true, false },  { 63, 62, false, false }, { 63, 64, true, false },
        { 63, 200, false, false }, { 70, 72, false, false }, { 62, 63, true, true },
    };
    for (auto &c : cases) {
        bh_fixture b(t);
        XT_ASSERT(t, b.f.ok);
        b.set_blocksize(4096);
        buffer_head *from = __getblk(b.bdev(), c.from, 4096), *other = __getblk(b.bdev(), c.other, 4096);
        XT_ASSERT(t, from && other);
        invalidate_bh_lrus();
        const int count = page_count(other->b_home_page);
        if (c.locked)
            XT_ASSERT(t, trylock_page(other->b_home_page));
        buffer_head *next = bh_next_block(from);
        XT_EXPECT_EQ(t, PageLocked(other->b_home_page), c.locked);
        if (c.locked)
            unlock_page(other->b_home_page);
        XT_EXPECT_EQ(t, next == other, c.found);
        if (next) {
            XT_EXPECT_EQ(t, next->b_blocknr, c.from + 1);
            XT_EXPECT_EQ(t, atomic_read(&next->b_refs), 2);
            brelse(next);
        }
        XT_EXPECT_EQ(t, page_count(other->b_home_page), count);
        brelse(other);
        brelse(from);
    }
}

static void free_buffers_refusals(xtest *t) {
    enum { IDLE, DIRTY, LOCKED, REFERENCED, WRITEBACK };
    struct {
        int state;
        int freed;
    } cases[] = { { IDLE, 1 }, { DIRTY, 0 }, { LOCKED, 0 }, { REFERENCED, 0 }, { WRITEBACK, 0 } };
    for (auto &c : cases) {
        bh_fixture b(t);
        XT_ASSERT(t, b.f.ok);
        b.set_blocksize(1024);
        buffer_head *bh = __getblk(b.bdev(), 6, 1024);
        XT_ASSERT(t, bh);
        page *p = bh->b_home_page;
        get_page(p);
        brelse(bh);
        invalidate_bh_lrus();
        if (c.state == DIRTY)
            set_buffer_dirty(bh);
        if (c.state == LOCKED)
            set_buffer_locked(bh);
        if (c.state == REFERENCED)
            get_bh(bh);
        lock_page(p);
        if (c.state == WRITEBACK)
            test_set_page_writeback(p);
        XT_EXPECT_EQ(t, try_to_free_buffers(p), c.freed);
        XT_EXPECT_EQ(t, page_has_private(p), !c.freed);
        if (c.state == WRITEBACK)
            end_page_writeback(p);
        if (c.state == DIRTY)
            clear_buffer_dirty(bh);
        if (c.state == LOCKED)
            clear_buffer_locked(bh);
        if (c.state == REFERENCED)
            put_bh(bh);
        unlock_page(p);
        put_page(p);
    }
}

static void bread_and_errors(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    u8 data[4096];
    for (int i = 0; i < 4096; i++)
        data[i] = (u8)(i ^ 0x5a);
    td_poke(&b.f.d, 8 * 5, data, 4096);
    int before = b.f.d.requests;
    buffer_head *bh = __bread(b.bdev(), 5, 4096);
    XT_ASSERT(t, bh);
    XT_EXPECT(t, buffer_uptodate(bh));
    XT_EXPECT(t, buffer_req(bh));
    XT_EXPECT(t, !memcmp(bh->b_addr, data, 4096));
    XT_EXPECT_EQ(t, b.f.d.requests, before + 1);
    // Up to date: no more I/O, and sync of a clean buffer does none.
    buffer_head *again = __bread(b.bdev(), 5, 4096);
    XT_EXPECT(t, again == bh);
    XT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
    XT_EXPECT_EQ(t, b.f.d.requests, before + 1);
    brelse(again);

    // Dirty: written, clean and up to date after.
    memset(bh->b_addr, 0xc3, 4096);
    mark_buffer_dirty(bh);
    XT_EXPECT(t, PageDirty(bh->b_home_page));
    XT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
    XT_EXPECT(t, !buffer_dirty(bh));
    td_peek(&b.f.d, 40, data, 4096);
    XT_EXPECT_EQ(t, data[0], 0xc3);
    XT_EXPECT_EQ(t, data[4095], 0xc3);
    brelse(bh);

    // A failing sector: the read gives none, the write -EIO.
    b.f.d.fail_sector = 8 * 7;
    b.f.d.fail_error = -EIO;
    XT_EXPECT(t, __bread(b.bdev(), 7, 4096) == nullptr);
    bh = __getblk(b.bdev(), 7, 4096);
    lock_buffer(bh);
    XT_EXPECT_EQ(t, bh_submit_read(bh), -EIO);
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    XT_EXPECT_EQ(t, sync_dirty_buffer(bh), -EIO);
    XT_EXPECT(t, buffer_write_io_error(bh));
    XT_EXPECT(t, !buffer_uptodate(bh));
    brelse(bh);
    b.f.d.fail_error = 0;
}

static void async_write_one_of_four_fails(xtest *t) {
    bh_fixture b(t, TD_HOLD);
    XT_ASSERT(t, b.f.ok);
    b.set_blocksize(1024);
    buffer_head *bh = __getblk(b.bdev(), 0, 1024);
    XT_ASSERT(t, bh);
    page *p = bh->b_home_page;
    brelse(bh);
    invalidate_bh_lrus();
    lock_page(p);
    test_set_page_writeback(p);
    buffer_head *head = page_buffers(p), *it = head;
    do {
        lock_buffer(it);
        set_buffer_uptodate(it);
        mark_buffer_async_write(it);
        it = it->b_next_in_page;
    } while (it != head);
    unlock_page(p);
    // Each its own request: unplugged as it goes.
    it = head;
    do {
        submit_bh(IOF_WRITE | IOF_UNPLUG, it);
        it = it->b_next_in_page;
    } while (it != head);
    XT_EXPECT_EQ(t, b.f.d.nheld, 4);
    XT_EXPECT_EQ(t, td_complete_held(&b.f.d, 1, 0), 1);
    XT_EXPECT_EQ(t, td_complete_held(&b.f.d, 1, -EIO), 1);
    XT_EXPECT(t, PageWriteback(p));
    XT_EXPECT_EQ(t, td_complete_held(&b.f.d, 1, 0), 1);
    XT_EXPECT(t, PageWriteback(p));
    XT_EXPECT_EQ(t, td_complete_held(&b.f.d, 1, 0), 1);
    XT_EXPECT(t, !PageWriteback(p));
    XT_EXPECT(t, PageError(p));
    buffer_head *second = head->b_next_in_page;
    XT_EXPECT(t, buffer_write_io_error(second));
    XT_EXPECT(t, !buffer_uptodate(second));
    XT_EXPECT(t, buffer_uptodate(head));
    XT_EXPECT(t, test_bit(AS_EIO, &b.mapping()->flags));
    it = head;
    do {
        XT_EXPECT(t, !buffer_locked(it));
        XT_EXPECT(t, !buffer_async_write(it));
        it = it->b_next_in_page;
    } while (it != head);
    ClearPageError(p);
    clear_bit(AS_EIO, &b.mapping()->flags);
}

static void associated_buffers_synced(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    inode *owner = (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
    inode_init_once(owner);
    owner->i_mapping = &owner->i_data;
    buffer_head *bh[3];
    for (int i = 0; i < 3; i++) {
        bh[i] = __getblk(b.bdev(), (u64)(20 + i * 2), 4096);
        memset(bh[i]->b_addr, 0x10 + i, 4096);
        set_buffer_uptodate(bh[i]);
        mark_buffer_dirty_inode(bh[i], owner);
        XT_EXPECT(t, bh[i]->b_assoc_owner == &owner->i_data);
    }
    XT_EXPECT(t, inode_assoc_list_nonempty(owner));
    XT_EXPECT(t, owner->i_data.assoc_bdev_mapping == b.mapping());
    XT_EXPECT_EQ(t, inode_assoc_drop_clean(owner), 0);
    XT_EXPECT_EQ(t, sync_mapping_buffers(&owner->i_data), 0);
    for (int i = 0; i < 3; i++) {
        u8 first;
        td_peek(&b.f.d, (u64)(20 + i * 2) * 8, &first, 1);
        XT_EXPECT_EQ(t, first, 0x10 + i);
        XT_EXPECT(t, !buffer_dirty(bh[i]));
    }
    // Clean now: dropped from the list, which ends empty.
    XT_EXPECT(t, !inode_assoc_list_nonempty(owner));
    mark_buffer_dirty_inode(bh[0], owner);
    invalidate_inode_buffers(owner);
    XT_EXPECT(t, !inode_assoc_list_nonempty(owner));
    XT_EXPECT(t, bh[0]->b_assoc_owner == nullptr);
    bforget(bh[0]);
    XT_EXPECT(t, !buffer_dirty(bh[0]));
    brelse(bh[1]);
    brelse(bh[2]);
    kfree(owner);
}

// submit_bh's bio reaches the queue with its one segment counted, as the
// block layer counts one vector: valid, of the buffer's size.
static struct {
    make_request_fn *inner;
    u32 flags, segs, front, back;
} submit_seen;

static int submit_seen_tap(blkdev_queue *q, bio *b) {
    submit_seen.flags = b->io_flags;
    submit_seen.segs = b->io_phys_segments;
    submit_seen.front = b->io_front_seg_size;
    submit_seen.back = b->io_back_seg_size;
    return submit_seen.inner(q, b);
}

static void submit_bh_counted(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    b.set_blocksize(1024);
    buffer_head *bh = __getblk(b.bdev(), 3, 1024);
    XT_ASSERT(t, bh);
    submit_seen.inner = b.f.q()->make_request_fn;
    b.f.q()->make_request_fn = submit_seen_tap;
    lock_buffer(bh);
    XT_EXPECT_EQ(t, bh_submit_read(bh), 0);
    b.f.q()->make_request_fn = submit_seen.inner;
    XT_EXPECT(t, submit_seen.flags & IOF_SEG_VALID);
    XT_EXPECT_EQ(t, submit_seen.segs, 1u);
    XT_EXPECT_EQ(t, submit_seen.front, 1024u);
    XT_EXPECT_EQ(t, submit_seen.back, 1024u);
    brelse(bh);
}

static void brelse_twice_warns(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    buffer_head *bh = __getblk(b.bdev(), 1, 4096);
    XT_ASSERT(t, bh);
    invalidate_bh_lrus();
    brelse(bh);
    XT_EXPECT_EQ(t, atomic_read(&bh->b_refs), 0);
    __brelse(bh);
    XT_EXPECT_EQ(t, atomic_read(&bh->b_refs), 0);
}

static void alloc_buffer_head_zeroed(xtest *t) {
    buffer_head *bh = alloc_buffer_head(GFP_KERNEL);
    XT_ASSERT(t, bh);
    bh->b_state = 1u << BHS_DIRTY;
    bh->b_done = end_buffer_read_sync;
    free_buffer_head(bh);
    bh = alloc_buffer_head(GFP_KERNEL);
    XT_ASSERT(t, bh);
    XT_EXPECT_EQ(t, bh->b_state, 0u);
    XT_EXPECT(t, bh->b_done == nullptr);
    XT_EXPECT(t, list_empty(&bh->b_assoc_link));
    free_buffer_head(bh);
}

// A page's heads come from slots that held other heads, every field
// scribbled but the link: each field is as made for the page, none left
// from the slot (the cache's constructor only empties the link).
static void page_heads_from_used_slots(xtest *t) {
    constexpr int N = PAGE_SIZE / 512;
    buffer_head *used[N];
    for (auto &bh : used) {
        bh = alloc_buffer_head(GFP_KERNEL);
        XT_ASSERT(t, bh);
    }
    for (auto *bh : used) {
        bh->b_state = ~0u;
        bh->b_next_in_page = bh;
        bh->b_home_page = (page *)bh;
        bh->b_blocknr = 12345;
        bh->b_size = 7;
        bh->b_addr = (char *)bh;
        bh->b_dev = (block_device *)bh;
        bh->b_done = end_buffer_read_sync;
        bh->b_owner_data = bh;
        bh->b_assoc_owner = (address_space *)bh;
        atomic_set(&bh->b_refs, 5);
        free_buffer_head(bh);
    }
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p);
    buffer_head *head = alloc_page_buffers(p, 512, 0);
    XT_ASSERT(t, head);
    int n = 0, reused = 0;
    for (buffer_head *bh = head; bh && n <= N; bh = bh->b_next_in_page, n++) {
        for (auto *u : used)
            reused += u == bh;
        XT_EXPECT_EQ(t, bh->b_state, 0u);
        XT_EXPECT(t, bh->b_home_page == p);
        XT_EXPECT(t, bh->b_blocknr == ~0ull);
        XT_EXPECT_EQ(t, bh->b_size, 512u);
        XT_EXPECT(t, bh->b_addr == (char *)page_address(p) + n * 512);
        XT_EXPECT(t, bh->b_dev == nullptr);
        XT_EXPECT(t, bh->b_done == nullptr);
        XT_EXPECT(t, bh->b_owner_data == nullptr);
        XT_EXPECT(t, bh->b_assoc_owner == nullptr);
        XT_EXPECT_EQ(t, atomic_read(&bh->b_refs), 0);
        XT_EXPECT(t, list_empty(&bh->b_assoc_link));
    }
    XT_EXPECT_EQ(t, n, N);
    XT_EXPECT(t, reused > 0);
    while (head) {
        buffer_head *next = head->b_next_in_page;
        free_buffer_head(head);
        head = next;
    }
    __free_pages(p, 0);
}

// A task asleep on a buffer's lock, to take it or to wait for its I/O, is
// woken by the unlock (which skips the wake-up when nobody sleeps).
static int bh_waiter_done;

static int bh_waiter_take(void *arg) {
    buffer_head *bh = (buffer_head *)arg;
    lock_buffer(bh);
    unlock_buffer(bh);
    WRITE_ONCE(bh_waiter_done, 1);
    return 0;
}

static int bh_waiter_wait(void *arg) {
    wait_on_buffer((buffer_head *)arg);
    WRITE_ONCE(bh_waiter_done, 1);
    return 0;
}

static void unlock_wakes_waiters(xtest *t) {
    bh_fixture b(t);
    XT_ASSERT(t, b.f.ok);
    buffer_head *bh = __getblk(b.bdev(), 3, 4096);
    XT_ASSERT(t, bh);
    int (*bodies[])(void *) = { bh_waiter_take, bh_waiter_wait };
    for (auto body : bodies) {
        lock_buffer(bh);
        bh_waiter_done = 0;
        task_struct *k = kthread_create(body, bh, "xt-bhwait");
        XT_ASSERT(t, !IS_ERR(k));
        get_task_struct(k);
        wake_up_process(k);
        for (int i = 0; i < 200 && k->run_state != TASK_UNINTERRUPTIBLE; i++)
            msleep(1);
        XT_EXPECT_EQ(t, k->run_state, TASK_UNINTERRUPTIBLE);
        unlock_buffer(bh);
        for (int i = 0; i < 200 && !READ_ONCE(bh_waiter_done); i++)
            msleep(1);
        XT_EXPECT_EQ(t, READ_ONCE(bh_waiter_done), 1);
        XT_EXPECT(t, !buffer_locked(bh));
        put_task_struct(k);
    }
    // Nobody waits now: the unlock alone.
    lock_buffer(bh);
    unlock_buffer(bh);
    XT_EXPECT(t, !buffer_locked(bh));
    brelse(bh);
}
XTEST_IN_THREAD(unlock_wakes_waiters)

XTEST_SUITE(fs_buffer, XTEST_CASE(getblk_sizes), XTEST_CASE(getblk_out_of_range), XTEST_CASE(getblk_lru_references),
            XTEST_CASE(getblk_rebuilds_other_size), XTEST_CASE(next_block_across_pages),
            XTEST_CASE(next_block_tree_shapes),
            XTEST_CASE(free_buffers_refusals), XTEST_CASE(bread_and_errors),
            XTEST_CASE(async_write_one_of_four_fails), XTEST_CASE(associated_buffers_synced),
            XTEST_CASE(brelse_twice_warns), XTEST_CASE(alloc_buffer_head_zeroed),
            XTEST_CASE(page_heads_from_used_slots), XTEST_CASE(submit_bh_counted),
            XTEST_CASE(unlock_wakes_waiters_thread));
