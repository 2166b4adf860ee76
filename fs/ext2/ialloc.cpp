// ext2 inode numbers: the group of a new inode (directories spread over
// the volume, files near their directory), claiming and releasing bits of
// the inode bitmaps, and the sums of the descriptors' counts.
#include <xumel/blkdev.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ext2_fs.h>
#include <xumel/kernel.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/writeback.h>

// Hands out inode numbers and takes them back. ext2_new_inode lets one of three pickers choose a
// starting group from the descriptors' counts, claims a bit in that group's bitmap or a following
// one's, then adjusts the counts and fills the in-memory inode. ext2_free_inode goes the other
// way, clearing the bit before the counts rise. The pickers read counts without the group lock, so
// their answer is only a hint: the atomic claim of the bit decides who owns a number. The record
// on disk is written later, by ext2_inode_store.
extern "C" unsigned long ext2_sum_free_inodes(super_block *sb) {
    return (unsigned long)ext2_sum_groups(sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_free_inodes_count); });
}
EXPORT_KSYM(ext2_sum_free_inodes);

extern "C" unsigned long ext2_sum_used_dirs(super_block *sb) {
    return (unsigned long)ext2_sum_groups(sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_used_dirs_count); });
}
EXPORT_KSYM(ext2_sum_used_dirs);

// Null when the descriptor is missing or the read fails. Otherwise the caller owns a reference to
// the buffer and must brelse it.
extern "C" buffer_head *ext2_inode_bitmap_load(super_block *sb, unsigned long group) {
    ext3_group_desc *gdp = ext2_get_group_desc(sb, (unsigned)group, nullptr);
    if (!gdp)
        return nullptr;
    return sb_bread(sb->s_bdev, le32_to_cpu(gdp->bg_inode_bitmap), (unsigned)sb->s_blocksize);
}
EXPORT_KSYM(ext2_inode_bitmap_load);

// On a synchronous mount this waits for the write. The caller keeps its reference to the buffer.
static void bitmap_written(super_block *sb, buffer_head *bh) {
    mark_buffer_dirty(bh);
    if (sb->s_flags & MS_SYNCHRONOUS)
        sync_dirty_buffer(bh);
}

static void ext2_release_inode(super_block *sb, unsigned group, bool dir) {
    buffer_head *bh;
    ext3_group_desc *gdp = ext2_get_group_desc(sb, group, &bh);
    if (!gdp) {
        ext2_report_error(sb, "ext2_release_inode", "can't get descriptor for group %d", (int)group);
        return;
    }
    ext2_volume *sbi = EXT2_SB(sb);
    // The 16-bit counts are read, changed and written back, so two releases in one group must not
    // overlap.
    spin_lock(ext2_group_lock(sb, group));
    gdp->bg_free_inodes_count = cpu_to_le16(le16_to_cpu(gdp->bg_free_inodes_count) + 1);
    if (dir)
        gdp->bg_used_dirs_count = cpu_to_le16(le16_to_cpu(gdp->bg_used_dirs_count) - 1);
    spin_unlock(ext2_group_lock(sb, group));
    sbi->s_freeinodes_counter++;
    if (dir)
        sbi->s_dirs_counter--;
    sb->s_dirt = 1;
    mark_buffer_dirty(bh);
}

extern "C" void ext2_free_inode(inode *ino) {
    super_block *sb = ino->i_sb;
    ext2_volume *sbi = EXT2_SB(sb);
    unsigned long nr = ino->i_ino;
    bool dir = S_ISDIR(ino->i_mode);
    // Must come before the bit is cleared: from then on ext2_new_inode may give the number to
    // another inode. The number and the type were saved above for use after this call.
    clear_inode(ino);
    if (nr < sbi->s_first_ino || nr > le32_to_cpu(sbi->s_es->s_inodes_count)) {
        ext2_report_error(sb, "ext2_free_inode", "reserved or nonexistent inode %lu", nr);
        return;
    }
    // Numbers start at 1, bits at 0. With 1000 inodes per group, inode 2000 is bit 999 of group 1
    // and inode 2001 is bit 0 of group 2.
    unsigned group = (unsigned)((nr - 1) / sbi->s_inodes_per_group);
    unsigned long bit = (nr - 1) % sbi->s_inodes_per_group;
    buffer_head *bitmap = ext2_inode_bitmap_load(sb, group);
    if (!bitmap)
        return;
    // The counts rise only if the bit was really set, so freeing a number twice cannot inflate
    // them.
    if (!ext2_bit_test_clear(bitmap->b_addr, bit))
        ext2_report_error(sb, "ext2_free_inode", "bit already cleared for inode %lu", nr);
    else
        ext2_release_inode(sb, group, dir);
    bitmap_written(sb, bitmap);
    brelse(bitmap);
}
EXPORT_KSYM(ext2_free_inode);

