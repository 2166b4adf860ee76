// The boot-time allocator: one bit per page frame of each node's low
// memory, allocations with alignment, goal and limit, reservations, and the
// hand-over of every free boot page to the page allocator.
//
// Until the boot bitmap exists the entry points take memory from the
// logical memory blocks, below what the MMU start-up mapped.
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <xumel/bitops.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "bootmem_internal.h"
#include "mm_internal.h"

extern "C" {
mem_phase mem_phase_current = mem_phase_blocks;
list_head bootmem_list = LIST_HEAD_INIT(bootmem_list);
bootmem_region bootmem_node_data[MAX_NUMNODES];
int bootmem_debug;
}

extern "C" void mem_phase_advance(mem_phase p) {
    BUG_ON(p < mem_phase_current);
    mem_phase_current = p;
}

static int bootmem_debug_setup(char *) {
    bootmem_debug = 1;
    return 0;
}
early_param("bootmem_debug", bootmem_debug_setup);

#define bdebug(fmt, ...)                                                      \
    do {                                                                      \
        if (unlikely(bootmem_debug))                                          \
            printk(KERN_INFO "bootmem::%s " fmt, __VA_ARGS__);                \
    } while (0)

static constexpr unsigned long pfn_up(unsigned long x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }
static constexpr unsigned long pfn_down(unsigned long x) { return x >> PAGE_SHIFT; }

static ptrdiff_t bootmem_nid(const bootmem_region *b) { return b - bootmem_node_data; }

// Bytes of bitmap for a frame count: whole 32-bit words.
static unsigned long bootmap_bytes(unsigned long pages) {
    return ALIGN((pages + 7) / 8, sizeof(long));
}

extern "C" unsigned long bootmem_bitmap_pages(unsigned long pages) {
    return pfn_up(bootmap_bytes(pages));
}

// Node records.

static unsigned long init_bootmem_core(bootmem_region *b, unsigned long mapstart,
                                       unsigned long start, unsigned long end) {
    b->bitmap = (unsigned long *)__va(mapstart << PAGE_SHIFT);
    b->start_pfn = start;
    b->end_pfn = end;
    b->last_end = 0;
    b->next_hint = 0;

    list_head *pos = &bootmem_list;
    bootmem_region *ent;
    list_for_each_entry(ent, &bootmem_list, list) {
        if (b->start_pfn < ent->start_pfn) {
            pos = &ent->list;
            break;
        }
    }
    list_add_tail(&b->list, pos);

    unsigned long mapsize = bootmap_bytes(end - start);
    memset(b->bitmap, 0xff, mapsize);
    bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", "init_bootmem_core",
           bootmem_nid(b), start, mapstart, end, mapsize);
    return mapsize;
}

extern "C" unsigned long bootmem_node_init(pglist_data *pgdat, unsigned long freepfn,
                                           unsigned long startpfn, unsigned long endpfn) {
    return init_bootmem_core(pgdat->bdata, freepfn, startpfn, endpfn);
}

extern "C" unsigned long bootmem_init_single(unsigned long start, unsigned long pages) {
    max_low_frame = pages;
    min_low_frame = start;
    return init_bootmem_core(contig_page_data.bdata, start, 0, pages);
}

// Marking.

static int __reserve(bootmem_region *b, unsigned long sidx, unsigned long eidx, int flags) {
    bdebug("nid=%td start=%lx end=%lx flags=%x\n", "__reserve", bootmem_nid(b),
           sidx + b->start_pfn, eidx + b->start_pfn, flags);
    for (unsigned long idx = sidx; idx < eidx; idx++) {
        if (!__test_and_set_bit(idx, b->bitmap))
            continue;
        if (flags & RESERVE_EXCLUSIVE) {
            for (unsigned long i = sidx; i < idx; i++)
                __clear_bit(i, b->bitmap);
            return -EBUSY;
        }
        bdebug("silent double reserve of PFN %lx\n", "__reserve", idx + b->start_pfn);
    }
    return 0;
}

static void __free(bootmem_region *b, unsigned long sidx, unsigned long eidx) {
    bdebug("nid=%td start=%lx end=%lx\n", "__free", bootmem_nid(b), sidx + b->start_pfn,
           eidx + b->start_pfn);
    if (b->next_hint > sidx)
        b->next_hint = sidx;
    for (unsigned long idx = sidx; idx < eidx; idx++)
        BUG_ON(!__test_and_clear_bit(idx, b->bitmap));
}

