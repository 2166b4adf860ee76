// The ext3 ioctls: inode flags, generation, reservation-window size and
// online growth; and the switch of a file between journalled and
// non-journalled data.
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mount.h>
#include <xumel/mutex.h>
#include <xumel/sched.h>
#include <xumel/time.h>
#include <xumel/uaccess.h>

#include "ext3_internal.h"

// Answers ioctl calls by switching on the command: the reads are served in the switch itself,
// while changes go to a helper per kind. The helpers take write access on the mount before they
// change anything and drop it on the way out. Flag and generation changes share store_change,
// which opens a small journal handle, applies the change and writes the inode record. The switch
// of a file's data journalling is a separate step after that, because it has to drain and flush
// the journal with no handle open. The owner-or-capability test here guards flags, generation and
// window size; growth asks for a capability alone.
static bool owner_or_cap(inode *ino) { return current_fsuid() == ino->i_uid || capable(CAP_FOWNER); }

extern "C" int ext3_change_inode_journal_flag(inode *ino, int on) {
    journal *j = EXT3_SB(ino->i_sb)->s_journal;
    if (j->j_state_bits & JF_ABORTED)
        return -EROFS;
    // Nothing of the file's journalled data may stay in the log.
    journal_lock_updates(j);
    journal_flush(j);
    if (on)
        EXT3_I(ino)->i_flags |= EXT3_JOURNAL_DATA_FL;
    else
        EXT3_I(ino)->i_flags &= ~EXT3_JOURNAL_DATA_FL;
    // The page operations follow from the flag, so they are chosen after it changes and before
    // updates resume.
    ext3_choose_page_ops(ino);
    journal_unlock_updates(j);
    // Opened only after the updates are unlocked; a start under the lock would wait for an unlock
    // that this thread has yet to make.
    journal_handle *handle = ext3_journal_start_sb(ino->i_sb, 1);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);
    int err = ext3_log_inode(handle, ino);
    // Makes the stop below wait for the commit, so the new mode is on disk when the call returns.
    handle->h_flags |= H_SYNC;
    ext3_handle_stop("ext3_change_inode_journal_flag", handle);
    if (err)
        ext3_report_errno(ino->i_sb, "ext3_change_inode_journal_flag", err);
    return err;
}
EXPORT_KSYM(ext3_change_inode_journal_flag);

static bool sync_inode_or_volume(inode *ino) {
    return (ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & S_SYNC);
}

// The store of a changed record inside a one-credit handle; fn changes it.
template <typename F> static int store_change(inode *ino, F fn) {
    journal_handle *handle = ext3_journal_start_sb(ino->i_sb, 1);
    if (IS_ERR(handle))
        return (int)PTR_ERR(handle);
    if (sync_inode_or_volume(ino))
        handle->h_flags |= H_SYNC;
    ext3_inode_location iloc;
    // Access to the record comes before fn, so a refusal leaves the inode in memory unchanged.
    int err = ext3_reserve_inode_write(handle, ino, &iloc);
    if (!err) {
        fn();
        ino->i_ctime = current_fs_time(ino->i_sb);
        err = ext3_do_update_inode(handle, ino, &iloc);
    }
    // The handle is closed on failure too; the first error wins, and the stop's counts only when
    // there was none.
    int err2 = ext3_handle_stop("ext3_ioctl", handle);
    return err ? err : err2;
}

static int set_flags(file *f, inode *ino, unsigned long arg) {
    ext3_inode_mem *ei = EXT3_I(ino);
    if (!owner_or_cap(ino))
        return -EACCES;
    u32 flags;
    if (get_user(flags, (u32 *)arg))
        return -EFAULT;
    int err = mnt_want_write(f->f_path.mnt);
    if (err)
        return err;
    // Flags that do not suit the file type are dropped silently, not refused. A directory keeps
    // them all.
    if (S_ISREG(ino->i_mode))
        flags &= EXT3_REG_FLMASK;
    else if (!S_ISDIR(ino->i_mode))
        flags &= EXT3_OTHER_FLMASK;
    mutex_lock(&ino->i_mutex);
    // Read under the mutex, so that the comparisons and the merge below work from one state.
    u32 oldflags = ei->i_flags;
    u32 jflag = flags & EXT3_JOURNAL_DATA_FL;
    // XOR leaves the bits that differ: clearing a set append flag needs the capability, sending it
    // again unchanged does not.
    if ((flags ^ oldflags) & (EXT3_APPEND_FL | EXT3_IMMUTABLE_FL)) {
        if (!capable(CAP_IMMUTABLE_FILE)) {
            err = -EPERM;
            goto out;
        }
    }
    if ((jflag ^ oldflags) & EXT3_JOURNAL_DATA_FL) {
        if (!capable(PRIV_RESOURCES)) {
            err = -EPERM;
            goto out;
        }
    }
    err = store_change(ino, [&] {
        // Bits outside the mask keep their old value. Were the mask 0x0F, a request of 0x35 over
        // 0xF3 would give 0x05 | 0xF0 = 0xF5.
        ei->i_flags = (flags & EXT3_FL_USER_MODIFIABLE) | (oldflags & ~EXT3_FL_USER_MODIFIABLE);
        ext3_flags_to_vfs(ino);
    });
    // Runs once store_change has closed its handle, since the switch waits for open handles. It
    // compares with the saved flags, not with those just stored.
    if (!err && ((jflag ^ oldflags) & EXT3_JOURNAL_DATA_FL))
        err = ext3_change_inode_journal_flag(ino, jflag != 0);
out:
    mutex_unlock(&ino->i_mutex);
    mnt_drop_write(f->f_path.mnt);
    return err;
}

