// Socket buffers: allocation of the header and its data area (singly or as
// a fast-clone pair), release, clones, copies, head expansion, the data
// window operations and the locked buffer queues.
#include <net/netdevice.h>
#include <asm/keeping_call.h>
#include <net/dst.h>
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/string.h>
#include <asm/cache.h>

#include "skbuff_internal.h"

// Each buffer is a header pointing into a separately counted data area, with a shared record of
// page fragments and chained buffers at the area's end. Headers come from two caches, one of
// single headers and one of pairs whose second half serves a quick clone. A clone shares the data
// area and raises its count, while a copy gets an area of its own. Code about to change a shared
// area first calls pskb_expand_head, which swaps in a private one; the trim, tail pull and padding
// calls build on that step. The closing group of functions links buffers into queues under each
// queue's own lock.
kmem_cache *skbuff_head_cache;
kmem_cache *skbuff_fclone_cache;

// CACHE_PANIC stands in for a test of the results: a cache that cannot be created stops the boot,
// so later code uses both pointers untested.
extern "C" void skb_init(void) {
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0,
                                          CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(skb_fclone_pair), 0,
                                            CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    // The allocation clears headers by whole lines: objects lie at whole
    // multiples of the slot size from their slab's page.
    BUG_ON(skbuff_head_cache->slab_size % L1_CACHE_BYTES ||
           skbuff_fclone_cache->slab_size % L1_CACHE_BYTES);
}

// Registered at the core initcall level, so that the caches exist before later levels start
// allocating buffers.
static int __init skb_initcall(void) {
    skb_init();
    return 0;
}
core_initcall(skb_initcall);

// Word copies of the runs of fields that are taken over as they are.
template <unsigned Bytes>
static inline void skb_copy_words(void *to, const void *from) {
    static_assert(Bytes % 4 == 0);
    u32 *d = (u32 *)to;
    const u32 *s = (const u32 *)from;
    for (unsigned i = 0; i < Bytes / 4; i++)
        d[i] = s[i];
}

// ... and the header's fields before tail cleared as words.
static inline void skb_clear_header(skbuff *skb) {
    // The loop below stores 32-bit words, so the cleared part must end on a word boundary. Fields
    // from tail onward survive, which skb_recycle_check needs: it reads head again right after the
    // clearing.
    static_assert(offsetof(skbuff, tail) % 4 == 0);
    u32 *w = (u32 *)skb;
#pragma clang loop unroll(full)
    for (unsigned i = 0; i < offsetof(skbuff, tail) / 4; i++)
        w[i] = 0;
}

// The caller's address comes in as an argument because __builtin_return_address taken here would
// name the copy function and not the code that asked for the copy.
static __noinline skbuff *alloc_skb_caller(unsigned int size, gfp_t gfp, int fclone,
                                           unsigned long caller) {
    return alloc_skb_inline(size, gfp, fclone, caller);
}

// The node argument has no effect on where the memory comes from; it is accepted and dropped.
extern "C" skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int fclone, int node) {
    return alloc_skb_inline(size, gfp, fclone, (unsigned long)__builtin_return_address(0));
}
EXPORT_KSYM(__alloc_skb);

// alloc_skb's buffer, of no fast-clone pair: no pair state to choose by.
extern "C" skbuff *alloc_skb_single(unsigned int size, gfp_t gfp) {
    return alloc_skb_inline(size, gfp, 0, (unsigned long)__builtin_return_address(0));
}
EXPORT_KSYM(alloc_skb_single);

// The value 1 asks for the lead header of a fast-clone pair, so that the first skb_clone of it can
// use the companion instead of allocating.
extern "C" skbuff *alloc_skb_lead(unsigned int size, gfp_t gfp) {
    return alloc_skb_inline(size, gfp, 1, (unsigned long)__builtin_return_address(0));
}
EXPORT_KSYM(alloc_skb_lead);

// A buffer of headroom bytes, all of them reserved: a control segment's,
// whose headers are pushed in front of no data.
extern "C" skbuff *alloc_skb_headroom(unsigned int headroom, gfp_t gfp) {
    return alloc_skb_inline(headroom, gfp, 0, (unsigned long)__builtin_return_address(0),
                            headroom);
}
EXPORT_KSYM(alloc_skb_headroom);

extern "C" skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp) {
    return netdev_alloc_inline(dev, len, gfp, (unsigned long)__builtin_return_address(0));
}
EXPORT_KSYM(__netdev_alloc_skb);

extern "C" skbuff *dev_alloc_skb(unsigned int len) {
    return netdev_alloc_inline(nullptr, len, GFP_ATOMIC, (unsigned long)__builtin_return_address(0));
}
EXPORT_KSYM(dev_alloc_skb);

