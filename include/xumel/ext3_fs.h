// The ext2/ext3 on-disk volume layout (superblock, block-group descriptors,
// feature, state and option words, where descriptors and superblock copies
// lie) and the ext3 volume record with its mount options, error policy and
// the services the ext3 files share (fs/ext3/).
#pragma once

#include <xumel/buffer_head.h>
#include <xumel/byteorder.h>
#include <xumel/compiler.h>
#include <xumel/fs.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/rbtree.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct seq_file;
struct vfsmount;
struct journal;
struct journal_handle;
struct ext3_rsv_window;

#define EXT3_SUPER_MAGIC 0xEF53
#define EXT3_MIN_BLOCK_LOG_SIZE 10
#define EXT3_MIN_BLOCK_SIZE 1024
#define EXT3_MAX_BLOCK_SIZE 65536
// The largest block-size shift a superblock may carry (65536-byte blocks).
#define EXT3_MAX_BLOCK_SHIFT 6
#define EXT3_DESC_SIZE 32

// Reserved inodes.
#define EXT3_ROOT_INO 2
#define EXT3_RESIZE_INO 7
#define EXT3_JOURNAL_INO 8
#define EXT3_GOOD_OLD_FIRST_INO 11
#define EXT3_GOOD_OLD_INODE_SIZE 128

// Revision levels.
#define EXT3_GOOD_OLD_REV 0
#define EXT3_DYNAMIC_REV 1

// State bits (superblock offset 58, and the volume's mount state).
enum : u16 {
    EXT3_VALID_FS = 0x0001,
    EXT3_ERROR_FS = 0x0002,
    EXT3_ORPHAN_FS = 0x0004, // in memory only, while orphan cleanup runs
};

// Behaviour on errors (offset 60); any other value acts as remount-ro.
enum : u16 {
    EXT3_ERRORS_CONTINUE = 1,
    EXT3_ERRORS_RO = 2,
    EXT3_ERRORS_PANIC = 3,
};

// Feature words.
enum : u32 {
    EXT3_FEATURE_COMPAT_HAS_JOURNAL = 0x0004,
    EXT3_FEATURE_COMPAT_EXT_ATTR = 0x0008,
    EXT3_FEATURE_COMPAT_RESIZE_INODE = 0x0010,
    EXT3_FEATURE_COMPAT_DIR_INDEX = 0x0020,

    EXT3_FEATURE_INCOMPAT_FILETYPE = 0x0002,
    EXT3_FEATURE_INCOMPAT_RECOVER = 0x0004,
    EXT3_FEATURE_INCOMPAT_JOURNAL_DEV = 0x0008,
    EXT3_FEATURE_INCOMPAT_META_BG = 0x0010,

    EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x0001,
    EXT3_FEATURE_RO_COMPAT_LARGE_FILE = 0x0002,
    EXT3_FEATURE_RO_COMPAT_BTREE_DIR = 0x0004,

    EXT3_FEATURE_INCOMPAT_SUPP = 0x0016,
    EXT3_FEATURE_RO_COMPAT_SUPP = 0x0007,
};

// Default mount options (offset 256).
enum : u32 {
    EXT3_DEFM_DEBUG = 0x0001,
    EXT3_DEFM_BSDGROUPS = 0x0002,
    EXT3_DEFM_XATTR_USER = 0x0004,
    EXT3_DEFM_UID16 = 0x0010,
    EXT3_DEFM_JMODE = 0x0060,
    EXT3_DEFM_JMODE_DATA = 0x0020,
    EXT3_DEFM_JMODE_ORDERED = 0x0040,
    EXT3_DEFM_JMODE_WBACK = 0x0060,
};

// Miscellaneous flags (offset 352): how directory hashes treat name bytes.
enum : u32 {
    EXT3_FLAGS_SIGNED_HASH = 0x0001,
    EXT3_FLAGS_UNSIGNED_HASH = 0x0002,
};

