// The eTSEC driver over a register block in memory: errata by version, the
// MTU and buffer length, the filer per port with its flow-hash rules, the
// multicast slots and hash, the link callback, receive status handling
// (short, large and bad frames), transmit with the queue's stop and
// restart, and the bounded graceful stop.
#include <drivers/net/gianfar_internal.h>
#include <net/checksum.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/socket.h>
#include <tests/kernel/framework/log_text.h>
#include <asm/pgtable.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>

#include "gianfar_fixture.h"

static void gfar_errata_by_version(xtest *t) {
    struct {
        u32 pvr, svr, want;
    } cases[] = {
        { 0x80210020, 0x80390020, 0x3f8 }, // MPC8548E rev 2.0
        { 0x80210021, 0x80390021, 0x330 }, // rev 2.1
        { 0x80210030, 0x80390030, 0 },     // rev 3.0
        { 0x80210020, 0x80310020, 0x3f8 }, // MPC8548 without the security engine
        { 0x80210021, 0x80320021, 0x330 }, // MPC8543
        { 0x80210021, 0x80330021, 0 },     // another family
        { 0x80850010, 0x80b00020, 0x7 },   // MPC8313 rev 2.0: errata 74 too
        { 0x80850010, 0x80b00010, 0x6 },
        { 0x80861010, 0x80c00010, 0x7 },   // MPC837x
        { 0x80210022, 0, 0 },              // the emulated core without a system version
    };
    for (auto &c : cases)
        if (gfar_errata_for(c.pvr, c.svr) != c.want)
            xtest_fail(t, __FILE__, __LINE__, "PVR %08x SVR %08x: 0x%x, want 0x%x", c.pvr, c.svr,
                       gfar_errata_for(c.pvr, c.svr), c.want);
}

static void gfar_mtu_buffer_length(xtest *t) {
    struct {
        u32 caps, state, workarounds;
        u16 pad;
        int mtu;
        int result;
        u32 len;
    } cases[] = {
        { 0, 0, 0, 0, 1500, 0, 1536 },
        { 0, 0, 0, 0, 9586, 0, 9728 },
        { 0, 0, 0, 0, 9587, -EINVAL, 0 },
        { 0, 0, 0, 0, 49, -EINVAL, 0 },
        { 0, 0, 0, 0, 50, 0, 512 },
        { 0, GFAR_RX_CSUM, 0, 2, 1500, 0, 1536 },
        { 0, GFAR_RX_CSUM, 0, 2, 1514, 0, 2048 },
        { FSL_GIANFAR_DEV_HAS_TIMER, 0, 0, 8, 1500, 0, 1536 },
        { 0, 0, GFAR_ERRATA_FRAME_LIMIT, 0, 2386, 0, 2560 },
        { 0, 0, GFAR_ERRATA_FRAME_LIMIT, 0, 2387, -EINVAL, 0 },
    };
    for (auto &c : cases) {
        net_device *dev = xt_port(c.caps, 8, false);
        XT_ASSERT(t, dev);
        gfar_port *p = gfar_priv(dev);
        p->state_bits = c.state;
        p->workarounds = c.workarounds;
        p->rx_pad = c.pad;
        dev->mtu = 1000;
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, gfar_new_mtu(dev, c.mtu), c.result);
        if (c.result) {
            XT_EXPECT(t, log_contains(mark, "Invalid MTU setting\n"));
            XT_EXPECT_EQ(t, dev->mtu, 1000u);
            XT_EXPECT_EQ(t, p->rx_buf_len, (u32)GFAR_RXB_SIZE);
        } else {
            XT_EXPECT_EQ(t, p->rx_buf_len, c.len);
            XT_EXPECT_EQ(t, gfar_read(p, GFAR_MAXFRM), c.len);
            XT_EXPECT_EQ(t, gfar_read(p, GFAR_MRBLR), c.len);
            XT_EXPECT_EQ(t, (gfar_read(p, GFAR_MACCFG2) & 0x30) != 0, c.len > 1536);
            XT_EXPECT_EQ(t, dev->mtu, (u32)c.mtu);
        }
        xt_port_free(dev);
    }
}

static int filer_count(gfar_port *p, u32 ctrl_mask, u32 ctrl) {
    int n = 0;
    for (u32 i = 0; i < GFAR_FILER_SIZE; i++)
        n += (p->filer.ctrl[i] & ctrl_mask) == ctrl;
    return n;
}

static void gfar_filer_table(xtest *t) {
    net_device *d1 = xt_port(0, 8, false), *d2 = xt_port(0, 8, false);
    XT_ASSERT(t, d1 && d2);
    gfar_port *p1 = gfar_priv(d1), *p2 = gfar_priv(d2);
    gfar_filer_defaults(p1);
    gfar_filer_defaults(p2);
    XT_EXPECT_EQ(t, p1->filer_free_top, 231u);
    XT_EXPECT_EQ(t, p1->filer.ctrl[255], 0x20u);
    XT_EXPECT_EQ(t, p1->filer.prop[255], 0xffffffffu);
    static const u32 classes[] = { 0x100, 0x110, 0x120, 0x200, 0x210, 0x220 };
    for (int c = 0; c < 6; c++) {
        u32 top = 255 - 4 * c;
        XT_EXPECT_EQ(t, p1->filer.ctrl[top - 1], 0x200u);
        XT_EXPECT_EQ(t, p1->filer.ctrl[top - 2], 0x60u);
        XT_EXPECT_EQ(t, p1->filer.ctrl[top - 3], 0x281u);
        XT_EXPECT_EQ(t, p1->filer.prop[top - 3], classes[c]);
        XT_EXPECT_EQ(t, p1->filer.ctrl[top - 4], 0x80u);
        XT_EXPECT_EQ(t, p1->filer.prop[top - 4], classes[c]);
    }
    XT_EXPECT_EQ(t, filer_count(p1, ~0u, 0x60), 231 + 6);
    // The controller saw each entry's index, control and property, in order.
    XT_EXPECT_EQ(t, gfar_read(p1, GFAR_RQFAR), 230u);
    XT_EXPECT_EQ(t, gfar_read(p1, GFAR_RQFCR), 0x60u);
    // Rules for TCP over IPv4 on one port leave the other's filer alone.
    ethtool_rxnfc cmd = { ETHTOOL_SRXFH, 1, 0x30 };
    XT_EXPECT_EQ(t, gfar_set_rx_hash(d1, &cmd), 0);
    XT_EXPECT_EQ(t, filer_count(p1, ~0xfu, 0x300e0), 2);
    XT_EXPECT_EQ(t, p1->filer.ctrl[233], 0x300edu);
    XT_EXPECT_EQ(t, p1->filer.ctrl[232], 0x300ecu);
    XT_EXPECT_EQ(t, p1->filer.ctrl[234], 0x20200u);
    XT_EXPECT_EQ(t, filer_count(p2, ~0xfu, 0x300e0), 0);
    XT_EXPECT_EQ(t, p2->filer.ctrl[234], 0x200u);
    // A second request for the class drops the first one's rules.
    cmd.data = 0x2;
    XT_EXPECT_EQ(t, gfar_set_rx_hash(d1, &cmd), 0);
    XT_EXPECT_EQ(t, filer_count(p1, ~0xfu, 0x300e0), 2);
    XT_EXPECT_EQ(t, p1->filer.ctrl[233], 0x300e3u);
    XT_EXPECT_EQ(t, p1->filer.ctrl[232], 0x300e4u);
    // Refusals change nothing.
    u32 mark = log_mark();
    struct {
        u32 cmd, flow;
        int result;
    } refused[] = { { 41, 1, -EINVAL }, { 42, 4, -EINVAL }, { 42, 8, -EINVAL }, { 42, 13, -EINVAL },
                    { 42, 0, -EINVAL }, { 42, 3, -1 } };
    for (auto &r : refused) {
        ethtool_rxnfc c = { r.cmd, r.flow, 0x30 };
        XT_EXPECT_EQ(t, gfar_set_rx_hash(d1, &c), r.result);
    }
    XT_EXPECT(t, log_contains(mark, "Right now this class is not supported\n"));
    XT_EXPECT_EQ(t, p1->filer.ctrl[233], 0x300e3u);
    // A filer without the class's cluster.
    p2->filer.ctrl[232] = 0x60;
    mark = log_mark();
    XT_EXPECT_EQ(t, gfar_filer_hash_rules(p2, 0x30, 1), 0);
    XT_EXPECT(t, log_contains(mark, "can't create hash rules\n"));
    xt_port_free(d1);
    xt_port_free(d2);
}

