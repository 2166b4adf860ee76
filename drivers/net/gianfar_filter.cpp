// What the eTSEC accepts and how it follows the link: the station address,
// promiscuous mode, the multicast hash and exact-match slots, the receive
// filer with its flow-hash rules, VLAN tags, the MTU and receive buffer
// length, the link callback, the PHY connection at open and the device
// ioctl.
#include <asm/uaccess.h>
#include <net/sch_generic.h>
#include <net/socket.h>
#include <xumel/bitrev.h>
#include <xumel/crc32.h>
#include <xumel/of_mdio.h>
#include <xumel/printk.h>
#include <xumel/softirq.h>
#include <xumel/string.h>

#include "gianfar_internal.h"

// Programs which frames an eTSEC port accepts and keeps the MAC in step with its PHY. Addresses go
// to exact-match slots or hash registers, and gfar_set_rx_filter rebuilds that set from the
// device's flags and multicast list. The filer rules live in the hardware and in a shadow copy in
// gfar_port; gfar_filer_defaults lays them out, and gfar_filer_hash_rules later searches and
// rewrites them through the copy. Buffer length and receive time stamping change through
// gfar_rebuild with a small callback. gfar_phy_setup registers gfar_link_update, which then
// carries speed and duplex into the MAC registers.
extern "C" void gfar_write_station_addr(gfar_port *p, int n, const u8 *a) {
    gfar_write(p, GFAR_MACSTNADDR1 + 8 * n, ((u32)a[5] << 24) | ((u32)a[4] << 16) | ((u32)a[3] << 8) | a[2]);
    gfar_write(p, GFAR_MACSTNADDR2 + 8 * n, ((u32)a[1] << 24) | ((u32)a[0] << 16));
}

extern "C" int gfar_set_hwaddr(net_device *dev, void *addr) {
    const u8 *a = (const u8 *)((const sockaddr *)addr)->sa_data;
    // Refuses multicast and all-zero addresses before anything is changed.
    if (!is_valid_ether_addr(a))
        return -EADDRNOTAVAIL;
    memcpy(dev->hw_addr, a, ETH_ALEN);
    gfar_port *p = gfar_priv(dev);
    if (!netif_running(dev)) {
        gfar_write_station_addr(p, 0, a);
        return 0;
    }
    // On a running port the two halves of the address must not change under traffic: transmit is
    // frozen, the address list lock held and the hardware quiesced before the write. The release
    // runs in exactly the reverse order.
    local_bh_disable();
    netif_tx_freeze_all(dev);
    spin_lock(&dev->addr_list_lock);
    gfar_hw_quiesce(p);
    gfar_write_station_addr(p, 0, a);
    gfar_hw_run(p);
    spin_unlock(&dev->addr_list_lock);
    netif_tx_thaw_all(dev);
    local_bh_enable();
    return 0;
}

// Only sets a bit, and two addresses may share one, so a single address cannot be taken out again;
// gfar_set_rx_filter clears the table and adds the whole list anew.
extern "C" void gfar_hash_add(net_device *dev, const u8 *addr) {
    gfar_port *p = gfar_priv(dev);
    u32 result = bitrev32(crc32_le(0xffffffff, addr, ETH_ALEN));
    u32 w = p->hash_width;
    // The top hash_width bits of the hash choose the place: the last five of them the bit, those
    // above the register. With a width of 8 and a top byte of 0xa7 this is register 5, bit 7.
    u32 reg = result >> (32 - w + 5);
    u32 bit = (result >> (32 - w)) & 0x1f;
    u32 off = p->hash_regs[reg];
    // Bits are counted from the most significant end, so bit 7 becomes 1 << 24.
    gfar_write(p, off, gfar_read(p, off) | (1u << (31 - bit)));
}

static void gfar_hash_fill(gfar_port *p, u32 v) {
    for (u32 i = 0; i < 8; i++) {
        gfar_write(p, GFAR_IADDR0 + 4 * i, v);
        gfar_write(p, GFAR_GADDR0 + 4 * i, v);
    }
}

