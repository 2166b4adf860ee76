// The ext3 inode allocator: the groups' inode bitmaps, the group a new
// inode goes to (top-level directories spread, files near their
// directory), building the new in-memory inode, freeing an inode's number,
// the sums over the groups, and fetching the inodes the orphan list names.
#include <asm/leaf_branch.h>

#include <xumel/bitops.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/kernel.h>
#include <xumel/random.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "ext3_internal.h"

extern "C" unsigned long ext3_sum_free_inodes(super_block *sb) {
    return (unsigned long)ext3_sum_groups(
        sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_free_inodes_count); }, true);
}
EXPORT_KSYM(ext3_sum_free_inodes);

extern "C" unsigned long ext3_sum_used_dirs(super_block *sb) {
    return (unsigned long)ext3_sum_groups(
        sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_used_dirs_count); }, false);
}
EXPORT_KSYM(ext3_sum_used_dirs);

// read_inode_bitmap with the group's descriptor found.
static buffer_head *inode_bitmap_read(super_block *sb, unsigned long group, ext3_group_desc *gdp) {
    u32 block = le32_to_cpu(gdp->bg_inode_bitmap);
    buffer_head *bh = sb_bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!bh)
        ext3_report_error(sb, "read_inode_bitmap", "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %u",
                          group, block);
    return bh;
}

extern "C" buffer_head *read_inode_bitmap(super_block *sb, unsigned long group) {
    ext3_group_desc *gdp = ext3_get_group_desc(sb, (unsigned)group, nullptr);
    return gdp ? inode_bitmap_read(sb, group, gdp) : nullptr;
}
EXPORT_KSYM(read_inode_bitmap);

// Placement.

namespace {
struct group_counts {
    unsigned free_inodes, free_blocks, used_dirs;
};
} // namespace

static bool counts_of(super_block *sb, unsigned long group, group_counts *c) {
    ext3_group_desc *gdp = ext3_group_desc_get(sb, (unsigned)group, nullptr);
    if (!gdp)
        return false;
    c->free_inodes = le16_to_cpu(gdp->bg_free_inodes_count);
    c->free_blocks = le16_to_cpu(gdp->bg_free_blocks_count);
    c->used_dirs = le16_to_cpu(gdp->bg_used_dirs_count);
    return true;
}

static s64 counter(const s64 *c) {
    s64 v = READ_ONCE(*c);
    return v < 0 ? 0 : v;
}

// "oldalloc": the group with the most free blocks among those with at
// least the average of free inodes.
static long find_group_dir(super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    unsigned long ngroups = sbi->s_groups_count;
    unsigned long avefreei = (unsigned long)counter(&sbi->s_freeinodes_counter) / ngroups;
    long best = -1;
    unsigned best_blocks = 0;
    for (unsigned long g = 0; g < ngroups; g++) {
        group_counts c;
        if (!counts_of(sb, g, &c) || !c.free_inodes || c.free_inodes < avefreei)
            continue;
        if (best < 0 || c.free_blocks > best_blocks) {
            best = (long)g;
            best_blocks = c.free_blocks;
        }
    }
    return best;
}

