// Extended attributes: the twelve system calls, the name-space rules of
// who may touch which names, the checked calls into an inode's attribute
// operations, and the generic operations that dispatch by name prefix to
// the handlers of the super block.
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/namei.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/xattr.h>

#include "fs_internal.h"

// Each system call passes a lambda to xattr_at_path or xattr_at_fd, which pins the target, takes
// write access to the mount when asked and runs the lambda on the dentry. The *_common bodies move
// names and values between user and kernel memory, so the vfs_ functions below them see only
// kernel buffers. Those check the name, then call the inode's operation; set and remove hold
// i_mutex around that call, while get and list take no lock here. The generic_ functions take the
// same arguments as the inode operations and pick a handler from the super block's null-terminated
// s_xattr array.
static bool has_prefix(const char *name, const char *prefix) {
    return !strncmp(name, prefix, strlen(prefix));
}

// Returns 0 or a negative errno; the order of the tests matters, as the first name space that
// matches may settle the answer before the inode's mode bits are looked at.
static int xattr_name_permission(inode *ino, const char *name, int mask) {
    // Tested before any prefix, so an immutable or append-only inode refuses writes in every name
    // space, security and system included.
    if ((mask & PERM_WRITE) && (IS_IMMUTABLE(ino) || IS_APPEND(ino)))
        return -EPERM;
    // The file system or the capability hooks decide.
    if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX))
        return 0;
    // Reads need the privilege as well as writes, and the mode bits are not consulted for these
    // names.
    if (has_prefix(name, XATTR_TRUSTED_PREFIX))
        return capable(PRIV_ADMIN) ? 0 : -EPERM;
    // User attributes exist only on regular files and directories; a symlink or a device node gets
    // -EPERM for reads too.
    if (has_prefix(name, XATTR_USER_PREFIX)) {
        if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
            return -EPERM;
        // In a sticky directory, write permission alone is not enough to change user attributes:
        // the caller must own the directory or have the matching capability.
        if (S_ISDIR(ino->i_mode) && (ino->i_mode & S_ISVTX) && (mask & PERM_WRITE) &&
            !inode_owner_or_capable(ino))
            return -EPERM;
    }
    // Reached by user names that passed the tests above and by names with none of the four
    // prefixes.
    return inode_permission(ino, mask);
}

extern "C" int vfs_setxattr(dentry *d, const char *name, const void *value, size_t size,
                            int flags) {
    inode *ino = d->d_inode;
    int err = xattr_name_permission(ino, name, PERM_WRITE);
    if (err)
        return err;
    // Held until return, so the capability check, the change and the notification form one step
    // with respect to other holders of i_mutex.
    mutex_guard g(&ino->i_mutex);
    err = cap_setxattr_check(d, name, value, size, flags);
    if (err)
        return err;
    if (!ino->i_op->xattr_set)
        return -EOPNOTSUPP;
    err = ino->i_op->xattr_set(d, name, value, size, flags);
    // Watchers are told only of a change that succeeded.
    if (!err)
        fsnotify_xattr(d);
    return err;
}
EXPORT_KSYM_GPL(vfs_setxattr);

extern "C" ssize_t xattr_getsecurity(inode *ino, const char *name, void *value, size_t size) {
    return -EOPNOTSUPP;
}
EXPORT_KSYM_GPL(xattr_getsecurity);

extern "C" ssize_t vfs_getxattr(dentry *d, const char *name, void *value, size_t size) {
    inode *ino = d->d_inode;
    int err = xattr_name_permission(ino, name, PERM_READ);
    if (err)
        return err;
    if (!ino->i_op->xattr_get)
        return -EOPNOTSUPP;
    return ino->i_op->xattr_get(d, name, value, size);
}
EXPORT_KSYM_GPL(vfs_getxattr);

extern "C" ssize_t vfs_listxattr(dentry *d, char *list, size_t size) {
    inode *ino = d->d_inode;
    return ino->i_op->xattr_list ? ino->i_op->xattr_list(d, list, size) : 0;
}
EXPORT_KSYM_GPL(vfs_listxattr);

extern "C" int vfs_removexattr(dentry *d, const char *name) {
    inode *ino = d->d_inode;
    // Tested before permission here, whereas vfs_setxattr tests permission first: on an immutable
    // inode with neither operation, a remove gives -EOPNOTSUPP and a set gives -EPERM.
    if (!ino->i_op->xattr_remove)
        return -EOPNOTSUPP;
    int err = xattr_name_permission(ino, name, PERM_WRITE);
    if (!err)
        err = cap_removexattr_check(d, name);
    if (err)
        return err;
    mutex_guard g(&ino->i_mutex);
    err = ino->i_op->xattr_remove(d, name);
    if (!err)
        fsnotify_xattr(d);
    return err;
}
EXPORT_KSYM_GPL(vfs_removexattr);

// The bodies of the system calls, on the target's dentry.

