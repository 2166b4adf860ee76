// The noop scheduler: one first-in first-out list; merges come from the
// framework's back-merge hash, and dispatch leaves the sorting to the
// dispatch list's one-way elevator. The fallback of the framework.
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/init.h>
#include <xumel/module.h>
#include <xumel/slab.h>

#include "iosched_internal.h"


// Keeps waiting requests on a list whose head hangs off the queue's elevator_data, each linked
// through its queuelist. A new request joins at the tail, dispatch takes one from the head, and a
// request absorbed by a merge is simply unlinked. The same links tell who stands before or after a
// request, so it must still be on the list when its neighbours are asked for.
static void noop_merged_requests(blkdev_queue *q, request *rq, request *next) {
    list_del_init(&next->queuelist);
}

static int noop_dispatch(blkdev_queue *q, int force) {
    noop_data *nd = noop_of(q);
    if (list_empty(&nd->queue))
        return 0;
    request *rq = list_first_entry(&nd->queue, request, queuelist);
    // The same link next places the request on the dispatch list, so it has to leave this one
    // first.
    list_del_init(&rq->queuelist);
    elv_dispatch_sort(q, rq);
    return 1;
}

static void noop_add_request(blkdev_queue *q, request *rq) {
    list_add_tail(&rq->queuelist, &noop_of(q)->queue);
}

static int noop_queue_empty(blkdev_queue *q) { return list_empty(&noop_of(q)->queue); }

static request *noop_former_request(blkdev_queue *q, request *rq) {
    // The list is circular: what precedes the first request is the head, which is no request.
    if (rq->queuelist.prev == &noop_of(q)->queue)
        return nullptr;
    return list_entry(rq->queuelist.prev, request, queuelist);
}

extern "C" request *noop_latter_request(blkdev_queue *q, request *rq) { return __noop_latter(q, rq); }

static void *noop_init_queue(blkdev_queue *q) {
    noop_data *nd = (noop_data *)kmalloc(sizeof(*nd), GFP_KERNEL);
    if (!nd)
        return nullptr;
    INIT_LIST_HEAD(&nd->queue);
    return nd;
}

static void noop_exit_queue(elv_instance *e) {
    noop_data *nd = (noop_data *)e->elevator_data;
    // A request still queued here would keep links into the memory freed next.
    BUG_ON(!list_empty(&nd->queue));
    kfree(nd);
}

static iosched_type iosched_noop = {
    .ops = {
        .merge_req = noop_merged_requests,
        .dispatch = noop_dispatch,
        .add_req = noop_add_request,
        .queue_empty = noop_queue_empty,
        .former = noop_former_request,
        .latter = noop_latter_request,
        .init = noop_init_queue,
        .exit = noop_exit_queue,
    },
    .elevator_name = "noop",
};

static int __init noop_init(void) {
    elv_register(&iosched_noop);
    return 0;
}
device_initcall(noop_init);
