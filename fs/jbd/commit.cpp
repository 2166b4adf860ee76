// The commit: locks the running transaction, writes its ordered data home,
// its revoke blocks, descriptors with the log copies of its metadata and
// finally the commit block, then hands the logged buffers to checkpointing.
#include "jbd_internal.h"

#include "../fs_internal.h"

#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/time.h>

static __always_inline void commit_write_done_in_line(buffer_head *bh, int uptodate) {
    // Log writes are submitted up to date: the bit is set again only
    // where it was not.
    if (uptodate) {
        if (!buffer_uptodate(bh))
            set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
    }
    unlock_buffer_in_line(bh);
}

extern "C" void commit_write_done(buffer_head *bh, int uptodate) { commit_write_done_in_line(bh, uptodate); }

extern "C" void commit_page_release(buffer_head *bh) {
    page *p = bh->b_home_page;
    if (!buffer_dirty(bh) && atomic_read(&bh->b_refs) == 1 && p && !p->mapping && trylock_page(p)) {
        get_page(p);
        __brelse(bh);
        try_to_free_buffers(p);
        unlock_page(p);
        put_page(p);
        return;
    }
    __brelse(bh);
}

extern "C" void commit_data_buffer_release(buffer_head *bh) {
    if (bh_test_clear_jbit(bh, BUF_FREED))
        commit_page_release(bh);
    else
        __brelse(bh);
}

extern "C" void commit_data_submit(buffer_head **bufs, int n, u32 write_op) {
    for (int i = 0; i < n; i++) {
        bufs[i]->b_done = end_buffer_write_sync;
        submit_bh(write_op, bufs[i]);
    }
}

// A bio's run of log buffers, for its end to complete each. Within its
// room the bio is known to take them: known, they are added with no test.
struct log_run {
    unsigned n, room;
    bool known;
    buffer_head *bufs[];
};

static void log_run_done(bio *b, int error) {
    log_run *r = (log_run *)b->io_owner_data;
    const int uptodate = bio_flagged(b, IOF_UPTODATE);
    // The bio's state bits for every buffer, tested once.
    const u32 marks = (error == -EOPNOTSUPP ? 1u << BHS_UNSUPPORTED : 0) |
                      (bio_flagged(b, IOF_QUIET) ? 1u << BHS_QUIET : 0);
    for (unsigned i = 0, n = r->n; i < n; i++) {
        buffer_head *bh = r->bufs[i];
        if (unlikely(marks))
            __atomic_fetch_or(&bh->b_state, marks, __ATOMIC_RELAXED);
        // commit_submit_log gives every buffer of a run this end.
        commit_write_done_in_line(bh, uptodate);
    }
    kfree(r);
    bio_put(b);
}

// How many buffers of size bytes a fresh bio on q with vectors for most
// is sure to take, each a vector and a segment at worst, its size within
// the 16-bit sector count bio_add_page bounds it by; 0 where a merge
// function has a say.
static unsigned log_run_known_room(const blkdev_queue *q, unsigned most, unsigned size) {
    if (q->merge_bvec_fn)
        return 0;
    const u32 bytes = (min(q->limits.max_sectors, 0xffffu) + 1) << 9;
    unsigned room = min(most, (unsigned)min(q->limits.max_phys_segments, q->limits.max_hw_segments));
    return min(room, (bytes - 1) / size);
}

// A run of log buffers on consecutive blocks opened at bh, with room for
// most more; none when memory is short.
static bio *log_run_open(buffer_head *bh, int most) {
    most = min(most, BIO_MAX_PAGES);
    log_run *r = (log_run *)kmalloc(sizeof(log_run) + (size_t)most * sizeof(buffer_head *), GFP_NOFS);
    if (!r)
        return nullptr;
    bio *b = bio_alloc(GFP_NOFS, most);
    if (!b) {
        kfree(r);
        return nullptr;
    }
    r->n = 0;
    b->io_sector = bh->b_blocknr * (bh->b_size >> 9);
    b->io_dev = bh->b_dev;
    b->io_done = log_run_done;
    b->io_owner_data = r;
    // A run's buffers are each at most a page, one size: the first's.
    const unsigned known = log_run_known_room(b->io_dev->bd_gendisk->queue, (unsigned)most, bh->b_size);
    r->known = known != 0;
    r->room = r->known ? known : (unsigned)most;
    return b;
}

