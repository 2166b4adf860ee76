// Direct I/O: user pages pinned in batches, file blocks mapped through
// the file system's get_block, the pieces gathered into as few bios as the
// disk allows, submitted, and waited for or completed in the background
// for asynchronous requests. Holes are read as zeroes; a write that meets
// one stops, and the caller writes the rest through the page cache.
#include <xumel/aio.h>
#include <xumel/backing-dev.h>
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/direct-io.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mutex.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/uio.h>
#include <xumel/wait.h>

#define DIO_PAGES 64
#define DIO_WRITE_RW (IOF_WRITE | IOF_SYNC | IOF_UNPLUG)

struct dio {
    bio *cur_bio;
    inode *file_inode;
    u32 dir_rw;
    s64 size_at_start;
    int lock_mode;
    unsigned unit_bits;
    unsigned unit_factor;
    int head_zeroed;
    int pages_in_io;
    size_t request_bytes;
    u64 unit_in_file;
    u64 units_mapped;
    u64 final_unit;
    unsigned first_unit_in_page;
    int at_boundary;
    int reap_count;
    get_block_t *get_block;
    dio_iodone_t *done_fn;
    u64 bio_end_unit;
    u64 next_unit_for_io;
    buffer_head map_buffer;

    page *pend_page;
    unsigned pend_offset;
    unsigned pend_len;
    u64 pend_unit;

    int user_page_index;
    int user_page_total;
    unsigned long user_addr;
    page *page_queue[DIO_PAGES];
    unsigned queue_head, queue_tail;
    int pin_error;

    spinlock_t bio_lock;
    int bio_refs GUARDED_BY(bio_lock);
    bio *done_bios GUARDED_BY(bio_lock);
    task_struct *wait_task GUARDED_BY(bio_lock);

    kiocb *aio_cb;
    int async_mode;
    int io_failure;
    size_t bytes_done;
};

static inline bool dio_writing(const dio *d) { return d->dir_rw & IOF_WRITE; }
static inline unsigned dio_units_per_page(const dio *d) { return PAGE_SIZE >> d->unit_bits; }
static inline page *dio_zero_page() { return pfn_to_page(zero_page_frame); }

// The pinned pages not handed to any bio.
static void dio_release_queue(dio *d) {
    while (d->queue_head < d->queue_tail)
        put_page(d->page_queue[d->queue_head++]);
}

static int dio_refill_pages(dio *d) {
    int n = min(d->user_page_total - d->user_page_index, DIO_PAGES);
    int ret = n > 0 ? get_user_pages_fast(d->user_addr, n, !dio_writing(d), d->page_queue) : 0;
    if (!ret)
        ret = -EFAULT;
    if (ret < 0 && d->units_mapped && dio_writing(d)) {
        // Fill the blocks already mapped with zeroes; the error comes back
        // at the next mapping.
        if (!d->pin_error)
            d->pin_error = ret;
        page *zp = dio_zero_page();
        get_page(zp);
        d->page_queue[0] = zp;
        d->queue_head = 0;
        d->queue_tail = 1;
        return 0;
    }
    if (ret < 0)
        return ret;
    d->user_addr += (unsigned long)ret << PAGE_SHIFT;
    d->user_page_index += ret;
    d->queue_head = 0;
    d->queue_tail = (unsigned)ret;
    return 0;
}

static page *dio_next_user_page(dio *d) {
    if (d->queue_head == d->queue_tail) {
        int ret = dio_refill_pages(d);
        if (ret)
            return (page *)ERR_PTR(ret);
    }
    return d->page_queue[d->queue_head++];
}

static void dio_finish_pages(bio *b, bool dirty) {
    if (dirty) {
        biovec_pages_dirty_release(b->io_vecs, b->io_vec_count);
    } else {
        for (unsigned i = 0; i < b->io_vec_count; i++)
            put_page(b->io_vecs[i].bv_page);
    }
    bio_put(b);
}

// Accounts one completed bio and lets go of it and its pages.
static int dio_finish_bio(dio *d, bio *b) {
    bool ok = bio_flagged(b, IOF_UPTODATE);
    if (!ok)
        d->io_failure = -EIO;
    if (d->async_mode && !dio_writing(d))
        bio_recheck_dirty_pages(b);
    else
        dio_finish_pages(b, !dio_writing(d));
    return ok ? 0 : -EIO;
}

