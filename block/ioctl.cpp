// Block-device ioctls: the read-only state, sizes and block sizes,
// read-ahead, flushing, re-reading, adding and deleting partitions,
// discard, geometry and the queue's I/O limits; every other command goes
// to the disk's driver.
#include <xumel/backing-dev.h>
#include <xumel/bdio.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/uaccess.h>

static_assert(sizeof(bdio_partition) == 152);
static_assert(sizeof(bdio_partition_op) == 16);
static_assert(sizeof(bdio_geometry) == 8);

static int blkdev_partition_add(block_device *bdev, const bdio_partition *p) {
    long long byte_end;
    if (p->start < 0 || p->length <= 0 || __builtin_add_overflow(p->start, p->length, &byte_end))
        return -EINVAL;
    // Under a sector is no partition.
    long long start = p->start >> 9, length = p->length >> 9;
    if (length <= 0)
        return -EINVAL;
    gendisk *disk = bdev->bd_gendisk;
    u64 from = (u64)start, end = (u64)start + (u64)length;
    mutex_guard g(&bdev->bd_mutex);
    disk_part_cursor piter;
    disk_part_iter_init(&piter, disk, PART_WALK_EMPTY);
    while (disk_partition *part = disk_part_iter_next(&piter)) {
        if (part->start_sect < end && part->start_sect + part->nr_sects > from) {
            disk_part_iter_exit(&piter);
            return -EBUSY;
        }
    }
    disk_part_iter_exit(&piter);
    disk_partition *part = disk_partition_add(disk, p->pno, from, (u64)length, 0);
    return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
}

static int blkdev_partition_remove(block_device *bdev, int partno) {
    gendisk *disk = bdev->bd_gendisk;
    disk_partition *part = disk_get_part(disk, partno);
    if (!part)
        return -ENXIO;
    block_device *pdev = bdget(part_devt(part));
    disk_put_part(part);
    if (!pdev)
        return -ENOMEM;
    mutex_guard pg(&pdev->bd_mutex);
    if (pdev->bd_open_count) {
        pg.unlock();
        bdput(pdev);
        return -EBUSY;
    }
    fsync_bdev(pdev);
    invalidate_bdev(pdev);
    {
        mutex_guard bg(&bdev->bd_mutex); // inside the partition's, as opening nests them
        disk_partition_delete(disk, partno);
    }
    pg.unlock();
    bdput(pdev);
    return 0;

}

extern "C" int blkdev_partition_op(block_device *bdev, bdio_partition_op *uarg) {
    if (!capable(PRIV_ADMIN))
        return -EACCES;
    bdio_partition_op op;
    bdio_partition p;
    if (copy_from_user(&op, uarg, sizeof(op)) || copy_from_user(&p, op.data, sizeof(p)))
        return -EFAULT;
    if (bdev != bdev->bd_whole || p.pno <= 0)
        return -EINVAL;
    switch (op.op) {
    case BDIO_PART_ADD:
        return blkdev_partition_add(bdev, &p);
    case BDIO_PART_DELETE:
        return blkdev_partition_remove(bdev, p.pno);
    default:
        return -EINVAL;
    }
}
EXPORT_KSYM(blkdev_partition_op);

extern "C" int __blkdev_driver_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    const blkdev_operations *ops = bdev->bd_gendisk->fops;
    if (ops->ioctl_direct)
        return ops->ioctl_direct(bdev, mode, cmd, arg);
    if (ops->ioctl_serialised)
        return ops->ioctl_serialised(bdev, mode, cmd, arg);
    return -ENOTTY;
}
EXPORT_KSYM_GPL(__blkdev_driver_ioctl);

// The driver's answer unless it does not know the command.
static inline bool driver_knows(int ret) { return ret != -EINVAL && ret != -ENOTTY; }

static int blkdev_reread(block_device *bdev) {
    gendisk *disk = bdev->bd_gendisk;
    if (!disk_partitionable(disk) || bdev != bdev->bd_whole)
        return -EINVAL;
    if (!capable(PRIV_ADMIN))
        return -EACCES;
    if (!mutex_trylock(&bdev->bd_mutex))
        return -EBUSY;
    int res = disk_rescan_partitions(disk, bdev);
    mutex_unlock(&bdev->bd_mutex);
    return res;
}

static int blkdev_discard(block_device *bdev, unsigned mode, const u64 *urange) {
    if (!(mode & file_can_write))
        return -EBADF;
    u64 range[2];
    if (copy_from_user(range, urange, sizeof(range)))
        return -EFAULT;
    u64 start = range[0], len = range[1];
    if ((start & 511) || (len & 511))
        return -EINVAL;
    start >>= 9;
    len >>= 9;
    if (start + len > (u64)(i_size_read(bdev->bd_host_inode) >> 9))
        return -EINVAL;
    return blkdev_issue_discard(bdev, start, len, GFP_KERNEL, DISCARD_FL_WAIT);
}

