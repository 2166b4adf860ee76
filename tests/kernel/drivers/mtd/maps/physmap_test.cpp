// The board's flash on QEMU's pflash chip: the window the board code took
// from the tree, the six partitions the driver registered over the chip,
// the running boot ROM refusing changes from the kernel, writes that reach
// the image file (checked on the host, physmap.flash), and the driver
// unbound and bound again, with a device of defaults in between.
#include <drivers/mtd/chips/cfi_intel_internal.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/mtd/partitions.h>
#include <xumel/mtd/physmap.h>
#include <xumel/platform_device.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <drivers/base/base_internal.h>
#include <arch/powerpc/platforms/85xx/mpc85xx_ads_internal.h>
#include <drivers/mtd/maps/physmap_internal.h>

extern "C" void board_flash_set_vpp(flash_map *map, int on);

static const struct {
    const char *name;
    u64 start, size;
    bool writable;
} board_parts[] = {
    { "Crashdump", 0, 0xa00000, true },          { "VEDL Data", 0xa00000, 0x200000, true },
    { "NVRAM Backup", 0xc00000, 0x20000, true },  { "Upgrade Boot Rom", 0xc20000, 0x1e0000, true },
    { "NVRAM", 0xe00000, 0x20000, true },         { "Running Boot Rom", 0xe20000, 0x1e0000, false },
};

static void physmap_window_from_tree(xtest *t) {
    XT_EXPECT_EQ(t, physmap_flash_resource.start, 0xf00000000ull);
    XT_EXPECT_EQ(t, physmap_flash_resource.end, 0xf00ffffffull);
    XT_EXPECT_EQ(t, physmap_flash_data.bank_width, 2u);
    XT_EXPECT(t, physmap_flash_data.vpp_switch == board_flash_set_vpp);
    XT_EXPECT_EQ(t, physmap_flash_data.part_count, 6u);
}

static void physmap_board_partitions(xtest *t) {
    for (int i = 0; i < 6; i++) {
        mtd_device *mtd = mtd_table[i];
        XT_ASSERT(t, mtd);
        mtd_part_device *part = container_of(mtd, mtd_part_device, mtd);
        XT_EXPECT_STREQ(t, mtd->name, board_parts[i].name);
        XT_EXPECT_EQ(t, part->part_start, board_parts[i].start);
        XT_EXPECT_EQ(t, mtd->size, board_parts[i].size);
        XT_EXPECT_EQ(t, mtd->erasesize, 0x10000u);
        XT_EXPECT_EQ(t, (bool)(mtd->flags & MTD_FLAG_WRITABLE), board_parts[i].writable);
        XT_EXPECT(t, mtd->flags & MTD_FLAG_BIT_WRITABLE);
        XT_EXPECT(t, mtd->devobj.parent == &physmap_flash_device.dev);
        XT_EXPECT(t, !mtd->owner_module);
    }
    XT_EXPECT(t, !mtd_table[6]);
    mtd_device *chip = container_of(mtd_table[0], mtd_part_device, mtd)->parent_mtd;
    flash_map *map = (flash_map *)chip->driver_priv;
    XT_EXPECT_STREQ(t, map->map_name, "physmap-flash.0");
    XT_EXPECT_EQ(t, map->phys_base, 0xf00000000ull);
    XT_EXPECT_EQ(t, map->map_size, 0x1000000u);
    XT_EXPECT(t, map->virt_base && !map->bus);
    XT_EXPECT(t, chip->write_bytes == intel_write_via_buffer);
    XT_EXPECT_EQ(t, chip->size, 0x1000000ull);
    XT_EXPECT_EQ(t, map->chip_info->chip_count, 1);
    XT_EXPECT_EQ(t, map->chip_info->chip_span_log2, 24u);
    // The parent is not registered itself.
    XT_EXPECT(t, !chip->devobj.class_);
}

static void physmap_boot_rom_read_only(xtest *t) {
    mtd_device *rom = get_mtd_device(nullptr, 5);
    XT_ASSERT(t, !IS_ERR(rom));
    u8 buf[16];
    size_t n;
    XT_EXPECT_EQ(t, rom->write_bytes(rom, 0, 16, &n, buf), -EROFS);
    erase_info req = {};
    req.target = rom;
    req.erase_len = 0x10000;
    XT_EXPECT_EQ(t, rom->erase_blocks(rom, &req), -EROFS);
    XT_EXPECT_EQ(t, rom->read(rom, 0x1dfff0, 32, &n, buf), 0);
    XT_EXPECT_EQ(t, n, 16u);
    // The seed's pattern (tools/flash_image.py) at the window's last byte.
    u32 last = 0x1dffff;
    XT_EXPECT_EQ(t, buf[15], (u8)(last + (last >> 8) * 13 + 5));
    put_mtd_device(rom);
}

