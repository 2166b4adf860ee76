// The ext2 volume: mounting (superblock, geometry, descriptors, root), the
// mount options, the error policy with its reports, the super operations
// (statfs, sync, remount, unmount, inode records), file handles and the
// start-up of the file-system type.
#include <xumel/blkdev.h>
#include <xumel/cmdline.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/exportfs.h>
#include <xumel/ext2_fs.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/pagemap.h>
#include <xumel/parser.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/writeback.h>

// Slab cache for the inode records. ext2_start sets it before the type is registered, and
// ext2_inode_mem_alloc and ext2_inode_mem_free use it without a check, so it must exist before a
// mount can happen.
static kmem_cache *ext2_inode_cachep;

// Reports and the error policy.

static void report(const char *head, super_block *sb, const char *function, const char *fmt, va_list args) {
    // head is itself a format and must hold exactly two %s, the device first and the function
    // second. The caller owns args and does va_start and va_end around this call.
    printk(head, sb->s_id, function);
    vprintk(fmt, args);
    printk("\n");
}

// Records the error, logs it, then applies the errors= policy. The mark goes into s_mount_state as
// well as the disk copy, because unmount and a read-only remount write s_mount_state back to
// s_state and would otherwise erase it.
extern "C" void ext2_report_error(super_block *sb, const char *function, const char *fmt, ...) {
    ext2_volume *sbi = EXT2_SB(sb);
    ext3_super_block *es = sbi->s_es;
    // A read-only volume is not written, but the message and the policy below still apply to it.
    if (!(sb->s_flags & MS_RDONLY)) {
        sbi->s_mount_state |= EXT3_ERROR_FS;
        es->s_state = cpu_to_le16(le16_to_cpu(es->s_state) | EXT3_ERROR_FS);
        // The flush waits for the write, so the error mark has been sent to disk before a possible
        // panic. It also has to come before MS_RDONLY is set below.
        ext2_super_flush(sb, es);
    }
    va_list args;
    va_start(args, fmt);
    report(KERN_CRIT "EXT2-fs error (device %s): %s: ", sb, function, fmt, args);
    va_end(args);
    if (ext2_test_opt(sb, EXT2_MOUNT_ERRORS_PANIC))
        panic("EXT2-fs panic from previous error\n");
    if (ext2_test_opt(sb, EXT2_MOUNT_ERRORS_RO)) {
        printk(KERN_CRIT "Remounting filesystem read-only\n");
        // From here on ext2_super_writeback only clears the dirty flag, and ext2_super_release no
        // longer restores the state field.
        sb->s_flags |= MS_RDONLY;
    }
}
EXPORT_KSYM(ext2_report_error);

extern "C" void ext2_report_warning(super_block *sb, const char *function, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    report(KERN_WARNING "EXT2-fs warning (device %s): %s: ", sb, function, fmt, args);
    va_end(args);
}
EXPORT_KSYM(ext2_report_warning);

// The superblock.

extern "C" void ext2_update_dynamic_rev(super_block *sb) {
    ext3_super_block *es = EXT2_SB(sb)->s_es;
    // A superblock already above revision 0 holds its own inode size and first inode, which must
    // not be overwritten.
    if (le32_to_cpu(es->s_rev_level) > EXT3_GOOD_OLD_REV)
        return;
    ext2_report_warning(sb, "ext2_update_dynamic_rev",
                        "updating to rev %d because of new feature flag, running e2fsck is recommended",
                        EXT3_DYNAMIC_REV);
    // Revision 0 implies these two values, while for later revisions ext2_fill_super reads them
    // from the fields. They are filled in before the level is raised so that the next mount finds
    // the same geometry. Only the buffer contents change here; the caller still has to get them
    // written.
    es->s_first_ino = cpu_to_le32(EXT3_GOOD_OLD_FIRST_INO);
    es->s_inode_size = cpu_to_le16(EXT3_GOOD_OLD_INODE_SIZE);
    es->s_rev_level = cpu_to_le32(EXT3_DYNAMIC_REV);
}
EXPORT_KSYM(ext2_update_dynamic_rev);

// Writes the superblock and waits for it. No lock is taken here: ext2_volume_sync calls it under
// lock_super, while the error, remount and unmount paths call it without.
extern "C" void ext2_super_flush(super_block *sb, ext3_super_block *es) {
    buffer_head *sbh = EXT2_SB(sb)->s_sbh;
    // The totals are summed anew at each flush, so the superblock fields are only a copy and need
    // no upkeep on every allocation.
    es->s_free_blocks_count = cpu_to_le32((u32)ext2_sum_free_blocks(sb));
    es->s_free_inodes_count = cpu_to_le32((u32)ext2_sum_free_inodes(sb));
    es->s_wtime = cpu_to_le32((u32)get_seconds());
    mark_buffer_dirty(sbh);
    sync_dirty_buffer(sbh);
    sb->s_dirt = 0;
}
EXPORT_KSYM(ext2_super_flush);

// The first call on a volume mounted as valid clears the valid bit and writes at once. Later calls
// find the bit clear and only mark the buffer dirty. The wait argument is ignored.
extern "C" int ext2_volume_sync(super_block *sb, int) {
    ext2_volume *sbi = EXT2_SB(sb);
    ext3_super_block *es = sbi->s_es;
    lock_super(sb);
    if (le16_to_cpu(es->s_state) & EXT3_VALID_FS) {
        // Clear on disk while mounted writable: a cut power is seen.
        es->s_state = cpu_to_le16(le16_to_cpu(es->s_state) & ~EXT3_VALID_FS);
        es->s_mtime = cpu_to_le32((u32)get_seconds());
        ext2_super_flush(sb, es);
    } else {
        // Nothing here is urgent, so the buffer is left for normal writeback and the free totals
        // are not summed again.
        es->s_wtime = cpu_to_le32((u32)get_seconds());
        mark_buffer_dirty(sbi->s_sbh);
        sb->s_dirt = 0;
    }
    unlock_super(sb);
    return 0;
}
EXPORT_KSYM(ext2_volume_sync);

// Dropping the dirty flag on a read-only volume keeps ext2_volume_sync, which would clear the
// valid bit and write, away from it.
extern "C" void ext2_super_writeback(super_block *sb) {
    if (!(sb->s_flags & MS_RDONLY))
        ext2_volume_sync(sb, 1);
    else
        sb->s_dirt = 0;
}
EXPORT_KSYM(ext2_super_writeback);

