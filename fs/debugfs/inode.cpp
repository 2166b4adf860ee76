// Debugfs: one instance for all mounts, pinned by every entry made in it;
// entries live in the dentry cache and are made and removed under their
// directory's inode mutex.
#include <xumel/dcache.h>
#include <xumel/debugfs.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/fsnotify.h>
#include <xumel/init.h>
#include <xumel/kobject.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "debugfs_internal.h"

// Creates, renames and removes debugfs entries for kernel callers. Files, directories and symlinks
// all pass through debugfs_create_file, which pins the internal mount, then has
// debugfs_entry_create look the name up under the parent's mutex and debugfs_node_make attach a
// new inode. An extra dentry reference keeps the entry in memory, as no disk holds a copy. The
// removal functions unhook the dentry, drop that reference and then release a pin, so creation and
// removal share the mount pointer and its count.
#define DEBUGFS_MAGIC 0x64626720

// Null until simple_pin_fs first mounts the file system; simple_release_fs clears it again when
// the count falls to zero. Use it only while holding a pin.
static vfsmount *debugfs_internal_mount;
static int debugfs_pin_count;
static bool debugfs_ready;

// Points the path walk straight at the string kept in i_private. The null return means there is no
// cookie to release afterwards.
static void *debugfs_link_follow(dentry *d, lookup_state *ls) {
    ls->saved_names[ls->depth] = (char *)d->d_inode->i_private;
    return nullptr;
}

static const inode_operations debugfs_link_operations = {
    .readlink = generic_readlink,
    .link_follow = debugfs_link_follow,
};

static inode *debugfs_inode_get(super_block *sb, int mode, void *data,
                                const file_operations *fops) {
    inode *ino = new_inode(sb);
    if (!ino)
        return nullptr;
    ino->i_ino = iunique(sb, 1);
    ino->i_mode = (umode_t)mode;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_kernel_time();
    ino->i_private = data;
    switch (mode & S_IFMT) {
    case S_IFREG:
        ino->i_fop = fops ? fops : &debugfs_file_operations;
        break;
    case S_IFLNK:
        ino->i_op = &debugfs_link_operations;
        ino->i_fop = fops;
        break;
    case S_IFDIR:
        ino->i_op = &simple_dir_inode_operations;
        ino->i_fop = fops ? fops : &simple_dir_operations;
        // A directory starts with two links, its name in the parent and its own "."; its ".." is
        // counted on the parent by inc_nlink in debugfs_entry_create.
        ino->i_nlink = 2;
        break;
    default:
        init_special_inode(ino, (umode_t)mode, 0);
        break;
    }
    return ino;
}

static int debugfs_node_make(inode *dir, dentry *d, int mode, void *data,
                             const file_operations *fops) {
    if (d->d_inode)
        return -EEXIST;
    inode *ino = debugfs_inode_get(dir->i_sb, mode, data, fops);
    if (!ino)
        return -EPERM;
    d_instantiate(d, ino);
    dentry_get(d); // kept in memory until removed
    return 0;
}

static int debugfs_fill_super(super_block *sb, void *data, int silent) {
    static const simple_file_desc no_files[] = { { "" } };
    return simple_fill_super(sb, DEBUGFS_MAGIC, no_files);
}

static int debugfs_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                          vfsmount *mnt) {
    return get_sb_single(type, flags, data, debugfs_fill_super, mnt);
}

// kill_litter_super drops the references that debugfs_node_make left on the dentries; without that
// they would still count as busy at unmount.
static fs_type debugfs_fs_type = {
    .name = "debugfs",
    .get_sb = debugfs_get_sb,
    .kill_super = kill_litter_super,
};

