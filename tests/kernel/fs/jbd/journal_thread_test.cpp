// The commit thread: a transaction commits at its deadline and past its
// credit cap, and two tasks closing synchronous handles of one transaction
// share its one commit.
#include "jbd_fixture.h"

#include <fs/jbd/jbd_internal.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/kthread.h>
#include <xumel/timer.h>

static void jbd_commit_at_deadline(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    journal_handle *h = journal_start(r.j, 2);
    XT_ASSERT(t, !IS_ERR(h));
    XT_ASSERT(t, jbd_write_block(h, r, 7, 7) == 0);
    u32 tid = h->h_txn->t_seq;
    XT_ASSERT(t, journal_stop(h) == 0);
    msleep(4000);
    XT_EXPECT(t, tid_gt(tid, r.j->j_done_tid));
    msleep(2000);
    XT_EXPECT_EQ(t, r.j->j_done_tid, tid);
}

struct sync_writer {
    jbd_rig *r;
    u32 block;
    int credits;
    bool sync;
    u32 tid;
    int err;
    completion attached, go, done;
};

static int sync_writer_main(void *arg) {
    sync_writer *w = (sync_writer *)arg;
    journal_handle *h = journal_start(w->r->j, w->credits);
    w->err = IS_ERR(h) ? PTR_ERR(h) : jbd_write_block(h, *w->r, w->block, w->block);
    if (!IS_ERR(h)) {
        w->tid = h->h_txn->t_seq;
        if (w->sync)
            h->h_flags |= H_SYNC;
    }
    complete(&w->attached);
    wait_for_completion(&w->go);
    if (!IS_ERR(h) && !w->err)
        w->err = journal_stop(h);
    complete(&w->done);
    return 0;
}

static void writer_start(sync_writer *w, jbd_rig *r, u32 block, int credits, bool sync) {
    w->r = r;
    w->block = block;
    w->credits = credits;
    w->sync = sync;
    w->err = -1;
    init_completion(&w->attached);
    init_completion(&w->go);
    init_completion(&w->done);
    task_struct *p = kthread_create(sync_writer_main, w, "jbd-writer%u", block);
    if (!IS_ERR(p))
        wake_up_process(p);
}

// A handle that would pass the transaction's credit cap asks for its commit
// and joins the next one.
static void jbd_commit_past_cap(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    journal_handle *h = journal_start(r.j, r.j->j_txn_block_cap - 1);
    XT_ASSERT(t, !IS_ERR(h));
    XT_ASSERT(t, jbd_write_block(h, r, 8, 8) == 0);
    u32 tid = h->h_txn->t_seq, before = r.j->j_done_tid;
    static sync_writer w;
    writer_start(&w, &r, 9, 2, false);
    msleep(20);
    // The writer waits for the next transaction; ours is being committed.
    XT_EXPECT(t, !try_wait_for_completion(&w.attached));
    XT_EXPECT_EQ(t, r.j->j_wanted_tid, tid);
    XT_ASSERT(t, journal_stop(h) == 0);
    wait_for_completion(&w.attached);
    complete(&w.go);
    wait_for_completion(&w.done);
    XT_EXPECT_EQ(t, w.err, 0);
    XT_EXPECT_EQ(t, w.tid, tid + 1);
    XT_ASSERT(t, log_wait_commit(r.j, tid) == 0);
    XT_EXPECT_EQ(t, r.j->j_done_tid, before + 1);
}

static void jbd_sync_handles_share_commit(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    // An open handle of ours keeps the transaction from committing until
    // both writers have closed theirs.
    journal_handle *h = journal_start(r.j, 1);
    XT_ASSERT(t, !IS_ERR(h));
    u32 before = r.j->j_done_tid;
    static sync_writer w[2];
    for (int i = 0; i < 2; i++) {
        writer_start(&w[i], &r, 40 + i, 2, true);
        wait_for_completion(&w[i].attached);
    }
    for (int i = 0; i < 2; i++)
        complete(&w[i].go);
    msleep(20);
    XT_EXPECT_EQ(t, r.j->j_done_tid, before);
    XT_ASSERT(t, journal_stop(h) == 0);
    for (int i = 0; i < 2; i++) {
        wait_for_completion(&w[i].done);
        XT_EXPECT_EQ(t, w[i].err, 0);
    }
    XT_EXPECT_EQ(t, w[0].tid, w[1].tid);
    XT_EXPECT_EQ(t, r.j->j_done_tid, before + 1);
    XT_EXPECT(t, r.j->j_open_txn == nullptr);
}

// Write access to a buffer dirty outside the journal takes the dirty bit as
// the journal's own; to a buffer locked for I/O it waits for the unlock.
struct access_waiter {
    jbd_rig *r;
    buffer_head *bh;
    int err;
    completion done;
};

static int access_waiter_main(void *arg) {
    access_waiter *w = (access_waiter *)arg;
    journal_handle *h = journal_start(w->r->j, 1);
    w->err = IS_ERR(h) ? PTR_ERR(h) : journal_get_write_access(h, w->bh);
    if (!IS_ERR(h))
        journal_stop(h);
    complete(&w->done);
    return 0;
}

