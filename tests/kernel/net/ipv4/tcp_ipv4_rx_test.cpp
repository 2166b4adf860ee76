// TCP's receive path on loopback: segments handed to the protocol-6
// handler as local delivery does, the replies taken at local output. The
// resets for closed ports and the segments never answered, the bad headers
// and sums, the diverter, the ACK replies, the owned socket's backlog
// limit, and the answers of TIME-WAIT sockets.
#include <net/dualstack.h>
#include <net/icmp.h>
#include <net/snmp.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <tests/kernel/framework/proc_files.h>
#include "tcp_ipv4_fixture.h"

namespace {

// The counters belong to init_net and run on from case to case, so the tests take a reading first
// and compare the difference rather than a total.
u32 tcp_mib(int f) { return snmp_fold_field(init_net.ipv4_tcp_mib, f); }

// Set back to 0 before each segment, so the value read afterwards counts that segment alone.
int diverted;
unsigned diverted_head; // the head's length of the last segment diverted
// Returning 0 claims the segment, so TCP looks up no socket and sends no reset; 1 declines it. The
// head length is noted here because this runs after TCP has pulled and checked the header but
// before it looks for a socket.
int rx_divert(int protocol, skbuff *skb) {
    if (protocol != IPPROTO_TCP)
        return 1;
    diverted++;
    diverted_head = skb_headlen(skb);
    return 0;
}
// One record serves two tests, so each deregisters it before ending, and the segments of later
// tests go on to the socket lookup.
dualstack_diverter rx_diverter = { .divert_fn = rx_divert, .next = nullptr };

// Nothing listens on 8181, so the reply is made from the segment alone. Without an ACK in it, the
// reset has sequence 0 and acknowledges all the segment occupied: 7 + 3 data bytes + 1 for the FIN
// = 11. With an ACK, the reset takes that number, 5555, as its sequence and carries no ACK. The
// malformed option does not stop the reset, an RST gets no answer, and port 179 at either end is
// dropped in silence.
void tcp_rx_closed_port_resets(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    // MSS option claiming 8 bytes in a 4-byte option area.
    static const u8 overrun[] = { 2, 8, 5, 0xb4 };
    struct {
        seg_spec seg;
        // Where this is false the reply fields are left at zero and not looked at, since the loop
        // moves on when nothing was sent.
        bool answered;
        u8 rflags;
        // The sequence and acknowledgment expected in the reset, in host order. SYN and FIN take
        // one number each: 1000 with both gives 1002, and 0xfffffffe with a SYN gives 0xffffffff.
        u32 rseq, rack;
    } cases[] = {
        { { 40000, 8181, TCPHDR_SYN, 1000, 0 }, true, TCPHDR_RST | TCPHDR_ACK, 0, 1001 },
        { { 40000, 8181, TCPHDR_SYN | TCPHDR_FIN, 1000, 0 }, true, TCPHDR_RST | TCPHDR_ACK, 0, 1002 },
        { { 40000, 8181, TCPHDR_FIN | TCPHDR_PSH, 7, 0, 3 }, true, TCPHDR_RST | TCPHDR_ACK, 0, 11 },
        { { 40000, 8181, TCPHDR_ACK | TCPHDR_PSH, 7, 5555, 10 }, true, TCPHDR_RST, 5555, 0 },
        { { 40000, 8181, TCPHDR_SYN, 0xfffffffe, 0, 0, overrun, 4 }, true, TCPHDR_RST | TCPHDR_ACK, 0, 0xffffffff },
        { { 40000, 8181, TCPHDR_RST, 1000, 0 }, false },
        { { 40000, 8181, TCPHDR_RST | TCPHDR_ACK, 1000, 77 }, false },
        { { 40000, 179, TCPHDR_SYN, 1000, 0 }, false },
        { { 179, 8181, TCPHDR_SYN, 1000, 0 }, false },
    };
    for (auto &c : cases) {
        // Both readings are taken anew for each row, so a failure in one row does not shift the
        // counts expected in the next.
        u32 rsts = tcp_mib(TCP_MIB_OUTRSTS), insegs = tcp_mib(TCP_MIB_INSEGS);
        skbuff *skb = xt_seg(c.seg);
        XT_ASSERT(t, skb);
        // The handler takes the segment over and returns 0 whether it answered or dropped it, so
        // the test frees the reply but not what it sent in.
        XT_EXPECT_EQ(t, tcp_v4_receive(skb), 0);
        // A segment counts as received even if it is then dropped, as the rows with port 179 and
        // with RST show.
        XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_INSEGS), insegs + 1);
        skbuff *out = cap.next();
        XT_EXPECT_EQ(t, out != nullptr, c.answered);
        XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_OUTRSTS), rsts + (c.answered ? 1 : 0));
        if (!out)
            continue;
        tcphdr *th = cap.th(out);
        // A bare 20-byte header: the reset carries no options and echoes no data, even when the
        // segment had some.
        XT_EXPECT_EQ(t, cap.tlen(out), 20u);
        XT_EXPECT_EQ(t, th->doff_res >> 4, 5);
        XT_EXPECT_EQ(t, th->flags, c.rflags);
        XT_EXPECT_EQ(t, ntohl(th->seq), c.rseq);
        XT_EXPECT_EQ(t, ntohl(th->ack_seq), c.rack);
        // The reply goes back the way the segment came, so its source is the segment's destination
        // port and the other way round.
        XT_EXPECT_EQ(t, ntohs(th->source), c.seg.dport);
        XT_EXPECT_EQ(t, ntohs(th->dest), c.seg.sport);
        XT_EXPECT(t, cap.sum_ok(out));
        // The hook stole the segment from the stack, which leaves the test as its owner.
        kfree_skb(out);
    }
}

