// The tmpfs file system: mounts of shared-memory files with their block and
// inode limits, the mount options, remount, statistics and the options
// shown, inode creation, directories, symbolic links and special files,
// file handles, and the start-up that makes the internal mount behind
// shmem_file_setup.
#include <xumel/cmdline.h>
#include <xumel/cred.h>
#include <xumel/ctype.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/exportfs.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/libfs.h>
#include <xumel/math64.h>
#include <xumel/mm.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "shmem_internal.h"

// Each directory entry counts this many bytes of its directory's size.
#define BOGO_DIRENT_SIZE 20

// Implements a file system whose directory tree lives entirely in pinned dentries and whose data
// lives in the page cache. A mount runs shmem_fill_super_op, which parses the options into a
// shmem_sb, sets the free counts and creates the root through shmem_inode_new, the same routine
// that serves the directory operations. The shmem_sb holds the limits and free counts, guarded by
// stat_lock, and a limit of zero means unlimited and uncounted. shmem_fs_init must have made the
// inode cache and registered the type before a mount can work.
#define TMPFS_DEFAULT_MODE (S_ISVTX | S_IRWXUGO)

extern "C" {
backing_dev_info shmem_backing_dev_info = {
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_SWAP_BACKED,
    .unplug_io_fn = default_unplug_io_fn,
    .name = "shmem",
};
vfsmount *shmem_internal_mount;
}

static kmem_cache *shmem_inode_cachep;

static timespec tmpfs_now(super_block *sb) { return current_fs_time(sb); }

// Inode counts.

static int shmem_inode_reserve(super_block *sb) {
    // Each successful reservation is matched by one shmem_inode_release. Both skip an unlimited
    // mount, so its free count stays at zero; remount keeps the two in step by refusing to put a
    // limit on such a mount.
    shmem_sb *sbinfo = SHMEM_SB(sb);
    if (!sbinfo->max_inodes)
        return 0;
    spin_guard g(&sbinfo->stat_lock);
    if (!sbinfo->free_inodes)
        return -ENOSPC;
    sbinfo->free_inodes--;
    return 0;
}

extern "C" void shmem_inode_release(super_block *sb) {
    shmem_sb *sbinfo = SHMEM_SB(sb);
    if (!sbinfo->max_inodes)
        return;
    spin_guard g(&sbinfo->stat_lock);
    sbinfo->free_inodes++;
}

// Defined with the directory operations below.
extern const inode_operations shmem_dir_inode_operations;
static const inode_operations shmem_special_inode_operations = {};

// Returns an inode holding one reference and one unit of the inode limit, or null both when the
// limit is reached and when memory runs out. The callers cannot tell the two apart: the directory
// operations report -ENOSPC, the mount code -ENOMEM.
extern "C" inode *shmem_inode_new(super_block *sb, int mode, dev_t dev, unsigned long flags) {
    if (shmem_inode_reserve(sb))
        return nullptr;
    inode *ino = new_inode(sb);
    if (!ino) {
        shmem_inode_release(sb);
        return nullptr;
    }
    ino->i_mode = (umode_t)mode;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_blocks = 0;
    ino->i_mapping->backing_dev_info = &shmem_backing_dev_info;
    ino->i_atime = ino->i_mtime = ino->i_ctime = tmpfs_now(sb);
    ino->i_generation = (u32)get_seconds();
    shmem_inode *info = SHMEM_I(ino);
    // Clears only the fields ahead of the embedded vfs_inode. The inode itself was prepared by the
    // cache constructor and new_inode and must not be wiped; the lock and list are set up after
    // this because the memset covers them.
    memset(info, 0, offsetof(shmem_inode, vfs_inode));
    __spin_lock_init(&info->lock, "&(&info->lock)->rlock");
    info->flags = flags & SHMEM_NORESERVE;
    INIT_LIST_HEAD(&info->swaplist);
    switch (mode & S_IFMT) {
    // Takes what is neither a regular file, a directory nor a symbolic link, that is devices,
    // FIFOs and sockets.
    default:
        ino->i_op = &shmem_special_inode_operations;
        init_special_inode(ino, (umode_t)mode, dev);
        break;
    case S_IFREG:
        ino->i_mapping->a_ops = &shmem_aops;
        ino->i_op = &shmem_file_inode_operations;
        ino->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(ino); // "." as well as the entry in the parent
        ino->i_size = 2 * BOGO_DIRENT_SIZE;
        ino->i_op = &shmem_dir_inode_operations;
        ino->i_fop = &simple_dir_operations;
        break;
    // The operations depend on the length of the target, which is not known here, so shmem_symlink
    // sets them.
    case S_IFLNK:
        break;
    }
    return ino;
}

