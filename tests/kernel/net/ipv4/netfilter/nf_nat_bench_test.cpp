// NAT's costs per packet with a "nat" table of 100 rules: a packet of an
// established, translated connection through the NAT hooks, and a new
// connection's first packet walking the rules to its identity binding.
#include <asm/time.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter/ip_tables.h>
#include <net/netfilter/nf_nat.h>
#include <net/netfilter/nf_nat_rule.h>
#include <xumel/err.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_packet_fixture.h>

namespace {

using namespace nf_fixture;

const int OPS = 1000;
constexpr __be32 HOST = 0x0a00020f, PEER = 0x0a000202, SERVER = 0xc0a80164;
constexpr unsigned PRE = NF_INET_PRE_ROUTING, OUT = NF_INET_LOCAL_OUT,
                   POST = NF_INET_POST_ROUTING;

const xt_table_def nat_def = {
    .valid_hooks = (1u << PRE) | (1u << OUT) | (1u << POST), .af = 2, .name = "nat"
};

// The namespace's nat table: PREROUTING's 100 rules for 11.0.0.0/24
// sources that miss, then the DNAT rule when given, then the policies.
bool load_hundred(net_namespace *net, const nat_target_data *dnat) {
    const unsigned cap = 200 * 104 + 1024;
    auto *req = (ipt_replace_request *)kzalloc(sizeof(ipt_replace_request) + cap, GFP_KERNEL);
    if (!req)
        return false;
    strcpy(req->name, "nat");
    req->valid_hooks = nat_def.valid_hooks;
    ipt_blob_builder b;
    ipt_build_init(&b, req + 1, cap);
    req->hook_entry[PRE] = 0;
    for (unsigned i = 0; i < 100; i++) {
        ipt_rule_ip ip = {};
        ip.src = 0x0b000000u | i;
        ip.src_mask = 0xffffffff;
        ipt_build_rule(&b, &ip, 0);
        ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    }
    if (dnat) {
        ipt_build_rule(&b, nullptr, 0);
        ipt_build_target(&b, "DNAT", 0, dnat, sizeof(*dnat));
    }
    static const unsigned chains[] = { PRE, OUT, POST };
    for (unsigned h : chains) {
        if (h != PRE)
            req->hook_entry[h] = b.size;
        req->underflow[h] = ipt_build_rule(&b, nullptr, 0);
        ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    }
    ipt_build_rule(&b, nullptr, 0);
    ipt_build_error(&b, "ERROR");
    req->size = b.size;
    req->num_rules = b.num_rules;
    if (b.failed) {
        kfree(req);
        return false;
    }
    ipt_unregister_table(net, net->nat_table);
    xt_table_def *t = ipt_register_table(net, &nat_def, req);
    kfree(req);
    net->nat_table = IS_ERR(t) ? nullptr : t;
    return net->nat_table != nullptr;
}

// A datagram's connection past its first packet and the answer to it.
nf_conn *established(net_namespace *net, net_device *lo) {
    nf_hook_func track = registered(PRE, -200), pre = registered(PRE, -100),
                 in = registered(NF_INET_LOCAL_IN, 100),
                 confirm = registered(NF_INET_LOCAL_IN, 2147483647);
    skbuff *skb = udp_datagram(lo, PEER, 4000, HOST, 53);
    if (!skb)
        return nullptr;
    track(PRE, skb, lo, nullptr, nullptr);
    pre(PRE, skb, lo, nullptr, nullptr);
    in(NF_INET_LOCAL_IN, skb, lo, nullptr, nullptr);
    confirm(NF_INET_LOCAL_IN, skb, lo, nullptr, nullptr);
    auto *ct = (nf_conn *)skb->conntrack_ref;
    kfree_skb(skb);
    skb = udp_datagram(lo, SERVER, 53, PEER, 4000);
    if (skb) {
        nf_conntrack_in(net, AF_INET, NF_INET_LOCAL_OUT, skb);
        kfree_skb(skb);
    }
    return ct;
}

// Floor 143:
// - the two hooks called through their pointers, each the move to CTR,
//   the branch and the return 3, the hook point made 1 and the answer
//   summed 1 (2 x 5 = 10), the other arguments values moved between
//   registers; the pre-routing hook's frame, as it calls on through the
//   protocol's handler (6);
// - at pre-routing the destination read and kept (2), compared after the
//   hook (3), the verdict tested against drop and stolen (2);
// - the common part at each hook (2 x 14 = 28: the manipulation from the
//   hook number 2, connection and state read from the packet 3, the
//   untracked connection compared 2, the NAT record found, the area's
//   pointer and the record's offset read and tested 5, the state tested for
//   new or related 2);
// - the translation bit at each hook: the direction from the state, the
//   bit chosen, flipped for the reply direction and tested (2 x 6 = 12);
// - at pre-routing the target, the other direction's tuple inverted: both
//   addresses and both ports moved, family and protocol stored (16);
// - the rewrite: the writable length compared with the head (4), the
//   protocol's handler: the table and the slot loaded, the move to CTR,
//   the branch and the return (5), the UDP header
//   found from the header length (4), its writable length compared (4),
//   the old and new address, the port field and its value chosen (6), the
//   checksum tested for none (2), the address's and the port's change
//   folded into it (2 x 10 = 20), a zero result tested (2), the port
//   written (1), the address written with the header sum updated for it
//   (12);
// - the time base read around the two calls (4).
void nat_established_bench(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    nat_target_data dnat = {};
    dnat.rangesize = 1;
    dnat.range.flags = NAT_RANGE_MAP_IPS;
    dnat.range.min_ip = dnat.range.max_ip = SERVER;
    XT_ASSERT(t, load_hundred(net, &dnat));
    nf_conn *ct = established(net, lo);
    XT_ASSERT(t, ct && (ct->status & IPS_DST_NAT) && (ct->status & IPS_SEEN_REPLY));
    nf_hook_func pre = registered(PRE, -100), in = registered(NF_INET_LOCAL_IN, 100);
    skbuff *skb = udp_datagram(lo, PEER, 4000, HOST, 53);
    XT_ASSERT(t, skb);
    XT_ASSERT(t, nf_conntrack_in(net, AF_INET, PRE, skb) == NF_ACCEPT);
    XT_ASSERT(t, skb->conntrack_ref == &ct->ct_general && skb->conntrack_info == IP_CT_ESTABLISHED);
    u8 tmpl[32];
    memcpy(tmpl, skb->data, sizeof(tmpl));
    u64 ticks = 0;
    unsigned sum = 0;
    for (int i = 0; i < OPS; i++) {
        memcpy(skb->data, tmpl, sizeof(tmpl));
        u64 t0 = get_tb();
        sum += pre(PRE, skb, lo, nullptr, nullptr);
        sum += in(NF_INET_LOCAL_IN, skb, lo, nullptr, nullptr);
        ticks += get_tb() - t0;
    }
    XT_EXPECT_EQ(t, sum, 2u * OPS);
    XT_EXPECT_EQ(t, ip_hdr(skb)->daddr, SERVER);
    kfree_skb(skb);
    nf_conntrack_flush_report(net, 0, 0);
    xtest_bench("UDP datagram of a translated connection through the NAT hooks", ticks, OPS,
                143);
}

// Floor 2049:
// - the hook called through its pointer, the move to CTR, the branch and
//   the return 3, the hook point made 1 and the answer 1 (5), its other
//   arguments values moved between registers; on this path it calls on
//   through no pointer (the range asks for no port, so the protocol's
//   in-range is not run), so it keeps no frame; the destination kept
//   and compared (5), the verdict tested against drop and stolen (2);
// - the common part (14), the manipulation found not done (3);
// - the lookup: the namespace's table read (3), the walk of 100 rules that
//   miss to the ACCEPT policy priced at that benchmark's floor less its
//   loop (1631), the verdict and the done bit tested (4);
// - the identity binding: the reply tuple's source read into a range of
//   one address (6);
// - the set-up: the NAT record found (5), the done bits read (3), the
//   current tuple as the reply tuple inverted (16), no source reuse for a
//   destination manipulation (2), the tuple copied (20), the address picked
//   from equal bounds (6), the protocol's handler read (3), the range's
//   flags tested (4); the tuple tested free: inverted (16), the hash of its
//   nine words with the seed and the bucket by multiplication (161), the
//   empty chain's end marker read and compared with the bucket (6);
// - the new tuple compared with the current one, ten words (20);
// - the first binding linked: the lock with bottom halves off, as the
//   walk's (50: bottom halves off and on 12, the checked lock pair 38), the
//   source hash of three words with its bucket (42), the head insert (8),
//   the done bit set (4);
// - the packet step: direction, bit and test (6);
// - the time base read around the call (4).
void nat_first_packet_bench(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    XT_ASSERT(t, load_hundred(net, nullptr));
    nf_hook_func pre = registered(PRE, -100);
    u64 ticks = 0;
    unsigned sum = 0, bound = 0;
    for (int i = 0; i < OPS; i++) {
        skbuff *skb = udp_datagram(lo, PEER, (u16)(10000 + i), HOST, 53);
        XT_ASSERT(t, skb);
        nf_conntrack_in(net, AF_INET, PRE, skb);
        auto *ct = (nf_conn *)skb->conntrack_ref;
        XT_ASSERT(t, ct && __nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_KERNEL));
        u64 t0 = get_tb();
        sum += pre(PRE, skb, lo, nullptr, nullptr);
        ticks += get_tb() - t0;
        bound += (ct->status & IPS_DST_NAT_DONE) != 0;
        kfree_skb(skb);
    }
    XT_EXPECT_EQ(t, sum, (unsigned)OPS);
    XT_EXPECT_EQ(t, bound, (unsigned)OPS);
    xtest_bench("new connection's first packet through 100 nat rules to its binding", ticks, OPS,
                2049);
}

} // namespace

XTEST_SUITE(net_nf_nat_bench, XTEST_CASE(nat_established_bench), XTEST_CASE(nat_first_packet_bench));
