// The eTSEC data path: open and close, the descriptor rings in coherent
// memory, transmit and its reclaim, receive under NAPI, the graceful stop,
// coalescing, the interrupt handlers and the restart after a transmit
// timeout.
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <net/etherdevice.h>
#include <net/sch_generic.h>
#include <net/skbuff_fast.h>
#include <xumel/delay.h>
#include <xumel/export.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "gianfar_internal.h"

extern "C" const char gfar_driver_name[] = "fsl-gianfar";

#define gfar_msg(port, cls, ...)                 \
    do {                                         \
        if ((port)->msg_mask & (cls))            \
            printk(__VA_ARGS__);                 \
    } while (0)

// DMA is coherent: a bus address is the physical one.
static u32 gfar_dma(const void *p) { return (u32)__pa(p); }

extern "C" void gfar_tx_ring_bind(gfar_port *p, gfar_tx_ring *txq) {
    txq->ndq = netdev_get_tx_queue(p->dev, txq->index);
    txq->tstat_bit = 0x80000000u >> txq->index;
    txq->spare_ring = p->rx_queue[txq->index < p->num_rx_qs ? txq->index : 0];
}

// Every transmit queue's lock, then every receive queue's, in index order.
extern "C" void gfar_lock_tx_queues(gfar_port *p) NO_THREAD_SAFETY_ANALYSIS {
    for (u32 i = 0; i < p->num_tx_qs; i++)
        spin_lock(&p->tx_queue[i]->txlock);
}
extern "C" void gfar_unlock_tx_queues(gfar_port *p) NO_THREAD_SAFETY_ANALYSIS {
    for (u32 i = p->num_tx_qs; i-- > 0;)
        spin_unlock(&p->tx_queue[i]->txlock);
}
extern "C" void gfar_lock_rx_queues(gfar_port *p) NO_THREAD_SAFETY_ANALYSIS {
    for (u32 i = 0; i < p->num_rx_qs; i++)
        spin_lock(&p->rx_queue[i]->rxlock);
}
extern "C" void gfar_unlock_rx_queues(gfar_port *p) NO_THREAD_SAFETY_ANALYSIS {
    for (u32 i = p->num_rx_qs; i-- > 0;)
        spin_unlock(&p->rx_queue[i]->rxlock);
}

static void gfar_coalesce_one(gfar_port *p, u32 reg, u8 on, u32 word) {
    gfar_write(p, reg, 0);
    if (on)
        gfar_write(p, reg, word);
}

extern "C" void gfar_coalesce_apply(gfar_port *p, u32 rx_mask, u32 tx_mask) {
    gfar_coalesce_one(p, GFAR_TXIC, p->tx_queue[0]->coalesce_on, p->tx_queue[0]->coalesce_word);
    gfar_coalesce_one(p, GFAR_RXIC, p->rx_queue[0]->coalesce_on, p->rx_queue[0]->coalesce_word);
    if (!p->multi_group)
        return;
    for (u32 q = 0; q < p->num_tx_qs; q++)
        if ((tx_mask & (1u << q)) && p->tx_queue[q]->coalesce_on)
            gfar_coalesce_one(p, GFAR_TXIC0 + 4 * q, 1, p->tx_queue[q]->coalesce_word);
    for (u32 q = 0; q < p->num_rx_qs; q++)
        if ((rx_mask & (1u << q)) && p->rx_queue[q]->coalesce_on)
            gfar_coalesce_one(p, GFAR_RXIC0 + 4 * q, 1, p->rx_queue[q]->coalesce_word);
}

// The last descriptor of the ring also carries the wrap bit.
static inline void gfar_rx_desc_arm(gfar_bd *bd, skbuff *skb, bool last) {
    bd->buf = gfar_dma(skb->data);
    u32 st = RXBD_EMPTY | RXBD_INTERRUPT;
    if (last)
        st |= RXBD_WRAP;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&bd->status_len, st << 16, __ATOMIC_RELAXED);
}

static __always_inline skbuff *gfar_rx_buffer_alloc(gfar_port *p) {
    // The poll both fills and empties the spare queue: an empty one is
    // seen without its lock.
    if (!skb_queue_empty(&p->rx_spare)) {
        skbuff *skb = skb_dequeue(&p->rx_spare);
        if (skb)
            return skb;
    }
    // In line: the harvest takes a buffer for every frame.
    skbuff *skb = netdev_alloc_inline(p->dev, p->rx_buf_len + GFAR_RXB_ALIGN, GFP_ATOMIC,
                                      (unsigned long)__builtin_return_address(0));
    if (!skb)
        return nullptr;
    // Up to the next boundary, without a test: an aligned start moves by 0.
    skb_reserve(skb, (int)(-(unsigned long)skb->data & (GFAR_RXB_ALIGN - 1)));
    return skb;
}

static void gfar_rings_free(gfar_port *p) {
    for (u32 i = 0; i < p->num_tx_qs; i++) {
        gfar_tx_ring *txq = p->tx_queue[i];
        if (txq->skbs) {
            for (u32 s = 0; s < txq->ring_len; s++)
                if (txq->skbs[s])
                    dev_kfree_skb_any(txq->skbs[s]);
            kfree(txq->skbs);
            txq->skbs = nullptr;
        }
    }
    for (u32 i = 0; i < p->num_rx_qs; i++) {
        gfar_rx_ring *rxq = p->rx_queue[i];
        if (rxq->skbs) {
            for (u32 s = 0; s < rxq->ring_len; s++)
                if (rxq->skbs[s])
                    dev_kfree_skb_any(rxq->skbs[s]);
            kfree(rxq->skbs);
            rxq->skbs = nullptr;
        }
    }
    if (p->bd_block) {
        memset(p->bd_block, 0, p->bd_block_size);
        kfree(p->bd_block);
        p->bd_block = nullptr;
    }
    skb_queue_purge(&p->rx_spare);
}

