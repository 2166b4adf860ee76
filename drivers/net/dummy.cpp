// Dummy devices: a sink for traffic, made at start-up ("dummy.numdummies")
// and through routing netlink as the link kind "dummy".
#include <net/etherdevice.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/soft_netdev.h>
#include <net/socket.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/moduleparam.h>
#include <xumel/netlink.h>
#include <xumel/random.h>
#include <xumel/string.h>

// Registers the "dummy" link kind at start-up and then creates the configured number of devices; a
// count of zero or less leaves just the kind. dummy_dev_setup prepares a device with its
// operations and a random address, and frames sent to it end in dummy_xmit, which counts and
// releases them.
static int numdummies = 1;
module_param_prefixed("dummy.", numdummies, numdummies, int, 0);

static int dummy_xmit(skbuff *skb, net_device *dev) {
    dev->stats.tx_packets++;
    // The length is read before consume_skb, which may free the buffer.
    dev->stats.tx_bytes += skb->len;
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static void dummy_set_multicast_list(net_device *dev) {}

static int dummy_set_address(net_device *dev, void *p) {
    const sockaddr *sa = (const sockaddr *)p;
    if (!is_valid_ether_addr((const u8 *)sa->sa_data))
        return -EADDRNOTAVAIL;
    memcpy(dev->hw_addr, sa->sa_data, ETH_ALEN);
    return 0;
}

static const netdev_operations dummy_ops = {
    .start_xmit = dummy_xmit,
    .set_multicast_list = dummy_set_multicast_list,
    .set_mac_address = dummy_set_address,
    .validate_addr = eth_validate_addr,
};

extern "C" void dummy_dev_setup(net_device *dev) {
    ether_setup(dev);
    dev->dev_ops = &dummy_ops;
    dev->dev_destructor = free_netdev;
    dev->flags &= ~IFF_MULTICAST;
    dev->flags |= IFF_NOARP;
    // No queue is needed, because dummy_xmit takes a frame at once and never reports busy.
    dev->tx_queue_len = 0;
    u8 *addr = dev->hw_addr;
    // The two masks below turn a random first byte of 0x35 into 0x34 and then 0x36.
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe; // not a group address
    addr[0] |= 0x02; // locally administered
}
EXPORT_KSYM(dummy_dev_setup);

// The address attribute (type 1) carries 6 bytes of a single station.
extern "C" int dummy_check_attrs(nlattr *tb[], nlattr *data[]) {
    if (tb[1]) {
        // nla_len includes the attribute's header, so a valid one is 4 + 6 = 10 bytes; this is
        // checked before the address is read.
        if (tb[1]->nla_len != NLA_HDRLEN + ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr((const u8 *)tb[1] + NLA_HDRLEN))
            return -EADDRNOTAVAIL;
    }
    return 0;
}
EXPORT_KSYM(dummy_check_attrs);

static link_kind_ops dummy_link_ops = {
    .kind = "dummy",
    .setup = dummy_dev_setup,
    .validate = dummy_check_attrs,
};

// The caller holds the rtnl lock, which register_netdevice requires.
static int dummy_init_one(void) {
    net_device *dev = alloc_netdev_mq(0, "dummy%d", dummy_dev_setup, 1);
    if (!dev)
        return -ENOMEM;
    // Replaces the "%d" with a free number, so it has to come before registration.
    int err = dev_alloc_name(dev, dev->name);
    if (err < 0)
        goto err;
    dev->link_kind_ops = &dummy_link_ops;
    err = register_netdevice(dev);
    if (err < 0)
        goto err;
    return 0;
err:
    free_netdev(dev);
    return err;
}

static int __init dummy_boot_init(void) {
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    for (int i = 0; i < numdummies && !err; i++)
        err = dummy_init_one();
    // The loop stops at the first failure, and the kind is then withdrawn before the lock is
    // released.
    if (err < 0)
        __rtnl_link_unregister(&dummy_link_ops);
    rtnl_unlock();
    return err;
}
device_initcall(dummy_boot_init);
