// MTD partitions: one registered device per table entry over a parent
// device, forwarding each operation with its range checked and the
// partition's start added; the end of every erase request; and the registry
// of partition-table readers.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/math64.h>
#include <xumel/module.h>
#include <xumel/mtd/partitions.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

// Every partition of every parent, newest first. Only the map drivers'
// probe and remove steps change it, one at a time.
static LIST_HEAD(mtd_partitions);

static mtd_part_device *to_part(mtd_device *mtd) { return container_of(mtd, mtd_part_device, mtd); }

// The length of a transfer cut at the partition's end.
static size_t part_clamp(const mtd_device *mtd, u64 ofs, size_t len) {
    if (ofs >= mtd->size)
        return 0;
    if (len > mtd->size - ofs)
        return (size_t)(mtd->size - ofs);
    return len;
}

static bool part_writable(const mtd_device *mtd) { return mtd->flags & MTD_FLAG_WRITABLE; }

static int part_read(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf) {
    mtd_part_device *part = to_part(mtd);
    mtd_device *parent = part->parent_mtd;
    mtd_ecc_counters before = parent->ecc_counts;
    int ret = parent->read(parent, from + part->part_start, part_clamp(mtd, from, len), retlen, buf);
    if (ret == -EUCLEAN)
        mtd->ecc_counts.fixed_count += parent->ecc_counts.fixed_count - before.fixed_count;
    else if (ret == -EBADMSG)
        mtd->ecc_counts.failed_count += parent->ecc_counts.failed_count - before.failed_count;
    return ret;
}

static int part_write(mtd_device *mtd, u64 to, size_t len, size_t *retlen, const u8 *buf) {
    if (!part_writable(mtd))
        return -EROFS;
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->write_bytes(part->parent_mtd, to + part->part_start,
                                         part_clamp(mtd, to, len), retlen, buf);
}

static int part_panic_write(mtd_device *mtd, u64 to, size_t len, size_t *retlen, const u8 *buf) {
    if (!part_writable(mtd))
        return -EROFS;
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->write_in_panic(part->parent_mtd, to + part->part_start,
                                            part_clamp(mtd, to, len), retlen, buf);
}

static int part_point(mtd_device *mtd, u64 from, size_t len, size_t *retlen, void **virt,
                      phys_addr_t *phys) {
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->point(part->parent_mtd, from + part->part_start,
                                   part_clamp(mtd, from, len), retlen, virt, phys);
}

static void part_unpoint(mtd_device *mtd, u64 from, size_t len) {
    mtd_part_device *part = to_part(mtd);
    part->parent_mtd->unpoint(part->parent_mtd, from + part->part_start, len);
}

static unsigned long part_map_area(mtd_device *mtd, unsigned long len, unsigned long offset,
                                   unsigned long flags) {
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->map_area(part->parent_mtd, len, offset + (unsigned long)part->part_start,
                                      flags);
}

static int part_oob_range(const mtd_device *mtd, u64 ofs, const mtd_oob_request *req) {
    if (ofs >= mtd->size)
        return -EINVAL;
    if (req->data_buf && req->data_len > mtd->size - ofs)
        return -EINVAL;
    return 0;
}

static int part_read_oob(mtd_device *mtd, u64 from, mtd_oob_request *req) {
    int err = part_oob_range(mtd, from, req);
    if (err)
        return err;
    mtd_part_device *part = to_part(mtd);
    int ret = part->parent_mtd->read_with_oob(part->parent_mtd, from + part->part_start, req);
    if (ret == -EUCLEAN)
        mtd->ecc_counts.fixed_count++;
    else if (ret == -EBADMSG)
        mtd->ecc_counts.failed_count++;
    return ret;
}

static int part_write_oob(mtd_device *mtd, u64 to, mtd_oob_request *req) {
    if (!part_writable(mtd))
        return -EROFS;
    int err = part_oob_range(mtd, to, req);
    if (err)
        return err;
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->write_with_oob(part->parent_mtd, to + part->part_start, req);
}

// The one-time-programmable area belongs to the chip: passed on unchanged.
static int part_otp_user_read(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    return parent->otp_user_read(parent, from, len, retlen, buf);
}

static int part_otp_factory_read(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    return parent->otp_factory_read(parent, from, len, retlen, buf);
}

static int part_otp_user_write(mtd_device *mtd, u64 to, size_t len, size_t *retlen,
                               const u8 *buf) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    return parent->otp_user_write(parent, to, len, retlen, buf);
}

