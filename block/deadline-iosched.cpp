// The deadline scheduler: reads and writes apart, each direction served in
// ascending sector order in batches, every request bounded by the expiry
// time of its direction; reads are preferred, but writes get a batch after
// a fixed number of read batches chose past them.
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/elevator.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/rbtree.h>
#include <xumel/slab.h>

#include "iosched_internal.h"

// Index 0 read, 1 write.
struct dline_data {
    // Holds the same requests as fifo_list, keyed by start sector. dl_add_rb keeps at most one
    // request per start sector in each tree.
    rb_tree_root sort_list[2];
    list_head fifo_list[2];
    // Where the running batch goes on. At most one of the two is set, since dl_move_request clears
    // the other direction; null in both means the last batch ran off the end of its tree.
    request *next_rq[2];
    unsigned int batching;
    u64 headpos;
    // Read batches started while writes were waiting, counted since the last write batch.
    unsigned int starved;
    int fifo_expire[2];
    int fifo_batch;
    int writes_starved;
    int front_merges;
};

static inline dline_data *dl_of(blkdev_queue *q) { return (dline_data *)q->elevator->elevator_data; }
static inline int dl_dir(const request *rq) { return rq_is_write(rq) ? 1 : 0; }

static void dl_remove_request(dline_data *dd, request *rq) {
    int dir = dl_dir(rq);
    // The successor has to be found while the request is still linked in the tree; after the erase
    // the batch would lose its place.
    if (dd->next_rq[dir] == rq)
        dd->next_rq[dir] = __elv_rb_latter(rq);
    rq_fifo_clear(rq);
    __elv_rb_del(&dd->sort_list[dir], rq);
}

// The request's successor was no batch's next request before it (only
// the request itself can be), so the removal has nothing to hand on.
static __always_inline void dl_move_request(blkdev_queue *q, dline_data *dd, request *rq) {
    int dir = dl_dir(rq);
    // A batch runs in one direction, so its place in the other one is given up with each request
    // sent.
    dd->next_rq[dir ^ 1] = nullptr;
    dd->next_rq[dir] = __elv_rb_latter(rq);
    dd->headpos = blk_rq_pos(rq) + blk_rq_sectors(rq);
    rq_fifo_clear(rq);
    __elv_rb_del(&dd->sort_list[dir], rq);
    __elv_dispatch_add_tail(q, rq);
}

// Two requests at one sector: the one queued first goes to the driver.
static __noinline void dl_move_alias(blkdev_queue *q, dline_data *dd, request *alias) {
    dl_move_request(q, dd, alias);
}

static inline void dl_add_rb(blkdev_queue *q, dline_data *dd, request *rq) {
    request *alias;
    // An insertion that meets a request at the same start sector links nothing and returns that
    // request. Sending it to the driver frees the sector, and the next try goes in.
    while (unlikely(alias = __elv_rb_add(&dd->sort_list[dl_dir(rq)], rq)))
        dl_move_alias(q, dd, alias);
}

static void dl_add_request(blkdev_queue *q, request *rq) {
    dline_data *dd = dl_of(q);
    int dir = dl_dir(rq);
    dl_add_rb(q, dd, rq);
    // The expiry is fixed on arrival and the request goes to the tail, so within a direction the
    // fifo's head is the longest waiting one.
    rq_set_fifo_time(rq, jiffies + dd->fifo_expire[dir]);
    list_add_tail(&rq->queuelist, &dd->fifo_list[dir]);
}

static int dl_queue_empty(blkdev_queue *q) {
    dline_data *dd = dl_of(q);
    return list_empty(&dd->fifo_list[1]) && list_empty(&dd->fifo_list[0]);
}

static int dl_merge(blkdev_queue *q, request **req, bio *b) {
    dline_data *dd = dl_of(q);
    if (!dd->front_merges)
        return ELV_MERGE_NONE;
    // A front merge needs a request that starts where the bio ends. A bio of 8 sectors at 100
    // looks up sector 108 in the tree of its own direction.
    request *rq = elv_rb_find(&dd->sort_list[bio_data_dir_write(b) ? 1 : 0], b->io_sector + bio_sectors(b));
    if (rq && elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELV_MERGE_FRONT;
    }
    return ELV_MERGE_NONE;
}

static void dl_merged(blkdev_queue *q, request *rq, int kind) {
    if (kind != ELV_MERGE_FRONT)
        return;
    dline_data *dd = dl_of(q);
    // A front merge moved the start sector, which is the tree's key, so the request is taken out
    // and put in again. At its new sector it may meet another request, which dl_add_rb then
    // dispatches.
    __elv_rb_del(&dd->sort_list[dl_dir(rq)], rq);
    dl_add_rb(q, dd, rq);
}

static void dl_merge_req(blkdev_queue *q, request *rq, request *next) {
    // Runs before the removal, which takes next off its fifo and with it the place and expiry that
    // rq may take over.
    rq_fifo_merge(rq, next);
    dl_remove_request(dl_of(q), next);
}

