// Two boards joined by a datagram back end, each running this suite, with
// an ESP tunnel between the subnets of their dummy devices: board A
// (52:54:00:12:34:56) is 10.5.0.1 on eth0 and 10.10.1.1/24 on dummy0,
// board B 10.5.0.2 and 10.10.2.1/24. A pings B's subnet address and sends
// 4 MB in numbered UDP datagrams, each checked by B, in a window B's
// acknowledgements open; then A sends its last ESP frame again and a
// fresh one with a flipped ICV byte, which B must count as a replay and
// an integrity failure. The capture is decrypted on the host.
#include <net/icmp.h>
#include <net/netfilter.h>
#include <net/neighbour.h>
#include <xumel/delay.h>
#include <xumel/jiffies.h>

#include "../ipv4/route_fixture.h"
#include "../ipv4/udp_fixture.h"
#include "../rtnl_client.h"
#include "xfrm_fixture.h"

// 4096 datagrams of 1024 pattern bytes make the 4 MB. With the 4-byte number in front, one
// datagram is 1028 bytes.
#define PEER_COUNT 4096
#define PEER_LEN 1024
#define PEER_WINDOW 32
// This marker and the next lie far above the highest sequence number, 4095, so the first word of a
// message tells data from control. The words travel in host byte order, so both boards must share
// it.
#define PEER_DONE 0xffffffffu
#define PEER_ACK 0xfffffffeu

// The sum is cut to 8 bits: byte 3 of datagram 2 is 26 + 21 + 1 = 48. Sender and receiver both
// compute it, so no payload has to be stored for comparison.
static u8 peer_byte(u32 seq, u32 i) { return (u8)(seq * 13 + i * 7 + 1); }

// Addresses are kept in host byte order and swapped in the helpers below. The eth pair are the
// tunnel's outer ends, the host pair the inner addresses the policies select.
struct peer_side {
    bool a;
    u32 eth, peer_eth, net, peer_net, host, peer_host;
};

static int peer_addr(rtnl_client &nl, net_device *dev, u32 local, int plen) {
    ifaddrmsg m = { AF_INET, (u8)plen, 0, 0, (u32)dev->ifindex };
    rtnl_request r(RTM_NEWADDR, NLM_F_CREATE, &m, sizeof(m));
    r.u32_attr(IFA_LOCAL, htonl(local));
    return nl.call(r);
}

static int peer_route(rtnl_client &nl, u32 dst, int plen, u32 gw, net_device *dev) {
    rtmsg m = {};
    m.rtm_family = AF_INET;
    m.rtm_dst_len = (u8)plen;
    m.rtm_table = RT_TABLE_MAIN;
    m.rtm_protocol = 3;
    m.rtm_scope = RT_SCOPE_UNIVERSE;
    m.rtm_type = RTN_UNICAST;
    rtnl_request r(RTM_NEWROUTE, NLM_F_CREATE, &m, sizeof(m));
    r.u32_attr(RTA_DST, htonl(dst)).u32_attr(RTA_GATEWAY, htonl(gw)).u32_attr(RTA_OIF, (u32)dev->ifindex);
    return nl.call(r);
}

// Binding fixes the source address. Without it a packet to the peer's subnet could leave with the
// eth0 address, which the outbound policy's source subnet does not cover. Raw sockets pass port 0.
static int peer_bind(socket *sock, u32 addr, u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr = htonl(addr);
    a.sin_port = htons(port);
    return kernel_bind(sock, (sockaddr *)&a, sizeof(a));
}

static int peer_sendto(socket *sock, u32 addr, u16 port, const void *buf, unsigned len) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr = htonl(addr);
    a.sin_port = htons(port);
    kvec v = { (void *)buf, len };
    msghdr m = {};
    m.msg_name = &a;
    m.msg_namelen = sizeof(a);
    return kernel_sendmsg(sock, &m, &v, 1, len);
}

// Does not block: an empty queue gives a negative result, so callers poll and sleep between tries.
static int peer_recv(socket *sock, u8 *buf, unsigned len) {
    kvec v = { buf, len };
    msghdr m = {};
    return kernel_recvmsg(sock, &m, &v, 1, len, MSG_DONTWAIT);
}