static int gfar_rings_alloc(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    p->bd_block_size = (p->total_tx_ring_size + p->total_rx_ring_size) * sizeof(gfar_bd);
    p->bd_block = (gfar_bd *)kzalloc(p->bd_block_size, GFP_KERNEL);
    if (!p->bd_block) {
        gfar_msg(p, GFAR_MSG_IFUP, KERN_ERR "%s: Could not allocate buffer descriptors!\n", dev->name);
        return -ENOMEM;
    }
    gfar_bd *bd = p->bd_block;
    for (u32 i = 0; i < p->num_tx_qs; i++) {
        gfar_tx_ring *txq = p->tx_queue[i];
        txq->base = bd;
        bd += txq->ring_len;
    }
    for (u32 i = 0; i < p->num_rx_qs; i++) {
        gfar_rx_ring *rxq = p->rx_queue[i];
        rxq->base = bd;
        bd += rxq->ring_len;
    }
    for (u32 i = 0; i < p->num_tx_qs; i++) {
        gfar_tx_ring *txq = p->tx_queue[i];
        txq->skbs = (skbuff **)kzalloc(sizeof(skbuff *) * txq->ring_len, GFP_KERNEL);
        if (!txq->skbs) {
            gfar_msg(p, GFAR_MSG_IFUP, KERN_ERR "%s: Could not allocate tx_skbuff\n", dev->name);
            gfar_rings_free(p);
            return -ENOMEM;
        }
        txq->free_descs = txq->ring_len;
        txq->fill_pos = txq->reap_pos = txq->base;
        txq->fill_slot = txq->reap_slot = 0;
        txq->base[txq->ring_len - 1].status_len = (u32)TXBD_WRAP << 16;
    }
    for (u32 i = 0; i < p->num_rx_qs; i++) {
        gfar_rx_ring *rxq = p->rx_queue[i];
        rxq->skbs = (skbuff **)kzalloc(sizeof(skbuff *) * rxq->ring_len, GFP_KERNEL);
        if (!rxq->skbs) {
            gfar_msg(p, GFAR_MSG_IFUP, KERN_ERR "%s: Could not allocate rx_skbuff\n", dev->name);
            gfar_rings_free(p);
            return -ENOMEM;
        }
        rxq->next_pos = rxq->base;
        rxq->next_slot = 0;
        for (u32 s = 0; s < rxq->ring_len; s++) {
            skbuff *skb = gfar_rx_buffer_alloc(p);
            if (!skb) {
                printk(KERN_ERR "%s: Can't allocate RX buffers\n", dev->name);
                gfar_rings_free(p);
                return -ENOMEM;
            }
            rxq->skbs[s] = skb;
            gfar_rx_desc_arm(rxq->base + s, skb, s == rxq->ring_len - 1);
        }
    }
    return 0;
}

static void gfar_free_irqs(gfar_port *p, u32 upto_grp) {
    for (u32 g = 0; g < upto_grp; g++) {
        gfar_group *grp = &p->gfargrp[g];
        if (p->caps & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
            free_irq(grp->irq_tx, grp);
            free_irq(grp->irq_rx, grp);
            free_irq(grp->irq_er, grp);
        } else {
            free_irq(grp->irq_tx, grp);
        }
    }
}

static int gfar_request_irqs(gfar_port *p) {
    for (u32 g = 0; g < p->num_grps; g++) {
        gfar_group *grp = &p->gfargrp[g];
        int err;
        unsigned failed = grp->irq_tx;
        if (p->caps & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
            err = request_irq(grp->irq_er, gfar_irq_error, 0, grp->name_er, grp);
            failed = grp->irq_er;
            if (!err) {
                err = request_irq(grp->irq_tx, gfar_irq_tx, 0, grp->name_tx, grp);
                failed = grp->irq_tx;
                if (err)
                    free_irq(grp->irq_er, grp);
            }
            if (!err) {
                err = request_irq(grp->irq_rx, gfar_irq_rx, 0, grp->name_rx, grp);
                failed = grp->irq_rx;
                if (err) {
                    free_irq(grp->irq_er, grp);
                    free_irq(grp->irq_tx, grp);
                }
            }
        } else {
            err = request_irq(grp->irq_tx, gfar_irq_single, 0, grp->name_tx, grp);
        }
        if (err) {
            gfar_msg(p, GFAR_MSG_INTR, KERN_ERR "%s: Can't get IRQ %d\n", p->dev->name, failed);
            gfar_free_irqs(p, g);
            return err;
        }
    }
    return 0;
}

extern "C" void gfar_hw_run(gfar_port *p) {
    gfar_bits(p, GFAR_MACCFG1, 0, 0x5);
    gfar_bits(p, GFAR_DMACTRL, 0, (p->workarounds & GFAR_ERRATA_DMACTRL) ? 0xc1 : 0xc3);
    gfar_bits(p, GFAR_DMACTRL, 0x18, 0);
    for (u32 g = 0; g < p->num_grps; g++) {
        gfar_group *grp = &p->gfargrp[g];
        gfar_grp_write(grp, GFAR_TSTAT, grp->tx_unhalt);
        gfar_grp_write(grp, GFAR_RSTAT, grp->rx_unhalt);
        gfar_grp_write(grp, GFAR_IMASK, IMASK_DEFAULT);
    }
    p->tx_started_at = jiffies;
}

// Waits for both graceful-stop events. A controller that never reports
// them is given a few seconds, then the stop goes on without them.
extern "C" void gfar_hw_quiesce(gfar_port *p) {
    for (u32 g = 0; g < p->num_grps; g++) {
        gfar_grp_write(&p->gfargrp[g], GFAR_IMASK, 0);
        gfar_grp_write(&p->gfargrp[g], GFAR_IEVENT, 0xffffffff);
    }
    if ((gfar_read(p, GFAR_DMACTRL) & 0x18) != 0x18) {
        gfar_bits(p, GFAR_DMACTRL, 0, 0x18);
        u64 second = tb_ticks_per_sec;
        bool done = false;
        for (int tries = 0; tries < GFAR_QUIESCE_TRIES && !done; tries++) {
            u64 start = get_tb();
            while (get_tb() - start < second) {
                if ((gfar_read(p, GFAR_IEVENT) & IEVENT_GRACEFUL) == IEVENT_GRACEFUL) {
                    done = true;
                    break;
                }
                cpu_relax();
            }
            if (!done && (p->workarounds & GFAR_ERRATA_A002) && !(gfar_read(p, GFAR_IEVENT) & IEVENT_GRSC)) {
                u32 v = gfar_read(p, GFAR_RXIDLE);
                if ((v & 0x7f80) == ((v >> 16) & 0x7f80))
                    done = true;
            }
        }
        if (!done)
            printk(KERN_WARNING "%s: graceful stop timed out (ievent=0x%08x)\n", p->dev->name,
                   gfar_read(p, GFAR_IEVENT));
    }
    gfar_bits(p, GFAR_MACCFG1, 0x5, 0);
}

// The graceful stop with local interrupts off and every queue's lock,
// transmit ones first.
extern "C" void gfar_hw_quiesce_locked(gfar_port *p) {
    irq_off_guard g;
    gfar_lock_tx_queues(p);
    gfar_lock_rx_queues(p);
    gfar_hw_quiesce(p);
    gfar_unlock_rx_queues(p);
    gfar_unlock_tx_queues(p);
}

