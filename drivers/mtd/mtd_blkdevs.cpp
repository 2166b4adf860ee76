// Block translation layers: each registered layer gets a block major, one
// request queue and one worker thread ("%sd"), and one disk per MTD device
// through its add_dev, following devices as they come and go. The worker
// turns each request's current segment into per-sector calls of the layer.
#include <xumel/blkdev.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/module.h>
#include <xumel/mtd/blktrans.h>
#include <xumel/mtd/mtd.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>

#define BLKFLSBUF 0x1261

struct blktrans_core {
    task_struct *thread;
    blkdev_queue *rq;
    spinlock_t queue_lock;
};

static LIST_HEAD(blktrans_layers);

// One segment of a request: the sectors it names, one call each.
static int blktrans_do_chunk(blktrans_layer *tr, blktrans_device *dev, request *req) {
    if (req->cmd_type != RQT_FS)
        return -EIO;
    u32 bytes = req->bio ? blk_rq_cur_bytes(req) : blk_rq_bytes(req);
    u64 pos = blk_rq_pos(req);
    if (pos + (bytes >> 9) > req->rq_disk->part0.nr_sects)
        return -EIO;
    unsigned long block = (unsigned long)((pos << 9) >> tr->sector_shift);
    unsigned long count = bytes >> tr->sector_shift;
    char *buf = req->buffer;
    if (rq_is_discard(req))
        return tr->discard_sectors(dev, block, (unsigned)count);
    // The layer's call and sector size held apart from the calls, which
    // could otherwise change them for all the compiler knows.
    const int step = tr->sector_size;
    if (rq_is_write(req)) {
        auto write = tr->write_sector;
        if (!write)
            return -EIO;
        for (; count; count--, block++, buf += step)
            if (write(dev, block, buf))
                return -EIO;
        return 0;
    }
    auto read = tr->read_sector;
    for (; count; count--, block++, buf += step)
        if (read(dev, block, buf))
            return -EIO;
    return 0;
}

static int blktrans_worker(void *arg) {
    blktrans_layer *tr = (blktrans_layer *)arg;
    blktrans_core *core = tr->blkcore_priv;
    request *req = nullptr;
    // Writing may be what frees memory.
    current->flags |= PF_MEMALLOC;
    spin_lock_irq(&core->queue_lock);
    while (!kthread_should_stop()) {
        if (!req && !(req = blk_fetch_request(core->rq))) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (kthread_should_stop()) {
                __set_current_state(TASK_RUNNING);
                break;
            }
            spin_unlock_irq(&core->queue_lock);
            schedule();
            spin_lock_irq(&core->queue_lock);
            continue;
        }
        blktrans_device *dev = (blktrans_device *)req->rq_disk->private_data;
        spin_unlock_irq(&core->queue_lock);
        int res;
        {
            mutex_guard g(&dev->lock);
            res = blktrans_do_chunk(tr, dev, req);
        }
        spin_lock_irq(&core->queue_lock);
        if (!__blk_end_request_cur(req, res))
            req = nullptr;
    }
    if (req)
        __blk_end_request_all(req, -EIO);
    spin_unlock_irq(&core->queue_lock);
    return 0;
}

// The request function: the worker serves.
static void blktrans_queue_kick(blkdev_queue *q) {
    blktrans_layer *tr = (blktrans_layer *)q->queuedata;
    wake_up_process(tr->blkcore_priv->thread);
}

static blktrans_device *bdev_blktrans(block_device *bdev) {
    return (blktrans_device *)bdev->bd_gendisk->private_data;
}

static int blktrans_dev_open(block_device *bdev, unsigned mode) {
    blktrans_device *dev = bdev_blktrans(bdev);
    blktrans_layer *tr = dev->tr;
    mtd_device *mtd = get_mtd_device(nullptr, dev->mtd->slot_no);
    if (IS_ERR(mtd))
        return -ENODEV;
    if (!try_module_get(tr->owner)) {
        put_mtd_device(mtd);
        return -ENODEV;
    }
    {
        mutex_guard g(&mtd_table_mutex);
        mtd->use_count++;
    }
    int err = 0;
    if (tr->open_dev) {
        mutex_guard g(&dev->lock);
        err = tr->open_dev(dev);
    }
    if (err) {
        {
            mutex_guard g(&mtd_table_mutex);
            mtd->use_count--;
        }
        module_put(tr->owner);
        put_mtd_device(mtd);
    }
    return err;
}

