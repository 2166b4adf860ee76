// IPv4 socket addresses as user programs pass them.
#pragma once

#include <xumel/types.h>

struct sockaddr_in {
    u16 sin_family;
    __be16 sin_port;
    __be32 sin_addr;
    u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// IPv4 address classes (network order is the processor's).
static inline bool ipv4_is_multicast(__be32 a) { return (a & 0xf0000000) == 0xe0000000; }
static inline bool ipv4_is_local_multicast(__be32 a) { return (a & 0xffffff00) == 0xe0000000; }
static inline bool ipv4_is_lbcast(__be32 a) { return a == 0xffffffff; }
static inline bool ipv4_is_loopback(__be32 a) { return (a & 0xff000000) == 0x7f000000; }
static inline bool ipv4_is_zeronet(__be32 a) { return (a & 0xff000000) == 0; }
#define INADDR_LOOPBACK 0x7f000001u
