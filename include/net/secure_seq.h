// Initial sequence numbers, identification seeds and port offsets keyed
// by a boot-time secret (net/core/secure_seq.cpp).
#pragma once

#include <xumel/types.h>

extern "C" {
u32 secure_tcpv4_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u32 secure_ipv4_ident(__be32 daddr);
u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport);
u32 secure_ipv6_port_offset(const __be32 *saddr, const __be32 *daddr, __be16 dport);
}
