// The IPv4 route cache (net/ipv4/route.cpp): entries resolved for a flow,
// found with one hash lookup by the input and output paths, aged and
// collected, kept in line with redirects and path-MTU reports, shown in
// /proc/net/rt_cache; and the product's route hooks.
#pragma once

#include <net/dst.h>
#include <net/flow.h>
#include <net/inetpeer.h>
#include <xumel/netlink-abi.h>
#include <xumel/types.h>

struct in_device;
struct net_device;
struct net_namespace;
struct fib_lookup_result;
struct sock;
struct netlink_dump_state;
struct skbuff;
struct work_item;

// A cached route: the destination entry, the key it answers, and the
// IPv4 facts of the route.
struct rt_cache_entry {
    dst u; // chain_next links the hash chain
    flow_key route_key;
    in_device *route_idev; // referenced
    u32 route_genid;
    u32 route_flags;
    u16 route_type;
    __be32 route_dst;
    __be32 route_src;
    s32 route_iif;
    __be32 route_gateway;
    __be32 route_prefsrc;
    inet_peer *route_peer; // referenced, bound on first need
};

// route_flags; the upper 16 bits travel to user space.
enum : u32 {
    RF_LOCAL = 0x80000000,
    RF_MULTICAST = 0x20000000,
    RF_BROADCAST = 0x10000000,
    RF_DIRECTSRC = 0x04000000,
    RF_DOREDIRECT = 0x01000000,
    RF_REDIRECTED = 0x00040000,
    RF_NOTIFY = 0x00010000,
};

// entry_flags of IPv4 entries.
enum : u32 {
    DSTF_HOST = 1,
    DSTF_NOXFRM = 2,
    DSTF_NOPOLICY = 4,
};

// Metric types (dst_metric); bit t of RTAX_LOCK locks metric t.
#define RTAX_LOCK 1
#define RTAX_MTU 2
#define RTAX_RTTVAR 5
#define RTAX_HOPLIMIT 10

static inline rt_cache_entry *skb_rtable(const skbuff *skb) { return (rt_cache_entry *)skb->route; }
static inline bool route_mtu_locked(const rt_cache_entry *rt) {
    return dst_metric(&rt->u, RTAX_LOCK) & (1u << RTAX_MTU);
}

// The route cache's counters, in the order of /proc/net/stat/rt_cache.
struct route_cache_stats {
    u32 in_hit;
    u32 in_slow_tot;
    u32 in_slow_mc;
    u32 in_no_route;
    u32 in_brd;
    u32 in_martian_dst;
    u32 in_martian_src;
    u32 out_hit;
    u32 out_slow_tot;
    u32 out_slow_mc;
    u32 gc_total;
    u32 gc_ignored;
    u32 gc_goal_miss;
    u32 gc_dst_overflow;
    u32 in_hlist_search;
    u32 out_hlist_search;
};
static_assert(sizeof(route_cache_stats) == 64);

// The product's route hooks, installed by a loadable module.
typedef int route_add_hook_t(int iif, int oif, __be32 dst, __be32 src, u8 tos, rt_cache_entry *rt);
typedef void route_delete_hook_t(int iif, int oif, __be32 dst, __be32 src, u8 tos);
typedef rt_cache_entry *route_lookup_hook_t(int iif, int oif, __be32 dst, __be32 src, u8 tos);

extern "C" {
extern route_add_hook_t *route_add_hook;
extern route_delete_hook_t *route_delete_hook;
extern route_lookup_hook_t *route_lookup_hook;
rt_cache_entry *route_lookup_hook_default(int iif, int oif, __be32 dst, __be32 src, u8 tos);
void route_hook_register(route_add_hook_t *add, route_delete_hook_t *del, route_lookup_hook_t *lookup);
void route_hook_unregister(void);
void _route_hook_add(rt_cache_entry *rt);

// The table and its counters.
extern rt_cache_entry **route_hash_table;
extern unsigned route_hash_mask;
extern unsigned route_hash_log;
extern route_cache_stats route_stats;
extern dst_family_ops ipv4_dst_ops;
unsigned route_hash(__be32 daddr, __be32 saddr, int idx, u32 genid);
bool route_caching_on(const net_namespace *net);
[[nodiscard]] int route_cache_intern(unsigned hash, rt_cache_entry *rt, rt_cache_entry **rp, skbuff *skb);
void route_cache_delete(unsigned hash, rt_cache_entry *rt);
void route_cache_invalidate(net_namespace *net);
// A new generation; a delay of 0 or more also unlinks the old entries now.
void route_cache_flush(net_namespace *net, int delay);
void route_cache_flush_now(void);
void route_cache_flush_for_in_device(in_device *in_dev);

// Tunables of net/ipv4/route, in jiffies where they are times.
extern int route_max_size;
extern int route_gc_min_interval;
extern int route_gc_timeout;
extern int route_gc_interval;
extern int route_redirect_load;
extern int route_redirect_number;
extern int route_redirect_silence;
extern int route_error_cost;
extern int route_error_burst;
extern int route_gc_elasticity;
extern int route_mtu_expires;
extern int route_min_pmtu;
extern int route_min_adv_mss;
extern int route_secret_interval;
extern int route_chain_max;
extern int route_gc_expire;

// Ageing and collection.
int route_cache_collect(dst_family_ops *ops);
void route_cache_expire_work(work_item *w);

// Input and output resolution.
int ip_route_input(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev);
int ip_route_input_slow(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev);
void route_set_nexthop(rt_cache_entry *rt, fib_lookup_result *res);
void route_martian_source_log(net_device *dev, in_device *in_dev, skbuff *skb, __be32 daddr, __be32 saddr);
int ip_rt_bug(skbuff *skb);
int __ip_route_output_key(net_namespace *net, rt_cache_entry **rp, flow_key *key);
int ip_route_output_flow(net_namespace *net, rt_cache_entry **rp, flow_key *key, sock *sk, int flags);
int ip_route_output_key(net_namespace *net, rt_cache_entry **rp, flow_key *key);

// Routing netlink's route query (type 26, family 2) and the dump of
// cached routes (route dumps whose header carries RTM_F_CLONED); the
// message of the buffer's route.
int route_netlink_get(skbuff *in_skb, nlmsghdr *nlh, void *attrs);
int route_netlink_dump(skbuff *skb, netlink_dump_state *cb);
int route_fill_message(skbuff *skb, u32 portid, u32 seq, unsigned flags);
void route_source_for_option(u8 *addr, rt_cache_entry *rt);

// Redirects, path MTU and route errors.
void route_send_redirect(skbuff *skb);
void route_redirect_received(__be32 old_gw, __be32 daddr, __be32 new_gw, __be32 saddr, net_device *dev);
u16 route_pmtu_from_icmp(net_namespace *net, const void *quoted_header, u16 new_mtu, net_device *dev);
void route_lower_pmtu(dst *d, u32 mtu);
void route_link_failure(skbuff *skb);
dst *route_negative_advice(dst *d);
int route_error_input(skbuff *skb);

// Destination operations.
void route_release_private(dst *d);
void route_device_gone(dst *d, net_device *dev, int unregistering);

// The net/ipv4 tunables the cache reads (net/ipv4/sysctl_net_ipv4.cpp).
extern int sysctl_ip_no_pmtu_disc;
}

static inline void ip_rt_put(rt_cache_entry *rt) {
    if (rt)
        dst_release(&rt->u);
}
