// Buffers mapped into packet requests: user memory pinned where the queue
// can reach it in place, copied through bounce pages where not; kernel
// buffers likewise; and the release of a mapping after execution.
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>
#include <xumel/uio.h>

#include "blk_internal.h"

// Bytes one bio of user memory may carry.
#define BLK_MAP_BIO_BYTES 0x100000u

// Computed in 64 bits: the limit times 512 need not fit a word.
static inline u64 blk_map_limit(blkdev_queue *q) { return (u64)q->limits.max_hw_sectors << 9; }

// An empty request takes its first bio without the fit check. On -EINVAL the request is unchanged
// and the bio is still the caller's to release.
extern "C" int blk_request_append_bio(blkdev_queue *q, request *rq, bio *b) {
    if (!rq->bio) {
        blk_request_attach_bio(q, rq, b);
        return 0;
    }
    if (!blk_bio_fits_back(q, rq, b))
        return -EINVAL;
    rq->biotail->io_next = b;
    rq->biotail = b;
    rq->__data_len += b->io_size;
    return 0;
}
EXPORT_KSYM(blk_request_append_bio);

// The flag tells pinned user pages from bounce copies; only the copying side can report an error.
static int blk_unmap_one_bio(bio *b) {
    if (bio_flagged(b, IOF_USER_MAPPED)) {
        bio_unmap_user(b);
        return 0;
    }
    return bio_uncopy_user(b);
}

// One piece: its size mapped, or an error.
static int blk_map_user_piece(blkdev_queue *q, request *rq, rq_map_data *map, unsigned long uaddr, unsigned len,
                              gfp_t gfp) {
    int reading = !rq_is_write(rq);
    unsigned long mask = q->dma_alignment | q->dma_pad_mask;
    // One test covers address and length: with a mask of 0x1ff, address 0x1000 and length 0x300
    // combine to 0x1300, which leaves 0x100, so the data is copied. A caller's map also forces the
    // copy.
    bio *b = !map && !((uaddr | len) & mask) ? bio_map_user(q, nullptr, uaddr, len, reading, gfp)
                                              : bio_copy_user(q, map, uaddr, len, reading, gfp);
    if (IS_ERR(b))
        return (int)PTR_ERR(b);
    if (map && map->null_mapped)
        b->io_flags |= IOF_NULL_MAPPED;
    // Bouncing may put another bio in b, but the user mapping belongs to the first one, which the
    // failure path must undo.
    bio *orig = b;
    blk_queue_bounce(q, &b);
    // The chain is walked again at unmapping, after completion.
    bio_get(b);
    int ret = blk_request_append_bio(q, rq, b);
    if (!ret)
        return (int)b->io_size;
    bio_endio(b, 0);
    blk_unmap_one_bio(orig);
    bio_put(b);
    return ret;
}

extern "C" int blk_rq_map_user(blkdev_queue *q, request *rq, rq_map_data *map, void *ubuf, unsigned long len,
                               gfp_t gfp) {
    if ((u64)len > blk_map_limit(q) || !len)
        return -EINVAL;
    // A null buffer passes only with a map marked null_mapped.
    if (!ubuf && (!map || !map->null_mapped))
        return -EINVAL;
    unsigned long uaddr = (unsigned long)ubuf, mapped = 0;
    // Each round advances by what the piece really mapped, which may be less than was asked for.
    while (mapped != len) {
        unsigned long piece = min(len - mapped, (unsigned long)BLK_MAP_BIO_BYTES);
        unsigned long first = uaddr >> PAGE_SHIFT, end = (uaddr + piece + PAGE_SIZE - 1) >> PAGE_SHIFT;
        // An unaligned start touches one page more. With 4 KiB pages, 0x100000 bytes from offset
        // 0x200 span 257 pages; a page less spans 256.
        if (end - first > BIO_MAX_PAGES)
            piece -= PAGE_SIZE;
        int ret = blk_map_user_piece(q, rq, map, uaddr, (unsigned)piece, gfp);
        if (ret < 0) {
            // The failing piece has already undone itself; this releases the pieces linked before
            // it.
            if (rq->bio)
                blk_rq_unmap_user(rq->bio);
            rq->bio = nullptr;
            return ret;
        }
        mapped += (unsigned long)ret;
        uaddr += (unsigned long)ret;
        // The next piece goes on in the caller's pages where this one ended.
        if (map)
            map->offset += (unsigned long)ret;
    }
    if (!bio_flagged(rq->bio, IOF_USER_MAPPED))
        rq->cmd_flags |= RQ_BOUNCE_COPY;
    rq->buffer = nullptr;
    return 0;
}
EXPORT_KSYM(blk_rq_map_user);

