// TCP over IPv4: the protocol record as the start-up registers it, a
// socket's set-up and tear-down, the TIME-WAIT reuse test, the peer
// timestamp memory and the checksum of outgoing segments.
#include <net/in.h>
#include <net/inetpeer.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/rtnetlink.h>
#include <xumel/time.h>
#include <tests/kernel/framework/proc_files.h>
#include "tcp_ipv4_fixture.h"

namespace {

// Only reads what start-up left behind, so it needs TCP to be registered already and changes
// nothing.
void tcp_ipv4_registered(xtest *t) {
    XT_EXPECT(t, tcp_prot.record_slab != nullptr);
    XT_EXPECT(t, tcp_request_ops.slab != nullptr);
    XT_EXPECT(t, tcp_timewait_ops.slab != nullptr);
    XT_EXPECT_STREQ(t, tcp_timewait_ops.slab_name, "tw_sock_TCP");
    XT_EXPECT_EQ(t, tcp_prot.record_size, (u32)sizeof(tcp_sock));
    XT_EXPECT(t, tcp_prot.hash_tables == &tcp_hashinfo);
    // Static keeps the 4096 bytes off the kernel stack, which is small.
    static char text[4096];
    XT_EXPECT(t, proc_read_text("net/protocols", text, sizeof(text)) > 0);
    // The newline in front and the blank behind pin the match to a row named exactly TCP, so a
    // longer name such as TCPv6 is passed over. The pointer lands on that newline, which is why
    // the search for the end of the row starts at line + 1.
    const char *line = strstr(text, "\nTCP ");
    XT_EXPECT(t, line != nullptr);
    // The header room column.
    if (line)
        XT_EXPECT(t, strstr(line, " 160 ") && strstr(line, " 160 ") < strchr(line + 1, '\n'));
}

// The socket count is global, so it is compared with its value at entry and not with 0.
void tcp_ipv4_sock_setup_and_destroy(xtest *t) {
    s64 before = tcp_sockets_allocated;
    sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &tcp_prot);
    XT_ASSERT(t, sk);
    sock_init_data(nullptr, sk);
    XT_EXPECT_EQ(t, tcp_v4_sock_setup(sk), 0);
    tcp_sock *tp = tcp_sk(sk);
    inet_csk *icsk = tcp_csk(sk);
    // Times are in milliseconds: the timeout and the deviation both start at 3 s, before any round
    // trip is measured.
    XT_EXPECT_EQ(t, icsk->rto, 3000u);
    XT_EXPECT_EQ(t, tp->mdev, 3000u);
    XT_EXPECT_EQ(t, tp->snd_cwnd, 2u);
    // This is TCP_INFINITE_SSTHRESH: slow start has no ceiling until a loss sets one.
    XT_EXPECT_EQ(t, tp->snd_ssthresh, 0x7fffffffu);
    XT_EXPECT_EQ(t, tp->snd_cwnd_clamp, 0xffffffffu);
    XT_EXPECT_EQ(t, tp->mss_cache, 536u);
    XT_EXPECT_EQ(t, tp->reordering, 3);
    XT_EXPECT(t, icsk->ca_ops == &tcp_init_congestion_ops);
    XT_EXPECT(t, icsk->af_ops == &ipv4_specific);
    XT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    XT_EXPECT(t, sock_flag(sk, SOCK_USE_WRITE_QUEUE));
    XT_EXPECT_EQ(t, sk->sndbuf_limit, 16384);
    XT_EXPECT_EQ(t, sk->rcvbuf_limit, 87380);
    XT_EXPECT_EQ(t, tcp_sockets_allocated, before + 1);
    XT_EXPECT_EQ(t, ipv4_specific.net_header_len, 20);
    XT_EXPECT_EQ(t, ipv4_specific.sockaddr_len, 16);

