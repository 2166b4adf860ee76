// Bios: allocation from bio sets, references and completion, adding pages
// under a queue's limits, and cloning.
//
// Least form until the bio sets are built: only the common set exists,
// vector arrays of more than 4 segments come from the general allocator,
// and there is no splitting or mapping of user buffers.
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mempool.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

static bioset common_set;
bioset *common_bioset;
EXPORT_KSYM(common_bioset);

// The vector pools by capacity; 0 and 1 are served inline.
static const u16 bvec_pool_capacity[] = { 1, 4, 16, 64, 128, 256 };

extern "C" void bio_init(bio *b) {
    memset(b, 0, sizeof(*b));
    b->io_flags = IOF_UPTODATE;
    b->io_completion_cpu = -1;
    atomic_set(&b->io_refs, 1);
}
EXPORT_KSYM(bio_init);

static inline biovec *bio_inline_vecs(bio *b) { return (biovec *)(b + 1); }

extern "C" bio *bio_alloc_bioset(gfp_t gfp, int count, bioset *bs) {
    if (count < 0 || count > BIO_MAX_PAGES)
        return nullptr;
    void *p = mempool_alloc(bs->bio_pool, gfp);
    if (!p)
        return nullptr;
    bio *b = (bio *)((char *)p + bs->front_pad);
    bio_init(b);
    u32 idx = IOF_POOL_NONE;
    if (count > BIO_INLINE_VECS) {
        idx = 2;
        while (bvec_pool_capacity[idx] < count)
            idx++;
        b->io_vecs = (biovec *)kmalloc(bvec_pool_capacity[idx] * sizeof(biovec), gfp);
        if (!b->io_vecs) {
            mempool_free(p, bs->bio_pool);
            return nullptr;
        }
        b->io_vec_capacity = bvec_pool_capacity[idx];
    } else if (count) {
        b->io_vecs = bio_inline_vecs(b);
        b->io_vec_capacity = BIO_INLINE_VECS;
    }
    b->io_flags |= idx << IOF_POOL_SHIFT;
    return b;
}
EXPORT_KSYM(bio_alloc_bioset);

extern "C" void bio_free(bio *b, bioset *bs) {
    u32 idx = b->io_flags >> IOF_POOL_SHIFT;
    if (idx != IOF_POOL_NONE) {
        BUG_ON(idx < 2 || idx >= ARRAY_SIZE(bvec_pool_capacity));
        kfree(b->io_vecs);
    }
    mempool_free((char *)b - bs->front_pad, bs->bio_pool);
}
EXPORT_KSYM(bio_free);

static void bio_fs_destructor(bio *b) { bio_free(b, common_bioset); }

extern "C" bio *bio_alloc(gfp_t gfp, int count) {
    bio *b = bio_alloc_bioset(gfp, count, common_bioset);
    if (b)
        b->io_release = bio_fs_destructor;
    return b;
}
EXPORT_KSYM(bio_alloc);

extern "C" void bio_put(bio *b) {
    BUG_ON(!atomic_read(&b->io_refs));
    if (atomic_dec_and_test(&b->io_refs)) {
        b->io_next = nullptr;
        b->io_release(b);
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

static inline bool bvec_follows(const biovec *a, const biovec *b) {
    return bvec_phys(a) + a->bv_len == bvec_phys(b);
}

// Limits are taken as 16-bit sector counts.
static int __bio_add_page(blkdev_queue *q, bio *b, page *p, unsigned int len, unsigned int offset,
                          unsigned short max_sectors) {
    if (unlikely(bio_flagged(b, IOF_CLONED)))
        return 0;
    if (((b->io_size + len) >> 9) > max_sectors)
        return 0;
    if (b->io_vec_count > 0) {
        biovec *prev = &b->io_vecs[b->io_vec_count - 1];
        if (p == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
            unsigned int old_len = prev->bv_len;
            prev->bv_len += len;
            if (q->merge_bvec_fn) {
                segment_merge_query query = { b->io_dev, b->io_sector, b->io_size - old_len, b->io_rw };
                if ((unsigned)q->merge_bvec_fn(q, &query, prev) < prev->bv_len) {
                    prev->bv_len = old_len;
                    return 0;
                }
            }
            b->io_size += len;
            return (int)len;
        }
    }
    if (b->io_vec_count >= b->io_vec_capacity)
        return 0;
    bool retried = false;
    while (b->io_phys_segments >= q->limits.max_phys_segments ||
           b->io_phys_segments >= q->limits.max_hw_segments) {
        if (retried)
            return 0;
        blk_recount_segments(q, b);
        retried = true;
    }
    biovec *v = &b->io_vecs[b->io_vec_count];
    v->bv_page = p;
    v->bv_len = len;
    v->bv_offset = offset;
    if (q->merge_bvec_fn) {
        segment_merge_query query = { b->io_dev, b->io_sector, b->io_size, b->io_rw };
        if ((unsigned)q->merge_bvec_fn(q, &query, v) < v->bv_len) {
            v->bv_page = nullptr;
            v->bv_len = v->bv_offset = 0;
            return 0;
        }
    }
    if (b->io_vec_count && bvec_follows(v - 1, v))
        b->io_flags &= ~IOF_SEG_VALID;
    b->io_vec_count++;
    b->io_phys_segments++;
    b->io_size += len;
    return (int)len;
}

extern "C" int bio_add_pc_page(blkdev_queue *q, bio *b, page *p, unsigned int len, unsigned int offset) {
    return __bio_add_page(q, b, p, len, offset, (unsigned short)q->limits.max_hw_sectors);
}
EXPORT_KSYM(bio_add_pc_page);

extern "C" int bio_add_page(bio *b, page *p, unsigned int len, unsigned int offset) {
    blkdev_queue *q = bdev_get_queue(b->io_dev);
    return __bio_add_page(q, b, p, len, offset, (unsigned short)q->limits.max_sectors);
}
EXPORT_KSYM(bio_add_page);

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

static int __init bio_subsystem_setup(void) {
    // The common set: index 0 of the bio caches, bios with 4 inline vectors.
    common_set.front_pad = 0;
    common_set.slab = kmem_cache_create("bio-0", sizeof(bio) + BIO_INLINE_VECS * sizeof(biovec), 0,
                                        CACHE_PANIC, nullptr);
    printk("bio: create slab <%s> at %d\n", "bio-0", 0);
    common_set.bio_pool = mempool_create(2, mempool_alloc_slab, mempool_free_slab, common_set.slab);
    if (!common_set.bio_pool)
        panic("bio: can't allocate bios\n");
    common_bioset = &common_set;
    return 0;
}
subsys_initcall(bio_subsystem_setup);
