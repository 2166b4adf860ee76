// The ext3 inode: finding its record in the inode table, loading it into
// the in-memory record, storing it back through the journal, the
// journal-access wrappers, and the walk of the block map from file blocks
// to volume blocks.
#include <xumel/bio.h>
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/writeback.h>

#include "../fs_internal.h"
#include "ext3_internal.h"
#include "inode_store_internal.h"


// Journal access.

static int journal_checked(const char *label, const char *own, journal_handle *h, buffer_head *bh, int err) {
    if (err)
        ext3_handle_abort_report(label, own, bh, h, err);
    return err;
}

EXPORT_KSYM(__ext3_journal_get_undo_access);

EXPORT_KSYM(__ext3_journal_get_write_access);

extern "C" int __ext3_journal_forget(const char *label, journal_handle *h, buffer_head *bh) {
    return journal_checked(label, __func__, h, bh, journal_forget(h, bh));
}
EXPORT_KSYM(__ext3_journal_forget);

extern "C" int __ext3_journal_revoke(const char *label, journal_handle *h, u32 block, buffer_head *bh) {
    return journal_checked(label, __func__, h, bh, journal_revoke(h, block, bh));
}
EXPORT_KSYM(__ext3_journal_revoke);

extern "C" int __ext3_journal_get_create_access(const char *label, journal_handle *h, buffer_head *bh) {
    return journal_checked(label, __func__, h, bh, journal_get_create_access(h, bh));
}
EXPORT_KSYM(__ext3_journal_get_create_access);

EXPORT_KSYM(__ext3_journal_dirty_metadata);

extern "C" int ext3_journal_dirty_data(journal_handle *h, buffer_head *bh) {
    return journal_checked("ext3_journal_dirty_data", "ext3_journal_dirty_data", h, bh, journal_dirty_data(h, bh));
}
EXPORT_KSYM(ext3_journal_dirty_data);

// Flags.

extern "C" void ext3_flags_to_vfs(inode *ino) {
    u32 fl = EXT3_I(ino)->i_flags;
    unsigned f = ino->i_flags;
    for (const auto &m : ext3_vfs_flags)
        f = (fl & m.ext3) ? f | m.vfs : f & ~m.vfs;
    ino->i_flags = f;
}
EXPORT_KSYM(ext3_flags_to_vfs);

extern "C" void ext3_flags_from_vfs(ext3_inode_mem *ei) { ext3_flags_from_vfs_in_line(ei); }
EXPORT_KSYM(ext3_flags_from_vfs);

// The record.

static bool inode_number_valid(super_block *sb, unsigned long nr) {
    ext3_volume *sbi = EXT3_SB(sb);
    if (nr == EXT3_ROOT_INO || nr == EXT3_RESIZE_INO || nr == EXT3_JOURNAL_INO)
        return true;
    return nr >= (unsigned long)sbi->s_first_ino && nr <= le32_to_cpu(sbi->s_es->s_inodes_count);
}

// Whether no other inode of the table block holding record nr is in use,
// by the group's inode bitmap when it is cached and up to date.
static bool table_block_unused(super_block *sb, ext3_group_desc *gdp, unsigned long nr) {
    ext3_volume *sbi = EXT3_SB(sb);
    buffer_head *bitmap = __find_get_block(sb->s_bdev, le32_to_cpu(gdp->bg_inode_bitmap), (unsigned)sb->s_blocksize);
    if (!bitmap)
        return false;
    bool unused = false;
    if (buffer_uptodate(bitmap)) {
        unsigned long per_block = sbi->s_inodes_per_block;
        unsigned long index = (nr - 1) % sbi->s_inodes_per_group;
        unsigned long first = index & ~(per_block - 1);
        const u8 *bits = (const u8 *)bitmap->b_addr;
        unused = true;
        for (unsigned long i = first; i < first + per_block && unused; i++)
            if (i != index && (bits[i >> 3] >> (i & 7) & 1))
                unused = false;
    }
    brelse(bitmap);
    return unused;
}

// Finds where the record of inode nr lies and keeps it in the inode.
static __noinline ext3_group_desc *inode_loc_find(inode *ino) {
    super_block *sb = ino->i_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_inode_mem *ei = EXT3_I(ino);
    unsigned long nr = ino->i_ino;
    if (!inode_number_valid(sb, nr))
        return nullptr;
    unsigned long group = (nr - 1) / sbi->s_inodes_per_group;
    ext3_group_desc *gdp = ext3_group_desc_loaded(sbi, (unsigned)group);
    if (unlikely(!gdp) && !(gdp = ext3_get_group_desc(sb, (unsigned)group, nullptr)))
        return nullptr;
    ext3_inode_loc_set(sb, ei, nr, group, (nr - 1) % sbi->s_inodes_per_group, gdp);
    return gdp;
}

static __always_inline int get_inode_loc(inode *ino, ext3_inode_location *loc, bool in_mem) {
    super_block *sb = ino->i_sb;
    ext3_inode_mem *ei = EXT3_I(ino);
    unsigned long nr = ino->i_ino;
    ext3_group_desc *gdp = nullptr;
    loc->bh = nullptr;
    // An inode's number, and so its record's place, does not change.
    if (unlikely(ei->i_loc_ino != nr || !nr) && !(gdp = inode_loc_find(ino)))
        return -EIO;
    unsigned long block = ei->i_loc_block;
    loc->block_group = ei->i_loc_group;
    loc->offset = ei->i_loc_offset;

    buffer_head *bh = __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bh)
        goto unreadable;
    if (!buffer_uptodate(bh)) {
        if (!gdp && !(gdp = ext3_get_group_desc(sb, ei->i_loc_group, nullptr))) {
            brelse(bh);
            return -EIO;
        }
        lock_buffer(bh);
        // A block whose write failed still holds the newest data.
        if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
            set_buffer_uptodate(bh);
        if (buffer_uptodate(bh)) {
            unlock_buffer(bh);
        } else if (in_mem && table_block_unused(sb, gdp, nr)) {
            memset(bh->b_addr, 0, bh->b_size);
            set_buffer_uptodate(bh);
            unlock_buffer(bh);
        } else {
            if (bh_submit_read(bh)) {
                brelse(bh);
                goto unreadable;
            }
        }
    }
    loc->bh = bh;
    return 0;
