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

static char fat_default_iocharset[] = "iso8859-1";

static kmem_cache *fat_cache_cachep;
static kmem_cache *fat_inode_cachep;

// Errors: the report, then the mount's policy.
extern "C" void fat_fs_error(super_block *sb, const char *fmt, ...) {
    fat_volume_opts *opts = &MSDOS_SB(sb)->options;
    char msg[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    printk("<2>FAT: Filesystem error (dev %s)\n    %s\n", sb->s_id, msg);
    if (opts->errors == FAT_ERRORS_PANIC) {
        panic("FAT: fs panic from previous error\n");
    } else if (opts->errors == FAT_ERRORS_RO && !(sb->s_flags & MS_RDONLY)) {
        sb->s_flags |= MS_RDONLY;
        printk("<2>    File system has been set read-only\n");
    }
}

// Inodes by the position of their entry.
static unsigned long fat_hash(loff_t i_pos) { return (unsigned long)((i_pos ^ (i_pos >> 8)) & (FAT_HASH_SIZE - 1)); }

static void fat_attach(inode *ino, loff_t i_pos) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    spin_guard g(&sbi->inode_hash_lock);
    MSDOS_I(ino)->i_pos = i_pos;
    hlist_add_head(&MSDOS_I(ino)->i_fat_hash, &sbi->inode_hashtable[fat_hash(i_pos)]);
}

static void fat_detach(inode *ino) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    spin_guard g(&sbi->inode_hash_lock);
    MSDOS_I(ino)->i_pos = 0;
    hlist_del_init(&MSDOS_I(ino)->i_fat_hash);
}

inode *fat_iget_pos(super_block *sb, loff_t i_pos) {
    fat_volume *sbi = MSDOS_SB(sb);
    inode *found = nullptr;
    spin_lock(&sbi->inode_hash_lock);
    fat_inode_info *fi;
    hlist_for_each_entry(fi, &sbi->inode_hashtable[fat_hash(i_pos)], i_fat_hash) {
        if (fi->i_pos != i_pos)
            continue;
        found = igrab(&fi->vfs_inode);
        if (found)
            break;
    }
    spin_unlock(&sbi->inode_hash_lock);
    return found;
}

static int fat_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    u64 phys;
    int err = fat_bmap(ino, iblock, &phys);
    if (err)
        return err;
    if (phys)
        map_bh(bh, ino->i_sb->s_bdev, phys);
    else if (create)
        return -EROFS;
    return 0;
}

static int fat_readpage(file *f, page *p) { return block_read_full_page(p, fat_get_block); }

static const address_space_ops fat_aops = {
    .readpage = fat_readpage,
};

// The attribute byte: the kept bits, the directory bit, and read-only
// when the mode has no write bit and can express it.
static u8 fat_attrs_of_inode(inode *ino) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    u8 attrs = (u8)MSDOS_I(ino)->i_attrs;
    bool dir = S_ISDIR(ino->i_mode);
    if (dir)
        attrs |= ATTR_DIR;
    if ((!dir || sbi->options.rodir) && !(ino->i_mode & 0222))
        attrs |= ATTR_RO;
    return attrs;
}

long fat_attr_ioctl(file *f, unsigned cmd, unsigned long arg) {
    inode *ino = f->f_path.dentry->d_inode;
    u32 *user = (u32 *)arg;
    switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES: {
        u32 attrs;
        {
            mutex_guard g(&ino->i_mutex);
            attrs = fat_attrs_of_inode(ino);
        }
        return put_user(attrs, user);
    }
    case FAT_IOCTL_SET_ATTRIBUTES: {
        u32 attrs;
        if (get_user(attrs, user))
            return -EFAULT;
        int err = mnt_want_write(f->f_path.mnt);
        if (err)
            return err;
        // Mounts are read-only: nothing may change an entry yet.
        mnt_drop_write(f->f_path.mnt);
        return -EROFS;
    }
    default:
        return -ENOTTY;
    }
}

static const file_operations fat_file_fops = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .async_read = generic_file_aio_read,
    .ioctl_nolock = fat_attr_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = generic_file_open,
    .splice_out = generic_file_splice_read,
};

static const inode_operations fat_file_inode_operations = {};

static umode_t fat_make_mode(fat_volume *sbi, u8 attrs, umode_t mode) {
    if ((attrs & ATTR_RO) && !((attrs & ATTR_DIR) && !sbi->options.rodir))
        mode &= ~0222;
    if (attrs & ATTR_DIR)
        return (mode & ~sbi->options.fs_dmask) | S_IFDIR;
    return (mode & ~sbi->options.fs_fmask) | S_IFREG;
}