static void jbd_access_dirty_or_locked(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    buffer_head *bh = __getblk(r.fs.bdev(), 60, r.g.bs);
    XT_ASSERT(t, bh);
    set_buffer_uptodate(bh);
    set_buffer_dirty(bh);
    journal_handle *h = journal_start(r.j, 2);
    XT_ASSERT(t, !IS_ERR(h));
    XT_EXPECT_EQ(t, journal_get_write_access(h, bh), 0);
    XT_EXPECT(t, !buffer_dirty(bh));
    XT_EXPECT(t, bh_jbit(bh, BUF_META_DIRTY));
    XT_EXPECT_EQ(t, journal_dirty_metadata(h, bh), 0);
    XT_EXPECT_EQ(t, journal_stop(h), 0);
    lock_buffer(bh);
    static access_waiter w;
    w.r = &r;
    w.bh = bh;
    w.err = -1;
    init_completion(&w.done);
    task_struct *p = kthread_create(access_waiter_main, &w, "jbd-access");
    XT_ASSERT(t, !IS_ERR(p));
    wake_up_process(p);
    msleep(20);
    XT_EXPECT(t, !completion_done(&w.done));
    unlock_buffer(bh);
    wait_for_completion(&w.done);
    XT_EXPECT_EQ(t, w.err, 0);
    XT_EXPECT(t, !buffer_dirty(bh));
    __brelse(bh);
}

// The close of a handle, each of its ways: a plain close, one past the
// transaction's deadline, which asks for the commit, one that lets a task
// waiting for the updates to end go on, a nested handle's inner close and
// an aborted handle's. Each leaves both locks free and the transaction's
// counts without the handle.
struct updates_locker {
    jbd_rig *r;
    completion done;
};

static int updates_locker_main(void *arg) {
    updates_locker *u = (updates_locker *)arg;
    journal_lock_updates(u->r->j);
    journal_unlock_updates(u->r->j);
    complete(&u->done);
    return 0;
}

static void jbd_stop_ways(xtest *t) {
    enum { PLAIN, DEADLINE, UPDATES, NESTED, ABORTED };
    static const char *const all_names[2][5] = {{"plain", "deadline", "updates", "nested", "aborted"},
                                                {"plain in line", "deadline in line", "updates in line",
                                                 "nested in line", "aborted in line"}};
    // Each way by the leaves and by the in-line start and stop.
    for (int inl = 0; inl < 2; inl++) {
        for (int c = PLAIN; c <= ABORTED; c++) {
            const char *const *names = all_names[inl];
            jbd_rig r(jbd_1k);
            XT_ASSERT(t, r.ok);
            XT_ASSERT(t, r.load() == 0);
            r.j->j_commit_period = 1000000;
            const u32 held_before = spin_locks_held;
            journal_handle *h = inl ? journal_start_in_line(r.j, 3) : journal_start(r.j, 3);
            XT_ASSERT(t, !IS_ERR(h));
            // The start let go of both locks.
            XT_CASE_EQ(t, names[c], spin_locks_held, held_before);
            XT_CASE_EQ(t, names[c], r.j->j_state_lock.slock, 1u);
            XT_CASE_EQ(t, names[c], h->h_txn->t_handle_lock.slock, 1u);
            XT_ASSERT(t, jbd_write_block(h, r, 70, 70) == 0);
            journal_transaction *tx = h->h_txn;
            u32 tid = tx->t_seq, wanted = r.j->j_wanted_tid, held = spin_locks_held;
            int pending = tx->t_pending_credits - h->h_credits;
            static updates_locker u;
            if (c == DEADLINE)
                tx->t_deadline = jiffies - 1;
            if (c == UPDATES) {
                u.r = &r;
                init_completion(&u.done);
                task_struct *p = kthread_create(updates_locker_main, &u, "jbd-updates");
                XT_ASSERT(t, !IS_ERR(p));
                wake_up_process(p);
                msleep(20);
                XT_EXPECT(t, !completion_done(&u.done));
            }
            if (c == NESTED) {
                XT_ASSERT(t, journal_start(r.j, 1) == h);
                XT_CASE_EQ(t, names[c], journal_stop(h), 0);
                XT_CASE_EQ(t, names[c], current->journal_info == h, 1);
                XT_CASE_EQ(t, names[c], tx->t_updates, 1);
            }
            if (c == ABORTED)
                h->h_flags |= H_ABORTED;
            XT_CASE_EQ(t, names[c], inl ? journal_stop_in_line(h) : journal_stop(h), c == ABORTED ? -EIO : 0);
            XT_CASE_EQ(t, names[c], current->journal_info == nullptr, 1);
            XT_CASE_EQ(t, names[c], spin_locks_held, held);
            XT_CASE_EQ(t, names[c], r.j->j_state_lock.slock, 1u);
            if (c == DEADLINE) {
                XT_CASE_EQ(t, names[c], r.j->j_wanted_tid, tid);
                XT_CASE_EQ(t, names[c], log_wait_commit(r.j, tid), 0);
                continue;
            }
            XT_CASE_EQ(t, names[c], r.j->j_wanted_tid, wanted);
            XT_CASE_EQ(t, names[c], tx->t_handle_lock.slock, 1u);
            XT_CASE_EQ(t, names[c], tx->t_updates, 0);
            XT_CASE_EQ(t, names[c], tx->t_pending_credits, pending);
            if (c == UPDATES)
                XT_EXPECT(t, wait_for_completion_timeout(&u.done, HZ) > 0);
        }
    }
}

