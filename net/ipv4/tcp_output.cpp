// TCP segment transmission: the sizing rules (MSS from the path MTU, MTU
// probing, the window offered and the initial window), the option layout,
// the header of every outgoing segment, the send loop (congestion and peer
// windows, Nagle and cork, TSO deferral and splitting), FIN and the
// surgery on queued segments.
#include <asm/leaf_branch.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <net/skbuff_fast.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include "tcp_internal.h"

int sysctl_tcp_timestamps = 1;
EXPORT_KSYM(sysctl_tcp_timestamps);
int sysctl_tcp_window_scaling = 1;
EXPORT_KSYM(sysctl_tcp_window_scaling);
int sysctl_tcp_sack = 1;
EXPORT_KSYM(sysctl_tcp_sack);
int sysctl_tcp_workaround_signed_windows;
EXPORT_KSYM(sysctl_tcp_workaround_signed_windows);
int sysctl_tcp_adv_win_scale = 2;
EXPORT_KSYM(sysctl_tcp_adv_win_scale);
int sysctl_tcp_mtu_probing;
EXPORT_KSYM(sysctl_tcp_mtu_probing);
int sysctl_tcp_base_mss = 512;
EXPORT_KSYM(sysctl_tcp_base_mss);
int sysctl_tcp_slow_start_after_idle = 1;
EXPORT_KSYM(sysctl_tcp_slow_start_after_idle);
int sysctl_tcp_tso_win_divisor = 3;
EXPORT_KSYM(sysctl_tcp_tso_win_divisor);

static inline u32 tcp_route_mtu(const dst *d) { return dst_metric(d, RTAX_MTU); }

extern "C" void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
                                          int wscale_ok, u8 *rcv_wscale) {
    if (*window_clamp == 0)
        *window_clamp = 65535u << TCP_MAX_WSCALE;
    if (space < 0)
        space = 0;
    u32 sp = min((u32)space, *window_clamp);
    if (sp > mss)
        sp = (sp / mss) * mss;
    *rcv_wnd = sysctl_tcp_workaround_signed_windows ? min(sp, 32767u) : sp;

    *rcv_wscale = 0;
    if (wscale_ok) {
        u32 big = (u32)max(sysctl_tcp_rmem[2], sysctl_rmem_max);
        big = min(big, *window_clamp);
        while (big > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
            big >>= 1;
            (*rcv_wscale)++;
        }
    }
    // The initial window the peer sees: a few segments, fewer as they grow.
    if (mss > (1u << *rcv_wscale)) {
        u32 init_cwnd = mss > 3 * 1460 ? 2 : mss > 1460 ? 3 : 4;
        *rcv_wnd = min(*rcv_wnd, init_cwnd * mss);
    }
    *window_clamp = min(65535u << *rcv_wscale, *window_clamp);
}
EXPORT_KSYM(tcp_select_initial_window);

extern "C" int tcp_mss_for_mtu(sock *sk, int pmtu) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    int mss = pmtu - icsk->af_ops->net_header_len - (int)sizeof(tcphdr);
    if (mss > tp->rx_opt.mss_clamp)
        mss = tp->rx_opt.mss_clamp;
    mss -= icsk->ext_hdr_len;
    if (mss < TCP_MIN_MSS)
        mss = TCP_MIN_MSS;
    return mss - (tp->tcp_header_len - (int)sizeof(tcphdr));
}
EXPORT_KSYM(tcp_mss_for_mtu);

extern "C" int tcp_mtu_for_mss(sock *sk, int mss) {
    inet_csk *icsk = tcp_csk(sk);
    return mss + tcp_sk(sk)->tcp_header_len + icsk->ext_hdr_len + icsk->af_ops->net_header_len;
}
EXPORT_KSYM(tcp_mtu_for_mss);

extern "C" void tcp_mtup_init(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    icsk->mtup.enabled = sysctl_tcp_mtu_probing > 1;
    icsk->mtup.search_high = tp->rx_opt.mss_clamp + (int)sizeof(tcphdr) + icsk->af_ops->net_header_len;
    icsk->mtup.search_low = tcp_mtu_for_mss(sk, sysctl_tcp_base_mss);
    icsk->mtup.probe_size = 0;
}
EXPORT_KSYM(tcp_mtup_init);

// A peer with a tiny window bounds the MSS to it, a larger one to half.
static int tcp_bound_to_half_wnd(tcp_sock *tp, int pktsize) {
    int cutoff = tp->max_window > 511 ? (int)(tp->max_window >> 1) : (int)tp->max_window;
    if (cutoff && pktsize > cutoff)
        return max(cutoff, 68 - (int)tp->tcp_header_len);
    return pktsize;
}

extern "C" unsigned tcp_sync_mss(sock *sk, u32 pmtu) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if (icsk->mtup.search_high > (int)pmtu)
        icsk->mtup.search_high = (int)pmtu;
    int mss_now = tcp_mss_for_mtu(sk, (int)pmtu);
    mss_now = tcp_bound_to_half_wnd(tp, mss_now);
    icsk->pmtu_cookie = pmtu;
    if (icsk->mtup.enabled)
        mss_now = min(mss_now, tcp_mss_for_mtu(sk, icsk->mtup.search_low));
    tp->mss_cache = (u32)mss_now;
    return (unsigned)mss_now;
}
EXPORT_KSYM(tcp_sync_mss);

// The segment's size less the room of options that ride on this segment
// and not on the usual one (SACK blocks), from the MSS mss_now.
static __always_inline unsigned tcp_mss_less_options(sock *sk, u32 mss_now) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_out_options opts = {};
    unsigned header_len = tcp_data_options_size(sk, nullptr, &opts) + sizeof(tcphdr);
    if (header_len != tp->tcp_header_len)
        mss_now -= header_len - tp->tcp_header_len;
    return mss_now;
}

// The MSS again for the route's new MTU, then as tcp_mss_now.
extern "C" unsigned tcp_mss_now_resync(sock *sk, u32 mtu) {
    return tcp_mss_less_options(sk, tcp_sync_mss(sk, mtu));
}

// A leaf with no frame while the route's MTU is the one the MSS was made
// for; a new MTU goes on to tcp_mss_now_resync by a branch with the
// arguments in place.
extern "C" __noinline unsigned tcp_mss_now(sock *sk) {
    const dst *d = sk->route_cache;
    if (d) {
        u32 mtu = tcp_route_mtu(d);
        if (unlikely(mtu != tcp_csk(sk)->pmtu_cookie)) {
            LEAF_BRANCH2(tcp_mss_now_resync, sk, mtu);
        }
    }
    return tcp_mss_less_options(sk, tcp_sk(sk)->mss_cache);
}
EXPORT_KSYM(tcp_mss_now);