// Erases the 64 KiB block of mtd at start.
static int physmap_erase(mtd_device *mtd, u32 start) {
    erase_info req = {};
    req.target = mtd;
    req.erase_start = start;
    req.erase_len = 0x10000;
    int err = mtd->erase_blocks(mtd, &req);
    return err ? err : req.erase_state == MTD_ERASE_DONE ? 0 : -EIO;
}

// What the host finds in the image afterwards: a block of mtd3 erased and
// written with a vector, a byte of mtd4 at an odd offset.
static void physmap_kernel_writes(xtest *t) {
    mtd_device *mtd = get_mtd_device(nullptr, 3);
    XT_ASSERT(t, !IS_ERR(mtd));
    XT_EXPECT_EQ(t, physmap_erase(mtd, 0x10000), 0);
    static const char a[] = "flash ", b[] = "stack";
    kvec v[] = { { (void *)a, 6 }, { (void *)b, 5 } };
    size_t n;
    XT_EXPECT_EQ(t, mtd->write_vector(mtd, v, 2, 0x10001, &n), 0);
    XT_EXPECT_EQ(t, n, 11u);
    char back[12] = {};
    XT_EXPECT_EQ(t, mtd->read(mtd, 0x10001, 11, &n, (u8 *)back), 0);
    XT_EXPECT_STREQ(t, back, "flash stack");
    put_mtd_device(mtd);
    mtd = get_mtd_device(nullptr, 4);
    XT_ASSERT(t, !IS_ERR(mtd));
    XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 0x333, 1, &n, (const u8 *)"\x42"), 0);
    put_mtd_device(mtd);
}

// Vector writes from a bus word's start, each read back: vectors of odd
// lengths share the bus words at their joins, an empty vector is skipped,
// an odd total leaves the byte after it erased, and the sources need no
// alignment, in short runs and in long ones, inside a 2 KiB write buffer
// and over its end into the next, as a buffer's bytes cross it too. The
// block is erased again afterwards.
static void physmap_vector_joins(xtest *t) {
    alignas(4) static u8 src[160];
    for (u32 i = 0; i < sizeof(src); i++)
        src[i] = (u8)(i * 7 + 1);
    static const struct {
        u32 ofs;
        u8 lens[4]; // from src, one after another; 0 ends
        u8 skip;    // bytes of src left out before the first vector
        u8 empty;   // an empty vector after the first
    } cases[] = {
        { 0x000, { 1, 2, 3 }, 0, 1 },   // joins at odd byte counts
        { 0x010, { 3 }, 0, 0 },         // odd total: the next byte stays 0xff
        { 0x020, { 10 }, 2, 0 },        // a source on a half word
        { 0x040, { 140 }, 1, 0 },       // a long run from an odd source
        { 0x100, { 1, 139 }, 0, 0 },    // a long run after a join
        { 0x200, { 40, 5 }, 0, 0 },     // a node's header and name
        { 0x300, { 5 }, 0, 1 },         // an odd vector, then an empty one
        { 0x7f0, { 40, 5 }, 0, 0 },     // a header and name over a buffer's end
        { 0xffa, { 3, 60 }, 0, 0 },     // a join before the end, an odd total
        { 0x17fe, { 140 }, 1, 0 },      // a long run past the end, odd source
        { 0x1ff8, { 8, 30 }, 0, 0 },    // the first vector ends at the end
        { 0x27fc, { 1, 2, 3 }, 0, 1 },  // four vectors over the end
    };
    mtd_device *mtd = get_mtd_device(nullptr, 3);
    XT_ASSERT(t, !IS_ERR(mtd));
    XT_ASSERT(t, physmap_erase(mtd, 0x20000) == 0);
    for (const auto &c : cases) {
        kvec v[5];
        unsigned long count = 0;
        u32 at = c.skip, total = 0;
        for (int i = 0; i < 4 && c.lens[i]; i++) {
            v[count++] = { src + at, c.lens[i] };
            at += c.lens[i];
            total += c.lens[i];
            if (i == 0 && c.empty)
                v[count++] = { src, 0 };
        }
        size_t n = 0;
        XT_EXPECT_EQ(t, mtd->write_vector(mtd, v, count, 0x20000 + c.ofs, &n), 0);
        XT_EXPECT_EQ(t, n, (size_t)total);
        u8 back[162];
        XT_EXPECT_EQ(t, mtd->read(mtd, 0x20000 + c.ofs, total + 1, &n, back), 0);
        XT_EXPECT(t, !memcmp(back, src + c.skip, total));
        XT_EXPECT_EQ(t, back[total], 0xff);
    }
    // A buffer of bytes over a write buffer's end: a node header's 12, a
    // long run.
    static const struct {
        u32 ofs, len;
    } bytes[] = { { 0x37f8, 12 }, { 0x3ffa, 140 } };
    for (const auto &c : bytes) {
        size_t n = 0;
        XT_EXPECT_EQ(t, mtd->write_bytes(mtd, 0x20000 + c.ofs, c.len, &n, src), 0);
        XT_EXPECT_EQ(t, n, (size_t)c.len);
        u8 back[162];
        XT_EXPECT_EQ(t, mtd->read(mtd, 0x20000 + c.ofs, c.len + 1, &n, back), 0);
        XT_EXPECT(t, !memcmp(back, src, c.len));
        XT_EXPECT_EQ(t, back[c.len], 0xff);
    }
    // Every length below 64 bus words from a word-aligned source, one after
    // another: a run of stores entered at each of its places.
    for (u32 len = 1, at = 0x5000; len < 128; at += (len + 3) & ~1u, len++) {
        kvec v = { src, len };
        size_t n = 0;
        XT_EXPECT_EQ(t, mtd->write_vector(mtd, &v, 1, 0x20000 + at, &n), 0);
        XT_EXPECT_EQ(t, n, (size_t)len);
        u8 back[162];
        XT_EXPECT_EQ(t, mtd->read(mtd, 0x20000 + at, len + 1, &n, back), 0);
        XT_EXPECT(t, !memcmp(back, src, len));
        XT_EXPECT_EQ(t, back[len], 0xff);
    }
    XT_EXPECT_EQ(t, physmap_erase(mtd, 0x20000), 0);
    put_mtd_device(mtd);
}

