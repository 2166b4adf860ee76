// ext3 file pages in the three data modes on a volume debugfs filled:
// where written data is after the commit (home, in the log, or still in
// the page cache), failed and short writes that leave nothing past the
// end, pages logged whole after a mapping dirtied them, and the block-map
// query. "wpg" is saved and checked by e2fsck after the boot.
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/journal-head.h>

#include "ext3_data_fixture.h"

static u8 pattern[4096];

static void fill(u8 seed) {
    for (unsigned i = 0; i < sizeof(pattern); i++)
        pattern[i] = (u8)(seed + i * 13);
}

// File 12 ("text", 3000 bytes) grows by a page at each mode's turn.
static void page_modes(xtest *t) {
    static const struct {
        const char *option;
        const address_space_ops *ops;
    } modes[] = {
        {"data=ordered", &ext3_ordered_aops},
        {"data=writeback", &ext3_writeback_aops},
        {"data=journal", &ext3_journalled_aops},
    };
    for (unsigned k = 0; k < ARRAY_SIZE(modes); k++) {
        ext3_open_vol v("wpg", modes[k].option);
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(12);
        XT_ASSERT(t, !IS_ERR(ino));
        XT_EXPECT(t, ino->i_mapping->a_ops == modes[k].ops);
        fill((u8)(0x40 + k));
        loff_t pos = 4096 * (loff_t)(k + 1);
        XT_EXPECT_EQ(t, v.write(ino, pos, pattern, 4096), 4096);
        XT_EXPECT_EQ(t, ino->i_size, pos + 4096);
        XT_EXPECT_EQ(t, EXT3_I(ino)->i_disksize, (u64)(pos + 4096));
        XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
        u32 first = (u32)(pos >> 10);
        u32 block = v.block_of(ino, first);
        XT_ASSERT(t, block != 0);
        if (ino->i_mapping->a_ops == &ext3_ordered_aops) {
            // Written before the commit that allocated it.
            XT_EXPECT(t, v.home_holds(block, pattern, 1024));
        } else if (ino->i_mapping->a_ops == &ext3_writeback_aops) {
            // Nothing orders it: still in the page cache.
            XT_EXPECT(t, !v.home_holds(block, pattern, 1024));
            XT_EXPECT_EQ(t, filemap_write_and_wait(ino->i_mapping), 0);
            XT_EXPECT(t, v.home_holds(block, pattern, 1024));
        } else {
            // In the log; the query flushes it home first.
            XT_EXPECT(t, !v.home_holds(block, pattern, 1024));
            XT_EXPECT(t, EXT3_I(ino)->i_state & EXT3_STATE_JDATA);
            XT_EXPECT_EQ(t, ext3_block_map_query(ino->i_mapping, first), block);
            XT_EXPECT(t, !(EXT3_I(ino)->i_state & EXT3_STATE_JDATA));
            XT_EXPECT(t, v.home_holds(block, pattern, 1024));
        }
        iput(ino);
    }
}

static bool off_orphan_list(ext3_open_vol &v, inode *ino) {
    return list_empty(&EXT3_I(ino)->i_orphan) && list_empty(&v.sbi()->s_orphan) && !v.es()->s_last_orphan;
}

// Writes that fail or copy short leave the size, the blocks and the orphan
// list as they were.
static void page_failed_writes(xtest *t) {
    {
        ext3_open_vol v("wpg", "data=ordered");
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(12);
        XT_ASSERT(t, !IS_ERR(ino));
        loff_t size = ino->i_size;
        u64 blocks = ino->i_blocks;
        // Two blocks above the reserve, which this writer may not use:
        // the page's first buffers get them, a later one fails.
        s64 *free = &v.sbi()->s_freeblocks_counter;
        s64 saved = *free;
        *free = le32_to_cpu(v.es()->s_r_blocks_count) + 2;
        cred *c = prepare_creds();
        XT_ASSERT(t, c);
        c->cap_effective = __cap_empty_set;
        c->fsuid = 1000;
        const cred *old = override_creds(c);
        fill(0x71);
        XT_EXPECT_EQ(t, v.write(ino, size + 4096, pattern, 4096), -ENOSPC);
        revert_creds(old);
        abort_creds(c);
        *free = saved;
        XT_EXPECT_EQ(t, ino->i_size, size);
        XT_EXPECT_EQ(t, ino->i_blocks, blocks);
        XT_EXPECT(t, off_orphan_list(v, ino));
        iput(ino);
    }
    // A short copy into a page that is not up to date past the end:
    // nothing, in each mode's write end; the blocks write begin took past
    // the end go again.
    static const char *const modes[] = {"data=journal", "data=ordered", "data=writeback"};
    for (const char *mode : modes) {
        ext3_open_vol v("wpg", mode);
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(12);
        XT_ASSERT(t, !IS_ERR(ino));
        loff_t size = ino->i_size;
        u64 blocks = ino->i_blocks;
        XT_EXPECT_EQ(t, v.write(ino, size + 4096, pattern, 4096, 100), 0);
        XT_EXPECT_EQ(t, ino->i_size, size);
        XT_EXPECT_EQ(t, ino->i_blocks, blocks);
        XT_EXPECT(t, off_orphan_list(v, ino));
        iput(ino);
    }
}