// Options.

enum {
    Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_err_cont,
    Opt_err_panic, Opt_err_ro, Opt_nouid32, Opt_nocheck, Opt_debug, Opt_oldalloc, Opt_orlov, Opt_nobh,
    Opt_user_xattr, Opt_nouser_xattr, Opt_acl, Opt_noacl, Opt_xip, Opt_ignore, Opt_quota, Opt_noquota,
    Opt_reservation, Opt_noreservation, Opt_err,
};

// Several spellings may share one token, such as grpid and bsdgroups. The entry with the null
// pattern ends the table and must stay last; match_token returns its Opt_err for text that matches
// nothing, and the parser then fails.
static const struct match_token ext2_tokens[] = {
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
    {Opt_nocheck, "check=none"},
    {Opt_nocheck, "nocheck"},
    {Opt_debug, "debug"},
    {Opt_oldalloc, "oldalloc"},
    {Opt_orlov, "orlov"},
    {Opt_nobh, "nobh"},
    {Opt_user_xattr, "user_xattr"},
    {Opt_nouser_xattr, "nouser_xattr"},
    {Opt_acl, "acl"},
    {Opt_noacl, "noacl"},
    {Opt_xip, "xip"},
    {Opt_quota, "grpquota"},
    {Opt_noquota, "noquota"},
    {Opt_quota, "quota"},
    {Opt_quota, "usrquota"},
    {Opt_reservation, "reservation"},
    {Opt_noreservation, "noreservation"},
    {Opt_err, nullptr},
};

// Returns 1 on success and 0 on the first bad option. Options take effect one by one, so a failure
// leaves the earlier ones set: ext2_fill_super then discards the volume, and ext2_remount puts its
// saved values back. The text must be writable, since strsep cuts it in place.
extern "C" int ext2_options_parse(char *options, ext2_volume *sbi) {
    if (!options)
        return 1;
    // The three error policies exclude each other, so each errors= case clears this whole mask
    // before it sets its own bit. The last one given wins, also over the default from the
    // superblock.
    const u32 errors = EXT2_MOUNT_ERRORS_CONT | EXT2_MOUNT_ERRORS_RO | EXT2_MOUNT_ERRORS_PANIC;
    char *p;
    while ((p = strsep(&options, ",")) != nullptr) {
        // Empty pieces are skipped, so "debug,,nobh" is valid, as is the empty string left after a
        // lone "sb=N".
        if (!*p)
            continue;
        substring_t args[MAX_OPT_ARGS];
        int token = match_token(p, ext2_tokens, args);
        switch (token) {
        case Opt_bsd_df: sbi->s_mount_opt &= ~EXT2_MOUNT_MINIX_DF; break;
        case Opt_minix_df: sbi->s_mount_opt |= EXT2_MOUNT_MINIX_DF; break;
        case Opt_grpid: sbi->s_mount_opt |= EXT2_MOUNT_GRPID; break;
        case Opt_nogrpid: sbi->s_mount_opt &= ~EXT2_MOUNT_GRPID; break;
        case Opt_resgid:
        case Opt_resuid:
        case Opt_sb: {
            int v;
            // A negative number fails the parse instead of being stored as a huge unsigned id.
            if (match_int(&args[0], &v) || v < 0)
                return 0;
            // For sb= the number is checked but not stored. The superblock has to be found before
            // options are parsed, so super_location reads it at mount; on a remount it has no
            // effect.
            if (token == Opt_resgid)
                sbi->s_resgid = (u32)v;
            else if (token == Opt_resuid)
                sbi->s_resuid = (u32)v;
            break;
        }
        case Opt_err_cont: sbi->s_mount_opt = (sbi->s_mount_opt & ~errors) | EXT2_MOUNT_ERRORS_CONT; break;
        case Opt_err_panic: sbi->s_mount_opt = (sbi->s_mount_opt & ~errors) | EXT2_MOUNT_ERRORS_PANIC; break;
        case Opt_err_ro: sbi->s_mount_opt = (sbi->s_mount_opt & ~errors) | EXT2_MOUNT_ERRORS_RO; break;
        case Opt_nouid32: sbi->s_mount_opt |= EXT2_MOUNT_NO_UID32; break;
        case Opt_nocheck: sbi->s_mount_opt &= ~EXT2_MOUNT_CHECK; break;
        case Opt_debug: sbi->s_mount_opt |= EXT2_MOUNT_DEBUG; break;
        case Opt_oldalloc: sbi->s_mount_opt |= EXT2_MOUNT_OLDALLOC; break;
        case Opt_orlov: sbi->s_mount_opt &= ~EXT2_MOUNT_OLDALLOC; break;
        case Opt_nobh: sbi->s_mount_opt |= EXT2_MOUNT_NOBH; break;
        // These options, and the acl, xip and quota ones below, are reported but do not fail the
        // mount.
        case Opt_user_xattr:
        case Opt_nouser_xattr: printk("EXT2 (no)user_xattr options not supported\n"); break;
        case Opt_acl:
        case Opt_noacl: printk("EXT2 (no)acl options not supported\n"); break;
        case Opt_xip: printk("EXT2 xip option not supported\n"); break;
        case Opt_quota: printk(KERN_ERR "EXT2-fs: quota operations not supported.\n"); break;
        case Opt_noquota: break;
        case Opt_reservation:
            sbi->s_mount_opt |= EXT2_MOUNT_RESERVATION;
            printk("reservations ON\n");
            break;
        case Opt_noreservation:
            sbi->s_mount_opt &= ~EXT2_MOUNT_RESERVATION;
            printk("reservations OFF\n");
            break;
        default: return 0;
        }
    }
    return 1;
}
EXPORT_KSYM(ext2_options_parse);

