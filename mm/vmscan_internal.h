// What the reclaim code shares with the rest of memory management and its
// tests: the reclaim control record, the zone pass and its pieces, the
// reclaimable-page counts and the detaching of clean cache pages.
#pragma once

#include <xumel/list.h>
#include <xumel/mm.h>
#include <xumel/swap.h>

struct address_space;
struct sysdev_device;

// Isolation modes.
enum : int {
    isolate_inactive = 0,
    isolate_active = 1,
    isolate_both = 2,
};

// One reclaim run.
struct reclaim_control {
    unsigned long scanned;   // pages scanned in the current zone pass
    unsigned long reclaimed; // pages freed so far
    gfp_t gfp_mask;
    int write_ok; // dirty pages may be written
    int unmap_ok; // mapped pages may be unmapped
    int swap_ok;  // anonymous pages may be swapped
    unsigned long scan_batch;
    int swappiness;
    int all_unreclaimable; // every zone a direct pass visited was skipped
    int order;
    const unsigned long *nodemask;
    unsigned long (*isolate)(unsigned long n, list_head *dst, unsigned long *scanned, int order,
                             int mode, zone *z, int active, int file);
};

#define RECLAIM_BATCH 32
#define RECLAIM_PRIORITY 12
#define COSTLY_ORDER 3

extern "C" {
// File LRU pages, and anonymous ones while free swap exists.
unsigned long reclaimable_pages_global(void);
unsigned long zone_reclaimable_pages_count(zone *z);
// Detaches a clean, locked, unused page from its mapping, leaving it one
// reference; 1, or 0 when it could not be detached.
int page_remove_from_mapping(address_space *mapping, page *p);
int mapping_detach_page(address_space *mapping, page *p);
// Moves the pages of the zone's unevictable list that can be evicted now
// to their inactive lists (a mapping's: mapping_unevictable_rescan).
void zone_unevictable_rescan(zone *z);
void unevictable_page_recheck(page *p, zone *z);

// The drivers.
int kswapd_start(int nid);
void kswapd_wake(zone *z, int order);

// The node attribute.
int scan_unevictable_register_node(sysdev_device *node);
void scan_unevictable_unregister_node(sysdev_device *node);
ssize_t scan_unevictable_node_show(sysdev_device *dev, char *buf);
ssize_t scan_unevictable_node_store(sysdev_device *dev, const char *buf, size_t count);
}

extern "C" {
// 0 when the page must stay off the evictable lists: its mapping is
// unevictable or it is mlocked (mm/vmscan.cpp).
int page_is_evictable(page *p, vm_area_struct *vma);
}