unreadable:
    ext3_report_error(sb, "ext3_get_inode_loc", "unable to read inode block - inode=%lu, block=%lu", nr, block);
    return -EIO;
}

extern "C" int ext3_get_inode_loc(inode *ino, ext3_inode_location *loc) {
    return get_inode_loc(ino, loc, !(EXT3_I(ino)->i_state & EXT3_STATE_XATTR));
}
EXPORT_KSYM(ext3_get_inode_loc);

// The transaction an inode loaded now was last logged in, at the latest.
static u32 journal_current_tid(journal *j) {
    spin_lock(&j->j_state_lock);
    u32 tid = j->j_open_txn ? j->j_open_txn->t_seq : j->j_closing_txn ? j->j_closing_txn->t_seq : j->j_done_tid;
    spin_unlock(&j->j_state_lock);
    return tid;
}

extern "C" void *ext3_fast_symlink_follow(dentry *d, lookup_state *ls) {
    ls->saved_names[ls->depth] = (char *)EXT3_I(d->d_inode)->i_data;
    return nullptr;
}
EXPORT_KSYM(ext3_fast_symlink_follow);

static bool fast_symlink(inode *ino) {
    u64 ea_blocks = EXT3_I(ino)->i_file_acl ? ino->i_sb->s_blocksize >> 9 : 0;
    return S_ISLNK(ino->i_mode) && ino->i_blocks == ea_blocks;
}

static dev_t decode_device(const __le32 *data) {
    if (data[0]) {
        u32 v = le32_to_cpu(data[0]);
        return MKDEV((v >> 8) & 0xff, v & 0xff);
    }
    return new_decode_dev(le32_to_cpu(data[1]));
}

extern "C" inode *ext3_inode_load(super_block *sb, unsigned long nr) {
    inode *ino = iget_locked(sb, nr);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    if (!(ino->i_state & I_NEW))
        return ino;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_inode_mem *ei = EXT3_I(ino);
    ext3_inode_location loc;
    ei->i_alloc = nullptr;
    ei->i_record_bh = nullptr;
    int err = get_inode_loc(ino, &loc, false);
    if (err) {
        iget_failed(ino);
        return (inode *)ERR_PTR(err);
    }
    ext3_disk_inode *raw = ext3_raw_inode(&loc);
    ino->i_mode = le16_to_cpu(raw->i_mode);
    ino->i_uid = le16_to_cpu(raw->i_uid);
    ino->i_gid = le16_to_cpu(raw->i_gid);
    if (!ext3_test_opt(sb, EXT3_MOUNT_NO_UID32)) {
        ino->i_uid |= (u32)le16_to_cpu(raw->i_uid_high) << 16;
        ino->i_gid |= (u32)le16_to_cpu(raw->i_gid_high) << 16;
    }
    ino->i_nlink = le16_to_cpu(raw->i_links_count);
    ino->i_size = le32_to_cpu(raw->i_size);
    ino->i_atime = {(s32)le32_to_cpu(raw->i_atime), 0};
    ino->i_ctime = {(s32)le32_to_cpu(raw->i_ctime), 0};
    ino->i_mtime = {(s32)le32_to_cpu(raw->i_mtime), 0};
    ei->i_state = 0;
    ei->i_dir_start_lookup = 0;
    ei->i_dtime = le32_to_cpu(raw->i_dtime);
    if (ino->i_nlink == 0 && (ino->i_mode == 0 || !(sbi->s_mount_state & EXT3_ORPHAN_FS))) {
        err = -ESTALE; // deleted
        goto bad;
    }
    ino->i_blocks = le32_to_cpu(raw->i_blocks);
    ei->i_flags = le32_to_cpu(raw->i_flags);
    ei->i_file_acl = le32_to_cpu(raw->i_file_acl);
    ei->i_dir_acl = 0;
    if (S_ISREG(ino->i_mode))
        ino->i_size |= (u64)le32_to_cpu(raw->i_size_high) << 32;
    else
        ei->i_dir_acl = le32_to_cpu(raw->i_size_high);
    ei->i_disksize = (u64)ino->i_size;
    ino->i_generation = le32_to_cpu(raw->i_generation);
    ei->i_block_group = (u32)loc.block_group;
    memcpy(ei->i_data, raw->i_block, sizeof(ei->i_data));
    INIT_LIST_HEAD(&ei->i_orphan);
    if (sbi->s_journal) {
        u32 tid = journal_current_tid(sbi->s_journal);
        atomic_set(&ei->i_sync_tid, (int)tid);
        atomic_set(&ei->i_datasync_tid, (int)tid);
    }
    ei->i_extra_isize = 0;
    if (nr > (unsigned long)sbi->s_first_ino && sbi->s_inode_size > EXT3_GOOD_OLD_INODE_SIZE) {
        unsigned extra = le16_to_cpu(raw->i_extra_isize);
        // The attribute magic behind the fixed part must lie inside the
        // record, and the fixed part keeps to whole words.
        if ((extra & 3) || EXT3_GOOD_OLD_INODE_SIZE + extra + 4 > (unsigned)sbi->s_inode_size) {
            ext3_report_error(sb, "ext3_inode_load", "bad extra_isize %u - inode=%lu", extra, nr);
            err = -EIO;
            goto bad;
        }
        if (extra == 0) {
            extra = 4;
        } else {
            __le32 magic;
            memcpy(&magic, (u8 *)raw + EXT3_GOOD_OLD_INODE_SIZE + extra, 4);
            if (le32_to_cpu(magic) == EXT3_XATTR_MAGIC)
                ei->i_state |= EXT3_STATE_XATTR;
        }
        ei->i_extra_isize = (u16)extra;
    }

    if (S_ISREG(ino->i_mode)) {
        ino->i_op = &ext3_file_inode_operations;
        ino->i_fop = &ext3_file_operations;
        ext3_choose_page_ops(ino);
    } else if (S_ISDIR(ino->i_mode)) {
        ino->i_op = &ext3_dir_inode_operations;
        ino->i_fop = &ext3_dir_operations;
    } else if (S_ISLNK(ino->i_mode)) {
        if (fast_symlink(ino)) {
            ino->i_op = &ext3_fast_symlink_inode_operations;
            u64 end = min((u64)ino->i_size, (u64)sizeof(ei->i_data) - 1);
            ((char *)ei->i_data)[end] = 0;
        } else {
            ino->i_op = &ext3_symlink_inode_operations;
            ext3_choose_page_ops(ino);
        }
    } else {
        ino->i_op = &ext3_special_inode_operations;
        init_special_inode(ino, ino->i_mode, decode_device(raw->i_block));
    }
    brelse(loc.bh);
    ext3_flags_to_vfs(ino);
    unlock_new_inode(ino);
    return ino;
bad:
    brelse(loc.bh);
    iget_failed(ino);
    return (inode *)ERR_PTR(err);
}
EXPORT_KSYM(ext3_inode_load);

