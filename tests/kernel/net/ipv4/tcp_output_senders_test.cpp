// The segments TCP sends besides new data, on sockets whose segments are
// kept: the SYN of an active open and a simultaneous open's SYN-ACK, ACKs
// now and delayed, window and zero-window probes, and retransmission of
// one segment and of the queue.
#include <net/sch_generic.h>
#include "tcp_output_fixture.h"
#include <net/ipv4/tcp_internal.h>

namespace {

// Queues len bytes in a segment with room for more, and counts it sent.
skbuff *queue_sent(xt_tcp_sock &s, unsigned len, unsigned room, u8 flags = TCPHDR_ACK) {
    // Room is the buffer space asked for and len the part filled, so a caller passes room of at
    // least len. The collapse test asks for 1460 behind 100 bytes, which leaves space to copy the
    // following segments in.
    skbuff *skb = tcp_segment_alloc(s.sk, (int)room, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 0);
    memset(skb_put(skb, len), 0x33, len);
    skb->ip_summed = csum_offload;
    tcp_segment_cb *tcb = TCP_SKB_CB(skb);
    // Segments queued in a row get adjoining ranges. A FIN takes a sequence number of its own: 100
    // bytes with a FIN from 1000 give end_seq 1101.
    tcb->seq = s.tp->write_seq;
    tcb->end_seq = tcb->seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
    tcb->flags = flags;
    tcb->sacked = 0;
    // The packet count has to be set before tcp_skb_pcount() reads it for packets_out below.
    tcp_segment_tso_count_set(s.sk, skb, s.tp->mss_cache);
    __skb_queue_tail(&s.sk->tx_queue, skb);
    // The charge joins the socket's total along with the segment. The retransmission test below
    // scales its refusal limit from this total.
    s.sk->wmem_queued += (int)skb->mem_charge;
    // Moving snd_nxt together with write_seq makes the segment count as sent, though nothing was
    // transmitted. The list of kept segments stays empty, so whatever a test finds there later is
    // a retransmission.
    s.tp->write_seq = s.tp->snd_nxt = tcb->end_seq;
    s.tp->packets_out += (u32)tcp_skb_pcount(skb);
    return skb;
}

// Each case opens a fresh socket under one setting of sysctl_tcp_ecn. Only the value 1 asks for
// ECN in the SYN; 2 and 0 both send a plain one and leave ecn_flags clear.
void tcp_senders_connect_syn(xtest *t) {
    struct {
        int ecn;
        u8 flags, ecn_flags;
    } const cases[] = {
        { 2, TCPHDR_SYN, 0 },
        { 1, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, TCP_ECN_OK },
        { 0, TCPHDR_SYN, 0 },
    };
    // The setting is global to every socket, so it is put back once the cases are done.
    int saved = sysctl_tcp_ecn;
    for (const auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.sk->sk_state = TCP_SYN_SENT;
        sysctl_tcp_ecn = c.ecn;
        unsigned long opens = tcp_stat(TCP_MIB_ACTIVEOPENS);
        XT_EXPECT_EQ(t, tcp_connect(s.sk), 0);
        skbuff *syn = xt_tcp_sock::sent();
        XT_ASSERT(t, syn);
        XT_EXPECT_EQ(t, hdr_of(syn)->flags, c.flags);
        XT_EXPECT_EQ(t, ntohl(hdr_of(syn)->seq), 1000u);
        XT_EXPECT_EQ(t, payload_of(syn), 0u);
        kfree_skb(syn);
        XT_EXPECT_EQ(t, s.tp->ecn_flags, c.ecn_flags);
        // The SYN takes one sequence number. It leaves at 1000, so snd_nxt and write_seq stand at
        // 1001, while snd_una stays at 1000 until the peer acknowledges it.
        XT_EXPECT_EQ(t, s.tp->snd_una, 1000u);
        XT_EXPECT_EQ(t, s.tp->snd_nxt, 1001u);
        XT_EXPECT_EQ(t, s.tp->write_seq, 1001u);
        XT_EXPECT_EQ(t, s.tp->packets_out, 1u);
        XT_EXPECT_EQ(t, s.tp->rcv_nxt, 0u);
        // Kept for retransmission, not waiting to be sent.
        XT_EXPECT_EQ(t, skb_queue_len(&s.sk->tx_queue), 1u);
        XT_EXPECT(t, !tcp_send_head(s.sk));
        XT_EXPECT_EQ(t, s.icsk->rto, 3000u);
        XT_EXPECT_EQ(t, s.icsk->pending, ICSK_TIME_RETRANS);
        // Time may pass between arming the timer and this check, so the remainder may be a little
        // under the full 3000. The unsigned difference also holds when jiffies wraps.
        XT_EXPECT(t, s.icsk->timeout - jiffies <= 3000 && s.icsk->timeout - jiffies > 2900);
        XT_EXPECT_EQ(t, tcp_stat(TCP_MIB_ACTIVEOPENS), opens + 1);
    }
    sysctl_tcp_ecn = saved;
}

// A simultaneous open answers the peer's SYN by turning the queued SYN into a SYN-ACK. The test
// holds a clone of that SYN, so the queued buffer must be replaced by a copy and not rewritten in
// place.
void tcp_senders_synack(xtest *t) {
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    // No SYN has been queued yet, so there is nothing to turn into a SYN-ACK and the call fails.
    XT_EXPECT_EQ(t, tcp_send_synack(s.sk), -EFAULT);
    s.sk->sk_state = TCP_SYN_SENT;
    int saved = sysctl_tcp_ecn;
    // ECN is on for the connect only, so that the queued SYN carries ECE and CWR and their absence
    // from the SYN-ACK means something.
    sysctl_tcp_ecn = 1;
    XT_EXPECT_EQ(t, tcp_connect(s.sk), 0);
    sysctl_tcp_ecn = saved;
    // Removes the SYN that tcp_connect() sent, so the next kept segment is the SYN-ACK.
    drain();
    // The peer's SYN came without ECN: the SYN-ACK carries neither mark.
    s.tp->ecn_flags = 0;
    skbuff *syn = tcp_write_queue_head(s.sk);
    skbuff *clone = skb_clone(syn, GFP_KERNEL); // still in flight
    XT_ASSERT(t, clone);
    // Both amounts are read before the call, because the original SYN may be gone after it. From
    // there on syn is compared as a pointer and not dereferenced.
    s32 queued = s.sk->wmem_queued, syn_charge = (s32)syn->mem_charge;
    XT_EXPECT_EQ(t, tcp_send_synack(s.sk), 0);
    skbuff *head = tcp_write_queue_head(s.sk);
    XT_EXPECT(t, head != syn);
    XT_EXPECT_EQ(t, skb_queue_len(&s.sk->tx_queue), 1u);
    // The queue still holds one segment, so the old buffer's charge must come off as the copy's
    // goes on; otherwise the socket's total would drift with each replacement.
    XT_EXPECT_EQ(t, s.sk->wmem_queued, queued - syn_charge + (s32)head->mem_charge);
    // The clone stands for a SYN still held by a lower layer. Its flags must stay those of the SYN
    // that was sent.
    XT_EXPECT_EQ(t, TCP_SKB_CB(clone)->flags, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
    kfree_skb(clone);
    XT_EXPECT_EQ(t, TCP_SKB_CB(head)->flags, TCPHDR_SYN | TCPHDR_ACK);
    skbuff *sent = xt_tcp_sock::sent();
    XT_ASSERT(t, sent);
    XT_EXPECT_EQ(t, hdr_of(sent)->flags, TCPHDR_SYN | TCPHDR_ACK);
    XT_EXPECT_EQ(t, ntohl(hdr_of(sent)->seq), 1000u);
    kfree_skb(sent);
}

// A bare ACK normally carries snd_nxt as its sequence. In the last case the window ends at 1000 +
// 1000 = 2000, left of snd_nxt at 3000, so the ACK uses 2000 to remain acceptable to the peer.
void tcp_senders_ack_now(xtest *t) {
    struct {
        u32 snd_nxt, snd_wnd, seq;
    } const cases[] = {
        { 1000, 65535, 1000 },
        { 3000, 65535, 3000 },
        // The peer shrank its window below snd_nxt: its right edge.
        { 3000, 1000, 2000 },
    };
    for (const auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->snd_nxt = c.snd_nxt;
        s.tp->snd_wnd = c.snd_wnd;
        // Set as if a delayed ACK were waiting. Sending any ACK satisfies it, so both bits must be
        // clear afterwards.
        s.icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
        tcp_ack_now(s.sk);
        skbuff *ack = xt_tcp_sock::sent();
        XT_ASSERT(t, ack);
        XT_EXPECT_EQ(t, hdr_of(ack)->flags, TCPHDR_ACK);
        XT_EXPECT_EQ(t, ntohl(hdr_of(ack)->seq), c.seq);
        XT_EXPECT_EQ(t, ntohl(hdr_of(ack)->ack_seq), 5000u);
        XT_EXPECT_EQ(t, payload_of(ack), 0u);
        XT_EXPECT_EQ(t, s.icsk->ack.pending, 0);
        // What the layers below and a retransmit read of the buffer.
        const tcp_segment_cb *tcb = TCP_SKB_CB(ack);
        XT_EXPECT_EQ(t, tcb->seq, c.seq);
        // An ACK without data takes no sequence space, so its end equals its start.
        XT_EXPECT_EQ(t, tcb->end_seq, c.seq);
        XT_EXPECT_EQ(t, tcb->flags, TCPHDR_ACK);
        XT_EXPECT_EQ(t, tcb->sacked, 0);
        XT_EXPECT_EQ(t, ack->ip_summed, csum_offload);
        XT_EXPECT_EQ(t, tcp_skb_pcount(ack), 1);
        XT_EXPECT(t, !skb_is_gso(ack));
        XT_EXPECT_EQ(t, skb_shinfo(ack)->seg_type, 0);
        kfree_skb(ack);
    }
    // A closed socket has nothing to acknowledge and must send no segment.
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    s.sk->sk_state = TCP_CLOSE;
    tcp_ack_now(s.sk);
    XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 0u);
}

// The usual segment takes a short road: it must build what the full one
// does (taken here by a congestion module that stamps segments, which
// changes nothing else) and leave the socket as that does. Two sockets,
// one ACK or one cloned data segment each. An ACK sent with the window
// its decision took (offered) carries the one the full road takes.
void tcp_senders_xmit_roads(xtest *t) {
    struct {
        bool tstamp;
        u8 wscale, quick, sacks, ecn;
        // The first number is how far snd_up lies beyond snd_una, 0 meaning no urgent data. The
        // second is the payload in bytes, 0 meaning that a bare ACK is sent.
        u32 snd_up_ahead, data;
        bool offered;
        int rcvbuf;
    } const cases[] = {
        { false, 0, 0, 0, 0, 0, 0 },
        { true, 0, 0, 0, 0, 0, 0 },
        { true, 7, 2, 0, 0, 0, 0 },
        // The last quick ACK: the ACK timeout back to its minimum.
        { true, 2, 1, 0, 0, 0, 0 },
        { true, 0, 0, 1, 0, 0, 0 },
        { false, 0, 0, 2, 0, 0, 0 },
        { true, 0, 0, 0, TCP_ECN_OK | TCP_ECN_DEMAND_CWR, 0, 0 },
        { true, 0, 0, 0, 0, 10, 0 },
        { true, 0, 3, 0, 0, 0, 1448 },
        { false, 7, 0, 0, 0, 0, 100 },
        { true, 0, 0, 1, 0, 0, 500 },
        { true, 0, 0, 0, TCP_ECN_OK | TCP_ECN_QUEUE_CWR, 0, 500 },
        { true, 0, 0, 0, 0, 3000, 500 },
        { true, 0, 0, 0, 0, 0, 0, true },
        { false, 2, 2, 0, 0, 0, 0, true },
        // A small buffer: the offer falls left of the last right edge.
        { true, 0, 0, 0, 0, 0, 0, true, 4096 },
        { true, 0, 0, 1, 0, 0, 0, true, 4096 },
    };
    // A private copy, so that the shared Reno operations keep their flags. It is declared outside
    // the loop because the second socket of each case points to it.
    tcp_cong_ops stamping = tcp_reno_ops;
    stamping.flags |= TCP_CONG_RTT_STAMP;
    for (const auto &c : cases) {
        xt_tcp_sock s[2];
        XT_ASSERT(t, s[0].sk && s[1].sk);
        // Socket 0 takes the short road and socket 1 the full one. Everything set in the loop
        // below is the same for both, so a difference in the results comes from the road taken.
        s[1].icsk->ca_ops = &stamping;
        skbuff *queued[2] = {};
        for (int i = 0; i < 2; i++) {
            xt_tcp_sock &x = s[i];
            x.tp->rx_opt.tstamp_ok = c.tstamp;
            // The cached header length has to agree with tstamp_ok: 20 bytes without the timestamp
            // option, 32 with it.
            x.tp->tcp_header_len = (u16)(sizeof(tcphdr) + (c.tstamp ? TCPOLEN_TSTAMP_ALIGNED : 0));
            // A recognisable value, looked for at the end of the case in the third option word,
            // where the timestamp echo stands.
            x.tp->rx_opt.ts_recent = 0x12345678;
            x.tp->rx_opt.rcv_wscale = c.wscale;
            // Moved on so that the segment has something new to acknowledge; rcv_wup must have
            // followed to 9000 on both sockets afterwards.
            x.tp->rcv_nxt = 9000;
            x.icsk->ack.quick = c.quick;
            x.icsk->ack.ato = 100;
            x.icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
            x.tp->rx_opt.num_sacks = c.sacks;
            // The blocks lie above rcv_nxt and apart from each other: 10000 to 11000, then 13000
            // to 14000.
            for (u8 k = 0; k < c.sacks; k++)
                x.tp->selective_acks[k] = { 10000u + k * 3000u, 11000u + k * 3000u };
            x.tp->ecn_flags = c.ecn;
            x.tp->snd_up = x.tp->snd_una + c.snd_up_ahead;
            if (c.rcvbuf)
                x.sk->rcvbuf_limit = c.rcvbuf;
            if (c.data) {
                queued[i] = x.queue(c.data);
                XT_ASSERT(t, queued[i]);
                // The same time is stamped on both queued segments, so that a value taken from it
                // cannot make the two headers differ.
                TCP_SKB_CB(queued[i])->when = 777;
            } else {
                // With urgent data pending, snd_nxt goes one past snd_una. The ACK then leaves at
                // 1001 with snd_up at 1010, so the urgent point is still 9 ahead of it.
                x.tp->snd_nxt = x.tp->snd_una + (c.snd_up_ahead ? 1 : 0);
            }
        }
        // Read after the sockets are set up, so the rise of 2 checked below belongs to the two
        // sends alone.
        unsigned long segs = tcp_stat(TCP_MIB_OUTSEGS);
        skbuff *sent[2];
        for (int i = 0; i < 2; i++) {
            // In an offered case socket 0 works out its window first and passes it in, while
            // socket 1 still calls tcp_ack_now(). Equal bytes and equal rcv_wnd below show that
            // both ways advertise the same window.
            if (c.data)
                XT_EXPECT_EQ(t, tcp_segment_xmit(s[i].sk, queued[i], 1, GFP_KERNEL), 0);
            else if (c.offered && i == 0)
                tcp_ack_now_offered(s[i].sk, tcp_window_offer(s[i].sk));
            else
                tcp_ack_now(s[i].sk);
            // Taken right after each send, which ties the kept segment to its socket; the owner
            // check confirms it.
            sent[i] = xt_tcp_sock::sent();
            XT_ASSERT(t, sent[i]);
            XT_EXPECT(t, sent[i]->owner_sock == s[i].sk);
        }
        if (!c.data)
            XT_EXPECT_EQ(t, TCP_SKB_CB(sent[0])->when, TCP_SKB_CB(sent[1])->when);
        XT_EXPECT_EQ(t, tcp_stat(TCP_MIB_OUTSEGS), segs + 2);
        // The lengths are compared first, as memcmp() below reads the second one's length from
        // both buffers.
        XT_EXPECT_EQ(t, sent[0]->len, sent[1]->len);
        XT_EXPECT(t, !memcmp(sent[0]->data, sent[1]->data, sent[1]->len));
        XT_EXPECT_EQ(t, sent[0]->mem_charge, sent[1]->mem_charge);
        XT_EXPECT_EQ(t, payload_of(sent[0]), c.data);
        XT_EXPECT_EQ(t, s[0].tp->rcv_wnd, s[1].tp->rcv_wnd);
        XT_EXPECT_EQ(t, s[0].tp->rcv_wup, 9000u);
        XT_EXPECT_EQ(t, s[1].tp->rcv_wup, 9000u);
        XT_EXPECT_EQ(t, s[0].icsk->ack.quick, s[1].icsk->ack.quick);
        XT_EXPECT_EQ(t, s[0].icsk->ack.ato, s[1].icsk->ack.ato);
        XT_EXPECT_EQ(t, s[0].icsk->ack.pending, 0);
        XT_EXPECT_EQ(t, s[1].icsk->ack.pending, 0);
        XT_EXPECT_EQ(t, s[0].icsk->ack.pingpong, s[1].icsk->ack.pingpong);
        XT_EXPECT_EQ(t, s[0].tp->lsndtime, s[1].tp->lsndtime);
        XT_EXPECT_EQ(t, s[0].tp->ecn_flags, s[1].tp->ecn_flags);
        XT_EXPECT_EQ(t, inet_sk(s[0].sk)->ip_tos, inet_sk(s[1].sk)->ip_tos);
        if (c.tstamp)
            XT_EXPECT_EQ(t, ntohl(((const __be32 *)(hdr_of(sent[0]) + 1))[2]), 0x12345678u);
        kfree_skb(sent[0]);
        kfree_skb(sent[1]);
    }
}

// The expected delay is the smallest of three values: ato, a cap of 500 (200 when pingpong or
// ICSK_ACK_PUSHED is set), and the round-trip time raised to at least 40. With ato 1000 and a
// round trip of 100 that gives 100; with ato 30 and a round trip of 10 it stays 30.
void tcp_senders_delayed_ack(xtest *t) {
    struct {
        u32 ato;
        u8 pingpong, pending;
        // The smoothed round-trip time is kept times eight, hence the 8 * 10 for 10 ms. Zero means
        // no measurement yet, and then it sets no bound.
        u32 srtt_x8;
        unsigned long delay;
    } const cases[] = {
        { 40, 0, 0, 0, 40 },
        { 30, 0, 0, 8 * 10, 30 },
        { 1000, 0, 0, 0, 500 },
        { 1000, 1, 0, 0, 200 },
        { 1000, 0, ICSK_ACK_PUSHED, 0, 200 },
        { 1000, 0, 0, 8 * 100, 100 },
        // The RTT bound never goes below 40 ms.
        { 1000, 0, 0, 8 * 10, 40 },
        { 300, 1, 0, 8 * 10, 40 },
        { 150, 0, 0, 8 * 300, 150 },
    };
    for (const auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.icsk->ack.ato = c.ato;
        s.icsk->ack.pingpong = c.pingpong;
        s.icsk->ack.pending = c.pending;
        s.tp->srtt = c.srtt_x8;
        // Read before the call, so a tick in between can make the measured delay one longer; the
        // check allows for that.
        unsigned long now = jiffies;
        tcp_ack_schedule_delayed(s.sk);
        XT_EXPECT_EQ(t, s.icsk->ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER), ICSK_ACK_SCHED | ICSK_ACK_TIMER);
        unsigned long delay = s.icsk->ack.timeout - now;
        XT_EXPECT(t, delay >= c.delay && delay <= c.delay + 1);
        XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), 0u);
    }

    // Already armed: sent now when nearly due or blocked, else the earlier
    // expiry stays. The timer itself: one pending at the expiry kept stays
    // as it is with its one reference; one pending elsewhere or idle is
    // moved to it.
    struct {
        unsigned long armed_in;
        u8 blocked;
        unsigned long timer_in; // 0: not pending
        bool sent;
        unsigned long delay;
        int refs_added;
    } const armed[] = {
        { 5, 0, 0, true, 0, 0 },
        { 100, 1, 0, true, 0, 0 },
        { 100, 0, 0, false, 100, 1 },
        { 1000, 0, 0, false, 200, 1 },
        { 100, 0, 100, false, 100, 0 },
        { 100, 0, 300, false, 100, 0 },
    };
    for (const auto &c : armed) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        // With ato at 200 a new deadline would fall at 200. A deadline of 100 is earlier and
        // stays, one of 1000 gives way to 200, and one only 5 away is sent at once.
        s.icsk->ack.ato = 200;
        unsigned long now = jiffies;
        s.icsk->ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
        s.icsk->ack.timeout = now + c.armed_in;
        s.icsk->ack.blocked = c.blocked;
        if (c.timer_in)
            sk_reset_timer(s.sk, &s.icsk->delack_timer, now + c.timer_in);
        // Counted after the timer was set up above, so that only references taken by the call
        // show. Arming an idle timer adds one; moving a pending timer adds none, since it already
        // holds its own.
        int refs = atomic_read(&s.sk->sock_refs);
        tcp_ack_schedule_delayed(s.sk);
        XT_EXPECT_EQ(t, drain(), c.sent ? 1u : 0u);
        if (!c.sent) {
            unsigned long delay = s.icsk->ack.timeout - now;
            XT_EXPECT(t, delay >= c.delay && delay <= c.delay + 1);
            XT_EXPECT(t, timer_pending(&s.icsk->delack_timer));
            // The timer and the recorded deadline must agree. In the last case the timer was
            // pending at 300 and has to be brought forward to 100.
            XT_EXPECT_EQ(t, s.icsk->delack_timer.expires, s.icsk->ack.timeout);
            XT_EXPECT_EQ(t, atomic_read(&s.sk->sock_refs), refs + c.refs_added);
        }
    }
}

