// Early memory regions and the zone layout: the table of active frame
// ranges the memory set-up registers, the zone boundaries computed from it
// (with the movable zone of "kernelcore" and "movablecore"), and the spans
// and holes of each zone.
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/sort.h>
#include <xumel/string.h>

#include "bootmem_internal.h"
#include "mm_internal.h"

extern "C" {
// Turns a table of [start, end) frame ranges, each tagged with its node, into zone boundaries.
// Ranges are registered and trimmed first; zones_init_from_regions then sorts the table, fills the
// zone arrays and places the movable zone, and the span and hole queries read the results. Sorting
// has to come before the hole counts and the movable split, as both walk the ranges in ascending
// order. The kernelcore and movablecore options must be parsed by then too, since their page
// counts decide that split.
early_region_table early_node_map;
// Zone z covers frames from zone_lowest_pfn[z] up to, but not including, zone_highest_pfn[z]. The
// movable zone's own slots stay 0, as its range is worked out per node.
unsigned long zone_lowest_pfn[MAX_NR_ZONES];
unsigned long zone_highest_pfn[MAX_NR_ZONES];
// First frame of each node's movable zone; 0 means the node has none.
unsigned long zone_movable_start[MAX_NUMNODES];
// Both requests are in pages, and 0 asks for nothing.
unsigned long kernelcore_pages;
unsigned long movablecore_pages;
unsigned long dma_reserve;
}

// Passing MAX_NUMNODES as nid matches every node. The body sits inside a plain for loop, so
// continue moves to the next region and break ends the walk.
#define for_each_region_of(i, nid)                                                  \
    for (int i = 0; i < early_node_map.count; i++)                                  \
        if ((int)early_node_map.entries[i].nid == (nid) || (nid) == MAX_NUMNODES)

// Ranges that touch or overlap one of the same node are merged instead of taking a new slot: with
// 0-100 present, adding 100-200 leaves a single entry 0-200. A range already covered changes
// nothing.
extern "C" void early_memory_region_add(int nid, unsigned long start_pfn, unsigned long end_pfn) {
    node_active_region *e = early_node_map.entries;
    for (int i = 0; i < early_node_map.count; i++) {
        if ((int)e[i].nid != nid)
            continue;
        if (start_pfn >= e[i].start_pfn && end_pfn <= e[i].end_pfn)
            return;
        if (start_pfn <= e[i].end_pfn && end_pfn > e[i].end_pfn) {
            e[i].end_pfn = end_pfn;
            return;
        }
        if (start_pfn < e[i].start_pfn && end_pfn >= e[i].start_pfn) {
            e[i].start_pfn = start_pfn;
            return;
        }
    }
    // The table has a fixed size; a range that finds it full is dropped with a message, and the
    // caller gets no error.
    if (early_node_map.count >= MAX_ACTIVE_REGIONS) {
        printk(KERN_CRIT "More than %d memory regions, truncating\n", MAX_ACTIVE_REGIONS);
        return;
    }
    // Frame numbers are stored in 32 bits. New entries go at the end, so the table is unsorted
    // until zones_init_from_regions runs.
    e[early_node_map.count++] = { (u32)start_pfn, (u32)end_pfn, (u32)nid };
}

extern "C" void early_memory_region_remove(int nid, unsigned long start_pfn,
                                           unsigned long end_pfn) {
    printk(KERN_DEBUG "remove_active_range (%d, %lu, %lu)\n", nid, start_pfn, end_pfn);
    node_active_region *e = early_node_map.entries;
    bool removed = false;
    for (int i = 0; i < early_node_map.count; i++) {
        if ((int)e[i].nid != nid)
            continue;
        // The cut starts inside the region. Removing 40-60 from 0-100 shortens the entry to 0-40
        // and adds 60-100 back as a region of its own; removing 40-100 only shortens it.
        if (start_pfn > e[i].start_pfn && start_pfn < e[i].end_pfn) {
            unsigned long tail = e[i].end_pfn;
            e[i].end_pfn = start_pfn;
            if (end_pfn < tail)
                early_memory_region_add(nid, end_pfn, tail);
            continue;
        }
        if (start_pfn <= e[i].start_pfn && end_pfn >= e[i].end_pfn) {
            // Only marked empty here; compacting now would shift entries under the running loop.
            e[i].start_pfn = e[i].end_pfn = 0;
            removed = true;
            continue;
        }
        // The cut covers the front only: removing 0-30 from 10-100 leaves 30-100.
        if (start_pfn <= e[i].start_pfn && end_pfn > e[i].start_pfn)
            e[i].start_pfn = end_pfn;
    }
    if (!removed)
        return;
    // The emptied entries go; an emptied first entry stays.
    for (int i = early_node_map.count - 1; i > 0; i--) {
        if ((int)e[i].nid != nid || e[i].end_pfn)
            continue;
        // Closes the gap by shifting later entries down, which keeps their order. Walking from the
        // end means the shifted entries have been looked at already.
        for (int j = i; j < early_node_map.count - 1; j++)
            e[j] = e[j + 1];
        early_node_map.count--;
        e[early_node_map.count] = {};
    }
}