// Prints mainly what differs from the defaults set in ext2_fill_super, using the superblock's
// default fields to tell which settings need to be shown.
extern "C" int ext2_options_print(seq_file *m, vfsmount *mnt) {
    super_block *sb = mnt->mnt_sb;
    ext2_volume *sbi = EXT2_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 def = le32_to_cpu(es->s_default_mount_opts);
    u16 errors = le16_to_cpu(es->s_errors);
    if (sbi->s_sb_block != 1)
        seq_printf(m, ",sb=%lu", (unsigned long)sbi->s_sb_block);
    if (ext2_test_opt(sb, EXT2_MOUNT_MINIX_DF))
        seq_puts(m, ",minixdf");
    if (ext2_test_opt(sb, EXT2_MOUNT_GRPID))
        seq_puts(m, ",grpid");
    // The cleared flag is worth showing only if the superblock asks for BSD groups by default;
    // otherwise it is the normal state.
    if (!ext2_test_opt(sb, EXT2_MOUNT_GRPID) && (def & EXT3_DEFM_BSDGROUPS))
        seq_puts(m, ",nogrpid");
    // Either value being nonzero is enough, so an explicit resuid=0 that overrides a nonzero
    // default is still shown. The next test does the same for the group.
    if (sbi->s_resuid || le16_to_cpu(es->s_def_resuid))
        seq_printf(m, ",resuid=%u", sbi->s_resuid);
    if (sbi->s_resgid || le16_to_cpu(es->s_def_resgid))
        seq_printf(m, ",resgid=%u", sbi->s_resgid);
    // Remount-ro is what mounting picks for any superblock value other than panic or continue, so
    // it is printed only where it overrides one of those two. The other policies are printed
    // whenever set.
    if (ext2_test_opt(sb, EXT2_MOUNT_ERRORS_RO) && (errors == EXT3_ERRORS_PANIC || errors == EXT3_ERRORS_CONTINUE))
        seq_puts(m, ",errors=remount-ro");
    if (ext2_test_opt(sb, EXT2_MOUNT_ERRORS_CONT))
        seq_puts(m, ",errors=continue");
    if (ext2_test_opt(sb, EXT2_MOUNT_ERRORS_PANIC))
        seq_puts(m, ",errors=panic");
    if (ext2_test_opt(sb, EXT2_MOUNT_NO_UID32))
        seq_puts(m, ",nouid32");
    if (ext2_test_opt(sb, EXT2_MOUNT_DEBUG))
        seq_puts(m, ",debug");
    if (ext2_test_opt(sb, EXT2_MOUNT_OLDALLOC))
        seq_puts(m, ",oldalloc");
    if (ext2_test_opt(sb, EXT2_MOUNT_NOBH))
        seq_puts(m, ",nobh");
    // Reservations are switched on at mount before options are parsed, so only their absence is
    // shown.
    if (!ext2_test_opt(sb, EXT2_MOUNT_RESERVATION))
        seq_puts(m, ",noreservation");
    return 0;
}
EXPORT_KSYM(ext2_options_print);

// Mounting.

extern "C" u64 ext2_max_size(int bits) {
    // Block pointers in one indirect block, at 4 bytes each: 1024-byte blocks (bits 10) give 256.
    u64 per = 1ull << (bits - 2);
    // Indirect blocks of a fully mapped file: 1 for the single level, 1 + per for the double and 1
    // + per + per * per for the triple.
    u64 meta = 3 + 2 * per + per * per;
    // Limit from a 32-bit count of 512-byte sectors. The shift turns sectors into blocks, and the
    // indirect blocks are taken off because they are counted too.
    u64 upper = ((0xFFFFFFFFull >> (bits - 9)) - meta) << bits;
    // Limit from the block map: 12 direct blocks plus three levels of indirection. With 1024-byte
    // blocks this is the smaller one, 16843020 blocks or about 16 GiB; with 4096-byte blocks the
    // sector limit wins at just under 2 TiB.
    u64 map = (12 + per + per * per + per * per * per) << bits;
    return min(min(upper, map), (1ull << 43) - 1);
}
EXPORT_KSYM(ext2_max_size);

static void cannot_find(super_block *sb, int silent) {
    if (!silent)
        printk("VFS: Can't find an ext2 filesystem on dev %s.\n", sb->s_id);
}

// The superblock's block and offset in blocks of size bytes.
static buffer_head *super_buffer(super_block *sb, u32 sb_block, unsigned size, unsigned *offset) {
    // The location is kept in 1024-byte units whatever the block size. Location 1 is block 1,
    // offset 0 with 1024-byte blocks, but block 0, offset 1024 with 4096-byte ones. The product is
    // 64-bit so that a large number does not wrap.
    u64 byte = (u64)sb_block * EXT3_MIN_BLOCK_SIZE;
    *offset = (unsigned)(byte % size);
    return sb_bread(sb->s_bdev, byte / size, size);
}

// "sb=N[,...]": the superblock's block in 1024-byte units; *options the
// rest.
static u32 super_location(char **options) {
    char *p = *options;
    // sb= is recognised only at the very start of the options; without it the superblock is taken
    // from location 1.
    if (!p || strncmp(p, "sb=", 3))
        return 1;
    char *end;
    unsigned long n = simple_strtoul(p + 3, &end, 0);
    // On a malformed number *options is left alone, so the text still reaches ext2_options_parse.
    if (*end && *end != ',') {
        printk("EXT2-fs: Invalid sb option: %s\n", p);
        return 1;
    }
    // Skips the comma, so "sb=8193,debug" returns 8193 and leaves "debug" for the parser.
    if (*end == ',')
        end++;
    *options = end;
    return (u32)n;
}

// Returns 1 if each group's bitmaps and inode table lie inside that group, else 0 after reporting
// the first misplaced one. The report goes through ext2_report_error, so the volume is marked as
// having errors and the errors= policy applies even while mounting.
extern "C" int ext2_check_descriptors(super_block *sb) {
    ext2_volume *sbi = EXT2_SB(sb);
    u32 count = le32_to_cpu(sbi->s_es->s_blocks_count);
    for (unsigned g = 0; g < sbi->s_groups_count; g++) {
        ext3_group_desc *gdp = ext2_get_group_desc(sb, g, nullptr);
        if (!gdp)
            return 0;
        u32 first = ext2_group_first_block(sbi, g);
        // The last group may be short, so it ends at the volume's last block and not at a full
        // group's length.
        u32 last = g == sbi->s_groups_count - 1 ? count - 1 : first + sbi->s_blocks_per_group - 1;
        u32 bb = le32_to_cpu(gdp->bg_block_bitmap), ib = le32_to_cpu(gdp->bg_inode_bitmap);
        u32 it = le32_to_cpu(gdp->bg_inode_table);
        // Each branch below sets both what and at through the comma operator. For the inode table
        // the whole run is checked, and the final comparison catches a start so high that adding
        // the length wraps past 32 bits.
        const char *what = nullptr;
        u32 at = 0;
        if (bb < first || bb > last)
            what = "Block bitmap for group %d not in group (block %lu)!", at = bb;
        else if (ib < first || ib > last)
            what = "Inode bitmap for group %d not in group (block %lu)!", at = ib;
        else if (it < first || it > last || it + sbi->s_itb_per_group - 1 > last ||
                 it + sbi->s_itb_per_group - 1 < it)
            what = "Inode table for group %d not in group (block %lu)!", at = it;
        if (what) {
            ext2_report_error(sb, "ext2_check_descriptors", what, (int)g, (unsigned long)at);
            return 0;
        }
    }
    return 1;
}
EXPORT_KSYM(ext2_check_descriptors);

