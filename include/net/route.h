// The IPv4 route cache as the FIB and configuration see it
// (net/ipv4/route.cpp).
#pragma once

struct net_namespace;

extern "C" {
// A new cache generation; a delay of 0 or more also frees every entry now.
void route_cache_flush(net_namespace *net, int delay);
// Frees every cached entry (end of a device-unregister batch).
void route_cache_flush_batch(void);
// Generations started so far.
extern int route_cache_generation;
// The route cache's start-up, from the IPv4 stack's.
void route_cache_start(void);
}

// The IPv4 datapath's view of a cache entry and of route resolution.
#include <net/dst.h>
#include <net/flow.h>

struct in_device;
struct inet_peer;
struct sock;

struct rt_cache_entry {
    dst u;
    flow_key route_key;
    in_device *route_idev;
    u32 route_genid;
    u32 route_flags;
    u16 route_type;
    __be32 route_dst;
    __be32 route_src;
    s32 route_iif;
    __be32 route_gateway;
    __be32 route_prefsrc;
    inet_peer *route_peer;
};

enum : u32 {
    RF_LOCAL = 0x80000000,
    RF_MULTICAST = 0x20000000,
    RF_BROADCAST = 0x10000000,
    RF_DIRECTSRC = 0x04000000,
    RF_DOREDIRECT = 0x01000000,
    RF_REDIRECTED = 0x00040000,
    RF_NOTIFY = 0x00010000,
};

#include <xumel/netlink-abi.h>

// dst metric types the IPv4 paths read.
#define RTAX_LOCK 1
#define RTAX_HOPLIMIT 10

static inline rt_cache_entry *skb_rtable(const skbuff *skb) { return (rt_cache_entry *)skb->route; }

extern "C" {
int ip_route_input(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev);
int ip_route_output_key(net_namespace *net, rt_cache_entry **rp, flow_key *key);
int ip_route_output_flow(net_namespace *net, rt_cache_entry **rp, flow_key *key, sock *sk, int flags);
void route_send_redirect(skbuff *skb);
void route_source_for_option(u8 *addr, rt_cache_entry *rt);
void __ip_select_ident(struct iphdr *iph, dst *d, int more);
}