extern "C" void early_memory_regions_clear(void) {
    memset(&early_node_map, 0, sizeof(early_node_map));
}

// Stops at the first nonzero value from fn and returns it; 0 means every matching region was
// visited.
extern "C" int early_regions_for_each(int nid, int (*fn)(unsigned long, unsigned long, void *),
                                      void *data) {
    for_each_region_of(i, nid) {
        int ret = fn(early_node_map.entries[i].start_pfn, early_node_map.entries[i].end_pfn, data);
        if (ret)
            return ret;
    }
    return 0;
}

extern "C" void early_regions_walk_noop(int nid) {}

extern "C" void bootmem_free_early_regions(int nid, unsigned long max_low_pfn) {
    for_each_region_of(i, nid) {
        const node_active_region &r = early_node_map.entries[i];
        if (r.start_pfn >= max_low_pfn)
            continue;
        // A region that straddles the limit is freed only up to it: 50-150 with a limit of 100
        // frees frames 50-99.
        unsigned long end = min<unsigned long>(r.end_pfn, max_low_pfn);
        bootmem_node_free(NODE_DATA(r.nid), (unsigned long)r.start_pfn << PAGE_SHIFT,
                          (end - r.start_pfn) << PAGE_SHIFT);
    }
}

extern "C" unsigned long early_node_min_pfn(int nid) {
    unsigned long min_pfn = ULONG_MAX;
    for_each_region_of(i, nid)
        min_pfn = min<unsigned long>(min_pfn, early_node_map.entries[i].start_pfn);
    // ULONG_MAX surviving the loop means no region matched; the caller gets 0, which looks like a
    // real frame number, so the warning is the only sign.
    if (min_pfn == ULONG_MAX) {
        printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
        return 0;
    }
    return min_pfn;
}

extern "C" unsigned long early_min_pfn_any(void) { return early_node_min_pfn(MAX_NUMNODES); }

extern "C" void early_node_pfn_range(int nid, unsigned long *start_pfn, unsigned long *end_pfn) {
    *start_pfn = ULONG_MAX;
    *end_pfn = 0;
    for_each_region_of(i, nid) {
        *start_pfn = min<unsigned long>(*start_pfn, early_node_map.entries[i].start_pfn);
        *end_pfn = max<unsigned long>(*end_pfn, early_node_map.entries[i].end_pfn);
    }
    // A node without regions yields 0-0, an empty range, rather than a start above its end.
    if (*start_pfn == ULONG_MAX)
        *start_pfn = 0;
}

// The end frame is exclusive, so of two adjoining regions the later one owns the boundary frame. A
// frame in no region gives -1.
extern "C" int early_frame_node(unsigned long pfn) {
    for (int i = 0; i < early_node_map.count; i++) {
        const node_active_region &r = early_node_map.entries[i];
        if (pfn >= r.start_pfn && pfn < r.end_pfn)
            return r.nid;
    }
    return -1;
}

