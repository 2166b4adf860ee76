// Disks and their device numbers.
//
// The class "block" with the device types of disks and partitions; the
// registry of block majors; the map from device numbers to disks (ordinary
// numbers through a device-number map, extended ones under major 259
// through an id table); a disk's life from alloc_disk to put_disk; its
// partition table, read without locks, with the sector lookup and the
// walks; the read-only state; the sysfs attributes of disks and partitions
// and /proc/partitions, /proc/diskstats and the block half of
// /proc/devices. Partition scanning lives in fs/partitions/check.cpp.
#include <xumel/backing-dev.h>
#include <xumel/blkdev.h>
#include <xumel/ctype.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/kobj_map.h>
#include <xumel/module.h>
#include <xumel/mutex.h>
#include <xumel/proc_fs.h>
#include <xumel/random.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/sysfs.h>

#include "blk_internal.h"

// Gives block devices their numbers and names and carries them from allocation to release.
// alloc_disk builds a disk whose whole-device partition sits in slot 0 of its table; add_disk
// assigns the number, enters it in the number map and registers the device, after which
// disk_lookup_by_devt finds it by number and blk_lookup_devt by name. Partition tables are
// replaced as a whole and read under RCU, so lookups and walks take no lock, and a walk holds a
// device reference on the partition it returns. blk_major_mutex guards the majors and the number
// map, blk_extnum_mutex the extended minors. The sysfs and /proc readers at the end build on the
// same walks.
device_class disk_class = {
    .name = "block",
};
EXPORT_KSYM(disk_class);

// Block majors: entry of major M in list M mod 255, in registration order.
struct blk_major_entry {
    // Lists hold majors that are equal modulo 255: 8 and 263 share list 8, so a search has to
    // compare the major itself.
    blk_major_entry *next;
    int major;
    // Names longer than 15 characters are cut by strlcpy.
    char name[16];
};

#define BLKDEV_MAJOR_HASH_SIZE 255
static blk_major_entry *blk_major_table[BLKDEV_MAJOR_HASH_SIZE];
// Also the lock of the device-number map.
static DEFINE_MUTEX(blk_major_mutex);

// Created in blkdev_devices_init, so regions can be registered from that point on.
static devt_map *bdev_map;

// Extended minors under major 259, each naming its partition.
static DEFINE_MUTEX(blk_extnum_mutex);
// Maps an extended minor to its disk_partition. The entry holds no reference, so disk_devt_release
// has to remove it before the partition goes away.
static idr blk_extnum_idr;

// Claims a major. Major 0 asks for a free one, which is then the return value; a given major
// returns 0, and failures return a negative error.
extern "C" int register_blkdev(unsigned major, const char *name) {
    mutex_guard g(&blk_major_mutex);
    int ret = 0;
    if (major == 0) {
        // Looks for an empty list from 254 down to 1, so a list holding only major 263 also counts
        // as taken. With 254 and 253 in use the result is 252. List 0 is left out, as 0 means that
        // none was found.
        for (major = BLKDEV_MAJOR_HASH_SIZE - 1; major > 0 && blk_major_table[major]; major--)
            ;
        if (major == 0) {
            printk("register_blkdev: failed to get major for %s\n", name);
            return -EBUSY;
        }
        ret = (int)major;
    }
    blk_major_entry *e = (blk_major_entry *)kmalloc(sizeof(*e), GFP_KERNEL);
    if (!e)
        return -ENOMEM;
    e->next = nullptr;
    e->major = (int)major;
    strlcpy(e->name, name, sizeof(e->name));
    blk_major_entry **n = &blk_major_table[major % BLKDEV_MAJOR_HASH_SIZE];
    // Walks to the end of the list by the address of the link, so the same pointer serves to
    // append. A duplicate on the way frees the new entry and fails.
    for (; *n; n = &(*n)->next) {
        if ((*n)->major == (int)major) {
            printk("register_blkdev: cannot get major %d for %s\n", major, name);
            kfree(e);
            return -EBUSY;
        }
    }
    *n = e;
    return ret;
}
EXPORT_KSYM(register_blkdev);

extern "C" void unregister_blkdev(unsigned major, const char *name) {
    blk_major_entry *gone = nullptr;
    {
        mutex_guard g(&blk_major_mutex);
        blk_major_entry **n = &blk_major_table[major % BLKDEV_MAJOR_HASH_SIZE];
        for (; *n; n = &(*n)->next)
            if ((*n)->major == (int)major)
                break;
        // The name has to match as well as the major, so a driver cannot drop another one's
        // registration. On a mismatch it warns and changes nothing.
        if (!*n || strcmp((*n)->name, name)) {
            WARN_ON(1);
        } else {
            gone = *n;
            *n = gone->next;
        }
    }
    // Freed outside the mutex, when the entry is already unreachable; kfree(null) covers the
    // mismatch.
    kfree(gone);
}
EXPORT_KSYM(unregister_blkdev);

