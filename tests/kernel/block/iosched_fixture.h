// Driving a scheduler by hand on a held-back test disk (requests never
// reach its medium, so they may lie past its end): requests made as
// the pool would (with the scheduler's own data), sorted in, dispatched,
// taken by a stand-in driver, activated and completed, each step under the
// queue lock as the block layer runs it; the "iosched" tunables read and
// written as their files would be.
#pragma once

#include <xumel/iocontext.h>
#include <xumel/slab.h>

#include "block_fixture.h"

struct sched_disk : td_fixture {
    explicit sched_disk(const char *name, u64 sectors = 2048) : td_fixture(td_config(sectors)) {
        if (ok)
            ok = td_switch(q(), name) == (ssize_t)strlen(name) &&
                 !strcmp(q()->elevator->elevator_type->elevator_name, name);
        if (ok)
            stop_queue(q());
    }
    ~sched_disk() {
        if (ok)
            start_queue(q());
    }
};

// A request of sectors at sector with the pool's set-up; null when the
// scheduler refused its data.
static inline request *sd_request(blkdev_queue *q, u64 sector, u32 sectors, u32 flags) {
    request *rq = (request *)kzalloc(sizeof(*rq), GFP_KERNEL);
    if (!rq)
        return nullptr;
    blk_rq_init(q, rq);
    rq->cmd_type = RQT_FS;
    rq->cmd_flags = flags | RQ_SCHED_DATA;
    rq->__sector = sector;
    rq->__data_len = sectors << 9;
    if (elv_request_setup(q, rq, GFP_KERNEL)) {
        kfree(rq);
        return nullptr;
    }
    return rq;
}

static inline void sd_add(blkdev_queue *q, request *rq) {
    irq_spin_guard g(q->queue_lock);
    __elv_add_request(q, rq, ELV_POS_SORT, 0);
}

// One call of the dispatch slot; the request it moved to the head of the
// dispatch list, taken off by the driver and activated, or null.
static inline request *sd_dispatch(blkdev_queue *q) {
    irq_spin_guard g(q->queue_lock);
    if (list_empty(&q->queue_head) && !q->elevator->ops->dispatch(q, 0))
        return nullptr;
    request *rq = list_first_entry(&q->queue_head, request, queuelist);
    list_del_init(&rq->queuelist);
    if (q->elevator->ops->activate)
        q->elevator->ops->activate(q, rq);
    return rq;
}

// The driver ends rq: the completed slot, then the request's release.
static inline void sd_complete(blkdev_queue *q, request *rq) {
    {
        irq_spin_guard g(q->queue_lock);
        if (q->elevator->ops->completed)
            q->elevator->ops->completed(q, rq);
        elv_request_release(q, rq);
    }
    kfree(rq);
}

// Dispatches and completes everything left.
static inline void sd_drain(blkdev_queue *q) {
    for (int i = 0; i < 4096; i++) {
        request *rq = sd_dispatch(q);
        if (!rq) {
            irq_spin_guard g(q->queue_lock);
            if (!q->elevator->ops->dispatch(q, 1))
                break;
            continue;
        }
        sd_complete(q, rq);
    }
}

static inline elv_tunable *sd_tunable(blkdev_queue *q, const char *name) {
    for (elv_tunable *a = q->elevator->elevator_type->elevator_attrs; a && a->attr.name; a++)
        if (!strcmp(a->attr.name, name))
            return a;
    return nullptr;
}

static inline ssize_t sd_tunable_write(blkdev_queue *q, const char *name, const char *text) {
    elv_tunable *a = sd_tunable(q, name);
    return a ? a->store(q->elevator, text, strlen(text)) : -ENOENT;
}

// The tunable's text in a static buffer ("" when missing).
static inline const char *sd_tunable_read(blkdev_queue *q, const char *name) {
    static char page[4096];
    elv_tunable *a = sd_tunable(q, name);
    ssize_t n = a ? a->show(q->elevator, page) : 0;
    page[n > 0 ? n : 0] = '\0';
    return page;
}

// A tunable written (unless write is empty) and then shown.
struct sd_tunable_case {
    const char *name, *write, *shown;
};

template <size_t N>
static inline void sd_check_tunables(xtest *t, const char *sched, const sd_tunable_case (&cases)[N]) {
    sched_disk d(sched);
    XT_ASSERT(t, d.ok);
    for (const sd_tunable_case &c : cases) {
        if (*c.write)
            XT_EXPECT_EQ(t, sd_tunable_write(d.q(), c.name, c.write), (ssize_t)strlen(c.write));
        XT_EXPECT_STREQ(t, sd_tunable_read(d.q(), c.name), c.shown);
    }
}

// Runs the caller as another process for the scope: its own I/O context.
struct as_other_task {
    io_context *saved;
    explicit as_other_task(io_context *other) : saved(current->io_context) { current->io_context = other; }
    ~as_other_task() { current->io_context = saved; }
};

// The last task of ioc leaves (the exit hooks run) and drops its reference.
static inline void sd_context_exit(io_context *ioc) {
    io_context *saved = current->io_context;
    current->io_context = ioc;
    task_io_context_exit(current);
    current->io_context = saved;
}
