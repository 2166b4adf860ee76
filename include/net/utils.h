// Small services of the network core (net/core/utils.cpp): the network
// message rate limit, IPv4 and IPv6 text forms, the incremental checksum
// update of a rewritten 32-bit field.
#pragma once

#include <xumel/types.h>

struct skbuff;

extern "C" {
// Nonzero when a network message may be printed: 10 in 5 seconds across
// every caller.
int net_ratelimit(void);
// Whether protocols print their warnings ("warnings" of net.core).
extern int net_msg_warn;

// The IPv4 address of a dotted text, unchecked, in network order.
__be32 in_aton(const char *str);
// Strict parsers: len < 0 means a NUL-terminated text; the address ends at
// delim, NUL, the length, or (delim -1) at any character that cannot be
// part of it. 1 with the address in dst, else 0 with dst untouched; *end
// (when end is given) is where parsing stopped.
int in4_pton(const char *src, int len, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int len, u8 *dst, int delim, const char **end);

// The 16-bit checksum at sum for a 32-bit field going from `from` to `to`;
// pseudohdr: the field is part of the pseudo-header.
void inet_proto_csum_replace4(u16 *sum, skbuff *skb, __be32 from, __be32 to, int pseudohdr);
}
