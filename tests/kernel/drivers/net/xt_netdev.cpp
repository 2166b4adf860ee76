// The test image's network device driver.
#include <net/rtnetlink.h>
#include <xumel/err.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "xt_netdev.h"

// Drives a network device without hardware: an injected frame goes to netif_rx or onto the wire
// queue, from where the NAPI poll passes it to the stack, while a transmitted frame is counted and
// then kept or freed. Both paths share the xt_netdev in the device's private area, which goes away
// with the device. The device must be up before frames are put on the wire, since opening it is
// what enables the poll.
static int xt_open(net_device *dev) {
    xt_netdev *x = xt_priv(dev);
    x->opens++;
    // The open is counted before this check, so a refused one shows in opens too, but leaves the
    // poll and the queue untouched.
    if (x->open_result)
        return x->open_result;
    napi_enable(&x->poll);
    netif_start_queue(dev);
    return 0;
}

static int xt_stop(net_device *dev) {
    xt_netdev *x = xt_priv(dev);
    x->stops++;
    netif_stop_queue(dev);
    // Waits for a running poll to finish, so it can sleep.
    napi_disable(&x->poll);
    return 0;
}

static int xt_start_xmit(skbuff *skb, net_device *dev) {
    xt_netdev *x = xt_priv(dev);
    if (x->xmit_hook)
        return x->xmit_hook(skb, dev);
    if (x->tx_busy_returns > 0) {
        x->tx_busy_returns--;
        return NETDEV_TX_BUSY;
    }
    dev_queue *txq = netdev_get_tx_queue(dev, skb->tx_queue_index);
    if (x->tx_stop_after == 0) {
        netif_tx_stop_queue(txq);
        return NETDEV_TX_BUSY;
    }
    // With 2, the first frame leaves 1, the second leaves 0 and stops the queue, and both are
    // accepted; the next call finds 0 and is answered busy above.
    if (x->tx_stop_after > 0 && --x->tx_stop_after == 0)
        netif_tx_stop_queue(txq);
    x->tx_count++;
    txq->tx_packets++;
    // The length is read before consume_skb below may free the frame.
    txq->tx_bytes += skb->len;
    if (x->tx_mode == xt_tx_keep)
        skb_queue_tail(&x->tx_done, skb);
    else
        consume_skb(skb);
    return x->tx_result;
}

static void xt_set_rx_mode(net_device *dev) { xt_priv(dev)->rx_mode_calls++; }

static void xt_change_rx_flags(net_device *dev, int flags) {
    xt_netdev *x = xt_priv(dev);
    x->rx_flag_calls++;
    x->last_rx_flags = flags;
}

static void xt_tx_timeout(net_device *dev) {
    xt_priv(dev)->tx_timeouts++;
    netif_wake_queue(dev);
}

extern "C" const netdev_operations xt_netdev_ops = {
    .open = xt_open,
    .stop = xt_stop,
    .start_xmit = xt_start_xmit,
    .change_rx_flags = xt_change_rx_flags,
    .set_rx_mode = xt_set_rx_mode,
    .set_mac_address = eth_mac_addr,
    .validate_addr = eth_validate_addr,
    .change_mtu = eth_change_mtu,
    .tx_timeout = xt_tx_timeout,
};

static int xt_poll(napi *n, int budget) {
    xt_netdev *x = container_of(n, xt_netdev, poll);
    int done = 0;
    while (done < budget) {
        skbuff *skb = skb_dequeue(&x->wire);
        if (!skb)
            break;
        if (x->use_gro)
            napi_gro_receive(n, skb);
        else
            netif_receive_skb(skb);
        done++;
    }
    // Completing only below the budget keeps the poll scheduled while frames may remain: with a
    // budget of 16 and 20 frames, the first round takes 16, the second takes 4 and completes.
    if (done < budget)
        napi_complete(n);
    return done;
}

extern "C" net_device *xt_netdev_alloc(const char *tmpl, unsigned queues, u8 n) {
    net_device *dev = alloc_netdev_mq(sizeof(xt_netdev), tmpl, ether_setup, queues);
    if (!dev)
        return nullptr;
    xt_netdev *x = xt_priv(dev);
    x->dev = dev;
    dev->dev_ops = &xt_netdev_ops;
    static const u8 base[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0 };
    memcpy(dev->hw_addr, base, ETH_ALEN);
    dev->hw_addr[5] = n;
    skb_queue_head_init(&x->wire);
    skb_queue_head_init(&x->tx_done);
    // Zero would stop the queue at the first frame, so "never" has to be set explicitly.
    x->tx_stop_after = -1;
    netif_napi_add(dev, &x->poll, xt_poll, 16);
    return dev;
}

extern "C" net_device *xt_netdev_create(const char *tmpl, unsigned queues, u8 n,
                                        net_namespace *net) {
    net_device *dev = xt_netdev_alloc(tmpl, queues, n);
    if (!dev)
        return nullptr;
    if (net)
        dev->owner_net = net;
    // Takes the routing-netlink lock itself, so the caller must not hold it.
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

extern "C" void xt_netdev_destroy(net_device *dev) {
    xt_netdev *x = xt_priv(dev);
    if (dev->reg_state == NETREG_REGISTERED)
        unregister_netdev(dev);
    // Unregistering has closed the device, and the queues must be emptied before the memory
    // holding them is freed.
    skb_queue_purge(&x->wire);
    skb_queue_purge(&x->tx_done);
    free_netdev(dev);
}

extern "C" int xt_netdev_up(net_device *dev) {
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    return err;
}

extern "C" void xt_netdev_down(net_device *dev) {
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
}

extern "C" int xt_netdev_receive(net_device *dev, const u8 *bytes, unsigned len, bool backlog) {
    // The two spare bytes put the network header, after 14 bytes of Ethernet header, at offset 16.
    skbuff *skb = netdev_alloc_skb(dev, len + 2);
    if (!skb)
        return -ENOMEM;
    skb_reserve(skb, 2);
    memcpy(skb_put(skb, len), bytes, len);
    skb->protocol = eth_type_trans(skb, dev);
    if (backlog)
        return netif_rx(skb);
    xt_netdev *x = xt_priv(dev);
    skb_queue_tail(&x->wire, skb);
    napi_schedule(&x->poll);
    return 0;
}

extern "C" void xt_netdev_drain(net_device *dev) {
    xt_netdev *x = xt_priv(dev);
    // An empty wire is not enough, as the poll may still be delivering the last frame it dequeued;
    // the wait ends after 1000 sleeps at most.
    for (int i = 0; i < 1000 && (!skb_queue_empty(&x->wire) ||
                                 test_bit(NAPI_STATE_SCHED, &x->poll.napi_state));
         i++)
        msleep(1);
}

extern "C" skbuff *xt_netdev_frame(net_device *dev, const u8 *dst, u16 type, unsigned len) {
    skbuff *skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, NET_SKB_PAD + ETH_HLEN);
    u8 *p = skb_put(skb, len);
    for (unsigned i = 0; i < len; i++)
        p[i] = (u8)i;
    // Set before eth_header moves data back over the link header, so it keeps pointing at the
    // payload.
    skb->l3_header = skb->data;
    skb->dev = dev;
    skb->protocol = htons(type);
    static const u8 bcast[ETH_ALEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
    eth_header(skb, dev, type, dst ? dst : bcast, nullptr, len);
    return skb;
}
