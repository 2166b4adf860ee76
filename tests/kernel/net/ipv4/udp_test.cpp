// UDP and UDP-Lite in the kernel: datagrams received through a local
// route on a test device (good, short, trimmed, badly summed, for no
// socket with and without a diverter, broadcast), UDP-Lite's coverage
// rules, ICMP errors about sent datagrams, sends through a socket's
// cached route to a capturing output (the sum of 0 sent as 0xFFFF, the
// cork, no-checksum, UDP-Lite's send coverage), and ephemeral ports in a
// range of four.
#include <net/dualstack.h>
#include <net/inet_connection_sock.h>
#include <net/icmp.h>
#include <net/in.h>
#include <net/protocol.h>
#include <net/snmp.h>
#include <net/socket.h>
#include <net/udp.h>
#include <xumel/softirq.h>
#include "udp_fixture.h"

namespace {

// Deliveries go to ports counted from RX_PORT: one past it is the closed port of
// udp_receive_checks and the UDP-Lite port of udplite_receive_coverage, seven past it the
// broadcast listeners' port.
constexpr u16 RX_PORT = 5000;
// The source port of crafted datagrams and the bound port of the sending sockets. udp_icmp_errors
// quotes TX_PORT + 3 for an error that finds no socket.
constexpr u16 TX_PORT = 6000;

// What the capturing output saw last.
struct xt_capture {
    // Only the tests set this back to 0; they do so before a send and look for 1 after it, since
    // the other fields keep the last packet's values when nothing is sent.
    int count;
    unsigned len;
    unsigned buffers; // the head and its fragment chain
    u8 stamp_flags;
    u8 summed;
    unsigned csum_from; // the device's sum start, from the IPv4 header
    unsigned csum_field;
    // Starts at the IPv4 header, so with its 20 bytes the UDP header is at 20 and the payload at
    // 28. The longest datagram sent here, 28 + 1473 = 1501 bytes, fits.
    u8 bytes[2048];
} capture;

// Stands as the route's output and so runs inside the send itself: a test can read the capture as
// soon as the send returns. It owns the packet and frees it after copying what the tests compare.
int xt_capture_out(skbuff *skb) {
    capture.count++;
    capture.len = skb->len;
    capture.buffers = 1;
    capture.stamp_flags = skb_shinfo(skb)->stamp_flags;
    capture.summed = skb->ip_summed;
    // csum_begin counts from the buffer's head; the difference makes it count from the IPv4
    // header. The value means something only when summed is csum_offload.
    capture.csum_from = (unsigned)(skb->head + skb->csum_begin - skb->data);
    capture.csum_field = skb->csum_field_off;
    for (skbuff *f = skb_shinfo(skb)->frag_chain; f; f = f->queue_next)
        capture.buffers++;
    // Gathers the bytes across the fragment chain into one run, so sums and payloads can be
    // checked without regard to buffers. A failed copy leaves the length 0, which the length
    // checks then catch.
    if (skb_copy_bits(skb, 0, capture.bytes, (int)(skb->len < sizeof(capture.bytes) ? skb->len : sizeof(capture.bytes))))
        capture.len = 0;
    kfree_skb(skb);
    return 0;
}

u32 udp_count(int proto, int field) {
    // The counters are kept per processor and shared by all traffic in init_net, so callers take
    // the difference of two folds around a delivery, not the value itself.
    return snmp_fold_field(proto == IPPROTO_UDPLITE ? init_net.ipv4_udplite_mib : init_net.ipv4_udp_mib, field);
}

// The defaults describe a good UDP datagram of 8 + 16 = 24 bytes to RX_PORT; a case names only
// what it changes.
struct udp_packet_spec {
    int proto = IPPROTO_UDP;
    unsigned payload = 16;      // bytes after the UDP header in the packet
    // 0 is a value of its own and not "unset": in UDP-Lite it stands for coverage of the whole
    // datagram.
    int ulen = -1;              // the length field; -1: the packet's
    bool zero_sum = false;      // UDP: no sum; UDP-Lite: a zero field
    bool bad_sum = false;
    u16 dport = RX_PORT;
    __be32 daddr = xt_ip(10, 0, 0, 1);
};

// An IPv4 datagram for the local route, summed over its coverage (the
// UDP-Lite length field is the coverage).
skbuff *udp_packet(net_device *dev, rt_cache_entry *rt, const udp_packet_spec &u) {
    xt_ip_spec s;
    s.protocol = (u8)u.proto;
    // The UDP header is written over the first 8 bytes of the patterned payload, so the data a
    // reader gets begins at pattern index 8.
    s.payload = 8 + u.payload;
    s.daddr = u.daddr;
    skbuff *skb = xt_ip_packet(dev, s);
    iphdr *iph = ip_hdr(skb);
    udphdr *uh = (udphdr *)(skb->data + 20);
    uh->source = htons(TX_PORT);
    uh->dest = htons(u.dport);
    unsigned ulen = u.ulen >= 0 ? (unsigned)u.ulen : 8 + u.payload;
    uh->len = htons((u16)ulen);
    uh->check = 0;
    unsigned cover = 8 + u.payload;
    // Only a usable coverage narrows the sum: with 24 bytes, a field of 12 sums the header and 4
    // data bytes. Fields of 0, 5 or 30 keep the sum over all 24, so the cases with 5 and 30 carry
    // a full sum and are wrong in the length field alone.
    if (u.proto == IPPROTO_UDPLITE && ulen && ulen >= 8 && ulen <= cover)
        cover = ulen;
    if (!u.zero_sum) {
        u32 sum = csum_partial(uh, (int)cover, 0);
        // The pseudo-header takes the packet's real length, not the length field. For UDP the two
        // differ in the "trimmed" case, 28 against 14, where a sum made here would not match after
        // trimming; that case carries none.
        uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)(8 + u.payload), (u16)u.proto, sum);
        // A field of 0 means "no sum" in UDP, so a computed 0 is sent as 0xffff, which is equal to
        // it in one's complement arithmetic.
        if (!uh->check)
            uh->check = 0xffff;
        // Flips the low bit of both bytes, which moves the field by 255 or 257 either way. Neither
        // is a multiple of 65535, so the total cannot still come out as 0.
        if (u.bad_sum)
            uh->check ^= 0x0101;
    }
    // The packet gets a reference of its own, given back when it is freed; the test's reference
    // stays until xt_ip_route_put.
    skb->route = dst_clone(&rt->u);
    return skb;
}

