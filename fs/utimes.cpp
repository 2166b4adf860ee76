// The utime family: setting a file's access and modification times.
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/namei.h>
#include <xumel/time.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

static bool nsec_valid(s32 nsec) {
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return (u32)nsec <= 999999999u;
}

static int utimes_apply(path *p, timespec *times) {
    inode *ino = p->dentry->d_inode;
    int error = mnt_want_write(p->mnt);
    if (error)
        return error;
    if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
        times = nullptr;

    attr_change newattrs;
    newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= ATTR_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~ATTR_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= ATTR_MTIME_SET;
        }
        newattrs.ia_valid |= ATTR_TIMES_SET;
    } else {
        error = -EACCES;
        if (IS_IMMUTABLE(ino))
            goto drop;
        if (current_fsuid() != ino->i_uid && !capable(CAP_FOWNER)) {
            error = inode_permission(ino, PERM_WRITE);
            if (error)
                goto drop;
        }
    }
    mutex_lock(&ino->i_mutex);
    error = notify_change(p->dentry, &newattrs);
    mutex_unlock(&ino->i_mutex);
drop:
    mnt_drop_write(p->mnt);
    return error;
}

extern "C" int utimes_set_at(int dfd, const char *filename, timespec *times, int flags) {
    if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
        return -EINVAL;
    if (flags & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;
    if (filename == nullptr && dfd != AT_FDCWD) {
        if (flags & AT_SYMLINK_NOFOLLOW)
            return -EINVAL;
        file *f = fget((unsigned)dfd);
        if (!f)
            return -EBADF;
        int error = utimes_apply(&f->f_path, times);
        fput(f);
        return error;
    }
    path p;
    unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    int error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error)
        return error;
    error = utimes_apply(&p, times);
    path_put(&p);
    return error;
}

extern "C" long sys_utime(const char *filename, const s32 *times) {
    timespec tv[2];
    if (times) {
        s32 t[2];
        if (copy_from_user(t, times, sizeof(t)))
            return -EFAULT;
        tv[0] = { t[0], 0 };
        tv[1] = { t[1], 0 };
    }
    return utimes_set_at(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

extern "C" long sys_futimesat(int dfd, const char *filename, timeval *utimes) {
    timespec tstimes[2];
    if (utimes) {
        timeval times[2];
        if (copy_from_user(times, utimes, sizeof(times)))
            return -EFAULT;
        if (times[0].tv_usec >= 1000000 || times[0].tv_usec < 0 ||
            times[1].tv_usec >= 1000000 || times[1].tv_usec < 0)
            return -EINVAL;
        tstimes[0] = { times[0].tv_sec, 1000 * times[0].tv_usec };
        tstimes[1] = { times[1].tv_sec, 1000 * times[1].tv_usec };
    }
    return utimes_set_at(dfd, filename, utimes ? tstimes : nullptr, 0);
}

extern "C" long sys_utimes(const char *filename, timeval *utimes) {
    return sys_futimesat(AT_FDCWD, filename, utimes);
}

extern "C" long sys_utimensat(int dfd, const char *filename, timespec *utimes, int flags) {
    timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(tstimes, utimes, sizeof(tstimes)))
            return -EFAULT;
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return utimes_set_at(dfd, filename, utimes ? tstimes : nullptr, flags);
}
