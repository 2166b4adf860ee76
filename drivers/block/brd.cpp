// RAM disks: ram0 to ram15 on major 1, their sectors in pages allocated on
// first write and kept in a radix tree per disk. Bios are copied in the
// submitter's context; no request queueing.
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/moduleparam.h>
#include <xumel/mutex.h>
#include <xumel/pagemap.h>
#include <xumel/radix-tree.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "brd_internal.h"

// Serves block I/O from memory, with no driver thread. brd_start works out the minors per disk,
// builds the first disks and then makes them visible; brd_minor_probe adds others when their
// minors are looked up. Each queue passes its bios straight to brd_submit_bio, which copies
// segment by segment between the bio's pages and the disk's tree. Writes add missing pages, while
// reads of missing pages give zeros and allocate nothing. Pages stay until the flush ioctl or
// brd_unit_free gives them back.
#define RAMDISK_MAJOR 1
// With 4096-byte pages this is 8. The masks below rely on it being a power of two.
#define SECTORS_PER_PAGE (PAGE_SIZE >> 9)

// 0 means 16 disks at start-up and further ones on demand; another value also limits the minors
// that can be probed.
int rd_nr;
int rd_size = 131072; // KiB
int max_part;
module_param_prefixed("brd.", rd_nr, rd_nr, int, 0);
module_param_prefixed("brd.", rd_size, rd_size, int, 0);
module_param_prefixed("brd.", max_part, max_part, int, 0);

// Log2 of the minors each disk takes, set by brd_start before any disk is built. Disk i starts at
// minor i << part_shift.
static int part_shift;
static LIST_HEAD(brd_units);
static DEFINE_MUTEX(brd_units_mutex);

static int __init ramdisk_size_option(char *str) {
    // Base 0 lets the number be decimal, 0x hexadecimal or 0 octal.
    rd_size = (int)simple_strtol(str, nullptr, 0);
    return 1;
}
__setup("ramdisk_size=", ramdisk_size_option);

extern "C" page *brd_page_find(brd_unit *brd, u64 sector) {
    // With 8 sectors to a page, sectors 16 to 23 all give index 2.
    unsigned long idx = (unsigned long)(sector / SECTORS_PER_PAGE);
    page *p = (page *)radix_tree_lookup(&brd->brd_pages, idx);
    BUG_ON(p && p->index != idx);
    return p;
}

extern "C" page *brd_page_get_or_add(brd_unit *brd, u64 sector) {
    page *p = brd_page_find(brd, sector);
    if (p)
        return p;
    // NOIO because this runs while a write is being served, and reclaim must not start more I/O
    // from here. Zeroed because the write may fill only some of the page's sectors and the others
    // must read as zeros.
    p = alloc_page(GFP_NOIO | __GFP_HIGHMEM | __GFP_ZERO);
    if (!p)
        return nullptr;
    if (radix_tree_preload(GFP_NOIO)) {
        __free_page(p);
        return nullptr;
    }
    unsigned long idx = (unsigned long)(sector / SECTORS_PER_PAGE);
    spin_lock(&brd->brd_lock);
    if (radix_tree_insert(&brd->brd_pages, idx, p)) {
        // Another writer inserted it first.
        __free_page(p);
        p = (page *)radix_tree_lookup(&brd->brd_pages, idx);
        BUG_ON(!p);
    } else {
        p->index = idx;
    }
    spin_unlock(&brd->brd_lock);
    return p;
}

#define FREE_BATCH 16

extern "C" void brd_release_pages(brd_unit *brd) {
    unsigned long pos = 0;
    page *pages[FREE_BATCH];
    unsigned n;
    do {
        n = radix_tree_gang_lookup(&brd->brd_pages, (void **)pages, pos, FREE_BATCH);
        for (unsigned i = 0; i < n; i++) {
            // The lookup returns pages without their keys, so each key is taken from the page
            // itself.
            pos = pages[i]->index;
            void *gone = radix_tree_delete(&brd->brd_pages, pos);
            BUG_ON(gone != pages[i]);
            __free_page(pages[i]);
        }
        // The next lookup starts just past the last page deleted. With pages 0 to 19, the first
        // round frees 16 and goes on from 16; the second finds 4, less than a full batch, and ends
        // the loop.
        pos++;
    } while (n == FREE_BATCH);
}

