// Transactions and handles: opening, nesting, extending, restarting and
// closing handles with their credits, the update barrier; and buffer
// access: write, create and undo access, dirtying, forgetting, and the
// transaction's buffer lists.
#include "jbd_internal.h"

#include <xumel/blkdev.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/hrtimer.h>
#include <xumel/jiffies.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/time.h>

static s64 now_ns(void) { return ktime_to_ns(ktime_get()); }

// Every case of attaching: creating the transaction, the waits.
static __noinline int handle_attach_slow(journal *j, journal_handle *h) {
    int n = h->h_credits, m = j->j_txn_block_cap;
    if (n > m) {
        printk(KERN_ERR "JBD: %s wants too many credits (%d > %d)\n", current->comm, n, m);
        return -ENOSPC;
    }
    journal_transaction *fresh = nullptr;
alloc:
    if (!j->j_open_txn && !fresh) {
        fresh = (journal_transaction *)kzalloc(sizeof(*fresh), GFP_NOFS | __GFP_NOFAIL);
        if (!fresh)
            return -ENOMEM;
    }
    spin_guard g(&j->j_state_lock);
repeat:
    if (journal_aborted(j) || (j->j_error && !(j->j_state_bits & JF_ERR_ACKED))) {
        g.unlock();
        kfree(fresh);
        return -EROFS;
    }
    if (j->j_barrier_holders) {
        g.unlock();
        wait_event(j->j_wq_txn_locked, j->j_barrier_holders == 0);
        g.relock();
        goto repeat;
    }
    if (!j->j_open_txn) {
        if (!fresh) {
            g.unlock();
            goto alloc;
        }
        journal_transaction *t = fresh;
        fresh = nullptr;
        t->t_owner = j;
        t->t_phase = TXN_RUNNING;
        t->t_start_ns = now_ns();
        t->t_seq = j->j_next_tid++;
        t->t_deadline = jiffies + j->j_commit_period;
        __raw_spin_lock_init(&t->t_handle_lock, "&(&transaction->t_handle_lock)->rlock", nullptr);
        j->j_open_txn = t;
        mod_timer(&j->j_commit_alarm, round_jiffies_up(t->t_deadline));
    }
    journal_transaction *t = j->j_open_txn;
    if (t->t_phase == TXN_LOCKED) {
        DEFINE_WAIT(w);
        prepare_to_wait(&j->j_wq_txn_locked, &w, TASK_UNINTERRUPTIBLE);
        g.unlock();
        schedule();
        finish_wait(&j->j_wq_txn_locked, &w);
        g.relock();
        goto repeat;
    }
    {
        spin_guard tg(&t->t_handle_lock);
        if (t->t_pending_credits + n > m) {
            DEFINE_WAIT(w);
            tg.unlock();
            prepare_to_wait(&j->j_wq_txn_locked, &w, TASK_UNINTERRUPTIBLE);
            log_request_commit(j, t->t_seq);
            g.unlock();
            schedule();
            finish_wait(&j->j_wq_txn_locked, &w);
            g.relock();
            goto repeat;
        }
        if (log_usable_blocks(j) < m + (j->j_closing_txn ? j->j_closing_txn->t_pending_credits : 0)) {
            tg.unlock();
            __log_wait_for_space(j);
            goto repeat;
        }
        h->h_txn = t;
        t->t_pending_credits += n;
        t->t_updates++;
        t->t_handle_count++;
    }
    g.unlock();
    if (unlikely(fresh))
        kfree(fresh);
    return 0;
}

extern "C" int handle_attach(journal *j, journal_handle *h) {
    if (likely(!handle_attach_running(j, h, h->h_credits)))
        return 0;
    return handle_attach_slow(j, h);
}
EXPORT_KSYM(handle_attach);

extern "C" journal_handle *journal_start_attach(journal *j, journal_handle *h) {
    int err = handle_attach_slow(j, h);
    if (err) {
        kmem_cache_free(journal_handle_cache, h);
        current->journal_info = nullptr;
        return (journal_handle *)ERR_PTR(err);
    }
    return h;
}
EXPORT_KSYM(journal_start_attach);

// Every case of opening a handle.
static __attribute__((noinline, used)) journal_handle *start_full(journal *j, int credits) asm("jbd_start_full");
static journal_handle *start_full(journal *j, int credits) {
    if (!j)
        return (journal_handle *)ERR_PTR(-EROFS);
    journal_handle *h = journal_current_handle();
    if (h) {
        J_ASSERT(h->h_txn->t_owner == j);
        h->h_ref++;
        return h;
    }
    h = journal_handle_new(credits);
    if (!h)
        return (journal_handle *)ERR_PTR(-ENOMEM);
    if (likely(!handle_attach_running(j, h, credits)))
        return h;
    return journal_start_attach(j, h);
}

