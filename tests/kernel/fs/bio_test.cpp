// Bios: vector arrays by count, the general-allocator form, completion
// status, page addition under the limits, splitting, shared bio-set
// caches, kernel mappings through the test disk, zero filling, sector
// offsets and the deferred dirtying, each leaving the caches as found.
#include <xumel/bio.h>
#include <xumel/err.h>
#include <xumel/gfp.h>
#include <xumel/pagemap.h>
#include <xumel/slab.h>
#include <xumel/workqueue.h>

#include <tests/kernel/block/block_fixture.h>

#include "bio_fixture.h"

static void bio_alloc_counts(xtest *t) {
    bio_cache_counts before;
    struct {
        int count;
        u32 capacity;
        u32 pool;
        bool inline_vecs;
    } cases[] = {
        { 0, 0, IOF_POOL_NONE, false },  { 3, 4, IOF_POOL_NONE, true }, { 4, 4, IOF_POOL_NONE, true },
        { 5, 16, 2, false },             { 17, 64, 3, false },          { 65, 128, 4, false },
        { 129, 256, 5, false },          { 256, 256, 5, false },
    };
    for (auto &c : cases) {
        bio *b = bio_alloc(GFP_KERNEL, c.count);
        XT_ASSERT(t, b);
        XT_EXPECT_EQ(t, b->io_vec_capacity, c.capacity);
        XT_EXPECT_EQ(t, b->io_flags >> IOF_POOL_SHIFT, c.pool);
        XT_EXPECT(t, bio_flagged(b, IOF_UPTODATE));
        XT_EXPECT_EQ(t, b->io_completion_cpu, -1);
        XT_EXPECT_EQ(t, atomic_read(&b->io_refs), 1);
        if (!c.count)
            XT_EXPECT(t, b->io_vecs == nullptr);
        else
            XT_EXPECT_EQ(t, b->io_vecs == (biovec *)(b + 1), c.inline_vecs);
        bio_put(b);
    }
    XT_EXPECT(t, bio_alloc(GFP_KERNEL, 257) == nullptr);
    XT_EXPECT(t, bio_alloc(GFP_KERNEL, -1) == nullptr);
    before.expect_same(t);
}

static void bio_done_nothing(bio *, int) {}

// A bio whose object held another's fields starts clean.
static void bio_alloc_recycled_clean(xtest *t) {
    bio_cache_counts before;
    static const int counts[] = { 0, 4, 16 };
    for (int count : counts) {
        bio *b = bio_alloc(GFP_KERNEL, count);
        XT_ASSERT(t, b);
        b->io_sector = ~0ull;
        b->io_dev = (block_device *)b;
        b->io_flags |= IOF_SEG_VALID | IOF_CLONED | IOF_QUIET;
        b->io_rw = ~0u;
        b->io_vec_count = b->io_vec_index = 0xffff;
        b->io_phys_segments = b->io_size = b->io_front_seg_size = b->io_back_seg_size = ~0u;
        b->io_completion_cpu = 3;
        b->io_done = bio_done_nothing;
        b->io_owner_data = b;
        bio_put(b);
        b = bio_alloc(GFP_KERNEL, count);
        XT_ASSERT(t, b);
        XT_EXPECT_EQ(t, b->io_sector, 0ull);
        XT_EXPECT(t, !b->io_next && !b->io_dev && !b->io_done && !b->io_owner_data);
        XT_EXPECT_EQ(t, b->io_flags, IOF_UPTODATE | (count > 4 ? 2u : IOF_POOL_NONE) << IOF_POOL_SHIFT);
        XT_EXPECT_EQ(t, b->io_rw, 0u);
        XT_EXPECT_EQ(t, b->io_vec_count + b->io_vec_index, 0);
        XT_EXPECT_EQ(t, b->io_phys_segments + b->io_size + b->io_front_seg_size + b->io_back_seg_size, 0u);
        XT_EXPECT_EQ(t, b->io_completion_cpu, -1);
        XT_EXPECT_EQ(t, atomic_read(&b->io_refs), 1);
        bio_put(b);
    }
    before.expect_same(t);
}

