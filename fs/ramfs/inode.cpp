// Ramfs and rootfs: a file system whose files live only in the page cache,
// whose pages are never written back or reclaimed, and whose tree is the
// dentry cache. rootfs is the same code mounted once, as the first root.
#include <xumel/splice.h>
#include <xumel/backing-dev.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/libfs.h>
#include <xumel/mm.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/parser.h>
#include <xumel/ramfs.h>
#include <xumel/string.h>
#include <xumel/writeback.h>

#include "../fs_internal.h"
#include "ramfs_internal.h"

// Implements an in-memory file system on generic page-cache and dentry-cache helpers, adding
// little beyond inode setup, mount options and mounting. Both mount functions reach
// ramfs_super_fill, which parses the options and builds the root directory through
// ramfs_inode_make. New directory entries use the same function and then ramfs_attach, whose extra
// dentry reference keeps an entry until it is removed or kill_litter_super drops it. The two file
// system types share one backing_dev_info, which rootfs_register initialises, so that has to run
// before either type is mounted.
#define RAMFS_DEFAULT_MODE 0755

struct ramfs_mount_info {
    umode_t mode; // of the root directory
};

static const super_block_ops ramfs_ops = {
    .inode_last_put = generic_delete_inode,
    .statfs = simple_statfs,
    .options_show = generic_show_options,
};

// Its pages are neither dirty-accounted nor written back.
static backing_dev_info ramfs_backing_dev = {
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_MAP_DIRECT | BDI_CAP_MAP_COPY |
                    BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP,
    .name = "ramfs",
};

static const address_space_ops ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Naming do_sync_read and do_sync_write lets read_checked and write_checked recognise them and
// skip the indirect call to read or write. The splice_in entry likewise makes sendfile_to apply
// the write limits up front.
const file_operations ramfs_file_operations = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .async_read = generic_file_aio_read,
    .async_write = generic_file_aio_write,
    .mmap = generic_file_mmap,
    .fsync = simple_sync_file,
    .splice_in = generic_file_splice_write,
    .splice_out = generic_file_splice_read,
};

const inode_operations ramfs_file_inode_operations = { .attr_get = simple_getattr };

static timespec now_time(void) { return current_kernel_time(); }

// Attaches a new inode to the dentry, which the extra reference pins: the
// dentry is the only record of the file.
static void ramfs_attach(inode *dir, dentry *d, inode *ino) {
    // A setgid directory passes its group to what is created in it, and passes the bit itself on
    // only to subdirectories, so the rule continues down the tree.
    if (dir->i_mode & S_ISGID) {
        ino->i_gid = dir->i_gid;
        if (S_ISDIR(ino->i_mode))
            ino->i_mode |= S_ISGID;
    }
    // The dentry takes over the caller's inode reference here, so callers must not iput the inode
    // afterwards.
    d_instantiate(d, ino);
    dentry_get(d);
    dir->i_mtime = dir->i_ctime = now_time();
}

static int ramfs_node_make(inode *dir, dentry *d, int mode, dev_t dev) {
    inode *ino = ramfs_inode_make(dir->i_sb, mode, dev);
    if (!ino)
        return -ENOSPC;
    ramfs_attach(dir, d, ino);
    return 0;
}

