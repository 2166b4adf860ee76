// Routing netlink: the mutex every network configuration change runs
// under, and the link announcements of devices (net/core/rtnetlink.cpp).
#pragma once

#include <xumel/types.h>

#include <xumel/list.h>

struct net_device;
struct net_namespace;
struct nlattr;
struct nla_policy;
struct skbuff;

extern "C" {
void rtnl_lock(void);
// Releases the mutex after finishing the unregistrations started under
// it, waiting while their devices drain: may sleep for long.
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
// The plain release, for code that drops the mutex for a while.
void rtnl_mutex_release(void);
// The report of a caller that should hold the mutex and does not.
void rtnl_assert_failed(const char *file, int line);
// A new-link message (type 16) or deletion (17) about a device, with the
// flag bits that changed.
void rtnl_announce_link(int type, net_device *dev, unsigned change);
}

// A kind of virtual device that routing netlink can create; the caller
// owns the record.
struct link_kind_ops {
    list_head list;
    const char *kind;
    size_t priv_size;
    void (*setup)(net_device *dev);
    int maxtype;
    const nla_policy *policy;
    int (*validate)(nlattr *tb[], nlattr *data[]);
    int (*newlink)(net_namespace *net, net_device *dev, nlattr *tb[], nlattr *data[]);
    int (*changelink)(net_device *dev, nlattr *tb[], nlattr *data[]);
    void (*dellink)(net_device *dev, list_head *head);
    size_t (*get_size)(const net_device *dev);
    int (*fill_info)(skbuff *skb, const net_device *dev);
    size_t (*get_xstats_size)(const net_device *dev);
    int (*fill_xstats)(skbuff *skb, const net_device *dev);
    int (*get_tx_queues)(net_namespace *net, nlattr *tb[], unsigned *queues,
                         unsigned *real_queues);
};

extern "C" {
// The kind list (net/core/rtnetlink.cpp); the double-underscore forms
// expect the caller to hold the mutex.
int __rtnl_link_register(link_kind_ops *ops);
int rtnl_link_register(link_kind_ops *ops);
void __rtnl_link_unregister(link_kind_ops *ops);
void rtnl_link_unregister(link_kind_ops *ops);
void rtnl_kill_links(net_namespace *net, link_kind_ops *ops);
const link_kind_ops *rtnl_link_kind_find(const char *kind);
}

#define ASSERT_RTNL()                                  \
    do {                                               \
        if (unlikely(!rtnl_is_locked()))               \
            rtnl_assert_failed(__FILE__, __LINE__);    \
    } while (0)

enum : int {
    RTM_NEWLINK = 16,
    RTM_DELLINK = 17,
};
