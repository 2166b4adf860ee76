// The buffer cache: disk blocks held in the pages of their device's own
// page cache, each described by a buffer head; the lookup LRU, block I/O
// through one bio per buffer, the buffers of a page, and the lists of
// metadata buffers associated with an inode.
#include <xumel/backing-dev.h>
#include <xumel/bio.h>
#include <xumel/bio_fast.h>
#include <xumel/blk_submit.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/mempool.h>
#include <xumel/mmzone.h>
#include <xumel/mpage.h>
#include <xumel/pagemap.h>
#include <xumel/perform_write.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/wait.h>
#include <xumel/writeback.h>
#include <xumel/writeback_states.h>

#include <asm/leaf_branch.h>

#include "fs_internal.h"

static kmem_cache *bh_cachep;

// Accounting, without locks on the one processor: the live count and a
// rate counter that recomputes the over-limit flag once in 4097 calls.
static long bh_count;
static unsigned bh_rate;
long bh_count_limit;
int bh_count_over_limit;

static inline void bh_recalc_state(void) {
    if (bh_rate++ < 4096)
        return;
    bh_rate = 0;
    bh_count_over_limit = bh_count > bh_count_limit;
}

// A head zeroed for alloc_buffer_head.
static void bh_record_zero(buffer_head *bh) {
    // Field by field: a store each, where memset takes a call and a loop.
    // A new field needs its store here.
    static_assert(sizeof(buffer_head) == 64);
    bh->b_state = 0;
    bh->b_next_in_page = nullptr;
    bh->b_home_page = nullptr;
    bh->b_blocknr = 0;
    bh->b_size = 0;
    bh->b_addr = nullptr;
    bh->b_dev = nullptr;
    bh->b_done = nullptr;
    bh->b_owner_data = nullptr;
    INIT_LIST_HEAD(&bh->b_assoc_link);
    bh->b_assoc_owner = nullptr;
    atomic_set(&bh->b_refs, 0);
}

// A new slot of the heads' cache: only its association link made empty,
// which every free leaves empty too (free_buffer_head asserts it). Each
// taker sets every other field: alloc_buffer_head zeroes the head, and
// page_buffers_made stores each field the page's heads take.
static void bh_slot_ctor(void *obj) { INIT_LIST_HEAD(&((buffer_head *)obj)->b_assoc_link); }

static inline void bh_count_one(long n) {
    irq_off_guard g;
    bh_count += n;
    bh_recalc_state();
}

// As n calls of bh_count_one(1), under one hold: the flag, when one of
// them would recompute it, from the count that call would see. Interrupts
// are off.
static inline void bh_count_new(unsigned n) {
    // Both read before the rate's test, so that the usual road is one
    // block of code.
    const unsigned old_rate = bh_rate, rate = old_rate + n;
    const long count = bh_count;
    if (unlikely(rate > 4096)) {
        const unsigned until = 4097 - old_rate;
        bh_count_over_limit = count + (long)until > bh_count_limit;
        bh_rate = rate - 4097;
    } else {
        bh_rate = rate;
    }
    bh_count = count + n;
}

// Zeroed whatever the last user left, so no stale state bit or completion
// survives into a head whose caller forgets a field.
extern "C" buffer_head *alloc_buffer_head(gfp_t gfp) {
    buffer_head *bh = (buffer_head *)kmem_cache_alloc(bh_cachep, gfp);
    if (bh) {
        bh_record_zero(bh);
        bh_count_one(1);
    }
    return bh;
}
EXPORT_KSYM(alloc_buffer_head);

extern "C" void free_buffer_head(buffer_head *bh) {
    BUG_ON(!list_empty(&bh->b_assoc_link));
    kmem_cache_free(bh_cachep, bh);
    bh_count_one(-1);
}
EXPORT_KSYM(free_buffer_head);

// page_has_private with one load of the flags.
static inline unsigned long page_private_bits(const page *p) {
    return READ_ONCE(p->flags) & (1UL << pgf_private | 1UL << pgf_private2);
}

static inline address_space *bdev_mapping(block_device *bdev) { return bdev->bd_host_inode->i_mapping; }

// Page attachment of a ring: one page reference, the private flag and word.
static void attach_page_buffers(page *p, buffer_head *head) {
    get_page(p);
    set_bit(pgf_private, &p->flags);
    p->private_data = (unsigned long)head;
}

static void detach_page_private(page *p) {
    clear_bit(pgf_private, &p->flags);
    p->private_data = 0;
    put_page(p);
}

// Locking and waiting.

// Unplugs the device before sleeping, so the I/O waited for is started.
static int bh_wait_unplug(void *word) {
    buffer_head *bh = container_of((u32 *)word, buffer_head, b_state);
    if (bh->b_dev) {
        backing_dev_info *bdi = bdev_mapping(bh->b_dev)->backing_dev_info;
        if (bdi && bdi->unplug_io_fn)
            bdi->unplug_io_fn(bdi, nullptr);
    }
    io_schedule();
    return 0;
}

// Tasks asleep on a buffer's lock, or about to be: the sleeper counts
// itself before it queues and tests the bit, with a full barrier between,
// the unlock clears the bit before it reads the count, in program order
// (one processor), so one always sees the other and an unlock nobody
// waits for skips the queue.
int bh_lock_waiters;

static inline void bh_lock_waiters_add(int n) { __atomic_add_fetch(&bh_lock_waiters, n, __ATOMIC_SEQ_CST); }

extern "C" void __lock_buffer(buffer_head *bh) {
    bh_lock_waiters_add(1);
    out_of_line_wait_on_bit_lock(&bh->b_state, BHS_LOCKED, bh_wait_unplug, TASK_UNINTERRUPTIBLE);
    bh_lock_waiters_add(-1);
}
EXPORT_KSYM(__lock_buffer);

extern "C" void unlock_buffer(buffer_head *bh) { unlock_buffer_in_line(bh); }
EXPORT_KSYM(unlock_buffer);

extern "C" void __wait_on_buffer(buffer_head *bh) {
    if (!buffer_locked(bh))
        return;
    bh_lock_waiters_add(1);
    out_of_line_wait_on_bit(&bh->b_state, BHS_LOCKED, bh_wait_unplug, TASK_UNINTERRUPTIBLE);
    bh_lock_waiters_add(-1);
}
EXPORT_KSYM(__wait_on_buffer);

// Completion handlers.

extern "C" void bh_nobh_read_done(buffer_head *bh, int uptodate) {
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}
EXPORT_KSYM(bh_nobh_read_done);

extern "C" void end_buffer_read_sync(buffer_head *bh, int uptodate) {
    bh_nobh_read_done(bh, uptodate);
    put_bh(bh);
}
EXPORT_KSYM(end_buffer_read_sync);

extern "C" void end_buffer_write_sync(buffer_head *bh, int uptodate) {
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}
EXPORT_KSYM(end_buffer_write_sync);


// The completions of one page's buffers serialise on the first buffer's
// bit, spun with interrupts off (a page of one buffer ends its write by one
// reservation that finds the bit clear, as every holder holds it with
// interrupts off). No barriers: one processor sees its own
// accesses in program order, and each update's asm keeps the compiler's.
static inline unsigned long page_done_lock(buffer_head *first) {
    unsigned long flags = arch_local_irq_save();
    while (__atomic_or_bits(1u << BHS_PAGE_DONE_LOCK, (volatile unsigned long *)&first->b_state) &
           (1u << BHS_PAGE_DONE_LOCK))
        ;
    return flags;
}

static inline void page_done_unlock(buffer_head *first, unsigned long flags) {
    __atomic_andc_bits(1u << BHS_PAGE_DONE_LOCK, (volatile unsigned long *)&first->b_state);
    arch_local_irq_restore(flags);
}

extern "C" void bh_async_read_done(buffer_head *bh, int uptodate) {
    BUG_ON(!buffer_async_read(bh));
    page *p = bh->b_home_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        SetPageError(p);
    }
    buffer_head *first = page_buffers(p);
    unsigned long flags = page_done_lock(first);
    clear_buffer_async_read(bh);
    unlock_buffer(bh);
    bool page_uptodate = true;
    for (buffer_head *tmp = bh->b_next_in_page; tmp != bh; tmp = tmp->b_next_in_page) {
        if (!buffer_uptodate(tmp))
            page_uptodate = false;
        if (buffer_async_read(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            page_done_unlock(first, flags);
            return;
        }
    }
    page_done_unlock(first, flags);
    if (page_uptodate && !PageError(p))
        SetPageUptodate(p);
    unlock_page(p);
}
EXPORT_KSYM(bh_async_read_done);

// The state bits in clear cleared and those in set set, in one update
// that releases what the buffer's lock or the page's bit lock guarded: in
// program order after the accesses it guarded, which is all the one
// processor needs.
static inline void bh_state_release(buffer_head *bh, u32 clear, u32 set) {
    u32 tmp;
    __asm__ volatile("1:	lwarx	%0,0,%1\n"
                     "	andc	%0,%0,%2\n"
                     "	or	%0,%0,%3\n"
                     "	stwcx.	%0,0,%1\n"
                     "	bne-	1b"
                     : "=&r"(tmp)
                     : "r"(&bh->b_state), "r"(clear), "r"(set)
                     : "cc", "memory");
}

// bh_state_release of the first buffer of a page under the page's bit lock,
// held only for the update: it waits while another holds the bit and
// makes the update with the bit found clear, so the update is the hold.
static inline void bh_state_release_page_done(buffer_head *bh, u32 clear, u32 set) {
    u32 tmp, held;
    static_assert(BHS_PAGE_DONE_LOCK < 16);
    __asm__ volatile("1:	lwarx	%0,0,%2\n"
                     "	andi.	%1,%0,%5\n"
                     "	bne-	1b\n"
                     "	andc	%0,%0,%3\n"
                     "	or	%0,%0,%4\n"
                     "	stwcx.	%0,0,%2\n"
                     "	bne-	1b"
                     : "=&r"(tmp), "=&r"(held)
                     : "r"(&bh->b_state), "r"(clear), "r"(set), "i"(1u << BHS_PAGE_DONE_LOCK)
                     : "cc", "memory");
}

// The waiters of a lock just let go, as unlock_buffer tests them: the
// count read after the bit's release in program order (a waiter counts
// itself before it tests the bit; one processor).
static inline void bh_unlock_wake(buffer_head *bh) {
    if (__atomic_load_n(&bh_lock_waiters, __ATOMIC_RELAXED))
        wake_up_bit(&bh->b_state, BHS_LOCKED);
}

static __always_inline void end_async_write_in_line(buffer_head *bh, int uptodate) {
    BUG_ON(!buffer_async_write(bh));
    page *p = bh->b_home_page;
    if (!uptodate) {
        if (p->mapping)
            mapping_set_error(p->mapping, -EIO);
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        SetPageError(p);
    }
    // Up to date on success, the asynchronous write and the lock cleared
    // in one update, under the page's bit lock. A ring of one buffer, the
    // first, has no other to look at: the update takes the bit lock in its
    // own word and lets it go at once (bh_state_release_page_done), so
    // interrupts stay on.
    constexpr u32 done = 1u << BHS_ASYNC_WRITE | 1u << BHS_LOCKED;
    u32 set = uptodate ? 1u << BHS_UPTODATE : 0;
    if (bh->b_next_in_page == bh) {
        bh_state_release_page_done(bh, done, set);
        bh_unlock_wake(bh);
    } else {
        buffer_head *first = page_buffers(p);
        unsigned long flags = page_done_lock(first);
        bh_state_release(bh, done, set);
        bh_unlock_wake(bh);
        for (buffer_head *tmp = bh->b_next_in_page; tmp != bh; tmp = tmp->b_next_in_page)
            if (buffer_async_write(tmp)) {
                BUG_ON(!buffer_locked(tmp));
                page_done_unlock(first, flags);
                return;
            }
        page_done_unlock(first, flags);
    }
    end_page_writeback_inline(p);
}

extern "C" void end_buffer_async_write(buffer_head *bh, int uptodate) { end_async_write_in_line(bh, uptodate); }
EXPORT_KSYM(end_buffer_async_write);

extern "C" void mark_buffer_async_write(buffer_head *bh) {
    bh->b_done = end_buffer_async_write;
    set_buffer_async_write(bh);
}
EXPORT_KSYM(mark_buffer_async_write);

// Submission: one single-segment bio per buffer.

// submit_bh's bio: one inline vector, from the common set, for the whole
// buffer, each field stored once with its value. It comes with two
// references, the submitter's extra one taken before anybody sees it.
static_assert(sizeof(bio) == 72, "a field added to the bio needs its value in bio_for_buffer");
static inline bio *bio_for_buffer(buffer_head *bh, bio_end_io_t *done, u32 rw, u32 size) {
    bio *b = common_bio_take(GFP_NOIO);
    biovec *v = (biovec *)(b + 1);
    b->io_sector = bh->b_blocknr * (size >> 9);
    b->io_next = nullptr;
    b->io_dev = bh->b_dev;
    // Counted as the block layer counts one vector: one segment of its
    // size, valid.
    b->io_flags = IOF_UPTODATE | IOF_SEG_VALID | IOF_POOL_NONE << IOF_POOL_SHIFT;
    b->io_rw = rw;
    b->io_vec_count = 1;
    b->io_vec_index = 0;
    b->io_phys_segments = 1;
    b->io_size = size;
    b->io_front_seg_size = size;
    b->io_back_seg_size = size;
    b->io_vec_capacity = BIO_INLINE_VECS;
    b->io_completion_cpu = -1;
    atomic_set(&b->io_refs, 2);
    b->io_vecs = v;
    b->io_done = done;
    b->io_owner_data = bh;
    b->io_release = bio_fs_destructor;
    v->bv_page = bh->b_home_page;
    v->bv_len = size;
    v->bv_offset = (u32)((unsigned long)bh->b_addr & ~PAGE_MASK);
    return b;
}

static void bh_bio_complete(bio *b, int error) {
    buffer_head *bh = (buffer_head *)b->io_owner_data;
    if (error == -EOPNOTSUPP) {
        b->io_flags |= IOF_UNSUPPORTED;
        set_buffer_eopnotsupp(bh);
    }
    if (bio_flagged(b, IOF_QUIET))
        set_buffer_quiet(bh);
    // A page's write-out, the usual completion, in line.
    bh_end_io_t *done = bh->b_done;
    if (likely(done == end_buffer_async_write))
        end_async_write_in_line(bh, bio_flagged(b, IOF_UPTODATE));
    else
        done(bh, bio_flagged(b, IOF_UPTODATE));
    // bio_put in line, and for submit_bh's own bio, with its vector
    // inline, the release's work in line too.
    // A bio with no reference left is a fault, found from the count the
    // drop read.
    int old = atomic_fetch_dec(&b->io_refs);
    if (likely(old == 1)) {
        if (likely(b->io_release == bio_fs_destructor &&
                   (b->io_flags >> IOF_POOL_SHIFT) == IOF_POOL_NONE)) {
            common_bio_give(b);
        } else {
            b->io_next = nullptr;
            b->io_release(b);
        }
    } else {
        BUG_ON(old < 1);
    }
}

