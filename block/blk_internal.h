// What the block layer's own files share: the record caches, the queue's
// directory type and the steps one file runs for another.
#pragma once

#include <xumel/blkdev.h>
#include <xumel/elevator.h>
#include <xumel/jiffies.h>
#include <xumel/mempool.h>
#include <xumel/string.h>
#include <xumel/wait.h>
#include <xumel/iocontext.h>

#include "iosched_internal.h"

// Calls this directory's files make of each other, beside those of <xumel/blkdev.h>.
extern "C" {
request *blk_pool_get(blkdev_queue *q, u32 flags, bio *b, gfp_t gfp);
request *blk_pool_get_wait(blkdev_queue *q, u32 flags, bio *b);
void blk_pool_release(blkdev_queue *q, int sync, int had_sched_data);
void blk_congestion_limits_update(blkdev_queue *q);
void blk_bdi_unplug(backing_dev_info *bdi, page *p);
void blk_unplug_timer_expired(unsigned long data);
void blk_unplug_worker(work_item *work);
void blk_request_dequeue(request *rq);
void req_bio_endio(request *rq, bio *b, u32 nbytes, int error);
bool blk_update_request_pair(request *rq, int error, u32 nr_bytes, u32 partner_bytes);
void blk_completion_queue(request *rq);
void blk_timeout_arm(request *rq);
void blk_timeout_remove(request *rq);
void blk_timeout_scan(unsigned long data);
int blk_count_phys_segments(blkdev_queue *q, bio *b);
void blk_request_recount(request *rq);
int blk_bio_fits_back(blkdev_queue *q, request *rq, bio *b);
int blk_bio_fits_front(blkdev_queue *q, request *rq, bio *b);
int blk_try_merge_requests(blkdev_queue *q, request *rq, request *next);
int blk_try_merge_next(blkdev_queue *q, request *rq);
int blk_try_merge_prev(blkdev_queue *q, request *rq);
void blk_request_mark_mixed(request *rq);
// The "queue" directory.
int blk_queue_sysfs_add(gendisk *disk);
void blk_queue_sysfs_remove(gendisk *disk);
int blk_ordered_filter(blkdev_queue *q, request **rqp);
unsigned blk_ordered_stage(blkdev_queue *q);
unsigned blk_ordered_request_stage(request *rq);
int blk_ordered_stage_done(blkdev_queue *q, unsigned what, int error);
blk_tag_map *blk_tag_map_new(blkdev_queue *q, int depth);
int blk_tag_map_put(blk_tag_map *map);
void blk_queue_drop_tags(blkdev_queue *q);
}

// Calls this directory's files make of each other, beside those of <xumel/iocontext.h>.
extern "C" {
void blk_ioc_cache_init(void);
}

// Calls this directory's files make of each other, beside those of <xumel/elevator.h>.
extern "C" {
iosched_type *elv_type_get(const char *name);
ssize_t elv_scheduler_show(blkdev_queue *q, char *page);
ssize_t elv_scheduler_store(blkdev_queue *q, const char *page, size_t count);
void elv_drain_all(blkdev_queue *q);
void elv_bio_merged(blkdev_queue *q, request *rq, int kind);
void elv_requests_merged(blkdev_queue *q, request *rq, request *next);
int elv_request_setup(blkdev_queue *q, request *rq, gfp_t gfp);
void elv_request_release(blkdev_queue *q, request *rq);
int elv_may_allocate(blkdev_queue *q, u32 rw);
request *elv_next_in_sort(blkdev_queue *q, request *rq);
request *elv_prev_in_sort(blkdev_queue *q, request *rq);
void elv_request_requeue(blkdev_queue *q, request *rq);
void elv_bypass_begin(blkdev_queue *q);
void elv_bypass_end(blkdev_queue *q);
void elv_rq_hash_del(blkdev_queue *q, request *rq);
int elv_queue_dir_add(blkdev_queue *q);
void elv_queue_dir_remove(blkdev_queue *q);
void elv_dir_remove(elv_instance *e);
}


struct kmem_cache;