static bool fat_is_exec(const u8 *ext) {
    return !memcmp(ext, "EXE", 3) || !memcmp(ext, "COM", 3) || !memcmp(ext, "BAT", 3);
}

static int fat_fill_inode(inode *ino, msdos_dir_entry *de) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    fat_inode_info *fi = MSDOS_I(ino);
    ino->i_uid = sbi->options.fs_uid;
    ino->i_gid = sbi->options.fs_gid;
    ino->i_version++;
    ino->i_generation = 0;
    u32 start = le16_to_cpu(de->start);
    if (sbi->fat_bits == 32)
        start |= (u32)le16_to_cpu(de->starthi) << 16;
    fi->i_start = fi->i_logstart = (int)start;
    // Read-only is kept in the mode wherever the mode can express it.
    bool ro_in_mode = !(de->attr & ATTR_DIR) || sbi->options.rodir;
    fi->i_attrs = de->attr & (ro_in_mode ? 0x2e : 0x2f);
    if (de->attr & ATTR_DIR) {
        ino->i_mode = fat_make_mode(sbi, de->attr, 0777);
        ino->i_op = sbi->dir_ops;
        ino->i_fop = &fat_dir_operations;
        int err = fat_dir_size_from_chain(ino);
        if (err)
            return err;
        ino->i_nlink = (unsigned)fat_count_subdirs(ino);
    } else {
        bool exec = !sbi->options.showexec || fat_is_exec(de->name + 8);
        ino->i_mode = fat_make_mode(sbi, de->attr, exec ? 0777 : 0666);
        ino->i_size = le32_to_cpu(de->size);
        ino->i_op = &fat_file_inode_operations;
        ino->i_fop = &fat_file_fops;
        ino->i_mapping->a_ops = &fat_aops;
        ino->i_nlink = 1;
    }
    fi->mmu_private = ino->i_size;
    ino->i_blocks = (((u64)ino->i_size + sbi->cluster_size - 1) & ~(u64)(sbi->cluster_size - 1)) >> 9;
    fat_time_fat2unix(sbi, &ino->i_mtime, le16_to_cpu(de->time), le16_to_cpu(de->date), 0);
    if (sbi->options.isvfat) {
        fat_time_fat2unix(sbi, &ino->i_ctime, le16_to_cpu(de->ctime), le16_to_cpu(de->cdate),
                          de->ctime_cs);
        fat_time_fat2unix(sbi, &ino->i_atime, 0, le16_to_cpu(de->adate), 0);
    } else {
        ino->i_ctime = ino->i_atime = ino->i_mtime;
    }
    return 0;
}

inode *fat_build_inode(super_block *sb, msdos_dir_entry *de, loff_t i_pos) {
    inode *ino = fat_iget_pos(sb, i_pos);
    if (ino)
        return ino;
    ino = new_inode(sb);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    ino->i_ino = iunique(sb, MSDOS_ROOT_INO);
    ino->i_version = 1;
    int err = fat_fill_inode(ino, de);
    if (err) {
        iput(ino);
        return (inode *)ERR_PTR(err);
    }
    fat_attach(ino, i_pos);
    __insert_inode_hash(ino, ino->i_ino);
    return ino;
}

dentry *fat_lookup_common(inode *dir, dentry *d) {
    fat_slot_info sinfo;
    inode *ino = nullptr;
    int err = fat_search_name(dir, (const char *)d->d_name.name, (int)d->d_name.len, &sinfo);
    if (err && err != -ENOENT)
        return (dentry *)ERR_PTR(err);
    if (!err) {
        ino = fat_build_inode(dir->i_sb, sinfo.de, sinfo.i_pos);
        brelse(sinfo.bh);
        if (IS_ERR(ino))
            return (dentry *)ino;
    }
    return d_splice_alias(ino, d);
}

static void fat_inode_ctor(void *obj) {
    fat_inode_info *fi = (fat_inode_info *)obj;
    spin_lock_init(&fi->cache_lru_lock);
    INIT_HLIST_NODE(&fi->i_fat_hash);
    inode_init_once(&fi->vfs_inode);
}

static inode *fat_inode_alloc(super_block *sb) {
    fat_inode_info *fi = (fat_inode_info *)kmem_cache_alloc(fat_inode_cachep, GFP_KERNEL);
    if (!fi)
        return nullptr;
    fi->nr_caches = 0;
    fi->cache_fclus = fi->cache_dclus = 0;
    fi->i_pos = 0;
    return &fi->vfs_inode;
}

static void fat_inode_free(inode *ino) { kmem_cache_free(fat_inode_cachep, MSDOS_I(ino)); }

static void fat_inode_evict_cache(inode *ino) {
    fat_detach(ino);
    MSDOS_I(ino)->cache_dclus = 0;
}