// Runs the receive path in the caller's context with bottom halves off, as it would be in the
// receive softirq. The call is direct, so the datagram is queued or dropped by the time it
// returns. The packet is given away: callers do not touch it again.
void deliver(skbuff *skb, net_device *dev) {
    local_bh_disable();
    ip_receive(skb, dev, &ip_packet_type, dev);
    local_bh_enable();
}

int diverter_claims;
int diverter_offers;
int diverter_protocol;
// Returning 0 claims the packet and 1 leaves it to the caller's own handling. The offer is
// recorded in both cases, so a test can tell "not offered" from "offered and refused".
int xt_divert(int protocol, skbuff *skb) {
    diverter_offers++;
    diverter_protocol = protocol;
    return diverter_claims ? 0 : 1;
}
dualstack_diverter xt_diverter = { .divert_fn = xt_divert, .next = nullptr };

// One datagram and its whole expected outcome: the read's result and the two counters, so a drop
// must also be counted under the right name.
struct rx_case {
    const char *name;
    udp_packet_spec u;
    int read;       // what a read returns (bytes or -errno)
    u32 in_errors;  // InErrors added
    u32 no_ports;   // NoPorts added
};

void udp_receive_checks(xtest *t) {
    xt_ip_dev d(130);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    // Both sockets bind the same port number, which works because UDP and UDP-Lite keep separate
    // port spaces. They live through the whole table, so a datagram left unread by one case would
    // turn up in the next.
    xt_udp_sock rx(IPPROTO_UDP, RX_PORT);
    xt_udp_sock lrx(IPPROTO_UDPLITE, RX_PORT);
    XT_ASSERT(t, rx.sock && lrx.sock);
    // With the default 24 bytes a good read gives 16. In the trimmed case 28 bytes arrive with a
    // length field of 14, so 14 - 8 = 6 are read. A closed port with a bad sum counts as an error
    // and not as a missing port, and a sum of 0, fine in UDP, is refused in UDP-Lite.
    static const rx_case cases[] = {
        { "good", {}, 16, 0, 0 },
        { "no sum", { .zero_sum = true }, 16, 0, 0 },
        { "length 7", { .ulen = 7 }, -EAGAIN, 1, 0 },
        { "length past the packet", { .ulen = 40 }, -EAGAIN, 1, 0 },
        { "trimmed to its length", { .payload = 20, .ulen = 8 + 6, .zero_sum = true }, 6, 0, 0 },
        { "bad sum, found at the read", { .bad_sum = true }, -EAGAIN, 1, 0 },
        { "closed port", { .dport = RX_PORT + 1 }, -EAGAIN, 0, 1 },
        { "closed port, bad sum", { .bad_sum = true, .dport = RX_PORT + 1 }, -EAGAIN, 1, 0 },
        { "lite, full coverage", { .proto = IPPROTO_UDPLITE, .ulen = 0 }, 16, 0, 0 },
        { "lite, partial coverage", { .proto = IPPROTO_UDPLITE, .ulen = 12 }, 16, 0, 0 },
        { "lite, sum 0", { .proto = IPPROTO_UDPLITE, .zero_sum = true }, -EAGAIN, 1, 0 },
        { "lite, coverage 5", { .proto = IPPROTO_UDPLITE, .ulen = 5 }, -EAGAIN, 1, 0 },
        { "lite, coverage past the packet", { .proto = IPPROTO_UDPLITE, .ulen = 30 }, -EAGAIN, 1, 0 },
        { "lite, bad sum inside the coverage", { .proto = IPPROTO_UDPLITE, .ulen = 12, .bad_sum = true },
          -EAGAIN, 1, 0 },
    };
    for (const rx_case &c : cases) {
        xt_udp_sock &s = c.u.proto == IPPROTO_UDPLITE ? lrx : rx;
        u32 err0 = udp_count(c.u.proto, UDP_MIB_INERRORS), np0 = udp_count(c.u.proto, UDP_MIB_NOPORTS);
        u32 in0 = udp_count(c.u.proto, UDP_MIB_INDATAGRAMS);
        deliver(udp_packet(d.dev, rt, c.u), d.dev);
        u8 buf[64];
        // The read comes before the counters are compared, because a bad sum on a queued datagram
        // is found and counted only here. MSG_DONTWAIT in recv turns an empty queue into -EAGAIN
        // instead of a wait.
        int n = s.recv(buf, sizeof(buf));
        XT_CASE_EQ(t, c.name, n, c.read);
        if (n > 0) {
            bool same = true;
            for (int i = 0; i < n; i++)
                same &= buf[i] == xt_ip_pattern(8 + (unsigned)i);
            XT_CASE_EQ(t, c.name, same, true);
            XT_CASE_EQ(t, c.name, udp_count(c.u.proto, UDP_MIB_INDATAGRAMS) - in0, 1);
        }
        XT_CASE_EQ(t, c.name, udp_count(c.u.proto, UDP_MIB_INERRORS) - err0, c.in_errors);
        XT_CASE_EQ(t, c.name, udp_count(c.u.proto, UDP_MIB_NOPORTS) - np0, c.no_ports);
    }
    xt_ip_route_put(rt);
}