// The leaf's ways on for its new handle: the full attach once the locks
// it holds are let go, and the checked releases that report.
static __attribute__((noinline, used)) journal_handle *start_attach_state_held(journal *j, journal_handle *h)
    asm("jbd_start_attach_state_held");
static journal_handle *start_attach_state_held(journal *j, journal_handle *h) NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock(&j->j_state_lock);
    return journal_start_attach(j, h);
}
static __attribute__((noinline, used)) journal_handle *start_attach_both_held(journal *j, journal_transaction *t,
                                                                             journal_handle *h)
    asm("jbd_start_attach_both_held");
static journal_handle *start_attach_both_held(journal *j, journal_transaction *t, journal_handle *h)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock(&t->t_handle_lock);
    spin_unlock(&j->j_state_lock);
    return journal_start_attach(j, h);
}
static __attribute__((noinline, used)) journal_handle *start_release(journal *j, journal_transaction *t,
                                                                    journal_handle *h) asm("jbd_start_release");
static journal_handle *start_release(journal *j, journal_transaction *t, journal_handle *h) NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock(&t->t_handle_lock);
    spin_unlock(&j->j_state_lock);
    return h;
}

// A leaf with no frame for a task with no handle open, a handle from the
// slot of its cache and a running transaction with room, each lock's
// record tested as its take checks it before it is taken, and both
// releases' records together before either is let go; anything else goes
// on to the paths above by a branch.
extern "C" __noinline journal_handle *journal_start(journal *j, int credits) NO_THREAD_SAFETY_ANALYSIS {
    if (unlikely(!j || current->journal_info || credits > j->j_txn_block_cap))
        LEAF_BRANCH2(jbd_start_full, j, credits);
    unsigned long irq = arch_local_irq_save();
    journal_handle *h = (journal_handle *)kmem_cache_slot_take(journal_handle_cache);
    arch_local_irq_restore(irq);
    if (unlikely(!h))
        LEAF_BRANCH2(jbd_start_full, j, credits);
    journal_handle_fill(h, credits);
    raw_spinlock *sl = &j->j_state_lock;
    if (unlikely(!spin_acquire_if_free(sl)))
        LEAF_BRANCH2(journal_start_attach, j, h);
    journal_transaction *t = j->j_open_txn;
    if (unlikely((j->j_state_bits & JF_ABORTED) || (j->j_error && !(j->j_state_bits & JF_ERR_ACKED)) ||
                 j->j_barrier_holders || !t || t->t_phase == TXN_LOCKED))
        LEAF_BRANCH2(jbd_start_attach_state_held, j, h);
    raw_spinlock *hl = &t->t_handle_lock;
    if (unlikely(!spin_acquire_if_free(hl)))
        LEAF_BRANCH2(jbd_start_attach_state_held, j, h);
    int m = j->j_txn_block_cap;
    if (unlikely(t->t_pending_credits + credits > m ||
                 log_space_usable(j) < m + (j->j_closing_txn ? j->j_closing_txn->t_pending_credits : 0)))
        LEAF_BRANCH3(jbd_start_attach_both_held, j, t, h);
    h->h_txn = t;
    t->t_pending_credits += credits;
    t->t_updates++;
    t->t_handle_count++;
    u32 bad = spin_release_record_bad(hl) | spin_release_record_bad(sl);
    if (unlikely(bad))
        LEAF_BRANCH3(jbd_start_release, j, t, h);
    free_both_checked(hl, sl);
    return h;
}
EXPORT_KSYM(journal_start);

// A synchronous handle's close: a task other than the last to close one
// waits up to the average commit time for others to join the commit.
static __noinline void stop_sync_batch(journal *j, journal_transaction *t) {
    s32 pid = current->pid;
    if (j->j_last_sync_writer != pid) {
        j->j_last_sync_writer = pid;
        spin_lock(&j->j_state_lock);
        u64 avg = j->j_average_commit_ns;
        spin_unlock(&j->j_state_lock);
        u64 wait = avg < 1000000 ? avg : 1000000;
        s64 start = t->t_start_ns;
        if ((u64)(now_ns() - start) < wait) {
            ktime until = ns_to_ktime(now_ns() + (s64)wait);
            __set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&until, HRTIMER_MODE_ABS);
        }
    }
    t->t_synchronous = 1;
}

// The close of a handle that starts a commit: the request, then for a
// synchronous handle the wait for it; the handle is freed.
extern "C" int journal_stop_commit(journal *j, journal_handle *h, u32 tid, int err) {
    log_request_commit(j, tid);
    spin_unlock(&j->j_state_lock);
    if ((h->h_flags & H_SYNC) && !(current->flags & PF_MEMALLOC))
        err = log_wait_commit(j, tid);
    kmem_cache_free(journal_handle_cache, h);
    return err;
}
EXPORT_KSYM(journal_stop_commit);