// The device plays no part in the choice of page. The result is whatever alloc_page gives, so a
// caller has to handle null.
extern "C" page *__netdev_alloc_page(net_device *dev, gfp_t gfp) { return alloc_page(gfp); }
EXPORT_KSYM(__netdev_alloc_page);

// Fragments must be added in rising order from index 0, because the count is set to i + 1 and not
// incremented: adding index 2 makes it 3 whether or not slots 0 and 1 were filled. The page
// reference passes to the buffer, as no new one is taken here.
extern "C" void skb_add_rx_frag(skbuff *skb, int i, page *pg, int off, int size) {
    skb_shared_area *sh = skb_shinfo(skb);
    sh->page_frags[i] = { pg, (u32)off, (u32)size };
    sh->frag_count = (u16)(i + 1);
    skb->len += size;
    skb->data_len += size;
    skb->mem_charge += size;
}
EXPORT_KSYM(skb_add_rx_frag);

// Release.

void skb_drop_list(skbuff **listp) {
    skbuff *list = *listp;
    *listp = nullptr;
    while (list) {
        // The link is read first, since kfree_skb may free the member that holds it. A member with
        // another holder just loses one reference.
        skbuff *next = list->queue_next;
        kfree_skb(list);
        list = next;
    }
}

void skb_drop_data(skbuff *skb) { __skb_drop_data(skb); }

// As nf_reset does for the tracking references, with the security path
// first; the last holder's destructors are keeping calls, so that the
// common drop of a reference keeps no frame.
__noinline void skb_drop_namespace_refs(skbuff *skb) {
    if (sec_path *sp = skb->security_path) {
        if (atomic_dec_and_test(secpath_refs(sp)))
            keeping_call(__secpath_destroy, sp);
        skb->security_path = nullptr;
    }
    if (nf_conntrack *ct = skb->conntrack_ref) {
        if (atomic_dec_and_test(conntrack_refs(ct)))
            keeping_call(nf_conntrack_destroy, ct);
        skb->conntrack_ref = nullptr;
    }
    if (skbuff *reasm = skb->reasm_buffer) {
        keeping_call(kfree_skb, reasm);
        skb->reasm_buffer = nullptr;
    }
}

// Most buffers hold none of the three: one test, and nothing to clear.
extern "C" void skb_drop_namespace_state(skbuff *skb) {
    if (unlikely(((unsigned long)skb->security_path | (unsigned long)skb->conntrack_ref |
                  (unsigned long)skb->reasm_buffer) != 0))
        skb_drop_namespace_refs(skb);
}
EXPORT_KSYM(skb_drop_namespace_state);

// The release hook is called but left set, and the header is not freed. A caller that goes on
// using the header has to overwrite the hook, as skb_clone_into does for skb_morph, or it would
// run a second time.
void skb_drop_header_state(skbuff *skb) {
    if (skb->route) {
        dst_release(skb->route);
        skb->route = nullptr;
    }
    if (skb->release_hook)
        skb->release_hook(skb);
    skb_drop_namespace_state(skb);
}

extern "C" void __kfree_skb(skbuff *skb) { skb_release(skb); }
EXPORT_KSYM(__kfree_skb);

extern "C" void kfree_skb(skbuff *skb) {
    // Null is accepted and ignored. __pskb_pull_tail relies on this when it releases a clone it
    // may not have made.
    if (unlikely(!skb))
        return;
    // With a count of one the caller is the sole holder, so the atomic decrement is skipped and
    // the header goes to release with its count still at one.
    if (likely(atomic_read(&skb->refs) == 1) || atomic_dec_and_test(&skb->refs))
        skb_release(skb);
}
EXPORT_KSYM(kfree_skb);

// The same release under its own name, without a forwarding call's frame.
extern "C" void consume_skb(skbuff *skb) __attribute__((alias("kfree_skb")));
EXPORT_KSYM(consume_skb);

// The lock is taken anew for each dequeue and is not held during kfree_skb, so release hooks run
// outside it. A buffer queued by someone else while the loop runs is purged as well.
extern "C" void skb_queue_purge(skb_queue *list) {
    skbuff *skb;
    while ((skb = skb_dequeue(list)))
        kfree_skb(skb);
}
EXPORT_KSYM(skb_queue_purge);

// Clones and copies.

#define SKB_RUN(first, last) \
    (offsetof(skbuff, last) + sizeof(((skbuff *)nullptr)->last) - offsetof(skbuff, first))
