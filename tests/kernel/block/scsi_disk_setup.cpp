// Disks for the user programs of partitions, ioctls and SCSI commands:
// test disks registered through add_disk as partitionable wide-number
// disks whose driver answers SCSI commands (scsi_cmd_blk_ioctl), on the
// region disks "xtmbr" and "xtmac" of the boot's device tree when it has
// them, and "xtbig", 2^41 bytes over a medium of 64 sectors. They are left
// registered for the programs that run after the suites.
#include <xumel/bdio.h>
#include <xumel/blkdev.h>
#include <xumel/genhd.h>
#include <xumel/of.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

#include "test_disk.h"

// 4 heads of 16 sectors.
static int xts_geometry(block_device *bdev, void *arg) {
    bdio_geometry *geo = (bdio_geometry *)arg;
    geo->heads = 4;
    geo->sectors = 16;
    geo->cylinders = (unsigned short)(get_capacity(bdev->bd_gendisk) / 64);
    return 0;
}

static const blkdev_operations xts_ops = {
    .ioctl_direct = scsi_cmd_blk_ioctl,
    .geometry = xts_geometry,
};

static bool region_present(const char *label) {
    for (of_node *np = of_find_compatible_node(nullptr, nullptr, "xumel,test-region-disk"); np;
         np = of_find_compatible_node(np, nullptr, "xumel,test-region-disk")) {
        const char *l;
        if (!of_property_read_string(np, "label", &l) && !strcmp(l, label)) {
            of_node_put(np);
            return true;
        }
    }
    return false;
}

// A test disk and a registered disk on its queue; null when it cannot be made.
static gendisk *xts_add(int major, int index, const char *name, const char *region, u64 capacity) {
    test_disk *d = (test_disk *)vmalloc(sizeof(test_disk));
    if (!d)
        return nullptr;
    test_disk_config cfg = {};
    cfg.sectors = 64;
    cfg.region = region;
    cfg.scsi = true;
    if (test_disk_create(d, &cfg)) {
        vfree(d);
        return nullptr;
    }
    gendisk *disk = alloc_disk(16);
    if (!disk)
        return nullptr;
    disk->major = major;
    disk->first_minor = index * 16;
    disk->flags = DISK_WIDE_NUMBERS;
    disk->fops = &xts_ops;
    disk->queue = d->q;
    disk->private_data = d;
    strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
    set_capacity(disk, capacity ? capacity : d->sectors);
    add_disk(disk);
    return disk;
}

static void scsi_disks_leave(xtest *t) {
    int major = register_blkdev(0, "xts");
    XT_ASSERT(t, major > 0);
    if (region_present("xtmbr"))
        XT_EXPECT(t, xts_add(major, 0, "xts0", "xtmbr", 0));
    if (region_present("xtmac"))
        XT_EXPECT(t, xts_add(major, 1, "xts1", "xtmac", 0));
    XT_EXPECT(t, xts_add(major, 2, "xtbig", nullptr, 1ull << 32));
}

XTEST_SUITE(scsi_disks, XTEST_CASE(scsi_disks_leave));