// Whether the run's bio takes the buffer: at once within the room it is
// known to have.
static __always_inline bool log_run_add(bio *b, bool known, buffer_head *bh) {
    const unsigned offset = (unsigned)((unsigned long)bh->b_addr & ~PAGE_MASK);
    if (likely(known)) {
        bio_append_known(b, bh->b_home_page, bh->b_size, offset);
        return true;
    }
    return bio_add_page(b, bh->b_home_page, bh->b_size, offset) == (int)bh->b_size;
}

// The batch's buffers, locked, clean and up to date, written as runs of
// consecutive blocks in shared bios, each buffer's end commit_write_done;
// a buffer no bio can be had for goes alone through submit_bh. Out of the
// commit's loop, which keeps its own registers; the open run's count,
// room and kind stay in registers too, its count stored as its bio goes.
// Log blocks are 32-bit numbers, so the run's next one is compared in 32
// bits.
// A log buffer locked, cleaned, marked up to date and requested by one
// update of its state word, where lock_buffer, clear_buffer_dirty,
// set_buffer_uptodate and test_set_buffer_req make four; one locked already
// is waited for, and then changed. Answers the word as it was before.
static __always_inline u32 log_buffer_take(buffer_head *bh) {
    u32 was, now;
    asm volatile("1:\tlwarx %0,0,%2\n"
                 "\tandi. %1,%0,%3\n"
                 "\tbne- 2f\n"
                 "\tori %1,%0,%4\n"
                 "\trlwinm %1,%1,0,%5,%6\n"
                 "\tstwcx. %1,0,%2\n"
                 "\tbne- 1b\n"
                 "2:"
                 : "=&r"(was), "=&r"(now)
                 : "r"(&bh->b_state), "i"(1u << BHS_LOCKED),
                   "i"(1u << BHS_LOCKED | 1u << BHS_UPTODATE | 1u << BHS_REQUESTED), "i"(32 - BHS_DIRTY),
                   "i"(30 - BHS_DIRTY)
                 : "cr0", "memory");
    if (unlikely(was & 1u << BHS_LOCKED)) {
        lock_buffer(bh);
        clear_buffer_dirty(bh);
        set_buffer_uptodate(bh);
        was = __atomic_fetch_or(&bh->b_state, 1u << BHS_REQUESTED, __ATOMIC_RELAXED);
    }
    return was;
}

static __noinline void commit_submit_log(buffer_head **bufs, int n, u32 write_op) {
    bio *b = nullptr;
    log_run *r = nullptr;
    unsigned count = 0, left = 0;
    bool known = false;
    u32 next = 0;
    for (int i = 0; i < n; i++) {
        buffer_head *bh = bufs[i];
        const u32 was = log_buffer_take(bh);
        bh->b_done = commit_write_done;
        if (b && ((u32)bh->b_blocknr != next || !left || !log_run_add(b, known, bh))) {
            r->n = count;
            submit_bio(write_op, b);
            b = nullptr;
        }
        if (!b) {
            if ((b = log_run_open(bh, n - i))) {
                r = (log_run *)b->io_owner_data;
                count = 0;
                left = r->room;
                known = r->known;
                if (!log_run_add(b, known, bh)) {
                    kfree(r);
                    bio_put(b);
                    b = nullptr;
                }
            }
            if (!b) {
                // submit_bh requests it itself, from the bit as it was.
                if (!(was & 1u << BHS_REQUESTED))
                    clear_buffer_req(bh);
                submit_bh(write_op, bh);
                continue;
            }
        }
        // Requested as submit_bh requests it: a write requested again
        // clears the old error. The mapping does not change under the lock.
        r->bufs[count++] = bh;
        left--;
        BUG_ON(!(was & 1u << BHS_MAPPED));
        if (was & 1u << BHS_REQUESTED)
            clear_buffer_write_io_error(bh);
        next = (u32)bh->b_blocknr + 1;
    }
    if (b) {
        r->n = count;
        submit_bio(write_op, b);
    }
}

