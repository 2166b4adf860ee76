// ext3 extended attributes: in the inode behind the fixed record ("wxa",
// 256-byte inodes), in blocks shared between inodes up to 1024 users
// ("wxb", 128-byte inodes and 4 KiB blocks), the room a block has, the
// "user_xattr" option, listing, and blocks that are wrong ("xab", not
// kept). "wxa" and "wxb" are saved and checked by e2fsck and debugfs.
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/ext3_xattr.h>
#include <xumel/xattr.h>

#include "ext3_data_fixture.h"

static const xattr_prefix_handler &user = ext3_xattr_user_handler;
static const xattr_prefix_handler &trusted = ext3_xattr_trusted_handler;

static long list_of(inode *ino, char *buf, size_t size) {
    dentry d = {};
    d.d_inode = ino;
    return ext3_xattr_list_all(&d, buf, size);
}

static u32 refcount(ext3_open_vol &v, u32 block) {
    buffer_head *bh = sb_bread(v.sb->s_bdev, block, (unsigned)v.sb->s_blocksize);
    u32 n = bh ? le32_to_cpu(((ext3_xattr_header *)bh->b_addr)->h_refcount) : 0;
    brelse(bh);
    return n;
}

static void xattr_inline(xtest *t) {
    ext3_open_vol v("wxa", "user_xattr");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    u64 blocks = ino->i_blocks;
    char buf[700];
    XT_EXPECT_EQ(t, user.set(ino, "colour", "blue", 4, 0), 0);
    XT_EXPECT(t, ext3_has_compat(v.es(), EXT3_FEATURE_COMPAT_EXT_ATTR));
    XT_EXPECT_EQ(t, EXT3_I(ino)->i_file_acl, 0u);
    XT_EXPECT(t, EXT3_I(ino)->i_state & EXT3_STATE_XATTR);
    XT_EXPECT_EQ(t, user.get(ino, "colour", buf, sizeof(buf)), 4);
    XT_EXPECT(t, !memcmp(buf, "blue", 4));
    XT_EXPECT_EQ(t, user.get(ino, "colour", nullptr, 0), 4);
    XT_EXPECT_EQ(t, user.get(ino, "colour", buf, 3), -ERANGE);
    XT_EXPECT_EQ(t, user.get(ino, "none", buf, sizeof(buf)), -ENODATA);
    XT_EXPECT_EQ(t, user.get(ino, "", buf, sizeof(buf)), -EINVAL);
    XT_EXPECT_EQ(t, list_of(ino, nullptr, 0), 12);
    XT_EXPECT_EQ(t, list_of(ino, buf, 11), -ERANGE);
    XT_EXPECT_EQ(t, list_of(ino, buf, 12), 12);
    XT_EXPECT(t, !memcmp(buf, "user.colour", 12));
    XT_EXPECT_EQ(t, user.set(ino, "colour", "red", 3, XATTR_CREATE), -EEXIST);
    XT_EXPECT_EQ(t, user.set(ino, "none", "x", 1, XATTR_REPLACE), -ENODATA);
    XT_EXPECT_EQ(t, user.set(ino, "none", nullptr, 0, 0), 0);
    // Too big for the inode: in a block, charged to the inode.
    static char big[600];
    memset(big, 'b', sizeof(big));
    XT_EXPECT_EQ(t, user.set(ino, "big", big, sizeof(big), 0), 0);
    XT_EXPECT(t, EXT3_I(ino)->i_file_acl != 0);
    XT_EXPECT_EQ(t, ino->i_blocks, blocks + 2);
    // One in the inode that no longer fits there moves to the block.
    static char wide[200];
    memset(wide, 'w', sizeof(wide));
    XT_EXPECT_EQ(t, user.set(ino, "colour", wide, sizeof(wide), 0), 0);
    XT_EXPECT(t, !(EXT3_I(ino)->i_state & EXT3_STATE_XATTR));
    XT_EXPECT_EQ(t, user.get(ino, "colour", buf, sizeof(buf)), 200);
    XT_EXPECT(t, !memcmp(buf, wide, 200));
    XT_EXPECT_EQ(t, user.get(ino, "big", buf, sizeof(buf)), 600);
    XT_EXPECT_EQ(t, list_of(ino, nullptr, 0), 12 + 9);
    // The block's last attribute gone: the block goes.
    XT_EXPECT_EQ(t, user.set(ino, "big", nullptr, 0, 0), 0);
    XT_EXPECT_EQ(t, user.set(ino, "colour", nullptr, 0, 0), 0);
    XT_EXPECT_EQ(t, EXT3_I(ino)->i_file_acl, 0u);
    XT_EXPECT_EQ(t, ino->i_blocks, blocks);
    XT_EXPECT_EQ(t, list_of(ino, nullptr, 0), 0);
    XT_EXPECT_EQ(t, user.set(ino, "keep", "1", 1, 0), 0);
    iput(ino);
}