// Directories. The caller holds the directory's i_mutex; every entry
// pins its dentry with an extra reference.

static void dir_entry_added(inode *dir) {
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = tmpfs_now(dir->i_sb);
}

static int shmem_mknod(inode *dir, dentry *d, int mode, dev_t dev) {
    inode *ino = shmem_inode_new(dir->i_sb, mode, dev, SHMEM_NORESERVE);
    if (!ino)
        return -ENOSPC;
    // In a set-group-ID directory the new entry takes the directory's group instead of the
    // creator's. A subdirectory also inherits the bit, so the rule carries on down the tree.
    if (dir->i_mode & S_ISGID) {
        ino->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            ino->i_mode |= S_ISGID;
    }
    dir_entry_added(dir);
    // The dentry takes over the inode reference from shmem_inode_new. The extra dentry reference
    // that follows is what keeps the name in existence, since there is no disk to look it up on
    // again.
    d_instantiate(d, ino);
    dentry_get(d);
    return 0;
}

static int shmem_mkdir(inode *dir, dentry *d, int mode) {
    int err = shmem_mknod(dir, d, mode | S_IFDIR, 0);
    if (err)
        return err;
    // The new directory's ".." is a link to its parent. It is counted only after shmem_mknod has
    // succeeded, so a failure leaves the parent's count as it was.
    inc_nlink(dir);
    return 0;
}

static int shmem_create(inode *dir, dentry *d, int mode, lookup_state *ls) {
    return shmem_mknod(dir, d, mode | S_IFREG, 0);
}

// A hard link takes an inode of the limit as a new file would.
static int shmem_link(dentry *old, inode *dir, dentry *d) {
    inode *ino = old->d_inode;
    int err = shmem_inode_reserve(ino->i_sb);
    if (err)
        return err;
    dir_entry_added(dir);
    ino->i_ctime = dir->i_ctime;
    inc_nlink(ino);
    // The new dentry needs an inode reference of its own, which d_instantiate takes over; without
    // it, dropping one of the names would use up the reference of another.
    atomic_inc(&ino->i_count);
    dentry_get(d);
    d_instantiate(d, ino);
    return 0;
}

static int shmem_unlink(inode *dir, dentry *d) {
    inode *ino = d->d_inode;
    // Gives back the unit that shmem_link took for an additional name. A file with two names holds
    // two units: the first unlink returns one here, and the last name's unit stays with the inode.
    // A directory has a link count above one because of ".", not because of a second unit, so it
    // is left out.
    if (ino->i_nlink > 1 && !S_ISDIR(ino->i_mode))
        shmem_inode_release(ino->i_sb);
    dir->i_size -= BOGO_DIRENT_SIZE;
    ino->i_ctime = dir->i_ctime = dir->i_mtime = tmpfs_now(dir->i_sb);
    drop_nlink(ino);
    dput(d); // the pinning reference
    return 0;
}

