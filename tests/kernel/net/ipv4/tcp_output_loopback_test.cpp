// TCP over the loopback device between kernel sockets: a connection's
// handshake, data both ways, the close into TIME-WAIT on the side that
// closed first and the listener's port free again; an unanswered connect
// retransmitting its SYN and timing out.
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/socket.h>
#include <net/inet_timewait_sock.h>
#include <xumel/timer.h>
#include <net/tcp.h>
#include <net/in.h>
#include <xumel/string.h>
#include <xumel/uio.h>
#include <tests/kernel/framework/xtest.h>

namespace {

sockaddr_in loopback(u16 port) {
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = htonl(0x7f000001);
    return sin;
}

int send_text(socket *sock, const char *text) {
    msghdr msg = {};
    kvec vec = { (void *)text, strlen(text) };
    return kernel_sendmsg(sock, &msg, &vec, 1, vec.iov_len);
}

int recv_text(socket *sock, char *buf, size_t len) {
    msghdr msg = {};
    kvec vec = { buf, len };
    return kernel_recvmsg(sock, &msg, &vec, 1, len, 0);
}

void loopback_up() {
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();
}

void tcp_loopback_connection(xtest *t) {
    loopback_up();
    socket *listener = nullptr, *client = nullptr, *server = nullptr;
    XT_ASSERT(t, !sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener));
    sockaddr_in addr = loopback(7000);
    XT_EXPECT_EQ(t, kernel_bind(listener, (sockaddr *)&addr, sizeof(addr)), 0);
    XT_EXPECT_EQ(t, kernel_listen(listener, 4), 0);

    XT_ASSERT(t, !sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client));
    XT_EXPECT_EQ(t, kernel_connect(client, (sockaddr *)&addr, sizeof(addr), 0), 0);
    XT_EXPECT_EQ(t, client->sk->sk_state, TCP_ESTABLISHED);
    XT_EXPECT_EQ(t, kernel_accept(listener, &server, 0), 0);
    XT_ASSERT(t, server);
    XT_EXPECT_EQ(t, server->sk->sk_state, TCP_ESTABLISHED);
    // Both ends take the device's segmentation and its software bits.
    const u32 caps = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
    XT_EXPECT_EQ(t, client->sk->route_caps & caps, caps);
    XT_EXPECT_EQ(t, server->sk->route_caps & caps, caps);
    XT_EXPECT_EQ(t, server->sk->seg_max_size, 65536u);

    char buf[16] = {};
    XT_EXPECT_EQ(t, send_text(client, "hi\n"), 3);
    XT_EXPECT_EQ(t, recv_text(server, buf, sizeof(buf)), 3);
    XT_EXPECT_STREQ(t, buf, "hi\n");
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, send_text(server, "back"), 4);
    XT_EXPECT_EQ(t, recv_text(client, buf, sizeof(buf)), 4);
    XT_EXPECT_STREQ(t, buf, "back");

    // The client closes first: the server reads the end of the stream.
    sockaddr_in name = {};
    int name_len = sizeof(name);
    XT_EXPECT_EQ(t, kernel_getsockname(client, (sockaddr *)&name, &name_len), 0);
    sock_release(client);
    XT_EXPECT_EQ(t, recv_text(server, buf, sizeof(buf)), 0);
    sock_release(server);
    sock_release(listener);

    // Once the last ACK is in, the port is free again; the client's side
    // waits in TIME-WAIT.
    XT_ASSERT(t, !sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener));
    int err = -EADDRINUSE;
    for (int i = 0; i < 100 && err == -EADDRINUSE; i++) {
        err = kernel_bind(listener, (sockaddr *)&addr, sizeof(addr));
        if (err)
            msleep(10);
    }
    XT_EXPECT_EQ(t, err, 0);
    sock_release(listener);
    local_bh_disable();
    sock *tw = __inet_lookup_established(&init_net, &tcp_hashinfo, addr.sin_addr, addr.sin_port, name.sin_addr,
                                         ntohs(name.sin_port), 0);
    local_bh_enable();
    XT_ASSERT(t, tw);
    XT_EXPECT_EQ(t, tw->sk_state, TCP_TIME_WAIT);
    if (tw->sk_state == TCP_TIME_WAIT) {
        inet_twsk_deschedule((inet_twsk *)tw, &tcp_death_row);
        inet_twsk_put((inet_twsk *)tw);
    } else {
        sock_put(tw);
    }
}

// SYNs to port 7001 vanish on the way out; when each left is noted.
unsigned long syn_sent_at[4];
int syn_count;
unsigned drop_syns(unsigned, skbuff *skb, const net_device *, const net_device *, nf_okfn) {
    const iphdr *iph = ip_hdr(skb);
    if (iph->protocol != IPPROTO_TCP)
        return NF_ACCEPT;
    const tcphdr *th = (const tcphdr *)((const u8 *)iph + ip_hdr_bytes(iph));
    if (th->dest != htons(7001) || !(th->flags & TCPHDR_SYN))
        return NF_ACCEPT;
    if (syn_count < 4)
        syn_sent_at[syn_count] = jiffies;
    syn_count++;
    kfree_skb(skb);
    return NF_STOLEN;
}
nf_hook_registration drop_syns_hook = { .hook = drop_syns, .pf = AF_INET, .hooknum = NF_INET_LOCAL_OUT };

void tcp_loopback_syn_timeout(xtest *t) {
    // One SYN retry allowed: the SYN, its retransmission 3 s later, and
    // ETIMEDOUT at the next timeout, 9 s after the first.
    loopback_up();
    XT_ASSERT(t, nf_register_hook(&drop_syns_hook) == 0);
    syn_count = 0;
    socket *client = nullptr;
    XT_ASSERT(t, !sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client));
    int retries = 1;
    XT_EXPECT_EQ(t, kernel_setsockopt(client, IPPROTO_TCP, 7, (char *)&retries, sizeof(retries)), 0);
    sockaddr_in addr = loopback(7001);
    unsigned long start = jiffies;
    XT_EXPECT_EQ(t, kernel_connect(client, (sockaddr *)&addr, sizeof(addr), 0), -ETIMEDOUT);
    unsigned long took = jiffies - start;
    nf_unregister_hook(&drop_syns_hook);
    XT_EXPECT_EQ(t, syn_count, 2);
    unsigned long gap = syn_sent_at[1] - syn_sent_at[0];
    XT_EXPECT(t, gap >= 3000 && gap < 3100);
    XT_EXPECT(t, took >= 9000 && took < 9200);
    sock_release(client);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_loopback, XTEST_CASE(tcp_loopback_connection), XTEST_CASE(tcp_loopback_syn_timeout));
