// The class "net": every registered network device is a device of it in
// the device model (/sys/class/net/<name>), tagged with its namespace so
// that each namespace sees its own, with its attribute files, the
// "statistics" group and, for wireless devices, the "wireless" group; its
// uevents name the interface.
#include <net/etherdevice.h>
#include <net/ethtool.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/wext.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/mii.h>
#include <xumel/device.h>
#include <xumel/export.h>
#include <xumel/kobject.h>
#include <xumel/nsproxy.h>
#include <xumel/sched.h>
#include <xumel/slab.h>

#include "dev_internal.h"

// Serves the attributes of network devices as files. netdev_sysfs_init fills the two group arrays,
// then registers the namespace type, the namespace exit hook and the class; netdev_sysfs_add binds
// a device to that class, and the callbacks get back to the net_device through parent_to_netdev.
// Simple fields are read by netdev_show under dev_base_lock. Driver settings, wireless statistics,
// the alias and the writes need the routing-netlink lock instead, which they only try for,
// restarting the call when it is busy. The class's release callback frees the record once the last
// reference is gone.
static const void *net_current_ns(void) {
    nsproxy *set = current->ns_set;
    // A task may have no namespace set, as late in its exit; the initial namespace then stands in,
    // so that a null pointer is not followed.
    return set ? set->net_ns : &init_net;
}

static const void *net_netlink_ns(sock *sk) { return sock_net(sk); }

static const void *net_initial_ns(void) { return &init_net; }

// Three ways to find a namespace tag: from the running task, from a netlink socket, or the initial
// one. They must yield the same kind of pointer as netdev_namespace does for a device, since the
// tags are compared as addresses.
static const kobject_namespace_type_ops net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_ns = net_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
};

// The variables are added in turn and the first failure is returned, so a full environment gives
// an error and not an event that silently lacks its IFINDEX.
static int netdev_uevent(device *d, uevent_env *env) {
    net_device *dev = parent_to_netdev(d);
    int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (!ret)
        ret = add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
    return ret;
}

// Nonzero leaves the socket out of the broadcast, so listeners in other namespaces do not learn of
// this device's uevents.
static int netdev_ns_differs(sock *sk, sk_buff *skb, device *d) {
    return net_netlink_ns(sk) != dev_net(parent_to_netdev(d));
}

static void netdev_release(device *d) {
    net_device *dev = parent_to_netdev(d);
    // Freeing is the last step of an unregistration. A record released in an earlier state could
    // still be reached by others, so the kernel stops here rather than free it.
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    // The record may start some bytes into its allocation, while kfree needs the address the
    // allocator gave: with alloc_pad 16 and the record at 0x1010, that is 0x1000.
    kfree((char *)dev - dev->alloc_pad);
}

static const void *netdev_namespace(device *d) { return dev_net(parent_to_netdev(d)); }

