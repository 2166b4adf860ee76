// Growing a mounted ext3 volume: the last group extended, and the
// superblock and descriptor copies of the backup groups kept current.
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "ext3_internal.h"

// Grows a mounted volume in two ways: by freeing new blocks into a partly filled last group, or by
// appending one whole group. Appending checks the caller's layout, writes the group's bitmaps and
// tables while no count covers them yet, then fills in its descriptor and raises the counts in a
// second transaction. Both ways start the journal handle before taking the superblock lock, and
// recheck the size under that lock to detect another resizer. Backup copies are refreshed last, in
// a transaction of their own, so a failure there does not undo the resize.
static constexpr int resize_credits = 64;

// The backup groups in order: with sparse_super 1 and the powers of 3, 5
// and 7 merged, else every group from 1.
static unsigned backup_group_next(super_block *sb, unsigned *three, unsigned *five, unsigned *seven) {
    // Without sparse_super only the first cursor is used, as a plain counter. Callers start the
    // cursors at 1, 5 and 7, and each call advances one of them.
    if (!ext3_has_ro_compat(EXT3_SB(sb)->s_es, EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER))
        return (*three)++;
    unsigned *min = three;
    unsigned mult = 3;
    if (*five < *min) {
        min = five;
        mult = 5;
    }
    if (*seven < *min) {
        min = seven;
        mult = 7;
    }
    // The smallest cursor is handed out and then multiplied by its own base. From 1, 5, 7 the
    // results are 1, 3, 5, 7, 9, 25, 27, 49; the 1 comes from the cursor of 3, so it appears once.
    unsigned ret = *min;
    *min *= mult;
    return ret;
}

// Writes data over the block at the same offset in each backup group. blk is the primary's block
// number: with 8192 blocks per group and blk 1, the copy in group 3 is block 24577. Nothing is
// returned; a failure is reported and leaves the volume marked for checking.
extern "C" void update_backups(super_block *sb, u32 blk, const void *data, unsigned size) {
    ext3_volume *sbi = EXT3_SB(sb);
    unsigned last = (unsigned)sbi->s_groups_count;
    unsigned bpg = (unsigned)sbi->s_blocks_per_group;
    unsigned three = 1, five = 5, seven = 7, group;
    int err = 0, err2;
    journal_handle *handle = ext3_journal_start_sb(sb, resize_credits);
    if (IS_ERR(handle)) {
        // No group has been reached yet, but the warning below prints one, so group needs a value.
        group = 1;
        err = (int)PTR_ERR(handle);
        goto exit_err;
    }
    // s_groups_count was read on entry, so a caller that adds a group must raise it first for the
    // new group to get its copies.
    while ((group = backup_group_next(sb, &three, &five, &seven)) < last) {
        if (handle->h_credits < 1) {
            err = journal_extend(handle, resize_credits);
            // A positive result means the running transaction has no room for more credits, so the
            // handle moves to a new one. A negative result is a real error and ends the loop.
            if (err > 0)
                err = journal_restart(handle, resize_credits);
            if (err < 0)
                break;
            err = 0;
        }
        // The old content is not read from disk, because the whole block is overwritten below.
        buffer_head *bh = __getblk(sb->s_bdev, (u64)group * bpg + blk, (unsigned)sb->s_blocksize);
        if (!bh) {
            err = -EIO;
            break;
        }
        err = __ext3_journal_get_write_access("update_backups", handle, bh);
        if (err) {
            brelse(bh);
            break;
        }
        lock_buffer(bh);
        memcpy(bh->b_addr, data, size);
        // Zeroing the rest keeps stale memory of the unread buffer from reaching the disk when
        // data is shorter than a block.
        if (size < sb->s_blocksize)
            memset(bh->b_addr + size, 0, sb->s_blocksize - size);
        // Marked valid only after all bytes are filled and before the buffer lock is dropped, so
        // nobody reads the block from disk over the new content.
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        __ext3_journal_dirty_metadata("update_backups", handle, bh);
        brelse(bh);
    }
    err2 = ext3_handle_stop("update_backups", handle);
    // The first error wins; the result of stopping the handle counts only if the loop succeeded.
    if (!err)
        err = err2;
exit_err:
    if (err) {
        ext3_report_warning(sb, "update_backups",
                            "can't update backup for group %d (err %d), forcing fsck on next reboot", (int)group, err);
        // The valid flag is cleared both in memory and in the superblock buffer. The handle is
        // already stopped or was never started, so the buffer is marked dirty directly and not
        // through the journal.
        sbi->s_mount_state &= ~EXT3_VALID_FS;
        sbi->s_es->s_state = cpu_to_le16(le16_to_cpu(sbi->s_es->s_state) & ~EXT3_VALID_FS);
        mark_buffer_dirty(sbi->s_sbh);
    }
}
EXPORT_KSYM(update_backups);

