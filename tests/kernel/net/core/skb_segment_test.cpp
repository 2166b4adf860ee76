// Receive merging at its fragment and size limits, segmentation of
// super-packets (paged, linear and chained), splitting and shifting paged
// bytes.
#include <net/checksum.h>
#include <net/skbuff.h>
#include <xumel/err.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <net/core/skbuff_internal.h>
#include <tests/kernel/mm/slab_fixture.h>

#include "skb_fixture.h"

#define HDR 54

// A received segment: HDR header bytes (zero) and payload from base,
// linear or in fragments of the given sizes; offered with its headers
// parsed.
static skbuff *gro_segment(unsigned linear_payload, const unsigned *frags, int nfrags, int base) {
    skbuff *skb = alloc_skb(HDR + linear_payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 0);
    memset(skb_put(skb, HDR), 0, HDR);
    skb->link_header = skb->data;
    skb->l3_header = skb->data + 14;
    skb->l4_header = skb->data + 34;
    skb->link_hdr_len = 14;
    u8 *p = skb_put(skb, linear_payload);
    for (unsigned i = 0; i < linear_payload; i++)
        p[i] = skb_pat(base++);
    for (int f = 0; f < nfrags; f++) {
        page *pg = alloc_page(GFP_KERNEL);
        u8 *va = (u8 *)lowmem_page_address(pg) + 100;
        for (unsigned i = 0; i < frags[f]; i++)
            va[i] = skb_pat(base++);
        skb_add_rx_frag(skb, f, pg, 100, (int)frags[f]);
    }
    memset(skb->control_block, 0, sizeof(skb->control_block));
    NAPI_GRO_CB(skb)->data_offset = HDR;
    NAPI_GRO_CB(skb)->count = 1;
    skb_shinfo(skb)->seg_size = (u16)(skb->len - HDR);
    return skb;
}

// 9 fragments held and 9 merged make 18; one more fragment is refused and
// changes nothing.
static void gro_fragment_limit(xtest *t) {
    long heads = slab_cache_in_use(skbuff_head_cache);
    static const unsigned nine[] = { 100, 100, 100, 100, 100, 100, 100, 100, 100 };
    skbuff *p = gro_segment(0, nine, 9, 0);
    skbuff *s = gro_segment(0, nine, 9, 900);
    static const unsigned one[] = { 100 };
    skbuff *s2 = gro_segment(0, one, 1, 1800);
    XT_ASSERT(t, p && s && s2);
    skbuff *head = p;
    XT_EXPECT_EQ(t, skb_gro_receive(&head, s), 0);
    XT_EXPECT(t, head == p);
    XT_EXPECT_EQ(t, skb_shinfo(p)->frag_count, 18);
    XT_EXPECT_EQ(t, p->len, (unsigned)HDR + 1800);
    XT_EXPECT_EQ(t, NAPI_GRO_CB(p)->count, 2);
    XT_EXPECT(t, NAPI_GRO_CB(s)->same_flow && NAPI_GRO_CB(s)->free);
    XT_EXPECT_EQ(t, s->len, (unsigned)HDR);
    XT_EXPECT_EQ(t, skb_gro_receive(&head, s2), -E2BIG);
    XT_EXPECT_EQ(t, skb_shinfo(p)->frag_count, 18);
    XT_EXPECT_EQ(t, skb_shinfo(s2)->frag_count, 1);
    XT_EXPECT(t, skb_holds_pattern(p, HDR, 1800, 0));
    kfree_skb(s);
    kfree_skb(s2);
    kfree_skb(p);
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
}

