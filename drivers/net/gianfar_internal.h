// The eTSEC driver's records, registers and descriptor formats, shared by
// its data path (gianfar.cpp), probe (gianfar_probe.cpp), filtering and
// link configuration (gianfar_filter.cpp) and their suites.
#pragma once

#include <asm/io.h>
#include <net/etherdevice.h>
#include <net/ethtool.h>
#include <net/gianfar.h>
#include <xumel/interrupt.h>
#include <xumel/of.h>
#include <xumel/phy.h>
#include <xumel/spinlock.h>
#include <xumel/workqueue.h>

// Gives the driver's files their common ground: register offsets, event and descriptor bits, and
// the records that hang off the net device. A gfar_port lives in the device's private area and
// holds its groups by value and its rings by pointer; rings point back to their group and device,
// groups to their port. The inline helpers follow these links to the registers, port-wide ones
// through group 0 and per-group ones through the group's own window.
#define MAX_TX_QS 8
#define MAX_RX_QS 8
#define MAXGROUPS 2
#define GFAR_RING_DEFAULT 256
#define GFAR_RXB_SIZE 1536
#define GFAR_RXB_ALIGN 64
#define GFAR_FCB_LEN 8
#define GFAR_NAPI_WEIGHT 64
#define GFAR_IRQ_NAME 20
#define GFAR_FILER_SIZE 256
#define GFAR_QUIESCE_TRIES 1 // seconds the graceful stop waits for its events

// Byte offsets into a group's register window. Some names ending in 0 are the first of a run of
// 32-bit registers: the probe reaches the second group's ISRG word at GFAR_ISRG0 + 4 = 0xeb4.
enum : u32 {
    GFAR_TSEC_ID = 0x000,
    GFAR_IEVENT = 0x010,
    GFAR_IMASK = 0x014,
    GFAR_ECNTRL = 0x020,
    GFAR_MINFLR = 0x024,
    GFAR_DMACTRL = 0x02c,
    GFAR_FIFO_TX_THR = 0x08c,
    GFAR_FIFO_TX_STARVE = 0x098,
    GFAR_FIFO_TX_STARVE_OFF = 0x09c,
    GFAR_TCTRL = 0x100,
    GFAR_TSTAT = 0x104,
    GFAR_TXIC = 0x110,
    GFAR_TQUEUE = 0x114,
    GFAR_TBPTR0 = 0x184,
    GFAR_TBASE0 = 0x204,
    GFAR_RCTRL = 0x300,
    GFAR_RSTAT = 0x304,
    GFAR_RXIC = 0x310,
    GFAR_RQUEUE = 0x314,
    GFAR_RIR0 = 0x318,
    GFAR_RQFAR = 0x334,
    GFAR_RQFCR = 0x338,
    GFAR_RQFPR = 0x33c,
    GFAR_MRBLR = 0x340,
    GFAR_RBPTR0 = 0x384,
    GFAR_RBASE0 = 0x404,
    GFAR_MACCFG1 = 0x500,
    GFAR_MACCFG2 = 0x504,
    GFAR_MAXFRM = 0x510,
    GFAR_MACSTNADDR1 = 0x540,
    GFAR_MACSTNADDR2 = 0x544,
    GFAR_MIB = 0x680,
    GFAR_CAM1 = 0x738,
    GFAR_CAM2 = 0x73c,
    GFAR_IADDR0 = 0x800,
    GFAR_GADDR0 = 0x880,
    GFAR_ATTR = 0xbf8,
    GFAR_ATTRELI = 0xbfc,
    GFAR_RXIDLE = 0xd1c,
    GFAR_ISRG0 = 0xeb0,
    GFAR_RXIC0 = 0xed0,
    GFAR_TXIC0 = 0xf10,
};

// Interrupt events and masks.
enum : u32 {
    IEVENT_BABR = 0x80000000,
    IEVENT_RXC = 0x40000000,
    IEVENT_BSY = 0x20000000,
    IEVENT_EBERR = 0x10000000,
    IEVENT_BABT = 0x01000000,
    IEVENT_GTSC = 0x02000000,
    IEVENT_TXE = 0x00400000,
    IEVENT_TXB = 0x00200000,
    IEVENT_TXF = 0x00100000,
    IEVENT_LC = 0x00040000,
    IEVENT_CRL = 0x00020000,
    IEVENT_XFUN = 0x00010000,
    IEVENT_RXB0 = 0x00008000,
    IEVENT_MAG = 0x00000800,
    IEVENT_GRSC = 0x00000100,
    IEVENT_RXF0 = 0x00000080,
    IEVENT_DPE = 0x00000002,
    // BSY, RXB0 and RXF0: 0x20000000 | 0x8000 | 0x80.
    IEVENT_RX_MASK = 0x20008080,
    IEVENT_TX_MASK = 0x00300000,
    IEVENT_RTX_MASK = 0x20308080,
    // BSY is in this mask and in IEVENT_RX_MASK, so one such event matches both.
    IEVENT_ERR_MASK = 0xf5c70803,
    IMASK_DEFAULT = 0xf1710083,
    // IMASK_DEFAULT without BSY, TXF and RXF0: 0xf1710083 less 0x20100080. TXB stays set in both
    // masks.
    IMASK_RTX_DISABLED = 0xd1610003,
    IEVENT_GRACEFUL = 0x02000100,
};