// The block of the primary superblock.
static u32 primary_super_block(super_block *sb) { return le32_to_cpu(EXT3_SB(sb)->s_es->s_first_data_block); }

// Extends only up to the end of the current last group, even if more was asked for; the caller has
// to add groups for the rest. A count of 0 or the present size is a successful no-op, and a
// smaller one gives -EBUSY.
extern "C" int ext3_group_extend(super_block *sb, ext3_super_block *es, unsigned long n_blocks_count) {
    ext3_volume *sbi = EXT3_SB(sb);
    u32 o_blocks_count = le32_to_cpu(es->s_blocks_count);
    u32 n = (u32)n_blocks_count;
    if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
        printk(KERN_DEBUG "EXT3-fs: extending last group from %lu uto %lu blocks\n", (unsigned long)o_blocks_count,
               n_blocks_count);
    if (n_blocks_count == 0 || n_blocks_count == o_blocks_count)
        return 0;
    if (n < o_blocks_count) {
        ext3_report_warning(sb, "ext3_group_extend", "can't shrink FS - resize aborted");
        return -EBUSY;
    }
    // Blocks already in the last group. With first data block 1, 8192 blocks per group and 10001
    // blocks, this is 10000 % 8192 = 1808, so up to 6384 can be added. A result of 0 means the
    // group is full and there is nothing to extend.
    u32 last = (o_blocks_count - le32_to_cpu(es->s_first_data_block)) % (u32)sbi->s_blocks_per_group;
    if (last == 0) {
        ext3_report_warning(sb, "ext3_group_extend", "need to use ext2online to resize further");
        return -EPERM;
    }
    u32 add = (u32)sbi->s_blocks_per_group - last;
    // The sum is taken in 64 bits because the 32-bit additions below would wrap.
    if ((u64)o_blocks_count + add > 0xFFFFFFFFull) {
        ext3_report_warning(sb, "ext3_group_extend", "blocks_count overflow");
        return -EINVAL;
    }
    // Cuts the growth down to the requested size: going from 10001 to 12000 adds 1999 blocks and
    // not 6384.
    if (o_blocks_count + add > n)
        add = n - o_blocks_count;
    if (o_blocks_count + add < n)
        ext3_report_warning(sb, "ext3_group_extend", "will only finish group (%lu blocks, %u new)",
                            (unsigned long)(o_blocks_count + add), add);
    // Reading the last new block shows that the device reaches that far before any count is
    // changed.
    buffer_head *bh = sb_bread(sb->s_bdev, o_blocks_count + add - 1, (unsigned)sb->s_blocksize);
    if (!bh) {
        ext3_report_warning(sb, "ext3_group_extend", "can't read last block, resize aborted");
        return -ENOSPC;
    }
    brelse(bh);
    journal_handle *handle = ext3_journal_start_sb(sb, 3);
    if (IS_ERR(handle)) {
        int err = (int)PTR_ERR(handle);
        ext3_report_warning(sb, "ext3_group_extend", "error %d on journal start", err);
        return err;
    }
    super_guard g(&sb->s_lock);
    // o_blocks_count was read without the lock. If it has changed since, add was worked out from
    // an outdated size and must not be applied.
    if (o_blocks_count != le32_to_cpu(es->s_blocks_count)) {
        ext3_report_warning(sb, "ext3_group_extend", "multiple resizers run on filesystem!");
        g.unlock();
        ext3_handle_stop("ext3_group_extend", handle);
        return -EBUSY;
    }
    int err = __ext3_journal_get_write_access("ext3_group_extend", handle, sbi->s_sbh);
    if (err) {
        ext3_report_warning(sb, "ext3_group_extend", "error %d on journal write access", err);
        g.unlock();
        ext3_handle_stop("ext3_group_extend", handle);
        return err;
    }
    // The count is raised before the blocks are freed, so the freed range already lies inside the
    // volume.
    es->s_blocks_count = cpu_to_le32(o_blocks_count + add);
    __ext3_journal_dirty_metadata("ext3_group_extend", handle, sbi->s_sbh);
    g.unlock();
    unsigned long freed;
    // The new blocks become usable by being freed: their bits in the group's bitmap were set as a
    // tail past the end when the group was made.
    ext3_free_blocks_sb(handle, sb, o_blocks_count, add, &freed);
    err = ext3_handle_stop("ext3_group_extend", handle);
    if (err)
        return err;
    if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
        printk(KERN_DEBUG "EXT3-fs: extended group to %u blocks\n", le32_to_cpu(es->s_blocks_count));
    // Runs after the resize transaction has been stopped. Its failure does not change the return
    // value, since the primary superblock already holds the new size.
    update_backups(sb, primary_super_block(sb), es, sizeof(*es));
    return 0;
}
EXPORT_KSYM(ext3_group_extend);

