// Socket buffers: allocation layout, release by reference, the fast-clone
// pair, clones and copies, head expansion, the data window (trim, pull,
// pad, pull-tail), recycling and queues; every case gives back its slab
// objects.
#include <net/checksum.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/skbuff.h>
#include <net/xfrm.h>
#include <net/dst.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <net/core/skbuff_internal.h>
#include <tests/kernel/mm/slab_fixture.h>

#include "skb_fixture.h"

// The header caches are back where a case started.
struct skb_cache_check {
    xtest *t;
    long heads = slab_cache_in_use(skbuff_head_cache);
    long pairs = slab_cache_in_use(skbuff_fclone_cache);
    explicit skb_cache_check(xtest *tt) : t(tt) {}
    ~skb_cache_check() {
        XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
        XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_fclone_cache), pairs);
    }
};

static void skb_alloc_layout(xtest *t) {
    skb_cache_check c(t);
    skbuff *skb = alloc_skb(100, GFP_KERNEL);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, skb->end - skb->head, 128); // rounded to 32
    XT_EXPECT_EQ(t, skb->mem_charge, 128u + sizeof(skbuff));
    XT_EXPECT(t, skb->head == skb->data && skb->data == skb->tail);
    XT_EXPECT_EQ(t, atomic_read(&skb->refs), 1);
    XT_EXPECT_EQ(t, skb->len | skb->data_len | skb->clone_pair_state | skb->is_clone, 0u);
    XT_EXPECT(t, !skb->dev && !skb->link_header && !skb->release_hook);
    skb_shared_area *sh = skb_shinfo(skb);
    XT_EXPECT_EQ(t, atomic_read(&sh->data_refs), 1);
    XT_EXPECT_EQ(t, sh->frag_count | sh->seg_size | sh->seg_count | sh->seg_type, 0);
    XT_EXPECT(t, !sh->frag_chain);
    kfree_skb(skb);

    // An area used before comes back with its record reset: the fields a
    // release leaves as they were are written over, the area freed and
    // taken again (the slot gives back the object it was given last).
    skb = alloc_skb(100, GFP_KERNEL);
    XT_ASSERT(t, skb);
    sh = skb_shinfo(skb);
    sh->seg_size = 1448;
    sh->seg_count = 3;
    sh->seg_type = SKB_GSO_TCPV4;
    sh->frag_id6 = 0x12345678;
    sh->stamp_flags = 0x5a;
    sh->hw_stamps[0].tv64 = sh->hw_stamps[1].tv64 = -1;
    kfree_skb(skb);
    skb = alloc_skb(100, GFP_KERNEL);
    XT_ASSERT(t, skb);
    XT_EXPECT(t, skb_shinfo(skb) == sh);
    XT_EXPECT_EQ(t, atomic_read(&sh->data_refs), 1);
    XT_EXPECT_EQ(t, sh->frag_count | sh->seg_size | sh->seg_count | sh->seg_type, 0);
    XT_EXPECT(t, sh->frag_id6 == 0 && sh->stamp_flags == 0 && !sh->frag_chain);
    XT_EXPECT(t, sh->hw_stamps[0].tv64 == 0 && sh->hw_stamps[1].tv64 == 0);
    kfree_skb(skb);

    // The device allocator leaves 32 bytes in front.
    skb = dev_alloc_skb(64);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, skb_headroom(skb), 32u);
    XT_EXPECT_EQ(t, skb_tailroom(skb), 64u);
    kfree_skb(skb);

    // A control segment's buffer: all of it headroom.
    skb = alloc_skb_headroom(100, GFP_ATOMIC);
    XT_ASSERT(t, skb);
    XT_EXPECT(t, skb_headroom(skb) == 100u && skb->len == 0 && skb->data == skb->tail);
    XT_EXPECT_EQ(t, skb->end - skb->head, 128);
    kfree_skb(skb);

    XT_EXPECT(t, alloc_skb(0xfffffff0u, GFP_KERNEL) == nullptr);
    // The pad must not wrap a huge length round to a small area.
    XT_EXPECT(t, dev_alloc_skb(0xfffffff0u) == nullptr);
    XT_EXPECT(t, __netdev_alloc_skb(nullptr, (1u << 30) - 31, GFP_ATOMIC) == nullptr);
}

