// Loop devices: loop0 to loop7 on major 7 (more on demand), each turning
// a regular file or another block device into a disk. Bios queue on the
// device and its "loop%d" worker carries them out as reads (from the
// backing file's cached pages, spliced from it where its cache lacks
// them) and writes (through its page cache or its write
// operation), passing the data through the device's transfer: a copy,
// XOR with a key, or one registered in the transfer table. Configured by
// the ioctls of include/xumel/loopio.h.
#include <asm/uaccess.h>
#include <xumel/bdio.h>
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/completion.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fault_file.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/libfs.h>
#include <xumel/list.h>
#include <xumel/lock_guard.h>
#include <xumel/module.h>
#include <xumel/moduleparam.h>
#include <xumel/pagemap.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/splice.h>
#include <xumel/string.h>

#include "loop_internal.h"

static_assert(sizeof(loop_status_wide) == 232);
static_assert(offsetof(loop_status_wide, number) == 40 && offsetof(loop_status_wide, file_name) == 56 &&
              offsetof(loop_status_wide, key) == 184 && offsetof(loop_status_wide, init) == 216);
static_assert(sizeof(loop_status_legacy) == 140);
static_assert(offsetof(loop_status_legacy, name) == 32 && offsetof(loop_status_legacy, key) == 96 &&
              offsetof(loop_status_legacy, init) == 128);

int loop_max_loop;
int loop_max_part;
module_param_prefixed("loop.", max_loop, loop_max_loop, int, 0);
module_param_prefixed("loop.", max_part, loop_max_part, int, 0);

static int __init max_loop_option(char *str) {
    loop_max_loop = (int)simple_strtol(str, nullptr, 0);
    return 1;
}
__setup("max_loop=", max_loop_option);

static int part_shift;
static unsigned long loop_range;
static LIST_HEAD(loop_devices);
static DEFINE_MUTEX(loop_devices_mutex);

// Transfers.

// The two pages of a transfer mapped, input and output by the command.
struct loop_pages {
    u8 *back, *bio;
    __attribute__((always_inline)) loop_pages(page *back_page, unsigned back_off, page *bio_page, unsigned bio_off)
        : back((u8 *)kmap_atomic(back_page, km_user0) + back_off),
          bio((u8 *)kmap_atomic(bio_page, km_user1) + bio_off) {}
    void unmap(unsigned back_off, unsigned bio_off) {
        kunmap_atomic(bio - bio_off, km_user1);
        kunmap_atomic(back - back_off, km_user0);
    }
};

// The copy transfer's work, for its callers that know the command. Two low
// pages are copied at their direct addresses, which cannot fault: no hold
// of faults off.
// Resched false: the caller yields once for its run of pages.
template <bool Resched = true>
static inline __attribute__((always_inline)) void loop_copy_pages(int cmd, page *back_page, unsigned back_off,
                                                                  page *bio_page, unsigned bio_off, int count) {
    if (likely(!PageHighMem(back_page) && !PageHighMem(bio_page))) {
        u8 *back = (u8 *)lowmem_page_address(back_page) + back_off;
        u8 *b = (u8 *)lowmem_page_address(bio_page) + bio_off;
        if (cmd == LOOP_READ)
            memcpy(b, back, (size_t)count);
        else
            memcpy(back, b, (size_t)count);
    } else {
        loop_pages m(back_page, back_off, bio_page, bio_off);
        if (cmd == LOOP_READ)
            memcpy(m.bio, m.back, (size_t)count);
        else
            memcpy(m.back, m.bio, (size_t)count);
        m.unmap(back_off, bio_off);
    }
    if (Resched)
        cond_resched();
}

extern "C" int loop_copy_transfer(loop_dev *lo, int cmd, page *back_page, unsigned back_off, page *bio_page,
                                  unsigned bio_off, int count, u64 block) {
    loop_copy_pages(cmd, back_page, back_off, bio_page, bio_off, count);
    return 0;
}

extern "C" int loop_xor_transfer(loop_dev *lo, int cmd, page *back_page, unsigned back_off, page *bio_page,
                                 unsigned bio_off, int count, u64 block) {
    loop_pages m(back_page, back_off, bio_page, bio_off);
    const u8 *in = cmd == LOOP_READ ? m.back : m.bio;
    u8 *out = cmd == LOOP_READ ? m.bio : m.back;
    const u8 *key = lo->lo_key;
    unsigned keysize = (unsigned)lo->lo_key_size;
    for (int i = 0; i < count; i++)
        out[i] = in[i] ^ key[((unsigned)i & 511) % keysize];
    m.unmap(back_off, bio_off);
    cond_resched();
    return 0;
}

extern "C" int loop_xor_setup(loop_dev *lo, const loop_status_wide *info) {
    return info->key_size ? 0 : -EINVAL;
}

static loop_transfer_entry loop_copy_entry = {
    .number = LOOP_XFER_COPY,
    .transfer = loop_copy_transfer,
};

static loop_transfer_entry loop_xor_entry = {
    .number = LOOP_XFER_XOR,
    .transfer = loop_xor_transfer,
    .init = loop_xor_setup,
};

// Filled at start-up or module load; no lock of its own.
static loop_transfer_entry *loop_transfers[LOOP_XFER_SLOTS] = { &loop_copy_entry, &loop_xor_entry };

// Drops the device's entry. Bios the worker already took may still run
// the old function: they finish before its release hook runs, and bios
// taken after find no transfer and fail.
static int loop_drop_transfer(loop_dev *lo) REQUIRES(lo->lo_ctl_mutex) {
    loop_transfer_entry *e = lo->lo_entry;
    if (!e)
        return 0;
    {
        irq_spin_guard g(&lo->lo_lock);
        lo->lo_transfer = nullptr;
        lo->lo_ioctl = nullptr;
    }
    if (lo->lo_thread)
        loop_switch_file(lo, nullptr);
    int err = e->release ? e->release(lo) : 0;
    module_put(e->owner);
    lo->lo_entry = nullptr;
    return err;
}

extern "C" int loop_register_transfer(loop_transfer_entry *entry) {
    unsigned n = (unsigned)entry->number;
    if (n >= LOOP_XFER_SLOTS || loop_transfers[n])
        return -EINVAL;
    loop_transfers[n] = entry;
    return 0;
}
EXPORT_KSYM(loop_register_transfer);

extern "C" int loop_unregister_transfer(int number) {
    if (number < 1 || number >= LOOP_XFER_SLOTS || !loop_transfers[number])
        return -EINVAL;
    loop_transfer_entry *e = loop_transfers[number];
    loop_transfers[number] = nullptr;
    mutex_guard g(&loop_devices_mutex);
    loop_dev *lo;
    list_for_each_entry(lo, &loop_devices, lo_list) {
        mutex_guard c(&lo->lo_ctl_mutex);
        if (lo->lo_entry == e)
            loop_drop_transfer(lo);
    }
    return 0;
}
EXPORT_KSYM(loop_unregister_transfer);