extern "C" int gfar_hw_bringup(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    for (u32 g = 0; g < p->num_grps; g++)
        gfar_grp_write(&p->gfargrp[g], GFAR_IMASK, 0);
    int err = gfar_rings_alloc(dev);
    if (err)
        return err;
    // The controller's ring pointers start at the new rings too: after a
    // rebuild they would still point into the rings just freed.
    for (u32 i = 0; i < p->num_tx_qs; i++) {
        gfar_write(p, GFAR_TBASE0 + 8 * i, gfar_dma(p->tx_queue[i]->base));
        gfar_write(p, GFAR_TBPTR0 + 8 * i, gfar_dma(p->tx_queue[i]->base));
    }
    for (u32 i = 0; i < p->num_rx_qs; i++) {
        gfar_write(p, GFAR_RBASE0 + 8 * i, gfar_dma(p->rx_queue[i]->base));
        gfar_write(p, GFAR_RBPTR0 + 8 * i, gfar_dma(p->rx_queue[i]->base));
    }
    gfar_coalesce_apply(p, 0xff, 0xff);
    u32 rctrl = 0, tctrl = 0;
    if (p->state_bits & GFAR_RX_FILER) {
        rctrl |= 0x1000;
        gfar_write(p, GFAR_RIR0, 0x05397700);
    }
    if (p->state_bits & GFAR_RX_CSUM)
        rctrl |= 0x3c0;
    if (p->state_bits & GFAR_EXT_HASH) {
        static const u8 zero[ETH_ALEN] = {};
        for (int n = 1; n < 16; n++)
            gfar_write_station_addr(p, n, zero);
        rctrl |= 0x402;
    }
    if (p->caps & FSL_GIANFAR_DEV_HAS_TIMER) {
        p->rx_pad = 8;
        rctrl |= 0x80000;
    } else {
        rctrl |= ((u32)p->rx_pad << 16) & 0x1f0000;
    }
    if (p->rx_stamping)
        rctrl |= 0x010000c0;
    if (p->vlgrp) {
        rctrl |= 0x20c0;
        tctrl |= 0x1000;
    }
    if (dev->features & NETIF_F_IP_CSUM)
        tctrl |= 0x6000;
    tctrl |= 0x2;
    gfar_write(p, GFAR_RCTRL, rctrl);
    gfar_write(p, GFAR_TCTRL, tctrl);
    gfar_write(p, GFAR_ATTRELI, (p->rx_stash_size << 16) | p->rx_stash_index);
    gfar_write(p, GFAR_ATTR, (p->rx_stash_size ? 0x4000 : 0) | ((p->state_bits & GFAR_BD_STASH) ? 0x8c0 : 0xc0));
    gfar_write(p, GFAR_FIFO_TX_THR, p->fifo_threshold);
    gfar_write(p, GFAR_FIFO_TX_STARVE, p->fifo_starve);
    gfar_write(p, GFAR_FIFO_TX_STARVE_OFF, p->fifo_starve_off);
    err = gfar_request_irqs(p);
    if (err) {
        gfar_rings_free(p);
        return err;
    }
    gfar_hw_run(p);
    if (p->phydev)
        phy_start(p->phydev);
    gfar_coalesce_apply(p, 0xff, 0xff);
    return 0;
}

// A rebuild of a running port frees the rings a poll walks: no poll runs
// across it.
extern "C" void gfar_rebuild(net_device *dev, void (*change)(gfar_port *port)) {
    gfar_port *p = gfar_priv(dev);
    for (u32 g = 0; g < p->num_grps; g++)
        napi_disable(&p->gfargrp[g].poll);
    gfar_hw_teardown(dev);
    if (change)
        change(p);
    gfar_hw_bringup(dev);
    for (u32 g = 0; g < p->num_grps; g++)
        napi_enable(&p->gfargrp[g].poll);
}

extern "C" void gfar_hw_teardown(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    if (p->phydev)
        phy_stop(p->phydev);
    gfar_hw_quiesce_locked(p);
    gfar_free_irqs(p, p->num_grps);
    p->mib_last[0] = p->mib_last[1] = 0;
    gfar_rings_free(p);
}

extern "C" int gfar_up(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    for (u32 g = 0; g < p->num_grps; g++)
        napi_enable(&p->gfargrp[g].poll);
    skb_queue_head_init(&p->rx_spare);
    for (u32 g = 0; g < p->num_grps; g++) {
        gfar_grp_write(&p->gfargrp[g], GFAR_IEVENT, 0xffffffff);
        gfar_grp_write(&p->gfargrp[g], GFAR_IMASK, 0);
    }
    for (u32 i = 0; i < 8; i++) {
        gfar_write(p, GFAR_IADDR0 + 4 * i, 0);
        gfar_write(p, GFAR_GADDR0 + 4 * i, 0);
    }
    if (p->caps & FSL_GIANFAR_DEV_HAS_RMON) {
        for (u32 off = 0; off < 192; off += 4)
            gfar_write(p, GFAR_MIB + off, 0);
        gfar_write(p, GFAR_CAM1, 0xffffffff);
        gfar_write(p, GFAR_CAM2, 0xffffffff);
    }
    gfar_write(p, GFAR_MRBLR, p->rx_buf_len);
    gfar_write(p, GFAR_MINFLR, 64);
    gfar_write_station_addr(p, 0, dev->hw_addr);
    p->oldlink = 0;
    p->oldspeed = 0;
    p->oldduplex = -1;
    int err = gfar_phy_setup(dev);
    if (err) {
        for (u32 g = 0; g < p->num_grps; g++)
            napi_disable(&p->gfargrp[g].poll);
        return err;
    }
    if (p->workarounds & GFAR_ERRATA_FORCE)
        genphy_setup_forced(p->phydev);
    err = gfar_hw_bringup(dev);
    if (err) {
        phy_disconnect(p->phydev);
        p->phydev = nullptr;
        for (u32 g = 0; g < p->num_grps; g++)
            napi_disable(&p->gfargrp[g].poll);
        return err;
    }
    for (u32 i = 0; i < dev->tx_queue_count; i++)
        netif_tx_start_queue(netdev_get_tx_queue(dev, i));
    return 0;
}

extern "C" int gfar_down(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    for (u32 g = 0; g < p->num_grps; g++)
        napi_disable(&p->gfargrp[g].poll);
    cancel_work_sync(&p->restart_work);
    gfar_hw_teardown(dev);
    if (p->phydev) {
        phy_disconnect(p->phydev);
        p->phydev = nullptr;
    }
    for (u32 i = 0; i < dev->tx_queue_count; i++)
        netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
    return 0;
}

// Transmit.

// A frame that asks for the controller's transmit time stamp, while the
// port gives them.
static inline bool gfar_tx_stamped(const gfar_port *p, skbuff *skb) {
    return p->tx_stamping && (skb_shinfo(skb)->stamp_flags & SKBTX_HW_TSTAMP);
}