extern "C" int blk_rq_map_user_iov(blkdev_queue *q, request *rq, rq_map_data *map, const iovec *iov, int count,
                                   unsigned long len, gfp_t gfp) {
    if (!iov || count <= 0)
        return -EINVAL;
    bool unaligned = false;
    for (int i = 0; i < count; i++) {
        if ((unsigned long)iov[i].iov_base & q->dma_alignment) {
            unaligned = true;
            break;
        }
        if (!iov[i].iov_len)
            return -EINVAL;
    }
    int reading = !rq_is_write(rq);
    // Unlike blk_rq_map_user, this makes a single bio and never splits. Padding is tested on the
    // total length only, alignment on the vectors' bases.
    bio *b = unaligned || (len & q->dma_pad_mask) || map ? bio_copy_user_vectors(q, map, iov, count, reading, gfp)
                                                        : bio_map_user_vectors(q, nullptr, iov, count, reading, gfp);
    if (IS_ERR(b))
        return (int)PTR_ERR(b);
    if (b->io_size != len) {
        // The bio cannot carry it all: the unmapping drops the map's references.
        bio_endio(b, 0);
        blk_unmap_one_bio(b);
        return -EINVAL;
    }
    // Tested before bouncing, which may replace b.
    if (!bio_flagged(b, IOF_USER_MAPPED))
        rq->cmd_flags |= RQ_BOUNCE_COPY;
    blk_queue_bounce(q, &b);
    // Keeps the bio past its completion; blk_rq_unmap_user drops this reference.
    bio_get(b);
    blk_request_attach_bio(q, rq, b);
    rq->buffer = nullptr;
    return 0;
}
EXPORT_KSYM(blk_rq_map_user_iov);

// Takes the head of the chain as it was mapped. An error does not stop the walk, so every bio is
// released, and the first error is returned.
extern "C" int blk_rq_unmap_user(bio *b) {
    int ret = 0;
    while (b) {
        // A bounced bio keeps the original, which holds the user mapping, in io_owner_data.
        bio *mapped = bio_flagged(b, IOF_BOUNCED) ? (bio *)b->io_owner_data : b;
        int r = blk_unmap_one_bio(mapped);
        if (r && !ret)
            ret = r;
        bio *done = b;
        // The link is read before the put, which may free the bio.
        b = b->io_next;
        bio_put(done);
    }
    return ret;
}
EXPORT_KSYM(blk_rq_unmap_user);

// Whether the buffer lies on the current task's kernel stack.
static bool on_task_stack(const void *addr) {
    unsigned long base = (unsigned long)current->stack, a = (unsigned long)addr;
    return a >= base && a < base + THREAD_SIZE;
}

extern "C" int blk_rq_map_kern(blkdev_queue *q, request *rq, void *kbuf, unsigned len, gfp_t gfp) {
    if ((u64)len > blk_map_limit(q) || !len || !kbuf)
        return -EINVAL;
    unsigned long mask = q->dma_alignment | q->dma_pad_mask;
    // A buffer on the task's own stack is copied even when aligned, so the device never works on
    // the stack itself.
    bool copy = (((unsigned long)kbuf | len) & mask) || on_task_stack(kbuf);
    bio *b = copy ? bio_copy_kern(q, kbuf, len, gfp, !rq_is_write(rq)) : bio_map_kern(q, kbuf, len, gfp);
    if (IS_ERR(b))
        return (int)PTR_ERR(b);
    if (rq_is_write(rq))
        b->io_rw |= IOF_WRITE;
    if (copy)
        rq->cmd_flags |= RQ_BOUNCE_COPY;
    // No extra reference is taken here, unlike in the user paths, so blk_rq_unmap_user would drop
    // one that was never added.
    int ret = blk_request_append_bio(q, rq, b);
    if (ret) {
        bio_put(b);
        return ret;
    }
    // Given the request's own pointer, so a replacement bio lands in the request directly.
    blk_queue_bounce(q, &rq->bio);
    rq->buffer = nullptr;
    return 0;
}
EXPORT_KSYM(blk_rq_map_kern);