static void bio_kmalloc_limits(xtest *t) {
    XT_EXPECT(t, bio_kmalloc(GFP_KERNEL, 1025) == nullptr);
    bio *b = bio_kmalloc(GFP_KERNEL, 1024);
    XT_ASSERT(t, b);
    XT_EXPECT_EQ(t, b->io_vec_capacity, 1024u);
    XT_EXPECT(t, b->io_vecs == (biovec *)(b + 1));
    XT_EXPECT_EQ(t, b->io_flags >> IOF_POOL_SHIFT, IOF_POOL_NONE);
    bio_put(b);
}

struct endio_seen {
    int calls;
    int error;
};

static void endio_record(bio *b, int error) {
    endio_seen *s = (endio_seen *)b->io_owner_data;
    s->calls++;
    s->error = error;
}

static void bio_endio_status(xtest *t) {
    struct {
        bool clear_uptodate;
        int error;
        int seen;
    } cases[] = { { false, 0, 0 }, { true, 0, -EIO }, { false, -ENOSPC, -ENOSPC } };
    for (auto &c : cases) {
        bio *b = bio_alloc(GFP_KERNEL, 1);
        endio_seen s = {};
        b->io_done = endio_record;
        b->io_owner_data = &s;
        if (c.clear_uptodate)
            b->io_flags &= ~IOF_UPTODATE;
        bio_endio(b, c.error);
        XT_EXPECT_EQ(t, s.calls, 1);
        XT_EXPECT_EQ(t, s.error, c.seen);
        XT_EXPECT_EQ(t, bio_flagged(b, IOF_UPTODATE), !c.seen);
        bio_put(b);
    }
}

static void bio_add_page_limits(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blk_queue_max_sectors(f.q(), 16);
    page *p = alloc_page(GFP_KERNEL), *p2 = alloc_page(GFP_KERNEL);
    bio *b = bio_alloc(GFP_KERNEL, 4);
    b->io_dev = f.bdev();
    XT_EXPECT_EQ(t, bio_add_page(b, p, 1024, 0), 1024);
    // Continuing the last segment on its page grows it.
    XT_EXPECT_EQ(t, bio_add_page(b, p, 1024, 1024), 1024);
    XT_EXPECT_EQ(t, b->io_vec_count, 1);
    XT_EXPECT_EQ(t, b->io_vecs[0].bv_len, 2048u);
    // Another page takes a new one.
    XT_EXPECT_EQ(t, bio_add_page(b, p2, 4096, 0), 4096);
    XT_EXPECT_EQ(t, b->io_vec_count, 2);
    XT_EXPECT_EQ(t, b->io_size, 6144u);
    // 8 KB in 16 sectors: 2048 more bytes is one too many.
    XT_EXPECT_EQ(t, bio_add_page(b, p, 2048 + 512, 2048), 0);
    XT_EXPECT_EQ(t, b->io_vec_count, 2);
    XT_EXPECT_EQ(t, b->io_size, 6144u);
    XT_EXPECT_EQ(t, b->io_vecs[0].bv_len, 2048u);
    // A clone takes nothing.
    bio *c = bio_clone(b, GFP_KERNEL);
    XT_ASSERT(t, c);
    XT_EXPECT(t, bio_flagged(c, IOF_CLONED));
    XT_EXPECT_EQ(t, c->io_size, 6144u);
    XT_EXPECT(t, c->io_vecs[1].bv_page == p2);
    XT_EXPECT_EQ(t, bio_add_page(c, p, 512, 2048), 0);
    bio_put(c);
    bio_put(b);

    // At the segment limit the last segment still grows on its page; a
    // segment apart from it is refused.
    const unsigned short segs = f.q()->limits.max_phys_segments;
    blk_queue_max_phys_segments(f.q(), 1);
    b = bio_alloc(GFP_KERNEL, 4);
    b->io_dev = f.bdev();
    XT_EXPECT_EQ(t, bio_add_page(b, p, 1024, 0), 1024);
    XT_EXPECT_EQ(t, bio_add_page(b, p, 1024, 1024), 1024);
    XT_EXPECT_EQ(t, bio_add_page(b, p2, 512, 512), 0);
    XT_EXPECT_EQ(t, b->io_vec_count, 1);
    XT_EXPECT_EQ(t, b->io_vecs[0].bv_len, 2048u);
    XT_EXPECT_EQ(t, b->io_size, 2048u);
    bio_put(b);
    blk_queue_max_phys_segments(f.q(), segs);

    // Limits past 16 bits count as the largest 16-bit one, not their low half.
    static const unsigned limits[] = { 65536, 65537 + 8, 0x7fffffff };
    for (unsigned lim : limits) {
        f.q()->limits.max_sectors = f.q()->limits.max_hw_sectors = lim;
        b = bio_alloc(GFP_KERNEL, 4);
        b->io_dev = f.bdev();
        XT_EXPECT_EQ(t, bio_add_page(b, p, 4096, 0), 4096);
        XT_EXPECT_EQ(t, bio_add_pc_page(f.q(), b, p2, 4096, 0), 4096);
        bio_put(b);
    }
    __free_page(p);
    __free_page(p2);
}

