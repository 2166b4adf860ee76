// The test disk's driver: see test_disk.h.
#include <xumel/bitops.h>
#include <xumel/errno.h>
#include <xumel/highmem.h>
#include <xumel/jiffies.h>
#include <xumel/kdev_t.h>
#include <xumel/of.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/buffer_head.h>
#include <xumel/pagemap.h>
#include <xumel/vmalloc.h>

#include "test_disk.h"
#include <block/blk_internal.h>

// A major of the range kept for local use: no driver of the image has it.
#define TD_MAJOR 240

// Disk numbers in use: a disk is xtdN for the lowest free N.
static unsigned long td_numbers;

// Works because blk_init_queue was given the test disk's own lock, so the queue's lock pointer
// points into the test_disk. A queue with any other lock would yield a wrong pointer.
static inline test_disk *td_of_queue(blkdev_queue *q) { return container_of(q->queue_lock, test_disk, lock); }

// Called with the queue lock held, before the request is carried out or held, so the log shows the
// order in which the driver got the requests and not the order in which they completed.
static void td_log_request(test_disk *d, request *rq) {
    d->requests++;
    // The log keeps the first TD_LOG requests. Later ones are written straight to last, which
    // therefore describes the newest request in both cases.
    td_cmd *c = d->nlog < TD_LOG ? &d->log[d->nlog++] : &d->last;
    if (rq->cmd_type == RQT_PACKET && rq->cmd[0] == TD_FLUSH_OPCODE)
        c->kind = TD_FLUSH;
    else if (rq->cmd_type != RQT_FS)
        c->kind = TD_OTHER;
    else if (rq_is_discard(rq))
        c->kind = TD_DISCARD;
    else
        c->kind = rq_is_write(rq) ? TD_WRITE : TD_READ;
    c->sector = blk_rq_pos(rq);
    c->bytes = blk_rq_bytes(rq);
    c->flags = rq->cmd_flags;
    if (c != &d->last)
        d->last = *c;
}

// Gives the index of the first match at or after from, or -1. A sector of (u64)-1 matches any
// sector. To find the next match, pass the last result plus one.
int td_log_find(test_disk *d, int from, u8 kind, u64 sector) {
    for (int i = from; i < d->nlog; i++)
        if (d->log[i].kind == kind && (sector == (u64)-1 || d->log[i].sector == sector))
            return i;
    return -1;
}

// The medium, byte by byte: the cache holds the sectors marked dirty.

void td_read_bytes(test_disk *d, u64 off, u8 *buf, u32 len) {
    // Without a cache the medium is all there is: one copy.
    if (!d->cache) {
        memcpy(buf, d->medium + off, len);
        return;
    }
    // Goes sector by sector, as each may live in a different place. 600 bytes at offset 1000 are
    // read as 24 bytes of sector 1, 512 of sector 2 and 64 of sector 3.
    while (len) {
        u64 sector = off >> 9;
        u32 in = (u32)(off & 511), n = min(len, 512 - in);
        const u8 *src = d->cache && test_bit((int)sector, d->dirty) ? d->cache : d->medium;
        memcpy(buf, src + off, n);
        buf += n;
        off += n;
        len -= n;
    }
}

// Partial sectors of a cached write take the rest of the sector along.
void td_write_bytes(test_disk *d, u64 off, const u8 *buf, u32 len, bool through) {
    // Without a cache every write goes to the medium: one copy.
    if (!d->cache) {
        memcpy(d->medium + off, buf, len);
        return;
    }
    while (len) {
        u64 sector = off >> 9;
        u32 in = (u32)(off & 511), n = min(len, 512 - in);
        if (d->cache && !through) {
            if (!test_bit((int)sector, d->dirty)) {
                // The first cached write to a sector brings in all 512 bytes, because reads and
                // the flush later take the whole sector from the cache. Without the copy, a write
                // of 100 bytes would leave the other 412 undefined.
                memcpy(d->cache + (sector << 9), d->medium + (sector << 9), 512);
                __set_bit((int)sector, d->dirty);
            }
            memcpy(d->cache + off, buf, n);
        } else {
            memcpy(d->medium + off, buf, n);
            // A write that goes through must also update a dirty copy, or reads would go on
            // returning the old cached bytes. After a partial write the sector stays dirty, since
            // its other bytes may be newer in the cache than on the medium.
            if (d->cache && test_bit((int)sector, d->dirty)) {
                memcpy(d->cache + off, buf, n);
                // The whole sector is now as the medium has it when this was all of it.
                if (n == 512)
                    __clear_bit((int)sector, d->dirty);
            }
        }
        buf += n;
        off += n;
        len -= n;
    }
}