static int shmem_rmdir(inode *dir, dentry *d) {
    if (!simple_empty(d))
        return -ENOTEMPTY;
    // An empty directory has two links, "." and its entry. One is dropped here and shmem_unlink
    // drops the other, which brings the count to zero; the parent loses the link that ".." held.
    drop_nlink(d->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

static int shmem_rename(inode *old_dir, dentry *old, inode *new_dir, dentry *target) {
    inode *ino = old->d_inode;
    bool dirs = S_ISDIR(ino->i_mode);
    if (!simple_empty(target))
        return -ENOTEMPTY;
    // When a directory replaces a directory, the new parent loses one ".." link and gains another,
    // so only the old parent's count changes. shmem_unlink has already taken the victim's entry
    // off the new parent's size.
    if (target->d_inode) {
        shmem_unlink(new_dir, target);
        if (dirs)
            drop_nlink(old_dir);
    } else if (dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    // Within one directory the two changes cancel out: a size of 60 goes to 40 and back to 60.
    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = ino->i_ctime =
        tmpfs_now(old_dir->i_sb);
    return 0;
}

// Symbolic links: short targets in the inode, longer ones in page 0.

static void *shmem_follow_link_inline(dentry *d, lookup_state *ls) {
    ls->saved_names[ls->depth] = SHMEM_I(d->d_inode)->symlink;
    return nullptr;
}

static void *shmem_follow_link(dentry *d, lookup_state *ls) {
    page *p = nullptr;
    int err = shmem_page_get(d->d_inode, 0, &p, shmem_get_read, nullptr);
    // A read may succeed without giving a page. That becomes -EIO, so the caller gets an error
    // pointer as the name and not a mapping of nothing.
    if (!err && !p)
        err = -EIO;
    ls->saved_names[ls->depth] = err ? (char *)ERR_PTR(err) : (char *)kmap(p);
    if (p)
        unlock_page(p);
    // The page is the cookie for shmem_put_link. It is unlocked by now but still mapped and
    // referenced, since the name is read from it until then. On an error the cookie is null and
    // nothing has to be undone.
    return p;
}

static void shmem_put_link(dentry *d, lookup_state *ls, void *cookie) {
    if (!cookie)
        return;
    page *p = (page *)cookie;
    kunmap(p);
    mark_page_accessed(p);
    page_cache_release(p);
}

static const inode_operations shmem_symlink_inline_operations = {
    .readlink = generic_readlink,
    .link_follow = shmem_follow_link_inline,
};

static const inode_operations shmem_symlink_inode_operations = {
    .readlink = generic_readlink,
    .link_follow = shmem_follow_link,
    .link_done = shmem_put_link,
    .truncate = shmem_truncate_op,
};

static int shmem_symlink(inode *dir, dentry *d, const char *target) {
    // The length includes the terminator, whereas i_size does not: "abc" gives len 4 and i_size 3.
    // The check makes sure that the target and its terminator fit into page 0.
    size_t len = strlen(target) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    inode *ino = shmem_inode_new(dir->i_sb, S_IFLNK | S_IRWXUGO, 0, SHMEM_NORESERVE);
    if (!ino)
        return -ENOSPC;
    ino->i_size = (loff_t)(len - 1);
    if (len <= SHMEM_SYMLINK_INLINE_LEN) {
        // The target takes the place of the page-cache fields.
        memcpy(SHMEM_I(ino)->symlink, target, len);
        ino->i_op = &shmem_symlink_inline_operations;
    } else {
        page *p = nullptr;
        int err = shmem_page_get(ino, 0, &p, shmem_get_write, nullptr);
        if (err) {
            // Drops the only reference to the new inode. The directory has not been touched yet,
            // so nothing else needs undoing.
            iput(ino);
            return err;
        }
        ino->i_mapping->a_ops = &shmem_aops;
        ino->i_op = &shmem_symlink_inode_operations;
        // No sleeping is allowed until kunmap_atomic, so the page was obtained before this point.
        char *kaddr = (char *)kmap_atomic(p, km_user0);
        memcpy(kaddr, target, len);
        kunmap_atomic(kaddr, km_user0);
        // The page holds the only copy of the target. Without the dirty mark, reclaim could take
        // it for one that can be read in again.
        set_page_dirty(p);
        unlock_page(p);
        page_cache_release(p);
    }
    if (dir->i_mode & S_ISGID)
        ino->i_gid = dir->i_gid;
    dir_entry_added(dir);
    d_instantiate(d, ino);
    dentry_get(d);
    return 0;
}

const inode_operations shmem_dir_inode_operations = {
    .create = shmem_create,
    .lookup = simple_lookup,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
};

// File handles: {generation, inode number, 0}. Inodes are hashed by
// number + generation the first time a handle is made for them.

static DEFINE_SPINLOCK(shmem_fh_hash_lock);

// Lengths count 32-bit words. If the buffer is too small, the needed size goes back through len
// and 255 reports the failure.
static int shmem_encode_fh(dentry *d, u32 *fh, int *len, int connectable) {
    inode *ino = d->d_inode;
    if (*len < 3) {
        *len = 3;
        return 255;
    }
    if (inode_unhashed(ino)) {
        spin_guard g(&shmem_fh_hash_lock);
        // Tested again under the lock, because two callers may both have seen the inode unhashed
        // and a second insertion would damage the hash chain.
        if (inode_unhashed(ino))
            __insert_inode_hash(ino, ino->i_ino + ino->i_generation);
    }
    fh[0] = ino->i_generation;
    fh[1] = (u32)ino->i_ino;
    fh[2] = 0;
    *len = 3;
    return 1;
}

// The hash key is only a sum, so different inodes can share it: number 12 with generation 1000 and
// number 13 with generation 999 both give 1012. Comparing the two words separately tells them
// apart. The generation also rejects an old handle whose inode number has since gone to an inode
// made at another second.
static int shmem_fh_match(inode *ino, void *data) {
    const u32 *fh = (const u32 *)data;
    return ino->i_ino == fh[1] && ino->i_generation == fh[0] && fh[2] == 0;
}

static dentry *shmem_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type) {
    if (fh_len < 3)
        return nullptr;
    inode *ino = ilookup5(sb, fh[1] + fh[0], shmem_fh_match, (void *)fh);
    if (!ino)
        return nullptr;
    // The alias found carries its own dentry reference, and that dentry holds the inode, so the
    // reference from ilookup5 can go.
    dentry *d = d_find_alias(ino);
    iput(ino);
    return d;
}

static dentry *shmem_get_parent(dentry *child) { return (dentry *)ERR_PTR(-ESTALE); }

static const export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};

// Mount options.

// Parses name=value options separated by commas (a comma before a digit
// belongs to the value) into cfg; mode, uid and gid only at mount time.
// 0, or -EINVAL with the reason logged.
// Counts past what the limits hold saturate: a huge size stays huge.
static unsigned long shmem_count_clamp(u64 n) { return n > ULONG_MAX ? ULONG_MAX : (unsigned long)n; }

// The string is cut up in place. Values are written to cfg as they are read, even if a later
// option fails, so the callers pass a record they can throw away: a copy on remount, a new
// shmem_sb at mount.
static int shmem_options_parse(char *options, shmem_sb *cfg, bool remount) {
    while (options) {
        char *opt = options;
        for (;;) {
            options = strchr(options, ',');
            if (!options)
                break;
            options++;
            // "a=1,2,b=3" therefore splits into "a=1,2" and "b=3". A trailing or doubled comma
            // yields an empty option, which is skipped below.
            if (!isdigit(*options)) {
                options[-1] = '\0';
                break;
            }
        }
        if (!*opt)
            continue;
        char *value = strchr(opt, '=');
        if (!value) {
            printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", opt);
            return -EINVAL;
        }
        *value++ = '\0';
        char *rest;
        if (!strcmp(opt, "size")) {
            u64 size = memparse(value, &rest), blocks;
            if (*rest == '%') {
                // Percent of RAM, in pages: no product may wrap.
                u64 pages;
                if (__builtin_mul_overflow(size, (u64)totalram_pages, &pages) ||
                    pages > ULLONG_MAX >> PAGE_SHIFT)
                    blocks = ULLONG_MAX;
                else
                    blocks = DIV_ROUND_UP(div_u64(pages << PAGE_SHIFT, 100), (u64)PAGE_SIZE);
                rest++;
            } else {
                // A remainder adds one page: with 4096-byte pages, 5000 bytes take 2. Adding
                // PAGE_SIZE - 1 before the shift could wrap for a huge size, which this form
                // cannot.
                blocks = (size >> PAGE_SHIFT) + !!(size & (PAGE_SIZE - 1));
            }
            if (*rest)
                goto bad_value;
            cfg->max_blocks = shmem_count_clamp(blocks);
        } else if (!strcmp(opt, "nr_blocks")) {
            cfg->max_blocks = shmem_count_clamp(memparse(value, &rest));
            if (*rest)
                goto bad_value;
        } else if (!strcmp(opt, "nr_inodes")) {
            cfg->max_inodes = shmem_count_clamp(memparse(value, &rest));
            if (*rest)
                goto bad_value;
        } else if (!strcmp(opt, "mode")) {
            // On remount the option is accepted but its value is not even parsed.
            if (remount)
                continue;
            // Read as octal, and the mask drops file type bits, so that fill_super can combine the
            // mode with S_IFDIR.
            cfg->mode = (umode_t)(simple_strtoul(value, &rest, 8) & S_IALLUGO);
            if (*rest)
                goto bad_value;
        } else if (!strcmp(opt, "uid")) {
            if (remount)
                continue;
            cfg->uid = (uid_t)simple_strtoul(value, &rest, 0);
            if (*rest)
                goto bad_value;
        } else if (!strcmp(opt, "gid")) {
            if (remount)
                continue;
            cfg->gid = (gid_t)simple_strtoul(value, &rest, 0);
            if (*rest)
                goto bad_value;
        } else if (!strcmp(opt, "mpol")) {
            goto bad_value; // no memory policies in this system
        } else {
            printk(KERN_ERR "tmpfs: Bad mount option %s\n", opt);
            return -EINVAL;
        }
        continue;
    bad_value:
        printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, opt);
        return -EINVAL;
    }
    return 0;
}