extern "C" int commit_buffer_state_trylock(journal *j, buffer_head *bh) {
    if (jbd_trylock_bh_state(bh))
        return 1;
    spin_unlock(&j->j_list_lock);
    cond_resched();
    return 0;
}

static __noinline void commit_yield_now(journal *j) REQUIRES(j->j_list_lock) {
    spin_unlock(&j->j_list_lock);
    cond_resched();
    spin_lock(&j->j_list_lock);
}

// Gives the processor up, dropping the list lock, when a reschedule is due.
static inline void commit_yield_list_lock(journal *j) REQUIRES(j->j_list_lock) {
    if (unlikely(jbd_resched_due()))
        commit_yield_now(j);
}

static inline journal_head *list_last(journal_transaction *t, int kind) {
    journal_head *first = t->t_lists[kind];
    return first ? first->b_txn_prev : nullptr;
}

// Phase 2: ordered data home before the metadata is logged.
static int commit_ordered_data(journal *j, journal_transaction *t, u32 write_op) {
    buffer_head **bufs = j->j_commit_bufs;
    int n = 0, err = 0;
    spin_lock(&j->j_list_lock);
    journal_head *jh;
    // A transaction with no data buffers (writeback mode's) takes one hold.
    if (t->t_lists[JL_SYNC_DATA] || t->t_lists[JL_LOCKED]) {
        while ((jh = t->t_lists[JL_SYNC_DATA])) {
            buffer_head *bh = jh2bh(jh);
            bool locked = false;
            get_bh(bh);
            if (buffer_dirty(bh)) {
                if (!trylock_buffer(bh)) {
                    spin_unlock(&j->j_list_lock);
                    commit_data_submit(bufs, n, write_op);
                    n = 0;
                    lock_buffer(bh);
                    spin_lock(&j->j_list_lock);
                }
                locked = true;
            }
            if (!commit_buffer_state_trylock(j, bh)) {
                jbd_lock_bh_state(bh);
                spin_lock(&j->j_list_lock);
            }
            if (!buffer_jhead(bh) || bh2jh(bh) != jh || jh->b_txn != t || jh->b_list_kind != JL_SYNC_DATA) {
                jbd_unlock_bh_state(bh);
                if (locked)
                    unlock_buffer(bh);
                commit_data_buffer_release(bh);
                continue;
            }
            if (locked && test_clear_buffer_dirty(bh)) {
                bufs[n++] = bh;
                jh_file(jh, t, JL_LOCKED);
                jbd_unlock_bh_state(bh);
                if (n == j->j_commit_bufs_max) {
                    spin_unlock(&j->j_list_lock);
                    commit_data_submit(bufs, n, write_op);
                    n = 0;
                    spin_lock(&j->j_list_lock);
                }
            } else if (!locked && buffer_locked(bh)) {
                jh_file(jh, t, JL_LOCKED);
                jbd_unlock_bh_state(bh);
                __brelse(bh);
            } else {
                if (!buffer_uptodate(bh))
                    err = -EIO;
                jh_unfile(j, jh);
                jbd_unlock_bh_state(bh);
                if (locked)
                    unlock_buffer(bh);
                jhead_detach_locked(bh);
                __brelse(bh);
                commit_data_buffer_release(bh);
            }
            commit_yield_list_lock(j);
        }
        spin_unlock(&j->j_list_lock);
        commit_data_submit(bufs, n, write_op);

        spin_lock(&j->j_list_lock);
        while ((jh = list_last(t, JL_LOCKED))) {
            buffer_head *bh = jh2bh(jh);
            get_bh(bh);
            if (buffer_locked(bh)) {
                spin_unlock(&j->j_list_lock);
                wait_on_buffer(bh);
                spin_lock(&j->j_list_lock);
            }
            if (!buffer_uptodate(bh)) {
                page *p = bh->b_home_page;
                spin_unlock(&j->j_list_lock);
                if (p) {
                    lock_page(p);
                    if (p->mapping)
                        set_bit(AS_EIO, &p->mapping->flags);
                    unlock_page(p);
                    SetPageError(p);
                }
                err = -EIO;
                spin_lock(&j->j_list_lock);
            }
            if (!commit_buffer_state_trylock(j, bh)) {
                __brelse(bh);
                spin_lock(&j->j_list_lock);
                continue;
            }
            if (buffer_jhead(bh) && bh2jh(bh) == jh && jh->b_txn == t && jh->b_list_kind == JL_LOCKED) {
                jh_unfile(j, jh);
                jbd_unlock_bh_state(bh);
                jhead_detach_locked(bh);
                __brelse(bh);
            } else {
                jbd_unlock_bh_state(bh);
            }
            commit_data_buffer_release(bh);
            commit_yield_list_lock(j);
        }
    }
    spin_unlock(&j->j_list_lock);
    return err;
}

