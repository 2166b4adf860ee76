// Bundles and the packet paths through the test image's ESP: the output
// lookup's answers, templates left out, bundles reused and pruned when
// their device goes down, the inbound check over security paths and
// through NAT's flow; ESP tunnels sent and received through a test
// device, replays and flipped ICVs counted, nested headers, sequence
// exhaustion and the tunnel's size check; ICMP errors sent through the
// bundle of the reported packet's reversed flow, and received ones taken
// by the policy of the packet they quote; bundles for packets the packet
// filter re-routes.
#include <net/icmp.h>
#include <net/checksum.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <xumel/softirq.h>

#include "../ipv4/route_fixture.h"
#include "../ipv4/udp_fixture.h"
#include "xfrm_fixture.h"
#include <net/core/flow_internal.h>
#include <net/ipv4/xfrm4_internal.h>

// The plain output route of a flow from 10.2.0.1.
static dst *xt_plain_route(u32 dst_ip, u8 proto = 253) {
    flow_key fl = xt_flow(dst_ip, IP(10, 2, 0, 1), proto);
    rt_cache_entry *rt = nullptr;
    return __ip_route_output_key(&init_net, &rt, &fl) ? nullptr : &rt->u;
}

// The route ports with a static neighbour for their gateway, the ESP
// frames b sends kept, and the databases emptied at the end.
struct xt_esp_ports : route_ports {
    xt_esp_ports() {
        if (!ok())
            return;
        dst *d = xt_plain_route(IP(10, 3, 0, 5));
        if (d) {
            xt_ip_route_neighbour((rt_cache_entry *)d);
            dst_release(d);
        }
        xt_priv(b)->tx_mode = xt_tx_keep;
    }
    ~xt_esp_ports() {
        xt_xfrm_clean();
        if (b)
            skb_queue_purge(&xt_priv(b)->tx_done);
    }
};

// The rows of the output lookup: what a flow to 10.3.0.5 gets under each
// kind of policy, with its flags.
static void bundle_lookup_answers(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xt_km_guard km(0);
    struct row {
        const char *name;
        int policy; // 0 none, 1 block, 2 no templates, 3 optional ESP, 4 ESP
        int flags;
        int larval_drop;
        int want;
        bool route_kept;
    } rows[] = {
        { "no policy", 0, 0, 1, 0, true },
        { "no policy, ICMP error", 0, XFRM_LOOKUP_ICMP, 1, -ENOENT, false },
        { "blocking policy", 1, 0, 1, -EPERM, false },
        { "no templates", 2, 0, 1, 0, true },
        { "no templates, ICMP error without the policy's flag", 2, XFRM_LOOKUP_ICMP, 1, -ENOENT, false },
        { "optional template, no SA", 3, 0, 1, 0, true },
        { "no SA, larval drop", 4, 0, 1, -EREMOTE, true },
        { "no SA, no larval drop", 4, 0, 0, -EAGAIN, false },
    };
    for (const row &r : rows) {
        xt_xfrm_clean();
        if (r.policy) {
            xfrm_policy *xp = xt_esp_policy(1, IP(10, 3, 0, 0), 16, 0, 0, r.policy >= 3 ? 1 : -1,
                                            IP(10, 2, 0, 254), IP(10, 2, 0, 1), r.policy == 3);
            XT_ASSERT(t, xp);
            xp->action = r.policy == 1 ? XFRM_POLICY_BLOCK : 0;
        }
        init_net.xfrm.sysctl_larval_drop = r.larval_drop;
        dst *d = xt_plain_route(IP(10, 3, 0, 5));
        XT_ASSERT(t, d);
        dst *orig = d;
        flow_key fl = xt_flow(IP(10, 3, 0, 5), IP(10, 2, 0, 1), 253);
        int err = __xfrm_lookup(&init_net, &d, &fl, nullptr, r.flags);
        XT_CASE_EQ(t, r.name, err, r.want);
        XT_CASE_EQ(t, r.name, d == orig, r.route_kept);
        XT_CASE_EQ(t, r.name, d == nullptr, !r.route_kept);
        if (d)
            dst_release(d);
    }
    init_net.xfrm.sysctl_larval_drop = 1;
    // The wrapper turns the larval drop into -EAGAIN and lets the route go.
    xt_xfrm_clean();
    XT_ASSERT(t, xt_esp_policy(1, IP(10, 3, 0, 0), 16, 0, 0, 1, IP(10, 2, 0, 254), IP(10, 2, 0, 1)));
    dst *d = xt_plain_route(IP(10, 3, 0, 5));
    XT_ASSERT(t, d);
    flow_key fl = xt_flow(IP(10, 3, 0, 5), IP(10, 2, 0, 1), 253);
    XT_EXPECT_EQ(t, xfrm_lookup(&init_net, &d, &fl, nullptr, 0), -EAGAIN);
    XT_EXPECT(t, !d);
    // The output route of a socket's flow gets a blackhole copy instead.
    rt_cache_entry *rt = nullptr;
    XT_EXPECT_EQ(t, ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0), 0);
    XT_ASSERT(t, rt);
    XT_EXPECT(t, rt->u.output_handler == dst_discard && !rt->u.transform);
    ip_rt_put(rt);
}