// Linear segments chain under a new head up to 65535 bytes; one byte more
// is refused.
static void gro_size_limit(xtest *t) {
    long heads = slab_cache_in_use(skbuff_head_cache);
    skbuff *head = gro_segment(1000, nullptr, 0, 0);
    XT_ASSERT(t, head);
    skbuff *first = head;
    int base = 1000;
    unsigned total = HDR + 1000;
    while (total < 65535) {
        unsigned n = min(1000u, 65535 - total);
        skbuff *s = gro_segment(n, nullptr, 0, base);
        XT_ASSERT(t, s);
        XT_ASSERT(t, skb_gro_receive(&head, s) == 0);
        XT_EXPECT(t, NAPI_GRO_CB(s)->same_flow && !NAPI_GRO_CB(s)->free);
        base += (int)n;
        total += n;
    }
    XT_EXPECT(t, head != first && skb_shinfo(head)->frag_chain == first);
    XT_EXPECT_EQ(t, head->len, 65535u);
    XT_EXPECT_EQ(t, skb_shinfo(head)->seg_size, 1000);
    XT_EXPECT_EQ(t, skb_shinfo(first)->seg_size, 0);
    XT_EXPECT(t, first->payload_only);
    XT_EXPECT_EQ(t, NAPI_GRO_CB(head)->count, 66);
    skbuff *extra = gro_segment(1, nullptr, 0, base);
    XT_ASSERT(t, extra);
    XT_EXPECT_EQ(t, skb_gro_receive(&head, extra), -E2BIG);
    XT_EXPECT_EQ(t, head->len, 65535u);
    XT_EXPECT(t, skb_holds_pattern(head, HDR, 65535 - HDR, 0));
    kfree_skb(extra);
    kfree_skb(head);
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
}

// A super-packet of HDR header bytes and 1000 payload bytes cut at 300:
// three full segments and a short last one, each with the headers.
struct segment_case {
    const char *what;
    u32 features;
    unsigned linear;       // payload bytes in the linear part
    bool chained;          // the rest as chain members of 300 bytes, else fragments
    unsigned frags[4];     // the fragments' sizes, none past the first zero
    unsigned seg_frags[4]; // each segment's fragment count, checked when set
};

static const segment_case segment_cases[] = {
    { "paged, scatter-gather", 0x1, 100, false, { 450, 450 }, { 1, 2, 1, 1 } },
    { "paged, no scatter-gather", 0, 100, false, { 450, 450 }, {} },
    { "all linear", 0x1, 1000, false, {}, {} },
    { "chained members", 0x1, 0, true, {}, {} },
    // A fragment ending with a segment, two lying inside the next, and the
    // last cut at both ends by the third.
    { "fragment ends at segment ends", 0x1, 0, false, { 300, 100, 50, 550 }, { 1, 3, 1, 1 } },
};

static void skb_segment_cases(xtest *t) {
    long heads = slab_cache_in_use(skbuff_head_cache);
    for (const segment_case &c : segment_cases) {
        t->name = c.what;
        int nfrags = 0;
        while (nfrags < 4 && c.frags[nfrags])
            nfrags++;
        skbuff *skb = gro_segment(c.linear, c.frags, nfrags, 0);
        XT_ASSERT(t, skb);
        if (c.chained) {
            for (int m = 0; m < 4; m++)
                skb_chain_append(skb, skb_build_linear(0, m < 3 ? 300 : 100, m * 300));
        }
        for (int i = 0; i < HDR; i++)
            skb->data[i] = (u8)(0x80 + i);
        skb_shinfo(skb)->seg_size = 300;
        skb->protocol = htons(0x0800);
        __skb_pull(skb, HDR);
        skbuff *segs = skb_segment(skb, c.features);
        XT_ASSERT(t, !IS_ERR(segs) && segs);
        int n = 0, base = 0;
        for (skbuff *s = segs; s; s = s->queue_next, n++) {
            unsigned want = n < 3 ? 300 : 100;
            XT_EXPECT_EQ(t, s->len, HDR + want);
            XT_EXPECT(t, s->link_header == s->data && s->l3_header == s->data + 14);
            XT_EXPECT(t, s->l4_header == s->data + 34);
            XT_EXPECT_EQ(t, s->protocol, htons(0x0800));
            XT_EXPECT_EQ(t, s->data[0], 0x80);
            XT_EXPECT_EQ(t, s->data[HDR - 1], 0x80 + HDR - 1);
            XT_EXPECT(t, skb_holds_pattern(s, HDR, (int)want, base));
            // The fragment records cover the segment's bytes and no more.
            if (!c.chained)
                XT_EXPECT_EQ(t, skb_pagelen(s), s->len);
            if (c.seg_frags[0])
                XT_EXPECT_EQ(t, skb_shinfo(s)->frag_count, c.seg_frags[n]);
            if (!(c.features & 1)) {
                XT_EXPECT(t, !skb_is_nonlinear(s));
                XT_EXPECT_EQ(t, csum_fold(s->csum), csum_fold(csum_partial(s->data + HDR, (int)want, 0)));
            }
            base += (int)want;
        }
        XT_EXPECT_EQ(t, n, 4);
        // Each segment holds a reference on each page it takes bytes
        // from: the first page serves two, the second three.
        if (c.linear == 100 && (c.features & 1)) {
            XT_EXPECT_EQ(t, page_refs(skb_shinfo(skb)->page_frags[0].page), 3);
            XT_EXPECT_EQ(t, page_refs(skb_shinfo(skb)->page_frags[1].page), 4);
        }
        if (nfrags == 4) {
            static const int refs[] = { 2, 2, 2, 4 };
            for (int f = 0; f < 4; f++)
                XT_EXPECT_EQ(t, page_refs(skb_shinfo(skb)->page_frags[f].page), refs[f]);
        }
        free_list(segs);
        kfree_skb(skb);
    }
    t->name = "skb_segment_cases";
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
}

