// The ext3 inode: its on-disk record, the in-memory record around the VFS
// inode, loading and storing through the journal, the journal-access
// wrappers, and the mapping of file blocks through the block map.
#pragma once

#include <xumel/atomic.h>
#include <xumel/ext3_fs.h>
#include <xumel/jbd.h>
#include <xumel/mutex.h>
#include <xumel/rbtree.h>
#include <xumel/rwsem.h>

struct lookup_state;
struct writeback_request;
struct kiocb;
struct iovec;

#define EXT3_NDIR_BLOCKS 12
#define EXT3_IND_BLOCK 12
#define EXT3_DIND_BLOCK 13
#define EXT3_TIND_BLOCK 14
#define EXT3_N_BLOCKS 15

// The block map's slots from slot on holding first and the blocks after
// it, at most limit (ext2's and ext3's mapped runs): four slots a step
// while all four continue the run, then one at a time.
static __always_inline unsigned long ext3_map_run(const __le32 *slot, u32 first, unsigned long limit) {
    const __le32 *p = slot + 1, *end = slot + limit;
    u32 next = first + 1;
    for (unsigned long n = limit > 1 ? (limit - 1) / 4 : 0; n; n--, p += 4, next += 4)
        if ((le32_to_cpu(p[0]) ^ next) | (le32_to_cpu(p[1]) ^ (next + 1)) | (le32_to_cpu(p[2]) ^ (next + 2)) |
            (le32_to_cpu(p[3]) ^ (next + 3)))
            break;
    for (long n = end - p; n > 0 && le32_to_cpu(*p) == next; n--) {
        p++;
        next++;
    }
    return (unsigned long)(p - slot);
}

// The magic in front of in-inode extended attributes.
#define EXT3_XATTR_MAGIC 0xEA020000u

// The inode record, as on disk (little-endian).
struct ext3_disk_inode {
    __le16 i_mode;
    __le16 i_uid;
    __le32 i_size;
    __le32 i_atime;
    __le32 i_ctime;
    __le32 i_mtime;
    __le32 i_dtime;
    __le16 i_gid;
    __le16 i_links_count;
    __le32 i_blocks;
    __le32 i_flags;
    __le32 i_reserved1;
    __le32 i_block[EXT3_N_BLOCKS];
    __le32 i_generation;
    __le32 i_file_acl;
    __le32 i_size_high; // regular files; the directory word otherwise
    __le32 i_faddr;
    u8 i_frag;
    u8 i_fsize;
    __le16 i_pad1;
    __le16 i_uid_high;
    __le16 i_gid_high;
    __le32 i_reserved2;
    // Inodes larger than 128 bytes.
    __le16 i_extra_isize;
    __le16 i_pad2;
};
static_assert(__builtin_offsetof(ext3_disk_inode, i_block) == 40);
static_assert(__builtin_offsetof(ext3_disk_inode, i_generation) == 100);
static_assert(__builtin_offsetof(ext3_disk_inode, i_uid_high) == 120);
static_assert(__builtin_offsetof(ext3_disk_inode, i_extra_isize) == 128);

// Inode flags (the record's word at offset 32).
enum : u32 {
    EXT3_SECRM_FL = 0x00000001,
    EXT3_UNRM_FL = 0x00000002,
    EXT3_COMPR_FL = 0x00000004,
    EXT3_SYNC_FL = 0x00000008,
    EXT3_IMMUTABLE_FL = 0x00000010,
    EXT3_APPEND_FL = 0x00000020,
    EXT3_NODUMP_FL = 0x00000040,
    EXT3_NOATIME_FL = 0x00000080,
    EXT3_INDEX_FL = 0x00001000,
    EXT3_JOURNAL_DATA_FL = 0x00004000,
    EXT3_DIRSYNC_FL = 0x00010000,
    EXT3_TOPDIR_FL = 0x00020000,

    EXT3_FL_USER_VISIBLE = 0x0003DFFF,
    EXT3_FL_USER_MODIFIABLE = 0x000380FF,
    EXT3_FL_INHERITED = 0x0001C6CF,
    EXT3_REG_FLMASK = ~(u32)(EXT3_DIRSYNC_FL | EXT3_TOPDIR_FL),
    EXT3_OTHER_FLMASK = EXT3_NODUMP_FL | EXT3_NOATIME_FL,
};

// ext3_inode_mem::i_state.
enum : u32 {
    EXT3_STATE_JDATA = 0x1,
    EXT3_STATE_NEW = 0x2,
    EXT3_STATE_XATTR = 0x4,
    EXT3_STATE_FLUSH_ON_CLOSE = 0x8,
};