// A segment that starts where the last one ends in memory makes the bio's
// segment count stale; any other leaves it valid.
static void bio_add_page_adjacency(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    page *pp = alloc_pages(GFP_KERNEL, 1);
    XT_ASSERT(t, pp);
    struct {
        int page1;
        u32 off1, len1;
        int page2;
        u32 off2;
        bool follows;
    } cases[] = {
        { 0, 0, 4096, 1, 0, true },     { 0, 1024, 3072, 1, 0, true }, { 0, 0, 2048, 1, 0, false },
        { 1, 0, 4096, 0, 0, false },    { 0, 0, 1024, 0, 2048, false }, { 0, 0, 4096, 1, 512, false },
        { 1, 0, 1024, 0, 1024, false },
    };
    for (auto &c : cases) {
        bio *b = bio_alloc(GFP_KERNEL, 4);
        b->io_dev = f.bdev();
        XT_EXPECT_EQ(t, bio_add_page(b, pp + c.page1, c.len1, c.off1), (int)c.len1);
        b->io_flags |= IOF_SEG_VALID;
        XT_EXPECT_EQ(t, bio_add_page(b, pp + c.page2, 512, c.off2), 512);
        XT_EXPECT_EQ(t, b->io_vec_count, 2);
        XT_EXPECT_EQ(t, bio_flagged(b, IOF_SEG_VALID), !c.follows);
        XT_EXPECT_EQ(t, bio_phys_segments(f.q(), b), c.follows ? 1 : 2);
        bio_put(b);
    }
    __free_pages(pp, 1);
}

// A merge function that lets bios grow to 6 KB and notes what it was asked.
static u32 merge_asked_size;
static int merge_upto_6k(blkdev_queue *q, segment_merge_query *query, biovec *v) {
    merge_asked_size = query->size;
    return query->size + v->bv_len <= 6144 ? (int)v->bv_len : (int)(6144 - query->size);
}

// The queue's merge function is asked for each section with the bytes
// before it, and a section it refuses leaves the bio as it was.
static void bio_add_page_merge_fn(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blk_queue_merge_bvec(f.q(), merge_upto_6k);
    page *p = alloc_page(GFP_KERNEL), *p2 = alloc_page(GFP_KERNEL);
    bio *b = bio_alloc(GFP_KERNEL, 4);
    XT_ASSERT(t, p && p2 && b);
    b->io_dev = f.bdev();
    XT_EXPECT_EQ(t, bio_add_page(b, p, 2048, 0), 2048);
    XT_EXPECT_EQ(t, merge_asked_size, 0u);
    // Joined to the section before: asked with the bytes before that one.
    XT_EXPECT_EQ(t, bio_add_page(b, p, 1024, 2048), 1024);
    XT_EXPECT_EQ(t, merge_asked_size, 0u);
    XT_EXPECT_EQ(t, b->io_vecs[0].bv_len, 3072u);
    XT_EXPECT_EQ(t, bio_add_page(b, p2, 2048, 0), 2048);
    XT_EXPECT_EQ(t, merge_asked_size, 3072u);
    // Refused, new section and joined alike.
    XT_EXPECT_EQ(t, bio_add_page(b, p, 2048, 0), 0);
    XT_EXPECT(t, b->io_vecs[2].bv_page == nullptr && b->io_vecs[2].bv_len == 0);
    XT_EXPECT_EQ(t, bio_add_page(b, p2, 2048, 2048), 0);
    XT_EXPECT_EQ(t, merge_asked_size, 3072u);
    XT_EXPECT_EQ(t, b->io_vecs[1].bv_len, 2048u);
    XT_EXPECT_EQ(t, b->io_vec_count, 2);
    XT_EXPECT_EQ(t, b->io_size, 5120u);
    // What fits still goes in.
    XT_EXPECT_EQ(t, bio_add_page(b, p2, 1024, 2048), 1024);
    XT_EXPECT_EQ(t, b->io_size, 6144u);
    bio_put(b);
    blk_queue_merge_bvec(f.q(), nullptr);
    __free_page(p);
    __free_page(p2);
}