extern "C" int ext3_set_large_file(journal_handle *handle, super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    int err = __ext3_journal_get_write_access("ext3_do_update_inode", handle, sbi->s_sbh);
    if (err)
        return err;
    ext3_update_dynamic_rev(sb);
    sbi->s_es->s_feature_ro_compat =
        cpu_to_le32(le32_to_cpu(sbi->s_es->s_feature_ro_compat) | EXT3_FEATURE_RO_COMPAT_LARGE_FILE);
    handle->h_flags |= H_SYNC;
    return __ext3_journal_dirty_metadata("ext3_do_update_inode", handle, sbi->s_sbh);
}


extern "C" int ext3_do_update_inode(journal_handle *handle, inode *ino, ext3_inode_location *loc) {
    return ext3_do_update_inode_in_line(handle, ino, loc);
}
EXPORT_KSYM(ext3_do_update_inode);

extern "C" int ext3_reserve_inode_write(journal_handle *handle, inode *ino, ext3_inode_location *loc) {
    return ext3_reserve_inode_write_in_line(handle, ino, loc);
}
EXPORT_KSYM(ext3_reserve_inode_write);

extern "C" int ext3_log_inode(journal_handle *handle, inode *ino) { return ext3_log_inode_in_line(handle, ino); }
EXPORT_KSYM(ext3_log_inode);

extern "C" bool ext3_store_defer(journal_handle *handle, inode *ino) { return ext3_store_defer_in_line(handle, ino); }
EXPORT_KSYM(ext3_store_defer);

extern "C" int ext3_store_undefer(journal_handle *handle, inode *ino) {
    return ext3_store_undefer_in_line(handle, ino);
}
EXPORT_KSYM(ext3_store_undefer);

static __noinline void dirty_inode_log(inode *ino, journal_handle *current_handle, super_block *sb, journal *j) {
    // Inside a sound handle of this volume's journal the nested start and
    // stop would only count a reference: the record is logged in it, and
    // an error the stop would report is reported.
    if (ext3_handle_sound_for(current_handle, sb, j)) {
        if (EXT3_I(ino)->i_store_defer == current_handle) {
            EXT3_I(ino)->i_store_pending = true;
            return;
        }
        ext3_log_inode(current_handle, ino);
        int err = current_handle->h_err;
        if (!err && ((current_handle->h_flags & H_ABORTED) || (j->j_state_bits & JF_ABORTED)))
            err = -EIO;
        if (unlikely(err))
            ext3_report_errno(sb, "ext3_dirty_inode", err);
        return;
    }
    journal_handle *handle = ext3_journal_start_sb(ino->i_sb, 2);
    if (IS_ERR(handle))
        return;
    if (current_handle && current_handle->h_txn != handle->h_txn) {
        printk(KERN_EMERG "%s: transactions do not match!\n", "ext3_dirty_inode");
    } else {
        ext3_log_inode(handle, ino);
    }
    ext3_handle_stop("ext3_dirty_inode", handle);
}

extern "C" void ext3_dirty_inode(inode *ino) {
    journal_handle *current_handle = (journal_handle *)current->journal_info;
    super_block *sb = ino->i_sb;
    journal *j = EXT3_SB(sb)->s_journal;
    // A sound handle that defers the record's store only notes it.
    if (current_handle && EXT3_I(ino)->i_store_defer == current_handle && ext3_handle_sound_for(current_handle, sb, j)) {
        EXT3_I(ino)->i_store_pending = true;
        return;
    }
    dirty_inode_log(ino, current_handle, sb, j);
}
EXPORT_KSYM(ext3_dirty_inode);