// Shared by mount and by the remount to writable. Returns MS_RDONLY if the revision is too new,
// else 0, and leaves it to the caller to apply the flag. The warnings do not stop the mount, and
// only the first that fits is printed.
static int ext2_super_mount_check(super_block *sb, ext3_super_block *es, int read_only) {
    ext2_volume *sbi = EXT2_SB(sb);
    int res = 0;
    if (le32_to_cpu(es->s_rev_level) > EXT3_DYNAMIC_REV) {
        printk(KERN_ERR "EXT2-fs warning: revision level too high, forcing read-only mode\n");
        res = MS_RDONLY;
    }
    // A read-only mount must not touch the disk, so it leaves before the mount count is raised.
    if (read_only)
        return res;
    // Read as signed: a negative maximum turns the mount-count check off.
    s16 max = (s16)le16_to_cpu(es->s_max_mnt_count);
    u32 interval = le32_to_cpu(es->s_checkinterval);
    if (!(sbi->s_mount_state & EXT3_VALID_FS))
        printk("EXT2-fs warning: mounting unchecked fs, running fsck is recommended\n");
    else if (sbi->s_mount_state & EXT3_ERROR_FS)
        printk("EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n");
    else if (max >= 0 && le16_to_cpu(es->s_mnt_count) >= (u16)max)
        printk("EXT2-fs warning: maximal mount count reached, running e2fsck is recommended\n");
    else if (interval && le32_to_cpu(es->s_lastcheck) + interval <= get_seconds())
        printk("EXT2-fs warning: checktime reached, running e2fsck is recommended\n");
    if (!max)
        es->s_max_mnt_count = cpu_to_le16(20);
    // The count is raised before the writeback below so that the same write carries it.
    es->s_mnt_count = cpu_to_le16(le16_to_cpu(es->s_mnt_count) + 1);
    // On a volume that was valid this clears the valid bit on disk, so it must run after the tests
    // above and while MS_RDONLY is clear.
    ext2_super_writeback(sb);
    if (ext2_test_opt(sb, EXT2_MOUNT_DEBUG))
        printk("[EXT II FS %s, %s, bs=%lu, fs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", "0.5b", "95/08/09",
               sb->s_blocksize, (unsigned long)sbi->s_frag_size, (unsigned long)sbi->s_groups_count,
               (unsigned long)sbi->s_blocks_per_group, (unsigned long)sbi->s_inodes_per_group,
               (unsigned long)sbi->s_mount_opt);
    return res;
}

// Releases everything the volume owns, for failed mounts and for unmount alike. It relies on the
// volume and the descriptor array being zeroed at allocation, so members not yet reached are null.
// Nothing may use s_es afterwards, since it points into the released superblock buffer.
static void volume_free(super_block *sb) {
    ext2_volume *sbi = EXT2_SB(sb);
    if (!sbi)
        return;
    if (sbi->s_group_desc) {
        for (u32 i = 0; i < sbi->s_gdb_count; i++)
            brelse(sbi->s_group_desc[i]);
        kfree(sbi->s_group_desc);
    }
    kfree(sbi->s_debts);
    brelse(sbi->s_kept_bitmap);
    brelse(sbi->s_sbh);
    kfree(sbi);
    sb->s_fs_info = nullptr;
}

// Declared ahead because ext2_fill_super installs both tables before their definitions. In C++ a
// const object has internal linkage unless it is declared extern.
extern const super_block_ops ext2_volume_ops;
extern const export_operations ext2_export_ops;

