// Shared pieces of the block suites: a test disk for a scope, the queue's
// attributes read and written as a file would, and the pool's counts.
#pragma once

#include <block/blk_internal.h>
#include <xumel/string.h>
#include <xumel/sysfs.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

#include "test_disk.h"
#include "test_sched.h"

// The disk record is large (its log): it lives in vmalloc space, not on
// the suite's stack.
struct td_fixture {
    test_disk *dp;
    test_disk &d;
    bool ok;
    explicit td_fixture(const test_disk_config &cfg)
        : dp((test_disk *)vmalloc(sizeof(test_disk))), d(*dp) {
        ok = dp && test_disk_create(dp, &cfg) == 0;
    }
    ~td_fixture() {
        if (ok)
            test_disk_destroy(dp);
        vfree(dp);
    }
    blkdev_queue *q() { return d.q; }
    block_device *bdev() { return &d.bdev; }
};

static inline test_disk_config td_config(u64 sectors, int mode = TD_COMPLETE_NOW) {
    test_disk_config cfg = {};
    cfg.sectors = sectors;
    cfg.mode = mode;
    return cfg;
}

static inline sysfs_attribute *queue_attr(blkdev_queue *q, const char *name) {
    for (sysfs_attribute **a = q->kobj.ktype->default_attrs; *a; a++)
        if (!strcmp((*a)->name, name))
            return *a;
    return nullptr;
}

// The attribute's text (nul-terminated in buf, a page) or its error.
static inline ssize_t queue_attr_read(blkdev_queue *q, const char *name, char *buf) {
    sysfs_attribute *a = queue_attr(q, name);
    if (!a)
        return -ENOENT;
    ssize_t n = q->kobj.ktype->sysfs_ops->show(&q->kobj, a, buf);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

static inline ssize_t queue_attr_write(blkdev_queue *q, const char *name, const char *text) {
    sysfs_attribute *a = queue_attr(q, name);
    if (!a)
        return -ENOENT;
    return q->kobj.ktype->sysfs_ops->store(&q->kobj, a, text, strlen(text));
}

static inline int pool_count(blkdev_queue *q, int sync) {
    irq_spin_guard g(q->queue_lock);
    return q->rq.count[sync];
}

static inline bool queue_has(blkdev_queue *q, u32 flag) {
    irq_spin_guard g(q->queue_lock);
    return blk_queue_flag(q, flag);
}

// Requests in the scheduler plus those on the dispatch list.
static inline int queued_requests(blkdev_queue *q) {
    irq_spin_guard g(q->queue_lock);
    int n = (int)q->nr_sorted;
    list_head *p;
    for (p = q->queue_head.next; p != &q->queue_head; p = p->next)
        n++;
    return n;
}

// The queue held back (nothing reaches the driver) and let go again.
static inline void stop_queue(blkdev_queue *q) {
    irq_spin_guard g(q->queue_lock);
    blk_stop_queue(q);
}

static inline void start_queue(blkdev_queue *q) {
    irq_spin_guard g(q->queue_lock);
    blk_start_queue(q);
}
