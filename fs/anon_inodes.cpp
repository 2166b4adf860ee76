// Anonymous-inode files: one inode on an internal mount of "anon_inodefs"
// shared by every file that has no name of its own, a dentry per file
// naming its kind.
#include <xumel/anon_inodes.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/init.h>
#include <xumel/libfs.h>
#include <xumel/module.h>
#include <xumel/mount.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "fs_internal.h"

// Gives callers open files and descriptors that have no path behind them, built from a name, a
// table of operations and a private pointer. Boot code registers the pseudo file system, mounts it
// and makes the inode, in that order, because each step uses the one before. The mount and the
// inode stay in these two statics. Each request then wraps a new dentry and file around that
// inode, and the descriptor variant adds a number reserved beforehand.
static vfsmount *anon_inode_mnt;
static inode *anon_inode_inode;

// Returns 0, meaning the page was not newly dirtied, and does no accounting, since there is no
// storage to write back to.
static int anon_page_dirty_noop(page *p) { return 0; }

static const address_space_ops anon_aops = {
    .set_page_dirty = anon_page_dirty_noop,
};

// Sets again the flag that anon_inode_getfile cleared, so that dput treats the dentry as off the
// hash and frees it instead of caching it.
static int anon_dentry_delete(dentry *d) {
    d->d_flags |= DCACHE_UNHASHED;
    return 0;
}

// "anon_inode:[kind]", as the descriptor links of /proc show it.
static char *anon_dname_format(dentry *d, char *buf, int buflen) {
    return dentry_name_format(d, buf, buflen, "anon_inode:%s", (const char *)d->d_name.name);
}

static const dentry_ops anon_dentry_ops = {
    .delete_op = anon_dentry_delete,
    .synthetic_name = anon_dname_format,
};

// The shared inode has no behaviour of its own; each file gets the caller's table through
// alloc_file.
static const file_operations anon_empty_fops = {};

extern "C" file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv,
                                    int flags) {
    if (IS_ERR(anon_inode_inode))
        return (file *)ERR_PTR(-ENODEV);
    // Pins the module that holds fops before anything else is built. Failures from here on leave
    // through err_module, which drops the reference; success keeps it.
    if (fops->owner && !try_module_get(fops->owner))
        return (file *)ERR_PTR(-ENOENT);
    // The hash can stay 0 because the dentry is never looked up by name.
    hashed_name qname = { 0, (u32)strlen(name), (const unsigned char *)name };
    dentry *d = d_alloc(anon_inode_mnt->mnt_sb->s_root, &qname);
    file *f;
    if (!d) {
        f = (file *)ERR_PTR(-ENOMEM);
        goto err_module;
    }
    // The inode is never freed: a plain reference.
    atomic_inc(&anon_inode_inode->i_count);
    d->d_op = &anon_dentry_ops;
    // Never hashed, yet not unhashed: the last reference frees it through
    // its delete operation.
    d->d_flags &= ~DCACHE_UNHASHED;
    d_instantiate(d, anon_inode_inode);
    f = alloc_file(anon_inode_mnt, d, file_can_read | file_can_write, fops);
    if (!f) {
        // The dentry has owned the inode reference since d_instantiate, so this one put gives back
        // both.
        dput(d);
        f = (file *)ERR_PTR(-ENFILE);
        goto err_module;
    }
    f->f_mapping = anon_inode_inode->i_mapping;
    f->f_pos = 0;
    // Of the caller's flags only O_NONBLOCK reaches the file: O_NONBLOCK | O_CLOEXEC gives O_RDWR
    // | O_NONBLOCK. Close-on-exec belongs to the descriptor and is handled in anon_inode_getfd.
    f->f_flags = O_RDWR | (flags & O_NONBLOCK);
    f->f_version = 0;
    f->private_data = priv;
    return f;
err_module:
    module_put(fops->owner);
    return f;
}
EXPORT_KSYM_GPL(anon_inode_getfile);

extern "C" int anon_inode_getfd(const char *name, const file_operations *fops, void *priv,
                                int flags) {
    int fd = fd_alloc_from(0, flags & O_CLOEXEC);
    if (fd < 0)
        return fd;
    file *f = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    // Comes last because other threads can use the descriptor from here on; until now
    // put_unused_fd could still take the number back.
    fd_install((unsigned)fd, f);
    return fd;
}
EXPORT_KSYM_GPL(anon_inode_getfd);

static int anon_inodefs_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                               vfsmount *mnt) {
    return get_sb_pseudo(type, "anon_inode:", nullptr, ANON_INODE_FS_MAGIC, mnt);
}

static fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .get_sb = anon_inodefs_get_sb,
    .kill_super = kill_anon_super,
};

static inode *anon_inode_make(void) {
    inode *ino = new_inode(anon_inode_mnt->mnt_sb);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    ino->i_fop = &anon_empty_fops;
    ino->i_mapping->a_ops = &anon_aops;
    // Dirty from the start: writeback never takes it up.
    ino->i_state = I_DIRTY;
    ino->i_mode = S_IRUSR | S_IWUSR;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
    return ino;
}

static int __init anon_inode_init(void) {
    int error = register_filesystem(&anon_inode_fs_type);
    if (error)
        goto err_exit;
    anon_inode_mnt = kern_mount_data(&anon_inode_fs_type, nullptr);
    if (IS_ERR(anon_inode_mnt)) {
        error = (int)PTR_ERR(anon_inode_mnt);
        goto err_unregister;
    }
    anon_inode_inode = anon_inode_make();
    if (IS_ERR(anon_inode_inode)) {
        error = (int)PTR_ERR(anon_inode_inode);
        goto err_mntput;
    }
    return 0;
// The labels undo the setup in reverse, each failure entering at the last step that succeeded,
// before the panic stops the boot.
err_mntput:
    mntput(anon_inode_mnt);
err_unregister:
    unregister_filesystem(&anon_inode_fs_type);
err_exit:
    panic(KERN_ERR "anon_inode_init() failed (%d)\n", error);
    return error;
}
fs_initcall(anon_inode_init);