// The descriptors a frame took after its first, kept in its control block
// from the transmit to the reclaim: one per fragment, and one more for a
// time-stamped frame's data behind its control block.
static inline u16 &gfar_tx_descs_after(skbuff *skb) { return *(u16 *)skb->control_block; }

static gfar_bd *gfar_next_bd(gfar_tx_ring *txq, gfar_bd *bd) {
    return bd + 1 == txq->base + txq->ring_len ? txq->base : bd + 1;
}

static void gfar_bd_set(gfar_bd *bd, u32 status, u32 len) {
    u32 wrap = bd_status(bd) & TXBD_WRAP;
    __atomic_store_n(&bd->status_len, ((status | wrap) << 16) | len, __ATOMIC_RELAXED);
}

// The controller told of a queue's new work. The store barrier after the
// descriptor's status word has ordered it before this store already, so
// the register is written without the accessor's own barrier.
static inline void gfar_tx_doorbell(u8 *regs, u32 bit) { *(volatile u32 *)(regs + GFAR_TSTAT) = bit; }

// The frame handed to the controller: its first descriptor armed under the
// ring's lock, the buffer recorded, the ring advanced, the controller told.
// The ring's fields are read before the first store, which could otherwise
// be any of them.
static __always_inline void gfar_xmit_post(net_device *dev, gfar_port *p, gfar_tx_ring *txq,
                                           dev_queue *ndq, skbuff *skb, gfar_bd *first, gfar_bd *bd,
                                           u32 lstatus, u32 first_len, u32 nfrags) {
    first->buf = gfar_dma(skb->data);
    u8 *regs = p->gfargrp[0].regs;
    irq_spin_guard g(&txq->txlock);
    u32 fill = txq->fill_slot, len = txq->ring_len, left = txq->free_descs - (nfrags + 1);
    u32 bell = txq->tstat_bit;
    skbuff **skbs = txq->skbs;
    // The ring's last descriptor carries the wrap bit: the next position
    // comes from the word read for the first descriptor's store.
    u32 wrap = bd_status(first) & TXBD_WRAP;
    gfar_bd *next = (bd == first ? wrap : bd_status(bd) & TXBD_WRAP) ? txq->base : bd + 1;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&first->status_len, ((lstatus | wrap) << 16) | first_len, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    skbs[fill] = skb;
    txq->fill_slot = (fill + 1) & (len - 1);
    txq->fill_pos = next;
    txq->free_descs = left;
    ndq->last_xmit_at = jiffies;
    if (!left) {
        netif_tx_stop_queue(ndq);
        dev->stats.tx_fifo_errors++;
    }
    gfar_tx_doorbell(regs, bell);
}

// The fragments' descriptors after bd, the last one ending the frame: the
// wrap bit of each gives the next position, as the ring's last carries it.
static __always_inline gfar_bd *gfar_tx_frags(gfar_tx_ring *txq, gfar_bd *bd,
                                              const skb_shared_area *sh, u32 nfrags) {
    gfar_bd *base = txq->base;
    const page *map = mem_map;
    const page_frag *f = sh->page_frags;
    u32 wrap = bd_status(bd) & TXBD_WRAP;
    for (u32 left = nfrags;; f++) {
        bd = wrap ? base : bd + 1;
        wrap = bd_status(bd) & TXBD_WRAP;
        bd->buf = (u32)(((unsigned long)(f->page - map) << PAGE_SHIFT) + f->page_offset);
        u32 st = --left ? TXBD_READY : TXBD_READY | TXBD_LAST | TXBD_INTERRUPT;
        __atomic_store_n(&bd->status_len, ((st | wrap) << 16) | f->size, __ATOMIC_RELAXED);
        if (!left)
            return bd;
    }
}

// The control block's sum fields (the protocol's flags, the offsets of the
// transport and network headers, the pseudo-header sum the stack left in
// the transport header) written as two words in front of the frame at
// data; the block's VLAN and stamp fields zero.
static __always_inline void gfar_fcb_sum_store(const skbuff *skb, u8 *data) {
    const u8 *l3 = skb->l3_header, *l4 = skb->l4_header;
    bool udp = l3 && l3[9] == 17;
    u16 sum;
    __builtin_memcpy(&sum, l4 + (udp ? 6 : 16), 2);
    u32 w[2] = { (udp ? 0x5bu : 0x53u) << 24 | (u32)(u8)(l4 - l3) << 8 | (u8)(l3 - data),
                 (u32)sum << 16 };
    __builtin_memcpy(data - GFAR_FCB_LEN, w, GFAR_FCB_LEN);
}

