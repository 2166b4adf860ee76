// The internal device "vemi" in the namespace of VRF id 8: frames sent to
// it are offered to the dual-stack diverters, and the product's modules
// inject IPv4 frames into the receive path through its slot 25.
#include <net/dualstack.h>
#include <net/etherdevice.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/soft_netdev.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/softirq.h>
#include <xumel/string.h>

net_device *vemi_dev;
EXPORT_KSYM(vemi_dev);

static int vemi_xmit(skbuff *skb, net_device *dev) {
    if (skb->release_hook) {
        skb->release_hook(skb);
        skb->release_hook = nullptr;
    }
    skb->owner_sock = nullptr;
    skb->protocol = eth_type_trans(skb, dev);
    skb->dev = dev;
    dev->last_rx_at = jiffies;
    u32 len = skb->len;
    if (inet_dualstack_handler(17, skb) == 0) {
        dev->stats.tx_packets++;
        dev->stats.tx_bytes += len;
    } else {
        dev->stats.tx_errors++;
    }
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static int vemi_inject(skbuff *skb, net_device *dev) {
    ethhdr *eth = (ethhdr *)skb->link_header;
    memset(eth, 0, 2 * ETH_ALEN);
    eth->h_proto = htons(ETH_P_IP);
    skb->protocol = htons(ETH_P_IP);
    skb->rx_class = PACKET_HOST;
    dev->last_rx_at = jiffies;
    dev->stats.rx_bytes += skb->len;
    dev->stats.rx_packets++;
    local_bh_disable();
    netif_rx(skb);
    local_bh_enable();
    return 0;
}

static const link_header_ops vemi_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
};

static const netdev_operations vemi_ops = {
    .start_xmit = vemi_xmit,
    .inject_rx = vemi_inject,
};

extern "C" void vemi_setup(net_device *dev) {
    dev->hard_hdr_len = ETH_HLEN;
    dev->mtu = 1500;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 0;
    dev->type = 1;
    dev->link_hdr_ops = &vemi_header_ops;
    memset(dev->broadcast, 0xff, ETH_ALEN);
    dev->private_flags |= IFF_MASTER_8023AD;
    dev->flags = IFF_BROADCAST | IFF_DEBUG | IFF_NOARP | IFF_MULTICAST;
    dev->dev_ops = &vemi_ops;
}
EXPORT_KSYM(vemi_setup);

static int __init vemi_init(void) {
    net_device *dev = alloc_netdev_mq(0, "vemi", vemi_setup, 1);
    if (!dev)
        return -ENOMEM;
    net_namespace *net = get_net_ns_by_vrfid(8);
    if (net) {
        dev->owner_net = net;
        netns_put(net);
    }
    int err = register_netdev(dev);
    if (err) {
        free_netdev(dev);
        vemi_dev = nullptr;
        return err;
    }
    vemi_dev = dev;
    return 0;
}
device_initcall(vemi_init);
