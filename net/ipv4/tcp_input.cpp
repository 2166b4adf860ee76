// TCP input processing: option parsing, header prediction and the
// validated slow path of a synchronised connection, the states other than
// ESTABLISHED, ACK processing with the round-trip estimate, the receive
// and out-of-order queues with their SACK blocks and receive memory, the
// delayed-ACK decisions, and the route's initial window.
#include <net/neighbour.h>
#include <net/route.h>
#include <net/skbuff_fast.h>
#include <net/snmp.h>
#include <net/socket.h>
#include <net/tcp.h>
#include <net/utils.h>
#include <asm/current.h>
#include <asm/leaf_branch.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include "tcp_internal.h"

// Takes a TCP segment and updates both directions: acknowledged data leaves the send queue,
// payload goes to the reader, the receive queue or the out-of-order queue, and an ACK is sent or
// delayed. tcp_rcv_established_reply handles the predicted segment and hands others to
// tcp_rcv_established_full; other states enter at tcp_rcv_state_process. On the slow path
// tcp_check_incoming validates, tcp_process_ack uses the ACK, tcp_urgent_check needs the header
// still in place, and tcp_queue_segment_data then strips it. pred_flags is the shared switch: zero
// forces the full checks, and tcp_fast_path_check can turn prediction on again.
#define RTAX_LOCK 1
#define RTAX_INITCWND 11
#define RTAX_RTO_MIN 13
// Past this age ts_recent no longer rejects a segment: at 1000 ticks a second the signed 32-bit
// comparison turns over after 2^31 ms, about 24.8 days.
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_SEG_OVERHEAD 352
#define TCP_COLLAPSE_DATA 3680

int sysctl_tcp_reordering = 3;
EXPORT_KSYM(sysctl_tcp_reordering);
int sysctl_tcp_ecn = 2;
EXPORT_KSYM(sysctl_tcp_ecn);
// Zero takes the urgent pointer as one past the urgent byte, so tcp_check_urg subtracts one;
// nonzero takes it as the byte itself.
int sysctl_tcp_stdurg;
EXPORT_KSYM(sysctl_tcp_stdurg);
int sysctl_tcp_fack = 1;
EXPORT_KSYM(sysctl_tcp_fack);
int sysctl_tcp_dsack = 1;
EXPORT_KSYM(sysctl_tcp_dsack);
// A shift that holds back part of the window in tcp_size_buffers_at_open: 31 holds back nothing of
// a window under 2^31 bytes, 2 would hold back a quarter. Zero also turns off the reservation of
// one segment there.
int sysctl_tcp_app_win = 31;
EXPORT_KSYM(sysctl_tcp_app_win);
int sysctl_tcp_moderate_rcvbuf = 1;
EXPORT_KSYM(sysctl_tcp_moderate_rcvbuf);

// MSS, window scale and SACK permission count in a SYN with estab 0; SACK blocks and timestamps
// count later too. A malformed length ends the walk and leaves what was read so far. saw_tstamp is
// cleared first, so it speaks for this segment alone, while the other fields keep earlier values.
extern "C" void tcp_parse_options(skbuff *skb, tcp_rx_options *opt_rx, int estab) {
    const tcphdr *th = tcp_hdr(skb);
    int length = (int)tcp_hdr_bytes(th) - (int)sizeof(tcphdr);
    const u8 *ptr = (const u8 *)(th + 1);
    bool syn = th->flags & TCPHDR_SYN;
    opt_rx->saw_tstamp = 0;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == 0)
            return;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return;
        int opsize = *ptr++;
        // opsize includes the kind and length bytes: under 2 the walk would step backwards, and
        // over length it would read past the header.
        if (opsize < 2 || opsize > length)
            return;
        switch (opcode) {
        case TCPOPT_MSS:
            if (opsize == 4 && syn && !estab) {
                u16 in_mss = (u16)(ptr[0] << 8 | ptr[1]);
                if (in_mss) {
                    // The user's lower limit wins over the peer's. A zero MSS is ignored and
                    // leaves mss_clamp as it was.
                    if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                        in_mss = opt_rx->user_mss;
                    opt_rx->mss_clamp = in_mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (opsize == 3 && syn && !estab && sysctl_tcp_window_scaling) {
                u8 wscale = *ptr;
                opt_rx->wscale_ok = 1;
                if (wscale > TCP_MAX_WSCALE) {
                    if (net_ratelimit())
                        printk(KERN_INFO "tcp_parse_options: Illegal window scaling value %d >14 received.\n",
                               wscale);
                    wscale = TCP_MAX_WSCALE;
                }
                opt_rx->snd_wscale = wscale;
            }
            break;
        case TCPOPT_SACK_PERM:
            if (opsize == 2 && syn && !estab && sysctl_tcp_sack) {
                opt_rx->sack_ok = 1;
                opt_rx->dsack = 0;
                opt_rx->num_sacks = 0;
            }
            break;
        case TCPOPT_SACK:
            // Where the blocks are, for the ACK processing.
            if (opsize >= 10 && (opsize - 2) % 8 == 0 && opt_rx->sack_ok)
                TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
            break;
        case TCPOPT_TIMESTAMP:
            // After the handshake the option counts if it was negotiated; during it the sysctl
            // decides.
            if (opsize == 10 && ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
                opt_rx->saw_tstamp = 1;
                opt_rx->rcv_tsval = (u32)ptr[0] << 24 | (u32)ptr[1] << 16 | (u32)ptr[2] << 8 | ptr[3];
                opt_rx->rcv_tsecr = (u32)ptr[4] << 24 | (u32)ptr[5] << 16 | (u32)ptr[6] << 8 | ptr[7];
            }
            break;
        }
        // ptr already stands past the kind and length bytes, so opsize - 2 remain, while length
        // still counts both.
        ptr += opsize - 2;
        length -= opsize;
    }
}
EXPORT_KSYM(tcp_parse_options);

extern "C" void tcp_initialize_rcv_mss(sock *sk) {
    const tcp_sock *tp = tcp_sk(sk);
    // A low first guess at the peer's segment size, from 88 to 536: an MSS of 1460 with a window
    // of 5840 gives 536, a window of 100 gives 50 and then 88. tcp_measure_rcv_mss raises it with
    // the first larger segment.
    u32 hint = min(tp->mss_cache, (u32)tp->advmss);
    hint = min(hint, tp->rcv_wnd / 2);
    hint = min(hint, 536u);
    tcp_csk(sk)->ack.rcv_mss = (u16)max(hint, 88u);
}
EXPORT_KSYM(tcp_initialize_rcv_mss);

extern "C" u32 tcp_route_initial_cwnd(const sock *sk, const dst *d) {
    const tcp_sock *tp = tcp_sk(sk);
    // A route metric wins. Otherwise a larger MSS starts with fewer segments: 536 gives 4, 1460
    // gives 3, 9000 gives 2. The socket's clamp limits the result either way.
    u32 cwnd = d ? dst_metric(d, RTAX_INITCWND) : 0;
    if (!cwnd) {
        if (tp->mss_cache > 1460)
            cwnd = 2;
        else
            cwnd = tp->mss_cache > 1095 ? 3 : 4;
    }
    return min(cwnd, tp->snd_cwnd_clamp);
}
EXPORT_KSYM(tcp_route_initial_cwnd);

// --- ACK scheduling ----------------------------------------------------

static inline bool tcp_owned(const sock *sk) { return sk->sk_lock.owned_by_user; }
static inline void tcp_schedule_ack(sock *sk) { tcp_csk(sk)->ack.pending |= ICSK_ACK_SCHED; }
static inline bool tcp_ack_scheduled(const sock *sk) { return tcp_csk(sk)->ack.pending & ICSK_ACK_SCHED; }
static inline bool tcp_in_quickack_mode(const sock *sk) {
    const inet_csk *icsk = tcp_csk(sk);
    // pingpong suspends quick ACKs without losing the count that is left.
    return icsk->ack.quick && !icsk->ack.pingpong;
}
static inline bool tcp_rmem_schedule(sock *sk, const skbuff *skb) {
    int size = (int)skb->mem_charge;
    return !sk_has_account(sk) || size <= sk->fwd_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV);
}
static inline bool tcp_csum_unnecessary(const skbuff *skb) { return skb->ip_summed & csum_verified; }
static inline void tcp_confirm_neighbour(sock *sk) {
    dst *d = sk->route_cache;
    if (d && d->next_hop)
        d->next_hop->confirmed_at = jiffies;
}
// get_seconds in line: the coarse wall time's seconds.
static inline u32 tcp_seconds(void) { return (u32)READ_ONCE(tk_wall_coarse.tv_sec); }
// The time is kept beside the value because the tests on ts_recent lapse after TCP_PAWS_24DAYS.
static inline void tcp_store_ts_recent(tcp_sock *tp) {
    tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
    tp->rx_opt.ts_recent_stamp = tcp_seconds();
}

static void tcp_fast_path_on(tcp_sock *tp) {
    // The header word a predicted segment must carry: data offset, ACK flag and the window as the
    // peer sends it. Shifting the length in bytes by 26 puts its count of 32-bit words in the top
    // four bits: 32 bytes give 0x80000000. A change of snd_wnd therefore needs a rebuild.
    tp->pred_flags = htonl(((u32)tp->tcp_header_len << 26) | 0x00100000u | (tp->snd_wnd >> tp->rx_opt.snd_wscale));
}
extern "C" void tcp_fast_path_check(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    // When a condition fails, pred_flags is left as it stands, not cleared. Code that queues out
    // of order or notes urgent data calls tcp_fast_path_off itself.
    if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd &&
        atomic_read(&sk->rmem_charged) < sk->rcvbuf_limit && !tp->urg_data)
        tcp_fast_path_on(tp);
}
EXPORT_KSYM(tcp_fast_path_check);

extern "C" void tcp_quickack_on(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    // Enough quick ACKs for half the window's segments: a window of 14600 and rcv_mss 1460 give 5,
    // held between 2 and 16. A larger remaining count is not lowered.
    u32 quick = tp->rcv_wnd / (2 * max((u32)icsk->ack.rcv_mss, 1u));
    quick = min(max(quick, 2u), 16u);
    if (quick > icsk->ack.quick)
        icsk->ack.quick = (u8)quick;
    icsk->ack.pingpong = 0;
    icsk->ack.ato = TCP_ATO_MIN;
}
EXPORT_KSYM(tcp_quickack_on);

static __always_inline void __tcp_ack_now_or_delay(sock *sk, int ofo_possible, unsigned long now) {
    tcp_sock *tp = tcp_sk(sk);
    // More than one segment since the last ACK calls for an ACK now, unless the window it would
    // offer is smaller than the last one; then the tests below decide.
    if (tp->rcv_nxt - tp->rcv_wup > tcp_csk(sk)->ack.rcv_mss) {
        // The window this tests is the one the ACK then offers.
        u32 offered = __tcp_window_offer(sk);
        if (offered >= tp->rcv_wnd) {
            tcp_ack_now_offered(sk, offered);
            return;
        }
    }
    // With a gap open the ACK goes at once, so that the sender gets the duplicate ACKs and SACK
    // blocks it recovers by.
    if (tcp_in_quickack_mode(sk) || (ofo_possible && !skb_queue_empty(&tp->out_of_order_queue)))
        tcp_ack_now(sk);
    else
        tcp_ack_delay(sk, now);
}

extern "C" void tcp_ack_now_or_delay(sock *sk, int ofo_possible) {
    __tcp_ack_now_or_delay(sk, ofo_possible, jiffies);
}
EXPORT_KSYM(tcp_ack_now_or_delay);

// --- Receive queueing and memory ---------------------------------------

static void tcp_dsack_set(sock *sk, u32 seq, u32 end_seq) {
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->rx_opt.sack_ok || !sysctl_tcp_dsack)
        return;
    // Below rcv_nxt the data had already been taken in order; above it, it was a second copy of
    // something in the out-of-order queue.
    NET_INC_STATS_BH(sock_net(sk),
                     before(seq, tp->rcv_nxt) ? EXT_MIB_TCPDSACKOLDSENT : EXT_MIB_TCPDSACKOFOSENT);
    tp->rx_opt.dsack = 1;
    tp->duplicate_sack[0].start_seq = seq;
    tp->duplicate_sack[0].end_seq = end_seq;
}

extern "C" void tcp_dsack_note(sock *sk, u32 seq, u32 end_seq) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_sack_block *d = &tp->duplicate_sack[0];
    if (!tp->rx_opt.dsack) {
        tcp_dsack_set(sk, seq, end_seq);
        return;
    }
    // There is one block, so a range that touches or overlaps it widens it and a separate one is
    // dropped: 1000-2000 and 2000-2500 become 1000-2500, while 3000-3500 would change nothing.
    if (!after(seq, d->end_seq) && !after(d->start_seq, end_seq)) {
        if (before(seq, d->start_seq))
            d->start_seq = seq;
        if (after(end_seq, d->end_seq))
            d->end_seq = end_seq;
    }
}
EXPORT_KSYM(tcp_dsack_note);

static inline bool tcp_sack_extend(tcp_sack_block *sp, u32 seq, u32 end_seq) {
    // Touching ranges merge too. The comparisons are made with after and before, so they hold
    // across a wrap of the sequence numbers.
    if (after(seq, sp->end_seq) || after(sp->start_seq, end_seq))
        return false;
    if (before(seq, sp->start_seq))
        sp->start_seq = seq;
    if (after(end_seq, sp->end_seq))
        sp->end_seq = end_seq;
    return true;
}

