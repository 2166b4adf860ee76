// TCP over IPv4: the receive path and its replies without a full socket
// (through each namespace's control socket), ICMP errors, the operation
// tables (the protocol record, the request and TIME-WAIT operations, the
// connection-socket operations of IPv4), the active open, the memory of
// peer timestamps, and the set-up and tear-down of a TCP socket; the
// checksum of outgoing segments.
#include <asm/leaf_branch.h>
#include <net/dst.h>
#include <net/dualstack.h>
#include <net/filter.h>
#include <net/icmp.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/in.h>
#include <net/inetpeer.h>
#include <net/ip_fib.h>
#include <net/flow.h>
#include <net/route.h>
#include <net/secure_seq.h>
#include <net/sch_generic.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/xfrm.h>
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/poll.h>
#include <xumel/time.h>
#include <xumel/wait.h>
#include "tcp_internal.h"

// Read in tcp_twsk_unique: lets a connecting socket take over a TIME-WAIT pair when the caller
// passes a twp to be filled.
int sysctl_tcp_tw_reuse;
EXPORT_KSYM(sysctl_tcp_tw_reuse);

// This, TCP_TIMEWAIT_LEN and TCP_RTO_MIN below repeat definitions of tcp_internal.h. The
// preprocessor accepts the repeat because the tokens match, so a change has to be made in both
// places.
#define TCP_TIMEOUT_INIT (3 * HZ)
// In seconds, not jiffies: it is compared with differences of get_seconds(). It bounds how old a
// peer's remembered timestamp may be and still count.
#define TCP_PAWS_MSL 60
#define TCP_TIMEWAIT_LEN (60 * HZ)

// The route's peer record, bound on first need.
static inet_peer *tcp_route_peer(rt_cache_entry *rt, int create) {
    // With create 0 the bind may find no record, so the result can be null and callers test it.
    // The record belongs to the route: a caller drops no reference of its own.
    if (!rt->route_peer)
        rt_bind_peer(rt, create);
    return rt->route_peer;
}

// The full sum of a segment the device does not complete.
extern "C" __noinline void tcp_v4_send_check_sum(sock *sk, int len, skbuff *skb) {
    inet_sock *inet = inet_sk(sk);
    tcphdr *th = tcp_hdr(skb);
    // skb->csum already holds the payload's sum, so only the header is added here.
    // csum_tcpudp_magic then adds the pseudo-header, folds to 16 bits and complements.
    u32 sum = csum_partial(th, (int)tcp_hdr_bytes(th), skb->csum);
    th->check = csum_tcpudp_magic(inet->saddr, inet->peer_addr, (u16)len, IPPROTO_TCP, sum);
}

// A segment the device completes gets the pseudo-header's sum with no
// frame; the rest go on to tcp_v4_send_check_sum by a branch.
extern "C" __noinline void tcp_v4_send_check(sock *sk, int len, skbuff *skb) {
    if (likely(skb->ip_summed == csum_offload)) {
        inet_sock *inet = inet_sk(sk);
        // The pseudo-header's folded sum, not complemented.
        u32 sum = csum_pseudo_add(inet->saddr, inet->peer_addr, (u16)len, IPPROTO_TCP, 0);
        // Adding the sum to itself with its halves swapped leaves the folded value in the upper
        // half, carry included. For 0x0001fffe: plus 0xfffe0001 is 0xffffffff, and the shift gives
        // 0xffff, which is 0x0001 + 0xfffe. The device sums from csum_begin over this seed and
        // stores the complement.
        tcp_hdr(skb)->check = (u16)((sum + ((sum << 16) | (sum >> 16))) >> 16);
        skb->csum_begin = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_field_off = offsetof(tcphdr, check);
        return;
    }
    LEAF_BRANCH3(tcp_v4_send_check_sum, sk, len, skb);
}
EXPORT_KSYM(tcp_v4_send_check);

// Non-zero turns the prequeue off in tcp_prequeue, so segments are processed at once in the
// receive path even with a reader waiting.
int sysctl_tcp_low_latency;
EXPORT_KSYM(sysctl_tcp_low_latency);

// The pseudo-header sum of a segment, unfolded, for a running sum.
static inline u32 tcp_v4_pseudo_sum(__be32 saddr, __be32 daddr, unsigned len) {
    // csum_tcpudp_magic returns the complement of the folded sum; the second complement brings the
    // plain sum back, so that more data can be added to it.
    return (u16)~csum_tcpudp_magic(saddr, daddr, (u16)len, IPPROTO_TCP, 0);
}

// 0 when the segment's sum checks, was checked already, or was left to be
// made by a sender on this host (a segment looped back).
static inline u16 tcp_checksum_complete(skbuff *skb) {
    return (skb->ip_summed & csum_verified) ? 0 : __skb_checksum_complete(skb);
}

static inline int tcp_v4_iif(const skbuff *skb) { return skb_rtable(skb)->route_iif; }

// Replies without a full socket.

static void tcp_v4_reply_send(skbuff *skb, const void *rep, unsigned len, int oif, u8 flags) {
    // The namespace comes from the route's device, since tcp_v4_receive clears skb->dev before a
    // segment reaches its socket, and a reply may be made after that.
    net_namespace *net = dev_net(skb->route->net_dev);
    ip_reply_request arg = {};
    arg.reply_payload = rep;
    // The addresses are swapped because the reply goes back to the segment's sender. The sum
    // covers the pseudo-header alone; the reply's own bytes are still to be added when it is sent.
    arg.reply_csum = tcp_v4_pseudo_sum(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, len);
    // Counted in 16-bit words: the check field lies 16 bytes into the TCP header, which gives 8.
    arg.reply_csum_offset = offsetof(tcphdr, check) / 2;
    arg.reply_ifindex = oif;
    arg.reply_flags = flags;
    ip_reply_send(net->tcp_ctl_sk, skb, &arg, len);
    TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
}

extern "C" void tcp_v4_reply_rst(sock *sk, skbuff *skb) {
    const tcphdr *th = tcp_hdr(skb);
    // A reset is not answered with a reset, or two hosts could go on resetting each other without
    // end.
    if (th->flags & TCPHDR_RST)
        return;
    // A segment that came in by a broadcast or multicast route gets no reset, as its destination
    // is not an address this host can answer from.
    if (skb_rtable(skb)->route_type != RTN_LOCAL)
        return;
    tcphdr rep = {};
    rep.source = th->dest;
    rep.dest = th->source;
    rep.doff_res = 5 << 4;
    rep.flags = TCPHDR_RST;
    // With an ACK, the reset takes the sequence number the peer says it expects. Without one it
    // carries sequence 0 and acknowledges all that the segment took up, so that the peer can match
    // it. A bare SYN with seq 1000, a 40-byte header and skb->len 40 gives 1000 + 1 + 40 - 40 =
    // 1001.
    if (th->flags & TCPHDR_ACK) {
        rep.seq = th->ack_seq;
    } else {
        rep.flags |= TCPHDR_ACK;
        u32 end = ntohl(th->seq) + !!(th->flags & TCPHDR_SYN) + !!(th->flags & TCPHDR_FIN) + skb->len -
                  tcp_hdr_bytes(th);
        rep.ack_seq = htonl(end);
    }
    tcp_v4_reply_send(skb, &rep, sizeof(rep), 0, sk && inet_sk(sk)->transparent_mode ? 1 : 0);
    TCP_INC_STATS_BH(dev_net(skb->route->net_dev), TCP_MIB_OUTRSTS);
}
EXPORT_KSYM(tcp_v4_reply_rst);

