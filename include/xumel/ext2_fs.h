// ext2: the record of a mounted volume, the in-memory inode, a file's
// reservation window, and the services the files of fs/ext2/ share. The
// on-disk superblock, descriptors, inodes and entries are ext3's records
// (ext3_fs.h, ext3_fs_i.h): both file systems share one layout.
#pragma once

#include <xumel/bitops.h>
#include <xumel/buffer_head.h>
#include <xumel/ext3_fs.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/fs.h>
#include <xumel/mutex.h>
#include <xumel/rbtree.h>
#include <xumel/spinlock.h>

struct seq_file;
struct vfsmount;
struct kstatfs;
struct lookup_state;
struct writeback_request;
struct fs_type;

// Mount options of an ext2 volume.
enum : u32 {
    EXT2_MOUNT_CHECK = 0x1,
    EXT2_MOUNT_OLDALLOC = 0x2,
    EXT2_MOUNT_GRPID = 0x4,
    EXT2_MOUNT_DEBUG = 0x8,
    EXT2_MOUNT_ERRORS_CONT = 0x10,
    EXT2_MOUNT_ERRORS_RO = 0x20,
    EXT2_MOUNT_ERRORS_PANIC = 0x40,
    EXT2_MOUNT_MINIX_DF = 0x80,
    EXT2_MOUNT_NOBH = 0x100,
    EXT2_MOUNT_NO_UID32 = 0x200,
    EXT2_MOUNT_POSIX_ACL = 0x8000, // never set
    EXT2_MOUNT_RESERVATION = 0x80000,
};

#define EXT2_DEFAULT_RESERVE_BLOCKS 8
#define EXT2_MAX_RESERVE_BLOCKS 1027
#define EXT2_LINK_MAX 32000

// ext2_inode_mem::i_state.
#define EXT2_STATE_NEW 0x1

// A file's reservation window, in the volume's tree by start; end 0 when
// it holds none.
struct ext2_rsv_window {
    rb_tree_node rsv_node;
    u32 rsv_goal_size; // low 16 bits used; 0: no windows for this file
    u32 rsv_alloc_hit;
    u32 rsv_start;
    u32 rsv_end;
};

#define EXT2_APPEND_NONE (~0u)
#define EXT2_WINDOW_GROUP_NONE (~0u)

struct ext2_alloc_state {
    ext2_rsv_window rsv_window_node;
    u32 last_alloc_logical_block;
    u32 last_alloc_physical_block;
    // The indirect block whose slots the last allocation under one took,
    // its buffer held by a reference of its own; null when none, and let go
    // (under the truncate mutex) by every cut of the map, the writer's
    // close and the inode's end.
    buffer_head *append_bh;
    // The file block an append may map: the one after the last allocated
    // while append_bh is kept and holds its slot, EXT2_APPEND_NONE (past any
    // file's blocks) otherwise; with it, its slot in append_bh's block and
    // the end of that block's slots, good while append_bh is held: a held
    // device buffer's data never moves (device pages are not migrated).
    u32 append_next;
    __le32 *append_slot, *append_end;
    // The group of the window that starts at win_start, its first block and
    // its descriptor, as an allocation in the window found them; win_start
    // EXT2_WINDOW_GROUP_NONE, past any block, when none is kept. The blocks from win_start to below
    // win_clear_below lie in that group, past its bitmaps and inode table,
    // and inside the volume.
    u32 win_start, win_first, win_clear_below;
    unsigned win_group;
    ext3_group_desc *win_gdp;
    buffer_head *win_gdp_bh;
};

// The in-memory record of a cached ext2 inode.
struct ext2_inode_mem {
    __le32 i_data[EXT3_N_BLOCKS]; // disk byte order
    u32 i_flags;
    u32 i_faddr;
    u8 i_frag_no;
    u8 i_frag_size;
    u16 i_state;
    u32 i_file_acl;
    u32 i_dir_acl;
    u32 i_dtime;
    u32 i_block_group;
    ext2_alloc_state *i_alloc;
    u32 i_dir_start_lookup;
    rwlock_t i_meta_lock;
    mutex truncate_mutex;
    inode vfs_inode;
};