static void gfar_multicast_slots_then_hash(xtest *t) {
    net_device *dev = xt_port(FSL_GIANFAR_DEV_HAS_EXTENDED_HASH, 8, false);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    dev_addr_list addrs[16] = {};
    for (int i = 0; i < 16; i++) {
        u8 a[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x00, 0x01, (u8)i };
        memcpy(addrs[i].da_addr, a, ETH_ALEN);
        addrs[i].da_addrlen = ETH_ALEN;
        addrs[i].next = i < 15 ? &addrs[i + 1] : nullptr;
    }
    dev->multicast_list = &addrs[0];
    dev->multicast_count = 16;
    gfar_set_rx_filter(dev);
    for (int n = 1; n <= 15; n++) {
        XT_EXPECT_EQ(t, gfar_read(p, GFAR_MACSTNADDR1 + 8 * n), ((u32)(n - 1) << 24) | 0x0001005e);
        XT_EXPECT_EQ(t, gfar_read(p, GFAR_MACSTNADDR2 + 8 * n), 0x00010000u);
    }
    int bits = 0;
    for (u32 i = 0; i < 16; i++)
        bits += __builtin_popcount(gfar_read(p, p->hash_regs[i]));
    XT_EXPECT_EQ(t, bits, 1);
    // Promiscuous and all-multicast: every hash register, though 8 are used.
    net_device *narrow = xt_port(0, 8, false);
    XT_ASSERT(t, narrow);
    gfar_port *q = gfar_priv(narrow);
    narrow->flags |= IFF_ALLMULTI | IFF_PROMISC;
    gfar_set_rx_filter(narrow);
    for (u32 i = 0; i < 8; i++) {
        XT_EXPECT_EQ(t, gfar_read(q, GFAR_IADDR0 + 4 * i), 0xffffffffu);
        XT_EXPECT_EQ(t, gfar_read(q, GFAR_GADDR0 + 4 * i), 0xffffffffu);
    }
    XT_EXPECT_EQ(t, gfar_read(q, GFAR_RCTRL) & 0x8, 0x8u);
    // Without extended hash the address goes to the 8 group registers.
    narrow->flags = 0;
    narrow->multicast_list = &addrs[15];
    gfar_set_rx_filter(narrow);
    XT_EXPECT_EQ(t, gfar_read(q, GFAR_RCTRL) & 0x8, 0u);
    bits = 0;
    for (u32 i = 0; i < 8; i++) {
        bits += __builtin_popcount(gfar_read(q, GFAR_GADDR0 + 4 * i));
        XT_EXPECT_EQ(t, gfar_read(q, GFAR_IADDR0 + 4 * i), 0u);
    }
    XT_EXPECT_EQ(t, bits, 1);
    dev->multicast_list = narrow->multicast_list = nullptr;
    xt_port_free(dev);
    xt_port_free(narrow);
}

static void gfar_link_callback(xtest *t) {
    struct {
        int speed, duplex;
        u32 cfg2_in, ecntrl_in, cfg2, ecntrl;
        bool ack;
    } cases[] = {
        { 1000, 1, 0x7105, 0x1008, 0x7205, 0x1000, false },
        { 100, 1, 0x7205, 0x1000, 0x7105, 0x1008, false },
        { 10, 1, 0x7205, 0x1008, 0x7105, 0x1000, false },
        { 2500, 1, 0x7205, 0x1008, 0x7205, 0x1008, true },
    };
    for (auto &c : cases) {
        net_device *dev = xt_port(0, 8, false);
        XT_ASSERT(t, dev);
        gfar_port *p = gfar_priv(dev);
        phy_device phy = {};
        phy.link = 1;
        phy.speed = c.speed;
        phy.duplex = c.duplex;
        p->phydev = &phy;
        p->oldduplex = 1;
        gfar_write(p, GFAR_MACCFG2, c.cfg2_in);
        gfar_write(p, GFAR_ECNTRL, c.ecntrl_in);
        u32 mark = log_mark();
        gfar_link_update(dev);
        XT_EXPECT_EQ(t, gfar_read(p, GFAR_MACCFG2), c.cfg2);
        XT_EXPECT_EQ(t, gfar_read(p, GFAR_ECNTRL), c.ecntrl);
        XT_EXPECT_EQ(t, p->oldspeed, c.speed);
        XT_EXPECT_EQ(t, p->oldlink, 1);
        XT_EXPECT_EQ(t, log_contains(mark, "Ack!  Speed (2500) is not 10/100/1000!\n"), c.ack);
        // Down, then the receiver held off with its errata bit.
        p->workarounds = GFAR_ERRATA_RX_HOLD;
        gfar_write(p, GFAR_MACCFG1, 0x5);
        phy.link = 0;
        gfar_link_update(dev);
        XT_EXPECT_EQ(t, p->oldlink, 0);
        XT_EXPECT_EQ(t, p->oldspeed, 0);
        XT_EXPECT_EQ(t, p->oldduplex, -1);
        XT_EXPECT_EQ(t, gfar_read(p, GFAR_MACCFG1), 0x80001u);
        // A pinned PHY leaves the MAC alone.
        phy.link = 1;
        phy.pinned = 1;
        gfar_link_update(dev);
        XT_EXPECT_EQ(t, p->oldlink, 0);
        p->phydev = nullptr;
        xt_port_free(dev);
    }
}

// A 64-byte broadcast ARP frame in skb, its descriptor bd handed over
// with status and len, the ring's wrap bit kept: that bit.
static u32 xt_rx_frame_put(gfar_bd *bd, skbuff *skb, u32 status, u32 len) {
    memset(skb->data, 0, 64);
    memset(skb->data, 0xff, 6);
    skb->data[12] = 0x08;
    skb->data[13] = 0x06;
    u32 wrap = bd_status(bd) & RXBD_WRAP;
    bd->status_len = ((status | wrap) << 16) | len;
    return wrap;
}

