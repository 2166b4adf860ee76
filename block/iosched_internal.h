// What the deadline, anticipatory and CFQ schedulers share: the FIFO of
// requests with their expiry ticks, the choice of the nearer of two
// requests from the head, and the running means of think time and seek
// distance kept per process.
#pragma once

#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/iocontext.h>
#include <xumel/list.h>
#include <xumel/math64.h>
#include <xumel/rbtree.h>
#include <xumel/sched.h>

// A node linked at *link under parent, coloured: the balancing call only
// under a red parent (a black one leaves the tree valid, a new root is
// made black here).
static inline void iosched_rb_insert(rb_tree_node *n, rb_tree_node *parent, rb_tree_node **link,
                                     rb_tree_root *root) {
    rb_link_node(n, parent, link);
    if (!parent)
        rb_set_black(n);
    else if (rb_is_red(parent))
        rb_insert_color(n, root);
}

// A node out of its tree, the cases that need no balancing in line.
static inline void iosched_rb_erase(rb_tree_node *n, rb_tree_root *root) {
    if (!rb_erase_simple(n, root))
        rb_erase(n, root);
}

// The sort trees and the dispatch list's append, inline for the
// schedulers' hot paths; elv_rb_add, elv_rb_del and elv_dispatch_add_tail
// are these.
static inline request *__elv_rb_add(rb_tree_root *root, request *rq) {
    rb_tree_node **p = &root->rb_node, *parent = nullptr;
    u64 sector = blk_rq_pos(rq);
    while (*p) {
        parent = *p;
        request *cur = rb_entry(parent, request, rb_node);
        if (sector < blk_rq_pos(cur))
            p = &parent->rb_left;
        else if (sector > blk_rq_pos(cur))
            p = &parent->rb_right;
        else
            return cur;
    }
    iosched_rb_insert(&rq->rb_node, parent, p, root);
    return nullptr;
}

static inline void __elv_rb_del(rb_tree_root *root, request *rq) {
    BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
    iosched_rb_erase(&rq->rb_node, root);
    RB_CLEAR_NODE(&rq->rb_node);
}

// The successor of a request in its tree: the leftmost below the right child, or the first
// ancestor reached from its left.
static inline request *__elv_rb_latter(request *rq) {
    rb_tree_node *n = &rq->rb_node;
    if (n->rb_right) {
        n = n->rb_right;
        while (n->rb_left)
            n = n->rb_left;
        return rb_entry(n, request, rb_node);
    }
    rb_tree_node *parent;
    while ((parent = rb_parent(n)) && n == parent->rb_right)
        n = parent;
    return parent ? rb_entry(parent, request, rb_node) : nullptr;
}

// elv_rb_latter_request's body: the successor of a request still in its
// tree, none for one taken out.
static inline request *elv_rb_latter_in_line(request *rq) {
    return RB_EMPTY_NODE(&rq->rb_node) ? nullptr : __elv_rb_latter(rq);
}

// The noop scheduler's queue: one first-in first-out list.
struct noop_data {
    list_head queue;
};

static inline noop_data *noop_of(blkdev_queue *q) { return (noop_data *)q->elevator->elevator_data; }

// The request after rq in noop's list.
static inline request *__noop_latter(blkdev_queue *q, request *rq) {
    if (rq->queuelist.next == &noop_of(q)->queue)
        return nullptr;
    return list_entry(rq->queuelist.next, request, queuelist);
}

extern "C" request *noop_latter_request(blkdev_queue *q, request *rq);

// The predecessor of a request in its tree.
static inline request *__elv_rb_former(request *rq) {
    rb_tree_node *n = &rq->rb_node;
    if (n->rb_left) {
        n = n->rb_left;
        while (n->rb_right)
            n = n->rb_right;
        return rb_entry(n, request, rb_node);
    }
    rb_tree_node *parent;
    while ((parent = rb_parent(n)) && n == parent->rb_left)
        n = parent;
    return parent ? rb_entry(parent, request, rb_node) : nullptr;
}