// Later blocks that the first now overlaps fold into it.
static void tcp_sack_maybe_coalesce(tcp_sock *tp) {
    tcp_sack_block *sp = &tp->selective_acks[0];
    int n = tp->rx_opt.num_sacks;
    for (int i = 1; i < n;) {
        if (tcp_sack_extend(sp, tp->selective_acks[i].start_seq, tp->selective_acks[i].end_seq)) {
            n--;
            for (int j = i; j < n; j++)
                tp->selective_acks[j] = tp->selective_acks[j + 1];
            // i stays put after a fold, because the next block has moved into its place.
            continue;
        }
        i++;
    }
    tp->rx_opt.num_sacks = (u8)n;
}

static void tcp_sack_new_ofo_skb(sock *sk, u32 seq, u32 end_seq) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_sack_block *sp = tp->selective_acks;
    int n = tp->rx_opt.num_sacks;
    if (!n) {
        sp[0] = {seq, end_seq};
        tp->rx_opt.num_sacks = 1;
        return;
    }
    for (int i = 0; i < n; i++) {
        if (tcp_sack_extend(&sp[i], seq, end_seq)) {
            // The first SACK block should report the latest arrival, so the widened block moves to
            // the front and those before it shift down. It may now reach others, which are then
            // folded in.
            tcp_sack_block b = sp[i];
            for (; i > 0; i--)
                sp[i] = sp[i - 1];
            sp[0] = b;
            if (n > 1)
                tcp_sack_maybe_coalesce(tp);
            return;
        }
    }
    // A full table loses its last block, the one that has gone longest without an arrival.
    if (n >= TCP_NUM_SACKS)
        n = TCP_NUM_SACKS - 1;
    for (int i = n; i > 0; i--)
        sp[i] = sp[i - 1];
    sp[0] = {seq, end_seq};
    tp->rx_opt.num_sacks = (u8)(n + 1);
}

// Blocks that rcv_nxt now covers go.
static void tcp_sack_remove(tcp_sock *tp) {
    if (skb_queue_empty(&tp->out_of_order_queue)) {
        tp->rx_opt.num_sacks = 0;
        return;
    }
    int n = tp->rx_opt.num_sacks, k = 0;
    for (int i = 0; i < n; i++) {
        // tcp_ofo_queue has run by now, so a block whose start rcv_nxt has reached should be
        // covered whole. One half covered raises the warning and goes too.
        if (!before(tp->rcv_nxt, tp->selective_acks[i].start_seq)) {
            WARN_ON(before(tp->rcv_nxt, tp->selective_acks[i].end_seq));
            continue;
        }
        tp->selective_acks[k++] = tp->selective_acks[i];
    }
    tp->rx_opt.num_sacks = (u8)k;
}

static void tcp_ofo_clear_sacks(tcp_sock *tp) {
    if (tp->rx_opt.sack_ok) {
        tp->rx_opt.dsack = 0;
        tp->rx_opt.num_sacks = 0;
    }
}

// Frees data that SACK may already have reported, so the blocks are cleared with it and the sender
// has to resend. Returning 0 for an empty queue tells tcp_data_memory that another try is
// pointless.
extern "C" int tcp_drop_ofo_queue(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->out_of_order_queue))
        return 0;
    NET_INC_STATS_BH(sock_net(sk), EXT_MIB_OFOPRUNED);
    __skb_queue_purge(&tp->out_of_order_queue);
    tcp_ofo_clear_sacks(tp);
    sk_mem_reclaim(sk);
    return 1;
}
EXPORT_KSYM(tcp_drop_ofo_queue);

static inline void tcp_charge_rcv(sock *sk, skbuff *skb) { skb_set_owner_r(skb, sk); }
// A charge the forward allocation was found to cover: only an accounted
// socket has one, so it pays without the protocol's test.
static inline void tcp_charge_rcv_covered(sock *sk, skbuff *skb, int charge) {
    skb->owner_sock = sk;
    skb->release_hook = sock_rfree;
    sk_charge_raise(&sk->rmem_charged, charge);
    sk->fwd_alloc -= charge;
}

static skbuff *tcp_collapse_one(sock *sk, skbuff *skb, skb_queue *list) {
    // The successor is read before the unlink. Null stands for the end of the list, so callers
    // test for it as well as for their tail.
    skbuff *next = skb->queue_next == (skbuff *)list ? nullptr : skb->queue_next;
    __skb_unlink(skb, list);
    __kfree_skb(skb);
    NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPRCVCOLLAPSED);
    return next;
}

// Copies a run of buffers into fewer, denser ones to cut the memory charged for the same data.
// tail is not touched, and null means the end of the list. A failed allocation stops it midway
// without losing data, because a buffer being copied is freed only after its last byte was taken.
extern "C" void tcp_compact_range(sock *sk, skb_queue *list, skbuff *head, skbuff *tail, u32 start, u32 end) {
    skbuff *skb = head;
    // Skip what is fine as it is; free what lies below start.
    while (skb && skb != tail) {
        tcp_segment_cb *cb = TCP_SKB_CB(skb);
        if (!before(start, cb->end_seq)) {
            skb = tcp_collapse_one(sk, skb, list);
            continue;
        }
        bool fin_syn = tcp_hdr(skb)->flags & (TCPHDR_SYN | TCPHDR_FIN);
        skbuff *next = skb->queue_next == (skbuff *)list ? nullptr : skb->queue_next;
        // Copying starts at the first buffer worth it: one whose charge would buy more window than
        // it holds data, one reaching below start, or one the next does not follow directly. SYN
        // and FIN take a sequence number without a byte, so such buffers are not copied.
        if (!fin_syn && (tcp_win_from_space((int)skb->mem_charge) > (int)skb->len || before(cb->seq, start) ||
                         (next && next != tail && TCP_SKB_CB(next)->seq != cb->end_seq)))
            break;
        start = cb->end_seq;
        skb = next;
    }
    if (!skb || skb == tail || (tcp_hdr(skb)->flags & (TCPHDR_SYN | TCPHDR_FIN)))
        return;
    while (before(start, end)) {
        int header = (int)skb_headroom(skb);
        // Headroom and data share at most TCP_COLLAPSE_DATA bytes: 200 bytes of headroom leave
        // 3480 for data.
        int copy = TCP_COLLAPSE_DATA - header;
        if (copy < 0)
            return;
        if (end - start < (u32)copy)
            copy = (int)(end - start);
        skbuff *nskb = alloc_skb((unsigned)(copy + header), GFP_ATOMIC);
        if (!nskb)
            return;
        skb_reserve(nskb, header);
        // The headroom is copied and the header pointers are rebased, because tcp_hdr of the new
        // buffer is still read later, for its flags.
        memcpy(nskb->head, skb->head, (size_t)header);
        nskb->l3_header = nskb->head + (skb->l3_header - skb->head);
        nskb->l4_header = nskb->head + (skb->l4_header - skb->head);
        memcpy(nskb->control_block, skb->control_block, sizeof(skb->control_block));
        TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
        __skb_queue_before(list, skb, nskb);
        tcp_charge_rcv(sk, nskb);
        while (copy > 0) {
            // offset skips what was already copied or repeats earlier data: with start at 1500 and
            // a buffer of 1000-2000, offset and size are both 500.
            int offset = (int)(start - TCP_SKB_CB(skb)->seq);
            int size = (int)(TCP_SKB_CB(skb)->end_seq - start);
            BUG_ON(offset < 0);
            if (size > 0) {
                size = min(copy, size);
                if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned)size), size))
                    BUG();
                TCP_SKB_CB(nskb)->end_seq += (u32)size;
                copy -= size;
                start += (u32)size;
            }
            if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
                skb = tcp_collapse_one(sk, skb, list);
                if (!skb || skb == tail || (tcp_hdr(skb)->flags & (TCPHDR_SYN | TCPHDR_FIN)))
                    return;
            }
        }
    }
}
EXPORT_KSYM(tcp_compact_range);

// Compacts the out-of-order queue one run of contiguous data at a time.
static void tcp_compact_ofo_queue(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    skb_queue *q = &tp->out_of_order_queue;
    skbuff *head = skb_peek(q);
    if (!head)
        return;
    u32 start = TCP_SKB_CB(head)->seq, end = TCP_SKB_CB(head)->end_seq;
    skbuff *skb = head;
    for (;;) {
        skb = skb->queue_next;
        bool last = skb == (skbuff *)q;
        // A run ends at a hole or at the end of the queue; compacting across a hole would ask for
        // bytes that are not there. skb is passed as the tail, which the call leaves alone, so the
        // next run can start from it.
        if (last || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
            tcp_compact_range(sk, q, head, last ? nullptr : skb, start, end);
            if (last)
                return;
            head = skb;
            start = TCP_SKB_CB(skb)->seq;
            end = TCP_SKB_CB(skb)->end_seq;
        } else {
            if (before(TCP_SKB_CB(skb)->seq, start))
                start = TCP_SKB_CB(skb)->seq;
            if (after(TCP_SKB_CB(skb)->end_seq, end))
                end = TCP_SKB_CB(skb)->end_seq;
        }
    }
}

static void tcp_clamp_window(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    // Quick ACKs stop in any case. An unlocked limit may rise to what is already charged while
    // TCP's memory is below its low mark; if the charge still exceeds the limit, the window
    // threshold falls to two segments.
    tcp_csk(sk)->ack.quick = 0;
    if (sk->rcvbuf_limit < sysctl_tcp_rmem[2] && !(sk->user_locks & SOCK_RCVBUF_LOCK) && !tcp_memory_pressure &&
        atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0])
        sk->rcvbuf_limit = min(atomic_read(&sk->rmem_charged), sysctl_tcp_rmem[2]);
    if (atomic_read(&sk->rmem_charged) > sk->rcvbuf_limit)
        tp->rcv_ssthresh = min(tp->window_clamp, 2u * tp->advmss);
}

// Brings the charge under the limit by steps of rising cost: adjust limit or window, compact both
// queues, then give up the out-of-order data. 0 means the socket is within its limit, not that a
// new buffer is covered; -1 makes tcp_data_memory refuse the segment.
extern "C" int tcp_reclaim_rcv_memory(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    net_namespace *net = sock_net(sk);
    if (sock_flag(sk, SOCK_DBG))
        printk(KERN_DEBUG "prune_queue: c=%x\n", tp->copied_seq);
    NET_INC_STATS_BH(net, EXT_MIB_PRUNECALLED);
    if (atomic_read(&sk->rmem_charged) >= sk->rcvbuf_limit)
        tcp_clamp_window(sk);
    else if (tcp_memory_pressure)
        tp->rcv_ssthresh = min(tp->rcv_ssthresh, 4u * tp->advmss);
    tcp_compact_ofo_queue(sk);
    if (!skb_queue_empty(&sk->rx_queue))
        tcp_compact_range(sk, &sk->rx_queue, skb_peek(&sk->rx_queue), nullptr, tp->copied_seq, tp->rcv_nxt);
    sk_mem_reclaim(sk);
    if (atomic_read(&sk->rmem_charged) <= sk->rcvbuf_limit)
        return 0;
    tcp_drop_ofo_queue(sk);
    if (atomic_read(&sk->rmem_charged) <= sk->rcvbuf_limit)
        return 0;
    NET_INC_STATS_BH(net, EXT_MIB_RCVPRUNED);
    tcp_fast_path_off(tp);
    return -1;
}
EXPORT_KSYM(tcp_reclaim_rcv_memory);

// Room for the buffer: pruning, then the out-of-order queue, may make it.
static bool tcp_data_memory(sock *sk, skbuff *skb) {
    if (atomic_read(&sk->rmem_charged) > sk->rcvbuf_limit || !tcp_rmem_schedule(sk, skb)) {
        if (tcp_reclaim_rcv_memory(sk) < 0)
            return false;
        // The socket can be within its limit and still lack accounted memory for this buffer; the
        // out-of-order queue is the last source of it.
        if (!tcp_rmem_schedule(sk, skb)) {
            if (!tcp_drop_ofo_queue(sk) || !tcp_rmem_schedule(sk, skb))
                return false;
        }
    }
    return true;
}

// Receiver RTT without timestamps: one window's worth of data per sample.
static __always_inline void tcp_rcv_rtt_measure(tcp_sock *tp, u32 now) {
    if (tp->rcv_rtt_est.time) {
        // A sample lasts until rcv_nxt reaches the window edge seen at its start, which takes at
        // least a round trip, since the sender needs an ACK to go further. It can be too long but
        // hardly too short, so the smallest is kept, times 8: 12 ticks are stored as 96.
        if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
            return;
        u32 sample = now - tp->rcv_rtt_est.time;
        if (!sample)
            sample = 1;
        if (!tp->rcv_rtt_est.rtt || sample * 8 < tp->rcv_rtt_est.rtt)
            tp->rcv_rtt_est.rtt = sample * 8;
    }
    tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
    tp->rcv_rtt_est.time = now;
}

