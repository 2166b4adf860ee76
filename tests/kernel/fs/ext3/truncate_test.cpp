// ext3 truncation and deletion: "sparse" (file 13, blocks at 11, 12,
// 20-83, 268 and 65804: every level of the map with 1 KiB blocks) cut
// back level by level, new files with blocks at every level deleted, and
// an indirect block that names itself. "wtr" is saved and checked by
// e2fsck after the boot; "trb" (circ1k) is spoilt and not kept.
#include "ext3_data_fixture.h"

static void cut(inode *ino, loff_t size) {
    i_size_write(ino, size);
    truncate_inode_pages(ino->i_mapping, size);
    ext3_truncate(ino);
}

static bool off_orphan_list(ext3_open_vol &v, inode *ino) {
    return list_empty(&EXT3_I(ino)->i_orphan) && !v.es()->s_last_orphan;
}

static void truncate_levels(xtest *t) {
    ext3_open_vol v("wtr");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(13);
    XT_ASSERT(t, !IS_ERR(ino));
    XT_EXPECT_EQ(t, ino->i_blocks, 148ull); // 68 data blocks and 6 indirect
    static const struct {
        loff_t size;
        u64 blocks;       // i_blocks after
        int cleared_from; // slots of the inode from here on are 0
        u32 kept;         // the last block still mapped
    } cuts[] = {
        {65804 * 1024ll, 140, EXT3_TIND_BLOCK, 268},      // the triple subtree
        {50 * 1024ll + 5, 68, EXT3_DIND_BLOCK, 50},       // inside the single block
        {268 * 1024ll, 68, EXT3_DIND_BLOCK, 50},          // nothing past 267 is left
        {12 * 1024ll, 2, EXT3_IND_BLOCK, 11},             // the single subtree and slot 12
        {11 * 1024ll + 10, 2, EXT3_IND_BLOCK, 11},        // inside block 11: its tail zeroed
    };
    for (const auto &c : cuts) {
        s64 free0 = v.sbi()->s_freeblocks_counter;
        u64 blocks0 = ino->i_blocks;
        cut(ino, c.size);
        XT_EXPECT_EQ(t, ino->i_blocks, c.blocks);
        XT_EXPECT_EQ(t, EXT3_I(ino)->i_disksize, (u64)c.size);
        XT_EXPECT_EQ(t, v.sbi()->s_freeblocks_counter, free0 + (s64)((blocks0 - c.blocks) / 2));
        for (int s = c.cleared_from; s < EXT3_N_BLOCKS; s++)
            XT_EXPECT_EQ(t, EXT3_I(ino)->i_data[s], 0u);
        XT_EXPECT(t, v.block_of(ino, c.kept) != 0);
        XT_EXPECT(t, off_orphan_list(v, ino));
    }
    // Block 11 keeps its first 10 bytes, the rest is zero.
    XT_EXPECT_EQ(t, filemap_write_and_wait(ino->i_mapping), 0);
    XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
    u32 b11 = v.block_of(ino, 11);
    static u8 want[1024];
    memset(want, 0, sizeof(want));
    memset(want, 11 | 1, 10);
    XT_EXPECT_EQ(t, journal_flush(v.j), 0);
    XT_EXPECT(t, v.home_holds(b11, want, sizeof(want)));
    iput(ino);
}

// A new file with a block at each level of the map (0, 12, 268, 65804).
static inode *file_at_all_levels(xtest *t, ext3_open_vol &v) {
    inode *made = nullptr;
    int err = v.in_handle(40, [&](journal_handle *h) {
        inode *n = ext3_new_inode(h, v.root, S_IFREG | 0644);
        if (IS_ERR(n))
            return (int)PTR_ERR(n);
        n->i_nlink = 1;
        unlock_new_inode(n);
        made = n;
        static const u32 at[] = {0, 12, 268, 65804};
        for (u32 b : at) {
            buffer_head tmp = {};
            tmp.b_size = 1024;
            int r = ext3_map_file_blocks(h, n, b, 1, &tmp, 1);
            if (r < 0)
                return r;
        }
        return ext3_log_inode(h, n);
    });
    XT_EXPECT_EQ(t, err, 0);
    if (made)
        XT_EXPECT_EQ(t, made->i_blocks, 20ull); // 4 data, 1 + 2 + 3 indirect
    return made;
}