// Among groups with at least the average of free inodes, takes the one with most free blocks. Free
// inodes of 10, 30 and 20 average 20, leaving groups 1 and 2; with 5 and 9 free blocks, group 2
// wins. The first candidate is taken even with no free block, and a tie keeps the lower group.
// Returns -1 if no group qualifies.
static long ext2_pick_group_freest(super_block *sb) {
    ext2_volume *sbi = EXT2_SB(sb);
    unsigned long avg = ext2_sum_free_inodes(sb) / sbi->s_groups_count;
    long best = -1;
    unsigned best_blocks = 0;
    for (unsigned g = 0; g < sbi->s_groups_count; g++) {
        ext3_group_desc *gdp = ext2_get_group_desc(sb, g, nullptr);
        if (!gdp || !gdp->bg_free_inodes_count || le16_to_cpu(gdp->bg_free_inodes_count) < avg)
            continue;
        if (best < 0 || le16_to_cpu(gdp->bg_free_blocks_count) > best_blocks) {
            best = g;
            best_blocks = le16_to_cpu(gdp->bg_free_blocks_count);
        }
    }
    return best;
}

// Directories under the root or a flagged parent are scattered to the group with fewest
// directories; others stay close to the parent while the group is not overloaded. If no group
// meets those limits, the final loop asks only for free inodes.
static long ext2_pick_group_orlov(super_block *sb, inode *parent) {
    ext2_volume *sbi = EXT2_SB(sb);
    unsigned n = sbi->s_groups_count, ipg = sbi->s_inodes_per_group, bpg = sbi->s_blocks_per_group;
    unsigned long freei = (unsigned long)sbi->s_freeinodes_counter, freeb = (unsigned long)sbi->s_freeblocks_counter;
    unsigned long ndirs = (unsigned long)sbi->s_dirs_counter;
    unsigned long avefreei = freei / n, avefreeb = freeb / n;
    unsigned pg = EXT2_I(parent)->i_block_group;
    ext3_group_desc *gdp;
    if (parent == sb->s_root->d_inode || (EXT2_I(parent)->i_flags & EXT3_TOPDIR_FL)) {
        u32 r;
        // A random start lets equally good groups share the load, since the strict comparison
        // below keeps the first one met.
        get_random_bytes(&r, sizeof(r));
        pg = r % n;
        long best = -1;
        unsigned long best_ndir = ipg;
        for (unsigned i = 0; i < n; i++) {
            unsigned g = (pg + i) % n;
            gdp = ext2_get_group_desc(sb, g, nullptr);
            if (!gdp || !gdp->bg_free_inodes_count)
                continue;
            if (le16_to_cpu(gdp->bg_used_dirs_count) >= best_ndir)
                continue;
            if (le16_to_cpu(gdp->bg_free_inodes_count) < avefreei || le16_to_cpu(gdp->bg_free_blocks_count) < avefreeb)
                continue;
            best = g;
            best_ndir = le16_to_cpu(gdp->bg_used_dirs_count);
        }
        if (best >= 0)
            return best;
    } else {
        // Keeps the division below from dividing by zero.
        if (!ndirs)
            ndirs = 1;
        unsigned long blocks_per_dir = (le32_to_cpu(sbi->s_es->s_blocks_count) - freeb) / ndirs;
        unsigned long max_dirs = ndirs / n + ipg / 16;
        // Signed on purpose: an average of 1000 with 8192 inodes per group gives 1000 - 2048 =
        // -1048, and then any count passes. Unsigned, it would wrap and refuse every group.
        long min_inodes = (long)avefreei - (long)(ipg / 4), min_blocks = (long)avefreeb - (long)(bpg / 4);
        // How many more directories than files a group may take in a row. With 32768 blocks per
        // group and 1024 blocks per directory it is 32; with only 1024 inodes per group, 32 * 64
        // exceeds that and it drops to 16. The lower clamp matters because a limit of 0 would
        // refuse every group; the upper one equals the ceiling of s_debts.
        unsigned long max_debt = bpg / max(blocks_per_dir, 256ul);
        if (max_debt * 64 > ipg)
            max_debt = ipg / 64;
        max_debt = clamp(max_debt, 1ul, 255ul);
        for (unsigned i = 0; i < n; i++) {
            unsigned g = (pg + i) % n;
            gdp = ext2_get_group_desc(sb, g, nullptr);
            if (!gdp || !gdp->bg_free_inodes_count)
                continue;
            if (sbi->s_debts[g] >= max_debt || le16_to_cpu(gdp->bg_used_dirs_count) >= max_dirs)
                continue;
            if ((long)le16_to_cpu(gdp->bg_free_inodes_count) < min_inodes ||
                (long)le16_to_cpu(gdp->bg_free_blocks_count) < min_blocks)
                continue;
            return g;
        }
    }
    // The first round wants an average share of free inodes, the second accepts any free inode.
    // With the average at 0 already, a failed round is final.
    for (;;) {
        for (unsigned i = 0; i < n; i++) {
            unsigned g = (pg + i) % n;
            gdp = ext2_get_group_desc(sb, g, nullptr);
            if (gdp && gdp->bg_free_inodes_count && le16_to_cpu(gdp->bg_free_inodes_count) >= avefreei)
                return g;
        }
        if (!avefreei)
            return -1;
        avefreei = 0;
    }
}