static void skb_release_by_refs(xtest *t) {
    skb_cache_check c(t);
    kfree_skb(nullptr);
    consume_skb(nullptr);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb_get(skb);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, atomic_read(&skb->refs), 1);
    // A held reassembly buffer and a release hook go with the header.
    skbuff *reasm = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, reasm);
    skb->reasm_buffer = reasm;
    static int released;
    released = 0;
    skb->release_hook = [](skbuff *) { released++; };
    skbuff *n = skb_clone(skb, GFP_KERNEL);
    XT_ASSERT(t, n);
    XT_EXPECT_EQ(t, atomic_read(&reasm->refs), 2);
    XT_EXPECT(t, n->release_hook == nullptr);
    kfree_skb(n);
    XT_EXPECT_EQ(t, atomic_read(&reasm->refs), 1);
    consume_skb(skb);
    XT_EXPECT_EQ(t, released, 1);
}

// The companion serves the first clone without an allocation; a second
// clone while it is taken comes from the head cache; once the companion
// is freed the next clone takes it again.
static void skb_fast_clone_reuse(xtest *t) {
    skb_cache_check c(t);
    skbuff *skb = alloc_skb_fclone(200, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb_fclone_pair *pair = container_of(skb, skb_fclone_pair, first);
    XT_EXPECT_EQ(t, skb->clone_pair_state, pair_lead);
    XT_EXPECT_EQ(t, pair->companion.clone_pair_state, pair_none);
    memset(skb_put(skb, 100), 0x5a, 100);

    long heads = slab_cache_in_use(skbuff_head_cache);
    skbuff *c1 = skb_clone(skb, GFP_KERNEL);
    XT_EXPECT(t, c1 == &pair->companion);
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
    XT_EXPECT_EQ(t, atomic_read(&pair->pair_refs), 2);
    XT_EXPECT_EQ(t, c1->clone_pair_state, pair_companion);
    XT_EXPECT(t, c1->data == skb->data && c1->len == 100);
    XT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->data_refs), 2);
    XT_EXPECT(t, skb_cloned(skb) && skb_cloned(c1));

    skbuff *c2 = skb_clone(skb, GFP_KERNEL);
    XT_ASSERT(t, c2);
    XT_EXPECT(t, c2 != &pair->companion);
    XT_EXPECT_EQ(t, c2->clone_pair_state, pair_none);
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads + 1);
    // A clone of the companion is an ordinary header too.
    skbuff *c3 = skb_clone(c1, GFP_KERNEL);
    XT_ASSERT(t, c3);
    XT_EXPECT_EQ(t, c3->clone_pair_state, pair_none);
    kfree_skb(c3);
    kfree_skb(c2);

    kfree_skb(c1);
    XT_EXPECT_EQ(t, pair->companion.clone_pair_state, pair_none);
    XT_EXPECT_EQ(t, atomic_read(&pair->pair_refs), 1);
    skbuff *c4 = skb_clone(skb, GFP_KERNEL);
    XT_EXPECT(t, c4 == &pair->companion);
    // The lead goes first: the pair stays until the companion goes.
    long pairs = slab_cache_in_use(skbuff_fclone_cache);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_fclone_cache), pairs);
    XT_EXPECT_EQ(t, c4->data[0], 0x5a);
    kfree_skb(c4);
}

