// Partitions of a disk: its device registration, the reading of its
// partition table, partitions made and deleted, the disk's removal, and
// the names of disks and partitions.
#include <xumel/blkdev.h>
#include <xumel/ctype.h>
#include <xumel/fs.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/sysfs.h>

#include "check_internal.h"

// Names disks and partitions, registers their devices and turns what a table reader finds into
// partitions. disk_register_device opens the whole disk with bd_needs_rescan set;
// disk_read_partition_table lets the readers fill a part_scan_state, and disk_add_scanned makes
// partitions from it. A rescan deletes the old partitions before it reads again, because
// disk_partition_add refuses a number in use. Slots of the partition table are set and cleared
// through RCU, so the memory of a deleted partition must outlast lookups that already found it.
static bool name_ends_in_digit(const char *name) {
    size_t len = strlen(name);
    return len && isdigit(name[len - 1]);
}

// The p keeps the partition number apart from digits of the disk's own name: sda and 1 give sda1,
// nvme0n1 and 2 give nvme0n1p2. Number 0 means the whole disk. buf must have room for
// BDEVNAME_SIZE bytes.
extern "C" char *disk_partition_name(gendisk *disk, int partno, char *buf) {
    if (!partno)
        snprintf(buf, BDEVNAME_SIZE, "%s", disk->disk_name);
    else
        snprintf(buf, BDEVNAME_SIZE, name_ends_in_digit(disk->disk_name) ? "%sp%d" : "%s%d", disk->disk_name,
                 partno);
    return buf;
}
EXPORT_KSYM(disk_partition_name);

extern "C" char *bdevname(block_device *bdev, char *buf) {
    if (!bdev->bd_gendisk)
        return __bdevname(bdev->bd_devnum, buf);
    return disk_partition_name(bdev->bd_gendisk, bdev->bd_partition ? bdev->bd_partition->partno : 0, buf);
}
EXPORT_KSYM(bdevname);

// Reads as empty: the presence of the file is the mark, and disk_partition_add creates it just for
// PART_FLAG_WHOLE_DISK.
static ssize_t whole_disk_show(device *dev, device_attribute *attr, char *buf) { return 0; }
static device_attribute dev_attr_whole_disk = __ATTR(whole_disk, 0444, whole_disk_show, nullptr);

// Runs once the RCU grace period begun by disk_partition_delete is over. Until then a lookup may
// still be using the start, size and counters, so they are cleared and the device reference is
// dropped here and not in the delete.
static void disk_partition_free_deferred(rcu_head *head) {
    disk_partition *part = container_of(head, disk_partition, rcu_head);
    part->start_sect = 0;
    part->nr_sects = 0;
    memset(&part->dkstats, 0, sizeof(part->dkstats));
    put_device(part_to_dev(part));
}

