// Tracking of a packet and the tracker registry: a tracker of a test
// family (addresses and protocol in a 9-byte header) over the generic
// layer-4 tracker; the packet states of a new connection, its reply and
// what follows; packets already tracked, families without a tracker;
// related packets; registration conflicts and the generic timeout file.
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_l3proto.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <xumel/err.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

// A family nothing of the system uses.
#define XT_FAMILY 5

// Header: source address, destination address, protocol.
static bool xt_pkt_to_tuple(const skbuff *skb, unsigned nhoff, nf_ct_tuple *tuple) {
    // Both addresses are copied as stored, with no byte swapping: xt_packet writes the u32 the
    // same way, so a source of 1 in a test step is 1 in the tuple.
    const u8 *h = skb->data + nhoff;
    memcpy(&tuple->src.u3.ip, h, 4);
    memcpy(&tuple->dst.u3.ip, h + 4, 4);
    return true;
}
// Swapping the two addresses gives the tuple of the reply, which is how the packet from 2 to 1
// finds the connection that 1 to 2 opened.
static bool xt_invert(nf_ct_tuple *inverse, const nf_ct_tuple *orig) {
    inverse->src.u3.ip = orig->dst.u3.ip;
    inverse->dst.u3.ip = orig->src.u3.ip;
    return true;
}
// The layer-4 data starts after the 9 bytes of header, and the protocol is the last of them, at
// nhoff + 8. A packet shorter than that gives the verdict negated, -NF_ACCEPT: it may pass, but
// gets no connection.
static int xt_get_l4proto(const skbuff *skb, unsigned nhoff, unsigned *dataoff, u8 *protonum) {
    if (skb->len < nhoff + 9)
        return -NF_ACCEPT;
    *dataoff = nhoff + 9;
    *protonum = skb->data[nhoff + 8];
    return NF_ACCEPT;
}
static nf_ct_l3proto_record xt_l3 = {
    .l3proto = XT_FAMILY,
    .name = "xt",
    .pkt_to_tuple = xt_pkt_to_tuple,
    .invert_tuple = xt_invert,
    .get_l4proto = xt_get_l4proto,
};

// The packet is the bare header, with no payload. Protocol 99 is the number ct_registry registers
// its layer-4 tracker for, so track needs no protocol argument; without that tracker the generic
// one takes the packet.
static skbuff *xt_packet(u32 saddr, u32 daddr, u8 proto = 99) {
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    u8 *h = (u8 *)skb_put(skb, 9);
    memcpy(h, &saddr, 4);
    memcpy(h + 4, &daddr, 4);
    h[8] = proto;
    skb_reset_network_header(skb);
    return skb;
}

// Tracks one packet and, when it has a connection, lets it leave.
static int track(net_namespace *net, u32 saddr, u32 daddr, int *state, nf_conn **ct = nullptr) {
    // The result is the verdict, -1 when no packet could be allocated (state and ct are then not
    // written) or -2 when confirming failed. A state of -1 means the packet was accepted or
    // refused without a connection.
    skbuff *skb = xt_packet(saddr, daddr);
    if (!skb)
        return -1;
    int verdict = (int)nf_conntrack_in(net, XT_FAMILY, NF_INET_PRE_ROUTING, skb);
    *state = skb->conntrack_ref ? (int)skb->conntrack_info : -1;
    // The pointer handed out carries no reference of its own. Callers use it after the packet is
    // freed, which relies on the confirmed connection staying in the table.
    if (ct)
        *ct = (nf_conn *)skb->conntrack_ref;
    // A new connection has to be confirmed before its packet is freed, or the next packet would
    // not find it and would open another. Packets of a connection already confirmed skip this
    // step.
    if (skb->conntrack_ref && !nf_ct_is_confirmed((nf_conn *)skb->conntrack_ref) &&
        __nf_conntrack_confirm(skb) != (int)NF_ACCEPT)
        verdict = -2;
    kfree_skb(skb);
    return verdict;
}

