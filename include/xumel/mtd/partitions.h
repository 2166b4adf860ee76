// Flash partitions (drivers/mtd/mtdpart.cpp): a table of entries turned into
// one MTD device per entry over a parent device, and the registry of
// readers of partition tables kept on the flash itself.
#pragma once

#include <xumel/list.h>
#include <xumel/mtd/mtd.h>
#include <xumel/types.h>

// One entry of a partition table; the caller keeps the table and its names.
struct mtd_partition {
    const char *part_name;
    u64 part_size;   // bytes, or MTDPART_SIZE_REST
    u64 part_offset; // bytes, or MTDPART_OFFSET_FOLLOW / MTDPART_OFFSET_NEXT_BLOCK
    u32 clear_flags; // flags of the parent this partition does not get
    const mtd_oob_layout *part_oob_layout; // not used: a partition takes its parent's
};

#define MTDPART_SIZE_REST 0ull
#define MTDPART_OFFSET_FOLLOW (~0ull)
#define MTDPART_OFFSET_NEXT_BLOCK (~0ull - 1)

// The device of one partition; it is itself an mtd_device.
struct mtd_part_device {
    mtd_device mtd;
    mtd_device *parent_mtd;
    u64 part_start;
    list_head list; // in the list of every partition, newest first
};

// A reader of partition tables.
struct mtd_part_reader {
    list_head list;
    module *owner_module;
    const char *reader_name;
    // Entries found into a fresh array at *table, 0 for none, or an error.
    int (*read_table)(mtd_device *parent, mtd_partition **table, unsigned long origin);
};

extern "C" {
// 0, or -ENOMEM (every partition of the parent made so far removed again).
int add_mtd_partitions(mtd_device *parent, const mtd_partition *table, int count);
// 0, or -EBUSY when a partition still in use stays registered.
int del_mtd_partitions(mtd_device *parent);
// The device that the reads and writes of mtd reach and the offset of mtd
// on it (*start), for a user that keeps its accesses inside mtd: through
// each writable partition over a bit-writable parent, whose read and write
// only add the partition's start (nothing to refuse, no ECC counts to carry
// up); mtd itself, at 0, when it is no such partition.
mtd_device *mtd_part_window(mtd_device *mtd, u64 *start);
int register_mtd_parser(mtd_part_reader *reader);
int deregister_mtd_parser(mtd_part_reader *reader);
// The count found by the first reader of the names (a list ending with
// null) that finds any; else the last reader's result, or 0.
int parse_mtd_partitions(mtd_device *parent, const char *const *names, mtd_partition **table,
                         unsigned long origin);
}
