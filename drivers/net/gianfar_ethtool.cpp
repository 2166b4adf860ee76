// The eTSEC port's ethtool operations (settings, driver information, the
// register dump, coalescing, ring sizes, checksum switches, statistics
// with their names, receive flow hashing and the error snapshot) and the
// console register dump of gfar_dumpreg.
#include <net/sch_generic.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsl_pq_mdio.h>
#include <xumel/mii.h>
#include <xumel/printk.h>
#include <xumel/softirq.h>
#include <xumel/string.h>

#include "gianfar_internal.h"

// Answers ethtool requests for an eTSEC port, from state kept in gfar_port or from live registers
// read through gfar_read. gfar_ethtool_ops ties the handlers together, and the ethtool core calls
// them through that table. Ring size and receive checksum changes go through gfar_restart_around,
// which stops a running port, applies the change and brings it up again; coalescing is applied in
// place by gfar_coalesce_apply, and the transmit checksum switch freezes the transmit queues.
// Names, counts and values of the statistics share one order, so they have to change together.
// gfar_dumpreg prints PHY and controller registers to the console.
#define GFAR_STAT_NAME_LEN 32
#define GFAR_MIB_COUNT 44
// The software counters come first and the MIB counters after them, 14 + 44 = 58 entries. A port
// without RMON reports just the first part, so the two groups must not be mixed.
#define GFAR_STATS_LEN (GFAR_EXTRA_STATS + GFAR_MIB_COUNT)
#define GFAR_REGS_LEN 4096

// Entry i names the value gfar_fill_stats puts at buf[i]. Each name fills a fixed 32-byte slot
// padded with zeros, which lets gfar_gstrings copy the table as one block.
static const char gfar_stat_names[GFAR_STATS_LEN][GFAR_STAT_NAME_LEN] = {
    "rx-dropped-by-kernel", "rx-large-frame-errors", "rx-short-frame-errors",
    "rx-non-octet-errors", "rx-crc-errors", "rx-overrun-errors", "rx-busy-errors",
    "rx-babbling-errors", "rx-truncated-frames", "ethernet-bus-error", "tx-babbling-errors",
    "tx-underrun-errors", "rx-skb-missing-errors", "tx-timeout-errors",
    // The MIB counter registers, at 0x680 + 4i.
    "tx-rx-64-frames", "tx-rx-65-127-frames", "tx-rx-128-255-frames", "tx-rx-256-511-frames",
    "tx-rx-512-1023-frames", "tx-rx-1024-1518-frames", "tx-rx-1519-1522-good-vlan", "rx-bytes",
    "rx-packets", "rx-fcs-errors", "receive-multicast-packet", "receive-broadcast-packet",
    "rx-control-frame-packets", "rx-pause-frame-packets", "rx-unknown-op-code",
    "rx-alignment-error", "rx-frame-length-error", "rx-code-error", "rx-carrier-sense-error",
    "rx-undersize-packets", "rx-oversize-packets", "rx-fragmented-frames", "rx-jabber-frames",
    "rx-dropped-frames", "tx-byte-counter", "tx-packets", "tx-multicast-packets",
    "tx-broadcast-packets", "tx-pause-control-frames", "tx-deferral-packets",
    "tx-excessive-deferral-packets", "tx-single-collision-packets",
    "tx-multiple-collision-packets", "tx-late-collision-packets",
    "tx-excessive-collision-packets", "tx-total-collision", "reserved", "tx-dropped-frames",
    "tx-jabber-frames", "tx-fcs-errors", "tx-control-frames", "tx-oversize-frames",
    "tx-undersize-frames", "tx-fragmented-frames",
};
// Fails the build when GFAR_EXTRA_STATS or the MIB count changes; a forgotten name would not fail
// it, as the missing slot would just be empty.
static_assert(sizeof(gfar_stat_names) == 58 * 32);