void tcp_senders_window_probe(xtest *t) {
    // Nothing to send: one probe a byte left of snd_una; urgent data
    // pending adds one at snd_una first.
    struct {
        // Urgent data counts as pending only while snd_up lies within 64 KB beyond snd_una: 1005
        // does, 1000 + 0x10000 is just too far and gives the single probe.
        u32 snd_up;
        unsigned count;
        u32 seqs[2];
    } const cases[] = {
        { 1000, 1, { 999 } },
        { 1005, 2, { 1000, 999 } },
        { 1000 + 0x10000, 1, { 999 } },
    };
    for (const auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->snd_up = c.snd_up;
        XT_EXPECT_EQ(t, tcp_window_probe_send(s.sk), 0);
        XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), c.count);
        for (unsigned i = 0; i < c.count; i++) {
            skbuff *skb = xt_tcp_sock::sent();
            XT_ASSERT(t, skb);
            // A probe at 999 repeats a sequence number that was already acknowledged, so the peer
            // drops it but answers with an ACK that tells its current window.
            XT_EXPECT_EQ(t, ntohl(hdr_of(skb)->seq), c.seqs[i]);
            XT_EXPECT_EQ(t, payload_of(skb), 0u);
            kfree_skb(skb);
        }
    }

    // Data waiting and a window of 1000 bytes: 1000 bytes go, pushed.
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    // Set before the data is queued. The bytes run from 1000 to 4000 and the window ends at 2000,
    // so the probe has to split the segment: 1000 bytes go and 2000 stay behind in a second
    // buffer.
    s.tp->snd_wnd = 1000;
    XT_ASSERT(t, s.queue(3000));
    XT_EXPECT_EQ(t, tcp_window_probe_send(s.sk), 0);
    skbuff *skb = xt_tcp_sock::sent();
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, ntohl(hdr_of(skb)->seq), 1000u);
    XT_EXPECT_EQ(t, payload_of(skb), 1000u);
    XT_EXPECT(t, hdr_of(skb)->flags & TCPHDR_PSH);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, s.tp->snd_nxt, 2000u);
    XT_EXPECT_EQ(t, s.tp->packets_out, 1u);
    // The push mark covers everything queued, up to 4000, and not just the part that went.
    XT_EXPECT_EQ(t, s.tp->pushed_seq, 4000u);
    XT_EXPECT_EQ(t, skb_queue_len(&s.sk->tx_queue), 2u);

    // A closed socket cannot probe and reports it with -1.
    s.sk->sk_state = TCP_CLOSE;
    XT_EXPECT_EQ(t, tcp_window_probe_send(s.sk), -1);
}

