// The journal on mke2fs-made journal devices: load, wipe, destroy, the
// superblock checks, commits with their log format, replay after crashes
// (revokes, escaped blocks, wrapping logs and sequences), checkpoints and
// aborts.
#include "jbd_fixture.h"

#include <fs/jbd/jbd_internal.h>
#include <xumel/err.h>

static const jbd_geom *const jbd_geoms[] = {&jbd_1k, &jbd_4k};

static void jbd_load_destroy(xtest *t) {
    for (const jbd_geom *g : jbd_geoms) {
        jbd_rig r(*g);
        XT_ASSERT(t, r.ok);
        XT_ASSERT(t, r.load() == 0);
        XT_EXPECT(t, r.j->j_state_bits & JF_LOADED);
        XT_EXPECT(t, !(r.j->j_state_bits & JF_ABORTED));
        XT_EXPECT(t, r.j->j_thread != nullptr);
        XT_EXPECT_EQ(t, r.j->j_area_first, (u32)g->sb_block + 1);
        XT_EXPECT_EQ(t, r.j->j_txn_block_cap, g->blocks / 4);
        XT_EXPECT_EQ(t, r.j->j_next_tid, 2u);
        XT_EXPECT_EQ(t, journal_destroy(r.j), 0);
        r.j = nullptr;
        jsb_disk sb;
        r.peek_sb(&sb);
        XT_EXPECT_EQ(t, be32_to_cpu(sb.s_start), 0u);
        // Nothing was logged: the superblock was not rewritten.
        XT_EXPECT_EQ(t, be32_to_cpu(sb.s_sequence), 1u);
    }
}

// Superblocks patched where the format puts each field.
static void jbd_bad_superblocks(xtest *t) {
    struct {
        u32 off, value;
        int err;
    } cases[] = {
        {0, 0x12345678, -EINVAL},          // magic
        {12, 2048, -EINVAL},               // block size
        {4, 6, -EINVAL},                   // block type
        {16, 5000, -EINVAL},               // longer than the device
        {20, 0, -EINVAL},                  // first 0
        {20, 4096, -EINVAL},               // first = length
        {40, 0x10, -EINVAL},               // unknown incompat
        {16, 3 + 1023 - 1, -EIO},          // 1023 log blocks
        {16, 3 + 1024 - 1, 0},             // 1024 log blocks
        {16, 3000, 0},                     // shorter than the device
    };
    for (auto &c : cases) {
        jbd_rig r(jbd_1k);
        XT_ASSERT(t, r.ok);
        jsb_disk sb;
        r.peek_sb(&sb);
        *(__be32 *)((u8 *)&sb + c.off) = cpu_to_be32(c.value);
        r.poke_sb(&sb);
        int err = r.load();
        XT_EXPECT_EQ(t, err, c.err);
        if (err) {
            XT_EXPECT(t, !r.j->j_thread);
            XT_EXPECT(t, !r.j->j_super_bh || c.off == 40);
        } else if (c.value == 3000) {
            XT_EXPECT_EQ(t, r.j->j_total_blocks, 3000u);
        }
    }
}

static void jbd_usable_blocks(xtest *t) {
    journal j = {};
    struct {
        int free, usable;
    } cases[] = {{0, 0}, {32, 0}, {33, 1}, {40, 7}, {1000, 847}};
    for (auto &c : cases) {
        j.j_log_free = c.free;
        XT_EXPECT_EQ(t, log_usable_blocks(&j), c.usable);
    }
}

static const u32 MAGIC_SEED = 0xffffffff;

// Writes each block with its seed; a block of seed MAGIC_SEED starts with
// the journal's magic.
static int jbd_txn(jbd_rig &r, const u32 *blocks, const u32 *seeds, int n, bool sync) {
    journal_handle *h = journal_start(r.j, n + 2);
    if (IS_ERR(h))
        return PTR_ERR(h);
    for (int i = 0; i < n; i++) {
        int err = jbd_write_block(h, r, blocks[i], seeds[i]);
        if (err)
            return err;
        if (seeds[i] == MAGIC_SEED) {
            buffer_head *bh = __getblk(r.fs.bdev(), blocks[i], r.g.bs);
            *(__be32 *)bh->b_addr = cpu_to_be32(JOURNAL_MAGIC);
            __brelse(bh);
        }
    }
    if (sync)
        h->h_flags |= H_SYNC;
    return journal_stop(h);
}

static bool jbd_magic_block(jbd_rig &r, u32 block) {
    static u8 buf[4096];
    r.peek_block(&r.fs.d, block, buf);
    if (be32_to_cpu(*(__be32 *)buf) != JOURNAL_MAGIC)
        return false;
    for (int i = 4; i < r.g.bs; i++)
        if (buf[i] != td_pattern(MAGIC_SEED, i))
            return false;
    return true;
}