// A valid SA gives a bundle over the route through b, found again for the
// same flow and kept by a socket; the device going down prunes it, and
// the socket lets it go.
static void bundle_reuse_and_prune(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xfrm_policy *xp = xt_esp_policy(1, IP(10, 3, 0, 0), 16, 0, 0, 1, IP(10, 2, 0, 254), IP(10, 2, 0, 1));
    XT_ASSERT(t, xp);
    xfrm_state *x = xt_esp_sa(IP(10, 2, 0, 254), IP(10, 2, 0, 1), 0x100, 1);
    XT_ASSERT(t, x);
    flow_key fl = xt_flow(IP(10, 3, 0, 5), IP(10, 2, 0, 1), 253);
    rt_cache_entry *rt = nullptr;
    XT_ASSERT(t, ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0) == 0);
    dst *b1 = &rt->u;
    XT_EXPECT(t, dst_xfrm(b1) == x);
    XT_EXPECT(t, b1->child_entry && !dst_xfrm(b1->child_entry) && b1->child_entry->net_dev == p.b);
    XT_EXPECT(t, b1->path_entry == b1->child_entry);
    XT_EXPECT_EQ(t, (int)b1->header_room, 36);
    XT_EXPECT_EQ(t, (int)b1->trailer_room, 21);
    XT_EXPECT_EQ(t, dst_metric(b1, DST_METRIC_MTU), (u32)xfrm_sa_mtu(x, (int)p.b->mtu));
    // The entry reads as the route it stacks on.
    XT_EXPECT_EQ(t, ((rt_cache_entry *)b1)->route_dst, htonl(IP(10, 3, 0, 5)));
    XT_EXPECT(t, xp->bundles == b1);
    // An IPv4 key's IPv6 space counts for nothing: the same flow hits the
    // flow cache's entry whatever the space holds.
    rt_cache_entry *rt2 = nullptr;
    flow_key fl2 = xt_flow(IP(10, 3, 0, 5), IP(10, 2, 0, 1), 253);
    memset(fl2.ipv6_space, 0xa5, sizeof(fl2.ipv6_space));
    const int flows = flow_table.flow_count;
    XT_ASSERT(t, ip_route_output_flow(&init_net, &rt2, &fl2, nullptr, 0) == 0);
    XT_EXPECT(t, &rt2->u == b1);
    XT_EXPECT_EQ(t, flow_table.flow_count, flows);
    ip_rt_put(rt2);
    // A socket keeps the live bundle as its route.
    socket *sock = nullptr;
    XT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
    dst_hold(b1);
    __sk_dst_set(sock->sk, b1);
    dst *kept = sk_dst_check(sock->sk, 0);
    XT_EXPECT(t, kept == b1);
    if (kept)
        dst_release(kept);
    ip_rt_put(rt);
    xt_netdev_down(p.b);
    XT_EXPECT(t, !xp->bundles);
    // ... and drops it once pruned.
    XT_EXPECT(t, !sk_dst_check(sock->sk, 0));
    XT_EXPECT(t, !sock->sk->route_cache);
    sock_release(sock);
    xt_netdev_up(p.b);
}

static sec_path *xt_secpath(xfrm_state *const *xs, int n) {
    sec_path *sp = secpath_dup(nullptr);
    if (!sp)
        return nullptr;
    for (int i = 0; i < n; i++) {
        xfrm_state_hold(xs[i]);
        sp->xvec[sp->len++] = xs[i];
    }
    return sp;
}

// A NAT that translated every packet's destination from 10.2.0.1.
static void xt_nat_to_host(skbuff *, flow_key *fl) { fl->dst_ip = htonl(IP(10, 2, 0, 1)); }

// The inbound check of a packet from 10.3.0.5 to 10.2.0.1 (or another
// host, with or without NAT) by what its security path holds and what
// inbound policy says.
static void bundle_inbound_check(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xfrm_state *tun = xt_esp_sa(IP(10, 2, 0, 1), IP(10, 2, 0, 254), 0x200, 1);
    xfrm_state *tra = xt_esp_sa(IP(10, 2, 0, 1), IP(10, 2, 0, 254), 0x201, 0);
    XT_ASSERT(t, tun && tra);
    struct row {
        const char *name;
        int policy; // 0 none, 1 ESP tunnel from 10.2.0.254, 2 optional ESP transport
        xfrm_state *sa;
        int want;
        u8 host = 1; // the packet's destination 10.2.0.host
        bool nat = false; // NAT translates it to 10.2.0.1
    } rows[] = {
        { "no path, no policy", 0, nullptr, 1 },
        { "tunnel SA, no policy", 0, tun, 0 },
        { "transport SA, no policy", 0, tra, 1 },
        { "tunnel SA, tunnel policy", 1, tun, 1 },
        { "no path, tunnel policy", 1, nullptr, 0 },
        { "transport SA, tunnel policy", 1, tra, 0 },
        { "transport SA, optional transport policy", 2, tra, 1 },
        { "tunnel SA, optional transport policy", 2, tun, 0 },
        { "tunnel SA, tunnel policy of another host", 1, tun, 0, 9 },
        { "tunnel SA, tunnel policy of the host NAT gives", 1, tun, 1, 9, true },
    };
    for (const row &r : rows) {
        xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr);
        if (r.policy)
            XT_ASSERT(t, xt_esp_policy(0, IP(10, 2, 0, 1), 32, IP(10, 3, 0, 0), 16, r.policy == 1 ? 1 : 0,
                                       IP(10, 2, 0, 1), IP(10, 2, 0, 254), r.policy == 2));
        xt_ip_spec s;
        s.saddr = htonl(IP(10, 3, 0, 5));
        s.daddr = htonl(IP(10, 2, 0, r.host));
        skbuff *skb = xt_ip_packet(p.b, s);
        XT_ASSERT(t, skb);
        if (r.sa)
            skb->security_path = xt_secpath(&r.sa, 1);
        WRITE_ONCE(ip_nat_decode_session, r.nat ? xt_nat_to_host : nullptr);
        XT_CASE_EQ(t, r.name, __xfrm_policy_check(nullptr, 0, skb, 2), r.want);
        WRITE_ONCE(ip_nat_decode_session, nullptr);
        kfree_skb(skb);
    }
    synchronize_net();
}