// Picks one request per call, returning 1 if one was moved to the dispatch list and 0 if both
// directions are empty. A batch under way is continued first; otherwise a direction is chosen,
// then a starting point in it.
static int dl_dispatch(blkdev_queue *q, int force) {
    dline_data *dd = dl_of(q);
    bool reads = !list_empty(&dd->fifo_list[0]);
    bool writes = !list_empty(&dd->fifo_list[1]);
    int dir;
    request *rq = dd->next_rq[1] ? dd->next_rq[1] : dd->next_rq[0];
    // Expiry times are not looked at inside a batch, so an expired request can wait for up to
    // fifo_batch requests before a new choice is made.
    if (rq && dd->batching < (unsigned)dd->fifo_batch)
        goto dispatch;
    if (reads) {
        // With writes_starved at 2, two read batches pass with starved at 0 and 1; the third
        // choice finds 2 and goes to the writes, which reset it. Without waiting writes the count
        // does not move.
        if (writes && dd->starved++ >= (unsigned)dd->writes_starved)
            goto dispatch_writes;
        dir = 0;
        goto find;
    }
    if (writes) {
dispatch_writes:
        dd->starved = 0;
        dir = 1;
        goto find;
    }
    return 0;
// The braces end the scope of oldest before the dispatch label, because C++ forbids a goto that
// jumps into the scope of an initialized variable.
find: {
    request *oldest = rq_entry_fifo(dd->fifo_list[dir].next);
    rq = dd->next_rq[dir];
    // Start over at the oldest request when it has expired or no place in the tree is left;
    // otherwise go on from that place in sector order.
    if (!rq || rq_fifo_expired(oldest, jiffies))
        rq = oldest;
    dd->batching = 0;
}
dispatch:
    dd->batching++;
    dl_move_request(q, dd, rq);
    return 1;
}

static void *dl_init(blkdev_queue *q) {
    dline_data *dd = (dline_data *)kzalloc(sizeof(*dd), GFP_KERNEL);
    if (!dd)
        return nullptr;
    for (int i = 0; i < 2; i++) {
        INIT_LIST_HEAD(&dd->fifo_list[i]);
        dd->sort_list[i] = RB_ROOT;
    }
    // Expiry times are held in jiffies, as dl_add_request adds them to jiffies; the tunables
    // convert to and from milliseconds.
    dd->fifo_expire[0] = 500;
    dd->fifo_expire[1] = 5000;
    dd->fifo_batch = 16;
    dd->writes_starved = 2;
    dd->front_merges = 1;
    return dd;
}

static void dl_exit(elv_instance *e) {
    dline_data *dd = (dline_data *)e->elevator_data;
    // The queue must have been drained before the exit: a request still on a fifo would be left
    // linked into freed memory.
    BUG_ON(!list_empty(&dd->fifo_list[0]));
    BUG_ON(!list_empty(&dd->fifo_list[1]));
    kfree(dd);
}

// Tunables: a signed decimal number, the rest of the text ignored.
static int dl_parse(const char *page, int lo, int hi) {
    // Text without a number gives 0, which is then clamped like any other value: for front_merges
    // "7" becomes 1 and "-3" becomes 0.
    long v = simple_strtol(page, nullptr, 10);
    return (int)(v < lo ? lo : v > hi ? hi : v);
}

// Makes the show and store pair of one field. With msecs set the field holds jiffies and the file
// milliseconds. A store reports the whole write as taken, so trailing text is not handed in again.
#define DL_TUNABLE(name, field, msecs, lo, hi)                                      \
    static ssize_t dl_##name##_show(elv_instance *e, char *page) {                  \
        int v = ((dline_data *)e->elevator_data)->field;                            \
        return sprintf(page, "%d\n", msecs ? (int)jiffies_to_msecs(v) : v);        \
    }                                                                               \
    static ssize_t dl_##name##_store(elv_instance *e, const char *page, size_t n) { \
        int v = dl_parse(page, lo, hi);                                             \
        ((dline_data *)e->elevator_data)->field = msecs ? (int)msecs_to_jiffies(v) : v; \
        return (ssize_t)n;                                                          \
    }
DL_TUNABLE(read_expire, fifo_expire[0], 1, 0, INT_MAX)
DL_TUNABLE(write_expire, fifo_expire[1], 1, 0, INT_MAX)
DL_TUNABLE(writes_starved, writes_starved, 0, INT_MIN, INT_MAX)
DL_TUNABLE(front_merges, front_merges, 0, 0, 1)
DL_TUNABLE(fifo_batch, fifo_batch, 0, 0, INT_MAX)

#define DL_ATTR(name) { { #name, nullptr, 0644 }, dl_##name##_show, dl_##name##_store }
static elv_tunable dl_attrs[] = {
    DL_ATTR(read_expire), DL_ATTR(write_expire), DL_ATTR(writes_starved),
    DL_ATTR(front_merges), DL_ATTR(fifo_batch), { { nullptr, nullptr, 0 }, nullptr, nullptr },
};

static iosched_type iosched_deadline = {
    .ops = {
        .merge = dl_merge,
        .merged = dl_merged,
        .merge_req = dl_merge_req,
        .dispatch = dl_dispatch,
        .add_req = dl_add_request,
        .queue_empty = dl_queue_empty,
        .former = elv_rb_former_request,
        .latter = elv_rb_latter_request,
        .init = dl_init,
        .exit = dl_exit,
    },
    .elevator_attrs = dl_attrs,
    .elevator_name = "deadline",
};

static int __init deadline_init(void) {
    elv_register(&iosched_deadline);
    return 0;
}
// After noop and anticipatory, before cfq.
device_initcall_ranked(deadline_init, 151);