// A datagram for no socket goes to the diverter first: claimed, nothing
// is counted; broadcast ones are offered and freed without a count.
void udp_no_socket_diverter(xtest *t) {
    xt_ip_dev d(131);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    XT_ASSERT(t, register_dualstack_diverter(&xt_diverter) == 0);
    static const struct {
        const char *name;
        bool claims, broadcast;
        u32 no_ports;
    } cases[] = {
        { "claimed", true, false, 0 },
        { "not claimed", false, false, 1 },
        { "broadcast, not claimed", false, true, 0 },
    };
    for (const auto &c : cases) {
        diverter_claims = c.claims;
        diverter_offers = 0;
        // The packets point to this same route, so changing its flags between cases is what makes
        // the next delivery count as broadcast.
        rt->route_flags = c.broadcast ? RF_BROADCAST : 0;
        u32 np0 = udp_count(IPPROTO_UDP, UDP_MIB_NOPORTS), err0 = udp_count(IPPROTO_UDP, UDP_MIB_INERRORS);
        udp_packet_spec u;
        u.dport = 5999;
        deliver(udp_packet(d.dev, rt, u), d.dev);
        // One offer is expected in every case, claimed or not; only the unclaimed unicast datagram
        // then adds to NoPorts.
        XT_CASE_EQ(t, c.name, diverter_offers, 1);
        XT_CASE_EQ(t, c.name, diverter_protocol, IPPROTO_UDP);
        XT_CASE_EQ(t, c.name, udp_count(IPPROTO_UDP, UDP_MIB_NOPORTS) - np0, c.no_ports);
        XT_CASE_EQ(t, c.name, udp_count(IPPROTO_UDP, UDP_MIB_INERRORS) - err0, 0);
    }
    // A broadcast datagram reaches every listener of the port.
    rt->route_flags = RF_BROADCAST;
    {
        // Port 0 leaves both unbound, since the reuse flag has to be set before the binds below:
        // without it the second bind to the same port would be refused.
        xt_udp_sock a(IPPROTO_UDP, 0), b(IPPROTO_UDP, 0);
        XT_ASSERT(t, a.sock && b.sock);
        a.sk()->reuse_addr = b.sk()->reuse_addr = 1;
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(RX_PORT + 7);
        XT_ASSERT(t, kernel_bind(a.sock, (sockaddr *)&sa, sizeof(sa)) == 0);
        XT_ASSERT(t, kernel_bind(b.sock, (sockaddr *)&sa, sizeof(sa)) == 0);
        udp_packet_spec u;
        u.dport = RX_PORT + 7;
        // One packet is delivered, yet both sockets must read their own 16 bytes.
        deliver(udp_packet(d.dev, rt, u), d.dev);
        u8 buf[32];
        XT_EXPECT_EQ(t, a.recv(buf, sizeof(buf)), 16);
        XT_EXPECT_EQ(t, b.recv(buf, sizeof(buf)), 16);
    }
    deregister_dualstack_diverter(&xt_diverter);
    xt_ip_route_put(rt);
}