// Committed transactions replay after a crash, an open one does not; the
// magic of an escaped block comes back.
static void jbd_commit_replay(xtest *t) {
    for (const jbd_geom *g : jbd_geoms) {
        jbd_rig r(*g);
        XT_ASSERT(t, r.ok);
        XT_ASSERT(t, r.load() == 0);
        const u32 b1[] = {10, 11, 12};
        const u32 s1[] = {1, MAGIC_SEED, 3};
        XT_ASSERT(t, jbd_txn(r, b1, s1, 3, true) == 0);
        XT_EXPECT_EQ(t, r.j->j_done_tid, 2u);
        // The log holds them, home does not yet.
        XT_EXPECT(t, jbd_block_zero(r, 10));
        const u32 b2[] = {20};
        const u32 s2[] = {20};
        XT_ASSERT(t, jbd_txn(r, b2, s2, 1, false) == 0);
        r.crash();
        XT_ASSERT(t, r.load() == 0);
        XT_EXPECT(t, jbd_block_is(r, 10, 1));
        XT_EXPECT(t, jbd_magic_block(r, 11));
        XT_EXPECT(t, jbd_block_is(r, 12, 3));
        XT_EXPECT(t, jbd_block_zero(r, 20));
        XT_EXPECT_EQ(t, r.j->j_next_tid, 4u);
    }
}

// A block revoked by a later transaction is skipped; logged again after
// the revoke it is replayed.
static void jbd_revoke_replay(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    const u32 b1[] = {30, 31};
    const u32 s1[] = {30, 31};
    XT_ASSERT(t, jbd_txn(r, b1, s1, 2, true) == 0);
    journal_handle *h = journal_start(r.j, 4);
    XT_ASSERT(t, !IS_ERR(h));
    XT_EXPECT_EQ(t, journal_revoke(h, 30, nullptr), 0);
    XT_EXPECT_EQ(t, journal_revoke(h, 31, nullptr), 0);
    // A block revoked twice in its buffer's life is corruption.
    buffer_head *bh = __getblk(r.fs.bdev(), 30, r.g.bs);
    XT_EXPECT_EQ(t, journal_revoke(h, 30, nullptr), -EIO);
    __brelse(bh);
    h->h_flags |= H_SYNC;
    XT_ASSERT(t, journal_stop(h) == 0);
    XT_EXPECT(t, journal_check_used_features(r.j, 0, 0, JFEAT_INCOMPAT_REVOKE));
    const u32 b3[] = {31};
    const u32 s3[] = {131};
    XT_ASSERT(t, jbd_txn(r, b3, s3, 1, true) == 0);
    r.crash();
    XT_ASSERT(t, r.load() == 0);
    XT_EXPECT(t, jbd_block_zero(r, 30));
    XT_EXPECT(t, jbd_block_is(r, 31, 131));
}

// Revoke blocks written by hand: 16 bytes hold nothing; a count past the
// block is a corrupt log.
static void jbd_revoke_counts(xtest *t) {
    struct {
        u32 count;
        int err;
        bool replayed;
    } cases[] = {{16, 0, true}, {20, 0, false}, {1024, 0, false}, {1028, -EIO, false}, {0xfffffff0, -EIO, false}};
    for (auto &c : cases) {
        jbd_rig r(jbd_1k);
        XT_ASSERT(t, r.ok);
        static u8 blk[1024];
        jsb_disk sb;
        r.peek_sb(&sb);
        u32 first = be32_to_cpu(sb.s_first), seq = be32_to_cpu(sb.s_sequence);
        // Transaction seq: descriptor + block 40; seq+1: revoke of 40 + commit.
        memset(blk, 0, sizeof(blk));
        jbd_put_header(blk, JBT_DESCRIPTOR, seq);
        jdesc_tag *tag = (jdesc_tag *)(blk + 12);
        tag->t_blocknr = cpu_to_be32(40);
        tag->t_flags = cpu_to_be32(JTAG_FINAL);
        r.poke_block(&r.jd.d, first, blk);
        for (int i = 0; i < 1024; i++)
            blk[i] = td_pattern(40, i);
        r.poke_block(&r.jd.d, first + 1, blk);
        memset(blk, 0, sizeof(blk));
        jbd_put_header(blk, JBT_COMMIT, seq);
        r.poke_block(&r.jd.d, first + 2, blk);
        jbd_put_header(blk, JBT_REVOKE, seq + 1);
        ((jrevoke_header *)blk)->r_count = cpu_to_be32(c.count);
        for (u32 off = 16; off < 1024; off += 4)
            *(__be32 *)(blk + off) = cpu_to_be32(40);
        r.poke_block(&r.jd.d, first + 3, blk);
        memset(blk, 0, sizeof(blk));
        jbd_put_header(blk, JBT_COMMIT, seq + 1);
        r.poke_block(&r.jd.d, first + 4, blk);
        sb.s_start = cpu_to_be32(first);
        sb.s_feature_incompat = cpu_to_be32(JFEAT_INCOMPAT_REVOKE);
        r.poke_sb(&sb);
        int err = r.load();
        XT_EXPECT_EQ(t, err, c.err ? -EIO : 0);
        if (!err)
            XT_EXPECT_EQ(t, jbd_block_is(r, 40, 40), c.replayed);
        else
            XT_EXPECT(t, jbd_block_zero(r, 40));
    }
}