static __always_inline void tcp_rcv_rtt_measure_ts(sock *sk, const skbuff *skb, u32 now) {
    tcp_sock *tp = tcp_sk(sk);
    if (!tp->rx_opt.rcv_tsecr ||
        TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq < tcp_csk(sk)->ack.rcv_mss)
        return;
    u32 sample = now - tp->rx_opt.rcv_tsecr;
    if (!sample)
        sample = 1;
    // A moving average of weight one eighth, kept times 8: 10 ticks are stored as 80, and a sample
    // of 18 makes that 80 + 18 - 10 = 88, or 11 ticks.
    if (!tp->rcv_rtt_est.rtt)
        tp->rcv_rtt_est.rtt = sample * 8;
    else
        tp->rcv_rtt_est.rtt += sample - (tp->rcv_rtt_est.rtt >> 3);
}
static void tcp_rcv_rtt_measure_ts(sock *sk, const skbuff *skb) { tcp_rcv_rtt_measure_ts(sk, skb, tcp_time_stamp()); }

// Memory one full segment of advmss takes in the receive buffer.
static int tcp_segment_rmem(const tcp_sock *tp) {
    int rcvmem = tp->advmss + TCP_SEG_OVERHEAD;
    while (tcp_win_from_space(rcvmem) < tp->advmss)
        rcvmem += 128;
    return rcvmem;
}

extern "C" void tcp_autotune_rcvbuf(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_time_stamp();
    if (tp->rcvq_space.time) {
        // Measures at most once a round trip and not before an estimate exists. rtt is kept times
        // 8, hence the shift.
        if ((s32)(now - tp->rcvq_space.time) < (s32)(tp->rcv_rtt_est.rtt >> 3) || !tp->rcv_rtt_est.rtt)
            return;
        // Twice what the reader took, so a sender that doubles its window is not held back: 29200
        // bytes read ask for 58400, which at advmss 1460 is buffer for 40 segments. The figure
        // does not fall again.
        int space = max(tp->rcvq_space.space, (int)(2 * (tp->copied_seq - tp->rcvq_space.seq)));
        if (space != tp->rcvq_space.space) {
            tp->rcvq_space.space = space;
            if (sysctl_tcp_moderate_rcvbuf && !(sk->user_locks & SOCK_RCVBUF_LOCK)) {
                int segs = max(space / (int)max(tp->advmss, (u16)1), 1);
                int rcvbuf = min(segs * tcp_segment_rmem(tp), sysctl_tcp_rmem[2]);
                if (rcvbuf > sk->rcvbuf_limit) {
                    sk->rcvbuf_limit = rcvbuf;
                    // The window may grow to the data the buffer was sized for, not to the buffer
                    // itself, part of which goes to overhead.
                    tp->window_clamp = (u32)space;
                }
            }
        }
    }
    tp->rcvq_space.seq = tp->copied_seq;
    tp->rcvq_space.time = now;
}
EXPORT_KSYM(tcp_autotune_rcvbuf);

extern "C" void tcp_size_buffers_at_open(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    int rcvmem = tcp_segment_rmem(tp);
    // The receive buffer is raised to the cost of four segments and the send buffer to that of
    // three, within the sysctl maxima. A size the user fixed is kept.
    if (!(sk->user_locks & SOCK_RCVBUF_LOCK) && sk->rcvbuf_limit < 4 * rcvmem)
        sk->rcvbuf_limit = min(4 * rcvmem, sysctl_tcp_rmem[2]);
    int sndmem = 3 * (tp->rx_opt.mss_clamp + TCP_SEG_OVERHEAD);
    if (!(sk->user_locks & SOCK_SNDBUF_LOCK) && sk->sndbuf_limit < sndmem)
        sk->sndbuf_limit = min(sndmem, sysctl_tcp_wmem[2]);
    tp->rcvq_space.space = (int)tp->rcv_wnd;
    u32 maxwin = (u32)tcp_full_space(sk);
    u32 advmss = tp->advmss;
    if (tp->window_clamp >= maxwin) {
        tp->window_clamp = maxwin;
        if (sysctl_tcp_app_win && maxwin > 4 * advmss)
            tp->window_clamp = max(maxwin - (maxwin >> sysctl_tcp_app_win), 4 * advmss);
    }
    // Keeps one segment free below the full window: with maxwin 65536, advmss 1460 and nothing
    // held back before, the clamp becomes 64076. It is not cut under two segments.
    if (sysctl_tcp_app_win && tp->window_clamp > 2 * advmss && tp->window_clamp + advmss > maxwin)
        tp->window_clamp = max(2 * advmss, maxwin - advmss);
    tp->rcv_ssthresh = min(tp->rcv_ssthresh, tp->window_clamp);
    tp->snd_cwnd_stamp = tcp_time_stamp();
}
EXPORT_KSYM(tcp_size_buffers_at_open);

// Window growth as data arrives: full segments double it, small ones
// (a sender with a small MSS) grow it by the peer's segment size.
static void tcp_grow_window(sock *sk, const skbuff *skb) {
    tcp_sock *tp = tcp_sk(sk);
    if (tp->rcv_ssthresh >= tp->window_clamp ||
        (int)tp->rcv_ssthresh >= tcp_space(sk) || tcp_memory_pressure)
        return;
    int incr = 0;
    if (tcp_win_from_space((int)skb->mem_charge) <= (int)skb->len) {
        incr = 2 * tp->advmss;
    } else {
        int truesize = tcp_win_from_space((int)skb->mem_charge) / 2;
        int window = tcp_win_from_space(sysctl_tcp_rmem[2]) / 2;
        // The smaller the threshold still is, the worse a ratio of data to overhead is accepted.
        // With truesize 2048 and 300 bytes of data it takes three halvings to reach 256, so the
        // threshold must be at most an eighth of the starting window.
        while ((int)tp->rcv_ssthresh <= window) {
            if (truesize <= (int)skb->len) {
                incr = 2 * tcp_csk(sk)->ack.rcv_mss;
                break;
            }
            truesize >>= 1;
            window >>= 1;
        }
    }
    if (incr) {
        tp->rcv_ssthresh = min(tp->rcv_ssthresh + (u32)incr, tp->window_clamp);
        // Leaves at least one quick ACK, so that the sender soon hears of the larger window.
        tcp_csk(sk)->ack.quick |= 1;
    }
}

static void tcp_measure_rcv_mss(sock *sk, const skbuff *skb) {
    inet_csk *icsk = tcp_csk(sk);
    u32 len = skb_shinfo(skb)->seg_size ? skb_shinfo(skb)->seg_size : skb->len;
    // A size at or above the estimate is taken at once. A smaller one must come twice in a row
    // before it lowers the estimate, so a single short tail does not.
    if (likely(len >= icsk->ack.rcv_mss)) {
        icsk->ack.last_seg_size = 0;
        icsk->ack.rcv_mss = (u16)len;
        return;
    }
    u32 lss = icsk->ack.last_seg_size;
    icsk->ack.last_seg_size = 0;
    // len now includes the TCP header, which is why the bounds add sizeof(tcphdr). A segment
    // without PSH or FIN was probably not cut short by the end of the sender's data, so a lower
    // bound applies to it.
    len += (u32)(skb->data - skb_transport_header(skb));
    if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
        (len >= 88 + sizeof(tcphdr) &&
         !(tcp_hdr(skb)->flags & (TCPHDR_FIN | TCPHDR_SYN | TCPHDR_URG | TCPHDR_PSH)))) {
        len -= tcp_sk(sk)->tcp_header_len;
        icsk->ack.last_seg_size = (u16)len;
        if (len == lss) {
            icsk->ack.rcv_mss = (u16)len;
            return;
        }
    }
    if (icsk->ack.pending & ICSK_ACK_PUSHED)
        icsk->ack.pending |= ICSK_ACK_PUSHED2;
    icsk->ack.pending |= ICSK_ACK_PUSHED;
}

static void tcp_ecn_check_ce(tcp_sock *tp, const skbuff *skb, sock *sk) {
    if (!(tp->ecn_flags & TCP_ECN_OK))
        return;
    // The low two bits are the ECN field. 3 marks congestion on the way and is remembered until
    // the peer's CWR; 0 on an ECN connection points to a retransmission, so ACKs go out quickly.
    u8 ecn = TCP_SKB_CB(skb)->flags & 3;
    if (ecn == 3)
        tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
    else if (!ecn)
        tcp_quickack_on(sk);
}

// The delayed-ACK timeout after an arrival m after the last one: halved
// toward the gap, at most the RTO. False, unchanged, where the gap is as
// long as the timeout or longer.
static __always_inline bool tcp_ato_adapt(inet_csk *icsk, int m) {
    u32 ato = icsk->ack.ato;
    // Short gaps draw the timeout toward TCP_ATO_MIN. In the middle branch an ato of 40 and a gap
    // of 30 give 20 + 30 = 50, so the result can exceed the old value, and the RTO caps it.
    if (m <= TCP_ATO_MIN / 2) {
        icsk->ack.ato = (ato >> 1) + TCP_ATO_MIN / 2;
    } else if (m < (int)ato) {
        ato = (ato >> 1) + (u32)m;
        icsk->ack.ato = ato > icsk->rto ? icsk->rto : ato;
    } else {
        return false;
    }
    return true;
}

static __always_inline void __tcp_on_data_arrival(sock *sk, skbuff *skb, u32 now) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tcp_schedule_ack(sk);
    tcp_measure_rcv_mss(sk, skb);
    tcp_rcv_rtt_measure(tp, now);
    // No data has arrived before: begin with quick ACKs, since the sender's slow start grows by
    // them.
    if (!icsk->ack.ato) {
        tcp_quickack_on(sk);
        icsk->ack.ato = TCP_ATO_MIN;
    } else {
        int m = (int)(now - icsk->ack.lrcvtime);
        // After a pause longer than the RTO the sender has probably fallen back to slow start, so
        // quick ACKs begin again and memory reserved ahead is given back.
        if (!tcp_ato_adapt(icsk, m) && m > (int)icsk->rto) {
            tcp_quickack_on(sk);
            sk_mem_reclaim(sk);
        }
    }
    icsk->ack.lrcvtime = now;
    tcp_ecn_check_ce(tp, skb, sk);
    if (skb->len >= 128)
        tcp_grow_window(sk, skb);
}

extern "C" void tcp_on_data_arrival(sock *sk, skbuff *skb) { __tcp_on_data_arrival(sk, skb, tcp_time_stamp()); }
EXPORT_KSYM(tcp_on_data_arrival);

// Copies in-order payload straight to the reader waiting in receive; the
// bottom halves run meanwhile when they were held off. csum: the sum is
// checked with the copy unless the buffer's was verified. The two tests
// are made where they are used, from a saved register and from the
// buffer, not kept in condition fields the call would make the frame save.
static __always_inline int tcp_copy_to_reader(sock *sk, skbuff *skb, int hlen, int chunk, bool csum) {
    tcp_sock *tp = tcp_sk(sk);
    // Saved first, because local_bh_enable changes what softirq_count returns, and the same answer
    // must decide both calls or the counts would not balance.
    unsigned long bh = softirq_count();
    if (bh)
        local_bh_enable();
    int err;
    if (csum && !tcp_csum_unnecessary(skb))
        err = skb_copy_and_csum_datagram_iovec(skb, hlen, (iovec *)tp->ucopy.iov);
    else
        err = tcp_copy_to_iovec(skb, hlen, (iovec *)tp->ucopy.iov, chunk);
    asm("" : "+r"(bh));
    if (bh)
        local_bh_disable();
    // After a failed copy copied_seq and ucopy.len stay as they were, and the callers go on to
    // queue the segment.
    if (err)
        return err;
    tp->ucopy.len -= (u32)chunk;
    tp->copied_seq += (u32)chunk;
    tcp_autotune_after_copy(sk);
    return 0;
}

static inline bool tcp_reader_waits(const sock *sk) {
    const tcp_sock *tp = tcp_sk(sk);
    // The reader must be this very task, with the socket owned and room left. copied_seq equal to
    // rcv_nxt means nothing unread lies ahead, which keeps the bytes in order.
    return tp->ucopy.task == (void *)current && tp->copied_seq == tp->rcv_nxt && tp->ucopy.len &&
           tcp_owned(sk);
}