// A request leaving the scheduler for the dispatch list is no merge target.
static inline void elv_leave_sched(blkdev_queue *q, request *rq) {
    if (q->last_merge == rq)
        q->last_merge = nullptr;
    hlist_del_init(&rq->hash);
    q->nr_sorted--;
}

// One-way elevator: rq goes behind the last request it may not pass and in
// sector order among those after the boundary (or, when it lies below the
// boundary, among those below it).
static inline void __elv_dispatch_sort(blkdev_queue *q, request *rq) {
    elv_leave_sched(q, rq);
    u64 boundary = q->end_sector;
    const u32 stop_flags = RQ_SOFT_BARRIER | RQ_HARD_BARRIER | RQ_STARTED;
    list_head *entry;
    for (entry = q->queue_head.prev; entry != &q->queue_head; entry = entry->prev) {
        request *pos = list_entry(entry, request, queuelist);
        if ((rq->cmd_flags & RQ_DISCARD) != (pos->cmd_flags & RQ_DISCARD))
            break;
        if (rq_is_write(rq) != rq_is_write(pos))
            break;
        if (pos->cmd_flags & stop_flags)
            break;
        if (blk_rq_pos(rq) >= boundary) {
            if (blk_rq_pos(pos) < boundary)
                continue;
        } else if (blk_rq_pos(pos) >= boundary) {
            break;
        }
        if (blk_rq_pos(rq) >= blk_rq_pos(pos))
            break;
    }
    list_add(&rq->queuelist, entry);
}

static inline void __elv_dispatch_add_tail(blkdev_queue *q, request *rq) {
    elv_leave_sched(q, rq);
    q->end_sector = rq_end_sector(rq);
    q->boundary_rq = rq;
    list_add_tail(&rq->queuelist, &q->queue_head);
}

// A FIFO scheduler links its requests through their queue link and keeps
// the expiry tick in the first word of the completion link meanwhile.
static inline unsigned long rq_fifo_time(const request *rq) { return (unsigned long)rq->csd.list.next; }
static inline void rq_set_fifo_time(request *rq, unsigned long t) { rq->csd.list.next = (list_head *)t; }
static inline bool rq_in_fifo(const request *rq) { return !list_empty(&rq->queuelist); }
static inline void rq_fifo_clear(request *rq) {
    list_del_init(&rq->queuelist);
    INIT_LIST_HEAD(&rq->csd.list);
}
static inline request *rq_entry_fifo(list_head *p) { return list_entry(p, request, queuelist); }
// The expiry tick before now.
static inline bool rq_fifo_expired(const request *rq, unsigned long now) {
    return (long)(rq_fifo_time(rq) - now) < 0;
}

// next merges into rq: when both wait in a FIFO and next is due first, rq
// takes its place and its tick.
static inline void rq_fifo_merge(request *rq, request *next) {
    if (rq_in_fifo(rq) && rq_in_fifo(next) && (long)(rq_fifo_time(next) - rq_fifo_time(rq)) < 0) {
        list_move(&rq->queuelist, &next->queuelist);
        rq_set_fifo_time(rq, rq_fifo_time(next));
    }
}

static inline int elv_bio_sync(const bio *b) { return !(b->io_rw & IOF_WRITE) || (b->io_rw & IOF_SYNC); }

// Of two distinct requests, the one to serve next from head position last:
// one ahead by its distance, one up to back_max sectors behind by that
// distance times penalty, one further behind after all others (the lower
// of two such first); equal distances go to the higher sector.
static inline request *elv_nearer_request(request *rq1, request *rq2, u64 last, u64 back_max,
                                          unsigned penalty) {
    u64 s1 = blk_rq_pos(rq1), s2 = blk_rq_pos(rq2), d1 = 0, d2 = 0;
    bool wrap1 = false, wrap2 = false;
    if (s1 >= last)
        d1 = s1 - last;
    else if (s1 + back_max >= last)
        d1 = (last - s1) * penalty;
    else
        wrap1 = true;
    if (s2 >= last)
        d2 = s2 - last;
    else if (s2 + back_max >= last)
        d2 = (last - s2) * penalty;
    else
        wrap2 = true;
    if (wrap1 != wrap2)
        return wrap1 ? rq2 : rq1;
    if (wrap1)
        return s1 <= s2 ? rq1 : rq2;
    if (d1 != d2)
        return d1 < d2 ? rq1 : rq2;
    return s1 >= s2 ? rq1 : rq2;
}


