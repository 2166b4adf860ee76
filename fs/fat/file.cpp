// FAT regular files: attribute changes under the mount's masks, truncation,
// the attribute ioctls, close with "flush" and sync.
#include <asm/uaccess.h>
#include <xumel/backing-dev.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/fsnotify.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/pagemap.h>
#include <xumel/sched.h>
#include <xumel/splice.h>
#include <xumel/time.h>
#include <xumel/writeback.h>

#include "fat_internal.h"

// Carries out size, mode, owner, time and attribute changes on FAT inodes and gives the VFS its
// tables for regular files. Size growth runs from fat_setattr into fat_cont_expand, while
// fat_file_shrink works from an i_size that is already set and has fat_free cut the cluster chain.
// The attribute ioctl turns attribute bits into a mode and passes it through fat_setattr, so it
// meets the same mask rules as a chmod. Close and fsync push dirty state out.
timespec fat_now_sec(super_block *sb) {
    timespec now = current_fs_time(sb);
    now.tv_nsec = 0;
    return now;
}

// Whether a caller that is not the owner may set times by allow_utime.
static bool fat_allow_set_time(fat_volume *sbi, inode *ino) {
    // The group digit is shifted into the lowest place for members of the file's group, then the
    // write bit is tested. With 020 a group member gets 020 >> 3 = 2 and passes, while others test
    // 020 & 2 = 0 and fail.
    unsigned allow = sbi->options.allow_utime;
    if (current_fsuid() != ino->i_uid) {
        if (in_group_p(ino->i_gid))
            allow >>= 3;
        if (allow & 2)
            return true;
    }
    return false;
}

// Read-only can be represented only if the mask leaves some write bit to take away: fs_fmask 022
// leaves 0200, 0222 leaves nothing. Directories also need the rodir option.
static bool fat_mode_can_hold_ro(fat_volume *sbi, inode *ino) {
    if (S_ISDIR(ino->i_mode))
        return sbi->options.rodir && (~sbi->options.fs_dmask & 0222);
    return ~sbi->options.fs_fmask & 0222;
}

// A mode FAT can store: the same read and execute bits, and write bits
// all or none of what the mask allows. -EPERM drops the change.
static int fat_sanitize_mode(fat_volume *sbi, inode *ino, umode_t *mode_ptr) {
    umode_t mask = S_ISREG(ino->i_mode) ? sbi->options.fs_fmask : sbi->options.fs_dmask;
    umode_t perm = *mode_ptr & ~(S_IFMT | mask);
    // Read and execute bits must match the inode after masking. With mask 022 and a 0755 file,
    // 0555 is accepted as read-only and 0777 becomes 0755, but 0644 fails because its execute bits
    // differ.
    if ((perm & 0555) != (ino->i_mode & 0555))
        return -EPERM;
    umode_t w = perm & 0222;
    umode_t all = 0222 & ~mask;
    if (fat_mode_can_hold_ro(sbi, ino)) {
        if (w && w != all)
            return -EPERM;
    } else if (w != all) {
        return -EPERM;
    }
    *mode_ptr = (*mode_ptr & S_IFMT) | perm;
    return 0;
}

// Growing a file: zeroes up to the new size through the page cache.
static int fat_cont_expand(inode *ino, loff_t size) {
    address_space *mapping = ino->i_mapping;
    loff_t start = ino->i_size;
    int err = generic_cont_expand_simple(ino, size);
    if (err)
        return err;
    ino->i_ctime = ino->i_mtime = fat_now_sec(ino->i_sb);
    mark_inode_dirty(ino);
    // For a sync inode, data, mapping buffers and the inode are all written even if one step
    // fails, and the first error is returned. The range end is inclusive, hence size - 1.
    if (inode_needs_sync(ino)) {
        int err2;
        err = filemap_fdatawrite_range(mapping, start, size - 1);
        err2 = sync_mapping_buffers(mapping);
        err = err ? err : err2;
        err2 = write_inode_now(ino, 1);
        err = err ? err : err2;
        if (!err)
            err = filemap_fdatawait_range(mapping, start, size - 1);
    }
    return err;
}