// Each row tells how far a segment gets before it is dropped. INERRS shows a failure that TCP
// counts, the diverter's count shows that the segment passed the early checks, and no row may draw
// a reply. The lengths stand on either side of the limit for summing on arrival: 20 + 56 = 76
// bytes is summed at once, 20 + 57 = 77 is not.
void tcp_rx_bad_segments(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    XT_ASSERT(t, register_dualstack_diverter(&rx_diverter) == 0);
    struct {
        const char *what;
        seg_spec seg;
        // The rise expected in INERRS. A data offset of 4 words is 16 bytes, less than a TCP
        // header, and counts as an error. An offset of 15 words asks for 60 bytes where 28 are
        // present, and that drop is not counted.
        u32 inerrs;
        int diverted;
    } cases[] = {
        // Short segments are summed on arrival, longer ones when needed:
        // the diverter claims them first.
        { "bad sum, 76 bytes", { 40000, 8181, TCPHDR_SYN, 1, 0, 56, nullptr, 0, -1, true }, 1, 0 },
        { "bad sum, 77 bytes", { 40000, 8181, TCPHDR_SYN, 1, 0, 57, nullptr, 0, -1, true }, 0, 1 },
        { "good sum, 77 bytes", { 40000, 8181, TCPHDR_SYN, 1, 0, 57 }, 0, 1 },
        { "data offset 4", { 40000, 8181, TCPHDR_SYN, 1, 0, 0, nullptr, 0, 4 }, 1, 0 },
        { "data offset past the packet", { 40000, 8181, TCPHDR_SYN, 1, 0, 8, nullptr, 0, 15 }, 0, 0 },
        { "port 179", { 40000, 179, TCPHDR_SYN, 1, 0, 57 }, 0, 0 },
    };
    for (auto &c : cases) {
        u32 inerrs = tcp_mib(TCP_MIB_INERRS);
        diverted = 0;
        skbuff *skb = xt_seg(c.seg);
        XT_ASSERT(t, skb);
        XT_EXPECT_EQ(t, tcp_v4_receive(skb), 0);
        XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_INERRS), inerrs + c.inerrs);
        XT_EXPECT_EQ(t, diverted, c.diverted);
        // A claimed segment must draw no reset either, though no socket has its port.
        XT_EXPECT(t, skb_queue_empty(&rx_out));
    }
    // From here on the segments must reach the socket lookup, which a registered diverter would
    // prevent by claiming them.
    deregister_dualstack_diverter(&rx_diverter);
    // Unclaimed, a 77-byte segment's bad sum is found before the reset.
    u32 inerrs = tcp_mib(TCP_MIB_INERRS), rsts = tcp_mib(TCP_MIB_OUTRSTS);
    skbuff *skb = xt_seg({ 40000, 8181, TCPHDR_SYN, 1, 0, 57, nullptr, 0, -1, true });
    XT_ASSERT(t, skb);
    tcp_v4_receive(skb);
    XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_INERRS), inerrs + 1);
    // A reset for a corrupt segment might go to the wrong peer, as its ports cannot be relied on,
    // so the sum has to be checked before the answer is sent.
    XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_OUTRSTS), rsts);
    XT_EXPECT(t, skb_queue_empty(&rx_out));
    // A segment this host sent over loopback leaves its sum to be made:
    // taken as checked, not counted as an error.
    skb = xt_seg({ 40000, 8181, TCPHDR_SYN, 1, 0, 0, nullptr, 0, -1, true });
    XT_ASSERT(t, skb);
    // With this mark the wrong sum in the header is not looked at: the segment goes on to the
    // lookup and draws the normal reset. INERRS stays at the one error of the segment before it,
    // hence the same inerrs + 1 below.
    skb->ip_summed = csum_offload;
    tcp_v4_receive(skb);
    XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_INERRS), inerrs + 1);
    XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_OUTRSTS), rsts + 1);
    skbuff *out = cap.next();
    XT_EXPECT(t, out != nullptr);
    kfree_skb(out);
}

// A header that does not lie in the head whole, its base or its options
// in a page: pulled into the head before TCP reads it.
void tcp_rx_header_pulled(xtest *t) {
    // The diverter serves as the probe here: it sees the segment after the pull and records the
    // head's length. As it also claims the segment, no reset is sent and no rx_capture is needed.
    XT_ASSERT(t, register_dualstack_diverter(&rx_diverter) == 0);
    static const u8 opts[12] = { 2, 4, 0x05, 0xb4, 1, 1, 1, 1, 1, 1, 1, 0 };
    static const struct {
        const char *what;
        // The header is 20 + 12 = 32 bytes. With 12 in the page the base header stays whole in the
        // head; with 24 just 8 bytes stay, so even the data offset field has to be pulled before
        // it can be read.
        unsigned paged; // of the 32-byte header, in a page
    } cases[] = {
        { "options in a page", 12 },
        { "base header split", 24 },
    };
    for (const auto &c : cases) {
        u32 inerrs = tcp_mib(TCP_MIB_INERRS);
        diverted = 0;
        diverted_head = 0;
        skbuff *skb = xt_seg({ 40000, 8181, TCPHDR_SYN, 1, 0, 0, opts, sizeof(opts) });
        XT_ASSERT(t, skb);
        page *pg = alloc_page(GFP_KERNEL);
        XT_ASSERT(t, pg);
        // The last bytes of the header go to the page before the tail is moved back over them.
        memcpy(page_address(pg), skb->tail - c.paged, c.paged);
        skb_shared_area *sh = skb_shinfo(skb);
        sh->page_frags[0] = { pg, 0, c.paged };
        sh->frag_count = 1;
        // Length moves from the head to the page: the tail drops and data_len rises by the same
        // amount, while skb->len stays 32 because it covers both.
        skb->tail -= c.paged;
        skb->data_len = c.paged;
        memset(skb->tail, 0, c.paged); // no stale copy behind the head
        XT_CASE_EQ(t, c.what, tcp_v4_receive(skb), 0);
        XT_CASE_EQ(t, c.what, diverted, 1);
        // The base header and its options, 20 + 12 bytes, all lie in the head by now.
        XT_CASE_EQ(t, c.what, diverted_head, 32u);
        // A level count also shows that the right bytes were pulled. At 32 bytes the segment is
        // short enough to be summed on arrival, and zeros in place of the page's bytes would fail
        // that sum.
        XT_CASE_EQ(t, c.what, tcp_mib(TCP_MIB_INERRS), inerrs);
    }
    deregister_dualstack_diverter(&rx_diverter);
}

// Calls the reply routine directly, with no socket: addresses and ports come from the segment,
// turned round, while sequence 100, acknowledgment 200 and window 5840 come from the arguments.
// The timestamp to echo decides the length: 77 adds a 12-byte option, 20 + 12 = 32, and 0 means no
// option.
void tcp_rx_ack_replies(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    static const u32 stamps[] = { 77, 0 };
    for (u32 ts : stamps) {
        skbuff *skb = xt_seg({ 40000, 8181, TCPHDR_ACK, 1, 2 });
        XT_ASSERT(t, skb);
        u32 segs = tcp_mib(TCP_MIB_OUTSEGS);
        tcp_v4_reply_ack(skb, 100, 200, 5840, ts, 0, 0);
        // The routine only reads the segment it answers, which remains the caller's to free.
        kfree_skb(skb);
        XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_OUTSEGS), segs + 1);
        skbuff *out = cap.next();
        XT_ASSERT(t, out);
        tcphdr *th = cap.th(out);
        XT_EXPECT_EQ(t, cap.tlen(out), ts ? 32u : 20u);
        XT_EXPECT_EQ(t, tcp_hdr_bytes(th), ts ? 32u : 20u);
        XT_EXPECT_EQ(t, th->flags, TCPHDR_ACK);
        XT_EXPECT_EQ(t, ntohl(th->seq), 100u);
        XT_EXPECT_EQ(t, ntohl(th->ack_seq), 200u);
        XT_EXPECT_EQ(t, ntohs(th->window), 5840);
        XT_EXPECT_EQ(t, ntohs(th->source), 8181);
        XT_EXPECT_EQ(t, ntohs(th->dest), 40000);
        if (ts) {
            const __be32 *opt = (const __be32 *)(th + 1);
            // Two NOPs, then kind 8 and length 10: the padding puts the two timestamps on word
            // boundaries. The word at index 1 is the sender's own clock and is not compared; index
            // 2 is the echo.
            XT_EXPECT_EQ(t, ntohl(opt[0]), 0x0101080au);
            XT_EXPECT_EQ(t, ntohl(opt[2]), 77u);
        }
        XT_EXPECT(t, cap.sum_ok(out));
        kfree_skb(out);
    }
}