// Hand-made logs that are cut or point outside the volume: an error or no
// replay, and nothing written past the volume's end.
static void jbd_bad_logs(xtest *t) {
    struct {
        const char *what;
        u32 tags[3];
        int ntags;
        int data;       // data blocks logged after the descriptor
        bool commit;    // a commit block follows them
        int err;
        int replayed;   // blocks of the first tag home
    } cases[] = {
        {"complete", {41, 42, 0}, 2, 2, true, 0, 1},
        {"cut mid-descriptor", {41, 42, 43}, 3, 1, false, 0, 0},
        {"cut before the commit", {41, 42, 0}, 2, 2, false, 0, 0},
        {"tag past the volume", {41, 5000, 0}, 2, 2, true, -EIO, 1},
        {"tag at the last block", {41, 1023, 0}, 2, 2, true, 0, 1},
    };
    for (auto &c : cases) {
        jbd_rig r(jbd_1k);
        XT_ASSERT(t, r.ok);
        static u8 blk[1024];
        jsb_disk sb;
        r.peek_sb(&sb);
        u32 first = be32_to_cpu(sb.s_first), seq = be32_to_cpu(sb.s_sequence), at = first;
        memset(blk, 0, sizeof(blk));
        jbd_put_header(blk, JBT_DESCRIPTOR, seq);
        u8 *p = blk + 12;
        for (int i = 0; i < c.ntags; i++) {
            jdesc_tag *tag = (jdesc_tag *)p;
            tag->t_blocknr = cpu_to_be32(c.tags[i]);
            tag->t_flags = cpu_to_be32((i ? JTAG_SAME_UUID : 0) | (i == c.ntags - 1 ? JTAG_FINAL : 0));
            p += i ? 8 : 24;
        }
        r.poke_block(&r.jd.d, at++, blk);
        for (int d = 0; d < c.data; d++) {
            for (int i = 0; i < 1024; i++)
                blk[i] = td_pattern(c.tags[d], i);
            r.poke_block(&r.jd.d, at++, blk);
        }
        memset(blk, 0, sizeof(blk));
        if (c.commit)
            jbd_put_header(blk, JBT_COMMIT, seq);
        r.poke_block(&r.jd.d, at++, blk);
        sb.s_start = cpu_to_be32(first);
        r.poke_sb(&sb);
        int before = r.fs.d.requests;
        int err = r.load();
        XT_EXPECT_EQ(t, err, c.err ? -EIO : 0);
        XT_EXPECT_EQ(t, jbd_block_is(r, c.tags[0], c.tags[0]), c.replayed != 0);
        // The disk refuses requests past its end; none may have been sent.
        XT_EXPECT(t, r.fs.d.last.sector + (r.fs.d.last.bytes >> 9) <= r.fs.d.sectors || r.fs.d.requests == before);
        if (!c.replayed)
            XT_EXPECT(t, jbd_block_zero(r, c.tags[0]));
    }
}

// Wiping a log after a crash: without the write flag only in memory,
// with it the superblock says empty and nothing is replayed.
static void jbd_wipe(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.init());
    XT_EXPECT_EQ(t, journal_wipe(r.j, 1), 0);
    journal_destroy(r.j);
    r.j = nullptr;
    XT_ASSERT(t, r.load() == 0);
    const u32 b[] = {45};
    const u32 s[] = {45};
    XT_ASSERT(t, jbd_txn(r, b, s, 1, true) == 0);
    r.crash();
    jsb_disk sb;
    for (int write = 0; write < 2; write++) {
        XT_ASSERT(t, r.init());
        unsigned before = r.jd.d.writes;
        XT_EXPECT_EQ(t, journal_wipe(r.j, write), 0);
        XT_EXPECT_EQ(t, r.jd.d.writes - before, (unsigned)write);
        // One past the transaction after the last one logged (2).
        XT_EXPECT_EQ(t, r.j->j_next_tid, 4u);
        journal_destroy(r.j);
        r.j = nullptr;
        r.peek_sb(&sb);
        XT_EXPECT_EQ(t, be32_to_cpu(sb.s_start) == 0, write == 1);
    }
    XT_ASSERT(t, r.load() == 0);
    XT_EXPECT(t, jbd_block_zero(r, 45));
}

