// The ext3 block allocator on a volume mke2fs made and debugfs filled:
// runs claimed and freed through the journal, a freed block kept until
// its transaction commits, windows that grow while they are used, the
// retry rule, and bitmaps and ranges that are wrong. The written volume
// is checked by e2fsck after the boot.
#include <xumel/capability.h>
#include <xumel/cred.h>

#include "ext3_data_fixture.h"

static bool bit_set(buffer_head *bh, unsigned long i) { return ((u8 *)bh->b_addr)[i >> 3] >> (i & 7) & 1; }

static unsigned group_free(ext3_open_vol &v, unsigned g) {
    return le16_to_cpu(ext3_get_group_desc(v.sb, g, nullptr)->bg_free_blocks_count);
}

static u32 alloc(ext3_open_vol &v, inode *ino, u32 goal, unsigned long *count, int *err) {
    u32 block = 0;
    *err = v.in_handle(8, [&](journal_handle *h) {
        int e;
        block = ext3_new_blocks(h, ino, goal, count, &e);
        return e;
    });
    return block;
}

static int release(ext3_open_vol &v, inode *ino, u32 block, unsigned long count) {
    return v.in_handle(8, [&](journal_handle *h) {
        ext3_free_blocks(h, ino, block, count);
        return 0;
    });
}

static void balloc_run(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    unsigned free0 = group_free(v, 2);
    s64 counter0 = v.sbi()->s_freeblocks_counter;
    u64 blocks0 = ino->i_blocks;
    // Without a window: the run at the goal, as long as asked.
    unsigned long count = 64;
    int err;
    u32 goal = 2 * 1024 + 1 + 300;
    u32 first = alloc(v, ino, goal, &count, &err);
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_EQ(t, first, goal);
    XT_EXPECT_EQ(t, count, 64ul);
    XT_EXPECT_EQ(t, group_free(v, 2), free0 - 64);
    XT_EXPECT_EQ(t, v.sbi()->s_freeblocks_counter, counter0 - 64);
    XT_EXPECT_EQ(t, ino->i_blocks, blocks0 + 128);
    buffer_head *bitmap = read_block_bitmap(v.sb, 2);
    XT_ASSERT(t, bitmap);
    for (unsigned long i = 300; i < 364; i++)
        XT_EXPECT(t, bit_set(bitmap, i));
    XT_EXPECT(t, !bit_set(bitmap, 364));
    // A goal inside the run: the next free stretch behind it.
    unsigned long one = 1;
    u32 next = alloc(v, ino, goal + 10, &one, &err);
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_EQ(t, next, goal + 64);
    XT_EXPECT_EQ(t, release(v, ino, next, 1), 0);
    XT_EXPECT_EQ(t, release(v, ino, first, 64), 0);
    XT_EXPECT(t, !bit_set(bitmap, 300) && !bit_set(bitmap, 363));
    XT_EXPECT_EQ(t, group_free(v, 2), free0);
    XT_EXPECT_EQ(t, v.sbi()->s_freeblocks_counter, counter0);
    XT_EXPECT_EQ(t, ino->i_blocks, blocks0);
    brelse(bitmap);
    iput(ino);
}

// A run ends at the first block in its way, whether the bitmap has it or
// only the last commit's copy (freed in the running transaction): within
// the goal's word of the bitmap, at the word's end and in the next word.
// The inode is charged only the blocks it got.
static void balloc_run_stops(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    const u32 goal = 2 * 1024 + 1 + 300; // bit 300 of group 2: the 13th of its word
    static const struct {
        u32 gap;
        bool freed;
    } cases[] = { { 5, false }, { 20, false }, { 45, false }, { 5, true }, { 20, true }, { 45, true } };
    for (const auto &c : cases) {
        int err;
        unsigned long one = 1;
        u32 in_way = alloc(v, ino, goal + c.gap, &one, &err);
        XT_ASSERT(t, err == 0 && in_way == goal + c.gap);
        u64 blocks0 = ino->i_blocks;
        unsigned long count = 64;
        u32 first = 0;
        XT_EXPECT_EQ(t, v.in_handle(8, [&](journal_handle *h) {
            if (c.freed) {
                ext3_free_blocks(h, ino, in_way, 1);
                blocks0 -= 2;
            }
            int e;
            first = ext3_new_blocks(h, ino, goal, &count, &e);
            return e;
        }), 0);
        XT_EXPECT_EQ(t, first, goal);
        XT_EXPECT_EQ(t, count, (unsigned long)c.gap);
        XT_EXPECT_EQ(t, ino->i_blocks, blocks0 + 2 * c.gap);
        buffer_head *bitmap = read_block_bitmap(v.sb, 2);
        XT_ASSERT(t, bitmap);
        for (unsigned long i = 300; i < 300 + c.gap; i++)
            XT_EXPECT(t, bit_set(bitmap, i));
        XT_EXPECT_EQ(t, bit_set(bitmap, 300 + c.gap), !c.freed);
        brelse(bitmap);
        XT_EXPECT_EQ(t, release(v, ino, first, count), 0);
        if (!c.freed)
            XT_EXPECT_EQ(t, release(v, ino, in_way, 1), 0);
    }
    iput(ino);
}

