// The "queue" directory of a disk: the queue's settings as attribute files,
// read and written under the queue's sysfs mutex (so never on a queue being
// torn down), the directory's addition and removal with its disk, and the
// release of the queue record with the directory object's last reference.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/elevator.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/mempool.h>
#include <xumel/mm.h>
#include <xumel/slab.h>

#include "blk_internal.h"

// Reads and writes of a queue attribute come in through queue_attr_show and queue_attr_store,
// which turn the embedded attribute and the kobject back into their table entry and queue, take
// the sysfs mutex and call the entry's handler. Numeric handlers go through queue_var_show and
// queue_var_store; those that set the flags, the request count or the sector limit take the queue
// lock inside the mutex. A null handler answers -EIO, a dead queue -ENOENT. The kobject type also
// carries the release function, so removing the directory only drops references, and the queue is
// freed when the last one goes.
struct queue_sysfs_entry {
    sysfs_attribute attr;
    ssize_t (*show)(blkdev_queue *q, char *page);
    ssize_t (*store)(blkdev_queue *q, const char *page, size_t count);
};

#define BLKDEV_MIN_RQ 4

static ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

// Leading digits; text without any reads as 0.
static ssize_t queue_var_store(unsigned long *var, const char *page, size_t count) {
    *var = simple_strtoul(page, nullptr, 10);
    // The whole write counts as consumed, whatever follows the digits: "64kb" stores 64. The
    // result is never an error, so callers check only the value.
    return (ssize_t)count;
}

static ssize_t queue_requests_show(blkdev_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }

// Changes the size of the request pool's allowance and brings the congestion and full states into
// line with it, all under one hold of the queue lock. A queue without a request function is
// refused.
static ssize_t queue_requests_store(blkdev_queue *q, const char *page, size_t count) {
    if (!q->request_fn)
        return -EINVAL;
    unsigned long nr;
    ssize_t ret = queue_var_store(&nr, page, count);
    // Small values are raised, not refused: writing 0, or text without digits, sets 4.
    if (nr < BLKDEV_MIN_RQ)
        nr = BLKDEV_MIN_RQ;
    request_pool *rl = &q->rq;
    spin_lock_irq(q->queue_lock);
    q->nr_requests = nr;
    // The loop below compares against nr_congestion_on and nr_congestion_off, so they must be
    // recomputed from the new nr_requests first.
    blk_congestion_limits_update(q);
    // A count between the off and on marks changes nothing, so the congested state does not flip
    // back and forth around a single threshold.
    for (int sync = BLK_SYNC; sync >= BLK_ASYNC; sync--) {
        if ((unsigned)rl->count[sync] >= q->nr_congestion_on)
            set_bdi_congested(&q->backing_dev_info, sync);
        else if ((unsigned)rl->count[sync] < q->nr_congestion_off)
            clear_bdi_congested(&q->backing_dev_info, sync);
    }
    // A side already holding nr_requests or more is marked full. Otherwise the mark goes and the
    // sleepers on that side are woken, since a raised limit may give them room without any request
    // being freed.
    for (int sync = BLK_SYNC; sync >= BLK_ASYNC; sync--) {
        u32 full = sync ? QF_SYNC_FULL : QF_ASYNC_FULL;
        if ((unsigned long)rl->count[sync] >= q->nr_requests) {
            queue_flag_set(full, q);
        } else {
            queue_flag_clear(full, q);
            wake_up(&rl->wait[sync]);
        }
    }
    spin_unlock_irq(q->queue_lock);
    return ret;
}