static inline ext2_inode_mem *EXT2_I(const inode *ino) { return container_of(ino, ext2_inode_mem, vfs_inode); }

struct ext2_group_locks {
    spinlock_t lock;
};

// The record of a mounted ext2 volume, hung from its super_block.
struct ext2_volume {
    u32 s_frag_size;
    u32 s_frags_per_block;
    u32 s_inodes_per_block;
    u32 s_frags_per_group;
    u32 s_blocks_per_group;
    u32 s_inodes_per_group;
    u32 s_itb_per_group;
    u32 s_gdb_count;
    u32 s_desc_per_block;
    u32 s_groups_count;
    u32 s_overhead_last;
    u32 s_blocks_last;
    buffer_head *s_sbh;
    ext3_super_block *s_es;
    buffer_head **s_group_desc;
    u32 s_mount_opt;
    u32 s_sb_block; // in 1024-byte units
    u32 s_resuid;
    u32 s_resgid;
    u16 s_mount_state;
    int s_addr_per_block_bits;
    int s_desc_per_block_bits;
    int s_inode_size;
    u32 s_first_ino;
    spinlock_t s_next_gen_lock;
    u32 s_next_generation; // under s_next_gen_lock
    u8 *s_debts;
    // The free blocks, as many as a volume's word-sized block count holds.
    u32 s_freeblocks_counter;
    // The superblock's reserved blocks, which nothing changes while the
    // volume is mounted, and a block's 512-byte sectors.
    u32 s_r_blocks;
    u32 s_block_sectors;
    s64 s_freeinodes_counter;
    s64 s_dirs_counter;
    ext2_group_locks s_blockgroup_lock;
    spinlock_t s_rsv_window_lock;
    rb_tree_root s_rsv_window_root; // under s_rsv_window_lock
    ext2_rsv_window s_rsv_window_head; // start and end 0, never removed
    // The block bitmap the allocator's usual request last loaded, held by a
    // reference of its own until another takes its place or the volume
    // goes; read and replaced with interrupts off, with its group's number.
    buffer_head *s_kept_bitmap;
    unsigned s_kept_bitmap_group;
};

static inline ext2_volume *EXT2_SB(const super_block *sb) { return (ext2_volume *)sb->s_fs_info; }
static inline bool ext2_test_opt(const super_block *sb, u32 opt) { return EXT2_SB(sb)->s_mount_opt & opt; }
static inline spinlock_t *ext2_group_lock(super_block *sb, unsigned long) {
    return &EXT2_SB(sb)->s_blockgroup_lock.lock;
}
// A synchronous inode, or one on a synchronous volume.
static inline bool ext2_inode_sync(const inode *ino) {
    return (ino->i_flags & S_SYNC) || (ino->i_sb->s_flags & MS_SYNCHRONOUS);
}
static inline bool ext2_dir_sync(const inode *ino) {
    return ext2_inode_sync(ino) || (ino->i_flags & S_DIRSYNC) || (ino->i_sb->s_flags & MS_DIRSYNC);
}
static inline u32 ext2_group_first_block(const ext2_volume *sbi, unsigned long g) {
    return le32_to_cpu(sbi->s_es->s_first_data_block) + (u32)g * sbi->s_blocks_per_group;
}
// mark_inode_dirty_inline for an ext2 inode: ext2_volume_ops has no
// dirtying hook, so an inode with every one of flags already needs no call.
static __always_inline void ext2_mark_inode_dirty_inline(inode *ino, int flags) {
    barrier();
    if ((ino->i_state & (unsigned)flags) != (unsigned)flags)
        __mark_inode_dirty(ino, flags);
}

