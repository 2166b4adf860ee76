// What the ext3 files share: reading a volume's superblock, geometry and
// descriptor blocks at mount, and releasing them.
#pragma once

#include <xumel/bitops.h>
#include <xumel/ext3_fs.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/jbd_fast.h>
#include <xumel/sched.h>
#include <xumel/time.h>

// The record of sb, zeroed, with its group locks; 0 or -ENOMEM.
int ext3_volume_alloc(super_block *sb);
// Reads the superblock at sb_block (1024-byte units) into the record, in
// the volume's own block size; 0, or -EINVAL after saying why.
int ext3_super_read(super_block *sb, unsigned long sb_block, int silent);
// The record's geometry from the superblock read; 0 or -EINVAL.
int ext3_geometry_load(super_block *sb, int silent);
// The device block of descriptor block nr of the volume whose superblock
// is in block logic_sb_block.
u64 ext3_descriptor_block(super_block *sb, u64 logic_sb_block, unsigned long nr);
// Reads every descriptor block; 0, -ENOMEM or -EINVAL.
int ext3_descriptors_read(super_block *sb);
// Releases the descriptor and superblock buffers and frees the record.
void ext3_volume_free(super_block *sb);
// Says that the device holds no ext3 volume, unless silent.
void ext3_not_ext3(super_block *sb, int silent);

// Group group's descriptor in its loaded block; none when the group is
// past the count or its block is not loaded (ext3_get_group_desc says so).
// The place of inode nr's record, the index-th of its group's table, kept
// in its in-memory inode for ext3_get_inode_loc.
static inline void ext3_inode_loc_set(super_block *sb, ext3_inode_mem *ei, unsigned long nr, unsigned long group,
                                      unsigned long index, const ext3_group_desc *gdp) {
    unsigned long offset = index * (unsigned long)EXT3_SB(sb)->s_inode_size;
    ei->i_loc_block = le32_to_cpu(gdp->bg_inode_table) + (u32)(offset >> sb->s_blocksize_bits);
    ei->i_loc_offset = (u32)(offset & (sb->s_blocksize - 1));
    ei->i_loc_group = (u32)group;
    ei->i_loc_ino = nr;
}

static inline ext3_group_desc *ext3_group_desc_loaded(ext3_volume *sbi, unsigned group) {
    if (unlikely(group >= sbi->s_groups_count))
        return nullptr;
    unsigned long desc = group >> sbi->s_desc_per_block_bits;
    unsigned long offset = group & (sbi->s_desc_per_block - 1);
    if (unlikely(!sbi->s_group_desc || !sbi->s_group_desc[desc]))
        return nullptr;
    return (ext3_group_desc *)sbi->s_group_desc[desc]->b_addr + offset;
}

// ext3_get_group_desc in line for a loaded descriptor; the call reports
// the rest.
static __always_inline ext3_group_desc *ext3_group_desc_get(super_block *sb, unsigned group, buffer_head **bh) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_group_desc *gdp = ext3_group_desc_loaded(sbi, group);
    if (unlikely(!gdp))
        return ext3_get_group_desc(sb, group, bh);
    if (bh)
        *bh = sbi->s_group_desc[group >> sbi->s_desc_per_block_bits];
    return gdp;
}

// The sum of one count of the groups' descriptors (those not found left
// out), yielding the processor between groups when asked.
template <typename F> static inline u64 ext3_sum_groups(super_block *sb, F count, bool yield) {
    u64 sum = 0;
    for (unsigned g = 0; g < EXT3_SB(sb)->s_groups_count; g++) {
        ext3_group_desc *gdp = ext3_get_group_desc(sb, g, nullptr);
        if (gdp)
            sum += count(gdp);
        if (yield)
            cond_resched();
    }
    return sum;
}

// Group bitmaps and locks, shared by the block and inode allocators.