static int shmem_remount_op(super_block *sb, int *flags, char *data) {
    shmem_sb *sbinfo = SHMEM_SB(sb);
    // Starting from a copy keeps the present values for options that are not named, and a parse
    // error leaves the live record unchanged.
    shmem_sb config = *sbinfo;
    if (shmem_options_parse(data, &config, true))
        return -EINVAL;
    spin_guard g(&sbinfo->stat_lock);
    // Usage is derived from the limit and the free count. With a limit of 1000 and 400 free, 600
    // are used: a new limit of 500 is refused, while 800 leaves 200 free. On an unlimited mount
    // both numbers are zero, and so is the difference.
    unsigned long blocks = sbinfo->max_blocks - sbinfo->free_blocks;
    unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
    if (config.max_blocks < blocks || config.max_inodes < inodes)
        return -EINVAL;
    // What an unlimited mount uses was never counted.
    if ((config.max_blocks && !sbinfo->max_blocks) || (config.max_inodes && !sbinfo->max_inodes))
        return -EINVAL;
    sbinfo->max_blocks = config.max_blocks;
    sbinfo->free_blocks = config.max_blocks - blocks;
    sbinfo->max_inodes = config.max_inodes;
    sbinfo->free_inodes = config.max_inodes - inodes;
    sbinfo->policy = config.policy;
    return 0;
}

