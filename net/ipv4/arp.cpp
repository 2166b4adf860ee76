// ARP: the IPv4 neighbour table, requests and replies on the wire,
// duplicate-address probes and proxy ARP, the ARP ioctls, /proc/net/arp
// and the resolution the routes and link layers ask for.
#include <net/arp.h>
#include <net/dualstack.h>
#include <net/etherdevice.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/skbuff.h>
#include <net/snmp.h>
#include <net/socket.h>
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/jhash.h>
#include <xumel/notifier.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/seq_file_net.h>
#include <xumel/string.h>

#include "ip_internal.h"

// Device types whose packets and mappings differ.
enum : u16 {
    ARP_HW_NETROM = 0,
    ARP_HW_ETHER = 1,
    ARP_HW_AX25 = 3,
    ARP_HW_IEEE802 = 6,
    ARP_HW_DLCI = 15,
    ARP_HW_INFINIBAND = 32,
    ARP_HW_FDDI = 774,
    ARP_HW_TOKEN_RING = 800,
};
// The AX.25 and NET/ROM protocol type.
#define ARP_PROTO_AX25 0xcc
#define PACKET_LOOPBACK 5
// The hook family of ARP.
#define NFPROTO_ARP 3

neigh_table arp_neigh_table;
EXPORT_KSYM(arp_neigh_table);

static u32 arp_key_hash(const void *pkey, const net_device *dev) {
    u32 key;
    memcpy(&key, pkey, 4);
    return jhash_3words(key, (u32)dev->ifindex, 0, arp_neigh_table.hash_seed);
}

static void arp_solicit_send(neighbour *n, skbuff *skb);
static void arp_error_drop(neighbour *n, skbuff *skb) {
    route_link_failure(skb);
    kfree_skb(skb);
}

static const neigh_output_ops arp_ops_direct = {
    .addr_family = AF_INET,
    .slow_output = dev_queue_xmit,
    .fast_output = dev_queue_xmit,
    .cached_header_output = dev_queue_xmit,
    .transmit = dev_queue_xmit,
};
static const neigh_output_ops arp_ops_cached_header = {
    .addr_family = AF_INET,
    .solicit = arp_solicit_send,
    .report_error = arp_error_drop,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_resolve_output,
    .cached_header_output = dev_queue_xmit,
    .transmit = dev_queue_xmit,
};
static const neigh_output_ops arp_ops_resolving = {
    .addr_family = AF_INET,
    .solicit = arp_solicit_send,
    .report_error = arp_error_drop,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_connected_output,
    .cached_header_output = dev_queue_xmit,
    .transmit = dev_queue_xmit,
};

// Multicast groups on the link.

extern "C" int arp_multicast_map(__be32 addr, u8 *haddr, net_device *dev, int dir) {
    u32 a = ntohl(addr);
    switch (dev->type) {
    case ARP_HW_ETHER:
    case ARP_HW_IEEE802:
    case ARP_HW_FDDI:
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = (u8)((a >> 16) & 0x7f);
        haddr[4] = (u8)(a >> 8);
        haddr[5] = (u8)a;
        return 0;
    case ARP_HW_TOKEN_RING: {
        static const u8 functional[6] = { 0xc0, 0x00, 0x00, 0x04, 0x00, 0x00 };
        memcpy(haddr, functional, 6);
        return 0;
    }
    case ARP_HW_INFINIBAND: {
        // The queue pair number, then the IPoIB multicast GID: scope from
        // the broadcast address, the signature, the partition key, and
        // the group's low 28 bits.
        const u8 *bc = dev->broadcast;
        haddr[0] = 0;
        haddr[1] = 0xff;
        haddr[2] = 0xff;
        haddr[3] = 0xff;
        haddr[4] = 0xff;
        haddr[5] = (u8)(0x10 | (bc[5] & 0x0f));
        haddr[6] = 0x40;
        haddr[7] = 0x1b;
        haddr[8] = bc[8];
        haddr[9] = bc[9];
        memset(haddr + 10, 0, 6);
        haddr[16] = (u8)((a >> 24) & 0x0f);
        haddr[17] = (u8)(a >> 16);
        haddr[18] = (u8)(a >> 8);
        haddr[19] = (u8)a;
        return 0;
    }
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
        return -EINVAL;
    }
}
EXPORT_KSYM(arp_multicast_map);

