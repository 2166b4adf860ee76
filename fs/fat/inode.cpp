// The FAT volume: boot sector, mount options, error policy, super-block
// operations and in-memory inodes; and the start-up of the FAT caches.
#include <asm/uaccess.h>
#include <xumel/blkdev.h>
#include <xumel/byteorder.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/errno.h>
#include <xumel/exportfs.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/mount.h>
#include <xumel/pagemap.h>
#include <xumel/parser.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/splice.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>

#include "fat_internal.h"

// Mounts a FAT volume and ties its in-memory inodes to their directory entries. fat_init creates
// the slab caches; fat_fill_super then parses the options, derives the layout from the boot
// sector, loads the character tables and builds the root inode, keeping the results in the
// fat_volume behind sb->s_fs_info. Inodes are hashed by the position of their entry, i_pos, under
// inode_hash_lock: lookups and file handles find a cached inode that way, and write-back finds the
// entry to update. Position 0 means that an inode has no entry. Teardown must drop inodes while
// the fat_volume still exists.
static char fat_default_iocharset[] = "iso8859-1";

// Set once by fat_init and shared by all FAT mounts; fat_inode_alloc and fat_inode_free are the
// two users.
static kmem_cache *fat_inode_cachep;

// Errors: the report, then the mount's policy.
extern "C" void fat_fs_error(super_block *sb, const char *fmt, ...) {
    fat_volume_opts *opts = &MSDOS_SB(sb)->options;
    char msg[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    printk("<3>FAT: Filesystem error (dev %s)\n", sb->s_id);
    printk("<3>    %s\n", msg);
    // With errors=continue neither branch is taken and the report is the whole reaction. The
    // read-only test in the second branch keeps a volume that is already read-only from announcing
    // the switch again.
    if (opts->errors == FAT_ERRORS_PANIC) {
        panic("    FAT fs panic from previous error\n");
    } else if (opts->errors == FAT_ERRORS_RO && !(sb->s_flags & MS_RDONLY)) {
        sb->s_flags |= MS_RDONLY;
        printk("<3>    File system has been set read-only\n");
    }
}

// Inodes by the position of their entry.
static unsigned long fat_hash(loff_t i_pos) { return ((u32)i_pos * 0x9E370001u) >> (32 - FAT_HASH_BITS); }

// The position and the hash link change under one lock, so a holder of inode_hash_lock sees both
// or neither. The inode must be off the hash when this is called, since the node is linked without
// being unlinked first.
void fat_attach(inode *ino, loff_t i_pos) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    spin_guard g(&sbi->inode_hash_lock);
    MSDOS_I(ino)->i_pos = i_pos;
    hlist_add_head(&MSDOS_I(ino)->i_fat_hash, &sbi->inode_hashtable[fat_hash(i_pos)]);
}

// Leaves i_pos at 0, which makes fat_store_inode skip the inode. hlist_del_init resets the node,
// so detaching an inode that was never attached, or was detached before, does no harm; eviction
// relies on that.
void fat_detach(inode *ino) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    spin_guard g(&sbi->inode_hash_lock);
    MSDOS_I(ino)->i_pos = 0;
    hlist_del_init(&MSDOS_I(ino)->i_fat_hash);
}

// Returns a cached inode with an added reference that the caller must drop, or null. It does not
// read the disk.
inode *fat_ipos_lookup(super_block *sb, loff_t i_pos) {
    fat_volume *sbi = MSDOS_SB(sb);
    inode *found = nullptr;
    spin_lock(&sbi->inode_hash_lock);
    fat_inode_rec *fi;
    hlist_for_each_entry(fi, &sbi->inode_hashtable[fat_hash(i_pos)], i_fat_hash) {
        // Different positions can share a bucket, so the full position is compared.
        if (fi->i_pos != i_pos)
            continue;
        // igrab returns null for an inode that is already being freed. The walk then goes on,
        // because a newer inode for the same position may be further along the chain.
        found = igrab(&fi->vfs_inode);
        if (found)
            break;
    }
    spin_unlock(&sbi->inode_hash_lock);
    return found;
}

// Read-only stays in the mode wherever the mode can express it.
bool fat_ro_in_mode(fat_volume *sbi, inode *ino) {
    if (S_ISDIR(ino->i_mode))
        return sbi->options.rodir && (~sbi->options.fs_dmask & 0222);
    return ~sbi->options.fs_fmask & 0222;
}

// The attribute byte: the kept bits, the directory bit, and read-only
// when the mode can express it and has no write bit.
u8 fat_attrs_of_inode(inode *ino) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    u8 attrs = (u8)MSDOS_I(ino)->i_attrs;
    if (S_ISDIR(ino->i_mode))
        attrs |= ATTR_DIR;
    if (fat_ro_in_mode(sbi, ino) && !(ino->i_mode & 0222))
        attrs |= ATTR_RO;
    return attrs;
}

// Keeps the attribute bits that the mode can't carry. The directory bit, 0x10, is dropped in both
// cases because fat_attrs_of_inode takes it from the mode. Bit 0x01, read-only, is kept just when
// fat_ro_in_mode is false; otherwise a later chmod that adds write permission could not clear it
// on disk.
void fat_save_attrs(inode *ino, u8 attrs) {
    MSDOS_I(ino)->i_attrs = attrs & (fat_ro_in_mode(MSDOS_SB(ino->i_sb), ino) ? 0x2e : 0x2f);
}

// Turns attributes into a mode, starting from the permissions passed in. A read-only file with
// 0777 and fmask 0022 first becomes 0555 and stays 0555 after the mask; a writable one becomes
// 0755. A read-only directory keeps its write bits unless rodir is set.
umode_t fat_mode_from_attrs(fat_volume *sbi, u8 attrs, umode_t mode) {
    if ((attrs & ATTR_RO) && !((attrs & ATTR_DIR) && !sbi->options.rodir))
        mode &= ~0222;
    if (attrs & ATTR_DIR)
        return (mode & ~sbi->options.fs_dmask) | S_IFDIR;
    return (mode & ~sbi->options.fs_fmask) | S_IFREG;
}

static bool fat_is_exec(const u8 *ext) {
    static const char exe_extensions[] = "EXECOMBAT";
    // Steps through the string three characters at a time, giving EXE, COM and BAT. The comparison
    // is exact, so the extension has to be in upper case, as it is in a short name on disk.
    for (const char *e = exe_extensions; *e; e += 3)
        if (!memcmp(ext, e, 3))
            return true;
    return false;
}

