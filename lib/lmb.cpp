// Logical memory blocks: the boot-time map of physical memory and of the
// ranges already reserved in it, and the early allocator that carves
// reservations from the top of memory below a limit.
//
// Start-up only and single-threaded: no lock.
#include <asm/mmu.h>
#include <xumel/bug.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include "lib_internal.h"

#define LMB_NOT_FOUND (~0ull)

extern "C" {
lmb_state lmb;
}

static inline u64 lmb_align_down(u64 addr, u64 size) { return addr & ~(size - 1); }
static inline u64 lmb_align_up(u64 addr, u64 size) { return (addr + size - 1) & ~(size - 1); }

static inline u64 lmb_end(const lmb_property &p) { return p.base + p.size; }

static bool lmb_addrs_overlap(u64 base1, u64 size1, u64 base2, u64 size2) {
    return base1 < base2 + size2 && base2 < base1 + size1;
}

// 1 when range 1 ends where range 2 begins, -1 when it begins where range 2
// ends, 0 otherwise.
static int lmb_addrs_adjacent(u64 base1, u64 size1, u64 base2, u64 size2) {
    if (base2 == base1 + size1)
        return 1;
    if (base1 == base2 + size2)
        return -1;
    return 0;
}

static void lmb_region_empty(lmb_region *rgn) {
    rgn->cnt = 1;
    rgn->region[0].base = 0;
    rgn->region[0].size = 0;
}

static void lmb_remove_region(lmb_region *rgn, u32 r) {
    for (u32 i = r; i + 1 < rgn->cnt; i++)
        rgn->region[i] = rgn->region[i + 1];
    rgn->cnt--;
    if (rgn->cnt == 0)
        lmb_region_empty(rgn);
}

static long lmb_add_region(lmb_region *rgn, u64 base, u64 size) {
    if (rgn->cnt == 1 && rgn->region[0].size == 0) {
        rgn->region[0].base = base;
        rgn->region[0].size = size;
        return 0;
    }

    long coalesced = 0;
    u32 i;
    for (i = 0; i < rgn->cnt; i++) {
        lmb_property &r = rgn->region[i];
        if (r.base == base && r.size == size)
            return 0;
        int adjacent = lmb_addrs_adjacent(base, size, r.base, r.size);
        if (adjacent > 0) {
            r.base -= size;
            r.size += size;
            coalesced++;
            break;
        }
        if (adjacent < 0) {
            r.size += size;
            coalesced++;
            break;
        }
    }
    if (i + 1 < rgn->cnt && lmb_end(rgn->region[i]) == rgn->region[i + 1].base) {
        rgn->region[i].size += rgn->region[i + 1].size;
        lmb_remove_region(rgn, i + 1);
        coalesced++;
    }
    if (coalesced)
        return coalesced;
    if (rgn->cnt >= MAX_LMB_REGIONS)
        return -1;

    // Sorted insertion; an equal base goes after the existing entry.
    int j = (int)rgn->cnt - 1;
    for (; j >= 0 && base < rgn->region[j].base; j--)
        rgn->region[j + 1] = rgn->region[j];
    rgn->region[j + 1].base = base;
    rgn->region[j + 1].size = size;
    rgn->cnt++;
    return 0;
}

extern "C" void lmb_setup(void) {
    lmb_region_empty(&lmb.memory);
    lmb_region_empty(&lmb.reserved);
}

extern "C" long lmb_add_memory(u64 base, u64 size) {
    if (base == 0)
        lmb.rmo_size = size;
    return lmb_add_region(&lmb.memory, base, size);
}

extern "C" long lmb_remove_memory(u64 base, u64 size) {
    lmb_region *rgn = &lmb.memory;
    u64 end = base + size;
    u32 i;
    for (i = 0; i < rgn->cnt; i++)
        if (rgn->region[i].base <= base && end <= lmb_end(rgn->region[i]))
            break;
    if (i == rgn->cnt)
        return -1;

    lmb_property &r = rgn->region[i];
    u64 rgnend = lmb_end(r);
    if (r.base == base && rgnend == end) {
        lmb_remove_region(rgn, i);
        return 0;
    }
    if (r.base == base) {
        r.base = end;
        r.size -= size;
        return 0;
    }
    if (rgnend == end) {
        r.size -= size;
        return 0;
    }
    // A cut in the middle needs a free slot for the remainder after it; refuse
    // before changing anything rather than lose the remainder.
    if (rgn->cnt >= MAX_LMB_REGIONS)
        return -1;
    r.size = base - r.base;
    return lmb_add_region(rgn, end, rgnend - end);
}

extern "C" long lmb_reserve_range(u64 base, u64 size) {
    BUG_ON(size == 0);
    return lmb_add_region(&lmb.reserved, base, size);
}

extern "C" u64 lmb_sum_memory(void) {
    u64 total = 0;
    for (u32 i = 0; i < lmb.memory.cnt; i++)
        total += lmb.memory.region[i].size;
    lmb.memory.size = total;
    return total;
}

extern "C" u64 lmb_memory_size(void) { return lmb.memory.size; }

extern "C" u64 lmb_memory_end(void) { return lmb_end(lmb.memory.region[lmb.memory.cnt - 1]); }