// Phase 3: descriptors and the log copies of the metadata. A batch's log
// blocks, its descriptor's and one for each buffer it can take, are taken
// as one run when the descriptor opens; what a batch closed early leaves
// of its run goes back to the log. One hold of the list lock covers the
// batch's copies, let go where a step may sleep (a journal file's block
// mapping among them), takes the state lock or files a head itself, and
// when a reschedule is due.
static void commit_log_metadata(journal *j, journal_transaction *t, u32 write_op) NO_THREAD_SAFETY_ANALYSIS {
    bool held = false;
    // A journal file maps its blocks through the file system, which may sleep.
    const bool mapped = j->j_file_inode != nullptr;
    auto let_go = [&]() __attribute__((always_inline)) NO_THREAD_SAFETY_ANALYSIS {
        if (held) {
            spin_unlock(&j->j_list_lock);
            held = false;
        }
    };
    buffer_head **wbuf = j->j_commit_bufs;
    int n = 0;
    journal_head *desc = nullptr;
    u8 *tagp = nullptr;
    jdesc_tag *last_tag = nullptr;
    int space = 0;
    bool first_tag = false;
    u32 run_next = 0, run_left = 0;
    journal_head *jh;
    while ((jh = t->t_lists[JL_METADATA])) {
        if (journal_aborted(j)) {
            let_go();
            bh_clear_jbit(jh2bh(jh), BUF_META_DIRTY);
            jh_refile_locked(j, jh);
            if (!t->t_lists[JL_METADATA])
                goto submit;
            continue;
        }
        if (!desc) {
            let_go();
            u32 copies = min_t(u32, t->t_nr_meta, j->j_commit_bufs_max - 1);
            u32 first = log_take_run_in_line(j, copies + 1), dblk;
            run_next = log_next_block(j, first);
            run_left = copies;
            desc = log_map_block(j, first, &dblk) ? nullptr : log_control_block_at(j, dblk);
            if (!desc) {
                log_give_back_run(j, run_left);
                run_left = 0;
                journal_abort(j, -EIO);
                continue;
            }
            buffer_head *dbh = jh2bh(desc);
            jbd_put_header(dbh->b_addr, JBT_DESCRIPTOR, t->t_seq);
            tagp = (u8 *)dbh->b_addr + sizeof(jblock_header);
            space = j->j_block_bytes - sizeof(jblock_header);
            first_tag = true;
            bh_set_jbit(dbh, BUF_LOG_WRITE);
            set_buffer_dirty(dbh);
            wbuf[n++] = dbh;
            jh_file_locked(desc, t, JL_LOG_CTL);
        }
        {
            u32 blocknr;
            int err;
            if (unlikely(mapped || !run_left))
                let_go();
            if (likely(run_left)) {
                err = log_map_block(j, run_next, &blocknr);
                run_next = log_next_block(j, run_next);
                run_left--;
            } else {
                err = log_take_block_in_line(j, &blocknr);
            }
            if (err) {
                let_go();
                journal_abort(j, err);
                continue;
            }
            // No handle is open on a committing transaction.
            t->t_pending_credits--;
            buffer_head *bh = jh2bh(jh);
            get_bh(bh);
            bh_set_jbit(bh, BUF_LOG_WRITE);
            journal_head *copy;
            if (!held) {
                spin_lock(&j->j_list_lock);
                held = true;
            }
            int flags = log_shadow_copy_in_line<true>(t, jh, &copy, blocknr);
            if (flags < 0) {
                bh_clear_jbit(bh, BUF_LOG_WRITE);
                __brelse(bh);
                continue;
            }
            // The copy comes marked as being logged.
            wbuf[n++] = jh2bh(copy);

            last_tag = (jdesc_tag *)tagp;
            u32 tflags = (flags & 1 ? JTAG_ESCAPED : 0) | (first_tag ? 0 : JTAG_SAME_UUID);
            last_tag->t_blocknr = cpu_to_be32((u32)bh->b_blocknr);
            last_tag->t_flags = cpu_to_be32(tflags);
            tagp += sizeof(jdesc_tag);
            space -= sizeof(jdesc_tag);
            if (first_tag) {
                memcpy(tagp, j->j_fs_uuid, 16);
                tagp += 16;
                space -= 16;
                first_tag = false;
            }
        }
        if (n == j->j_commit_bufs_max || !t->t_lists[JL_METADATA] || space < 24) {
        submit:
            let_go();
            if (run_left) {
                log_give_back_run(j, run_left);
                run_left = 0;
            }
            if (!n)
                continue;
            if (last_tag)
                last_tag->t_flags |= cpu_to_be32(JTAG_FINAL);
            commit_submit_log(wbuf, n, write_op);
            cond_resched();
            desc = nullptr;
            last_tag = nullptr;
            n = 0;
        } else if (unlikely(jbd_resched_due())) {
            let_go();
            cond_resched();
        }
    }
    let_go();
    if (unlikely(run_left))
        log_give_back_run(j, run_left);
}