// Spreading placement: top-level directories go to a lightly used group
// picked from a random start, others stay near their parent while its
// neighbourhood is not crowded.
static long find_group_orlov(super_block *sb, inode *parent) {
    ext3_volume *sbi = EXT3_SB(sb);
    unsigned long ngroups = sbi->s_groups_count, parent_group = EXT3_I(parent)->i_block_group;
    unsigned long ipg = sbi->s_inodes_per_group, bpg = sbi->s_blocks_per_group;
    unsigned long avefreei = (unsigned long)counter(&sbi->s_freeinodes_counter) / ngroups;
    unsigned long avefreeb = (unsigned long)counter(&sbi->s_freeblocks_counter) / ngroups;
    unsigned long ndirs = (unsigned long)counter(&sbi->s_dirs_counter);
    group_counts c;

    if (parent->i_ino == EXT3_ROOT_INO || (EXT3_I(parent)->i_flags & EXT3_TOPDIR_FL)) {
        u32 r;
        get_random_bytes(&r, sizeof(r));
        unsigned long start = r % ngroups, best_ndir = ipg;
        long best = -1;
        for (unsigned long i = 0; i < ngroups; i++) {
            unsigned long g = (start + i) % ngroups;
            if (!counts_of(sb, g, &c) || !c.free_inodes || c.used_dirs >= best_ndir)
                continue;
            if (c.free_inodes < avefreei || c.free_blocks < avefreeb)
                continue;
            best = (long)g;
            best_ndir = c.used_dirs;
        }
        if (best >= 0)
            return best;
    } else {
        unsigned long max_dirs = ndirs / ngroups + ipg / 16;
        long min_inodes = (long)avefreei - (long)(ipg / 4);
        long min_blocks = (long)avefreeb - (long)(bpg / 4);
        for (unsigned long i = 0; i < ngroups; i++) {
            unsigned long g = (parent_group + i) % ngroups;
            if (!counts_of(sb, g, &c) || !c.free_inodes || c.used_dirs >= max_dirs)
                continue;
            if ((long)c.free_inodes < min_inodes || (long)c.free_blocks < min_blocks)
                continue;
            return (long)g;
        }
    }
    // Fallback: any group with at least the average of free inodes, then
    // with the average taken as 0.
    for (;;) {
        for (unsigned long i = 0; i < ngroups; i++) {
            unsigned long g = (parent_group + i) % ngroups;
            if (counts_of(sb, g, &c) && c.free_inodes && c.free_inodes >= avefreei)
                return (long)g;
        }
        if (!avefreei)
            return -1;
        avefreei = 0;
    }
}

// Other inodes: the parent's group, a quadratic probe from a hash of the
// parent, then any group with a free inode. The parent's group comes with
// its descriptor and the descriptor's buffer, which the claim then uses.
static long find_group_other(super_block *sb, inode *parent, ext3_group_desc **parent_gdp, buffer_head **gdp_bh) {
    unsigned long ngroups = EXT3_SB(sb)->s_groups_count, parent_group = EXT3_I(parent)->i_block_group;
    group_counts c;
    ext3_group_desc *gdp = ext3_group_desc_get(sb, (unsigned)parent_group, gdp_bh);
    if (gdp && gdp->bg_free_inodes_count && gdp->bg_free_blocks_count) {
        *parent_gdp = gdp;
        return (long)parent_group;
    }
    unsigned long g = (parent_group + parent->i_ino) % ngroups;
    for (unsigned long i = 1; i < ngroups; i <<= 1) {
        g = (g + i) % ngroups;
        if (counts_of(sb, g, &c) && c.free_inodes && c.free_blocks)
            return (long)g;
    }
    g = parent_group;
    for (unsigned long i = 0; i < ngroups; i++) {
        if (++g >= ngroups)
            g = 0;
        if (counts_of(sb, g, &c) && c.free_inodes)
            return (long)g;
    }
    return -1;
}

// Creating.

static __always_inline void group_inode_counts(super_block *sb, unsigned long group, ext3_group_desc *gdp, int delta,
                                               bool dir) {
    spinlock_t *lock = ext3_group_lock(sb, group);
    spin_lock(lock);
    gdp->bg_free_inodes_count = cpu_to_le16((u16)(le16_to_cpu(gdp->bg_free_inodes_count) + delta));
    if (dir)
        gdp->bg_used_dirs_count = cpu_to_le16((u16)(le16_to_cpu(gdp->bg_used_dirs_count) - delta));
    spin_unlock(lock);
    ext3_volume *sbi = EXT3_SB(sb);
    sbi->s_freeinodes_counter += delta;
    if (dir)
        sbi->s_dirs_counter -= delta;
}