// The result of the whole request, the callback told, i_alloc_sem let go
// (possibly by another task than the one that took it).
static ssize_t dio_finalize(dio *d, loff_t offset, ssize_t ret) NO_THREAD_SAFETY_ANALYSIS {
    if (ret == -EIOCBQUEUED)
        ret = 0;
    ssize_t transferred = (ssize_t)d->bytes_done;
    if (!dio_writing(d) && offset + transferred > d->size_at_start)
        transferred = d->size_at_start > offset ? (ssize_t)(d->size_at_start - offset) : 0;
    if (d->done_fn && d->bytes_done)
        d->done_fn(d->aio_cb, offset, transferred, d->map_buffer.b_owner_data);
    if (d->lock_mode == DIO_LOCK_FULL)
        anon_up_read(&d->file_inode->i_alloc_sem);
    if (!ret)
        ret = d->pin_error;
    if (!ret)
        ret = d->io_failure;
    if (!ret)
        ret = transferred;
    return ret;
}

static void dio_sync_bio_done(bio *b, int error) {
    dio *d = (dio *)b->io_owner_data;
    irq_spin_guard g(&d->bio_lock);
    b->io_owner_data = d->done_bios;
    d->done_bios = b;
    if (--d->bio_refs == 1 && d->wait_task)
        wake_up_process(d->wait_task);
}

static void dio_async_bio_done(bio *b, int error) {
    dio *d = (dio *)b->io_owner_data;
    dio_finish_bio(d, b);
    int left;
    {
        irq_spin_guard g(&d->bio_lock);
        left = --d->bio_refs;
        if (left == 1 && d->wait_task)
            wake_up_process(d->wait_task);
    }
    if (!left) {
        kiocb *iocb = d->aio_cb;
        ssize_t ret = dio_finalize(d, iocb->ki_pos, 0);
        aio_complete(iocb, (long)ret, 0);
        kfree(d);
    }
}

// The next completed bio, sleeping while bios are in flight and none has
// come back; none once all are back.
// The submitter's sections of the bio lock run in process context with
// interrupts on (it sleeps here), so they turn interrupts off and on
// again without saving their state; the completions save it.
static bio *dio_await_one(dio *d) {
    spin_lock_irq(&d->bio_lock);
    while (d->bio_refs > 1 && !d->done_bios) {
        __set_current_state(TASK_UNINTERRUPTIBLE);
        d->wait_task = current;
        spin_unlock_irq(&d->bio_lock);
        io_schedule();
        spin_lock_irq(&d->bio_lock);
        d->wait_task = nullptr;
    }
    bio *b = d->done_bios;
    if (b)
        d->done_bios = (bio *)b->io_owner_data;
    spin_unlock_irq(&d->bio_lock);
    return b;
}

static void dio_await_all(dio *d) {
    while (bio *b = dio_await_one(d))
        dio_finish_bio(d, b);
}

// Finishes the bios that came back so far: their first error.
static int dio_reap(dio *d) {
    int ret = 0;
    for (;;) {
        bio *b;
        {
            spin_irq_guard g(&d->bio_lock);
            b = d->done_bios;
            if (!b)
                break;
            d->done_bios = (bio *)b->io_owner_data;
        }
        int r = dio_finish_bio(d, b);
        if (!ret)
            ret = r;
    }
    return ret;
}

static void dio_issue_bio(dio *d) {
    bio *b = d->cur_bio;
    b->io_owner_data = d;
    {
        spin_irq_guard g(&d->bio_lock);
        d->bio_refs++;
    }
    if (d->async_mode && !dio_writing(d))
        bio_dirty_all_pages(b);
    submit_bio(d->dir_rw, b);
    d->cur_bio = nullptr;
    d->at_boundary = 0;
}

static int dio_start_bio(dio *d, u64 unit) {
    if (d->reap_count++ >= DIO_PAGES) {
        int ret = dio_reap(d);
        d->reap_count = 0;
        if (ret)
            return ret;
    }
    block_device *bdev = d->map_buffer.b_dev;
    int nr = min(d->pages_in_io, bio_get_nr_vecs(bdev));
    BUG_ON(nr <= 0);
    bio *b = bio_alloc(GFP_KERNEL, nr);
    b->io_dev = bdev;
    b->io_sector = unit << (d->unit_bits - 9);
    b->io_done = d->async_mode ? dio_async_bio_done : dio_sync_bio_done;
    d->cur_bio = b;
    d->at_boundary = 0;
    return 0;
}