// Bit i of a little-endian map in 32-bit big-endian words.
static inline int ext3_le_bit(unsigned long i) { return (int)(i ^ 24); }
static inline bool ext3_map_test(const void *map, unsigned long i) { return ((const u8 *)map)[i >> 3] >> (i & 7) & 1; }
static inline bool ext3_map_test_set(void *map, unsigned long i) {
    return test_and_set_bit(ext3_le_bit(i), (volatile unsigned long *)map);
}
static inline bool ext3_map_test_clear(void *map, unsigned long i) {
    return test_and_clear_bit(ext3_le_bit(i), (volatile unsigned long *)map);
}
static inline unsigned long ext3_map_next_zero(const void *map, unsigned long size, unsigned long from) {
    return generic_find_next_zero_le_bit((const unsigned long *)map, size, from);
}
// The same, for a map whose leading words are mostly full (the inode
// bitmap searched from its start): a word of all ones has no clear bit in
// either byte order, so from a word's start whole words of ones below size
// are passed eight words a step, their AND tested, and then a word a step;
// the first word that is not all ones is searched in line, its lowest
// clear bit in the map's little-endian order.
static inline unsigned long ext3_map_next_zero_dense(const void *map, unsigned long size, unsigned long from) {
    if (!(from % 32)) {
        const u32 *w = (const u32 *)map, *p = w + from / 32;
        // The index made once, from where the scan stops.
        unsigned long n = from < size ? size / 32 - from / 32 : 0;
        for (const u32 *end8 = p + (n & ~7ul); p != end8; p += 8, n -= 8)
            if ((p[0] & p[1] & p[2] & p[3] & p[4] & p[5] & p[6] & p[7]) != ~0u)
                break;
        for (; n && *p == ~0u; n--)
            p++;
        if (n)
            return (unsigned long)(p - w) * 32 + (unsigned long)__builtin_ctz(~le32_to_cpu(*(const __le32 *)p));
        from = (unsigned long)(p - w) * 32;
    }
    return ext3_map_next_zero(map, size, from);
}
// The lock over a group's descriptor counts and bitmap bits.
static inline spinlock_t *ext3_group_lock(super_block *sb, unsigned long group) {
    return &EXT3_SB(sb)->s_blockgroup_lock->locks[group & (EXT3_GROUP_LOCKS - 1)].lock;
}

// get_seconds in line, for the times that writes, creates and unlinks store:
// the coarse wall clock's seconds, one word read.
static inline timespec ext3_now_seconds(void) { return {READ_ONCE(tk_wall_coarse.tv_sec), 0}; }

#include <xumel/ext3_fs_dx.h>

#include <xumel/ext3_xattr.h>

// One level of a path through the block map: the slot read, the pointer
// it held, and the indirect block holding the slot (none in the inode).
struct branch_step {
    __le32 *slot;
    __le32 key;
    buffer_head *bh;
};
// Reads the path of depth steps to offsets: the first step whose pointer
// is 0, or none when mapped whole; *err 0, -EAGAIN (the path changed) or
// -EIO (unreadable, or a pointer out of range).
branch_step *ext3_read_branch(inode *ino, int depth, const int *offsets, branch_step chain[4], int *err);
// Reports a block pointer outside the data area; true for such.
bool ext3_block_pointer_report(inode *ino, u32 block);
// The indirect block, the bitmap and the record's block kept for appends
// let go, as a cut of the map must before it frees blocks, and the last
// writer's close and the inode's end do; under the truncate mutex, or past
// the inode's last reference.
static inline void ext3_append_forget(inode *ino) {
    if (ext3_alloc_state *a = EXT3_I(ino)->i_alloc) {
        bh_keep(&a->append_bh, nullptr);
        a->append_next = EXT3_APPEND_NONE;
        bh_keep(&a->bitmap_bh, nullptr);
    }
    bh_keep(&EXT3_I(ino)->i_record_bh, nullptr);
}

static inline bool ext3_block_pointer_bad(inode *ino, u32 block) {
    ext3_super_block *es = EXT3_SB(ino->i_sb)->s_es;
    if (likely(block >= le32_to_cpu(es->s_first_data_block) && block < le32_to_cpu(es->s_blocks_count)))
        return false;
    return ext3_block_pointer_report(ino, block);
}