// Expansion makes a clone's data private, keeps the charge, moves the
// checksum start only when the word holds one, and the chain and pages
// gain holders.
static void skb_expand_head_cases(xtest *t) {
    skb_cache_check c(t);
    static const unsigned frags[] = { 300 };
    skbuff *skb = skb_build(16, 40, frags);
    XT_ASSERT(t, skb);
    page *pg = skb_shinfo(skb)->page_frags[0].page;
    skbuff *n = skb_clone(skb, GFP_KERNEL);
    XT_ASSERT(t, n);
    n->ip_summed = csum_offload;
    n->csum_begin = 20;
    n->csum_field_off = 6;
    n->l3_header = n->data + 4;
    u32 charge = n->mem_charge;
    XT_EXPECT_EQ(t, pskb_expand_head(n, 64, 32, GFP_KERNEL), 0);
    XT_EXPECT(t, !skb_cloned(n) && !skb_cloned(skb));
    XT_EXPECT(t, n->head != skb->head);
    XT_EXPECT_EQ(t, n->mem_charge, charge);
    XT_EXPECT_EQ(t, n->csum_begin, 84);
    XT_EXPECT_EQ(t, n->csum_field_off, 6);
    XT_EXPECT_EQ(t, skb_headroom(n), 80u);
    XT_EXPECT(t, n->l3_header == n->data + 4);
    XT_EXPECT_EQ(t, page_refs(pg), 2);
    XT_EXPECT(t, skb_holds_pattern(n, 0, 340, 0));
    n->data[0] = 0;
    XT_EXPECT(t, skb_holds_pattern(skb, 0, 340, 0));
    kfree_skb(n);
    XT_EXPECT_EQ(t, page_refs(pg), 1);

    // A full sum is not an offset: expansion leaves it alone.
    skb->ip_summed = csum_complete;
    skb->csum = 0x12345678;
    XT_EXPECT_EQ(t, pskb_expand_head(skb, 32, 0, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, skb->csum, 0x12345678u);
    kfree_skb(skb);
}

static void skb_copies(xtest *t) {
    skb_cache_check c(t);
    static const unsigned frags[] = { 100, 50 };
    skbuff *skb = skb_build(48, 60, frags);
    XT_ASSERT(t, skb);
    memset(skb->head, 0xee, 48);
    skb->protocol = htons(0x0800);
    skb->l3_header = skb->data + 14;
    page *pg = skb_shinfo(skb)->page_frags[0].page;

    skbuff *full = skb_copy(skb, GFP_KERNEL);
    XT_ASSERT(t, full);
    XT_EXPECT(t, !skb_is_nonlinear(full) && full->len == 210);
    XT_EXPECT_EQ(t, skb_headroom(full), 48u);
    XT_EXPECT(t, skb_holds_pattern(full, 0, 210, 0));
    XT_EXPECT_EQ(t, full->data[-1], 0xee);
    XT_EXPECT(t, full->l3_header == full->data + 14 && full->protocol == htons(0x0800));
    kfree_skb(full);

    skbuff *part = pskb_copy(skb, GFP_KERNEL);
    XT_ASSERT(t, part);
    XT_EXPECT_EQ(t, skb_headlen(part), 60u);
    XT_EXPECT_EQ(t, part->data_len, 150u);
    XT_EXPECT_EQ(t, skb_shinfo(part)->page_frags[0].page, pg);
    XT_EXPECT_EQ(t, page_refs(pg), 2);
    XT_EXPECT(t, part->head != skb->head && skb_holds_pattern(part, 0, 210, 0));
    kfree_skb(part);
    XT_EXPECT_EQ(t, page_refs(pg), 1);

    // A smaller new headroom takes only its last bytes of the old one.
    skb->data[-1] = 0x11;
    skb->data[-8] = 0x22;
    skb->data[-9] = 0x33;
    skb->ip_summed = csum_offload;
    skb->csum_begin = 48 + 20;
    skbuff *ex = skb_copy_expand(skb, 8, 16, GFP_KERNEL);
    XT_ASSERT(t, ex);
    XT_EXPECT_EQ(t, skb_headroom(ex), 8u);
    XT_EXPECT_EQ(t, ex->data[-1], 0x11);
    XT_EXPECT_EQ(t, ex->data[-8], 0x22);
    XT_EXPECT_EQ(t, ex->csum_begin, 8 + 20);
    XT_EXPECT(t, skb_tailroom(ex) >= 16u && skb_holds_pattern(ex, 0, 210, 0));
    kfree_skb(ex);

    skbuff *room = skb_realloc_headroom(skb, 100);
    XT_ASSERT(t, room);
    XT_EXPECT(t, skb_headroom(room) >= 100u && skb_holds_pattern(room, 0, 210, 0));
    kfree_skb(room);
    kfree_skb(skb);
}

// A copy takes over the packet's flags, not the clone, payload, pair and
// peek marks of the header it was copied from.
static void skb_header_copy_flags(xtest *t) {
    skb_cache_check c(t);
    skbuff *skb = alloc_skb_fclone(64, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb->local_frag_ok = 1;
    skb->ip_summed = csum_complete;
    skb->conntrack_info = 5;
    skb->rx_class = PACKET_OTHERHOST;
    skb->trace_flag = 1;
    skb->peek_seen = 1;
    skb->vrfid = 8;
    skb->aux_tag = 9;
    skb->pkt_mark = 0x1234;
    skb->queue_priority = 6;
    skb->arrival_ifindex = 3;
    skb->csum = 0xabcd;
    skbuff *copies[2] = { skb_copy(skb, GFP_KERNEL), skb_clone(skb, GFP_KERNEL) };
    for (skbuff *n : copies) {
        XT_ASSERT(t, n);
        XT_EXPECT(t, n->local_frag_ok && n->trace_flag && !n->peek_seen);
        XT_EXPECT_EQ(t, n->ip_summed, csum_complete);
        XT_EXPECT_EQ(t, n->conntrack_info, 5);
        XT_EXPECT_EQ(t, n->rx_class, PACKET_OTHERHOST);
        XT_EXPECT(t, n->vrfid == 8 && n->aux_tag == 9 && n->pkt_mark == 0x1234);
        XT_EXPECT(t, n->queue_priority == 6 && n->arrival_ifindex == 3 && n->csum == 0xabcd);
    }
    XT_EXPECT(t, !copies[0]->is_clone && copies[0]->clone_pair_state == pair_none);
    XT_EXPECT(t, copies[1]->is_clone && copies[1]->clone_pair_state == pair_companion);
    XT_EXPECT(t, skb->clone_pair_state == pair_lead && skb->peek_seen);
    kfree_skb(copies[0]);
    kfree_skb(copies[1]);
    kfree_skb(skb);
}

// A clone takes over the header's fields as they are, from the time stamp
// to the charge, for a plain header and for a fast-clone lead; a held
// tracking reference gains a holder; a payload-only header's clone may
// write up to its headroom.
static void skb_clone_fields(xtest *t) {
    skb_cache_check c(t);
    for (int lead = 0; lead < 2; lead++) {
        skbuff *skb = lead ? alloc_skb_fclone(256, GFP_KERNEL) : alloc_skb(256, GFP_KERNEL);
        XT_ASSERT(t, skb);
        skb_reserve(skb, 40);
        skb_put(skb, 100);
        skb->stamp.tv64 = 0x0102030405060708LL;
        skb->dev = init_net.loopback_dev;
        for (unsigned i = 0; i < sizeof(skb->control_block); i++)
            skb->control_block[i] = (u8)(0x80 + i);
        skb->link_hdr_len = 14;
        skb->writable_hdr_len = 7;
        skb->csum = 0xabcdef01;
        skb->queue_priority = 6;
        skb->protocol = htons(0x0800);
        static nf_conntrack ct;
        atomic_set(&ct.use, 2);
        skb->conntrack_ref = &ct;
        skb->arrival_ifindex = 3;
        skb->tx_queue_index = 2;
        skb->vrfid = 8;
        skb->aux_tag = 9;
        skb->pkt_mark = 0x1234;
        skb->vlan_tag = 0x5678;
        skb->l4_header = skb->data + 20;
        skb->l3_header = skb->data;
        skb->link_header = skb->data - 14;
        skbuff *n = skb_clone(skb, GFP_KERNEL);
        XT_ASSERT(t, n);
        XT_EXPECT_EQ(t, memcmp(&n->stamp, &skb->stamp,
                               offsetof(skbuff, len) - offsetof(skbuff, stamp)), 0);
        XT_EXPECT(t, n->len == 100 && n->data_len == 0 && n->link_hdr_len == 14 &&
                         n->writable_hdr_len == 7);
        XT_EXPECT(t, n->csum == 0xabcdef01 && n->queue_priority == 6 &&
                         n->protocol == htons(0x0800));
        XT_EXPECT(t, n->conntrack_ref == &ct && n->reasm_buffer == nullptr);
        XT_EXPECT_EQ(t, atomic_read(&ct.use), 3);
        XT_EXPECT_EQ(t, memcmp(&n->arrival_ifindex, &skb->arrival_ifindex,
                               offsetof(skbuff, tail) - offsetof(skbuff, arrival_ifindex)), 0);
        XT_EXPECT(t, n->tail == skb->tail && n->end == skb->end && n->head == skb->head &&
                         n->data == skb->data && n->mem_charge == skb->mem_charge);
        XT_EXPECT(t, n->queue_next == nullptr && n->owner_sock == nullptr &&
                         n->release_hook == nullptr && atomic_read(&n->refs) == 1);
        kfree_skb(n);
        XT_EXPECT_EQ(t, atomic_read(&ct.use), 2);
        skb->payload_only = 1;
        n = skb_clone(skb, GFP_KERNEL);
        XT_ASSERT(t, n);
        XT_EXPECT_EQ(t, n->writable_hdr_len, 40u);
        XT_EXPECT(t, !n->payload_only && n->is_clone);
        kfree_skb(n);
        skb->payload_only = 0;
        skb->conntrack_ref = nullptr;
        kfree_skb(skb);
    }
}

// Each of the four references a header may hold, alone: its clone holds
// it too, with one more holder, until the clone goes; the other three
// stay unset.
static void skb_clone_references(xtest *t) {
    skb_cache_check c(t);
    static dst route;
    static sec_path sp;
    static nf_conntrack ct;
    skbuff *reasm = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, reasm);
    static const char *const names[] = { "route", "security path", "tracking", "reassembly" };
    atomic_t *counts[] = { &route.refcount, &sp.refcnt, &ct.use, &reasm->refs };
    for (int which = 0; which < 4; which++) {
        atomic_set(&route.refcount, 2);
        atomic_set(&sp.refcnt, 2);
        atomic_set(&ct.use, 2);
        int before = atomic_read(counts[which]);
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        XT_ASSERT(t, skb);
        skb->route = which == 0 ? &route : nullptr;
        skb->security_path = which == 1 ? &sp : nullptr;
        skb->conntrack_ref = which == 2 ? &ct : nullptr;
        skb->reasm_buffer = which == 3 ? reasm : nullptr;
        skbuff *n = skb_clone(skb, GFP_KERNEL);
        XT_ASSERT(t, n);
        XT_CASE_EQ(t, names[which], n->route, skb->route);
        XT_CASE_EQ(t, names[which], n->security_path, skb->security_path);
        XT_CASE_EQ(t, names[which], n->conntrack_ref, skb->conntrack_ref);
        XT_CASE_EQ(t, names[which], n->reasm_buffer, skb->reasm_buffer);
        XT_CASE_EQ(t, names[which], atomic_read(counts[which]), before + 1);
        XT_CASE_EQ(t, names[which], (int)n->is_clone + (int)skb->is_clone, 2);
        kfree_skb(n);
        XT_CASE_EQ(t, names[which], atomic_read(counts[which]), before);
        skb->route = nullptr;
        skb->security_path = nullptr;
        skb->conntrack_ref = nullptr;
        skb->reasm_buffer = nullptr;
        kfree_skb(skb);
    }
    XT_EXPECT_EQ(t, atomic_read(&reasm->refs), 1);
    kfree_skb(reasm);
}

// A header copy onto another buffer takes the time stamp to the control
// block, the sum and priority, the packet's flags and protocol and the
// tracking reference to the link header as they are, each of the four
// references with one more holder, and leaves the buffer's own lengths,
// data window, charge, hook and links.
static void skb_header_fields_copied(xtest *t) {
    skb_cache_check c(t);
    static dst route;
    static sec_path sp;
    static nf_conntrack ct;
    atomic_set(&route.refcount, 2);
    atomic_set(&sp.refcnt, 2);
    atomic_set(&ct.use, 2);
    skbuff *reasm = alloc_skb(64, GFP_KERNEL), *skb = alloc_skb(256, GFP_KERNEL);
    skbuff *n = alloc_skb(128, GFP_KERNEL);
    XT_ASSERT(t, reasm && skb && n);
    skb_reserve(skb, 40);
    skb_put(skb, 100);
    skb_reserve(n, 16);
    skb_put(n, 30);
    skb->stamp.tv64 = 0x0102030405060708LL;
    skb->dev = init_net.loopback_dev;
    skb->route = &route;
    skb->security_path = &sp;
    for (unsigned i = 0; i < sizeof(skb->control_block); i++)
        skb->control_block[i] = (u8)(0x80 + i);
    skb->link_hdr_len = 14;
    skb->csum = 0xabcdef01;
    skb->queue_priority = 6;
    skb->ip_summed = csum_offload;
    skb->protocol = htons(0x0800);
    skb->conntrack_ref = &ct;
    skb->reasm_buffer = reasm;
    skb->arrival_ifindex = 3;
    skb->tx_queue_index = 2;
    skb->vrfid = 8;
    skb->aux_tag = 9;
    skb->pkt_mark = 0x1234;
    skb->vlan_tag = 0x5678;
    skb->l4_header = skb->data + 20;
    skb->l3_header = skb->data;
    skb->link_header = skb->data - 14;
    n->is_clone = 1;
    skbuff own = *n;
    skb_copy_header_fields(n, skb);
    XT_EXPECT_EQ(t, memcmp(&n->stamp, &skb->stamp, offsetof(skbuff, len) - offsetof(skbuff, stamp)), 0);
    XT_EXPECT(t, n->csum == 0xabcdef01 && n->queue_priority == 6 && n->protocol == htons(0x0800));
    XT_EXPECT(t, n->ip_summed == csum_offload && n->is_clone);
    XT_EXPECT_EQ(t, memcmp(&n->conntrack_ref, &skb->conntrack_ref,
                           offsetof(skbuff, tail) - offsetof(skbuff, conntrack_ref)), 0);
    XT_EXPECT(t, atomic_read(&route.refcount) == 3 && atomic_read(&sp.refcnt) == 3 &&
                     atomic_read(&ct.use) == 3 && atomic_read(&reasm->refs) == 2);
    XT_EXPECT(t, n->len == own.len && n->data_len == own.data_len && n->link_hdr_len == own.link_hdr_len &&
                     n->writable_hdr_len == own.writable_hdr_len);
    XT_EXPECT(t, n->tail == own.tail && n->end == own.end && n->head == own.head && n->data == own.data &&
                     n->mem_charge == own.mem_charge && atomic_read(&n->refs) == 1);
    XT_EXPECT(t, n->queue_next == own.queue_next && n->owner_sock == own.owner_sock &&
                     n->release_hook == own.release_hook);
    n->is_clone = 0;
    kfree_skb(n);
    XT_EXPECT(t, atomic_read(&route.refcount) == 2 && atomic_read(&sp.refcnt) == 2 &&
                     atomic_read(&ct.use) == 2 && atomic_read(&reasm->refs) == 1);
    skb->route = nullptr;
    skb->security_path = nullptr;
    skb->conntrack_ref = nullptr;
    skb->reasm_buffer = nullptr;
    kfree_skb(skb);
    kfree_skb(reasm);
}

// A payload-only clone holds a payload reference beside its data one on
// the shared area and gives both back when it goes; a plain clone gives
// back one. The area goes with its last holder.
static void skb_clone_payload_drop(xtest *t) {
    skb_cache_check c(t);
    for (int payload = 0; payload < 2; payload++) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        XT_ASSERT(t, skb);
        skbuff *n = skb_clone(skb, GFP_KERNEL);
        XT_ASSERT(t, n);
        atomic_t *refs = &skb_shinfo(skb)->data_refs;
        XT_EXPECT_EQ(t, atomic_read(refs), 2);
        if (payload) {
            n->payload_only = 1;
            atomic_add(1 << 16, refs);
        }
        kfree_skb(n);
        XT_CASE_EQ(t, payload ? "payload-only" : "plain", atomic_read(refs), 1);
        kfree_skb(skb);
    }
}

