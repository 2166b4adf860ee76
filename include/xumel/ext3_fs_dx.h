// ext3 directories, names and volumes: the hashed index's records, the
// name hash, hash-order reading, the name operations, the mount and super
// operations, file operations, ioctls and online resize (fs/ext3/).
#pragma once

#include <xumel/dcache.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/ext3io.h>

struct kstatfs;
struct page;
struct fs_type;

// Directories: name hashes, the hashed index, hash-order reading and the
// name operations under them (hash.cpp, namei.cpp, dir.cpp).


// Hash versions; 3-5 take name bytes unsigned.
enum : int {
    DX_HASH_LEGACY = 0,
    DX_HASH_HALF_MD4 = 1,
    DX_HASH_TEA = 2,
    DX_HASH_LEGACY_UNSIGNED = 3,
    DX_HASH_HALF_MD4_UNSIGNED = 4,
    DX_HASH_TEA_UNSIGNED = 5,
};
// What a corrupt index answers; the callers fall back to the linear walk.
#define ERR_BAD_DX_DIR (-75000)
// The readdir position that means "end" in an indexed directory.
#define EXT3_HTREE_EOF 0x7FFFFFFFu

struct dir_hash_request {
    u32 hash;
    u32 minor_hash;
    int hash_version;
    u32 *seed;
};

struct dx_index_entry {
    __le32 hash;
    __le32 block;
};
// Entry 0 of an array: its limit and count in place of a hash.
struct dx_countlimit {
    __le16 limit;
    __le16 count;
};
// The header behind ".." in block 0.
struct dx_root_info {
    __le32 reserved_zero;
    u8 hash_version;
    u8 info_length;
    u8 indirect_levels;
    u8 unused_flags;
};
struct dx_path_step {
    buffer_head *bh;
    dx_index_entry *entries;
    dx_index_entry *at;
};

struct dir_name_node {
    u32 hash;
    u32 minor_hash;
    rb_tree_node rb_hash;
    dir_name_node *next; // same (hash, minor)
    u32 inode;
    u8 name_len;
    u8 file_type;
    char name[];
};
struct dir_readdir_state {
    rb_tree_root root;
    rb_tree_node *curr_node;
    dir_name_node *extra_fname; // a chain the reader stopped in
    loff_t last_pos;
    u32 curr_hash;
    u32 curr_minor_hash;
    u32 next_hash; // 0xFFFFFFFF: none
};

// Whether dir is read and searched through its index.
static inline bool ext3_dir_indexed(inode *dir) {
    return ext3_has_compat(EXT3_SB(dir->i_sb)->s_es, EXT3_FEATURE_COMPAT_DIR_INDEX) &&
           (EXT3_I(dir)->i_flags & EXT3_INDEX_FL);
}
static inline ext3_dirent *ext3_next_entry(ext3_dirent *de) {
    return (ext3_dirent *)((char *)de + ext3_rec_len_from_disk(de->rec_len));
}
// A hash request with the volume's default version and seed.
static inline void ext3_default_hash(super_block *sb, dir_hash_request *hinfo) {
    ext3_volume *sbi = EXT3_SB(sb);
    hinfo->hash_version = sbi->s_def_hash_version;
    if (hinfo->hash_version <= DX_HASH_TEA)
        hinfo->hash_version += sbi->s_hash_unsigned;
    hinfo->seed = sbi->s_hash_seed;
}

typedef int (*ext3_filldir_fn)(void *ctx, const char *name, int len, loff_t off, u64 ino, unsigned d_type);