// Starts the log device's queued writes. Done before the first wait, a
// device that completes at once ends them before anyone sleeps on a
// buffer, and their unlocks find nobody to wake.
static void commit_unplug_log(journal *j) {
    blkdev_queue *q = bdev_get_queue(j->j_bdev);
    if (q)
        blk_unplug(q);
}

// The last buffer of a list of log writes once its write ended, with
// *err set when it failed; none when the list is empty. Its logged mark
// is cleared here, or by the caller where it holds the state lock anyway.
static journal_head *commit_last_written(journal *j, journal_transaction *t, int kind, int *err,
                                         bool clear_mark = true) {
    journal_head *jh;
    bool unplugged = false;
    while ((jh = list_last(t, kind))) {
        buffer_head *bh = jh2bh(jh);
        if (buffer_locked(bh)) {
            if (!unplugged) {
                unplugged = true;
                commit_unplug_log(j);
                continue;
            }
            wait_on_buffer(bh);
            continue;
        }
        if (!buffer_uptodate(bh))
            *err = -EIO;
        if (clear_mark)
            bh_clear_jbit(bh, BUF_LOG_WRITE);
        return jh;
    }
    return nullptr;
}

// __brelse in line: the commit's own references are dropped on every
// logged buffer.
static inline void commit_brelse(buffer_head *bh) {
    if (likely(atomic_read(&bh->b_refs)))
        put_bh(bh);
    else
        __brelse(bh);
}