// A block freed in a transaction is not handed out again before it
// commits, though its bitmap bit is clear.
static void balloc_freed_kept(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    int err;
    u32 goal = 3 * 1024 + 1 + 500;
    unsigned long one = 1;
    u32 block = alloc(v, ino, goal, &one, &err);
    XT_ASSERT(t, err == 0 && block == goal);
    u32 again = 0;
    XT_EXPECT_EQ(t, v.in_handle(8, [&](journal_handle *h) {
        ext3_free_blocks(h, ino, block, 1);
        return 0;
    }), 0);
    XT_EXPECT_EQ(t, v.in_handle(8, [&](journal_handle *h) {
        int e;
        unsigned long n = 1;
        u32 x = ext3_new_blocks(h, ino, block, &n, &e);
        XT_EXPECT(t, x == block); // committed: free again
        ext3_free_blocks(h, ino, x, 1);
        n = 1;
        again = ext3_new_blocks(h, ino, block, &n, &e);
        return e;
    }), 0);
    XT_EXPECT(t, again != 0 && again != block);
    XT_EXPECT_EQ(t, release(v, ino, again, 1), 0);
    iput(ino);
}

// A goal the window holds but the last commit's copy does not let go, a
// block freed in the running transaction: a later block of the window.
static void balloc_window_goal_freed(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    ext3_alloc_info_init(ino);
    ext3_alloc_state *a = EXT3_I(ino)->i_alloc;
    XT_ASSERT(t, a);
    u32 goal = 5 * 1024 + 1, first = 0, next = 0;
    XT_EXPECT_EQ(t, v.in_handle(8, [&](journal_handle *h) {
        int e;
        unsigned long one = 1;
        first = ext3_new_blocks(h, ino, goal, &one, &e);
        if (e)
            return e;
        ext3_free_blocks(h, ino, first, 1);
        one = 1;
        next = ext3_new_blocks(h, ino, first, &one, &e);
        return e;
    }), 0);
    XT_EXPECT(t, first >= goal);
    XT_EXPECT(t, a->rsv_window_node.rsv_start <= first && first < next && next <= a->rsv_window_node.rsv_end);
    XT_EXPECT_EQ(t, release(v, ino, next, 1), 0);
    ext3_rsv_window_drop(ino);
    kfree(a);
    EXT3_I(ino)->i_alloc = nullptr;
    iput(ino);
}

