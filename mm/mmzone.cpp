// Walking the memory node, its zones and its zone lists.
#include <xumel/export.h>
#include <xumel/mmzone.h>
#include "mm_internal.h"

// Defined apart from the allocator, whose compiler would otherwise turn
// the check on the loaded zone into a second table of bits.
extern "C" const u8 gfp_zone_of[gfp_zone_mask + 1] = {
    zone_type_normal, zone_type_dma,    zone_type_highmem, gfp_zone_invalid, // none, DMA, high
    zone_type_normal, gfp_zone_invalid, gfp_zone_invalid,  gfp_zone_invalid, // DMA32
    zone_type_normal, zone_type_dma,    zone_type_movable, gfp_zone_invalid, // movable
    zone_type_normal, gfp_zone_invalid, gfp_zone_invalid,  gfp_zone_invalid, // movable, DMA32
};

extern "C" pglist_data *node_data_first(void) { return &contig_page_data; }

extern "C" pglist_data *node_data_next(pglist_data *pgdat) { return nullptr; }

extern "C" zone *zone_next(zone *z) {
    pglist_data *pgdat = z->zone_pgdat;
    if (z < pgdat->node_zones + MAX_NR_ZONES - 1)
        return z + 1;
    return nullptr;
}

// The node mask is not consulted: there is one node.
extern "C" zoneref *zonelist_next_zone(zoneref *z, int highest_zoneidx, void *nodes,
                                       zone **zone_out) {
    while (z->zone && z->zone_idx > highest_zoneidx)
        z++;
    *zone_out = z->zone;
    return z;
}
EXPORT_KSYM(zonelist_next_zone);