// Every frame: the errata's software checksum, a short frame's padding,
// the control block's room and contents, the fragments' descriptors.
static __attribute__((noinline)) int gfar_xmit_full(skbuff *skb, net_device *dev, gfar_port *p,
                                                    gfar_tx_ring *txq, dev_queue *ndq) {
    if ((p->workarounds & GFAR_ERRATA_76) && skb->ip_summed == csum_offload && skb->len > 2500) {
        int err = skb_checksum_help(skb);
        if (err)
            return err;
    }
    // Frames under the minimum go out padded with zeros: the board's port
    // sends them as given, and receivers drop them short. A checksum the
    // port would fill in is made first, over the frame as it was.
    if (unlikely(skb->len < ETH_ZLEN)) {
        u32 pad = ETH_ZLEN - skb->len;
        if ((skb->ip_summed == csum_offload && skb_checksum_help(skb)) || skb_linearize(skb)) {
            dev->stats.tx_dropped++;
            dev_kfree_skb_any(skb);
            return NETDEV_TX_OK;
        }
        // skb_pad frees the packet when it fails.
        if (skb_pad(skb, (int)pad)) {
            dev->stats.tx_dropped++;
            return NETDEV_TX_OK;
        }
        __skb_put(skb, pad);
    }
    bool stamp = gfar_tx_stamped(p, skb);
    bool fcb = skb->ip_summed == csum_offload || (p->vlgrp && skb->vlan_tag) || stamp;
    if (fcb && skb_headroom(skb) < GFAR_FCB_LEN) {
        skbuff *n = skb_realloc_headroom(skb, GFAR_FCB_LEN);
        if (!n) {
            dev->stats.tx_errors++;
            dev_kfree_skb_any(skb);
            return NETDEV_TX_OK;
        }
        dev_kfree_skb_any(skb);
        skb = n;
    }
    u32 nfrags = skb_shinfo(skb)->frag_count;
    // A time-stamped frame's control block has a descriptor of its own.
    if (txq->free_descs < nfrags + 1 + stamp) {
        netif_tx_stop_queue(ndq);
        dev->stats.tx_fifo_errors++;
        return NETDEV_TX_BUSY;
    }
    ndq->tx_bytes += skb->len;
    ndq->tx_packets++;
    gfar_bd *first = txq->fill_pos, *bd = first;
    if (stamp)
        bd = gfar_next_bd(txq, bd);
    gfar_bd *data_bd = bd;
    if (nfrags)
        bd = gfar_tx_frags(txq, bd, skb_shinfo(skb), nfrags);
    u32 lstatus = TXBD_READY | TXBD_CRC | (nfrags ? 0 : TXBD_LAST | TXBD_INTERRUPT);
    if (fcb) {
        u8 *cb = skb_push(skb, GFAR_FCB_LEN);
        lstatus |= TXBD_TOE;
        if (skb->ip_summed == csum_offload)
            gfar_fcb_sum_store(skb, cb + GFAR_FCB_LEN);
        else
            memset(cb, 0, GFAR_FCB_LEN);
        if (p->vlgrp && skb->vlan_tag) {
            cb[0] |= 0x80;
            u16 tci = skb->vlan_tag & ~0x1000;
            cb[6] = tci >> 8;
            cb[7] = tci & 0xff;
        }
        if (stamp) {
            cb[1] = 1;
            skb_shinfo(skb)->stamp_flags |= SKBTX_IN_PROGRESS;
        }
    }
    u32 first_len = skb_headlen(skb);
    if (stamp) {
        // The first descriptor carries the control block alone, the next
        // the rest of the linear part.
        data_bd->buf = gfar_dma(skb->data + GFAR_FCB_LEN);
        gfar_bd_set(data_bd, TXBD_READY | (nfrags ? 0 : TXBD_LAST | TXBD_INTERRUPT),
                    first_len - GFAR_FCB_LEN);
        lstatus = TXBD_READY | TXBD_CRC | TXBD_TOE;
        first_len = GFAR_FCB_LEN;
    }
    gfar_tx_descs_after(skb) = (u16)(nfrags + stamp);
    gfar_xmit_post(dev, p, txq, ndq, skb, first, bd, lstatus, first_len, nfrags + stamp);
    return NETDEV_TX_OK;
}

// The control block for the sum alone, in front of the frame, with its
// data and length moved over it.
static __always_inline void gfar_tx_fcb_sum(skbuff *skb, u8 *data, u32 len) {
    gfar_fcb_sum_store(skb, data);
    skb->data = data - GFAR_FCB_LEN;
    skb->len = len + GFAR_FCB_LEN;
}

// A linear frame of at least 60 bytes, without a control block or with one
// for the sum alone, takes one descriptor and makes no call. So does a
// frame with page fragments on a port without a VLAN group or stamping,
// at least 60 bytes long, with room in the ring and, for a sum the port
// fills in, in the headroom and without the errata's software sum: its
// descriptors are made in line. The rest go the full way.
extern "C" int gfar_xmit(skbuff *skb, net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    gfar_tx_ring *txq = p->tx_queue[skb->tx_queue_index < p->num_tx_qs ? skb->tx_queue_index : 0];
    dev_queue *ndq = txq->ndq;
    u32 len = skb->len;
    // Fragments, a VLAN group or stamping on the port: one test, and the
    // other ways look at the frame's fragments, tag and stamp request.
    const skb_shared_area *sh = skb_shinfo(skb);
    u32 nfrags = sh->frag_count;
    u32 port_other = (u32)(unsigned long)p->vlgrp | p->tx_stamping;
    u32 other = nfrags | port_other;
    if (unlikely(len < ETH_ZLEN || skb->ip_summed == csum_offload || other || !txq->free_descs)) {
        // The port fills in the sum, when the headroom holds its control
        // block and the errata's software sum does not apply; the rest,
        // short frames, a VLAN group or stamping on the port and a ring
        // without room for every descriptor, go the full way.
        u8 *data = skb->data;
        const bool sum = skb->ip_summed == csum_offload;
        if (len < ETH_ZLEN || port_other || txq->free_descs <= nfrags ||
            (sum && (data - skb->head < GFAR_FCB_LEN || ((p->workarounds & GFAR_ERRATA_76) && len > 2500))))
            return gfar_xmit_full(skb, dev, p, txq, ndq);
        gfar_bd *first = txq->fill_pos;
        if (!nfrags) {
            // Linear: here for its sum alone.
            gfar_tx_fcb_sum(skb, data, len);
            u32 head = skb_headlen(skb);
            ndq->tx_bytes += len;
            ndq->tx_packets++;
            gfar_tx_descs_after(skb) = 0;
            gfar_xmit_post(dev, p, txq, ndq, skb, first, first,
                           TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT | TXBD_TOE, head, 0);
            return NETDEV_TX_OK;
        }
        u32 lstatus = TXBD_READY | TXBD_CRC;
        if (sum) {
            gfar_tx_fcb_sum(skb, data, len);
            lstatus |= TXBD_TOE;
        }
        u32 head = skb_headlen(skb);
        ndq->tx_bytes += len;
        ndq->tx_packets++;
        gfar_tx_descs_after(skb) = (u16)nfrags;
        gfar_bd *bd = gfar_tx_frags(txq, first, sh, nfrags);
        gfar_xmit_post(dev, p, txq, ndq, skb, first, bd, lstatus, head, nfrags);
        return NETDEV_TX_OK;
    }
    // Read before the counts' stores, which could otherwise be to them.
    gfar_bd *first = txq->fill_pos;
    u32 head = skb_headlen(skb);
    ndq->tx_bytes += len;
    ndq->tx_packets++;
    gfar_tx_descs_after(skb) = 0;
    gfar_xmit_post(dev, p, txq, ndq, skb, first, first, TXBD_READY | TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT,
                   head, 0);
    return NETDEV_TX_OK;
}

// The controller leaves the stamp, in nanoseconds, 16 bytes past the
// frame's 8-byte-aligned start; the control block comes off before the
// sender sees the frame.
static __attribute__((noinline)) void gfar_tx_stamp_deliver(skbuff *skb) {
    u64 ns;
    memcpy(&ns, (u8 *)ALIGN((unsigned long)skb->data, 8) + 16, sizeof(ns));
    ktime stamps[2] = { ns_to_ktime((s64)ns), ns_to_ktime(0) };
    __skb_pull(skb, GFAR_FCB_LEN);
    skb_tstamp_tx(skb, stamps);
    skb_shinfo(skb)->stamp_flags &= ~SKBTX_IN_PROGRESS;
}