// Returns the partition or an ERR_PTR, so callers test with IS_ERR and not for null. start and len
// count 512-byte sectors.
extern "C" disk_partition *disk_partition_add(gendisk *disk, int partno, u64 start, u64 len, int flags) {
    int err = disk_part_table_grow(disk, partno);
    if (err)
        return (disk_partition *)ERR_PTR(err);
    // Read after the grow, so that this is the table with room for partno.
    disk_part_table *ptbl = disk->part_tbl;
    if (ptbl->part[partno])
        return (disk_partition *)ERR_PTR(-EBUSY);
    disk_partition *p = (disk_partition *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return (disk_partition *)ERR_PTR(-ENOMEM);

    p->start_sect = start;
    p->nr_sects = len;
    p->partno = partno;
    p->policy = disk->part0.policy;
    if (blkdev_queue *q = disk->queue) {
        unsigned g = max(q->limits.physical_block_size, q->limits.io_min);
        // Bytes from the partition's start to the next boundary of g, which the mask requires to
        // be a power of two. With g 4096 and no queue offset, start 63 lies 3584 bytes past a
        // boundary and gives 512; start 2048 gives 0. The 32-bit product may wrap, but the low
        // bits the mask keeps stay right.
        if (g) {
            unsigned offset = ((u32)start * 512u) & (g - 1);
            p->alignment_offset = (g + q->limits.alignment_offset - offset) & (g - 1);
        }
    }

    device *ddev = disk_to_dev(disk), *pdev = part_to_dev(p);
    const char *dname = dev_name(ddev);
    if (name_ends_in_digit(dname))
        dev_set_name(pdev, "%sp%d", dname, partno);
    else
        dev_set_name(pdev, "%s%d", dname, partno);
    device_initialize(pdev);
    pdev->class_ = &disk_class;
    pdev->type = &disk_partition_type;
    pdev->parent = ddev;

    dev_t devt;
    err = disk_devt_assign(p, &devt);
    if (err) {
        kfree(p);
        return (disk_partition *)ERR_PTR(err);
    }
    pdev->devt = devt;
    // Keeps device_add from announcing the partition before its holders directory and attribute
    // file exist.
    pdev->kobj.uevent_suppress = 1;
    err = device_add(pdev);
    if (err) {
        put_device(pdev);
        disk_devt_release(devt);
        return (disk_partition *)ERR_PTR(err);
    }
    err = -ENOMEM;
    p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (p->holder_dir) {
        pdev->kobj.uevent_suppress = 0;
        err = (flags & PART_FLAG_WHOLE_DISK) ? device_create_file(pdev, &dev_attr_whole_disk) : 0;
    }
    if (err) {
        kobject_put(p->holder_dir);
        device_del(pdev);
        put_device(pdev);
        disk_devt_release(devt);
        return (disk_partition *)ERR_PTR(err);
    }
    memset(&p->rcu_head, 0, sizeof(p->rcu_head));
    // Publishing comes last: a lookup that sees the slot filled sees a finished partition, and the
    // error paths above never have to take one back out of the table.
    rcu_assign_pointer(ptbl->part[partno], p);
    // While disk_register_device has the disk's own events suppressed, this one is skipped too;
    // that function sends it later, after the disk's.
    if (!ddev->kobj.uevent_suppress)
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    return p;
}
EXPORT_KSYM(disk_partition_add);

// A number past the table or an empty slot is quietly ignored. The caller invalidates cached data
// beforehand, as del_gendisk and disk_rescan_partitions do.
extern "C" void disk_partition_delete(gendisk *disk, int partno) {
    disk_part_table *ptbl = disk->part_tbl;
    if (partno >= ptbl->len)
        return;
    disk_partition *part = ptbl->part[partno];
    if (!part)
        return;
    disk_devt_release(part_devt(part));
    rcu_assign_pointer(ptbl->part[partno], nullptr);
    // The lookup cache may point at this partition, so it is cleared along with the slot;
    // otherwise new lookups could still find it after the grace period.
    rcu_assign_pointer(ptbl->last_lookup, nullptr);
    kobject_put(part->holder_dir);
    device_del(part_to_dev(part));
    call_rcu(&part->rcu_head, disk_partition_free_deferred);
}
EXPORT_KSYM(disk_partition_delete);

extern "C" void disk_register_device(gendisk *disk) {
    device *ddev = disk_to_dev(disk);
    ddev->parent = disk->driverfs_dev;
    dev_set_name(ddev, "%s", disk->disk_name);
    // User space should hear of the disk after its partitions have been read, so events stay
    // suppressed until the scan below is done.
    ddev->kobj.uevent_suppress = 1;
    if (device_add(ddev))
        return;
    disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);

    // Opening the whole disk reads its table.
    if (disk_partitionable(disk) && get_capacity(disk)) {
        if (block_device *bdev = bdget_disk(disk, 0)) {
            // The flag makes the open read the table. The open itself is not needed further, so a
            // successful one is closed at once.
            bdev->bd_needs_rescan = 1;
            if (!blkdev_get(bdev, file_can_read))
                blkdev_put(bdev, file_can_read);
        }
    }

    ddev->kobj.uevent_suppress = 0;
    kobject_uevent(&ddev->kobj, KOBJ_ADD);
    // The disk's add event goes first, then those of the partitions that were added in silence
    // during the scan.
    disk_part_cursor piter;
    disk_part_iter_init(&piter, disk, 0);
    while (disk_partition *part = disk_part_iter_next(&piter))
        kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
    disk_part_iter_exit(&piter);
}