extern "C" {
// Names and the index (hash.cpp, namei.cpp).
int ext3_name_hash(const char *name, int len, dir_hash_request *hinfo);
dx_path_step *dx_probe(const hashed_name *name, inode *dir, dir_hash_request *hinfo, dx_path_step *frames, int *err);
int dx_next_leaf(inode *dir, u32 hash, dx_path_step *frame, dx_path_step *frames, u32 *start_hash);
void dx_path_release(dx_path_step *frames);
void dx_index_insert(dx_path_step *frame, u32 hash, u32 block);
buffer_head *ext3_dx_find_entry(inode *dir, const hashed_name *name, ext3_dirent **res_dir, int *err);
int ext3_dx_add_entry(journal_handle *handle, dentry *d, inode *ino);
ext3_dirent *do_split(journal_handle *handle, inode *dir, buffer_head **bh, dx_path_step *frame,
                      dir_hash_request *hinfo, int *error);
int make_indexed_dir(journal_handle *handle, dentry *d, inode *ino, buffer_head *bh);
buffer_head *ext3_append(journal_handle *handle, inode *dir, u32 *block, int *err);
buffer_head *ext3_find_entry(inode *dir, const hashed_name *name, ext3_dirent **res_dir);
int ext3_add_entry(journal_handle *handle, dentry *d, inode *ino);
int add_dirent_to_buf(journal_handle *handle, dentry *d, inode *ino, ext3_dirent *de, buffer_head *bh);
int ext3_delete_entry(journal_handle *handle, inode *dir, ext3_dirent *de_del, buffer_head *bh);
int empty_dir(inode *ino);
int ext3_link_new_inode(journal_handle *handle, dentry *d, inode *ino);
int ext3_create(inode *dir, dentry *d, int mode, lookup_state *ls);
dentry *ext3_lookup(inode *dir, dentry *d, lookup_state *ls);
int ext3_link(dentry *old, inode *dir, dentry *d);
int ext3_unlink(inode *dir, dentry *d);
int ext3_symlink(inode *dir, dentry *d, const char *symname);
int ext3_mkdir(inode *dir, dentry *d, int mode);
int ext3_rmdir(inode *dir, dentry *d);
int ext3_mknod(inode *dir, dentry *d, int mode, dev_t rdev);
int ext3_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
dentry *ext3_get_parent(dentry *child);

// Hash-order reading (namei.cpp, dir.cpp).
int htree_dirblock_to_tree(file *dir_file, inode *dir, u32 block, dir_hash_request *hinfo, u32 start_hash,
                           u32 start_minor_hash);
int dx_readdir_fill(file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash);
int dir_name_tree_insert(file *dir_file, u32 hash, u32 minor_hash, ext3_dirent *dirent);
void dir_name_tree_free(dir_readdir_state *state);
void dir_readdir_state_free(dir_readdir_state *state);
int call_filldir(file *f, void *ctx, ext3_filldir_fn fill, dir_name_node *fname);
int ext3_readdir(file *f, void *ctx, ext3_filldir_fn fill);
int ext3_dir_release(inode *ino, file *f);
}

// Mounting and the super operations (super.cpp), file operations and
// ioctls (file.cpp, fsync.cpp, ioctl.cpp), resize (resize.cpp).
struct export_operations;
struct xattr_prefix_handler;
extern const super_block_ops ext3_volume_ops;
extern const export_operations ext3_export_ops;
extern "C" {
// The inode cache and the super operations (super.cpp).
inode *ext3_inode_mem_alloc(super_block *sb);
void ext3_inode_mem_free(inode *ino);
void ext3_inode_forget(inode *ino);
int ext3_volume_setup(super_block *sb, void *data, int silent);
int ext3_mount_bdev(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt);
void ext3_journal_params_apply(super_block *sb, journal *j);
journal *ext3_journal_inode_open(super_block *sb, unsigned long nr);
void ext3_journal_bdev_release(block_device *bdev);
void ext3_clear_journal_err(super_block *sb, ext3_super_block *es);
int ext3_super_mount_check(super_block *sb, ext3_super_block *es, int read_only);
void ext3_recovery_done_mark(super_block *sb, ext3_super_block *es);
void ext3_put_super(super_block *sb);
int ext3_volume_stat(dentry *d, kstatfs *buf);
int ext3_volume_sync(super_block *sb, int wait);
int ext3_volume_freeze(super_block *sb);
int ext3_volume_thaw(super_block *sb);
int ext3_remount(super_block *sb, int *flags, char *data);
int ext3_page_buffers_release(super_block *sb, page *p, gfp_t gfp);
inode *ext3_export_inode_get(super_block *sb, u64 ino, u32 generation);
dentry *ext3_handle_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type);
dentry *ext3_handle_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type);

// Files (file.cpp, fsync.cpp, ioctl.cpp).
int ext3_file_release(inode *ino, file *f);
int ext3_setattr(dentry *d, attr_change *attr);
int ext3_extent_map_report(inode *ino, void *report, u64 start, u64 len);
int ext3_file_fsync(file *f, dentry *d, int datasync);
long ext3_ioctl(file *f, unsigned cmd, unsigned long arg);
int ext3_change_inode_journal_flag(inode *ino, int on);

// Growth (resize.cpp).
int ext3_group_extend(super_block *sb, ext3_super_block *es, unsigned long n_blocks_count);
int ext3_group_add(super_block *sb, ext3_resize_group_input *input);
int verify_reserved_gdb(super_block *sb, buffer_head *primary);
void update_backups(super_block *sb, u32 blk, const void *data, unsigned size);
}