// The request path.

extern "C" int loop_submit_bio(blkdev_queue *q, bio *b) {
    loop_dev *lo = (loop_dev *)q->queuedata;
    bool write = (b->io_rw & (IOF_WRITE | IOF_AHEAD)) == IOF_WRITE;
    irq_spin_guard g(&lo->lo_lock);
    if (unlikely(lo->lo_state != LOOP_BOUND || (write && (lo->lo_flags & LOOP_FLAG_READ_ONLY)))) {
        g.unlock();
        bio_endio(b, -EIO);
        return 0;
    }
    b->io_next = nullptr;
    if (lo->lo_bio_tail)
        lo->lo_bio_tail->io_next = b;
    else
        lo->lo_bio_head = b;
    lo->lo_bio_tail = b;
    wake_up(&lo->lo_event);
    return 0;
}

extern "C" void loop_queue_unplug(blkdev_queue *q) {
    loop_dev *lo = (loop_dev *)q->queuedata;
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_clear(QF_PLUGGED, q);
    }
    file *f = lo->lo_backing_file;
    backing_dev_info *bdi = f ? f->f_mapping->backing_dev_info : nullptr;
    if (bdi && bdi->unplug_io_fn)
        bdi->unplug_io_fn(bdi, nullptr);
}

// What the worker took with a bio: the transfer and offset of that moment.
struct loop_io {
    loop_transfer_fn *transfer;
    s64 offset;
};

static bio *loop_take_bio(loop_dev *lo, loop_io *io) {
    irq_spin_guard g(&lo->lo_lock);
    bio *b = lo->lo_bio_head;
    if (b) {
        lo->lo_bio_head = b->io_next;
        if (!lo->lo_bio_head)
            lo->lo_bio_tail = nullptr;
        b->io_next = nullptr;
        io->transfer = lo->lo_transfer;
        io->offset = lo->lo_offset;
    }
    return b;
}

// A look without the lock, for the worker's sleep.
static bool loop_has_bios(loop_dev *lo) NO_THREAD_SAFETY_ANALYSIS { return READ_ONCE(lo->lo_bio_head) != nullptr; }

static unsigned loop_file_blocksize(file *f) {
    inode *ino = f->f_mapping->host;
    return S_ISBLK(ino->i_mode) ? I_BDEV(ino)->bd_blocksize : PAGE_SIZE;
}

// Allocations on behalf of the loop must not recurse into I/O.
static void loop_take_mapping(loop_dev *lo, file *f) {
    address_space *m = f->f_mapping;
    lo->lo_saved_gfp = mapping_gfp_mask(m);
    mapping_set_gfp_mask(m, lo->lo_saved_gfp & ~(__GFP_IO | __GFP_FS));
}

static void loop_give_mapping(loop_dev *lo, file *f) { mapping_set_gfp_mask(f->f_mapping, lo->lo_saved_gfp); }

// A switch request: a bio without a device carrying this.
struct loop_switch_req {
    file *f;
    completion done;
    int error;
};

static void loop_switch_done(bio *b, int error) {
    loop_switch_req *r = (loop_switch_req *)b->io_owner_data;
    r->error = error;
    complete(&r->done);
}

static void loop_do_switch(loop_dev *lo, bio *b) {
    loop_switch_req *r = (loop_switch_req *)b->io_owner_data;
    if (r->f) {
        loop_give_mapping(lo, lo->lo_backing_file);
        lo->lo_backing_file = r->f;
        lo->lo_blocksize = loop_file_blocksize(r->f);
        loop_take_mapping(lo, r->f);
    }
    bio_endio(b, 0);
}

extern "C" int loop_switch_file(loop_dev *lo, file *f) {
    bio *b = bio_alloc(GFP_NOIO, 0);
    if (!b)
        return -ENOMEM;
    loop_switch_req r;
    r.f = f;
    r.error = 0;
    init_completion(&r.done);
    b->io_dev = nullptr;
    b->io_owner_data = &r;
    b->io_done = loop_switch_done;
    loop_submit_bio(lo->lo_queue, b);
    wait_for_completion(&r.done);
    bio_put(b);
    return r.error;
}

