// The ext3 orphan list: the chain through the superblock and the inodes'
// deletion-time words kept in step with the in-memory list, and the
// cleanup the volume's opening runs. "wor" (files1k) and "wro" (orphans1k,
// left as a crash would leave it) are saved and checked by e2fsck; "orb"
// is spoilt and not kept.
#include "ext3_data_fixture.h"

static u32 head(ext3_open_vol &v) { return le32_to_cpu(v.es()->s_last_orphan); }

static u32 next_of(ext3_open_vol &v, unsigned long nr) {
    ext3_disk_inode raw;
    v.cached_record(nr, &raw);
    return le32_to_cpu(raw.i_dtime);
}

static void orphan_chain(xtest *t) {
    ext3_open_vol v("wor");
    XT_ASSERT(t, v.err == 0);
    inode *a = v.iget(12), *b = v.iget(13);
    XT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
    auto step = [&](bool add, inode *ino) {
        return v.in_handle(8, [&](journal_handle *h) { return add ? ext3_orphan_add(h, ino) : ext3_orphan_del(h, ino); });
    };
    XT_EXPECT_EQ(t, step(true, a), 0);
    XT_EXPECT_EQ(t, step(true, a), 0); // listed already: no change
    XT_EXPECT_EQ(t, head(v), 12u);
    XT_EXPECT_EQ(t, next_of(v, 12), 0u);
    XT_EXPECT_EQ(t, step(true, b), 0);
    XT_EXPECT_EQ(t, head(v), 13u);
    XT_EXPECT_EQ(t, next_of(v, 13), 12u);
    XT_EXPECT(t, v.sbi()->s_orphan.next == &EXT3_I(b)->i_orphan);
    // An inner element: its predecessor's record takes its successor.
    XT_EXPECT_EQ(t, step(false, a), 0);
    XT_EXPECT_EQ(t, head(v), 13u);
    XT_EXPECT_EQ(t, next_of(v, 13), 0u);
    XT_EXPECT_EQ(t, next_of(v, 12), 0u);
    XT_EXPECT(t, list_empty(&EXT3_I(a)->i_orphan));
    // The head: the superblock takes its successor.
    XT_EXPECT_EQ(t, step(true, a), 0);
    XT_EXPECT_EQ(t, next_of(v, 12), 13u);
    XT_EXPECT_EQ(t, step(false, a), 0);
    XT_EXPECT_EQ(t, head(v), 13u);
    XT_EXPECT_EQ(t, step(false, b), 0);
    XT_EXPECT_EQ(t, head(v), 0u);
    XT_EXPECT(t, list_empty(&v.sbi()->s_orphan));
    // Without a handle only the memory list changes.
    XT_EXPECT_EQ(t, step(true, a), 0);
    XT_EXPECT_EQ(t, ext3_orphan_del(nullptr, a), 0);
    XT_EXPECT(t, list_empty(&v.sbi()->s_orphan));
    XT_EXPECT_EQ(t, head(v), 12u); // left for the next mount's cleanup
    XT_EXPECT_EQ(t, v.in_handle(2, [&](journal_handle *h) {
        int e = __ext3_journal_get_write_access("orphan_test", h, v.sbi()->s_sbh);
        v.es()->s_last_orphan = 0;
        return e ? e : __ext3_journal_dirty_metadata("orphan_test", h, v.sbi()->s_sbh);
    }), 0);
    iput(a);
    iput(b);
}

// What a crash left: 18 unlinked and still listed, 19 longer than its size.
static void orphan_cleanup_done(xtest *t) {
    u32 mark = log_mark();
    ext3_open_vol v("wro");
    XT_ASSERT(t, v.err == 0);
    XT_EXPECT(t, log_contains(mark, "ext3_orphan_cleanup: deleting unreferenced inode 18\n"));
    XT_EXPECT(t, log_contains(mark, "ext3_orphan_cleanup: truncating inode 19 to 1000 bytes\n"));
    XT_EXPECT(t, log_contains(mark, ": 1 orphan inode deleted\n"));
    XT_EXPECT(t, log_contains(mark, ": 1 truncate cleaned up\n"));
    XT_EXPECT_EQ(t, head(v), 0u);
    XT_EXPECT(t, list_empty(&v.sbi()->s_orphan));
    inode *ino = v.iget(19);
    XT_ASSERT(t, !IS_ERR(ino));
    XT_EXPECT_EQ(t, ino->i_blocks, 2ull);
    iput(ino);
    XT_EXPECT(t, IS_ERR(v.iget(18)));
}

// Heads that name nothing to clean, a list that names itself, and a
// read-only volume.
static void orphan_cleanup_bad(xtest *t) {
    ext3_open_vol v("orb");
    XT_ASSERT(t, v.err == 0);
    ext3_volume *s = v.sbi();
    auto cleanup = [&](u32 first) {
        v.es()->s_last_orphan = cpu_to_le32(first);
        s->s_mount_state |= EXT3_ORPHAN_FS;
        ext3_orphan_cleanup(v.sb, v.es());
        s->s_mount_state &= ~EXT3_ORPHAN_FS;
    };
    u32 mark = log_mark();
    cleanup(200); // a free inode
    XT_EXPECT(t, log_contains(mark, "bad orphan inode 200!  e2fsck was run?"));
    XT_EXPECT_EQ(t, head(v), 0u);
    // 12 names itself as the next orphan.
    buffer_head *bh;
    ext3_disk_inode *raw = v.cached_record(12, &bh);
    XT_ASSERT(t, raw);
    raw->i_dtime = cpu_to_le32(12);
    mark = log_mark();
    cleanup(12);
    XT_EXPECT(t, log_contains(mark, "orphan list loops - inode 12"));
    XT_EXPECT_EQ(t, head(v), 0u);
    XT_EXPECT(t, list_empty(&s->s_orphan));
    raw->i_dtime = 0;
    brelse(bh);
    s->s_mount_state &= ~EXT3_ERROR_FS; // the report's
    // The volume's errors bit drops the list unwalked.
    s->s_mount_state |= EXT3_ERROR_FS;
    mark = log_mark();
    cleanup(12);
    XT_EXPECT(t, !log_contains(mark, "truncating inode"));
    XT_EXPECT_EQ(t, head(v), 0u);
    s->s_mount_state &= ~EXT3_ERROR_FS;
    // Read-only: cleaned all the same, and read-only again after.
    v.sb->s_flags |= MS_RDONLY;
    mark = log_mark();
    cleanup(12);
    XT_EXPECT(t, log_contains(mark, ": orphan cleanup on readonly fs\n"));
    XT_EXPECT(t, log_contains(mark, "ext3_orphan_cleanup: truncating inode 12 to 3000 bytes\n"));
    XT_EXPECT(t, log_contains(mark, ": 1 truncate cleaned up\n"));
    XT_EXPECT(t, v.sb->s_flags & MS_RDONLY);
    XT_EXPECT_EQ(t, head(v), 0u);
    v.sb->s_flags &= ~MS_RDONLY;
}

XTEST_SUITE(ext3_orphan, XTEST_CASE(orphan_chain), XTEST_CASE(orphan_cleanup_done), XTEST_CASE(orphan_cleanup_bad));