extern "C" {
extern kmem_cache *request_cachep;
extern kmem_cache *blk_requestq_cachep;
extern kobj_type blk_queue_ktype;

void blk_queue_release(kobject *kobj);
void blk_core_init(void);
void blk_bounce_limits_init(void);
void blk_softirq_setup(void);
void blk_iopoll_softirq_setup(void);
struct softirq_action;
// The BLOCK_IOPOLL softirq's handler.
void blk_iopoll_run(softirq_action *h);
// Back-merge candidates: hash a request under its end sector, drop it.
void elv_rq_hash_add(blkdev_queue *q, request *rq);
// The elevator's own instance allocation: record, directory, mutex, hash.
elv_instance *elv_instance_alloc(blkdev_queue *q, iosched_type *e);
}

// The back-merge hash: the bucket of a request's end sector.
static inline unsigned int elv_hash_fn(u64 sector) {
    return ((u32)(sector >> 3) * 0x9e370001u) >> (32 - ELV_HASH_SHIFT);
}

static inline void __elv_rq_hash_add(blkdev_queue *q, request *rq) {
    BUG_ON(!hlist_unhashed(&rq->hash));
    hlist_add_head(&rq->hash, &q->elevator->hash[elv_hash_fn(rq_hash_key(rq))]);
}

// A request whose end moved goes to the head of its new bucket.
static inline void __elv_rq_rehash(blkdev_queue *q, request *rq) {
    hlist_node *n = &rq->hash;
    if (n->pprev) {
        *n->pprev = n->next;
        if (n->next)
            n->next->pprev = n->pprev;
    }
    hlist_head *h = &q->elevator->hash[elv_hash_fn(rq_hash_key(rq))];
    n->next = h->first;
    if (h->first)
        h->first->pprev = &n->next;
    h->first = n;
    n->pprev = &h->first;
}

// The merge search's steps that the make-request function takes inline:
// the merge test, the one-hit candidate, the bookkeeping of a bio merge.
static inline int __elv_rq_merge_ok(request *rq, bio *b) {
    if (!rq_mergeable(rq))
        return 0;
    // A request's kind is its flag's, set from its first bio; no merge,
    // of a bio or of two requests, joins a discard and a data transfer.
    if (bio_discard(b) != rq_is_discard(rq))
        return 0;
    if (bio_data_dir_write(b) != rq_is_write(rq))
        return 0;
    if (!b->io_dev || rq->rq_disk != b->io_dev->bd_gendisk || rq->special)
        return 0;
    elv_instance *e = rq->q->elevator;
    int (*allow)(blkdev_queue *, request *, bio *) = e->ops->allow_merge;
    if (!allow)
        return 1;
    // cfq's slot, in line.
    if (allow == cfq_allow_merge) {
        int sync;
        int known = cfq_allow_merge_known(rq->q, rq, b, &sync);
        return known >= 0 ? known : cfq_allow_merge_lookup(rq->q, rq, sync);
    }
    return allow(rq->q, rq, b);
}

extern "C" int elv_find_merge_rest(blkdev_queue *q, request **req, bio *b);

// The one-hit candidate's answer for a bio: the merge it takes, or none.
static inline int __elv_one_hit_merge(request *rq, bio *b) {
    if (!rq || !__elv_rq_merge_ok(rq, b))
        return ELV_MERGE_NONE;
    if (rq_end_sector(rq) == b->io_sector)
        return ELV_MERGE_BACK;
    if (b->io_sector + bio_sectors(b) == blk_rq_pos(rq))
        return ELV_MERGE_FRONT;
    return ELV_MERGE_NONE;
}

static inline int __elv_find_merge(blkdev_queue *q, request **req, bio *b) {
    request *rq = q->last_merge;
    int kind = __elv_one_hit_merge(rq, b);
    if (kind != ELV_MERGE_NONE) {
        *req = rq;
        return kind;
    }
    return elv_find_merge_rest(q, req, b);
}