static unsigned long default_max_blocks(void) { return totalram_pages / 2; }
static unsigned long default_max_inodes(void) {
    // Pages outside high memory set a second bound. With 1000 pages, 600 of them high, the result
    // is min(400, 500) = 400.
    return min(totalram_pages - totalhigh_pages, totalram_pages / 2);
}

static int shmem_show_options_op(seq_file *m, vfsmount *mnt) {
    shmem_sb *sbinfo = SHMEM_SB(mnt->mnt_sb);
    if (sbinfo->max_blocks != default_max_blocks())
        seq_printf(m, ",size=%lluk", (u64)sbinfo->max_blocks << (PAGE_SHIFT - 10));
    if (sbinfo->max_inodes != default_max_inodes())
        seq_printf(m, ",nr_inodes=%lu", sbinfo->max_inodes);
    if (sbinfo->mode != TMPFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%03o", sbinfo->mode);
    if (sbinfo->uid != 0)
        seq_printf(m, ",uid=%u", sbinfo->uid);
    if (sbinfo->gid != 0)
        seq_printf(m, ",gid=%u", sbinfo->gid);
    return 0;
}

static int shmem_statfs_op(dentry *d, kstatfs *buf) {
    shmem_sb *sbinfo = SHMEM_SB(d->d_sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = 255;
    spin_guard g(&sbinfo->stat_lock);
    // For an unlimited mount the fields are left as the caller passed them in. The lock keeps each
    // limit and its free count from different moments out of one answer.
    if (sbinfo->max_blocks) {
        buf->f_blocks = sbinfo->max_blocks;
        buf->f_bavail = buf->f_bfree = sbinfo->free_blocks;
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        buf->f_ffree = sbinfo->free_inodes;
    }
    return 0;
}

// Inode records.

static inode *shmem_alloc_inode_op(super_block *sb) {
    shmem_inode *info = (shmem_inode *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
    return info ? &info->vfs_inode : nullptr;
}

static void shmem_destroy_inode_op(inode *ino) {
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(ino));
}

// Runs when the cache builds an object, not at each allocation, so a freed inode has to go back
// with its once-only fields still in order.
static void shmem_inode_cache_ctor(void *obj) { inode_init_once(&((shmem_inode *)obj)->vfs_inode); }

static void shmem_put_super_op(super_block *sb) {
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

static const super_block_ops shmem_ops = {
    .inode_alloc = shmem_alloc_inode_op,
    .inode_free = shmem_destroy_inode_op,
    .inode_last_put = generic_delete_inode,
    .inode_delete = shmem_delete_inode_op,
    .sb_teardown = shmem_put_super_op,
    .statfs = shmem_statfs_op,
    .fs_remount = shmem_remount_op,
    .options_show = shmem_show_options_op,
};

static int shmem_fill_super_op(super_block *sb, void *data, int silent) {
    shmem_sb *sbinfo = (shmem_sb *)kzalloc(sizeof(*sbinfo), GFP_KERNEL);
    if (!sbinfo)
        return -ENOMEM;
    sbinfo->mode = TMPFS_DEFAULT_MODE;
    sbinfo->uid = current_fsuid();
    sbinfo->gid = current_fsgid();
    __spin_lock_init(&sbinfo->stat_lock, "&(&sbinfo->stat_lock)->rlock");
    // Has to be set before the root is made, because the inode reservation finds its limits
    // through the super block.
    sb->s_fs_info = sbinfo;
    int err = -EINVAL;
    // The internal mount is unlimited and takes no options.
    if (!(sb->s_flags & MS_NOUSER)) {
        sbinfo->max_blocks = default_max_blocks();
        sbinfo->max_inodes = default_max_inodes();
        if (shmem_options_parse((char *)data, sbinfo, false))
            goto failed;
    }
    // The free counts start at the parsed limits, and the root directory then takes the first
    // inode unit.
    sbinfo->free_blocks = sbinfo->max_blocks;
    sbinfo->free_inodes = sbinfo->max_inodes;
    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    // Also needed before the root is made: new_inode allocates through these operations, and
    // without them the inode would not be embedded in a shmem_inode.
    sb->s_op = &shmem_ops;
    sb->s_export_op = &shmem_export_ops;
    sb->s_time_gran = 1;
    {
        err = -ENOMEM;
        inode *ino = shmem_inode_new(sb, S_IFDIR | sbinfo->mode, 0, SHMEM_NORESERVE);
        if (!ino)
            goto failed;
        // The root belongs to the uid and gid options, while shmem_inode_new gave it the mounting
        // task's ids.
        ino->i_uid = sbinfo->uid;
        ino->i_gid = sbinfo->gid;
        sb->s_root = d_alloc_root(ino);
        if (!sb->s_root) {
            // d_alloc_root did not take the inode over, so it is released here, while the shmem_sb
            // still exists; the failure path then frees that record.
            iput(ino);
            goto failed;
        }
    }
    return 0;
failed:
    shmem_put_super_op(sb);
    return err;
}

static int shmem_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                        vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, shmem_fill_super_op, mnt);
}

static fs_type tmpfs_fs_type = {
    .name = "tmpfs",
    .get_sb = shmem_get_sb,
    .kill_super = kill_litter_super,
};

// The steps build on each other, and a failure undoes those already done in reverse order. The
// internal mount comes last, since mounting needs both the registered type and the inode cache.
extern "C" int __init shmem_fs_init(void) {
    int err = bdi_init(&shmem_backing_dev_info);
    if (err)
        goto out;
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode), 0, 0,
                                           shmem_inode_cache_ctor);
    if (!shmem_inode_cachep) {
        err = -ENOMEM;
        goto destroy_bdi;
    }
    err = register_filesystem(&tmpfs_fs_type);
    if (err) {
        printk(KERN_ERR "Could not register tmpfs\n");
        goto destroy_cache;
    }
    // MS_NOUSER is the flag by which shmem_fill_super_op recognises the internal mount and leaves
    // its limits at zero.
    shmem_internal_mount = vfs_kern_mount(&tmpfs_fs_type, MS_NOUSER, tmpfs_fs_type.name, nullptr);
    if (IS_ERR(shmem_internal_mount)) {
        err = (int)PTR_ERR(shmem_internal_mount);
        printk(KERN_ERR "Could not kern_mount tmpfs\n");
        unregister_filesystem(&tmpfs_fs_type);
        goto destroy_cache;
    }
    return 0;
destroy_cache:
    kmem_cache_destroy(shmem_inode_cachep);
destroy_bdi:
    bdi_destroy(&shmem_backing_dev_info);
out:
    // A failed start leaves an error pointer here, so later users can find the reason with IS_ERR
    // instead of meeting a null mount.
    shmem_internal_mount = (vfsmount *)ERR_PTR(err);
    return err;
}
fs_initcall(shmem_fs_init);
