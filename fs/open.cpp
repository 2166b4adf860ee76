// Opening files and the calls on their attributes: the routine that makes
// an open file of a looked-up dentry, open, creat and openat, truncation
// and pre-allocation, mode and owner changes, access checks with the real
// ids, the working and root directories, file-system statistics and
// vhangup.
#include <xumel/backing-dev.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/fsnotify.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <xumel/tty.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

// Statistics.

extern "C" int vfs_statfs(dentry *d, kstatfs *buf) {
    if (!d)
        return -ENODEV;
    // A file system without the operation gives -ENOSYS, which callers pass on unchanged.
    if (!d->d_sb->s_op->statfs)
        return -ENOSYS;
    // Cleared first, so a field the file system does not fill reads as zero; the f_frsize test
    // below depends on it.
    memset(buf, 0, sizeof(*buf));
    int retval = d->d_sb->s_op->statfs(d, buf);
    // A file system that reports only a block size of 4096 gets a fragment size of 4096 as well.
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}
EXPORT_KSYM(vfs_statfs);

// The statfs user record: every field 32 bits.
struct statfs32 {
    u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    u32 f_fsid[2];
    u32 f_namelen, f_frsize;
    u32 f_spare[5];
};
// The fields make 7 + 2 + 2 + 5 = 16 words of 4 bytes, so 64 in all, with no padding. User
// programs rely on this layout.
static_assert(sizeof(statfs32) == 64);

static int statfs_fill32(const kstatfs *st, statfs32 *buf) {
    // One shift tests all three counts: if any is 2^32 or more, a bit survives in the OR. A count
    // of 0x100000000 leaves 1 and is refused rather than cut to 0.
    if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32)
        return -EOVERFLOW;
    // Sizes must also be positive when read as signed 32-bit values, so 0x80000000 is refused.
    if ((s32)st->f_bsize < 0 || (s32)st->f_frsize < 0)
        return -EOVERFLOW;
    // -1 (unknown) fits.
    if ((st->f_files != ~0ULL && (st->f_files >> 32)) ||
        (st->f_ffree != ~0ULL && (st->f_ffree >> 32)))
        return -EOVERFLOW;
    // The record is built on the caller's stack and copied out whole, so f_spare must be zeroed to
    // keep old stack contents from reaching the user.
    memset(buf, 0, sizeof(*buf));
    buf->f_type = st->f_type;
    buf->f_bsize = st->f_bsize;
    buf->f_blocks = (u32)st->f_blocks;
    buf->f_bfree = (u32)st->f_bfree;
    buf->f_bavail = (u32)st->f_bavail;
    // An unknown count of 64 one bits is cut to 0xffffffff here, which is still -1 to a 32-bit
    // reader.
    buf->f_files = (u32)st->f_files;
    buf->f_ffree = (u32)st->f_ffree;
    buf->f_fsid[0] = st->f_fsid[0];
    buf->f_fsid[1] = st->f_fsid[1];
    buf->f_namelen = st->f_namelen;
    buf->f_frsize = st->f_frsize;
    return 0;
}

static long statfs_copy32(dentry *d, statfs32 *ubuf) {
    kstatfs st;
    statfs32 buf;
    int err = vfs_statfs(d, &st);
    // Each step runs only if the one before succeeded, so the user's buffer is not touched when
    // the query or the conversion fails.
    if (!err)
        err = statfs_fill32(&st, &buf);
    if (!err && copy_to_user(ubuf, &buf, sizeof(buf)))
        err = -EFAULT;
    return err;
}

static long statfs_copy64(dentry *d, kstatfs *ubuf) {
    kstatfs st;
    int err = vfs_statfs(d, &st);
    // The kernel's own structure is the user record here, so there is no narrowing and no overflow
    // case.
    if (!err && copy_to_user(ubuf, &st, sizeof(st)))
        err = -EFAULT;
    return err;
}