static __always_inline int submit_bh_in_line(u32 rw, buffer_head *bh) {
    // Locked, mapped, neither delayed nor unwritten, with a completion:
    // one test of the state word and the handler, a branch for each costs more.
    u32 state = bh->b_state;
    // The buffer's size, read once for the bio and the submission.
    const u32 size = bh->b_size;
    u32 bad = (state ^ (1u << BHS_LOCKED | 1u << BHS_MAPPED)) &
              (1u << BHS_LOCKED | 1u << BHS_MAPPED | 1u << BHS_DELAYED | 1u << BHS_UNWRITTEN);
    BUG_ON(bad || !bh->b_done);
    if (buffer_ordered(bh) && (rw & IOF_WRITE))
        rw |= IOF_BARRIER;
    // Under the buffer's lock, which the submitter holds: no barrier.
    if ((__atomic_fetch_or(&bh->b_state, 1u << BHS_REQUESTED, __ATOMIC_RELAXED) & 1u << BHS_REQUESTED) &&
        (rw & IOF_WRITE))
        clear_buffer_write_io_error(bh);

    // The bio comes with the extra reference held across the submission.
    bio *b = bio_for_buffer(bh, bh_bio_complete, rw, size);
    submit_new_bio_in_line(rw, b, size >> 9);
    int ret = bio_flagged(b, IOF_UNSUPPORTED) ? -EOPNOTSUPP : 0;
    bio_put_inline(b);
    return ret;
}

extern "C" int submit_bh(u32 rw, buffer_head *bh) { return submit_bh_in_line(rw, bh); }
EXPORT_KSYM(submit_bh);

// The wait-for-lock forms of ll_rw_block.
static inline bool rw_waits_for_lock(u32 rw) { return rw == 17 || rw == 1105 || rw == 1233; }

extern "C" void ll_rw_block(u32 rw, int nr, buffer_head *bhs[]) {
    bool wait_lock = rw_waits_for_lock(rw);
    for (int i = 0; i < nr; i++) {
        buffer_head *bh = bhs[i];
        if (wait_lock)
            lock_buffer(bh);
        else if (!trylock_buffer(bh))
            continue;
        if (rw == IOF_WRITE || wait_lock) {
            if (test_clear_buffer_dirty(bh)) {
                bh->b_done = end_buffer_write_sync;
                get_bh(bh);
                submit_bh(rw == 1233 ? 1217 : IOF_WRITE, bh);
                continue;
            }
        } else if (!buffer_uptodate(bh)) {
            bh->b_done = end_buffer_read_sync;
            get_bh(bh);
            submit_bh(rw, bh);
            continue;
        }
        unlock_buffer(bh);
    }
}
EXPORT_KSYM(ll_rw_block);

extern "C" int sync_dirty_buffer(buffer_head *bh) {
    WARN_ON(atomic_read(&bh->b_refs) < 1);
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_done = end_buffer_write_sync;
    int ret = submit_bh(1217, bh);
    wait_on_buffer(bh);
    if (buffer_eopnotsupp(bh)) {
        clear_buffer_eopnotsupp(bh);
        return -EOPNOTSUPP;
    }
    if (!ret && !buffer_uptodate(bh))
        ret = -EIO;
    return ret;
}
EXPORT_KSYM(sync_dirty_buffer);

extern "C" int bh_uptodate_or_lock(buffer_head *bh) {
    if (buffer_uptodate(bh))
        return 1;
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 1;
    }
    return 0;
}
EXPORT_KSYM(bh_uptodate_or_lock);

// A synchronous read of a locked buffer; 0 or -EIO.
static int bh_read_locked(buffer_head *bh) {
    get_bh(bh);
    bh->b_done = end_buffer_read_sync;
    submit_bh(0, bh);
    wait_on_buffer(bh);
    return buffer_uptodate(bh) ? 0 : -EIO;
}

extern "C" int bh_submit_read(buffer_head *bh) {
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    return bh_read_locked(bh);
}
EXPORT_KSYM(bh_submit_read);

// Dirtying.

// In line for write end's first dirtying of a page; a call for the others.
// pf: the page's flags as read at any time, for its zone. Mark_host false
// leaves the inode's I_DIRTY_PAGES to the caller's own mark. Locked: the
// caller holds the page's lock, so a truncation cannot take the page from
// mapping meanwhile and the mapping needs no second look under the lock.
__attribute__((always_inline)) static inline void page_tag_dirty_account_inline(page *p, address_space *mapping,
                                                                                int warn, unsigned long pf,
                                                                                bool mark_host = true,
                                                                                bool locked = false) {
    if (!mapping)
        return;
    {
        irq_spin_guard g(&mapping->tree_lock);
        if (locked || p->mapping) {
            WARN_ON_ONCE(warn && !PageUptodate(p));
            page_dirty_account_irqs_off(mapping, pf);
            radix_tree_tag_set_inline(&mapping->page_tree, p->index, PAGECACHE_TAG_DIRTY);
        }
    }
    if (mark_host && mapping->host)
        mark_inode_dirty_inline(mapping->host, I_DIRTY_PAGES);
}

static void page_tag_dirty_account(page *p, address_space *mapping, int warn) {
    page_tag_dirty_account_inline(p, mapping, warn, p->flags);
}

extern "C" void mark_buffer_dirty(buffer_head *bh) {
    WARN_ON_ONCE(!buffer_uptodate(bh));
    if (buffer_dirty(bh) || test_set_buffer_dirty(bh))
        return;
    page *p = bh->b_home_page;
    if (!TestSetPageDirty(p))
        page_tag_dirty_account(p, page_mapping(p), 0);
}
EXPORT_KSYM(mark_buffer_dirty);

extern "C" int __set_page_dirty_buffers(page *p) {
    address_space *mapping = page_mapping(p);
    if (!mapping)
        return !TestSetPageDirty(p);
    bool was_dirty;
    {
        spin_guard g(&mapping->private_lock);
        if (page_has_private(p)) {
            buffer_head *head = page_buffers(p), *bh = head;
            do {
                set_buffer_dirty(bh);
                bh = bh->b_next_in_page;
            } while (bh != head);
        }
        was_dirty = TestSetPageDirty(p);
    }
    if (was_dirty)
        return 0;
    page_tag_dirty_account(p, mapping, 1);
    return 1;
}
EXPORT_KSYM(__set_page_dirty_buffers);

// Associated buffers.

static void bh_assoc_unlink(buffer_head *bh) {
    list_del_init(&bh->b_assoc_link);
    WARN_ON(!bh->b_assoc_owner);
    if (buffer_write_io_error(bh) && bh->b_assoc_owner)
        mapping_set_error(bh->b_assoc_owner, -EIO);
    bh->b_assoc_owner = nullptr;
}

extern "C" int inode_assoc_list_nonempty(inode *ino) { return !list_empty(&ino->i_data.assoc_buffers); }
EXPORT_KSYM(inode_assoc_list_nonempty);

extern "C" void mark_buffer_dirty_inode(buffer_head *bh, inode *ino) {
    address_space *mapping = ino->i_mapping;
    address_space *buffer_mapping = bh->b_home_page->mapping;
    // Dirty already and on a list, the inode's device the buffer's: the
    // checks alone, without mark_buffer_dirty's call.
    const u32 state = READ_ONCE(bh->b_state);
    if ((state & 1u << BHS_DIRTY) && bh->b_assoc_owner && mapping->assoc_bdev_mapping == buffer_mapping) {
        WARN_ON_ONCE(!(state & 1u << BHS_UPTODATE));
        return;
    }
    mark_buffer_dirty(bh);
    if (!mapping->assoc_bdev_mapping)
        mapping->assoc_bdev_mapping = buffer_mapping;
    else
        BUG_ON(mapping->assoc_bdev_mapping != buffer_mapping);
    if (!bh->b_assoc_owner) {
        spin_guard g(&buffer_mapping->private_lock);
        list_move_tail(&bh->b_assoc_link, &mapping->assoc_buffers);
        bh->b_assoc_owner = mapping;
    }
}
EXPORT_KSYM(mark_buffer_dirty_inode);

static inline buffer_head *assoc_entry(list_head *l) { return list_entry(l, buffer_head, b_assoc_link); }

static void bh_unplug_owner(buffer_head *bh) {
    address_space *m = bdev_mapping(bh->b_dev);
    if (m->backing_dev_info && m->backing_dev_info->unplug_io_fn)
        m->backing_dev_info->unplug_io_fn(m->backing_dev_info, nullptr);
}

// The three passes: start every dirty buffer, wait on those started (and
// put back the ones dirtied again), then wait on any still locked.
static int fsync_buffers_list(spinlock_t *lock, list_head *list) {
    LIST_HEAD(tmp);
    int err = 0, err2 = 0;
    buffer_head *prev_dirty = nullptr;
    spin_lock(lock);
    while (!list_empty(list)) {
        buffer_head *bh = assoc_entry(list->next);
        address_space *owner = bh->b_assoc_owner;
        bh_assoc_unlink(bh);
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_add(&bh->b_assoc_link, &tmp);
            bh->b_assoc_owner = owner;
            if (buffer_dirty(bh)) {
                get_bh(bh);
                spin_unlock(lock);
                ll_rw_block(1105, 1, &bh);
                if (prev_dirty && prev_dirty->b_assoc_owner != owner)
                    bh_unplug_owner(prev_dirty);
                prev_dirty = bh;
                brelse(bh);
                spin_lock(lock);
            }
        }
    }
    if (prev_dirty) {
        spin_unlock(lock);
        bh_unplug_owner(prev_dirty);
        spin_lock(lock);
    }
    while (!list_empty(&tmp)) {
        buffer_head *bh = assoc_entry(tmp.prev);
        get_bh(bh);
        address_space *owner = bh->b_assoc_owner;
        bh_assoc_unlink(bh);
        if (buffer_dirty(bh)) {
            list_add(&bh->b_assoc_link, &owner->assoc_buffers);
            bh->b_assoc_owner = owner;
        }
        spin_unlock(lock);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
        spin_lock(lock);
    }
    spin_unlock(lock);
    // Pass 3: what was put back and is now locked.
    spin_lock(lock);
restart:
    for (list_head *l = list->prev; l != list; l = l->prev) {
        buffer_head *bh = assoc_entry(l);
        if (buffer_locked(bh)) {
            get_bh(bh);
            spin_unlock(lock);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                err2 = -EIO;
            brelse(bh);
            spin_lock(lock);
            goto restart;
        }
    }
    spin_unlock(lock);
    return err ? err : err2;
}

extern "C" int sync_mapping_buffers(address_space *mapping) {
    address_space *bdev_map = mapping->assoc_bdev_mapping;
    if (!bdev_map || list_empty(&mapping->assoc_buffers))
        return 0;
    return fsync_buffers_list(&bdev_map->private_lock, &mapping->assoc_buffers);
}
EXPORT_KSYM(sync_mapping_buffers);

extern "C" void invalidate_inode_buffers(inode *ino) {
    address_space *mapping = &ino->i_data;
    if (list_empty(&mapping->assoc_buffers))
        return;
    spin_guard g(&mapping->assoc_bdev_mapping->private_lock);
    while (!list_empty(&mapping->assoc_buffers))
        bh_assoc_unlink(assoc_entry(mapping->assoc_buffers.next));
}
EXPORT_KSYM(invalidate_inode_buffers);

extern "C" int inode_assoc_drop_clean(inode *ino) {
    address_space *mapping = &ino->i_data;
    if (list_empty(&mapping->assoc_buffers))
        return 1;
    spin_guard g(&mapping->assoc_bdev_mapping->private_lock);
    while (!list_empty(&mapping->assoc_buffers)) {
        buffer_head *bh = assoc_entry(mapping->assoc_buffers.next);
        if (buffer_dirty(bh))
            return 0;
        bh_assoc_unlink(bh);
    }
    return 1;
}
EXPORT_KSYM(inode_assoc_drop_clean);

// Page buffers.

extern "C" void set_bh_page(buffer_head *bh, page *p, unsigned long offset) {
    bh->b_home_page = p;
    BUG_ON(offset >= PAGE_SIZE);
    // A high page has no lasting address: only the offset is kept.
    if (PageHighMem(p))
        bh->b_addr = (char *)offset;
    else
        bh->b_addr = (char *)lowmem_page_address(p) + offset;
}
EXPORT_KSYM(set_bh_page);

extern "C" void init_buffer(buffer_head *bh, bh_end_io_t *handler, void *priv) {
    bh->b_done = handler;
    bh->b_owner_data = priv;
}
EXPORT_KSYM(init_buffer);

static void buffer_memory_relief(void) {
    flusher_threads_wake_all(1024);
    yield();
    zonelist *zl = &NODE_DATA(0)->node_zonelists[0];
    if (zl->_zonerefs[0].zone)
        direct_reclaim_free_pages(zl, 0, GFP_NOFS, nullptr);
}

// A page's heads from the last block to the first, linked by
// b_next_in_page and each with bits in its state; *tail the last of the
// list, the page's first block. Every field but the link (empty from the
// constructor and at every free) is set here: no zeroing first. The last
// head takes device dev's block last, each before it the block step lower
// (unmapped: none, all ones, 0). Null when a head could not be had, with
// those made given back.
__attribute__((always_inline)) static inline buffer_head *
page_buffers_made(page *p, unsigned long size, u32 bits, buffer_head **tail, block_device *dev = nullptr,
                  u64 last = ~0ull, u64 step = 0) {
    // A high page has no lasting address: only the offset is kept.
    unsigned long base = PageHighMem(p) ? 0 : (unsigned long)lowmem_page_address(p);
    buffer_head *head = nullptr;
    long offset = (long)PAGE_SIZE;
    // The slot's objects taken, the heads set up and counted under one
    // hold of interrupts off; an empty slot is refilled with them on.
    kmem_cache *s = bh_cachep;
    unsigned long irq = arch_local_irq_save();
    // Head bh set up at offset and linked before the others.
    auto fill = [&](buffer_head *bh) __attribute__((always_inline)) {
        bh->b_assoc_owner = nullptr;
        bh->b_dev = dev;
        bh->b_blocknr = last;
        last -= step;
        bh->b_next_in_page = head;
        bh->b_state = bits;
        atomic_set(&bh->b_refs, 0);
        bh->b_owner_data = nullptr;
        bh->b_size = (u32)size;
        bh->b_home_page = p;
        bh->b_addr = (char *)(base + (unsigned long)offset);
        bh->b_done = nullptr;
        head = bh;
    };
    // The next head, taken from run; null, with those made given back and
    // interrupts on, when none could be had.
    auto make = [&](auto &run) __attribute__((always_inline)) -> buffer_head * {
        buffer_head *bh = (buffer_head *)run.peek();
        if (likely(bh)) {
            // The free pointer lies past the fields (bh_slot_ctor).
            fill(bh);
            run.advance(bh);
            return bh;
        }
        run.close();
        arch_local_irq_restore(irq);
        bh = (buffer_head *)kmem_cache_alloc(s, GFP_NOFS);
        if (unlikely(!bh)) {
            // Not counted yet: back to the cache with no count.
            while (head) {
                bh = head;
                head = head->b_next_in_page;
                kmem_cache_free(s, bh);
            }
            return nullptr;
        }
        irq = arch_local_irq_save();
        run.open();
        fill(bh);
        return bh;
    };
    if (unlikely((offset -= (long)size) < 0)) {
        arch_local_irq_restore(irq);
        return nullptr;
    }
    // The first made is the list's last: made before the loop, which then
    // keeps no test for it.
    // A lone head taken alone; several with the slot's list in hand.
    if (offset == 0) {
        cache_slot_one one{s};
        if (!(*tail = make(one)))
            return nullptr;
    } else {
        cache_slot_run run(s);
        if (!(*tail = make(run)))
            return nullptr;
        while ((offset -= (long)size) >= 0)
            if (!make(run))
                return nullptr;
        run.close();
    }
    // One head for each whole block the page holds.
    bh_count_new((unsigned)(PAGE_SIZE / size));
    arch_local_irq_restore(irq);
    return head;
}

