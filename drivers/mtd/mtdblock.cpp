// mtdblock: every MTD device as a block device of 512-byte sectors
// (mtdblock0 to mtdblock31, major 31). A sector write is a
// read-modify-erase-write of its erase block, so each open device keeps the
// erase block being written in memory and writes it back when writing moves
// to another block, on flush and on every close.
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mtd/blktrans.h>
#include <xumel/mtd/mtd.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <xumel/wait.h>

enum : int { CACHE_NONE = 0, CACHE_SAME = 1, CACHE_MODIFIED = 2 };

struct mtdblk_cache {
    mtd_device *mtd;
    int open_count;
    struct mutex cache_mutex;
    u8 *cache_buf;
    unsigned long cache_start;
    unsigned cache_len; // 0: no caching
    int cache_mode;
};

static mtdblk_cache *mtdblks[MTD_MAX_DEVICES];
static struct mutex mtdblks_lock;

static void mtdblock_erase_cb(erase_info *req) {
    wake_up((wait_queue_head_t *)req->requester_data);
}

static void erase_failed(mtd_device *mtd, unsigned long pos, unsigned len) {
    printk(KERN_WARNING "mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
}

// Erases the range and writes data over it.
static int mtdblock_erase_write(mtd_device *mtd, unsigned long pos, unsigned len, const u8 *data) {
    wait_queue_head_t wait_q;
    init_waitqueue_head(&wait_q);
    erase_info req = {};
    req.target = mtd;
    req.erase_start = pos;
    req.erase_len = len;
    req.failed_at = MTD_FAIL_ADDR_NONE;
    req.done_hook = mtdblock_erase_cb;
    req.requester_data = (unsigned long)&wait_q;
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&wait_q, &wait);
    int ret = mtd->erase_blocks(mtd, &req);
    if (ret) {
        set_current_state(TASK_RUNNING);
        remove_wait_queue(&wait_q, &wait);
        erase_failed(mtd, pos, len);
        return ret;
    }
    // The request lives on this stack: wait for its callback whatever wakes us.
    while (req.erase_state != MTD_ERASE_DONE && req.erase_state != MTD_ERASE_FAULT) {
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&wait_q, &wait);
    if (req.erase_state == MTD_ERASE_FAULT) {
        erase_failed(mtd, pos, len);
        return -EIO;
    }
    size_t retlen;
    ret = mtd->write_bytes(mtd, pos, len, &retlen, data);
    if (ret)
        return ret;
    return retlen == len ? 0 : -EIO;
}

// Cached changes to the flash; the cache is then trusted no longer.
static int mtdblock_write_back(mtdblk_cache *c) {
    if (c->cache_mode != CACHE_MODIFIED)
        return 0;
    int ret = mtdblock_erase_write(c->mtd, c->cache_start, c->cache_len, c->cache_buf);
    if (ret)
        return ret;
    c->cache_mode = CACHE_NONE;
    return 0;
}

static int mtdblock_read_exact(mtd_device *mtd, unsigned long pos, unsigned len, u8 *buf) {
    size_t retlen;
    int ret = mtd->read(mtd, pos, len, &retlen, buf);
    if (ret)
        return ret;
    return retlen == len ? 0 : -EIO;
}

static int mtdblock_cached_write(mtdblk_cache *c, unsigned long pos, unsigned len, const u8 *buf) {
    mtd_device *mtd = c->mtd;
    unsigned bsize = c->cache_len;
    if (!bsize) {
        size_t retlen;
        int ret = mtd->write_bytes(mtd, pos, len, &retlen, buf);
        return ret ? ret : retlen == len ? 0 : -EIO;
    }
    while (len) {
        unsigned long start = pos / bsize * bsize;
        unsigned off = (unsigned)(pos - start);
        unsigned n = min(bsize - off, len);
        int ret;
        if (n == bsize) {
            ret = mtdblock_erase_write(mtd, pos, n, buf);
            if (ret)
                return ret;
        } else {
            if (c->cache_mode == CACHE_MODIFIED && c->cache_start != start &&
                (ret = mtdblock_write_back(c)))
                return ret;
            if (c->cache_mode == CACHE_NONE || c->cache_start != start) {
                c->cache_mode = CACHE_NONE;
                ret = mtdblock_read_exact(mtd, start, bsize, c->cache_buf);
                if (ret)
                    return ret;
                c->cache_start = start;
                c->cache_len = bsize;
                c->cache_mode = CACHE_SAME;
            }
            memcpy(c->cache_buf + off, buf, n);
            c->cache_mode = CACHE_MODIFIED;
        }
        buf += n;
        pos += n;
        len -= n;
    }
    return 0;
}

static int mtdblock_cached_read(mtdblk_cache *c, unsigned long pos, unsigned len, u8 *buf) {
    unsigned bsize = c->cache_len;
    if (!bsize)
        return mtdblock_read_exact(c->mtd, pos, len, buf);
    while (len) {
        unsigned long start = pos / bsize * bsize;
        unsigned off = (unsigned)(pos - start);
        unsigned n = min(bsize - off, len);
        if (c->cache_mode != CACHE_NONE && c->cache_start == start) {
            memcpy(buf, c->cache_buf + off, n);
        } else {
            int ret = mtdblock_read_exact(c->mtd, pos, n, buf);
            if (ret)
                return ret;
        }
        buf += n;
        pos += n;
        len -= n;
    }
    return 0;
}