// Every case of closing a handle.
static __attribute__((noinline, used)) int stop_full(journal_handle *h) asm("jbd_stop_full");
static int stop_full(journal_handle *h) {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    J_ASSERT(journal_current_handle() == h);
    int err = (h->h_flags & H_ABORTED) || journal_aborted(j) ? -EIO : 0;
    if (--h->h_ref > 0)
        return err;

    bool sync = h->h_flags & H_SYNC;
    if (sync)
        stop_sync_batch(j, t);
    return journal_stop_leave(j, t, h, sync, err);
}

// The leaf's close from both locks held on, where the leave wakes a waiter
// or starts a commit.
static __attribute__((noinline, used)) int stop_both_held(journal *j, journal_transaction *t, journal_handle *h)
    asm("jbd_stop_both_held");
static int stop_both_held(journal *j, journal_transaction *t, journal_handle *h) NO_THREAD_SAFETY_ANALYSIS {
    handle_leave(j, t, h);
    bool commit = t->t_pending_credits > j->j_txn_block_cap || time_after_eq(jiffies, t->t_deadline);
    u32 tid = t->t_seq;
    spin_unlock(&t->t_handle_lock);
    if (commit)
        return journal_stop_commit(j, h, tid, 0);
    spin_unlock(&j->j_state_lock);
    kmem_cache_free(journal_handle_cache, h);
    return 0;
}

// The leaf's releases when a lock's record fails the release's checks,
// which report it; and the handle's free when it is not of the slot's slab.
static __attribute__((noinline, used)) int stop_release(journal *j, journal_transaction *t, journal_handle *h)
    asm("jbd_stop_release");
static int stop_release(journal *j, journal_transaction *t, journal_handle *h) NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock(&t->t_handle_lock);
    spin_unlock(&j->j_state_lock);
    kmem_cache_free(journal_handle_cache, h);
    return 0;
}
static __attribute__((noinline, used)) int stop_free(journal_handle *h) asm("jbd_stop_free");
static int stop_free(journal_handle *h) {
    kmem_cache_free(journal_handle_cache, h);
    return 0;
}

// A leaf with no frame for the task's one handle, neither synchronous nor
// aborted, whose leave wakes nobody and starts no commit, with both locks'
// records as their takes and releases check them. The takes' checks are
// made for both locks before either is taken, which nothing between can
// change; anything else goes on to the paths above by a branch.
extern "C" __noinline int journal_stop(journal_handle *h) NO_THREAD_SAFETY_ANALYSIS {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    raw_spinlock *sl = &j->j_state_lock, *hl = &t->t_handle_lock;
    u32 bad = spin_take_record_bad(sl) | spin_take_record_bad(hl);
    if (unlikely(current->journal_info != h || h->h_ref != 1 || (h->h_flags & (H_SYNC | H_ABORTED)) ||
                 (j->j_state_bits & JF_ABORTED) || bad || !(sl->slock & 0xff) || !(hl->slock & 0xff)))
        LEAF_BRANCH1(jbd_stop_full, h);
    current->journal_info = nullptr;
    // The words were found free: taken by plain stores.
    sl->slock = 0;
    sl->owner_cpu = 0;
    spin_owner_set_current(sl);
    hl->slock = 0;
    hl->owner_cpu = 0;
    spin_owner_set_current(hl);
    spin_locks_held += 2;
    barrier();
    int pending = t->t_pending_credits - h->h_credits;
    if (unlikely((t->t_updates == 1 && (waitqueue_active(&j->j_wq_updates) || j->j_barrier_holders)) ||
                 pending > j->j_txn_block_cap || time_after_eq(jiffies, t->t_deadline)))
        LEAF_BRANCH3(jbd_stop_both_held, j, t, h);
    t->t_pending_credits = pending;
    t->t_updates--;
    bad = spin_release_record_bad(hl) | spin_release_record_bad(sl);
    if (unlikely(bad))
        LEAF_BRANCH3(jbd_stop_release, j, t, h);
    free_both_checked(hl, sl);
    page *p = compound_head(virt_to_page(h));
    unsigned long irq = arch_local_irq_save();
    if (unlikely(!slab_slot_free(&journal_handle_cache->cpu, p, h, irq))) {
        arch_local_irq_restore(irq);
        LEAF_BRANCH1(jbd_stop_free, h);
    }
    // A zero the compiler cannot see, so that no caller in this file takes
    // the leaf's answer as known: its branches answer errors.
    int zero;
    asm("li %0,0" : "=r"(zero));
    return zero;
}
EXPORT_KSYM(journal_stop);

