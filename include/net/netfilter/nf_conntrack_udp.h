// The UDP tracker's records for IPv4 and IPv6 and its two timeouts
// (net/netfilter/nf_conntrack_proto_udp.cpp).
#pragma once

#include <net/netfilter/nf_conntrack_l4proto.h>

extern "C" {
extern nf_ct_l4proto_record nf_conntrack_l4proto_udp4;
extern nf_ct_l4proto_record nf_conntrack_l4proto_udp6;
extern unsigned nf_ct_udp_timeout;
extern unsigned nf_ct_udp_timeout_stream;
}