static inline void __elv_bio_merged(blkdev_queue *q, request *rq, int kind) {
    elv_instance *e = q->elevator;
    void (*merged)(blkdev_queue *, request *, int) = e->ops->merged;
    // cfq's slot in line: a back merge changes nothing there.
    if (merged) {
        // The slot's address made only past the test, so that a scheduler
        // without the slot pays nothing for the compare.
        void (*cfq)(blkdev_queue *, request *, int);
        __asm__ volatile("lis %0,cfq_merged@ha\n\taddi %0,%0,cfq_merged@l" : "=r"(cfq));
        if (merged != cfq)
            merged(q, rq, kind);
        else if (kind == ELV_MERGE_FRONT)
            cfq_merged_front(q, rq);
    }
    if (kind == ELV_MERGE_BACK)
        __elv_rq_rehash(q, rq);
    q->last_merge = rq;
}

// A bio joining a request at its back: the sector limit, then the segments.
extern "C" int blk_refuse_merge(blkdev_queue *q, request *rq);

static inline int blk_add_bio_segments(blkdev_queue *q, request *rq, bio *b) {
    u32 n = (u32)__bio_phys_segments(q, b);
    if (rq->nr_phys_segments + n > q->limits.max_hw_segments ||
        rq->nr_phys_segments + n > q->limits.max_phys_segments)
        return blk_refuse_merge(q, rq);
    rq->nr_phys_segments = (u16)(rq->nr_phys_segments + n);
    return 1;
}

static inline u32 rq_sector_limit(const blkdev_queue *q, const request *rq) {
    return rq->cmd_type == RQT_PACKET ? q->limits.max_hw_sectors : q->limits.max_sectors;
}

static inline int __blk_bio_fits_back(blkdev_queue *q, request *rq, bio *b) {
    if ((u64)blk_rq_sectors(rq) + bio_sectors(b) > rq_sector_limit(q, rq))
        return blk_refuse_merge(q, rq);
    if (!bio_flagged(rq->biotail, IOF_SEG_VALID))
        blk_recount_segments(q, rq->biotail);
    return blk_add_bio_segments(q, rq, b);
}

// The request after rq in the scheduler's order joins it when it can.
static inline int __blk_try_merge_next(blkdev_queue *q, request *rq) {
    elv_instance *e = q->elevator;
    request *(*latter)(blkdev_queue *, request *) = e->ops->latter;
    // The sorting schedulers' slot and noop's, in line.
    request *next;
    if (latter == elv_rb_latter_request)
        next = elv_rb_latter_in_line(rq);
    else if (latter == noop_latter_request)
        next = __noop_latter(q, rq);
    else
        next = latter ? latter(q, rq) : nullptr;
    return next ? blk_try_merge_requests(q, rq, next) : 0;
}

// The time-out list, inline for the start and the finish: a queue without
// a handler arms nothing.
static inline int __blk_remove_plug(blkdev_queue *q) {
    WARN_ON(!irqs_disabled());
    if (!blk_queue_flag(q, QF_PLUGGED))
        return 0;
    queue_flag_clear(QF_PLUGGED, q);
    // A plug that ends before the lock is let go armed no timer.
    if (timer_pending(&q->unplug_timer))
        del_timer(&q->unplug_timer);
    return 1;
}

// A non-rotational queue runs even when it was not plugged.
static inline void __blk_unplug_now(blkdev_queue *q) {
    if (unlikely(blk_queue_flag(q, QF_STOPPED)))
        return;
    if (!__blk_remove_plug(q) && !blk_queue_flag(q, QF_NON_ROTATIONAL))
        return;
    q->request_fn(q);
}

// The disk statistics' time rounding, in line on the request paths.
static inline void __part_round_stats_single(disk_partition *part, unsigned long now) {
    if (now == part->stamp)
        return;
    int inflight = part->in_flight[0] + part->in_flight[1];
    if (inflight) {
        part_stat_add(part, time_in_queue, (unsigned long)inflight * (now - part->stamp));
        part_stat_add(part, io_ticks, now - part->stamp);
    }
    part->stamp = now;
}

static inline void __part_round_stats(disk_partition *part) {
    unsigned long now = jiffies;
    if (part->partno)
        __part_round_stats_single(&part_to_disk(part)->part0, now);
    __part_round_stats_single(part, now);
}