// Whole pages added in one call leave the bio as bio_add_page would one by
// one: the same count taken and the same vectors and size, whether the
// vectors, the sectors or the segments run out first (adjacent pages
// recounted into fewer segments go on), with a merge function or on a
// clone; a segment count left valid is the block layer's count of those
// vectors, with its segment sizes, and any other is bio_add_page's. The room bio_whole_page_room promises
// beforehand (up to n) is taken whole, and is none with a merge function or
// on a clone, where every page goes through the general path.
static void bio_add_whole_pages_limits(xtest *t) {
    static const struct {
        int vecs;             // asked of bio_alloc
        unsigned max_sectors; // 0: the queue's own
        unsigned short segs;  // 0: the queue's own
        u32 first;            // bytes of a section on its own page first
        bool adjacent, merge_fn, clone;
        unsigned n, taken, room; // room: bio_whole_page_room's, up to n
    } cases[] = {
        { 4, 0, 0, 0, false, false, false, 6, 4, 4 },
        { 16, 0, 0, 0, true, false, false, 8, 8, 8 },
        { 16, 17, 0, 1024, false, false, false, 6, 1, 1 },
        { 16, 0, 3, 1024, false, false, false, 6, 2, 2 },
        { 16, 0, 3, 0, true, false, false, 6, 6, 3 },
        { 16, 0, 0, 0, false, true, false, 3, 1, 0 },
        { 16, 0, 0, 1024, false, false, true, 2, 0, 0 },
    };
    page *pp = alloc_pages(GFP_KERNEL, 3), *lone = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, pp && lone);
    for (const auto &c : cases) {
        td_fixture f(td_config(4096));
        XT_ASSERT(t, f.ok);
        if (c.max_sectors)
            blk_queue_max_sectors(f.q(), c.max_sectors);
        if (c.segs)
            f.q()->limits.max_phys_segments = f.q()->limits.max_hw_segments = c.segs;
        if (c.merge_fn)
            blk_queue_merge_bvec(f.q(), merge_upto_6k);
        page *pages[8];
        for (unsigned i = 0; i < 8; i++)
            pages[i] = c.adjacent ? pp + i : pp + 7 - i;
        bio *twin[2];
        unsigned got[2];
        for (int k = 0; k < 2; k++) {
            bio *b = bio_alloc(GFP_KERNEL, c.vecs);
            XT_ASSERT(t, b);
            b->io_dev = f.bdev();
            if (c.first)
                XT_EXPECT_EQ(t, bio_add_page(b, lone, c.first, 0), (int)c.first);
            b->io_flags |= IOF_SEG_VALID;
            if (c.clone) {
                bio *cl = bio_clone(b, GFP_KERNEL);
                XT_ASSERT(t, cl);
                bio_put(b);
                b = cl;
            }
            if (k == 0) {
                XT_EXPECT_EQ(t, min(bio_whole_page_room(b), c.n), c.room);
                got[k] = bio_add_whole_pages(b, pages, c.n);
            } else {
                got[k] = 0;
                while (got[k] < c.n && bio_add_page(b, pages[got[k]], PAGE_SIZE, 0) == (int)PAGE_SIZE)
                    got[k]++;
            }
            twin[k] = b;
        }
        bio *a = twin[0], *b = twin[1];
        XT_EXPECT_EQ(t, got[0], c.taken);
        XT_EXPECT_EQ(t, got[1], c.taken);
        XT_EXPECT_EQ(t, a->io_vec_count, b->io_vec_count);
        XT_EXPECT_EQ(t, a->io_size, b->io_size);
        if (bio_flagged(a, IOF_SEG_VALID)) {
            blk_recount_segments(f.q(), b);
            // The sizes are kept by the whole pages' count, not by
            // bio_add_page.
            if (c.room) {
                XT_EXPECT_EQ(t, a->io_front_seg_size, b->io_front_seg_size);
                XT_EXPECT_EQ(t, a->io_back_seg_size, b->io_back_seg_size);
            }
        }
        XT_EXPECT_EQ(t, a->io_phys_segments, b->io_phys_segments);
        XT_EXPECT_EQ(t, bio_flagged(a, IOF_SEG_VALID), bio_flagged(b, IOF_SEG_VALID));
        int same = 0;
        for (unsigned i = 0; i < a->io_vec_count; i++)
            same += a->io_vecs[i].bv_page == b->io_vecs[i].bv_page &&
                    a->io_vecs[i].bv_len == b->io_vecs[i].bv_len &&
                    a->io_vecs[i].bv_offset == b->io_vecs[i].bv_offset;
        XT_EXPECT_EQ(t, same, (int)a->io_vec_count);
        bio_put(a);
        bio_put(b);
        blk_queue_merge_bvec(f.q(), nullptr);
    }
    __free_pages(pp, 3);
    __free_page(lone);
}