// A freed buffer gives back each fragment's page reference: a plain page
// shared with another holder keeps it, a plain page's last reference
// frees it, and a compound page's references, the head's or a fragment
// in its tail, go to the head. All lie in one buffer, so the release
// goes on past each kind. The zone's free pages, its buddy lists' and
// per-CPU list's together, gain the two freed blocks' three pages.
static void skb_release_frag_pages(xtest *t) {
    skb_cache_check c(t);
    static const struct {
        const char *what;
        bool compound, shared, tail;
    } cases[] = {
        { "plain shared", false, true, false },
        { "plain last", false, false, false },
        { "compound shared", true, true, false },
        { "compound last", true, false, false },
        { "compound tail", true, true, true },
        { "plain shared after", false, true, false },
    };
    constexpr int n = sizeof(cases) / sizeof(cases[0]);
    page *pages[n];
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, skb);
    for (int i = 0; i < n; i++) {
        pages[i] = cases[i].compound ? alloc_pages(GFP_KERNEL | __GFP_COMP, 1) : alloc_page(GFP_KERNEL);
        XT_ASSERT(t, pages[i]);
        if (cases[i].shared)
            get_page(pages[i]);
        skb_add_rx_frag(skb, i, cases[i].tail ? pages[i] + 1 : pages[i], 8, 100);
    }
    zone *z = page_zone(pages[0]);
    for (int i = 1; i < n; i++)
        XT_ASSERT(t, page_zone(pages[i]) == z);
    {
        // Nothing else frees or takes pages meanwhile.
        irq_off_guard g;
        long free = zone_page_state(z, vm_nr_free_pages) + z->pcp.count;
        kfree_skb(skb);
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages) + z->pcp.count - free, 3);
    }
    for (int i = 0; i < n; i++) {
        page *p = pages[i];
        if (!cases[i].shared) {
            XT_CASE_EQ(t, cases[i].what, page_count(p), 0);
            XT_CASE_EQ(t, cases[i].what, PageHead(p), false);
            continue;
        }
        XT_CASE_EQ(t, cases[i].what, page_count(p), 1);
        if (cases[i].compound) {
            XT_CASE_EQ(t, cases[i].what, atomic_read(&p[1]._count), 0);
            __free_pages(p, 1);
        } else {
            __free_page(p);
        }
    }
}