// Receive descriptors as the controller leaves them; each case one frame.
static void gfar_rx_status(xtest *t) {
    net_device *dev = xt_port(0, 8, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    gfar_rx_ring *rx = p->rx_queue[0];
    for (u32 s = 0; s < rx->ring_len; s++) {
        rx->skbs[s] = netdev_alloc_skb(dev, GFAR_RXB_SIZE + GFAR_RXB_ALIGN);
        XT_ASSERT(t, rx->skbs[s]);
        rx->base[s].status_len = (u32)(RXBD_EMPTY | RXBD_INTERRUPT | (s == rx->ring_len - 1 ? RXBD_WRAP : 0)) << 16;
    }
    struct {
        const char *name;
        u32 status, len;
        int good;
        int counter; // the extra counter that grows, or -1
    } cases[] = {
        { "good minimum", RXBD_LAST, 64, 1, -1 },
        { "one byte", RXBD_LAST, 1, 0, GFAR_RX_SHORT },
        { "17 bytes", RXBD_LAST, 17, 0, GFAR_RX_SHORT },
        { "18 bytes", RXBD_LAST, 18, 1, -1 },
        { "the whole buffer", RXBD_LAST, GFAR_RXB_SIZE, 1, -1 },
        { "above the buffer", RXBD_LAST, GFAR_RXB_SIZE + 1, 0, GFAR_RX_LARGE },
        { "CRC", RXBD_LAST | RXBD_CRCERR, 64, 0, GFAR_RX_CRCERR },
        { "truncated", RXBD_LAST | RXBD_TRUNCATED | RXBD_LARGE, 64, 0, GFAR_RX_TRUNC },
        { "overrun", RXBD_LAST | RXBD_OVERRUN, 64, 0, GFAR_RX_OVERRUN },
        { "non-octet", RXBD_LAST | RXBD_NONOCTET, 64, 0, GFAR_RX_NONOCTET },
        { "not last", 0, 64, 0, -1 },
        // A frame over several descriptors: only the last one's status counts.
        { "first of several", RXBD_LARGE, GFAR_RXB_SIZE, 0, -1 },
        { "last of several", RXBD_LAST, GFAR_RXB_SIZE + 100, 0, GFAR_RX_LARGE },
    };
    for (auto &c : cases) {
        u32 slot = rx->next_slot;
        gfar_bd *bd = rx->next_pos;
        u32 wrap = xt_rx_frame_put(bd, rx->skbs[slot], c.status, c.len);
        u64 packets = rx->rx_packets, bytes = rx->rx_bytes;
        u32 lenerr = dev->stats.rx_length_errors;
        u64 before = c.counter >= 0 ? p->extra_stats[c.counter] : 0;
        u64 all_before = 0;
        for (u64 v : p->extra_stats)
            all_before += v;
        int got = gfar_rx_harvest(rx, 8);
        if (got != c.good)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d good frames", c.name, got);
        XT_EXPECT_EQ(t, rx->rx_packets, packets + c.good);
        if (c.good)
            XT_EXPECT_EQ(t, rx->rx_bytes, bytes + c.len - 4);
        if (c.counter >= 0 && p->extra_stats[c.counter] != before + 1)
            xtest_fail(t, __FILE__, __LINE__, "%s: its counter did not grow", c.name);
        u64 all_after = 0;
        for (u64 v : p->extra_stats)
            all_after += v;
        // Good frames may grow the kernel-dropped count (no handler here).
        if (c.counter < 0 && !c.good && all_after != all_before)
            xtest_fail(t, __FILE__, __LINE__, "%s: counted", c.name);
        if (c.counter == GFAR_RX_SHORT || c.counter == GFAR_RX_LARGE || c.counter == GFAR_RX_TRUNC)
            XT_EXPECT_EQ(t, dev->stats.rx_length_errors, lenerr + 1);
        // The ring runs on: the slot is armed again with a buffer in it.
        XT_EXPECT(t, rx->skbs[slot] != nullptr);
        XT_EXPECT_EQ(t, bd_status(bd), (u32)(RXBD_EMPTY | RXBD_INTERRUPT | wrap));
        XT_EXPECT_EQ(t, rx->next_slot, (slot + 1) & (rx->ring_len - 1));
    }
    XT_EXPECT(t, rx->next_pos == rx->base + (13 % 8));
    xt_port_free(dev);
}

// A ring of armed buffers for a port's receive queue, and good 64-byte
// frames put in its next n descriptors.
static bool xt_rx_ring_arm(net_device *dev, gfar_rx_ring *rx) {
    for (u32 s = 0; s < rx->ring_len; s++) {
        rx->skbs[s] = netdev_alloc_skb(dev, GFAR_RXB_SIZE + GFAR_RXB_ALIGN);
        if (!rx->skbs[s])
            return false;
        rx->base[s].status_len = (u32)(RXBD_EMPTY | RXBD_INTERRUPT | (s == rx->ring_len - 1 ? RXBD_WRAP : 0)) << 16;
    }
    return true;
}

static void xt_rx_frames(gfar_rx_ring *rx, u32 n) {
    u32 slot = rx->next_slot;
    gfar_bd *bd = rx->next_pos;
    for (u32 i = 0; i < n; i++) {
        u32 wrap = xt_rx_frame_put(bd, rx->skbs[slot], RXBD_LAST, 64);
        bd = wrap ? rx->base : bd + 1;
        slot = (slot + 1) & (rx->ring_len - 1);
    }
}

// The poll's budget over one queue and over two: fewer frames than the
// budget complete the poll and unmask the port; as many as the budget
// leave it scheduled; two queues share the budget, a queue that runs dry
// leaving its share to the other; a sent frame to reclaim takes the
// whole budget and leaves the poll scheduled, its descriptor given back.
static void gfar_rx_poll_budget(xtest *t) {
    static const struct {
        const char *name;
        u32 queues, frames0, frames1;
        int budget, got0, got1;
        bool complete;
        u32 sent; // frames sent and done before the poll
    } cases[] = {
        { "one queue, fewer than the budget", 1, 3, 0, 8, 3, 0, true },
        { "one queue, the budget", 1, 5, 0, 4, 4, 0, false },
        { "two queues, both below their shares", 2, 2, 1, 8, 2, 1, true },
        { "two queues, one dry", 2, 7, 1, 8, 7, 1, false },
        { "two queues, both full", 2, 7, 7, 8, 4, 4, false },
        { "one queue, a sent frame to reclaim", 1, 3, 0, 8, 3, 0, false, 1 },
        { "two queues, a sent frame to reclaim", 2, 2, 1, 8, 2, 1, false, 1 },
    };
    for (const auto &c : cases) {
        net_device *dev = xt_port(0, 8, true);
        XT_ASSERT(t, dev);
        gfar_port *p = gfar_priv(dev);
        gfar_group *grp = &p->gfargrp[0];
        gfar_rx_ring *rx1 = nullptr;
        XT_ASSERT(t, xt_rx_ring_arm(dev, p->rx_queue[0]));
        if (c.queues == 2) {
            rx1 = (gfar_rx_ring *)kzalloc(sizeof(gfar_rx_ring), GFP_KERNEL);
            XT_ASSERT(t, rx1);
            spin_lock_init(&rx1->rxlock);
            rx1->dev = dev;
            rx1->index = 1;
            rx1->ring_len = 8;
            rx1->base = (gfar_bd *)kzalloc(8 * sizeof(gfar_bd), GFP_KERNEL);
            rx1->skbs = (skbuff **)kzalloc(8 * sizeof(skbuff *), GFP_KERNEL);
            XT_ASSERT(t, rx1->base && rx1->skbs);
            rx1->next_pos = rx1->base;
            XT_ASSERT(t, xt_rx_ring_arm(dev, rx1));
            p->rx_queue[1] = rx1;
            p->num_rx_qs = grp->num_rx_qs = 2;
            grp->rx_map = 3;
        }
        xt_rx_frames(p->rx_queue[0], c.frames0);
        if (rx1)
            xt_rx_frames(rx1, c.frames1);
        gfar_tx_ring *tx = p->tx_queue[0];
        u32 free_before = tx->free_descs;
        for (u32 i = 0; i < c.sent; i++) {
            skbuff *skb = netdev_alloc_skb(dev, GFAR_RXB_SIZE + GFAR_RXB_ALIGN);
            XT_ASSERT(t, skb);
            skb_put(skb, 60);
            XT_CASE_EQ(t, c.name, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
            tx->base[i].status_len &= ~((u32)TXBD_READY << 16);
        }
        napi *n = &grp->poll;
        INIT_LIST_HEAD(&n->poll_link);
        n->napi_state = 1ul << NAPI_STATE_SCHED;
        u64 before0 = p->rx_queue[0]->rx_packets;
        int got = gfar_rx_poll(n, c.budget);
        XT_CASE_EQ(t, c.name, got, c.sent ? c.budget : c.got0 + c.got1);
        XT_CASE_EQ(t, c.name, tx->free_descs, free_before);
        XT_CASE_EQ(t, c.name, (int)(p->rx_queue[0]->rx_packets - before0), c.got0);
        if (rx1)
            XT_CASE_EQ(t, c.name, (int)rx1->rx_packets, c.got1);
        XT_CASE_EQ(t, c.name, !(n->napi_state & (1ul << NAPI_STATE_SCHED)), c.complete);
        XT_CASE_EQ(t, c.name, gfar_grp_read(grp, GFAR_IMASK) == (u32)IMASK_DEFAULT, c.complete);
        if (rx1) {
            for (u32 s = 0; s < 8; s++)
                if (rx1->skbs[s])
                    kfree_skb(rx1->skbs[s]);
            kfree(rx1->skbs);
            kfree(rx1->base);
            kfree(rx1);
            p->rx_queue[1] = nullptr;
            p->num_rx_qs = grp->num_rx_qs = 1;
            grp->rx_map = 1;
        }
        xt_port_free(dev);
    }
}

// A slot found without its buffer takes the replacement and counts the
// loss; a refused frame's buffer goes to the head of the spare queue.
static void gfar_rx_refused_buffers(xtest *t) {
    net_device *dev = xt_port(0, 4, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    gfar_rx_ring *rx = p->rx_queue[0];
    for (u32 s = 1; s < rx->ring_len; s++) {
        rx->skbs[s] = netdev_alloc_skb(dev, GFAR_RXB_SIZE + GFAR_RXB_ALIGN);
        XT_ASSERT(t, rx->skbs[s]);
    }
    rx->base[0].status_len = ((u32)RXBD_LAST << 16) | 64;
    rx->base[1].status_len = ((u32)(RXBD_LAST | RXBD_CRCERR) << 16) | 64;
    rx->base[2].status_len = ((u32)RXBD_LAST << 16) | 64;
    memset(rx->skbs[2]->data, 0xff, 14);
    skbuff *refused = rx->skbs[1];
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, gfar_rx_harvest(rx, 1), 0);
    XT_EXPECT(t, log_contains(mark, "Missing skb!\n"));
    XT_EXPECT_EQ(t, rx->rx_dropped, 1u);
    XT_EXPECT_EQ(t, p->extra_stats[GFAR_RX_SKBMISSING], 1u);
    XT_EXPECT(t, rx->skbs[0] != nullptr);
    XT_EXPECT_EQ(t, bd_status(&rx->base[0]), (u32)(RXBD_EMPTY | RXBD_INTERRUPT));
    XT_EXPECT_EQ(t, gfar_rx_harvest(rx, 1), 0);
    XT_EXPECT_EQ(t, p->extra_stats[GFAR_RX_CRCERR], 1u);
    XT_EXPECT_EQ(t, skb_queue_len(&p->rx_spare), 1u);
    XT_EXPECT(t, skb_peek(&p->rx_spare) == refused);
    XT_EXPECT(t, rx->skbs[1] != nullptr && rx->skbs[1] != refused);
    XT_EXPECT_EQ(t, rx->rx_packets, 0u);
    // The next frame's replacement is the spare one.
    XT_EXPECT_EQ(t, gfar_rx_harvest(rx, 1), 1);
    XT_EXPECT(t, rx->skbs[2] == refused);
    XT_EXPECT(t, skb_queue_empty(&p->rx_spare));
    xt_port_free(dev);
}

// What a good frame loses from its front by the port's settings: the
// control block (its queue byte and checksum flags read), the time stamp
// and the pad, in that order.
static skbuff *front_seen;
static int front_rx(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig) {
    front_seen = skb;
    return 0;
}

static void gfar_rx_front_parts(xtest *t) {
    static const u8 mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
    struct {
        const char *name;
        u32 caps, state_bits;
        u16 pad;
        bool stamping;
        u16 fcb_flags;
        u32 front;      // bytes in front of the Ethernet header
        u32 queue;      // the queue mapping the frame gets
        int summed;     // the checksum state, or -1 when left alone
    } cases[] = {
        { "nothing in front", 0, 0, 0, false, 0, 0, 1, -1 },
        { "checksums good", 0, GFAR_RX_CSUM, 0, false, 0x0c00, 8, 4, csum_verified },
        { "one checksum unchecked", 0, GFAR_RX_CSUM, 0, false, 0x0800, 8, 4, csum_none },
        { "pad only", FSL_GIANFAR_DEV_HAS_PADDING, 0, 2, false, 0, 2, 1, -1 },
        { "timer's block and pad", FSL_GIANFAR_DEV_HAS_TIMER, 0, 8, false, 0, 16, 4, -1 },
        { "block, stamp and pad", FSL_GIANFAR_DEV_HAS_TIMER, 0, 8, true, 0, 24, 4, -1 },
    };
    static packet_handler pt = { .type = htons(0x88B5), .rx_fn = front_rx };
    dev_add_pack(&pt);
    for (auto &c : cases) {
        net_device *dev = xt_port(c.caps, 4, true);
        XT_ASSERT(t, dev);
        memcpy(dev->hw_addr, mac, 6);
        gfar_port *p = gfar_priv(dev);
        p->state_bits |= c.state_bits;
        p->rx_pad = c.pad;
        p->rx_stamping = c.stamping;
        gfar_rx_ring *rx = p->rx_queue[0];
        for (u32 s = 0; s < rx->ring_len; s++) {
            rx->skbs[s] = netdev_alloc_skb(dev, GFAR_RXB_SIZE + GFAR_RXB_ALIGN);
            XT_ASSERT(t, rx->skbs[s]);
            rx->base[s].status_len = (u32)(RXBD_EMPTY | RXBD_INTERRUPT) << 16;
        }
        u8 *d = rx->skbs[0]->data;
        memset(d, 0, 128);
        if (c.front >= 8) {
            d[0] = (u8)(c.fcb_flags >> 8);
            d[1] = (u8)c.fcb_flags;
            d[2] = 3;
        }
        memcpy(d + c.front, mac, 6);
        d[c.front + 12] = 0x88;
        d[c.front + 13] = 0xB5;
        d[c.front + 14] = 0x5a;
        rx->base[0].status_len = ((u32)RXBD_LAST << 16) | (c.front + 60 + 4);
        front_seen = nullptr;
        int got = gfar_rx_harvest(rx, 1);
        if (got != 1 || !front_seen) {
            xtest_fail(t, __FILE__, __LINE__, "%s: not handed on", c.name);
        } else {
            skbuff *skb = front_seen;
            if (skb->len != 60 - ETH_HLEN || skb->data[0] != 0x5a)
                xtest_fail(t, __FILE__, __LINE__, "%s: %u bytes left", c.name, skb->len);
            XT_EXPECT_EQ(t, (u32)skb->tx_queue_index, c.queue);
            if (c.summed >= 0)
                XT_EXPECT_EQ(t, (int)skb->ip_summed, c.summed);
            kfree_skb(skb);
        }
        xt_port_free(dev);
    }
    dev_remove_pack(&pt);
}

static void gfar_tx_stop_and_restart(xtest *t) {
    net_device *dev = xt_port(0, 4, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    gfar_tx_ring *tx = p->tx_queue[0];
    dev_queue *q = netdev_get_tx_queue(dev, 0);
    for (u32 i = 0; i < 4; i++) {
        skbuff *skb = netdev_alloc_skb(dev, GFAR_RXB_SIZE + GFAR_RXB_ALIGN);
        XT_ASSERT(t, skb);
        skb_put(skb, 60);
        XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
        XT_EXPECT_EQ(t, bd_status(&tx->base[i]) & ~TXBD_WRAP,
                     (u32)(TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT));
        XT_EXPECT_EQ(t, bd_length(&tx->base[i]), 60u);
    }
    XT_EXPECT_EQ(t, gfar_read(p, GFAR_TSTAT), 0x80000000u);
    // The last free descriptor stops the queue at once.
    XT_EXPECT(t, netif_tx_queue_stopped(q));
    XT_EXPECT_EQ(t, tx->free_descs, 0u);
    skbuff *extra = netdev_alloc_skb(dev, 128);
    skb_put(extra, 60);
    XT_EXPECT_EQ(t, gfar_xmit(extra, dev), (int)NETDEV_TX_BUSY);
    kfree_skb(extra);
    // Nothing sent yet: nothing reclaimed.
    XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 0);
    // Two sent: two reclaimed, and the queue restarts.
    for (u32 i = 0; i < 2; i++)
        tx->base[i].status_len &= ~((u32)TXBD_READY << 16);
    XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 2);
    XT_EXPECT_EQ(t, tx->free_descs, 2u);
    XT_EXPECT(t, !netif_tx_queue_stopped(q));
    XT_EXPECT_EQ(t, bd_status(&tx->base[0]), 0u);
    XT_EXPECT_EQ(t, bd_status(&tx->base[3]) & TXBD_WRAP, (u32)TXBD_WRAP);
    // The reclaimed buffers wait as receive buffers.
    XT_EXPECT_EQ(t, skb_queue_len(&p->rx_spare), 2u);
    XT_EXPECT_EQ(t, q->tx_packets, 4u);
    xt_port_free(dev);
}

// Only a sent buffer of its own, large enough for the receive ring, waits
// as a receive buffer after the reclaim: a small one, the clone half of a
// pair and a clone whose original lives are freed or let go.
static void gfar_tx_recycles_only_whole_buffers(xtest *t) {
    enum kind { whole, small, pair_clone, plain_clone };
    static const struct {
        const char *name;
        kind k;
        u32 spare;
    } cases[] = {
        { "ring-sized buffer", whole, 1 },
        { "small buffer", small, 0 },
        { "clone of a pair", pair_clone, 0 },
        { "clone of a kept buffer", plain_clone, 0 },
    };
    for (const auto &c : cases) {
        net_device *dev = xt_port(0, 4, true);
        XT_ASSERT(t, dev);
        gfar_port *p = gfar_priv(dev);
        gfar_tx_ring *tx = p->tx_queue[0];
        u32 size = c.k == small ? 128 : GFAR_RXB_SIZE + GFAR_RXB_ALIGN;
        skbuff *orig = c.k == pair_clone ? alloc_skb_fclone(size + NET_SKB_PAD, GFP_KERNEL)
                                         : netdev_alloc_skb(dev, size);
        XT_ASSERT(t, orig);
        skb_put(orig, 60);
        skbuff *skb = orig, *kept = nullptr;
        if (c.k == pair_clone || c.k == plain_clone) {
            skb = skb_clone(orig, GFP_KERNEL);
            XT_ASSERT(t, skb);
            kept = orig;
        }
        XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
        tx->base[0].status_len &= ~((u32)TXBD_READY << 16);
        XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 1);
        if (skb_queue_len(&p->rx_spare) != c.spare)
            xtest_fail(t, __FILE__, __LINE__, "%s: %u spare buffers, not %u", c.name,
                       skb_queue_len(&p->rx_spare), c.spare);
        if (kept) {
            // The clone's reference to the data is gone: the original's alone.
            XT_EXPECT(t, !skb_cloned(kept));
            kfree_skb(kept);
        }
        xt_port_free(dev);
    }
}