extern "C" long sys_statfs(const char *pathname, void *buf) {
    path p;
    int err = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW, &p);
    if (err)
        return err;
    long ret = statfs_copy32(p.dentry, (statfs32 *)buf);
    path_put(&p);
    return ret;
}

extern "C" long sys_statfs64(const char *pathname, size_t sz, void *buf) {
    // The caller states the size of its record; any other size means a different layout and is
    // refused before the path is looked up.
    if (sz != sizeof(kstatfs))
        return -EINVAL;
    path p;
    int err = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW, &p);
    if (err)
        return err;
    long ret = statfs_copy64(p.dentry, (kstatfs *)buf);
    path_put(&p);
    return ret;
}

extern "C" long sys_fstatfs(unsigned int fd, void *buf) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    // The reference from fget keeps the dentry in place during the query, even if another thread
    // closes the descriptor.
    long ret = statfs_copy32(f->f_path.dentry, (statfs32 *)buf);
    fput(f);
    return ret;
}

extern "C" long sys_fstatfs64(unsigned int fd, size_t sz, void *buf) {
    if (sz != sizeof(kstatfs))
        return -EINVAL;
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    long ret = statfs_copy64(f->f_path.dentry, (kstatfs *)buf);
    fput(f);
    return ret;
}

// Truncation and pre-allocation.

extern "C" int dentry_truncate(dentry *d, loff_t length, u32 time_attrs, file *filp) {
    if (length < 0)
        return -EINVAL;
    attr_change newattrs;
    // Only the fields named in ia_valid are set; the rest of newattrs is left uninitialised and
    // must not be read.
    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }
    // The set-id bits to clear go into the same change as the new size, so the two are applied
    // under one hold of i_mutex.
    int kill = should_remove_suid(d);
    if (kill)
        newattrs.ia_valid |= (u32)kill | ATTR_FORCE;
    inode *ino = d->d_inode;
    mutex_lock(&ino->i_mutex);
    int err = notify_change(d, &newattrs);
    mutex_unlock(&ino->i_mutex);
    return err;
}
EXPORT_KSYM(dentry_truncate);

// The region between the old and the new size must be free of mandatory
// locks.
static int truncate_lock_check(inode *ino, file *filp, loff_t length) {
    if (!mandatory_locking_on(ino))
        return 0;
    loff_t size = i_size_read(ino);
    // The region starts at the smaller size and spans the difference. Cutting 1000 bytes to 400
    // checks 600 bytes from 400, and so does growing 400 to 1000.
    loff_t from = size < length ? size : length;
    loff_t count = size < length ? length - size : size - length;
    return locks_mandatory_area(FLOCK_VERIFY_WRITE, ino, filp, from, (size_t)count);
}

static long path_truncate(const char *pathname, loff_t length) {
    if (length < 0)
        return -EINVAL;
    path p;
    int err = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW, &p);
    if (err)
        return err;
    inode *ino = p.dentry->d_inode;
    // A directory gets its own error; other non-regular files, such as devices and pipes, get
    // -EINVAL.
    err = -EISDIR;
    if (S_ISDIR(ino->i_mode))
        goto put;
    err = -EINVAL;
    if (!S_ISREG(ino->i_mode))
        goto put;
    // Write access to the mount is held from here until the drop label, so the mount stays
    // writable through the whole change.
    err = mnt_want_write(p.mnt);
    if (err)
        goto put;
    err = inode_permission(ino, PERM_WRITE);
    if (err)
        goto drop;
    err = -EPERM;
    // An append-only file may not be cut even by those with write permission.
    if (IS_APPEND(ino))
        goto drop;
    // Counts this call as a writer of the inode until the truncation is over; the labels below
    // undo the steps in reverse order.
    err = get_write_access(ino);
    if (err)
        goto drop;
    // Lease holders are dealt with before the lock check and the change, and a failure here skips
    // both.
    err = break_lease(ino, file_can_write);
    if (!err)
        err = truncate_lock_check(ino, nullptr, length);
    if (!err)
        err = dentry_truncate(p.dentry, length, 0, nullptr);
    put_write_access(ino);