// Counts each flush, also on a disk without a cache, so that suites can check that the block layer
// sent one.
static void td_flush_cache(test_disk *d) {
    d->flushes++;
    if (!d->cache)
        return;
    for (u64 s = 0; s < d->sectors; s++) {
        if (test_bit((int)s, d->dirty)) {
            memcpy(d->medium + (s << 9), d->cache + (s << 9), 512);
            __clear_bit((int)s, d->dirty);
        }
    }
}

// Clearing the dirty bits is enough to lose the data: a sector without its bit is read from the
// medium, and a later write copies it from there again.
static void td_drop_cache(test_disk *d) {
    if (d->cache)
        memset(d->dirty, 0, BITS_TO_LONGS(d->sectors) * sizeof(unsigned long));
}

// Loses the unflushed writes only. The disk keeps working afterwards, unlike td_lose_power, after
// which writes are no longer kept.
void test_disk_power_cut(test_disk *d) {
    irq_spin_guard g(&d->lock);
    td_drop_cache(d);
}

// Queue lock held. The line is what the runner's --power-cut waits for.
static void td_lose_power(test_disk *d) {
    td_drop_cache(d);
    d->powered_off = true;
    printk(KERN_INFO "test disk: %s lost power after write %u\n", d->disk.disk_name, d->writes);
}

// Counts n from now: with 7 writes done and n = 3, cut_at is 10 and the power goes when the tenth
// write has been carried out. An n of 0 cuts at once, and a disk already off is left as it is.
void test_disk_cut_after(test_disk *d, unsigned n) {
    irq_spin_guard g(&d->lock);
    if (d->powered_off)
        return;
    if (!n)
        td_lose_power(d);
    else
        d->cut_at = d->writes + n;
}

// Reads what a request would see, dirty cached sectors included. It takes the queue lock, so it
// must not be called with that lock held.
void td_peek(test_disk *d, u64 sector, void *buf, u32 bytes) {
    irq_spin_guard g(&d->lock);
    td_read_bytes(d, sector << 9, (u8 *)buf, bytes);
}

// Writes through to the medium, so the bytes survive a power cut without a flush. The queue lock
// is taken here as well.
void td_poke(test_disk *d, u64 sector, const void *buf, u32 bytes) {
    irq_spin_guard g(&d->lock);
    td_write_bytes(d, sector << 9, (const u8 *)buf, bytes, true);
}