// A file block read without creating, as directories are: its path read
// to the pointer, with no run measured and no buffer mapped for it. The
// block's buffer, nullptr with *errp 0 for a hole, or with the map's error
// (-EIO, -EAGAIN for a path that changed under the read). A direct block's
// pointer is in the inode and a single-indirect one's in the block the
// inode names, read as ext3_read_branch reads it, in line; deeper ones
// take ext3_getblk_mapped_deep.
extern "C" buffer_head *ext3_getblk_mapped_deep(inode *ino, u32 block, int *errp);
// The block a path's last pointer names, none for a hole.
static __always_inline buffer_head *ext3_pointed_block(inode *ino, u32 nr, int *errp) {
    *errp = 0;
    if (!nr)
        return nullptr;
    buffer_head *bh = nullptr;
    if (ext3_block_pointer_bad(ino, nr) || !(bh = __getblk(ino->i_sb->s_bdev, nr, (unsigned)ino->i_sb->s_blocksize)))
        *errp = -EIO;
    return bh;
}
static __always_inline buffer_head *ext3_getblk_mapped(inode *ino, u32 block, int *errp) {
    super_block *sb = ino->i_sb;
    __le32 *data = EXT3_I(ino)->i_data;
    if (block < EXT3_NDIR_BLOCKS)
        return ext3_pointed_block(ino, le32_to_cpu(data[block]), errp);
    if (block - EXT3_NDIR_BLOCKS >= 1u << EXT3_SB(sb)->s_addr_per_block_bits)
        return ext3_getblk_mapped_deep(ino, block, errp);
    __le32 key = data[EXT3_IND_BLOCK];
    u32 ind = le32_to_cpu(key);
    if (!ind || ext3_block_pointer_bad(ino, ind)) {
        *errp = ind ? -EIO : 0;
        return nullptr;
    }
    buffer_head *ibh = __getblk(sb->s_bdev, ind, (unsigned)sb->s_blocksize);
    if (unlikely(ibh && !buffer_uptodate(ibh))) {
        brelse(ibh);
        ibh = sb_bread(sb->s_bdev, ind, (unsigned)sb->s_blocksize);
    }
    if (!ibh) {
        *errp = -EIO;
        return nullptr;
    }
    if (unlikely(data[EXT3_IND_BLOCK] != key)) {
        brelse(ibh);
        *errp = -EAGAIN;
        return nullptr;
    }
    u32 nr = le32_to_cpu(((__le32 *)ibh->b_addr)[block - EXT3_NDIR_BLOCKS]);
    brelse(ibh);
    return ext3_pointed_block(ino, nr, errp);
}

