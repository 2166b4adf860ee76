// Packet-filter costs per packet: an established UDP flow through the
// tracking hooks, and a packet walking 100 rules that do not select it to
// its chain's ACCEPT policy.
#include <asm/time.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netfilter/ip_tables.h>
#include <net/netfilter/nf_conntrack.h>
#include <xumel/err.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

namespace {

const int OPS = 1000;
constexpr __be32 HOST = 0x0a00020f, PEER = 0x0a000202;

skbuff *udp_packet(__be32 saddr, __be32 daddr, u16 sport = 5000, u16 dport = 53) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)skb_put(skb, 28);
    memset(iph, 0, 28);
    iph->version_ihl = 0x45;
    iph->tot_len = htons(28);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = saddr;
    iph->daddr = daddr;
    ip_send_check(iph);
    u8 *uh = (u8 *)(iph + 1);
    uh[0] = (u8)(sport >> 8), uh[1] = (u8)sport, uh[2] = (u8)(dport >> 8), uh[3] = (u8)dport;
    uh[5] = 8;
    skb->dev = init_net.loopback_dev;
    return skb;
}

int bench_okfn(skbuff *) { return 0; }

// The NAT hooks (priorities -100 and 100) unregistered while tracking is
// priced alone; NAT's own costs are net_nf_nat_bench's.
struct nat_hooks_aside {
    nf_hook_registration *regs[NF_MAX_HOOKS];
    unsigned n = 0;
    nat_hooks_aside() {
        for (unsigned h = 0; h < NF_MAX_HOOKS; h++) {
            nf_hook_registration *reg;
            list_for_each_entry(reg, &nf_hooks[AF_INET][h], list) {
                if ((reg->priority == -100 || reg->priority == 100) && n < NF_MAX_HOOKS)
                    regs[n++] = reg;
            }
        }
        for (unsigned i = 0; i < n; i++)
            nf_unregister_hook(regs[i]);
    }
    ~nat_hooks_aside() {
        for (unsigned i = 0; i < n; i++)
            (void)nf_register_hook(regs[i]);
    }
    nat_hooks_aside(const nat_hooks_aside &) = delete;
    nat_hooks_aside &operator=(const nat_hooks_aside &) = delete;
};

// Floor 400:
// - the pre-routing point's two hooks walked and the local-in point's one,
//   priced at the one-hook point's floor per point less its loop's sum and
//   count, which this loop's item below prices, and the second hook's
//   record read and compared 2, hook called through its pointer 3 with the
//   hook point made 1 and answer tested 2 (15 x 2 + 8 = 38: 18 - 3 = 15 a
//   point; its other arguments are values moved between registers; no
//   priority tested, as every caller's threshold is the lowest);
// - reassembly's test of the fragment field: loaded, masked, branched
//   (3) and its answer (1);
// - tracking: the packet's connection tested (2), the family's layer-3
//   tracker read from its table (3), the header's fragment field and
//   header length read and tested, the transport offset and the protocol
//   kept (8), the protocol's tracker read from the family's table (4),
//   its error routine tested and called (6), the UDP header's bounds tested
//   and its length read (5), compared with the bytes after the header and
//   with 8 (4), the checksum tested for none (2);
// - the tuple: 40 bytes zeroed (10), both addresses read and stored (4),
//   the family, protocol and direction stored (3), the UDP tracker's
//   routine called (4), the header's bounds tested (3), both ports read
//   and stored (4);
// - the Jenkins hash of the nine words with the table's seed (158: four
//   mixes of nine subtract-subtract-shift-xor steps 144, the words loaded
//   9, the start values and the length 5), the bucket by multiplication
//   (3);
// - the lookup's walk with bottom halves disabled and enabled again, as
//   the rule walk's below (12);
// - the chain's first node: the ten words compared, each word of the node
//   loaded, xored with the key's kept from the hash and gathered, the last
//   masked, the result branched on (32), the found count raised (3), the
//   reference taken by a reserved add that keeps zero (6), the tuple
//   compared again for the restart rule (32), the direction read for the
//   state (3);
// - the state chosen from the direction (3), connection and state stored
//   in the packet (3), the tracker's packet routine called (4), the
//   seen-reply bit tested (2), the stream timeout read (2), the timer's
//   expiry compared against the refresh threshold (6), the assured bit
//   tested (2), the reply bit tested (2);
// - confirmation: connection and state read (3), the untracked and the
//   related-reply tests (4), the helper record looked up, the area's
//   pointer read and tested (2), the sequence-adjust bit tested (2), the
//   confirmed bit tested (2);
// - the reference dropped by a reserved subtract and tested (6);
// - the loop's two sums and count (4).
//
// As built some 580: the tracking, with the hash, the lookup and the UDP
// tracker's checks and refresh in line, some 385 with its frame of twelve
// saved registers; the hook walks some 93 for the two points and the three
// hooks' entries some 63.
void ct_established_udp_bench(xtest *t) {
    nat_hooks_aside aside;
    // The flow: a datagram out, its answer in.
    skbuff *skb = udp_packet(HOST, PEER);
    XT_ASSERT(t, skb);
    XT_ASSERT(t, nf_conntrack_in(&init_net, AF_INET, NF_INET_LOCAL_OUT, skb) == NF_ACCEPT);
    nf_conn *ct = (nf_conn *)skb->conntrack_ref;
    XT_ASSERT(t, ct && __nf_conntrack_confirm(skb) == (int)NF_ACCEPT);
    kfree_skb(skb);
    skb = udp_packet(PEER, HOST, 53, 5000);
    XT_ASSERT(t, skb);
    int sum = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++) {
        sum += nf_hook_slow(AF_INET, NF_INET_PRE_ROUTING, skb, skb->dev, nullptr, bench_okfn,
                            (int)0x80000000);
        sum += nf_hook_slow(AF_INET, NF_INET_LOCAL_IN, skb, skb->dev, nullptr, bench_okfn,
                            (int)0x80000000);
        nf_reset(skb);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, sum, 2 * OPS);
    XT_EXPECT(t, test_bit(IPS_SEEN_REPLY_BIT, &ct->status));
    kfree_skb(skb);
    nf_ct_kill(ct);
    xtest_bench("UDP datagram of an established flow through the tracking hooks", t1 - t0, OPS,
                400);
}