static void physmap_release(device *dev) {}

// Unbound, the board's device leaves the table empty; a device with the
// defaults' data on the same window registers the chip whole; bound again,
// the board's partitions are back.
static void physmap_rebind(xtest *t) {
    device_release_driver(&physmap_flash_device.dev);
    for (int i = 0; i < 6; i++)
        XT_EXPECT(t, !mtd_table[i]);

    physmap_board_data data = { .bank_width = 2 };
    resource res = physmap_flash_resource;
    res.parent = res.sibling = res.child = nullptr;
    platform_device pdev = {};
    pdev.name = "physmap-flash";
    pdev.id = 9;
    pdev.num_resources = 1;
    pdev.resource = &res;
    device_initialize(&pdev.dev);
    pdev.dev.platform_data = &data;
    pdev.dev.release = physmap_release;
    dev_set_name(&pdev.dev, "physmap-flash.9");
    XT_ASSERT(t, device_add(&pdev.dev) == 0);
    XT_EXPECT_EQ(t, physmap_probe(&pdev), 0);
    XT_ASSERT(t, mtd_table[0]);
    XT_EXPECT_STREQ(t, mtd_table[0]->name, "physmap-flash.9");
    XT_EXPECT_EQ(t, mtd_table[0]->size, 0x1000000ull);
    XT_EXPECT(t, !mtd_table[1]);
    XT_EXPECT_EQ(t, physmap_remove(&pdev), 0);
    XT_EXPECT(t, !mtd_table[0]);
    devres_release_everything(&pdev.dev);
    device_del(&pdev.dev);
    put_device(&pdev.dev);

    XT_EXPECT_EQ(t, device_attach(&physmap_flash_device.dev), 1);
    for (int i = 0; i < 6; i++) {
        XT_ASSERT(t, mtd_table[i]);
        XT_EXPECT_STREQ(t, mtd_table[i]->name, board_parts[i].name);
    }
}

XTEST_SUITE(physmap, XTEST_CASE(physmap_window_from_tree), XTEST_CASE(physmap_board_partitions),
            XTEST_CASE(physmap_boot_rom_read_only), XTEST_CASE(physmap_kernel_writes),
            XTEST_CASE(physmap_vector_joins), XTEST_CASE(physmap_rebind));
