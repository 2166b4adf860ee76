// Bios: allocation from bio sets with their cached vector arrays,
// references and completion, adding pages under a queue's limits, cloning,
// splitting, mapping user and kernel memory for pass-through commands, and
// the deferred dirtying of pages read by direct I/O.
#include <xumel/bio.h>
#include <xumel/bio_fast.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mempool.h>
#include <xumel/mutex.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/uio.h>
#include <xumel/workqueue.h>

#include <asm/leaf_branch.h>

#include "fs_internal.h"

bioset *common_bioset;
EXPORT_KSYM(common_bioset);

struct biovec_slab {
    int capacity;
    const char *name;
    kmem_cache *slab;
};

// The vector pools by index; 0 and 1 are served inline.
static biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
    { 1, "biovec-1", nullptr },    { 4, "biovec-4", nullptr },
    { 16, "biovec-16", nullptr },  { 64, "biovec-64", nullptr },
    { 128, "biovec-128", nullptr }, { 256, "biovec-256", nullptr },
};
#define BIOVEC_MAX_IDX (BIOVEC_NR_POOLS - 1)

// Bio sets of one object size share a cache. The cache keeps a pointer to
// its name, so the name lives outside the table, which moves as it grows.
struct bio_slab {
    kmem_cache *slab;
    unsigned int refs;
    unsigned int size;
    char *name;
};

static DEFINE_MUTEX(bio_slab_lock);
static bio_slab *bio_slabs;
static unsigned int bio_slab_nr, bio_slab_max;

static mempool *bio_split_pool;

static inline biovec *bio_inline_vecs(bio *b) { return (biovec *)(b + 1); }

// The record made field by field, without a call to clear it first: every
// field has its store here.
static_assert(sizeof(bio) == 72, "a field added to the bio needs its initial value below");
static inline void bio_init_fields(bio *b, u32 flags, biovec *vecs, u32 capacity, bio_destructor_t *release) {
    b->io_sector = 0;
    b->io_next = nullptr;
    b->io_dev = nullptr;
    b->io_flags = flags;
    b->io_rw = 0;
    b->io_vec_count = 0;
    b->io_vec_index = 0;
    b->io_phys_segments = 0;
    b->io_size = 0;
    b->io_front_seg_size = 0;
    b->io_back_seg_size = 0;
    b->io_vec_capacity = capacity;
    b->io_completion_cpu = -1;
    atomic_set(&b->io_refs, 1);
    b->io_vecs = vecs;
    b->io_done = nullptr;
    b->io_owner_data = nullptr;
    b->io_release = release;
}

extern "C" void bio_init(bio *b) { bio_init_fields(b, IOF_UPTODATE, nullptr, 0, nullptr); }
EXPORT_KSYM(bio_init);

static inline unsigned bvec_pool_index(int count) {
    if (count <= 16)
        return 2;
    if (count <= 64)
        return 3;
    if (count <= 128)
        return 4;
    return 5;
}

