// Disks and partitions.
//
// The class of disks ("block") and the type of partitions, which the device
// core compares devices with; block majors; disks made, added, removed and
// set read-only; the name services of the root mount; the
// sector-to-partition lookup the block layer's statistics use; and the
// start-up that brings the block layer up. Disks get no partition scan yet.
#include <xumel/blkdev.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>

#include <xumel/mutex.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "blk.h"


device_class disk_class = {
    .name = "block",
};
EXPORT_KSYM(disk_class);

const device_type disk_partition_type = {
    .name = "partition",
};

// Block majors by number; 0 asks for a free one from the top down.
#define BLKDEV_MAJORS 255
static char blkdev_major_names[BLKDEV_MAJORS][16];
static DEFINE_MUTEX(blkdev_majors_lock);

extern "C" int register_blkdev(unsigned major, const char *name) {
    mutex_guard g(&blkdev_majors_lock);
    if (!major) {
        for (major = BLKDEV_MAJORS - 1; major > 0 && blkdev_major_names[major][0]; major--)
            ;
        if (!major)
            return -EBUSY;
        strlcpy(blkdev_major_names[major], name, sizeof(blkdev_major_names[major]));
        return (int)major;
    }
    if (major >= BLKDEV_MAJORS)
        return -EINVAL;
    if (blkdev_major_names[major][0])
        return -EBUSY;
    strlcpy(blkdev_major_names[major], name, sizeof(blkdev_major_names[major]));
    return 0;
}
EXPORT_KSYM(register_blkdev);

extern "C" void unregister_blkdev(unsigned major, const char *name) {
    mutex_guard g(&blkdev_majors_lock);
    if (major >= BLKDEV_MAJORS || strcmp(blkdev_major_names[major], name)) {
        WARN_ON(1);
        return;
    }
    blkdev_major_names[major][0] = '\0';
}
EXPORT_KSYM(unregister_blkdev);

static void disk_release(device *dev) {
    gendisk *disk = dev_to_disk(dev);
    kfree(disk->part_tbl);
    kfree(disk);
}

extern "C" gendisk *alloc_disk(int minors) {
    gendisk *disk = (gendisk *)kzalloc(sizeof(*disk), GFP_KERNEL);
    if (!disk)
        return nullptr;
    disk->part_tbl = (disk_part_table *)kzalloc(sizeof(disk_part_table) + sizeof(disk_partition *), GFP_KERNEL);
    if (!disk->part_tbl) {
        kfree(disk);
        return nullptr;
    }
    disk->part_tbl->len = 1;
    disk->part_tbl->part[0] = &disk->part0;
    disk->minors = minors;
    disk->node_id = -1;
    device *dev = disk_to_dev(disk);
    device_initialize(dev);
    dev->class_ = &disk_class;
    dev->release = disk_release;
    return disk;
}
EXPORT_KSYM(alloc_disk);

extern "C" int add_disk(gendisk *disk) {
    device *dev = disk_to_dev(disk);
    dev->devt = MKDEV(disk->major, disk->first_minor);
    dev->parent = disk->driverfs_dev;
    int err = dev_set_name(dev, "%s", disk->disk_name);
    if (!err)
        err = device_add(dev);
    if (err)
        return err;
    if (disk->queue && (err = blk_queue_sysfs_add(disk))) {
        device_del(dev);
        return err;
    }
    disk->flags |= DISK_REGISTERED;
    return 0;
}
EXPORT_KSYM(add_disk);

extern "C" void del_gendisk(gendisk *disk) {
    if (!(disk->flags & DISK_REGISTERED))
        return;
    if (disk->queue)
        blk_queue_sysfs_remove(disk);
    device_del(disk_to_dev(disk));
    disk->flags &= ~DISK_REGISTERED;
}
EXPORT_KSYM(del_gendisk);

extern "C" void put_disk(gendisk *disk) {
    if (disk)
        put_device(disk_to_dev(disk));
}
EXPORT_KSYM(put_disk);

extern "C" void set_disk_ro(gendisk *disk, int flag) {
    bool changed = disk->part0.policy != flag;
    disk_part_table *ptbl = disk->part_tbl;
    for (int i = 0; ptbl && i < ptbl->len; i++)
        if (ptbl->part[i])
            ptbl->part[i]->policy = flag;
    if (changed && (disk->flags & DISK_REGISTERED))
        kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
}
EXPORT_KSYM(set_disk_ro);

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
    disk_class.dev_kobj = devnum_block_dir;
    return class_register(&disk_class);
}
subsys_initcall(blkdev_devices_init);