// The user's name into a buffer of XATTR_NAME_MAX + 1 bytes.
static long xattr_name_copy(char *kname, const char *uname) {
    long n = strncpy_from_user(kname, uname, XATTR_NAME_MAX + 1);
    if (n < 0)
        return n;
    // The count excludes the terminator, so XATTR_NAME_MAX + 1 means that no zero was found and
    // kname is unterminated. A name of exactly XATTR_NAME_MAX characters still fits; an empty one
    // is refused.
    return n == 0 || n == XATTR_NAME_MAX + 1 ? -ERANGE : 0;
}

static long setxattr_common(dentry *d, const char *uname, const void *uvalue, size_t size,
                            int flags) {
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    char kname[XATTR_NAME_MAX + 1];
    long err = xattr_name_copy(kname, uname);
    if (err)
        return err;
    void *kvalue = nullptr;
    // With size 0 nothing is allocated or read from the user, and kvalue goes down as null.
    if (size) {
        if (size > XATTR_SIZE_MAX)
            return -E2BIG;
        kvalue = kmalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
        if (copy_from_user(kvalue, uvalue, size)) {
            kfree(kvalue);
            return -EFAULT;
        }
    }
    err = vfs_setxattr(d, kname, kvalue, size, flags);
    // Freed on success and failure alike, so an operation that keeps the value must copy it. For
    // an empty value this is kfree of null, which does nothing.
    kfree(kvalue);
    return err;
}

// Copies a get's or a list's result out of a zero-filled kernel buffer of
// the user's size (at most limit): a handler that reports more than it
// wrote leaks no kernel memory, nor one that reports more than the room.
template <typename Op>
static long xattr_read_out(void *ubuf, size_t size, size_t limit, Op op) {
    void *kbuf = nullptr;
    // A size of 0 asks for the length needed: op runs with a null buffer and its result is
    // returned with nothing copied out.
    if (size) {
        if (size > limit)
            size = limit;
        kbuf = kzalloc(size, GFP_KERNEL);
        if (!kbuf)
            return -ENOMEM;
    }
    long err = op(kbuf, size);
    if (err > 0 && size) {
        // With size 100, a result of 20 copies 20 bytes; a result of 150 copies only the 100 that
        // kbuf holds.
        if (copy_to_user(ubuf, kbuf, min((size_t)err, size)))
            err = -EFAULT;
    } else if (err == -ERANGE && size >= limit) {
        // size was cut to limit above, so here the user already offered the largest buffer
        // allowed. -ERANGE would invite a retry with a larger one, which could not help.
        err = -E2BIG;
    }
    kfree(kbuf);
    return err;
}

static long getxattr_common(dentry *d, const char *uname, void *uvalue, size_t size) {
    char kname[XATTR_NAME_MAX + 1];
    long err = xattr_name_copy(kname, uname);
    if (err)
        return err;
    return xattr_read_out(uvalue, size, XATTR_SIZE_MAX, [&](void *kvalue, size_t n) {
        return (long)vfs_getxattr(d, kname, kvalue, n);
    });
}

static long listxattr_common(dentry *d, char *ulist, size_t size) {
    return xattr_read_out(ulist, size, XATTR_LIST_MAX, [&](void *klist, size_t n) {
        return (long)vfs_listxattr(d, (char *)klist, n);
    });
}

static long removexattr_common(dentry *d, const char *uname) {
    char kname[XATTR_NAME_MAX + 1];
    long err = xattr_name_copy(kname, uname);
    return err ? err : vfs_removexattr(d, kname);
}

// The targets: a path, followed at its end or not, or a descriptor; set
// and remove run inside a write on the mount.
template <typename F> static long xattr_at_path(const char *pathname, u32 walk, bool write, F fn) {
    path p;
    long err = user_path_at(AT_FDCWD, pathname, walk, &p);
    if (err)
        return err;
    // The matching drop runs only if this succeeded, whatever fn returned, and comes before
    // path_put because it still uses p.mnt.
    if (write)
        err = mnt_want_write(p.mnt);
    if (!err) {
        err = fn(p.dentry);
        if (write)
            mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return err;
}

template <typename F> static long xattr_at_fd(int fd, bool write, F fn) {
    // The reference keeps the file, and with it the dentry and mount used below, in place until
    // fput, even if another thread closes the descriptor.
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    long err = write ? mnt_want_write_file(f) : 0;
    if (!err) {
        err = fn(f->f_path.dentry);
        if (write)
            mnt_drop_write(f->f_path.mnt);
    }
    fput(f);
    return err;
}

extern "C" long sys_setxattr(const char *pathname, const char *name, const void *value,
                             size_t size, int flags) {
    // The lambda may capture the arguments by reference because it is called before xattr_at_path
    // returns and is not stored.
    return xattr_at_path(pathname, WALK_FOLLOW, true,
                         [&](dentry *d) { return setxattr_common(d, name, value, size, flags); });
}

extern "C" long sys_lsetxattr(const char *pathname, const char *name, const void *value,
                              size_t size, int flags) {
    // Walk flags of 0 leave a final symlink unfollowed, so the link itself is the target; a user
    // attribute on it is then refused by xattr_name_permission.
    return xattr_at_path(pathname, 0, true,
                         [&](dentry *d) { return setxattr_common(d, name, value, size, flags); });
}

extern "C" long sys_fsetxattr(int fd, const char *name, const void *value, size_t size,
                              int flags) {
    return xattr_at_fd(fd, true,
                       [&](dentry *d) { return setxattr_common(d, name, value, size, flags); });
}

extern "C" long sys_getxattr(const char *pathname, const char *name, void *value, size_t size) {
    return xattr_at_path(pathname, WALK_FOLLOW, false,
                         [&](dentry *d) { return getxattr_common(d, name, value, size); });
}

extern "C" long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size) {
    return xattr_at_path(pathname, 0, false,
                         [&](dentry *d) { return getxattr_common(d, name, value, size); });
}

