// ext3 inodes on volumes ext3_files.py made: records loaded (owners,
// devices, fast links, extra sizes, deleted inodes), stored through the
// journal (checked by e2fsck and debugfs after the boot), the walk of the
// block map, and records crafted to be wrong.
#include <xumel/kdev_t.h>
#include <xumel/namei.h>

#include "ext3_data_fixture.h"
#include <tests/kernel/framework/log_text.h>

// The files of the "files" recipe, by inode number.
enum : unsigned long {
    INO_TEXT = 12,
    INO_SPARSE = 13,
    INO_CDEV = 14,
    INO_BIG = 15,
    INO_FAST59 = 16,
    INO_OWNED = 17,
    // On "bad1k".
    INO_FAST60 = 17,
    INO_GONE = 18,
};

static const char fast59[] = "/ffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

struct load_volume {
    const char *region;
    unsigned inode_size;
    u64 text_blocks; // 512-byte units of the 3000-byte file
    u16 text_extra;  // what mke2fs left in the file's record
};
static const load_volume load_volumes[] = {
    {"f1k", 256, 6, 32},
    {"f4k", 128, 8, 0},
};

static bool fast_link_is(inode *ino, const char *text) {
    return S_ISLNK(ino->i_mode) && ino->i_op->link_follow == ext3_fast_symlink_follow && !ext3_truncatable(ino) &&
           !strcmp((const char *)EXT3_I(ino)->i_data, text);
}

static void inode_load_table(xtest *t) {
    for (const load_volume &c : load_volumes) {
        ext3_open_vol v(c.region);
        XT_ASSERT(t, v.err == 0);
        XT_EXPECT_EQ(t, (unsigned)v.sbi()->s_inode_size, c.inode_size);
        XT_EXPECT(t, S_ISDIR(v.root->i_mode));
        XT_EXPECT_EQ(t, v.root->i_nlink, 3u);

        inode *text = v.iget(INO_TEXT);
        XT_ASSERT(t, !IS_ERR(text));
        XT_EXPECT(t, S_ISREG(text->i_mode));
        XT_EXPECT_EQ(t, (u64)text->i_size, 3000ull);
        XT_EXPECT_EQ(t, EXT3_I(text)->i_disksize, 3000ull);
        XT_EXPECT_EQ(t, text->i_blocks, c.text_blocks);
        XT_EXPECT_EQ(t, text->i_atime.tv_sec, 1700000000);
        XT_EXPECT_EQ(t, EXT3_I(text)->i_extra_isize, c.text_extra);
        XT_EXPECT(t, text->i_mapping->a_ops == &ext3_ordered_aops);
        XT_EXPECT_EQ(t, EXT3_I(text)->i_block_group, 0u);
        XT_EXPECT_EQ(t, (u32)atomic_read(&EXT3_I(text)->i_sync_tid), v.j->j_done_tid);
        // Loaded twice: the same inode.
        inode *again = v.iget(INO_TEXT);
        XT_EXPECT(t, again == text);
        iput(again);
        iput(text);

        static const struct {
            unsigned long nr;
            dev_t dev;
        } devices[] = {{INO_CDEV, MKDEV(4, 5)}, {INO_BIG, MKDEV(300, 7)}};
        for (const auto &d : devices) {
            inode *ino = v.iget(d.nr);
            XT_ASSERT(t, !IS_ERR(ino));
            XT_EXPECT(t, S_ISCHR(ino->i_mode));
            XT_EXPECT_EQ(t, ino->i_rdev, d.dev);
            XT_EXPECT_EQ(t, ext3_truncatable(ino), 0);
            iput(ino);
        }

        inode *link = v.iget(INO_FAST59);
        XT_ASSERT(t, !IS_ERR(link));
        XT_EXPECT(t, fast_link_is(link, fast59));
        iput(link);

        inode *owned = v.iget(INO_OWNED);
        XT_ASSERT(t, !IS_ERR(owned));
        XT_EXPECT_EQ(t, owned->i_uid, 70000u);
        XT_EXPECT_EQ(t, owned->i_gid, 131079u);
        iput(owned);

        // Reserved inodes carry no extra size.
        XT_EXPECT_EQ(t, EXT3_I(v.jinode)->i_extra_isize, (u16)0);
        XT_EXPECT(t, v.jinode->i_mapping->a_ops == &ext3_ordered_aops);
    }
}

