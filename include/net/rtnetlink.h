// Routing netlink: the mutex every network configuration change runs
// under, the message-handler registry, the link messages and
// announcements of devices, and the link kinds (net/core/rtnetlink.cpp).
#pragma once

#include <xumel/gfp.h>
#include <xumel/list.h>
#include <xumel/netlink-abi.h>
#include <xumel/types.h>

struct net_device;
struct net_namespace;
struct nlattr;
struct nla_policy;
struct skbuff;
struct nlmsghdr;
struct netlink_dump_state;
struct dst;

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
    u32 kind_len; // the kind's length, set by registration (0: not yet)
    // Set by registration, for a kind of at most 15 characters without
    // statistics or data hooks (which are set before): its whole link-info
    // nest, the nest's and the kind's headers, then kind_words, and the
    // nest's length; info_len is 0 for other kinds.
    u32 info_len;
    u32 info_head[2];
    // A kind of at most 15 characters with its terminator, zero-padded to
    // whole words, set by registration.
    u32 kind_words[4];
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

#define RTM_BASE 16

typedef int (*rtnl_doit_func)(skbuff *skb, nlmsghdr *nlh, void *attrs);
typedef int (*rtnl_dumpit_func)(skbuff *skb, netlink_dump_state *cb);

// The largest link message a device without a link kind makes.
#define RTNL_LINK_MSG_BASE_SIZE 584
// The most kind-specific attributes a link kind may declare.
#define RTNL_MAX_KIND_DATA 32
// Route metrics of rtnetlink_put_metrics.
#define RTAX_METRICS 13

// Virtual-function settings inside IFLA_VFINFO_LIST.
#define IFLA_VF_INFO 1
#define IFLA_VF_MAC 1
#define IFLA_VF_VLAN 2
#define IFLA_VF_TX_RATE 3
struct ifla_vf_mac {
    u32 vf;
    u8 mac[32];
};
struct ifla_vf_vlan {
    u32 vf;
    u32 vlan;
    u32 qos;
};
struct ifla_vf_tx_rate {
    u32 vf;
    u32 rate;
};

extern "C" {
// The namespace slot of the routing-netlink kernel socket.
extern int rtnl_net_id;
void rtnl_subsystem_init(void);

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

int rtnl_unicast(skbuff *skb, net_namespace *net, u32 portid);
int rtnl_notify(skbuff *skb, net_namespace *net, u32 portid, u32 group, nlmsghdr *nlh,
                gfp_t flags);
void rtnl_set_sk_err(net_namespace *net, u32 group, int error);
int rtnl_group_send(skbuff *skb, net_namespace *net, u32 portid, unsigned group, int echo);
void __rta_fill(skbuff *skb, int attrtype, int attrlen, const void *data);
int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics);
int rtnl_put_cacheinfo(skbuff *skb, dst *d, u32 id, u32 ts, u32 tsage, long expires, u32 error);

// Link messages.
int rtnl_fill_link(skbuff *skb, net_device *dev, int type, u32 portid, u32 seq, u32 change,
                   unsigned flags);
void rtnl_operstate_transition(net_device *dev, u8 transition);
net_namespace *rtnl_link_get_net(net_namespace *src_net, nlattr *tb[]);
net_device *rtnl_create_link(net_namespace *src_net, net_namespace *net, const char *ifname,
                             const link_kind_ops *ops, nlattr *tb[]);
}