// Moves what the in-order data now reaches from the out-of-order queue.
static void tcp_ofo_queue(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    // Bounds what is reported as duplicate. With rcv_nxt at 3000 and a queued 2000-4000, 2000-3000
    // is reported and the buffer still goes to the receive queue for its new part.
    u32 dsack_high = tp->rcv_nxt;
    skbuff *skb;
    while ((skb = skb_peek(&tp->out_of_order_queue))) {
        tcp_segment_cb *cb = TCP_SKB_CB(skb);
        if (after(cb->seq, tp->rcv_nxt))
            break;
        if (before(cb->seq, dsack_high)) {
            u32 dsack = dsack_high;
            if (before(cb->end_seq, dsack_high))
                dsack_high = cb->end_seq;
            tcp_dsack_note(sk, cb->seq, dsack);
        }
        __skb_unlink(skb, &tp->out_of_order_queue);
        if (!after(cb->end_seq, tp->rcv_nxt)) {
            if (sock_flag(sk, SOCK_DBG))
                printk(KERN_DEBUG "ofo packet was already received \n");
            __kfree_skb(skb);
            continue;
        }
        if (sock_flag(sk, SOCK_DBG))
            printk(KERN_DEBUG "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
        __skb_queue_tail(&sk->rx_queue, skb);
        tp->rcv_nxt = cb->end_seq;
        // tcp_fin purges the out-of-order queue, so after a FIN the next peek ends the loop.
        if (tcp_hdr(skb)->flags & TCPHDR_FIN)
            tcp_fin(skb, sk, tcp_hdr(skb));
    }
}

// Out-of-order data: into the sorted queue, with its SACK block.
static void tcp_data_queue_ofo(sock *sk, skbuff *skb) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    // Copied up front, because the SACK block is still built from them after skb was freed as a
    // duplicate.
    u32 seq = cb->seq, end_seq = cb->end_seq;
    skb_queue *q = &tp->out_of_order_queue;
    tcp_ecn_check_ce(tp, skb, sk);
    if (!tcp_data_memory(sk, skb)) {
        __kfree_skb(skb);
        return;
    }
    // While a hole is open, the segment that fills it must take the full path, which drains this
    // queue; the predicted path does not look here.
    tcp_fast_path_off(tp);
    tcp_schedule_ack(sk);
    if (sock_flag(sk, SOCK_DBG))
        printk(KERN_DEBUG "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);
    tcp_charge_rcv(sk, skb);

    if (skb_queue_empty(q)) {
        if (tp->rx_opt.sack_ok) {
            tp->rx_opt.num_sacks = 1;
            tp->selective_acks[0] = {seq, end_seq};
        }
        __skb_queue_head(q, skb);
        return;
    }
    skbuff *last = skb_peek_tail(q);
    // The usual case after one loss: data keeps arriving in sequence behind the hole. It is
    // appended, and the first SACK block is stretched if it ends here.
    if (seq == TCP_SKB_CB(last)->end_seq) {
        __skb_queue_after(q, last, skb);
        if (!tp->rx_opt.num_sacks || tp->selective_acks[0].end_seq != seq)
            goto add_sack;
        tp->selective_acks[0].end_seq = end_seq;
        return;
    }
    {
        // The last queued buffer that starts no later than this one.
        skbuff *prev = last;
        // Searched from the tail, as arrivals tend to be the newest data. If the walk runs off the
        // front, prev is the list head itself, and inserting after that puts skb first.
        while (prev != (skbuff *)q && after(TCP_SKB_CB(prev)->seq, seq))
            prev = prev->queue_prev;
        if (prev != (skbuff *)q && before(seq, TCP_SKB_CB(prev)->end_seq)) {
            // With 1000-3000 queued, 1500-2500 is dropped as a duplicate; 2500-4000 goes behind it
            // with 2500-3000 reported; 1000-4000 goes in front, so that the loop below frees the
            // covered buffer.
            if (!after(end_seq, TCP_SKB_CB(prev)->end_seq)) {
                __kfree_skb(skb);
                tcp_dsack_set(sk, seq, end_seq);
                goto add_sack;
            }
            if (after(seq, TCP_SKB_CB(prev)->seq)) {
                tcp_dsack_set(sk, seq, TCP_SKB_CB(prev)->end_seq);
            } else {
                prev = prev->queue_prev;
            }
        }
        __skb_queue_after(q, prev, skb);
        // Buffers the new one covers go.
        skbuff *next;
        while ((next = skb->queue_next) != (skbuff *)q) {
            tcp_segment_cb *ncb = TCP_SKB_CB(next);
            if (!after(end_seq, ncb->seq))
                break;
            // The next buffer reaches further than this one: the overlap is reported and both stay
            // queued.
            if (before(end_seq, ncb->end_seq)) {
                tcp_dsack_note(sk, ncb->seq, end_seq);
                break;
            }
            __skb_unlink(next, q);
            tcp_dsack_note(sk, ncb->seq, ncb->end_seq);
            __kfree_skb(next);
        }
    }
add_sack:
    if (tp->rx_opt.sack_ok)
        tcp_sack_new_ofo_skb(sk, seq, end_seq);
}

// Queues in-order data; true when the buffer went straight to the reader.
static bool tcp_data_queue_inorder(sock *sk, skbuff *skb, bool to_reader, bool *queued) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    bool eaten = false;
    *queued = false;
    if (to_reader && tcp_reader_waits(sk) && !tp->urg_data) {
        int chunk = (int)min(skb->len, tp->ucopy.len);
        if (!tcp_copy_to_reader(sk, skb, 0, chunk, false))
            eaten = chunk == (int)skb->len && !(tcp_hdr(skb)->flags & TCPHDR_FIN);
    }
    if (!eaten) {
        if (!tcp_data_memory(sk, skb))
            return false;
        tcp_charge_rcv(sk, skb);
        __skb_queue_tail(&sk->rx_queue, skb);
        *queued = true;
    }
    // Moved on before the arrival's bookkeeping and tcp_fin: the round-trip measurement compares
    // it, and an ACK sent from tcp_fin must cover the FIN.
    tp->rcv_nxt = cb->end_seq;
    if (skb->len)
        tcp_on_data_arrival(sk, skb);
    if (tcp_hdr(skb)->flags & TCPHDR_FIN)
        tcp_fin(skb, sk, tcp_hdr(skb));
    // This segment may have filled the hole. Once the queue is empty, pingpong is cleared, so that
    // remaining quick ACKs can tell the sender at once.
    if (!skb_queue_empty(&tp->out_of_order_queue)) {
        tcp_ofo_queue(sk);
        if (skb_queue_empty(&tp->out_of_order_queue))
            tcp_csk(sk)->ack.pingpong = 0;
    }
    if (tp->rx_opt.num_sacks)
        tcp_sack_remove(tp);
    tcp_fast_path_check(sk);
    return eaten;
}

extern "C" void tcp_queue_segment_data(sock *sk, skbuff *skb) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (cb->seq == cb->end_seq)
        goto drop;
    {
        const tcphdr *th = tcp_hdr(skb);
        __skb_pull(skb, tcp_hdr_bytes(th));
        // The peer has reduced its window, so the congestion echo stops. tcp_ecn_check_ce runs
        // later and may set it anew for this same segment.
        if (th->flags & TCPHDR_CWR)
            tp->ecn_flags &= (u8)~TCP_ECN_DEMAND_CWR;
        // A D-SACK range belongs to the segment that caused it, so the old one goes before this
        // segment can set its own.
        tp->rx_opt.dsack = 0;
    }
    bool to_reader;
    if (cb->seq == tp->rcv_nxt) {
        if (!tcp_receive_window(tp))
            goto out_of_window;
        to_reader = true;
    queue:
        bool queued;
        bool eaten = tcp_data_queue_inorder(sk, skb, to_reader, &queued);
        if (eaten)
            __kfree_skb(skb);
        else if (!queued)
            goto drop;
        else if (!sock_flag(sk, SOCK_DEAD))
            sk_data_ready(sk, 0);
        return;
    }
    // Received in full before. The cause may be a lost ACK, so the range is reported and an ACK is
    // scheduled in quick mode.
    if (!after(cb->end_seq, tp->rcv_nxt)) {
        NET_INC_STATS_BH(sock_net(sk), EXT_MIB_DELAYEDACKLOST);
        tcp_dsack_set(sk, cb->seq, cb->end_seq);
        goto out_of_window;
    }
    if (!before(cb->seq, tp->rcv_nxt + tcp_receive_window(tp)))
        goto out_of_window;
    tcp_quickack_on(sk);
    if (before(cb->seq, tp->rcv_nxt)) {
        if (sock_flag(sk, SOCK_DBG))
            printk(KERN_DEBUG "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
        // Noted before the window test, so the duplicate part is reported even if the rest is
        // refused. With rcv_nxt at 2000, a segment 1500-2500 reports 1500-2000.
        tcp_dsack_set(sk, cb->seq, tp->rcv_nxt);
        if (!tcp_receive_window(tp))
            goto out_of_window;
        // A direct copy would start at the buffer's first byte, which is old data, so this segment
        // goes through the receive queue.
        to_reader = false;
        goto queue;
    }
    tcp_data_queue_ofo(sk, skb);
    return;
out_of_window:
    // Refused data still gets an ACK, which answers a window probe and tells a sender with an
    // outdated view where the window is.
    tcp_quickack_on(sk);
    tcp_schedule_ack(sk);
drop:
    __kfree_skb(skb);
}
EXPORT_KSYM(tcp_queue_segment_data);

// --- ACK processing and the round-trip estimate -------------------------

static u32 tcp_rto_floor(const sock *sk) {
    const dst *d = sk->route_cache;
    // The route's minimum counts only if its bit, number 13, is set in the lock metric.
    if (d && (dst_metric(d, RTAX_LOCK) & (1u << RTAX_RTO_MIN)))
        return dst_metric(d, RTAX_RTO_MIN);
    return TCP_RTO_MIN;
}

extern "C" void tcp_rtt_sample(sock *sk, u32 m) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    u32 floor = tcp_rto_floor(sk);
    if (!m)
        m = 1;
    // srtt is kept times 8 and mdev times 4: a first sample of 100 gives 800 and 200, and with a
    // floor of 200 the RTO comes to 100 + 200 = 300 before bounding.
    if (!tp->srtt) {
        tp->srtt = m << 3;
        tp->mdev = m << 1;
        tp->mdev_max = tp->rttvar = max(tp->mdev, floor);
        tp->rtt_seq = tp->snd_nxt;
    } else {
        // srtt moves by an eighth of the error and mdev by a quarter: after that first sample, 140
        // has an error of 40 and gives srtt 840 and mdev 200 + 40 - 50 = 190.
        s32 err = (s32)m - (s32)(tp->srtt >> 3);
        tp->srtt += (u32)err;
        // A faster round trip should not inflate the deviation as a slower one does, so its rise
        // is cut to an eighth: from srtt 800 and mdev 200, a sample of 20 has error -80, and 80 -
        // 50 = 30 becomes 3.
        if (err < 0) {
            err = -err - (s32)(tp->mdev >> 2);
            if (err > 0)
                err >>= 3;
        } else {
            err -= (s32)(tp->mdev >> 2);
        }
        tp->mdev += (u32)err;
        if (tp->mdev > tp->mdev_max) {
            tp->mdev_max = tp->mdev;
            if (tp->mdev_max > tp->rttvar)
                tp->rttvar = tp->mdev_max;
        }
        // Once per window of data. rttvar jumps up at once but sinks by a quarter of the distance
        // to the window's largest deviation, and the search for that starts again at the floor.
        if (after(tp->snd_una, tp->rtt_seq)) {
            if (tp->mdev_max < tp->rttvar)
                tp->rttvar -= (tp->rttvar - tp->mdev_max) >> 2;
            tp->rtt_seq = tp->snd_nxt;
            tp->mdev_max = floor;
        }
    }
    icsk->rto = tcp_bound_rto((tp->srtt >> 3) + tp->rttvar);
    icsk->backoff = 0;
}
EXPORT_KSYM(tcp_rtt_sample);

// The send window from the ACK's window field.
static int tcp_window_from_ack(sock *sk, const skbuff *skb, u32 ack, u32 ack_seq) {
    tcp_sock *tp = tcp_sk(sk);
    const tcphdr *th = tcp_hdr(skb);
    int flag = 0;
    u32 nwin = ntohs(th->window);
    if (!(th->flags & TCPHDR_SYN))
        nwin <<= tp->rx_opt.snd_wscale;
    // A late segment can carry an outdated window. It is taken if the ACK or the sequence number
    // is newer, or, with neither newer, if the same sequence number brings a larger window.
    if (after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd)) {
        flag |= TCP_ACK_WIN_UPDATE;
        tp->snd_wl1 = ack_seq;
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            // pred_flags holds the old window, so it is dropped, and rebuilt if the conditions
            // still allow prediction.
            tcp_fast_path_off(tp);
            tcp_fast_path_check(sk);
            if (nwin > tp->max_window) {
                tp->max_window = nwin;
                tcp_sync_mss(sk, tcp_csk(sk)->pmtu_cookie);
            }
        }
    }
    // Moves only after the tests above, which compare with its old value.
    tp->snd_una = ack;
    return flag;
}

