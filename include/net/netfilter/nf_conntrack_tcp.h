// The TCP tracker's states and its records for IPv4 and IPv6
// (net/netfilter/nf_conntrack_proto_tcp.cpp).
#pragma once

#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <net/tcp.h>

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

// One direction of a connection.
struct tcp_ct_dir_state {
    u32 end;    // highest sequence + length sent
    u32 maxend; // highest acknowledgement + window the other side announced
    u32 maxwin; // largest window advertised, scaled
    u32 maxack; // highest acknowledgement sent
    u8 scale;
    u8 flags;
};

// A connection's TCP state, in its protocol area.
struct tcp_ct_state {
    tcp_ct_dir_state seen[2];
    u8 state;
    u8 last_dir;
    u8 retrans;
    u8 last_index;
    u32 last_seq;
    u32 last_ack;
    u32 last_end;
    u16 last_win;
};
static_assert(sizeof(tcp_ct_state) <= NF_CT_PROTO_AREA);

// Direction flags.
enum : u8 {
    TCP_CT_WINDOW_SCALE = 0x01,
    TCP_CT_SACK_PERM = 0x02,
    TCP_CT_CLOSE_INIT = 0x04,
    TCP_CT_BE_LIBERAL = 0x08,
    TCP_CT_DATA_UNACKNOWLEDGED = 0x10,
    TCP_CT_MAXACK_SET = 0x20,
};

extern "C" {
// Jiffies per state, and the caps for a segment retransmitted too often
// and for data left unacknowledged; one record, so that a segment's
// timeout is chosen from one base address.
struct tcp_ct_timeout_table {
    unsigned state[TCP_CT_MAX];
    unsigned max_retrans;
    unsigned unacknowledged;
    int max_retrans_count; // retransmissions before the first cap
};
extern tcp_ct_timeout_table tcp_ct_timeouts;
extern nf_ct_l4proto_record nf_conntrack_l4proto_tcp4;
extern nf_ct_l4proto_record nf_conntrack_l4proto_tcp6;
}

extern "C" {
// Logs a refused segment as the net's log_invalid setting asks.
void nf_ct_tcp_log(net_namespace *net, const skbuff *skb, u8 pf, const char *what);
// The packet routine for an IPv4 segment whose 20-byte header is in the
// head, which the tracking of a packet calls straight.
int nf_ct_tcp4_packet(nf_conn *ct, const skbuff *skb, unsigned dataoff, unsigned ctinfo);
}

// The flag combinations a segment may carry (PSH, ECE and CWR aside),
// indexed by the other flags: one byte loaded, not a branch through a table.
inline constexpr struct nf_ct_tcp_flag_set {
    bool ok[0x38] = {};
    constexpr nf_ct_tcp_flag_set() {
        const int valid[] = {TCPHDR_SYN, TCPHDR_SYN | TCPHDR_URG, TCPHDR_SYN | TCPHDR_ACK,
                             TCPHDR_RST, TCPHDR_RST | TCPHDR_ACK, TCPHDR_FIN | TCPHDR_ACK,
                             TCPHDR_FIN | TCPHDR_ACK | TCPHDR_URG, TCPHDR_ACK,
                             TCPHDR_ACK | TCPHDR_URG};
        for (int f : valid)
            ok[f] = true;
    }
} nf_ct_tcp_valid_set;

static __always_inline bool nf_ct_tcp_valid_flags(u8 flags) {
    return nf_ct_tcp_valid_set.ok[flags & 0x37];
}

static inline bool nf_ct_tcp_bad_sum(skbuff *skb, unsigned dataoff, u8 pf, unsigned hooknum) {
    const nf_afinfo_record *afinfo = READ_ONCE(nf_afinfo[pf]);
    if (!afinfo)
        return false;
    // IPv4's sum of a segment the device gave none, all in the head: its
    // way in line, with no call through the record.
    if (likely(afinfo->checksum == nf_ip_checksum && skb->ip_summed == csum_none && !skb_is_nonlinear(skb)))
        return nf_ip_checksum_head(skb, dataoff, 6) != 0;
    return afinfo->checksum(skb, hooknum, dataoff, 6);
}

// The error routine's checks of the header th, which the tracker's record
// and the tracking of a packet whose header is in the head share: the
// header length, the sum at pre-routing when the net checks sums, and the
// flags.
static __always_inline int nf_ct_tcp_check(net_namespace *net, skbuff *skb, const tcphdr *th,
                                           unsigned dataoff, u8 pf, unsigned hooknum) {
    const char *what;
    unsigned bytes = tcp_hdr_bytes(th);
    if (unlikely(bytes < sizeof(tcphdr) || bytes > skb->len - dataoff)) {
        what = "truncated/malformed packet";
    } else if (net->ct.sysctl_checksum && hooknum == NF_INET_PRE_ROUTING &&
               nf_ct_tcp_bad_sum(skb, dataoff, pf, hooknum)) {
        what = "bad TCP checksum";
    } else if (unlikely(!nf_ct_tcp_valid_flags(th->flags))) {
        what = "invalid TCP flag combination";
    } else {
        return NF_ACCEPT;
    }
    nf_ct_tcp_log(net, skb, pf, what);
    return -NF_ACCEPT;
}