// Logarithm rounded down: 256 gives 8. Both 0 and 1 give 0.
static int ilog2_u32(u32 v) {
    int n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

static unsigned logical_block_size(super_block *sb) {
    blkdev_queue *q = bdev_get_queue(sb->s_bdev);
    return q ? queue_logical_block_size(q) : 512;
}

// Mounts in stages, each relying on the one before: read the superblock, merge defaults and
// options, check features, fix the block size, check the geometry, read and check the descriptors,
// then load the root. Returns 0 or a negative error; after the volume is allocated, each failure
// leaves through the labels at the end.
extern "C" int ext2_fill_super(super_block *sb, void *data, int silent) {
    char *options = (char *)data;
    u32 sb_block = super_location(&options);
    ext2_volume *sbi = (ext2_volume *)kzalloc(sizeof(*sbi), GFP_KERNEL);
    if (!sbi)
        return -ENOMEM;
    sb->s_fs_info = sbi;
    sbi->s_sb_block = sb_block;
    spin_lock_init(&sbi->s_blockgroup_lock.lock);
    int err = -EINVAL;
    unsigned offset;
    ext3_super_block *es;
    inode *root;
    u32 blocksize, count, first_data;
    u64 dev_size;
    // The real block size is unknown until the superblock is read, so reading starts with the
    // smallest size the device can take, but at least 1024.
    int size = sb_min_blocksize(sb, EXT3_MIN_BLOCK_SIZE);
    if (!size) {
        printk(KERN_ERR "EXT2-fs: unable to set blocksize\n");
        goto failed;
    }
    sbi->s_sbh = super_buffer(sb, sb_block, (unsigned)size, &offset);
    if (!sbi->s_sbh) {
        printk("EXT2-fs: unable to read superblock\n");
        goto failed;
    }
    // s_es points into the buffer's data, so changes to it are changes to the cached block, and it
    // is valid only while s_sbh is held.
    es = sbi->s_es = (ext3_super_block *)(sbi->s_sbh->b_addr + offset);
    sb->s_magic = le16_to_cpu(es->s_magic);
    if (sb->s_magic != EXT3_SUPER_MAGIC) {
        cannot_find(sb, silent);
        goto failed;
    }
    {
        // The superblock's defaults are set before the user's options are parsed, so that the
        // options can override them.
        u32 def = le32_to_cpu(es->s_default_mount_opts);
        if (def & EXT3_DEFM_DEBUG)
            sbi->s_mount_opt |= EXT2_MOUNT_DEBUG;
        if (def & EXT3_DEFM_BSDGROUPS)
            sbi->s_mount_opt |= EXT2_MOUNT_GRPID;
        if (def & EXT3_DEFM_UID16)
            sbi->s_mount_opt |= EXT2_MOUNT_NO_UID32;
        u16 errors = le16_to_cpu(es->s_errors);
        sbi->s_mount_opt |= errors == EXT3_ERRORS_PANIC      ? EXT2_MOUNT_ERRORS_PANIC
                            : errors == EXT3_ERRORS_CONTINUE ? EXT2_MOUNT_ERRORS_CONT
                                                             : EXT2_MOUNT_ERRORS_RO;
        sbi->s_resuid = le16_to_cpu(es->s_def_resuid);
        sbi->s_resgid = le16_to_cpu(es->s_def_resgid);
        sbi->s_mount_opt |= EXT2_MOUNT_RESERVATION;
    }
    if (!ext2_options_parse(options, sbi))
        goto failed;
    sb->s_flags = (sb->s_flags & ~MS_POSIXACL) | (ext2_test_opt(sb, EXT2_MOUNT_POSIX_ACL) ? MS_POSIXACL : 0);
    if (le32_to_cpu(es->s_rev_level) == EXT3_GOOD_OLD_REV &&
        (es->s_feature_compat || es->s_feature_ro_compat || es->s_feature_incompat))
        printk(KERN_WARNING "EXT2-fs warning: feature flags set on rev 0 fs, running e2fsck is recommended\n");
    {
        // An unknown incompat feature refuses any mount. An unknown ro_compat feature, tested
        // next, refuses only a writable one.
        u32 bad = le32_to_cpu(es->s_feature_incompat) &
                  ~(u32)(EXT3_FEATURE_INCOMPAT_FILETYPE | EXT3_FEATURE_INCOMPAT_META_BG);
        if (bad) {
            printk("EXT2-fs: %s: couldn't mount because of unsupported optional features (%x).\n", sb->s_id, bad);
            goto failed;
        }
        bad = le32_to_cpu(es->s_feature_ro_compat) & ~(u32)EXT3_FEATURE_RO_COMPAT_SUPP;
        if (!(sb->s_flags & MS_RDONLY) && bad) {
            printk("EXT2-fs: %s: couldn't mount RDWR because of unsupported optional features (%x).\n", sb->s_id,
                   bad);
            goto failed;
        }
    }
    // The shift is checked before it is used: a block larger than a page
    // cannot be cached, and a shift of 32 or more is no number.
    if (le32_to_cpu(es->s_log_block_size) > 2) {
        printk(KERN_ERR "EXT2-fs: blocksize too small for device.\n");
        goto failed;
    }
    blocksize = EXT3_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_block_size);
    // The first read used a guessed size. Buffers are tied to a block size, so the old one is
    // released, the device is switched and the superblock is read again through the new size.
    if (sb->s_blocksize != blocksize) {
        brelse(sbi->s_sbh);
        // Cleared so that a failure before the second read does not release the same buffer again
        // in volume_free.
        sbi->s_sbh = nullptr;
        sbi->s_es = nullptr;
        if (blocksize < logical_block_size(sb) || !sb_set_blocksize(sb, (int)blocksize)) {
            printk(KERN_ERR "EXT2-fs: blocksize too small for device.\n");
            goto failed;
        }
        sbi->s_sbh = super_buffer(sb, sb_block, blocksize, &offset);
        if (!sbi->s_sbh) {
            printk("EXT2-fs: Couldn't read superblock on 2nd try.\n");
            goto failed;
        }
        // The buffer is a new one, so es and s_es must be set again; the old pointers lead into
        // released memory.
        es = sbi->s_es = (ext3_super_block *)(sbi->s_sbh->b_addr + offset);
        if (le16_to_cpu(es->s_magic) != EXT3_SUPER_MAGIC) {
            printk("EXT2-fs: Magic mismatch, very weird !\n");
            goto failed;
        }
    }
    sb->s_maxbytes = (loff_t)ext2_max_size(sb->s_blocksize_bits);
    if (le32_to_cpu(es->s_rev_level) == EXT3_GOOD_OLD_REV) {
        sbi->s_inode_size = EXT3_GOOD_OLD_INODE_SIZE;
        sbi->s_first_ino = EXT3_GOOD_OLD_FIRST_INO;
    } else {
        sbi->s_inode_size = le16_to_cpu(es->s_inode_size);
        sbi->s_first_ino = le32_to_cpu(es->s_first_ino);
        // A power of two no larger than the block divides it evenly, so an inode record never
        // crosses a block boundary.
        if (sbi->s_inode_size < EXT3_GOOD_OLD_INODE_SIZE || (sbi->s_inode_size & (sbi->s_inode_size - 1)) ||
            sbi->s_inode_size > (int)blocksize) {
            printk("EXT2-fs: unsupported inode size: %d\n", sbi->s_inode_size);
            goto failed;
        }
    }
    if (le32_to_cpu(es->s_log_frag_size) > 2) {
        cannot_find(sb, silent);
        goto failed;
    }
    sbi->s_frag_size = EXT3_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_frag_size);
    sbi->s_frags_per_block = blocksize / sbi->s_frag_size;
    sbi->s_blocks_per_group = le32_to_cpu(es->s_blocks_per_group);
    sbi->s_frags_per_group = le32_to_cpu(es->s_frags_per_group);
    sbi->s_inodes_per_group = le32_to_cpu(es->s_inodes_per_group);
    sbi->s_inodes_per_block = blocksize / (u32)sbi->s_inode_size;
    // Rejects zero inodes per group, and keeps the division below from dividing by zero.
    if (!sbi->s_inodes_per_block || !sbi->s_inodes_per_group) {
        cannot_find(sb, silent);
        goto failed;
    }
    sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
    sbi->s_desc_per_block = blocksize / EXT3_DESC_SIZE;
    sbi->s_mount_state = le16_to_cpu(es->s_state);
    // Block pointers take 4 bytes, so a 1024-byte block holds 256 of them and this is 8.
    sbi->s_addr_per_block_bits = ilog2_u32(blocksize / 4);
    sbi->s_desc_per_block_bits = ilog2_u32(sbi->s_desc_per_block);
    if (sbi->s_frag_size != blocksize) {
        printk("EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n", (unsigned long)sbi->s_frag_size,
               (unsigned long)blocksize);
        goto failed;
    }
    // A group's bitmap is one block with one bit per item, so 1024-byte blocks allow at most 8192
    // blocks in a group. The same bound holds for fragments and inodes below.
    if (sbi->s_blocks_per_group > blocksize * 8) {
        printk("EXT2-fs: #blocks per group too big: %lu\n", (unsigned long)sbi->s_blocks_per_group);
        goto failed;
    }
    if (sbi->s_frags_per_group > blocksize * 8) {
        printk("EXT2-fs: #fragments per group too big: %lu\n", (unsigned long)sbi->s_frags_per_group);
        goto failed;
    }
    if (sbi->s_inodes_per_group > blocksize * 8) {
        printk("EXT2-fs: #inodes per group too big: %lu\n", (unsigned long)sbi->s_inodes_per_group);
        goto failed;
    }
    // Must come before the group count is computed, which divides by this value.
    if (!sbi->s_blocks_per_group) {
        cannot_find(sb, silent);
        goto failed;
    }
    // A first data block at or past the count would wrap the group count;
    // a count past the device would read and write beyond its end.
    count = le32_to_cpu(es->s_blocks_count);
    first_data = le32_to_cpu(es->s_first_data_block);
    dev_size = (u64)i_size_read(sb->s_bdev->bd_host_inode);
    // A device size of 0 skips the size check. The count is widened before the shift, because the
    // volume's size in bytes can exceed 32 bits.
    if (first_data >= count || (dev_size && ((u64)count << sb->s_blocksize_bits) > dev_size)) {
        printk(KERN_ERR "EXT2-fs: %s: block count %u past the device or not past the first data block %u\n",
               sb->s_id, count, first_data);
        goto failed;
    }
    // Rounds up so that a short last group counts. With first block 1 and 8192 blocks per group, a
    // count of 8193 gives 1 group and 8194 gives 2.
    sbi->s_groups_count = (count - first_data - 1) / sbi->s_blocks_per_group + 1;
    // Rounds up as well: with 32 descriptors in a block, 33 groups need 2 blocks.
    sbi->s_gdb_count = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
    sbi->s_group_desc = (buffer_head **)kzalloc(sbi->s_gdb_count * sizeof(buffer_head *), GFP_KERNEL);
    sbi->s_debts = (u8 *)kzalloc(sbi->s_groups_count, GFP_KERNEL);
    if (!sbi->s_group_desc || !sbi->s_debts) {
        printk("EXT2-fs: not enough memory\n");
        goto failed_gdb;
    }
    {
        // The superblock's location in units of the real block size: location 1 is block 1 with
        // 1024-byte blocks and block 0 with 4096-byte ones.
        u32 logic_sb_block = (u32)(((u64)sb_block * EXT3_MIN_BLOCK_SIZE) / blocksize);
        bool meta = le32_to_cpu(es->s_feature_incompat) & EXT3_FEATURE_INCOMPAT_META_BG;
        u32 first_meta = le32_to_cpu(es->s_first_meta_bg);
        for (u32 i = 0; i < sbi->s_gdb_count; i++) {
            u64 block;
            // In the classic layout the descriptor blocks follow the superblock in one run. From
            // s_first_meta_bg on, each sits at the start of the first group it describes, one
            // block further if that group begins with a superblock copy.
            if (!meta || i < first_meta) {
                block = (u64)logic_sb_block + i + 1;
            } else {
                u32 g = i * sbi->s_desc_per_block;
                block = (u64)ext2_group_first_block(sbi, g) + (g < sbi->s_groups_count && ext2_group_has_sb_copy(sb, g));
            }
            // A block past the volume's end is not read, and is treated like a failed read.
            sbi->s_group_desc[i] = block < count ? sb_bread(sb->s_bdev, block, blocksize) : nullptr;
            if (!sbi->s_group_desc[i]) {
                printk("EXT2-fs: unable to read group descriptors\n");
                goto failed_gdb;
            }
        }
    }
    if (!ext2_check_descriptors(sb)) {
        printk("EXT2-fs: group descriptors corrupted!\n");
        goto failed_gdb;
    }
    get_random_bytes(&sbi->s_next_generation, sizeof(u32));
    spin_lock_init(&sbi->s_next_gen_lock);
    spin_lock_init(&sbi->s_rsv_window_lock);
    // The tree's root must be empty before the volume's own zero-range window is added as its
    // first node.
    sbi->s_rsv_window_root = RB_ROOT;
    sbi->s_rsv_window_head.rsv_start = 0;
    sbi->s_rsv_window_head.rsv_end = 0;
    sbi->s_rsv_window_head.rsv_goal_size = 0;
    sbi->s_rsv_window_head.rsv_alloc_hit = 0;
    ext2_rsv_window_add(sb, &sbi->s_rsv_window_head);
    // Summed only after the descriptors have been read and have passed their check.
    sbi->s_freeblocks_counter = (u32)ext2_sum_free_blocks(sb);
    sbi->s_r_blocks = le32_to_cpu(es->s_r_blocks_count);
    // Sectors of 512 bytes in a block: 2 for 1024-byte blocks, 8 for 4096-byte ones.
    sbi->s_block_sectors = 1u << (sb->s_blocksize_bits - 9);
    sbi->s_freeinodes_counter = (s64)ext2_sum_free_inodes(sb);
    sbi->s_dirs_counter = (s64)ext2_sum_used_dirs(sb);
    // The operations must be in place before the first inode is loaded, since inode records come
    // from the inode_alloc hook of this table.
    sb->s_op = &ext2_volume_ops;
    sb->s_export_op = &ext2_export_ops;
    root = ext2_inode_load(sb, EXT3_ROOT_INO);
    if (IS_ERR(root)) {
        err = (int)PTR_ERR(root);
        goto failed_gdb;
    }
    // The root must be a directory with blocks and a nonzero size. The inode is put back before
    // the volume is freed, as releasing it may still need the volume.
    if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
        iput(root);
        printk(KERN_ERR "EXT2-fs: corrupt root inode, run e2fsck\n");
        goto failed_gdb;
    }
    sb->s_root = d_alloc_root(root);
    if (!sb->s_root) {
        // Without a dentry to hold it, the reference to the root inode is still ours to drop.
        iput(root);
        printk(KERN_ERR "EXT2-fs: get root inode failed\n");
        err = -ENOMEM;
        goto failed_gdb;
    }
    if (le32_to_cpu(es->s_feature_compat) & EXT3_FEATURE_COMPAT_HAS_JOURNAL)
        ext2_report_warning(sb, "ext2_fill_super", "mounting ext3 filesystem as ext2");
    // Comes last because on a writable mount it changes the disk: it raises the mount count and
    // clears the valid bit, which a failed mount should not do.
    sb->s_flags |= (u32)ext2_super_mount_check(sb, es, sb->s_flags & MS_RDONLY);
    return 0;
