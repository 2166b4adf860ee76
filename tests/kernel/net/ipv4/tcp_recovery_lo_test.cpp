// A connection over the loopback device with one data segment dropped on
// its way in: the receiver's SACK blocks start recovery, the dropped
// packets and no others are retransmitted without waiting for the timer,
// and the stream arrives whole and in order.
#include <net/ipv4/tcp_internal.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/snmp.h>
#include <net/socket.h>
#include <net/rtnetlink.h>
#include <net/in.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

namespace {

u16 xt_drop_port; // the sender's port, network order
int xt_drop_after; // data segments let through before the one dropped
int xt_dropped;
unsigned xt_dropped_bytes;

unsigned xt_drop_one(unsigned, skbuff *skb, const net_device *, const net_device *, nf_okfn) {
    const iphdr *iph = ip_hdr(skb);
    if (iph->protocol != IPPROTO_TCP)
        return NF_ACCEPT;
    const tcphdr *th = (const tcphdr *)(skb->data + ip_hdr_bytes(iph));
    if (th->source != xt_drop_port || skb->len <= ip_hdr_bytes(iph) + tcp_hdr_bytes(th))
        return NF_ACCEPT;
    if (xt_drop_after-- == 0) {
        xt_dropped++;
        xt_dropped_bytes = skb->len - ip_hdr_bytes(iph) - tcp_hdr_bytes(th);
        return NF_DROP;
    }
    return NF_ACCEPT;
}

nf_hook_registration xt_drop_hook = { .hook = xt_drop_one, .pf = AF_INET, .hooknum = NF_INET_PRE_ROUTING };

sockaddr_in xt_lo_addr(u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = htonl(0x7f000001);
    return a;
}

int xt_io(socket *s, bool send, u8 *buf, size_t len) {
    msghdr m = {};
    kvec v = { buf, len };
    m.msg_flags = MSG_DONTWAIT;
    return send ? kernel_sendmsg(s, &m, &v, 1, len) : kernel_recvmsg(s, &m, &v, 1, len, MSG_DONTWAIT);
}

u32 xt_ext(int field) { return snmp_fold_field(init_net.ipv4_ext_mib, field); }

// One connection over lo; the recovery counter it must move.
void xt_lo_transfer(xtest *t, u16 port, int recovery_field) {
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();

    socket *ls = nullptr, *cs = nullptr, *as = nullptr;
    sockaddr_in addr = xt_lo_addr(port);
    XT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls) == 0);
    XT_ASSERT(t, kernel_bind(ls, (sockaddr *)&addr, sizeof(addr)) == 0 && kernel_listen(ls, 1) == 0);
    XT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &cs) == 0);
    // Small segments: enough in flight for duplicates after the loss.
    int mss = 1000;
    XT_ASSERT(t, kernel_setsockopt(cs, IPPROTO_TCP, 2, (char *)&mss, sizeof(mss)) == 0);
    XT_ASSERT(t, kernel_connect(cs, (sockaddr *)&addr, sizeof(addr), 0) == 0);
    XT_ASSERT(t, kernel_accept(ls, &as, 0) == 0);

    xt_drop_port = inet_sk(cs->sk)->source_port;
    xt_drop_after = 8;
    xt_dropped = 0;
    XT_ASSERT(t, nf_register_hook(&xt_drop_hook) == 0);
    u32 recovery = xt_ext(recovery_field), fast = xt_ext(EXT_MIB_TCPFASTRETRANS);
    u32 timeouts = xt_ext(EXT_MIB_TCPTIMEOUTS);
    u32 retrans = snmp_fold_field(init_net.ipv4_tcp_mib, TCP_MIB_RETRANSSEGS);

    static u8 out[200000], in[200000];
    for (size_t i = 0; i < sizeof(out); i++)
        out[i] = (u8)(i * 7 + (i >> 9));
    size_t sent = 0, got = 0;
    // Both ends from this thread, without blocking; bounded in rounds.
    for (int round = 0; round < 4000 && got < sizeof(in); round++) {
        if (sent < sizeof(out)) {
            int n = xt_io(cs, true, out + sent, min(sizeof(out) - sent, (size_t)16384));
            if (n > 0)
                sent += (size_t)n;
        }
        int n = xt_io(as, false, in + got, sizeof(in) - got);
        if (n > 0)
            got += (size_t)n;
        else
            msleep(1);
    }
    nf_unregister_hook(&xt_drop_hook);

    XT_EXPECT_EQ(t, xt_dropped, 1);
    XT_EXPECT_EQ(t, got, sizeof(in));
    XT_EXPECT(t, !memcmp(in, out, sizeof(in)));
    // Exactly the packets dropped go again (a segment the device
    // segments drops several), by fast retransmission.
    u32 lost = DIV_ROUND_UP(xt_dropped_bytes, tcp_sk(cs->sk)->mss_cache);
    XT_EXPECT_EQ(t, xt_ext(recovery_field) - recovery, 1u);
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_TCPFASTRETRANS) - fast, lost);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_tcp_mib, TCP_MIB_RETRANSSEGS) - retrans, lost);
    XT_EXPECT_EQ(t, xt_ext(EXT_MIB_TCPTIMEOUTS) - timeouts, 0u);
    XT_EXPECT_EQ(t, tcp_csk(cs->sk)->ca_state, TCP_CA_Open);

    sock_release(as);
    sock_release(cs);
    sock_release(ls);
}

void tcp_recovery_lo_fast_retransmit(xtest *t) {
    xt_lo_transfer(t, 7100, EXT_MIB_TCPSACKRECOVERY);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_recovery_lo, XTEST_CASE(tcp_recovery_lo_fast_retransmit));
