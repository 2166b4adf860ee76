// IPv4 connection tracking: the hooks at their priorities, ICMP requests
// and replies, errors related to the connection they quote, packets left
// untracked, reassembly before tracking and the original-destination
// option.
#include <net/icmp.h>
#include <net/in.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_conntrack_udp.h>
#include <net/socket.h>
#include <net/sock.h>
#include <asm/checksum.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include <tests/kernel/net/netfilter/nf_packet_fixture.h>

namespace {

using namespace nf_fixture;

constexpr __be32 HOST = 0x0a00020f; // 10.0.2.15
constexpr __be32 PEER = 0x0a000202; // 10.0.2.2

// Each hook is looked up by its exact priority, since lower numbers run first at a point:
// reassembly at -400 comes before tracking at -200, and confirmation at 2147483647, the largest
// int, comes after everything else.
void ct_ipv4_hooks(xtest *t) {
    static const struct {
        int hook, priority;
    } cases[] = {
        { NF_INET_PRE_ROUTING, -400 }, { NF_INET_LOCAL_OUT, -400 },
        { NF_INET_PRE_ROUTING, -200 }, { NF_INET_LOCAL_OUT, -200 },
        { NF_INET_POST_ROUTING, 2147483647 }, { NF_INET_LOCAL_IN, 2147483647 },
    };
    for (const auto &c : cases) {
        char name[32];
        snprintf(name, sizeof(name), "hook %d priority %d", c.hook, c.priority);
        XT_CASE_EQ(t, name, registered(c.hook, c.priority) != nullptr, 1);
    }
    // The whole list must be empty, so a hook of any priority at the forward point fails this
    // check.
    XT_EXPECT(t, list_empty(&nf_hooks[AF_INET][NF_INET_FORWARD]));
    // The trackers are compared by address, since a non-null result would not show that the right
    // one was found.
    XT_EXPECT(t, __nf_ct_l3proto_find(AF_INET) == &nf_ct_ipv4_tracker);
    XT_EXPECT(t, __nf_ct_l4proto_find(AF_INET, IPPROTO_ICMP) == &nf_ct_icmp_tracker);
    XT_EXPECT(t, __nf_ct_l4proto_find(AF_INET, IPPROTO_UDP) == &nf_conntrack_l4proto_udp4);
}

void ct_ipv4_icmp_echo(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    u8 m[64];
    unsigned n = icmp_msg(m, ICMP_ECHO, 0, 77);
    tracked r = track(net, v4_packet(lo, HOST, PEER, IPPROTO_ICMP, m, n), NF_INET_LOCAL_OUT);
    XT_EXPECT_EQ(t, r.verdict, NF_ACCEPT);
    XT_EXPECT_EQ(t, r.state, (int)IP_CT_NEW);
    XT_ASSERT(t, r.ct);
    // ICMP has no ports, so the identifier stands in the source part of the tuple and type and
    // code in the destination part. The request HOST to PEER, type 8, id 77 must therefore give a
    // reply tuple of PEER to HOST, type 0, code 0 and the same id 77.
    const nf_ct_tuple *reply = &r.ct->tuplehash[IP_CT_DIR_REPLY].tuple;
    XT_EXPECT_EQ(t, reply->dst.u.icmp.type, ICMP_ECHOREPLY);
    XT_EXPECT_EQ(t, reply->dst.u.icmp.code, 0);
    XT_EXPECT_EQ(t, ntohs(reply->src.u.icmp.id), 77);
    XT_EXPECT_EQ(t, reply->src.u3.ip, PEER);
    XT_EXPECT_EQ(t, reply->dst.u3.ip, HOST);

    // Its reply is the connection's reply direction.
    n = icmp_msg(m, ICMP_ECHOREPLY, 0, 77);
    tracked back = track(net, v4_packet(lo, PEER, HOST, IPPROTO_ICMP, m, n));
    XT_EXPECT_EQ(t, back.state, (int)IP_CT_ESTABLISHED_REPLY);
    XT_EXPECT(t, back.ct == r.ct);

    // Packets that start nothing and belong to nothing pass untracked:
    // a reply alone, an unknown type, a header cut short.
    struct {
        const char *name;
        u8 type;
        // Bytes of the message put in the packet, whatever icmp_msg returned: 8 is a whole ICMP
        // header, 4 stops before the identifier.
        unsigned len;
    } alone[] = {
        { "echo reply alone", ICMP_ECHOREPLY, 8 },
        { "type 40", 40, 8 },
        { "short header", ICMP_ECHO, 4 },
    };
    for (const auto &c : alone) {
        // Id 88 differs from the 77 above, whose connection is still in the table, so the lone
        // echo reply cannot match it.
        n = icmp_msg(m, c.type, 0, 88);
        // Read afresh for each case and compared afterwards, because the echo connection above is
        // still counted and the expected number is not zero.
        unsigned count = (unsigned)atomic_read(&net->ct.count);
        tracked x = track(net, v4_packet(lo, PEER, HOST, IPPROTO_ICMP, m, c.len));
        XT_CASE_EQ(t, c.name, x.verdict, NF_ACCEPT);
        XT_CASE_EQ(t, c.name, x.state, -1);
        XT_CASE_EQ(t, c.name, (unsigned)atomic_read(&net->ct.count), count);
    }
    nf_conntrack_flush_report(net, 0, 0);
}

void ct_ipv4_icmp_error_related(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    u8 udp[12];
    udp_header(udp, 4000, 53, 4);
    memcpy(udp + 8, "ping", 4);
    skbuff *out = v4_packet(lo, HOST, PEER, IPPROTO_UDP, udp, sizeof(udp));
    XT_ASSERT(t, out);
    // The quote: the datagram's IP header and first 8 bytes.
    u8 quote[28];
    // Copied before track() is handed the packet, which this test does not touch again. 28 bytes
    // are the 20 of the IP header and 8 of UDP, enough to hold both ports and so to rebuild the
    // connection's tuple.
    memcpy(quote, out->data, 28);
    tracked sent = track(net, out, NF_INET_LOCAL_OUT);
    XT_ASSERT(t, sent.ct);
    XT_EXPECT_EQ(t, sent.state, (int)IP_CT_NEW);

    u8 m[64];
    unsigned n = icmp_msg(m, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, quote, sizeof(quote));
    // The error travels from PEER to HOST, against the datagram it quotes, so it must come out as
    // related in the reply direction and on the very connection of that datagram, not on a new
    // one.
    tracked err = track(net, v4_packet(lo, PEER, HOST, IPPROTO_ICMP, m, n));
    XT_EXPECT_EQ(t, err.verdict, NF_ACCEPT);
    XT_EXPECT_EQ(t, err.state, (int)IP_CT_RELATED_REPLY);
    XT_EXPECT(t, err.ct == sent.ct);

    // An error about a datagram nobody tracked relates to nothing.
    u8 other[28];
    // Bytes 16 to 19 of an IPv4 header are the destination address. Only the last of them changes,
    // so source, protocol and ports still match the tracked datagram and the address alone makes
    // the quote a stranger.
    memcpy(other, quote, 28);
    other[19] = 0x77; // another destination
    n = icmp_msg(m, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, other, sizeof(other));
    tracked stray = track(net, v4_packet(lo, PEER, HOST, IPPROTO_ICMP, m, n));
    XT_EXPECT_EQ(t, stray.verdict, NF_ACCEPT);
    XT_EXPECT_EQ(t, stray.state, -1);
    nf_conntrack_flush_report(net, 0, 0);
}

void ct_ipv4_local_out_raw(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    // The tracking hook is called directly so that the packet stays in the test's hands and its
    // conntrack_ref can be read after each call.
    nf_hook_func local = registered(NF_INET_LOCAL_OUT, -200);
    XT_ASSERT(t, local);
    net_device *lo = g.net->loopback_dev;
    u8 m[16];
    unsigned n = icmp_msg(m, ICMP_ECHO, 0, 5);
    // A header length of 4 words, and a packet shorter than a header.
    skbuff *skb = v4_packet(lo, HOST, PEER, IPPROTO_ICMP, m, n, 0, 4);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, local(NF_INET_LOCAL_OUT, skb, nullptr, lo, nullptr), NF_ACCEPT);
    XT_EXPECT(t, !skb->conntrack_ref);
    // The same packet is cut to 12 bytes, below the 20 of the smallest IPv4 header, and goes
    // through the hook again.
    skb_trim(skb, 12);
    XT_EXPECT_EQ(t, local(NF_INET_LOCAL_OUT, skb, nullptr, lo, nullptr), NF_ACCEPT);
    XT_EXPECT(t, !skb->conntrack_ref);
    kfree_skb(skb);
    // An empty reference on the packet could still hide a connection made and left behind; the
    // namespace's count rules that out.
    XT_EXPECT_EQ(t, atomic_read(&g.net->ct.count), 0);
    // A whole header is tracked.
    skb = v4_packet(lo, HOST, PEER, IPPROTO_ICMP, m, n);
    XT_EXPECT_EQ(t, local(NF_INET_LOCAL_OUT, skb, nullptr, lo, nullptr), NF_ACCEPT);
    // The confirmation hook is not called in this case, so this connection does not enter the hash
    // table and no flush follows.
    XT_EXPECT(t, skb->conntrack_ref);
    kfree_skb(skb);
}