static int debugfs_entry_create(const char *name, int mode, dentry *parent, void *data,
                                const file_operations *fops, dentry **out) {
    // A null parent means the root of the internal mount, which is why the caller pins the file
    // system before coming here.
    if (!parent)
        parent = debugfs_internal_mount ? debugfs_internal_mount->mnt_sb->s_root : nullptr;
    if (!parent)
        return -EFAULT;
    inode *dir = parent->d_inode;
    mutex_guard g(&dir->i_mutex);
    dentry *d = lookup_one_len(name, parent, (int)strlen(name));
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    int err;
    // A mode without type bits, such as 0644, takes the default branch and becomes a regular file.
    // Directories keep the sticky bit but lose setuid and setgid: 02755 & 01777 gives 0755.
    switch (mode & S_IFMT) {
    case S_IFDIR:
        err = debugfs_node_make(dir, d, (mode & 01777) | S_IFDIR, data, fops);
        if (!err) {
            inc_nlink(dir);
            fsnotify_mkdir(dir, d);
        }
        break;
    case S_IFLNK:
        err = debugfs_node_make(dir, d, (mode & 07777) | S_IFLNK, data, fops);
        break;
    default:
        err = debugfs_node_make(dir, d, (mode & 07777) | S_IFREG, data, fops);
        if (!err)
            fsnotify_create(dir, d);
        break;
    }
    if (!err)
        *out = d;
    // Drops the lookup's reference only. On success the one taken in debugfs_node_make remains, so
    // the pointer in *out stays valid until the entry is removed.
    dput(d);
    return err;
}

extern "C" dentry *debugfs_create_file(const char *name, unsigned mode, dentry *parent,
                                       void *data, const file_operations *fops) {
    if (simple_pin_fs(&debugfs_fs_type, &debugfs_internal_mount, &debugfs_pin_count))
        return nullptr;
    dentry *d = nullptr;
    if (debugfs_entry_create(name, (int)mode, parent, data, fops, &d)) {
        // No entry was made, so the pin taken above has to be given back here.
        simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
        return nullptr;
    }
    return d;
}
EXPORT_KSYM_GPL(debugfs_create_file);

extern "C" dentry *debugfs_create_dir(const char *name, dentry *parent) {
    return debugfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}
EXPORT_KSYM_GPL(debugfs_create_dir);

extern "C" dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target) {
    char *link = kstrdup(target, GFP_KERNEL);
    if (!link)
        return nullptr;
    dentry *d = debugfs_create_file(name, S_IFLNK | 0777, parent, link, nullptr);
    // Ownership of the copy passes to the inode only on success; from then on debugfs_entry_remove
    // frees it.
    if (!d)
        kfree(link);
    return d;
}
EXPORT_KSYM_GPL(debugfs_create_symlink);

// Under the parent's inode mutex: 1 when the entry is gone.
static int debugfs_entry_remove(dentry *d, dentry *parent) {
    if (!d->d_inode || d_unhashed(d))
        return 0;
    int err = 0;
    // simple_rmdir and simple_unlink drop the reference held since creation. This extra one keeps
    // d valid for the d_delete that follows, and the final dput may free it.
    dentry_get(d);
    inode *dir = parent->d_inode;
    switch (d->d_inode->i_mode & S_IFMT) {
    case S_IFDIR:
        err = simple_rmdir(dir, d);
        if (!err)
            d_delete(d);
        break;
    case S_IFLNK:
        kfree(d->d_inode->i_private);
        d->d_inode->i_private = nullptr;
        [[fallthrough]];
    default:
        simple_unlink(dir, d);
        d_delete(d);
        break;
    }
    dput(d);
    return !err;
}

extern "C" void debugfs_remove(dentry *d) {
    if (!d)
        return;
    dentry *parent = d->d_parent;
    if (!parent || !parent->d_inode)
        return;
    {
        mutex_guard g(&parent->d_inode->i_mutex);
        debugfs_entry_remove(d, parent);
    }
    // Called after the guard's scope has closed, because releasing the last pin can take down the
    // mount that owns the locked inode.
    simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
}
EXPORT_KSYM_GPL(debugfs_remove);

// Read under the directory's i_mutex only, not the tree lock.
static dentry *first_child(dentry *dir) NO_THREAD_SAFETY_ANALYSIS {
    return list_empty(&dir->d_subdirs) ? nullptr
                                       : list_entry(dir->d_subdirs.next, dentry, d_child);
}

