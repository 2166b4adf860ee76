// ext2 files, links and special inodes: their operation tables, attribute
// changes, the last close of a writer, and the flag, version and
// reservation-size ioctls.
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ext2_fs.h>
#include <xumel/ext3io.h>
#include <xumel/fiemap.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/mutex.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/sched.h>
#include <xumel/splice.h>
#include <xumel/time.h>
#include <xumel/uaccess.h>

// Supplies the operation tables that ext2_set_file_ops and ext2_inode_load install, and the few
// operations ext2 handles itself. File data goes through the generic read and write calls, which
// come back to ext2 by the address space operations, not by these tables. The ioctls that change
// an inode hold write access to the mount meanwhile and give it back on each later exit. The
// allocation state in i_alloc is shared with block mapping and truncation, so it is created and
// changed here under truncate_mutex.
extern "C" int ext2_file_release(inode *ino, file *f) {
    if (f->f_mode & file_can_write) {
        // Appends and truncation use the reservation and the kept indirect block under this mutex,
        // so neither can vanish in mid-allocation. Another writer still open only loses the append
        // shortcut: its next new block is found by the walk from the inode.
        mutex_lock(&EXT2_I(ino)->truncate_mutex);
        ext2_rsv_window_drop(ino);
        ext2_append_forget(ino);
        mutex_unlock(&EXT2_I(ino)->truncate_mutex);
    }
    return 0;
}
EXPORT_KSYM(ext2_file_release);

extern "C" int ext2_attr_set(dentry *d, attr_change *attr) {
    inode *ino = d->d_inode;
    int err = inode_change_ok(ino, attr);
    if (err)
        return err;
    return inode_setattr(ino, attr);
}
EXPORT_KSYM(ext2_attr_set);

extern "C" void *ext2_fast_symlink_follow(dentry *d, lookup_state *ls) {
    // The link's text lies in the in-memory block map, ended by the zero byte ext2_inode_load puts
    // there. Nothing is pinned, so the cookie returned is null.
    ls->saved_names[ls->depth] = (char *)EXT2_I(d->d_inode)->i_data;
    return nullptr;
}
EXPORT_KSYM(ext2_fast_symlink_follow);

static int ext2_extent_report(inode *ino, void *req, u64 start, u64 len) {
    return generic_block_fiemap(ino, (fiemap_request *)req, start, len, ext2_map_buffer);
}

static bool owner_or_cap(inode *ino) { return current_fsuid() == ino->i_uid || capable(CAP_FOWNER); }

static long set_flags(file *f, inode *ino, unsigned long arg) {
    ext2_inode_mem *ei = EXT2_I(ino);
    // Taken before the checks, so each later failure must leave through out to give the write
    // access back.
    int err = mnt_want_write(f->f_path.mnt);
    if (err)
        return err;
    u32 flags;
    if (!owner_or_cap(ino)) {
        err = -EACCES;
        goto out;
    }
    if (get_user(flags, (u32 *)arg)) {
        err = -EFAULT;
        goto out;
    }
    if (S_ISREG(ino->i_mode))
        flags &= EXT3_REG_FLMASK;
    else if (!S_ISDIR(ino->i_mode))
        flags &= EXT3_OTHER_FLMASK;
    mutex_lock(&ino->i_mutex);
    // The xor leaves only the bits that change. Sending back an append flag that is already set
    // gives 0 and needs no capability; setting or clearing it gives 1 and does.
    if (((flags ^ ei->i_flags) & (EXT3_APPEND_FL | EXT3_IMMUTABLE_FL)) && !capable(CAP_IMMUTABLE_FILE)) {
        err = -EPERM;
    } else {
        // Bits outside the modifiable mask keep their old value, whatever the caller sent. The VFS
        // tests its own copies of some flags, so the mirror must follow.
        ei->i_flags = (flags & EXT3_FL_USER_MODIFIABLE) | (ei->i_flags & ~(u32)EXT3_FL_USER_MODIFIABLE);
        ext2_flags_to_vfs(ino);
        ino->i_ctime = current_fs_time(ino->i_sb);
        mark_inode_dirty(ino);
    }
    mutex_unlock(&ino->i_mutex);
out:
    mnt_drop_write(f->f_path.mnt);
    return err;
}