// The clean's work after its walk, packets_out lowered by the pkts_acked
// it took.
template <bool RTT_STAMP>
static __always_inline int tcp_clean_acked_finish(sock *sk, int prior_fackets, u32 prior_snd_una, u32 now,
                                                  int flag, u32 pkts_acked, u32 reord, u32 prior_sacked,
                                                  s32 seq_rtt, s32 ca_seq_rtt, ktime last_ackt) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    // snd_up is carried along with snd_una; left behind, it would seem to lie ahead once the
    // sequence numbers wrap.
    if (!after(tp->snd_up, tp->snd_una) && !before(tp->snd_up, prior_snd_una))
        tp->snd_up = tp->snd_una;

    if (flag & TCP_ACK_ACKED) {
        const tcp_cong_ops *ca_ops = icsk->ca_ops;
        // The whole MTU probe got through. The window counts segments, so it is scaled to keep its
        // bytes about the same: 10 segments at MTU 1500 become 5 after a probe of 3000.
        if (icsk->mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una)) {
            tp->prior_ssthresh = tcp_current_ssthresh(sk);
            tp->snd_cwnd = tp->snd_cwnd * (u32)tcp_mtu_for_mss(sk, (int)tp->mss_cache) / (u32)icsk->mtup.probe_size;
            tp->snd_cwnd_cnt = 0;
            tp->snd_cwnd_stamp = now;
            tp->snd_ssthresh = tcp_current_ssthresh(sk);
            icsk->mtup.search_low = icsk->mtup.probe_size;
            icsk->mtup.probe_size = 0;
            tcp_sync_mss(sk, icsk->pmtu_cookie);
        }
        // An echoed timestamp tells which transmission was answered, so it serves after a
        // retransmission too. Without one, a sample that covers a retransmitted segment is not
        // used, as either copy may have been answered.
        if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
            tcp_rtt_sample(sk, now - tp->rx_opt.rcv_tsecr);
        else if (seq_rtt >= 0 && !(flag & TCP_ACK_RETRANS_ACKED))
            tcp_rtt_sample(sk, (u32)seq_rtt);
        if (tp->packets_out) {
            tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, icsk->rto);
        } else {
            tcp_xmit_timer_clear(sk, ICSK_TIME_RETRANS);
        }
        if (!tp->rx_opt.sack_ok) {
            // Without SACK, sacked_out counts duplicate ACKs. One packet acknowledged now filled
            // the hole and the others had caused duplicates: 4 packets take away 3, stopping at
            // zero.
            u32 dup = pkts_acked - 1;
            tp->sacked_out = tp->sacked_out > dup ? tp->sacked_out - dup : 0;
            tcp_reno_reorder_check(sk, (int)pkts_acked);
        } else {
            // reord is the position of the lowest covered segment that was neither retransmitted
            // nor SACKed. Below the old forward edge, that segment was late, not lost, so the
            // reordering estimate is updated.
            if (reord < (u32)prior_fackets)
                tcp_reorder_update(sk, (int)(tp->fackets_out - reord), 0);
            u32 delta = (tp->rx_opt.sack_ok & 2) ? pkts_acked : prior_sacked - tp->sacked_out;
            tp->lost_cnt_hint -= (int)min((u32)max(tp->lost_cnt_hint, 0), delta);
        }
        tp->fackets_out -= min(pkts_acked, tp->fackets_out);
        if (ca_ops->pkts_acked) {
            // -1 tells the algorithm that there is no usable time; the packet count goes to it all
            // the same.
            s32 rtt_us = -1;
            if (!(flag & TCP_ACK_RETRANS_ACKED)) {
                if (RTT_STAMP && last_ackt.tv64)
                    rtt_us = (s32)(ktime_to_ns(ktime_sub(ktime_get_real(), last_ackt)) / 1000);
                else if (ca_seq_rtt > 0)
                    rtt_us = (s32)jiffies_to_usecs_inline((u32)ca_seq_rtt);
            }
            ca_ops->pkts_acked(sk, pkts_acked, rtt_us);
        }
    }
    // With nothing outstanding these counts should be zero. A remainder is logged and cleared, so
    // that it cannot distort later in-flight sums.
    if (!tp->packets_out && tp->rx_opt.sack_ok) {
        if (tp->lost_out) {
            printk(KERN_DEBUG "Leak l=%u %d\n", tp->lost_out, icsk->ca_state);
            tp->lost_out = 0;
        }
        if (tp->sacked_out) {
            printk(KERN_DEBUG "Leak s=%u %d\n", tp->sacked_out, icsk->ca_state);
            tp->sacked_out = 0;
        }
        if (tp->retrans_out) {
            printk(KERN_DEBUG "Leak r=%u %d\n", tp->retrans_out, icsk->ca_state);
            tp->retrans_out = 0;
        }
    }
    return flag;
}

// Frees what the ACK covers from the send queue, sampling the RTT.
// RTT_STAMP: the congestion module asks for the last segment's stamp.
template <bool RTT_STAMP>
static __always_inline int tcp_clean_acked_body(sock *sk, int prior_fackets, u32 prior_snd_una) {
    tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_time_stamp();
    int flag = 0, fully_acked = 1;
    bool freed = false;
    u32 pkts_acked = 0, freed_charge = 0, reord = tp->packets_out, prior_sacked = tp->sacked_out;
    s32 seq_rtt = -1, ca_seq_rtt = -1;
    ktime last_ackt{};
    skbuff *skb = tcp_write_queue_head(sk);
    // The usual ACK ends inside the head, a sent multi-packet segment with
    // no tags: its front is trimmed and nothing freed, without the walk.
    if (skb && skb != tcp_send_head(sk)) {
        tcp_segment_cb *scb = TCP_SKB_CB(skb);
        u32 packets = (u32)tcp_skb_pcount(skb);
        if (after(scb->end_seq, tp->snd_una) && packets > 1 && after(tp->snd_una, scb->seq) && !scb->sacked &&
            !(scb->flags & TCPHDR_SYN)) {
            // The trim may fail, or the ACK may end inside the first packet; flag 0 then skips the
            // accounting. Otherwise, with 4 of 10 packets acknowledged, packets_out falls by 4 and
            // reord is 0, as the walk would find for its first segment.
            if (tcp_segment_trim_front(sk, skb, tp->snd_una - scb->seq) ||
                !(pkts_acked = packets - (u32)tcp_skb_pcount(skb)))
                return tcp_clean_acked_finish<RTT_STAMP>(sk, prior_fackets, prior_snd_una, now, 0, 0, reord,
                                                         prior_sacked, -1, -1, last_ackt);
            tp->packets_out -= pkts_acked;
            if (RTT_STAMP)
                last_ackt = skb->stamp;
            s32 rtt = (s32)(now - scb->when);
            return tcp_clean_acked_finish<RTT_STAMP>(sk, prior_fackets, prior_snd_una, now, TCP_ACK_DATA_ACKED,
                                                     pkts_acked, 0, prior_sacked, rtt, rtt, last_ackt);
        }
    }
    for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_head(sk)) {
        tcp_segment_cb *scb = TCP_SKB_CB(skb);
        u8 sacked = scb->sacked;
        u32 acked_pcount;
        if (after(scb->end_seq, tp->snd_una)) {
            // A single packet acknowledged in part stays whole, as does a segment the ACK does not
            // reach into.
            if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
                break;
            u32 packets = (u32)tcp_skb_pcount(skb);
            if (tcp_segment_trim_front(sk, skb, tp->snd_una - scb->seq))
                break;
            acked_pcount = packets - (u32)tcp_skb_pcount(skb);
            if (!acked_pcount)
                break;
            fully_acked = 0;
        } else {
            acked_pcount = (u32)tcp_skb_pcount(skb);
        }
        if (sacked & (TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS)) {
            if (sacked & TCPCB_SACKED_RETRANS)
                tp->retrans_out -= acked_pcount;
            flag |= TCP_ACK_RETRANS_ACKED;
            // It is unknown which copy was answered, so the times go. A later segment may set them
            // again, but TCP_ACK_RETRANS_ACKED keeps them from being used.
            ca_seq_rtt = -1;
            seq_rtt = -1;
            if ((flag & TCP_ACK_DATA_ACKED) || acked_pcount > 1)
                flag |= TCP_ACK_NONHEAD_RETRANS;
        } else {
            ca_seq_rtt = (s32)(now - scb->when);
            if (RTT_STAMP)
                last_ackt = skb->stamp;
            // seq_rtt keeps the time of the first segment covered, so the RTO estimate includes
            // the peer's ACK delay; ca_seq_rtt ends as that of the last.
            if (seq_rtt < 0)
                seq_rtt = ca_seq_rtt;
            if (!(sacked & TCPCB_SACKED_ACKED))
                reord = min(pkts_acked, reord);
        }
        if (sacked & TCPCB_SACKED_ACKED)
            tp->sacked_out -= acked_pcount;
        if (sacked & TCPCB_LOST)
            tp->lost_out -= acked_pcount;
        pkts_acked += acked_pcount;
        if (scb->flags & TCPHDR_SYN) {
            flag |= TCP_ACK_SYN_ACKED;
            tp->retrans_stamp = 0;
        } else {
            flag |= TCP_ACK_DATA_ACKED;
        }
        if (!fully_acked)
            break;
        tcp_unlink_write_queue(skb, sk);
        freed = true;
        freed_charge += skb->mem_charge;
        // The hints point at queued buffers, so one naming this buffer must be cleared before it
        // is freed.
        if (skb == tp->retransmit_skb_hint)
            tp->retransmit_skb_hint = nullptr;
        if (skb == tp->lost_skb_hint)
            tp->lost_skb_hint = nullptr;
        __kfree_skb(skb);
    }
    // The counts and the queue's memory once for the walk: nothing the
    // walk calls reads them.
    tp->packets_out -= pkts_acked;
    if (freed) {
        sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
        sk->wmem_queued -= (s32)freed_charge;
        if (sk_has_account(sk))
            sk->fwd_alloc += (int)freed_charge;
        tp->scoreboard_skb_hint = nullptr;
    }
    // The peer reported this head by SACK, yet its ACK stops short of it: it has thrown the data
    // away, since otherwise the ACK would have gone past.
    if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
        flag |= TCP_ACK_RENEGING;
    return tcp_clean_acked_finish<RTT_STAMP>(sk, prior_fackets, prior_snd_una, now, flag, pkts_acked, reord,
                                             prior_sacked, seq_rtt, ca_seq_rtt, last_ackt);
}

static __attribute__((noinline)) int tcp_clean_acked_stamped(sock *sk, int prior_fackets,
                                                             u32 prior_snd_una) {
    return tcp_clean_acked_body<true>(sk, prior_fackets, prior_snd_una);
}

// The module's flag tested once: without it the loop keeps no stamp.
static __always_inline int tcp_clean_acked(sock *sk, int prior_fackets, u32 prior_snd_una) {
    if (unlikely(tcp_csk(sk)->ca_ops->flags & TCP_CONG_RTT_STAMP))
        return tcp_clean_acked_stamped(sk, prior_fackets, prior_snd_una);
    return tcp_clean_acked_body<false>(sk, prior_fackets, prior_snd_una);
}

static inline bool tcp_may_raise_cwnd(const sock *sk, int flag) {
    const tcp_sock *tp = tcp_sk(sk);
    // In Recovery and CWR the window is being brought down and is not raised here. An ECN echo
    // blocks growth too, except below ssthresh.
    return (!(flag & TCP_ACK_ECE) || tp->snd_cwnd < tp->snd_ssthresh) &&
           !((1u << tcp_csk(sk)->ca_state) & ((1u << TCP_CA_Recovery) | (1u << TCP_CA_CWR)));
}

