// ESP in tunnel mode on the transmit path: a 1400-byte IPv4 packet given
// to its bundle's output until the route below hands it on, through the
// test image's ESP (cbc(des3_ede), hmac(md5) cut to 96 bits); the loop
// minus the same loop building and freeing the packet.
//
// Floor 262836 for one packet:
// - the cipher over the 1400 bytes of the packet and its trailer (2 bytes
//   and 6 of padding to a multiple of 8), 1408 bytes at the cbc(des3_ede)
//   floor of 176 a byte (1408 x 176 = 247808);
// - the IV: one more block of the cipher (176 x 8 = 1408);
// - the ICV: hmac(md5) over the ESP header, the IV and the ciphertext,
//   1424 bytes and MD5's 9 of padding in 23 inner blocks and the outer
//   block, at the floor's 564 a block (24 x 564 = 13536);
// - the trailer's bytes stored (8), the header's SPI and sequence number
//   (4), the ICV's three words (3), the outer IPv4 header's five words
//   (10: fields formed and stored);
// - the sequence number raised, stored and tested for its wrap (5), the
//   SA's byte and packet counts added on 64 bits (8), its state and four
//   limits tested (10: the state 2, each limit's two words 8);
// - the head and tail room tested (6), the outer header pushed and the
//   network and transport headers set (5);
// - the outer header's total length and checksum (15: five loads 5, four
//   carrying adds 4, the fold 4, the stores 2);
// - the next entry taken and the route's output called (10: the child
//   loaded, held, the old entry released 6, the output loaded and called 4).
#include <asm/time.h>

#include "../ipv4/ip_fixture.h"
#include "../ipv4/route_fixture.h"
#include "xfrm_fixture.h"

static const int OPS = 32;
static int bench_out_hits;

static int bench_out(skbuff *skb) {
    bench_out_hits++;
    kfree_skb(skb);
    return 0;
}

static skbuff *bench_packet(net_device *dev, dst *route) {
    xt_ip_spec s;
    s.saddr = htonl(IP(10, 2, 0, 1));
    s.daddr = htonl(IP(10, 3, 0, 5));
    s.payload = 1380;
    skbuff *skb = xt_ip_packet(dev, s);
    if (skb)
        skb->route = dst_clone(route);
    return skb;
}

static void esp_transmit_bench(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    XT_ASSERT(t, xt_esp_policy(1, IP(10, 3, 0, 0), 16, 0, 0, 1, IP(10, 2, 0, 254), IP(10, 2, 0, 1)));
    XT_ASSERT(t, xt_esp_sa(IP(10, 2, 0, 254), IP(10, 2, 0, 1), 0x700, 1));
    flow_key fl = xt_flow(IP(10, 3, 0, 5), IP(10, 2, 0, 1), 253);
    rt_cache_entry *rt = nullptr;
    XT_ASSERT(t, ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0) == 0);
    dst *bundle = &rt->u;
    XT_ASSERT(t, dst_xfrm(bundle));
    // The route below the bundle hands the packet to the bench.
    rt_cache_entry *below = xt_ip_route(p.b, RTN_UNICAST, dst_discard, bench_out, 1500);
    XT_ASSERT(t, below);
    below->u.family_ops->send_local = ip_local_out_hook;
    dst *real = bundle->child_entry;
    bundle->child_entry = dst_clone(&below->u);
    dst_release(real);

    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        kfree_skb(bench_packet(p.b, bundle));
    u64 base = get_tb() - t0;
    int err = 0;
    t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        err |= dst_send(bench_packet(p.b, bundle));
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_EQ(t, bench_out_hits, OPS);
    xtest_bench("ESP tunnel transmit of a 1400-byte packet", t1 - t0 - base, OPS,
                262836);
    ip_rt_put(rt);
    xt_xfrm_clean();
    xt_ip_route_put(below);
}

XTEST_SUITE(net_xfrm_bench, XTEST_CASE(esp_transmit_bench));
