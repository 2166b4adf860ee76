// A port of the eTSEC driver whose registers are a zeroed page of memory,
// for the suites and benchmarks that drive the driver's paths directly.
#pragma once

#include <drivers/net/gianfar_internal.h>
#include <xumel/slab.h>

#include "xt_netdev.h"

// Builds the private state of a port by hand, so that a caller can drive the transmit, reclaim and
// harvest paths itself and play the controller by writing descriptors in memory. The operations
// table is empty, so the benchmarks call the driver's functions directly. What xt_port allocates,
// and any buffer still in a slot, goes back through xt_port_free.
static inline const netdev_operations xt_gfar_ops = {};

// A port whose registers are a zeroed page, with one queue of each kind of
// ring_len descriptors; registered when asked, so frames can be received.
static inline net_device *xt_port(u32 caps, u32 ring_len, bool registered) {
    net_device *dev = alloc_etherdev(sizeof(gfar_port));
    if (!dev)
        return nullptr;
    gfar_port *p = gfar_priv(dev);
    p->dev = dev;
    p->gfargrp[0].regs = (u8 *)kzalloc(0x1000, GFP_KERNEL);
    p->gfargrp[0].port = p;
    p->gfargrp[0].rx_map = p->gfargrp[0].tx_map = 1;
    p->gfargrp[0].num_rx_qs = p->gfargrp[0].num_tx_qs = 1;
    p->num_grps = 1;
    p->num_tx_qs = p->num_rx_qs = 1;
    p->caps = caps;
    p->rx_buf_len = GFAR_RXB_SIZE;
    p->msg_mask = 0x3f;
    p->tx_queue[0] = (gfar_tx_ring *)kzalloc(sizeof(gfar_tx_ring), GFP_KERNEL);
    p->rx_queue[0] = (gfar_rx_ring *)kzalloc(sizeof(gfar_rx_ring), GFP_KERNEL);
    gfar_tx_ring *tx = p->tx_queue[0];
    gfar_rx_ring *rx = p->rx_queue[0];
    spin_lock_init(&tx->txlock);
    spin_lock_init(&rx->rxlock);
    tx->dev = rx->dev = dev;
    tx->ring_len = rx->ring_len = ring_len;
    tx->free_descs = ring_len;
    tx->base = (gfar_bd *)kzalloc(ring_len * sizeof(gfar_bd), GFP_KERNEL);
    rx->base = (gfar_bd *)kzalloc(ring_len * sizeof(gfar_bd), GFP_KERNEL);
    tx->skbs = (skbuff **)kzalloc(ring_len * sizeof(skbuff *), GFP_KERNEL);
    rx->skbs = (skbuff **)kzalloc(ring_len * sizeof(skbuff *), GFP_KERNEL);
    // Equal positions mean an empty ring or a full one; the free count set above tells them apart.
    tx->fill_pos = tx->reap_pos = tx->base;
    // The status is the upper half of the word and the length the lower; with 256 descriptors the
    // wrap lands on number 255. The receive descriptors stay zero, neither empty nor wrapped,
    // until the caller arms them.
    tx->base[ring_len - 1].status_len = (u32)TXBD_WRAP << 16;
    rx->next_pos = rx->base;
    gfar_tx_ring_bind(p, tx);
    skb_queue_head_init(&p->rx_spare);
    if (caps & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH) {
        p->state_bits |= GFAR_EXT_HASH;
        // Sixteen 32-bit registers make 512 hash bits, hence a width of 9; for i = 3, entry 3 is
        // GFAR_IADDR0 + 12 and entry 11 is GFAR_GADDR0 + 12.
        for (u32 i = 0; i < 8; i++) {
            p->hash_regs[i] = GFAR_IADDR0 + 4 * i;
            p->hash_regs[8 + i] = GFAR_GADDR0 + 4 * i;
        }
        p->hash_width = 9;
    } else {
        for (u32 i = 0; i < 8; i++)
            p->hash_regs[i] = GFAR_GADDR0 + 4 * i;
        p->hash_width = 8;
    }
    dev->dev_ops = &xt_gfar_ops;
    if (registered) {
        strlcpy(dev->name, "xtgfar%d", IFNAMSIZ);
        if (register_netdev(dev)) {
            free_netdev(dev);
            return nullptr;
        }
    }
    return dev;
}

static inline void xt_port_free(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    // The receive ring's length bounds the walk of both rings, so a test that sets it to 0 must
    // restore it first, or buffers left in the slots are never freed.
    for (u32 s = 0; s < p->rx_queue[0]->ring_len; s++) {
        if (p->rx_queue[0]->skbs[s])
            kfree_skb(p->rx_queue[0]->skbs[s]);
        if (p->tx_queue[0]->skbs[s])
            kfree_skb(p->tx_queue[0]->skbs[s]);
    }
    skb_queue_purge(&p->rx_spare);
    kfree(p->rx_queue[0]->skbs);
    kfree(p->tx_queue[0]->skbs);
    kfree(p->rx_queue[0]->base);
    kfree(p->tx_queue[0]->base);
    kfree(p->rx_queue[0]);
    kfree(p->tx_queue[0]);
    kfree(p->gfargrp[0].regs);
    if (dev->reg_state == NETREG_REGISTERED)
        unregister_netdev(dev);
    free_netdev(dev);
}
