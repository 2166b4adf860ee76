// The board's flash window: where it lies, its bus width, its programming
// enable and its partitions, set by the board code before the driver starts.
#include <xumel/export.h>
#include <xumel/mtd/partitions.h>
#include <xumel/mtd/physmap.h>

extern "C" {
physmap_board_data physmap_flash_data = { .bank_width = 2 };
resource physmap_flash_resource = {
    .start = 0xff000000, .end = 0xffffffff, .name = nullptr, .flags = RESOURCE_MEM,
};
}

// The driver that maps the window and registers it, cut into these
// partitions, comes with the flash layer.

extern "C" void physmap_set_flash_window(u64 start, u64 size, u32 bank_width, physmap_vpp_t vpp) {
    physmap_flash_resource.start = (u32)start;
    physmap_flash_resource.end = (u32)(start + size - 1);
    physmap_flash_data.bank_width = bank_width;
    physmap_flash_data.vpp_switch = vpp;
}
EXPORT_KSYM(physmap_set_flash_window);

extern "C" void physmap_set_partition_table(const mtd_partition *parts, u32 count) {
    physmap_flash_data.part_table = parts;
    physmap_flash_data.part_count = count;
}
EXPORT_KSYM(physmap_set_partition_table);
