// The board's flash window for the physmap driver (drivers/mtd/maps/physmap.cpp).
#pragma once

#include <xumel/ioport.h>
#include <xumel/types.h>

struct flash_map;
struct mtd_partition;

typedef void (*physmap_vpp_t)(flash_map *map, int on);

// The platform data of the "physmap-flash" device.
struct physmap_board_data {
    u32 bank_width;          // bytes per bus access
    physmap_vpp_t vpp_switch; // programming enable, copied into each map
    u32 part_count;
    u32 unused;
    const mtd_partition *part_table;
};

extern "C" {
extern physmap_board_data physmap_flash_data;
extern resource physmap_flash_resource;
void physmap_set_flash_window(u64 start, u64 size, u32 bank_width, physmap_vpp_t vpp);
void physmap_set_partition_table(const mtd_partition *parts, u32 count);
}
