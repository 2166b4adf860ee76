// Reading the FAT: entries of 12, 16 and 32 bits, normalised so that the
// end of a chain is FAT_ENT_EOF and a bad cluster FAT_ENT_BAD.
#include <xumel/byteorder.h>
#include <xumel/errno.h>

#include "fat_internal.h"

static u32 fat_ent_normalise(fat_volume *sbi, u32 v) {
    switch (sbi->fat_bits) {
    case 12:
        if (v >= 0xff8)
            return FAT_ENT_EOF;
        return v == 0xff7 ? FAT_ENT_BAD : v;
    case 16:
        if (v >= 0xfff8)
            return FAT_ENT_EOF;
        return v == 0xfff7 ? FAT_ENT_BAD : v;
    default:
        v &= 0x0fffffff;
        return v >= 0x0ffffff8 ? FAT_ENT_EOF : v;
    }
}

// The byte at a byte offset of FAT copy 0.
static int fat_byte_read(super_block *sb, fat_volume *sbi, u64 off, u8 *out) {
    buffer_head *bh = fat_bread(sb, sbi->fat_start + (off >> sb->s_blocksize_bits));
    if (!bh)
        return -EIO;
    *out = ((u8 *)bh->b_addr)[off & (sb->s_blocksize - 1)];
    brelse(bh);
    return 0;
}

// The entry of cluster clus; -EIO when the table cannot be read.
int fat_ent_read(super_block *sb, u32 clus, u32 *next) {
    fat_volume *sbi = MSDOS_SB(sb);
    if (!fat_valid_cluster(sbi, clus)) {
        fat_fs_error(sb, "invalid access to FAT (entry 0x%08x)", clus);
        return -EIO;
    }
    u32 v;
    if (sbi->fat_bits == 12) {
        u64 off = clus + (clus >> 1);
        u8 b0, b1;
        if (fat_byte_read(sb, sbi, off, &b0) || fat_byte_read(sb, sbi, off + 1, &b1))
            return -EIO;
        v = (clus & 1) ? (u32)(b0 >> 4) | ((u32)b1 << 4) : (u32)b0 | ((u32)(b1 & 0x0f) << 8);
    } else {
        u64 off = (u64)clus << sbi->fatent_shift;
        buffer_head *bh = fat_bread(sb, sbi->fat_start + (off >> sb->s_blocksize_bits));
        if (!bh)
            return -EIO;
        const u8 *p = (const u8 *)bh->b_addr + (off & (sb->s_blocksize - 1));
        v = sbi->fat_bits == 16 ? get_unaligned_le16(p) : get_unaligned_le32(p);
        brelse(bh);
    }
    *next = fat_ent_normalise(sbi, v);
    return 0;
}

int fat_count_free_clusters(super_block *sb) {
    fat_volume *sbi = MSDOS_SB(sb);
    mutex_guard g(&sbi->fat_lock);
    if (sbi->free_clusters != -1 && sbi->free_clus_valid)
        return 0;
    s32 free = 0;
    for (u32 c = FAT_START_ENT; c < sbi->max_cluster; c++) {
        u32 v;
        int err = fat_ent_read(sb, c, &v);
        if (err)
            return err;
        if (v == FAT_ENT_FREE)
            free++;
    }
    sbi->free_clusters = free;
    sbi->free_clus_valid = 1;
    return 0;
}
