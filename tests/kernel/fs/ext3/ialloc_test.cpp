// The ext3 inode allocator on a volume of 8 groups of 32 inodes: numbers
// claimed and given back through the journal, the group each kind of
// inode goes to, and bitmaps or numbers that are wrong. "wia" is saved
// and checked by e2fsck after the boot; "iab" is spoilt and not kept.
#include <xumel/cred.h>

#include "ext3_data_fixture.h"

#include <fs/ext3/ext3_internal.h>

namespace {
struct gcounts {
    unsigned fi, fb, dirs;
};
} // namespace

static gcounts counts(ext3_open_vol &v, unsigned g) {
    ext3_group_desc *d = ext3_get_group_desc(v.sb, g, nullptr);
    return {le16_to_cpu(d->bg_free_inodes_count), le16_to_cpu(d->bg_free_blocks_count),
            le16_to_cpu(d->bg_used_dirs_count)};
}

static bool inode_bit(ext3_open_vol &v, unsigned long nr) {
    unsigned long ipg = v.sbi()->s_inodes_per_group;
    buffer_head *bh = read_inode_bitmap(v.sb, (nr - 1) / ipg);
    bool set = bh && ext3_map_test(bh->b_addr, (nr - 1) % ipg);
    brelse(bh);
    return set;
}

// A new inode with its links, stored and unlocked; *err as the handle ends.
static inode *create(ext3_open_vol &v, inode *dir, int mode, int *err) {
    inode *made = nullptr;
    *err = v.in_handle(16, [&](journal_handle *h) {
        inode *n = ext3_new_inode(h, dir, mode);
        if (IS_ERR(n))
            return (int)PTR_ERR(n);
        n->i_nlink = S_ISDIR(mode) ? 2 : 1;
        int e = ext3_log_inode(h, n);
        unlock_new_inode(n);
        made = n;
        return e;
    });
    return made;
}

// Drops the last link: the super operations give the number back.
static void remove(ext3_open_vol &v, inode *ino) {
    ino->i_nlink = 0;
    iput(ino);
    journal_force_commit(v.j);
}

static void ialloc_file(xtest *t) {
    ext3_open_vol v("wia");
    XT_ASSERT(t, v.err == 0);
    gcounts c0 = counts(v, 3);
    s64 free0 = v.sbi()->s_freeinodes_counter;
    int err;
    inode *a = create(v, v.root, S_IFREG | 0644, &err);
    XT_ASSERT(t, err == 0 && a);
    inode *b = create(v, v.root, S_IFREG | 0600, &err);
    XT_ASSERT(t, err == 0 && b);
    // The directory's group 0 has no free block: the quadratic probe from
    // (0 + 2) % 8 takes group 3, its first clear bits.
    XT_EXPECT_EQ(t, a->i_ino, 97ul);
    XT_EXPECT_EQ(t, b->i_ino, 98ul);
    XT_EXPECT_EQ(t, b->i_generation, a->i_generation + 1);
    XT_EXPECT_EQ(t, EXT3_I(a)->i_block_group, 3u);
    XT_EXPECT_EQ(t, EXT3_I(a)->i_extra_isize, 4);
    XT_EXPECT_EQ(t, a->i_uid, current_fsuid());
    XT_EXPECT_EQ(t, counts(v, 3).fi, c0.fi - 2);
    XT_EXPECT_EQ(t, counts(v, 3).dirs, c0.dirs);
    XT_EXPECT_EQ(t, v.sbi()->s_freeinodes_counter, free0 - 2);
    XT_EXPECT(t, inode_bit(v, 97) && inode_bit(v, 98));
    ext3_disk_inode raw;
    v.cached_record(97, &raw);
    XT_EXPECT_EQ(t, le16_to_cpu(raw.i_mode), (unsigned)(S_IFREG | 0644));
    XT_EXPECT_EQ(t, le16_to_cpu(raw.i_links_count), 1u);
    XT_EXPECT_EQ(t, le32_to_cpu(raw.i_generation), a->i_generation);
    XT_EXPECT_EQ(t, le16_to_cpu(raw.i_extra_isize), 4u);
    remove(v, a);
    remove(v, b);
    XT_EXPECT(t, !inode_bit(v, 97) && !inode_bit(v, 98));
    XT_EXPECT_EQ(t, counts(v, 3).fi, c0.fi);
    XT_EXPECT_EQ(t, v.sbi()->s_freeinodes_counter, free0);
    v.cached_record(97, &raw);
    XT_EXPECT_EQ(t, le16_to_cpu(raw.i_links_count), 0u);
    XT_EXPECT(t, le32_to_cpu(raw.i_dtime) != 0);
}

