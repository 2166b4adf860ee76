// ext3 directory entries: the check of each entry (a table of sound and
// broken ones), record lengths of 65536, the file-type codes, and the
// root directory mke2fs wrote walked entry by entry.
#include "ext3_fixture.h"

// A row plants one entry in a 1024-byte block. why serves twice: null means the check must return
// 1, and a string means it must return 0 and log that text.
struct dirent_case {
    u32 at;      // offset in the block
    u16 rec_len; // as on disk
    u8 name_len;
    u32 ino;
    const char *why; // null: sound
};

// An entry needs 8 bytes plus its name, rounded up to 4. A 10-byte name needs 20, so 16 is too
// small, while a 12-byte name fits 20 exactly. At the block's end 1012 + 12 = 1024 passes and 1016
// + 12 = 1028 does not. Inode 256 is the last one accepted, and inode 0, an unused entry, is
// sound.
static const dirent_case dirent_cases[] = {
    {0, 12, 1, 2, nullptr},
    {0, 8, 1, 2, "rec_len is smaller than minimal"},
    {0, 0, 0, 2, "rec_len is smaller than minimal"},
    {0, 14, 1, 2, "rec_len % 4 != 0"},
    {0, 16, 10, 2, "rec_len is too small for name_len"},
    {0, 20, 12, 2, nullptr},
    {1016, 12, 1, 2, "directory entry across blocks"},
    {1012, 12, 1, 2, nullptr},
    {12, 1024, 1, 2, "directory entry across blocks"},
    {0, 12, 1, 257, "inode out of bounds"},
    {0, 12, 1, 256, nullptr},
    {0, 12, 4, 0, nullptr},
    {0, 1024, 255, 0, nullptr},
};

// The inode of directory ino on sb, and a buffer over a block of entries.
static inode *dir_inode(super_block *sb, unsigned long ino) {
    // One object shared by all callers: each call points it at another volume, so a reference from
    // an earlier call changes with it. Fields other than these two stay zero.
    static inode dir;
    dir.i_sb = sb;
    dir.i_ino = ino;
    return &dir;
}

// The header only borrows the caller's memory and takes no reference, so it is not to be passed to
// brelse.
static buffer_head block_buffer(char *block, u32 size) {
    buffer_head bh = {};
    bh.b_addr = block;
    bh.b_size = size;
    return bh;
}

static void dir_entry_check_table(xtest *t) {
    ext3_vol v(ext3_vol::region("e1k"));
    XT_ASSERT(t, v.ok() && v.load() == 0);
    v.sb->s_flags |= MS_RDONLY; // reports write nothing
    inode &dir = *dir_inode(v.sb, 2);
    static char block[1024] __attribute__((aligned(4)));
    buffer_head bh = block_buffer(block, 1024);
    for (const dirent_case &c : dirent_cases) {
        memset(block, 0, sizeof(block));
        ext3_dirent *de = (ext3_dirent *)(block + c.at);
        de->inode = cpu_to_le32(c.ino);
        de->rec_len = cpu_to_le16(c.rec_len);
        de->name_len = c.name_len;
        u32 mark = log_mark();
        // The last argument is the offset in the directory, not in the block. 4096 is a multiple
        // of 1024, so both give the same place within a block.
        int ok = ext3_dirent_check("dir_test", &dir, de, &bh, 4096 + c.at);
        if (ok != !c.why || (c.why && !log_contains(mark, c.why)))
            xtest_fail(t, __FILE__, __LINE__, "entry at %u, rec_len %u, name_len %u, inode %u: %d", c.at, c.rec_len,
                       c.name_len, c.ino, ok);
    }
    // The whole report.
    ext3_dirent *de = (ext3_dirent *)block;
    // A 3-byte name needs 12 bytes, so 14 breaks only the multiple-of-4 rule.
    de->rec_len = cpu_to_le16(14);
    de->name_len = 3;
    de->inode = cpu_to_le32(11);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, ext3_dirent_check("ext3_readdir", &dir, de, &bh, 2048), 0);
    XT_EXPECT(t, log_contains(mark, "): ext3_readdir: bad entry in directory #2: rec_len % 4 != 0 - offset=2048, "
                                    "inode=11, rec_len=14, name_len=3\n"));
}

// One entry spanning a 65536-byte block: stored as 0xFFFF.
static void dir_rec_len_65536(xtest *t) {
    // 65536 does not fit the 16-bit field. 0xFFFF is free to stand for it because it is no
    // multiple of 4.
    XT_EXPECT_EQ(t, ext3_rec_len_from_disk(cpu_to_le16(0xFFFF)), 65536u);
    XT_EXPECT_EQ(t, le16_to_cpu(ext3_rec_len_to_disk(65536)), (u16)0xFFFF);
    XT_EXPECT_EQ(t, le16_to_cpu(ext3_rec_len_to_disk(4096)), (u16)4096);
    XT_EXPECT_EQ(t, ext3_rec_len_from_disk(ext3_rec_len_to_disk(12)), 12u);
    ext3_vol v(ext3_vol::region("e1k"));
    XT_ASSERT(t, v.ok() && v.load() == 0);
    v.sb->s_flags |= MS_RDONLY;
    unsigned long size = v.sb->s_blocksize;
    // The block's end is judged by this size, not by the buffer's 16 bytes, so the header alone is
    // enough memory for the entry.
    v.sb->s_blocksize = 65536;
    inode &dir = *dir_inode(v.sb, 2);
    static char block[16] __attribute__((aligned(4)));
    buffer_head bh = block_buffer(block, 16);
    ext3_dirent *de = (ext3_dirent *)block;
    de->inode = cpu_to_le32(2);
    de->rec_len = cpu_to_le16(0xFFFF);
    de->name_len = 1;
    XT_EXPECT_EQ(t, ext3_dirent_check("dir_test", &dir, de, &bh, 0), 1);
    // Put back before v is destroyed, so that teardown sees the size the volume was loaded with.
    v.sb->s_blocksize = size;
}

