// Block translation layers (drivers/mtd/mtd_blkdevs.cpp): MTD devices shown
// as block devices. A layer registers once; the framework makes one disk per
// MTD device through the layer's add_dev, follows devices as they come and
// go, and serves the layer's queue from one worker thread ("%sd") that turns
// requests into per-sector calls.
#pragma once

#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/types.h>

struct gendisk;
struct module;
struct mtd_device;
struct blktrans_core;
struct blktrans_device;

struct blktrans_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    unsigned long start;
};

struct blktrans_layer {
    const char *name;
    int major;
    int minor_bits; // minor-number bits per device, 0 = no partitions
    int sector_size;
    int sector_shift; // set at registration
    int (*read_sector)(blktrans_device *dev, unsigned long sector, char *buf);
    int (*write_sector)(blktrans_device *dev, unsigned long sector, char *buf); // null: read-only
    int (*discard_sectors)(blktrans_device *dev, unsigned long first, unsigned count);
    int (*get_geometry)(blktrans_device *dev, blktrans_geometry *geo);
    int (*flush_cache)(blktrans_device *dev);
    int (*open_dev)(blktrans_device *dev);
    int (*release_dev)(blktrans_device *dev);
    void (*add_dev)(blktrans_layer *tr, mtd_device *mtd);
    void (*drop_dev)(blktrans_device *dev);
    list_head devices; // ascending by dev_index
    list_head list;
    module *owner;
    blktrans_core *blkcore_priv;
};

struct blktrans_device {
    blktrans_layer *tr;
    list_head list;
    mtd_device *mtd;
    struct mutex lock; // serialises its requests
    int dev_index;     // -1: the first free number
    unsigned long nr_sectors;
    int read_only;
    gendisk *disk;
};

extern "C" {
int register_mtd_blktrans(blktrans_layer *tr);
int deregister_mtd_blktrans(blktrans_layer *tr);
// Both with mtd_table_mutex held. 0, -EBUSY or -ENOMEM.
int add_mtd_blktrans_dev(blktrans_device *dev);
int del_mtd_blktrans_dev(blktrans_device *dev);
}
