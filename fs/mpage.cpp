// Multi-page I/O: each page mapped through the file system's get_block,
// and a page whose blocks are in order on disk with no hole before a
// mapped block put whole into a bio shared with its neighbours, so a run
// of pages becomes one bio. Any other page is confused and goes to the
// buffer-head routines: block_read_full_page, or the mapping's writepage.
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mpage.h>
#include <xumel/pagemap.h>
#include <xumel/sched.h>
#include <xumel/writeback.h>
#include <xumel/writeback_loop.h>

#define MAX_BLOCKS_PER_PAGE 8

// The most pages waiting in the open bio to be put under write-back: a
// batch of the write-back loop, which starts them at its end.
#define MPAGE_PENDING 32

// What the usual page of a write-back pass reads and moves on: the
// multi-page write-back's loop keeps a copy in registers, put back in the
// state for anything out of line. The pages of the open bio not yet under
// write-back wait in pending, locked, until the bio goes or the write-back
// loop's batch ends: then all go under write-back in one pass. Those past
// the state's nr_added are not in the bio yet: they go in together before
// anything else touches it, into room the bio was found to have.
struct mpage_write_hot {
    // The block after the open bio's last.
    u64 next_block;
    // The bio has room for pages up to pending's room_end.
    unsigned room_end;
    unsigned nr_pending;
    // The pages wholly inside the file by its size read at the batch's
    // start (mpage_size_read). A truncate may shrink the size at any time,
    // after a read under the page's lock as well: it waits for the page's
    // lock and write-back before the page and its blocks go, so a page it
    // leaves past the new end is at most written whole once more. A size
    // grown since sends a page to the full path, which reads it again.
    unsigned long whole_pages;
};

// Shared by the pages of one writeback pass.
struct mpage_write_state {
    bio *open_bio;
    get_block_t *get_block;
    int fallback_writepage;
    // The pending pages hold the write-back loop's look-up references,
    // given back as they go under write-back.
    bool pending_refs;
    // Whether mpage_write_full's page waits in pending.
    bool pended;
    // The pending pages' mapping, and how many of them are in the bio.
    address_space *pending_mapping;
    unsigned nr_added;
    mpage_write_hot h;
    page *pending[MPAGE_PENDING];
};

static inline void mpage_size_read(mpage_write_hot *h, address_space *mapping) {
    h->whole_pages = (unsigned long)(i_size_read(mapping->host) >> PAGE_SHIFT);
}

static inline bool page_has_buffers(const page *p) { return PagePrivate(p); }

static void mpage_read_done(bio *b, int error) {
    end_pages_read(b->io_vecs, b->io_vec_count, bio_flagged(b, IOF_UPTODATE));
    bio_put(b);
}

static void mpage_write_done(bio *b, int error) {
    end_pages_writeback(b->io_vecs, b->io_vec_count, bio_flagged(b, IOF_UPTODATE));
    bio_put(b);
}

static bio *mpage_send_bio(u32 rw, bio *b) {
    b->io_done = rw & IOF_WRITE ? mpage_write_done : mpage_read_done;
    submit_bio(rw, b);
    return nullptr;
}

// In memory reclaim a failed allocation retries with fewer segments.
static bio *mpage_new_bio(block_device *bdev, u64 sector, int nr_vecs, gfp_t gfp) {
    bio *b = bio_alloc(gfp, nr_vecs);
    if (!b && (current->flags & PF_MEMALLOC)) {
        while (!b && (nr_vecs /= 2))
            b = bio_alloc(gfp, nr_vecs);
    }
    if (b) {
        b->io_dev = bdev;
        b->io_sector = sector;
    }
    return b;
}

// A mapping whose data the file system filled in: the page (one block)
// is up to date, else the result goes to the page's buffer at index.
static void mpage_copy_mapping(page *p, buffer_head *map_bh, unsigned index) {
    inode *ino = p->mapping->host;
    if (!page_has_buffers(p)) {
        if (ino->i_blkbits == PAGE_SHIFT && buffer_uptodate(map_bh)) {
            SetPageUptodate(p);
            return;
        }
        create_empty_buffers(p, 1ul << ino->i_blkbits, 0);
    }
    buffer_head *head = page_buffers(p), *bh = head;
    unsigned i = 0;
    do {
        if (i == index) {
            bh->b_state = map_bh->b_state;
            bh->b_dev = map_bh->b_dev;
            bh->b_blocknr = map_bh->b_blocknr;
            break;
        }
        bh = bh->b_next_in_page;
        i++;
    } while (bh != head);
}