// The copied flag bits: local_frag_ok, ip_summed, conntrack_info,
// rx_class and trace_flag (the clone, payload, pair and peek bits stay).
static constexpr u16 skb_copied_flags = 0xb7e2;
// A clone's own flag word: those bits, its own pair state (and the unused
// last bit), is_clone set, payload_only and peek_seen clear.
static constexpr u16 skb_clone_kept_flags = 0x0019, skb_clone_set_flags = 0x4000;

// The references a copied header holds taken again: its route, security
// path, connection and reassembly buffer. Most buffers hold none of the
// four: one test.
static __always_inline void skb_header_refs_take(skbuff *n) {
    unsigned long others = (unsigned long)n->route | (unsigned long)n->security_path |
                           (unsigned long)n->reasm_buffer;
    if (unlikely((others | (unsigned long)n->conntrack_ref) != 0)) {
        // A tracked segment's copy, the usual one here: its tracking
        // reference alone.
        if (likely(!others)) {
            atomic_inc(conntrack_refs(n->conntrack_ref));
            return;
        }
        // The route's reference in line: no call, so that the copy keeps
        // no return address.
        if (n->route)
            dst_hold(n->route);
        if (n->security_path)
            atomic_inc(secpath_refs(n->security_path));
        if (n->conntrack_ref)
            atomic_inc(conntrack_refs(n->conntrack_ref));
        if (n->reasm_buffer)
            atomic_inc(&n->reasm_buffer->refs);
    }
}

// The copied runs moved by one load-multiple and one store-multiple of the
// registers from rN to r31 each: stamp to control_block (18 words, r14),
// csum and queue_priority (2, r30), conntrack_ref to link_header (9, r23);
// the references they hold are taken after, under one test.
static inline __attribute__((always_inline)) void __skb_copy_header(skbuff *n,
                                                                    const skbuff *old) {
    // The register numbers in the assembly follow from the run lengths, as a load-multiple from rN
    // moves 32 - N words: r14 gives 18, r30 gives 2 and r23 gives 9. A field added to or taken out
    // of a run breaks the build here instead of copying the wrong words.
    static_assert(offsetof(skbuff, stamp) == 16 && SKB_RUN(stamp, control_block) == 18 * 4 &&
                  SKB_RUN(csum, queue_priority) == 2 * 4 &&
                  SKB_RUN(conntrack_ref, link_header) == 9 * 4 && offsetof(skbuff, csum) % 4 == 0 &&
                  offsetof(skbuff, conntrack_ref) % 4 == 0);
    // The runs addressed from the headers themselves: no pointer to make.
    asm volatile("lmw 14, %2(%1)\n\tstmw 14, %2(%0)\n\t"
                 "lmw 30, %3(%1)\n\tstmw 30, %3(%0)\n\t"
                 "lmw 23, %4(%1)\n\tstmw 23, %4(%0)"
                 :
                 : "b"(n), "b"(old), "i"(offsetof(skbuff, stamp)), "i"(offsetof(skbuff, csum)),
                   "i"(offsetof(skbuff, conntrack_ref))
                 : "r14", "r15", "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24",
                   "r25", "r26", "r27", "r28", "r29", "r30", "r31", "memory");
    // Whatever the destination held in these fields has been overwritten without a release, so it
    // must come in without references.
    skb_header_refs_take(n);
    // Each word masked by its own and: merged bit field by bit field the
    // compiler takes more steps.
    u32 copied = old->flag_bits & skb_copied_flags;
    asm("" : "+r"(copied));
    n->flag_bits = (u16)(copied | (n->flag_bits & ~skb_copied_flags));
    n->protocol = old->protocol;
}

// The header pointers are copied as they are and still point into the old buffer's area. The
// caller must set them anew, as skb_segment does, or move them as skb_copy_header_rebased does.
extern "C" void skb_copy_header_fields(skbuff *n, const skbuff *old) { __skb_copy_header(n, old); }
EXPORT_KSYM(skb_copy_header_fields);

static void skb_copy_header_rebased(skbuff *n, const skbuff *old) {
    skb_copy_header_fields(n, old);
    // The new data pointer must already be in place, since the shift is the distance between the
    // two data pointers: a header 20 bytes in front of the old data ends up 20 bytes in front of
    // the new.
    long off = n->data - old->data;
    n->l4_header += off;
    n->l3_header += off;
    // A null link header means it was never set, and shifting it would turn it into a stray
    // pointer that looks valid.
    if (n->link_header)
        n->link_header += off;
    skb_shared_area *nsh = skb_shinfo(n), *osh = skb_shinfo(old);
    // The segmentation fields live in the data area and not in the header, so the header copy
    // above does not bring them along.
    nsh->seg_size = osh->seg_size;
    nsh->seg_count = osh->seg_count;
    nsh->seg_type = osh->seg_type;
}

