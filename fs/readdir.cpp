// Reading directories: vfs_readdir under the directory's mutex, and the
// three user record formats of getdents64, getdents and the old readdir.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

typedef int filldir_t(void *ctx, const char *name, int len, loff_t off, u64 ino, unsigned d_type);

extern "C" int vfs_readdir(file *f, filldir_t *filler, void *buf) {
    inode *ino = file_dentry(f)->d_inode;
    if (!f->f_op || !f->f_op->list_dir)
        return -ENOTDIR;
    int res = mutex_lock_killable(&ino->i_mutex);
    if (res)
        return res;
    res = -ENOENT;
    if (!(ino->i_flags & S_DEAD)) {
        res = f->f_op->list_dir(f, buf, filler);
        if (!(f->f_flags & O_NOATIME))
            touch_atime(f->f_path.mnt, f->f_path.dentry);
    }
    mutex_unlock(&ino->i_mutex);
    return res;
}
EXPORT_KSYM(vfs_readdir);

// The state of one getdents call: where the next record goes, the record
// before it (whose offset field the next entry fills), the room left.
struct getdents_callback {
    char *current_dir;
    char *previous;
    int count;
    int error;
};

// Records are built in a kernel buffer and copied out whole.
#define DIRENT_MAX (24 + 256)

static int dirent_fault(getdents_callback *buf) {
    buf->error = -EFAULT;
    return -EFAULT;
}

// Copies out a built record and moves past it.
static __always_inline int dirent_emit(getdents_callback *buf, const char *rec, int reclen) {
    if (copy_to_user(buf->current_dir, rec, (size_t)reclen))
        return dirent_fault(buf);
    buf->previous = buf->current_dir;
    buf->current_dir += reclen;
    buf->count -= reclen;
    return 0;
}

// getdents64: ino u64 at 0, next offset s64 at 8, length u16 at 16, d_type
// u8 at 18, the name at 19 with its NUL; the length a multiple of 8.
static int filldir64(void *__buf, const char *name, int namlen, loff_t offset, u64 ino,
                     unsigned d_type) {
    getdents_callback *buf = (getdents_callback *)__buf;
    int reclen = ALIGN(19 + namlen + 1, 8);
    buf->error = -EINVAL; // if this record fails
    if (reclen > buf->count || reclen > DIRENT_MAX)
        return -EINVAL;
    if (buf->previous && copy_to_user(buf->previous + 8, &offset, sizeof(offset)))
        return dirent_fault(buf);
    char rec[DIRENT_MAX];
    memset(rec, 0, (size_t)reclen);
    memcpy(rec, &ino, 8);
    u16 len16 = (u16)reclen;
    memcpy(rec + 16, &len16, 2);
    rec[18] = (char)d_type;
    memcpy(rec + 19, name, (size_t)namlen);
    return dirent_emit(buf, rec, reclen);
}

// getdents: ino u32 at 0, next offset u32 at 4, length u16 at 8, the name
// at 10 with its NUL, d_type in the last byte; the length a multiple of 4.
static int filldir(void *__buf, const char *name, int namlen, loff_t offset, u64 ino,
                   unsigned d_type) {
    getdents_callback *buf = (getdents_callback *)__buf;
    int reclen = ALIGN(10 + namlen + 2, 4);
    buf->error = -EINVAL;
    if (reclen > buf->count || reclen > DIRENT_MAX)
        return -EINVAL;
    u32 d_ino = (u32)ino;
    if (d_ino != ino) {
        buf->error = -EOVERFLOW;
        return -EOVERFLOW;
    }
    u32 off32 = (u32)offset;
    if (buf->previous && copy_to_user(buf->previous + 4, &off32, sizeof(off32)))
        return dirent_fault(buf);
    char rec[DIRENT_MAX];
    memset(rec, 0, (size_t)reclen);
    memcpy(rec, &d_ino, 4);
    u16 len16 = (u16)reclen;
    memcpy(rec + 8, &len16, 2);
    memcpy(rec + 10, name, (size_t)namlen);
    rec[reclen - 1] = (char)d_type;
    return dirent_emit(buf, rec, reclen);
}

// Both forms: the last record's offset becomes the file position.
static long getdents_common(unsigned int fd, void *dirent, unsigned int count, filldir_t *fill,
                            bool wide) {
    if (!access_ok(dirent, count))
        return -EFAULT;
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    getdents_callback buf = { (char *)dirent, nullptr, (int)count, 0 };
    long error = vfs_readdir(f, fill, &buf);
    if (error >= 0)
        error = buf.error;
    if (buf.previous) {
        loff_t pos = f->f_pos;
        u32 pos32 = (u32)pos;
        bool fault = wide ? copy_to_user(buf.previous + 8, &pos, sizeof(pos))
                          : copy_to_user(buf.previous + 4, &pos32, sizeof(pos32));
        error = fault ? -EFAULT : (long)(count - (unsigned)buf.count);
    }
    fput(f);
    return error;
}

extern "C" long sys_getdents64(unsigned int fd, void *dirent, unsigned int count) {
    return getdents_common(fd, dirent, count, filldir64, true);
}

extern "C" long sys_getdents(unsigned int fd, void *dirent, unsigned int count) {
    return getdents_common(fd, dirent, count, filldir, false);
}

// The old readdir: one record per call, ino u32 at 0, offset u32 at 4,
// name length u16 at 8, the name at 10 with its NUL.
struct readdir_callback {
    char *dirent;
    int result;
};

static int fillonedir(void *__buf, const char *name, int namlen, loff_t offset, u64 ino,
                      unsigned d_type) {
    readdir_callback *buf = (readdir_callback *)__buf;
    if (buf->result)
        return -EINVAL;
    u32 d_ino = (u32)ino;
    if (d_ino != ino) {
        buf->result = -EOVERFLOW;
        return -EOVERFLOW;
    }
    buf->result++;
    char rec[12 + 256];
    if (namlen > 255)
        namlen = 255;
    u32 off32 = (u32)offset;
    u16 len16 = (u16)namlen;
    memcpy(rec, &d_ino, 4);
    memcpy(rec + 4, &off32, 4);
    memcpy(rec + 8, &len16, 2);
    memcpy(rec + 10, name, (size_t)namlen);
    rec[10 + namlen] = '\0';
    if (copy_to_user(buf->dirent, rec, 11 + (size_t)namlen)) {
        buf->result = -EFAULT;
        return -EFAULT;
    }
    return 0;
}

extern "C" long sys_old_readdir(unsigned int fd, void *dirent, unsigned int count) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    readdir_callback buf = { (char *)dirent, 0 };
    long error = vfs_readdir(f, fillonedir, &buf);
    if (buf.result)
        error = buf.result;
    fput(f);
    return error;
}