// Takes blocks of the mapping in map_bh from block skip on into blocks[]
// up to the page's end; the mapping is marked used up when it ends.
static void mpage_take_blocks(buffer_head *map_bh, unsigned blkbits, u64 skip, u64 *blocks,
                              unsigned *page_block, u64 *block_in_file, unsigned per_page) {
    u64 n = (map_bh->b_size >> blkbits) - skip;
    for (u64 rel = 0;; rel++) {
        if (rel == n) {
            clear_buffer_mapped(map_bh);
            break;
        }
        if (*page_block == per_page)
            break;
        blocks[(*page_block)++] = map_bh->b_blocknr + skip + rel;
        (*block_in_file)++;
    }
}

// One page of a read batch of nr_pages (this one counted): the open bio
// after it.
static bio *mpage_read_one(bio *b, page *p, unsigned nr_pages, u64 *last_block_in_bio,
                           buffer_head *map_bh, u64 *first_logical, get_block_t *get_block) {
    inode *ino = p->mapping->host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned per_page = PAGE_SIZE >> blkbits;
    const u32 blocksize = 1u << blkbits;
    u64 blocks[MAX_BLOCKS_PER_PAGE];
    unsigned page_block = 0, first_hole = per_page;
    bool fully_mapped = true;
    block_device *bdev = nullptr;

    if (page_has_buffers(p))
        goto confused;
    {
        u64 block_in_file = (u64)p->index << (PAGE_SHIFT - blkbits);
        u64 last_block = block_in_file + (u64)nr_pages * per_page;
        u64 last_in_file = ((u64)i_size_read(ino) + blocksize - 1) >> blkbits;
        if (last_block > last_in_file)
            last_block = last_in_file;

        // What is left of the last mapping.
        u64 nblocks = map_bh->b_size >> blkbits;
        if (buffer_mapped(map_bh) && block_in_file > *first_logical &&
            block_in_file < *first_logical + nblocks) {
            mpage_take_blocks(map_bh, blkbits, block_in_file - *first_logical, blocks, &page_block,
                              &block_in_file, per_page);
            bdev = map_bh->b_dev;
        }

        map_bh->b_home_page = p;
        while (page_block < per_page) {
            map_bh->b_state = 0;
            map_bh->b_size = 0;
            if (block_in_file < last_block) {
                map_bh->b_size = (u32)((last_block - block_in_file) << blkbits);
                if (get_block(ino, block_in_file, map_bh, 0))
                    goto confused;
                *first_logical = block_in_file;
            }
            if (!buffer_mapped(map_bh)) {
                fully_mapped = false;
                if (first_hole == per_page)
                    first_hole = page_block;
                page_block++;
                block_in_file++;
                continue;
            }
            if (buffer_uptodate(map_bh)) {
                mpage_copy_mapping(p, map_bh, page_block);
                goto confused;
            }
            if (first_hole != per_page)
                goto confused; // a mapped block after a hole
            if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
                goto confused;
            mpage_take_blocks(map_bh, blkbits, 0, blocks, &page_block, &block_in_file, per_page);
            bdev = map_bh->b_dev;
        }
    }

    if (first_hole != per_page) {
        zero_user_segments(p, first_hole << blkbits, PAGE_SIZE, 0, 0);
        if (first_hole == 0) {
            SetPageUptodate(p);
            unlock_page(p);
            return b;
        }
    } else if (fully_mapped) {
        set_bit(pgf_mapped_to_disk, &p->flags);
    }

    if (b && *last_block_in_bio != blocks[0] - 1)
        b = mpage_send_bio(0, b);
    for (;;) {
        if (!b) {
            b = mpage_new_bio(bdev, blocks[0] << (blkbits - 9),
                              (int)min(nr_pages, (unsigned)bio_get_nr_vecs(bdev)), GFP_KERNEL);
            if (!b)
                goto confused;
        }
        unsigned length = first_hole << blkbits;
        if (bio_add_page(b, p, length, 0) == (int)length)
            break;
        b = mpage_send_bio(0, b);
    }
    if ((buffer_boundary(map_bh) && !buffer_mapped(map_bh)) || first_hole != per_page)
        b = mpage_send_bio(0, b);
    else
        *last_block_in_bio = blocks[per_page - 1];
    return b;

confused:
    if (b)
        b = mpage_send_bio(0, b);
    if (!PageUptodate(p))
        block_read_full_page(p, get_block);
    else
        unlock_page(p);
    return b;
}