drop:
    mnt_drop_write(p.mnt);
put:
    path_put(&p);
    return err;
}

extern "C" long sys_truncate(const char *pathname, long length) {
    return path_truncate(pathname, length);
}

extern "C" long sys_truncate64(const char *pathname, loff_t length) {
    return path_truncate(pathname, length);
}

static long fd_truncate(unsigned int fd, loff_t length, int small) {
    if (length < 0)
        return -EINVAL;
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    // small applies the size limit for callers of the old interface; a file opened with
    // O_LARGEFILE is exempt from it.
    if (f->f_flags & O_LARGEFILE)
        small = 0;
    dentry *d = f->f_path.dentry;
    inode *ino = d->d_inode;
    long err = -EINVAL;
    // The right to write was settled at open, so f_mode is tested in place of inode_permission.
    // The open file also already holds the write access that path_truncate has to take for itself.
    if (!S_ISREG(ino->i_mode) || !(f->f_mode & file_can_write))
        goto out;
    if (small && length > MAX_NON_LFS)
        goto out;
    err = -EPERM;
    if (IS_APPEND(ino))
        goto out;
    err = truncate_lock_check(ino, f, length);
    // Unlike truncation by path, this asks for both time stamps explicitly and passes the file
    // along.
    if (!err)
        err = dentry_truncate(d, length, ATTR_MTIME | ATTR_CTIME, f);
out:
    fput(f);
    return err;
}

extern "C" long sys_ftruncate(unsigned int fd, unsigned long length) {
    return fd_truncate(fd, (loff_t)length, 1);
}

extern "C" long sys_ftruncate64(unsigned int fd, loff_t length) {
    return fd_truncate(fd, length, 0);
}

extern "C" int file_allocate_range(file *f, int mode, loff_t offset, loff_t len) {
    // A zero length is an error here, not a request to do nothing.
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~FALLOC_FL_KEEP_SIZE)
        return -EOPNOTSUPP;
    if (!(f->f_mode & file_can_write))
        return -EBADF;
    inode *ino = file_inode(f);
    if (S_ISFIFO(ino->i_mode))
        return -ESPIPE;
    // Directories pass this test, so whether they can be allocated to is left to the file system's
    // operation.
    if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
        return -ENODEV;
    loff_t max = ino->i_sb->s_maxbytes;
    // Written as a subtraction because offset + len could overflow. With a maximum of 1000 and
    // offset 900, 100 bytes fit and 101 give -EFBIG; the first test keeps the difference from
    // going negative.
    if (offset > max || len > max - offset)
        return -EFBIG;
    if (!ino->i_op->fallocate)
        return -EOPNOTSUPP;
    return (int)ino->i_op->fallocate(ino, mode, offset, len);
}
EXPORT_KSYM(file_allocate_range);

extern "C" long sys_fallocate(int fd, int mode, loff_t offset, loff_t len) {
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    long ret = file_allocate_range(f, mode, offset, len);
    fput(f);
    return ret;
}

// Mode and owner.

static int chmod_common(dentry *d, unsigned mode) {
    inode *ino = d->d_inode;
    // Taken before i_mode is read, so the bits merged below cannot go stale before notify_change
    // stores them.
    mutex_lock(&ino->i_mutex);
    // All ones stands for the present mode, so the call then changes no permission bit but still
    // asks for a new ctime.
    if (mode == ~0u)
        mode = ino->i_mode;
    attr_change newattrs;
    // Only the permission and set-id bits come from the caller; the file type stays. A regular
    // file of mode 0100644 given 0755 becomes 0100755.
    newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (ino->i_mode & ~S_IALLUGO));
    newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
    int err = notify_change(d, &newattrs);
    mutex_unlock(&ino->i_mutex);
    return err;
}

