// The test image's schedulers: see test_sched.h.
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "test_sched.h"
#include <block/blk_internal.h>

// Implements two elevators for the block layer. In xtsort a request enters a per-queue tree sorted
// by start sector, may change its place or leave it through a merge, and otherwise goes to the
// dispatch list lowest sector first. The counters here are one global for all queues using xtsort,
// and refuse_data in the same record is an input that makes its set_req slot fail. xtfail holds no
// requests and its init returns null.
xtsort_counts xtsort_seen;

struct xtsort_data {
    rb_tree_root root;
};

static inline xtsort_data *xts_of(blkdev_queue *q) { return (xtsort_data *)q->elevator->elevator_data; }

static int xts_merge(blkdev_queue *q, request **req, bio *b) {
    // The key is the sector just past the bio: a bio at 100 of 8 sectors finds a request starting
    // at 108, which it can then extend at the front.
    request *rq = elv_rb_find(&xts_of(q)->root, b->io_sector + bio_sectors(b));
    if (rq && elv_rq_merge_ok(rq, b)) {
        *req = rq;
        xtsort_seen.merges_offered++;
        return ELV_MERGE_FRONT;
    }
    return ELV_MERGE_NONE;
}

static void xts_add(blkdev_queue *q, request *rq) {
    // elv_rb_add hands back a request already at that sector instead of inserting, so the loop
    // makes room and tries again until rq is in the tree.
    request *alias;
    // Two requests at one sector: the older goes to the driver.
    while ((alias = elv_rb_add(&xts_of(q)->root, rq))) {
        elv_rb_del(&xts_of(q)->root, alias);
        elv_dispatch_add_tail(q, alias);
    }
}

static void xts_merged(blkdev_queue *q, request *rq, int kind) {
    xtsort_seen.merged++;
    // A front merge lowers the start sector, which is the tree's key, so the request is taken out
    // and sorted in again. Other merges leave the key, and so the place, as it was.
    if (kind == ELV_MERGE_FRONT) {
        elv_rb_del(&xts_of(q)->root, rq);
        xts_add(q, rq);
    }
}

// Only next leaves the tree; rq stays where it is and carries on for both.
static void xts_merge_req(blkdev_queue *q, request *rq, request *next) { elv_rb_del(&xts_of(q)->root, next); }

// Hands over one request per call, so draining takes calls until it returns 0. force makes no
// difference, because nothing is ever held back.
static int xts_dispatch(blkdev_queue *q, int force) {
    rb_tree_node *n = rb_first(&xts_of(q)->root);
    if (!n)
        return 0;
    request *rq = rb_entry(n, request, rb_node);
    elv_rb_del(&xts_of(q)->root, rq);
    elv_dispatch_add_tail(q, rq);
    return 1;
}

static int xts_queue_empty(blkdev_queue *q) { return RB_EMPTY_ROOT(&xts_of(q)->root); }
static void xts_activate(blkdev_queue *q, request *rq) { xtsort_seen.activated++; }
static void xts_deactivate(blkdev_queue *q, request *rq) { xtsort_seen.deactivated++; }
static void xts_completed(blkdev_queue *q, request *rq) { xtsort_seen.completed++; }

// No per-request data is allocated, which is why xts_put_req has nothing to free and only counts.
static int xts_set_req(blkdev_queue *q, request *rq, gfp_t gfp) { return xtsort_seen.refuse_data ? -ENOMEM : 0; }
static void xts_put_req(request *rq) { xtsort_seen.data_put++; }

static void *xts_init(blkdev_queue *q) {
    xtsort_data *d = (xtsort_data *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (d)
        d->root = RB_ROOT;
    return d;
}

static void xts_exit(elv_instance *e) {
    xtsort_data *d = (xtsort_data *)e->elevator_data;
    // Requests still in the tree would be lost with it, so the queue has to be drained before the
    // scheduler goes.
    BUG_ON(!RB_EMPTY_ROOT(&d->root));
    kfree(d);
}

static iosched_type xtsort = {
    .ops = {
        .merge = xts_merge,
        .merged = xts_merged,
        .merge_req = xts_merge_req,
        .dispatch = xts_dispatch,
        .add_req = xts_add,
        .activate = xts_activate,
        .deactivate = xts_deactivate,
        .queue_empty = xts_queue_empty,
        .completed = xts_completed,
        .former = elv_rb_former_request,
        .latter = elv_rb_latter_request,
        .set_req = xts_set_req,
        .put_req = xts_put_req,
        .init = xts_init,
        .exit = xts_exit,
    },
    .elevator_name = "xtsort",
};

static void *xtfail_init(blkdev_queue *q) { return nullptr; }
static int xtfail_queue_empty(blkdev_queue *q) { return 1; }
static int xtfail_dispatch(blkdev_queue *q, int force) { return 0; }

static iosched_type xtfail = {
    .ops = {
        .dispatch = xtfail_dispatch,
        .queue_empty = xtfail_queue_empty,
        .init = xtfail_init,
    },
    .elevator_name = "xtfail",
};

void test_scheds_register(void) {
    static bool done;
    if (done)
        return;
    done = true;
    elv_register(&xtsort);
    elv_register(&xtfail);
}

ssize_t td_switch(blkdev_queue *q, const char *name) {
    return elv_scheduler_store(q, name, strlen(name));
}