// A file's reservation window: blocks it fills next, in the volume's tree
// by start; end 0 when it holds none.
struct ext3_rsv_window {
    rb_tree_node rsv_node;
    u32 rsv_goal_size; // low 16 bits used; 0: no windows for this file
    u32 rsv_alloc_hit;
    u32 rsv_start;
    u32 rsv_end;
};
#define EXT3_DEFAULT_RESERVE_BLOCKS 8
#define EXT3_MAX_RESERVE_BLOCKS 1027

inline constexpr u32 EXT3_APPEND_NONE = ~0u;
// No window starts at the last of 2^32 blocks, which no volume has.
inline constexpr u32 EXT3_WINDOW_NONE = ~0u;

struct ext3_alloc_state {
    ext3_rsv_window rsv_window_node;
    u32 last_alloc_logical_block;
    u32 last_alloc_physical_block;
    // The indirect block whose slots hold the file's blocks from
    // append_base on, as the last allocation under one found it, its
    // buffer held by a reference of its own; null when none is kept. Set
    // and let go under the truncate mutex (by every cut of the map and the
    // last writer's close) or past the inode's last reference.
    buffer_head *append_bh;
    u32 append_base;
    // The file block after the last allocated one when that was spliced
    // under append_bh, kept, else EXT3_APPEND_NONE, which no file block is:
    // the one block an append maps; from append_base to append_end, the
    // file blocks past the kept block's slots.
    u32 append_next, append_end;
    // The block bitmap of the window's group as the appends last found
    // it, held by a reference of its own; null when none is kept. Set and
    // let go as append_bh is.
    buffer_head *bitmap_bh;
    // The group of the window that starts at win_start, the group's first
    // and last blocks, its descriptor and the descriptor's buffer, as the
    // last allocation in the window found them; win_start is
    // EXT3_WINDOW_NONE while none is kept. A block's group does not change
    // and the descriptors' buffers stay for the mount, so the window's start
    // alone tells whether they hold. The blocks from win_start to below
    // win_clear_below are past the group's bitmaps and inode table and
    // inside the volume (0: none known).
    u32 win_start, win_first, win_last, win_clear_below;
    unsigned win_group;
    ext3_group_desc *win_gdp;
    buffer_head *win_gdp_bh;
};

// The in-memory record of a cached ext3 inode.
struct ext3_inode_mem {
    __le32 i_data[EXT3_N_BLOCKS]; // disk byte order
    u32 i_flags;
    u32 i_file_acl;
    u32 i_dir_acl;
    u32 i_dtime; // also the next orphan
    u32 i_block_group;
    u32 i_state;
    ext3_alloc_state *i_alloc;
    // The inode-table block of the inode's record, held by a reference of
    // its own while the allocation state keeps an indirect block for
    // appends, so that each append's store finds it with no look-up; let
    // go with the indirect block.
    buffer_head *i_record_bh;
    u32 i_dir_start_lookup;
    anon_rwsem xattr_sem;
    list_head i_orphan;
    u64 i_disksize;
    u16 i_extra_isize;
    mutex truncate_mutex;
    atomic_t i_sync_tid;
    atomic_t i_datasync_tid;
    // Where the record lies, kept once found: the inode number it was
    // found for (0, no valid number, when none), its table block, offset and group.
    unsigned long i_loc_ino;
    u32 i_loc_block;
    u32 i_loc_offset;
    u32 i_loc_group;
    // A handle in which the record is stored once, at the end of a block
    // allocation or of a buffered write: a store asked for in it
    // meanwhile (marking the inode dirty, the splice) only sets pending.
    journal_handle *i_store_defer;
    bool i_store_pending;
    inode vfs_inode;
};

static inline ext3_inode_mem *EXT3_I(const inode *ino) { return container_of(ino, ext3_inode_mem, vfs_inode); }

// Where an inode's record lies: the inode-table block (one reference),
// the record's offset in it, and the group.
struct ext3_inode_location {
    buffer_head *bh;
    unsigned long offset;
    unsigned long block_group;
};

static inline ext3_disk_inode *ext3_raw_inode(const ext3_inode_location *loc) {
    return (ext3_disk_inode *)((u8 *)loc->bh->b_addr + loc->offset);
}

