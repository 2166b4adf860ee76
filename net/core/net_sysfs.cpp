// The class "net": every registered network device is a device of it in
// the device model (/sys/class/net/<name>), tagged with its namespace so
// that each namespace sees its own; its uevents name the interface.
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <xumel/bug.h>
#include <xumel/device.h>
#include <xumel/export.h>
#include <xumel/kobject.h>
#include <xumel/nsproxy.h>
#include <xumel/sched.h>
#include <xumel/slab.h>

#include "dev_internal.h"

static const void *net_current_ns(void) {
    nsproxy *set = current->ns_set;
    return set ? set->net_ns : &init_net;
}

// Sockets carry no namespace of their own yet: every one is the initial
// namespace's.
static const void *net_netlink_ns(sock *sk) { return &init_net; }

static const void *net_initial_ns(void) { return &init_net; }

static const kobject_namespace_type_ops net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_ns = net_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
};

static int netdev_uevent(device *d, uevent_env *env) {
    net_device *dev = parent_to_netdev(d);
    int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (!ret)
        ret = add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
    return ret;
}

static int netdev_ns_differs(sock *sk, sk_buff *skb, device *d) {
    return net_netlink_ns(sk) != dev_net(parent_to_netdev(d));
}

static void netdev_release(device *d) {
    net_device *dev = parent_to_netdev(d);
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    kfree((char *)dev - dev->alloc_pad);
}

static const void *netdev_namespace(device *d) { return dev_net(parent_to_netdev(d)); }

static device_class net_class = {
    .name = "net",
    .dev_uevent = netdev_uevent,
    .dev_broadcast_filter = netdev_ns_differs,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_ = netdev_namespace,
};

extern "C" int netdev_sysfs_add(net_device *dev) {
    device *d = &dev->parent_dev;
    device_initialize(d);
    d->class_ = &net_class;
    d->platform_data = dev;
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

static pernet_ops net_sysfs_ops = { .exit = net_sysfs_ns_exit };

int netdev_sysfs_init(void) {
    int err = kobject_namespace_type_register(&net_ns_type_operations);
    if (!err)
        err = register_pernet_subsys(&net_sysfs_ops);
    if (!err)
        err = class_register(&net_class);
    return err;
}