// One directory's mutex at a time; what cannot be removed is left behind.
extern "C" void debugfs_remove_recursive(dentry *d) NO_THREAD_SAFETY_ANALYSIS {
    if (!d || !d->d_parent || !d->d_parent->d_inode)
        return;
    // Walks depth first. With d holding a, and a holding f: a has children, so the walk moves into
    // a and removes f, finds a empty, climbs back to d and removes a. An empty d ends the loop,
    // and d itself goes last, under its own parent's mutex.
    dentry *parent = d;
    mutex_lock(&parent->d_inode->i_mutex);
    for (;;) {
        dentry *child = first_child(parent);
        if (!child) {
            mutex_unlock(&parent->d_inode->i_mutex);
            if (parent == d)
                break;
            parent = parent->d_parent;
            mutex_lock(&parent->d_inode->i_mutex);
            continue;
        }
        bool ended = false;
        while (child) {
            if (!list_empty(&child->d_subdirs)) {
                mutex_unlock(&parent->d_inode->i_mutex);
                parent = child;
                mutex_lock(&parent->d_inode->i_mutex);
                break;
            }
            if (debugfs_entry_remove(child, parent)) {
                simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
                // The child may be freed by now, so its list link cannot be followed; the outer
                // loop starts again from the first child.
                break;
            }
            // Still there: try its next sibling.
            if (child->d_child.next == &parent->d_subdirs) {
                mutex_unlock(&parent->d_inode->i_mutex);
                // The last sibling could not be removed either. Without this flag the outer loop
                // would begin again at the same first child and not finish; the mutex is already
                // dropped, so the exit needs no unlock.
                ended = true;
                break;
            }
            child = list_entry(child->d_child.next, dentry, d_child);
        }
        if (ended)
            break;
    }
    parent = d->d_parent;
    {
        mutex_guard g(&parent->d_inode->i_mutex);
        debugfs_entry_remove(d, parent);
    }
    simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
}
EXPORT_KSYM_GPL(debugfs_remove_recursive);

extern "C" dentry *debugfs_rename(dentry *old_dir, dentry *d, dentry *new_dir,
                                  const char *new_name) {
    // Locks both directories and returns the dentry that must not take part: moving d when it is
    // trap would put a directory inside its own subtree.
    dentry *trap = lock_rename(new_dir, old_dir);
    dentry *target = nullptr;
    const char *old_name = nullptr;
    bool ok = false;
    if (old_dir->d_inode && new_dir->d_inode && d->d_inode && d != trap && !d_mountpoint(d)) {
        target = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
        if (!IS_ERR(target) && target != trap && !target->d_inode) {
            // The old name is saved before d_move, which changes d->d_name, so that the
            // notification can still report it.
            old_name = fsnotify_oldname_init(d->d_name.name);
            if (!simple_rename(old_dir->d_inode, d, new_dir->d_inode, target)) {
                d_move(d, target);
                fsnotify_move(old_dir->d_inode, new_dir->d_inode, old_name,
                              S_ISDIR(d->d_inode->i_mode), nullptr, d);
                ok = true;
            }
            fsnotify_oldname_free(old_name);
        }
        if (!IS_ERR(target))
            dput(target);
    }
    unlock_rename(new_dir, old_dir);
    return ok ? d : nullptr;
}
EXPORT_KSYM_GPL(debugfs_rename);

extern "C" bool debugfs_initialized(void) { return debugfs_ready; }
EXPORT_KSYM_GPL(debugfs_initialized);

static kobject *debug_kobj;

static int __init debugfs_init(void) {
    // Makes the directory /sys/kernel/debug, the usual mount point, and gives it up again if
    // registration fails.
    debug_kobj = kobject_create_and_add("debug", kernel_kobj);
    if (!debug_kobj)
        return -EINVAL;
    int err = register_filesystem(&debugfs_fs_type);
    if (err) {
        kobject_put(debug_kobj);
        return err;
    }
    debugfs_ready = true;
    return 0;
}
core_initcall(debugfs_init);
