// NAT helpers' services: payload bytes replaced in TCP and UDP packets
// with their lengths and checksums fixed, the sequence offsets a length
// change leaves and their rewriting of later segments, and the
// translation of an expected connection after its master
// (net/ipv4/netfilter/nf_nat_helper.cpp).
#pragma once

#include <net/netfilter/nf_nat.h>

struct nf_conntrack_expect;

extern "C" {
int nf_nat_mangle_tcp_packet(skbuff *skb, nf_conn *ct, unsigned ctinfo, unsigned match_offset,
                             unsigned match_len, const char *rep_buffer, unsigned rep_len);
int nf_nat_mangle_udp_packet(skbuff *skb, nf_conn *ct, unsigned ctinfo, unsigned match_offset,
                             unsigned match_len, const char *rep_buffer, unsigned rep_len);
s16 nf_nat_get_offset(const nf_conn *ct, int dir, u32 seq);
int nat_seq_adjust(skbuff *skb, nf_conn *ct, unsigned ctinfo);
void nf_nat_follow_master(nf_conn *ct, nf_conntrack_expect *exp);
}