// A clone's runs of fields taken over as they are, each moved by one
// load-multiple and one store-multiple of the registers from rN to r31:
// stamp to control_block (18 words, r14), len to queue_priority (5, r27)
// and conntrack_ref to mem_charge (14, r18).
static inline __attribute__((always_inline)) void skb_clone_move_fields(skbuff *n,
                                                                       const skbuff *skb) {
    // Here too the run lengths fix the first registers: 32 - 14 is 18 words, 32 - 27 is 5 and 32 -
    // 18 is 14. The first run ends at byte 16 + 72 = 88, which is where len has to start.
    static_assert(offsetof(skbuff, stamp) == 16 && SKB_RUN(stamp, control_block) == 18 * 4 &&
                  offsetof(skbuff, len) == offsetof(skbuff, stamp) + 18 * 4 &&
                  SKB_RUN(len, queue_priority) == 5 * 4 &&
                  SKB_RUN(conntrack_ref, mem_charge) == 14 * 4 &&
                  offsetof(skbuff, conntrack_ref) % 4 == 0);
    asm volatile("lmw 14, %2(%1)\n\tstmw 14, %2(%0)\n\t"
                 "lmw 27, %3(%1)\n\tstmw 27, %3(%0)\n\t"
                 "lmw 18, %4(%1)\n\tstmw 18, %4(%0)"
                 :
                 : "b"(n), "b"(skb), "i"(offsetof(skbuff, stamp)), "i"(offsetof(skbuff, len)),
                   "i"(offsetof(skbuff, conntrack_ref))
                 : "r14", "r15", "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24",
                   "r25", "r26", "r27", "r28", "r29", "r30", "r31", "memory");
}

static inline __attribute__((always_inline)) skbuff *skb_clone_into(skbuff *n, skbuff *skb) {
    // The clone starts on no queue and with no owning socket, whatever the source's state. For
    // skb_morph this means the target must already be off any queue, since its links are simply
    // overwritten.
    n->queue_next = n->queue_prev = nullptr;
    n->owner_sock = nullptr;
    skb_clone_move_fields(n, skb);
    skb_header_refs_take(n);
    // Both flag words read before the stores that the compiler cannot
    // tell from them.
    u32 old_flags = skb->flag_bits, own_flags = n->flag_bits;
    // For a payload-only source the headroom in front of the data is recorded as the clone's
    // writable header length; the bit itself is not passed on.
    if (skb->payload_only)
        n->writable_hdr_len = (u16)skb_headroom(skb);
    // Masked apart, then merged: left whole, the compiler inserts the
    // bits one field at a time.
    u32 copied = old_flags & skb_copied_flags;
    asm("" : "+r"(copied));
    // The three masks together cover 0xf7fb, so the two bits left over, 0x0804, come out clear:
    // payload_only and peek_seen. The clone's own pair state must survive, as it tells which cache
    // the header belongs to.
    n->flag_bits = (u16)(copied | (own_flags & skb_clone_kept_flags) | skb_clone_set_flags);
    n->protocol = skb->protocol;
    n->release_hook = nullptr;
    atomic_set(&n->refs, 1);
    // The data area now has one more holder and outlives whichever header is released first.
    atomic_inc(&skb_shinfo(skb)->data_refs);
    skb->flag_bits = (u16)(old_flags | skb_clone_set_flags); // is_clone, from the word read
    return n;
}

extern "C" skbuff *skb_clone(skbuff *skb, gfp_t gfp) {
    skbuff *n;
    // Only a pair's lead may be mapped back to its pair; for any other header container_of would
    // compute an address outside the object.
    if (skb->clone_pair_state == pair_lead) {
        skb_fclone_pair *pair = container_of(skb, skb_fclone_pair, first);
        // pair_none in the companion marks it as free. If an earlier clone still occupies it,
        // control falls through to the cache of single headers.
        if (pair->companion.clone_pair_state == pair_none) {
            n = &pair->companion;
            n->clone_pair_state = pair_companion;
            // The pair is one allocation holding both headers, so it must stay until both are done
            // with it; this counts the companion in.
            atomic_inc(&pair->pair_refs);
            goto clone; // the companion, never null
        }
    }
    n = (skbuff *)kmem_cache_alloc_fast(skbuff_head_cache, gfp);
    if (!n)
        return nullptr;
    n->clone_pair_state = pair_none;
clone:
    return skb_clone_into(n, skb);
}
EXPORT_KSYM(skb_clone);

// Turns dst into a clone of src while keeping its memory and pair state. Its old references and
// data must go first, because the cloning step overwrites the pointers. The count is reset to one,
// so dst may have no other holder.
extern "C" skbuff *skb_morph(skbuff *dst, skbuff *src) {
    skb_drop_header_state(dst);
    __skb_drop_data(dst);
    return skb_clone_into(dst, src);
}
EXPORT_KSYM(skb_morph);