// The opening of a handle, each of its ways: a plain start, a nested one,
// none without a journal, one asking for more credits than a transaction
// holds, one on an aborted journal and one while a task holds the updates
// locked, which waits for the unlock. Each leaves both locks free.
struct updates_holder {
    jbd_rig *r;
    int err, updates;
    completion done;
};

static int updates_holder_main(void *arg) {
    updates_holder *u = (updates_holder *)arg;
    journal_handle *h = journal_start(u->r->j, 1);
    u->err = IS_ERR(h) ? PTR_ERR(h) : 0;
    if (!IS_ERR(h)) {
        u->updates = h->h_txn->t_updates;
        u->err = journal_stop(h);
    }
    complete(&u->done);
    return 0;
}

static void jbd_start_ways(xtest *t) {
    enum { PLAIN, NESTED, NO_JOURNAL, TOO_MANY, ABORTED, LOCKED };
    static const char *const names[] = {"plain", "nested", "no journal", "too many", "aborted", "locked"};
    for (int c = PLAIN; c <= LOCKED; c++) {
        jbd_rig r(jbd_1k);
        XT_ASSERT(t, r.ok);
        XT_ASSERT(t, r.load() == 0);
        r.j->j_commit_period = 1000000;
        u32 held = spin_locks_held;
        journal_handle *outer = c == NESTED ? journal_start(r.j, 2) : nullptr;
        if (c == ABORTED)
            journal_abort(r.j, -EIO);
        static updates_holder u;
        if (c == LOCKED) {
            journal_lock_updates(r.j);
            u.r = &r;
            u.err = u.updates = -1;
            init_completion(&u.done);
            task_struct *p = kthread_create(updates_holder_main, &u, "jbd-start");
            XT_ASSERT(t, !IS_ERR(p));
            wake_up_process(p);
            msleep(20);
            XT_CASE_EQ(t, names[c], completion_done(&u.done), 0);
            journal_unlock_updates(r.j);
            XT_CASE_EQ(t, names[c], wait_for_completion_timeout(&u.done, HZ) > 0, 1);
            XT_CASE_EQ(t, names[c], u.err, 0);
            XT_CASE_EQ(t, names[c], u.updates, 1);
            XT_CASE_EQ(t, names[c], spin_locks_held, held);
            continue;
        }
        int credits = c == TOO_MANY ? r.j->j_txn_block_cap + 1 : 3;
        journal_handle *h = journal_start(c == NO_JOURNAL ? nullptr : r.j, credits);
        XT_CASE_EQ(t, names[c], spin_locks_held, held);
        XT_CASE_EQ(t, names[c], r.j->j_state_lock.slock, 1u);
        long want = c == NO_JOURNAL || c == ABORTED ? -EROFS : c == TOO_MANY ? -ENOSPC : 0;
        XT_CASE_EQ(t, names[c], IS_ERR(h) ? PTR_ERR(h) : 0, want);
        if (IS_ERR(h)) {
            XT_CASE_EQ(t, names[c], current->journal_info == nullptr, 1);
            continue;
        }
        XT_CASE_EQ(t, names[c], current->journal_info == h, 1);
        XT_CASE_EQ(t, names[c], h == outer, c == NESTED);
        XT_CASE_EQ(t, names[c], h->h_ref, c == NESTED ? 2 : 1);
        XT_CASE_EQ(t, names[c], h->h_credits, c == NESTED ? 2 : 3);
        journal_transaction *tx = h->h_txn;
        XT_CASE_EQ(t, names[c], tx == r.j->j_open_txn, 1);
        XT_CASE_EQ(t, names[c], tx->t_handle_lock.slock, 1u);
        XT_CASE_EQ(t, names[c], tx->t_updates, 1);
        XT_CASE_EQ(t, names[c], tx->t_pending_credits, c == NESTED ? 2 : 3);
        if (c == NESTED)
            XT_CASE_EQ(t, names[c], journal_stop(h), 0);
        XT_CASE_EQ(t, names[c], journal_stop(h), 0);
        XT_CASE_EQ(t, names[c], tx->t_updates, 0);
    }
}

XTEST_SUITE(jbd_thread, XTEST_CASE(jbd_commit_at_deadline), XTEST_CASE(jbd_commit_past_cap), XTEST_CASE(jbd_sync_handles_share_commit),
            XTEST_CASE(jbd_access_dirty_or_locked), XTEST_CASE(jbd_stop_ways), XTEST_CASE(jbd_start_ways));