// flag says which path the segment came by and collects what its ACK did. Returns 1 for an ACK
// that was used, 0 for an old one and -1 for one beyond snd_nxt. snd_una, window and SACK tags are
// updated first, then the send queue is cleaned, and the congestion steps follow, since they read
// the counts the cleaning leaves.
extern "C" int tcp_process_ack(sock *sk, skbuff *skb, int flag) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    u32 prior_snd_una = tp->snd_una, ack_seq = cb->seq, ack = cb->ack_seq;
    if (before(ack, prior_snd_una)) {
        // The ACK number is old, but its SACK blocks may still be news.
        if (cb->sacked) {
            tcp_sack_process(sk, skb, prior_snd_una);
            if (icsk->ca_state == TCP_CA_Open)
                tcp_open_or_disorder(sk);
        }
        if (sock_flag(sk, SOCK_DBG))
            printk(KERN_DEBUG "Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return 0;
    }
    if (after(ack, tp->snd_nxt)) {
        if (sock_flag(sk, SOCK_DBG))
            printk(KERN_DEBUG "Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return -1;
    }
    if (after(ack, prior_snd_una))
        flag |= TCP_ACK_UNA_ADVANCED;
    if (sysctl_tcp_abc) {
        // Before CWR the whole advance counts, in Loss at most one segment per ACK, and in CWR and
        // Recovery nothing.
        if (icsk->ca_state < TCP_CA_CWR)
            tp->bytes_acked += ack - prior_snd_una;
        else if (icsk->ca_state == TCP_CA_Loss)
            tp->bytes_acked += min(ack - prior_snd_una, tp->mss_cache);
    }
    int prior_fackets = (int)tp->fackets_out;
    // Taken before the cleaning lowers the counts: growth is judged by what was in flight when the
    // ACK came.
    u32 prior_in_flight = tcp_packets_in_flight(tp);
    u32 prior_packets = tp->packets_out;
    net_namespace *net = sock_net(sk);

    // Prediction has already shown the window field unchanged, so it is not read again. An ACK
    // that does not advance takes the other branch even then.
    if (!(flag & TCP_ACK_SLOWPATH) && after(ack, prior_snd_una)) {
        tp->snd_wl1 = ack_seq;
        tp->snd_una = ack;
        flag |= TCP_ACK_WIN_UPDATE;
        tcp_ca_event(sk, CA_EVENT_FAST_ACK);
        NET_INC_STATS_BH(net, EXT_MIB_TCPHPACKS);
    } else {
        if (ack_seq != cb->end_seq)
            flag |= TCP_ACK_DATA;
        else
            NET_INC_STATS_BH(net, EXT_MIB_TCPPUREACKS);
        flag |= tcp_window_from_ack(sk, skb, ack, ack_seq);
        if (cb->sacked)
            flag |= tcp_sack_process(sk, skb, prior_snd_una);
        const tcphdr *th = tcp_hdr(skb);
        if ((th->flags & (TCPHDR_ECE | TCPHDR_SYN)) == TCPHDR_ECE && (tp->ecn_flags & TCP_ECN_OK))
            flag |= TCP_ACK_ECE;
        tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
    }
    sk->soft_err = 0;
    icsk->probes_out = 0;
    tp->rcv_tstamp = tcp_time_stamp();
    // Nothing was outstanding, so there is nothing to clean. If the unsent head still exceeds the
    // window, the probe timer is set, so that a lost window update cannot stall the connection;
    // once it fits, probing ends.
    if (!prior_packets) {
        skbuff *head = tcp_send_head(sk);
        if (head) {
            if (after(TCP_SKB_CB(head)->end_seq, tcp_wnd_end(tp))) {
                tcp_xmit_timer_arm(sk, ICSK_TIME_PROBE0, tcp_probe_interval(icsk, TCP_RTO_MAX));
            } else {
                icsk->backoff = 0;
                if (icsk->pending == ICSK_TIME_PROBE0)
                    tcp_xmit_timer_clear(sk, ICSK_TIME_PROBE0);
            }
        }
        return 1;
    }
    flag |= tcp_clean_acked(sk, prior_fackets, prior_snd_una);
    int frto_cwnd = 0;
    if (tp->frto_counter)
        frto_cwnd = tcp_frto_step(sk, flag);
    // Cleared once passed, so that it does not seem to lie ahead again after the sequence numbers
    // wrap.
    if (tp->frto_highmark && before(tp->frto_highmark, tp->snd_una))
        tp->frto_highmark = 0;
    bool dubious = !(flag & TCP_ACK_NOT_DUP) || (flag & TCP_ACK_CA_ALERT) || icsk->ca_state != TCP_CA_Open;
    if (dubious) {
        // Growth comes first, where the state allows it, as tcp_ca_alert may then cut the window.
        if ((flag & TCP_ACK_DATA_ACKED) && !frto_cwnd && tcp_may_raise_cwnd(sk, flag)) {
            icsk->ca_ops->cong_avoid(sk, ack, prior_in_flight);
            tp->snd_cwnd_stamp = tcp_time_stamp();
        }
        tcp_ca_alert(sk, (int)(prior_packets - tp->packets_out), flag);
    } else if ((flag & TCP_ACK_DATA_ACKED) && !frto_cwnd) {
        icsk->ca_ops->cong_avoid(sk, ack, prior_in_flight);
    }
    if ((flag & TCP_ACK_FORWARD_PROGRESS) || !(flag & TCP_ACK_NOT_DUP))
        tcp_confirm_neighbour(sk);
    return 1;
}
EXPORT_KSYM(tcp_process_ack);

// --- Receive processing --------------------------------------------------

static inline bool tcp_checksum_bad(skbuff *skb) {
    return !tcp_csum_unnecessary(skb) && __skb_checksum_complete(skb);
}

// The options of an established connection: the aligned timestamp alone
// without the walk.
static bool tcp_fast_parse_options(skbuff *skb, const tcphdr *th, tcp_sock *tp) {
    // False means there are no options, and the caller skips the timestamp test. saw_tstamp must
    // be cleared, because an earlier segment may have set it.
    if (tcp_hdr_bytes(th) == sizeof(tcphdr)) {
        tp->rx_opt.saw_tstamp = 0;
        return false;
    }
    if (tp->rx_opt.tstamp_ok && tcp_hdr_bytes(th) == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
        const __be32 *ptr = (const __be32 *)(th + 1);
        if (ntohl(*ptr) == 0x0101080au) {
            tp->rx_opt.saw_tstamp = 1;
            tp->rx_opt.rcv_tsval = ntohl(ptr[1]);
            tp->rx_opt.rcv_tsecr = ntohl(ptr[2]);
            return true;
        }
    }
    tcp_parse_options(skb, &tp->rx_opt, 1);
    return true;
}

// A pure ACK in order that only fell behind in its timestamp: the
// reordering of ACKs, not an old duplicate.
static bool tcp_disordered_ack(const sock *sk, const skbuff *skb) {
    const tcp_sock *tp = tcp_sk(sk);
    const tcphdr *th = tcp_hdr(skb);
    const tcp_segment_cb *cb = TCP_SKB_CB(skb);
    u32 ack = cb->ack_seq, seq = cb->seq;
    if (!(th->flags & TCPHDR_ACK) || seq != cb->end_seq || seq != tp->rcv_nxt || ack != tp->snd_una)
        return false;
    // One that would update the window is not disordered.
    u32 nwin = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
    if (after(ack, tp->snd_una) || after(seq, tp->snd_wl1) || (seq == tp->snd_wl1 && nwin > tp->snd_wnd))
        return false;
    // The lag allowed is about one RTO in timestamp units: with HZ 1000, an RTO of 200 gives 204.
    return (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= (s32)((tcp_csk(sk)->rto * 1024) / HZ);
}

static bool tcp_paws_discard(const sock *sk, const skbuff *skb) {
    const tcp_sock *tp = tcp_sk(sk);
    // Stops duplicates from before a sequence wrap. With ts_recent at 1000, a value of 999 passes
    // and 998 does not, unless ts_recent is too old or the segment is a disordered ACK.
    return (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) > 1 &&
           (u32)get_seconds() < tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS && !tcp_disordered_ack(sk, skb);
}

static inline bool tcp_sequence_ok(const tcp_sock *tp, u32 seq, u32 end_seq) {
    // The lower bound is rcv_wup, the point last acknowledged, and not rcv_nxt, since the peer may
    // not know of anything received after it.
    return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

extern "C" void tcp_on_reset(sock *sk) {
    switch (sk->sk_state) {
    case TCP_CLOSE:
        return;
    case TCP_SYN_SENT:
        sk->pending_err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        sk->pending_err = EPIPE;
        break;
    default:
        sk->pending_err = ECONNRESET;
    }
    // pending_err is set by now, so whoever on_error wakes finds the reason; tcp_done closes the
    // socket only afterwards.
    if (!sock_flag(sk, SOCK_DEAD))
        sk->on_error(sk);
    tcp_done(sk);
}
EXPORT_KSYM(tcp_on_reset);

extern "C" void tcp_ack_duplicate(sock *sk, skbuff *skb) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
        NET_INC_STATS_BH(sock_net(sk), EXT_MIB_DELAYEDACKLOST);
        tcp_quickack_on(sk);
        if (tp->rx_opt.sack_ok && sysctl_tcp_dsack) {
            // Cut at rcv_nxt, because what lies beyond it was not received in order and is no
            // duplicate.
            u32 end_seq = after(cb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : cb->end_seq;
            tcp_dsack_set(sk, cb->seq, end_seq);
        }
    }
    tcp_ack_now(sk);
}
EXPORT_KSYM(tcp_ack_duplicate);

// Tests the timestamp, then sequence, reset and SYN. Returns 1 to go on, 0 with the buffer freed,
// and -1 after a SYN at or past rcv_nxt ended the connection; the buffer is then still the
// caller's.
extern "C" int tcp_check_incoming(sock *sk, skbuff *skb, const tcphdr *th, int syn_inerr) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
        // A reset goes on to the sequence test even with an old timestamp; other segments are
        // answered with an ACK and dropped.
        if (!(th->flags & TCPHDR_RST)) {
            NET_INC_STATS_BH(sock_net(sk), EXT_MIB_PAWSESTABREJECTED);
            tcp_ack_duplicate(sk, skb);
            goto discard;
        }
    }
    if (!tcp_sequence_ok(tp, cb->seq, cb->end_seq)) {
        if (!(th->flags & TCPHDR_RST))
            tcp_ack_duplicate(sk, skb);
        goto discard;
    }
    if (th->flags & TCPHDR_RST) {
        tcp_on_reset(sk);
        goto discard;
    }
    // ts_recent is taken from a segment that starts at or before the last ACK sent, so that the
    // echo lets the sender's round trip include our ACK delay. A value older than 24 days is
    // replaced whatever the new one is.
    if (tp->rx_opt.saw_tstamp && !after(cb->seq, tp->rcv_wup) &&
        ((s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= 0 ||
         (u32)get_seconds() >= tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS))
        tcp_store_ts_recent(tp);
    if ((th->flags & TCPHDR_SYN) && !before(cb->seq, tp->rcv_nxt)) {
        if (syn_inerr)
            TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
        NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPABORTONSYN);
        tcp_on_reset(sk);
        return -1;
    }
    return 1;
discard:
    __kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(tcp_check_incoming);

static void tcp_check_urg(sock *sk, const tcphdr *th) {
    tcp_sock *tp = tcp_sk(sk);
    u32 ptr = ntohs(th->urg_ptr);
    // With seq 1000 and urg_ptr 5, the urgent byte is 1004 by default and 1005 with
    // sysctl_tcp_stdurg set.
    if (ptr && !sysctl_tcp_stdurg)
        ptr--;
    ptr += ntohl(th->seq);
    // A mark is news only if its byte is neither read nor received yet and lies past the current
    // mark.
    if (after(tp->copied_seq, ptr) || before(ptr, tp->rcv_nxt))
        return;
    if (tp->urg_data && !after(ptr, tp->urg_seq))
        return;
    sk_send_sigurg(sk);
    // The previous urgent byte is next in line and unread. Once the mark moves on it would pass
    // for ordinary data, so it is stepped over, and a buffer that ends there is freed.
    if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
        tp->copied_seq != tp->rcv_nxt) {
        skbuff *skb = skb_peek(&sk->rx_queue);
        tp->copied_seq++;
        if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
            __skb_unlink(skb, &sk->rx_queue);
            __kfree_skb(skb);
        }
    }
    tp->urg_data = TCP_URG_NOTYET;
    tp->urg_seq = ptr;
    tcp_fast_path_off(tp);
}

extern "C" void tcp_urgent_check(sock *sk, skbuff *skb, const tcphdr *th) {
    tcp_sock *tp = tcp_sk(sk);
    if (th->flags & TCPHDR_URG)
        tcp_check_urg(sk, th);
    if (tp->urg_data == TCP_URG_NOTYET) {
        // The offset from the start of the TCP header, which must still be in the buffer: with a
        // 32-byte header and the byte 4 past seq it is 36. A SYN takes a number but no byte, hence
        // one less. Past skb->len, the mark waits for a later segment.
        u32 ptr = tp->urg_seq - ntohl(th->seq) + tcp_hdr_bytes(th) - ((th->flags & TCPHDR_SYN) ? 1 : 0);
        if (ptr < skb->len) {
            u8 tmp;
            if (skb_copy_bits(skb, (int)ptr, &tmp, 1))
                BUG();
            tp->urg_data = (u16)(TCP_URG_VALID | tmp);
            if (!sock_flag(sk, SOCK_DEAD))
                sk->on_data(sk, 0);
        }
    }
}
EXPORT_KSYM(tcp_urgent_check);

// After input: what the window now lets go, and room for a waiting writer.
// The send buffer grown and the writer told, once an ACK shrank the queue
// and a writer waits for room.
static __attribute__((noinline, used)) void tcp_new_space(sock *sk) asm("tcp_new_space");
static void tcp_new_space(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    if (!(sk->user_locks & SOCK_SNDBUF_LOCK) && !tcp_memory_pressure &&
        atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0] && tp->packets_out < tp->snd_cwnd) {
        int sndmem = (int)max(tp->rx_opt.mss_clamp, (u16)tp->mss_cache) + TCP_SEG_OVERHEAD;
        int demanded = (int)max(tp->snd_cwnd, (u32)tp->reordering + 1);
        // An MSS of 1460 and a window of 10 segments give 2 * 1812 * 10 = 36240 bytes, two
        // windows' worth, so new data can be queued while the old awaits its ACKs.
        sndmem = min(2 * sndmem * demanded, sysctl_tcp_wmem[2]);
        if (sndmem > sk->sndbuf_limit)
            sk->sndbuf_limit = sndmem;
        tp->snd_cwnd_stamp = tcp_time_stamp();
    }
    sk->on_write_space(sk);
}

// A shrunk queue's mark cleared; true when a writer waits for room.
static __always_inline bool tcp_space_wanted(sock *sk) {
    if (!sock_flag(sk, SOCK_QUEUE_SHRUNK))
        return false;
    // Cleared here, so the writer is told once for a shrunk queue and not again until more is
    // freed.
    sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
    return sk->file_socket && test_bit(SOCK_NOSPACE, &sk->file_socket->flags);
}

// Data still to send goes, then the room is checked.
extern "C" __noinline void tcp_data_send_pending(sock *sk) {
    tcp_push_pending(sk, tcp_mss_now(sk), tcp_sk(sk)->nonagle);
    if (tcp_space_wanted(sk))
        tcp_new_space(sk);
}

// A leaf with no frame: the room test alone, a writer waiting told.
extern "C" __noinline void tcp_data_send_room(sock *sk) {
    if (tcp_space_wanted(sk))
        LEAF_BRANCH1(tcp_new_space, sk);
}

// A leaf with no frame: most ACKs find nothing unsent and no writer
// waiting, and need no MSS; the rest go on by a branch, an unsent segment
// to tcp_data_send_unsent.
extern "C" __noinline void tcp_data_send_check(sock *sk) {
    // A taken branch ends this function, so with unsent data the room test below is not reached.
    if (tcp_send_head(sk))
        LEAF_BRANCH1(tcp_data_send_unsent, sk);
    if (tcp_space_wanted(sk))
        LEAF_BRANCH1(tcp_new_space, sk);
}

static inline void tcp_ack_decide(sock *sk, int ofo_possible) {
    if (tcp_ack_scheduled(sk))
        tcp_ack_now_or_delay(sk, ofo_possible);
}

