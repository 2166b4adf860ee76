// What the UDP suites share: a kernel UDP or UDP-Lite socket that binds,
// reads and writes without user memory, and is connected through a route
// of the test's own as its cached route.
#pragma once

#include <net/dst.h>
#include <net/in.h>
#include <net/socket.h>
#include <net/udp.h>
#include "ip_fixture.h"

// A UDP or UDP-Lite socket, bound to port when given.
struct xt_udp_sock {
    socket *sock = nullptr;
    explicit xt_udp_sock(int proto = IPPROTO_UDP, u16 port = 0) {
        if (sock_create_kern(AF_INET, SOCK_DGRAM, proto, &sock)) {
            sock = nullptr;
            return;
        }
        if (port) {
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            if (kernel_bind(sock, (sockaddr *)&a, sizeof(a))) {
                sock_release(sock);
                sock = nullptr;
            }
        }
    }
    ~xt_udp_sock() {
        if (sock)
            sock_release(sock);
    }
    struct sock *sk() const { return sock->sk; }
    int recv(u8 *buf, unsigned len) {
        kvec v = { buf, len };
        msghdr m = {};
        return kernel_recvmsg(sock, &m, &v, 1, len, MSG_DONTWAIT);
    }
    int set(int level, int opt, int val) { return kernel_setsockopt(sock, level, opt, (char *)&val, sizeof(val)); }
    // Connected through rt as its cached route.
    void route_to(rt_cache_entry *rt, u16 peer_port) {
        inet_sock *inet = inet_sk(sk());
        inet->peer_addr = rt->route_dst;
        inet->peer_port = htons(peer_port);
        inet->saddr = inet->bound_addr = rt->route_src;
        sk()->sk_state = TCP_ESTABLISHED;
        __sk_dst_set(sk(), dst_clone(&rt->u));
    }
    int send(const void *buf, unsigned len, unsigned flags = 0) {
        kvec v = { (void *)buf, len };
        msghdr m = {};
        m.msg_flags = flags;
        return kernel_sendmsg(sock, &m, &v, 1, len);
    }
};