// Bit i of a group's bitmap (little-endian bit order) in a buffer read as
// 32-bit big-endian words.
static inline bool ext2_bit_test(const void *map, unsigned long i) { return ((const u8 *)map)[i >> 3] >> (i & 7) & 1; }
static inline bool ext2_bit_test_set(void *map, unsigned long i) {
    return test_and_set_bit((int)(i ^ 24), (volatile unsigned long *)map);
}
// ext2_bit_test_set for a map nobody else touches meanwhile.
static inline bool ext2_bit_test_set_plain(void *map, unsigned long i) {
    return __test_and_set_bit((int)(i ^ 24), (volatile unsigned long *)map);
}
static inline bool ext2_bit_test_clear(void *map, unsigned long i) {
    return test_and_clear_bit((int)(i ^ 24), (volatile unsigned long *)map);
}
static inline unsigned long ext2_bit_next_zero(const void *map, unsigned long size, unsigned long from) {
    return generic_find_next_zero_le_bit((const unsigned long *)map, size, from);
}

extern "C" {
// Mount, options, reports and super operations (fs/ext2/super.cpp).
int ext2_fill_super(super_block *sb, void *data, int silent);
int ext2_mount_bdev(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt);
int ext2_check_descriptors(super_block *sb);
void ext2_super_release(super_block *sb);
inode *ext2_inode_mem_alloc(super_block *sb);
void ext2_inode_mem_free(inode *ino);
void ext2_inode_forget(inode *ino);
inode *ext2_handle_inode(super_block *sb, u64 nr, u32 generation);
dentry *ext2_handle_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type);
dentry *ext2_handle_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type);
int ext2_options_parse(char *options, ext2_volume *sbi);
int ext2_options_print(seq_file *m, vfsmount *mnt);
__printf(3, 4) void ext2_report_error(super_block *sb, const char *function, const char *fmt, ...);
__printf(3, 4) void ext2_report_warning(super_block *sb, const char *function, const char *fmt, ...);
void ext2_update_dynamic_rev(super_block *sb);
void ext2_super_flush(super_block *sb, ext3_super_block *es);
void ext2_super_writeback(super_block *sb);
int ext2_volume_sync(super_block *sb, int wait);
int ext2_volume_stat(dentry *d, kstatfs *buf);
int ext2_remount(super_block *sb, int *flags, char *data);
u64 ext2_max_size(int bits);

// Blocks and reservation windows (fs/ext2/balloc.cpp).
ext3_group_desc *ext2_get_group_desc(super_block *sb, unsigned group, buffer_head **bh);
int ext2_group_has_sb_copy(super_block *sb, unsigned group);
unsigned long ext2_group_gdt_copy_blocks(super_block *sb, unsigned group);
u64 ext2_sum_free_blocks(super_block *sb);
buffer_head *ext2_block_bitmap_load(super_block *sb, unsigned group);
u32 ext2_new_blocks(inode *ino, u32 goal, unsigned long *count, int *errp);
void ext2_free_blocks(inode *ino, u32 block, unsigned long count);
void ext2_alloc_state_create(inode *ino);
// The kept indirect block's buffer let go (the truncate mutex held, or the
// inode's last reference gone).
void ext2_append_forget(inode *ino);
void ext2_rsv_window_drop(inode *ino);
void ext2_rsv_window_add(super_block *sb, ext2_rsv_window *rsv);
void ext2_rsv_window_unlink(super_block *sb, ext2_rsv_window *rsv);

// Inode numbers (fs/ext2/ialloc.cpp).
inode *ext2_new_inode(inode *dir, int mode);
void ext2_free_inode(inode *ino);
unsigned long ext2_sum_free_inodes(super_block *sb);
unsigned long ext2_sum_used_dirs(super_block *sb);
buffer_head *ext2_inode_bitmap_load(super_block *sb, unsigned long group);

// Inode records (fs/ext2/inode.cpp).
ext3_disk_inode *ext2_get_inode(super_block *sb, unsigned long nr, buffer_head **bh);
inode *ext2_inode_load(super_block *sb, unsigned long nr);
int ext2_inode_store(inode *ino, int wait);
int ext2_inode_writeback(inode *ino, int wait);
int ext2_inode_sync_now(inode *ino);
void ext2_inode_evict_deleted(inode *ino);
void ext2_flags_to_vfs(inode *ino);
void ext2_flags_from_vfs(ext2_inode_mem *ei);
void ext2_set_page_ops(inode *ino);
void ext2_set_file_ops(inode *ino);
void ext2_set_dir_ops(inode *ino);