// Writes len bytes at pos through the backing file's write operation.
static int loop_file_write(loop_dev *lo, const u8 *buf, int len, loff_t pos) {
    file *f = lo->lo_backing_file;
    task_struct *t = current;
    unsigned long old = t->thread.addr_limit;
    t->thread.addr_limit = KERNEL_ADDR_LIMIT;
    ssize_t bw = f->f_op->write(f, (const char *)buf, (size_t)len, &pos);
    t->thread.addr_limit = old;
    if (likely(bw == len))
        return 0;
    printk(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n", (unsigned long long)pos, len);
    return bw < 0 ? (int)bw : -EIO;
}

static int loop_send_plain(loop_dev *lo, biovec *v, loff_t pos) {
    u8 *mem = (u8 *)kmap(v->bv_page);
    int ret = loop_file_write(lo, mem + v->bv_offset, (int)v->bv_len, pos);
    kunmap(v->bv_page);
    cond_resched();
    return ret;
}

static int loop_send_transformed(loop_dev *lo, biovec *v, loff_t pos, page *tmp, loop_transfer_fn *xfer) {
    int ret = xfer(lo, LOOP_WRITE, tmp, 0, v->bv_page, v->bv_offset, (int)v->bv_len, (u64)pos >> 9);
    if (unlikely(ret)) {
        printk(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n", (unsigned long long)pos,
               (int)v->bv_len);
        return ret < 0 ? ret : -EIO;
    }
    u8 *mem = (u8 *)kmap(tmp);
    ret = loop_file_write(lo, mem, (int)v->bv_len, pos);
    kunmap(tmp);
    return ret;
}

// A bio's backing pages looked up ahead of its pieces, in one walk to the
// tree's leaf under the tree's lock: each present from the first on, with
// a reference; the run ends at a hole, the leaf's end or the bio's. The
// pieces take them in order of their index; those not taken are given
// back.
#define LOOP_PAGE_BATCH 32

// The run from index on, at most up to last, into pages: their count.
static __noinline unsigned loop_pages_gather(address_space *m, unsigned long index, unsigned long last,
                                             page **pages) {
    unsigned want = last - index < LOOP_PAGE_BATCH ? (unsigned)(last - index) + 1 : LOOP_PAGE_BATCH, room, n = 0;
    // Under the tree's lock a leaf's slot holds a page, whose count the
    // cache's own reference keeps above 0, or nothing: reclaim's detach and
    // migration hold the lock while they freeze a count at 0.
    irq_spin_guard g(&m->tree_lock);
    void **slot = radix_tree_leaf_slots(&m->page_tree, index, &room);
    if (slot) {
        if (want > room)
            want = room;
        for (; n < want; n++) {
            page *p = (page *)slot[n];
            if (!p)
                break;
            // A page-cache page is never a tail.
            BUG_ON(PageTail(p));
            page_cache_get(p);
            pages[n] = p;
        }
    }
    return n;
}

// The pages gathered, in the caller's array of LOOP_PAGE_BATCH, apart from
// this record so that it stays in registers.
struct loop_page_batch {
    unsigned long expect = 0; // the index of the next page held
    unsigned left = 0;        // the pages held from it on
    page **cur = nullptr;     // the next page held
    page **pages;

    explicit loop_page_batch(page **array) : pages(array) {}

    // Whether the next page held is the one at index.
    __attribute__((always_inline)) bool holds(unsigned long index) const { return index == expect && left; }
    // That page, taken with its reference.
    __attribute__((always_inline)) page *take() {
        expect++;
        left--;
        return *cur++;
    }
    void release() {
        for (; left; left--)
            page_cache_release(*cur++);
    }
    void refill(address_space *m, unsigned long index, unsigned long last) {
        release();
        left = loop_pages_gather(m, index, last, pages);
        cur = pages;
        expect = index;
    }
    ~loop_page_batch() { release(); }
};

// The page grab_cache_page_write_begin_simple gives, or null.
static __noinline page *loop_simple_write_begin_grab(address_space *m, unsigned long index, unsigned from,
                                                     unsigned len) {
    page *p;
    if (grab_cache_page_write_begin_simple(m, index, AOP_FLAG_UNINTERRUPTIBLE, &p, from, from + len))
        return nullptr;
    return p;
}

// simple_write_begin for a piece of len bytes at pos: the cached page
// taken from the batch looked up ahead (gathered again from pos's page
// when it is not the next one held), locked and checked in line; a page
// not there, locked by another, truncated, or not up to date under a
// partial piece, by grab_cache_page_write_begin_simple. The page, or null for its -ENOMEM;
// answered by value, so that the caller keeps it in a register.
__attribute__((always_inline)) static inline page *loop_simple_write_begin(address_space *m, loff_t pos,
                                                                           unsigned len, loop_page_batch *batch,
                                                                           unsigned long last) {
    const unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    const unsigned from = (unsigned)pos & (PAGE_SIZE - 1);
    if (unlikely(!batch->holds(index))) {
        batch->refill(m, index, last);
        if (!batch->holds(index))
            return loop_simple_write_begin_grab(m, index, from, len);
    }
    page *p = batch->take();
    if (likely(!test_and_set_bit(pgf_locked, &p->flags))) {
        if (likely(p->mapping == m && (PageUptodate(p) || len == PAGE_SIZE))) {
            BUG_ON(p->index != index);
            return p;
        }
        unlock_page(p);
    }
    page_cache_release(p);
    return loop_simple_write_begin_grab(m, index, from, len);
}

// Writes through the backing file's page cache, a file page at a time:
// pagecache_write_begin and pagecache_write_end in line, and the copy
// transfer too (Copy: xfer is loop_copy_transfer, which cannot fail).
// Simple: the mapping's write_begin and write_end are simple_write_begin
// and simple_write_end, a memory file system's, called by their bodies.
// The copy transfer yields once a bio, after the backing file's lock.
template <bool Copy, bool Simple>
static int loop_send_pagecache_locked(loop_dev *lo, bio *b, loff_t pos, loop_transfer_fn *xfer) {
    file *f = lo->lo_backing_file;
    address_space *m = f->f_mapping;
    const address_space_ops *aops = m->a_ops;
    inode *host = m->host;
    mutex_guard g(&host->i_mutex);
    // The pages written are m's, as their write begin found them.
    const bool no_writeback = m->a_ops->set_page_dirty == set_page_dirty_no_writeback;
    // The last backing page the bio writes, for the look-ahead.
    const unsigned long last = (unsigned long)((pos + b->io_size - 1) >> PAGE_SHIFT);
    page *held[LOOP_PAGE_BATCH];
    loop_page_batch batch(held);
    // The segments' end, which the worker's bio keeps, held across the calls.
    const biovec *const end = bio_iovec_idx(b, b->io_vec_count);
    for (biovec *v = bio_iovec_idx(b, b->io_vec_index); v < end; v++) {
        unsigned bio_off = v->bv_offset, len = v->bv_len;
        while (len) {
            unsigned off = (unsigned)pos & (PAGE_SIZE - 1);
            unsigned size = min(len, (unsigned)PAGE_SIZE - off);
            page *p;
            void *fsdata;
            if constexpr (Simple) {
                if (!(p = loop_simple_write_begin(m, pos, size, &batch, last)))
                    return -EIO;
            } else if (aops->write_begin(f, m, pos, size, AOP_FLAG_UNINTERRUPTIBLE, &p, &fsdata)) {
                return -EIO;
            }
            file_update_time(f);
            int err = 0;
            if (Copy) {
                loop_copy_pages<false>(LOOP_WRITE, p, off, v->bv_page, bio_off, (int)size);
            } else {
                u64 block = ((u64)(pos >> PAGE_SHIFT) << (PAGE_SHIFT - 9)) + (off >> 9);
                err = xfer(lo, LOOP_WRITE, p, off, v->bv_page, bio_off, (int)size, block);
            }
            unsigned copied = err ? 0 : size;
            mark_page_accessed(p);
            if (Simple) {
                simple_write_end_in_line(p, host, no_writeback, pos, size, copied);
            } else {
                int ret = aops->write_end(f, m, pos, size, copied, p, fsdata);
                if (ret < 0 || (unsigned)ret != copied)
                    return -EIO;
            }
            if (err)
                return -EIO;
            bio_off += size;
            len -= size;
            pos += size;
        }
    }
    return 0;
}

template <bool Copy, bool Simple>
static int loop_send_pagecache(loop_dev *lo, bio *b, loff_t pos, loop_transfer_fn *xfer) {
    int ret = loop_send_pagecache_locked<Copy, Simple>(lo, b, pos, xfer);
    if (Copy)
        cond_resched();
    return ret;
}

static int loop_send(loop_dev *lo, bio *b, loff_t pos, loop_transfer_fn *xfer) {
    if (lo->lo_flags & LOOP_FLAG_PAGECACHE) {
        if (xfer != loop_copy_transfer)
            return loop_send_pagecache<false, false>(lo, b, pos, xfer);
        const address_space_ops *aops = lo->lo_backing_file->f_mapping->a_ops;
        if (aops->write_begin == simple_write_begin && aops->write_end == simple_write_end)
            return loop_send_pagecache<true, true>(lo, b, pos, xfer);
        return loop_send_pagecache<true, false>(lo, b, pos, xfer);
    }
    page *tmp = nullptr;
    if (xfer != loop_copy_transfer) {
        tmp = alloc_page(GFP_NOIO | __GFP_HIGHMEM);
        if (!tmp) {
            printk(KERN_ERR "loop: Failed to allocate temporary page for write.\n");
            return -ENOMEM;
        }
    }
    int ret = 0;
    biovec *v;
    unsigned i;
    bio_for_each_segment(v, b, i) {
        ret = tmp ? loop_send_transformed(lo, v, pos, tmp, xfer) : loop_send_plain(lo, v, pos);
        if (ret < 0)
            break;
        pos += v->bv_len;
    }
    if (tmp)
        __free_page(tmp);
    return ret;
}

// A read: the pieces of the backing file go through the transfer into the
// bio's segments in turn, from its cached pages and then, for what is not
// cached, in one splice for the rest of the bio.
struct loop_read_cookie {
    loop_dev *lo;
    loop_transfer_fn *xfer;
    biovec *v, *end;
    unsigned done; // bytes of *v filled
    int error;
};

// One transfer of size bytes at off in the piece's page into the segment
// the cookie is at, which it moves on; false after a failed transfer.
static inline __attribute__((always_inline)) bool loop_piece_transfer(loop_read_cookie *c, page *p, unsigned off,
                                                                      unsigned size) {
    biovec *v = c->v;
    u64 block = ((u64)p->index << (PAGE_SHIFT - 9)) + (off >> 9);
    if (unlikely(c->xfer(c->lo, LOOP_READ, p, off, v->bv_page, v->bv_offset + c->done, (int)size, block))) {
        printk(KERN_ERR "loop: transfer error block %ld\n", (long)p->index);
        c->error = -EINVAL;
        return false;
    }
    flush_dcache_page(v->bv_page);
    c->done += size;
    if (c->done == v->bv_len) {
        c->v++;
        c->done = 0;
    }
    return true;
}

// A piece that runs on past the end of a segment goes on into the next
// one in the same call, a transfer for each.
static int loop_splice_actor(pipe_info *pipe, pipe_buf *buf, splice_request *sd) {
    loop_read_cookie *c = (loop_read_cookie *)sd->u.data;
    if (unlikely(c->v == c->end))
        return 0;
    int ret = buf->ops->confirm(pipe, buf);
    if (unlikely(ret))
        return c->error = ret;
    const unsigned piece = min(sd->len, c->lo->lo_blocksize);
    unsigned size = min(piece, c->v->bv_len - c->done);
    if (unlikely(!loop_piece_transfer(c, buf->page, buf->offset, size)))
        return c->error;
    while (unlikely(size < piece && c->v != c->end)) {
        unsigned more = min(piece - size, c->v->bv_len - c->done);
        if (!loop_piece_transfer(c, buf->page, buf->offset + size, more))
            return c->error;
        size += more;
    }
    return (int)size;
}

static int loop_direct_actor(pipe_info *pipe, splice_request *sd) {
    return (int)__splice_from_pipe(pipe, sd, loop_splice_actor);
}

// A page mapped for the copy that follows, whether high or low (without
// high memory on the board, none is).
struct loop_map {
    u8 *addr;
    bool high;
    // anyhigh: the system has high pages at all, read once for a copy.
    __attribute__((always_inline)) void map(page *p, bool anyhigh) {
        high = anyhigh && PageHighMem(p);
        addr = (u8 *)(high ? kmap_high(p) : lowmem_page_address(p));
    }
    __attribute__((always_inline)) void unmap(page *p) {
        if (unlikely(high))
            kunmap_high(p);
    }
};

// Lets go of a lookup's reference, seldom the last as the page cache holds
// its own: in line unless it is, or the page is compound. The copy's reads
// of the page come before the drop.
static inline void loop_put_page(page *p) {
    __atomic_thread_fence(__ATOMIC_RELEASE);
    put_page_unless_last(p);
}

// The next page of the backing file for a read, with a reference: none
// where it is not cached up to date or carries the read-ahead mark.
static inline page *loop_cached_page(address_space *mapping, unsigned long index) {
    page *p = find_get_page(mapping, index);
    if (p && unlikely(!PageUptodate(p) || PageReadahead(p))) {
        page_cache_release(p);
        return nullptr;
    }
    return p;
}

// The most backing pages one walk of the tree finds for the copy.
#define LOOP_GATHER 16

// The part of a read that the backing file's page cache holds, copied
// from its pages into the segments with no pipe between, as the splice
// of those pages would: it stops short of the file's end and at the first
// page not up to date or marked for read-ahead, which the splice reads.
// The bytes moved; an error in the cookie ends the read.
static u32 loop_receive_cached(loop_read_cookie *c, file *f, loff_t pos, u32 len) {
    address_space *mapping = f->f_mapping;
    // A file with locks goes the splice's way, through its mandatory-lock check.
    if (f->f_op->splice_out != generic_file_splice_read || !(f->f_mode & file_can_read) ||
        f->f_path.dentry->d_inode->i_flock)
        return 0;
    loff_t isize = i_size_read(mapping->host);
    if (pos >= isize)
        return 0;
    if (isize - pos < (loff_t)len)
        len = (u32)(isize - pos);
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    unsigned off = (unsigned)pos & (PAGE_SIZE - 1);
    u32 left = len;
    page *p;
    if (c->xfer != loop_copy_transfer) {
        // Another transfer maps the pages itself, a call a piece, and sees
        // the pieces the splice would give it: up to the device's block
        // size from where the last ended, cut at the ends of segments.
        const unsigned bs = c->lo->lo_blocksize;
        while (left && (p = loop_cached_page(mapping, index))) {
            while (left && off < PAGE_SIZE) {
                unsigned piece = min(min((u32)PAGE_SIZE - off, left), bs);
                while (piece) {
                    unsigned size = min(piece, c->v->bv_len - c->done);
                    if (unlikely(!loop_piece_transfer(c, p, off, size))) {
                        page_cache_release(p);
                        return len - left;
                    }
                    off += size;
                    piece -= size;
                    left -= size;
                }
            }
            page_cache_release(p);
            cond_resched();
            if (off == PAGE_SIZE) {
                off = 0;
                index++;
            }
        }
    } else if (left) {
        // The copy: the pages are found a leaf's run at a time, and the
        // segment stays mapped until it passes its end; it yields once,
        // after the bio's pages.
        biovec *v = c->v;
        unsigned filled = c->done;
        const bool anyhigh = totalhigh_pages != 0;
        loop_map to;
        to.map(v->bv_page, anyhigh);
        u8 *dst = to.addr + v->bv_offset;
        page *run[LOOP_GATHER];
        unsigned want, n;
        do {
            want = (unsigned)min((off + left + PAGE_SIZE - 1) >> PAGE_SHIFT, (unsigned long)LOOP_GATHER);
            n = find_get_ready_pages(mapping, index, want, run);
            for (unsigned i = 0; i < n; i++) {
                // Whole backing pages into whole segments, all in low memory:
                // one copy a page when no segment is begun, else into the
                // rest of the one begun and the start of the next; no pieces
                // to size.
                if (!anyhigh && !off) {
                    unsigned from = i;
                    if (!filled) {
                        for (; i < n && left >= PAGE_SIZE && v->bv_len == PAGE_SIZE; i++) {
                            p = run[i];
                            page *seg = v->bv_page;
                            memcpy(lowmem_page_address(seg), lowmem_page_address(p), PAGE_SIZE);
                            flush_dcache_page(seg);
                            loop_put_page(p);
                            v++;
                            left -= PAGE_SIZE;
                        }
                        if (i != from && left)
                            dst = (u8 *)lowmem_page_address(v->bv_page) + v->bv_offset;
                    } else {
                        for (; i < n && left >= PAGE_SIZE && v->bv_len == PAGE_SIZE &&
                               v[1].bv_len == PAGE_SIZE;
                             i++) {
                            p = run[i];
                            const u8 *src = (const u8 *)lowmem_page_address(p);
                            memcpy(dst + filled, src, PAGE_SIZE - filled);
                            flush_dcache_page(v->bv_page);
                            v++;
                            left -= PAGE_SIZE;
                            dst = (u8 *)lowmem_page_address(v->bv_page) + v->bv_offset;
                            memcpy(dst, src + PAGE_SIZE - filled, filled);
                            loop_put_page(p);
                        }
                    }
                    index += i - from;
                    if (i == n)
                        break;
                }
                p = run[i];
                loop_map back;
                back.map(p, anyhigh);
                for (;;) {
                    const unsigned seg_left = v->bv_len - filled, page_left = (u32)PAGE_SIZE - off;
                    unsigned size = min(min(seg_left, page_left), left);
                    memcpy(dst + filled, back.addr + off, size);
                    left -= size;
                    off += size;
                    filled += size;
                    if (size == seg_left) {
                        to.unmap(v->bv_page);
                        flush_dcache_page(v->bv_page);
                        filled = 0;
                        v++;
                        if (left) {
                            to.map(v->bv_page, anyhigh);
                            dst = to.addr + v->bv_offset;
                        }
                    }
                    if (!left || size == page_left)
                        break;
                }
                back.unmap(p);
                loop_put_page(p);
                if (off == PAGE_SIZE) {
                    off = 0;
                    index++;
                }
            }
            // A run ends at a leaf's end or at a page not ready: the next
            // walk tells which.
        } while (left && n);
        // Stopped short, the segment it is at is mapped, begun or not.
        if (left || filled) {
            to.unmap(v->bv_page);
            flush_dcache_page(v->bv_page);
        }
        c->v = v;
        c->done = filled;
        cond_resched();
    }
    u32 done = len - left;
    if (done) {
        f->f_ra.prev_pos = (loff_t)(index + (off != 0)) << PAGE_SHIFT;
        if (!(f->f_flags & O_NOATIME))
            touch_atime(f->f_path.mnt, f->f_path.dentry);
    }
    return done;
}

static int loop_receive(loop_dev *lo, bio *b, loff_t pos, loop_transfer_fn *xfer) {
    loop_read_cookie c = { lo, xfer, bio_iovec(b), b->io_vecs + b->io_vec_count, 0, 0 };
    file *f = lo->lo_backing_file;
    u32 cached = loop_receive_cached(&c, f, pos, b->io_size);
    if (unlikely(c.error))
        return c.error;
    if (cached == b->io_size)
        return 0;
    pos += cached;
    const u32 want = b->io_size - cached;
    splice_request sd = {};
    sd.total_len = want;
    sd.pos = pos;
    sd.u.data = &c;
    ssize_t n = splice_direct_to_actor(f, &sd, loop_direct_actor);
    if (n < 0)
        return (int)n;
    if (unlikely(c.error))
        return c.error;
    if (likely((u32)n == want))
        return 0;
    // Short of a file that still goes on: its read failed.
    if (pos + n < i_size_read(lo->lo_backing_file->f_mapping->host))
        return -EIO;
    // Past the end of a file that shrank: zeros, not what the pages held.
    for (; c.v < c.end; c.v++, c.done = 0) {
        u8 *mem = (u8 *)kmap_atomic(c.v->bv_page, km_user0);
        memset(mem + c.v->bv_offset + c.done, 0, c.v->bv_len - c.done);
        kunmap_atomic(mem, km_user0);
        flush_dcache_page(c.v->bv_page);
    }
    return 0;
}

static int loop_do_bio(loop_dev *lo, bio *b, const loop_io *io) {
    // Its transfer was unregistered: nothing may reach the file unfilled.
    if (unlikely(!io->transfer))
        return -EIO;
    loff_t pos = ((loff_t)b->io_sector << 9) + io->offset;
    if ((b->io_rw & (IOF_WRITE | IOF_AHEAD)) != IOF_WRITE)
        return loop_receive(lo, b, pos, io->transfer);
    if (!bio_barrier(b))
        return loop_send(lo, b, pos, io->transfer);
    file *f = lo->lo_backing_file;
    if (!f->f_op->fsync)
        return -EOPNOTSUPP;
    if (vfs_fsync(f, f->f_path.dentry, 0))
        return -EIO;
    int ret = loop_send(lo, b, pos, io->transfer);
    if (!ret && vfs_fsync(f, f->f_path.dentry, 0))
        ret = -EIO;
    return ret;
}

static int loop_worker(void *data) {
    loop_dev *lo = (loop_dev *)data;
    set_user_nice(current, -20);
    while (!kthread_should_stop() || loop_has_bios(lo)) {
        wait_event_interruptible(lo->lo_event, loop_has_bios(lo) || kthread_should_stop());
        loop_io io;
        bio *b = loop_take_bio(lo, &io);
        if (!b)
            continue;
        if (!b->io_dev)
            loop_do_switch(lo, b);
        else
            bio_endio(b, loop_do_bio(lo, b, &io));
    }
    return 0;
}

// Configuration.

static void loop_set_state(loop_dev *lo, int state) {
    irq_spin_guard g(&lo->lo_lock);
    lo->lo_state = state;
}

// Sectors of the backing file from offset, at most limit bytes when positive.
static u64 loop_sectors(file *f, s64 offset, s64 limit) {
    s64 size = i_size_read(f->f_mapping->host) - offset;
    if (limit > 0 && limit < size)
        size = limit;
    return size > 0 ? (u64)(size >> 9) : 0;
}

// With room for partitions, they follow the file.
static void loop_reread(block_device *bdev) {
    if (loop_max_part > 0)
        ioctl_by_bdev(bdev, BDIO_REREAD, 0);
}

static bool loop_file_usable(file *f) {
    umode_t mode = f->f_mapping->host->i_mode;
    return S_ISREG(mode) || S_ISBLK(mode);
}

// A file that is, through a chain of loop devices, this device: -EBUSY;
// a chain through an unbound device: -EINVAL. A loop worker reading
// from its own device would wait on itself.
static int loop_chain_check(loop_dev *lo, block_device *bdev, file *f) {
    for (;;) {
        inode *node = f->f_path.dentry->d_inode;
        if (!S_ISBLK(node->i_mode) || MAJOR(node->i_rdev) != LOOP_MAJOR)
            return 0;
        block_device *fb = I_BDEV(f->f_mapping->host);
        if (fb == bdev)
            return -EBUSY;
        loop_dev *l = (loop_dev *)fb->bd_gendisk->private_data;
        if (l == lo)
            return -EBUSY;
        if (l->lo_state != LOOP_BOUND)
            return -EINVAL;
        f = l->lo_backing_file;
    }
}

static int loop_attach(loop_dev *lo, unsigned mode, block_device *bdev, unsigned fd) REQUIRES(lo->lo_ctl_mutex) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    int err = -EBUSY;
    if (lo->lo_state != LOOP_UNBOUND)
        goto out_put;
    err = loop_chain_check(lo, bdev, f);
    if (err)
        goto out_put;
    err = -EINVAL;
    if (!loop_file_usable(f))
        goto out_put;
    {
        int flags = (f->f_mode & file_can_write) ? 0 : LOOP_FLAG_READ_ONLY;
        if (f->f_mapping->a_ops && f->f_mapping->a_ops->write_begin)
            flags |= LOOP_FLAG_PAGECACHE;
        else if (!f->f_op->write)
            flags |= LOOP_FLAG_READ_ONLY;
        if (!(mode & file_can_write))
            flags |= LOOP_FLAG_READ_ONLY;
        set_device_ro(bdev, (flags & LOOP_FLAG_READ_ONLY) != 0);
        lo->lo_blocksize = loop_file_blocksize(f);
        lo->lo_flags = flags;
        lo->lo_device = bdev;
        lo->lo_backing_file = f;
        lo->lo_size_limit = 0;
        {
            irq_spin_guard g(&lo->lo_lock);
            lo->lo_transfer = loop_copy_transfer;
            lo->lo_ioctl = nullptr;
            lo->lo_bio_head = lo->lo_bio_tail = nullptr;
        }
        loop_take_mapping(lo, f);
        blkdev_queue *q = lo->lo_queue;
        blk_queue_make_request(q, loop_submit_bio);
        q->queuedata = lo;
        q->unplug_fn = loop_queue_unplug;
        if (!(flags & LOOP_FLAG_READ_ONLY) && f->f_op->fsync)
            blk_queue_ordered(q, ORD_DRAIN, nullptr);
        set_capacity(lo->lo_disk, loop_sectors(f, lo->lo_offset, 0));
        bd_set_size(bdev, (loff_t)get_capacity(lo->lo_disk) << 9);
        set_blocksize(bdev, (int)lo->lo_blocksize);
    }
    {
        task_struct *t = kthread_create(loop_worker, lo, "loop%d", lo->lo_number);
        if (IS_ERR(t)) {
            err = (int)PTR_ERR(t);
            lo->lo_thread = nullptr;
            lo->lo_device = nullptr;
            lo->lo_backing_file = nullptr;
            lo->lo_flags = 0;
            set_capacity(lo->lo_disk, 0);
            invalidate_bdev(bdev);
            bd_set_size(bdev, 0);
            loop_give_mapping(lo, f);
            loop_set_state(lo, LOOP_UNBOUND);
            goto out_put;
        }
        lo->lo_thread = t;
    }
    loop_set_state(lo, LOOP_BOUND);
    wake_up_process(lo->lo_thread);
    loop_reread(bdev);
    return 0;
out_put:
    fput(f);
    return err;
}