// A log that wraps past its end and sequences that pass 0xFFFFFFFF.
static void jbd_wrap_and_sequence(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    jsb_disk sb;
    r.peek_sb(&sb);
    sb.s_sequence = cpu_to_be32(0xfffffffd);
    r.poke_sb(&sb);
    XT_ASSERT(t, r.load() == 0);
    XT_EXPECT_EQ(t, r.j->j_next_tid, 0xfffffffeu);
    // Move the head close to the end of the area, the log empty.
    spin_lock(&r.j->j_state_lock);
    r.j->j_log_next = r.j->j_log_oldest = r.j->j_area_end - 3;
    spin_unlock(&r.j->j_state_lock);
    const u32 blocks[] = {50, 51, 52, 53};
    for (u32 i = 0; i < 4; i++) {
        const u32 s[] = {500 + i};
        XT_ASSERT(t, jbd_txn(r, &blocks[i], s, 1, true) == 0);
    }
    XT_EXPECT_EQ(t, r.j->j_done_tid, 1u);
    XT_EXPECT(t, r.j->j_log_next < r.j->j_area_end - 3);
    r.crash();
    XT_ASSERT(t, r.load() == 0);
    for (u32 i = 0; i < 4; i++)
        XT_EXPECT(t, jbd_block_is(r, blocks[i], 500 + i));
    XT_EXPECT_EQ(t, r.j->j_next_tid, 3u);
}

// A merge function that lets a bio grow to 2 KiB, counting its calls.
static int log_runs_merge_calls;
static int log_runs_merge_2k(blkdev_queue *, segment_merge_query *query, biovec *v) {
    log_runs_merge_calls++;
    return query->size + v->bv_len <= 2048 ? (int)v->bv_len : 0;
}

// A commit's log blocks go out as runs of consecutive blocks: a run parts
// where the log wraps or its bio is full by the queue's limits, and all of
// it replays; a log write that fails aborts the journal with no commit
// block, so nothing replays.
static void jbd_log_runs(xtest *t) {
    static const struct {
        const char *name;
        u32 from_end;     // the log head's distance from the area's end
        int failed;       // the log block after the head that fails, or -1
        u32 max_sectors;  // the journal device's request size limit, or 0
        bool merge_fn;    // the journal device has log_runs_merge_2k
    } cases[] = {
        {"parted at the wrap", 2, -1, 0, false},
        {"a copy's write fails", 40, 3, 0, false},
        {"parted by the size limit", 40, -1, 4, false},
        {"a merge function's limit", 40, -1, 0, true},
    };
    const u32 blocks[] = {80, 81, 82, 83, 84};
    const u32 seeds[] = {180, 181, 182, 183, 184};
    for (const auto &c : cases) {
        jbd_rig r(jbd_1k);
        XT_ASSERT(t, r.ok);
        XT_ASSERT(t, r.load() == 0);
        spin_lock(&r.j->j_state_lock);
        r.j->j_log_next = r.j->j_log_oldest = r.j->j_area_end - c.from_end;
        spin_unlock(&r.j->j_state_lock);
        if (c.failed >= 0) {
            r.jd.d.fail_sector = (u64)(r.j->j_log_next + (u32)c.failed) * r.g.bs >> 9;
            r.jd.d.fail_error = -EIO;
        }
        blkdev_queue *q = r.jd.d.q;
        if (c.max_sectors)
            q->limits.max_sectors = c.max_sectors;
        log_runs_merge_calls = 0;
        if (c.merge_fn)
            q->merge_bvec_fn = log_runs_merge_2k;
        const int from = r.jd.d.nlog;
        jbd_txn(r, blocks, seeds, 5, true);
        XT_CASE_EQ(t, c.name, journal_aborted(r.j), c.failed >= 0);
        r.jd.d.fail_error = 0;
        q->merge_bvec_fn = nullptr;
        // Six log blocks and the commit block, in requests within the limit.
        XT_CASE_EQ(t, c.name, log_runs_merge_calls > 0, c.merge_fn);
        if (c.max_sectors) {
            int writes = 0;
            for (int i = from; i < r.jd.d.nlog; i++)
                if (r.jd.d.log[i].kind == TD_WRITE) {
                    writes++;
                    XT_CASE_EQ(t, c.name, r.jd.d.log[i].bytes <= c.max_sectors << 9, true);
                }
            XT_CASE_EQ(t, c.name, writes >= 4, true);
        }
        r.crash();
        XT_ASSERT(t, r.load() == 0);
        int home = 0, zero = 0;
        for (u32 i = 0; i < 5; i++) {
            home += jbd_block_is(r, blocks[i], seeds[i]);
            zero += jbd_block_zero(r, blocks[i]);
        }
        XT_CASE_EQ(t, c.name, home, c.failed >= 0 ? 0 : 5);
        XT_CASE_EQ(t, c.name, zero, c.failed >= 0 ? 5 : 0);
    }
}