// Whole pages counted into segments as they go in, over one call or two,
// after a first section or none, equal the block layer's count of the same
// vectors: runs of following frames fused up to the largest segment; a
// queue whose count has other rules (no clustering, a boundary mask)
// leaves the count to it.
static void bio_add_whole_pages_segments(xtest *t) {
    static const struct {
        signed char order[8]; // pages of an order-3 block, -1 ending
        unsigned split;       // pages in the first call, the rest in a second
        unsigned max_seg;     // 0: the queue's own
        bool no_cluster;
        unsigned long boundary; // 0: the queue's own
        u32 segs;               // 0: left to the count at submission
        u32 first_off;          // 0: none; else page 0 from here to its end first, by bio_add_page
    } cases[] = {
        { { 0, 1, 2, 3, 4, 5, 6, 7 }, 8, 0, false, 0, 1, 0 },
        { { 0, 1, 2, 3, 4, 5, 6, 7 }, 3, 0, false, 0, 1, 0 },
        { { 0, 1, 2, 3, 4, 5, 6, 7 }, 5, 3 * 4096, false, 0, 3, 0 },
        { { 0, 1, 2, 3, 4, 5, 6, 7 }, 8, 4096, false, 0, 8, 0 },
        { { 0, 1, 2, 5, 6, 3, 4, 7 }, 4, 0, false, 0, 4, 0 },
        { { 7, 6, 5, 4, 3, 2, 1, 0 }, 2, 0, false, 0, 8, 0 },
        { { 1, 2, 3, 4, -1 }, 2, 0, false, 0, 1, 3072 },
        { { 1, 2, 3, 4, -1 }, 4, 3 * 4096, false, 0, 2, 3072 },
        { { 2, 3, -1 }, 2, 0, false, 0, 2, 1024 },
        { { 0, 1, 2, 3, 5, 6, 7, -1 }, 7, 2 * 4096, false, 0, 4, 0 },
        { { 0, 1, 2, 4, 6, -1 }, 2, 0, false, 0, 3, 0 },
        { { 1, 3, 5, -1 }, 3, 0, false, 0, 3, 3072 },
        { { 0, 1, 2, 3, -1 }, 2, 0, true, 0, 0, 0 },
        { { 0, 1, 2, 3, -1 }, 4, 0, false, 0x3fff, 0, 0 },
    };
    page *pp = alloc_pages(GFP_KERNEL, 3);
    XT_ASSERT(t, pp);
    for (const auto &c : cases) {
        td_fixture f(td_config(4096));
        XT_ASSERT(t, f.ok);
        if (c.max_seg)
            blk_queue_max_segment_size(f.q(), c.max_seg);
        if (c.no_cluster)
            f.q()->limits.cluster = 0;
        if (c.boundary)
            blk_queue_segment_boundary(f.q(), c.boundary);
        page *pages[8];
        unsigned n = 0;
        while (n < 8 && c.order[n] >= 0) {
            pages[n] = pp + c.order[n];
            n++;
        }
        bio *a = bio_alloc(GFP_KERNEL, 8), *b = bio_alloc(GFP_KERNEL, 8);
        XT_ASSERT(t, a && b);
        a->io_dev = b->io_dev = f.bdev();
        if (c.first_off) {
            XT_EXPECT_EQ(t, bio_add_page(a, pp, PAGE_SIZE - c.first_off, c.first_off), (int)(PAGE_SIZE - c.first_off));
            XT_EXPECT_EQ(t, bio_add_page(b, pp, PAGE_SIZE - c.first_off, c.first_off), (int)(PAGE_SIZE - c.first_off));
        }
        unsigned split = min(c.split, n);
        XT_EXPECT_EQ(t, bio_add_whole_pages(a, pages, split), split);
        XT_EXPECT_EQ(t, bio_add_whole_pages(a, pages + split, n - split), n - split);
        for (unsigned i = 0; i < n; i++)
            XT_EXPECT_EQ(t, bio_add_page(b, pages[i], PAGE_SIZE, 0), (int)PAGE_SIZE);
        XT_EXPECT_EQ(t, bio_flagged(a, IOF_SEG_VALID) != 0, c.segs != 0);
        if (c.segs) {
            XT_EXPECT_EQ(t, a->io_phys_segments, c.segs);
            blk_recount_segments(f.q(), b);
            XT_EXPECT_EQ(t, b->io_phys_segments, c.segs);
            XT_EXPECT_EQ(t, a->io_front_seg_size, b->io_front_seg_size);
            XT_EXPECT_EQ(t, a->io_back_seg_size, b->io_back_seg_size);
        }
        bio_put(a);
        bio_put(b);
    }
    __free_pages(pp, 3);
}