// Where a file's data goes: into the log, home before the commit, or
// home unordered.
static inline bool ext3_data_journalled(inode *ino) {
    return !S_ISREG(ino->i_mode) || (EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA ||
           (EXT3_I(ino)->i_flags & EXT3_JOURNAL_DATA_FL);
}
static inline bool ext3_data_ordered(inode *ino) {
    return !ext3_data_journalled(ino) &&
           (EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_ORDERED_DATA;
}
static inline bool ext3_data_writeback(inode *ino) {
    return !ext3_data_journalled(ino) &&
           (EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_WRITEBACK_DATA;
}
// The credits of a page's write handle on a volume of that block size,
// its data written home or journalled. A page's blocks are a power of
// two, so the direct blocks' remainder is a mask's.
static constexpr int ext3_page_credits_of(unsigned blocksize, bool jdata) {
    const int bpp = (int)(PAGE_SIZE / blocksize);
    const int indirects = (EXT3_NDIR_BLOCKS & (bpp - 1)) ? 5 : 3;
    return (jdata ? 3 : 2) * (bpp + indirects) + 2;
}

// A synchronous inode, or one on a synchronous volume.
static inline bool ext3_inode_sync(inode *ino) {
    return (ino->i_flags & S_SYNC) || (ino->i_sb->s_flags & MS_SYNCHRONOUS);
}

// One name of an attribute list: prefix, name and its NUL, stored when
// list has room; the bytes it takes.
size_t ext3_xattr_list_name(char *list, size_t list_size, const char *prefix, const char *name, size_t name_len);

extern "C" {
int ext3_check_descriptors(super_block *sb);
// ext3_new_blocks under the truncate mutex, the window's group bitmap
// found in the allocation state, which keeps it.
// The first block in the high word, the count allocated in the low.
u64 ext3_new_blocks_kept(journal_handle *handle, inode *ino, u32 goal, unsigned long asked, int *errp);
// ext3_orphan_del leaving the inode's own record unstored, for the
// caller's store in the same handle.
int ext3_orphan_del_unstored(journal_handle *handle, inode *ino);
// ext3_new_inode leaving the new record unstored, for the caller to store
// in the same handle (the store zeroes and fills it).
inode *ext3_new_inode_unstored(journal_handle *handle, inode *dir, int mode);
// ext3_journal_start_sb refusing a read-only volume or an aborted journal.
journal_handle *ext3_journal_start_refused(super_block *sb);
}

// ext3_journal_start_sb and ext3_handle_stop in line, for the paths that
// open a handle for each change.
static __always_inline journal_handle *ext3_start_in_line(super_block *sb, int credits) {
    journal *j = EXT3_SB(sb)->s_journal;
    if (unlikely((sb->s_flags & MS_RDONLY) || (j && (j->j_state_bits & JF_ABORTED))))
        return ext3_journal_start_refused(sb);
    return journal_start_in_line(j, credits);
}
// ext3_start_in_line that tells a failed start by *failed, set apart on
// each way out, so that the common case's caller tests no error pointer.
static __always_inline journal_handle *ext3_start_in_line_told(super_block *sb, int credits, bool *failed) {
    journal *j = EXT3_SB(sb)->s_journal;
    journal_handle *h;
    if (likely(!(sb->s_flags & MS_RDONLY) && j && !(j->j_state_bits & JF_ABORTED) && !current->journal_info &&
               (h = journal_handle_new(credits)))) {
        if (likely(!handle_attach_running(j, h, credits))) {
            *failed = false;
            return h;
        }
        h = journal_start_attach(j, h);
    } else {
        h = ext3_start_in_line(sb, credits);
    }
    *failed = IS_ERR(h);
    return h;
}

template <bool is_current = false>
static __always_inline int ext3_stop_in_line(const char *label, journal_handle *h) {
    // The handle is gone after the stop.
    super_block *sb = (super_block *)h->h_txn->t_owner->j_private;
    int err = h->h_err, rc = journal_stop_in_line<is_current>(h);
    // Both tested at once; the first error wins.
    if (likely(!(err | rc)))
        return 0;
    if (!err)
        err = rc;
    ext3_report_errno(sb, label, err);
    return err;
}

// A handle the inode's record store is deferred to is of the volume's
// journal: write begin starts it on the volume, and the map defers to the
// task's handle, whose journal a nested start asserts and whose accesses
// the map makes. It is sound when neither it nor the journal is aborted
// and the volume is writable.
static inline bool ext3_deferred_handle_sound(journal_handle *h, super_block *sb, journal *j) {
    // The read-only and the two abort bits tested together.
    return !((sb->s_flags & MS_RDONLY) | (j->j_state_bits & JF_ABORTED) | (h->h_flags & H_ABORTED));
}

// A sound handle: of this volume's journal, neither aborted, the volume
// writable.
static inline bool ext3_handle_sound_for(journal_handle *h, super_block *sb, journal *j) {
    // A handle's transaction always has its journal: a volume with none
    // fails the owner test.
    return h && h->h_txn->t_owner == j && ext3_deferred_handle_sound(h, sb, j);
}

// mark_inode_dirty in line where the task's sound handle defers the
// record's store and the inode is dirty already: the store noted as
// ext3_dirty_inode would, the state left as it is.
// task_handle: the task's handle, when the caller has it (not null).
static __always_inline void ext3_mark_dirty_in_line(inode *ino, journal_handle *task_handle = nullptr) {
    ext3_inode_mem *ei = EXT3_I(ino);
    journal_handle *h = task_handle ? task_handle : (journal_handle *)current->journal_info;
    if ((task_handle || h) && ei->i_store_defer == h &&
        ext3_deferred_handle_sound(h, ino->i_sb, EXT3_SB(ino->i_sb)->s_journal)) {
        ei->i_store_pending = true;
        // The state read after the note in program order, which is all the
        // one processor needs.
        barrier();
        if ((ino->i_state & I_DIRTY) == I_DIRTY)
            return;
    }
    mark_inode_dirty(ino);
}

// ext3_store_defer and ext3_store_undefer in line, for each written page.
static __always_inline bool ext3_store_defer_in_line(journal_handle *handle, inode *ino) {
    ext3_inode_mem *ei = EXT3_I(ino);
    if (ei->i_store_defer)
        return false;
    ei->i_store_defer = handle;
    ei->i_store_pending = false;
    return true;
}
// The deferral's end with the record's store made by Store.
template <int (*Store)(journal_handle *, inode *)>
static __always_inline int ext3_store_undefer_by(journal_handle *handle, inode *ino) {
    ext3_inode_mem *ei = EXT3_I(ino);
    if (ei->i_store_defer != handle)
        return 0;
    ei->i_store_defer = nullptr;
    if (!ei->i_store_pending)
        return 0;
    ei->i_store_pending = false;
    return Store(handle, ino);
}
static __always_inline int ext3_store_undefer_in_line(journal_handle *handle, inode *ino) {
    return ext3_store_undefer_by<ext3_log_inode>(handle, ino);
}