// The choice of the next request between two, the cases of none, one or
// the same request in line; between picks from two distinct ones.
template <typename Between>
static inline request *elv_choose_req(request *rq1, request *rq2, Between between) {
    if (!rq1 || rq1 == rq2)
        return rq2;
    if (!rq2)
        return rq1;
    return between(rq1, rq2);
}

// Running means in fixed point (256 = one sample), the newest weighing 1/8.
static inline void iosched_ttime_sample(unsigned long *samples, unsigned long *total, unsigned long *mean,
                                        unsigned long ttime) {
    *samples = (7 * *samples + 256) / 8;
    *total = (7 * *total + 256 * ttime) / 8;
    *mean = (*total + 128) / *samples;
}

// A seek far beyond the mean counts as a bounded one.
static inline void iosched_seek_sample(unsigned *samples, u64 *total, u64 *mean, u64 sdist) {
    u64 cap = *mean * 4 + (*samples <= 60 ? 2097152 : 131072);
    if (sdist > cap)
        sdist = cap;
    *samples = (7 * *samples + 256) / 8;
    *total = (7 * *total + 256 * sdist) / 8;
    // A total that fits a word, the usual one, takes the core's division.
    const u64 rounded = *total + *samples / 2;
    *mean = likely(!(rounded >> 32)) ? (u32)rounded / *samples : div_u64(rounded, *samples);
}

static inline u64 sector_distance(u64 a, u64 b) { return a > b ? a - b : b - a; }

// The neighbours of a request leaving a sort tree root: its successor (or
// the first of the tree when it has none) and its predecessor.
static inline void elv_sort_neighbours(rb_tree_root *root, request *rq, request **next, request **prev) {
    *prev = __elv_rb_former(rq);
    request *n = __elv_rb_latter(rq);
    if (!n) {
        rb_tree_node *first = root->rb_node;
        while (first->rb_left)
            first = first->rb_left;
        if (first != &rq->rb_node)
            n = rb_entry(first, request, rb_node);
    }
    *next = n;
}

// cfq's merge slots, which the merge test and its bookkeeping take in line.
struct cfq_sched_data;
static inline cfq_sched_data *cfqd_of(blkdev_queue *q) { return (cfq_sched_data *)q->elevator->elevator_data; }
// The request's queue is its second private word.
static inline cfq_queue *rq_cfqq(const request *rq) { return (cfq_queue *)rq->elevator_private[1]; }
extern "C" int cfq_allow_merge(blkdev_queue *q, request *rq, bio *b);
extern "C" int cfq_allow_merge_lookup(blkdev_queue *q, request *rq, int sync);
extern "C" void cfq_merged(blkdev_queue *q, request *rq, int kind);
extern "C" void cfq_merged_front(blkdev_queue *q, request *rq);

// cfq's leave to merge b into rq while the task's last look-up found its
// context for this queue, as cfq_current_queue tests it: 1 or 0; -1 when
// the context must be looked up (cfq_allow_merge_lookup with *sync).
static __always_inline int cfq_allow_merge_known(blkdev_queue *q, request *rq, bio *b, int *sync) {
    *sync = elv_bio_sync(b);
    if (*sync && !rq_is_sync(rq))
        return 0;
    if (io_context *ioc = current->io_context) {
        rcu_read_lock();
        cfq_io_context *cic = rcu_dereference(ioc->ioc_data);
        if (likely(cic && cic->key == cfqd_of(q))) {
            cfq_queue *cfqq = cic->cfqq[*sync];
            rcu_read_unlock();
            return cfqq && cfqq == rq_cfqq(rq);
        }
        rcu_read_unlock();
    }
    return -1;
}