extern "C" {
// The in-memory record's one-time set-up.
void ext3_inode_mem_init_once(ext3_inode_mem *ei);

// Loading and storing (fs/ext3/inode.cpp).
int ext3_get_inode_loc(inode *ino, ext3_inode_location *loc);
int ext3_reserve_inode_write(journal_handle *handle, inode *ino, ext3_inode_location *loc);
int ext3_do_update_inode(journal_handle *handle, inode *ino, ext3_inode_location *loc);
int ext3_log_inode(journal_handle *handle, inode *ino);
// Defers the record's stores in handle until ext3_store_undefer, unless
// another handle defers them; true when this call took the deferral.
bool ext3_store_defer(journal_handle *handle, inode *ino);
// Ends the deferral in handle, if any: stores the record when a store was
// asked for meanwhile.
int ext3_store_undefer(journal_handle *handle, inode *ino);
void ext3_dirty_inode(inode *ino);
int ext3_inode_write_request(inode *ino, writeback_request *wbc);
inode *ext3_inode_load(super_block *sb, unsigned long ino);
void ext3_choose_page_ops(inode *ino);
int ext3_truncatable(inode *ino);
void *ext3_fast_symlink_follow(dentry *d, lookup_state *ls);
void ext3_flags_to_vfs(inode *ino);
void ext3_flags_from_vfs(ext3_inode_mem *ei);

// Journal access with the caller's label; a failure aborts the handle.
// The three every change takes are in line, with the journal's common
// cases.
static __always_inline int __ext3_journal_get_undo_access(const char *label, journal_handle *h, buffer_head *bh) {
    if (likely(journal_write_access_held<true>(h, bh)))
        return 0;
    int err = journal_get_undo_access(h, bh);
    if (unlikely(err))
        ext3_handle_abort_report(label, __func__, bh, h, err);
    return err;
}
static __always_inline int __ext3_journal_get_write_access(const char *label, journal_handle *h, buffer_head *bh) {
    if (likely(journal_write_access_held(h, bh)))
        return 0;
    int err = journal_get_write_access(h, bh);
    if (unlikely(err))
        ext3_handle_abort_report(label, __func__, bh, h, err);
    return err;
}
static __always_inline int __ext3_journal_dirty_metadata(const char *label, journal_handle *h, buffer_head *bh) {
    if (likely(journal_dirty_metadata_held(h, bh)))
        return 0;
    int err = journal_dirty_metadata(h, bh);
    if (unlikely(err))
        ext3_handle_abort_report(label, __func__, bh, h, err);
    return err;
}
int __ext3_journal_forget(const char *label, journal_handle *h, buffer_head *bh);
int __ext3_journal_revoke(const char *label, journal_handle *h, u32 block, buffer_head *bh);
int __ext3_journal_get_create_access(const char *label, journal_handle *h, buffer_head *bh);
int ext3_journal_dirty_data(journal_handle *h, buffer_head *bh);

// Blocks and reservation windows (fs/ext3/balloc.cpp).
buffer_head *read_block_bitmap(super_block *sb, unsigned group);
u32 ext3_new_blocks(journal_handle *handle, inode *ino, u32 goal, unsigned long *count, int *errp);
u32 ext3_new_block_one(journal_handle *handle, inode *ino, u32 goal, int *errp);
void ext3_free_blocks(journal_handle *handle, inode *ino, u32 block, unsigned long count);
void ext3_free_blocks_sb(journal_handle *handle, super_block *sb, u32 block, unsigned long count,
                         unsigned long *freed);
void ext3_alloc_info_init(inode *ino);
void ext3_rsv_window_drop(inode *ino);
void ext3_rsv_window_add(super_block *sb, ext3_rsv_window *rsv);
void ext3_rsv_window_map_dump(rb_tree_root *root, const char *label);
int ext3_free_blocks_available(ext3_volume *sbi);
int ext3_alloc_retry_check(super_block *sb, int *retries);

// Inode numbers (fs/ext3/ialloc.cpp).
buffer_head *read_inode_bitmap(super_block *sb, unsigned long group);
inode *ext3_new_inode(journal_handle *handle, inode *dir, int mode);
void ext3_free_inode(journal_handle *handle, inode *ino);
inode *ext3_orphan_get(super_block *sb, unsigned long ino);

// Extended attributes (fs/ext3/xattr.cpp).
void ext3_xattr_delete_inode(journal_handle *handle, inode *ino);

// Mapping file blocks through the block map (fs/ext3/inode.cpp).
int ext3_block_to_path(inode *ino, long block, int offsets[4], int *boundary);
int ext3_map_file_blocks(journal_handle *handle, inode *ino, u32 iblock, unsigned long maxblocks,
                         buffer_head *bh_result, int create);
int ext3_get_block(inode *ino, u64 iblock, buffer_head *bh_result, int create);
// The device buffer of a file block (none for a hole, *errp then 0 or
// the error); ext3_file_block_read also reads it (-EIO when it cannot).
buffer_head *ext3_getblk(journal_handle *handle, inode *ino, u32 block, int create, int *errp);
buffer_head *ext3_file_block_read(journal_handle *handle, inode *ino, u32 block, int create, int *errp);
}