// An ESP packet of SA x from its source to its destination around len
// bytes of inner (next protocol nexthdr), with sequence number seq; data
// at its IPv4 header.
static skbuff *xt_esp_wrap(xfrm_state *x, const u8 *inner, unsigned len, u8 nexthdr, u32 seq) {
    skbuff *skb = alloc_skb(len + 256, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, 20 + 16 + len);
    memset(p, 0, 36);
    memcpy(p + 36, inner, len);
    skb_reset_network_header(skb);
    skb->l4_header = p + 20;
    iphdr *iph = (iphdr *)p;
    iph->version_ihl = 0x45;
    iph->ttl = 64;
    iph->protocol = nexthdr;
    iph->saddr = x->props.saddr.a4;
    iph->daddr = x->id.daddr.a4;
    XFRM_SEQ_CB(skb)->seq.output = seq;
    if (x->type->output(x, skb)) {
        kfree_skb(skb);
        return nullptr;
    }
    iph = ip_hdr(skb);
    iph->tot_len = htons((u16)skb->len);
    ip_send_check(iph);
    return skb;
}

// The packet's bytes behind an Ethernet header to dev, received on dev.
static void xt_esp_receive(net_device *dev, const skbuff *skb) {
    static u8 frame[2048];
    memcpy(frame, dev->hw_addr, 6);
    static const u8 peer[6] = { 2, 0, 0, 0, 0x99, 0x01 };
    memcpy(frame + 6, peer, 6);
    frame[12] = 8;
    frame[13] = 0;
    if (skb->len > sizeof(frame) - 14 || skb_copy_bits(skb, 0, frame + 14, (int)skb->len))
        return;
    xt_netdev_receive(dev, frame, skb->len + 14, false);
    xt_netdev_drain(dev);
}

// An inner packet from 10.3.0.5 to 10.2.0.1 of protocol 253.
static skbuff *xt_inner(net_device *dev, unsigned payload = 64) {
    xt_ip_spec s;
    s.saddr = htonl(IP(10, 3, 0, 5));
    s.daddr = htonl(IP(10, 2, 0, 1));
    s.payload = payload;
    return xt_ip_packet(dev, s);
}

// Tunnel packets from 10.2.0.254: delivered under inbound policy, refused
// without; a replay and a flipped ICV byte dropped and counted; unknown
// SPIs and packets cut short dropped.
static void path_receive_tunnel(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xt_ip_proto_guard<253> proto;
    xfrm_state *x = xt_esp_sa(IP(10, 2, 0, 1), IP(10, 2, 0, 254), 0x300, 1);
    XT_ASSERT(t, x);
    XT_ASSERT(t, xt_esp_policy(0, IP(10, 2, 0, 1), 32, IP(10, 3, 0, 0), 16, 1, IP(10, 2, 0, 1), IP(10, 2, 0, 254)));
    skbuff *in = xt_inner(p.b);
    XT_ASSERT(t, in);
    u8 inner[84];
    XT_ASSERT(t, !skb_copy_bits(in, 0, inner, (int)in->len));
    unsigned ilen = in->len;
    kfree_skb(in);

    skbuff *e1 = xt_esp_wrap(x, inner, ilen, 4, 1);
    XT_ASSERT(t, e1);
    xt_esp_receive(p.b, e1);
    XT_EXPECT_EQ(t, proto.p.hits, 1);
    XT_EXPECT_EQ(t, proto.p.last_len, ilen - 20);
    XT_EXPECT(t, !memcmp(proto.p.last_bytes, inner + 20, ilen - 20));
    XT_EXPECT_EQ(t, x->replay.seq, 1u);
    XT_EXPECT_EQ(t, x->curlft.packets, 1ull);

    // The same packet again is a replay.
    xt_esp_receive(p.b, e1);
    XT_EXPECT_EQ(t, proto.p.hits, 1);
    XT_EXPECT_EQ(t, x->stats.replay, 1u);

    // A flipped ICV byte is an integrity failure.
    skbuff *e2 = xt_esp_wrap(x, inner, ilen, 4, 2);
    XT_ASSERT(t, e2);
    e2->data[e2->len - 1] ^= 1;
    xt_esp_receive(p.b, e2);
    XT_EXPECT_EQ(t, proto.p.hits, 1);
    XT_EXPECT_EQ(t, x->stats.integrity_failed, 1u);

    // Unknown SPI, and packets cut short at every length below a block.
    skbuff *e3 = xt_esp_wrap(x, inner, ilen, 4, 3);
    XT_ASSERT(t, e3);
    ((u8 *)skb_transport_header(e3))[3] ^= 0x55;
    xt_esp_receive(p.b, e3);
    ((u8 *)skb_transport_header(e3))[3] ^= 0x55;
    static const unsigned cuts[] = { 20, 22, 28, 36, 44, 50 };
    for (unsigned cut : cuts) {
        skbuff *c = skb_copy(e3, GFP_KERNEL);
        XT_ASSERT(t, c);
        skb_trim(c, cut);
        ip_hdr(c)->tot_len = htons((u16)cut);
        ip_send_check(ip_hdr(c));
        xt_esp_receive(p.b, c);
        kfree_skb(c);
    }
    XT_EXPECT_EQ(t, proto.p.hits, 1);
    // Within the window, out of order, the skipped number still passes.
    xt_esp_receive(p.b, e3);
    XT_EXPECT_EQ(t, proto.p.hits, 2);

    // Without inbound policy the decapsulated packet is refused.
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr);
    skbuff *e4 = xt_esp_wrap(x, inner, ilen, 4, 4);
    XT_ASSERT(t, e4);
    xt_esp_receive(p.b, e4);
    XT_EXPECT_EQ(t, proto.p.hits, 2);
    XT_EXPECT_EQ(t, x->replay.seq, 4u);

    // UDP checks the policy itself: refused without, delivered with.
    xt_udp_sock u(IPPROTO_UDP, 6000);
    XT_ASSERT(t, u.sock);
    skbuff *ui = xt_inner(p.b, 8 + 32);
    XT_ASSERT(t, ui);
    iphdr *uih = ip_hdr(ui);
    uih->protocol = IPPROTO_UDP;
    ip_send_check(uih);
    udphdr *uh = (udphdr *)(ui->data + 20);
    uh->source = htons(4000);
    uh->dest = htons(6000);
    uh->len = htons(40);
    uh->check = 0;
    XT_ASSERT(t, !skb_copy_bits(ui, 0, inner, (int)ui->len));
    kfree_skb(ui);
    u8 got[64];
    for (int with_policy = 0; with_policy < 2; with_policy++) {
        if (with_policy)
            XT_ASSERT(t, xt_esp_policy(0, IP(10, 2, 0, 1), 32, IP(10, 3, 0, 0), 16, 1, IP(10, 2, 0, 1),
                                       IP(10, 2, 0, 254)));
        skbuff *eu = xt_esp_wrap(x, inner, 60, 4, 5 + (u32)with_policy);
        XT_ASSERT(t, eu);
        xt_esp_receive(p.b, eu);
        kfree_skb(eu);
        XT_EXPECT_EQ(t, u.recv(got, sizeof(got)), with_policy ? 32 : -EAGAIN);
    }

    // TCP too: a SYN to a closed port gets its reset only under the policy.
    skbuff *ti = xt_inner(p.b, 20);
    XT_ASSERT(t, ti);
    iphdr *tih = ip_hdr(ti);
    tih->protocol = IPPROTO_TCP;
    ip_send_check(tih);
    tcphdr *th = (tcphdr *)(ti->data + 20);
    memset(th, 0, sizeof(*th));
    th->source = htons(4000);
    th->dest = htons(6001);
    th->seq = htonl(1000);
    th->doff_res = 5 << 4;
    th->flags = TCPHDR_SYN;
    th->window = htons(1024);
    th->check = csum_tcpudp_magic(tih->saddr, tih->daddr, 20, IPPROTO_TCP, csum_partial(th, 20, 0));
    XT_ASSERT(t, !skb_copy_bits(ti, 0, inner, (int)ti->len));
    kfree_skb(ti);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr);
    for (int with_policy = 0; with_policy < 2; with_policy++) {
        if (with_policy)
            XT_ASSERT(t, xt_esp_policy(0, IP(10, 2, 0, 1), 32, IP(10, 3, 0, 0), 16, 1, IP(10, 2, 0, 1),
                                       IP(10, 2, 0, 254)));
        u32 rsts = snmp_fold_field(init_net.ipv4_tcp_mib, TCP_MIB_OUTRSTS);
        skbuff *et = xt_esp_wrap(x, inner, 40, 4, 7 + (u32)with_policy);
        XT_ASSERT(t, et);
        xt_esp_receive(p.b, et);
        kfree_skb(et);
        XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_tcp_mib, TCP_MIB_OUTRSTS) - rsts, (u32)with_policy);
    }
    kfree_skb(e1);
    kfree_skb(e2);
    kfree_skb(e3);
    kfree_skb(e4);
}