// The descriptors of a frame that took several: null while its last, found
// by its index in the ring of a power of two, is still the controller's;
// else its stamp delivered, all of them cleared but their wrap bits, and
// the descriptor after them.
static __always_inline gfar_bd *gfar_tx_reclaim_descs(gfar_tx_ring *txq, skbuff *skb, gfar_bd *bd,
                                                      u32 nfrags) {
    gfar_bd *base = txq->base;
    gfar_bd *last = base + (((u32)(bd - base) + nfrags) & (txq->ring_len - 1));
    u32 w = __atomic_load_n(&last->status_len, __ATOMIC_RELAXED);
    if ((w & ((u32)TXBD_READY << 16)) && (w & 0xffff))
        return nullptr;
    if (unlikely(nfrags != skb_shinfo(skb)->frag_count))
        gfar_tx_stamp_deliver(skb);
    gfar_bd *d = bd;
    for (u32 i = 0; i <= nfrags; i++) {
        u32 wrap = __atomic_load_n(&d->status_len, __ATOMIC_RELAXED) & ((u32)TXBD_WRAP << 16);
        __atomic_store_n(&d->status_len, wrap, __ATOMIC_RELAXED);
        d = wrap ? base : d + 1;
    }
    return d;
}

extern "C" int gfar_tx_reclaim(gfar_tx_ring *txq) {
    net_device *dev = txq->dev;
    gfar_port *p = gfar_priv(dev);
    int done = 0;
    // The ring's base, its buffers and the receive ring's length stay
    // while the poll runs; the position and slot are this walk's own.
    gfar_bd *base = txq->base;
    skbuff **skbs = txq->skbs;
    u32 mask = txq->ring_len - 1, slot = txq->reap_slot;
    u32 spare_max = txq->spare_ring->ring_len;
    gfar_bd *bd = txq->reap_pos;
    // The frame's descriptors, when the controller is done with them:
    // cleared, the position moved past them, their count; else 0.
    auto take = [&](skbuff *skb) -> u32 {
        u32 nfrags = gfar_tx_descs_after(skb);
        if (likely(!nfrags)) {
            // One descriptor, no stamp: its word read once, its wrap bit
            // kept and telling the next position.
            u32 w = __atomic_load_n(&bd->status_len, __ATOMIC_RELAXED);
            if ((w & ((u32)TXBD_READY << 16)) && (w & 0xffff))
                return 0;
            u32 wrap = w & ((u32)TXBD_WRAP << 16);
            __atomic_store_n(&bd->status_len, wrap, __ATOMIC_RELAXED);
            bd = wrap ? base : bd + 1;
            return 1;
        }
        gfar_bd *next = gfar_tx_reclaim_descs(txq, skb, bd, nfrags);
        if (!next)
            return 0;
        bd = next;
        return nfrags + 1;
    };
    skbuff *skb = skbs[slot];
    u32 descs = skb ? take(skb) : 0;
    if (descs) {
        u32 given = descs;
        for (;;) {
            // A buffer held elsewhere, too small for the receive ring or
            // half of a clone pair is refused here, without the check's
            // call: the size before the pair state, which a sent
            // segment's small header area fails first.
            if (skb_queue_len(&p->rx_spare) < spare_max && !skb_shared(skb) &&
                skb->end - skb->head >= (long)SKB_DATA_ALIGN(p->rx_buf_len + GFAR_RXB_ALIGN + NET_SKB_PAD) &&
                skb->clone_pair_state == pair_none &&
                skb_recycle_check(skb, p->rx_buf_len + GFAR_RXB_ALIGN)) {
                skb_reserve(skb, (int)(-(unsigned long)skb->data & (GFAR_RXB_ALIGN - 1)));
                skb_queue_head(&p->rx_spare, skb);
            } else if (!skb_shared(skb) || atomic_dec_and_test(&skb->refs)) {
                // kfree_skb in line: the poll runs with interrupts on, so
                // the last reference's buffer goes at once, and another
                // holder's reference is only dropped.
                __kfree_skb(skb);
            }
            skbs[slot] = nullptr;
            slot = (slot + 1) & mask;
            txq->reap_slot = slot;
            done++;
            skb = skbs[slot];
            if (!skb || !(descs = take(skb)))
                break;
            given += descs;
        }
        // The walk's descriptors given back at once under the ring's lock,
        // before the queue's wake test reads the count.
        irq_spin_guard g(&txq->txlock);
        txq->free_descs += given;
    }
    dev_queue *ndq = txq->ndq;
    if (netif_tx_queue_stopped(ndq) && txq->free_descs)
        netif_tx_wake_queue(ndq);
    txq->reap_pos = bd;
    return done;
}

// Receive.

static void gfar_rx_count_errors(gfar_port *p, u32 st) {
    net_device_stats *s = &p->dev->stats;
    if (st & RXBD_TRUNCATED) {
        s->rx_length_errors++;
        p->extra_stats[GFAR_RX_TRUNC]++;
        return;
    }
    if (st & (RXBD_LARGE | RXBD_SHORT)) {
        s->rx_length_errors++;
        p->extra_stats[(st & RXBD_LARGE) ? GFAR_RX_LARGE : GFAR_RX_SHORT]++;
    }
    if (st & RXBD_NONOCTET) {
        s->rx_frame_errors++;
        p->extra_stats[GFAR_RX_NONOCTET]++;
    }
    if (st & RXBD_CRCERR) {
        s->rx_crc_errors++;
        p->extra_stats[GFAR_RX_CRCERR]++;
    }
    if (st & RXBD_OVERRUN) {
        s->rx_crc_errors++;
        p->extra_stats[GFAR_RX_OVERRUN]++;
    }
}

// The shortest frame a good descriptor may carry: an Ethernet header and
// the CRC. Anything shorter is counted short, not handed on.
#define GFAR_MIN_GOOD_LEN (ETH_HLEN + 4)

// The control block, the time stamp and the pad taken off the front in
// one move, the queue mapping and the checksum state set, on a port that
// has any of them. The buffer is the ring's own, all in its head, and len
// (the frame less its CRC) is at least ETH_HLEN: the control block comes
// off untested, the stamp and the pad after their length tests. fcb: the
// port puts the control block in front (a VLAN group, the receive sum or
// the timer).
static __always_inline void gfar_rx_strip(gfar_port *p, u32 state, bool fcb, gfar_rx_ring *rxq, skbuff *skb,
                                          u32 len) {
    static_assert(GFAR_MIN_GOOD_LEN - 4 >= GFAR_FCB_LEN);
    u8 *data = skb->data;
    u32 off = 0, queue = rxq->index;
    u8 fcb_flags_hi = 0;
    if (fcb) {
        fcb_flags_hi = data[0];
        queue = data[2];
        off = GFAR_FCB_LEN;
    }
    skb->tx_queue_index = (u16)(queue + 1);
    if (unlikely(p->rx_stamping) && len - off >= 8)
        off += 8;
    if (u32 pad = p->rx_pad; pad && len - off >= pad)
        off += pad;
    skb->data = data + off;
    skb->len = len - off;
    // The flags' 0x0f00 bits are their first byte's low four.
    if (state & GFAR_RX_CSUM)
        skb->ip_summed = (fcb_flags_hi & 0x0f) == 0x0c ? csum_verified : csum_none;
}