static void dir_file_types(xtest *t) {
    ext3_vol v(ext3_vol::region("e1k"));
    ext3_vol old(ext3_vol::region("rev0")); // no file-type feature
    XT_ASSERT(t, v.ok() && v.load() == 0 && old.ok() && old.load() == 0);
    // Indexed by the on-disk code: code 2, a directory, gives 4, which is DT_DIR. Codes 8 and 9
    // lie past the last known type and give 0.
    static const unsigned char dtypes[10] = {0, 8, 4, 2, 6, 1, 12, 10, 0, 0};
    for (u8 code = 0; code < 10; code++) {
        XT_EXPECT_EQ(t, ext3_dirent_dtype(v.sb, code), dtypes[code]);
        XT_EXPECT_EQ(t, ext3_dirent_dtype(old.sb, code), (unsigned char)0);
    }
    static const struct {
        umode_t mode;
        u8 code;
    } modes[] = {
        {S_IFREG | 0644, EXT3_FT_REG_FILE}, {S_IFDIR | 0755, EXT3_FT_DIR}, {S_IFCHR, EXT3_FT_CHRDEV},
        {S_IFBLK, EXT3_FT_BLKDEV},          {S_IFIFO, EXT3_FT_FIFO},       {S_IFSOCK, EXT3_FT_SOCK},
        {S_IFLNK | 0777, EXT3_FT_SYMLINK},  {0, EXT3_FT_UNKNOWN},
    };
    // Only the format bits count, so mode 0 maps to unknown.
    for (const auto &m : modes) {
        XT_EXPECT_EQ(t, ext3_dirent_type_of_mode(v.sb, m.mode), m.code);
        XT_EXPECT_EQ(t, ext3_dirent_type_of_mode(old.sb, m.mode), (u8)0);
    }
}

// The root directory's first block as mke2fs wrote it: ".", ".." and
// "lost+found", every entry sound, the entries covering the block.
static void dir_root_block(xtest *t) {
    static const char *const regions[] = {"e1k", "e4k", "meta"};
    for (const char *region : regions) {
        ext3_vol v(ext3_vol::region(region));
        XT_ASSERT(t, v.ok() && v.load() == 0);
        ext3_group_desc *gd = ext3_get_group_desc(v.sb, 0, nullptr);
        XT_ASSERT(t, gd);
        u32 bs = (u32)v.sb->s_blocksize;
        // Inode numbers start at 1, so the root, inode 2, is the second record of the table.
        u64 ino_at = (u64)le32_to_cpu(gd->bg_inode_table) * bs + (EXT3_ROOT_INO - 1) * (u64)v.sbi()->s_inode_size;
        __le32 first;
        v.peek(ino_at + 40, &first, 4); // the inode's first block pointer
        buffer_head *bh = sb_bread(v.f.bdev(), le32_to_cpu(first), bs);
        XT_ASSERT(t, bh);
        inode &dir = *dir_inode(v.sb, EXT3_ROOT_INO);
        static const char *const names[] = {".", "..", "lost+found"};
        int n = 0;
        u32 off = 0;
        while (off < bs) {
            ext3_dirent *de = (ext3_dirent *)(bh->b_addr + off);
            // An assertion, because the walk steps by rec_len: a zero length would keep the loop
            // from ending.
            XT_ASSERT(t, ext3_dirent_check("dir_test", &dir, de, bh, off));
            // Unused entries are skipped, and n < 3 keeps the index inside names.
            if (de->inode && n < 3) {
                XT_EXPECT_EQ(t, (size_t)de->name_len, strlen(names[n]));
                XT_EXPECT(t, !memcmp(de->name, names[n], de->name_len));
                XT_EXPECT_EQ(t, ext3_dirent_dtype(v.sb, de->file_type), (unsigned char)DT_DIR);
                n++;
            }
            off += ext3_rec_len_from_disk(de->rec_len);
        }
        // The last record stretches to the block's end: with three entries in 1024 bytes, 12 + 12
        // + 1000.
        XT_EXPECT_EQ(t, off, bs);
        XT_EXPECT_EQ(t, n, 3);
        brelse(bh);
    }
}

XTEST_SUITE(ext3_dir, XTEST_CASE(dir_entry_check_table), XTEST_CASE(dir_rec_len_65536), XTEST_CASE(dir_file_types),
            XTEST_CASE(dir_root_block));
