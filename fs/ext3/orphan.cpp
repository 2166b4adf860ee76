// The ext3 orphan list: inodes being truncated or deleted while open,
// chained on disk from the superblock through their deletion-time words,
// and the mount-time pass that finishes their work after a crash.
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/genhd.h>
#include <xumel/kernel.h>

#include "ext3_internal.h"
#include "inode_store_internal.h"

extern "C" int ext3_orphan_add(journal_handle *handle, inode *ino) {
    super_block *sb = ino->i_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_inode_mem *ei = EXT3_I(ino);
    int err = 0;
    mutex_lock(&sbi->s_orphan_lock);
    if (!list_empty(&ei->i_orphan))
        goto out;
    WARN_ON(!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode) && !S_ISLNK(ino->i_mode) && ino->i_nlink);
    {
        // The inode goes at the head of the on-disk list: its record is
        // stored first, naming the old head, then the superblock names it.
        const u32 dtime = ei->i_dtime;
        ei->i_dtime = le32_to_cpu(sbi->s_es->s_last_orphan);
        err = ext3_log_inode_in_line(handle, ino);
        if (err) {
            ei->i_dtime = dtime;
            goto out;
        }
        err = ext3_journal_change("ext3_orphan_add", handle, sbi->s_sbh, [&]() __attribute__((always_inline)) {
            sbi->s_es->s_last_orphan = cpu_to_le32((u32)ino->i_ino);
            return true;
        });
    }
    if (!err)
        list_add(&ei->i_orphan, &sbi->s_orphan);
out:
    mutex_unlock(&sbi->s_orphan_lock);
    if (err)
        ext3_report_errno(sb, "ext3_orphan_add", err);
    return err;
}
EXPORT_KSYM(ext3_orphan_add);

// Takes ino off the orphan list. With store, the inode's record is stored
// here; without, the caller stores it in the same handle, once with its
// other changes.
static __always_inline int orphan_del(journal_handle *handle, inode *ino, bool store) {
    super_block *sb = ino->i_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_inode_mem *ei = EXT3_I(ino);
    ext3_inode_location loc = {};
    int err = 0;
    mutex_guard g(&sbi->s_orphan_lock);
    if (list_empty(&ei->i_orphan))
        return 0;
    u32 next = ei->i_dtime;
    list_head *prev = ei->i_orphan.prev;
    list_del_init(&ei->i_orphan);
    if (!handle)
        return 0;
    if (store) {
        err = ext3_reserve_inode_write_in_line(handle, ino, &loc);
        if (err)
            goto report;
    }
    if (prev == &sbi->s_orphan) {
        // The on-disk head.
        err = ext3_journal_change("ext3_orphan_del", handle, sbi->s_sbh, [&]() __attribute__((always_inline)) {
            sbi->s_es->s_last_orphan = cpu_to_le32(next);
            return true;
        });
    } else {
        inode *before = &list_entry(prev, ext3_inode_mem, i_orphan)->vfs_inode;
        ext3_inode_location before_loc;
        err = ext3_reserve_inode_write(handle, before, &before_loc);
        if (!err) {
            EXT3_I(before)->i_dtime = next;
            err = ext3_do_update_inode(handle, before, &before_loc);
        }
    }
    if (err) {
        brelse(loc.bh);
        goto report;
    }
    ei->i_dtime = 0;
    if (!store)
        return 0;
    err = ext3_do_update_inode(handle, ino, &loc);
    if (err)
        goto report;
    return 0;
report:
    g.unlock();
    ext3_report_errno(sb, "ext3_orphan_del", err);
    return err;
}

extern "C" int ext3_orphan_del(journal_handle *handle, inode *ino) { return orphan_del(handle, ino, true); }
EXPORT_KSYM(ext3_orphan_del);

extern "C" int ext3_orphan_del_unstored(journal_handle *handle, inode *ino) { return orphan_del(handle, ino, false); }

static const char *plural(int n) { return n == 1 ? "" : "s"; }

extern "C" void ext3_orphan_cleanup(super_block *sb, ext3_super_block *es) {
    ext3_volume *sbi = EXT3_SB(sb);
    if (!es->s_last_orphan)
        return;
    if (bdev_read_only(sb->s_bdev)) {
        printk(KERN_ERR "EXT3-fs: write access unavailable, skipping orphan cleanup.\n");
        return;
    }
    if (le32_to_cpu(es->s_feature_ro_compat) & ~EXT3_FEATURE_RO_COMPAT_SUPP) {
        printk(KERN_INFO "EXT3-fs: %s: Skipping orphan cleanup due to unknown ROCOMPAT features\n", sb->s_id);
        return;
    }
    if (sbi->s_mount_state & EXT3_ERROR_FS) {
        // What e2fsck will mend: the list is not walked.
        es->s_last_orphan = 0;
        return;
    }
    unsigned long saved_flags = sb->s_flags & MS_RDONLY;
    if (saved_flags) {
        printk(KERN_INFO "EXT3-fs: %s: orphan cleanup on readonly fs\n", sb->s_id);
        sb->s_flags &= ~MS_RDONLY;
    }
    int nr_orphans = 0, nr_truncates = 0;
    unsigned long steps = 0, max = le32_to_cpu(es->s_inodes_count);
    while (es->s_last_orphan) {
        u32 head = le32_to_cpu(es->s_last_orphan);
        // A sound chain names each inode once.
        if (++steps > max) {
            ext3_report_error(sb, "ext3_orphan_cleanup", "orphan list loops - inode %lu", (unsigned long)head);
            es->s_last_orphan = 0;
            break;
        }
        inode *ino = ext3_orphan_get(sb, head);
        if (IS_ERR(ino)) {
            es->s_last_orphan = 0;
            break;
        }
        list_add(&EXT3_I(ino)->i_orphan, &sbi->s_orphan);
        if (ino->i_nlink) {
            printk(KERN_DEBUG "%s: truncating inode %lu to %Ld bytes\n", "ext3_orphan_cleanup", ino->i_ino,
                   (long long)ino->i_size);
            ext3_truncate(ino);
            nr_truncates++;
        } else {
            printk(KERN_DEBUG "%s: deleting unreferenced inode %lu\n", "ext3_orphan_cleanup", ino->i_ino);
            nr_orphans++;
        }
        iput(ino);
        if (le32_to_cpu(es->s_last_orphan) == head) {
            // Still listed (an error, or an inode naming itself).
            ext3_report_error(sb, "ext3_orphan_cleanup", "orphan list loops - inode %lu", (unsigned long)head);
            es->s_last_orphan = 0;
            break;
        }
    }
    if (nr_orphans)
        printk(KERN_INFO "EXT3-fs: %s: %d orphan inode%s deleted\n", sb->s_id, nr_orphans, plural(nr_orphans));
    if (nr_truncates)
        printk(KERN_INFO "EXT3-fs: %s: %d truncate%s cleaned up\n", sb->s_id, nr_truncates, plural(nr_truncates));
    sb->s_flags |= saved_flags;
}
EXPORT_KSYM(ext3_orphan_cleanup);