extern "C" unsigned tcp_data_options_size(sock *sk, skbuff *skb, tcp_out_options *opts) {
    tcp_sock *tp = tcp_sk(sk);
    unsigned size = 0;
    if (tp->rx_opt.tstamp_ok) {
        opts->options |= OPTION_TS;
        opts->tsval = skb ? TCP_SKB_CB(skb)->when : 0;
        opts->tsecr = tp->rx_opt.ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    unsigned eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
    if (eff_sacks) {
        unsigned remaining = MAX_TCP_OPTION_SPACE - size;
        opts->num_sack_blocks =
            (u8)min(eff_sacks, (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK);
        size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
    }
    return size;
}
EXPORT_KSYM(tcp_data_options_size);

// The MSS a SYN advertises: ours, lowered to the route's metric.
static u16 tcp_advertise_mss(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    u16 mss = tp->advmss;
    const dst *d = sk->route_cache;
    if (d) {
        u32 metric = dst_metric(d, RTAX_ADVMSS);
        if (metric && metric < mss) {
            mss = (u16)metric;
            tp->advmss = mss;
        }
    }
    return mss;
}

static unsigned tcp_syn_options(sock *sk, skbuff *skb, tcp_out_options *opts) {
    tcp_sock *tp = tcp_sk(sk);
    unsigned remaining = MAX_TCP_OPTION_SPACE;
    opts->mss = tcp_advertise_mss(sk);
    remaining -= TCPOLEN_MSS_ALIGNED;
    if (sysctl_tcp_timestamps) {
        opts->options |= OPTION_TS;
        opts->tsval = TCP_SKB_CB(skb)->when;
        opts->tsecr = tp->rx_opt.ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (sysctl_tcp_window_scaling) {
        opts->ws = (u8)tp->rx_opt.rcv_wscale;
        opts->options |= OPTION_WSCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (sysctl_tcp_sack) {
        opts->options |= OPTION_SACK_ADVERTISE;
        if (!(opts->options & OPTION_TS))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

extern "C" void tcp_write_options(__be32 *ptr, tcp_sock *tp, const tcp_out_options *opts) {
    if (opts->mss)
        *ptr++ = htonl((TCPOPT_MSS << 24) | (4 << 16) | opts->mss);
    if (opts->options & OPTION_TS) {
        if (opts->options & OPTION_SACK_ADVERTISE)
            *ptr++ = htonl(0x0402080a);
        else
            *ptr++ = htonl(0x0101080a);
        *ptr++ = htonl(opts->tsval);
        *ptr++ = htonl(opts->tsecr);
    }
    if ((opts->options & OPTION_SACK_ADVERTISE) && !(opts->options & OPTION_TS))
        *ptr++ = htonl(0x01010402);
    if (opts->options & OPTION_WSCALE)
        *ptr++ = htonl(0x01030300 | opts->ws);
    if (opts->num_sack_blocks) {
        unsigned n = opts->num_sack_blocks;
        *ptr++ = htonl(0x01010500 | (2 + n * TCPOLEN_SACK_PERBLOCK));
        unsigned from_sacks = 0;
        if (tp->rx_opt.dsack) {
            *ptr++ = htonl(tp->duplicate_sack[0].start_seq);
            *ptr++ = htonl(tp->duplicate_sack[0].end_seq);
            n--;
            tp->rx_opt.dsack = 0;
        }
        for (; from_sacks < n; from_sacks++) {
            *ptr++ = htonl(tp->selective_acks[from_sacks].start_seq);
            *ptr++ = htonl(tp->selective_acks[from_sacks].end_seq);
        }
    }
}
EXPORT_KSYM(tcp_write_options);

extern "C" u32 tcp_window_offer(sock *sk) { return tcp_window_from_spaces(sk, tcp_space(sk), tcp_full_space(sk)); }
EXPORT_KSYM(tcp_window_offer);

// The window field of a segment other than SYN from the window the
// socket offers now: never a right edge left of the last offer.
static __always_inline u16 tcp_select_offered_window(sock *sk, u32 new_win) {
    tcp_sock *tp = tcp_sk(sk);
    u32 cur_win = tcp_receive_window(tp);
    unsigned wscale = tp->rx_opt.rcv_wscale;
    if (unlikely(new_win < cur_win))
        new_win = ALIGN(cur_win, 1u << wscale);
    tp->rcv_wnd = new_win;
    tp->rcv_wup = tp->rcv_nxt;
    // Scaled, then bounded: the same as bounding by the limit shifted up.
    // Each bound against its own constant, which a compare holds whole.
    new_win >>= wscale;
    if (unlikely(new_win > 65535u))
        new_win = 65535u;
    if (unlikely(!wscale) && sysctl_tcp_workaround_signed_windows && new_win > 32767u)
        new_win = 32767u;
    if (unlikely(new_win == 0))
        tcp_fast_path_off(tp);
    return (u16)new_win;
}

static __always_inline u16 tcp_select_window(sock *sk) { return tcp_select_offered_window(sk, __tcp_window_offer(sk)); }

// After a long idle the window starts again from the route's initial one.
static void tcp_cwnd_restart(sock *sk, const dst *d) {
    tcp_sock *tp = tcp_sk(sk);
    s32 delta = (s32)(tcp_time_stamp() - tp->lsndtime);
    u32 restart_cwnd = min(tcp_route_initial_cwnd(sk, d), tp->snd_cwnd);
    u32 cwnd = tp->snd_cwnd;
    tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    while ((delta -= (s32)tcp_csk(sk)->rto) > 0 && cwnd > restart_cwnd)
        cwnd >>= 1;
    tp->snd_cwnd = max(cwnd, restart_cwnd);
    tp->snd_cwnd_stamp = tcp_time_stamp();
    tp->snd_cwnd_used = 0;
}

static void tcp_event_data_sent(sock *sk, u32 now) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if (sysctl_tcp_slow_start_after_idle && !tp->packets_out && (s32)(now - tp->lsndtime) > (s32)icsk->rto)
        tcp_cwnd_restart(sk, sk->route_cache);
    tp->lsndtime = now;
    if (now - icsk->ack.lrcvtime < icsk->ack.ato)
        icsk->ack.pingpong = 1;
}

static void tcp_ecn_send(sock *sk, skbuff *skb, tcphdr *th, unsigned header_len) {
    tcp_sock *tp = tcp_sk(sk);
    inet_sock *inet = inet_sk(sk);
    if (!(tp->ecn_flags & TCP_ECN_OK))
        return;
    if (skb->len != header_len && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
        inet->ip_tos = (u8)((inet->ip_tos & ~3) | 2);
        if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
            tp->ecn_flags &= ~TCP_ECN_QUEUE_CWR;
            th->flags |= TCPHDR_CWR;
            skb_shinfo(skb)->seg_type |= SKB_GSO_TCP_ECN;
        }
    } else {
        inet->ip_tos &= (u8)~3;
    }
    if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
        th->flags |= TCPHDR_ECE;
}

// The header's words up to its flags.
static inline void tcp_header_words(sock *sk, tcphdr *th, const tcp_segment_cb *tcb, unsigned header_size,
                                    bool pure_ack = false) {
    inet_sock *inet = inet_sk(sk);
    th->source = inet->source_port;
    th->dest = inet->peer_port;
    th->seq = htonl(tcb->seq);
    th->ack_seq = htonl(tcp_sk(sk)->rcv_nxt);
    th->doff_res = (u8)((header_size >> 2) << 4);
    th->flags = pure_ack ? (u8)TCPHDR_ACK : tcb->flags;
}

// Hands a built segment to the network layer.
static __always_inline int tcp_queue_xmit(sock *sk, skbuff *skb) {
    int err = tcp_csk(sk)->af_ops->queue_xmit(skb, 0);
    if (err <= 0)
        return err;
    // Local congestion: reduce the window; a notification counts as sent.
    tcp_begin_cwr(sk, 1);
    return err == NET_XMIT_CN ? 0 : err;
}

// A segment whose header is written: its sum for the device, the ACK and
// data state it changes, counted and handed to the network layer.
// pure_ack: the caller's bare ACK, of one count, no sequence space and
// no data.
// user: called from process context only, whose half of the counters
// needs no test. now: the clock as the caller read it for the segment's
// send time, when it has it.
static __always_inline int tcp_header_done_xmit(sock *sk, skbuff *skb, unsigned header_size,
                                                bool pure_ack = false, bool user = false,
                                                const u32 *now = nullptr) {
    inet_csk *icsk = tcp_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    const tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    icsk->af_ops->send_check(sk, pure_ack ? (int)header_size : (int)skb->len, skb);
    if (pure_ack || (tcb->flags & TCPHDR_ACK)) {
        tcp_dec_quickack_mode(sk, pure_ack ? 1u : (unsigned)tcp_skb_pcount(skb));
        icsk->ack.blocked = icsk->ack.pending = 0;
    }
    if (!pure_ack && skb->len != header_size)
        tcp_event_data_sent(sk, now ? *now : tcp_time_stamp());
    if (pure_ack || after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq) {
        if (user)
            snmp_inc_user(sock_net(sk)->ipv4_tcp_mib, TCP_MIB_OUTSEGS);
        else
            TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTSEGS);
    }
    return tcp_queue_xmit(sk, skb);
}

// Any segment: SYN options, SACK blocks, the urgent pointer, ECN marks
// and the congestion module's stamps.
static __attribute__((noinline)) int tcp_segment_xmit_full(sock *sk, skbuff *skb, int clone_it, gfp_t gfp) {
    inet_csk *icsk = tcp_csk(sk);
    tcp_sock *tp = tcp_sk(sk);

    if (icsk->ca_ops->flags & TCP_CONG_RTT_STAMP)
        skb->stamp = ktime_get_real();
    if (clone_it) {
        skb = skb_cloned(skb) ? pskb_copy(skb, gfp) : skb_clone(skb, gfp);
        if (!skb)
            return -ENOBUFS;
    }

    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    tcp_out_options opts = {};
    unsigned options_size = (tcb->flags & TCPHDR_SYN) ? tcp_syn_options(sk, skb, &opts)
                                                      : tcp_data_options_size(sk, skb, &opts);
    unsigned header_size = options_size + sizeof(tcphdr);

    if (tcp_packets_in_flight(tp) == 0)
        tcp_ca_event(sk, CA_EVENT_TX_START);

    skb_push(skb, header_size);
    skb_reset_transport_header(skb);
    skb_set_owner_w_queued(skb, sk);

    tcphdr *th = tcp_hdr(skb);
    tcp_header_words(sk, th, tcb, header_size);
    if (tcb->flags & TCPHDR_SYN)
        th->window = htons((u16)min(tp->rcv_wnd, 65535u));
    else
        th->window = htons(tcp_select_window(sk));
    th->check = 0;
    th->urg_ptr = 0;

    if (tcp_urg_mode(tp) && before(tcb->seq, tp->snd_up)) {
        if (before(tp->snd_up, tcb->seq + 0x10000)) {
            th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
            th->flags |= TCPHDR_URG;
        } else if (after(tcb->seq + 0xffff, tp->snd_nxt)) {
            th->urg_ptr = htons(0xffff);
            th->flags |= TCPHDR_URG;
        }
    }

    tcp_write_options((__be32 *)(th + 1), tp, &opts);
    if (!(tcb->flags & TCPHDR_SYN))
        tcp_ecn_send(sk, skb, th, header_size);

    return tcp_header_done_xmit(sk, skb, header_size);
}

// The usual segment (no SYN, SACK blocks, urgent pointer or ECN, and a
// congestion module that stamps none) is built here with its timestamp
// option alone: the header and the state the full road leaves.
// offered: the window tcp_window_offer gives now, when the caller has it
// (with_offer), else taken here. pure_ack: a bare ACK of the ACK senders,
// with all its head room and nothing to clone. idle: 1 or 0 when the
// caller knows whether nothing is in flight, -1 to test it here. user and
// now: tcp_header_done_xmit's.
static __always_inline int tcp_segment_xmit_plain(sock *sk, skbuff *skb, int clone_it, gfp_t gfp,
                                                  bool with_offer = false, u32 offered = 0,
                                                  bool pure_ack = false, int idle = -1, bool user = false,
                                                  const u32 *now = nullptr) {
    inet_csk *icsk = tcp_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    const bool tstamp = tp->rx_opt.tstamp_ok;
    unsigned header_size = sizeof(tcphdr) + (tstamp ? TCPOLEN_TSTAMP_ALIGNED : 0);
    // The size alone tells the timestamp option below: hidden from the
    // compiler, which would otherwise keep the flag's test in a condition
    // field across the function, whose frame must then save that register.
    asm("" : "+r"(header_size));
    if ((!pure_ack && (TCP_SKB_CB(skb)->flags & TCPHDR_SYN)) || (icsk->ca_ops->flags & TCP_CONG_RTT_STAMP) ||
        (tp->rx_opt.num_sacks | tp->rx_opt.dsack) || (tp->ecn_flags & TCP_ECN_OK) || tcp_urg_mode(tp) ||
        (!pure_ack && skb_headroom(skb) < header_size))
        return tcp_segment_xmit_full(sk, skb, clone_it, gfp);
    if (clone_it) {
        skb = unlikely(skb_cloned(skb)) ? pskb_copy(skb, gfp) : skb_clone(skb, gfp);
        if (!skb)
            return -ENOBUFS;
    }

    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    // Nothing sent is nothing in flight, a receiver's usual state: the
    // counts left out and retransmitted are parts of packets_out.
    if (idle < 0 ? !tp->packets_out || tcp_packets_in_flight(tp) == 0 : idle)
        tcp_ca_event(sk, CA_EVENT_TX_START);
    tcphdr *th = (tcphdr *)__skb_push(skb, header_size);
    skb_reset_transport_header(skb);
    skb_set_owner_w_queued(skb, sk);

    tcp_header_words(sk, th, tcb, header_size, pure_ack);
    th->window = htons(with_offer ? tcp_select_offered_window(sk, offered) : tcp_select_window(sk));
    th->check = 0;
    th->urg_ptr = 0;
    if (header_size != sizeof(tcphdr)) { // the timestamp option
        __be32 *ptr = (__be32 *)(th + 1);
        ptr[0] = htonl(0x0101080a);
        ptr[1] = htonl(tcb->when);
        ptr[2] = htonl(tp->rx_opt.ts_recent);
    }
    return tcp_header_done_xmit(sk, skb, header_size, pure_ack, user, now);
}

extern "C" int tcp_segment_xmit(sock *sk, skbuff *skb, int clone_it, gfp_t gfp) {
    BUG_ON(!skb || !tcp_skb_pcount(skb));
    return tcp_segment_xmit_plain(sk, skb, clone_it, gfp);
}
EXPORT_KSYM(tcp_segment_xmit);

// pcount: the segment's count, as the caller has it.
static __always_inline void __tcp_new_data_sent(sock *sk, skbuff *skb, int pcount) {
    tcp_sock *tp = tcp_sk(sk);
    u32 prior_packets = tp->packets_out;
    tcp_advance_send_head(sk, skb);
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    if (tp->frto_counter == 2)
        tp->frto_counter = 3;
    tp->packets_out += (u32)pcount;
    if (!prior_packets)
        tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, tcp_csk(sk)->rto);
}

extern "C" void tcp_new_data_sent(sock *sk, skbuff *skb) { __tcp_new_data_sent(sk, skb, tcp_skb_pcount(skb)); }
EXPORT_KSYM(tcp_new_data_sent);

// The count stored, returned.
static __always_inline int __tcp_segment_tso_count_set(sock *sk, skbuff *skb, unsigned mss_now) {
    skb_shared_area *sh = skb_shinfo(skb);
    if (skb->len <= mss_now || !tcp_sk_can_gso(sk) || skb->ip_summed == csum_none) {
        sh->seg_count = 1;
        sh->seg_size = 0;
        sh->seg_type = 0;
        return 1;
    }
    u16 segs = (u16)DIV_ROUND_UP(skb->len, mss_now);
    sh->seg_count = segs;
    sh->seg_size = (u16)mss_now;
    sh->seg_type = (u16)sk->seg_type_needed;
    return segs;
}

extern "C" void tcp_segment_tso_count_set(sock *sk, skbuff *skb, unsigned mss_now) {
    __tcp_segment_tso_count_set(sk, skb, mss_now);
}
EXPORT_KSYM(tcp_segment_tso_count_set);

static __always_inline int __tcp_segment_tso_count_get(sock *sk, skbuff *skb, unsigned mss_now) {
    int segs = tcp_skb_pcount(skb);
    if (!segs || (segs > 1 && (unsigned)tcp_skb_mss(skb) != mss_now))
        segs = __tcp_segment_tso_count_set(sk, skb, mss_now);
    return segs;
}

extern "C" int tcp_segment_tso_count_get(sock *sk, skbuff *skb, unsigned mss_now) {
    return __tcp_segment_tso_count_get(sk, skb, mss_now);
}
EXPORT_KSYM(tcp_segment_tso_count_get);

static inline void sk_mem_charge(sock *sk, int size) {
    if (sk_has_account(sk))
        sk->fwd_alloc -= size;
}
static inline void sk_mem_uncharge(sock *sk, int size) {
    if (sk_has_account(sk))
        sk->fwd_alloc += size;
}
static void tcp_charge_segment(sock *sk, skbuff *skb) {
    sk->wmem_queued += (s32)skb->mem_charge;
    sk_mem_charge(sk, (int)skb->mem_charge);
}
static void tcp_free_segment(sock *sk, skbuff *skb) {
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->wmem_queued -= (s32)skb->mem_charge;
    sk_mem_uncharge(sk, (int)skb->mem_charge);
    __kfree_skb(skb);
}

static u32 tcp_highest_sack_seq(const tcp_sock *tp) {
    if (!tp->sacked_out)
        return tp->snd_una;
    if (!tp->highest_sack)
        return tp->snd_nxt;
    return TCP_SKB_CB(tp->highest_sack)->seq;
}

extern "C" void tcp_counts_adjust(sock *sk, skbuff *skb, int decr) {
    tcp_sock *tp = tcp_sk(sk);
    u8 sacked = TCP_SKB_CB(skb)->sacked;
    tp->packets_out -= (u32)decr;
    if (sacked & TCPCB_SACKED_ACKED)
        tp->sacked_out -= (u32)decr;
    if (sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_out -= (u32)decr;
    if (sacked & TCPCB_LOST)
        tp->lost_out -= (u32)decr;
    if (!tp->rx_opt.sack_ok) {
        if (decr > 0)
            tp->sacked_out -= min(tp->sacked_out, (u32)decr);
    } else if (tp->sacked_out && after(tcp_highest_sack_seq(tp), TCP_SKB_CB(skb)->seq)) {
        tp->fackets_out -= (u32)decr;
    }
    bool fack = tp->rx_opt.sack_ok & 2;
    if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
        (fack || (sacked & TCPCB_SACKED_ACKED)))
        tp->lost_cnt_hint -= decr;
    WARN_ON(tp->sacked_out + tp->lost_out > tp->packets_out);
}
EXPORT_KSYM(tcp_counts_adjust);

// The second part of a segment split at len, nsize linear bytes of room:
// charged, given the moved bytes' size, the sequence space from len on and
// FIN and PSH.
static skbuff *tcp_split_alloc(sock *sk, skbuff *skb, u32 len, u32 nsize) {
    skbuff *buff = tcp_segment_alloc(sk, (int)nsize, GFP_ATOMIC);
    if (!buff)
        return nullptr;
    tcp_charge_segment(sk, buff);
    u32 nlen = skb->len - len - nsize;
    buff->mem_charge += nlen;
    skb->mem_charge -= nlen;
    tcp_segment_cb *tcb = TCP_SKB_CB(skb), *bcb = TCP_SKB_CB(buff);
    bcb->seq = tcb->seq + len;
    bcb->end_seq = tcb->end_seq;
    tcb->end_seq = bcb->seq;
    bcb->flags = tcb->flags;
    tcb->flags &= (u8)~(TCPHDR_FIN | TCPHDR_PSH);
    return buff;
}

extern "C" int tcp_segment_split(sock *sk, skbuff *skb, u32 len, unsigned mss_now) {
    tcp_sock *tp = tcp_sk(sk);
    BUG_ON(len > skb->len);
    int nsize = (int)skb_headlen(skb) - (int)len;
    if (nsize < 0)
        nsize = 0;
    if (skb_cloned(skb) && skb_is_nonlinear(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        return -ENOMEM;
    skbuff *buff = tcp_split_alloc(sk, skb, len, (u32)nsize);
    if (!buff)
        return -ENOMEM;
    tcp_segment_cb *tcb = TCP_SKB_CB(skb), *bcb = TCP_SKB_CB(buff);
    bcb->sacked = tcb->sacked;

    if (!skb_shinfo(skb)->frag_count && skb->ip_summed != csum_offload) {
        buff->csum = skb_copy_and_csum_bits(skb, (int)len, skb_put(buff, (unsigned)nsize), nsize, 0);
        skb_trim(skb, len);
        skb->csum = csum_block_sub(skb->csum, buff->csum, (int)len);
    } else {
        skb->ip_summed = csum_offload;
        skb_split(skb, buff, len);
    }
    buff->ip_summed = skb->ip_summed;
    bcb->when = tcb->when;
    buff->stamp = skb->stamp;

    int old_factor = tcp_skb_pcount(skb);
    tcp_segment_tso_count_set(sk, skb, mss_now);
    tcp_segment_tso_count_set(sk, buff, mss_now);
    // Already sent: the counters follow the change of segment count.
    if (!before(tp->snd_nxt, bcb->end_seq)) {
        int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
        if (diff)
            tcp_counts_adjust(sk, skb, diff);
    }
    tcp_insert_write_queue_after(buff, skb, sk);
    return 0;
}
EXPORT_KSYM(tcp_segment_split);

// n fragments' records moved down from from to to, below it: four at a
// time by one load-multiple and one store-multiple of the twelve
// registers from r20, the last one to three by r23, r26 or r29. Each
// group is loaded whole before it is stored, and its stores end below the
// next group's records.
#define FRAGS_MOVE(reg)                                                                            \
    asm volatile("lmw " #reg ",0(%1)\n\tstmw " #reg ",0(%0)"                                       \
                 :                                                                                 \
                 : "b"(to), "b"(from)                                                              \
                 : "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30",    \
                   "r31", "memory")
static __attribute__((noinline)) void page_frags_move_down(page_frag *to, const page_frag *from, unsigned n) {
    static_assert(sizeof(page_frag) == 12);
    for (; n >= 4; n -= 4, to += 4, from += 4)
        FRAGS_MOVE(20);
    if (n == 3)
        FRAGS_MOVE(23);
    else if (n == 2)
        FRAGS_MOVE(26);
    else if (n == 1)
        FRAGS_MOVE(29);
}
#undef FRAGS_MOVE

// Removes len bytes from the front of the page fragments; the linear part
// is gone already. The fragments wholly taken go with their pages, the
// first kept one moves on in place, and the rest move down only when some
// went.
static void tcp_trim_head_frags(skbuff *skb, u32 len) {
    skb_shared_area *sh = skb_shinfo(skb);
    page_frag *f = sh->page_frags;
    unsigned n = sh->frag_count, i = 0;
    u32 eat = len;
    while (i < n && f[i].size <= eat) {
        eat -= f[i].size;
        put_page(f[i].page);
        i++;
    }
    if (eat && i < n) {
        f[i].page_offset += eat;
        f[i].size -= eat;
    }
    if (i) {
        page_frags_move_down(f, f + i, n - i);
        sh->frag_count = (u16)(n - i);
    }
    skb->tail = skb->data;
    skb->data_len -= len;
    skb->len = skb->data_len;
}

extern "C" int tcp_segment_trim_front(sock *sk, skbuff *skb, u32 len) {
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        return -ENOMEM;
    u32 headlen = skb_headlen(skb);
    if (len <= headlen)
        __skb_pull(skb, len);
    else
        tcp_trim_head_frags(skb, len - headlen);
    TCP_SKB_CB(skb)->seq += len;
    skb->ip_summed = csum_offload;
    skb->mem_charge -= len;
    sk->wmem_queued -= (s32)len;
    sk_mem_uncharge(sk, (int)len);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    if (tcp_skb_pcount(skb) > 1)
        tcp_segment_tso_count_set(sk, skb, tcp_mss_now(sk));
    return 0;
}
EXPORT_KSYM(tcp_segment_trim_front);

// Splits a segment whose bytes all lie in pages, without copying.
static int tcp_split_paged(sock *sk, skbuff *skb, u32 len, unsigned mss_now) {
    if (skb->len != skb->data_len)
        return tcp_segment_split(sk, skb, len, mss_now);
    skbuff *buff = tcp_split_alloc(sk, skb, len, 0);
    if (!buff)
        return -ENOMEM;
    TCP_SKB_CB(buff)->sacked = 0;
    buff->ip_summed = skb->ip_summed = csum_offload;
    skb_split(skb, buff, len);
    tcp_segment_tso_count_set(sk, skb, mss_now);
    tcp_segment_tso_count_set(sk, buff, mss_now);
    tcp_insert_write_queue_after(buff, skb, sk);
    return 0;
}

// The quota of segments the congestion window leaves with in_flight
// out; a lone FIN always has one.
static __always_inline u32 tcp_cwnd_quota(const tcp_sock *tp, const skbuff *skb, u32 in_flight) {
    if ((TCP_SKB_CB(skb)->flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
        return 1;
    return in_flight < tp->snd_cwnd ? tp->snd_cwnd - in_flight : 0;
}

static u32 tcp_cwnd_test(const tcp_sock *tp, const skbuff *skb) {
    return tcp_cwnd_quota(tp, skb, tcp_packets_in_flight(tp));
}

static bool tcp_snd_wnd_test(const tcp_sock *tp, const skbuff *skb, unsigned cur_mss) {
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    if (skb->len > cur_mss)
        end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
    return !after(end_seq, tcp_wnd_end(tp));
}

static bool tcp_nagle_test(const tcp_sock *tp, const skbuff *skb, unsigned cur_mss, int nonagle) {
    if (nonagle & TCP_NAGLE_PUSH)
        return true;
    if (tcp_urg_mode(tp) || tp->frto_counter == 2 || (TCP_SKB_CB(skb)->flags & TCPHDR_FIN))
        return true;
    if (skb->len >= cur_mss)
        return true;
    if (nonagle & TCP_NAGLE_CORK)
        return false;
    // Minshall: one small segment unacknowledged at a time.
    bool small_unacked = after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
    return !(!nonagle && tp->packets_out && small_unacked);
}

// Whether a TSO segment waits for more data or window, nothing changed.
static __always_inline bool tcp_tso_defer_wanted(const sock *sk, const skbuff *skb) {
    const tcp_sock *tp = tcp_sk(sk);
    if (TCP_SKB_CB(skb)->flags & TCPHDR_FIN)
        return false;
    if (tcp_csk(sk)->ca_state != TCP_CA_Open)
        return false;
    if (tp->tso_deferred && ((((u32)jiffies << 1) >> 1) - (tp->tso_deferred >> 1)) > 1)
        return false;
    u32 in_flight = tcp_packets_in_flight(tp);
    u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
    u32 limit = min(send_win, cong_win);
    if (limit >= sk->seg_max_size)
        return false;
    if (!tcp_skb_is_last(sk, skb) && limit >= skb->len)
        return false;
    int divisor = sysctl_tcp_tso_win_divisor;
    if (divisor) {
        u32 chunk = min(tp->snd_wnd, tp->snd_cwnd * tp->mss_cache) / (u32)divisor;
        if (limit >= chunk)
            return false;
    } else if (limit > tp->reordering * tp->mss_cache) {
        return false;
    }
    return true;
}

// The deferral marked with the clock now.
static __always_inline void tcp_tso_defer_mark(tcp_sock *tp) { tp->tso_deferred = 1 | ((u32)jiffies << 1); }

// Whether a TSO segment waits for more data or window (true: defer).
static bool tcp_tso_should_defer(sock *sk, skbuff *skb) {
    if (tcp_tso_defer_wanted(sk, skb)) {
        tcp_tso_defer_mark(tcp_sk(sk));
        return true;
    }
    tcp_sk(sk)->tso_deferred = 0;
    return false;
}

// How much of a TSO segment the windows let go now.
static u32 tcp_mss_split_point(sock *sk, skbuff *skb, unsigned mss_now, u32 cwnd) {
    tcp_sock *tp = tcp_sk(sk);
    u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 cwnd_len = mss_now * cwnd;
    if (cwnd_len <= window && !tcp_skb_is_last(sk, skb))
        return cwnd_len;
    u32 needed = min(skb->len, window);
    if (cwnd_len <= needed)
        return cwnd_len;
    return needed - needed % mss_now;
}

// True where no MTU probe is tried, with nothing to look up (a macro: as
// an inline function it moves the send loop's register allocation).
#define TCP_MTU_PROBE_OFF(tp, icsk)                                                                \
    (!(icsk)->mtup.enabled || (icsk)->mtup.probe_size || (icsk)->ca_state != TCP_CA_Open ||       \
     (tp)->snd_cwnd < 11 || (tp)->rx_opt.num_sacks || (tp)->rx_opt.dsack)

// Sends one segment of twice the MSS built from the queue's head to find
// out whether the path takes a larger MTU: 1 sent, 0 wait, -1 not tried.
static int tcp_mtu_probe_send(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if (TCP_MTU_PROBE_OFF(tp, icsk))
        return -1;

    unsigned mss_now = tcp_mss_now(sk);
    u32 probe_size = 2 * tp->mss_cache;
    u32 size_needed = probe_size + (tp->reordering + 1) * tp->mss_cache;
    if ((int)probe_size > tcp_mss_for_mtu(sk, icsk->mtup.search_high))
        return -1;
    if (tp->write_seq - tp->snd_nxt < size_needed)
        return -1;
    if (tp->snd_wnd < size_needed)
        return -1;
    if (after(tp->snd_nxt + size_needed, tcp_wnd_end(tp)))
        return 0;
    if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd)
        return tcp_packets_in_flight(tp) ? 0 : -1;

    skbuff *nskb = tcp_segment_alloc(sk, (int)probe_size, GFP_ATOMIC);
    if (!nskb)
        return -1;
    tcp_charge_segment(sk, nskb);

    skbuff *skb = tcp_send_head(sk);
    tcp_segment_cb *ncb = TCP_SKB_CB(nskb);
    ncb->seq = TCP_SKB_CB(skb)->seq;
    ncb->end_seq = ncb->seq + probe_size;
    ncb->flags = TCPHDR_ACK;
    ncb->sacked = 0;
    nskb->csum = 0;
    nskb->ip_summed = skb->ip_summed;
    tcp_insert_write_queue_before(nskb, skb, sk);

    u32 len = 0;
    while (skb != skb_queue_end(&sk->tx_queue)) {
        skbuff *next = skb->queue_next;
        u32 copy = min(skb->len, probe_size - len);
        if (nskb->ip_summed) {
            if (skb_copy_bits(skb, 0, skb_put(nskb, copy), (int)copy))
                BUG();
        } else {
            nskb->csum = skb_copy_and_csum_bits(skb, 0, skb_put(nskb, copy), (int)copy, nskb->csum);
        }
        if (skb->len <= copy) {
            ncb->flags |= TCP_SKB_CB(skb)->flags;
            tcp_unlink_write_queue(skb, sk);
            tcp_free_segment(sk, skb);
        } else {
            ncb->flags |= TCP_SKB_CB(skb)->flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
            if (!skb_shinfo(skb)->frag_count) {
                skb_pull(skb, copy);
                if (skb->ip_summed != csum_offload)
                    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
            } else {
                u32 headlen = skb_headlen(skb);
                if (copy <= headlen)
                    __skb_pull(skb, copy);
                else
                    tcp_trim_head_frags(skb, copy - headlen);
                tcp_segment_tso_count_set(sk, skb, mss_now);
            }
            TCP_SKB_CB(skb)->seq += copy;
        }
        len += copy;
        if (len >= probe_size)
            break;
        skb = next;
    }
    tcp_segment_tso_count_set(sk, nskb, nskb->len);

    ncb->when = tcp_time_stamp();
    if (tcp_segment_xmit(sk, nskb, 1, GFP_ATOMIC))
        return -1;
    // The probe counts as two segments.
    tp->snd_cwnd--;
    tcp_new_data_sent(sk, nskb);
    icsk->mtup.probe_size = tcp_mtu_for_mss(sk, (int)nskb->len);
    tp->mtu_probe.probe_seq_start = ncb->seq;
    tp->mtu_probe.probe_seq_end = ncb->end_seq;
    return 1;
}

// now: the clock as the send loop read it for its last segment.
static void tcp_cwnd_validate(sock *sk, u32 now) {
    tcp_sock *tp = tcp_sk(sk);
    if (tp->packets_out >= tp->snd_cwnd) {
        tp->snd_cwnd_used = 0;
        tp->snd_cwnd_stamp = now;
        return;
    }
    if (tp->packets_out > tp->snd_cwnd_used)
        tp->snd_cwnd_used = tp->packets_out;
    if (sysctl_tcp_slow_start_after_idle && (s32)(now - tp->snd_cwnd_stamp) >= (s32)tcp_csk(sk)->rto)
        tcp_cwnd_idle_decay(sk);
}

// A segment of the send loop whose checks passed, split to the limit the
// windows leave, stamped and sent, its sending noted: false when it did not
// go. *now is the clock as the send read it.
template <bool USER, bool FULL>
static __always_inline bool tcp_send_pending_xmit(sock *sk, skbuff *skb, unsigned mss_now,
                                                  int tso_segs, u32 cwnd_quota, u32 in_flight,
                                                  gfp_t gfp, u32 *now) {
    tcp_sock *tp = tcp_sk(sk);
    u32 limit = mss_now;
    if (tso_segs > 1 && !tcp_urg_mode(tp))
        limit = tcp_mss_split_point(sk, skb, mss_now, cwnd_quota);
    if (skb->len > limit) {
        if (tcp_split_paged(sk, skb, limit, mss_now))
            return false;
        // The split counted the part that stays anew.
        tso_segs = tcp_skb_pcount(skb);
    }

    *now = tcp_time_stamp();
    TCP_SKB_CB(skb)->when = *now;
    // The header built in line: the send loop is every data segment's.
    if (tcp_segment_xmit_plain(sk, skb, 1, gfp, false, 0, false, in_flight == 0, USER, now))
        return false;
    __tcp_new_data_sent(sk, skb, tso_segs);
    if (!FULL && skb->len < mss_now)
        tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
    return true;
}

// The loop's send apart from its checks: a call that runs out of quota or
// window, or defers, finds no send's set-up in its way.
static __noinline bool tcp_send_pending_xmit_call(sock *sk, skbuff *skb, unsigned mss_now,
                                                  int tso_segs, u32 cwnd_quota, u32 in_flight,
                                                  gfp_t gfp, u32 *now) {
    return tcp_send_pending_xmit<false, false>(sk, skb, mss_now, tso_segs, cwnd_quota, in_flight,
                                               gfp, now);
}

// ONE: push_one, the queue's head alone, the caller's head (tcp_send_one's
// call, in line there with its nonagle). USER: from process context.
// FULL: the head holds at least one MSS (tcp_send_one's test), so what is
// sent of it, split at a multiple of the MSS or not, is never small.
template <bool ONE, bool USER = false, bool FULL = false>
static __always_inline int tcp_send_pending_body(sock *sk, unsigned mss_now, int nonagle, gfp_t gfp,
                                                 skbuff *head = nullptr) {
    const bool push_one = ONE;
    tcp_sock *tp = tcp_sk(sk);
    unsigned sent_pkts = 0;
    // The clock read once a segment, for its send time and the state its
    // send changes.
    u32 now = 0;
    if (!push_one) {
        int result = tcp_mtu_probe_send(sk);
        if (!result)
            return 0;
        if (result > 0) {
            sent_pkts = 1;
            now = tcp_time_stamp();
        }
    }

    skbuff *skb = head;
    while (ONE ? skb != nullptr : (skb = tcp_send_head(sk)) != nullptr) {
        int tso_segs = __tcp_segment_tso_count_get(sk, skb, mss_now);
        BUG_ON(!tso_segs);
        u32 in_flight = tcp_packets_in_flight(tp);
        // The congestion quota, a lone FIN's always 1, by a branch: as a
        // saturating difference it was made beside the test for none.
        u32 cwnd_quota = 1;
        if (likely(!(TCP_SKB_CB(skb)->flags & TCPHDR_FIN)) || tso_segs != 1) {
            if (in_flight >= tp->snd_cwnd)
                break;
            cwnd_quota = tp->snd_cwnd - in_flight;
        }
        if (!tcp_snd_wnd_test(tp, skb, mss_now))
            break;
        if (tso_segs == 1) {
            if (!tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH))
                break;
        } else if (!push_one && tcp_tso_should_defer(sk, skb)) {
            break;
        }

        if (ONE || USER || FULL) {
            if (!tcp_send_pending_xmit<USER, FULL>(sk, skb, mss_now, tso_segs, cwnd_quota,
                                                   in_flight, gfp, &now))
                break;
        } else if (!tcp_send_pending_xmit_call(sk, skb, mss_now, tso_segs, cwnd_quota, in_flight,
                                               gfp, &now)) {
            break;
        }
        sent_pkts++;
        if (push_one)
            break;
    }

    if (sent_pkts) {
        tcp_cwnd_validate(sk, now);
        return 0;
    }
    return !tp->packets_out && tcp_send_head(sk);
}

extern "C" int tcp_send_pending(sock *sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp) {
    return push_one ? tcp_send_pending_body<true>(sk, mss_now, nonagle, gfp, tcp_send_head(sk))
                    : tcp_send_pending_body<false>(sk, mss_now, nonagle, gfp);
}
EXPORT_KSYM(tcp_send_pending);

extern "C" void tcp_push_pending(sock *sk, unsigned cur_mss, int nonagle) {
    if (!tcp_send_head(sk) || sk->sk_state == TCP_CLOSE)
        return;
    if (tcp_send_pending(sk, cur_mss, nonagle, 0, GFP_ATOMIC)) {
        // Nothing in flight and the peer's window shut: probe it.
        inet_csk *icsk = tcp_csk(sk);
        if (!tcp_sk(sk)->packets_out && !icsk->pending)
            tcp_xmit_timer_arm(sk, ICSK_TIME_PROBE0, icsk->rto);
    }
}
EXPORT_KSYM(tcp_push_pending);

// A leaf with no frame: the data-send check's way after an ACK with a
// segment unsent. Where the push would only defer it, a multi-packet head
// of the current MSS with packets in flight and no MTU probe to try, or
// find no quota or window for it, the deferral is marked as the push would
// mark it and the check's room test follows by a branch; every other case
// goes on by a branch to tcp_data_send_pending, which pushes.
extern "C" __noinline void tcp_data_send_unsent(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb = tcp_send_head(sk);
    const dst *d = sk->route_cache;
    if (!skb || sk->sk_state == TCP_CLOSE || !tp->packets_out || (d && tcp_route_mtu(d) != tcp_csk(sk)->pmtu_cookie) ||
        !TCP_MTU_PROBE_OFF(tp, tcp_csk(sk)) || tcp_skb_pcount(skb) < 2)
        LEAF_BRANCH1(tcp_data_send_pending, sk);
    unsigned mss_now = tcp_mss_less_options(sk, tp->mss_cache);
    if ((unsigned)tcp_skb_mss(skb) != mss_now)
        LEAF_BRANCH1(tcp_data_send_pending, sk);
    if (tcp_packets_in_flight(tp) < tp->snd_cwnd && tcp_snd_wnd_test(tp, skb, mss_now)) {
        // The deferral's values are read again rather than kept: a leaf
        // has only the volatile registers.
        asm volatile("" ::: "memory");
        if (!tcp_tso_defer_wanted(sk, skb))
            LEAF_BRANCH1(tcp_data_send_pending, sk);
        tcp_tso_defer_mark(tp);
    }
    LEAF_BRANCH1(tcp_data_send_room, sk);
}

extern "C" void tcp_send_one(sock *sk, unsigned mss_now) {
    skbuff *skb = tcp_send_head(sk);
    BUG_ON(!skb || skb->len < mss_now);
    // The send call's, in process context.
    tcp_send_pending_body<true, true, true>(sk, mss_now, TCP_NAGLE_PUSH, sk->alloc_mode, skb);
}
EXPORT_KSYM(tcp_send_one);

extern "C" int tcp_head_sendable(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb = tcp_send_head(sk);
    if (!skb)
        return 0;
    unsigned cur_mss = tcp_mss_now(sk);
    tcp_segment_tso_count_get(sk, skb, cur_mss);
    if (!tcp_nagle_test(tp, skb, cur_mss, tcp_skb_is_last(sk, skb) ? tp->nonagle : TCP_NAGLE_PUSH))
        return 0;
    u32 quota = tcp_cwnd_test(tp, skb);
    if (quota && !tcp_snd_wnd_test(tp, skb, cur_mss))
        quota = 0;
    return (int)quota;
}
EXPORT_KSYM(tcp_head_sendable);

// A segment without data: flags, seq and the sequence space SYN and FIN
// take.
static void tcp_control_segment_init(skbuff *skb, u32 seq, u8 flags) {
    skb->csum = 0;
    skb->ip_summed = csum_offload;
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    tcb->flags = flags;
    tcb->sacked = 0;
    skb_shared_area *si = skb_shinfo(skb);
    si->seg_count = 1;
    si->seg_size = 0;
    si->seg_type = 0;
    tcb->seq = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    tcb->end_seq = seq;
}

extern "C" void tcp_fin_queue(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    unsigned mss_now = tcp_mss_now(sk);
    if (tcp_send_head(sk)) {
        skbuff *skb = tcp_write_queue_tail(sk);
        TCP_SKB_CB(skb)->flags |= TCPHDR_FIN;
        TCP_SKB_CB(skb)->end_seq++;
        tp->write_seq++;
    } else {
        skbuff *skb;
        // A FIN must go out: wait for memory rather than lose it.
        while (!(skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL)))
            yield();
        skb_reserve(skb, MAX_TCP_HEADER);
        tcp_control_segment_init(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
        tcp_add_write_queue_tail(sk, skb);
        tcp_charge_segment(sk, skb);
        tp->write_seq = TCP_SKB_CB(skb)->end_seq;
    }
    tcp_push_pending(sk, mss_now, TCP_NAGLE_OFF);
}
EXPORT_KSYM(tcp_fin_queue);

int sysctl_tcp_retrans_collapse = 1;
EXPORT_KSYM(sysctl_tcp_retrans_collapse);

// The sizes, windows and sequence state of an active open.
static void tcp_connect_init(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    const dst *d = sk->route_cache;

    tp->tcp_header_len = sizeof(tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
    if (tp->rx_opt.user_mss)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    tp->max_window = 0;
    tcp_mtup_init(sk);
    if (d) {
        tcp_sync_mss(sk, tcp_route_mtu(d));
        if (!tp->window_clamp)
            tp->window_clamp = dst_metric(d, RTAX_WINDOW);
        tp->advmss = (u16)dst_metric(d, RTAX_ADVMSS);
    }
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
        tp->advmss = tp->rx_opt.user_mss;
    tcp_initialize_rcv_mss(sk);

    u8 rcv_wscale = 0;
    u32 ts_room = tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(tcphdr) : 0;
    tcp_select_initial_window(tcp_full_space(sk), tp->advmss - ts_room, &tp->rcv_wnd, &tp->window_clamp,
                              sysctl_tcp_window_scaling, &rcv_wscale);
    tp->rx_opt.rcv_wscale = rcv_wscale & 15;
    tp->rcv_ssthresh = tp->rcv_wnd;

    sk->pending_err = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->snd_wnd = 0;
    tp->snd_wl1 = 0;
    tp->snd_una = tp->snd_sml = tp->snd_up = tp->write_seq;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;
    icsk->rto = TCP_TIMEOUT_INIT;
    icsk->retransmits = 0;
    tcp_zero_retrans_counts(sk);
}

extern "C" int tcp_connect(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_connect_init(sk);

    skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER + 15, sk->alloc_mode);
    if (!skb)
        return -ENOBUFS;
    skb_reserve(skb, MAX_TCP_HEADER);
    tp->snd_nxt = tp->write_seq;
    tcp_control_segment_init(skb, tp->write_seq++, TCPHDR_SYN);
    // tcp_ecn 1 asks for ECN; 2 only answers a peer that asks.
    tp->ecn_flags = 0;
    if (sysctl_tcp_ecn == 1) {
        TCP_SKB_CB(skb)->flags |= TCPHDR_ECE | TCPHDR_CWR;
        tp->ecn_flags = TCP_ECN_OK;
    }

    TCP_SKB_CB(skb)->when = tp->retrans_stamp = tcp_time_stamp();
    // The SYN is sent and kept for retransmission: never the send head.
    __skb_queue_tail(&sk->tx_queue, skb);
    tcp_charge_segment(sk, skb);
    tp->packets_out += (u32)tcp_skb_pcount(skb);
    tcp_segment_xmit(sk, skb, 1, sk->alloc_mode);

    tp->snd_nxt = tp->pushed_seq = tp->write_seq;
    TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
    tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, tcp_csk(sk)->rto);
    return 0;
}
EXPORT_KSYM(tcp_connect);


extern "C" skbuff *tcp_make_synack(sock *sk, dst *d, request_sock *req) {
    inet_request_sock *ireq = inet_rsk(req);
    tcp_request *treq = tcp_rsk(req);
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb = sock_wmalloc(sk, MAX_TCP_HEADER + 15, 1, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    skb->route = dst_clone(d);

    u16 mss = (u16)dst_metric(d, RTAX_ADVMSS);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
        mss = tp->rx_opt.user_mss;
    if (treq->rcv_wnd == 0) {
        u32 clamp = tp->window_clamp ? tp->window_clamp : dst_metric(d, RTAX_WINDOW);
        u8 rcv_wscale = 0;
        tcp_select_initial_window(tcp_full_space(sk), mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
                                  &treq->rcv_wnd, &clamp, ireq->wscale_ok, &rcv_wscale);
        treq->window_clamp = clamp;
        ireq->rcv_wscale = rcv_wscale & 15;
    }

    tcp_out_options opts = {};
    u32 when = tcp_time_stamp();
    opts.mss = mss;
    unsigned size = TCPOLEN_MSS_ALIGNED;
    if (ireq->wscale_ok) {
        opts.ws = (u8)ireq->rcv_wscale;
        opts.options |= OPTION_WSCALE;
        size += TCPOLEN_WSCALE_ALIGNED;
    }
    if (ireq->tstamp_ok) {
        opts.options |= OPTION_TS;
        opts.tsval = when;
        opts.tsecr = treq->ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    if (ireq->sack_ok) {
        opts.options |= OPTION_SACK_ADVERTISE;
        if (!ireq->tstamp_ok)
            size += TCPOLEN_SACKPERM_ALIGNED;
    }
    unsigned header_size = size + sizeof(tcphdr);
    skb_push(skb, header_size);
    skb_reset_transport_header(skb);
    tcphdr *th = tcp_hdr(skb);
    memset(th, 0, sizeof(*th));
    th->flags = TCPHDR_SYN | TCPHDR_ACK | (ireq->ecn_ok ? TCPHDR_ECE : 0);
    th->source = ireq->loc_port;
    th->dest = ireq->rmt_port;
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    tcb->seq = treq->snt_isn;
    tcb->end_seq = treq->snt_isn + 1;
    tcb->flags = TCPHDR_SYN | TCPHDR_ACK;
    tcb->sacked = 0;
    tcb->when = when;
    skb_shinfo(skb)->seg_count = 1;
    skb_shinfo(skb)->seg_size = 0;
    skb_shinfo(skb)->seg_type = 0;
    th->seq = htonl(tcb->seq);
    th->ack_seq = htonl(treq->rcv_isn + 1);
    th->window = htons((u16)min(treq->rcv_wnd, 65535u));
    tcp_write_options((__be32 *)(th + 1), tp, &opts);
    th->doff_res = (u8)((header_size >> 2) << 4);
    TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTSEGS);
    return skb;
}
EXPORT_KSYM(tcp_make_synack);

// The sequence a segment without data may carry: snd_nxt, or the window's
// end when the peer shrank the window below it.
static u32 tcp_acceptable_seq(const tcp_sock *tp) {
    return !before(tcp_wnd_end(tp), tp->snd_nxt) ? tp->snd_nxt : tcp_wnd_end(tp);
}

extern "C" void tcp_reset_active_send(sock *sk, gfp_t priority) {
    skbuff *skb = alloc_skb_headroom(MAX_TCP_HEADER, priority);
    if (!skb) {
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTFAILED);
        return;
    }
    tcp_control_segment_init(skb, tcp_acceptable_seq(tcp_sk(sk)), TCPHDR_ACK | TCPHDR_RST);
    TCP_SKB_CB(skb)->when = tcp_time_stamp();
    if (tcp_segment_xmit(sk, skb, 0, priority))
        NET_INC_STATS(sock_net(sk), EXT_MIB_TCPABORTFAILED);
    TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
}
EXPORT_KSYM(tcp_reset_active_send);

extern "C" int tcp_send_synack(sock *sk) {
    skbuff *skb = tcp_write_queue_head(sk);
    if (!skb || !(TCP_SKB_CB(skb)->flags & TCPHDR_SYN)) {
        printk(KERN_DEBUG "tcp_send_synack: wrong queue state\n");
        return -EFAULT;
    }
    if (!(TCP_SKB_CB(skb)->flags & TCPHDR_ACK)) {
        if (skb_cloned(skb)) {
            // The clone still in flight shares the header: change a copy.
            skbuff *nskb = skb_copy(skb, GFP_ATOMIC);
            if (!nskb)
                return -ENOMEM;
            __skb_queue_before(&sk->tx_queue, skb, nskb);
            tcp_unlink_write_queue(skb, sk);
            if (sk->send_head == skb)
                sk->send_head = nskb;
            tcp_free_segment(sk, skb);
            tcp_charge_segment(sk, nskb);
            skb = nskb;
        }
        TCP_SKB_CB(skb)->flags |= TCPHDR_ACK;
        TCP_SKB_CB(skb)->flags &= (u8)~TCPHDR_CWR;
        if (!(tcp_sk(sk)->ecn_flags & TCP_ECN_OK))
            TCP_SKB_CB(skb)->flags &= (u8)~TCPHDR_ECE;
    }
    TCP_SKB_CB(skb)->when = tcp_time_stamp();
    return tcp_segment_xmit(sk, skb, 1, GFP_ATOMIC);
}

static __always_inline void tcp_ack_send(sock *sk, bool with_offer, u32 offered) {
    if (sk->sk_state == TCP_CLOSE)
        return;
    // The buffer taken in line, all of it headroom: a receiver sends an
    // ACK for every second segment.
    skbuff *skb = alloc_skb_inline(MAX_TCP_HEADER, GFP_ATOMIC, 0,
                                   (unsigned long)__builtin_return_address(0), MAX_TCP_HEADER);
    if (!skb) {
        // No memory now: try again from the delayed-ACK timer.
        inet_csk *icsk = tcp_csk(sk);
        icsk->ack.pending |= ICSK_ACK_SCHED;
        icsk->ack.ato = TCP_ATO_MIN;
        tcp_xmit_timer_arm(sk, ICSK_TIME_DACK, TCP_DELACK_MAX);
        return;
    }
    // A new buffer's header up to its tail and its shared record's counts
    // are zero (the allocation clears them): the bare ACK stores the rest
    // of tcp_control_segment_init's fields only.
    skb->ip_summed = csum_offload;
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    tcb->flags = TCPHDR_ACK;
    skb_shinfo(skb)->seg_count = 1;
    tcb->seq = tcb->end_seq = tcp_acceptable_seq(tcp_sk(sk));
    tcb->when = tcp_time_stamp();
    tcp_segment_xmit_plain(sk, skb, 0, GFP_ATOMIC, with_offer, offered, true);
}

extern "C" void tcp_ack_now(sock *sk) { tcp_ack_send(sk, false, 0); }
EXPORT_KSYM(tcp_ack_now);

void tcp_ack_now_offered(sock *sk, u32 offered) { tcp_ack_send(sk, true, offered); }

// The receive leaf branches here to send the ACK with the window it chose
// and wake the reader after it; its caller takes the 0 as the leaf's.
extern "C" int tcp_ack_offered_ready(sock *sk, u32 offered) {
    tcp_ack_send(sk, true, offered);
    sk_data_ready(sk, 0);
    return 0;
}

extern "C" void tcp_ack_schedule_delayed(sock *sk) { tcp_ack_delay(sk, jiffies); }

extern "C" int tcp_probe_segment_send(sock *sk, int urgent) {
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb = alloc_skb_headroom(MAX_TCP_HEADER, GFP_ATOMIC);
    if (!skb)
        return -1;
    // One byte left of snd_una: the peer must answer with an ACK.
    tcp_control_segment_init(skb, tp->snd_una - !urgent, TCPHDR_ACK);
    TCP_SKB_CB(skb)->when = tcp_time_stamp();
    return tcp_segment_xmit(sk, skb, 0, GFP_ATOMIC);
}

extern "C" int tcp_window_probe_send(sock *sk) {
    if (sk->sk_state == TCP_CLOSE)
        return -1;
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb = tcp_send_head(sk);
    if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        unsigned mss = tcp_mss_now(sk);
        u32 seg_size = tcp_wnd_end(tp) - tcb->seq;
        if (before(tp->pushed_seq, tcb->end_seq))
            tp->pushed_seq = tcb->end_seq;
        // Send what the window takes of the head, at most one MSS.
        if (seg_size < tcb->end_seq - tcb->seq || skb->len > mss) {
            seg_size = min(seg_size, (u32)mss);
            tcb->flags |= TCPHDR_PSH;
            if (tcp_segment_split(sk, skb, seg_size, mss))
                return -1;
        } else if (!tcp_skb_pcount(skb)) {
            tcp_segment_tso_count_set(sk, skb, mss);
        }
        tcb->flags |= TCPHDR_PSH;
        tcb->when = tcp_time_stamp();
        int err = tcp_segment_xmit(sk, skb, 1, GFP_ATOMIC);
        if (!err)
            tcp_new_data_sent(sk, skb);
        return err;
    }
    if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xffff))
        tcp_probe_segment_send(sk, 1);
    return tcp_probe_segment_send(sk, 0);
}