// 0 when the pending section went whole into the open bio, which then
// holds the section's page reference.
static int dio_add_pending_page(dio *d) {
    if (bio_add_page(d->cur_bio, d->pend_page, d->pend_len, d->pend_offset) != (int)d->pend_len)
        return 1;
    if (d->pend_offset + d->pend_len == PAGE_SIZE)
        d->pages_in_io--;
    d->bio_end_unit = d->pend_unit + (d->pend_len >> d->unit_bits);
    return 0;
}

static int dio_flush_pending_page(dio *d) {
    if (d->cur_bio && (d->bio_end_unit != d->pend_unit || d->at_boundary))
        dio_issue_bio(d);
    if (!d->cur_bio) {
        int ret = dio_start_bio(d, d->pend_unit);
        if (ret)
            return ret;
    }
    if (dio_add_pending_page(d)) {
        dio_issue_bio(d);
        int ret = dio_start_bio(d, d->pend_unit);
        if (ret)
            return ret;
        BUG_ON(dio_add_pending_page(d));
    }
    return 0;
}

static int dio_drop_pending(dio *d) {
    int ret = dio_flush_pending_page(d);
    if (ret)
        put_page(d->pend_page);
    d->pend_page = nullptr;
    return ret;
}

// dio_drop_pending with its common case in line: the section continues
// the open bio, which takes it whole (a full bio is tried again there).
static __always_inline int dio_drop_pending_inline(dio *d) {
    if (d->cur_bio && !d->at_boundary && d->bio_end_unit == d->pend_unit && !dio_add_pending_page(d)) {
        d->pend_page = nullptr;
        return 0;
    }
    return dio_drop_pending(d);
}

// Queues len bytes of p at offset for device unit: one section with the
// pending one when it continues it, in memory and on disk. A new section
// takes the caller's reference when *own says it holds one, else its own.
static __always_inline int dio_queue_section(dio *d, page *p, unsigned offset, unsigned len, u64 unit, bool *own) {
    if (d->pend_page == p && d->pend_offset + d->pend_len == offset &&
        d->pend_unit + (d->pend_len >> d->unit_bits) == unit) {
        d->pend_len += len;
        return d->at_boundary ? dio_drop_pending(d) : 0;
    }
    if (d->pend_page) {
        int ret = dio_drop_pending_inline(d);
        if (ret)
            return ret;
    }
    if (own && *own)
        *own = false;
    else
        get_page(p);
    d->pend_page = p;
    d->pend_offset = offset;
    d->pend_len = len;
    d->pend_unit = unit;
    return 0;
}

// Zeroes on disk the part of a newly allocated file block that the
// request does not write: its head before the start, or its tail after
// the end.
static void dio_zero_partial_block(dio *d, bool at_end) {
    d->head_zeroed = 1;
    if (!d->unit_factor || !buffer_new(&d->map_buffer))
        return;
    u64 mask = (1ull << d->unit_factor) - 1;
    unsigned units = (unsigned)(d->unit_in_file & mask);
    if (!units)
        return;
    if (at_end)
        units = (1u << d->unit_factor) - units;
    if (dio_queue_section(d, dio_zero_page(), 0, units << d->unit_bits, d->next_unit_for_io, nullptr))
        return;
    d->next_unit_for_io += units;
}

static int dio_map_more(dio *d) {
    if (d->pin_error)
        return d->pin_error;
    inode *ino = d->file_inode;
    buffer_head *bh = &d->map_buffer;
    // The units left are fewer than 2^32: the segment's length in units.
    u64 start = d->unit_in_file;
    u32 count = (u32)(d->final_unit - d->unit_in_file);
    if (unsigned f = d->unit_factor) {
        start >>= f;
        count = (u32)(((u64)count + (1u << f) - 1) >> f);
    }
    bh->b_state = 0;
    bh->b_size = count >= 0x80000000u >> ino->i_blkbits ? 0x80000000u : count << ino->i_blkbits;
    int create = dio_writing(d);
    if (d->lock_mode == DIO_LOCK_FULL) {
        if (d->unit_in_file < (u64)i_size_read(ino) >> d->unit_bits)
            create = 0;
    } else if (d->lock_mode == DIO_LOCK_NONE) {
        create = 0;
    }
    return d->get_block(ino, start, bh, create);
}