extern "C" long sys_fgetxattr(int fd, const char *name, void *value, size_t size) {
    return xattr_at_fd(fd, false, [&](dentry *d) { return getxattr_common(d, name, value, size); });
}

extern "C" long sys_listxattr(const char *pathname, char *list, size_t size) {
    return xattr_at_path(pathname, WALK_FOLLOW, false,
                         [&](dentry *d) { return listxattr_common(d, list, size); });
}

extern "C" long sys_llistxattr(const char *pathname, char *list, size_t size) {
    return xattr_at_path(pathname, 0, false,
                         [&](dentry *d) { return listxattr_common(d, list, size); });
}

extern "C" long sys_flistxattr(int fd, char *list, size_t size) {
    return xattr_at_fd(fd, false, [&](dentry *d) { return listxattr_common(d, list, size); });
}

extern "C" long sys_removexattr(const char *pathname, const char *name) {
    return xattr_at_path(pathname, WALK_FOLLOW, true,
                         [&](dentry *d) { return removexattr_common(d, name); });
}

extern "C" long sys_lremovexattr(const char *pathname, const char *name) {
    return xattr_at_path(pathname, 0, true, [&](dentry *d) { return removexattr_common(d, name); });
}

extern "C" long sys_fremovexattr(int fd, const char *name) {
    return xattr_at_fd(fd, true, [&](dentry *d) { return removexattr_common(d, name); });
}

// The generic operations over the super block's handlers.

// The first handler whose prefix begins name; name is left after it.
static const xattr_prefix_handler *xattr_resolve_name(const dentry *d, const char **name) {
    const xattr_prefix_handler *const *h = d->d_sb->s_xattr;
    if (!*name || !h)
        return nullptr;
    for (; *h; h++) {
        // The first match wins, so a handler with a longer prefix must stand before one whose
        // prefix begins it. For the prefix "user.", the name "user.foo" is left as "foo"; without
        // a match, name is unchanged.
        if (has_prefix(*name, (*h)->prefix)) {
            *name += strlen((*h)->prefix);
            return *h;
        }
    }
    return nullptr;
}

extern "C" ssize_t generic_getxattr(dentry *d, const char *name, void *buffer, size_t size) {
    const xattr_prefix_handler *h = xattr_resolve_name(d, &name);
    return h ? h->get(d->d_inode, name, buffer, size) : -EOPNOTSUPP;
}
EXPORT_KSYM(generic_getxattr);

extern "C" ssize_t generic_listxattr(dentry *d, char *buffer, size_t buffer_size) {
    const xattr_prefix_handler *const *h = d->d_sb->s_xattr;
    if (!h)
        return 0;
    size_t total = 0;
    for (; *h; h++) {
        if (!buffer) {
            // Without a buffer the handlers only report their lengths, and the sum tells the
            // caller how much room to bring.
            total += (*h)->list(d->d_inode, nullptr, 0, nullptr, 0);
            continue;
        }
        // Each handler writes after the previous one's output. With buffer_size 50 and 20 bytes
        // used, the next is offered 30; if it reports 35, the whole list fails with -ERANGE. A
        // negative result, held unsigned, is huge and ends the same way.
        size_t n = (*h)->list(d->d_inode, buffer + total, buffer_size - total, nullptr, 0);
        if (n > buffer_size - total)
            return -ERANGE;
        total += n;
    }
    return (ssize_t)total;
}
EXPORT_KSYM(generic_listxattr);

extern "C" int generic_setxattr(dentry *d, const char *name, const void *value, size_t size,
                                int flags) {
    // An empty value is stored, not a removal.
    if (!size)
        value = "";
    // Only the local copy of name moves, so the handler gets the part after its prefix and the
    // caller's pointer stays put.
    const xattr_prefix_handler *h = xattr_resolve_name(d, &name);
    return h ? h->set(d->d_inode, name, value, size, flags) : -EOPNOTSUPP;
}
EXPORT_KSYM(generic_setxattr);

extern "C" int generic_removexattr(dentry *d, const char *name) {
    const xattr_prefix_handler *h = xattr_resolve_name(d, &name);
    // Handlers have no remove call: a null value means removal, which is why generic_setxattr
    // replaces the pointer of an empty value with a non-null one. XATTR_REPLACE asks that the
    // attribute already exist.
    return h ? h->set(d->d_inode, name, nullptr, 0, XATTR_REPLACE) : -EOPNOTSUPP;
}
EXPORT_KSYM(generic_removexattr);
