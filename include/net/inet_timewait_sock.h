// TIME-WAIT sockets, the small records that keep a closed connection's
// 4-tuple reserved, and the death row whose calendar and wheel kill them
// when their time is up (net/ipv4/inet_timewait_sock.cpp).
#pragma once

#include <net/inet_hashtables.h>
#include <net/sock.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/list_nulls.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>
#include <xumel/workqueue.h>

// Its first fields repeat sock's common part, so lookups read either kind.
struct inet_twsk {
    hlist_nulls_node hash_link; // in its bucket's TIME-WAIT chain
    atomic_t sock_refs;         // 0 until hashed
    u32 lookup_hash;
    u16 addr_family;
    u8 sk_state; // always 6
    u8 reuse_addr;
    s32 bound_ifindex;
    hlist_node bind_link; // among its port bucket's owners
    proto *protocol_ops;
    net_namespace *netns;
    s32 timeout;
    u8 substate;
    u8 rcv_wscale;
    __be16 sport; // the local port, network order
    __be32 daddr;
    __be32 rcv_saddr;
    __be16 dport; // with num, the ports word of a full socket
    u16 num;      // the local port, host order
    u32 ipv6only : 1;
    u32 transparent : 1;
    u32 ipv6_offset : 16;
    u32 ttd; // when the death row kills it
    inet_port_bucket *tb;
    hlist_node death_node; // in a calendar or wheel slot
};
static_assert(offsetof(inet_twsk, sock_refs) == offsetof(sock, sock_refs));
static_assert(offsetof(inet_twsk, lookup_hash) == offsetof(sock, lookup_hash));
static_assert(offsetof(inet_twsk, addr_family) == offsetof(sock, addr_family));
static_assert(offsetof(inet_twsk, sk_state) == offsetof(sock, sk_state));
static_assert(offsetof(inet_twsk, reuse_addr) == offsetof(sock, reuse_addr));
static_assert(offsetof(inet_twsk, bound_ifindex) == offsetof(sock, bound_ifindex));
static_assert(offsetof(inet_twsk, bind_link) == offsetof(sock, bind_link));
static_assert(offsetof(inet_twsk, protocol_ops) == offsetof(sock, protocol_ops));
static_assert(offsetof(inet_twsk, netns) == offsetof(sock, netns));

static inline inet_twsk *inet_twsk_of(sock *sk) { return (inet_twsk *)sk; }
static inline inet_twsk *inet_twsk_entry(hlist_nulls_node *n) {
    return container_of(n, inet_twsk, hash_link);
}
static inline u32 inet_twsk_ports(const inet_twsk *tw) { return ((u32)be16_to_cpu(tw->dport) << 16) | tw->num; }

#define INET_TWDR_RECYCLE_SLOTS_LOG 5
#define INET_TWDR_RECYCLE_SLOTS (1 << INET_TWDR_RECYCLE_SLOTS_LOG)
#define INET_TWDR_RECYCLE_TICK 7 // a calendar slot is 2^7 ticks
#define INET_TWDR_TWKILL_SLOTS 8
#define INET_TWDR_TWKILL_QUOTA 101

// The death row: a calendar of short slots for recycled sockets and a
// wheel of long ones for the rest.
struct inet_twdr {
    s32 twcal_hand; // -1 idle
    u32 twcal_jiffie;
    timer_list twcal_timer;
    hlist_head twcal_row[INET_TWDR_RECYCLE_SLOTS];
    spinlock_t death_lock;
    s32 tw_count;
    s32 period;
    u32 thread_slots; // wheel slots handed to the kill work
    work_item twkill_work;
    timer_list tw_timer;
    s32 slot; // the wheel's hand
    hlist_head cells[INET_TWDR_TWKILL_SLOTS];
    inet_hash_tables *hashinfo;
    s32 sysctl_tw_recycle;
    s32 sysctl_max_tw_buckets;
};

extern "C" {
inet_twsk *inet_twsk_alloc(const sock *sk, int state);
void __inet_twsk_hashdance(inet_twsk *tw, sock *sk, inet_hash_tables *hashinfo);
void inet_twsk_schedule(inet_twsk *tw, inet_twdr *twdr, int timeo, int timewait_len);
void inet_twsk_deschedule(inet_twsk *tw, inet_twdr *twdr);
void inet_twsk_put(inet_twsk *tw);
void inet_twsk_release(inet_twsk *tw);
void inet_twsk_kill_links(inet_twsk *tw, inet_hash_tables *hashinfo);
int inet_twsk_bind_unlink(inet_twsk *tw, inet_hash_tables *hashinfo);
int inet_twsk_established_unlink(inet_twsk *tw);
void inet_twsk_purge(inet_hash_tables *hashinfo, inet_twdr *twdr, int family);
void inet_twdr_init(inet_twdr *twdr, inet_hash_tables *hashinfo, int period);
void inet_twdr_twcal_tick(unsigned long data);
void inet_twdr_hangman(unsigned long data);
void inet_twdr_twkill_work(work_item *work);
int inet_twdr_kill_slot(inet_twdr *twdr, int slot);
}