static void xattr_shared(xtest *t) {
    ext3_open_vol v("wxb");
    XT_ASSERT(t, v.err == 0);
    inode *a = v.iget(12), *b = v.iget(13), *c = v.iget(14), *d = v.iget(17);
    XT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c) && !IS_ERR(d));
    XT_EXPECT_EQ(t, trusted.set(a, "t", "same", 4, 0), 0);
    XT_EXPECT_EQ(t, trusted.set(b, "t", "same", 4, 0), 0);
    u32 shared = EXT3_I(a)->i_file_acl;
    XT_EXPECT(t, shared != 0);
    XT_EXPECT_EQ(t, EXT3_I(b)->i_file_acl, shared);
    XT_EXPECT_EQ(t, refcount(v, shared), 2u);
    // A change gives the changer a block of its own.
    XT_EXPECT_EQ(t, trusted.set(b, "t", "other", 5, 0), 0);
    u32 own = EXT3_I(b)->i_file_acl;
    XT_EXPECT(t, own != 0 && own != shared);
    XT_EXPECT_EQ(t, refcount(v, shared), 1u);
    XT_EXPECT_EQ(t, refcount(v, own), 1u);
    // The last user's removal frees the block.
    s64 free0 = v.sbi()->s_freeblocks_counter;
    XT_EXPECT_EQ(t, trusted.set(a, "t", nullptr, 0, 0), 0);
    XT_EXPECT_EQ(t, EXT3_I(a)->i_file_acl, 0u);
    XT_EXPECT_EQ(t, v.sbi()->s_freeblocks_counter, free0 + 1);
    // Trusted names are listed to the administrator only.
    char buf[32];
    XT_EXPECT_EQ(t, trusted.get(b, "t", buf, sizeof(buf)), 5);
    XT_EXPECT_EQ(t, list_of(b, buf, sizeof(buf)), 10);
    XT_EXPECT(t, !memcmp(buf, "trusted.t", 10));
    cred *cr = prepare_creds();
    XT_ASSERT(t, cr);
    cr->cap_effective = __cap_empty_set;
    const cred *old = override_creds(cr);
    XT_EXPECT_EQ(t, list_of(b, buf, sizeof(buf)), 0);
    revert_creds(old);
    abort_creds(cr);
    // A block with 1024 users takes no more.
    XT_EXPECT_EQ(t, trusted.set(d, "u", "x", 1, 0), 0);
    u32 full = EXT3_I(d)->i_file_acl;
    auto set_refcount = [&](u32 n) {
        return v.in_handle(2, [&](journal_handle *h) {
            buffer_head *bh = sb_bread(v.sb->s_bdev, full, (unsigned)v.sb->s_blocksize);
            int e = bh ? __ext3_journal_get_write_access("xattr_test", h, bh) : -EIO;
            if (!e) {
                ((ext3_xattr_header *)bh->b_addr)->h_refcount = cpu_to_le32(n);
                e = __ext3_journal_dirty_metadata("xattr_test", h, bh);
            }
            brelse(bh);
            return e;
        });
    };
    XT_EXPECT_EQ(t, set_refcount(EXT3_XATTR_REFCOUNT_MAX), 0);
    XT_EXPECT_EQ(t, trusted.set(c, "u", "x", 1, 0), 0);
    XT_EXPECT(t, EXT3_I(c)->i_file_acl != 0 && EXT3_I(c)->i_file_acl != full);
    XT_EXPECT_EQ(t, set_refcount(1), 0);
    XT_EXPECT_EQ(t, trusted.set(c, "u", nullptr, 0, 0), 0);
    XT_EXPECT_EQ(t, EXT3_I(c)->i_file_acl, 0u);
    inode *all[] = {a, b, c, d};
    for (inode *ino : all)
        iput(ino);
}