// The backing file goes to *drop: the caller lets go of lo_ctl_mutex
// before dropping it, as that may take its block device's mutex.
static int loop_detach(loop_dev *lo, block_device *bdev, file **drop) REQUIRES(lo->lo_ctl_mutex) {
    if (lo->lo_state != LOOP_BOUND)
        return -ENXIO;
    if (lo->lo_open_count > 1)
        return -EBUSY;
    file *f = lo->lo_backing_file;
    if (!f)
        return -EINVAL;
    loop_set_state(lo, LOOP_RUNDOWN);
    kthread_stop(lo->lo_thread);
    lo->lo_thread = nullptr;
    lo->lo_queue->unplug_fn = nullptr;
    lo->lo_backing_file = nullptr;
    loop_drop_transfer(lo);
    {
        irq_spin_guard g(&lo->lo_lock);
        lo->lo_transfer = nullptr;
        lo->lo_ioctl = nullptr;
        lo->lo_offset = 0;
    }
    lo->lo_device = nullptr;
    lo->lo_size_limit = 0;
    lo->lo_key_size = 0;
    lo->lo_flags = 0;
    memset(lo->lo_key, 0, sizeof(lo->lo_key));
    memset(lo->lo_cipher_name, 0, sizeof(lo->lo_cipher_name));
    memset(lo->lo_file_name, 0, sizeof(lo->lo_file_name));
    set_capacity(lo->lo_disk, 0);
    if (bdev) {
        invalidate_bdev(bdev);
        bd_set_size(bdev, 0);
    }
    loop_give_mapping(lo, f);
    loop_set_state(lo, LOOP_UNBOUND);
    if (bdev)
        loop_reread(bdev);
    *drop = f;
    return 0;
}

