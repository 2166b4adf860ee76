// Block-device files.
//
// Every disk and partition the system knows has one block_device record,
// allocated together with an inode of the internal "bdev" file system;
// that inode's page cache is the device's own cache, where the buffer
// cache keeps device blocks and through which block-device nodes are read
// and written. Here: finding records by number or path, opening and
// closing (a partition opens its whole disk), exclusive claims, sizes and
// soft block sizes, media change and resize, freezing and thawing, and the
// file and page-cache operations of block-device nodes.
#include <asm/uaccess.h>
#include <xumel/aio.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/dcache.h>
#include <xumel/direct-io.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/libfs.h>
#include <xumel/module.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/splice.h>
#include <xumel/string.h>
#include <xumel/sysfs.h>
#include <xumel/workqueue.h>
#include <xumel/writeback.h>

#include "fs_internal.h"

// Turns device numbers and block-device nodes into shared records and carries opens, claims,
// sizes, freezes and page I/O through them. Opening a node finds its record, points the file at
// the device cache and goes through blkdev_get; the first open of a partition recurses once into
// its whole disk, and the last close lets that go again. A failed blkdev_get consumes the caller's
// reference, while blkdev_put drops it together with the open. Claims belong between open and
// close, because they follow bd_whole, which is set only while the device is open. bd_mutex covers
// the open state, bdev_list_lock the claims and node links, and bd_fsfreeze_mutex serialises
// freezing and thawing.
#define BDEV_FS_MAGIC 0x62646576

// The record and the inode that follows it.
struct bdev_inode {
    // Both halves share one allocation, so container_of leads from the inode back to the record
    // and the inode's reference count governs the lifetime of both.
    block_device bdev;
    inode vfs_inode;
};

// A stacking disk's claim on a device, with its two sysfs links.
struct bdev_holder_link {
    list_head list;
    // Claims made through the same disk share one entry; the sysfs links go away when this falls
    // to zero.
    int count;
    kobject *sdir;   // the claiming disk's "slaves"
    kobject *sdev;   // the claiming disk
    kobject *hdir;   // this device's "holders"
    kobject *hdev;   // this device
};

static kmem_cache *bdev_cachep;
super_block *bdev_fs_super;
static LIST_HEAD(bdev_all_list);
// The list, the alias lists, device-node links and every claim field.
static DEFINE_SPINLOCK(bdev_list_lock);

extern "C" block_device *I_BDEV(inode *ino) { return &container_of(ino, bdev_inode, vfs_inode)->bdev; }
EXPORT_KSYM(I_BDEV);

static inline address_space *bdev_cache(block_device *bdev) { return bdev->bd_host_inode->i_mapping; }

// The pseudo file system.

static void bdev_record_ctor(void *obj) {
    // The slab runs this when it constructs an object, not at every allocation. A record must
    // therefore be freed with its mutexes unlocked and its lists empty, and bdget sets again the
    // fields it needs fresh for a new number.
    bdev_inode *ei = (bdev_inode *)obj;
    block_device *bdev = &ei->bdev;
    memset(bdev, 0, sizeof(*bdev));
    __mutex_init(&bdev->bd_mutex, "&bdev->bd_mutex", nullptr);
    __mutex_init(&bdev->bd_fsfreeze_mutex, "&bdev->bd_fsfreeze_mutex", nullptr);
    INIT_LIST_HEAD(&bdev->bd_alias_inodes);
    INIT_LIST_HEAD(&bdev->bd_holder_links);
    INIT_LIST_HEAD(&bdev->bd_all_link);
    inode_init_once(&ei->vfs_inode);
}

static inode *bdev_inode_alloc(super_block *sb) {
    bdev_inode *ei = (bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
    return ei ? &ei->vfs_inode : nullptr;
}

static void bdev_inode_free(inode *ino) { kmem_cache_free(bdev_cachep, container_of(ino, bdev_inode, vfs_inode)); }

// Takes a node off its device's alias list and points it back at its own page mapping. It drops no
// reference; that is left to the caller.
static void bdev_alias_unlink(inode *ino) REQUIRES(bdev_list_lock) {
    list_del_init(&ino->i_devices);
    ino->i_bdev = nullptr;
    ino->i_mapping = &ino->i_data;
}

static void bdev_inode_clear(inode *ino) {
    block_device *bdev = I_BDEV(ino);
    spin_guard g(&bdev_list_lock);
    // Each unlink removes the head entry, so taking the first one until the list is empty needs no
    // saved next pointer.
    while (!list_empty(&bdev->bd_alias_inodes))
        bdev_alias_unlink(list_entry(bdev->bd_alias_inodes.next, inode, i_devices));
    list_del_init(&bdev->bd_all_link);
}

// With generic_delete_inode as the last-put hook an unreferenced record is deleted at once instead
// of staying cached, so its number gets a new record at the next bdget.
static const super_block_ops bdev_super_ops = {
    .inode_alloc = bdev_inode_alloc,
    .inode_free = bdev_inode_free,
    .inode_last_put = generic_delete_inode,
    .statfs = simple_statfs,
    .inode_clear_hook = bdev_inode_clear,
};

static int bdev_get_sb(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt) {
    return get_sb_pseudo(type, "bdev:", &bdev_super_ops, BDEV_FS_MAGIC, mnt);
}

static fs_type bdev_fs_type = {
    .name = "bdev",
    .get_sb = bdev_get_sb,
    .kill_super = kill_anon_super,
};

// Must run before the first bdget, which looks inodes up in bdev_fs_super. Failure to register or
// mount ends in a panic.
extern "C" void __init bdev_fs_setup(void) {
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
                                    CACHE_HWCACHE_ALIGN | CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD | CACHE_PANIC,
                                    bdev_record_ctor);
    if (register_filesystem(&bdev_fs_type))
        panic("Cannot register bdev pseudo-fs");
    vfsmount *m = kern_mount_data(&bdev_fs_type, nullptr);
    if (IS_ERR(m))
        panic("Cannot create bdev pseudo-fs");
    bdev_fs_super = m->mnt_sb;
}