// The window operations on a linear and on a paged buffer: a table of
// (operation, argument) with the length, linear length and result
// expected.
enum skb_op { op_trim, op_pull, op_pskb_trim, op_pad, op_pull_tail };
struct window_case {
    const char *what;
    bool paged;
    skb_op op;
    unsigned arg;
    int ret;        // 0/1 for null or not, or the error
    unsigned len;   // afterwards
    unsigned headlen;
    unsigned frags;
};

static const window_case window_cases[] = {
    { "trim to len", false, op_trim, 200, 1, 200, 200, 0 },
    { "trim above len", false, op_trim, 300, 1, 200, 200, 0 },
    { "trim linear", false, op_trim, 50, 1, 50, 50, 0 },
    { "trim paged warns", true, op_trim, 50, 1, 400, 100, 2 },
    { "pull beyond len", false, op_pull, 201, 0, 200, 200, 0 },
    { "pull all", false, op_pull, 200, 1, 0, 0, 0 },
    { "pskb trim in linear", true, op_pskb_trim, 60, 0, 60, 60, 0 },
    { "pskb trim at linear end", true, op_pskb_trim, 100, 0, 100, 100, 0 },
    { "pskb trim in second frag", true, op_pskb_trim, 320, 0, 320, 100, 2 },
    { "pskb trim at first frag end", true, op_pskb_trim, 250, 0, 250, 100, 1 },
    { "pad in tailroom", false, op_pad, 20, 0, 200, 200, 0 },
    { "pad beyond tailroom", false, op_pad, 100, 0, 200, 200, 0 },
    { "pad paged", true, op_pad, 10, 0, 400, 400, 0 },
    { "pull tail from frags", true, op_pull_tail, 170, 1, 400, 270, 1 },
    { "pull tail whole frag", true, op_pull_tail, 150, 1, 400, 250, 1 },
};

