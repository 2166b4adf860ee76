// The Apple partition map.
#include <xumel/blkdev.h>
#include <xumel/byteorder.h>
#include <xumel/ctype.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "check_internal.h"

// Reads an Apple partition map: the block size comes from sector 0, the entry count from the first
// map entry, and each entry then becomes the partition of its own number. Each sector is released
// before the next is read, so values needed later are copied out first.
#define APPLE_DRIVER_MAGIC 0x4552
#define APPLE_PARTITION_MAGIC 0x504D

// The map entry at a byte position of the device.
static const u8 *apple_entry(block_device *bdev, u64 pos, sector_handle *h) {
    const u8 *data = read_dev_sector(bdev, pos >> 9, h);
    return data ? data + (pos & 511) : nullptr;
}

static bool apple_raid_type(const u8 *type) {
    static const char raid[] = "Xumel_RAID";
    for (int i = 0; i < 10; i++)
        if (tolower(type[i]) != tolower(raid[i]))
            return false;
    return true;
}

extern "C" int part_reader_apple(part_scan_state *state, block_device *bdev) {
    sector_handle h;
    const u8 *md = read_dev_sector(bdev, 0, &h);
    if (!md)
        return -1;
    if (get_unaligned_be16(md) != APPLE_DRIVER_MAGIC) {
        put_dev_sector(h);
        return 0;
    }
    // With 2048-byte blocks, entry 1 is at sector 4 and entry 2 at sector 8, and starts and sizes
    // are multiplied by 4.
    u32 bsize = get_unaligned_be16(md + 2);
    put_dev_sector(h);
    // Entries of any other size would straddle the sector they are read from.
    if (!bsize || bsize % 512)
        return 0;

    const u8 *e = apple_entry(bdev, bsize, &h);
    if (!e)
        return -1;
    u32 count = get_unaligned_be32(e + 4);
    bool map = get_unaligned_be16(e) == APPLE_PARTITION_MAGIC && count <= 255;
    put_dev_sector(h);
    if (!map)
        return 0;

    printk(KERN_CONT " [mac]");
    u32 factor = bsize / 512;
    for (u32 slot = 1; slot <= count; slot++) {
        e = apple_entry(bdev, (u64)slot * bsize, &h);
        if (!e)
            return -1;
        // A missing signature ends the map early but keeps the entries before it; a failed read
        // gives up the whole scan.
        if (get_unaligned_be16(e) != APPLE_PARTITION_MAGIC) {
            put_dev_sector(h);
            break;
        }
        put_partition(state, (int)slot, (u32)(get_unaligned_be32(e + 8) * factor),
                      (u32)(get_unaligned_be32(e + 12) * factor));
        if (apple_raid_type(e + 48))
            state->parts[slot].flags |= PART_FLAG_RAID;
        put_dev_sector(h);
    }
    printk(KERN_CONT "\n");
    return 1;
}