// The head of the I/O list's last copy's source, the shadow list's last.
static inline journal_head *commit_shadow_of_last(journal_transaction *t) {
    journal_head *sjh = list_last(t, JL_SHADOW);
    J_ASSERT(sjh);
    J_ASSERT(bh_jbit(jh2bh(sjh), BUF_META_DIRTY));
    return sjh;
}

// Phase 4 and 5: wait for the copies and the control blocks.
static int commit_wait_log(journal *j, journal_transaction *t) {
    int err = 0;
    journal_head *jh;
    while ((jh = commit_last_written(j, t, JL_LOG_IO, &err, false))) {
        buffer_head *tmp = jh2bh(jh);
        journal_head *sjh = commit_shadow_of_last(t);
        buffer_head *bh = jh2bh(sjh);
        // The copy's buffer is the commit's alone: its state lock, inside
        // the live buffer's, waits for nobody, and one hold of the list
        // lock moves both heads. Only holders of the state lock look at
        // the logged mark, so each buffer's mark goes with its lock's
        // release, in one atomic update.
        jbd_lock_bh_state(bh);
        jbd_lock_bh_state(tmp);
        spin_lock(&j->j_list_lock);
        // The copies written before it, whose writes have ended too, in
        // the same hold: their state locks, inside the list lock, tried.
        for (;;) {
            J_ASSERT(jh->b_list_kind == JL_LOG_IO);
            jh_unfile_log_copy(jh);
            jh_move_in_line(sjh, t, JL_SHADOW, JL_FORGET);
            jbd_unlock_bh_state_clearing(tmp, BUF_LOG_WRITE);
            jbd_unlock_bh_state_clearing(bh, BUF_LOG_WRITE);

            log_copy_free_in_line(jh);

            if (bh_jbit(bh, BUF_SHADOW_WAIT) && bh_test_clear_jbit(bh, BUF_SHADOW_WAIT))
                wake_up_bit(&bh->b_state, BUF_SHADOW_WAIT);
            commit_brelse(bh);

            jh = list_last(t, JL_LOG_IO);
            if (!jh || unlikely(jbd_resched_due()))
                break;
            tmp = jh2bh(jh);
            if (buffer_locked(tmp))
                break;
            sjh = commit_shadow_of_last(t);
            bh = jh2bh(sjh);
            if (unlikely(!jbd_trylock_bh_state(bh)))
                break;
            if (unlikely(!jbd_trylock_bh_state(tmp))) {
                jbd_unlock_bh_state(bh);
                break;
            }
            if (unlikely(!buffer_uptodate(tmp)))
                err = -EIO;
        }
        spin_unlock(&j->j_list_lock);
        if (unlikely(jbd_resched_due()))
            cond_resched();
    }
    J_ASSERT(!t->t_lists[JL_SHADOW]);
    while ((jh = commit_last_written(j, t, JL_LOG_CTL, &err))) {
        buffer_head *bh = jh2bh(jh);
        jh_unfile_locked(j, jh);
        jhead_put(jh);
        __brelse(bh);
    }
    return err;
}

// Phase 6: the commit block, with a barrier where the device takes one.
static int commit_write_block(journal *j, journal_transaction *t) {
    journal_head *jh = log_new_descriptor(j);
    if (!jh)
        return -EIO;
    buffer_head *bh = jh2bh(jh);
    jbd_put_header(bh->b_addr, JBT_COMMIT, t->t_seq);
    set_buffer_dirty(bh);
    int ret;
    if (j->j_state_bits & JF_BARRIER) {
        set_buffer_ordered(bh);
        ret = sync_dirty_buffer(bh);
        clear_buffer_ordered(bh);
        if (ret == -EOPNOTSUPP) {
            char name[32];
            printk(KERN_WARNING "JBD: barrier-based sync failed on %s - disabling barriers\n",
                   bdevname(j->j_bdev, name));
            spin_lock(&j->j_state_lock);
            j->j_state_bits &= ~JF_BARRIER;
            spin_unlock(&j->j_state_lock);
            set_buffer_uptodate(bh);
            set_buffer_dirty(bh);
            ret = sync_dirty_buffer(bh);
        }
    } else {
        ret = sync_dirty_buffer(bh);
    }
    jhead_put(jh);
    __brelse(bh);
    return ret == -EIO ? -EIO : 0;
}

