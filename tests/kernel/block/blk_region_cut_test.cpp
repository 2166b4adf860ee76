// A power cut on a region disk across two boots. The first boot's tree
// cuts the disk after its fourth write: two writes flushed, a third left
// in the volatile cache, the fourth taken just before the power goes and a
// fifth and a flush after it. The second boot reads what survived and
// writes once more; region_cut_image.py checks the saved medium.
#include "block_fixture.h"

static test_disk_config region_cut_config() {
    test_disk_config cfg = {};
    cfg.region = "xtcut";
    cfg.write_cache = true;
    cfg.ordered = ORD_DRAIN_FLUSH;
    return cfg;
}

static int write_seeded(td_fixture &f, u64 sector, u32 seed) {
    bio *b = td_bio(f.bdev(), IOF_WRITE, sector, 4096, seed, nullptr);
    int err = td_submit_wait(b, IOF_WRITE | IOF_SYNC | IOF_UNPLUG, nullptr);
    td_bio_free(b);
    return err;
}

static void region_cut_after_fourth_write(xtest *t) {
    td_fixture f(region_cut_config());
    XT_ASSERT(t, f.ok);
    XT_EXPECT_EQ(t, f.d.cut_at, 4u);
    XT_ASSERT(t, write_seeded(f, 0, 1) == 0);
    XT_ASSERT(t, write_seeded(f, 8, 2) == 0);
    XT_ASSERT(t, blkdev_issue_flush(f.bdev(), nullptr) == 0);
    XT_ASSERT(t, write_seeded(f, 16, 3) == 0);
    XT_EXPECT_EQ(t, f.d.writes, 3u);
    XT_EXPECT(t, !f.d.powered_off);
    // The fourth write cuts the power; what follows is lost, unnoticed.
    XT_ASSERT(t, write_seeded(f, 24, 4) == 0);
    XT_EXPECT(t, f.d.powered_off);
    XT_EXPECT_EQ(t, write_seeded(f, 32, 5), 0);
    XT_EXPECT_EQ(t, blkdev_issue_flush(f.bdev(), nullptr), 0);
}

static void region_cut_survivors(xtest *t) {
    td_fixture f(region_cut_config());
    XT_ASSERT(t, f.ok);
    XT_EXPECT_EQ(t, f.d.cut_at, 0u);
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 0, 4096, 1), -1l);
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 8, 4096, 2), -1l);
    // The seed is still there where the cache and the dead disk lost writes.
    static u8 buf[512];
    for (u64 s = 16; s < 40; s++) {
        td_peek(&f.d, s, buf, 512);
        for (u32 i = 0; i < 512; i++)
            if (buf[i] != (u8)(s * 13 + i)) {
                XT_EXPECT_EQ(t, s * 512 + i, ~0ull);
                return;
            }
    }
    // The disk works again.
    XT_ASSERT(t, write_seeded(f, 40, 6) == 0);
    XT_EXPECT_EQ(t, blkdev_issue_flush(f.bdev(), nullptr), 0);
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 40, 4096, 6), -1l);
}

XTEST_SUITE(blk_region_cut, XTEST_CASE(region_cut_after_fourth_write));
XTEST_SUITE(blk_region_after_cut, XTEST_CASE(region_cut_survivors));