// Moves a request's data; 0 or the error it completes with.
static int td_transfer(test_disk *d, request *rq) {
    // Past a cut the disk takes every request and keeps nothing; reads see
    // the medium as the next boot will.
    if (d->powered_off && !(rq->cmd_type == RQT_FS && !rq_is_write(rq) && !rq_is_discard(rq)))
        return 0;
    // Looked for before the SCSI commands, since a flush is a packet request too and would
    // otherwise end up in td_scsi_command on a disk with cfg.scsi.
    if (rq->cmd_type == RQT_PACKET && rq->cmd[0] == TD_FLUSH_OPCODE) {
        td_flush_cache(d);
        return 0;
    }
    if (rq->cmd_type == RQT_PACKET && d->cfg.scsi)
        return td_scsi_command(d, rq);
    if (rq->cmd_type != RQT_FS)
        return 0;
    u64 pos = blk_rq_pos(rq), nr = blk_rq_sectors(rq);
    // The failing sector hits any request that covers it: with fail_sector 10, a request for
    // sectors 8 to 11 fails and one for 11 to 14 does not. An empty request counts as one sector
    // long. Nothing has been moved when the error is returned.
    if (d->fail_error && d->fail_sector >= pos && d->fail_sector < pos + (nr ? nr : 1))
        return d->fail_error;
    // Sectors past the medium have nothing to drop.
    if (rq_is_discard(rq)) {
        // Discarded sectors read as zeros afterwards. With a cache the zeros go there first, so a
        // power cut before the next flush brings the old data back.
        static const u8 zero[512] = {};
        for (u64 s = pos; s < pos + nr && s < d->sectors; s++)
            td_write_bytes(d, s << 9, zero, 512, false);
        return 0;
    }
    if (pos + nr > d->sectors)
        return -EIO;
    if (d->cfg.no_data)
        return 0;
    // A forced write goes past the cache, which is what lets it survive a power cut that comes
    // before any flush.
    bool write = rq_is_write(rq), through = rq->cmd_flags & RQ_FORCE_UNIT_ACCESS;
    u64 off = pos << 9;
    bio *b;
    // Without a cache, the medium's bytes in line, its place kept in a
    // pointer.
    if (!d->cache) {
        // Each bio's vectors walked by pointer, a loop for each direction.
        u8 *at = d->medium + off;
        __rq_for_each_bio(b, rq) {
            const biovec *v = b->io_vecs + b->io_vec_index, *end = b->io_vecs + b->io_vec_count;
            if (write) {
                for (; v < end; v++) {
                    page *pg = v->bv_page;
                    void *base = PageHighMem(pg) ? page_address(pg) : lowmem_page_address(pg);
                    memcpy(at, (u8 *)base + v->bv_offset, v->bv_len);
                    at += v->bv_len;
                }
            } else {
                for (; v < end; v++) {
                    page *pg = v->bv_page;
                    void *base = PageHighMem(pg) ? page_address(pg) : lowmem_page_address(pg);
                    memcpy((u8 *)base + v->bv_offset, at, v->bv_len);
                    at += v->bv_len;
                }
            }
        }
        // Writes are counted per request and after the data is in place, so the write that reaches
        // cut_at is itself kept on the medium. The count is at least 1 here, so a cut_at of 0 does
        // not cut.
        if (write && ++d->writes == d->cut_at)
            td_lose_power(d);
        return 0;
    }
    __rq_for_each_bio(b, rq) {
        biovec *v;
        int i;
        bio_for_each_segment(v, b, i) {
            // A low page's address in line.
            page *pg = v->bv_page;
            void *base = PageHighMem(pg) ? page_address(pg) : lowmem_page_address(pg);
            u8 *data = (u8 *)base + v->bv_offset;
            if (write)
                td_write_bytes(d, off, data, v->bv_len, through);
            else
                td_read_bytes(d, off, data, v->bv_len);
            off += v->bv_len;
        }
    }
    // With a cache, the write that triggers the cut is lost along with the other dirty sectors,
    // unless it was a forced one.
    if (write && ++d->writes == d->cut_at)
        td_lose_power(d);
    return 0;
}

// Requests are kept in order of arrival. Holding more than TD_HELD at a time is a mistake in the
// suite and stops the kernel.
static void td_hold(test_disk *d, request *rq) {
    BUG_ON(d->nheld == TD_HELD);
    d->held[d->nheld++] = rq;
}

// Hands the oldest held request to the caller without moving its data or completing it. Both are
// then up to the caller, since the driver no longer knows the request.
request *td_take_held(test_disk *d) {
    irq_spin_guard g(&d->lock);
    if (!d->nheld)
        return nullptr;
    request *rq = d->held[0];
    memmove(d->held, d->held + 1, (size_t)--d->nheld * sizeof(request *));
    return rq;
}

// Takes out one request from anywhere in the list and keeps the order of the rest. A request that
// is not held changes nothing.
static void td_drop_held(test_disk *d, request *rq) {
    for (int i = 0; i < d->nheld; i++) {
        if (d->held[i] == rq) {
            memmove(d->held + i, d->held + i + 1, (size_t)(d->nheld - i - 1) * sizeof(request *));
            d->nheld--;
            return;
        }
    }
}

// Completes up to n held requests, oldest first, or all of them when n is negative, and returns
// how many. The data is moved even when error is given: error only replaces the result the request
// completes with.
int td_complete_held(test_disk *d, int n, int error) {
    int done = 0;
    irq_spin_guard g(&d->lock);
    while (d->nheld && (n < 0 || done < n)) {
        request *rq = d->held[0];
        memmove(d->held, d->held + 1, (size_t)--d->nheld * sizeof(request *));
        int err = td_transfer(d, rq);
        __blk_end_request_all(rq, error ? error : err);
        done++;
    }
    // As a driver would once it has room again.
    if (d->q)
        __blk_run_queue(d->q);
    return done;
}