// While a user owns the socket, a segment is not processed but put on the backlog, if there is
// room. The three rows run on one socket and the backlog carries over between them: the first
// segment fits exactly, the second is one byte over and is dropped, the third fits exactly again.
void tcp_rx_owned_backlog_limit(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    xt_tcp_v4_sock l;
    XT_ASSERT(t, l.sk);
    inet_sk(l.sk)->local_port = 8182;
    XT_ASSERT(t, inet_csk_listen_start(l.sk, 8) == 0);
    // Ownership is set by hand, as if a system call held the socket, which sends the segments
    // below to the backlog.
    l.sk->sk_lock.owned_by_user = 1;
    skbuff *probe = xt_seg({ 40000, 8182, TCPHDR_SYN, 1, 0 });
    XT_ASSERT(t, probe);
    // The charge for a segment depends on how the buffer was allocated, so it is measured on one
    // built from the same values and not assumed.
    u32 size = probe->mem_charge;
    kfree_skb(probe);
    // Receive memory + backlog + the segment against the buffer, to the byte.
    struct {
        s32 rcvbuf;
        // The total after the row, not its own share. In the second row it stays at size: a limit
        // of 2 * size - 1 has no room for size + size.
        u32 backlog_after;
    } cases[] = { { (s32)size, size }, { (s32)(2 * size - 1), size }, { (s32)(2 * size), 2 * size } };
    for (auto &c : cases) {
        l.sk->rcvbuf_limit = c.rcvbuf;
        skbuff *skb = xt_seg({ 40000, 8182, TCPHDR_SYN, 1, 0 });
        XT_ASSERT(t, skb);
        tcp_v4_receive(skb);
        XT_EXPECT_EQ(t, l.sk->backlog_len, c.backlog_after);
    }
    // The backlog is taken off and the ownership cleared in one hold of the lock, so no segment
    // can join in between. The segments are freed below without being processed, so the listener
    // makes no request from them.
    spin_lock_bh(&l.sk->sk_lock.slock);
    skbuff *skb = l.sk->backlog_head;
    l.sk->backlog_head = l.sk->backlog_tail = nullptr;
    l.sk->backlog_len = 0;
    l.sk->sk_lock.owned_by_user = 0;
    spin_unlock_bh(&l.sk->sk_lock.slock);
    int queued = 0;
    while (skb) {
        // The link has to be read before the segment that holds it is freed.
        skbuff *n = skb->queue_next;
        kfree_skb(skb);
        skb = n;
        queued++;
    }
    // The first and third segments; the second was dropped and never linked.
    XT_EXPECT_EQ(t, queued, 2);
    XT_EXPECT(t, skb_queue_empty(&rx_out));
    inet_csk_listen_stop(l.sk);
}

// A connection from 127.0.0.1 to 127.0.0.1:8183 (only connecting with
// substate 0) moved into TIME-WAIT in the substate given: the peer's next byte 5000 and window 5840, ours
// 9000; the socket that made it is closed.
struct rx_conn {
    // Declared first, so it outlives the destructor's body, which takes the TIME-WAIT record away
    // before this socket goes.
    xt_tcp_v4_sock s;
    u16 port = 0;
    // Needs a live rx_capture, which brings lo up, sets up rx_out and takes the SYN that
    // connecting sends. A step that fails returns early, and the tests notice by a missing record,
    // a port still 0 or a wrong state.
    explicit rx_conn(int substate) {
        if (!s.sk)
            return;
        sockaddr_in sin = xt_sin(lo_addr, 8183);
        if (tcp_v4_connect(s.sk, (sockaddr *)&sin, sizeof(sin)))
            return;
        // Drops the connection's own SYN, so that the next segment taken is the answer to what the
        // test sends.
        skb_queue_purge(&rx_out);
        // The port that connecting picked, in host order as xt_seg and the lookup in find take it.
        port = inet_sk(s.sk)->local_port;
        if (!substate)
            return;
        tcp_sock *tp = tcp_sk(s.sk);
        // These numbers are what the record answers with later, so they must be in place before
        // tcp_enter_time_wait.
        tp->rcv_nxt = tp->rcv_wup = 5000;
        tp->rcv_wnd = 5840;
        tp->rx_opt.rcv_wscale = 0; // the peer offered no window scaling
        tp->snd_nxt = 9000;
        // The state from which a connection enters the substate asked for: CLOSING leads to
        // TIME-WAIT, while FIN-WAIT-2 keeps its name as a substate and still awaits the peer's
        // FIN.
        tcp_set_state(s.sk, substate == TCP_TIME_WAIT ? (int)TCP_CLOSING : (int)TCP_FIN_WAIT2);
        tcp_enter_time_wait(s.sk, substate, 0);
    }
    // The record, with a reference, or null.
    inet_twsk *find() {
        // The receive path uses the same table from softirq, so the lookup is made with bottom
        // halves off.
        local_bh_disable();
        sock *sk = __inet_lookup_established(&init_net, &tcp_hashinfo, lo_addr, htons(8183), lo_addr, port, 0);
        local_bh_enable();
        // A full socket may be found too, such as one left connecting by substate 0. It is not a
        // record, so its reference is given back and the caller gets null.
        if (sk && sk->sk_state != TCP_TIME_WAIT) {
            sock_put(sk);
            return nullptr;
        }
        return (inet_twsk *)sk;
    }
    ~rx_conn() {
        // Does nothing if the test already ended the record. Otherwise the record comes off the
        // death row, and then the reference that find took is given back.
        if (inet_twsk *tw = find()) {
            inet_twsk_deschedule(tw, &tcp_death_row);
            inet_twsk_put(tw);
        }
    }
};