// Requests come from the layer's worker under the device's lock, which
// flushes and closes take too.
static int mtdblock_read_sector(blktrans_device *dev, unsigned long sector, char *buf) {
    mtdblk_cache *c = mtdblks[dev->dev_index];
    if (unlikely(!c))
        return -EIO;
    return mtdblock_cached_read(c, sector << 9, 512, (u8 *)buf);
}

static __attribute__((noinline)) int mtdblock_write_slow(mtdblk_cache *c, unsigned long pos,
                                                          const u8 *buf) {
    if (!c->cache_buf && c->cache_len) {
        c->cache_buf = (u8 *)vmalloc(c->cache_len);
        if (!c->cache_buf)
            return -ENOMEM;
    }
    return mtdblock_cached_write(c, pos, 512, buf);
}

static int mtdblock_write_sector(blktrans_device *dev, unsigned long sector, char *buf) {
    mtdblk_cache *c = mtdblks[dev->dev_index];
    if (unlikely(!c))
        return -EIO;
    // The common case: a sector of the block the cache holds changes.
    unsigned long off = (sector << 9) - c->cache_start;
    if (likely(c->cache_mode == CACHE_MODIFIED && off < c->cache_len && c->cache_len - off >= 512)) {
        memcpy(c->cache_buf + off, buf, 512);
        return 0;
    }
    return mtdblock_write_slow(c, sector << 9, (const u8 *)buf);
}

// Writes the cache back, with the failure logged: the changes stay cached.
static int mtdblock_flush_locked(mtdblk_cache *c) {
    mutex_guard g(&c->cache_mutex);
    int ret = mtdblock_write_back(c);
    if (ret)
        printk(KERN_WARNING "mtdblock: write-back of 0x%lx on \"%s\" failed: %d\n", c->cache_start,
               c->mtd->name, ret);
    return ret;
}

static int mtdblock_open_op(blktrans_device *dev) {
    mutex_guard g(&mtdblks_lock);
    int n = dev->dev_index;
    if (mtdblks[n]) {
        mtdblks[n]->open_count++;
        return 0;
    }
    mtdblk_cache *c = (mtdblk_cache *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    c->mtd = dev->mtd;
    c->open_count = 1;
    __mutex_init(&c->cache_mutex, "&mtdblk->cache_mutex", nullptr);
    c->cache_mode = CACHE_NONE;
    if (!(dev->mtd->flags & MTD_FLAG_NO_ERASE) && dev->mtd->erasesize)
        c->cache_len = dev->mtd->erasesize;
    mtdblks[n] = c;
    return 0;
}

// The last close frees the record even when the write-back failed (those
// changes are lost, and the error says so).
static int mtdblock_release_op(blktrans_device *dev) {
    mutex_guard g(&mtdblks_lock);
    int n = dev->dev_index;
    mtdblk_cache *c = mtdblks[n];
    int ret = mtdblock_flush_locked(c);
    if (!--c->open_count) {
        mtdblks[n] = nullptr;
        if (c->mtd->sync_all)
            c->mtd->sync_all(c->mtd);
        vfree(c->cache_buf);
        kfree(c);
    }
    return ret;
}

static int mtdblock_flush_op(blktrans_device *dev) {
    mtdblk_cache *c = mtdblks[dev->dev_index];
    int ret = mtdblock_flush_locked(c);
    if (c->mtd->sync_all)
        c->mtd->sync_all(c->mtd);
    return ret;
}

static void mtdblock_add(blktrans_layer *tr, mtd_device *mtd) {
    blktrans_device *dev = (blktrans_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return;
    dev->tr = tr;
    dev->mtd = mtd;
    dev->dev_index = mtd->slot_no;
    dev->nr_sectors = (unsigned long)(mtd->size >> 9);
    if (!(mtd->flags & MTD_FLAG_WRITABLE))
        dev->read_only = 1;
    if (add_mtd_blktrans_dev(dev))
        kfree(dev);
}

static void mtdblock_drop(blktrans_device *dev) {
    del_mtd_blktrans_dev(dev);
    kfree(dev);
}

static blktrans_layer mtdblock_layer = {
    .name = "mtdblock",
    .major = 31,
    .minor_bits = 0,
    .sector_size = 512,
    .read_sector = mtdblock_read_sector,
    .write_sector = mtdblock_write_sector,
    .flush_cache = mtdblock_flush_op,
    .open_dev = mtdblock_open_op,
    .release_dev = mtdblock_release_op,
    .add_dev = mtdblock_add,
    .drop_dev = mtdblock_drop,
};

static int __init mtdblock_init(void) {
    __mutex_init(&mtdblks_lock, "&mtdblks_lock", nullptr);
    return register_mtd_blktrans(&mtdblock_layer);
}
// After the MTD core and the character devices, before the flash probes.
device_initcall_ranked(mtdblock_init, 198);
