// Network devices: the device record and its operations, transmit queues,
// the registry with its notifier chain and lookups (net/core/dev.cpp),
// protocol handlers, poll contexts and the receive path
// (net/core/dev_receive.cpp), the transmit path (net/core/dev_xmit.cpp),
// device state and settings (net/core/dev_state.cpp), address lists
// (net/core/dev_addr_lists.cpp), link watch (net/core/link_watch.cpp) and
// the class "net" (net/core/net_sysfs.cpp).
#pragma once

#include <net/skbuff.h>
#include <xumel/atomic.h>
#include <xumel/bitops.h>
#include <xumel/device.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/notifier.h>
#include <xumel/rcupdate.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct net_device;
struct net_namespace;
struct qdisc;
struct ethtool_operations;
struct link_header_ops;
struct link_kind_ops;
struct neigh_parms;
struct ifreq;
struct dev_io_map;
struct ifla_vf_info;
struct sockaddr;
struct task_struct;
struct seq_file;
struct sysfs_attribute_group;

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define IFALIASZ 256

// link_state bits.
enum : unsigned {
    LINK_STATE_START = 0,
    LINK_STATE_PRESENT = 1,
    LINK_STATE_NOCARRIER = 2,
    LINK_STATE_LINKWATCH_PENDING = 3,
    LINK_STATE_DORMANT = 4,
};

// Feature bits.
enum : u32 {
    NETIF_F_SG = 0x1,
    NETIF_F_IP_CSUM = 0x2,
    NETIF_F_NO_CSUM = 0x4,
    NETIF_F_HW_CSUM = 0x8,
    NETIF_F_IPV6_CSUM = 0x10,
    NETIF_F_HIGHDMA = 0x20,
    NETIF_F_FRAGLIST = 0x40,
    NETIF_F_GSO = 0x800,
    NETIF_F_LLTX = 0x1000,
    NETIF_F_NETNS_LOCAL = 0x2000,
    NETIF_F_GRO = 0x4000,
    NETIF_F_LRO = 0x8000,
    NETIF_F_TSO = 0x10000,
    NETIF_F_UFO = 0x20000,
    NETIF_F_TSO_ECN = 0x80000,
    NETIF_F_TSO6 = 0x100000,
    NETIF_F_FCOE_CRC = 0x1000000,
    NETIF_F_GSO_SHIFT = 16,
    NETIF_F_GSO_MASK = 0xff0000,
    // What software segmentation gives a device with NETIF_F_GSO.
    NETIF_F_GSO_SOFTWARE = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6,
    NETIF_F_ALL_CSUM = NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM,
};

// Private flags.
enum : u16 {
    IFF_SLAVE_INACTIVE = 0x4,
    IFF_MASTER_8023AD = 0x8,
    IFF_MASTER_ALB = 0x10,
    IFF_SLAVE_NEEDARP = 0x40,
    IFF_BONDING = 0x100,
    IFF_XMIT_DST_RELEASE = 0x400,
};

// Interface flags.
enum : u32 {
    IFF_UP = 0x1,
    IFF_BROADCAST = 0x2,
    IFF_DEBUG = 0x4,
    IFF_LOOPBACK = 0x8,
    IFF_POINTOPOINT = 0x10,
    IFF_NOTRAILERS = 0x20,
    IFF_RUNNING = 0x40,
    IFF_NOARP = 0x80,
    IFF_PROMISC = 0x100,
    IFF_ALLMULTI = 0x200,
    IFF_MASTER = 0x400,
    IFF_SLAVE = 0x800,
    IFF_MULTICAST = 0x1000,
    IFF_PORTSEL = 0x2000,
    IFF_AUTOMEDIA = 0x4000,
    IFF_DYNAMIC = 0x8000,
    IFF_LOWER_UP = 0x10000,
    IFF_DORMANT = 0x20000,
};

// Registration states.
enum : u32 {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED = 1,
    NETREG_UNREGISTERING = 2,
    NETREG_UNREGISTERED = 3,
    NETREG_RELEASED = 4,
    NETREG_DUMMY = 5,
};

// Operational states.
enum : u8 {
    IF_OPER_UNKNOWN = 0,
    IF_OPER_NOTPRESENT = 1,
    IF_OPER_DOWN = 2,
    IF_OPER_LOWERLAYERDOWN = 3,
    IF_OPER_TESTING = 4,
    IF_OPER_DORMANT = 5,
    IF_OPER_UP = 6,
};

