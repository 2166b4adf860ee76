// The journal's handle opening in line, for file systems that open a
// handle for each change: the usual case (no handle open in the task, a
// running transaction with room) without journal_start's call.
#pragma once

#include <xumel/jbd.h>
#include <xumel/jiffies.h>
#include <xumel/sched.h>
#include <xumel/slab_fast.h>

extern kmem_cache *journal_handle_cache;

// The log blocks a transaction may still claim: the free count less the
// reserve and an eighth of the rest (log_usable_blocks).
static inline int log_space_usable(const journal *j) {
    int left = j->j_log_free - JOURNAL_RESERVED_BLOCKS;
    if (left <= 0)
        return 0;
    return left - left / 8;
}

// Both locks let go once their releases' checks passed, the handle lock
// first: the owners, the held count once, then the words.
static __always_inline void free_both_checked(raw_spinlock *hl, raw_spinlock *sl) NO_THREAD_SAFETY_ANALYSIS {
    hl->owner_cpu = -1;
    hl->owner = SPINLOCK_OWNER_INIT;
    sl->owner_cpu = -1;
    sl->owner = SPINLOCK_OWNER_INIT;
    spin_locks_held -= 2;
    barrier();
    hl->slock = 1;
    sl->slock = 1;
}

// The handle lock and then the state lock let go: both releases' records
// tested with one branch and, when both pass, freed together; else each
// by its checked release, which reports.
static __always_inline void release_both(raw_spinlock *hl, raw_spinlock *sl) RELEASE(hl, sl)
    NO_THREAD_SAFETY_ANALYSIS {
    if (likely(!(spin_release_record_bad(hl) | spin_release_record_bad(sl)))) {
        free_both_checked(hl, sl);
        return;
    }
    spin_release(hl);
    spin_release(sl);
}

// The common case of attaching: a running transaction with room for the
// credits and log space for a whole transaction, no barrier and no error.
// 0 when attached; 1 with nothing changed when the full path must decide.
static __always_inline int handle_attach_running(journal *j, journal_handle *h, int n) {
    int m = j->j_txn_block_cap;
    if (unlikely(n > m))
        return 1;
    spin_guard g(&j->j_state_lock);
    journal_transaction *t = j->j_open_txn;
    if (likely(!(j->j_state_bits & JF_ABORTED) && !(j->j_error && !(j->j_state_bits & JF_ERR_ACKED)) &&
               !j->j_barrier_holders && t && t->t_phase != TXN_LOCKED)) {
        spin_guard tg(&t->t_handle_lock);
        bool room = t->t_pending_credits + n <= m &&
                    log_space_usable(j) >= m + (j->j_closing_txn ? j->j_closing_txn->t_pending_credits : 0);
        if (likely(room)) {
            h->h_txn = t;
            t->t_pending_credits += n;
            t->t_updates++;
            t->t_handle_count++;
            tg.hand_over();
            g.hand_over();
            release_both(&t->t_handle_lock, &j->j_state_lock);
            return 0;
        }
    }
    return 1;
}

extern "C" {
// journal_start's end for a handle made and set as the task's that the
// common case could not attach: the full attach, or on its failure the
// handle freed and the error.
journal_handle *journal_start_attach(journal *j, journal_handle *h);
// journal_stop's end for a handle whose close starts a commit: the request
// made and the state lock released, for a synchronous handle the wait; the
// handle is freed.
int journal_stop_commit(journal *j, journal_handle *h, u32 tid, int err) RELEASE(j->j_state_lock);
}

// A handle just taken from its cache filled for credits and set as the
// task's.
static __always_inline void journal_handle_fill(journal_handle *h, int credits) {
    h->h_txn = nullptr;
    h->h_credits = credits;
    h->h_ref = 1;
    h->h_err = 0;
    h->h_flags = 0;
    current->journal_info = h;
}

// A new handle from its cache, set as the task's.
static __always_inline journal_handle *journal_handle_new(int credits) {
    journal_handle *h = (journal_handle *)kmem_cache_alloc_fast(journal_handle_cache, GFP_NOFS);
    if (!h)
        return nullptr;
    journal_handle_fill(h, credits);
    return h;
}

// journal_start in line: a nested handle, no journal or no handle from the
// cache take the call.
static __always_inline journal_handle *journal_start_in_line(journal *j, int credits) {
    journal_handle *h;
    if (unlikely(!j || current->journal_info || !(h = journal_handle_new(credits))))
        return journal_start(j, credits);
    if (likely(!handle_attach_running(j, h, credits)))
        return h;
    return journal_start_attach(j, h);
}

// Takes the handle's credits and itself off the transaction; both locks held.
static __always_inline void handle_leave(journal *j, journal_transaction *t, journal_handle *h) {
    t->t_pending_credits -= h->h_credits;
    // Sleepers queue themselves under the same locks before they test.
    if (--t->t_updates == 0) {
        if (waitqueue_active(&j->j_wq_updates))
            wake_up(&j->j_wq_updates);
        if (j->j_barrier_holders)
            wake_up(&j->j_wq_txn_locked);
    }
}

// journal_stop's end for the handle's last reference: it leaves its
// transaction, which a synchronous handle, a full transaction or one past
// its deadline sends to commit; otherwise the handle is freed.
static __always_inline int journal_stop_leave(journal *j, journal_transaction *t, journal_handle *h, bool sync,
                                              int err) {
    current->journal_info = nullptr;
    spin_guard g(&j->j_state_lock);
    spin_guard tg(&t->t_handle_lock);
    handle_leave(j, t, h);
    const bool commit = sync || t->t_pending_credits > j->j_txn_block_cap || time_after_eq(jiffies, t->t_deadline);
    const u32 tid = t->t_seq;
    if (unlikely(commit)) {
        tg.unlock();
        g.hand_over();
        return journal_stop_commit(j, h, tid, err);
    }
    tg.hand_over();
    g.hand_over();
    release_both(&t->t_handle_lock, &j->j_state_lock);
    kmem_cache_free_fast(journal_handle_cache, h);
    return err;
}

// journal_stop in line for the task's one handle, neither synchronous nor
// aborted; any other takes the call. is_current: the caller took the
// handle from the task, so it needs no test of being the task's.
template <bool is_current = false>
static __always_inline int journal_stop_in_line(journal_handle *h) {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    if (unlikely(h->h_ref != 1 || (h->h_flags & (H_SYNC | H_ABORTED)) || (j->j_state_bits & JF_ABORTED) ||
                 (!is_current && current->journal_info != h)))
        return journal_stop(h);
    return journal_stop_leave(j, t, h, false, 0);
}