// Takes a fresh mapping's extent in units.
static void dio_take_mapping(dio *d) {
    buffer_head *bh = &d->map_buffer;
    d->units_mapped = bh->b_size >> d->unit_bits;
    d->next_unit_for_io = bh->b_blocknr << d->unit_factor;
    if (buffer_new(bh)) {
        u32 blocks = bh->b_size >> d->file_inode->i_blkbits;
        for (u32 i = 0; i < blocks; i++)
            unmap_underlying_metadata(bh->b_dev, bh->b_blocknr + i);
    }
    if (d->unit_factor) {
        u64 r = d->unit_in_file & ((1ull << d->unit_factor) - 1);
        d->units_mapped -= r;
        if (!buffer_new(bh))
            d->next_unit_for_io += r;
    }
}

// Maps from unit pos on: the units mapped and the next device unit, from
// a mapped result, or 0 and the old next from a hole; or an error.
static __always_inline int dio_map_at(dio *d, u64 pos, u64 *mapped, u64 *next) {
    d->unit_in_file = pos;
    d->units_mapped = 0;
    d->next_unit_for_io = *next;
    int ret = dio_map_more(d);
    if (ret)
        return ret;
    if (buffer_mapped(&d->map_buffer))
        dio_take_mapping(d);
    *mapped = d->units_mapped;
    *next = d->next_unit_for_io;
    return 0;
}

// Up to n queued pages queued whole at device unit next on, the open bio
// taking the pending section first when there is one: the pages done.
// The caller has seen that the pending section, if any, continues the bio
// and ends at next, that the mapping covers the n pages with no boundary,
// and that no head is left to zero; every page then takes the steps of the
// unit-by-unit walk with their tests known: the chunk is the page, the
// section is new and takes the queue's reference, and the one before goes
// to the bio. A page the bio refuses becomes the pending section; when the
// bio takes them all, none is left pending, as no later section can join
// a whole page.
static unsigned dio_queue_whole_pages(dio *d, unsigned n, u64 next) {
    bio *b = d->cur_bio;
    page *pend = d->pend_page;
    page *const *queue = d->page_queue + d->queue_head;
    unsigned taken;
    int pend_whole = 0;
    if (pend) {
        unsigned offset = d->pend_offset, len = d->pend_len;
        if (!offset && len == PAGE_SIZE && d->queue_head && queue[-1] == pend) {
            // The pending page is the one the queue gave last: one call.
            unsigned got = bio_add_whole_pages(b, queue - 1, n + 1);
            if (!got)
                return 0;
            taken = got - 1;
            pend_whole = 1;
        } else {
            if (bio_add_page(b, pend, len, offset) != (int)len)
                return 0;
            pend_whole = offset + len == PAGE_SIZE;
            taken = bio_add_whole_pages(b, queue, n);
        }
    } else {
        taken = bio_add_whole_pages(b, queue, n);
    }
    u64 unit = next + (u64)taken * dio_units_per_page(d);
    unsigned done = taken + (taken < n);
    d->queue_head += done;
    d->pages_in_io -= (int)taken + pend_whole;
    d->bio_end_unit = unit;
    if (taken < n) {
        d->pend_page = queue[taken];
        d->pend_offset = 0;
        d->pend_len = PAGE_SIZE;
        d->pend_unit = unit;
    } else {
        d->pend_page = nullptr;
    }
    return done;
}

