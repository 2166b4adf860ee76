// Partition-table readers and the state of one scan.
#pragma once

#include <xumel/genhd.h>
#include <xumel/types.h>

struct page;

struct part_scan_slot {
    u64 from;
    u64 size;
    int flags;
};

struct part_scan_state {
    char name[BDEVNAME_SIZE]; // the disk's name, or "p" when it ends in a digit
    part_scan_slot parts[DISK_MAX_PARTS];
    int next; // the number of the next logical partition
    int limit;
};

// A sector read through the device's page cache: its page.
struct sector_handle {
    page *v;
};

extern "C" {
// The 512 bytes of the sector, or null (the handle cleared).
unsigned char *read_dev_sector(block_device *bdev, u64 sector, sector_handle *h);
// 1 when recognised, 0 when not, negative when a read failed.
int part_reader_mbr(part_scan_state *state, block_device *bdev);
int part_reader_apple(part_scan_state *state, block_device *bdev);
// Reads the table of a disk whose partitions are all deleted and makes its
// partitions: steps shared by every rescan. 0 or -EIO.
int disk_read_partition_table(gendisk *disk, block_device *bdev);
}

void put_dev_sector(sector_handle h);

// Records slot n (below the limit) and names it in the scan's message.
void put_partition(part_scan_state *state, int n, u64 from, u64 size);