// Entries.

static int arp_neigh_construct(neighbour *n) {
    net_device *dev = n->net_dev;
    __be32 addr;
    memcpy(&addr, n->key, 4);
    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    n->addr_type = (u8)inet_addr_type(dev_net(dev), addr);
    if (in_dev->arp_parms) {
        neigh_parms *old = n->tunables;
        n->tunables = in_dev->arp_parms;
        atomic_inc(&n->tunables->refcount);
        atomic_dec(&old->refcount);
    }
    rcu_read_unlock();
    if (!dev->link_hdr_ops) {
        n->state = NUD_NOARP;
        n->output_ops = &arp_ops_direct;
        n->output_handler = arp_ops_direct.fast_output;
        return 0;
    }
    if (n->addr_type == RTN_MULTICAST) {
        n->state = NUD_NOARP;
        arp_multicast_map(addr, n->link_addr, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        n->state = NUD_NOARP;
        memcpy(n->link_addr, dev->hw_addr, dev->addr_len);
    } else if (n->addr_type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        n->state = NUD_NOARP;
        memcpy(n->link_addr, dev->broadcast, dev->addr_len);
    }
    n->output_ops = dev->link_hdr_ops->cache ? &arp_ops_cached_header : &arp_ops_resolving;
    n->output_handler = n->state & NUD_VALID ? n->output_ops->fast_output : n->output_ops->slow_output;
    return 0;
}

extern "C" int arp_bind_gateway(rt_cache_entry *rt) {
    net_device *dev = rt->u.net_dev;
    if (!dev)
        return -EINVAL;
    if (rt->u.next_hop) // bound already: keeps its neighbour and reference
        return 0;
    __be32 nexthop = rt->route_gateway;
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        nexthop = 0;
    neighbour *n = neigh_lookup(&arp_neigh_table, &nexthop, dev);
    if (!n)
        n = neigh_create(&arp_neigh_table, &nexthop, dev);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    rt->u.next_hop = n;
    return 0;
}
EXPORT_KSYM(arp_bind_gateway);

extern "C" int arp_gateway_state(__be32 gw, net_device *dev) {
    neighbour *n = neigh_lookup(&arp_neigh_table, &gw, dev);
    if (!n)
        return 0;
    int state = n->state;
    neigh_release(n);
    return state;
}
EXPORT_KSYM(arp_gateway_state);

extern "C" void arp_device_down(net_device *dev) { neigh_ifdown(&arp_neigh_table, dev); }
EXPORT_KSYM(arp_device_down);

// Packets.

extern "C" skbuff *arp_create(int op, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip,
                              const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw) {
    skbuff *skb = alloc_skb(arp_hdr_len(dev) + netdev_allocated_space(dev), GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)netdev_reserved_space(dev));
    skb_reset_network_header(skb);
    arp_header *arp = (arp_header *)skb_put(skb, arp_hdr_len(dev));
    skb->dev = dev;
    skb->protocol = htons(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->hw_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev->link_hdr_ops && dev->link_hdr_ops->create &&
        dev->link_hdr_ops->create(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    arp->hw_type = htons(dev->type);
    arp->proto_type = htons(ETH_P_IP);
    arp->hw_len = dev->addr_len;
    arp->proto_len = 4;
    arp->op = htons((u16)op);
    u8 *p = (u8 *)(arp + 1);
    memcpy(p, src_hw, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (target_hw)
        memcpy(p, target_hw, dev->addr_len);
    else
        memset(p, 0, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &dest_ip, 4);
    return skb;
}
EXPORT_KSYM(arp_create);

extern "C" void arp_xmit(skbuff *skb) { NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, skb, nullptr, skb->dev, dev_queue_xmit); }
EXPORT_KSYM(arp_xmit);

extern "C" void arp_send(int op, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip,
                         const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw) {
    if (dev->flags & IFF_NOARP)
        return;
    skbuff *skb = arp_create(op, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (skb)
        arp_xmit(skb);
}
EXPORT_KSYM(arp_send);

// Solicitation: the source by arp_announce, unicast probes to the known
// address first, then (past the application's turn) broadcast requests.
static void arp_solicit_send(neighbour *n, skbuff *skb) {
    net_device *dev = n->net_dev;
    __be32 target;
    memcpy(&target, n->key, 4);
    __be32 saddr = 0;
    in_device *in_dev = in_dev_get(dev);
    if (!in_dev)
        return;
    __be32 pkt_src = skb && skb_network_header(skb) ? ip_hdr(skb)->saddr : 0;
    switch (IN_DEV_MAXCONF(in_dev, ARP_ANNOUNCE)) {
    case 1:
        if (pkt_src && inet_addr_type(dev_net(dev), pkt_src) == RTN_LOCAL &&
            inet_on_link(in_dev, target, pkt_src))
            saddr = pkt_src;
        break;
    case 2:
        break;
    default:
        if (pkt_src && inet_addr_type(dev_net(dev), pkt_src) == RTN_LOCAL)
            saddr = pkt_src;
        break;
    }
    in_dev_put(in_dev);
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
    neigh_parms *p = n->tunables;
    int probes = atomic_read(&n->probe_count);
    u8 dst_ha[MAX_ADDR_LEN];
    const u8 *dst_hw = nullptr;
    if (probes < (int)p->ucast_solicit) {
        if (!(n->state & NUD_VALID))
            printk(KERN_DEBUG "trying to ucast probe in NUD_INVALID\n");
        read_lock_bh(&n->lock);
        memcpy(dst_ha, n->link_addr, dev->addr_len);
        read_unlock_bh(&n->lock);
        dst_hw = dst_ha;
    } else if (probes - (int)p->ucast_solicit < (int)p->app_solicit) {
        return;
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->hw_addr, nullptr);
}

// Whether arp_ignore keeps a request for tip from sip unanswered.
static bool arp_ignore_decides(in_device *in_dev, __be32 sip, __be32 tip) {
    int scope;
    switch (IN_DEV_MAXCONF(in_dev, ARP_IGNORE)) {
    case 1: // tip on this device, any sender
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2: // and the sender in its subnet
        scope = RT_SCOPE_HOST;
        break;
    case 3: // tip of link scope or wider
        sip = 0;
        scope = RT_SCOPE_LINK;
        break;
    case 8:
        return true;
    default:
        return false;
    }
    return !inet_address_confirm(in_dev, sip, tip, scope);
}

// arp_filter: the answer must leave by the device the request came in on.
static bool arp_filter_refuses(__be32 sip, __be32 tip, net_device *dev) {
    flow_key key = {};
    key.dst_ip = sip;
    key.src_ip = tip;
    rt_cache_entry *rt;
    if (ip_route_output_key(dev_net(dev), &rt, &key))
        return true;
    bool other = rt->u.net_dev != dev;
    dst_release(&rt->u);
    if (other)
        NET_INC_STATS_BH(dev_net(dev), EXT_MIB_ARPFILTER);
    return other;
}

// Proxying by proxy_arp, unless both devices share a medium.
static bool arp_proxy_by_medium(in_device *in_dev, rt_cache_entry *rt) {
    if (!IN_DEV_ORCONF(in_dev, PROXY_ARP))
        return false;
    int imi = IN_DEV_CONF_GET(in_dev, MEDIUM_ID);
    if (imi == 0)
        return true;
    if (imi == -1)
        return false;
    in_device *out_dev = __in_dev_get_rcu(rt->u.net_dev);
    if (!out_dev)
        return false;
    int omi = IN_DEV_CONF_GET(out_dev, MEDIUM_ID);
    return omi != imi && omi != -1;
}

static bool arp_header_fits(const arp_header *arp, const net_device *dev) {
    u16 hw = ntohs(arp->hw_type), pro = ntohs(arp->proto_type);
    switch (dev->type) {
    case ARP_HW_NETROM:
        return pro == ARP_PROTO_AX25 && hw == ARP_HW_NETROM;
    case ARP_HW_AX25:
        return pro == ARP_PROTO_AX25 && hw == ARP_HW_AX25;
    case ARP_HW_ETHER:
    case ARP_HW_IEEE802:
    case ARP_HW_FDDI:
    case ARP_HW_TOKEN_RING:
        return (hw == ARP_HW_ETHER || hw == ARP_HW_IEEE802) && pro == ETH_P_IP;
    default:
        return pro == ETH_P_IP && hw == dev->type;
    }
}

static int arp_receive_process(skbuff *skb) {
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    in_device *in_dev = in_dev_get(dev);
    if (!in_dev) {
        kfree_skb(skb);
        return 0;
    }
    // A diverter may look at the packet; ARP goes on with it whatever
    // the answer.
    inet_dualstack_handler(255, skb);
    arp_header *arp = arp_hdr(skb);
    u16 op = ntohs(arp->op);
    u8 *p = (u8 *)(arp + 1);
    const u8 *sha = p;
    __be32 sip, tip;
    if (!arp_header_fits(arp, dev) || (op != ARPOP_REQUEST && op != ARPOP_REPLY))
        goto out;
    p += dev->addr_len;
    memcpy(&sip, p, 4);
    p += 4 + dev->addr_len;
    memcpy(&tip, p, 4);
    if (ipv4_is_loopback(tip) || ipv4_is_multicast(tip))
        goto out;
    if (dev->type == ARP_HW_DLCI)
        sha = dev->broadcast;

    // A duplicate-address probe: answered for a local address only.
    if (sip == 0) {
        if (op == ARPOP_REQUEST && inet_addr_type(net, tip) == RTN_LOCAL &&
            !arp_ignore_decides(in_dev, sip, tip))
            arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
        goto out;
    }

    if (op == ARPOP_REQUEST && ip_route_input(skb, tip, sip, 0, dev) == 0) {
        rt_cache_entry *rt = skb_rtable(skb);
        if (rt->route_type == RTN_LOCAL) {
            bool refuse = arp_ignore_decides(in_dev, sip, tip);
            if (!refuse && IN_DEV_ORCONF(in_dev, ARPFILTER))
                refuse = arp_filter_refuses(sip, tip, dev);
            if (!refuse) {
                neighbour *n = neigh_event_ns(&arp_neigh_table, (u8 *)sha, &sip, dev);
                if (n) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
                    neigh_release(n);
                }
            }
            goto out;
        }
        if (IN_DEV_CONF_GET(in_dev, FORWARDING) && rt->route_type == RTN_UNICAST &&
            rt->u.net_dev != dev &&
            (arp_proxy_by_medium(in_dev, rt) || pneigh_lookup(&arp_neigh_table, net, &tip, dev, 0))) {
            neighbour *n = neigh_event_ns(&arp_neigh_table, (u8 *)sha, &sip, dev);
            if (n)
                neigh_release(n);
            if (NEIGH_PROXY_CB(skb)->requeued || skb->rx_class == PACKET_HOST ||
                in_dev->arp_parms->proxy_delay == 0) {
                arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
            } else {
                neigh_parms *parms = in_dev->arp_parms;
                in_dev_put(in_dev);
                pneigh_enqueue(&arp_neigh_table, parms, skb);
                return 0;
            }
            goto out;
        }
    }

    // The sender's entry: refreshed when there is one, made for an
    // unsolicited reply only with arp_accept.
    {
        neighbour *n = neigh_lookup(&arp_neigh_table, &sip, dev);
        if (!n && IPV4_DEVCONF_ALL(net, ARP_ACCEPT) && op == ARPOP_REPLY &&
            inet_addr_type(net, sip) == RTN_UNICAST) {
            n = neigh_create(&arp_neigh_table, &sip, dev);
            if (IS_ERR(n))
                n = nullptr;
        }
        if (n) {
            u8 state = op == ARPOP_REPLY && skb->rx_class == PACKET_HOST ? NUD_REACHABLE : NUD_STALE;
            bool override = time_after(jiffies, n->updated_at + n->tunables->locktime);
            neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
            neigh_release(n);
        }
    }
out:
    in_dev_put(in_dev);
    kfree_skb(skb);
    return 0;
}

static void arp_proxy_redo(skbuff *skb) { arp_receive_process(skb); }

static int arp_receive(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
    if (!pskb_may_pull(skb, arp_hdr_len(dev)))
        goto drop;
    {
        const arp_header *arp = arp_hdr(skb);
        if (arp->hw_len != dev->addr_len || (dev->flags & IFF_NOARP) ||
            skb->rx_class == PACKET_OTHERHOST || skb->rx_class == PACKET_LOOPBACK || arp->proto_len != 4)
            goto drop;
    }
    if (skb_shared(skb)) {
        skbuff *copy = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!copy)
            return 0;
        skb = copy;
    }
    memset(NEIGH_PROXY_CB(skb), 0, sizeof(neigh_proxy_cb));
    return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, skb, dev, nullptr, arp_receive_process);
drop:
    kfree_skb(skb);
    return 0;
}

