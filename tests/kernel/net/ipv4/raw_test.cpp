// Raw sockets inside the kernel: copies of received packets by protocol,
// addresses and device, the whole packet from its IPv4 header, the ICMP
// type filter, an unknown protocol answered only when no raw socket took
// it, ICMP errors by the socket's settings, and /proc/net/raw.
#include <net/ipv4/raw_internal.h>
#include <net/raw.h>
#include <net/socket.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include "icmp_fixture.h"

namespace {

// A kernel raw socket of a protocol, released at the end of the case.
struct raw_kern {
    socket *s = nullptr;
    explicit raw_kern(int protocol) {
        if (sock_create_kern(AF_INET, SOCK_RAW, protocol, &s))
            s = nullptr;
    }
    ~raw_kern() {
        if (s)
            sock_release(s);
    }
    sock *sk() const { return s->sk; }
    int set(int level, int name, u32 v) { return kernel_setsockopt(s, level, name, (char *)&v, sizeof(v)); }
    int queued() const { return (int)skb_queue_len(&s->sk->rx_queue); }
    // The next received packet's bytes and length (0 when none).
    int read(u8 *buf, int size) {
        kvec v = { buf, (size_t)size };
        msghdr m = {};
        return kernel_recvmsg(s, &m, &v, 1, (size_t)size, MSG_DONTWAIT);
    }
};

void raw_icmp_filter(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    raw_kern r(IPPROTO_ICMP);
    XT_ASSERT(t, r.s);
    XT_ASSERT(t, r.set(SOL_RAW, ICMP_FILTER, 1u << ICMP_ECHO) == 0);
    u8 msg[16], buf[128];
    struct {
        const char *name;
        u8 type;
        u32 filter;
        bool delivered;
    } cases[] = {
        { "echo request filtered", ICMP_ECHO, 1u << ICMP_ECHO, false },
        { "echo reply kept", ICMP_ECHOREPLY, 1u << ICMP_ECHO, true },
        { "type 40 past the filter", 40, 0xffffffffu, true },
        { "type 31 filtered", 31, 0x80000000u, false },
        { "nothing filtered", ICMP_ECHO, 0, true },
    };
    for (auto &c : cases) {
        XT_ASSERT(t, r.set(SOL_RAW, ICMP_FILTER, c.filter) == 0);
        unsigned len = icmp_build(msg, c.type, 0, htonl(7), "wxyz", 4);
        fx.receive(icmp_rx_packet(fx.p.a, icmp_port::peer, icmp_port::local, IPPROTO_ICMP, msg, len));
        fx.drop_sent();
        int got = r.read(buf, sizeof(buf));
        XT_CASE_EQ(t, c.name, got > 0, c.delivered);
        if (got > 0) {
            // The whole packet, from its IPv4 header.
            XT_CASE_EQ(t, c.name, got, 20 + 12);
            XT_CASE_EQ(t, c.name, buf[0], 0x45);
            XT_CASE_EQ(t, c.name, buf[20], c.type);
        }
    }
    u32 filter = 0;
    int flen = 8;
    XT_EXPECT_EQ(t, kernel_getsockopt(r.s, SOL_RAW, ICMP_FILTER, (char *)&filter, &flen), 0);
    XT_EXPECT_EQ(t, flen, 4);
    // On another protocol the filter is refused; other names are unknown.
    raw_kern udp(IPPROTO_UDP);
    XT_ASSERT(t, udp.s);
    XT_EXPECT_EQ(t, udp.set(SOL_RAW, ICMP_FILTER, 0), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, r.set(SOL_RAW, 2, 0), -ENOPROTOOPT);
}

// Which sockets of protocol 253 take a packet from the peer to 10.1.0.1.
void raw_matching(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    route_cache_flush(&init_net, 0);
    struct {
        const char *name;
        __be32 bound, peer;
        int dev; // 0 none, 1 port a, 2 port b
        bool delivered;
    } cases[] = {
        { "wildcard", 0, 0, 0, true },
        { "bound to the destination", icmp_port::local, 0, 0, true },
        { "bound elsewhere", IP(10, 2, 0, 1), 0, 0, false },
        { "connected to the source", 0, icmp_port::peer, 0, true },
        { "connected elsewhere", 0, IP(10, 1, 0, 3), 0, false },
        { "on the arrival device", 0, 0, 1, true },
        { "on another device", 0, 0, 2, false },
    };
    u8 payload[16] = { 1, 2, 3 }, buf[64];
    for (auto &c : cases) {
        raw_kern r(253);
        XT_ASSERT(t, r.s);
        inet_sock *inet = inet_sk(r.sk());
        inet->bound_addr = c.bound;
        inet->peer_addr = c.peer;
        r.sk()->bound_ifindex = c.dev == 1 ? fx.p.a->ifindex : c.dev == 2 ? fx.p.b->ifindex : 0;
        fx.receive(icmp_rx_packet(fx.p.a, icmp_port::peer, icmp_port::local, 253, payload, sizeof(payload)));
        int got = r.read(buf, sizeof(buf));
        XT_CASE_EQ(t, c.name, got, c.delivered ? 36 : -EAGAIN);
        // Nothing else handles 253: unless a raw socket took it, the peer
        // hears the protocol is unreachable.
        skbuff *out = fx.sent();
        XT_CASE_EQ(t, c.name, out != nullptr, !c.delivered);
        if (out) {
            XT_CASE_EQ(t, c.name, icmp_sent_icmp(out)->type, ICMP_DEST_UNREACH);
            XT_CASE_EQ(t, c.name, icmp_sent_icmp(out)->code, ICMP_PROT_UNREACH);
            kfree_skb(out);
        }
        fx.drop_sent();
    }
}

// An ICMP error quoting protocol 253 from 10.1.0.1 to 10.1.0.77.
struct raw_err_case {
    const char *name;
    u8 type, code;
    bool recverr;
    bool connected;
    u8 pmtu_mode;
    int queued;
    int pending; // the socket error, 0 for none
};

const raw_err_case raw_err_cases[] = {
    { "port unreachable, errors on", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true, false, 1, 1, ECONNREFUSED },
    { "port unreachable, unconnected", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, false, 1, 0, 0 },
    { "port unreachable, connected", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, true, 1, 0, ECONNREFUSED },
    { "host unreachable, connected", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, false, true, 1, 0, 0 },
    { "fragmentation needed, path MTU off", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, false, true, 0, 0, 0 },
    { "fragmentation needed, path MTU on", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, false, true, 1, 0, EMSGSIZE },
    { "parameter problem", ICMP_PARAMETERPROB, 0, false, true, 1, 0, EPROTO },
    { "source quench", ICMP_SOURCE_QUENCH, 0, true, true, 1, 0, 0 },
    { "time exceeded, errors on", ICMP_TIME_EXCEEDED, 0, true, false, 1, 1, EHOSTUNREACH },
};

void raw_icmp_errors(xtest *t) {
    icmp_port fx;
    XT_ASSERT(t, fx.ready);
    for (const raw_err_case &c : raw_err_cases) {
        raw_kern r(253);
        XT_ASSERT(t, r.s);
        inet_sock *inet = inet_sk(r.sk());
        inet->report_errors = c.recverr;
        inet->pmtu_mode = c.pmtu_mode;
        if (c.connected) {
            inet->peer_addr = IP(10, 1, 0, 77);
            r.sk()->sk_state = TCP_ESTABLISHED;
        }
        u8 quoted[28] = { 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 253 };
        __be32 qsrc = icmp_port::local, qdst = IP(10, 1, 0, 77);
        memcpy(quoted + 12, &qsrc, 4);
        memcpy(quoted + 16, &qdst, 4);
        u8 msg[48];
        unsigned len = icmp_build(msg, c.type, c.code, htonl(1400), quoted, sizeof(quoted));
        fx.receive(icmp_rx_packet(fx.p.a, icmp_port::peer, icmp_port::local, IPPROTO_ICMP, msg, len));
        fx.drop_sent();
        XT_CASE_EQ(t, c.name, (int)skb_queue_len(&r.sk()->err_queue), c.queued);
        XT_CASE_EQ(t, c.name, r.sk()->pending_err, c.pending);
        if (c.queued) {
            // The payload queued is what followed the quoted header.
            skbuff *e = skb_peek(&r.sk()->err_queue);
            XT_CASE_EQ(t, c.name, e->len, 8u);
        }
    }
}

// /proc/net/raw lists each socket with its protocol as the local port.
void raw_proc_listing(xtest *t) {
    raw_kern r(IPPROTO_UDP);
    XT_ASSERT(t, r.s);
    inet_sk(r.sk())->bound_addr = IP(10, 1, 0, 1);
    run_in_thread([t] {
        static char text[4096];
        XT_ASSERT(t, proc_read_text("net/raw", text, sizeof(text)) > 0);
        XT_EXPECT(t, strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
                                   "   uid  timeout inode ref pointer drops\n",
                             110) == 0);
        // Chain 17, state 7 (closed), nothing queued.
        XT_EXPECT(t, strstr(text, "\n  17: 0A010001:0011 00000000:0000 07 00000000:00000000 00:00000000 00000000 "));
    });
}

} // namespace

XTEST_SUITE(net_ipv4_raw, XTEST_CASE(raw_icmp_filter), XTEST_CASE(raw_matching), XTEST_CASE(raw_icmp_errors),
            XTEST_CASE(raw_proc_listing));
