// Attribute changes: the one engine every change of mode, owner, size or
// times goes through, its generic permission check and apply, the size
// limits of truncation, and the copies of stacked file systems.
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/signal.h>
#include <xumel/time.h>

#include "fs_internal.h"

// Checks, applies and announces changes to an inode's attributes. notify_change fills in the
// times, turns set-id removal into an ordinary mode change, then hands the record to the file
// system's attr_set or, without one, to inode_change_ok and inode_setattr in that order; success
// ends in an fsnotify event. The attr_change record is shared along that path: earlier steps
// rewrite its mode, times and valid bits, and later ones act on the result. The size check and the
// fsstack copies are separate entry points that notify_change does not call itself.
extern "C" int inode_change_ok(const inode *ino, attr_change *attr) {
    u32 ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_FORCE)
        return 0;
    if ((ia_valid & ATTR_UID) &&
        (current_fsuid() != ino->i_uid || attr->ia_uid != ino->i_uid) && !capable(CAP_CHOWN))
        return -EPERM;
    if ((ia_valid & ATTR_GID) &&
        (current_fsuid() != ino->i_uid ||
         (!in_group_p(attr->ia_gid) && attr->ia_gid != ino->i_gid)) &&
        !capable(CAP_CHOWN))
        return -EPERM;
    if (ia_valid & ATTR_MODE) {
        if (!inode_owner_or_capable(ino))
            return -EPERM;
        // Tested against the group the file will have after the change, not the one it has now. A
        // caller outside that group does not get an error; the setgid bit is silently taken out of
        // the requested mode.
        if (!in_group_p((ia_valid & ATTR_GID) ? attr->ia_gid : ino->i_gid) &&
            !capable(CAP_FSETID))
            attr->ia_mode &= ~S_ISGID;
    }
    if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET))
        if (!inode_owner_or_capable(ino))
            return -EPERM;
    return 0;
}
EXPORT_KSYM(inode_change_ok);