static packet_handler arp_packet_type = { .type = htons(ETH_P_ARP), .rx_fn = arp_receive };

// Resolution for the link layers.

extern "C" int arp_find(u8 *haddr, skbuff *skb) {
    net_device *dev = skb->dev;
    if (!skb->route) {
        printk(KERN_DEBUG "arp_find is called with dst==NULL\n");
        kfree_skb(skb);
        return 1;
    }
    __be32 paddr = skb_rtable(skb)->route_gateway;
    switch (inet_addr_type(dev_net(dev), paddr)) {
    case RTN_LOCAL:
        printk(KERN_DEBUG "ARP: arp called for own IP address\n");
        memcpy(haddr, dev->hw_addr, dev->addr_len);
        return 0;
    case RTN_MULTICAST:
        arp_multicast_map(paddr, haddr, dev, 1);
        return 0;
    case RTN_BROADCAST:
        memcpy(haddr, dev->broadcast, dev->addr_len);
        return 0;
    }
    neighbour *n = neigh_lookup(&arp_neigh_table, &paddr, dev);
    if (!n) {
        n = neigh_create(&arp_neigh_table, &paddr, dev);
        if (IS_ERR(n)) {
            kfree_skb(skb);
            return 1;
        }
    }
    n->used_at = jiffies;
    if ((n->state & NUD_VALID) || !__neigh_event_send(n, skb)) {
        read_lock_bh(&n->lock);
        memcpy(haddr, n->link_addr, dev->addr_len);
        read_unlock_bh(&n->lock);
        neigh_release(n);
        return 0;
    }
    neigh_release(n);
    return 1;
}
EXPORT_KSYM(arp_find);

