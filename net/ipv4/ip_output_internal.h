// IPv4 output's steps in line for the datagram senders beside it (UDP,
// ICMP): a header's sum, DF, TTL and identification, the local output,
// the copy from a vector and a datagram's one frame sent at once.
#pragma once

#include <asm/uaccess.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <net/snmp.h>
#include <net/sock.h>

#include "ip_internal.h"

// A 20-byte header is summed in line.
static __always_inline void ip_send_check_inline(iphdr *iph) {
    iph->check = 0;
    iph->check = (u16)(likely(iph->version_ihl == 0x45) ? ip_header_csum5(iph) : ip_fast_csum(iph, ip_hdr_words(iph)));
}

static inline bool dst_metric_locked(const dst *d, int metric) {
    return dst_metric(d, RTAX_LOCK) & (1u << metric);
}

// DF for a socket's path-MTU mode on a route.
static __always_inline bool ip_dont_fragment_mode(u8 mode, const dst *d) {
    return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !dst_metric_locked(d, DST_METRIC_MTU));
}

static inline bool ip_dont_fragment(const inet_sock *inet, const dst *d) {
    return ip_dont_fragment_mode(inet->pmtu_mode, d);
}

static inline int ip_select_ttl(const inet_sock *inet, const dst *d) {
    return inet->unicast_ttl < 0 ? (int)dst_metric(d, RTAX_HOPLIMIT) : inet->unicast_ttl;
}

// The lock of the peers' identification counters (net/ipv4/inetpeer.cpp).
extern spinlock_t peer_ident_lock;

// The identification (in network order) of a header whose DF bit is df:
// __ip_select_ident's step for a route with its peer bound in line, the
// rest its own, which writes it into iph as well and may read the
// header's destination: a header not yet written passes it as daddr. With
// bh, bottom halves are off already and the lock alone is taken.
static __always_inline __be16 ip_ident_value(iphdr *iph, dst *d, inet_sock *inet, int more, bool df,
                                             bool bh = false, const __be32 *daddr = nullptr) {
    if (df) {
        u16 id = 0;
        if (inet && inet->peer_addr) {
            id = inet->ident_counter;
            inet->ident_counter = (u16)(id + more + 1);
        }
        return htons(id);
    }
    if (inet_peer *p = likely(d) ? ((rt_cache_entry *)d)->route_peer : nullptr) {
        // The lock's address made once for the take and the release.
        spinlock_t *lock = &peer_ident_lock;
        asm("" : "+b"(lock));
        u16 id;
        if (bh) {
            spin_lock(lock);
            id = p->peer_ident;
            p->peer_ident = (u16)(id + more + 1);
            spin_unlock(lock);
        } else {
            spin_lock_bh(lock);
            id = p->peer_ident;
            p->peer_ident = (u16)(id + more + 1);
            spin_unlock_bh(lock);
        }
        return htons(id);
    }
    if (daddr)
        iph->daddr = *daddr;
    __ip_select_ident(iph, d, more);
    return iph->id;
}

static __always_inline void ip_select_ident_df(iphdr *iph, dst *d, inet_sock *inet, int more, bool df,
                                               bool bh = false) {
    iph->id = ip_ident_value(iph, d, inet, more, df, bh);
}

// The local-out hook list for a header already complete with its length
// and checksum.
static __always_inline int ip_local_out_hook_done(skbuff *skb) {
    if (list_empty(&nf_hooks[AF_INET][NF_INET_LOCAL_OUT]))
        return 1;
    return nf_hook_walk_every(NF_INET_LOCAL_OUT, skb, nullptr, skb->route->net_dev, dst_send,
                              nf_hook_head(AF_INET, NF_INET_LOCAL_OUT));
}

static __always_inline int ip_local_out_hook_inline(skbuff *skb) {
    iphdr *iph = ip_hdr(skb);
    iph->tot_len = htons((u16)skb->len);
    ip_send_check_inline(iph);
    return ip_local_out_hook_done(skb);
}

// With bh, called with bottom halves off: a unicast route's output in
// line, counting in the softirq block; lone as ip_finish_output2_body's;
// with done, the header's length and checksum are written already.
static __always_inline int ip_local_out_inline(skbuff *skb, bool bh = false, bool lone = false, bool done = false) {
    int err = done ? ip_local_out_hook_done(skb) : ip_local_out_hook_inline(skb);
    if (likely(err == 1)) {
        // dst_send in line
        int (*output)(skbuff *) = skb->route->output_handler;
        err = bh && likely(output == ip_send_routed) ? ip_send_routed_body(skb, false, true, lone) : output(skb);
    }
    return err;
}

