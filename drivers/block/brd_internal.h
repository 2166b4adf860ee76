// The RAM disk's records, for its suites.
#pragma once

#include <xumel/list.h>
#include <xumel/radix-tree.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

// Declares the per-disk record and the driver's entry points, so that suites can build a unit,
// submit bios and look at its pages directly. A unit ties together its queue, disk and page tree;
// brd_unit_new fills it in and brd_unit_free releases it.
struct blkdev_queue;
struct bio;
struct block_device;
struct gendisk;
struct page;

// The flush-buffers request.
#define BRD_FLUSH_BUFFERS 0x20001261u

struct brd_unit {
    // The N in the disk's name ramN, and what brd_minor_probe matches.
    int brd_number;
    blkdev_queue *brd_queue;
    gendisk *brd_disk;
    list_head brd_list;
    spinlock_t brd_lock; // insertions into brd_pages
    radix_tree brd_pages; // page index -> page
};

extern "C" {
extern int rd_nr, rd_size, max_part;
page *brd_page_find(brd_unit *brd, u64 sector);
page *brd_page_get_or_add(brd_unit *brd, u64 sector);
void brd_release_pages(brd_unit *brd);
int brd_submit_bio(blkdev_queue *q, bio *b);
int brd_blk_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
brd_unit *brd_unit_new(int i);
void brd_unit_free(brd_unit *brd);
brd_unit *brd_unit_find(int number);
int brd_start(void);
void brd_stop(void);
}