static int mark_bootmem_node(bootmem_region *b, unsigned long start, unsigned long end,
                             int reserve, int flags) {
    bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", "mark_bootmem_node",
           bootmem_nid(b), start, end, reserve, flags);
    BUG_ON(start < b->start_pfn);
    BUG_ON(end > b->end_pfn);
    if (!b->bitmap) // released: its frames belong to the page allocator
        return 0;
    unsigned long sidx = start - b->start_pfn, eidx = end - b->start_pfn;
    if (reserve)
        return __reserve(b, sidx, eidx, flags);
    __free(b, sidx, eidx);
    return 0;
}

static int bootmem_mark_range(unsigned long start, unsigned long end, int reserve, int flags) {
    unsigned long pos = start;
    bootmem_region *b;
    list_for_each_entry(b, &bootmem_list, list) {
        if (pos < b->start_pfn || pos >= b->end_pfn) {
            BUG_ON(pos != start); // a range may not begin in a gap
            continue;
        }
        unsigned long max = min<unsigned long>(b->end_pfn, end);
        int err = mark_bootmem_node(b, pos, max, reserve, flags);
        if (reserve && err) {
            bootmem_mark_range(start, pos, 0, 0);
            return err;
        }
        if (max == end)
            return 0;
        pos = b->end_pfn;
    }
    BUG();
}

extern "C" int bootmem_reserve(unsigned long addr, unsigned long size, int flags) {
    return bootmem_mark_range(pfn_down(addr), pfn_up(addr + size), 1, flags);
}

extern "C" void bootmem_free(unsigned long addr, unsigned long size) {
    unsigned long start = pfn_up(addr), end = pfn_down(addr + size);
    if (start < end)
        bootmem_mark_range(start, end, 0, 0);
}

extern "C" int bootmem_node_reserve(pglist_data *pgdat, unsigned long addr, unsigned long size,
                                    int flags) {
    return mark_bootmem_node(pgdat->bdata, pfn_down(addr), pfn_up(addr + size), 1, flags);
}

extern "C" void bootmem_node_free(pglist_data *pgdat, unsigned long addr, unsigned long size) {
    unsigned long start = pfn_up(addr), end = pfn_down(addr + size);
    if (start < end)
        mark_bootmem_node(pgdat->bdata, start, end, 0, 0);
}

// Allocation.

// Alignment is of absolute frame numbers and addresses, not of offsets.
static unsigned long align_idx(const bootmem_region *b, unsigned long idx, unsigned long step) {
    unsigned long base = b->start_pfn;
    return ALIGN(base + idx, step) - base;
}

static unsigned long align_off(const bootmem_region *b, unsigned long off, unsigned long align) {
    unsigned long base = (unsigned long)b->start_pfn << PAGE_SHIFT;
    return ALIGN(base + off, align) - base;
}

static void *alloc_bootmem_core(bootmem_region *b, unsigned long size, unsigned long align,
                                unsigned long goal, unsigned long limit) {
    bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", "alloc_bootmem_core",
           bootmem_nid(b), size, pfn_up(size), align, goal, limit);
    if (!align)
        align = 1;
    BUG_ON(!size);
    BUG_ON(align & (align - 1));
    BUG_ON(limit && goal + size > limit);
    if (!b->bitmap)
        return nullptr;

    unsigned long min = b->start_pfn, max = b->end_pfn;
    goal >>= PAGE_SHIFT;
    limit >>= PAGE_SHIFT;
    if (limit && max > limit)
        max = limit;
    if (max <= min)
        return nullptr;

    unsigned long step = ::max(align >> PAGE_SHIFT, 1UL);
    unsigned long start = (goal && min < goal && goal < max) ? ALIGN(goal, step) : ALIGN(min, step);
    unsigned long sidx = start - b->start_pfn, midx = max - b->start_pfn;
    unsigned long fallback = 0;
    if (b->next_hint > sidx) {
        // Above the hint first; the range below it once nothing is found there.
        fallback = sidx + 1;
        sidx = align_idx(b, b->next_hint, step);
    }

    for (;;) {
        sidx = find_next_zero_bit(b->bitmap, midx, sidx);
        sidx = align_idx(b, sidx, step);
        unsigned long eidx = sidx + pfn_up(size);
        if (sidx >= midx || eidx > midx) {
            if (!fallback)
                return nullptr;
            sidx = align_idx(b, fallback - 1, step);
            fallback = 0;
            continue;
        }
        unsigned long clash = find_next_bit(b->bitmap, eidx, sidx);
        if (clash < eidx) {
            sidx = align_idx(b, clash, step);
            if (sidx == clash)
                sidx += step;
            continue;
        }

        unsigned long start_off;
        if ((b->last_end & (PAGE_SIZE - 1)) && pfn_down(b->last_end) + 1 == sidx)
            start_off = align_off(b, b->last_end, align);
        else
            start_off = sidx << PAGE_SHIFT;
        bool merge = pfn_down(start_off) < sidx; // starts in the partly used page
        unsigned long end_off = start_off + size;
        b->last_end = end_off;
        b->next_hint = pfn_up(end_off);
        if (__reserve(b, pfn_down(start_off) + merge, pfn_up(end_off), RESERVE_EXCLUSIVE))
            BUG();
        void *region = __va(((unsigned long)b->start_pfn << PAGE_SHIFT) + start_off);
        memset(region, 0, size);
        return region;
    }
}