// Deletion frees every level, whether or not the size says there are
// blocks; truncating to 0 in writeback mode asks for a flush on close.
static void truncate_delete(xtest *t) {
    ext3_open_vol v("wtr", "data=writeback");
    XT_ASSERT(t, v.err == 0);
    s64 free0 = v.sbi()->s_freeblocks_counter;
    s64 ifree0 = v.sbi()->s_freeinodes_counter;
    inode *a = file_at_all_levels(t, v);
    XT_ASSERT(t, a);
    cut(a, 0);
    XT_EXPECT_EQ(t, a->i_blocks, 0ull);
    XT_EXPECT(t, EXT3_I(a)->i_state & EXT3_STATE_FLUSH_ON_CLOSE);
    for (int s = 0; s < EXT3_N_BLOCKS; s++)
        XT_EXPECT_EQ(t, EXT3_I(a)->i_data[s], 0u);
    XT_EXPECT_EQ(t, v.sbi()->s_freeblocks_counter, free0);
    a->i_nlink = 0;
    iput(a);
    inode *b = file_at_all_levels(t, v);
    XT_ASSERT(t, b);
    unsigned long nr = b->i_ino;
    b->i_nlink = 0;
    iput(b); // size 0, 10 blocks: deletion truncates
    XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
    XT_EXPECT_EQ(t, v.sbi()->s_freeblocks_counter, free0);
    XT_EXPECT_EQ(t, v.sbi()->s_freeinodes_counter, ifree0);
    XT_EXPECT(t, list_empty(&v.sbi()->s_orphan) && !v.es()->s_last_orphan);
    ext3_disk_inode raw;
    v.cached_record(nr, &raw);
    XT_EXPECT_EQ(t, le32_to_cpu(raw.i_blocks), 0u);
    XT_EXPECT(t, raw.i_dtime != 0);
}

// A new regular file in the root, with one link and its page operations.
static int new_file(ext3_open_vol &v, inode **n) {
    return v.in_handle(8, [&](journal_handle *h) {
        *n = ext3_new_inode(h, v.root, S_IFREG | 0644);
        if (IS_ERR(*n))
            return (int)PTR_ERR(*n);
        (*n)->i_nlink = 1;
        ext3_choose_page_ops(*n);
        unlock_new_inode(*n);
        return 0;
    });
}

// The indirect block kept for sequential appends is forgotten by a cut
// that frees it: the next block's allocation walks the map and links a
// new indirect block, where an append into the freed one would leave the
// block out of the map. The kept buffers, the indirect block's and the
// window's group bitmap's, are held by a reference each, let go by every
// cut, and a kept bitmap not the group's is replaced.
static void truncate_forgets_append(xtest *t) {
    ext3_open_vol v("wtr");
    XT_ASSERT(t, v.err == 0);
    inode *n = nullptr;
    auto map_one = [&](u32 b) {
        buffer_head tmp = {};
        tmp.b_size = 1024;
        int err = v.in_handle(16, [&](journal_handle *h) {
            int r = ext3_map_file_blocks(h, n, b, 1, &tmp, 1);
            return r < 0 ? r : 0;
        });
        XT_EXPECT_EQ(t, err, 0);
        return (u32)tmp.b_blocknr;
    };
    XT_ASSERT(t, new_file(v, &n) == 0);
    // Block 12 opens the single-indirect block; 13 is appended under it.
    map_one(12);
    u32 b13 = map_one(13);
    u32 ind = le32_to_cpu(EXT3_I(n)->i_data[EXT3_IND_BLOCK]);
    ext3_alloc_state *a = EXT3_I(n)->i_alloc;
    XT_ASSERT(t, a && a->append_bh);
    XT_EXPECT_EQ(t, (u32)a->append_bh->b_blocknr, ind);
    XT_EXPECT_EQ(t, v.block_of(n, 13), b13);
    // A cut that keeps the indirect block lets its kept buffer go too, by
    // its one reference.
    buffer_head *kept = a->append_bh;
    get_bh(kept);
    int refs = atomic_read(&kept->b_refs);
    cut(n, 13 * 1024);
    XT_EXPECT(t, !a->append_bh);
    XT_EXPECT_EQ(t, atomic_read(&kept->b_refs), refs - 1);
    brelse(kept);
    // The walk keeps it again; an append in the window the allocation
    // after the cut opened keeps the window's group bitmap beside it.
    b13 = map_one(13);
    XT_ASSERT(t, a->append_bh);
    XT_EXPECT_EQ(t, (u32)a->append_bh->b_blocknr, ind);
    map_one(14);
    u32 b15 = map_one(15);
    XT_EXPECT_EQ(t, v.block_of(n, 15), b15);
    super_block *sb = n->i_sb;
    ext3_super_block *es = EXT3_SB(sb)->s_es;
    const u32 first_data = le32_to_cpu(es->s_first_data_block), per_group = EXT3_SB(sb)->s_blocks_per_group;
    const u32 bitmap =
        le32_to_cpu(ext3_get_group_desc(sb, (b15 - first_data) / per_group, nullptr)->bg_block_bitmap);
    XT_ASSERT(t, a->bitmap_bh);
    XT_EXPECT_EQ(t, (u32)a->bitmap_bh->b_blocknr, bitmap);
    // A kept buffer that is not the group's bitmap is let go for it, and
    // the append's block is claimed in the group's bitmap all the same.
    buffer_head *other = __getblk(sb->s_bdev, ind, sb->s_blocksize);
    XT_ASSERT(t, other);
    mutex_lock(&EXT3_I(n)->truncate_mutex);
    brelse(a->bitmap_bh);
    get_bh(other);
    a->bitmap_bh = other;
    mutex_unlock(&EXT3_I(n)->truncate_mutex);
    refs = atomic_read(&other->b_refs);
    u32 b16 = map_one(16);
    XT_EXPECT_EQ(t, v.block_of(n, 16), b16);
    XT_ASSERT(t, a->bitmap_bh);
    XT_EXPECT_EQ(t, (u32)a->bitmap_bh->b_blocknr, bitmap);
    XT_EXPECT_EQ(t, atomic_read(&other->b_refs), refs - 1);
    brelse(other);
    const u32 bit = (b16 - first_data) % per_group;
    XT_EXPECT(t, ((const u8 *)a->bitmap_bh->b_addr)[bit >> 3] >> (bit & 7) & 1);
    cut(n, 0);
    XT_EXPECT(t, !a->append_bh);
    XT_EXPECT(t, !a->bitmap_bh);
    u32 b14 = map_one(14);
    XT_EXPECT(t, EXT3_I(n)->i_data[EXT3_IND_BLOCK] != 0);
    XT_EXPECT_EQ(t, v.block_of(n, 14), b14);
    XT_EXPECT_EQ(t, n->i_blocks, 4ull); // the block and its indirect block
    // After a cut, the block behind the last one allocated is the walk's.
    cut(n, 0);
    u32 b15_again = map_one(15);
    XT_EXPECT_EQ(t, v.block_of(n, 15), b15_again);
    XT_EXPECT_EQ(t, n->i_blocks, 4ull);
    n->i_nlink = 0;
    iput(n);
    XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
}