static int loop_apply_status(loop_dev *lo, const loop_status_wide *info) REQUIRES(lo->lo_ctl_mutex) {
    if (lo->lo_key_size && lo->lo_key_owner != current_uid() && !capable(PRIV_ADMIN))
        return -EPERM;
    if (lo->lo_state != LOOP_BOUND)
        return -ENXIO;
    if (info->key_size > LOOP_KEY_SIZE)
        return -EINVAL;
    // Positions before the start of the file are none.
    s64 offset = (s64)info->offset, limit = (s64)info->size_limit;
    if (offset < 0 || limit < 0)
        return -EINVAL;
    int err = loop_drop_transfer(lo);
    if (err)
        return err;
    loop_transfer_entry *e = nullptr;
    if (info->transfer) {
        if (info->transfer >= LOOP_XFER_SLOTS || !(e = loop_transfers[info->transfer]))
            return -EINVAL;
        if (!try_module_get(e->owner))
            return -EINVAL;
        if (e->init && (err = e->init(lo, info))) {
            module_put(e->owner);
            return err;
        }
        lo->lo_entry = e;
    }
    if (lo->lo_offset != offset || lo->lo_size_limit != limit) {
        {
            irq_spin_guard g(&lo->lo_lock);
            lo->lo_offset = offset;
        }
        lo->lo_size_limit = limit;
        set_capacity(lo->lo_disk, loop_sectors(lo->lo_backing_file, offset, limit));
    }
    memcpy(lo->lo_file_name, info->file_name, LOOP_NAME_SIZE);
    memcpy(lo->lo_cipher_name, info->cipher_name, LOOP_NAME_SIZE);
    lo->lo_file_name[LOOP_NAME_SIZE - 1] = 0;
    lo->lo_cipher_name[LOOP_NAME_SIZE - 1] = 0;
    lo->lo_key_size = (int)info->key_size;
    lo->lo_init[0] = (u32)info->init[0];
    lo->lo_init[1] = (u32)info->init[1];
    memset(lo->lo_key, 0, sizeof(lo->lo_key));
    if (info->key_size) {
        memcpy(lo->lo_key, info->key, info->key_size);
        lo->lo_key_owner = current_uid();
    }
    lo->lo_flags = (lo->lo_flags & ~LOOP_FLAG_AUTODETACH) | (int)(info->flags & LOOP_FLAG_AUTODETACH);
    irq_spin_guard g(&lo->lo_lock);
    lo->lo_transfer = e ? e->transfer : loop_copy_transfer;
    lo->lo_ioctl = e ? e->ioctl : nullptr;
    return 0;
}

