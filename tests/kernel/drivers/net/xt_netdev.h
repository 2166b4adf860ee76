// A network device driver of the test image: Ethernet devices whose wire
// is a queue of frames the tests inject, received through NAPI or the
// backlog, and whose transmit path keeps or frees what it is given, goes
// busy on request and counts every driver call; and the board's own port
// opened for the suites that use its wire.
#pragma once

#include <net/etherdevice.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <xumel/delay.h>

enum xt_tx_mode : int {
    xt_tx_consume, // free each frame
    xt_tx_keep,    // keep each frame on tx_done
};

struct xt_netdev {
    net_device *dev;
    napi poll;
    skb_queue wire;    // received frames waiting for the poll
    skb_queue tx_done; // transmitted frames, in xt_tx_keep mode
    xt_tx_mode tx_mode;
    // Accepted transmissions before the queue stops and BUSY is returned
    // once; negative: never.
    int tx_stop_after;
    int tx_busy_returns; // BUSY answers left to give before accepting again
    int tx_result;       // what an accepted transmission returns
    int tx_count;
    int tx_timeouts;
    int opens, stops, open_result;
    int rx_mode_calls, mc_list_calls, rx_flag_calls;
    int last_rx_flags;
    bool use_gro; // the poll hands frames to napi_gro_receive
    int (*xmit_hook)(skbuff *skb, net_device *dev); // replaces the transmit when set
};

static inline xt_netdev *xt_priv(net_device *dev) { return (xt_netdev *)netdev_priv(dev); }

extern "C" {
extern const netdev_operations xt_netdev_ops;
// An Ethernet device of the driver (not registered) named after tmpl,
// with queues transmit queues and the address 02:00:00:00:00:n.
net_device *xt_netdev_alloc(const char *tmpl, unsigned queues, u8 n);
// Allocated, placed in net (or the initial namespace) and registered.
net_device *xt_netdev_create(const char *tmpl, unsigned queues, u8 n, net_namespace *net);
// Unregistered (when registered) and freed.
void xt_netdev_destroy(net_device *dev);
// Opened under the routing-netlink lock; 0 or the open's error.
int xt_netdev_up(net_device *dev);
void xt_netdev_down(net_device *dev);
// A frame of len bytes from bytes, classified by the Ethernet layer,
// onto the wire (NAPI picks it up) or, with backlog, through netif_rx.
int xt_netdev_receive(net_device *dev, const u8 *bytes, unsigned len, bool backlog);
// Waits until the poll has taken every frame from the wire.
void xt_netdev_drain(net_device *dev);
// A frame to send: Ethernet header to dst (broadcast when null), type,
// payload of len bytes.
skbuff *xt_netdev_frame(net_device *dev, const u8 *dst, u16 type, unsigned len);
}

// The board's eTSEC for the wire suites: eth0 opened, its carrier waited
// for (4 s at most), held; null when it does not open.
static inline net_device *xt_wire_port_open() {
    net_device *dev = dev_get_by_name(&init_net, "eth0");
    if (!dev)
        return nullptr;
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    if (err) {
        dev_put(dev);
        return nullptr;
    }
    for (int i = 0; i < 400 && !netif_carrier_ok(dev); i++)
        msleep(10);
    return dev;
}
