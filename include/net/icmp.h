// ICMP as the IPv4 paths use it (net/ipv4/icmp.cpp).
#pragma once

#include <xumel/types.h>

struct skbuff;
struct net_namespace;

enum : int {
    ICMP_DEST_UNREACH = 3,
    ICMP_REDIRECT = 5,
    ICMP_TIME_EXCEEDED = 11,
    ICMP_PARAMETERPROB = 12,
};
// Codes of destination unreachable.
enum : int { ICMP_PROT_UNREACH = 2, ICMP_FRAG_NEEDED = 4, ICMP_SR_FAILED = 5 };
// Codes of time exceeded.
enum : int { ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1 };

extern "C" {
// An error or redirect about the packet, which stays the caller's.
void icmp_send(skbuff *skb_in, int type, int code, __be32 info);
void icmp_count_out(net_namespace *net, int type);
}