// Frames of [start, end) that no region of nid (or of any node) covers;
// the table is sorted.
static unsigned long holes_in_range(int nid, unsigned long start, unsigned long end) {
    if (start >= end)
        return 0;
    unsigned long holes = 0, prev_end = start;
    bool any = false;
    for_each_region_of(i, nid) {
        // Clamping both ends makes a region outside the range collapse to s == e, which is then
        // skipped.
        unsigned long s = clamp<unsigned long>(early_node_map.entries[i].start_pfn, start, end);
        unsigned long e = clamp<unsigned long>(early_node_map.entries[i].end_pfn, start, end);
        if (s == e)
            continue;
        any = true;
        if (s > prev_end)
            holes += s - prev_end;
        // Taking the maximum keeps overlapping regions from moving the mark back and counting
        // covered frames as holes. For 0-100 with regions 10-40 and 60-90 the holes are 10 + 20 +
        // 10 = 40.
        prev_end = max(prev_end, e);
    }
    if (!any)
        return end - start;
    return holes + (end > prev_end ? end - prev_end : 0);
}

extern "C" unsigned long frame_range_holes(unsigned long start_pfn, unsigned long end_pfn) {
    return holes_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

extern "C" void dma_reserve_set(unsigned long pages) { dma_reserve = pages; }

// The zone's frame range within the node, movable zone applied.
static void zone_range_in_node(int nid, int type, unsigned long *zs, unsigned long *ze) {
    unsigned long ns, ne;
    early_node_pfn_range(nid, &ns, &ne);
    unsigned long s = zone_lowest_pfn[type], e = zone_highest_pfn[type];
    unsigned long ms = zone_movable_start[nid];
    if (ms) {
        if (type == zone_type_movable) {
            s = ms;
            // The movable zone is carved out of movable_zone, so it cannot reach past that zone's
            // end.
            e = min(ne, zone_highest_pfn[movable_zone]);
        } else if (s < ms && ms < e) {
            e = ms;
        } else if (s >= ms) {
            // The zone lies wholly above the movable start, so nothing is left of it; the test
            // below turns that into 0-0.
            e = s;
        }
    }
    // An empty result is reported as 0-0, so the span and the hole count both come out as 0.
    if (e <= ns || s >= ne || s >= e) {
        *zs = *ze = 0;
        return;
    }
    *zs = max(s, ns);
    *ze = min(e, ne);
}

extern "C" unsigned long zone_span_in_node(int nid, int zone_type) {
    unsigned long s, e;
    zone_range_in_node(nid, zone_type, &s, &e);
    return e - s;
}

extern "C" unsigned long zone_holes_in_node(int nid, int zone_type) {
    unsigned long s, e;
    zone_range_in_node(nid, zone_type, &s, &e);
    return holes_in_range(nid, s, e);
}

// Options.

static int core_option_parse(char *p, unsigned long *pages) {
    if (!p)
        return -EINVAL;
    // The size may carry a suffix such as M or G. The shift below drops a partial page: with 4 KiB
    // pages, 10 KiB becomes 2 pages.
    unsigned long long size = memparse(p, &p);
    WARN_ON(size >= (1ULL << 44));
    *pages = (unsigned long)(size >> PAGE_SHIFT);
    return 0;
}

static int kernelcore_setup(char *p) { return core_option_parse(p, &kernelcore_pages); }
static int movablecore_setup(char *p) { return core_option_parse(p, &movablecore_pages); }
early_param("kernelcore", kernelcore_setup);
early_param("movablecore", movablecore_setup);

// Layout.

static int region_cmp(const void *a, const void *b) {
    u32 x = ((const node_active_region *)a)->start_pfn, y = ((const node_active_region *)b)->start_pfn;
    // Compared rather than subtracted: an unsigned difference turned into an int could have the
    // wrong sign.
    return x < y ? -1 : x > y;
}

static void region_swap(void *a, void *b, int size) {
    node_active_region t = *(node_active_region *)a;
    *(node_active_region *)a = *(node_active_region *)b;
    *(node_active_region *)b = t;
}

// Where each node's movable zone starts, from the kernel-core request.
static void movable_zone_find(void) {
    zone_movable_start[0] = 0;
    unsigned long total = 0;
    for (int i = 0; i < early_node_map.count; i++)
        total += early_node_map.entries[i].end_pfn - early_node_map.entries[i].start_pfn;

    unsigned long required = kernelcore_pages;
    if (movablecore_pages) {
        // Rounding up to whole pageblocks matches the alignment the start gets at the end. If both
        // options are given, the larger kernel share wins.
        unsigned long movable = roundup(movablecore_pages, pageblock_nr_pages);
        // Unsigned: a request above all memory leaves no movable zone.
        required = max(required, total - movable);
    }
    // Without a request every start stays 0 and movable_zone is left as it was.
    if (!required)
        return;

    movable_zone = -1;
    // Searches down for the highest zone that holds any frames; the movable zone is taken from
    // that one.
    for (int z = zone_type_movable - 1; z >= 0; z--) {
        if (zone_highest_pfn[z] > zone_lowest_pfn[z]) {
            movable_zone = z;
            break;
        }
    }
    BUG_ON(movable_zone < 0);
    unsigned long usable_start = zone_lowest_pfn[movable_zone];

    // One node with memory: it takes the whole share.
    int nodes = 1;
    while (required && nodes) {
        unsigned long share = required / nodes;
        for (int nid = 0; nid < MAX_NUMNODES && share; nid++) {
            for_each_region_of(i, nid) {
                unsigned long s = max<unsigned long>(early_node_map.entries[i].start_pfn,
                                                     zone_movable_start[nid]);
                unsigned long e = early_node_map.entries[i].end_pfn;
                if (s >= e)
                    continue;
                // Frames below the usable start can only serve the kernel, so they count against
                // the request before any usable frame does.
                if (s < usable_start) {
                    unsigned long kernel = min(e, usable_start) - s;
                    share -= min(kernel, share);
                    required -= min(kernel, required);
                    if (e <= usable_start)
                        zone_movable_start[nid] = e;
                    s = usable_start;
                    if (s >= e || !share)
                        continue;
                }
                unsigned long take = min(e - s, share);
                zone_movable_start[nid] = s + take;
                share -= take;
                required -= min(take, required);
                if (!share)
                    break;
            }
        }
        nodes--;
        if (!(required > (unsigned long)nodes))
            break;
    }
    // Rounded up, so the kernel part does not shrink and no pageblock is split between two zones.
    // A start of 0 stays 0.
    for (int nid = 0; nid < MAX_NUMNODES; nid++)
        zone_movable_start[nid] = roundup(zone_movable_start[nid], pageblock_nr_pages);
}

// max_zone_pfn gives the exclusive end frame of each zone below the movable one, in ascending zone
// order.
extern "C" void zones_init_from_regions(unsigned long *max_zone_pfn) {
    sort(early_node_map.entries, early_node_map.count, sizeof(node_active_region), region_cmp,
         region_swap);

    memset(zone_lowest_pfn, 0, sizeof(zone_lowest_pfn));
    memset(zone_highest_pfn, 0, sizeof(zone_highest_pfn));
    zone_lowest_pfn[0] = early_min_pfn_any();
    zone_highest_pfn[0] = max_zone_pfn[0];
    for (int z = 1; z < zone_type_movable; z++) {
        zone_lowest_pfn[z] = zone_highest_pfn[z - 1];
        // Each zone starts where the one before ends, and the maximum keeps it from ending before
        // it starts: a limit of 0 after a zone ending at 5000 gives the empty zone 5000-5000.
        zone_highest_pfn[z] = max(max_zone_pfn[z], zone_lowest_pfn[z]);
    }

    memset(zone_movable_start, 0, sizeof(zone_movable_start));
    // Needs the sorted table and the finished zone bounds, and the starts cleared just above,
    // which it reads as its progress so far.
    movable_zone_find();

    printk("Zone PFN ranges:\n");
    for (int z = 0; z < zone_type_movable; z++)
        printk("  %-8s %0#10lx -> %0#10lx\n", zone_names[z], zone_lowest_pfn[z],
               zone_highest_pfn[z]);
    printk("Movable zone start PFN for each node\n");
    for (int nid = 0; nid < MAX_NUMNODES; nid++)
        if (zone_movable_start[nid])
            printk("  Node %d: %lu\n", nid, zone_movable_start[nid]);
    printk("early_node_map[%d] active PFN ranges\n", early_node_map.count);
    for (int i = 0; i < early_node_map.count; i++)
        printk("  %3d: %0#10lx -> %0#10lx\n", early_node_map.entries[i].nid,
               (unsigned long)early_node_map.entries[i].start_pfn,
               (unsigned long)early_node_map.entries[i].end_pfn);

    // Comes last, once the zone bounds and movable starts that the span and hole queries depend on
    // are final. Only node 0 is set up here.
    node_zones_init(0, nullptr, early_node_min_pfn(0), nullptr);
}