// Prints a single hash list, so a caller has to go through slots 0 to 254 to see every major.
// Slots outside that range print nothing.
extern "C" void blkdev_major_show(seq_file *f, int slot) {
    if (slot < 0 || slot >= BLKDEV_MAJOR_HASH_SIZE)
        return;
    mutex_guard g(&blk_major_mutex);
    for (blk_major_entry *e = blk_major_table[slot]; e; e = e->next)
        seq_printf(f, "%3d %s\n", e->major, e->name);
}

extern "C" void blk_register_region(dev_t devt, unsigned long range, module *owner, blk_region_probe_fn *probe,
                                    blk_region_lock_fn *lock, void *data) {
    devt_map_add(bdev_map, devt, range, owner, probe, lock, data);
}
EXPORT_KSYM(blk_register_region);

extern "C" void blk_unregister_region(dev_t devt, unsigned long range) { devt_map_remove(bdev_map, devt, range); }
EXPORT_KSYM(blk_unregister_region);

// Numbers no disk claims: perhaps a module's.
static kobject *blkdev_module_probe(dev_t devt, int *partno, void *data) {
    // A positive result means that the load helper ran and failed, so the more general name is
    // tried. Null is returned in any case: a loaded module registers its own region.
    if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
        request_module("block-major-%d", MAJOR(devt));
    return nullptr;
}

// Device numbers.

extern "C" int disk_devt_assign(disk_partition *part, dev_t *devt) {
    gendisk *disk = part_to_disk(part);
    if (part->partno < disk->minors) {
        *devt = MKDEV(disk->major, disk->first_minor + part->partno);
        return 0;
    }
    int id, err;
    do {
        // idr_pre_get sleeps for memory outside the mutex, and another caller may use that memory
        // up first. idr_get_new then says -EAGAIN and the pair is tried again.
        if (!idr_pre_get(&blk_extnum_idr, GFP_KERNEL))
            return -ENOMEM;
        mutex_guard g(&blk_extnum_mutex);
        err = idr_get_new(&blk_extnum_idr, part, &id);
    } while (err == -EAGAIN);
    if (err)
        return err;
    // An id that does not fit the minor field would spill into the major bits of the number, so it
    // is handed back.
    if (id > (int)MINORMASK) {
        mutex_guard g(&blk_extnum_mutex);
        idr_remove(&blk_extnum_idr, id);
        return -EBUSY;
    }
    *devt = MKDEV(BLOCK_EXT_MAJOR, id);
    return 0;
}

extern "C" void disk_devt_release(dev_t devt) {
    // Ordinary numbers take no slot in the id table, so there is nothing to give back for them; 0
    // stands for a number that was never assigned.
    if (devt == 0 || MAJOR(devt) != BLOCK_EXT_MAJOR)
        return;
    mutex_guard g(&blk_extnum_mutex);
    idr_remove(&blk_extnum_idr, (int)MINOR(devt));
}

// The partition table.

namespace {
// Holds the RCU read side for a scope, so that early returns also leave it.
struct rcu_guard {
    rcu_guard() { rcu_read_lock(); }
    ~rcu_guard() { rcu_read_unlock(); }
};
} // namespace

static void disk_part_table_free(rcu_head *head) { kfree(container_of(head, disk_part_table, rcu_head)); }

// Publishes the new table, or null at a disk's end, and frees the old one after a grace period,
// since readers may still be walking it. Callers have to keep other writers away.
static void disk_part_table_replace(gendisk *disk, disk_part_table *next) {
    disk_part_table *old = disk->part_tbl;
    rcu_assign_pointer(disk->part_tbl, next);
    if (old) {
        // Clears the cached hit of the outgoing table, so a late reader does not pick up a
        // partition through it. This has to precede call_rcu, after which the table may be gone.
        rcu_assign_pointer(old->last_lookup, nullptr);
        call_rcu(&old->rcu_head, disk_part_table_free);
    }
}

