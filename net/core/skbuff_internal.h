// What the socket-buffer files share: the fast-clone pair record, the
// caches and the release steps.
#pragma once

#include <net/skbuff.h>
#include <asm/cache.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>

struct kmem_cache;

// A fast-clone pair: the first header, its companion and the pair's count.
struct skb_fclone_pair {
    skbuff first;
    skbuff companion;
    atomic_t pair_refs;
};

extern kmem_cache *skbuff_head_cache;
extern kmem_cache *skbuff_fclone_cache;

#define SKB_SHARED_SIZE SKB_DATA_ALIGN((unsigned int)sizeof(skb_shared_area))

// The allocation's clear: the header's lines up to tail zeroed with dcbz.
// The slab keeps the header on lines of its own (the caches are created
// line-aligned, checked in skb_init); tail and end, the rest of the last
// line, are stored by the caller after this.
static constexpr unsigned SKB_CLEAR_LINES =
    (offsetof(skbuff, tail) + L1_CACHE_BYTES - 1) / L1_CACHE_BYTES;
static_assert(offsetof(skbuff, end) + sizeof(u8 *) >= SKB_CLEAR_LINES * L1_CACHE_BYTES &&
              SKB_CLEAR_LINES * L1_CACHE_BYTES <= sizeof(skbuff));
static inline void skb_clear_header_lines(skbuff *skb) {
    static_assert(SKB_CLEAR_LINES == 5 && L1_CACHE_BYTES == 32);
    asm volatile("dcbz 0,%0\n\t"
                 "dcbz %1,%0\n\t"
                 "dcbz %2,%0\n\t"
                 "dcbz %3,%0\n\t"
                 "dcbz %4,%0"
                 :
                 : "r"(skb), "b"(32), "b"(64), "b"(96), "b"(128)
                 : "memory");
}

// Allocation step 4: the shared record of a new (or recycled) area.
static inline void skb_shared_reset(skb_shared_area *sh) {
    atomic_set(&sh->data_refs, 1);
    sh->frag_count = 0;
    sh->seg_size = 0;
    sh->seg_count = 0;
    sh->seg_type = 0;
    sh->frag_id6 = 0;
    sh->stamp_flags = 0;
    sh->frag_chain = nullptr;
    sh->hw_stamps[0].tv64 = 0;
    sh->hw_stamps[1].tv64 = 0;
}

// The same for a new area: when the record starts a line, as it does
// unless the allocator debugs the area, its first two lines are zeroed by
// dcbz (the fields above and the first page fragments, which no count
// covers yet), then the holder count is stored.
static inline void skb_shared_reset_new(skb_shared_area *sh) {
    static_assert(offsetof(skb_shared_area, hw_stamps) + sizeof(sh->hw_stamps) <= 2 * L1_CACHE_BYTES &&
                  sizeof(skb_shared_area) >= 2 * L1_CACHE_BYTES);
    if (unlikely((unsigned long)sh & (L1_CACHE_BYTES - 1))) {
        skb_shared_reset(sh);
        return;
    }
    asm volatile("dcbz 0,%0\n\tdcbz %1,%0" : : "r"(sh), "b"(L1_CACHE_BYTES) : "memory");
    atomic_set(&sh->data_refs, 1);
}

static u8 *skb_area_alloc(unsigned int size, gfp_t gfp, unsigned long caller) {
    return (u8 *)kmalloc_large_fast(size + SKB_SHARED_SIZE, gfp, caller);
}

// The allocation in line in the exported entry points and in the
// segmentation's loop, which would otherwise pay a second call and frame
// for every buffer.
// headroom bytes of the area are reserved, as skb_reserve would.
static __always_inline skbuff *alloc_skb_inline(unsigned int size, gfp_t gfp, int fclone,
                                                unsigned long caller, unsigned int headroom = 0) {
    // Larger areas than any allocator serves; also keeps the rounding below
    // from wrapping.
    if (unlikely(size > (1u << 30)))
        return nullptr;
    kmem_cache *cache = fclone ? skbuff_fclone_cache : skbuff_head_cache;
    skbuff *skb = (skbuff *)kmem_cache_alloc_fast(cache, gfp & ~__GFP_DMA);
    if (!skb)
        return nullptr;
    size = SKB_DATA_ALIGN(size);
    u8 *data = skb_area_alloc(size, gfp, caller);
    if (!data) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    skb_clear_header_lines(skb);
    skb->mem_charge = size + sizeof(skbuff);
    atomic_set(&skb->refs, 1);
    skb->head = data;
    skb->data = skb->tail = data + headroom;
    skb->end = data + size;
    skb_shared_reset_new(skb_shinfo(skb));
    if (fclone) {
        skb_fclone_pair *pair = container_of(skb, skb_fclone_pair, first);
        skb->clone_pair_state = pair_lead;
        atomic_set(&pair->pair_refs, 1);
        pair->companion.clone_pair_state = pair_none;
    }
    return skb;
}

// The data area loses this header (the last holder frees it).
void skb_drop_data(skbuff *skb);
// Drops the route, security path, release hook, tracking and reassembly
// references.
void skb_drop_header_state(skbuff *skb);

extern "C" {
void skb_init(void);
}
