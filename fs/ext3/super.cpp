// The ext3 volume record: reading the superblock, geometry and descriptor
// blocks, the mount options (parsed and shown), the error policy (continue,
// remount read-only, panic) with its reports, and writing the superblock
// back.
#include <asm/leaf_branch.h>

#include <xumel/bio.h>
#include <xumel/cmdline.h>
#include <xumel/pagemap.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/exportfs.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/libfs.h>
#include <xumel/random.h>
#include <xumel/writeback.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/jbd.h>
#include <xumel/blkdev.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/mount.h>
#include <xumel/parser.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "ext3_internal.h"

// The volume record and its buffers.

int ext3_volume_alloc(super_block *sb) {
    ext3_volume *sbi = (ext3_volume *)kzalloc(sizeof(*sbi), GFP_KERNEL);
    if (!sbi)
        return -ENOMEM;
    sbi->s_blockgroup_lock = (ext3_group_locks *)kzalloc(sizeof(ext3_group_locks), GFP_KERNEL);
    if (!sbi->s_blockgroup_lock) {
        kfree(sbi);
        return -ENOMEM;
    }
    for (auto &l : sbi->s_blockgroup_lock->locks)
        __spin_lock_init(&l.lock, "&(&bgl->locks[i].lock)->rlock");
    __spin_lock_init(&sbi->s_next_gen_lock, "&(&sbi->s_next_gen_lock)->rlock");
    __spin_lock_init(&sbi->s_rsv_window_lock, "&(&sbi->s_rsv_window_lock)->rlock");
    sbi->s_rsv_window_root = RB_ROOT;
    INIT_LIST_HEAD(&sbi->s_orphan);
    __mutex_init(&sbi->s_orphan_lock, "&sbi->s_orphan_lock", nullptr);
    sbi->s_sb_block = 1;
    sb->s_fs_info = sbi;
    return 0;
}

void ext3_volume_free(super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    if (!sbi)
        return;
    if (sbi->s_group_desc) {
        for (unsigned long i = 0; i < sbi->s_gdb_count; i++)
            brelse(sbi->s_group_desc[i]);
        kfree(sbi->s_group_desc);
    }
    brelse(sbi->s_sbh);
    kfree(sbi->s_rsv_window_head);
    kfree(sbi->s_blockgroup_lock);
    kfree(sbi);
    sb->s_fs_info = nullptr;
}

void ext3_not_ext3(super_block *sb, int silent) {
    if (!silent)
        printk(KERN_ERR "VFS: Can't find ext3 filesystem on dev %s.\n", sb->s_id);
}

static unsigned logical_block_size(super_block *sb) {
    blkdev_queue *q = bdev_get_queue(sb->s_bdev);
    return q ? queue_logical_block_size(q) : 512;
}

// The superblock's block and offset in blocks of size bytes.
static buffer_head *super_buffer(super_block *sb, unsigned long sb_block, unsigned size, unsigned *offset) {
    u64 byte = (u64)sb_block * EXT3_MIN_BLOCK_SIZE;
    *offset = (unsigned)(byte % size);
    return sb_bread(sb->s_bdev, byte / size, size);
}

int ext3_super_read(super_block *sb, unsigned long sb_block, int silent) {
    ext3_volume *sbi = EXT3_SB(sb);
    sbi->s_sb_block = sb_block;
    int size = sb_min_blocksize(sb, EXT3_MIN_BLOCK_SIZE);
    if (!size) {
        printk(KERN_ERR "EXT3-fs: unable to set blocksize\n");
        return -EINVAL;
    }
    unsigned offset;
    buffer_head *bh = super_buffer(sb, sb_block, (unsigned)size, &offset);
    if (!bh) {
        printk(KERN_ERR "EXT3-fs: unable to read superblock\n");
        return -EINVAL;
    }
    ext3_super_block *es = (ext3_super_block *)(bh->b_addr + offset);
    sbi->s_sbh = bh;
    sbi->s_es = es;
    sb->s_magic = le16_to_cpu(es->s_magic);
    if (sb->s_magic != EXT3_SUPER_MAGIC) {
        ext3_not_ext3(sb, silent);
        return -EINVAL;
    }
    // The shift is checked before it is used: 1024 << 7 and above is no
    // block size, and a large shift is no number at all.
    u32 shift = le32_to_cpu(es->s_log_block_size);
    int blocksize = shift <= EXT3_MAX_BLOCK_SHIFT ? EXT3_MIN_BLOCK_SIZE << shift : 0;
    if (!blocksize) {
        printk(KERN_ERR "EXT3-fs: Unsupported filesystem blocksize %d on %s.\n", blocksize, sb->s_id);
        return -EINVAL;
    }
    if (blocksize == size)
        return 0;
    unsigned lbs = logical_block_size(sb);
    if (blocksize < (int)lbs) {
        printk(KERN_ERR "EXT3-fs: blocksize %d too small for device blocksize %d.\n", blocksize, (int)lbs);
        return -EINVAL;
    }
    brelse(bh);
    sbi->s_sbh = nullptr;
    sbi->s_es = nullptr;
    if (!sb_set_blocksize(sb, blocksize)) {
        printk(KERN_ERR "EXT3-fs: bad blocksize %d.\n", blocksize);
        return -EINVAL;
    }
    bh = super_buffer(sb, sb_block, (unsigned)blocksize, &offset);
    if (!bh) {
        printk(KERN_ERR "EXT3-fs: Can't read superblock on 2nd try.\n");
        return -EINVAL;
    }
    es = (ext3_super_block *)(bh->b_addr + offset);
    sbi->s_sbh = bh;
    sbi->s_es = es;
    if (le16_to_cpu(es->s_magic) != EXT3_SUPER_MAGIC) {
        printk(KERN_ERR "EXT3-fs: Magic mismatch, very weird !\n");
        return -EINVAL;
    }
    return 0;
}

int ext3_geometry_load(super_block *sb, int silent) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    unsigned long blocksize = sb->s_blocksize;
    if (le32_to_cpu(es->s_rev_level) == EXT3_GOOD_OLD_REV) {
        sbi->s_inode_size = EXT3_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT3_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = le16_to_cpu(es->s_inode_size);
        sbi->s_first_ino = (int)le32_to_cpu(es->s_first_ino);
        int n = sbi->s_inode_size;
        if (n < EXT3_GOOD_OLD_INODE_SIZE || (n & (n - 1)) || (unsigned long)n > blocksize) {
            printk(KERN_ERR "EXT3-fs: unsupported inode size: %d\n", n);
            return -EINVAL;
        }
    }
    // The fragment shift, like the block shift, is looked at before use.
    u32 fshift = le32_to_cpu(es->s_log_frag_size);
    sbi->s_frag_size = fshift <= EXT3_MAX_BLOCK_SHIFT ? EXT3_MIN_BLOCK_SIZE << fshift : 0;
    if (sbi->s_frag_size != blocksize) {
        printk(KERN_ERR "EXT3-fs: fragsize %lu != blocksize %u (unsupported)\n", sbi->s_frag_size,
               (unsigned)blocksize);
        return -EINVAL;
    }
    sbi->s_frags_per_block = 1;
    sbi->s_blocks_per_group = le32_to_cpu(es->s_blocks_per_group);
    sbi->s_frags_per_group = le32_to_cpu(es->s_frags_per_group);
    sbi->s_inodes_per_group = le32_to_cpu(es->s_inodes_per_group);
    sbi->s_inodes_per_block = blocksize / (unsigned long)sbi->s_inode_size;
    if (!sbi->s_inodes_per_block || !sbi->s_inodes_per_group) {
        ext3_not_ext3(sb, silent);
        return -EINVAL;
    }
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = blocksize / EXT3_DESC_SIZE;
    sbi->s_mount_state = le16_to_cpu(es->s_state);
    sbi->s_addr_per_block_bits = __builtin_ctzl(blocksize / 4);
    sbi->s_desc_per_block_bits = __builtin_ctzl(sbi->s_desc_per_block);
    for (int jdata = 0; jdata < 2; jdata++)
        sbi->s_page_credits[jdata] = ext3_page_credits_of((unsigned)blocksize, jdata);
    sbi->s_sector_shift = (u8)(__builtin_ctzl(blocksize) - 9);
    sbi->s_sector_shift_rest = (u8)(32 - sbi->s_sector_shift);
    for (int i = 0; i < 4; i++)
        sbi->s_hash_seed[i] = le32_to_cpu(es->s_hash_seed[i]);
    sbi->s_def_hash_version = es->s_def_hash_version;
    u32 flags = le32_to_cpu(es->s_flags);
    if (flags & EXT3_FLAGS_UNSIGNED_HASH) {
        sbi->s_hash_unsigned = 3;
    } else if (!(flags & EXT3_FLAGS_SIGNED_HASH)) {
        es->s_flags = cpu_to_le32(flags | EXT3_FLAGS_UNSIGNED_HASH);
        sbi->s_hash_unsigned = 3;
    }
    if (sbi->s_blocks_per_group > blocksize * 8) {
        printk(KERN_ERR "EXT3-fs: #blocks per group too big: %lu\n", sbi->s_blocks_per_group);
        return -EINVAL;
    }
    if (sbi->s_frags_per_group > blocksize * 8) {
        printk(KERN_ERR "EXT3-fs: #fragments per group too big: %lu\n", sbi->s_frags_per_group);
        return -EINVAL;
    }
    if (sbi->s_inodes_per_group > blocksize * 8) {
        printk(KERN_ERR "EXT3-fs: #inodes per group too big: %lu\n", sbi->s_inodes_per_group);
        return -EINVAL;
    }
    // No groups at all: the count below would wrap.
    u32 blocks = le32_to_cpu(es->s_blocks_count), first = le32_to_cpu(es->s_first_data_block);
    if (!sbi->s_blocks_per_group || blocks <= first) {
        ext3_not_ext3(sb, silent);
        return -EINVAL;
    }
    sbi->s_groups_count = (blocks - first - 1) / sbi->s_blocks_per_group + 1;
    sbi->s_gdb_count = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
    return 0;
}