// Records.

static int bdev_test(inode *ino, void *data) { return I_BDEV(ino)->bd_devnum == *(dev_t *)data; }
static int bdev_set(inode *ino, void *data) {
    I_BDEV(ino)->bd_devnum = *(dev_t *)data;
    return 0;
}

extern const address_space_ops bdev_page_ops;

// Returns the one record for a number with a reference the caller must drop, or null when no inode
// can be had. It does not check that a disk with this number exists; that happens at open.
extern "C" block_device *bdget(dev_t dev) {
    inode *ino = iget5_locked(bdev_fs_super, MAJOR(dev) + MINOR(dev), bdev_test, bdev_set, &dev);
    if (!ino)
        return nullptr;
    block_device *bdev = I_BDEV(ino);
    // Only the caller that created the inode sees I_NEW and fills the record in. Others looking up
    // the same number wait until unlock_new_inode, so they never see it half set up.
    if (ino->i_state & I_NEW) {
        bdev->bd_sb = nullptr;
        bdev->bd_whole = nullptr;
        bdev->bd_host_inode = ino;
        bdev->bd_blocksize = 1u << ino->i_blkbits;
        bdev->bd_part_open_count = 0;
        bdev->bd_needs_rescan = 0;
        ino->i_mode = S_IFBLK;
        ino->i_rdev = dev;
        // The record's inode points to itself without counting a reference, since a counted one
        // would keep it alive for ever. bdev_inode_detach allows for this.
        ino->i_bdev = bdev;
        ino->i_data.a_ops = &bdev_page_ops;
        mapping_set_gfp_mask(&ino->i_data, GFP_USER);
        ino->i_data.backing_dev_info = &default_backing_dev_info;
        {
            spin_guard g(&bdev_list_lock);
            list_add(&bdev->bd_all_link, &bdev_all_list);
        }
        unlock_new_inode(ino);
    }
    return bdev;
}
EXPORT_KSYM(bdget);

// Raises the count directly, so the caller must already be sure the record is alive, through a
// reference of its own or a node link seen under bdev_list_lock.
extern "C" block_device *bdev_hold(block_device *bdev) {
    atomic_inc(&bdev->bd_host_inode->i_count);
    return bdev;
}
EXPORT_KSYM(bdev_hold);

extern "C" void bdput(block_device *bdev) { iput(bdev->bd_host_inode); }
EXPORT_KSYM(bdput);

// Gives the record behind a device node, with a reference for the caller. The first call links the
// node to the record and redirects its mapping to the device cache, so that all nodes of one
// device share the same pages; later calls take the short path.
extern "C" block_device *bdev_from_inode(inode *ino) {
    {
        spin_guard g(&bdev_list_lock);
        block_device *bdev = ino->i_bdev;
        if (bdev) {
            // The lock keeps bdev_inode_detach from unlinking the node, whose own reference keeps
            // the record alive until this one is taken.
            bdev_hold(bdev);
            return bdev;
        }
    }
    block_device *bdev = bdget(ino->i_rdev);
    if (bdev) {
        spin_guard g(&bdev_list_lock);
        // The lock was not held across bdget, so another caller may have linked the node
        // meanwhile. Linking twice would leak a reference and add i_devices to the list a second
        // time.
        if (!ino->i_bdev) {
            // The node's own reference, dropped when it is cleared.
            bdev_hold(bdev);
            ino->i_bdev = bdev;
            ino->i_mapping = bdev_cache(bdev);
            list_add(&ino->i_devices, &bdev->bd_alias_inodes);
        }
    }
    return bdev;
}
EXPORT_KSYM(bdev_from_inode);

// Undoes the link made by bdev_from_inode when a node goes away; a node that was never linked is
// left alone.
extern "C" void bdev_inode_detach(inode *ino) {
    block_device *bdev = nullptr;
    {
        spin_guard g(&bdev_list_lock);
        if (ino->i_bdev) {
            // Only nodes of other file systems hold a counted reference. The record's own inode
            // does not, so dropping one for it would upset the count.
            if (ino->i_sb != bdev_fs_super)
                bdev = ino->i_bdev;
            bdev_alias_unlink(ino);
        }
    }
    // The put waits until the lock is released: if it is the last one, bdev_inode_clear runs and
    // takes bdev_list_lock itself.
    if (bdev)
        bdput(bdev);
}
EXPORT_KSYM(bdev_inode_detach);

// Returns a referenced record or an error pointer, never null. Symbolic links are followed, and a
// node on a mount with MNT_NODEV is refused with -EACCES.
extern "C" block_device *lookup_bdev(const char *pathname) {
    if (!pathname || !*pathname)
        return (block_device *)ERR_PTR(-EINVAL);
    path p;
    int err = kern_path(pathname, WALK_FOLLOW, &p);
    if (err)
        return (block_device *)ERR_PTR(err);
    inode *ino = p.dentry->d_inode;
    block_device *bdev;
    if (!S_ISBLK(ino->i_mode))
        bdev = (block_device *)ERR_PTR(-ENOTBLK);
    else if (p.mnt->mnt_flags & MNT_NODEV)
        bdev = (block_device *)ERR_PTR(-EACCES);
    else if (!(bdev = bdev_from_inode(ino)))
        bdev = (block_device *)ERR_PTR(-ENOMEM);
    // The record carries its own reference by now, so it outlives the path and the node it was
    // found through.
    path_put(&p);
    return bdev;
}
EXPORT_KSYM(lookup_bdev);