// A new 4 KiB block holds a value of 4096 - 36 - 20 bytes under a
// one-letter name, not 4 more; "user." needs "user_xattr" (the volume's
// default mount options hold it: "nouser_xattr" takes it away).
static void xattr_limits(xtest *t) {
    static char value[4096];
    memset(value, 'v', sizeof(value));
    {
        ext3_open_vol v("wxb", "user_xattr");
        XT_ASSERT(t, v.err == 0);
        inode *ino = v.iget(15);
        XT_ASSERT(t, !IS_ERR(ino));
        XT_EXPECT_EQ(t, trusted.set(ino, "v", value, 4040, 0), 0);
        XT_EXPECT_EQ(t, trusted.set(ino, "v", nullptr, 0, 0), 0);
        XT_EXPECT_EQ(t, trusted.set(ino, "v", value, 4044, 0), -ENOSPC);
        XT_EXPECT_EQ(t, trusted.set(ino, "v", value, 4097, 0), -ENOSPC);
        XT_EXPECT_EQ(t, EXT3_I(ino)->i_file_acl, 0u);
        static char name[257];
        memset(name, 'n', 256);
        XT_EXPECT_EQ(t, trusted.set(ino, name, "1", 1, 0), -ERANGE);
        XT_EXPECT_EQ(t, user.set(ino, "u", "1", 1, 0), 0);
        iput(ino);
    }
    ext3_open_vol v("wxb", "nouser_xattr");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(15);
    XT_ASSERT(t, !IS_ERR(ino));
    char buf[16];
    XT_EXPECT_EQ(t, user.get(ino, "u", buf, sizeof(buf)), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, user.set(ino, "u", "2", 1, 0), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, list_of(ino, buf, sizeof(buf)), 0);
    iput(ino);
}

// Entries that name another block or put values out of place: the block
// is bad, -EIO.
static void xattr_bad_blocks(xtest *t) {
    ext3_open_vol v("xab");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    XT_EXPECT_EQ(t, trusted.set(ino, "a", "1", 1, 0), 0);
    XT_EXPECT_EQ(t, trusted.set(ino, "b", "2", 1, 0), 0);
    u32 block = EXT3_I(ino)->i_file_acl;
    buffer_head *bh = sb_bread(v.sb->s_bdev, block, (unsigned)v.sb->s_blocksize);
    XT_ASSERT(t, bh);
    ext3_xattr_entry *first = (ext3_xattr_entry *)((ext3_xattr_header *)bh->b_addr + 1);
    ext3_xattr_entry *second = (ext3_xattr_entry *)((char *)first + EXT3_XATTR_LEN(1));
    static const struct {
        int field; // 0 value block, 1 value offset, 2 value size
        u32 bad;
    } cases[] = {{0, 1}, {1, 4094}, {1, 16}, {2, 0xFFFFFFF0u}};
    char buf[8];
    char want[48];
    snprintf(want, sizeof(want), "inode 12: bad block %u", block);
    for (const auto &c : cases) {
        ext3_xattr_entry saved = *second;
        if (c.field == 0)
            second->e_value_block = cpu_to_le32(c.bad);
        else if (c.field == 1)
            second->e_value_offs = cpu_to_le16((u16)c.bad);
        else
            second->e_value_size = cpu_to_le32(c.bad);
        u32 mark = log_mark();
        // The search stops at the first entry; the second is checked all
        // the same.
        XT_EXPECT_EQ(t, trusted.get(ino, "a", buf, sizeof(buf)), -EIO);
        XT_EXPECT(t, log_contains(mark, want));
        XT_EXPECT_EQ(t, trusted.set(ino, "a", "3", 1, 0), -EIO);
        *second = saved;
        v.sbi()->s_mount_state &= ~EXT3_ERROR_FS;
    }
    XT_EXPECT_EQ(t, trusted.get(ino, "b", buf, sizeof(buf)), 1);
    brelse(bh);
    iput(ino);
}

XTEST_SUITE(ext3_xattr, XTEST_CASE(xattr_inline), XTEST_CASE(xattr_shared), XTEST_CASE(xattr_limits),
            XTEST_CASE(xattr_bad_blocks));