// A good frame of GFAR_MIN_GOOD_LEN to rx_buf_len bytes: every ring
// buffer has room for rx_buf_len, so the length goes on unchecked.
static __always_inline void gfar_rx_deliver(gfar_port *p, gfar_rx_ring *rxq, skbuff *skb, u32 len) {
    rxq->rx_packets++;
    __skb_put(skb, len - 4);
    rxq->rx_bytes += len - 4;
    // The port's state read once for the tests here and in the strip. The
    // receive sum, which a port usually has, tested first and alone; the
    // other tests gathered in pairs for a branch each.
    const u32 state = p->state_bits;
    bool fcb = (state & GFAR_RX_CSUM) ||
               ((uintptr_t)p->vlgrp | (p->caps & FSL_GIANFAR_DEV_HAS_TIMER)) != 0;
    if (fcb || unlikely((p->rx_stamping | p->rx_pad) != 0))
        gfar_rx_strip(p, state, fcb, rxq, skb, len - 4);
    else
        skb->tx_queue_index = rxq->index + 1;
    skb->protocol = eth_type_trans(skb, rxq->dev);
    // The receive core answers 1 for a frame it dropped.
    if (netif_receive_skb(skb) == 1)
        p->extra_stats[GFAR_KERNEL_DROP]++;
}

// A descriptor that does not hand on a good frame: a missing buffer, no
// replacement, a frame's first descriptors or an error. Answers the
// buffer the slot keeps.
static __attribute__((noinline)) skbuff *gfar_rx_refuse(gfar_port *p, gfar_rx_ring *rxq, skbuff *skb,
                                                       skbuff *fresh, u32 word) {
    u32 st = word >> 16, len = word & 0xffff;
    if (len > p->rx_buf_len && !(st & RXBD_ERR))
        st |= RXBD_LARGE;
    if ((st & RXBD_LAST) && !(st & RXBD_ERR) && len < GFAR_MIN_GOOD_LEN)
        st |= RXBD_SHORT;
    if (fresh && !skb) {
        printk(KERN_WARNING "%s: Missing skb!\n", rxq->dev->name);
        rxq->rx_dropped++;
        p->extra_stats[GFAR_RX_SKBMISSING]++;
        return fresh;
    }
    // A frame's status is its last descriptor's: the others of a frame
    // spread over several are dropped uncounted.
    if (st & RXBD_LAST)
        gfar_rx_count_errors(p, st);
    if (!fresh)
        return skb;
    skb_queue_head(&p->rx_spare, skb);
    return fresh;
}

extern "C" int gfar_rx_harvest(gfar_rx_ring *rxq, int limit) {
    gfar_port *p = gfar_priv(rxq->dev);
    int good = 0;
    // The ring's shape and the buffer length held apart: the stores of the
    // delivery would otherwise have them loaded again for every frame. A
    // rebuild, the only change to either, runs with no poll.
    gfar_bd *bd = rxq->next_pos, *base = rxq->base, *end = base + rxq->ring_len;
    skbuff **skbs = rxq->skbs;
    u32 slot = rxq->next_slot, mask = rxq->ring_len - 1;
    u32 span = p->rx_buf_len - GFAR_MIN_GOOD_LEN;
    while (limit > 0 && !(bd_status(bd) & RXBD_EMPTY)) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        limit--;
        skbuff *fresh = gfar_rx_buffer_alloc(p);
        skbuff *skb = skbs[slot];
        u32 word = __atomic_load_n(&bd->status_len, __ATOMIC_RELAXED);
        u32 len = word & 0xffff;
        // Good: a replacement and a buffer, the last descriptor without an
        // error, a length from the shortest to rx_buf_len.
        if (likely(fresh && skb && (word & ((u32)(RXBD_LAST | RXBD_ERR) << 16)) == (u32)RXBD_LAST << 16 &&
                   len - GFAR_MIN_GOOD_LEN <= span)) {
            gfar_rx_deliver(p, rxq, skb, len);
            good++;
        } else {
            fresh = gfar_rx_refuse(p, rxq, skb, fresh, word);
        }
        skbs[slot] = fresh;
        gfar_rx_desc_arm(bd, fresh, bd + 1 == end);
        bd = bd + 1 == end ? base : bd + 1;
        slot = (slot + 1) & mask;
    }
    rxq->next_pos = bd;
    rxq->next_slot = slot;
    return good;
}

extern "C" int gfar_rx_poll(napi *n, int budget) {
    gfar_group *grp = container_of(n, gfar_group, poll);
    gfar_port *p = grp->port;
    gfar_grp_write(grp, GFAR_IEVENT, IEVENT_RTX_MASK);
    int received = 0, reclaimed = 0;
    u32 left = grp->num_rx_qs;
    if (likely(left == 1 && p->num_rx_qs == 1 && (grp->rx_map & 1) && budget > 0)) {
        // The one queue takes the whole budget in one pass, as the shares
        // below would give it.
        if (p->num_tx_qs)
            reclaimed = gfar_tx_reclaim(p->tx_queue[0]);
        received = gfar_rx_harvest(p->rx_queue[0], budget);
    } else {
        u32 served = 0;
        int leftover = budget;
        while (left && leftover > 0) {
            int share = leftover / (int)left;
            if (!share)
                share = leftover;
            leftover = 0;
            for (u32 q = 0; q < p->num_rx_qs; q++) {
                if (!(grp->rx_map & (1u << q)) || (served & (1u << q)))
                    continue;
                if (q < p->num_tx_qs)
                    reclaimed += gfar_tx_reclaim(p->tx_queue[q]);
                int got = gfar_rx_harvest(p->rx_queue[q], share);
                received += got;
                if (got < share) {
                    served |= 1u << q;
                    left--;
                    leftover += share - got;
                }
            }
            if (received >= budget)
                break;
        }
    }
    if (reclaimed)
        return budget;
    if (received < budget) {
        napi_complete(n);
        gfar_grp_write(grp, GFAR_RSTAT, grp->rx_unhalt);
        gfar_grp_write(grp, GFAR_IMASK, IMASK_DEFAULT);
        gfar_coalesce_apply(p, grp->rx_map, grp->tx_map);
    }
    return received;
}

