// The inet peer store (net/ipv4/inetpeer.cpp): one long-lived record per
// remote IPv4 address in an AVL tree, with the next IP identification
// number, the fragments received from it and TCP's last time stamp;
// unused records are reaped by age.
#pragma once

#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct dst;
struct iphdr;
struct rt_cache_entry;

struct inet_peer {
    inet_peer *peer_left; // empty children are the sentinel
    inet_peer *peer_right;
    __be32 remote_addr;
    u16 peer_height; // sentinel 0, leaf 1
    u16 peer_ident;
    list_head peer_unused_link; // on the unused list, or linked to itself
    u32 peer_release_time;
    atomic_t peer_refcount;
    atomic_t peer_frag_count;
    u32 peer_tcp_ts;
    u32 peer_tcp_ts_time; // seconds; 0: none
};

extern "C" {
// Tunables of net/ipv4, in jiffies where they are times.
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
extern int inet_peer_gc_mintime;
extern int inet_peer_gc_maxtime;
extern int inet_peer_total;

// A referenced record of daddr, or null (absent without create, or no memory).
inet_peer *inet_peer_get(__be32 daddr, int create);
void inet_peer_release(inet_peer *p);
void rt_bind_peer(rt_cache_entry *rt, int create);
// Sets the header's identification; more further datagrams take the
// numbers after it.
void __ip_select_ident(iphdr *iph, dst *d, int more);
void inet_peer_start(void);
}