static void bio_nr_vecs(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    struct {
        unsigned max_sectors;
        unsigned short phys, hw;
        int nr;
    } cases[] = { { 128, 128, 128, 16 }, { 20, 128, 128, 3 }, { 1024, 12, 128, 12 }, { 1024, 128, 7, 7 } };
    for (auto &c : cases) {
        blk_queue_max_sectors(f.q(), c.max_sectors);
        blk_queue_max_phys_segments(f.q(), c.phys);
        blk_queue_max_hw_segments(f.q(), c.hw);
        XT_EXPECT_EQ(t, bio_get_nr_vecs(f.bdev()), c.nr);
    }
}

static void bio_split_halves(xtest *t) {
    bio_cache_counts before;
    // Both orders of the halves' completions, each with an error in one or both.
    struct {
        int err1, err2;
        bool second_first;
        int seen;
    } cases[] = { { 0, 0, false, 0 },     { -EIO, 0, false, -EIO },        { 0, -ENOSPC, true, -ENOSPC },
                  { -EIO, -ENOSPC, false, -ENOSPC }, { -EIO, -ENOSPC, true, -EIO } };
    for (auto &c : cases) {
        page *p = alloc_page(GFP_KERNEL);
        bio *src = bio_alloc(GFP_KERNEL, 1);
        src->io_sector = 100;
        src->io_vecs[0] = { p, 4096, 0 };
        src->io_vec_count = 1;
        src->io_size = 4096;
        endio_seen s = {};
        src->io_done = endio_record;
        src->io_owner_data = &s;
        bio_pair *bp = bio_split(src, 3);
        XT_ASSERT(t, bp);
        XT_EXPECT_EQ(t, bp->bio1.io_size, 1536u);
        XT_EXPECT_EQ(t, bp->bio2.io_size, 2560u);
        XT_EXPECT_EQ(t, bp->bio1.io_sector, 100ull);
        XT_EXPECT_EQ(t, bp->bio2.io_sector, 103ull);
        XT_EXPECT_EQ(t, bp->bv2.bv_offset, 1536u);
        XT_EXPECT_EQ(t, bp->bv2.bv_len, 2560u);
        XT_EXPECT_EQ(t, bp->bio2.io_vec_capacity, 1u);
        if (c.second_first) {
            bio_endio(&bp->bio2, c.err2);
            bio_endio(&bp->bio1, c.err1);
        } else {
            bio_endio(&bp->bio1, c.err1);
            bio_endio(&bp->bio2, c.err2);
        }
        XT_EXPECT_EQ(t, s.calls, 0);
        bio_pair_release(bp);
        XT_EXPECT_EQ(t, s.calls, 1);
        XT_EXPECT_EQ(t, s.error, c.seen);
        bio_put(src);
        __free_page(p);
    }
    before.expect_same(t);
}