static inline void __blk_timeout_remove(request *rq) { list_del_init(&rq->timeout_list); }
static inline void __blk_timeout_arm(request *rq) {
    if (rq->q->rq_timed_out_fn)
        blk_timeout_arm(rq);
}

// elv_queue_empty without the call, for the queue's own hot paths.
static inline int __elv_queue_empty(blkdev_queue *q) {
    if (!list_empty(&q->queue_head))
        return 0;
    if (blk_queue_flag(q, QF_DEAD))
        return 1;
    elv_instance *e = q->elevator;
    if (e && e->ops->queue_empty)
        return e->ops->queue_empty(q);
    return 1;
}

// The scheduler slots of the pool's paths with their defaults, without calls.
static inline int __elv_may_allocate(blkdev_queue *q, u32 rw) {
    elv_instance *e = q->elevator;
    if (e && e->ops->may_queue)
        return e->ops->may_queue(q, rw);
    return ELV_ALLOC_MAY;
}

static inline int __elv_request_setup(blkdev_queue *q, request *rq, gfp_t gfp) {
    elv_instance *e = q->elevator;
    if (e && e->ops->set_req)
        return e->ops->set_req(q, rq, gfp);
    rq->elevator_private[0] = nullptr;
    return 0;
}

static inline void __elv_request_release(blkdev_queue *q, request *rq) {
    elv_instance *e = q->elevator;
    if (e && e->ops->put_req)
        e->ops->put_req(rq);
}

extern "C" void elv_ordered_drain_check(blkdev_queue *q);

static inline void __elv_request_done(blkdev_queue *q, request *rq) {
    if (rq_in_flight_counted(rq)) {
        q->in_flight[rq_is_sync(rq)]--;
        elv_instance *e = q->elevator;
        if ((rq->cmd_flags & RQ_IN_SCHED) && e && e->ops->completed)
            e->ops->completed(q, rq);
    }
    if (unlikely(q->ordseq))
        elv_ordered_drain_check(q);
}

// blk_ordered_filter's answer for the common request: no sequence runs and
// it is no barrier.
static inline bool blk_ordered_passes(const blkdev_queue *q, const request *rq) {
    return likely(!q->ordseq) && !(rq->cmd_type == RQT_FS && (rq->cmd_flags & RQ_HARD_BARRIER));
}

// The proxies of an ordered sequence.
static inline bool blk_is_bar_proxy(const request *rq) { return rq == &rq->q->bar_rq; }
static inline bool blk_is_flush_proxy(const request *rq) {
    return rq == &rq->q->pre_flush_rq || rq == &rq->q->post_flush_rq;
}

// Requests counted in the disk statistics.
static inline bool blk_do_io_stat(const request *rq) {
    return rq->rq_disk && (rq->cmd_flags & RQ_ACCOUNTED) && rq_is_fs_or_discard(rq);
}

static inline void blk_clear_rq_complete(request *rq) {
    clear_bit(RQ_ATOM_COMPLETE, &rq->atomic_flags);
}
// 1 when the completion was already claimed.
static inline int blk_mark_rq_complete(request *rq) {
    return test_and_set_bit(RQ_ATOM_COMPLETE, &rq->atomic_flags);
}

// The pool's release, inline for the completion path: the counts, then
// the congestion and full marks of the direction (and of the other one
// when it starved).
extern "C" void blk_pool_release_dir(blkdev_queue *q, int sync);

// sync is 0 or 1.
static_assert(QF_ASYNC_FULL >> 1 == QF_SYNC_FULL);
static inline u32 queue_full_flag(int sync) { return QF_ASYNC_FULL >> sync; }

static inline __attribute__((always_inline)) void __blk_pool_release_dir(blkdev_queue *q, int sync) {
    request_pool *rl = &q->rq;
    if ((unsigned)rl->count[sync] < q->nr_congestion_off)
        clear_bdi_congested_inline(&q->backing_dev_info, sync);
    if ((unsigned)rl->count[sync] < q->nr_requests) {
        if (waitqueue_active(&rl->wait[sync]))
            wake_up(&rl->wait[sync]);
        queue_flag_clear(queue_full_flag(sync), q);
    }
}

