// Segmentation and receive merging: cutting a super-packet into segments,
// appending a received segment to the packet being merged, and moving
// paged bytes between buffers without copying them.
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/string.h>

#include "skbuff_internal.h"

static void skb_list_free(skbuff *segs) {
    while (segs) {
        skbuff *next = segs->queue_next;
        segs->queue_next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
}

// A reused chain member gets room for the headers in front and a private
// header area: the shortfall is grown in steps of 32 bytes.
static int skb_cow_head_for(skbuff *skb, unsigned int needed) {
    if (needed < NET_SKB_PAD)
        needed = NET_SKB_PAD;
    int delta = (int)needed - (int)skb_headroom(skb);
    if (delta < 0)
        delta = 0;
    if (!delta && !skb_header_cloned(skb))
        return 0;
    return pskb_expand_head(skb, (int)SKB_DATA_ALIGN((unsigned)delta), 0, GFP_ATOMIC);
}

// The headers in front of a segment's payload, copied from the
// super-packet's. Both lie at the same offset in a word, at the same
// headroom from their areas' starts: after a halfword, when they start in
// a word's second half as an Ethernet header does, each 64 bytes move by
// one load-multiple and one store-multiple of r16 to r31, and the rest 32,
// 16 and 8 bytes at a time by r24, r28 and r30, then a word, a halfword
// and a byte. Other offsets go to memcpy.
#define SKB_MOVE_WORDS(reg)                                                                        \
    asm volatile("lmw " #reg ",0(%1)\n\tstmw " #reg ",0(%0)"                                       \
                 :                                                                                 \
                 : "b"(to), "b"(from)                                                              \
                 : "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24", "r25", "r26",    \
                   "r27", "r28", "r29", "r30", "r31", "memory")
static __attribute__((noinline)) void skb_headers_move(u8 *to, const u8 *from, unsigned len) {
    // The usual 66 bytes, an Ethernet, IPv4 and TCP header with the
    // timestamp option from a word's second half: the halfword, then one
    // pair at offset 2, with no loop or tail tests.
    if (len == 66 && ((unsigned long)to & 2)) {
        __builtin_memcpy(to, from, 2);
        asm volatile("lmw 16,2(%1)\n\tstmw 16,2(%0)"
                     :
                     : "b"(to), "b"(from)
                     : "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24", "r25", "r26",
                       "r27", "r28", "r29", "r30", "r31", "memory");
        return;
    }
    if (((unsigned long)to & 2) && len >= 2) {
        __builtin_memcpy(to, from, 2);
        to += 2;
        from += 2;
        len -= 2;
    }
    for (; len >= 64; len -= 64, to += 64, from += 64)
        SKB_MOVE_WORDS(16);
    if (!len)
        return;
    if (len & 32) {
        SKB_MOVE_WORDS(24);
        to += 32;
        from += 32;
    }
    if (len & 16) {
        SKB_MOVE_WORDS(28);
        to += 16;
        from += 16;
    }
    if (len & 8) {
        SKB_MOVE_WORDS(30);
        to += 8;
        from += 8;
    }
    if (len & 4) {
        __builtin_memcpy(to, from, 4);
        to += 4;
        from += 4;
    }
    if (len & 2) {
        __builtin_memcpy(to, from, 2);
        to += 2;
        from += 2;
    }
    if (len & 1)
        *to = *from;
}
#undef SKB_MOVE_WORDS

static __always_inline void skb_segment_headers_copy(u8 *to, const u8 *from, unsigned len) {
    unsigned long a = (unsigned long)to;
    if (likely(!(((a ^ (unsigned long)from) & 3) | (a & 1))))
        skb_headers_move(to, from, len);
    else
        memcpy(to, from, len);
}

extern "C" skbuff *skb_segment(skbuff *skb, u32 features) {
    skb_shared_area *sh = skb_shinfo(skb);
    skbuff *segs = nullptr, *last = nullptr;
    skbuff *fskb = sh->frag_chain;
    unsigned int mss = sh->seg_size;
    unsigned int doffset = (unsigned)(skb->data - skb->link_header);
    unsigned int offset = doffset;
    bool sg = features & 0x1;
    // The super-packet's next fragment to take bytes from.
    const page_frag *cur = sh->page_frags, *const frags_end = cur + sh->frag_count;
    unsigned int l4_off = (unsigned)(skb->l4_header - skb->l3_header);

    __skb_push(skb, doffset);
    unsigned int headroom = skb_headroom(skb);
    unsigned int pos = skb_headlen(skb);

    do {
        unsigned int len = min(skb->len - offset, mss);
        int hsize = (int)skb_headlen(skb) - (int)offset;
        if (hsize < 0)
            hsize = 0;
        if (hsize > (int)len || !sg)
            hsize = (int)len;

        skbuff *nskb;
        bool reused = false;
        if (!hsize && cur == frags_end) {
            BUG_ON(!fskb || fskb->len != len);
            pos += len;
            nskb = skb_clone(fskb, GFP_ATOMIC);
            fskb = fskb->queue_next;
            if (!nskb)
                goto fail;
            unsigned int was = (unsigned)(nskb->end - nskb->head);
            if (skb_cow_head_for(nskb, doffset + headroom)) {
                kfree_skb(nskb);
                goto fail;
            }
            nskb->mem_charge += (unsigned)(nskb->end - nskb->head) - was;
            skb_drop_header_state(nskb);
            nskb->queue_next = nullptr;
            __skb_push(nskb, doffset);
            reused = true;
        } else {
            // The allocation in line, with the headroom reserved: one
            // for each segment.
            nskb = alloc_skb_inline((unsigned)hsize + doffset + headroom, GFP_ATOMIC, 0,
                                    (unsigned long)__builtin_return_address(0), headroom);
            if (!nskb)
                goto fail;
            __skb_put(nskb, doffset);
        }
        if (segs)
            last->queue_next = nskb;
        else
            segs = nskb;
        last = nskb;

        skb_copy_header_fields(nskb, skb);
        nskb->link_hdr_len = skb->link_hdr_len;
        if (nskb->ip_summed == csum_offload)
            nskb->csum_begin += (u16)(skb_headroom(nskb) - headroom);
        nskb->link_header = nskb->data;
        nskb->l3_header = nskb->data + nskb->link_hdr_len;
        nskb->l4_header = nskb->l3_header + l4_off;
        skb_segment_headers_copy(nskb->data, skb->data, doffset);
        if (reused)
            continue;

        if (!sg) {
            nskb->ip_summed = csum_none;
            nskb->csum = skb_copy_and_csum_bits(skb, (int)offset, skb_put(nskb, len), (int)len, 0);
            continue;
        }

        // A super-packet's payload usually lies all in its pages: no copy.
        if (hsize)
            memcpy(skb_put(nskb, (unsigned)hsize), skb->data + offset, (size_t)hsize);
        skb_shared_area *nsh = skb_shinfo(nskb);
        bool chain_next = true;
        // The new buffer has no fragments yet: each record is read once
        // into registers, written whole, and the count stored at the end.
        // Only the first is cut at the segment's start; one that runs past
        // the segment's end is cut there and taken again by the next.
        const unsigned int end = offset + len;
        if (pos < end && cur != frags_end) {
            page_frag *to = nsh->page_frags;
            unsigned int cut = pos < offset ? offset - pos : 0;
            // The stream's bytes from this fragment's start to the end.
            unsigned int left = end - pos;
            unsigned int n = 1;
            for (;; n++, to++) {
                page *pg = cur->page;
                unsigned int po = cur->page_offset, size = cur->size;
                get_page(pg);
                to->page = pg;
                to->page_offset = po + cut;
                if (size > left) {
                    to->size = left - cut;
                    chain_next = false;
                    break;
                }
                to->size = size - cut;
                cur++;
                pos += size;
                left -= size;
                cut = 0;
                if (!left || cur == frags_end)
                    break;
            }
            nsh->frag_count = (u16)n;
        }
        if (chain_next && pos < offset + len) {
            BUG_ON(!fskb || pos + fskb->len != offset + len);
            skbuff *member = fskb;
            pos += fskb->len;
            fskb = fskb->queue_next;
            if (member->queue_next) {
                member = skb_clone(member, GFP_ATOMIC);
                if (!member)
                    goto fail;
                member->queue_next = nullptr;
            } else {
                skb_get(member);
            }
            nsh->frag_chain = member;
        }
        nskb->data_len = len - (unsigned)hsize;
        nskb->len += nskb->data_len;
        nskb->mem_charge += nskb->data_len;
    } while ((offset += mss) < skb->len);
    return segs;

fail:
    skb_list_free(segs);
    return (skbuff *)ERR_PTR(-ENOMEM);
}
EXPORT_KSYM(skb_segment);

extern "C" int skb_gro_receive(skbuff **head, skbuff *skb) {
    skbuff *p = *head;
    skb_shared_area *sh = skb_shinfo(skb), *psh = skb_shinfo(p);
    unsigned int len = skb_gro_len(skb);
    unsigned int offset = skb_gro_offset(skb);
    unsigned int headlen = skb_headlen(skb);

    if (p->len + len > 65535)
        return -E2BIG;
    if (!psh->frag_chain) {
        if (headlen <= offset) {
            // All payload in pages: the fragments move over.
            unsigned int n = sh->frag_count, total = psh->frag_count + n;
            if (total > MAX_PAGE_FRAGS)
                return -E2BIG;
            if (n) {
                memcpy(&psh->page_frags[psh->frag_count], sh->page_frags, n * sizeof(page_frag));
                page_frag *first = &psh->page_frags[psh->frag_count];
                first->page_offset += offset - headlen;
                first->size -= offset - headlen;
            }
            psh->frag_count = (u16)total;
            sh->frag_count = 0;
            skb->mem_charge -= skb->data_len;
            skb->len -= skb->data_len;
            skb->data_len = 0;
            NAPI_GRO_CB(skb)->free = 1;
            goto done;
        }
        // A new head whose chain starts with p.
        if (skb_gro_len(p) != psh->seg_size)
            return -E2BIG;
        unsigned int headroom = skb_headroom(p);
        unsigned int poff = skb_gro_offset(p);
        skbuff *nskb = __netdev_alloc_skb(p->dev, headroom + poff, GFP_ATOMIC);
        if (!nskb)
            return -ENOMEM;
        skb_copy_header_fields(nskb, p);
        nskb->link_hdr_len = p->link_hdr_len;
        skb_reserve(nskb, (int)headroom);
        __skb_put(nskb, poff);
        nskb->link_header = nskb->data + (p->link_header - p->data);
        nskb->l3_header = nskb->data + (p->l3_header - p->data);
        nskb->l4_header = nskb->data + (p->l4_header - p->data);
        __skb_pull(p, poff);
        memcpy(nskb->link_header, p->link_header, (size_t)(p->data - p->link_header));
        *NAPI_GRO_CB(nskb) = *NAPI_GRO_CB(p);
        skb_shared_area *nsh = skb_shinfo(nskb);
        nsh->frag_chain = p;
        nsh->seg_size = psh->seg_size;
        psh->seg_size = 0;
        p->payload_only = 1;
        atomic_add(1 << 16, &psh->data_refs);
        nskb->queue_prev = p;
        nskb->data_len += p->len;
        nskb->mem_charge += p->len;
        nskb->len += p->len;
        *head = nskb;
        nskb->queue_next = p->queue_next;
        p->queue_next = nullptr;
        p = nskb;
    }
    // Chain merge: the segment follows the last member.
    if (offset > headlen) {
        sh->page_frags[0].page_offset += offset - headlen;
        sh->page_frags[0].size -= offset - headlen;
        offset = headlen;
    }
    __skb_pull(skb, offset);
    p->queue_prev->queue_next = skb;
    p->queue_prev = skb;
    skb->payload_only = 1;
    atomic_add(1 << 16, &sh->data_refs);
done:
    NAPI_GRO_CB(p)->count++;
    p->data_len += len;
    p->mem_charge += len;
    p->len += len;
    NAPI_GRO_CB(skb)->same_flow = 1;
    return 0;
}
EXPORT_KSYM(skb_gro_receive);

extern "C" void skb_split(skbuff *skb, skbuff *skb1, u32 len) {
    skb_shared_area *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
    unsigned int pos = skb_headlen(skb);
    if (len < pos) {
        memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
        memcpy(sh1->page_frags, sh->page_frags, sh->frag_count * sizeof(page_frag));
        sh1->frag_count = sh->frag_count;
        sh->frag_count = 0;
        skb1->data_len = skb->data_len;
        skb1->len += skb1->data_len;
        skb->data_len = 0;
        __skb_trim(skb, len);
        return;
    }
    unsigned int nfrags = sh->frag_count, i = 0, k = 0;
    skb1->len = skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - pos;
    // The fragments that end by the split point stay.
    page_frag *f = sh->page_frags;
    while (i < nfrags && pos + f[i].size <= len)
        pos += f[i++].size;
    unsigned int kept = i;
    if (i < nfrags && pos < len) {
        // The fragment that holds the split point serves both.
        u32 cut = len - pos;
        get_page(f[i].page);
        sh1->page_frags[0] = { f[i].page, f[i].page_offset + cut, f[i].size - cut };
        f[i].size = cut;
        kept = ++i;
        k = 1;
    }
    // The rest move whole.
    memcpy(&sh1->page_frags[k], &f[i], (nfrags - i) * sizeof(page_frag));
    sh->frag_count = (u16)kept;
    sh1->frag_count = (u16)(k + nfrags - i);
}
EXPORT_KSYM(skb_split);

static bool skb_unshare_for_shift(skbuff *skb) {
    return skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

extern "C" int skb_shift_paged_bytes(skbuff *tgt, skbuff *skb, int shiftlen) {
    BUG_ON(shiftlen > (int)skb->len);
    BUG_ON(skb_headlen(skb));
    skb_shared_area *sh = skb_shinfo(skb), *tsh = skb_shinfo(tgt);
    int todo = shiftlen, merge = -1;
    unsigned int from = 0, to = tsh->frag_count;
    page_frag *ff = &sh->page_frags[0];

    if (to && tsh->page_frags[to - 1].page == ff->page &&
        tsh->page_frags[to - 1].page_offset + tsh->page_frags[to - 1].size == ff->page_offset) {
        merge = (int)to - 1;
        todo -= (int)ff->size;
        if (todo < 0) {
            if (skb_unshare_for_shift(skb) || skb_unshare_for_shift(tgt))
                return 0;
            sh = skb_shinfo(skb);
            tsh = skb_shinfo(tgt);
            tsh->page_frags[merge].size += (u32)shiftlen;
            sh->page_frags[0].size -= (u32)shiftlen;
            sh->page_frags[0].page_offset += (u32)shiftlen;
            goto moved;
        }
        from++;
    }
    if (shiftlen == (int)skb->len && sh->frag_count - from > MAX_PAGE_FRAGS - to)
        return 0;
    if (skb_unshare_for_shift(skb) || skb_unshare_for_shift(tgt))
        return 0;
    sh = skb_shinfo(skb);
    tsh = skb_shinfo(tgt);
    while (todo > 0 && from < sh->frag_count) {
        if (to == MAX_PAGE_FRAGS)
            return 0;
        page_frag *f = &sh->page_frags[from], *t = &tsh->page_frags[to];
        if (todo >= (int)f->size) {
            *t = *f;
            todo -= (int)f->size;
            from++;
            to++;
        } else {
            get_page(f->page);
            *t = { f->page, f->page_offset, (u32)todo };
            f->page_offset += (u32)todo;
            f->size -= (u32)todo;
            todo = 0;
            to++;
            break;
        }
    }
    tsh->frag_count = (u16)to;
    if (merge >= 0) {
        tsh->page_frags[merge].size += sh->page_frags[0].size;
        put_page(sh->page_frags[0].page);
    }
    to = 0;
    while (from < sh->frag_count)
        sh->page_frags[to++] = sh->page_frags[from++];
    sh->frag_count = (u16)to;
moved:
    tgt->ip_summed = csum_offload;
    skb->ip_summed = csum_offload;
    skb->len -= (u32)shiftlen;
    skb->data_len -= (u32)shiftlen;
    skb->mem_charge -= (u32)shiftlen;
    tgt->len += (u32)shiftlen;
    tgt->data_len += (u32)shiftlen;
    tgt->mem_charge += (u32)shiftlen;
    return shiftlen;
}
EXPORT_KSYM(skb_shift_paged_bytes);