// A sent buffer another holder keeps a reference to is neither recycled
// nor freed by the reclaim: only the driver's reference goes.
static void gfar_tx_reclaim_shared(xtest *t) {
    net_device *dev = xt_port(0, 4, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    gfar_tx_ring *tx = p->tx_queue[0];
    skbuff *skb = netdev_alloc_skb(dev, GFAR_RXB_SIZE + GFAR_RXB_ALIGN);
    XT_ASSERT(t, skb);
    u8 *d = skb_put(skb, 60);
    memset(d, 0x5a, 60);
    skb_get(skb);
    XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
    tx->base[0].status_len &= ~((u32)TXBD_READY << 16);
    XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 1);
    XT_EXPECT_EQ(t, atomic_read(&skb->refs), 1);
    XT_EXPECT_EQ(t, skb_queue_len(&p->rx_spare), 0u);
    XT_EXPECT_EQ(t, skb->len, 60u);
    XT_EXPECT_EQ(t, skb->data[59], 0x5a);
    XT_EXPECT_EQ(t, tx->free_descs, 4u);
    kfree_skb(skb);
    xt_port_free(dev);
}

// Frames under 60 bytes leave padded with zeros to 60; a short frame whose
// checksum the port would fill in has it made first, over the frame alone.
static void gfar_tx_pads_short_frames(xtest *t) {
    net_device *dev = xt_port(0, 4, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    gfar_tx_ring *tx = p->tx_queue[0];
    static const struct {
        const char *name;
        u32 len, sent;
        bool offload;
    } cases[] = {
        { "42-byte frame", 42, 60, false },
        { "59-byte frame", 59, 60, false },
        { "60-byte frame", 60, 60, false },
        { "46-byte frame, checksum offloaded", 46, 60, true },
    };
    u32 slot = 0;
    for (const auto &c : cases) {
        skbuff *skb = netdev_alloc_skb(dev, 256);
        XT_ASSERT(t, skb);
        u8 *d = (u8 *)skb_put(skb, c.len);
        memset(d, 0xab, c.len);
        if (c.offload) {
            // A UDP header at 34 whose sum field holds the pseudo-header's.
            skb->ip_summed = csum_offload;
            skb->csum_begin = (u16)(skb_headroom(skb) + 34);
            skb->csum_field_off = 6;
            d[40] = d[41] = 0;
        }
        auto check = [&](const char *what, long got, long want) {
            if (got != want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %s is %ld, not %ld", c.name, what, got, want);
        };
        check("sent", gfar_xmit(skb, dev), NETDEV_TX_OK);
        check("length", bd_length(&tx->base[slot]), c.sent);
        const u8 *out = (const u8 *)tx->skbs[slot]->data;
        bool zeros = true;
        for (u32 i = c.len; i < c.sent; i++)
            zeros = zeros && out[i] == 0;
        check("zero padding", zeros, true);
        check("offload asked", (bd_status(&tx->base[slot]) & TXBD_TOE) != 0, false);
        if (c.offload)
            check("checksum made", out[40] != 0 || out[41] != 0, true);
        slot++;
    }
    xt_port_free(dev);
}

// The descriptors of each kind of frame: a plain one in one, a frame whose
// UDP checksum the controller inserts behind its control block, a frame
// with a page fragment in two, a tagged frame without a VLAN group plain;
// on a port with a VLAN group or stamping, a frame that asks for neither is
// plain too.
static void gfar_tx_descriptors(xtest *t) {
    enum kind { plain, offload, offload_tcp, fragment, tagged, stamped, stamped_fragment, stamp_off, stamp_unasked,
                group_untagged, group_tagged };
    static const struct {
        const char *name;
        kind k;
        u32 first_status, first_len, descs;
    } cases[] = {
        { "plain", plain, TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT, 60, 1 },
        { "checksum offload", offload, TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT | TXBD_TOE,
          60 + GFAR_FCB_LEN, 1 },
        { "TCP checksum offload", offload_tcp,
          TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT | TXBD_TOE, 60 + GFAR_FCB_LEN, 1 },
        { "fragment", fragment, TXBD_READY | TXBD_CRC, 60, 2 },
        { "tag without a group", tagged, TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT, 60, 1 },
        // The control block alone in the first descriptor, the frame next.
        { "time stamp", stamped, TXBD_READY | TXBD_CRC | TXBD_TOE, GFAR_FCB_LEN, 2 },
        { "time stamp and fragment", stamped_fragment, TXBD_READY | TXBD_CRC | TXBD_TOE, GFAR_FCB_LEN, 3 },
        { "time stamp, port not stamping", stamp_off, TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT,
          60, 1 },
        { "no time stamp, port stamping", stamp_unasked, TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT,
          60, 1 },
        { "untagged, VLAN group", group_untagged, TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT, 60,
          1 },
        { "tag with a VLAN group", group_tagged, TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT | TXBD_TOE,
          60 + GFAR_FCB_LEN, 1 },
    };
    static int group;
    for (const auto &c : cases) {
        net_device *dev = xt_port(0, 8, true);
        XT_ASSERT(t, dev);
        gfar_port *p = gfar_priv(dev);
        p->rx_queue[0]->ring_len = 0; // reclaimed buffers are freed
        gfar_tx_ring *tx = p->tx_queue[0];
        skbuff *skb = netdev_alloc_skb(dev, 256);
        XT_ASSERT(t, skb);
        u8 *frame = skb_put(skb, 60);
        memset(frame, 0, 60);
        bool stamp = c.k == stamped || c.k == stamped_fragment;
        if (stamp || c.k == stamp_off) {
            p->tx_stamping = c.k != stamp_off;
            skb_shinfo(skb)->stamp_flags = SKBTX_HW_TSTAMP;
        }
        if (c.k == stamp_unasked)
            p->tx_stamping = true;
        if (c.k == group_untagged || c.k == group_tagged)
            p->vlgrp = &group;
        if (c.k == fragment || c.k == stamped_fragment) {
            page *pg = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, pg);
            skb_add_rx_frag(skb, 0, pg, 0, 100);
        }
        if (c.k == offload || c.k == offload_tcp) {
            bool tcp = c.k == offload_tcp;
            skb->l3_header = frame + 14;
            skb->l4_header = frame + 34;
            frame[14] = 0x45;
            frame[14 + 9] = tcp ? 6 : 17;
            frame[34 + (tcp ? 16 : 6)] = 0xab;
            frame[34 + (tcp ? 17 : 7)] = 0xcd;
            skb->ip_summed = csum_offload;
        } else if (c.k == tagged || c.k == group_tagged) {
            skb->vlan_tag = 0x1005;
        }
        XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
        XT_EXPECT_EQ(t, bd_status(&tx->base[0]) & ~TXBD_WRAP, c.first_status);
        XT_EXPECT_EQ(t, bd_length(&tx->base[0]), c.first_len);
        XT_EXPECT_EQ(t, tx->free_descs, 8 - c.descs);
        if (c.k == offload || c.k == offload_tcp) {
            // UDP or TCP, the header offsets, the checksum field's
            // contents, the rest zero; the frame counted without the block.
            const u8 *cb = skb->data;
            static const u8 udp_cb[8] = { 0x5b, 0, 20, 14, 0xab, 0xcd, 0, 0 };
            static const u8 tcp_cb[8] = { 0x53, 0, 20, 14, 0xab, 0xcd, 0, 0 };
            XT_EXPECT_EQ(t, memcmp(cb, c.k == offload ? udp_cb : tcp_cb, 8), 0);
            XT_EXPECT_EQ(t, skb->data + GFAR_FCB_LEN, frame);
            XT_EXPECT_EQ(t, tx->base[0].buf, (u32)__pa(skb->data));
            XT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 0)->tx_bytes, 60u);
        }
        if (c.k == group_tagged) {
            // The tag inserted by the controller, without bit 0x1000.
            const u8 *cb = skb->data;
            XT_EXPECT_EQ(t, cb[0], 0x80);
            XT_EXPECT_EQ(t, cb[6] << 8 | cb[7], 0x0005);
        }
        if (c.k == fragment) {
            XT_EXPECT_EQ(t, bd_status(&tx->base[1]) & ~TXBD_WRAP,
                       (u32)(TXBD_READY | TXBD_LAST | TXBD_INTERRUPT));
            XT_EXPECT_EQ(t, bd_length(&tx->base[1]), 100u);
        }
        if (stamp) {
            XT_EXPECT_EQ(t, skb->data[1], 1); // the stamp asked of the controller
            XT_EXPECT_EQ(t, bd_status(&tx->base[1]) & ~TXBD_WRAP,
                         (u32)(TXBD_READY | (c.k == stamped ? TXBD_LAST | TXBD_INTERRUPT : 0)));
            XT_EXPECT_EQ(t, bd_length(&tx->base[1]), 60u);
            XT_EXPECT_EQ(t, tx->base[1].buf, tx->base[0].buf + GFAR_FCB_LEN);
        }
        if (c.k == stamped_fragment) {
            XT_EXPECT_EQ(t, bd_status(&tx->base[2]) & ~TXBD_WRAP,
                         (u32)(TXBD_READY | TXBD_LAST | TXBD_INTERRUPT));
            XT_EXPECT_EQ(t, bd_length(&tx->base[2]), 100u);
        }
        // Not reclaimed while its last descriptor is the controller's.
        for (u32 i = 0; i + 1 < c.descs; i++)
            tx->base[i].status_len &= ~((u32)TXBD_READY << 16);
        if (c.descs > 1)
            XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 0);
        tx->base[c.descs - 1].status_len &= ~((u32)TXBD_READY << 16);
        XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 1);
        XT_EXPECT_EQ(t, tx->free_descs, 8u);
        p->rx_queue[0]->ring_len = 8;
        p->vlgrp = nullptr;
        xt_port_free(dev);
    }
}