// Device notifier events.
enum : unsigned long {
    NETDEV_UP = 1,
    NETDEV_DOWN = 2,
    NETDEV_CHANGE = 4,
    NETDEV_REGISTER = 5,
    NETDEV_UNREGISTER = 6,
    NETDEV_CHANGEMTU = 7,
    NETDEV_CHANGEADDR = 8,
    NETDEV_GOING_DOWN = 9,
    NETDEV_CHANGENAME = 10,
    NETDEV_FEAT_CHANGE = 11,
    NETDEV_PRE_UP = 13,
    NETDEV_PRE_TYPE_CHANGE = 14,
    NETDEV_POST_TYPE_CHANGE = 15,
    NETDEV_POST_INIT = 16,
    NETDEV_UNREGISTER_BATCH = 17,
    NETDEV_NOTIFY_PEERS = 19,
};

// Driver transmit results; anything at or below NETDEV_TX_CONSUMED_MAX, or
// negative, means the frame was consumed.
enum : int {
    NETDEV_TX_OK = 0,
    NETDEV_TX_BUSY = 0x10,
    NETDEV_TX_LOCKED = 0x20,
    NETDEV_TX_CONSUMED_MAX = 14,
};

struct net_device_stats {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u32 rx_errors;
    u32 tx_errors;
    u32 rx_dropped;
    u32 tx_dropped;
    u32 multicast;
    u32 collisions;
    u32 rx_length_errors;
    u32 rx_over_errors;
    u32 rx_crc_errors;
    u32 rx_frame_errors;
    u32 rx_fifo_errors;
    u32 rx_missed_errors;
    u32 tx_aborted_errors;
    u32 tx_carrier_errors;
    u32 tx_fifo_errors;
    u32 tx_heartbeat_errors;
    u32 tx_window_errors;
    u32 rx_compressed;
    u32 tx_compressed;
};

// The _xmit_lock owner while nobody holds it.
#define XMIT_OWNER_NONE ((task_struct *)-1L)

// queue_state bits.
enum : unsigned {
    QUEUE_STATE_XOFF = 0,   // stopped by the driver
    QUEUE_STATE_FROZEN = 1, // frozen by the stack
};

// One transmit queue of a device, or its receive-side record.
struct dev_queue {
    net_device *dev;
    struct qdisc *qdisc; // active
    unsigned long queue_state;
    struct qdisc *parked_qdisc;
    spinlock_t _xmit_lock;
    task_struct *xmit_lock_owner;
    unsigned long last_xmit_at;
    u32 tx_bytes;
    u32 tx_packets;
    u32 tx_dropped;
};

// One address of a device's own or secondary unicast list.
struct netdev_hw_addr {
    list_head list;
    u8 addr[MAX_ADDR_LEN];
    u8 type; // NETDEV_HW_ADDR_T_*
    int refcount;
    u8 synced;
    rcu_head rcu_head;
};

enum : u8 {
    NETDEV_HW_ADDR_T_LAN = 1,
    NETDEV_HW_ADDR_T_UNICAST = 4,
};

struct netdev_hw_addr_list {
    list_head list;
    int count;
};

// One multicast address: references, and one held for user space.
struct dev_addr_list {
    dev_addr_list *next;
    u8 da_addr[MAX_ADDR_LEN];
    u8 da_addrlen;
    u8 da_synced;
    int da_users;
    int da_gusers;
};