extern "C" unsigned long bdev_count_cached_pages(void) {
    unsigned long n = 0;
    spin_guard g(&bdev_list_lock);
    block_device *bdev;
    list_for_each_entry(bdev, &bdev_all_list, bd_all_link)
        n += bdev->bd_host_inode->i_data.nrpages;
    return n;
}

// Sizes.

extern "C" void bd_set_size(block_device *bdev, loff_t size) {
    // The soft block size starts at the logical block size and doubles while the size stays a
    // multiple of the next step, up to a page. With 512-byte logical blocks and a size of 1 MiB +
    // 1 KiB, bit 512 is clear and bit 1024 is set, so it stops at 1024. A size of zero goes right
    // up to the page size.
    unsigned bsize = queue_logical_block_size(bdev_get_queue(bdev));
    i_size_write(bdev->bd_host_inode, size);
    while (bsize < PAGE_SIZE && !((u32)size & bsize))
        bsize <<= 1;
    bdev->bd_blocksize = bsize;
    bdev->bd_host_inode->i_blkbits = (unsigned)__builtin_ctz(bsize);
}
EXPORT_KSYM(bd_set_size);

// Drops the device cache: the buffer LRU first, which pins its pages.
static void bdev_drop_cache(block_device *bdev) {
    address_space *mapping = bdev_cache(bdev);
    if (!mapping->nrpages)
        return;
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}

extern "C" int set_blocksize(block_device *bdev, int size) {
    // The last test accepts only powers of two: 1024 & 1023 is 0, but 1536 & 1535 is 1024 and is
    // refused.
    if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
        return -EINVAL;
    if (size < (int)queue_logical_block_size(bdev_get_queue(bdev)))
        return -EINVAL;
    if (bdev->bd_blocksize != (unsigned)size) {
        // Dirty data is written at the old block size first, because the cached buffers are cut to
        // that size and are thrown away once the new size is set.
        sync_blockdev(bdev);
        bdev->bd_blocksize = (unsigned)size;
        bdev->bd_host_inode->i_blkbits = (unsigned)__builtin_ctz((unsigned)size);
        bdev_drop_cache(bdev);
    }
    return 0;
}
EXPORT_KSYM(set_blocksize);

// Unlike set_blocksize this returns the size on success and 0 on failure, and the super block's
// fields change only on success.
extern "C" int sb_set_blocksize(super_block *sb, int size) {
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = (unsigned long)size;
    sb->s_blocksize_bits = (u8)__builtin_ctz((unsigned)size);
    return size;
}
EXPORT_KSYM(sb_set_blocksize);

// Raises the wanted size to what the device can address: a request for 1024 on a device with
// 4096-byte logical blocks becomes 4096.
extern "C" int sb_min_blocksize(super_block *sb, int size) {
    int minsize = (int)queue_logical_block_size(bdev_get_queue(sb->s_bdev));
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}
EXPORT_KSYM(sb_min_blocksize);

// Syncing.

extern "C" int bdev_flush_pages(block_device *bdev, int wait) {
    if (!bdev)
        return 0;
    address_space *mapping = bdev_cache(bdev);
    return wait ? filemap_write_and_wait(mapping) : filemap_fdatawrite(mapping);
}
EXPORT_KSYM(bdev_flush_pages);

extern "C" int sync_blockdev(block_device *bdev) { return bdev_flush_pages(bdev, 1); }
EXPORT_KSYM(sync_blockdev);

// A mounted device is synced through its file system, which may hold dirty inodes and metadata
// that have not reached the device cache; otherwise the cache alone is written.
extern "C" int fsync_bdev(block_device *bdev) NO_THREAD_SAFETY_ANALYSIS {
    super_block *sb = get_super(bdev);
    if (!sb)
        return sync_blockdev(bdev);
    int res = sync_filesystem(sb);
    drop_super(sb);
    return res;
}
EXPORT_KSYM(fsync_bdev);

// Open and close.

static int bdev_open_level(block_device *bdev, unsigned mode, int for_part);
static int bdev_close_level(block_device *bdev, unsigned mode, int for_part);

static inline void disk_release_lookup(gendisk *disk) {
    // The owner is read first, since put_disk may free the disk. The module goes last, as its code
    // may be needed to release the disk.
    module *owner = disk->fops ? disk->fops->owner_module : nullptr;
    put_disk(disk);
    module_put(owner);
}

static void bdev_set_bdi(block_device *bdev, backing_dev_info *bdi) {
    bdev_cache(bdev)->backing_dev_info = bdi ? bdi : &default_backing_dev_info;
}

