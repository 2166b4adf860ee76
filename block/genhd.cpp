// Disks and partitions.
//
// Least form until disks are registered: the class of disks and the type of
// partitions, which the device core compares devices with, the name
// services of the root mount, the sector-to-partition lookup the block
// layer's statistics use, and the start-up that brings the block layer up.
#include <xumel/blkdev.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>

#include "blk.h"

device_class disk_class = {
    .name = "block",
};
EXPORT_KSYM(disk_class);

const device_type disk_partition_type = {
    .name = "partition",
};

extern "C" char *__bdevname(dev_t dev, char *buffer) {
    snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buffer;
}
EXPORT_KSYM(__bdevname);

// No disk is registered yet: every name resolves to nothing and the
// listing is empty.
extern "C" dev_t blk_lookup_devt(const char *name, int partno) { return 0; }
EXPORT_KSYM(blk_lookup_devt);

extern "C" void disk_print_all_partitions(void) {}

static inline bool sector_in_part(const disk_partition *part, u64 sector) {
    return part->start_sect <= sector && sector < part->start_sect + part->nr_sects;
}

extern "C" disk_partition *disk_map_sector_rcu(gendisk *disk, u64 sector) {
    disk_part_table *ptbl = rcu_dereference(disk->part_tbl);
    // Without partitions every sector is the whole disk's.
    if (!ptbl || ptbl->len <= 1)
        return &disk->part0;
    disk_partition *part = rcu_dereference(ptbl->last_lookup);
    if (part && sector_in_part(part, sector))
        return part;
    for (int i = 1; i < ptbl->len; i++) {
        part = rcu_dereference(ptbl->part[i]);
        if (part && sector_in_part(part, sector)) {
            rcu_assign_pointer(ptbl->last_lookup, part);
            return part;
        }
    }
    return &disk->part0;
}
EXPORT_KSYM_GPL(disk_map_sector_rcu);

static int __init blkdev_devices_init(void) {
    blk_core_init();
    return 0;
}
subsys_initcall(blkdev_devices_init);