// page_buffers_made again after each relief of memory until the heads are
// had; out of line, so that the first try keeps nothing for it.
static __noinline buffer_head *page_buffers_retry(page *p, unsigned long size, u32 bits, buffer_head **tail,
                                                  block_device *dev, u64 last, u64 step) {
    for (;;) {
        buffer_memory_relief();
        if (buffer_head *head = page_buffers_made(p, size, bits, tail, dev, last, step))
            return head;
    }
}

// page_buffers_made, and with retry made again after each relief of
// memory until the heads are had.
__attribute__((always_inline)) static inline buffer_head *
page_buffers_alloc(page *p, unsigned long size, u32 bits, int retry, buffer_head **tail,
                   block_device *dev = nullptr, u64 last = ~0ull, u64 step = 0) {
    buffer_head *head = page_buffers_made(p, size, bits, tail, dev, last, step);
    if (likely(head) || !retry || size > PAGE_SIZE)
        return head;
    return page_buffers_retry(p, size, bits, tail, dev, last, step);
}

extern "C" buffer_head *alloc_page_buffers(page *p, unsigned long size, int retry) {
    buffer_head *tail;
    return page_buffers_alloc(p, size, 0, retry, &tail);
}
EXPORT_KSYM(alloc_page_buffers);

static inline buffer_head *close_ring(buffer_head *head) {
    buffer_head *tail = head;
    while (tail->b_next_in_page)
        tail = tail->b_next_in_page;
    tail->b_next_in_page = head;
    return tail;
}

// The page's dirty and up-to-date state taken into its new ring of heads,
// read once.
__attribute__((always_inline)) static inline void page_state_into_heads(page *p, buffer_head *head) {
    const unsigned long pf = READ_ONCE(p->flags);
    const u32 add = (pf & 1UL << pgf_dirty ? 1u << BHS_DIRTY : 0) |
                    (pf & 1UL << pgf_uptodate ? 1u << BHS_UPTODATE : 0);
    if (add) {
        buffer_head *bh = head;
        do {
            bh->b_state |= add;
            bh = bh->b_next_in_page;
        } while (bh != head);
    }
}

// The mapping's private lock, when the page has a mapping, is held while
// the buffers are attached. Dev, last and step as page_buffers_made's.
__attribute__((always_inline)) static inline buffer_head *attach_empty_buffers(page *p, unsigned long size,
                                                                       unsigned long bits,
                                                                       block_device *dev = nullptr,
                                                                       u64 last = ~0ull, u64 step = 0)
    NO_THREAD_SAFETY_ANALYSIS {
    buffer_head *tail;
    buffer_head *head = page_buffers_alloc(p, size, (u32)bits, 1, &tail, dev, last, step);
    tail->b_next_in_page = head;
    address_space *mapping = p->mapping;
    spinlock_t *lock = mapping ? &mapping->private_lock : nullptr;
    if (lock)
        spin_lock(lock);
    // The page's state under the lock; the heads, not attached yet, are no
    // one else's.
    page_state_into_heads(p, head);
    attach_page_buffers(p, head);
    if (lock)
        spin_unlock(lock);
    return head;
}

// attach_empty_buffers for a page just grabbed and locked for a write of
// it whole, not up to date and with no buffers: with no private lock.
// That lock orders an attachment against __set_page_dirty_buffers, and no
// one dirties such a page but through its buffers (it is mapped nowhere
// until up to date), and the write's commit dirties every buffer anyway.
// The ring and the private word are stored before the private flag, which
// publishes them; the page's state is taken into the heads as there, but
// for a page the caller found clean, which no one can dirty but through
// its buffers.
__attribute__((always_inline)) static inline buffer_head *attach_new_page_buffers(page *p, unsigned long size,
                                                                          unsigned long bits,
                                                                          block_device *dev, u64 last,
                                                                          u64 step, bool found_clean = false) {
    buffer_head *tail;
    buffer_head *head = page_buffers_alloc(p, size, (u32)bits, 1, &tail, dev, last, step);
    tail->b_next_in_page = head;
    if (!found_clean)
        page_state_into_heads(p, head);
    get_page(p);
    p->private_data = (unsigned long)head;
    barrier();
    set_bit(pgf_private, &p->flags);
    return head;
}

extern "C" void create_empty_buffers(page *p, unsigned long size, unsigned long bits) {
    attach_empty_buffers(p, size, bits);
}
EXPORT_KSYM(create_empty_buffers);

static inline bool buffer_busy(const buffer_head *bh) {
    return atomic_read(&bh->b_refs) || (bh->b_state & ((1u << BHS_DIRTY) | (1u << BHS_LOCKED)));
}

// Takes the ring off the page when no buffer is busy; its head in *freed.
static int detach_page_buffers(page *p, buffer_head **freed) {
    buffer_head *head = page_buffers(p), *bh = head;
    do {
        if (buffer_write_io_error(bh) && p->mapping)
            set_bit(AS_EIO, &p->mapping->flags);
        if (buffer_busy(bh))
            return 0;
        bh = bh->b_next_in_page;
    } while (bh != head);
    do {
        buffer_head *next = bh->b_next_in_page;
        if (bh->b_assoc_owner)
            bh_assoc_unlink(bh);
        bh = next;
    } while (bh != head);
    *freed = head;
    detach_page_private(p);
    return 1;
}

extern "C" int try_to_free_buffers(page *p) {
    BUG_ON(!PageLocked(p));
    if (PageWriteback(p))
        return 0;
    if (!page_has_private(p))
        return 1;
    address_space *mapping = p->mapping;
    buffer_head *freed = nullptr;
    int ret;
    if (mapping) {
        spin_guard g(&mapping->private_lock);
        ret = detach_page_buffers(p, &freed);
        if (ret)
            cancel_dirty_page(p, PAGE_SIZE);
    } else {
        ret = detach_page_buffers(p, &freed);
    }
    if (freed) {
        buffer_head *bh = freed;
        do {
            buffer_head *next = bh->b_next_in_page;
            free_buffer_head(bh);
            bh = next;
        } while (bh != freed);
    }
    return ret;
}
EXPORT_KSYM(try_to_free_buffers);

// A buffer of an invalidated range: clean, unmapped, no longer read.
static void discard_buffer(buffer_head *bh) {
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    bh->b_dev = nullptr;
    clear_buffer_mapped(bh);
    clear_buffer_req(bh);
    clear_buffer_new(bh);
    clear_buffer_delay(bh);
    clear_buffer_unwritten(bh);
    unlock_buffer(bh);
}

extern "C" void block_invalidatepage(page *p, unsigned long offset) {
    BUG_ON(!PageLocked(p));
    if (!page_has_private(p))
        return;
    buffer_head *head = page_buffers(p), *bh = head;
    unsigned long curr_off = 0;
    do {
        unsigned long next_off = curr_off + bh->b_size;
        buffer_head *next = bh->b_next_in_page;
        if (offset <= curr_off)
            discard_buffer(bh);
        curr_off = next_off;
        bh = next;
    } while (bh != head);
    // The whole page: its buffers go if they can.
    if (offset == 0)
        try_to_release_page(p, 0);
}
EXPORT_KSYM(block_invalidatepage);

// Lookup.

#define BH_LRU_SIZE 8
// An empty slot's buffer: of no device, so that a probe needs no null
// test. It holds no reference and is never given back.
static buffer_head bh_lru_none = {.b_blocknr = ~0ull};
// Most recent first; each slot but an empty one holds a reference. Lookup,
// install and invalidation run with preemption off, so they never
// interleave.
static buffer_head *bh_recent_lru[BH_LRU_SIZE] = {&bh_lru_none, &bh_lru_none, &bh_lru_none, &bh_lru_none,
                                                  &bh_lru_none, &bh_lru_none, &bh_lru_none, &bh_lru_none};

// The block's low word first, which tells a device's cached blocks apart:
// one compare for a slot that holds another. The empty asm keeps the
// compiler from joining the two words' tests.
static inline bool bh_matches(const buffer_head *bh, block_device *bdev, u64 block, unsigned size) {
    u32 low = (u32)bh->b_blocknr;
    __asm__("" : "+r"(low));
    if (__builtin_expect(low != (u32)block, 1))
        return false;
    return (u32)(bh->b_blocknr >> 32) == (u32)(block >> 32) && bh->b_dev == bdev && bh->b_size == size;
}

// The slots before slot i moved down one, each by a constant's offset.
template <int i> __attribute__((always_inline)) static inline void bh_lru_shift(buffer_head **lru) {
    if constexpr (i > 0) {
        lru[i] = lru[i - 1];
        bh_lru_shift<i - 1>(lru);
    }
}

// The same with each slot read again, so that a probe keeps no slot it
// passed in a register: the hit then needs no saved registers and no frame.
template <int i> __attribute__((always_inline)) static inline void bh_lru_shift_reread(buffer_head **lru) {
    if constexpr (i > 0) {
        lru[i] = READ_ONCE(lru[i - 1]);
        bh_lru_shift_reread<i - 1>(lru);
    }
}

// Slot i and those after it probed; a hit moves the slots before it down,
// takes the first and answers hit(bh), a miss miss(). Each is called last,
// so that neither holds a slot in a register across it.
template <int i, typename Hit, typename Miss>
__attribute__((always_inline)) static inline buffer_head *bh_lru_probe(buffer_head **lru, block_device *bdev,
                                                                      u64 block, unsigned size, Hit hit, Miss miss) {
    if constexpr (i == BH_LRU_SIZE) {
        preempt_enable();
        return miss();
    } else {
        buffer_head *bh = lru[i];
        if (bh_matches(bh, bdev, block, size)) {
            bh_lru_shift_reread<i>(lru);
            lru[0] = bh;
            // The caller's reference; the slot's keeps the buffer meanwhile.
            __atomic_fetch_add(&bh->b_refs.counter, 1, __ATOMIC_RELAXED);
            preempt_enable();
            return hit(bh);
        }
        return bh_lru_probe<i + 1>(lru, bdev, block, size, hit, miss);
    }
}

template <typename Hit, typename Miss>
__attribute__((always_inline)) static inline buffer_head *lookup_bh_lru(block_device *bdev, u64 block, unsigned size,
                                                                       Hit hit, Miss miss) {
    BUG_ON(irqs_disabled());
    preempt_disable();
    // The table's address made once, in a register all the probes share.
    buffer_head **lru = bh_recent_lru;
    __asm__("" : "+r"(lru));
    return bh_lru_probe<0>(lru, bdev, block, size, hit, miss);
}

// bh put first in the table, the slots before its old one moved down, or,
// when it held none, all but the last, which falls off: the buffer whose
// reference the move frees, bh itself for its old slot's or the one that
// fell off (the empty slot's buffer when it was empty).
template <int i>
__attribute__((always_inline)) static inline buffer_head *bh_lru_take_front(buffer_head **lru, buffer_head *bh) {
    if constexpr (i == BH_LRU_SIZE) {
        buffer_head *evictee = lru[BH_LRU_SIZE - 1];
        bh_lru_shift<BH_LRU_SIZE - 1>(lru);
        lru[0] = bh;
        return evictee;
    } else {
        if (lru[i] == bh) {
            bh_lru_shift<i>(lru);
            lru[0] = bh;
            return bh;
        }
        return bh_lru_take_front<i + 1>(lru, bh);
    }
}

static void bh_lru_install(buffer_head *bh) {
    buffer_head *evictee = nullptr;
    BUG_ON(irqs_disabled());
    preempt_disable();
    buffer_head **lru = bh_recent_lru;
    __asm__("" : "+r"(lru));
    if (lru[0] != bh) {
        // The table's reference taken; a buffer that held a slot gives its
        // old one's back, which leaves its count as it was.
        evictee = bh_lru_take_front<1>(lru, bh);
        if (evictee == bh) {
            evictee = nullptr;
        } else {
            get_bh(bh);
            if (evictee == &bh_lru_none)
                evictee = nullptr;
        }
    }
    preempt_enable();
    if (evictee)
        __brelse(evictee);
}

extern "C" void invalidate_bh_lrus(void) {
    preempt_disable();
    irq_off_guard g;
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        if (bh_recent_lru[i] != &bh_lru_none)
            __brelse(bh_recent_lru[i]);
        bh_recent_lru[i] = &bh_lru_none;
    }
    preempt_enable_no_resched();
}
EXPORT_KSYM(invalidate_bh_lrus);

// The buffer of block in the device's page p, which holds a reference
// that is given back; none when the page holds no such buffer.
static __noinline buffer_head *find_block_in_page(inode *bd_inode, page *p, u64 block) {
    address_space *mapping = bd_inode->i_mapping;
    buffer_head *ret = nullptr;
    {
        spin_guard g(&mapping->private_lock);
        if (page_has_private(p)) {
            buffer_head *head = page_buffers(p), *bh = head;
            bool all_mapped = true;
            do {
                if (!buffer_mapped(bh))
                    all_mapped = false;
                else if (bh->b_blocknr == block) {
                    ret = bh;
                    get_bh(bh);
                    break;
                }
                bh = bh->b_next_in_page;
            } while (bh != head);
            if (!ret && all_mapped) {
                printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
                       (unsigned long long)block, (unsigned long long)bh->b_blocknr);
                printk("b_state=0x%08lx, b_size=%zu\n", (unsigned long)bh->b_state, (size_t)bh->b_size);
                printk("device blocksize: %d\n", 1 << bd_inode->i_blkbits);
            }
        }
    }
    page_cache_release(p);
    return ret;
}

