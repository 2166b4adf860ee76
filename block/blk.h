// What the block layer's own files share: the record caches, the queue's
// directory type and the steps one file runs for another.
#pragma once

#include <xumel/blkdev.h>
#include <xumel/elevator.h>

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
    __atomic_fetch_and(&rq->atomic_flags, ~(1UL << RQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST);
}
// 1 when the completion was already claimed.
static inline int blk_mark_rq_complete(request *rq) {
    return (int)(__atomic_fetch_or(&rq->atomic_flags, 1UL << RQ_ATOM_COMPLETE, __ATOMIC_SEQ_CST) &
                 (1UL << RQ_ATOM_COMPLETE));
}