// The open of a device whose disk the look-up found; *again when the disk
// went away meanwhile and is to be looked up again.
static int bdev_open_disk(block_device *bdev, gendisk *disk, int partno, unsigned mode,
                          int for_part, bool *again) {
    int ret;
    mutex_guard g(&bdev->bd_mutex);
    // The device is open already, so the disk stored in bd_gendisk is used and the one just looked
    // up is given back. Only a whole disk's driver hears of further opens; a partition just counts
    // them.
    if (bdev->bd_open_count) {
        // The first open holds the disk.
        disk_release_lookup(disk);
        if (bdev->bd_whole == bdev) {
            ret = 0;
            if (bdev->bd_gendisk->fops->on_open)
                ret = bdev->bd_gendisk->fops->on_open(bdev, mode);
            if (ret) {
                // The mutex lies inside the record, and bdput may free that, so it is unlocked
                // first.
                g.unlock();
                bdput(bdev);
                return ret;
            }
            if (bdev->bd_needs_rescan)
                disk_rescan_partitions(bdev->bd_gendisk, bdev);
        }
    } else {
        bdev->bd_gendisk = disk;
        if (!partno) {
            bdev->bd_whole = bdev;
            ret = -ENXIO;
            // Entry 0 stands for the whole disk, so bd_partition is set for whole disks as well as
            // for partitions.
            bdev->bd_partition = disk_get_part(disk, partno);
            if (!bdev->bd_partition)
                goto out_clear;
            if (disk->fops->on_open) {
                ret = disk->fops->on_open(bdev, mode);
                if (ret == -ERESTARTSYS) {
                    // Lost a race with the disk's removal: look it up again.
                    disk_put_part(bdev->bd_partition);
                    bdev->bd_partition = nullptr;
                    bdev->bd_gendisk = nullptr;
                    bdev->bd_whole = nullptr;
                    // Every field set so far is cleared again, so the retry finds a first open.
                    // The record's reference is kept, because bdev_open_level goes on using it.
                    g.unlock();
                    disk_release_lookup(disk);
                    *again = true;
                    return 0;
                }
                if (ret)
                    goto out_clear;
            }
            if (!bdev->bd_open_count) {
                // Capacity counts 512-byte sectors, so 2048 sectors become 1048576 bytes. The cast
                // widens the value before the shift.
                bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
                bdev_set_bdi(bdev, disk->queue ? &disk->queue->backing_dev_info : nullptr);
            }
            if (bdev->bd_needs_rescan)
                disk_rescan_partitions(disk, bdev);
        } else {
            // A partition holds one open of its whole disk.
            block_device *whole = bdget_disk(disk, 0);
            ret = -ENOMEM;
            if (!whole)
                goto out_clear;
            // A whole disk is opened on behalf of a partition and is never a partition itself, so
            // the recursion is one level deep.
            BUG_ON(for_part);
            // On failure this has already dropped the reference on the whole disk. bd_whole is set
            // only after success, so the clean-up does not close it a second time.
            ret = bdev_open_level(whole, mode, 1);
            if (ret)
                goto out_clear;
            bdev->bd_whole = whole;
            bdev_set_bdi(bdev, bdev_cache(whole)->backing_dev_info);
            bdev->bd_partition = disk_get_part(disk, partno);
            // Checked with the whole disk open: an unregistered disk, a missing partition and an
            // empty one all give -ENXIO, and out_clear then closes the whole disk.
            if (!(disk->flags & DISK_REGISTERED) || !bdev->bd_partition || !bdev->bd_partition->nr_sects) {
                ret = -ENXIO;
                goto out_clear;
            }
            bd_set_size(bdev, (loff_t)bdev->bd_partition->nr_sects << 9);
        }
    }
    // Counted only once everything has succeeded. On the whole disk, bd_part_open_count rises once
    // for a partition's first open, however often that partition is opened afterwards.
    bdev->bd_open_count++;
    if (for_part)
        bdev->bd_part_open_count++;
    return 0;

// Reached only from a first open. It returns the record to its closed state, gives back the disk
// and consumes the caller's reference.
out_clear:
    disk_put_part(bdev->bd_partition);
    bdev->bd_gendisk = nullptr;
    bdev->bd_partition = nullptr;
    bdev_set_bdi(bdev, nullptr);
    if (bdev->bd_whole && bdev != bdev->bd_whole)
        bdev_close_level(bdev->bd_whole, mode, 1);
    bdev->bd_whole = nullptr;
    g.unlock();
    disk_release_lookup(disk);
    bdput(bdev);
    return ret;
}

// Looks the disk up afresh in each round, because the one found before may be on its way out. Any
// failure has dropped the caller's reference, so callers just return the error.
static int bdev_open_level(block_device *bdev, unsigned mode, int for_part) {
    for (;;) {
        int partno;
        gendisk *disk = disk_lookup_by_devt(bdev->bd_devnum, &partno);
        if (!disk) {
            bdput(bdev);
            return -ENXIO;
        }
        bool again = false;
        int ret = bdev_open_disk(bdev, disk, partno, mode, for_part, &again);
        if (!again)
            return ret;
    }
}

extern "C" int blkdev_get(block_device *bdev, unsigned mode) { return bdev_open_level(bdev, mode, 0); }
EXPORT_KSYM(blkdev_get);

static int bdev_close_level(block_device *bdev, unsigned mode, int for_part) {
    block_device *victim = nullptr;
    int ret = 0;
    mutex_lock(&bdev->bd_mutex);
    if (for_part)
        bdev->bd_part_open_count--;
    gendisk *disk = bdev->bd_gendisk;
    if (!--bdev->bd_open_count) {
        // The last close writes the cache out and then drops it while the driver is still open, so
        // the writes have a device to go to and the next open starts with no old pages.
        sync_blockdev(bdev);
        bdev_drop_cache(bdev);
    }
    // The driver's release runs at every close of a whole disk, matching the on_open call at every
    // open.
    if (bdev->bd_whole == bdev && disk->fops->on_release)
        ret = disk->fops->on_release(disk, mode);
    if (!bdev->bd_open_count) {
        disk_put_part(bdev->bd_partition);
        bdev->bd_partition = nullptr;
        bdev->bd_gendisk = nullptr;
        bdev_set_bdi(bdev, nullptr);
        // The whole disk is remembered here but closed only after this mutex is released and the
        // partition's reference is dropped.
        if (bdev != bdev->bd_whole)
            victim = bdev->bd_whole;
        bdev->bd_whole = nullptr;
        disk_release_lookup(disk);
    }
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    if (victim)
        bdev_close_level(victim, mode, 1);
    return ret;
}

extern "C" int blkdev_put(block_device *bdev, unsigned mode) { return bdev_close_level(bdev, mode, 0); }
EXPORT_KSYM(blkdev_put);