// Makes sure slot partno exists. The table does not shrink: a smaller number returns 0 at once.
// Growing from 1 slot to hold partition 4 allocates 5 slots and copies slot 0.
extern "C" int disk_part_table_grow(gendisk *disk, int partno) {
    disk_part_table *old = disk->part_tbl;
    int target = partno + 1;
    int limit = disk_max_parts(disk);
    // A limit of 0 is taken as none, which also covers the first call from alloc_disk_node, made
    // before minors is set.
    if (limit && target > limit)
        return -EINVAL;
    int len = old ? old->len : 0;
    if (target <= len)
        return 0;
    disk_part_table *next =
        (disk_part_table *)kzalloc(sizeof(*next) + (size_t)target * sizeof(next->part[0]), GFP_KERNEL);
    if (!next)
        return -ENOMEM;
    next->len = target;
    // The new table is filled before it is published, so readers see the old set of partitions or
    // the same set in a longer table. The new slots are null from kzalloc.
    for (int i = 0; i < len; i++)
        rcu_assign_pointer(next->part[i], old->part[i]);
    disk_part_table_replace(disk, next);
    return 0;
}

// Returns the partition with a device reference that the caller drops with disk_put_part. Numbers
// that are negative, beyond the table or in an empty slot give null.
extern "C" disk_partition *disk_get_part(gendisk *disk, int partno) {
    if (partno < 0)
        return nullptr;
    rcu_guard g;
    disk_part_table *ptbl = rcu_dereference(disk->part_tbl);
    if (partno >= ptbl->len)
        return nullptr;
    disk_partition *part = rcu_dereference(ptbl->part[partno]);
    // Taken inside the RCU section; once that ends, nothing else would keep the partition from
    // being freed.
    if (part)
        get_device(part_to_dev(part));
    return part;
}
EXPORT_KSYM_GPL(disk_get_part);

extern "C" block_device *bdget_disk(gendisk *disk, int partno) {
    disk_partition *part = disk_get_part(disk, partno);
    if (!part)
        return nullptr;
    // The number is copied into the block device lookup, so the partition's reference can go right
    // after it.
    block_device *bdev = bdget(part_devt(part));
    disk_put_part(part);
    return bdev;
}
EXPORT_KSYM(bdget_disk);

extern "C" int invalidate_partition(gendisk *disk, int partno) {
    block_device *bdev = bdget_disk(disk, partno);
    // A partition without a block device has nothing cached to write back or drop, so this counts
    // as success.
    if (!bdev)
        return 0;
    // Dirty data is written back before the caches are invalidated; the other way round it could
    // be lost.
    fsync_bdev(bdev);
    int res = __invalidate_device(bdev);
    bdput(bdev);
    return res;
}
EXPORT_KSYM(invalidate_partition);

// start <= sector < start + count in one unsigned test: a sector before
// the start wraps past every count.
static inline bool sector_in_part(const disk_partition *part, u64 sector) {
    // For a partition of 50 sectors at 100, sector 149 gives 49 and is inside, 150 gives 50 and is
    // not, and 99 wraps to the largest u64.
    return sector - part->start_sect < part->nr_sects;
}

// Needs the caller inside an RCU read section, and the result holds no reference, so it is valid
// up to the end of that section.
extern "C" disk_partition *disk_map_sector_rcu(gendisk *disk, u64 sector) {
    disk_part_table *ptbl = rcu_dereference(disk->part_tbl);
    // Consecutive requests tend to fall into the same partition, so the last hit is tried before
    // the scan.
    disk_partition *part = rcu_dereference(ptbl->last_lookup);
    if (part && sector_in_part(part, sector))
        return part;
    int len = ptbl->len;
    // Slot 0 is the whole disk and would match nearly every sector, so the scan starts at 1; the
    // whole disk is the answer when no partition matches.
    for (int i = 1; i < len; i++) {
        part = rcu_dereference(ptbl->part[i]);
        if (part && sector_in_part(part, sector)) {
            rcu_assign_pointer(ptbl->last_lookup, part);
            return part;
        }
    }
    return &disk->part0;
}
EXPORT_KSYM_GPL(disk_map_sector_rcu);

// Sets the starting slot of a walk. Each walk runs init, then next until null, then exit; the exit
// matters above all for a loop left early, which still holds a partition.
extern "C" void disk_part_iter_init(disk_part_cursor *piter, gendisk *disk, int flags) {
    piter->disk = disk;
    piter->part = nullptr;
    if (flags & PART_WALK_REVERSE) {
        rcu_guard g;
        // Reads the length of the table as it is now. A forward walk needs no such snapshot,
        // because disk_part_iter_next reads the end afresh on each call.
        piter->idx = rcu_dereference(disk->part_tbl)->len - 1;
    } else if (flags & (PART_WALK_WHOLE | PART_WALK_WHOLE_EVEN_EMPTY)) {
        piter->idx = 0;
    } else {
        piter->idx = 1;
    }
    piter->flags = flags;
}
EXPORT_KSYM_GPL(disk_part_iter_init);