static void *bootmem_alloc_any_node(unsigned long size, unsigned long align, unsigned long goal,
                                    unsigned long limit) {
    for (;;) {
        bootmem_region *b;
        list_for_each_entry(b, &bootmem_list, list) {
            if (goal && b->end_pfn <= pfn_down(goal))
                continue;
            if (limit && b->start_pfn >= pfn_down(limit))
                break;
            void *region = alloc_bootmem_core(b, size, align, goal, limit);
            if (region)
                return region;
        }
        if (!goal)
            return nullptr;
        goal = 0;
    }
}

// Before the bitmap exists: the logical memory blocks, under the limit of
// what is mapped.
static void *bootmem_alloc_early(unsigned long size, unsigned long align) {
    u64 pa = lmb_alloc_below(size, max(align, 8UL), early_alloc_limit);
    if (!pa)
        return nullptr;
    void *p = __va((unsigned long)pa);
    memset(p, 0, size);
    return p;
}

// Stand-in until the slab allocator is ready: after the release, requests
// are carved from zeroed pages of the page allocator and never given back.
static void *bootmem_alloc_released(unsigned long size, unsigned long align) {
    static unsigned long next, end;
    if (align < 8)
        align = 8;
    if (size > PAGE_SIZE / 2 || align > PAGE_SIZE / 2)
        return alloc_pages_exact(max(size, align), GFP_KERNEL | __GFP_ZERO);
    unsigned long p = ALIGN(next, align);
    if (!next || p + size > end) {
        next = get_zeroed_page(GFP_KERNEL);
        if (!next)
            return nullptr;
        end = next + PAGE_SIZE;
        p = ALIGN(next, align);
    }
    next = p + size;
    return (void *)p;
}

// Where a request goes instead of the bitmap; done is false when the
// bitmap serves it.
#define bootmem_elsewhere(size, align, done)                                     \
    ({                                                                           \
        void *__p = nullptr;                                                     \
        done = true;                                                             \
        mem_phase __now = mem_phase_now();                                       \
        if (__now == mem_phase_blocks) {                                         \
            __p = bootmem_alloc_early(size, align);                              \
        } else if (__now >= mem_phase_slab) {                                    \
            WARN_ON_ONCE(1);                                                     \
            __p = __kmalloc(size, __GFP_ZERO);                                   \
        } else if (__now == mem_phase_pages) {                                   \
            __p = bootmem_alloc_released(size, align);                           \
        } else {                                                                 \
            done = false;                                                        \
        }                                                                        \
        __p;                                                                     \
    })

static void *bootmem_or_panic(void *p, unsigned long size) {
    if (!p) {
        printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
        panic("Out of memory");
    }
    return p;
}

extern "C" void *bootmem_try_alloc(unsigned long size, unsigned long align, unsigned long goal) {
    bool done;
    void *p = bootmem_elsewhere(size, align, done);
    return done ? p : bootmem_alloc_any_node(size, align, goal, 0);
}

extern "C" void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal) {
    bool done;
    void *p = bootmem_elsewhere(size, align, done);
    if (!done)
        p = bootmem_alloc_any_node(size, align, goal, 0);
    return bootmem_or_panic(p, size);
}

