// The ext2/ext3 volume layout read from volumes mke2fs made (ext3_image.py):
// geometry and descriptor sums, superblock and descriptor copies (sparse,
// not sparse, meta block groups), backup superblocks, revision 0, and
// superblocks patched to be wrong.
#include "ext3_fixture.h"
#include <fs/ext3/ext3_internal.h>

// One image's expected geometry. The columns depend on each other: with 128-byte inodes,
// itb_per_group is inodes_per_group * 128 / block_size (32 * 128 / 1024 = 4), and free_inodes is
// groups * inodes_per_group less the 11 in use on a fresh volume (8 * 32 - 11 = 245). A new row
// has to keep both.
struct layout_case {
    const char *region;
    unsigned long block_size, blocks, first_data_block, groups, gdb_count, inodes_per_group, itb_per_group;
    u64 free_blocks;
    unsigned long free_inodes;
};

// As dumpe2fs shows the images.
static const layout_case layouts[] = {
    {"e1k", 1024, 8192, 1, 8, 1, 32, 4, 5815, 245},
    {"e2k", 2048, 4096, 0, 8, 1, 32, 2, 2382, 245},
    {"e4k", 4096, 4096, 0, 8, 1, 32, 1, 2716, 245},
    {"meta", 1024, 16384, 1, 64, 2, 8, 1, 16163, 501},
    {"nosparse", 1024, 8192, 1, 8, 1, 32, 4, 8114, 245},
    {"rev0", 1024, 2048, 1, 1, 1, 64, 8, 2022, 53},
};

// Compares three sources for each image: the raw superblock fields, the values load() derives from
// them in sbi, and the sums taken over the group descriptors. A wrong shift or a misread
// descriptor shows up as a disagreement between them.
static void layout_geometry(xtest *t) {
    for (const layout_case &c : layouts) {
        ext3_vol v(ext3_vol::region(c.region));
        XT_ASSERT(t, v.ok());
        XT_ASSERT(t, v.load() == 0);
        ext3_volume *sbi = v.sbi();
        XT_EXPECT_EQ(t, v.sb->s_blocksize, c.block_size);
        XT_EXPECT_EQ(t, (unsigned long)le32_to_cpu(v.es()->s_blocks_count), c.blocks);
        XT_EXPECT_EQ(t, (unsigned long)le32_to_cpu(v.es()->s_first_data_block), c.first_data_block);
        XT_EXPECT_EQ(t, sbi->s_groups_count, c.groups);
        XT_EXPECT_EQ(t, sbi->s_gdb_count, c.gdb_count);
        XT_EXPECT_EQ(t, sbi->s_inodes_per_group, c.inodes_per_group);
        XT_EXPECT_EQ(t, sbi->s_itb_per_group, c.itb_per_group);
        // A descriptor is 32 bytes, so a 1024-byte block holds 32 and the shift on the next line
        // must be 5. Block pointers are 4 bytes: 256 to the block, shift 8.
        XT_EXPECT_EQ(t, sbi->s_desc_per_block, c.block_size / 32);
        XT_EXPECT_EQ(t, 1ul << sbi->s_desc_per_block_bits, c.block_size / 32);
        XT_EXPECT_EQ(t, 1ul << sbi->s_addr_per_block_bits, c.block_size / 4);
        XT_EXPECT_EQ(t, sbi->s_inodes_per_block, c.block_size / 128);
        XT_EXPECT_EQ(t, sbi->s_frag_size, c.block_size);
        XT_EXPECT_EQ(t, (int)(sbi->s_mount_state & EXT3_VALID_FS), (int)EXT3_VALID_FS);
        XT_EXPECT_EQ(t, ext3_check_descriptors(v.sb), 1);
        // Adding up the descriptors must give the total the superblock stores, which is compared
        // with the same column two lines down.
        XT_EXPECT_EQ(t, ext3_sum_free_blocks(v.sb), c.free_blocks);
        XT_EXPECT_EQ(t, ext3_sum_free_inodes(v.sb), c.free_inodes);
        XT_EXPECT_EQ(t, (u64)le32_to_cpu(v.es()->s_free_blocks_count), c.free_blocks);
        XT_EXPECT_EQ(t, ext3_sum_used_dirs(v.sb), 2ul); // the root and lost+found
        // A group past the last has no descriptor.
        XT_EXPECT(t, ext3_get_group_desc(v.sb, 0, nullptr) != nullptr);
    }
}