// Adding a group.

static int extend_or_restart_transaction(journal_handle *handle, int thresh, buffer_head *bh) {
    if (handle->h_credits >= thresh)
        return 0;
    int err = journal_extend(handle, resize_credits);
    if (err < 0)
        return err;
    if (err) {
        err = journal_restart(handle, resize_credits);
        if (err)
            return err;
        // Write access belongs to one transaction. After a restart bh has to be claimed again, or
        // the caller's later changes to it would fall outside the new transaction.
        err = __ext3_journal_get_write_access("extend_or_restart_transaction", handle, bh);
        if (err)
            return err;
    }
    return 0;
}

// The buffer of block, under write access, zeroed.
static buffer_head *bclean(journal_handle *handle, super_block *sb, u32 blk) {
    buffer_head *bh = __getblk(sb->s_bdev, blk, (unsigned)sb->s_blocksize);
    if (!bh)
        return (buffer_head *)ERR_PTR(-EIO);
    int err = __ext3_journal_get_write_access("bclean", handle, bh);
    if (err) {
        brelse(bh);
        return (buffer_head *)ERR_PTR(err);
    }
    lock_buffer(bh);
    memset(bh->b_addr, 0, sb->s_blocksize);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    return bh;
}

// Sets the bits from start up to but not including end, and nothing when start is not below end.
// Bit 12, for example, is bit 4 of byte 1.
static void bitmap_mark_tail(unsigned start, unsigned end, char *bitmap) {
    for (unsigned i = start; i < end; i++)
        bitmap[i >> 3] |= (char)(1 << (i & 7));
}

static void bitmap_set(unsigned bit, char *bitmap) { bitmap[bit >> 3] |= (char)(1 << (bit & 7)); }

static unsigned long reserved_gdt(super_block *sb) { return le16_to_cpu(EXT3_SB(sb)->s_es->s_reserved_gdt_blocks); }