// The device's operations, 26 slots in this order.
struct netdev_operations {
    int (*init)(net_device *dev);
    void (*uninit)(net_device *dev);
    int (*open)(net_device *dev);
    int (*stop)(net_device *dev);
    int (*start_xmit)(skbuff *skb, net_device *dev);
    u16 (*select_queue)(net_device *dev, skbuff *skb);
    void (*change_rx_flags)(net_device *dev, int flags);
    void (*set_rx_mode)(net_device *dev);
    void (*set_multicast_list)(net_device *dev);
    int (*set_mac_address)(net_device *dev, void *addr);
    int (*validate_addr)(net_device *dev);
    int (*do_ioctl)(net_device *dev, ifreq *ifr, int cmd);
    int (*set_config)(net_device *dev, dev_io_map *map);
    int (*change_mtu)(net_device *dev, int new_mtu);
    int (*neigh_setup)(net_device *dev, neigh_parms *parms);
    void (*tx_timeout)(net_device *dev);
    net_device_stats *(*get_stats)(net_device *dev);
    void (*vlan_rx_register)(net_device *dev, void *grp);
    void (*vlan_rx_add_vid)(net_device *dev, unsigned short vid);
    void (*vlan_rx_kill_vid)(net_device *dev, unsigned short vid);
    int (*set_vf_mac)(net_device *dev, int queue, u8 *mac);
    int (*set_vf_vlan)(net_device *dev, int queue, u16 vlan, u8 qos);
    int (*set_vf_tx_rate)(net_device *dev, int vf, int rate);
    int (*get_vf_config)(net_device *dev, int vf, ifla_vf_info *ivf);
    int (*rx_intercept)(skbuff *skb, net_device *dev);
    int (*inject_rx)(skbuff *skb, net_device *dev);
};

struct net_device {
    char name[IFNAMSIZ];
    hlist_node name_hash_link;
    char *ifalias;
    unsigned long shared_mem_end;
    unsigned long shared_mem_start;
    unsigned long io_base;
    unsigned int irq_line;
    u8 port_type;
    u8 dma_channel;
    unsigned long link_state;
    list_head dev_list_link;
    list_head napi_list;
    list_head unreg_link;
    u32 features;
    int ifindex;
    int iflink;
    net_device_stats stats;
    const void *wireless_handlers;
    void *wireless_data;
    const netdev_operations *dev_ops;
    const ethtool_operations *tool_ops;
    const link_header_ops *link_hdr_ops;
    u32 flags;
    u16 user_flags;
    u16 private_flags;
    u16 alloc_pad;
    u8 operstate;
    u8 link_mode;
    u32 opaque_index;
    u32 user_tag_a;
    u32 user_tag_b;
    u32 divert_unroutable;
    u32 mtu;
    u16 type;
    u16 hard_hdr_len;
    u16 extra_headroom;
    u16 extra_tailroom;
    net_device *master_dev;
    u8 hw_addr_perm[MAX_ADDR_LEN];
    u8 addr_len;
    u16 dev_id;
    netdev_hw_addr_list unicast_list;
    int unicast_promisc;
    spinlock_t addr_list_lock;
    dev_addr_list *multicast_list;
    int multicast_count;
    int promisc_count;
    int allmulti_count;
    // Per-protocol state; all clear once unregistration finishes.
    void *ip_ptr; // the IPv4 in_device
    void *ip6_ptr;
    void *packet_ptr;
    unsigned long last_rx_at;
    u8 *hw_addr; // the first entry of hw_addr_list
    netdev_hw_addr_list hw_addr_list;
    u8 broadcast[MAX_ADDR_LEN];
    dev_queue rx_queue_rec;
    dev_queue *tx_queues;
    u32 tx_queue_count;
    u32 tx_queue_active;
    qdisc *root_qdisc;
    u32 tx_queue_len;
    spinlock_t tx_global_lock;
    int watchdog_period;
    timer_list watchdog_timer;
    unsigned long last_xmit_at;
    atomic_t ref_count;
    list_head pending_link;
    hlist_node index_hash_link;
    list_head link_watch_link;
    u32 reg_state;
    void (*dev_destructor)(net_device *dev);
    net_namespace *owner_net;
    void *driver_private;
    u32 alb_rewrite;
    device parent_dev;
    const link_kind_ops *link_kind_ops;
    u32 vlan_features;
    u32 gso_max_size;
    // The sysfs groups: a driver's own first when it sets one, then
    // "statistics", then "wireless" for wireless devices
    // (net/core/net_sysfs.cpp).
    const sysfs_attribute_group *sysfs_groups[4];
};

#define NETDEV_ALIGN 32
static_assert(offsetof(net_device, name) == 0);

static inline void *netdev_priv(const net_device *dev) {
    return (char *)dev + ALIGN(sizeof(net_device), (size_t)NETDEV_ALIGN);
}
static inline net_device *parent_to_netdev(device *d) { return container_of(d, net_device, parent_dev); }

