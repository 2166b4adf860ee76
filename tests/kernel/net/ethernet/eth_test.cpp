// The Ethernet link layer: receive classes and protocols, outgoing headers
// and their cache, MTU and address checks, the text form of an address.
#include <net/neighbour.h>
#include <net/socket.h>

#include "../net_fixture.h"

static void eth_receive_classes(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_alloc("xteth", 1, 0x42);
    XT_ASSERT(t, dev);
    static const u8 multicast[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };
    static const u8 other[ETH_ALEN] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x99 };
    static const struct {
        const u8 *dst;
        u16 type;
        u16 payload; // first payload bytes
        u8 rx_class;
        u16 protocol;
    } cases[] = {
        { xt_bcast, 0x0800, 0, PACKET_BROADCAST, 0x0800 },
        { multicast, 0x0800, 0, PACKET_MULTICAST, 0x0800 },
        { other, 0x0806, 0, PACKET_OTHERHOST, 0x0806 },
        { nullptr, 0x86DD, 0, PACKET_HOST, 0x86DD },
        { nullptr, 0x05DC, 0xFFFF, PACKET_HOST, ETH_P_802_3 },
        { nullptr, 0x05DC, 0xAAAA, PACKET_HOST, ETH_P_802_2 },
        { nullptr, 0x05FF, 0, PACKET_HOST, ETH_P_802_2 }, // 1535 is a length
        { nullptr, 0x0600, 0, PACKET_HOST, 0x0600 },       // 1536 a protocol
    };
    for (auto &c : cases) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        u8 *p = skb_put(skb, 60);
        xt_eth_frame(p, c.dst ? c.dst : dev->hw_addr, other, c.type, 60);
        p[14] = (u8)(c.payload >> 8);
        p[15] = (u8)c.payload;
        __be16 proto = eth_type_trans(skb, dev);
        if (ntohs(proto) != c.protocol || skb->rx_class != c.rx_class)
            xtest_fail(t, __FILE__, __LINE__, "type %#x: protocol %#x class %d", c.type,
                       ntohs(proto), skb->rx_class);
        XT_EXPECT(t, skb->dev == dev && skb->len == 46 && skb->link_header == skb->data - 14);
        u8 src[ETH_ALEN];
        XT_EXPECT_EQ(t, eth_header_parse(skb, src), ETH_ALEN);
        XT_EXPECT_EQ(t, memcmp(src, other, ETH_ALEN), 0);
        kfree_skb(skb);
    }

    // A header split between the linear part and a page is pulled first;
    // a frame shorter than the header is counted and gets no protocol.
    page *pg = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, pg);
    u8 *frame = (u8 *)page_address(pg);
    xt_eth_frame(frame, dev->hw_addr, other, 0x0800, 60);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(skb, 6), frame, 6);
    get_page(pg);
    skb_add_rx_frag(skb, 0, pg, 6, 54);
    XT_EXPECT_EQ(t, ntohs(eth_type_trans(skb, dev)), 0x0800);
    XT_EXPECT(t, skb->rx_class == PACKET_HOST && skb->len == 46 && skb->dev == dev);
    kfree_skb(skb);
    unsigned long errors = dev->stats.rx_length_errors;
    skb = alloc_skb(64, GFP_KERNEL);
    memcpy(skb_put(skb, 13), frame, 13);
    XT_EXPECT_EQ(t, eth_type_trans(skb, dev), 0);
    XT_EXPECT_EQ(t, dev->stats.rx_length_errors, errors + 1);
    kfree_skb(skb);
    __free_page(pg);
    free_netdev(dev);
}

