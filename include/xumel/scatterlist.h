// Scatter lists (lib/scatterlist.cpp): a buffer spread over pages as
// (page, offset, length) entries, long lists chained from page-sized
// chunks, a cursor that maps a list page by page, and copies between a
// list and a linear buffer. A list belongs to its request: no locking.
#pragma once

#include <xumel/compiler.h>
#include <xumel/gfp.h>
#include <xumel/mm.h>
#include <xumel/types.h>

// Marks in the low bits of page_link.
#define SG_CHAIN_MARK 0x01UL // the rest is the next chunk's first entry
#define SG_END_MARK 0x02UL   // last entry of the list

struct scatterlist {
    unsigned long page_link;
    unsigned int offset;
    unsigned int length;
    u64 dma_address;
    unsigned int dma_length;
};
static_assert(sizeof(scatterlist) == 32);

// Entries in one page-sized chunk.
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(scatterlist))
static_assert(SG_MAX_SINGLE_ALLOC == 128);

struct sg_chain_table {
    scatterlist *sgl;
    unsigned int nents;      // entries mapped
    unsigned int orig_nents; // entries allocated, chain entries not counted
};

static inline bool sg_is_chain(const scatterlist *sg) { return sg->page_link & SG_CHAIN_MARK; }
static inline bool sg_is_last(const scatterlist *sg) { return sg->page_link & SG_END_MARK; }
static inline scatterlist *sg_chain_ptr(const scatterlist *sg) {
    return (scatterlist *)(sg->page_link & ~(SG_CHAIN_MARK | SG_END_MARK));
}
static inline page *sg_page(const scatterlist *sg) {
    return (page *)(sg->page_link & ~(SG_CHAIN_MARK | SG_END_MARK));
}

// Sets the page, keeping the end mark.
static inline void sg_assign_page(scatterlist *sg, page *p) {
    sg->page_link = (sg->page_link & SG_END_MARK) | (unsigned long)p;
}
static inline void sg_set_page(scatterlist *sg, page *p, unsigned int len, unsigned int offset) {
    sg_assign_page(sg, p);
    sg->offset = offset;
    sg->length = len;
}
// A kernel-linear buffer.
static inline void sg_set_buf(scatterlist *sg, const void *buf, unsigned int buflen) {
    sg_set_page(sg, virt_to_page(buf), buflen, (unsigned long)buf & ~PAGE_MASK);
}

static inline void sg_mark_end(scatterlist *sg) {
    sg->page_link |= SG_END_MARK;
    sg->page_link &= ~SG_CHAIN_MARK;
}

// Makes the last of prv's prv_nents entries point to the chunk sgl.
static inline void sg_chain(scatterlist *prv, unsigned int prv_nents, scatterlist *sgl) {
    prv[prv_nents - 1].offset = 0;
    prv[prv_nents - 1].length = 0;
    prv[prv_nents - 1].page_link = ((unsigned long)sgl | SG_CHAIN_MARK) & ~SG_END_MARK;
}

#define for_each_sg(sglist, sg, nr, __i) \
    for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

// Cursor flags.
enum : unsigned int {
    SG_MITER_ATOMIC = 1,   // atomic mapping slot; interrupts off
    SG_MITER_TO_SG = 2,    // data is written into the list
    SG_MITER_FROM_SG = 4,  // data is read from the list
};

// The atomic mapping slot of the cursor.
#define SG_MITER_KMAP_SLOT 5

struct sg_mapping_cursor {
    page *page;
    void *addr;
    size_t length;
    size_t consumed; // the user may lower it before the next step
    scatterlist *__sg;
    unsigned int __nents;
    unsigned int __offset;
    unsigned int __flags;
};

typedef scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(scatterlist *sgl, unsigned int nents);

extern "C" {
scatterlist *sg_next(scatterlist *sg);
scatterlist *sg_last(scatterlist *sgl, unsigned int nents);
void sg_init_table(scatterlist *sgl, unsigned int nents);
void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen);
[[nodiscard]] int __sg_alloc_table(sg_chain_table *table, unsigned int nents,
                                   unsigned int max_ents, gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
[[nodiscard]] int sg_alloc_table(sg_chain_table *table, unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(sg_chain_table *table, unsigned int max_ents, sg_free_fn *free_fn);
void sg_free_table(sg_chain_table *table);
void sg_miter_start(sg_mapping_cursor *miter, scatterlist *sgl, unsigned int nents,
                    unsigned int flags);
bool sg_miter_next(sg_mapping_cursor *miter);
void sg_miter_stop(sg_mapping_cursor *miter);
size_t sg_copy_from_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
}