int fat_setattr(dentry *d, attr_change *attr) {
    inode *ino = d->d_inode;
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    int error;
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size > ino->i_size) {
        error = fat_cont_expand(ino, attr->ia_size);
        if (error || attr->ia_valid == ATTR_SIZE)
            return error;
        // The growth is done, so inode_setattr must not handle the size again; the remaining
        // changes go on below.
        attr->ia_valid &= ~ATTR_SIZE;
    }
    const u32 times_set = ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET;
    u32 ia_valid = attr->ia_valid;
    // Hiding the explicit-time flags lets a caller admitted by allow_utime get past the ownership
    // test in inode_change_ok. They are restored right after it, so inode_setattr still sees them.
    if ((ia_valid & times_set) && fat_allow_set_time(sbi, ino))
        attr->ia_valid &= ~times_set;
    error = inode_change_ok(ino, attr);
    attr->ia_valid = ia_valid;
    if (error)
        return sbi->options.quiet ? 0 : error;
    if (((ia_valid & ATTR_UID) && attr->ia_uid != sbi->options.fs_uid) ||
        ((ia_valid & ATTR_GID) && attr->ia_gid != sbi->options.fs_gid) ||
        ((ia_valid & ATTR_MODE) && (attr->ia_mode & ~(S_IFREG | S_IFDIR | S_IRWXUGO))))
        return sbi->options.quiet ? 0 : -EPERM;
    // A mode that cannot be stored is dropped without an error, and the other requested changes
    // still apply.
    if ((ia_valid & ATTR_MODE) && fat_sanitize_mode(sbi, ino, &attr->ia_mode) < 0)
        attr->ia_valid &= ~ATTR_MODE;
    return inode_setattr(ino, attr);
}

int fat_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    generic_fillattr(ino, stat);
    stat->blksize = MSDOS_SB(ino->i_sb)->cluster_size;
    return 0;
}

// Frees the chain after the first `skip` clusters.
static int fat_free(inode *ino, int skip) {
    super_block *sb = ino->i_sb;
    fat_inode_rec *fi = MSDOS_I(ino);
    int err, wait, free_start, i_start, i_logstart;
    if (!fi->i_start)
        return 0;
    // Cached cluster positions describe the old chain, so they go before it is cut.
    fat_cache_forget_all(ino);
    i_start = free_start = fi->i_start;
    i_logstart = fi->i_logstart;
    wait = fat_dir_sync(ino);
    if (!skip) {
        fi->i_start = 0;
        fi->i_logstart = 0;
    }
    fi->i_attrs |= ATTR_ARCH;
    ino->i_ctime = ino->i_mtime = fat_now_sec(sb);
    // The inode is updated before any cluster is freed. If the synchronous write fails, the old
    // start values are put back in memory and the chain stays whole.
    if (wait) {
        err = fat_sync_inode(ino);
        if (err) {
            fi->i_start = i_start;
            fi->i_logstart = i_logstart;
            return err;
        }
    } else {
        mark_inode_dirty(ino);
    }
    if (skip) {
        int fclus, dclus;
        int ret = fat_get_cluster(ino, skip - 1, &fclus, &dclus);
        if (ret < 0)
            return ret;
        // The chain already ends before the cut point, so nothing is left to free.
        if (ret == (int)FAT_ENT_EOF)
            return 0;
        fat_ent_cursor fe = {};
        ret = fat_ent_fetch(ino, &fe, dclus);
        if (ret == FAT_ENT_FREE) {
            fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", __func__, fi->i_pos);
            ret = -EIO;
        } else if (ret > 0 && ret != (int)FAT_ENT_EOF) {
            // The last kept cluster becomes the end of the chain, while ret still holds the next
            // cluster, where freeing begins.
            int err2 = fat_ent_store(ino, &fe, (int)FAT_ENT_EOF, 1);
            if (err2)
                ret = err2;
        }
        fat_ent_release(&fe);
        if (ret < 0)
            return ret;
        if (ret == (int)FAT_ENT_EOF)
            return 0;
        free_start = ret;
    }
    // Counted in 512-byte units: 3 kept clusters of 4096 bytes give 3 << (12 - 9) = 24.
    ino->i_blocks = (u64)skip << (MSDOS_SB(sb)->cluster_bits - 9);
    return fat_free_clusters(ino, free_start);
}

void fat_file_shrink(inode *ino) {
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    fat_inode_rec *fi = MSDOS_I(ino);
    if (fi->mmu_private > ino->i_size)
        fi->mmu_private = ino->i_size;
    // Rounds up so a partly used last cluster is kept: with 4096-byte clusters, 4097 bytes keep 2.
    // Size 0 gives 0, which frees the whole chain.
    int nr_clusters = (int)((ino->i_size + (sbi->cluster_size - 1)) >> sbi->cluster_bits);
    fat_free(ino, nr_clusters);
    fat_flush_inodes(ino->i_sb, ino, nullptr);
}

