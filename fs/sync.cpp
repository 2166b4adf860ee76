// Writing file systems out.
//
// Least form until the sync calls exist: one instance written out, first
// without waiting, then waiting for every page; a file's range written and
// synced; the emergency sync of every instance.
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/workqueue.h>
#include <xumel/writeback.h>

#include "internal.h"

static int sync_filesystem_pass(super_block *sb, int wait) {
    if (!sb->s_bdi)
        return 0;
    if (wait)
        sync_inodes_sb(sb);
    else
        writeback_inodes_sb(sb);
    if (sb->s_op->fs_sync)
        sb->s_op->fs_sync(sb, wait);
    return 0;
}

// The caller holds s_umount.
extern "C" int sync_filesystem(super_block *sb) {
    if (sb->s_flags & MS_RDONLY)
        return 0;
    int ret = sync_filesystem_pass(sb, 0);
    if (ret < 0)
        return ret;
    return sync_filesystem_pass(sb, 1);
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
    inode *ino = f->f_mapping->host;
    if (!(f->f_flags & O_SYNC) && !(ino->i_sb->s_flags & MS_SYNCHRONOUS) &&
        !(ino->i_flags & S_SYNC))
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

static void emergency_sync_one(super_block *sb) {
    anon_down_read(&sb->s_umount);
    if (sb->s_root)
        sync_filesystem(sb);
    anon_up_read(&sb->s_umount);
}

// Every mounted instance written out, from the shared queue.
static void emergency_sync_work(work_item *work) {
    sb_for_each(emergency_sync_one);
    kfree(work);
    printk("Emergency Sync complete\n");
}

extern "C" void emergency_sync_queue(void) {
    work_item *work = (work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, emergency_sync_work);
        schedule_work(work);
    }
}