// An IPv4 packet from 10.2.0.254 to 10.2.0.1 carrying UDP from and to
// port 4500 around len bytes of payload.
static skbuff *xt_udp_wrap(const u8 *payload, unsigned len, u32 saddr = IP(10, 2, 0, 254), u32 daddr = IP(10, 2, 0, 1),
                           u16 port = 4500, u8 ttl = 64) {
    skbuff *skb = alloc_skb(len + 128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, 28 + len);
    memset(p, 0, 28);
    memcpy(p + 28, payload, len);
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)p;
    iph->version_ihl = 0x45;
    iph->ttl = ttl;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = htonl(saddr);
    iph->daddr = htonl(daddr);
    iph->tot_len = htons((u16)(28 + len));
    ip_send_check(iph);
    udphdr *uh = (udphdr *)(p + 20);
    uh->source = uh->dest = htons(port);
    uh->len = htons((u16)(8 + len));
    return skb;
}

// ESP in UDP: keepalives swallowed by encapsulating sockets only, IKE
// traffic and short marked payloads left to the socket, ESP undone
// through an SA that expects the encapsulation, and plain ESP for such an
// SA dropped.
static void path_esp_in_udp(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xt_ip_proto_guard<253> proto;
    xfrm_state *x = xt_esp_sa(IP(10, 2, 0, 1), IP(10, 2, 0, 254), 0x600, 1, false);
    XT_ASSERT(t, x);
    x->encap = (xfrm_udp_encap *)kzalloc(sizeof(*x->encap), GFP_KERNEL);
    XT_ASSERT(t, x->encap);
    x->encap->encap_type = UDP_ENCAP_ESPINUDP;
    x->encap->encap_sport = x->encap->encap_dport = htons(4500);
    XT_ASSERT(t, xfrm_state_add(x) == 0);
    XT_ASSERT(t, xt_esp_policy(0, IP(10, 2, 0, 1), 32, IP(10, 3, 0, 0), 16, 1, IP(10, 2, 0, 1), IP(10, 2, 0, 254)));
    skbuff *in = xt_inner(p.b);
    XT_ASSERT(t, in);
    u8 inner[84];
    XT_ASSERT(t, !skb_copy_bits(in, 0, inner, (int)in->len));
    unsigned ilen = in->len;
    kfree_skb(in);
    // The type sends no ESP in UDP: the packets are made as plain ESP.
    xfrm_udp_encap *encap = x->encap;
    x->encap = nullptr;
    skbuff *e = xt_esp_wrap(x, inner, ilen, 4, 1);
    skbuff *plain = xt_esp_wrap(x, inner, ilen, 4, 2);
    x->encap = encap;
    XT_ASSERT(t, e && plain);
    static u8 esp[256];
    unsigned elen = e->len - 20;
    XT_ASSERT(t, elen <= sizeof(esp) && !skb_copy_bits(e, 20, esp, (int)elen));

    static const u8 keepalive[1] = { 0xff };
    static const u8 marked[16] = {};
    static const u8 ike[12] = { 0, 0, 0, 0, 1, 2, 3, 4 };
    struct row {
        const char *name;
        int encap;
        const u8 *payload;
        unsigned len;
        int socket_gets; // bytes the socket reads, or -EAGAIN
        int inner_hits;
    } rows[] = {
        { "keepalive, encapsulating socket", UDP_ENCAP_ESPINUDP, keepalive, 1, -EAGAIN, 0 },
        { "keepalive, plain socket", 0, keepalive, 1, 1, 0 },
        { "16 bytes behind the marker", UDP_ENCAP_ESPINUDP_NON_IKE, marked, 16, 16, 0 },
        { "IKE, its first word zero", UDP_ENCAP_ESPINUDP, ike, 12, 12, 0 },
        { "ESP", UDP_ENCAP_ESPINUDP, esp, elen, -EAGAIN, 1 },
    };
    for (const row &r : rows) {
        xt_udp_sock u(IPPROTO_UDP, 4500);
        XT_ASSERT(t, u.sock);
        XT_CASE_EQ(t, r.name, u.set(SOL_UDP, UDP_ENCAP, r.encap), 0);
        int before = proto.p.hits;
        skbuff *skb = xt_udp_wrap(r.payload, r.len);
        XT_ASSERT(t, skb);
        xt_esp_receive(p.b, skb);
        kfree_skb(skb);
        u8 got[256];
        XT_CASE_EQ(t, r.name, u.recv(got, sizeof(got)), r.socket_gets);
        XT_CASE_EQ(t, r.name, proto.p.hits - before, r.inner_hits);
    }
    XT_EXPECT(t, !memcmp(proto.p.last_bytes, inner + 20, ilen - 20));
    // The same SA refuses ESP that comes without UDP.
    int before = proto.p.hits;
    xt_esp_receive(p.b, plain);
    XT_EXPECT_EQ(t, proto.p.hits, before);
    XT_EXPECT_EQ(t, x->replay.seq, 1u);
    kfree_skb(plain);
    kfree_skb(e);
}