// A transaction with more blocks than a 1 KiB descriptor has tags (122)
// takes two descriptors; each batch's log blocks are taken as a run and
// what the first leaves of its run goes back, here and across the wrap:
// the head ends where one block at a time leaves it, with no block lost or
// taken twice, and all of it replays.
static void jbd_batch_runs(xtest *t) {
    static const struct {
        const char *name;
        u32 from_end; // the log head's distance from the area's end
    } cases[] = {
        {"inside the log", 0},
        {"run across the wrap", 60},
        {"the rest given back across the wrap", 125},
    };
    static u32 blocks[130], seeds[130];
    for (u32 i = 0; i < 130; i++) {
        blocks[i] = 200 + i;
        seeds[i] = 700 + i;
    }
    for (const auto &c : cases) {
        jbd_rig r(jbd_1k);
        XT_ASSERT(t, r.ok);
        XT_ASSERT(t, r.load() == 0);
        spin_lock(&r.j->j_state_lock);
        if (c.from_end)
            r.j->j_log_next = r.j->j_log_oldest = r.j->j_area_end - c.from_end;
        const u32 start = r.j->j_log_next;
        const s32 free = r.j->j_log_free;
        spin_unlock(&r.j->j_state_lock);
        XT_ASSERT(t, jbd_txn(r, blocks, seeds, 130, true) == 0);
        XT_CASE_EQ(t, c.name, journal_aborted(r.j), false);
        // Two descriptors, 130 copies and the commit block.
        const u32 used = 133, area = r.j->j_area_end - r.j->j_area_first;
        u32 want = start + used;
        if (want >= r.j->j_area_end)
            want -= area;
        XT_CASE_EQ(t, c.name, r.j->j_log_next, want);
        XT_CASE_EQ(t, c.name, r.j->j_log_free, free - (s32)used);
        r.crash();
        XT_ASSERT(t, r.load() == 0);
        int home = 0;
        for (u32 i = 0; i < 130; i++)
            home += jbd_block_is(r, blocks[i], seeds[i]);
        XT_CASE_EQ(t, c.name, home, 130);
    }
}

// A flush writes everything home in batches and leaves the log empty.
static void jbd_flush_checkpoint(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    journal_handle *h = journal_start(r.j, 70);
    XT_ASSERT(t, !IS_ERR(h));
    for (u32 b = 100; b < 165; b++)
        XT_ASSERT(t, jbd_write_block(h, r, b, b) == 0);
    XT_ASSERT(t, journal_stop(h) == 0);
    int before = r.fs.d.requests;
    XT_EXPECT_EQ(t, journal_flush(r.j), 0);
    XT_EXPECT(t, r.fs.d.requests - before >= 1);
    for (u32 b = 100; b < 165; b++)
        XT_EXPECT(t, jbd_block_is(r, b, b));
    jsb_disk sb;
    r.peek_sb(&sb);
    XT_EXPECT_EQ(t, be32_to_cpu(sb.s_start), 0u);
    XT_EXPECT(t, r.j->j_log_oldest != 0);
    XT_EXPECT_EQ(t, r.j->j_log_free, (s32)(r.j->j_area_end - r.j->j_area_first));
}

// A writer that finds too little log space waits while the oldest
// transaction is written home, and the tail moves past it.
static void jbd_wait_for_space(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    const u32 n = 1000;
    for (u32 k = 0; k < 3; k++) {
        journal_handle *h = journal_start(r.j, n);
        XT_ASSERT(t, !IS_ERR(h));
        for (u32 b = 0; b < n; b++)
            XT_ASSERT(t, jbd_write_block(h, r, 10 + b, 10 * k + b) == 0);
        h->h_flags |= H_SYNC;
        XT_ASSERT(t, journal_stop(h) == 0);
    }
    spin_lock(&r.j->j_state_lock);
    int usable = log_usable_blocks(r.j);
    spin_unlock(&r.j->j_state_lock);
    XT_EXPECT(t, usable < r.j->j_txn_block_cap);
    u32 oldest = r.j->j_oldest_tid;
    journal_handle *h = journal_start(r.j, 1);
    XT_ASSERT(t, !IS_ERR(h));
    XT_EXPECT(t, tid_gt(r.j->j_oldest_tid, oldest));
    spin_lock(&r.j->j_state_lock);
    XT_EXPECT(t, log_usable_blocks(r.j) >= r.j->j_txn_block_cap);
    spin_unlock(&r.j->j_state_lock);
    XT_EXPECT_EQ(t, journal_stop(h), 0);
    // Each block is logged again by each transaction: only the newest
    // copy is written home, by the flush.
    XT_EXPECT_EQ(t, journal_flush(r.j), 0);
    for (u32 b = 0; b < n; b += 97)
        XT_EXPECT(t, jbd_block_is(r, 10 + b, 20 + b));
}

