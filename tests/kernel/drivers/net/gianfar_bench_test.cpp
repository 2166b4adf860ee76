// The cost of one 60-byte frame through the eTSEC's transmit and, once the
// controller gave its descriptor back, the reclaim that frees it; on a port
// whose registers are memory, the bench standing in for the controller.
// The bench holds a reference to the buffer, so the reclaim's free only
// drops the driver's; the loop with the descriptor handed back and no
// driver is taken off, the reference the bench takes each time stays in.
//
// Floor 193 for the transmit and its reclaim. A spin lock of this build
// taken and released is 38 instructions (the transmit path's argument in
// tests/kernel/net/core/dev_bench_test.cpp); interrupts saved and
// disabled, and restored, around it are 3 more: the machine state read,
// the disable, the state written back.
// - the transmit's queue from the buffer's mapping: the index loaded and
//   bounded, the ring record and the network queue found (6); the
//   short-frame test (2); the control-block tests, checksum state and VLAN
//   group (5), the time-stamp switch's test (2); the fragment count and
//   the free-descriptor test (5);
// - the queue's byte and packet counts (6); the descriptor's buffer, the
//   data address made physical and stored (3); its status word, ready,
//   CRC, last and interrupt over the length with the wrap bit kept (6);
// - the ring's lock with interrupts saved and restored (41); the two store
//   barriers (2); the buffer recorded in its slot (2), the slot advanced
//   under the mask (3), the fill position advanced with its wrap test (4),
//   the free count lowered (3), the start time (2), the full-ring test (2);
//   the controller told, TSTAT's address and the store (3);
// - the transmit reached through the device's transmit slot: the table
//   and the slot loaded, the move to CTR, the branch and the return (5);
//   it makes no further call through a pointer, so it keeps no frame;
// - the reclaim: the slot's buffer loaded and tested (4), its fragment
//   count (2), the test that it was not time-stamped (2), its last descriptor's status and length tested (5); the
//   descriptor cleared but its wrap bit (4), the position advanced with its
//   wrap test (4); the recycling test, the spare queue's length against
//   the receive ring's (5);
// - the buffer freed, a reference another holder keeps (10: the context
//   test 3, the count dropped by a reservation 5, its result 2; the free
//   is called directly); the slot cleared and advanced under the mask (4);
// - the free count raised under the ring's lock with interrupts saved and
//   restored (44: the lock 41, the count 3); the next slot's empty test
//   that ends the walk (3); the queue's stopped test (3), the position
//   stored (1);
// The reclaim is called directly: its call, frame and saved registers
// price nothing.
#include <asm/time.h>
#include <tests/kernel/framework/xtest.h>

#include "gianfar_fixture.h"
#include "slab_slot.h"
#include <net/core/skbuff_internal.h>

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
    xtest_bench("eTSEC transmit of a 60-byte frame and its reclaim", (t1 - t0) - base, OPS, 193);
}

// As built, the pair takes 258: the transmit 126, the reclaim 121 with the
// buffer's free in line, and the reference the bench takes each time with
// the calls' arguments some 11. The lock pairs take some 43 each where the
// argument counts 41: the count's address and the release's magic are made
// where they are used, not kept from the take; the reclaim makes its
// walk's constants, the lock's among them, and keeps the spare queue's
// address on the stack, some 15 for a walk of one frame.

// The cost of one good 64-byte frame through the eTSEC's receive: the
// harvest of a ring the bench fills 64 frames at a time as the controller
// would, up to a protocol handler that frees each frame, so every frame
// takes a new buffer from the allocator. Only the harvest calls are timed.
//
// Floor 313 a frame:
// - the descriptor's status and its empty test (3), the limit counted and
//   tested (2), the read barrier (1);
// - the replacement buffer: the spare queue found empty (3), which needs
//   no lock, as the poll alone fills and empties it; a receive buffer allocated and, in the handler, released, at the
//   allocation pair's floor (136: tests/kernel/net/core/skbuff_bench_test.cpp);
//   its data moved to the 64-byte boundary, the test and the reserve (5);
// - the frame's length and status: the length field (2), the large test
//   (3), the last and error tests (4), the short test (3); the replacement
//   and the slot's buffer each tested, as a frame goes on only with both
//   (4: a compare and a branch each);
// - the delivery: the packet count (3), the length less the CRC put on the
//   buffer (5) and added to the byte count (3), the queue mapping (3), the
//   control-block tests of VLAN group, checksum and timer (6), the stamp
//   and pad tests (4), the checksum-state test (2);
// - the protocol from the Ethernet header: the link header marked and
//   pulled (6), the group-address test (3), the destination compared with
//   the device's address (6), the packet type (2), the type field and its
//   length test (4);
// - the receive core to the one handler at its floor (53:
//   tests/kernel/net/core/dev_bench_test.cpp) and the dropped test (2);
// - the new buffer in its slot (2), the descriptor armed: the address made
//   physical and stored (3), the status with its wrap test built (5), the
//   store barrier and the status stored (2); the descriptor and the slot
//   advanced with their wraps (7);
// - the allocator's own rules on this ring, where each frame allocates a
//   buffer and then frees the one allocated 256 frames earlier: the area,
//   1632 bytes and the 416-byte shared record, comes from "kmalloc-2048",
//   8 areas to an order-2 slab, and the 176-byte header from
//   "skbuff_head_cache", 21 to an order-0 slab, and the frames each frees
//   lie in slabs the processor's slot has left. A slab goes round every 8
//   frames for the areas and every 21 for the headers; which way it goes is
//   set by where the ring's fill left the slot in its slab, not by the
//   path. At its least, the one free that reaches the full slab of the
//   oldest frames while the slot's still holds free objects takes the slow
//   free and puts that slab on the partial list, and the allocation that
//   then finds the slot's list empty takes it back as the slot's, so that
//   the frees of its other old objects are the pair's pushes and no page is
//   allocated or freed (a round's work, 158: the slow free 22, the slab's
//   bit lock taken,
//   its reservation loop and barrier 6, the debug bit 2, the previous head
//   stored in the object and the object made the head 3, the 16-bit use
//   count lowered 4, the frozen, empty and previous-head tests 6, the bit
//   lock released 4, the push the pair's floor counts not done -3; the partial
//   list's lock with its checks, the count and the link at the tail 38; the
//   slow allocation 98, the flags masked 2, the zero-fill flag dropped 1,
//   the current slab tested and locked 8, its list found empty 3, its
//   release 19 (the slot
//   list's test 2, the page cleared 1, frozen cleared 3, the use-count and
//   free-list tests 5, the debug and user-store tests 4, the unlock 4), the
//   partial list's count tested and the slab taken off it under its lock
//   with the count 39, locked, frozen and made the slot's 12, the load that
//   hands its list to the slot 18, the pop the pair's floor counts not done
//   -4; the slow free, the slow allocation, the release and the list's
//   add and take are called directly), for the areas (158 / 8 = 19) and
//   for the headers (158 / 21 = 7). The bench leaves each slot one object
//   from its slab's end before the harvest, the place these rounds take.

