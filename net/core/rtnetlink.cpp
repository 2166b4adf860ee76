// Routing netlink: the configuration mutex, whose release finishes the
// device unregistrations started while it was held, and the link
// announcements.
//
// Stand-in until netlink sockets exist: announcements reach nobody, and of
// the link messages only the list of link kinds is there.
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <xumel/export.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/string.h>

static DEFINE_MUTEX(rtnl_mutex);

extern "C" void rtnl_lock(void) NO_THREAD_SAFETY_ANALYSIS { mutex_lock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_lock);

extern "C" void rtnl_mutex_release(void) NO_THREAD_SAFETY_ANALYSIS { mutex_unlock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_mutex_release);

extern "C" void rtnl_unlock(void) { netdev_finish_unregistrations(); }
EXPORT_KSYM(rtnl_unlock);

extern "C" int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
EXPORT_KSYM(rtnl_trylock);

extern "C" int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
EXPORT_KSYM(rtnl_is_locked);

// The source named from the tree's top, without its suffix.
extern "C" void rtnl_assert_failed(const char *file, int line) {
    const char *name = file;
    for (const char *p = file; (p = strstr(p, "/net/")); p++)
        name = p + 1;
    int len = (int)strlen(name);
    const char *dot = strrchr(name, '.');
    if (dot)
        len = (int)(dot - name);
    printk(KERN_ERR "RTNL: assertion failed at %.*s (%d)\n", len, name, line);
    dump_stack();
}
EXPORT_KSYM(rtnl_assert_failed);

extern "C" void rtnl_announce_link(int type, net_device *dev, unsigned change) {}

// Link kinds.
static LIST_HEAD(link_kinds);

static void rtnl_link_default_dellink(net_device *dev, list_head *head) {
    unregister_netdevice_queue(dev, head);
}

extern "C" int __rtnl_link_register(link_kind_ops *ops) {
    if (!ops->dellink)
        ops->dellink = rtnl_link_default_dellink;
    list_add_tail(&ops->list, &link_kinds);
    return 0;
}
EXPORT_KSYM(__rtnl_link_register);

extern "C" int rtnl_link_register(link_kind_ops *ops) {
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}
EXPORT_KSYM(rtnl_link_register);

static void rtnl_kill_links_queue(net_namespace *net, link_kind_ops *ops, list_head *kill) {
    net_device *dev, *n;
    for_each_netdev_safe(net, dev, n)
        if (dev->link_kind_ops == ops)
            ops->dellink(dev, kill);
}

extern "C" void rtnl_kill_links(net_namespace *net, link_kind_ops *ops) {
    LIST_HEAD(kill);
    rtnl_kill_links_queue(net, ops, &kill);
    unregister_netdevice_many(&kill);
}
EXPORT_KSYM(rtnl_kill_links);

extern "C" void __rtnl_link_unregister(link_kind_ops *ops) {
    LIST_HEAD(kill);
    net_namespace *net;
    for_each_net(net)
        rtnl_kill_links_queue(net, ops, &kill);
    unregister_netdevice_many(&kill);
    list_del(&ops->list);
}
EXPORT_KSYM(__rtnl_link_unregister);

extern "C" void rtnl_link_unregister(link_kind_ops *ops) {
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
}
EXPORT_KSYM(rtnl_link_unregister);

extern "C" const link_kind_ops *rtnl_link_kind_find(const char *kind) {
    link_kind_ops *ops;
    list_for_each_entry(ops, &link_kinds, list)
        if (!strcmp(ops->kind, kind))
            return ops;
    return nullptr;
}
EXPORT_KSYM(rtnl_link_kind_find);