// The reference from bdget passes to the open: blkdev_put drops it later, and a failed blkdev_get
// has dropped it already, so the error path has nothing to put.
extern "C" block_device *open_by_devnum(dev_t dev, unsigned mode) {
    block_device *bdev = bdget(dev);
    if (!bdev)
        return (block_device *)ERR_PTR(-ENOMEM);
    int err = blkdev_get(bdev, mode);
    return err ? (block_device *)ERR_PTR(err) : bdev;
}
EXPORT_KSYM(open_by_devnum);

// Claims.

// What a whole disk's claimer is while one of its partitions is claimed.
static void *const bd_partition_marker = (void *)&bd_claim;

// A holder may claim the same device again, and a free whole disk can be claimed at once. A free
// partition needs a whole disk that is unclaimed or carries only the marker. A directly claimed
// whole disk thus blocks its partitions, even for the same holder, and a claimed partition blocks
// its whole disk.
static bool bd_may_claim(block_device *bdev, block_device *whole, void *holder) REQUIRES(bdev_list_lock) {
    if (bdev->bd_claimer == holder)
        return true;
    if (bdev->bd_claimer)
        return false;
    return bdev == whole || !whole->bd_claimer || whole->bd_claimer == bd_partition_marker;
}

extern "C" int bd_claim(block_device *bdev, void *holder) {
    spin_guard g(&bdev_list_lock);
    block_device *whole = bdev->bd_whole;
    if (!bd_may_claim(bdev, whole, holder))
        return -EBUSY;
    // The whole disk is counted first and the device second, so that when both are one record the
    // marker is overwritten by the real holder. Claiming one partition leaves a count of 1 on each
    // record; claiming a whole disk leaves 2 on it.
    whole->bd_claim_count++;
    whole->bd_claimer = bd_partition_marker;
    bdev->bd_claim_count++;
    bdev->bd_claimer = holder;
    return 0;
}
EXPORT_KSYM(bd_claim);

// Mirrors the two counts of bd_claim. For a whole disk both fall on the same record, which goes
// from 2 to 0 and loses its claimer at the second step.
extern "C" void bd_release(block_device *bdev) {
    spin_guard g(&bdev_list_lock);
    block_device *whole = bdev->bd_whole;
    if (!--whole->bd_claim_count)
        whole->bd_claimer = nullptr;
    if (!--bdev->bd_claim_count)
        bdev->bd_claimer = nullptr;
}
EXPORT_KSYM(bd_release);

static kobject *bdev_kobj(block_device *bdev) { return &bdev->bd_partition->__dev.kobj; }

static void holder_link_put(bdev_holder_link *l) {
    kobject_put(l->sdir);
    kobject_put(l->sdev);
    kobject_put(l->hdir);
    kobject_put(l->hdev);
}

extern "C" int bd_claim_by_disk(block_device *bdev, void *holder, gendisk *disk) {
    if (!disk->slave_dir || !kobject_get(disk->slave_dir))
        return -EINVAL;
    // Allocated before the mutex is taken. If the disk already has an entry here, this one is not
    // needed and is freed at the end.
    bdev_holder_link *l = (bdev_holder_link *)kzalloc(sizeof(*l), GFP_KERNEL);
    if (!l) {
        kobject_put(disk->slave_dir);
        return -ENOMEM;
    }
    int ret;
    {
        mutex_guard g(&bdev->bd_mutex);
        ret = bd_claim(bdev, holder);
        if (!ret) {
            bdev_holder_link *tmp, *found = nullptr;
            list_for_each_entry(tmp, &bdev->bd_holder_links, list)
                if (tmp->sdir == disk->slave_dir)
                    found = tmp;
            // A repeated claim by the same disk only raises the count, since the two sysfs links
            // exist already and their names would clash.
            if (found) {
                found->count++;
            } else {
                l->sdir = disk->slave_dir;
                l->sdev = kobject_get(&disk_to_dev(disk)->kobj);
                l->hdir = bdev->bd_partition->holder_dir ? kobject_get(bdev->bd_partition->holder_dir) : nullptr;
                l->hdev = kobject_get(bdev_kobj(bdev));
                // A device without a holders directory ends up here too, so the claim just taken
                // is given back and the caller gets -EBUSY.
                if (!l->sdev || !l->hdir || !l->hdev) {
                    holder_link_put(l);
                    l->sdir = nullptr;
                    bd_release(bdev);
                    ret = -EBUSY;
                } else if ((ret = sysfs_create_link(l->sdir, l->hdev, kobject_name(l->hdev)))) {
                    holder_link_put(l);
                    l->sdir = nullptr;
                    bd_release(bdev);
                } else if ((ret = sysfs_create_link(l->hdir, l->sdev, kobject_name(l->sdev)))) {
                    // The first link already exists at this point and has to be removed, so that
                    // the two links appear and vanish together.
                    sysfs_remove_link(l->sdir, kobject_name(l->hdev));
                    holder_link_put(l);
                    l->sdir = nullptr;
                    bd_release(bdev);
                } else {
                    l->count = 1;
                    list_add_tail(&l->list, &bdev->bd_holder_links);
                    // The list owns the entry from here on; clearing the pointer keeps the code
                    // below from freeing it.
                    l = nullptr;
                }
            }
        }
    }
    if (l) {
        kfree(l);
        if (ret)
            kobject_put(disk->slave_dir);
    }
    return ret;
}
EXPORT_KSYM(bd_claim_by_disk);