void ct_ipv4_defrag_holds(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    nf_hook_func defrag = registered(NF_INET_PRE_ROUTING, -400);
    XT_ASSERT(t, defrag);
    net_device *lo = g.net->loopback_dev;
    u8 body[48];
    // Every byte differs from the others, so halves joined in the wrong order or at the wrong
    // offset show in the memcmp below.
    for (unsigned i = 0; i < sizeof(body); i++)
        body[i] = (u8)i;
    nf_hook_func out = registered(NF_INET_LOCAL_OUT, -400);
    XT_ASSERT(t, out);
    // A datagram coming in and one going out, each at its point.
    static const struct {
        const char *name;
        unsigned hook;
        // Picks the hook, which of the two devices is null and which way the addresses run.
        bool in;
    } points[] = { { "pre-routing", NF_INET_PRE_ROUTING, true }, { "local-out", NF_INET_LOCAL_OUT, false } };
    for (const auto &pt : points) {
        nf_hook_func fn = pt.in ? defrag : out;
        net_device *indev = pt.in ? lo : nullptr, *outdev = pt.in ? nullptr : lo;
        __be32 from = pt.in ? PEER : HOST, to = pt.in ? HOST : PEER;
        // Not a fragment: passes at once.
        skbuff *whole = v4_packet(lo, from, to, IPPROTO_UDP, body, sizeof(body));
        XT_CASE_EQ(t, pt.name, fn(pt.hook, whole, indev, outdev, nullptr), NF_ACCEPT);
        kfree_skb(whole);
        // The second fragment first: held.
        skbuff *second = v4_packet(lo, from, to, IPPROTO_UDP, body + 24, 24, 24 / 8);
        // The fragment offset counts units of 8 bytes, so 24 / 8 = 3 places this half at byte 24.
        // Without the more-fragments bit it is the last one and fixes the payload at 24 + 24 = 48
        // bytes. NF_STOLEN means the hook now owns the packet, so the test must not free or read
        // it.
        XT_CASE_EQ(t, pt.name, fn(pt.hook, second, indev, outdev, nullptr), NF_STOLEN);
        // The first completes the datagram, which goes on whole.
        skbuff *first = v4_packet(lo, from, to, IPPROTO_UDP, body, 24, IP_MF);
        XT_ASSERT(t, first);
        // The hook gets the packet pointer by value and cannot hand back another one, so the whole
        // datagram has to end up in the packet that completed it. That is why all the checks below
        // read first.
        XT_CASE_EQ(t, pt.name, fn(pt.hook, first, indev, outdev, nullptr), NF_ACCEPT);
        // Taken after the hook has run, since reassembly may move or rewrite the header.
        const iphdr *iph = ip_hdr(first);
        XT_CASE_EQ(t, pt.name, ntohs(iph->tot_len), 20u + sizeof(body));
        // Were either still set, whoever sees the packet next would take it for a fragment again.
        XT_CASE_EQ(t, pt.name, ntohs(iph->frag_off) & (IP_MF | IP_OFFSET), 0);
        // Summing all 5 words, the checksum field among them, gives 0 only when the checksum fits
        // the header, so it must have been renewed after the length and fragment fields changed.
        XT_CASE_EQ(t, pt.name, ip_fast_csum(iph, 5), 0);
        XT_CASE_EQ(t, pt.name, first->len, 20u + sizeof(body));
        u8 back[48];
        // Copied out through skb_copy_bits because the second half may sit in a separate buffer
        // chained to the packet, not in its linear data.
        XT_CASE_EQ(t, pt.name, skb_copy_bits(first, 20, back, sizeof(back)), 0);
        XT_CASE_EQ(t, pt.name, memcmp(back, body, sizeof(body)), 0);
        kfree_skb(first);
    }

    // What a raw socket sends without a whole header passes local-out as
    // it is: 12 bytes with the more-fragments bit, a header of 4 words.
    skbuff *cut = v4_packet(lo, HOST, PEER, IPPROTO_UDP, body, 0, IP_MF);
    XT_ASSERT(t, cut);
    // The fragment field at bytes 6 and 7 survives the cut, so a hook that read it before checking
    // the length would hold the packet instead of accepting it.
    skb_trim(cut, 12);
    XT_EXPECT_EQ(t, out(NF_INET_LOCAL_OUT, cut, nullptr, lo, nullptr), NF_ACCEPT);
    kfree_skb(cut);
    skbuff *words4 = v4_packet(lo, HOST, PEER, IPPROTO_UDP, body, 8, IP_MF, 4);
    XT_ASSERT(t, words4);
    XT_EXPECT_EQ(t, out(NF_INET_LOCAL_OUT, words4, nullptr, lo, nullptr), NF_ACCEPT);
    kfree_skb(words4);
}