static void fat_volume_release(super_block *sb) {
    fat_volume *sbi = MSDOS_SB(sb);
    iput(sbi->fat_inode);
    unload_nls(sbi->nls_disk);
    unload_nls(sbi->nls_io);
    if (sbi->options.iocharset != fat_default_iocharset)
        kfree((void *)sbi->options.iocharset);
    sb->s_fs_info = nullptr;
    kfree(sbi);
}

static int fat_volume_statfs(dentry *d, kstatfs *buf) {
    super_block *sb = d->d_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    if (sbi->free_clusters == -1 || !sbi->free_clus_valid) {
        int err = fat_count_free_clusters(sb);
        if (err)
            return err;
    }
    buf->f_type = (u32)sb->s_magic;
    buf->f_bsize = sbi->cluster_size;
    buf->f_blocks = sbi->max_cluster - FAT_START_ENT;
    buf->f_bfree = buf->f_bavail = (u64)sbi->free_clusters;
    u32 dev = sb->s_dev;
    buf->f_fsid[0] = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
    buf->f_fsid[1] = 0;
    buf->f_namelen = sbi->options.isvfat ? 260 : 12;
    return 0;
}

static int fat_remount_flags(super_block *sb, int *flags, char *data) {
    *flags |= MS_NODIRATIME | MS_RDONLY;
    return 0;
}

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
    .sb_teardown = fat_volume_release,
    .statfs = fat_volume_statfs,
    .fs_remount = fat_remount_flags,
    .inode_clear_hook = fat_inode_evict_cache,
    .options_show = fat_show_opts,
};

enum {
    Opt_check_n, Opt_check_r, Opt_check_s, Opt_uid, Opt_gid, Opt_umask, Opt_dmask, Opt_fmask,
    Opt_allow_utime, Opt_codepage, Opt_usefree, Opt_nocase, Opt_quiet, Opt_showexec, Opt_debug,
    Opt_immutable, Opt_dots, Opt_nodots, Opt_charset, Opt_shortname_lower, Opt_shortname_win95,
    Opt_shortname_winnt, Opt_shortname_mixed, Opt_utf8_no, Opt_utf8_yes, Opt_uni_xl_no,
    Opt_uni_xl_yes, Opt_nonumtail_no, Opt_nonumtail_yes, Opt_obsolete, Opt_flush, Opt_tz_utc,
    Opt_rodir, Opt_err_cont, Opt_err_panic, Opt_err_ro, Opt_err,
};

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

static int fat_parse_options(char *options, int is_vfat, int silent, fat_volume_opts *opts) {
    opts->isvfat = is_vfat ? 1 : 0;
    opts->fs_uid = current_uid();
    opts->fs_gid = current_gid();
    opts->fs_fmask = opts->fs_dmask = (u16)current_umask();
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
    if (opts->allow_utime == 0xffff)
        opts->allow_utime = ~opts->fs_dmask & 0022;
    if (opts->unicode_xlate)
        opts->utf8 = 0;
    return 0;
}

static bool is_power_of_2_u(unsigned v) { return v && !(v & (v - 1)); }

static int fat_read_root(inode *ino) {
    super_block *sb = ino->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    fat_inode_info *fi = MSDOS_I(ino);
    fi->i_pos = 0;
    ino->i_uid = sbi->options.fs_uid;
    ino->i_gid = sbi->options.fs_gid;
    ino->i_version = 2;
    ino->i_generation = 0;
    ino->i_mode = fat_make_mode(sbi, ATTR_DIR, 0777);
    ino->i_op = sbi->dir_ops;
    ino->i_fop = &fat_dir_operations;
    if (sbi->fat_bits == 32) {
        fi->i_start = (int)sbi->root_cluster;
        int err = fat_dir_size_from_chain(ino);
        if (err)
            return err;
    } else {
        fi->i_start = 0;
        ino->i_size = (loff_t)sbi->dir_entries * sizeof(msdos_dir_entry);
    }
    ino->i_blocks = (((u64)ino->i_size + sbi->cluster_size - 1) & ~(u64)(sbi->cluster_size - 1)) >> 9;
    fi->i_logstart = 0;
    fi->mmu_private = ino->i_size;
    fi->i_attrs = 0;
    ino->i_mtime.tv_sec = ino->i_atime.tv_sec = ino->i_ctime.tv_sec = 0;
    ino->i_mtime.tv_nsec = ino->i_atime.tv_nsec = ino->i_ctime.tv_nsec = 0;
    ino->i_nlink = (unsigned)fat_count_subdirs(ino) + 2;
    return 0;
}