// Nested transport ESP: six headers are undone, a seventh is dropped
// before its lookup.
static void path_nested_headers(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xt_ip_proto_guard<253> proto;
    xfrm_state *xs[7];
    for (int i = 0; i < 7; i++) {
        xs[i] = xt_esp_sa(IP(10, 2, 0, 1), IP(10, 2, 0, 254), 0x400 + (u32)i, 0);
        XT_ASSERT(t, xs[i]);
    }
    static const int depths[] = { 6, 7 };
    for (int depth : depths) {
        static u8 buf[1024];
        skbuff *in = xt_inner(p.b, 32);
        XT_ASSERT(t, in);
        // The transport payload, then each layer around the one inside.
        unsigned len = in->len - 20;
        XT_ASSERT(t, !skb_copy_bits(in, 20, buf, (int)len));
        kfree_skb(in);
        u8 next = 253;
        skbuff *e = nullptr;
        for (int i = depth - 1; i >= 0; i--) {
            if (e)
                kfree_skb(e);
            e = xt_esp_wrap(xs[i], buf, len, next, (u32)(10 + depth));
            XT_ASSERT(t, e);
            len = e->len - 20;
            XT_ASSERT(t, !skb_copy_bits(e, 20, buf, (int)len));
            next = IPPROTO_ESP;
        }
        int before = proto.p.hits;
        xt_esp_receive(p.b, e);
        XT_EXPECT_EQ(t, proto.p.hits - before, depth == 6 ? 1 : 0);
        kfree_skb(e);
    }
    // The seventh SA was never reached.
    XT_EXPECT_EQ(t, xs[6]->curlft.packets, 0ull);
    XT_EXPECT_EQ(t, xs[0]->curlft.packets, 2ull);
}

// The frames b sent since the last call, the first one kept in *first.
static int xt_sent(net_device *dev, skbuff **first) {
    int n = 0;
    *first = nullptr;
    while (skbuff *s = skb_dequeue(&xt_priv(dev)->tx_done)) {
        if (!*first)
            *first = s;
        else
            kfree_skb(s);
        n++;
    }
    return n;
}

