// The PC master boot record with extended partition chains.
#include <xumel/blkdev.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "check_internal.h"

// Reads a PC master boot record and records its four primary entries as partitions 1 to 4, then
// follows extended entries to number logical partitions from 5. part_reader_mbr first rules out
// sectors that carry the boot signature but hold no table, such as a FAT boot sector. state->next
// carries the logical number through all chains of the disk, and block counts are scaled to
// 512-byte sectors before they are recorded.
enum : u8 {
    MBR_EXTENDED = 0x05,
    MBR_EXTENDED_LBA = 0x0F,
    MBR_EXTENDED_85 = 0x85,
    MBR_SWAP = 0x82,
    MBR_DATA = 0x83,
    MBR_VOLUME_MANAGER = 0x8E,
    MBR_RAID_MEMBER = 0xFD,
    MBR_DM6_AUX1 = 0x54,
    MBR_EZD = 0x55,
};

#define MBR_TABLE 446
#define MBR_ENTRY_SIZE 16

// start has no fixed origin: it counts from the disk's beginning in the boot record, from the
// current table for a logical partition, and from the first extended sector for a link.
struct mbr_entry {
    u8 boot_ind;
    u8 type;
    u32 start; // logical blocks
    u32 count;
};

// Built byte by byte because the fields lie at unaligned addresses, and so that the host's byte
// order does not matter.
static inline u32 le32_at(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Entry 0 starts at byte 446 and entry 3 ends at 509, just before the signature.
static mbr_entry mbr_entry_at(const u8 *sector, int i) {
    const u8 *e = sector + MBR_TABLE + i * MBR_ENTRY_SIZE;
    return mbr_entry{e[0], e[4], le32_at(e + 8), le32_at(e + 12)};
}

static inline bool mbr_signed(const u8 *sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

static inline bool mbr_extended(u8 type) {
    return type == MBR_EXTENDED || type == MBR_EXTENDED_LBA || type == MBR_EXTENDED_85;
}

// Table entries count in logical blocks.
static u64 mbr_block_factor(block_device *bdev) {
    // 4096-byte blocks give 8, 512-byte blocks give 1; without a queue or a size the factor is 1.
    blkdev_queue *q = bdev_get_queue(bdev);
    unsigned size = q ? queue_logical_block_size(q) : 0;
    return size ? size / 512 : 1;
}

// Each table describes data partitions and a link to the next table. With first 1000 and factor 1,
// data at 63 starts at 1063; a link of 1100 moves to the table at 2100, whose data at 63 starts at
// 2163. A bad sector or missing signature ends the chain and keeps what was found.
static void mbr_extended_chain(part_scan_state *state, block_device *bdev, u64 first, u64 total, u64 f) {
    u64 cur = first, room = total;
    sector_handle h = {};
    int k = 1; // tables read since the last data partition
    for (;;) {
        // Logical numbers start at 5, which may be past a small limit.
        if (state->next >= state->limit)
            return;
        const u8 *data = read_dev_sector(bdev, cur, &h);
        if (!data)
            return;
        if (!mbr_signed(data))
            break;
        for (int i = 0; i < 4; i++) {
            mbr_entry e = mbr_entry_at(data, i);
            if (!e.count || mbr_extended(e.type))
                continue;
            // Entries 2 and 3 must fit both the room the link gave this table and the whole
            // extended area; the first two are taken as they are.
            u64 offs = e.start * f, size = e.count * f, sector = cur + offs;
            // The third and fourth entries are often junk.
            if (i >= 2 && (offs + size > room || sector < first || sector + size > first + total))
                continue;
            put_partition(state, state->next, sector, size);
            if (e.type == MBR_RAID_MEMBER)
                state->parts[state->next].flags = PART_FLAG_RAID;
            k = 0;
            if (++state->next >= state->limit)
                goto done;
        }
        {
            int i;
            mbr_entry link = {};
            for (i = 0; i < 4; i++) {
                link = mbr_entry_at(data, i);
                if (link.count && mbr_extended(link.type))
                    break;
            }
            if (i == 4)
                break;
            // Links count from the first extended sector.
            cur = first + link.start * f;
            room = link.count * f;
        }
        put_dev_sector(h);
        h.v = nullptr;
        // Ends a ring of links after 100 tables in a row without data. A ring that does contain
        // data ends at the limit, since each partition raises next.
        if (++k > 100)
            return;
    }
done:
    put_dev_sector(h);
}

// A FAT boot sector: reserved sectors, FATs and a media descriptor.
static bool fat_boot_sector(const u8 *s) {
    return (s[14] | s[15]) && s[16] && (s[21] == 0xF0 || s[21] >= 0xF8);
}

// A disk another volume manager labelled: its mark in the first bytes and
// "_LVM" at the start of sector 7.
static bool foreign_volume_label(block_device *bdev, const u8 *s) {
    static const u8 mark[4] = {0xC9, 0xC2, 0xD4, 0xC1};
    if (memcmp(s, mark, 4))
        return false;
    // A familiar type in any slot outweighs the mark, and the sector is then read as an ordinary
    // table.
    for (int i = 0; i < 4; i++) {
        u8 type = mbr_entry_at(s, i).type;
        if (type == MBR_SWAP || type == MBR_DATA || type == MBR_VOLUME_MANAGER || type == MBR_RAID_MEMBER ||
            mbr_extended(type))
            return false;
    }
    sector_handle h;
    const u8 *d = read_dev_sector(bdev, 7, &h);
    if (!d)
        return false;
    bool lvm = !memcmp(d, "_LVM", 4);
    put_dev_sector(h);
    return lvm;
}

extern "C" int part_reader_mbr(part_scan_state *state, block_device *bdev) {
    sector_handle h;
    const u8 *data = read_dev_sector(bdev, 0, &h);
    if (!data)
        return -1;
    int ret = 0;
    if (!mbr_signed(data))
        goto out;
    if (foreign_volume_label(bdev, data)) {
        printk(KERN_CONT " [AIX]");
        goto out;
    }
    // A valid entry has 0 or 0x80 here. Anything else means these bytes are not a table, and
    // returning 0 lets the next reader try; a FAT boot sector returns 1 with no partitions, which
    // ends the search.
    for (int i = 0; i < 4; i++) {
        u8 ind = mbr_entry_at(data, i).boot_ind;
        if (ind == 0 || ind == 0x80)
            continue;
        // A FAT file system without a table, or no table at all.
        if (i == 0 && fat_boot_sector(data)) {
            printk(KERN_CONT "\n");
            ret = 1;
        }
        goto out;
    }
    {
        u64 f = mbr_block_factor(bdev);
        state->next = 5;
        for (int i = 0; i < 4; i++) {
            mbr_entry e = mbr_entry_at(data, i);
            if (!e.count)
                continue;
            // Empty entries keep their number: if entry 2 is unused, entry 3 is still partition 3.
            int slot = i + 1;
            u64 start = e.start * f, size = e.count * f;
            // The recorded size is 2 sectors for 512-byte blocks and 8 for 4096-byte ones, or less
            // if the entry is smaller. The chain still gets the full size.
            if (mbr_extended(e.type)) {
                // Room for a boot loader, not the whole extended area.
                put_partition(state, slot, start, min(size, max<u64>(f, 2)));
                printk(KERN_CONT " <");
                mbr_extended_chain(state, bdev, start, size, f);
                printk(KERN_CONT " >");
                continue;
            }
            put_partition(state, slot, start, size);
            if (e.type == MBR_RAID_MEMBER)
                state->parts[slot].flags = PART_FLAG_RAID;
            if (e.type == MBR_DM6_AUX1)
                printk(KERN_CONT "[DM]");
            if (e.type == MBR_EZD)
                printk(KERN_CONT "[EZD]");
        }
        printk(KERN_CONT "\n");
        ret = 1;
    }
out:
    // data points into this page, so it is held until the table has been read to the end.
    put_dev_sector(h);
    return ret;
}