static int part_otp_user_lock(mtd_device *mtd, u64 from, size_t len) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    return parent->otp_user_lock(parent, from, len);
}

static int part_otp_user_info(mtd_device *mtd, void *buf, size_t len) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    return parent->otp_user_info(parent, buf, len);
}

static int part_otp_factory_info(mtd_device *mtd, void *buf, size_t len) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    return parent->otp_factory_info(parent, buf, len);
}

static int part_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, u64 to,
                       size_t *retlen) {
    if (!part_writable(mtd))
        return -EROFS;
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->write_vector(part->parent_mtd, vecs, count, to + part->part_start,
                                          retlen);
}

extern "C" mtd_device *mtd_part_window(mtd_device *mtd, u64 *start) {
    *start = 0;
    while (mtd->read == part_read && (mtd->flags & MTD_FLAG_WRITABLE)) {
        mtd_part_device *part = to_part(mtd);
        if (!(part->parent_mtd->flags & MTD_FLAG_BIT_WRITABLE))
            break;
        *start += part->part_start;
        mtd = part->parent_mtd;
    }
    return mtd;
}
EXPORT_KSYM_GPL(mtd_part_window);

static int part_erase(mtd_device *mtd, erase_info *req) {
    if (!part_writable(mtd))
        return -EROFS;
    // The whole range: one that runs past the end would erase the next
    // partition's blocks.
    if (req->erase_start >= mtd->size || req->erase_len > mtd->size - req->erase_start)
        return -EINVAL;
    mtd_part_device *part = to_part(mtd);
    req->erase_start += part->part_start;
    int ret = part->parent_mtd->erase_blocks(part->parent_mtd, req);
    if (ret) {
        req->erase_start -= part->part_start;
        if (req->failed_at != MTD_FAIL_ADDR_NONE)
            req->failed_at -= part->part_start;
    }
    return ret;
}

extern "C" void mtd_erase_callback(erase_info *req) {
    if (req->target && req->target->erase_blocks == part_erase) {
        mtd_part_device *part = to_part(req->target);
        req->erase_start -= part->part_start;
        if (req->failed_at != MTD_FAIL_ADDR_NONE)
            req->failed_at -= part->part_start;
    }
    if (req->done_hook)
        req->done_hook(req);
}
EXPORT_KSYM_GPL(mtd_erase_callback);

static int part_lock(mtd_device *mtd, u64 ofs, u64 len) {
    if (ofs + len > mtd->size)
        return -EINVAL;
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->lock_range(part->parent_mtd, ofs + part->part_start, len);
}

static int part_unlock(mtd_device *mtd, u64 ofs, u64 len) {
    if (ofs + len > mtd->size)
        return -EINVAL;
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->unlock_range(part->parent_mtd, ofs + part->part_start, len);
}

static void part_sync(mtd_device *mtd) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    parent->sync_all(parent);
}

static int part_suspend(mtd_device *mtd) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    return parent->power_suspend(parent);
}

static void part_resume(mtd_device *mtd) {
    mtd_device *parent = to_part(mtd)->parent_mtd;
    parent->power_resume(parent);
}

static int part_block_isbad(mtd_device *mtd, u64 ofs) {
    if (ofs >= mtd->size)
        return -EINVAL;
    mtd_part_device *part = to_part(mtd);
    return part->parent_mtd->is_bad_block(part->parent_mtd, ofs + part->part_start);
}

static int part_block_markbad(mtd_device *mtd, u64 ofs) {
    if (!part_writable(mtd))
        return -EROFS;
    if (ofs >= mtd->size)
        return -EINVAL;
    mtd_part_device *part = to_part(mtd);
    int ret = part->parent_mtd->mark_bad_block(part->parent_mtd, ofs + part->part_start);
    if (!ret)
        mtd->ecc_counts.bad_block_count++;
    return ret;
}

// Whether ofs is a multiple of size: the low mask for a power of two.
static bool mtd_aligned(u64 ofs, u32 size) {
    if (!(size & (size - 1)))
        return !(ofs & (size - 1));
    u32 rem;
    div_u64_rem(ofs, size, &rem);
    return !rem;
}