// Interrupts.

static void gfar_sched_poll(gfar_group *grp) {
    irq_spin_guard g(&grp->grplock);
    if (napi_schedule_prep(&grp->poll)) {
        gfar_grp_write(grp, GFAR_IMASK, IMASK_RTX_DISABLED);
        __napi_schedule(&grp->poll);
    } else {
        gfar_grp_write(grp, GFAR_IEVENT, IEVENT_RTX_MASK);
    }
}

extern "C" irqreturn_t gfar_irq_rx(int irq, void *grp) {
    gfar_sched_poll((gfar_group *)grp);
    return IRQ_CLAIMED;
}

extern "C" irqreturn_t gfar_irq_tx(int irq, void *grp) {
    gfar_sched_poll((gfar_group *)grp);
    return IRQ_CLAIMED;
}

extern "C" irqreturn_t gfar_irq_single(int irq, void *cookie) {
    gfar_group *grp = (gfar_group *)cookie;
    u32 ev = gfar_grp_read(grp, GFAR_IEVENT);
    if (ev & IEVENT_RX_MASK)
        gfar_sched_poll(grp);
    if (ev & IEVENT_TX_MASK)
        gfar_sched_poll(grp);
    if (ev & IEVENT_ERR_MASK)
        gfar_irq_error(irq, grp);
    return IRQ_CLAIMED;
}

extern "C" irqreturn_t gfar_irq_error(int irq, void *cookie) {
    gfar_group *grp = (gfar_group *)cookie;
    gfar_port *p = grp->port;
    net_device *dev = p->dev;
    u32 ev = gfar_grp_read(grp, GFAR_IEVENT);
    u32 err = ev & IEVENT_ERR_MASK;
    gfar_grp_write(grp, GFAR_IEVENT, err);
    if (p->caps & FSL_GIANFAR_DEV_HAS_MAGIC_PACKET)
        err &= ~IEVENT_MAG;
    if (p->msg_mask & (GFAR_MSG_RX_ERR | GFAR_MSG_TX_ERR))
        printk(KERN_DEBUG "%s: error interrupt (ievent=0x%08x imask=0x%08x)\n", dev->name, err,
               gfar_grp_read(grp, GFAR_IMASK));
    if (err & IEVENT_TXE) {
        dev->stats.tx_errors++;
        if (err & IEVENT_LC)
            dev->stats.tx_window_errors++;
        if (err & IEVENT_CRL)
            dev->stats.tx_aborted_errors++;
        if (err & IEVENT_XFUN) {
            gfar_msg(p, GFAR_MSG_TX_ERR, KERN_DEBUG "%s: TX FIFO underrun, packet dropped.\n", dev->name);
            dev->stats.tx_dropped++;
            p->extra_stats[GFAR_TX_UNDERRUN]++;
            if ((p->workarounds & GFAR_ERRATA_UNDERRUN_RESET) && (err & IEVENT_DPE)) {
                gfar_write(p, GFAR_MACCFG1, 0x80000000);
                udelay(10);
                gfar_bits(p, GFAR_MACCFG1, 0x80000001, 0);
                udelay(10);
                gfar_bits(p, GFAR_MACCFG1, 0, 0x1);
            }
            irq_off_guard g;
            gfar_lock_tx_queues(p);
            gfar_grp_write(grp, GFAR_TSTAT, grp->tx_unhalt);
            gfar_unlock_tx_queues(p);
        }
        gfar_msg(p, GFAR_MSG_TX_ERR, KERN_DEBUG "%s: Transmit Error\n", dev->name);
    }
    if (err & IEVENT_BSY) {
        dev->stats.rx_errors++;
        p->extra_stats[GFAR_RX_BSY]++;
        gfar_sched_poll(grp);
        gfar_msg(p, GFAR_MSG_RX_ERR, KERN_DEBUG "%s: busy error (rstat: %x)\n", dev->name,
                 gfar_grp_read(grp, GFAR_RSTAT));
    }
    if (err & IEVENT_BABR) {
        dev->stats.rx_errors++;
        p->extra_stats[GFAR_RX_BABR]++;
        gfar_msg(p, GFAR_MSG_RX_ERR, KERN_DEBUG "%s: babbling RX error\n", dev->name);
    }
    if (err & IEVENT_EBERR) {
        p->extra_stats[GFAR_EBERR]++;
        gfar_msg(p, GFAR_MSG_RX_ERR, KERN_DEBUG "%s: bus error\n", dev->name);
    }
    if ((err & IEVENT_RXC) && (p->msg_mask & GFAR_MSG_RX_STATUS))
        printk(KERN_DEBUG "%s: control frame\n", dev->name);
    if (err & IEVENT_BABT) {
        p->extra_stats[GFAR_TX_BABT]++;
        gfar_msg(p, GFAR_MSG_TX_ERR, KERN_DEBUG "%s: babbling TX error\n", dev->name);
    }
    return IRQ_CLAIMED;
}

extern "C" net_device_stats *gfar_collect_stats(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    u64 rxp = 0, rxb = 0;
    u32 rxd = 0;
    for (u32 i = 0; i < p->num_rx_qs; i++) {
        rxp += p->rx_queue[i]->rx_packets;
        rxb += p->rx_queue[i]->rx_bytes;
        rxd += p->rx_queue[i]->rx_dropped;
    }
    dev->stats.rx_packets = rxp;
    dev->stats.rx_bytes = rxb;
    dev->stats.rx_dropped = rxd;
    u64 txp = 0, txb = 0;
    for (u32 i = 0; i < dev->tx_queue_count; i++) {
        txp += netdev_get_tx_queue(dev, i)->tx_packets;
        txb += netdev_get_tx_queue(dev, i)->tx_bytes;
    }
    dev->stats.tx_packets = txp;
    dev->stats.tx_bytes = txb;
    return &dev->stats;
}

extern "C" void gfar_tx_stall(net_device *dev) {
    dev->stats.tx_errors++;
    schedule_work(&gfar_priv(dev)->restart_work);
}

extern "C" void gfar_restart_work(work_item *work) {
    gfar_port *p = container_of(work, gfar_port, restart_work);
    net_device *dev = p->dev;
    if (netif_running(dev)) {
        for (u32 i = 0; i < dev->tx_queue_count; i++)
            netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
        gfar_rebuild(dev, nullptr);
        for (u32 i = 0; i < dev->tx_queue_count; i++)
            netif_tx_start_queue(netdev_get_tx_queue(dev, i));
    }
    for (u32 i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *q = netdev_get_tx_queue(dev, i);
        if (!netif_tx_queue_stopped(q))
            __netif_schedule(q->qdisc);
    }
}
