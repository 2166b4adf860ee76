// What the reclaim code shares with the rest of memory management: the
// reclaimable-page counts and the detaching of clean cache pages.
#pragma once

#include <xumel/mm.h>

struct address_space;

extern "C" {
// File LRU pages, and anonymous ones while free swap exists.
unsigned long reclaimable_pages_global(void);
unsigned long zone_reclaimable_pages_count(zone *z);
// Detaches a clean, locked, unused page from its mapping, leaving it one
// reference; 1, or 0 when it could not be detached.
int page_remove_from_mapping(address_space *mapping, page *p);
int mapping_detach_page(address_space *mapping, page *p);
// Moves the pages of the mapping, or of the zone's unevictable list, that
// can be evicted now to their inactive lists.
void mapping_unevictable_rescan(address_space *mapping);
void zone_unevictable_rescan(zone *z);
void unevictable_page_recheck(page *p, zone *z);
}