u64 ext3_descriptor_block(super_block *sb, u64 logic_sb_block, unsigned long nr) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    if (!ext3_has_incompat(es, EXT3_FEATURE_INCOMPAT_META_BG) || nr < le32_to_cpu(es->s_first_meta_bg))
        return logic_sb_block + nr + 1;
    // The descriptor block opens its own meta group, behind a superblock copy.
    unsigned long group = sbi->s_desc_per_block * nr;
    return le32_to_cpu(es->s_first_data_block) + (u64)group * sbi->s_blocks_per_group +
           (ext3_group_has_sb_copy(sb, (unsigned)group) ? 1 : 0);
}

int ext3_descriptors_read(super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    sbi->s_group_desc = (buffer_head **)kzalloc(sbi->s_gdb_count * sizeof(buffer_head *), GFP_KERNEL);
    if (!sbi->s_group_desc) {
        printk(KERN_ERR "EXT3-fs: not enough memory\n");
        return -ENOMEM;
    }
    u64 logic_sb_block = (u64)sbi->s_sb_block * EXT3_MIN_BLOCK_SIZE / sb->s_blocksize;
    for (unsigned long i = 0; i < sbi->s_gdb_count; i++) {
        sbi->s_group_desc[i] = sb_bread(sb->s_bdev, ext3_descriptor_block(sb, logic_sb_block, i),
                                        (unsigned)sb->s_blocksize);
        if (!sbi->s_group_desc[i]) {
            printk(KERN_ERR "EXT3-fs: can't read group descriptor %d\n", (int)i);
            return -EINVAL;
        }
    }
    return 0;
}

// 1 when every group's bitmaps and inode table lie inside the group.
int ext3_check_descriptors(super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 first_block = le32_to_cpu(es->s_first_data_block);
    for (unsigned g = 0; g < sbi->s_groups_count; g++) {
        ext3_group_desc *gdp = ext3_get_group_desc(sb, g, nullptr);
        if (!gdp)
            return 0;
        u32 first = first_block + g * (u32)sbi->s_blocks_per_group;
        u32 last = g == sbi->s_groups_count - 1 ? le32_to_cpu(es->s_blocks_count) - 1
                                                  : first + (u32)sbi->s_blocks_per_group - 1;
        u32 block = le32_to_cpu(gdp->bg_block_bitmap);
        const char *what = nullptr;
        if (block < first || block > last) {
            what = "Block bitmap for group %d not in group (block %lu)!";
        } else if ((block = le32_to_cpu(gdp->bg_inode_bitmap)) < first || block > last) {
            what = "Inode bitmap for group %d not in group (block %lu)!";
        } else {
            block = le32_to_cpu(gdp->bg_inode_table);
            u64 end = (u64)block + sbi->s_itb_per_group - 1;
            if (block < first || end > last)
                what = "Inode table for group %d not in group (block %lu)!";
        }
        if (what) {
            ext3_report_error(sb, "ext3_check_descriptors", what, (int)g, (unsigned long)block);
            printk(KERN_ERR "EXT3-fs: group descriptors corrupted!\n");
            return 0;
        }
    }
    es->s_free_blocks_count = cpu_to_le32((u32)ext3_sum_free_blocks(sb));
    es->s_free_inodes_count = cpu_to_le32((u32)ext3_sum_free_inodes(sb));
    return 1;
}

// Mount options.

enum {
    Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb,
    Opt_err_cont, Opt_err_panic, Opt_err_ro, Opt_nouid32, Opt_nocheck, Opt_debug,
    Opt_oldalloc, Opt_orlov, Opt_user_xattr, Opt_nouser_xattr, Opt_acl, Opt_noacl,
    Opt_reservation, Opt_noreservation, Opt_noload, Opt_nobh, Opt_bh, Opt_commit,
    Opt_journal_update, Opt_journal_inum, Opt_journal_dev, Opt_abort, Opt_data_journal,
    Opt_data_ordered, Opt_data_writeback, Opt_data_err_abort, Opt_data_err_ignore,
    Opt_jquota, Opt_quota, Opt_noquota, Opt_barrier, Opt_resize, Opt_err,
};

static const struct match_token ext3_tokens[] = {
    {Opt_bsd_df, "bsddf"},
    {Opt_minix_df, "minixdf"},
    {Opt_grpid, "grpid"},
    {Opt_grpid, "bsdgroups"},
    {Opt_nogrpid, "nogrpid"},
    {Opt_nogrpid, "sysvgroups"},
    {Opt_resgid, "resgid=%u"},
    {Opt_resuid, "resuid=%u"},
    {Opt_sb, "sb=%u"},
    {Opt_err_cont, "errors=continue"},
    {Opt_err_panic, "errors=panic"},
    {Opt_err_ro, "errors=remount-ro"},
    {Opt_nouid32, "nouid32"},
    {Opt_nocheck, "nocheck"},
    {Opt_nocheck, "check=none"},
    {Opt_debug, "debug"},
    {Opt_oldalloc, "oldalloc"},
    {Opt_orlov, "orlov"},
    {Opt_user_xattr, "user_xattr"},
    {Opt_nouser_xattr, "nouser_xattr"},
    {Opt_acl, "acl"},
    {Opt_noacl, "noacl"},
    {Opt_reservation, "reservation"},
    {Opt_noreservation, "noreservation"},
    {Opt_noload, "noload"},
    {Opt_nobh, "nobh"},
    {Opt_bh, "bh"},
    {Opt_commit, "commit=%u"},
    {Opt_journal_update, "journal=update"},
    {Opt_journal_inum, "journal=%u"},
    {Opt_journal_dev, "journal_dev=%u"},
    {Opt_abort, "abort"},
    {Opt_data_journal, "data=journal"},
    {Opt_data_ordered, "data=ordered"},
    {Opt_data_writeback, "data=writeback"},
    {Opt_data_err_abort, "data_err=abort"},
    {Opt_data_err_ignore, "data_err=ignore"},
    {Opt_jquota, "usrjquota="},
    {Opt_jquota, "usrjquota=%s"},
    {Opt_jquota, "grpjquota="},
    {Opt_jquota, "grpjquota=%s"},
    {Opt_jquota, "jqfmt=vfsold"},
    {Opt_jquota, "jqfmt=vfsv0"},
    {Opt_quota, "quota"},
    {Opt_quota, "usrquota"},
    {Opt_quota, "grpquota"},
    {Opt_noquota, "noquota"},
    {Opt_barrier, "barrier=%u"},
    {Opt_resize, "resize=%u"},
    {Opt_err, nullptr},
};

static const char *data_mode_name(u32 mode) {
    switch (mode & EXT3_MOUNT_DATA_FLAGS) {
    case EXT3_MOUNT_JOURNAL_DATA:
        return "journal";
    case EXT3_MOUNT_ORDERED_DATA:
        return "ordered";
    case EXT3_MOUNT_WRITEBACK_DATA:
        return "writeback";
    }
    return "unknown";
}

// A number option; false (the word is unrecognised) when it is no number
// or negative.
static bool option_number(substring_t *arg, int *out) { return !match_int(arg, out) && *out >= 0; }

