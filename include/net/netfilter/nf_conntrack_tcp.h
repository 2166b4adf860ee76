// The TCP tracker's states and its records for IPv4 and IPv6
// (net/netfilter/nf_conntrack_proto_tcp.cpp).
#pragma once

#include <net/netfilter/nf_conntrack_l4proto.h>

// Tracking states, as /proc/net/nf_conntrack names them; MAX and IGNORE
// appear only in the transition table.
enum : u8 {
    TCP_CT_NONE = 0,
    TCP_CT_SYN_SENT = 1,
    TCP_CT_SYN_RECV = 2,
    TCP_CT_ESTABLISHED = 3,
    TCP_CT_FIN_WAIT = 4,
    TCP_CT_CLOSE_WAIT = 5,
    TCP_CT_LAST_ACK = 6,
    TCP_CT_TIME_WAIT = 7,
    TCP_CT_CLOSE = 8,
    TCP_CT_SYN_SENT2 = 9,
    TCP_CT_MAX = 10,
    TCP_CT_IGNORE = 11,
};

extern "C" {
// Jiffies per state.
extern unsigned tcp_ct_timeouts[TCP_CT_MAX];
extern nf_ct_l4proto_record nf_conntrack_l4proto_tcp4;
extern nf_ct_l4proto_record nf_conntrack_l4proto_tcp6;
}