static ssize_t queue_ra_show(blkdev_queue *q, char *page) {
    // Pages to KiB: with 4 KiB pages the shift is 2, so 32 pages read as 128.
    return queue_var_show(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}

static ssize_t queue_ra_store(blkdev_queue *q, const char *page, size_t count) {
    unsigned long kb;
    ssize_t ret = queue_var_store(&kb, page, count);
    // Rounds down to whole pages: with 4 KiB pages, 130 stores 32 pages and reads back as 128, and
    // anything below 4 stores 0.
    q->backing_dev_info.ra_pages = kb >> (PAGE_SHIFT - 10);
    return ret;
}

static ssize_t queue_max_hw_sectors_show(blkdev_queue *q, char *page) {
    // Sectors are 512 bytes, so halving gives KiB; an odd count rounds down, 255 sectors reading
    // as 127.
    return queue_var_show(q->limits.max_hw_sectors >> 1, page);
}

static ssize_t queue_max_sectors_show(blkdev_queue *q, char *page) {
    return queue_var_show(q->limits.max_sectors >> 1, page);
}

static ssize_t queue_max_sectors_store(blkdev_queue *q, const char *page, size_t count) {
    unsigned long kb, max_hw_kb = q->limits.max_hw_sectors >> 1, page_kb = PAGE_SIZE >> 10;
    ssize_t ret = queue_var_store(&kb, page, count);
    // The limit must hold at least one page and stay within what the hardware takes. With 4 KiB
    // pages and 255 hardware sectors the accepted range is 4 to 127, and 127 is stored as 254
    // sectors.
    if (kb > max_hw_kb || kb < page_kb)
        return -EINVAL;
    spin_lock_irq(q->queue_lock);
    q->limits.max_sectors = (unsigned int)(kb << 1);
    spin_unlock_irq(q->queue_lock);
    return ret;
}

static ssize_t queue_logical_block_size_show(blkdev_queue *q, char *page) {
    return queue_var_show(queue_logical_block_size(q), page);
}

static ssize_t queue_physical_block_size_show(blkdev_queue *q, char *page) {
    return queue_var_show(q->limits.physical_block_size, page);
}

static ssize_t queue_io_min_show(blkdev_queue *q, char *page) { return queue_var_show(q->limits.io_min, page); }
static ssize_t queue_io_opt_show(blkdev_queue *q, char *page) { return queue_var_show(q->limits.io_opt, page); }

// A flag shown as 0 or 1 (inverted: shown set while the bit is clear).
template <u32 Flag, bool Inverted>
static ssize_t queue_flag_show(blkdev_queue *q, char *page) {
    return queue_var_show(blk_queue_flag(q, Flag) != Inverted, page);
}

// Any nonzero number counts as 1. For an inverted flag such as rotational, writing 1 gives true !=
// true, so the non-rotational bit is cleared; writing 0 sets it.
template <u32 Flag, bool Inverted>
static ssize_t queue_flag_store(blkdev_queue *q, const char *page, size_t count) {
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    spin_lock_irq(q->queue_lock);
    if ((val != 0) != Inverted)
        queue_flag_set(Flag, q);
    else
        queue_flag_clear(Flag, q);
    spin_unlock_irq(q->queue_lock);
    return ret;
}

// One processor: nothing to choose.
static ssize_t queue_rq_affinity_store(blkdev_queue *q, const char *page, size_t count) { return -EINVAL; }

#define QUEUE_ENTRY(var, attr_name, attr_mode, show_fn, store_fn) \
    static queue_sysfs_entry var = {                              \
        .attr = { .name = attr_name, .mode = attr_mode },         \
        .show = show_fn,                                          \
        .store = store_fn,                                        \
    }

QUEUE_ENTRY(queue_requests_entry, "nr_requests", 0644, queue_requests_show, queue_requests_store);
QUEUE_ENTRY(queue_ra_entry, "read_ahead_kb", 0644, queue_ra_show, queue_ra_store);
QUEUE_ENTRY(queue_max_hw_sectors_entry, "max_hw_sectors_kb", 0444, queue_max_hw_sectors_show, nullptr);
QUEUE_ENTRY(queue_max_sectors_entry, "max_sectors_kb", 0644, queue_max_sectors_show, queue_max_sectors_store);
QUEUE_ENTRY(queue_iosched_entry, "scheduler", 0644, elv_scheduler_show, elv_scheduler_store);
// Shares its show function with logical_block_size, so the two files always give the same value.
QUEUE_ENTRY(queue_hw_sector_size_entry, "hw_sector_size", 0444, queue_logical_block_size_show, nullptr);
QUEUE_ENTRY(queue_logical_block_size_entry, "logical_block_size", 0444, queue_logical_block_size_show,
            nullptr);
QUEUE_ENTRY(queue_physical_block_size_entry, "physical_block_size", 0444, queue_physical_block_size_show,
            nullptr);
QUEUE_ENTRY(queue_io_min_entry, "minimum_io_size", 0444, queue_io_min_show, nullptr);
QUEUE_ENTRY(queue_io_opt_entry, "optimal_io_size", 0444, queue_io_opt_show, nullptr);
// The parentheses keep the comma between the template arguments from splitting the macro's
// argument.
QUEUE_ENTRY(queue_rotational_entry, "rotational", 0644, (queue_flag_show<QF_NON_ROTATIONAL, true>),
            (queue_flag_store<QF_NON_ROTATIONAL, true>));
QUEUE_ENTRY(queue_nomerges_entry, "nomerges", 0644, (queue_flag_show<QF_NO_MERGES, false>),
            (queue_flag_store<QF_NO_MERGES, false>));
QUEUE_ENTRY(queue_rq_affinity_entry, "rq_affinity", 0644, (queue_flag_show<QF_SAME_CPU, false>),
            queue_rq_affinity_store);
QUEUE_ENTRY(queue_iostats_entry, "iostats", 0644, (queue_flag_show<QF_IO_STATS, false>),
            (queue_flag_store<QF_IO_STATS, false>));

// Holds pointers to the embedded attr members, from which container_of recovers the entries; the
// null pointer ends the list.
static sysfs_attribute *default_attrs[] = {
    &queue_requests_entry.attr,
    &queue_ra_entry.attr,
    &queue_max_hw_sectors_entry.attr,
    &queue_max_sectors_entry.attr,
    &queue_iosched_entry.attr,
    &queue_hw_sector_size_entry.attr,
    &queue_logical_block_size_entry.attr,
    &queue_physical_block_size_entry.attr,
    &queue_io_min_entry.attr,
    &queue_io_opt_entry.attr,
    &queue_rotational_entry.attr,
    &queue_nomerges_entry.attr,
    &queue_rq_affinity_entry.attr,
    &queue_iostats_entry.attr,
    nullptr,
};

static ssize_t queue_attr_show(kobject *kobj, sysfs_attribute *attr, char *page) {
    queue_sysfs_entry *entry = container_of(attr, queue_sysfs_entry, attr);
    blkdev_queue *q = container_of(kobj, blkdev_queue, kobj);
    if (!entry->show)
        return -EIO;
    // The guard is held until the handler has returned, so the dead test stays valid for the whole
    // call as long as the flag is set under the same mutex. Handlers must not take this mutex
    // again.
    mutex_guard g(&q->sysfs_lock);
    if (blk_queue_flag(q, QF_DEAD))
        return -ENOENT;
    return entry->show(q, page);
}

static ssize_t queue_attr_store(kobject *kobj, sysfs_attribute *attr, const char *page, size_t count) {
    queue_sysfs_entry *entry = container_of(attr, queue_sysfs_entry, attr);
    blkdev_queue *q = container_of(kobj, blkdev_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_guard g(&q->sysfs_lock);
    if (blk_queue_flag(q, QF_DEAD))
        return -ENOENT;
    return entry->store(q, page, count);
}

static const sysfs_attr_ops queue_sysfs_ops = {
    .show = queue_attr_show,
    .store = queue_attr_store,
};

kobj_type blk_queue_ktype = {
    .release = blk_queue_release,
    .sysfs_ops = &queue_sysfs_ops,
    .default_attrs = default_attrs,
};

// Runs when the last reference to the kobject goes. The queue's memory is freed last, because each
// earlier step still uses the queue or something embedded in it.
extern "C" void blk_queue_release(kobject *kobj) {
    blkdev_queue *q = container_of(kobj, blkdev_queue, kobj);
    blk_sync_queue(q);
    if (q->rq.rq_pool)
        mempool_destroy(q->rq.rq_pool);
    // Gives up only this queue's reference: a tag map shared with other queues lives on until the
    // last of them drops it.
    if (q->queue_tags)
        blk_queue_drop_tags(q);
    bdi_destroy(&q->backing_dev_info);
    kmem_cache_free(blk_requestq_cachep, q);
}

extern "C" int blk_queue_sysfs_add(gendisk *disk) {
    blkdev_queue *q = disk->queue;
    if (WARN_ON(!q))
        return -ENXIO;
    device *dev = disk_to_dev(disk);
    // The reference taken on the disk's device belongs to the directory. Each failure path below
    // drops it, and after success blk_queue_sysfs_remove does.
    int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
    if (ret < 0) {
        kobject_put(&dev->kobj);
        return ret;
    }
    kobject_uevent(&q->kobj, KOBJ_ADD);
    // Without a request function there is no scheduler directory to add, and the removal makes the
    // same test.
    if (!q->request_fn)
        return 0;
    ret = elv_queue_dir_add(q);
    if (ret) {
        // Undoes the steps above in reverse, so a failed add leaves neither the directory nor the
        // device reference behind.
        kobject_uevent(&q->kobj, KOBJ_REMOVE);
        kobject_del(&q->kobj);
        kobject_put(&dev->kobj);
        return ret;
    }
    return 0;
}

// Call it only after a successful blk_queue_sysfs_add, since it drops the device reference taken
// there. The scheduler's directory goes first because it was added last.
extern "C" void blk_queue_sysfs_remove(gendisk *disk) {
    blkdev_queue *q = disk->queue;
    if (WARN_ON(!q))
        return;
    if (q->request_fn)
        elv_queue_dir_remove(q);
    kobject_uevent(&q->kobj, KOBJ_REMOVE);
    kobject_del(&q->kobj);
    kobject_put(&disk_to_dev(disk)->kobj);
}