extern "C" long sys_fchmodat(int dfd, const char *filename, unsigned mode) {
    path p;
    int err = user_path_at(dfd, filename, WALK_FOLLOW, &p);
    if (err)
        return err;
    // A read-only mount fails here, before the inode is touched; the drop is paired with success
    // only.
    err = mnt_want_write(p.mnt);
    if (!err) {
        err = chmod_common(p.dentry, mode);
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return err;
}

extern "C" long sys_chmod(const char *filename, unsigned mode) {
    return sys_fchmodat(AT_FDCWD, filename, mode);
}

extern "C" long sys_fchmod(unsigned int fd, unsigned mode) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    int err = mnt_want_write_file(f);
    if (!err) {
        err = chmod_common(f->f_path.dentry, mode);
        mnt_drop_write(f->f_path.mnt);
    }
    fput(f);
    return err;
}

static int chown_common(dentry *d, uid_t user, gid_t group) {
    inode *ino = d->d_inode;
    attr_change newattrs;
    newattrs.ia_valid = ATTR_CTIME;
    // An id of -1 means leave it alone, so its flag stays off. With both at -1 the change still
    // carries ctime and, for a non-directory, the kill flags.
    if (user != (uid_t)-1) {
        newattrs.ia_valid |= ATTR_UID;
        newattrs.ia_uid = user;
    }
    if (group != (gid_t)-1) {
        newattrs.ia_valid |= ATTR_GID;
        newattrs.ia_gid = group;
    }
    // A new owner must not inherit a program that runs with set ids or file privileges.
    // Directories are left out, since set-gid there governs the group of new entries.
    if (!S_ISDIR(ino->i_mode))
        newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
    mutex_lock(&ino->i_mutex);
    int err = notify_change(d, &newattrs);
    mutex_unlock(&ino->i_mutex);
    return err;
}

static long chown_path(int dfd, const char *filename, uid_t user, gid_t group, u32 wflags) {
    path p;
    int err = user_path_at(dfd, filename, wflags, &p);
    if (err)
        return err;
    err = mnt_want_write(p.mnt);
    if (!err) {
        err = chown_common(p.dentry, user, group);
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return err;
}

extern "C" long sys_chown(const char *filename, uid_t user, gid_t group) {
    return chown_path(AT_FDCWD, filename, user, group, WALK_FOLLOW);
}

extern "C" long sys_lchown(const char *filename, uid_t user, gid_t group) {
    // Without WALK_FOLLOW a final symbolic link is itself the target.
    return chown_path(AT_FDCWD, filename, user, group, 0);
}

extern "C" long sys_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag) {
    // Unknown flags are refused rather than ignored, so a caller can tell that they are not
    // supported.
    if (flag & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;
    return chown_path(dfd, filename, user, group,
                      (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW);
}

extern "C" long sys_fchown(unsigned int fd, uid_t user, gid_t group) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    int err = mnt_want_write_file(f);
    if (!err) {
        err = chown_common(f->f_path.dentry, user, group);
        mnt_drop_write(f->f_path.mnt);
    }
    fput(f);
    return err;
}

// Access with the real ids.

extern "C" long sys_faccessat(int dfd, const char *filename, int mode) {
    // The low three bits are read, write and execute; 0 is allowed and asks for no permission on a
    // file that is found.
    if (mode & ~7)
        return -EINVAL;
    cred *override = prepare_creds();
    if (!override)
        return -ENOMEM;
    // File checks go by the fs ids, so the real ids are put there in a private copy, and the
    // task's own credentials are not edited.
    override->fsuid = override->uid;
    override->fsgid = override->gid;
    // Capabilities must follow the real user as well. A set-uid root program started by user 1000
    // is checked with none, while real root gets its full permitted set.
    if (!(override->securebits & SECURE_NO_SETUID_FIXUP)) {
        if (override->uid)
            override->cap_effective = kernel_cap_t{};
        else
            override->cap_effective = override->cap_permitted;
    }
    // In force before the lookup, so searching the directories on the way is also judged by the
    // real ids.
    const cred *old = override_creds(override);

    path p;
    long res = user_path_at(dfd, filename, WALK_FOLLOW, &p);
    if (!res) {
        inode *ino = p.dentry->d_inode;
        // Execute permission bits are not enough on a noexec mount; directories are exempt, as
        // execute means search there.
        if ((mode & PERM_EXEC) && S_ISREG(ino->i_mode) && (p.mnt->mnt_flags & MNT_NOEXEC)) {
            res = -EACCES;
        } else {
            res = inode_permission(ino, mode | PERM_ACCESS);
            // Written through a read-only mount.
            if (!res && (mode & PERM_WRITE) && !special_file(ino->i_mode) &&
                __mnt_is_readonly(p.mnt))
                res = -EROFS;
        }
        path_put(&p);
    }
    // The old credentials go back before the put, since until then the task is running on the
    // copy.
    revert_creds(old);
    put_cred(override);
    return res;
}

extern "C" long sys_access(const char *filename, int mode) {
    return sys_faccessat(AT_FDCWD, filename, mode);
}

// The working and root directories.

static int chdir_lookup(const char *filename, path *p) {
    int err = user_path_at(AT_FDCWD, filename, WALK_FOLLOW | WALK_DIRECTORY, p);
    if (err)
        return err;
    // Entering a directory needs search permission on the directory itself, beyond what the walk
    // to it needed.
    err = inode_permission(p->dentry->d_inode, PERM_EXEC | PERM_ACCESS);
    // On success the caller owns the path's references; on failure they are dropped here and the
    // caller must not put them.
    if (err)
        path_put(p);
    return err;
}

extern "C" long sys_chdir(const char *filename) {
    path p;
    int err = chdir_lookup(filename, &p);
    if (err)
        return err;
    fs_struct_set_pwd(current->fs, &p);
    path_put(&p);
    return 0;
}

extern "C" long sys_fchdir(unsigned int fd) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    inode *ino = f->f_path.dentry->d_inode;
    int err = -ENOTDIR;
    // There is no path walk to insist on a directory here, so the type is tested by hand.
    if (dir_can_lookup(ino)) {
        err = inode_permission(ino, PERM_EXEC | PERM_ACCESS);
        if (!err)
            fs_struct_set_pwd(current->fs, &f->f_path);
    }
    fput(f);
    return err;
}