// Alive: not yet registered, or registered.
static bool dev_isalive(const net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// Sysfs never waits for the routing-netlink lock: an unregistration holding
// it waits for these readers to leave. The call is restarted instead.
static int netdev_sysfs_restart(void) {
    // The restart code is acted on in the signal path on the way back to user space, so a pending
    // signal is pretended. The task then issues the same read or write again, and the lock's
    // holder gets time to finish.
    ti_flags_set(task_stack_info(current), _TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

// The state is tested inside the lock, together with the read, and a device past NETREG_REGISTERED
// gives -EINVAL. fmt runs with a spinning lock held, so it must not sleep.
template <typename Fmt>
static ssize_t netdev_show(device *d, char *buf, Fmt fmt) {
    net_device *dev = parent_to_netdev(d);
    read_guard g(&dev_base_lock);
    return dev_isalive(dev) ? fmt(dev, buf) : -EINVAL;
}

// expr is evaluated inside the lambda, so it must call the device dev. sprintf converts nothing by
// itself: the cast in expr has to match fmtstr.
#define NETDEV_SHOW(field, fmtstr, expr)                                                         \
    static ssize_t field##_show(device *d, device_attribute *, char *buf) {                      \
        return netdev_show(d, buf, [](net_device *dev, char *b) -> ssize_t {                     \
            return sprintf(b, fmtstr "\n", expr);                                               \
        });                                                                                      \
    }

NETDEV_SHOW(addr_len, "%lu", (unsigned long)dev->addr_len)
NETDEV_SHOW(dev_id, "%#x", (unsigned)dev->dev_id)
NETDEV_SHOW(iflink, "%lu", (unsigned long)dev->iflink)
NETDEV_SHOW(ifindex, "%lu", (unsigned long)dev->ifindex)
NETDEV_SHOW(features, "%#lx", (unsigned long)dev->features)
NETDEV_SHOW(type, "%lu", (unsigned long)dev->type)
NETDEV_SHOW(link_mode, "%lu", (unsigned long)dev->link_mode)
NETDEV_SHOW(mtu, "%lu", (unsigned long)dev->mtu)
NETDEV_SHOW(flags, "%#x", dev->flags)
NETDEV_SHOW(tx_queue_len, "%lu", (unsigned long)dev->tx_queue_len)

static ssize_t address_show(device *d, device_attribute *, char *buf) {
    return netdev_show(d, buf, [](net_device *dev, char *b) { return sysfs_format_mac(b, dev->hw_addr, dev->addr_len); });
}

// The broadcast address has no length of its own; addr_len covers both addresses.
static ssize_t broadcast_show(device *d, device_attribute *, char *buf) {
    return netdev_show(d, buf, [](net_device *dev, char *b) { return sysfs_format_mac(b, dev->broadcast, dev->addr_len); });
}

// A device that is not running gives -EINVAL and not 0, so a reader can tell it from a running
// device without carrier.
static ssize_t carrier_show(device *d, device_attribute *, char *buf) {
    net_device *dev = parent_to_netdev(d);
    return netif_running(dev) ? sprintf(buf, "%lu\n", netif_carrier_ok(dev) ? 1ul : 0ul) : -EINVAL;
}

static ssize_t dormant_show(device *d, device_attribute *, char *buf) {
    net_device *dev = parent_to_netdev(d);
    return netif_running(dev) ? sprintf(buf, "%lu\n", netif_dormant(dev) ? 1ul : 0ul) : -EINVAL;
}

// Indexed by operstate, so the order follows the IF_OPER_ values: 0 is unknown, 2 down, 6 up.
static const char *const operstate_names[] = {
    "unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up",
};

static ssize_t operstate_show(device *d, device_attribute *, char *buf) {
    net_device *dev = parent_to_netdev(d);
    u8 state;
    {
        read_guard g(&dev_base_lock);
        // A device that is not running reads as down, whatever operstate holds. The state is
        // copied out under the lock its writers take, and the text is made after the lock is
        // dropped.
        state = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
    }
    // A state of 7 or more has no name, and using it as an index would read past the table.
    if (state >= ARRAY_SIZE(operstate_names))
        return -EINVAL;
    return sprintf(buf, "%s\n", operstate_names[state]);
}

// The driver's settings, asked under the routing-netlink lock.
template <typename Fmt>
static ssize_t netdev_settings_show(device *d, char *buf, Fmt fmt) {
    net_device *dev = parent_to_netdev(d);
    if (!rtnl_trylock())
        return netdev_sysfs_restart();
    ssize_t ret = -EINVAL;
    // ret stays -EINVAL when the device is not running, has no such hook, or the hook fails. cmd
    // is formatted only after the hook returned 0, since otherwise its fields need not be filled.
    if (netif_running(dev) && dev->tool_ops && dev->tool_ops->get_settings) {
        ethtool_cmd cmd = { .cmd = 1 };
        if (!dev->tool_ops->get_settings(dev, &cmd))
            ret = fmt(&cmd, buf);
    }
    rtnl_unlock();
    return ret;
}

static ssize_t speed_show(device *d, device_attribute *, char *buf) {
    return netdev_settings_show(d, buf, [](ethtool_cmd *cmd, char *b) {
        // The speed comes in two halves of 16 bits: 100000 is held as 1 and 34464, and 1 << 16 |
        // 34464 is 100000 again. The upper half is widened before the shift.
        return sprintf(b, "%lu\n", ((unsigned long)cmd->speed_hi << 16) | cmd->speed);
    });
}

static ssize_t duplex_show(device *d, device_attribute *, char *buf) {
    return netdev_settings_show(d, buf, [](ethtool_cmd *cmd, char *b) {
        return sprintf(b, "%s\n", cmd->duplex ? "full" : "half");
    });
}

// A setting written as a number in any base, under the routing-netlink lock.
static ssize_t netdev_store(device *d, const char *buf, size_t len,
                            int (*set)(net_device *dev, unsigned long v)) {
    net_device *dev = parent_to_netdev(d);
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    char *end;
    // Base 0 takes 1500, 0x5dc and 02734 for the same number. A text without a number is refused
    // before the lock is tried; what follows the number, such as the newline of echo, is ignored.
    unsigned long v = simple_strtoul(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    if (!rtnl_trylock())
        return netdev_sysfs_restart();
    int ret = dev_isalive(dev) ? set(dev, v) : -EINVAL;
    rtnl_unlock();
    // Success reports the whole length as taken. A smaller count would make the writer send the
    // remainder as if it were another value.
    return ret < 0 ? ret : (ssize_t)len;
}

static ssize_t mtu_store(device *d, device_attribute *, const char *buf, size_t len) {
    return netdev_store(d, buf, len, [](net_device *dev, unsigned long v) { return dev_set_mtu(dev, (int)v); });
}

static ssize_t flags_store(device *d, device_attribute *, const char *buf, size_t len) {
    return netdev_store(d, buf, len, [](net_device *dev, unsigned long v) { return dev_change_flags(dev, (unsigned)v); });
}

static ssize_t tx_queue_len_store(device *d, device_attribute *, const char *buf, size_t len) {
    // Stored directly, with no device call that could refuse it. The lock netdev_store holds keeps
    // this write apart from the one rtnetlink makes for IFLA_TXQLEN.
    return netdev_store(d, buf, len, [](net_device *dev, unsigned long v) {
        dev->tx_queue_len = (u32)v;
        return 0;
    });
}

static ssize_t ifalias_show(device *d, device_attribute *, char *buf) {
    net_device *dev = parent_to_netdev(d);
    if (!rtnl_trylock())
        return netdev_sysfs_restart();
    // ifalias_store replaces the string under the same lock, so it cannot be freed while it is
    // copied here. A device without an alias reads as an empty file.
    ssize_t ret = dev->ifalias ? sprintf(buf, "%s\n", dev->ifalias) : 0;
    rtnl_unlock();
    return ret;
}

static ssize_t ifalias_store(device *d, device_attribute *, const char *buf, size_t len) {
    net_device *dev = parent_to_netdev(d);
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    // One trailing newline is not part of the alias: for "uplink" and a newline, len is 7 and
    // count 6. The call still returns 7, so the writer sees its whole text taken.
    size_t count = len;
    if (count && buf[count - 1] == '\n')
        count--;
    if (!rtnl_trylock())
        return netdev_sysfs_restart();
    int ret = netdev_set_ifalias(dev, buf, count);
    rtnl_unlock();
    return ret < 0 ? ret : (ssize_t)len;
}

// The class makes these files for each device added to it. Mode 0644 goes with a store function
// and 0444 with none; the null entry ends the table.
static device_attribute net_class_attributes[] = {
    __ATTR(addr_len, 0444, addr_len_show, nullptr),
    __ATTR(dev_id, 0444, dev_id_show, nullptr),
    __ATTR(ifalias, 0644, ifalias_show, ifalias_store),
    __ATTR(iflink, 0444, iflink_show, nullptr),
    __ATTR(ifindex, 0444, ifindex_show, nullptr),
    __ATTR(features, 0444, features_show, nullptr),
    __ATTR(type, 0444, type_show, nullptr),
    __ATTR(link_mode, 0444, link_mode_show, nullptr),
    __ATTR(address, 0444, address_show, nullptr),
    __ATTR(broadcast, 0444, broadcast_show, nullptr),
    __ATTR(carrier, 0444, carrier_show, nullptr),
    __ATTR(speed, 0444, speed_show, nullptr),
    __ATTR(duplex, 0444, duplex_show, nullptr),
    __ATTR(dormant, 0444, dormant_show, nullptr),
    __ATTR(operstate, 0444, operstate_show, nullptr),
    __ATTR(mtu, 0644, mtu_show, mtu_store),
    __ATTR(flags, 0644, flags_show, flags_store),
    __ATTR(tx_queue_len, 0644, tx_queue_len_show, tx_queue_len_store),
    __ATTR_NULL,
};

// The "statistics" group: one file per counter of the device's record.
struct netstat_attribute {
    // Embedded, so that netstat_show can step from the attribute it is handed back to this record
    // with container_of; one function then serves the whole group.
    device_attribute attr;
    u16 offset;
    u8 wide; // a 64-bit counter
};

static ssize_t netstat_show(device *d, device_attribute *attr, char *buf) {
    const netstat_attribute *na = container_of(attr, netstat_attribute, attr);
    net_device *dev = parent_to_netdev(d);
    // Offset and width come from the table below, so a pair outside the statistics record is a
    // mistake in the table and not bad input.
    BUG_ON(na->offset + (na->wide ? 8 : 4) > sizeof(net_device_stats));
    read_guard g(&dev_base_lock);
    if (!dev_isalive(dev))
        return -EINVAL;
    // The record returned may belong to the device or its driver, so the lock is kept until the
    // counter has been read from it.
    const u8 *stats = (const u8 *)dev_get_stats(dev);
    unsigned long long v = na->wide ? *(const u64 *)(stats + na->offset) : *(const u32 *)(stats + na->offset);
    return sprintf(buf, "%llu\n", v);
}

// Offset and width are both derived from the field, so they follow a change of its type: a u64 has
// size 8 and sets wide, a u32 leaves it 0.
#define NETSTAT_ATTR(field)                                                                       \
    { .attr = __ATTR(field, 0444, netstat_show, nullptr),                                        \
      .offset = offsetof(net_device_stats, field),                                                \
      .wide = sizeof(((net_device_stats *)0)->field) == 8 }

static netstat_attribute netstat_attrs[] = {
    NETSTAT_ATTR(rx_packets), NETSTAT_ATTR(tx_packets), NETSTAT_ATTR(rx_bytes),
    NETSTAT_ATTR(tx_bytes), NETSTAT_ATTR(rx_errors), NETSTAT_ATTR(tx_errors),
    NETSTAT_ATTR(rx_dropped), NETSTAT_ATTR(tx_dropped), NETSTAT_ATTR(multicast),
    NETSTAT_ATTR(collisions), NETSTAT_ATTR(rx_length_errors), NETSTAT_ATTR(rx_over_errors),
    NETSTAT_ATTR(rx_crc_errors), NETSTAT_ATTR(rx_frame_errors), NETSTAT_ATTR(rx_fifo_errors),
    NETSTAT_ATTR(rx_missed_errors), NETSTAT_ATTR(tx_aborted_errors), NETSTAT_ATTR(tx_carrier_errors),
    NETSTAT_ATTR(tx_fifo_errors), NETSTAT_ATTR(tx_heartbeat_errors), NETSTAT_ATTR(tx_window_errors),
    NETSTAT_ATTR(rx_compressed), NETSTAT_ATTR(tx_compressed),
};

// One slot more than there are counters; it stays null and ends the array. netdev_sysfs_init must
// have filled the others before a device is added.
static sysfs_attribute *netstat_files[ARRAY_SIZE(netstat_attrs) + 1];

static sysfs_attribute_group netstat_group = {
    .name = "statistics",
    .attrs = netstat_files,
};

// The "wireless" group, for devices with wireless handlers or data: the
// statistics the wireless extensions return for the device.
enum wireless_field : u8 {
    wl_status, wl_link, wl_level, wl_noise, wl_nwid, wl_crypt, wl_fragment, wl_retries, wl_misc,
    wl_beacon,
};

// Like netstat_attribute, but it selects by enumerator and not by offset, because wireless_value
// picks its values out of nested records.
struct wireless_attribute {
    device_attribute attr;
    wireless_field field;
};

static unsigned long wireless_value(const wext_stats *st, wireless_field f) {
    switch (f) {
    case wl_status: return st->status;
    case wl_link: return st->qual.qual;
    case wl_level: return st->qual.level;
    case wl_noise: return st->qual.noise;
    case wl_nwid: return st->discard.nwid;
    case wl_crypt: return st->discard.code;
    case wl_fragment: return st->discard.fragment;
    case wl_retries: return st->discard.retries;
    case wl_misc: return st->discard.misc;
    case wl_beacon: return st->missed_beacon;
    }
    return 0;
}

static ssize_t wireless_show(device *d, device_attribute *attr, char *buf) {
    const wireless_attribute *wa = container_of(attr, wireless_attribute, attr);
    net_device *dev = parent_to_netdev(d);
    if (!rtnl_trylock())
        return netdev_sysfs_restart();
    ssize_t ret = -EINVAL;
    // A device that is no longer alive is not asked for statistics; that case and a device that
    // returns none both end in -EINVAL.
    const wext_stats *st = dev_isalive(dev) ? wext_device_stats(dev) : nullptr;
    if (st)
        ret = sprintf(buf, wa->field == wl_status ? "%#lx\n" : "%lu\n", wireless_value(st, wa->field));
    rtnl_unlock();
    return ret;
}

#define WIRELESS_ATTR(file, f) { .attr = __ATTR(file, 0444, wireless_show, nullptr), .field = f }

static wireless_attribute wireless_attrs[] = {
    WIRELESS_ATTR(status, wl_status), WIRELESS_ATTR(link, wl_link),
    WIRELESS_ATTR(level, wl_level), WIRELESS_ATTR(noise, wl_noise),
    WIRELESS_ATTR(nwid, wl_nwid), WIRELESS_ATTR(crypt, wl_crypt),
    WIRELESS_ATTR(fragment, wl_fragment), WIRELESS_ATTR(retries, wl_retries),
    WIRELESS_ATTR(misc, wl_misc), WIRELESS_ATTR(beacon, wl_beacon),
};

static sysfs_attribute *wireless_files[ARRAY_SIZE(wireless_attrs) + 1];

static sysfs_attribute_group wireless_group = {
    .name = "wireless",
    .attrs = wireless_files,
};

// ns_type and namespace_ together tag each entry, which lets two namespaces both have a device
// named lo in this one class.
static device_class net_class = {
    .name = "net",
    .dev_attrs = net_class_attributes,
    .dev_uevent = netdev_uevent,
    .dev_broadcast_filter = netdev_ns_differs,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_ = netdev_namespace,
};

extern "C" int netdev_sysfs_add(net_device *dev) {
    device *d = &dev->parent_dev;
    const sysfs_attribute_group **groups = dev->sysfs_groups;
    // The first slot may already hold a group the driver set. Then statistics goes into slot 1 and
    // wireless into slot 2, otherwise into 0 and 1. The slot after the last group must be null, as
    // it ends the array.
    if (*groups)
        groups++;
    *groups++ = &netstat_group;
    if (dev->wireless_handlers || dev->wireless_data)
        *groups = &wireless_group;
    device_initialize(d);
    // Class, groups and name are set before device_add, because that call creates the files and
    // sends the uevent from them.
    d->class_ = &net_class;
    d->platform_data = dev;
    d->groups = dev->sysfs_groups;
    int err = dev_set_name(d, "%s", dev->name);
    if (!err)
        err = device_add(d);
    return err;
}

// The record keeps a hold until the device is finally freed.
extern "C" void netdev_sysfs_remove(net_device *dev) {
    kobject_get(&dev->parent_dev.kobj);
    device_del(&dev->parent_dev);
}

// The file appears in the directory of the class itself, beside the devices, and not in the
// directory of one device.
extern "C" int netdev_class_create_file(class_attribute *attr) {
    return class_create_file(&net_class, attr);
}
EXPORT_KSYM(netdev_class_create_file);

extern "C" void netdev_class_remove_file(class_attribute *attr) {
    class_remove_file(&net_class, attr);
}
EXPORT_KSYM(netdev_class_remove_file);

// A dying namespace's tags leave sysfs.
static void net_sysfs_ns_exit(net_namespace *net) { kobject_namespace_exit(KOBJ_NS_TYPE_NET, net); }

// Runs when a namespace is torn down, so that sysfs keeps no tag that points to a freed namespace.
static pernet_ops net_sysfs_ops = { .exit = net_sysfs_ns_exit };

// The arrays come first, since a device added after class_register is shown through them. The
// namespace type comes before the class that refers to it. The first error ends the sequence and
// is returned.
int netdev_sysfs_init(void) {
    for (size_t i = 0; i < ARRAY_SIZE(netstat_attrs); i++)
        netstat_files[i] = &netstat_attrs[i].attr.attr;
    for (size_t i = 0; i < ARRAY_SIZE(wireless_attrs); i++)
        wireless_files[i] = &wireless_attrs[i].attr.attr;
    int err = kobject_namespace_type_register(&net_ns_type_operations);
    if (!err)
        err = register_pernet_subsys(&net_sysfs_ops);
    if (!err)
        err = class_register(&net_class);
    return err;
}