// The block layer calls this with the queue lock held, hence the completion call with the leading
// underscores below. It takes requests until the queue has no more to give.
static void td_request_fn(blkdev_queue *q) {
    test_disk *d = td_of_queue(q);
    // Benchmarks: a driver that moves nothing and logs nothing.
    if (d->cfg.no_data && d->cfg.mode == TD_COMPLETE_NOW && !d->cfg.tags) {
        request *rq;
        while ((rq = blk_fetch_request(q))) {
            d->requests++;
            __blk_end_request_all(rq, 0);
        }
        return;
    }
    for (;;) {
        request *rq;
        // With tags a request is only peeked at first: starting its tag is what takes it off the
        // queue. When no tag is free it stays queued, and the function is run again later.
        if (d->cfg.tags) {
            rq = blk_peek_request(q);
            if (!rq || blk_queue_start_tag(q, rq))
                return;
        } else {
            rq = blk_fetch_request(q);
            if (!rq)
                return;
        }
        td_log_request(d, rq);
        switch (d->cfg.mode) {
        case TD_COMPLETE_NOW:
            __blk_end_request_all(rq, td_transfer(d, rq));
            break;
        case TD_COMPLETE_SOFTIRQ:
            // The result travels in rq->errors, because the completion runs later in
            // td_softirq_done, which has only the request to go by.
            rq->errors = td_transfer(d, rq);
            blk_complete_request(rq);
            break;
        case TD_DELAY:
            td_hold(d, rq);
            // A pending timer is not pushed back, so the delay counts from the first request held.
            // With 10 ticks, requests that arrive at 100 and 107 both complete at 110.
            if (!timer_pending(&d->delay_timer))
                mod_timer(&d->delay_timer, jiffies + d->cfg.delay_ticks);
            break;
        default:
            // The request stays held until a suite calls td_take_held or td_complete_held, or
            // until it times out.
            td_hold(d, rq);
            break;
        }
    }
}

// Empties the whole list under the lock, including requests that arrived after the timer was
// armed. They complete through td_softirq_done.
static void td_delay_expired(unsigned long data) {
    test_disk *d = (test_disk *)data;
    irq_spin_guard g(&d->lock);
    while (d->nheld) {
        request *rq = d->held[0];
        memmove(d->held, d->held + 1, (size_t)--d->nheld * sizeof(request *));
        rq->errors = td_transfer(d, rq);
        blk_complete_request(rq);
    }
}

static void td_softirq_done(request *rq) {
    // The queue is fetched first because the request must not be touched once it has ended. The
    // lock is not held here, so the calls that take it themselves are used.
    blkdev_queue *q = rq->q;
    blk_end_request_all(rq, rq->errors);
    blk_run_queue(q);
}

// Queue lock held.
static int td_timed_out(request *rq) {
    test_disk *d = td_of_queue(rq->q);
    d->timeouts++;
    // Once the time-out counts as handled the request is completed with -ETIMEDOUT, so it must
    // leave the held list, or td_complete_held would complete it a second time. With other answers
    // it stays held.
    if (d->cfg.timeout_answer == TIMEOUT_HANDLED) {
        td_drop_held(d, rq);
        rq->errors = -ETIMEDOUT;
    }
    return d->cfg.timeout_answer;
}

// Turns the request into the packet with TD_FLUSH_OPCODE by which td_log_request and td_transfer
// recognize a flush. It also notes the request's disk, so that a suite can check it.
static void td_prepare_flush(blkdev_queue *q, request *rq) {
    td_of_queue(q)->flush_disk = rq->rq_disk;
    rq->cmd_type = RQT_PACKET;
    rq->cmd[0] = TD_FLUSH_OPCODE;
    rq->cmd_len = 10;
}

// The devices are embedded in test_disk and in the partitions, which test_disk_destroy takes care
// of, so there is nothing to free. The driver core still expects a release function.
static void td_device_release(device *dev) {}