static void inode_load_options(xtest *t) {
    ext3_open_vol v("f1k", "nouid32");
    XT_ASSERT(t, v.err == 0);
    inode *owned = v.iget(INO_OWNED);
    XT_ASSERT(t, !IS_ERR(owned));
    XT_EXPECT_EQ(t, owned->i_uid, 4464u);
    XT_EXPECT_EQ(t, owned->i_gid, 7u);
    iput(owned);

    static const struct {
        const char *options;
        const address_space_ops *ops;
    } modes[] = {
        {"data=ordered", &ext3_ordered_aops},
        {"data=writeback", &ext3_writeback_aops},
        {"data=journal", &ext3_journalled_aops},
    };
    for (const auto &m : modes) {
        ext3_open_vol w("f4k", m.options);
        XT_ASSERT(t, w.err == 0);
        inode *text = w.iget(INO_TEXT);
        XT_ASSERT(t, !IS_ERR(text));
        XT_EXPECT(t, text->i_mapping->a_ops == m.ops);
        // The per-file flag journals the data whatever the mode.
        EXT3_I(text)->i_flags |= EXT3_JOURNAL_DATA_FL;
        ext3_choose_page_ops(text);
        XT_EXPECT(t, text->i_mapping->a_ops == &ext3_journalled_aops);
        EXT3_I(text)->i_flags &= ~EXT3_JOURNAL_DATA_FL;
        iput(text);
    }
}

static void inode_load_refused(xtest *t) {
    ext3_open_vol v("bad1k");
    XT_ASSERT(t, v.err == 0);
    // Numbers outside the table or reserved: -EIO, nothing said.
    u32 mark = log_mark();
    static const unsigned long invalid[] = {0, 1, 3, 9, 10, 257, 100000};
    for (unsigned long nr : invalid)
        XT_EXPECT_EQ(t, PTR_ERR(v.iget(nr)), -EIO);
    XT_EXPECT(t, !log_contains(mark, "EXT3-fs"));
    // Deleted: only orphan recovery may load it.
    XT_EXPECT_EQ(t, PTR_ERR(v.iget(INO_GONE)), -ESTALE);
    v.sbi()->s_mount_state |= EXT3_ORPHAN_FS;
    inode *gone = v.iget(INO_GONE);
    v.sbi()->s_mount_state &= ~EXT3_ORPHAN_FS;
    XT_ASSERT(t, !IS_ERR(gone));
    XT_EXPECT_EQ(t, gone->i_nlink, 0u);
    gone->i_nlink = 1; // let it go without deleting it
    iput(gone);
    // A fast link whose size says 60 is cut to 59 in memory.
    inode *link = v.iget(INO_FAST60);
    XT_ASSERT(t, !IS_ERR(link));
    XT_EXPECT_EQ(t, (u64)link->i_size, 60ull);
    XT_EXPECT_EQ(t, strlen((const char *)EXT3_I(link)->i_data), (size_t)59);
    XT_EXPECT(t, link->i_op->link_follow == ext3_fast_symlink_follow);
    iput(link);
}

