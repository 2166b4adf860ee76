// What the FAT volume, table, chain, directory, inode and name-space code share.
#pragma once
#include <xumel/buffer_head.h>
#include <xumel/bug.h>
#include <xumel/byteorder.h>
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
#define FAT_HASH_BITS 8
#define FAT_ENT_FREE 0
#define FAT_ENT_EOF 0x0fffffff
#define FAT_START_ENT 2
#define FAT_MAX_CLAIM 4
#define FAT_MAX_CACHE 8
#define FAT_MAX_DIR_SIZE (1 << 21)
#define FAT_MAX_SLOTS 21
#define FAT_DIR_BATCH 8
// ll_rw_block's write that waits for the buffer's lock.
#define FAT_SWRITE 17
// FAT's bit in the state of a buffer of a FAT copy after the first: a
// change of its block was not copied into it, so that only a whole copy
// brings it up to date (fat_mirror_pair). The sign bit: with the
// up-to-date bit the state is positive while the copy is current.
#define FAT_BH_BEHIND 31

struct fat_ent_cursor;
struct fat_ent_ops;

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
    buffer_head *claim_bh; // the FAT block the last claim at the hint read, referenced; under fat_lock
    u32 prev_free;
    s32 free_clusters;
    u32 free_clus_valid;
    fat_volume_opts options;
    nls_codepage *nls_disk;
    nls_codepage *nls_io;
    bool io_ascii;   // nls_io shows 0x20-0x7e as themselves, both ways
    bool disk_ascii; // nls_disk stores 0x20-0x7e as themselves
    // vfat: each byte's step of the name hash, folded through nls_io:
    // (c << 4) + (c >> 4) of its lower case c.
    u16 io_hash_step[256];
    const inode_operations *dir_ops;
    int dir_per_block;
    int dir_per_block_bits;
    int fatent_shift;
    const fat_ent_ops *fatent_ops;
    const address_space_ops *file_aops; // by the cluster's size
    inode *fat_inode;
    spinlock_t inode_hash_lock;
    hlist_head inode_hashtable[FAT_HASH_SIZE];
};

// A cursor on the FAT: the entry and the one or two buffers holding it.
struct fat_ent_cursor {
    int entry;
    union {
        u8 *ent12_p[2];
        u16 *ent16_p;
        u32 *ent32_p;
    } u;
    int nr_bhs;
    buffer_head *bhs[2];
    inode *fat_inode;
};

// A FAT inode: where its entry lies, where its data starts, and the runs
// of its chain found so far.
struct fat_inode_rec {
    spinlock_t cache_lru_lock;
    list_head cache_lru;
    int nr_caches;
    int cache_valid_id; // never 0
    // Growth by whole blocks at the allocated size, while grow_id is
    // cache_valid_id (the chain not cut since): the next block, the end of
    // its cluster, the next block's place and the allocated size then.
    // A FAT file's blocks and its volume's fit in 32 bits, and so does its
    // allocated size but at 4 GiB, kept as its low word: no change of the
    // size but the growth's moves it by a multiple of 4 GiB.
    int grow_id;
    u32 grow_next, grow_end, grow_phys, grow_pos;
    // The chain's last cluster as the last append of one cluster left it,
    // while append_id is cache_valid_id: its index in the file and place.
    int append_id, append_fclus, append_dclus;
    // The second FAT's buffer the growth's last mirror copy went into,
    // referenced, for the next copy of the same block; and the growth's
    // cursor on the FAT, its buffers referenced, on the entry the last
    // append linked, for the next claim and link in the same block. Kept
    // as the growth's fields are, under the file's write lock.
    buffer_head *grow_mirror;
    fat_ent_cursor grow_fe;
    loff_t mmu_private; // bytes backed by allocated, initialised blocks
    int i_start;
    int i_logstart;
    int i_attrs;
    loff_t i_pos; // 0: no entry
    hlist_node i_fat_hash;
    inode vfs_inode;
};

struct fat_ent_ops {
    void (*locate)(super_block *sb, int entry, u64 *blocknr, int *offset);
    void (*point)(fat_ent_cursor *fe, int offset);
    int (*read)(super_block *sb, fat_ent_cursor *fe, u64 blocknr, int offset);
    int (*get)(fat_ent_cursor *fe);
    void (*put)(fat_ent_cursor *fe, int value);
    int (*next)(fat_ent_cursor *fe);
};

