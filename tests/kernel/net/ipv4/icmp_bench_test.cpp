// The cost of answering one echo request: from ip_receive of a 64-byte
// request with its input route to the reply handed to the device's
// transmit queue, minus the same loop building and freeing the request.
// The device's transmit frees the reply through the test driver's hook,
// without the driver's counters and modes, which are the fixture's.
// The hook points are empty (xt_ipv4_hooks_aside): tracking's cost is its
// own benchmark's.
//
// Floor 908 for a 64-byte echo request (36 bytes of data) answered with
// the routes cached and the peer's link header resolved:
// - the receive path to the protocol's handler, priced at that
//   benchmark's floor less the two items it gives a protocol without its
//   own policy check, which ip_receive skips for ICMP's record: the
//   tracking and reassembly references tested 4 and the inbound policy
//   check 4 (108 - 8 = 100);
// - the route, its device and the device's namespace loaded (3);
// - the inbound policy check ICMP makes itself: the namespace's count of
//   input policies and the packet's security path loaded and tested, as
//   the receive floor prices it for a protocol without its own (4);
// - the request's checksum state tested before its sum (2);
// - "InMsgs" raised in the softirq block (5);
// - the 44-byte message's sum (27: eleven words loaded and added with
//   carry 22, the fold 4, the test 1);
// - the header pulled (3) and its type counted (5);
// - the type bound, the route's broadcast and multicast flags and the
//   linear data tested (7);
// - the diverter chain tested empty (4) and the type's handler reached
//   (2: the type compared with the echo type and branched; the handlers'
//   table is constant, nothing registers into it, so the dispatch follows
//   no pointer);
// - the echo setting tested (3), the header copied and retyped (5), the
//   copy's source, offset and lengths set (4);
// - the reply options: none to build from a request without options (3:
//   the request's option length loaded from its control block, compared
//   and branched on; no record is read when there are none);
// - the control socket tried with softirqs off and let go with them on
//   (42: a checked spin lock pair at 38 as the transmit floor of
//   net/core/dev_bench_test.cpp argues it, whose take tests the magic by
//   its halves, owner and processor, takes the word, records owner and
//   processor and raises the held count and whose release tests the
//   magic, the word held, owner and processor, sets them back and lowers
//   the held count, less the take's tests of magic, owner and processor
//   that a try does not make, 8; softirqs off and on 12, the enable
//   testing the pending mask) and its TOS set (2);
// - the destination, the cookie and the flow key (14: the key's nine
//   words an IPv4 lookup or a transform lookup reads stored, its four
//   fields among them, 9, the type of service masked into its word 1,
//   the cookie 4; the IPv6 space is cleared only before a transform
//   lookup hashes the key);
// - the cached output route looked up and released, priced at that
//   benchmark's floor (113), and the transform lookup its key's protocol
//   asks for with no policy anywhere (7: the socket's output policy and
//   the namespace's count of output policies loaded and tested 6, the
//   route kept 1; the lookup is called directly);
// - the rate test: the type against 18 and the mask's bit (6: the type
//   compared 2, the mask loaded, its bit made and tested 4); the unlimited
//   code 3/4 and the loopback flag matter only for a type of the mask;
// - the path's MTU read and the length compared with it (6), the
//   link-layer and header sizes (6): a reply sent at once sets up no cork;
// - the reply's buffer allocated and freed, priced at that benchmark's floor
//   (136), reserved and put with its header pointers (8);
// - the control socket's send buffer charged for it (10) and given back
//   at its free by the release hook in one step, the default write-space
//   callback's tests made first (30), at the UDP send's prices;
// - the 36 data bytes copied with their sum (27: nine words loaded,
//   stored and added), the sum of the frame's one block at offset 0, the
//   buffer not queued;
// - the frame's sum taken (1), the 8-byte header copied with its sum
//   (6), folded and stored (5), the checksum state set (1);
// - the 20-byte IPv4 header written (12), its identification from the
//   route's peer, taken and raised under the identification lock (46: the
//   peer tested 2, the lock a checked spin lock pair at 38, bottom halves
//   being off already under the control socket, the identification read,
//   raised by one and stored 4, written 2) and its checksum over five
//   words (14);
// - the sent type and "OutMsgs" counted (10), priority, mark and route
//   handed to the buffer (5);
// - the local-out hook list tested (3), the route's output loaded and
//   tested for the unicast one, or called (3), and the output to the link
//   header, priced at the forwarding floor's items ("OutRequests" and
//   "OutOctets" 15, the transform and owner 8, the route type and headroom
//   9, the cached link header 19 = 51);
// - the frame through dev_queue_xmit and an idle pfifo_fast, priced at
//   that benchmark's floor (216);
// - the output route found handed to the reply (2).
//
// As built some 1400: the handler's frame and its calls to the allocator
// and the lookup; the 44-byte sum some 35 in line and the 36 data bytes'
// copy some 37 (each the branch into a run of loads and adds set up),
// against 27 each; the lone frame's tests of the socket's room, cork and
// queue and its sizes some 25 beyond their items; the route lookup some
// 20 beyond its floor; the cached link header copied under its sequence
// count with its two barriers.
#include <asm/time.h>
#include <xumel/softirq.h>
#include "icmp_fixture.h"

namespace {

const int OPS = 1000;

skbuff *echo_request(net_device *dev, rt_cache_entry *rt) {
    static u8 msg[44];
    static bool built;
    if (!built) {
        u8 body[36];
        for (unsigned i = 0; i < sizeof(body); i++)
            body[i] = (u8)i;
        icmp_build(msg, ICMP_ECHO, 0, htonl(0x00420001), body, sizeof(body));
        built = true;
    }
    skbuff *skb = icmp_rx_packet(dev, icmp_port::peer, icmp_port::local, IPPROTO_ICMP, msg, sizeof(msg));
    skb->route = dst_clone(&rt->u);
    return skb;
}

int bench_xmit(skbuff *skb, net_device *) {
    consume_skb(skb);
    return NETDEV_TX_OK;
}

void icmp_echo_bench(xtest *t) {
    xt_ipv4_hooks_aside aside;
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    xt_priv(fx.p.a)->tx_mode = xt_tx_consume;
    xt_priv(fx.p.a)->xmit_hook = bench_xmit;
    rt_cache_entry *rt;
    XT_ASSERT(t, route_input(fx.p.a, icmp_port::peer, icmp_port::local, 0, &rt) == 0);
    // The reply's route and link header made before the clock starts.
    fx.receive(echo_request(fx.p.a, rt));
    icmp_counters before;
    local_bh_disable();
    u64 b0 = get_tb();
    for (int i = 0; i < OPS; i++)
        kfree_skb(echo_request(fx.p.a, rt));
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        ip_receive(echo_request(fx.p.a, rt), fx.p.a, &ip_packet_type, fx.p.a);
    u64 t1 = get_tb();
    local_bh_enable();
    XT_EXPECT_EQ(t, before.out(ICMP_ECHOREPLY), (u32)OPS);
    xt_priv(fx.p.a)->xmit_hook = nullptr;
    dst_release(&rt->u);
    xtest_bench("echo request answered", (t1 - t0) - (t0 - b0), OPS, 908);
}

} // namespace

XTEST_SUITE(net_ipv4_icmp_bench, XTEST_CASE(icmp_echo_bench));
