// Partition tables read from crafted sectors: the master boot record with
// its extended chains (loops, junk entries, the end of the disk, FAT boot
// sectors) and the Apple map with its block sizes, each scan's message
// and the partitions it made.
#include <fs/partitions/check_internal.h>
#include <tests/kernel/framework/log_text.h>
#include <xumel/blkdev.h>
#include <xumel/byteorder.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/highmem.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

// At 512 bytes a sector this is a 2 MB medium, and the inode's size and most cases' capacity match
// it. The fixtures for the end of the disk depend on the value: one entry starts exactly at sector
// 4096 and another runs from 4000 over it.
#define PT_SECTORS 4096

// A disk without a queue over a medium in memory, read through its
// device's own page cache.
struct pt_disk {
    // Allocated and freed by the test, not by pt_open and pt_close, so one buffer serves many
    // rounds.
    u8 *medium;
    // pt_open leaves this alone, so a test that sets it must clear it again.
    bool fail_reads;
    gendisk *disk;
    inode ino;
    block_device bdev;
};

// pt_readpage is handed no pt_disk, so it finds the medium here. Only one disk can therefore be
// open at a time.
static pt_disk *pt_current;

// Fills one page of the device's cache from the medium, with zeroes past its end. With 4 KB pages,
// index 1 starts at byte 4096, which is sector 8. A failed read still returns 0, as the error
// travels in the page's flag.
static int pt_readpage(file *f, page *p) {
    u64 off = (u64)p->index << PAGE_SHIFT;
    u8 *dst = (u8 *)page_address(p);
    if (pt_current->fail_reads) {
        SetPageError(p);
    } else {
        for (u32 i = 0; i < PAGE_SIZE; i++)
            dst[i] = off + i < (u64)PT_SECTORS * 512 ? pt_current->medium[off + i] : 0;
        SetPageUptodate(p);
    }
    // The page is unlocked on both paths and only after its flag is set, since a reader sleeping
    // on the lock looks at the flag as soon as it wakes.
    unlock_page(p);
    return 0;
}

static const address_space_ops pt_aops = {.readpage = pt_readpage};
static const blkdev_operations pt_ops = {};

// Builds a gendisk and, by hand, the inode and block device a scan reads through. The medium must
// be filled in before the first read, because pages are cached from then on.
static void pt_open(pt_disk *d, const char *name, int minors, int flags, u64 capacity) {
    d->disk = alloc_disk(minors);
    BUG_ON(!d->disk);
    d->disk->major = 241;
    d->disk->flags = flags;
    d->disk->fops = &pt_ops;
    strlcpy(d->disk->disk_name, name, sizeof(d->disk->disk_name));
    // Registered empty: the suite reads the table itself.
    add_disk(d->disk);
    set_capacity(d->disk, capacity);
    inode_init_once(&d->ino);
    // The size is the medium's whatever capacity was passed, so a disk of capacity 0 still has
    // readable sectors behind it.
    d->ino.i_size = (loff_t)PT_SECTORS * 512;
    d->ino.i_blkbits = PAGE_SHIFT;
    d->ino.i_mapping = &d->ino.i_data;
    d->ino.i_data.host = &d->ino;
    d->ino.i_data.a_ops = &pt_aops;
    d->ino.i_data.backing_dev_info = &default_backing_dev_info;
    mapping_set_gfp_mask(&d->ino.i_data, GFP_USER);
    memset(&d->bdev, 0, sizeof(d->bdev));
    d->bdev.bd_devnum = disk_devt(d->disk);
    d->bdev.bd_host_inode = &d->ino;
    d->bdev.bd_whole = &d->bdev;
    d->bdev.bd_partition = &d->disk->part0;
    d->bdev.bd_gendisk = d->disk;
    pt_current = d;
}

// Undoes pt_open but keeps the medium. The cached pages go first: the next pt_open initialises the
// same inode afresh, and the next scan must see the rewritten medium.
static void pt_close(pt_disk *d) {
    truncate_inode_pages(&d->ino.i_data, 0);
    del_gendisk(d->disk);
    put_disk(d->disk);
}