// The ".." of a subdirectory is a link to its parent, so the parent gains one, but only after
// success: an empty directory has 2 links, and 3 once it holds one subdirectory.
static int ramfs_mkdir(inode *dir, dentry *d, int mode) {
    int retval = ramfs_node_make(dir, d, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

static int ramfs_create(inode *dir, dentry *d, int mode, lookup_state *ls) {
    return ramfs_node_make(dir, d, mode | S_IFREG, 0);
}

// The target text is stored as page-cache data of the new inode, which works because
// ramfs_inode_make has already set a_ops. The dentry is attached last, so on failure iput drops
// the sole reference and the directory is left unchanged.
static int ramfs_link_make(inode *dir, dentry *d, const char *symname) {
    inode *ino = ramfs_inode_make(dir->i_sb, S_IFLNK | S_IRWXUGO, 0);
    if (!ino)
        return -ENOSPC;
    // The length counts the terminating NUL: "abc" passes 4.
    int l = (int)strlen(symname) + 1;
    int error = page_symlink(ino, symname, l);
    if (error) {
        iput(ino);
        return error;
    }
    ramfs_attach(dir, d, ino);
    return 0;
}

static const inode_operations ramfs_dir_inode_operations = {
    .create = ramfs_create,
    .lookup = simple_lookup,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_link_make,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_node_make,
    .rename = simple_rename,
};

extern "C" inode *ramfs_inode_make(super_block *sb, int mode, dev_t dev) {
    inode *ino = new_inode(sb);
    if (!ino)
        return nullptr;
    ino->i_mode = (umode_t)mode;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_mapping->a_ops = &ramfs_aops;
    ino->i_mapping->backing_dev_info = &ramfs_backing_dev;
    mapping_set_gfp_mask(ino->i_mapping, GFP_HIGHUSER);
    mapping_set_unevictable(ino->i_mapping);
    ino->i_atime = ino->i_mtime = ino->i_ctime = now_time();
    // The default case takes device nodes, FIFOs and sockets; dev is used only there, so the
    // callers that make other types pass 0.
    switch (mode & S_IFMT) {
    default:
        init_special_inode(ino, (umode_t)mode, dev);
        break;
    case S_IFREG:
        ino->i_op = &ramfs_file_inode_operations;
        ino->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        ino->i_op = &ramfs_dir_inode_operations;
        ino->i_fop = &simple_dir_operations;
        // Directories start with two links: "." and the entry in the parent.
        inc_nlink(ino);
        break;
    case S_IFLNK:
        ino->i_op = &page_symlink_inode_operations;
        break;
    }
    return ino;
}
EXPORT_KSYM(ramfs_inode_make);

enum { opt_mode, opt_err };

static const struct match_token ramfs_tokens[] = {
    { opt_mode, "mode=%o" },
    { opt_err, nullptr },
};

// strsep cuts data at each comma in place. With "mode=700,,size=5" the mode becomes 0700, the
// empty piece is skipped and size is ignored. A repeated mode takes the last value, and null data
// leaves the default.
static int ramfs_options_parse(char *data, ramfs_mount_info *opts) {
    opts->mode = RAMFS_DEFAULT_MODE;
    char *p;
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        substring_t args[MAX_OPT_ARGS];
        int token = match_token(p, ramfs_tokens, args);
        if (token == opt_mode) {
            int option;
            if (match_octal(&args[0], &option))
                return -EINVAL;
            // Only the permission, setuid, setgid and sticky bits pass: mode=40755 gives 0755, so
            // an option can't alter the S_IFDIR that ramfs_super_fill adds.
            opts->mode = (umode_t)(option & S_IALLUGO);
        } else if (!strncmp(p, "mode=", 5)) {
            // A mode that is no octal number.
            return -EINVAL;
        }
        // Every other option is ignored.
    }
    return 0;
}

extern "C" int ramfs_super_fill(super_block *sb, void *data, int silent) {
    // The options are saved for generic_show_options before parsing, because strsep overwrites the
    // commas with NULs.
    if (data)
        save_mount_options(sb, (char *)data);
    ramfs_mount_info *fsi = (ramfs_mount_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
    inode *ino = nullptr;
    int err;
    sb->s_fs_info = fsi;
    if (!fsi) {
        err = -ENOMEM;
        goto fail;
    }
    err = ramfs_options_parse((char *)data, fsi);
    if (err)
        goto fail;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;
    ino = ramfs_inode_make(sb, S_IFDIR | fsi->mode, 0);
    if (!ino) {
        err = -ENOMEM;
        goto fail;
    }
    sb->s_root = d_alloc_root(ino);
    if (!sb->s_root) {
        err = -ENOMEM;
        goto fail;
    }
    return 0;
fail:
    // Clearing s_fs_info matters because the superblock is deactivated after a failure, and its
    // kill function frees that pointer again; kfree ignores null. ino is non-null here only if
    // d_alloc_root failed, and iput ignores null too.
    kfree(fsi);
    sb->s_fs_info = nullptr;
    iput(ino);
    return err;
}

static int ramfs_mount(fs_type *type, int flags, const char *dev_name, void *data,
                       vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, ramfs_super_fill, mnt);
}

static void ramfs_kill(super_block *sb) RELEASE(sb->s_umount) {
    kfree(sb->s_fs_info);
    // Drops the references ramfs_attach took to pin dentries, which would otherwise keep the tree
    // alive, and releases s_umount.
    kill_litter_super(sb);
}

static int rootfs_test_any(super_block *s, void *data) { return 1; }

// One instance, mounted once.
static int rootfs_mount(fs_type *type, int flags, const char *dev_name, void *data,
                        vfsmount *mnt) {
    // The test accepts whatever superblock of this type exists, so sget returns that one rather
    // than adding a second. A root already present therefore means a repeated mount, which gives
    // back the reference and lock from sget and is refused.
    super_block *s = sget(type, rootfs_test_any, set_anon_super, nullptr);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);
    lock_assert_held(&s->s_umount); // as sget returned it
    if (s->s_root) {
        deactivate_locked_super(s);
        return -EINVAL;
    }
    s->s_flags = flags;
    int err = ramfs_super_fill(s, data, (flags & MS_SILENT) ? 1 : 0);
    if (err) {
        deactivate_locked_super(s);
        return err;
    }
    s->s_flags |= MS_ACTIVE;
    return simple_set_mnt(mnt, s);
}

static void rootfs_kill(super_block *sb) RELEASE(sb->s_umount) {
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

static fs_type ramfs_fs_type = {
    .name = "ramfs",
    .get_sb = ramfs_mount,
    .kill_super = ramfs_kill,
};

static fs_type rootfs_fs_type = {
    .name = "rootfs",
    .get_sb = rootfs_mount,
    .kill_super = rootfs_kill,
};

static int __init ramfs_register(void) { return register_filesystem(&ramfs_fs_type); }
device_initcall(ramfs_register);

extern "C" int __init rootfs_register(void) {
    int err = bdi_init(&ramfs_backing_dev);
    if (err)
        return err;
    err = register_filesystem(&rootfs_fs_type);
    if (err)
        bdi_destroy(&ramfs_backing_dev);
    return err;
}
