// Helpers of the scatter walk that the block and hash walks share.
#pragma once

#include <xumel/crypto_algapi.h>
#include <xumel/highmem.h>
#include <xumel/softirq.h>

static inline unsigned int offset_in_page(unsigned long x) { return x & ~PAGE_MASK; }

// The atomic slot of a walk: its direction, and softirq or process context.
static inline unsigned crypto_kmap_type(int out) {
    if (in_softirq())
        return out ? km_softirq1 : km_softirq0;
    return out ? km_user1 : km_user0;
}

static inline page *scatterwalk_page(sg_walk_pos *walk) {
    return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}

static inline void scatterwalk_unmap(void *vaddr, int out) {
    kunmap_atomic(vaddr, crypto_kmap_type(out));
}

// Bytes from the position to the end of its entry or of its page.
static inline unsigned int scatterwalk_pagelen(sg_walk_pos *walk) {
    unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned int len_this_page = offset_in_page(~walk->offset) + 1;
    return len_this_page > len ? len : len_this_page;
}

static inline unsigned int scatterwalk_clamp(sg_walk_pos *walk, unsigned int nbytes) {
    unsigned int len = scatterwalk_pagelen(walk);
    return nbytes > len ? len : nbytes;
}

static inline bool scatterwalk_aligned(sg_walk_pos *walk, unsigned int alignmask) {
    return !(walk->offset & alignmask);
}

static inline void scatterwalk_advance(sg_walk_pos *walk, unsigned int nbytes) {
    walk->offset += nbytes;
}
