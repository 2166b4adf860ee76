// IPv4 socket options and corked datagrams on sockets of the test's own
// protocol record: defaults and limits of the plain values, the TOS of a
// stream socket keeping its two low bits, one-byte answers, the MTU of an
// unconnected socket, user options, the error queue; a corked datagram
// cut at fragment boundaries as it is appended and sent without copying,
// a cork without a route, a datagram too long for IPv4; a connected
// socket's segment, and the route that replaces its retired one.
#include <asm/uaccess.h>
#include <net/sock.h>
#include <xumel/sched.h>
#include <xumel/timer.h>
#include "ip_fixture.h"
#include "route_fixture.h"

namespace {

struct value_case {
    int name, val;
    int result;
    int read_back; // what getting it gives after, when result is 0
};
const value_case value_cases[] = {
    { IPSO_TTL, 200, 0, 200 },   { IPSO_TTL, -1, 0, 64 },      { IPSO_TTL, 256, -EINVAL },
    { IPSO_TTL, -2, -EINVAL },   { IPSO_MTU_DISCOVER, 3, 0, 3 }, { IPSO_MTU_DISCOVER, 4, -EINVAL },
    { IPSO_MULTICAST_TTL, -1, 0, 1 }, { IPSO_MULTICAST_TTL, 300, -EINVAL },
    { IPSO_MULTICAST_ALL, 2, -EINVAL }, { IPSO_MULTICAST_ALL, 1, 0, 1 }, { IPSO_RECVTTL, 5, 0, 1 },
    { IPSO_HDRINCL, 1, -ENOPROTOOPT }, { IPSO_MTU, 1, -ENOPROTOOPT }, { 99, 1, -ENOPROTOOPT },
};

void ip_sockopt_values(xtest *t) {
    xt_inet_sock s;
    XT_ASSERT(t, s.sk);
    int v;
    // A fresh socket: the default TTL, loop on.
    XT_EXPECT_EQ(t, s.get(IPSO_TTL, &v), 4);
    XT_EXPECT_EQ(t, v, 64);
    XT_EXPECT_EQ(t, s.get(IPSO_MULTICAST_LOOP, &v), 4);
    XT_EXPECT_EQ(t, v, 1);
    for (const value_case &c : value_cases) {
        char name[24];
        snprintf(name, sizeof(name), "option %d = %d", c.name, c.val);
        XT_CASE_EQ(t, name, s.set(c.name, c.val), c.result);
        if (c.result == 0) {
            XT_CASE_EQ(t, name, s.get(c.name, &v), 4);
            XT_CASE_EQ(t, name, v, c.read_back);
        }
    }
    // A one-byte value set, and small values read as one byte.
    u8 b = 33;
    XT_EXPECT_EQ(t, ip_setsockopt(s.sk, 0, IPSO_TTL, (char *)&b, 1), 0);
    u8 out[4] = {};
    int len = 3;
    XT_EXPECT_EQ(t, ip_getsockopt(s.sk, 0, IPSO_TTL, (char *)out, &len), 0);
    XT_EXPECT_EQ(t, len, 1);
    XT_EXPECT_EQ(t, out[0], 33);
    XT_EXPECT_EQ(t, ip_setsockopt(s.sk, 0, IPSO_TTL, (char *)&b, 0), -EINVAL);
    XT_EXPECT_EQ(t, ip_setsockopt(s.sk, 1, IPSO_TTL, (char *)&b, 1), -ENOPROTOOPT);
    len = 4;
    XT_EXPECT_EQ(t, ip_getsockopt(s.sk, 1, IPSO_TTL, (char *)out, &len), -EOPNOTSUPP);
    len = -1;
    XT_EXPECT_EQ(t, ip_getsockopt(s.sk, 0, IPSO_TTL, (char *)out, &len), -EINVAL);
    // Not connected: no route, no MTU.
    XT_EXPECT_EQ(t, s.get(IPSO_MTU, &v), -ENOTCONN);
}

// A stream socket keeps the two low bits of its TOS; the priority follows
// the TOS and the cached route is dropped.
void ip_sockopt_tos(xtest *t) {
    xt_inet_sock s(SOCK_STREAM);
    XT_ASSERT(t, s.sk);
    xt_ip_dev d(110);
    XT_ASSERT(t, d.dev);
    rt_cache_entry *rt = xt_ip_route(d.dev, RTN_UNICAST, dst_discard, dst_discard, 1400);
    s.sk->route_cache = dst_clone(&rt->u);
    int v;
    XT_EXPECT_EQ(t, s.get(IPSO_MTU, &v), 4);
    XT_EXPECT_EQ(t, v, 1400);
    inet_sk(s.sk)->ip_tos = 0x01;
    XT_EXPECT_EQ(t, s.set(IPSO_TOS, 0xff), 0);
    XT_EXPECT_EQ(t, s.get(IPSO_TOS, &v), 4);
    XT_EXPECT_EQ(t, v, 0xfd);
    XT_EXPECT_EQ(t, s.sk->tx_priority, (u32)rt_tos2priority(0xfd));
    XT_EXPECT(t, !s.sk->route_cache);
    XT_EXPECT_EQ(t, s.set(IPSO_MULTICAST_TTL, 2), -EINVAL);
    xt_inet_sock dg;
    XT_EXPECT_EQ(t, dg.set(IPSO_TOS, 0xff), 0);
    XT_EXPECT_EQ(t, dg.get(IPSO_TOS, &v), 4);
    XT_EXPECT_EQ(t, v, 0xff);
    xt_ip_route_put(rt);
}

// Options given by the user come back in the form they were given.
void ip_sockopt_options(xtest *t) {
    xt_inet_sock s;
    XT_ASSERT(t, s.sk);
    u8 lsrr[12] = { IPOPT_LSRR, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, IPOPT_END };
    XT_EXPECT_EQ(t, ip_setsockopt(s.sk, 0, IPSO_OPTIONS, (char *)lsrr, sizeof(lsrr)), 0);
    XT_ASSERT(t, inet_sk(s.sk)->ip_options_set);
    XT_EXPECT_EQ(t, inet_sk(s.sk)->ip_options_set->opt.first_hop, xt_ip(10, 0, 0, 1));
    u8 back[40];
    int len = sizeof(back);
    XT_EXPECT_EQ(t, ip_getsockopt(s.sk, 0, IPSO_OPTIONS, (char *)back, &len), 0);
    XT_EXPECT_EQ(t, len, 12);
    XT_EXPECT(t, !memcmp(back, lsrr, 12));
    u8 big[44] = {};
    XT_EXPECT_EQ(t, ip_setsockopt(s.sk, 0, IPSO_OPTIONS, (char *)big, sizeof(big)), -EINVAL);
    XT_EXPECT_EQ(t, ip_setsockopt(s.sk, 0, IPSO_OPTIONS, (char *)nullptr, 0), 0);
    len = sizeof(back);
    XT_EXPECT_EQ(t, ip_getsockopt(s.sk, 0, IPSO_OPTIONS, (char *)back, &len), 0);
    XT_EXPECT_EQ(t, len, 0);
}

// A packet-info message of the wrong size fails the whole send.
void ip_sockopt_control_messages(xtest *t) {
    struct {
        cmsghdr h;
        u8 info[12];
    } m = { { CMSG_LEN(12), 0, IPSO_PKTINFO }, {} };
    s32 ifindex = 7;
    memcpy(m.info, &ifindex, 4);
    msghdr msg = {};
    msg.msg_control = &m;
    msg.msg_controllen = sizeof(m);
    ip_cmsg_cookie ipc = {};
    XT_EXPECT_EQ(t, ip_control_message_parse(&init_net, &msg, &ipc), 0);
    XT_EXPECT_EQ(t, ipc.cookie_oif, 7);
    m.h.cmsg_len = CMSG_LEN(8);
    XT_EXPECT_EQ(t, ip_control_message_parse(&init_net, &msg, &ipc), -EINVAL);
    m.h.cmsg_len = CMSG_LEN(12);
    m.h.cmsg_type = IPSO_TTL;
    XT_EXPECT_EQ(t, ip_control_message_parse(&init_net, &msg, &ipc), -EINVAL);
    m.h.cmsg_level = 1; // other levels are not IPv4's
    XT_EXPECT_EQ(t, ip_control_message_parse(&init_net, &msg, &ipc), 0);
    m.h.cmsg_len = sizeof(m) + 4;
    XT_EXPECT_EQ(t, ip_control_message_parse(&init_net, &msg, &ipc), -EINVAL);
}

struct cork_fixture {
    xt_ip_dev d;
    rt_cache_entry *rt = nullptr;
    xt_inet_sock s;
    explicit cork_fixture(u8 n, u32 mtu) : d(n) {
        if (!d.dev)
            return;
        xt_priv(d.dev)->tx_mode = xt_tx_keep;
        d.dev->features &= ~NETIF_F_SG;
        rt = xt_ip_route(d.dev, RTN_UNICAST, dst_discard, ip_send_routed, mtu);
        if (rt && !xt_ip_route_neighbour(rt)) {
            xt_ip_route_put(rt);
            rt = nullptr;
        }
    }
    ~cork_fixture() {
        if (rt)
            xt_ip_route_put(rt);
    }
    int append(int payload, unsigned flags = 0) {
        static u8 data[65536];
        for (int i = 0; i < payload; i++)
            data[i] = xt_ip_pattern((unsigned)i);
        iovec iov = { data, (size_t)payload };
        ip_cmsg_cookie ipc = {};
        rt_cache_entry *slot = skb_queue_empty(&s.sk->tx_queue) ? (rt_cache_entry *)dst_clone(&rt->u) : nullptr;
        int err = ip_append_user_data(s.sk, ip_generic_getfrag, &iov, payload + 8, 8, &ipc, &slot, flags);
        if (slot)
            dst_release(&slot->u);
        return err;
    }
};

// 4000 bytes on a 1500-byte MTU: buffers of 1500, 1500 and 1060 that
// leave as they are, as three fragments.
void ip_cork_cut_at_fragments(xtest *t) {
    cork_fixture fx(111, 1500);
    XT_ASSERT(t, fx.rt);
    XT_EXPECT_EQ(t, fx.append(3992), 0);
    skbuff *q[3];
    int n = 0;
    skbuff *skb;
    skb_queue_walk(&fx.s.sk->tx_queue, skb) {
        if (n < 3)
            q[n] = skb;
        n++;
    }
    XT_ASSERT(t, n == 3);
    XT_EXPECT(t, q[0]->len == 1500 && q[1]->len == 1500 && q[2]->len == 1060);
    XT_EXPECT_EQ(t, inet_sk(fx.s.sk)->cork.length, 4000u);
    XT_EXPECT_EQ(t, ip_pending_push(fx.s.sk), 0);
    xt_netdev *x = xt_priv(fx.d.dev);
    skbuff *sent[3] = {};
    int got = 0;
    for (int tries = 0; got < 3 && tries < 100; tries++) {
        while (got < 3 && (sent[got] = skb_dequeue(&x->tx_done)))
            got++;
        if (got < 3)
            msleep(10);
    }
    XT_ASSERT(t, got == 3);
    const unsigned lens[] = { 1500, 1500, 1060 }, offs[] = { 0, 1480, 2960 };
    for (int i = 0; i < 3; i++) {
        const iphdr *iph = (const iphdr *)(sent[i]->data + ETH_HLEN);
        XT_EXPECT(t, sent[i] == q[i]);
        XT_EXPECT_EQ(t, ntohs(iph->tot_len), lens[i]);
        XT_EXPECT_EQ(t, (ntohs(iph->frag_off) & IP_OFFSET) * 8u, offs[i]);
        XT_EXPECT_EQ(t, !!(ntohs(iph->frag_off) & IP_MF), i < 2);
        XT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
        XT_EXPECT(t, xt_ip_payload_ok(sent[i], ETH_HLEN + 20 + (i ? 0 : 8), lens[i] - 20 - (i ? 0 : 8),
                                      i ? offs[i] - 8 : 0));
        kfree_skb(sent[i]);
    }
    XT_EXPECT(t, !inet_sk(fx.s.sk)->cork.route);
}

// A first append needs its route; a datagram above 65535 bytes is refused
// and reported on the error queue.
void ip_cork_refusals(xtest *t) {
    cork_fixture fx(112, 1500);
    XT_ASSERT(t, fx.rt);
    iovec iov = {};
    ip_cmsg_cookie ipc = {};
    rt_cache_entry *none = nullptr;
    XT_EXPECT_EQ(t, ip_append_user_data(fx.s.sk, ip_generic_getfrag, &iov, 8, 8, &ipc, &none, 0), -EFAULT);
    XT_EXPECT_EQ(t, fx.append(0, MSG_PROBE), 0);
    XT_EXPECT(t, skb_queue_empty(&fx.s.sk->tx_queue));

    XT_EXPECT_EQ(t, fx.s.set(IPSO_RECVERR, 1), 0);
    XT_EXPECT_EQ(t, fx.append(65516 - 8), -EMSGSIZE);
    XT_EXPECT_EQ(t, skb_queue_len(&fx.s.sk->err_queue), 1u);
    struct {
        cmsghdr h;
        ip_extended_err ee;
        u8 offender[16];
    } ctl = {};
    msghdr msg = {};
    msg.msg_control = &ctl;
    msg.msg_controllen = sizeof(ctl);
    iovec none_iov = {};
    msg.msg_iov = &none_iov;
    msg.msg_iovlen = 1;
    XT_EXPECT_EQ(t, ip_error_queue_receive(fx.s.sk, &msg, 0), 0);
    XT_EXPECT(t, msg.msg_flags & MSG_ERRQUEUE);
    XT_EXPECT_EQ(t, ctl.h.cmsg_type, IPSO_RECVERR);
    XT_EXPECT_EQ(t, ctl.ee.ee_errno, (u32)EMSGSIZE);
    XT_EXPECT_EQ(t, ctl.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
    XT_EXPECT_EQ(t, ctl.ee.ee_info, 1500u);
    XT_EXPECT_EQ(t, ip_error_queue_receive(fx.s.sk, &msg, 0), -EAGAIN);
    // Turning reports off empties the queue.
    XT_EXPECT_EQ(t, fx.append(65516 - 8), -EMSGSIZE);
    XT_EXPECT_EQ(t, skb_queue_len(&fx.s.sk->err_queue), 1u);
    XT_EXPECT_EQ(t, fx.s.set(IPSO_RECVERR, 0), 0);
    XT_EXPECT(t, skb_queue_empty(&fx.s.sk->err_queue));
    ip_pending_flush(fx.s.sk);
}

// A connected socket's segment: routed by its cached route, TTL by the
// route when the socket says -1, DF and the socket's own identification
// in mode 2, none of those in mode 0.
void ip_queue_xmit_header(xtest *t) {
    cork_fixture fx(113, 1500);
    XT_ASSERT(t, fx.rt);
    sock *sk = fx.s.sk;
    inet_sock *inet = inet_sk(sk);
    inet->peer_addr = fx.rt->route_dst;
    inet->ident_counter = 500;
    inet->ip_tos = 0x10;
    sk->route_cache = dst_clone(&fx.rt->u);
    xt_netdev *x = xt_priv(fx.d.dev);
    sk->tx_priority = 6;
    sk->sock_mark = 0x77;
    // A segment counting segs segments takes as many identifications.
    struct mode_case {
        u8 pmtu_mode;
        u16 segs, frag_off, id;
    } cases[] = { { IP_PMTUDISC_DO, 0, IP_DF, 500 }, { IP_PMTUDISC_DONT, 0, 0, 0 }, { IP_PMTUDISC_DO, 3, IP_DF, 501 } };
    for (const mode_case &c : cases) {
        inet->pmtu_mode = c.pmtu_mode;
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve(skb, 128);
        memset(skb_put(skb, 32), 0x5a, 32);
        skb_set_owner_w(skb, sk);
        skb_shinfo(skb)->seg_count = c.segs;
        XT_EXPECT_EQ(t, ip_queue_xmit(skb, 0), 0);
        skbuff *out = nullptr;
        for (int i = 0; i < 100 && !(out = skb_dequeue(&x->tx_done)); i++)
            msleep(10);
        XT_ASSERT(t, out);
        const iphdr *iph = (const iphdr *)(out->data + ETH_HLEN);
        XT_EXPECT_EQ(t, iph->version_ihl, 0x45);
        XT_EXPECT_EQ(t, out->queue_priority, 6u);
        XT_EXPECT_EQ(t, out->pkt_mark, 0x77u);
        XT_EXPECT_EQ(t, ntohs(iph->tot_len), 52);
        XT_EXPECT_EQ(t, iph->ttl, 64);
        XT_EXPECT_EQ(t, iph->tos, 0x10);
        XT_EXPECT_EQ(t, iph->protocol, IPPROTO_UDP);
        XT_EXPECT_EQ(t, iph->daddr, fx.rt->route_dst);
        XT_EXPECT_EQ(t, iph->saddr, fx.rt->route_src);
        XT_EXPECT_EQ(t, ntohs(iph->frag_off), c.frag_off);
        if (c.frag_off)
            XT_EXPECT_EQ(t, ntohs(iph->id), c.id);
        XT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
        kfree_skb(out);
    }
    XT_EXPECT_EQ(t, inet->ident_counter, 504);
    // With options: written after the header, counted in its length and
    // sum, DF and the identification as without.
    inet->ip_options_set = ip_options_alloc(4);
    XT_ASSERT(t, inet->ip_options_set);
    ip_option_state *opt = &inet->ip_options_set->opt;
    opt->opt_len = 4;
    memset(opt->bytes, IPOPT_NOOP, 4);
    inet->pmtu_mode = IP_PMTUDISC_DO;
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 128);
    memset(skb_put(skb, 32), 0x5a, 32);
    skb_set_owner_w(skb, sk);
    XT_EXPECT_EQ(t, ip_queue_xmit(skb, 0), 0);
    skbuff *out = nullptr;
    for (int i = 0; i < 100 && !(out = skb_dequeue(&x->tx_done)); i++)
        msleep(10);
    XT_ASSERT(t, out);
    const iphdr *iph = (const iphdr *)(out->data + ETH_HLEN);
    XT_EXPECT_EQ(t, iph->version_ihl, 0x46);
    XT_EXPECT_EQ(t, ntohs(iph->tot_len), 56);
    XT_EXPECT_EQ(t, ntohs(iph->frag_off), IP_DF);
    XT_EXPECT_EQ(t, ntohs(iph->id), 504);
    XT_EXPECT_EQ(t, ((const u8 *)(iph + 1))[0], IPOPT_NOOP);
    XT_EXPECT_EQ(t, ip_fast_csum(iph, 6), 0);
    XT_EXPECT_EQ(t, out->queue_priority, 6u);
    kfree_skb(out);
    XT_EXPECT_EQ(t, inet->ident_counter, 505);
    kfree(inet->ip_options_set);
    inet->ip_options_set = nullptr;
}

// A connected socket whose cached route retired takes a new one from the
// table, and the new route's device decides its segmentation bits: the
// retired route's reference goes once, the super-packet bits come back.
void ip_queue_xmit_retired_route(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    p.b->features |= NETIF_F_GSO;
    rt_cache_entry *old = xt_ip_route(p.a, RTN_UNICAST, dst_discard, dst_discard, 1500);
    XT_ASSERT(t, old);
    xt_inet_sock s(SOCK_STREAM);
    XT_ASSERT(t, s.sk);
    sock *sk = s.sk;
    inet_sk(sk)->peer_addr = htonl(IP(10, 2, 0, 9));
    sk->seg_type_needed = SKB_GSO_TCPV4;
    sk->route_cache = dst_clone(&old->u);
    sk->route_caps = 0;
    sk->seg_max_size = 0;
    __dst_free(&old->u);
    int refs = atomic_read(&old->u.refcount);
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb_reserve(skb, 128);
    memset(skb_put(skb, 32), 0x5a, 32);
    skb_set_owner_w(skb, sk);
    XT_EXPECT_EQ(t, ip_queue_xmit(skb, 0), 0);
    dst *now = sk->route_cache;
    XT_ASSERT(t, now);
    XT_EXPECT(t, now != &old->u);
    XT_EXPECT(t, now->net_dev == p.b);
    XT_EXPECT_EQ(t, atomic_read(&old->u.refcount), refs - 1);
    XT_EXPECT_EQ(t, sk->route_caps & NETIF_F_GSO_SOFTWARE, (u32)NETIF_F_GSO_SOFTWARE);
    XT_EXPECT_EQ(t, sk->seg_max_size, p.b->gso_max_size);
    dst_release(&old->u);
}

} // namespace

XTEST_SUITE(net_ipv4_sockglue, XTEST_CASE(ip_sockopt_values), XTEST_CASE(ip_sockopt_tos),
            XTEST_CASE(ip_sockopt_options), XTEST_CASE(ip_sockopt_control_messages),
            XTEST_CASE(ip_cork_cut_at_fragments), XTEST_CASE(ip_cork_refusals),
            XTEST_CASE(ip_queue_xmit_header), XTEST_CASE(ip_queue_xmit_retired_route));