// Tries the parent's group, then a few hashed groups, both needing a free inode and a free block,
// and last any group with a free inode.
static long ext2_pick_group_near(super_block *sb, inode *parent) {
    ext2_volume *sbi = EXT2_SB(sb);
    unsigned n = sbi->s_groups_count, pg = EXT2_I(parent)->i_block_group;
    ext3_group_desc *gdp = ext2_get_group_desc(sb, pg, nullptr);
    if (gdp && gdp->bg_free_inodes_count && gdp->bg_free_blocks_count)
        return pg;
    // Mixing in the parent's number sends the files of different directories in one full group to
    // different places. With 8 groups, parent group 3 and parent inode 20, the start is 7 and
    // groups 0, 2 and 6 are tried.
    unsigned g = (unsigned)((pg + parent->i_ino) % n);
    for (unsigned step = 1; step < n; step <<= 1) {
        g += step;
        if (g >= n)
            g -= n;
        gdp = ext2_get_group_desc(sb, g, nullptr);
        if (gdp && gdp->bg_free_inodes_count && gdp->bg_free_blocks_count)
            return g;
    }
    g = pg;
    for (unsigned i = 0; i < n; i++) {
        if (++g >= n)
            g = 0;
        gdp = ext2_get_group_desc(sb, g, nullptr);
        if (gdp && gdp->bg_free_inodes_count)
            return g;
    }
    return -1;
}

