// The cost of one IPv4 packet on the receive path to its protocol, and on
// the forwarding path from the receive core to the device's transmit
// through a cached link header; each loop minus the same loop building
// and freeing the packet without the path. The hook points are empty
// (xt_ipv4_hooks_aside): tracking's cost is its own benchmark's.
//
// Floor 108 for a 64-byte packet with its route through ip_receive to a
// protocol's handler (local delivery):
// - the other-host class tested (2);
// - "InReceives" and "InOctets" raised in the context's block (8: the
//   block chosen by context 2, two loads, adds and stores 6);
// - the buffer's users tested (2);
// - the header in place (10: 20 bytes linear 3, version and length field
//   4, the header length linear 3);
// - the header checksum over 5 words (14: five loads 5, four carrying
//   adds 4, the fold 4, the test 1);
// - the total length against the buffer's and the header's, no trim (7);
// - the 24-byte control block cleared, the owner's release hook tested
//   (8);
// - the pre-routing hook list tested (3);
// - the route's part (12: present 2, no options 2, its type tested twice
//   4, its input handler called 4);
// - the fragment field and the local-in hook list tested (6);
// - the header pulled and the transport header set (4);
// - the protocol's part (18: no raw copies 3, its record loaded 3, the
//   namespace and the record's flags 4, the tracking and reassembly
//   references 4, the handler called 4);
// - the inbound policy check of a protocol without its own: the
//   namespace's count of input policies and the packet's security path
//   loaded and tested (4);
// - "InDelivers" raised (4);
// - the frame of the route's input handler, reached through the route and
//   calling on through the protocol's handler (6); ip_receive_finish and
//   ip_local_deliver_finish are called directly and price nothing.
//
// Floor 185 for a 64-byte packet forwarded with its route and link header
// cached, from ip_receive to the device's transmit:
// - the receive path up to the route's input handler (66: the first nine
//   items above);
// - the offload, router-alert and class tests (6);
// - the forward policy check: the namespace's count of forward policies
//   and the packet's security path loaded and tested (4), the count of
//   output policies loaded and tested (3);
// - the TTL and the strict route tested (5);
// - the MTU loaded and compared, DF tested (5);
// - the headroom and the data's users tested (6);
// - the TTL lowered and the checksum adjusted (8);
// - the redirect flag tested, the priority from the TOS table (6);
// - the forward hook list tested (3);
// - "ForwDatagrams" raised, the options' length tested, the route's
//   output called (10);
// - "OutRequests" and "OutOctets" raised, device and protocol set, the
//   reroute flag and the post-routing hook list tested (15);
// - the transform and the owner tested, the MTU compared, no segments
//   (8);
// - the route type tested twice, the headroom against the device's
//   reserve (9);
// - the link header (19: the cache loaded and its sequence read, 16
//   bytes copied, the sequence checked 12, the header pushed 3, its output
//   called 4);
// - the frames of the route's input handler and of its output, each
//   reached through the route and calling on through a pointer, the
//   route's output and the link header's output (2 x 6 = 12);
//   ip_receive_finish, ip_forward_done, ip_send_routed, ip_output_mtu_check
//   and ip_finish_output2 are called directly and price nothing.
#include <asm/time.h>
#include <xumel/softirq.h>
#include "ip_fixture.h"

namespace {

const int OPS = 1000;

int bench_free(skbuff *skb) {
    kfree_skb(skb);
    return 0;
}
int bench_hits;
int bench_protocol(skbuff *skb) {
    bench_hits++;
    kfree_skb(skb);
    return 0;
}
const inet_protocol_handler bench_handler = { .handler = bench_protocol, .flags = INET_PROTO_NETNS_READY };

skbuff *bench_packet(net_device *dev, rt_cache_entry *rt, u8 ttl) {
    skbuff *skb = alloc_skb(192, GFP_ATOMIC);
    skb_reserve(skb, 64);
    iphdr *iph = (iphdr *)skb_put(skb, 64);
    skb_reset_network_header(skb);
    iph->version_ihl = 0x45;
    iph->tos = 0;
    iph->tot_len = htons(64);
    iph->id = 0;
    iph->frag_off = 0;
    iph->ttl = ttl;
    iph->protocol = 253;
    iph->saddr = xt_ip(10, 0, 0, 2);
    iph->daddr = xt_ip(10, 0, 0, 1);
    ip_send_check(iph);
    skb->dev = dev;
    skb->protocol = htons(0x0800);
    skb->route = dst_clone(&rt->u);
    return skb;
}

// Ticks of a loop of the packet built and freed only.
u64 bench_base(net_device *dev, rt_cache_entry *rt) {
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        kfree_skb(bench_packet(dev, rt, 64));
    return get_tb() - t0;
}

void ip_receive_bench(xtest *t) {
    xt_ipv4_hooks_aside aside;
    xt_ip_dev d(120);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    XT_ASSERT(t, inet_add_protocol(&bench_handler, 253) == 0);
    local_bh_disable();
    u64 base = bench_base(d.dev, rt);
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        ip_receive(bench_packet(d.dev, rt, 64), d.dev, &ip_packet_type, d.dev);
    u64 t1 = get_tb();
    local_bh_enable();
    inet_del_protocol(&bench_handler, 253);
    XT_EXPECT_EQ(t, bench_hits, OPS);
    xt_ip_route_put(rt);
    xtest_bench("64-byte IPv4 packet received and delivered to its protocol", t1 - t0 - base, OPS, 108);
}

void ip_forward_bench(xtest *t) {
    xt_ipv4_hooks_aside aside;
    xt_ip_dev d(121);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_UNICAST, ip_forward, ip_send_routed, 1500);
    static header_cache_entry hh;
    hh.hh.hh_len = 14;
    hh.hh_lock = (seqlock_t)__SEQLOCK_UNLOCKED(hh.hh_lock);
    hh.cache_output = bench_free;
    atomic_set(&hh.cache_refs, 1);
    rt->u.header_cache = &hh;
    local_bh_disable();
    u64 base = bench_base(d.dev, rt);
    xt_ip_counters before;
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        ip_receive(bench_packet(d.dev, rt, 64), d.dev, &ip_packet_type, d.dev);
    u64 t1 = get_tb();
    local_bh_enable();
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_OUTFORWDATAGRAMS), (u32)OPS);
    rt->u.header_cache = nullptr;
    xt_ip_route_put(rt);
    xtest_bench("64-byte IPv4 packet forwarded through a cached link header", t1 - t0 - base, OPS, 185);
}

} // namespace

XTEST_SUITE(net_ipv4_bench, XTEST_CASE(ip_receive_bench), XTEST_CASE(ip_forward_bench));