// The last ESP frame the port sent, kept whole.
static struct {
    // Overwritten by every ESP frame that matches, so at the end of the stream it holds the last
    // one. The length is written before the taken flag is set.
    u8 frame[1600];
    unsigned len;
    atomic_t taken;
} peer_tap;

// The handler owns the reference it is given and frees it on every path. The length test comes
// first because the header bytes are read directly: 34 is 14 bytes of Ethernet plus 20 of IPv4,
// and byte 14 + 9 is the IP protocol.
static int peer_tap_rx(skbuff *skb, net_device *, packet_handler *, net_device *) {
    if (skb->rx_class == PACKET_OUTGOING && skb->len > 34 && skb->len <= sizeof(peer_tap.frame) &&
        skb->data[12] == 8 && skb->data[13] == 0 && skb->data[14 + 9] == IPPROTO_ESP &&
        !skb_copy_bits(skb, 0, peer_tap.frame, (int)skb->len)) {
        peer_tap.len = skb->len;
        atomic_set(&peer_tap.taken, 1);
    }
    kfree_skb(skb);
    return 0;
}
static packet_handler peer_tap_handler = { .type = htons(ETH_P_ALL), .rx_fn = peer_tap_rx };

// The frame again, as it was.
static void peer_xmit_copy(net_device *dev) {
    skbuff *skb = alloc_skb(peer_tap.len + 64, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, peer_tap.len), peer_tap.frame, peer_tap.len);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = htons(0x0800);
    // Queued straight on the device, the frame passes neither IP output nor the ESP transform, so
    // it keeps its old ESP sequence number. That is what makes it a replay for B.
    dev_queue_xmit(skb);
}

// Armed, the post-routing hook flips the last byte (the ICV's) of the
// next ESP packet.
static atomic_t peer_flip;
static unsigned peer_flip_hook(unsigned, skbuff *skb, const net_device *, const net_device *, nf_okfn) {
    // A nonlinear packet does not end in the linear data, and a cloned one shares its bytes with
    // another holder, so both pass untouched. The flag then stays set and the next ESP packet is
    // tried.
    if (ip_hdr(skb)->protocol == IPPROTO_ESP && atomic_read(&peer_flip) && !skb_is_nonlinear(skb) &&
        !skb_cloned(skb)) {
        skb->data[skb->len - 1] ^= 0x40;
        atomic_set(&peer_flip, 0);
    }
    return 1;
}
static nf_hook_registration peer_flip_reg = {
    .list = {}, .hook = peer_flip_hook, .owner = nullptr, .pf = 2, .hooknum = NF_INET_POST_ROUTING, .priority = 0
};

// A's side of the stream: every datagram sent until B acknowledges them
// all; a window that stays shut is sent again from B's count.
static bool peer_send_stream(xtest *t, socket *sock, const peer_side &s) {
    static u8 buf[PEER_LEN + 4];
    u32 sent = 0, acked = 0;
    unsigned long end = jiffies + msecs_to_jiffies(120000), progress = jiffies;
    while (acked < PEER_COUNT && time_before(jiffies, end)) {
        // With 100 acknowledged, numbers 100 to 131 may be under way. Number 132 waits until the
        // count moves.
        while (sent < PEER_COUNT && sent - acked < PEER_WINDOW) {
            memcpy(buf, &sent, 4);
            for (u32 i = 0; i < PEER_LEN; i++)
                buf[4 + i] = peer_byte(sent, i);
            // A failed send leaves the number as it is, so the same datagram is tried again after
            // the acknowledgements are read and the loop has slept.
            if (peer_sendto(sock, s.peer_host, 7001, buf, sizeof(buf)) < 0)
                break;
            sent++;
        }
        u32 msg[2];
        int n;
        // Acknowledgements carry a running count, so a lost one is covered by the next, and an old
        // or repeated one fails the greater-than test.
        while ((n = peer_recv(sock, (u8 *)msg, sizeof(msg))) == 8)
            if (msg[0] == PEER_ACK && msg[1] > acked) {
                acked = msg[1];
                progress = jiffies;
            }
        // After 400 ms without a higher count the whole window is sent again from the first
        // unacknowledged number. Restarting the clock gives the resent datagrams their own 400 ms.
        if (sent > acked && time_after(jiffies, progress + msecs_to_jiffies(400))) {
            sent = acked;
            progress = jiffies;
        }
        msleep(1);
    }
    XT_EXPECT_EQ(t, acked, (u32)PEER_COUNT);
    return acked == PEER_COUNT;
}