// Block mapping and truncation (fs/ext2/inode.cpp).
int ext2_block_to_path(inode *ino, long block, int offsets[4], int *boundary);
int ext2_map_file_blocks(inode *ino, u32 iblock, unsigned long maxblocks, buffer_head *bh, int create);
int ext2_map_buffer(inode *ino, u64 iblock, buffer_head *bh, int create);
int ext2_map_write_block(inode *ino, u64 iblock, buffer_head *bh, int create);
// A new page of one block at the append's next block (block_map_new_page_t).
s64 ext2_map_new_page(inode *ino, unsigned long index);
void ext2_release_tail(inode *ino);
int ext2_write_prepare(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                       void **fsdata);
int ext2_write_prepare_blocks(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                              page **pagep, void **fsdata);

// Files (fs/ext2/file.cpp).
int ext2_attr_set(dentry *d, attr_change *attr);
long ext2_file_ioctl(file *f, unsigned cmd, unsigned long arg);
int ext2_file_release(inode *ino, file *f);
void *ext2_fast_symlink_follow(dentry *d, lookup_state *ls);

// Directory pages (fs/ext2/dir.cpp).
int ext2_readdir(file *f, void *ctx,
                 int (*fill)(void *ctx, const char *name, int len, loff_t off, u64 ino, unsigned d_type));
page *ext2_dir_page_read(inode *dir, unsigned long n, int quiet);
void ext2_dir_page_release(page *p);
ext3_dirent *ext2_find_entry(inode *dir, const hashed_name *name, page **res_page);
unsigned long ext2_dir_lookup_ino(inode *dir, const hashed_name *name);
ext3_dirent *ext2_dir_parent_entry(inode *dir, page **p);
int ext2_add_link(dentry *d, inode *ino);
int ext2_delete_entry(ext3_dirent *de, page *p);
void ext2_dir_entry_retarget(inode *dir, ext3_dirent *de, page *p, inode *ino, int update_times);
int ext2_dir_init_dots(inode *dir, inode *parent);
int ext2_empty_dir(inode *dir);

// Names (fs/ext2/namei.cpp).
dentry *ext2_parent_of(dentry *child);
dentry *ext2_lookup(inode *dir, dentry *d, lookup_state *ls);
int ext2_dir_create(inode *dir, dentry *d, int mode, lookup_state *ls);
int ext2_dir_mknod(inode *dir, dentry *d, int mode, dev_t dev);
int ext2_dir_symlink(inode *dir, dentry *d, const char *target);
int ext2_dir_link(dentry *old, inode *dir, dentry *d);
int ext2_dir_mkdir(inode *dir, dentry *d, int mode);
int ext2_dir_unlink(inode *dir, dentry *d);
int ext2_dir_rmdir(inode *dir, dentry *d);
int ext2_dir_rename(inode *old_dir, dentry *old, inode *new_dir, dentry *target);
}

// The sum of one count over the groups' descriptors (those not found
// left out).
template <typename F> static inline u64 ext2_sum_groups(super_block *sb, F count) {
    u64 sum = 0;
    for (unsigned g = 0; g < EXT2_SB(sb)->s_groups_count; g++) {
        ext3_group_desc *gdp = ext2_get_group_desc(sb, g, nullptr);
        if (gdp)
            sum += count(gdp);
    }
    return sum;
}

extern const file_operations ext2_file_operations;
extern const inode_operations ext2_file_inode_operations;
extern const file_operations ext2_dir_operations;
extern const inode_operations ext2_dir_inode_operations;
extern const inode_operations ext2_fast_symlink_inode_operations;
extern const inode_operations ext2_symlink_inode_operations;
extern const inode_operations ext2_special_inode_operations;
extern const address_space_ops ext2_aops;
extern const address_space_ops ext2_nobh_aops;