static void bioset_shared_cache(xtest *t) {
    bioset *a = bioset_create(4, 64);
    bioset *b = bioset_create(2, 64);
    bioset *c = bioset_create(2, 128);
    XT_ASSERT(t, a && b && c);
    XT_EXPECT(t, a->slab == b->slab);
    XT_EXPECT(t, a->slab != c->slab);
    XT_EXPECT(t, a->slab != common_bioset->slab);
    bio *x = bio_alloc_bioset(GFP_KERNEL, 200, a);
    XT_ASSERT(t, x);
    XT_EXPECT_EQ(t, x->io_flags >> IOF_POOL_SHIFT, 5u);
    bio_free(x, a);
    bioset_free(a);
    // The cache stays for the other set.
    x = bio_alloc_bioset(GFP_KERNEL, 2, b);
    XT_ASSERT(t, x);
    XT_EXPECT_EQ(t, x->io_vec_capacity, 4u);
    bio_free(x, b);
    bioset_free(b);
    bioset_free(c);
    // Both entries are empty again: a new set reuses the first ("bio-1",
    // which the console shows twice).
    bioset *d = bioset_create(2, 32);
    XT_ASSERT(t, d);
    bioset_free(d);
}

static void bio_kern_mappings(xtest *t) {
    bio_cache_counts before;
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    u8 *buf = (u8 *)kmalloc(8192, GFP_KERNEL);
    for (int i = 0; i < 3 * 1024; i++)
        buf[i] = (u8)(i * 13 + 1);

    // A direct mapping written, then a copied one read back.
    bio *b = bio_map_kern(f.q(), buf, 3 * 1024, GFP_KERNEL);
    XT_ASSERT(t, !IS_ERR(b));
    b->io_dev = f.bdev();
    b->io_sector = 40;
    XT_EXPECT_EQ(t, td_submit_wait(b, IOF_WRITE, nullptr), 0);
    bio_put(b);
    u8 check[3 * 1024];
    td_peek(&f.d, 40, check, sizeof(check));
    XT_EXPECT(t, !memcmp(check, buf, sizeof(check)));

    u8 *back = (u8 *)kzalloc(3 * 1024, GFP_KERNEL);
    b = bio_copy_kern(f.q(), back, 3 * 1024, GFP_KERNEL, 1);
    XT_ASSERT(t, !IS_ERR(b));
    XT_EXPECT(t, !bio_data_dir_write(b));
    b->io_dev = f.bdev();
    b->io_sector = 40;
    endio_wait w;
    w.wrap(b);
    submit_bio(0, b);
    w.wait();
    XT_EXPECT(t, !memcmp(back, buf, 3 * 1024));

    // A copied write at another place.
    b = bio_copy_kern(f.q(), buf, 1024, GFP_KERNEL, 0);
    XT_ASSERT(t, !IS_ERR(b));
    XT_EXPECT(t, bio_data_dir_write(b));
    b->io_dev = f.bdev();
    b->io_sector = 80;
    w.wrap(b);
    submit_bio(IOF_WRITE, b);
    w.wait();
    td_peek(&f.d, 80, check, 1024);
    XT_EXPECT(t, !memcmp(check, buf, 1024));

    // More than the queue takes whole: no partial mapping.
    blk_queue_max_phys_segments(f.q(), 1);
    XT_EXPECT_EQ(t, PTR_ERR(bio_map_kern(f.q(), buf, 6 * 1024, GFP_KERNEL)), -EINVAL);
    kfree(buf);
    kfree(back);
    before.expect_same(t);
}

static void bio_map_user_refusals(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blk_queue_dma_alignment(f.q(), 3);
    iovec iov[2] = { { (void *)0x10000002, 512 }, { (void *)0x10001000, 512 } };
    XT_EXPECT_EQ(t, PTR_ERR(bio_map_user_vectors(f.q(), f.bdev(), iov, 2, 0, GFP_KERNEL)), -EINVAL);
    // Without a queue the mask is 511.
    iov[0].iov_base = (void *)0x10000004;
    XT_EXPECT_EQ(t, PTR_ERR(bio_map_user_vectors(nullptr, f.bdev(), iov, 1, 0, GFP_KERNEL)), -EINVAL);
    XT_EXPECT_EQ(t, PTR_ERR(bio_map_user_vectors(f.q(), f.bdev(), iov, 0, 0, GFP_KERNEL)), -EINVAL);
    iovec empty = { (void *)0x10000000, 0 };
    XT_EXPECT_EQ(t, PTR_ERR(bio_map_user_vectors(f.q(), f.bdev(), &empty, 1, 0, GFP_KERNEL)), -EINVAL);
    iovec wraps = { (void *)0xfffff000, 0x2000 };
    XT_EXPECT_EQ(t, PTR_ERR(bio_map_user_vectors(f.q(), f.bdev(), &wraps, 1, 0, GFP_KERNEL)), -EINVAL);
    XT_EXPECT_EQ(t, PTR_ERR(bio_copy_user_vectors(f.q(), nullptr, &wraps, 1, 0, GFP_KERNEL)), -EINVAL);
}