extern "C" int ext3_options_parse(char *options, super_block *sb, unsigned long *inum,
                                  unsigned long *journal_devnum, unsigned long *n_blocks_count,
                                  int is_remount) {
    ext3_volume *sbi = EXT3_SB(sb);
    if (!options)
        return 1;
    char *p;
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        substring_t args[MAX_OPT_ARGS];
        int token = match_token(p, ext3_tokens, args), n = 0;
        u32 data_opt = 0;
        switch (token) {
        case Opt_bsd_df:
            sbi->s_mount_opt &= ~EXT3_MOUNT_MINIX_DF;
            break;
        case Opt_minix_df:
            sbi->s_mount_opt |= EXT3_MOUNT_MINIX_DF;
            break;
        case Opt_grpid:
            sbi->s_mount_opt |= EXT3_MOUNT_GRPID;
            break;
        case Opt_nogrpid:
            sbi->s_mount_opt &= ~EXT3_MOUNT_GRPID;
            break;
        case Opt_resuid:
            if (!option_number(&args[0], &n))
                goto unrecognised;
            sbi->s_resuid = (u32)n;
            break;
        case Opt_resgid:
            if (!option_number(&args[0], &n))
                goto unrecognised;
            sbi->s_resgid = (u32)n;
            break;
        case Opt_sb:
            // Taken before the options are parsed.
            break;
        case Opt_err_cont:
        case Opt_err_panic:
        case Opt_err_ro:
            sbi->s_mount_opt &= ~(EXT3_MOUNT_ERRORS_CONT | EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ERRORS_PANIC);
            sbi->s_mount_opt |= token == Opt_err_cont    ? EXT3_MOUNT_ERRORS_CONT
                                : token == Opt_err_panic ? EXT3_MOUNT_ERRORS_PANIC
                                                         : EXT3_MOUNT_ERRORS_RO;
            break;
        case Opt_nouid32:
            sbi->s_mount_opt |= EXT3_MOUNT_NO_UID32;
            break;
        case Opt_nocheck:
        case Opt_noquota:
            break;
        case Opt_debug:
            sbi->s_mount_opt |= EXT3_MOUNT_DEBUG;
            break;
        case Opt_oldalloc:
            sbi->s_mount_opt |= EXT3_MOUNT_OLDALLOC;
            break;
        case Opt_orlov:
            sbi->s_mount_opt &= ~EXT3_MOUNT_OLDALLOC;
            break;
        case Opt_user_xattr:
            sbi->s_mount_opt |= EXT3_MOUNT_XATTR_USER;
            break;
        case Opt_nouser_xattr:
            sbi->s_mount_opt &= ~EXT3_MOUNT_XATTR_USER;
            break;
        case Opt_acl:
        case Opt_noacl:
            printk(KERN_WARNING "EXT3 (no)acl options not supported\n");
            break;
        case Opt_reservation:
            sbi->s_mount_opt |= EXT3_MOUNT_RESERVATION;
            break;
        case Opt_noreservation:
            sbi->s_mount_opt &= ~EXT3_MOUNT_RESERVATION;
            break;
        case Opt_noload:
            sbi->s_mount_opt |= EXT3_MOUNT_NOLOAD;
            break;
        case Opt_nobh:
            sbi->s_mount_opt |= EXT3_MOUNT_NOBH;
            break;
        case Opt_bh:
            sbi->s_mount_opt &= ~EXT3_MOUNT_NOBH;
            break;
        case Opt_commit:
            // Seconds that do not fit in the jiffies count are no interval.
            if (!option_number(&args[0], &n) || (unsigned long)n > ULONG_MAX / HZ)
                goto unrecognised;
            sbi->s_commit_interval = (unsigned long)(n ? n : 5) * HZ;
            break;
        case Opt_journal_update:
        case Opt_journal_inum:
        case Opt_journal_dev:
            if (is_remount) {
                printk(KERN_ERR "EXT3-fs: cannot specify journal on remount\n");
                return 0;
            }
            if (token == Opt_journal_update) {
                sbi->s_mount_opt |= EXT3_MOUNT_UPDATE_JOURNAL;
                break;
            }
            if (!option_number(&args[0], &n))
                goto unrecognised;
            *(token == Opt_journal_inum ? inum : journal_devnum) = (unsigned long)n;
            break;
        case Opt_abort:
            sbi->s_mount_opt |= EXT3_MOUNT_ABORT;
            break;
        case Opt_data_journal:
        case Opt_data_ordered:
        case Opt_data_writeback:
            data_opt = token == Opt_data_journal   ? EXT3_MOUNT_JOURNAL_DATA
                       : token == Opt_data_ordered ? EXT3_MOUNT_ORDERED_DATA
                                                   : EXT3_MOUNT_WRITEBACK_DATA;
            if (is_remount) {
                if ((sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) != data_opt) {
                    printk(KERN_ERR "EXT3-fs (device %s): Cannot change data mode on remount. The filesystem "
                                    "is mounted in data=%s mode and you try to remount it in data=%s mode.\n",
                           sb->s_id, data_mode_name(sbi->s_mount_opt), data_mode_name(data_opt));
                    return 0;
                }
            } else {
                sbi->s_mount_opt = (sbi->s_mount_opt & ~EXT3_MOUNT_DATA_FLAGS) | data_opt;
            }
            break;
        case Opt_data_err_abort:
            sbi->s_mount_opt |= EXT3_MOUNT_DATA_ERR_ABORT;
            break;
        case Opt_data_err_ignore:
            sbi->s_mount_opt &= ~EXT3_MOUNT_DATA_ERR_ABORT;
            break;
        case Opt_jquota:
            printk(KERN_ERR "EXT3-fs: journaled quota options not supported.\n");
            break;
        case Opt_quota:
            printk(KERN_ERR "EXT3-fs: quota options not supported.\n");
            break;
        case Opt_barrier:
            if (!option_number(&args[0], &n))
                goto unrecognised;
            if (n)
                sbi->s_mount_opt |= EXT3_MOUNT_BARRIER;
            else
                sbi->s_mount_opt &= ~EXT3_MOUNT_BARRIER;
            break;
        case Opt_resize:
            if (!is_remount) {
                printk("EXT3-fs: resize option only available for remount\n");
                return 0;
            }
            if (!option_number(&args[0], &n))
                goto unrecognised;
            *n_blocks_count = (unsigned long)n;
            break;
        default:
        unrecognised:
            printk(KERN_ERR "EXT3-fs: Unrecognized mount option \"%s\" or missing value\n", p);
            return 0;
        }
    }
    return 1;
}
EXPORT_KSYM(ext3_options_parse);

extern "C" int ext3_options_print(seq_file *m, vfsmount *mnt) {
    super_block *sb = mnt->mnt_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 opt = sbi->s_mount_opt, def = le32_to_cpu(es->s_default_mount_opts);
    if (sbi->s_sb_block != 1)
        seq_printf(m, ",sb=%lu", sbi->s_sb_block);
    if (opt & EXT3_MOUNT_MINIX_DF)
        seq_puts(m, ",minixdf");
    if (opt & EXT3_MOUNT_GRPID)
        seq_puts(m, ",grpid");
    if (!(opt & EXT3_MOUNT_GRPID) && (def & EXT3_DEFM_BSDGROUPS))
        seq_puts(m, ",nogrpid");
    if (sbi->s_resuid || le16_to_cpu(es->s_def_resuid))
        seq_printf(m, ",resuid=%u", sbi->s_resuid);
    if (sbi->s_resgid || le16_to_cpu(es->s_def_resgid))
        seq_printf(m, ",resgid=%u", sbi->s_resgid);
    u16 errors = le16_to_cpu(es->s_errors);
    if ((opt & EXT3_MOUNT_ERRORS_RO) && (errors == EXT3_ERRORS_CONTINUE || errors == EXT3_ERRORS_PANIC))
        seq_puts(m, ",errors=remount-ro");
    if (opt & EXT3_MOUNT_ERRORS_CONT)
        seq_puts(m, ",errors=continue");
    if (opt & EXT3_MOUNT_ERRORS_PANIC)
        seq_puts(m, ",errors=panic");
    if (opt & EXT3_MOUNT_NO_UID32)
        seq_puts(m, ",nouid32");
    if (opt & EXT3_MOUNT_DEBUG)
        seq_puts(m, ",debug");
    if (opt & EXT3_MOUNT_OLDALLOC)
        seq_puts(m, ",oldalloc");
    if (opt & EXT3_MOUNT_XATTR_USER)
        seq_puts(m, ",user_xattr");
    if (!(opt & EXT3_MOUNT_XATTR_USER) && (def & EXT3_DEFM_XATTR_USER))
        seq_puts(m, ",nouser_xattr");
    if (!(opt & EXT3_MOUNT_RESERVATION))
        seq_puts(m, ",noreservation");
    if (sbi->s_commit_interval)
        seq_printf(m, ",commit=%u", (unsigned)(sbi->s_commit_interval / HZ));
    if (opt & EXT3_MOUNT_BARRIER)
        seq_puts(m, ",barrier=1");
    if (opt & EXT3_MOUNT_NOBH)
        seq_puts(m, ",nobh");
    seq_printf(m, ",data=%s", data_mode_name(opt));
    if (opt & EXT3_MOUNT_DATA_ERR_ABORT)
        seq_puts(m, ",data_err=abort");
    return 0;
}
EXPORT_KSYM(ext3_options_print);

// The error policy.

static bool task_holds_handle() { return current->journal_info != nullptr; }

static bool journal_aborted(journal *j) { return j->j_state_bits & JF_ABORTED; }

static bool volume_journal_aborted(super_block *sb) {
    journal *j = EXT3_SB(sb)->s_journal;
    return j && journal_aborted(j);
}

extern "C" const char *ext3_error_text(super_block *sb, int err, char nbuf[16]) {
    switch (err) {
    case -EIO:
        return "IO failure";
    case -ENOMEM:
        return "Out of memory";
    case -EROFS:
        return !sb || volume_journal_aborted(sb) ? "Journal has aborted" : "Readonly filesystem";
    }
    if (!nbuf)
        return nullptr;
    snprintf(nbuf, 16, "error %lld", -(long long)err);
    return nbuf;
}
EXPORT_KSYM(ext3_error_text);