extern "C" disk_partition *disk_part_iter_next(disk_part_cursor *piter) {
    // The reference on the previous partition ends here, so a caller who wants to keep it beyond
    // the next call has to take its own.
    disk_put_part(piter->part);
    piter->part = nullptr;
    rcu_guard g;
    disk_part_table *ptbl = rcu_dereference(piter->disk->part_tbl);
    int inc, end;
    if (piter->flags & PART_WALK_REVERSE) {
        inc = -1;
        // The end is one past the last slot to visit: -1 takes in slot 0, the whole disk, and 0
        // stops after slot 1.
        end = (piter->flags & (PART_WALK_WHOLE | PART_WALK_WHOLE_EVEN_EMPTY)) ? -1 : 0;
    } else {
        inc = 1;
        end = ptbl->len;
    }
    for (; piter->idx != end; piter->idx += inc) {
        // A reverse walk started on a table that has since shrunk.
        if (piter->idx >= ptbl->len)
            continue;
        disk_partition *part = rcu_dereference(ptbl->part[piter->idx]);
        if (!part)
            continue;
        // Partitions without sectors are passed over unless the walk asks for them;
        // PART_WALK_WHOLE_EVEN_EMPTY makes that exception for slot 0 alone.
        if (!part->nr_sects && !(piter->flags & PART_WALK_EMPTY) &&
            !((piter->flags & PART_WALK_WHOLE_EVEN_EMPTY) && piter->idx == 0))
            continue;
        get_device(part_to_dev(part));
        piter->part = part;
        // Moved on before returning, since the return skips the loop's own step; without it the
        // next call would give the same partition again.
        piter->idx += inc;
        return part;
    }
    return nullptr;
}
EXPORT_KSYM_GPL(disk_part_iter_next);

extern "C" void disk_part_iter_exit(disk_part_cursor *piter) {
    disk_put_part(piter->part);
    piter->part = nullptr;
}
EXPORT_KSYM_GPL(disk_part_iter_exit);

// Disks.

static kobject *disk_region_probe(dev_t devt, int *partno, void *data) {
    gendisk *disk = (gendisk *)data;
    *partno = (int)(devt - disk_devt(disk));
    return &disk_to_dev(disk)->kobj;
}

// Pins the disk for the number map before the probe is used; -1 tells the map that the disk cannot
// be had.
static int disk_region_lock(dev_t devt, void *data) { return get_disk((gendisk *)data) ? 0 : -1; }

extern "C" void add_disk(gendisk *disk) {
    // A disk with minors must bring a number of its own, and one without them must allow extended
    // numbers. Both are reported, not refused.
    WARN_ON(disk->minors && !(disk->major || disk->first_minor));
    WARN_ON(!disk->minors && !(disk->flags & DISK_WIDE_NUMBERS));
    disk->flags |= DISK_REGISTERED;
    dev_t devt;
    // Comes before everything that uses the number. On failure the disk is left unregistered and
    // the caller is not told except by the warning.
    int err = disk_devt_assign(&disk->part0, &devt);
    if (err) {
        WARN_ON(1);
        return;
    }
    disk_to_dev(disk)->devt = devt;
    // Copied back because an extended number may have replaced what the driver set.
    disk->major = (int)MAJOR(devt);
    disk->first_minor = (int)MINOR(devt);
    blkdev_queue *q = disk->queue;
    if (q)
        bdi_register_dev(&q->backing_dev_info, devt);
    // Entered before the device is registered, so that opens by number already work while
    // disk_register_device runs.
    blk_register_region(devt, (unsigned long)disk->minors, nullptr, disk_region_probe, disk_region_lock, disk);
    disk_register_device(disk);
    if (q) {
        blk_queue_sysfs_add(disk);
        device *bdi_dev = q->backing_dev_info.dev;
        if (bdi_dev)
            WARN_ON(sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi_dev->kobj, "bdi"));
    }
}
EXPORT_KSYM(add_disk);

// Takes back what add_disk set up around the device: the bdi link, the bdi, the queue's directory
// and the number region. The link goes first, while its target still exists.
extern "C" void disk_unlink_queue_and_region(gendisk *disk) {
    blkdev_queue *q = disk->queue;
    if (q) {
        sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
        bdi_unregister(&q->backing_dev_info);
        blk_queue_sysfs_remove(disk);
    }
    blk_unregister_region(disk_devt(disk), (unsigned long)disk->minors);
}

// Takes two references, one on the driver's module and one on the device. The module comes first,
// so that the driver's code cannot vanish while the disk is held.
extern "C" kobject *get_disk(gendisk *disk) {
    if (!disk->fops)
        return nullptr;
    module *owner = disk->fops->owner_module;
    if (owner && !try_module_get(owner))
        return nullptr;
    kobject *kobj = kobject_get(&disk_to_dev(disk)->kobj);
    if (!kobj) {
        // Without the device the module reference is of no use and would keep the driver loaded.
        module_put(owner);
        return nullptr;
    }
    return kobj;
}
EXPORT_KSYM(get_disk);