static inline __attribute__((always_inline)) void __blk_pool_release(blkdev_queue *q, int sync, int priv) {
    request_pool *rl = &q->rq;
    rl->count[sync]--;
    if (priv)
        rl->elvpriv--;
    __blk_pool_release_dir(q, sync);
    if (unlikely(rl->starved[sync ^ 1]))
        blk_pool_release_dir(q, sync ^ 1);
}

// __blk_put_request inline: the last reference gives a pool request back.
static inline __attribute__((always_inline)) void ___blk_put_request(blkdev_queue *q, request *rq) {
    if (unlikely(!q))
        return;
    if (--rq->ref_count)
        return;
    __elv_request_done(q, rq);
    WARN_ON(rq->bio != nullptr);
    if (rq->cmd_flags & RQ_FROM_POOL) {
        int sync = rq_is_sync(rq);
        int priv = (rq->cmd_flags & RQ_SCHED_DATA) != 0;
        BUG_ON(!list_empty(&rq->queuelist));
        BUG_ON(!hlist_unhashed(&rq->hash));
        // The scheduler's count goes down under the lock before the free,
        // so that nothing but the direction is kept across the call.
        if (priv) {
            __elv_request_release(q, rq);
            q->rq.elvpriv--;
        }
        mempool_free(rq, q->rq.rq_pool);
        __blk_pool_release(q, sync, 0);
    }
}

// Taking a request from the pool, inline for the make-request function.
struct io_context;
extern "C" {
int blk_pool_near_limit(blkdev_queue *q, int sync, int may_queue, io_context **iocp);
void blk_pool_batch_taken(blkdev_queue *q, io_context *ioc);
request *blk_pool_starve(blkdev_queue *q, int sync);
request *blk_pool_alloc_failed(blkdev_queue *q, request *rq, int sync, int priv);
// The sleeping retry of blk_pool_get_wait.
request *blk_pool_wait(blkdev_queue *q, u32 flags, bio *b);
}

static inline bool flags_sync(u32 flags) { return !(flags & RQ_WRITE) || (flags & RQ_SYNC); }

// A request made for a bio takes its processor and sector at once. Each
// field is stored once with its value, without a call to clear it first,
// so a caller's own stores that follow replace the zeros.
static_assert(sizeof(request) == 200, "a field added to the request needs its value in __blk_rq_init");
static inline __attribute__((always_inline)) void __blk_rq_init(blkdev_queue *q, request *rq, int cpu = -1,
                                                                u64 sector = (u64)-1) {
    INIT_LIST_HEAD(&rq->queuelist);
    INIT_LIST_HEAD(&rq->csd.list);
    rq->csd.func = nullptr;
    rq->csd.info = nullptr;
    rq->csd.flags = 0;
    rq->csd.priv = 0;
    rq->cpu = cpu;
    rq->q = q;
    rq->cmd_flags = 0;
    rq->cmd_type = 0;
    rq->atomic_flags = 0;
    rq->__sector = sector;
    rq->__data_len = 0;
    rq->bio = rq->biotail = nullptr;
    INIT_HLIST_NODE(&rq->hash);
    RB_CLEAR_NODE(&rq->rb_node);
    rq->rb_node.rb_right = rq->rb_node.rb_left = nullptr;
    rq->elevator_private[0] = rq->elevator_private[1] = nullptr;
    rq->rq_disk = nullptr;
    rq->start_time = jiffies;
    rq->nr_phys_segments = 0;
    rq->ioprio = 0;
    rq->special = nullptr;
    rq->buffer = nullptr;
    rq->tag = -1;
    rq->errors = 0;
    rq->ref_count = 1;
    // The command's length and its bytes, from the length's aligned word
    // to the command pointer: five words.
    static_assert(offsetof(request, cmd_len) % 4 == 0 && offsetof(request, cmd) - offsetof(request, cmd_len) == 20);
    u32 *cdb_words = (u32 *)&rq->cmd_len;
    cdb_words[0] = 0;
    cdb_words[1] = 0;
    cdb_words[2] = 0;
    cdb_words[3] = 0;
    cdb_words[4] = 0;
    rq->cmd_len = BLK_MAX_CDB;
    rq->cmd = rq->__cmd;
    rq->extra_len = 0;
    rq->sense_len = 0;
    rq->resid_len = 0;
    rq->sense = nullptr;
    rq->deadline = 0;
    INIT_LIST_HEAD(&rq->timeout_list);
    rq->timeout = 0;
    rq->retries = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    rq->next_rq = nullptr;
}