// A probe that went out raises the backoff by one, and the wait is the RTO shifted left by the new
// backoff: 200 << 1 = 400. From backoff 9 it would be 200 << 10 = 204800, which the limit cuts to
// 120000.
void tcp_senders_zero_window_backoff(xtest *t) {
    struct {
        u32 rto;
        u8 backoff;
        int xmit; // what the device queue answers
        u8 backoff_after, probes_after;
        unsigned long interval;
    } const cases[] = {
        { 200, 0, 0, 1, 1, 400 },
        { 3000, 0, 0, 1, 1, 6000 },
        { 200, 9, 0, 10, 1, 120000 },
        // The backoff stops at tcp_retries2; the interval at 120 s.
        { 200, 14, 0, 15, 1, 120000 },
        { 200, 15, 0, 15, 1, 120000 },
        { 120000, 15, 0, 15, 1, 120000 },
        // Held back here: no backoff, at most 500 ms.
        { 200, 0, NET_XMIT_DROP, 0, 1, 200 },
        { 200, 3, NET_XMIT_DROP, 3, 1, 500 },
    };
    for (const auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        // The window is closed before the data is queued, so the data waits and only a probe can
        // go out.
        s.tp->snd_wnd = 0;
        XT_ASSERT(t, s.queue(100));
        s.icsk->rto = c.rto;
        s.icsk->backoff = c.backoff;
        // The answer is global to the fixture, so it is set around this one call and cleared again
        // before anything else is sent.
        xt_tcp_xmit_result = c.xmit;
        unsigned long now = jiffies;
        tcp_zero_window_probe(s.sk);
        xt_tcp_xmit_result = 0;
        XT_EXPECT_EQ(t, s.icsk->backoff, c.backoff_after);
        XT_EXPECT_EQ(t, s.icsk->probes_out, c.probes_after);
        XT_EXPECT_EQ(t, s.icsk->pending, ICSK_TIME_PROBE0);
        // After a refusal the backoff is not raised and the cap is 500: backoff 0 waits 200 << 0 =
        // 200, while backoff 3 would wait 1600 and is cut to 500.
        unsigned long interval = s.icsk->timeout - now;
        XT_EXPECT(t, interval >= c.interval && interval <= c.interval + 1);
        // The fixture keeps the probe even when it answers with a drop, so there is one to free in
        // each case.
        XT_EXPECT_EQ(t, drain(), 1u);
    }
    // tcp_retries2 raised past 15 lets the backoff reach shifts that 32
    // bits of RTO << backoff do not hold (120000 << 26 is 0 in them): the
    // interval still stops at 120 s.
    {
        // 120000 is 1875 * 64, so shifting it by 26 gives an exact multiple of 2^32. A 32-bit
        // result would be 0 and the timer would fire at once, again and again, in place of waiting
        // the longest interval.
        int saved = sysctl_tcp_retries2;
        sysctl_tcp_retries2 = 40;
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        s.tp->snd_wnd = 0;
        XT_ASSERT(t, s.queue(100));
        s.icsk->rto = 120000;
        s.icsk->backoff = 25;
        unsigned long now = jiffies;
        tcp_zero_window_probe(s.sk);
        sysctl_tcp_retries2 = saved;
        XT_EXPECT_EQ(t, s.icsk->backoff, 26);
        unsigned long interval = s.icsk->timeout - now;
        XT_EXPECT(t, interval >= 120000 && interval <= 120001);
        drain();
    }
    // The window opened: the probing ends.
    xt_tcp_sock s;
    // The fixture's starting window has room for all 100 bytes, so they leave as ordinary data.
    // With nothing left waiting, the backoff and the probe count go back to zero.
    XT_ASSERT(t, s.sk);
    XT_ASSERT(t, s.queue(100));
    s.icsk->backoff = 4;
    s.icsk->probes_out = 3;
    tcp_zero_window_probe(s.sk);
    XT_EXPECT_EQ(t, s.icsk->backoff, 0);
    XT_EXPECT_EQ(t, s.icsk->probes_out, 0);
    XT_EXPECT_EQ(t, s.tp->packets_out, 1u);
    drain();
}

