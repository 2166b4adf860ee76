// ICMP's receive record and start-up, for the IPv4 stack's start-up
// (net/ipv4/icmp.cpp).
#pragma once

struct inet_protocol_handler;
struct skbuff;

extern "C" {
extern const inet_protocol_handler icmp_protocol;
int icmp_receive(skbuff *skb);
// The per-namespace control sockets and settings.
int icmp_start(void);
}
