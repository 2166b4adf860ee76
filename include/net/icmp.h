// ICMP for IPv4 (net/ipv4/icmp.cpp): the message header, the type and
// code numbers, errors sent about packets, the rate limit, and the
// received messages' error numbers for the transports.
#pragma once

#include <xumel/types.h>

struct dst;
struct skbuff;
struct net_namespace;

struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum;
    union {
        struct {
            __be16 id;
            __be16 sequence;
        } echo;
        __be32 gateway;
        struct {
            __be16 unused;
            __be16 mtu;
        } frag;
        __be32 rest;
    } un;
};
static_assert(sizeof(icmphdr) == 8);

enum : int {
    ICMP_ECHOREPLY = 0,
    ICMP_DEST_UNREACH = 3,
    ICMP_SOURCE_QUENCH = 4,
    ICMP_REDIRECT = 5,
    ICMP_ECHO = 8,
    ICMP_TIME_EXCEEDED = 11,
    ICMP_PARAMETERPROB = 12,
    ICMP_TIMESTAMP = 13,
    ICMP_TIMESTAMPREPLY = 14,
    ICMP_INFO_REQUEST = 15,
    ICMP_INFO_REPLY = 16,
    ICMP_ADDRESS = 17,
    ICMP_ADDRESSREPLY = 18,
    NR_ICMP_TYPES = 18,
};
// Codes of destination unreachable.
enum : int {
    ICMP_NET_UNREACH = 0,
    ICMP_HOST_UNREACH = 1,
    ICMP_PROT_UNREACH = 2,
    ICMP_PORT_UNREACH = 3,
    ICMP_FRAG_NEEDED = 4,
    ICMP_SR_FAILED = 5,
    ICMP_PKT_FILTERED = 13,
    NR_ICMP_UNREACH = 15,
};
// Codes of redirect.
enum : int { ICMP_REDIR_NET = 0, ICMP_REDIR_HOST = 1, ICMP_REDIR_NETTOS = 2, ICMP_REDIR_HOSTTOS = 3 };
// Codes of time exceeded.
enum : int { ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1 };

// What a destination-unreachable code means to a socket.
struct icmp_err_entry {
    s32 errno_value;
    u32 fatal; // top bit
};
#define ICMP_ERR_FATAL 0x80000000u

extern "C" {
extern const icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1];
// An error or redirect about the packet, which stays the caller's.
void icmp_send(skbuff *skb_in, int type, int code, __be32 info);
// One sent message of the type: its per-type slot and "OutMsgs".
void icmp_count_output(net_namespace *net, int type);
// Token bucket of a route: 1 when one more message may go.
int xrlim_allow(dst *d, int timeout);
}