static int fat_attr_set(file *f, u32 *user) {
    inode *ino = f->f_path.dentry->d_inode;
    fat_volume *sbi = MSDOS_SB(ino->i_sb);
    bool is_dir = S_ISDIR(ino->i_mode);
    u32 attr;
    if (get_user(attr, user))
        return -EFAULT;
    mutex_guard g(&ino->i_mutex);
    int err = mnt_want_write(f->f_path.mnt);
    if (err)
        return err;
    // The volume-label and directory bits are not the caller's to change.
    attr &= 0xff & ~(ATTR_VOLUME | ATTR_DIR);
    attr |= (MSDOS_I(ino)->i_attrs & ATTR_VOLUME) | (is_dir ? ATTR_DIR : 0);
    u32 oldattr = fat_attrs_of_inode(ino);
    attr_change ia = {};
    ia.ia_valid = ATTR_MODE | ATTR_CTIME;
    ia.ia_ctime = current_fs_time(ino->i_sb);
    // A regular file offers its present execute bits, since fat_sanitize_mode rejects a mode that
    // changes them.
    if (is_dir)
        ia.ia_mode = fat_mode_from_attrs(sbi, (u8)attr, S_IRWXUGO);
    else
        ia.ia_mode = fat_mode_from_attrs(sbi, (u8)attr, 0666 | (ino->i_mode & S_IXUGO));
    if (fat_is_root(ino) && attr != ATTR_DIR) {
        // Testing old and new bits together means that clearing ATTR_SYS needs the capability just
        // as setting it does.
        err = -EINVAL;
    } else if (sbi->options.sys_immutable && ((attr | oldattr) & ATTR_SYS) &&
               !capable(CAP_IMMUTABLE_FILE)) {
        err = -EPERM;
    } else {
        // Comes before the flag and attribute updates, so an error here leaves both untouched.
        err = fat_setattr(f->f_path.dentry, &ia);
    }
    if (!err) {
        fsnotify_change(f->f_path.dentry, ia.ia_valid);
        if (sbi->options.sys_immutable) {
            if (attr & ATTR_SYS)
                ino->i_flags |= S_IMMUTABLE;
            else
                ino->i_flags &= ~S_IMMUTABLE;
        }
        fat_save_attrs(ino, (u8)attr);
        mark_inode_dirty(ino);
    }
    // Each path after a successful mnt_want_write arrives here, which keeps the write count
    // balanced.
    mnt_drop_write(f->f_path.mnt);
    return err;
}

long fat_attr_ioctl(file *f, unsigned cmd, unsigned long arg) {
    inode *ino = f->f_path.dentry->d_inode;
    u32 *user = (u32 *)arg;
    switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES: {
        u32 attrs;
        {
            // The lock covers only the read of the attributes; put_user can fault and sleep, so it
            // runs after release.
            mutex_guard g(&ino->i_mutex);
            attrs = fat_attrs_of_inode(ino);
        }
        return put_user(attrs, user);
    }
    case FAT_IOCTL_SET_ATTRIBUTES:
        return fat_attr_set(f, user);
    default:
        return -ENOTTY;
    }
}

static int fat_file_close(inode *ino, file *f) {
    if ((f->f_mode & file_can_write) && MSDOS_SB(ino->i_sb)->options.flush) {
        fat_flush_inodes(ino->i_sb, ino, nullptr);
        congestion_wait(1, HZ / 10);
    }
    return 0;
}

int fat_file_sync(file *f, dentry *d, int datasync) {
    inode *ino = d->d_inode;
    int res = simple_fsync(f, d, datasync);
    // The FAT's own buffers hang off a separate inode, so they are synced as well, even when
    // simple_fsync failed; its error takes precedence.
    int err = sync_mapping_buffers(MSDOS_SB(ino->i_sb)->fat_inode->i_mapping);
    return res ? res : err;
}

const file_operations fat_file_fops = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .async_read = generic_file_aio_read,
    .async_write = generic_file_aio_write,
    .ioctl_nolock = fat_attr_ioctl,
    .mmap = generic_file_mmap,
    .open = generic_file_open,
    .release = fat_file_close,
    .fsync = fat_file_sync,
    .splice_out = generic_file_splice_read,
};

const inode_operations fat_file_iops = {
    .truncate = fat_file_shrink,
    .attr_set = fat_setattr,
    .attr_get = fat_getattr,
};