// Each row makes a fresh record expecting 5000 with a window of 5840, sends it one segment, and
// checks the reply and whether the record can still be found. In-window numbers run from 5000 up
// to 10840, so 4000 is old and 20000 lies beyond.
void tcp_rx_conn_answers(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    struct {
        const char *what;
        // TCP_TIME_WAIT or TCP_FIN_WAIT2. In the second the peer may still send its FIN, but data
        // past 5000 has no reader left, so it is reset and the record ends.
        int substate;
        int rfc1337;
        u8 flags;
        u32 seq;
        unsigned data_len;
        u8 reply; // 0 none, else its flags
        bool stays;
    } cases[] = {
        { "in-window RST kills", TCP_TIME_WAIT, 0, TCPHDR_RST, 5000, 0, 0, false },
        { "in-window RST kept with rfc1337", TCP_TIME_WAIT, 1, TCPHDR_RST, 5000, 0, 0, true },
        { "duplicate ACK absorbed", TCP_TIME_WAIT, 0, TCPHDR_ACK, 5000, 0, 0, true },
        { "old segment answered", TCP_TIME_WAIT, 0, TCPHDR_ACK, 4000, 10, TCPHDR_ACK, true },
        { "older SYN answered", TCP_TIME_WAIT, 0, TCPHDR_SYN, 4000, 0, TCPHDR_ACK, true },
        { "newer SYN, no listener", TCP_TIME_WAIT, 0, TCPHDR_SYN, 6000, 0, TCPHDR_ACK, true },
        { "FIN-WAIT-2: new data resets", TCP_FIN_WAIT2, 0, TCPHDR_ACK | TCPHDR_FIN, 5000, 5, TCPHDR_RST, false },
        { "FIN-WAIT-2: the FIN", TCP_FIN_WAIT2, 0, TCPHDR_ACK | TCPHDR_FIN, 5000, 0, TCPHDR_ACK, true },
        { "FIN-WAIT-2: out of window", TCP_FIN_WAIT2, 0, TCPHDR_ACK, 20000, 0, TCPHDR_ACK, true },
    };
    for (auto &c : cases) {
        rx_conn w(c.substate);
        inet_twsk *tw = w.find();
        XT_ASSERT(t, tw);
        XT_EXPECT_EQ(t, tw->substate, c.substate);
        // The reference is dropped before the segment arrives, so it plays no part in whether the
        // record stays.
        inet_twsk_put(tw);
        // The setting is global, so it is put back straight after the one call that it is meant to
        // affect.
        int saved = sysctl_tcp_rfc1337;
        sysctl_tcp_rfc1337 = c.rfc1337;
        // From the peer's side: its port 8183 is the source, and 9000 acknowledges all that was
        // sent.
        skbuff *skb = xt_seg({ 8183, w.port, c.flags, c.seq, 9000, c.data_len });
        XT_ASSERT(t, skb);
        tcp_v4_receive(skb);
        sysctl_tcp_rfc1337 = saved;
        skbuff *out = cap.next();
        XT_EXPECT_EQ(t, out ? cap.th(out)->flags : 0, c.reply);
        if (out && c.reply == TCPHDR_ACK) {
            XT_EXPECT_EQ(t, ntohl(cap.th(out)->seq), 9000u);
            // The FIN at 5000 takes one number, so its reply acknowledges 5001. In the other rows
            // nothing new is accepted and the reply repeats 5000.
            u32 ack = c.substate == TCP_FIN_WAIT2 && c.flags & TCPHDR_FIN ? 5001u : 5000u;
            XT_EXPECT_EQ(t, ntohl(cap.th(out)->ack_seq), ack);
            XT_EXPECT_EQ(t, ntohs(cap.th(out)->window), 5840);
        }
        if (out)
            kfree_skb(out);
        tw = w.find();
        XT_EXPECT_EQ(t, tw != nullptr, c.stays);
        if (tw) {
            // Once the peer's FIN is in, the record waits out TIME-WAIT like any other, though it
            // began in FIN-WAIT-2.
            if (c.substate == TCP_FIN_WAIT2 && c.flags & TCPHDR_FIN && c.stays)
                XT_EXPECT_EQ(t, tw->substate, TCP_TIME_WAIT);
            inet_twsk_put(tw);
        }
    }
}

// A SYN past the old connection may open a new one, with an initial
// sequence past the old one's by more than a window.
void tcp_rx_conn_new_syn(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    // The record expects 5000 and has sent up to 9000. The SYN at 6000 lies past the first, which
    // marks it as a new connection and not an old duplicate.
    rx_conn w(TCP_TIME_WAIT);
    inet_twsk *tw = w.find();
    XT_ASSERT(t, tw);
    skbuff *skb = xt_seg({ 8183, w.port, TCPHDR_SYN, 6000, 0 });
    XT_ASSERT(t, skb);
    TCP_SKB_CB(skb)->seq = 6000;
    TCP_SKB_CB(skb)->end_seq = 6001;
    // The record's routine is called directly, because with no listener on the port the whole
    // receive path would end in an ACK, as in the table of tcp_rx_conn_answers.
    XT_EXPECT_EQ(t, tcp_timewait_state_process(tw, skb, tcp_hdr(skb)), TCP_TW_SYN);
    // The initial sequence for the new connection comes back in the segment's when field: 9000 +
    // 65537 = 74537, more than an unscaled window of 65535 past the old one.
    XT_EXPECT_EQ(t, TCP_SKB_CB(skb)->when, 9000u + 65537u);
    kfree_skb(skb);
    // The caller still holds its reference for a SYN.
    inet_twsk_put(tw);
}

// The settings are the death row's own; with no record allowed a closing
// connection ends at once.
void tcp_rx_conn_settings(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    // Kept because the limit is global: left at 0, it would deny later tests their TIME-WAIT
    // records.
    int buckets = tcp_death_row.sysctl_max_tw_buckets;
    // The write returns the bytes taken, the digit and the newline. Reading the field afterwards
    // shows that the file and the death row share one variable.
    XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/tcp_tw_recycle", "1\n"), 2);
    XT_EXPECT_EQ(t, tcp_death_row.sysctl_tw_recycle, 1);
    XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/tcp_tw_recycle", "0\n"), 2);
    XT_EXPECT_EQ(t, tcp_death_row.sysctl_tw_recycle, 0);
    XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/tcp_max_tw_buckets", "0\n"), 2);
    XT_EXPECT_EQ(t, tcp_death_row.sysctl_max_tw_buckets, 0);
    {
        rx_conn w(TCP_TIME_WAIT);
        // Tells the two causes of a missing record apart: a port shows that the connection was
        // made, so the null below comes from the limit.
        XT_EXPECT(t, w.port != 0);
        XT_EXPECT(t, w.find() == nullptr);
        XT_EXPECT_EQ(t, w.s.sk->sk_state, TCP_CLOSE);
    }
    // Put back after the block above has ended, so that the whole life of w falls under the limit
    // of 0.
    tcp_death_row.sysctl_max_tw_buckets = buckets;
}

// A listener on 8184 with one pending request from 127.0.0.1:40000 (ISN
// 1000000, timestamps, window scale 2), its SYN-ACK taken.
struct rx_listener {
    xt_tcp_v4_sock l;
    // Borrowed from the listener's SYN table with no reference taken: not to be used once the
    // request has been dropped.
    request_sock *req = nullptr;
    rx_listener() {
        if (!l.sk)
            return;
        // Set in the socket directly, with no bind, before listening starts.
        inet_sk(l.sk)->local_port = 8184;
        if (inet_csk_listen_start(l.sk, 8))
            return;
        // In order: MSS 0x05b4 = 1460, SACK permitted, timestamp 77 with echo 0, a NOP, and window
        // scale 2. That is 4 + 2 + 10 + 1 + 3 = 20 bytes, a whole number of words as the data
        // offset needs.
        static const u8 opts[] = { 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 77, 0, 0, 0, 0, 1, 3, 3, 2 };
        skbuff *syn = xt_seg({ 40000, 8184, TCPHDR_SYN, 1000000, 0, 0, opts, sizeof(opts) });
        if (!syn)
            return;
        // Handed to the request routine directly and not through tcp_v4_receive, so the SYN is
        // still the caller's to free.
        tcp_v4_conn_request(l.sk, syn);
        kfree_skb(syn);
        // Drops the SYN-ACK, so that a test's first segment taken is the answer to its own.
        skb_queue_purge(&rx_out);
        req = pending();
    }
    // Searches the table afresh, so it tells whether the request is still there even when req has
    // gone stale. The search also yields the link before the request, which is not needed here.
    request_sock *pending() {
        request_sock **prev;
        return inet_csk_search_req(l.sk, &prev, htons(40000), lo_addr, lo_addr);
    }
    // Reads through req, so call it while the request is alive, and keep the value if it is needed
    // after.
    u32 snt_isn() const { return tcp_rsk(req)->snt_isn; }
    ~rx_listener() {
        // The constructor may have stopped before listening began, in which case there is nothing
        // to stop.
        if (l.sk && l.sk->sk_state == TCP_LISTEN)
            inet_csk_listen_stop(l.sk);
    }
};

