// Socket buffers built for tests: a linear part and page fragments filled
// with a known pattern (byte i of the packet is skb_pat(i)), chain members
// appended, and a check of a range against the pattern.
#pragma once

#include <net/skbuff.h>
#include <xumel/gfp.h>
#include <xumel/mm.h>
#include <xumel/string.h>

static inline u8 skb_pat(int i) { return (u8)(i * 7 + 3); }

// headroom, then linear bytes, then one page fragment per size (each at
// offset 100 of a fresh page); the pattern starts at base.
static inline skbuff *skb_build_n(unsigned headroom, unsigned linear, const unsigned *frags,
                                  int nfrags, int base) {
    skbuff *skb = alloc_skb(headroom + linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)headroom);
    u8 *p = skb_put(skb, linear);
    int pos = base;
    for (unsigned i = 0; i < linear; i++)
        p[i] = skb_pat(pos++);
    for (int f = 0; f < nfrags; f++) {
        page *pg = alloc_page(GFP_KERNEL);
        if (!pg) {
            kfree_skb(skb);
            return nullptr;
        }
        u8 *va = (u8 *)lowmem_page_address(pg) + 100;
        for (unsigned i = 0; i < frags[f]; i++)
            va[i] = skb_pat(pos++);
        skb_add_rx_frag(skb, f, pg, 100, (int)frags[f]);
    }
    return skb;
}

template <int N>
static inline skbuff *skb_build(unsigned headroom, unsigned linear, const unsigned (&frags)[N],
                                int base = 0) {
    return skb_build_n(headroom, linear, frags, N, base);
}

static inline skbuff *skb_build_linear(unsigned headroom, unsigned linear, int base = 0) {
    return skb_build_n(headroom, linear, nullptr, 0, base);
}

// Appends member to head's chain.
static inline void skb_chain_append(skbuff *head, skbuff *member) {
    skbuff **mp = &skb_shinfo(head)->frag_chain;
    while (*mp)
        mp = &(*mp)->queue_next;
    *mp = member;
    member->queue_next = nullptr;
    head->len += member->len;
    head->data_len += member->len;
    head->mem_charge += member->len;
}

// Bytes offset..offset+len of the packet follow the pattern from base.
static inline bool skb_holds_pattern(const skbuff *skb, int offset, int len, int base) {
    static u8 buf[70000];
    if (skb_copy_bits(skb, offset, buf, len))
        return false;
    for (int i = 0; i < len; i++)
        if (buf[i] != skb_pat(base + i))
            return false;
    return true;
}

static inline int page_refs(page *pg) { return atomic_read(&pg->_count); }

// Frees a list of segments linked by queue_next.
static inline void free_list(skbuff *segs) {
    while (segs) {
        skbuff *next = segs->queue_next;
        segs->queue_next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
}
