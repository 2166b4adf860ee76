// Bios (fs/bio.cpp): the unit of block I/O handed to the block layer, a
// start sector on a block device with an array of page segments, the
// direction and request bits, and a completion callback.
#pragma once

#include <xumel/atomic.h>
#include <xumel/bug.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/types.h>

struct bio;
struct iovec;
struct block_device;
struct blkdev_queue;
struct mempool;
struct kmem_cache;

struct biovec {
    page *bv_page;
    u32 bv_len;
    u32 bv_offset;
};
static_assert(sizeof(biovec) == 12);

typedef void bio_end_io_t(bio *b, int error);
typedef void bio_destructor_t(bio *b);

struct bio {
    u64 io_sector;
    bio *io_next;           // request chains; cleared before release
    block_device *io_dev;
    u32 io_flags;           // status; the top 4 bits: vector pool index
    u32 io_rw;              // direction and request bits; the top 16: I/O priority
    u16 io_vec_count;
    u16 io_vec_index;       // current segment
    u32 io_phys_segments;   // valid with IOF_SEG_VALID
    u32 io_size;            // bytes still to transfer
    u32 io_front_seg_size, io_back_seg_size;
    u32 io_vec_capacity;
    s32 io_completion_cpu;  // -1: any
    atomic_t io_refs;
    biovec *io_vecs;
    bio_end_io_t *io_done;
    void *io_owner_data;
    bio_destructor_t *io_release;
};

// Status bits of io_flags.
enum : u32 {
    IOF_UPTODATE = 1u << 0,
    IOF_EOF = 1u << 2,
    IOF_SEG_VALID = 1u << 3,
    IOF_CLONED = 1u << 4,
    IOF_BOUNCED = 1u << 5,
    IOF_USER_MAPPED = 1u << 6,
    IOF_UNSUPPORTED = 1u << 7,
    IOF_CPU_AFFINE = 1u << 8,
    IOF_NULL_MAPPED = 1u << 9,
    IOF_QUIET = 1u << 11,
};
#define IOF_POOL_SHIFT 28
#define IOF_POOL_NONE 15u

// Request bits of io_rw.
enum : u32 {
    IOF_WRITE = 1u << 0,
    IOF_FAILFAST_DEV = 1u << 1,
    IOF_FAILFAST_TRANSPORT = 1u << 2,
    IOF_FAILFAST_DRIVER = 1u << 3,
    IOF_AHEAD = 1u << 4,
    IOF_BARRIER = 1u << 5,
    IOF_SYNC = 1u << 6,
    IOF_UNPLUG = 1u << 7,
    IOF_META = 1u << 8,
    IOF_DISCARD = 1u << 9,
    IOF_NOIDLE = 1u << 10,
};
#define IOF_FAILFAST_MASK (IOF_FAILFAST_DEV | IOF_FAILFAST_TRANSPORT | IOF_FAILFAST_DRIVER)
#define IOF_PRIO_SHIFT 16

// Bios with up to this many segments carry them inline.
#define BIO_INLINE_VECS 4
#define BIO_MAX_PAGES 256

#define BIO_KMALLOC_MAX 1024
#define BIOVEC_NR_POOLS 6

// A pool of bios with room for front_pad bytes of the owner's in front of
// each, and a reserve of 256-entry vector arrays.
struct bioset {
    unsigned int front_pad;
    kmem_cache *slab;
    mempool *bio_pool;
    mempool *bvec_pool;
};

// The two halves of a split one-segment bio. Three references: one per
// half and the submitter's.
struct bio_pair {
    bio bio1, bio2;
    biovec bv1, bv2;
    atomic_t cnt;
    int error;
};

// Caller-supplied pages of a copying map (pass-through with reserved
// buffers): groups of 2^page_order pages, entered at offset.
struct rq_map_data {
    page **pages;
    int page_order;
    int nr_entries;
    unsigned long offset;
    int null_mapped; // the request carries no user data to copy
    int from_user;   // copy the user data in even for a read
};

static inline bool bio_flagged(const bio *b, u32 flag) { return b->io_flags & flag; }
static inline bool bio_data_dir_write(const bio *b) { return b->io_rw & IOF_WRITE; }
static inline u32 bio_sectors(const bio *b) { return b->io_size >> 9; }
static inline u16 bio_prio(const bio *b) { return (u16)(b->io_rw >> IOF_PRIO_SHIFT); }
static inline bool bio_barrier(const bio *b) { return b->io_rw & IOF_BARRIER; }
static inline bool bio_discard(const bio *b) { return b->io_rw & IOF_DISCARD; }
static inline bool bio_empty_barrier(const bio *b) {
    return bio_barrier(b) && !b->io_size && !bio_discard(b);
}
static inline biovec *bio_iovec_idx(bio *b, unsigned int idx) { return &b->io_vecs[idx]; }
static inline biovec *bio_iovec(bio *b) { return &b->io_vecs[b->io_vec_index]; }
// A bio past its last vector has no current one.
static inline bool bio_has_current(const bio *b) { return b->io_vec_index < b->io_vec_count; }
static inline u32 bio_cur_bytes(bio *b) { return bio_has_current(b) ? bio_iovec(b)->bv_len : b->io_size; }
// Kernel address of the current segment's data; null without segments.
static inline char *bio_data(bio *b) {
    if (!bio_has_current(b))
        return nullptr;
    biovec *v = bio_iovec(b);
    void *base = PageHighMem(v->bv_page) ? page_address(v->bv_page) : lowmem_page_address(v->bv_page);
    return (char *)base + v->bv_offset;
}
static inline u64 bvec_phys(const biovec *v) {
    return ((u64)page_to_pfn(v->bv_page) << PAGE_SHIFT) + v->bv_offset;
}