static void flags_translation(xtest *t) {
    static const struct {
        u32 ext3;
        unsigned vfs;
    } cases[] = {
        {EXT3_SYNC_FL, S_SYNC},           {EXT3_APPEND_FL, S_APPEND}, {EXT3_IMMUTABLE_FL, S_IMMUTABLE},
        {EXT3_NOATIME_FL, S_NOATIME},     {EXT3_DIRSYNC_FL, S_DIRSYNC}, {EXT3_NODUMP_FL, 0},
        {EXT3_INDEX_FL, 0},               {EXT3_SECRM_FL, 0},
    };
    ext3_inode_mem *ei = (ext3_inode_mem *)ext3_test_inode_alloc(nullptr);
    XT_ASSERT(t, ei);
    ei = container_of((inode *)ei, ext3_inode_mem, vfs_inode);
    for (const auto &c : cases) {
        ei->i_flags = c.ext3;
        ei->vfs_inode.i_flags = S_NOCMTIME; // not the file system's: kept
        ext3_flags_to_vfs(&ei->vfs_inode);
        XT_EXPECT_EQ(t, ei->vfs_inode.i_flags, c.vfs | S_NOCMTIME);
        ei->i_flags = c.ext3 | EXT3_TOPDIR_FL;
        ext3_flags_from_vfs(ei);
        XT_EXPECT_EQ(t, ei->i_flags, c.ext3 | EXT3_TOPDIR_FL);
        // Cleared in the VFS inode: cleared in ext3's word, the rest kept.
        ei->vfs_inode.i_flags = 0;
        ext3_flags_from_vfs(ei);
        XT_EXPECT_EQ(t, ei->i_flags, (c.vfs ? 0 : c.ext3) | EXT3_TOPDIR_FL);
    }
    XT_EXPECT_EQ(t, (u32)EXT3_FL_INHERITED & EXT3_REG_FLMASK, 0x0000C6CFu);
    XT_EXPECT_EQ(t, (u32)EXT3_FL_INHERITED & EXT3_OTHER_FLMASK, 0x000000C0u);
    ext3_test_inode_free(&ei->vfs_inode);
}

// The walk of the block map of "sparse": blocks at each level, as debugfs
// lists them (ext3_inode images check the list on the host).
static void map_levels(xtest *t) {
    ext3_open_vol v("f1k");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(INO_SPARSE);
    XT_ASSERT(t, !IS_ERR(ino));
    const long P = 256;
    static const struct {
        long block;
        int depth;
        int offsets[4];
        int boundary;
    } paths[] = {
        {0, 1, {0}, 11},
        {11, 1, {11}, 0},
        {12, 2, {12, 0}, 255},
        {12 + P - 1, 2, {12, 255}, 0},
        {12 + P, 3, {13, 0, 0}, 255},
        {12 + P + P * P, 4, {14, 0, 0, 0}, 255},
        {12 + P + P * P + P * P * P - 1, 4, {14, 255, 255, 255}, 0},
    };
    for (const auto &c : paths) {
        int offsets[4] = {}, boundary = -1;
        XT_EXPECT_EQ(t, ext3_block_to_path(ino, c.block, offsets, &boundary), c.depth);
        for (int i = 0; i < c.depth; i++)
            XT_EXPECT_EQ(t, offsets[i], c.offsets[i]);
        XT_EXPECT_EQ(t, boundary, c.boundary);
    }
    u32 mark = log_mark();
    int offsets[4];
    XT_EXPECT_EQ(t, ext3_block_to_path(ino, 12 + P + P * P + P * P * P, offsets, nullptr), 0);
    XT_EXPECT(t, log_contains(mark, "): ext3_block_to_path: block > big\n"));
    XT_EXPECT_EQ(t, ext3_block_to_path(ino, -1, offsets, nullptr), 0);
    XT_EXPECT(t, log_contains(mark, "): ext3_block_to_path: block < 0\n"));

    static const struct {
        u32 block;
        unsigned long max;
        int count; // 0: a hole
        u32 first;
        bool boundary;
    } maps[] = {
        {11, 4, 1, 1070, true}, // the last direct slot
        {12, 8, 1, 1072, false},
        {13, 8, 0, 0, false},
        {20, 64, 64, 1073, false},
        {20, 200, 64, 1073, false}, // the run ends at the hole behind it
        {21, 200, 63, 1074, false}, // an odd run, ended by the hole
        {50, 10, 10, 1103, false},
        {50, 9, 9, 1103, false},
        {268, 1, 1, 1139, false},
        {65804, 16, 1, 1143, false},
        {65805, 1, 0, 0, false},
        {100000, 1, 0, 0, false},
    };
    for (const auto &c : maps) {
        buffer_head bh = {};
        bh.b_size = 1024;
        int n = ext3_map_file_blocks(nullptr, ino, c.block, c.max, &bh, 0);
        XT_EXPECT_EQ(t, n, c.count);
        if (c.count) {
            XT_EXPECT_EQ(t, bh.b_blocknr, (u64)c.first);
            XT_EXPECT(t, buffer_mapped(&bh));
            XT_EXPECT_EQ(t, (bool)buffer_boundary(&bh), c.boundary);
        }
        XT_EXPECT_EQ(t, bmap(ino, c.block), c.count ? c.first : 0u);
        // Read as a directory's block is: the block, or none for a hole.
        int err = -1;
        buffer_head *read = ext3_file_block_read(nullptr, ino, c.block, 0, &err);
        XT_EXPECT_EQ(t, err, 0);
        XT_EXPECT_EQ(t, read ? read->b_blocknr : 0ull, c.count ? (u64)c.first : 0ull);
        brelse(read);
    }
    // The get-block callback: the wanted run is the buffer's size.
    buffer_head bh = {};
    bh.b_size = 100 * 1024;
    XT_EXPECT_EQ(t, ext3_get_block(ino, 20, &bh, 0), 0);
    XT_EXPECT_EQ(t, bh.b_size, 64u * 1024);
    XT_EXPECT_EQ(t, bh.b_blocknr, 1073ull);
    iput(ino);
    // The journal's own blocks come through the same walk.
    XT_EXPECT(t, bmap(v.jinode, 0) != 0);
}