// Frames with page fragments from any place in the ring: each fragment's
// descriptor holds its page's address and length, the ring's last keeps its
// wrap bit and the next is its first, only the frame's last descriptor ends
// it; the frame is reclaimed once its last descriptor is back, every
// descriptor cleared but the wrap bit. A ring with no room for the frame's
// descriptors refuses it untouched.
static void gfar_tx_fragments_around_ring(xtest *t) {
    static const struct {
        const char *name;
        u32 start, frags, free;
        bool offload, stamp;
    } cases[] = {
        { "two fragments from the start", 0, 2, 8, false, false },
        { "three fragments over the wrap, sum offloaded", 6, 3, 8, true, false },
        { "one fragment in the last descriptor", 6, 1, 8, true, false },
        { "time stamp and two fragments over the wrap", 7, 2, 8, false, true },
        { "no room for the last fragment", 5, 3, 3, true, false },
    };
    for (const auto &c : cases) {
        net_device *dev = xt_port(0, 8, true);
        XT_ASSERT(t, dev);
        gfar_port *p = gfar_priv(dev);
        p->rx_queue[0]->ring_len = 0; // reclaimed buffers are freed
        gfar_tx_ring *tx = p->tx_queue[0];
        tx->fill_pos = tx->reap_pos = tx->base + c.start;
        tx->fill_slot = tx->reap_slot = c.start;
        tx->free_descs = c.free;
        skbuff *skb = netdev_alloc_skb(dev, 256);
        XT_ASSERT(t, skb);
        u8 *frame = skb_put(skb, 60);
        memset(frame, 0, 60);
        page *pages[3];
        for (u32 i = 0; i < c.frags; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, pages[i]);
            skb_add_rx_frag(skb, (int)i, pages[i], (int)(16 * i + 4), (int)(100 + 10 * i));
        }
        if (c.offload) {
            skb->l3_header = frame + 14;
            skb->l4_header = frame + 34;
            frame[14] = 0x45;
            frame[14 + 9] = 6;
            skb->ip_summed = csum_offload;
        }
        if (c.stamp) {
            p->tx_stamping = true;
            skb_shinfo(skb)->stamp_flags = SKBTX_HW_TSTAMP;
        }
        u32 descs = 1 + c.stamp + c.frags;
        if (c.free < descs) {
            XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_BUSY);
            XT_EXPECT(t, netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
            XT_EXPECT_EQ(t, tx->free_descs, c.free);
            XT_EXPECT(t, tx->fill_pos == tx->base + c.start);
            for (u32 i = 0; i < 8; i++)
                XT_EXPECT_EQ(t, bd_status(&tx->base[i]) & ~TXBD_WRAP, 0u);
            XT_EXPECT_EQ(t, skb->len, 60 + 100 + 110 + 120u);
            kfree_skb(skb);
            xt_port_free(dev);
            continue;
        }
        XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
        XT_EXPECT_EQ(t, tx->free_descs, 8 - descs);
        XT_EXPECT(t, tx->fill_pos == tx->base + (c.start + descs) % 8);
        for (u32 k = 0; k < descs; k++) {
            gfar_bd *bd = &tx->base[(c.start + k) % 8];
            u32 st = bd_status(bd);
            XT_EXPECT_EQ(t, st & TXBD_WRAP, bd == &tx->base[7] ? (u32)TXBD_WRAP : 0u);
            XT_EXPECT_EQ(t, st & (TXBD_LAST | TXBD_INTERRUPT),
                         k == descs - 1 ? (u32)(TXBD_LAST | TXBD_INTERRUPT) : 0u);
            XT_EXPECT(t, st & TXBD_READY);
            XT_EXPECT_EQ(t, st & TXBD_CRC, k == 0 ? (u32)TXBD_CRC : 0u);
            u32 frag = k - 1 - c.stamp;
            if (k == 0) {
                XT_EXPECT_EQ(t, bd->buf, (u32)__pa(skb->data));
                XT_EXPECT_EQ(t, bd_length(bd), (u32)(c.stamp ? GFAR_FCB_LEN : 60 + (c.offload ? GFAR_FCB_LEN : 0)));
                XT_EXPECT_EQ(t, st & TXBD_TOE, c.offload || c.stamp ? (u32)TXBD_TOE : 0u);
            } else if (c.stamp && k == 1) {
                XT_EXPECT_EQ(t, bd->buf, (u32)__pa(skb->data) + GFAR_FCB_LEN);
                XT_EXPECT_EQ(t, bd_length(bd), 60u);
            } else {
                XT_EXPECT_EQ(t, bd->buf, (u32)(page_to_pfn(pages[frag]) << PAGE_SHIFT) + 16 * frag + 4);
                XT_EXPECT_EQ(t, bd_length(bd), 100 + 10 * frag);
            }
        }
        if (c.offload)
            XT_EXPECT_EQ(t, skb->data[0], 0x53);
        // Every descriptor but the last back: not reclaimed yet.
        for (u32 k = 0; k + 1 < descs; k++)
            tx->base[(c.start + k) % 8].status_len &= ~((u32)TXBD_READY << 16);
        XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 0);
        XT_EXPECT_EQ(t, tx->free_descs, 8 - descs);
        tx->base[(c.start + descs - 1) % 8].status_len &= ~((u32)TXBD_READY << 16);
        XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 1);
        XT_EXPECT_EQ(t, tx->free_descs, 8u);
        XT_EXPECT(t, tx->reap_pos == tx->fill_pos);
        for (u32 i = 0; i < 8; i++)
            XT_EXPECT_EQ(t, tx->base[i].status_len, i == 7 ? (u32)TXBD_WRAP << 16 : 0u);
        p->rx_queue[0]->ring_len = 8;
        p->tx_stamping = false;
        xt_port_free(dev);
    }
}

