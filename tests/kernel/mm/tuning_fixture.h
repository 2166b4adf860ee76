// A fixture over the live node: the zones take the sizes a case gives, with
// interrupts off and no page blocks, while the case computes; the node's own
// figures come back on leave.
#pragma once

#include <mm/mm_internal.h>
#include <xumel/irqflags.h>
#include <xumel/mm.h>
#include <xumel/string.h>

#include <tests/kernel/framework/log_text.h>

struct tuning_fixture {
    struct saved_zone {
        unsigned long present, spanned, watermark[3], lowmem_reserve[MAX_NR_ZONES];
        unsigned long *pageblock_flags;
        int pcp_high, pcp_batch;
        unsigned int inactive_ratio;
    } zones[MAX_NR_ZONES];
    int min_free_kbytes, ratio[MAX_NR_ZONES - 1], percpu_fraction, movable, grouping_off;
    unsigned long reserve_total, pagecache_total;
    zonelist zl;
    unsigned long flags;

    // present: pages of DMA, Normal, HighMem and Movable.
    void enter(const unsigned long present[MAX_NR_ZONES]) {
        flags = arch_local_irq_save();
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            zone &z = contig_page_data.node_zones[i];
            zones[i] = { z.present_pages, z.spanned_pages, { z.watermark[0], z.watermark[1],
                         z.watermark[2] }, {}, z.pageblock_flags, z.pcp.high, z.pcp.batch,
                         z.inactive_ratio };
            memcpy(zones[i].lowmem_reserve, z.lowmem_reserve, sizeof(z.lowmem_reserve));
            z.present_pages = z.spanned_pages = present[i];
            z.pageblock_flags = nullptr;
            memset(z.watermark, 0, sizeof(z.watermark));
        }
        ::memcpy(ratio, lowmem_reserve_ratio, sizeof(ratio));
        min_free_kbytes = ::min_free_kbytes;
        percpu_fraction = percpu_pagelist_fraction;
        movable = movable_zone;
        movable_zone = zone_type_normal;
        grouping_off = mobility_grouping_off;
        reserve_total = reserve_pages_total;
        pagecache_total = pagecache_pages_total;
        zl = contig_page_data.node_zonelists[0];
    }

    void leave() {
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            zone &z = contig_page_data.node_zones[i];
            saved_zone &s = zones[i];
            z.present_pages = s.present;
            z.spanned_pages = s.spanned;
            memcpy(z.watermark, s.watermark, sizeof(z.watermark));
            memcpy(z.lowmem_reserve, s.lowmem_reserve, sizeof(z.lowmem_reserve));
            z.pageblock_flags = s.pageblock_flags;
            z.pcp.high = s.pcp_high;
            z.pcp.batch = s.pcp_batch;
            z.inactive_ratio = s.inactive_ratio;
        }
        ::memcpy(lowmem_reserve_ratio, ratio, sizeof(ratio));
        ::min_free_kbytes = min_free_kbytes;
        percpu_pagelist_fraction = percpu_fraction;
        movable_zone = movable;
        mobility_grouping_off = grouping_off;
        reserve_pages_total = reserve_total;
        pagecache_pages_total = pagecache_total;
        contig_page_data.node_zonelists[0] = zl;
        arch_local_irq_restore(flags);
    }
};

static inline zone *node_zone(int i) { return &contig_page_data.node_zones[i]; }

// The text logged since mark with each line's level and time stamp taken
// off, so that a report spanning lines reads as it was printed.
static inline const char *log_text_since(u32 mark, char *buf, size_t size) {
    log_since(mark, buf, size);
    char *out = buf;
    bool start = true;
    for (const char *p = buf; *p;) {
        if (start && p[0] == '<' && p[1] && p[2] == '>') {
            p += 3;
            if (*p == '[') {
                const char *e = strchr(p, ']');
                if (e && e[1] == ' ')
                    p = e + 2;
            }
        }
        start = *p == '\n';
        *out++ = *p++;
    }
    *out = '\0';
    return buf;
}
