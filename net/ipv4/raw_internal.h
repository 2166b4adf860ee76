// What the IPv4 receive path, ICMP and the stack's start-up call of raw
// sockets (net/ipv4/raw.cpp).
#pragma once

struct skbuff;
struct sock;

extern "C" {
// A copy of the packet for every raw socket of its protocol: 1 when one
// matched (the packet stays the caller's).
int raw_local_deliver_all(skbuff *skb, int protocol);
// The packet for one socket, consumed.
int raw_deliver(sock *sk, skbuff *skb);
// An ICMP error, the data at its quoted header, to the sockets it concerns.
void raw_icmp_deliver(skbuff *skb, int protocol, unsigned info);
// /proc/net/raw in every namespace.
int raw_proc_register_ops(void);
}
