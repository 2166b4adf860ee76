// A test disk that block-device files can open: registered in sysfs and
// in the block device-number map, with driver operations that count their
// calls and a media-change answer the suite sets, and partitions whose
// devices can be referenced.
#pragma once

#include <tests/kernel/block/block_fixture.h>

#include <xumel/blkdev.h>
#include <xumel/genhd.h>

struct bdev_disk_ops_state {
    int opens, releases, revalidates;
    int open_result;   // what the next opens answer
    int media_changed; // what media_check answers
};
extern bdev_disk_ops_state bdev_disk_ops;

// Registers a created disk for opening; 0 or an error.
int bdev_disk_attach(test_disk *d, const char *name);
int bdev_disk_add_partition(test_disk *d, int partno, u64 start, u64 nr);

struct bdev_disk_fixture {
    td_fixture f;
    bool ok;
    explicit bdev_disk_fixture(u64 sectors, const char *name = "xtbdev");
    ~bdev_disk_fixture();
    // Partition partno (1..3) of nr sectors from start; 0 or an error.
    int add_partition(int partno, u64 start, u64 nr) { return bdev_disk_add_partition(&f.d, partno, start, nr); }
    dev_t devt(int partno = 0) { return disk_devt(&f.d.disk) + (dev_t)partno; }
    gendisk *disk() { return &f.d.disk; }
};

// The disk left registered for the user programs that follow (major 240,
// minor 0, with partition 1 from sector 64 for 512 sectors when asked): 1 MB
// of memory, or the region disk of that label.
void bdev_user_disk_setup(const char *region, bool partition = true);