static void bio_zero_fill_and_offsets(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    page *p[3];
    bio *b = bio_alloc(GFP_KERNEL, 3);
    b->io_dev = f.bdev();
    for (int i = 0; i < 3; i++) {
        p[i] = alloc_page(GFP_KERNEL);
        memset(page_address(p[i]), 0xa5, PAGE_SIZE);
        XT_EXPECT_EQ(t, bio_add_page(b, p[i], 2048, 1024), 2048);
    }
    // From the current segment on.
    b->io_vec_index = 1;
    zero_fill_bio(b);
    u8 *d0 = (u8 *)page_address(p[0]), *d1 = (u8 *)page_address(p[1]);
    XT_EXPECT_EQ(t, d0[1024], 0xa5);
    XT_EXPECT_EQ(t, d1[1023], 0xa5);
    XT_EXPECT_EQ(t, d1[1024], 0);
    XT_EXPECT_EQ(t, d1[3071], 0);
    XT_EXPECT_EQ(t, d1[3072], 0xa5);

    b->io_vec_index = 0;
    blk_queue_logical_block_size(f.q(), 1024);
    struct {
        unsigned short index;
        unsigned offset;
        int sectors;
    } cases[] = { { 0, 1024, 0 }, { 0, 3072, 2 }, { 0, 512, 0 } };
    b->io_vec_index = 3;
    // Past the current index: the last segment, after the two before it.
    XT_EXPECT_EQ(t, bio_sector_offset(b, 3, 2048), 5);
    b->io_vec_index = 2;
    for (auto &c : cases)
        XT_EXPECT_EQ(t, bio_sector_offset(b, c.index, c.offset), c.sectors);
    XT_EXPECT_EQ(t, bio_sector_offset(b, 1, 2048), 3);
    for (int i = 0; i < 3; i++)
        __free_page(p[i]);
    bio_put(b);
}

static void bio_deferred_dirty(xtest *t) {
    page *clean = alloc_page(GFP_KERNEL), *dirty = alloc_page(GFP_KERNEL);
    SetPageDirty(dirty);
    get_page(clean);
    get_page(dirty);
    bio *b = bio_alloc(GFP_KERNEL, 2);
    b->io_vecs[0] = { clean, 4096, 0 };
    b->io_vecs[1] = { dirty, 4096, 0 };
    b->io_vec_count = 2;
    bio_recheck_dirty_pages(b);
    // The dirty page is let go at once, the clean one after the work.
    XT_EXPECT_EQ(t, page_count(dirty), 1);
    flush_scheduled_work();
    XT_EXPECT(t, PageDirty(clean));
    XT_EXPECT_EQ(t, page_count(clean), 1);
    ClearPageDirty(clean);
    ClearPageDirty(dirty);
    __free_page(clean);
    __free_page(dirty);
}

XTEST_SUITE(fs_bio, XTEST_CASE(bio_alloc_counts), XTEST_CASE(bio_alloc_recycled_clean), XTEST_CASE(bio_kmalloc_limits), XTEST_CASE(bio_endio_status),
            XTEST_CASE(bio_add_page_limits), XTEST_CASE(bio_add_page_adjacency),
            XTEST_CASE(bio_add_page_merge_fn), XTEST_CASE(bio_add_whole_pages_limits),
            XTEST_CASE(bio_add_whole_pages_segments),
            XTEST_CASE(bio_nr_vecs), XTEST_CASE(bio_split_halves),
            XTEST_CASE(bioset_shared_cache), XTEST_CASE(bio_kern_mappings), XTEST_CASE(bio_map_user_refusals),
            XTEST_CASE(bio_zero_fill_and_offsets), XTEST_CASE(bio_deferred_dirty));
