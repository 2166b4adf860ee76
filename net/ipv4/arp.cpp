// ARP: the IPv4 neighbour table and the binding of routes to it.
//
// Stand-in until ARP exists: no request is sent and no packet received,
// so only static entries and those of devices, broadcast and multicast
// addresses that need no resolution ever have a link-layer address.
#include <net/arp.h>
#include <net/etherdevice.h>
#include <net/neighbour.h>
#include <net/netdevice.h>
#include <net/route.h>
#include <net/skbuff.h>
#include <net/socket.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/jhash.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "ip_internal.h"

neigh_table arp_tbl;
EXPORT_KSYM(arp_tbl);

static u32 arp_key_hash(const void *pkey, const net_device *dev) {
    u32 key;
    memcpy(&key, pkey, 4);
    return jhash_3words(key + 0x9e3779b9u, (u32)dev->ifindex + 0x9e3779b9u, 0, arp_tbl.hash_seed);
}

// Nobody is asked: an unresolved entry fails once its probes run out.
static void arp_solicit_none(neighbour *n, skbuff *skb) {}
static void arp_error_drop(neighbour *n, skbuff *skb) { kfree_skb(skb); }

static const neigh_output_ops arp_ops_direct = {
    .addr_family = AF_INET,
    .slow_output = dev_queue_xmit,
    .fast_output = dev_queue_xmit,
    .cached_header_output = dev_queue_xmit,
    .transmit = dev_queue_xmit,
};
static const neigh_output_ops arp_ops_cached_header = {
    .addr_family = AF_INET,
    .solicit = arp_solicit_none,
    .report_error = arp_error_drop,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_resolve_output,
    .cached_header_output = dev_queue_xmit,
    .transmit = dev_queue_xmit,
};
static const neigh_output_ops arp_ops_resolving = {
    .addr_family = AF_INET,
    .solicit = arp_solicit_none,
    .report_error = arp_error_drop,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_connected_output,
    .cached_header_output = dev_queue_xmit,
    .transmit = dev_queue_xmit,
};

// Class D addresses map to 01:00:5e and their low 23 bits.
static void arp_mc_map_eth(__be32 addr, u8 *buf) {
    u32 a = ntohl(addr);
    buf[0] = 0x01;
    buf[1] = 0x00;
    buf[2] = 0x5e;
    buf[3] = (u8)((a >> 16) & 0x7f);
    buf[4] = (u8)(a >> 8);
    buf[5] = (u8)a;
}

static int arp_neigh_construct(neighbour *n) {
    net_device *dev = n->net_dev;
    __be32 addr;
    memcpy(&addr, n->key, 4);
    u32 a = ntohl(addr);
    if (!dev->link_hdr_ops) {
        n->state = NUD_NOARP;
        n->output_ops = &arp_ops_direct;
        n->output_handler = arp_ops_direct.fast_output;
        return 0;
    }
    n->output_ops = dev->link_hdr_ops->cache ? &arp_ops_cached_header : &arp_ops_resolving;
    if ((a >> 28) == 0xe && dev->addr_len == ETH_ALEN) {
        n->state = NUD_NOARP;
        arp_mc_map_eth(addr, n->link_addr);
    } else if (a == 0xffffffffu || (dev->flags & (IFF_NOARP | IFF_LOOPBACK))) {
        n->state = NUD_NOARP;
        memcpy(n->link_addr, a == 0xffffffffu ? dev->broadcast : dev->hw_addr, dev->addr_len);
    }
    n->output_handler = n->state & NUD_VALID ? n->output_ops->fast_output : n->output_ops->slow_output;
    return 0;
}

extern "C" int arp_attach_neighbour(rt_cache_entry *rt) {
    net_device *dev = rt->u.net_dev;
    if (!dev)
        return -EINVAL;
    if (rt->u.next_hop) // bound already: keeps its neighbour and reference
        return 0;
    __be32 nexthop = rt->route_gateway;
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        nexthop = 0;
    neighbour *n = neigh_lookup(&arp_tbl, &nexthop, dev);
    if (!n)
        n = neigh_create(&arp_tbl, &nexthop, dev);
    if (IS_ERR(n))
        return -ENOBUFS;
    rt->u.next_hop = n;
    return 0;
}
EXPORT_KSYM(arp_attach_neighbour);

extern "C" void arp_start(void) {
    neigh_table &t = arp_tbl;
    t.addr_family = AF_INET;
    t.entry_bytes = sizeof(neighbour) + 4;
    t.key_bytes = 4;
    t.hash_fn = arp_key_hash;
    t.construct = arp_neigh_construct;
    t.name = "arp_cache";
    neigh_parms &p = t.defaults;
    p.base_reachable_time = 30 * HZ;
    p.retrans_time = HZ;
    p.gc_stale_time = 60 * HZ;
    p.delay_first_probe_time = 5 * HZ;
    p.unres_qlen = 3;
    p.ucast_solicit = 3;
    p.app_solicit = 0;
    p.mcast_solicit = 3;
    p.anycast_delay = HZ;
    p.proxy_delay = (8 * HZ) / 10;
    p.proxy_qlen = 64;
    p.locktime = HZ;
    t.gc_interval = 30 * HZ;
    t.gc_thresh1 = 128;
    t.gc_thresh2 = 512;
    t.gc_thresh3 = 1024;
    neigh_table_init(&arp_tbl);
}

extern "C" int arp_find(u8 *haddr, skbuff *skb) {
    printk(KERN_DEBUG "arp_find is called with dst==NULL\n");
    kfree_skb(skb);
    return 1;
}
EXPORT_KSYM(arp_find);

extern "C" void arp_device_down(net_device *dev) { neigh_ifdown(&arp_tbl, dev); }
EXPORT_KSYM(arp_device_down);

extern "C" int arp_gateway_state(__be32 gw, net_device *dev) {
    neighbour *n = neigh_lookup(&arp_tbl, &gw, dev);
    if (!n)
        return 0;
    int state = n->state;
    neigh_release(n);
    return state;
}
EXPORT_KSYM(arp_gateway_state);