// UDP-Lite sockets that ask a minimum receive coverage.
void udplite_receive_coverage(xtest *t) {
    xt_ip_dev d(132);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    static const struct {
        const char *name;
        // recv_cov is the least coverage the socket accepts, 0 asking for the full datagram; ulen
        // is the coverage field sent. The last case passes with a field of 0 because that means
        // all 24 bytes, which is more than the 20 asked.
        int recv_cov, ulen, read;
    } cases[] = {
        { "full asked, full sent", 0, 0, 16 },
        { "full asked, partial sent", 0, 12, -EAGAIN },
        { "20 asked, 12 sent", 20, 12, -EAGAIN },
        { "20 asked, 20 sent", 20, 20, 16 },
        { "20 asked, full sent", 20, 0, 16 },
    };
    for (const auto &c : cases) {
        // A new socket for each case, released at the end of the turn, so the port is free again
        // and no coverage setting carries over.
        xt_udp_sock s(IPPROTO_UDPLITE, RX_PORT + 1);
        XT_ASSERT(t, s.sock);
        XT_ASSERT(t, s.set(SOL_UDPLITE, UDPLITE_RECV_CSCOV, c.recv_cov) == 0);
        udp_packet_spec u;
        u.proto = IPPROTO_UDPLITE;
        u.ulen = c.ulen;
        u.dport = RX_PORT + 1;
        u32 err0 = udp_count(IPPROTO_UDPLITE, UDP_MIB_INERRORS);
        deliver(udp_packet(d.dev, rt, u), d.dev);
        u8 buf[32];
        XT_CASE_EQ(t, c.name, s.recv(buf, sizeof(buf)), c.read);
        // A datagram refused for its coverage is counted as a receive error, though its sum is
        // right.
        XT_CASE_EQ(t, c.name, udp_count(IPPROTO_UDPLITE, UDP_MIB_INERRORS) - err0, c.read < 0 ? 1 : 0);
    }
    xt_ip_route_put(rt);
}

// An ICMP error quoting a datagram this host sent from TX_PORT.
skbuff *icmp_error(net_device *dev, u8 type, u8 code, u16 sport) {
    // The layout is 32 bytes of headroom, then the ICMP header (8), the quoted IPv4 header (20)
    // and the quoted UDP header (8): 68 of the 128 bytes.
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    icmphdr *ih = (icmphdr *)skb_put(skb, sizeof(icmphdr));
    // Marked while the data still starts at the ICMP header: after the pull below, this mark is
    // the way back to the type and code.
    skb_reset_transport_header(skb);
    memset(ih, 0, sizeof(*ih));
    ih->type = type;
    ih->code = code;
    iphdr *iph = (iphdr *)skb_put(skb, 20);
    memset(iph, 0, 20);
    iph->version_ihl = 0x45;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = xt_ip(10, 0, 0, 1);
    iph->daddr = xt_ip(10, 0, 1, 9);
    udphdr *uh = (udphdr *)skb_put(skb, 8);
    uh->source = htons(sport);
    uh->dest = htons(7);
    uh->len = htons(8);
    uh->check = 0;
    // The error handler expects the data to start at the quoted IPv4 header, with the ICMP header
    // behind it.
    skb_pull(skb, sizeof(icmphdr));
    skb->dev = dev;
    return skb;
}