// A close is final: the uses are given back even when the layer's release
// reports an error (a write-back that failed), which is then returned.
static int blktrans_dev_close(gendisk *disk, unsigned mode) {
    blktrans_device *dev = (blktrans_device *)disk->private_data;
    blktrans_layer *tr = dev->tr;
    int err = 0;
    if (tr->release_dev) {
        mutex_guard g(&dev->lock);
        err = tr->release_dev(dev);
    }
    mtd_device *mtd = dev->mtd;
    {
        mutex_guard g(&mtd_table_mutex);
        mtd->use_count--;
    }
    put_mtd_device(mtd);
    module_put(tr->owner);
    return err;
}

static int blktrans_blk_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    blktrans_device *dev = bdev_blktrans(bdev);
    if (cmd != BLKFLSBUF)
        return -ENOTTY;
    if (!dev->tr->flush_cache)
        return 0;
    mutex_guard g(&dev->lock);
    return dev->tr->flush_cache(dev);
}

static int blktrans_geometry(block_device *bdev, void *geo) {
    blktrans_device *dev = bdev_blktrans(bdev);
    return dev->tr->get_geometry ? dev->tr->get_geometry(dev, (struct blktrans_geometry *)geo) : -ENOTTY;
}

static const blkdev_operations blktrans_ops = {
    .on_open = blktrans_dev_open,
    .on_release = blktrans_dev_close,
    .ioctl_serialised = blktrans_blk_ioctl,
    .geometry = blktrans_geometry,
};

extern "C" int add_mtd_blktrans_dev(blktrans_device *new_dev) {
    blktrans_layer *tr = new_dev->tr;
    BUG_ON(!mutex_is_locked(&mtd_table_mutex));
    // In order of numbers: the first gap for -1, else before the first
    // larger number.
    list_head *pos = &tr->devices;
    int last = -1;
    blktrans_device *d;
    list_for_each_entry(d, &tr->devices, list) {
        if (new_dev->dev_index == -1) {
            if (d->dev_index > last + 1) {
                new_dev->dev_index = last + 1;
                pos = &d->list;
                break;
            }
        } else if (d->dev_index == new_dev->dev_index) {
            return -EBUSY;
        } else if (d->dev_index > new_dev->dev_index) {
            pos = &d->list;
            break;
        }
        last = d->dev_index;
    }
    if (pos == &tr->devices) {
        if (new_dev->dev_index == -1)
            new_dev->dev_index = last + 1;
        if ((new_dev->dev_index << tr->minor_bits) > 256)
            return -EBUSY;
    }
    list_add_tail(&new_dev->list, pos);

    __mutex_init(&new_dev->lock, "&new->lock", nullptr);
    if (!tr->write_sector)
        new_dev->read_only = 1;
    gendisk *gd = alloc_disk(1 << tr->minor_bits);
    if (!gd) {
        list_del(&new_dev->list);
        return -ENOMEM;
    }
    gd->major = tr->major;
    gd->first_minor = new_dev->dev_index << tr->minor_bits;
    gd->fops = &blktrans_ops;
    int n = new_dev->dev_index;
    if (!tr->minor_bits)
        snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%d", tr->name, n);
    else if (n < 26)
        snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c", tr->name, 'a' + n);
    else
        snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c%c", tr->name, 'a' - 1 + n / 26,
                 'a' + n % 26);
    u64 sectors = (u32)(new_dev->nr_sectors * (u32)tr->sector_size) / 512;
    gd->private_data = new_dev;
    gd->queue = tr->blkcore_priv->rq;
    gd->driverfs_dev = &new_dev->mtd->devobj;
    new_dev->disk = gd;
    if (new_dev->read_only)
        set_disk_ro(gd, 1);
    // Sized once registered: a partitionable layer's disk would be opened
    // to read its table, and the open takes mtd_table_mutex, held here.
    add_disk(gd);
    set_capacity(gd, sectors);
    return 0;
}
EXPORT_KSYM_GPL(add_mtd_blktrans_dev);