// Power cut table: wherever the cut falls, a transaction reaches home
// whole or not at all; with every write stored it replays, and without
// barriers the commit block still sits in the lost cache.
static void jbd_power_cuts(xtest *t) {
    struct {
        unsigned cut; // journal disk writes stored before the cut
        bool barrier;
        int home;     // 1 replays, 0 does not, -1 either
    } cases[] = {{1, true, 0}, {2, true, -1}, {3, true, -1}, {4, true, -1}, {5, true, -1},
                 {6, true, -1}, {1000, true, 1}, {1000, false, 0}};
    for (auto &c : cases) {
        jbd_rig r(jbd_1k);
        XT_ASSERT(t, r.ok);
        XT_ASSERT(t, r.load() == 0);
        if (!c.barrier)
            r.j->j_state_bits &= ~JF_BARRIER;
        test_disk_cut_after(&r.fs.d, 0);
        test_disk_cut_after(&r.jd.d, c.cut);
        const u32 b[] = {60, 61, 62};
        const u32 s[] = {60, 61, 62};
        jbd_txn(r, b, s, 3, true);
        r.crash();
        XT_ASSERT(t, r.load() == 0);
        int home = 0;
        for (int i = 0; i < 3; i++)
            home += jbd_block_is(r, b[i], s[i]);
        if (home)
            XT_EXPECT_EQ(t, home, 3);
        else
            for (int i = 0; i < 3; i++)
                XT_EXPECT(t, jbd_block_zero(r, b[i]));
        if (c.home >= 0)
            XT_EXPECT_EQ(t, home, c.home * 3);
    }
}

// A cut while a flush writes the checkpoint home: the log still holds the
// transaction (the tail's move sat in the lost cache), so the next load
// writes every block home again.
static void jbd_cut_mid_checkpoint(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    const u32 b[] = {64, 65, 66};
    const u32 s[] = {64, 65, 66};
    XT_ASSERT(t, jbd_txn(r, b, s, 3, true) == 0);
    test_disk_cut_after(&r.fs.d, 1);
    journal_flush(r.j);
    r.crash();
    XT_ASSERT(t, r.load() == 0);
    for (int i = 0; i < 3; i++)
        XT_EXPECT(t, jbd_block_is(r, b[i], s[i]));
}

// A device that refuses barriers: the commit block is written again
// without one and the journal stops asking.
static void jbd_barrier_refused(xtest *t) {
    jbd_rig r(jbd_1k, ORD_NONE);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    const u32 b[] = {70};
    const u32 s[] = {70};
    XT_ASSERT(t, jbd_txn(r, b, s, 1, true) == 0);
    XT_EXPECT(t, !(r.j->j_state_bits & JF_BARRIER));
    XT_EXPECT(t, !journal_aborted(r.j));
    XT_EXPECT_EQ(t, journal_flush(r.j), 0);
    XT_EXPECT(t, jbd_block_is(r, 70, 70));
}

static void jbd_abort(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    journal_abort(r.j, -EIO);
    XT_EXPECT_EQ(t, journal_errno(r.j), -EROFS);
    XT_EXPECT_EQ(t, journal_clear_err(r.j), -EROFS);
    journal_handle *h = journal_start(r.j, 1);
    XT_EXPECT_EQ(t, PTR_ERR(h), -EROFS);
    jsb_disk sb;
    r.peek_sb(&sb);
    XT_EXPECT_EQ(t, (s32)be32_to_cpu(sb.s_errno), -EIO);
    XT_EXPECT_EQ(t, journal_destroy(r.j), -EIO);
    r.j = nullptr;
}