// Rounds the size up to whole clusters and counts 512-byte units. With 4096-byte clusters, 5000
// bytes round up to 8192 and give 16; size 0 gives 0. The rounding needs a power-of-two cluster
// size, and the cast before the complement keeps the mask 64 bits wide.
static u64 fat_blocks_of(fat_volume *sbi, loff_t size) {
    return (((u64)size + sbi->cluster_size - 1) & ~(u64)(sbi->cluster_size - 1)) >> 9;
}

// Fills an inode from its directory entry without attaching it to the position hash;
// fat_build_inode does that once this has succeeded. Returns an error only when a directory's
// cluster chain can't be measured.
static int fat_fill_inode(inode *ino, msdos_dir_entry *de) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    ino->i_uid = sbi->options.fs_uid;
    ino->i_gid = sbi->options.fs_gid;
    ino->i_version++;
    ino->i_generation = (u32)get_seconds();
    fi->i_start = fi->i_logstart = fat_get_start(sbi, de);
    if ((de->attr & ATTR_DIR) && !IS_FREE(de->name)) {
        // The low bit of the generation separates the two kinds: even for directories, odd for
        // files. A file handle made for one kind therefore can't match an inode of the other that
        // has the same number.
        ino->i_generation &= ~1u;
        ino->i_mode = fat_mode_from_attrs(sbi, de->attr, S_IRWXUGO);
        ino->i_op = sbi->dir_ops;
        ino->i_fop = &fat_dir_fops;
        // A directory's entry holds size 0, as fat_store_inode writes it, so the size has to come
        // from walking the cluster chain. The link count below is taken after the size is known.
        int err = fat_dir_size_from_chain(ino);
        if (err)
            return err;
        fi->mmu_private = ino->i_size;
        ino->i_nlink = (unsigned)fat_count_subdirs(ino);
    } else {
        ino->i_generation |= 1;
        // Without showexec every regular file may be executable; with it, a name such as SETUP.EXE
        // gets 0777 and README.TXT gets 0666, before fmask. The extension starts at byte 8 of the
        // 11-byte short name.
        bool exec = !sbi->options.showexec || fat_is_exec(de->name + 8);
        ino->i_mode = fat_mode_from_attrs(sbi, de->attr, exec ? S_IRWXUGO : 0666);
        ino->i_size = le32_to_cpu(de->size);
        ino->i_op = &fat_file_iops;
        ino->i_fop = &fat_file_fops;
        ino->i_mapping->a_ops = sbi->file_aops;
        fi->mmu_private = ino->i_size;
    }
    if ((de->attr & ATTR_SYS) && sbi->options.sys_immutable)
        ino->i_flags |= S_IMMUTABLE;
    // Must follow the setting of i_mode, because fat_save_attrs asks fat_ro_in_mode, which tests
    // whether the inode is a directory.
    fat_save_attrs(ino, de->attr);
    ino->i_blocks = fat_blocks_of(sbi, ino->i_size);
    if (sbi->options.isvfat) {
        fat_entry_times_to_unix(sbi, de, &ino->i_mtime, &ino->i_ctime, &ino->i_atime);
    } else {
        fat_time_to_unix(sbi, &ino->i_mtime, le16_to_cpu(de->time), le16_to_cpu(de->date), 0);
        // Without vfat, the modification time is the one time taken from the entry, so the other
        // two copy it.
        ino->i_ctime = ino->i_atime = ino->i_mtime;
    }
    return 0;
}

// Returns the inode for the entry at i_pos with a reference held, reusing a cached one when there
// is one. Failures come back as ERR_PTR values, not null.
inode *fat_build_inode(super_block *sb, msdos_dir_entry *de, loff_t i_pos) {
    inode *ino = fat_ipos_lookup(sb, i_pos);
    if (ino)
        return ino;
    ino = new_inode(sb);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    // The entry stores no inode number, so a free one above the root's is picked for as long as
    // the inode stays in memory. An inode that is evicted and built again may get another number.
    ino->i_ino = iunique(sb, MSDOS_ROOT_INO);
    ino->i_version = 1;
    int err = fat_fill_inode(ino, de);
    if (err) {
        iput(ino);
        return (inode *)ERR_PTR(err);
    }
    // Hashing comes last, so a lookup by position or by number can't find an inode that is only
    // partly filled.
    fat_attach(ino, i_pos);
    __insert_inode_hash(ino, ino->i_ino);
    return ino;
}

// Writes the inode into its directory entry.
int fat_store_inode(inode *ino, int wait) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    if (fat_is_root(ino))
        return 0;
    // Reading the block may sleep, so it can't be done under the spinlock. The position is
    // sampled, the block is read, and the position is compared again under the lock. If a rename
    // or unlink moved the inode meanwhile, the buffer belongs to the wrong entry and the loop
    // starts over.
    while (true) {
        loff_t i_pos;
        {
            spin_guard g(&sbi->inode_hash_lock);
            i_pos = MSDOS_I(ino)->i_pos;
        }
        if (!i_pos)
            return 0;
        // i_pos is the block number shifted left, with the entry's index in the low bits. With
        // 512-byte blocks and 32-byte entries there are 16 entries per block, so position 0x1235
        // means block 0x123, entry 5.
        buffer_head *bh = fat_bread(sb, (u64)i_pos >> sbi->dir_per_block_bits);
        if (!bh)
            return -EIO;
        spin_guard g(&sbi->inode_hash_lock);
        if (i_pos != MSDOS_I(ino)->i_pos) {
            g.unlock();
            brelse(bh);
            continue;
        }
        msdos_dir_entry *de =
            (msdos_dir_entry *)bh->b_addr + (i_pos & (sbi->dir_per_block - 1));
        de->size = S_ISDIR(ino->i_mode) ? 0 : cpu_to_le32((u32)ino->i_size);
        de->attr = fat_attrs_of_inode(ino);
        fat_set_start(de, MSDOS_I(ino)->i_logstart);
        u16 time, date;
        fat_time_unix2fat(sbi, &ino->i_mtime, &time, &date, nullptr);
        de->time = cpu_to_le16(time);
        de->date = cpu_to_le16(date);
        if (sbi->options.isvfat) {
            u16 atime;
            fat_time_unix2fat(sbi, &ino->i_ctime, &time, &date, &de->ctime_cs);
            de->ctime = cpu_to_le16(time);
            de->cdate = cpu_to_le16(date);
            // The entry keeps a date but no time of day for the last access, so atime is computed
            // and dropped.
            fat_time_unix2fat(sbi, &ino->i_atime, &atime, &date, nullptr);
            de->adate = cpu_to_le16(date);
        }
        g.unlock();
        mark_buffer_dirty(bh);

        int err = 0;
        // Without wait, the buffer is left dirty for later write-back and an I/O error is not
        // reported here.
        if (wait)
            err = sync_dirty_buffer(bh);
        brelse(bh);
        return err;
    }
}