// The result is fully linear: paged and chained bytes are gathered behind the headers. With a
// 256-byte area, headroom 64, 100 linear and 1000 paged bytes, at least 1256 bytes are allocated
// and 64 + 1100 are used, which keeps the old tailroom of 92.
extern "C" skbuff *skb_copy(const skbuff *skb, gfp_t gfp) {
    int headroom = (int)skb_headroom(skb);
    skbuff *n = alloc_skb_caller((unsigned)(skb->end - skb->head) + skb->data_len, gfp, 0,
                                 (unsigned long)__builtin_return_address(0));
    if (!n)
        return nullptr;
    skb_reserve(n, headroom);
    skb_put(n, skb->len);
    // Starting at minus headroom copies the bytes in front of the data too, so headers already
    // pulled off stay readable in the copy. Equal headroom also keeps csum_begin valid without a
    // correction.
    BUG_ON(skb_copy_bits(skb, -headroom, n->head, headroom + (int)skb->len));
    skb_copy_header_rebased(n, skb);
    return n;
}
EXPORT_KSYM(skb_copy);

// The chain is shared: each member gains a holder.
static void skb_chain_share(skbuff *chain) {
    for (skbuff *m = chain; m; m = m->queue_next)
        skb_get(m);
}

// Only the linear part is duplicated. Pages and chain members are shared, each with a reference
// more, so the copy's headers may be rewritten while the payload may not.
extern "C" skbuff *pskb_copy(skbuff *skb, gfp_t gfp) {
    skbuff *n = alloc_skb_caller((unsigned)(skb->end - skb->head), gfp, 0,
                                 (unsigned long)__builtin_return_address(0));
    if (!n)
        return nullptr;
    skb_reserve(n, (int)skb_headroom(skb));
    skb_put(n, skb_headlen(skb));
    memcpy(n->data, skb->data, skb_headlen(skb));
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->mem_charge += skb->data_len;
    skb_shared_area *sh = skb_shinfo(skb), *nsh = skb_shinfo(n);
    for (unsigned i = 0; i < sh->frag_count; i++) {
        nsh->page_frags[i] = sh->page_frags[i];
        get_page(sh->page_frags[i].page);
    }
    nsh->frag_count = sh->frag_count;
    nsh->frag_chain = sh->frag_chain;
    skb_chain_share(nsh->frag_chain);
    skb_copy_header_rebased(n, skb);
    return n;
}
EXPORT_KSYM(pskb_copy);

// Replaces the data area by a private one with nhead more bytes in front and at least ntail more
// behind; rounding adds to the tail. On failure the buffer is unchanged. On success every pointer
// into the old area held by a caller is stale and must be fetched again. mem_charge is not
// adjusted, so a caller that needs it corrected does so itself, like skb_segment.
extern "C" int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp) {
    BUG_ON(nhead < 0);
    // Another holder of this same header would see its pointers change underneath it. Sharing of
    // the data area alone is fine.
    BUG_ON(skb_shared(skb));
    unsigned int size = SKB_DATA_ALIGN((unsigned)(skb->end - skb->head) + nhead + ntail);
    u8 *data = skb_area_alloc(size, gfp, (unsigned long)__builtin_return_address(0));
    if (!data)
        return -ENOMEM;
    memcpy(data + nhead, skb->head, skb->tail - skb->head);
    // The whole shared record moves along, including the old holder count, which is set to one
    // further down.
    memcpy(data + size, skb->end, sizeof(skb_shared_area));
    skb_shared_area *sh = (skb_shared_area *)(data + size);
    // The new record's references are taken before the old area is dropped; the other way round, a
    // last holder's drop could free pages and members that the new record still lists.
    for (unsigned i = 0; i < sh->frag_count; i++)
        get_page(sh->page_frags[i].page);
    skb_chain_share(sh->frag_chain);
    skb_drop_data(skb);

    long off = (data + nhead) - skb->head;
    skb->head = data;
    skb->data += off;
    skb->tail += off;
    skb->end = data + size;
    skb->l4_header += off;
    skb->l3_header += off;
    if (skb->link_header)
        skb->link_header += off;
    // The offset from head moves only while the word holds one.
    if (skb->ip_summed == csum_offload)
        skb->csum_begin += nhead;
    // The new area has a single holder, so the marks that described sharing with other headers no
    // longer apply.
    skb->writable_hdr_len = 0;
    skb->is_clone = 0;
    skb->payload_only = 0;
    atomic_set(&sh->data_refs, 1);
    return 0;
}
EXPORT_KSYM(pskb_expand_head);

