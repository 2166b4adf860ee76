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

XTEST_SUITE(jbd_thread, XTEST_CASE(jbd_commit_at_deadline), XTEST_CASE(jbd_commit_past_cap), XTEST_CASE(jbd_sync_handles_share_commit),
            XTEST_CASE(jbd_access_dirty_or_locked));