static int fat_inode_writeback(inode *ino, int wait) { return fat_store_inode(ino, wait); }

// Starts early write-out for mounts with the flush option and does nothing on others. Either inode
// may be null. The first error stops further work and is returned.
int fat_flush_inodes(super_block *sb, inode *i1, inode *i2) {
    if (!MSDOS_SB(sb)->options.flush)
        return 0;
    int ret = 0;
    inode *inodes[] = {i1, i2};
    for (inode *ino : inodes) {
        if (!ino || ret)
            continue;
        ret = write_inode_now(ino, 0);
        if (!ret)
            ret = filemap_fdatawrite(ino->i_mapping);
    }
    // Goes last because writing an inode dirties its directory block in the block device's own
    // page cache; this pass pushes those blocks out. It starts the I/O without waiting for it.
    if (!ret)
        ret = filemap_flush(sb->s_bdev->bd_host_inode->i_mapping);
    return ret;
}

// Frees the storage of an inode that is going away. The cached pages go first, so none is left to
// be written to clusters that fat_file_shrink gives back, and the size is already 0 when the
// shrink runs.
static void fat_inode_delete(inode *ino) {
    truncate_inode_pages(&ino->i_data, 0);
    ino->i_size = 0;
    fat_file_shrink(ino);
    clear_inode(ino);
}

// The slab allocator runs this when it creates an object, not on each allocation. Locks, list
// heads and the hash node must therefore be back in their initial state when an inode is freed;
// per-use values are reset in fat_inode_alloc.
static void fat_inode_ctor(void *obj) {
    fat_inode_rec *fi = (fat_inode_rec *)obj;
    __raw_spin_lock_init(&fi->cache_lru_lock, "&(&ei->cache_lru_lock)->rlock", nullptr);
    fat_cache_init_inode(fi);
    INIT_HLIST_NODE(&fi->i_fat_hash);
    inode_init_once(&fi->vfs_inode);
}

static inode *fat_inode_alloc(super_block *sb) {
    // GFP_NOFS keeps memory reclaim from calling back into filesystem code, which could deadlock
    // on locks the caller holds.
    fat_inode_rec *fi = (fat_inode_rec *)kmem_cache_alloc(fat_inode_cachep, GFP_NOFS);
    if (!fi)
        return nullptr;
    fi->i_pos = 0;
    fi->i_attrs = 0;
    fi->mmu_private = 0;
    fi->i_start = fi->i_logstart = 0;
    return &fi->vfs_inode;
}

static void fat_inode_free(inode *ino) { kmem_cache_free(fat_inode_cachep, MSDOS_I(ino)); }

static void fat_inode_evict_cache(inode *ino) {
    fat_cache_forget_all(ino);
    brelse(MSDOS_I(ino)->grow_mirror);
    // fat_inode_alloc does not reset this field, so a recycled object would otherwise carry a
    // pointer to a buffer already released.
    MSDOS_I(ino)->grow_mirror = nullptr;
    fat_ent_release(&MSDOS_I(ino)->grow_fe);
    fat_detach(ino);
}

// FSINFO's free count and next-free hint, when its signatures are sound.
int fat_fsinfo_write(super_block *sb) {
    fat_volume *sbi = MSDOS_SB(sb);
    if (sbi->fat_bits != 32)
        return 0;
    buffer_head *bh = fat_bread(sb, sbi->fsinfo_sector);
    if (!bh)
        return -EIO;
    u8 *fi = (u8 *)bh->b_addr;
    u32 sig1 = get_unaligned_le32(fi), sig2 = get_unaligned_le32(fi + 484);
    if (sig1 != FAT_FSINFO_SIG1 || sig2 != FAT_FSINFO_SIG2) {
        printk("<3>FAT: Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)\n", sig1, sig2,
               (unsigned long)sbi->fsinfo_sector);
    } else {
        // -1 means the value is not known, so the number on disk stays as it was.
        if (sbi->free_clusters != -1)
            put_unaligned_le32((u32)sbi->free_clusters, fi + 488);
        if (sbi->prev_free != (u32)-1)
            put_unaligned_le32(sbi->prev_free, fi + 492);
        mark_buffer_dirty(bh);
    }
    brelse(bh);
    return 0;
}

static void fat_volume_write(super_block *sb) {
    lock_super(sb);
    sb->s_dirt = 0;
    if (!(sb->s_flags & MS_RDONLY))
        fat_fsinfo_write(sb);
    unlock_super(sb);
}

static int fat_volume_sync(super_block *sb, int wait) {
    int err = 0;
    if (sb->s_dirt) {
        lock_super(sb);
        sb->s_dirt = 0;
        err = fat_fsinfo_write(sb);
        unlock_super(sb);
    }
    return err;
}

// The order matters. FSINFO is written while the counters still exist, and the inode is put while
// s_fs_info is still set, because eviction ends in fat_detach, which takes a lock inside the
// fat_volume.
static void fat_volume_release(super_block *sb) {
    fat_volume *sbi = MSDOS_SB(sb);
    if (sb->s_dirt)
        fat_volume_write(sb);
    brelse(sbi->claim_bh);
    iput(sbi->fat_inode);
    unload_nls(sbi->nls_disk);
    unload_nls(sbi->nls_io);
    // Compares pointers, not text: the default is a static array, and any other value came from
    // match_strdup and has to be freed.
    if (sbi->options.iocharset != fat_default_iocharset)
        kfree((void *)sbi->options.iocharset);
    sb->s_fs_info = nullptr;
    kfree(sbi);
}

static int fat_volume_statfs(dentry *d, kstatfs *buf) {
    super_block *sb = d->d_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    // The free count read from FSINFO at mount is used as it stands only with usefree, which sets
    // free_clus_valid. Otherwise the clusters are counted first, and a failed count fails the
    // call.
    if (sbi->free_clusters == -1 || !sbi->free_clus_valid) {
        int err = fat_count_free(sb);
        if (err)
            return err;
    }
    buf->f_type = (u32)sb->s_magic;
    buf->f_bsize = sbi->cluster_size;
    buf->f_blocks = sbi->max_cluster - FAT_START_ENT;
    buf->f_bfree = buf->f_bavail = (u64)sbi->free_clusters;
    u32 dev = sb->s_dev;
    // Packs the device number with the low minor byte at the bottom, the major above it and the
    // remaining minor bits from bit 20. Major 8, minor 0x123 gives 0x23 | 0x800 | 0x100000 =
    // 0x100823.
    buf->f_fsid[0] = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
    buf->f_fsid[1] = 0;
    buf->f_namelen = sbi->options.isvfat ? 260 : 12;
    return 0;
}

