// Extending ext3 block maps in a handle: holes in the inode's own map and
// in indirect arrays filled up to the next mapped slot, new indirect
// blocks placed in front of their data, runs flagged at the array end.
// The written volume is checked by e2fsck and debugfs after the boot.
#include "ext3_data_fixture.h"

static int map(ext3_open_vol &v, inode *ino, u32 block, unsigned long max, buffer_head *bh) {
    int n = 0;
    int err = v.in_handle(16, [&](journal_handle *h) {
        n = ext3_map_file_blocks(h, ino, block, max, bh, 1);
        return n < 0 ? n : 0;
    });
    return err ? err : n;
}

static void map_allocate(xtest *t) {
    ext3_open_vol v("wmap");
    XT_ASSERT(t, v.err == 0);
    inode *text = v.iget(12), *sparse = v.iget(13);
    XT_ASSERT(t, !IS_ERR(text) && !IS_ERR(sparse));
    static const struct {
        inode *ino;
        u32 block;
        unsigned long max;
        int count;
        bool boundary;
    } cases[] = {
        {text, 3, 20, 9, true},         // direct slots 3-11, to the end of the map
        {sparse, 13, 4, 4, false},      // a hole in the single-indirect array
        {sparse, 17, 10, 3, false},     // up to the mapped slot of block 20
        {sparse, 100, 300, 168, true},  // to the end of the array
        {text, 12 + 256, 16, 16, false}, // behind a new double-indirect block
    };
    u32 firsts[ARRAY_SIZE(cases)];
    for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
        const auto &c = cases[i];
        buffer_head bh = {};
        bh.b_size = 1024;
        XT_EXPECT_EQ(t, map(v, c.ino, c.block, c.max, &bh), c.count);
        XT_EXPECT(t, buffer_new(&bh));
        XT_EXPECT_EQ(t, (bool)buffer_boundary(&bh), c.boundary);
        firsts[i] = (u32)bh.b_blocknr;
        // Mapped now: the same run, not new.
        buffer_head again = {};
        XT_EXPECT_EQ(t, ext3_map_file_blocks(nullptr, c.ino, c.block, c.max, &again, 0), c.count);
        XT_EXPECT_EQ(t, (u32)again.b_blocknr, firsts[i]);
        XT_EXPECT(t, !buffer_new(&again));
    }
    // The new double-indirect block leads to a new single-indirect block
    // holding the run, and the sequential goal follows the run.
    u32 dind = le32_to_cpu(EXT3_I(text)->i_data[EXT3_DIND_BLOCK]);
    buffer_head *d = sb_bread(v.sb->s_bdev, dind, 1024);
    XT_ASSERT(t, d);
    u32 ind = le32_to_cpu(((__le32 *)d->b_addr)[0]);
    brelse(d);
    buffer_head *in = sb_bread(v.sb->s_bdev, ind, 1024);
    XT_ASSERT(t, in);
    for (u32 i = 0; i < 16; i++)
        XT_EXPECT_EQ(t, le32_to_cpu(((__le32 *)in->b_addr)[i]), firsts[4] + i);
    XT_EXPECT_EQ(t, le32_to_cpu(((__le32 *)in->b_addr)[16]), 0u);
    brelse(in);
    ext3_alloc_state *a = EXT3_I(text)->i_alloc;
    XT_ASSERT(t, a);
    XT_EXPECT_EQ(t, a->last_alloc_logical_block, 12u + 256 + 15);
    XT_EXPECT_EQ(t, a->last_alloc_physical_block, firsts[4] + 15);
    buffer_head bh = {};
    XT_EXPECT_EQ(t, map(v, text, 12 + 256 + 16, 1, &bh), 1);
    XT_EXPECT_EQ(t, (u32)bh.b_blocknr, firsts[4] + 16);
    // Sizes that cover the blocks, for the checker.
    text->i_size = (loff_t)(12 + 256 + 17) * 1024;
    EXT3_I(text)->i_disksize = (u64)text->i_size;
    XT_EXPECT_EQ(t, v.in_handle(4, [&](journal_handle *h) { return ext3_log_inode(h, text); }), 0);
    // The get-block callback without a handle starts one of its own.
    bh = {};
    bh.b_size = 4 * 1024;
    XT_EXPECT_EQ(t, ext3_get_block(sparse, 14 + 256, &bh, 1), 0);
    XT_EXPECT(t, buffer_new(&bh));
    XT_EXPECT_EQ(t, bh.b_size, 4u * 1024);
    XT_EXPECT(t, current->journal_info == nullptr);
    kfree(EXT3_I(text)->i_alloc);
    EXT3_I(text)->i_alloc = nullptr;
    kfree(EXT3_I(sparse)->i_alloc);
    EXT3_I(sparse)->i_alloc = nullptr;
    iput(text);
    iput(sparse);
    XT_EXPECT_EQ(t, v.close(), 0);
}

XTEST_SUITE(ext3_map_alloc, XTEST_CASE(map_allocate));
