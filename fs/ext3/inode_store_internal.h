// An inode's record stored through the journal, in line for the paths
// that store records on each change: the table block found and reserved,
// the record filled from the in-memory inode, and the block dirtied.
#pragma once

#include <xumel/ext3_fs_i.h>
#include <xumel/string.h>

#include "../fs_internal.h"
#include "ext3_internal.h"

// The id stored for an owner that does not fit 16 bits under "nouid32".
static constexpr u32 ext3_overflow_id = 65534;

extern "C" {
// Sets the large-file feature in the superblock, in the handle; 0 or the
// journal's error.
int ext3_set_large_file(journal_handle *handle, super_block *sb);
}

// Two little-endian half-words side by side, the first at a word's start,
// stored as one word.
static inline void ext3_store_le16_pair(__le16 *first, u16 lo, u16 hi) {
    *(__le32 *)first = cpu_to_le32((u32)lo | (u32)hi << 16);
}
static_assert(__builtin_offsetof(ext3_disk_inode, i_uid) == 2 && __builtin_offsetof(ext3_disk_inode, i_gid) == 24 &&
                  __builtin_offsetof(ext3_disk_inode, i_links_count) == 26 &&
                  __builtin_offsetof(ext3_disk_inode, i_gid_high) == 122,
              "the record's half-word pairs share words");

// The mode and owner, the group and links, and the owner's high halves,
// a word each.
static inline void ext3_store_mode_owner(super_block *sb, ext3_inode_mem *ei, ext3_disk_inode *raw) {
    u32 uid = ei->vfs_inode.i_uid, gid = ei->vfs_inode.i_gid;
    u16 uid_high = 0, gid_high = 0;
    if (!ext3_test_opt(sb, EXT3_MOUNT_NO_UID32)) {
        // A deleted inode's owner keeps to 16 bits for old readers.
        if (!ei->i_dtime) {
            uid_high = (u16)(uid >> 16);
            gid_high = (u16)(gid >> 16);
        }
    } else {
        if (uid > 0xffff)
            uid = ext3_overflow_id;
        if (gid > 0xffff)
            gid = ext3_overflow_id;
    }
    ext3_store_le16_pair(&raw->i_mode, ei->vfs_inode.i_mode, (u16)uid);
    ext3_store_le16_pair(&raw->i_gid, (u16)gid, (u16)ei->vfs_inode.i_nlink);
    ext3_store_le16_pair(&raw->i_uid_high, uid_high, gid_high);
}

// A regular file past 2 GiB needs the large-file feature (and revision 1).
static inline bool ext3_needs_large_file(super_block *sb, inode *ino, u64 size) {
    ext3_super_block *es = EXT3_SB(sb)->s_es;
    return S_ISREG(ino->i_mode) && size > 0x7FFFFFFF &&
           (!ext3_has_ro_compat(es, EXT3_FEATURE_RO_COMPAT_LARGE_FILE) ||
            le32_to_cpu(es->s_rev_level) == EXT3_GOOD_OLD_REV);
}

// The flags that have a VFS inode flag, with it.
inline constexpr struct {
    u32 ext3;
    unsigned vfs;
} ext3_vfs_flags[] = {
    {EXT3_SYNC_FL, S_SYNC},           {EXT3_APPEND_FL, S_APPEND},   {EXT3_IMMUTABLE_FL, S_IMMUTABLE},
    {EXT3_NOATIME_FL, S_NOATIME},     {EXT3_DIRSYNC_FL, S_DIRSYNC},
};

// ext3_flags_from_vfs in line: the record's store takes its flags so.
static __always_inline void ext3_flags_from_vfs_in_line(ext3_inode_mem *ei) {
    unsigned f = ei->vfs_inode.i_flags;
    u32 fl = ei->i_flags;
    for (const auto &m : ext3_vfs_flags)
        fl = (f & m.vfs) ? fl | m.ext3 : fl & ~m.ext3;
    ei->i_flags = fl;
}

// A new record zeroed where the store below writes nothing: the reserved
// words, the fragment address and bytes, and all past the first 128 bytes;
// a device's record whole, as its block map is written in part.
static __always_inline void ext3_new_record_clear(ext3_disk_inode *raw, umode_t mode, unsigned size) {
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        memset(raw, 0, size);
        return;
    }
    raw->i_reserved1 = 0;
    raw->i_faddr = 0;
    raw->i_frag = 0;
    raw->i_fsize = 0;
    raw->i_pad1 = 0;
    raw->i_reserved2 = 0;
    if (size > EXT3_GOOD_OLD_INODE_SIZE)
        memset((u8 *)raw + EXT3_GOOD_OLD_INODE_SIZE, 0, size - EXT3_GOOD_OLD_INODE_SIZE);
}

// The block map's 15 words, kept in disk order in memory, copied eight
// and seven at a time by load-multiple and store-multiple through r24-r31.
static __always_inline void ext3_block_map_copy(__le32 *to, const __le32 *from) {
    static_assert(EXT3_N_BLOCKS == 15);
    __asm__ volatile("	lmw	24,0(%1)\n"
                     "	stmw	24,0(%0)\n"
                     "	lmw	25,32(%1)\n"
                     "	stmw	25,32(%0)"
                     :
                     : "b"(to), "b"(from)
                     : "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31", "memory");
}

