// Memory nodes and zones: the node record, its zones with their buddy free
// lists and per-CPU page list, the zone list, page blocks and mobility
// types, and the zone page-state counters.
#pragma once

#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/wait.h>

#define MAX_ORDER 15 // free lists for blocks of 2^0 to 2^14 pages
#define MAX_NR_ZONES 4
#define MAX_NUMNODES 1
#define MIGRATE_TYPES 5
#define MIGRATE_PCPTYPES 3 // the types with per-CPU lists
#define pageblock_order 14
#define pageblock_nr_pages (1UL << pageblock_order)
#define NR_PAGEBLOCK_BITS 3
#define MAX_ZONELIST_REFS 5 // every zone of the node and the end marker
#define NR_LRU_LISTS 5
#define NR_VM_ZONE_STAT_ITEMS 23
#define NR_VM_EVENT_ITEMS 44

enum zone_type : int {
    zone_type_dma = 0,
    zone_type_normal = 1,
    zone_type_highmem = 2,
    zone_type_movable = 3,
};

enum mobility_type : int {
    mobility_unmovable = 0,
    mobility_reclaimable = 1,
    mobility_movable = 2,
    mobility_reserve = 3,
    mobility_isolate = 4,
};

// Zone page-state counters (zone::vm_stat and the global vm_stat).
enum zone_stat_item : int {
    vm_nr_free_pages = 0,
    vm_nr_inactive_anon = 1, // the LRU lists follow in list order
    vm_nr_active_anon = 2,
    vm_nr_inactive_file = 3,
    vm_nr_active_file = 4,
    vm_nr_unevictable = 5,
    vm_nr_mlock = 6,
    vm_nr_anon_pages = 7,
    vm_nr_mapped = 8,
    vm_nr_file_pages = 9,
    vm_nr_dirty = 10,
    vm_nr_writeback = 11,
    vm_nr_slab_reclaimable = 12,
    vm_nr_slab_unreclaimable = 13,
    vm_nr_page_table_pages = 14,
    vm_nr_kernel_stack = 15,
    vm_nr_unstable = 16,
    vm_nr_bounce = 17,
    vm_nr_vmscan_write = 18,
    vm_nr_writeback_temp = 19,
    vm_nr_isolated_anon = 20,
    vm_nr_isolated_file = 21,
    vm_nr_shmem = 22,
};
static_assert(vm_nr_shmem == NR_VM_ZONE_STAT_ITEMS - 1);

// Event counters (vm_event_counts); the per-zone ones come four in a row,
// in zone index order.
enum vm_event_item : int {
    vm_pgpgin = 0, // 512-byte sectors
    vm_pgpgout = 1,
    vm_pswpin = 2,
    vm_pswpout = 3,
    vm_pgalloc_dma = 4,
    vm_pgfree = 8,
    vm_pgactivate = 9,
    vm_pgdeactivate = 10,
    vm_pgfault = 11,
    vm_pgmajfault = 12,
    vm_pgrefill_dma = 13,
    vm_pgsteal_dma = 17,
    vm_pgscan_kswapd_dma = 21,
    vm_pgscan_direct_dma = 25,
    vm_pginodesteal = 29,
    vm_slabs_scanned = 30,
    vm_kswapd_steal = 31,
    vm_kswapd_inodesteal = 32,
    vm_pageoutrun = 33,
    vm_allocstall = 34,
    vm_pgrotated = 35,
    vm_unevictable_pgs_culled = 36,
    vm_unevictable_pgs_scanned = 37,
    vm_unevictable_pgs_rescued = 38,
    vm_unevictable_pgs_mlocked = 39,
    vm_unevictable_pgs_munlocked = 40,
    vm_unevictable_pgs_cleared = 41,
    vm_unevictable_pgs_stranded = 42,
    vm_unevictable_pgs_mlockfreed = 43,
};
static_assert(vm_unevictable_pgs_mlockfreed == NR_VM_EVENT_ITEMS - 1);

enum watermark_index : int { wmark_min = 0, wmark_low = 1, wmark_high = 2 };

// zone::flags bits.
enum : unsigned long {
    zone_all_unreclaimable = 0,
    zone_oom_locked = 2,
};

struct free_area {
    list_head free_list[MIGRATE_TYPES];
    unsigned long free_count; // free blocks of this order
};

// Single pages cached for the one processor, touched with interrupts off.
struct pcp_list {
    int count; // pages on the lists
    int high;  // spill threshold
    int batch; // pages moved at a time
    list_head lists[MIGRATE_PCPTYPES];
};

struct zone_lru {
    list_head list;
    unsigned long nr_saved_scan;
};

struct pglist_data;

// A power-of-two stride, so that a zone's record is found from its number
// by one shift.
struct alignas(1024) zone {
    unsigned long watermark[3];
    unsigned long lowmem_reserve[MAX_NR_ZONES];
    pcp_list pcp;
    spinlock_t lock; // always taken with interrupts off
    free_area free_area[MAX_ORDER] GUARDED_BY(lock);
    unsigned long *pageblock_flags; // NR_PAGEBLOCK_BITS per page block