// The largest erase block the range [start, start + size) touches.
static u32 part_erasesize(const mtd_device *parent, u64 start, u64 size) {
    if (parent->numeraseregions <= 1)
        return parent->erasesize;
    const mtd_region_desc *r = parent->region_table;
    int n = parent->numeraseregions, i = 0;
    while (i < n - 1 && r[i + 1].region_start <= start)
        i++;
    u32 largest = r[i].block_size;
    for (i++; i < n && r[i].region_start < start + size; i++)
        largest = max(largest, r[i].block_size);
    BUG_ON(largest == 0);
    return largest;
}

static void part_fill_ops(mtd_device *mtd, const mtd_device *parent, bool first) {
    mtd->read = part_read;
    mtd->write_bytes = part_write;
    mtd->erase_blocks = part_erase;
    if (parent->write_in_panic)
        mtd->write_in_panic = part_panic_write;
    if (parent->point && parent->unpoint) {
        mtd->point = part_point;
        mtd->unpoint = part_unpoint;
    }
    if (parent->map_area)
        mtd->map_area = part_map_area;
    if (parent->read_with_oob)
        mtd->read_with_oob = part_read_oob;
    if (parent->write_with_oob)
        mtd->write_with_oob = part_write_oob;
    if (parent->otp_user_read)
        mtd->otp_user_read = part_otp_user_read;
    if (parent->otp_factory_read)
        mtd->otp_factory_read = part_otp_factory_read;
    if (parent->otp_user_write)
        mtd->otp_user_write = part_otp_user_write;
    if (parent->otp_user_lock)
        mtd->otp_user_lock = part_otp_user_lock;
    if (parent->otp_user_info)
        mtd->otp_user_info = part_otp_user_info;
    if (parent->otp_factory_info)
        mtd->otp_factory_info = part_otp_factory_info;
    if (parent->write_vector)
        mtd->write_vector = part_writev;
    if (parent->lock_range)
        mtd->lock_range = part_lock;
    if (parent->unlock_range)
        mtd->unlock_range = part_unlock;
    if (parent->sync_all)
        mtd->sync_all = part_sync;
    // A chip shared by the partitions is suspended and resumed once, through
    // the first; a registered parent gets the class's hooks itself.
    if (first && !parent->devobj.class_ && parent->power_suspend && parent->power_resume) {
        mtd->power_suspend = part_suspend;
        mtd->power_resume = part_resume;
    }
    if (parent->is_bad_block)
        mtd->is_bad_block = part_block_isbad;
    if (parent->mark_bad_block)
        mtd->mark_bad_block = part_block_markbad;
}

extern "C" int add_mtd_partitions(mtd_device *parent, const mtd_partition *table, int count) {
    printk(KERN_NOTICE "Creating %d MTD partitions on \"%s\":\n", count, parent->name);
    u64 end = 0;
    for (int i = 0; i < count; i++) {
        const mtd_partition *e = &table[i];
        mtd_part_device *part = (mtd_part_device *)kzalloc(sizeof(*part), GFP_KERNEL);
        if (!part) {
            printk(KERN_ERR "memory allocation error while creating partitions for \"%s\"\n",
                   parent->name);
            del_mtd_partitions(parent);
            return -ENOMEM;
        }
        list_add(&part->list, &mtd_partitions);
        mtd_device *mtd = &part->mtd;
        mtd->type = parent->type;
        mtd->flags = parent->flags & ~e->clear_flags;
        mtd->size = e->part_size;
        mtd->writesize = parent->writesize;
        mtd->oobsize = parent->oobsize;
        mtd->oob_usable = parent->oob_usable;
        mtd->subpage_log2 = parent->subpage_log2;
        mtd->name = e->part_name;
        mtd->owner_module = parent->owner_module;
        mtd->backing = parent->backing;
        mtd->devobj.parent = parent->devobj.parent;
        part_fill_ops(mtd, parent, i == 0);
        part->parent_mtd = parent;
        part->part_start = e->part_offset;

        if (part->part_start == MTDPART_OFFSET_FOLLOW)
            part->part_start = end;
        if (part->part_start == MTDPART_OFFSET_NEXT_BLOCK) {
            part->part_start = end;
            if (!mtd_aligned(end, parent->erasesize)) {
                part->part_start = (div_u64(end, parent->erasesize) + 1) * parent->erasesize;
                printk(KERN_NOTICE "Moving partition %d: 0x%012llx -> 0x%012llx\n", i,
                       (unsigned long long)end, (unsigned long long)part->part_start);
            }
        }
        if (mtd->size == MTDPART_SIZE_REST)
            mtd->size = parent->size - part->part_start;
        printk(KERN_NOTICE "0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)part->part_start,
               (unsigned long long)(part->part_start + mtd->size), mtd->name);

        if (part->part_start >= parent->size) {
            // Still registered, so that the numbers of the others stay.
            part->part_start = 0;
            mtd->size = 0;
            printk(KERN_ERR "mtd: partition \"%s\" is out of reach -- disabled\n", mtd->name);
        } else {
            if (part->part_start + mtd->size > parent->size) {
                mtd->size = parent->size - part->part_start;
                printk(KERN_WARNING "mtd: partition \"%s\" extends beyond the end of device "
                                    "\"%s\" -- size truncated to %#llx\n",
                       mtd->name, parent->name, (unsigned long long)mtd->size);
            }
            mtd->erasesize = part_erasesize(parent, part->part_start, mtd->size);
            if (part_writable(mtd) && !mtd_aligned(part->part_start, mtd->erasesize)) {
                mtd->flags &= ~MTD_FLAG_WRITABLE;
                printk(KERN_WARNING "mtd: partition \"%s\" doesn't start on an erase block "
                                    "boundary -- force read-only\n",
                       mtd->name);
            }
            if (part_writable(mtd) && !mtd_aligned(mtd->size, mtd->erasesize)) {
                mtd->flags &= ~MTD_FLAG_WRITABLE;
                printk(KERN_WARNING "mtd: partition \"%s\" doesn't end on an erase block -- "
                                    "force read-only\n",
                       mtd->name);
            }
            mtd->oob_layout = parent->oob_layout;
            if (parent->is_bad_block)
                for (u64 ofs = 0; ofs < mtd->size; ofs += mtd->erasesize)
                    if (parent->is_bad_block(parent, ofs + part->part_start) > 0)
                        mtd->ecc_counts.bad_block_count++;
        }
        add_mtd_device(mtd);
        end = part->part_start + mtd->size;
    }
    return 0;
}
EXPORT_KSYM_GPL(add_mtd_partitions);