extern "C" void ext3_error_escalate(super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    sbi->s_mount_state |= EXT3_ERROR_FS;
    es->s_state = cpu_to_le16(le16_to_cpu(es->s_state) | EXT3_ERROR_FS);
    if (sb->s_flags & MS_RDONLY)
        return;
    if (!ext3_test_opt(sb, EXT3_MOUNT_ERRORS_CONT)) {
        sbi->s_mount_opt |= EXT3_MOUNT_ABORT;
        if (sbi->s_journal)
            journal_abort(sbi->s_journal, -EIO);
    }
    if (ext3_test_opt(sb, EXT3_MOUNT_ERRORS_RO)) {
        printk(KERN_CRIT "Remounting filesystem read-only\n");
        sb->s_flags |= MS_RDONLY;
    }
    ext3_super_flush(sb, es);
    if (ext3_test_opt(sb, EXT3_MOUNT_ERRORS_PANIC))
        panic("EXT3-fs (device %s): panic forced after error\n", sb->s_id);
}
EXPORT_KSYM(ext3_error_escalate);

static void report(const char *head, super_block *sb, const char *label, const char *fmt, va_list args) {
    printk(head, sb->s_id, label);
    vprintk(fmt, args);
    printk("\n");
}

extern "C" void ext3_report_error(super_block *sb, const char *label, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    report(KERN_CRIT "EXT3-fs error (device %s): %s: ", sb, label, fmt, args);
    va_end(args);
    ext3_error_escalate(sb);
}
EXPORT_KSYM(ext3_report_error);

extern "C" void ext3_report_warning(super_block *sb, const char *label, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    report(KERN_WARNING "EXT3-fs warning (device %s): %s: ", sb, label, fmt, args);
    va_end(args);
}
EXPORT_KSYM(ext3_report_warning);

extern "C" void ext3_report_errno(super_block *sb, const char *label, int err) {
    // A read-only volume refusing a write outside any handle is no news.
    if (err == -EROFS && !task_holds_handle() && (sb->s_flags & MS_RDONLY))
        return;
    char nbuf[16];
    printk(KERN_CRIT "EXT3-fs error (device %s) in %s: %s\n", sb->s_id, label, ext3_error_text(sb, err, nbuf));
    ext3_error_escalate(sb);
}
EXPORT_KSYM(ext3_report_errno);

extern "C" void ext3_report_abort(super_block *sb, const char *label, const char *fmt, ...) {
    printk(KERN_CRIT "ext3_abort called.\n");
    va_list args;
    va_start(args, fmt);
    report(KERN_CRIT "EXT3-fs error (device %s): %s: ", sb, label, fmt, args);
    va_end(args);
    if (ext3_test_opt(sb, EXT3_MOUNT_ERRORS_PANIC))
        panic("EXT3-fs panic from previous error\n");
    if (sb->s_flags & MS_RDONLY)
        return;
    ext3_volume *sbi = EXT3_SB(sb);
    printk(KERN_CRIT "Remounting filesystem read-only\n");
    sbi->s_mount_state |= EXT3_ERROR_FS;
    sb->s_flags |= MS_RDONLY;
    sbi->s_mount_opt |= EXT3_MOUNT_ABORT;
    if (sbi->s_journal)
        journal_abort(sbi->s_journal, -EIO);
}
EXPORT_KSYM(ext3_report_abort);

extern "C" void ext3_handle_abort_report(const char *caller, const char *err_fn, buffer_head *bh,
                                         journal_handle *handle, int err) {
    char nbuf[16];
    const char *text = ext3_error_text(nullptr, err, nbuf);
    if (!handle->h_err)
        handle->h_err = err;
    if ((handle->h_flags & H_ABORTED) || journal_aborted(handle->h_txn->t_owner))
        return;
    printk(KERN_ERR "%s: aborting transaction: %s in %s\n", caller, text, err_fn);
    handle->h_flags |= H_ABORTED;
}
EXPORT_KSYM(ext3_handle_abort_report);

// Handles for a volume.

extern "C" journal_handle *ext3_journal_start_refused(super_block *sb) {
    if (!(sb->s_flags & MS_RDONLY))
        ext3_report_abort(sb, "ext3_journal_start_sb", "Detected aborted journal");
    return (journal_handle *)ERR_PTR(-EROFS);
}

extern "C" journal_handle *ext3_journal_start_sb(super_block *sb, int credits) {
    return ext3_start_in_line(sb, credits);
}
EXPORT_KSYM(ext3_journal_start_sb);

extern "C" int ext3_handle_stop(const char *label, journal_handle *handle) { return ext3_stop_in_line(label, handle); }
EXPORT_KSYM(ext3_handle_stop);

extern "C" int ext3_volume_commit_force(super_block *sb) {
    if (sb->s_flags & MS_RDONLY)
        return 0;
    return journal_force_commit(EXT3_SB(sb)->s_journal);
}
EXPORT_KSYM(ext3_volume_commit_force);

// The superblock.

extern "C" void ext3_update_dynamic_rev(super_block *sb) {
    ext3_super_block *es = EXT3_SB(sb)->s_es;
    if (le32_to_cpu(es->s_rev_level) > EXT3_GOOD_OLD_REV)
        return;
    ext3_report_warning(sb, "ext3_update_dynamic_rev",
                        "updating to rev %d because of new feature flag, running e2fsck is recommended",
                        EXT3_DYNAMIC_REV);
    es->s_first_ino = cpu_to_le32(EXT3_GOOD_OLD_FIRST_INO);
    es->s_inode_size = cpu_to_le16(EXT3_GOOD_OLD_INODE_SIZE);
    es->s_rev_level = cpu_to_le32(EXT3_DYNAMIC_REV);
}
EXPORT_KSYM(ext3_update_dynamic_rev);

extern "C" int ext3_super_flush(super_block *sb, ext3_super_block *es) {
    buffer_head *sbh = EXT3_SB(sb)->s_sbh;
    if (!sbh)
        return 0;
    if (!(sb->s_flags & MS_RDONLY))
        es->s_wtime = cpu_to_le32((u32)get_seconds());
    es->s_free_blocks_count = cpu_to_le32((u32)ext3_sum_free_blocks(sb));
    es->s_free_inodes_count = cpu_to_le32((u32)ext3_sum_free_inodes(sb));
    mark_buffer_dirty(sbh);
    return sync_dirty_buffer(sbh);
}
EXPORT_KSYM(ext3_super_flush);

// The inode cache.

static kmem_cache *ext3_inode_cachep;

extern "C" void ext3_inode_mem_init_once(ext3_inode_mem *ei) {
    INIT_LIST_HEAD(&ei->i_orphan);
    __init_anon_rwsem(&ei->xattr_sem, "&ei->xattr_sem", nullptr);
    __mutex_init(&ei->truncate_mutex, "&ei->truncate_mutex", nullptr);
    inode_init_once(&ei->vfs_inode);
}
EXPORT_KSYM(ext3_inode_mem_init_once);

// The slab's memory comes as it was left: the record is zeroed whole, in
// one fill, and its locks and lists set up from zero.
static void inode_mem_ctor(void *obj) {
    ext3_inode_mem *ei = (ext3_inode_mem *)obj;
    memset(ei, 0, sizeof(*ei));
    INIT_LIST_HEAD(&ei->i_orphan);
    __init_anon_rwsem(&ei->xattr_sem, "&ei->xattr_sem", nullptr);
    __mutex_init(&ei->truncate_mutex, "&ei->truncate_mutex", nullptr);
    inode_init_zeroed(&ei->vfs_inode);
}

extern "C" inode *ext3_inode_mem_alloc(super_block *sb) {
    ext3_inode_mem *ei = (ext3_inode_mem *)kmem_cache_alloc(ext3_inode_cachep, GFP_NOFS);
    if (!ei)
        return nullptr;
    ei->i_alloc = nullptr;
    ei->i_record_bh = nullptr;
    ei->i_loc_ino = 0;
    ei->i_store_defer = nullptr;
    ei->i_store_pending = false;
    ei->vfs_inode.i_version = 1;
    atomic_set(&ei->i_sync_tid, 0);
    atomic_set(&ei->i_datasync_tid, 0);
    return &ei->vfs_inode;
}
EXPORT_KSYM(ext3_inode_mem_alloc);

// The free of an inode still on the orphan list, reported first.
static __attribute__((noinline, used)) void inode_mem_free_orphaned(ext3_inode_mem *ei) asm("ext3_inode_mem_free_orphaned");
static void inode_mem_free_orphaned(ext3_inode_mem *ei) {
    printk("EXT3 Inode %p: orphan list check failed!\n", ei);
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 4, ei, sizeof(*ei), false);
    dump_stack();
    kmem_cache_free(ext3_inode_cachep, ei);
}

