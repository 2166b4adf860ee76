// Checkpoints and log space: committed transactions wait in a ring until
// their buffers reach home; the log tail then moves past them. Writers
// that need log space wait here while the oldest transaction is written.
#include "jbd_internal.h"

#include <xumel/blkdev.h>
#include <xumel/export.h>
#include <xumel/fs.h>

// Writes the buffers of committed transactions to their home blocks so that the log space behind
// them can be used again. __log_wait_for_space drives this: it calls log_checkpoint_oldest, which
// runs cp_write_pass until the oldest transaction has nothing left to submit, waits for the writes
// and then calls log_advance_tail. The pruning functions do no I/O and only drop buffers that are
// already clean. The ring and its buffer lists are worked on under j_list_lock, which is dropped
// around each wait, so the code checks afterwards that its transaction is still the ring's head.
extern "C" void cp_attach_buffer(journal_head *jh, journal_transaction *t) { cp_attach_in_line(jh, t); }
EXPORT_KSYM(cp_attach_buffer);

// Unlinks t from the ring if it is there and frees it. t must be finished, with no buffers or
// updates left, and must be neither the open nor the closing transaction.
extern "C" void cp_free_transaction(journal *j, journal_transaction *t) {
    if (t->t_cp_next) {
        // When t is the only member it points to itself, and the ring becomes empty.
        if (j->j_cp_ring == t)
            j->j_cp_ring = t->t_cp_next == t ? nullptr : t->t_cp_next;
        t->t_cp_prev->t_cp_next = t->t_cp_next;
        t->t_cp_next->t_cp_prev = t->t_cp_prev;
        t->t_cp_next = t->t_cp_prev = nullptr;
    }
    J_ASSERT(t->t_phase == TXN_FINISHED);
    for (int k = 1; k < JL_KINDS; k++)
        J_ASSERT(!t->t_lists[k]);
    J_ASSERT(!t->t_cp_bufs && !t->t_cp_io_bufs && !t->t_updates);
    J_ASSERT(j->j_open_txn != t && j->j_closing_txn != t);
    kfree(t);
}
EXPORT_KSYM(cp_free_transaction);

// A transaction whose checkpoint lists emptied: dropped once finished.
extern "C" int cp_drop_if_done(journal_transaction *t) {
    if (t->t_phase != TXN_FINISHED)
        return 0;
    // The journal is read from t before t is freed, because the wake-up below still needs it.
    journal *j = t->t_owner;
    cp_free_transaction(j, t);
    wake_up(&j->j_wq_space);
    return 1;
}

extern "C" int cp_detach_buffer(journal_head *jh) { return cp_detach_in_line(jh); }
EXPORT_KSYM(cp_detach_buffer);

// Moves the log tail to the oldest transaction still needed. Returns 0 when the tail moved and 1
// when there was nothing to do or the journal is aborted; callers rely on this difference.
extern "C" int log_advance_tail(journal *j) {
    if (journal_aborted(j))
        return 1;
    spin_guard g(&j->j_state_lock);
    spin_lock(&j->j_list_lock);
    u32 tid, block;
    // Tried from oldest to newest: the ring, the closing transaction, the open one, then the next
    // tid. The last two use the next free log block as the new tail.
    if (journal_transaction *t = j->j_cp_ring) {
        tid = t->t_seq;
        block = t->t_log_first;
    } else if ((t = j->j_closing_txn)) {
        tid = t->t_seq;
        block = t->t_log_first;
    } else if ((t = j->j_open_txn)) {
        tid = t->t_seq;
        block = j->j_log_next;
    } else {
        tid = j->j_next_tid;
        block = j->j_log_next;
    }
    spin_unlock(&j->j_list_lock);
    J_ASSERT(block != 0);
    if (tid == j->j_oldest_tid)
        return 1;
    // The log is circular, so a tail that passed the end gives a wrapped difference. With 1000
    // blocks, moving from 900 to 100 gives -800 + 1000 = 200 freed.
    u32 freed = block - j->j_log_oldest;
    if (block < j->j_log_oldest)
        freed += j->j_area_end - j->j_area_first;
    j->j_log_free += freed;
    j->j_oldest_tid = tid;
    j->j_log_oldest = block;
    // The new tail is in place, and the spinlock is released before the superblock is written.
    g.unlock();
    if (!journal_aborted(j))
        journal_write_sb(j, 1);
    return 0;
}
EXPORT_KSYM(log_advance_tail);

#define CP_BATCH 64

struct cp_batch {
    buffer_head *bufs[CP_BATCH];
    int n;
};

// Starts the writes, then takes back the mark and the reference that cp_write_pass put on each
// buffer. Both callers drop j_list_lock first. The batch is empty afterwards and can be filled
// again.
static void cp_submit_batch(cp_batch *b) {
    ll_rw_block(17, b->n, b->bufs);
    for (int i = 0; i < b->n; i++) {
        bh_clear_jbit(b->bufs[i], BUF_LOG_WRITE);
        __brelse(b->bufs[i]);
    }
    b->n = 0;
}