extern "C" void put_disk(gendisk *disk) {
    // Drops the device reference alone. Whoever got the disk through get_disk also has to put the
    // module reference.
    if (disk)
        put_device(disk_to_dev(disk));
}
EXPORT_KSYM(put_disk);

// Finds a disk by number and returns it referenced as by get_disk, with the partition number in
// partno. On null, partno is not written.
extern "C" gendisk *disk_lookup_by_devt(dev_t devt, int *partno) {
    if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
        int idx;
        // The map calls disk_region_lock and disk_region_probe for a number of a registered disk,
        // and may load a module through blkdev_module_probe for an unclaimed one.
        kobject *kobj = devt_map_lookup(bdev_map, devt, &idx);
        if (!kobj)
            return nullptr;
        *partno = idx;
        return dev_to_disk(kobj_to_dev(kobj));
    }
    // Held across get_disk, so disk_devt_release cannot take the entry out between finding the
    // partition and pinning its disk.
    mutex_guard g(&blk_extnum_mutex);
    disk_partition *part = (disk_partition *)idr_find(&blk_extnum_idr, (int)MINOR(devt));
    if (!part)
        return nullptr;
    gendisk *disk = part_to_disk(part);
    if (!get_disk(disk))
        return nullptr;
    *partno = part->partno;
    return disk;
}
EXPORT_KSYM(disk_lookup_by_devt);

// Turns a disk name and partition number into a device number, or 0 if there is none.
extern "C" dev_t blk_lookup_devt(const char *name, int partno) {
    dev_t devt = 0;
    class_dev_iter iter;
    class_dev_iter_init(&iter, &disk_class, nullptr, &disk_type);
    while (device *dev = class_dev_iter_next(&iter)) {
        gendisk *disk = dev_to_disk(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        // Within the disk's own minors the number is computed without asking whether the partition
        // exists, so it can be had before the partitions are scanned. Beyond them the partition
        // has to be there.
        if (partno < disk->minors) {
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + partno);
            break;
        }
        disk_partition *part = disk_get_part(disk, partno);
        if (part) {
            devt = part_devt(part);
            disk_put_part(part);
            break;
        }
    }
    // Also reached by break, in which case the iterator still holds the device it stopped at.
    class_dev_iter_exit(&iter);
    return devt;
}
EXPORT_KSYM(blk_lookup_devt);

// Read-only state.

extern "C" void set_device_ro(block_device *bdev, int flag) { bdev->bd_partition->policy = flag; }
EXPORT_KSYM(set_device_ro);

// A null device counts as writable.
extern "C" int bdev_read_only(block_device *bdev) { return bdev ? bdev->bd_partition->policy : 0; }
EXPORT_KSYM(bdev_read_only);

extern "C" void set_disk_ro(gendisk *disk, int flag) {
    // The event goes out only when the state of the whole disk changes; setting the same state
    // again is silent but still reaches the partitions.
    if (disk->part0.policy != flag) {
        char event[] = "DISK_RO=1";
        char *envp[] = {event, nullptr};
        if (!flag)
            event[8] = '0';
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
        disk->part0.policy = flag;
    }
    disk_part_cursor piter;
    // Empty partitions are included, or one that gains sectors later would keep the old state. The
    // whole disk is not part of this walk and was set above.
    disk_part_iter_init(&piter, disk, PART_WALK_EMPTY);
    while (disk_partition *part = disk_part_iter_next(&piter))
        part->policy = flag;
    disk_part_iter_exit(&piter);
}
EXPORT_KSYM(set_disk_ro);

extern "C" char *__bdevname(dev_t dev, char *buffer) {
    // The buffer must hold BDEVNAME_SIZE bytes; longer text is cut.
    snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buffer;
}
EXPORT_KSYM(__bdevname);

// Sysfs attributes.

static ssize_t disk_range_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}

static ssize_t disk_ext_range_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}

static ssize_t disk_removable_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", (dev_to_disk(dev)->flags & DISK_REMOVABLE) ? 1 : 0);
}

static ssize_t disk_ro_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", dev_to_disk(dev)->part0.policy ? 1 : 0);
}

static ssize_t disk_capability_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%x\n", dev_to_disk(dev)->flags);
}

