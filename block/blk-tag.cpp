// Tagged command queuing: a map from tags to the requests holding them, per
// queue or shared by the queues of one adapter. Busy bits are set with
// acquire and cleared with release ordering, since queues sharing a map
// hold different locks; the bit guards its table entry. The table never
// shrinks: requests with higher tags may still be in flight.
#include <xumel/bitops.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "blk_internal.h"

// A tag is both a bit number in tag_map and an index into tag_index. Both arrays are sized by
// real_max_depth, while max_depth bounds the search for new tags and may be lower.
// blk_queue_start_tag takes a bit, fills the entry and starts the request; blk_queue_end_tag
// empties the entry and then clears the bit. A reference count covers the creator and each further
// queue that joins the map, and the last put frees it.
#define TAG_WORD_BITS 32

// The busy bit. Each update is a compiler barrier, and the one processor
// needs no other.
static inline int tag_bit_take(unsigned nr, unsigned long *map) { return test_and_set_bit((int)nr, map); }
static inline void tag_bit_release(int nr, unsigned long *map) { clear_bit(nr, map); }

// Rounds up to whole words: 32 tags need (32 + 31) / 32 = 1 word, 33 need 2.
static inline size_t tag_words(int depth) { return (size_t)(depth + TAG_WORD_BITS - 1) / TAG_WORD_BITS; }

// A queue's map holds at most twice its requests.
static int tag_depth_clamp(blkdev_queue *q, int depth) {
    // With 128 requests, a depth of 300 becomes 256. A map made without a queue, as blk_init_tags
    // does, is not clamped.
    if (q && (u64)depth > 2 * (u64)q->nr_requests) {
        depth = (int)(2 * q->nr_requests);
        printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
    }
    return depth;
}

// The map's fields are written only after both allocations succeed, so on failure it keeps its old
// arrays; blk_queue_resize_tags relies on this. The reference count is left alone.
extern "C" int init_tag_map(blkdev_queue *q, blk_tag_map *tags, int depth) {
    depth = tag_depth_clamp(q, depth);
    request **tag_index = (request **)kzalloc((size_t)depth * sizeof(request *), GFP_ATOMIC);
    if (!tag_index)
        return -ENOMEM;
    unsigned long *tag_map = (unsigned long *)kzalloc(tag_words(depth) * sizeof(unsigned long), GFP_ATOMIC);
    if (!tag_map) {
        kfree(tag_index);
        return -ENOMEM;
    }
    tags->real_max_depth = depth;
    tags->max_depth = depth;
    tags->tag_index = tag_index;
    tags->tag_map = tag_map;
    return 0;
}
EXPORT_KSYM(init_tag_map);

extern "C" blk_tag_map *blk_tag_map_new(blkdev_queue *q, int depth) {
    blk_tag_map *tags = (blk_tag_map *)kmalloc(sizeof(*tags), GFP_ATOMIC);
    if (!tags)
        return nullptr;
    if (init_tag_map(q, tags, depth)) {
        kfree(tags);
        return nullptr;
    }
    // The first reference is the caller's: blk_queue_init_tags keeps it for the queue, while a
    // caller of blk_init_tags gives it up through blk_free_tags.
    atomic_set(&tags->refcnt, 1);
    tags->busy = 0;
    return tags;
}

extern "C" blk_tag_map *blk_init_tags(int depth) { return blk_tag_map_new(nullptr, depth); }
EXPORT_KSYM(blk_init_tags);

extern "C" int blk_queue_init_tags(blkdev_queue *q, int depth, blk_tag_map *tags) {
    // A queue that has a map may be given the same one again, but not a different one.
    BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
    if (!tags && !q->queue_tags) {
        tags = blk_tag_map_new(q, depth);
        if (!tags)
            return -ENOMEM;
    } else if (q->queue_tags) {
        // The queue already holds its reference, and its busy list may link requests in flight, so
        // neither is set up again.
        int rc = blk_queue_resize_tags(q, depth);
        if (rc)
            return rc;
        queue_flag_set(QF_TAGGED, q);
        return 0;
    } else {
        // The queue's own reference, besides the creator's. The depth argument is not used here: a
        // shared map keeps its own.
        atomic_inc(&tags->refcnt);
    }
    q->queue_tags = tags;
    queue_flag_set(QF_TAGGED, q);
    INIT_LIST_HEAD(&q->tag_busy_list);
    return 0;
}
EXPORT_KSYM(blk_queue_init_tags);

extern "C" int blk_queue_resize_tags(blkdev_queue *q, int new_depth) {
    blk_tag_map *bqt = q->queue_tags;
    if (!bqt)
        return -ENXIO;
    // The clamp comes first: a clamped depth inside the table only lowers
    // the depth in use.
    if (new_depth > bqt->real_max_depth)
        new_depth = tag_depth_clamp(q, new_depth);
    if (new_depth <= bqt->real_max_depth) {
        // Allowed on a shared map too. If a table of 64 is lowered to 16, new tags come from 0 to
        // 15, while a request holding tag 40 can still be found and ended.
        bqt->max_depth = new_depth;
        return 0;
    }
    // Growing replaces both arrays, which other queues would be using under their own locks, so
    // the map must have a single holder.
    if (atomic_read(&bqt->refcnt) != 1)
        return -EBUSY;
    request **tag_index = bqt->tag_index;
    unsigned long *tag_map = bqt->tag_map;
    int old_depth = bqt->real_max_depth;
    if (init_tag_map(q, bqt, new_depth))
        return -ENOMEM;
    // Requests in flight keep their tags: old entries and busy bits are carried over, and the rest
    // stay zero from the allocation. Growing from 64 to 100 copies 64 entries and 2 of the 4
    // words.
    memcpy(bqt->tag_index, tag_index, (size_t)old_depth * sizeof(request *));
    memcpy(bqt->tag_map, tag_map, tag_words(old_depth) * sizeof(unsigned long));
    kfree(tag_index);
    kfree(tag_map);
    return 0;
}
EXPORT_KSYM(blk_queue_resize_tags);