// The pages from index on that join the open bio as mpage_read_one would
// add them: without buffers, their blocks inside the mapping left from the
// pages before them (which goes on past them), the first right after the
// bio's last block. The end of that range of indexes; none is index.
static unsigned long mpage_run_end(const bio *b, unsigned long index, u64 last_block_in_bio,
                                   const buffer_head *map_bh, u64 first_logical, unsigned blkbits) {
    if (!b || !buffer_mapped(map_bh))
        return index;
    const unsigned shift = PAGE_SHIFT - blkbits;
    u64 block_in_file = (u64)index << shift;
    u64 skip = block_in_file - first_logical;
    u32 nblocks = map_bh->b_size >> blkbits;
    if (block_in_file <= first_logical || skip + (1u << shift) >= nblocks ||
        map_bh->b_blocknr + skip != last_block_in_bio + 1)
        return index;
    return index + (unsigned long)((nblocks - (u32)skip - 1) >> shift);
}

#define MPAGE_BATCH 32

extern "C" int mpage_readpages(address_space *mapping, list_head *pages, unsigned nr_pages,
                               get_block_t *get_block) {
    bio *b = nullptr;
    u64 last_block_in_bio = 0, first_logical = 0;
    buffer_head map_bh = {};
    const unsigned blkbits = mapping->host->i_blkbits;
    const unsigned per_page = PAGE_SIZE >> blkbits;
    // The pages go into the cache a batch at a time, ahead of their reads,
    // our references passing to it.
    // The list is walked, oldest first, and not unlinked a page at a time:
    // each batch's links are read before its pages go on the LRU, and the
    // list is left empty at the end.
    page *batch[MPAGE_BATCH];
    unsigned batched = 0, taken = 0;
    list_head *cursor = pages->prev;
    for (unsigned i = 0; i < nr_pages;) {
        if (taken == batched) {
            batched = min(nr_pages - i, (unsigned)MPAGE_BATCH);
            for (unsigned k = 0; k < batched; k++) {
                batch[k] = list_entry(cursor, page, lru);
                cursor = cursor->prev;
            }
            add_to_page_cache_lru_batch(batch, batched, mapping, GFP_KERNEL);
            taken = 0;
        }
        page *p = batch[taken];
        if (!p) {
            taken++;
            i++;
            continue;
        }
        // The pages from here on in the batch that follow the open bio on
        // disk, without buffers, go into it in one call; the first it has
        // no room for goes through mpage_read_one, which sends it and
        // opens the next.
        const unsigned long index = p->index;
        unsigned long end = mpage_run_end(b, index, last_block_in_bio, &map_bh, first_logical, blkbits);
        if (index < end && !page_has_buffers(p)) {
            unsigned k = 1;
            const unsigned most = (unsigned)min((unsigned long)(batched - taken), end - index);
            while (k < most) {
                page *q = batch[taken + k];
                if (!q || q->index != index + k || page_has_buffers(q))
                    break;
                k++;
            }
            unsigned done = bio_add_whole_pages(b, &batch[taken], k);
            last_block_in_bio += (u64)done * per_page;
            for (unsigned j = 0; j < done; j++)
                set_bit(pgf_mapped_to_disk, &batch[taken + j]->flags);
            taken += done;
            i += done;
            if (done == k)
                continue;
            p = batch[taken];
        }
        b = mpage_read_one(b, p, nr_pages - i, &last_block_in_bio, &map_bh, &first_logical, get_block);
        taken++;
        i++;
    }
    BUG_ON(cursor != pages);
    INIT_LIST_HEAD(pages);
    if (b)
        mpage_send_bio(0, b);
    return 0;
}
EXPORT_KSYM(mpage_readpages);

extern "C" int mpage_readpage(page *p, get_block_t *get_block) {
    u64 last_block_in_bio = 0, first_logical = 0;
    buffer_head map_bh = {};
    bio *b = mpage_read_one(nullptr, p, 1, &last_block_in_bio, &map_bh, &first_logical, get_block);
    if (b)
        mpage_send_bio(0, b);
    return 0;
}
EXPORT_KSYM(mpage_readpage);

// The block after a boundary (typically the file system's next indirect
// block) goes out now when it waits dirty in the cache.
static void flush_boundary_successor(block_device *bdev, u64 block, unsigned size) {
    buffer_head *bh = __find_get_block(bdev, block + 1, size);
    if (!bh)
        return;
    if (buffer_dirty(bh))
        ll_rw_block(IOF_WRITE, 1, &bh);
    put_bh(bh);
}