// A window that moves to another group: each block, in the window and
// behind it, comes from the window's group, whose descriptor counts it.
static void balloc_window_moves_group(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    ext3_alloc_info_init(ino);
    ext3_alloc_state *a = EXT3_I(ino)->i_alloc;
    XT_ASSERT(t, a);
    const unsigned free5 = group_free(v, 5), free6 = group_free(v, 6);
    static const struct {
        unsigned group, bit;
    } goals[] = {{5, 100}, {5, 101}, {6, 200}, {6, 201}, {5, 102}};
    u32 got[ARRAY_SIZE(goals)] = {};
    // In one handle, as a writer's blocks come: the bitmaps held by it.
    XT_EXPECT_EQ(t, v.in_handle(16, [&](journal_handle *h) {
        for (size_t i = 0; i < ARRAY_SIZE(goals); i++) {
            unsigned long one = 1;
            int e;
            got[i] = ext3_new_blocks(h, ino, goals[i].group * 1024 + 1 + goals[i].bit, &one, &e);
            if (e || one != 1)
                return e ? e : -EIO;
            XT_EXPECT(t, a->rsv_window_node.rsv_start <= got[i] && got[i] <= a->rsv_window_node.rsv_end);
        }
        return 0;
    }), 0);
    for (size_t i = 0; i < ARRAY_SIZE(goals); i++) {
        XT_EXPECT_EQ(t, (got[i] - 1) / 1024, goals[i].group);
        buffer_head *bitmap = read_block_bitmap(v.sb, goals[i].group);
        XT_ASSERT(t, bitmap);
        XT_EXPECT(t, bit_set(bitmap, (got[i] - 1) % 1024));
        brelse(bitmap);
    }
    XT_EXPECT_EQ(t, group_free(v, 5), free5 - 3);
    XT_EXPECT_EQ(t, group_free(v, 6), free6 - 2);
    for (u32 b : got)
        XT_EXPECT_EQ(t, release(v, ino, b, 1), 0);
    XT_EXPECT_EQ(t, group_free(v, 5), free5);
    XT_EXPECT_EQ(t, group_free(v, 6), free6);
    ext3_rsv_window_drop(ino);
    kfree(a);
    EXT3_I(ino)->i_alloc = nullptr;
    iput(ino);
}

// A window over the group's inode table, whose last block a bad bitmap
// shows free: the window's next allocation finds it, reports it and goes
// on behind it; the block is not handed out.
static void balloc_window_system_zone(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    ext3_alloc_info_init(ino);
    ext3_alloc_state *a = EXT3_I(ino)->i_alloc;
    XT_ASSERT(t, a);
    ext3_group_desc *gdp = ext3_get_group_desc(v.sb, 4, nullptr);
    const u32 first = 4 * 1024 + 1;
    const u32 last_table = le32_to_cpu(gdp->bg_inode_table) + (u32)v.sbi()->s_itb_per_group - 1;
    const unsigned free4 = group_free(v, 4);
    u32 got[2] = {}, mark = 0;
    XT_EXPECT_EQ(t, v.in_handle(8, [&](journal_handle *h) {
        int e;
        unsigned long one = 1;
        // The window opens at the table's last block and takes the block
        // behind it.
        got[0] = ext3_new_blocks(h, ino, last_table, &one, &e);
        if (e)
            return e;
        XT_EXPECT(t, a->rsv_window_node.rsv_start <= last_table && last_table < a->rsv_window_node.rsv_end);
        buffer_head *bitmap = read_block_bitmap(v.sb, 4);
        if (!bitmap)
            return -EIO;
        const unsigned long bit = last_table - first;
        ((u8 *)bitmap->b_addr)[bit >> 3] &= (u8)~(1u << (bit & 7));
        if (buffer_jhead(bitmap) && bh2jh(bitmap)->b_committed_data)
            ((u8 *)bh2jh(bitmap)->b_committed_data)[bit >> 3] &= (u8)~(1u << (bit & 7));
        brelse(bitmap);
        mark = log_mark();
        one = 1;
        got[1] = ext3_new_blocks(h, ino, last_table, &one, &e);
        return e;
    }), 0);
    XT_EXPECT_EQ(t, got[0], last_table + 1);
    XT_EXPECT_EQ(t, got[1], last_table + 2);
    XT_EXPECT(t, log_contains(mark, "Allocating block in system zone"));
    XT_EXPECT_EQ(t, group_free(v, 4), free4 - 2);
    for (u32 b : got)
        XT_EXPECT_EQ(t, release(v, ino, b, 1), 0);
    XT_EXPECT_EQ(t, group_free(v, 4), free4);
    ext3_rsv_window_drop(ino);
    kfree(a);
    EXT3_I(ino)->i_alloc = nullptr;
    iput(ino);
}