extern "C" void gfar_set_rx_filter(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    gfar_bits(p, GFAR_RCTRL, 0x8, (dev->flags & IFF_PROMISC) ? 0x8 : 0);
    // All-ones tables match any hash, so the multicast list need not be walked.
    if (dev->flags & IFF_ALLMULTI) {
        gfar_hash_fill(p, 0xffffffff);
        return;
    }
    gfar_hash_fill(p, 0);
    // Slot 0 holds the station's own address, so multicast starts at 1. With slots at 0 no exact
    // match is used and each address goes to the hash.
    int slot = 1, slots = 0;
    if (p->state_bits & GFAR_EXT_HASH) {
        static const u8 zero[ETH_ALEN] = {};
        // Zeroing the slots first drops addresses of an earlier, longer list.
        for (int n = 1; n < 16; n++)
            gfar_write_station_addr(p, n, zero);
        slots = 15;
    }
    for (dev_addr_list *m = dev->multicast_list; m; m = m->next) {
        // The first 15 addresses get an exact match; the rest fall back to the hash, which can
        // also let through other addresses with the same hash.
        if (slot <= slots)
            gfar_write_station_addr(p, slot++, m->da_addr);
        else
            gfar_hash_add(dev, m->da_addr);
    }
}

// The filer.

enum : u32 {
    RQFCR_CMP_MATCH = 0x20,
    RQFCR_CMP_NOMATCH = 0x60,
    RQFCR_AND = 0x80,
    RQFCR_CLE = 0x200,
    RQFCR_HASHTBL_0 = 0x20000,
    // Contains RQFCR_CLE and RQFCR_AND together, while an entry that closes a cluster has CLE
    // without AND. The search in gfar_filer_hash_rules tells them apart by this.
    RQFCR_CLUSTER_START = 0x281,
    RQFCR_CLUSTER_END = 0x20200,
    RQFCR_HASH_RULE = 0x300e0,
    FPR_FILER_MASK = 0xffffffff,
};

// The single way rules are written here, so that the shadow copy and the hardware agree. RQFAR
// selects the entry and has to be written before the control and property words.
static void gfar_filer_write(gfar_port *p, u32 i, u32 ctrl, u32 prop) {
    p->filer.ctrl[i] = ctrl;
    p->filer.prop[i] = prop;
    gfar_write(p, GFAR_RQFAR, i);
    gfar_write(p, GFAR_RQFCR, ctrl);
    gfar_write(p, GFAR_RQFPR, prop);
}

