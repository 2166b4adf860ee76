// The region disk: a RAM range named by the device tree, filled from a host
// image before the boot and saved after it. The test reads the host's
// image, then writes two runs through the volatile cache and flushes only
// the first; region_image.py checks the saved range on the host.
#include "block_fixture.h"

static void region_disk_roundtrip(xtest *t) {
    test_disk_config cfg = {};
    cfg.region = "xtregion";
    cfg.write_cache = true;
    cfg.ordered = ORD_DRAIN_FLUSH;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    XT_EXPECT_EQ(t, f.d.sectors, 2048ull);
    XT_EXPECT_EQ(t, f.d.host_inode[0].i_size, (loff_t)(2048 << 9));
    static u8 buf[4096];
    for (u64 s = 0; s < 2048; s += 8) {
        XT_ASSERT(t, td_rw(f.bdev(), 0, s, buf, 4096) == 0);
        for (u32 i = 0; i < 4096; i++)
            if (buf[i] != (u8)((s + i / 512) * 13 + i % 512)) {
                XT_EXPECT_EQ(t, s * 512 + i, ~0ull);
                return;
            }
    }
    td_batch batch;
    td_batch_init(&batch);
    for (u32 n = 0; n < 8; n++)
        submit_bio(0, td_bio(f.bdev(), IOF_WRITE, 64 + n * 8, 4096, 1000 + n, &batch));
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, blkdev_issue_flush(f.bdev(), nullptr), 0);
    td_batch_init(&batch);
    for (u32 n = 0; n < 8; n++)
        submit_bio(0, td_bio(f.bdev(), IOF_WRITE, 128 + n * 8, 4096, 2000 + n, &batch));
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    // Read back through the cache before the run ends.
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 128, 4096, 2000), -1l);
}

XTEST_SUITE(blk_region, XTEST_CASE(region_disk_roundtrip));