// A written page's store keeps an appender's record block beside the kept
// indirect block, by a reference of its own, and the next page's store
// finds it there; a cut lets it go with the others.
static void append_keeps_record(xtest *t) {
    ext3_open_vol v("wtr");
    XT_ASSERT(t, v.err == 0);
    inode *n = nullptr;
    XT_ASSERT(t, new_file(v, &n) == 0);
    static u8 data[4096];
    // Pages past the direct blocks, which go under the single-indirect one.
    const loff_t past = (EXT3_NDIR_BLOCKS + 1) * (loff_t)n->i_sb->s_blocksize;
    loff_t pos = 0;
    for (; pos < past; pos += 4096)
        XT_EXPECT_EQ(t, v.write(n, pos, data, 4096), 4096);
    ext3_alloc_state *a = EXT3_I(n)->i_alloc;
    ext3_inode_mem *ei = EXT3_I(n);
    XT_ASSERT(t, a && a->append_bh && ei->i_record_bh);
    XT_EXPECT_EQ(t, (u32)ei->i_record_bh->b_blocknr, EXT3_I(n)->i_loc_block);
    buffer_head *kept = ei->i_record_bh;
    get_bh(kept);
    int refs = atomic_read(&kept->b_refs);
    XT_EXPECT_EQ(t, v.write(n, pos, data, 4096), 4096);
    XT_EXPECT(t, ei->i_record_bh == kept);
    XT_EXPECT_EQ(t, atomic_read(&kept->b_refs), refs);
    cut(n, 0);
    XT_EXPECT(t, !ei->i_record_bh);
    XT_EXPECT_EQ(t, atomic_read(&kept->b_refs), refs - 1);
    brelse(kept);
    n->i_nlink = 0;
    iput(n);
    XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
}

// An indirect block whose first pointer names itself: reported, and the
// rest of the file is still freed.
static void truncate_circular(xtest *t) {
    ext3_open_vol v("trb");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(18);
    XT_ASSERT(t, !IS_ERR(ino));
    u32 ind = le32_to_cpu(EXT3_I(ino)->i_data[EXT3_IND_BLOCK]);
    u32 mark = log_mark();
    cut(ino, 0);
    char want[96];
    snprintf(want, sizeof(want), "circular indirect block detected, inode=18, block=%u\n", ind);
    XT_EXPECT(t, log_contains(mark, want));
    for (int s = 0; s < EXT3_N_BLOCKS; s++)
        XT_EXPECT_EQ(t, EXT3_I(ino)->i_data[s], 0u);
    XT_EXPECT(t, off_orphan_list(v, ino));
    iput(ino);
}

XTEST_SUITE(ext3_truncate, XTEST_CASE(truncate_levels), XTEST_CASE(truncate_delete),
            XTEST_CASE(truncate_forgets_append), XTEST_CASE(append_keeps_record), XTEST_CASE(truncate_circular));