// A block whose device page is not cached, as a block just allocated for
// data mostly is, costs the tree lookup alone.
static buffer_head *__find_get_block_slow(block_device *bdev, u64 block) {
    inode *bd_inode = bdev->bd_host_inode;
    unsigned long index = (unsigned long)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
    page *p = find_get_page(bd_inode->i_mapping, index);
    return p ? find_block_in_page(bd_inode, p, block) : nullptr;
}

// Out of line, so the LRU hit keeps to a few registers.
extern "C" __noinline buffer_head *find_get_block_miss(block_device *bdev, u64 block) {
    buffer_head *bh = __find_get_block_slow(bdev, block);
    if (bh) {
        bh_lru_install(bh);
        mark_page_accessed_if_needed(bh->b_home_page);
    }
    return bh;
}

// A hit's page marked accessed where mark_page_accessed_if_needed would
// call: out of line and branched to, so that the hit makes no call and
// keeps no frame.
extern "C" __noinline buffer_head *lru_hit_accessed(buffer_head *bh) {
    mark_page_accessed(bh->b_home_page);
    return bh;
}

// mark_page_accessed_if_needed for a hit, its call lru_hit_accessed's,
// which answers for the leaf using it.
static __always_inline buffer_head *lru_hit(buffer_head *bh) {
    page *p = bh->b_home_page;
    const unsigned long tested =
        1UL << pgf_active | 1UL << pgf_unevictable | 1UL << pgf_referenced | 1UL << pgf_lru;
    unsigned long flags = READ_ONCE(p->flags);
    if (!(flags & 1UL << pgf_referenced))
        set_bit(pgf_referenced, &p->flags);
    else if ((flags & tested) == (1UL << pgf_referenced | 1UL << pgf_lru))
        LEAF_BRANCH1(lru_hit_accessed, bh);
    return bh;
}

// A frameless lookup's miss: on to target(bdev, block[, size]) with the
// arguments where the calling convention put the leaf's own, the block's
// words in r5 and r6 and the size in r7.
#define BH_LRU_MISS_BRANCH(target, bdev, block, size)                                         \
    do {                                                                                      \
        LEAF_ARG(r3, bdev);                                                                   \
        LEAF_ARG(r5, (u32)((block) >> 32));                                                   \
        LEAF_ARG(r6, (u32)(block));                                                           \
        LEAF_ARG(r7, size);                                                                   \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r5), "r"(leaf_r6), "r"(leaf_r7));              \
    } while (0)

// A leaf: the hit makes no call and keeps no frame.
extern "C" __noinline buffer_head *__find_get_block(block_device *bdev, u64 block, unsigned size) {
    return lookup_bh_lru(
        bdev, block, size, [](buffer_head *bh) __attribute__((always_inline)) { return lru_hit(bh); },
        [=]() __attribute__((always_inline)) -> buffer_head * {
            BH_LRU_MISS_BRANCH(find_get_block_miss, bdev, block, size);
        });
}
EXPORT_KSYM(__find_get_block);

extern "C" buffer_head *bh_page_next(buffer_head *bh) {
    buffer_head *next = bh->b_next_in_page;
    if (next == page_buffers(bh->b_home_page) || !buffer_mapped(next) ||
        next->b_blocknr != bh->b_blocknr + 1)
        return nullptr;
    get_bh(next);
    return next;
}
EXPORT_KSYM(bh_page_next);

// A block device's page with a reference, as find_get_page takes it, the
// trees of one and two levels that a device's cache mostly has walked in
// line; any other height, and a slot that moved under the look-up, through
// find_get_page.
static __always_inline page *bdev_find_get_page(address_space *mapping, unsigned long index) {
    rcu_read_lock();
    unsigned long top = (unsigned long)rcu_dereference(mapping->page_tree.rnode);
    radix_tree_node *node = (radix_tree_node *)(top & ~RADIX_TREE_INDIRECT_PTR);
    void **slot;
    page *p;
    if (unlikely(!(top & RADIX_TREE_INDIRECT_PTR)))
        goto call;
    if (node->height == 1 && index < RADIX_TREE_MAP_SIZE) {
        slot = &node->slots[index];
    } else if (node->height == 2 && index < RADIX_TREE_MAP_SIZE * RADIX_TREE_MAP_SIZE) {
        node = (radix_tree_node *)rcu_dereference(node->slots[index >> RADIX_TREE_MAP_SHIFT]);
        if (!node)
            goto none;
        slot = &node->slots[index & RADIX_TREE_MAP_MASK];
    } else {
        goto call;
    }
    p = (page *)radix_tree_deref_slot(slot);
    if (!p)
        goto none;
    // A compound page, which a device's cache does not hold, is left to
    // the call, which references its head.
    BUG_ON(in_interrupt());
    if (unlikely((unsigned long)p & RADIX_TREE_INDIRECT_PTR) ||
        unlikely(READ_ONCE(p->flags) & (1UL << pgf_head | 1UL << pgf_tail)) ||
        unlikely(!atomic_inc_not_zero(&p->_count)))
        goto call;
    if (unlikely(p != *slot)) {
        put_page(p);
        goto call;
    }
    rcu_read_unlock();
    return p;
call:
    rcu_read_unlock();
    return find_get_page(mapping, index);
none:
    rcu_read_unlock();
    return nullptr;
}

// The buffer of the block after bh's, in bh's page or the device page after
// it, found without the lookup LRU, which a walk over more blocks than it
// holds would only churn; none when it is not cached.
extern "C" buffer_head *bh_next_block(buffer_head *bh) {
    buffer_head *next = bh->b_next_in_page;
    if (next != page_buffers(bh->b_home_page))
        return bh_page_next(bh);
    // bh is the last of its page, so the block after it starts the device
    // page after, whose first buffer holds it when that page's are mapped.
    inode *bd_inode = bh->b_dev->bd_host_inode;
    address_space *mapping = bd_inode->i_mapping;
    const u64 block = bh->b_blocknr + 1;
    page *p = bdev_find_get_page(mapping, bh->b_home_page->index + 1);
    if (!p)
        return nullptr;
    // Buffers leave a page only under its lock: with it, the ring's first
    // buffer is read and referenced with no private lock. A page locked
    // already, as for its I/O, is looked at under the private lock.
    if (likely(!test_and_set_bit(pgf_locked, &p->flags))) {
        if (likely(page_has_private(p))) {
            buffer_head *head = page_buffers(p);
            if (likely(buffer_mapped(head) && head->b_blocknr == block)) {
                get_bh(head);
                // The cache holds the page too: the reference dropped is
                // not the last.
                unlock_page_release_inline(p);
                mark_page_accessed_if_needed(p);
                return head;
            }
        }
        unlock_page(p);
    }
    next = find_block_in_page(bd_inode, p, block);
    if (next)
        mark_page_accessed_if_needed(p);
    return next;
}
EXPORT_KSYM(bh_next_block);

// Maps the unmapped buffers of a device page whose first block is block.
static void init_page_buffers(page *p, block_device *bdev, u64 block, unsigned size) {
    buffer_head *head = page_buffers(p), *bh = head;
    bool uptodate = PageUptodate(p);
    do {
        if (!buffer_mapped(bh)) {
            init_buffer(bh, nullptr, nullptr);
            bh->b_dev = bdev;
            bh->b_blocknr = block;
            if (uptodate)
                set_buffer_uptodate(bh);
            set_buffer_mapped(bh);
        }
        block++;
        bh = bh->b_next_in_page;
    } while (bh != head);
}

enum grow_result { GROW_OK = 1, GROW_NOMEM = 0, GROW_RANGE = -1 };

static grow_result grow_buffers(block_device *bdev, u64 block, unsigned size) {
    int sizebits = 0;
    while ((size << sizebits) < PAGE_SIZE)
        sizebits++;
    u64 index64 = block >> sizebits;
    if (index64 >> 32) {
        char b[BDEVNAME_SIZE];
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", "grow_buffers",
               (unsigned long long)block, bdevname(bdev, b));
        return GROW_RANGE;
    }
    unsigned long index = (unsigned long)index64;
    u64 first = (u64)index << sizebits;
    address_space *mapping = bdev_mapping(bdev);
    page *p = find_or_create_page(mapping, index, (mapping_gfp_mask(mapping) & ~__GFP_FS) | __GFP_MOVABLE);
    if (!p)
        return GROW_NOMEM;
    BUG_ON(!PageLocked(p));
    grow_result ret = GROW_OK;
    if (page_has_private(p) && page_buffers(p)->b_size == size) {
        init_page_buffers(p, bdev, first, size);
    } else {
        buffer_head *bh = nullptr;
        if ((!page_has_private(p) || try_to_free_buffers(p)) && (bh = alloc_page_buffers(p, size, 0))) {
            spin_guard g(&mapping->private_lock);
            close_ring(bh);
            attach_page_buffers(p, bh);
            init_page_buffers(p, bdev, first, size);
        } else {
            ret = GROW_NOMEM;
        }
    }
    unlock_page_release(p);
    return ret;
}

extern "C" __noinline buffer_head *__getblk_slow(block_device *bdev, u64 block, unsigned size) {
    // The look-up's second half, in the device's page, before the size is
    // validated: a cached block needs no more.
    buffer_head *bh = find_get_block_miss(bdev, block);
    if (bh)
        return bh;
    unsigned lbs = queue_logical_block_size(bdev_get_queue(bdev));
    if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE) {
        printk(KERN_ERR "getblk(): invalid block size %d requested\n", (int)size);
        printk(KERN_ERR "logical block size: %d\n", (int)lbs);
        dump_stack();
        return nullptr;
    }
    for (;;) {
        bh = find_get_block_miss(bdev, block);
        if (bh)
            return bh;
        grow_result r = grow_buffers(bdev, block, size);
        if (r == GROW_RANGE)
            return nullptr;
        if (r == GROW_NOMEM)
            buffer_memory_relief();
    }
}

// A leaf, as __find_get_block.
extern "C" __noinline buffer_head *__getblk(block_device *bdev, u64 block, unsigned size) {
    return lookup_bh_lru(
        bdev, block, size, [](buffer_head *bh) __attribute__((always_inline)) { return lru_hit(bh); },
        [=]() __attribute__((always_inline)) -> buffer_head * {
            BH_LRU_MISS_BRANCH(__getblk_slow, bdev, block, size);
        });
}
EXPORT_KSYM(__getblk);

extern "C" __noinline __attribute__((cold)) void brelse_free_buffer(void) {
    printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
    WARN_ON(1);
}

// A leaf: the usual release makes no call and keeps no frame.
extern "C" __noinline void __brelse(buffer_head *bh) {
    if (likely(atomic_read(&bh->b_refs))) {
        put_bh(bh);
        return;
    }
    LEAF_GO(brelse_free_buffer);
}
EXPORT_KSYM(__brelse);

extern "C" void __bforget(buffer_head *bh) {
    clear_buffer_dirty(bh);
    if (bh->b_assoc_owner) {
        address_space *buffer_mapping = bh->b_home_page->mapping;
        spin_guard g(&buffer_mapping->private_lock);
        list_del_init(&bh->b_assoc_link);
        bh->b_assoc_owner = nullptr;
    }
    __brelse(bh);
}
EXPORT_KSYM(__bforget);

extern "C" buffer_head *__bread(block_device *bdev, u64 block, unsigned size) {
    buffer_head *bh = __getblk(bdev, block, size);
    if (!bh || buffer_uptodate(bh))
        return bh;
    return __bread_fill(bh);
}
EXPORT_KSYM(__bread);

extern "C" buffer_head *__bread_fill(buffer_head *bh) {
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    if (bh_read_locked(bh) == 0)
        return bh;
    brelse(bh);
    return nullptr;
}
EXPORT_KSYM(__bread_fill);

extern "C" void __breadahead(block_device *bdev, u64 block, unsigned size) {
    buffer_head *bh = __getblk(bdev, block, size);
    if (bh) {
        ll_rw_block(IOF_AHEAD, 1, &bh);
        brelse(bh);
    }
}
EXPORT_KSYM(__breadahead);

// Maintenance.

static void unmap_old_buffer(buffer_head *old) {
    clear_buffer_dirty(old);
    wait_on_buffer(old);
    clear_buffer_req(old);
    __brelse(old);
}

extern "C" void unmap_underlying_metadata(block_device *bdev, u64 block) {
    buffer_head *old = __find_get_block_slow(bdev, block);
    if (old)
        unmap_old_buffer(old);
}
EXPORT_KSYM(unmap_underlying_metadata);

// The device page a pass over one page's new blocks last found not
// cached, as its device and the blocks it holds from first: the next block
// in the same device page needs no lookup of its own.
struct unmap_pass {
    block_device *bdev = nullptr;
    u64 first = 0;
    u32 blocks = 0;
};

// unmap_underlying_page's page found in the tree: taken with its reference
// and the block's old buffer, if any, unmapped; all ones, or, gone
// meanwhile, the page's first block.
static __noinline u64 unmap_underlying_cached(inode *bd_inode, unsigned long index, u64 block) {
    const unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
    page *p = find_get_page(bd_inode->i_mapping, index);
    if (!p)
        return (u64)index << shift;
    buffer_head *old = find_block_in_page(bd_inode, p, block);
    if (old)
        unmap_old_buffer(old);
    return ~0ull;
}

// The index of the device page holding block, which fits in a word, with
// shift (0 to 3) the device's blocks to a page in bits: the low word
// shifted down and the high word's bits shifted in (by 1 and then 31 -
// shift, so that a shift of 0 takes none).
static inline unsigned long device_page_of(u64 block, unsigned shift) {
    return (unsigned long)((u32)block >> shift | ((u32)(block >> 32) << 1) << (31 - shift));
}

// The first block of the device page holding block when that page is not
// cached, else all ones, with the block's old buffer, if any, unmapped.
// A new block most often has no cached page: the tree is probed in line,
// and the page taken with its reference only when one is there.
__attribute__((always_inline)) static inline u64 unmap_underlying_page(block_device *bdev, u64 block) {
    inode *bd_inode = bdev->bd_host_inode;
    const unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
    const unsigned long index = device_page_of(block, shift);
    rcu_read_lock();
    void *there = radix_tree_lookup(&bd_inode->i_mapping->page_tree, index);
    rcu_read_unlock();
    if (likely(!there))
        return (u64)index << shift;
    return unmap_underlying_cached(bd_inode, index, block);
}