// Link-layer room a device's frames need before their network header, and
// in all with the tail, each rounded up past a 16-byte boundary.
static inline unsigned netdev_reserved_space(const net_device *dev) {
    return ((dev->hard_hdr_len + dev->extra_headroom) & ~15u) + 16;
}
static inline unsigned netdev_allocated_space(const net_device *dev) {
    return ((dev->hard_hdr_len + dev->extra_headroom + dev->extra_tailroom) & ~15u) + 16;
}
static inline void dev_hold(net_device *dev) { atomic_inc(&dev->ref_count); }
static inline void dev_put(net_device *dev) { atomic_dec(&dev->ref_count); }

static inline bool netif_running(const net_device *dev) { return test_bit(LINK_STATE_START, &dev->link_state); }
static inline bool netif_device_present(const net_device *dev) {
    return test_bit(LINK_STATE_PRESENT, &dev->link_state);
}
static inline bool netif_carrier_ok(const net_device *dev) {
    return !test_bit(LINK_STATE_NOCARRIER, &dev->link_state);
}
static inline bool netif_dormant(const net_device *dev) { return test_bit(LINK_STATE_DORMANT, &dev->link_state); }
static inline bool netif_oper_up(const net_device *dev) {
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

static inline dev_queue *netdev_get_tx_queue(const net_device *dev, unsigned index) {
    return &dev->tx_queues[index];
}
static inline void netif_tx_start_queue(dev_queue *q) { clear_bit(QUEUE_STATE_XOFF, &q->queue_state); }
static inline void netif_tx_stop_queue(dev_queue *q) { set_bit(QUEUE_STATE_XOFF, &q->queue_state); }
static inline bool netif_tx_queue_stopped(const dev_queue *q) {
    return test_bit(QUEUE_STATE_XOFF, &q->queue_state);
}
static inline bool netif_tx_queue_frozen(const dev_queue *q) {
    return test_bit(QUEUE_STATE_FROZEN, &q->queue_state);
}
static inline bool netif_tx_queue_halted(const dev_queue *q) {
    return q->queue_state & ((1ul << QUEUE_STATE_XOFF) | (1ul << QUEUE_STATE_FROZEN));
}
static inline void netif_start_queue(net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_stop_queue(net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const net_device *dev) {
    return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}

static inline void __netif_tx_lock(dev_queue *q, task_struct *owner) ACQUIRE(q->_xmit_lock) {
    spin_lock(&q->_xmit_lock);
    q->xmit_lock_owner = owner;
}
static inline void __netif_tx_unlock(dev_queue *q) RELEASE(q->_xmit_lock) {
    q->xmit_lock_owner = XMIT_OWNER_NONE;
    spin_unlock(&q->_xmit_lock);
}

// Protocol handlers.

#define ETH_P_ALL 0x0003
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_IPV6 0x86DD
#define ETH_P_SLOW 0x8809
#define ETH_P_FCOE 0x8906

struct packet_handler {
    __be16 type; // ETH_P_ALL: every protocol
    net_device *bound_dev; // none: any device
    int (*rx_fn)(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
    skbuff *(*gso_segment_fn)(skbuff *skb, u32 features);
    int (*gso_check_fn)(skbuff *skb);
    skbuff **(*gro_receive_fn)(skbuff **head, skbuff *skb);
    int (*gro_complete_fn)(skbuff *skb);
    void *owner_tag;
    list_head handler_link;
};

// Poll contexts.

enum : unsigned {
    NAPI_STATE_SCHED = 0,
    NAPI_STATE_DISABLE = 1,
    NAPI_STATE_NPSVC = 2,
};

struct napi {
    list_head poll_link;
    unsigned long napi_state;
    int poll_weight;
    int (*poll_fn)(napi *n, int budget);
    int held_count;
    net_device *owner_dev;
    list_head dev_napi_link;
    skbuff *gro_held; // newest first, linked by queue_next
    skbuff *frags_skb;
};

// Merging results.
enum : int {
    GRO_MERGED = 0,
    GRO_MERGED_FREE = 1,
    GRO_HELD = 2,
    GRO_NORMAL = 3,
    GRO_DROP = 4,
};
#define MAX_GRO_SKBS 8

// The processor's receive and transmit state (one processor).
struct cpu_net_state {
    u32 rx_total;
    u32 rx_dropped_backlog;
    u32 rx_squeezed;
    u32 tx_collisions;
    qdisc *output_list;
    skb_queue input_queue; // the backlog
    list_head napi_poll_list;
    skbuff *completion_list;
    napi backlog_napi;
};

// A registry listener.
struct netdev_notifier_entry;

extern "C" {
extern rwlock_t dev_base_lock;
extern cpu_net_state cpu_net;
extern int netdev_max_backlog;
extern int netdev_budget;
extern int weight_p;
// Receive time stamps are wanted (net_enable_timestamp).
extern atomic_t netstamp_needed;

// Allocation and naming (net/core/dev.cpp).
net_device *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(net_device *),
                            unsigned int queue_count);
void free_netdev(net_device *dev);
void init_dummy_netdev(net_device *dev);
int dev_valid_name(const char *name);
int dev_alloc_name(net_device *dev, const char *name);
int netdev_rename(net_device *dev, const char *newname);
int netdev_set_ifalias(net_device *dev, const char *alias, size_t len);

// Registration.
int register_netdevice(net_device *dev);
int register_netdev(net_device *dev);
void unregister_netdevice_queue(net_device *dev, list_head *head);
void unregister_netdevice_many(list_head *head);
void unregister_netdev(net_device *dev);
void synchronize_net(void);

// Notifiers.
int register_netdevice_notifier(notifier_entry *nb);
int unregister_netdevice_notifier(notifier_entry *nb);
int netdev_notify(unsigned long val, net_device *dev);
void netdev_state_change(net_device *dev);
void netdev_features_change(net_device *dev);
void netdev_bonding_change(net_device *dev, unsigned long event);

// Lookups.
net_device *__dev_get_by_name(net_namespace *net, const char *name);
net_device *dev_get_by_name_rcu(net_namespace *net, const char *name);
net_device *dev_get_by_name(net_namespace *net, const char *name);
net_device *__dev_get_by_index(net_namespace *net, int ifindex);
net_device *dev_get_by_index_rcu(net_namespace *net, int ifindex);
net_device *dev_get_by_index(net_namespace *net, int ifindex);
net_device *dev_get_by_opqindex(u32 opqindex);
net_device *dev_get_by_opqindex_ref(u32 opqindex);
net_device *dev_getbyhwaddr(net_namespace *net, unsigned short type, const u8 *ha);
net_device *__dev_getfirstbyhwtype(net_namespace *net, unsigned short type);
net_device *dev_getfirstbyhwtype(net_namespace *net, unsigned short type);
net_device *dev_get_by_flags(net_namespace *net, unsigned short flags, unsigned short mask);
char *netdev_parent_driver_name(net_device *dev, char *buf, size_t len);
void dev_load(net_namespace *net, const char *name);

// Receive (net/core/dev_receive.cpp).
void dev_add_pack(packet_handler *pt);
void __dev_remove_pack(packet_handler *pt);
void dev_remove_pack(packet_handler *pt);
int netif_rx(skbuff *skb);
// The entry point; the bare name below is the inline form.
int(netif_rx_ni)(skbuff *skb);
int netif_receive_skb(skbuff *skb);
void __napi_schedule(napi *n);
void netif_napi_add(net_device *dev, napi *n, int (*poll)(napi *, int), int weight);
void netif_napi_del(napi *n);
// With interrupts disabled.
void __napi_complete(napi *n);
void napi_complete(napi *n);
int napi_gro_receive(napi *n, skbuff *skb);
int napi_gro_frags(napi *n);
skbuff *napi_get_frags(napi *n);
void napi_gro_flush(napi *n);
int dev_gro_receive(napi *n, skbuff *skb);
int napi_skb_finish(int ret, skbuff *skb);
int napi_frags_finish(napi *n, skbuff *skb, int ret);
skbuff *napi_frags_skb(napi *n);
void napi_reuse_skb(napi *n, skbuff *skb);
void skb_gro_reset_offset(skbuff *skb);
void netif_taps_deliver(skbuff *skb);
void netdev_rx_csum_fault(net_device *dev);
void net_enable_timestamp(void);
// The interface commands of socket ioctls (net/core/dev_ioctl.cpp).
int netdev_ioctl(net_namespace *net, unsigned cmd, void *arg);
void net_disable_timestamp(void);

// Transmit (net/core/dev_xmit.cpp).
int dev_queue_xmit(skbuff *skb);
dev_queue *dev_pick_tx(net_device *dev, skbuff *skb);
u16 skb_tx_hash(const net_device *dev, const skbuff *skb);
int skb_checksum_help(skbuff *skb);
skbuff *skb_gso_segment(skbuff *skb, u32 features);
int netdev_hard_xmit(skbuff *skb, net_device *dev, dev_queue *txq);
void dev_kfree_skb_irq(skbuff *skb);
void dev_kfree_skb_any(skbuff *skb);
void __netif_schedule(qdisc *q);
void netif_device_detach(net_device *dev);
void netif_device_attach(net_device *dev);
int dev_forward_skb(net_device *dev, skbuff *skb);
void skb_set_dev(skbuff *skb, net_device *dev);

// State and settings (net/core/dev_state.cpp).
int dev_open(net_device *dev);
int dev_close(net_device *dev);
unsigned dev_get_flags(const net_device *dev);
int dev_change_flags(net_device *dev, unsigned flags);
void dev_disable_lro(net_device *dev);
int dev_set_promiscuity(net_device *dev, int inc);
int dev_set_allmulti(net_device *dev, int inc);
void dev_promisc_mf(net_device *dev, int value);
void dev_refresh_rx_filter(net_device *dev);
int dev_set_mtu(net_device *dev, int new_mtu);
int dev_set_mac_address(net_device *dev, sockaddr *sa);
int netdev_set_master(net_device *slave, net_device *master);
void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev);
u32 netdev_fix_features(u32 features, const char *name);
u32 netdev_increment_features(u32 all, u32 one, u32 mask);
const net_device_stats *dev_get_stats(net_device *dev);
void dev_txq_stats_fold(const net_device *dev, net_device_stats *stats);

// Address lists (net/core/dev_addr_lists.cpp).
int dev_addr_add(net_device *dev, const u8 *addr, u8 addr_type);
int dev_addr_del(net_device *dev, const u8 *addr, u8 addr_type);
int dev_addr_add_multiple(net_device *to, net_device *from, u8 addr_type);
int dev_addr_del_multiple(net_device *to, net_device *from, u8 addr_type);
int dev_unicast_add(net_device *dev, const u8 *addr);
int dev_unicast_delete(net_device *dev, const u8 *addr);
int dev_unicast_sync(net_device *to, net_device *from);
void dev_unicast_unsync(net_device *to, net_device *from);
int dev_mc_add(net_device *dev, const u8 *addr, int alen, int glbl);
int dev_mc_delete(net_device *dev, const u8 *addr, int alen, int glbl);
int dev_mc_sync(net_device *to, net_device *from);
void dev_mc_unsync(net_device *to, net_device *from);
int __dev_addr_sync(dev_addr_list **to, int *to_count, dev_addr_list **from, int *from_count);
void __dev_addr_unsync(dev_addr_list **to, int *to_count, dev_addr_list **from, int *from_count);

// Link watch (net/core/link_watch.cpp).
void linkwatch_fire_event(net_device *dev);

// Namespace moves, boot settings and start-up (net/core/dev_setup.cpp).
// Into net, renamed by pattern when the name is taken there; the caller
// holds the routing-netlink lock.
int dev_change_net_namespace(net_device *dev, net_namespace *net, const char *pattern);
// Into net keeping name and index, down and unannounced (a VRF move).
int dev_move_to_net(net_device *dev, net_namespace *net);
int netdev_boot_setup_check(net_device *dev);
unsigned long netdev_boot_probe_base(const char *prefix, int unit);

// Sysfs presence (net/core/net_sysfs.cpp).
int netdev_class_create_file(class_attribute *attr);
void netdev_class_remove_file(class_attribute *attr);
}

static inline net_namespace *dev_net(const net_device *dev) { return dev->owner_net; }

// dev_get_flags and dev_get_stats in line, for the link messages.
static inline unsigned netdev_flags_of(const net_device *dev) {
    unsigned flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP |
                                     IFF_DORMANT)) |
                     (dev->user_flags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}