extern "C" int del_mtd_partitions(mtd_device *parent) {
    int ret = 0;
    mtd_part_device *part, *next;
    list_for_each_entry_safe(part, next, &mtd_partitions, list) {
        if (part->parent_mtd != parent)
            continue;
        // A partition still in use stays registered and is not freed: its
        // users hold the record.
        int err = del_mtd_device(&part->mtd);
        if (err == -EBUSY) {
            ret = err;
            continue;
        }
        list_del(&part->list);
        kfree(part);
    }
    return ret;
}
EXPORT_KSYM_GPL(del_mtd_partitions);

// Readers of partition tables, newest first.
static LIST_HEAD(part_readers);
static DEFINE_SPINLOCK(part_readers_lock);

extern "C" int register_mtd_parser(mtd_part_reader *reader) {
    spin_guard g(&part_readers_lock);
    list_add(&reader->list, &part_readers);
    return 0;
}
EXPORT_KSYM_GPL(register_mtd_parser);

extern "C" int deregister_mtd_parser(mtd_part_reader *reader) {
    spin_guard g(&part_readers_lock);
    list_del(&reader->list);
    return 0;
}
EXPORT_KSYM_GPL(deregister_mtd_parser);

// The reader of that name with a reference on its module, or null.
static mtd_part_reader *find_part_reader(const char *name) {
    spin_guard g(&part_readers_lock);
    mtd_part_reader *r;
    list_for_each_entry(r, &part_readers, list)
        if (!strcmp(r->reader_name, name))
            return try_module_get(r->owner_module) ? r : nullptr;
    return nullptr;
}

extern "C" int parse_mtd_partitions(mtd_device *parent, const char *const *names,
                                    mtd_partition **table, unsigned long origin) {
    int ret = 0;
    for (; *names; names++) {
        mtd_part_reader *r = find_part_reader(*names);
        if (!r && !request_module("%s", *names))
            r = find_part_reader(*names);
        if (!r) {
            printk(KERN_NOTICE "%s partition parsing not available\n", *names);
            continue;
        }
        ret = r->read_table(parent, table, origin);
        if (ret > 0)
            printk(KERN_NOTICE "%d %s partitions found on MTD device %s\n", ret, r->reader_name,
                   parent->name);
        module_put(r->owner_module);
        if (ret > 0)
            break;
    }
    return ret;
}
EXPORT_KSYM_GPL(parse_mtd_partitions);