// Queue lock held, interrupts off. A request comes back with the lock
// released; none with it still held.
static inline __attribute__((always_inline)) request *__blk_pool_get(blkdev_queue *q, u32 flags, gfp_t gfp,
                                                                    int cpu = -1, u64 sector = (u64)-1)
    NO_THREAD_SAFETY_ANALYSIS {
    request_pool *rl = &q->rq;
    io_context *ioc = nullptr;
    int sync = flags_sync(flags);
    int may_queue = __elv_may_allocate(q, flags);
    if (unlikely(may_queue == ELV_ALLOC_NO))
        return blk_pool_starve(q, sync);
    if (unlikely((unsigned)rl->count[sync] + 1 >= q->nr_congestion_on) &&
        blk_pool_near_limit(q, sync, may_queue, &ioc))
        return nullptr;
    rl->count[sync]++;
    rl->starved[sync] = 0;
    // The scheduler's data flag goes with the others, kept in their word
    // across the allocation's calls; a request whose setup fails is freed.
    if (!blk_queue_flag(q, QF_SCHED_BYPASS)) {
        rl->elvpriv++;
        flags |= RQ_SCHED_DATA;
    }
    if (blk_queue_flag(q, QF_IO_STATS))
        flags |= RQ_ACCOUNTED;
    spin_unlock_irq(q->queue_lock);

    request *rq = (request *)mempool_alloc(rl->rq_pool, gfp);
    const int priv = (flags & RQ_SCHED_DATA) != 0;
    if (unlikely(!rq))
        return blk_pool_alloc_failed(q, nullptr, sync, priv);
    __blk_rq_init(q, rq, cpu, sector);
    rq->cmd_flags = flags | RQ_FROM_POOL;
    if (priv && unlikely(__elv_request_setup(q, rq, gfp)))
        return blk_pool_alloc_failed(q, rq, sync, priv);
    if (unlikely(ioc))
        blk_pool_batch_taken(q, ioc);
    return rq;
}

// The plug ends once the threshold of requests waits behind it.
static inline void elv_unplug_check(blkdev_queue *q) {
    if (blk_queue_flag(q, QF_PLUGGED)) {
        int nrq = q->rq.count[BLK_SYNC] + q->rq.count[BLK_ASYNC] - (int)q->in_flight[BLK_SYNC] -
                  (int)q->in_flight[BLK_ASYNC];
        if (nrq >= q->unplug_thresh)
            blk_unplug_now(q);
    }
}

// elv_insert at ELV_POS_SORT.
static inline __attribute__((always_inline)) void __elv_insert_sorted(blkdev_queue *q, request *rq) {
    rq->q = q;
    BUG_ON(!rq_is_fs_or_discard(rq));
    rq->cmd_flags |= RQ_IN_SCHED;
    q->nr_sorted++;
    if (rq_mergeable(rq)) {
        __elv_rq_hash_add(q, rq);
        if (!q->last_merge)
            q->last_merge = rq;
    }
    q->elevator->ops->add_req(q, rq);
    elv_unplug_check(q);
}

// __elv_add_request (q, rq, ELV_POS_SORT, no plug) for the make-request
// function: a request that is no barrier and carries scheduler data is
// sorted in at once.
static inline __attribute__((always_inline)) void __elv_add_sorted(blkdev_queue *q, request *rq) {
    if (unlikely((rq->cmd_flags & (RQ_SOFT_BARRIER | RQ_HARD_BARRIER | RQ_SCHED_DATA)) != RQ_SCHED_DATA)) {
        __elv_add_request(q, rq, ELV_POS_SORT, 0);
        return;
    }
    if (q->ordcolor)
        rq->cmd_flags |= RQ_ORDER_COLOUR;
    __elv_insert_sorted(q, rq);
}
