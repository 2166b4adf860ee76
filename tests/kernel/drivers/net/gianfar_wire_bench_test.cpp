// The driver's transmit, reclaim and receive on the board's own port, the
// emulated controller sending each frame to a datagram back end that sends
// it back to the same port. The poll is held off and the port's interrupts
// masked: the bench runs the poll's steps itself and sums the time base
// inside them only. The port has the time-stamping timer and receive
// checksums on: its received frames carry the control block and the
// timer's 8-byte pad, which the register-block port only tests for.
//
// Floor 196 for the transmit and its reclaim: the steps the register-block
// benchmark's argument counts (gianfar_bench_test.cpp), the same on this
// port (193); and, with a receive ring whose spare queue is short, the
// recycle check the reclaim must ask, refused for a buffer held elsewhere
// by its reference count, loaded and tested in line (3).
//
// Floor 329 for a received frame: the steps the register-block benchmark's
// argument counts, the same on this port (313); and what the control block
// and the pad add to them, which that argument prices as tests only (16:
// the buffer's data pointer loaded 1; the block's queue byte loaded in
// place of the queue index, whose add and store the mapping's item counts;
// the block's flags byte loaded, masked and compared 3, the checksum state
// made from the compare 1 and merged into its field, the half-word loaded,
// cleared, merged and stored 4; the pad's length test, the length less the
// block compared with it and branched on 3; the block and the pad taken off
// in one move, the offset summed 1, the data pointer moved and stored 2,
// the length lowered 1, its store the put's). A good frame is longer than
// the block, which comes off without a length test.
//
// Each interval is taken less the reading of the time base around nothing.
#include <asm/time.h>
#include <tests/kernel/framework/xtest.h>

#include "gianfar_fixture.h"
#include "slab_slot.h"
#include <net/core/skbuff_internal.h>

static const u16 WIRE_TYPE = 0x88B5;
static const int WIRE_BATCH = 64, WIRE_ROUNDS = 16;

static int wire_frames;
static int wire_rx(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig) {
    wire_frames++;
    kfree_skb(skb);
    return 0;
}
static packet_handler wire_handler = { .type = htons(WIRE_TYPE), .rx_fn = wire_rx };

// Waits, bounded by 200 ms of board time, for the descriptor to leave the
// given state.
static bool wire_wait(gfar_bd *bd, u32 bit, bool set) {
    u64 end = get_tb() + 200 * (u64)tb_ticks_per_usec * 1000;
    while (((bd_status(bd) & bit) != 0) == set)
        if (get_tb() > end)
            return false;
    return true;
}

static void gfar_wire_bench(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    XT_EXPECT(t, netif_carrier_ok(dev));
    gfar_port *p = gfar_priv(dev);
    gfar_group *grp = &p->gfargrp[0];
    gfar_tx_ring *tx = p->tx_queue[0];
    gfar_rx_ring *rx = p->rx_queue[0];
    napi_disable(&grp->poll);
    gfar_grp_write(grp, GFAR_IMASK, 0);
    dev_add_pack(&wire_handler);

    skbuff *skb = netdev_alloc_skb(dev, 128);
    XT_ASSERT(t, skb);
    u8 *f = skb_put(skb, 60);
    memset(f, 0, 60);
    memcpy(f, dev->hw_addr, ETH_ALEN);
    memcpy(f + ETH_ALEN, dev->hw_addr, ETH_ALEN);
    f[12] = WIRE_TYPE >> 8;
    f[13] = WIRE_TYPE & 0xff;
    skb->dev = dev;

    // Each slot one object from its slab's end, as the register-block
    // bench leaves them, where the floor's slab rounds take them.
    kmem_cache *areas = slab_cache(virt_to_head_page(rx->skbs[0]->head));
    void *held_areas[32], *held_heads[32];
    int n_areas = slot_leave_one(areas, held_areas, 32);
    int n_heads = slot_leave_one(skbuff_head_cache, held_heads, 32);

    wire_frames = 0;
    u64 tx_ticks = 0, rx_ticks = 0;
    int sent = 0, good = 0, lost = 0;
    local_bh_disable();
    // The reading of the time base around nothing, taken off each interval.
    u64 empty = 0;
    for (int i = 0; i < WIRE_BATCH; i++) {
        u64 e0 = get_tb();
        asm volatile("" ::: "memory");
        u64 e1 = get_tb();
        empty += e1 - e0;
    }
    for (int r = 0; r < WIRE_ROUNDS && !lost; r++) {
        for (int k = 0; k < WIRE_BATCH; k++) {
            gfar_bd *bd = tx->fill_pos;
            skb_get(skb);
            u64 t0 = get_tb();
            gfar_xmit(skb, dev);
            u64 t1 = get_tb();
            if (!wire_wait(bd, TXBD_READY, true)) {
                lost++;
                break;
            }
            u64 t2 = get_tb();
            int done = gfar_tx_reclaim(tx);
            u64 t3 = get_tb();
            if (done != 1) {
                lost++;
                break;
            }
            tx_ticks += (t1 - t0) + (t3 - t2);
            sent++;
        }
        // The batch back: its last frame's descriptor filled.
        gfar_bd *last = rx->base + ((rx->next_slot + WIRE_BATCH - 1) & (rx->ring_len - 1));
        if (!wire_wait(last, RXBD_EMPTY, true)) {
            lost++;
            break;
        }
        u64 t0 = get_tb();
        good += gfar_rx_harvest(rx, WIRE_BATCH);
        rx_ticks += get_tb() - t0;
    }
    local_bh_enable();
    XT_EXPECT_EQ(t, lost, 0);
    XT_EXPECT_EQ(t, sent, WIRE_ROUNDS * WIRE_BATCH);
    XT_EXPECT_EQ(t, good, WIRE_ROUNDS * WIRE_BATCH);
    XT_EXPECT_EQ(t, wire_frames, good);
    XT_EXPECT_EQ(t, tx->free_descs, tx->ring_len);
    kfree_skb(skb);
    while (n_areas)
        kmem_cache_free(areas, held_areas[--n_areas]);
    while (n_heads)
        kmem_cache_free(skbuff_head_cache, held_heads[--n_heads]);

    dev_remove_pack(&wire_handler);
    gfar_grp_write(grp, GFAR_IMASK, IMASK_DEFAULT);
    napi_enable(&grp->poll);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
    if (!lost && sent && good) {
        // Two intervals a frame sent, one a batch received.
        u64 tx_off = 2 * empty * sent / WIRE_BATCH, rx_off = empty * WIRE_ROUNDS / WIRE_BATCH;
        xtest_bench("eTSEC transmit and reclaim of a 60-byte frame, looped port", tx_ticks - tx_off,
                    sent, 196);
        xtest_bench("eTSEC receive of a 64-byte frame to a freeing handler, looped port",
                    rx_ticks - rx_off, good, 329);
    }
}

XTEST_SUITE(drivers_net_gianfar_wire_bench, XTEST_CASE(gfar_wire_bench));