static ssize_t disk_alignment_offset_show(device *dev, device_attribute *attr, char *buf) {
    blkdev_queue *q = dev_to_disk(dev)->queue;
    if (!q)
        return sprintf(buf, "0\n");
    // -1 marks a queue whose stacked limits do not line up, as no single offset would describe it.
    return sprintf(buf, "%d\n", q->limits.misaligned ? -1 : (int)q->limits.alignment_offset);
}

static ssize_t part_partition_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}

static ssize_t part_start_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}

static ssize_t part_size_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->nr_sects);
}

static ssize_t part_alignment_offset_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}

// Statistics rounded to now, under the queue lock that guards them.
static disk_stats part_stats_locked(disk_partition *part, int inflight[2]) {
    // Brings the time counters up to date first; otherwise time since the last request event would
    // be missing from them.
    part_round_stats(0, part);
    inflight[0] = part->in_flight[0];
    inflight[1] = part->in_flight[1];
    // Returned by value, so that callers format a consistent copy after the lock is released.
    return part->dkstats;
}

static disk_stats part_stats_now(disk_partition *part, int inflight[2]) {
    blkdev_queue *q = part_to_disk(part)->queue;
    // A disk without a queue has no lock to take.
    if (!q)
        return part_stats_locked(part, inflight);
    irq_spin_guard g(q->queue_lock);
    return part_stats_locked(part, inflight);
}

static ssize_t part_stat_show(device *dev, device_attribute *attr, char *buf) {
    int inflight[2];
    disk_stats st = part_stats_now(dev_to_part(dev), inflight);
    // Reads then writes, each with requests, merges, sectors and milliseconds, followed by
    // requests in flight, busy time and weighted queue time. User programs read these fields by
    // position, so new ones may only go at the end.
    return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", st.ios[0], st.merges[0],
                   (unsigned long long)st.sectors[0], jiffies_to_msecs(st.ticks[0]), st.ios[1], st.merges[1],
                   (unsigned long long)st.sectors[1], jiffies_to_msecs(st.ticks[1]), inflight[0] + inflight[1],
                   jiffies_to_msecs(st.io_ticks), jiffies_to_msecs(st.time_in_queue));
}

static ssize_t part_inflight_show(device *dev, device_attribute *attr, char *buf) {
    disk_partition *part = dev_to_part(dev);
    // Read without the queue lock, so the two numbers may belong to slightly different moments.
    return sprintf(buf, "%8u %8u\n", part->in_flight[0], part->in_flight[1]);
}

static device_attribute dev_attr_range = __ATTR(range, 0444, disk_range_show, nullptr);
static device_attribute dev_attr_ext_range = __ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
static device_attribute dev_attr_removable = __ATTR(removable, 0444, disk_removable_show, nullptr);
static device_attribute dev_attr_ro = __ATTR(ro, 0444, disk_ro_show, nullptr);
static device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
static device_attribute dev_attr_disk_alignment_offset =
    __ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
static device_attribute dev_attr_capability = __ATTR(capability, 0444, disk_capability_show, nullptr);
static device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
static device_attribute dev_attr_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
static device_attribute dev_attr_partition = __ATTR(partition, 0444, part_partition_show, nullptr);
static device_attribute dev_attr_start = __ATTR(start, 0444, part_start_show, nullptr);
static device_attribute dev_attr_part_alignment_offset =
    __ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);

// The size, stat and inflight files are shared with partitions: on a disk they show its
// whole-device partition.
static sysfs_attribute *disk_attrs[] = {
    &dev_attr_range.attr, &dev_attr_ext_range.attr, &dev_attr_removable.attr,
    &dev_attr_ro.attr,    &dev_attr_size.attr,      &dev_attr_disk_alignment_offset.attr,
    &dev_attr_capability.attr, &dev_attr_stat.attr, &dev_attr_inflight.attr,
    nullptr,
};
static const sysfs_attribute_group disk_attr_group = {.attrs = disk_attrs};
static const sysfs_attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

static sysfs_attribute *part_attrs[] = {
    &dev_attr_partition.attr, &dev_attr_start.attr, &dev_attr_size.attr, &dev_attr_part_alignment_offset.attr,
    &dev_attr_stat.attr,      &dev_attr_inflight.attr, nullptr,
};
static const sysfs_attribute_group part_attr_group = {.attrs = part_attrs};
static const sysfs_attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

// Runs when the last device reference is dropped. The table is an allocation of its own and is
// freed after a grace period, while the disk goes at once.
static void disk_device_release(device *dev) {
    gendisk *disk = dev_to_disk(dev);
    kfree(disk->random);
    disk_part_table_replace(disk, nullptr);
    kfree(disk);
}