    spinlock_t lru_lock;
    zone_lru lru[NR_LRU_LISTS];
    unsigned long recent_rotated[2];
    unsigned long recent_scanned[2];
    unsigned long pages_scanned;
    unsigned long flags;
    atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];

    int prev_priority;
    unsigned int inactive_ratio;

    wait_queue_head_t *wait_table;
    unsigned long wait_table_hash_nr_entries;
    unsigned long wait_table_bits;

    pglist_data *zone_pgdat;
    unsigned long zone_start_pfn;
    struct page *zone_mem_map; // the page of zone_start_pfn
    unsigned long spanned_pages; // start to end, holes included
    unsigned long present_pages;
    const char *name;
};

// A free list's block count read without the zone's lock: a snapshot, for
// the watermark checks and the listings, that may be stale at once.
static inline unsigned long zone_free_count(const zone *z, int order) NO_THREAD_SAFETY_ANALYSIS {
    return z->free_area[order].free_count;
}

struct zoneref {
    zone *zone;
    int zone_idx;
};

// The node's zones from the highest index down, ended by a null zone.
struct zonelist {
    void *zlcache_ptr; // always null here
    zoneref _zonerefs[MAX_ZONELIST_REFS];
};

struct bootmem_region;
struct task_struct;

static_assert((sizeof(zone) & (sizeof(zone) - 1)) == 0, "a zone's record is found by a shift");

struct pglist_data {
    zone node_zones[MAX_NR_ZONES];
    // The global page-state counters (vm_stat), beside the zones' own, so
    // that one base addresses a zone's counter and the global one.
    atomic_t global_vm_stat[NR_VM_ZONE_STAT_ITEMS];
    zonelist node_zonelists[1];
    int nr_zones;
    struct page *node_mem_map;
    bootmem_region *bdata;
    unsigned long node_start_pfn;
    unsigned long node_resident_pages; // spans minus holes
    unsigned long node_spanned_pages;
    int node_id;
    wait_queue_head_t kswapd_wait;
    task_struct *kswapd;
    int kswapd_max_order; // the largest order asked for since kswapd last looked
};

extern "C" {
extern pglist_data contig_page_data;
extern unsigned long vm_event_counts[NR_VM_EVENT_ITEMS];
// The zone index movable memory is taken from; it decides whether the
// movable zone counts as high memory.
extern int movable_zone;
}

// The global page-state counters.
static constexpr atomic_t (&vm_stat)[NR_VM_ZONE_STAT_ITEMS] = contig_page_data.global_vm_stat;

#define NODE_DATA(nid) (&contig_page_data)

// Walking the node, its zones and its zone lists (mm/mmzone.cpp).
extern "C" {
// The first reference at or after z whose zone index is at most
// highest_zoneidx; its zone (none at the end) goes to *zone_out.
zoneref *zonelist_next_zone(zoneref *z, int highest_zoneidx, void *nodes, zone **zone_out);
}

static inline int zone_idx(const zone *z) { return (int)(z - z->zone_pgdat->node_zones); }
static inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
// The zones below high memory answer by one compare: the usual case of
// every atomic mapping.
static inline bool is_highmem_idx(int idx) {
    if (likely(idx < zone_type_highmem))
        return false;
    return idx == zone_type_highmem || movable_zone == zone_type_highmem;
}
static inline bool is_highmem(const zone *z) { return is_highmem_idx(zone_idx(z)); }

// Counters change in the zone and globally in one step.
static inline void zone_page_state_add(zone *z, int item, long delta) {
    __atomic_fetch_add(&z->vm_stat[item].counter, (int)delta, __ATOMIC_RELAXED);
    __atomic_fetch_add(&vm_stat[item].counter, (int)delta, __ATOMIC_RELAXED);
}
// The same with interrupts off: on the one processor nothing else runs
// meanwhile, and the reservation of a task switched out inside its own
// atomic update is cleared at the switch, so that update tries again.
static inline void zone_page_state_add_irqs_off(zone *z, int item, long delta) {
    z->vm_stat[item].counter = z->vm_stat[item].counter + (int)delta;
    vm_stat[item].counter = vm_stat[item].counter + (int)delta;
}
static inline long zone_page_state(const zone *z, int item) {
    long v = __atomic_load_n(&z->vm_stat[item].counter, __ATOMIC_RELAXED);
    return v < 0 ? 0 : v;
}
static inline long global_page_state(int item) {
    long v = __atomic_load_n(&vm_stat[item].counter, __ATOMIC_RELAXED);
    return v < 0 ? 0 : v;
}
static inline void count_vm_events(int item, unsigned long n) { vm_event_counts[item] += n; }
static inline void count_vm_event(int item) { vm_event_counts[item]++; }
// A per-zone event: item is the counter of the DMA zone.
static inline void count_zone_vm_events(int item, const zone *z, unsigned long n) {
    vm_event_counts[item + zone_idx(z)] += n;
}