static int set_version(file *f, inode *ino, unsigned long arg) {
    if (!owner_or_cap(ino))
        return -EPERM;
    int err = mnt_want_write(f->f_path.mnt);
    if (err)
        return err;
    u32 generation;
    // Write access is already held here, so a failed copy has to drop it before returning.
    if (get_user(generation, (u32 *)arg)) {
        mnt_drop_write(f->f_path.mnt);
        return -EFAULT;
    }
    err = store_change(ino, [&] { ino->i_generation = generation; });
    mnt_drop_write(f->f_path.mnt);
    return err;
}

static bool has_windows(inode *ino) {
    return S_ISREG(ino->i_mode) && ext3_test_opt(ino->i_sb, EXT3_MOUNT_RESERVATION);
}

static int set_rsv_size(file *f, inode *ino, unsigned long arg) {
    if (!has_windows(ino))
        return -ENOTTY;
    int err = mnt_want_write(f->f_path.mnt);
    if (err)
        return err;
    u32 rsv;
    if (!owner_or_cap(ino)) {
        err = -EACCES;
    } else if (get_user(rsv, (u32 *)arg)) {
        err = -EFAULT;
    } else {
        rsv &= 0xFFFF;
        if (rsv > EXT3_MAX_RESERVE_BLOCKS)
            rsv = EXT3_MAX_RESERVE_BLOCKS;
        ext3_inode_mem *ei = EXT3_I(ino);
        // Held over both the set-up of i_alloc and the store, so two callers cannot each set it
        // up.
        mutex_lock(&ei->truncate_mutex);
        if (!ei->i_alloc)
            ext3_alloc_info_init(ino);
        // Tested again because the set-up can leave it null, and then there is nowhere to store
        // the size.
        if (ei->i_alloc)
            ei->i_alloc->rsv_window_node.rsv_goal_size = rsv;
        mutex_unlock(&ei->truncate_mutex);
    }
    mnt_drop_write(f->f_path.mnt);
    return err;
}

static int grow(file *f, inode *ino, unsigned cmd, unsigned long arg) {
    super_block *sb = ino->i_sb;
    if (!capable(PRIV_RESOURCES))
        return -EPERM;
    int err = mnt_want_write(f->f_path.mnt);
    if (err)
        return err;
    if (cmd == EXT3_IOC_GROUP_EXTEND) {
        u32 n;
        err = get_user(n, (u32 *)arg) ? -EFAULT : ext3_group_extend(sb, EXT3_SB(sb)->s_es, n);
    } else {
        ext3_resize_group_input input;
        err = copy_from_user(&input, (void *)arg, EXT3_GROUP_INPUT_USER_SIZE) ? -EFAULT : ext3_group_add(sb, &input);
    }
    // The flush is made even when the growth failed; the growth's error is then the one returned.
    journal *j = EXT3_SB(sb)->s_journal;
    journal_lock_updates(j);
    int err2 = journal_flush(j);
    journal_unlock_updates(j);
    mnt_drop_write(f->f_path.mnt);
    return err ? err : err2;
}

extern "C" long ext3_ioctl(file *f, unsigned cmd, unsigned long arg) {
    inode *ino = f->f_path.dentry->d_inode;
    ext3_inode_mem *ei = EXT3_I(ino);
    switch (cmd) {
    case EXT3_IOC_GETFLAGS:
        return put_user(ei->i_flags & EXT3_FL_USER_VISIBLE, (u32 *)arg) ? -EFAULT : 0;
    case EXT3_IOC_SETFLAGS:
        return set_flags(f, ino, arg);
    case EXT3_IOC_GETVERSION:
    case EXT3_IOC_GETVERSION_OLD:
        return put_user(ino->i_generation, (u32 *)arg) ? -EFAULT : 0;
    case EXT3_IOC_SETVERSION:
    case EXT3_IOC_SETVERSION_OLD:
        return set_version(f, ino, arg);
    case EXT3_IOC_GETRSVSZ:
        // Until the file has allocation info there is no size to report, and the answer is the
        // same as for a file without windows.
        if (has_windows(ino) && ei->i_alloc)
            return put_user(ei->i_alloc->rsv_window_node.rsv_goal_size & 0xFFFF, (u32 *)arg) ? -EFAULT : 0;
        return -ENOTTY;
    case EXT3_IOC_SETRSVSZ:
        return set_rsv_size(f, ino, arg);
    case EXT3_IOC_GROUP_EXTEND:
    case EXT3_IOC_GROUP_ADD:
        return grow(f, ino, cmd, arg);
    default:
        return -ENOTTY;
    }
}
EXPORT_KSYM(ext3_ioctl);
