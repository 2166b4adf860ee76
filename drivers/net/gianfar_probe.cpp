// The eTSEC controllers of the device tree as Ethernet devices: properties,
// interrupt groups and their queue steering, capabilities by model, errata
// by processor and system version, the MAC reset and registration; and the
// legacy probe pass over eth0 to eth7.
#include <asm/irq.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <xumel/bitrev.h>
#include <xumel/byteorder.h>
#include <xumel/delay.h>
#include <xumel/init.h>
#include <xumel/of_net.h>
#include <xumel/of_platform.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "gianfar_internal.h"

// Turns a device tree node into a registered Ethernet device. gfar_port_probe maps a register
// window for each interrupt group, allocates the rings, works out capabilities and errata, resets
// the MAC, steers queues to groups and then registers the device. gfar_errata_for decides the
// errata from two version numbers alone and is reached through a replaceable pointer. Failures
// unwind through two labels that fall into each other, and gfar_port_remove takes down a completed
// probe.
extern "C" u32 gfar_errata_for(u32 pvr, u32 svr) {
    u32 w = 0;
    u32 fam = svr >> 16;
    // The mask 0xfff6 ignores bits 0 and 3, so families 0x80b0, 0x80b1, 0x80b8 and 0x80b9 match.
    // With SVR 0x80b00020 the low half 0x20 exceeds 0x1f and w becomes 7; with 0x80b00010 it stays
    // 6.
    if (pvr == 0x80850010 && (fam & 0xfff6) == 0x80b0) {
        w |= GFAR_ERRATA_76 | GFAR_ERRATA_A002;
        if ((svr & 0xffff) > 0x1f)
            w |= GFAR_ERRATA_74;
    }
    if (pvr == 0x80861010 && (fam & 0xfff0) == 0x80c0)
        w |= GFAR_ERRATA_74 | GFAR_ERRATA_76 | GFAR_ERRATA_A002;
    // Matches any PVR whose upper half is 0x8021. Mask 0xfff7 drops bit 3 of the family, so 0x8039
    // and 0x803a pass too. The next-to-last SVR digit must be 0 to 2, and the last one selects the
    // set.
    if ((pvr & 0xffff0000) == 0x80210000 && ((fam & 0xfff7) == 0x8031 || (fam & 0xfff7) == 0x8032) &&
        ((svr >> 4) & 0xf) <= 2) {
        // 0x3f8 is every bit from GFAR_ERRATA_FORCE to GFAR_ERRATA_NO_TX_FLOW; 0x330 keeps
        // NO_OFFLOAD, DMACTRL, RX_HOLD and NO_TX_FLOW. A last digit above 1 adds nothing.
        if ((svr & 0xf) == 0)
            w |= 0x3f8;
        else if ((svr & 0xf) == 1)
            w |= 0x330;
    }
    return w;
}

// First cell of a property, converted from the tree's big-endian order. A missing property or one
// shorter than four bytes gives def.
static u32 gfar_prop_u32(of_node *np, const char *name, u32 def) {
    int len;
    const u32 *v = (const u32 *)of_get_property(np, name, &len);
    return v && len >= 4 ? be32_to_cpu(*v) : def;
}

// Fills the slot at num_grps and counts it only on success. gfar_unmap_groups therefore never sees
// a failed group, which is why this function must undo its own mapping before it returns an error.
static int gfar_read_group(of_node *np, gfar_port *p, const char *model) {
    gfar_group *g = &p->gfargrp[p->num_grps];
    g->regs = (u8 *)of_iomap(np, 0);
    if (!g->regs)
        return -ENOMEM;
    g->irq_tx = irq_of_parse_and_map(np, 0);
    // strcasecmp is nonzero for a difference, so any named model but FEC needs three interrupts. A
    // mapping result of 0 means no interrupt.
    if (model && strcasecmp(model, "FEC")) {
        g->irq_rx = irq_of_parse_and_map(np, 1);
        g->irq_er = irq_of_parse_and_map(np, 2);
        if (!g->irq_tx || !g->irq_rx || !g->irq_er) {
            iounmap(g->regs);
            g->regs = nullptr;
            return -EINVAL;
        }
    }
    g->port = p;
    spin_lock_init(&g->grplock);
    if (p->multi_group) {
        // num_grps is still this group's own index. The defaults interleave the queues: with queue
        // 0 at bit 7, 0xaa for group 0 is queues 0, 2, 4 and 6, and 0x55 for group 1 is queues 1,
        // 3, 5 and 7.
        g->rx_map = gfar_prop_u32(np, "fsl,rx-bit-map", 0xaa >> p->num_grps);
        g->tx_map = gfar_prop_u32(np, "fsl,tx-bit-map", 0xaa >> p->num_grps);
    } else {
        g->rx_map = g->tx_map = 0xff;
    }
    p->num_grps++;
    return 0;
}