// Version 1 superblocks: no revoke until converted.
static void jbd_version1(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    jsb_disk sb;
    r.peek_sb(&sb);
    sb.s_header.h_blocktype = cpu_to_be32(JBT_SUPER_V1);
    r.poke_sb(&sb);
    XT_ASSERT(t, r.load() == 0);
    XT_EXPECT_EQ(t, journal_set_features(r.j, 0, 0, JFEAT_INCOMPAT_REVOKE), 0);
    journal_handle *h = journal_start(r.j, 2);
    XT_ASSERT(t, !IS_ERR(h));
    XT_EXPECT(t, journal_revoke(h, 80, nullptr) < 0);
    XT_EXPECT(t, revoke_lookup(r.j, 80) == nullptr);
    XT_EXPECT_EQ(t, journal_stop(h), 0);
    XT_EXPECT_EQ(t, journal_destroy(r.j), 0);
    r.j = nullptr;
    XT_ASSERT(t, r.init() != nullptr);
    XT_EXPECT_EQ(t, journal_update_format(r.j), 0);
    XT_EXPECT_EQ(t, r.j->j_sb_version, 2);
    r.peek_sb(&sb);
    XT_EXPECT_EQ(t, be32_to_cpu(sb.s_header.h_blocktype), (u32)JBT_SUPER_V2);
    XT_EXPECT_EQ(t, be32_to_cpu(sb.s_nr_users), 1u);
    XT_EXPECT_EQ(t, journal_set_features(r.j, 0, 0, JFEAT_INCOMPAT_REVOKE), 1);
}

// The log copy of a metadata buffer: the live data in the common case, a
// frozen copy escaped when the block starts with the magic (the live buffer
// keeps it), an existing frozen copy used as it is.
static void jbd_shadow_copies(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    static journal_transaction txn;
    memset(&txn, 0, sizeof(txn));
    txn.t_owner = r.j;
    struct {
        bool magic, frozen;
        int result;
    } cases[] = {{false, false, 0}, {true, false, 3}, {false, true, 2}, {true, true, 3}};
    for (auto &c : cases) {
        buffer_head *bh = __getblk(r.fs.bdev(), 50, r.g.bs);
        memset(bh->b_addr, 0x5a, r.g.bs);
        if (c.magic)
            *(__be32 *)bh->b_addr = cpu_to_be32(JOURNAL_MAGIC);
        set_buffer_uptodate(bh);
        journal_head *jh = jhead_attach(bh);
        void *frozen = nullptr;
        if (c.frozen) {
            frozen = jbd_alloc_copy(r.g.bs, GFP_KERNEL);
            memcpy(frozen, bh->b_addr, r.g.bs);
            jh->b_frozen_data = frozen;
        }
        bh_set_jbit(bh, BUF_META_DIRTY);
        journal_head *copy = nullptr;
        XT_EXPECT_EQ(t, log_shadow_copy(&txn, jh, &copy, 77), c.result);
        XT_ASSERT(t, copy);
        buffer_head *tmp = jh2bh(copy);
        XT_EXPECT_EQ(t, tmp->b_blocknr, 77ull);
        XT_EXPECT(t, tmp->b_dev == r.jd.bdev());
        XT_EXPECT(t, tmp->b_addr == (c.result & 2 ? (char *)jh->b_frozen_data : bh->b_addr));
        XT_EXPECT(t, !c.frozen || jh->b_frozen_data == frozen);
        XT_EXPECT_EQ(t, be32_to_cpu(*(__be32 *)tmp->b_addr), c.magic ? 0u : 0x5a5a5a5au);
        XT_EXPECT_EQ(t, be32_to_cpu(*(__be32 *)bh->b_addr), c.magic ? JOURNAL_MAGIC : 0x5a5a5a5au);
        XT_EXPECT_EQ(t, jh->b_list_kind, (s32)JL_SHADOW);
        XT_EXPECT_EQ(t, copy->b_list_kind, (s32)JL_LOG_IO);
        jh_unfile_locked(r.j, copy);
        log_copy_free(copy);
        jh_unfile_locked(r.j, jh);
        clear_buffer_dirty(bh);
        if (jh->b_frozen_data)
            jbd_free_copy(jh->b_frozen_data, r.g.bs);
        jh->b_frozen_data = nullptr;
        jhead_put(jh);
        __brelse(bh);
    }
}

