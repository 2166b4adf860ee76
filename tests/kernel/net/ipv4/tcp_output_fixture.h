// What the suites of TCP's senders and timers read of the kept segments
// and the counters.
#pragma once

#include <net/snmp.h>
#include "tcp_fixture.h"

namespace {

inline const tcphdr *hdr_of(const skbuff *skb) { return (const tcphdr *)skb->data; }
inline u32 payload_of(const skbuff *skb) { return skb->len - tcp_hdr_bytes(hdr_of(skb)); }
inline unsigned long tcp_stat(int field) { return snmp_fold_field(init_net.ipv4_tcp_mib, field); }
inline unsigned long ext_stat(int field) { return snmp_fold_field(init_net.ipv4_ext_mib, field); }

// Frees what was kept; the number freed.
inline unsigned drain() {
    unsigned n = 0;
    while (skbuff *skb = xt_tcp_sock::sent()) {
        kfree_skb(skb);
        n++;
    }
    return n;
}

} // namespace