failed_gdb:
failed:
    // Also clears s_fs_info, so the superblock keeps no pointer to the freed volume.
    volume_free(sb);
    return err;
}
EXPORT_KSYM(ext2_fill_super);

extern "C" int ext2_mount_bdev(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt) {
    return get_sb_bdev(type, flags, dev_name, data, ext2_fill_super, mnt);
}
EXPORT_KSYM(ext2_mount_bdev);

// Super operations.

extern "C" void ext2_super_release(super_block *sb) {
    ext2_volume *sbi = EXT2_SB(sb);
    ext3_super_block *es = sbi->s_es;
    // Pending changes go out before the state is restored below. The other way round,
    // ext2_volume_sync would see the valid bit and clear it again.
    if (sb->s_dirt)
        ext2_super_writeback(sb);
    if (!(sb->s_flags & MS_RDONLY)) {
        // Puts back the state found at mount, plus the error bit if one was reported since. A
        // volume that was valid becomes valid again, and one that was not stays so until it is
        // checked.
        es->s_state = cpu_to_le16(sbi->s_mount_state);
        ext2_super_flush(sb, es);
    }
    volume_free(sb);
}
EXPORT_KSYM(ext2_super_release);

// Changes options and possibly switches between read-only and writable. The parser edits the
// volume in place, so the old values are saved first and put back on failure.
extern "C" int ext2_remount(super_block *sb, int *flags, char *data) {
    ext2_volume *sbi = EXT2_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 old_sb_flags = sb->s_flags, old_opt = sbi->s_mount_opt, old_resuid = sbi->s_resuid,
        old_resgid = sbi->s_resgid;
    int err = -EINVAL;
    if (!ext2_options_parse(data, sbi))
        goto restore;
    sb->s_flags = (sb->s_flags & ~MS_POSIXACL) | (ext2_test_opt(sb, EXT2_MOUNT_POSIX_ACL) ? MS_POSIXACL : 0);
    // With no change of mode the new options are kept and nothing is written.
    if ((*flags & MS_RDONLY) == (sb->s_flags & MS_RDONLY))
        return 0;
    if (*flags & MS_RDONLY) {
        // No write is needed if the valid bit is already on disk, or if the volume was not valid
        // when mounted and so must not be marked valid now.
        if ((le16_to_cpu(es->s_state) & EXT3_VALID_FS) || !(sbi->s_mount_state & EXT3_VALID_FS))
            return 0;
        // The same restoring of the state as at unmount, written by the flush at the end.
        es->s_state = cpu_to_le16(sbi->s_mount_state);
        es->s_mtime = cpu_to_le32((u32)get_seconds());
    } else {
        u32 bad = le32_to_cpu(es->s_feature_ro_compat) & ~(u32)EXT3_FEATURE_RO_COMPAT_SUPP;
        if (bad) {
            printk("EXT2-fs: %s: couldn't remount RDWR because of unsupported optional features (%x).\n",
                   sb->s_id, bad);
            err = -EROFS;
            goto restore;
        }
        // Taken afresh before the valid bit is cleared, since this is the value that unmount will
        // put back.
        sbi->s_mount_state = le16_to_cpu(es->s_state);
        // Writable before the check, so that its write clears the valid
        // bit on disk at once: a power cut after the remount is seen.
        sb->s_flags &= ~MS_RDONLY;
        if (ext2_super_mount_check(sb, es, 0)) {
            sb->s_flags |= MS_RDONLY;
            *flags |= MS_RDONLY;
        }
    }
    ext2_super_flush(sb, es);
    return 0;
restore:
    sb->s_flags = old_sb_flags;
    sbi->s_mount_opt = old_opt;
    sbi->s_resuid = old_resuid;
    sbi->s_resgid = old_resgid;
    return err;
}
EXPORT_KSYM(ext2_remount);