// A leaf with no frame: the record goes back to its cache by a branch.
extern "C" __noinline void ext3_inode_mem_free(inode *ino) {
    ext3_inode_mem *ei = EXT3_I(ino);
    if (unlikely(!list_empty(&ei->i_orphan)))
        LEAF_BRANCH1(ext3_inode_mem_free_orphaned, ei);
    LEAF_BRANCH2(kmem_cache_free, ext3_inode_cachep, ei);
}
EXPORT_KSYM(ext3_inode_mem_free);

// The allocation state's window dropped and the state freed.
static __attribute__((noinline, used)) void inode_forget_alloc(inode *ino) asm("ext3_inode_forget_alloc");
static void inode_forget_alloc(inode *ino) {
    ext3_inode_mem *ei = EXT3_I(ino);
    ext3_alloc_state *rsv = ei->i_alloc;
    ext3_rsv_window_drop(ino);
    ext3_append_forget(ino);
    ei->i_alloc = nullptr;
    kfree(rsv);
}

// A leaf with no frame for an inode that never allocated; any other goes
// on by a branch.
extern "C" __noinline void ext3_inode_forget(inode *ino) {
    if (likely(!EXT3_I(ino)->i_alloc))
        return;
    LEAF_BRANCH1(ext3_inode_forget_alloc, ino);
}
EXPORT_KSYM(ext3_inode_forget);

// Mounting.

// Options the superblock asks for when none are given.
static void default_options(super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 def = le32_to_cpu(es->s_default_mount_opts), opt = 0;
    if (def & EXT3_DEFM_DEBUG)
        opt |= EXT3_MOUNT_DEBUG;
    if (def & EXT3_DEFM_BSDGROUPS)
        opt |= EXT3_MOUNT_GRPID;
    if (def & EXT3_DEFM_UID16)
        opt |= EXT3_MOUNT_NO_UID32;
    if (def & EXT3_DEFM_XATTR_USER)
        opt |= EXT3_MOUNT_XATTR_USER;
    switch (def & EXT3_DEFM_JMODE) {
    case EXT3_DEFM_JMODE_DATA: opt |= EXT3_MOUNT_JOURNAL_DATA; break;
    case EXT3_DEFM_JMODE_ORDERED: opt |= EXT3_MOUNT_ORDERED_DATA; break;
    case EXT3_DEFM_JMODE_WBACK: opt |= EXT3_MOUNT_WRITEBACK_DATA; break;
    }
    switch (le16_to_cpu(es->s_errors)) {
    case EXT3_ERRORS_PANIC: opt |= EXT3_MOUNT_ERRORS_PANIC; break;
    case EXT3_ERRORS_CONTINUE: opt |= EXT3_MOUNT_ERRORS_CONT; break;
    default: opt |= EXT3_MOUNT_ERRORS_RO; break;
    }
    sbi->s_mount_opt = opt | EXT3_MOUNT_RESERVATION;
    sbi->s_resuid = le16_to_cpu(es->s_def_resuid);
    sbi->s_resgid = le16_to_cpu(es->s_def_resgid);
}

// The superblock location of "sb=N[,...]", in 1024-byte units; *rest
// the options after it.
static unsigned long super_location(char **options) {
    char *p = *options;
    if (!p || strncmp(p, "sb=", 3))
        return 1;
    char *end;
    unsigned long n = simple_strtoul(p + 3, &end, 0);
    if (*end && *end != ',') {
        printk("EXT3-fs: Invalid sb option: %s\n", p);
        return 1;
    }
    if (*end == ',')
        end++;
    *options = end;
    return n;
}

// The largest file of a volume of blocks of 2^bits bytes.
static loff_t max_file_size(int bits) {
    u64 per = 1ull << (bits - 2);
    u64 map = (12 + per + per * per + per * per * per) << bits;
    u64 sectors = ((0xFFFFFFFFull >> (bits - 9)) - (3 + 2 * per + per * per)) << bits;
    u64 res = min(map, sectors);
    return (loff_t)min(res, (1ull << 43) - 1);
}

extern "C" void ext3_journal_params_apply(super_block *sb, journal *j) {
    ext3_volume *sbi = EXT3_SB(sb);
    if (sbi->s_commit_interval)
        j->j_commit_period = (u32)sbi->s_commit_interval;
    spin_lock(&j->j_state_lock);
    if (ext3_test_opt(sb, EXT3_MOUNT_BARRIER))
        j->j_state_bits |= JF_BARRIER;
    else
        j->j_state_bits &= ~JF_BARRIER;
    if (ext3_test_opt(sb, EXT3_MOUNT_DATA_ERR_ABORT))
        j->j_state_bits |= JF_ABORT_ON_DATA_ERR;
    else
        j->j_state_bits &= ~JF_ABORT_ON_DATA_ERR;
    spin_unlock(&j->j_state_lock);
}
EXPORT_KSYM(ext3_journal_params_apply);

extern "C" journal *ext3_journal_inode_open(super_block *sb, unsigned long nr) {
    inode *ji = ext3_inode_load(sb, nr);
    if (IS_ERR(ji)) {
        printk(KERN_ERR "EXT3-fs: no journal found.\n");
        return nullptr;
    }
    if (!ji->i_nlink) {
        make_bad_inode(ji);
        iput(ji);
        printk(KERN_ERR "EXT3-fs: journal inode is deleted.\n");
        return nullptr;
    }
    if (!S_ISREG(ji->i_mode)) {
        printk(KERN_ERR "EXT3-fs: invalid journal inode.\n");
        iput(ji);
        return nullptr;
    }
    journal *j = journal_init_inode(ji);
    if (!j) {
        printk(KERN_ERR "EXT3-fs: Could not load journal inode\n");
        iput(ji);
        return nullptr;
    }
    j->j_private = sb;
    ext3_journal_params_apply(sb, j);
    return j;
}
EXPORT_KSYM(ext3_journal_inode_open);

extern "C" void ext3_journal_bdev_release(block_device *bdev) {
    bd_release(bdev);
    blkdev_put(bdev, file_can_read | file_can_write);
}
EXPORT_KSYM(ext3_journal_bdev_release);

// A journal on its own device, numbered devnum.
static journal *journal_dev_open(super_block *sb, dev_t devnum) {
    block_device *bdev = open_by_devnum(devnum, file_can_read | file_can_write);
    if (IS_ERR(bdev)) {
        char b[32];
        printk(KERN_ERR "EXT3: failed to open journal device %s: %ld\n", __bdevname(devnum, b), PTR_ERR(bdev));
        return nullptr;
    }
    if (bd_claim(bdev, sb)) {
        printk(KERN_ERR "EXT3: failed to claim external journal device.\n");
        blkdev_put(bdev, file_can_read | file_can_write);
        return nullptr;
    }
    journal *j = nullptr;
    int blocksize = (int)sb->s_blocksize;
    blkdev_queue *q = bdev_get_queue(bdev);
    unsigned lbs = q ? queue_logical_block_size(q) : 512;
    buffer_head *bh = nullptr;
    unsigned offset;
    u64 sb_block, len, start;
    ext3_super_block *es;
    if (blocksize < (int)lbs) {
        printk(KERN_ERR "EXT3-fs: blocksize too small for journal device.\n");
        goto out_bdev;
    }
    set_blocksize(bdev, blocksize);
    sb_block = EXT3_MIN_BLOCK_SIZE / blocksize;
    offset = EXT3_MIN_BLOCK_SIZE % blocksize;
    bh = __bread(bdev, sb_block, (unsigned)blocksize);
    if (!bh) {
        printk(KERN_ERR "EXT3-fs: couldn't read superblock of external journal\n");
        goto out_bdev;
    }
    es = (ext3_super_block *)(bh->b_addr + offset);
    if (le16_to_cpu(es->s_magic) != EXT3_SUPER_MAGIC || !ext3_has_incompat(es, EXT3_FEATURE_INCOMPAT_JOURNAL_DEV)) {
        printk(KERN_ERR "EXT3-fs: external journal has bad superblock\n");
        brelse(bh);
        goto out_bdev;
    }
    if (memcmp(EXT3_SB(sb)->s_es->s_journal_uuid, es->s_uuid, 16)) {
        printk(KERN_ERR "EXT3-fs: journal UUID does not match\n");
        brelse(bh);
        goto out_bdev;
    }
    len = le32_to_cpu(es->s_blocks_count);
    start = sb_block + 1;
    brelse(bh);
    j = journal_init_dev(bdev, sb->s_bdev, (int)start, (int)(len - start), blocksize);
    if (!j) {
        printk(KERN_ERR "EXT3-fs: failed to create device journal\n");
        goto out_bdev;
    }
    j->j_private = sb;
    ll_rw_block(IOF_META, 1, &j->j_super_bh);
    wait_on_buffer(j->j_super_bh);
    if (!buffer_uptodate(j->j_super_bh)) {
        printk(KERN_ERR "EXT3-fs: I/O error on journal device\n");
        goto out_journal;
    }
    if (be32_to_cpu(j->j_sb_data->s_nr_users) != 1) {
        printk(KERN_ERR "EXT3-fs: External journal has more than one user (unsupported) - %d\n",
               (int)be32_to_cpu(j->j_sb_data->s_nr_users));
        goto out_journal;
    }
    EXT3_SB(sb)->s_journal_bdev = bdev;
    ext3_journal_params_apply(sb, j);
    return j;
out_journal:
    journal_destroy(j);
out_bdev:
    ext3_journal_bdev_release(bdev);
    return nullptr;
}