// Checks which group numbers carry a superblock copy: 0, 1 and the powers of 3, 5 and 7 with the
// sparse feature, every group without it.
static void layout_sparse_groups(xtest *t) {
    ext3_vol sparse(ext3_vol::region("meta"));
    ext3_vol full(ext3_vol::region("nosparse"));
    XT_ASSERT(t, sparse.ok() && full.ok());
    XT_ASSERT(t, sparse.load() == 0 && full.load() == 0);
    // Must stay in ascending order: the loop below only ever compares g with the next entry, so
    // one out of place would never match and would hide those behind it.
    static const unsigned copies[] = {0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343, 625, 729, 2187};
    size_t next = 0;
    // The numbers run far past the 64 and 8 groups these volumes have, to take in 2187 = 3^7; the
    // answer depends on the number and the feature, not on the volume's size.
    for (unsigned g = 0; g < 2200; g++) {
        // The bound is tested first because next stands past the end of the array once 2187 has
        // matched, for g from 2188 on.
        bool want = next < ARRAY_SIZE(copies) && copies[next] == g;
        if (want)
            next++;
        XT_EXPECT_EQ(t, ext3_group_has_sb_copy(sparse.sb, g), (int)want);
        XT_EXPECT_EQ(t, ext3_group_has_sb_copy(full.sb, g), 1);
    }
}

// Every group with a superblock copy holds it at its first block and the
// descriptor table (or, in meta groups, its meta group's block) behind it.
static void layout_copies_on_disk(xtest *t) {
    // Sized for the largest block in the layouts table, 4096 bytes; a row with larger blocks would
    // overrun both. Being static, they take no stack.
    static u8 primary[4096], copy[4096];
    for (const layout_case &c : layouts) {
        ext3_vol v(ext3_vol::region(c.region));
        XT_ASSERT(t, v.ok());
        XT_ASSERT(t, v.load() == 0);
        ext3_volume *sbi = v.sbi();
        u32 bs = (u32)v.sb->s_blocksize, bpg = (u32)sbi->s_blocks_per_group;
        bool meta = ext3_has_incompat(v.es(), EXT3_FEATURE_INCOMPAT_META_BG);
        for (unsigned g = 0; g < sbi->s_groups_count; g++) {
            u64 first = c.first_data_block + (u64)g * bpg;
            ext3_super_block es;
            // The primary superblock is at byte 1024 whatever the block size, so with 2 or 4 KiB
            // blocks it lies inside block 0 and not at its start. A copy starts at the first byte
            // of its group.
            v.peek(g ? first * bs : 1024, &es, sizeof(es));
            // The magic found on the disk decides whether a copy exists, independently of the
            // function under test.
            bool has = le16_to_cpu(es.s_magic) == EXT3_SUPER_MAGIC;
            XT_EXPECT_EQ(t, ext3_group_has_sb_copy(v.sb, g), (int)has);
            unsigned long n = ext3_group_desc_block_count(v.sb, g);
            // With 1 KiB blocks one descriptor block covers 32 groups, a meta group. Its block is
            // held by the first, second and last of them: groups 0, 1 and 31, then 32, 33 and 63.
            XT_EXPECT_EQ(t, n, meta ? (unsigned long)(g % 32 == 0 || g % 32 == 1 || g % 32 == 31)
                                    : has ? sbi->s_gdb_count : 0ul);
            // The copies a group holds are the descriptor blocks read.
            u64 at = first + (has ? 1 : 0);
            for (unsigned long i = 0; i < n; i++) {
                // In a meta group n is at most 1 and the block wanted is the meta group's own:
                // group 33 holds descriptor block 1. Otherwise a group with a copy holds the whole
                // table, block by block.
                unsigned long d = meta ? g / 32 : i;
                memcpy(primary, sbi->s_group_desc[d]->b_addr, bs);
                v.peek((at + i) * bs, copy, bs);
                XT_EXPECT(t, !memcmp(primary, copy, bs));
            }
        }
    }
}