// The superblock, as on disk (little-endian). Fields the system does not
// interpret are kept as found: it is always written back from its buffer.
struct ext3_super_block {
    __le32 s_inodes_count;
    __le32 s_blocks_count;
    __le32 s_r_blocks_count;
    __le32 s_free_blocks_count;
    __le32 s_free_inodes_count;
    __le32 s_first_data_block;
    __le32 s_log_block_size;
    __le32 s_log_frag_size;
    __le32 s_blocks_per_group;
    __le32 s_frags_per_group;
    __le32 s_inodes_per_group;
    __le32 s_mtime;
    __le32 s_wtime;
    __le16 s_mnt_count;
    __le16 s_max_mnt_count; // signed
    __le16 s_magic;
    __le16 s_state;
    __le16 s_errors;
    __le16 s_minor_rev_level;
    __le32 s_lastcheck;
    __le32 s_checkinterval;
    __le32 s_creator_os;
    __le32 s_rev_level;
    __le16 s_def_resuid;
    __le16 s_def_resgid;
    // Revision 1 from here.
    __le32 s_first_ino;
    __le16 s_inode_size;
    __le16 s_block_group_nr;
    __le32 s_feature_compat;
    __le32 s_feature_incompat;
    __le32 s_feature_ro_compat;
    u8 s_uuid[16];
    char s_volume_name[16];
    char s_last_mounted[64];
    __le32 s_algorithm_usage_bitmap;
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    __le16 s_reserved_gdt_blocks;
    u8 s_journal_uuid[16];
    __le32 s_journal_inum;
    __le32 s_journal_dev;
    __le32 s_last_orphan;
    __le32 s_hash_seed[4];
    u8 s_def_hash_version;
    u8 s_reserved_char_pad;
    __le16 s_reserved_word_pad;
    __le32 s_default_mount_opts;
    __le32 s_first_meta_bg;
    u8 s_reserved_264[88];
    __le32 s_flags;
    u8 s_reserved_356[668];
};
static_assert(sizeof(ext3_super_block) == 1024);
static_assert(__builtin_offsetof(ext3_super_block, s_magic) == 56);
static_assert(__builtin_offsetof(ext3_super_block, s_rev_level) == 76);
static_assert(__builtin_offsetof(ext3_super_block, s_feature_compat) == 92);
static_assert(__builtin_offsetof(ext3_super_block, s_uuid) == 104);
static_assert(__builtin_offsetof(ext3_super_block, s_reserved_gdt_blocks) == 206);
static_assert(__builtin_offsetof(ext3_super_block, s_journal_uuid) == 208);
static_assert(__builtin_offsetof(ext3_super_block, s_last_orphan) == 232);
static_assert(__builtin_offsetof(ext3_super_block, s_def_hash_version) == 252);
static_assert(__builtin_offsetof(ext3_super_block, s_default_mount_opts) == 256);
static_assert(__builtin_offsetof(ext3_super_block, s_first_meta_bg) == 260);
static_assert(__builtin_offsetof(ext3_super_block, s_flags) == 352);

// A block-group descriptor, as on disk.
struct ext3_group_desc {
    __le32 bg_block_bitmap;
    __le32 bg_inode_bitmap;
    __le32 bg_inode_table;
    __le16 bg_free_blocks_count;
    __le16 bg_free_inodes_count;
    __le16 bg_used_dirs_count;
    u8 bg_reserved[14];
};
static_assert(sizeof(ext3_group_desc) == EXT3_DESC_SIZE);

// A directory entry, as on disk; its name follows, not terminated.
struct ext3_dirent {
    __le32 inode; // 0: unused
    __le16 rec_len;
    u8 name_len;
    u8 file_type; // with the file-type feature, else 0
    char name[];
};
#define EXT3_NAME_LEN 255
// The space an entry with a name of len bytes needs.
#define EXT3_DIR_REC_LEN(len) (((len) + 8 + 3) & ~3)
#define EXT3_MAX_REC_LEN 65535

