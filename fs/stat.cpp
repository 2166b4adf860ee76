// Inode attributes as stat reports them: the record filled from an inode
// or a file system's attr_get operation, the stat family in its old, plain
// and 64-bit user layouts with their overflow rules, readlink, and the
// byte accounting of an inode's allocated space.
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

extern "C" void generic_fillattr(inode *ino, stat_record *stat) { generic_fillattr_in_line(ino, stat); }
EXPORT_KSYM(generic_fillattr);

extern "C" int vfs_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    if (ino->i_op->attr_get)
        return ino->i_op->attr_get(mnt, d, stat);
    generic_fillattr(ino, stat);
    return 0;
}
EXPORT_KSYM(vfs_getattr);

extern "C" int vfs_fstat(unsigned int fd, stat_record *stat) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    int err = vfs_getattr(f->f_path.mnt, f->f_path.dentry, stat);
    fput(f);
    return err;
}
EXPORT_KSYM(vfs_fstat);

static __always_inline int fstatat_inline(int dfd, const char *filename, stat_record *stat,
                                          int flag) {
    if (flag & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;
    path p;
    int err = user_path_at(dfd, filename, (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW, &p);
    if (err)
        return err;
    err = vfs_getattr(p.mnt, p.dentry, stat);
    dput_nonnull(p.dentry); // path_put's, in line
    mntput(p.mnt);
    return err;
}

extern "C" int vfs_fstatat(int dfd, const char *filename, stat_record *stat, int flag) {
    return fstatat_inline(dfd, filename, stat, flag);
}
EXPORT_KSYM(vfs_fstatat);

extern "C" int vfs_stat(const char *filename, stat_record *stat) {
    return vfs_fstatat(AT_FDCWD, filename, stat, 0);
}
EXPORT_KSYM(vfs_stat);

extern "C" int vfs_lstat(const char *filename, stat_record *stat) {
    return vfs_fstatat(AT_FDCWD, filename, stat, AT_SYMLINK_NOFOLLOW);
}
EXPORT_KSYM(vfs_lstat);

// The user layouts.

struct old_stat_user {
    u16 st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad;
    u32 st_size, st_atime, st_mtime, st_ctime;
};
static_assert(sizeof(old_stat_user) == 32);

struct stat_user {
    u32 st_dev, st_ino, st_mode;
    u16 st_nlink, st_pad;
    u32 st_uid, st_gid, st_rdev, st_size, st_blksize, st_blocks;
    timespec st_atime, st_mtime, st_ctime;
    u32 unused[2];
};
static_assert(sizeof(stat_user) == 72);

struct stat64_user {
    u64 st_dev, st_ino;
    u32 st_mode, st_nlink, st_uid, st_gid;
    u64 st_rdev, st_pad;
    s64 st_size;
    u32 st_blksize, st_pad2;
    u64 st_blocks;
    timespec st_atime, st_mtime, st_ctime;
    u32 unused[2];
};
static_assert(sizeof(stat64_user) == 104);
static_assert(__builtin_offsetof(stat64_user, st_size) == 48);
static_assert(__builtin_offsetof(stat64_user, st_atime) == 72);

static u32 old_encode_dev(dev_t dev) { return (MAJOR(dev) << 8) | MINOR(dev); }
static bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }

static int old_stat_warnings = 5;

static int stat_copy_old(const stat_record *stat, void *ubuf) {
    if (old_stat_warnings > 0) {
        old_stat_warnings--;
        printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n",
               current->comm);
    }
    if ((stat->ino >> 16) || stat->nlink > 0xffff || stat->size > MAX_NON_LFS)
        return -EOVERFLOW;
    old_stat_user tmp = {};
    tmp.st_dev = (u16)old_encode_dev(stat->dev);
    tmp.st_ino = (u16)stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = (u16)stat->nlink;
    tmp.st_uid = (u16)stat->uid;
    tmp.st_gid = (u16)stat->gid;
    tmp.st_rdev = (u16)old_encode_dev(stat->rdev);
    tmp.st_size = (u32)stat->size;
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int stat_copy_new(const stat_record *stat, void *ubuf) {
    if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
        return -EOVERFLOW;
    if ((stat->ino >> 32) || stat->nlink > 0xffff || stat->size > MAX_NON_LFS)
        return -EOVERFLOW;
    stat_user tmp = {};
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = (u32)stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = (u16)stat->nlink;
    tmp.st_uid = stat->uid;
    tmp.st_gid = stat->gid;
    tmp.st_rdev = old_encode_dev(stat->rdev);
    tmp.st_size = (u32)stat->size;
    tmp.st_blksize = (u32)stat->blksize;
    tmp.st_blocks = (u32)stat->blocks;
    tmp.st_atime = stat->atime;
    tmp.st_mtime = stat->mtime;
    tmp.st_ctime = stat->ctime;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Stored field by field after one range test, every field set, so that
// the record needs no buffer of its own and no clearing first; each field
// is read from the source as it is stored.
template <typename Src>
static __always_inline int stat_copy_64_from(const Src &src, void *ubuf) {
    if (!access_ok(ubuf, sizeof(stat64_user)))
        return -EFAULT;
    int err = 0;
#define STAT64_PUT(field, v) \
    __put_user_at<__builtin_offsetof(stat64_user, field)>(err, (decltype(stat64_user::field))(v), ubuf)
    STAT64_PUT(st_dev, new_encode_dev(src.dev()));
    STAT64_PUT(st_ino, src.ino());
    STAT64_PUT(st_mode, src.mode());
    STAT64_PUT(st_nlink, src.nlink());
    STAT64_PUT(st_uid, src.uid());
    STAT64_PUT(st_gid, src.gid());
    STAT64_PUT(st_rdev, new_encode_dev(src.rdev()));
    STAT64_PUT(st_pad, 0);
    STAT64_PUT(st_size, src.size());
    STAT64_PUT(st_blksize, src.blksize());
    STAT64_PUT(st_pad2, 0);
    STAT64_PUT(st_blocks, src.blocks());
    STAT64_PUT(st_atime, src.atime());
    STAT64_PUT(st_mtime, src.mtime());
    STAT64_PUT(st_ctime, src.ctime());
#undef STAT64_PUT
    __put_user_at<__builtin_offsetof(stat64_user, unused)>(err, (u64)0, ubuf);
    return err;
}

// A filled record as the source.
struct stat_record_source {
    const stat_record *r;
    dev_t dev() const { return r->dev; }
    u64 ino() const { return r->ino; }
    umode_t mode() const { return r->mode; }
    unsigned nlink() const { return r->nlink; }
    uid_t uid() const { return r->uid; }
    gid_t gid() const { return r->gid; }
    dev_t rdev() const { return r->rdev; }
    loff_t size() const { return r->size; }
    unsigned long blksize() const { return r->blksize; }
    u64 blocks() const { return r->blocks; }
    timespec atime() const { return r->atime; }
    timespec mtime() const { return r->mtime; }
    timespec ctime() const { return r->ctime; }
};

static __always_inline int stat_copy_64(const stat_record *stat, void *ubuf) {
    return stat_copy_64_from(stat_record_source{stat}, ubuf);
}

// stat64 by name: the record stored while the path is held, from the inode
// when its file system reports the generic or libfs attributes.
static __always_inline long stat64_path_at(int dfd, const char *filename, void *ubuf, int flag) {
    if (flag & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;
    path p;
    int err = user_path_at(dfd, filename, (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW, &p);
    if (err)
        return err;
    // A walked path always has its mount.
    vfsmount *mnt = p.mnt;
    __builtin_assume(mnt != nullptr);
    inode *ino = p.dentry->d_inode;
    auto op = ino->i_op->attr_get;
    if (!op || op == simple_getattr) {
        err = stat_copy_64_from(stat_inode_source{ino, op != nullptr}, ubuf);
    } else {
        stat_record stat;
        err = op(mnt, p.dentry, &stat);
        if (!err)
            err = stat_copy_64(&stat, ubuf);
    }
    dput_nonnull(p.dentry); // path_put's, in line
    mntput(mnt);
    return err;
}

// One system call per (lookup, layout), each in one frame.
template <int (*Copy)(const stat_record *, void *)>
static __always_inline long stat_path_at(int dfd, const char *filename, void *ubuf, int flag) {
    stat_record stat;
    int err = fstatat_inline(dfd, filename, &stat, flag);
    return err ? err : Copy(&stat, ubuf);
}

template <int (*Copy)(const stat_record *, void *)>
static long stat_fd(unsigned int fd, void *ubuf) {
    stat_record stat;
    int err = vfs_fstat(fd, &stat);
    return err ? err : Copy(&stat, ubuf);
}

extern "C" long sys_oldstat(const char *filename, void *statbuf) {
    return stat_path_at<stat_copy_old>(AT_FDCWD, filename, statbuf, 0);
}
extern "C" long sys_oldlstat(const char *filename, void *statbuf) {
    return stat_path_at<stat_copy_old>(AT_FDCWD, filename, statbuf, AT_SYMLINK_NOFOLLOW);
}
extern "C" long sys_oldfstat(unsigned int fd, void *statbuf) {
    return stat_fd<stat_copy_old>(fd, statbuf);
}
extern "C" long sys_stat(const char *filename, void *statbuf) {
    return stat_path_at<stat_copy_new>(AT_FDCWD, filename, statbuf, 0);
}
extern "C" long sys_lstat(const char *filename, void *statbuf) {
    return stat_path_at<stat_copy_new>(AT_FDCWD, filename, statbuf, AT_SYMLINK_NOFOLLOW);
}
extern "C" long sys_fstat(unsigned int fd, void *statbuf) {
    return stat_fd<stat_copy_new>(fd, statbuf);
}
extern "C" long sys_stat64(const char *filename, void *statbuf) {
    return stat64_path_at(AT_FDCWD, filename, statbuf, 0);
}
extern "C" long sys_lstat64(const char *filename, void *statbuf) {
    return stat64_path_at(AT_FDCWD, filename, statbuf, AT_SYMLINK_NOFOLLOW);
}
extern "C" long sys_fstat64(unsigned long fd, void *statbuf) {
    return stat_fd<stat_copy_64>((unsigned)fd, statbuf);
}
extern "C" long sys_fstatat64(int dfd, const char *filename, void *statbuf, int flag) {
    return stat64_path_at(dfd, filename, statbuf, flag);
}

extern "C" long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz) {
    if (bufsiz <= 0)
        return -EINVAL;
    path p;
    int err = user_path_at(dfd, pathname, 0, &p);
    if (err)
        return err;
    inode *ino = p.dentry->d_inode;
    err = -EINVAL;
    if (ino->i_op->readlink) {
        touch_atime(p.mnt, p.dentry);
        err = ino->i_op->readlink(p.dentry, buf, bufsiz);
    }
    path_put(&p);
    return err;
}

extern "C" long sys_readlink(const char *path, char *buf, int bufsiz) {
    return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

// Allocated space: 512-byte blocks and a remainder of 0-511 bytes.

extern "C" void inode_add_bytes_unlocked(inode *ino, loff_t bytes) {
    ino->i_blocks += (u64)(bytes >> 9);
    bytes &= 511;
    ino->i_bytes = (u16)(ino->i_bytes + bytes);
    if (ino->i_bytes >= 512) {
        ino->i_blocks++;
        ino->i_bytes -= 512;
    }
}
EXPORT_KSYM(inode_add_bytes_unlocked);

extern "C" void inode_add_bytes(inode *ino, loff_t bytes) { inode_add_bytes_in_line(ino, bytes); }
EXPORT_KSYM(inode_add_bytes);

extern "C" void inode_sub_bytes(inode *ino, loff_t bytes) {
    spin_guard g(&ino->i_lock);
    ino->i_blocks -= (u64)(bytes >> 9);
    bytes &= 511;
    if (ino->i_bytes < bytes) {
        ino->i_blocks--;
        ino->i_bytes += 512;
    }
    ino->i_bytes = (u16)(ino->i_bytes - bytes);
}
EXPORT_KSYM(inode_sub_bytes);

extern "C" loff_t inode_get_bytes(inode *ino) {
    spin_guard g(&ino->i_lock);
    return (loff_t)(ino->i_blocks << 9) + ino->i_bytes;
}
EXPORT_KSYM(inode_get_bytes);

extern "C" void inode_set_bytes(inode *ino, loff_t bytes) {
    ino->i_blocks = (u64)(bytes >> 9);
    ino->i_bytes = (u16)(bytes & 511);
}
EXPORT_KSYM(inode_set_bytes);