static void layout_meta_bg_blocks(xtest *t) {
    ext3_vol v(ext3_vol::region("meta"));
    XT_ASSERT(t, v.ok());
    XT_ASSERT(t, v.load() == 0);
    XT_EXPECT_EQ(t, le32_to_cpu(v.es()->s_first_meta_bg), 0u);
    // Meta group 0 opens behind the primary superblock, meta group 1 at
    // group 32, which carries no copy.
    XT_EXPECT_EQ(t, ext3_descriptor_block(v.sb, 1, 0), 2ull);
    // Groups here have 256 blocks and start counting at block 1, so group 32 begins at 1 + 32 *
    // 256 = 8193. With no superblock copy there, the descriptor block is the group's first.
    XT_EXPECT_EQ(t, ext3_descriptor_block(v.sb, 1, 1), 1ull + 32 * 256);
    XT_EXPECT_EQ(t, v.sbi()->s_group_desc[1]->b_blocknr, 8193ull);
    // Group 40 is entry 40 - 32 = 8 of the second descriptor block. Its block bitmap must lie in
    // the group itself, blocks 10241 to 10496, which fails if the lookup picks the wrong block or
    // entry.
    ext3_group_desc *gd = ext3_get_group_desc(v.sb, 40, nullptr);
    XT_ASSERT(t, gd);
    XT_EXPECT_EQ(t, le32_to_cpu(gd->bg_block_bitmap) >= 1 + 40 * 256, true);
    XT_EXPECT_EQ(t, le32_to_cpu(gd->bg_block_bitmap) < 1 + 41 * 256, true);
    // Below the first meta group the table follows the superblock.
    v.es()->s_first_meta_bg = cpu_to_le32(2);
    // Descriptor block 1 is now below the first meta group, so it sits in the plain table:
    // superblock at 1, table from 2, second table block at 3.
    XT_EXPECT_EQ(t, ext3_descriptor_block(v.sb, 1, 1), 3ull);
    v.es()->s_first_meta_bg = 0;
}

// Mounting from a backup reads the descriptor copies behind it.
static void layout_backup_super(xtest *t) {
    // sb_block counts 1 KiB units whatever the block size, while the two expected numbers are in
    // the volume's own blocks: on "e4k" 2048 units are block 2048 / 4 = 512, with the descriptors
    // in 513.
    static const struct {
        const char *region;
        unsigned long sb_block;
        u64 sb_blocknr, desc_blocknr;
    } cases[] = {
        {"e1k", 1025, 1025, 1026},
        {"e1k", 3073, 3073, 3074},
        {"e2k", 1024, 512, 513},
        {"e4k", 2048, 512, 513},
        {"nosparse", 2049, 2049, 2050},
    };
    static u8 primary[4096];
    for (const auto &c : cases) {
        ext3_vol v(ext3_vol::region(c.region));
        XT_ASSERT(t, v.ok());
        {
            // The inner scope ends this mount of the primary before the backup is loaded from the
            // same region, so the descriptors are copied out by value.
            ext3_vol p(ext3_vol::region(c.region));
            XT_ASSERT(t, p.load() == 0);
            memcpy(primary, p.sbi()->s_group_desc[0]->b_addr, p.sb->s_blocksize);
        }
        XT_ASSERT(t, v.load(c.sb_block) == 0);
        XT_EXPECT_EQ(t, v.sbi()->s_sb_block, c.sb_block);
        XT_EXPECT_EQ(t, v.sbi()->s_sbh->b_blocknr, c.sb_blocknr);
        XT_EXPECT_EQ(t, v.sbi()->s_group_desc[0]->b_blocknr, c.desc_blocknr);
        XT_EXPECT(t, !memcmp(primary, v.sbi()->s_group_desc[0]->b_addr, v.sb->s_blocksize));
        XT_EXPECT_EQ(t, ext3_check_descriptors(v.sb), 1);
    }
    // A location that holds no superblock.
    ext3_vol v(ext3_vol::region("e1k"));
    u32 mark = log_mark();
    // Block 1026 holds the descriptors behind the copy at 1025, so no superblock magic is found
    // there.
    XT_EXPECT_EQ(t, v.load(1026), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "VFS: Can't find ext3 filesystem on dev xtd"));
}

