// What the netlink socket code shares with its tests beyond the socket
// and its unicast (<net/netlink_sock.h>): the calls of
// net/netlink/af_netlink.cpp they reach.
#pragma once

#include <net/netlink_sock.h>

extern "C" {
int netlink_family_create(net_namespace *net, socket *sock, int protocol);
int netlink_hash_port(sock *sk, net_namespace *net, u32 portid);
void netlink_sock_destruct(sock *sk);
void netlink_skb_release_creds(skbuff *skb);
void netlink_destroy_callback(netlink_dump_state *cb);
int netlink_dump(sock *sk);
}