// MIB registers the error snapshot reads, by their index from 0x680.
enum : u32 {
    // An index here plus 14 is the counter's place in gfar_stat_names: MIB_RX_PAUSE is 13, read at
    // 0x680 + 0x34 = 0x6b4, and named by entry 27.
    MIB_RX_PAUSE = 13,
    MIB_RX_UNDERSIZE = 19,
    MIB_RX_OVERSIZE = 20,
    MIB_RX_JABBER = 22,
    MIB_TX_PAUSE = 28,
    MIB_TX_DEFERRAL = 29,
    MIB_TX_LATE_COLLISION = 33,
    MIB_TX_TOTAL_COLLISION = 35,
};

static u32 gfar_mib(const gfar_port *p, u32 index) { return gfar_read(p, GFAR_MIB + 4 * index); }

static int gfar_gsettings(net_device *dev, ethtool_cmd *cmd) {
    gfar_port *p = gfar_priv(dev);
    if (!p->phydev)
        return -ENODEV;
    // The frame count is the eight bits from bit 21 of the coalescing word, as gfar_coalesce_word
    // packs it. Queue 0 stands for all queues, since gfar_scoalesce gives them the same word.
    cmd->maxtxpkt = (p->tx_queue[0]->coalesce_word >> 21) & 0xff;
    cmd->maxrxpkt = (p->rx_queue[0]->coalesce_word >> 21) & 0xff;
    return phy_ethtool_gset(p->phydev, cmd);
}

static int gfar_ssettings(net_device *dev, ethtool_cmd *cmd) {
    gfar_port *p = gfar_priv(dev);
    return p->phydev ? phy_ethtool_sset(p->phydev, cmd) : -ENODEV;
}

static void gfar_gdrvinfo(net_device *dev, ethtool_drvinfo *info) {
    strlcpy(info->driver, "gfar-enet", sizeof(info->driver));
    strlcpy(info->version, "1.3", sizeof(info->version));
    strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
    strlcpy(info->bus_info, "N/A", sizeof(info->bus_info));
    info->regdump_len = 0;
    info->eedump_len = 0;
}

static int gfar_reglen(net_device *dev) { return GFAR_REGS_LEN; }

static void gfar_get_regs(net_device *dev, ethtool_regs *regs, void *buf) {
    const gfar_port *p = gfar_priv(dev);
    u32 *out = (u32 *)buf;
    // The dispatcher may ask for less than the whole window.
    u32 words = min<u32>(regs->len, GFAR_REGS_LEN) / 4;
    // Whole words only: a length of 10 gives 2 words, and the last 2 bytes of the buffer stay as
    // they were.
    for (u32 i = 0; i < words; i++)
        out[i] = gfar_read(p, 4 * i);
}

static u32 gfar_get_msglevel(net_device *dev) { return gfar_priv(dev)->msg_mask; }

static void gfar_set_msglevel(net_device *dev, u32 level) { gfar_priv(dev)->msg_mask = level; }

// Coalescing timer ticks, which count in units of the link's speed.
static u32 gfar_tick_ns(const phy_device *phy) {
    // The default covers 10 Mbit/s and also a link whose speed is not known yet. No case returns
    // 0, which the division in gfar_usecs2ticks relies on.
    switch (phy->speed) {
    case 1000:
        return 512;
    case 100:
        return 2560;
    default:
        return 25600;
    }
}

// Rounds up, so that a nonzero time never becomes zero ticks. 20 us at gigabit speed is (20000 +
// 511) / 512 = 40 ticks; at 10 Mbit/s it is 1 tick. The product fits in 32 bits because
// gfar_coalesce_check has capped usecs at 0xffff.
static u32 gfar_usecs2ticks(const phy_device *phy, u32 usecs) {
    u32 count = gfar_tick_ns(phy);
    return (usecs * 1000 + count - 1) / count;
}