// Checks the layout given by the caller and also fills in input->free_blocks_count, which
// ext3_group_add later writes to the descriptor and adds to the free counter.
static int verify_group_input(super_block *sb, ext3_resize_group_input *input) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 start = le32_to_cpu(es->s_blocks_count);
    u32 end = start + input->blocks_count;
    unsigned group = input->group;
    u32 itend = input->inode_table + (u32)sbi->s_itb_per_group;
    // A group with a superblock copy starts with that copy, the descriptor blocks and the reserved
    // descriptor blocks. Otherwise overhead is 0, metaend equals start, and the overlap tests
    // against that area can't match.
    unsigned overhead = ext3_group_has_sb_copy(sb, group)
                            ? (unsigned)(1 + ext3_group_desc_block_count(sb, group) + reserved_gdt(sb))
                            : 0;
    u32 metaend = start + overhead;
    // The 2 stands for the block bitmap and the inode bitmap. With 8192 blocks, an overhead of 258
    // and 214 inode table blocks, 7718 remain free. The value is signed so that a group too small
    // for its metadata shows up as negative.
    int free_blocks = (int)input->blocks_count - 2 - (int)overhead - (int)sbi->s_itb_per_group;
    input->free_blocks_count = (unsigned)free_blocks;
    if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
        printk(KERN_DEBUG "EXT3-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
               overhead ? "normal" : "no-super", group, input->blocks_count, free_blocks, input->reserved_blocks);
    const char *L = "verify_group_input";
    // Groups can only be appended, so the number must be exactly one past the last existing group.
    if (group != sbi->s_groups_count) {
        ext3_report_warning(sb, L, "Cannot add at group %u (only %lu groups)", group, sbi->s_groups_count);
        return -EINVAL;
    }
    // The new group starts where the volume ends, which is a group boundary only if the last group
    // is full.
    if ((start - le32_to_cpu(es->s_first_data_block)) % sbi->s_blocks_per_group) {
        ext3_report_warning(sb, L, "Last group not full");
        return -EINVAL;
    }
    // At most a fifth may be reserved: 1638 of 8192 blocks.
    if (input->reserved_blocks > input->blocks_count / 5) {
        ext3_report_warning(sb, L, "Reserved blocks too high (%u)", input->reserved_blocks);
        return -EINVAL;
    }
    if (free_blocks < 0) {
        ext3_report_warning(sb, L, "Bad blocks count %u", input->blocks_count);
        return -EINVAL;
    }
    // A group may not hold more blocks than a group can: its bitmap has no
    // bits for the rest.
    if (input->blocks_count > sbi->s_blocks_per_group) {
        ext3_report_warning(sb, L, "Bad blocks count %u", input->blocks_count);
        return -EINVAL;
    }
    // Proves that the device holds the whole group. blocks_count can't be 0 here, as free_blocks
    // would then have been negative.
    buffer_head *bh = sb_bread(sb->s_bdev, end - 1, (unsigned)sb->s_blocksize);
    if (!bh) {
        ext3_report_warning(sb, L, "Cannot read last block (%lu)", (unsigned long)(end - 1));
        return -EINVAL;
    }
    brelse(bh);
    // end and itend are exclusive, which is why the table's last block is tested as itend - 1.
    auto outside = [&](u32 b) { return b < start || b >= end; };
    // Each failing branch prints its own warning and falls through to the shared -EINVAL; only the
    // last else accepts the layout.
    if (outside(input->block_bitmap)) {
        ext3_report_warning(sb, L, "Block bitmap not in group (block %u)", input->block_bitmap);
    } else if (outside(input->inode_bitmap)) {
        ext3_report_warning(sb, L, "Inode bitmap not in group (block %u)", input->inode_bitmap);
    } else if (outside(input->inode_table) || outside(itend - 1)) {
        ext3_report_warning(sb, L, "Inode table not in group (blocks %u-%lu)", input->inode_table,
                            (unsigned long)(itend - 1));
    } else if (input->inode_bitmap == input->block_bitmap) {
        ext3_report_warning(sb, L, "Block bitmap same as inode bitmap (%u)", input->block_bitmap);
    } else if (input->block_bitmap >= input->inode_table && input->block_bitmap < itend) {
        ext3_report_warning(sb, L, "Block bitmap (%u) in inode table (%u-%lu)", input->block_bitmap,
                            input->inode_table, (unsigned long)(itend - 1));
    } else if (input->inode_bitmap >= input->inode_table && input->inode_bitmap < itend) {
        ext3_report_warning(sb, L, "Inode bitmap (%u) in inode table (%u-%lu)", input->inode_bitmap,
                            input->inode_table, (unsigned long)(itend - 1));
    } else if (input->block_bitmap >= start && input->block_bitmap < metaend) {
        ext3_report_warning(sb, L, "Block bitmap (%u) in GDT table (%lu-%lu)", input->block_bitmap,
                            (unsigned long)start, (unsigned long)(metaend - 1));
    } else if (input->inode_bitmap >= start && input->inode_bitmap < metaend) {
        ext3_report_warning(sb, L, "Inode bitmap (%u) in GDT table (%lu-%lu)", input->inode_bitmap,
                            (unsigned long)start, (unsigned long)(metaend - 1));
    } else if ((input->inode_table >= start && input->inode_table < metaend) ||
               (itend - 1 >= start && itend - 1 < metaend)) {
        ext3_report_warning(sb, L, "Inode table (%u-%lu) overlapsGDT table (%lu-%lu)", input->inode_table,
                            (unsigned long)(itend - 1), (unsigned long)start, (unsigned long)(metaend - 1));
    } else {
        return 0;
    }
    return -EINVAL;
}