static int loop_status_read(loop_dev *lo, loop_status_wide *info) REQUIRES(lo->lo_ctl_mutex) {
    if (lo->lo_state != LOOP_BOUND)
        return -ENXIO;
    file *f = lo->lo_backing_file;
    stat_record st;
    int err = vfs_getattr(f->f_path.mnt, f->f_path.dentry, &st);
    if (err)
        return err;
    memset(info, 0, sizeof(*info));
    info->number = (u32)lo->lo_number;
    info->backing_dev = new_encode_dev(st.dev);
    info->backing_inode = st.ino;
    info->backing_rdev = S_ISBLK(st.mode) ? new_encode_dev(st.rdev) : 0;
    info->offset = (u64)lo->lo_offset;
    info->size_limit = (u64)lo->lo_size_limit;
    info->flags = (u32)lo->lo_flags;
    memcpy(info->file_name, lo->lo_file_name, LOOP_NAME_SIZE);
    memcpy(info->cipher_name, lo->lo_cipher_name, LOOP_NAME_SIZE);
    info->transfer = lo->lo_entry ? (u32)lo->lo_entry->number : 0;
    info->init[0] = lo->lo_init[0];
    info->init[1] = lo->lo_init[1];
    if (lo->lo_key_size && capable(PRIV_ADMIN)) {
        info->key_size = (u32)lo->lo_key_size;
        memcpy(info->key, lo->lo_key, (size_t)lo->lo_key_size);
    }
    return 0;
}

