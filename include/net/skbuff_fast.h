// Socket buffers taken and given back in line, for the ways that take or
// free one for every packet (the segmentation's loop, a driver's receive,
// TCP's ACKs and reads) and for the exported entry points: the fast-clone
// pair record, the caches, and the allocation's and release's steps.
#pragma once

#include <net/dst.h>
#include <net/skbuff.h>
#include <asm/cache.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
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

static inline u8 *skb_area_alloc(unsigned int size, gfp_t gfp, unsigned long caller) {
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

// A device's buffer of len bytes after the pad, as __netdev_alloc_skb
// takes it; in line also in a driver's receive loop, which would
// otherwise pay a call and frame for each frame.
static __always_inline skbuff *netdev_alloc_inline(net_device *dev, unsigned int len, gfp_t gfp,
                                                   unsigned long caller) {
    // Bounded before the pad is added, which could wrap.
    if (unlikely(len > (1u << 30) - NET_SKB_PAD))
        return nullptr;
    skbuff *skb = alloc_skb_inline(len + NET_SKB_PAD, gfp, 0, caller, NET_SKB_PAD);
    // The device field lies in the zeroed lines: no device is no store.
    if (likely(skb) && !(__builtin_constant_p(dev) && !dev))
        skb->dev = dev;
    return skb;
}

// A chain's members freed and the list cleared.
void skb_drop_list(skbuff **listp);
// The security path, tracking and reassembly references let go.
void skb_drop_namespace_refs(skbuff *skb);

// A fragment's page reference dropped in line: false, the count left as
// it was, for the last one, which put_page takes. The count's test is the
// reservation loop's own.
static __always_inline bool skb_frag_ref_drop(page *p) {
    asm goto("1:\tlwarx\t12,%0,%1\n"
             "\tcmpwi\t12,1\n"
             "\tble-\t%l[last]\n"
             "\taddi\t12,12,-1\n"
             "\tstwcx.\t12,%0,%1\n"
             "\tbne-\t1b"
             :
             : "b"(p), "r"(offsetof(page, _count))
             : "r12", "cc", "memory"
             : last);
    return true;
last:
    return false;
}

// The fragments' pages, n of them: each reference dropped in line, a
// compound page's and a last one by put_page.
static __always_inline void skb_frags_put(const page_frag *f, unsigned n) {
    const page_frag *end = f + n;
    do {
        page *p = f->page;
        if (unlikely(READ_ONCE(p->flags) & (1UL << pgf_head | 1UL << pgf_tail)) ||
            unlikely(!skb_frag_ref_drop(p)))
            put_page(p);
    } while (++f != end);
}

// The data area loses this header; the last holder releases it. A header
// that was never cloned is its only holder.
static inline __attribute__((always_inline)) void __skb_drop_data(skbuff *skb) {
    skb_shared_area *sh = skb_shinfo(skb);
    // A payload-only header holds a payload reference beside its data one.
    if (skb->is_clone && atomic_sub_return((int)(1 | (u32)skb->payload_only << 16), &sh->data_refs))
        return;
    // A linear area, the usual one, is told by one test.
    if (unlikely(sh->frag_count | (unsigned long)sh->frag_chain)) {
        if (unsigned n = sh->frag_count)
            skb_frags_put(sh->page_frags, n);
        if (sh->frag_chain)
            skb_drop_list(&sh->frag_chain);
    }
    kfree_fast(skb->head);
}

// A header or pair back to its cache: the slot's own slab takes it in
// line, any other goes to the slab's slow free.
static inline __attribute__((always_inline)) void skb_header_cache_free(kmem_cache *s, void *x) {
    page *p = compound_head(virt_to_page(x));
    unsigned long irq = arch_local_irq_save();
    if (likely(slab_slot_free(&s->cpu, p, x, irq)))
        return;
    kmem_cache_free_miss(s, x, p, irq);
}

// The header goes back by its pair state.
static inline __attribute__((always_inline)) void skb_free_header(skbuff *skb) {
    skb_fclone_pair *pair;
    // Tested in this order, the single header's state by the field's own
    // extraction: as a switch the in-line free had the lead tested first.
    unsigned state = skb->clone_pair_state;
    if (likely(state == pair_none)) {
        skb_header_cache_free(skbuff_head_cache, skb);
        return;
    }
    if (state == pair_lead) {
        pair = container_of(skb, skb_fclone_pair, first);
    } else {
        pair = container_of(skb, skb_fclone_pair, companion);
        skb->clone_pair_state = pair_none; // free for the next clone
    }
    // A lone half is the last user without the atomic step.
    if (atomic_read(&pair->pair_refs) == 1 || atomic_dec_and_test(&pair->pair_refs))
        skb_header_cache_free(skbuff_fclone_cache, pair);
}

// A buffer whose last reference is gone released, in line in the frees
// and where a buffer's last use frees it on a hot way.
static inline __attribute__((always_inline)) void skb_release(skbuff *skb) {
    // A sent buffer's route and owner in line, under one test; the rest,
    // rarer, under another.
    if (unlikely(((unsigned long)skb->route | (unsigned long)skb->release_hook) != 0)) {
        skb_route_drop(skb);
        if (skb->release_hook)
            skb->release_hook(skb);
    }
    nf_conntrack *ct = skb->conntrack_ref;
    if (unlikely(((unsigned long)skb->security_path | (unsigned long)ct |
                  (unsigned long)skb->reasm_buffer) != 0)) {
        // A tracked frame's reference alone, a sent clone's or a received
        // frame's, is dropped here.
        if (likely(!((unsigned long)skb->security_path | (unsigned long)skb->reasm_buffer))) {
            if (atomic_dec_and_test(conntrack_refs(ct)))
                nf_conntrack_destroy(ct);
            skb->conntrack_ref = nullptr;
        } else {
            skb_drop_namespace_refs(skb);
        }
    }
    __skb_drop_data(skb);
    skb_free_header(skb);
}