// Gives back one claim made by bd_claim_by_disk. The links stay until the last claim through this
// disk is gone.
extern "C" void bd_release_from_disk(block_device *bdev, gendisk *disk) {
    bdev_holder_link *l, *found = nullptr;
    {
        mutex_guard g(&bdev->bd_mutex);
        bd_release(bdev);
        list_for_each_entry(l, &bdev->bd_holder_links, list)
            if (l->sdir == disk->slave_dir)
                found = l;
        if (found) {
            BUG_ON(found->count <= 0);
            if (!--found->count) {
                list_del(&found->list);
                sysfs_remove_link(found->sdir, kobject_name(found->hdev));
                sysfs_remove_link(found->hdir, kobject_name(found->sdev));
                holder_link_put(found);
                kfree(found);
            }
        }
    }
    kobject_put(disk->slave_dir);
}
EXPORT_KSYM(bd_release_from_disk);

// Success returns a device that is both open and claimed, to be undone with close_bdev_exclusive;
// an error pointer leaves nothing held.
extern "C" block_device *open_bdev_exclusive(const char *pathname, unsigned mode, void *holder) {
    block_device *bdev = lookup_bdev(pathname);
    if (IS_ERR(bdev))
        return bdev;
    int err = blkdev_get(bdev, mode);
    if (err)
        return (block_device *)ERR_PTR(err);
    err = -EACCES;
    // Opening for writing is refused with -EACCES on a read-only device; err holds that value
    // unless the claim is attempted.
    if (!(mode & file_can_write) || !bdev_read_only(bdev))
        err = bd_claim(bdev, holder);
    if (err) {
        blkdev_put(bdev, mode);
        return (block_device *)ERR_PTR(err);
    }
    return bdev;
}
EXPORT_KSYM(open_bdev_exclusive);

extern "C" void close_bdev_exclusive(block_device *bdev, unsigned mode) {
    // The claim goes first, because bd_release follows bd_whole and the last close clears it.
    bd_release(bdev);
    blkdev_put(bdev, mode);
}
EXPORT_KSYM(close_bdev_exclusive);

// Media change and resize.

extern "C" int __invalidate_device(block_device *bdev) NO_THREAD_SAFETY_ANALYSIS {
    int res = 0;
    super_block *sb = get_super(bdev);
    if (sb) {
        shrink_dcache_sb(sb);
        res = invalidate_inodes(sb);
        drop_super(sb);
    }
    invalidate_bdev(bdev);
    return res;
}
EXPORT_KSYM(__invalidate_device);

static void bdev_flush_changed(block_device *bdev) {
    gendisk *disk = bdev->bd_gendisk;
    if (__invalidate_device(bdev)) {
        char name[BDEVNAME_SIZE] = "";
        if (disk)
            disk_partition_name(disk, 0, name);
        printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n", name);
    }
    // Only disks that can have partitions are marked. The rescan itself happens at the next open
    // of the whole disk, in bdev_open_disk.
    if (disk && ((disk->flags & DISK_WIDE_NUMBERS) || disk->minors > 1))
        bdev->bd_needs_rescan = 1;
}

// Returns 1 when the medium was changed. The device must be open, because bd_gendisk is used
// without a test.
extern "C" int check_disk_change(block_device *bdev) {
    gendisk *disk = bdev->bd_gendisk;
    const blkdev_operations *ops = disk->fops;
    if (!ops->media_check || !ops->media_check(disk))
        return 0;
    bdev_flush_changed(bdev);
    if (ops->revalidate)
        ops->revalidate(disk);
    return 1;
}
EXPORT_KSYM(check_disk_change);

extern "C" void check_disk_size_change(gendisk *disk, block_device *bdev) {
    loff_t disk_size = (loff_t)get_capacity(disk) << 9;
    loff_t bdev_size = i_size_read(bdev->bd_host_inode);
    if (disk_size == bdev_size)
        return;
    char name[BDEVNAME_SIZE];
    printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk_partition_name(disk, 0, name),
           (long long)bdev_size, (long long)disk_size);
    // The new size is stored before the flush, so a second call with the same capacity finds no
    // difference and does nothing.
    i_size_write(bdev->bd_host_inode, disk_size);
    bdev_flush_changed(bdev);
}
EXPORT_KSYM(check_disk_size_change);

// The driver's result is returned even if the size check cannot be made; the check runs under
// bd_mutex so that it cannot cross an open or a close.
extern "C" int revalidate_disk(gendisk *disk) {
    int ret = disk->fops->revalidate ? disk->fops->revalidate(disk) : 0;
    block_device *bdev = bdget_disk(disk, 0);
    if (!bdev)
        return ret;
    {
        mutex_guard g(&bdev->bd_mutex);
        check_disk_size_change(disk, bdev);
    }
    bdput(bdev);
    return ret;
}
EXPORT_KSYM(revalidate_disk);

// Freezing.

extern "C" super_block *freeze_bdev(block_device *bdev) NO_THREAD_SAFETY_ANALYSIS {
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_freeze_count > 1) {
        // Nested: the first freeze holds the active reference.
        super_block *sb = get_super(bdev);
        if (sb)
            drop_super(sb);
        return sb;
    }
    super_block *sb = sb_get_active_by_bdev(bdev);
    // With no file system the device is only synced, yet the count stays raised, so this case too
    // needs a matching thaw_bdev, with a null super block.
    if (!sb) {
        sync_blockdev(bdev);
        return nullptr;
    }
    // A read-only file system has nothing to write, so it is only marked frozen. The active
    // reference is kept, and the unmount lock released, as for a writable one.
    if (sb->s_flags & MS_RDONLY) {
        sb->s_frozen = SB_FREEZE_TRANS;
        anon_up_write(&sb->s_umount);
        return sb;
    }
    // Two stages: with new writes held off the file system is synced, then transactions are barred
    // too and the device cache is written, so later steps have no new changes to chase.
    sb->s_frozen = SB_FREEZE_WRITE;
    sync_filesystem(sb);
    sb->s_frozen = SB_FREEZE_TRANS;
    sync_blockdev(sb->s_bdev);
    if (sb->s_op->fs_freeze) {
        int err = sb->s_op->fs_freeze(sb);
        if (err) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            // A failed freeze is undone completely, count and active reference included, so the
            // caller must not thaw after an error pointer.
            sb->s_frozen = SB_UNFROZEN;
            deactivate_locked_super(sb);
            bdev->bd_freeze_count--;
            return (super_block *)ERR_PTR(err);
        }
    }
    anon_up_write(&sb->s_umount);
    sync_blockdev(bdev);
    return sb;
}
EXPORT_KSYM(freeze_bdev);

