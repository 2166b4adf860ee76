// Partition names.
//
// Least form until partitions are scanned: the names of a disk and of its
// partitions, which the block layer's messages print.
#include <xumel/blkdev.h>
#include <xumel/ctype.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/kernel.h>
#include <xumel/string.h>

extern "C" char *disk_partition_name(gendisk *disk, int partno, char *buf) {
    if (!partno) {
        snprintf(buf, BDEVNAME_SIZE, "%s", disk->disk_name);
    } else {
        size_t len = strlen(disk->disk_name);
        bool digit = len && isdigit(disk->disk_name[len - 1]);
        snprintf(buf, BDEVNAME_SIZE, digit ? "%sp%d" : "%s%d", disk->disk_name, partno);
    }
    return buf;
}
EXPORT_KSYM(disk_partition_name);

extern "C" char *bdevname(block_device *bdev, char *buf) {
    if (!bdev->bd_gendisk)
        return __bdevname(bdev->bd_devnum, buf);
    return disk_partition_name(bdev->bd_gendisk, bdev->bd_partition ? bdev->bd_partition->partno : 0, buf);
}
EXPORT_KSYM(bdevname);