// Builds a bare ACK from values the caller saved, as there is no full socket to take them from.
// win is the value for the header's field, already scaled where scaling applies. A ts of 0 leaves
// the timestamp option out.
extern "C" void tcp_v4_reply_ack(skbuff *skb, u32 seq, u32 ack, u32 win, u32 ts, int oif, u8 flags) {
    const tcphdr *th = tcp_hdr(skb);
    struct {
        tcphdr th;
        __be32 opt[3];
    } rep = {};
    unsigned len = sizeof(tcphdr);
    if (ts) {
        // Two NOPs pad the 10-byte timestamp option to 12 bytes, a whole number of 32-bit words.
        // The header is then 32 bytes long and its length field 8, against 20 bytes and 5 without
        // the option.
        rep.opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | 10);
        rep.opt[1] = htonl(tcp_time_stamp());
        rep.opt[2] = htonl(ts);
        len += sizeof(rep.opt);
    }
    rep.th.source = th->dest;
    rep.th.dest = th->source;
    rep.th.doff_res = (u8)((len / 4) << 4);
    rep.th.seq = htonl(seq);
    rep.th.ack_seq = htonl(ack);
    rep.th.flags = TCPHDR_ACK;
    rep.th.window = htons((u16)win);
    tcp_v4_reply_send(skb, &rep, len, oif, flags);
}
EXPORT_KSYM(tcp_v4_reply_ack);

static void tcp_v4_timewait_ack(inet_twsk *tw, skbuff *skb) {
    const tcp_timewait *tcptw = (const tcp_timewait *)tw;
    // The window was kept in bytes and is scaled down here as on the old connection: 65536 with a
    // scale of 7 is sent as 512.
    tcp_v4_reply_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->rcv_wscale,
                     tcptw->tw_ts_recent, tw->bound_ifindex, tw->transparent ? 1 : 0);
    // Drops the reference that the lookup in tcp_v4_receive took, so tw must not be used by the
    // caller after this.
    inet_twsk_put(tw);
}

extern "C" void tcp_v4_request_ack(skbuff *skb, request_sock *req) {
    const tcp_request *treq = tcp_rsk(req);
    // The SYN-ACK's SYN and the peer's SYN take one sequence number each, hence the two + 1. The
    // window goes out unshifted.
    tcp_v4_reply_ack(skb, treq->snt_isn + 1, treq->rcv_isn + 1, treq->rcv_wnd, treq->ts_recent, 0,
                     inet_rsk(req)->no_srccheck);
}
EXPORT_KSYM(tcp_v4_request_ack);

// Receive.

// A segment for a listener: its pending request's, an established
// socket's (returned locked), the listener's own, or none.
static sock *tcp_v4_listen_lookup(sock *sk, skbuff *skb) NO_THREAD_SAFETY_ANALYSIS {
    const tcphdr *th = tcp_hdr(skb);
    const iphdr *iph = ip_hdr(skb);
    request_sock **prev;
    // The pending requests come first: a connection still in its handshake has no socket of its
    // own in the established table, just an entry with the listener.
    if (request_sock *req = inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr))
        return tcp_check_req(sk, skb, req, prev);
    // The child may have been hashed after tcp_v4_receive's lookup found the listener, for
    // instance while the segment waited in the listener's backlog, so the established table is
    // searched again.
    sock *nsk = __inet_lookup_established(sock_net(sk), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                          ntohs(th->dest), tcp_v4_iif(skb));
    if (!nsk)
        return sk;
    // The connection has come and gone in the meantime. The lookup's reference is dropped and the
    // null return makes the caller discard the segment.
    if (nsk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk_of(nsk));
        return nullptr;
    }
    spin_lock(&nsk->sk_lock.slock);
    return nsk;
}

// A socket in any state but ESTABLISHED.
extern "C" __noinline int tcp_v4_do_rcv_state(sock *sk, skbuff *skb) {
    sock *rsk;
    const tcphdr *th = tcp_hdr(skb);
    // Nothing in the segment may change the socket's state before its sum is known to be right.
    // tcp_v4_receive left longer segments unsummed, and this is where they are checked.
    if (skb->len < tcp_hdr_bytes(th) || tcp_checksum_complete(skb))
        goto csum_err;
    if (sk->sk_state == TCP_LISTEN) {
        sock *nsk = tcp_v4_listen_lookup(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            // The segment belongs to the child from here on. On failure the reset is sent in the
            // child's name, as tcp_v4_reply_rst reads the transparent mode of the socket it is
            // given.
            if (tcp_child_process(sk, nsk, skb)) {
                rsk = nsk;
                goto reset;
            }
            return 0;
        }
    }
    // A non-zero result asks for a reset and leaves the segment to be freed here; with 0 the
    // segment has been dealt with and must not be touched again.
    if (tcp_rcv_state_process(sk, skb, th, skb->len)) {
        rsk = sk;
        goto reset;
    }
    return 0;

reset:
    // The reset goes out before the free, since the reply reads its addresses, ports and route
    // from the segment.
    tcp_v4_reply_rst(rsk, skb);
discard:
    kfree_skb(skb);
    return 0;
csum_err:
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
    goto discard;
}

// No frame: an established socket's segment goes on to the receive path
// by a branch, which answers a reset itself. The branches' result is r3
// (not a return the compiler may take as never happening: callers in this
// file see the body). A segment run by the reader in its receive call (its
// prequeue or the backlog its release runs) goes to the body at once, as
// the frameless entry would send it.
extern "C" __noinline int tcp_v4_do_rcv(sock *sk, skbuff *skb) {
    // The variables are tied to the registers in which a called function expects its arguments,
    // because the branches below pass them on without a call. The target returns straight to this
    // function's caller, so the function must stay without a stack frame: an ordinary call or a
    // spill added here would break that return.
    register int r3 asm("r3") = (int)(unsigned long)sk;
    register skbuff *r4 asm("r4") = skb;
    if (likely(sk->sk_state == TCP_ESTABLISHED)) {
        register const tcphdr *r5 asm("r5") = tcp_hdr(skb);
        register unsigned r6 asm("r6") = skb->len;
        register void (*r7)(sock *, skbuff *) asm("r7") = tcp_v4_reply_rst;
        // ucopy.task is the reader that set up a receive call. Being equal to current means the
        // reader itself is running the segment, not the receive path on its behalf.
        if (tcp_sk(sk)->ucopy.task == (void *)current)
            asm volatile("b tcp_rcv_established_full" : "+r"(r3) : "r"(r4), "r"(r5), "r"(r6), "r"(r7) : "memory");
        else
            asm volatile("b tcp_rcv_established_reply" : "+r"(r3) : "r"(r4), "r"(r5), "r"(r6), "r"(r7) : "memory");
    } else {
        asm volatile("b tcp_v4_do_rcv_state" : "+r"(r3) : "r"(r4) : "memory");
    }
    return r3;
}
EXPORT_KSYM(tcp_v4_do_rcv);

#define TCP_RTO_MIN (HZ / 5)
// Used in two ways: as the index of the route metric that holds a minimum RTO in milliseconds, and
// as the bit in the RTAX_LOCK metric that says the value is binding.
#define RTAX_RTO_MIN 13