// Adjusts the flags and nothing else; data is not parsed, so the options chosen at mount stay in
// force.
static int fat_remount_flags(super_block *sb, int *flags, char *data) {
    *flags |= MS_NODIRATIME | (MSDOS_SB(sb)->options.isvfat ? 0 : MS_NOATIME);
    return 0;
}

// Each option is printed with a leading comma, in the spelling that fat_parse_options accepts. The
// masks and the error policy are printed in all cases, since their defaults are not obvious to a
// reader; the plain switches appear only when set.
static int fat_show_opts(seq_file *m, vfsmount *mnt) {
    fat_volume *sbi = MSDOS_SB(mnt->mnt_sb);
    fat_volume_opts *opts = &sbi->options;
    bool isvfat = opts->isvfat;
    if (opts->fs_uid != 0)
        seq_printf(m, ",uid=%u", opts->fs_uid);
    if (opts->fs_gid != 0)
        seq_printf(m, ",gid=%u", opts->fs_gid);
    seq_printf(m, ",fmask=%04o", opts->fs_fmask);
    seq_printf(m, ",dmask=%04o", opts->fs_dmask);
    if (opts->allow_utime)
        seq_printf(m, ",allow_utime=%04o", opts->allow_utime);
    if (sbi->nls_disk)
        seq_printf(m, ",codepage=%s", sbi->nls_disk->cp_name);
    if (isvfat) {
        if (sbi->nls_io)
            seq_printf(m, ",iocharset=%s", sbi->nls_io->cp_name);
        // The value combines a display rule and a creation rule, so the cases match whole pairs.
        // Mixed and winnt display names alike and differ in how short names are created.
        switch (opts->shortname) {
        case VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95:
            seq_puts(m, ",shortname=win95");
            break;
        case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT:
            seq_puts(m, ",shortname=winnt");
            break;
        case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95:
            seq_puts(m, ",shortname=mixed");
            break;
        case VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95:
            seq_puts(m, ",shortname=lower");
            break;
        default:
            seq_puts(m, ",shortname=unknown");
            break;
        }
    }
    if (opts->name_check != 'n')
        seq_printf(m, ",check=%c", opts->name_check);
    if (opts->usefree)
        seq_puts(m, ",usefree");
    if (opts->quiet)
        seq_puts(m, ",quiet");
    if (opts->showexec)
        seq_puts(m, ",showexec");
    if (opts->sys_immutable)
        seq_puts(m, ",sys_immutable");
    if (!isvfat) {
        if (opts->dotsOK)
            seq_puts(m, ",dotsOK=yes");
        if (opts->nocase)
            seq_puts(m, ",nocase");
    } else {
        if (opts->utf8)
            seq_puts(m, ",utf8");
        if (opts->unicode_xlate)
            seq_puts(m, ",uni_xlate");
        // The option is negative and the field positive, so it is shown when numtail is 0.
        if (!opts->numtail)
            seq_puts(m, ",nonumtail");
        if (opts->rodir)
            seq_puts(m, ",rodir");
    }
    if (opts->flush)
        seq_puts(m, ",flush");
    if (opts->tz_utc)
        seq_puts(m, ",tz=UTC");
    if (opts->errors == FAT_ERRORS_CONT)
        seq_puts(m, ",errors=continue");
    else if (opts->errors == FAT_ERRORS_PANIC)
        seq_puts(m, ",errors=panic");
    else
        seq_puts(m, ",errors=remount-ro");
    return 0;
}

static const super_block_ops fat_volume_ops = {
    .inode_alloc = fat_inode_alloc,
    .inode_free = fat_inode_free,
    .inode_write = fat_inode_writeback,
    .inode_delete = fat_inode_delete,
    .sb_teardown = fat_volume_release,
    .sb_write = fat_volume_write,
    .fs_sync = fat_volume_sync,
    .statfs = fat_volume_statfs,
    .fs_remount = fat_remount_flags,
    .inode_clear_hook = fat_inode_evict_cache,
    .options_show = fat_show_opts,
};

// File handles (type 3): inode number, generation, the entry's position
// split over words 2 to 4 beside the file's and its parent's logical start.
enum { FAT_FH_WORDS = 5, FAT_FH_TYPE = 3 };

// Position 0x12345 is split into 0x123 in word 2, 4 in the top nibble of word 3 and 5 in the top
// nibble of word 4. The nibbles fit because a FAT32 cluster number uses 28 bits. The result 255
// tells the caller that no handle could be made.
static int fat_make_handle(dentry *d, u32 *fh, int *max_len, int connectable) {
    if (*max_len < FAT_FH_WORDS)
        return 255;
    inode *ino = d->d_inode;
    loff_t i_pos = MSDOS_I(ino)->i_pos;
    fh[0] = (u32)ino->i_ino;
    fh[1] = ino->i_generation;
    fh[2] = (u32)(i_pos >> 8);
    fh[3] = ((u32)i_pos & 0xf0) << 24 | (u32)MSDOS_I(ino)->i_logstart;
    // The lock holds d_parent steady, since a rename could replace the parent between the two
    // dereferences.
    spin_lock(&d->d_lock);
    fh[4] = ((u32)i_pos & 0x0f) << 28 | (u32)MSDOS_I(d->d_parent->d_inode)->i_logstart;
    spin_unlock(&d->d_lock);
    *max_len = FAT_FH_WORDS;
    return FAT_FH_TYPE;
}

static dentry *fat_handle_dentry(super_block *sb, inode *ino) {
    dentry *d = d_obtain_alias(ino);
    if (!IS_ERR(d))
        d->d_op = sb->s_root->d_op;
    return d;
}

static dentry *fat_handle_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
    if (fh_len < FAT_FH_WORDS || fh_type != FAT_FH_TYPE)
        return nullptr;
    // Tried first by number, with the generation guarding against a number that has since been
    // given to another inode. The reference is dropped on a mismatch.
    inode *ino = ilookup(sb, fh[0]);
    if (ino && ino->i_generation != fh[1]) {
        iput(ino);
        ino = nullptr;
    }
    if (!ino) {
        // The inode may have been rebuilt under a new number, so the position is put back together
        // from the three words: 0x12300, 0x40 and 5 give 0x12345. The starting cluster must match
        // too, because the slot may now hold another file. This also finds cached inodes only.
        loff_t i_pos = (loff_t)fh[2] << 8 | (fh[3] >> 24 & 0xf0) | fh[4] >> 28;
        ino = fat_ipos_lookup(sb, i_pos);
        if (ino && (u32)MSDOS_I(ino)->i_logstart != (fh[3] & 0x0fffffff)) {
            iput(ino);
            ino = nullptr;
        }
    }
    return fat_handle_dentry(sb, ino);
}