static char *disk_node_name(device *dev, umode_t *mode) {
    gendisk *disk = dev_to_disk(dev);
    if (!disk->devnode)
        return nullptr;
    // The driver's callback works on an unsigned int and device_type on a umode_t, so the mode
    // goes through a local and is written back if the caller wants it.
    unsigned m = mode ? *mode : 0;
    char *name = disk->devnode(disk, &m);
    if (mode)
        *mode = (umode_t)m;
    return name;
}

const device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .devnode = disk_node_name,
    .release = disk_device_release,
};
EXPORT_KSYM(disk_type);

static void part_device_release(device *dev) { kfree(dev_to_part(dev)); }

const device_type disk_partition_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .release = part_device_release,
};

static void disk_media_change_work(work_item *work) {
    gendisk *disk = container_of(work, gendisk, media_work);
    char event[] = "MEDIA_CHANGE=1";
    char *envp[] = {event, nullptr};
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
    // Drops a reference on the parent device, so whoever queues this work has to take one for it.
    put_device(disk->driverfs_dev);
}

extern "C" gendisk *alloc_disk_node(int minors, int node_id) {
    gendisk *disk = (gendisk *)kzalloc(sizeof(*disk), GFP_KERNEL);
    if (!disk)
        return nullptr;
    disk->node_id = node_id;
    // Makes a table of one slot, so that disk->part_tbl is not null for any reader from here on.
    if (disk_part_table_grow(disk, 0)) {
        kfree(disk);
        return nullptr;
    }
    // The whole disk is partition 0 and lives inside the gendisk. A plain store will do, as no
    // reader knows the disk yet.
    disk->part_tbl->part[0] = &disk->part0;
    disk->minors = minors;
    disk_random_state_init(disk);
    device *dev = disk_to_dev(disk);
    dev->class_ = &disk_class;
    dev->type = &disk_type;
    // From here on the disk is counted and has to be dropped with put_disk, not kfree.
    device_initialize(dev);
    INIT_WORK(&disk->media_work, disk_media_change_work);
    return disk;
}
EXPORT_KSYM(alloc_disk_node);

extern "C" gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }
EXPORT_KSYM(alloc_disk);

// /proc/partitions and /proc/diskstats: the disks in registration order.

static void *disk_seq_start(seq_file *f, loff_t *pos) {
    class_dev_iter *iter = (class_dev_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
    if (!iter)
        return ERR_PTR(-ENOMEM);
    // Stored before the walk begins, so disk_seq_stop finds the iterator and frees it even when no
    // disk is returned.
    f->private_data = iter;
    class_dev_iter_init(iter, &disk_class, nullptr, &disk_type);
    device *dev;
    loff_t skip = *pos;
    do {
        dev = class_dev_iter_next(iter);
    } while (dev && skip--);
    return dev ? dev_to_disk(dev) : nullptr;
}

static void *disk_seq_next(seq_file *f, void *v, loff_t *pos) {
    ++*pos;
    device *dev = class_dev_iter_next((class_dev_iter *)f->private_data);
    return dev ? dev_to_disk(dev) : nullptr;
}

static void disk_seq_stop(seq_file *f, void *v) {
    class_dev_iter *iter = (class_dev_iter *)f->private_data;
    // After a failed allocation in disk_seq_start there is no iterator, yet stop is still called.
    // Clearing the pointer keeps a later failure from freeing the old one twice.
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        f->private_data = nullptr;
    }
}

static void *partitions_start(seq_file *f, loff_t *pos) {
    void *p = disk_seq_start(f, pos);
    // The heading belongs to position 0; a read that resumes further on does not repeat it, and
    // without disks it is left out.
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(f, "major minor  #blocks  name\n\n");
    return p;
}

static int partitions_show(seq_file *f, void *v) {
    gendisk *disk = (gendisk *)v;
    // Leaves out disks without capacity, removable ones that cannot be partitioned, and those that
    // ask to be hidden.
    if (!get_capacity(disk) || (!disk_partitionable(disk) && (disk->flags & DISK_REMOVABLE)) ||
        (disk->flags & DISK_HIDE_PARTITIONS))
        return 0;
    disk_part_cursor piter;
    disk_part_iter_init(&piter, disk, PART_WALK_WHOLE);
    while (disk_partition *part = disk_part_iter_next(&piter)) {
        char name[BDEVNAME_SIZE];
        seq_printf(f, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
                   (unsigned long long)(part->nr_sects >> 1), disk_partition_name(disk, part->partno, name));
    }
    disk_part_iter_exit(&piter);
    return 0;
}

static const seq_iter_ops partitions_ops = {
    .start = partitions_start,
    .stop = disk_seq_stop,
    .next = disk_seq_next,
    .show = partitions_show,
};