u32 ext_mib(int f) { return snmp_fold_field(init_net.ipv4_ext_mib, f); }

// Each row sends one segment to a listener whose pending request has ISN 1000000, so 1000001 is
// the next number expected. The SYN repeated is answered by the SYN-ACK again; a different SYN or
// an RST in the window ends the request; a segment outside it draws an ACK. A valid ACK that meets
// a full accept queue is dropped in silence, or reset if abort_on_overflow is set.
void tcp_rx_request_check(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    struct {
        const char *what;
        u8 flags;
        u32 seq;
        int ack_off; // from snt_isn + 1
        bool queue_full;
        int abort_on_overflow;
        u8 reply; // 0 none
        bool stays;
        // The rises expected. A reset for a full queue counts as an embryonic reset but not as a
        // failed attempt.
        u32 embryonic, attempt_fails;
    } cases[] = {
        { "the SYN again", TCPHDR_SYN, 1000000, 0, false, 0, TCPHDR_SYN | TCPHDR_ACK, true, 0, 0 },
        { "another SYN in the window", TCPHDR_SYN, 1000001, 0, false, 0, TCPHDR_RST | TCPHDR_ACK, false, 1, 1 },
        { "out of window", TCPHDR_ACK, 2000000, 0, false, 0, TCPHDR_ACK, true, 0, 0 },
        { "no ACK", TCPHDR_PSH, 1000001, 0, false, 0, 0, true, 0, 0 },
        { "RST", TCPHDR_RST, 1000001, 0, false, 0, 0, false, 1, 1 },
        { "accept queue full", TCPHDR_ACK, 1000001, 0, true, 0, 0, true, 0, 0 },
        { "accept queue full, abort", TCPHDR_ACK, 1000001, 0, true, 1, TCPHDR_RST, false, 1, 0 },
    };
    for (auto &c : cases) {
        rx_listener rl;
        XT_ASSERT(t, rl.req);
        if (c.queue_full) {
            // One connection counted against a limit of 0 makes the queue look full, with none
            // really on it.
            rl.l.sk->accept_backlog = 1;
            rl.l.sk->accept_limit = 0;
        }
        int saved = sysctl_tcp_abort_on_overflow;
        sysctl_tcp_abort_on_overflow = c.abort_on_overflow;
        u32 embryonic = ext_mib(EXT_MIB_EMBRYONICRSTS), fails = tcp_mib(TCP_MIB_ATTEMPTFAILS);
        // An acknowledgment of snt_isn + 1 covers the SYN-ACK, whose SYN took one number.
        skbuff *skb = xt_seg({ 40000, 8184, c.flags, c.seq, rl.snt_isn() + 1 + c.ack_off });
        XT_ASSERT(t, skb);
        tcp_v4_receive(skb);
        sysctl_tcp_abort_on_overflow = saved;
        // The count was made up, so it is taken back before the listener is stopped.
        rl.l.sk->accept_backlog = 0;
        skbuff *out = cap.next();
        // PSH is masked out, so a reply passes with or without it.
        XT_EXPECT_EQ(t, out ? cap.th(out)->flags & ~TCPHDR_PSH : 0, c.reply);
        if (out && c.reply == TCPHDR_ACK) {
            XT_EXPECT_EQ(t, ntohl(cap.th(out)->seq), rl.snt_isn() + 1);
            XT_EXPECT_EQ(t, ntohl(cap.th(out)->ack_seq), 1000001u);
            // The SYN offered timestamps, so the ACK sent for a request carries them: 20 + 12
            // bytes.
            XT_EXPECT_EQ(t, tcp_hdr_bytes(cap.th(out)), 32u);
        }
        if (out)
            kfree_skb(out);
        XT_EXPECT(t, skb_queue_empty(&rx_out));
        XT_EXPECT_EQ(t, rl.pending() != nullptr, c.stays);
        // The table's count has to agree with the search: a request dropped but still counted
        // would use up the listener's room.
        XT_EXPECT_EQ(t, tcp_csk(rl.l.sk)->accept_queue.listen_opt->qlen, c.stays ? 1 : 0);
        XT_EXPECT_EQ(t, ext_mib(EXT_MIB_EMBRYONICRSTS) - embryonic, c.embryonic);
        XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_ATTEMPTFAILS) - fails, c.attempt_fails);
        // The valid ACK is remembered in the request even though no child could be made. req may
        // be read here because the request stayed.
        if (c.queue_full && c.stays)
            XT_EXPECT(t, inet_rsk(rl.req)->acked);
    }
}

// The ACK that completes the handshake makes the child and queues it for
// accept, out of the SYN table.
void tcp_rx_request_child(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    rx_listener rl;
    XT_ASSERT(t, rl.req);
    // Read now: the ACK below moves the request out of the SYN table.
    u32 isn = rl.snt_isn(), passive = tcp_mib(TCP_MIB_PASSIVEOPENS);
    skbuff *skb = xt_seg({ 40000, 8184, TCPHDR_ACK, 1000001, isn + 1 });
    XT_ASSERT(t, skb);
    tcp_v4_receive(skb);
    // The request has left the SYN table for the accept queue, where it carries the child. The
    // child is not accepted here, so it is still queued when rl stops the listener.
    XT_EXPECT(t, rl.pending() == nullptr);
    XT_EXPECT_EQ(t, tcp_csk(rl.l.sk)->accept_queue.listen_opt->qlen, 0);
    XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_PASSIVEOPENS), passive + 1);
    XT_EXPECT_EQ(t, rl.l.sk->accept_backlog, 1);
    request_sock *done = tcp_csk(rl.l.sk)->accept_queue.accept_head;
    XT_ASSERT(t, done && done->child);
    sock *child = done->child;
    tcp_sock *tp = tcp_sk(child);
    XT_EXPECT_EQ(t, tp->rcv_nxt, 1000001u);
    // The SYN-ACK used the number isn and the ACK covered it, so next to send, oldest
    // unacknowledged and next to write all meet at isn + 1.
    XT_EXPECT_EQ(t, tp->snd_nxt, isn + 1);
    XT_EXPECT_EQ(t, tp->snd_una, isn + 1);
    XT_EXPECT_EQ(t, tp->write_seq, isn + 1);
    // The completing ACK updated the window: its sequence is the last
    // that did.
    XT_EXPECT_EQ(t, tp->snd_wl1, 1000001u);
    // The peer's window scale 2 applies to its window of 5840.
    XT_EXPECT_EQ(t, tp->rx_opt.snd_wscale, 2);
    // 5840 << 2 = 23360. The window of the SYN itself is not scaled, but that of the completing
    // ACK is.
    XT_EXPECT_EQ(t, tp->snd_wnd, 5840u << 2);
    XT_EXPECT_EQ(t, tp->max_window, 5840u << 2);
    XT_EXPECT_EQ(t, tp->rx_opt.mss_clamp, 1460);
    // The timestamp of the SYN, as the completing ACK had none.
    XT_EXPECT_EQ(t, tp->rx_opt.ts_recent, 77u);
    XT_EXPECT_EQ(t, tp->tcp_header_len, 32);
    // Established by that ACK: the initial window for 1460-byte segments;
    // the route caches no RTT and the ACK has no timestamp, so the RTO
    // starts again at 3 s.
    XT_EXPECT_EQ(t, child->sk_state, TCP_ESTABLISHED);
    XT_EXPECT_EQ(t, tp->snd_cwnd, 3u);
    XT_EXPECT_EQ(t, tcp_csk(child)->rto, (u32)(3 * HZ));
    XT_EXPECT_EQ(t, ntohs(inet_sk(child)->peer_port), 40000);
    // Found by its 4-tuple.
    local_bh_disable();
    // Addresses and ports as the child sees them: the peer's first with its port in network order,
    // then its own with 8184 in host order. The reference this takes is dropped below.
    sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, lo_addr, htons(40000), lo_addr, 8184, 0);
    local_bh_enable();
    XT_EXPECT(t, found == child);
    if (found)
        sock_put(found);
    XT_EXPECT(t, skb_queue_empty(&rx_out));
}