void udp_icmp_errors(xtest *t) {
    xt_ip_dev d(133);
    XT_ASSERT(t, d.dev);
    // err is what must be left pending on the socket, 0 for nothing. Hard errors reach a connected
    // socket; soft ones such as host unreachable are reported only when the socket asks for
    // errors, and then even if it is not connected. Code 16 is one past the last defined
    // unreachable code, 15, and is expected to act like host unreachable.
    static const struct {
        const char *name;
        u8 type, code;
        bool connected, recverr;
        int err;
    } cases[] = {
        { "port unreachable, connected", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true, false, ECONNREFUSED },
        { "port unreachable, not connected", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, false, 0 },
        { "host unreachable is soft", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, true, false, 0 },
        { "host unreachable, receive errors", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, false, true, EHOSTUNREACH },
        { "code 16 is soft", ICMP_DEST_UNREACH, 16, true, false, 0 },
        { "code 16, receive errors", ICMP_DEST_UNREACH, 16, false, true, EHOSTUNREACH },
        { "fragmentation needed", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, false, EMSGSIZE },
        { "parameter problem", ICMP_PARAMETERPROB, 0, true, false, EPROTO },
        { "source quench ignored", ICMP_SOURCE_QUENCH, 0, true, true, 0 },
        { "time exceeded is soft", ICMP_TIME_EXCEEDED, 0, true, false, 0 },
    };
    // Taken from the protocol table, so the errors enter through the handler that is really
    // registered for UDP.
    const inet_protocol_handler *udp = ipv4_protocol_table[IPPROTO_UDP];
    XT_ASSERT(t, udp && udp->err_handler);
    for (const auto &c : cases) {
        xt_udp_sock s(IPPROTO_UDP, TX_PORT);
        XT_ASSERT(t, s.sock);
        if (c.connected) {
            // Connected by hand through the peer and the state alone; no cached route is needed,
            // as nothing is sent.
            inet_sk(s.sk())->peer_addr = xt_ip(10, 0, 1, 9);
            inet_sk(s.sk())->peer_port = htons(7);
            s.sk()->sk_state = TCP_ESTABLISHED;
        }
        inet_sk(s.sk())->report_errors = c.recverr;
        skbuff *skb = icmp_error(d.dev, c.type, c.code, TX_PORT);
        local_bh_disable();
        udp->err_handler(skb, 0);
        local_bh_enable();
        // The handler does not consume the packet, so the caller frees it.
        kfree_skb(skb);
        XT_CASE_EQ(t, c.name, s.sk()->pending_err, c.err);
        // The error queue must hold something only when the socket asked for errors and one was
        // reported; source quench, with recverr set but err 0, must leave it empty.
        XT_CASE_EQ(t, c.name, skb_queue_empty(&s.sk()->err_queue), !c.recverr || !c.err);
        skb_queue_purge(&s.sk()->err_queue);
    }
    // No socket: offered to the diverter as protocol 255, else counted.
    XT_ASSERT(t, register_dualstack_diverter(&xt_diverter) == 0);
    // The sockets of the table are gone by now and nothing is bound to TX_PORT + 3. Refused, the
    // error adds one to ICMP's InErrors; claimed, it adds none.
    for (int claims = 0; claims < 2; claims++) {
        diverter_claims = claims;
        diverter_offers = 0;
        u32 e0 = snmp_fold_field(init_net.ipv4_icmp_mib, ICMP_MIB_INERRORS);
        skbuff *skb = icmp_error(d.dev, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, TX_PORT + 3);
        local_bh_disable();
        udp->err_handler(skb, 0);
        local_bh_enable();
        kfree_skb(skb);
        XT_EXPECT_EQ(t, diverter_offers, 1);
        XT_EXPECT_EQ(t, diverter_protocol, DUALSTACK_NO_PROTOCOL);
        XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_icmp_mib, ICMP_MIB_INERRORS) - e0, claims ? 0u : 1u);
    }
    deregister_dualstack_diverter(&xt_diverter);
}

// Holds for an IPv4 header without options, and points into the capture, so the next send changes
// what it shows.
const udphdr *captured_udp() { return (const udphdr *)(capture.bytes + 20); }

// The sum of what the capture holds, pseudo-header included.
u16 captured_sum(unsigned cover) {
    // The checksum field is summed along with the rest, so a correct datagram gives 0. A cover of
    // 0 means the whole datagram; a smaller one limits the bytes summed, while the pseudo-header
    // keeps the full length, as UDP-Lite requires.
    const iphdr *iph = (const iphdr *)capture.bytes;
    unsigned len = capture.len - 20;
    return csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)len, iph->protocol,
                             csum_partial(capture.bytes + 20, (int)(cover ? cover : len), 0));
}