static inline const net_device_stats *netdev_stats_of(net_device *dev) {
    if (dev->dev_ops && dev->dev_ops->get_stats)
        return dev->dev_ops->get_stats(dev);
    dev_txq_stats_fold(dev, &dev->stats);
    return &dev->stats;
}
// The transmit queues' counters folded into stats, dev_txq_stats_fold's
// work in line.
static __always_inline void dev_txq_stats_fold_in_line(const net_device *dev,
                                                      net_device_stats *stats) {
    unsigned long tx_bytes = 0, tx_packets = 0, tx_dropped = 0;
    // Most devices have one queue, read without the loop; the others' in a
    // plain loop, which needs no saved registers.
    unsigned count = dev->tx_queue_count;
    if (likely(count == 1)) {
        const dev_queue *txq = netdev_get_tx_queue(dev, 0);
        tx_bytes = txq->tx_bytes;
        tx_packets = txq->tx_packets;
        tx_dropped = txq->tx_dropped;
    } else {
#pragma clang loop unroll(disable) interleave(disable)
        for (unsigned i = 0; i < count; i++) {
            const dev_queue *txq = netdev_get_tx_queue(dev, i);
            tx_bytes += txq->tx_bytes;
            tx_packets += txq->tx_packets;
            tx_dropped += txq->tx_dropped;
        }
    }
    if (tx_bytes || tx_packets || tx_dropped) {
        stats->tx_bytes = tx_bytes;
        stats->tx_packets = tx_packets;
        stats->tx_dropped = (u32)tx_dropped;
    }
}

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_list, dev_list_link)
#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe(d, n, &(net)->dev_list, dev_list_link)