// The partitions as "N:start+size " in slot order.
static const char *pt_layout(gendisk *disk, char *buf, size_t size) {
    // strlen below needs a terminated string from the start, and a disk without partitions yields
    // "".
    buf[0] = '\0';
    disk_part_cursor piter;
    disk_part_iter_init(&piter, disk, 0);
    while (disk_partition *part = disk_part_iter_next(&piter)) {
        size_t n = strlen(buf);
        // snprintf always leaves room for the terminator, so size - n never reaches 0. A partition
        // whose device has no name gets a "?", which no expected layout contains, so the layouts
        // check the naming too.
        snprintf(buf + n, size - n, "%d:%llu+%llu%s ", part->partno, (unsigned long long)part->start_sect,
                 (unsigned long long)part->nr_sects, part_to_dev(part)->kobj.name ? "" : "?");
    }
    disk_part_iter_exit(&piter);
    return buf;
}

// Fixture writers.
static void put_be32(u32 v, u8 *p) {
    // Two unaligned stores, high half first, as an entry may begin at an odd byte: the 513-byte
    // map puts one at byte 513.
    put_unaligned_be16((u16)(v >> 16), p);
    put_unaligned_be16((u16)v, p + 2);
}

// Takes its arguments in the opposite order to put_be32. Storing single bytes suits any alignment,
// which the table needs: its first start field lies at byte 454. 1024 is stored as 00 04 00 00.
static void put_le32(u8 *p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

// Writes entry i of the table in the given sector. Entry 3 ends at byte 510, right where the
// signature begins. The start is stored as given; what it is relative to depends on the entry's
// place in a chain.
static void mbr_entry_set(u8 *medium, u64 sector, int i, u8 boot, u8 type, u32 start, u32 count) {
    u8 *s = medium + sector * 512;
    u8 *e = s + 446 + i * 16;
    e[0] = boot;
    e[4] = type;
    put_le32(e + 8, start);
    put_le32(e + 12, count);
    // Each call signs the sector, so a fixture that wants a bad signature must spoil it
    // afterwards.
    s[510] = 0x55;
    s[511] = 0xAA;
}

static void apple_map(u8 *medium, u16 bsize, u32 count) {
    put_unaligned_be16(0x4552, medium);
    put_unaligned_be16(bsize, medium + 2);
}

// pos is a byte offset into the medium, while start and blocks count in the map's own block size.
// Each entry repeats the map's entry count.
static void apple_entry(u8 *medium, u64 pos, u32 count, u32 start, u32 blocks, const char *type) {
    u8 *e = medium + pos;
    put_unaligned_be16(0x504D, e);
    put_be32(count, e + 4);
    put_be32(start, e + 8);
    put_be32(blocks, e + 12);
    strlcpy((char *)e + 48, type, 32);
}

typedef void pt_fixture(u8 *m);

// A logical's start counts from the table holding it, a link's from the start of the extended area
// at 1024. So the first logical is at 1024 + 32 = 1056, the link of 300 leads to a table at 1324
// with its logical at 1356, and the link of 600 to one at 1624 with its logical at 1656.
static void fx_logicals(u8 *m) {
    mbr_entry_set(m, 0, 0, 0x80, 0x83, 64, 512);
    mbr_entry_set(m, 0, 1, 0x00, 0x05, 1024, 2048);
    mbr_entry_set(m, 1024, 0, 0, 0x83, 32, 200);
    mbr_entry_set(m, 1024, 1, 0, 0x05, 300, 300);
    mbr_entry_set(m, 1324, 0, 0, 0xFD, 32, 100);
    mbr_entry_set(m, 1324, 1, 0, 0x05, 600, 300);
    mbr_entry_set(m, 1624, 0, 0, 0x82, 32, 50);
}

// The third and fourth entries of a table must lie inside the extended
// area; the first is taken as it is.
static void fx_junk_entries(u8 *m) {
    mbr_entry_set(m, 0, 0, 0, 0x05, 1024, 1024);
    // Ends at 1056 + 1500 = 2556, beyond the extended area's end at 2048, yet is expected as
    // partition 5.
    mbr_entry_set(m, 1024, 0, 0, 0x83, 32, 1500);
    // Would run from 1224 to 5224, outside the area, so it is dropped and takes no number.
    mbr_entry_set(m, 1024, 2, 0, 0x83, 200, 4000);
    // Runs from 1124 to 1188, inside the area, and becomes partition 6.
    mbr_entry_set(m, 1024, 3, 0, 0x83, 100, 64);
}

// The link of 0 leads back to sector 1024 itself, so the same logical is found again and again
// until the numbers run out, at 15 with 16 minors.
static void fx_loop_with_data(u8 *m) {
    mbr_entry_set(m, 0, 0, 0, 0x0F, 1024, 1024);
    mbr_entry_set(m, 1024, 0, 0, 0x83, 32, 8);
    mbr_entry_set(m, 1024, 1, 0, 0x05, 0, 1024);
}

// The same loop without a logical: no partition number is ever used up, so the limit on numbers
// cannot end this scan. The extended area of one sector is shown with size 1, where longer ones
// are cut to 2.
static void fx_loop_empty(u8 *m) {
    mbr_entry_set(m, 0, 0, 0, 0x85, 1024, 1);
    mbr_entry_set(m, 1024, 1, 0, 0x05, 0, 1024);
}

// The first entry starts at the capacity and is dropped, though its name is still printed; the
// second is cut to 4096 - 4000 = 96 sectors. The last two types add a tag to the printed name.
static void fx_past_end(u8 *m) {
    mbr_entry_set(m, 0, 0, 0, 0x83, PT_SECTORS, 10);
    mbr_entry_set(m, 0, 1, 0, 0x83, 4000, 200);
    mbr_entry_set(m, 0, 2, 0, 0x54, 10, 10);
    mbr_entry_set(m, 0, 3, 0, 0x55, 20, 10);
}

// The boot byte 0x01 is neither 0x00 nor 0x80, so the entry is not taken as a partition. The three
// bytes set below are the boot sector's reserved sector count, number of FATs and media byte; only
// the media byte differs between the two cases.
static void fx_fat(u8 *m, u8 media) {
    mbr_entry_set(m, 0, 0, 0x01, 0x83, 64, 64);
    m[14] = 1;
    m[16] = 2;
    m[21] = media;
}
static void fx_fat_f8(u8 *m) { fx_fat(m, 0xF8); }
static void fx_fat_f5(u8 *m) { fx_fat(m, 0xF5); }

static void fx_no_signature(u8 *m) {
    mbr_entry_set(m, 0, 0, 0, 0x83, 64, 64);
    // Must follow mbr_entry_set, which writes the signature.
    m[511] = 0;
}

// The second and third entries are given in sectors and divided by f, so they land on the same
// sectors for 512 and 2048: with f = 4, 64 and 1000 are stored as 16 and 250. The first is stored
// in blocks as it is, so 1+63 becomes 4+252 at 2048.
static void fx_apple(u8 *m, u16 bsize, u32 count) {
    apple_map(m, bsize, count);
    u32 f = bsize / 512;
    apple_entry(m, bsize, count, 1, 63, "Apple_partition_map");
    apple_entry(m, 2 * (u64)bsize, count, 64 / f, 1000 / f, "Apple_HFS");
    apple_entry(m, 3 * (u64)bsize, count, 2000 / f, 100 / f, "XUMEL_raid");
}
static void fx_apple_512(u8 *m) { fx_apple(m, 512, 3); }
static void fx_apple_2048(u8 *m) { fx_apple(m, 2048, 3); }
// The same entries as the accepted 512-byte map; the count of 256 alone gets it refused.
static void fx_apple_256(u8 *m) { fx_apple(m, 512, 256); }
// Entries that would straddle the sector they are read from.
static void fx_apple_0(u8 *m) { fx_apple(m, 0, 3); }
static void fx_apple_513(u8 *m) {
    apple_map(m, 513, 3);
    apple_entry(m, 513, 3, 1, 63, "Apple_partition_map");
}
// The entry begins on the last byte of sector 7, so even its two-byte signature crosses into the
// next sector.
static void fx_apple_4095(u8 *m) {
    apple_map(m, 4095, 3);
    apple_entry(m, 4095, 3, 1, 63, "Apple_partition_map");
}

static void partition_tables(xtest *t) {
    static const struct {
        const char *what;
        pt_fixture *fixture;
        const char *name;
        int minors;
        // The message is looked for as a substring, so it may stop early, as the one ending in "<"
        // does.
        const char *message, *layout;
    } cases[] = {
        {"three logicals", fx_logicals, "xpt0", 16, " xpt0: p1 p2 < p5 p6 p7 >\n",
         "1:64+512 2:1024+2 5:1056+200 6:1356+100 7:1656+50 "},
        {"named without p", fx_logicals, "xpta", 16, " xpta: xpta1 xpta2 < xpta5 xpta6 xpta7 >\n",
         "1:64+512 2:1024+2 5:1056+200 6:1356+100 7:1656+50 "},
        {"four minors", fx_logicals, "xpta", 4, " xpta: xpta1 xpta2 <", "1:64+512 2:1024+2 "},
        {"junk entries", fx_junk_entries, "xpta", 16, " xpta: xpta1 < xpta5 xpta6 >\n",
         "1:1024+2 5:1056+1500 6:1124+64 "},
        {"a loop with data", fx_loop_with_data, "xpta", 16, " xpta: xpta1 < xpta5 xpta6 xpta7",
         "1:1024+2 5:1056+8 6:1056+8 7:1056+8 8:1056+8 9:1056+8 10:1056+8 11:1056+8 12:1056+8 13:1056+8 "
         "14:1056+8 15:1056+8 "},
        {"a loop, four minors", fx_loop_with_data, "xpta", 4, " xpta: xpta1 < >\n", "1:1024+2 "},
        {"an empty loop", fx_loop_empty, "xpta", 16, " xpta: xpta1 < >\n", "1:1024+1 "},
        {"past the end", fx_past_end, "xpta", 16, " xpta: xpta1 xpta2 xpta3[DM] xpta4[EZD]\n",
         "2:4000+96 3:10+10 4:20+10 "},
        {"FAT, media F8", fx_fat_f8, "xpta", 16, " xpta:\n", ""},
        {"FAT, media F5", fx_fat_f5, "xpta", 16, " xpta: unknown partition table\n", ""},
        {"no signature", fx_no_signature, "xpta", 16, " xpta: unknown partition table\n", ""},
        {"Apple, 512", fx_apple_512, "xpta", 16, " xpta: [mac] xpta1 xpta2 xpta3\n", "1:1+63 2:64+1000 3:2000+100 "},
        {"Apple, 2048", fx_apple_2048, "xpta", 16, " xpta: [mac] xpta1 xpta2 xpta3\n",
         "1:4+252 2:64+1000 3:2000+100 "},
        {"Apple, 256 entries", fx_apple_256, "xpta", 16, " xpta: unknown partition table\n", ""},
        {"Apple, block size 0", fx_apple_0, "xpta", 16, " xpta: unknown partition table\n", ""},
        {"Apple, block size 513", fx_apple_513, "xpta", 16, " xpta: unknown partition table\n", ""},
        {"Apple, block size 4095", fx_apple_4095, "xpta", 16, " xpta: unknown partition table\n", ""},
    };
    static pt_disk d;
    d.medium = (u8 *)vmalloc(PT_SECTORS * 512);
    XT_ASSERT(t, d.medium);
    for (auto &c : cases) {
        // Tables of the case before, such as those at 1024 and beyond, must not survive into this
        // one.
        memset(d.medium, 0, PT_SECTORS * 512);
        c.fixture(d.medium);
        pt_open(&d, c.name, c.minors, 0, PT_SECTORS);
        // Marked after pt_open, so only what the scan logs is searched.
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, disk_read_partition_table(d.disk, &d.bdev), 0);
        // Reported by hand to name the case; the loop goes on, so the disk is still closed.
        if (!log_contains(mark, c.message))
            xtest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.what, c.message);
        char layout[512];
        // Has to come before pt_close, which takes the partitions away.
        XT_EXPECT_STREQ(t, pt_layout(d.disk, layout, sizeof(layout)), c.layout);
        pt_close(&d);
    }
    vfree(d.medium);
}