void udp_send_paths(xtest *t) {
    xt_ip_dev d(134);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_UNICAST, dst_discard, xt_capture_out, 1500);
    {
        xt_udp_sock s(IPPROTO_UDP, TX_PORT);
        XT_ASSERT(t, s.sock);
        s.route_to(rt, 7);
        // A payload whose sum comes to 0: the field carries 0xFFFF.
        u8 pseudo[20] = {};
        // Builds what the sum will cover apart from the data: a 12-byte pseudo-header (addresses,
        // protocol, length 8 + 2 = 10) and the UDP header with its field at 0.
        memcpy(pseudo, &rt->route_src, 4);
        memcpy(pseudo + 4, &rt->route_dst, 4);
        pseudo[9] = IPPROTO_UDP;
        pseudo[11] = 10;
        udphdr h = { htons(TX_PORT), htons(7), htons(10), 0 };
        memcpy(pseudo + 12, &h, 8);
        // csum_fold gives the complement of the sum, so inverting it gives the sum itself. The
        // payload is that sum's complement, high byte first: for a sum of 0x1234 it is ED CB, the
        // total is 0xffff and the computed checksum 0.
        u16 word = (u16)~csum_fold(csum_partial(pseudo, 20, 0));
        u8 payload[2] = { (u8)~(word >> 8), (u8)~word };
        capture.count = 0;
        XT_EXPECT_EQ(t, s.send(payload, 2), 2);
        XT_ASSERT(t, capture.count == 1);
        XT_EXPECT_EQ(t, ntohs(captured_udp()->check), 0xffff);
        XT_EXPECT_EQ(t, captured_sum(0), 0);
        // Corked pieces go as one datagram when the cork comes off.
        XT_ASSERT(t, s.set(SOL_UDP, UDP_CORK, 1) == 0);
        capture.count = 0;
        XT_EXPECT_EQ(t, s.send("one ", 4), 4);
        // MSG_MORE adds nothing while the cork is on, and its absence on the next send must not
        // release the datagram either.
        XT_EXPECT_EQ(t, s.send("two ", 4, MSG_MORE), 4);
        XT_EXPECT_EQ(t, s.send("three", 5), 5);
        XT_EXPECT_EQ(t, capture.count, 0);
        // Taking the cork off is itself what sends the 4 + 4 + 5 = 13 bytes.
        XT_ASSERT(t, s.set(SOL_UDP, UDP_CORK, 0) == 0);
        XT_ASSERT(t, capture.count == 1);
        XT_EXPECT_EQ(t, capture.len, 20u + 8 + 13);
        XT_EXPECT_EQ(t, ntohs(captured_udp()->len), 8 + 13);
        XT_EXPECT(t, !memcmp(capture.bytes + 28, "one two three", 13));
        XT_EXPECT_EQ(t, captured_sum(0), 0);
        // A datagram that fills the MTU goes in one buffer, one byte more
        // in two, alone or appended to a corked start; the sum covers all.
        static u8 big[1500];
        // Neighbouring bytes differ and the pattern repeats only after 256, so bytes lost or
        // shifted where two pieces join are noticed.
        for (unsigned i = 0; i < sizeof(big); i++)
            big[i] = (u8)(i * 7 + 3);
        // The MTU of 1500 less 28 bytes of headers leaves 1472, so 1000 + 472 still fits one
        // buffer and 1000 + 473 does not. The last case opens the datagram with an empty MSG_MORE
        // send, which must return 0 and hold the headers for what follows.
        static const struct {
            unsigned first, more; // more: appended after a MSG_MORE first
            unsigned buffers;
        } fills[] = { { 1472, 0, 1 }, { 1473, 0, 2 }, { 1000, 472, 1 }, { 1000, 473, 2 }, { 0, 1472, 1 } };
        for (const auto &c : fills) {
            capture.count = 0;
            if (c.more) {
                XT_EXPECT_EQ(t, s.send(big, c.first, MSG_MORE), (int)c.first);
                XT_EXPECT_EQ(t, s.send(big + c.first, c.more), (int)c.more);
            } else {
                XT_EXPECT_EQ(t, s.send(big, c.first), (int)c.first);
            }
            unsigned n = c.first + c.more;
            XT_ASSERT(t, capture.count == 1);
            // The capture sees the buffers before they become separate packets: 1473 bytes still
            // count as 1501 with a single IPv4 header.
            XT_EXPECT_EQ(t, capture.len, 28 + n);
            XT_EXPECT_EQ(t, capture.buffers, c.buffers);
            XT_EXPECT_EQ(t, ntohs(captured_udp()->len), 8 + n);
            XT_EXPECT(t, !memcmp(capture.bytes + 28, big, n));
            XT_EXPECT_EQ(t, captured_sum(0), 0);
        }
        // DF from the path-MTU mode, the route's MTU and its lock; a DF
        // datagram's identification from the socket's counter.
        static const struct {
            // With IP_PMTUDISC_WANT, DF is set only if the MTU is not locked and the datagram fits
            // it: 10 bytes have it, 1473 do not, since they must be fragmented. IP_PMTUDISC_DO
            // sets it despite the lock.
            u8 mode;
            bool locked;
            unsigned len;
            bool df;
        } dfs[] = { { IP_PMTUDISC_DONT, false, 10, false }, { IP_PMTUDISC_WANT, false, 10, true },
                    { IP_PMTUDISC_WANT, true, 10, false },  { IP_PMTUDISC_WANT, false, 1473, false },
                    { IP_PMTUDISC_DO, true, 10, true },     { IP_PMTUDISC_PROBE, false, 10, true } };
        for (const auto &c : dfs) {
            inet_sock *inet = inet_sk(s.sk());
            inet->pmtu_mode = c.mode;
            // Metrics are numbered from 1 and stored from 0, hence the - 1; the lock metric is a
            // mask with one bit for each metric's number.
            rt->u.metric_values[RTAX_LOCK - 1] = c.locked ? 1u << DST_METRIC_MTU : 0;
            // Read before the send, because a DF datagram carries this value and then raises the
            // counter. The cast below keeps the comparison right when 0xffff wraps to 0.
            u16 next = inet->ident_counter;
            capture.count = 0;
            XT_EXPECT_EQ(t, s.send(big, c.len), (int)c.len);
            XT_ASSERT(t, capture.count == 1);
            const iphdr *iph = (const iphdr *)capture.bytes;
            XT_CASE_EQ(t, "df", (ntohs(iph->frag_off) & IP_DF) != 0, c.df);
            XT_CASE_EQ(t, "df", inet->ident_counter, (u16)(c.df ? next + 1 : next));
            if (c.df)
                XT_CASE_EQ(t, "df", ntohs(iph->id), next);
            XT_CASE_EQ(t, "df", ip_fast_csum(iph, 5), 0);
        }
        // The socket and the route are used again below, so the mode and the lock are put back.
        inet_sk(s.sk())->pmtu_mode = IP_PMTUDISC_WANT;
        rt->u.metric_values[RTAX_LOCK - 1] = 0;
        // The socket's transmit time-stamping flags ride on the datagram.
        static const struct {
            bool hw, sw;
            u8 flags;
        } stamps[] = { { false, false, 0 }, { true, false, SKBTX_HW_TSTAMP }, { false, true, SKBTX_SW_TSTAMP },
                       { true, true, SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP } };
        for (const auto &c : stamps) {
            sock *sk = s.sk();
            // Both flags are cleared first, or the hardware flag of the second case would still be
            // set in the third.
            sk->sock_flags &= ~((1ul << SOCK_TIMESTAMPING_TX_HARDWARE) | (1ul << SOCK_TIMESTAMPING_TX_SOFTWARE));
            if (c.hw)
                sock_set_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE);
            if (c.sw)
                sock_set_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE);
            capture.count = 0;
            XT_EXPECT_EQ(t, s.send("stamp", 5), 5);
            XT_ASSERT(t, capture.count == 1);
            XT_CASE_EQ(t, "stamp flags", capture.stamp_flags, c.flags);
        }
        s.sk()->sock_flags &= ~((1ul << SOCK_TIMESTAMPING_TX_HARDWARE) | (1ul << SOCK_TIMESTAMPING_TX_SOFTWARE));
        // Without sums.
        s.sk()->udp_csum_off = 1;
        XT_EXPECT_EQ(t, s.send("x", 1), 1);
        XT_EXPECT_EQ(t, captured_udp()->check, 0);
        // Sums are turned on again, as the device cases below depend on them.
        s.sk()->udp_csum_off = 0;
        // A device that sums: a datagram of one frame is left to it from
        // the UDP header with the pseudo-header's sum in the field; one of
        // two frames is summed here.
        d.dev->features |= NETIF_F_IP_CSUM;
        // 1472 bytes fill one buffer and are left to the device; 1473 take two, so the sum must be
        // finished before the output.
        static const struct {
            unsigned len;
            u8 summed;
        } offloads[] = { { 5, csum_offload }, { 1472, csum_offload }, { 1473, csum_none } };
        for (const auto &c : offloads) {
            capture.count = 0;
            XT_EXPECT_EQ(t, s.send(big, c.len), (int)c.len);
            XT_ASSERT(t, capture.count == 1);
            XT_CASE_EQ(t, "offload", capture.summed, c.summed);
            if (c.summed == csum_offload) {
                // The device is told to start 20 bytes in, at the UDP header, and to store the
                // result 6 bytes further on, where the header's check field is.
                XT_CASE_EQ(t, "offload", capture.csum_from, 20u);
                XT_CASE_EQ(t, "offload", capture.csum_field, 6u);
                u8 *field = capture.bytes + 20 + 6;
                // Does the device's part: the field still holds the pseudo-header's sum, so
                // summing from the UDP header to the end and folding gives the final checksum. It
                // must be computed before the field is overwritten.
                u16 sum = csum_fold(csum_partial(capture.bytes + 20, (int)(8 + c.len), 0));
                memcpy(field, &sum, 2);
            }
            XT_CASE_EQ(t, "offload", captured_sum(0), 0);
        }
        d.dev->features &= ~NETIF_F_IP_CSUM;
    }
    {
        xt_udp_sock s(IPPROTO_UDPLITE, TX_PORT);
        XT_ASSERT(t, s.sock);
        s.route_to(rt, 7);
        // cov is the coverage asked, len_field what the header must carry, and summed what
        // captured_sum is given, 0 for all. A coverage of 3 is raised to the 8 bytes of the
        // header, and 40 is cut to the datagram's 8 + 20 = 28.
        static const struct {
            int cov;
            u16 len_field;
            unsigned summed;
        } cases[] = { { 0, 0, 0 }, { 12, 12, 12 }, { 3, 8, 8 }, { 40, 8 + 20, 0 } };
        for (const auto &c : cases) {
            XT_ASSERT(t, s.set(SOL_UDPLITE, UDPLITE_SEND_CSCOV, c.cov) == 0);
            capture.count = 0;
            XT_EXPECT_EQ(t, s.send("abcdefghijklmnopqrst", 20), 20);
            XT_ASSERT(t, capture.count == 1);
            XT_EXPECT_EQ(t, ntohs(captured_udp()->len), c.len_field);
            XT_EXPECT_EQ(t, captured_sum(c.summed), 0);
        }
    }
    xt_ip_route_put(rt);
}