extern "C" int thaw_bdev(block_device *bdev, super_block *sb) {
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_freeze_count)
        return 0;
    // Only the thaw that brings the count to zero goes on: after two freezes the first call takes
    // it from 2 to 1 and returns. A null super block means there was no file system to release.
    if (--bdev->bd_freeze_count > 0 || !sb)
        return 0;
    BUG_ON(sb->s_bdev != bdev);
    rwsem_write_guard sg(&sb->s_umount);
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->fs_thaw) {
        int err = sb->s_op->fs_thaw(sb);
        if (err) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            sb->s_frozen = SB_FREEZE_TRANS;
            // A failed thaw leaves the file system frozen and restores the count, keeping the
            // active reference, so the call can be repeated.
            bdev->bd_freeze_count++;
            return err;
        }
    }
    sb->s_frozen = SB_UNFROZEN;
    wake_up(&sb->s_wait_unfrozen);
    // deactivate_locked_super releases the unmount lock itself and drops the reference kept since
    // the freeze. The guard gives the lock up first, or it would be released twice.
    sg.hand_over();
    deactivate_locked_super(sb);

    return 0;
}
EXPORT_KSYM(thaw_bdev);

static void thaw_one_super(super_block *sb) {
    char name[BDEVNAME_SIZE];
    anon_down_read(&sb->s_umount);
    block_device *bdev = sb->s_bdev;
    // thaw_bdev takes the unmount lock itself.
    while (bdev && bdev->bd_freeze_count > 0) {
        anon_up_read(&sb->s_umount);
        int err = thaw_bdev(bdev, sb);
        anon_down_read(&sb->s_umount);
        if (err)
            break;
        printk(KERN_WARNING "Emergency Thaw on %s\n", bdevname(bdev, name));
    }
    anon_up_read(&sb->s_umount);
}

static void thaw_all_supers_work(work_item *work) {
    sb_for_each(thaw_one_super);
    kfree(work);
    printk(KERN_WARNING "Emergency Thaw complete\n");
}

extern "C" void emergency_thaw_queue(void) {
    // Allocated without sleeping, so this can be called from atomic context; the thawing takes
    // sleeping locks and is left to a worker. With no memory the request is silently dropped, and
    // the work function frees the item.
    work_item *work = (work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (!work)
        return;
    INIT_WORK(work, thaw_all_supers_work);
    schedule_work(work);
}
EXPORT_KSYM(emergency_thaw_queue);

// In-kernel ioctls: kernel addresses pass the user-address checks.
extern "C" int ioctl_by_bdev(block_device *bdev, unsigned cmd, unsigned long arg) {
    task_struct *t = current;
    unsigned long old = t->thread.addr_limit;
    // The limit belongs to the calling task, so the old value is put back whatever the ioctl
    // returns; left raised, it would let the task's later system calls pass kernel addresses.
    t->thread.addr_limit = KERNEL_ADDR_LIMIT;
    int res = blkdev_ioctl(bdev, 0, cmd, arg);
    t->thread.addr_limit = old;
    return res;
}
EXPORT_KSYM(ioctl_by_bdev);

// The device cache's page operations.

extern "C" int bdev_map_block(inode *ino, u64 block, buffer_head *bh, int create) {
    block_device *bdev = I_BDEV(ino);
    loff_t size = i_size_read(ino);
    if (size) {
        // Only complete blocks count: 10752 bytes with 4096-byte blocks give end 2, so blocks 0
        // and 1 exist. Beyond the end a read leaves the buffer unmapped, which the generic code
        // treats as a hole and fills with zeroes, while a write fails.
        u64 end = (u64)size >> ino->i_blkbits;
        if (block >= end)
            return create ? -EIO : 0;
    }
    map_bh(bh, bdev, block);
    return 0;
}
EXPORT_KSYM(bdev_map_block);

// The version for direct I/O, which asks for a run of blocks through b_size and gets back the
// length that was mapped.
extern "C" int bdev_map_blocks(inode *ino, u64 block, buffer_head *bh, int create) {
    block_device *bdev = I_BDEV(ino);
    long count = (long)(bh->b_size >> ino->i_blkbits);
    loff_t size = i_size_read(ino);
    if (size) {
        u64 end = (u64)size >> ino->i_blkbits;
        // Cuts a run at the end of the device: with 512-byte blocks, end 100 and a request for 8
        // blocks from 96, 4 remain and b_size becomes 2048. A start at or past the end leaves
        // none, which is an error for writes and an unmapped buffer for reads.
        if (block + (u64)count > end)
            count = block >= end ? 0 : (long)(end - block);
    }
    if (count <= 0) {
        if (create)
            return -EIO;
        count = 0;
    }
    bh->b_dev = bdev;
    bh->b_blocknr = block;
    bh->b_size = (u32)count << ino->i_blkbits;
    if (count)
        set_buffer_mapped(bh);
    return 0;
}
EXPORT_KSYM(bdev_map_blocks);

static int bdev_writepage(page *p, writeback_request *wbc) { return block_write_full_page(p, bdev_map_block, wbc); }
static int bdev_readpage(file *f, page *p) { return block_read_full_page(p, bdev_map_block); }

static int bdev_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                            page **pagep, void **fsdata) {
    *pagep = nullptr;
    return block_write_begin(f, mapping, pos, len, flags, pagep, fsdata, bdev_map_block);
}