// The blocks from first to last that device page index holds, the page
// found in the tree: each one's old buffer, if any, unmapped.
static __noinline void unmap_underlying_cached_run(inode *bd_inode, unsigned long index, u64 first, u64 last) {
    const unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
    const u64 start = (u64)index << shift, stop = start + (1u << shift) - 1;
    for (u64 b = max(first, start), end = min(last, stop); b <= end; b++)
        unmap_underlying_cached(bd_inode, index, b);
}

// unmap_underlying_metadata for each of the n new blocks from first, as a
// page's run answered whole: each device page the run spans probed in the
// tree once, in line, and searched for the run's old buffers only when it
// is there.
__attribute__((always_inline)) static inline void unmap_underlying_run(block_device *bdev, u64 first, unsigned n) {
    inode *bd_inode = bdev->bd_host_inode;
    const unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
    const u64 last = first + n - 1;
    unsigned long index = device_page_of(first, shift);
    const unsigned long end = device_page_of(last, shift);
    for (;;) {
        rcu_read_lock();
        void *there = radix_tree_lookup(&bd_inode->i_mapping->page_tree, index);
        rcu_read_unlock();
        if (unlikely(there))
            unmap_underlying_cached_run(bd_inode, index, first, last);
        if (index == end)
            return;
        index++;
    }
}

// unmap_underlying_run of a page's run of new blocks of 1 << bits bytes,
// bits below the page's: a run starting a device page of blocks the same
// size, as a volume's data laid out in pages gives, lies in that one page,
// probed once with no bound to reckon.
__attribute__((always_inline)) static inline void unmap_underlying_page_run(block_device *bdev, u64 first,
                                                                           unsigned bits) {
    inode *bd_inode = bdev->bd_host_inode;
    const unsigned blocks = PAGE_SIZE >> bits;
    if (unlikely(bd_inode->i_blkbits != bits || ((u32)first & (blocks - 1)))) {
        unmap_underlying_run(bdev, first, blocks);
        return;
    }
    const unsigned shift = PAGE_SHIFT - bits;
    // The index in a word, as unmap_underlying_run makes it; shift is 1 to 3.
    const unsigned long index = (unsigned long)((u32)first >> shift | (u32)(first >> 32) << (32 - shift));
    rcu_read_lock();
    void *there = radix_tree_lookup(&bd_inode->i_mapping->page_tree, index);
    rcu_read_unlock();
    if (unlikely(there))
        unmap_underlying_cached_run(bd_inode, index, first, first + blocks - 1);
}

// A block of the device page the pass last found uncached is passed over
// in line, with no call; the pass stays in registers.
__attribute__((always_inline)) static inline void unmap_underlying_in_pass(unmap_pass *pass, block_device *bdev,
                                                                          u64 block) {
    if (bdev == pass->bdev && block - pass->first < pass->blocks)
        return;
    u64 first = unmap_underlying_page(bdev, block);
    if (first != ~0ull) {
        pass->bdev = bdev;
        pass->first = first;
        pass->blocks = 1u << (PAGE_SHIFT - bdev->bd_host_inode->i_blkbits);
    }
}

// The blocks after block that the pass's uncached device page holds: none
// when that page does not hold block.
__attribute__((always_inline)) static inline u32 unmap_pass_after(const unmap_pass *pass, block_device *bdev,
                                                                  u64 block) {
    u64 off = block - pass->first;
    return bdev == pass->bdev && off < pass->blocks ? pass->blocks - 1 - (u32)off : 0;
}

extern "C" void invalidate_bdev(block_device *bdev) {
    address_space *mapping = bdev_mapping(bdev);
    if (!mapping->nrpages)
        return;
    invalidate_bh_lrus();
    invalidate_mapping_pages(mapping, 0, ~0UL);
}
EXPORT_KSYM(invalidate_bdev);

// The obsolete bdflush call: root only, a warning for the first five.
extern "C" long sys_bdflush(int func, long data) {
    static int msg_count;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    if (msg_count < 5) {
        msg_count++;
        printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
        printk(KERN_INFO "Fix your initscripts?\n");
    }
    if (func == 1)
        do_exit(0);
    return 0;
}

static int __init buffer_head_cache_setup(void) {
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                  CACHE_RECLAIM_ACCOUNT | CACHE_PANIC | CACHE_MEM_SPREAD, bh_slot_ctor);
    // page_buffers_made takes a head off the list after storing its fields.
    BUG_ON(bh_cachep->cpu.offset < sizeof(buffer_head));
    // 10% of the buffer-capable pages, 64 heads a page.
    unsigned long pages = nr_free_buffer_pages();
    bh_count_limit = (long)(pages * 10 / 100) * 64;
    return 0;
}
core_initcall(buffer_head_cache_setup);

kmem_cache *buffer_head_cache(void) { return bh_cachep; }

// Block-based page I/O: the page operations of files whose data lives in
// device blocks, each page carrying one buffer per block, mapped through
// the file system's get_block.

static inline bool PageMappedToDisk(const page *p) { return page_flag(p, pgf_mapped_to_disk); }
static inline void SetPageMappedToDisk(page *p) { set_bit(pgf_mapped_to_disk, &p->flags); }

static inline void page_ensure_buffers(page *p, unsigned blocksize, unsigned long bits) {
    if (!page_has_private(p))
        create_empty_buffers(p, blocksize, bits);
}

// The first file block of a page.
static inline u64 page_first_block(const page *p, const inode *ino) {
    return (u64)p->index << (PAGE_SHIFT - ino->i_blkbits);
}

static inline int map_one_block(get_block_t *get_block, inode *ino, u64 block, buffer_head *bh, int create) {
    int err = get_block(ino, block, bh, create);
    WARN_ON(bh->b_size != 1u << ino->i_blkbits);
    return err;
}

extern "C" int block_read_full_page(page *p, get_block_t *get_block) {
    inode *ino = p->mapping->host;
    BUG_ON(!PageLocked(p));
    unsigned blocksize = 1u << ino->i_blkbits;
    page_ensure_buffers(p, blocksize, 0);
    buffer_head *head = page_buffers(p), *bh = head;
    u64 iblock = page_first_block(p, ino);
    u64 lblock = ((u64)i_size_read(ino) + blocksize - 1) >> ino->i_blkbits;
    buffer_head *arr[MAX_BUF_PER_PAGE];
    int nr = 0;
    bool fully_mapped = true;
    do {
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = false;
            if (iblock < lblock) {
                err = map_one_block(get_block, ino, iblock, bh, 0);
                if (err)
                    SetPageError(p);
            }
            if (!buffer_mapped(bh)) {
                zero_user(p, (unsigned)((unsigned long)bh->b_addr & ~PAGE_MASK), blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                continue;
            }
            // The file system may have filled it already.
            if (buffer_uptodate(bh))
                continue;
        }
        arr[nr++] = bh;
    } while (iblock++, (bh = bh->b_next_in_page) != head);

    if (fully_mapped)
        SetPageMappedToDisk(p);
    if (!nr) {
        if (!PageError(p))
            SetPageUptodate(p);
        unlock_page(p);
        return 0;
    }
    // Every read goes out before the first can complete the page.
    for (int i = 0; i < nr; i++) {
        lock_buffer(arr[i]);
        arr[i]->b_done = bh_async_read_done;
        set_buffer_async_read(arr[i]);
    }
    for (int i = 0; i < nr; i++) {
        if (buffer_uptodate(arr[i]))
            bh_async_read_done(arr[i], 1);
        else
            submit_bh(0, arr[i]);
    }
    return 0;
}
EXPORT_KSYM(block_read_full_page);

// Puts the page under write-back and submits its buffers marked for
// asynchronous writing (cleaning them first when asked), then unlocks it;
// the next link is read before each submission, whose completion may end
// the page's write-back. The usual pass, which cleans nothing, submits in
// line.
// unlock_page in line, the lock asserted on the bits its update found.
static __always_inline void unlock_page_in_line(page *p) {
    unsigned long old = __atomic_andc_bits(1UL << pgf_locked, &p->flags);
    BUG_ON(!(old & 1UL << pgf_locked));
    if (unlikely(__atomic_load_n(&page_waiters, __ATOMIC_RELAXED)))
        wake_up_page_waiters(p, pgf_locked);
}

template <bool clean> static void submit_page_writes(page *p, buffer_head *head, u32 rw) {
    int nr_underway = 0;
    if (clean)
        test_set_page_writeback(p);
    else
        writeback_test_set(p);
    buffer_head *bh = head;
    do {
        buffer_head *next = bh->b_next_in_page;
        if (buffer_async_write(bh)) {
            if (clean) {
                clear_buffer_dirty(bh);
                submit_bh(rw, bh);
            } else {
                submit_bh_in_line(rw, bh);
            }
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page_in_line(p);
    if (!nr_underway)
        end_page_writeback(p);
}

// lock_buffer_for_write's buffer found locked by another holder: waited
// for, or the page handed back when the request may not block.
static __noinline void lock_held_buffer_for_write(buffer_head *bh, writeback_request *wbc, page *p,
                                                  bh_end_io_t *handler) {
    if (wbc->sync_mode != WB_SYNC_NONE || !(wbc->flags & WB_NONBLOCKING)) {
        lock_buffer(bh);
    } else if (!trylock_buffer(bh)) {
        redirty_page_for_writepage(wbc, p);
        return;
    }
    if (test_clear_buffer_dirty(bh)) {
        bh->b_done = handler;
        set_buffer_async_write(bh);
    } else {
        unlock_buffer(bh);
    }
}

// A mapped buffer locked for the page's write-out and, when it was dirty,
// cleaned and marked for asynchronous writing with the handler. An
// unlocked dirty buffer takes all three in one update; a clean one, which
// would be locked and unlocked at once, is left as it is. No barrier after
// the lock: one processor sees its own accesses in program order, and the
// asm keeps the compiler's.
static inline void lock_buffer_for_write(buffer_head *bh, writeback_request *wbc, page *p, bh_end_io_t *handler) {
    constexpr u32 locked = 1u << BHS_LOCKED, dirty = 1u << BHS_DIRTY;
    static_assert(BHS_ASYNC_WRITE < 16 && BHS_LOCKED < 16 && BHS_DIRTY < 16);
    u32 old, tmp;
    __asm__ volatile("1:	lwarx	%0,0,%2\n"
                     "	andi.	%1,%0,%3\n"
                     "	cmpwi	%1,%4\n"
                     "	bne-	2f\n"
                     "	xori	%1,%0,%3\n"
                     "	ori	%1,%1,%5\n"
                     "	stwcx.	%1,0,%2\n"
                     "	bne-	1b\n"
                     "2:"
                     : "=&r"(old), "=&r"(tmp)
                     : "r"(&bh->b_state), "i"(locked | dirty), "i"(dirty), "i"(1u << BHS_ASYNC_WRITE)
                     : "cc", "memory");
    if ((old & (locked | dirty)) == dirty) {
        bh->b_done = handler;
        return;
    }
    if (old & locked)
        lock_held_buffer_for_write(bh, wbc, p, handler);
}

// Writes the locked page's dirty buffers, one bio each. inside: the page
// lies wholly below the end of the file, so no block of it is past the
// last.
static __always_inline int write_page_buffers_in_line(inode *ino, page *p, get_block_t *get_block,
                                                      writeback_request *wbc, bh_end_io_t *handler, bool inside) {
    BUG_ON(!PageLocked(p));
    unsigned blocksize = 1u << ino->i_blkbits;
    int err = 0;
    page_ensure_buffers(p, blocksize, (1u << BHS_DIRTY) | (1u << BHS_UPTODATE));

    buffer_head *head = page_buffers(p), *bh = head;
    // The ring must be whole before anything is written. On the way: does
    // a dirty buffer need its block, unmapped or delayed?
    bool to_map = false;
    do {
        if (!bh || !bh->b_next_in_page) {
            printk(KERN_ERR "%s: buffer head is NULL. Lost page.\n", "__block_write_full_page");
            SetPageError(p);
            test_set_page_writeback(p);
            // The broken ring and its page reference are left as they are.
            clear_bit(pgf_private, &p->flags);
            p->private_data = 0;
            unlock_page(p);
            end_page_writeback(p);
            return -EIO;
        }
        u32 state = bh->b_state;
        if ((state & (1u << BHS_MAPPED | 1u << BHS_DELAYED)) != 1u << BHS_MAPPED && (state & 1u << BHS_DIRTY))
            to_map = true;
        bh = bh->b_next_in_page;
    } while (bh != head);

    if (to_map || !inside) {
        u64 last_block = ((u64)i_size_read(ino) - 1) >> ino->i_blkbits;
        u64 block = page_first_block(p, ino);
        do {
            if (block > last_block) {
                clear_buffer_dirty(bh);
                set_buffer_uptodate(bh);
            } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
                err = map_one_block(get_block, ino, block, bh, 1);
                if (err)
                    goto recover;
                clear_buffer_delay(bh);
                if (buffer_new(bh)) {
                    clear_buffer_new(bh);
                    unmap_underlying_metadata(bh->b_dev, bh->b_blocknr);
                }
            }
            bh = bh->b_next_in_page;
            block++;
        } while (bh != head);
    }

    {
        do {
            if (buffer_mapped(bh))
                lock_buffer_for_write(bh, wbc, p, handler);
        } while ((bh = bh->b_next_in_page) != head);
    }

    BUG_ON(PageWriteback(p));
    submit_page_writes<false>(p, head, wbc->sync_mode == WB_SYNC_ALL ? 1089 : IOF_WRITE);
    return 0;

recover:
    // Write what was already mapped; the rest stays lost to this pass.
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
            lock_buffer(bh);
            bh->b_done = handler;
            set_buffer_async_write(bh);
        } else {
            clear_buffer_dirty(bh);
        }
    } while ((bh = bh->b_next_in_page) != head);
    SetPageError(p);
    BUG_ON(PageWriteback(p));
    mapping_set_error(p->mapping, err);
    submit_page_writes<true>(p, head, wbc->sync_mode == WB_SYNC_ALL ? 1089 : IOF_WRITE);
    return err;
}

static __noinline int write_page_buffers(inode *ino, page *p, get_block_t *get_block, writeback_request *wbc,
                                         bh_end_io_t *handler, bool inside) {
    return write_page_buffers_in_line(ino, p, get_block, wbc, handler, inside);
}

// The page's index against the end of the file's: below it, the page is
// wholly inside the file.
static inline bool page_inside_file(const inode *ino, const page *p) {
    return p->index < (unsigned long)(i_size_read(ino) >> PAGE_SHIFT);
}

extern "C" int __block_write_full_page(inode *ino, page *p, get_block_t *get_block, writeback_request *wbc,
                                       bh_end_io_t *handler) {
    return write_page_buffers(ino, p, get_block, wbc, handler, page_inside_file(ino, p));
}
EXPORT_KSYM(__block_write_full_page);