// Both ends change in one write section, so a reader sees the old pair or the new one and never a
// mix. Bottom halves are off because a softirq reading the range on this processor would retry
// forever against the writer it interrupted.
void set_port_range(int low, int high) {
    local_bh_disable();
    write_seqlock(&sysctl_local_ports.lock);
    sysctl_local_ports.range[0] = low;
    sysctl_local_ports.range[1] = high;
    write_sequnlock(&sysctl_local_ports.lock);
    local_bh_enable();
}

// local_port is in host byte order, unlike peer_port, so it compares directly with the range.
u16 bound_port(xt_udp_sock &s) { return inet_sk(s.sk())->local_port; }

// A range of four ports: four sockets get them and no port outside it,
// the fifth bind fails, as does a send that must bind; a port given back
// is taken again.
void udp_ephemeral_exhaustion(xtest *t) {
    int low, high;
    // The range is system-wide, so it is saved here and put back at the end.
    inet_get_local_port_range(&low, &high);
    set_port_range(50000, 50003);
    xt_udp_sock s[5];
    unsigned seen = 0;
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    for (int i = 0; i < 4; i++) {
        XT_ASSERT(t, s[i].sock && kernel_bind(s[i].sock, (sockaddr *)&any, sizeof(any)) == 0);
        u16 p = bound_port(s[i]);
        XT_EXPECT(t, p >= 50000 && p <= 50003);
        // The test keeps a port outside the range from becoming a bad shift. 50002 sets bit 2, and
        // four different ports fill the mask to 0xf.
        if (p >= 50000 && p <= 50003)
            seen |= 1u << (p - 50000);
    }
    XT_EXPECT_EQ(t, seen, 0xfu);
    XT_ASSERT(t, s[4].sock);
    XT_EXPECT_EQ(t, kernel_bind(s[4].sock, (sockaddr *)&any, sizeof(any)), -EADDRINUSE);
    // An unbound socket takes a port before it sends. With none left the send fails with -EAGAIN,
    // where the explicit bind gave -EADDRINUSE.
    XT_EXPECT_EQ(t, s[4].send("x", 1), -EAGAIN);
    // Read before the release, after which the socket's memory may be gone.
    u16 freed = bound_port(s[2]);
    sock_release(s[2].sock);
    // Keeps the destructor from releasing the socket a second time.
    s[2].sock = nullptr;
    XT_EXPECT_EQ(t, kernel_bind(s[4].sock, (sockaddr *)&any, sizeof(any)), 0);
    // Only one port of the four is free, so the new bind can get no other.
    XT_EXPECT_EQ(t, bound_port(s[4]), freed);
    set_port_range(low, high);
}

} // namespace

// The tests share the capture, the diverter's variables, the port numbers and the kernel's
// counters, so they rely on running one after another.
XTEST_SUITE(net_ipv4_udp, XTEST_CASE(udp_receive_checks), XTEST_CASE(udp_no_socket_diverter),
            XTEST_CASE(udplite_receive_coverage), XTEST_CASE(udp_icmp_errors), XTEST_CASE(udp_send_paths),
            XTEST_CASE(udp_ephemeral_exhaustion));