// Groups with at least the average of free inodes and blocks.
static bool above_average(ext3_open_vol &v, unsigned g) {
    ext3_volume *s = v.sbi();
    gcounts c = counts(v, g);
    return c.fi && c.fi >= s->s_freeinodes_counter / s->s_groups_count &&
           c.fb >= s->s_freeblocks_counter / s->s_groups_count;
}

static void ialloc_placement(xtest *t) {
    ext3_open_vol v("wia");
    XT_ASSERT(t, v.err == 0);
    ext3_volume *s = v.sbi();
    unsigned ngroups = (unsigned)s->s_groups_count;
    int err;
    // A top-level directory: a group above the averages with the fewest
    // directories among those.
    unsigned fewest = ~0u;
    for (unsigned g = 0; g < ngroups; g++)
        if (above_average(v, g))
            fewest = min(fewest, counts(v, g).dirs);
    XT_ASSERT(t, fewest != ~0u);
    s64 dirs0 = s->s_dirs_counter;
    inode *top = create(v, v.root, S_IFDIR | 0755, &err);
    XT_ASSERT(t, err == 0 && top);
    unsigned tg = EXT3_I(top)->i_block_group;
    XT_EXPECT(t, tg != 0);
    XT_EXPECT_EQ(t, counts(v, tg).dirs, fewest + 1);
    XT_EXPECT_EQ(t, s->s_dirs_counter, dirs0 + 1);
    // Below it: the parent's group while it is not crowded.
    inode *sub = create(v, top, S_IFDIR | 0755, &err);
    XT_ASSERT(t, err == 0 && sub);
    XT_EXPECT_EQ(t, EXT3_I(sub)->i_block_group, tg);
    // "oldalloc": the group with the most free blocks among those with the
    // average of free inodes, the first of equals.
    long most = -1;
    for (unsigned g = 0; g < ngroups; g++) {
        gcounts c = counts(v, g);
        if (c.fi && c.fi >= s->s_freeinodes_counter / ngroups &&
            (most < 0 || c.fb > counts(v, (unsigned)most).fb))
            most = g;
    }
    s->s_mount_opt |= EXT3_MOUNT_OLDALLOC;
    inode *old = create(v, v.root, S_IFDIR | 0700, &err);
    s->s_mount_opt &= ~EXT3_MOUNT_OLDALLOC;
    XT_ASSERT(t, err == 0 && old);
    XT_EXPECT_EQ(t, (long)EXT3_I(old)->i_block_group, most);
    // A file whose directory's group has a free inode and a free block
    // stays there.
    inode *file = nullptr;
    XT_EXPECT_EQ(t, v.in_handle(16, [&](journal_handle *h) {
        ext3_group_desc *d0 = ext3_get_group_desc(v.sb, 0, nullptr);
        __le16 saved = d0->bg_free_blocks_count;
        d0->bg_free_blocks_count = cpu_to_le16(1);
        inode *n = ext3_new_inode(h, v.root, S_IFREG | 0644);
        d0->bg_free_blocks_count = saved;
        if (IS_ERR(n))
            return (int)PTR_ERR(n);
        n->i_nlink = 1;
        unlock_new_inode(n);
        file = n;
        return ext3_log_inode(h, n);
    }), 0);
    XT_ASSERT(t, file);
    XT_EXPECT_EQ(t, file->i_ino, 18ul);
    // Set-group-id directories hand their group on, and the bit to
    // directories.
    top->i_mode |= S_ISGID;
    top->i_gid = 4321;
    inode *inherit = create(v, top, S_IFDIR | 0755, &err);
    XT_ASSERT(t, err == 0 && inherit);
    XT_EXPECT_EQ(t, inherit->i_gid, 4321u);
    XT_EXPECT(t, inherit->i_mode & S_ISGID);
    top->i_mode &= ~S_ISGID;
    top->i_gid = 0;
    inode *made[] = {inherit, file, old, sub, top};
    for (inode *ino : made)
        remove(v, ino);
    XT_EXPECT_EQ(t, s->s_dirs_counter, dirs0);
}