// An ICMP error as ICMP hands it to TCP: the data at the quoted header of
// a segment from 127.0.0.1:sport to 127.0.0.1:dport with sequence seq;
// quoted_len bytes of TCP header quoted.
skbuff *xt_icmp_error(u8 type, u8 code, u16 sport, u16 dport, u32 seq, unsigned quoted_len = 8) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    icmphdr *ih = (icmphdr *)skb_put(skb, sizeof(icmphdr));
    memset(ih, 0, sizeof(*ih));
    ih->type = type;
    ih->code = code;
    // The ICMP header is marked as the transport header and then pulled, so type and code are
    // reached through that mark while the data starts at the quoted IP header.
    skb_reset_transport_header(skb);
    skb_pull(skb, sizeof(icmphdr));
    iphdr *iph = (iphdr *)skb_put(skb, sizeof(iphdr));
    memset(iph, 0, sizeof(*iph));
    iph->version_ihl = 0x45;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = iph->daddr = lo_addr;
    u8 *q = (u8 *)skb_put(skb, quoted_len);
    memset(q, 0, quoted_len);
    // Ports and sequence fill the first 8 bytes of a TCP header, and no other field is written, so
    // a quote of 8 is enough. A shorter one stays all zero.
    if (quoted_len >= 8) {
        tcphdr *th = (tcphdr *)q;
        th->source = htons(sport);
        th->dest = htons(dport);
        th->seq = htonl(seq);
    }
    skb->dev = init_net.loopback_dev;
    return skb;
}

u32 icmp_mib(int f) { return snmp_fold_field(init_net.ipv4_icmp_mib, f); }

// The rows share a connection with 100 to 200 outstanding. A quoted sequence at either end still
// belongs to it, as 100 and 200 show, and 201 does not. An error goes to pending_err when the
// socket asked for reports and no user owns it, else to soft_err; the connection stays established
// in all rows.
void tcp_rx_icmp_errors(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    struct {
        const char *what;
        u8 type, code;
        u32 seq;
        // other_port quotes 9999, where no socket matches; short_quote cuts the quote to 7 bytes,
        // one too few to hold the sequence.
        bool other_port, short_quote, owned, report_errors;
        u32 in_errors, out_of_window, lock_dropped;
        int pending_err, soft_err;
    } cases[] = {
        { "quote too short", ICMP_DEST_UNREACH, 1, 150, false, true, false, false, 1, 0, 0, 0, 0 },
        { "no socket", ICMP_DEST_UNREACH, 1, 150, true, false, false, false, 1, 0, 0, 0, 0 },
        { "time exceeded", ICMP_TIME_EXCEEDED, 0, 150, false, false, false, false, 0, 0, 0, 0, EHOSTUNREACH },
        { "parameter problem, reported", ICMP_PARAMETERPROB, 0, 100, false, false, false, true, 0, 0, 0, EPROTO, 0 },
        { "out of the send window", ICMP_DEST_UNREACH, 3, 201, false, false, false, true, 0, 1, 0, 0, 0 },
        { "owned", ICMP_DEST_UNREACH, 3, 200, false, false, true, true, 0, 0, 1, 0, ECONNREFUSED },
        { "code 16 ignored", ICMP_DEST_UNREACH, 16, 150, false, false, false, true, 0, 0, 0, 0, 0 },
        { "source quench ignored", 4, 0, 150, false, false, false, true, 0, 0, 0, 0, 0 },
    };
    for (auto &c : cases) {
        rx_conn w(0);
        xt_tcp_v4_sock &s = w.s;
        XT_ASSERT(t, s.sk && s.sk->sk_state == TCP_SYN_SENT);
        // rx_conn leaves the socket connecting, a state in which an error would end it, so it is
        // moved on by hand.
        tcp_set_state(s.sk, TCP_ESTABLISHED);
        tcp_sk(s.sk)->snd_una = 100;
        tcp_sk(s.sk)->snd_nxt = 200;
        inet_sk(s.sk)->report_errors = c.report_errors;
        // With the socket owned, the error is counted as lock-dropped and still left in soft_err,
        // even though report_errors is set in that row.
        s.sk->sk_lock.owned_by_user = c.owned;
        u32 in_errors = icmp_mib(ICMP_MIB_INERRORS), oow = ext_mib(EXT_MIB_OUTOFWINDOWICMPS),
            dropped = ext_mib(EXT_MIB_LOCKDROPPEDICMPS);
        // The quote is of a segment this socket sent, so its own port is the source and 8183 the
        // destination.
        skbuff *skb = xt_icmp_error(c.type, c.code, w.port, c.other_port ? 9999 : 8183, c.seq, c.short_quote ? 7 : 8);
        XT_ASSERT(t, skb);
        tcp_v4_icmp_error(skb, 0);
        kfree_skb(skb);
        s.sk->sk_lock.owned_by_user = 0;
        XT_EXPECT_EQ(t, icmp_mib(ICMP_MIB_INERRORS) - in_errors, c.in_errors);
        XT_EXPECT_EQ(t, ext_mib(EXT_MIB_OUTOFWINDOWICMPS) - oow, c.out_of_window);
        XT_EXPECT_EQ(t, ext_mib(EXT_MIB_LOCKDROPPEDICMPS) - dropped, c.lock_dropped);
        XT_EXPECT_EQ(t, s.sk->pending_err, c.pending_err);
        XT_EXPECT_EQ(t, s.sk->soft_err, c.soft_err);
        XT_EXPECT_EQ(t, s.sk->sk_state, TCP_ESTABLISHED);
        tcp_set_state(s.sk, TCP_CLOSE);
    }
    // Unreachable while connecting ends the attempt.
    rx_conn w(0);
    XT_ASSERT(t, w.s.sk && w.s.sk->sk_state == TCP_SYN_SENT);
    u32 snd = tcp_sk(w.s.sk)->snd_una;
    skbuff *skb = xt_icmp_error(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, w.port, 8183, snd);
    XT_ASSERT(t, skb);
    tcp_v4_icmp_error(skb, 0);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, w.s.sk->pending_err, EHOSTUNREACH);
    XT_EXPECT_EQ(t, w.s.sk->sk_state, TCP_CLOSE);
}