// File-type codes of directory entries.
enum : u8 {
    EXT3_FT_UNKNOWN = 0,
    EXT3_FT_REG_FILE = 1,
    EXT3_FT_DIR = 2,
    EXT3_FT_CHRDEV = 3,
    EXT3_FT_BLKDEV = 4,
    EXT3_FT_FIFO = 5,
    EXT3_FT_SOCK = 6,
    EXT3_FT_SYMLINK = 7,
    EXT3_FT_MAX = 8,
};

// A record length of 65536 (one entry over a 65536-byte block) is stored
// as 0xFFFF.
static inline unsigned ext3_rec_len_from_disk(__le16 dlen) {
    unsigned len = le16_to_cpu(dlen);
    return len == EXT3_MAX_REC_LEN ? 1u << 16 : len;
}

// The external journal's device number (offset 228): major in bits 8-19,
// the minor's low part in bits 0-7 and its high part in bits 20-31.
static inline unsigned ext3_journal_dev_major(u32 v) { return (v & 0xFFF00) >> 8; }
static inline unsigned ext3_journal_dev_minor(u32 v) { return (v & 0xFF) | ((v >> 12) & 0xFFF00); }

// Mount-option flags of the volume record.
enum : u32 {
    EXT3_MOUNT_OLDALLOC = 0x2,
    EXT3_MOUNT_GRPID = 0x4,
    EXT3_MOUNT_DEBUG = 0x8,
    EXT3_MOUNT_ERRORS_CONT = 0x10,
    EXT3_MOUNT_ERRORS_RO = 0x20,
    EXT3_MOUNT_ERRORS_PANIC = 0x40,
    EXT3_MOUNT_MINIX_DF = 0x80,
    EXT3_MOUNT_NOLOAD = 0x100,
    EXT3_MOUNT_ABORT = 0x200,
    EXT3_MOUNT_DATA_FLAGS = 0xC00,
    EXT3_MOUNT_JOURNAL_DATA = 0x400,
    EXT3_MOUNT_ORDERED_DATA = 0x800,
    EXT3_MOUNT_WRITEBACK_DATA = 0xC00,
    EXT3_MOUNT_UPDATE_JOURNAL = 0x1000,
    EXT3_MOUNT_NO_UID32 = 0x2000,
    EXT3_MOUNT_XATTR_USER = 0x4000,
    EXT3_MOUNT_POSIX_ACL = 0x8000, // never set
    EXT3_MOUNT_RESERVATION = 0x10000,
    EXT3_MOUNT_BARRIER = 0x20000,
    EXT3_MOUNT_NOBH = 0x40000,
    EXT3_MOUNT_DATA_ERR_ABORT = 0x400000,
};

// The group locks of a volume.
#define EXT3_GROUP_LOCKS 4
struct ext3_group_locks {
    struct {
        spinlock_t lock;
    } locks[EXT3_GROUP_LOCKS];
};

// The record of a mounted ext3 volume, hung from its super_block.
struct ext3_volume {
    unsigned long s_frag_size;
    unsigned long s_frags_per_block;
    unsigned long s_inodes_per_block;
    unsigned long s_frags_per_group;
    unsigned long s_blocks_per_group;
    unsigned long s_inodes_per_group;
    unsigned long s_itb_per_group;
    unsigned long s_gdb_count;
    unsigned long s_desc_per_block;
    unsigned long s_groups_count;
    unsigned long s_overhead_last;
    unsigned long s_blocks_last;
    buffer_head *s_sbh;
    ext3_super_block *s_es;
    buffer_head **s_group_desc;
    u32 s_mount_opt;
    unsigned long s_sb_block; // in 1024-byte units
    u32 s_resuid;
    u32 s_resgid;
    u16 s_mount_state;
    int s_addr_per_block_bits;
    int s_desc_per_block_bits;
    int s_page_credits[2]; // a page's write, its data home or journalled
    // A block's sectors as a shift, and 32 less it: a block count's
    // charge in sectors, in two words.
    u8 s_sector_shift, s_sector_shift_rest;
    int s_inode_size;
    int s_first_ino;
    spinlock_t s_next_gen_lock;
    u32 s_next_generation; // under s_next_gen_lock
    u32 s_hash_seed[4];
    int s_def_hash_version;
    int s_hash_unsigned;
    // Plain counters: one processor, and only tasks change them.
    s64 s_freeblocks_counter;
    s64 s_freeinodes_counter;
    s64 s_dirs_counter;
    ext3_group_locks *s_blockgroup_lock;
    spinlock_t s_rsv_window_lock;
    rb_tree_root s_rsv_window_root; // under s_rsv_window_lock
    journal *s_journal;
    list_head s_orphan; // under s_orphan_lock
    mutex s_orphan_lock;
    unsigned long s_commit_interval;
    block_device *s_journal_bdev;
    ext3_rsv_window *s_rsv_window_head; // the sentinel, start and end 0
};