// Phase 7: logged buffers to the checkpoint list, copies settled. Returns
// with the state and list locks held and the forget list found empty, for
// the transaction's finish in the same hold.
static void commit_forget_list(journal *j, journal_transaction *t) ACQUIRE(j->j_state_lock, j->j_list_lock) {
restart:
    spin_lock(&j->j_list_lock);
    journal_head *jh;
    while ((jh = t->t_lists[JL_FORGET])) {
        buffer_head *bh = jh2bh(jh);
        // The state lock comes before the list lock: tried under it, and
        // taken in order only when the try fails. Taken at once, with the
        // list lock held throughout, the head is still the forget list's.
        bool listed = true;
        if (unlikely(!jbd_trylock_bh_state(bh))) {
            spin_unlock(&j->j_list_lock);
            jbd_lock_bh_state(bh);
            spin_lock(&j->j_list_lock);
            listed = false;
        }
        J_ASSERT(jh->b_txn == t || jh->b_txn == j->j_open_txn);
        if (unlikely(jh->b_committed_data)) {
            jbd_free_copy(jh->b_committed_data, bh->b_size);
            jh->b_committed_data = jh->b_frozen_data;
            jh->b_frozen_data = nullptr;
        } else if (unlikely(jh->b_frozen_data)) {
            jbd_free_copy(jh->b_frozen_data, bh->b_size);
            jh->b_frozen_data = nullptr;
        }
        if (jh->b_cp_txn)
            cp_detach_in_line(jh);
        if (unlikely(bh_jbit(bh, BUF_FREED)) && bh_test_clear_jbit(bh, BUF_FREED))
            bh_clear_jbit(bh, BUF_META_DIRTY);
        if (bh_jbit(bh, BUF_META_DIRTY)) {
            // Journalled-dirty, and off any checkpoint list just above.
            cp_attach_tested_in_line(jh, t);
            if (journal_aborted(j))
                bh_clear_jbit(bh, BUF_META_DIRTY);
            if (likely(!jh->b_next_txn && listed))
                jh_unfile_from_in_line(jh, t, JL_FORGET);
            else if (!jh->b_next_txn)
                jh_unfile_in_line(jh);
            else
                jh_refile(j, jh);
            jbd_unlock_bh_state(bh);
        } else {
            J_ASSERT(!buffer_dirty(bh));
            jh_refile(j, jh);
            if (!jh->b_txn) {
                jbd_unlock_bh_state(bh);
                jhead_detach_locked(bh);
                commit_page_release(bh);
            } else {
                jbd_unlock_bh_state(bh);
            }
        }
        commit_yield_list_lock(j);
    }
    spin_unlock(&j->j_list_lock);
    spin_lock(&j->j_state_lock);
    spin_lock(&j->j_list_lock);
    if (t->t_lists[JL_FORGET]) {
        spin_unlock(&j->j_list_lock);
        spin_unlock(&j->j_state_lock);
        goto restart;
    }
}

