// Block-device files.
//
// Least form until block-device files exist: the device cache is the page
// cache of the device's host inode, flushed on request; no device carries
// a mounted instance, so freezing one finds nothing to freeze and thawing
// one finds it not frozen.
#include <xumel/blkdev.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/pagemap.h>

extern "C" int bdev_flush_pages(block_device *bdev, int wait) {
    if (!bdev || !bdev->bd_host_inode)
        return 0;
    address_space *mapping = bdev->bd_host_inode->i_mapping;
    return wait ? filemap_write_and_wait(mapping) : filemap_fdatawrite(mapping);
}
EXPORT_KSYM(bdev_flush_pages);

extern "C" int sync_blockdev(block_device *bdev) { return bdev_flush_pages(bdev, 1); }
EXPORT_KSYM(sync_blockdev);

extern "C" super_block *freeze_bdev(block_device *bdev) { return nullptr; }
extern "C" int thaw_bdev(block_device *bdev, super_block *sb) { return 0; }