// The predicted segment's data taken (queued or copied to the reader):
// the arrival's bookkeeping, its acknowledgement and the ACK decision.
static __always_inline void tcp_fast_data_done(sock *sk, skbuff *skb, u32 now) {
    tcp_sock *tp = tcp_sk(sk);
    __tcp_on_data_arrival(sk, skb, now);
    // Data sent on the strength of this ACK may carry our own ACK along, so whether one is still
    // owed is asked again, with a fresh clock.
    if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
        tcp_process_ack(sk, skb, TCP_ACK_DATA);
        tcp_data_send_check(sk);
        if (tcp_ack_scheduled(sk))
            __tcp_ack_now_or_delay(sk, 0, jiffies);
    } else {
        __tcp_ack_now_or_delay(sk, 0, now);
    }
}

// reply: the family's reset, sent here to a segment that calls for one
// (which is then freed, and 0 returned); nullptr returns 1 for it instead.
extern "C" int tcp_rcv_established_full(sock *sk, skbuff *skb, const tcphdr *th, unsigned len,
                                        void (*reply)(sock *, skbuff *)) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);

    // saw_tstamp is set once on each road: here for the prediction, at
    // slow_path for the rest.
    if ((((const __be32 *)th)[3] & htonl(0xf0f7ffffu)) == tp->pred_flags && cb->seq == tp->rcv_nxt &&
        !after(cb->ack_seq, tp->snd_nxt)) {
        unsigned tcp_header_len = tp->tcp_header_len;
        if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
            const __be32 *ptr = (const __be32 *)(th + 1);
            if (ntohl(*ptr) != 0x0101080au)
                goto slow_path;
            tp->rx_opt.saw_tstamp = 1;
            tp->rx_opt.rcv_tsval = ntohl(ptr[1]);
            tp->rx_opt.rcv_tsecr = ntohl(ptr[2]);
            if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
                goto slow_path;
        } else {
            tp->rx_opt.saw_tstamp = 0;
        }
        if (len <= tcp_header_len) {
            if (len == tcp_header_len) {
                // A predicted segment starts at rcv_nxt, so the rule for ts_recent in
                // tcp_check_incoming comes down to this comparison.
                if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
                    tcp_store_ts_recent(tp);
                tcp_process_ack(sk, skb, 0);
                skb_release(skb); // a pure ACK, released in line
                tcp_data_send_check(sk);
                return 0;
            }
            TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
            goto discard;
        }
        u32 payload = len - tcp_header_len;
        u32 now;
        if (tp->copied_seq == tp->rcv_nxt && payload <= tp->ucopy.len && tcp_reader_waits(sk)) {
            // If the copy fails, neither copied_seq nor rcv_nxt has moved, and the segment goes on
            // below as if no reader were there.
            if (!tcp_copy_to_reader(sk, skb, (int)tcp_header_len, (int)payload, true)) {
                if (tp->rx_opt.saw_tstamp && tp->rcv_nxt == tp->rcv_wup)
                    tcp_store_ts_recent(tp);
                now = tcp_time_stamp();
                tcp_rcv_rtt_measure_ts(sk, skb, now);
                __skb_pull(skb, tcp_header_len);
                tp->rcv_nxt = cb->end_seq;
                NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPHPHITSTOUSER);
                tcp_fast_data_done(sk, skb, now);
                // Its bytes are the reader's: released in line.
                skb_release(skb);
                return 0;
            }
        }
        if (tcp_checksum_bad(skb))
            goto csum_error;
        if (tp->rx_opt.saw_tstamp && tp->rcv_nxt == tp->rcv_wup)
            tcp_store_ts_recent(tp);
        now = tcp_time_stamp();
        tcp_rcv_rtt_measure_ts(sk, skb, now);
        int charge = (int)skb->mem_charge;
        // The full path can ask for more memory or prune for it. Checksum and options are dealt
        // with already, so the segment joins at step5.
        if (charge > sk->fwd_alloc)
            goto step5;
        NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPHPHITS);
        __skb_pull(skb, tcp_header_len);
        __skb_queue_tail(&sk->rx_queue, skb);
        tcp_charge_rcv_covered(sk, skb, charge);
        tp->rcv_nxt = cb->end_seq;
        tcp_fast_data_done(sk, skb, now);
        sk_data_ready(sk, 0);
        return 0;
    }

slow_path:
    tp->rx_opt.saw_tstamp = 0;
    // Tested before tcp_check_incoming can act on a reset, a SYN or an option.
    if (len < tcp_hdr_bytes(th) || tcp_checksum_bad(skb))
        goto csum_error;
    {
        int res = tcp_check_incoming(sk, skb, th, 1);
        if (res <= 0) {
            // The buffer is still ours: reply reads the segment first, then it is freed. With no
            // reply, returning 1 passes both duties to the caller.
            if (res < 0 && reply) {
                reply(sk, skb);
                kfree_skb(skb);
                return 0;
            }
            return -res;
        }
    }
step5:
    if ((th->flags & TCPHDR_ACK) && tcp_process_ack(sk, skb, TCP_ACK_SLOWPATH) < 0)
        goto discard;
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_urgent_check(sk, skb, th);
    tcp_queue_segment_data(sk, skb);
    // Data goes first, since a segment sent now can carry the ACK and leave tcp_ack_decide nothing
    // to do.
    tcp_data_send_check(sk);
    tcp_ack_decide(sk, 1);
    return 0;

csum_error:
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
discard:
    __kfree_skb(skb);
    return 0;
}

// The queued segment's ACK decision where it may send, and the reader's
// wake-up after it.
extern "C" __noinline int tcp_fast_queued_ack(sock *sk, u32 now) {
    __tcp_ack_now_or_delay(sk, 0, now);
    sk_data_ready(sk, 0);
    return 0;
}

// The delayed ACK's timer set, and the reader woken after it.
extern "C" __noinline int tcp_fast_timer_set(sock *sk, timer_list *timer, unsigned long when, bool wake) {
    sk_reset_timer(sk, timer, when);
    if (wake)
        sk->on_data(sk, 0);
    return 0;
}

extern "C" __noinline int tcp_fast_queued_ready(sock *sk) {
    sk->on_data(sk, 0);
    return 0;
}

// The peer's segment size tcp_measure_rcv_mss takes: the offload's, else
// the payload's.
static __always_inline u32 tcp_fast_seg_size(const skbuff *skb, u32 payload) {
    u32 seg = skb_shinfo(skb)->seg_size;
    return seg ? seg : payload;
}

// tcp_ack_delay in a leaf: 0 where it is done, the pending timer at its
// expiry; 1 where the ACK is to go now, with nothing changed; 2 where the
// delayed-ACK timer is still to be set to the stored timeout.
static __always_inline int tcp_ack_delay_leaf(sock *sk, unsigned long now) {
    unsigned long timeout;
    if (!tcp_ack_delay_mark(sk, now, &timeout))
        return 1;
    const timer_list *t = &tcp_csk(sk)->delack_timer;
    return timer_pending(t) && t->expires == timeout ? 0 : 2;
}

// No frame: the predicted in-order segment of the timestamp form queued,
// with its bookkeeping and ACK decision, where none of it needs a call.
// A segment that would (one the reader takes in receive, one that
// acknowledges data, one whose arrival enters quick-ACK mode or may grow
// the window, one without a verified sum or beyond the forward
// allocation) goes to the full body before anything is changed; an ACK to
// send or a timer to move, and a reader to wake, go on by a branch once
// the segment is queued.
extern "C" __noinline int tcp_rcv_established_reply(sock *sk, skbuff *skb, const tcphdr *th, unsigned len,
                                                    void (*reply)(sock *, skbuff *)) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    const __be32 *ptr = (const __be32 *)(th + 1);
    const unsigned hl = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    // A segment that acknowledges data (a sender's ACKs) fails the first
    // test. The reader's own segments, which it may take straight into its
    // buffer, go to the body at once; none else finds a reader waiting. An
    // ACK of snd_una is never after snd_nxt.
    if (cb->ack_seq != tp->snd_una || tp->ucopy.task == (void *)current ||
        (((const __be32 *)th)[3] & htonl(0xf0f7ffffu)) != tp->pred_flags || cb->seq != tp->rcv_nxt ||
        tp->tcp_header_len != hl || ntohl(*ptr) != 0x0101080au ||
        (s32)(ntohl(ptr[1]) - tp->rx_opt.ts_recent) < 0 || len <= hl)
        goto full;
    if (!tcp_csum_unnecessary(skb) || (int)skb->mem_charge > sk->fwd_alloc ||
        tcp_fast_seg_size(skb, len - hl) < icsk->ack.rcv_mss || (tp->ecn_flags & TCP_ECN_OK))
        goto full;
    // The window's growth, tested after the charge.
    if (len - hl >= 128 && tp->rcv_ssthresh < tp->window_clamp &&
        (int)tp->rcv_ssthresh <
            tcp_win_from_space(sk->rcvbuf_limit - atomic_read(&sk->rmem_charged) - (int)skb->mem_charge) &&
        !tcp_memory_pressure)
        goto full;
    {
        u32 now = tcp_time_stamp();
        int m = (int)(now - icsk->ack.lrcvtime);
        // The first data, or a gap longer than both ato and RTO, would call tcp_quickack_on. A gap
        // of at least ato but within the RTO stays here: tcp_ato_adapt then changes nothing.
        if (!icsk->ack.ato || (m > TCP_ATO_MIN / 2 && m >= (int)icsk->ack.ato && m > (int)icsk->rto))
            goto full;
        // The tests' values are read again below rather than kept: a leaf
        // has only the volatile registers.
        asm volatile("" ::: "memory");

        u32 tsval = ntohl(ptr[1]);
        tp->rx_opt.saw_tstamp = 1;
        tp->rx_opt.rcv_tsval = tsval;
        tp->rx_opt.rcv_tsecr = ntohl(ptr[2]);
        if (tp->rcv_nxt == tp->rcv_wup) {
            tp->rx_opt.ts_recent = tsval;
            tp->rx_opt.ts_recent_stamp = tcp_seconds();
        }
        // Uses rcv_mss as it was before this segment, as the full body does; the estimate is
        // updated further down.
        tcp_rcv_rtt_measure_ts(sk, skb, now);
        NET_INC_STATS_BH(sock_net(sk), EXT_MIB_TCPHPHITS);
        __skb_pull(skb, hl);
        __skb_queue_tail(&sk->rx_queue, skb);
        tcp_charge_rcv_covered(sk, skb, (int)skb->mem_charge);
        tp->rcv_nxt = cb->end_seq;
        // The arrival's bookkeeping on the road the tests above leave.
        tcp_schedule_ack(sk);
        // The size test above has passed, so this is the branch of tcp_measure_rcv_mss that takes
        // the length at once.
        icsk->ack.last_seg_size = 0;
        icsk->ack.rcv_mss = (u16)tcp_fast_seg_size(skb, skb->len);
        tcp_rcv_rtt_measure(tp, now);
        tcp_ato_adapt(icsk, (int)(now - icsk->ack.lrcvtime));
        icsk->ack.lrcvtime = now;
        // The ACK decision, then the reader's wake-up. The window an ACK
        // would offer is chosen here too unless the scale asks for the
        // out-of-line form.
        if (tp->rcv_nxt - tp->rcv_wup > icsk->ack.rcv_mss) {
            if (sysctl_tcp_adv_win_scale <= 0)
                LEAF_BRANCH2(tcp_fast_queued_ack, sk, now);
            u32 offered = __tcp_window_offer(sk);
            if (offered >= tp->rcv_wnd)
                LEAF_BRANCH2(tcp_ack_offered_ready, sk, offered);
        }
        // The out-of-order queue is not asked: queueing there turns prediction off, and it comes
        // back on only once that queue is empty.
        if (tcp_in_quickack_mode(sk))
            LEAF_BRANCH2(tcp_fast_queued_ack, sk, now);
        int way = tcp_ack_delay_leaf(sk, now);
        if (way == 1)
            LEAF_BRANCH2(tcp_fast_queued_ack, sk, now);
        // With no reader waiting the default handler can be skipped; another on_data may do more,
        // so it is called regardless.
        bool wake = sk->on_data != sock_wake_readers || !sk_readers_idle(sk);
        if (way == 2)
            LEAF_BRANCH4(tcp_fast_timer_set, sk, &icsk->delack_timer, icsk->ack.timeout, wake);
        if (wake)
            LEAF_BRANCH1(tcp_fast_queued_ready, sk);
        return 0;
    }
full:
    LEAF_BRANCH5(tcp_rcv_established_full, sk, skb, th, len, reply);
}

// No frame: the body above, with no reset of its own to send; its result
// is r3.
extern "C" __noinline int tcp_rcv_established(sock *sk, skbuff *skb, const tcphdr *th, unsigned len) {
    // The arguments go in r3 to r7, where the calling convention has them, with a null reply. A
    // plain branch leaves the link register alone, so the body returns straight to this function's
    // caller; a stack frame opened here would not be taken down.
    register int r3 asm("r3") = (int)(unsigned long)sk;
    register skbuff *r4 asm("r4") = skb;
    register const tcphdr *r5 asm("r5") = th;
    register unsigned r6 asm("r6") = len;
    register void *r7 asm("r7") = nullptr;
    asm volatile("b tcp_rcv_established_reply" : "+r"(r3) : "r"(r4), "r"(r5), "r"(r6), "r"(r7) : "memory");
    return r3;
}
EXPORT_KSYM(tcp_rcv_established);