// One flag for each sequence number. A datagram received twice sets the same flag again and cannot
// raise the count.
static u8 peer_seen[PEER_COUNT];

// B's side: each datagram checked and counted once, the contiguous count
// acknowledged; the done message ends it.
static bool peer_take_stream(xtest *t, socket *sock, const peer_side &s, xfrm_state *in) {
    static u8 buf[PEER_LEN + 4];
    u32 contiguous = 0, bad = 0, last_ack = 0;
    unsigned long end = jiffies + msecs_to_jiffies(150000), quiet = jiffies;
    memset(peer_seen, 0, sizeof(peer_seen));
    while (time_before(jiffies, end)) {
        int n = peer_recv(sock, buf, sizeof(buf));
        if (n < 0) {
            // With nothing to read, new progress is reported at once, and an unchanged count is
            // repeated after 50 ms of silence. The repeat replaces a lost acknowledgement that
            // would otherwise leave A's window shut.
            if (contiguous != last_ack || time_after(jiffies, quiet + msecs_to_jiffies(50))) {
                u32 ack[2] = { PEER_ACK, contiguous };
                peer_sendto(sock, s.peer_host, 7000, ack, sizeof(ack));
                last_ack = contiguous;
                quiet = jiffies;
            }
            msleep(1);
            continue;
        }
        u32 seq;
        memcpy(&seq, buf, 4);
        if (n == 4 && seq == PEER_DONE) {
            // B leaves the loop here and will not answer a later done message, so the answer goes
            // out three times against loss.
            u32 ack[2] = { PEER_DONE, contiguous };
            for (int i = 0; i < 3; i++)
                peer_sendto(sock, s.peer_host, 7000, ack, sizeof(ack));
            break;
        }
        // The range test must come before the number is used as an index into peer_seen. It also
        // counts A's 4-byte probe as bad, should that ever pass the integrity check.
        if (n != PEER_LEN + 4 || seq >= PEER_COUNT) {
            bad++;
            continue;
        }
        bool ok = true;
        for (u32 i = 0; i < PEER_LEN && ok; i++)
            ok = buf[4 + i] == peer_byte(seq, i);
        if (!ok) {
            bad++;
            continue;
        }
        peer_seen[seq] = 1;
        // With 0, 1 and 3 seen the count stands at 2; when 2 arrives it moves to 4 in one go.
        while (contiguous < PEER_COUNT && peer_seen[contiguous])
            contiguous++;
        // Acknowledging after 8 new datagrams, a quarter of the window, keeps A sending even when
        // the queue here never runs empty.
        if (contiguous - last_ack >= PEER_WINDOW / 4) {
            u32 ack[2] = { PEER_ACK, contiguous };
            peer_sendto(sock, s.peer_host, 7000, ack, sizeof(ack));
            last_ack = contiguous;
            quiet = jiffies;
        }
    }
    XT_EXPECT_EQ(t, contiguous, (u32)PEER_COUNT);
    XT_EXPECT_EQ(t, bad, 0u);
    // Exactly one of each is expected. Datagrams that A sends again go through ESP afresh with a
    // new sequence number, so they do not count as replays.
    XT_EXPECT_EQ(t, in->stats.replay, 1u);
    XT_EXPECT_EQ(t, in->stats.integrity_failed, 1u);
    printk(KERN_INFO "xtest-xfrm-peer: %u datagrams, replay %u, integrity %u\n", contiguous, in->stats.replay,
           in->stats.integrity_failed);
    return contiguous == PEER_COUNT;
}

