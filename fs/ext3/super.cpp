// The ext3 volume record: reading the superblock, geometry and descriptor
// blocks, the mount options (parsed and shown), the error policy (continue,
// remount read-only, panic) with its reports, and writing the superblock
// back.
#include <xumel/err.h>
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

extern "C" journal_handle *ext3_journal_start_sb(super_block *sb, int credits) {
    if (sb->s_flags & MS_RDONLY)
        return (journal_handle *)ERR_PTR(-EROFS);
    if (volume_journal_aborted(sb)) {
        ext3_report_abort(sb, "ext3_journal_start_sb", "Detected aborted journal");
        return (journal_handle *)ERR_PTR(-EROFS);
    }
    return journal_start(EXT3_SB(sb)->s_journal, credits);
}
EXPORT_KSYM(ext3_journal_start_sb);

extern "C" int ext3_handle_stop(const char *label, journal_handle *handle) {
    super_block *sb = (super_block *)handle->h_txn->t_owner->j_private;
    int err = handle->h_err, rc = journal_stop(handle);
    if (!err)
        err = rc;
    if (err)
        ext3_report_errno(sb, label, err);
    return err;
}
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