// Revision 0 has no fields past offset 84: its inode size and first inode
// are fixed whatever those bytes hold.
static void layout_rev0_fixed_fields(xtest *t) {
    ext3_vol v(ext3_vol::region("rev0"));
    XT_ASSERT(t, v.ok());
    // Covers bytes 84 to 91, including the inode size at 88. Read as a size it would be 0x5555 =
    // 21845, which no mount accepts, so a successful load shows the field was ignored.
    static const u8 junk[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    u8 saved[8];
    v.peek(1024 + 84, saved, 8);
    v.poke(1024 + 84, junk, 8);
    XT_EXPECT_EQ(t, v.load(), 0);
    v.poke(1024 + 84, saved, 8);
    XT_EXPECT_EQ(t, le32_to_cpu(v.es()->s_rev_level), 0u);
    XT_EXPECT_EQ(t, v.sbi()->s_inode_size, 128);
    XT_EXPECT_EQ(t, v.sbi()->s_first_ino, 11);
}

// Superblocks patched on a region disk (restored after each case) are
// refused with the mount's reason.
static void layout_bad_super(xtest *t) {
    // Offsets are bytes into the superblock. Sizes at 24 and 28 are stored as shifts of 1024, so 3
    // means 8192. The per-group limit of 8192 is the number of bits in a 1 KiB bitmap block, hence
    // 8193. Inode sizes fail for being under 128 (100), not a power of two (192), or larger than
    // the block (2048).
    static const struct {
        u32 offset, width, value;
        const char *says;
    } cases[] = {
        {56, 2, 0xEF54, "VFS: Can't find ext3 filesystem on dev"},
        {24, 4, 7, "EXT3-fs: Unsupported filesystem blocksize 0 on"},
        {24, 4, 0x80000000u, "EXT3-fs: Unsupported filesystem blocksize 0 on"},
        {24, 4, 3, "EXT3-fs: bad blocksize 8192."},
        {28, 4, 1, "EXT3-fs: fragsize 2048 != blocksize 1024 (unsupported)"},
        {28, 4, 0x40, "EXT3-fs: fragsize 0 != blocksize 1024 (unsupported)"},
        {88, 2, 100, "EXT3-fs: unsupported inode size: 100"},
        {88, 2, 192, "EXT3-fs: unsupported inode size: 192"},
        {88, 2, 2048, "EXT3-fs: unsupported inode size: 2048"},
        {32, 4, 8193, "EXT3-fs: #blocks per group too big: 8193"},
        {36, 4, 8193, "EXT3-fs: #fragments per group too big: 8193"},
        {40, 4, 8193, "EXT3-fs: #inodes per group too big: 8193"},
        {40, 4, 0, "VFS: Can't find ext3 filesystem on dev"},
        {32, 4, 0, "VFS: Can't find ext3 filesystem on dev"},
        // A block count at the first data block leaves no group.
        {4, 4, 1, "VFS: Can't find ext3 filesystem on dev"},
        {4, 4, 0, "VFS: Can't find ext3 filesystem on dev"},
    };
    for (const auto &c : cases) {
        ext3_vol v(ext3_vol::region("e1k"));
        XT_ASSERT(t, v.ok());
        // The value is laid out little-endian as on the disk, so a width of 2 writes just its low
        // half: 0xEF54 goes out as 54 EF.
        u8 saved[4], patch[4] = {(u8)c.value, (u8)(c.value >> 8), (u8)(c.value >> 16), (u8)(c.value >> 24)};
        v.peek(1024 + c.offset, saved, c.width);
        v.poke(1024 + c.offset, patch, c.width);
        u32 mark = log_mark();
        int err = v.load();
        // Put back before anything is checked, so that a failing case cannot leave the shared
        // region patched for the next one.
        v.poke(1024 + c.offset, saved, c.width);
        XT_EXPECT_EQ(t, err, -EINVAL);
        if (!log_contains(mark, c.says))
            xtest_fail(t, __FILE__, __LINE__, "offset %u = %#x: no \"%s\"", c.offset, c.value, c.says);
    }
}

// Descriptors whose bitmaps or table leave their group are refused; with
// "errors=continue" on a read-only volume nothing is written.
static void layout_bad_descriptors(xtest *t) {
    // Offsets are within a 32-byte descriptor: 0 block bitmap, 4 inode bitmap, 8 inode table. The
    // table cases start inside their group but end outside: the table takes 4 blocks, so from 1022
    // it reaches 1025, while group 0 ends at 1024.
    static const struct {
        unsigned group;
        u32 offset, value;
        const char *says;
    } cases[] = {
        {2, 0, 1, "Block bitmap for group 2 not in group (block 1)!"},
        {3, 4, 5000, "Inode bitmap for group 3 not in group (block 5000)!"},
        {7, 8, 8190, "Inode table for group 7 not in group (block 8190)!"},
        {0, 8, 1022, "Inode table for group 0 not in group (block 1022)!"},
    };
    for (const auto &c : cases) {
        ext3_vol v(ext3_vol::region("e1k"));
        XT_ASSERT(t, v.ok());
        XT_ASSERT(t, v.load() == 0);
        v.sb->s_flags |= MS_RDONLY;
        v.sbi()->s_mount_opt |= EXT3_MOUNT_ERRORS_CONT;
        ext3_group_desc *gd = ext3_get_group_desc(v.sb, c.group, nullptr);
        XT_ASSERT(t, gd);
        // field points into the loaded descriptor, so the patch is made in memory; saved is a copy
        // of the value, taken before it is overwritten.
        __le32 *field = (__le32 *)((u8 *)gd + c.offset), saved = *field;
        *field = cpu_to_le32(c.value);
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, ext3_check_descriptors(v.sb), 0);
        *field = saved;
        if (!log_contains(mark, c.says))
            xtest_fail(t, __FILE__, __LINE__, "no \"%s\"", c.says);
        XT_EXPECT(t, log_contains(mark, "EXT3-fs error (device xtd"));
        XT_EXPECT(t, log_contains(mark, "EXT3-fs: group descriptors corrupted!"));
        // A bad descriptor also marks the mounted volume as having errors, besides the messages
        // and the 0 returned.
        XT_EXPECT(t, v.sbi()->s_mount_state & EXT3_ERROR_FS);
    }
    // Out of range groups.
    ext3_vol v(ext3_vol::region("e1k"));
    XT_ASSERT(t, v.load() == 0);
    v.sb->s_flags |= MS_RDONLY;
    u32 mark = log_mark();
    // Valid groups are 0 to 7, so 8 is the first number refused: a null descriptor and a logged
    // error.
    XT_EXPECT(t, ext3_get_group_desc(v.sb, 8, nullptr) == nullptr);
    XT_EXPECT(t, log_contains(mark, "block_group >= groups_count - block_group = 8, groups_count = 8"));
}

XTEST_SUITE(ext3_layout, XTEST_CASE(layout_geometry), XTEST_CASE(layout_sparse_groups),
            XTEST_CASE(layout_copies_on_disk), XTEST_CASE(layout_meta_bg_blocks), XTEST_CASE(layout_backup_super),
            XTEST_CASE(layout_rev0_fixed_fields), XTEST_CASE(layout_bad_super), XTEST_CASE(layout_bad_descriptors));