// Three echoes from A's subnet address to B's, answered through the tunnel.
static void peer_ping(xtest *t, const peer_side &s) {
    socket *raw = nullptr;
    XT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw) == 0);
    XT_EXPECT(t, peer_bind(raw, s.host, 0) == 0);
    int replies = 0;
    for (u16 seq = 1; seq <= 3; seq++) {
        u8 req[64];
        icmphdr *h = (icmphdr *)req;
        memset(req, 0, sizeof(req));
        h->type = ICMP_ECHO;
        h->un.echo.id = htons(0x77);
        h->un.echo.sequence = htons(seq);
        for (unsigned i = sizeof(*h); i < sizeof(req); i++)
            req[i] = (u8)(i + seq);
        // The sum covers the checksum field itself, so it is taken last, while that field is still
        // zero from the memset.
        h->checksum = csum_fold(csum_partial(req, (int)sizeof(req), 0));
        XT_EXPECT(t, peer_sendto(raw, s.peer_host, 0, req, sizeof(req)) == sizeof(req));
        // Up to 200 polls 10 ms apart give a reply about two seconds. A packet that does not match
        // uses up a poll too.
        for (int i = 0; i < 200; i++) {
            u8 rep[128];
            int n = peer_recv(raw, rep, sizeof(rep));
            if (n < 0) {
                msleep(10);
                continue;
            }
            // A raw IPv4 socket delivers the IP header as well, 20 bytes without options, so a
            // full reply is 84 bytes. The length is tested before the header behind this pointer
            // is read.
            const icmphdr *r = (const icmphdr *)(rep + 20);
            if (n == 20 + (int)sizeof(req) && r->type == ICMP_ECHOREPLY && r->un.echo.sequence == htons(seq) &&
                !memcmp(rep + 20 + sizeof(*h), req + sizeof(*h), sizeof(req) - sizeof(*h))) {
                replies++;
                break;
            }
        }
    }
    XT_EXPECT_EQ(t, replies, 3);
    sock_release(raw);
}