// The ioctls.

static bool arp_mask_all(__be32 m) { return m == 0xffffffffu; }

// "proxy_arp" switched namespace-wide or on the device: 0 or -ENXIO.
static int arp_set_proxy_arp(net_namespace *net, net_device *dev, int on) {
    if (!dev) {
        IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
        return 0;
    }
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -ENXIO;
    IN_DEV_CONF_GET(in_dev, PROXY_ARP) = on;
    in_dev->cnf.state |= 1u << (IPV4_DEVCONF_PROXY_ARP - 1);
    return 0;
}

// The device of an address by an on-link output route; referenced.
static int arp_route_device(net_namespace *net, __be32 ip, net_device **devp) {
    flow_key key = {};
    key.dst_ip = ip;
    key.tos_bits = RTO_LINK_ONLY;
    rt_cache_entry *rt;
    int err = ip_route_output_key(net, &rt, &key);
    if (err)
        return err;
    net_device *dev = rt->u.net_dev;
    dst_release(&rt->u);
    if (!dev)
        return -EINVAL;
    *devp = dev;
    return 0;
}

static int arp_req_set(net_namespace *net, arp_ioctl_req *r, net_device *dev) {
    __be32 ip = ((sockaddr_in *)&r->proto_addr)->sin_addr;
    if (r->flags & ATF_PUBL) {
        __be32 mask = ((sockaddr_in *)&r->netmask)->sin_addr;
        if (mask && !arp_mask_all(mask))
            return -EINVAL;
        if (!dev && (r->flags & ATF_COM)) {
            dev = dev_getbyhwaddr(net, r->hw_addr.sa_family, (const u8 *)r->hw_addr.sa_data);
            if (!dev)
                return -ENODEV;
        }
        if (mask)
            return pneigh_lookup(&arp_neigh_table, net, &ip, dev, 1) ? 0 : -ENOBUFS;
        return arp_set_proxy_arp(net, dev, 1);
    }
    if (r->flags & ATF_PERM)
        r->flags |= ATF_COM;
    if (!dev) {
        int err = arp_route_device(net, ip, &dev);
        if (err)
            return err;
    }
    if (r->hw_addr.sa_family != dev->type)
        return -EINVAL;
    neighbour *n = neigh_lookup(&arp_neigh_table, &ip, dev);
    if (!n)
        n = neigh_create(&arp_neigh_table, &ip, dev);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    u8 state = r->flags & ATF_PERM ? NUD_PERMANENT : NUD_STALE;
    int err = neigh_update(n, r->flags & ATF_COM ? (const u8 *)r->hw_addr.sa_data : nullptr, state,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

static unsigned arp_state_to_flags(const neighbour *n) {
    if (n->state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (n->state & NUD_VALID)
        return ATF_COM;
    return 0;
}

static int arp_req_get(arp_ioctl_req *r, net_device *dev) {
    __be32 ip = ((sockaddr_in *)&r->proto_addr)->sin_addr;
    neighbour *n = neigh_lookup(&arp_neigh_table, &ip, dev);
    if (!n)
        return -ENXIO;
    read_lock_bh(&n->lock);
    memcpy(r->hw_addr.sa_data, n->link_addr, dev->addr_len);
    r->flags = (int)arp_state_to_flags(n);
    read_unlock_bh(&n->lock);
    r->hw_addr.sa_family = dev->type;
    strncpy(r->dev_name, dev->name, sizeof(r->dev_name));
    neigh_release(n);
    return 0;
}

static int arp_req_delete(net_namespace *net, arp_ioctl_req *r, net_device *dev) {
    __be32 ip = ((sockaddr_in *)&r->proto_addr)->sin_addr;
    if (r->flags & ATF_PUBL) {
        __be32 mask = ((sockaddr_in *)&r->netmask)->sin_addr;
        if (arp_mask_all(mask))
            return pneigh_entry_remove(&arp_neigh_table, net, &ip, dev);
        if (mask == 0)
            return arp_set_proxy_arp(net, dev, 0);
        return -EINVAL;
    }
    if (!dev) {
        int err = arp_route_device(net, ip, &dev);
        if (err)
            return err;
    }
    neighbour *n = neigh_lookup(&arp_neigh_table, &ip, dev);
    if (!n)
        return -ENXIO;
    int err = -ENXIO;
    if (n->state & ~NUD_NOARP)
        err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955

extern "C" int arp_table_ioctl(net_namespace *net, unsigned cmd, void *arg) {
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        break;
    case SIOCGARP:
        break;
    default:
        return -EINVAL;
    }
    arp_ioctl_req r;
    if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
    if (r.proto_addr.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.flags & ATF_PUBL) && (r.flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.flags & ATF_NETMASK))
        ((sockaddr_in *)&r.netmask)->sin_addr = 0xffffffffu;
    r.dev_name[sizeof(r.dev_name) - 1] = 0;
    int err;
    rtnl_lock();
    net_device *dev = nullptr;
    if (r.dev_name[0]) {
        err = -ENODEV;
        dev = __dev_get_by_name(net, r.dev_name);
        if (!dev)
            goto out;
        if (!r.hw_addr.sa_family)
            r.hw_addr.sa_family = dev->type;
        err = -EINVAL;
        if ((r.flags & ATF_COM) && r.hw_addr.sa_family != dev->type)
            goto out;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCDARP:
        err = arp_req_delete(net, &r, dev);
        break;
    case SIOCSARP:
        err = arp_req_set(net, &r, dev);
        break;
    default:
        err = arp_req_get(&r, dev);
        break;
    }
out:
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
        err = -EFAULT;
    return err;
}
EXPORT_KSYM(arp_table_ioctl);

// /proc/net/arp.

#define ARP_HEX_ADDR_MAX 9

static void arp_format_hw(char *buf, const u8 *a, int len) {
    if (len > ARP_HEX_ADDR_MAX)
        len = ARP_HEX_ADDR_MAX;
    static const char hex[] = "0123456789abcdef";
    int k = 0;
    for (int i = 0; i < len; i++) {
        if (i)
            buf[k++] = ':';
        buf[k++] = hex[a[i] >> 4];
        buf[k++] = hex[a[i] & 15];
    }
    buf[k] = 0;
}

static void arp_format_ip(char *buf, const u8 *key) { sprintf(buf, "%u.%u.%u.%u", key[0], key[1], key[2], key[3]); }

static int arp_seq_show(seq_file *seq, void *v) {
    if (v == NEIGH_SEQ_START_TOKEN) {
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
        return 0;
    }
    neigh_walk_state *st = (neigh_walk_state *)seq->private_data;
    char ip[16], hw[3 * ARP_HEX_ADDR_MAX];
    if (st->flags & NEIGH_SEQ_IS_PNEIGH) {
        proxy_entry *pn = (proxy_entry *)v;
        net_device *dev = pn->net_dev;
        arp_format_ip(ip, pn->key);
        seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, dev ? dev->type : 0, 0x0c,
                   "00:00:00:00:00:00", dev ? dev->name : "*");
        return 0;
    }
    neighbour *n = (neighbour *)v;
    net_device *dev = n->net_dev;
    read_lock(&n->lock);
    arp_format_hw(hw, n->link_addr, dev->addr_len);
    unsigned flags = n->state & NUD_PERMANENT ? 0x6 : n->state & NUD_VALID ? 0x2 : 0;
    read_unlock(&n->lock);
    arp_format_ip(ip, n->key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, dev->type, flags, hw, dev->name);
    return 0;
}

static void *arp_seq_start(seq_file *seq, loff_t *pos) {
    return neigh_seq_start(seq, pos, &arp_neigh_table, NEIGH_SEQ_SKIP_NOARP);
}

static const seq_iter_ops arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

static int arp_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &arp_seq_ops, sizeof(neigh_walk_state)); }