void tcp_senders_retransmit_one(xtest *t) {
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    skbuff *skb = queue_sent(s, 1000, 1000);
    XT_ASSERT(t, skb);
    unsigned long retrans = tcp_stat(TCP_MIB_RETRANSSEGS);
    // The retransmission notes how far sending had got, here 2500, in the segment's ack_seq and in
    // lost_retrans_low. An acknowledgement of data beyond that point can then show that the
    // retransmission itself was lost.
    s.tp->snd_nxt = 2500; // more went out after it
    XT_EXPECT_EQ(t, tcp_segment_retransmit(s.sk, skb), 0);
    skbuff *sent = xt_tcp_sock::sent();
    XT_ASSERT(t, sent);
    XT_EXPECT_EQ(t, ntohl(hdr_of(sent)->seq), 1000u);
    XT_EXPECT_EQ(t, payload_of(sent), 1000u);
    kfree_skb(sent);
    XT_EXPECT_EQ(t, tcp_stat(TCP_MIB_RETRANSSEGS), retrans + 1);
    XT_EXPECT_EQ(t, TCP_SKB_CB(skb)->sacked, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS);
    XT_EXPECT_EQ(t, TCP_SKB_CB(skb)->ack_seq, 2500u);
    // Three counts move together here: retransmissions still in flight, those an undo would have
    // to account for, and the connection's total.
    XT_EXPECT_EQ(t, s.tp->retrans_out, 1u);
    XT_EXPECT_EQ(t, s.tp->undo_retrans, 1);
    XT_EXPECT_EQ(t, s.tp->total_retrans, 1u);
    XT_EXPECT_EQ(t, s.tp->lost_retrans_low, 2500u);
    // This is the first retransmission, so its time becomes the start of the episode.
    XT_EXPECT_EQ(t, s.tp->retrans_stamp, TCP_SKB_CB(skb)->when);

    // Clones of the queue still held below: refused until they go.
    s32 held = 2 * s.sk->wmem_queued;
    atomic_add(held, &s.sk->wmem_charged);
    XT_EXPECT_EQ(t, tcp_segment_retransmit(s.sk, skb), -EAGAIN);
    atomic_sub(held, &s.sk->wmem_charged);
    XT_EXPECT_EQ(t, drain(), 0u);
}