// For a listener the error names a pending request by its ISN.
void tcp_rx_icmp_error_request(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    rx_listener rl;
    XT_ASSERT(t, rl.req);
    u32 oow = ext_mib(EXT_MIB_OUTOFWINDOWICMPS);
    // Quotes the SYN-ACK, from 8184 to 40000. Its sequence must be the request's ISN exactly: one
    // more is counted as out of window and leaves the request, and the second error, with the
    // right number, removes it.
    skbuff *skb = xt_icmp_error(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 8184, 40000, rl.snt_isn() + 1);
    XT_ASSERT(t, skb);
    tcp_v4_icmp_error(skb, 0);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, ext_mib(EXT_MIB_OUTOFWINDOWICMPS) - oow, 1u);
    XT_EXPECT(t, rl.pending() != nullptr);
    skb = xt_icmp_error(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 8184, 40000, rl.snt_isn());
    XT_ASSERT(t, skb);
    tcp_v4_icmp_error(skb, 0);
    kfree_skb(skb);
    XT_EXPECT(t, rl.pending() == nullptr);
    XT_EXPECT_EQ(t, tcp_csk(rl.l.sk)->accept_queue.listen_opt->qlen, 0);
}

// Fragmentation needed: the route's MTU comes down and the connection's
// segment size with it; an MTU the route refuses is a soft EMSGSIZE when
// the socket forbids fragments; an owned socket is left alone.
void tcp_rx_icmp_frag_needed(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    struct {
        u32 info;
        bool owned;
        // The MTU expected in both the cookie and the route, or 0 if both are to stay as they
        // were.
        u32 cookie;
        int soft_err;
    } cases[] = { { 1000, false, 1000, 0 }, { 60, false, 0, EMSGSIZE }, { 1000, true, 0, 0 } };
    for (auto &c : cases) {
        rx_conn w(0);
        XT_ASSERT(t, w.s.sk && w.s.sk->route_cache);
        sock *sk = w.s.sk;
        tcp_set_state(sk, TCP_ESTABLISHED);
        // Fragments are forbidden, so an MTU of 60, which the route refuses, has to be told to the
        // socket as EMSGSIZE.
        inet_sk(sk)->pmtu_mode = IP_PMTUDISC_DO;
        u32 route_mtu = dst_metric(sk->route_cache, RTAX_MTU);
        // The first row works only if 1000 is a reduction.
        XT_EXPECT(t, route_mtu > 1000);
        tcp_sk(sk)->rx_opt.mss_clamp = 1460;
        // No options, so the segment size is the MTU less 20 bytes each for the IP and TCP
        // headers: 1000 - 40 = 960.
        tcp_sk(sk)->tcp_header_len = sizeof(tcphdr);
        // Starts the connection at the route's full MTU, so that a change of the cookie or the
        // segment size comes from the error.
        tcp_sync_mss(sk, route_mtu);
        u32 cookie = tcp_csk(sk)->pmtu_cookie;
        sk->sk_lock.owned_by_user = c.owned;
        skbuff *skb = xt_icmp_error(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, w.port, 8183, tcp_sk(sk)->snd_una);
        XT_ASSERT(t, skb);
        tcp_v4_icmp_error(skb, c.info);
        kfree_skb(skb);
        sk->sk_lock.owned_by_user = 0;
        XT_EXPECT_EQ(t, sk->soft_err, c.soft_err);
        XT_EXPECT_EQ(t, tcp_csk(sk)->pmtu_cookie, c.cookie ? c.cookie : cookie);
        XT_EXPECT_EQ(t, dst_metric(sk->route_cache, RTAX_MTU), c.cookie ? c.cookie : route_mtu);
        if (c.cookie)
            XT_EXPECT_EQ(t, tcp_sk(sk)->mss_cache, c.cookie - 40);
        tcp_set_state(sk, TCP_CLOSE);
        // The lowered MTU lives in the cached route, which the next row's connection to the same
        // address could pick up. The flush lets each row start from the full MTU.
        route_cache_flush(&init_net, 0);
    }
}

// With a reader waiting in a receive call segments go on the prequeue;
// the first wakes it and arms the delayed ACK at three quarters of the
// minimum RTO, and a prequeue past the receive buffer goes to the backlog
// handler whole.
void tcp_rx_prequeue(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    rx_conn w(0);
    XT_ASSERT(t, w.s.sk);
    sock *sk = w.s.sk;
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    tcp_set_state(sk, TCP_ESTABLISHED);
    // The handler that the prequeue is emptied into once it outgrows the buffer.
    sk->on_backlog = tcp_v4_do_rcv;
    // Poses as a reader waiting in a receive call; without a task here the segments would be
    // processed at once.
    tp->ucopy.task = current;
    unsigned long before = jiffies;
    for (int i = 0; i < 2; i++) {
        skbuff *skb = xt_seg({ 8183, w.port, TCPHDR_ACK, 5000, 0, 100 });
        XT_ASSERT(t, skb);
        tcp_v4_receive(skb);
    }
    XT_EXPECT_EQ(t, skb_queue_len(&tp->ucopy.prequeue), 2u);
    XT_EXPECT(t, icsk->ack.pending & ICSK_ACK_TIMER);
    XT_EXPECT(t, timer_pending(&icsk->delack_timer));
    long delay = (long)(icsk->ack.timeout - before);
    // The minimum RTO is HZ / 5, and three quarters of it is 3 * HZ / 20. Two ticks are allowed
    // for the time between reading jiffies and arming the timer.
    XT_EXPECT(t, delay >= 3 * HZ / 20 && delay <= 3 * HZ / 20 + 2);
    u32 memory = tp->ucopy.memory;
    XT_EXPECT(t, memory > 0);
    // Past the buffer: everything to the backlog handler, counted.
    u32 dropped = ext_mib(EXT_MIB_TCPPREQUEUEDROPPED);
    // The limit is exactly what the two queued segments take, so the third brings the total over
    // it.
    sk->rcvbuf_limit = (s32)memory;
    skbuff *skb = xt_seg({ 8183, w.port, TCPHDR_ACK, 5000, 0, 100 });
    XT_ASSERT(t, skb);
    tcp_v4_receive(skb);
    XT_EXPECT_EQ(t, skb_queue_len(&tp->ucopy.prequeue), 0u);
    XT_EXPECT_EQ(t, tp->ucopy.memory, 0u);
    // The two that waited and the one that overflowed: the count is of segments handed over, not
    // of overflows.
    XT_EXPECT_EQ(t, ext_mib(EXT_MIB_TCPPREQUEUEDROPPED) - dropped, 3u);
    // Undone by hand as no reader will come to do it: the task goes first, then the delayed ACK's
    // timer, which must not fire on a socket the test is done with.
    tp->ucopy.task = nullptr;
    sk_stop_timer(sk, &icsk->delack_timer);
    icsk->ack.pending = 0;
    skb_queue_purge(&rx_out);
    tcp_set_state(sk, TCP_CLOSE);
}

