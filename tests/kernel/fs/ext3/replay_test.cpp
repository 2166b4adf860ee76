// Logs left for replay, and power cuts after a commit.
//
// ext3_replay: debugfs wrote four transactions into the log of "rp1" (1
// KiB blocks, from block 3000) and "rp4" (4 KiB, from block 2900): B and
// B+1, a revoke of B, B+2, and B+3 uncommitted. Opening the volume
// replays them; the host compares the saved images with e2fsck's replay.
//
// ext3_cut and ext3_after_cut: a page appended to file 12 in ordered mode
// ("pco") and writeback mode ("pcw") and committed, then the power goes;
// the next boot replays. Ordered data is home; writeback promises only
// the metadata (the size).
#include "ext3_data_fixture.h"

static bool block_is(ext3_open_vol &v, u32 block, u8 byte) {
    buffer_head *bh = sb_bread(v.sb->s_bdev, block, (unsigned)v.sb->s_blocksize);
    if (!bh)
        return false;
    bool same = true;
    for (unsigned i = 0; i < v.sb->s_blocksize && same; i++)
        same = (u8)bh->b_addr[i] == byte;
    brelse(bh);
    return same;
}

static void replay_logs(xtest *t) {
    static const struct {
        const char *region;
        u32 base;
    } disks[] = {{"rp1", 3000}, {"rp4", 2900}};
    for (const auto &d : disks) {
        ext3_open_vol v(d.region);
        XT_ASSERT(t, v.err == 0);
        XT_EXPECT(t, block_is(v, d.base, 0));        // revoked
        XT_EXPECT(t, block_is(v, d.base + 1, 0x11));
        XT_EXPECT(t, block_is(v, d.base + 2, 0x22));
        XT_EXPECT(t, block_is(v, d.base + 3, 0));    // never committed
    }
}

XTEST_SUITE(ext3_replay, XTEST_CASE(replay_logs));

static u8 page_of(const char *region, unsigned i) { return (u8)(region[2] + i * 7); }

static void fill_page(u8 *buf, const char *region) {
    for (unsigned i = 0; i < 4096; i++)
        buf[i] = page_of(region, i);
}

static const struct {
    const char *region;
    const char *mode;
} cut_disks[] = {{"pcw", "data=writeback,barrier=1"}, {"pco", "data=ordered,barrier=1"}};

static void cut_after_commit(xtest *t) {
    static u8 buf[4096];
    ext3_open_vol wb(cut_disks[0].region, cut_disks[0].mode), ord(cut_disks[1].region, cut_disks[1].mode);
    ext3_open_vol *vols[] = {&wb, &ord};
    for (unsigned k = 0; k < 2; k++) {
        ext3_open_vol &v = *vols[k];
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(12);
        XT_ASSERT(t, !IS_ERR(ino));
        fill_page(buf, cut_disks[k].region);
        XT_EXPECT_EQ(t, v.write(ino, 4096, buf, 4096), 4096);
        XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
        iput(ino);
    }
    // The runner stops the board at the cut's line.
    test_disk_cut_after(&vols[1]->f.d, 0);
}

XTEST_SUITE(ext3_cut, XTEST_CASE(cut_after_commit));

static void cut_replayed(xtest *t) {
    static u8 buf[4096];
    for (const auto &d : cut_disks) {
        ext3_open_vol v(d.region, d.mode);
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(12);
        XT_ASSERT(t, !IS_ERR(ino));
        XT_EXPECT_EQ(t, ino->i_size, 8192);
        u32 block = v.block_of(ino, 4);
        XT_EXPECT(t, block != 0);
        if (d.mode[5] == 'o') {
            fill_page(buf, d.region);
            XT_EXPECT(t, v.home_holds(block, buf, 1024));
        }
        iput(ino);
    }
}

XTEST_SUITE(ext3_after_cut, XTEST_CASE(cut_replayed));