// The pages a segment of len bytes at sector spans, found or added: one,
// or two when it runs past the first page's end (pages[1] none otherwise).
static int brd_prepare_write(brd_unit *brd, u64 sector, unsigned len, page **pages) {
    // Byte offset in the page: sector 13 is the sixth of its page, 5 << 9 = 2560.
    unsigned off = (unsigned)(sector & (SECTORS_PER_PAGE - 1)) << 9;
    // Found in line: the disk page usually exists.
    pages[0] = brd_page_find(brd, sector);
    if (unlikely(!pages[0]))
        pages[0] = brd_page_get_or_add(brd, sector);
    if (!pages[0])
        return -ENOMEM;
    pages[1] = nullptr;
    if (len > PAGE_SIZE - off) {
        // The first sector of the next page: from sector 7, off is 3584, 512 bytes remain, and 7 +
        // 1 = 8. Only two pages are handled, so a segment may not be longer than a page.
        pages[1] = brd_page_get_or_add(brd, sector + ((PAGE_SIZE - off) >> 9));
        if (!pages[1])
            return -ENOMEM;
    }
    return 0;
}

// Needs the pages that brd_prepare_write filled in for the same sector and len.
static void brd_copy_to(page **pages, const u8 *src, u64 sector, unsigned len) {
    unsigned off = (unsigned)(sector & (SECTORS_PER_PAGE - 1)) << 9;
    u8 *dst = (u8 *)kmap_atomic(pages[0], km_user1);
    // Within one disk page, as a page-cache page's segment is: no test
    // after the copy.
    if (likely(!pages[1])) {
        memcpy(dst + off, src, len);
        kunmap_atomic(dst, km_user1);
        return;
    }
    unsigned first = (unsigned)PAGE_SIZE - off;
    memcpy(dst + off, src, first);
    // The slot is released before the second page is mapped, as both use km_user1; km_user0 holds
    // the caller's bio page. Unmapping takes the mapped address, not the one with off added.
    kunmap_atomic(dst, km_user1);
    dst = (u8 *)kmap_atomic(pages[1], km_user1);
    memcpy(dst, src + first, len - first);
    kunmap_atomic(dst, km_user1);
}

static __always_inline void brd_copy_piece_from(brd_unit *brd, u8 *dst, u64 sector, unsigned off, unsigned len) {
    page *p = brd_page_find(brd, sector);
    if (!p) {
        // A page never written has no entry in the tree and reads as zeros.
        memset(dst, 0, len);
        return;
    }
    u8 *src = (u8 *)kmap_atomic(p, km_user1);
    memcpy(dst, src + off, len);
    kunmap_atomic(src, km_user1);
}

static void brd_copy_from(brd_unit *brd, u8 *dst, u64 sector, unsigned len) {
    unsigned off = (unsigned)(sector & (SECTORS_PER_PAGE - 1)) << 9;
    // Within one disk page, as a page-cache page's segment is: no test
    // after the copy.
    if (likely(len <= (unsigned)PAGE_SIZE - off)) {
        brd_copy_piece_from(brd, dst, sector, off, len);
        return;
    }
    unsigned first = (unsigned)PAGE_SIZE - off;
    brd_copy_piece_from(brd, dst, sector, off, first);
    // The rest starts at offset 0 of the next page. From sector 7 with 1024 bytes, 512 come from
    // that page's end and 512 from sector 8.
    brd_copy_piece_from(brd, dst + first, sector + (first >> 9), 0, len - first);
}

