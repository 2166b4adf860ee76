// Getting dirty data to storage: sync of every file system, fsync and
// fdatasync of a file, sync_file_range of a byte range, the write-through
// of synchronous files, one file system's sync, the emergency sync.
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/workqueue.h>
#include <xumel/writeback.h>

#include "fs_internal.h"

static int sync_fs_once(super_block *sb, int wait) {
    if (!sb->s_bdi || sb->s_bdi == &noop_backing_dev_info)
        return 0;
    if (wait)
        sync_inodes_sb(sb);
    else
        writeback_inodes_sb(sb);
    if (sb->s_op->fs_sync)
        sb->s_op->fs_sync(sb, wait);
    return bdev_flush_pages(sb->s_bdev, wait);
}

// The caller holds s_umount.
extern "C" int sync_filesystem(super_block *sb) {
    if (sb->s_flags & MS_RDONLY)
        return 0;
    int ret = sync_fs_once(sb, 0);
    if (ret < 0)
        return ret;
    return sync_fs_once(sb, 1);
}
EXPORT_KSYM_GPL(sync_filesystem);

// Writes and waits for a byte range, then the file system's own sync of
// the file under the inode's mutex. Without a file the dentry's inode
// gives the mapping and operations.
extern "C" int vfs_fsync_range(file *f, dentry *d, loff_t start, loff_t end, int datasync) {
    address_space *mapping;
    const file_operations *fop;
    if (f) {
        mapping = f->f_mapping;
        fop = f->f_op;
    } else {
        mapping = d->d_inode->i_mapping;
        fop = d->d_inode->i_fop;
    }
    if (!fop || !fop->fsync)
        return -EINVAL;
    int ret = filemap_write_and_wait_range(mapping, start, end);
    inode *ino = mapping->host;
    mutex_lock(&ino->i_mutex);
    int err = fop->fsync(f, d, datasync);
    mutex_unlock(&ino->i_mutex);
    return ret ? ret : err;
}
EXPORT_KSYM(vfs_fsync_range);

extern "C" int vfs_fsync(file *f, dentry *d, int datasync) {
    return vfs_fsync_range(f, d, 0, (loff_t)0x7fffffffffffffffLL, datasync);
}
EXPORT_KSYM(vfs_fsync);

static __attribute__((noinline)) int write_sync_range(file *f, loff_t pos, loff_t count) {
    return vfs_fsync_range(f, f->f_path.dentry, pos, pos + count - 1, 1);
}

extern "C" int generic_write_sync(file *f, loff_t pos, loff_t count) {
    if (!file_write_is_sync(f))
        return 0;
    return write_sync_range(f, pos, count);
}
EXPORT_KSYM(generic_write_sync);

extern "C" int do_sync_mapping_range(address_space *mapping, loff_t offset, loff_t endbyte,
                                     unsigned flags) {
    int ret = 0;
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
        ret = filemap_fdatawait_range(mapping, offset, endbyte);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_FILE_RANGE_WRITE) {
        ret = mapping_start_writeback_range(mapping, offset, endbyte, WB_SYNC_ALL);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
        ret = filemap_fdatawait_range(mapping, offset, endbyte);
    return ret;
}
EXPORT_KSYM_GPL(do_sync_mapping_range);

// Every writable mounted instance, each under its unmount lock. The marks
// keep a super block that the walk restarts over from being synced twice.
static DEFINE_MUTEX(sync_all_mutex);

static void sync_all_filesystems(int wait) {
    mutex_guard m(&sync_all_mutex);
    super_block *sb;
    spin_lock(&sb_registry_lock);
    list_for_each_entry(sb, &sb_global_list, s_list)
        sb->s_need_sync = 1;
restart:
    list_for_each_entry(sb, &sb_global_list, s_list) {
        if (!sb->s_need_sync)
            continue;
        sb->s_need_sync = 0;
        sb->s_count++;
        spin_unlock(&sb_registry_lock);
        anon_down_read(&sb->s_umount);
        if (!(sb->s_flags & MS_RDONLY) && sb->s_root)
            sync_fs_once(sb, wait);
        anon_up_read(&sb->s_umount);
        spin_lock(&sb_registry_lock);
        if (sb_put_passive_locked(sb))
            goto restart;
    }
    spin_unlock(&sb_registry_lock);
}

extern "C" long sys_sync(void) {
    flusher_threads_wake_all(0);
    sync_all_filesystems(0);
    sync_all_filesystems(1);
    if (laptop_mode)
        bdi_cancel_laptop_timers();
    return 0;
}

static long do_fsync(unsigned int fd, int datasync) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    long ret = vfs_fsync(f, f->f_path.dentry, datasync);
    fput(f);
    return ret;
}

extern "C" long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
extern "C" long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

// Pages the page cache can index end at 2^44 bytes.
#define SYNC_RANGE_LIMIT (1LL << 44)
#define SYNC_FILE_RANGE_VALID (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)

extern "C" long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes) {
    if (flags & ~SYNC_FILE_RANGE_VALID)
        return -EINVAL;
    loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    if (offset >= SYNC_RANGE_LIMIT)
        return 0;
    if (endbyte >= SYNC_RANGE_LIMIT || nbytes == 0)
        endbyte = (loff_t)0x7fffffffffffffffLL;
    else
        endbyte--;
    int fput_needed;
    file *f = fget_if_shared(fd, &fput_needed);
    if (!f)
        return -EBADF;
    long ret;
    umode_t mode = f->f_path.dentry->d_inode->i_mode;
    if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
        ret = -ESPIPE;
    else if (!f->f_mapping)
        ret = -EINVAL;
    else
        ret = do_sync_mapping_range(f->f_mapping, offset, endbyte, flags);
    if (fput_needed)
        fput(f);
    return ret;
}

// For simple file systems: the inode and the super block written now,
// then the device's cache.
extern "C" int file_fsync(file *f, dentry *d, int datasync) {
    inode *ino = d->d_inode;
    super_block *sb = ino->i_sb;
    int ret = write_inode_now(ino, 0);
    anon_down_read(&sb->s_umount);
    if (sb->s_dirt && sb->s_op->sb_write)
        sb->s_op->sb_write(sb);
    anon_up_read(&sb->s_umount);
    int err = bdev_flush_pages(sb->s_bdev, 1);
    return ret ? ret : err;
}
EXPORT_KSYM(file_fsync);

// From the shared queue: two passes without waiting.
static void emergency_sync_work(work_item *work) {
    sync_all_filesystems(0);
    sync_all_filesystems(0);
    printk("Emergency Sync complete\n");
    kfree(work);
}

extern "C" void emergency_sync_queue(void) {
    work_item *work = (work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, emergency_sync_work);
        schedule_work(work);
    }
}