    // Tear-down frees the queue and gives the count back.
    skbuff *skb = tcp_segment_alloc(sk, 100, GFP_KERNEL);
    XT_ASSERT(t, skb);
    tcp_add_write_queue_tail(sk, skb);
    // The charge is added by hand after queueing, so the 0 expected below shows that tear-down
    // took the segment's mem_charge off again.
    sk->wmem_queued += (int)skb->mem_charge;
    // Destroying empties the socket but leaves its memory valid, so its fields can still be read
    // until sk_free. The segment is gone from here on.
    tcp_v4_destroy_sock(sk);
    XT_EXPECT(t, skb_queue_empty(&sk->tx_queue));
    XT_EXPECT(t, sk->send_head == nullptr);
    XT_EXPECT_EQ(t, sk->wmem_queued, 0);
    XT_EXPECT_EQ(t, tcp_sockets_allocated, before);
    sk_free(sk);
}

// One row: the inputs, then the expected result. unique is the return value and also the number of
// references gained; a write_seq of 0 means the socket's sequence was left alone.
struct unique_case {
    u32 stamp_age; // seconds; ~0: no stamp
    // Chooses between a real out pointer and null. With null the setting has no say: the second
    // row is accepted with reuse at 0.
    bool out_given;
    int reuse;
    u32 snd_nxt;
    int unique;
    u32 write_seq;
};

void tcp_ipv4_twsk_unique(xtest *t) {
    // An accepted reuse starts 65537 past the old snd_nxt, that is 65535 + 2, beyond the largest
    // unscaled window: 5000 gives 70537. In the third row 0xffffffff - 65536 + 65537 wraps to 0,
    // and 1 is used instead. The last row is refused because its stamp is 0 s old.
    const unique_case cases[] = {
        { ~0u, false, 0, 5000, 0, 0 },
        { 0, false, 0, 5000, 1, 5000 + 65537 },
        // The new sequence never starts at 0.
        { 0, false, 0, 0xffffffffu - 65536, 1, 1 },
        // A connect's search reuses only with tcp_tw_reuse, after a second.
        { 5, true, 0, 5000, 0, 0 },
        { 5, true, 1, 5000, 1, 5000 + 65537 },
        { 0, true, 1, 5000, 0, 0 },
    };
    int saved = sysctl_tcp_tw_reuse;
    for (const unique_case &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        tcp_timewait tw = {};
        // The record lives on the stack and starts with one reference that the test never drops,
        // so the count cannot reach zero.
        atomic_set(&tw.tw.sock_refs, 1);
        tw.tw_snd_nxt = c.snd_nxt;
        tw.tw_ts_recent = 4242;
        // A stored stamp of 0 means none was seen. The table marks that with ~0u, because an age
        // of 0 is a valid input.
        tw.tw_ts_recent_stamp = c.stamp_age == ~0u ? 0 : (long)(get_seconds() - c.stamp_age);
        s.tp->write_seq = 0;
        sysctl_tcp_tw_reuse = c.reuse;
        inet_twsk *out = nullptr;
        XT_EXPECT_EQ(t, tcp_twsk_unique(s.sk, &tw.tw, c.out_given ? &out : nullptr), c.unique);
        XT_EXPECT_EQ(t, s.tp->write_seq, c.write_seq);
        // A reference is taken only on success: 2 after a reuse, still 1 after a refusal.
        XT_EXPECT_EQ(t, atomic_read(&tw.tw.sock_refs), 1 + c.unique);
        if (c.unique)
            XT_EXPECT_EQ(t, s.tp->rx_opt.ts_recent, 4242u);
    }
    sysctl_tcp_tw_reuse = saved;
}

struct stamp_case {
    u32 peer_ts, peer_age; // seconds since the peer's stamp
    u32 ts, age;           // the socket's
    bool stored;
};