// Gives a linear copy with the headroom and tailroom asked for. The source is neither changed nor
// released.
extern "C" skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp) {
    skbuff *n = alloc_skb_caller((unsigned)(newheadroom + skb->len + newtailroom), gfp, 0,
                                 (unsigned long)__builtin_return_address(0));
    if (!n)
        return nullptr;
    int oldheadroom = (int)skb_headroom(skb);
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);
    // Only as much of the old headroom is copied as fits, taken from the bytes nearest the data:
    // going from 64 to 32 keeps the last 32.
    int head_copy = min(oldheadroom, newheadroom);
    BUG_ON(skb_copy_bits(skb, -head_copy, n->data - head_copy, head_copy + (int)skb->len));
    skb_copy_header_rebased(n, skb);
    // csum_begin counts from the start of the area, so it shifts with the headroom: from 64 to 96
    // bytes it grows by 32, and when the headroom shrinks the difference is negative.
    if (n->ip_summed == csum_offload)
        n->csum_begin += newheadroom - oldheadroom;
    return n;
}
EXPORT_KSYM(skb_copy_expand);

// Returns a new buffer or null and leaves the caller's buffer held either way. With enough room a
// partial copy gives private headers; otherwise a clone is made and its shared area replaced by a
// larger one.
extern "C" skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom) {
    int delta = (int)headroom - (int)skb_headroom(skb);
    if (delta <= 0)
        return pskb_copy(skb, GFP_ATOMIC);
    skbuff *n = skb_clone(skb, GFP_ATOMIC);
    if (n && pskb_expand_head(n, (int)SKB_DATA_ALIGN((unsigned)delta), 0, GFP_ATOMIC)) {
        kfree_skb(n);
        n = nullptr;
    }
    return n;
}
EXPORT_KSYM(skb_realloc_headroom);

// The data window.