extern "C" int journal_extend(journal_handle *h, int credits) {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    if (handle_or_journal_aborted(h))
        return -EIO;
    int r = 1;
    spin_lock(&j->j_state_lock);
    if (t->t_phase == TXN_RUNNING) {
        spin_lock(&t->t_handle_lock);
        int wanted = t->t_pending_credits + credits;
        if (wanted <= j->j_txn_block_cap && wanted <= log_usable_blocks(j)) {
            h->h_credits += credits;
            t->t_pending_credits += credits;
            r = 0;
        }
        spin_unlock(&t->t_handle_lock);
    }
    spin_unlock(&j->j_state_lock);
    return r;
}
EXPORT_KSYM(journal_extend);

extern "C" int journal_restart(journal_handle *h, int credits) {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    if (handle_or_journal_aborted(h))
        return 0;
    J_ASSERT(journal_current_handle() == h && t->t_updates > 0);
    spin_lock(&j->j_state_lock);
    spin_lock(&t->t_handle_lock);
    handle_leave(j, t, h);
    spin_unlock(&t->t_handle_lock);
    log_request_commit(j, t->t_seq);
    spin_unlock(&j->j_state_lock);
    h->h_credits = credits;
    return handle_attach(j, h);
}
EXPORT_KSYM(journal_restart);

extern "C" void journal_lock_updates(journal *j) ACQUIRE(j->j_barrier) {
    {
        spin_guard g(&j->j_state_lock);
        j->j_barrier_holders++;
        for (;;) {
            journal_transaction *t = j->j_open_txn;
            if (!t)
                break;
            DEFINE_WAIT(w);
            {
                spin_guard tg(&t->t_handle_lock);
                if (!t->t_updates)
                    break;
                prepare_to_wait(&j->j_wq_updates, &w, TASK_UNINTERRUPTIBLE);
            }
            g.unlock();
            schedule();
            finish_wait(&j->j_wq_updates, &w);
            g.relock();
        }
    }
    mutex_lock(&j->j_barrier);
}
EXPORT_KSYM(journal_lock_updates);

extern "C" void journal_unlock_updates(journal *j) RELEASE(j->j_barrier) {
    J_ASSERT(j->j_barrier_holders != 0);
    mutex_unlock(&j->j_barrier);
    spin_lock(&j->j_state_lock);
    j->j_barrier_holders--;
    spin_unlock(&j->j_state_lock);
    wake_up(&j->j_wq_txn_locked);
}
EXPORT_KSYM(journal_unlock_updates);

extern "C" int journal_force_commit(journal *j) {
    journal_handle *h = journal_start(j, 1);
    if (IS_ERR(h))
        return PTR_ERR(h);
    h->h_flags |= H_SYNC;
    return journal_stop(h);
}
EXPORT_KSYM(journal_force_commit);

// Lists.

extern "C" void jh_dirty_warning(buffer_head *bh) {
    char name[32];
    printk(KERN_WARNING "JBD: Spotted dirty metadata buffer (dev = %s, blocknr = %llu). There's a risk of "
                        "filesystem corruption in case of system crash.\n",
           bdevname(bh->b_dev, name), (unsigned long long)bh->b_blocknr);
}
EXPORT_KSYM(jh_dirty_warning);

extern "C" void jh_list_remove(journal_head *jh) { jh_list_take(jh, false); }
EXPORT_KSYM(jh_list_remove);

extern "C" void jh_file(journal_head *jh, journal_transaction *t, int kind) { jh_file_in_line(jh, t, kind); }
EXPORT_KSYM(jh_file);

extern "C" void jh_file_locked(journal_head *jh, journal_transaction *t, int kind) {
    buffer_head *bh = jh2bh(jh);
    journal *j = t->t_owner;
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_lock);
    jh_file(jh, t, kind);
    spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(bh);
}
EXPORT_KSYM(jh_file_locked);

extern "C" void jh_unfile(journal *j, journal_head *jh) { jh_unfile_in_line(jh); }
EXPORT_KSYM(jh_unfile);

extern "C" void jh_unfile_locked(journal *j, journal_head *jh) {
    buffer_head *bh = jh2bh(jh);
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_lock);
    jh_unfile(j, jh);
    spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(bh);
}
EXPORT_KSYM(jh_unfile_locked);

extern "C" void jh_refile(journal *j, journal_head *jh) {
    if (!jh->b_next_txn) {
        jh_unfile(j, jh);
        return;
    }
    buffer_head *bh = jh2bh(jh);
    bool meta_dirty = bh_test_clear_jbit(bh, BUF_META_DIRTY);
    jh_list_remove(jh);
    jh->b_txn = jh->b_next_txn;
    jh->b_next_txn = nullptr;
    jh_file(jh, jh->b_txn, jh->b_touched ? JL_METADATA : JL_RESERVED);
    J_ASSERT(jh->b_txn->t_phase == TXN_RUNNING);
    if (meta_dirty)
        bh_set_jbit(bh, BUF_META_DIRTY);
}
EXPORT_KSYM(jh_refile);