// Claims a clear bit of one group's bitmap: its index, -1 when the group
// has none, or a journal error (*err).
static long claim_in_group(journal_handle *handle, super_block *sb, unsigned long group, buffer_head *bitmap,
                           int *err) {
    unsigned long ipg = EXT3_SB(sb)->s_inodes_per_group;
    spinlock_t *lock = ext3_group_lock(sb, group);
    unsigned long bit = 0;
    for (;;) {
        bit = ext3_map_next_zero_dense(bitmap->b_addr, ipg, bit);
        if (bit >= ipg)
            return -1;
        bool lost = true;
        *err = ext3_journal_change("ext3_new_inode", handle, bitmap, [&]() __attribute__((always_inline)) {
            spin_lock(lock);
            lost = ext3_map_test_set(bitmap->b_addr, bit);
            spin_unlock(lock);
            return !lost;
        });
        if (*err)
            return -1;
        if (!lost)
            return (long)bit;
        // Another task took it first.
        journal_release_buffer(handle, bitmap);
        if (++bit >= ipg)
            return -1;
    }
}

// ext3_new_inode; with store false, the record is left unstored for the
// caller to store in the same handle.
static __attribute__((noinline, used)) inode *new_inode_in(journal_handle *handle, inode *dir, int mode, bool store) asm("ext3_new_inode_in");
static inode *new_inode_in(journal_handle *handle, inode *dir, int mode, bool store) {
    if (!dir || !dir->i_nlink)
        return (inode *)ERR_PTR(-EPERM);
    super_block *sb = dir->i_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    inode *ino = new_inode(sb);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    ext3_inode_mem *ei = EXT3_I(ino), *pi = EXT3_I(dir);
    buffer_head *bitmap = nullptr, *gdp_bh = nullptr;
    ext3_group_desc *gdp = nullptr;
    unsigned long ngroups = sbi->s_groups_count, ipg = sbi->s_inodes_per_group, nr = 0;
    bool is_dir = S_ISDIR(mode);
    int err = 0;
    long group;
    if (is_dir)
        group = ext3_test_opt(sb, EXT3_MOUNT_OLDALLOC) ? find_group_dir(sb) : find_group_orlov(sb, dir);
    else
        group = find_group_other(sb, dir, &gdp, &gdp_bh);
    if (group < 0) {
        err = -ENOSPC;
        goto out;
    }
    for (unsigned long i = 0; i < ngroups; i++, gdp = nullptr) {
        err = -EIO;
        if (!gdp)
            gdp = ext3_group_desc_get(sb, (unsigned)group, &gdp_bh);
        if (!gdp)
            goto fail;
        brelse(bitmap);
        bitmap = inode_bitmap_read(sb, (unsigned long)group, gdp);
        if (!bitmap)
            goto fail;
        err = 0;
        long bit = claim_in_group(handle, sb, (unsigned long)group, bitmap, &err);
        if (err)
            goto fail;
        if (bit >= 0) {
            nr = (unsigned long)group * ipg + (unsigned long)bit + 1;
            break;
        }
        if ((unsigned long)++group == ngroups)
            group = 0;
    }
    if (!nr) {
        err = -ENOSPC;
        goto out;
    }
    if (nr < (unsigned long)sbi->s_first_ino || nr > le32_to_cpu(es->s_inodes_count)) {
        ext3_report_error(sb, "ext3_new_inode", "reserved inode or inode > inodes count - block_group = %d, inode=%lu",
                          (int)group, nr);
        err = -EIO;
        goto fail;
    }
    err = ext3_journal_change("ext3_new_inode", handle, gdp_bh, [&]() __attribute__((always_inline)) {
        group_inode_counts(sb, (unsigned long)group, gdp, -1, is_dir);
        return true;
    });
    if (err)
        goto fail;

    ino->i_uid = current_fsuid();
    if (ext3_test_opt(sb, EXT3_MOUNT_GRPID)) {
        ino->i_gid = dir->i_gid;
    } else if (dir->i_mode & S_ISGID) {
        ino->i_gid = dir->i_gid;
        if (is_dir)
            mode |= S_ISGID;
    } else {
        ino->i_gid = current_fsgid();
    }
    ino->i_mode = (umode_t)mode;
    ino->i_ino = nr;
    // Its record's place, from the group and the bit found.
    ext3_inode_loc_set(sb, ei, nr, (unsigned long)group, nr - 1 - (unsigned long)group * ipg, gdp);
    ino->i_blocks = 0;
    ino->i_mtime = ino->i_atime = ino->i_ctime = ext3_now_seconds();
    // Fifteen stores, not a call.
#pragma clang loop unroll(full)
    for (int k = 0; k < EXT3_N_BLOCKS; k++)
        ei->i_data[k] = 0;
    ei->i_dir_start_lookup = 0;
    ei->i_disksize = 0;
    ei->i_alloc = nullptr;
    ei->i_record_bh = nullptr;
    ei->i_file_acl = 0;
    ei->i_dir_acl = 0;
    ei->i_dtime = 0;
    ei->i_flags = pi->i_flags & EXT3_FL_INHERITED;
    if (S_ISREG(mode))
        ei->i_flags &= EXT3_REG_FLMASK;
    else if (!is_dir)
        ei->i_flags &= EXT3_OTHER_FLMASK;
    ei->i_block_group = (u32)group;
    ext3_flags_to_vfs(ino);
    if ((sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (ino->i_flags & (S_SYNC | S_DIRSYNC)))
        handle->h_flags |= H_SYNC;
    if (insert_inode_locked(ino) < 0) {
        err = -EINVAL;
        goto fail_drop;
    }
    spin_lock(&sbi->s_next_gen_lock);
    ino->i_generation = sbi->s_next_generation++;
    spin_unlock(&sbi->s_next_gen_lock);
    ei->i_state = EXT3_STATE_NEW;
    ei->i_extra_isize = sbi->s_inode_size > EXT3_GOOD_OLD_INODE_SIZE ? 4 : 0;
    if (store && (err = ext3_log_inode(handle, ino))) {
        ext3_report_errno(sb, "ext3_new_inode", err);
        goto fail_drop;
    }
    brelse(bitmap);
    return ino;

fail:
    ext3_report_errno(sb, "ext3_new_inode", err);
out:
    iput(ino);
    brelse(bitmap);
    return (inode *)ERR_PTR(err);
fail_drop:
    // The number stays claimed until the inode's deletion gives it back.
    ino->i_nlink = 0;
    unlock_new_inode(ino);
    iput(ino);
    brelse(bitmap);
    return (inode *)ERR_PTR(err);
}

// Leaves with no frame: each goes on by a branch, the store's choice put
// in place beside the caller's arguments.
extern "C" __noinline inode *ext3_new_inode(journal_handle *handle, inode *dir, int mode) {
    LEAF_BRANCH4(ext3_new_inode_in, handle, dir, mode, true);
}
EXPORT_KSYM(ext3_new_inode);

extern "C" __noinline inode *ext3_new_inode_unstored(journal_handle *handle, inode *dir, int mode) {
    LEAF_BRANCH4(ext3_new_inode_in, handle, dir, mode, false);
}

// Freeing.

extern "C" void ext3_free_inode(journal_handle *handle, inode *ino) {
    if (atomic_read(&ino->i_count) > 1) {
        printk("ext3_free_inode: inode has count=%d\n", atomic_read(&ino->i_count));
        return;
    }
    if (ino->i_nlink) {
        printk("ext3_free_inode: inode has nlink=%d\n", ino->i_nlink);
        return;
    }
    super_block *sb = ino->i_sb;
    if (!sb) {
        printk("ext3_free_inode: inode on nonexistent device\n");
        return;
    }
    ext3_volume *sbi = EXT3_SB(sb);
    unsigned long nr = ino->i_ino;
    // Most inodes have no attribute block to give back.
    if (EXT3_I(ino)->i_file_acl)
        ext3_xattr_delete_inode(handle, ino);
    bool is_dir = S_ISDIR(ino->i_mode);
    clear_inode(ino);
    if (nr < (unsigned long)sbi->s_first_ino || nr > le32_to_cpu(sbi->s_es->s_inodes_count)) {
        ext3_report_error(sb, "ext3_free_inode", "reserved or nonexistent inode %lu", nr);
        return;
    }
    unsigned long group = (nr - 1) / sbi->s_inodes_per_group, bit = (nr - 1) % sbi->s_inodes_per_group;
    buffer_head *gdp_bh;
    ext3_group_desc *gdp = ext3_group_desc_get(sb, (unsigned)group, &gdp_bh);
    if (!gdp)
        return;
    buffer_head *bitmap = inode_bitmap_read(sb, group, gdp);
    if (!bitmap)
        return;
    // The bitmap is dirtied whether or not the bit was set.
    bool was_set = false;
    int err = ext3_journal_change("ext3_free_inode", handle, bitmap, [&]() __attribute__((always_inline)) {
        spinlock_t *lock = ext3_group_lock(sb, group);
        spin_lock(lock);
        was_set = ext3_map_test_clear(bitmap->b_addr, bit);
        spin_unlock(lock);
        return true;
    });
    if (!err && !was_set)
        ext3_report_error(sb, "ext3_free_inode", "bit already cleared for inode %lu", nr);
    else if (!err)
        err = ext3_journal_change("ext3_free_inode", handle, gdp_bh, [&]() __attribute__((always_inline)) {
            group_inode_counts(sb, group, gdp, 1, is_dir);
            return true;
        });
    brelse(bitmap);
    if (err)
        ext3_report_errno(sb, "ext3_free_inode", err);
}
EXPORT_KSYM(ext3_free_inode);

// Orphans.

extern "C" inode *ext3_orphan_get(super_block *sb, unsigned long nr) {
    unsigned long max = le32_to_cpu(EXT3_SB(sb)->s_es->s_inodes_count);
    if (nr > max || !nr) {
        ext3_report_warning(sb, "ext3_orphan_get", "bad orphan ino %lu!  e2fsck was run?", nr);
        return (inode *)ERR_PTR(-EIO);
    }
    unsigned long ipg = EXT3_SB(sb)->s_inodes_per_group;
    unsigned long group = (nr - 1) / ipg, bit = (nr - 1) % ipg;
    buffer_head *bitmap = read_inode_bitmap(sb, group);
    if (!bitmap) {
        ext3_report_warning(sb, "ext3_orphan_get", "inode bitmap error for orphan %lu", nr);
        return (inode *)ERR_PTR(-EIO);
    }
    bool set = ext3_map_test(bitmap->b_addr, bit);
    inode *ino = nullptr;
    int err = -EIO;
    if (set) {
        ino = ext3_inode_load(sb, nr);
        if (IS_ERR(ino)) {
            err = (int)PTR_ERR(ino);
            ino = nullptr;
        } else if ((!ino->i_nlink || ext3_truncatable(ino)) && EXT3_I(ino)->i_dtime <= max) {
            brelse(bitmap);
            return ino;
        }
    }
    ext3_report_warning(sb, "ext3_orphan_get", "bad orphan inode %lu!  e2fsck was run?", nr);
    printk(KERN_NOTICE "ext3_test_bit(bit=%d, block=%llu) = %d\n", (int)bit, (unsigned long long)bitmap->b_blocknr,
           (int)set);
    printk(KERN_NOTICE "inode=%p\n", (void *)ino);
    if (ino) {
        printk(KERN_NOTICE "is_bad_inode(inode)=%d\n", is_bad_inode(ino));
        printk(KERN_NOTICE "NEXT_ORPHAN(inode)=%u\n", EXT3_I(ino)->i_dtime);
        printk(KERN_NOTICE "max_ino=%lu\n", max);
        printk(KERN_NOTICE "i_nlink=%u\n", ino->i_nlink);
        if (!ino->i_nlink)
            ino->i_blocks = 0;
        iput(ino);
    }
    brelse(bitmap);
    return (inode *)ERR_PTR(err);
}
EXPORT_KSYM(ext3_orphan_get);