// Works on a half-filled port too: unfilled slots are null, which kfree accepts.
static void gfar_free_queues(gfar_port *p) {
    for (u32 i = 0; i < MAX_TX_QS; i++) {
        kfree(p->tx_queue[i]);
        p->tx_queue[i] = nullptr;
    }
    for (u32 i = 0; i < MAX_RX_QS; i++) {
        kfree(p->rx_queue[i]);
        p->rx_queue[i] = nullptr;
    }
}

static void gfar_unmap_groups(gfar_port *p) {
    for (u32 g = 0; g < p->num_grps; g++) {
        if (p->gfargrp[g].regs)
            iounmap(p->gfargrp[g].regs);
        p->gfargrp[g].regs = nullptr;
    }
}

static const netdev_operations gfar_netdev_ops = {
    .open = gfar_up,
    .stop = gfar_down,
    .start_xmit = gfar_xmit,
    .set_multicast_list = gfar_set_rx_filter,
    .set_mac_address = gfar_set_hwaddr,
    .validate_addr = eth_validate_addr,
    .do_ioctl = gfar_dev_ioctl,
    .change_mtu = gfar_new_mtu,
    .tx_timeout = gfar_tx_stall,
    .get_stats = gfar_collect_stats,
    .vlan_rx_register = gfar_vlan_attach,
};

// Builds names such as eth0_g1_rx. The group is a single digit, enough for MAXGROUPS, and snprintf
// cuts a long name to fit the array.
static void gfar_irq_name(char *dst, const char *dev, int grp, const char *kind) {
    snprintf(dst, GFAR_IRQ_NAME, "%s_g%c_%s", dev, '0' + grp, kind);
}

static u32 gfar_errata_of_this_cpu(void) { return gfar_errata_for(mfspr(SPRN_PVR), mfspr(SPRN_SVR)); }

// The processor's versions, replaceable by the suites.
u32 (*gfar_errata_source)(void) = gfar_errata_of_this_cpu;