// Hands the segment to a reader waiting in a receive call; false when
// there is none (or low latency is asked for).
static __always_inline bool tcp_prequeue(sock *sk, skbuff *skb) {
    tcp_sock *tp = tcp_sk(sk);
    if (sysctl_tcp_low_latency || !tp->ucopy.task)
        return false;
    __skb_queue_tail(&tp->ucopy.prequeue, skb);
    tp->ucopy.memory += skb->mem_charge;
    // The prequeue counts against the receive buffer's limit. Once over it, the whole queue is run
    // here through on_backlog, in arrival order, without waiting for the reader. With a limit of
    // 65536 and 70000 bytes charged, every queued segment goes, the one just added included.
    if (tp->ucopy.memory > (u32)sk->rcvbuf_limit) {
        while (skbuff *skb1 = __skb_dequeue(&tp->ucopy.prequeue)) {
            sk->on_backlog(sk, skb1);
            NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPPREQUEUEDROPPED);
        }
        tp->ucopy.memory = 0;
    } else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
        // The reader is woken for the first segment alone; those that follow find it woken already
        // and just join the queue.
        if (sk->waitq)
            __wake_up_sync_key(sk->waitq, TASK_INTERRUPTIBLE, 1,
                               (void *)(uintptr_t)(POLLIN | POLLRDNORM | POLLRDBAND));
        inet_csk *icsk = tcp_csk(sk);
        // A queued segment is not acknowledged until it is processed, so the delayed-ACK timer
        // bounds the wait for a reader that does not get to run. One already armed is kept.
        if (!(icsk->ack.pending & ICSK_ACK_TIMER)) {
            // Three quarters of the minimum RTO.
            unsigned rto_min = TCP_RTO_MIN;
            if (sk->route_cache && (dst_metric(sk->route_cache, RTAX_LOCK) & (1u << RTAX_RTO_MIN)))
                rto_min = dst_metric(sk->route_cache, RTAX_RTO_MIN) * HZ / 1000;
            // Below the minimum RTO, so that the ACK can reach a sender using that minimum before
            // it retransmits: 200 ms gives 150 ms. A locked route value of 40 ms gives 30 ms.
            unsigned when = (3 * rto_min) / 4;
            if (when > TCP_RTO_MAX)
                when = TCP_RTO_MAX;
            icsk->ack.pending |= ICSK_ACK_TIMER;
            icsk->ack.timeout = jiffies + when;
            sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
        }
    }
    return true;
}

// Entry for each TCP segment from IP. It checks the header and sum, fills the control block, finds
// the socket and then hands the segment to the prequeue, the state handlers or the backlog. The
// segment is consumed on every path and the result is 0. The socket reference from the lookup is
// dropped at the end, or by the TIME-WAIT branch.
extern "C" int tcp_v4_receive(skbuff *skb) {
    net_namespace *net = dev_net(skb->dev);
    const iphdr *iph;
    tcphdr *th;
    sock *sk;
    unsigned hlen;
    bool overflow = false;
    if (skb->rx_class != PACKET_HOST)
        goto discard;
    TCP_INC_STATS_BH(net, TCP_MIB_INSEGS);
    {
        // The head's length read once: a pull happens only when the
        // header does not lie in it already.
        unsigned head = skb_headlen(skb);
        if (unlikely(head < sizeof(tcphdr))) {
            if (!pskb_may_pull(skb, sizeof(tcphdr)))
                goto discard;
            head = skb_headlen(skb);
        }
        th = tcp_hdr(skb);
        hlen = tcp_hdr_bytes(th);
        // A header length field below 5 words cannot hold the fixed header. The segment is counted
        // as an error, while a failed pull is dropped without that count.
        if (hlen < sizeof(tcphdr))
            goto bad_packet;
        if (unlikely(hlen > head)) {
            if (!pskb_may_pull(skb, hlen))
                goto discard;
            // The pull may have moved the head to new memory, so the header pointer is taken
            // again. The IP header is read after both pulls for the same reason.
            th = tcp_hdr(skb);
        }
    }
    iph = ip_hdr(skb);
    // The device summed the whole segment. With the pseudo-header added, a right segment gives 0
    // and needs no further check. Any other result is not taken as final: the sum is started
    // afresh in the branch below and made in software.
    if (skb->ip_summed == csum_complete &&
        !csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)skb->len, IPPROTO_TCP, skb->csum)) {
        skb->ip_summed = csum_verified;
    } else if (!(skb->ip_summed & csum_verified)) {
        skb->csum = tcp_v4_pseudo_sum(iph->saddr, iph->daddr, skb->len);
        // Short segments are summed now; longer ones when first needed.
        if (skb->len <= 76 && __skb_checksum_complete(skb))
            goto bad_packet;
    }
    {
        tcp_segment_cb *tcb = TCP_SKB_CB(skb);
        tcb->seq = ntohl(th->seq);
        // SYN and FIN take one sequence number each, on top of the payload. With seq 1000, a FIN,
        // len 120 and a 20-byte header, end_seq is 1000 + 1 + 120 - 20 = 1101.
        tcb->end_seq = tcb->seq + !!(th->flags & TCPHDR_SYN) + !!(th->flags & TCPHDR_FIN) + skb->len - hlen;
        tcb->ack_seq = ntohl(th->ack_seq);
        // Must start at 0: tcp_v4_conn_request reads this field as an initial sequence number
        // chosen beforehand, and a leftover value would be used as one and pass the full-queue
        // test.
        tcb->when = 0;
        tcb->flags = iph->tos;
        tcb->sacked = 0;
    }
    // A socket found earlier came attached to the segment together with its reference. The field
    // is cleared because that reference is now dropped here, not with the segment.
    if ((sk = skb->owner_sock)) {
        skb->owner_sock = nullptr;
    } else {
        sk = __inet_lookup(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, th->dest, tcp_v4_iif(skb));
        if (!sk)
            goto no_tcp_socket;
    }
// Entered a second time, with a listener, when a SYN reopens a TIME-WAIT pair. The policy and
// filter tests below then run for the listener, which has not seen them yet.
process:
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;
    // No input policy of the namespace or the socket and no security
    // path: the three tested with one branch.
    if (unlikely(((uintptr_t)net->xfrm.policy_count[XFRM_POLICY_IN] | (uintptr_t)skb->security_path |
                  (uintptr_t)sk->xfrm_policies[XFRM_POLICY_IN]) != 0) &&
        !xfrm4_policy_check_net(net, sk, XFRM_POLICY_IN, skb))
        goto discard_and_put;
    nf_reset(skb);
    // No filter, nothing to run: the bottom halves are off already, so a
    // filter attached now takes the next segment.
    if (READ_ONCE(sk->filter) && sk_filter(sk, skb))
        goto discard_and_put;
    // The segment may now wait in the prequeue or the backlog, and it holds no reference to the
    // device. Later users get the namespace from the socket or the route.
    skb->dev = nullptr;
    spin_lock(&sk->sk_lock.slock);
    // With the spinlock held and no owner, the segment can be processed here. While a process owns
    // the socket, it goes to the backlog, which the owner runs on release.
    if (!sk->sk_lock.owned_by_user) {
        if (tcp_prequeue(sk, skb))
            ;
        else if (likely(sk->sk_state == TCP_ESTABLISHED))
            tcp_rcv_established_reply(sk, skb, tcp_hdr(skb), skb->len, tcp_v4_reply_rst);
        else
            tcp_v4_do_rcv_state(sk, skb);
    } else if ((u32)atomic_read(&sk->rmem_charged) + sk->backlog_len + skb->mem_charge > (u32)sk->rcvbuf_limit) {
        // Only noted under the lock; the free and the put follow after the unlock. The sum counts
        // data received, the backlog so far and this segment: with a limit of 65536, 40000 + 25000
        // + 1000 is over and the segment is dropped.
        overflow = true;
    } else {
        sk_add_backlog(sk, skb);
    }
    spin_unlock(&sk->sk_lock.slock);
    if (overflow)
        goto discard_and_put;
    sock_put(sk);
    return 0;