extern "C" long sys_chroot(const char *filename) {
    path p;
    int err = chdir_lookup(filename, &p);
    if (err)
        return err;
    err = -EPERM;
    // The capability is tested after the lookup, so a missing directory reports its lookup error
    // even to a caller without the right.
    if (capable(CAP_SYS_CHROOT)) {
        fs_struct_set_root(current->fs, &p);
        err = 0;
    }
    path_put(&p);
    return err;
}

// Opening.

// file_open_finish's failure ways: before the file was set up on its path
// (only its write access taken, if any), or after, with its operations and
// its place on the super block's list.
extern "C" file *file_open_undo(dentry *d, vfsmount *mnt, file *f, int err, bool set_up) {
    inode *ino = d->d_inode;
    if (set_up) {
        if (f->f_op)
            module_put(f->f_op->owner);
        // Write access to the inode was taken for every writer, but on the mount only for ordinary
        // files, since writing to a device or pipe does not write to the file system; the undo
        // follows the same split.
        if (f->f_mode & file_can_write) {
            put_write_access(ino);
            if (!special_file(ino->i_mode)) {
                f->f_mode &= ~file_can_write;
                mnt_drop_write(mnt);
            }
        }
        file_list_unlink(f);
        // The references behind these pointers are dropped below through d and mnt, so the file
        // must not keep them.
        f->f_path.dentry = nullptr;
        f->f_path.mnt = nullptr;
    }
    // Both ways end here: the file and the caller's references on d and mnt are used up, and the
    // error comes back as a pointer that can be returned directly.
    file_put_unopened(f);
    dput(d);
    mntput(mnt);
    return (file *)ERR_PTR(err);
}

extern "C" file *file_open_finish(dentry *d, vfsmount *mnt, int flags, file *f,
                                  int (*open)(inode *, file *), const cred *cr) {
    return file_open_finish_in_line(d, mnt, flags, f, open, cr);
}
EXPORT_KSYM(file_open_finish);

