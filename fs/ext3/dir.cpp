// ext3 directory entries: the record length's disk form, the file-type
// codes and the check every entry walked must pass.
#include <xumel/bug.h>
#include <xumel/export.h>

#include "ext3_internal.h"

extern "C" __le16 ext3_rec_len_to_disk(unsigned len) {
    BUG_ON(len > (1u << 16));
    return cpu_to_le16(len == (1u << 16) ? EXT3_MAX_REC_LEN : (u16)len);
}
EXPORT_KSYM(ext3_rec_len_to_disk);

// Codes to the types readdir hands out.
static const unsigned char ext3_filetype_table[EXT3_FT_MAX] = {DT_UNKNOWN, 8, 4, 2, 6, 1, 12, 10};

// Mode type bits (mode >> 12) to codes.
static const u8 ext3_type_by_mode[16] = {
    0, EXT3_FT_FIFO, EXT3_FT_CHRDEV, 0, EXT3_FT_DIR, 0, EXT3_FT_BLKDEV, 0,
    EXT3_FT_REG_FILE, 0, EXT3_FT_SYMLINK, 0, EXT3_FT_SOCK, 0, 0, 0,
};

static bool has_filetype(super_block *sb) {
    return ext3_has_incompat(EXT3_SB(sb)->s_es, EXT3_FEATURE_INCOMPAT_FILETYPE);
}

extern "C" unsigned char ext3_dirent_dtype(super_block *sb, u8 file_type) {
    if (!has_filetype(sb) || file_type >= EXT3_FT_MAX)
        return DT_UNKNOWN;
    return ext3_filetype_table[file_type];
}
EXPORT_KSYM(ext3_dirent_dtype);

extern "C" u8 ext3_dirent_type_of_mode(super_block *sb, umode_t mode) {
    return has_filetype(sb) ? ext3_type_by_mode[(mode & S_IFMT) >> 12] : 0;
}
EXPORT_KSYM(ext3_dirent_type_of_mode);

// 1 when the entry at offset (in the directory) of bh is sound; else it is
// reported through the error policy and 0.
extern "C" int ext3_dirent_check(const char *label, inode *dir, ext3_dirent *de, buffer_head *bh,
                                 unsigned long offset) {
    super_block *sb = dir->i_sb;
    unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
    const char *why = nullptr;
    if (rlen < EXT3_DIR_REC_LEN(1))
        why = "rec_len is smaller than minimal";
    else if (rlen % 4)
        why = "rec_len % 4 != 0";
    else if (rlen < (unsigned)EXT3_DIR_REC_LEN(de->name_len))
        why = "rec_len is too small for name_len";
    else if ((unsigned long)((char *)de - bh->b_addr) + rlen > sb->s_blocksize)
        why = "directory entry across blocks";
    else if (le32_to_cpu(de->inode) > le32_to_cpu(EXT3_SB(sb)->s_es->s_inodes_count))
        why = "inode out of bounds";
    if (!why)
        return 1;
    ext3_report_error(sb, label,
                      "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
                      dir->i_ino, why, offset, (unsigned long)le32_to_cpu(de->inode), (int)rlen, de->name_len);
    return 0;
}
EXPORT_KSYM(ext3_dirent_check);