// Floor 1634:
// - the header's fragment field and length read, the transport offset
//   made (5), the absent devices' names chosen (2);
// - the walk lock: bottom halves disabled and enabled again (12: the
//   count raised and lowered through the thread's record 8, the enable's
//   test of the pending mask 4, as net/core/dev_bench_test.cpp prices
//   them), the nesting count read, tested and written twice (6), the spin
//   lock taken and released, a checked lock at dev_queue_xmit's price in
//   the same file (38: its take and release test the record, take and
//   free the word, set and clear owner and processor, and raise and lower
//   the count of held spin locks that the work queue's leaked-lock report
//   reads);
// - the rule set, the hook's entry and underflow read (5);
// - each of the 100 rules (15 x 100 = 1500: source and destination each
//   masked and compared word-wide 8, two loads, an and and an xor each;
//   the differences gathered and branched on 2; the inversion flags read
//   and tested 2; the rule's length read and added and the loop's branch
//   3);
// - the policy rule: both addresses (8), the two interface names, four
//   words each xored, masked and gathered (2 x 13 = 26), the protocol and
//   fragment tests (6), no match records (2), the two counters added (8),
//   the target's run-time function tested (3), the verdict read and
//   tested against drop, the ACL flag, return and the jump range, the
//   verdict made (8);
// - the drop flag's test on the way out (2);
// - the loop's sum and count (3).
//
// As built the walk lock is taken through the checking spin lock of the
// test build, and the walk saves and restores the registers its loop
// keeps the packet's addresses in.
void ipt_hundred_rules_bench(xtest *t) {
    const unsigned cap = 176 * 102 + 200 + 64;
    ipt_replace_request *req = (ipt_replace_request *)kzalloc(sizeof(*req) + cap, GFP_KERNEL);
    XT_ASSERT(t, req);
    strcpy(req->name, "xtbench");
    req->valid_hooks = 1u << NF_INET_LOCAL_IN;
    ipt_blob_builder b;
    ipt_build_init(&b, req + 1, cap);
    req->hook_entry[NF_INET_LOCAL_IN] = 0;
    for (unsigned i = 0; i < 100; i++) {
        ipt_rule_ip ip = {};
        ip.dst = 0x0b000000u | i; // 11.0.0.i
        ip.dst_mask = 0xffffffff;
        ipt_build_rule(&b, &ip, 0);
        ipt_build_standard(&b, IPT_VERDICT_DROP);
    }
    req->underflow[NF_INET_LOCAL_IN] = ipt_build_rule(&b, nullptr, 0);
    ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    ipt_build_rule(&b, nullptr, 0);
    ipt_build_error(&b, "ERROR");
    XT_ASSERT(t, !b.failed);
    req->size = b.size;
    req->num_rules = b.num_rules;
    xt_table_def def = { .valid_hooks = 1u << NF_INET_LOCAL_IN, .af = 2, .name = "xtbench" };
    xt_table_def *tab = ipt_register_table(&init_net, &def, req);
    kfree(req);
    XT_ASSERT(t, !IS_ERR(tab));
    skbuff *skb = udp_packet(PEER, HOST);
    XT_ASSERT(t, skb);
    unsigned sum = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        sum += ipt_do_table(skb, NF_INET_LOCAL_IN, nullptr, nullptr, tab);
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, sum, (unsigned)OPS * NF_ACCEPT);
    kfree_skb(skb);
    ipt_unregister_table(&init_net, tab);
    xtest_bench("packet through 100 rules that miss it to an ACCEPT policy", t1 - t0, OPS, 1634);
}

} // namespace

XTEST_SUITE(net_nf_ipv4_bench, XTEST_CASE(ct_established_udp_bench),
            XTEST_CASE(ipt_hundred_rules_bench));