// Writes a four-entry cluster downwards from just below index and returns its lowest entry, ready
// to be the next call's index. An index of 255 fills 254 to 251 and returns 251. The index must be
// at least 4.
extern "C" u32 gfar_filer_class_cluster(gfar_port *p, u32 index, u32 cls) {
    gfar_filer_write(p, index - 1, RQFCR_CLE, FPR_FILER_MASK);
    gfar_filer_write(p, index - 2, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
    gfar_filer_write(p, index - 3, RQFCR_CLUSTER_START, cls);
    gfar_filer_write(p, index - 4, RQFCR_AND, cls);
    return index - 4;
}

extern "C" void gfar_filer_defaults(gfar_port *p) {
    static const u32 classes[] = { 0x100, 0x110, 0x120, 0x200, 0x210, 0x220 };
    // The last entry matches everything, so a frame that no rule above has taken still gets a
    // result.
    gfar_filer_write(p, 255, RQFCR_CMP_MATCH, FPR_FILER_MASK);
    u32 index = 255;
    for (u32 c : classes)
        index = gfar_filer_class_cluster(p, index, c);
    // Six clusters of four take the index from 255 down to 231; entries 0 to 230 are then filled
    // with rules that do not match.
    p->filer_free_top = index;
    for (u32 i = 0; i < index; i++)
        gfar_filer_write(p, i, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
}

// Opens the class's cluster and puts hash rules inside it, moving what lies before them towards
// entry 0. Returns 1 on success and 0 on failure, unlike the usual error codes. Both early
// failures come before any write, so the table stays as it was.
extern "C" int gfar_filer_hash_rules(gfar_port *p, u32 flow_bits, u32 flow_type) {
    u32 cls;
    switch (flow_type) {
    case 1: cls = 0x220; break;
    case 2: cls = 0x210; break;
    case 5: cls = 0x120; break;
    case 6: cls = 0x110; break;
    default:
        printk(KERN_ERR "Right now this class is not supported\n");
        return 0;
    }
    // Kept while the cluster's start is found: written back below the rules.
    u32 saved_ctrl[GFAR_FILER_SIZE], saved_prop[GFAR_FILER_SIZE];
    u32 n = 0, i;
    // Copies up to and including the cluster's start. With the default table, class 0x220 starts
    // at entry 232, so 233 entries are saved.
    for (i = 0; i < GFAR_FILER_SIZE; i++) {
        saved_ctrl[n] = p->filer.ctrl[i];
        saved_prop[n] = p->filer.prop[i];
        n++;
        if (p->filer.ctrl[i] == RQFCR_CLUSTER_START && p->filer.prop[i] == cls)
            break;
    }
    if (i == GFAR_FILER_SIZE) {
        printk(KERN_ERR "No parse rule found, ");
        printk(KERN_ERR "can't create hash rules\n");
        return 0;
    }
    u32 end = 0;
    for (i++; i < GFAR_FILER_SIZE - 1; i++) {
        u32 c = p->filer.ctrl[i];
        // The closing entry is rewritten in place and marks the upper end of the room for new
        // rules. It keeps CLE without AND, so a later call finds it again.
        if ((c & RQFCR_CLE) && !(c & RQFCR_AND)) {
            gfar_filer_write(p, i, RQFCR_CLUSTER_END, FPR_FILER_MASK);
            end = i;
            break;
        }
        // Hash rules have the AND bit without CLE (0x300e0), so those from an earlier call are not
        // saved, and a new request replaces them instead of adding to them.
        if ((c & RQFCR_AND) && !(c & RQFCR_CLE))
            continue;
        saved_ctrl[n] = c;
        saved_prop[n] = p->filer.prop[i];
        n++;
    }
    p->filer_free_top = end - 1;
    static const struct {
        u32 bit, id;
    } rules[] = { { 0x2, 0x3 }, { 0x2, 0x4 }, { 0x4, 0x8 }, { 0x10, 0xd },
                  { 0x20, 0xc }, { 0x8, 0xb }, { 0x40, 0xf }, { 0x80, 0xe } };
    // One request bit may need two rules, as 0x2 does. With class 0x220 in the default table and
    // flow bits 0x30, id 0xd goes to entry 233 and id 0xc to 232.
    for (auto &r : rules)
        if (flow_bits & r.bit)
            gfar_filer_write(p, p->filer_free_top--, RQFCR_HASH_RULE | r.id, FPR_FILER_MASK);
    // The copy of entry 0 stays behind.
    for (u32 k = n; k-- > 1;) {
        // Goes from the last saved entry to the first, so their order is kept directly below the
        // new rules. In the example above, saved entry 233 lands at 231 and the lowest two, both
        // fillers, find no room.
        gfar_filer_write(p, p->filer_free_top, saved_ctrl[k], saved_prop[k]);
        if (p->filer_free_top-- == 0)
            break;
    }
    return 1;
}

extern "C" int gfar_set_rx_hash(net_device *dev, ethtool_rxnfc *cmd) {
    if (cmd->cmd != ETHTOOL_SRXFH || cmd->flow_type < 1 || cmd->flow_type > 12 || cmd->flow_type == 4 ||
        cmd->flow_type == 8)
        return -EINVAL;
    // Flow types that pass the range check but have no class in gfar_filer_hash_rules end up here
    // as -1, not -EINVAL.
    return gfar_filer_hash_rules(gfar_priv(dev), (u32)cmd->data, cmd->flow_type) ? 0 : -1;
}

extern "C" void gfar_vlan_attach(net_device *dev, void *grp) {
    gfar_port *p = gfar_priv(dev);
    {
        irq_off_guard g;
        // Holding the receive queues' locks with interrupts off keeps the receive path from seeing
        // the new group with the old tag settings, or the reverse.
        gfar_lock_rx_queues(p);
        p->vlgrp = grp;
        if (grp) {
            gfar_bits(p, GFAR_TCTRL, 0, 0x1000);
            gfar_bits(p, GFAR_RCTRL, 0, 0x20c0);
        } else {
            gfar_bits(p, GFAR_TCTRL, 0x1000, 0);
            // Bits 0xc0 are also needed while either of the 0x300 bits is set, so they are put
            // back in that case; clearing 0x20c0 alone would take them from that other user.
            u32 r = gfar_read(p, GFAR_RCTRL) & ~0x20c0u;
            if (r & 0x300)
                r |= 0xc0;
            gfar_write(p, GFAR_RCTRL, r);
        }
        gfar_unlock_rx_queues(p);
    }
    // A VLAN group adds to the frame length, so the buffer length is worked out again with the
    // unchanged MTU. This runs after the locks are dropped, as it may rebuild the port.
    gfar_new_mtu(dev, dev->mtu);
}

// The buffer length being set, between the check and the rebuild (under
// the routing-netlink lock, as every MTU change is).
static u32 gfar_mtu_len;

static void gfar_set_buffer_len(gfar_port *p) {
    // Passed in a static because the callback given to gfar_rebuild takes nothing but the port.
    u32 len = gfar_mtu_len;
    p->rx_buf_len = len;
    gfar_write(p, GFAR_MRBLR, len);
    gfar_write(p, GFAR_MAXFRM, len);
    if (len > GFAR_RXB_SIZE || (p->workarounds & GFAR_ERRATA_74))
        gfar_bits(p, GFAR_MACCFG2, 0, 0x30);
    else
        gfar_bits(p, GFAR_MACCFG2, 0x30, 0);
}

extern "C" int gfar_new_mtu(net_device *dev, int mtu) {
    gfar_port *p = gfar_priv(dev);
    int frame = mtu + ETH_HLEN;
    // The buffer must also hold what comes with the frame: a control block when one of these
    // features is on, a VLAN tag and the receive padding.
    if (p->vlgrp || (p->state_bits & GFAR_RX_CSUM) || (p->caps & FSL_GIANFAR_DEV_HAS_TIMER))
        frame += GFAR_FCB_LEN;
    if (p->vlgrp)
        frame += 4;
    frame += p->rx_pad;
    int limit = (p->workarounds & GFAR_ERRATA_FRAME_LIMIT) ? 2400 : 9600;
    if (frame < 64 || frame > limit) {
        if (p->msg_mask & GFAR_MSG_DRV)
            printk(KERN_ERR "%s: Invalid MTU setting\n", dev->name);
        return -EINVAL;
    }
    // Rounds to the next multiple of 512 that is strictly larger. An MTU of 1500 without extras is
    // a 1514-byte frame and gives 1024 + 512 = 1536; a frame of exactly 1536 gives 2048.
    u32 len = (frame & ~511u) + 512;
    // A running port is rebuilt only when the length really changes, as its buffers were allocated
    // with the old one. Otherwise the registers are simply written.
    bool rebuild = len != p->rx_buf_len && (dev->flags & IFF_UP);
    gfar_mtu_len = len;
    dev->mtu = mtu;
    if (rebuild)
        gfar_rebuild(dev, gfar_set_buffer_len);
    else
        gfar_set_buffer_len(p);
    return 0;
}

extern "C" void gfar_link_update(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    phy_device *phy = p->phydev;
    if (phy->pinned & 1)
        return;
    irq_off_guard g;
    // Speed and duplex are changed with all transmit queues locked, so no transmit runs alongside
    // the switch.
    gfar_lock_tx_queues(p);
    bool changed = false;
    if (phy->link) {
        u32 cfg2 = gfar_read(p, GFAR_MACCFG2), ecntrl = gfar_read(p, GFAR_ECNTRL);
        if (phy->duplex != p->oldduplex) {
            changed = true;
            cfg2 = phy->duplex ? cfg2 | 0x1 : cfg2 & ~0x1u;
            p->oldduplex = phy->duplex;
        }
        // 10 and 100 Mbit/s use the same interface bits in MACCFG2 and differ only in bit 0x8 of
        // ECNTRL; gigabit has its own MACCFG2 value.
        if (phy->speed != p->oldspeed) {
            changed = true;
            switch (phy->speed) {
            case SPEED_1000:
                cfg2 = (cfg2 & ~0x300u) | 0x200;
                ecntrl &= ~0x8u;
                break;
            case SPEED_100:
                cfg2 = (cfg2 & ~0x300u) | 0x100;
                ecntrl |= 0x8;
                break;
            case SPEED_10:
                cfg2 = (cfg2 & ~0x300u) | 0x100;
                ecntrl &= ~0x8u;
                break;
            default:
                if (p->msg_mask & GFAR_MSG_LINK)
                    printk(KERN_WARNING "%s: Ack!  Speed (%d) is not 10/100/1000!\n", dev->name, phy->speed);
                break;
            }
            // Stored for an unsupported speed too, so the warning appears once per change and not
            // on each callback.
            p->oldspeed = phy->speed;
        }
        gfar_write(p, GFAR_MACCFG2, cfg2);
        gfar_write(p, GFAR_ECNTRL, ecntrl);
        if (p->workarounds & GFAR_ERRATA_RX_HOLD)
            gfar_bits(p, GFAR_MACCFG1, 0x80000, 0x4);
        if (!p->oldlink) {
            changed = true;
            p->oldlink = 1;
        }
    } else if (p->oldlink) {
        changed = true;
        p->oldlink = 0;
        p->oldspeed = 0;
        // Neither duplex value is -1 and no valid speed is 0, so the next link-up counts both as
        // changed and programs them again, even when the link returns as it was.
        p->oldduplex = -1;
        if (p->workarounds & GFAR_ERRATA_RX_HOLD)
            gfar_bits(p, GFAR_MACCFG1, 0x4, 0x80000);
    }
    if (changed && (p->msg_mask & GFAR_MSG_LINK))
        phy_print_status(phy);
    gfar_unlock_tx_queues(p);
}

extern "C" void gfar_tbi_setup(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    if (!p->tbi_node) {
        printk(KERN_WARNING "%s %s: error: SGMII mode requires that the device tree specify a tbi-handle\n",
               gfar_driver_name, dev->name);
        return;
    }
    phy_device *tbi = of_phy_find_device(p->tbi_node);
    if (!tbi) {
        printk(KERN_ERR "%s %s: error: Could not get TBI device\n", gfar_driver_name, dev->name);
        return;
    }
    // A link that is already up is left alone, since setting it up again would disturb it. A
    // failed read is negative and leads to the setup below.
    int st = phy_read(tbi, MII_BMSR);
    if (st >= 0 && (st & BMSR_LSTATUS))
        return;
    phy_write(tbi, 17, 0x20);
    phy_write(tbi, MII_ADVERTISE, 0x1a0);
    phy_write(tbi, MII_BMCR, 0x1340);
}

// Works out the PHY interface from ECNTRL, testing the bits in order of priority: 0x2 wins over
// all others. 0x30 gives RTBI, 0x14 RMII, and with none of the bits set the gigabit capability
// decides between GMII and MII.
static int gfar_interface(gfar_port *p) {
    u32 ecntrl = gfar_read(p, GFAR_ECNTRL);
    if (ecntrl & 0x2)
        return PHY_INTERFACE_MODE_SGMII;
    if (ecntrl & 0x20)
        return (ecntrl & 0x10) ? PHY_INTERFACE_MODE_RTBI : PHY_INTERFACE_MODE_TBI;
    if (ecntrl & 0x10) {
        if (ecntrl & 0x4)
            return PHY_INTERFACE_MODE_RMII;
        return p->rgmii_id ? PHY_INTERFACE_MODE_RGMII_ID : PHY_INTERFACE_MODE_RGMII;
    }
    return (p->caps & FSL_GIANFAR_DEV_HAS_GIGABIT) ? PHY_INTERFACE_MODE_GMII : PHY_INTERFACE_MODE_MII;
}

extern "C" int gfar_phy_setup(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    int mode = gfar_interface(p);
    p->phydev = of_phy_connect(dev, p->phy_node, gfar_link_update, 0, mode);
    // A port without a reachable PHY may have a fixed link, which uses the same callback. If this
    // fails too, phydev stays null, which the ethtool handlers and the ioctl test for.
    if (!p->phydev)
        p->phydev = of_phy_connect_fixed_link(dev, gfar_link_update, mode);
    if (!p->phydev) {
        printk(KERN_ERR "%s %s: could not attach to PHY\n", gfar_driver_name, dev->name);
        return -ENODEV;
    }
    if (mode == PHY_INTERFACE_MODE_SGMII)
        gfar_tbi_setup(dev);
    // Limits the PHY to what the MAC can do before anything is advertised, so that the link
    // partner cannot settle on gigabit with a port that lacks it.
    u32 modes = 0x24f | ((p->caps & FSL_GIANFAR_DEV_HAS_GIGABIT) ? SUPPORTED_1000baseT_Full : 0);
    p->phydev->supported_modes &= modes;
    p->phydev->advertised_modes = p->phydev->supported_modes;
    return 0;
}

// The hardware time-stamp configuration.
struct hwtstamp_config {
    // Copied to and from user space as it is, so field order and size are fixed; the assertion
    // below guards the size.
    int flags;
    int tx_type;
    int rx_filter;
};
static_assert(sizeof(hwtstamp_config) == 12);

#define SIOCSHWTSTAMP 0x89b0

static void gfar_stamping_on(gfar_port *p) { p->rx_stamping = true; }
static void gfar_stamping_off(gfar_port *p) { p->rx_stamping = false; }

static int gfar_hwtstamp(net_device *dev, void *uptr) {
    gfar_port *p = gfar_priv(dev);
    hwtstamp_config cfg;
    if (copy_from_user(&cfg, uptr, sizeof(cfg)))
        return -EFAULT;
    if (cfg.flags)
        return -EINVAL;
    // Without a timer, only requests that turn stamping off are accepted.
    bool timer = p->caps & FSL_GIANFAR_DEV_HAS_TIMER;
    if (cfg.tx_type == 0)
        p->tx_stamping = false;
    else if (cfg.tx_type == 1 && timer)
        p->tx_stamping = true;
    else
        return -ERANGE;
    bool want_rx = cfg.rx_filter != 0;
    if (want_rx && !timer)
        return -ERANGE;
    // Receive stamping takes a rebuild, so this is skipped when nothing changes; transmit stamping
    // is just a flag.
    if (want_rx != p->rx_stamping)
        gfar_rebuild(dev, want_rx ? gfar_stamping_on : gfar_stamping_off);
    // The port stamps all received frames or none, so any narrower filter is widened, and the
    // caller learns this from the copy sent back.
    if (want_rx)
        cfg.rx_filter = 1;
    return copy_to_user(uptr, &cfg, sizeof(cfg)) ? -EFAULT : 0;
}

extern "C" int gfar_dev_ioctl(net_device *dev, ifreq *ifr, int cmd) {
    if (!netif_running(dev))
        return -EINVAL;
    // The request's union follows its 16-byte name.
    u8 *u = (u8 *)ifr + IFNAMSIZ;
    // For this request the union holds a user pointer to the configuration; for the MII requests
    // it holds the data itself, so u is passed on directly.
    if (cmd == SIOCSHWTSTAMP)
        return gfar_hwtstamp(dev, *(void **)u);
    gfar_port *p = gfar_priv(dev);
    if (!p->phydev)
        return -ENODEV;
    return phy_mii_ioctl(p->phydev, (mii_ioctl_data *)u, cmd);
}
