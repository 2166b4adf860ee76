// The Ethernet link layer: the defaults of an Ethernet device, the
// classification of received frames, building and caching the outgoing
// header, address checks and the text form of an address.
#include <asm/leaf_branch.h>
#include <net/arp.h>
#include <net/etherdevice.h>
#include <net/neighbour.h>
#include <net/socket.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>

extern "C" int eth_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr,
                          const void *saddr, unsigned len) {
    ethhdr *eth = (ethhdr *)skb_push(skb, ETH_HLEN);
    eth->h_proto = htons(type != ETH_P_802_3 ? type : (u16)len);
    // The addresses' six bytes in line, as eth_header_parse's.
    __builtin_memcpy(eth->h_source, saddr ? saddr : dev->hw_addr, ETH_ALEN);
    if (daddr) {
        __builtin_memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        __builtin_memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    return -ETH_HLEN;
}
EXPORT_KSYM(eth_header);

extern "C" int eth_rebuild_header(skbuff *skb) {
    ethhdr *eth = (ethhdr *)skb->data;
    net_device *dev = skb->dev;
    if (eth->h_proto == htons(ETH_P_IP))
        return arp_find(eth->h_dest, skb);
    printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", dev->name,
           ntohs(eth->h_proto));
    memcpy(eth->h_source, dev->hw_addr, ETH_ALEN);
    return 0;
}
EXPORT_KSYM(eth_rebuild_header);

// A frame whose header is not all in the linear part: the pull, which
// allocates, and the classing after it.
extern "C" __be16 eth_type_trans_pull(skbuff *skb, net_device *dev) {
    return __eth_type_trans(skb, dev);
}

// A leaf with no frame for the frame whose header is in the linear part,
// the driver's usual one; any other goes on to eth_type_trans_pull by a
// branch with the arguments in place.
extern "C" __noinline __be16 eth_type_trans(skbuff *skb, net_device *dev) {
    if (unlikely(skb_headlen(skb) < ETH_HLEN)) {
        LEAF_BRANCH2(eth_type_trans_pull, skb, dev);
    }
    return __eth_type_trans(skb, dev);
}
EXPORT_KSYM(eth_type_trans);

extern "C" int eth_header_parse(const skbuff *skb, u8 *haddr) {
    __builtin_memcpy(haddr, ((const ethhdr *)skb->link_header)->h_source, ETH_ALEN);
    return ETH_ALEN;
}
EXPORT_KSYM(eth_header_parse);

extern "C" int eth_header_cache(const neighbour *neigh, hh_cache *hh) {
    __be16 type = hh->hh_type;
    if (type == htons(ETH_P_802_3))
        return -1;
    ethhdr *eth = (ethhdr *)((u8 *)hh->hh_data + sizeof(hh->hh_data) - ETH_HLEN);
    eth->h_proto = type;
    memcpy(eth->h_source, neigh->net_dev->hw_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->link_addr, ETH_ALEN);
    hh->hh_len = ETH_HLEN;
    return 0;
}
EXPORT_KSYM(eth_header_cache);

extern "C" void eth_header_cache_update(hh_cache *hh, const net_device *dev, const u8 *haddr) {
    memcpy((u8 *)hh->hh_data + sizeof(hh->hh_data) - ETH_HLEN, haddr, ETH_ALEN);
}
EXPORT_KSYM(eth_header_cache_update);

extern "C" int eth_mac_addr(net_device *dev, void *p) {
    const sockaddr *addr = (const sockaddr *)p;
    if (netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr((const u8 *)addr->sa_data))
        return -EADDRNOTAVAIL;
    memcpy(dev->hw_addr, addr->sa_data, ETH_ALEN);
    return 0;
}
EXPORT_KSYM(eth_mac_addr);

extern "C" int eth_change_mtu(net_device *dev, int new_mtu) {
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev->mtu = (u32)new_mtu;
    return 0;
}
EXPORT_KSYM(eth_change_mtu);

extern "C" int eth_validate_addr(net_device *dev) {
    return is_valid_ether_addr(dev->hw_addr) ? 0 : -EADDRNOTAVAIL;
}
EXPORT_KSYM(eth_validate_addr);

extern "C" const link_header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .rebuild = eth_rebuild_header,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
};

extern "C" void ether_setup(net_device *dev) {
    dev->link_hdr_ops = &eth_header_ops;
    dev->type = 1;
    dev->hard_hdr_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    memset(dev->broadcast, 0xFF, ETH_ALEN);
}
EXPORT_KSYM(ether_setup);

extern "C" net_device *alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count) {
    return alloc_netdev_mq(sizeof_priv, "eth%d", ether_setup, queue_count);
}
EXPORT_KSYM(alloc_etherdev_mq);

extern "C" ssize_t sysfs_format_mac(char *buf, const u8 *addr, int len) {
    int l = 0;
    for (int i = 0; i < len; i++) {
        l += scnprintf(buf + l, PAGE_SIZE - l, "%02x", addr[i]);
        if (i != len - 1)
            l += scnprintf(buf + l, PAGE_SIZE - l, ":");
    }
    l += scnprintf(buf + l, PAGE_SIZE - l, "\n");
    return l;
}
EXPORT_KSYM(sysfs_format_mac);
