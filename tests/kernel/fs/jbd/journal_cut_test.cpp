// Across a power cut: the first boot commits two transactions straight on
// the mke2fs-made journal device and loses power with them in the log
// (the host reads them back with debugfs's logdump); the next boot loads
// the saved device and replays them into a fresh volume.
#include "jbd_fixture.h"

#include <fs/jbd/jbd_internal.h>
#include <xumel/err.h>
#include <xumel/string.h>

static const u8 cut_uuid[16] = {0x75, 0x75, 0x69, 0x64, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct cut_rig {
    td_fixture jd;
    td_fixture fs;
    journal *j = nullptr;
    static test_disk_config region() {
        test_disk_config c = {};
        c.region = "jdev1k";
        c.write_cache = true;
        c.ordered = ORD_DRAIN_FLUSH;
        return c;
    }
    cut_rig() : jd(region()), fs(jbd_rig::cached(2048)) {
        if (!jd.ok || !fs.ok)
            return;
        test_disk *disks[] = {&jd.d, &fs.d};
        for (test_disk *d : disks) {
            d->host_inode[0].i_blkbits = 10;
            d->host_inode[0].i_data.a_ops = &jbd_td_aops;
        }
        j = journal_init_dev(jd.bdev(), fs.bdev(), jbd_1k.sb_block, jbd_1k.blocks, jbd_1k.bs);
    }
    ~cut_rig() {
        if (j)
            journal_destroy(j);
        if (jd.ok)
            jbd_rig::forget(jd.bdev());
        if (fs.ok)
            jbd_rig::forget(fs.bdev());
    }
};

static void jbd_cut_logged(xtest *t) {
    cut_rig r;
    XT_ASSERT(t, r.j);
    XT_ASSERT(t, journal_load(r.j) == 0);
    r.j->j_state_bits |= JF_BARRIER;
    memcpy(r.j->j_fs_uuid, cut_uuid, 16);
    journal_handle *h = journal_start(r.j, 8);
    XT_ASSERT(t, !IS_ERR(h));
    for (u32 b = 10; b < 13; b++) {
        buffer_head *bh = __getblk(r.fs.bdev(), b, 1024);
        XT_ASSERT(t, journal_get_write_access(h, bh) == 0);
        for (int i = 0; i < 1024; i++)
            ((u8 *)bh->b_addr)[i] = td_pattern(b, i);
        if (b == 10)
            *(__be32 *)bh->b_addr = cpu_to_be32(JOURNAL_MAGIC);
        set_buffer_uptodate(bh);
        XT_ASSERT(t, journal_dirty_metadata(h, bh) == 0);
        __brelse(bh);
    }
    h->h_flags |= H_SYNC;
    XT_ASSERT(t, journal_stop(h) == 0);
    h = journal_start(r.j, 8);
    XT_ASSERT(t, !IS_ERR(h));
    XT_ASSERT(t, journal_revoke(h, 11, nullptr) == 0);
    buffer_head *bh = __getblk(r.fs.bdev(), 13, 1024);
    XT_ASSERT(t, journal_get_write_access(h, bh) == 0);
    for (int i = 0; i < 1024; i++)
        ((u8 *)bh->b_addr)[i] = td_pattern(13, i);
    set_buffer_uptodate(bh);
    XT_ASSERT(t, journal_dirty_metadata(h, bh) == 0);
    __brelse(bh);
    h->h_flags |= H_SYNC;
    XT_ASSERT(t, journal_stop(h) == 0);
    // The runner stops the board at the cut's line.
    test_disk_cut_after(&r.jd.d, 0);
}

static void jbd_cut_replayed(xtest *t) {
    cut_rig r;
    XT_ASSERT(t, r.j);
    XT_ASSERT(t, journal_load(r.j) == 0);
    static u8 buf[1024];
    td_peek(&r.fs.d, 20, buf, 1024);
    XT_EXPECT_EQ(t, be32_to_cpu(*(__be32 *)buf), JOURNAL_MAGIC);
    XT_EXPECT_EQ(t, buf[4], td_pattern(10, 4));
    XT_EXPECT_EQ(t, td_check_pattern(&r.fs.d, 24, 1024, 12), -1l);
    XT_EXPECT_EQ(t, td_check_pattern(&r.fs.d, 26, 1024, 13), -1l);
    // Revoked by the second transaction: never replayed.
    td_peek(&r.fs.d, 22, buf, 1024);
    bool zero = true;
    for (u8 c : buf)
        zero &= c == 0;
    XT_EXPECT(t, zero);
    // Transactions 2 and 3 replayed.
    XT_EXPECT_EQ(t, r.j->j_next_tid, 5u);
    XT_EXPECT_EQ(t, journal_destroy(r.j), 0);
    r.j = nullptr;
    // What an unmount leaves in the disk's cache reaches its medium.
    XT_EXPECT_EQ(t, blkdev_issue_flush(r.jd.bdev(), nullptr), 0);
}

XTEST_SUITE(jbd_cut, XTEST_CASE(jbd_cut_logged));
XTEST_SUITE(jbd_after_cut, XTEST_CASE(jbd_cut_replayed));
