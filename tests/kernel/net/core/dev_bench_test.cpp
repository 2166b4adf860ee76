// The cost of a 64-byte frame through netif_receive_skb to its one
// protocol handler, and through dev_queue_xmit and an idle pfifo_fast's
// bypass into a driver that takes it.
//
// Floor 53 for the receive:
// - the protocol test (3), the stamp and the stamp-users tests (6), the
//   arrival-index test (3), the receive count (3), the network and
//   transport positions and the link-header length (6), the master, tap
//   list and intercept-slot tests (9);
// - the protocol's bucket (3), the walk over its one handler with the
//   type and bound-device tests, the pending-handler bookkeeping and the
//   list end (14);
// - the handler's pointer moved to CTR and branched to (3), the result
//   (1), the handler's own answer and return (2). The handler makes no
//   further call through a pointer, so it keeps no frame; its four
//   arguments are values moved between registers, and netif_receive_skb
//   is called directly, so its frame and saved registers price nothing.
//
// Floor 216 for the transmit. A spin lock of this build taken and released
// is 38 instructions: at the take, the record's magic, processor and owner
// loaded 3, the magic compared by its two 16-bit halves 2, processor and
// owner folded in as both -1 2 and the one branch 1; the word read, 0 made
// and stored, its low byte tested and branched on 5; owner (the task's
// register) and processor (that 0) written 2; the held count's address
// made, the count loaded, raised and stored 4; at the release, magic, word,
// processor and owner loaded 4, the magic compared by its halves and the
// owner with the task's register 3, the four folded into one 3 and the
// branch 1; -1 made and stored as owner and processor 3, the held count
// lowered 3, 1 made and stored as the word 2.
// - the super-packet, chain, fragment and checksum-state tests (10);
//   softirqs off and on, in line (12: the count raised, the thread's record
//   found from the stack pointer, loaded, raised and stored 4; lowered the
//   same way 4; the pending mask loaded and tested 4, the nesting test
//   left to an enable that finds one pending);
// - the queue: the select-queue slot and active-count tests, the index
//   stored and the queue's address (8); its active discipline and the
//   enqueue test (3);
// - the root lock taken, released around the driver, retaken and
//   released (2 x 38 = 76); the deactivated, bypass and packet-count tests
//   (6); the running bit set and cleared, two reservation loops (12); the
//   64-bit byte count and the packet count (7);
// - the hand-over: the own-locking test (3), the queue's transmit lock
//   taken and released with its owner recorded and cleared (38 + 4 = 42),
//   the stopped-or-frozen test (3), the result tests and the packet count
//   as the answer (6), the halted test after (3);
// - the hard transmit: the segment-list test (2), the tap-list test (3),
//   the super-packet test (5), the route-release flag test (3), the driver
//   called through its pointer (4), its result and the last-transmit stamp
//   with the owner test (6); the driver's own answer and return (2). The
//   driver makes no further call through a pointer, so it keeps no frame;
//   dev_queue_xmit, the hand-over and the hard transmit are called
//   directly, so their frames and saved registers price nothing.
//
// As built, the transmit takes 265 (by function, per frame): dev_queue_xmit
// 258 with the hand-over and the hard transmit inlined in its bypass (so no
// frames of their own), softirqs off and on in line, and the driver's
// locking bit kept in a saved register across the driver's call; the driver
// 2 and the loop 5.
#include <asm/time.h>
#include <net/core/skbuff_internal.h>
#include <net/sch_generic.h>

#include "../net_fixture.h"

static const int OPS = 1000;

// The handler and the driver hand the buffer back to the loop.
static int bench_rx(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig) {
    return 0;
}

static int bench_xmit(skbuff *skb, net_device *dev) { return NETDEV_TX_OK; }

static void rx_one_handler_bench(xtest *t) {
    net_device *dev = xt_netdev_create("xtbench%d", 1, 140, nullptr);
    XT_ASSERT(t, dev);
    static packet_handler pt = { .type = htons(0x88B5), .rx_fn = bench_rx };
    dev_add_pack(&pt);
    skbuff *skb = xt_rx_skb(dev, dev->hw_addr, 0x88B5, 64);
    XT_ASSERT(t, skb);
    netif_receive_skb(skb);
    long heads = slab_cache_in_use(skbuff_head_cache);
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        netif_receive_skb(skb);
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads); // nothing allocated
    kfree_skb(skb);
    dev_remove_pack(&pt);
    xt_netdev_destroy(dev);
    xtest_bench("64-byte frame through netif_receive_skb to one handler", t1 - t0, OPS, 53);
}

static void xmit_bypass_bench(xtest *t) {
    net_device *dev = xt_netdev_create("xtbench%d", 1, 141, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    static netdev_operations ops;
    ops = xt_netdev_ops;
    ops.start_xmit = bench_xmit;
    dev->dev_ops = &ops;
    skbuff *skb = xt_netdev_frame(dev, nullptr, 0x88B5, 50);
    XT_ASSERT(t, skb);
    dev_queue_xmit(skb);
    long heads = slab_cache_in_use(skbuff_head_cache);
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        dev_queue_xmit(skb);
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
    kfree_skb(skb);
    xt_netdev_destroy(dev);
    xtest_bench("64-byte frame through dev_queue_xmit and an idle pfifo_fast", t1 - t0, OPS,
                216);
}

XTEST_SUITE(net_dev_bench, XTEST_CASE(rx_one_handler_bench), XTEST_CASE(xmit_bypass_bench));