// Writes never change the device's size.
static int bdev_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                          void *fsdata) {
    int ret = block_write_end(f, mapping, pos, len, copied, p, fsdata);
    // block_write_begin handed the page over locked and referenced, and block_write_end leaves
    // both in place, so they are given up here.
    unlock_page(p);
    page_cache_release(p);
    return ret;
}

extern "C" int bdev_release_page(page *p, gfp_t gfp) {
    // A mounted file system may keep its own state on the device's pages, so it is asked first
    // whether a page can go; otherwise the buffers are simply freed if they are idle.
    super_block *sb = I_BDEV(p->mapping->host)->bd_sb;
    if (sb && sb->s_op->bdev_page_release_query)
        return sb->s_op->bdev_page_release_query(sb, p, gfp);
    return try_to_free_buffers(p);
}
EXPORT_KSYM(bdev_release_page);

static ssize_t bdev_direct_io(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs) {
    // The mapping's host is the record's inode, not the device node's, and only for that one does
    // I_BDEV give a valid record.
    inode *ino = iocb->ki_filp->f_mapping->host;
    return __blockdev_direct_IO(rw, iocb, ino, I_BDEV(ino), iov, offset, nr_segs, bdev_map_blocks, nullptr,
                                DIO_LOCK_NONE);
}

const address_space_ops bdev_page_ops = {
    .writepage = bdev_writepage,
    .readpage = bdev_readpage,
    .sync_page = block_sync_page,
    .writepages = generic_writepages,
    .write_begin = bdev_write_begin,
    .write_end = bdev_write_end,
    .releasepage = bdev_release_page,
    .direct_IO = bdev_direct_io,
};

// The file operations of block-device nodes.

static loff_t bdev_file_seek(file *f, loff_t offset, int whence) {
    // The size comes from the record's inode, as the node's own inode does not carry the device's.
    // Seeking exactly to the end is allowed, one byte further is not.
    inode *bd_inode = f->f_mapping->host;
    mutex_guard g(&bd_inode->i_mutex);
    loff_t size = i_size_read(bd_inode);
    if (whence == SEEK_END)
        offset += size;
    else if (whence == SEEK_CUR)
        offset += f->f_pos;
    if (offset < 0 || offset > size)
        return -EINVAL;
    if (offset != f->f_pos)
        f->f_pos = offset;
    return offset;
}

static int bdev_file_open(inode *ino, file *f) {
    f->f_flags |= O_LARGEFILE;
    if (f->f_flags & O_NDELAY)
        f->f_mode |= file_no_delay;
    if (f->f_flags & O_EXCL)
        f->f_mode |= file_exclusive;
    // The access value 3 is neither read-only, write-only nor read-write; such a file is marked
    // for ioctls that need write permission.
    if ((f->f_flags & O_ACCMODE) == 3)
        f->f_mode |= file_ioctl_write;
    block_device *bdev = bdev_from_inode(ino);
    if (!bdev)
        return -ENOMEM;
    // Later calls reach the device through f_mapping, so it is set before the open and reads,
    // writes, seeks and the release all work on the shared cache.
    f->f_mapping = bdev_cache(bdev);
    int res = blkdev_get(bdev, f->f_mode);
    if (res)
        return res;
    if (f->f_mode & file_exclusive) {
        // The file itself is the holder, so each exclusive open is a separate claimer and a second
        // one on the same device gets -EBUSY.
        res = bd_claim(bdev, f);
        if (res)
            blkdev_put(bdev, f->f_mode);
    }
    return res;
}

static int bdev_file_release(inode *ino, file *f) {
    block_device *bdev = I_BDEV(f->f_mapping->host);
    // Only the file that made the claim matches; closing any other file of the device leaves the
    // claim alone. As in close_bdev_exclusive, the claim goes before the open.
    if (bdev->bd_claimer == f)
        bd_release(bdev);
    return blkdev_put(bdev, f->f_mode);
}

static long bdev_file_ioctl(file *f, unsigned cmd, unsigned long arg) {
    block_device *bdev = I_BDEV(f->f_mapping->host);
    // O_NONBLOCK can be changed by fcntl after the open, so the no-delay bit is worked out anew
    // for each ioctl instead of being taken from f_mode.
    unsigned mode = f->f_mode & ~file_no_delay;
    if (f->f_flags & O_NONBLOCK)
        mode |= file_no_delay;
    return blkdev_ioctl(bdev, mode, cmd, arg);
}

static ssize_t blkdev_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos) {
    BUG_ON(iocb->ki_pos != pos);
    ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
    if (ret > 0 || ret == -EIOCBQUEUED) {
        // The original pos is passed because the write has moved ki_pos on. The call syncs only
        // where the file asks for synchronous writes, and its error replaces a byte count but not
        // -EIOCBQUEUED.
        int err = generic_write_sync(iocb->ki_filp, pos, ret);
        if (err < 0 && ret > 0)
            ret = err;
    }
    return ret;
}

// Writes the whole device cache, whatever file dirtied it; datasync makes no difference.
static int block_fsync(file *f, dentry *d, int datasync) { return sync_blockdev(I_BDEV(f->f_mapping->host)); }

const file_operations bdev_file_ops = {
    .seek = bdev_file_seek,
    .read = do_sync_read,
    .write = do_sync_write,
    .async_read = generic_file_aio_read,
    .async_write = blkdev_aio_write,
    .ioctl_nolock = bdev_file_ioctl,
    .mmap = generic_file_mmap,
    .open = bdev_file_open,
    .release = bdev_file_release,
    .fsync = block_fsync,
    .splice_in = generic_file_splice_write,
    .splice_out = generic_file_splice_read,
};