// An established socket's segment through the receive entry: a SYN in
// the window aborts the connection and is answered by a reset, an old one
// by an ACK.
void tcp_rx_established_syn(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    struct {
        const char *what;
        u32 seq;
        u8 reply;
        int state;
    } cases[] = {
        { "SYN in the window", 5000, TCPHDR_RST | TCPHDR_ACK, TCP_CLOSE },
        { "old SYN", 4000, TCPHDR_ACK, TCP_ESTABLISHED },
    };
    for (auto &c : cases) {
        rx_conn w(0);
        XT_ASSERT(t, w.s.sk);
        sock *sk = w.s.sk;
        tcp_sock *tp = tcp_sk(sk);
        tcp_set_state(sk, TCP_ESTABLISHED);
        // The window runs from 5000 up to 10840, so a SYN at 5000 is in it and one at 4000 is old.
        tp->rcv_nxt = tp->rcv_wup = 5000;
        tp->rcv_wnd = 5840;
        tp->snd_una = tp->snd_nxt = tp->snd_up = 9000;
        u32 aborts = ext_mib(EXT_MIB_TCPABORTONSYN);
        skbuff *skb = xt_seg({ 8183, w.port, TCPHDR_SYN, c.seq, 0 });
        XT_ASSERT(t, skb);
        XT_EXPECT_EQ(t, tcp_v4_receive(skb), 0);
        XT_EXPECT_EQ(t, sk->sk_state, c.state);
        XT_EXPECT_EQ(t, ext_mib(EXT_MIB_TCPABORTONSYN) - aborts, c.state == TCP_CLOSE ? 1u : 0u);
        skbuff *out = cap.next();
        XT_EXPECT_EQ(t, out ? cap.th(out)->flags : 0, c.reply);
        // The SYN carried no ACK, so the reset acknowledges it instead: 5000 + 1 = 5001.
        if (out && c.state == TCP_CLOSE)
            XT_EXPECT_EQ(t, ntohl(cap.th(out)->ack_seq), c.seq + 1);
        if (out)
            kfree_skb(out);
        XT_EXPECT(t, skb_queue_empty(&rx_out));
        skb_queue_purge(&rx_out);
        tcp_set_state(sk, TCP_CLOSE);
    }
}

// The offload routines of the protocol record.
void tcp_rx_offload_checks(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    // The sum of the pseudo-header alone, for 20 + 100 = 120 bytes of TCP. csum_tcpudp_magic
    // returns the complement, so it is complemented back: the device adds the segment's own sum to
    // this and complements the result.
    const u16 pseudo = (u16)~csum_tcpudp_magic(lo_addr, lo_addr, 120, IPPROTO_TCP, 0);
    // Segmentation: the pseudo-header's sum left for the device.
    skbuff *skb = xt_seg({ 40000, 8181, TCPHDR_ACK, 1, 2, 100 });
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, tcp_v4_gso_checksum_prepare(skb), 0);
    XT_EXPECT_EQ(t, tcp_hdr(skb)->check, pseudo);
    XT_EXPECT_EQ(t, skb->ip_summed, csum_offload);
    // The offset of the checksum field in the TCP header, where the device stores the sum;
    // csum_begin tells where summing starts.
    XT_EXPECT_EQ(t, skb->csum_field_off, 16);
    XT_EXPECT(t, skb->head + skb->csum_begin == skb_transport_header(skb));
    kfree_skb(skb);
    skb = xt_seg({ 40000, 8181, TCPHDR_ACK, 1, 2 });
    XT_ASSERT(t, skb);
    // Ten bytes cannot hold a 20-byte TCP header, so the routine must refuse and not write a sum
    // past the data.
    skb_trim(skb, 10);
    XT_EXPECT_EQ(t, tcp_v4_gso_checksum_prepare(skb), -EINVAL);
    kfree_skb(skb);

    // Merging: only segments whose sum is known or checks go on.
    struct {
        u8 summed;
        bool good_sum;
        // 1 keeps the segment out of merging. An unknown sum and a wrong one both set it, and
        // neither changes ip_summed; a complete sum that fits is raised to verified.
        u8 flush;
        u8 summed_after;
    } cases[] = {
        { csum_none, true, 1, csum_none },
        { csum_complete, false, 1, csum_complete },
        { csum_complete, true, 0, csum_verified },
        { csum_verified, true, 0, csum_verified },
    };
    for (auto &c : cases) {
        skb = xt_seg({ 40000, 8181, TCPHDR_ACK, 1, 2, 100 });
        XT_ASSERT(t, skb);
        skb->ip_summed = c.summed;
        // A value that does not fit the segment, for the row with a bad sum; the row with a good
        // one replaces it below.
        skb->csum = c.good_sum ? 0 : 0x1234;
        // What a device reports: the sum over the whole segment. Added to the pseudo-header's sum
        // it comes out right because xt_seg filled in a valid check.
        if (c.summed == csum_complete && c.good_sum)
            skb->csum = csum_partial(skb->data, (int)skb->len, 0);
        // Clears flush, so a 1 seen afterwards was set by the call.
        memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
        // With nothing held there is no segment to merge with, so the null returned means that no
        // held packet needs to be sent up.
        skbuff *held = nullptr;
        XT_EXPECT(t, tcp4_gro_receive(&held, skb) == nullptr);
        XT_EXPECT_EQ(t, NAPI_GRO_CB(skb)->flush, c.flush);
        XT_EXPECT_EQ(t, skb->ip_summed, c.summed_after);
        kfree_skb(skb);
    }

    // Completion: the merged packet's pseudo-header sum and type.
    skb = xt_seg({ 40000, 8181, TCPHDR_ACK, 1, 2, 100 });
    XT_ASSERT(t, skb);
    memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
    // Poses as a packet merged from three segments; the count becomes seg_count, so that the
    // packet can be split again.
    NAPI_GRO_CB(skb)->count = 3;
    XT_EXPECT_EQ(t, tcp4_gro_complete(skb), 0);
    XT_EXPECT_EQ(t, tcp_hdr(skb)->check, pseudo);
    XT_EXPECT_EQ(t, skb_shinfo(skb)->seg_type, (u16)SKB_GSO_TCPV4);
    XT_EXPECT_EQ(t, skb_shinfo(skb)->seg_count, 3);
    XT_EXPECT_EQ(t, skb->ip_summed, csum_offload);
    kfree_skb(skb);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_ipv4_rx, XTEST_CASE(tcp_rx_closed_port_resets), XTEST_CASE(tcp_rx_bad_segments), XTEST_CASE(tcp_rx_header_pulled),
            XTEST_CASE(tcp_rx_ack_replies), XTEST_CASE(tcp_rx_owned_backlog_limit),
            XTEST_CASE(tcp_rx_conn_answers), XTEST_CASE(tcp_rx_conn_new_syn),
            XTEST_CASE(tcp_rx_conn_settings), XTEST_CASE(tcp_rx_request_check), XTEST_CASE(tcp_rx_request_child),
            XTEST_CASE(tcp_rx_icmp_errors), XTEST_CASE(tcp_rx_icmp_error_request),
            XTEST_CASE(tcp_rx_icmp_frag_needed), XTEST_CASE(tcp_rx_prequeue), XTEST_CASE(tcp_rx_established_syn),
            XTEST_CASE(tcp_rx_offload_checks));