// Write access to bh, change() and, where it answers true, the dirtying:
// in one hold of the buffer's state lock where the journal's common case
// allows (journal_change_held), else through the three steps. 0 or the
// journal's error; change runs once either way and must be always_inline.
template <typename F>
static __always_inline int ext3_journal_change(const char *label, journal_handle *h, buffer_head *bh, F change) {
    int err;
    const long done = journal_change_held<false>(h, bh, &err, [&](void *) __attribute__((always_inline)) {
        return change() ? 1l : 0l;
    });
    if (likely(done >= 0)) {
        if (unlikely(err))
            ext3_handle_abort_report(label, "__ext3_journal_dirty_metadata", bh, h, err);
        return err;
    }
    err = __ext3_journal_get_write_access(label, h, bh);
    if (unlikely(err) || !change())
        return err;
    return __ext3_journal_dirty_metadata(label, h, bh);
}

// Page operations and the data modes (fs/ext3/page.cpp).
extern "C" {
int ext3_page_write_credits(inode *ino);
int page_buffers_walk(journal_handle *handle, buffer_head *head, unsigned from, unsigned to, int *partial,
                      int (*fn)(journal_handle *, buffer_head *));
int do_journal_get_write_access(journal_handle *handle, buffer_head *bh);
int write_end_fn(journal_handle *handle, buffer_head *bh);
int ext3_page_buffer_dirty_data(journal_handle *handle, buffer_head *bh);
int ext3_ordered_writepage(page *p, writeback_request *wbc);
int ext3_writeback_writepage(page *p, writeback_request *wbc);
int ext3_journalled_writepage(page *p, writeback_request *wbc);
int ext3_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata);
int ext3_ordered_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                           void *fsdata);
int ext3_writeback_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                             void *fsdata);
int ext3_journalled_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                              void *fsdata);
int ext3_journalled_page_dirty(page *p);
int ext3_page_read(file *f, page *p);
int ext3_pages_read(file *f, address_space *mapping, list_head *pages, unsigned nr_pages);
u32 ext3_block_map_query(address_space *mapping, u32 block);
void ext3_page_invalidate(page *p, unsigned long offset);
int ext3_page_release(page *p, gfp_t gfp);
ssize_t ext3_direct_IO(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs);

// The orphan list (fs/ext3/orphan.cpp).
int ext3_orphan_add(journal_handle *handle, inode *ino);
int ext3_orphan_del(journal_handle *handle, inode *ino);
void ext3_orphan_cleanup(super_block *sb, ext3_super_block *es);

// Truncation and deletion (fs/ext3/truncate.cpp).
void ext3_truncate(inode *ino);
void ext3_delete_inode(inode *ino);
int ext3_truncate_credits(inode *ino);
journal_handle *start_transaction(inode *ino);
int ext3_truncate_extend_handle(journal_handle *h, inode *ino);
void ext3_truncate_restart_handle(journal_handle *h, inode *ino);
// Cutting the tree: runs of data pointers, one run, whole subtrees.
void ext3_free_data(journal_handle *h, inode *ino, buffer_head *parent, __le32 *first, __le32 *last);
void ext3_clear_blocks(journal_handle *h, inode *ino, buffer_head *parent, u32 first, unsigned long count,
                       __le32 *from, __le32 *to);
void ext3_free_branches(journal_handle *h, inode *ino, buffer_head *parent, __le32 *first, __le32 *last, int depth);
// Forgets or revokes a freed block's buffer (its reference consumed).
int ext3_forget(journal_handle *h, int is_metadata, inode *ino, buffer_head *bh, u32 block);
}

// The operation tables of files, directories, links and special inodes
// (fs/ext3/file.cpp, dir.cpp, namei.cpp).
extern const file_operations ext3_file_operations;
extern const inode_operations ext3_file_inode_operations;
extern const inode_operations ext3_symlink_inode_operations;
extern const inode_operations ext3_fast_symlink_inode_operations;
extern const file_operations ext3_dir_operations;
extern const inode_operations ext3_dir_inode_operations;
extern const inode_operations ext3_special_inode_operations;

// The three page-operation tables, by data mode.
extern const address_space_ops ext3_ordered_aops;
extern const address_space_ops ext3_writeback_aops;
extern const address_space_ops ext3_journalled_aops;
