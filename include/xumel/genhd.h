// Disks and their partitions (block/genhd.cpp).
#pragma once

#include <xumel/device.h>
#include <xumel/rcupdate.h>
#include <xumel/workqueue.h>

struct event_timing_state;
struct blkdev_queue;
struct block_device;
struct gendisk;
struct module;
struct seq_file;

// Per-direction arrays: 0 read, 1 write.
struct disk_stats {
    unsigned long sectors[2];
    unsigned long ios[2];
    unsigned long merges[2];
    unsigned long ticks[2];
    unsigned long io_ticks;      // ticks with I/O in flight
    unsigned long time_in_queue; // in-flight count times elapsed ticks
};

struct disk_partition {
    u64 start_sect;
    u64 nr_sects;
    u64 alignment_offset;
    device __dev;
    kobject *holder_dir;
    int policy; // read-only
    int partno;
    unsigned long stamp; // the time counters are accounted up to it
    int in_flight[2];
    disk_stats dkstats;
    rcu_head rcu_head;
};

// A disk's partitions, read under RCU; slot 0 is the whole disk.
struct disk_part_table {
    rcu_head rcu_head;
    int len;
    disk_partition *last_lookup;
    disk_partition *part[];
};

// A block driver's operations; an empty slot stays null.
struct blkdev_operations {
    int (*on_open)(block_device *bdev, unsigned mode);
    int (*on_release)(gendisk *disk, unsigned mode);
    int (*ioctl_serialised)(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
    int (*ioctl_direct)(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
    int (*ioctl_compat)(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
    int (*map_direct)(block_device *bdev, u64 sector, void **kaddr, unsigned long *pfn);
    int (*media_check)(gendisk *disk);
    u64 (*native_capacity)(gendisk *disk, u64 capacity);
    int (*revalidate)(gendisk *disk);
    int (*geometry)(block_device *bdev, void *geo);
    module *owner_module;
};

#define DISK_NAME_LEN 32
#define DISK_MAX_PARTS 256
#define BLOCK_EXT_MAJOR 259

enum : int {
    DISK_REMOVABLE = 0x01,
    DISK_REGISTERED = 0x10,
    DISK_HIDE_PARTITIONS = 0x20,
    DISK_WIDE_NUMBERS = 0x40,
    DISK_NATIVE_CAPACITY_TRIED = 0x80,
};

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[DISK_NAME_LEN];
    char *(*devnode)(gendisk *disk, unsigned *mode);
    disk_part_table *part_tbl;
    disk_partition part0;
    const blkdev_operations *fops;
    blkdev_queue *queue;
    void *private_data;
    int flags;
    device *driverfs_dev;
    kobject *slave_dir;
    event_timing_state *random; // timing of its completions
    unsigned long unused;
    work_item media_work;
    int node_id;
};

static inline device *disk_to_dev(gendisk *disk) { return &disk->part0.__dev; }
static inline device *part_to_dev(disk_partition *part) { return &part->__dev; }
static inline dev_t disk_devt(gendisk *disk) { return disk->part0.__dev.devt; }
static inline dev_t part_devt(disk_partition *part) { return part->__dev.devt; }
static inline gendisk *dev_to_disk(device *dev) { return container_of(dev, gendisk, part0.__dev); }
static inline disk_partition *dev_to_part(device *dev) { return container_of(dev, disk_partition, __dev); }
// A partition's device hangs under its disk's.
static inline gendisk *part_to_disk(disk_partition *part) {
    return part->partno ? dev_to_disk(part->__dev.parent) : container_of(part, gendisk, part0);
}
static inline u64 get_capacity(gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(gendisk *disk, u64 sectors) { disk->part0.nr_sects = sectors; }
// Partition slots: 256 with wide numbers, else the minors.
static inline int disk_max_parts(gendisk *disk) {
    return (disk->flags & DISK_WIDE_NUMBERS) ? DISK_MAX_PARTS : disk->minors;
}
static inline bool disk_partitionable(gendisk *disk) { return disk_max_parts(disk) > 1; }

#define BDEVNAME_SIZE 32

// Partition walks.
enum : int {
    PART_WALK_REVERSE = 0x1,
    PART_WALK_EMPTY = 0x2,
    PART_WALK_WHOLE = 0x4,
    PART_WALK_WHOLE_EVEN_EMPTY = 0x8,
};

struct disk_part_cursor {
    gendisk *disk;
    disk_partition *part; // holds a reference while set
    int idx;
    int flags;
};

// Flags of partitions a scan finds.
enum : int {
    PART_FLAG_RAID = 0x1,
    PART_FLAG_WHOLE_DISK = 0x2,
};

typedef kobject *blk_region_probe_fn(dev_t dev, int *partno, void *data);
typedef int blk_region_lock_fn(dev_t dev, void *data);

extern "C" {
extern device_class disk_class;
extern const device_type disk_type;
extern const device_type disk_partition_type;
// A block major (0: a free one, returned); 0 or a negative error.
int register_blkdev(unsigned major, const char *name);
void unregister_blkdev(unsigned major, const char *name);
// /proc/devices' block lines of one hash slot.
void blkdev_major_show(seq_file *f, int slot);
void blk_register_region(dev_t devt, unsigned long range, module *owner, blk_region_probe_fn *probe,
                         blk_region_lock_fn *lock, void *data);
void blk_unregister_region(dev_t devt, unsigned long range);

// A disk with room for minors numbers, its device initialised; null
// without memory. add_disk registers its number, its device, its
// partitions and its queue's attributes; del_gendisk undoes it, put_disk
// drops the caller's reference.
gendisk *alloc_disk_node(int minors, int node_id);
gendisk *alloc_disk(int minors);
void add_disk(gendisk *disk);
void del_gendisk(gendisk *disk);
kobject *get_disk(gendisk *disk);
void put_disk(gendisk *disk);
// The disk serving a device number, referenced, with the partition number
// in *partno; null when none does.
gendisk *disk_lookup_by_devt(dev_t devt, int *partno);
// The device number of a disk or one of its partitions, 0 when unknown.
dev_t blk_lookup_devt(const char *name, int partno);
// The partition, referenced (disk_put_part), or null.
disk_partition *disk_get_part(gendisk *disk, int partno);
// The block device of a partition (0: the whole disk), referenced, or null.
block_device *bdget_disk(gendisk *disk, int partno);
// Syncs and drops the partition's cached data: 0, or the busy result.
int invalidate_partition(gendisk *disk, int partno);
// The partition holding the sector, else the whole disk; under RCU.
disk_partition *disk_map_sector_rcu(gendisk *disk, u64 sector);
void disk_part_iter_init(disk_part_cursor *piter, gendisk *disk, int flags);
disk_partition *disk_part_iter_next(disk_part_cursor *piter);
void disk_part_iter_exit(disk_part_cursor *piter);
int disk_part_table_grow(gendisk *disk, int partno);
int disk_devt_assign(disk_partition *part, dev_t *devt);
void disk_devt_release(dev_t devt);
void disk_unlink_queue_and_region(gendisk *disk);

// Read-only state.
void set_disk_ro(gendisk *disk, int flag);
void set_device_ro(block_device *bdev, int flag);
int bdev_read_only(block_device *bdev);

// "unknown-block(%u,%u)" for a device no disk serves.
char *__bdevname(dev_t dev, char *buffer);
// The device's disk name and partition number, at most 31 characters.
char *bdevname(block_device *bdev, char *buffer);
char *disk_partition_name(gendisk *disk, int partno, char *buffer);
void disk_print_all_partitions(void);

// Partitions (fs/partitions/check.cpp).
void disk_register_device(gendisk *disk);
disk_partition *disk_partition_add(gendisk *disk, int partno, u64 start, u64 len, int flags);
void disk_partition_delete(gendisk *disk, int partno);
// Re-reads the partition table of the opened whole disk bdev; 0 or an error.
int disk_rescan_partitions(gendisk *disk, block_device *bdev);
}

static inline void disk_put_part(disk_partition *part) {
    if (part)
        put_device(part_to_dev(part));
}

// Without partitions every sector is the whole disk's: no call.
static inline disk_partition *disk_map_sector(gendisk *disk, u64 sector) {
    disk_part_table *ptbl = READ_ONCE(disk->part_tbl);
    if (!ptbl || ptbl->len <= 1)
        return &disk->part0;
    return disk_map_sector_rcu(disk, sector);
}

// Statistics change under the queue lock.
#define part_stat_add(part, field, v) ((part)->dkstats.field += (v))
#define part_stat_inc(part, field) part_stat_add(part, field, 1)