// Every header byte of every segment, for header lengths around the copy's
// 64, 32, 16, 8, 4, 2 and 1-byte steps and past its longest, at each
// offset in a word: the payload in two fragments, the headers alone in
// each segment's linear part, so that a byte copied past them would land
// in the area's shared record.
static void skb_segment_header_bytes(xtest *t) {
    static const unsigned lens[] = { 34, 54, 66, 67, 97, 127, 128, 130, 131, 134, 190 };
    long heads = slab_cache_in_use(skbuff_head_cache);
    for (unsigned room = 32; room < 36; room++) {
        for (unsigned hdr : lens) {
            t->name = "header bytes";
            skbuff *skb = alloc_skb(room + hdr, GFP_KERNEL);
            XT_ASSERT(t, skb);
            skb_reserve(skb, (int)room);
            u8 *h = skb_put(skb, hdr);
            for (unsigned i = 0; i < hdr; i++)
                h[i] = (u8)(0x41 + i * 7);
            skb->link_header = skb->data;
            skb->l3_header = skb->data + 14;
            skb->l4_header = skb->data + 34;
            skb->link_hdr_len = 14;
            int base = 0;
            for (int f = 0; f < 2; f++) {
                page *pg = alloc_page(GFP_KERNEL);
                XT_ASSERT(t, pg);
                u8 *va = (u8 *)lowmem_page_address(pg) + 100;
                for (unsigned i = 0; i < 450; i++)
                    va[i] = skb_pat(base++);
                skb_add_rx_frag(skb, f, pg, 100, 450);
            }
            skb_shinfo(skb)->seg_size = 300;
            skb->protocol = htons(0x0800);
            __skb_pull(skb, hdr);
            skbuff *segs = skb_segment(skb, 0x1);
            XT_ASSERT(t, !IS_ERR(segs) && segs);
            int n = 0;
            base = 0;
            for (skbuff *s = segs; s; s = s->queue_next, n++) {
                unsigned want = 300;
                bool same = skb_headlen(s) == hdr && s->len == hdr + want;
                for (unsigned i = 0; i < hdr && same; i++)
                    same = s->data[i] == (u8)(0x41 + i * 7);
                if (!same)
                    xtest_fail(t, __FILE__, __LINE__, "room %u, %u header bytes: segment %d differs",
                               room, hdr, n);
                XT_EXPECT(t, skb_holds_pattern(s, (int)hdr, (int)want, base));
                XT_EXPECT_EQ(t, skb_shinfo(s)->frag_count, n == 1 ? 2 : 1);
                base += (int)want;
            }
            XT_EXPECT_EQ(t, n, 3);
            free_list(segs);
            kfree_skb(skb);
        }
    }
    t->name = "skb_segment_header_bytes";
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
}