// --- The states other than ESTABLISHED ------------------------------------

extern "C" void tcp_fin(skbuff *skb, sock *sk, const tcphdr *th) {
    tcp_sock *tp = tcp_sk(sk);
    tcp_schedule_ack(sk);
    sk->shutdown_bits |= RCV_SHUTDOWN;
    sock_set_flag(sk, SOCK_DONE);
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        // Holds the ACK back for the application's answer or our own FIN to carry it.
        tcp_csk(sk)->ack.pingpong = 1;
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        break;
    // Our FIN is still unacknowledged, or tcp_process_ack would have led to FIN_WAIT2 first: both
    // sides are closing at once.
    case TCP_FIN_WAIT1:
        tcp_ack_now(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_ack_now(sk);
        tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        printk(KERN_ERR "%s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
        break;
    }
    // Nothing valid can follow the FIN, so whatever still waits out of order is void.
    __skb_queue_purge(&tp->out_of_order_queue);
    tcp_ofo_clear_sacks(tp);
    sk_mem_reclaim(sk);
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->on_state_change(sk);
        if (sk->file_socket && sock_flag(sk, SOCK_FASYNC)) {
            // POLL_HUP is for both directions closed. While sending is still possible the reader
            // is told of input, which it finds to be the end of the stream.
            if (sk->shutdown_bits == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
                sock_wake_async(sk->file_socket, SOCK_WAKE_WAITD, POLL_HUP);
            else
                sock_wake_async(sk->file_socket, SOCK_WAKE_WAITD, POLL_IN);
        }
    }
}
EXPORT_KSYM(tcp_fin);

static void tcp_wake_connected(sock *sk) {
    if (sock_flag(sk, SOCK_DEAD))
        return;
    sk->on_state_change(sk);
    if (sk->file_socket && sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->file_socket, SOCK_WAKE_IO, POLL_OUT);
}

// Forgets what a refused SYN-ACK or SYN negotiated.
static void tcp_reset_syn_options(tcp_sock *tp, u16 saved_clamp) {
    // The MSS limit returns to its value before the parse and the rest to off, so that a later
    // answer is not read with a refused segment's options.
    tp->rx_opt.mss_clamp = saved_clamp;
    tp->rx_opt.tstamp_ok = 0;
    tp->rx_opt.wscale_ok = 0;
    tp->rx_opt.sack_ok = 0;
    tp->rx_opt.snd_wscale = 0;
}

// SYN-SENT: 1 answers with a reset, 0 consumed, -1 established with an
// ACK sent.
static int tcp_rcv_synsent(sock *sk, skbuff *skb, const tcphdr *th, unsigned len) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    u16 saved_clamp = tp->rx_opt.mss_clamp;
    tcp_parse_options(skb, &tp->rx_opt, 0);
    if (th->flags & TCPHDR_ACK) {
        // Nothing but our SYN has been sent, so a proper answer acknowledges exactly snd_nxt.
        if (cb->ack_seq != tp->snd_nxt)
            goto reset_and_undo;
        if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
            !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp())) {
            NET_INC_STATS_BH(sock_net(sk), EXT_MIB_PAWSACTIVEREJECTED);
            goto reset_and_undo;
        }
        // A reset counts here because its ACK number matched our SYN; one without an ACK is
        // dropped further down.
        if (th->flags & TCPHDR_RST) {
            tcp_on_reset(sk);
            goto discard;
        }
        if (!(th->flags & TCPHDR_SYN))
            goto discard_and_undo;
        // ECN stays on only if the SYN-ACK has ECE without CWR.
        if ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) != TCPHDR_ECE)
            tp->ecn_flags &= (u8)~TCP_ECN_OK;
        tp->snd_wl1 = cb->seq;
        // Takes our SYN off the send queue. The receive side is then set from the peer's sequence
        // number, plus one for its SYN.
        tcp_process_ack(sk, skb, TCP_ACK_SLOWPATH);
        tp->rcv_nxt = cb->seq + 1;
        tp->rcv_wup = cb->seq + 1;
        tp->snd_wnd = ntohs(th->window);
        tp->snd_wl1 = cb->seq;
        // Scaling needs the option from both sides. Without it our window must fit the 16-bit
        // field.
        if (!tp->rx_opt.wscale_ok) {
            tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
            tp->window_clamp = min(tp->window_clamp, 65535u);
        }
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
            tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
            tcp_store_ts_recent(tp);
        } else {
            tp->tcp_header_len = sizeof(tcphdr);
        }
        if (tp->rx_opt.sack_ok && sysctl_tcp_fack)
            tp->rx_opt.sack_ok |= 2;
        // The header length is settled above, the MSS follows from here, and
        // tcp_initialize_rcv_mss reads mss_cache, so these calls keep their order.
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tp->copied_seq = tp->rcv_nxt;
        // copied_seq must be in place before another context can see ESTABLISHED and start to
        // read.
        barrier();
        tcp_set_state(sk, TCP_ESTABLISHED);
        if (icsk->af_ops->rebuild_header)
            icsk->af_ops->rebuild_header(sk);
        tcp_metrics_load(sk);
        tcp_cong_socket_init(sk);
        tp->lsndtime = tcp_time_stamp();
        tcp_size_buffers_at_open(sk);
        if (sock_flag(sk, SOCK_KEEPOPEN))
            inet_csk_reset_keepalive_timer(sk, tp->keepalive_time ? tp->keepalive_time
                                                                  : (unsigned)sysctl_tcp_keepalive_time);
        // The window in the SYN-ACK came unscaled, so with a scale the predicted word would not
        // match the next header. Prediction then waits for tcp_window_from_ack to see a new
        // window.
        if (!tp->rx_opt.snd_wscale)
            tcp_fast_path_on(tp);
        else
            tp->pred_flags = 0;
        tcp_wake_connected(sk);
        // Data is likely to follow soon, or the accept is deferred, so the bare ACK is held back
        // to ride on it, with the delayed-ACK timer as the limit.
        if (sk->write_pending || icsk->accept_queue.defer_accept || icsk->ack.pingpong) {
            tcp_schedule_ack(sk);
            icsk->ack.lrcvtime = tcp_time_stamp();
            icsk->ack.ato = TCP_ATO_MIN;
            tcp_quickack_on(sk);
            tcp_xmit_timer_arm(sk, ICSK_TIME_DACK, TCP_DELACK_MAX);
            goto discard;
        }
        tcp_ack_now(sk);
        return -1;
    }
    if (th->flags & TCPHDR_RST)
        goto discard_and_undo;
    if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp &&
        (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) > 0 &&
        (u32)get_seconds() < tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS)
        goto discard_and_undo;
    if (th->flags & TCPHDR_SYN) {
        // Both sides sent a SYN at once. advmss is not yet reduced for the timestamp;
        // tcp_rcv_state_process does that when our SYN is acknowledged.
        tcp_set_state(sk, TCP_SYN_RECV);
        if (tp->rx_opt.saw_tstamp) {
            tp->rx_opt.tstamp_ok = 1;
            tcp_store_ts_recent(tp);
            tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        } else {
            tp->tcp_header_len = sizeof(tcphdr);
        }
        tp->rcv_nxt = cb->seq + 1;
        tp->rcv_wup = cb->seq + 1;
        tp->snd_wnd = ntohs(th->window);
        tp->snd_wl1 = cb->seq;
        tp->max_window = tp->snd_wnd;
        if ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) != (TCPHDR_ECE | TCPHDR_CWR))
            tp->ecn_flags &= (u8)~TCP_ECN_OK;
        tcp_mtup_init(sk);
        tcp_sync_mss(sk, icsk->pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tcp_send_synack(sk);
        goto discard;
    }
discard_and_undo:
    tcp_reset_syn_options(tp, saved_clamp);
    goto discard;
reset_and_undo:
    tcp_reset_syn_options(tp, saved_clamp);
    return 1;
discard:
    __kfree_skb(skb);
    return 0;
}

// Returns 1 when the caller is to send a reset, the buffer then being the caller's, and 0 when the
// segment is dealt with. The ACK may change the state, so the data part below switches on sk_state
// afresh.
extern "C" int tcp_rcv_state_process(sock *sk, skbuff *skb, const tcphdr *th, unsigned len) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    net_namespace *net = sock_net(sk);
    bool queued = false;
    tp->rx_opt.saw_tstamp = 0;
    switch (sk->sk_state) {
    case TCP_CLOSE:
        goto discard;
    case TCP_LISTEN:
        // A listener has sent nothing that an ACK could answer.
        if (th->flags & TCPHDR_ACK)
            return 1;
        if (th->flags & TCPHDR_RST)
            goto discard;
        if (th->flags & TCPHDR_SYN) {
            if (icsk->af_ops->conn_request(sk, skb) < 0)
                return 1;
            kfree_skb(skb);
            return 0;
        }
        goto discard;
    case TCP_SYN_SENT: {
        int res = tcp_rcv_synsent(sk, skb, th, len);
        if (res >= 0)
            return res;
        tcp_urgent_check(sk, skb, th);
        __kfree_skb(skb);
        tcp_data_send_check(sk);
        return 0;
    }
    }
    {
        int res = tcp_check_incoming(sk, skb, th, 0);
        if (res <= 0)
            return -res;
    }
    if (!(th->flags & TCPHDR_ACK))
        goto discard;
    {
        bool acceptable = tcp_process_ack(sk, skb, TCP_ACK_SLOWPATH) > 0;
        switch (sk->sk_state) {
        case TCP_SYN_RECV:
            if (!acceptable)
                return 1;
            tp->copied_seq = tp->rcv_nxt;
            barrier();
            tcp_set_state(sk, TCP_ESTABLISHED);
            sk->on_state_change(sk);
            if (sk->file_socket && sock_flag(sk, SOCK_FASYNC))
                sock_wake_async(sk->file_socket, SOCK_WAKE_IO, POLL_OUT);
            tp->snd_una = cb->ack_seq;
            tp->snd_wnd = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
            tp->snd_wl1 = cb->seq;
            tcp_rtt_sample(sk, tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr
                                   ? tcp_time_stamp() - tp->rx_opt.rcv_tsecr
                                   : 0);
            if (tp->rx_opt.tstamp_ok)
                tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
            if (icsk->af_ops->rebuild_header)
                icsk->af_ops->rebuild_header(sk);
            tcp_metrics_load(sk);
            tcp_cong_socket_init(sk);
            tp->lsndtime = tcp_time_stamp();
            tcp_mtup_init(sk);
            tcp_initialize_rcv_mss(sk);
            tcp_size_buffers_at_open(sk);
            tcp_fast_path_on(tp);
            break;
        case TCP_FIN_WAIT1:
            // snd_una reaches write_seq once the peer has everything, our FIN included.
            if (tp->snd_una != tp->write_seq)
                break;
            tcp_set_state(sk, TCP_FIN_WAIT2);
            sk->shutdown_bits |= SEND_SHUTDOWN;
            tcp_confirm_neighbour(sk);
            if (!sock_flag(sk, SOCK_DEAD)) {
                sk->on_state_change(sk);
                break;
            }
            // No process holds the socket any more, so new data has no reader and the connection
            // is dropped. The FIN's own number is not data, hence the subtraction.
            if (tp->linger2 < 0 ||
                (cb->end_seq != cb->seq && after(cb->end_seq - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt))) {
                tcp_done(sk);
                NET_INC_STATS_BH(net, EXT_MIB_TCPABORTONDATA);
                return 1;
            }
            {
                int tmo = tcp_fin_time(sk);
                // The time-wait stage accounts for TCP_TIMEWAIT_LEN, so the part of a longer wait
                // beyond it runs on this socket's timer first.
                if (tmo > TCP_TIMEWAIT_LEN) {
                    inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
                } else if ((th->flags & TCPHDR_FIN) || tcp_owned(sk)) {
                    inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
                } else {
                    tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
                    goto discard;
                }
            }
            break;
        case TCP_CLOSING:
            if (tp->snd_una == tp->write_seq) {
                tcp_enter_time_wait(sk, TCP_TIME_WAIT, 0);
                goto discard;
            }
            break;
        case TCP_LAST_ACK:
            if (tp->snd_una == tp->write_seq) {
                tcp_metrics_store(sk);
                tcp_done(sk);
                goto discard;
            }
            break;
        }
    }
    tcp_urgent_check(sk, skb, th);
    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // The peer's FIN was taken already, so nothing valid starts at rcv_nxt or later. An older
        // segment goes on and is acknowledged as a duplicate.
        if (!before(cb->seq, tp->rcv_nxt))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        // Receiving was shut down, so new bytes have no reader; a reset tells the peer so instead
        // of an ACK.
        if ((sk->shutdown_bits & RCV_SHUTDOWN) && cb->end_seq != cb->seq &&
            after(cb->end_seq - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
            NET_INC_STATS_BH(net, EXT_MIB_TCPABORTONDATA);
            tcp_on_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_queue_segment_data(sk, skb);
        queued = true;
        break;
    }
    // The steps above may have closed the socket, and a closed one sends nothing.
    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_send_check(sk);
        tcp_ack_decide(sk, 1);
    }
    // tcp_queue_segment_data takes the buffer over, queued or freed; in the other states it is
    // still to be freed here.
    if (!queued)
        __kfree_skb(skb);
    return 0;
discard:
    __kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(tcp_rcv_state_process);