// No guard: the state and list locks come held from the forget pass and go at the finish.
extern "C" void journal_commit_run(journal *j) {
    if (j->j_state_bits & JF_CLEAN)
        journal_write_sb(j, 1);

    spin_lock(&j->j_state_lock);
    journal_transaction *t = j->j_open_txn;
    J_ASSERT(t && !j->j_closing_txn);
    t->t_phase = TXN_LOCKED;
    spin_lock(&t->t_handle_lock);
    while (t->t_updates) {
        DEFINE_WAIT(w);
        prepare_to_wait(&j->j_wq_updates, &w, TASK_UNINTERRUPTIBLE);
        if (t->t_updates) {
            spin_unlock(&t->t_handle_lock);
            spin_unlock(&j->j_state_lock);
            schedule();
            spin_lock(&j->j_state_lock);
            spin_lock(&t->t_handle_lock);
        }
        finish_wait(&j->j_wq_updates, &w);
    }
    spin_unlock(&t->t_handle_lock);
    J_ASSERT(t->t_pending_credits <= j->j_txn_block_cap);
    u32 write_op = t->t_synchronous ? (IOF_WRITE | IOF_SYNC | IOF_NOIDLE) : IOF_WRITE;

    // Reserved buffers never dirtied leave the transaction.
    journal_head *jh;
    while ((jh = t->t_lists[JL_RESERVED])) {
        buffer_head *bh = jh2bh(jh);
        jbd_lock_bh_state(bh);
        if (jh->b_committed_data) {
            jbd_free_copy(jh->b_committed_data, bh->b_size);
            jh->b_committed_data = nullptr;
        }
        jbd_unlock_bh_state(bh);
        jh_refile_locked(j, jh);
    }

    spin_lock(&j->j_list_lock);
    cp_prune_all(j);
    spin_unlock(&j->j_list_lock);
    revoke_flip_tables(j);

    t->t_phase = TXN_FLUSH;
    j->j_closing_txn = t;
    j->j_open_txn = nullptr;
    s64 start_ns = ktime_to_ns(ktime_get());
    t->t_log_first = j->j_log_next;
    wake_up(&j->j_wq_txn_locked);
    spin_unlock(&j->j_state_lock);

    int err = commit_ordered_data(j, t, write_op);
    if (err) {
        char name[32];
        printk(KERN_WARNING "JBD: Detected IO errors while flushing file data on %s\n",
               bdevname(j->j_fs_bdev, name));
        if (j->j_state_bits & JF_ABORT_ON_DATA_ERR)
            journal_abort(j, err);
        err = 0;
    }
    revoke_write_blocks(j, t, write_op);
    J_ASSERT(!t->t_lists[JL_SYNC_DATA]);

    spin_lock(&j->j_state_lock);
    t->t_phase = TXN_COMMIT;
    spin_unlock(&j->j_state_lock);
    J_ASSERT(t->t_nr_meta <= t->t_pending_credits);
    commit_log_metadata(j, t, write_op);

    err = commit_wait_log(j, t);
    if (err)
        journal_abort(j, err);
    if (!journal_aborted(j)) {
        err = commit_write_block(j, t);
        if (err)
            journal_abort(j, err);
    }
    J_ASSERT(!t->t_lists[JL_SYNC_DATA] && !t->t_lists[JL_METADATA] && !t->t_lists[JL_LOG_IO] &&
             !t->t_lists[JL_SHADOW] && !t->t_lists[JL_LOG_CTL]);

    commit_forget_list(j, t);

    J_ASSERT(t->t_phase == TXN_COMMIT && j->j_closing_txn == t);
    t->t_phase = TXN_FINISHED;
    j->j_done_tid = t->t_seq;
    j->j_closing_txn = nullptr;
    u64 took = (u64)(ktime_to_ns(ktime_get()) - start_ns);
    j->j_average_commit_ns = j->j_average_commit_ns ? (took * 3 + j->j_average_commit_ns) / 4 : took;
    spin_unlock(&j->j_state_lock);
    if (!t->t_cp_bufs && !t->t_cp_io_bufs) {
        cp_free_transaction(j, t);
    } else if (!j->j_cp_ring) {
        t->t_cp_next = t->t_cp_prev = t;
        j->j_cp_ring = t;
    } else {
        journal_transaction *first = j->j_cp_ring;
        t->t_cp_next = first;
        t->t_cp_prev = first->t_cp_prev;
        first->t_cp_prev->t_cp_next = t;
        first->t_cp_prev = t;
    }
    spin_unlock(&j->j_list_lock);
    wake_up(&j->j_wq_commit_done);
}
EXPORT_KSYM(journal_commit_run);
