// A journal held in a file: an inode of a made-up file system whose blocks
// map to a run of the volume's own disk (with a hole where a case wants
// one). Creating, committing, a crash and the replay at the next load.
#include "jbd_fixture.h"

#include <fs/jbd/jbd_internal.h>
#include <xumel/err.h>

static const u32 JFILE_BLOCKS = 1100, JFILE_AT = 1000;
static u32 jfile_hole = ~0u;

static u32 jfile_bmap(address_space *mapping, u32 block) {
    if (block == jfile_hole || block >= JFILE_BLOCKS)
        return 0;
    return JFILE_AT + block;
}

static const address_space_ops jfile_aops = {.bmap = jfile_bmap};

// Large records: kept out of the suite's stack.
static super_block jfile_sb;
static inode jfile_inode;

struct jfile_rig {
    td_fixture fs;
    super_block &sb = jfile_sb;
    inode &ino = jfile_inode;
    journal *j = nullptr;
    jfile_rig() : fs(jbd_rig::cached(8192)) {
        if (!fs.ok)
            return;
        fs.d.host_inode[0].i_blkbits = 10;
        fs.d.host_inode[0].i_data.a_ops = &jbd_td_aops;
        memset(&sb, 0, sizeof(sb));
        memset(&ino, 0, sizeof(ino));
        sb.s_bdev = fs.bdev();
        sb.s_blocksize = 1024;
        sb.s_blocksize_bits = 10;
        inode_init_once(&ino);
        ino.i_sb = &sb;
        ino.i_size = (loff_t)JFILE_BLOCKS * 1024;
        ino.i_mapping = &ino.i_data;
        ino.i_data.host = &ino;
        ino.i_data.a_ops = &jfile_aops;
    }
    journal *init() {
        // The journal puts its inode at destroy: keep ours alive.
        atomic_set(&ino.i_count, 2);
        j = journal_init_inode(&ino);
        if (j)
            j->j_state_bits |= JF_BARRIER;
        return j;
    }
    void crash() {
        test_disk_cut_after(&fs.d, 0);
        journal_destroy(j);
        j = nullptr;
        jbd_rig::forget(fs.bdev());
        jbd_rig::power_on(&fs.d);
    }
    ~jfile_rig() {
        if (j)
            journal_destroy(j);
        if (fs.ok)
            jbd_rig::forget(fs.bdev());
        jfile_hole = ~0u;
    }
};

static bool jfile_block_is(jfile_rig &r, u32 block, u32 seed) {
    return td_check_pattern(&r.fs.d, block * 2, 1024, seed) == -1;
}

static int jfile_write(jfile_rig &r, u32 block, u32 seed) {
    journal_handle *h = journal_start(r.j, 2);
    if (IS_ERR(h))
        return PTR_ERR(h);
    buffer_head *bh = __getblk(r.fs.bdev(), block, 1024);
    int err = journal_get_write_access(h, bh);
    for (int i = 0; i < 1024; i++)
        ((u8 *)bh->b_addr)[i] = td_pattern(seed, i);
    set_buffer_uptodate(bh);
    if (!err)
        err = journal_dirty_metadata(h, bh);
    __brelse(bh);
    h->h_flags |= H_SYNC;
    int err2 = journal_stop(h);
    return err ? err : err2;
}

static void jbd_file_create_replay(xtest *t) {
    jfile_rig r;
    XT_ASSERT(t, r.fs.ok);
    XT_ASSERT(t, r.init());
    XT_EXPECT_EQ(t, r.j->j_total_blocks, JFILE_BLOCKS);
    XT_ASSERT(t, journal_create(r.j) == 0);
    static u8 buf[1024];
    td_peek(&r.fs.d, JFILE_AT * 2, buf, 1024);
    const jsb_disk *sb = (const jsb_disk *)buf;
    XT_EXPECT_EQ(t, be32_to_cpu(sb->s_header.h_magic), JOURNAL_MAGIC);
    XT_EXPECT_EQ(t, be32_to_cpu(sb->s_header.h_blocktype), (u32)JBT_SUPER_V2);
    XT_EXPECT_EQ(t, be32_to_cpu(sb->s_maxlen), JFILE_BLOCKS);
    XT_EXPECT_EQ(t, be32_to_cpu(sb->s_first), 1u);
    XT_ASSERT(t, jfile_write(r, 10, 10) == 0);
    XT_ASSERT(t, jfile_write(r, 11, 11) == 0);
    // The copies went to the file's blocks, past its superblock.
    td_peek(&r.fs.d, (JFILE_AT + 1) * 2, buf, 1024);
    XT_EXPECT_EQ(t, be32_to_cpu(((jblock_header *)buf)->h_blocktype), (u32)JBT_DESCRIPTOR);
    XT_EXPECT(t, !jfile_block_is(r, 10, 10));
    r.crash();
    XT_ASSERT(t, r.init());
    XT_ASSERT(t, journal_load(r.j) == 0);
    XT_EXPECT(t, jfile_block_is(r, 10, 10));
    XT_EXPECT(t, jfile_block_is(r, 11, 11));
}

static void jbd_file_errors(xtest *t) {
    {
        // A hole in the file: creating it aborts the journal.
        jfile_rig r;
        XT_ASSERT(t, r.fs.ok);
        XT_ASSERT(t, r.init());
        jfile_hole = 500;
        XT_EXPECT_EQ(t, journal_create(r.j), -EIO);
        XT_EXPECT(t, journal_aborted(r.j));
        XT_EXPECT(t, !r.j->j_thread);
    }
    {
        // No superblock block at all.
        jfile_rig r;
        XT_ASSERT(t, r.fs.ok);
        jfile_hole = 0;
        atomic_set(&r.ino.i_count, 2);
        XT_EXPECT(t, journal_init_inode(&r.ino) == nullptr);
    }
    {
        // Too short to be created.
        jfile_rig r;
        XT_ASSERT(t, r.fs.ok);
        r.ino.i_size = 1000 * 1024;
        XT_ASSERT(t, r.init());
        XT_EXPECT_EQ(t, journal_create(r.j), -EINVAL);
        XT_EXPECT(t, !r.j->j_super_bh);
    }
}

XTEST_SUITE(jbd_file, XTEST_CASE(jbd_file_create_replay), XTEST_CASE(jbd_file_errors));