// Returns the inode still locked as new, for the caller to finish and unlock, or an error pointer,
// not null.
extern "C" inode *ext2_new_inode(inode *dir, int mode) {
    super_block *sb = dir->i_sb;
    ext2_volume *sbi = EXT2_SB(sb);
    inode *ino = new_inode(sb);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    ext2_inode_mem *ei = EXT2_I(ino), *pi = EXT2_I(dir);
    bool is_dir = S_ISDIR(mode);
    unsigned long ipg = sbi->s_inodes_per_group, nr = 0;
    buffer_head *bitmap = nullptr, *gdp_bh = nullptr;
    ext3_group_desc *gdp = nullptr;
    int err = -ENOSPC;
    long group = is_dir ? (ext2_test_opt(sb, EXT2_MOUNT_OLDALLOC) ? ext2_pick_group_freest(sb) : ext2_pick_group_orlov(sb, dir))
                        : ext2_pick_group_near(sb, dir);
    if (group < 0)
        goto fail;
    // The chosen group may have filled up since it was picked, so the search goes on through the
    // following groups, wrapping at the end, at most once round.
    for (unsigned i = 0; i < sbi->s_groups_count; i++) {
        gdp = ext2_get_group_desc(sb, (unsigned)group, &gdp_bh);
        if (!gdp) {
            err = -EIO;
            goto fail;
        }
        brelse(bitmap);
        bitmap = ext2_inode_bitmap_load(sb, (unsigned long)group);
        if (!bitmap) {
            err = -EIO;
            goto fail;
        }
        unsigned long bit = 0;
        for (;;) {
            bit = ext2_bit_next_zero(bitmap->b_addr, ipg, bit);
            // Another task can take the bit between the search and the atomic set. The search then
            // resumes one bit further on.
            if (bit >= ipg || !ext2_bit_test_set(bitmap->b_addr, bit))
                break;
            bit++;
        }
        if (bit < ipg) {
            nr = (unsigned long)group * ipg + bit + 1;
            break;
        }
        if ((unsigned)++group == sbi->s_groups_count)
            group = 0;
    }
    if (!nr)
        goto fail;
    bitmap_written(sb, bitmap);
    brelse(bitmap);
    // Cleared so that the failure path below does not release the buffer a second time.
    bitmap = nullptr;
    if (nr < sbi->s_first_ino || nr > le32_to_cpu(sbi->s_es->s_inodes_count)) {
        ext2_report_error(sb, "ext2_new_inode", "reserved inode or inode > inodes count - block_group = %d,inode=%lu",
                          (int)group, nr);
        err = -EIO;
        goto fail;
    }
    sbi->s_freeinodes_counter--;
    if (is_dir)
        sbi->s_dirs_counter++;
    spin_lock(ext2_group_lock(sb, (unsigned)group));
    gdp->bg_free_inodes_count = cpu_to_le16(le16_to_cpu(gdp->bg_free_inodes_count) - 1);
    // Directories raise the group's debt and other inodes lower it, within 0 to 255.
    // ext2_pick_group_orlov refuses a group whose debt reached its limit, which leaves room for
    // files beside their directories.
    if (is_dir) {
        if (sbi->s_debts[group] < 255)
            sbi->s_debts[group]++;
        gdp->bg_used_dirs_count = cpu_to_le16(le16_to_cpu(gdp->bg_used_dirs_count) + 1);
    } else if (sbi->s_debts[group]) {
        sbi->s_debts[group]--;
    }
    spin_unlock(ext2_group_lock(sb, (unsigned)group));
    sb->s_dirt = 1;
    mark_buffer_dirty(gdp_bh);

    ino->i_uid = current_fsuid();
    if (ext2_test_opt(sb, EXT2_MOUNT_GRPID)) {
        ino->i_gid = dir->i_gid;
    } else if (dir->i_mode & S_ISGID) {
        ino->i_gid = dir->i_gid;
        // A new directory passes the bit on, so the group is inherited down the whole tree. This
        // must precede the store to i_mode.
        if (is_dir)
            mode |= S_ISGID;
    } else {
        ino->i_gid = current_fsgid();
    }
    ino->i_mode = (umode_t)mode;
    ino->i_ino = nr;
    ino->i_blocks = 0;
    ino->i_mtime = ino->i_atime = ino->i_ctime = {(s32)get_seconds(), 0};
    memset(ei->i_data, 0, sizeof(ei->i_data));
    // Inherited flags that do not suit the new inode's type are masked off, with the same masks as
    // set_flags uses.
    ei->i_flags = pi->i_flags & EXT3_FL_INHERITED;
    if (S_ISREG(mode))
        ei->i_flags &= EXT3_REG_FLMASK;
    else if (!is_dir)
        ei->i_flags &= EXT3_OTHER_FLMASK;
    ei->i_faddr = 0;
    ei->i_frag_no = 0;
    ei->i_frag_size = 0;
    ei->i_file_acl = 0;
    ei->i_dir_acl = 0;
    ei->i_dtime = 0;
    ei->i_alloc = nullptr;
    ei->i_block_group = (u32)group;
    ei->i_dir_start_lookup = 0;
    // Makes the first ext2_inode_store zero the whole record, so nothing of the number's former
    // owner remains on disk.
    ei->i_state = EXT2_STATE_NEW;
    ext2_flags_to_vfs(ino);
    // A fresh generation tells this inode from earlier ones that had the same number.
    spin_lock(&sbi->s_next_gen_lock);
    ino->i_generation = sbi->s_next_generation++;
    spin_unlock(&sbi->s_next_gen_lock);
    // Fails when the inode cache already holds an inode of this number. With no links left, iput
    // deletes the inode; the fail path would mark it bad, and deletion would then skip
    // ext2_free_inode.
    if (insert_inode_locked(ino) < 0) {
        // The number stays claimed until the inode's deletion gives it back.
        ino->i_nlink = 0;
        unlock_new_inode(ino);
        iput(ino);
        return (inode *)ERR_PTR(-EINVAL);
    }
    mark_inode_dirty(ino);
    {
        backing_dev_info *bdi = sb->s_bdev ? blk_get_backing_dev_info(sb->s_bdev) : nullptr;
        // Only a hint that the record's table block will soon be needed, so it is dropped when the
        // device is busy. With 128-byte records and 4096-byte blocks, index 100 lies at byte
        // 12800, in block 3 of the table.
        if (!bdi || !(bdi_read_congested(bdi) || bdi_write_congested(bdi))) {
            ext3_group_desc *g = ext2_get_group_desc(sb, (unsigned)group, nullptr);
            if (g)
                __breadahead(sb->s_bdev,
                             le32_to_cpu(g->bg_inode_table) +
                                 ((nr - 1) % ipg) * (unsigned long)sbi->s_inode_size / sb->s_blocksize,
                             (unsigned)sb->s_blocksize);
        }
    }
    return ino;
fail:
    brelse(bitmap);
    // Marked bad so that ext2_inode_evict_deleted, if reached, stops before storing a record or
    // freeing a number.
    make_bad_inode(ino);
    iput(ino);
    return (inode *)ERR_PTR(err);
}
EXPORT_KSYM(ext2_new_inode);