// len is a copy, so a length written back by the call is lost to the caller, who sees only the
// return code and the buffer.
int get_option(socket *s, int opt, void *buf, int len) {
    return ip_getsockopt(s->sk, 0, opt, (char *)buf, &len);
}

void ct_ipv4_original_dst(xtest *t) {
    socket *udp = nullptr, *tcp = nullptr;
    XT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, 0, &udp) == 0);
    if (sock_create_kern(AF_INET, SOCK_STREAM, 0, &tcp)) {
        // A failed assertion leaves the function, so the first socket has to be released before
        // it.
        sock_release(udp);
        XT_ASSERT(t, false);
    }
    u8 buf[16];
    // The refusals go from socket type to size to lookup: a datagram socket is turned away even
    // with room enough, 15 bytes is one short of a sockaddr_in, and with all 16 there is no
    // connection to find yet.
    XT_EXPECT_EQ(t, get_option(udp, 80, buf, sizeof(buf)), -ENOPROTOOPT);
    XT_EXPECT_EQ(t, get_option(tcp, 80, buf, 15), -EINVAL);
    XT_EXPECT_EQ(t, get_option(tcp, 80, buf, 16), -ENOENT);
    // A number nobody owns.
    XT_EXPECT_EQ(t, get_option(tcp, 90, buf, 16), -ENOPROTOOPT);

    // A translated connection whose reply direction is the socket's own
    // tuple: the answer is the original destination.
    const inet_sock *inet = inet_sk(tcp->sk);
    // The picture is a client that called PEER port 8080 and was redirected to this socket. The
    // original tuple keeps the called address, while the reply tuple starts at the socket's own
    // address and port. Both are filled from the socket's fields, so they match whatever it holds.
    nf_ct_tuple orig = {}, repl = {};
    orig.src.l3num = repl.src.l3num = AF_INET;
    orig.dst.protonum = repl.dst.protonum = 6;
    orig.src.u3.ip = inet->peer_addr;
    orig.src.u.port = inet->peer_port;
    orig.dst.u3.ip = PEER;
    orig.dst.u.port = htons(8080);
    repl.src.u3.ip = inet->bound_addr;
    repl.src.u.port = inet->source_port;
    repl.dst.u3.ip = inet->peer_addr;
    repl.dst.u.port = inet->peer_port;
    // A hashed tuple's direction tells which half of the connection it is, and so where the
    // connection itself starts in memory. orig keeps the 0 of its initialiser, the original
    // direction.
    repl.dst.dir = IP_CT_DIR_REPLY;
    nf_conn *ct = nf_conntrack_alloc(&init_net, &orig, &repl, GFP_KERNEL);
    XT_ASSERT(t, !IS_ERR(ct));
    // The table is shared with packet processing in softirq context, so the insert needs the lock
    // with bottom halves off.
    spin_lock_bh(&nf_conntrack_lock);
    nf_conntrack_hash_insert(ct);
    spin_unlock_bh(&nf_conntrack_lock);
    // Filled with a non-zero byte so that the zero padding checked below must have been written by
    // the call and is not left over.
    memset(buf, 0xee, sizeof(buf));
    XT_EXPECT_EQ(t, get_option(tcp, 80, buf, 16), 0);
    sockaddr_in sin;
    memcpy(&sin, buf, sizeof(sin));
    XT_EXPECT_EQ(t, sin.sin_family, AF_INET);
    XT_EXPECT_EQ(t, ntohs(sin.sin_port), 8080);
    XT_EXPECT_EQ(t, sin.sin_addr, PEER);
    static const u8 zero[8] = {};
    XT_EXPECT(t, !memcmp(sin.sin_zero, zero, 8));
    // The lookup takes a reference to the connection; a count back at 1 shows that it was given up
    // again.
    XT_EXPECT_EQ(t, atomic_read(&ct->ct_general.use), 1);
    // Unlinked before it is freed, or the table of init_net, which outlives this test, would keep
    // pointing at freed memory.
    nf_ct_delete_from_lists(ct);
    nf_conntrack_free(ct);
    sock_release(udp);
    sock_release(tcp);
}