static void skb_window_report(const char *what, skbuff *skb, int len, void *here) {
    printk(KERN_EMERG "%s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n",
           what, here, (int)skb->len, len, skb->head, skb->data, (unsigned long)skb->tail,
           (unsigned long)skb->end, skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

extern "C" void skb_over_panic(skbuff *skb, int len, void *here) {
    skb_window_report("skb_over_panic", skb, len, here);
    __builtin_unreachable();
}
EXPORT_KSYM(skb_over_panic);

extern "C" void skb_under_panic(skbuff *skb, int len, void *here) {
    skb_window_report("skb_under_panic", skb, len, here);
    __builtin_unreachable();
}
EXPORT_KSYM(skb_under_panic);

extern "C" void skb_put_fault(skbuff *skb, unsigned int len) {
    BUG_ON(skb_is_nonlinear(skb));
    // The window is moved before the report, so that the printed tail and length are those after
    // the failing put, as in skb_put.
    skb->tail += len;
    skb->len += len;
    skb_over_panic(skb, (int)len, __builtin_return_address(0));
}

// The parentheses around the name keep a function-like macro called skb_put from expanding here.
// The old tail is returned, which is where the caller writes its len bytes.
extern "C" u8 *(skb_put)(skbuff *skb, unsigned int len) {
    // Bytes can be appended to the linear part only while nothing follows in pages or chain;
    // otherwise they would land in the middle of the packet.
    BUG_ON(skb_is_nonlinear(skb));
    u8 *tmp = skb->tail;
    skb->tail += len;
    skb->len += len;
    if (unlikely(skb->tail > skb->end))
        skb_over_panic(skb, (int)len, __builtin_return_address(0));
    return tmp;
}
EXPORT_KSYM(skb_put);

extern "C" u8 *skb_push(skbuff *skb, unsigned int len) {
    skb->data -= len;
    skb->len += len;
    if (unlikely(skb->data < skb->head))
        skb_under_panic(skb, (int)len, __builtin_return_address(0));
    return skb->data;
}
EXPORT_KSYM(skb_push);

extern "C" u8 *skb_pull(skbuff *skb, unsigned int len) {
    // Asking for more than the packet holds is an ordinary failure with nothing changed. Asking
    // for more than the linear part is a caller's error: with len 1000 and data_len 900, pulling
    // 100 works and pulling 101 stops at the BUG_ON.
    if (unlikely(len > skb->len))
        return nullptr;
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    return skb->data += len;
}
EXPORT_KSYM(skb_pull);

extern "C" void skb_trim(skbuff *skb, unsigned int len) {
    if (len >= skb->len)
        return;
    // A buffer with paged bytes is left at its full length after the warning; pskb_trim is the
    // call for those.
    if (WARN_ON(skb->data_len))
        return;
    __skb_trim(skb, len);
}
EXPORT_KSYM(skb_trim);

extern "C" int ___pskb_trim(skbuff *skb, unsigned int len) {
    // Fragment sizes and counts sit in the shared area, so trimming them in place would cut the
    // other clones' packets as well.
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        return -ENOMEM;
    skb_shared_area *sh = skb_shinfo(skb);
    unsigned int offset = skb_headlen(skb);
    unsigned int nfrags = sh->frag_count, i = 0;
    // Walks to the fragment that holds the new end. With 100 linear bytes, three fragments of 500
    // and a new length of 700, the first ends at 600 and stays, the second is cut to 100 and the
    // third is released below.
    if (len > offset) {
        for (; i < nfrags; i++) {
            unsigned int end = offset + sh->page_frags[i].size;
            if (end < len) {
                offset = end;
                continue;
            }
            sh->page_frags[i++].size = len - offset;
            break;
        }
    }
    bool in_chain = len > offset && i == nfrags;
    sh->frag_count = (u16)i;
    for (; i < nfrags; i++)
        put_page(sh->page_frags[i].page);
    if (!in_chain) {
        if (sh->frag_chain)
            skb_drop_list(&sh->frag_chain);
    } else {
        for (skbuff **mp = &sh->frag_chain, *m; (m = *mp); mp = &m->queue_next) {
            unsigned int end = offset + m->len;
            if (skb_shared(m)) {
                skbuff *c = skb_clone(m, GFP_ATOMIC);
                if (!c)
                    return -ENOMEM;
                c->queue_next = m->queue_next;
                m->queue_next = nullptr;
                kfree_skb(m);
                *mp = m = c;
            }
            if (end < len) {
                offset = end;
                continue;
            }
            if (end > len) {
                int err = pskb_trim(m, len - offset);
                if (err)
                    return err;
            }
            if (m->queue_next)
                skb_drop_list(&m->queue_next);
            break;
        }
    }
    // In that example 900 of 1600 bytes go, so data_len falls from 1500 to 600 and the linear 100
    // stay. When the new end lies in the linear part instead, no paged bytes remain and the tail
    // moves back.
    if (len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb->tail = skb->data + len;
    }
    return 0;
}
EXPORT_KSYM(___pskb_trim);

// Moves delta bytes from the pages and chain to the linear tail, so len stays the same and
// data_len shrinks. The caller must not ask for more than data_len, or the copy below hits its
// BUG_ON. Null means memory ran out; success may have replaced the data area, so old pointers into
// it are stale.
extern "C" u8 *__pskb_pull_tail(skbuff *skb, int delta) {
    // The shortfall of tailroom: with 20 bytes free and delta 50 it is 30, and the area grows by
    // 158 so that later small pulls need not reallocate. A negative value means there is room
    // already.
    int eat = (int)((skb->tail + delta) - skb->end);
    if ((eat > 0 || skb_cloned(skb)) &&
        pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
        return nullptr;
    // The bytes are copied while their sources are still attached; fragments and chain members are
    // released only afterwards.
    BUG_ON(skb_copy_bits(skb, (int)skb_headlen(skb), skb->tail, delta));

    skb_shared_area *sh = skb_shinfo(skb);
    eat = delta;
    // Finds out whether the fragments alone cover delta. What is left above zero has to come from
    // the chain.
    for (unsigned i = 0; i < sh->frag_count && eat > 0; i++)
        eat -= (int)sh->page_frags[i].size;
    if (eat > 0) {
        // The rest comes from the chain.
        skbuff *list = sh->frag_chain, *insp = nullptr, *clone = nullptr;
        for (;;) {
            // A member used up entirely is only counted here. insp ends as the first member that
            // stays, and the ones before it are released in one go below, once nothing can fail
            // any more.
            if ((int)list->len <= eat) {
                eat -= (int)list->len;
                list = list->queue_next;
                insp = list;
                if (!eat)
                    break;
                continue;
            }
            // Pulling moves the member's data pointer, which its other holder would notice, so a
            // clone is pulled instead. insp is then set past the original, so that this chain's
            // reference to it is dropped with the used-up members.
            if (skb_shared(list)) {
                clone = skb_clone(list, GFP_ATOMIC);
                if (!clone)
                    return nullptr;
                insp = list->queue_next;
                list = clone;
            } else {
                insp = list;
            }
            if (!pskb_pull(list, (unsigned)eat)) {
                kfree_skb(clone);
                return nullptr;
            }
            break;
        }
        while ((list = sh->frag_chain) != insp) {
            sh->frag_chain = list->queue_next;
            kfree_skb(list);
        }
        // The partly consumed clone takes the original's place at the front of what remains.
        if (clone) {
            clone->queue_next = list;
            sh->frag_chain = clone;
        }
    }

    eat = delta;
    unsigned k = 0;
    // Drops the consumed fragments and closes the gap. For fragments of 40, 100 and 200 bytes and
    // delta 60, the first is released, the second moves to slot 0 with its offset 20 further and
    // 80 bytes left, and the third moves to slot 1.
    for (unsigned i = 0; i < sh->frag_count; i++) {
        page_frag *f = &sh->page_frags[i];
        if ((int)f->size <= eat) {
            put_page(f->page);
            eat -= (int)f->size;
            continue;
        }
        sh->page_frags[k] = *f;
        if (eat) {
            sh->page_frags[k].page_offset += (u32)eat;
            sh->page_frags[k].size -= (u32)eat;
            eat = 0;
        }
        k++;
    }
    sh->frag_count = (u16)k;
    skb->tail += delta;
    skb->data_len -= (u32)delta;
    return skb->tail;
}
EXPORT_KSYM(__pskb_pull_tail);

// Zeroes pad bytes behind the packet without changing its length or tail. On failure the buffer
// has already been freed, so the caller must not touch it again.
extern "C" int skb_pad(skbuff *skb, int pad) {
    if (!skb_cloned(skb) && (int)skb_tailroom(skb) >= pad) {
        memset(skb->data + skb->len, 0, (size_t)pad);
        return 0;
    }
    // Paged bytes are counted because the linearizing step below brings them into the tail: with
    // 200 of them, pad 30 and 50 bytes free, 180 more are needed.
    int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
    int err = 0;
    if (skb_cloned(skb) || ntail > 0)
        err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
    if (!err && skb_linearize(skb))
        err = -ENOMEM;
    if (err) {
        kfree_skb(skb);
        return err;
    }
    memset(skb->data + skb->len, 0, (size_t)pad);
    return 0;
}
EXPORT_KSYM(skb_pad);

// A buffer still held elsewhere, the common refusal, is told by its first
// test.
extern "C" int skb_recycle_check(skbuff *skb, int skb_size) {
    if (skb_shared(skb) || skb_cloned(skb))
        return 0;
    if (skb_is_nonlinear(skb) || skb->clone_pair_state != pair_none)
        return 0;
    // The area must hold the padding as well as the requested size, because data restarts
    // NET_SKB_PAD bytes after head.
    if (skb->end - skb->head < (long)SKB_DATA_ALIGN((unsigned)skb_size + NET_SKB_PAD))
        return 0;
    // References go first, since the clearing that follows would wipe the pointers to them.
    skb_drop_header_state(skb);
    skb_shared_reset(skb_shinfo(skb));
    skb_clear_header(skb);
    skb->data = skb->tail = skb->head + NET_SKB_PAD;
    return 1;
}
EXPORT_KSYM(skb_recycle_check);

// Locked queues.

extern "C" void skb_queue_head(skb_queue *list, skbuff *newsk) {
    irq_spin_guard g(&list->lock);
    __skb_queue_head(list, newsk);
}
EXPORT_KSYM(skb_queue_head);

extern "C" void skb_queue_tail(skb_queue *list, skbuff *newsk) {
    irq_spin_guard g(&list->lock);
    __skb_queue_tail(list, newsk);
}
EXPORT_KSYM(skb_queue_tail);

// Returns null on an empty queue. The guard is released after the return value is formed, and the
// buffer then belongs to the caller.
extern "C" skbuff *skb_dequeue(skb_queue *list) {
    irq_spin_guard g(&list->lock);
    return __skb_dequeue(list);
}
EXPORT_KSYM(skb_dequeue);

extern "C" skbuff *skb_dequeue_tail(skb_queue *list) {
    irq_spin_guard g(&list->lock);
    return __skb_dequeue_tail(list);
}
EXPORT_KSYM(skb_dequeue_tail);

// Places newsk in front of old. The predecessor is read under the lock, as a neighbour could
// change before it is taken; old must be on this list.
extern "C" void skb_insert(skbuff *old, skbuff *newsk, skb_queue *list) {
    irq_spin_guard g(&list->lock);
    __skb_insert(newsk, old->queue_prev, old, list);
}
EXPORT_KSYM(skb_insert);

extern "C" void skb_append(skbuff *old, skbuff *newsk, skb_queue *list) {
    irq_spin_guard g(&list->lock);
    __skb_queue_after(list, old, newsk);
}
EXPORT_KSYM(skb_append);

// The buffer must be on the very list given, since that list's lock is the one taken. It is
// unlinked but not released.
extern "C" void skb_unlink(skbuff *skb, skb_queue *list) {
    irq_spin_guard g(&list->lock);
    __skb_unlink(skb, list);
}
EXPORT_KSYM(skb_unlink);