extern "C" void tcp_zero_window_probe(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    int err = tcp_window_probe_send(sk);
    if (tp->packets_out || !tcp_send_head(sk)) {
        // The window opened, or nothing waits for it.
        icsk->probes_out = 0;
        icsk->backoff = 0;
        return;
    }
    if (err <= 0) {
        if (icsk->backoff < sysctl_tcp_retries2)
            icsk->backoff++;
        icsk->probes_out++;
        tcp_xmit_timer_arm(sk, ICSK_TIME_PROBE0, tcp_probe_interval(icsk, TCP_RTO_MAX));
    } else {
        // Held back here, not by the peer: retry soon, without backoff.
        if (!icsk->probes_out)
            icsk->probes_out = 1;
        tcp_xmit_timer_arm(sk, ICSK_TIME_PROBE0, tcp_probe_interval(icsk, TCP_RESOURCE_PROBE_INTERVAL));
    }
}

// Whether a segment may take the following one's bytes on retransmission.
static bool tcp_can_collapse(const sock *sk, const skbuff *skb) {
    if (tcp_skb_pcount(skb) > 1 || skb_shinfo(skb)->frag_count || skb_cloned(skb))
        return false;
    if (skb == tcp_send_head(sk))
        return false;
    return !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Merges the segment after skb into skb.
static void tcp_collapse_next(sock *sk, skbuff *skb) {
    tcp_sock *tp = tcp_sk(sk);
    skbuff *next = skb->queue_next;
    u32 skb_size = skb->len, next_size = next->len;
    tcp_unlink_write_queue(next, sk);
    if (skb_copy_bits(next, 0, skb_put(skb, next_size), (int)next_size))
        BUG();
    if (next->ip_summed == csum_offload)
        skb->ip_summed = csum_offload;
    if (skb->ip_summed != csum_offload)
        skb->csum = csum_block_add(skb->csum, next->csum, (int)skb_size);
    tcp_segment_cb *tcb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(next);
    tcb->end_seq = ncb->end_seq;
    tcb->flags |= ncb->flags;
    tcb->sacked |= ncb->sacked & TCPCB_EVER_RETRANS;
    if (tp->retransmit_skb_hint == next)
        tp->retransmit_skb_hint = skb;
    if (tp->lost_skb_hint == next)
        tp->lost_skb_hint = skb;
    if (tp->scoreboard_skb_hint == next)
        tp->scoreboard_skb_hint = skb;
    if (tp->highest_sack == next)
        tp->highest_sack = skb;
    tcp_counts_adjust(sk, next, tcp_skb_pcount(next));
    tcp_free_segment(sk, next);
}

// Packs the small segments after skb into it while one MSS (space) holds
// them.
static void tcp_retrans_collapse(sock *sk, skbuff *to, int space) {
    tcp_sock *tp = tcp_sk(sk);
    if (!sysctl_tcp_retrans_collapse || (TCP_SKB_CB(to)->flags & TCPHDR_SYN))
        return;
    bool first = true;
    for (skbuff *skb = to, *next; skb != skb_queue_end(&sk->tx_queue); skb = next) {
        next = skb->queue_next;
        if (!tcp_can_collapse(sk, skb))
            break;
        space -= (int)skb->len;
        if (first) {
            first = false;
            continue;
        }
        if (space < 0 || skb->len > skb_tailroom(to) || after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
            break;
        tcp_collapse_next(sk, to);
    }
}

extern "C" int tcp_segment_retransmit(sock *sk, skbuff *skb) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);

    if (icsk->mtup.probe_size)
        icsk->mtup.probe_size = 0;
    // Clones still in the device queues: wait for them to go.
    if (atomic_read(&sk->wmem_charged) > min(sk->wmem_queued + (sk->wmem_queued >> 2), sk->sndbuf_limit))
        return -EAGAIN;
    if (before(tcb->seq, tp->snd_una)) {
        BUG_ON(!before(tp->snd_una, tcb->end_seq));
        if (tcp_segment_trim_front(sk, skb, tp->snd_una - tcb->seq))
            return -ENOMEM;
    }
    if (icsk->af_ops->rebuild_header && icsk->af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;

    unsigned cur_mss = tcp_mss_now(sk);
    // Past a shrunk window; the segment at snd_una probes it.
    if (!before(tcb->seq, tcp_wnd_end(tp)) && tcb->seq != tp->snd_una)
        return -EAGAIN;
    if (skb->len > cur_mss) {
        if (tcp_segment_split(sk, skb, cur_mss, cur_mss))
            return -ENOMEM;
    } else {
        int old = tcp_skb_pcount(skb);
        if (old > 1) {
            tcp_segment_tso_count_set(sk, skb, cur_mss);
            int diff = old - tcp_skb_pcount(skb);
            if (diff)
                tcp_counts_adjust(sk, skb, diff);
        }
    }
    tcp_retrans_collapse(sk, skb, (int)cur_mss);

    // Everything but the FIN acknowledged: send the FIN alone.
    if (skb->len > 0 && (tcb->flags & TCPHDR_FIN) && tp->snd_una == tcb->end_seq - 1) {
        if (!pskb_trim(skb, 0)) {
            u8 flags = tcb->flags;
            tcp_control_segment_init(skb, tcb->end_seq - 1, flags);
            skb->ip_summed = csum_none;
        }
    }

    tcb->when = tcp_time_stamp();
    int err = tcp_segment_xmit(sk, skb, 1, GFP_ATOMIC);
    if (err)
        return err;
    TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
    tp->total_retrans++;
    if ((tcb->sacked & TCPCB_SACKED_RETRANS) && net_ratelimit())
        printk(KERN_DEBUG "retrans_out leaked.\n");
    if (!tp->retrans_out)
        tp->lost_retrans_low = tp->snd_nxt;
    tcb->sacked |= TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
    tp->retrans_out += (u32)tcp_skb_pcount(skb);
    if (!tp->retrans_stamp)
        tp->retrans_stamp = tcb->when;
    tp->undo_retrans++;
    tcb->ack_seq = tp->snd_nxt;
    return 0;
}

// Forward retransmission (of segments not marked lost) only in Recovery
// with SACK, when no new data may go instead.
static bool tcp_can_forward_retransmit(sock *sk) {
    if (tcp_csk(sk)->ca_state != TCP_CA_Recovery || !tcp_sk(sk)->rx_opt.sack_ok)
        return false;
    return !tcp_head_sendable(sk);
}

extern "C" void tcp_retransmit_queue_run(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    if (!tp->packets_out)
        return;
    if (!tp->lost_out)
        tp->retransmit_high = tp->snd_una;

    skbuff *skb, *hole = nullptr;
    u32 last_lost;
    if (tp->retransmit_skb_hint) {
        skb = tp->retransmit_skb_hint;
        last_lost = TCP_SKB_CB(skb)->end_seq;
        if (after(last_lost, tp->retransmit_high))
            last_lost = tp->retransmit_high;
    } else {
        skb = tcp_write_queue_head(sk);
        last_lost = tp->snd_una;
    }

    bool forward = false;
    for (; skb && skb != skb_queue_end(&sk->tx_queue); skb = skb->queue_next) {
        if (skb == tcp_send_head(sk))
            break;
        if (!hole)
            tp->retransmit_skb_hint = skb;
        if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
            return;
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        int mib;
        if (!forward && !before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
            tp->retransmit_high = last_lost;
            if (!tcp_can_forward_retransmit(sk))
                break;
            if (hole) {
                skb = hole;
                hole = nullptr;
            }
            forward = true;
            sacked = TCP_SKB_CB(skb)->sacked;
        }
        if (forward) {
            if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
                break;
            mib = EXT_MIB_TCPFORWARDRETRANS;
        } else if (!(sacked & TCPCB_LOST)) {
            if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
                hole = skb;
            continue;
        } else {
            last_lost = TCP_SKB_CB(skb)->end_seq;
            mib = icsk->ca_state != TCP_CA_Loss ? EXT_MIB_TCPFASTRETRANS : EXT_MIB_TCPSLOWSTARTRETRANS;
        }
        if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
            continue;
        if (tcp_segment_retransmit(sk, skb))
            return;
        NET_INC_STATS_BH(sock_net(sk), mib);
        if (skb == tcp_write_queue_head(sk))
            tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, icsk->rto);
    }
}
