// The loopback device of every network namespace, named after the
// namespace's VRF id: what it sends comes back in through the receive path.
#include <net/etherdevice.h>
#include <net/ethtool.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/soft_netdev.h>
#include <net/sock.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/panic.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Transmit is turned straight into receive: loopback_xmit detaches a frame from its sender, queues
// it to the backlog and counts the outcome. The counters hang off dev->driver_private, where
// loopback_dev_init allocates them, loopback_get_stats reads them and loopback_free releases them.
// loopback_net_init sets a device up in order: choose a name under the RTNL, allocate, tie it to
// its namespace, register, then publish it in net->loopback_dev.
struct loopback_counters {
    u32 packets;
    u32 bytes;
    u32 drops;
};

// Names of loopbacks whose VRF id is taken are numbered from here.
static u32 loopback_name_counter = 20;

static int loopback_xmit(skbuff *skb, net_device *dev) {
    loopback_counters *lc = (loopback_counters *)dev->driver_private;
    // The sender's hook runs now and is cleared, so that it cannot run a second time when the
    // receive side frees the skb.
    if (skb->release_hook) {
        skb->release_hook(skb);
        skb->release_hook = nullptr;
    }
    skb->owner_sock = nullptr;
    skb->protocol = __eth_type_trans(skb, dev);
    // Read before the hand-over, because the receive path owns the skb afterwards and may already
    // have freed it.
    u32 len = skb->len;
    // Handed to the backlog in this frame.
    if (netif_rx_ni_inline(skb) == 0) {
        lc->packets++;
        lc->bytes += len;
    } else {
        lc->drops++;
    }
    // A dropped frame also reports OK: the skb is gone either way, so the caller must not requeue
    // it.
    return NETDEV_TX_OK;
}

// One set of counters serves both directions, since a frame sent is the same frame received; a
// drop shows up as a receive error and as a receive drop.
static net_device_stats *loopback_get_stats(net_device *dev) {
    const loopback_counters *lc = (const loopback_counters *)dev->driver_private;
    net_device_stats *s = &dev->stats;
    s->rx_packets = s->tx_packets = lc->packets;
    s->rx_bytes = s->tx_bytes = lc->bytes;
    s->rx_errors = s->rx_dropped = lc->drops;
    return s;
}

static int loopback_dev_init(net_device *dev) {
    dev->driver_private = kzalloc(sizeof(loopback_counters), GFP_KERNEL);
    return dev->driver_private ? 0 : -ENOMEM;
}

static void loopback_free(net_device *dev) {
    kfree(dev->driver_private);
    free_netdev(dev);
}

static u32 always_on(net_device *dev) { return 1; }

static const ethtool_operations loopback_ethtool_ops = {
    .get_link = always_on,
    .get_rx_csum = always_on,
    .get_tx_csum = always_on,
    .get_sg = always_on,
    .set_tso = ethtool_op_set_tso,
};

static const netdev_operations loopback_ops = {
    .init = loopback_dev_init,
    .start_xmit = loopback_xmit,
    .get_stats = loopback_get_stats,
};

static void loopback_setup(net_device *dev) {
    dev->dev_destructor = loopback_free;
    dev->mtu = 16436;
    dev->hard_hdr_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 0;
    dev->type = 772;
    dev->flags = IFF_LOOPBACK;
    dev->private_flags &= ~IFF_XMIT_DST_RELEASE;
    dev->features = NETIF_F_SG | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                    NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_TSO;
    dev->tool_ops = &loopback_ethtool_ops;
    dev->link_hdr_ops = &eth_header_ops;
    dev->dev_ops = &loopback_ops;
}

// The name of a namespace's loopback: -EEXIST when even the numbered form
// is taken or does not fit.
static int loopback_name(net_namespace *net, char name[IFNAMSIZ]) {
    if (net->vrfid == 0 || net->vrfid == NETNS_VRFID_NONE)
        strcpy(name, "lo");
    else
        snprintf(name, IFNAMSIZ, "lo%u", net->vrfid);
    if (!__dev_get_by_name(net, name))
        return 0;
    // The counter moves on before the attempt and is never wound back. With VRF id 5 and "lo5"
    // taken, the first try is "lo5_21"; id 100 would give the eight characters of "lo100_21",
    // which do not fit beside the terminator.
    loopback_name_counter++;
    char numbered[8];
    int n = snprintf(numbered, sizeof(numbered), "lo%u_%u", net->vrfid, loopback_name_counter);
    if (n > 7)
        return -EEXIST;
    strcpy(name, numbered);
    return __dev_get_by_name(net, name) ? -EEXIST : 0;
}

extern "C" int loopback_net_init(net_namespace *net) {
    char name[IFNAMSIZ];
    int err;
    net_device *dev = nullptr;
    {
        // The lookup by name needs the RTNL, but it has to be dropped again before
        // register_netdev, which takes it itself.
        rtnl_lock();
        err = loopback_name(net, name);
        rtnl_mutex_release();
    }
    if (err)
        goto out;
    err = -ENOMEM;
    dev = alloc_netdev_mq(0, name, loopback_setup, 1);
    if (!dev)
        goto out;
    dev->owner_net = net;
    err = register_netdev(dev);
    if (err)
        goto out_free;
    net->loopback_dev = dev;
    return 0;
out_free:
    free_netdev(dev);
out:
    // Only the initial namespace is fatal; for others the error goes back to the caller.
    if (net == &init_net)
        panic("loopback: Failed to register netdevice: %d\n", err);
    return err;
}
EXPORT_KSYM(loopback_net_init);