extern "C" int ext3_inode_write_request(inode *ino, writeback_request *wbc) {
    if (current->flags & PF_MEMALLOC)
        return 0;
    if (current->journal_info) {
        dump_stack();
        return -EIO;
    }
    if (wbc->sync_mode != WB_SYNC_ALL)
        return 0;
    return ext3_volume_commit_force(ino->i_sb);
}
EXPORT_KSYM(ext3_inode_write_request);

extern "C" void ext3_choose_page_ops(inode *ino) {
    const address_space_ops *ops = &ext3_journalled_aops;
    if (S_ISREG(ino->i_mode) && !(EXT3_I(ino)->i_flags & EXT3_JOURNAL_DATA_FL)) {
        switch (EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) {
        case EXT3_MOUNT_ORDERED_DATA: ops = &ext3_ordered_aops; break;
        case EXT3_MOUNT_WRITEBACK_DATA: ops = &ext3_writeback_aops; break;
        }
    }
    ino->i_mapping->a_ops = ops;
}
EXPORT_KSYM(ext3_choose_page_ops);

extern "C" int ext3_truncatable(inode *ino) {
    if (IS_APPEND(ino) || IS_IMMUTABLE(ino))
        return 0;
    if (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode))
        return 1;
    if (S_ISLNK(ino->i_mode))
        return !fast_symlink(ino);
    return 0;
}
EXPORT_KSYM(ext3_truncatable);

// The block map.

extern "C" int ext3_block_to_path(inode *ino, long block, int offsets[4], int *boundary) {
    int ptrs_bits = EXT3_SB(ino->i_sb)->s_addr_per_block_bits;
    long ptrs = 1l << ptrs_bits;
    long final = 0;
    int n = 0;
    if (block < 0) {
        ext3_report_warning(ino->i_sb, "ext3_block_to_path", "block < 0");
        return 0;
    }
    // A long is a word here: a block below 2^31, and a block of at most
    // 64 KiB has at most 2^14 pointers, so the levels' sizes fit a word.
    static_assert(sizeof(long) == sizeof(u32), "a block number is a word");
    u32 i = (u32)block;
    if (i < EXT3_NDIR_BLOCKS) {
        offsets[n++] = (int)i;
        final = EXT3_NDIR_BLOCKS;
    } else if ((i -= EXT3_NDIR_BLOCKS) < (u32)ptrs) {
        offsets[n++] = EXT3_IND_BLOCK;
        offsets[n++] = (int)i;
        final = ptrs;
    } else if ((i -= (u32)ptrs) < (1u << (2 * ptrs_bits))) {
        offsets[n++] = EXT3_DIND_BLOCK;
        offsets[n++] = (int)(i >> ptrs_bits);
        offsets[n++] = (int)(i & (ptrs - 1));
        final = ptrs;
    } else if (((i -= 1u << (2 * ptrs_bits)) >> (2 * ptrs_bits)) < (u32)ptrs) {
        offsets[n++] = EXT3_TIND_BLOCK;
        offsets[n++] = (int)(i >> (2 * ptrs_bits));
        offsets[n++] = (int)((i >> ptrs_bits) & (ptrs - 1));
        offsets[n++] = (int)(i & (ptrs - 1));
        final = ptrs;
    } else {
        ext3_report_warning(ino->i_sb, "ext3_block_to_path", "block > big");
        return 0;
    }
    if (boundary)
        *boundary = (int)(final - 1 - (offsets[n - 1] & (final - 1)));
    return n;
}
EXPORT_KSYM(ext3_block_to_path);

static bool path_verifies(branch_step *from, branch_step *to) {
    while (from <= to && from->key == *from->slot)
        from++;
    return from > to;
}

// A pointer that leaves the data area would alias the volume's own
// structures or lie past its end.
bool ext3_block_pointer_report(inode *ino, u32 block) {
    ext3_report_error(ino->i_sb, "ext3_read_branch", "block pointer out of range - inode=%lu, block=%lu", ino->i_ino,
                      (unsigned long)block);
    return true;
}

// The path's first n steps each still holding its key, with no loop.
template <int n> static __always_inline bool path_holds(const branch_step *chain) {
    if constexpr (n == 0)
        return true;
    else
        return path_holds<n - 1>(chain) && chain[n - 1].key == *chain[n - 1].slot;
}

// The whole path of depth steps holding its keys.
static __always_inline bool path_holds_all(const branch_step *chain, int depth) {
    switch (depth) {
    case 1: return path_holds<1>(chain);
    case 2: return path_holds<2>(chain);
    case 3: return path_holds<3>(chain);
    default: return path_holds<4>(chain);
    }
}

// The volume's data area, read once for a walk: a pointer outside it is
// ext3_block_pointer_bad's, tested by one unsigned compare.
struct data_area {
    u32 first, span;
    explicit data_area(inode *ino) {
        const ext3_super_block *es = EXT3_SB(ino->i_sb)->s_es;
        first = le32_to_cpu(es->s_first_data_block);
        span = le32_to_cpu(es->s_blocks_count) - first;
    }
    bool bad(inode *ino, u32 block) const {
        if (likely(block - first < span))
            return false;
        return ext3_block_pointer_report(ino, block);
    }
};