static void skb_window_table(xtest *t) {
    skb_cache_check c(t);
    static const unsigned frags[] = { 150, 150 };
    for (const window_case &w : window_cases) {
        t->name = w.what;
        skbuff *skb = w.paged ? skb_build(0, 100, frags) : skb_build_linear(0, 200);
        XT_ASSERT(t, skb);
        unsigned before = skb->len;
        int ret = 0;
        switch (w.op) {
        case op_trim:
            skb_trim(skb, w.arg);
            ret = 1;
            break;
        case op_pull: {
            u8 *d = skb->data;
            u8 *r = skb_pull(skb, w.arg);
            ret = r != nullptr;
            if (r)
                XT_EXPECT(t, r == d + w.arg);
            break;
        }
        case op_pskb_trim:
            ret = pskb_trim(skb, w.arg);
            break;
        case op_pad:
            ret = skb_pad(skb, (int)w.arg);
            if (!ret) {
                // The pad bytes behind the data are zero.
                XT_EXPECT(t, skb_headlen(skb) == skb->len);
                for (unsigned i = 0; i < w.arg; i++)
                    XT_EXPECT_EQ(t, skb->data[skb->len + i], 0);
            }
            break;
        case op_pull_tail:
            ret = __pskb_pull_tail(skb, (int)w.arg) != nullptr;
            break;
        }
        XT_EXPECT_EQ(t, ret, w.ret);
        XT_EXPECT_EQ(t, skb->len, w.len);
        XT_EXPECT_EQ(t, skb_headlen(skb), w.headlen);
        XT_EXPECT_EQ(t, (unsigned)skb_shinfo(skb)->frag_count, w.frags);
        XT_EXPECT_EQ(t, skb_pagelen(skb), skb->len);
        // Whatever is left still reads as the packet did.
        int start = w.op == op_pull && ret ? (int)(before - skb->len) : 0;
        XT_EXPECT(t, skb_holds_pattern(skb, 0, (int)skb->len, start));
        kfree_skb(skb);
    }
    t->name = "skb_window_table";
}