extern "C" void jh_refile_locked(journal *j, journal_head *jh) {
    buffer_head *bh = jh2bh(jh);
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_lock);
    jh_refile(j, jh);
    jbd_unlock_bh_state(bh);
    jhead_detach_locked(bh);
    spin_unlock(&j->j_list_lock);
    __brelse(bh);
}
EXPORT_KSYM(jh_refile_locked);

extern "C" int jh_dispose(journal_head *jh, journal_transaction *t) {
    buffer_head *bh = jh2bh(jh);
    jh_unfile(t->t_owner, jh);
    if (jh->b_cp_txn) {
        clear_buffer_dirty(bh);
        jh_file(jh, t, JL_FORGET);
        return 0;
    }
    jhead_detach_locked(bh);
    __brelse(bh);
    return 1;
}
EXPORT_KSYM(jh_dispose);

// Buffer access.

// The commit wakes the bit's queue when the buffer's log copy is written.
static void wait_for_shadow(journal_head *jh) {
    buffer_head *bh = jh2bh(jh);
    // The bit tells the commit that someone waits.
    bh_set_jbit(bh, BUF_SHADOW_WAIT);
    wait_event(*bit_waitqueue(&bh->b_state, BUF_SHADOW_WAIT), READ_ONCE(jh->b_list_kind) != JL_SHADOW);
}

// Step 2 of write access for a buffer locked for I/O or dirty, entered
// and left with the state lock held: with the buffer's I/O locked, a
// buffer dirty for write-back becomes journalled-dirty.
static __noinline void write_access_claim(journal_head *jh) {
    buffer_head *bh = jh2bh(jh);
    jbd_unlock_bh_state(bh);
    lock_buffer(bh);
    jbd_lock_bh_state(bh);
    if (unlikely(buffer_dirty(bh))) {
        if (jh->b_txn)
            jh_dirty_warning(bh);
        clear_buffer_dirty(bh);
        bh_set_jbit(bh, BUF_META_DIRTY);
    }
    unlock_buffer(bh);
}

// Steps 2 and 3 of write access. 0 with the state lock held; -EROFS, and
// no lock, when the handle or journal was aborted.
static __always_inline int write_access_lock(journal_handle *h, buffer_head *bh, journal_head *jh) {
    journal *j = h->h_txn->t_owner;
    jbd_lock_bh_state(bh);
    // Neither locked for I/O nor dirty: the I/O lock taken and let go
    // around the dirty test would find it so and change nothing.
    if (unlikely(READ_ONCE(bh->b_state) & (1u << BHS_LOCKED | 1u << BHS_DIRTY)))
        write_access_claim(jh);
    // The handle's own flags change only in its task, which tested them
    // before: the journal's abort is what may have come since.
    if (unlikely(journal_aborted(j))) {
        jbd_unlock_bh_state(bh);
        return -EROFS;
    }
    return 0;
}

// Write access to a buffer not yet in the handle's transaction, entered
// with the state lock held: filing, the wait for a shadow buffer and the
// frozen copy; the lock is let go.
static __noinline int write_access_file(journal_handle *h, journal_head *jh, int force_copy) {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    buffer_head *bh = jh2bh(jh);
    void *frozen = nullptr;
    bool copy = false;
    int err = 0;
    goto locked;
repeat:
    err = write_access_lock(h, bh, jh);
    if (err)
        goto out;
    if (jh->b_txn == t || jh->b_next_txn == t)
        goto done;
locked:
    jh->b_touched = 0;
    if (jh->b_frozen_data) {
        jh->b_next_txn = t;
        goto done;
    }
    if (jh->b_txn && jh->b_txn != t) {
        if (jh->b_list_kind == JL_SHADOW) {
            jbd_unlock_bh_state(bh);
            wait_for_shadow(jh);
            goto repeat;
        }
        if (jh->b_list_kind != JL_FORGET || force_copy) {
            if (!frozen) {
                jbd_unlock_bh_state(bh);
                frozen = jbd_alloc_copy(bh->b_size, GFP_NOFS);
                if (!frozen) {
                    printk(KERN_EMERG "%s: OOM for frozen_buffer\n", "do_get_write_access");
                    return -ENOMEM;
                }
                goto repeat;
            }
            jh->b_frozen_data = frozen;
            frozen = nullptr;
            copy = true;
        }
        jh->b_next_txn = t;
    }
    if (!jh->b_txn) {
        spin_lock(&j->j_list_lock);
        jh_file(jh, t, JL_RESERVED);
        spin_unlock(&j->j_list_lock);
    }
done:
    if (copy) {
        if (!buffer_uptodate(bh)) {
            printk(KERN_ERR "EXT3-fs unexpected failure: %s;\n", "buffer_uptodate(jh2bh(jh))");
            printk(KERN_ERR "Possible IO failure.\n\n");
        }
        memcpy(jh->b_frozen_data, bh->b_addr, bh->b_size);
    }
    jbd_unlock_bh_state(bh);
    revoke_withdraw_if_any(h, jh);
out:
    if (frozen)
        jbd_free_copy(frozen, bh->b_size);
    return err;
}