// An array of more than the inline count; its pool index in *idx.
static biovec *biovec_array_alloc(gfp_t gfp, int count, unsigned *idx, bioset *bs) {
    *idx = bvec_pool_index(count);
    if (*idx == BIOVEC_MAX_IDX)
        return (biovec *)mempool_alloc(bs->bvec_pool, gfp);
    // The fixed caches are tried without waiting; a sleeper falls back to
    // the set's reserve of the largest size.
    gfp_t quick = (gfp & ~(__GFP_WAIT | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    biovec *v = (biovec *)kmem_cache_alloc_fast(bvec_slabs[*idx].slab, quick);
    if (v || !(gfp & __GFP_WAIT))
        return v;
    *idx = BIOVEC_MAX_IDX;
    return (biovec *)mempool_alloc(bs->bvec_pool, gfp);
}

// bio_alloc_bioset with the release function stored, in line in each of
// the two entry points.
static __always_inline bio *bio_alloc_from(gfp_t gfp, int count, bioset *bs, bio_destructor_t *release) {
    if (count < 0 || count > BIO_MAX_PAGES)
        return nullptr;
    void *p = mempool_alloc_fast(bs->bio_pool, gfp);
    if (!p)
        return nullptr;
    bio *b = (bio *)((char *)p + bs->front_pad);
    if (count <= BIO_INLINE_VECS) {
        bio_init_fields(b, IOF_UPTODATE | IOF_POOL_NONE << IOF_POOL_SHIFT, count ? bio_inline_vecs(b) : nullptr,
                        count ? BIO_INLINE_VECS : 0, release);
        return b;
    }
    unsigned pool;
    biovec *vecs = biovec_array_alloc(gfp, count, &pool, bs);
    if (!vecs) {
        mempool_free(p, bs->bio_pool);
        return nullptr;
    }
    bio_init_fields(b, IOF_UPTODATE | pool << IOF_POOL_SHIFT, vecs, (u32)bvec_slabs[pool].capacity, release);
    return b;
}

extern "C" bio *bio_alloc_bioset(gfp_t gfp, int count, bioset *bs) { return bio_alloc_from(gfp, count, bs, nullptr); }
EXPORT_KSYM(bio_alloc_bioset);

extern "C" void bio_free(bio *b, bioset *bs) {
    u32 idx = b->io_flags >> IOF_POOL_SHIFT;
    if (idx != IOF_POOL_NONE) {
        BUG_ON(idx > BIOVEC_MAX_IDX || idx < 2);
        if (idx == BIOVEC_MAX_IDX)
            mempool_free_fast(b->io_vecs, bs->bvec_pool);
        else
            kmem_cache_free_fast(bvec_slabs[idx].slab, b->io_vecs);
    }
    mempool_free_fast((char *)b - bs->front_pad, bs->bio_pool);
}
EXPORT_KSYM(bio_free);

// A leaf: a bio with its vector inline goes back through its pool's slab
// slot, when the pool's reserve is full, with no call and no frame; any
// other, or a slot that does not take it, on to bio_free or the slab's
// free.
extern "C" __noinline void bio_fs_destructor(bio *b) {
    bioset *bs = common_bioset;
    mempool *pool = bs->bio_pool;
    if (likely((b->io_flags >> IOF_POOL_SHIFT) == IOF_POOL_NONE &&
               READ_ONCE(pool->cur_count) >= pool->min_count && pool->free == mempool_free_slab)) {
        kmem_cache *s = (kmem_cache *)pool->pool_arg;
        void *x = (char *)b - bs->front_pad;
        page *p = compound_head(virt_to_page(x));
        unsigned long irq = arch_local_irq_save();
        if (likely(slab_slot_free(&s->cpu, p, x, irq)))
            return;
        LEAF_BRANCH4(kmem_cache_free_miss, s, x, p, irq);
    }
    LEAF_BRANCH2(bio_free, b, bs);
}

extern "C" bio *bio_alloc(gfp_t gfp, int count) {
    return bio_alloc_from(gfp, count, common_bioset, bio_fs_destructor);
}
EXPORT_KSYM(bio_alloc);

static void bio_kmalloc_destructor(bio *b) { kfree(b); }

extern "C" bio *bio_kmalloc(gfp_t gfp, int count) {
    if (count < 0 || count > BIO_KMALLOC_MAX)
        return nullptr;
    bio *b = (bio *)kmalloc(sizeof(bio) + (size_t)count * sizeof(biovec), gfp);
    if (!b)
        return nullptr;
    bio_init_fields(b, IOF_UPTODATE | IOF_POOL_NONE << IOF_POOL_SHIFT, count ? bio_inline_vecs(b) : nullptr,
                    (u32)count, bio_kmalloc_destructor);
    return b;
}
EXPORT_KSYM(bio_kmalloc);

// The release through the bio's pointer, out of bio_put's way.
extern "C" __noinline void bio_release_call(bio *b) { b->io_release(b); }

// A leaf: the last reference goes on to the release with no frame, the
// common set's by a direct branch.
extern "C" __noinline void bio_put(bio *b) {
    BUG_ON(!atomic_read(&b->io_refs));
    if (atomic_dec_and_test(&b->io_refs)) {
        b->io_next = nullptr;
        if (likely(b->io_release == bio_fs_destructor))
            LEAF_BRANCH1(bio_fs_destructor, b);
        LEAF_BRANCH1(bio_release_call, b);
    }
}
EXPORT_KSYM(bio_put);

extern "C" void bio_endio(bio *b, int error) {
    if (error)
        b->io_flags &= ~IOF_UPTODATE;
    else if (!bio_flagged(b, IOF_UPTODATE))
        error = -EIO;
    if (b->io_done)
        b->io_done(b, error);
}
EXPORT_KSYM(bio_endio);

extern "C" int bio_phys_segments(blkdev_queue *q, bio *b) { return __bio_phys_segments(q, b); }
EXPORT_KSYM(bio_phys_segments);

// The memory map is flat: frames in order are pages in order, so a's end
// meets b's start when the distance of their pages makes up the bytes
// between them. Compared modulo 2^32: two pages a multiple of 4 GiB apart
// may be taken as following, which only costs the bio a recount.
static inline bool bvec_follows(const biovec *a, const biovec *b) {
    return (u32)(b->bv_page - a->bv_page) << PAGE_SHIFT == a->bv_offset + a->bv_len - b->bv_offset;
}

// Whether the queue's merge function takes all of v at the bio's end, with
// done bytes of it already counted in the bio.
static __noinline bool bio_merge_fn_takes(blkdev_queue *q, bio *b, biovec *v, unsigned int done) {
    segment_merge_query query = { b->io_dev, b->io_sector, b->io_size - done, b->io_rw };
    return (unsigned)q->merge_bvec_fn(q, &query, v) >= v->bv_len;
}

// Whether the bio's segments, counted again, leave room for one more.
static __noinline bool bio_segments_room(blkdev_queue *q, bio *b) {
    blk_recount_segments(q, b);
    return b->io_phys_segments < q->limits.max_phys_segments && b->io_phys_segments < q->limits.max_hw_segments;
}

// Counts v, just stored at the bio's end, into the bio.
static inline void bio_count_new_vec(bio *b, const biovec *v, unsigned int len) {
    if (b->io_vec_count && bvec_follows(v - 1, v))
        b->io_flags &= ~IOF_SEG_VALID;
    b->io_vec_count++;
    b->io_phys_segments++;
    b->io_size += len;
}

static inline unsigned short bio_sector_limit(unsigned int sectors) {
    return sectors > 0xffff ? 0xffff : (unsigned short)sectors;
}

// Limits are taken as 16-bit sector counts, a larger one as the largest
// such count rather than its low half.
static int __bio_add_page(blkdev_queue *q, bio *b, page *p, unsigned int len, unsigned int offset,
                          unsigned short max_sectors) {
    if (unlikely(bio_flagged(b, IOF_CLONED)))
        return 0;
    if (((b->io_size + len) >> 9) > max_sectors)
        return 0;
    unsigned int n = b->io_vec_count;
    if (n > 0) {
        biovec *prev = &b->io_vecs[n - 1];
        if (p == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
            unsigned int old_len = prev->bv_len;
            prev->bv_len += len;
            if (unlikely(q->merge_bvec_fn) && !bio_merge_fn_takes(q, b, prev, old_len)) {
                prev->bv_len = old_len;
                return 0;
            }
            b->io_size += len;
            return (int)len;
        }
    }
    if (n >= b->io_vec_capacity)
        return 0;
    if (unlikely(b->io_phys_segments >= q->limits.max_phys_segments ||
                 b->io_phys_segments >= q->limits.max_hw_segments) &&
        !bio_segments_room(q, b))
        return 0;
    biovec *v = &b->io_vecs[n];
    v->bv_page = p;
    v->bv_len = len;
    v->bv_offset = offset;
    if (unlikely(q->merge_bvec_fn) && !bio_merge_fn_takes(q, b, v, 0)) {
        v->bv_page = nullptr;
        v->bv_len = v->bv_offset = 0;
        return 0;
    }
    bio_count_new_vec(b, v, len);
    return (int)len;
}

extern "C" int bio_add_pc_page(blkdev_queue *q, bio *b, page *p, unsigned int len, unsigned int offset) {
    return __bio_add_page(q, b, p, len, offset, bio_sector_limit(q->limits.max_hw_sectors));
}
EXPORT_KSYM(bio_add_pc_page);

extern "C" int bio_add_page(bio *b, page *p, unsigned int len, unsigned int offset) {
    // A bio is added to once its device is set.
    blkdev_queue *q = b->io_dev->bd_gendisk->queue;
    unsigned short max_sectors = bio_sector_limit(q->limits.max_sectors);
    unsigned int n = b->io_vec_count;
    // The common case, without calls: no merge function and room for the
    // size, a vector and a segment more; the rest takes the general path.
    if (likely(!q->merge_bvec_fn && !bio_flagged(b, IOF_CLONED) && ((b->io_size + len) >> 9) <= max_sectors &&
               n < b->io_vec_capacity && b->io_phys_segments < q->limits.max_phys_segments &&
               b->io_phys_segments < q->limits.max_hw_segments)) {
        bio_append_known(b, p, len, offset);
        return (int)len;
    }
    return __bio_add_page(q, b, p, len, offset, max_sectors);
}
EXPORT_KSYM(bio_add_page);

// The whole pages the bio takes at its end in bio_add_whole_pages's common
// case, with no call and no test left for one by one: 0 for a bio of a
// queue with a merge function, or a clone.
extern "C" unsigned bio_whole_page_room(const bio *b) {
    const blkdev_queue *q = b->io_dev->bd_gendisk->queue;
    if (unlikely(q->merge_bvec_fn || bio_flagged(b, IOF_CLONED)))
        return 0;
    // A page fits while the size with it stays below this.
    u32 size_end = ((u32)bio_sector_limit(q->limits.max_sectors) + 1) << 9;
    u32 segs = min((u32)q->limits.max_phys_segments, (u32)q->limits.max_hw_segments);
    unsigned fit = b->io_vec_capacity - b->io_vec_count;
    fit = min(fit, b->io_size < size_end ? (size_end - 1 - b->io_size) >> PAGE_SHIFT : 0u);
    return min(fit, b->io_phys_segments < segs ? segs - b->io_phys_segments : 0u);
}
EXPORT_KSYM(bio_whole_page_room);

// Whole pages added at the bio's end as bio_add_page would add them one by
// one, up to the first it refuses: the limits are tested once for as many
// as the common case takes, the rest go one by one. Known: the caller found
// room for all n with bio_whole_page_room, and none is tested again.
// The largest segment, for a queue that counts segments as
// blk_count_segments's plain case does (clustering, every page in reach, no
// boundary mask, every page below 4 GiB, where frames follow exactly when
// bvec_follows says so): following whole pages fuse into one segment up to
// that size. 0 for any other queue, whose bios are counted at submission.
static inline u32 whole_page_segment_max(const blkdev_queue *q) {
    if (!q->limits.cluster || q->limits.bounce_pfn < blk_highest_pfn ||
        blk_highest_pfn >= (1ul << (32 - PAGE_SHIFT)) - 1 || (u32)q->limits.seg_boundary_mask != ~0u)
        return 0;
    return q->limits.max_segment_size;
}

// Whole pages stored at v, the first (stored by the caller) and the fit - 1
// after it, and counted into the bio's segments as blk_count_segments
// counts them: following frames fuse into one segment up to seg_max.
// follows: the first page's frame follows the vector before. The leading
// run of following frames is stored by a loop that only tests them and
// counted at once: the last segment filled up to seg_max, then segments of
// seg_max. The first page that breaks the run starts a segment, which
// settles the first segment's size; each page after it joins or starts one.
static inline void bio_store_count_whole_pages(bio *b, biovec *v, page *const *pages, unsigned count, unsigned fit,
                                               bool follows, u32 seg_max) {
    u32 segs = 0, front = 0, back = 0;
    if (count == 1) {
        segs = 1;
        front = back = v[-1].bv_len;
    } else if (count) {
        segs = b->io_phys_segments;
        front = b->io_front_seg_size;
        back = b->io_back_seg_size;
    }
    page *prev = pages[0];
    unsigned i = 1;
#pragma clang loop unroll(disable)
    for (; i < fit; i++) {
        page *p = pages[i];
        if (p - prev != 1)
            break;
        v[i].bv_page = p;
        v[i].bv_len = PAGE_SIZE;
        v[i].bv_offset = 0;
        prev = p;
    }
    unsigned rest = i;
    if (follows && back < seg_max) {
        unsigned take = min(rest, (seg_max - back) >> PAGE_SHIFT);
        back += take << PAGE_SHIFT;
        rest -= take;
    }
    if (rest) {
        const unsigned per_seg = seg_max >> PAGE_SHIFT;
        const unsigned full = (rest - 1) / per_seg;
        if (segs == 1)
            front = back;
        else if (!segs)
            front = (full ? per_seg : rest) << PAGE_SHIFT;
        segs += full + 1;
        back = (rest - full * per_seg) << PAGE_SHIFT;
    }
    if (i < fit) {
        if (segs == 1)
            front = back;
        segs++;
        back = PAGE_SIZE;
        prev = pages[i];
        v[i].bv_page = prev;
        v[i].bv_len = PAGE_SIZE;
        v[i].bv_offset = 0;
#pragma clang loop unroll(disable)
        for (i++; i < fit; i++) {
            page *p = pages[i];
            v[i].bv_page = p;
            v[i].bv_len = PAGE_SIZE;
            v[i].bv_offset = 0;
            const u32 grown = back + PAGE_SIZE;
            const bool join = p - prev == 1 && grown <= seg_max;
            back = join ? grown : PAGE_SIZE;
            segs += !join;
            prev = p;
        }
    }
    if (segs == 1)
        front = back;
    b->io_phys_segments = segs;
    b->io_front_seg_size = front;
    b->io_back_seg_size = back;
    b->io_flags |= IOF_SEG_VALID;
}

template <bool Known>
__attribute__((always_inline)) static inline unsigned bio_add_whole_pages_in_line(bio *b, page *const *pages,
                                                                                  unsigned n) {
    unsigned done = 0;
    if (unsigned fit = Known ? n : min(n, bio_whole_page_room(b))) {
        unsigned count = b->io_vec_count;
        biovec *v = &b->io_vecs[count];
        page *prev = pages[0];
        v->bv_page = prev;
        v->bv_len = PAGE_SIZE;
        v->bv_offset = 0;
        const bool follows = count && bvec_follows(v - 1, v);
        const u32 seg_max = whole_page_segment_max(b->io_dev->bd_gendisk->queue);
        if (seg_max && (count <= 1 || (bio_flagged(b, IOF_SEG_VALID) && b->io_back_seg_size))) {
            // Counted as they go in, from a bio of at most one vector or a
            // valid count with its segment sizes: the count is left valid.
            bio_store_count_whole_pages(b, v, pages, count, fit, follows, seg_max);
        } else {
            // A whole page follows a whole page when its record is the next.
            unsigned breaks = 0;
#pragma clang loop unroll(disable)
            for (unsigned i = 1; i < fit; i++) {
                page *p = pages[i];
                v[i].bv_page = p;
                v[i].bv_len = PAGE_SIZE;
                v[i].bv_offset = 0;
                breaks += p - prev != 1;
                prev = p;
            }
            if (follows || breaks != fit - 1)
                b->io_flags &= ~IOF_SEG_VALID;
            b->io_phys_segments += fit;
        }
        done = fit;
        b->io_vec_count = (u16)(count + fit);
        b->io_size += fit << PAGE_SHIFT;
    }
    if (!Known)
        for (; done < n; done++)
            if (bio_add_page(b, pages[done], PAGE_SIZE, 0) != (int)PAGE_SIZE)
                break;
    return done;
}

extern "C" unsigned bio_add_whole_pages(bio *b, page *const *pages, unsigned n) {
    return bio_add_whole_pages_in_line<false>(b, pages, n);
}
EXPORT_KSYM(bio_add_whole_pages);

extern "C" void bio_append_whole_pages(bio *b, page *const *pages, unsigned n) {
    bio_add_whole_pages_in_line<true>(b, pages, n);
}
EXPORT_KSYM(bio_append_whole_pages);

extern "C" void __bio_clone(bio *dst, bio *src) {
    memcpy(dst->io_vecs, src->io_vecs, src->io_vec_capacity * sizeof(biovec));
    dst->io_sector = src->io_sector;
    dst->io_dev = src->io_dev;
    dst->io_flags |= IOF_CLONED;
    dst->io_rw = src->io_rw;
    dst->io_vec_count = src->io_vec_count;
    dst->io_vec_index = src->io_vec_index;
    dst->io_size = src->io_size;
}
EXPORT_KSYM(__bio_clone);

extern "C" bio *bio_clone(bio *src, gfp_t gfp) {
    bio *b = bio_alloc(gfp, (int)src->io_vec_capacity);
    if (b)
        __bio_clone(b, src);
    return b;
}
EXPORT_KSYM(bio_clone);

extern "C" int bio_get_nr_vecs(block_device *bdev) {
    blkdev_queue *q = bdev_get_queue(bdev);
    // The pages max_sectors reaches, a partial one counted.
    unsigned int sectors = q->limits.max_sectors;
    int nr = (int)((sectors >> (PAGE_SHIFT - 9)) + !!(sectors & ((PAGE_SIZE >> 9) - 1)));
    nr = min(nr, (int)q->limits.max_phys_segments);
    return min(nr, (int)q->limits.max_hw_segments);
}
EXPORT_KSYM(bio_get_nr_vecs);

extern "C" void zero_fill_bio(bio *b) {
    biovec *v;
    unsigned i;
    bio_for_each_segment(v, b, i) {
        irq_off_guard g;
        char *data = (char *)kmap_atomic(v->bv_page, km_bio_src_irq);
        memset(data + v->bv_offset, 0, v->bv_len);
        flush_dcache_page(v->bv_page);
        kunmap_atomic(data, km_bio_src_irq);
    }
}
EXPORT_KSYM(zero_fill_bio);

extern "C" int bio_sector_offset(bio *b, unsigned short index, unsigned int offset) {
    unsigned int block = queue_logical_block_size(bdev_get_queue(b->io_dev));
    if (index >= b->io_vec_index)
        index = (unsigned short)(b->io_vec_count - 1);
    int sectors = 0;
    for (unsigned i = 0; i < b->io_vec_count; i++) {
        biovec *v = &b->io_vecs[i];
        if (i == index) {
            if (offset > v->bv_offset)
                sectors += (int)((offset - v->bv_offset) / block);
            break;
        }
        sectors += (int)(v->bv_len / block);
    }
    return sectors;
}
EXPORT_KSYM(bio_sector_offset);

// Splitting.

extern "C" void bio_pair_release(bio_pair *bp) {
    if (atomic_dec_and_test(&bp->cnt)) {
        bio *master = (bio *)bp->bio1.io_owner_data;
        bio_endio(master, bp->error);
        mempool_free(bp, (mempool *)bp->bio2.io_owner_data);
    }
}
EXPORT_KSYM(bio_pair_release);

static void bio_pair_end(bio_pair *bp, int error) {
    if (error)
        bp->error = error;
    bio_pair_release(bp);
}

static void bio_pair_end_1(bio *b, int error) { bio_pair_end(container_of(b, bio_pair, bio1), error); }
static void bio_pair_end_2(bio *b, int error) { bio_pair_end(container_of(b, bio_pair, bio2), error); }

// The halves live in the pair: nothing to free when one is put.
static void bio_pair_half_release(bio *b) {}

static void bio_pair_half(bio *half, biovec *v, bio *src, bio_end_io_t *done, void *owner) {
    *half = *src;
    half->io_next = nullptr;
    atomic_set(&half->io_refs, 1);
    half->io_flags = (src->io_flags & ~(0xfu << IOF_POOL_SHIFT)) | IOF_POOL_NONE << IOF_POOL_SHIFT;
    *v = src->io_vecs[0];
    half->io_vecs = v;
    half->io_vec_capacity = 1;
    half->io_done = done;
    half->io_owner_data = owner;
    half->io_release = bio_pair_half_release;
}

extern "C" bio_pair *bio_split(bio *bi, int first_sectors) {
    bio_pair *bp = (bio_pair *)mempool_alloc(bio_split_pool, GFP_NOIO);
    if (!bp)
        return bp;
    BUG_ON(bi->io_vec_count != 1 || bi->io_vec_index != 0);
    atomic_set(&bp->cnt, 3);
    bp->error = 0;
    u32 first = (u32)first_sectors << 9;
    bio_pair_half(&bp->bio1, &bp->bv1, bi, bio_pair_end_1, bi);
    bio_pair_half(&bp->bio2, &bp->bv2, bi, bio_pair_end_2, bio_split_pool);
    bp->bio1.io_size = first;
    bp->bv1.bv_len = first;
    bp->bio2.io_sector += (u64)first_sectors;
    bp->bio2.io_size -= first;
    bp->bv2.bv_offset += first;
    bp->bv2.bv_len -= first;
    return bp;
}
EXPORT_KSYM(bio_split);

// Bio sets.

// The cache of objects of size bytes, shared by sets of that size; null
// when the table cannot grow or the cache cannot be made.
static kmem_cache *bio_find_or_create_slab(unsigned int size) {
    mutex_guard g(&bio_slab_lock);
    bio_slab *entry = nullptr;
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        bio_slab *bs = &bio_slabs[i];
        if (!bs->slab && !entry)
            entry = bs;
        else if (bs->slab && bs->size == size) {
            bs->refs++;
            return bs->slab;
        }
    }
    if (!entry) {
        if (bio_slab_nr == bio_slab_max) {
            unsigned new_max = bio_slab_max << 1;
            bio_slab *grown = (bio_slab *)krealloc(bio_slabs, new_max * sizeof(bio_slab), GFP_KERNEL);
            if (!grown)
                return nullptr;
            bio_slabs = grown;
            bio_slab_max = new_max;
        }
        entry = &bio_slabs[bio_slab_nr++];
        memset(entry, 0, sizeof(*entry));
    }
    unsigned idx = (unsigned)(entry - bio_slabs);
    char *name = (char *)kmalloc(8, GFP_KERNEL);
    if (!name)
        return nullptr;
    snprintf(name, 8, "bio-%d", idx);
    kmem_cache *slab = kmem_cache_create(name, size, 0, CACHE_HWCACHE_ALIGN, nullptr);
    if (!slab) {
        kfree(name);
        return nullptr;
    }
    printk("bio: create slab <%s> at %d\n", name, idx);
    entry->slab = slab;
    entry->name = name;
    entry->refs = 1;
    entry->size = size;
    return slab;
}

static void bio_put_slab(bioset *bs) {
    mutex_guard g(&bio_slab_lock);
    bio_slab *entry = nullptr;
    for (unsigned i = 0; i < bio_slab_nr; i++)
        if (bio_slabs[i].slab == bs->slab) {
            entry = &bio_slabs[i];
            break;
        }
    if (!entry) {
        printk(KERN_ERR "bio: unable to find slab!\n");
        WARN_ON(1);
        return;
    }
    WARN_ON(!entry->refs);
    if (entry->refs && --entry->refs)
        return;
    kmem_cache_destroy(entry->slab);
    kfree(entry->name);
    memset(entry, 0, sizeof(*entry));
}

extern "C" void bioset_free(bioset *bs) {
    if (bs->bio_pool)
        mempool_destroy(bs->bio_pool);
    if (bs->bvec_pool)
        mempool_destroy(bs->bvec_pool);
    if (bs->slab)
        bio_put_slab(bs);
    kfree(bs);
}
EXPORT_KSYM(bioset_free);

extern "C" bioset *bioset_create(unsigned int pool_size, unsigned int front_pad) {
    bioset *bs = (bioset *)kzalloc(sizeof(*bs), GFP_KERNEL);
    if (!bs)
        return nullptr;
    bs->front_pad = front_pad;
    bs->slab = bio_find_or_create_slab(front_pad + sizeof(bio) + BIO_INLINE_VECS * sizeof(biovec));
    if (!bs->slab) {
        kfree(bs);
        return nullptr;
    }
    bs->bio_pool = mempool_create((int)pool_size, mempool_alloc_slab, mempool_free_slab, bs->slab);
    if (bs->bio_pool)
        bs->bvec_pool = mempool_create((int)pool_size, mempool_alloc_slab, mempool_free_slab,
                                       bvec_slabs[BIOVEC_MAX_IDX].slab);
    if (!bs->bvec_pool) {
        bioset_free(bs);
        return nullptr;
    }
    return bs;
}
EXPORT_KSYM(bioset_create);

// Mapping user memory.

static inline unsigned long user_page_span(unsigned long uaddr, size_t len) {
    return ((uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (uaddr >> PAGE_SHIFT);
}

// The pages the vectors touch, or -EINVAL when an end wraps.
static long iovec_pages(const iovec *iov, int count) {
    long total = 0;
    for (int i = 0; i < count; i++) {
        unsigned long uaddr = (unsigned long)iov[i].iov_base;
        if (uaddr + iov[i].iov_len < uaddr || uaddr + iov[i].iov_len + PAGE_SIZE - 1 < uaddr)
            return -EINVAL;
        total += (long)user_page_span(uaddr, iov[i].iov_len);
    }
    return total;
}

extern "C" bio *bio_map_user_vectors(blkdev_queue *q, block_device *bdev, const iovec *iov, int count,
                                     int write_to_vm, gfp_t gfp) {
    if (count <= 0)
        return (bio *)ERR_PTR(-EINVAL);
    long nr_pages = iovec_pages(iov, count);
    if (nr_pages < 0)
        return (bio *)ERR_PTR(nr_pages);
    unsigned long align = q ? q->dma_alignment : 511;
    for (int i = 0; i < count; i++)
        if ((unsigned long)iov[i].iov_base & align)
            return (bio *)ERR_PTR(-EINVAL);
    if (!nr_pages || nr_pages > BIO_KMALLOC_MAX)
        return (bio *)ERR_PTR(nr_pages ? -ENOMEM : -EINVAL);
    bio *b = bio_kmalloc(gfp, (int)nr_pages);
    if (!b)
        return (bio *)ERR_PTR(-ENOMEM);
    page **pages = (page **)kzalloc((size_t)nr_pages * sizeof(page *), gfp);
    if (!pages) {
        bio_put(b);
        return (bio *)ERR_PTR(-ENOMEM);
    }
    int pinned_total = 0;
    for (int i = 0; i < count; i++) {
        unsigned long uaddr = (unsigned long)iov[i].iov_base;
        unsigned long len = iov[i].iov_len;
        int n = (int)user_page_span(uaddr, len);
        page **vp = pages + pinned_total;
        int got = get_user_pages_fast(uaddr, n, write_to_vm, vp);
        if (got < n) {
            for (int j = 0; j < max(got, 0); j++)
                put_page(vp[j]);
            for (unsigned j = 0; j < b->io_vec_count; j++)
                put_page(b->io_vecs[j].bv_page);
            kfree(pages);
            bio_put(b);
            return (bio *)ERR_PTR(-EFAULT);
        }
        unsigned offset = (unsigned)(uaddr & ~PAGE_MASK);
        int j = 0;
        for (; j < n && len; j++) {
            unsigned bytes = min((unsigned long)(PAGE_SIZE - offset), len);
            if (bio_add_pc_page(q, b, vp[j], bytes, offset) < (int)bytes)
                break;
            len -= bytes;
            offset = 0;
        }
        // What did not fit goes back.
        for (; j < n; j++)
            put_page(vp[j]);
        pinned_total += n;
    }
    kfree(pages);
    if (!write_to_vm)
        b->io_rw |= IOF_WRITE;
    b->io_dev = bdev;
    b->io_flags |= IOF_USER_MAPPED;
    // Survives its completion until bio_unmap_user.
    bio_get(b);
    return b;
}
EXPORT_KSYM(bio_map_user_vectors);

extern "C" bio *bio_map_user(blkdev_queue *q, block_device *bdev, unsigned long uaddr, unsigned int len,
                             int write_to_vm, gfp_t gfp) {
    iovec iov = { (void *)uaddr, len };
    return bio_map_user_vectors(q, bdev, &iov, 1, write_to_vm, gfp);
}
EXPORT_KSYM(bio_map_user);

extern "C" void bio_unmap_user(bio *b) {
    biovec *v;
    unsigned i;
    for (i = 0, v = b->io_vecs; i < b->io_vec_count; i++, v++) {
        if (!bio_data_dir_write(b))
            set_page_dirty_lock(v->bv_page);
        put_page(v->bv_page);
    }
    bio_put(b);
    bio_put(b);
}
EXPORT_KSYM(bio_unmap_user);

// Copying through bounce pages: what the bio needs to copy back and free.
struct bio_copy_record {
    biovec *vecs;
    iovec *iov;
    int iov_count;
    int owns_pages;
};

static bio_copy_record *bio_copy_record_alloc(int vecs, int iov_count, gfp_t gfp) {
    if (iov_count > BIO_KMALLOC_MAX)
        return nullptr;
    size_t bytes = sizeof(bio_copy_record) + (size_t)vecs * sizeof(biovec) + (size_t)iov_count * sizeof(iovec);
    bio_copy_record *r = (bio_copy_record *)kmalloc(bytes, gfp);
    if (!r)
        return nullptr;
    r->iov = (iovec *)(r + 1);
    r->vecs = (biovec *)(r->iov + iov_count);
    r->iov_count = iov_count;
    return r;
}

// Copies between the pages and the user vectors (to_user: from the pages);
// frees owned pages when asked. After a fault it only walks on, freeing.
static int bio_copy_segments(bio *b, const biovec *lens, const iovec *iov, int iov_count, int to_user,
                             int free_pages) {
    int ret = 0;
    int iov_idx = 0;
    size_t iov_off = 0;
    biovec *v;
    unsigned i;
    for (i = 0, v = b->io_vecs; i < b->io_vec_count; i++, v++) {
        char *addr = (char *)page_address(v->bv_page);
        unsigned seg_len = lens[i].bv_len;
        unsigned done = 0;
        while (seg_len && iov_idx < iov_count) {
            size_t room = iov[iov_idx].iov_len - iov_off;
            unsigned bytes = (unsigned)min((size_t)seg_len, room);
            char *ubuf = (char *)iov[iov_idx].iov_base + iov_off;
            if (!ret) {
                unsigned long left = to_user ? copy_to_user(ubuf, addr + lens[i].bv_offset + done, bytes)
                                             : copy_from_user(addr + lens[i].bv_offset + done, ubuf, bytes);
                if (left)
                    ret = -EFAULT;
            }
            seg_len -= bytes;
            done += bytes;
            iov_off += bytes;
            if (iov_off == iov[iov_idx].iov_len) {
                iov_idx++;
                iov_off = 0;
            }
        }
        if (free_pages)
            __free_page(v->bv_page);
    }
    return ret;
}

extern "C" int bio_uncopy_user(bio *b) {
    bio_copy_record *r = (bio_copy_record *)b->io_owner_data;
    int ret = 0;
    if (!bio_flagged(b, IOF_NULL_MAPPED))
        ret = bio_copy_segments(b, r->vecs, r->iov, r->iov_count, !bio_data_dir_write(b), r->owns_pages);
    else if (r->owns_pages)
        bio_copy_segments(b, r->vecs, r->iov, 0, 0, 1);
    kfree(r);
    bio_put(b);
    return ret;
}
EXPORT_KSYM(bio_uncopy_user);

extern "C" bio *bio_copy_user_vectors(blkdev_queue *q, rq_map_data *map, const iovec *iov, int count,
                                      int write_to_vm, gfp_t gfp) {
    if (count > BIO_KMALLOC_MAX)
        return (bio *)ERR_PTR(-ENOMEM);
    long nr_pages = iovec_pages(iov, count);
    if (nr_pages < 0)
        return (bio *)ERR_PTR(nr_pages);
    size_t len = 0;
    for (int i = 0; i < count; i++)
        len += iov[i].iov_len;
    if (map && (map->offset & ~PAGE_MASK))
        nr_pages++;
    if (nr_pages > BIO_KMALLOC_MAX)
        return (bio *)ERR_PTR(-ENOMEM);
    bio_copy_record *r = bio_copy_record_alloc((int)nr_pages, count, gfp);
    if (!r)
        return (bio *)ERR_PTR(-ENOMEM);
    bio *b = bio_kmalloc(gfp, (int)nr_pages);
    if (!b) {
        kfree(r);
        return (bio *)ERR_PTR(-ENOMEM);
    }
    if (!write_to_vm)
        b->io_rw |= IOF_WRITE;
    int ret = 0;
    unsigned offset = map ? (unsigned)(map->offset & ~PAGE_MASK) : 0;
    int i = map ? (int)(map->offset / PAGE_SIZE) : 0;
    while (len) {
        unsigned bytes = (unsigned)min((size_t)(PAGE_SIZE - offset), len);
        page *p;
        if (map) {
            int per_entry = 1 << map->page_order;
            if (i == map->nr_entries * per_entry) {
                ret = -ENOMEM;
                break;
            }
            p = map->pages[i / per_entry] + (i % per_entry);
            i++;
        } else {
            p = alloc_page(q->bounce_gfp | gfp);
            if (!p) {
                ret = -ENOMEM;
                break;
            }
        }
        if (bio_add_pc_page(q, b, p, bytes, offset) < (int)bytes) {
            if (!map)
                __free_page(p);
            break;
        }
        len -= bytes;
        offset = 0;
    }
    memcpy(r->vecs, b->io_vecs, b->io_vec_count * sizeof(biovec));
    memcpy(r->iov, iov, (size_t)count * sizeof(iovec));
    r->owns_pages = !map;
    if (!ret && ((!write_to_vm && !(map && map->null_mapped)) || (map && map->from_user)))
        ret = bio_copy_segments(b, r->vecs, r->iov, count, 0, 0);
    if (ret) {
        if (!map)
            for (unsigned j = 0; j < b->io_vec_count; j++)
                __free_page(b->io_vecs[j].bv_page);
        bio_put(b);
        kfree(r);
        return (bio *)ERR_PTR(ret);
    }
    b->io_owner_data = r;
    return b;
}
EXPORT_KSYM(bio_copy_user_vectors);

extern "C" bio *bio_copy_user(blkdev_queue *q, rq_map_data *map, unsigned long uaddr, unsigned int len,
                              int write_to_vm, gfp_t gfp) {
    iovec iov = { (void *)uaddr, len };
    return bio_copy_user_vectors(q, map, &iov, 1, write_to_vm, gfp);
}
EXPORT_KSYM(bio_copy_user);

// Mapping kernel memory.

static void bio_map_kern_endio(bio *b, int error) { bio_put(b); }

extern "C" bio *bio_map_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp) {
    unsigned long kaddr = (unsigned long)data;
    int nr_pages = (int)user_page_span(kaddr, len);
    bio *b = bio_kmalloc(gfp, nr_pages);
    if (!b)
        return (bio *)ERR_PTR(-ENOMEM);
    unsigned offset = (unsigned)(kaddr & ~PAGE_MASK);
    for (int i = 0; i < nr_pages && len; i++) {
        unsigned bytes = min((unsigned)(PAGE_SIZE - offset), len);
        if (bio_add_pc_page(q, b, virt_to_page(data), bytes, offset) < (int)bytes)
            break;
        data = (char *)data + bytes;
        len -= bytes;
        offset = 0;
    }
    if (len) {
        bio_put(b);
        return (bio *)ERR_PTR(-EINVAL);
    }
    b->io_done = bio_map_kern_endio;
    return b;
}
EXPORT_KSYM(bio_map_kern);

// A read's data goes back to the kernel buffer whatever the status.
static void bio_copy_kern_endio(bio *b, int error) {
    bio_copy_record *r = (bio_copy_record *)b->io_owner_data;
    char *p = (char *)r->iov[0].iov_base;
    biovec *v;
    unsigned i;
    for (i = 0, v = b->io_vecs; i < b->io_vec_count; i++, v++) {
        if (!bio_data_dir_write(b))
            memcpy(p, (char *)page_address(v->bv_page) + v->bv_offset, v->bv_len);
        __free_page(v->bv_page);
        p += v->bv_len;
    }
    kfree(r);
    bio_put(b);
}

extern "C" bio *bio_copy_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp, int reading) {
    bio *b = bio_copy_user(q, nullptr, (unsigned long)data, len, 1, gfp);
    if (IS_ERR(b))
        return b;
    if (!reading) {
        char *p = (char *)data;
        biovec *v;
        unsigned i;
        for (i = 0, v = b->io_vecs; i < b->io_vec_count; i++, v++) {
            memcpy((char *)page_address(v->bv_page) + v->bv_offset, p, v->bv_len);
            p += v->bv_len;
        }
        b->io_rw |= IOF_WRITE;
    }
    b->io_done = bio_copy_kern_endio;
    return b;
}
EXPORT_KSYM(bio_copy_kern);

// Deferred dirtying.

extern "C" void bio_dirty_all_pages(bio *b) {
    for (unsigned i = 0; i < b->io_vec_count; i++) {
        page *p = b->io_vecs[i].bv_page;
        if (p && !PageHead(p) && !PageTail(p))
            set_page_dirty_lock(p);
    }
}
EXPORT_KSYM(bio_dirty_all_pages);

static void bio_release_pages(bio *b) {
    for (unsigned i = 0; i < b->io_vec_count; i++)
        if (b->io_vecs[i].bv_page)
            put_page(b->io_vecs[i].bv_page);
}

static DEFINE_SPINLOCK(bio_dirty_lock);
static bio *bio_dirty_list; // linked through io_owner_data

static void bio_dirty_fn(work_item *work) {
    bio *b;
    {
        irq_spin_guard g(&bio_dirty_lock);
        b = bio_dirty_list;
        bio_dirty_list = nullptr;
    }
    while (b) {
        bio *next = (bio *)b->io_owner_data;
        bio_dirty_all_pages(b);
        bio_release_pages(b);
        bio_put(b);
        b = next;
    }
}
static DECLARE_WORK(bio_deferred_dirty_work, bio_dirty_fn);

extern "C" void bio_recheck_dirty_pages(bio *b) {
    int left = 0;
    for (unsigned i = 0; i < b->io_vec_count; i++) {
        page *p = b->io_vecs[i].bv_page;
        if (PageDirty(p) || PageHead(p) || PageTail(p)) {
            put_page(p);
            b->io_vecs[i].bv_page = nullptr;
        } else {
            left++;
        }
    }
    if (!left) {
        bio_put(b);
        return;
    }
    {
        irq_spin_guard g(&bio_dirty_lock);
        b->io_owner_data = bio_dirty_list;
        bio_dirty_list = b;
    }
    schedule_work(&bio_deferred_dirty_work);
}
EXPORT_KSYM(bio_recheck_dirty_pages);

static int __init bio_subsystem_setup(void) {
    bio_slab_max = 2;
    bio_slabs = (bio_slab *)kzalloc(bio_slab_max * sizeof(bio_slab), GFP_KERNEL);
    if (!bio_slabs)
        panic("bio: can't allocate bios\n");
    for (int i = 2; i < BIOVEC_NR_POOLS; i++)
        bvec_slabs[i].slab = kmem_cache_create(bvec_slabs[i].name, bvec_slabs[i].capacity * sizeof(biovec),
                                               0, CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    common_bioset = bioset_create(2, COMMON_BIOSET_FRONT_PAD);
    if (!common_bioset)
        panic("bio: can't allocate bios\n");
    // What the in-line take and give of xumel/bio_fast.h rely on.
    BUG_ON(common_bioset->bio_pool->alloc != mempool_alloc_slab ||
           common_bioset->bio_pool->free != mempool_free_slab);
    bio_split_pool = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)sizeof(bio_pair));
    if (!bio_split_pool)
        panic("bio: can't create split pool\n");
    return 0;
}
subsys_initcall(bio_subsystem_setup);

kmem_cache *biovec_cache(unsigned idx) { return idx < BIOVEC_NR_POOLS ? bvec_slabs[idx].slab : nullptr; }
