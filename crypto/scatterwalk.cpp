// The scatter walk: a position in a scatter list moved page by page, with
// atomic mappings whose slot depends on direction and on softirq context.
#include "crypto_internal.h"
#include "scatterwalk_internal.h"

#include <xumel/bug.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/pagemap.h>
#include <xumel/softirq.h>

// Copies between a flat buffer and a scatter list, one piece of a page at a time.
// scatterwalk_start puts the position at an entry, scatterwalk_map maps the page under it, and
// scatterwalk_pagedone flushes a written page and moves to the next page or entry. The offset
// counts from the first page of the entry, so it can exceed PAGE_SIZE. An entry the walk starts on
// must have a nonzero length.
extern "C" void scatterwalk_start(sg_walk_pos *walk, scatterlist *sg) {
    walk->sg = sg;
    BUG_ON(!sg->length);
    walk->offset = sg->offset;
}
EXPORT_KSYM_GPL(scatterwalk_start);

// The mapping is atomic: the caller must not sleep until it has unmapped with the same out value,
// which selects the slot.
extern "C" void *scatterwalk_map(sg_walk_pos *walk, int out) {
    return (u8 *)kmap_atomic(scatterwalk_page(walk), crypto_kmap_type(out)) +
           offset_in_page(walk->offset);
}
EXPORT_KSYM_GPL(scatterwalk_map);

static void scatterwalk_pagedone(sg_walk_pos *walk, int out, unsigned int more) {
    // The page of the last byte written, when this entry got any.
    if (out && walk->offset > walk->sg->offset) {
        // The offset is one past the last byte. With 4096-byte pages, an offset of 4096 still
        // means page 0, hence the minus one.
        page *p = sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT);
        if (!PageSlab(p))
            flush_dcache_page(p);
    }
    if (more) {
        // This also handles an entry that ends inside a page: offset 100 and length 200 end at
        // 300, which rounds up to 4096, past the entry, so the walk takes the next one.
        walk->offset = ALIGN(walk->offset, PAGE_SIZE);
        if (walk->offset >= walk->sg->offset + walk->sg->length)
            scatterwalk_start(walk, scatterwalk_sg_next(walk->sg));
    }
}

extern "C" void scatterwalk_done(sg_walk_pos *walk, int out, int more) {
    if (!offset_in_page(walk->offset) || !more)
        scatterwalk_pagedone(walk, out, more);
}
EXPORT_KSYM_GPL(scatterwalk_done);

extern "C" void scatterwalk_copychunks(void *buf, sg_walk_pos *walk, size_t nbytes, int out) {
    for (;;) {
        unsigned int len_this_page = scatterwalk_pagelen(walk);
        if (len_this_page > nbytes)
            len_this_page = nbytes;
        u8 *vaddr = (u8 *)scatterwalk_map(walk, out);
        if (out)
            memcpy(vaddr, buf, len_this_page);
        else
            memcpy(buf, vaddr, len_this_page);
        scatterwalk_unmap(vaddr, out);
        walk->offset += len_this_page;
        if (nbytes == len_this_page)
            break;
        buf = (u8 *)buf + len_this_page;
        nbytes -= len_this_page;
        scatterwalk_pagedone(walk, out, 1);
    }
}
EXPORT_KSYM_GPL(scatterwalk_copychunks);

extern "C" void scatterwalk_map_and_copy(void *buf, scatterlist *sg, unsigned int start,
                                         unsigned int nbytes, int out) {
    // Without this, an empty copy placed at the very end of the list would search past the last
    // entry.
    if (!nbytes)
        return;
    unsigned int offset = 0;
    for (;;) {
        // With entries of 16 and 32 bytes and start 20, the search stops at the second entry with
        // offset 16, and the walk begins 4 bytes into it.
        if (start < offset + sg->length)
            break;
        offset += sg->length;
        sg = scatterwalk_sg_next(sg);
    }
    sg_walk_pos walk;
    scatterwalk_start(&walk, sg);
    walk.offset += start - offset;
    scatterwalk_copychunks(buf, &walk, nbytes, out);
    scatterwalk_done(&walk, out, 0);
}
EXPORT_KSYM_GPL(scatterwalk_map_and_copy);