static __always_inline int write_access(journal_handle *h, buffer_head *bh, journal_head *jh, int force_copy) {
    journal_transaction *t = h->h_txn;
    if (unlikely(h->h_flags & H_ABORTED))
        return -EROFS;
    int err = write_access_lock(h, bh, jh);
    if (unlikely(err))
        return err;
    if (unlikely(jh->b_txn != t && jh->b_next_txn != t))
        return write_access_file(h, jh, force_copy);
    // The revoke bits as the unlock found them: nothing changes them
    // between the unlock and a load after it.
    revoke_withdraw_by_word(h, jh, jbd_unlock_bh_state_word(bh));
    return 0;
}

extern "C" int do_get_write_access(journal_handle *h, journal_head *jh, int force_copy) {
    return write_access(h, jh2bh(jh), jh, force_copy);
}
EXPORT_KSYM(do_get_write_access);

// The full path out of the held test's way, so that a buffer the
// transaction holds needs no frame.
static __attribute__((noinline, used)) int write_access_full(journal_handle *h, buffer_head *bh) asm("jbd_write_access_full");
static int write_access_full(journal_handle *h, buffer_head *bh) {
    journal_head *jh = jhead_attach_inline(bh);
    int err = write_access(h, bh, jh, 0);
    jhead_put_inline(bh, jh);
    return err;
}

// A leaf with no frame for a buffer the transaction holds; anything else
// goes on to the full path by a branch with the arguments in place.
extern "C" __noinline int journal_get_write_access(journal_handle *h, buffer_head *bh) {
    if (likely(journal_write_access_held_by<false>(
            h, bh, [](buffer_head *b) __attribute__((always_inline)) { return jbd_unlock_bh_state_leaf(b); })))
        return 0;
    LEAF_BRANCH2(jbd_write_access_full, h, bh);
}
EXPORT_KSYM(journal_get_write_access);

extern "C" int journal_get_create_access(journal_handle *h, buffer_head *bh) {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    if (h->h_flags & H_ABORTED)
        return -EROFS;
    journal_head *jh = jhead_attach(bh);
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_lock);
    J_ASSERT(jh->b_txn == t || !jh->b_txn || (jh->b_txn == j->j_closing_txn && jh->b_list_kind == JL_FORGET));
    J_ASSERT(!jh->b_next_txn);
    if (!jh->b_txn) {
        clear_buffer_dirty(bh);
        jh->b_touched = 0;
        jh_file(jh, t, JL_RESERVED);
    } else if (jh->b_txn == j->j_closing_txn) {
        jh->b_touched = 0;
        jh->b_next_txn = t;
    }
    spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(bh);
    revoke_withdraw(h, jh);
    jhead_put(jh);
    return 0;
}
EXPORT_KSYM(journal_get_create_access);

extern "C" int journal_get_undo_access(journal_handle *h, buffer_head *bh) {
    if (likely(journal_write_access_held<true>(h, bh)))
        return 0;
    journal_head *jh = jhead_attach_inline(bh);
    int err = write_access(h, bh, jh, 1);
    if (!err && unlikely(!jh->b_committed_data)) {
        void *copy = jbd_alloc_copy(bh->b_size, GFP_NOFS);
        if (!copy) {
            printk(KERN_EMERG "%s: No memory for committed data\n", "journal_get_undo_access");
            err = -ENOMEM;
        } else {
            jbd_lock_bh_state(bh);
            if (!jh->b_committed_data) {
                jh->b_committed_data = copy;
                memcpy(copy, bh->b_addr, bh->b_size);
                copy = nullptr;
            }
            jbd_unlock_bh_state(bh);
            if (copy)
                jbd_free_copy(copy, bh->b_size);
        }
    }
    jhead_put_inline(bh, jh);
    return err;
}
EXPORT_KSYM(journal_get_undo_access);

