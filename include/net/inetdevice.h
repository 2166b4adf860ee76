// A device's IPv4 state: its addresses, the address notifier chain and the
// address selection routines (net/ipv4/devinet.cpp), and its configuration
// vector with the conf sysctl tree (net/ipv4/devinet_conf.cpp).
#pragma once

#include <net/netdevice.h>
#include <xumel/atomic.h>
#include <xumel/rcupdate.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct sysctl_table_header;
struct sysctl_table;
struct notifier_entry;
struct nlmsghdr;
struct net_namespace;

// The configuration values, by index (slot index - 1).
enum : int {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_RESERVED,
    IPV4_DEVCONF_SRC_VMARK,
};
#define IPV4_DEVCONF_MAX 24

struct ipv4_devconf {
    sysctl_table_header *sysctl;
    int data[IPV4_DEVCONF_MAX];
    u32 state; // bit i-1: value i was set explicitly
};

struct in_ifaddr;
struct neigh_parms;
struct ip_mc_group;
struct in_device {
    net_device *dev;
    atomic_t refcnt;
    int dead;
    in_ifaddr *ifa_list;
    neigh_parms *arp_parms; // the device's copy of ARP's defaults
    // Multicast groups: changed under rtnl_lock and mc_list_lock.
    ip_mc_group *mc_list;
    int mc_count;
    rwlock_t mc_list_lock;
    ip_mc_group *mc_tomb; // kept empty
    spinlock_t mc_tomb_lock;
    ipv4_devconf cnf;
    rcu_head rcu;
};

struct in_ifaddr {
    in_ifaddr *ifa_next;
    in_device *ifa_dev;
    rcu_head rcu;
    __be32 ifa_local;
    __be32 ifa_address;
    __be32 ifa_mask;
    __be32 ifa_broadcast;
    u8 ifa_scope;
    u8 ifa_flags;
    u8 ifa_prefixlen;
    char ifa_label[IFNAMSIZ];
};

// Address notifier events.
enum : unsigned long { NETDEV_ADDR_UP = 1, NETDEV_ADDR_DOWN = 2 };

#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF(*(net)->devconf_all, attr)
#define IN_DEV_CONF_GET(in_dev, attr) IPV4_DEVCONF((in_dev)->cnf, attr)
#define IN_DEV_ANDCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) && IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_ORCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_MAXCONF(in_dev, attr)                                                   \
    (IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) > IN_DEV_CONF_GET((in_dev), attr) \
         ? IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr)                             \
         : IN_DEV_CONF_GET((in_dev), attr))

static inline bool inet_ifa_match(__be32 addr, const in_ifaddr *ifa) {
    return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
// Both addresses in one subnet of mask.
static inline bool inet_ifa_same_subnet(__be32 a, __be32 b, __be32 mask) {
    return !((a ^ b) & mask);
}

static inline in_device *__in_dev_get_rtnl(const net_device *dev) { return (in_device *)dev->ip_ptr; }
static inline in_device *__in_dev_get_rcu(const net_device *dev) {
    return (in_device *)rcu_dereference(dev->ip_ptr);
}

extern "C" {
extern ipv4_devconf ipv4_devconf_all;
extern ipv4_devconf ipv4_devconf_dflt;

int register_inetaddr_notifier(notifier_entry *nb);
int unregister_inetaddr_notifier(notifier_entry *nb);
in_device *inetdev_by_index(net_namespace *net, int ifindex);
in_device *in_dev_get(const net_device *dev);
void in_dev_finish_destroy(in_device *idev);
__be32 inet_select_addr(const net_device *dev, __be32 dst, int scope);
__be32 inet_address_confirm(in_device *in_dev, __be32 dst, __be32 local, int scope);
int inet_on_link(in_device *in_dev, __be32 a, __be32 b);
in_ifaddr *inet_primary_for_prefix(in_device *in_dev, __be32 prefix, __be32 mask);
int inet_ifa_insert(in_ifaddr *ifa, nlmsghdr *nlh, u32 portid);
void inet_ifa_delete(in_device *in_dev, in_ifaddr **ifap, int destroy, nlmsghdr *nlh, u32 portid);
void inet_ifa_delete_all(in_device *in_dev);
int devinet_ioctl_handler(net_namespace *net, unsigned cmd, void *arg);

// The configuration vectors (net/ipv4/devinet_conf.cpp).
int devinet_sysctl_add(in_device *idev);
void devinet_sysctl_remove(in_device *idev);
void devinet_conf_start(void);
void devinet_conf_mark_all_set(in_device *idev);
// Settings whose change flushes the route cache of the namespace in
// the entry's extra_b ("ip_default_ttl").
int devinet_flush_handler(sysctl_table *t, int write, void *buffer, size_t *lenp, loff_t *ppos);
int devinet_flush_binary(sysctl_table *t, void *oldval, size_t *oldlenp, void *newval, size_t newlen);
}


static inline void in_dev_put(in_device *idev) {
    if (atomic_dec_and_test(&idev->refcnt))
        in_dev_finish_destroy(idev);
}
static inline void in_dev_hold(in_device *idev) { atomic_inc(&idev->refcnt); }

// The membership calls device and socket code make.
#include <net/igmp.h>
