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

static_assert(__builtin_offsetof(ext3_disk_inode, i_uid) == 2 && __builtin_offsetof(ext3_disk_inode, i_gid) == 24 &&
                  __builtin_offsetof(ext3_disk_inode, i_links_count) == 26 &&
                  __builtin_offsetof(ext3_disk_inode, i_gid_high) == 122,
              "the record's half-word pairs share words");

// The mode and owner, the group and links, and the owner's high halves:
// the three words that hold them, each a pair of half-words, the first in
// the low half.
struct ext3_owner_words {
    u32 mode_uid, gid_links, high;
};
static inline ext3_owner_words ext3_mode_owner_words(super_block *sb, ext3_inode_mem *ei) {
    u32 uid = ei->vfs_inode.i_uid, gid = ei->vfs_inode.i_gid;
    u32 high = 0;
    if (!ext3_test_opt(sb, EXT3_MOUNT_NO_UID32)) {
        // A deleted inode's owner keeps to 16 bits for old readers.
        if (!ei->i_dtime)
            high = uid >> 16 | (gid & 0xffff0000u);
    } else {
        if (uid > 0xffff)
            uid = ext3_overflow_id;
        if (gid > 0xffff)
            gid = ext3_overflow_id;
    }
    return {(u32)(u16)ei->vfs_inode.i_mode | uid << 16, (gid & 0xffff) | (u32)ei->vfs_inode.i_nlink << 16, high};
}

// The record's 13 words kept in the disk's byte order, in one run of
// byte-reversed stores. Their one form adds an index register to a base:
// indexes 4, 8 and 12 from the record and from bases 12, 24, 96 and 108
// bytes in reach all 13.
struct ext3_record_words {
    u32 mode_uid, size, atime, ctime, mtime, dtime, gid_links, blocks, flags, generation, file_acl, size_high,
        owner_high;
};
static __always_inline void ext3_record_words_store(ext3_disk_inode *raw, const ext3_record_words &w) {
    static_assert(__builtin_offsetof(ext3_disk_inode, i_ctime) == 12 &&
                  __builtin_offsetof(ext3_disk_inode, i_dtime) == 20 &&
                  __builtin_offsetof(ext3_disk_inode, i_flags) == 32 &&
                  __builtin_offsetof(ext3_disk_inode, i_size_high) == 108);
    __le32 *r0 = (__le32 *)raw, *r12 = r0 + 3, *r24 = r0 + 6, *r96 = r0 + 24, *r108 = r0 + 27;
    // Bases of their own, so that the offsets from them stay 4, 8 and 12.
    __asm__("" : "+b"(r12), "+b"(r24), "+b"(r96), "+b"(r108));
    r0[0] = cpu_to_le32(w.mode_uid);
    r0[1] = cpu_to_le32(w.size);
    r0[2] = cpu_to_le32(w.atime);
    r0[3] = cpu_to_le32(w.ctime);
    r12[1] = cpu_to_le32(w.mtime);
    r12[2] = cpu_to_le32(w.dtime);
    r12[3] = cpu_to_le32(w.gid_links);
    r24[1] = cpu_to_le32(w.blocks);
    r24[2] = cpu_to_le32(w.flags);
    r96[1] = cpu_to_le32(w.generation);
    r96[2] = cpu_to_le32(w.file_acl);
    r96[3] = cpu_to_le32(w.size_high);
    r108[3] = cpu_to_le32(w.owner_high);
}