// A packet sent through the bundle leaves b as ESP to 10.2.0.254 whose
// decryption is the packet; an exhausted sequence fails with -EOVERFLOW;
// a DF packet one byte over the tunnel's MTU fails with -EMSGSIZE and a
// "fragmentation needed" error, and passes with its size checked.
static void path_transmit_tunnel(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    XT_ASSERT(t, xt_esp_policy(1, IP(10, 3, 0, 0), 16, 0, 0, 1, IP(10, 2, 0, 254), IP(10, 2, 0, 1)));
    xfrm_state *x = xt_esp_sa(IP(10, 2, 0, 254), IP(10, 2, 0, 1), 0x500, 1);
    XT_ASSERT(t, x);
    auto send = [&](unsigned payload, bool df, u16 flags) -> int {
        flow_key fl = xt_flow(IP(10, 3, 0, 5), IP(10, 2, 0, 1), 253);
        rt_cache_entry *rt = nullptr;
        if (ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0))
            return -1000;
        xt_ip_spec s;
        s.saddr = htonl(IP(10, 2, 0, 1));
        s.daddr = htonl(IP(10, 3, 0, 5));
        s.payload = payload;
        s.frag = df ? IP_DF : 0;
        skbuff *skb = xt_ip_packet(p.b, s);
        if (!skb) {
            ip_rt_put(rt);
            return -1001;
        }
        skb->route = &rt->u;
        IPCB(skb)->flags = flags;
        return ip_local_out(skb);
    };
    XT_EXPECT_EQ(t, send(100, false, 0), 0);
    skbuff *f;
    XT_ASSERT(t, xt_sent(p.b, &f) == 1);
    const u8 *eth = f->data;
    XT_EXPECT(t, eth[12] == 8 && eth[13] == 0);
    skb_pull(f, 14);
    skb_reset_network_header(f);
    const iphdr *oh = ip_hdr(f);
    XT_EXPECT_EQ(t, (int)oh->protocol, IPPROTO_ESP);
    XT_EXPECT_EQ(t, oh->saddr, htonl(IP(10, 2, 0, 1)));
    XT_EXPECT_EQ(t, oh->daddr, htonl(IP(10, 2, 0, 254)));
    XT_EXPECT_EQ(t, (unsigned)ntohs(oh->tot_len), f->len);
    XT_EXPECT_EQ(t, (unsigned)ip_fast_csum(oh, 5), 0u);
    const __be32 *esp = (const __be32 *)(f->data + 20);
    XT_EXPECT_EQ(t, esp[0], htonl(0x500));
    XT_EXPECT_EQ(t, esp[1], htonl(1));
    // 120 inner bytes and 2 of trailer padded to 128, behind 16 of header
    // and IV, with 12 of ICV.
    XT_EXPECT_EQ(t, f->len, 20u + 16 + 128 + 12);
    skb_pull(f, 20);
    XT_EXPECT_EQ(t, x->type->input(x, f), 4);
    XT_EXPECT_EQ(t, f->len, 120u);
    const iphdr *ih = (const iphdr *)f->data;
    XT_EXPECT(t, ih->saddr == htonl(IP(10, 2, 0, 1)) && ih->daddr == htonl(IP(10, 3, 0, 5)) && ih->protocol == 253);
    XT_EXPECT(t, xt_ip_payload_ok(f, 20, 100, 0));
    kfree_skb(f);
    XT_EXPECT_EQ(t, x->replay.oseq, 1u);

    // Sequence numbers run out at 0xffffffff.
    x->replay.oseq = 0xfffffffe;
    XT_EXPECT_EQ(t, send(10, false, 0), 0);
    XT_EXPECT_EQ(t, send(10, false, 0), -EOVERFLOW);
    XT_EXPECT_EQ(t, x->replay.oseq, 0xffffffffu);
    XT_EXPECT_EQ(t, xt_sent(p.b, &f), 1);
    kfree_skb(f);
    x->replay.oseq = 1;

    // The tunnel's size check, at the bundle's MTU.
    int mtu = xfrm_sa_mtu(x, (int)p.b->mtu);
    u32 unreach = snmp_fold_field(init_net.ipv4_icmp_mib, ICMP_MIB_OUTMSGS);
    XT_EXPECT_EQ(t, send((unsigned)mtu - 20, true, 0), 0);
    XT_EXPECT_EQ(t, send((unsigned)mtu - 19, true, 0), -EMSGSIZE);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_icmp_mib, ICMP_MIB_OUTMSGS), unreach + 1);
    XT_EXPECT_EQ(t, send((unsigned)mtu - 19, false, 0), 0);
    int n = xt_sent(p.b, &f);
    XT_EXPECT(t, n >= 2);
    kfree_skb(f);
    // A size already checked is not checked again.
    static const u16 flag_rows[] = { 0, IPCB_XFRM_TUNNEL_SIZE };
    for (u16 flags : flag_rows) {
        flow_key fl = xt_flow(IP(10, 3, 0, 5), IP(10, 2, 0, 1), 253);
        rt_cache_entry *rt = nullptr;
        XT_ASSERT(t, ip_route_output_flow(&init_net, &rt, &fl, nullptr, 0) == 0);
        xt_ip_spec s;
        s.saddr = htonl(IP(10, 2, 0, 1));
        s.daddr = htonl(IP(10, 3, 0, 5));
        s.payload = (unsigned)mtu - 19;
        s.frag = IP_DF;
        skbuff *skb = xt_ip_packet(p.b, s);
        XT_ASSERT(t, skb);
        skb->route = &rt->u;
        IPCB(skb)->flags = flags;
        XT_EXPECT_EQ(t, xfrm4_extract_out(x, skb), flags ? 0 : -EMSGSIZE);
        kfree_skb(skb);
    }
}

