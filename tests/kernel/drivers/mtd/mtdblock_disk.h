// The mtdblock disk of an MTD slot, and a block device record on it for
// bios and the disk's operations (the suites open no block-device files).
#pragma once

#include <xumel/blkdev.h>
#include <xumel/device.h>
#include <xumel/genhd.h>
#include <xumel/string.h>

static inline int mtdblock_match_name(device *dev, void *name) {
    return !strcmp(dev_name(dev), (const char *)name);
}

// The disk named name, or null; the reference is dropped at once (the
// device lives while its MTD device does).
static inline gendisk *mtdblock_find_disk(const char *name) {
    device *dev = class_find_device(&disk_class, nullptr, (void *)name, mtdblock_match_name);
    if (!dev)
        return nullptr;
    put_device(dev);
    return dev_to_disk(dev);
}

// mtdblockN's disk with bdev set up on it, or null.
static inline gendisk *mtdblock_disk(int slot, block_device *bdev) {
    char name[16];
    snprintf(name, sizeof(name), "mtdblock%d", slot);
    gendisk *disk = mtdblock_find_disk(name);
    if (!disk)
        return nullptr;
    *bdev = {};
    bdev->bd_devnum = disk_devt(disk);
    bdev->bd_whole = bdev;
    bdev->bd_partition = &disk->part0;
    bdev->bd_gendisk = disk;
    return disk;
}