extern "C" void ext3_clear_journal_err(super_block *sb, ext3_super_block *es) {
    journal *j = EXT3_SB(sb)->s_journal;
    int err = journal_errno(j);
    if (!err)
        return;
    char nbuf[16];
    const char *text = ext3_error_text(sb, err, nbuf);
    ext3_report_warning(sb, "ext3_clear_journal_err", "Filesystem error recorded from previous mount: %s", text);
    ext3_report_warning(sb, "ext3_clear_journal_err", "Marking fs in need of filesystem check.");
    EXT3_SB(sb)->s_mount_state |= EXT3_ERROR_FS;
    es->s_state = cpu_to_le16(le16_to_cpu(es->s_state) | EXT3_ERROR_FS);
    ext3_super_flush(sb, es);
    journal_clear_err(j);
}
EXPORT_KSYM(ext3_clear_journal_err);

static int journal_load_volume(super_block *sb, ext3_super_block *es, unsigned long journal_devnum) {
    u32 inum = le32_to_cpu(es->s_journal_inum);
    dev_t devnum = 0, given = 0;
    u32 raw = le32_to_cpu(es->s_journal_dev);
    if (raw)
        devnum = MKDEV(ext3_journal_dev_major(raw), ext3_journal_dev_minor(raw));
    if (journal_devnum && journal_devnum != devnum) {
        printk(KERN_INFO "EXT3-fs: external journal device major/minor numbers have changed\n");
        devnum = given = (dev_t)journal_devnum;
    }
    bool really_ro = bdev_read_only(sb->s_bdev);
    if (ext3_has_incompat(es, EXT3_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & MS_RDONLY)) {
        printk(KERN_INFO "EXT3-fs: INFO: recovery required on readonly filesystem.\n");
        if (really_ro) {
            printk(KERN_ERR "EXT3-fs: write access unavailable, cannot proceed.\n");
            return -EROFS;
        }
        printk(KERN_INFO "EXT3-fs: write access will be enabled during recovery.\n");
    }
    if (inum && devnum) {
        printk(KERN_ERR "EXT3-fs: filesystem has both journal and inode journals!\n");
        return -EINVAL;
    }
    journal *j = inum ? ext3_journal_inode_open(sb, inum) : journal_dev_open(sb, devnum);
    if (!j)
        return -EINVAL;
    int err = 0;
    if (!really_ro && ext3_test_opt(sb, EXT3_MOUNT_UPDATE_JOURNAL)) {
        err = journal_update_format(j);
        if (err) {
            printk(KERN_ERR "EXT3-fs: error updating journal.\n");
            journal_destroy(j);
            return err;
        }
    }
    if (!ext3_has_incompat(es, EXT3_FEATURE_INCOMPAT_RECOVER))
        err = journal_wipe(j, !really_ro);
    if (!err)
        err = journal_load(j);
    if (err) {
        printk(KERN_ERR "EXT3-fs: error loading journal.\n");
        journal_destroy(j);
        return err;
    }
    EXT3_SB(sb)->s_journal = j;
    ext3_clear_journal_err(sb, es);
    if (given) {
        es->s_journal_dev = cpu_to_le32((u32)((MAJOR(given) << 8) | (MINOR(given) & 0xFF) |
                                              ((MINOR(given) & ~0xFFu) << 12)));
        ext3_super_flush(sb, es);
    }
    return 0;
}

static int journal_create_volume(super_block *sb, ext3_super_block *es, unsigned long inum) {
    if (sb->s_flags & MS_RDONLY) {
        printk(KERN_ERR "EXT3-fs: readonly filesystem when trying to create journal.\n");
        return -EROFS;
    }
    journal *j = ext3_journal_inode_open(sb, inum);
    if (!j)
        return -EINVAL;
    printk(KERN_INFO "EXT3-fs: creating new journal on inode %u\n", (unsigned)inum);
    if (journal_create(j)) {
        printk(KERN_ERR "EXT3-fs: error creating journal.\n");
        journal_destroy(j);
        return -EIO;
    }
    EXT3_SB(sb)->s_journal = j;
    ext3_update_dynamic_rev(sb);
    es->s_feature_incompat = cpu_to_le32(le32_to_cpu(es->s_feature_incompat) | EXT3_FEATURE_INCOMPAT_RECOVER);
    es->s_feature_compat = cpu_to_le32(le32_to_cpu(es->s_feature_compat) | EXT3_FEATURE_COMPAT_HAS_JOURNAL);
    es->s_journal_inum = cpu_to_le32((u32)inum);
    ext3_super_flush(sb, es);
    return 0;
}