extern "C" int brd_submit_bio(blkdev_queue *q, bio *b) {
    gendisk *disk = b->io_dev->bd_gendisk;
    brd_unit *brd = (brd_unit *)disk->private_data;
    u64 sector = b->io_sector;
    int err = -EIO;
    // A bio may end exactly at the capacity: on a 262144-sector disk, 4096 bytes at sector 262136
    // still pass.
    if (sector + (b->io_size >> 9) > get_capacity(disk))
        goto out;
    if (!bio_has_current(b))
        goto out;
    err = 0;
    biovec *v;
    unsigned i;
    // The direction tested once, each with a loop of its own.
    if ((b->io_rw & (IOF_WRITE | IOF_AHEAD)) == IOF_WRITE) {
        bio_for_each_segment(v, b, i) {
            unsigned len = v->bv_len;
            page *pages[2];
            // Done before the bio's page is mapped, since the allocation may sleep and nothing may
            // sleep under kmap_atomic. On failure the segments already copied stay written, and
            // the whole bio ends with the error.
            err = brd_prepare_write(brd, sector, len, pages);
            if (err)
                break;
            u8 *mem = (u8 *)kmap_atomic(v->bv_page, km_user0);
            flush_dcache_page(v->bv_page);
            brd_copy_to(pages, mem + v->bv_offset, sector, len);
            kunmap_atomic(mem, km_user0);
            sector += len >> 9;
        }
    } else {
        bio_for_each_segment(v, b, i) {
            unsigned len = v->bv_len;
            u8 *mem = (u8 *)kmap_atomic(v->bv_page, km_user0);
            brd_copy_from(brd, mem + v->bv_offset, sector, len);
            flush_dcache_page(v->bv_page);
            kunmap_atomic(mem, km_user0);
            sector += len >> 9;
        }
    }
out:
    // Every path ends the bio here, once; errors reach the submitter through it, not through the
    // return value.
    bio_endio(b, err);
    return 0;
}

extern "C" int brd_blk_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    if (cmd != BRD_FLUSH_BUFFERS)
        return -ENOTTY;
    brd_unit *brd = (brd_unit *)bdev->bd_gendisk->private_data;
    // Destroys the contents: only the one opener may ask.
    int err = -EBUSY;
    // Keeps the open count still while the contents are dropped.
    mutex_lock(&bdev->bd_mutex);
    if (bdev->bd_open_count <= 1) {
        // The cached buffers and pages go before the disk's own, so that old data is neither read
        // from the cache nor written back to the emptied disk.
        invalidate_bh_lrus();
        truncate_inode_pages(bdev->bd_host_inode->i_mapping, 0);
        brd_release_pages(brd);
        err = 0;
    }
    mutex_unlock(&bdev->bd_mutex);
    return err;
}

static const blkdev_operations brd_ops = {
    .ioctl_serialised = brd_blk_ioctl,
};

extern "C" brd_unit *brd_unit_new(int i) {
    brd_unit *brd = (brd_unit *)kzalloc(sizeof(*brd), GFP_KERNEL);
    if (!brd)
        return nullptr;
    brd->brd_number = i;
    spin_lock_init(&brd->brd_lock);
    // Insertions happen under brd_lock, a spinlock, so tree nodes must be allocated without
    // sleeping.
    INIT_RADIX_TREE(&brd->brd_pages, GFP_ATOMIC);
    INIT_LIST_HEAD(&brd->brd_list);
    brd->brd_queue = blk_alloc_queue(GFP_KERNEL);
    if (!brd->brd_queue)
        goto out_free;
    blk_queue_make_request(brd->brd_queue, brd_submit_bio);
    blk_queue_ordered(brd->brd_queue, ORD_TAG, nullptr);
    blk_queue_max_sectors(brd->brd_queue, 1024);
    // No bounce buffers: high pages are fine, as the data is reached through kmap_atomic.
    blk_queue_bounce_limit(brd->brd_queue, ~0ull);
    brd->brd_disk = alloc_disk(1 << part_shift);
    if (!brd->brd_disk)
        goto out_queue;
    {
        gendisk *disk = brd->brd_disk;
        disk->major = RAMDISK_MAJOR;
        disk->first_minor = i << part_shift;
        disk->fops = &brd_ops;
        disk->private_data = brd;
        disk->queue = brd->brd_queue;
        disk->flags |= DISK_HIDE_PARTITIONS;
        snprintf(disk->disk_name, sizeof(disk->disk_name), "ram%d", i);
        // KiB to 512-byte sectors: the default 131072 gives 262144, or 128 MiB. The cast comes
        // first so that the doubling is not done in int.
        set_capacity(disk, (u64)rd_size * 2);
    }
    return brd;
out_queue:
    blk_cleanup_queue(brd->brd_queue);
out_free:
    kfree(brd);
    return nullptr;
}