// ICMP errors about UDP packets, for which only a UDP policy exists: the
// error's own flow finds none, the packet's flow reversed finds it, and
// the error goes through its tunnel only when the policy lets ICMP pass,
// not at all when it blocks. Rows for a packet to this host (the reversed
// flow routed from here) and for one forwarded with its TTL run out (the
// reversed flow routed as arriving from the packet's destination).
static void path_icmp_error_reversed(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xt_priv(p.a)->tx_mode = xt_tx_keep;
    static const u32 neighbours[] = { IP(10, 1, 0, 254), IP(10, 1, 0, 7) };
    for (u32 gw : neighbours) {
        dst *d = xt_plain_route(gw);
        XT_ASSERT(t, d);
        xt_ip_route_neighbour((rt_cache_entry *)d);
        dst_release(d);
    }
    xfrm_state *to_b = xt_esp_sa(IP(10, 2, 0, 254), IP(10, 2, 0, 1), 0x700, 1);
    xfrm_state *to_a = xt_esp_sa(IP(10, 1, 0, 254), IP(10, 1, 0, 1), 0x701, 1);
    XT_ASSERT(t, to_b && to_a);
    struct row {
        const char *name;
        bool forwarded; // from 10.1.0.7 on a to 10.3.0.5 with TTL 1, else from 10.3.0.5 on b to 10.2.0.1
        u8 flags, action;
        u8 want; // 0 nothing sent, 1 plain ICMP, 50 ESP
    } rows[] = {
        { "to this host, ICMP allowed", false, XFRM_POLICY_ICMP, XFRM_POLICY_ALLOW, IPPROTO_ESP },
        { "to this host, ICMP not allowed", false, 0, XFRM_POLICY_ALLOW, IPPROTO_ICMP },
        { "to this host, ICMP blocked", false, XFRM_POLICY_ICMP, XFRM_POLICY_BLOCK, 0 },
        { "forwarded, ICMP allowed", true, XFRM_POLICY_ICMP, XFRM_POLICY_ALLOW, IPPROTO_ESP },
        { "forwarded, ICMP not allowed", true, 0, XFRM_POLICY_ALLOW, IPPROTO_ICMP },
    };
    for (const row &r : rows) {
        xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr);
        // The policy of the UDP answers to the packet's source.
        xfrm_policy *xp = r.forwarded ? xt_policy(xt_sel(IP(10, 1, 0, 0), 24, IP(10, 3, 0, 0), 16), 1)
                                      : xt_policy(xt_sel(IP(10, 3, 0, 0), 16, IP(10, 2, 0, 1), 32), 1);
        XT_ASSERT(t, xp);
        xp->selector.proto = IPPROTO_UDP;
        xp->flags = r.flags;
        xp->action = r.action;
        if (r.forwarded)
            xt_esp_template(xp, 1, IP(10, 1, 0, 254), IP(10, 1, 0, 1));
        else
            xt_esp_template(xp, 1, IP(10, 2, 0, 254), IP(10, 2, 0, 1));
        XT_ASSERT(t, xfrm_policy_insert(1, xp, 0) == 0);
        static const u8 payload[16] = { 1, 2, 3 };
        net_device *in = r.forwarded ? p.a : p.b, *out = r.forwarded ? p.a : p.b;
        skbuff *skb = r.forwarded ? xt_udp_wrap(payload, sizeof(payload), IP(10, 1, 0, 7), IP(10, 3, 0, 5), 9, 1)
                                  : xt_udp_wrap(payload, sizeof(payload), IP(10, 3, 0, 5), IP(10, 2, 0, 1), 9);
        XT_ASSERT(t, skb);
        xt_esp_receive(in, skb);
        kfree_skb(skb);
        skbuff *f;
        int n = xt_sent(out, &f);
        XT_CASE_EQ(t, r.name, n, r.want ? 1 : 0);
        if (!f)
            continue;
        skb_pull(f, 14);
        skb_reset_network_header(f);
        const iphdr *oh = ip_hdr(f);
        XT_CASE_EQ(t, r.name, (int)oh->protocol, (int)r.want);
        XT_CASE_EQ(t, r.name, oh->daddr, htonl(r.want == IPPROTO_ESP ? (r.forwarded ? IP(10, 1, 0, 254) : IP(10, 2, 0, 254))
                                                                     : (r.forwarded ? IP(10, 1, 0, 7) : IP(10, 3, 0, 5))));
        if (oh->protocol == IPPROTO_ESP) {
            skb_pull(f, 20);
            XT_CASE_EQ(t, r.name, (r.forwarded ? to_a : to_b)->type->input(r.forwarded ? to_a : to_b, f), 4);
            skb_reset_network_header(f);
        }
        // The error (3/3 port unreachable, or 11/0 time exceeded) quotes
        // the packet.
        const iphdr *ih = ip_hdr(f);
        const u8 *icmp = (const u8 *)ih + 20;
        XT_CASE_EQ(t, r.name, (int)ih->protocol, IPPROTO_ICMP);
        XT_CASE_EQ(t, r.name, ih->daddr, htonl(r.forwarded ? IP(10, 1, 0, 7) : IP(10, 3, 0, 5)));
        XT_CASE_EQ(t, r.name, (int)icmp[0], r.forwarded ? ICMP_TIME_EXCEEDED : ICMP_DEST_UNREACH);
        XT_CASE_EQ(t, r.name, (int)icmp[1], r.forwarded ? 0 : ICMP_PORT_UNREACH);
        XT_CASE_EQ(t, r.name, ((const iphdr *)(icmp + 8))->saddr, htonl(r.forwarded ? IP(10, 1, 0, 7) : IP(10, 3, 0, 5)));
        kfree_skb(f);
    }
    skb_queue_purge(&xt_priv(p.a)->tx_done);
}