// One user segment, unit by unit: mapped runs queued, holes zeroed on
// reads; 0 when the segment ended (early at the end of the file), or an
// error. The position, the mapped units and the next device unit live in
// locals between the calls that read or change them in the record.
static int dio_run_vector(dio *d) {
    const unsigned per_page = dio_units_per_page(d);
    const unsigned bits = d->unit_bits;
    const u64 final_unit = d->final_unit;
    buffer_head *bh = &d->map_buffer;
    unsigned in_page = d->first_unit_in_page;
    u64 pos = d->unit_in_file, mapped = d->units_mapped, next = d->next_unit_for_io;
    int ret = 0;
    bool fresh = false; // the mapping was made for the unit at pos
    while (pos < final_unit) {
        if (!in_page && final_unit - pos >= per_page) {
            // The pages pinned and the mapping made here, as the walk below
            // would first do for this page, so that the pages can go whole.
            if (d->queue_head == d->queue_tail) {
                d->units_mapped = mapped;
                ret = dio_refill_pages(d);
                if (ret)
                    break;
            }
            if (!mapped) {
                ret = dio_map_at(d, pos, &mapped, &next);
                if (ret)
                    break;
                fresh = true;
            }
        }
        if (!in_page && mapped >= per_page && final_unit - pos >= per_page && d->queue_head < d->queue_tail &&
            !d->at_boundary && !buffer_boundary(bh) && (!d->unit_factor || d->head_zeroed) &&
            (d->pend_page ? d->pend_unit + (d->pend_len >> bits) == next : true) &&
            (d->cur_bio ? d->bio_end_unit == (d->pend_page ? d->pend_unit : next)
                        : d->reap_count < DIO_PAGES)) {
            // Without an open bio one starts where the walk would start it,
            // at the pending section or at this page; no reaping is due, so
            // the start cannot fail.
            if (!d->cur_bio)
                dio_start_bio(d, d->pend_page ? d->pend_unit : next);
            unsigned n = d->queue_tail - d->queue_head;
            u64 whole = min(mapped, final_unit - pos) >> (PAGE_SHIFT - bits);
            if (whole < n)
                n = (unsigned)whole;
            unsigned done = dio_queue_whole_pages(d, n, next);
            if (done)
                fresh = false;
            u64 units = (u64)done << (PAGE_SHIFT - bits);
            next += units;
            pos += units;
            mapped -= units;
            if (pos == final_unit)
                break;
        }
        d->units_mapped = mapped;
        page *p = dio_next_user_page(d);
        if (IS_ERR(p)) {
            ret = (int)PTR_ERR(p);
            break;
        }
        bool own = true; // the queue's reference
        while (in_page < per_page) {
            if (!mapped && !fresh) {
                ret = dio_map_at(d, pos, &mapped, &next);
                if (ret)
                    goto out_page;
            }
            fresh = false;
            if (!buffer_mapped(bh)) {
                if (dio_writing(d)) {
                    ret = -ENOTBLK;
                    goto out_page;
                }
                u64 size = (u64)i_size_read(d->file_inode);
                u64 end_unit = (size + (1ull << bits) - 1) >> bits;
                if (pos >= end_unit)
                    goto out_page;
                zero_user(p, in_page << bits, 1u << bits);
                pos++;
                in_page++;
            } else {
                if (d->unit_factor && !d->head_zeroed) {
                    d->unit_in_file = pos;
                    d->next_unit_for_io = next;
                    dio_zero_partial_block(d, false);
                    next = d->next_unit_for_io;
                }
                u64 chunk = min(mapped, (u64)(per_page - in_page));
                chunk = min(chunk, final_unit - pos);
                BUG_ON(!chunk);
                d->at_boundary = buffer_boundary(bh);
                ret = dio_queue_section(d, p, in_page << bits, (unsigned)chunk << bits, next, &own);
                if (ret)
                    goto out_page;
                next += chunk;
                pos += chunk;
                in_page += (unsigned)chunk;
                mapped -= chunk;
            }
            if (pos == final_unit)
                break;
        }
        if (own)
            put_page(p);
        in_page = 0;
        continue;
    out_page:
        if (own)
            put_page(p);
        break;
    }
    d->unit_in_file = pos;
    d->units_mapped = mapped;
    d->next_unit_for_io = next;
    return ret;
}

// span: the pages the vectors touch, a partial page at each end counted.
static ssize_t dio_run(dio *d, int rw, inode *ino, const iovec *iov, loff_t offset,
                       unsigned long nr_segs, int span, bool took_mutex) NO_THREAD_SAFETY_ANALYSIS {
    ssize_t ret = 0;
    d->unit_in_file = (u64)offset >> d->unit_bits;
    d->bio_end_unit = ~0ull;
    d->next_unit_for_io = ~0ull;
    d->bio_refs = 1;
    d->size_at_start = i_size_read(ino);
    d->pages_in_io = (d->unit_factor ? 2 : 0) + span;

    for (unsigned long s = 0; s < nr_segs; s++) {
        unsigned long a = (unsigned long)iov[s].iov_base;
        size_t len = iov[s].iov_len;
        d->request_bytes += len;
        d->first_unit_in_page = (unsigned)(a & ~PAGE_MASK) >> d->unit_bits;
        d->final_unit = d->unit_in_file + (len >> d->unit_bits);
        d->queue_head = d->queue_tail = 0;
        d->user_addr = a;
        d->user_page_index = 0;
        d->user_page_total = len ? (int)(((a + len - 1) >> PAGE_SHIFT) - (a >> PAGE_SHIFT) + 1) : 0;
        ret = dio_run_vector(d);
        d->bytes_done += len - (size_t)((d->final_unit - d->unit_in_file) << d->unit_bits);
        if (ret) {
            dio_release_queue(d);
            break;
        }
    }
    if (ret == -ENOTBLK && rw)
        ret = 0;
    // Units of file blocks leave no partial block (nor read head_zeroed).
    if (d->unit_factor)
        dio_zero_partial_block(d, true);
    if (d->pend_page) {
        int r = dio_drop_pending(d);
        if (!ret)
            ret = r;
    }
    if (d->cur_bio)
        dio_issue_bio(d);
    backing_dev_info *bdi = ino->i_mapping->backing_dev_info;
    if (bdi && bdi->unplug_io_fn)
        bdi->unplug_io_fn(bdi, nullptr);
    dio_release_queue(d);

    // Reads: every block is mapped now.
    if (took_mutex && d->lock_mode == DIO_LOCK_FULL)
        mutex_unlock(&ino->i_mutex);

    if (d->async_mode && !ret && d->bytes_done && d->bytes_done == d->request_bytes)
        ret = -EIOCBQUEUED;
    else
        dio_await_all(d);

    int left;
    {
        spin_irq_guard g(&d->bio_lock);
        left = --d->bio_refs;
    }
    if (left) {
        // The last completion finishes the request.
        BUG_ON(ret != -EIOCBQUEUED);
        return ret;
    }
    ret = dio_finalize(d, offset, ret);
    kfree(d);
    return ret;
}

