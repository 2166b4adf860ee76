// The Ethernet link layer: the header, the defaults of an Ethernet device,
// the classification of received frames, outgoing headers and their cache,
// address checks (net/ethernet/eth.cpp).
#pragma once

#include <net/netdevice.h>
#include <xumel/byteorder.h>
#include <xumel/string.h>

struct neighbour;
struct hh_cache;

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
// Type values from here on are protocols; below, 802.3 lengths.
#define ETH_P_802_3_MIN 1536

struct ethhdr {
    u8 h_dest[ETH_ALEN];
    u8 h_source[ETH_ALEN];
    __be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HLEN);

// A link layer's header operations, in this order.
struct link_header_ops {
    int (*create)(skbuff *skb, net_device *dev, unsigned short type, const void *daddr,
                  const void *saddr, unsigned len);
    int (*parse)(const skbuff *skb, u8 *haddr);
    int (*rebuild)(skbuff *skb);
    int (*cache)(const neighbour *neigh, hh_cache *hh);
    void (*cache_update)(hh_cache *hh, const net_device *dev, const u8 *haddr);
};

extern "C" {
extern const link_header_ops eth_header_ops;

__be16 eth_type_trans(skbuff *skb, net_device *dev);
int eth_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned len);
int eth_rebuild_header(skbuff *skb);
int eth_header_parse(const skbuff *skb, u8 *haddr);
int eth_header_cache(const neighbour *neigh, hh_cache *hh);
void eth_header_cache_update(hh_cache *hh, const net_device *dev, const u8 *haddr);
int eth_mac_addr(net_device *dev, void *p);
int eth_change_mtu(net_device *dev, int new_mtu);
int eth_validate_addr(net_device *dev);
void ether_setup(net_device *dev);
net_device *alloc_etherdev_mq(int sizeof_priv, unsigned int queue_count);
ssize_t sysfs_format_mac(char *buf, const u8 *addr, int len);
}

static inline net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mq(sizeof_priv, 1); }

static inline bool is_zero_ether_addr(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
static inline bool is_multicast_ether_addr(const u8 *a) { return a[0] & 0x01; }
static inline bool is_broadcast_ether_addr(const u8 *a) {
    return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff;
}
static inline bool is_valid_ether_addr(const u8 *a) {
    return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a);
}
// Whether two addresses differ: a word and a halfword each, no byte loop.
static inline bool compare_ether_addr(const u8 *a, const u8 *b) {
    u32 a0, b0;
    u16 a1, b1;
    __builtin_memcpy(&a0, a, 4);
    __builtin_memcpy(&b0, b, 4);
    __builtin_memcpy(&a1, a + 4, 2);
    __builtin_memcpy(&b1, b + 4, 2);
    return ((a0 ^ b0) | (u16)(a1 ^ b1)) != 0;
}

// eth_type_trans in line, for the loopback's transmit: the device set, the
// link header at the data, the header pulled and the frame classed by its
// destination. A frame too short for the header is counted and gets no
// protocol, which the receive path drops; no byte beyond it is looked at.
static __always_inline __be16 __eth_type_trans(skbuff *skb, net_device *dev) {
    skb->dev = dev;
    skb->link_header = skb->data;
    if (unlikely(!pskb_may_pull(skb, ETH_HLEN))) {
        dev->stats.rx_length_errors++;
        return 0;
    }
    // The header is in the linear part now: no checked call to pull it.
    __skb_pull(skb, ETH_HLEN);
    const ethhdr *eth = (const ethhdr *)skb->link_header;
    if (is_multicast_ether_addr(eth->h_dest))
        skb->rx_class = !compare_ether_addr(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST
                                                                         : PACKET_MULTICAST;
    else if (compare_ether_addr(eth->h_dest, dev->hw_addr))
        skb->rx_class = PACKET_OTHERHOST;
    if (ntohs(eth->h_proto) >= ETH_P_802_3_MIN)
        return eth->h_proto;
    // Raw 802.3 frames start their payload with 0xFFFF; the rest are 802.2.
    if (skb_headlen(skb) >= 2 && get_unaligned_be16(skb->data) == 0xFFFF)
        return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

static inline int dev_hard_header(skbuff *skb, net_device *dev, unsigned short type,
                                  const void *daddr, const void *saddr, unsigned len) {
    if (!dev->link_hdr_ops || !dev->link_hdr_ops->create)
        return 0;
    return dev->link_hdr_ops->create(skb, dev, type, daddr, saddr, len);
}