// A page at or past the end of the file: 1 when it lies wholly beyond
// (the caller drops it), else 0 with the part past the end zeroed.
static int page_past_eof(inode *ino, page *p) {
    loff_t size = i_size_read(ino);
    unsigned long end_index = (unsigned long)(size >> PAGE_SHIFT);
    if (p->index < end_index)
        return 0;
    unsigned offset = (unsigned)size & ~PAGE_MASK;
    if (p->index >= end_index + 1 || !offset)
        return 1;
    zero_user_segments(p, offset, PAGE_SIZE, 0, 0);
    return 0;
}

static __always_inline int write_full_page(page *p, get_block_t *get_block, writeback_request *wbc,
                                           bh_end_io_t *handler, bool in_line) {
    inode *ino = p->mapping->host;
    // The usual page, wholly inside the file, takes one test.
    if (page_inside_file(ino, p)) {
        if (in_line)
            return write_page_buffers_in_line(ino, p, get_block, wbc, handler, true);
        return write_page_buffers(ino, p, get_block, wbc, handler, true);
    }
    if (page_past_eof(ino, p)) {
        void (*inv)(page *, unsigned long) = p->mapping->a_ops->invalidatepage;
        (inv ? inv : block_invalidatepage)(p, 0);
        unlock_page(p);
        return 0;
    }
    return write_page_buffers(ino, p, get_block, wbc, handler, false);
}

extern "C" int block_write_full_page_endio(page *p, get_block_t *get_block, writeback_request *wbc,
                                           bh_end_io_t *handler) {
    return write_full_page(p, get_block, wbc, handler, false);
}
EXPORT_KSYM(block_write_full_page_endio);

// The file systems' write-out of a page, its usual page's work in line.
extern "C" int block_write_full_page(page *p, get_block_t *get_block, writeback_request *wbc) {
    return write_full_page(p, get_block, wbc, end_buffer_async_write, true);
}
EXPORT_KSYM(block_write_full_page);

// A page's first head, mapped and new, with the heads made by this write's
// write_begin (prepare_page_made_run), each after the first made in the
// state the commit of the whole page leaves (made_run_state) with no other
// bit: the page's lock, held since, keeps their state, and no one looks at
// them but the write. Taken off by the commit, which then leaves those
// heads as they are, or by page_zero_new_buffers on a short copy or a
// failure, which makes them mapped and new first. Above the journal's bits.
constexpr int BHS_MADE_RUN = 31;
constexpr u32 made_run_state = 1u << BHS_MAPPED | 1u << BHS_UPTODATE | 1u << BHS_DIRTY;

// The first of heads made in made_run_state: mapped and new with the sign,
// and extra (bits get_block gave it). The page, not up to date and with no
// buffers till now, is not dirty (attach_new_page_buffers).
static inline void made_run_mark_first(buffer_head *head, u32 extra) {
    head->b_state = 1u << BHS_MAPPED | 1u << BHS_NEW | 1u << BHS_MADE_RUN | extra;
}