// In the second row the timestamps are equal, which counts as not older, so the stamp's age moves
// from 10 s to 1 s. The last two rows both have a peer stamp of 61 s, past the minute; the
// socket's stamp must also be the more recent one, so an age of 1 is stored and 62 is not.
void tcp_ipv4_remember_stamp(xtest *t) {
    const stamp_case cases[] = {
        // A newer timestamp is stored.
        { 100, 10, 200, 1, true },
        { 200, 10, 200, 1, true },
        // An older one only when the peer's is over a minute old.
        { 300, 10, 200, 1, false },
        { 300, 61, 200, 1, true },
        { 300, 61, 200, 62, false },
    };
    const __be32 daddr = htonl(0x0a630001);
    for (const stamp_case &c : cases) {
        xt_tcp_sock s;
        XT_ASSERT(t, s.sk);
        // The 1 asks for the entry to be created if absent. All rows use one address and may meet
        // the same entry, so both of its fields are rewritten each time.
        inet_peer *peer = inet_peer_get(daddr, 1);
        XT_ASSERT(t, peer);
        // Read once, so the stored and the expected stamps count back from the same second.
        u32 now = (u32)get_seconds();
        peer->peer_tcp_ts = c.peer_ts;
        peer->peer_tcp_ts_time = now - c.peer_age;
        inet_sk(s.sk)->peer_addr = daddr;
        s.tp->rx_opt.ts_recent = c.ts;
        s.tp->rx_opt.ts_recent_stamp = now - c.age;
        XT_EXPECT_EQ(t, tcp_v4_remember_stamp(s.sk), 1);
        XT_EXPECT_EQ(t, peer->peer_tcp_ts, c.stored ? c.ts : c.peer_ts);
        XT_EXPECT_EQ(t, peer->peer_tcp_ts_time, c.stored ? now - c.age : now - c.peer_age);
        inet_peer_release(peer);
    }
}

void tcp_ipv4_send_check(xtest *t) {
    xt_tcp_sock s;
    XT_ASSERT(t, s.sk);
    inet_sk(s.sk)->saddr = htonl(0x0a000001);
    inet_sk(s.sk)->peer_addr = htonl(0x0a000002);
    const u8 modes[] = { csum_none, csum_offload };
    for (u8 summed : modes) {
        skbuff *skb = s.queue(33);
        XT_ASSERT(t, skb);
        skb->ip_summed = summed;
        // The payload sum is handed over with the segment. 33 is odd, so the last byte is summed
        // as a padded half word.
        skb->csum = csum_partial(skb->data, 33, 0);
        XT_EXPECT_EQ(t, tcp_segment_tso_count_get(s.sk, skb, 1460), 1);
        // Sent through the kept queue all the same.
        inet_csk_af_ops ops = ipv4_specific;
        // Only the transmit hook is replaced; the copy keeps the real IPv4 checksum routine, which
        // is what is being tested.
        ops.queue_xmit = xt_tcp_keep;
        s.icsk->af_ops = &ops;
        XT_EXPECT_EQ(t, tcp_segment_xmit(s.sk, skb, 1, GFP_KERNEL), 0);
        skbuff *out = xt_tcp_sock::sent();
        XT_ASSERT(t, out);
        // The sum includes the check field itself, so a correct segment plus its pseudo-header
        // folds to 0.
        u32 sum = csum_partial(out->data, (int)out->len, 0);
        u16 folded = csum_tcpudp_magic(htonl(0x0a000001), htonl(0x0a000002), (u16)out->len, IPPROTO_TCP, sum);
        if (summed == csum_none) {
            // The whole segment sums to zero.
            XT_EXPECT_EQ(t, folded, 0);
        } else {
            // Only the pseudo-header, for the device to finish.
            XT_EXPECT_EQ(t, out->csum_begin, (u16)(out->data - out->head));
            // The check field lies 16 bytes into the TCP header; the device sums from csum_begin
            // and writes the result there.
            XT_EXPECT_EQ(t, out->csum_field_off, 16);
            tcphdr *th = (tcphdr *)out->data;
            // csum_tcpudp_magic returns the complement, so ~ gives back the plain sum. The cast
            // drops the high bits that ~ sets after promotion to int.
            XT_EXPECT_EQ(t, th->check,
                         (u16)~csum_tcpudp_magic(htonl(0x0a000001), htonl(0x0a000002), (u16)out->len, IPPROTO_TCP, 0));
        }
        kfree_skb(out);
        // ops goes out of scope with this pass of the loop, so the socket must stop pointing at it
        // first.
        s.icsk->af_ops = &xt_tcp_af_ops;
    }
}