// A file writing on: each window more than half used makes the next one
// twice as large, up to 1027 blocks.
static void balloc_window_growth(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    ext3_alloc_info_init(ino);
    ext3_alloc_state *a = EXT3_I(ino)->i_alloc;
    XT_ASSERT(t, a);
    XT_EXPECT_EQ(t, a->rsv_window_node.rsv_goal_size, 8u);
    static const u32 sizes[] = {8, 16, 32, 64, 128, 256, 512, 1024, 1027};
    size_t seen = 0;
    static u32 got[4096];
    int n = 0, err = 0;
    u32 goal = 4 * 1024 + 1;
    while (n < 4096 && seen < ARRAY_SIZE(sizes) && !err) {
        err = v.in_handle(8, [&](journal_handle *h) {
            for (int i = 0; i < 64 && n < 4096; i++) {
                int e;
                unsigned long one = 1;
                u32 b = ext3_new_blocks(h, ino, goal, &one, &e);
                if (e)
                    return e;
                got[n++] = b;
                goal = b + 1;
                u32 size = a->rsv_window_node.rsv_goal_size;
                if (seen < ARRAY_SIZE(sizes) && size == sizes[seen])
                    seen++;
                else if (seen && size != sizes[seen - 1])
                    XT_EXPECT_EQ(t, size, seen < ARRAY_SIZE(sizes) ? sizes[seen] : 1027u);
                if (seen == ARRAY_SIZE(sizes))
                    break;
            }
            return 0;
        });
    }
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_EQ(t, seen, ARRAY_SIZE(sizes));
    // The blocks came in order, one behind the other where nothing was in
    // the way.
    int behind = 0;
    for (int i = 1; i < n; i++)
        behind += got[i] == got[i - 1] + 1;
    XT_EXPECT(t, behind > n - 20);
    ext3_rsv_window_drop(ino);
    XT_EXPECT_EQ(t, a->rsv_window_node.rsv_end, 0u);
    for (int i = 0; i < n; i += 64) {
        XT_EXPECT_EQ(t, v.in_handle(8, [&](journal_handle *h) {
            for (int k = i; k < n && k < i + 64; k++)
                ext3_free_blocks(h, ino, got[k], 1);
            return 0;
        }), 0);
    }
    kfree(EXT3_I(ino)->i_alloc);
    EXT3_I(ino)->i_alloc = nullptr;
    iput(ino);
}

static void balloc_retry(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    int retries = 0;
    for (int i = 0; i < 6; i++) {
        int r = ext3_alloc_retry_check(v.sb, &retries);
        if (i >= 4)
            XT_EXPECT_EQ(t, r, 0);
        XT_EXPECT_EQ(t, retries, i + 1); // counted on every call
    }
    // Short of free blocks: the reserve is for the privileged.
    ext3_volume *sbi = v.sbi();
    s64 saved = sbi->s_freeblocks_counter;
    sbi->s_freeblocks_counter = le32_to_cpu(v.es()->s_r_blocks_count);
    XT_EXPECT_EQ(t, ext3_free_blocks_available(sbi), capable(PRIV_RESOURCES) ? 1 : 0);
    sbi->s_freeblocks_counter = saved;
    XT_EXPECT_EQ(t, ext3_free_blocks_available(sbi), 1);
}