// The walk from step level - 1, whose key is read, down to the last of
// depth steps; as read_branch answers.
template <int level, int depth>
static __always_inline branch_step *read_levels(inode *ino, const int *offsets, branch_step *chain, int *err,
                                                const data_area &area) {
    if constexpr (level == depth) {
        return nullptr;
    } else {
        super_block *sb = ino->i_sb;
        branch_step *p = chain + level - 1;
        // Found up to date, the block needs no read: __bread only for one
        // that is not.
        buffer_head *bh = __getblk(sb->s_bdev, le32_to_cpu(p->key), (unsigned)sb->s_blocksize);
        if (unlikely(bh && !buffer_uptodate(bh))) {
            brelse(bh);
            bh = sb_bread(sb->s_bdev, le32_to_cpu(p->key), (unsigned)sb->s_blocksize);
        }
        if (!bh) {
            *err = -EIO;
            return p;
        }
        if (!path_holds<level>(chain)) {
            brelse(bh);
            *err = -EAGAIN;
            return p;
        }
        p++;
        p->slot = (__le32 *)bh->b_addr + offsets[level];
        p->key = *p->slot;
        p->bh = bh;
        if (!p->key)
            return p;
        if (area.bad(ino, le32_to_cpu(p->key))) {
            *err = -EIO;
            return p;
        }
        return read_levels<level + 1, depth>(ino, offsets, chain, err, area);
    }
}

// The first step of the path whose pointer is 0, or none when it is
// mapped whole; *err 0, -EAGAIN (the path changed) or -EIO.
template <int depth>
static __always_inline branch_step *read_branch(inode *ino, const int *offsets, branch_step chain[4], int *err) {
    branch_step *p = chain;
    *err = 0;
    p->slot = EXT3_I(ino)->i_data + offsets[0];
    p->key = *p->slot;
    p->bh = nullptr;
    if (!p->key)
        return p;
    const data_area area(ino);
    if (area.bad(ino, le32_to_cpu(p->key))) {
        *err = -EIO;
        return p;
    }
    return read_levels<1, depth>(ino, offsets, chain, err, area);
}

branch_step *ext3_read_branch(inode *ino, int depth, const int *offsets, branch_step chain[4], int *err) {
    switch (depth) {
    case 1: return read_branch<1>(ino, offsets, chain, err);
    case 2: return read_branch<2>(ino, offsets, chain, err);
    case 3: return read_branch<3>(ino, offsets, chain, err);
    default: return read_branch<4>(ino, offsets, chain, err);
    }
}

static void release_path(branch_step *chain, branch_step *last) {
    for (branch_step *p = last; p > chain; p--)
        brelse(p->bh);
}

// The goal for the block behind the last allocated, else near the hole.
static u32 find_goal(inode *ino, u32 block, branch_step *partial) {
    ext3_inode_mem *ei = EXT3_I(ino);
    ext3_alloc_state *a = ei->i_alloc;
    if (a && block == a->last_alloc_logical_block + 1 && a->last_alloc_physical_block)
        return a->last_alloc_physical_block + 1;
    __le32 *start = partial->bh ? (__le32 *)partial->bh->b_addr : ei->i_data;
    for (__le32 *p = partial->slot - 1; p >= start; p--)
        if (*p)
            return le32_to_cpu(*p);
    if (partial->bh)
        return (u32)partial->bh->b_blocknr;
    // Unrelated writers spread over the group by task.
    ext3_volume *sbi = EXT3_SB(ino->i_sb);
    u32 first = (u32)(ei->i_block_group * sbi->s_blocks_per_group + le32_to_cpu(sbi->s_es->s_first_data_block));
    return first + (u32)((current->pid % 16) * (sbi->s_blocks_per_group / 16));
}

static unsigned long blocks_to_allocate(branch_step *partial, int indirect, unsigned long max, int boundary) {
    if (indirect > 0)
        return min(max, (unsigned long)boundary + 1);
    unsigned long limit = min(max, (unsigned long)boundary + 1);
    if (limit <= 1)
        return 1;
    const __le32 *p = partial->slot + 1, *end = partial->slot + limit;
    // Four slots a step while all four are empty, then one at a time.
    for (unsigned long n = (limit - 1) / 4; n && !(p[0] | p[1] | p[2] | p[3]); n--)
        p += 4;
    while (p < end && !*p)
        p++;
    return (unsigned long)(p - partial->slot);
}

// The indirect blocks first, then a run of data blocks behind them, in as
// few requests as the allocator allows; the data run's length or 0.
static unsigned long alloc_blocks(journal_handle *handle, inode *ino, u32 goal, int indirect, unsigned long blks,
                                  u32 new_blocks[4], int *err) {
    unsigned long target = blks + (unsigned long)indirect, count = 0;
    int index = 0;
    u32 current_block = 0;
    for (;;) {
        count = target;
        current_block = ext3_new_blocks(handle, ino, goal, &count, err);
        if (*err)
            goto failed;
        target -= count;
        while (index < indirect && count) {
            new_blocks[index++] = current_block++;
            count--;
        }
        if (count > 0)
            break;
    }
    new_blocks[index] = current_block;
    return count;
failed:
    for (int i = 0; i < index; i++)
        ext3_free_blocks(handle, ino, new_blocks[i], 1);
    return 0;
}