// Frames with page fragments that the in-line way hands to the full one:
// a sum to fill in with too little headroom for the control block (the
// frame moves to a buffer with room, the sum still offloaded), the
// errata's software sum over 2500 bytes (made before the frame goes, so
// no control block), a port with a VLAN group (the untagged frame plain)
// and a frame under 60 bytes (made linear and padded to one descriptor).
static void gfar_tx_paged_full_way(xtest *t) {
    enum kind { low_headroom, errata_sum, vlan_group, short_frame };
    static const struct {
        const char *name;
        kind k;
        u32 linear, frag_len, frags, descs, first_len;
        bool toe;
    } cases[] = {
        { "sum offloaded, headroom 4", low_headroom, 60, 100, 2, 3, 60 + GFAR_FCB_LEN, true },
        { "errata 76, sum over 2500 bytes", errata_sum, 60, 1000, 3, 4, 60, false },
        { "VLAN group, untagged", vlan_group, 60, 100, 2, 3, 60, false },
        { "50 bytes with a fragment", short_frame, 20, 30, 1, 1, 60, false },
    };
    static int group;
    for (const auto &c : cases) {
        t->name = c.name;
        net_device *dev = xt_port(0, 8, true);
        XT_ASSERT(t, dev);
        gfar_port *p = gfar_priv(dev);
        p->rx_queue[0]->ring_len = 0; // reclaimed buffers are freed
        gfar_tx_ring *tx = p->tx_queue[0];
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        XT_ASSERT(t, skb);
        skb_reserve(skb, c.k == low_headroom ? 4 : 32);
        u8 *frame = skb_put(skb, c.linear);
        memset(frame, 0, c.linear);
        for (u32 i = 0; i < c.frags; i++) {
            page *pg = alloc_page(GFP_KERNEL);
            XT_ASSERT(t, pg);
            memset(lowmem_page_address(pg), 0x12 + i, PAGE_SIZE);
            skb_add_rx_frag(skb, (int)i, pg, 0, (int)c.frag_len);
        }
        if (c.k == low_headroom || c.k == errata_sum) {
            frame[14] = 0x45;
            frame[14 + 9] = 6;
            skb->l3_header = frame + 14;
            skb->l4_header = frame + 34;
            skb->ip_summed = csum_offload;
            skb->csum_begin = (u16)(skb_headroom(skb) + 34);
            skb->csum_field_off = 16;
        }
        if (c.k == errata_sum)
            p->workarounds |= GFAR_ERRATA_76;
        if (c.k == vlan_group)
            p->vlgrp = &group;
        XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
        XT_EXPECT_EQ(t, tx->free_descs, 8 - c.descs);
        gfar_bd *first = &tx->base[0], *last = &tx->base[c.descs - 1];
        XT_EXPECT_EQ(t, bd_length(first), c.first_len);
        XT_EXPECT_EQ(t, (bd_status(first) & TXBD_TOE) != 0, c.toe);
        XT_EXPECT_EQ(t, bd_status(last) & (TXBD_LAST | TXBD_INTERRUPT), (u32)(TXBD_LAST | TXBD_INTERRUPT));
        skbuff *sent = tx->skbs[0];
        XT_ASSERT(t, sent);
        XT_EXPECT_EQ(t, first->buf, (u32)__pa(sent->data));
        if (c.k == low_headroom)
            XT_EXPECT(t, sent != skb && sent->data[0] == 0x53);
        if (c.k == errata_sum) {
            // The bytes from the TCP header on, their sum field filled
            // in, sum to zero.
            XT_EXPECT_EQ(t, (int)sent->ip_summed, (int)csum_none);
            XT_EXPECT(t, sent->data[34 + 16] || sent->data[34 + 17]);
            XT_EXPECT_EQ(t, csum_fold(skb_checksum(sent, 34, (int)sent->len - 34, 0)), 0);
        }
        for (u32 k = 0; k < c.descs; k++)
            tx->base[k].status_len &= ~((u32)TXBD_READY << 16);
        XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 1);
        XT_EXPECT_EQ(t, tx->free_descs, 8u);
        p->workarounds &= ~GFAR_ERRATA_76;
        p->vlgrp = nullptr;
        p->rx_queue[0]->ring_len = 8;
        xt_port_free(dev);
    }
    t->name = "gfar_tx_paged_full_way";
}