static int gfar_port_probe(of_device *ofdev, const of_match_entry *match) {
    of_node *np = ofdev->dev.of_node;
    if (!np || !of_device_is_available(np))
        return -ENODEV;
    u32 ntx = gfar_prop_u32(np, "fsl,num_tx_queues", 1), nrx = gfar_prop_u32(np, "fsl,num_rx_queues", 1);
    if (ntx > MAX_TX_QS) {
        printk(KERN_ERR "num_tx_qs(=%d) greater than MAX_TX_QS(=%d)\n", ntx, MAX_TX_QS);
        printk(KERN_ERR "Cannot do alloc_etherdev, aborting\n");
        return -EINVAL;
    }
    if (nrx > MAX_RX_QS) {
        printk(KERN_ERR "num_rx_qs(=%d) greater than MAX_RX_QS(=%d)\n", nrx, MAX_RX_QS);
        printk(KERN_ERR "Cannot do alloc_etherdev, aborting\n");
        return -EINVAL;
    }
    // The private area comes zeroed, and the code below relies on it: num_grps counts up from 0
    // and unfilled queue slots are null.
    net_device *dev = alloc_etherdev_mq(sizeof(gfar_port), ntx);
    if (!dev)
        return -ENOMEM;
    gfar_port *p = gfar_priv(dev);
    p->dev = dev;
    p->ofdev = &ofdev->dev;
    p->num_tx_qs = ntx;
    p->num_rx_qs = nrx;
    const char *model = (const char *)of_get_property(np, "model", nullptr);
    int err = 0;
    if (of_device_is_compatible(np, "fsl,etsec2")) {
        p->multi_group = 1;
        of_node *child;
        // Each child node is one group; children past MAXGROUPS are ignored without an error. The
        // iterator holds a reference on the current child, so leaving the loop early must drop it.
        for_each_child_of_node(np, child) {
            if (p->num_grps >= MAXGROUPS) {
                of_node_put(child);
                break;
            }
            err = gfar_read_group(child, p, model);
            if (err) {
                of_node_put(child);
                break;
            }
        }
        if (!err && !p->num_grps)
            err = -EINVAL;
    } else {
        err = gfar_read_group(np, p, model);
    }
    if (err)
        goto fail_groups;
    // A node with no controller behind it reads as nothing at all.
    if (gfar_read(p, GFAR_TSEC_ID) == 0 || gfar_read(p, GFAR_TSEC_ID) == 0xffffffff) {
        printk(KERN_ERR "%s %s: no controller answers at the node's address\n", gfar_driver_name,
               dev_name(&ofdev->dev));
        err = -ENODEV;
        goto fail_groups;
    }
    for (u32 i = 0; i < ntx; i++) {
        gfar_tx_ring *q = (gfar_tx_ring *)kzalloc(sizeof(*q), GFP_KERNEL);
        if (!q) {
            err = -ENOMEM;
            goto fail_queues;
        }
        q->index = i;
        q->dev = dev;
        spin_lock_init(&q->txlock);
        p->tx_queue[i] = q;
    }
    for (u32 i = 0; i < nrx; i++) {
        gfar_rx_ring *q = (gfar_rx_ring *)kzalloc(sizeof(*q), GFP_KERNEL);
        if (!q) {
            err = -ENOMEM;
            goto fail_queues;
        }
        q->index = i;
        q->dev = dev;
        spin_lock_init(&q->rxlock);
        p->rx_queue[i] = q;
    }
    // A second pass, because binding links a transmit ring to a receive ring and both arrays must
    // be complete.
    for (u32 i = 0; i < ntx; i++)
        gfar_tx_ring_bind(p, p->tx_queue[i]);
    if (of_get_property(np, "bd-stash", nullptr)) {
        p->caps |= FSL_GIANFAR_DEV_HAS_BD_STASHING;
        p->state_bits |= GFAR_BD_STASH;
    }
    {
        const void *len = of_get_property(np, "rx-stash-len", nullptr);
        const void *idx = of_get_property(np, "rx-stash-idx", nullptr);
        p->rx_stash_size = gfar_prop_u32(np, "rx-stash-len", 0);
        p->rx_stash_index = gfar_prop_u32(np, "rx-stash-idx", 0);
        if (len || idx)
            p->caps |= FSL_GIANFAR_DEV_HAS_BUF_STASHING;
    }
    if (const u8 *mac = (const u8 *)of_get_mac_address(np))
        memcpy(dev->hw_addr, mac, ETH_ALEN);
    // 0x0f is the gigabit, coalescing, RMON and multi-interrupt bits; 0x9ff is every flag up to
    // magic packet, plus the timer.
    if (model && !strcasecmp(model, "TSEC"))
        p->caps = 0x0f;
    if (model && !strcasecmp(model, "eTSEC"))
        p->caps = 0x9ff;
    {
        const char *ctype = (const char *)of_get_property(np, "phy-connection-type", nullptr);
        p->rgmii_id = ctype && !strcmp(ctype, "rgmii-id");
        p->interface = p->rgmii_id ? PHY_INTERFACE_MODE_RGMII_ID : 0;
    }
    if (of_get_property(np, "fsl,magic-packet", nullptr))
        p->caps |= FSL_GIANFAR_DEV_HAS_MAGIC_PACKET;
    p->phy_node = of_parse_phandle(np, "phy-handle", 0);
    p->tbi_node = of_parse_phandle(np, "tbi-handle", 0);
    spin_lock_init(&p->bflock);
    INIT_WORK(&p->restart_work, gfar_restart_work);
    skb_queue_head_init(&p->rx_spare);
    dev_set_drvdata(&ofdev->dev, p);
    p->workarounds = gfar_errata_source();
    if (p->workarounds) {
        printk(KERN_INFO "%s %s: enabled errata workarounds, flags: 0x%x\n", gfar_driver_name,
               dev_name(&ofdev->dev), p->workarounds);
        // Cleared before caps are turned into device features below, so the stack is not offered
        // checksum or VLAN offload on such a processor.
        if (p->workarounds & GFAR_ERRATA_NO_OFFLOAD)
            p->caps &= ~(FSL_GIANFAR_DEV_HAS_CSUM | FSL_GIANFAR_DEV_HAS_VLAN);
    }
    // A port that holds no ring yet: the stop does not wait on the DMA.
    gfar_hw_quiesce(p);
    // The MAC is held in reset for two microseconds; the next write releases it, since neither
    // 0x20 nor 0x30 has the top bit. The NO_TX_FLOW erratum leaves bit 0x10 off.
    gfar_write(p, GFAR_MACCFG1, 0x80000000);
    udelay(2);
    gfar_write(p, GFAR_MACCFG1, (p->workarounds & GFAR_ERRATA_NO_TX_FLOW) ? 0x20 : 0x30);
    gfar_write(p, GFAR_MACCFG2, (p->workarounds & GFAR_ERRATA_74) ? 0x7235 : 0x7205);
    gfar_write(p, GFAR_ECNTRL, 0x1000);
    dev->parent_dev.parent = &ofdev->dev;
    dev->watchdog_period = 1000;
    dev->mtu = 1500;
    dev->dev_ops = &gfar_netdev_ops;
    dev->io_base = (unsigned long)p->gfargrp[0].regs;
    for (u32 g = 0; g < p->num_grps; g++)
        netif_napi_add(dev, &p->gfargrp[g].poll, gfar_rx_poll, GFAR_NAPI_WEIGHT);
    if (p->caps & FSL_GIANFAR_DEV_HAS_CSUM) {
        p->state_bits |= GFAR_RX_CSUM;
        dev->features |= NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HIGHDMA;
    }
    if (p->caps & FSL_GIANFAR_DEV_HAS_VLAN)
        dev->features |= 0x180;
    if (p->caps & FSL_GIANFAR_DEV_HAS_EXTENDED_HASH) {
        p->state_bits |= GFAR_EXT_HASH;
        for (u32 i = 0; i < 8; i++) {
            p->hash_regs[i] = GFAR_IADDR0 + 4 * i;
            p->hash_regs[8 + i] = GFAR_GADDR0 + 4 * i;
        }
        p->hash_count = 16;
        p->hash_width = 9;
    } else {
        for (u32 i = 0; i < 8; i++)
            p->hash_regs[i] = GFAR_GADDR0 + 4 * i;
        p->hash_count = 8;
        p->hash_width = 8;
    }
    if (p->caps & FSL_GIANFAR_DEV_HAS_PADDING)
        p->rx_pad = 2;
    // The stack reserves hard_hdr_len bytes ahead of a frame, so the extra GFAR_FCB_LEN gives the
    // driver room in front of the Ethernet header.
    if ((dev->features & NETIF_F_IP_CSUM) || (p->caps & FSL_GIANFAR_DEV_HAS_TIMER))
        dev->hard_hdr_len += GFAR_FCB_LEN;
    {
        u32 rqueue = 0, tqueue = 0;
        // Written while the maps still have queue 0 at bit 7; after the reversal in the next loop
        // the same expression would steer the wrong queues. A group with both maps 0xaa gets
        // 0xaaaa0000.
        if (p->num_grps > 1)
            for (u32 g = 0; g < p->num_grps; g++)
                gfar_write(p, GFAR_ISRG0 + 4 * g, (p->gfargrp[g].tx_map << 16) | (p->gfargrp[g].rx_map << 24));
        for (u32 g = 0; g < p->num_grps; g++) {
            gfar_group *grp = &p->gfargrp[g];
            // Bit 7 of a map is queue 0.
            grp->rx_map = bitrev32(grp->rx_map) >> 24;
            grp->tx_map = bitrev32(grp->tx_map) >> 24;
            // A map may name queues the port does not have, as the 0xff default does; the bound
            // nrx leaves them out.
            for (u32 q = 0; q < nrx; q++) {
                if (!(grp->rx_map & (1u << q)))
                    continue;
                p->rx_queue[q]->grp = grp;
                rqueue |= 0x800080u >> q;
                grp->rx_unhalt |= 0x800000u >> q;
                grp->num_rx_qs++;
            }
            for (u32 q = 0; q < ntx; q++) {
                if (!(grp->tx_map & (1u << q)))
                    continue;
                p->tx_queue[q]->grp = grp;
                tqueue |= 0x8000u >> q;
                grp->tx_unhalt |= 0x80000000u >> q;
                grp->num_tx_qs++;
            }
        }
        gfar_write(p, GFAR_RQUEUE, rqueue);
        gfar_write(p, GFAR_TQUEUE, tqueue);
    }
    p->rx_buf_len = GFAR_RXB_SIZE;
    p->total_tx_ring_size = p->total_rx_ring_size = 0;
    for (u32 i = 0; i < ntx; i++) {
        p->tx_queue[i]->ring_len = GFAR_RING_DEFAULT;
        p->total_tx_ring_size += GFAR_RING_DEFAULT;
    }
    for (u32 i = 0; i < nrx; i++) {
        p->rx_queue[i]->ring_len = GFAR_RING_DEFAULT;
        p->total_rx_ring_size += GFAR_RING_DEFAULT;
    }
    if (nrx > 1)
        p->state_bits |= GFAR_RX_FILER;
    // 0x3f covers the DRV, LINK and IFUP classes; the receive and transmit error, interrupt and
    // receive status classes start switched off.
    p->msg_mask = 0x3f;
    dev->tool_ops = &gfar_ethtool_ops;
    netif_carrier_off(dev);
    err = register_netdev(dev);
    if (err) {
        printk(KERN_ERR "%s: Cannot register net device, aborting.\n", dev->name);
        goto fail_queues;
    }
    gfar_init_sysfs(dev);
    if (p->caps & FSL_GIANFAR_DEV_HAS_MAGIC_PACKET)
        ofdev->dev.power.can_wakeup = 1;
    for (u32 g = 0; g < p->num_grps; g++) {
        gfar_group *grp = &p->gfargrp[g];
        if (p->caps & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
            gfar_irq_name(grp->name_tx, dev->name, g, "tx");
            gfar_irq_name(grp->name_rx, dev->name, g, "rx");
            gfar_irq_name(grp->name_er, dev->name, g, "er");
        } else {
            strlcpy(grp->name_tx, dev->name, GFAR_IRQ_NAME);
        }
    }
    gfar_filer_defaults(p);
    printk(KERN_INFO "%s: Gianfar Ethernet Controller Version 1.2, %pM\n", dev->name, dev->hw_addr);
    printk(KERN_INFO "%s: Running with NAPI enabled\n", dev->name);
    for (u32 i = 0; i < nrx; i++)
        printk(KERN_INFO "%s: RX BD ring size for Q[%d]: %d\n", dev->name, i, p->rx_queue[i]->ring_len);
    for (u32 i = 0; i < ntx; i++)
        printk(KERN_INFO "%s: TX BD ring size for Q[%d]: %d\n", dev->name, i, p->tx_queue[i]->ring_len);
    return 0;

// Entered with any number of queues allocated; phy_node and tbi_node are still null if the failure
// came before their lookup. The port p lies inside dev, so free_netdev comes last.
fail_queues:
    gfar_free_queues(p);
    of_node_put(p->phy_node);
    of_node_put(p->tbi_node);
fail_groups:
    gfar_unmap_groups(p);
    dev_set_drvdata(&ofdev->dev, nullptr);
    free_netdev(dev);
    return err;
}