static int alloc_branch(journal_handle *handle, inode *ino, int indirect, unsigned long *blks, u32 goal,
                        const int *offsets, branch_step *branch) {
    super_block *sb = ino->i_sb;
    u32 new_blocks[4] = {};
    int err = 0, n = 1;
    unsigned long num = alloc_blocks(handle, ino, goal, indirect, *blks, new_blocks, &err);
    if (err)
        return err;
    branch[0].key = cpu_to_le32(new_blocks[0]);
    for (; n <= indirect; n++) {
        buffer_head *bh = __getblk(sb->s_bdev, new_blocks[n - 1], (unsigned)sb->s_blocksize);
        if (!bh) {
            err = -EIO;
            goto failed;
        }
        branch[n].bh = bh;
        lock_buffer(bh);
        err = __ext3_journal_get_create_access("ext3_alloc_branch", handle, bh);
        if (err) {
            unlock_buffer(bh);
            goto failed;
        }
        memset(bh->b_addr, 0, bh->b_size);
        branch[n].slot = (__le32 *)bh->b_addr + offsets[n];
        branch[n].key = cpu_to_le32(new_blocks[n]);
        *branch[n].slot = branch[n].key;
        if (n == indirect) {
            __le32 *slot = branch[n].slot;
            u32 key = new_blocks[n];
            for (unsigned long i = 1; i < num; i++)
                slot[i] = cpu_to_le32(key + (u32)i);
        }
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        err = __ext3_journal_dirty_metadata("ext3_alloc_branch", handle, bh);
        if (err) {
            n++;
            goto failed;
        }
    }
    *blks = num;
    return 0;
failed:
    // Nothing was linked into the tree: give every block back.
    for (int i = 1; i < n && i <= indirect; i++) {
        if (branch[i].bh)
            __ext3_journal_forget("ext3_alloc_branch", handle, branch[i].bh);
        branch[i].bh = nullptr;
    }
    for (int i = 0; i < indirect; i++)
        ext3_free_blocks(handle, ino, new_blocks[i], 1);
    ext3_free_blocks(handle, ino, new_blocks[indirect], num);
    return err;
}

// The pointers after the first of a run of blks new data blocks from
// key, stored behind slot.
static __noinline void splice_run(__le32 *slot, u32 key, unsigned long blks) {
    __le32 *p = slot + 1;
    u32 v = key + 1;
    // Four pointers a step.
    for (unsigned long n = (blks - 1) / 4; n; n--, p += 4, v += 4) {
        p[0] = cpu_to_le32(v);
        p[1] = cpu_to_le32(v + 1);
        p[2] = cpu_to_le32(v + 2);
        p[3] = cpu_to_le32(v + 3);
    }
    for (; p < slot + blks; p++, v++)
        *p = cpu_to_le32(v);
}

// *slot = cpu_to_le32(v) by one byte-reversed store, which the compiler
// does not make when the swap and the store fall in different blocks.
static __always_inline void le32_store_rev(__le32 *slot, u32 v) {
    __asm__("stwbrx %1,0,%2" : "=m"(*slot) : "r"(v), "r"(slot));
}

// a: the inode's allocation state, or null for none.
static __always_inline int splice_branch(journal_handle *handle, inode *ino, u32 block, branch_step *where,
                                         int indirect, unsigned long blks, ext3_alloc_state *a) {
    ext3_inode_mem *ei = EXT3_I(ino);
    int err = 0;
    bool stored = false;
    auto store = [&]() __attribute__((always_inline)) {
        // By one byte-reversed store from the block's number.
        le32_store_rev(where->slot, le32_to_cpu(where->key));
        if (indirect == 0 && blks > 1)
            splice_run(where->slot, le32_to_cpu(where->key), blks);
        return stored = true;
    };
    // Into an indirect block: its write access, the pointers and its
    // dirtying in one hold of its state lock where the journal allows.
    if (where->bh) {
        err = ext3_journal_change("ext3_splice_branch", handle, where->bh, store);
        if (!stored)
            goto failed;
    } else {
        store();
    }
    if (a) {
        a->last_alloc_logical_block = block + (u32)blks - 1;
        a->last_alloc_physical_block = le32_to_cpu(where[indirect].key) + (u32)blks - 1;
    }
    ino->i_ctime = ext3_now_seconds();
    if (ei->i_store_defer == handle)
        ei->i_store_pending = true;
    else
        ext3_log_inode(handle, ino);
    atomic_set(&ei->i_datasync_tid, (int)handle->h_txn->t_seq);
    if (err)
        goto failed;
    return 0;
failed:
    for (int i = 1; i <= indirect; i++) {
        __ext3_journal_forget("ext3_splice_branch", handle, where[i].bh);
        where[i].bh = nullptr;
        ext3_free_blocks(handle, ino, le32_to_cpu(where[i - 1].key), 1);
    }
    ext3_free_blocks(handle, ino, le32_to_cpu(where[indirect].key), blks);
    return err;
}

// The mapped run from the last step: as long as the next slots continue
// it, up to the array's end and the volume's; the path is checked once,
// after the scan, to be unchanged.
static int mapped_run(inode *ino, branch_step *chain, branch_step *last, unsigned long max, int boundary) {
    u32 first = le32_to_cpu(last->key);
    u32 end = le32_to_cpu(EXT3_SB(ino->i_sb)->s_es->s_blocks_count);
    unsigned long limit = min(max, (unsigned long)boundary + 1);
    limit = min(limit, (unsigned long)(end - first));
    unsigned long count = ext3_map_run(last->slot, first, limit);
    if (count > 1 && !path_verifies(chain, last))
        return -EAGAIN;
    return (int)count;
}