// Pulling into the linear part across the chain: a wholly consumed member
// goes, a shared member that is partly consumed is replaced by a clone.
static void skb_pull_tail_chain(xtest *t) {
    skb_cache_check c(t);
    static const unsigned frags[] = { 50 };
    skbuff *skb = skb_build(0, 40, frags);
    skbuff *m1 = skb_build_linear(0, 30, 90);
    skbuff *m2 = skb_build_linear(0, 80, 120);
    XT_ASSERT(t, skb && m1 && m2);
    skb_chain_append(skb, m1);
    skb_chain_append(skb, m2);
    skb_get(m2); // shared with someone else
    XT_EXPECT(t, skb_holds_pattern(skb, 0, 200, 0));
    XT_ASSERT(t, __pskb_pull_tail(skb, 50 + 30 + 20) != nullptr);
    XT_EXPECT_EQ(t, skb_headlen(skb), 140u);
    XT_EXPECT_EQ(t, skb->len, 200u);
    XT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 0);
    skbuff *first = skb_shinfo(skb)->frag_chain;
    XT_ASSERT(t, first);
    XT_EXPECT(t, first != m2 && first->len == 60 && !first->queue_next);
    XT_EXPECT_EQ(t, m2->len, 80u); // the other holder's view is unchanged
    XT_EXPECT(t, skb_holds_pattern(skb, 0, 200, 0));
    kfree_skb(skb);
    XT_EXPECT_EQ(t, atomic_read(&m2->refs), 1);
    kfree_skb(m2);
}