// Descriptor status bits.
enum : u16 {
    // Transmit and receive bits share one numbering, so READY and EMPTY are the same top bit; on
    // either ring it means the controller owns the descriptor. Compare these with bd_status, which
    // has already moved the status into the low half.
    TXBD_READY = 0x8000,
    TXBD_WRAP = 0x2000,
    TXBD_INTERRUPT = 0x1000,
    TXBD_LAST = 0x0800,
    TXBD_CRC = 0x0400,
    TXBD_TOE = 0x0002,
    RXBD_EMPTY = 0x8000,
    RXBD_WRAP = 0x2000,
    RXBD_INTERRUPT = 0x1000,
    RXBD_LAST = 0x0800,
    RXBD_LARGE = 0x0020,
    RXBD_NONOCTET = 0x0010,
    RXBD_SHORT = 0x0008,
    RXBD_CRCERR = 0x0004,
    RXBD_OVERRUN = 0x0002,
    RXBD_TRUNCATED = 0x0001,
    // The six receive error bits above ORed together, 0x20 down to 0x01, so one test finds any of
    // them.
    RXBD_ERR = 0x003f,
};

// Device flags (caps).
enum : u32 {
    FSL_GIANFAR_DEV_HAS_GIGABIT = 0x1,
    FSL_GIANFAR_DEV_HAS_COALESCE = 0x2,
    FSL_GIANFAR_DEV_HAS_RMON = 0x4,
    FSL_GIANFAR_DEV_HAS_MULTI_INTR = 0x8,
    FSL_GIANFAR_DEV_HAS_CSUM = 0x10,
    FSL_GIANFAR_DEV_HAS_VLAN = 0x20,
    FSL_GIANFAR_DEV_HAS_EXTENDED_HASH = 0x40,
    FSL_GIANFAR_DEV_HAS_PADDING = 0x80,
    FSL_GIANFAR_DEV_HAS_MAGIC_PACKET = 0x100,
    FSL_GIANFAR_DEV_HAS_BD_STASHING = 0x200,
    FSL_GIANFAR_DEV_HAS_BUF_STASHING = 0x400,
    FSL_GIANFAR_DEV_HAS_TIMER = 0x800,
};

// Errata workarounds.
enum : u32 {
    GFAR_ERRATA_74 = 0x1,
    GFAR_ERRATA_76 = 0x2,
    GFAR_ERRATA_A002 = 0x4,
    GFAR_ERRATA_FORCE = 0x8,
    GFAR_ERRATA_NO_OFFLOAD = 0x10,
    GFAR_ERRATA_DMACTRL = 0x20,
    GFAR_ERRATA_FRAME_LIMIT = 0x40,
    GFAR_ERRATA_UNDERRUN_RESET = 0x80,
    GFAR_ERRATA_RX_HOLD = 0x100,
    GFAR_ERRATA_NO_TX_FLOW = 0x200,
};

// Port state bits.
enum : u32 {
    GFAR_RX_CSUM = 1u << 31,
    GFAR_EXT_HASH = 1u << 30,
    GFAR_BD_STASH = 1u << 29,
    GFAR_RX_FILER = 1u << 28,
};

// Message classes.
enum : u32 {
    GFAR_MSG_DRV = 0x1,
    GFAR_MSG_LINK = 0x4,
    GFAR_MSG_IFUP = 0x20,
    GFAR_MSG_RX_ERR = 0x40,
    GFAR_MSG_TX_ERR = 0x80,
    GFAR_MSG_INTR = 0x200,
    GFAR_MSG_RX_STATUS = 0x800,
};

// The error counters, in their order.
enum {
    GFAR_KERNEL_DROP,
    GFAR_RX_LARGE,
    GFAR_RX_SHORT,
    GFAR_RX_NONOCTET,
    GFAR_RX_CRCERR,
    GFAR_RX_OVERRUN,
    GFAR_RX_BSY,
    GFAR_RX_BABR,
    GFAR_RX_TRUNC,
    GFAR_EBERR,
    GFAR_TX_BABT,
    GFAR_TX_UNDERRUN,
    GFAR_RX_SKBMISSING,
    GFAR_TX_TIMEOUT,
    // Not a counter but their number, 14, which sizes extra_stats; a new counter goes above it.
    GFAR_EXTRA_STATS,
};

