// The cost of one 60-byte frame through the eTSEC's transmit and, once the
// controller gave its descriptor back, the reclaim that frees it; on a port
// whose registers are memory, the bench standing in for the controller.
// The bench holds a reference to the buffer, so the reclaim's free only
// drops the driver's; the loop with the descriptor handed back and no
// driver is taken off, the reference the bench takes each time stays in.
//
// Floor 206 for the transmit and its reclaim. A spin lock of this build
// taken and released is 30 instructions (the transmit path's argument in
// tests/kernel/net/core/dev_bench_test.cpp); interrupts saved, disabled
// and restored around it are 4 more.
// - the transmit's queue from the buffer's mapping: the index loaded and
//   bounded, the ring record and the network queue found (6); the errata
//   word's test (2); the control-block tests, checksum state and VLAN group
//   (5); the fragment count and the free-descriptor test (5);
// - the queue's byte and packet counts (6); the descriptor's buffer, the
//   data address made physical and stored (3); its status word, ready,
//   CRC, last and interrupt over the length with the wrap bit kept (6);
// - the ring's lock with interrupts saved and restored (34); the two store
//   barriers (2); the buffer recorded in its slot (2), the slot advanced
//   under the mask (3), the fill position advanced with its wrap test (4),
//   the free count lowered (3), the start time (2), the full-ring test (2);
//   the controller told, TSTAT's address and the store (3);
// - the transmit's call and frame, four registers saved and restored (14);
// - the reclaim: the slot's buffer loaded and tested (4), its fragment
//   count (2), its last descriptor's status and length tested (5); the
//   descriptor cleared but its wrap bit (4), the position advanced with its
//   wrap test (4); the recycling test, the spare queue's length against
//   the receive ring's (5);
// - the buffer freed, a reference another holder keeps (14: the call 4,
//   the context test 3, the count dropped by a reservation 5, its result
//   2); the slot cleared and advanced under the mask (4);
// - the free count raised under the ring's lock with interrupts saved and
//   restored (37: the lock 34, the count 3); the next slot's empty test
//   that ends the walk (3); the queue's stopped test (3), the position
//   stored (1);
// - the reclaim's call and frame, six registers saved and restored (18).
#include <asm/time.h>
#include <tests/kernel/framework/xtest.h>

#include "gianfar_fixture.h"

static const int OPS = 1000;

static void gfar_xmit_reclaim_bench(xtest *t) {
    // No receive ring to recycle into: the sent buffer is freed.
    net_device *dev = xt_port(0, 256, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    p->rx_queue[0]->ring_len = 0;
    gfar_tx_ring *tx = p->tx_queue[0];
    skbuff *skb = netdev_alloc_skb(dev, 128);
    XT_ASSERT(t, skb);
    skb_put(skb, 60);
    // The loop without the driver: the hand-back alone.
    u64 b0 = get_tb();
    for (int i = 0; i < OPS; i++) {
        tx->base[i & 255].status_len &= ~((u32)TXBD_READY << 16);
        asm volatile("" ::: "memory");
    }
    u64 b1 = get_tb();
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++) {
        skb_get(skb);
        gfar_xmit(skb, dev);
        tx->base[i & 255].status_len &= ~((u32)TXBD_READY << 16);
        gfar_tx_reclaim(tx);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, tx->free_descs, 256u);
    XT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 0)->tx_packets, (u32)OPS);
    kfree_skb(skb);
    p->rx_queue[0]->ring_len = 256;
    xt_port_free(dev);
    u64 base = b1 - b0;
    xtest_bench("eTSEC transmit of a 60-byte frame and its reclaim", (t1 - t0) - base, OPS, 206);
}

// As built, the pair takes 393, the bench's own reference on each frame
// among them; where the rest goes is not taken apart yet.

XTEST_SUITE(drivers_net_gianfar_bench, XTEST_CASE(gfar_xmit_reclaim_bench));
