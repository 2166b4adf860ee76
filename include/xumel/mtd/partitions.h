// Flash partition tables.
#pragma once

#include <xumel/types.h>

struct mtd_oob_layout;

// One entry of a partition table; the caller keeps the table and its names.
struct mtd_partition {
    const char *part_name;
    u64 part_size;   // bytes, or MTDPART_SIZE_REST
    u64 part_offset; // bytes, or MTDPART_OFFSET_FOLLOW / MTDPART_OFFSET_NEXT_BLOCK
    u32 clear_flags; // flags of the parent this partition does not get
    const mtd_oob_layout *part_oob_layout;
};

#define MTDPART_SIZE_REST 0ull
#define MTDPART_OFFSET_FOLLOW (~0ull)
#define MTDPART_OFFSET_NEXT_BLOCK (~0ull - 1)
#define MTD_FLAG_WRITABLE 0x400