// Rounds down, so a value need not read back as it was set: 40 ticks at gigabit speed give 20 us
// again, but the single tick that 20 us becomes at 10 Mbit/s reads back as 25.
static u32 gfar_ticks2usecs(const phy_device *phy, u32 ticks) { return ticks * gfar_tick_ns(phy) / 1000; }

// The words of ethtool_coalesce this port reads and writes.
enum : int { COAL_RX_USECS = 1, COAL_RX_FRAMES = 2, COAL_TX_USECS = 5, COAL_TX_FRAMES = 6 };

// Ticks are converted at the speed the PHY has now, so the same stored word reports other
// microseconds after a speed change. That is also why a PHY is required here.
static int gfar_gcoalesce(net_device *dev, ethtool_coalesce *c) {
    gfar_port *p = gfar_priv(dev);
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_COALESCE))
        return -EOPNOTSUPP;
    if (!p->phydev)
        return -ENODEV;
    u32 rx = p->rx_queue[0]->coalesce_word, tx = p->tx_queue[0]->coalesce_word;
    // Clears all but word 0, so fields this port does not support read as zero while the first
    // word keeps what the caller put there.
    memset(c->words + 1, 0, sizeof(c->words) - sizeof(c->words[0]));
    c->words[COAL_RX_USECS] = gfar_ticks2usecs(p->phydev, rx & 0xffff);
    c->words[COAL_RX_FRAMES] = (rx >> 21) & 0xff;
    c->words[COAL_TX_USECS] = gfar_ticks2usecs(p->phydev, tx & 0xffff);
    c->words[COAL_TX_FRAMES] = (tx >> 21) & 0xff;
    return 0;
}

#define GFAR_COAL_MAX_USECS 0xffff
// The largest count that fits the eight-bit field of the coalescing word; 0xff << 21 is
// 0x1fe00000, which stays clear of the top bit.
#define GFAR_COAL_MAX_FRAMES 0xff

// Checks one direction's pair of values, the time first, and has to run before gfar_coalesce_word,
// which does not limit the frame count itself.
static int gfar_coalesce_check(u32 usecs, u32 frames) {
    if (usecs > GFAR_COAL_MAX_USECS) {
        printk(KERN_INFO "Coalescing is limited to %d microseconds\n", GFAR_COAL_MAX_USECS);
        return -EINVAL;
    }
    if (frames > GFAR_COAL_MAX_FRAMES) {
        printk(KERN_INFO "Coalescing is limited to %d frames\n", GFAR_COAL_MAX_FRAMES);
        return -EINVAL;
    }
    return 0;
}

// Packs bit 31, the frame count from bit 21 and the ticks in the low 16 bits. 16 frames and 20 us
// at gigabit speed give 0x80000000 | 0x02000000 | 0x28 = 0x82000028. The readers above unpack the
// same layout with >> 21 & 0xff and & 0xffff.
static u32 gfar_coalesce_word(const phy_device *phy, u32 usecs, u32 frames) {
    return 0x80000000u | (frames << 21) | (gfar_usecs2ticks(phy, usecs) & 0xffff);
}

static int gfar_scoalesce(net_device *dev, ethtool_coalesce *c) {
    gfar_port *p = gfar_priv(dev);
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_COALESCE))
        return -EOPNOTSUPP;
    u32 rx_usecs = c->words[COAL_RX_USECS], rx_frames = c->words[COAL_RX_FRAMES];
    u32 tx_usecs = c->words[COAL_TX_USECS], tx_frames = c->words[COAL_TX_FRAMES];
    // Coalescing needs both a time and a frame count; a zero in either one turns it off for the
    // direction.
    for (u32 i = 0; i < p->num_rx_qs; i++)
        p->rx_queue[i]->coalesce_on = rx_usecs && rx_frames;
    if (!p->phydev)
        return -ENODEV;
    int err = gfar_coalesce_check(rx_usecs, rx_frames);
    if (err)
        return err;
    for (u32 i = 0; i < p->num_rx_qs; i++)
        p->rx_queue[i]->coalesce_word = gfar_coalesce_word(p->phydev, rx_usecs, rx_frames);
    for (u32 i = 0; i < p->num_tx_qs; i++)
        p->tx_queue[i]->coalesce_on = tx_usecs && tx_frames;
    err = gfar_coalesce_check(tx_usecs, tx_frames);
    if (err)
        return err;
    for (u32 i = 0; i < p->num_tx_qs; i++)
        p->tx_queue[i]->coalesce_word = gfar_coalesce_word(p->phydev, tx_usecs, tx_frames);
    // Comes after the flags and words of all queues are stored, so that both directions are
    // applied from the new settings in one call.
    gfar_coalesce_apply(p, 0xff, 0xff);
    return 0;
}