void tcp_ipv4_connect_refusals(xtest *t) {
    xt_tcp_v4_sock s;
    XT_ASSERT(t, s.sk);
    // The length is looked at before the family.
    sockaddr_in sin = xt_sin(htonl(0x7f000001), 80, 0);
    // 15 is one byte short of a sockaddr_in.
    XT_EXPECT_EQ(t, tcp_v4_connect(s.sk, (sockaddr *)&sin, 15), -EINVAL);
    XT_EXPECT_EQ(t, tcp_v4_connect(s.sk, (sockaddr *)&sin, 16), -EAFNOSUPPORT);
    sin = xt_sin(htonl(0x7f000001), 80, 10);
    XT_EXPECT_EQ(t, tcp_v4_connect(s.sk, (sockaddr *)&sin, 16), -EAFNOSUPPORT);
    // A source route needs a destination.
    inet_sk(s.sk)->ip_options_set = ip_options_alloc(8);
    XT_ASSERT(t, inet_sk(s.sk)->ip_options_set);
    inet_sk(s.sk)->ip_options_set->opt.srr_off = 1;
    inet_sk(s.sk)->ip_options_set->opt.first_hop = htonl(0x0a000001);
    sin = xt_sin(0, 80);
    XT_EXPECT_EQ(t, tcp_v4_connect(s.sk, (sockaddr *)&sin, 16), -EINVAL);
    // Freed and cleared together, because the same socket connects again below and must not find
    // the old options.
    kfree(inet_sk(s.sk)->ip_options_set);
    inet_sk(s.sk)->ip_options_set = nullptr;
    // No route: counted, the socket stays closed and unbound.
    u32 before = ip_mib_read(&init_net, IPSTATS_MIB_OUTNOROUTES);
    // This relies on the routing table having no match for the address, not even a default route.
    sin = xt_sin(htonl(0x0ac80001), 80);
    XT_EXPECT_EQ(t, tcp_v4_connect(s.sk, (sockaddr *)&sin, 16), -ENETUNREACH);
    XT_EXPECT_EQ(t, ip_mib_read(&init_net, IPSTATS_MIB_OUTNOROUTES), before + 1);
    XT_EXPECT_EQ(t, s.sk->sk_state, TCP_CLOSE);
    XT_EXPECT_EQ(t, inet_sk(s.sk)->peer_port, 0);
}

void tcp_ipv4_connect_loopback(xtest *t) {
    xt_lo_up();
    xt_tcp_v4_sock s;
    XT_ASSERT(t, s.sk);
    sockaddr_in sin = xt_sin(htonl(0x7f000001), 8080);
    XT_ASSERT(t, tcp_v4_connect(s.sk, (sockaddr *)&sin, sizeof(sin)) == 0);
    inet_sock *inet = inet_sk(s.sk);
    XT_EXPECT_EQ(t, s.sk->sk_state, TCP_SYN_SENT);
    XT_EXPECT_EQ(t, inet->peer_addr, htonl(0x7f000001));
    // Nothing was bound beforehand, so both local addresses were filled in by the connect.
    XT_EXPECT_EQ(t, inet->saddr, htonl(0x7f000001));
    XT_EXPECT_EQ(t, inet->bound_addr, htonl(0x7f000001));
    XT_EXPECT_EQ(t, ntohs(inet->peer_port), 8080);
    int low, high;
    inet_get_local_port_range(&low, &high);
    XT_EXPECT(t, inet->local_port >= low && inet->local_port <= high);
    // local_port is kept in host order and source_port in network order, hence the conversion on
    // one side only.
    XT_EXPECT_EQ(t, ntohs(inet->source_port), inet->local_port);
    XT_EXPECT(t, sk_hashed(s.sk));
    XT_EXPECT(t, s.sk->route_cache != nullptr);
    XT_EXPECT_EQ(t, s.sk->seg_type_needed, (u32)SKB_GSO_TCPV4);
    // No SYN-ACK has brought the peer's MSS yet, so the clamp is still the default 536.
    XT_EXPECT_EQ(t, tcp_sk(s.sk)->rx_opt.mss_clamp, 536);
    XT_EXPECT(t, tcp_sk(s.sk)->write_seq != 0);
    // Found by its 4-tuple.
    local_bh_disable();
    // The arguments are seen from an arriving segment: the peer is the source, and the local port
    // is in host order. A hit comes back with a reference, which the sock_put below returns.
    sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, inet->peer_addr, inet->peer_port,
                                            inet->saddr, inet->local_port, 0);
    local_bh_enable();
    XT_EXPECT(t, found == s.sk);
    if (found)
        sock_put(found);
    // Closing unhashes it and gives the port back.
    tcp_set_state(s.sk, TCP_CLOSE);
    XT_EXPECT(t, !sk_hashed(s.sk));
    XT_EXPECT(t, tcp_csk(s.sk)->bind_hash == nullptr);
}