static int td_medium_setup(test_disk *d) {
    if (!d->cfg.region) {
        d->sectors = d->cfg.sectors;
        d->medium = (u8 *)vmalloc((unsigned long)(d->sectors << 9));
        if (!d->medium)
            return -ENOMEM;
        memset(d->medium, 0, (size_t)(d->sectors << 9));
        // Tells test_disk_destroy to vfree the medium. A region's memory comes from the linear
        // mapping and must not be passed to vfree.
        d->medium_vmalloced = true;
        return 0;
    }
    for (of_node *np = of_find_compatible_node(nullptr, nullptr, "xumel,test-region-disk"); np;
         np = of_find_compatible_node(np, nullptr, "xumel,test-region-disk")) {
        const char *label;
        if (of_property_read_string(np, "label", &label) || strcmp(label, d->cfg.region))
            continue;
        u64 size;
        const u32 *reg = of_get_address(np, 0, &size, nullptr);
        if (!reg)
            return -ENODEV;
        u64 base = of_translate_address(np, reg);
        // Reserved low memory: reached through the linear mapping.
        d->medium = (u8 *)__va((unsigned long)base);
        d->sectors = size >> 9;
        u32 cut;
        // The device tree's cut applies only when the configuration sets none. This is why cut_at
        // is set after the medium in test_disk_create.
        if (!d->cfg.cut_after && !of_property_read_u32_array(np, "cut-after-writes", &cut, 1))
            d->cfg.cut_after = cut;
        of_node_put(np);
        return 0;
    }
    printk(KERN_ERR "test disk: no region disk %s in the device tree\n", d->cfg.region);
    return -ENODEV;
}

// A device's host inode: its mapping is the device's page cache, where the
// buffer cache keeps its blocks, in 4096-byte blocks until set otherwise.
static const address_space_ops td_host_aops = {};

// Needs d->q for the backing device info, so it comes after blk_init_queue, and partitions can be
// added only to a created disk. A non-null i_mapping later tells test_disk_destroy that this inode
// was set up.
static void td_host_inode_init(test_disk *d, int idx, u64 sectors) {
    inode *ino = &d->host_inode[idx];
    inode_init_once(ino);
    ino->i_size = (loff_t)(sectors << 9);
    ino->i_blkbits = PAGE_SHIFT;
    ino->i_mapping = &ino->i_data;
    ino->i_data.host = ino;
    ino->i_data.a_ops = &td_host_aops;
    ino->i_data.backing_dev_info = &d->q->backing_dev_info;
    mapping_set_gfp_mask(&ino->i_data, GFP_USER);
}