extern "C" int del_mtd_blktrans_dev(blktrans_device *old) {
    BUG_ON(!mutex_is_locked(&mtd_table_mutex));
    list_del(&old->list);
    del_gendisk(old->disk);
    put_disk(old->disk);
    old->disk = nullptr;
    return 0;
}
EXPORT_KSYM_GPL(del_mtd_blktrans_dev);

static void blktrans_on_mtd_add(mtd_device *mtd) {
    if (mtd->type == MTD_TYPE_ABSENT)
        return;
    blktrans_layer *tr;
    list_for_each_entry(tr, &blktrans_layers, list)
        tr->add_dev(tr, mtd);
}

static void blktrans_on_mtd_remove(mtd_device *mtd) {
    blktrans_layer *tr;
    list_for_each_entry(tr, &blktrans_layers, list) {
        blktrans_device *dev, *next;
        list_for_each_entry_safe(dev, next, &tr->devices, list)
            if (dev->mtd == mtd)
                tr->drop_dev(dev);
    }
}

static mtd_user blktrans_notifier = {
    .on_add = blktrans_on_mtd_add,
    .on_remove = blktrans_on_mtd_remove,
};
static bool blktrans_notifier_registered;

extern "C" int register_mtd_blktrans(blktrans_layer *tr) {
    if (!blktrans_notifier_registered) {
        blktrans_notifier_registered = true;
        register_mtd_user(&blktrans_notifier);
    }
    blktrans_core *core = (blktrans_core *)kzalloc(sizeof(*core), GFP_KERNEL);
    if (!core)
        return -ENOMEM;
    tr->blkcore_priv = core;
    mutex_guard g(&mtd_table_mutex);
    int err = register_blkdev(tr->major, tr->name);
    if (err > 0)
        tr->major = err;
    else if (err) {
        printk(KERN_WARNING "Unable to register %s block device on major %d: %d\n", tr->name,
               tr->major, err);
        kfree(core);
        tr->blkcore_priv = nullptr;
        return err;
    }
    __spin_lock_init(&core->queue_lock, "&(&tr->blkcore_priv->queue_lock)->rlock");
    core->rq = blk_init_queue(blktrans_queue_kick, &core->queue_lock);
    if (!core->rq) {
        unregister_blkdev(tr->major, tr->name);
        kfree(core);
        tr->blkcore_priv = nullptr;
        return -ENOMEM;
    }
    core->rq->queuedata = tr;
    blk_queue_logical_block_size(core->rq, (unsigned short)tr->sector_size);
    if (tr->discard_sectors) {
        irq_spin_guard q(&core->queue_lock);
        queue_flag_set(QF_DISCARD, core->rq);
    }
    tr->sector_shift = __builtin_ctz((unsigned)tr->sector_size);
    core->thread = kthread_create(blktrans_worker, tr, "%sd", tr->name);
    if (IS_ERR(core->thread)) {
        err = (int)PTR_ERR(core->thread);
        blk_cleanup_queue(core->rq);
        unregister_blkdev(tr->major, tr->name);
        kfree(core);
        tr->blkcore_priv = nullptr;
        return err;
    }
    wake_up_process(core->thread);
    INIT_LIST_HEAD(&tr->devices);
    list_add(&tr->list, &blktrans_layers);
    for (int i = 0; i < MTD_MAX_DEVICES; i++)
        if (mtd_table[i] && mtd_table[i]->type != MTD_TYPE_ABSENT)
            tr->add_dev(tr, mtd_table[i]);
    return 0;
}
EXPORT_KSYM_GPL(register_mtd_blktrans);

extern "C" int deregister_mtd_blktrans(blktrans_layer *tr) {
    blktrans_core *core = tr->blkcore_priv;
    {
        mutex_guard g(&mtd_table_mutex);
        kthread_stop(core->thread);
        list_del(&tr->list);
        blktrans_device *dev, *next;
        list_for_each_entry_safe(dev, next, &tr->devices, list)
            tr->drop_dev(dev);
        blk_cleanup_queue(core->rq);
        unregister_blkdev(tr->major, tr->name);
    }
    kfree(core);
    tr->blkcore_priv = nullptr;
    BUG_ON(!list_empty(&tr->devices));
    return 0;
}
EXPORT_KSYM_GPL(deregister_mtd_blktrans);