// A directory's parent, from its ".." entry. The root's subdirectories
// name it by cluster 0 (or FAT32's root cluster), which no entry holds.
static dentry *fat_handle_parent(dentry *child) {
    super_block *sb = child->d_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    buffer_head *bh;
    msdos_dir_entry *de;
    loff_t i_pos;
    super_guard g(&sb->s_lock);
    int err = fat_get_dotdot_entry(child->d_inode, &bh, &de, &i_pos);
    if (err)
        return (dentry *)ERR_PTR(err);
    u32 start = (u32)fat_get_start(sbi, de);
    inode *parent = !start || (sbi->fat_bits == 32 && start == sbi->root_cluster)
                        ? igrab(sb->s_root->d_inode)
                        : fat_build_inode(sb, de, i_pos);
    // Released only now because de points into this buffer and is used up to the line above.
    brelse(bh);
    g.unlock();
    return fat_handle_dentry(sb, parent);
}

static const export_operations fat_handle_ops = {
    .encode_fh = fat_make_handle,
    .fh_to_dentry = fat_handle_to_dentry,
    .get_parent = fat_handle_parent,
};

// Several spellings can map to one token. Opt_err closes each table and is also what match_token
// returns when no pattern fits.
enum {
    Opt_check_n, Opt_check_r, Opt_check_s, Opt_uid, Opt_gid, Opt_umask, Opt_dmask, Opt_fmask,
    Opt_allow_utime, Opt_codepage, Opt_usefree, Opt_nocase, Opt_quiet, Opt_showexec, Opt_debug,
    Opt_immutable, Opt_dots, Opt_nodots, Opt_charset, Opt_shortname_lower, Opt_shortname_win95,
    Opt_shortname_winnt, Opt_shortname_mixed, Opt_utf8_no, Opt_utf8_yes, Opt_uni_xl_no,
    Opt_uni_xl_yes, Opt_nonumtail_no, Opt_nonumtail_yes, Opt_obsolete, Opt_flush, Opt_tz_utc,
    Opt_rodir, Opt_err_cont, Opt_err_panic, Opt_err_ro, Opt_err,
};

// Options common to both flavours, searched first. The Opt_obsolete entries are still accepted
// with a log line, so old mount commands keep working.
static match_table_t fat_tokens = {
    {Opt_check_r, "check=relaxed"}, {Opt_check_s, "check=strict"}, {Opt_check_n, "check=normal"},
    {Opt_check_r, "check=r"}, {Opt_check_s, "check=s"}, {Opt_check_n, "check=n"},
    {Opt_uid, "uid=%u"}, {Opt_gid, "gid=%u"}, {Opt_umask, "umask=%o"}, {Opt_dmask, "dmask=%o"},
    {Opt_fmask, "fmask=%o"}, {Opt_allow_utime, "allow_utime=%o"}, {Opt_codepage, "codepage=%u"},
    {Opt_usefree, "usefree"}, {Opt_nocase, "nocase"}, {Opt_quiet, "quiet"},
    {Opt_showexec, "showexec"}, {Opt_debug, "debug"}, {Opt_immutable, "sys_immutable"},
    {Opt_flush, "flush"}, {Opt_tz_utc, "tz=UTC"}, {Opt_err_cont, "errors=continue"},
    {Opt_err_panic, "errors=panic"}, {Opt_err_ro, "errors=remount-ro"},
    {Opt_obsolete, "conv=binary"}, {Opt_obsolete, "conv=text"}, {Opt_obsolete, "conv=auto"},
    {Opt_obsolete, "conv=b"}, {Opt_obsolete, "conv=t"}, {Opt_obsolete, "conv=a"},
    {Opt_obsolete, "fat=%u"}, {Opt_obsolete, "blocksize=%u"}, {Opt_obsolete, "cvf_format=%20s"},
    {Opt_obsolete, "cvf_options=%100s"}, {Opt_obsolete, "posix"}, {Opt_err, nullptr},
};
// Searched only for mounts without vfat, so a vfat option such as shortname=lower is refused
// there, and dotsOK is refused on vfat.
static match_table_t msdos_tokens = {
    {Opt_nodots, "nodots"}, {Opt_nodots, "dotsOK=no"}, {Opt_dots, "dots"},
    {Opt_dots, "dotsOK=yes"}, {Opt_err, nullptr},
};
static match_table_t vfat_tokens = {
    {Opt_charset, "iocharset=%s"}, {Opt_shortname_lower, "shortname=lower"},
    {Opt_shortname_win95, "shortname=win95"}, {Opt_shortname_winnt, "shortname=winnt"},
    {Opt_shortname_mixed, "shortname=mixed"}, {Opt_utf8_no, "utf8=0"}, {Opt_utf8_no, "utf8=no"},
    {Opt_utf8_no, "utf8=false"}, {Opt_utf8_yes, "utf8=1"}, {Opt_utf8_yes, "utf8=yes"},
    {Opt_utf8_yes, "utf8=true"}, {Opt_utf8_yes, "utf8"}, {Opt_uni_xl_no, "uni_xlate=0"},
    {Opt_uni_xl_no, "uni_xlate=no"}, {Opt_uni_xl_no, "uni_xlate=false"},
    {Opt_uni_xl_yes, "uni_xlate=1"}, {Opt_uni_xl_yes, "uni_xlate=yes"},
    {Opt_uni_xl_yes, "uni_xlate=true"}, {Opt_uni_xl_yes, "uni_xlate"},
    {Opt_nonumtail_no, "nonumtail=0"}, {Opt_nonumtail_no, "nonumtail=no"},
    {Opt_nonumtail_no, "nonumtail=false"}, {Opt_nonumtail_yes, "nonumtail=1"},
    {Opt_nonumtail_yes, "nonumtail=yes"}, {Opt_nonumtail_yes, "nonumtail=true"},
    {Opt_nonumtail_yes, "nonumtail"}, {Opt_rodir, "rodir"}, {Opt_err, nullptr},
};