void ct_ipv4_sockopt_ranges(xtest *t) {
    static nf_sockopt_registration overlap = {};
    overlap.pf = AF_INET;
    // The range takes in option 80, which is already answered for AF_INET, so the registration
    // must be refused. The same object is registered again below, so the refusal must not leave it
    // linked.
    overlap.get_optmin = 79;
    overlap.get_optmax = 81;
    XT_EXPECT_EQ(t, nf_register_sockopt(&overlap), -EBUSY);
    // Another family's ranges are its own.
    overlap.pf = 10;
    XT_EXPECT_EQ(t, nf_register_sockopt(&overlap), 0);
    // Left registered, the object would stay on the list after the test and collide with itself on
    // a second run.
    nf_unregister_sockopt(&overlap);
}

// The confirmation hook: a new connection is confirmed; a confirmed one
// passes at once unless its sequence numbers are to be adjusted, which
// one without NAT's record cannot have done: dropped.
void ct_ipv4_confirm_hook(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    nf_hook_func confirm = registered(NF_INET_LOCAL_IN, 2147483647);
    XT_ASSERT(t, confirm);
    static const struct {
        const char *name;
        bool confirmed, seq_adjust;
        unsigned verdict;
    } cases[] = {
        { "new", false, false, NF_ACCEPT },
        { "confirmed", true, false, NF_ACCEPT },
        { "sequence adjusted", true, true, NF_DROP },
    };
    // Raised for every packet, so each case starts a connection of its own: 6000 to 6002 for the
    // table, 6003 and 6004 for the untracked packets.
    u16 port = 6000;
    for (const auto &c : cases) {
        skbuff *skb = udp_datagram(lo, PEER, port++, HOST, 53);
        XT_ASSERT(t, skb);
        // Tracking is called without the confirmation that would follow, which leaves each case to
        // decide whether the connection is already confirmed when the hook sees it.
        XT_CASE_EQ(t, c.name, nf_conntrack_in(net, AF_INET, NF_INET_PRE_ROUTING, skb), NF_ACCEPT);
        nf_conn *ct = (nf_conn *)skb->conntrack_ref;
        XT_ASSERT(t, ct);
        if (c.confirmed)
            __nf_conntrack_confirm(skb);
        if (c.seq_adjust)
            set_bit(IPS_SEQ_ADJUST_BIT, &ct->status);
        XT_CASE_EQ(t, c.name, confirm(NF_INET_LOCAL_IN, skb, lo, nullptr, nullptr), c.verdict);
        // Holds for all three: the hook itself confirms the new one, and a drop does not undo an
        // earlier confirmation. It is read before kfree_skb gives up the packet's reference to the
        // connection.
        XT_CASE_EQ(t, c.name, nf_ct_is_confirmed(ct), true);
        kfree_skb(skb);
    }
    // The untracked connection passes as it is, whatever its state says.
    static const unsigned states[] = { IP_CT_NEW, IP_CT_RELATED_REPLY };
    for (unsigned state : states) {
        skbuff *skb = udp_datagram(lo, PEER, port++, HOST, 53);
        XT_ASSERT(t, skb);
        // Freeing the packet drops one reference, and this connection is a single shared object,
        // so one is taken first to keep its count level.
        atomic_inc(&nf_conntrack_untracked.ct_general.use);
        skb->conntrack_ref = &nf_conntrack_untracked.ct_general;
        skb->conntrack_info = state;
        XT_CASE_EQ(t, "untracked", confirm(NF_INET_LOCAL_IN, skb, lo, nullptr, nullptr), NF_ACCEPT);
        kfree_skb(skb);
    }
    nf_conntrack_flush_report(net, 0, 0);
}

} // namespace

// The option cases work on global state without a namespace of their own, so they must remove by
// hand what they insert or register.
XTEST_SUITE(net_nf_conntrack_ipv4, XTEST_CASE(ct_ipv4_hooks), XTEST_CASE(ct_ipv4_icmp_echo),
            XTEST_CASE(ct_ipv4_icmp_error_related), XTEST_CASE(ct_ipv4_local_out_raw),
            XTEST_CASE(ct_ipv4_defrag_holds), XTEST_CASE(ct_ipv4_original_dst),
            XTEST_CASE(ct_ipv4_sockopt_ranges), XTEST_CASE(ct_ipv4_confirm_hook));