// A page whose buffers are all mapped (page 1, which the modes wrote) is
// written without a handle; one dirtied through a mapping of a journalled file is logged whole.
static void page_writepage(xtest *t) {
    {
        ext3_open_vol v("wpg", "data=ordered");
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(12);
        XT_ASSERT(t, !IS_ERR(ino));
        fill(0x15);
        XT_EXPECT_EQ(t, v.write(ino, 4096, pattern, 4096), 4096);
        XT_EXPECT_EQ(t, filemap_write_and_wait(ino->i_mapping), 0);
        XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
        XT_EXPECT(t, v.j->j_open_txn == nullptr);
        page *p = find_lock_page(ino->i_mapping, 1);
        XT_ASSERT(t, p && page_buffers(p));
        set_page_dirty(p);
        XT_EXPECT(t, v.j->j_open_txn == nullptr);
        unlock_page(p);
        page_cache_release(p);
        XT_EXPECT_EQ(t, filemap_write_and_wait(ino->i_mapping), 0);
        XT_EXPECT(t, v.j->j_open_txn == nullptr);
        iput(ino);
    }
    {
        ext3_open_vol v("wpg", "data=journal");
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(12);
        XT_ASSERT(t, !IS_ERR(ino));
        fill(0x16);
        XT_EXPECT_EQ(t, v.write(ino, 4096, pattern, 512), 512);
        XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
        page *p = find_lock_page(ino->i_mapping, 1);
        XT_ASSERT(t, p && page_buffers(p));
        set_page_dirty(p);
        XT_EXPECT(t, page_flag(p, pgf_fs_private));
        unlock_page(p);
        EXT3_I(ino)->i_state &= ~EXT3_STATE_JDATA;
        XT_EXPECT_EQ(t, filemap_write_and_wait(ino->i_mapping), 0);
        XT_EXPECT(t, !page_flag(p, pgf_fs_private));
        XT_EXPECT(t, EXT3_I(ino)->i_state & EXT3_STATE_JDATA);
        buffer_head *bh = page_buffers(p);
        int logged = 0;
        do {
            logged += buffer_jhead(bh) && bh2jh(bh)->b_list_kind == JL_METADATA;
            bh = bh->b_next_in_page;
        } while (bh != page_buffers(p));
        XT_EXPECT_EQ(t, logged, 4);
        page_cache_release(p);
        iput(ino);
    }
}

// The query flushes the journal first; a flush that fails answers 0.
static void page_query_aborted(xtest *t) {
    ext3_open_vol v("pgb", "data=journal");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    XT_EXPECT(t, ext3_block_map_query(ino->i_mapping, 0) != 0);
    EXT3_I(ino)->i_state |= EXT3_STATE_JDATA;
    journal_abort(v.j, -EIO);
    XT_EXPECT_EQ(t, ext3_block_map_query(ino->i_mapping, 0), 0u);
    iput(ino);
}

// fsync commits the file's transaction, or flushes the disk's cache when
// that is done; the commit of a change the journal's abort left unwritten
// (a page past the end, its block and the size) fails to the caller, in
// each data mode (the journalled one forces a commit of its own).
static void page_fsync_errors(xtest *t) {
    static u8 buf[1024];
    memset(buf, 0x5a, sizeof(buf));
    static const char *const modes[] = {"data=ordered,barrier=1", "data=journal"};
    for (const char *mode : modes) {
        ext3_open_vol v("pgb", mode);
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(12);
        XT_ASSERT(t, !IS_ERR(ino));
        dentry d = {};
        d.d_inode = ino;
        XT_EXPECT_EQ(t, v.write(ino, 0, buf, sizeof(buf)), (int)sizeof(buf));
        XT_EXPECT_EQ(t, ext3_file_fsync(nullptr, &d, 0), 0);
        XT_EXPECT_EQ(t, ext3_file_fsync(nullptr, &d, 0), 0); // committed: the flush alone
        loff_t end = (ino->i_size + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
        XT_EXPECT_EQ(t, v.write(ino, end, buf, sizeof(buf)), (int)sizeof(buf));
        journal_abort(v.j, -EIO);
        // The wait for the commit answers -EIO, a forced commit's handle
        // on the aborted journal -EROFS.
        int e = ext3_file_fsync(nullptr, &d, 0);
        XT_EXPECT(t, e == (mode[5] == 'j' ? -EROFS : -EIO));
        iput(ino);
    }
}

XTEST_SUITE(ext3_page, XTEST_CASE(page_modes), XTEST_CASE(page_failed_writes), XTEST_CASE(page_writepage),
            XTEST_CASE(page_query_aborted), XTEST_CASE(page_fsync_errors));