#define bio_for_each_segment(bvl, b, i) \
    for (i = (b)->io_vec_index, bvl = bio_iovec_idx((b), i); i < (b)->io_vec_count; bvl++, i++)

extern "C" {
extern bioset *common_bioset;

void bio_init(bio *b);
bio *bio_alloc_bioset(gfp_t gfp, int count, bioset *bs);
// A sleeping mode never fails.
bio *bio_alloc(gfp_t gfp, int count);
void bio_free(bio *b, bioset *bs);
void bio_put(bio *b);
void bio_endio(bio *b, int error);
// Bytes added: all or 0.
int bio_add_page(bio *b, page *p, unsigned int len, unsigned int offset);
// Whole pages added as bio_add_page adds them one by one: the number taken
// before the first refusal.
unsigned bio_add_whole_pages(bio *b, page *const *pages, unsigned n);
// How many whole pages bio_add_whole_pages is sure to take now, all at
// once; the bio added to by no other means meanwhile.
unsigned bio_whole_page_room(const bio *b);
// n whole pages added at the bio's end, within the room bio_whole_page_room
// found: no limit is tested again.
void bio_append_whole_pages(bio *b, page *const *pages, unsigned n);
int bio_add_pc_page(blkdev_queue *q, bio *b, page *p, unsigned int len, unsigned int offset);
int bio_phys_segments(blkdev_queue *q, bio *b);
void __bio_clone(bio *dst, bio *src);
bio *bio_clone(bio *b, gfp_t gfp);
// From the general allocator, vectors inline; at most BIO_KMALLOC_MAX.
bio *bio_kmalloc(gfp_t gfp, int count);
int bio_get_nr_vecs(block_device *bdev);
void zero_fill_bio(bio *b);
int bio_sector_offset(bio *b, unsigned short index, unsigned int offset);
bio_pair *bio_split(bio *b, int first_sectors);
void bio_pair_release(bio_pair *bp);

bioset *bioset_create(unsigned int pool_size, unsigned int front_pad);
void bioset_free(bioset *bs);

// Pass-through mapping of user or kernel memory: a bio or an error value.
bio *bio_map_user_vectors(blkdev_queue *q, block_device *bdev, const iovec *iov, int count,
                          int write_to_vm, gfp_t gfp);
bio *bio_map_user(blkdev_queue *q, block_device *bdev, unsigned long uaddr, unsigned int len,
                  int write_to_vm, gfp_t gfp);
void bio_unmap_user(bio *b);
bio *bio_copy_user_vectors(blkdev_queue *q, rq_map_data *map, const iovec *iov, int count,
                           int write_to_vm, gfp_t gfp);
bio *bio_copy_user(blkdev_queue *q, rq_map_data *map, unsigned long uaddr, unsigned int len,
                   int write_to_vm, gfp_t gfp);
int bio_uncopy_user(bio *b);
bio *bio_map_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp);
bio *bio_copy_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp, int reading);

// Pages read by direct I/O: dirtied at once, or later from process context.
void bio_dirty_all_pages(bio *b);
void bio_recheck_dirty_pages(bio *b);
// The pages of n segments dirtied (compound ones left clean) and their pins
// given back (mm/page_writeback.cpp).
void biovec_pages_dirty_release(const biovec *v, unsigned n);
}

// len bytes of p at offset added at the bio's end as bio_add_page adds them,
// for a caller that knows the bio has room for them: a vector, a segment
// and the size within its queue's limits, on a queue without a merge
// function. No limit is tested.
static inline void bio_append_known(bio *b, page *p, u32 len, u32 offset) {
    // The stores are to the bio's vector only, so its fields are read once.
    const unsigned n = b->io_vec_count;
    const u32 size = b->io_size + len;
    const u32 segs = b->io_phys_segments;
    biovec *v = &b->io_vecs[n];
    if (n) {
        page *prev = v[-1].bv_page;
        const u32 prev_end = v[-1].bv_offset + v[-1].bv_len;
        if (p == prev && offset == prev_end) {
            v[-1].bv_len += len;
            b->io_size = size;
            return;
        }
        // The new page's start meets the last's end: the segments need a
        // recount.
        if ((u32)(p - prev) << PAGE_SHIFT == prev_end - offset)
            b->io_flags &= ~IOF_SEG_VALID;
    }
    v->bv_page = p;
    v->bv_len = len;
    v->bv_offset = offset;
    b->io_vec_count = (u16)(n + 1);
    b->io_phys_segments = segs + 1;
    b->io_size = size;
}

// The taker holds a reference already, so the count needs no ordering.
static inline void bio_get(bio *b) { __atomic_fetch_add(&b->io_refs.counter, 1, __ATOMIC_RELAXED); }

// bio_put in line, for paths that drop a reference on every bio; a count
// already 0 is reported by the drop itself.
static inline void bio_put_inline(bio *b) {
    // A bio with no reference left is a fault, found from the count the
    // drop read.
    int old = atomic_fetch_dec(&b->io_refs);
    if (old == 1) {
        b->io_next = nullptr;
        b->io_release(b);
    } else {
        BUG_ON(old < 1);
    }
}

// bio_endio's call of the completion, for a caller that has settled the
// up-to-date bit and the error as bio_endio would.
static inline void bio_endio_settled(bio *b, int error) {
    if (b->io_done)
        b->io_done(b, error);
}