no_tcp_socket:
    // Neither the diverter nor a reset for the routing protocol's port.
    if (th->source == htons(179) || th->dest == htons(179))
        goto discard;
    if (inet_dualstack_handler(IPPROTO_TCP, skb) == 0)
        goto discard;
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto discard;
    // The sum is checked before a reset is sent: with damaged ports or addresses the reset could
    // hit a connection that has nothing to do with this segment.
    if (skb->len < hlen || tcp_checksum_complete(skb))
        goto bad_packet;
    tcp_v4_reply_rst(nullptr, skb);
    goto discard;
bad_packet:
    TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
discard:
    kfree_skb(skb);
    return 0;
discard_and_put:
    sock_put(sk);
    goto discard;

do_time_wait: {
    // The lookup's reference is held on tw here, and each early exit below has to put it as a
    // TIME-WAIT socket, not with sock_put.
    inet_twsk *tw = inet_twsk_of(sk);
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        inet_twsk_put(tw);
        goto discard;
    }
    if (skb->len < hlen || tcp_checksum_complete(skb)) {
        inet_twsk_put(tw);
        goto bad_packet;
    }
    switch (tcp_timewait_state_process(tw, skb, th)) {
    case TCP_TW_SYN:
        // The SYN may start a new connection on the old pair. If a listener exists, the TIME-WAIT
        // socket is taken off its timer and released, and the segment starts over with the
        // listener. Without one, the peer gets the old connection's ACK.
        if (sock *sk2 = __inet_lookup_listener(net, &tcp_hashinfo, iph->daddr, ntohs(th->dest), tcp_v4_iif(skb))) {
            inet_twsk_deschedule(tw, &tcp_death_row);
            inet_twsk_put(tw);
            sk = sk2;
            goto process;
        }
        [[fallthrough]];
    case TCP_TW_ACK:
        tcp_v4_timewait_ack(tw, skb);
        break;
    case TCP_TW_RST:
        // No put on this way or the default one; the ACK way has its put in tcp_v4_timewait_ack.
        goto no_tcp_socket;
    default:
        break;
    }
    goto discard;
}
}
EXPORT_KSYM(tcp_v4_receive);

// ICMP errors.

static void tcp_v4_pmtu_discovery(sock *sk, u32 mtu) {
    // A listener has sent no data whose size would need to be lowered.
    if (sk->sk_state == TCP_LISTEN)
        return;
    dst *d = sk_dst_check(sk, 0);
    if (!d)
        return;
    inet_sock *inet = inet_sk(sk);
    if (d->family_ops && d->family_ops->lower_pmtu)
        d->family_ops->lower_pmtu(d, mtu);
    // Read again after lower_pmtu, as the route decides what it accepts. If it stays above the
    // reported mtu while fragmenting is forbidden, segments of this size cannot get through, and
    // EMSGSIZE is kept as the soft error.
    u32 route_mtu = dst_metric(d, RTAX_MTU);
    if (mtu < route_mtu && (inet->pmtu_mode == IP_PMTUDISC_DO ||
                            (inet->pmtu_mode == IP_PMTUDISC_WANT && !route_mtu_locked((rt_cache_entry *)d))))
        sk->soft_err = EMSGSIZE;
    // Acts just when the socket's last used MTU is above the route's: 1500 against 1400 does, 1400
    // against 1400 does not. The MSS is synced first, because the retransmission that follows cuts
    // its segments by it.
    if (inet->pmtu_mode != IP_PMTUDISC_DONT && tcp_csk(sk)->pmtu_cookie > route_mtu) {
        tcp_sync_mss(sk, route_mtu);
        tcp_simple_retransmit(sk);
    }
    dst_release(d);
}

// A host or network unreachable for the head of a retransmitting
// connection undoes one backoff step.
static void tcp_v4_unreachable_backoff(sock *sk, bool owned) {
    inet_csk *icsk = tcp_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    skbuff *head = tcp_write_queue_head(sk);
    if (!head)
        return;
    // The caller made sure that backoff is not 0, so it cannot wrap.
    icsk->backoff--;
    // The base RTO is the smoothed RTT, kept times 8, plus its variance. With srtt 800, rttvar 200
    // and backoff going from 3 to 2, it is (100 + 200) << 2 = 1200 jiffies. If the head was sent
    // 500 jiffies ago, 700 remain.
    icsk->rto = tcp_bound_rto(((tp->srtt >> 3) + tp->rttvar) << icsk->backoff);
    u32 elapsed = tcp_time_stamp() - TCP_SKB_CB(head)->when;
    u32 remaining = icsk->rto - (icsk->rto < elapsed ? icsk->rto : elapsed);
    // The shorter timeout has passed already, so the head is retransmitted at once. With a process
    // owning the socket that is not possible, and the timer is set to try again in HZ / 20.
    if (!remaining && !owned) {
        tcp_retransmit_expired(sk);
        return;
    }
    if (!remaining)
        remaining = HZ / 20;
    icsk->pending = ICSK_TIME_RETRANS;
    icsk->timeout = jiffies + tcp_bound_rto(remaining);
    sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
}

// skb->data is at the quoted IP header of a segment this host sent, and the ICMP header is the
// transport header. The error is matched to a socket and a sequence number, then becomes a path
// MTU update, the end of a handshake or an error for the user.
extern "C" void tcp_v4_icmp_error(skbuff *skb, u32 info) {
    const iphdr *iph = (const iphdr *)skb->data;
    net_namespace *net = dev_net(skb->dev);
    unsigned ihl = ip_hdr_bytes(iph);
    // Just 8 bytes of the quoted TCP header are sure to be there. They hold the ports and the
    // sequence number; no field after these may be read here.
    if (skb->len < ihl + 8) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    const tcphdr *th = (const tcphdr *)(skb->data + ihl);
    const icmphdr *ih = (const icmphdr *)skb_transport_header(skb);
    int type = ih->type, code = ih->code;
    // The quoted segment went out from here, so its destination is the peer and its source is the
    // local end, the reverse of the lookup in tcp_v4_receive.
    sock *sk = __inet_lookup(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, th->source, skb->dev->ifindex);
    if (!sk) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk_of(sk));
        return;
    }
    spin_lock(&sk->sk_lock.slock);
    bool owned = sk->sk_lock.owned_by_user;
    if (owned)
        NET_INC_STATS_BH(net, EXT_MIB_LOCKDROPPEDICMPS);
    tcp_sock *tp = tcp_sk(sk);
    u32 seq = ntohl(th->seq);
    int err;
    if (sk->sk_state == TCP_CLOSE)
        goto out;
    // The quoted sequence number must lie in what is sent and not yet acknowledged, both ends
    // included. With snd_una 1000 and snd_nxt 5000, an error quoting 900 is stale and is ignored.
    // A listener has no send window; its requests are checked further down.
    if (sk->sk_state != TCP_LISTEN && !between(seq, tp->snd_una, tp->snd_nxt)) {
        NET_INC_STATS_BH(net, EXT_MIB_OUTOFWINDOWICMPS);
        goto out;
    }
    switch (type) {
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        break;
    case ICMP_DEST_UNREACH:
        if (code > NR_ICMP_UNREACH)
            goto out;
        if (code == ICMP_FRAG_NEEDED) {
            // Changing the MSS and retransmitting need the socket to itself. If a process owns it
            // the message is passed over, and a later segment that is too big can draw another.
            if (!owned)
                tcp_v4_pmtu_discovery(sk, info);
            goto out;
        }
        err = icmp_err_convert[code].errno_value;
        // Applies when the error is for the oldest unacknowledged segment and the timer has backed
        // off already: the path was reported down, so the loss does not speak of congestion.
        if ((code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) && seq == tp->snd_una &&
            tcp_csk(sk)->retransmits && tcp_csk(sk)->backoff)
            tcp_v4_unreachable_backoff(sk, owned);
        break;
    default:
        goto out;
    }
    switch (sk->sk_state) {
    case TCP_LISTEN: {
        // The owner may be working on the request table, so it must not be changed now.
        if (owned)
            goto out;
        request_sock **prev;
        request_sock *req = inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
        if (!req)
            goto out;
        // The one segment a request has sent is its SYN-ACK, so the quoted number must be exactly
        // its initial sequence number.
        if (seq != tcp_rsk(req)->snt_isn) {
            NET_INC_STATS_BH(net, EXT_MIB_OUTOFWINDOWICMPS);
            goto out;
        }
        // Unlinked first, so that no lookup finds the request, then its options are freed by the
        // destructor, and last the request itself.
        tcp_syn_table_unlink(sk, req, prev);
        if (req->rsk_ops->destructor)
            req->rsk_ops->destructor(req);
        kmem_cache_free(req->rsk_ops->slab, req);
        goto out;
    }
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
        // During a handshake the error ends the attempt: it is stored before on_error, so that a
        // woken process can read it, and the socket is closed. With an owner, it is kept as the
        // soft error instead.
        if (!owned) {
            sk->pending_err = err;
            sk->on_error(sk);
            tcp_done(sk);
        } else {
            sk->soft_err = err;
        }
        goto out;
    }
    // On a set-up connection such errors may pass, and retransmission goes on. They are reported
    // at once just to a user who asked for it; otherwise they stay as the soft error.
    if (!owned && inet_sk(sk)->report_errors) {
        sk->pending_err = err;
        sk->on_error(sk);
    } else {
        sk->soft_err = err;
    }
