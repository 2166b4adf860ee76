// An in-order segment of 1448 bytes with timestamps through header
// prediction onto the receive queue of an established connection, with
// the per-segment bookkeeping and the ACK decision; the segments are built
// before the clock starts. Each arrives just after an ACK went out (the
// window edge at rcv_nxt), so its own ACK is delayed: sending ACKs is the
// acknowledged segment's benchmark.
//
// Floor 175 for one segment:
// - the prediction (15: the header's flag word loaded, masked with a mask
//   made in two and compared with the stored word and branched on 7; the
//   sequence and rcv_nxt loaded, compared and branched on 4; the
//   acknowledgement and snd_nxt loaded, subtracted and tested 4);
// - the timestamp option (12: our header length tested 2; the option word
//   loaded and compared with its constant made in two, branched 5; the
//   value and the echo loaded and stored 4; the saw-timestamp bit set 1);
// - the value against the stored one, subtracted and tested (4);
// - the length against the header length (2);
// - the waiting reader tested: its task loaded and compared (3);
// - the checksum state loaded and tested (3);
// - the receiver's RTT from the echo (18: the echo tested 2, the payload
//   length made and compared with the peer's MSS estimate 4, the sample
//   from the clock 3 and a zero sample made one 2, the estimate loaded and
//   tested for none 3, its moving average shifted, taken off, raised by
//   the sample and stored 4);
// - the memory charge against the forward allocation (4);
// - the hit counted (4: the namespace's table loaded, the slot loaded,
//   raised and stored);
// - the header pulled off (4: data and length loaded, moved and stored);
// - the buffer linked at the queue's tail (8: the tail loaded 1, four links
//   stored 4, the count loaded, raised and stored 3);
// - the buffer charged (10: owner and release hook stored 3, receive memory
//   raised in a reservation loop 4, forward allocation lowered 3);
// - rcv_nxt from the segment's end (2);
// - the data's bookkeeping (37: the ACK marked scheduled 3; the last
//   segment size cleared 2; the peer's segment size taken, the buffer's
//   offload size tested before its length 4, compared with the estimate 3
//   and stored as it 1; the receiver's RTT window: its start tested and
//   the mark compared 5; the ACK timeout: found set 3, the gap since the
//   last data made 2 and compared with 20 ms 2, the timeout halved, raised
//   and stored 3, the time stored 1; ECN tested 3; the window growth's
//   length and ceiling tests 5);
// - the timestamp kept, the segment starting at the window edge (9: the
//   edge compared 3, the seconds clock read 4, the value and its second
//   stored 2);
// - the ACK: the acknowledgement compared with snd_una (3), the decision's
//   data since the last window and quick-ACK tests (9), and the delayed ACK
//   scheduled with its timer already pending (17: the ACK timeout compared
//   with the 40 ms bound 2, the due time made from the clock 1, the
//   pending bits tested for the timer 2, the blocked mark loaded and
//   tested 3, the nearly-due test 5: a quarter of the timeout added to the
//   clock, the stored expiry loaded, compared and branched on, and the new
//   due time compared with the stored one, which stays 4; the timer
//   pending at it is left alone);
// - the data-ready callback finding no one waiting (7: the sleeper test 4,
//   the asynchronous-owner flag loaded, masked and branched on 3; the
//   callback lock's read side is no work on one processor with the bottom
//   halves held off);
// - the data-ready callback's pointer loaded, moved to CTR, branched to
//   and returned from (4); it makes no further call through a pointer, so
//   it keeps no frame, and the receive entry and its helpers are called
//   directly.
//
// Floor 308 for one acknowledged segment, half the work of a pair whose
// second segment sends the ACK (616 / 2 = 308: the receive work each does
// as above without the edge's timestamp and the ACK decision, 2 x 140; the
// first's timestamp kept at the window edge 9; the second's edge compared
// and found behind it 3; the decision's tests for both 2 x 9; the first's
// delayed ACK scheduled with its timer armed, the ACK timeout compared with
// the 40 ms bound 2, the pending bits tested 2, the due time made 3, the
// marks and the expiry stored 3, the timer found pending at that expiry and
// left alone, its link and expiry loaded and tested 6; the window chosen
// for the second's decision 20, from the free space of the limit and the
// charge scaled 4, the full space bounded by the clamp 5, the half test 3,
// the threshold 3, the rounding to the peer's segment size by a divide and
// a multiply 3 and the comparison with the offered window 2; the socket's
// state tested for CLOSE 3; the ACK's buffer allocated and freed at the
// socket-buffer benchmark's floor 136; its control block's eight fields
// stored 8; its sequence, the send window's end made from snd_una and
// snd_wnd and compared with snd_nxt 6; its send time stored from the clock
// the receive read 1; the congestion module's time-stamp flag loaded
// through its operations and tested 4; the established options chosen, the
// timestamp bit tested 2 and the SACK count and D-SACK mark loaded,
// combined and tested 4; nothing in flight, packets_out loaded and found
// zero 3 and the module's transmission-start hook loaded and tested 2; the
// header pushed, the data pointer and the length loaded, moved and stored
// and the transport header set 7; the write charge, owner and release hook
// stored 4 and the charge raised in a reservation loop 5, and its release
// when the buffer is freed, the hook called 3, owner and charge loaded 2,
// the charge lowered in a reservation loop 4 and tested for the last 2; the
// urgent mode's test, snd_up and snd_una loaded and compared 4; the ECN
// flag loaded and tested 3; its header's words made and stored 10; the
// timestamp option's three words 6; the header's window from the offer the
// decision made, the current window made from rcv_wup, rcv_wnd and rcv_nxt
// and kept from going negative 6 and compared with the offer 2, rcv_wnd and
// rcv_wup stored 3, the scale loaded and found zero 2 and the signed-window
// setting loaded and tested 4, bounded and scaled 4, the result tested for
// a zero window 2; the sum's hand-off through the family's send_check 4
// and the pseudo-header's sum for the device 8; the quick-ACK count tested 3 and the delayed-ACK state cleared 3 (the
// timer is left to find nothing pending); OutSegs counted 4; the hand-off
// through the family's output operation 4 and its result tested 2). The
// network layer's sum and output are the kept queue's and not counted.
//
// As built, the receive entry keeps no frame: it makes first the tests
// that would send the segment on to the body with its calls (the window's
// growth, ECN, the ACK timeout's and the segment size's rarer ways, some
// 20), and the in-order segment's excess is mostly those, the exported
// entry's branch to it (whose other entry, from the IPv4 receive, sends a
// reset itself) and the loads of the namespace and of the callback that
// the data-ready test compares with the default one; the acknowledged one's is
// mostly the ACK's: its buffer's allocation and free take about 350
// instructions (the write charge's release hook among them) against the
// pair's 297, the ACK's header and state about 185 with its window where
// their items come to 115, and each window chosen about 45.
#include <asm/time.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/time.h>
#include "tcp_fixture.h"