extern "C" ssize_t __blockdev_direct_IO(int rw, kiocb *iocb, inode *ino, block_device *bdev,
                                        const iovec *iov, loff_t offset, unsigned long nr_segs,
                                        get_block_t *get_block, dio_iodone_t *end_io,
                                        int lock_mode) NO_THREAD_SAFETY_ANALYSIS {
    unsigned blkbits = ino->i_blkbits;
    unsigned bits = blkbits;
    unsigned long mask = (1ul << bits) - 1;
    size_t length = 0;
    int span = 0;
    unsigned long bad = (unsigned long)offset;
    for (unsigned long s = 0; s < nr_segs; s++) {
        unsigned long a = (unsigned long)iov[s].iov_base;
        bad |= a | iov[s].iov_len;
        length += iov[s].iov_len;
        span += (int)(((a + iov[s].iov_len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (a >> PAGE_SHIFT));
    }
    if (bad & mask) {
        if (!bdev)
            return -EINVAL;
        bits = (unsigned)__builtin_ctz(queue_logical_block_size(bdev_get_queue(bdev)));
        mask = (1ul << bits) - 1;
        if (bad & mask)
            return -EINVAL;
    }

    dio *d = (dio *)kzalloc(sizeof(dio), GFP_KERNEL);
    if (!d)
        return -ENOMEM;
    __raw_spin_lock_init(&d->bio_lock, "&(&dio->bio_lock)->rlock", nullptr);
    d->dir_rw = rw ? DIO_WRITE_RW : 0;
    d->file_inode = ino;
    d->lock_mode = lock_mode;
    d->unit_bits = bits;
    d->unit_factor = blkbits - bits;
    d->get_block = get_block;
    d->done_fn = end_io;
    d->aio_cb = iocb;
    d->map_buffer.b_blocknr = ~0ull;

    bool took_mutex = false;
    if (lock_mode != DIO_LOCK_NONE) {
        if (!rw && length) {
            address_space *mapping = ino->i_mapping;
            if (lock_mode != DIO_LOCK_OWN) {
                mutex_lock(&ino->i_mutex);
                took_mutex = true;
            }
            int err = filemap_write_and_wait_range(mapping, offset, offset + (loff_t)length - 1);
            if (err) {
                if (took_mutex)
                    mutex_unlock(&ino->i_mutex);
                kfree(d);
                return err;
            }
            if (lock_mode == DIO_LOCK_OWN)
                mutex_unlock(&ino->i_mutex);
        }
        if (lock_mode == DIO_LOCK_FULL)
            anon_down_read(&ino->i_alloc_sem);
    }
    d->async_mode = !is_sync_kiocb(iocb) && !(rw && offset + (loff_t)length > i_size_read(ino));

    ssize_t ret = dio_run(d, rw, ino, iov, offset, nr_segs, span, took_mutex);

    if (lock_mode == DIO_LOCK_OWN && !rw && length)
        mutex_lock(&ino->i_mutex);
    // Blocks allocated past the old size of a failed extending write go.
    if (rw && ret < 0 && lock_mode == DIO_LOCK_FULL) {
        loff_t isize = i_size_read(ino);
        if (offset + (loff_t)length > isize)
            vmtruncate(ino, isize);
    }
    return ret;
}
EXPORT_KSYM(__blockdev_direct_IO);