// Only the layer-3 tracker is registered here, so protocol 99 falls to the generic layer-4
// tracker. The steps form one sequence: each expected state depends on the packets sent before it.
static void ct_packet_states(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    XT_ASSERT(t, nf_conntrack_l3proto_register(&xt_l3) == 0);
    static const struct {
        u32 saddr, daddr;
        int state;
    } steps[] = {
        { 1, 2, IP_CT_NEW },               // first packet
        { 1, 2, IP_CT_NEW },               // no reply yet
        { 2, 1, IP_CT_ESTABLISHED_REPLY }, // the reply
        { 1, 2, IP_CT_ESTABLISHED },       // after it
        { 2, 1, IP_CT_ESTABLISHED_REPLY },
        { 3, 2, IP_CT_NEW },               // another connection
    };
    nf_conn *first = nullptr;
    for (const auto &s : steps) {
        int state;
        nf_conn *ct;
        XT_EXPECT_EQ(t, track(net, s.saddr, s.daddr, &state, &ct), (int)NF_ACCEPT);
        XT_EXPECT_EQ(t, state, s.state);
        if (!first)
            first = ct;
        // The first five steps belong to one connection whatever their direction; the last, from
        // address 3, must not be compared with it.
        if (s.saddr != 3)
            XT_EXPECT(t, ct == first);
    }
    XT_EXPECT(t, first->status & IPS_SEEN_REPLY);
    // Six packets made two connections, 1 with 2 and 3 with 2, and the new counter rose just once
    // for each.
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 2);
    XT_EXPECT_EQ(t, net->ct.stat->new_, 2u);
    // The generic tracker keeps a connection 600 s.
    XT_EXPECT(t, (long)(first->timeout.expires - jiffies) > 599 * HZ);

    // A packet already tracked (looped back) is only counted.
    skbuff *skb = xt_packet(1, 2);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, nf_conntrack_in(net, XT_FAMILY, NF_INET_PRE_ROUTING, skb), NF_ACCEPT);
    // Read after the first pass, which only looked up the connection, so that the difference below
    // is due to the second pass alone.
    unsigned ignore = net->ct.stat->ignore;
    nf_conn *held = (nf_conn *)skb->conntrack_ref;
    XT_EXPECT_EQ(t, nf_conntrack_in(net, XT_FAMILY, NF_INET_PRE_ROUTING, skb), NF_ACCEPT);
    XT_EXPECT_EQ(t, net->ct.stat->ignore, ignore + 1);
    XT_EXPECT(t, (nf_conn *)skb->conntrack_ref == held);
    // What answers it is related, in the other direction.
    skbuff *answer = xt_packet(2, 1);
    XT_ASSERT(t, answer);
    // The direction is the opposite of the packet attached from. skb runs in the original
    // direction, so its answer is IP_CT_RELATED_REPLY; attaching again from that answer turns back
    // to the original direction, IP_CT_RELATED.
    nf_ct_attach(answer, skb);
    XT_EXPECT(t, (nf_conn *)answer->conntrack_ref == held);
    XT_EXPECT_EQ(t, answer->conntrack_info, (unsigned)IP_CT_RELATED_REPLY);
    skbuff *again = xt_packet(1, 2);
    XT_ASSERT(t, again);
    nf_ct_attach(again, answer);
    XT_EXPECT_EQ(t, again->conntrack_info, (unsigned)IP_CT_RELATED);
    kfree_skb(again);
    kfree_skb(answer);
    kfree_skb(skb);

    // A short header: untracked, counted as an error.
    unsigned errors = net->ct.stat->icmp_error, invalid = net->ct.stat->invalid;
    skb = alloc_skb(16, GFP_KERNEL);
    XT_ASSERT(t, skb);
    // Four bytes are fewer than the 9 that xt_get_l4proto asks for, so it returns -NF_ACCEPT. The
    // packet is still accepted, and both the error and the invalid counters rise by one.
    skb_put(skb, 4);
    skb_reset_network_header(skb);
    XT_EXPECT_EQ(t, nf_conntrack_in(net, XT_FAMILY, NF_INET_PRE_ROUTING, skb), NF_ACCEPT);
    XT_EXPECT(t, !skb->conntrack_ref);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, net->ct.stat->icmp_error, errors + 1);
    XT_EXPECT_EQ(t, net->ct.stat->invalid, invalid + 1);

    // Families without a tracker, 40 among them: untracked too.
    static const u8 families[] = { 6, 36, 40 };
    for (u8 pf : families) {
        skb = xt_packet(1, 2);
        XT_ASSERT(t, skb);
        XT_EXPECT_EQ(t, nf_conntrack_in(net, pf, NF_INET_PRE_ROUTING, skb), NF_ACCEPT);
        XT_EXPECT(t, !skb->conntrack_ref);
        kfree_skb(skb);
    }
    // One error from the short header and one from each of the three families make errors + 4.
    XT_EXPECT_EQ(t, net->ct.stat->icmp_error, errors + 4);

    // Leaving, the tracker ends its connections.
    nf_conntrack_l3proto_unregister(&xt_l3);
    // Unregistering ended both connections, so first and held must not be followed from here on.
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 0);
}