extern "C" int ext2_volume_stat(dentry *d, kstatfs *buf) {
    super_block *sb = d->d_sb;
    ext2_volume *sbi = EXT2_SB(sb);
    ext3_super_block *es = sbi->s_es;
    u32 blocks = le32_to_cpu(es->s_blocks_count);
    if (ext2_test_opt(sb, EXT2_MOUNT_MINIX_DF)) {
        sbi->s_overhead_last = 0;
    } else if (sbi->s_blocks_last != blocks) {
        // Overhead is what cannot hold file data: the blocks before the first data block, the
        // superblock and descriptor copies, and in each group two bitmaps and the inode table. A
        // 256-block table makes the last part 258 blocks a group.
        u32 overhead = le32_to_cpu(es->s_first_data_block);
        for (unsigned g = 0; g < sbi->s_groups_count; g++)
            overhead += (u32)ext2_group_has_sb_copy(sb, g) + (u32)ext2_group_gdt_copy_blocks(sb, g);
        overhead += sbi->s_groups_count * (2 + sbi->s_itb_per_group);
        sbi->s_overhead_last = overhead;
        sbi->s_blocks_last = blocks;
    }
    buf->f_type = EXT3_SUPER_MAGIC;
    buf->f_bsize = (u32)sb->s_blocksize;
    buf->f_blocks = blocks - sbi->s_overhead_last;
    u64 free = ext2_sum_free_blocks(sb);
    // Refreshes the total in the superblock buffer without marking it dirty, so this alone causes
    // no write.
    es->s_free_blocks_count = cpu_to_le32((u32)free);
    u32 reserved = le32_to_cpu(es->s_r_blocks_count);
    buf->f_bfree = free;
    // The numbers are unsigned, so with 100 blocks free and 500 reserved a plain subtraction would
    // wrap to a huge value; 0 is reported instead.
    buf->f_bavail = free < reserved ? 0 : free - reserved;
    buf->f_files = le32_to_cpu(es->s_inodes_count);
    unsigned long ffree = ext2_sum_free_inodes(sb);
    es->s_free_inodes_count = cpu_to_le32((u32)ffree);
    buf->f_ffree = ffree;
    buf->f_namelen = EXT3_NAME_LEN;
    // Folds the 16-byte UUID into two words. Building each word byte by byte gives the same id on
    // machines of either byte order.
    u32 w[4];
    for (int i = 0; i < 4; i++)
        w[i] = (u32)es->s_uuid[i * 4] | (u32)es->s_uuid[i * 4 + 1] << 8 | (u32)es->s_uuid[i * 4 + 2] << 16 |
               (u32)es->s_uuid[i * 4 + 3] << 24;
    buf->f_fsid[0] = w[0] ^ w[2];
    buf->f_fsid[1] = w[1] ^ w[3];
    return 0;
}
EXPORT_KSYM(ext2_volume_stat);