static inline void dev_kfree_skb(skbuff *skb) { kfree_skb(skb); }

static inline bool napi_schedule_prep(napi *n) {
    return !test_bit(NAPI_STATE_DISABLE, &n->napi_state) &&
           !test_and_set_bit(NAPI_STATE_SCHED, &n->napi_state);
}
static inline void napi_schedule(napi *n) {
    if (napi_schedule_prep(n))
        __napi_schedule(n);
}
static inline void napi_enable(napi *n) { clear_bit(NAPI_STATE_SCHED, &n->napi_state); }
// Waits for a scheduled poll to end, then keeps the context off.
static inline void napi_disable(napi *n) {
    set_bit(NAPI_STATE_DISABLE, &n->napi_state);
    while (test_and_set_bit(NAPI_STATE_SCHED, &n->napi_state))
        msleep(1);
    clear_bit(NAPI_STATE_DISABLE, &n->napi_state);
}

static inline void netif_tx_wake_queue(dev_queue *q) {
    if (test_and_clear_bit(QUEUE_STATE_XOFF, &q->queue_state))
        __netif_schedule(q->qdisc);
}
static inline void netif_wake_queue(net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }

// A poll context put on the poll list and the receive softirq raised, with
// interrupts disabled.
static __always_inline void napi_schedule_irqoff(napi *n) {
    list_add_tail(&n->poll_link, &cpu_net.napi_poll_list);
    softirq_raise_irqoff(NET_RX_SOFTIRQ);
}