// Dirtying a buffer not yet on the transaction's metadata list, the
// state lock held; the lock is let go. Always 0.
static __noinline int dirty_metadata_file(journal_transaction *t, journal_head *jh) {
    journal *j = t->t_owner;
    buffer_head *bh = jh2bh(jh);
    bh_set_jbit(bh, BUF_META_DIRTY);
    if (jh->b_txn != t) {
        J_ASSERT(jh->b_next_txn == t);
        jbd_unlock_bh_state(bh);
        return 0;
    }
    spin_lock(&j->j_list_lock);
    jh_file(jh, t, JL_METADATA);
    spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(bh);
    return 0;
}

// Dirtying past the common case, the state lock held; the lock is let go.
static __attribute__((noinline, used)) int dirty_metadata_locked(journal_handle *h, buffer_head *bh) asm("jbd_dirty_metadata_locked");
static int dirty_metadata_locked(journal_handle *h, buffer_head *bh) {
    journal_transaction *t = h->h_txn;
    journal_head *jh = bh2jh(bh);
    if (unlikely(!jh->b_touched)) {
        jh->b_touched = 1;
        J_ASSERT(h->h_credits > 0);
        h->h_credits--;
    }
    if (unlikely(jh->b_txn != t || jh->b_list_kind != JL_METADATA))
        return dirty_metadata_file(t, jh);
    jbd_unlock_bh_state(bh);
    return 0;
}

// A leaf with no frame for a buffer this handle has dirtied before and its
// transaction holds on its metadata list; anything else goes on under the
// state lock by a branch.
extern "C" __noinline int journal_dirty_metadata(journal_handle *h, buffer_head *bh) {
    journal_transaction *t = h->h_txn;
    if (unlikely(handle_or_journal_aborted(h)))
        return 0;
    journal_head *jh = bh2jh(bh);
    jbd_lock_bh_state(bh);
    if (likely(jh->b_touched && jh->b_txn == t && jh->b_list_kind == JL_METADATA)) {
        jbd_unlock_bh_state_leaf(bh);
        return 0;
    }
    LEAF_BRANCH2(jbd_dirty_metadata_locked, h, bh);
}
EXPORT_KSYM(journal_dirty_metadata);

extern "C" int journal_dirty_data(journal_handle *h, buffer_head *bh) {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    int err = 0;
    if (handle_or_journal_aborted(h))
        return 0;
    journal_head *jh = jhead_attach(bh);
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_lock);
    if (!buffer_mapped(bh))
        goto out;
    if (jh->b_txn == t && (jh->b_list_kind == JL_SYNC_DATA || jh->b_list_kind == JL_LOCKED))
        goto out;
    if (jh->b_txn && jh->b_txn != t) {
        if (jh->b_list_kind != JL_NONE && jh->b_list_kind != JL_SYNC_DATA && jh->b_list_kind != JL_LOCKED)
            goto out;
        if (buffer_dirty(bh)) {
            get_bh(bh);
            spin_unlock(&j->j_list_lock);
            jbd_unlock_bh_state(bh);
            err = sync_dirty_buffer(bh);
            jbd_lock_bh_state(bh);
            spin_lock(&j->j_list_lock);
            __brelse(bh);
            if (!buffer_mapped(bh))
                goto out;
            if (!buffer_uptodate(bh)) {
                err = -EIO;
                goto out;
            }
            err = 0;
        }
        if (jh->b_txn && jh->b_txn != t) {
            jh_unfile(j, jh);
            jh->b_txn = t;
        }
    }
    if (jh->b_list_kind != JL_SYNC_DATA && jh->b_list_kind != JL_LOCKED) {
        J_ASSERT(jh->b_list_kind != JL_SHADOW);
        jh_list_remove(jh);
        jh_file(jh, t, JL_SYNC_DATA);
    }
out:
    spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(bh);
    jhead_put(jh);
    return err;
}
EXPORT_KSYM(journal_dirty_data);

extern "C" int journal_forget(journal_handle *h, buffer_head *bh) {
    journal_transaction *t = h->h_txn;
    journal *j = t->t_owner;
    bool use_bforget = false;
    jbd_lock_bh_state(bh);
    spin_guard g(&j->j_list_lock);
    if (!buffer_jhead(bh)) {
        g.unlock();
        jbd_unlock_bh_state(bh);
        __brelse(bh);
        return 0;
    }
    journal_head *jh = bh2jh(bh);
    if (jh->b_committed_data) {
        printk(KERN_ERR "EXT3-fs unexpected failure: %s;\n", "!jh->b_committed_data");
        printk(KERN_ERR "inconsistent data on disk\n");
        g.unlock();
        jbd_unlock_bh_state(bh);
        __brelse(bh);
        return -EIO;
    }
    int was_touched = jh->b_touched;
    jh->b_touched = 0;
    bool dropped = false;
    if (jh->b_txn == t) {
        J_ASSERT(!jh->b_frozen_data);
        clear_buffer_dirty(bh);
        bh_clear_jbit(bh, BUF_META_DIRTY);
        dropped = true;
        if (jh->b_cp_txn) {
            jh_file(jh, t, JL_FORGET);
        } else {
            jh_unfile(j, jh);
            jhead_detach_locked(bh);
            __brelse(bh);
            if (!buffer_jhead(bh))
                use_bforget = true;
        }
    } else if (jh->b_txn && jh->b_next_txn == t) {
        jh->b_next_txn = nullptr;
        dropped = true;
    }
    if (dropped && was_touched)
        h->h_credits++;
    g.unlock();
    jbd_unlock_bh_state(bh);
    if (use_bforget)
        __bforget(bh);
    else
        __brelse(bh);
    return 0;
}
EXPORT_KSYM(journal_forget);