// With fresh, a frame just started whose summing mode is summed and
// whose sum is still 0: neither read back.
static __always_inline int ip_generic_getfrag_inline(void *from, u8 *to, int offset, int len, int odd,
                                                     skbuff *skb, bool fresh = false, u8 summed = 0) {
    const iovec *iov = (const iovec *)from;
    if ((fresh ? summed : skb->ip_summed) == csum_offload)
        return memcpy_fromiovecend(to, iov, offset, len) < 0 ? -EFAULT : 0;
    u32 csum = 0;
    // All of it in the first entry: one checked pass, in line.
    if (likely((size_t)offset < iov->iov_len && iov->iov_len - (size_t)offset >= (size_t)len)) {
        const u8 *base = (const u8 *)iov->iov_base + offset;
        int err = 0;
        if (!access_ok(base, len))
            return -EFAULT;
        csum = csum_partial_copy_generic(base, to, len, 0, &err, nullptr);
        if (err)
            return -EFAULT;
        skb->csum = fresh && !odd ? csum : csum_block_add(skb->csum, csum, odd);
        return 0;
    }
    if (csum_partial_copy_fromiovecend(to, iov, offset, (unsigned)len, &csum) < 0)
        return -EFAULT;
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// A new frame's buffer made ready for its data: the headers placed, the
// answer where the transport header begins.
static inline u8 *ip_frame_start(skbuff *skb, u8 csummode, int hh_len, const ip_cmsg_cookie *ipc, int fraglen,
                                 int exthdrlen, int fragheaderlen) {
    skb->ip_summed = csummode;
    skb->csum = 0;
    skb_reserve(skb, hh_len);
    u8 *data = skb_put(skb, (unsigned)fraglen);
    u8 *l3 = data + exthdrlen;
    skb->l3_header = l3;
    skb->l4_header = l3 + fragheaderlen;
    // Last: a byte's store through the shared area would have the
    // buffer's fields read again.
    skb_shinfo(skb)->stamp_flags = ipc->cookie_tx_flags;
    return data + fragheaderlen;
}

// The header of a datagram's first buffer (its chain joined to it) and
// its send; the buffer takes the route's reference. With bh, called with
// bottom halves off (the ICMP senders); with lone, skb is a lone frame of
// ip_lone_frame_body's, sent without options; icmp_type, when not -1, is
// the ICMP message's type, known to its sender.
static __always_inline int ip_push_datagram(sock *sk, skbuff *skb, rt_cache_entry *rt, ip_option_state *opt,
                                            bool bh = false, bool lone = false, int icmp_type = -1) {
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sk->netns;
    // The socket's settings read once: the buffer's stores below cannot
    // change them.
    u8 pmtu_mode = inet->pmtu_mode;
    u8 protocol = sk->ip_protocol;
    if (pmtu_mode < IP_PMTUDISC_DO)
        skb->local_frag_ok = 1;
    // Below DO only WANT may set DF: its mode tested before the length.
    bool df = pmtu_mode >= IP_PMTUDISC_DO ||
              (pmtu_mode == IP_PMTUDISC_WANT && skb->len <= dst_mtu(&rt->u) && !dst_metric_locked(&rt->u, DST_METRIC_MTU));
    int ttl = rt->route_type == RTN_MULTICAST ? inet->multicast_ttl : ip_select_ttl(inet, &rt->u);

    iphdr *iph = (iphdr *)skb->data;
    if (opt) {
        iph->version_ihl = (u8)(0x40 | (5 + opt->opt_len / 4));
        ip_options_write(skb, opt, inet->cork.addr, rt, 0);
        iph->tos = inet->ip_tos;
        // The addresses first: the fallback identification reads the
        // destination.
        iph->saddr = rt->route_src;
        iph->daddr = rt->route_dst;
        ip_select_ident_df(iph, &rt->u, inet, 0, df, bh);
        iph->frag_off = df ? htons(IP_DF) : 0;
        iph->ttl = (u8)ttl;
        iph->protocol = protocol;
    } else {
        // A 20-byte header built in five words, its length and checksum
        // with them: the words are summed as they are, not read back.
        u32 w[5];
        w[0] = htonl(0x45000000u | (u32)inet->ip_tos << 16 | (skb->len & 0xffff));
        __be16 id = ip_ident_value(iph, &rt->u, inet, 0, df, bh, &rt->route_dst);
        w[1] = htonl((u32)ntohs(id) << 16 | (df ? IP_DF : 0));
        w[2] = htonl((u32)(u8)ttl << 24 | (u32)protocol << 16);
        w[3] = rt->route_src;
        w[4] = rt->route_dst;
        __builtin_memcpy(iph, w, sizeof(w));
        iph->check = (u16)ip_header_words_csum5(w[0], w[1], w[2], w[3], w[4]);
    }
    skb->queue_priority = sk->tx_priority;
    skb->pkt_mark = sk->sock_mark;
    skb->route = &rt->u;
    if (protocol == IPPROTO_ICMP) {
        int type = icmp_type >= 0 ? icmp_type : skb_transport_header(skb)[0];
        if (bh) {
            net->ipv4_icmpmsg_mib[0][ICMPMSG_MIB_OUT + type]++;
            net->ipv4_icmp_mib[0][ICMP_MIB_OUTMSGS]++;
        } else {
            icmp_count_output_inline(net, type);
        }
    }
    int err = ip_local_out_inline(skb, bh, lone, !opt);
    if (unlikely(err)) {
        if (err > 0)
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err)
            IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    }
    return err;
}

