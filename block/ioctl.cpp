// Block-device ioctls.
//
// Least form until the block layer's own commands exist: every command
// goes to the disk driver's ioctl, and without one it is not a command.
#include <xumel/blkdev.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/genhd.h>

extern "C" int blkdev_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    const blkdev_operations *ops = bdev->bd_gendisk->fops;
    if (ops->ioctl_direct)
        return ops->ioctl_direct(bdev, mode, cmd, arg);
    if (ops->ioctl_serialised)
        return ops->ioctl_serialised(bdev, mode, cmd, arg);
    return -ENOTTY;
}
EXPORT_KSYM(blkdev_ioctl);