static inline fat_volume *MSDOS_SB(super_block *sb) { return (fat_volume *)sb->s_fs_info; }
static inline fat_inode_rec *MSDOS_I(inode *ino) {
    return container_of(ino, fat_inode_rec, vfs_inode);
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
static inline buffer_head *fat_getblk(super_block *sb, u64 block) {
    return __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}
static inline int fat_get_start(fat_volume *sbi, const msdos_dir_entry *de) {
    int start = le16_to_cpu(de->start);
    if (sbi->fat_bits == 32)
        start |= le16_to_cpu(de->starthi) << 16;
    return start;
}
static inline void fat_set_start(msdos_dir_entry *de, int cluster) {
    de->start = cpu_to_le16((u16)cluster);
    de->starthi = cpu_to_le16((u16)(cluster >> 16));
}
// Synchronous directories: the volume's or the inode's flags ask for it.
static inline bool fat_dir_sync(inode *dir) {
    return (dir->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) ||
           (dir->i_flags & (S_SYNC | S_DIRSYNC));
}
// inode_needs_sync in line, as the growth asks at each cluster.
static inline bool fat_needs_sync(inode *ino) {
    return (ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & S_SYNC) ||
           (S_ISDIR(ino->i_mode) && fat_dir_sync(ino));
}
// fat_needs_sync of a regular file, which no directory flag concerns: the
// two flags tested at once.
static inline bool fat_file_needs_sync(inode *ino) {
    static_assert(MS_SYNCHRONOUS == 1u << 4 && S_SYNC == 1u);
    return ((ino->i_sb->s_flags >> 4 | ino->i_flags) & 1) != 0;
}
static inline bool fat_is_root(inode *ino) { return ino->i_ino == MSDOS_ROOT_INO; }


// An entry found by a search or made by an insertion: its buffer (the
// caller releases it), entry and position.
struct fat_slot_ref {
    loff_t i_pos;    // block << dir_per_block_bits | entry index
    loff_t slot_off; // first slot's byte offset in the directory
    int nr_slots;
    msdos_dir_entry *de;
    buffer_head *bh;
};

extern "C" __printf(2, 3) void fat_fs_error(super_block *sb, const char *fmt, ...);
int fat_fsinfo_write(super_block *sb);

// Table (fatent.cpp).
void fat_ent_ops_select(super_block *sb);
// The cursor's buffers given back; it is left empty.
static inline void fat_ent_release(fat_ent_cursor *fe) {
    if (!fe->nr_bhs)
        return;
    brelse(fe->bhs[0]);
    fe->bhs[0] = nullptr;
    // Only a FAT12 entry across a block's end holds two.
    if (fe->nr_bhs == 2) {
        brelse(fe->bhs[1]);
        fe->bhs[1] = nullptr;
    }
    fe->nr_bhs = 0;
}
int fat_ent_fetch(inode *ino, fat_ent_cursor *fe, int entry);
int fat_ent_store(inode *ino, fat_ent_cursor *fe, int value, int wait);
// The clusters after cluster that follow it on the volume, each entry
// holding the next, at most max: their count. The FAT is read as a chain
// walk reads it; an entry outside the volume, a failed read or the chain
// leaving the run ends it without a word.
int fat_ent_run(inode *ino, int cluster, int max);
int fat_copy_to_mirrors(super_block *sb, buffer_head **bhs, int nr);
int fat_write_buffers_wait(buffer_head **bhs, int nr);
// held, when given: on success the cursor on the last cluster's entry,
// its buffers with it, for the append that links the cluster; the claim is
// then the file's growth, under its write lock.
int fat_claim_clusters(inode *ino, int *cluster, int nr_cluster, fat_ent_cursor *held = nullptr);
int fat_free_clusters(inode *ino, int cluster);
int fat_count_free(super_block *sb);

// Chains (cache.cpp).
void fat_cache_init_inode(fat_inode_rec *fi);
void fat_cache_forget_all(inode *ino);
int fat_get_cluster(inode *ino, int cluster, int *fclus, int *dclus);
int fat_map_sector(inode *ino, u64 sector, u64 *phys, unsigned long *mapped, int create);
unsigned long fat_blocks_after(inode *ino, loff_t pos, int *id);
extern "C" int fat_map_block(inode *ino, u64 iblock, buffer_head *bh, int create);
// fat_map_block past its one quick case.
extern "C" int fat_map_chain(inode *ino, u64 iblock, buffer_head *bh, int create);
// fe, when given: a cursor whose buffers the last cluster's entry may lie
// in; the caller releases it. On an error no entry and no start leads into
// new_dclus, which the caller frees.
int fat_chain_append(inode *ino, int new_dclus, int nr_cluster, fat_ent_cursor *fe = nullptr);
// A growth's cluster: fat_claim_clusters of one, with the cursor fe as its
// hint, and fat_chain_append of it, in one call; the cluster is freed
// again when the append fails.
int fat_grow_cluster(inode *ino, fat_ent_cursor *fe, int *cluster);
// fat_map_block at the start of the cluster after the one the last growth
// mapped into (iblock, the growth's next block): the cluster grown as
// fat_grow_cluster does, in line, and its first blocks, at most
// max_blocks, mapped new into bh, the growth's state left for the blocks
// after them. Reached by a branch, so that fat_map_block keeps no frame.
extern "C" int fat_map_next_cluster(inode *ino, u32 iblock, buffer_head *bh, unsigned long max_blocks);
// The cont form's map_page of a page of blocks iblock on, at the start of
// the cluster after the one the last growth mapped into: the cluster grown
// as fat_map_next_cluster grows it, and its first block, or a negative
// error (a volume whose cluster is smaller than a page has no map_page).
// Reached by a branch, so that fat_map_page keeps no frame.
extern "C" s64 fat_map_page_next_cluster(inode *ino, u32 iblock);
int fat_dir_size_from_chain(inode *ino);
int fat_cache_slab_create(void);
void fat_cache_slab_destroy(void);
// The page-cache operations of a volume's files: those with map_page
// serve a volume whose cluster holds a page or more.
extern const address_space_ops fat_aspace_ops, fat_aspace_ops_by_block;

// Directories (dir.cpp).
extern const file_operations fat_dir_fops;
void fat_time_unix2fat(fat_volume *sbi, const timespec *ts, u16 *time, u16 *date, u8 *time_cs);
void fat_time_to_unix(fat_volume *sbi, timespec *ts, u16 time, u16 date, u8 time_cs);
// A VFAT entry's modification, creation and access times, as
// fat_time_to_unix decodes each.
void fat_entry_times_to_unix(fat_volume *sbi, const msdos_dir_entry *de, timespec *mtime, timespec *ctime,
                             timespec *atime);
u8 fat_checksum(const u8 *name);
int fat_dir_next_block(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de,
                       loff_t *i_pos);
// The next entry at *pos of dir: *bh and *de point at it and *i_pos is its
// position; -ENOENT at the directory's end. Within the block held, a step;
// the next block is read out of line.
static inline int fat_dir_next(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de,
                               loff_t *i_pos) {
    super_block *sb = dir->i_sb;
    u32 off = (u32)*pos & (u32)(sb->s_blocksize - 1);
    if (!*bh || !*de || !off || (u8 *)*de + sizeof(msdos_dir_entry) >= (u8 *)(*bh)->b_addr + sb->s_blocksize)
        return fat_dir_next_block(dir, pos, bh, de, i_pos);
    (*de)++;
    *i_pos = ((loff_t)(*bh)->b_blocknr << MSDOS_SB(sb)->dir_per_block_bits) | (off >> 5);
    *pos += sizeof(msdos_dir_entry);
    return 0;
}
int fat_count_subdirs(inode *dir);
int fat_search_long(inode *dir, const char *name, int len, fat_slot_ref *sinfo);
int fat_scan(inode *dir, const u8 *name, fat_slot_ref *sinfo);
int fat_dir_empty(inode *dir);
int fat_get_dotdot_entry(inode *dir, buffer_head **bh, msdos_dir_entry **de, loff_t *i_pos);
// Where a placing of slots starts: the block at pos, held in bh when not
// null.
struct fat_place {
    loff_t pos;
    buffer_head *bh;
};
// The numeric tails '1' to '9' in use at byte at of an alias, as bits 1 to
// 9; *place: the block where fat_add_entries of nr_slots would find its
// place, for fat_add_entries_from while the directory stays as it is, and
// the block's reference when it holds one, for it or brelse.
u32 fat_scan_tails(inode *dir, const u8 *name, int at, int nr_slots, fat_place *place);
int fat_add_entries(inode *dir, void *slots, int nr_slots, fat_slot_ref *sinfo);
int fat_add_entries_from(inode *dir, void *slots, int nr_slots, fat_slot_ref *sinfo, const fat_place *place);
int fat_remove_entries(inode *dir, fat_slot_ref *sinfo);
int fat_mark_slots_deleted(inode *dir, loff_t pos, int nr_slots);
int fat_alloc_new_dir(inode *dir, const timespec *ts);
// A rename's moved inode, its target or new name, and ".." when it moves.
struct fat_rename_req {
    inode *old_dir, *new_dir, *old_inode, *new_inode;
    fat_slot_ref *old_sinfo, *new_sinfo; // new_sinfo: the name inserted, without a target
    buffer_head *dotdot_bh;              // none when ".." stays
    msdos_dir_entry *dotdot_de;
    loff_t new_i_pos;
    int hidden; // -1 keeps the attributes; 0 or 1 clears or sets the hidden bit
    int old_attrs;
    timespec ts;
    const char *who;
};
int fat_rename_move(fat_rename_req *r);

// Inodes and files (inode.cpp, file.cpp).
extern const inode_operations fat_file_iops;
extern const file_operations fat_file_fops;
void fat_attach(inode *ino, loff_t i_pos);
void fat_detach(inode *ino);
inode *fat_ipos_lookup(super_block *sb, loff_t i_pos);
inode *fat_build_inode(super_block *sb, msdos_dir_entry *de, loff_t i_pos);
int fat_store_inode(inode *ino, int wait);
static inline int fat_sync_inode(inode *ino) { return fat_store_inode(ino, 1); }
u8 fat_attrs_of_inode(inode *ino);
void fat_save_attrs(inode *ino, u8 attrs);
umode_t fat_mode_from_attrs(fat_volume *sbi, u8 attrs, umode_t mode);
int fat_flush_inodes(super_block *sb, inode *i1, inode *i2);
int fat_setattr(dentry *d, attr_change *attr);
int fat_getattr(vfsmount *mnt, dentry *d, stat_record *stat);
void fat_file_shrink(inode *ino);
long fat_attr_ioctl(file *f, unsigned cmd, unsigned long arg);
int fat_file_sync(file *f, dentry *d, int datasync);
// The current time in whole seconds.
timespec fat_now_sec(super_block *sb);