// Records crafted to be wrong: reported under the volume's policy, -EIO,
// nothing read from outside the volume.
static void inode_bad_records(xtest *t) {
    ext3_open_vol v("bad1k");
    XT_ASSERT(t, v.err == 0);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, PTR_ERR(v.iget(13)), -EIO); // extra size 3
    XT_EXPECT(t, log_contains(mark, "): ext3_inode_load: bad extra_isize 3 - inode=13\n"));
    XT_EXPECT_EQ(t, PTR_ERR(v.iget(14)), -EIO); // 128 + 128: no room for the magic
    XT_EXPECT(t, log_contains(mark, "bad extra_isize 128 - inode=14\n"));

    static const struct {
        unsigned long nr;
        u32 block;
        u32 bad; // the pointer reported
    } pointers[] = {
        {12, 2, 8192},  // past the last block
        {16, 12, 9000}, // a single-indirect block past it
        {16, 20, 9000},
    };
    for (const auto &c : pointers) {
        inode *ino = v.iget(c.nr);
        XT_ASSERT(t, !IS_ERR(ino));
        mark = log_mark();
        buffer_head bh = {};
        bh.b_size = 1024;
        XT_EXPECT_EQ(t, ext3_map_file_blocks(nullptr, ino, c.block, 1, &bh, 0), -EIO);
        char want[80];
        snprintf(want, sizeof(want), "block pointer out of range - inode=%lu, block=%u\n", c.nr, c.bad);
        XT_EXPECT(t, log_contains(mark, want));
        XT_EXPECT(t, v.sbi()->s_mount_state & EXT3_ERROR_FS);
        XT_EXPECT_EQ(t, bmap(ino, c.block), 0u);
        // Read as a directory's block is, with no map of the run.
        mark = log_mark();
        int err = 0;
        XT_EXPECT(t, !ext3_file_block_read(nullptr, ino, c.block, 0, &err));
        XT_EXPECT_EQ(t, err, -EIO);
        XT_EXPECT(t, log_contains(mark, want));
        iput(ino);
    }
    // The blocks in front of the bad one still map, and read.
    inode *past = v.iget(12);
    XT_ASSERT(t, !IS_ERR(past));
    XT_EXPECT(t, bmap(past, 1) != 0);
    int err = -1;
    buffer_head *front = ext3_file_block_read(nullptr, past, 1, 0, &err);
    XT_EXPECT(t, front && front->b_blocknr == bmap(past, 1) && err == 0);
    brelse(front);
    iput(past);
}

// An inode dirtied inside a handle that has aborted (the journal still
// sound) is not logged, and the error is reported. On "f1k", which is not
// saved.
static void inode_dirty_aborted_handle(xtest *t) {
    ext3_open_vol v("f1k");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(INO_SPARSE);
    XT_ASSERT(t, !IS_ERR(ino));
    buffer_head *bh;
    ext3_disk_inode *raw = v.cached_record(INO_SPARSE, &bh);
    XT_ASSERT(t, raw);
    u32 before = le32_to_cpu(raw->i_mtime);
    brelse(bh);
    journal_handle *h = ext3_journal_start_sb(v.sb, 4);
    XT_ASSERT(t, !IS_ERR(h));
    h->h_flags |= H_ABORTED;
    ino->i_mtime.tv_sec = (long)before + 100;
    u32 mark = log_mark();
    ext3_dirty_inode(ino);
    XT_EXPECT(t, log_contains(mark, "in ext3_dirty_inode"));
    XT_EXPECT_EQ(t, h->h_ref, 1);
    raw = v.cached_record(INO_SPARSE, &bh);
    XT_ASSERT(t, raw);
    XT_EXPECT_EQ(t, le32_to_cpu(raw->i_mtime), before);
    brelse(bh);
    ext3_handle_stop("ext3_test", h);
    iput(ino);
}