// Waits for the holder of the buffer's state lock with j_list_lock dropped.
static void cp_wait_state_lock(journal *j, buffer_head *bh) RELEASE(j->j_list_lock) {
    // Without the list lock another task may detach the buffer, so a reference keeps it alive
    // during the wait.
    get_bh(bh);
    spin_unlock(&j->j_list_lock);
    jbd_lock_bh_state(bh);
    jbd_unlock_bh_state(bh);
    __brelse(bh);
}

// Waits for the buffer's I/O with both locks dropped.
static void cp_wait_io(journal *j, buffer_head *bh) RELEASE(j->j_list_lock) {
    get_bh(bh);
    spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(bh);
    wait_on_buffer(bh);
    __brelse(bh);
}

static void cp_release_written(journal *j, journal_head *jh, buffer_head *bh)
    RELEASE(j->j_list_lock) {
    cp_detach_buffer(jh);
    spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(bh);
    jhead_detach_locked(bh);
    __brelse(bh);
}

// The pointer is compared first, so t is not read once it has left the head. The sequence number
// catches a new transaction allocated at the same address.
static inline bool cp_still_head(journal *j, journal_transaction *t, u32 seq) {
    return j->j_cp_ring == t && t->t_seq == seq;
}

// One pass over t's unwritten buffers with j_list_lock held: 1 to go
// again, a negative error, or 0 when done. Returns with the lock dropped
// unless the result is 0.
static int cp_write_pass(journal *j, journal_transaction *t, cp_batch *batch)
    RELEASE(j->j_list_lock) TRY_ACQUIRE(0, j->j_list_lock) {
    int retry = 0;
    while (t->t_cp_bufs && !retry) {
        journal_head *jh = t->t_cp_bufs;
        buffer_head *bh = jh2bh(jh);
        // Under j_list_lock the state lock is only tried. Waiting for it happens after the list
        // lock is dropped.
        if (!jbd_trylock_bh_state(bh)) {
            cp_wait_state_lock(j, bh);
            return 1;
        }
        if (buffer_locked(bh)) {
            cp_wait_io(j, bh);
            return 1;
        }
        if (jh->b_txn) {
            // The buffer also belongs to a newer transaction, which must commit before the buffer
            // may go home. The tid is copied because b_txn may change once the locks are dropped.
            u32 tid = jh->b_txn->t_seq;
            spin_unlock(&j->j_list_lock);
            jbd_unlock_bh_state(bh);
            log_start_commit(j, tid);
            log_wait_commit(j, tid);
            return 1;
        }
        if (!buffer_dirty(bh)) {
            // Read before the release below, after which the buffer must not be touched.
            int r = buffer_write_io_error(bh) ? -EIO : 1;
            J_ASSERT(!bh_jbit(bh, BUF_META_DIRTY));
            cp_release_written(j, jh, bh);
            return r;
        }
        get_bh(bh);
        J_ASSERT(!bh_jbit(bh, BUF_LOG_WRITE));
        bh_set_jbit(bh, BUF_LOG_WRITE);
        batch->bufs[batch->n++] = bh;
        cp_list_del(&t->t_cp_bufs, jh);
        // The buffer stays attached to t on the second list, so t is not finished with until the
        // write has been waited for.
        cp_list_add(&t->t_cp_io_bufs, jh);
        jbd_unlock_bh_state(bh);
        if (batch->n == CP_BATCH) {
            spin_unlock(&j->j_list_lock);
            cp_submit_batch(batch);
            return 1;
        }
        if (jbd_resched_due()) {
            spin_unlock(&j->j_list_lock);
            cond_resched();
            retry = 1;
        }
    }
    if (batch->n) {
        if (!retry)
            spin_unlock(&j->j_list_lock);
        cp_submit_batch(batch);
        return 1;
    }
    // retry is 0 here: it is set only after a buffer was batched, and that case returned above.
    // The list lock is still held.
    return retry;
}

extern "C" int log_checkpoint_oldest(journal *j) {
    int r = log_advance_tail(j);
    // 0 means that the tail moved without any writing, which already gained space, so the
    // checkpoint is left for a later call.
    if (r <= 0)
        return r;
    int result = 0;
    spin_lock(&j->j_list_lock);
    journal_transaction *t = j->j_cp_ring;
    if (t) {
        u32 seq = t->t_seq;
        cp_batch batch;
        batch.n = 0;
        while (cp_still_head(j, t, seq)) {
            int retry = cp_write_pass(j, t, &batch);
            // The first error is kept, but the passes go on over the remaining buffers. Only a
            // result of 0 leaves the loop, with the lock still held.
            if (retry < 0 && !result)
                result = retry;
            if (!retry)
                break;
            spin_lock(&j->j_list_lock);
        }
        // Wait for the writes submitted.
        int err = 0;
        bool freed = false;
        while (cp_still_head(j, t, seq) && !freed && t->t_cp_io_bufs) {
            journal_head *jh = t->t_cp_io_bufs;
            buffer_head *bh = jh2bh(jh);
            if (!jbd_trylock_bh_state(bh)) {
                cp_wait_state_lock(j, bh);
                spin_lock(&j->j_list_lock);
                continue;
            }
            if (buffer_locked(bh)) {
                cp_wait_io(j, bh);
                spin_lock(&j->j_list_lock);
                continue;
            }
            // Checked before the detach, since the buffer may be gone after it.
            if (buffer_write_io_error(bh))
                err = -EIO;
            freed = cp_detach_buffer(jh);
            jbd_unlock_bh_state(bh);
            jhead_detach_locked(bh);
            __brelse(bh);
        }
        if (!result)
            result = err;
    }
    spin_unlock(&j->j_list_lock);
    // After a failed write the tail is not moved, so the log copies of the blocks are not given
    // up.
    if (result < 0)
        journal_abort(j, result);
    else
        result = log_advance_tail(j);
    return result < 0 ? result : 0;
}
EXPORT_KSYM(log_checkpoint_oldest);