static int blkdev_geometry(block_device *bdev, bdio_geometry *ugeo) {
    const blkdev_operations *ops = bdev->bd_gendisk->fops;
    if (!ugeo)
        return -EINVAL;
    if (!ops->geometry)
        return -ENOTTY;
    bdio_geometry geo = {};
    geo.start = (u32)bdev->bd_partition->start_sect;
    int ret = ops->geometry(bdev, &geo);
    if (ret)
        return ret;
    return copy_to_user(ugeo, &geo, sizeof(geo)) ? -EFAULT : 0;
}

extern "C" int blkdev_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    gendisk *disk = bdev->bd_gendisk;
    blkdev_queue *q = disk->queue;
    backing_dev_info *bdi = q ? &q->backing_dev_info : nullptr;
    void *uarg = (void *)arg;
    int ret;
    switch (cmd) {
    case BDIO_SET_RO: {
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (driver_knows(ret))
            return ret;
        if (!capable(PRIV_ADMIN))
            return -EACCES;
        int ro;
        if (get_user(ro, (int *)uarg))
            return -EFAULT;
        set_device_ro(bdev, ro);
        return 0;
    }
    case BDIO_GET_RO:
        return put_user(bdev_read_only(bdev) ? 1 : 0, (int *)uarg);
    case BDIO_REREAD:
        return blkdev_reread(bdev);
    case BDIO_GET_SECTORS: {
        u64 size = (u64)i_size_read(bdev->bd_host_inode) >> 9;
        if (size > 0xFFFFFFFFull)
            return -EFBIG;
        return put_user((u32)size, (u32 *)uarg);
    }
    case BDIO_FLUSH:
        if (!capable(PRIV_ADMIN))
            return -EACCES;
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (driver_knows(ret))
            return ret;
        fsync_bdev(bdev);
        invalidate_bdev(bdev);
        return 0;
    case BDIO_SET_READAHEAD:
    case BDIO_SET_FS_READAHEAD:
        if (!capable(PRIV_ADMIN))
            return -EACCES;
        if (!bdi)
            return -ENOTTY;
        bdi->ra_pages = (u32)(arg * 512) / PAGE_SIZE;
        return 0;
    case BDIO_GET_READAHEAD:
    case BDIO_GET_FS_READAHEAD:
        if (!arg)
            return -EINVAL;
        if (!bdi)
            return -ENOTTY;
        return put_user((u32)(bdi->ra_pages * PAGE_SIZE) / 512, (u32 *)uarg);
    case BDIO_GET_MAX_SECTORS:
        return put_user((u16)(q ? q->limits.max_sectors : 0), (u16 *)uarg);
    case BDIO_GET_LOGICAL_BLOCK: {
        int size = q ? queue_logical_block_size(q) : 0;
        return put_user(size ? size : 512, (int *)uarg);
    }
    case BDIO_PARTITION:
        return blkdev_partition_op(bdev, (bdio_partition_op *)uarg);
    case BDIO_GET_BLOCK_SIZE:
        return put_user((int)bdev->bd_blocksize, (int *)uarg);
    case BDIO_SET_BLOCK_SIZE: {
        if (!capable(PRIV_ADMIN))
            return -EACCES;
        if (!arg)
            return -EINVAL;
        int size;
        if (get_user(size, (int *)uarg))
            return -EFAULT;
        // Claimed for the call unless the opener holds it already.
        if (!(mode & file_exclusive) && bd_claim(bdev, &size) < 0)
            return -EBUSY;
        ret = set_blocksize(bdev, size);
        if (!(mode & file_exclusive))
            bd_release(bdev);
        return ret;
    }
    case BDIO_GET_BYTES:
        return put_user((u64)i_size_read(bdev->bd_host_inode), (u64 *)uarg);
    case 0xC0481273:
    case 0x20001274:
    case 0x20001275:
    case 0x20001276:
        return -ENOTTY;
    case BDIO_DISCARD:
        return blkdev_discard(bdev, mode, (const u64 *)uarg);
    case BDIO_GET_IO_MIN:
        return put_user(q ? q->limits.io_min : 0u, (unsigned *)uarg);
    case BDIO_GET_IO_OPT:
        return put_user(q ? q->limits.io_opt : 0u, (unsigned *)uarg);
    case BDIO_GET_ALIGNMENT: {
        int offset;
        if (q && q->limits.misaligned)
            offset = -1;
        else if (bdev != bdev->bd_whole)
            offset = (int)(u32)bdev->bd_partition->alignment_offset;
        else
            offset = q ? (int)q->limits.alignment_offset : 0;
        return put_user(offset, (int *)uarg);
    }
    case BDIO_GET_PHYS_BLOCK:
        return put_user(q ? q->limits.physical_block_size : 512u, (unsigned *)uarg);
    case BDIO_GET_GEOMETRY:
        return blkdev_geometry(bdev, (bdio_geometry *)uarg);
    default:
        return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    }
}
EXPORT_KSYM(blkdev_ioctl);