static const file_operations arp_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = arp_seq_open,
    .release = seq_release_net,
};

static int arp_proc_init(net_namespace *net) {
    return proc_net_fops_create(net, "arp", 0444, &arp_seq_fops) ? 0 : -ENOMEM;
}

static void arp_proc_exit(net_namespace *net) { proc_net_remove(net, "arp"); }

static pernet_ops arp_net_ops = {
    .init = arp_proc_init,
    .exit = arp_proc_exit,
};

// A new hardware address: entries rewritten, routes flushed.
static int arp_device_event(notifier_entry *, unsigned long event, void *ptr) {
    net_device *dev = (net_device *)ptr;
    if (event == NETDEV_CHANGEADDR) {
        neigh_changeaddr(&arp_neigh_table, dev);
        route_cache_flush(dev_net(dev), 0);
    }
    return NOTIFY_DONE;
}

static notifier_entry arp_netdev_notifier = { .notifier_call = arp_device_event };

extern "C" void arp_start(void) {
    neigh_table &t = arp_neigh_table;
    t.addr_family = AF_INET;
    t.entry_bytes = sizeof(neighbour) + 4;
    t.key_bytes = 4;
    t.hash_fn = arp_key_hash;
    t.construct = arp_neigh_construct;
    t.proxy_reply = arp_proxy_redo;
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
    neigh_table_init(&arp_neigh_table);
    dev_add_pack(&arp_packet_type);
    register_pernet_subsys(&arp_net_ops);
    neigh_sysctl_register(nullptr, &arp_neigh_table.defaults, 5, 17, "ipv4", nullptr, nullptr);
    register_netdevice_notifier(&arp_netdev_notifier);
}