static void loop_status_from_legacy(const loop_status_legacy *old, loop_status_wide *info) {
    memset(info, 0, sizeof(*info));
    info->number = (u32)old->number;
    info->backing_dev = old->backing_dev;
    info->backing_inode = old->backing_inode;
    info->backing_rdev = old->backing_rdev;
    info->offset = (u64)(s64)old->offset;
    info->transfer = (u32)old->transfer;
    info->key_size = (u32)old->key_size;
    info->flags = (u32)old->flags;
    memcpy(old->transfer == LOOP_XFER_CIPHER_NAMED ? info->cipher_name : info->file_name, old->name,
           LOOP_NAME_SIZE);
    memcpy(info->key, old->key, LOOP_KEY_SIZE);
    info->init[0] = old->init[0];
    info->init[1] = old->init[1];
}

static int loop_status_to_legacy(const loop_status_wide *info, loop_status_legacy *old) {
    if (info->backing_dev > 0xffffffffull || info->backing_rdev > 0xffffffffull ||
        info->backing_inode > 0xffffffffull || (s64)info->offset > 0x7fffffff)
        return -EOVERFLOW;
    memset(old, 0, sizeof(*old));
    old->number = (int)info->number;
    old->backing_dev = (u32)info->backing_dev;
    old->backing_inode = (u32)info->backing_inode;
    old->backing_rdev = (u32)info->backing_rdev;
    old->offset = (int)info->offset;
    old->transfer = (int)info->transfer;
    old->key_size = (int)info->key_size;
    old->flags = (int)info->flags;
    memcpy(old->name, info->transfer == LOOP_XFER_CIPHER_NAMED ? info->cipher_name : info->file_name,
           LOOP_NAME_SIZE);
    memcpy(old->key, info->key, LOOP_KEY_SIZE);
    old->init[0] = (u32)info->init[0];
    old->init[1] = (u32)info->init[1];
    return 0;
}

static int loop_put_status(loop_dev *lo, unsigned long arg, bool wide) REQUIRES(lo->lo_ctl_mutex) {
    loop_status_wide info;
    if (wide) {
        if (copy_from_user(&info, (const void *)arg, sizeof(info)))
            return -EFAULT;
    } else {
        loop_status_legacy old;
        if (copy_from_user(&old, (const void *)arg, sizeof(old)))
            return -EFAULT;
        loop_status_from_legacy(&old, &info);
    }
    return loop_apply_status(lo, &info);
}

static int loop_fetch_status(loop_dev *lo, unsigned long arg, bool wide) REQUIRES(lo->lo_ctl_mutex) {
    if (!arg)
        return -EINVAL;
    loop_status_wide info;
    int err = loop_status_read(lo, &info);
    if (err)
        return err;
    if (wide)
        return copy_to_user((void *)arg, &info, sizeof(info)) ? -EFAULT : 0;
    loop_status_legacy old;
    err = loop_status_to_legacy(&info, &old);
    if (err)
        return err;
    return copy_to_user((void *)arg, &old, sizeof(old)) ? -EFAULT : 0;
}

static int loop_swap(loop_dev *lo, block_device *bdev, unsigned fd) REQUIRES(lo->lo_ctl_mutex) {
    if (lo->lo_state != LOOP_BOUND)
        return -ENXIO;
    if (!(lo->lo_flags & LOOP_FLAG_READ_ONLY))
        return -EINVAL;
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    file *old = lo->lo_backing_file;
    int err = -EINVAL;
    if (!loop_file_usable(f) || loop_sectors(f, lo->lo_offset, lo->lo_size_limit) !=
                                    loop_sectors(old, lo->lo_offset, lo->lo_size_limit))
        goto out_put;
    err = loop_chain_check(lo, bdev, f);
    if (err)
        goto out_put;
    err = loop_switch_file(lo, f);
    if (err)
        goto out_put;
    fput(old);
    loop_reread(bdev);
    return 0;
out_put:
    fput(f);
    return err;
}

static int loop_resize(loop_dev *lo, unsigned mode, block_device *bdev) REQUIRES(lo->lo_ctl_mutex) {
    if (!(mode & file_can_write) && !capable(PRIV_ADMIN))
        return -EPERM;
    if (lo->lo_state != LOOP_BOUND)
        return -ENXIO;
    set_capacity(lo->lo_disk, loop_sectors(lo->lo_backing_file, lo->lo_offset, lo->lo_size_limit));
    mutex_guard g(&bdev->bd_mutex);
    bd_set_size(bdev, (loff_t)get_capacity(lo->lo_disk) << 9);
    return 0;
}