static void skb_trim_into_chain(xtest *t) {
    skb_cache_check c(t);
    skbuff *skb = skb_build_linear(0, 40);
    skbuff *m1 = skb_build_linear(0, 30, 40);
    skbuff *m2 = skb_build_linear(0, 30, 70);
    XT_ASSERT(t, skb && m1 && m2);
    skb_chain_append(skb, m1);
    skb_chain_append(skb, m2);
    XT_EXPECT_EQ(t, pskb_trim(skb, 55), 0);
    XT_EXPECT_EQ(t, skb->len, 55u);
    XT_EXPECT_EQ(t, skb->data_len, 15u);
    XT_EXPECT(t, skb_shinfo(skb)->frag_chain == m1 && m1->len == 15 && !m1->queue_next);
    XT_EXPECT(t, skb_holds_pattern(skb, 0, 55, 0));
    kfree_skb(skb);
}

static void skb_recycle_cases(xtest *t) {
    skb_cache_check c(t);
    skbuff *pairbuf = alloc_skb_fclone(2000, GFP_KERNEL);
    XT_ASSERT(t, pairbuf);
    XT_EXPECT_EQ(t, skb_recycle_check(pairbuf, 1000), 0);
    kfree_skb(pairbuf);

    skbuff *skb = alloc_skb(1000, GFP_KERNEL);
    XT_ASSERT(t, skb);
    // 1024 bytes: room for 992 plus the 32 in front, not for 993.
    XT_EXPECT_EQ(t, skb_recycle_check(skb, 993), 0);
    skb_put(skb, 300);
    skb->protocol = htons(0x0806);
    XT_EXPECT_EQ(t, skb_recycle_check(skb, 992), 1);
    XT_EXPECT_EQ(t, skb->len, 0u);
    XT_EXPECT_EQ(t, skb->protocol, 0);
    XT_EXPECT_EQ(t, skb_headroom(skb), 32u);
    skb_get(skb);
    XT_EXPECT_EQ(t, skb_recycle_check(skb, 100), 0); // held elsewhere
    kfree_skb(skb);
    skbuff *n = skb_clone(skb, GFP_KERNEL);
    XT_EXPECT_EQ(t, skb_recycle_check(skb, 100), 0); // its data is shared
    kfree_skb(n);
    kfree_skb(skb);
}

static void skb_queue_ops(xtest *t) {
    skb_cache_check c(t);
    skb_queue q;
    skb_queue_head_init(&q);
    skbuff *b[4];
    for (auto &x : b)
        x = alloc_skb(32, GFP_KERNEL);
    skb_queue_tail(&q, b[1]);
    skb_queue_head(&q, b[0]);
    skb_append(b[1], b[3], &q);
    skb_insert(b[3], b[2], &q);
    XT_EXPECT_EQ(t, skb_queue_len(&q), 4u);
    int i = 0;
    skbuff *s;
    skb_queue_walk(&q, s)
        XT_EXPECT(t, s == b[i++]);
    skb_unlink(b[2], &q);
    XT_EXPECT(t, !b[2]->queue_next && !b[2]->queue_prev);
    XT_EXPECT(t, skb_dequeue_tail(&q) == b[3]);
    XT_EXPECT(t, skb_dequeue(&q) == b[0]);
    XT_EXPECT_EQ(t, skb_queue_len(&q), 1u);
    kfree_skb(b[0]);
    kfree_skb(b[2]);
    kfree_skb(b[3]);
    skb_queue_purge(&q);
    XT_EXPECT(t, skb_queue_empty(&q) && skb_dequeue(&q) == nullptr);
}

XTEST_SUITE(net_skbuff, XTEST_CASE(skb_alloc_layout), XTEST_CASE(skb_release_by_refs),
            XTEST_CASE(skb_fast_clone_reuse), XTEST_CASE(skb_expand_head_cases),
            XTEST_CASE(skb_copies), XTEST_CASE(skb_header_copy_flags), XTEST_CASE(skb_clone_fields), XTEST_CASE(skb_clone_references), XTEST_CASE(skb_header_fields_copied), XTEST_CASE(skb_clone_payload_drop),
            XTEST_CASE(skb_release_frag_pages),
            XTEST_CASE(skb_window_table), XTEST_CASE(skb_pull_tail_chain),
            XTEST_CASE(skb_trim_into_chain), XTEST_CASE(skb_recycle_cases),
            XTEST_CASE(skb_queue_ops));

// Overruns end in their reports. Only when named: a run of every suite
// goes on.
static void skb_put_overrun(xtest *t) {
    if (!strstr(boot_command_line, "xtest=net_skb_over_panic"))
        return;
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 65);
}

static void skb_push_underrun(xtest *t) {
    if (!strstr(boot_command_line, "xtest=net_skb_under_panic"))
        return;
    skbuff *skb = dev_alloc_skb(64);
    skb_push(skb, 33);
}

XTEST_SUITE(net_skb_over_panic, XTEST_CASE(skb_put_overrun));
XTEST_SUITE(net_skb_under_panic, XTEST_CASE(skb_push_underrun));