extern "C" void del_gendisk(gendisk *disk) {
    disk_part_cursor piter;
    // The walk includes partitions of zero length, which would otherwise stay registered, and goes
    // from the highest number down.
    disk_part_iter_init(&piter, disk, PART_WALK_EMPTY | PART_WALK_REVERSE);
    while (disk_partition *part = disk_part_iter_next(&piter)) {
        invalidate_partition(disk, part->partno);
        disk_partition_delete(disk, part->partno);
    }
    disk_part_iter_exit(&piter);

    // Number 0, the whole disk, is invalidated after its partitions are gone and before the
    // capacity drops to 0.
    invalidate_partition(disk, 0);
    disk_devt_release(disk_devt(disk));
    set_capacity(disk, 0);
    disk->flags &= ~DISK_REGISTERED;
    disk_unlink_queue_and_region(disk);
    memset(&disk->part0.dkstats, 0, sizeof(disk->part0.dkstats));
    disk->part0.stamp = 0;

    kobject_put(disk->part0.holder_dir);
    kobject_put(disk->slave_dir);
    disk->part0.holder_dir = nullptr;
    disk->slave_dir = nullptr;
    disk->driverfs_dev = nullptr;
    device_del(disk_to_dev(disk));
}
EXPORT_KSYM(del_gendisk);

// Reading the table.

extern "C" unsigned char *read_dev_sector(block_device *bdev, u64 sector, sector_handle *h) {
    // A page holds several sectors: with 4096-byte pages, sector 10 is in page 1 at byte 1024. On
    // success the handle keeps the page reference, and the returned pointer is valid until
    // put_dev_sector drops it.
    address_space *mapping = bdev->bd_host_inode->i_mapping;
    page *p = read_mapping_page(mapping, (unsigned long)(sector >> (PAGE_SHIFT - 9)), nullptr);
    if (!IS_ERR(p)) {
        if (!PageError(p)) {
            h->v = p;
            return (unsigned char *)page_address(p) + ((sector & ((PAGE_SIZE >> 9) - 1)) << 9);
        }
        page_cache_release(p);
    }
    h->v = nullptr;
    return nullptr;
}

// Accepts the cleared handle of a failed read, so a reader can have one exit for both cases.
void put_dev_sector(sector_handle h) {
    if (h.v)
        page_cache_release(h.v);
}

// Numbers at or above the limit are dropped without a message, so readers need not check them
// first. The flags are left alone; a reader sets them itself.
void put_partition(part_scan_state *state, int n, u64 from, u64 size) {
    if (n >= state->limit)
        return;
    state->parts[n].from = from;
    state->parts[n].size = size;
    printk(KERN_CONT " %s%d", state->name, n);
}

// Tried in this order until one returns a positive value; a disk the first recognises is not shown
// to the second.
static int (*const part_readers[])(part_scan_state *, block_device *) = {
    part_reader_mbr,
    part_reader_apple,
};

