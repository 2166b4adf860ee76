// What the netlink socket code shares with its tests: the protocol socket
// of family 16 and its flag and state bits.
#pragma once

#include <net/netlink.h>
#include <net/sock.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/wait.h>

// flags.
enum : u32 {
    NETLINK_KERNEL_SOCKET = 0x1,
    NETLINK_RECV_PKTINFO = 0x2,
    NETLINK_BROADCAST_SEND_ERROR = 0x4,
    NETLINK_RECV_NO_ENOBUFS = 0x8,
};
// state bits.
enum : unsigned { NETLINK_CONGESTED = 0 };
// sk_state.
enum : u8 { NETLINK_UNCONNECTED = 0, NETLINK_CONNECTED = 1 };

struct netlink_socket_state {
    sock sk;
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    u32 subscriptions;
    u32 ngroups;
    unsigned long *groups; // bit n-1 for group n
    unsigned long state;
    wait_queue_head_t wait; // senders waiting for room
    netlink_dump_state *cb;
    mutex *cb_mutex;
    mutex cb_def_mutex;
    void (*netlink_rcv)(skbuff *skb);
    module *module;
    hlist_node node;    // in the protocol's port hash
    hlist_node mc_node; // in the protocol's multicast list
};

static inline netlink_socket_state *nlk_sk(const sock *sk) { return (netlink_socket_state *)sk; }

extern "C" {
int netlink_family_create(net_namespace *net, socket *sock, int protocol);
int netlink_hash_port(sock *sk, net_namespace *net, u32 portid);
void netlink_sock_destruct(sock *sk);
void netlink_skb_release_creds(skbuff *skb);
void netlink_destroy_callback(netlink_dump_state *cb);
int netlink_dump(sock *sk);
}