// Unregistering closes an open interface, which still needs its registers and rings, so unmapping
// and freeing follow it. dev goes last because p is its private area.
static int gfar_port_remove(of_device *ofdev) {
    gfar_port *p = (gfar_port *)dev_get_drvdata(&ofdev->dev);
    of_node_put(p->phy_node);
    of_node_put(p->tbi_node);
    dev_set_drvdata(&ofdev->dev, nullptr);
    net_device *dev = p->dev;
    unregister_netdev(dev);
    gfar_unmap_groups(p);
    gfar_free_queues(p);
    free_netdev(dev);
    return 0;
}

// The first entry asks for both the type and the compatible string; the empty entry ends the
// table.
static const of_match_entry gfar_match[] = {
    { .type = "network", .compatible = "gianfar" },
    { .compatible = "fsl,etsec2" },
    {},
};

static of_platform_drv gfar_driver = {
    .probe = gfar_port_probe,
    .remove = gfar_port_remove,
    .driver = { .name = "fsl-gianfar", .of_match_table = gfar_match },
};

static int gfar_init(void) { return of_register_platform_driver(&gfar_driver); }
// After the PHY drivers, before the MDIO bus driver.
device_initcall_ranked(gfar_init, 110);

// The legacy probe lists, one per kind of old driver: all empty here.
typedef int (*legacy_probe_fn)(net_device *dev);
static const legacy_probe_fn *const legacy_probe_lists[5] = {};

// Units 0 to 7 of "eth" that no device holds yet, offered to each list in
// turn; with every list empty the pass makes nothing.
static int legacy_eth_probe(void) {
    for (int unit = 0; unit < 8; unit++) {
        char name[IFNAMSIZ];
        snprintf(name, sizeof(name), "eth%d", unit);
        net_device *held = dev_get_by_name(&init_net, name);
        // dev_get_by_name returns the device with a reference, dropped here at once since only its
        // existence matters.
        if (held) {
            dev_put(held);
            continue;
        }
        for (const legacy_probe_fn *list : legacy_probe_lists)
            for (; list && *list; list++)
                ;
    }
    return 0;
}
device_initcall_ranked(legacy_eth_probe, 130);