// Ranges and bitmaps that are wrong: reported, nothing freed; a run past
// the volume's end refused with the inode's charge given back.
static void balloc_bad(xtest *t) {
    ext3_open_vol v("bal");
    XT_ASSERT(t, v.err == 0);
    ext3_group_desc *gdp = ext3_get_group_desc(v.sb, 1, nullptr);
    u32 table = le32_to_cpu(gdp->bg_inode_table);
    unsigned free1 = group_free(v, 1);
    const struct {
        u32 block;
        unsigned long count;
        const char *message;
    } frees[] = {
        {0, 1, "Freeing blocks not in datazone - block = 0, count = 1\n"},
        {8191, 2, "Freeing blocks not in datazone - block = 8191, count = 2\n"},
        {0xFFFFFFF0u, 0x20, "Freeing blocks not in datazone"},
        {table - 1, 2, "Freeing blocks in system zones - Block = "},
        {table + 3, 1, "Freeing blocks in system zones - Block = "},
    };
    for (const auto &c : frees) {
        u32 block = c.block;
        u32 mark = log_mark();
        unsigned long freed = 7;
        XT_EXPECT_EQ(t, v.in_handle(8, [&](journal_handle *h) {
            ext3_free_blocks_sb(h, v.sb, block, c.count, &freed);
            return 0;
        }), 0);
        XT_EXPECT_EQ(t, freed, 0ul);
        XT_EXPECT(t, log_contains(mark, c.message));
    }
    XT_EXPECT_EQ(t, group_free(v, 1), free1);
    // A bitmap missing its own bit.
    ext3_group_desc *g2 = ext3_get_group_desc(v.sb, 2, nullptr);
    u32 bb = le32_to_cpu(g2->bg_block_bitmap);
    u32 first = 2 * 1024 + 1;
    u8 byte;
    v.peek((u64)bb * 1024 + (bb - first) / 8, &byte, 1);
    byte &= (u8)~(1u << ((bb - first) & 7));
    v.poke((u64)bb * 1024 + (bb - first) / 8, &byte, 1);
    u32 mark = log_mark();
    buffer_head *bh = read_block_bitmap(v.sb, 2);
    XT_EXPECT(t, bh != nullptr);
    brelse(bh);
    char want[96];
    snprintf(want, sizeof(want), "ext3_valid_block_bitmap: Invalid block bitmap - block_group = 2, block = %u\n", bb);
    XT_EXPECT(t, log_contains(mark, want));
    mark = log_mark();
    XT_EXPECT(t, read_block_bitmap(v.sb, 8) == nullptr);
    XT_EXPECT(t, log_contains(mark, "block_group >= groups_count - block_group = 8, groups_count = 8"));
    // A run claimed past the volume's last block: refused, reported, and
    // the inode left with the charge it had.
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    u64 blocks0 = ino->i_blocks;
    __le32 saved = v.es()->s_blocks_count;
    u32 goal = 2 * 1024 + 1 + 300;
    v.es()->s_blocks_count = cpu_to_le32(goal + 10);
    unsigned long count = 64;
    int err;
    mark = log_mark();
    XT_EXPECT_EQ(t, alloc(v, ino, goal, &count, &err), 0u);
    v.es()->s_blocks_count = saved;
    XT_EXPECT_EQ(t, err, -ENOSPC);
    XT_EXPECT(t, log_contains(mark, ">= blocks count("));
    XT_EXPECT_EQ(t, ino->i_blocks, blocks0);
    iput(ino);
}

// The last writer's close drops the file's reservation window; a close
// with another writer left, or a reader's, leaves it.
static void balloc_window_dropped_at_close(xtest *t) {
    ext3_open_vol v("wal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    static const struct {
        const char *what;
        u32 mode;
        int writers;
        bool dropped;
    } cases[] = {
        {"the last writer", file_can_read | file_can_write, 1, true},
        {"a writer with another left", file_can_write, 2, false},
        {"a reader", file_can_read, 1, false},
    };
    for (const auto &c : cases) {
        ext3_alloc_info_init(ino);
        ext3_alloc_state *a = EXT3_I(ino)->i_alloc;
        XT_ASSERT(t, a);
        u32 got = 0;
        XT_EXPECT_EQ(t, v.in_handle(8, [&](journal_handle *h) {
            int e;
            unsigned long one = 1;
            got = ext3_new_blocks(h, ino, 4 * 1024 + 1, &one, &e);
            return e;
        }), 0);
        XT_CASE_EQ(t, c.what, a->rsv_window_node.rsv_end != 0, true);
        file f = {};
        f.f_mode = c.mode;
        atomic_set(&ino->i_writecount, c.writers);
        XT_CASE_EQ(t, c.what, ext3_file_release(ino, &f), 0);
        XT_CASE_EQ(t, c.what, a->rsv_window_node.rsv_end == 0, c.dropped);
        atomic_set(&ino->i_writecount, 0);
        ext3_rsv_window_drop(ino);
        XT_CASE_EQ(t, c.what, release(v, ino, got, 1), 0);
        kfree(a);
        EXT3_I(ino)->i_alloc = nullptr;
    }
    iput(ino);
}

XTEST_SUITE(ext3_balloc, XTEST_CASE(balloc_run), XTEST_CASE(balloc_run_stops), XTEST_CASE(balloc_freed_kept), XTEST_CASE(balloc_window_goal_freed), XTEST_CASE(balloc_window_moves_group), XTEST_CASE(balloc_window_system_zone),
            XTEST_CASE(balloc_window_growth),
            XTEST_CASE(balloc_retry), XTEST_CASE(balloc_bad), XTEST_CASE(balloc_window_dropped_at_close));