XTEST_SUITE(ext3_inode, XTEST_CASE(inode_load_table), XTEST_CASE(inode_load_options), XTEST_CASE(inode_load_refused),
            XTEST_CASE(flags_translation), XTEST_CASE(map_levels), XTEST_CASE(inode_bad_records),
            XTEST_CASE(inode_dirty_aborted_handle));

// Stores, on volumes saved after the boot and checked by e2fsck and
// debugfs (tests.cmake says what they must hold).
static int store(ext3_open_vol &v, inode *ino) {
    return v.in_handle(4, [&](journal_handle *h) { return ext3_log_inode(h, ino); });
}

static void inode_store_fields(xtest *t) {
    {
        ext3_open_vol v("w1k");
        XT_ASSERT(t, v.err == 0);
        inode *owned = v.iget(INO_OWNED);
        XT_ASSERT(t, !IS_ERR(owned));
        owned->i_uid = 80000;
        owned->i_gid = 5;
        owned->i_mtime.tv_sec = 1700000100;
        XT_EXPECT_EQ(t, store(v, owned), 0);
        XT_EXPECT_EQ(t, (u32)atomic_read(&EXT3_I(owned)->i_sync_tid), v.j->j_done_tid);
        iput(owned);

        // Old encoding to new and back.
        static const struct {
            unsigned long nr;
            dev_t dev;
            u32 words[3];
        } devices[] = {
            {INO_CDEV, MKDEV(300, 9), {0, 0x12c09, 0}},
            {INO_BIG, MKDEV(8, 1), {0x0801, 0, 0}},
        };
        for (const auto &d : devices) {
            inode *ino = v.iget(d.nr);
            XT_ASSERT(t, !IS_ERR(ino));
            ino->i_rdev = d.dev;
            XT_EXPECT_EQ(t, store(v, ino), 0);
            iput(ino);
        }
        // A record written new: zeroed first, extra size 4 (the file's
        // blocks and fields come from memory).
        inode *text = v.iget(INO_TEXT);
        XT_ASSERT(t, !IS_ERR(text));
        EXT3_I(text)->i_state |= EXT3_STATE_NEW;
        EXT3_I(text)->i_extra_isize = 4;
        XT_EXPECT_EQ(t, store(v, text), 0);
        XT_EXPECT(t, !(EXT3_I(text)->i_state & EXT3_STATE_NEW));
        iput(text);
        XT_EXPECT_EQ(t, v.close(), 0);

        ext3_disk_inode raw;
        v.disk_inode(INO_TEXT, &raw, sizeof(raw));
        XT_EXPECT_EQ(t, le16_to_cpu(raw.i_extra_isize), (u16)4);
        XT_EXPECT_EQ(t, le32_to_cpu(raw.i_size), 3000u);
        for (const auto &d : devices) {
            v.disk_inode(d.nr, &raw, sizeof(raw));
            for (int i = 0; i < 3; i++)
                XT_EXPECT_EQ(t, le32_to_cpu(raw.i_block[i]), d.words[i]);
        }
    }
    // The devices reload as stored, and under "nouid32" an owner beyond
    // 16 bits is stored as the overflow id.
    ext3_open_vol v("w1k", "nouid32");
    XT_ASSERT(t, v.err == 0);
    inode *cdev = v.iget(INO_CDEV);
    XT_ASSERT(t, !IS_ERR(cdev));
    XT_EXPECT_EQ(t, cdev->i_rdev, MKDEV(300, 9));
    iput(cdev);
    inode *fast = v.iget(INO_FAST59);
    XT_ASSERT(t, !IS_ERR(fast));
    fast->i_uid = 70000;
    fast->i_gid = 65535;
    XT_EXPECT_EQ(t, store(v, fast), 0);
    iput(fast);
    XT_EXPECT_EQ(t, v.close(), 0);
    ext3_disk_inode raw;
    v.disk_inode(INO_FAST59, &raw, sizeof(raw));
    XT_EXPECT_EQ(t, le16_to_cpu(raw.i_uid), (u16)65534);
    XT_EXPECT_EQ(t, le16_to_cpu(raw.i_gid), (u16)65535);
    XT_EXPECT_EQ(t, le16_to_cpu(raw.i_uid_high), (u16)0);
}