// The common page: every buffer mapped, dirty and up to date, on
// contiguous blocks, none a boundary or locked. Its first and last blocks
// and the device then; false sends the page to the full test, as does a
// run whose numbers cross a 2^32 boundary (the high words are compared
// with the first's).
static inline bool mpage_buffers_plain(buffer_head *head, u64 *first, u64 *last, block_device **bdev) {
    constexpr u32 wanted = 1u << BHS_MAPPED | 1u << BHS_DIRTY | 1u << BHS_UPTODATE;
    constexpr u32 tested = wanted | 1u << BHS_BOUNDARY | 1u << BHS_LOCKED;
    buffer_head *bh = head;
    const u64 nr = head->b_blocknr;
    const u32 low = (u32)nr, high = (u32)(nr >> 32);
    u32 i = 0;
    do {
        const u32 state = READ_ONCE(bh->b_state);
        const u64 b = bh->b_blocknr;
        if ((state & tested) != wanted || (u32)b != low + i || (u32)(b >> 32) != high)
            return false;
        i++;
        *bdev = bh->b_dev;
    } while ((bh = bh->b_next_in_page) != head);
    *first = nr;
    *last = nr + i - 1;
    return true;
}

// mpage_buffers_plain for the page that goes into the open bio at once,
// its first block nr known: each plain buffer's dirty bit is taken in the
// same pass, by a plain store. The page is locked and the buffer, tested
// unlocked, is under no I/O, so only this task changes its state, and
// nothing else runs between the test and the store. False, with every
// buffer's state as it was, for the full test; *next the block after the
// page's last.
static inline bool mpage_buffers_plain_take(buffer_head *head, u64 nr, u64 *next) {
    constexpr u32 wanted = 1u << BHS_MAPPED | 1u << BHS_DIRTY | 1u << BHS_UPTODATE;
    constexpr u32 tested = wanted | 1u << BHS_BOUNDARY | 1u << BHS_LOCKED;
    buffer_head *bh = head;
    const u32 low = (u32)nr, high = (u32)(nr >> 32);
    // The low word each buffer's block must have, stepped once a buffer.
    u32 want = low;
    do {
        const u32 state = READ_ONCE(bh->b_state);
        const u64 b = bh->b_blocknr;
        if (unlikely((state & tested) != wanted || (u32)b != want || (u32)(b >> 32) != high)) {
            for (buffer_head *t = head; t != bh; t = t->b_next_in_page)
                WRITE_ONCE(t->b_state, t->b_state | 1u << BHS_DIRTY);
            return false;
        }
        WRITE_ONCE(bh->b_state, state & ~(1u << BHS_DIRTY));
        want++;
    } while ((bh = bh->b_next_in_page) != head);
    *next = nr + (want - low);
    return true;
}

// The pages waiting outside the open bio put in it, into the room counted
// for them.
static inline void mpage_add_waiting(mpage_write_state *st) {
    if (unsigned n = st->h.nr_pending - st->nr_added) {
        bio_append_whole_pages(st->open_bio, &st->pending[st->nr_added], n);
        st->nr_added = st->h.nr_pending;
    }
}

static void mpage_start_pending(mpage_write_state *st) {
    if (st->h.nr_pending) {
        mpage_add_waiting(st);
        if (st->pending_refs)
            start_pages_writeback_unlock_put(st->pending_mapping, st->pending, st->h.nr_pending);
        else
            start_pages_writeback_unlock(st->pending_mapping, st->pending, st->h.nr_pending);
        // The bio's room stays.
        st->h.room_end -= st->h.nr_pending;
        st->h.nr_pending = 0;
        st->nr_added = 0;
    }
}

// The open bio sent, its pages put under write-back first.
static bio *mpage_send_write(mpage_write_state *st, bio *b) {
    mpage_start_pending(st);
    return mpage_send_bio(IOF_WRITE, b);
}

// A write-back bio opened at block first, once a run of pages: out of the
// pages' way, its sector made here.
static __noinline bio *mpage_new_write_bio(block_device *bdev, u64 first, unsigned blkbits) {
    return mpage_new_bio(bdev, first << (blkbits - 9), bio_get_nr_vecs(bdev), GFP_NOFS | __GFP_HIGH);
}