// The port has one kind of receive ring, so the mini and jumbo fields repeat the normal receive
// values. Sizes are taken from queue 0, and the limit is the default size: rings can be made
// smaller but not larger than that.
static void gfar_gringparam(net_device *dev, ethtool_ringparam *r) {
    gfar_port *p = gfar_priv(dev);
    r->rx_max_pending = r->rx_mini_max_pending = r->rx_jumbo_max_pending = GFAR_RING_DEFAULT;
    r->tx_max_pending = GFAR_RING_DEFAULT;
    r->rx_pending = r->rx_mini_pending = r->rx_jumbo_pending = p->rx_queue[0]->ring_len;
    r->tx_pending = p->tx_queue[0]->ring_len;
}

// A change that needs the rings rebuilt on a running port: stopped (what
// the rings hold harvested), changed, brought up again with the queues the
// stop halted woken. Returns the bring-up's result, 0 when down.
template <typename Change>
static int gfar_restart_around(net_device *dev, Change change) {
    gfar_port *p = gfar_priv(dev);
    // With the interface down there are no running rings to take apart, so the new values are just
    // stored for the next bring-up.
    if (!(dev->flags & IFF_UP)) {
        change();
        return 0;
    }
    // Polling stops first, so that no poll works on a receive ring while it is harvested below.
    for (u32 g = 0; g < p->num_grps; g++)
        napi_disable(&p->gfargrp[g].poll);
    gfar_hw_quiesce_locked(p);
    // Bottom halves stay off around the harvest, which otherwise runs from the poll in softirq
    // context. The budget is the full ring length, so one call can take all that a ring holds.
    local_bh_disable();
    for (u32 i = 0; i < p->num_rx_qs; i++)
        gfar_rx_harvest(p->rx_queue[i], (int)p->rx_queue[i]->ring_len);
    local_bh_enable();
    gfar_hw_teardown(dev);
    // Must stay between teardown and bring-up: teardown still has to see the old ring lengths and
    // flags, while bring-up has to find the new ones.
    change();
    int err = gfar_hw_bringup(dev);
    // Pairs with the napi_disable loop above for each group; a group left disabled would never be
    // polled again, and the next napi_disable on it would wait forever.
    for (u32 g = 0; g < p->num_grps; g++)
        napi_enable(&p->gfargrp[g].poll);
    for (u32 i = 0; i < dev->tx_queue_count; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
    return err;
}

// A power of two shares no bits with the number below it: 256 & 255 is 0, while 300 & 299 is 296.
// Zero would pass that test, so it is refused separately.
static bool ring_size_ok(u32 n) { return n && !(n & (n - 1)); }

static int gfar_sringparam(net_device *dev, ethtool_ringparam *r) {
    gfar_port *p = gfar_priv(dev);
    // All checks come before the restart, so a refused request leaves the running port
    // undisturbed.
    if (r->rx_pending > GFAR_RING_DEFAULT || r->tx_pending > GFAR_RING_DEFAULT)
        return -EINVAL;
    if (!ring_size_ok(r->rx_pending) || !ring_size_ok(r->tx_pending)) {
        printk("%s: Ring sizes must be a power of 2\n", dev->name);
        return -EINVAL;
    }
    // The change runs before gfar_restart_around returns, so capturing the locals by reference is
    // sound. Mini and jumbo sizes in the request are ignored.
    return gfar_restart_around(dev, [&] {
        p->total_rx_ring_size = p->total_tx_ring_size = 0;
        for (u32 i = 0; i < p->num_rx_qs; i++) {
            p->rx_queue[i]->ring_len = r->rx_pending;
            p->total_rx_ring_size += r->rx_pending;
            if (i < p->num_tx_qs) {
                p->tx_queue[i]->ring_len = r->tx_pending;
                // A rebuilt transmit ring starts empty, so its count of free descriptors has to
                // equal its new length.
                p->tx_queue[i]->free_descs = r->tx_pending;
            }
        }
        for (u32 i = 0; i < p->num_tx_qs; i++)
            p->total_tx_ring_size += p->tx_queue[i]->ring_len;
    });
}

static u32 gfar_get_rx_csum(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_CSUM))
        return 0;
    return (p->state_bits & GFAR_RX_CSUM) != 0;
}