// Sets the defaults, then applies the options from left to right, so a later one wins. Switches
// such as quiet, flush and dotsOK get no default here and depend on the caller passing zeroed
// memory. After an error, iocharset still holds either the default or an owned string, which
// fat_fill_super frees.
static int fat_parse_options(char *options, int is_vfat, int silent, fat_volume_opts *opts) {
    opts->isvfat = is_vfat ? 1 : 0;
    opts->fs_uid = current_uid();
    opts->fs_gid = current_gid();
    opts->fs_fmask = opts->fs_dmask = (u16)current_umask();
    // 0xffff marks the option as not given. No given value can equal it, because the parser masks
    // those with 0022.
    opts->allow_utime = 0xffff;
    opts->codepage = 437;
    opts->iocharset = fat_default_iocharset;
    opts->shortname = is_vfat ? VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95 : 0;
    opts->name_check = 'n';
    opts->errors = FAT_ERRORS_RO;
    opts->numtail = 1;
    opts->rodir = is_vfat ? 0 : 1;
    char *p;
    while (options && (p = strsep(&options, ",")) != nullptr) {
        // strsep yields an empty piece for doubled or trailing commas; these are skipped.
        if (!*p)
            continue;
        substring_t args[3];
        int token = match_token(p, fat_tokens, args);
        if (token == Opt_err)
            token = match_token(p, is_vfat ? vfat_tokens : msdos_tokens, args);
        int option;
        switch (token) {
        case Opt_check_s: opts->name_check = 's'; break;
        case Opt_check_r: opts->name_check = 'r'; break;
        case Opt_check_n: opts->name_check = 'n'; break;
        case Opt_usefree: opts->usefree = 1; break;
        case Opt_nocase:
            if (!is_vfat)
                opts->nocase = 1;
            else
                opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
            break;
        case Opt_quiet: opts->quiet = 1; break;
        case Opt_showexec: opts->showexec = 1; break;
        case Opt_debug: break;
        case Opt_immutable: opts->sys_immutable = 1; break;
        case Opt_flush: opts->flush = 1; break;
        case Opt_tz_utc: opts->tz_utc = 1; break;
        case Opt_uid:
            if (match_int(&args[0], &option))
                return -EINVAL;
            opts->fs_uid = (uid_t)option;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option))
                return -EINVAL;
            opts->fs_gid = (gid_t)option;
            break;
        case Opt_umask:
        case Opt_dmask:
        case Opt_fmask:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            // umask sets both masks, and the other two set one each. So umask=022,fmask=133 gives
            // dmask 022 and fmask 133, while the reverse order leaves both at 022.
            if (token != Opt_fmask)
                opts->fs_dmask = (u16)option;
            if (token != Opt_dmask)
                opts->fs_fmask = (u16)option;
            break;
        case Opt_allow_utime:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->allow_utime = (u16)(option & 0022);
            break;
        case Opt_codepage:
            if (match_int(&args[0], &option))
                return -EINVAL;
            opts->codepage = (u16)option;
            break;
        case Opt_err_cont: opts->errors = FAT_ERRORS_CONT; break;
        case Opt_err_panic: opts->errors = FAT_ERRORS_PANIC; break;
        case Opt_err_ro: opts->errors = FAT_ERRORS_RO; break;
        case Opt_obsolete:
            printk("<6>FAT: \"%s\" option is obsolete, not supported now\n", p);
            break;
        case Opt_nodots: opts->dotsOK = 0; break;
        case Opt_dots: opts->dotsOK = 1; break;
        case Opt_charset: {
            char *iocharset = match_strdup(&args[0]);
            if (!iocharset)
                return -ENOMEM;
            // A repeated iocharset replaces the earlier one, whose copy is freed here unless it is
            // the static default.
            if (opts->iocharset != fat_default_iocharset)
                kfree((void *)opts->iocharset);
            opts->iocharset = iocharset;
            break;
        }
        case Opt_shortname_lower: opts->shortname = VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95; break;
        case Opt_shortname_win95: opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95; break;
        case Opt_shortname_winnt: opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT; break;
        case Opt_shortname_mixed: opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95; break;
        case Opt_utf8_no: opts->utf8 = 0; break;
        case Opt_utf8_yes: opts->utf8 = 1; break;
        case Opt_uni_xl_no: opts->unicode_xlate = 0; break;
        case Opt_uni_xl_yes: opts->unicode_xlate = 1; break;
        case Opt_nonumtail_no: opts->numtail = 1; break;
        case Opt_nonumtail_yes: opts->numtail = 0; break;
        case Opt_rodir: opts->rodir = 1; break;
        default:
            if (!silent)
                printk("<3>FAT: Unrecognized mount option \"%s\" or missing value\n", p);
            return -EINVAL;
        }
    }
    if (!strcmp(opts->iocharset, "utf8"))
        printk("<3>FAT: utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!\n");
    // Done after the loop so that the final dmask counts, wherever it stood in the string. dmask
    // 0002 gives 0020, and dmask 0022 gives 0.
    if (opts->allow_utime == 0xffff)
        opts->allow_utime = ~opts->fs_dmask & 0022;
    if (opts->unicode_xlate)
        opts->utf8 = 0;
    return 0;
}

// Clearing the lowest set bit leaves 0 just for a power of two: 8 & 7 is 0, 12 & 11 is 8. Zero is
// rejected separately.
static bool is_power_of_2_u(unsigned v) { return v && !(v & (v - 1)); }

// The root has no directory entry, so its attributes and times are made up, and its position stays
// 0 and is not hashed. On FAT32 it is an ordinary cluster chain; on FAT12 and FAT16 it is a fixed
// area, where 512 entries of 32 bytes make 16384 bytes.
static int fat_read_root(inode *ino) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    fi->i_pos = 0;
    ino->i_uid = sbi->options.fs_uid;
    ino->i_gid = sbi->options.fs_gid;
    ino->i_version = 2;
    ino->i_generation = 0;
    ino->i_mode = fat_mode_from_attrs(sbi, ATTR_DIR, 0777);
    ino->i_op = sbi->dir_ops;
    ino->i_fop = &fat_dir_fops;
    if (sbi->fat_bits == 32) {
        fi->i_start = (int)sbi->root_cluster;
        int err = fat_dir_size_from_chain(ino);
        if (err)
            return err;
    } else {
        fi->i_start = 0;
        ino->i_size = (loff_t)sbi->dir_entries * sizeof(msdos_dir_entry);
    }
    ino->i_blocks = fat_blocks_of(sbi, ino->i_size);
    fi->i_logstart = 0;
    fi->mmu_private = ino->i_size;
    fi->i_attrs = 0;
    ino->i_mtime.tv_sec = ino->i_atime.tv_sec = ino->i_ctime.tv_sec = 0;
    ino->i_mtime.tv_nsec = ino->i_atime.tv_nsec = ino->i_ctime.tv_nsec = 0;
    // The root holds no "." and ".." entries on disk, so two links are added to the count that
    // fat_fill_inode uses unchanged for other directories.
    ino->i_nlink = (unsigned)fat_count_subdirs(ino) + 2;
    return 0;
}