extern "C" int fat_fill_super(super_block *sb, void *data, int silent,
                              const inode_operations *fs_dir_inode_ops, int isvfat) {
    fat_volume *sbi = (fat_volume *)kzalloc(sizeof(fat_volume), GFP_KERNEL);
    if (!sbi)
        return -ENOMEM;
    sb->s_fs_info = sbi;
    sb->s_flags |= MS_NODIRATIME | MS_RDONLY;
    sb->s_magic = MSDOS_SUPER_MAGIC;
    sb->s_op = &fat_volume_ops;
    sbi->dir_ops = fs_dir_inode_ops;
    inode *root = nullptr;
    buffer_head *bh = nullptr;
    int error = fat_parse_options((char *)data, isvfat, silent, &sbi->options);
    if (error)
        goto out_fail;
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
        sbi->fats = fats;
        sbi->fat_bits = 0;
        sbi->fat_start = reserved;
        sbi->fat_length = get_unaligned_le16(b + 22);
        sbi->root_cluster = 0;
        sbi->free_clusters = -1;
        sbi->prev_free = FAT_START_ENT;
        u32 fat32_length = get_unaligned_le32(b + 36);
        if (!sbi->fat_length && fat32_length) {
            sbi->fat_bits = 32;
            sbi->fat_length = fat32_length;
            sbi->root_cluster = get_unaligned_le32(b + 44);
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
            if (sig1 == 0x41615252 && sig2 == 0x61417272) {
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
        if (sbi->dir_entries & (sbi->dir_per_block - 1)) {
            if (!silent)
                printk("<3>FAT: bogus directroy-entries per block (%u)\n", sbi->dir_entries);
            goto out_invalid;
        }
        u32 rootdir_sectors = sbi->dir_entries * (u32)sizeof(msdos_dir_entry) / (u32)sb->s_blocksize;
        sbi->data_start = sbi->dir_start + rootdir_sectors;
        u32 total_sectors = get_unaligned_le16(b + 19);
        if (!total_sectors)
            total_sectors = get_unaligned_le32(b + 32);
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
        fat_clusters -= 2;
        if (fat_clusters < total_clusters)
            total_clusters = (u32)fat_clusters;
        u32 max = sbi->fat_bits == 12 ? 0xff4 : sbi->fat_bits == 16 ? 0xfff4 : 0x0ffffff6;
        if (total_clusters > max) {
            if (!silent)
                printk("<3>FAT: count of clusters too big (%u)\n", total_clusters);
            goto out_invalid;
        }
        sbi->max_cluster = total_clusters + FAT_START_ENT;
        if (sbi->free_clusters != -1 && sbi->free_clusters > (s32)total_clusters)
            sbi->free_clusters = -1;
        sbi->prev_free %= sbi->max_cluster;
        if (sbi->prev_free < FAT_START_ENT)
            sbi->prev_free = FAT_START_ENT;
    }
    brelse(bh);
    bh = nullptr;
    __raw_spin_lock_init(&sbi->inode_hash_lock, "&(&sbi->inode_hash_lock)->rlock", nullptr);
    for (auto &h : sbi->inode_hashtable)
        INIT_HLIST_HEAD(&h);
    mutex_init(&sbi->fat_lock);
    sbi->fatent_shift = sbi->fat_bits == 32 ? 2 : sbi->fat_bits == 16 ? 1 : -1;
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
    }
    error = -ENOMEM;
    sbi->fat_inode = new_inode(sb);
    if (!sbi->fat_inode)
        goto out_fail;
    MSDOS_I(sbi->fat_inode)->i_pos = 0;
    root = new_inode(sb);
    if (!root)
        goto out_fail;
    root->i_ino = MSDOS_ROOT_INO;
    error = fat_read_root(root);
    if (error)
        goto out_fail;
    __insert_inode_hash(root, root->i_ino);
    sb->s_root = d_alloc_root(root);
    if (!sb->s_root) {
        printk("<3>FAT: get root inode failed\n");
        error = -ENOMEM;
        goto out_fail;
    }
    return 0;

out_invalid:
    if (!silent)
        printk("<6>VFS: Can't find a valid FAT filesystem on dev %s.\n", sb->s_id);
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

static void fat_cache_ctor(void *obj) {}

static int __init fat_init(void) {
    fat_cache_cachep = kmem_cache_create("fat_cache", 16, 0, CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD,
                                         fat_cache_ctor);
    if (!fat_cache_cachep)
        return -ENOMEM;
    fat_inode_cachep = kmem_cache_create("fat_inode_cache", sizeof(fat_inode_info), 0,
                                         CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, fat_inode_ctor);
    if (!fat_inode_cachep) {
        kmem_cache_destroy(fat_cache_cachep);
        return -ENOMEM;
    }
    return 0;
}
device_initcall_ranked(fat_init, 155);