// A regular file reaching 2 GiB on a volume without the large-file
// feature sets it, once, in a synchronous handle.
static void inode_store_large_file(xtest *t) {
    ext3_open_vol v("wsm");
    XT_ASSERT(t, v.err == 0);
    XT_EXPECT(t, !ext3_has_ro_compat(v.es(), EXT3_FEATURE_RO_COMPAT_LARGE_FILE));
    inode *text = v.iget(INO_TEXT);
    XT_ASSERT(t, !IS_ERR(text));
    static const struct {
        u64 size;
        bool sync;
    } steps[] = {{0x7FFFFFFF, false}, {0x80000000, true}, {0x80001000, false}};
    for (const auto &s : steps) {
        text->i_size = (loff_t)s.size;
        EXT3_I(text)->i_disksize = s.size;
        bool sync = false;
        XT_EXPECT_EQ(t, v.in_handle(4, [&](journal_handle *h) {
            int err = ext3_log_inode(h, text);
            sync = h->h_flags & H_SYNC;
            return err;
        }), 0);
        XT_EXPECT_EQ(t, sync, s.sync);
        XT_EXPECT_EQ(t, ext3_has_ro_compat(v.es(), EXT3_FEATURE_RO_COMPAT_LARGE_FILE), s.size > 0x7FFFFFFF);
    }
    iput(text);
    XT_EXPECT_EQ(t, v.close(), 0);
    ext3_disk_inode raw;
    v.disk_inode(INO_TEXT, &raw, sizeof(raw));
    XT_EXPECT_EQ(t, le32_to_cpu(raw.i_size_high), 0u);
    XT_EXPECT_EQ(t, le32_to_cpu(raw.i_size), 0x80001000u);
}

// An inode dirtied inside a handle is logged in that handle's
// transaction, the handle's references as they were.
static void inode_dirty_in_handle(xtest *t) {
    ext3_open_vol v("w1k");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(INO_SPARSE);
    XT_ASSERT(t, !IS_ERR(ino));
    journal_handle *h = ext3_journal_start_sb(v.sb, 4);
    XT_ASSERT(t, !IS_ERR(h));
    ino->i_mtime.tv_sec = 1700000200;
    ext3_dirty_inode(ino);
    XT_EXPECT_EQ(t, h->h_ref, 1);
    XT_EXPECT_EQ(t, h->h_err, 0);
    XT_EXPECT_EQ(t, (u32)atomic_read(&EXT3_I(ino)->i_sync_tid), h->h_txn->t_seq);
    buffer_head *bh;
    ext3_disk_inode *raw = v.cached_record(INO_SPARSE, &bh);
    XT_ASSERT(t, raw);
    XT_EXPECT_EQ(t, le32_to_cpu(raw->i_mtime), 1700000200u);
    XT_EXPECT(t, buffer_jhead(bh) && bh2jh(bh)->b_txn == h->h_txn && bh2jh(bh)->b_list_kind == JL_METADATA);
    brelse(bh);
    XT_EXPECT_EQ(t, ext3_handle_stop("ext3_test", h), 0);
    XT_EXPECT_EQ(t, journal_force_commit(v.j), 0);
    iput(ino);
    XT_EXPECT_EQ(t, v.close(), 0);
    ext3_disk_inode disk;
    v.disk_inode(INO_SPARSE, &disk, sizeof(disk));
    XT_EXPECT_EQ(t, le32_to_cpu(disk.i_mtime), 1700000200u);
}

XTEST_SUITE(ext3_inode_store, XTEST_CASE(inode_store_fields), XTEST_CASE(inode_store_large_file),
            XTEST_CASE(inode_dirty_in_handle));