// Runs five rounds of open, scan and close over one medium, the later ones relying on what an
// earlier round left in it.
static void partition_messages(xtest *t) {
    static pt_disk d;
    d.medium = (u8 *)vmalloc(PT_SECTORS * 512);
    XT_ASSERT(t, d.medium);
    memset(d.medium, 0, PT_SECTORS * 512);
    fx_past_end(d.medium);
    pt_open(&d, "xpta", 16, 0, PT_SECTORS);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, disk_read_partition_table(d.disk, &d.bdev), 0);
    XT_EXPECT(t, log_contains(mark, "xpta: p1 ignored, start 4096 is behind the end of the disk\n"));
    XT_EXPECT(t, log_contains(mark, "xpta: p2 size 200 exceeds device capacity, limited to end of disk\n"));
    pt_close(&d);

    // RAID members are flagged, not acted on.
    memset(d.medium, 0, PT_SECTORS * 512);
    fx_logicals(d.medium);
    pt_open(&d, "xpta", 16, 0, PT_SECTORS);
    static part_scan_state state;
    memset(&state, 0, sizeof(state));
    state.limit = 16;
    // The reader is called directly, so its raw results can be seen in state, indexed by partition
    // number. Number 6 is the logical of type 0xFD, number 5 a plain one.
    XT_EXPECT_EQ(t, part_reader_mbr(&state, &d.bdev), 1);
    XT_EXPECT_EQ(t, state.parts[6].flags, PART_FLAG_RAID);
    XT_EXPECT_EQ(t, state.parts[5].flags, 0);
    pt_close(&d);
    memset(d.medium, 0, PT_SECTORS * 512);
    fx_apple_512(d.medium);
    pt_open(&d, "xpta", 16, 0, PT_SECTORS);
    // The same static state served the previous reader, whose flags would otherwise still be
    // there.
    memset(&state, 0, sizeof(state));
    state.limit = 16;
    XT_EXPECT_EQ(t, part_reader_apple(&state, &d.bdev), 1);
    XT_EXPECT_EQ(t, state.parts[3].flags, PART_FLAG_RAID);
    XT_EXPECT_EQ(t, state.parts[2].flags, 0);
    pt_close(&d);

    // A failed read.
    pt_open(&d, "xpta", 16, 0, PT_SECTORS);
    // The medium still holds the valid Apple map and the cache is empty, so the error can only
    // come from the failed read.
    d.fail_reads = true;
    mark = log_mark();
    XT_EXPECT_EQ(t, disk_read_partition_table(d.disk, &d.bdev), -EIO);
    XT_EXPECT(t, log_contains(mark, " xpta: unable to read partition table\n"));
    d.fail_reads = false;
    pt_close(&d);

    // No capacity, no scan.
    pt_open(&d, "xpta", 16, 0, 0);
    mark = log_mark();
    XT_EXPECT_EQ(t, disk_read_partition_table(d.disk, &d.bdev), 0);
    // The valid map is still on the medium, so silence here shows that the capacity of 0 stopped
    // the scan.
    XT_EXPECT(t, !log_contains(mark, "xpta:"));
    pt_close(&d);
    vfree(d.medium);
}

XTEST_SUITE(partitions, XTEST_CASE(partition_tables), XTEST_CASE(partition_messages));