static int diskstats_show(seq_file *f, void *v) {
    gendisk *disk = (gendisk *)v;
    disk_part_cursor piter;
    // Takes in the whole disk even when it has no sectors, so drives without a medium still have
    // their line here, unlike in /proc/partitions.
    disk_part_iter_init(&piter, disk, PART_WALK_WHOLE_EVEN_EMPTY);
    while (disk_partition *part = disk_part_iter_next(&piter)) {
        char name[BDEVNAME_SIZE];
        int inflight[2];
        disk_stats st = part_stats_now(part, inflight);
        seq_printf(f, "%4d %7d %s %lu %lu %llu %u %lu %lu %llu %u %u %u %u\n", MAJOR(part_devt(part)),
                   MINOR(part_devt(part)), disk_partition_name(disk, part->partno, name), st.ios[0], st.merges[0],
                   (unsigned long long)st.sectors[0], jiffies_to_msecs(st.ticks[0]), st.ios[1], st.merges[1],
                   (unsigned long long)st.sectors[1], jiffies_to_msecs(st.ticks[1]), inflight[0] + inflight[1],
                   jiffies_to_msecs(st.io_ticks), jiffies_to_msecs(st.time_in_queue));
    }
    disk_part_iter_exit(&piter);
    return 0;
}

static const seq_iter_ops diskstats_ops = {
    .start = disk_seq_start,
    .stop = disk_seq_stop,
    .next = disk_seq_next,
    .show = diskstats_show,
};

static int partitions_open(inode *ino, file *f) { return seq_open(f, &partitions_ops); }
static int diskstats_open(inode *ino, file *f) { return seq_open(f, &diskstats_ops); }

static const file_operations proc_partitions_operations = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = partitions_open,
    .release = seq_release,
};

static const file_operations proc_diskstats_operations = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = diskstats_open,
    .release = seq_release,
};

// When the root cannot be mounted: what there is to choose from.
extern "C" void disk_print_all_partitions(void) {
    class_dev_iter iter;
    class_dev_iter_init(&iter, &disk_class, nullptr, &disk_type);
    while (device *dev = class_dev_iter_next(&iter)) {
        gendisk *disk = dev_to_disk(dev);
        if (!get_capacity(disk) || (disk->flags & DISK_HIDE_PARTITIONS))
            continue;
        disk_part_cursor piter;
        disk_part_iter_init(&piter, disk, PART_WALK_WHOLE);
        while (disk_partition *part = disk_part_iter_next(&piter)) {
            char name[BDEVNAME_SIZE], number[16];
            dev_t devt = part_devt(part);
            // Numbers with both parts below 256 print as four hex digits padded to nine columns,
            // the width of the long form: 8:1 gives "0801" and 259:0 gives "103:00000".
            if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
                char hex[8];
                snprintf(hex, sizeof(hex), "%02x%02x", MAJOR(devt), MINOR(devt));
                snprintf(number, sizeof(number), "%-9s", hex);
            } else {
                snprintf(number, sizeof(number), "%03x:%05x", MAJOR(devt), MINOR(devt));
            }
            printk("%s%s %10llu %s", part->partno ? "  " : "", number, (unsigned long long)(part->nr_sects >> 1),
                   disk_partition_name(disk, part->partno, name));
            // The driver is named once, on the line of the whole disk; a partition's line just
            // ends.
            if (part->partno) {
                printk("\n");
            } else if (disk->driverfs_dev && disk->driverfs_dev->driver) {
                printk(" driver: %s\n", disk->driverfs_dev->driver->name);
            } else {
                printk(" (driver?)\n");
            }
        }
        disk_part_iter_exit(&piter);
    }
    class_dev_iter_exit(&iter);
}

static int __init blkdev_devices_init(void) {
    // Set before class_register, which puts the devices of this class under that directory.
    disk_class.dev_kobj = devnum_block_dir;
    int err = class_register(&disk_class);
    if (err)
        return err;
    idr_init(&blk_extnum_idr);
    // The map uses blk_major_mutex as its lock and calls blkdev_module_probe for numbers that no
    // region covers.
    bdev_map = devt_map_init(blkdev_module_probe, &blk_major_mutex);
    blk_core_init();
    // Reserves the extended major, so that no driver can claim it. It lands in list 4, as 259
    // modulo 255 is 4.
    register_blkdev(BLOCK_EXT_MAJOR, "blkext");
    return 0;
}
subsys_initcall(blkdev_devices_init);

// Runs at the device level, after the subsystem level has set up the class these files walk.
static int __init blkdev_proc_init(void) {
    proc_create("diskstats", 0, nullptr, &proc_diskstats_operations);
    proc_create("partitions", 0, nullptr, &proc_partitions_operations);
    return 0;
}
device_initcall(blkdev_proc_init);