// Appending under the indirect block the last allocation found: the new
// blocks' slots in that block, taken as the walk takes them, with no walk
// of the map from the inode, the truncate mutex keeping the block in the
// map meanwhile. The count mapped, 0 when the block is not the kept one's
// next or its slot is taken already (the walk then decides), or the
// allocation's error.
static __always_inline int map_append(journal_handle *handle, inode *ino, u32 iblock, unsigned long maxblocks,
                                      buffer_head *bh_result) {
    ext3_inode_mem *ei = EXT3_I(ino);
    ext3_alloc_state *a = ei->i_alloc;
    if (!a || iblock != READ_ONCE(a->append_next))
        return 0;
    mutex_guard g(&ei->truncate_mutex);
    // Tested again, as the lock may have slept: the next block, whose
    // indirect block is kept, and the last allocated block before it;
    // from append_base on, so within the kept block's slots when below
    // append_end.
    if (iblock != a->append_next || iblock >= a->append_end)
        return 0;
    // The kept buffer, held: no look-up. One no longer up to date (a
    // failed write) leaves the answer to the walk.
    buffer_head *ind = a->append_bh;
    // Kept while append_next names a block (and read just below).
    __builtin_assume(ind != nullptr);
    if (unlikely(!buffer_uptodate(ind)))
        return 0;
    const u32 index = iblock - a->append_base;
    branch_step where = {(__le32 *)ind->b_addr + index, 0, ind};
    if (*where.slot)
        return 0;
    // The slots from the block's on to the indirect block's end.
    const u32 left = a->append_end - iblock;
    // A page of one block asks for one: no run to measure.
    unsigned long blks = 1;
    if (maxblocks > 1) {
        unsigned long limit = min(maxblocks, (unsigned long)left);
        while (blks < limit && !where.slot[blks])
            blks++;
    }
    // The record is stored once, as the walk's allocation stores it.
    bool defers = ext3_store_defer_in_line(handle, ino);
    // The allocator's error in a word of its own, so that err stays in a
    // register.
    int alloc_err;
    const u64 got = ext3_new_blocks_kept(handle, ino, a->last_alloc_physical_block + 1, blks, &alloc_err);
    int err = alloc_err;
    const u32 first = (u32)(got >> 32);
    blks = (u32)got;
    if (!err) {
        where.key = cpu_to_le32(first);
        err = splice_branch(handle, ino, iblock, &where, 0, blks, a);
        // The kept block stays.
        a->append_next = a->last_alloc_logical_block + 1;
    }
    if (defers)
        ext3_store_undefer_in_line(handle, ino);
    g.unlock();
    if (err)
        return err;
    // Mapped, new, and a boundary at the block's end: one update.
    __atomic_fetch_or(&bh_result->b_state,
                      1u << BHS_MAPPED | 1u << BHS_NEW | (blks == left ? 1u << BHS_BOUNDARY : 0),
                      __ATOMIC_RELAXED);
    bh_result->b_dev = ino->i_sb->s_bdev;
    bh_result->b_blocknr = first;
    return (int)blks;
}

static __always_inline int map_file_blocks(journal_handle *handle, inode *ino, u32 iblock, unsigned long maxblocks,
                                           buffer_head *bh_result, int create) {
    int offsets[4], boundary = 0, err;
    branch_step chain[4];
    if (create) {
        int appended = map_append(handle, ino, iblock, maxblocks, bh_result);
        if (appended)
            return appended;
    }
    int depth = ext3_block_to_path(ino, iblock, offsets, &boundary);
    if (!depth)
        return -EIO;
    branch_step *last = chain + depth - 1;
    // The depth made a constant, for a walk and checks with no loops.
    branch_step *partial;
    switch (depth) {
    case 1: partial = read_branch<1>(ino, offsets, chain, &err); break;
    case 2: partial = read_branch<2>(ino, offsets, chain, &err); break;
    case 3: partial = read_branch<3>(ino, offsets, chain, &err); break;
    default: partial = read_branch<4>(ino, offsets, chain, &err); break;
    }
    long count = 0;
    u32 new_bit = 0;
    if (!partial) {
        clear_buffer_new(bh_result);
        count = mapped_run(ino, chain, last, maxblocks, boundary);
        if (count > 0)
            goto got_it;
        err = (int)count;
        partial = last;
    }
    if (!create || err == -EIO) {
        release_path(chain, partial);
        return err;
    }
    {
        ext3_inode_mem *ei = EXT3_I(ino);
        mutex_guard g(&ei->truncate_mutex);
        if (err == -EAGAIN || !(partial == last ? path_holds_all(chain, depth) : path_verifies(chain, partial))) {
            release_path(chain, partial);
            partial = ext3_read_branch(ino, depth, offsets, chain, &err);
            if (!partial) {
                g.unlock();
                count = 1;
                clear_buffer_new(bh_result);
                goto got_it;
            }
            if (err) {
                g.unlock();
                release_path(chain, partial);
                return err;
            }
        }
        if (S_ISREG(ino->i_mode) && !ei->i_alloc)
            ext3_alloc_info_init(ino);
        u32 goal = find_goal(ino, iblock, partial);
        // The steps below partial, with no division for the usual none.
        int indirect = partial == last ? 0 : (int)(last - partial);
        unsigned long blks = blocks_to_allocate(partial, indirect, maxblocks, boundary);
        // The record is stored once, after the allocator's charges and the
        // splice; here, or at the end of the write that defers it.
        bool defers = ext3_store_defer_in_line(handle, ino);
        if (indirect == 0) {
            // A data run alone: alloc_branch's one allocator call, its key
            // the run's first block.
            unsigned long num = blks;
            const u64 got = ext3_new_blocks_kept(handle, ino, goal, num, &err);
            const u32 first = (u32)(got >> 32);
            num = (u32)got;
            if (!err) {
                partial->key = cpu_to_le32(first);
                blks = num;
            }
        } else {
            err = alloc_branch(handle, ino, indirect, &blks, goal, offsets + (partial - chain), partial);
        }
        if (!err)
            err = splice_branch(handle, ino, iblock, partial, indirect, blks, ei->i_alloc);
        if (ext3_alloc_state *a = ei->i_alloc) {
            // Appends follow only a run just spliced under the block kept.
            a->append_next = EXT3_APPEND_NONE;
            if (!err && depth > 1) {
                // The block whose slots took the data blocks, held for the
                // appends that follow (under the truncate mutex).
                bh_keep(&a->append_bh, last->bh);
                a->append_base = iblock - (u32)offsets[depth - 1];
                a->append_end = a->append_base + (1u << EXT3_SB(ino->i_sb)->s_addr_per_block_bits);
                a->append_next = a->last_alloc_logical_block + 1;
            }
        }
        if (defers)
            ext3_store_undefer_in_line(handle, ino);
        g.unlock();
        if (err) {
            release_path(chain, partial);
            return err;
        }
        count = (long)blks;
        new_bit = 1u << BHS_NEW;
    }
got_it:
    // Mapped, new when allocated, and a boundary at the array's end: one
    // update.
    __atomic_fetch_or(&bh_result->b_state,
                      1u << BHS_MAPPED | new_bit | (count > boundary ? 1u << BHS_BOUNDARY : 0), __ATOMIC_RELAXED);
    bh_result->b_dev = ino->i_sb->s_bdev;
    bh_result->b_blocknr = le32_to_cpu(last->key);
    // The path's indirect blocks, by the depth made a constant.
    switch (depth) {
    case 1: break;
    case 2: brelse(chain[1].bh); break;
    case 3:
        brelse(chain[2].bh);
        brelse(chain[1].bh);
        break;
    default: release_path(chain, last); break;
    }
    return (int)count;
}

