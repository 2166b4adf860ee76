// The cost of finding a sector's partition, which every request's
// statistics pay: a disk of 15 partitions whose last hit is the first one,
// asked for a sector of the fifteenth, so that the lookup tests the hint
// and then every slot.
//
// Floor 276: the disk's table loaded (1); its last hit loaded and tested
// for null (3) and its range tested (11: start and count loaded 4, the
// sector's offset from the start in 64 bits 2, the offset compared with the
// count in 64 bits 5); the table's length loaded and the index set (2); each
// of the 15 slots loaded and tested for null 3 and its range tested as above
// 11, and but for the last the index stepped, bounded and branched on 3
// (15 x 14 + 14 x 3 = 252); the hit stored as the last one (1); the
// time-base reads (6).
#include <tests/kernel/framework/log_text.h>
#include <xumel/genhd.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <asm/time.h>

#define LOOKUPS 2000

static const blkdev_operations bench_ops = {};

static void map_sector_bench(xtest *t) {
    int major = register_blkdev(0, "xtbench");
    XT_ASSERT(t, major > 0);
    gendisk *disk = alloc_disk(16);
    XT_ASSERT(t, disk);
    disk->major = major;
    disk->fops = &bench_ops;
    strlcpy(disk->disk_name, "xtbench", sizeof(disk->disk_name));
    add_disk(disk);
    set_capacity(disk, 2000);
    disk_partition *first = nullptr;
    for (int i = 1; i <= 15; i++) {
        disk_partition *p = disk_partition_add(disk, i, (u64)i * 100, 100, 0);
        XT_ASSERT(t, !IS_ERR(p));
        if (i == 1)
            first = p;
    }
    disk_part_table *ptbl = disk->part_tbl;
    u64 ticks = 0;
    int found = 0;
    for (int i = 0; i < LOOKUPS + 8; i++) {
        ptbl->last_lookup = first;
        rcu_read_lock();
        u64 t0 = get_tb();
        disk_partition *p = disk_map_sector_rcu(disk, 1550);
        u64 t1 = get_tb();
        rcu_read_unlock();
        found += p->partno == 15;
        if (i >= 8)
            ticks += t1 - t0;
    }
    XT_EXPECT_EQ(t, found, LOOKUPS + 8);
    xtest_bench("sector to partition, 15 partitions, last hit missed", ticks, LOOKUPS, 276);
    del_gendisk(disk);
    put_disk(disk);
    unregister_blkdev((unsigned)major, "xtbench");
}

XTEST_SUITE(genhd_bench, XTEST_CASE(map_sector_bench));