extern "C" int inode_newsize_ok(const inode *ino, loff_t offset) {
    // The limits apply to growth alone. With a file limit of 4096, growing from 1000 to 5000
    // raises SIGXFSZ and fails, while shrinking from 9000 to 5000 passes.
    if (ino->i_size < offset) {
        unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
        if (limit != ~0UL && (u64)offset > limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (offset > ino->i_sb->s_maxbytes)
            return -EFBIG;
    } else if (IS_SWAPFILE(ino)) {
        // Reached when the size shrinks or stays the same; the swap code relies on the file's
        // blocks staying where they are.
        return -ETXTBSY;
    }
    return 0;
}
EXPORT_KSYM(inode_newsize_ok);

// Applies the record without any permission check, so the caller must have made one first.
extern "C" int inode_setattr(inode *ino, attr_change *attr) {
    u32 ia_valid = attr->ia_valid;
    // The size goes first because it is the one step that can fail, and a failure then leaves the
    // owner, times and mode untouched.
    if ((ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(ino)) {
        int error = vmtruncate(ino, attr->ia_size);
        if (error)
            return error;
    }
    if (ia_valid & ATTR_UID)
        ino->i_uid = attr->ia_uid;
    if (ia_valid & ATTR_GID)
        ino->i_gid = attr->ia_gid;
    unsigned gran = ino->i_sb->s_time_gran;
    if (ia_valid & ATTR_ATIME)
        ino->i_atime = timespec_trunc(attr->ia_atime, gran);
    if (ia_valid & ATTR_MTIME)
        ino->i_mtime = timespec_trunc(attr->ia_mtime, gran);
    if (ia_valid & ATTR_CTIME)
        ino->i_ctime = timespec_trunc(attr->ia_ctime, gran);
    if (ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;
        // i_gid already holds the new group if one was set above, so the mode has to be handled
        // after the owner fields.
        if (!in_group_p(ino->i_gid) && !capable(CAP_FSETID))
            mode &= ~S_ISGID;
        ino->i_mode = mode;
    }
    mark_inode_dirty(ino);
    return 0;
}
EXPORT_KSYM(inode_setattr);

// The event a change sends.
static u32 attr_change_event(u32 ia_valid, bool isdir) {
    u32 mask = 0;
    if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
        mask |= IN_ATTRIB;
    if (ia_valid & ATTR_SIZE)
        mask |= IN_MODIFY;
    // Setting both times counts as an attribute change, while one alone looks like a read or a
    // write. Size with mtime gives just IN_MODIFY; ctime alone gives no event.
    if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
        mask |= IN_ATTRIB;
    else if (ia_valid & ATTR_ATIME)
        mask |= IN_ACCESS;
    else if (ia_valid & ATTR_MTIME)
        mask |= IN_MODIFY;
    if (mask && isdir)
        mask |= IN_ISDIR;
    return mask;
}

// The caller holds the inode's mutex.
extern "C" int notify_change(dentry *d, attr_change *attr) NO_THREAD_SAFETY_ANALYSIS {
    inode *ino = d->d_inode;
    umode_t mode = ino->i_mode;
    u32 ia_valid = attr->ia_valid;
    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET))
        if (IS_IMMUTABLE(ino) || IS_APPEND(ino))
            return -EPERM;
    timespec now = current_fs_time(ino->i_sb);
    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    if (!(ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    // No security module: nothing asks for privileges to be dropped.
    attr->ia_valid &= ~ATTR_KILL_PRIV;
    ia_valid &= ~ATTR_KILL_PRIV;
    // A caller asks either for set-id bits to be dropped or for an explicit mode; with both, the
    // rewrite below would overwrite the requested mode.
    BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));
    if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
        ia_valid = attr->ia_valid |= ATTR_MODE;
        attr->ia_mode = ino->i_mode & ~S_ISUID;
    }
    // Setgid without group execute is not a set-id program but the mark of mandatory locking, so
    // 02755 loses the bit and 02644 keeps it.
    if ((ia_valid & ATTR_KILL_SGID) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        // Starts from the inode's mode only if the setuid step has not already stored one. For
        // 06755 that step leaves 02755 and this one makes it 0755; reloading would bring setuid
        // back.
        if (!(ia_valid & ATTR_MODE)) {
            ia_valid = attr->ia_valid |= ATTR_MODE;
            attr->ia_mode = ino->i_mode;
        }
        attr->ia_mode &= ~S_ISGID;
    }
    // With nothing but kill requests left, as for a 0644 file, there is no change to make and no
    // event to send.
    if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
        return 0;
    if (ia_valid & ATTR_SIZE)
        anon_down_write(&ino->i_alloc_sem);
    int error;
    if (ino->i_op->attr_set) {
        error = ino->i_op->attr_set(d, attr);
    } else {
        error = inode_change_ok(ino, attr);
        if (!error)
            error = inode_setattr(ino, attr);
    }
    // Tests the local copy, as the lock did, so an attr_set that edits attr->ia_valid cannot
    // unbalance the semaphore.
    if (ia_valid & ATTR_SIZE)
        anon_up_write(&ino->i_alloc_sem);
    if (!error) {
        u32 mask = attr_change_event(ia_valid, S_ISDIR(ino->i_mode));
        if (mask)
            fsnotify_change(d, mask);
    }
    return error;
}
EXPORT_KSYM(notify_change);

extern "C" void fsstack_copy_inode_size(inode *dst, const inode *src) {
    i_size_write(dst, i_size_read(src));
    dst->i_blocks = src->i_blocks;
}
EXPORT_KSYM_GPL(fsstack_copy_inode_size);

// Leaves out size and block count, which fsstack_copy_inode_size copies.
extern "C" void fsstack_copy_attr_all(inode *dst, const inode *src,
                                      int (*get_nlinks)(inode *, const inode *)) {
    dst->i_mode = src->i_mode;
    dst->i_uid = src->i_uid;
    dst->i_gid = src->i_gid;
    dst->i_rdev = src->i_rdev;
    dst->i_atime = src->i_atime;
    dst->i_mtime = src->i_mtime;
    dst->i_ctime = src->i_ctime;
    dst->i_blkbits = src->i_blkbits;
    dst->i_flags = src->i_flags;
    // The callback runs last, when dst already carries the other copied attributes; without one
    // the link count is taken from src.
    dst->i_nlink = get_nlinks ? (unsigned)get_nlinks(dst, src) : src->i_nlink;
}
EXPORT_KSYM_GPL(fsstack_copy_attr_all);