extern "C" long ext2_file_ioctl(file *f, unsigned cmd, unsigned long arg) {
    inode *ino = f->f_path.dentry->d_inode;
    ext2_inode_mem *ei = EXT2_I(ino);
    int err;
    switch (cmd) {
    case EXT3_IOC_GETFLAGS:
        // The VFS copies may have changed since the last store, so they are folded back in before
        // the flags are reported.
        ext2_flags_from_vfs(ei);
        return put_user(ei->i_flags & EXT3_FL_USER_VISIBLE, (u32 *)arg) ? -EFAULT : 0;
    case EXT3_IOC_SETFLAGS:
        return set_flags(f, ino, arg);
    case EXT3_IOC_GETVERSION_OLD:
        return put_user(ino->i_generation, (u32 *)arg) ? -EFAULT : 0;
    case EXT3_IOC_SETVERSION_OLD: {
        if (!owner_or_cap(ino))
            return -EPERM;
        err = mnt_want_write(f->f_path.mnt);
        if (err)
            return err;
        u32 gen;
        if (get_user(gen, (u32 *)arg)) {
            err = -EFAULT;
        } else {
            ino->i_generation = gen;
            ino->i_ctime = current_fs_time(ino->i_sb);
            mark_inode_dirty(ino);
        }
        mnt_drop_write(f->f_path.mnt);
        return err;
    }
    case EXT3_IOC_GETRSVSZ:
        // An inode with no allocation state yet has no goal size to report and answers as if the
        // ioctl did not exist.
        if (ext2_test_opt(ino->i_sb, EXT2_MOUNT_RESERVATION) && S_ISREG(ino->i_mode) && ei->i_alloc)
            return put_user(ei->i_alloc->rsv_window_node.rsv_goal_size, (u32 *)arg) ? -EFAULT : 0;
        return -ENOTTY;
    case EXT3_IOC_SETRSVSZ: {
        if (!ext2_test_opt(ino->i_sb, EXT2_MOUNT_RESERVATION) || !S_ISREG(ino->i_mode))
            return -ENOTTY;
        if (!owner_or_cap(ino))
            return -EACCES;
        int size;
        // Read before write access is taken, so a failed copy has nothing to give back.
        if (get_user(size, (int *)arg))
            return -EFAULT;
        u32 goal = (u32)size & 0xFFFF;
        err = mnt_want_write(f->f_path.mnt);
        if (err)
            return err;
        // Too large a goal is lowered to the limit, not refused.
        if (goal > EXT2_MAX_RESERVE_BLOCKS)
            goal = EXT2_MAX_RESERVE_BLOCKS;
        // ext2_map_walk creates the state under the same mutex, so two creators cannot both find
        // it null. Creation may leave it null, hence the second test.
        mutex_lock(&ei->truncate_mutex);
        if (!ei->i_alloc)
            ext2_alloc_state_create(ino);
        if (ei->i_alloc)
            ei->i_alloc->rsv_window_node.rsv_goal_size = goal;
        mutex_unlock(&ei->truncate_mutex);
        mnt_drop_write(f->f_path.mnt);
        return 0;
    }
    default:
        return -ENOTTY;
    }
}
EXPORT_KSYM(ext2_file_ioctl);

const file_operations ext2_file_operations = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .async_read = generic_file_aio_read,
    .async_write = generic_file_aio_write,
    .ioctl_nolock = ext2_file_ioctl,
    .mmap = generic_file_mmap,
    .open = generic_file_open,
    .release = ext2_file_release,
    .fsync = simple_fsync,
    .splice_in = generic_file_splice_write,
    .splice_out = generic_file_splice_read,
};

const inode_operations ext2_file_inode_operations = {
    .truncate = ext2_release_tail,
    .attr_set = ext2_attr_set,
    .fiemap = ext2_extent_report,
};

// No link_done, as following such a link holds nothing that would have to be released.
const inode_operations ext2_fast_symlink_inode_operations = {
    .readlink = generic_readlink,
    .link_follow = ext2_fast_symlink_follow,
};

// For text kept in a data block: link_follow holds the page cache page and link_done lets it go.
const inode_operations ext2_symlink_inode_operations = {
    .readlink = generic_readlink,
    .link_follow = page_follow_link_light,
    .link_done = page_put_link,
};

// Devices, pipes and sockets get their file operations from init_special_inode; only attribute
// changes are ext2's.
const inode_operations ext2_special_inode_operations = {
    .attr_set = ext2_attr_set,
};