// Write access to a buffer another transaction holds, as a committing one
// does: the handle's becomes its next, with a frozen copy of what that one
// logs; taken again, nothing more changes and the copy stays as it was.
// Undo access likewise keeps the first committed copy.
static void jbd_write_access_held(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    static journal_transaction other;
    memset(&other, 0, sizeof(other));
    other.t_owner = r.j;
    journal_handle *h = journal_start(r.j, 4);
    XT_ASSERT(t, !IS_ERR(h));
    buffer_head *bh = __getblk(r.fs.bdev(), 60, r.g.bs);
    memset(bh->b_addr, 0x3c, r.g.bs);
    set_buffer_uptodate(bh);
    // Known not revoked, as an earlier access leaves it.
    bh_set_jbit(bh, BUF_REVOKE_KNOWN);
    journal_head *jh = jhead_attach(bh);
    jh_file_locked(jh, &other, JL_METADATA);
    for (int i = 0; i < 2; i++) {
        XT_ASSERT(t, journal_get_write_access(h, bh) == 0);
        XT_EXPECT(t, jh->b_txn == &other);
        XT_EXPECT(t, jh->b_next_txn == h->h_txn);
        XT_ASSERT(t, jh->b_frozen_data);
        XT_EXPECT_EQ(t, *(u32 *)jh->b_frozen_data, 0x3c3c3c3cu);
        memset(bh->b_addr, 0x4d, r.g.bs);
    }
    // Undo access to a buffer the handle's transaction holds without a
    // committed copy makes one; taken again, it is kept.
    buffer_head *undo = __getblk(r.fs.bdev(), 61, r.g.bs);
    memset(undo->b_addr, 0x2b, r.g.bs);
    set_buffer_uptodate(undo);
    bh_set_jbit(undo, BUF_REVOKE_KNOWN);
    XT_ASSERT(t, journal_get_write_access(h, undo) == 0);
    for (int i = 0; i < 2; i++) {
        XT_ASSERT(t, journal_get_undo_access(h, undo) == 0);
        void *copy = bh2jh(undo)->b_committed_data;
        XT_ASSERT(t, copy);
        XT_EXPECT_EQ(t, *(u32 *)copy, 0x2b2b2b2bu);
        memset(undo->b_addr, 0x1a, r.g.bs);
    }
    __brelse(undo);
    XT_EXPECT_EQ(t, journal_stop(h), 0);
    jbd_lock_bh_state(bh);
    jh->b_next_txn = nullptr;
    jbd_free_copy(jh->b_frozen_data, r.g.bs);
    jh->b_frozen_data = nullptr;
    jbd_unlock_bh_state(bh);
    jh_unfile_locked(r.j, jh);
    jhead_put(jh);
    __brelse(bh);
}

// Handles: nesting, credits, extending.
static void jbd_handles(xtest *t) {
    jbd_rig r(jbd_1k);
    XT_ASSERT(t, r.ok);
    XT_ASSERT(t, r.load() == 0);
    int m = r.j->j_txn_block_cap;
    journal_handle *h = journal_start(r.j, m + 1);
    XT_EXPECT_EQ(t, PTR_ERR(h), -ENOSPC);
    h = journal_start(r.j, m);
    XT_ASSERT(t, !IS_ERR(h));
    XT_EXPECT_EQ(t, journal_stop(h), 0);
    h = journal_start(r.j, 4);
    journal_handle *inner = journal_start(r.j, 8);
    XT_EXPECT(t, inner == h);
    XT_EXPECT_EQ(t, h->h_credits, 4);
    XT_EXPECT_EQ(t, journal_stop(inner), 0);
    XT_EXPECT(t, current->journal_info == h);
    XT_EXPECT_EQ(t, journal_extend(h, 2), 0);
    XT_EXPECT_EQ(t, h->h_credits, 6);
    // Dirtying one buffer twice takes one credit; forgetting gives it back.
    buffer_head *bh = __getblk(r.fs.bdev(), 90, r.g.bs);
    XT_ASSERT(t, journal_get_write_access(h, bh) == 0);
    XT_ASSERT(t, journal_dirty_metadata(h, bh) == 0);
    XT_ASSERT(t, journal_dirty_metadata(h, bh) == 0);
    XT_EXPECT_EQ(t, h->h_credits, 5);
    XT_EXPECT_EQ(t, journal_forget(h, bh), 0);
    XT_EXPECT_EQ(t, h->h_credits, 6);
    XT_EXPECT_EQ(t, journal_stop(h), 0);
    XT_EXPECT(t, current->journal_info == nullptr);
}

XTEST_SUITE(jbd, XTEST_CASE(jbd_load_destroy), XTEST_CASE(jbd_bad_superblocks), XTEST_CASE(jbd_usable_blocks),
            XTEST_CASE(jbd_commit_replay), XTEST_CASE(jbd_revoke_replay), XTEST_CASE(jbd_revoke_counts), XTEST_CASE(jbd_bad_logs), XTEST_CASE(jbd_wipe),
            XTEST_CASE(jbd_wrap_and_sequence), XTEST_CASE(jbd_log_runs), XTEST_CASE(jbd_batch_runs), XTEST_CASE(jbd_flush_checkpoint), XTEST_CASE(jbd_wait_for_space), XTEST_CASE(jbd_power_cuts), XTEST_CASE(jbd_cut_mid_checkpoint),
            XTEST_CASE(jbd_barrier_refused), XTEST_CASE(jbd_abort), XTEST_CASE(jbd_version1),
            XTEST_CASE(jbd_handles), XTEST_CASE(jbd_shadow_copies), XTEST_CASE(jbd_write_access_held));