int test_disk_create(test_disk *d, const test_disk_config *cfg) {
    // Starting from zeros lets test_disk_destroy run after a failure at any later step, as it
    // skips what is still null. It also means that a live disk must be destroyed before its memory
    // is used again.
    memset(d, 0, sizeof(*d));
    d->cfg = *cfg;
    __spin_lock_init(&d->lock, "&d->lock");
    setup_timer(&d->delay_timer, td_delay_expired, (unsigned long)d);
    int err = td_medium_setup(d);
    if (err)
        return err;
    d->cut_at = d->cfg.cut_after;
    if (cfg->write_cache) {
        d->cache = (u8 *)vmalloc((unsigned long)(d->sectors << 9));
        // One bit for each sector: 64 sectors take 8 bytes. All bits are clear at first, so the
        // new cache's contents are not read before they are written.
        d->dirty = (unsigned long *)kzalloc(BITS_TO_LONGS(d->sectors) * sizeof(unsigned long), GFP_KERNEL);
        if (!d->cache || !d->dirty) {
            test_disk_destroy(d);
            return -ENOMEM;
        }
    }

    // The gendisk is embedded and filled in by hand, without alloc_disk or add_disk, so each field
    // that the block layer or a suite reads has to be set here.
    gendisk *disk = &d->disk;
    int number = (int)find_first_zero_bit(&td_numbers, BITS_PER_LONG);
    BUG_ON(number >= BITS_PER_LONG);
    __set_bit(number, &td_numbers);
    // Each disk owns TD_MAX_PARTS minors, so disk 2 starts at 2 * TD_MAX_PARTS. test_disk_destroy
    // divides first_minor by the same constant to free the number.
    int minor = number * TD_MAX_PARTS;
    disk->major = TD_MAJOR;
    disk->first_minor = minor;
    disk->minors = TD_MAX_PARTS;
    // The name also records that a number was taken: test_disk_destroy gives the number back only
    // if the name is not empty.
    snprintf(disk->disk_name, sizeof(disk->disk_name), "xtd%d", number);
    disk->part_tbl = (disk_part_table *)kzalloc(sizeof(disk_part_table) + TD_MAX_PARTS * sizeof(disk_partition *),
                                                GFP_KERNEL);
    if (!disk->part_tbl) {
        test_disk_destroy(d);
        return -ENOMEM;
    }
    disk->part_tbl->len = 1;
    // Entry 0 is the embedded part0 and not an allocation, so freeing the table's entries starts
    // at 1.
    disk->part_tbl->part[0] = &disk->part0;
    disk->part0.nr_sects = d->sectors;
    disk->part0.__dev.devt = MKDEV(TD_MAJOR, minor);
    disk->part0.__dev.release = td_device_release;
    disk->private_data = d;
    disk->node_id = -1;
    if (!cfg->no_entropy)
        disk_random_state_init(disk);

    d->bdev.bd_devnum = disk_devt(disk);
    d->bdev.bd_host_inode = &d->host_inode[0];
    d->bdev.bd_whole = &d->bdev;
    d->bdev.bd_partition = &disk->part0;
    d->bdev.bd_gendisk = disk;

    // The queue shares the disk's lock. td_of_queue depends on it, and one lock then covers the
    // medium, the log, the held list and the queue.
    d->q = blk_init_queue(td_request_fn, &d->lock);
    if (!d->q) {
        test_disk_destroy(d);
        return -ENOMEM;
    }
    disk->queue = d->q;
    td_host_inode_init(d, 0, d->sectors);
    blk_queue_softirq_done(d->q, td_softirq_done);
    if (cfg->timeout) {
        blk_queue_rq_timeout(d->q, cfg->timeout);
        blk_queue_rq_timed_out(d->q, td_timed_out);
    }
    if (cfg->discard) {
        // Queue flags are changed under the queue lock, as other flags in the same word may change
        // at the same time.
        irq_spin_guard g(&d->lock);
        queue_flag_set(QF_DISCARD, d->q);
    }
    err = blk_queue_ordered(d->q, cfg->ordered, td_prepare_flush);
    if (!err && cfg->tags)
        err = blk_queue_init_tags(d->q, cfg->tags, nullptr);
    if (err) {
        test_disk_destroy(d);
        return err;
    }
    return 0;
}

// Number 0 is the whole disk, so partitions run from 1 to TD_MAX_PARTS - 1. The partition and its
// block device are only linked into the test disk's own tables, and test_disk_destroy frees the
// partition.
int test_disk_add_partition(test_disk *d, int partno, u64 start, u64 nr) {
    if (partno < 1 || partno >= TD_MAX_PARTS)
        return -EINVAL;
    disk_partition *part = (disk_partition *)kzalloc(sizeof(*part), GFP_KERNEL);
    if (!part)
        return -ENOMEM;
    part->start_sect = start;
    part->nr_sects = nr;
    part->partno = partno;
    part->__dev.parent = disk_to_dev(&d->disk);
    part->__dev.devt = disk_devt(&d->disk) + (dev_t)partno;
    disk_part_table *ptbl = d->disk.part_tbl;
    ptbl->part[partno] = part;
    // The length is the highest number plus one. Adding partition 3 first gives 4, with entries 1
    // and 2 null, which kfree accepts later.
    if (ptbl->len <= partno)
        ptbl->len = partno + 1;

    td_host_inode_init(d, partno, nr);
    block_device *bdev = &d->part_bdev[partno];
    bdev->bd_devnum = part->__dev.devt;
    bdev->bd_host_inode = &d->host_inode[partno];
    bdev->bd_whole = &d->bdev;
    bdev->bd_partition = part;
    bdev->bd_gendisk = &d->disk;
    return 0;
}

int test_disk_register(test_disk *d, const char *name) {
    device *dev = disk_to_dev(&d->disk);
    device_initialize(dev);
    dev->release = td_device_release;
    int err = dev_set_name(dev, "%s", name);
    if (!err)
        err = device_add(dev);
    if (err) {
        // After device_initialize the device is given up with put_device, also when naming or
        // adding it failed, as that frees its name.
        put_device(dev);
        return err;
    }
    err = blk_queue_sysfs_add(&d->disk);
    if (err) {
        device_del(dev);
        put_device(dev);
        return err;
    }
    d->registered = true;
    return 0;
}