extern "C" void page_zero_new_buffers(page *p, unsigned from, unsigned to) {
    BUG_ON(!PageLocked(p));
    if (!page_has_private(p))
        return;
    buffer_head *head = page_buffers(p), *bh = head;
    unsigned block_start = 0;
    if (head->b_state & 1u << BHS_MADE_RUN) {
        // The heads after the first go back to mapped and new.
        for (buffer_head *t = head->b_next_in_page; t != head; t = t->b_next_in_page)
            WRITE_ONCE(t->b_state, 1u << BHS_MAPPED | 1u << BHS_NEW);
        __atomic_fetch_and(&head->b_state, ~(1u << BHS_MADE_RUN), __ATOMIC_RELAXED);
    }
    do {
        unsigned block_end = block_start + bh->b_size;
        if (buffer_new(bh) && block_end > from && block_start < to) {
            if (!PageUptodate(p)) {
                unsigned start = max(from, block_start), end = min(to, block_end);
                zero_user(p, start, end - start);
                set_buffer_uptodate(bh);
            }
            clear_buffer_new(bh);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
    } while ((bh = bh->b_next_in_page) != head);
}
EXPORT_KSYM(page_zero_new_buffers);

// A new run of got blocks get_block answered at bh, on a page not read in:
// its device pages tested, and each buffer after bh mapped and marked new
// in one update, the blocks the pass knows uncached passed over by a count.
// The page's lock keeps the buffers' state. The run's last buffer.
__attribute__((always_inline)) static inline buffer_head *map_new_run(buffer_head *bh, unsigned got,
                                                                     unmap_pass *pass) {
    block_device *dev = bh->b_dev;
    u64 next = bh->b_blocknr;
    unmap_underlying_in_pass(pass, dev, next);
    u32 known = unmap_pass_after(pass, dev, next);
    static_assert(sizeof(unsigned long) == sizeof(bh->b_state));
    auto map_next = [&] {
        bh = bh->b_next_in_page;
        bh->b_dev = dev;
        bh->b_blocknr = ++next;
        __atomic_or_bits(1u << BHS_MAPPED | 1u << BHS_NEW, (volatile unsigned long *)&bh->b_state);
    };
    for (unsigned left = got - 1; left;) {
        unsigned k = min(left, known);
        left -= k;
        known -= k;
        while (k--)
            map_next();
        if (!left)
            break;
        // The first block of another device page: tested.
        left--;
        map_next();
        unmap_underlying_in_pass(pass, dev, next);
        known = unmap_pass_after(pass, dev, next);
    }
    return bh;
}

// get_block asked for the run of unmapped buffers from bh to the page's
// end, as b_size says: the count it mapped, at least 1, with bh's size put
// back to one block. Whole, the page's buffers were all made unmapped in
// this pass and bh is the first: the run is the page, with no count.
static inline unsigned map_block_run(get_block_t *get_block, inode *ino, u64 block, buffer_head *bh,
                                     buffer_head *head, int *err, bool whole) {
    unsigned left = 1;
    if (whole)
        left = PAGE_SIZE >> ino->i_blkbits;
    else
        for (buffer_head *n = bh->b_next_in_page; n != head && !buffer_mapped(n); n = n->b_next_in_page)
            left++;
    bh->b_size = left << ino->i_blkbits;
    *err = get_block(ino, block, bh, 1);
    unsigned got = buffer_mapped(bh) ? bh->b_size >> ino->i_blkbits : 1;
    bh->b_size = 1u << ino->i_blkbits;
    return got < 1 ? 1 : got > left ? left : got;
}

// The buffers' pass of prepare_page_blocks. Whole is a page written whole:
// no buffer lies outside the write or is zeroed or read around it, and the
// pass keeps no range. Runs, with Whole, asks get_block for the page's
// unmapped blocks at once, and maps the buffers after the first from the
// run it answers, each new when the first is. first_run: the first buffer
// is mapped already, by get_block asked for the page, with the count of
// the run it answered.
template <bool Whole, bool Runs = false>
__attribute__((always_inline)) static inline int prepare_page_pass(inode *ino, page *p, unsigned from,
                                                                   unsigned to, get_block_t *get_block,
                                                                   unsigned first_run = 0) {
    static_assert(Whole || !Runs, "runs are mapped for pages written whole");
    unsigned blocksize = 1u << ino->i_blkbits;
    buffer_head *head = page_buffers(p), *bh = head;
    u64 block = page_first_block(p, ino);
    buffer_head *wait[2];
    int nwait = 0, err = 0;
    unsigned block_start = 0;
    unmap_pass pass;
    unsigned run_left = 0;
    u64 run_next = 0;
    u32 run_bits = 0;
    block_device *run_dev = nullptr;
    if (Runs && first_run) {
        run_left = first_run;
        run_next = bh->b_blocknr;
        run_dev = bh->b_dev;
        run_bits = bh->b_state & (1u << BHS_MAPPED | 1u << BHS_NEW);
    }
    do {
        unsigned block_end = block_start + blocksize;
        if (!Whole && (block_end <= from || block_start >= to)) {
            if (PageUptodate(p) && !buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        // Mapped new in this pass, by get_block or from the run it answered.
        bool fresh = false;
        if (Runs && run_left) {
            // A buffer of the run get_block answered: unmapped when the run
            // was counted, and so still under the page's lock. Mapped, and
            // new only as the run is, in one update.
            run_left--;
            bh->b_dev = run_dev;
            bh->b_blocknr = run_next++;
            static_assert(sizeof(unsigned long) == sizeof(bh->b_state));
            __atomic_or_andc_bits(run_bits, run_bits & 1u << BHS_NEW ? 0 : 1u << BHS_NEW,
                                  (volatile unsigned long *)&bh->b_state);
            fresh = run_bits & 1u << BHS_NEW;
        } else {
            // Only the page's locker marks a buffer new.
            if (buffer_new(bh))
                clear_buffer_new(bh);
            if (!buffer_mapped(bh)) {
                if (Runs) {
                    unsigned got = map_block_run(get_block, ino, block, bh, head, &err, false);
                    if (err)
                        break;
                    if (got > 1 && buffer_new(bh) && !PageUptodate(p)) {
                        // A new run on a page not read in: mapped in a
                        // loop of its own.
                        bh = map_new_run(bh, got, &pass);
                        block += got - 1;
                        block_start += (got - 1) * blocksize;
                        continue;
                    }
                    run_left = got - 1;
                    run_next = bh->b_blocknr + 1;
                    run_dev = bh->b_dev;
                    run_bits = 1u << BHS_MAPPED | (buffer_new(bh) ? 1u << BHS_NEW : 0);
                } else {
                    err = map_one_block(get_block, ino, block, bh, 1);
                    if (err)
                        break;
                }
                fresh = buffer_new(bh);
            }
        }
        if (fresh) {
            unmap_underlying_in_pass(&pass, bh->b_dev, bh->b_blocknr);
            if (PageUptodate(p)) {
                clear_buffer_new(bh);
                set_buffer_uptodate(bh);
                mark_buffer_dirty(bh);
                continue;
            }
            if (!Whole && (block_end > to || block_start < from))
                zero_user_segments(p, to, block_end, block_start, from);
            continue;
        }
        if (PageUptodate(p)) {
            if (!buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        if (!Whole && !buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            ll_rw_block(0, 1, &bh);
            wait[nwait++] = bh;
        }
    } while (block++, block_start += blocksize, (bh = bh->b_next_in_page) != head);

    for (int i = 0; i < nwait; i++) {
        wait_on_buffer(wait[i]);
        if (!buffer_uptodate(wait[i]))
            err = -EIO;
    }
    if (err)
        page_zero_new_buffers(p, from, to);
    return err;
}

// prepare_page_pass for a page of one block written whole: no run, no
// range, no read. Made: bh was made for this write, neither mapped nor new.
template <bool Made = false>
__attribute__((always_inline)) static inline int prepare_page_one(inode *ino, page *p, get_block_t *get_block,
                                                                  buffer_head *bh) {
    // Only the page's locker marks a buffer new.
    if (!Made && buffer_new(bh))
        clear_buffer_new(bh);
    if (Made || !buffer_mapped(bh)) {
        int err = map_one_block(get_block, ino, p->index, bh, 1);
        if (err) {
            page_zero_new_buffers(p, 0, PAGE_SIZE);
            return err;
        }
        if (buffer_new(bh)) {
            unmap_underlying_page(bh->b_dev, bh->b_blocknr);
            if (PageUptodate(p)) {
                clear_buffer_new(bh);
                set_buffer_uptodate(bh);
                mark_buffer_dirty(bh);
            }
            return 0;
        }
    }
    if (PageUptodate(p) && !buffer_uptodate(bh))
        set_buffer_uptodate(bh);
    return 0;
}

// prepare_page_pass for a page written whole with no buffers yet, with
// runs: get_block asked for the page's blocks at once before the heads are
// made. All of them answered new on a page not read in, the usual growth,
// the heads are made mapped and new, and the run's device pages tested;
// any other answer goes through the pass from the run the first buffer
// took. Out of line after a map_page, so that its caller keeps nothing for
// it across that call.
static __noinline int prepare_page_asked_run(inode *ino, page *p, get_block_t *get_block) {
    const unsigned bits = ino->i_blkbits, blocks = PAGE_SIZE >> bits;
    const unsigned shift = PAGE_SHIFT - bits;
    const u64 first = (u64)(p->index >> (32 - shift)) << 32 | (u32)(p->index << shift);
    buffer_head ask;
    ask.b_state = 0;
    ask.b_home_page = p;
    ask.b_blocknr = ~0ull;
    ask.b_dev = nullptr;
    ask.b_size = PAGE_SIZE;
    int err = get_block(ino, first, &ask, 1);
    // Mapped and new for the page's blocks at once: its size answered
    // whole, as a count of blocks at least the page's.
    constexpr u32 mapped_new = 1u << BHS_MAPPED | 1u << BHS_NEW;
    if (likely(!err && (ask.b_state & mapped_new) == mapped_new && ask.b_size >= PAGE_SIZE &&
               !PageUptodate(p))) {
        block_device *dev = ask.b_dev;
        buffer_head *head = attach_new_page_buffers(p, 1u << bits, made_run_state, dev,
                                                    ask.b_blocknr + blocks - 1, 1);
        // Any other bit get_block gave the first, and the commit's sign; its
        // heads are no one else's yet.
        made_run_mark_first(head, ask.b_state);
        unmap_underlying_page_run(dev, ask.b_blocknr, bits);
        return 0;
    }
    buffer_head *bh = attach_empty_buffers(p, 1u << bits, 0);
    bh->b_dev = ask.b_dev;
    bh->b_blocknr = ask.b_blocknr;
    bh->b_state |= ask.b_state;
    if (unlikely(err)) {
        page_zero_new_buffers(p, 0, PAGE_SIZE);
        return err;
    }
    unsigned got = buffer_mapped(&ask) ? ask.b_size >> bits : 1;
    return prepare_page_pass<true, true>(ino, p, 0, PAGE_SIZE, get_block, got < 1 ? 1 : min(got, blocks));
}

// The page's blocks as prepare_page_asked_run makes them, or, when the
// file system has map_page, as it maps a page not read in first, with no
// buffer head to answer in.
__attribute__((always_inline)) static inline int prepare_page_made_run(inode *ino, page *p,
                                                                       get_block_t *get_block,
                                                                       cont_map_page_t *map_page = nullptr) {
    if (map_page && !PageUptodate(p)) {
        const unsigned bits = ino->i_blkbits, blocks = PAGE_SIZE >> bits;
        // The page's first block: its index shifted by 1 to 3 bits, the
        // block being smaller than the page on this road.
        const unsigned shift = PAGE_SHIFT - bits;
        const u64 first = (u64)(p->index >> (32 - shift)) << 32 | (u32)(p->index << shift);
        const s64 b = map_page(ino, first);
        // A block, below 2^32, has no high word.
        if (likely(!(u32)((u64)b >> 32) && (u32)b)) {
            block_device *dev = ino->i_sb->s_bdev;
            // The device's page tested first, so that nothing of the
            // answer is kept across the heads.
            unmap_underlying_page_run(dev, (u64)b, bits);
            buffer_head *head = attach_new_page_buffers(p, 1u << bits, made_run_state, dev,
                                                        (u64)b + blocks - 1, 1);
            // The commit's sign; its heads are no one else's yet.
            made_run_mark_first(head, 0);
            return 0;
        }
        if (unlikely(b < 0)) {
            attach_empty_buffers(p, 1u << bits, 0);
            page_zero_new_buffers(p, 0, PAGE_SIZE);
            return (int)b;
        }
        BUG_ON(b);
    }
    return prepare_page_asked_run(ino, p, get_block);
}

// Maps the buffers of [from, to) and reads the partial ones at its ends;
// runs: get_block maps as many blocks as b_size asks and says how many in
// it, as the multi-page routines' does.
static int prepare_page_blocks(inode *ino, page *p, unsigned from, unsigned to, get_block_t *get_block,
                               bool runs = false) {
    BUG_ON(!PageLocked(p));
    // A page written whole has its range right.
    const bool whole = from == 0 && to == PAGE_SIZE;
    if (!whole)
        BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
    // In line: a page written for the first time has no buffers yet.
    const bool made = !page_private_bits(p);
    if (made && whole && runs && ino->i_blkbits != PAGE_SHIFT)
        return prepare_page_made_run(ino, p, get_block);
    if (made)
        attach_empty_buffers(p, 1u << ino->i_blkbits, 0);
    if (whole) {
        if (ino->i_blkbits == PAGE_SHIFT)
            return prepare_page_one(ino, p, get_block, page_buffers(p));
        if (runs)
            return prepare_page_pass<true, true>(ino, p, from, to, get_block);
        return prepare_page_pass<true>(ino, p, from, to, get_block);
    }
    return prepare_page_pass<false>(ino, p, from, to, get_block);
}

// A written buffer is made up to date and dirty and loses its new mark in
// one update of its state, with mark_buffer_dirty's barriers; the page,
// locked, stays dirty once its first buffer dirtied it. Whole is a page
// written whole: every buffer is in the write, and one barrier before the
// pass and one after stand for each update's own. Mark_host false is a
// caller that marks the inode with all dirty bits after the pass.
// Mark_uptodate false (Whole only): the caller sets the page's up-to-date
// bit itself, in the update that unlocks it.
template <bool Whole>
__attribute__((always_inline)) static inline void commit_page_pass(inode *ino, page *p, unsigned from, unsigned to,
                                                                   bool mark_host, bool mark_uptodate = true,
                                                                   bool made_left = false) {
    buffer_head *head = page_buffers(p), *bh = head;
    unsigned blocksize = 1u << ino->i_blkbits, block_start = 0;
    bool partial = false, page_dirtied = false;
    constexpr u32 set = 1u << BHS_UPTODATE | 1u << BHS_DIRTY, cleared = 1u << BHS_NEW;
    if constexpr (Whole) {
        // One reservation loop a buffer, in program order after the copy
        // (one processor: no barrier), the first taking off the sign of
        // heads made for this write; once a buffer found clean has dirtied
        // the page, the rest are updated with no test, or, when the first
        // had the sign, were made as the update leaves them (BHS_MADE_RUN):
        // made_left leaves them so, the write end's commit; the others
        // store that state again.
        static_assert(sizeof(unsigned long) == sizeof(bh->b_state));
        u32 old = (u32)__atomic_or_andc_bits(set, cleared | 1u << BHS_MADE_RUN,
                                             (volatile unsigned long *)&bh->b_state);
        for (;;) {
            bh = bh->b_next_in_page;
            if (!(old & 1u << BHS_DIRTY)) {
                // A page with buffers is a file's page: its mapping is its
                // own, none once truncated.
                const unsigned long pf = __atomic_or_bits(1UL << pgf_dirty, &p->flags);
                if (!(pf & 1UL << pgf_dirty))
                    page_tag_dirty_account_inline(p, p->mapping, 0, pf, mark_host, true);
                if (bh == head)
                    break;
                if (old & 1u << BHS_MADE_RUN) {
                    if (!made_left)
                        do
                            WRITE_ONCE(bh->b_state, made_run_state);
                        while ((bh = bh->b_next_in_page) != head);
                } else {
                    do
                        __atomic_or_andc_bits(set, cleared, (volatile unsigned long *)&bh->b_state);
                    while ((bh = bh->b_next_in_page) != head);
                }
                break;
            }
            if (bh == head)
                break;
            old = (u32)__atomic_or_andc_bits(set, cleared, (volatile unsigned long *)&bh->b_state);
        }
        // SetPageUptodate with no barrier: the data and the buffers' state
        // come before it in program order.
        if (mark_uptodate)
            set_bit(pgf_uptodate, &p->flags);
        return;
    }
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
            if (buffer_new(bh))
                clear_buffer_new(bh);
        } else {
            // One reservation loop, in program order after the copy (one
            // processor: no barrier), as for a page written whole.
            u32 old = (u32)__atomic_or_andc_bits(set, cleared, (volatile unsigned long *)&bh->b_state);
            if (!(old & 1u << BHS_DIRTY) && !page_dirtied) {
                page_dirtied = true;
                const unsigned long pf = __atomic_or_bits(1UL << pgf_dirty, &p->flags);
                if (!(pf & 1UL << pgf_dirty))
                    page_tag_dirty_account_inline(p, p->mapping, 0, pf, mark_host, true);
            }
        }
        block_start = block_end;
    } while ((bh = bh->b_next_in_page) != head);
    if (!partial)
        SetPageUptodate(p);
}

// *uptodate_left, when asked: true for a page written whole, whose
// up-to-date bit the caller sets as it unlocks the page. That caller, the
// write end, leaves the heads made for its write as they were made.
__attribute__((always_inline)) static inline int commit_page_buffers(inode *ino, page *p, unsigned from,
                                                                     unsigned to, bool mark_host = true,
                                                                     bool *uptodate_left = nullptr) {
    if (from == 0 && to == PAGE_SIZE) {
        commit_page_pass<true>(ino, p, from, to, mark_host, !uptodate_left, uptodate_left);
        if (uptodate_left)
            *uptodate_left = true;
    } else {
        commit_page_pass<false>(ino, p, from, to, mark_host);
        if (uptodate_left)
            *uptodate_left = false;
    }
    return 0;
}

extern "C" int block_prepare_write(page *p, unsigned from, unsigned to, get_block_t *get_block) {
    int err = prepare_page_blocks(p->mapping->host, p, from, to, get_block);
    if (err)
        ClearPageUptodate(p);
    return err;
}
EXPORT_KSYM(block_prepare_write);

extern "C" int block_commit_write(page *p, unsigned from, unsigned to) {
    commit_page_buffers(p->mapping->host, p, from, to);
    return 0;
}
EXPORT_KSYM(block_commit_write);

// A failed write_begin gives its page back; blocks it made beyond the
// size go again.
static void write_begin_drop(inode *ino, page **pagep, loff_t pos, unsigned len) {
    unlock_page(*pagep);
    page_cache_release(*pagep);
    *pagep = nullptr;
    if (pos + len > i_size_read(ino))
        vmtruncate(ino, i_size_read(ino));
}

__attribute__((always_inline)) static inline int write_begin_blocks(address_space *mapping, loff_t pos,
                                                                    unsigned len, unsigned flags, page **pagep,
                                                                    get_block_t *get_block, bool runs,
                                                                    cont_map_page_t *map_page = nullptr,
                                                                    bool none_given = false,
                                                                    block_map_new_page_t *map_new = nullptr) {
    // map_new: the mapping's blocks are pages.
    inode *ino = mapping->host;
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    unsigned from = (unsigned)pos & ~PAGE_MASK, to = from + len;
    // none_given: no page is given, whatever *pagep holds; it is written
    // with the page, or null on an error.
    page *p = none_given ? nullptr : *pagep;
    bool ownpage = false;
    if (p) {
        BUG_ON(!PageLocked(p));
    } else {
        p = grab_cache_page_write_begin(mapping, index, flags);
        if (!p) {
            *pagep = nullptr;
            return -ENOMEM;
        }
        *pagep = p;
        ownpage = true;
    }
    int err;
    if (runs && !from && len == PAGE_SIZE && ino->i_blkbits != PAGE_SHIFT && !page_private_bits(p)) {
        // A new page of several blocks written whole, the usual growth, in
        // line: the page is the one grabbed, locked. Its success returns at
        // once, keeping nothing for the failure's road across the heads.
        err = prepare_page_made_run(ino, p, get_block, map_page);
        if (likely(!err))
            return 0;
    } else if (!runs && !from && len == PAGE_SIZE && (map_new || ino->i_blkbits == PAGE_SHIFT)) {
        // A page of one block written whole, in line.
        // A page with no buffers, not read in and clean, by one load of its
        // flags; nothing of the test is kept across map_new.
        constexpr unsigned long private_uptodate_dirty =
            1UL << pgf_private | 1UL << pgf_private2 | 1UL << pgf_uptodate | 1UL << pgf_dirty;
        if (map_new && !(READ_ONCE(p->flags) & private_uptodate_dirty)) {
            // Mapped by the file system with no head to answer in: the head
            // is made in the state answered. The device page is tested
            // first, so that only the block and the state are kept across
            // the head's making.
            const s64 b = map_new(ino, p->index);
            const u32 state = (u32)((u64)b >> 32);
            if (likely((s32)state > 0)) {
                block_device *dev = ino->i_sb->s_bdev;
                unmap_underlying_page(dev, (u32)b);
                attach_new_page_buffers(p, PAGE_SIZE, state, dev, (u32)b, 0, true);
                return 0;
            }
            if (unlikely(b < 0)) {
                attach_empty_buffers(p, PAGE_SIZE, 0);
                err = (int)b;
                goto failed;
            }
        }
        // A page not read in takes its head with no private lock, as
        // attach_new_page_buffers tells.
        if (!page_private_bits(p))
            err = prepare_page_one<true>(ino, p, get_block,
                                         PageUptodate(p) ? attach_empty_buffers(p, PAGE_SIZE, 0)
                                                         : attach_new_page_buffers(p, PAGE_SIZE, 0, nullptr,
                                                                                   ~0ull, 0));
        else
            err = prepare_page_one(ino, p, get_block, page_buffers(p));
    } else {
        err = prepare_page_blocks(ino, p, from, to, get_block, runs);
    }
    if (err) {
    failed:
        ClearPageUptodate(p);
        if (ownpage)
            write_begin_drop(ino, pagep, pos, len);
    }
    return err;
}

extern "C" int block_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                 page **pagep, void **fsdata, get_block_t *get_block) {
    return write_begin_blocks(mapping, pos, len, flags, pagep, get_block, false);
}
EXPORT_KSYM(block_write_begin);

// block_write_begin with no page given: every argument in a register, so
// a file system's write_begin passes on with no frame of its own.
extern "C" int block_write_begin_grab(address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                      page **pagep, get_block_t *get_block) {
    *pagep = nullptr;
    return write_begin_blocks(mapping, pos, len, flags, pagep, get_block, false);
}
EXPORT_KSYM(block_write_begin_grab);

extern "C" int block_write_begin_ops(address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                     page **pagep, const block_write_ops *ops) {
    block_map_new_page_t *map_new = ops->map_new_page;
    __builtin_assume(map_new != nullptr);
    return write_begin_blocks(mapping, pos, len, flags, pagep, ops->get_block, false, nullptr, true, map_new);
}
EXPORT_KSYM(block_write_begin_ops);

// block_write_begin for the locked page in *pagep, with no file or
// private word: every argument in a register.
extern "C" int block_write_begin_given(address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                       page **pagep, get_block_t *get_block) {
    return write_begin_blocks(mapping, pos, len, flags, pagep, get_block, false);
}
EXPORT_KSYM(block_write_begin_given);

// block_write_end, in line in generic_write_end.
__attribute__((always_inline)) static inline unsigned write_end_buffers(address_space *mapping, loff_t pos,
                                                                        unsigned len, unsigned copied, page *p,
                                                                        bool *grows = nullptr,
                                                                        bool *uptodate_left = nullptr) {
    unsigned start = (unsigned)pos & ~PAGE_MASK;
    if (unlikely(copied < len)) {
        // A short copy into a page not read in leaves nothing to keep.
        if (!PageUptodate(p))
            copied = 0;
        page_zero_new_buffers(p, start + copied, start + len);
    }
    flush_dcache_page(p);
    // A write that grows the file marks the inode with all dirty bits
    // afterwards, I_DIRTY_PAGES with them.
    bool mark_host = true;
    if (grows) {
        // A write's end and a file's size are never negative.
        *grows = size_above((u64)(pos + copied), (u64)mapping->host->i_size);
        mark_host = !*grows;
    }
    commit_page_buffers(mapping->host, p, start, start + copied, mark_host, uptodate_left);
    return copied;
}

extern "C" int block_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                               page *p, void *fsdata) {
    return (int)write_end_buffers(mapping, pos, len, copied, p);
}
EXPORT_KSYM(block_write_end);

__attribute__((always_inline)) static inline int generic_write_end_inline(address_space *mapping, loff_t pos,
                                                                        unsigned len, unsigned copied, page *p) {
    inode *ino = mapping->host;
    bool size_changed, uptodate_left;
    copied = write_end_buffers(mapping, pos, len, copied, p, &size_changed, &uptodate_left);
    if (size_changed)
        i_size_write(ino, pos + copied);
    if (uptodate_left) {
        // unlock_page_release_inline, the page marked up to date in the
        // update that unlocks it (after the size, which a reader that
        // finds the page not up to date reads again under its lock), the
        // lock asserted on the bits it found.
        unsigned long old = __atomic_or_andc_bits(1UL << pgf_uptodate, 1UL << pgf_locked, &p->flags);
        BUG_ON(!(old & 1UL << pgf_locked));
        if (unlikely(__atomic_load_n(&page_waiters, __ATOMIC_RELAXED)))
            wake_up_page_waiters(p, pgf_locked);
        if (unlikely((old & (1UL << pgf_head | 1UL << pgf_tail)) || atomic_dec_above<1>(&p->_count) <= 1))
            put_page(p);
    } else {
        unlock_page_release_inline(p);
    }
    if (size_changed)
        mark_inode_dirty_inline(ino, I_DIRTY);
    return (int)copied;
}

extern "C" int generic_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                                 page *p, void *fsdata) {
    return generic_write_end_inline(mapping, pos, len, copied, p);
}
EXPORT_KSYM(generic_write_end);

extern "C" ssize_t generic_perform_write_single_end(file *f, const iovec *iov, size_t count, size_t written,
                                                    loff_t pos) {
    // One segment: the bytes written are passed by the offset alone.
    iov_iter i = { iov, 1, written, count };
    return perform_write_loop<true, true>(
        f, &i, pos,
        [](const address_space_ops *, file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
           page *p, void *) __attribute__((always_inline)) {
            return generic_write_end_inline(mapping, pos, len, copied, p);
        });
}