out:
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
}
EXPORT_KSYM(tcp_v4_icmp_error);

// Segmentation and receive merging.

extern "C" int tcp_v4_gso_checksum_prepare(skbuff *skb) {
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return -EINVAL;
    const iphdr *iph = ip_hdr(skb);
    tcphdr *th = tcp_hdr(skb);
    // The field gets the pseudo-header's sum uncomplemented, as in tcp_v4_send_check, and
    // ip_summed is set so that the sum is completed for each segment cut from this one.
    th->check = (u16)~csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)skb->len, IPPROTO_TCP, 0);
    skb->csum_begin = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_field_off = offsetof(tcphdr, check);
    skb->ip_summed = csum_offload;
    return 0;
}
EXPORT_KSYM(tcp_v4_gso_checksum_prepare);

static skbuff *tcp_v4_tso_segment(skbuff *skb, int features) { return tcp_tso_segment(skb, (u32)features); }

extern "C" skbuff **tcp4_gro_receive(skbuff **head, skbuff *skb) {
    const iphdr *iph = ip_hdr(skb);
    switch (skb->ip_summed) {
    case csum_complete:
        if (!csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)skb_gro_len(skb), IPPROTO_TCP, skb->csum)) {
            skb->ip_summed = csum_verified;
            break;
        }
        [[fallthrough]];
    case csum_none:
        // Without a proven sum the segment must not be merged, since a bad one would spoil the
        // whole. It goes up alone, and tcp_v4_receive checks it in software.
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    default:
        break;
    }
    return tcp_gro_receive(head, skb);
}
EXPORT_KSYM(tcp4_gro_receive);

extern "C" int tcp4_gro_complete(skbuff *skb) {
    const iphdr *iph = ip_hdr(skb);
    tcphdr *th = tcp_hdr(skb);
    // Counts from the TCP header on, leaving out whatever lies between skb->data and it. The
    // merged segment needs a pseudo-header sum for its new length, as it may be segmented again.
    unsigned len = skb->len - (unsigned)(skb_transport_header(skb) - skb->data);
    th->check = (u16)~csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)len, IPPROTO_TCP, 0);
    skb_shinfo(skb)->seg_type = SKB_GSO_TCPV4;
    return tcp_gro_complete(skb);
}
EXPORT_KSYM(tcp4_gro_complete);

// The policy flag is there because tcp_v4_receive makes the IPsec policy checks itself, once it
// knows the socket.
const inet_protocol_handler tcp_protocol = {
    .handler = tcp_v4_receive,
    .err_handler = tcp_v4_icmp_error,
    .gso_send_check = tcp_v4_gso_checksum_prepare,
    .gso_segment = tcp_v4_tso_segment,
    .gro_receive = tcp4_gro_receive,
    .gro_complete = tcp4_gro_complete,
    .flags = INET_PROTO_OWN_POLICY_CHECK | INET_PROTO_NETNS_READY,
};
EXPORT_KSYM(tcp_protocol);

// Each namespace's control socket, the sender of the replies above.

static int tcp_v4_pernet_ctl_create(net_namespace *net) {
    return inet_ctl_sock_create(&net->tcp_ctl_sk, AF_INET, SOCK_RAW, IPPROTO_TCP, net);
}

static void tcp_v4_pernet_ctl_release(net_namespace *net) {
    inet_ctl_sock_destroy(net->tcp_ctl_sk);
    net->tcp_ctl_sk = nullptr;
}