// Detaches the idle buffers of one list without waiting and returns how many. Busy, dirty or
// failed ones are left in place.
static int cp_prune_ring(journal_head *first, bool *freed) {
    int n = 0;
    // The end is fixed up front, and next is read before each detach, because the list shrinks
    // during the walk.
    journal_head *jh = first, *last = first->b_cp_prev;
    for (;;) {
        journal_head *next = jh->b_cp_next;
        bool at_end = jh == last;
        buffer_head *bh = jh2bh(jh);
        if (jbd_trylock_bh_state(bh)) {
            if (jh->b_list_kind == JL_NONE && !buffer_locked(bh) && !buffer_dirty(bh) &&
                !buffer_write_io_error(bh)) {
                get_bh(bh);
                bool gone = cp_detach_buffer(jh);
                jbd_unlock_bh_state(bh);
                jhead_detach_locked(bh);
                __brelse(bh);
                // One release pairs with get_bh above, the other is the one that each detach in
                // this code is followed by.
                __brelse(bh);
                n++;
                // The transaction went with its last buffer, so next must not be followed.
                if (gone) {
                    *freed = true;
                    return n;
                }
            } else {
                jbd_unlock_bh_state(bh);
            }
        }
        if (at_end || jbd_resched_due())
            break;
        jh = next;
    }
    return n;
}

// Takes no lock itself; the detaching done elsewhere here runs under j_list_lock, so the caller
// should hold it.
extern "C" int cp_prune_all(journal *j) {
    journal_transaction *t = j->j_cp_ring;
    if (!t)
        return 0;
    journal_transaction *last = t->t_cp_prev;
    int n = 0;
    for (;;) {
        journal_transaction *next = t->t_cp_next;
        bool at_end = t == last;
        bool freed = false;
        if (t->t_cp_bufs)
            n += cp_prune_ring(t->t_cp_bufs, &freed);
        if (jbd_resched_due())
            break;
        // If the first list's pruning freed t, its second list must not be read.
        if (!freed && t->t_cp_io_bufs) {
            n += cp_prune_ring(t->t_cp_io_bufs, &freed);
            if (jbd_resched_due())
                break;
        }
        if (at_end)
            break;
        t = next;
    }
    return n;
}
EXPORT_KSYM(cp_prune_all);

// Entered and left with j_state_lock held, though it is dropped in between, so callers must
// recheck what they read under it.
extern "C" void __log_wait_for_space(journal *j) REQUIRES(j->j_state_lock) {
    auto needed = [j] {
        return j->j_txn_block_cap + (j->j_closing_txn ? j->j_closing_txn->t_pending_credits : 0);
    };
    while (log_usable_blocks(j) < needed() && !journal_aborted(j)) {
        spin_unlock(&j->j_state_lock);
        mutex_lock(&j->j_checkpoint_mutex);
        spin_lock(&j->j_state_lock);
        int need, space;
        bool ring = false;
        journal_transaction *closing = nullptr;
        u32 ctid = 0;
        {
            spin_guard lg(&j->j_list_lock);
            // Measured again, because another task may have made room while this one waited for
            // the mutex.
            need = needed();
            space = log_usable_blocks(j);
            if (space < need) {
                ring = j->j_cp_ring != nullptr;
                closing = j->j_closing_txn;
                // The tid is copied because the closing transaction may be freed once the locks
                // are dropped.
                ctid = closing ? closing->t_seq : 0;
            }
        }
        if (space < need) {
            spin_unlock(&j->j_state_lock);
            // From the most direct way to the last resort: write out the oldest transaction, move
            // the tail, or wait for the running commit. If none applies, no space can come, and
            // the abort ends the loop.
            if (ring) {
                log_checkpoint_oldest(j);
            } else if (log_advance_tail(j) == 0) {
            } else if (closing) {
                log_wait_commit(j, ctid);
            } else {
                printk(KERN_ERR "%s: needed %d blocks and only had %d space available\n", "__log_wait_for_space",
                       need, space);
                printk(KERN_ERR "%s: no way to get more journal space\n", "__log_wait_for_space");
                WARN_ON(1);
                journal_abort(j, 0);
            }
            spin_lock(&j->j_state_lock);
        }
        mutex_unlock(&j->j_checkpoint_mutex);
    }
}
EXPORT_KSYM(__log_wait_for_space);