// Writes the new group's metadata blocks without touching any count, so the group stays unknown to
// the volume if this fails. bh holds the block bitmap throughout and gains a bit for each metadata
// block as it is placed.
static int setup_new_group_blocks(super_block *sb, ext3_resize_group_input *input) {
    ext3_volume *sbi = EXT3_SB(sb);
    u32 start = le32_to_cpu(sbi->s_es->s_first_data_block) + input->group * (u32)sbi->s_blocks_per_group;
    unsigned long reserved = ext3_group_has_sb_copy(sb, input->group) ? reserved_gdt(sb) : 0;
    unsigned long gdblocks = ext3_group_desc_block_count(sb, input->group);
    journal_handle *handle = ext3_journal_start_sb(sb, resize_credits);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);
    lock_super(sb);
    buffer_head *bh = nullptr, *gdb;
    int err = 0, err2;
    if (input->group != sbi->s_groups_count) {
        err = -EBUSY;
        goto exit_journal;
    }
    bh = bclean(handle, sb, input->block_bitmap);
    if (IS_ERR(bh)) {
        err = (int)PTR_ERR(bh);
        // bh holds an error code and not a buffer, so it is cleared and the exit skips brelse.
        bh = nullptr;
        goto exit_journal;
    }
    // Only the bit is set here. The superblock copy itself is written by update_backups once the
    // group counts as existing.
    if (ext3_group_has_sb_copy(sb, input->group))
        bitmap_set(0, bh->b_addr);
    for (unsigned long i = 0; i < gdblocks; i++) {
        if ((err = extend_or_restart_transaction(handle, 1, bh)))
            goto exit_bh;
        gdb = __getblk(sb->s_bdev, start + 1 + i, (unsigned)sb->s_blocksize);
        if (!gdb) {
            err = -EIO;
            goto exit_bh;
        }
        if ((err = __ext3_journal_get_write_access("setup_new_group_blocks", handle, gdb))) {
            brelse(gdb);
            goto exit_bh;
        }
        lock_buffer(gdb);
        // This copy doesn't have the new group's own descriptor yet; ext3_group_add refreshes the
        // affected block at the end.
        memcpy(gdb->b_addr, sbi->s_group_desc[i]->b_addr, sb->s_blocksize);
        set_buffer_uptodate(gdb);
        unlock_buffer(gdb);
        __ext3_journal_dirty_metadata("setup_new_group_blocks", handle, gdb);
        bitmap_set((unsigned)(1 + i), bh->b_addr);
        brelse(gdb);
    }
    for (unsigned long i = 0; i < reserved; i++) {
        if ((err = extend_or_restart_transaction(handle, 1, bh)))
            goto exit_bh;
        // Reserved blocks follow the superblock copy and the descriptor blocks, hence the offset
        // of 1 + gdblocks.
        gdb = bclean(handle, sb, start + 1 + (u32)gdblocks + (u32)i);
        if (IS_ERR(gdb)) {
            err = (int)PTR_ERR(gdb);
            goto exit_bh;
        }
        __ext3_journal_dirty_metadata("setup_new_group_blocks", handle, gdb);
        bitmap_set((unsigned)(1 + gdblocks + i), bh->b_addr);
        brelse(gdb);
    }
    bitmap_set(input->block_bitmap - start, bh->b_addr);
    bitmap_set(input->inode_bitmap - start, bh->b_addr);
    for (u32 blk = input->inode_table, i = 0; i < sbi->s_itb_per_group; i++, blk++) {
        if ((err = extend_or_restart_transaction(handle, 1, bh)))
            goto exit_bh;
        buffer_head *it = bclean(handle, sb, blk);
        if (IS_ERR(it)) {
            err = (int)PTR_ERR(it);
            goto exit_bh;
        }
        __ext3_journal_dirty_metadata("setup_new_group_blocks", handle, it);
        brelse(it);
        bitmap_set(blk - start, bh->b_addr);
    }
    // Two credits are needed for the two bitmaps that are still to be marked dirty.
    if ((err = extend_or_restart_transaction(handle, 2, bh)))
        goto exit_bh;
    // Bits past the end of the group are set so that those blocks are never allocated. With 8000
    // blocks and a 1024-byte block size, these are bits 8000 to 8191.
    bitmap_mark_tail(input->blocks_count, (unsigned)sb->s_blocksize * 8, bh->b_addr);
    __ext3_journal_dirty_metadata("setup_new_group_blocks", handle, bh);
    brelse(bh);
    bh = bclean(handle, sb, input->inode_bitmap);
    if (IS_ERR(bh)) {
        err = (int)PTR_ERR(bh);
        bh = nullptr;
        goto exit_journal;
    }
    // The same for inodes: with 2048 per group, bits 2048 to 8191 of a 1024-byte bitmap are set.
    bitmap_mark_tail((unsigned)sbi->s_inodes_per_group, (unsigned)sb->s_blocksize * 8, bh->b_addr);
    __ext3_journal_dirty_metadata("setup_new_group_blocks", handle, bh);
exit_bh:
    brelse(bh);
exit_journal:
    unlock_super(sb);
    err2 = ext3_handle_stop("setup_new_group_blocks", handle);
    return err ? err : err2;
}

// A reserved descriptor block lists the block numbers of its own backups, in the order of
// backup_group_next. This checks every entry for the existing groups and returns how many there
// are, which is also the index of the next free slot.
extern "C" int verify_reserved_gdb(super_block *sb, buffer_head *primary) {
    ext3_volume *sbi = EXT3_SB(sb);
    u32 blk = (u32)primary->b_blocknr;
    unsigned end = (unsigned)sbi->s_groups_count;
    unsigned three = 1, five = 5, seven = 7, grp;
    __le32 *p = (__le32 *)primary->b_addr;
    int gdbackups = 0;
    while ((grp = backup_group_next(sb, &three, &five, &seven)) < end) {
        // For block 5, 8192 blocks per group, sparse_super and 10 groups, the entries must be
        // 8197, 24581, 40965, 57349 and 73733, and the result is 5.
        u32 want = grp * (u32)sbi->s_blocks_per_group + blk;
        if (le32_to_cpu(*p++) != want) {
            ext3_report_warning(sb, "verify_reserved_gdb", "reserved GDT %lu missing grp %d (%lu)",
                                (unsigned long)blk, (int)grp, (unsigned long)want);
            return -EINVAL;
        }
        if (++gdbackups > (int)(sb->s_blocksize / 4))
            return -EFBIG;
    }
    return gdbackups;
}
EXPORT_KSYM(verify_reserved_gdb);