extern "C" int fat_fill_super(super_block *sb, void *data, int silent,
                              const inode_operations *fs_dir_inode_ops, int isvfat) {
    // The zeroed allocation matters beyond the options: the failure path tests or releases
    // pointers that may not have been set yet, and expects null in them.
    fat_volume *sbi = (fat_volume *)kzalloc(sizeof(fat_volume), GFP_KERNEL);
    if (!sbi)
        return -ENOMEM;
    sb->s_fs_info = sbi;
    sb->s_flags |= MS_NODIRATIME;
    sb->s_magic = MSDOS_SUPER_MAGIC;
    sb->s_op = &fat_volume_ops;
    sb->s_export_op = &fat_handle_ops;
    sbi->dir_ops = fs_dir_inode_ops;
    inode *root = nullptr;
    buffer_head *bh = nullptr;
    int error = fat_parse_options((char *)data, isvfat, silent, &sbi->options);
    if (error)
        goto out_fail;
    // The error code is set ahead of each group of checks, so a new check placed between them
    // returns whatever was set last.
    error = -EIO;
    sb_min_blocksize(sb, 512);
    bh = fat_bread(sb, 0);
    if (!bh) {
        printk("<3>FAT: unable to read boot sector\n");
        goto out_fail;
    }
    {
        const u8 *b = (const u8 *)bh->b_addr;
        u16 reserved = get_unaligned_le16(b + 14);
        u8 fats = b[16];
        u8 media = b[21];
        u32 logical_sector_size = get_unaligned_le16(b + 11);
        u32 sec_per_clus = b[13];
        error = -EINVAL;
        if (!reserved) {
            if (!silent)
                printk("<3>FAT: bogus number of reserved sectors\n");
            goto out_invalid;
        }
        if (!fats) {
            if (!silent)
                printk("<3>FAT: bogus number of FAT structure\n");
            goto out_invalid;
        }
        // Accepts 0xf0 and 0xf8 to 0xff.
        if (media != 0xf0 && media < 0xf8) {
            if (!silent)
                printk("<3>FAT: invalid media value (0x%02x)\n", media);
            goto out_invalid;
        }
        if (!is_power_of_2_u(logical_sector_size) || logical_sector_size < 512 ||
            logical_sector_size > 4096) {
            if (!silent)
                printk("<3>FAT: bogus logical sector size %u\n", logical_sector_size);
            goto out_invalid;
        }
        if (!is_power_of_2_u(sec_per_clus)) {
            if (!silent)
                printk("<3>FAT: bogus sectors per cluster %u\n", sec_per_clus);
            goto out_invalid;
        }
        error = -EIO;
        if (logical_sector_size < sb->s_blocksize) {
            printk("<3>FAT: logical sector size too small for device (logical sector size = %u)\n",
                   logical_sector_size);
            goto out_fail;
        }
        // The volume's sectors are larger than the current block size, for example 2048 against
        // 512. The old buffer is released before the size changes, block 0 is read again at the
        // new size, and b is pointed at the new data. The fields read above are copies and stay
        // valid.
        if (logical_sector_size > sb->s_blocksize) {
            brelse(bh);
            bh = nullptr;
            if (!sb_set_blocksize(sb, (int)logical_sector_size)) {
                printk("<3>FAT: unable to set blocksize %u\n", logical_sector_size);
                goto out_fail;
            }
            bh = fat_bread(sb, 0);
            if (!bh) {
                printk("<3>FAT: unable to read boot sector (logical sector size = %lu)\n",
                       sb->s_blocksize);
                goto out_fail;
            }
            b = (const u8 *)bh->b_addr;
        }
        sbi->sec_per_clus = (u16)sec_per_clus;
        sbi->cluster_size = sb->s_blocksize * sec_per_clus;
        sbi->cluster_bits = (u16)__builtin_ctz(sbi->cluster_size);
        sbi->file_aops = sbi->cluster_size < PAGE_SIZE ? &fat_aspace_ops_by_block : &fat_aspace_ops;
        sbi->fats = fats;
        sbi->fat_bits = 0;
        sbi->fat_start = reserved;
        sbi->fat_length = get_unaligned_le16(b + 22);
        sbi->root_cluster = 0;
        sbi->free_clusters = -1;
        sbi->prev_free = FAT_START_ENT;
        u32 fat32_length = get_unaligned_le32(b + 36);
        // FAT32 is recognised by a zero 16-bit table length with a nonzero 32-bit one. FAT12 and
        // FAT16 can't be told apart until the clusters have been counted.
        if (!sbi->fat_length && fat32_length) {
            sbi->fat_bits = 32;
            sbi->fat_length = fat32_length;
            sbi->root_cluster = get_unaligned_le32(b + 44);
            // The entry's size field has 32 bits, which bounds the file size.
            sb->s_maxbytes = 0xffffffff;
            sbi->fsinfo_sector = get_unaligned_le16(b + 48);
            if (!sbi->fsinfo_sector)
                sbi->fsinfo_sector = 1;
            buffer_head *fsinfo_bh = fat_bread(sb, sbi->fsinfo_sector);
            if (!fsinfo_bh) {
                printk("<3>FAT: bread failed, FSINFO block (sector = %lu)\n",
                       (unsigned long)sbi->fsinfo_sector);
                goto out_fail;
            }
            const u8 *fi = (const u8 *)fsinfo_bh->b_addr;
            u32 sig1 = get_unaligned_le32(fi), sig2 = get_unaligned_le32(fi + 484);
            if (sig1 == FAT_FSINFO_SIG1 && sig2 == FAT_FSINFO_SIG2) {
                sbi->prev_free = get_unaligned_le32(fi + 492);
                sbi->free_clusters = (s32)get_unaligned_le32(fi + 488);
                if (sbi->options.usefree)
                    sbi->free_clus_valid = 1;
            } else {
                printk("<4>FAT: Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)\n", sig1,
                       sig2, (unsigned long)sbi->fsinfo_sector);
            }
            brelse(fsinfo_bh);
        }
        sbi->dir_per_block = (int)(sb->s_blocksize / sizeof(msdos_dir_entry));
        sbi->dir_per_block_bits = __builtin_ctz((unsigned)sbi->dir_per_block);
        sbi->dir_start = sbi->fat_start + sbi->fats * sbi->fat_length;
        sbi->dir_entries = get_unaligned_le16(b + 17);
        error = -EINVAL;
        // The root directory has to fill whole blocks. The mask test works because dir_per_block
        // is a power of two.
        if (sbi->dir_entries & (sbi->dir_per_block - 1)) {
            if (!silent)
                printk("<3>FAT: bogus directroy-entries per block (%u)\n", sbi->dir_entries);
            goto out_invalid;
        }
        u32 rootdir_sectors = sbi->dir_entries * (u32)sizeof(msdos_dir_entry) / (u32)sb->s_blocksize;
        // The areas follow one another: reserved sectors, the FATs, the fixed root directory, then
        // data. With 512-byte sectors, 1 reserved, 2 FATs of 9 and 224 root entries, the directory
        // starts at 19 and takes 14, so data starts at 33.
        sbi->data_start = sbi->dir_start + rootdir_sectors;
        u32 total_sectors = get_unaligned_le16(b + 19);
        if (!total_sectors)
            total_sectors = get_unaligned_le32(b + 32);
        // The comparison keeps the unsigned subtraction from wrapping when the volume is shorter
        // than its own metadata. In the example, 2880 sectors at one per cluster leave 2847
        // clusters, which selects 12-bit entries.
        u32 total_clusters = total_sectors > sbi->data_start
                                 ? (total_sectors - sbi->data_start) / sbi->sec_per_clus
                                 : 0;
        if (sbi->fat_bits != 32)
            sbi->fat_bits = total_clusters > 0xff4 ? 16 : 12;
        // Both FAT-length fields 0 describe no table at all.
        u64 fat_clusters = (u64)sbi->fat_length * sb->s_blocksize * 8 / sbi->fat_bits;
        if (fat_clusters < 2) {
            if (!silent)
                printk("<3>FAT: count of clusters too big (%u)\n", total_clusters);
            goto out_invalid;
        }
        // The first two table entries belong to no cluster. The check above ensures this can't
        // wrap. In the example the table has 9 * 512 * 8 / 12 = 3072 entries, so 3070 clusters
        // could be described and 2847 stands; a shorter table would lower the count.
        fat_clusters -= 2;
        if (fat_clusters < total_clusters)
            total_clusters = (u32)fat_clusters;
        u32 max = sbi->fat_bits == 12 ? 0xff4 : sbi->fat_bits == 16 ? 0xfff4 : 0x0ffffff6;
        if (total_clusters > max) {
            if (!silent)
                printk("<3>FAT: count of clusters too big (%u)\n", total_clusters);
            goto out_invalid;
        }
        // One past the highest valid cluster number, since numbering starts at FAT_START_ENT.
        sbi->max_cluster = total_clusters + FAT_START_ENT;
        // A free count larger than the volume can't be right, so it goes back to unknown and will
        // be counted when needed. The hint below is folded into the valid range for the same
        // reason.
        if (sbi->free_clusters != -1 && sbi->free_clusters > (s32)total_clusters)
            sbi->free_clusters = -1;
        sbi->prev_free %= sbi->max_cluster;
        if (sbi->prev_free < FAT_START_ENT)
            sbi->prev_free = FAT_START_ENT;
    }
    brelse(bh);
    bh = nullptr;
    // The lock and the buckets must be ready before the first new_inode below, because dropping an
    // inode goes through fat_detach.
    __raw_spin_lock_init(&sbi->inode_hash_lock, "&(&sbi->inode_hash_lock)->rlock", nullptr);
    for (auto &h : sbi->inode_hashtable)
        INIT_HLIST_HEAD(&h);
    fat_ent_ops_select(sb);
    error = -EINVAL;
    {
        char buf[16];
        snprintf(buf, sizeof(buf), "cp%d", sbi->options.codepage);
        sbi->nls_disk = load_nls(buf);
        if (!sbi->nls_disk) {
            printk("<3>FAT: codepage %s not found\n", buf);
            goto out_fail;
        }
    }
    if (sbi->options.isvfat) {
        sbi->nls_io = load_nls(sbi->options.iocharset);
        if (!sbi->nls_io) {
            printk("<3>FAT: IO charset %s not found\n", sbi->options.iocharset);
            goto out_fail;
        }
        // The flags stay true only if every character from 0x20 to 0x7e is encoded as the same
        // single byte. The I/O table is checked in both directions, the disk table just from
        // Unicode.
        sbi->io_ascii = sbi->disk_ascii = true;
        for (u16 c = 0x20; c < 0x7f; c++) {
            unsigned char b = (unsigned char)c;
            u16 u;
            sbi->io_ascii &= sbi->nls_io->cp_from_unicode(c, &b, 1) == 1 && b == c &&
                             sbi->nls_io->cp_to_unicode(&b, 1, &u) == 1 && u == c;
            sbi->disk_ascii &= sbi->nls_disk->cp_from_unicode(c, &b, 1) == 1 && b == c;
        }
        // Precomputes what each byte adds to a name hash, taken from its lower-case form so that
        // case makes no difference. Where the table maps A to a, both give 0x610 + 6 = 0x616.
        for (int b = 0; b < 256; b++) {
            const u32 c = nls_tolower(sbi->nls_io, (unsigned char)b);
            sbi->io_hash_step[b] = (u16)((c << 4) + (c >> 4));
        }
    }
    error = -ENOMEM;
    sbi->fat_inode = new_inode(sb);
    if (!sbi->fat_inode)
        goto out_fail;
    // With position 0 and no hash link, write-back of this inode returns early and touches no
    // directory entry.
    MSDOS_I(sbi->fat_inode)->i_pos = 0;
    root = new_inode(sb);
    if (!root)
        goto out_fail;
    root->i_ino = MSDOS_ROOT_INO;
    error = fat_read_root(root);
    if (error)
        goto out_fail;
    __insert_inode_hash(root, root->i_ino);
    // On success the root dentry takes over the inode reference. On failure the reference is still
    // held here, and out_fail drops it.
    sb->s_root = d_alloc_root(root);
    if (!sb->s_root) {
        printk("<3>FAT: get root inode failed\n");
        error = -ENOMEM;
        goto out_fail;
    }
    return 0;

// Reached when the boot sector does not describe a FAT volume; falls through to the common
// cleanup. silent mutes the message.
out_invalid:
    if (!silent)
        printk("<6>VFS: Can't find a valid FAT filesystem on dev %s.\n", sb->s_id);
// Serves failures at any stage, so what was not reached is still null. The inodes are put before
// s_fs_info is cleared and sbi freed, as their eviction uses both.
out_fail:
    brelse(bh);
    if (root)
        iput(root);
    if (sbi->fat_inode)
        iput(sbi->fat_inode);
    unload_nls(sbi->nls_io);
    unload_nls(sbi->nls_disk);
    if (sbi->options.iocharset != fat_default_iocharset)
        kfree((void *)sbi->options.iocharset);
    sb->s_fs_info = nullptr;
    kfree(sbi);
    return error;
}
EXPORT_KSYM(fat_fill_super);

static int __init fat_init(void) {
    // The extent caches come first; if the inode cache can't be created afterwards, they are
    // destroyed again so that a failed start leaves nothing behind.
    int err = fat_cache_slab_create();
    if (err)
        return err;
    fat_inode_cachep = kmem_cache_create("fat_inode_cache", sizeof(fat_inode_rec), 0,
                                         CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, fat_inode_ctor);
    if (!fat_inode_cachep) {
        fat_cache_slab_destroy();
        return -ENOMEM;
    }
    return 0;
}
device_initcall_ranked(fat_init, 155);