static inline ext3_volume *EXT3_SB(const super_block *sb) { return (ext3_volume *)sb->s_fs_info; }
static inline bool ext3_test_opt(const super_block *sb, u32 opt) { return EXT3_SB(sb)->s_mount_opt & opt; }
static inline bool ext3_has_compat(const ext3_super_block *es, u32 f) { return le32_to_cpu(es->s_feature_compat) & f; }
static inline bool ext3_has_incompat(const ext3_super_block *es, u32 f) { return le32_to_cpu(es->s_feature_incompat) & f; }
static inline bool ext3_has_ro_compat(const ext3_super_block *es, u32 f) { return le32_to_cpu(es->s_feature_ro_compat) & f; }

extern "C" {
// Options, printing and the error policy (fs/ext3/super.cpp).
int ext3_options_parse(char *options, super_block *sb, unsigned long *inum, unsigned long *journal_devnum,
                       unsigned long *n_blocks_count, int is_remount);
int ext3_options_print(seq_file *m, vfsmount *mnt);
__printf(3, 4) void ext3_report_error(super_block *sb, const char *label, const char *fmt, ...);
__printf(3, 4) void ext3_report_warning(super_block *sb, const char *label, const char *fmt, ...);
__printf(3, 4) void ext3_report_abort(super_block *sb, const char *label, const char *fmt, ...);
void ext3_report_errno(super_block *sb, const char *label, int err);
void ext3_error_escalate(super_block *sb);
void ext3_handle_abort_report(const char *caller, const char *err_fn, buffer_head *bh, journal_handle *handle,
                              int err);
journal_handle *ext3_journal_start_sb(super_block *sb, int credits);
int ext3_handle_stop(const char *label, journal_handle *handle);
int ext3_volume_commit_force(super_block *sb);
const char *ext3_error_text(super_block *sb, int err, char nbuf[16]);
void ext3_update_dynamic_rev(super_block *sb);
int ext3_super_flush(super_block *sb, ext3_super_block *es);

// Directory entries (fs/ext3/dir.cpp).
__le16 ext3_rec_len_to_disk(unsigned len);
// The type readdir hands out for an entry's code.
unsigned char ext3_dirent_dtype(super_block *sb, u8 file_type);
// The code an entry of an inode of this mode carries.
u8 ext3_dirent_type_of_mode(super_block *sb, umode_t mode);
int ext3_dirent_check(const char *label, inode *dir, ext3_dirent *de, buffer_head *bh, unsigned long offset);

// Group descriptors and their copies (fs/ext3/balloc.cpp).
ext3_group_desc *ext3_get_group_desc(super_block *sb, unsigned group, buffer_head **bh);
int ext3_group_has_sb_copy(super_block *sb, unsigned group);
unsigned long ext3_group_desc_block_count(super_block *sb, unsigned group);
u64 ext3_sum_free_blocks(super_block *sb);
// fs/ext3/ialloc.cpp.
unsigned long ext3_sum_free_inodes(super_block *sb);
unsigned long ext3_sum_used_dirs(super_block *sb);
}