// Unlike the transmit switch, this one restarts a running port, so the new bit is in place before
// the hardware is brought up again. Setting the value it already has still causes a restart.
static int gfar_set_rx_csum(net_device *dev, u32 on) {
    gfar_port *p = gfar_priv(dev);
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_CSUM))
        return -EOPNOTSUPP;
    return gfar_restart_around(dev, [&] {
        // state_bits holds other flags too, such as GFAR_EXT_HASH, and is changed by
        // read-modify-write; the lock keeps a concurrent change under bflock from being lost.
        irq_spin_guard g(&p->bflock);
        if (on)
            p->state_bits |= GFAR_RX_CSUM;
        else
            p->state_bits &= ~GFAR_RX_CSUM;
    });
}

static u32 gfar_get_tx_csum(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_CSUM))
        return 0;
    return (dev->features & NETIF_F_IP_CSUM) != 0;
}

static int gfar_set_tx_csum(net_device *dev, u32 on) {
    gfar_port *p = gfar_priv(dev);
    if (!(p->caps & FSL_GIANFAR_DEV_HAS_CSUM))
        return -EOPNOTSUPP;
    // Freezing takes the transmit locks, so no packet is in the driver's transmit routine while
    // the feature bit flips. Bottom halves go off first and come back last, because softirqs take
    // the same locks.
    local_bh_disable();
    netif_tx_freeze_all(dev);
    if (on)
        dev->features |= NETIF_F_IP_CSUM;
    else
        dev->features &= ~NETIF_F_IP_CSUM;
    netif_tx_thaw_all(dev);
    local_bh_enable();
    return 0;
}

// This count sizes both the name and the value buffers, so gfar_gstrings and gfar_fill_stats must
// write exactly as many entries: 58 with RMON, 14 without.
static int gfar_sset_count(net_device *dev, int sset) {
    if (sset != ETH_SS_STATS)
        return -EOPNOTSUPP;
    return (gfar_priv(dev)->caps & FSL_GIANFAR_DEV_HAS_RMON) ? GFAR_STATS_LEN : GFAR_EXTRA_STATS;
}

static void gfar_gstrings(net_device *dev, u32 stringset, u8 *buf) {
    // Asks for the statistics count directly, so n is never the negative error of an unknown set.
    int n = gfar_sset_count(dev, ETH_SS_STATS);
    memcpy(buf, gfar_stat_names, (size_t)n * GFAR_STAT_NAME_LEN);
}