static void ialloc_errors(xtest *t) {
    ext3_open_vol v("iab");
    XT_ASSERT(t, v.err == 0);
    int err;
    // A directory without links.
    unsigned saved = v.root->i_nlink;
    v.root->i_nlink = 0;
    XT_EXPECT(t, create(v, v.root, S_IFREG | 0644, &err) == nullptr);
    XT_EXPECT_EQ(t, err, -EPERM);
    v.root->i_nlink = saved;
    // The only clear bit a reserved inode's: reported, -EIO. (Group 0
    // is given a free block so that files go there.)
    ext3_get_group_desc(v.sb, 0, nullptr)->bg_free_blocks_count = cpu_to_le16(1);
    buffer_head *bh = read_inode_bitmap(v.sb, 0);
    XT_ASSERT(t, bh);
    ext3_map_test_clear(bh->b_addr, 0);
    u32 mark = log_mark();
    XT_EXPECT(t, create(v, v.root, S_IFREG | 0644, &err) == nullptr);
    XT_EXPECT_EQ(t, err, -EIO);
    XT_EXPECT(t, log_contains(mark, "reserved inode or inode > inodes count - block_group = 0, inode=1\n"));
    // Freeing a number whose bit is clear: reported, no count moves.
    inode *ino = create(v, v.root, S_IFREG | 0644, &err);
    XT_ASSERT(t, err == 0 && ino);
    unsigned long nr = ino->i_ino;
    ext3_map_test_clear(bh->b_addr, (nr - 1) % v.sbi()->s_inodes_per_group);
    gcounts c = counts(v, 0);
    mark = log_mark();
    remove(v, ino);
    char want[64];
    snprintf(want, sizeof(want), "bit already cleared for inode %lu\n", nr);
    XT_EXPECT(t, log_contains(mark, want));
    XT_EXPECT_EQ(t, counts(v, 0).fi, c.fi);
    brelse(bh);
}

// Orphan-list entries: only a used number naming an inode without links
// or one that can be truncated comes back.
static void ialloc_orphan_get(xtest *t) {
    ext3_open_vol v("iab");
    XT_ASSERT(t, v.err == 0);
    const struct {
        unsigned long nr;
        const char *message;
    } cases[] = {
        {257, "bad orphan ino 257!  e2fsck was run?"},
        {30, "bad orphan inode 30!  e2fsck was run?"},
        {16, "bad orphan inode 16!  e2fsck was run?"}, // a fast symbolic link
        {12, nullptr},
    };
    for (const auto &c : cases) {
        u32 mark = log_mark();
        inode *ino = ext3_orphan_get(v.sb, c.nr);
        if (!c.message) {
            XT_EXPECT(t, !IS_ERR(ino) && ino->i_ino == c.nr);
            if (!IS_ERR(ino))
                iput(ino);
            continue;
        }
        XT_EXPECT_EQ(t, PTR_ERR(ino), -EIO);
        XT_EXPECT(t, log_contains(mark, c.message));
    }
    u32 mark = log_mark();
    XT_EXPECT(t, IS_ERR(ext3_orphan_get(v.sb, 16)));
    XT_EXPECT(t, log_contains(mark, "i_nlink=1\n"));
}

// The inode bitmap's search, which passes whole words of ones first,
// eight at a time, finds what the plain search finds: a clear bit inside,
// at and past the full words, in each word of an eight-word step and past
// the last whole step, a map whose size ends inside a word or a step, and
// a start that is not at a word's or a step's start.
static void ialloc_dense_search(xtest *t) {
    static const struct {
        unsigned long size, from;
        int clear; // the one clear bit below size, -1 none
        unsigned long want;
    } cases[] = {
        {256, 0, 170, 170}, {256, 0, 160, 160}, {256, 0, 0, 0},     {256, 0, -1, 256},
        {200, 0, -1, 200},  {200, 0, 195, 195}, {200, 0, 192, 192}, {256, 64, 10, 256},
        {256, 64, 100, 100}, {256, 33, 40, 40}, {256, 33, 32, 256}, {256, 224, -1, 256},
        {256, 256, 0, 256}, {192, 224, -1, 192}, {256, 0, 127, 127}, {256, 0, 103, 103}, {256, 0, 113, 113},
        {1024, 0, 256, 256}, {1024, 0, 511, 511}, {1024, 0, 300, 300}, {1024, 0, 1023, 1023},
        {1024, 0, -1, 1024}, {1000, 0, 990, 990}, {1000, 0, -1, 1000}, {1024, 256, 260, 260},
        {1024, 288, 280, 1024}, {1024, 288, 800, 800}, {1024, 96, 700, 700}, {600, 0, 580, 580},
    };
    for (const auto &c : cases) {
        u32 map[32];
        memset(map, 0xff, sizeof(map));
        if (c.clear >= 0)
            ext3_map_test_clear(map, (unsigned long)c.clear);
        // Bits at or past size are clear, as at a map's end.
        for (unsigned long b = c.size; b < 1024; b++)
            ext3_map_test_clear(map, b);
        XT_EXPECT_EQ(t, ext3_map_next_zero_dense(map, c.size, c.from), c.want);
        XT_EXPECT_EQ(t, ext3_map_next_zero(map, c.size, c.from), c.want);
    }
}

XTEST_SUITE(ext3_ialloc, XTEST_CASE(ialloc_file), XTEST_CASE(ialloc_placement), XTEST_CASE(ialloc_errors),
            XTEST_CASE(ialloc_orphan_get), XTEST_CASE(ialloc_dense_search));