// The caller has already taken the unit off brd_units. Also used for disks that were never added,
// when brd_start gives up.
extern "C" void brd_unit_free(brd_unit *brd) {
    put_disk(brd->brd_disk);
    blk_cleanup_queue(brd->brd_queue);
    brd_release_pages(brd);
    kfree(brd);
}

static kobject *brd_minor_probe(dev_t dev, int *part, void *data) {
    int idx = (int)(MINOR(dev) >> part_shift);
    kobject *kobj = (kobject *)ERR_PTR(-ENOMEM);
    // Held from the search to the insertion, so two probes of one minor cannot both create the
    // disk.
    mutex_lock(&brd_units_mutex);
    brd_unit *brd = nullptr;
    brd_unit *u;
    list_for_each_entry(u, &brd_units, brd_list) {
        if (u->brd_number == idx) {
            brd = u;
            break;
        }
    }
    if (!brd) {
        brd = brd_unit_new(idx);
        if (brd) {
            list_add_tail(&brd->brd_list, &brd_units);
            add_disk(brd->brd_disk);
        }
    }
    // The caller gets its own reference to the disk, whether found or new.
    if (brd)
        kobj = get_disk(brd->brd_disk);
    mutex_unlock(&brd_units_mutex);
    *part = 0;
    return kobj;
}

static unsigned long brd_region_size(void) {
    // With rd_nr 4 and part_shift 2, 16 minors; with rd_nr 0, every minor of the major.
    return rd_nr ? (unsigned long)rd_nr << part_shift : 1ul << MINORBITS;
}

extern "C" int brd_start(void) {
    // max_part 15 gives shift 4, 16 minors: the whole disk and 15 partitions.
    part_shift = max_part > 0 ? fls((unsigned)max_part) : 0;
    if ((1 << part_shift) > DISK_MAX_PARTS || rd_nr > (1 << (MINORBITS - part_shift)))
        return -EINVAL;
    int nr = rd_nr ? rd_nr : 16;
    if (register_blkdev(RAMDISK_MAJOR, "ramdisk"))
        return -EIO;
    // All disks are built before one is added, so a failure only has to free them, with no
    // del_gendisk.
    for (int i = 0; i < nr; i++) {
        brd_unit *brd = brd_unit_new(i);
        if (!brd) {
            brd_unit *u, *next;
            list_for_each_entry_safe(u, next, &brd_units, brd_list) {
                list_del(&u->brd_list);
                brd_unit_free(u);
            }
            unregister_blkdev(RAMDISK_MAJOR, "ramdisk");
            return -ENOMEM;
        }
        list_add_tail(&brd->brd_list, &brd_units);
    }
    brd_unit *u;
    list_for_each_entry(u, &brd_units, brd_list)
        add_disk(u->brd_disk);
    // Comes after the first disks are listed, so a probe finds them instead of making a second
    // disk with the same number.
    blk_register_region(MKDEV(RAMDISK_MAJOR, 0), brd_region_size(), nullptr, brd_minor_probe, nullptr,
                        nullptr);
    printk(KERN_INFO "brd: module loaded\n");
    return 0;
}
device_initcall(brd_start);

extern "C" void brd_stop(void) {
    brd_unit *u, *next;
    // The safe form has read the next entry already, as brd_unit_free frees the current one.
    list_for_each_entry_safe(u, next, &brd_units, brd_list) {
        list_del(&u->brd_list);
        del_gendisk(u->brd_disk);
        brd_unit_free(u);
    }
    blk_unregister_region(MKDEV(RAMDISK_MAJOR, 0), brd_region_size());
    unregister_blkdev(RAMDISK_MAJOR, "ramdisk");
}

// The disks in number order, for the suites.
extern "C" brd_unit *brd_unit_find(int number) {
    // Released on both returns. No reference is taken, so the result is good only until the unit
    // is freed.
    mutex_guard g(&brd_units_mutex);
    brd_unit *u;
    list_for_each_entry(u, &brd_units, brd_list)
        if (u->brd_number == number)
            return u;
    return nullptr;
}