static void gfar_fill_stats(net_device *dev, ethtool_stats *stats, u64 *buf) {
    const gfar_port *p = gfar_priv(dev);
    for (int i = 0; i < GFAR_EXTRA_STATS; i++)
        buf[i] = p->extra_stats[i];
    // The same capability test as in gfar_sset_count. Without RMON the buffer ends after the
    // software counters, and writing on would overrun it.
    if (p->caps & FSL_GIANFAR_DEV_HAS_RMON)
        for (u32 i = 0; i < GFAR_MIB_COUNT; i++)
            buf[GFAR_EXTRA_STATS + i] = gfar_mib(p, i);
}

static int gfar_set_rxnfc(net_device *dev, ethtool_rxnfc *cmd) { return gfar_set_rx_hash(dev, cmd); }

// A running total of 16-bit counter readings, wrap included.
static u32 gfar_mib_accumulate(gfar_port *p, int n, u32 raw) {
    // The unsigned difference is allowed to wrap and is put right by the next step. With a last
    // reading of 0xfff0 and a raw value of 0x10 it is 0xffff0020, and adding 0x10000 leaves 0x20,
    // the 32 events in between.
    u32 delta = raw - p->mib_last[n];
    if (raw < p->mib_last[n])
        delta += 0x10000;
    // Each call moves the total and the last reading, so slot n must always be fed from the same
    // counters, and often enough that they do not wrap twice between calls.
    p->mib_total[n] += delta;
    p->mib_last[n] = raw;
    return p->mib_total[n];
}

static void gfar_error_snapshot(net_device *dev, u8 *record) {
    gfar_port *p = gfar_priv(dev);
    // Without a PHY or RMON counters the record is left untouched.
    if (!p->phydev || !(p->caps & FSL_GIANFAR_DEV_HAS_RMON))
        return;
    // Slots 0 and 1 are running totals; the other counters are current readings or the low 32 bits
    // of software counters. The position in the array is the record's layout, and words without an
    // initialiser are zero.
    u32 w[ETHTOOL_ERR_SNAPSHOT_LEN / 4] = {
        gfar_mib_accumulate(p, 0, gfar_mib(p, MIB_RX_OVERSIZE) + gfar_mib(p, MIB_RX_JABBER)),
        gfar_mib_accumulate(p, 1, gfar_mib(p, MIB_RX_UNDERSIZE)),
        (u32)p->extra_stats[GFAR_RX_BABR],
        (u32)p->extra_stats[GFAR_EBERR],
        gfar_mib(p, MIB_RX_PAUSE),
        gfar_mib(p, MIB_TX_PAUSE),
        (u32)p->extra_stats[GFAR_TX_BABT],
        gfar_mib(p, MIB_TX_LATE_COLLISION),
        gfar_mib(p, MIB_TX_TOTAL_COLLISION),
        gfar_mib(p, MIB_TX_DEFERRAL),
    };
    memcpy(record, w, sizeof(w));
}

// The extern "C" also gives the table external linkage, which a plain const object in C++ would
// not have. get_link and set_sg use the kernel's generic helpers.
extern "C" const ethtool_operations gfar_ethtool_ops = {
    .get_settings = gfar_gsettings,
    .set_settings = gfar_ssettings,
    .get_drvinfo = gfar_gdrvinfo,
    .get_regs_len = gfar_reglen,
    .get_regs = gfar_get_regs,
    .get_msglevel = gfar_get_msglevel,
    .set_msglevel = gfar_set_msglevel,
    .get_link = ethtool_op_get_link,
    .get_coalesce = gfar_gcoalesce,
    .set_coalesce = gfar_scoalesce,
    .get_ringparam = gfar_gringparam,
    .set_ringparam = gfar_sringparam,
    .get_rx_csum = gfar_get_rx_csum,
    .set_rx_csum = gfar_set_rx_csum,
    .get_tx_csum = gfar_get_tx_csum,
    .set_tx_csum = gfar_set_tx_csum,
    .set_sg = ethtool_op_set_sg,
    .get_strings = gfar_gstrings,
    .get_ethtool_stats = gfar_fill_stats,
    .get_sset_count = gfar_sset_count,
    .set_rxnfc = gfar_set_rxnfc,
    .get_err_snapshot = gfar_error_snapshot,
};