// The inode records.

static void ext2_inode_init_once(void *obj) {
    // The slab constructor runs when the cache creates an object, not on each allocation. A record
    // must therefore be freed with its locks and lists back in their initial state, and fields
    // that need a fresh value are set in ext2_inode_mem_alloc.
    ext2_inode_mem *ei = (ext2_inode_mem *)obj;
    memset(ei, 0, sizeof(*ei));
    rwlock_init(&ei->i_meta_lock);
    __mutex_init(&ei->truncate_mutex, "&ei->truncate_mutex", nullptr);
    inode_init_once(&ei->vfs_inode);
}

extern "C" inode *ext2_inode_mem_alloc(super_block *) {
    ext2_inode_mem *ei = (ext2_inode_mem *)kmem_cache_alloc(ext2_inode_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    // A reused record may still hold an old pointer here, which ext2_inode_forget would take for
    // its own and free.
    ei->i_alloc = nullptr;
    ei->vfs_inode.i_version = 1;
    return &ei->vfs_inode;
}
EXPORT_KSYM(ext2_inode_mem_alloc);

// EXT2_I leads from the embedded inode back to the whole record, which is what the cache handed
// out.
extern "C" void ext2_inode_mem_free(inode *ino) { kmem_cache_free(ext2_inode_cachep, EXT2_I(ino)); }
EXPORT_KSYM(ext2_inode_mem_free);

extern "C" void ext2_inode_forget(inode *ino) {
    ext2_inode_mem *ei = EXT2_I(ino);
    if (ei->i_alloc) {
        // The window and append state are given up while i_alloc is still allocated; it is freed
        // only after both calls.
        ext2_rsv_window_drop(ino);
        ext2_append_forget(ino);
        kfree(ei->i_alloc);
        // Cleared so that a second call does nothing.
        ei->i_alloc = nullptr;
    }
}
EXPORT_KSYM(ext2_inode_forget);

// File handles.

extern "C" inode *ext2_handle_inode(super_block *sb, u64 nr, u32 generation) {
    ext2_volume *sbi = EXT2_SB(sb);
    // A handle comes from outside and can carry any number. Reserved inodes other than the root
    // are refused, as are numbers past the inode count: with s_first_ino 11, number 5 is stale but
    // the root passes.
    if ((nr < sbi->s_first_ino && nr != EXT3_ROOT_INO) || nr > le32_to_cpu(sbi->s_es->s_inodes_count))
        return (inode *)ERR_PTR(-ESTALE);
    inode *in = ext2_inode_load(sb, (unsigned long)nr);
    if (IS_ERR(in))
        return in;
    // An inode number can be reused after a delete, and the generation tells the new file from the
    // old one. A generation of 0 in the handle skips the test. The reference from the load must be
    // dropped on a mismatch.
    if (generation && in->i_generation != generation) {
        iput(in);
        return (inode *)ERR_PTR(-ESTALE);
    }
    return in;
}
EXPORT_KSYM(ext2_handle_inode);

// The generic helper unpacks the handle and calls ext2_handle_inode with the inode number and
// generation it finds. The parent variant below works the same way with the parent's pair.
extern "C" dentry *ext2_handle_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
    return generic_fh_to_dentry(sb, fh, fh_len, fh_type, ext2_handle_inode);
}
EXPORT_KSYM(ext2_handle_to_dentry);

extern "C" dentry *ext2_handle_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
    return generic_fh_to_parent(sb, fh, fh_len, fh_type, ext2_handle_inode);
}
EXPORT_KSYM(ext2_handle_to_parent);

const super_block_ops ext2_volume_ops = {
    .inode_alloc = ext2_inode_mem_alloc,
    .inode_free = ext2_inode_mem_free,
    .inode_write = ext2_inode_writeback,
    .inode_delete = ext2_inode_evict_deleted,
    .sb_teardown = ext2_super_release,
    .sb_write = ext2_super_writeback,
    .fs_sync = ext2_volume_sync,
    .statfs = ext2_volume_stat,
    .fs_remount = ext2_remount,
    .inode_clear_hook = ext2_inode_forget,
    .options_show = ext2_options_print,
};

const export_operations ext2_export_ops = {
    .fh_to_dentry = ext2_handle_to_dentry,
    .fh_to_parent = ext2_handle_to_parent,
    .get_parent = ext2_parent_of,
};

// Start-up.

static fs_type ext2_fs_type = {
    .name = "ext2",
    .fs_flags = FS_REQUIRES_DEV,
    .get_sb = ext2_mount_bdev,
    .kill_super = kill_block_super,
};

// The cache is created first, because a mount may arrive as soon as the type is registered. If
// registration fails the cache is destroyed again, so a failed start leaves nothing behind.
static int __init ext2_start(void) {
    ext2_inode_cachep = kmem_cache_create("ext2_inode_cache", sizeof(ext2_inode_mem), 0,
                                          CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, ext2_inode_init_once);
    if (!ext2_inode_cachep)
        return -ENOMEM;
    int err = register_filesystem(&ext2_fs_type);
    if (err) {
        kmem_cache_destroy(ext2_inode_cachep);
        ext2_inode_cachep = nullptr;
    }
    return err;
}
device_initcall_ranked(ext2_start, 152);