static void eth_headers_out(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_alloc("xteth", 1, 0x43);
    XT_ASSERT(t, dev);
    static const u8 dst[ETH_ALEN] = { 0x02, 1, 2, 3, 4, 5 };
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skb_reserve(skb, 64);
    XT_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_IP, dst, nullptr, 0), ETH_HLEN);
    const ethhdr *eth = (const ethhdr *)skb->data;
    XT_EXPECT(t, !memcmp(eth->h_dest, dst, 6) && !memcmp(eth->h_source, dev->hw_addr, 6));
    XT_EXPECT_EQ(t, eth->h_proto, htons(ETH_P_IP));
    // Without a destination the header is incomplete: -14, pushed.
    XT_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_IP, nullptr, nullptr, 0), -ETH_HLEN);
    XT_EXPECT_EQ(t, skb->len, 28u);
    // ... except on devices without ARP: a zero destination.
    dev->flags |= IFF_NOARP;
    XT_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_802_3, nullptr, dst, 77), ETH_HLEN);
    eth = (const ethhdr *)skb->data;
    XT_EXPECT(t, is_zero_ether_addr(eth->h_dest) && !memcmp(eth->h_source, dst, 6));
    XT_EXPECT_EQ(t, ntohs(eth->h_proto), 77); // 802.3: the length
    kfree_skb(skb);

    // The cache: a neighbour's address as destination, the device's as
    // source, at the end of the slot; 802.3 is not cached.
    static neighbour n;
    n.net_dev = dev;
    memcpy(n.link_addr, dst, ETH_ALEN);
    hh_cache hh = {};
    hh.hh_type = htons(ETH_P_IP);
    XT_EXPECT_EQ(t, eth_header_cache(&n, &hh), 0);
    XT_EXPECT_EQ(t, hh.hh_len, ETH_HLEN);
    const u8 *slot = (const u8 *)hh.hh_data + 2;
    XT_EXPECT(t, !memcmp(slot, dst, 6) && !memcmp(slot + 6, dev->hw_addr, 6));
    XT_EXPECT(t, slot[12] == 0x08 && slot[13] == 0x00);
    static const u8 moved[ETH_ALEN] = { 0x02, 9, 9, 9, 9, 9 };
    eth_header_cache_update(&hh, dev, moved);
    XT_EXPECT(t, !memcmp(slot, moved, 6));
    hh.hh_type = htons(ETH_P_802_3);
    XT_EXPECT_EQ(t, eth_header_cache(&n, &hh), -1);
    free_netdev(dev);
}

static void eth_settings(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_alloc("xteth", 1, 0x44);
    XT_ASSERT(t, dev);
    XT_EXPECT(t, dev->type == 1 && dev->mtu == 1500 && dev->addr_len == 6);
    XT_EXPECT(t, dev->tx_queue_len == 1000 && dev->flags == 0x1002);
    XT_EXPECT(t, is_broadcast_ether_addr(dev->broadcast));
    static const struct {
        int mtu, ret;
    } mtus[] = { { 67, -EINVAL }, { 68, 0 }, { 1500, 0 }, { 1501, -EINVAL } };
    for (auto &m : mtus)
        XT_EXPECT_EQ(t, eth_change_mtu(dev, m.mtu), m.ret);
    XT_EXPECT_EQ(t, dev->mtu, 1500u);
    XT_EXPECT_EQ(t, eth_validate_addr(dev), 0);
    sockaddr sa = {};
    static const u8 group[6] = { 0x01, 0, 0, 0, 0, 1 };
    memcpy(sa.sa_data, group, 6);
    XT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), -EADDRNOTAVAIL);
    memset(sa.sa_data, 0, 6);
    XT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), -EADDRNOTAVAIL);
    sa.sa_data[0] = 0x02;
    sa.sa_data[5] = 0x77;
    XT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), 0);
    XT_EXPECT_EQ(t, dev->hw_addr[5], 0x77);
    set_bit(LINK_STATE_START, &dev->link_state);
    XT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), -EBUSY);
    clear_bit(LINK_STATE_START, &dev->link_state);
    memset(dev->hw_addr, 0, 6);
    XT_EXPECT_EQ(t, eth_validate_addr(dev), -EADDRNOTAVAIL);
    static char page[PAGE_SIZE];
    static const u8 mac[6] = { 0x00, 0x1b, 0x2c, 0xd0, 0xe0, 0xff };
    XT_EXPECT_EQ(t, sysfs_format_mac(page, mac, 6), 18);
    XT_EXPECT_STREQ(t, page, "00:1b:2c:d0:e0:ff\n");
    free_netdev(dev);
}

XTEST_SUITE(net_eth, XTEST_CASE(eth_receive_classes), XTEST_CASE(eth_headers_out),
            XTEST_CASE(eth_settings));