#define ETHTOOL_SRXFH 42

// One hardware descriptor. Status and length share a word, so a single 32-bit access reads or
// writes both at once.
struct gfar_bd {
    u32 status_len; // status in the upper half
    u32 buf;
};
// The controller steps through a ring by the descriptor's fixed size, so padding or an extra field
// would shift every entry after the first.
static_assert(sizeof(gfar_bd) == 8);

struct gfar_port;
struct gfar_group;
struct gfar_rx_ring;

struct gfar_tx_ring {
    spinlock_t txlock;
    skbuff **skbs;
    gfar_bd *base;
    u64 base_dma;
    gfar_bd *fill_pos;
    gfar_bd *reap_pos;
    u32 fill_slot;
    u32 reap_slot;
    u16 index;
    u32 ring_len;
    u32 free_descs;
    u8 coalesce_on;
    u32 coalesce_word;
    gfar_group *grp;
    net_device *dev;
    // Fixed from the probe on: the device's queue of the same index, the
    // TSTAT bit that clears this queue's halt, and the receive ring whose
    // length bounds the spare queue this ring's reclaim fills.
    dev_queue *ndq;
    u32 tstat_bit;
    gfar_rx_ring *spare_ring;
};

struct gfar_rx_ring {
    spinlock_t rxlock;
    skbuff **skbs;
    gfar_bd *base;
    u64 base_dma;
    gfar_bd *next_pos;
    u32 next_slot;
    u16 index;
    u32 ring_len;
    u8 coalesce_on;
    u32 coalesce_word;
    gfar_group *grp;
    net_device *dev;
    u64 rx_packets;
    u64 rx_bytes;
    u32 rx_dropped;
};

// One register window with its own interrupts, NAPI context and share of the queues. A port that
// is not etsec2 has exactly one.
struct gfar_group {
    u8 *regs;
    // Without a model property, or with model FEC, just irq_tx is mapped and the other two stay 0.
    unsigned irq_tx, irq_rx, irq_er;
    char name_tx[GFAR_IRQ_NAME], name_rx[GFAR_IRQ_NAME], name_er[GFAR_IRQ_NAME];
    napi poll;
    spinlock_t grplock;
    // The device tree puts queue 0 at bit 7; the probe reverses both maps, and from then on bit q
    // is queue q.
    u32 rx_map, tx_map;
    u32 num_rx_qs, num_tx_qs;
    // One bit for each queue of the group, built by the probe: queue q is 0x800000 >> q for
    // receive and 0x80000000 >> q for transmit.
    u32 rx_unhalt, tx_unhalt;
    gfar_port *port;
};

// The filer as written: control and property words of every entry.
struct gfar_filer {
    u32 ctrl[GFAR_FILER_SIZE];
    u32 prop[GFAR_FILER_SIZE];
};

struct gfar_port {
    u32 workarounds;
    u32 multi_group;
    // Groups mapped so far; during the probe it is also the index of the next free slot in
    // gfargrp.
    u32 num_grps;
    gfar_group gfargrp[MAXGROUPS];
    gfar_tx_ring *tx_queue[MAX_TX_QS];
    gfar_rx_ring *rx_queue[MAX_RX_QS];
    u32 num_tx_qs, num_rx_qs;
    u32 total_tx_ring_size, total_rx_ring_size;
    u32 rx_buf_len;
    u16 rx_pad;
    u32 caps;
    u32 state_bits;
    // Offsets of the hash table's registers, the first hash_count of them valid. At 32 bits each,
    // hash_count * 32 equals 1 << hash_width: 16 registers give 512 bins and width 9, 8 give 256
    // and width 8.
    u32 hash_regs[16];
    u32 hash_count;
    u32 hash_width;
    u32 fifo_threshold, fifo_starve, fifo_starve_off;
    u32 rx_stash_size, rx_stash_index;
    int interface;
    bool rgmii_id; // the device tree asked for internal delay
    of_node *phy_node;
    of_node *tbi_node;
    phy_device *phydev;
    int oldlink, oldspeed, oldduplex;
    u32 msg_mask;
    work_item restart_work;
    skb_queue rx_spare;
    u64 extra_stats[GFAR_EXTRA_STATS];
    void *vlgrp;
    bool rx_stamping, tx_stamping;
    u32 filer_free_top;
    spinlock_t bflock;
    u32 mib_last[2], mib_total[2];
    // Per port: every controller has a filer of its own.
    gfar_filer filer;
    net_device *dev;
    device *ofdev;
    gfar_bd *bd_block;
    u64 bd_block_dma;
    size_t bd_block_size;
    unsigned long tx_started_at;
};

// The port is the device's private area, so it has no lifetime of its own: free_netdev releases
// both.
static inline gfar_port *gfar_priv(const net_device *dev) { return (gfar_port *)netdev_priv(dev); }