// ICMP errors from 10.3.0.5 through a tunnel whose inbound policy covers
// UDP only: the error's own flow fails it, and it is taken only when its
// SA lets ICMP pass and the packet it quotes (10.2.0.1 to 10.3.0.9),
// reversed, is one the policy covers.
static void path_icmp_error_received(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xfrm_state *x = xt_esp_sa(IP(10, 2, 0, 1), IP(10, 2, 0, 254), 0x900, 1);
    XT_ASSERT(t, x);
    xfrm_policy *xp = xt_policy(xt_sel(IP(10, 2, 0, 1), 32, IP(10, 3, 0, 0), 16), 1);
    XT_ASSERT(t, xp);
    xp->selector.proto = IPPROTO_UDP;
    xt_esp_template(xp, 1, IP(10, 2, 0, 1), IP(10, 2, 0, 254));
    XT_ASSERT(t, xfrm_policy_insert(0, xp, 0) == 0);
    struct row {
        const char *name;
        bool icmp_flag;
        u8 quoted; // the quoted packet's protocol
        u32 taken;
    } rows[] = {
        { "SA lets ICMP pass, quoted UDP", true, IPPROTO_UDP, 1 },
        { "SA without the ICMP flag", false, IPPROTO_UDP, 0 },
        { "SA lets ICMP pass, quoted TCP", true, IPPROTO_TCP, 0 },
    };
    u32 seq = 1;
    for (const row &r : rows) {
        x->props.flags = r.icmp_flag ? XFRM_STATE_ICMP : 0;
        u8 pkt[56] = {};
        iphdr *oh = (iphdr *)pkt, *qh = (iphdr *)(pkt + 28);
        oh->version_ihl = qh->version_ihl = 0x45;
        oh->ttl = qh->ttl = 64;
        oh->protocol = IPPROTO_ICMP;
        oh->saddr = htonl(IP(10, 3, 0, 5));
        oh->daddr = qh->saddr = htonl(IP(10, 2, 0, 1));
        qh->daddr = htonl(IP(10, 3, 0, 9));
        qh->protocol = r.quoted;
        oh->tot_len = htons(sizeof(pkt));
        qh->tot_len = htons(28);
        ip_send_check(oh);
        ip_send_check(qh);
        pkt[20] = ICMP_DEST_UNREACH;
        pkt[21] = ICMP_PORT_UNREACH;
        pkt[48] = 0x10, pkt[50] = 0x20; // the quoted ports
        ((icmphdr *)(pkt + 20))->checksum = csum_fold(csum_partial(pkt + 20, (int)sizeof(pkt) - 20, 0));
        skbuff *e = xt_esp_wrap(x, pkt, sizeof(pkt), 4, seq++);
        XT_ASSERT(t, e);
        u32 before = (u32)snmp_fold_field(init_net.ipv4_icmp_mib, ICMP_MIB_INMSGS);
        xt_esp_receive(p.b, e);
        kfree_skb(e);
        XT_CASE_EQ(t, r.name, (u32)snmp_fold_field(init_net.ipv4_icmp_mib, ICMP_MIB_INMSGS) - before, r.taken);
        XT_CASE_EQ(t, r.name, x->curlft.packets, (u64)(seq - 1));
    }
}

// A packet from 10.2.0.1 to 10.3.0.5 re-routed by the packet filter's
// helpers gets the bundle of its flow, unless IPsec has transformed it
// already; a blocking policy fails the IPsec re-lookup.
static void path_reroute_bundle(xtest *t) {
    xt_esp_ports p;
    XT_ASSERT(t, p.ok());
    xfrm_state *x = xt_esp_sa(IP(10, 2, 0, 254), IP(10, 2, 0, 1), 0x800, 1);
    XT_ASSERT(t, x);
    struct row {
        const char *name;
        bool xfrm_only; // ip_xfrm_me_harder, else ip_route_me_harder
        bool from_bundle, transformed, block;
        int want;
        bool bundle;
    } rows[] = {
        { "re-routed", false, false, false, false, 0, true },
        { "re-routed, transformed already", false, false, true, false, 0, false },
        { "bundle again", true, false, false, false, 0, true },
        { "bundle again, from a bundle", true, true, false, false, 0, true },
        { "bundle again, transformed already", true, false, true, false, 0, false },
        { "bundle again, blocked", true, false, false, true, -1, false },
    };
    for (const row &r : rows) {
        xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, nullptr);
        xfrm_policy *xp = xt_policy(xt_sel(IP(10, 3, 0, 0), 16, 0, 0), 1);
        XT_ASSERT(t, xp);
        xt_esp_template(xp, 1, IP(10, 2, 0, 254), IP(10, 2, 0, 1));
        xp->action = r.block ? XFRM_POLICY_BLOCK : XFRM_POLICY_ALLOW;
        XT_ASSERT(t, xfrm_policy_insert(1, xp, 0) == 0);
        xt_ip_spec s;
        s.saddr = htonl(IP(10, 2, 0, 1));
        s.daddr = htonl(IP(10, 3, 0, 5));
        skbuff *skb = xt_ip_packet(p.b, s);
        XT_ASSERT(t, skb);
        skb->route = xt_plain_route(IP(10, 3, 0, 5));
        XT_ASSERT(t, skb->route && !dst_xfrm(skb->route));
        if (r.from_bundle) {
            XT_ASSERT(t, ip_xfrm_me_harder(skb) == 0 && dst_xfrm(skb->route) == x);
        }
        if (r.transformed)
            IPCB(skb)->flags |= IPCB_XFRM_TRANSFORMED;
        XT_CASE_EQ(t, r.name, r.xfrm_only ? ip_xfrm_me_harder(skb) : ip_route_me_harder(skb, RTN_UNSPEC), r.want);
        if (!r.want) {
            XT_CASE_EQ(t, r.name, dst_xfrm(skb->route) == x, r.bundle);
            XT_CASE_EQ(t, r.name, skb->route->net_dev, p.b);
        }
        kfree_skb(skb);
    }
}

XTEST_SUITE(net_xfrm_bundle, XTEST_CASE(bundle_lookup_answers), XTEST_CASE(bundle_reuse_and_prune),
            XTEST_CASE(bundle_inbound_check));
XTEST_SUITE(net_xfrm_path, XTEST_CASE(path_receive_tunnel), XTEST_CASE(path_esp_in_udp), XTEST_CASE(path_nested_headers),
            XTEST_CASE(path_transmit_tunnel), XTEST_CASE(path_icmp_error_reversed),
            XTEST_CASE(path_icmp_error_received), XTEST_CASE(path_reroute_bundle));
