// IPv6 addresses and the routines the shared socket tables need: address
// classification, extension-header skipping, and IPv6 sockets in the
// connection tables (net/ipv6). The system has no IPv6 protocol of its own;
// these serve the modules that bring one and the socket diagnostics.
#pragma once

#include <xumel/types.h>

struct skbuff;

struct in6_addr {
    union {
        u8 s6_addr[16];
        __be16 s6_addr16[8];
        __be32 s6_addr32[4];
    };
};
static_assert(sizeof(in6_addr) == 16);

// What a socket of family 10 adds to its IPv4 part.
struct ipv6_sock_record {
    in6_addr saddr;     // source of sent packets
    in6_addr rcv_saddr; // bound address
    in6_addr daddr;     // remote address
    u32 flags;
};
enum : u32 { IPV6_SOCK_V6ONLY = 1u << 0 };

// Address type bits (low half) and scope (bits 16-19) of __ipv6_addr_type.
enum : u32 {
    IPV6_ADDR_ANY = 0x0000,
    IPV6_ADDR_UNICAST = 0x0001,
    IPV6_ADDR_MULTICAST = 0x0002,
    IPV6_ADDR_LOOPBACK = 0x0010,
    IPV6_ADDR_LINKLOCAL = 0x0020,
    IPV6_ADDR_SITELOCAL = 0x0040,
    IPV6_ADDR_COMPATv4 = 0x0080,
    IPV6_ADDR_MAPPED = 0x1000,
    IPV6_ADDR_RESERVED = 0x2000,
};
enum : u32 {
    IPV6_ADDR_SCOPE_NODELOCAL = 0x01,
    IPV6_ADDR_SCOPE_LINKLOCAL = 0x02,
    IPV6_ADDR_SCOPE_SITELOCAL = 0x05,
    IPV6_ADDR_SCOPE_GLOBAL = 0x0e,
};
#define IPV6_ADDR_SCOPE_SHIFT 16
#define IPV6_ADDR_SCOPE_TYPE(scope) ((u32)(scope) << IPV6_ADDR_SCOPE_SHIFT)

// Next-header values.
enum : u8 {
    NEXTHDR_HOP = 0,
    NEXTHDR_ROUTING = 43,
    NEXTHDR_FRAGMENT = 44,
    NEXTHDR_AUTH = 51,
    NEXTHDR_NONE = 59,
    NEXTHDR_DEST = 60,
};

extern "C" {
int __ipv6_addr_type(const in6_addr *addr);
int ipv6_ext_hdr(u8 nexthdr);
// The offset of the upper-layer header past the extension headers from
// start, with its next-header value in *nexthdrp; -1 when there is none or
// a header cannot be read.
int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp);
}

// IPv6 sockets in a TCP-style table (net/ipv6/inet6_hashtables.cpp).
struct inet_hash_tables;
struct inet_twdr;
struct inet_twsk;
struct net_namespace;
struct sock;

// The addresses of a TIME-WAIT socket of family 10, at its ipv6_offset.
struct inet6_twsk_addrs {
    in6_addr daddr;
    in6_addr rcv_saddr;
};

extern "C" {
// The TIME-WAIT socket's references to drop.
int __inet6_hash(sock *sk, inet_twsk *tw);
int inet6_hash_connect(inet_twdr *death_row, sock *sk);
sock *inet6_lookup_listener(net_namespace *net, inet_hash_tables *h, const in6_addr *daddr,
                            u16 hnum, int dif);
// saddr/sport are the packet's source, the socket's remote end.
sock *__inet6_lookup_established(net_namespace *net, inet_hash_tables *h, const in6_addr *saddr,
                                 __be16 sport, const in6_addr *daddr, u16 hnum, int dif);
sock *inet6_lookup(net_namespace *net, inet_hash_tables *h, const in6_addr *saddr, __be16 sport,
                   const in6_addr *daddr, __be16 dport, int dif);
}