extern "C" int loop_blk_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    loop_dev *lo = (loop_dev *)bdev->bd_gendisk->private_data;
    // The commands act on the whole disk, whichever node they came through.
    block_device *whole = bdev->bd_whole ? bdev->bd_whole : bdev;
    file *drop = nullptr;
    int err;
    mutex_lock(&lo->lo_ctl_mutex);
    switch (cmd) {
    case LOOP_ATTACH_FILE:
        err = loop_attach(lo, mode, whole, (unsigned)arg);
        break;
    case LOOP_DETACH:
        err = loop_detach(lo, whole, &drop);
        break;
    case LOOP_PUT_STATUS:
    case LOOP_PUT_STATUS_WIDE:
        err = loop_put_status(lo, arg, cmd == LOOP_PUT_STATUS_WIDE);
        break;
    case LOOP_FETCH_STATUS:
    case LOOP_FETCH_STATUS_WIDE:
        err = loop_fetch_status(lo, arg, cmd == LOOP_FETCH_STATUS_WIDE);
        break;
    case LOOP_SWAP_FILE:
        err = loop_swap(lo, whole, (unsigned)arg);
        break;
    case LOOP_RESIZE:
        err = loop_resize(lo, mode, whole);
        break;
    default:
        err = lo->lo_ioctl ? lo->lo_ioctl(lo, (int)cmd, arg) : -EINVAL;
    }
    mutex_unlock(&lo->lo_ctl_mutex);
    if (drop)
        fput(drop);
    return err;
}

extern "C" int loop_blk_open(block_device *bdev, unsigned mode) {
    loop_dev *lo = (loop_dev *)bdev->bd_gendisk->private_data;
    mutex_guard g(&lo->lo_ctl_mutex);
    lo->lo_open_count++;
    return 0;
}

extern "C" int loop_blk_release(gendisk *disk, unsigned mode) {
    loop_dev *lo = (loop_dev *)disk->private_data;
    file *drop = nullptr;
    mutex_lock(&lo->lo_ctl_mutex);
    // The last close detaches, or lets every queued bio finish.
    if (!--lo->lo_open_count) {
        if (lo->lo_flags & LOOP_FLAG_AUTODETACH)
            loop_detach(lo, nullptr, &drop);
        else if (lo->lo_thread)
            loop_switch_file(lo, nullptr);
    }
    mutex_unlock(&lo->lo_ctl_mutex);
    if (drop)
        fput(drop);
    return 0;
}

static const blkdev_operations loop_ops = {
    .on_open = loop_blk_open,
    .on_release = loop_blk_release,
    .ioctl_direct = loop_blk_ioctl,
};

// Devices.

static loop_dev *loop_device_new(int i) {
    loop_dev *lo = (loop_dev *)kzalloc(sizeof(*lo), GFP_KERNEL);
    if (!lo)
        return nullptr;
    lo->lo_queue = blk_alloc_queue(GFP_KERNEL);
    if (!lo->lo_queue)
        goto out_free;
    // Unbound, every bio ends at once with -EIO.
    blk_queue_make_request(lo->lo_queue, loop_submit_bio);
    lo->lo_queue->queuedata = lo;
    lo->lo_disk = alloc_disk(1 << part_shift);
    if (!lo->lo_disk)
        goto out_queue;
    __mutex_init(&lo->lo_ctl_mutex, "&lo->lo_ctl_mutex", nullptr);
    __init_waitqueue_head(&lo->lo_event, "&lo->lo_event", nullptr);
    __spin_lock_init(&lo->lo_lock, "&lo->lo_lock");
    INIT_LIST_HEAD(&lo->lo_list);
    lo->lo_number = i;
    {
        gendisk *disk = lo->lo_disk;
        disk->major = LOOP_MAJOR;
        disk->first_minor = i << part_shift;
        disk->fops = &loop_ops;
        disk->private_data = lo;
        disk->queue = lo->lo_queue;
        snprintf(disk->disk_name, sizeof(disk->disk_name), "loop%d", i);
    }
    return lo;
out_queue:
    blk_cleanup_queue(lo->lo_queue);
out_free:
    kfree(lo);
    return nullptr;
}

static void loop_device_free(loop_dev *lo) {
    blk_cleanup_queue(lo->lo_queue);
    put_disk(lo->lo_disk);
    kfree(lo);
}

extern "C" loop_dev *loop_find(int number) {
    mutex_guard g(&loop_devices_mutex);
    loop_dev *lo;
    list_for_each_entry(lo, &loop_devices, lo_list)
        if (lo->lo_number == number)
            return lo;
    lo = loop_device_new(number);
    if (lo) {
        list_add_tail(&lo->lo_list, &loop_devices);
        add_disk(lo->lo_disk);
    }
    return lo;
}

static kobject *loop_minor_probe(dev_t dev, int *part, void *data) {
    loop_dev *lo = loop_find((int)(MINOR(dev) >> part_shift));
    *part = 0;
    return lo ? get_disk(lo->lo_disk) : (kobject *)ERR_PTR(-ENOMEM);
}

extern "C" int loop_layout(int max_loop, int max_part, int *shift, int *nr, unsigned long *range) {
    int s = max_part > 0 ? fls((unsigned)max_part) : 0;
    if ((1 << s) > DISK_MAX_PARTS || max_loop < 0 || max_loop > (1 << (MINORBITS - s)))
        return -EINVAL;
    *shift = s;
    *nr = max_loop ? max_loop : 8;
    *range = max_loop ? (unsigned long)max_loop << s : 1ul << MINORBITS;
    return 0;
}

extern "C" int loop_start(void) {
    int nr;
    int err = loop_layout(loop_max_loop, loop_max_part, &part_shift, &nr, &loop_range);
    if (err)
        return err;
    if (register_blkdev(LOOP_MAJOR, "loop"))
        return -EIO;
    for (int i = 0; i < nr; i++) {
        loop_dev *lo = loop_device_new(i);
        if (!lo) {
            printk(KERN_INFO "loop: out of memory\n");
            loop_dev *l, *next;
            list_for_each_entry_safe(l, next, &loop_devices, lo_list) {
                list_del(&l->lo_list);
                loop_device_free(l);
            }
            unregister_blkdev(LOOP_MAJOR, "loop");
            return -ENOMEM;
        }
        list_add_tail(&lo->lo_list, &loop_devices);
    }
    loop_dev *lo;
    list_for_each_entry(lo, &loop_devices, lo_list)
        add_disk(lo->lo_disk);
    blk_register_region(MKDEV(LOOP_MAJOR, 0), loop_range, nullptr, loop_minor_probe, nullptr, nullptr);
    printk(KERN_INFO "loop: module loaded\n");
    return 0;
}
device_initcall(loop_start);

extern "C" void loop_stop(void) {
    loop_dev *lo, *next;
    list_for_each_entry_safe(lo, next, &loop_devices, lo_list) {
        list_del(&lo->lo_list);
        del_gendisk(lo->lo_disk);
        loop_device_free(lo);
    }
    blk_unregister_region(MKDEV(LOOP_MAJOR, 0), loop_range);
    unregister_blkdev(LOOP_MAJOR, "loop");
}