extern "C" request *blk_queue_find_tag(blkdev_queue *q, int tag) {
    blk_tag_map *bqt = q->queue_tags;
    // The unsigned comparison also rejects negative tags such as -1. The bound is the table's
    // size, not max_depth, which may have been lowered since the tag was given out.
    if (!bqt || (unsigned)tag >= (unsigned)bqt->real_max_depth)
        return nullptr;
    return bqt->tag_index[tag];
}
EXPORT_KSYM(blk_queue_find_tag);

// Queue lock held. 1 when no tag is free now: rq stays queued.
extern "C" int blk_queue_start_tag(blkdev_queue *q, request *rq) {
    blk_tag_map *bqt = q->queue_tags;
    if (unlikely(rq->cmd_flags & RQ_TAGGED)) {
        printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag", rq,
               rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
        BUG();
    }
    // Two tags stay for synchronous requests.
    unsigned max_depth = (unsigned)bqt->max_depth;
    // With a depth of 32, asynchronous requests search only tags 0 to 29; a depth of 2 would leave
    // none, so they get 1. They are also held back once more than that many are in flight on this
    // queue.
    if (!rq_is_sync(rq) && max_depth > 1) {
        max_depth -= 2;
        if (!max_depth)
            max_depth = 1;
        if (q->in_flight[BLK_ASYNC] > max_depth)
            return 1;
    }
    unsigned tag;
    // Another queue sharing the map may take the bit between the search and the test-and-set; the
    // search then starts again.
    do {
        tag = (unsigned)find_first_zero_bit(bqt->tag_map, max_depth);
        if (tag >= max_depth)
            return 1;
    } while (tag_bit_take(tag, bqt->tag_map));

    rq->cmd_flags |= RQ_TAGGED;
    rq->tag = (int)tag;
    bqt->tag_index[tag] = rq;
    blk_start_request(rq);
    list_add(&rq->queuelist, &q->tag_busy_list);
    return 0;
}
EXPORT_KSYM(blk_queue_start_tag);

// Queue lock held.
extern "C" void blk_queue_end_tag(blkdev_queue *q, request *rq) {
    blk_tag_map *bqt = q->queue_tags;
    int tag = rq->tag;
    BUG_ON(tag == -1);
    if (unlikely(tag >= bqt->real_max_depth))
        return;
    list_del_init(&rq->queuelist);
    rq->cmd_flags &= ~RQ_TAGGED;
    rq->tag = -1;
    if (unlikely(!bqt->tag_index[tag]))
        printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", tag);
    // The entry is emptied before the bit is cleared: once the bit is free, another queue may take
    // the tag and write its own request here.
    bqt->tag_index[tag] = nullptr;
    if (unlikely(!test_bit(tag, bqt->tag_map))) {
        printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
        return;
    }
    tag_bit_release(tag, bqt->tag_map);
}
EXPORT_KSYM(blk_queue_end_tag);

extern "C" void blk_queue_invalidate_tags(blkdev_queue *q) {
    list_head *pos = q->tag_busy_list.next;
    while (pos != &q->tag_busy_list) {
        // Read before the requeue, so the walk does not depend on the links of a request that has
        // already been handed back.
        list_head *next = pos->next;
        blk_requeue_request(q, list_entry(pos, request, queuelist));
        pos = next;
    }
}
EXPORT_KSYM(blk_queue_invalidate_tags);

// Only ends tagged operation. The map and its reference stay until blk_queue_drop_tags, so a later
// blk_queue_init_tags finds the map and takes the resize path.
extern "C" void blk_queue_free_tags(blkdev_queue *q) { queue_flag_clear(QF_TAGGED, q); }
EXPORT_KSYM(blk_queue_free_tags);

// Returns 1 when this was the last reference and the map is gone, 0 while others hold it. No tag
// below the depth in use may be busy at that point.
extern "C" int blk_tag_map_put(blk_tag_map *bqt) {
    if (!atomic_dec_and_test(&bqt->refcnt))
        return 0;
    BUG_ON(find_first_bit(bqt->tag_map, (unsigned long)bqt->max_depth) < (unsigned long)bqt->max_depth);
    kfree(bqt->tag_index);
    kfree(bqt->tag_map);
    kfree(bqt);
    return 1;
}

// For the holder of the last reference: every queue sharing the map must have dropped it before,
// or this stops with BUG.
extern "C" void blk_free_tags(blk_tag_map *bqt) {
    if (unlikely(!blk_tag_map_put(bqt)))
        BUG();
}
EXPORT_KSYM(blk_free_tags);

extern "C" void blk_queue_drop_tags(blkdev_queue *q) {
    blk_tag_map *bqt = q->queue_tags;
    if (!bqt)
        return;
    blk_tag_map_put(bqt);
    queue_flag_clear(QF_TAGGED, q);
    // With the pointer cleared, a second call returns early and cannot drop the reference twice.
    q->queue_tags = nullptr;
}