// The stages share one listener and one pending request: the request made by the first SYN is
// handed to the refused child later, so their order matters.
void tcp_ipv4_passive_open(xtest *t) {
    rx_capture cap;
    XT_ASSERT(t, cap.ok);
    xt_tcp_v4_sock l;
    XT_ASSERT(t, l.sk);
    inet_sk(l.sk)->local_port = 8080;
    XT_ASSERT(t, inet_csk_listen_start(l.sk, 8) == 0);

    // MSS 1460, SACK-permitted with timestamps 77/0, window scale 7.
    const u8 opts[] = { 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 77, 0, 0, 0, 0, 1, 3, 3, 7 };
    // The options take 4 + 2 + 10 + 1 + 3 = 20 bytes, the single 1 being padding, so the header
    // ends on the 4-byte boundary that the data offset needs.
    skbuff *syn = xt_seg({ 40000, 8080, TCPHDR_SYN, 1000000, 0, 0, opts, sizeof(opts) });
    XT_ASSERT(t, syn);
    XT_EXPECT_EQ(t, tcp_v4_conn_request(l.sk, syn), 0);
    kfree_skb(syn);
    listen_sock *lopt = tcp_csk(l.sk)->accept_queue.listen_opt;
    XT_EXPECT_EQ(t, lopt->qlen, 1);
    request_sock **prev;
    request_sock *req = inet_csk_search_req(l.sk, &prev, htons(40000), htonl(0x7f000001), htonl(0x7f000001));
    XT_ASSERT(t, req);
    tcp_request *treq = tcp_rsk(req);
    inet_request_sock *ireq = inet_rsk(req);
    XT_EXPECT_EQ(t, treq->mss, 1460);
    XT_EXPECT_EQ(t, treq->ts_recent, 77u);
    XT_EXPECT_EQ(t, treq->rcv_isn, 1000000u);
    XT_EXPECT(t, treq->snt_isn != 0);
    XT_EXPECT(t, treq->rcv_wnd != 0);
    XT_EXPECT(t, ireq->tstamp_ok && ireq->sack_ok && ireq->wscale_ok);
    XT_EXPECT_EQ(t, ireq->snd_wscale, 7);

    // The SYN-ACK: ours and the peer's sequence, MSS, SACK inside the
    // timestamp word echoing 77, window scale, and a valid sum.
    skbuff *out = cap.next();
    XT_ASSERT(t, out);
    // The IP header length is read from the packet, since it can carry options.
    tcphdr *th = (tcphdr *)(out->data + ip_hdr_bytes(ip_hdr(out)));
    const u8 *o = (const u8 *)(th + 1);
    XT_EXPECT_EQ(t, th->flags, TCPHDR_SYN | TCPHDR_ACK);
    XT_EXPECT_EQ(t, ntohl(th->seq), treq->snt_isn);
    // A SYN uses up one sequence number, so the acknowledgement is 1000000 + 1.
    XT_EXPECT_EQ(t, ntohl(th->ack_seq), 1000001u);
    XT_EXPECT_EQ(t, ntohs(th->source), 8080);
    XT_EXPECT_EQ(t, ntohs(th->dest), 40000);
    // 20 bytes of fixed header and 20 of options.
    XT_EXPECT_EQ(t, tcp_hdr_bytes(th), 40u);
    XT_EXPECT(t, o[0] == TCPOPT_MSS && o[1] == 4 && (o[2] | o[3]));
    XT_EXPECT(t, o[4] == 4 && o[5] == 2 && o[6] == 8 && o[7] == 10);
    // The timestamp option begins at o[6], its own value at o[8] and the echo at o[12]; 77 fits in
    // the last byte, o[15].
    XT_EXPECT_EQ(t, o[15], 77);
    XT_EXPECT(t, o[16] == 1 && o[17] == 3 && o[18] == 3);
    unsigned tlen = out->len - ip_hdr_bytes(ip_hdr(out));
    XT_EXPECT_EQ(t, csum_tcpudp_magic(htonl(0x7f000001), htonl(0x7f000001), (u16)tlen, IPPROTO_TCP,
                                      csum_partial(th, (int)tlen, 0)), 0);
    kfree_skb(out);

    // A child cannot be made while the accept queue is full.
    u32 overflows = snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_LISTENOVERFLOWS);
    u32 drops = snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_LISTENDROPS);
    syn = xt_seg({ 40000, 8080, TCPHDR_SYN, 1000000, 0, 0, opts, sizeof(opts) });
    XT_ASSERT(t, syn);
    // One waiting against a limit of 0 looks full without any real child. The count goes back to 0
    // afterwards because nothing is queued.
    l.sk->accept_backlog = 1;
    l.sk->accept_limit = 0;
    XT_EXPECT(t, tcp_v4_syn_recv_sock(l.sk, syn, req, nullptr) == nullptr);
    l.sk->accept_backlog = 0;
    kfree_skb(syn);
    // A full accept queue raises both counters, the specific one and the general one for drops.
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_LISTENOVERFLOWS), overflows + 1);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_LISTENDROPS), drops + 1);

    // With the SYN table in its last quarter an unknown peer is dropped,
    // with a message.
    int saved = sysctl_max_syn_backlog;
    sysctl_max_syn_backlog = 8;
    int qlen = lopt->qlen;
    // With a limit of 8 a quarter is 2, and 7 taken leaves 1.
    lopt->qlen = 7;
    // The new source port keeps this SYN from matching the request still pending for 40000.
    syn = xt_seg({ 40001, 8080, TCPHDR_SYN, 2000000, 0 });
    XT_ASSERT(t, syn);
    // The result is 0 for a dropped SYN as well as an accepted one, so the drop shows only in the
    // unchanged length and the empty capture queue.
    XT_EXPECT_EQ(t, tcp_v4_conn_request(l.sk, syn), 0);
    kfree_skb(syn);
    XT_EXPECT_EQ(t, lopt->qlen, 7);
    XT_EXPECT(t, skb_queue_empty(&rx_out));
    // The true length returns before the listener stops, so that the count again matches the one
    // request really in the table.
    lopt->qlen = qlen;
    sysctl_max_syn_backlog = saved;

    inet_csk_listen_stop(l.sk);
}

} // namespace

// The cases have internal linkage, so a new one runs only once it is listed here.
XTEST_SUITE(net_ipv4_tcp_ipv4, XTEST_CASE(tcp_ipv4_registered), XTEST_CASE(tcp_ipv4_sock_setup_and_destroy),
            XTEST_CASE(tcp_ipv4_twsk_unique), XTEST_CASE(tcp_ipv4_remember_stamp), XTEST_CASE(tcp_ipv4_send_check),
            XTEST_CASE(tcp_ipv4_connect_refusals), XTEST_CASE(tcp_ipv4_connect_loopback),
            XTEST_CASE(tcp_ipv4_passive_open));