// A walk over linear frames and a frame with fragments gives back the
// descriptors of each frame the controller is done with, up to the first
// it is not: the first frame's one, then the next frame's one, the
// fragments' frame's three and the last frame's one.
static void gfar_tx_reclaim_walk_counts(xtest *t) {
    net_device *dev = xt_port(0, 8, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    p->rx_queue[0]->ring_len = 0; // reclaimed buffers are freed
    gfar_tx_ring *tx = p->tx_queue[0];
    for (u32 k = 0; k < 4; k++) {
        skbuff *skb = netdev_alloc_skb(dev, 256);
        XT_ASSERT(t, skb);
        memset(skb_put(skb, 60), 0, 60);
        if (k == 2) {
            for (int i = 0; i < 2; i++) {
                page *pg = alloc_page(GFP_KERNEL);
                XT_ASSERT(t, pg);
                skb_add_rx_frag(skb, i, pg, 0, 100);
            }
        }
        XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
    }
    XT_EXPECT_EQ(t, tx->free_descs, 2u);
    // The first frame done, the second not.
    tx->base[0].status_len &= ~((u32)TXBD_READY << 16);
    XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 1);
    XT_EXPECT_EQ(t, tx->free_descs, 3u);
    XT_EXPECT(t, tx->reap_pos == tx->base + 1);
    for (u32 i = 1; i < 6; i++)
        tx->base[i].status_len &= ~((u32)TXBD_READY << 16);
    XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 3);
    XT_EXPECT_EQ(t, tx->free_descs, 8u);
    XT_EXPECT(t, tx->reap_pos == tx->fill_pos && tx->reap_pos == tx->base + 6);
    XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 0);
    XT_EXPECT_EQ(t, tx->free_descs, 8u);
    p->rx_queue[0]->ring_len = 8;
    xt_port_free(dev);
}