extern "C" void *bootmem_alloc_low(unsigned long size, unsigned long align, unsigned long goal) {
    bool done;
    void *p = bootmem_elsewhere(size, align, done);
    if (!done)
        p = bootmem_alloc_any_node(size, align, goal, BOOTMEM_LOW_LIMIT);
    return bootmem_or_panic(p, size);
}

static void *bootmem_node_first(pglist_data *pgdat, unsigned long size, unsigned long align,
                                unsigned long goal, unsigned long limit) {
    void *p = alloc_bootmem_core(pgdat->bdata, size, align, goal, limit);
    return p ? p : bootmem_alloc_any_node(size, align, goal, limit);
}

extern "C" void *bootmem_node_try_alloc(pglist_data *pgdat, unsigned long size,
                                        unsigned long align, unsigned long goal) {
    bool done;
    void *p = bootmem_elsewhere(size, align, done);
    return done ? p : bootmem_node_first(pgdat, size, align, goal, 0);
}

extern "C" void *bootmem_node_alloc(pglist_data *pgdat, unsigned long size, unsigned long align,
                                    unsigned long goal) {
    bool done;
    void *p = bootmem_elsewhere(size, align, done);
    if (!done)
        p = bootmem_node_first(pgdat, size, align, goal, 0);
    return bootmem_or_panic(p, size);
}

extern "C" void *bootmem_node_alloc_low(pglist_data *pgdat, unsigned long size,
                                        unsigned long align, unsigned long goal) {
    bool done;
    void *p = bootmem_elsewhere(size, align, done);
    if (!done)
        p = bootmem_node_first(pgdat, size, align, goal, BOOTMEM_LOW_LIMIT);
    return bootmem_or_panic(p, size);
}

// Release to the page allocator.

extern "C" void bootmem_page_handover(page *p, unsigned int order) {
    unsigned long n = 1UL << order;
    for (unsigned long i = 0; i < n; i++) {
        page_flag_clear(&p[i], pgf_reserved);
        set_page_count(&p[i], 0);
    }
    BUG_ON(PageTail(p));
    set_page_count(p, 1);
    __free_pages(p, order);
}

static unsigned long free_all_bootmem_core(bootmem_region *b) {
    if (!b->bitmap)
        return 0;
    unsigned long start = b->start_pfn, end = b->end_pfn;
    bool aligned = IS_ALIGNED(start, 32UL);
    bdebug("nid=%td start=%lx end=%lx aligned=%d\n", "free_all_bootmem_core", bootmem_nid(b),
           start, end, aligned);

    unsigned long count = 0;
    for (unsigned long pfn = start; pfn < end; pfn += 32) {
        unsigned long vec = ~b->bitmap[(pfn - start) / BITS_PER_LONG];
        if (aligned && vec == ~0UL && pfn + 32 < end) {
            bootmem_page_handover(pfn_to_page(pfn), 5);
            count += 32;
            continue;
        }
        for (unsigned long off = 0; vec && off < 32 && pfn + off < end; off++, vec >>= 1) {
            if (vec & 1) {
                bootmem_page_handover(pfn_to_page(pfn + off), 0);
                count++;
            }
        }
    }

    page *p = virt_to_page(b->bitmap);
    unsigned long pages = bootmem_bitmap_pages(end - start);
    b->bitmap = nullptr; // the map's pages go too
    for (unsigned long i = 0; i < pages; i++)
        bootmem_page_handover(p + i, 0);
    count += pages;
    bdebug("nid=%td released=%lx\n", "free_all_bootmem_core", bootmem_nid(b), count);
    return count;
}

extern "C" unsigned long bootmem_node_release_all(pglist_data *pgdat) {
    return free_all_bootmem_core(pgdat->bdata);
}

extern "C" unsigned long bootmem_release_all(void) {
    unsigned long n = free_all_bootmem_core(contig_page_data.bdata);
    mem_phase_advance(mem_phase_pages);
    return n;
}

extern "C" void bootmem_free_late(unsigned long addr, unsigned long size) {
    for (unsigned long pfn = pfn_up(addr), end = pfn_down(addr + size); pfn < end; pfn++) {
        bootmem_page_handover(pfn_to_page(pfn), 0);
        totalram_pages++;
    }
}