// The usual page of a sequential write-back: its buffers plain, the page
// short of the file's last, its blocks right after the open bio's last and
// room for it there. Taken to go into the bio and under write-back with the
// bio's other pages, h moved on; false, with nothing done, for the full path.
// The page is not under write-back: the write-back loop found it so under
// the page's lock, which setting the bit takes. flags: the page's, read under its lock, whose private bit only the
// lock's holder changes; index: its index, read by the loop. The pass is over one mapping, the state's
// pending_mapping, and starts the pages waiting at each of its batches' ends, a batch no
// larger than pending: so the page is of the waiting pages' mapping and
// there is room for it.
__attribute__((always_inline)) static inline bool mpage_write_next(page *p, unsigned long flags,
                                                                   unsigned long index, mpage_write_hot *h,
                                                                   page **pending) {
    if (h->nr_pending == h->room_end || !(flags & 1UL << pgf_private))
        return false;
    buffer_head *head = page_buffers(p);
    const u64 first_nr = head->b_blocknr;
    u64 next_nr;
    if (h->next_block != first_nr || index >= h->whole_pages ||
        !mpage_buffers_plain_take(head, first_nr, &next_nr))
        return false;
    if (bh_count_over_limit && PageUptodate(p))
        try_to_free_buffers(p);
    pending[h->nr_pending++] = p;
    h->next_block = next_nr;
    return true;
}

// st->pended tells whether p waits in pending for its bio.
static __noinline int mpage_write_full(page *p, writeback_request *wbc, mpage_write_state *st) {
    st->pended = false;
    mpage_add_waiting(st);
    bio *b = st->open_bio;
    address_space *mapping = p->mapping;
    inode *ino = mapping->host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned per_page = PAGE_SIZE >> blkbits;
    const loff_t size = i_size_read(ino);
    // The page's blocks, contiguous: the first and the last so far.
    u64 first_nr = 0, last_nr = 0;
    unsigned page_block = 0, first_unmapped = per_page;
    bool boundary = false;
    u64 boundary_block = 0;
    block_device *boundary_bdev = nullptr, *bdev = nullptr;
    int ret = 0;

    if (page_has_buffers(p) && mpage_buffers_plain(page_buffers(p), &first_nr, &last_nr, &bdev)) {
        page_block = first_unmapped = per_page;
    } else if (page_has_buffers(p)) {
        buffer_head *head = page_buffers(p), *bh = head;
        do {
            // The state read once for all its tests.
            const u32 state = READ_ONCE(bh->b_state);
            BUG_ON(state & 1u << BHS_LOCKED);
            if (!(state & 1u << BHS_MAPPED)) {
                if (state & 1u << BHS_DIRTY)
                    goto confused;
                if (first_unmapped == per_page)
                    first_unmapped = page_block;
                continue;
            }
            if (first_unmapped != per_page)
                goto confused; // a mapped buffer after an unmapped one
            constexpr u32 written = 1u << BHS_DIRTY | 1u << BHS_UPTODATE;
            if ((state & written) != written)
                goto confused;
            const u64 nr = bh->b_blocknr;
            if (!page_block)
                first_nr = nr;
            else if (nr != last_nr + 1)
                goto confused;
            last_nr = nr;
            page_block++;
            boundary = state & 1u << BHS_BOUNDARY;
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_dev;
            }
            bdev = bh->b_dev;
        } while ((bh = bh->b_next_in_page) != head);
        if (!first_unmapped)
            goto confused;
    } else {
        BUG_ON(!PageUptodate(p));
        u64 block_in_file = (u64)p->index << (PAGE_SHIFT - blkbits);
        u64 last_block = (u64)(size - 1) >> blkbits;
        buffer_head map_bh = {};
        map_bh.b_home_page = p;
        while (page_block < per_page) {
            map_bh.b_state = 0;
            map_bh.b_size = 1u << blkbits;
            if (st->get_block(ino, block_in_file, &map_bh, 1))
                goto confused;
            if (buffer_new(&map_bh))
                unmap_underlying_metadata(map_bh.b_dev, map_bh.b_blocknr);
            if (buffer_boundary(&map_bh)) {
                boundary_block = map_bh.b_blocknr;
                boundary_bdev = map_bh.b_dev;
            }
            if (!page_block)
                first_nr = map_bh.b_blocknr;
            else if (map_bh.b_blocknr != last_nr + 1)
                goto confused;
            last_nr = map_bh.b_blocknr;
            page_block++;
            boundary = buffer_boundary(&map_bh);
            bdev = map_bh.b_dev;
            if (block_in_file == last_block)
                break;
            block_in_file++;
        }
        BUG_ON(page_block == 0);
        first_unmapped = page_block;
    }

    // The page holding the end of the file is zeroed past it.
    if (p->index >= (unsigned long)(size >> PAGE_SHIFT)) {
        unsigned offset = (unsigned)size & (PAGE_SIZE - 1);
        if (p->index > (unsigned long)(size >> PAGE_SHIFT) || !offset)
            goto confused;
        zero_user_segments(p, offset, PAGE_SIZE, 0, 0);
    }

    if (b && st->h.next_block != first_nr)
        b = mpage_send_write(st, b);
    for (;;) {
        if (!b) {
            b = mpage_new_write_bio(bdev, first_nr, blkbits);
            if (!b)
                goto confused;
        }
        unsigned length = first_unmapped << blkbits;
        if (bio_add_page(b, p, length, 0) == (int)length)
            break;
        b = mpage_send_write(st, b);
    }

    if (page_has_buffers(p)) {
        buffer_head *head = page_buffers(p), *bh = head;
        if (first_unmapped == per_page) {
            // Every buffer goes in the bio: no count to keep.
            do
                clear_buffer_dirty(bh);
            while ((bh = bh->b_next_in_page) != head);
        } else {
            unsigned n = 0;
            do {
                if (n++ == first_unmapped)
                    break;
                clear_buffer_dirty(bh);
                bh = bh->b_next_in_page;
            } while (bh != head);
        }
        if (bh_count_over_limit && PageUptodate(p))
            try_to_free_buffers(p);
    }

    BUG_ON(PageWriteback(p));
    if (st->h.nr_pending == MPAGE_PENDING || (st->h.nr_pending && st->pending_mapping != mapping))
        mpage_start_pending(st);
    st->pending_mapping = mapping;
    // In the bio already.
    st->pending[st->h.nr_pending++] = p;
    st->nr_added = st->h.nr_pending;
    st->pended = true;
    if (boundary || first_unmapped != per_page) {
        b = mpage_send_write(st, b);
        if (boundary_block)
            flush_boundary_successor(boundary_bdev, boundary_block, 1u << blkbits);
    } else {
        st->h.next_block = last_nr + 1;
    }
    goto out;