static void skb_split_cases(xtest *t) {
    static const unsigned frags[] = { 100, 100 };
    // Inside the linear part: the rest of it is copied, the fragments move.
    skbuff *a = skb_build(0, 60, frags), *a1 = alloc_skb(100, GFP_KERNEL);
    XT_ASSERT(t, a && a1);
    skb_split(a, a1, 40);
    XT_EXPECT(t, a->len == 40 && !skb_is_nonlinear(a));
    XT_EXPECT(t, a1->len == 220 && skb_headlen(a1) == 20 && skb_shinfo(a1)->frag_count == 2);
    XT_EXPECT(t, skb_holds_pattern(a1, 0, 220, 40));
    kfree_skb(a);
    kfree_skb(a1);
    // Inside a fragment: it serves both, with a page reference each.
    skbuff *b = skb_build(0, 60, frags), *b1 = alloc_skb(0, GFP_KERNEL);
    XT_ASSERT(t, b && b1);
    page *pg = skb_shinfo(b)->page_frags[0].page;
    skb_split(b, b1, 90);
    XT_EXPECT(t, b->len == 90 && skb_shinfo(b)->frag_count == 1);
    XT_EXPECT(t, b1->len == 170 && skb_shinfo(b1)->frag_count == 2);
    XT_EXPECT_EQ(t, page_refs(pg), 2);
    XT_EXPECT(t, skb_holds_pattern(b, 0, 90, 0) && skb_holds_pattern(b1, 0, 170, 90));
    kfree_skb(b);
    kfree_skb(b1);

    // A paged buffer, as a send queue's: split at fragment ends and inside
    // the first, a middle and the last fragment. Each part holds its bytes
    // in the fragments it should, and only a shared fragment's page gains
    // a reference.
    static const unsigned sizes[] = { 30, 70, 50, 90, 40, 60 };
    static const struct {
        unsigned len, kept, moved, shared;
    } at[] = { { 1, 1, 6, 1 }, { 30, 1, 5, 0 }, { 100, 2, 4, 0 }, { 120, 3, 4, 1 },
               { 240, 4, 2, 0 }, { 250, 5, 2, 1 }, { 339, 6, 1, 1 } };
    for (const auto &c : at) {
        skbuff *s = skb_build(0, 0, sizes), *s1 = alloc_skb(0, GFP_KERNEL);
        XT_ASSERT(t, s && s1);
        page *pages[6];
        for (unsigned i = 0; i < 6; i++)
            pages[i] = skb_shinfo(s)->page_frags[i].page;
        skb_split(s, s1, c.len);
        const skb_shared_area *sh = skb_shinfo(s), *sh1 = skb_shinfo(s1);
        XT_EXPECT(t, s->len == c.len && s->data_len == c.len && s1->len == 340 - c.len &&
                         s1->data_len == 340 - c.len);
        XT_EXPECT(t, sh->frag_count == c.kept && sh1->frag_count == c.moved);
        XT_EXPECT(t, skb_pagelen(s) == c.len && skb_pagelen(s1) == 340 - c.len);
        XT_EXPECT(t, skb_holds_pattern(s, 0, (int)c.len, 0) &&
                         skb_holds_pattern(s1, 0, (int)(340 - c.len), (int)c.len));
        XT_EXPECT_EQ(t, sh1->page_frags[0].page, pages[6 - c.moved]);
        for (unsigned i = 0; i < 6; i++)
            XT_EXPECT_EQ(t, page_refs(pages[i]), i == c.kept - 1 && c.shared ? 2 : 1);
        kfree_skb(s);
        kfree_skb(s1);
    }
}

static skbuff *paged_only(int nfrags, int base) {
    static const unsigned sizes[MAX_PAGE_FRAGS] = { 50, 50, 50, 50, 50, 50, 50, 50, 50,
                                                    50, 50, 50, 50, 50, 50, 50, 50, 50 };
    return skb_build_n(0, 0, sizes, nfrags, base);
}

static void skb_shift_cases(xtest *t) {
    // The whole of skb into a target without room for its fragments: 0 and
    // nothing changes.
    skbuff *tgt = paged_only(15, 0), *skb = paged_only(4, 750);
    XT_ASSERT(t, tgt && skb);
    XT_EXPECT_EQ(t, skb_shift_paged_bytes(tgt, skb, 200), 0);
    XT_EXPECT(t, tgt->len == 750 && skb->len == 200 && skb_shinfo(skb)->frag_count == 4);
    // Part of it fits: one whole fragment and half of the next.
    XT_EXPECT_EQ(t, skb_shift_paged_bytes(tgt, skb, 75), 75);
    XT_EXPECT(t, tgt->len == 825 && skb_shinfo(tgt)->frag_count == 17);
    XT_EXPECT(t, skb->len == 125 && skb_shinfo(skb)->frag_count == 3);
    XT_EXPECT_EQ(t, skb->ip_summed, csum_offload);
    XT_EXPECT(t, skb_holds_pattern(tgt, 0, 825, 0) && skb_holds_pattern(skb, 0, 125, 825));
    kfree_skb(tgt);
    kfree_skb(skb);
}

XTEST_SUITE(net_skb_segment, XTEST_CASE(gro_fragment_limit), XTEST_CASE(gro_size_limit),
            XTEST_CASE(skb_segment_cases), XTEST_CASE(skb_segment_header_bytes),
            XTEST_CASE(skb_split_cases),
            XTEST_CASE(skb_shift_cases));
