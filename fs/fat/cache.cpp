// Cluster chains: the file cluster to disk cluster walk, remembering the
// last step of each inode, and block mapping.
#include <xumel/errno.h>

#include "fat_internal.h"

// Walks the chain of ino to file cluster `cluster`: *fclus and *dclus are
// the file and disk cluster reached (the last one when the chain is shorter).
// A chain that loops, leaves the volume or runs into a free entry is an error.
int fat_get_cluster(inode *ino, u32 cluster, u32 *fclus, u32 *dclus) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    fat_inode_info *fi = MSDOS_I(ino);
    const u32 limit = sbi->max_cluster;
    if (!fi->i_start)
        return -EIO;
    *fclus = 0;
    *dclus = (u32)fi->i_start;
    spin_lock(&fi->cache_lru_lock);
    if (fi->cache_dclus && fi->cache_fclus <= cluster) {
        *fclus = fi->cache_fclus;
        *dclus = fi->cache_dclus;
    }
    spin_unlock(&fi->cache_lru_lock);
    while (*fclus < cluster) {
        if (*fclus > limit) {
            fat_fs_error(sb, "detected the cluster chain loop (i_pos %lld)", fi->i_pos);
            return -EIO;
        }
        u32 next;
        int err = fat_ent_read(sb, *dclus, &next);
        if (err)
            return err;
        if (next == FAT_ENT_FREE || (next != FAT_ENT_EOF && !fat_valid_cluster(sbi, next))) {
            fat_fs_error(sb, "invalid cluster chain (i_pos %lld)", fi->i_pos);
            return -EIO;
        }
        if (next == FAT_ENT_EOF)
            break;
        (*fclus)++;
        *dclus = next;
    }
    spin_lock(&fi->cache_lru_lock);
    fi->cache_fclus = *fclus;
    fi->cache_dclus = *dclus;
    spin_unlock(&fi->cache_lru_lock);
    return 0;
}

// The device block of block `sector` of ino, or 0 past its end.
int fat_bmap(inode *ino, u64 sector, u64 *phys) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    *phys = 0;
    if (ino->i_ino == MSDOS_ROOT_INO && sbi->fat_bits != 32) {
        if (sector < (u64)(sbi->dir_entries >> sbi->dir_per_block_bits))
            *phys = sector + sbi->dir_start;
        return 0;
    }
    u64 last = ((u64)ino->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
    if (sector >= last)
        return 0;
    u32 cluster = (u32)(sector / sbi->sec_per_clus);
    u32 offset = (u32)(sector % sbi->sec_per_clus);
    u32 fclus, dclus;
    int err = fat_get_cluster(ino, cluster, &fclus, &dclus);
    if (err)
        return err;
    if (fclus != cluster) {
        fat_fs_error(sb, "%s: request beyond EOF (i_pos %lld)", __func__, MSDOS_I(ino)->i_pos);
        return -EIO;
    }
    *phys = (u64)fat_clus_to_blknr(sbi, dclus) + offset;
    return 0;
}

// A directory's size from the length of its chain.
int fat_dir_size_from_chain(inode *ino) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    u32 fclus, dclus;
    int err = fat_get_cluster(ino, 0xffffffff, &fclus, &dclus);
    if (err)
        return err;
    ino->i_size = (loff_t)(fclus + 1) << sbi->cluster_bits;
    return 0;
}