void test_disk_unregister(test_disk *d) {
    // Lets test_disk_destroy call this for any disk, registered or not, and makes a second call do
    // nothing.
    if (!d->registered)
        return;
    blk_queue_sysfs_remove(&d->disk);
    device_del(disk_to_dev(&d->disk));
    put_device(disk_to_dev(&d->disk));
    d->registered = false;
}

// Undoes test_disk_create from any stage, so the order counts: the sysfs entries and cached pages
// go while the queue still exists, held requests end before the queue is cleaned up, and the
// medium goes last because ending requests may still move data.
void test_disk_destroy(test_disk *d) {
    del_timer_sync(&d->delay_timer);
    test_disk_unregister(d);
    // The devices' caches go before their queue.
    invalidate_bh_lrus();
    for (int i = 0; i < TD_MAX_PARTS; i++)
        if (d->host_inode[i].i_mapping) {
            truncate_inode_pages(&d->host_inode[i].i_data, 0);
            d->host_inode[i].i_mapping = nullptr;
        }
    if (d->q) {
        // Whatever the suite left held fails now, and what comes after it.
        {
            irq_spin_guard g(&d->lock);
            // A stopped queue would not call the request function, and requests still waiting in
            // it would never reach the held list to be failed.
            queue_flag_clear(QF_STOPPED, d->q);
        }
        // Completing the held requests runs the queue, which may bring in new ones, so this
        // repeats until a pass finds nothing held.
        while (td_complete_held(d, -1, -EIO))
            ;
        blk_cleanup_queue(d->q);
        d->q = nullptr;
    }
    if (d->disk.part_tbl) {
        for (int i = 1; i < d->disk.part_tbl->len; i++)
            kfree(d->disk.part_tbl->part[i]);
        kfree(d->disk.part_tbl);
        d->disk.part_tbl = nullptr;
    }
    kfree(d->disk.random);
    d->disk.random = nullptr;
    if (d->disk.disk_name[0]) {
        __clear_bit(d->disk.first_minor / TD_MAX_PARTS, &td_numbers);
        // Clearing the name keeps a second call from freeing a number that another disk may have
        // taken since.
        d->disk.disk_name[0] = '\0';
    }
    if (d->medium_vmalloced)
        vfree(d->medium);
    d->medium = nullptr;
    vfree(d->cache);
    kfree(d->dirty);
    d->cache = nullptr;
    d->dirty = nullptr;
}

// Bios.

void td_batch_init(td_batch *b) {
    // The count starts at 1 for the submitter, so the batch cannot finish while bios are still
    // being added. With two bios it goes to 3, their completions bring it to 1, and td_batch_wait
    // takes the last one.
    atomic_set(&b->pending, 1);
    b->error = 0;
    b->done = 0;
    init_completion(&b->all_done);
}

static void td_batch_put(td_batch *b) {
    if (atomic_dec_and_test(&b->pending))
        complete(&b->all_done);
}

// Gives up the submitter's count and then sleeps until the bios are done. Call it once, after the
// last td_bio of the batch, and in a context that may sleep.
int td_batch_wait(td_batch *b) {
    td_batch_put(b);
    wait_for_completion(&b->all_done);
    return b->error;
}

static void td_bio_done(bio *b, int error) {
    td_batch *batch = (td_batch *)b->io_owner_data;
    for (int i = 0; i < b->io_vec_count; i++)
        __free_page(b->io_vecs[i].bv_page);
    if (batch) {
        // The first error is kept, and later ones do not replace it.
        if (error && !batch->error)
            batch->error = error;
        batch->done++;
        // The waiter may return as soon as the last count is gone, and the batch may be on its
        // stack, so the batch is not touched after this.
        td_batch_put(batch);
    }
    bio_put(b);
}

