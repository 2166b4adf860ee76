// What the FAT volume, table, directory and inode code share.
#pragma once
#include <xumel/buffer_head.h>
#include <xumel/fs.h>
#include <xumel/list.h>
#include <xumel/msdos_fs.h>
#include <xumel/mutex.h>
#include <xumel/nls.h>
#include <xumel/spinlock.h>

struct fat_volume_opts {
    uid_t fs_uid;
    gid_t fs_gid;
    u16 fs_fmask;
    u16 fs_dmask;
    u16 codepage;
    const char *iocharset;
    u16 shortname;
    char name_check;
    u8 errors;
    u16 allow_utime;
    unsigned quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, isvfat : 1, utf8 : 1,
        unicode_xlate : 1, numtail : 1, flush : 1, nocase : 1, usefree : 1, tz_utc : 1,
        rodir : 1;
};

enum : u16 {
    VFAT_SFN_DISPLAY_LOWER = 0x0001,
    VFAT_SFN_DISPLAY_WIN95 = 0x0002,
    VFAT_SFN_DISPLAY_WINNT = 0x0004,
    VFAT_SFN_CREATE_WIN95 = 0x0100,
    VFAT_SFN_CREATE_WINNT = 0x0200,
};
enum : u8 { FAT_ERRORS_CONT = 1, FAT_ERRORS_PANIC = 2, FAT_ERRORS_RO = 3 };

#define FAT_HASH_SIZE 256
#define FAT_ENT_FREE 0
#define FAT_ENT_BAD 0x0ffffff7
#define FAT_ENT_EOF 0x0fffffff
#define FAT_START_ENT 2

struct fat_volume {
    u16 sec_per_clus;
    u16 cluster_bits;
    u32 cluster_size;
    u8 fats;
    u8 fat_bits;
    u16 fat_start;
    u32 fat_length;
    u32 dir_start;
    u16 dir_entries;
    u32 data_start;
    u32 max_cluster;
    u32 root_cluster;
    u32 fsinfo_sector;
    mutex fat_lock;
    u32 prev_free;
    s32 free_clusters;
    u32 free_clus_valid;
    fat_volume_opts options;
    nls_codepage *nls_disk;
    nls_codepage *nls_io;
    const inode_operations *dir_ops;
    int dir_per_block;
    int dir_per_block_bits;
    int fatent_shift;
    inode *fat_inode;
    spinlock_t inode_hash_lock;
    hlist_head inode_hashtable[FAT_HASH_SIZE];
};

// A FAT inode: where its entry lies and where its data starts.
struct fat_inode_info {
    spinlock_t cache_lru_lock;
    int nr_caches;
    u32 cache_fclus, cache_dclus; // the last chain step found, 0 = none
    loff_t mmu_private;
    int i_start;
    int i_logstart;
    int i_attrs;
    loff_t i_pos;
    hlist_node i_fat_hash;
    inode vfs_inode;
};

static inline fat_volume *MSDOS_SB(super_block *sb) { return (fat_volume *)sb->s_fs_info; }
static inline fat_inode_info *MSDOS_I(inode *ino) {
    return container_of(ino, fat_inode_info, vfs_inode);
}
static inline u32 fat_clus_to_blknr(fat_volume *sbi, u32 clus) {
    return (clus - FAT_START_ENT) * sbi->sec_per_clus + sbi->data_start;
}
static inline bool fat_valid_cluster(fat_volume *sbi, u32 clus) {
    return clus >= FAT_START_ENT && clus < sbi->max_cluster;
}
static inline buffer_head *fat_bread(super_block *sb, u64 block) {
    return sb_bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}

// A directory entry found by a scan: its buffer, entry and position.
struct fat_slot_info {
    loff_t i_pos;    // block << dir_per_block_bits | entry index
    loff_t slot_off; // first slot's byte offset in the directory
    int nr_slots;
    msdos_dir_entry *de;
    buffer_head *bh;
};

extern "C" __printf(2, 3) void fat_fs_error(super_block *sb, const char *fmt, ...);
// Table (fatent.cpp).
int fat_ent_read(super_block *sb, u32 clus, u32 *next);
int fat_count_free_clusters(super_block *sb);
// Chains (cache.cpp).
int fat_get_cluster(inode *ino, u32 cluster, u32 *fclus, u32 *dclus);
int fat_bmap(inode *ino, u64 sector, u64 *phys);
int fat_dir_size_from_chain(inode *ino);
// Directories (dir.cpp).
extern const file_operations fat_dir_operations;
int fat_count_subdirs(inode *dir);
int fat_search_name(inode *dir, const char *name, int len, fat_slot_info *sinfo);
int fat_get_dotdot_entry(inode *dir, buffer_head **bh, msdos_dir_entry **de, loff_t *i_pos);
void fat_time_fat2unix(fat_volume *sbi, timespec *ts, u16 time, u16 date, u8 time_cs);
// Inodes (inode.cpp).
// The inode of the entry at i_pos, if one is in memory, with a reference.
inode *fat_iget_pos(super_block *sb, loff_t i_pos);
inode *fat_build_inode(super_block *sb, msdos_dir_entry *de, loff_t i_pos);
dentry *fat_lookup_common(inode *dir, dentry *d);
long fat_attr_ioctl(file *f, unsigned cmd, unsigned long arg);
