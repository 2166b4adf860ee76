// Flash maps (drivers/mtd/chips/chipreg.cpp): a window of physical memory
// with flash chips behind it, the bus accesses the chip drivers make to it,
// and the registry of chip drivers that probe a map.
#pragma once

#include <asm/io.h>
#include <xumel/bug.h>
#include <xumel/compiler.h>
#include <xumel/list.h>
#include <xumel/string.h>
#include <xumel/types.h>

struct flash_map;
struct cfi_bank_info;
struct chip_driver_entry;
struct module;
struct mtd_device;

// One bus access: bank_width bytes, the lowest address in the most
// significant byte.
typedef u32 map_word;

// The bus of a modelled chip, in place of the window's loads and stores.
struct flash_bus_ops {
    map_word (*read)(flash_map *map, unsigned long ofs);
    void (*write)(flash_map *map, map_word val, unsigned long ofs);
    void (*copy_from)(flash_map *map, void *to, unsigned long from, size_t len);
};

struct flash_map {
    const char *map_name;
    u32 map_size;
    u64 phys_base;
    void *virt_base;
    void *cached_base; // bulk reads copy from here when set
    int bank_width;    // 1, 2 or 4
    // Set before the probe: the command set works out its forms from it.
    void (*inval_cache_hook)(flash_map *map, unsigned long ofs, size_t len);
    // 1 before every program, erase and lock; 0 when a slot goes idle.
    void (*vpp_switch)(flash_map *map, int on);
    u32 fldrv_word; // other command sets only
    u32 map_priv[2];
    cfi_bank_info *chip_info;
    chip_driver_entry *chip_driver;
    const flash_bus_ops *bus; // a model's bus, or null for the window
};

// A map's access set-up held in registers through a run of accesses: each
// access's barrier would otherwise have the record's fields loaded again.
struct map_io {
    flash_map *map;
    const flash_bus_ops *bus;
    volatile u8 *virt;
    int width;
};

static inline map_io map_io_of(flash_map *map) {
    return {map, map->bus, (volatile u8 *)map->virt_base, map->bank_width};
}

static inline map_word map_io_read(const map_io &io, unsigned long ofs) {
    if (unlikely(io.bus))
        return io.bus->read(io.map, ofs);
    volatile u8 *a = io.virt + ofs;
    switch (io.width) {
    case 1:
        return in_8(a);
    case 2:
        return in_be16((const volatile u16 *)a);
    case 4:
        return in_be32((const volatile u32 *)a);
    }
    BUG();
}

// A store after its barrier; fence: and one after it too.
__attribute__((always_inline)) static inline void map_io_put(const map_io &io, map_word val,
                                                             unsigned long ofs, bool fence) {
    if (unlikely(io.bus)) {
        io.bus->write(io.map, val, ofs);
        return;
    }
    volatile u8 *a = io.virt + ofs;
    switch (io.width) {
    case 1:
        out_8(a, (u8)val);
        break;
    case 2:
        out_be16((volatile u16 *)a, (u16)val);
        break;
    case 4:
        out_be32((volatile u32 *)a, val);
        break;
    default:
        BUG();
    }
    if (fence)
        asm volatile("sync" ::: "memory");
}

static inline void map_io_write(const map_io &io, map_word val, unsigned long ofs) {
    map_io_put(io, val, ofs, true);
}

// The store with no barrier after it, for a store the next bus access
// follows: that access's own leading barrier orders the two.
static inline void map_io_store(const map_io &io, map_word val, unsigned long ofs) {
    map_io_put(io, val, ofs, false);
}

static inline map_word map_read(flash_map *map, unsigned long ofs) {
    return map_io_read(map_io_of(map), ofs);
}

static inline void map_write(flash_map *map, map_word val, unsigned long ofs) {
    map_io_write(map_io_of(map), val, ofs);
}

extern "C" {
// A copy from the window of chips in array mode: their bytes stay as they
// are while the caller holds the chip, so the loads need no barrier between
// them (chipreg.cpp).
void map_window_copy(void *to, const volatile void *from, size_t len);
// Bus words of a buffer load, from src (each word's lowest address in its
// most significant byte) to consecutive words from ofs: stores the chip
// takes in order, one barrier after the last.
void map_write_words(flash_map *map, unsigned long ofs, const u8 *src, size_t words);
}

// map_copy_from for a map known to have no modelled bus. Each way begins
// with a barrier, so that a command stored just before (map_io_store) has
// reached the chips.
static inline void map_copy_from_window(flash_map *map, void *to, unsigned long from, size_t len) {
    if (map->cached_base) {
        asm volatile("sync" ::: "memory");
        memcpy(to, (u8 *)map->cached_base + from, len);
    } else if (len <= 16 && !(((unsigned long)to | from | len) & 3)) {
        // A node header's few words in line, between the copy's barriers,
        // by the length's bits with no loop to set up.
        const volatile u32 *s = (const volatile u32 *)((u8 *)map->virt_base + from);
        u32 *d = (u32 *)to;
        asm volatile("sync" ::: "memory");
        if (len & 16) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = s[3];
        } else {
            if (len & 8) {
                d[0] = s[0];
                d[1] = s[1];
                d += 2;
                s += 2;
            }
            if (len & 4)
                d[0] = s[0];
        }
        asm volatile("sync" ::: "memory");
    } else {
        map_window_copy(to, (u8 *)map->virt_base + from, len);
    }
}

static inline void map_copy_from(flash_map *map, void *to, unsigned long from, size_t len) {
    if (unlikely(map->bus))
        map->bus->copy_from(map, to, from, len);
    else
        map_copy_from_window(map, to, from, len);
}

// A word of all ones: programming it changes no flash bit.
static inline map_word map_word_ff(const flash_map *map) {
    return map->bank_width == 4 ? 0xffffffffu : (1u << (8 * map->bank_width)) - 1;
}

// A registered chip driver.
struct chip_driver_entry {
    mtd_device *(*probe_map)(flash_map *map);
    void (*release_mtd)(mtd_device *mtd); // frees what the driver built
    module *owner_module;
    const char *driver_name;
    list_head list;
};

extern "C" {
void register_mtd_chip_driver(chip_driver_entry *drv);
void unregister_mtd_chip_driver(chip_driver_entry *drv);
// The device the named driver builds for the map, or null.
mtd_device *do_map_probe(const char *name, flash_map *map);
// Tears down a device a chip driver built, and frees its record.
void map_destroy(mtd_device *mtd);
}