// ip_frame_start for a buffer fresh from alloc_skb, whose fields up to
// tail are zero, whose data and tail are at its head and whose area holds
// hh_len + fraglen: no put check, and the sum and length stored without
// reading them. With unsummed, the sender stores its own sum (summing
// mode none, as fresh) and sends no time stamps (the shared area's flags
// stay 0).
static __always_inline u8 *ip_fresh_frame_start(skbuff *skb, u8 csummode, int hh_len, const ip_cmsg_cookie *ipc,
                                                int fraglen, int exthdrlen, int fragheaderlen, bool unsummed) {
    if (!unsummed)
        skb->ip_summed = csummode;
    u8 *data = skb->data + hh_len;
    skb->data = data;
    skb->tail = data + fraglen;
    skb->len = (unsigned)fraglen;
    u8 *l3 = data + exthdrlen;
    skb->l3_header = l3;
    skb->l4_header = l3 + fragheaderlen;
    if (!unsummed)
        skb_shinfo(skb)->stamp_flags = ipc->cookie_tx_flags;
    return data + fragheaderlen;
}

// A datagram sent at once in one frame, nothing corked: its frame built
// as the cork's lone frame would be, without the write queue and the
// cork. Null with *err 0 when it needs the cork (options, more than the
// MTU, frames or a route left in the cork); null with *err < 0 when it
// failed, counted; the route stays the caller's.
static __always_inline skbuff *ip_lone_frame_body(sock *sk, ip_getfrag_t getfrag, void *from, int length,
                                                  int transhdrlen, const ip_cmsg_cookie *ipc, rt_cache_entry *rt,
                                                  unsigned flags, int *errp, bool iovec, bool unsummed = false) {
    inet_sock *inet = inet_sk(sk);
    *errp = 0;
    net_device *dev = rt->u.net_dev;
    int mtu = (int)(inet->pmtu_mode == IP_PMTUDISC_PROBE ? dev->mtu : dst_mtu(rt->u.path_entry));
    int exthdrlen = rt->u.header_room;
    length += exthdrlen;
    transhdrlen += exthdrlen;
    // Options, queued frames and a corked route tested in one branch.
    unsigned long held = (unsigned long)ipc->cookie_opts | (unsigned long)inet->cork.route |
                         ((unsigned long)sk->tx_queue.queue_next ^ (unsigned long)&sk->tx_queue);
    if (unlikely(held || length + (int)sizeof(iphdr) > mtu || length > IP_MAX_PACKET - (int)sizeof(iphdr) ||
                 !transhdrlen))
        return nullptr;
    int hh_len = (int)netdev_reserved_space(dev);
    const int fragheaderlen = (int)sizeof(iphdr);
    u8 csummode = !unsummed && (dev->features & NETIF_F_ALL_CSUM) && !exthdrlen ? csum_offload : csum_none;
    int fraglen = length + fragheaderlen;
    int alloclen = fraglen + rt->u.trailer_room;
    int err; // set by every failure
    skbuff *skb = sock_alloc_send_skb_inline(sk, (unsigned long)(alloclen + hh_len + 15),
                                              flags & MSG_DONTWAIT, &err);
    if (skb) {
        u8 *data = ip_fresh_frame_start(skb, csummode, hh_len, ipc, fraglen, exthdrlen, fragheaderlen, unsummed);
        int copy = length - transhdrlen;
        if (copy <= 0 || (iovec ? ip_generic_getfrag_inline(from, data + transhdrlen, 0, copy, 0, skb, true, csummode)
                                : getfrag(from, data + transhdrlen, 0, copy, 0, skb)) >= 0) {
            if (skb->data < skb_network_header(skb))
                __skb_pull(skb, (unsigned)skb_network_offset(skb));
            return skb;
        }
        err = -EFAULT;
        kfree_skb(skb);
    }
    IP_INC_STATS(sk->netns, IPSTATS_MIB_OUTDISCARDS);
    *errp = err;
    return nullptr;
}