extern "C" int ext3_super_mount_check(super_block *sb, ext3_super_block *es, int read_only) {
    ext3_volume *sbi = EXT3_SB(sb);
    int res = 0;
    if (le32_to_cpu(es->s_rev_level) > EXT3_DYNAMIC_REV) {
        printk(KERN_ERR "EXT3-fs warning: revision level too high, forcing read-only mode\n");
        res = MS_RDONLY;
    }
    if (read_only)
        return res;
    s16 max = (s16)le16_to_cpu(es->s_max_mnt_count);
    u32 interval = le32_to_cpu(es->s_checkinterval);
    if (!(sbi->s_mount_state & EXT3_VALID_FS))
        printk(KERN_WARNING "EXT3-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
    else if (sbi->s_mount_state & EXT3_ERROR_FS)
        printk(KERN_WARNING "EXT3-fs warning: mounting fs with errors, running e2fsck is recommended\n");
    else if (max >= 0 && le16_to_cpu(es->s_mnt_count) >= (u16)max)
        printk(KERN_WARNING "EXT3-fs warning: maximal mount count reached, running e2fsck is recommended\n");
    else if (interval && le32_to_cpu(es->s_lastcheck) + interval <= get_seconds())
        printk(KERN_WARNING "EXT3-fs warning: checktime reached, running e2fsck is recommended\n");
    if (!max)
        es->s_max_mnt_count = cpu_to_le16(20);
    es->s_mnt_count = cpu_to_le16(le16_to_cpu(es->s_mnt_count) + 1);
    es->s_mtime = cpu_to_le32((u32)get_seconds());
    ext3_update_dynamic_rev(sb);
    es->s_feature_incompat = cpu_to_le32(le32_to_cpu(es->s_feature_incompat) | EXT3_FEATURE_INCOMPAT_RECOVER);
    ext3_super_flush(sb, es);
    if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
        printk(KERN_INFO "[EXT3 FS bs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", sb->s_blocksize,
               sbi->s_groups_count, sbi->s_blocks_per_group, sbi->s_inodes_per_group,
               (unsigned long)sbi->s_mount_opt);
    if (sbi->s_journal->j_file_inode) {
        printk(KERN_INFO "EXT3 FS on %s, internal journal\n", sb->s_id);
    } else {
        char b[32];
        printk(KERN_INFO "EXT3 FS on %s, external journal on %s\n", sb->s_id, bdevname(sbi->s_journal->j_bdev, b));
    }
    return res;
}
EXPORT_KSYM(ext3_super_mount_check);

extern "C" void ext3_recovery_done_mark(super_block *sb, ext3_super_block *es) {
    journal *j = EXT3_SB(sb)->s_journal;
    journal_lock_updates(j);
    if (!journal_flush(j)) {
        lock_super(sb);
        if (ext3_has_incompat(es, EXT3_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & MS_RDONLY)) {
            es->s_feature_incompat =
                cpu_to_le32(le32_to_cpu(es->s_feature_incompat) & ~EXT3_FEATURE_INCOMPAT_RECOVER);
            ext3_super_flush(sb, es);
        }
        unlock_super(sb);
    }
    journal_unlock_updates(j);
}
EXPORT_KSYM(ext3_recovery_done_mark);

static const char *data_mode_word(super_block *sb) {
    switch (EXT3_SB(sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) {
    case EXT3_MOUNT_JOURNAL_DATA: return "journal";
    case EXT3_MOUNT_ORDERED_DATA: return "ordered";
    default: return "writeback";
    }
}

// Undoes what a failed mount set up.
static void setup_undo(super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    if (!sbi)
        return;
    if (sbi->s_journal)
        journal_destroy(sbi->s_journal);
    sbi->s_journal = nullptr;
    if (sbi->s_journal_bdev)
        ext3_journal_bdev_release(sbi->s_journal_bdev);
    ext3_volume_free(sb);
}

extern "C" int ext3_volume_setup(super_block *sb, void *data, int silent) {
    char *options = (char *)data;
    unsigned long sb_block = super_location(&options);
    int err = ext3_volume_alloc(sb);
    if (err)
        return err;
    ext3_volume *sbi = EXT3_SB(sb);
    unsigned long journal_inum = 0, journal_devnum = 0, n_blocks = 0;
    bool needs_recovery;
    ext3_super_block *es;
    inode *root;
    err = -EINVAL;
    if (ext3_super_read(sb, sb_block, silent))
        goto failed;
    es = sbi->s_es;
    default_options(sb);
    if (!ext3_options_parse(options, sb, &journal_inum, &journal_devnum, &n_blocks, 0))
        goto failed;
    sb->s_flags = (sb->s_flags & ~MS_POSIXACL);
    if (le32_to_cpu(es->s_rev_level) == EXT3_GOOD_OLD_REV &&
        (es->s_feature_compat || es->s_feature_incompat || es->s_feature_ro_compat))
        printk(KERN_WARNING "EXT3-fs warning: feature flags set on rev 0 fs, running e2fsck is recommended\n");
    {
        u32 bad = le32_to_cpu(es->s_feature_incompat) & ~EXT3_FEATURE_INCOMPAT_SUPP;
        if (bad) {
            printk(KERN_ERR "EXT3-fs: %s: couldn't mount because of unsupported optional features (%x).\n", sb->s_id,
                   bad);
            goto failed;
        }
        bad = le32_to_cpu(es->s_feature_ro_compat) & ~EXT3_FEATURE_RO_COMPAT_SUPP;
        if (!(sb->s_flags & MS_RDONLY) && bad) {
            printk(KERN_ERR "EXT3-fs: %s: couldn't mount RDWR because of unsupported optional features (%x).\n",
                   sb->s_id, bad);
            goto failed;
        }
    }
    sb->s_maxbytes = max_file_size(sb->s_blocksize_bits);
    if (ext3_geometry_load(sb, silent))
        goto failed;
    // A volume that claims more blocks than the device holds would have
    // its groups read and written past the device's end.
    if (i_size_read(sb->s_bdev->bd_host_inode) &&
        ((u64)le32_to_cpu(es->s_blocks_count) << sb->s_blocksize_bits) > (u64)i_size_read(sb->s_bdev->bd_host_inode)) {
        printk(KERN_ERR "EXT3-fs: %s: block count %u exceeds size of device\n", sb->s_id,
               le32_to_cpu(es->s_blocks_count));
        goto failed;
    }
    err = ext3_descriptors_read(sb);
    if (err) {
        if (err != -ENOMEM)
            err = -EINVAL;
        goto failed;
    }
    err = -EINVAL;
    if (!ext3_check_descriptors(sb))
        goto failed;
    get_random_bytes(&sbi->s_next_generation, 4);
    sbi->s_freeblocks_counter = (s64)ext3_sum_free_blocks(sb);
    sbi->s_freeinodes_counter = (s64)ext3_sum_free_inodes(sb);
    sbi->s_dirs_counter = (s64)ext3_sum_used_dirs(sb);
    sbi->s_rsv_window_head = (ext3_rsv_window *)kzalloc(sizeof(ext3_rsv_window), GFP_KERNEL);
    if (!sbi->s_rsv_window_head) {
        err = -ENOMEM;
        goto failed;
    }
    ext3_rsv_window_add(sb, sbi->s_rsv_window_head);
    sb->s_op = &ext3_volume_ops;
    sb->s_export_op = &ext3_export_ops;
    sb->s_xattr = ext3_xattr_handlers;
    INIT_LIST_HEAD(&sbi->s_orphan);
    sb->s_root = nullptr;
    needs_recovery = es->s_last_orphan || ext3_has_incompat(es, EXT3_FEATURE_INCOMPAT_RECOVER);
    if (!ext3_test_opt(sb, EXT3_MOUNT_NOLOAD) && ext3_has_compat(es, EXT3_FEATURE_COMPAT_HAS_JOURNAL)) {
        if (journal_load_volume(sb, es, journal_devnum))
            goto failed;
    } else if (journal_inum) {
        if (journal_create_volume(sb, es, journal_inum))
            goto failed;
    } else {
        if (!silent)
            printk(KERN_ERR "ext3: No journal on filesystem on %s\n", sb->s_id);
        goto failed;
    }
    switch (sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) {
    case 0:
        sbi->s_mount_opt |= journal_check_available_features(sbi->s_journal, 0, 0, JFEAT_INCOMPAT_REVOKE)
                                ? EXT3_MOUNT_WRITEBACK_DATA
                                : EXT3_MOUNT_JOURNAL_DATA;
        break;
    case EXT3_MOUNT_ORDERED_DATA:
    case EXT3_MOUNT_WRITEBACK_DATA:
        if (!journal_check_available_features(sbi->s_journal, 0, 0, JFEAT_INCOMPAT_REVOKE)) {
            printk(KERN_ERR "EXT3-fs: Journal does not support requested data journaling mode\n");
            goto failed;
        }
        break;
    }
    if (ext3_test_opt(sb, EXT3_MOUNT_NOBH) &&
        (sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) != EXT3_MOUNT_WRITEBACK_DATA) {
        printk(KERN_WARNING "EXT3-fs: Ignoring nobh option - its supported only with writeback mode\n");
        sbi->s_mount_opt &= ~EXT3_MOUNT_NOBH;
    }
    root = ext3_inode_load(sb, EXT3_ROOT_INO);
    if (IS_ERR(root)) {
        printk(KERN_ERR "EXT3-fs: get root inode failed\n");
        err = (int)PTR_ERR(root);
        goto failed;
    }
    if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
        iput(root);
        printk(KERN_ERR "EXT3-fs: corrupt root inode, run e2fsck\n");
        goto failed;
    }
    sb->s_root = d_alloc_root(root);
    if (!sb->s_root) {
        printk(KERN_ERR "EXT3-fs: get root dentry failed\n");
        iput(root);
        err = -ENOMEM;
        goto failed;
    }
    sb->s_flags |= (u32)ext3_super_mount_check(sb, es, sb->s_flags & MS_RDONLY);
    sbi->s_mount_state |= EXT3_ORPHAN_FS;
    ext3_orphan_cleanup(sb, es);
    sbi->s_mount_state &= ~EXT3_ORPHAN_FS;
    if (needs_recovery)
        printk(KERN_INFO "EXT3-fs: recovery complete.\n");
    ext3_recovery_done_mark(sb, es);
    printk(KERN_INFO "EXT3-fs: mounted filesystem with %s data mode.\n", data_mode_word(sb));
    return 0;
failed:
    if (sb->s_root) {
        dput(sb->s_root);
        sb->s_root = nullptr;
    }
    setup_undo(sb);
    return err;
}
EXPORT_KSYM(ext3_volume_setup);

extern "C" int ext3_mount_bdev(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt) {
    return get_sb_bdev(type, flags, dev_name, data, ext3_volume_setup, mnt);
}
EXPORT_KSYM(ext3_mount_bdev);

// Super operations.

extern "C" void ext3_put_super(super_block *sb) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    ext3_xattr_sb_release(sb);
    int err = journal_destroy(sbi->s_journal);
    sbi->s_journal = nullptr;
    if (err < 0)
        ext3_report_abort(sb, "ext3_put_super", "Couldn't clean up the journal");
    if (!(sb->s_flags & MS_RDONLY)) {
        es->s_feature_incompat = cpu_to_le32(le32_to_cpu(es->s_feature_incompat) & ~EXT3_FEATURE_INCOMPAT_RECOVER);
        es->s_state = cpu_to_le16(sbi->s_mount_state);
        mark_buffer_dirty(sbi->s_sbh);
        ext3_super_flush(sb, es);
    }
    block_device *jbdev = sbi->s_journal_bdev;
    sbi->s_journal_bdev = nullptr;
    ext3_volume_free(sb);
    invalidate_bdev(sb->s_bdev);
    if (jbdev && jbdev != sb->s_bdev) {
        sync_blockdev(jbdev);
        invalidate_bdev(jbdev);
        ext3_journal_bdev_release(jbdev);
    }
}
EXPORT_KSYM(ext3_put_super);

extern "C" int ext3_volume_stat(dentry *d, kstatfs *buf) {
    super_block *sb = d->d_sb;
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 blocks = le32_to_cpu(es->s_blocks_count);
    if (ext3_test_opt(sb, EXT3_MOUNT_MINIX_DF)) {
        sbi->s_overhead_last = 0;
    } else if (sbi->s_blocks_last != blocks) {
        unsigned long overhead = le32_to_cpu(es->s_first_data_block);
        for (unsigned g = 0; g < sbi->s_groups_count; g++) {
            overhead += ext3_group_has_sb_copy(sb, g) + ext3_group_desc_block_count(sb, g);
            cond_resched();
        }
        overhead += sbi->s_groups_count * (2 + sbi->s_itb_per_group);
        sbi->s_overhead_last = overhead;
        sbi->s_blocks_last = blocks;
    }
    buf->f_type = EXT3_SUPER_MAGIC;
    buf->f_bsize = (u32)sb->s_blocksize;
    buf->f_blocks = blocks - sbi->s_overhead_last;
    s64 free = sbi->s_freeblocks_counter;
    u32 reserved = le32_to_cpu(es->s_r_blocks_count);
    buf->f_bfree = free < 0 ? 0 : (u64)free;
    buf->f_bavail = free < (s64)reserved ? 0 : (u64)(free - reserved);
    buf->f_files = le32_to_cpu(es->s_inodes_count);
    s64 ffree = sbi->s_freeinodes_counter;
    buf->f_ffree = ffree < 0 ? 0 : (u64)ffree;
    buf->f_namelen = EXT3_NAME_LEN;
    u32 w[4];
    for (int i = 0; i < 4; i++)
        w[i] = (u32)es->s_uuid[i * 4] | (u32)es->s_uuid[i * 4 + 1] << 8 | (u32)es->s_uuid[i * 4 + 2] << 16 |
               (u32)es->s_uuid[i * 4 + 3] << 24;
    buf->f_fsid[0] = w[0] ^ w[2];
    buf->f_fsid[1] = w[1] ^ w[3];
    return 0;
}
EXPORT_KSYM(ext3_volume_stat);