// The ports are fixed and not read from the packet, so a tuple with 7 and 8 proves that this
// tracker was used. A packet in the reply direction would also get 7 and 8, not the inverted pair,
// so ct_registry sends packets one way only.
static bool xt_l4_tuple(const skbuff *skb, unsigned dataoff, nf_ct_tuple *tuple) {
    tuple->src.u.all = 7;
    tuple->dst.u.all = 8;
    return true;
}
static bool xt_l4_invert(nf_ct_tuple *inverse, const nf_ct_tuple *orig) {
    inverse->src.u.all = orig->dst.u.all;
    inverse->dst.u.all = orig->src.u.all;
    return true;
}
// While this is nonzero, xt_l4_packet refuses packets with a negated verdict. It is static and
// outlives a case, so ct_registry sets it back to 0 after use.
static int xt_l4_refusals;
static int xt_l4_packet(nf_conn *, const skbuff *, unsigned, unsigned, u8, unsigned) {
    return xt_l4_refusals ? -NF_ACCEPT : NF_ACCEPT;
}
static bool xt_l4_new(nf_conn *, const skbuff *, unsigned) { return true; }

static void ct_registry(xtest *t) {
    // The registry hands out the very record it was given, as the comparison with &l4 below shows,
    // so the record must outlive its registration; a static one does.
    static nf_ct_l4proto_record l4 = {};
    l4.l3proto = XT_FAMILY;
    l4.l4proto = 99;
    l4.pkt_to_tuple = xt_l4_tuple;
    l4.invert_tuple = xt_l4_invert;
    l4.packet = xt_l4_packet;
    l4.new_conn = xt_l4_new;
    l4.name = "xt";
    static nf_ct_l3proto_record far = xt_l3;
    far.l3proto = 40;
    // Family 40 is refused with -EBUSY although no tracker was registered for it here, and looking
    // it up gives the generic records, not null.
    XT_EXPECT_EQ(t, nf_conntrack_l3proto_register(&far), -EBUSY);
    XT_EXPECT(t, __nf_ct_l3proto_find(40) == &nf_conntrack_l3proto_generic);
    XT_EXPECT(t, __nf_ct_l4proto_find(40, 6) == &nf_ct_l4proto_generic);
    XT_EXPECT(t, __nf_ct_l4proto_find(XT_FAMILY, 99) == &nf_ct_l4proto_generic);
    // This needs the family to be free: a case that left xt_l3 registered would make it fail with
    // -EBUSY.
    XT_ASSERT(t, nf_conntrack_l3proto_register(&xt_l3) == 0);
    static nf_ct_l3proto_record twice = xt_l3;
    // The copy has an address of its own, so the conflict is found by family and not by comparing
    // records. For layer 4 the same record given twice is refused as well.
    XT_EXPECT_EQ(t, nf_conntrack_l3proto_register(&twice), -EBUSY);
    XT_ASSERT(t, nf_conntrack_l4proto_register(&l4) == 0);
    XT_EXPECT_EQ(t, nf_conntrack_l4proto_register(&l4), -EBUSY);
    XT_EXPECT(t, __nf_ct_l4proto_find(XT_FAMILY, 99) == &l4);
    // Registering protocol 99 changes that protocol alone; its neighbour 98 still gets the generic
    // tracker.
    XT_EXPECT(t, __nf_ct_l4proto_find(XT_FAMILY, 98) == &nf_ct_l4proto_generic);
    // A family with no trackers still finds the generic one there.
    XT_EXPECT(t, __nf_ct_l4proto_find(XT_FAMILY + 1, 99) == &nf_ct_l4proto_generic);
    XT_EXPECT_EQ(t, nf_ct_l3proto_try_module_get(XT_FAMILY), 0);
    nf_ct_l3proto_module_put(XT_FAMILY);

    netns_guard g;
    XT_ASSERT(t, g.net);
    int state;
    nf_conn *ct;
    XT_EXPECT_EQ(t, track(g.net, 1, 2, &state, &ct), (int)NF_ACCEPT);
    XT_ASSERT(t, ct);
    // The original tuple has ports 7 and 8, and the reply tuple is made by xt_l4_invert, so its
    // source is 8 and its destination 7.
    XT_EXPECT_EQ(t, ct->tuplehash[IP_CT_DIR_REPLY].tuple.src.u.all, 8);
    XT_EXPECT_EQ(t, ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.u.all, 7);
    // A refusing tracker leaves the packet without its connection.
    xt_l4_refusals = 1;
    unsigned invalid = g.net->ct.stat->invalid;
    // The connection of 1 and 2 exists already, so this packet belongs to it, but the refusal
    // takes it off the packet: accepted, state -1, one more invalid. The connection itself stays,
    // as the count of 1 below shows.
    XT_EXPECT_EQ(t, track(g.net, 1, 2, &state), (int)NF_ACCEPT);
    XT_EXPECT_EQ(t, state, -1);
    XT_EXPECT_EQ(t, g.net->ct.stat->invalid, invalid + 1);
    xt_l4_refusals = 0;
    XT_EXPECT_EQ(t, atomic_read(&g.net->ct.count), 1);
    nf_conntrack_l4proto_unregister(&l4);
    // The connection ended with its layer-4 tracker, while the layer-3 tracker was still
    // registered.
    XT_EXPECT_EQ(t, atomic_read(&g.net->ct.count), 0);
    XT_EXPECT(t, __nf_ct_l4proto_find(XT_FAMILY, 99) == &nf_ct_l4proto_generic);
    nf_conntrack_l3proto_unregister(&xt_l3);
    XT_EXPECT(t, __nf_ct_l3proto_find(XT_FAMILY) == &nf_conntrack_l3proto_generic);
}

static void ct_generic_timeout_file(xtest *t) {
    run_in_thread([t] {
        // The buffer is zeroed and larger than the five bytes of the expected string, so what is
        // read stays terminated. The 600 is the same timeout, in seconds, that ct_packet_states
        // sees on a connection's timer.
        char buf[32] = {};
        XT_ASSERT(t, proc_read_text("sys/net/netfilter/nf_conntrack_generic_timeout", buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, "600\n");
    });
}

XTEST_SUITE(net_nf_conntrack_proto, XTEST_CASE(ct_packet_states), XTEST_CASE(ct_registry),
            XTEST_CASE(ct_generic_timeout_file));