// ext3_do_update_inode in line.
static __always_inline int ext3_do_update_inode_in_line(journal_handle *handle, inode *ino, ext3_inode_location *loc) {
    super_block *sb = ino->i_sb;
    ext3_inode_mem *ei = EXT3_I(ino);
    buffer_head *bh = loc->bh;
    ext3_disk_inode *raw = ext3_raw_inode(loc);
    int err = 0;
    // The location's reference, given back at the end, keeps the block.
    for (;;) {
        lock_buffer(bh);
        if (ei->i_state & EXT3_STATE_NEW)
            ext3_new_record_clear(raw, ino->i_mode, EXT3_SB(sb)->s_inode_size);
        ext3_flags_from_vfs_in_line(ei);
        ext3_store_mode_owner(sb, ei, raw);
        raw->i_size = cpu_to_le32((u32)ei->i_disksize);
        raw->i_atime = cpu_to_le32((u32)ino->i_atime.tv_sec);
        raw->i_ctime = cpu_to_le32((u32)ino->i_ctime.tv_sec);
        raw->i_mtime = cpu_to_le32((u32)ino->i_mtime.tv_sec);
        raw->i_blocks = cpu_to_le32((u32)ino->i_blocks);
        raw->i_dtime = cpu_to_le32(ei->i_dtime);
        raw->i_flags = cpu_to_le32(ei->i_flags);
        raw->i_file_acl = cpu_to_le32(ei->i_file_acl);
        if (!S_ISREG(ino->i_mode)) {
            raw->i_size_high = cpu_to_le32(ei->i_dir_acl);
        } else {
            raw->i_size_high = cpu_to_le32((u32)(ei->i_disksize >> 32));
            if (ext3_needs_large_file(sb, ino, ei->i_disksize)) {
                unlock_buffer(bh);
                err = ext3_set_large_file(handle, sb);
                if (err)
                    goto out;
                continue;
            }
        }
        break;
    }
    raw->i_generation = cpu_to_le32(ino->i_generation);
    if (S_ISCHR(ino->i_mode) || S_ISBLK(ino->i_mode)) {
        dev_t dev = ino->i_rdev;
        if (MAJOR(dev) < 256 && MINOR(dev) < 256) {
            raw->i_block[0] = cpu_to_le32(MAJOR(dev) << 8 | MINOR(dev));
            raw->i_block[1] = 0;
        } else {
            raw->i_block[0] = 0;
            raw->i_block[1] = cpu_to_le32(new_encode_dev(dev));
            raw->i_block[2] = 0;
        }
    } else {
        ext3_block_map_copy(raw->i_block, ei->i_data);
    }
    if (ei->i_extra_isize)
        raw->i_extra_isize = cpu_to_le16(ei->i_extra_isize);
    unlock_buffer_in_line(bh);
    err = __ext3_journal_dirty_metadata("ext3_do_update_inode", handle, bh);
    ei->i_state &= ~EXT3_STATE_NEW;
    if (ei->i_store_defer == handle)
        ei->i_store_pending = false;
    atomic_set(&ei->i_sync_tid, (int)handle->h_txn->t_seq);
out:
    brelse(bh);
    if (err)
        ext3_report_errno(sb, "ext3_do_update_inode", err);
    return err;
}


// ext3_get_inode_loc in line where the record's place is known and its
// block is cached up to date, as it is for every store but the first;
// the rest takes the call.
static __always_inline int ext3_inode_loc_cached(inode *ino, ext3_inode_location *loc) {
    ext3_inode_mem *ei = EXT3_I(ino);
    unsigned long nr = ino->i_ino;
    if (likely(ei->i_loc_ino == nr && nr)) {
        super_block *sb = ino->i_sb;
        buffer_head *bh = __getblk(sb->s_bdev, ei->i_loc_block, (unsigned)sb->s_blocksize);
        if (likely(bh && buffer_uptodate(bh))) {
            loc->bh = bh;
            loc->block_group = ei->i_loc_group;
            loc->offset = ei->i_loc_offset;
            return 0;
        }
        brelse(bh);
    }
    return ext3_get_inode_loc(ino, loc);
}

// ext3_reserve_inode_write in line.
static __always_inline int ext3_reserve_inode_write_in_line(journal_handle *handle, inode *ino,
                                                             ext3_inode_location *loc) {
    int err = -EIO;
    if (handle) {
        err = ext3_inode_loc_cached(ino, loc);
        if (!err) {
            err = __ext3_journal_get_write_access("ext3_reserve_inode_write", handle, loc->bh);
            if (err) {
                brelse(loc->bh);
                loc->bh = nullptr;
            }
        }
    }
    if (err)
        ext3_report_errno(ino->i_sb, "ext3_reserve_inode_write", err);
    return err;
}


// ext3_log_inode in line.
static __always_inline int ext3_log_inode_in_line(journal_handle *handle, inode *ino) {
    ext3_inode_location loc;
    int err = ext3_reserve_inode_write_in_line(handle, ino, &loc);
    if (!err)
        err = ext3_do_update_inode_in_line(handle, ino, &loc);
    return err;
}

// ext3_store_undefer_in_line with the record's store in line, for each
// written page's end.
static __always_inline int ext3_store_undefer_logged(journal_handle *handle, inode *ino) {
    return ext3_store_undefer_by<ext3_log_inode_in_line>(handle, ino);
}