// The partitions a reader found, each checked against the capacity.
static void disk_add_scanned(gendisk *disk, block_device *bdev, part_scan_state *state) {
    // Slots are indexed by partition number, so slot 0, the whole disk, is skipped. A size of 0
    // marks a slot no reader filled.
    for (int p = 1; p < state->limit; p++) {
        u64 from = state->parts[p].from, size = state->parts[p].size;
        if (!size)
            continue;
        if (from >= get_capacity(disk)) {
            printk(KERN_WARNING "%s: p%d ignored, start %llu is behind the end of the disk\n", disk->disk_name, p,
                   (unsigned long long)from);
            continue;
        }
        // With capacity 1000, start 900 and size 200 the end is 1100. If the driver can raise the
        // capacity to 1200, the next pass accepts the size as it is; if not, it is cut to 100. The
        // flag allows one attempt per disk, which also keeps the loop finite.
        while (from + size > get_capacity(disk)) {
            printk(KERN_WARNING "%s: p%d size %llu exceeds device capacity, ", disk->disk_name, p,
                   (unsigned long long)size);
            const blkdev_operations *ops = disk->fops;
            if (ops && ops->native_capacity && !(disk->flags & DISK_NATIVE_CAPACITY_TRIED)) {
                printk(KERN_CONT "enabling native capacity\n");
                u64 capacity = ops->native_capacity(disk, ~0ull);
                disk->flags |= DISK_NATIVE_CAPACITY_TRIED;
                if (capacity > get_capacity(disk)) {
                    set_capacity(disk, capacity);
                    check_disk_size_change(disk, bdev);
                    bdev->bd_needs_rescan = 0;
                }
                continue;
            }
            printk(KERN_CONT "limited to end of disk\n");
            size = get_capacity(disk) - from;
        }
        disk_partition *part = disk_partition_add(disk, p, from, size, state->parts[p].flags);
        // One failed partition does not stop the others from being added.
        if (IS_ERR(part))
            printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
    }
}

extern "C" int disk_read_partition_table(gendisk *disk, block_device *bdev) {
    if (!get_capacity(disk))
        return 0;
    // The memory is not zeroed: name and limit are set here, parts is cleared before each reader,
    // and next is set by the reader that uses it.
    part_scan_state *state = (part_scan_state *)kmalloc(sizeof(*state), GFP_KERNEL);
    if (!state)
        return 0;
    disk_partition_name(disk, 0, state->name);
    printk(KERN_INFO " %s:", state->name);
    if (name_ends_in_digit(state->name))
        snprintf(state->name, sizeof(state->name), "p");
    state->limit = disk_max_parts(disk);
    int res = 0;
    for (auto reader : part_readers) {
        // A reader can fail after it has recorded slots, and the next one must not inherit them.
        memset(state->parts, 0, sizeof(state->parts));
        int r = reader(state, bdev);
        if (r > 0) {
            res = 1;
            break;
        }
        // A read error is remembered but does not end the search: a later reader that recognises
        // the disk still wins. With none, the error gives -EIO, while a disk merely unknown gives
        // 0.
        if (r < 0)
            res = r;
    }
    if (res <= 0) {
        printk(KERN_CONT "%s", res ? " unable to read partition table\n" : " unknown partition table\n");
        kfree(state);
        return res ? -EIO : 0;
    }
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    // Grows the table once, to the highest number found: slots 1, 2 and 6 need one grow to 6. The
    // result can be ignored because disk_partition_add grows the table itself and reports a
    // failure.
    for (int p = state->limit - 1; p > 0; p--) {
        if (state->parts[p].size) {
            (void)disk_part_table_grow(disk, p);
            break;
        }
    }
    disk_add_scanned(disk, bdev, state);
    kfree(state);
    return 0;
}

extern "C" int disk_rescan_partitions(gendisk *disk, block_device *bdev) {
    // An open partition would be deleted under its user, so the rescan is refused before anything
    // is changed.
    if (bdev->bd_part_open_count)
        return -EBUSY;
    int res = invalidate_partition(disk, 0);
    if (res)
        return res;
    disk_part_cursor piter;
    disk_part_iter_init(&piter, disk, PART_WALK_EMPTY);
    while (disk_partition *part = disk_part_iter_next(&piter))
        disk_partition_delete(disk, part->partno);
    disk_part_iter_exit(&piter);
    // The driver may find a new size here, so this comes before the table is read and its entries
    // are checked against the capacity.
    if (disk->fops && disk->fops->revalidate)
        disk->fops->revalidate(disk);
    check_disk_size_change(disk, bdev);
    bdev->bd_needs_rescan = 0;
    return disk_read_partition_table(disk, bdev);
}
EXPORT_KSYM(disk_rescan_partitions);