bio *td_bio(block_device *bdev, u32 rw, u64 sector, u32 bytes, u32 seed, td_batch *batch) {
    // Rounded up: with pages of 4096 bytes, 4097 bytes take two pages and the second vector is 1
    // byte long. A bio of 0 bytes has no vectors.
    int pages = (int)((bytes + PAGE_SIZE - 1) / PAGE_SIZE);
    bio *b = bio_alloc(GFP_KERNEL, pages ? pages : 0);
    b->io_sector = sector;
    b->io_dev = bdev;
    b->io_rw = rw;
    b->io_done = td_bio_done;
    b->io_owner_data = batch;
    for (u32 off = 0; off < bytes; off += PAGE_SIZE) {
        page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        BUG_ON(!p);
        u32 len = min<u32>(bytes - off, PAGE_SIZE);
        if (rw & IOF_WRITE) {
            u8 *data = (u8 *)page_address(p);
            for (u32 i = 0; i < len; i++)
                data[i] = td_pattern(seed, off + i);
        }
        biovec *v = &b->io_vecs[b->io_vec_count++];
        v->bv_page = p;
        v->bv_len = len;
        v->bv_offset = 0;
        b->io_size += len;
    }
    if (batch)
        atomic_inc(&batch->pending);
    return b;
}

struct td_waited {
    completion done;
    int error;
    u32 flags;
};

static void td_waited_done(bio *b, int error) {
    td_waited *w = (td_waited *)b->io_owner_data;
    w->error = error;
    // Copied before complete, since the waiter may free the bio as soon as it wakes.
    w->flags = b->io_flags;
    complete(&w->done);
}

int td_submit_wait(bio *b, u32 rw, u32 *flags) {
    td_waited w;
    init_completion(&w.done);
    w.error = 0;
    w.flags = 0;
    // Replaces the callback and owner set by td_bio, so the bio must have been made without a
    // batch, whose count would never be given back. The pages and the bio stay with the caller,
    // who frees them with td_bio_free.
    b->io_done = td_waited_done;
    b->io_owner_data = &w;
    submit_bio(rw, b);
    wait_for_completion(&w.done);
    if (flags)
        *flags = w.flags;
    return w.error;
}

void td_bio_free(bio *b) {
    for (int i = 0; i < b->io_vec_count; i++)
        __free_page(b->io_vecs[i].bv_page);
    bio_put(b);
}

struct td_sync {
    completion done;
    int error;
    void *buf;
};

// Copies a read's data to the caller's buffer and frees the pages, but leaves the bio to td_rw.
// The completion comes last because s is on the waiter's stack.
static void td_sync_done(bio *b, int error) {
    td_sync *s = (td_sync *)b->io_owner_data;
    s->error = error;
    u32 off = 0;
    for (int i = 0; i < b->io_vec_count; i++) {
        page *p = b->io_vecs[i].bv_page;
        if (s->buf && !(b->io_rw & IOF_WRITE))
            memcpy((u8 *)s->buf + off, page_address(p), b->io_vecs[i].bv_len);
        off += b->io_vecs[i].bv_len;
        __free_page(p);
    }
    complete(&s->done);
}

// One synchronous transfer through a plain buffer. Pages from td_bio serve as the bounce memory: a
// write fills them before submission, over the pattern td_bio put there, and a read is copied out
// in td_sync_done.
int td_rw(block_device *bdev, u32 rw, u64 sector, void *buf, u32 bytes) {
    td_sync s;
    init_completion(&s.done);
    s.error = 0;
    s.buf = buf;
    bio *b = td_bio(bdev, rw, sector, bytes, 0, nullptr);
    if (rw & IOF_WRITE) {
        u32 off = 0;
        for (int i = 0; i < b->io_vec_count; i++) {
            memcpy(page_address(b->io_vecs[i].bv_page), (u8 *)buf + off, b->io_vecs[i].bv_len);
            off += b->io_vecs[i].bv_len;
        }
    }
    b->io_done = td_sync_done;
    b->io_owner_data = &s;
    submit_bio(rw | IOF_SYNC | IOF_UNPLUG, b);
    wait_for_completion(&s.done);
    bio_put(b);
    return s.error;
}

// Returns the offset of the first byte that differs from the pattern, or -1 when all match. A
// wrong byte 188 in the second sector gives 512 + 188 = 700. In a partial last sector only the
// bytes below the given length are compared.
long td_check_pattern(test_disk *d, u64 sector, u32 bytes, u32 seed) {
    u8 buf[512];
    for (u32 off = 0; off < bytes; off += 512) {
        td_peek(d, sector + (off >> 9), buf, 512);
        for (u32 i = 0; i < 512 && off + i < bytes; i++)
            if (buf[i] != td_pattern(seed, off + i))
                return (long)(off + i);
    }
    return -1;
}