extern "C" file *dentry_open(dentry *d, vfsmount *mnt, int flags, const cred *cr) {
    if (!mnt) {
        printk(KERN_WARNING "%s called with NULL vfsmount\n", "dentry_open");
        dump_stack();
        return (file *)ERR_PTR(-EINVAL);
    }
    file *f = get_empty_filp();
    // The open takes over the references on d and mnt, so this failure has to drop them as well.
    if (!f) {
        dput(d);
        mntput(mnt);
        return (file *)ERR_PTR(-ENFILE);
    }
    return file_open_finish(d, mnt, flags, f, nullptr, cr);
}
EXPORT_KSYM(dentry_open);

extern "C" file *open_intent_to_file(lookup_state *ls, int flags) {
    return open_intent_to_file_in_line(ls, flags);
}
EXPORT_KSYM(open_intent_to_file);

extern "C" file *lookup_instantiate_filp(lookup_state *ls, dentry *d, int (*open)(inode *, file *)) {
    // An error already recorded in the intent is final and is returned as it is.
    if (IS_ERR(ls->intent.file))
        return ls->intent.file;
    // The file reserved in the intent is given up and the dentry's error takes its place, so later
    // users of the intent see the failure.
    if (IS_ERR(d)) {
        intent_file_release(ls);
        ls->intent.file = (file *)d;
        return ls->intent.file;
    }
    // The intent keeps the internal access mode; the open takes the user's.
    ls->intent.file = file_open_finish(dentry_get(d), mntget(ls->path.mnt), ls->intent.flags - 1,
                                       ls->intent.file, open, current_cred());
    // The open was given references of its own on the dentry and mount, so the lookup's stay with
    // the lookup. The intent now holds the open file or an error pointer.
    return ls->intent.file;
}
EXPORT_KSYM(lookup_instantiate_filp);

extern "C" int generic_file_open(inode *ino, file *f) {
    // A program without large-file support could not express offsets past the limit, so the open
    // fails instead of the later reads.
    if (!(f->f_flags & O_LARGEFILE) && i_size_read(ino) > MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}
EXPORT_KSYM(generic_file_open);

// Makes a file not seekable: no seek, no positional reads or writes.
extern "C" int nonseekable_open(inode *ino, file *f) {
    f->f_mode &= ~(file_can_seek | file_can_pread | file_can_pwrite);
    // Cannot fail, so an open method may return its result directly.
    return 0;
}
EXPORT_KSYM(nonseekable_open);

static __always_inline long open_at_common(int dfd, const char *filename, int flags, int mode) {
    char *tmp = getname_in_line<true>(filename);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    // The descriptor is reserved first, so running out of them is found before the open can create
    // or truncate a file.
    long fd = fd_alloc_from(0, (u32)flags);
    if (fd >= 0) {
        file *f = filp_open_at(dfd, tmp, flags, mode, 0);
        if (IS_ERR(f)) {
            // The reserved number goes back to the table, and fd then carries the error out.
            put_unused_fd((unsigned)fd);
            fd = PTR_ERR(f);
        } else {
            // Done before fd_install, because once the descriptor is visible another thread may
            // close it and f may be gone.
            fsnotify_open(f->f_path.dentry);
            fd_install((unsigned)fd, f);
        }
    }
    putname_in_line(tmp);
    return fd;
}

extern "C" long sys_open(const char *filename, int flags, int mode) {
    return open_at_common(AT_FDCWD, filename, flags, mode);
}

extern "C" long sys_openat(int dfd, const char *filename, int flags, int mode) {
    return open_at_common(dfd, filename, flags, mode);
}

extern "C" long sys_creat(const char *pathname, int mode) {
    // creat is an open for writing that makes the file if missing and empties it if present.
    return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

extern "C" long sys_vhangup(void) {
    if (!capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    tty_hangup_current();
    return 0;
}