// Runs once for a batch of ending namespaces, since the purge walks the whole shared table however
// many of them there are.
static void tcp_v4_pernet_purge_timewait(list_head *net_exit_list) {
    inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

static pernet_ops tcp_v4_pernet_ops = {
    .init = tcp_v4_pernet_ctl_create,
    .exit = tcp_v4_pernet_ctl_release,
    .exit_batch = tcp_v4_pernet_purge_timewait,
};

// Used as the request's destructor and on tcp_v4_conn_request's failure way. opt may be null,
// which kfree accepts; tcp_v4_syn_recv_sock sets it to null when the child takes the options over.
extern "C" void tcp_v4_request_free_options(request_sock *req) { kfree(inet_rsk(req)->opt); }
EXPORT_KSYM(tcp_v4_request_free_options);

// Takes over the caller's reference to d, or looks a route up when d is null, and releases it in
// either case. Returns 0 when sent, else an error; the request stays the caller's.
extern "C" int tcp_v4_synack_xmit(sock *sk, request_sock *req, dst *d) {
    if (!d && !(d = inet_csk_route_req(sk, req)))
        return -1;
    inet_request_sock *ireq = inet_rsk(req);
    int err = -1;
    skbuff *skb = tcp_make_synack(sk, d, req);
    if (skb) {
        tcphdr *th = tcp_hdr(skb);
        th->check = csum_tcpudp_magic(ireq->loc_addr, ireq->rmt_addr, (u16)skb->len, IPPROTO_TCP,
                                      csum_partial(th, (int)skb->len, 0));
        err = ip_build_and_send_pkt(skb, sk, ireq->loc_addr, ireq->rmt_addr, ireq->opt ? &ireq->opt->opt : nullptr);
        // Congestion was signalled but the segment was not refused, so it counts as sent;
        // otherwise tcp_v4_conn_request would free a request whose answer may be on its way.
        if (err == NET_XMIT_CN)
            err = 0;
    }
    dst_release(d);
    return err;
}
EXPORT_KSYM(tcp_v4_synack_xmit);

extern "C" int tcp_v4_synack_retransmit(sock *sk, request_sock *req) { return tcp_v4_synack_xmit(sk, req, nullptr); }
EXPORT_KSYM(tcp_v4_synack_retransmit);

// The SYN's IP options echoed for the answers, or null when it had none
// (or when they cannot be echoed: the SYN is dropped then).
static int tcp_v4_save_options(skbuff *skb, ip_option_buf **out) {
    *out = nullptr;
    const ip_option_state *opt = &IPCB(skb)->opt;
    if (!opt->opt_len)
        return 0;
    ip_option_buf *dopt = ip_options_alloc(opt->opt_len);
    // Lack of memory is not an error: the connection goes on without the options. Options that
    // cannot be reversed give -EINVAL, and the caller drops the SYN.
    if (!dopt)
        return 0;
    if (ip_options_reply(&dopt->opt, skb)) {
        kfree(dopt);
        return -EINVAL;
    }
    *out = dopt;
    return 0;
}

#define TCP_SYNQ_HSIZE_TIMEOUT (3 * HZ)

// Answers a SYN with a SYN-ACK and a small request entry; the full socket is made later, in
// tcp_v4_syn_recv_sock. Every way out returns 0, refusals too, so a dropped SYN draws no reset and
// the peer can try again.
extern "C" int tcp_v4_conn_request(sock *sk, skbuff *skb) {
    rt_cache_entry *srt = skb_rtable(skb);
    if (srt->route_flags & (RF_BROADCAST | RF_MULTICAST))
        return 0;
    __be32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
    u32 isn = TCP_SKB_CB(skb)->when;
    inet_csk *icsk = tcp_csk(sk);
    listen_sock *lopt = icsk->accept_queue.listen_opt;
    // The shift is non-zero once the table holds 2^size_log requests: with size_log 8, from 256
    // on. A SYN that comes with its sequence number chosen is let through.
    if ((lopt->qlen >> lopt->size_log) && !isn)
        return 0;
    // The accept queue is full and more than one request has not been
    // answered twice yet.
    if (sk->accept_backlog > sk->accept_limit && lopt->qlen_young > 1)
        return 0;

    request_sock *req = (request_sock *)kmem_cache_alloc(tcp_request_ops.slab, GFP_ATOMIC);
    if (!req)
        return 0;
    // Clears just the part after the base request_sock. The slab's memory is not zeroed, so the
    // base fields needed are set one by one below.
    memset((u8 *)req + sizeof(request_sock), 0, sizeof(tcp_request) - sizeof(request_sock));
    req->dl_next = nullptr;
    req->retrans = 0;
    req->rsk_ops = &tcp_request_ops;
    req->child = nullptr;
    inet_request_sock *ireq = inet_rsk(req);
    tcp_request *treq = tcp_rsk(req);

    tcp_rx_options tmp = {};
    // The MSS to assume for a peer that sends no MSS option; the parser replaces it when there is
    // one.
    tmp.mss_clamp = TCP_MSS_DEFAULT;
    tmp.user_mss = tcp_sk(sk)->rx_opt.user_mss;
    tcp_parse_options(skb, &tmp, 0);
    tmp.tstamp_ok = tmp.saw_tstamp;

    treq->mss = tmp.mss_clamp;
    treq->ts_recent = tmp.saw_tstamp ? tmp.rcv_tsval : 0;
    treq->rcv_isn = TCP_SKB_CB(skb)->seq;
    ireq->tstamp_ok = tmp.tstamp_ok;
    ireq->sack_ok = tmp.sack_ok ? 1 : 0;
    ireq->snd_wscale = tmp.snd_wscale;
    ireq->wscale_ok = tmp.wscale_ok;
    ireq->rmt_port = tcp_hdr(skb)->source;
    ireq->loc_port = tcp_hdr(skb)->dest;
    ireq->loc_addr = daddr;
    ireq->rmt_addr = saddr;
    ireq->no_srccheck = inet_sk(sk)->transparent_mode;
    if (tcp_v4_save_options(skb, &ireq->opt))
        goto drop_and_free;
    // Both flags together on a SYN ask for ECN; one of them alone does not.
    if (sysctl_tcp_ecn && (tcp_hdr(skb)->flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR))
        ireq->ecn_ok = 1;

    if (!isn) {
        dst *d = nullptr;
        inet_peer *peer = nullptr;
        // The route lookup reads the addresses, ports and options stored in the request, so it has
        // to come after they are filled in. The peer record must be that of the sender itself, as
        // a route may lead to another address.
        if (tmp.saw_tstamp && tcp_death_row.sysctl_tw_recycle && (d = inet_csk_route_req(sk, req)) &&
            (peer = tcp_route_peer((rt_cache_entry *)d, 0)) && peer->remote_addr == saddr) {
            // PAWS against what the peer's last connection sent.
            if ((u32)get_seconds() < peer->peer_tcp_ts_time + TCP_PAWS_MSL &&
                (s32)(peer->peer_tcp_ts - treq->ts_recent) > 1) {
                NET_INC_STATS_BH(sock_net(sk), EXT_MIB_PAWSPASSIVEREJECTED);
                dst_release(d);
                goto drop_and_free;
            }
        } else if (!sysctl_tcp_syncookies &&
                   sysctl_max_syn_backlog - lopt->qlen < (sysctl_max_syn_backlog >> 2) &&
                   (!peer || !peer->peer_tcp_ts_time) && (!d || !dst_metric(d, RTAX_RTT))) {
            // The last quarter of the SYN table is kept for peers known
            // to be alive.
            if (net_msg_warn && net_ratelimit())
                printk(KERN_DEBUG "TCP: drop open request from %pI4/%u\n", &saddr, ntohs(tcp_hdr(skb)->source));
            if (d)
                dst_release(d);
            goto drop_and_free;
        }
        if (d)
            dst_release(d);
        isn = secure_tcpv4_sequence_number(daddr, saddr, tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
    }
    treq->snt_isn = isn;
    // On failure the request is in no table yet and can be freed directly. Once hashed below it
    // belongs to the listener's queue and must not be freed here.
    if (tcp_v4_synack_xmit(sk, req, nullptr))
        goto drop_and_free;
    inet_csk_reqsk_queue_hash_add(sk, req, TCP_SYNQ_HSIZE_TIMEOUT);
    return 0;

drop_and_free:
    tcp_v4_request_free_options(req);
    kmem_cache_free(tcp_request_ops.slab, req);
    return 0;
}
EXPORT_KSYM(tcp_v4_conn_request);

// Makes the full socket once the handshake's last ACK has come. It takes over the reference to d:
// the child keeps it, or the failure way releases it. Null means no child was made.
extern "C" sock *tcp_v4_syn_recv_sock(sock *sk, skbuff *skb, request_sock *req, dst *d) {
    inet_request_sock *ireq = inet_rsk(req);
    if (sk->accept_backlog > sk->accept_limit)
        goto exit_overflow;
    if (!d && !(d = inet_csk_route_req(sk, req)))
        goto exit;
    {
        sock *newsk = tcp_create_openreq_child(sk, req, skb);
        if (!newsk)
            goto exit;
        newsk->seg_type_needed = SKB_GSO_TCPV4;
        // The child holds the route from here on. No step after this one fails, so the release at
        // exit cannot meet a route that was handed over.
        sk_setup_caps(newsk, d);
        tcp_sock *newtp = tcp_sk(newsk);
        inet_sock *newinet = inet_sk(newsk);
        newinet->peer_addr = ireq->rmt_addr;
        newinet->bound_addr = ireq->loc_addr;
        newinet->saddr = ireq->loc_addr;
        newinet->ip_options_set = ireq->opt;
        // The options now belong to the child; without this the request's destructor would free
        // them as well.
        ireq->opt = nullptr;
        newinet->multicast_ifindex = skb_rtable(skb)->route_iif;
        newinet->multicast_ttl = ip_hdr(skb)->ttl;
        // Set before tcp_sync_mss, which takes the length of the IP options off the room for data.
        tcp_csk(newsk)->ext_hdr_len = newinet->ip_options_set ? newinet->ip_options_set->opt.opt_len : 0;
        newinet->ident_counter = (u16)(newtp->write_seq ^ jiffies);
        tcp_mtup_init(newsk);
        tcp_sync_mss(newsk, dst_metric(d, RTAX_MTU));
        newtp->advmss = (u16)dst_metric(d, RTAX_ADVMSS);
        // The user's limit can lower the advertised MSS but not raise it: 1000 against a route's
        // 1460 gives 1000, while 2000 leaves 1460.
        if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
            newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
        tcp_initialize_rcv_mss(newsk);
        // Done after the addresses are set, because the place in the table depends on them and a
        // lookup can find the child from this moment.
        __inet_hash_nolisten(newsk, nullptr);
        __inet_inherit_port(sk, newsk);
        return newsk;
    }

exit_overflow:
    // A full accept queue counts in both statistics, as control runs on into exit; other failures
    // count as drops alone.
    NET_INC_STATS_BH(sock_net(sk), EXT_MIB_LISTENOVERFLOWS);
exit:
    NET_INC_STATS_BH(sock_net(sk), EXT_MIB_LISTENDROPS);
    if (d)
        dst_release(d);
    return nullptr;
}
EXPORT_KSYM(tcp_v4_syn_recv_sock);


// Stores a recent timestamp and its stamp in the peer when they are newer
// than what it holds, or it has held them too long.
static void tcp_peer_stamp_update(inet_peer *peer, u32 ts_recent, u32 ts_recent_stamp) {
    // The signed difference compares timestamps across wrap-around. The second test accepts a
    // lower timestamp, for example after the peer restarted, once the stored one is over 60
    // seconds old and not more recent than the new one.
    if ((s32)(peer->peer_tcp_ts - ts_recent) <= 0 ||
        (peer->peer_tcp_ts_time + TCP_PAWS_MSL < get_seconds() && peer->peer_tcp_ts_time <= ts_recent_stamp)) {
        peer->peer_tcp_ts_time = ts_recent_stamp;
        peer->peer_tcp_ts = ts_recent;
    }
}

extern "C" int tcp_v4_remember_stamp(sock *sk) {
    inet_sock *inet = inet_sk(sk);
    tcp_sock *tp = tcp_sk(sk);
    rt_cache_entry *rt = (rt_cache_entry *)sk->route_cache;
    inet_peer *peer = nullptr;
    bool release = true;
    // The route's record is borrowed and stays with the route. A source-routed connection's route
    // leads to its first hop instead, so the record is looked up by address, which takes a
    // reference to release.
    if (rt && rt->route_dst == inet->peer_addr) {
        peer = tcp_route_peer(rt, 1);
        release = false;
    } else {
        peer = inet_peer_get(inet->peer_addr, 1);
    }
    if (!peer)
        return 0;
    tcp_peer_stamp_update(peer, tp->rx_opt.ts_recent, tp->rx_opt.ts_recent_stamp);
    if (release)
        inet_peer_release(peer);
    return 1;
}
EXPORT_KSYM(tcp_v4_remember_stamp);

extern "C" int tcp_v4_tw_peer_stamp(inet_twsk *tw) {
    inet_peer *peer = inet_peer_get(tw->daddr, 1);
    if (!peer)
        return 0;
    const tcp_timewait *tcptw = (const tcp_timewait *)tw;
    tcp_peer_stamp_update(peer, tcptw->tw_ts_recent, (u32)tcptw->tw_ts_recent_stamp);
    inet_peer_release(peer);
    return 1;
}
EXPORT_KSYM(tcp_v4_tw_peer_stamp);

// Decides whether a connecting socket may take the address pair of a TIME-WAIT socket. Timestamps
// must have been in use, as they let old segments be told from new ones. On 1 the caller holds a
// reference to tw.
extern "C" int tcp_twsk_unique(sock *sk, inet_twsk *tw, void *twp) {
    const tcp_timewait *tcptw = (const tcp_timewait *)tw;
    tcp_sock *tp = tcp_sk(sk);
    if (tcptw->tw_ts_recent_stamp &&
        (!twp || (sysctl_tcp_tw_reuse && get_seconds() - (unsigned long)tcptw->tw_ts_recent_stamp > 1))) {
        // Past the old connection's sequence space by more than a window.
        tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
        if (tp->write_seq == 0)
            tp->write_seq = 1;
        tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
        tp->rx_opt.ts_recent_stamp = (u32)tcptw->tw_ts_recent_stamp;
        sock_hold((sock *)tw);
        return 1;
    }
    return 0;
}
EXPORT_KSYM(tcp_twsk_unique);

// The route of a connecting socket: a first lookup fills an unknown
// source or destination, the second is bound to the socket.
static int tcp_route_connect(sock *sk, rt_cache_entry **rp, flow_key *fl) {
    net_namespace *net = sock_net(sk);
    if (!fl->dst_ip || !fl->src_ip) {
        int err = __ip_route_output_key(net, rp, fl);
        if (err)
            return err;
        fl->dst_ip = (*rp)->route_dst;
        fl->src_ip = (*rp)->route_src;
        // The first route served to learn the addresses. It is put back before the second lookup,
        // which is made with the full key.
        ip_rt_put(*rp);
        *rp = nullptr;
    }
    return ip_route_output_flow(net, rp, fl, sk, 1);
}

// Order matters here: route, addresses, state, port, then the SYN. A failure before SYN_SENT is
// set returns at once; later ones undo the state and release the route if the socket has not taken
// it.
extern "C" int tcp_v4_connect(sock *sk, sockaddr *uaddr, int addr_len) {
    const sockaddr_in *usin = (const sockaddr_in *)uaddr;
    inet_sock *inet = inet_sk(sk);
    tcp_sock *tp = tcp_sk(sk);
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    __be32 daddr = usin->sin_addr, nexthop = usin->sin_addr;
    const ip_option_state *opt = inet->ip_options_set ? &inet->ip_options_set->opt : nullptr;
    bool source_routed = opt && opt->srr_off;
    if (source_routed) {
        if (!daddr)
            return -EINVAL;
        nexthop = opt->first_hop;
    }

    flow_key fl = {};
    fl.out_ifindex = sk->bound_ifindex;
    fl.fw_mark = sk->sock_mark;
    fl.dst_ip = nexthop;
    fl.src_ip = inet->saddr;
    fl.tos_bits = (u8)((inet->ip_tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_LINK_ONLY : 0));
    fl.ip_proto = IPPROTO_TCP;
    fl.src_port = inet->source_port;
    fl.dst_port = usin->sin_port;
    if (inet->transparent_mode)
        fl.key_flags |= KEY_ANY_SOURCE;
    rt_cache_entry *rt = nullptr;
    int err = tcp_route_connect(sk, &rt, &fl);
    if (err) {
        if (err == -ENETUNREACH)
            IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if (rt->route_flags & (RF_MULTICAST | RF_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }
    // With source routing the route ends at the first hop, so the user's address stays the peer.
    // Otherwise the route's answer is used, which also fills in an address given as 0.
    if (!source_routed)
        daddr = rt->route_dst;
    if (!inet->saddr)
        inet->saddr = rt->route_src;
    inet->bound_addr = inet->saddr;

    // A remembered timestamp belongs to the old peer.
    if (tp->rx_opt.ts_recent_stamp && inet->peer_addr != daddr) {
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        tp->write_seq = 0;
    }
    if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && rt->route_dst == daddr) {
        inet_peer *peer = tcp_route_peer(rt, 1);
        // A stamp up to 60 seconds old is taken over, so that tcp_twsk_unique and the timestamp
        // checks start from what the peer last sent.
        if (peer && (u32)get_seconds() - peer->peer_tcp_ts_time <= TCP_PAWS_MSL) {
            tp->rx_opt.ts_recent_stamp = peer->peer_tcp_ts_time;
            tp->rx_opt.ts_recent = peer->peer_tcp_ts;
        }
    }

    inet->peer_port = usin->sin_port;
    inet->peer_addr = daddr;
    tcp_csk(sk)->ext_hdr_len = inet->ip_options_set ? inet->ip_options_set->opt.opt_len : 0;
    tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

    // From here on a failure goes back to CLOSE.
    tcp_set_state(sk, TCP_SYN_SENT);
    // Picks a source port if none is bound and enters the socket in the table. The state was set
    // before, so that whoever finds the socket there sees a connecting one. It may also set
    // write_seq, through tcp_twsk_unique.
    err = inet_hash_connect(&tcp_death_row, sk);
    if (err)
        goto failure;
    // The route was looked up before the port was known, and ports are part of its key, so a
    // changed port needs a new lookup.
    if (fl.src_port != inet->source_port || fl.dst_port != inet->peer_port) {
        ip_rt_put(rt);
        rt = nullptr;
        fl.src_port = inet->source_port;
        fl.dst_port = inet->peer_port;
        err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 1);
        if (err)
            goto failure;
    }
    sk->seg_type_needed = SKB_GSO_TCPV4;
    sk_setup_caps(sk, &rt->u);
    // The socket holds the reference now; a failure further on must not put it a second time.
    rt = nullptr;
    // Non-zero means that a number was carried over from a TIME-WAIT socket or an earlier use, and
    // it must be kept.
    if (!tp->write_seq)
        tp->write_seq = secure_tcpv4_sequence_number(inet->saddr, inet->peer_addr, inet->source_port,
                                                     usin->sin_port);
    inet->ident_counter = (u16)(tp->write_seq ^ jiffies);
    err = tcp_connect(sk);
    if (err)
        goto failure;
    return 0;

failure:
    tcp_set_state(sk, TCP_CLOSE);
    if (rt)
        ip_rt_put(rt);
    sk->route_caps = 0;
    inet->peer_port = 0;
    return err;
}
EXPORT_KSYM(tcp_v4_connect);

extern "C" void tcp_v4_start(void) {
    inet_hashinfo_init(&tcp_hashinfo);
    inet_twdr_init(&tcp_death_row, &tcp_hashinfo, TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS);
    // Without the control socket no reset or ACK could be sent for a segment that has no full
    // socket, so the start-up does not go on.
    if (register_pernet_subsys(&tcp_v4_pernet_ops))
        panic("Failed to create the TCP control socket.\n");
}
EXPORT_KSYM(tcp_v4_start);

const inet_csk_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .remember_stamp = tcp_v4_remember_stamp,
    .net_header_len = sizeof(iphdr),
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
};
EXPORT_KSYM(ipv4_specific);

// Sets the state for a new socket before any route or peer is known. The timeout, window and MSS
// are starting values that measurement and the handshake replace; ~0u leaves the window unclamped.
extern "C" int tcp_v4_sock_setup(sock *sk) {
    inet_csk *icsk = tcp_csk(sk);
    tcp_sock *tp = tcp_sk(sk);
    skb_queue_head_init(&tp->out_of_order_queue);
    skb_queue_head_init(&tp->ucopy.prequeue);
    tp->ucopy.task = nullptr;
    tp->ucopy.memory = 0;
    tcp_init_xmit_timers(sk);
    icsk->rto = TCP_TIMEOUT_INIT;
    tp->mdev = TCP_TIMEOUT_INIT;
    tp->snd_cwnd = 2;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0u;
    tp->mss_cache = TCP_MSS_DEFAULT;
    tp->reordering = (u8)sysctl_tcp_reordering;
    icsk->ca_ops = &tcp_init_congestion_ops;
    sk->sk_state = TCP_CLOSE;
    sk->on_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->af_ops = &ipv4_specific;
    icsk->sync_mss = tcp_sync_mss;
    sk->sndbuf_limit = sysctl_tcp_wmem[1];
    sk->rcvbuf_limit = sysctl_tcp_rmem[1];
    local_bh_disable();
    tcp_sockets_allocated++;
    local_bh_enable();
    return 0;
}
EXPORT_KSYM(tcp_v4_sock_setup);

// The timers are stopped first, so that none starts work on queues being emptied. The queues, the
// port and the partly filled send page follow, and the socket count taken in tcp_v4_sock_setup is
// given back last.
extern "C" void tcp_v4_destroy_sock(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk_clear_xmit_timers(sk);
    tcp_cong_socket_release(sk);
    tcp_write_queue_purge(sk);
    sk_mem_reclaim(sk);
    __skb_queue_purge(&tp->out_of_order_queue);
    __skb_queue_purge(&tp->ucopy.prequeue);
    if (tcp_csk(sk)->bind_hash)
        inet_put_port(sk);
    if (sk->send_page) {
        put_page(sk->send_page);
        sk->send_page = nullptr;
    }
    local_bh_disable();
    tcp_sockets_allocated--;
    local_bh_enable();
}
EXPORT_KSYM(tcp_v4_destroy_sock);

// One table for pending requests; tcp_v4_conn_request allocates from its slab, and the ICMP path
// frees through its destructor.
request_sock_handlers tcp_request_ops = {
    .family = AF_INET,
    .obj_size = sizeof(tcp_request),
    .rtx_syn_ack = tcp_v4_synack_retransmit,
    .send_ack = tcp_v4_request_ack,
    .send_reset = tcp_v4_reply_rst,
    .destructor = tcp_v4_request_free_options,
};
EXPORT_KSYM(tcp_request_ops);

timewait_sock_handlers tcp_timewait_ops = {
    .obj_size = sizeof(tcp_timewait),
    .unique = tcp_twsk_unique,
    .destructor = tcp_twsk_destructor,
};
EXPORT_KSYM(tcp_timewait_ops);

// The protocol record binds the socket layer to the functions above. do_backlog is the same
// tcp_v4_do_rcv that runs the prequeue. With CACHE_DESTROY_BY_RCU a freed socket's memory can
// become another socket while a lookup still looks at it, so lookups must check the addresses
// again after taking a reference.
proto tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_sock_setup,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .recvmsg = tcp_recvmsg,
    .do_backlog = tcp_v4_do_rcv,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .on_memory_pressure = tcp_enter_memory_pressure,
    .pages_charged = &tcp_memory_allocated,
    .socket_count = &tcp_sockets_allocated,
    .pressure_flag = &tcp_memory_pressure,
    .mem_limits = sysctl_tcp_mem,
    .wmem_limits = sysctl_tcp_wmem,
    .rmem_limits = sysctl_tcp_rmem,
    .max_hdr_len = MAX_TCP_HEADER,
    .record_size = sizeof(tcp_sock),
    .slab_mode = CACHE_DESTROY_BY_RCU,
    .orphans = &tcp_orphan_count,
    .request_handlers = &tcp_request_ops,
    .timewait_handlers = &tcp_timewait_ops,
    .hash_tables = &tcp_hashinfo,
    .name = "TCP",
};
EXPORT_KSYM(tcp_prot);