extern "C" void journal_release_buffer(journal_handle *h, buffer_head *bh) {}
EXPORT_KSYM(journal_release_buffer);

static void jbd_zap_buffer(buffer_head *bh) {
    J_ASSERT(!bh_jbit(bh, BUF_META_DIRTY));
    clear_buffer_dirty(bh);
    clear_buffer_mapped(bh);
    clear_buffer_req(bh);
    clear_buffer_new(bh);
    bh->b_dev = nullptr;
}

// 1 when the buffer may be freed.
static int journal_unmap_buffer(journal *j, buffer_head *bh) {
    if (!buffer_jhead(bh)) {
        jbd_zap_buffer(bh);
        return 1;
    }
    spin_lock(&j->j_state_lock);
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_lock);
    journal_head *jh = jhead_get_if_any(bh);
    int may_free = 1;
    bool zap = true;
    if (!jh) {
    } else if (!jh->b_txn) {
        if (jh->b_cp_txn && buffer_dirty(bh)) {
            if (j->j_open_txn) {
                may_free = jh_dispose(jh, j->j_open_txn);
            } else if (j->j_closing_txn) {
                jh_dispose(jh, j->j_closing_txn);
                may_free = 0;
            } else {
                bh_clear_jbit(bh, BUF_META_DIRTY);
            }
        }
    } else if (jh->b_txn == j->j_closing_txn) {
        if (jh->b_list_kind == JL_LOCKED) {
            may_free = jh_dispose(jh, j->j_open_txn ? j->j_open_txn : jh->b_txn);
        } else {
            bh_set_jbit(bh, BUF_FREED);
            jh->b_next_txn = nullptr;
            may_free = 0;
            zap = false;
        }
    } else {
        may_free = jh_dispose(jh, jh->b_txn);
    }
    if (jh)
        jhead_put(jh);
    spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(bh);
    spin_unlock(&j->j_state_lock);
    if (zap) {
        bh_clear_jbit(bh, BUF_META_DIRTY);
        jbd_zap_buffer(bh);
    }
    return may_free;
}

extern "C" void journal_invalidatepage(journal *j, page *p, unsigned long offset) {
    if (!PagePrivate(p))
        return;
    buffer_head *head = page_buffers(p), *bh = head;
    unsigned long start = 0;
    int may_free = 1;
    do {
        buffer_head *next = bh->b_next_in_page;
        if (start >= offset) {
            lock_buffer(bh);
            may_free &= journal_unmap_buffer(j, bh);
            unlock_buffer(bh);
        }
        start += bh->b_size;
        bh = next;
    } while (bh != head);
    if (!offset && may_free)
        try_to_free_buffers(p);
}
EXPORT_KSYM(journal_invalidatepage);

extern "C" int journal_try_to_free_buffers(journal *j, page *p, gfp_t gfp) {
    buffer_head *head = page_buffers(p), *bh = head;
    do {
        journal_head *jh = jhead_get_if_any(bh);
        if (jh) {
            jbd_lock_bh_state(bh);
            if (!buffer_locked(bh) && !buffer_dirty(bh) && !jh->b_next_txn) {
                spin_lock(&j->j_list_lock);
                if (jh->b_txn && !jh->b_cp_txn &&
                    (jh->b_list_kind == JL_SYNC_DATA || jh->b_list_kind == JL_LOCKED)) {
                    jh_unfile(j, jh);
                } else if (jh->b_cp_txn && !jh->b_txn && jh->b_list_kind == JL_NONE) {
                    cp_detach_buffer(jh);
                }
                spin_unlock(&j->j_list_lock);
            }
            jbd_unlock_bh_state(bh);
            jhead_put(jh);
            if (buffer_jhead(bh))
                return 0;
        }
        bh = bh->b_next_in_page;
    } while (bh != head);
    return try_to_free_buffers(p);
}
EXPORT_KSYM(journal_try_to_free_buffers);
