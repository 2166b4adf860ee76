// The board's flash window for the physmap driver (drivers/mtd/maps/physmap.cpp).
#pragma once

#include <xumel/ioport.h>
#include <xumel/mtd/map.h>
#include <xumel/types.h>

struct mtd_device;
struct mtd_partition;
struct platform_device;

typedef void (*physmap_vpp_t)(flash_map *map, int on);

// The platform data of the "physmap-flash" device.
struct physmap_board_data {
    u32 bank_width;          // bytes per bus access
    physmap_vpp_t vpp_switch; // programming enable, copied into each map
    u32 part_count;
    u32 unused;
    const mtd_partition *part_table;
};

#define PHYSMAP_MAX_RESOURCES 4

// A bound device's state, freed with the device.
struct physmap_state {
    mtd_device *chip_mtd[PHYSMAP_MAX_RESOURCES]; // one per memory resource
    mtd_device *combined_mtd;                    // registered or partitioned
    flash_map chip_maps[PHYSMAP_MAX_RESOURCES];
    int found_part_count;
    mtd_partition *found_parts; // from a table reader
};

extern "C" {
extern physmap_board_data physmap_flash_data;
extern resource physmap_flash_resource;
extern platform_device physmap_flash_device;
void physmap_set_flash_window(u64 start, u64 size, u32 bank_width, physmap_vpp_t vpp);
void physmap_set_partition_table(const mtd_partition *parts, u32 count);
}