// Turns the next reserved block into a live descriptor block, for a group whose descriptor doesn't
// fit in the existing ones. On success s_group_desc keeps the reference in *primary; on failure it
// is released and *primary is null.
static int add_new_gdb(journal_handle *handle, inode *resize, ext3_resize_group_input *input, buffer_head **primary) {
    super_block *sb = resize->i_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    // With 32 descriptors per block, group 64 needs descriptor block 2, which lies 3 blocks after
    // the primary superblock.
    unsigned long gdb_num = input->group / sbi->s_desc_per_block;
    u32 gdblock = primary_super_block(sb) + 1 + (u32)gdb_num;
    unsigned p = (unsigned)(sb->s_blocksize / 4);
    buffer_head *dind = nullptr, **o_group_desc, **n_group_desc;
    __le32 *data;
    int gdbackups, err;
    ext3_inode_location iloc;
    if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
        printk(KERN_DEBUG "EXT3-fs: ext3_add_new_gdb: adding group block %lu\n", gdb_num);
    if (EXT3_SB(sb)->s_sbh->b_blocknr != le32_to_cpu(es->s_first_data_block)) {
        ext3_report_warning(sb, "add_new_gdb", "won't resize using backup superblock at %llu",
                            (unsigned long long)sbi->s_sbh->b_blocknr);
        return -EPERM;
    }
    *primary = sb_bread(sb->s_bdev, gdblock, (unsigned)sb->s_blocksize);
    if (!*primary)
        return -EIO;
    if ((gdbackups = verify_reserved_gdb(sb, *primary)) < 0) {
        err = gdbackups;
        goto exit_bh;
    }
    dind = sb_bread(sb->s_bdev, le32_to_cpu(EXT3_I(resize)->i_data[EXT3_DIND_BLOCK]), (unsigned)sb->s_blocksize);
    if (!dind) {
        err = -EIO;
        goto exit_bh;
    }
    data = (__le32 *)dind->b_addr;
    // The double-indirect block of the resize inode must list this very block, or it isn't
    // reserved and may hold something else.
    if (le32_to_cpu(data[gdb_num % p]) != gdblock) {
        ext3_report_warning(sb, "add_new_gdb", "new group %u GDT block %lu not reserved", input->group,
                            (unsigned long)gdblock);
        err = -EINVAL;
        goto exit_dind;
    }
    // Write access to the superblock, the descriptor block, the double-indirect block and the
    // inode is obtained before any of them is changed, so an error up to here leaves them as they
    // were.
    if ((err = __ext3_journal_get_write_access("add_new_gdb", handle, sbi->s_sbh)))
        goto exit_dind;
    if ((err = __ext3_journal_get_write_access("add_new_gdb", handle, *primary)))
        goto exit_dind;
    if ((err = __ext3_journal_get_write_access("add_new_gdb", handle, dind)))
        goto exit_dind;
    if ((err = ext3_reserve_inode_write(handle, resize, &iloc)))
        goto exit_dind;
    // GFP_NOFS keeps memory reclaim from calling back into the filesystem while this transaction
    // is open.
    n_group_desc = (buffer_head **)kmalloc((gdb_num + 1) * sizeof(buffer_head *), GFP_NOFS);
    if (!n_group_desc) {
        err = -ENOMEM;
        ext3_report_warning(sb, "add_new_gdb", "not enough memory for %lu groups", gdb_num + 1);
        brelse(iloc.bh);
        goto exit_dind;
    }
    // Nothing fails from here on.
    data[gdb_num % p] = 0;
    __ext3_journal_dirty_metadata("add_new_gdb", handle, dind);
    // The resize inode gives up this block and its backups. i_blocks counts 512-byte units, so 5
    // backups with 1024-byte blocks take off 6 * 2 = 12.
    resize->i_blocks -= (u64)(gdbackups + 1) * (sb->s_blocksize >> 9);
    ext3_do_update_inode(handle, resize, &iloc);
    // The block held its list of backups until now; as a descriptor block it must start out empty.
    memset((*primary)->b_addr, 0, sb->s_blocksize);
    __ext3_journal_dirty_metadata("add_new_gdb", handle, *primary);
    o_group_desc = sbi->s_group_desc;
    memcpy(n_group_desc, o_group_desc, sbi->s_gdb_count * sizeof(buffer_head *));
    n_group_desc[gdb_num] = *primary;
    // The longer array is switched in only when it is completely filled, and the old one is freed
    // after that.
    sbi->s_group_desc = n_group_desc;
    sbi->s_gdb_count++;
    kfree(o_group_desc);
    es->s_reserved_gdt_blocks = cpu_to_le16((u16)(le16_to_cpu(es->s_reserved_gdt_blocks) - 1));
    __ext3_journal_dirty_metadata("add_new_gdb", handle, sbi->s_sbh);
    brelse(dind);
    return 0;
exit_dind:
    brelse(dind);
exit_bh:
    brelse(*primary);
    *primary = nullptr;
    return err;
}