// A regular file past 2 GiB needs the large-file feature (and revision 1).
// The size is tested first: most records are of files under 2 GiB.
static inline bool ext3_needs_large_file(super_block *sb, inode *ino, u64 size) {
    // The high word and the low word's top bit, with one shift.
    if (likely(!((u32)(size >> 32) | (u32)size >> 31)))
        return false;
    ext3_super_block *es = EXT3_SB(sb)->s_es;
    return S_ISREG(ino->i_mode) && (!ext3_has_ro_compat(es, EXT3_FEATURE_RO_COMPAT_LARGE_FILE) ||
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
// and seven at a time by load-multiple and store-multiple through r24-r31,
// reached from the inode by their offset, as the inode's address is kept
// at hand where the map's own would be made and kept for the copy.
static __always_inline void ext3_block_map_copy(__le32 *to, const inode *ino) {
    static_assert(EXT3_N_BLOCKS == 15);
    constexpr long map = (long)__builtin_offsetof(ext3_inode_mem, i_data) - (long)__builtin_offsetof(ext3_inode_mem, vfs_inode);
    static_assert(map >= -32768 && map + 32 < 32768);
    __asm__ volatile("	lmw	24,%2(%1)\n"
                     "	stmw	24,0(%0)\n"
                     "	lmw	25,%3(%1)\n"
                     "	stmw	25,32(%0)"
                     :
                     : "b"(to), "b"(ino), "n"(map), "n"(map + 32)
                     : "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31", "memory");
}

// The record filled from the in-memory inode, its block's buffer locked.
static __always_inline void ext3_record_fill(super_block *sb, inode *ino, ext3_disk_inode *raw) {
    ext3_inode_mem *ei = EXT3_I(ino);
    const umode_t mode = ino->i_mode;
    ext3_flags_from_vfs_in_line(ei);
    {
        // Every value loaded before the first store, as the stores may
        // alias the inode's words.
        const ext3_owner_words owner = ext3_mode_owner_words(sb, ei);
        const u64 disksize = ei->i_disksize;
        const ext3_record_words w = {
            .mode_uid = owner.mode_uid,
            .size = (u32)disksize,
            .atime = (u32)ino->i_atime.tv_sec,
            .ctime = (u32)ino->i_ctime.tv_sec,
            .mtime = (u32)ino->i_mtime.tv_sec,
            .dtime = ei->i_dtime,
            .gid_links = owner.gid_links,
            .blocks = (u32)ino->i_blocks,
            .flags = ei->i_flags,
            .generation = ino->i_generation,
            .file_acl = ei->i_file_acl,
            .size_high = S_ISREG(mode) ? (u32)(disksize >> 32) : ei->i_dir_acl,
            .owner_high = owner.high,
        };
        ext3_record_words_store(raw, w);
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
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
        ext3_block_map_copy(raw->i_block, ino);
    }
    if (ei->i_extra_isize)
        raw->i_extra_isize = cpu_to_le16(ei->i_extra_isize);
}

// What a record's store in handle leaves behind it.
// undeferred: the deferral's end made the store, and left nothing deferred;
// new_cleared: the store cleared the new-record state itself.
static __always_inline void ext3_record_stored(journal_handle *handle, ext3_inode_mem *ei, bool undeferred = false,
                                               bool new_cleared = false) {
    if (!new_cleared)
        ei->i_state &= ~EXT3_STATE_NEW;
    if (!undeferred && ei->i_store_defer == handle)
        ei->i_store_pending = false;
    atomic_set(&ei->i_sync_tid, (int)handle->h_txn->t_seq);
}

// ext3_do_update_inode in line.
static __always_inline int ext3_do_update_inode_in_line(journal_handle *handle, inode *ino, ext3_inode_location *loc) {
    super_block *sb = ino->i_sb;
    ext3_inode_mem *ei = EXT3_I(ino);
    buffer_head *bh = loc->bh;
    ext3_disk_inode *raw = ext3_raw_inode(loc);
    const umode_t mode = ino->i_mode;
    int err = 0;
    // The location's reference, given back at the end, keeps the block.
    for (;;) {
        lock_buffer(bh);
        if (ei->i_state & EXT3_STATE_NEW)
            ext3_new_record_clear(raw, mode, EXT3_SB(sb)->s_inode_size);
        if (!S_ISREG(mode) || !ext3_needs_large_file(sb, ino, ei->i_disksize))
            break;
        unlock_buffer(bh);
        err = ext3_set_large_file(handle, sb);
        if (err)
            goto out;
    }
    ext3_record_fill(sb, ino, raw);
    unlock_buffer_in_line(bh);
    err = __ext3_journal_dirty_metadata("ext3_do_update_inode", handle, bh);
    ext3_record_stored(handle, ei);
out:
    brelse(bh);
    if (err)
        ext3_report_errno(sb, "ext3_do_update_inode", err);
    return err;
}


// ext3_get_inode_loc in line where the record's place is known and its
// block is cached up to date, as it is for every store but the first;
// the rest takes the call.
// kept: a written page's store, which finds an appender's record block
// kept and keeps it; *held then says that the location has the kept
// buffer with no reference of its own, for a store that does not sleep.
template <bool kept = false>
static __always_inline int ext3_inode_loc_cached(inode *ino, ext3_inode_location *loc, bool *held = nullptr) {
    ext3_inode_mem *ei = EXT3_I(ino);
    ext3_alloc_state *a = kept ? ei->i_alloc : nullptr;
    if (kept) {
        // An appender's record block, kept: no look-up and no reference of
        // the location's own. It is kept only once the record's place is
        // known, below, so the place needs no test. The kernel switches
        // tasks only in schedule, so no cut lets it go between the test and
        // the store.
        // Its block by the low word alone: the volume's blocks have 32-bit
        // numbers, and an unmapped buffer's all-ones is none of them.
        buffer_head *bh = ei->i_record_bh;
        if (likely(bh && (u32)bh->b_blocknr == ei->i_loc_block && buffer_uptodate(bh))) {
            *held = true;
            loc->bh = bh;
            loc->block_group = ei->i_loc_group;
            loc->offset = ei->i_loc_offset;
            return 0;
        }
    }
    unsigned long nr = ino->i_ino;
    if (likely(ei->i_loc_ino == nr && nr)) {
        super_block *sb = ino->i_sb;
        buffer_head *bh = __getblk(sb->s_bdev, ei->i_loc_block, (unsigned)sb->s_blocksize);
        if (unlikely(!bh || !buffer_uptodate(bh))) {
            brelse(bh);
            goto look_up;
        }
        if (kept && a && a->append_bh)
            bh_keep(&ei->i_record_bh, bh);
        loc->bh = bh;
        loc->block_group = ei->i_loc_group;
        loc->offset = ei->i_loc_offset;
        return 0;
    }
look_up:
    // Found through a copy, so that the caller's location, whose address
    // goes nowhere else, stays in registers.
    ext3_inode_location found;
    int err = ext3_get_inode_loc(ino, &found);
    *loc = found;
    return err;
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


// The store once the record's block is found at loc; held: loc has the
// kept buffer, with no reference of its own.
template <bool kept>
static __always_inline int ext3_log_inode_at(journal_handle *handle, inode *ino, ext3_inode_location &loc,
                                             bool held) {
    ext3_inode_mem *ei = EXT3_I(ino);
    int err;
    buffer_head *bh = loc.bh;
    ext3_disk_inode *raw = ext3_raw_inode(&loc);
    const long done = journal_change_held<false>(handle, bh, &err, [&](void *) __attribute__((always_inline)) {
        if (__atomic_fetch_or(&bh->b_state, 1u << BHS_LOCKED, __ATOMIC_RELAXED) & 1u << BHS_LOCKED)
            return 0l;
        barrier();
        // A new record's state cleared with its zeroing: the store below
        // runs whole once it is here.
        if (ei->i_state & EXT3_STATE_NEW) {
            ext3_new_record_clear(raw, ino->i_mode, EXT3_SB(ino->i_sb)->s_inode_size);
            ei->i_state &= ~EXT3_STATE_NEW;
        }
        ext3_record_fill(ino->i_sb, ino, raw);
        unlock_buffer_in_line(bh);
        return 1l;
    });
    if (likely(done > 0)) {
        if (unlikely(err))
            ext3_handle_abort_report("ext3_do_update_inode", "__ext3_journal_dirty_metadata", bh, handle, err);
        // The kept form is the deferral's end's store.
        ext3_record_stored(handle, ei, kept, true);
        if (!held)
            brelse(bh);
        if (unlikely(err))
            ext3_report_errno(ino->i_sb, "ext3_do_update_inode", err);
        return err;
    }
    // The rest may sleep, and a cut let the kept buffer go meanwhile:
    // a reference of the location's own.
    if (held)
        get_bh(bh);
    // 0: the buffer was locked, the access stands and the store waits
    // for the lock; -1: the access takes its full path first.
    if (done < 0) {
        err = __ext3_journal_get_write_access("ext3_reserve_inode_write", handle, bh);
        if (unlikely(err)) {
            brelse(bh);
            ext3_report_errno(ino->i_sb, "ext3_reserve_inode_write", err);
            return err;
        }
    }
    return ext3_do_update_inode_in_line(handle, ino, &loc);
}

// ext3_log_inode in line. The usual store, a record whose block is cached
// and that needs no large-file feature set, takes the block's write
// access, the filling under its buffer's lock and the dirtying in one hold
// of the block's state lock where the journal's common case allows: the
// access test finds the buffer unlocked, and nothing else runs on the
// processor before the hold ends to take the lock, so it is taken and let
// go with no barrier, as unlock_buffer_in_line argues.
template <bool kept = false>
static __always_inline int ext3_log_inode_in_line(journal_handle *handle, inode *ino) {
    ext3_inode_location loc;
    ext3_inode_mem *ei = EXT3_I(ino);
    if (likely(handle && !ext3_needs_large_file(ino->i_sb, ino, ei->i_disksize))) {
        bool held = false;
        int err = ext3_inode_loc_cached<kept>(ino, &loc, &held);
        if (unlikely(err)) {
            ext3_report_errno(ino->i_sb, "ext3_reserve_inode_write", err);
            return err;
        }
        return ext3_log_inode_at<kept>(handle, ino, loc, held);
    }
    int err = ext3_reserve_inode_write_in_line(handle, ino, &loc);
    if (!err)
        err = ext3_do_update_inode_in_line(handle, ino, &loc);
    return err;
}

// A written page's store that does not find the record's block kept.
inline __attribute__((noinline)) int ext3_log_inode_kept_miss(journal_handle *handle, inode *ino) {
    return ext3_log_inode_in_line<true>(handle, ino);
}

// A written page's store: the record's block kept by an appender (see
// ext3_inode_loc_cached) stored in line, any other by the call.
static __always_inline int ext3_log_inode_kept(journal_handle *handle, inode *ino) {
    ext3_inode_mem *ei = EXT3_I(ino);
    buffer_head *bh = ei->i_record_bh;
    if (likely(handle && bh && (u32)bh->b_blocknr == ei->i_loc_block && buffer_uptodate(bh) &&
               !ext3_needs_large_file(ino->i_sb, ino, ei->i_disksize))) {
        ext3_inode_location loc = {bh, ei->i_loc_offset, ei->i_loc_group};
        return ext3_log_inode_at<true>(handle, ino, loc, true);
    }
    return ext3_log_inode_kept_miss(handle, ino);
}

// ext3_store_undefer_in_line with the record's store in line, for each
// written page's end.
static __always_inline int ext3_store_undefer_logged(journal_handle *handle, inode *ino) {
    return ext3_store_undefer_by<ext3_log_inode_kept>(handle, ino);
}