extern "C" int ext3_map_file_blocks(journal_handle *handle, inode *ino, u32 iblock, unsigned long maxblocks,
                                    buffer_head *bh_result, int create) {
    return map_file_blocks(handle, ino, iblock, maxblocks, bh_result, create);
}
EXPORT_KSYM(ext3_map_file_blocks);

extern "C" int ext3_get_block(inode *ino, u64 iblock, buffer_head *bh_result, int create) {
    unsigned long max = bh_result->b_size >> ino->i_blkbits;
    journal_handle *handle = (journal_handle *)current->journal_info;
    bool started = false;
    // Direct I/O writes come without a handle.
    if (create && !handle) {
        max = min(max, 4096ul);
        handle = ext3_journal_start_sb(ino->i_sb, 25);
        if (IS_ERR(handle))
            return (int)PTR_ERR(handle);
        started = true;
    }
    // The map in line: the get_block callback is each written page's.
    int ret = map_file_blocks(handle, ino, (u32)iblock, max, bh_result, create);
    if (ret > 0) {
        bh_result->b_size = (u32)ret << ino->i_blkbits;
        ret = 0;
    }
    if (started) {
        int err = ext3_handle_stop("ext3_get_block", handle);
        if (!ret)
            ret = err;
    }
    return ret;
}
EXPORT_KSYM(ext3_get_block);

// File blocks as metadata (directories).

// A block deeper than the single-indirect level read without creating:
// its path read to the pointer, with no run measured and no buffer mapped
// for it (ext3_getblk_mapped's rest).
extern "C" buffer_head *ext3_getblk_mapped_deep(inode *ino, u32 block, int *errp) {
    int offsets[4];
    int depth = ext3_block_to_path(ino, block, offsets, nullptr);
    if (!depth) {
        *errp = -EIO;
        return nullptr;
    }
    branch_step chain[4];
    int err;
    branch_step *partial = ext3_read_branch(ino, depth, offsets, chain, &err);
    if (partial) {
        release_path(chain, partial);
        *errp = err;
        return nullptr;
    }
    u32 nr = le32_to_cpu(chain[depth - 1].key);
    release_path(chain, chain + depth - 1);
    *errp = 0;
    buffer_head *bh = __getblk(ino->i_sb->s_bdev, nr, (unsigned)ino->i_sb->s_blocksize);
    if (!bh)
        *errp = -EIO;
    return bh;
}

extern "C" buffer_head *ext3_getblk(journal_handle *handle, inode *ino, u32 block, int create, int *errp) {
    if (!create)
        return ext3_getblk_mapped(ino, block, errp);
    // Only what the map reads and sets: zeroing the whole record would
    // cost more than the lookup it serves.
    buffer_head dummy;
    dummy.b_state = 0;
    dummy.b_size = 1u << ino->i_blkbits;
    dummy.b_blocknr = 0;
    dummy.b_dev = nullptr;
    int err = ext3_map_file_blocks(handle, ino, block, 1, &dummy, create);
    *errp = err < 0 ? err : 0;
    if (err <= 0)
        return nullptr;
    buffer_head *bh = __getblk(ino->i_sb->s_bdev, dummy.b_blocknr, (unsigned)ino->i_sb->s_blocksize);
    if (!bh) {
        *errp = -EIO;
        return nullptr;
    }
    if (buffer_new(&dummy)) {
        lock_buffer(bh);
        int fatal = __ext3_journal_get_create_access("ext3_getblk", handle, bh);
        if (!fatal && !buffer_uptodate(bh)) {
            memset(bh->b_addr, 0, ino->i_sb->s_blocksize);
            set_buffer_uptodate(bh);
        }
        unlock_buffer(bh);
        if (!fatal)
            fatal = __ext3_journal_dirty_metadata("ext3_getblk", handle, bh);
        if (fatal) {
            *errp = fatal;
            brelse(bh);
            return nullptr;
        }
    }
    return bh;
}
EXPORT_KSYM(ext3_getblk);

extern "C" buffer_head *ext3_file_block_read(journal_handle *handle, inode *ino, u32 block, int create, int *errp) {
    buffer_head *bh = create ? ext3_getblk(handle, ino, block, create, errp) : ext3_getblk_mapped(ino, block, errp);
    if (!bh || buffer_uptodate(bh))
        return bh;
    ll_rw_block(IOF_META, 1, &bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    *errp = -EIO;
    return nullptr;
}
EXPORT_KSYM(ext3_file_block_read);