// Adds the new group's copy of each reserved descriptor block to the list kept in that block. All
// blocks are read and checked before the first one is changed.
static int reserve_backup_gdb(journal_handle *handle, inode *resize, ext3_resize_group_input *input) {
    super_block *sb = resize->i_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    unsigned long reserved = reserved_gdt(sb);
    unsigned p = (unsigned)(sb->s_blocksize / 4);
    buffer_head **primary = (buffer_head **)kzalloc(reserved * sizeof(buffer_head *), GFP_NOFS);
    if (!primary)
        return -ENOMEM;
    int err = 0, res = 0, gdbackups = 0;
    // Number of buffers held in primary, so the exit path releases exactly those.
    unsigned long count = 0;
    ext3_inode_location iloc;
    buffer_head *dind = sb_bread(sb->s_bdev, le32_to_cpu(EXT3_I(resize)->i_data[EXT3_DIND_BLOCK]),
                                 (unsigned)sb->s_blocksize);
    if (!dind) {
        err = -EIO;
        goto exit_free;
    }
    {
        u32 blk = primary_super_block(sb) + 1 + (u32)sbi->s_gdb_count;
        __le32 *data = (__le32 *)dind->b_addr + sbi->s_gdb_count % p;
        __le32 *end = (__le32 *)dind->b_addr + p;
        for (count = 0; count < reserved; count++, blk++) {
            if (le32_to_cpu(*data) != blk) {
                ext3_report_warning(sb, "reserve_backup_gdb", "reserved block %lu not at offset %ld",
                                    (unsigned long)blk, (long)(data - (__le32 *)dind->b_addr));
                err = -EINVAL;
                goto exit_bh;
            }
            primary[count] = sb_bread(sb->s_bdev, blk, (unsigned)sb->s_blocksize);
            if (!primary[count]) {
                err = -EIO;
                goto exit_bh;
            }
            if ((gdbackups = verify_reserved_gdb(sb, primary[count])) < 0) {
                // count doesn't include this buffer yet, so the exit loop would miss it.
                brelse(primary[count]);
                err = gdbackups;
                goto exit_bh;
            }
            // The entries are used as a ring, matching the modulo that add_new_gdb applies to its
            // index.
            if (++data >= end)
                data = (__le32 *)dind->b_addr;
        }
    }
    for (unsigned long i = 0; i < reserved; i++)
        if ((err = __ext3_journal_get_write_access("reserve_backup_gdb", handle, primary[i])))
            goto exit_bh;
    if ((err = ext3_reserve_inode_write(handle, resize, &iloc)))
        goto exit_bh;
    for (unsigned long i = 0; i < reserved; i++) {
        __le32 *data = (__le32 *)primary[i]->b_addr;
        // Every block passed the same check against the same group count, so one gdbackups fits
        // them all. Adding group 25 after backups in 1, 3, 5, 7 and 9 stores 204805 in slot 5 of
        // block 5.
        data[gdbackups] = cpu_to_le32(input->group * (u32)sbi->s_blocks_per_group + (u32)primary[i]->b_blocknr);
        int err2 = __ext3_journal_dirty_metadata("reserve_backup_gdb", handle, primary[i]);
        if (!err)
            err = err2;
    }
    resize->i_blocks += (u64)reserved * (sb->s_blocksize >> 9);
    res = ext3_do_update_inode(handle, resize, &iloc);
    if (!err)
        err = res;
exit_bh:
    while (count--)
        brelse(primary[count]);
    brelse(dind);
exit_free:
    kfree(primary);
    return err;
}