extern "C" int ext3_volume_sync(super_block *sb, int wait) {
    u32 target;
    if (journal_start_commit(EXT3_SB(sb)->s_journal, &target) && wait)
        log_wait_commit(EXT3_SB(sb)->s_journal, target);
    return 0;
}
EXPORT_KSYM(ext3_volume_sync);

extern "C" int ext3_volume_freeze(super_block *sb) {
    if (sb->s_flags & MS_RDONLY)
        return 0;
    ext3_volume *sbi = EXT3_SB(sb);
    journal *j = sbi->s_journal;
    journal_lock_updates(j);
    int err = journal_flush(j);
    if (!err) {
        ext3_super_block *es = sbi->s_es;
        es->s_feature_incompat = cpu_to_le32(le32_to_cpu(es->s_feature_incompat) & ~EXT3_FEATURE_INCOMPAT_RECOVER);
        err = ext3_super_flush(sb, es);
    }
    if (err)
        journal_unlock_updates(j);
    return err;
}
EXPORT_KSYM(ext3_volume_freeze);

extern "C" int ext3_volume_thaw(super_block *sb) {
    if (sb->s_flags & MS_RDONLY)
        return 0;
    ext3_volume *sbi = EXT3_SB(sb);
    lock_super(sb);
    sbi->s_es->s_feature_incompat =
        cpu_to_le32(le32_to_cpu(sbi->s_es->s_feature_incompat) | EXT3_FEATURE_INCOMPAT_RECOVER);
    ext3_super_flush(sb, sbi->s_es);
    unlock_super(sb);
    journal_unlock_updates(sbi->s_journal);
    return 0;
}
EXPORT_KSYM(ext3_volume_thaw);

extern "C" int ext3_remount(super_block *sb, int *flags, char *data) {
    ext3_volume *sbi = EXT3_SB(sb);
    ext3_super_block *es = sbi->s_es;
    super_guard g(&sb->s_lock);
    u32 old_sb_flags = sb->s_flags, old_opt = sbi->s_mount_opt, old_resuid = sbi->s_resuid,
        old_resgid = sbi->s_resgid;
    unsigned long old_interval = sbi->s_commit_interval, n_blocks = 0;
    int err = 0;
    if (!ext3_options_parse(data, sb, nullptr, nullptr, &n_blocks, 1)) {
        err = -EINVAL;
        goto restore;
    }
    if (ext3_test_opt(sb, EXT3_MOUNT_ABORT))
        ext3_report_abort(sb, "ext3_remount", "Abort forced by user");
    sb->s_flags &= ~MS_POSIXACL;
    ext3_journal_params_apply(sb, sbi->s_journal);
    if ((((u32)*flags ^ sb->s_flags) & MS_RDONLY) == 0 && !(n_blocks > le32_to_cpu(es->s_blocks_count)))
        goto done;
    if (ext3_test_opt(sb, EXT3_MOUNT_ABORT)) {
        err = -EROFS;
        goto restore;
    }
    if (*flags & MS_RDONLY) {
        sb->s_flags |= MS_RDONLY;
        if ((sbi->s_mount_state & EXT3_VALID_FS) && !(le16_to_cpu(es->s_state) & EXT3_VALID_FS))
            es->s_state = cpu_to_le16(sbi->s_mount_state);
        g.unlock();
        ext3_recovery_done_mark(sb, es);
        g.relock();
    } else {
        u32 bad = le32_to_cpu(es->s_feature_ro_compat) & ~EXT3_FEATURE_RO_COMPAT_SUPP;
        if (bad) {
            printk(KERN_WARNING "EXT3-fs: %s: couldn't remount RDWR because of unsupported optional features (%x).\n",
                   sb->s_id, bad);
            err = -EROFS;
            goto restore;
        }
        if (es->s_last_orphan) {
            printk(KERN_WARNING "EXT3-fs: %s: couldn't remount RDWR because of unprocessed orphan inode list.  "
                                "Please umount/remount instead.\n",
                   sb->s_id);
            err = -EINVAL;
            goto restore;
        }
        ext3_clear_journal_err(sb, es);
        sbi->s_mount_state = le16_to_cpu(es->s_state);
        // Growing takes the superblock lock itself.
        g.unlock();
        err = ext3_group_extend(sb, es, n_blocks);
        g.relock();
        if (err)
            goto restore;
        if (!ext3_super_mount_check(sb, es, 0))
            sb->s_flags &= ~MS_RDONLY;
    }
done:
    g.unlock();
    return 0;
restore:
    sb->s_flags = old_sb_flags;
    sbi->s_mount_opt = old_opt;
    sbi->s_resuid = old_resuid;
    sbi->s_resgid = old_resgid;
    sbi->s_commit_interval = old_interval;
    g.unlock();
    return err;
}
EXPORT_KSYM(ext3_remount);

extern "C" int ext3_page_buffers_release(super_block *sb, page *p, gfp_t gfp) {
    journal *j = EXT3_SB(sb)->s_journal;
    // A checked page should have no buffers left to release.
    WARN_ON(page_flag(p, pgf_fs_private));
    if (!PagePrivate(p))
        return 0;
    if (j)
        return journal_try_to_free_buffers(j, p, gfp & ~(gfp_t)__GFP_WAIT);
    return try_to_free_buffers(p);
}
EXPORT_KSYM(ext3_page_buffers_release);

// File handles.

extern "C" inode *ext3_export_inode_get(super_block *sb, u64 ino, u32 generation) {
    ext3_volume *sbi = EXT3_SB(sb);
    if ((ino < (u64)sbi->s_first_ino && ino != EXT3_ROOT_INO) || ino > le32_to_cpu(sbi->s_es->s_inodes_count))
        return (inode *)ERR_PTR(-ESTALE);
    inode *in = ext3_inode_load(sb, (unsigned long)ino);
    if (IS_ERR(in))
        return in;
    if (generation && in->i_generation != generation) {
        iput(in);
        return (inode *)ERR_PTR(-ESTALE);
    }
    return in;
}
EXPORT_KSYM(ext3_export_inode_get);

extern "C" dentry *ext3_handle_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
    return generic_fh_to_dentry(sb, fh, fh_len, fh_type, ext3_export_inode_get);
}
EXPORT_KSYM(ext3_handle_to_dentry);

extern "C" dentry *ext3_handle_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
    return generic_fh_to_parent(sb, fh, fh_len, fh_type, ext3_export_inode_get);
}
EXPORT_KSYM(ext3_handle_to_parent);

static int inode_write(inode *ino, int wait) {
    writeback_request wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    return ext3_inode_write_request(ino, &wbc);
}

const super_block_ops ext3_volume_ops = {
    .inode_alloc = ext3_inode_mem_alloc,
    .inode_free = ext3_inode_mem_free,
    .inode_dirtied = ext3_dirty_inode,
    .inode_write = inode_write,
    .inode_delete = ext3_delete_inode,
    .sb_teardown = ext3_put_super,
    .fs_sync = ext3_volume_sync,
    .fs_freeze = ext3_volume_freeze,
    .fs_thaw = ext3_volume_thaw,
    .statfs = ext3_volume_stat,
    .fs_remount = ext3_remount,
    .inode_clear_hook = ext3_inode_forget,
    .options_show = ext3_options_print,
    .bdev_page_release_query = ext3_page_buffers_release,
};

const export_operations ext3_export_ops = {
    .fh_to_dentry = ext3_handle_to_dentry,
    .fh_to_parent = ext3_handle_to_parent,
    .get_parent = ext3_get_parent,
};

// Start-up.

static fs_type ext3_fs_type = {
    .name = "ext3",
    .fs_flags = FS_REQUIRES_DEV,
    .get_sb = ext3_mount_bdev,
    .kill_super = kill_block_super,
};

static int __init ext3_start(void) {
    int err = ext3_xattr_cache_init();
    if (err)
        return err;
    ext3_inode_cachep = kmem_cache_create("ext3_inode_cache", sizeof(ext3_inode_mem), 0,
                                          CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, inode_mem_ctor);
    if (!ext3_inode_cachep) {
        err = -ENOMEM;
    } else {
        err = register_filesystem(&ext3_fs_type);
        if (!err)
            return 0;
        kmem_cache_destroy(ext3_inode_cachep);
        ext3_inode_cachep = nullptr;
    }
    ext3_xattr_cache_destroy();
    return err;
}
device_initcall_ranked(ext3_start, 151);
