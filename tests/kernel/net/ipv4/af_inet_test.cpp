// The AF_INET family: protocol-switch registration with its refusals and
// order, creation through an entry with the new socket's defaults, the
// match rules of a wildcard entry, and the statistics blocks of a
// namespace.
#include <net/in.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/errno.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

namespace {

// Socket types no built-in entry uses.
constexpr u16 XT_TYPE = 9;
constexpr u16 XT_TYPE_PERM = 8;

int xt_closes;
void xt_close(sock *sk, long timeout) {
    xt_closes++;
    sk_common_release(sk);
}
proto xt_inet_prot;
proto xt_inet_prot2;

void xt_prot_init(proto *p, const char *name) {
    if (p->record_size)
        return;
    p->close = xt_close;
    p->record_size = sizeof(inet_sock);
    strlcpy(p->name, name, sizeof(p->name));
    proto_register(p, 1);
}

inet_protosw_entry xt_entry(u16 type, u16 protocol, proto *p, u8 flags) {
    inet_protosw_entry e = {};
    e.type = type;
    e.protocol = protocol;
    e.prot = p;
    e.ops = &inet_raw_socket_ops;
    e.capability = -1;
    e.flags = flags;
    return e;
}

void inet_protosw_refusals(xtest *t) {
    xt_prot_init(&xt_inet_prot, "XT-INET");
    // Above the last list: refused with its message.
    inet_protosw_entry bad = xt_entry(11, 77, &xt_inet_prot, 0);
    inet_register_protosw(&bad);
    XT_EXPECT(t, bad.list.next == nullptr);
    socket *s = nullptr;
    // A permanent entry is neither overridden nor removed.
    static inet_protosw_entry perm = xt_entry(XT_TYPE_PERM, 77, &xt_inet_prot, INET_PROTOSW_PERMANENT);
    inet_register_protosw(&perm);
    inet_protosw_entry over = xt_entry(XT_TYPE_PERM, 77, &xt_inet_prot, 0);
    inet_register_protosw(&over);
    XT_EXPECT(t, over.list.next == nullptr);
    inet_unregister_protosw(&perm);
    XT_ASSERT(t, sock_create_kern(AF_INET, XT_TYPE_PERM, 77, &s) == 0);
    XT_EXPECT(t, s->sk->protocol_ops == &xt_inet_prot);
    sock_release(s);
}

void inet_protosw_order_and_create(xtest *t) {
    xt_prot_init(&xt_inet_prot, "XT-INET");
    xt_prot_init(&xt_inet_prot2, "XT-INET2");
    // A wildcard entry, then a specific one: the newer is found first and
    // a request of protocol 0 adopts its protocol.
    inet_protosw_entry any = xt_entry(XT_TYPE, 0, &xt_inet_prot, INET_PROTOSW_REUSE);
    inet_protosw_entry p78 = xt_entry(XT_TYPE, 78, &xt_inet_prot2, INET_PROTOSW_ICSK);
    inet_register_protosw(&any);
    inet_register_protosw(&p78);
    socket *s = nullptr;
    XT_ASSERT(t, sock_create_kern(AF_INET, XT_TYPE, 0, &s) == 0);
    XT_EXPECT(t, s->sk->protocol_ops == &xt_inet_prot2);
    XT_EXPECT_EQ(t, s->sk->ip_protocol, 78);
    XT_EXPECT_EQ(t, inet_sk(s->sk)->is_connection_sock, 1);
    XT_EXPECT_EQ(t, s->sk->reuse_addr, 0);
    int closes = xt_closes;
    sock_release(s);
    XT_EXPECT_EQ(t, xt_closes, closes + 1);
    // Another protocol goes to the wildcard: defaults of a new socket.
    XT_ASSERT(t, sock_create_kern(AF_INET, XT_TYPE, 90, &s) == 0);
    sock *sk = s->sk;
    inet_sock *inet = inet_sk(sk);
    XT_EXPECT(t, sk->protocol_ops == &xt_inet_prot);
    XT_EXPECT_EQ(t, sk->reuse_addr, 1);
    XT_EXPECT_EQ(t, s->state, SS_UNCONNECTED);
    XT_EXPECT_EQ(t, inet->unicast_ttl, -1);
    XT_EXPECT_EQ(t, inet->multicast_ttl, 1);
    XT_EXPECT_EQ(t, inet->multicast_loop, 1);
    XT_EXPECT_EQ(t, inet->multicast_all, 1);
    XT_EXPECT_EQ(t, inet->pmtu_mode, IP_PMTUDISC_WANT);
    XT_EXPECT_EQ(t, inet->is_connection_sock, 0);
    XT_EXPECT(t, sk->on_free == inet_sock_destruct);
    closes = xt_closes;
    sock_release(s);
    XT_EXPECT_EQ(t, xt_closes, closes + 1);
    // A request of protocol 0 never matches the wildcard alone.
    inet_unregister_protosw(&p78);
    XT_EXPECT_EQ(t, sock_create_kern(AF_INET, XT_TYPE, 0, &s), -EPROTONOSUPPORT);
    inet_unregister_protosw(&any);
    XT_EXPECT_EQ(t, sock_create_kern(AF_INET, XT_TYPE, 90, &s), -ESOCKTNOSUPPORT);
}

// The blocks of init_net: the TCP constants in the process copy, the
// rest zero at first, and both copies summed.
void inet_mibs(xtest *t) {
    net_namespace *net = &init_net;
    XT_EXPECT_EQ(t, snmp_fold_field(net->ipv4_tcp_mib, TCP_MIB_RTOALGORITHM), 1u);
    XT_EXPECT_EQ(t, snmp_fold_field(net->ipv4_tcp_mib, TCP_MIB_RTOMIN), 200u);
    XT_EXPECT_EQ(t, snmp_fold_field(net->ipv4_tcp_mib, TCP_MIB_RTOMAX), 120000u);
    XT_EXPECT_EQ(t, (s32)snmp_fold_field(net->ipv4_tcp_mib, TCP_MIB_MAXCONN), -1);
    XT_EXPECT_EQ(t, net->ipv4_tcp_mib[0][TCP_MIB_RTOMIN], 0u);
    u32 before = snmp_fold_field(net->ipv4_udplite_mib, UDP_MIB_SNDBUFERRORS);
    snmp_inc_bh(net->ipv4_udplite_mib, UDP_MIB_SNDBUFERRORS);
    snmp_inc_user(net->ipv4_udplite_mib, UDP_MIB_SNDBUFERRORS);
    XT_EXPECT_EQ(t, snmp_fold_field(net->ipv4_udplite_mib, UDP_MIB_SNDBUFERRORS), before + 2);
    u32 *pair[2];
    XT_ASSERT(t, snmp_mib_init(pair, ICMPMSG_MIB_SLOTS) == 0);
    XT_EXPECT_EQ(t, pair[0][ICMPMSG_MIB_SLOTS - 1] | pair[1][ICMPMSG_MIB_SLOTS - 1], 0u);
    snmp_mib_free(pair);
    XT_EXPECT(t, !pair[0] && !pair[1]);
}

} // namespace

XTEST_SUITE(net_ipv4_af_inet, XTEST_CASE(inet_protosw_refusals), XTEST_CASE(inet_protosw_order_and_create),
            XTEST_CASE(inet_mibs));