void tcp_senders_retransmit_window(xtest *t) {
    // A shrunk window keeps segments past its end; the one at snd_una
    // goes as a probe.
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    // The first segment covers 1000 to 2000 and the second 2000 to 3000. With the window at 0 its
    // end is snd_una, 1000, so the second lies wholly beyond it and only the first may go.
    skbuff *first = queue_sent(s, 1000, 1000);
    skbuff *second = queue_sent(s, 1000, 1000);
    XT_ASSERT(t, first && second);
    s.tp->snd_wnd = 0;
    XT_EXPECT_EQ(t, tcp_segment_retransmit(s.sk, second), -EAGAIN);
    XT_EXPECT_EQ(t, tcp_segment_retransmit(s.sk, first), 0);
    // One segment in all: the refused call must not have sent anything.
    XT_EXPECT_EQ(t, drain(), 1u);
}

void tcp_senders_retransmit_fin(xtest *t) {
    // The data before the FIN was acknowledged: the FIN goes alone.
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    // The data covers 1000 to 1100 and the FIN sits at 1100, so with snd_una moved to 1100 the FIN
    // is the only thing unacknowledged.
    skbuff *skb = queue_sent(s, 100, 100, TCPHDR_ACK | TCPHDR_FIN);
    XT_ASSERT(t, skb);
    s.tp->snd_una = 1100;
    XT_EXPECT_EQ(t, tcp_segment_retransmit(s.sk, skb), 0);
    skbuff *sent = xt_tcp_sock::sent();
    XT_ASSERT(t, sent);
    XT_EXPECT_EQ(t, payload_of(sent), 0u);
    XT_EXPECT_EQ(t, ntohl(hdr_of(sent)->seq), 1100u);
    XT_EXPECT(t, hdr_of(sent)->flags & TCPHDR_FIN);
    kfree_skb(sent);
    // The queued segment itself is trimmed, not just the copy sent. Its start moves up to snd_una
    // and its end stays, leaving the single number of the FIN.
    XT_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, 1100u);
    XT_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, 1101u);
}