// netif_rx's steps (net/core/dev_receive.cpp), in line for the loopback's
// transmit, which hands the buffer to the backlog in its own frame.
static __always_inline int __netif_rx(skbuff *skb) {
    // An unstamped frame stays at 0 unless stamps are wanted.
    if (!skb->stamp.tv64 && atomic_read(&netstamp_needed))
        skb->stamp = ktime_get_real();
    skb_queue *backlog = &cpu_net.input_queue;
    irq_off_guard g;
    cpu_net.rx_total++;
    if (backlog->qlen > (u32)netdev_max_backlog) {
        cpu_net.rx_dropped_backlog++;
        kfree_skb(skb);
        return 1;
    }
    if (!backlog->qlen) {
        // napi_schedule_prep's test and set without the reservation:
        // interrupts are off on the one processor, so nothing changes the
        // state between the load and the store.
        napi *n = &cpu_net.backlog_napi;
        unsigned long st = READ_ONCE(n->napi_state);
        if (!(st & (1ul << NAPI_STATE_DISABLE | 1ul << NAPI_STATE_SCHED))) {
            WRITE_ONCE(n->napi_state, st | 1ul << NAPI_STATE_SCHED);
            napi_schedule_irqoff(n);
        }
    }
    __skb_queue_tail(backlog, skb);
    return 0;
}

// netif_rx, then what it left pending run at once, for callers in process
// context; inside a transmit, with softirqs off, nothing is called.
static __always_inline int netif_rx_ni_inline(skbuff *skb) {
    int err = __netif_rx(skb);
    if (unlikely(softirq_pending_mask) && !in_interrupt())
        softirq_run_pending();
    return err;
}
#define netif_rx_ni(skb) netif_rx_ni_inline(skb)