// Appends one group: check, write its metadata, then make it live in a second transaction.
extern "C" int ext3_group_add(super_block *sb, ext3_resize_group_input *input) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    unsigned long reserved = ext3_group_has_sb_copy(sb, input->group) ? reserved_gdt(sb) : 0;
    unsigned long gdb_num = input->group / sbi->s_desc_per_block;
    unsigned long gdb_off = input->group % sbi->s_desc_per_block;
    buffer_head *primary = nullptr;
    inode *resize = nullptr;
    journal_handle *handle;
    ext3_group_desc *gdp;
    int err, err2;
    // An offset of 0 means the group opens a new descriptor block, which is refused without
    // sparse_super.
    if (gdb_off == 0 && !ext3_has_ro_compat(es, EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
        ext3_report_warning(sb, "ext3_group_add", "Can't resize non-sparse filesystem further");
        return -EPERM;
    }
    if ((u64)le32_to_cpu(es->s_blocks_count) + input->blocks_count > 0xFFFFFFFFull) {
        ext3_report_warning(sb, "ext3_group_add", "blocks_count overflow\n");
        return -EINVAL;
    }
    if ((u64)le32_to_cpu(es->s_inodes_count) + sbi->s_inodes_per_group > 0xFFFFFFFFull) {
        ext3_report_warning(sb, "ext3_group_add", "inodes_count overflow\n");
        return -EINVAL;
    }
    // The resize inode is needed only if the group carries reserved copies or a new descriptor
    // block has to be taken. Otherwise resize stays null and is skipped at the exit.
    if (reserved || gdb_off == 0) {
        if (!ext3_has_compat(es, EXT3_FEATURE_COMPAT_RESIZE_INODE) || !reserved_gdt(sb)) {
            ext3_report_warning(sb, "ext3_group_add", "No reserved GDT blocks, can't resize");
            return -EPERM;
        }
        resize = ext3_inode_load(sb, EXT3_RESIZE_INO);
        if (IS_ERR(resize)) {
            ext3_report_warning(sb, "ext3_group_add", "Error opening resize inode");
            return (int)PTR_ERR(resize);
        }
    }
    if ((err = verify_group_input(sb, input)))
        goto exit_put;
    if ((err = setup_new_group_blocks(sb, input)))
        goto exit_put;
    // A group with a superblock copy needs the superblock, the descriptor block, the resize inode
    // and each reserved block. Otherwise 4 covers the most add_new_gdb touches: superblock,
    // descriptor block, double-indirect block and inode.
    handle = ext3_journal_start_sb(sb, ext3_group_has_sb_copy(sb, input->group) ? (int)(3 + reserved) : 4);
    if (IS_ERR(handle)) {
        err = (int)PTR_ERR(handle);
        goto exit_put;
    }
    lock_super(sb);
    // The lock was dropped after the metadata was written, so another resizer may have added this
    // group in between.
    if (input->group != sbi->s_groups_count) {
        ext3_report_warning(sb, "ext3_group_add", "multiple resizers run on filesystem!");
        err = -EBUSY;
        goto exit_journal;
    }
    if ((err = __ext3_journal_get_write_access("ext3_group_add", handle, sbi->s_sbh)))
        goto exit_journal;
    if (gdb_off) {
        primary = sbi->s_group_desc[gdb_num];
        if ((err = __ext3_journal_get_write_access("ext3_group_add", handle, primary)))
            goto exit_journal;
        if (reserved && ext3_group_desc_block_count(sb, input->group) &&
            (err = reserve_backup_gdb(handle, resize, input)))
            goto exit_journal;
    } else if ((err = add_new_gdb(handle, resize, input, &primary))) {
        goto exit_journal;
    }
    // With 32 descriptors per block, group 65 is slot 1 of descriptor block 2.
    gdp = (ext3_group_desc *)primary->b_addr + gdb_off;
    gdp->bg_block_bitmap = cpu_to_le32(input->block_bitmap);
    gdp->bg_inode_bitmap = cpu_to_le32(input->inode_bitmap);
    gdp->bg_inode_table = cpu_to_le32(input->inode_table);
    gdp->bg_free_blocks_count = cpu_to_le16((u16)input->free_blocks_count);
    gdp->bg_free_inodes_count = cpu_to_le16((u16)sbi->s_inodes_per_group);
    es->s_blocks_count = cpu_to_le32(le32_to_cpu(es->s_blocks_count) + input->blocks_count);
    es->s_inodes_count = cpu_to_le32(le32_to_cpu(es->s_inodes_count) + (u32)sbi->s_inodes_per_group);
    // The group is live from here; its space is usable once the counters
    // below are raised.
    barrier();
    sbi->s_groups_count++;
    __ext3_journal_dirty_metadata("ext3_group_add", handle, primary);
    es->s_r_blocks_count = cpu_to_le32(le32_to_cpu(es->s_r_blocks_count) + input->reserved_blocks);
    sbi->s_freeblocks_counter += (s64)input->free_blocks_count;
    sbi->s_freeinodes_counter += (s64)sbi->s_inodes_per_group;
    __ext3_journal_dirty_metadata("ext3_group_add", handle, sbi->s_sbh);
exit_journal:
    unlock_super(sb);
    err2 = ext3_handle_stop("ext3_group_add", handle);
    if (!err)
        err = err2;
    // s_groups_count already includes the new group, so its own copies are written too if it is a
    // backup group. primary is still held through s_group_desc.
    if (!err) {
        update_backups(sb, primary_super_block(sb), es, sizeof(*es));
        update_backups(sb, (u32)primary->b_blocknr, primary->b_addr, (unsigned)sb->s_blocksize);
    }
exit_put:
    if (resize)
        iput(resize);
    return err;
}
EXPORT_KSYM(ext3_group_add);