extern "C" void lmb_apply_memory_limit(u64 limit) {
    if (!limit)
        return;
    for (u32 i = 0; i < lmb.memory.cnt; i++) {
        if (limit > lmb.memory.region[i].size) {
            limit -= lmb.memory.region[i].size;
            continue;
        }
        lmb.memory.region[i].size = limit;
        lmb.memory.cnt = i + 1;
        break;
    }
    if (lmb.memory.region[0].size < lmb.rmo_size)
        lmb.rmo_size = lmb.memory.region[0].size;

    u64 end = lmb_memory_end();
    for (u32 i = 0; i < lmb.reserved.cnt; i++) {
        lmb_property &p = lmb.reserved.region[i];
        if (p.base > end)
            p.size = 0;
        else if (lmb_end(p) > end)
            p.size = end - p.base;
        if (p.size == 0) {
            if (lmb.reserved.cnt == 1) {
                lmb_region_empty(&lmb.reserved);
                break;
            }
            lmb_remove_region(&lmb.reserved, i);
            i--;
        }
    }
}

extern "C" int lmb_address_is_reserved(u64 addr) {
    for (u32 i = 0; i < lmb.reserved.cnt; i++) {
        const lmb_property &p = lmb.reserved.region[i];
        // A zero-size entry (the empty list's) holds nothing.
        if (p.size && addr >= p.base && addr <= p.base + p.size - 1)
            return 1;
    }
    return 0;
}

extern "C" int lmb_find_overlap(lmb_property *res) {
    u64 rstart = res->base, rend = rstart + res->size - 1;
    for (u32 i = 0; i < lmb.memory.cnt; i++) {
        u64 start = lmb.memory.region[i].base;
        u64 end = start + lmb.memory.region[i].size - 1;
        if (start > rend)
            return -1;
        if (end >= rstart && start < rend) {
            rstart = max(rstart, start);
            rend = min(rend, end);
            res->base = rstart;
            res->size = rend - rstart + 1;
            return 0;
        }
    }
    return -1;
}

extern "C" long lmb_overlapping_region(const lmb_region *rgn, u64 base, u64 size) {
    for (u32 i = 0; i < rgn->cnt; i++)
        if (lmb_addrs_overlap(base, size, rgn->region[i].base, rgn->region[i].size))
            return (long)i;
    return -1;
}

// Tries candidates downward from top - size in [bottom, top); the range found is
// reserved and its base returned, or LMB_NOT_FOUND. A base of 0 is never
// handed out.
static u64 lmb_alloc_in(u64 bottom, u64 top, u64 size, u64 align) {
    if (top - bottom < size || top < size)
        return LMB_NOT_FOUND;
    u64 base = lmb_align_down(top - size, align);
    while (base && bottom <= base) {
        long j = lmb_overlapping_region(&lmb.reserved, base, size);
        if (j < 0)
            return lmb_add_region(&lmb.reserved, base, size) < 0 ? LMB_NOT_FOUND : base;
        u64 res_base = lmb.reserved.region[j].base;
        if (res_base < size)
            break;
        base = lmb_align_down(res_base - size, align);
    }
    return LMB_NOT_FOUND;
}

extern "C" u64 lmb_alloc_below(u64 size, u64 align, u64 max_addr) {
    BUG_ON(size == 0);
    size = lmb_align_up(size, align);
    // 0 is the end of low memory, or no limit before the memory set-up.
    if (max_addr == 0)
        max_addr = lowmem_end ? lowmem_end : ~0ull;
    for (int i = (int)lmb.memory.cnt - 1; i >= 0; i--) {
        const lmb_property &r = lmb.memory.region[i];
        if (r.size < size || r.base >= max_addr)
            continue;
        u64 base = lmb_alloc_in(r.base, min(lmb_end(r), max_addr), size, align);
        if (base != LMB_NOT_FOUND)
            return base;
    }
    return 0;
}

extern "C" u64 lmb_alloc_below_or_panic(u64 size, u64 align, u64 max_addr) {
    u64 base = lmb_alloc_below(size, align, max_addr);
    if (base == 0)
        panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", size, max_addr);
    return base;
}

extern "C" u64 lmb_alloc_anywhere(u64 size, u64 align) {
    return lmb_alloc_below_or_panic(size, align, 0);
}

extern "C" u64 lmb_alloc_on_node(u64 size, u64 align, int nid,
                                 u64 (*nid_range)(u64 start, u64 end, int *nid)) {
    size = lmb_align_up(size, align);
    for (u32 i = 0; i < lmb.memory.cnt; i++) {
        u64 start = lmb_align_up(lmb.memory.region[i].base, align);
        u64 end = lmb_end(lmb.memory.region[i]);
        while (start < end) {
            int this_nid;
            u64 this_end = nid_range(start, end, &this_nid);
            if (this_end <= start)
                break;
            if (this_nid == nid) {
                u64 base = lmb_alloc_in(start, this_end, size, align);
                if (base != LMB_NOT_FOUND)
                    return base;
            }
            start = this_end;
        }
    }
    return lmb_alloc_anywhere(size, align);
}

static void lmb_dump_region(const lmb_region *rgn, const char *name) {
    printk(KERN_INFO " %s.cnt  = 0x%lx\n", name, (unsigned long)rgn->cnt);
    for (u32 i = 0; i < rgn->cnt; i++) {
        const lmb_property &p = rgn->region[i];
        printk(KERN_INFO " %s[0x%x]\t0x%016llx - 0x%016llx, 0x%llx bytes\n", name, i, p.base,
               p.base + p.size - 1, p.size);
    }
}

extern "C" void lmb_dump_config(void) {
    if (!lmb.debug)
        return;
    printk(KERN_INFO "LMB configuration:\n");
    printk(KERN_INFO " rmo_size    = 0x%llx\n", lmb.rmo_size);
    printk(KERN_INFO " memory.size = 0x%llx\n", lmb.memory.size);
    lmb_dump_region(&lmb.memory, "memory");
    lmb_dump_region(&lmb.reserved, "reserved");
}

static int __init early_lmb(char *p) {
    if (p && strstr(p, "debug"))
        lmb.debug = 1;
    return 0;
}
early_param("lmb", early_lmb);