namespace {

const int OPS = 256;
const u32 PAYLOAD = 1448;

skbuff *tcp_bench_segment(u32 seq) {
    unsigned hl = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    skbuff *skb = alloc_skb(MAX_TCP_HEADER + hl + PAYLOAD, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    skb_reset_transport_header(skb);
    tcphdr *th = (tcphdr *)skb_put(skb, hl);
    memset(th, 0, hl);
    th->source = htons(80);
    th->dest = htons(5001);
    th->seq = htonl(seq);
    th->ack_seq = htonl(1000);
    th->doff_res = (u8)((hl / 4) << 4);
    th->flags = TCPHDR_ACK | TCPHDR_PSH;
    th->window = htons(65535);
    __be32 *p = (__be32 *)(th + 1);
    p[0] = htonl(0x0101080au);
    p[1] = htonl(2000);
    p[2] = htonl(tcp_time_stamp());
    memset(skb_put(skb, PAYLOAD), 'a', PAYLOAD);
    skb->ip_summed = csum_verified;
    tcp_segment_cb *cb = TCP_SKB_CB(skb);
    cb->seq = seq;
    cb->end_seq = seq + PAYLOAD;
    cb->ack_seq = 1000;
    cb->when = 0;
    cb->flags = 0;
    cb->sacked = 0;
    return skb;
}

// An established connection of TCP's record, timestamps on, its ACKs
// kept on the fixture's queue instead of sent.
void tcp_bench_conn(sock *sk) {
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    icsk->af_ops = &xt_tcp_af_ops;
    icsk->ca_ops = &tcp_reno_ops;
    icsk->rto = 200;
    icsk->ack.rcv_mss = (u16)PAYLOAD;
    icsk->ack.ato = TCP_ATO_MIN;
    icsk->ack.lrcvtime = tcp_time_stamp();
    tp->write_seq = tp->snd_nxt = tp->snd_una = tp->snd_up = tp->pushed_seq = 1000;
    tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = 5000;
    tp->rcv_wnd = tp->window_clamp = tp->rcv_ssthresh = 65535;
    tp->snd_wnd = tp->max_window = 65535;
    tp->mss_cache = 1448;
    tp->advmss = 1460;
    tp->rx_opt.mss_clamp = 1460;
    tp->rx_opt.tstamp_ok = 1;
    tp->rx_opt.ts_recent = 2000;
    tp->rx_opt.ts_recent_stamp = (u32)get_seconds();
    tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    tp->pred_flags = htonl(((u32)tp->tcp_header_len << 26) | 0x00100000u | tp->snd_wnd);
    sk->sk_state = TCP_ESTABLISHED;
    sk->rcvbuf_limit = 4 << 20;
    __sk_mem_schedule(sk, (OPS + 8) * 4096, SK_MEM_RECV);
}

// Runs OPS segments through header prediction; with acked, the ACKs go
// out as the decision says (every second segment) and are freed as a
// driver would after sending them, else each segment arrives just after
// an ACK. The time base's ticks of the loop, less those of the loop run
// without the segments and, with acked, of the kept queue's own work.
u64 tcp_bench_run(xtest *t, bool acked, u32 *acks) {
    skb_queue_head_init(&xt_tcp_kept);
    xt_tcp_v4_sock s;
    if (!s.sk)
        return 0;
    sock *sk = s.sk;
    tcp_sock *tp = tcp_sk(sk);
    tcp_bench_conn(sk);
    auto **segs = (skbuff **)kmalloc(OPS * sizeof(skbuff *), GFP_KERNEL);
    if (!segs)
        return 0;
    for (int i = 0; i < OPS; i++)
        segs[i] = tcp_bench_segment(5000 + (u32)i * PAYLOAD);
    u32 hits = snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_TCPHPHITS);
    *acks = 0;
    local_bh_disable();
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++) {
        if (!acked)
            tp->rcv_wup = tp->rcv_nxt;
        tcp_rcv_established(sk, segs[i], tcp_hdr(segs[i]), segs[i]->len);
        if (acked) {
            skbuff *ack = __skb_dequeue(&xt_tcp_kept);
            if (ack) {
                kfree_skb(ack);
                (*acks)++;
            }
        }
    }
    u64 t1 = get_tb();
    // The loop's own work without the segments, taken off.
    u64 t2 = get_tb();
    for (int i = 0; i < OPS; i++) {
        if (!acked)
            tp->rcv_wup = tp->rcv_nxt;
        asm volatile("" : : "r"(segs[i]) : "memory");
    }
    u64 t3 = get_tb();
    // With acked, the kept queue's work too: a pair's stand-in queued as
    // the fixture's output queues its ACK, taken off and counted, and the
    // other turn's queue found empty.
    skbuff *stand_in = acked ? alloc_skb(0, GFP_ATOMIC) : nullptr;
    u32 kept = 0;
    u64 t4 = get_tb();
    for (int i = 0; stand_in && i < OPS / 2; i++) {
        if (__skb_dequeue(&xt_tcp_kept))
            kept++;
        xt_tcp_keep(stand_in, 0);
        asm volatile("" : : : "memory");
        if (__skb_dequeue(&xt_tcp_kept))
            kept++;
    }
    u64 t5 = get_tb();
    if (stand_in)
        kfree_skb(stand_in);
    XT_EXPECT_EQ(t, kept, acked ? (u32)OPS / 2 : 0u);
    local_bh_enable();
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_TCPHPHITS) - hits, (u32)OPS);
    XT_EXPECT_EQ(t, skb_queue_len(&sk->rx_queue), (u32)OPS);
    XT_EXPECT_EQ(t, tp->rcv_nxt, 5000 + OPS * PAYLOAD);
    __skb_queue_purge(&sk->rx_queue);
    skb_queue_purge(&xt_tcp_kept);
    sk_stop_timer(sk, &tcp_csk(sk)->delack_timer);
    kfree(segs);
    return (t1 - t0) - (t3 - t2) - (t5 - t4);
}

void tcp_input_inorder_bench(xtest *t) {
    u32 acks;
    u64 ticks = tcp_bench_run(t, false, &acks);
    XT_EXPECT_EQ(t, acks, 0u);
    xtest_bench("in-order 1448-byte segment through header prediction onto the receive queue", ticks, OPS,
                175);
}

void tcp_input_acked_bench(xtest *t) {
    u32 acks;
    u64 ticks = tcp_bench_run(t, true, &acks);
    XT_EXPECT_EQ(t, acks, (u32)OPS / 2);
    xtest_bench("1448-byte segment received in order and acknowledged, ACK every second segment", ticks, OPS,
                308);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_input_bench, XTEST_CASE(tcp_input_inorder_bench), XTEST_CASE(tcp_input_acked_bench));
