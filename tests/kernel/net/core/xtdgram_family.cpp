// A datagram family of the test image only (family 36): sockets bind to
// 32-bit ports, and a send queues the bytes to the socket bound to the
// destination port, so every generic socket call runs from user space and
// from kernel sockets.
#include <net/scm.h>
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/pid.h>
#include <xumel/init.h>
#include <xumel/poll.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "xtdgram_family.h"

struct xtdgram_sock {
    sock sk;
    u32 port;
    u32 peer;
    xtdgram_sock *next;
};

static DEFINE_SPINLOCK(xtdgram_lock);
static xtdgram_sock *xtdgram_bound;

static proto xtdgram_proto = {
    .record_size = sizeof(xtdgram_sock),
    .name = "XTDGRAM",
};

static xtdgram_sock *xtd(sock *sk) { return (xtdgram_sock *)sk; }

// The socket bound to port, with a reference.
static sock *xtdgram_lookup(u32 port) {
    spin_guard g(&xtdgram_lock);
    for (xtdgram_sock *x = xtdgram_bound; x; x = x->next)
        if (x->port == port) {
            sock_hold(&x->sk);
            return &x->sk;
        }
    return nullptr;
}

static void xtdgram_unbind(xtdgram_sock *x) {
    spin_guard g(&xtdgram_lock);
    for (xtdgram_sock **pp = &xtdgram_bound; *pp; pp = &(*pp)->next)
        if (*pp == x) {
            *pp = x->next;
            return;
        }
}

static int xtdgram_release(socket *sock) {
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    xtdgram_unbind(xtd(sk));
    skb_queue_purge(&sk->rx_queue);
    sock->sk = nullptr;
    sk_common_release(sk);
    return 0;
}

static int xtdgram_addr_port(sockaddr *addr, int len, u32 *port) {
    if (len < (int)XTDGRAM_ADDR_LEN || addr->sa_family != XTDGRAM_FAMILY)
        return -EINVAL;
    memcpy(port, addr->sa_data + 2, sizeof(*port));
    return 0;
}

static int xtdgram_bind(socket *sock, sockaddr *addr, int len) {
    u32 port;
    int err = xtdgram_addr_port(addr, len, &port);
    if (err)
        return err;
    struct sock *other = xtdgram_lookup(port);
    if (other) {
        sock_put(other);
        return -EADDRINUSE;
    }
    xtdgram_sock *x = xtd(sock->sk);
    spin_guard g(&xtdgram_lock);
    x->port = port;
    x->next = xtdgram_bound;
    xtdgram_bound = x;
    return 0;
}

static int xtdgram_connect(socket *sock, sockaddr *addr, int len, int flags) {
    return xtdgram_addr_port(addr, len, &xtd(sock->sk)->peer);
}

static int xtdgram_getname(socket *sock, sockaddr *addr, int *len, int peer) {
    xtdgram_sock *x = xtd(sock->sk);
    if (peer && !x->peer)
        return -ENOTCONN;
    u32 port = peer ? x->peer : x->port;
    __builtin_memset(addr, 0, XTDGRAM_ADDR_LEN);
    addr->sa_family = XTDGRAM_FAMILY;
    __builtin_memcpy(addr->sa_data + 2, &port, sizeof(port));
    *len = XTDGRAM_ADDR_LEN;
    return 0;
}

static int xtdgram_ioctl(socket *sock, unsigned cmd, unsigned long arg) { return -ENOIOCTLCMD; }

static int xtdgram_sendmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t len) {
    struct sock *sk = sock->sk;
    u32 port = xtd(sk)->peer;
    if (msg->msg_name) {
        int err = xtdgram_addr_port((sockaddr *)msg->msg_name, msg->msg_namelen, &port);
        if (err)
            return err;
    }
    scm_record scm = {};
    int err = __scm_send(sock, msg, &scm);
    if (err)
        return err;
    __scm_destroy(&scm);
    put_pid(scm.pid);
    if (scm.cred)
        put_cred(scm.cred);
    if (len > 65536)
        return -EMSGSIZE;
    skbuff *skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    memcpy(skb->control_block, &xtd(sk)->port, sizeof(u32));
    struct sock *to = xtdgram_lookup(port);
    if (!to) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    skb->stamp = ktime_get_real();
    if (sock_queue_rcv_skb(to, skb)) {
        atomic_inc(&to->drops);
        kfree_skb(skb);
    }
    sock_put(to);
    return (int)len;
}

static int xtdgram_recvmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t size, int flags) {
    struct sock *sk = sock->sk;
    int err;
    skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (copied > size) {
        copied = size;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (!err) {
        if (msg->msg_name) {
            sockaddr *addr = (sockaddr *)msg->msg_name;
            memset(addr, 0, XTDGRAM_ADDR_LEN);
            addr->sa_family = XTDGRAM_FAMILY;
            memcpy(addr->sa_data + 2, skb->control_block, sizeof(u32));
            msg->msg_namelen = XTDGRAM_ADDR_LEN;
        }
        sock_recv_ts_and_drops(msg, sk, skb);
        err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
    }
    skb_free_datagram(sk, skb);
    return err;
}

static int xtdgram_shutdown(socket *sock, int how) {
    struct sock *sk = sock->sk;
    if (how < 0 || how > 2)
        return -EINVAL;
    sk->shutdown_bits |= (u8)(how + 1);
    sk->on_state_change(sk);
    return 0;
}

static const proto_socket_ops xtdgram_ops = {
    .family = XTDGRAM_FAMILY,
    .release = xtdgram_release,
    .bind = xtdgram_bind,
    .connect = xtdgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = xtdgram_getname,
    .poll = datagram_poll,
    .ioctl = xtdgram_ioctl,
    .listen = sock_no_listen,
    .shutdown = xtdgram_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = xtdgram_sendmsg,
    .recvmsg = xtdgram_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

static int xtdgram_create(net_namespace *net, socket *sock, int protocol) {
    if (sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    struct sock *sk = sk_alloc(net, XTDGRAM_FAMILY, GFP_KERNEL, &xtdgram_proto);
    if (!sk)
        return -ENOMEM;
    sock->ops = &xtdgram_ops;
    sock_init_data(sock, sk);
    sk->ip_protocol = (u8)protocol;
    return 0;
}

static const sock_family xtdgram_family = {
    .family = XTDGRAM_FAMILY,
    .create = xtdgram_create,
};

static int __init xtdgram_init(void) {
    int err = proto_register(&xtdgram_proto, 1);
    if (err)
        return err;
    return sock_register(&xtdgram_family);
}
device_initcall(xtdgram_init);