// The console dump. It takes no lock, so that it can run from any context
// that prints: the PHY is read through the last PowerQUICC bus without
// mdio_lock, and a caller that may race another MDIO user serialises
// with it itself.
extern "C" void gfar_dumpreg(net_device *dev) {
    gfar_port *p = gfar_priv(dev);
    phy_device *phy = p->phydev;
    printk("gfar_dumpreg():  net_device %08x priv %08x phydev %08x\n", (u32)(unsigned long)dev,
           (u32)(unsigned long)p, (u32)(unsigned long)phy);
    if (phy) {
        // Registers 11 to 14 are left out, so index and register number part after 10: v[11] holds
        // register 15 and v[26] register 30. The format's labels follow this list.
        static const u8 regs[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 16, 17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30 };
        u32 v[ARRAY_SIZE(regs)];
        // All values are read before the one printk, so the slow bus reads do not split the
        // output. The mask cuts each result to the 16 bits of a PHY register; a negative error
        // code would print as its low half.
        for (size_t i = 0; i < ARRAY_SIZE(regs); i++)
            v[i] = (u32)qel_mdio_read(phy->addr, regs[i]) & 0xffff;
        printk("PHYaddr %04x\n"
               "CSR(0)    %04x STATUS(1)    %04x  PHYID(2)    %04x PHYID(3)   %04x\n"
               "AN REG(4) %04x LinkPrtnr(5) %04x  ANEXP(6)    %04x NxtTX(7)   %04x\n"
               "LP NPG(8) %04x GE-CR(9)     %04x  GE-SR(10)   %04x\n"
               "EX-SR(15) %04x PHY-CR(16)   %04x  PHY_SR(17)  %04x IntEn(18)  %04x\n"
               "IntSt(19) %04x EXPHY-CR(20) %04x  RX-errc(21) %04x EXadr(22)  %04x\n"
               "GlbSt(23) %04x LED-CR(24)   %04x  LED-ovr(25) %04x EXPHY2(26) %04x\n"
               "EXPHY(27) %04x (28)         %04x  (29)        %04x (30)       %04x\n",
               phy->addr, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
               v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23],
               v[24], v[25], v[26]);
    }
    // The 27 offsets stand in the order of the labels below, so an entry added here needs its
    // label and argument at the same place.
    static const u16 offs[] = { 0x000, 0x010, 0x014, 0x018, 0x020, 0x024, 0x028, 0x02C, 0x030,
                                0x100, 0x104, 0x110, 0x114, 0x300, 0x304, 0x314, 0x330, 0x340,
                                0x500, 0x504, 0x508, 0x50C, 0x510, 0x53C, 0xA00, 0xBF8, 0xBFC };
    u32 r[ARRAY_SIZE(offs)];
    for (size_t i = 0; i < ARRAY_SIZE(offs); i++)
        r[i] = gfar_read(p, offs[i]);
    printk("tsec id   %08x    intevent    %08x   intmask %08x   edis    %08x\n"
           "ecntrl    %08x    minflr      %08x   ptv     %08x   dmactrl %08x\n"
           "tbipa     %08x    tctrl       %08x   tstat   %08x   txic    %08x\n"
           "tqueue    %08x    rctrl       %08x   rstat   %08x   rqueue  %08x\n"
           "rbifx     %08x    mrblr       %08x   maccfg1 %08x   maccfg2 %08x\n"
           "ipgifg    %08x    hafdup      %08x   maxfrm  %08x   ifstat  %08x\n"
           "fifocfg   %08x    attr        %08x   attreli %08x\n",
           r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13],
           r[14], r[15], r[16], r[17], r[18], r[19], r[20], r[21], r[22], r[23], r[24], r[25], r[26]);
}
EXPORT_KSYM(gfar_dumpreg);