// Port-wide registers are reached through the first group's window, so group 0 must be mapped
// before any call. in_be32 reads the big-endian register and keeps device accesses in order.
static inline u32 gfar_read(const gfar_port *p, u32 off) {
    return in_be32((volatile u32 *)(p->gfargrp[0].regs + off));
}
static inline void gfar_write(const gfar_port *p, u32 off, u32 v) {
    out_be32((volatile u32 *)(p->gfargrp[0].regs + off), v);
}
static inline u32 gfar_grp_read(const gfar_group *g, u32 off) { return in_be32((volatile u32 *)(g->regs + off)); }
static inline void gfar_grp_write(const gfar_group *g, u32 off, u32 v) {
    out_be32((volatile u32 *)(g->regs + off), v);
}
// Clears, then sets, so a bit in both masks ends up set. The read and the write are separate
// accesses and no lock is taken here: two callers on one register must exclude each other or one
// change is lost.
static inline void gfar_bits(const gfar_port *p, u32 off, u32 clear, u32 set) {
    gfar_write(p, off, (gfar_read(p, off) & ~clear) | set);
}

// The relaxed atomic load makes the compiler read memory afresh, since the controller changes the
// word on its own. It orders nothing else: a caller that goes on to read the buffer needs a
// barrier.
static inline u32 bd_status(const gfar_bd *bd) { return __atomic_load_n(&bd->status_len, __ATOMIC_RELAXED) >> 16; }
static inline u32 bd_length(const gfar_bd *bd) { return __atomic_load_n(&bd->status_len, __ATOMIC_RELAXED) & 0xffff; }

extern "C" {
extern const char gfar_driver_name[];
// Data path (gianfar.cpp).
int gfar_up(net_device *dev);
int gfar_down(net_device *dev);
int gfar_xmit(skbuff *skb, net_device *dev);
void gfar_tx_stall(net_device *dev);
net_device_stats *gfar_collect_stats(net_device *dev);
int gfar_rx_poll(napi *n, int budget);
irqreturn_t gfar_irq_single(int irq, void *grp);
irqreturn_t gfar_irq_rx(int irq, void *grp);
irqreturn_t gfar_irq_tx(int irq, void *grp);
irqreturn_t gfar_irq_error(int irq, void *grp);
int gfar_hw_bringup(net_device *dev);
void gfar_hw_teardown(net_device *dev);
// Teardown, the change, bring-up, with the port's polls held off.
void gfar_rebuild(net_device *dev, void (*change)(gfar_port *port));
void gfar_hw_quiesce(gfar_port *port);
void gfar_hw_quiesce_locked(gfar_port *port);
void gfar_hw_run(gfar_port *port);
int gfar_rx_harvest(gfar_rx_ring *rxq, int limit);
int gfar_tx_reclaim(gfar_tx_ring *txq);
void gfar_coalesce_apply(gfar_port *port, u32 rx_mask, u32 tx_mask);
void gfar_restart_work(work_item *work);
// Every transmit or receive queue's lock, taken in index order, let go in
// the reverse order.
void gfar_lock_tx_queues(gfar_port *port);
void gfar_unlock_tx_queues(gfar_port *port);
void gfar_lock_rx_queues(gfar_port *port);
void gfar_unlock_rx_queues(gfar_port *port);
// A transmit ring's fixed links to its device queue, halt bit and spare
// queue's receive ring, once the port's queues exist.
void gfar_tx_ring_bind(gfar_port *port, gfar_tx_ring *txq);
// Probe (gianfar_probe.cpp).
u32 gfar_errata_for(u32 pvr, u32 svr);
// Filtering and link configuration (gianfar_filter.cpp).
void gfar_write_station_addr(gfar_port *port, int n, const u8 *addr);
int gfar_set_hwaddr(net_device *dev, void *addr);
void gfar_set_rx_filter(net_device *dev);
void gfar_hash_add(net_device *dev, const u8 *addr);
void gfar_filer_defaults(gfar_port *port);
u32 gfar_filer_class_cluster(gfar_port *port, u32 index, u32 cls);
int gfar_filer_hash_rules(gfar_port *port, u32 flow_bits, u32 flow_type);
int gfar_set_rx_hash(net_device *dev, ethtool_rxnfc *cmd);
void gfar_vlan_attach(net_device *dev, void *grp);
int gfar_new_mtu(net_device *dev, int mtu);
void gfar_link_update(net_device *dev);
int gfar_phy_setup(net_device *dev);
void gfar_tbi_setup(net_device *dev);
int gfar_dev_ioctl(net_device *dev, ifreq *ifr, int cmd);
// Ethtool operations and the console dump (gianfar_ethtool.cpp); the
// tuning files (gianfar_sysfs.cpp).
extern const ethtool_operations gfar_ethtool_ops;
void gfar_init_sysfs(net_device *dev);
}