void tcp_senders_retransmit_collapse(xtest *t) {
    struct {
        int collapse;
        unsigned lens[3];
        unsigned queue_after, first_len;
    } const cases[] = {
        { 1, { 100, 100, 100 }, 1, 300 },
        { 0, { 100, 100, 100 }, 3, 100 },
        // Merged only while one MSS holds them.
        { 1, { 700, 700, 100 }, 2, 1400 },
    };
    int saved = sysctl_tcp_retrans_collapse;
    for (const auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        sysctl_tcp_retrans_collapse = c.collapse;
        skbuff *first = nullptr;
        for (unsigned len : c.lens) {
            // The room of 1460 lets the first buffer take in its neighbours. In the last case 700
            // + 700 = 1400 still fits one MSS, but another 100 would make 1500, so the third
            // segment stays on its own.
            skbuff *skb = queue_sent(s, len, 1460);
            XT_ASSERT(t, skb);
            if (!first)
                first = skb;
        }
        TCP_SKB_CB(tcp_write_queue_tail(s.sk))->flags |= TCPHDR_PSH;
        XT_EXPECT_EQ(t, tcp_segment_retransmit(s.sk, first), 0);
        XT_EXPECT_EQ(t, skb_queue_len(&s.sk->tx_queue), c.queue_after);
        XT_EXPECT_EQ(t, first->len, c.first_len);
        // The merged segment must cover the whole range of those it took in: three of 100 bytes
        // end at 1300.
        XT_EXPECT_EQ(t, TCP_SKB_CB(first)->end_seq, 1000 + c.first_len);
        // Each merge turns two packets into one, so packets_out has to fall with the queue, from 3
        // to 1 in the first case.
        XT_EXPECT_EQ(t, s.tp->packets_out, c.queue_after);
        XT_EXPECT_EQ(t, payload_of(xt_tcp_sock::sent()), c.first_len);
        drain();
    }
    sysctl_tcp_retrans_collapse = saved;
}