confused:
    if (b)
        b = mpage_send_write(st, b);
    if (st->fallback_writepage && mapping->a_ops->writepage) {
        ret = mapping->a_ops->writepage(p, wbc);
        mapping_set_error(mapping, ret);
    } else {
        ret = -EAGAIN;
    }
out:
    st->open_bio = b;
    st->h.room_end = st->h.nr_pending + (b ? bio_whole_page_room(b) : 0);
    return ret;
}

extern "C" int mpage_writepages(address_space *mapping, writeback_request *wbc,
                                get_block_t *get_block) {
    if (!get_block)
        return generic_writepages(mapping, wbc);
    mpage_write_state st = { nullptr, get_block, 1, true, false, mapping, 0, {}, {} };
    // The usual page's fields in registers; the state has them for the
    // full path and the batch's end.
    mpage_write_hot h = {};
    mpage_size_read(&h, mapping);
    // The loop in line, each page's write called directly.
    // A batch the size of the pages that may wait: the tree lock, the
    // bio's append and the look-up's walk are once a batch. A page that
    // waits takes its look-up reference with it, given back as it goes
    // under write-back, at the latest at the batch's end.
    int ret = write_cache_pages_loop<MPAGE_PENDING, true>(
        mapping, wbc,
        [&](page *p, unsigned long flags, unsigned long index, bool &taken) __attribute__((always_inline)) {
            if (mpage_write_next(p, flags, index, &h, st.pending)) {
                taken = true;
                return 0;
            }
            st.h = h;
            int err = mpage_write_full(p, wbc, &st);
            taken = st.pended;
            h = st.h;
            return err;
        },
        [&]() __attribute__((always_inline)) {
            st.h = h;
            mpage_start_pending(&st);
            h = st.h;
            mpage_size_read(&h, mapping);
        });
    st.h = h;
    if (st.open_bio)
        mpage_send_write(&st, st.open_bio);
    return ret;
}
EXPORT_KSYM(mpage_writepages);

extern "C" int mpage_writepage(page *p, get_block_t *get_block, writeback_request *wbc) {
    mpage_write_state st = { nullptr, get_block, 0, false, false, p->mapping, 0, {}, {} };
    mpage_size_read(&st.h, p->mapping);
    BUG_ON(PageWriteback(p));
    int ret = mpage_write_full(p, wbc, &st);
    if (st.open_bio)
        mpage_send_write(&st, st.open_bio);
    return ret;
}
EXPORT_KSYM(mpage_writepage);