// As built 551: the harvest's own steps some 100 a frame, over their
// items by the 64-bit counts (6) and the control-block, stamp and pad
// tests (15 for 10); the protocol from the Ethernet header 39 where its
// items give 21; the receive core at its items; the allocator's share some
// 315 a frame where the floor's items give 288 (the pair 255 and the two
// slab rounds 33). Left where the ring's fill puts them, the area cache's
// slot sits at a slab's end, so that each area takes the slow free and
// every eighth frame a slab is made and returned through the page
// allocator, and the headers' slot 14 objects from it, so that 14 of
// each 21 headers take the slow free: 689 a frame, the allocator's state
// and not the path.

static int rx_frames;
static int bench_rx_free(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig) {
    rx_frames++;
    kfree_skb(skb);
    return 0;
}

static void gfar_rx_bench(xtest *t) {
    static const int RING = 256, BATCH = 64, FRAMES = 1024;
    net_device *dev = xt_port(0, RING, true);
    XT_ASSERT(t, dev);
    static const u8 mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
    memcpy(dev->hw_addr, mac, 6);
    gfar_port *p = gfar_priv(dev);
    gfar_rx_ring *rx = p->rx_queue[0];
    for (int s = 0; s < RING; s++) {
        rx->skbs[s] = netdev_alloc_skb(dev, GFAR_RXB_SIZE + GFAR_RXB_ALIGN);
        XT_ASSERT(t, rx->skbs[s]);
        rx->base[s].status_len = (u32)(RXBD_EMPTY | RXBD_INTERRUPT | (s == RING - 1 ? RXBD_WRAP : 0)) << 16;
    }
    kmem_cache *areas = slab_cache(virt_to_head_page(rx->skbs[0]->head));
    // Each slot one object from its slab's end, where the floor's slab
    // rounds take it; the fill leaves the areas' at the end itself.
    void *held_areas[32], *held_heads[32];
    int n_areas = slot_leave_one(areas, held_areas, 32);
    int n_heads = slot_leave_one(skbuff_head_cache, held_heads, 32);
    static packet_handler pt = { .type = htons(0x88B5), .rx_fn = bench_rx_free };
    dev_add_pack(&pt);
    u8 frame[16];
    memcpy(frame, mac, 6);
    static const u8 src[6] = { 0x02, 0, 0, 0, 0, 1 };
    memcpy(frame + 6, src, 6);
    frame[12] = 0x88;
    frame[13] = 0xB5;
    frame[14] = frame[15] = 0;
    rx_frames = 0;
    u64 ticks = 0;
    int good = 0;
    for (int b = 0; b < FRAMES / BATCH; b++) {
        // The controller: 64 frames written and their descriptors handed over.
        for (int k = 0; k < BATCH; k++) {
            int slot = (b * BATCH + k) & (RING - 1);
            memcpy(rx->skbs[slot]->data, frame, sizeof(frame));
            u32 wrap = bd_status(&rx->base[slot]) & RXBD_WRAP;
            rx->base[slot].status_len = ((RXBD_LAST | RXBD_INTERRUPT | wrap) << 16) | 64;
        }
        u64 t0 = get_tb();
        good += gfar_rx_harvest(rx, BATCH);
        ticks += get_tb() - t0;
    }
    XT_EXPECT_EQ(t, good, FRAMES);
    XT_EXPECT_EQ(t, rx_frames, FRAMES);
    XT_EXPECT_EQ(t, rx->rx_packets, (u64)FRAMES);
    XT_EXPECT_EQ(t, rx->rx_bytes, (u64)FRAMES * 60);
    // Every slot holds a fresh buffer, armed again.
    for (int s = 0; s < RING; s++)
        if (!rx->skbs[s] || !(bd_status(&rx->base[s]) & RXBD_EMPTY)) {
            xtest_fail(t, __FILE__, __LINE__, "slot %d not armed again", s);
            break;
        }
    dev_remove_pack(&pt);
    while (n_areas)
        kmem_cache_free(areas, held_areas[--n_areas]);
    while (n_heads)
        kmem_cache_free(skbuff_head_cache, held_heads[--n_heads]);
    xt_port_free(dev);
    xtest_bench("eTSEC receive of a 64-byte frame to a handler that frees it", ticks, FRAMES, 313);
}

XTEST_SUITE(drivers_net_gianfar_bench, XTEST_CASE(gfar_xmit_reclaim_bench), XTEST_CASE(gfar_rx_bench));