void tcp_senders_retransmit_queue(xtest *t) {
    struct {
        u8 ca_state;
        u32 cwnd;
        unsigned sent;
        int mib;
    } const cases[] = {
        { TCP_CA_Recovery, 10, 2, EXT_MIB_TCPFASTRETRANS },
        { TCP_CA_Loss, 10, 2, EXT_MIB_TCPSLOWSTARTRETRANS },
        // The window: one in flight (the unmarked one) and room for one.
        { TCP_CA_Loss, 2, 1, EXT_MIB_TCPSLOWSTARTRETRANS },
        { TCP_CA_Loss, 1, 0, EXT_MIB_TCPSLOWSTARTRETRANS },
    };
    int saved = sysctl_tcp_retrans_collapse;
    // Collapsing is switched off because segments of 500 bytes would fit together in one MSS, and
    // the test needs them apart to see which ones are sent.
    sysctl_tcp_retrans_collapse = 0;
    for (const auto &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        skbuff *segs[3];
        for (skbuff *&skb : segs) {
            skb = queue_sent(s, 500, 500);
            XT_ASSERT(t, skb);
        }
        // The first and third segments, at 1000 and 2000, are marked lost and the one at 1500 is
        // not. The run must step over it and go on to the third.
        TCP_SKB_CB(segs[0])->sacked = TCPCB_LOST;
        TCP_SKB_CB(segs[2])->sacked = TCPCB_LOST;
        // This must agree with the two marks, as the packets in flight are worked out from the
        // counters: 3 out less 2 lost leaves 1. A cwnd of 2 then has room for one retransmission
        // and a cwnd of 1 for none.
        s.tp->lost_out = 2;
        // Set to the end of what was sent, 2500, so that both lost segments lie below the point up
        // to which the run looks.
        s.tp->retransmit_high = s.tp->snd_nxt;
        s.tp->snd_cwnd = c.cwnd;
        // The state decides which counter a retransmission is booked under: fast retransmit in
        // recovery, slow start after a loss.
        s.icsk->ca_state = c.ca_state;
        unsigned long before = ext_stat(c.mib);
        tcp_retransmit_queue_run(s.sk);
        XT_EXPECT_EQ(t, xt_tcp_sock::sent_count(), c.sent);
        XT_EXPECT_EQ(t, ext_stat(c.mib), before + c.sent);
        u32 seqs[] = { 1000, 2000 };
        for (unsigned i = 0; i < c.sent; i++) {
            skbuff *skb = xt_tcp_sock::sent();
            XT_EXPECT_EQ(t, ntohl(hdr_of(skb)->seq), seqs[i]);
            kfree_skb(skb);
        }
        XT_EXPECT_EQ(t, s.tp->retrans_out, c.sent);
        // The hole was not retransmitted.
        XT_EXPECT_EQ(t, TCP_SKB_CB(segs[1])->sacked, 0);
        // The timer is checked only when something was sent, as the last case sends nothing that
        // would need it.
        if (c.sent)
            XT_EXPECT_EQ(t, s.icsk->pending, ICSK_TIME_RETRANS);
    }
    sysctl_tcp_retrans_collapse = saved;
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_senders, XTEST_CASE(tcp_senders_connect_syn), XTEST_CASE(tcp_senders_synack),
            XTEST_CASE(tcp_senders_ack_now), XTEST_CASE(tcp_senders_xmit_roads),
            XTEST_CASE(tcp_senders_delayed_ack),
            XTEST_CASE(tcp_senders_window_probe), XTEST_CASE(tcp_senders_zero_window_backoff),
            XTEST_CASE(tcp_senders_retransmit_one), XTEST_CASE(tcp_senders_retransmit_window),
            XTEST_CASE(tcp_senders_retransmit_fin), XTEST_CASE(tcp_senders_retransmit_collapse),
            XTEST_CASE(tcp_senders_retransmit_queue));