// Both boards run this same body and take their role from the MAC address. Addresses and the route
// come first, then the SAs and policies, then the traffic; A drives it while B receives and judges
// the counters.
static void xfrm_peer_tunnel(xtest *t) {
    net_device *eth = xt_wire_port_open();
    XT_ASSERT(t, eth);
    net_device *dummy = dev_get_by_name(&init_net, "dummy0");
    XT_ASSERT(t, dummy);
    rtnl_lock();
    int err = dev_open(dummy);
    rtnl_unlock();
    XT_ASSERT(t, err == 0);
    peer_side s;
    // The last MAC byte picks the role: 0x56 is A, anything else B.
    s.a = eth->hw_addr[5] == 0x56;
    s.eth = s.a ? IP(10, 5, 0, 1) : IP(10, 5, 0, 2);
    s.peer_eth = s.a ? IP(10, 5, 0, 2) : IP(10, 5, 0, 1);
    s.net = s.a ? IP(10, 10, 1, 0) : IP(10, 10, 2, 0);
    s.peer_net = s.a ? IP(10, 10, 2, 0) : IP(10, 10, 1, 0);
    s.host = s.net + 1;
    s.peer_host = s.peer_net + 1;
    rtnl_client nl;
    XT_ASSERT(t, nl.open() == 0);
    XT_ASSERT(t, peer_addr(nl, eth, s.eth, 24) == 0);
    XT_ASSERT(t, peer_addr(nl, dummy, s.host, 24) == 0);
    // The gateway is on eth's subnet, so eth needs its address before this route can be added.
    XT_ASSERT(t, peer_route(nl, s.peer_net, 24, s.peer_eth, eth) == 0);
    // SPI 0x1001 carries A to B, 0x1002 B to A.
    u32 spi_out = s.a ? 0x1001 : 0x1002, spi_in = s.a ? 0x1002 : 0x1001;
    // The destination comes first in both calls. A's outbound SA has the addresses and SPI of B's
    // inbound one, and the other way round.
    xfrm_state *out = xt_esp_sa(s.peer_eth, s.eth, spi_out, XFRM_MODE_TUNNEL);
    xfrm_state *in = xt_esp_sa(s.eth, s.peer_eth, spi_in, XFRM_MODE_TUNNEL);
    XT_ASSERT(t, out && in);
    XT_ASSERT(t, xt_esp_policy(XFRM_POLICY_OUT, s.peer_net, 24, s.net, 24, XFRM_MODE_TUNNEL, s.peer_eth, s.eth));
    XT_ASSERT(t, xt_esp_policy(XFRM_POLICY_IN, s.net, 24, s.peer_net, 24, XFRM_MODE_TUNNEL, s.eth, s.peer_eth));
    // Drops cached routes, so that one looked up before the policies existed is not used past
    // them.
    route_cache_flush(&init_net, 0);

    socket *sock = nullptr;
    XT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
    XT_ASSERT(t, peer_bind(sock, s.host, s.a ? 7000 : 7001) == 0);
    if (s.a) {
        // B is up when its echo replies come.
        for (int i = 0; i < 30; i++) {
            // These bytes give identifier 1 and sequence 0. The pings that follow use sequences 1
            // to 3, so a late answer to this one cannot be taken for theirs.
            u8 req[8] = { ICMP_ECHO, 0, 0, 0, 0, 1, 0, 0 };
            socket *raw = nullptr;
            if (sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw))
                break;
            peer_bind(raw, s.host, 0);
            ((icmphdr *)req)->checksum = csum_fold(csum_partial(req, (int)sizeof(req), 0));
            peer_sendto(raw, s.peer_host, 0, req, sizeof(req));
            msleep(200);
            u8 rep[64];
            int n = peer_recv(raw, rep, sizeof(rep));
            sock_release(raw);
            if (n > 0)
                break;
        }
        peer_ping(t, s);
        atomic_set(&peer_tap.taken, 0);
        dev_add_pack(&peer_tap_handler);
        bool streamed = peer_send_stream(t, sock, s);
        // Removed before the saved frame is sent again, so the tap cannot overwrite the buffer
        // while it is being copied.
        dev_remove_pack(&peer_tap_handler);
        XT_EXPECT(t, atomic_read(&peer_tap.taken));
        if (streamed && atomic_read(&peer_tap.taken)) {
            // The last datagram again is a replay; a fresh one with a
            // flipped ICV byte an integrity failure.
            peer_xmit_copy(eth);
            XT_EXPECT(t, nf_register_hook(&peer_flip_reg) == 0);
            atomic_set(&peer_flip, 1);
            // 0xfffffffd is neither a sequence number nor one of the two markers.
            u32 probe = PEER_DONE - 2;
            peer_sendto(sock, s.peer_host, 7001, &probe, sizeof(probe));
            msleep(200);
            XT_EXPECT_EQ(t, atomic_read(&peer_flip), 0);
            nf_unregister_hook(&peer_flip_reg);
        }
        // The done message goes last because B reads its counters as soon as it arrives. It is
        // sent after a failed stream too, which spares B waiting out its 150 seconds.
        u32 done = PEER_DONE, answer[2] = {};
        bool heard = false;
        for (int i = 0; i < 50 && !heard; i++) {
            peer_sendto(sock, s.peer_host, 7001, &done, sizeof(done));
            msleep(100);
            // Late stream acknowledgements may still be queued ahead of the answer. They are read
            // and passed over, and the OR keeps a match once found.
            while (peer_recv(sock, (u8 *)answer, sizeof(answer)) == 8)
                heard |= answer[0] == PEER_DONE;
        }
        XT_EXPECT(t, heard);
    } else {
        peer_take_stream(t, sock, s, in);
        msleep(300);
    }
    sock_release(sock);
    xt_xfrm_clean();
    dev_put(dummy);
    dev_put(eth);
}

XTEST_SUITE(net_xfrm_peer, XTEST_CASE(xfrm_peer_tunnel));