// Zeroes [pos, pos + len) through the page cache; 0 or an error.
static int pagecache_zero_range(address_space *mapping, loff_t pos, unsigned len) {
    page *p;
    void *fsdata;
    int err = pagecache_write_begin(nullptr, mapping, pos, len, AOP_FLAG_UNINTERRUPTIBLE, &p, &fsdata);
    if (err)
        return err;
    zero_user(p, (unsigned)pos & ~PAGE_MASK, len);
    err = pagecache_write_end(nullptr, mapping, pos, len, len, p, fsdata);
    if (err < 0)
        return err;
    BUG_ON((unsigned)err != len);
    return 0;
}

// Fills the gap between the initialised size *bytes and pos with zeroes;
// pos past *bytes.
static __noinline int cont_expand_zero(file *f, address_space *mapping, loff_t pos, loff_t *bytes) {
    inode *ino = mapping->host;
    unsigned blocksize = 1u << ino->i_blkbits;
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    unsigned long curidx;
    unsigned zerofrom;
    int err;
    while (index > (curidx = (unsigned long)((*bytes) >> PAGE_SHIFT))) {
        zerofrom = (unsigned)*bytes & ~PAGE_MASK;
        if (zerofrom & (blocksize - 1)) {
            *bytes |= (blocksize - 1);
            (*bytes)++;
        }
        unsigned len = PAGE_SIZE - zerofrom;
        err = pagecache_zero_range(mapping, (loff_t)curidx << PAGE_SHIFT | zerofrom, len);
        if (err)
            return err;
        balance_dirty_pages_ratelimited_nr(mapping, 1);
    }
    if (index == curidx) {
        zerofrom = (unsigned)*bytes & ~PAGE_MASK;
        if (pos <= *bytes)
            return 0;
        if (zerofrom & (blocksize - 1)) {
            *bytes |= (blocksize - 1);
            (*bytes)++;
        }
        unsigned len = ((unsigned)pos & ~PAGE_MASK) - zerofrom;
        if (len) {
            err = pagecache_zero_range(mapping, (loff_t)curidx << PAGE_SHIFT | zerofrom, len);
            if (err)
                return err;
        }
    }
    return 0;
}

__attribute__((always_inline)) static inline int cont_write_begin_body(file *f, address_space *mapping, loff_t pos,
                                                                       unsigned len, unsigned flags, page **pagep,
                                                                       get_block_t *get_block, loff_t *bytes,
                                                                       cont_map_page_t *map_page = nullptr) {
    inode *ino = mapping->host;
    unsigned blocksize = 1u << ino->i_blkbits;
    *pagep = nullptr;
    // A write at or before the initialised size has no gap to fill: the
    // difference's sign, both being sizes below 2^63.
    if (unlikely((s64)((u64)*bytes - (u64)pos) < 0)) {
        int err = cont_expand_zero(f, mapping, pos, bytes);
        if (err)
            return err;
    }
    // A block-aligned size, as a sequential write leaves it, needs no
    // 64-bit test: the low word is tested first.
    if (unlikely((unsigned)*bytes & (blocksize - 1)) && pos + len > *bytes) {
        *bytes |= (blocksize - 1);
        (*bytes)++;
    }
    // The cont form's get_block maps runs, as its multi-page reads ask.
    return write_begin_blocks(mapping, pos, len, flags, pagep, get_block, true, map_page, true);
}

extern "C" int cont_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes) {
    return cont_write_begin_body(f, mapping, pos, len, flags, pagep, get_block, bytes);
}
EXPORT_KSYM(cont_write_begin);

extern "C" int cont_write_begin_ops(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                    page **pagep, const cont_write_ops *ops) {
    return cont_write_begin_body(f, mapping, pos, len, flags, pagep, ops->get_block,
                                 (loff_t *)((char *)mapping->host + ops->bytes_offset), ops->map_page);
}

extern "C" int generic_cont_expand_simple(inode *ino, loff_t size) {
    address_space *mapping = ino->i_mapping;
    int err = inode_newsize_ok(ino, size);
    if (err)
        return err;
    page *p;
    void *fsdata;
    err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &p,
                                &fsdata);
    if (err)
        return err;
    err = pagecache_write_end(nullptr, mapping, size, 0, 0, p, fsdata);
    BUG_ON(err > 0);
    return err < 0 ? err : 0;
}
EXPORT_KSYM(generic_cont_expand_simple);

// The block that holds a truncation point not on a block boundary.
struct tail_block {
    unsigned offset, length; // from the point in the page to its block's end
    u64 iblock;
    page *p;                 // locked
};

// 0 with the page of from grabbed, 1 when from is block-aligned, or -ENOMEM.
static int grab_tail_block(address_space *mapping, loff_t from, tail_block *tb) {
    inode *ino = mapping->host;
    unsigned blocksize = 1u << ino->i_blkbits;
    if (!((unsigned)from & (blocksize - 1)))
        return 1;
    tb->offset = (unsigned)from & ~PAGE_MASK;
    tb->length = blocksize - ((unsigned)from & (blocksize - 1));
    unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
    tb->iblock = ((u64)index << (PAGE_SHIFT - ino->i_blkbits)) + (tb->offset >> ino->i_blkbits);
    tb->p = grab_cache_page(mapping, index);
    return tb->p ? 0 : -ENOMEM;
}

extern "C" int block_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block) {
    inode *ino = mapping->host;
    tail_block tb;
    int err = grab_tail_block(mapping, from, &tb);
    if (err)
        return err < 0 ? err : 0;
    page *p = tb.p;
    unsigned offset = tb.offset, length = tb.length;
    u64 iblock = tb.iblock;
    page_ensure_buffers(p, 1u << ino->i_blkbits, 0);
    buffer_head *bh = page_buffers(p);
    for (unsigned i = 0; i < offset >> ino->i_blkbits; i++)
        bh = bh->b_next_in_page;
    if (!buffer_mapped(bh)) {
        err = map_one_block(get_block, ino, iblock, bh, 0);
        if (err || !buffer_mapped(bh))
            goto unlock;
    }
    if (PageUptodate(p))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
        err = -EIO;
        ll_rw_block(0, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            goto unlock;
        err = 0;
    }
    zero_user(p, offset, length);
    mark_buffer_dirty(bh);
unlock:
    unlock_page(p);
    page_cache_release(p);
    return err;
}
EXPORT_KSYM(block_truncate_page);

extern "C" int block_page_mkwrite(vm_area_struct *vma, fault_request *req, get_block_t *get_block) {
    page *p = req->page;
    inode *ino = vma->file->f_path.dentry->d_inode;
    lock_page(p);
    loff_t size = i_size_read(ino);
    if (p->mapping != ino->i_mapping || page_offset(p) > size) {
        unlock_page(p);
        return fault_nopage;
    }
    unsigned end = (unsigned long)((size - 1) >> PAGE_SHIFT) == p->index ? (unsigned)size & ~PAGE_MASK : PAGE_SIZE;
    if (!end)
        end = PAGE_SIZE;
    int err = block_prepare_write(p, 0, end, get_block);
    if (!err)
        err = block_commit_write(p, 0, end);
    if (!err)
        return fault_locked;
    unlock_page(p);
    return err == -ENOMEM ? fault_oom : fault_sigbus;
}
EXPORT_KSYM(block_page_mkwrite);

extern "C" void block_sync_page(page *p) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    address_space *mapping = page_mapping(p);
    if (mapping) {
        backing_dev_info *bdi = mapping->backing_dev_info;
        if (bdi && bdi->unplug_io_fn)
            bdi->unplug_io_fn(bdi, p);
    }
}
EXPORT_KSYM(block_sync_page);

extern "C" int block_is_partially_uptodate(page *p, void *d, unsigned long from) {
    const read_desc *desc = (const read_desc *)d;
    if (!page_has_private(p))
        return 0;
    buffer_head *head = page_buffers(p), *bh = head;
    unsigned blocksize = head->b_size;
    unsigned long to = min((unsigned long)(PAGE_SIZE - from), (unsigned long)desc->count) + from;
    if (from < blocksize && to > PAGE_SIZE - blocksize)
        return 0;
    unsigned long block_start = 0;
    do {
        unsigned long block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh))
                return 0;
            if (block_end >= to)
                break;
        }
        block_start = block_end;
    } while ((bh = bh->b_next_in_page) != head);
    return 1;
}
EXPORT_KSYM(block_is_partially_uptodate);

extern "C" u64 generic_block_bmap(address_space *mapping, u64 block, get_block_t *get_block) {
    inode *ino = mapping->host;
    buffer_head tmp = {};
    tmp.b_size = 1u << ino->i_blkbits;
    get_block(ino, block, &tmp, 0);
    return tmp.b_blocknr;
}
EXPORT_KSYM(generic_block_bmap);

// The nobh forms: buffer heads only for the duration of the call.

// Attaches an unattached list of buffers to the page as its ring.
static void nobh_link_page_buffers(page *p, buffer_head *head) {
    address_space *mapping = p->mapping;
    spin_guard g(&mapping->private_lock);
    buffer_head *bh = head;
    do {
        if (PageDirty(p))
            set_buffer_dirty(bh);
        if (!bh->b_next_in_page)
            bh->b_next_in_page = head;
        bh = bh->b_next_in_page;
    } while (bh != head);
    attach_page_buffers(p, head);
}

static void free_buffer_list(buffer_head *head) {
    while (head) {
        buffer_head *bh = head;
        head = head->b_next_in_page;
        free_buffer_head(bh);
    }
}

extern "C" int nobh_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                page **pagep, void **fsdata, get_block_t *get_block) {
    inode *ino = mapping->host;
    unsigned blkbits = ino->i_blkbits, blocksize = 1u << blkbits;
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    unsigned from = (unsigned)pos & ~PAGE_MASK, to = from + len;
    page *p = grab_cache_page_write_begin(mapping, index, flags);
    if (!p)
        return -ENOMEM;
    *pagep = p;
    *fsdata = nullptr;
    if (page_has_private(p)) {
        unlock_page(p);
        page_cache_release(p);
        *pagep = nullptr;
        return block_write_begin(f, mapping, pos, len, flags, pagep, fsdata, get_block);
    }
    if (PageMappedToDisk(p))
        return 0;
    buffer_head *head = alloc_page_buffers(p, blocksize, 0);
    if (!head) {
        unlock_page(p);
        page_cache_release(p);
        *pagep = nullptr;
        return -ENOMEM;
    }
    u64 block = page_first_block(p, ino);
    int nr_reads = 0, ret = 0;
    bool is_mapped_to_disk = true;
    unsigned block_start = 0;
    for (buffer_head *bh = head; bh; bh = bh->b_next_in_page, block++, block_start += blocksize) {
        unsigned block_end = block_start + blocksize;
        bh->b_state = 0;
        int create = block_start < to;
        ret = get_block(ino, block, bh, create);
        if (ret)
            goto failed;
        if (!buffer_mapped(bh))
            is_mapped_to_disk = false;
        if (buffer_new(bh))
            unmap_underlying_metadata(bh->b_dev, bh->b_blocknr);
        if (PageUptodate(p)) {
            set_buffer_uptodate(bh);
            continue;
        }
        if (buffer_new(bh) || !buffer_mapped(bh)) {
            zero_user_segments(p, block_start, from, to, block_end);
            continue;
        }
        if (buffer_uptodate(bh))
            continue;
        if (block_start < from || block_end > to) {
            lock_buffer(bh);
            bh->b_done = bh_nobh_read_done;
            submit_bh(0, bh);
            nr_reads++;
        }
    }
    if (nr_reads) {
        for (buffer_head *bh = head; bh; bh = bh->b_next_in_page) {
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                ret = -EIO;
        }
        if (ret)
            goto failed;
    }
    if (is_mapped_to_disk)
        SetPageMappedToDisk(p);
    *fsdata = head;
    return 0;

failed:
    BUG_ON(!ret);
    // Hand the buffers to the page, so the new ones are zeroed and kept.
    nobh_link_page_buffers(p, head);
    page_zero_new_buffers(p, from, to);
    write_begin_drop(ino, pagep, pos, len);
    return ret;
}
EXPORT_KSYM(nobh_write_begin);

extern "C" int nobh_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                              void *fsdata) {
    inode *ino = p->mapping->host;
    buffer_head *head = (buffer_head *)fsdata;
    BUG_ON(fsdata && page_has_private(p));
    if (unlikely(copied < len) && head)
        nobh_link_page_buffers(p, head);
    if (page_has_private(p))
        return generic_write_end(f, mapping, pos, len, copied, p, fsdata);
    SetPageUptodate(p);
    set_page_dirty(p);
    if (pos + copied > ino->i_size) {
        i_size_write(ino, pos + copied);
        mark_inode_dirty(ino);
    }
    unlock_page_release(p);
    free_buffer_list(head);
    return (int)copied;
}
EXPORT_KSYM(nobh_write_end);

extern "C" int nobh_writepage(page *p, get_block_t *get_block, writeback_request *wbc) {
    inode *ino = p->mapping->host;
    if (page_past_eof(ino, p)) {
        unlock_page(p);
        return 0;
    }
    int ret = mpage_writepage(p, get_block, wbc);
    if (ret == -EAGAIN)
        ret = __block_write_full_page(ino, p, get_block, wbc, end_buffer_async_write);
    return ret;
}
EXPORT_KSYM(nobh_writepage);

extern "C" int nobh_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block) {
    inode *ino = mapping->host;
    tail_block tb;
    int err = grab_tail_block(mapping, from, &tb);
    if (err)
        return err < 0 ? err : 0;
    page *p = tb.p;
    unsigned offset = tb.offset, length = tb.length;
    if (page_has_private(p))
        goto has_buffers;
    {
        buffer_head map_bh = {};
        map_bh.b_size = 1u << ino->i_blkbits;
        err = get_block(ino, tb.iblock, &map_bh, 0);
        if (err || !buffer_mapped(&map_bh))
            goto unlock;
    }
    if (!PageUptodate(p)) {
        err = mapping->a_ops->readpage(nullptr, p);
        if (err) {
            page_cache_release(p);
            return err;
        }
        lock_page(p);
        if (!PageUptodate(p)) {
            err = -EIO;
            goto unlock;
        }
        if (page_has_private(p))
            goto has_buffers;
    }
    zero_user(p, offset, length);
    set_page_dirty(p);
unlock:
    unlock_page(p);
    page_cache_release(p);
    return err;

has_buffers:
    unlock_page(p);
    page_cache_release(p);
    return block_truncate_page(mapping, from, get_block);
}
EXPORT_KSYM(nobh_truncate_page);