// A controller that never reports both stop events does not hold the
// stop: it gives up, says so and goes on. Nothing answers on the platform
// bus here (reads 0, writes are dropped), which is such a controller.
static void gfar_quiesce_bounded(xtest *t) {
    struct {
        u32 workarounds;
        bool times_out;
    } cases[] = { { 0, true } };
    u8 *silent = (u8 *)ioremap(0xf00040000ull, 0x1000);
    XT_ASSERT(t, silent);
    for (auto &c : cases) {
        net_device *dev = xt_port(0, 8, false);
        XT_ASSERT(t, dev);
        gfar_port *p = gfar_priv(dev);
        u8 *ram = p->gfargrp[0].regs;
        p->gfargrp[0].regs = silent;
        p->workarounds = c.workarounds;
        u32 mark = log_mark();
        unsigned long start = jiffies;
        gfar_hw_quiesce(p);
        XT_EXPECT_EQ(t, log_contains(mark, "graceful stop timed out"), c.times_out);
        XT_EXPECT(t, jiffies - start <= (unsigned long)(GFAR_QUIESCE_TRIES * HZ + HZ / 2));
        p->gfargrp[0].regs = ram;
        xt_port_free(dev);
    }
    iounmap(silent);
}

// A time-stamped frame, once sent, comes back to its socket's error queue
// with the controller's stamp: the frame without the control block, the
// time-stamp report in the control block, the stamp among the hardware ones.
static void gfar_tx_stamp_to_socket(xtest *t) {
    net_device *dev = xt_port(0, 8, true);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    p->rx_queue[0]->ring_len = 0;
    p->tx_stamping = true;
    gfar_tx_ring *tx = p->tx_queue[0];
    socket *so;
    XT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &so) == 0);
    sock *sk = so->sk;
    skbuff *skb = netdev_alloc_skb(dev, 256);
    XT_ASSERT(t, skb);
    u8 *frame = skb_put(skb, 60);
    for (int i = 0; i < 60; i++)
        frame[i] = (u8)i;
    skb_set_owner_w(skb, sk);
    skb_shinfo(skb)->stamp_flags = SKBTX_HW_TSTAMP;
    XT_EXPECT_EQ(t, gfar_xmit(skb, dev), (int)NETDEV_TX_OK);
    // The controller: the stamp written, both descriptors handed back.
    const u64 ns = 0x0123456789abcdefULL;
    u8 *at = (u8 *)ALIGN((unsigned long)skb->data, 8) + 16;
    memcpy(at, &ns, sizeof(ns));
    u32 stamp_from = (u32)(at - (skb->data + GFAR_FCB_LEN));
    tx->base[0].status_len &= ~((u32)TXBD_READY << 16);
    tx->base[1].status_len &= ~((u32)TXBD_READY << 16);
    XT_EXPECT_EQ(t, gfar_tx_reclaim(tx), 1);
    XT_EXPECT_EQ(t, tx->free_descs, 8u);
    skbuff *e = skb_dequeue(&sk->err_queue);
    XT_ASSERT(t, e);
    XT_EXPECT_EQ(t, skb_shinfo(e)->hw_stamps[0].tv64, ns_to_ktime((s64)ns).tv64);
    XT_EXPECT_EQ(t, e->len, 60u);
    for (u32 i = 0; i < stamp_from; i++)
        if (e->data[i] != i) {
            xtest_fail(t, __FILE__, __LINE__, "byte %u of the frame: %u", i, e->data[i]);
            break;
        }
    u32 err;
    memcpy(&err, e->control_block + 24, sizeof(err));
    XT_EXPECT_EQ(t, err, (u32)ENOMSG);
    XT_EXPECT_EQ(t, e->control_block[28], 4);
    XT_EXPECT(t, e->owner_sock == sk);
    XT_EXPECT(t, atomic_read(&sk->rmem_charged) > 0);
    kfree_skb(e);
    XT_EXPECT_EQ(t, atomic_read(&sk->rmem_charged), 0);
    XT_EXPECT(t, skb_queue_empty(&sk->err_queue));
    sock_release(so);
    p->rx_queue[0]->ring_len = 8;
    xt_port_free(dev);
}

XTEST_SUITE(drivers_net_gianfar, XTEST_CASE(gfar_errata_by_version), XTEST_CASE(gfar_mtu_buffer_length),
            XTEST_CASE(gfar_filer_table), XTEST_CASE(gfar_multicast_slots_then_hash),
            XTEST_CASE(gfar_link_callback), XTEST_CASE(gfar_rx_status), XTEST_CASE(gfar_rx_poll_budget), XTEST_CASE(gfar_rx_refused_buffers), XTEST_CASE(gfar_rx_front_parts),
            XTEST_CASE(gfar_tx_stop_and_restart), XTEST_CASE(gfar_tx_recycles_only_whole_buffers), XTEST_CASE(gfar_tx_reclaim_shared),
            XTEST_CASE(gfar_tx_pads_short_frames), XTEST_CASE(gfar_tx_descriptors), XTEST_CASE(gfar_tx_fragments_around_ring), XTEST_CASE(gfar_tx_paged_full_way),
            XTEST_CASE(gfar_tx_reclaim_walk_counts),
            XTEST_CASE(gfar_tx_stamp_to_socket), XTEST_CASE(gfar_quiesce_bounded));
