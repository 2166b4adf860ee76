// The AF_INET socket family: the protocol switch that creates IPv4
// sockets by type and protocol, the family's socket calls and operation
// tables, kernel control sockets, the per-namespace statistics blocks, and
// the start-up of the IPv4 stack.
#include <net/arp.h>
#include <net/checksum.h>
#include <net/dst.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/socket.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/tcp.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>

#include "icmp_internal.h"
#include "ip_internal.h"
#include "raw_internal.h"
#include "tcp_internal.h"
#include "udp_internal.h"
#include "route_internal.h"

// Creates, drives and tears down IPv4 sockets, and hooks IPv4 into segmentation offload and
// receive merging. inet_socket_create searches the protocol switch lists below for a type and
// protocol, then copies the entry's operation table into the socket and its protocol into the new
// sock. Later calls enter through that table, adjust the state kept in socket, sock and inet_sock,
// mostly under lock_sock, and hand the protocol's own work to sk->protocol_ops. Two states run
// side by side: sock->state is the caller's view of the connection, sk->sk_state the protocol's.
// inet_stack_init must have initialised the lists before an entry is registered or a socket
// created.
static list_head inet_protosw_lists[INET_SOCK_MAX_TYPE + 1];
// Serialises changes to the switch lists; lookups take no lock and rely on RCU instead. The same
// lock also guards the one-time setting of inet_ehash_secret.
static DEFINE_SPINLOCK(inet_protosw_lock);

extern "C" void inet_register_protosw(inet_protosw_entry *p) {
    if (p->type > INET_SOCK_MAX_TYPE) {
        printk(KERN_ERR "Ignoring attempt to register invalid socket type %d.\n", p->type);
        return;
    }
    // Each list keeps its permanent entries in front, in order of registration, and the others
    // behind them, newest first. With TCP permanent and A already added, registering B gives TCP,
    // B, A, so a lookup meets B before A but can't be diverted from TCP. A permanent entry must
    // therefore be registered before the replaceable ones of its type, because the scan for
    // duplicates stops at the first replaceable entry.
    bh_spin_guard g(&inet_protosw_lock);
    list_head *last_perm = &inet_protosw_lists[p->type];
    inet_protosw_entry *answer;
    list_for_each_entry(answer, &inet_protosw_lists[p->type], list) {
        if (!(answer->flags & INET_PROTOSW_PERMANENT))
            break;
        if (p->protocol == answer->protocol) {
            printk(KERN_ERR "Attempt to override permanent protocol %d.\n", p->protocol);
            return;
        }
        last_perm = &answer->list;
    }
    list_add_rcu(&p->list, last_perm);
}
EXPORT_KSYM(inet_register_protosw);

// The entry must be on a list. Permanent entries are refused and stay where they are.
extern "C" void inet_unregister_protosw(inet_protosw_entry *p) {
    if (p->flags & INET_PROTOSW_PERMANENT) {
        printk(KERN_ERR "Attempt to unregister permanent protocol %d.\n", p->protocol);
        return;
    }
    {
        bh_spin_guard g(&inet_protosw_lock);
        list_del_rcu(&p->list);
    }
    // Waits until lookups that may still hold the entry have finished, so the caller may free it
    // or unload its code after the return. The wait sleeps, which is why the spinlock's scope ends
    // before it.
    synchronize_net();
}
EXPORT_KSYM(inet_unregister_protosw);

// The entry that creates sockets of type and *protocol, or the error.
static inet_protosw_entry *inet_protosw_find(int type, int *protocol, int *err) {
    *err = -ESOCKTNOSUPPORT;
    // A protocol of 0 on either side is a wildcard, but two wildcards don't match, as no protocol
    // would result. A stream request for 0 finds TCP and *protocol becomes 6; a raw request for 1
    // matches the raw entry registered with 0 and stays 1; a raw request for 0 fails. An empty
    // list leaves -ESOCKTNOSUPPORT, while a list without a match gives -EPROTONOSUPPORT. The
    // caller holds the RCU read lock for as long as it uses the entry.
    inet_protosw_entry *answer;
    list_for_each_entry_rcu(answer, &inet_protosw_lists[type], list) {
        if (*protocol == answer->protocol) {
            if (*protocol != 0)
                return answer;
        } else {
            if (*protocol == 0) {
                *protocol = answer->protocol;
                return answer;
            }
            if (answer->protocol == 0)
                return answer;
        }
        *err = -EPROTONOSUPPORT;
    }
    return nullptr;
}

int sysctl_ip_nonlocal_bind;
EXPORT_KSYM(sysctl_ip_nonlocal_bind);
int sysctl_ip_dynaddr;
EXPORT_KSYM(sysctl_ip_dynaddr);

// Zero means that no secret has been made yet, so a random zero is never stored here.
u32 inet_ehash_secret;
EXPORT_KSYM(inet_ehash_secret);

extern "C" void build_ehash_secret(void) {
    u32 rnd;
    do {
        get_random_bytes(&rnd, sizeof(rnd));
    } while (rnd == 0);
    bh_spin_guard g(&inet_protosw_lock);
    // Two creators can get here together. The test under the lock lets the first value stand,
    // since a secret that changed later would no longer agree with hashes already computed from
    // it.
    if (!inet_ehash_secret)
        inet_ehash_secret = rnd;
}
EXPORT_KSYM(build_ehash_secret);

// Runs as the sock's on_free hook, set in inet_socket_create. The queues are emptied first,
// because their buffers are charged to the socket and the counters checked below should then be
// zero. A stream socket that isn't closed, or a socket not yet marked dead, is only reported, and
// its options and route are left untouched.
extern "C" void inet_sock_destruct(sock *sk) {
    inet_sock *inet = inet_sk(sk);
    __skb_queue_purge(&sk->rx_queue);
    __skb_queue_purge(&sk->err_queue);
    sk_mem_reclaim(sk);
    if (sk->sock_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        printk(KERN_ERR "Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "Attempt to release alive inet socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->rmem_charged));
    WARN_ON(atomic_read(&sk->wmem_charged));
    WARN_ON(sk->wmem_queued);
    WARN_ON(sk->fwd_alloc);
    kfree(inet->ip_options_set);
    inet->ip_options_set = nullptr;
    dst_release(sk->route_cache);
    sk->route_cache = nullptr;
}
EXPORT_KSYM(inet_sock_destruct);

extern "C" int inet_socket_create(net_namespace *net, socket *sock, int protocol) {
    if (sock->type < 0 || sock->type > INET_SOCK_MAX_TYPE)
        return -ESOCKTNOSUPPORT;
    // The first socket that is neither datagram nor raw makes the secret, so it doesn't have to be
    // drawn at start-up.
    if (!inet_ehash_secret && sock->type != SOCK_DGRAM && sock->type != SOCK_RAW)
        build_ehash_secret();
    sock->state = SS_UNCONNECTED;
    int err;
    rcu_read_lock();
    inet_protosw_entry *answer = inet_protosw_find(sock->type, &protocol, &err);
    // Without a match, up to two modules are asked for: first one named for the exact protocol and
    // type, then one named for the protocol alone. Loading sleeps, so the RCU read lock is dropped
    // around it, and the lookup runs afresh afterwards because the lists may have changed.
    for (int tries = 0; !answer && tries < 2; tries++) {
        rcu_read_unlock();
        if (tries == 0)
            request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, sock->type);
        else
            request_module("net-pf-%d-proto-%d", AF_INET, protocol);
        rcu_read_lock();
        answer = inet_protosw_find(sock->type, &protocol, &err);
    }
    if (!answer) {
        rcu_read_unlock();
        return err;
    }
    // An entry with a capability of -1, like those for TCP and UDP, is open to everyone; the raw
    // entry demands CAP_NET_RAW.
    if (answer->capability > 0 && !capable(answer->capability)) {
        rcu_read_unlock();
        return -EPERM;
    }
    // Outside the initial namespace, a protocol whose handler isn't marked ready for namespaces is
    // refused. A protocol with no handler at all passes, which leaves raw sockets for such
    // protocols usable.
    if (!net_eq(net, &init_net)) {
        const inet_protocol_handler *ipprot = ipv4_protocol_table[protocol & (MAX_INET_PROTOS - 1)];
        if (ipprot && !(ipprot->flags & INET_PROTO_NETNS_READY)) {
            rcu_read_unlock();
            return -EAFNOSUPPORT;
        }
    }
    // Everything needed from the entry is copied out before the unlock, since it may be
    // unregistered and freed right after. The unlock can't wait, as the GFP_KERNEL allocation
    // below may sleep.
    sock->ops = answer->ops;
    proto *prot = answer->prot;
    u8 no_check = answer->no_check;
    u8 flags = answer->flags;
    rcu_read_unlock();

    WARN_ON(!prot->record_slab);
    struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, prot);
    if (!sk)
        return -ENOBUFS;
    sk->udp_csum_off = no_check & 3;
    if (flags & INET_PROTOSW_REUSE)
        sk->reuse_addr = 1;
    inet_sock *inet = inet_sk(sk);
    inet->is_connection_sock = (flags & INET_PROTOSW_ICSK) != 0;
    // A raw socket has no port, so its protocol number takes that place. inet_auto_bind and
    // inet_sendmsg then take the socket as bound and don't pick a port for it. With IPPROTO_RAW
    // the sender supplies the IP header itself.
    if (sock->type == SOCK_RAW) {
        inet->local_port = (u16)protocol;
        if (protocol == IPPROTO_RAW)
            inet->header_included = 1;
    }
    inet->pmtu_mode = sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    inet->ident_counter = 0;
    // Resets the generic part of the sock, so the hooks and the protocol number are stored only
    // after it.
    sock_init_data(sock, sk);
    sk->on_free = inet_sock_destruct;
    sk->ip_protocol = (u8)protocol;
    sk->on_backlog = prot->do_backlog;
    inet->unicast_ttl = -1;
    inet->multicast_loop = 1;
    inet->multicast_ttl = 1;
    inet->multicast_all = 1;
    inet->multicast_ifindex = 0;
    if (inet->local_port) {
        // Raw sockets hash by protocol at once.
        inet->source_port = htons(inet->local_port);
        if (prot->hash)
            prot->hash(sk);
    }
    // The protocol's own set-up comes last, when the common fields are filled in and it can
    // override them. If it fails, the sock is released here and the caller gets the protocol's
    // error.
    if (prot->init) {
        err = prot->init(sk);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    return 0;
}
EXPORT_KSYM(inet_socket_create);

extern "C" int inet_release(socket *sock) {
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    // Multicast memberships are dropped here, since programs often close without leaving their
    // groups.
    ip_mc_socket_leave_all(sk);
    long timeout = 0;
    // A lingering close may block for linger_time, but a process that is exiting isn't held up by
    // it and closes with a timeout of 0.
    if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
        timeout = sk->linger_time;
    // Detached before the close, so a second release finds no sock and returns 0.
    sock->sk = nullptr;
    sk->protocol_ops->close(sk, timeout);
    return 0;
}
EXPORT_KSYM(inet_release);

extern "C" int inet_bind(socket *sock, sockaddr *uaddr, int addr_len) {
    struct sock *sk = sock->sk;
    inet_sock *inet = inet_sk(sk);
    // A protocol with its own bind takes over completely, including the checks on length and
    // address.
    if (sk->protocol_ops->bind)
        return sk->protocol_ops->bind(sk, uaddr, addr_len);
    const sockaddr_in *addr = (const sockaddr_in *)uaddr;
    if (addr_len < (int)sizeof(sockaddr_in) || addr->sin_family != AF_INET)
        return -EINVAL;
    // The address must be local, multicast or broadcast unless the sysctl or one of the socket's
    // own flags lifts that rule. The zero address passes and means any local address.
    unsigned chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr);
    if (!sysctl_ip_nonlocal_bind && !(inet->free_bind || inet->transparent_mode) && addr->sin_addr &&
        chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    u16 snum = ntohs(addr->sin_port);
    if (snum && snum < 1024 && !capable(CAP_NET_BIND_SERVICE))
        return -EACCES;
    lock_sock(sk);
    int err = -EINVAL;
    // A socket can be bound only once, and only while closed. This is tested under the socket lock
    // so that two concurrent binds can't both succeed.
    if (sk->sk_state != TCP_CLOSE || inet->local_port)
        goto out;
    inet->bound_addr = inet->saddr = addr->sin_addr;
    // A multicast or broadcast address may select what is received, but can't be the source of a
    // packet. bound_addr keeps it, and saddr becomes 0 so that the source is chosen later by
    // routing.
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->saddr = 0;
    // The addresses are stored before the port is claimed, because whether a port is free can
    // depend on the address it is wanted for. On a conflict both are cleared again and the socket
    // is as unbound as before. A snum of 0 asks the protocol to choose a port.
    if (sk->protocol_ops->get_port(sk, snum)) {
        inet->saddr = inet->bound_addr = 0;
        err = -EADDRINUSE;
        goto out;
    }
    // These bits record what the caller chose explicitly. A zero address or a port picked by
    // get_port sets neither.
    if (inet->bound_addr)
        sk->user_locks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->user_locks |= SOCK_BINDPORT_LOCK;
    // local_port is in host order and source_port is the same number in network order; get_port
    // has just set the first, perhaps to a port of its own choice.
    inet->source_port = htons(inet->local_port);
    inet->peer_addr = 0;
    inet->peer_port = 0;
    __sk_dst_reset(sk);
    err = 0;
out:
    release_sock(sk);
    return err;
}
EXPORT_KSYM(inet_bind);

// A port for a socket that sends or connects unbound.
static int inet_auto_bind(sock *sk) {
    lock_sock(sk);
    int err = 0;
    inet_sock *inet = inet_sk(sk);
    // Tested again under the lock, as callers look at local_port without it and another thread may
    // have bound the socket meanwhile.
    if (!inet->local_port) {
        if (sk->protocol_ops->get_port(sk, 0))
            err = -EAGAIN;
        else
            inet->source_port = htons(inet->local_port);
    }
    release_sock(sk);
    return err;
}

extern "C" int inet_dgram_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags) {
    struct sock *sk = sock->sk;
    // Connecting to AF_UNSPEC dissolves the association with the current peer. The length is
    // checked first so that the family field is read only if the caller supplied it.
    if (addr_len >= (int)sizeof(uaddr->sa_family) && uaddr->sa_family == AF_UNSPEC)
        return sk->protocol_ops->disconnect(sk, flags);
    if (!inet_sk(sk)->local_port && inet_auto_bind(sk))
        return -EAGAIN;
    return sk->protocol_ops->connect(sk, uaddr, addr_len);
}
EXPORT_KSYM(inet_dgram_connect);

// Routes a socket's flow: an output lookup first fills a missing
// destination or source, then the flow lookup with the socket.
static int inet_route_connect(net_namespace *net, rt_cache_entry **rp, flow_key *key, sock *sk) {
    if (!key->dst_ip || !key->src_ip) {
        int err = __ip_route_output_key(net, rp, key);
        if (err)
            return err;
        // The first route serves only to learn the missing addresses. Its reference is dropped
        // before the second lookup stores a new route in *rp, or it would leak.
        key->dst_ip = (*rp)->route_dst;
        key->src_ip = (*rp)->route_src;
        ip_rt_put(*rp);
        *rp = nullptr;
    }
    return ip_route_output_flow(net, rp, key, sk, 1);
}

// No packet is sent: connecting a datagram socket finds the route and fixes the peer. The old
// cached route goes first, and a later failure leaves the socket without one, though its peer
// fields are unchanged.
extern "C" int ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len) {
    inet_sock *inet = inet_sk(sk);
    const sockaddr_in *usin = (const sockaddr_in *)uaddr;
    if (addr_len < (int)sizeof(*usin))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;
    sk_dst_reset(sk);
    flow_key key = {};
    key.out_ifindex = sk->bound_ifindex;
    key.src_ip = inet->saddr;
    // For a multicast destination the interface and source set for multicast fill in, but only
    // where the socket has no bound interface or source address.
    if (ipv4_is_multicast(usin->sin_addr)) {
        if (!key.out_ifindex)
            key.out_ifindex = inet->multicast_ifindex;
        if (!key.src_ip)
            key.src_ip = inet->multicast_addr;
    }
    key.fw_mark = sk->sock_mark;
    key.dst_ip = usin->sin_addr;
    key.tos_bits = (u8)((inet->ip_tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_LINK_ONLY : 0));
    key.ip_proto = sk->ip_protocol;
    key.src_port = inet->source_port;
    key.dst_port = usin->sin_port;
    rt_cache_entry *rt = nullptr;
    int err = inet_route_connect(sock_net(sk), &rt, &key, sk);
    if (err) {
        if (err == -ENETUNREACH)
            IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    // Broadcasting must have been enabled on the socket beforehand. The route found is given back
    // on this path, as nothing else will hold it.
    if ((rt->route_flags & RF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    // A socket bound to no address takes the one routing chose, both for sending and for
    // receiving. Addresses set by bind stay as they are.
    if (!inet->saddr)
        inet->saddr = rt->route_src;
    if (!inet->bound_addr)
        inet->bound_addr = rt->route_src;
    inet->peer_addr = rt->route_dst;
    inet->peer_port = usin->sin_port;
    // For a datagram socket this state means only that a peer is set; there was no handshake.
    sk->sk_state = TCP_ESTABLISHED;
    inet->ident_counter = (u16)jiffies;
    {
        // The reference gained by the route lookup passes to the socket's cache here, so this path
        // has no ip_rt_put.
        write_guard g(&sk->sk_dst_lock);
        __sk_dst_set(sk, &rt->u);
    }
    return 0;
}
EXPORT_KSYM(ip4_datagram_connect);

// Sleeps until the handshake ends, the time runs out or a signal comes;
// the time left.
static long inet_wait_for_connect(sock *sk, long timeo) {
    DEFINE_WAIT(wait);
    // The task queues itself before it looks at the state, so a wake-up arriving between the test
    // and the sleep isn't lost. It must do so again before each further sleep.
    prepare_to_wait(sk->waitq, &wait, TASK_INTERRUPTIBLE);
    while ((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
        // The socket lock is given up during the sleep, as the handshake can't advance while it is
        // held. The state is therefore read again after the lock is retaken.
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        if (signal_pending(current) || !timeo)
            break;
        prepare_to_wait(sk->waitq, &wait, TASK_INTERRUPTIBLE);
    }
    finish_wait(sk->waitq, &wait);
    return timeo;
}

extern "C" int inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags) {
    struct sock *sk = sock->sk;
    lock_sock(sk);
    int err;
    if (addr_len >= (int)sizeof(uaddr->sa_family) && uaddr->sa_family == AF_UNSPEC) {
        err = sk->protocol_ops->disconnect(sk, flags);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        goto out;
    }
    // err is preset with what the caller gets if the handshake isn't over when this call ends:
    // -EINPROGRESS for the call that starts it, -EALREADY for a later one. Both go on to the wait
    // below, so a repeated blocking connect waits for the attempt already under way.
    switch (sock->state) {
    case SS_CONNECTED:
        err = -EISCONN;
        goto out;
    case SS_CONNECTING:
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        err = -EISCONN;
        if (sk->sk_state != TCP_CLOSE)
            goto out;
        err = sk->protocol_ops->connect(sk, uaddr, addr_len);
        if (err < 0)
            goto out;
        sock->state = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    default:
        err = -EINVAL;
        goto out;
    }
    {
        long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
        if ((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
            // With O_NONBLOCK the time is 0 and the call returns at once with the preset error,
            // while the handshake goes on.
            if (!timeo)
                goto out;
            timeo = inet_wait_for_connect(sk, timeo);
            // Only a handshake that is still unfinished counts as interrupted or timed out. If it
            // ended just as a signal came, its result is reported instead. A timeout keeps the
            // preset error, and sock->state stays SS_CONNECTING so that a later call can pick up
            // the attempt.
            if ((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
                if (signal_pending(current))
                    err = sock_intr_errno(sk->snd_timeout);
                goto out;
            }
        }
    }
    if (sk->sk_state == TCP_CLOSE) {
        // Refused, reset or timed out: the error says which.
        err = sock_error(sk);
        if (!err)
            err = -ECONNABORTED;
        sock->state = SS_UNCONNECTED;
        // Disconnecting clears what the failed attempt left behind, so that the socket can be used
        // to connect again. If even that fails, SS_DISCONNECTING makes later connects return
        // -EINVAL.
        if (sk->protocol_ops->disconnect(sk, flags))
            sock->state = SS_DISCONNECTING;
        goto out;
    }
    sock->state = SS_CONNECTED;
    err = 0;
out:
    release_sock(sk);
    return err;
}
EXPORT_KSYM(inet_stream_connect);

extern "C" int inet_accept(socket *sock, socket *newsock, int flags) {
    struct sock *sk1 = sock->sk;
    int err = -EINVAL;
    struct sock *sk2 = sk1->protocol_ops->accept(sk1, flags, &err);
    if (!sk2)
        return err;
    lock_sock(sk2);
    // The peer may already have finished or reset the connection while it waited to be accepted,
    // so the two closing states are as normal here as the established one.
    WARN_ON(!((1u << sk2->sk_state) &
              ((1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT) | (1u << TCP_CLOSE))));
    {
        // The sock's wait queue and the links between sock and socket change together under the
        // callback lock, so a callback run from packet input doesn't see half of the change.
        bh_write_guard g(&sk2->sk_callback_lock);
        sk2->waitq = &newsock->wait;
        newsock->sk = sk2;
        sk2->file_socket = newsock;
    }
    newsock->state = SS_CONNECTED;
    release_sock(sk2);
    return 0;
}
EXPORT_KSYM(inet_accept);

extern "C" int inet_listen(socket *sock, int backlog) {
    struct sock *sk = sock->sk;
    lock_sock(sk);
    int err = -EINVAL;
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
        goto out;
    if (!((1u << sk->sk_state) & ((1u << TCP_CLOSE) | (1u << TCP_LISTEN))))
        goto out;
    // Calling listen on a socket that already listens skips the start and changes only the backlog
    // limit.
    if (sk->sk_state != TCP_LISTEN) {
        err = inet_csk_listen_start(sk, backlog);
        if (err)
            goto out;
    }
    sk->accept_limit = (u16)backlog;
    err = 0;
out:
    release_sock(sk);
    return err;
}
EXPORT_KSYM(inet_listen);

extern "C" int inet_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer) {
    struct sock *sk = sock->sk;
    inet_sock *inet = inet_sk(sk);
    sockaddr_in *sin = (sockaddr_in *)uaddr;
    sin->sin_family = AF_INET;
    // A peer of 0 asks for the local name. For the remote one a peer port must be set, and with a
    // peer of exactly 1 a socket that is closed or still connecting is refused too; other values
    // skip that state test.
    if (peer) {
        if (!inet->peer_port ||
            (((1u << sk->sk_state) & ((1u << TCP_CLOSE) | (1u << TCP_SYN_SENT))) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = inet->peer_port;
        sin->sin_addr = inet->peer_addr;
    } else {
        sin->sin_port = inet->source_port;
        // Falls back to the source address when the socket is bound to no particular address.
        sin->sin_addr = inet->bound_addr ? inet->bound_addr : inet->saddr;
    }
    // The padding goes out with the rest of the address, so it is cleared to keep old memory
    // contents from reaching the caller.
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    *uaddr_len = (int)sizeof(*sin);
    return 0;
}
EXPORT_KSYM(inet_getname);

// The send of a socket without a port yet: bound first. Apart, so that a
// bound socket's send keeps its arguments in their registers.
static __attribute__((noinline)) int inet_sendmsg_unbound(kiocb *iocb, struct sock *sk, msghdr *msg,
                                                          size_t size) {
    if (inet_auto_bind(sk))
        return -EAGAIN;
    return sk->protocol_ops->sendmsg(iocb, sk, msg, size);
}

extern "C" int inet_sendmsg(kiocb *iocb, socket *sock, msghdr *msg, size_t size) {
    struct sock *sk = sock->sk;
    if (unlikely(!inet_sk(sk)->local_port))
        return inet_sendmsg_unbound(iocb, sk, msg, size);
    return sk->protocol_ops->sendmsg(iocb, sk, msg, size);
}
EXPORT_KSYM(inet_sendmsg);

extern "C" ssize_t inet_send_page(socket *sock, page *pg, int offset, size_t size, int flags) {
    struct sock *sk = sock->sk;
    if (!inet_sk(sk)->local_port && inet_auto_bind(sk))
        return -EAGAIN;
    if (sk->protocol_ops->sendpage)
        return sk->protocol_ops->sendpage(sk, pg, offset, size, flags);
    return sock_no_sendpage(sock, pg, offset, size, flags);
}
EXPORT_KSYM(inet_send_page);

extern "C" int inet_shutdown(socket *sock, int how) {
    struct sock *sk = sock->sk;
    // Turns the caller's 0, 1 and 2 into bits: 1 for receiving, 2 for sending, 3 for both. A how
    // of -1 becomes 0 and a how of 3 becomes 4, and both are rejected.
    how++;
    if ((how & ~SHUTDOWN_MASK) || !how)
        return -EINVAL;
    lock_sock(sk);
    // A non-blocking connect leaves SS_CONNECTING behind even after its handshake has ended, so
    // the caller's view is first brought into line with the protocol's state.
    if (sock->state == SS_CONNECTING) {
        if ((1u << sk->sk_state) & ((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) | (1u << TCP_CLOSE)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }
    int err = 0;
    switch (sk->sk_state) {
    case TCP_CLOSE:
        // The error is reported, yet the bits are still set and the protocol is still told, so
        // that tasks waiting on an unconnected socket learn of the shutdown.
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        sk->shutdown_bits |= how & SHUTDOWN_MASK;
        if (sk->protocol_ops->shutdown)
            sk->protocol_ops->shutdown(sk, how);
        break;
    case TCP_LISTEN:
        // A listener has nothing to send, so shutting down only the sending side does nothing.
        // Shutting down the receiving side ends the listening, by the same disconnect that aborts
        // an unfinished connect.
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->protocol_ops->disconnect(sk, O_NONBLOCK);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    }
    // Wakes the tasks that sleep or poll on the socket, whichever branch was taken.
    sk->on_state_change(sk);
    release_sock(sk);
    return err;
}
EXPORT_KSYM(inet_shutdown);

extern "C" int inet_ioctl(socket *sock, unsigned cmd, unsigned long arg) {
    struct sock *sk = sock->sk;
    net_namespace *net = sock_net(sk);
    switch (cmd) {
    case 0x8906: // last receive time
        return sock_get_timestamp(sk, (void *)arg);
    case 0x8907:
        return sock_get_timestampns(sk, (void *)arg);
    case 0x890B: // routes
    case 0x890C:
    case 0x890D:
        return fib_route_ioctl(net, cmd, (void *)arg);
    case 0x8914 ... 0x891C: // addresses and flags
    case 0x892A:
    case 0x8934:
    case 0x8935:
        return devinet_ioctl_handler(net, cmd, (void *)arg);
    case 0x8953 ... 0x8955: // ARP delete, get, set
        return arp_table_ioctl(net, cmd, (void *)arg);
    default:
        if (sk->protocol_ops->ioctl)
            return sk->protocol_ops->ioctl(sk, (int)cmd, arg);
        return -ENOIOCTLCMD;
    }
}
EXPORT_KSYM(inet_ioctl);

// Makes a socket for the kernel's own use in the given namespace. It starts like any other kernel
// socket and is then adapted: its allocations mustn't sleep, and its namespace is replaced. On
// failure *sk isn't written. It must be released through inet_ctl_sock_destroy, which undoes the
// change of namespace.
extern "C" int inet_ctl_sock_create(sock **sk, unsigned short family, unsigned short type,
                                    unsigned char protocol, net_namespace *net) {
    socket *sock;
    int rc = sock_create_kern(family, type, protocol, &sock);
    if (rc < 0)
        return rc;
    *sk = sock->sk;
    (*sk)->alloc_mode = GFP_ATOMIC;
    // Taken out of the protocol's lookup tables, so that incoming packets aren't delivered to it.
    if ((*sk)->protocol_ops->unhash)
        (*sk)->protocol_ops->unhash(*sk);
    // The namespace owns the socket: no reference on it, or it never dies.
    netns_put((*sk)->netns);
    (*sk)->netns = net;
    return 0;
}
EXPORT_KSYM(inet_ctl_sock_create);

extern "C" void inet_ctl_sock_destroy(sock *sk) {
    if (!sk)
        return;
    // Back in the initial namespace with a reference, as its release
    // expects.
    sk->netns = get_net(&init_net);
    sk_release_kernel(sk);
}
EXPORT_KSYM(inet_ctl_sock_destroy);

// For connected streams. Sending goes straight to TCP without the automatic binding of
// inet_sendmsg, since a stream gets its port when it connects.
const proto_socket_ops inet_stream_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .compat_ioctl = nullptr,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .compat_setsockopt = nullptr,
    .compat_getsockopt = nullptr,
    .sendmsg = tcp_sendmsg,
    .recvmsg = sock_common_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = tcp_sendpage,
    .splice_read = tcp_splice_read,
};
EXPORT_KSYM(inet_stream_ops);

// Sending and connecting pass through functions that pick a port first if the socket has none.
// Listening and accepting are refused by the sock_no_ stubs.
const proto_socket_ops inet_dgram_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .compat_ioctl = nullptr,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .compat_setsockopt = nullptr,
    .compat_getsockopt = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = sock_common_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_send_page,
    .splice_read = nullptr,
};
EXPORT_KSYM(inet_dgram_ops);

// Differs from the datagram table only in its poll: the generic one, as udp_poll is for UDP
// sockets alone.
const proto_socket_ops inet_raw_socket_ops = {
    .family = AF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .compat_ioctl = nullptr,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .compat_setsockopt = nullptr,
    .compat_getsockopt = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = sock_common_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_send_page,
    .splice_read = nullptr,
};
EXPORT_KSYM(inet_raw_socket_ops);

// The built-in ways of creating a socket; raw sockets add theirs.
static inet_protosw_entry inet_builtin_protosw[] = {
    {
        .list = {},
        .type = SOCK_STREAM,
        .protocol = IPPROTO_TCP,
        .prot = &tcp_prot,
        .ops = &inet_stream_ops,
        .capability = -1,
        .no_check = 0,
        .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
    },
    {
        .list = {},
        .type = SOCK_DGRAM,
        .protocol = IPPROTO_UDP,
        .prot = &udp_prot,
        .ops = &inet_dgram_ops,
        .capability = -1,
        .no_check = 0,
        .flags = INET_PROTOSW_PERMANENT,
    },
};

static const sock_family inet_sock_family = {
    .family = AF_INET,
    .create = inet_socket_create,
    .owner = nullptr,
};

// Segmentation offload and receive merging of the IPv4 packet type: the
// IPv4 header's part around the transport's.

static const inet_protocol_handler *inet_offload_proto(const iphdr *iph) {
    // The caller holds the RCU read lock across both the lookup and the use of the handler. The
    // result is null for a protocol without one.
    return rcu_dereference(ipv4_protocol_table[iph->protocol]);
}

// Pulls a whole IPv4 header off the front and marks the transport's.
static bool inet_pull_header(skbuff *skb) {
    // Two steps, because the header's true length is known only once its fixed 20 bytes are
    // readable. pskb_may_pull may move the data, so a pointer to the header taken before it can't
    // be kept. A length field below 20 bytes is rejected.
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return false;
    unsigned ihl = ip_hdr_bytes((iphdr *)skb->data);
    if (ihl < sizeof(iphdr) || !pskb_may_pull(skb, ihl))
        return false;
    __skb_pull(skb, ihl);
    skb_reset_transport_header(skb);
    return true;
}

static int inet_segment_check(skbuff *skb) {
    if (!inet_pull_header(skb))
        return -EINVAL;
    int err = -EPROTONOSUPPORT;
    rcu_read_lock();
    const inet_protocol_handler *ops = inet_offload_proto(ip_hdr(skb));
    if (ops && ops->gso_send_check)
        err = ops->gso_send_check(skb);
    rcu_read_unlock();
    return err;
}

static skbuff *inet_segment(skbuff *skb, u32 features) {
    // Refuses segmentation types other than those listed, which the rewriting of headers below
    // isn't made for.
    if (skb_shinfo(skb)->seg_type & ~(SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN))
        return (skbuff *)ERR_PTR(-EINVAL);
    if (!inet_pull_header(skb))
        return (skbuff *)ERR_PTR(-EINVAL);
    iphdr *iph = ip_hdr(skb);
    unsigned ihl = ip_hdr_bytes(iph);
    bool udp = iph->protocol == IPPROTO_UDP;
    u16 id = ntohs(iph->id);
    // Without checksumming by the device the data must be summed in software, so scatter-gather is
    // withdrawn for the segments. Only the local copy of the features changes.
    if (!(features & (NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM)))
        features &= ~(u32)NETIF_F_SG;
    skbuff *segs = (skbuff *)ERR_PTR(-EPROTONOSUPPORT);
    rcu_read_lock();
    const inet_protocol_handler *ops = inet_offload_proto(iph);
    if (ops && ops->gso_segment)
        segs = ops->gso_segment(skb, (int)features);
    rcu_read_unlock();
    // Null as well as an error goes back to the caller unchanged, as there is no list of segments
    // to number.
    if (IS_ERR_OR_NULL(segs))
        return segs;
    unsigned offset = 0;
    if (udp) {
        for (skbuff *seg = segs; seg; seg = seg->queue_next) {
            iph = ip_hdr(seg);
            unsigned len = seg->len - seg->link_hdr_len;
            // Fragments of one datagram.
            iph->id = htons(id);
            iph->frag_off = htons((u16)(offset >> 3) | (seg->queue_next ? IP_MF : 0));
            // The offset counts payload bytes and is stored in units of 8. A payload of 4000 bytes
            // with a 20-byte header and 1500-byte packets gives offsets 0, 1480 and 2960, stored
            // as 0, 185 and 370. The first two carry IP_MF; the last, with 1040 bytes, doesn't.
            offset += len - ihl;
            iph->tot_len = htons((u16)len);
            ip_send_check(iph);
        }
        return segs;
    }
    // The segments' headers are copies of one but for the identification
    // and length written here. A segment as long as the one before, whose
    // identification is one more and not wrapped to 0, has a header sum one
    // more, around the end, than that one's: its checksum follows from it.
    unsigned prev_len = 0;
    u32 sum = 0; // the header sum before the complement, of the segment before
    for (skbuff *seg = segs; seg; seg = seg->queue_next) {
        iph = ip_hdr(seg);
        unsigned len = seg->len - seg->link_hdr_len;
        // Unlike the UDP fragments, which share one identification, these are separate packets and
        // count up from the original's.
        u16 this_id = id++;
        iph->id = htons(this_id);
        iph->tot_len = htons((u16)len);
        if (likely(len == prev_len && this_id)) {
            sum++;
            sum = (sum & 0xffff) + (sum >> 16);
            iph->check = (u16)~sum;
        } else {
            ip_send_check(iph);
            sum = (u16)~iph->check;
        }
        prev_len = len;
    }
    return segs;
}

static skbuff **inet_merge_receive(skbuff **head, skbuff *skb) {
    skbuff **pp = nullptr;
    // Starts as 1, so a packet that leaves early, for want of a header or a handler or because of
    // a bad checksum, is marked not to be held for merging.
    u32 flush = 1;
    unsigned off = skb_gro_offset(skb);
    const iphdr *iph = (const iphdr *)skb_gro_header(skb, off, sizeof(iphdr));
    if (!iph)
        goto out;
    rcu_read_lock();
    {
        const inet_protocol_handler *ops = inet_offload_proto(iph);
        // 0x45 is version 4 with a header of five 32-bit words, so packets with options aren't
        // merged. Summing an intact header, checksum included, yields 0.
        if (!ops || !ops->gro_receive || iph->version_ihl != 0x45 || ip_fast_csum(iph, 5))
            goto out_unlock;
        // Whole, unfragmented packets only (don't-fragment the only flag).
        flush = ntohs(iph->tot_len) != skb_gro_len(skb) || ntohs(iph->frag_off) != IP_DF;
        u16 id = ntohs(iph->id);
        // Narrows down the held packets that lower layers still think belong to this flow. A
        // different protocol, service type or address rules a candidate out. With the same
        // addresses but a break in sequence it stays a match, but is marked to be flushed, so it
        // is delivered before anything newer of its flow.
        for (skbuff *p = *head; p; p = p->queue_next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const iphdr *iph2 = ip_hdr(p);
            if (iph->protocol != iph2->protocol || iph->tos != iph2->tos || iph->saddr != iph2->saddr ||
                iph->daddr != iph2->daddr) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            // The identifications must run on without a gap: a held packet that began at 100 and
            // has merged 3 accepts only 103. The cast lets the count wrap past 65535.
            NAPI_GRO_CB(p)->flush |= iph->ttl != iph2->ttl ||
                                     (u16)(ntohs(iph2->id) + NAPI_GRO_CB(p)->count) != id || flush;
        }
        NAPI_GRO_CB(skb)->flush |= flush;
        // Moves the merge offset past the IP header, so the transport's handler, called next,
        // finds its own header at the front.
        NAPI_GRO_CB(skb)->data_offset += (int)sizeof(iphdr);
        skb->l4_header = skb->data + skb_gro_offset(skb);
        pp = ops->gro_receive(head, skb);
    }
out_unlock:
    rcu_read_unlock();
out:
    NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}

// Called when a merged packet is about to be passed up: its header still describes the first
// segment and must now cover the whole.
static int inet_merge_complete(skbuff *skb) {
    iphdr *iph = ip_hdr(skb);
    // The length counts from the start of the IP header to the end of the merged data.
    __be16 newlen = htons((u16)(skb->len - skb_network_offset(skb)));
    int err = -ENOSYS;
    rcu_read_lock();
    const inet_protocol_handler *ops = inet_offload_proto(iph);
    if (WARN_ON(!ops || !ops->gro_complete))
        goto out;
    // The header's sum moves with its length.
    iph->check = csum_fold((u32)(u16)~iph->check + (u16)~iph->tot_len + newlen);
    // Overwritten only after the checksum above, which needs the old length to take it out of the
    // sum. With a sum of 0x1234 before the complement and a length growing from 1500 (0x05dc) to
    // 2960 (0x0b90), 0x1234 + 0xfa23 + 0x0b90 is 0x117e7, which folds to 0x17e8 and is stored
    // complemented as 0xe817.
    iph->tot_len = newlen;
    err = ops->gro_complete(skb);
out:
    rcu_read_unlock();
    return err;
}

// Statistics blocks.

extern "C" int snmp_mib_init(u32 *pair[2], size_t slots) {
    // Both arrays are zeroed, so counting starts at 0. The caller gets either both or, after a
    // failure, neither.
    pair[0] = (u32 *)kzalloc(slots * sizeof(u32), GFP_KERNEL);
    if (!pair[0])
        return -ENOMEM;
    pair[1] = (u32 *)kzalloc(slots * sizeof(u32), GFP_KERNEL);
    if (!pair[1]) {
        kfree(pair[0]);
        pair[0] = nullptr;
        return -ENOMEM;
    }
    return 0;
}
EXPORT_KSYM(snmp_mib_init);

extern "C" void snmp_mib_free(u32 *pair[2]) {
    for (int i = 0; i < 2; i++) {
        kfree(pair[i]);
        // Cleared so that freeing the same pair again does no harm.
        pair[i] = nullptr;
    }
}
EXPORT_KSYM(snmp_mib_free);

// A counter's value is the sum of its two halves, so either half may be incremented. The sum wraps
// at 32 bits.
extern "C" u32 snmp_fold_field(u32 *const pair[2], int slot) { return pair[0][slot] + pair[1][slot]; }
EXPORT_KSYM(snmp_fold_field);

struct ipv4_mib_block {
    // A pointer to a member of net_namespace, so that one table serves every namespace: net->*pair
    // is that namespace's own pair of arrays.
    u32 *(net_namespace::*pair)[2];
    unsigned slots;
};
// In the order of allocation.
static const ipv4_mib_block ipv4_mib_blocks[] = {
    { &net_namespace::ipv4_tcp_mib, TCP_MIB_SLOTS },
    { &net_namespace::ipv4_ip_mib, IP_MIB_SLOTS },
    { &net_namespace::ipv4_ext_mib, EXT_MIB_SLOTS },
    { &net_namespace::ipv4_udp_mib, UDP_MIB_SLOTS },
    { &net_namespace::ipv4_udplite_mib, UDP_MIB_SLOTS },
    { &net_namespace::ipv4_icmp_mib, ICMP_MIB_SLOTS },
    { &net_namespace::ipv4_icmpmsg_mib, ICMPMSG_MIB_SLOTS },
};

static void ipv4_mibs_destroy(net_namespace *net) {
    for (const ipv4_mib_block &b : ipv4_mib_blocks)
        snmp_mib_free(net->*b.pair);
}

static int ipv4_mibs_create(net_namespace *net) {
    for (const ipv4_mib_block &b : ipv4_mib_blocks) {
        if (snmp_mib_init(net->*b.pair, b.slots)) {
            // Frees the whole table, including blocks not reached yet. That works only because the
            // pairs of a new namespace start out null, and freeing null does nothing.
            ipv4_mibs_destroy(net);
            return -ENOMEM;
        }
    }
    // These four are fixed values rather than counts. They are written to one half only, as
    // snmp_fold_field adds both: 200 in each would read as 400.
    u32 *tcp = net->ipv4_tcp_mib[1];
    tcp[TCP_MIB_RTOALGORITHM] = 1;
    tcp[TCP_MIB_RTOMIN] = 200;
    tcp[TCP_MIB_RTOMAX] = 120000;
    tcp[TCP_MIB_MAXCONN] = (u32)-1;
    return 0;
}

static pernet_ops ipv4_mib_ops = {
    .init = ipv4_mibs_create,
    .exit = ipv4_mibs_destroy,
};

// net/ipv4 with its "route" and "neigh" directories, for later tables.
static sysctl_table ipv4_empty[1];
// Both directories hold only the terminating empty entry.
static sysctl_table ipv4_skeleton[] = {
    { .binary_id = 18, .name = "route", .mode = 0555, .child = ipv4_empty },
    { .binary_id = 17, .name = "neigh", .mode = 0555, .child = ipv4_empty },
    {},
};
static const sysctl_path net_ipv4_path[] = { { "net", 3 }, { "ipv4", 5 }, {} };

// Later tables can only attach below directories that exist, so this runs early in
// inet_stack_init.
static void ip_sysctl_skeleton_start(void) { register_sysctl_paths(net_ipv4_path, ipv4_skeleton); }

// Raw sockets of any protocol, for holders of the raw capability.
static inet_protosw_entry inet_raw_entry = {
    .type = SOCK_RAW,
    .protocol = 0,
    .prot = &raw_proto,
    .ops = &inet_raw_socket_ops,
    .capability = CAP_NET_RAW,
    .no_check = 0,
    .flags = INET_PROTOSW_REUSE,
};

static int __init inet_stack_init(void) {
    // Each failure unregisters the protocols registered before it, in reverse. These are the only
    // errors that end the start-up with a return; later ones are printed, or panic for ICMP.
    if (int err = proto_register(&tcp_prot, 1))
        return err;
    if (int err = proto_register(&udp_prot, 1)) {
        proto_unregister(&tcp_prot);
        return err;
    }
    if (int err = proto_register(&raw_proto, 1)) {
        proto_unregister(&udp_prot);
        proto_unregister(&tcp_prot);
        return err;
    }
    sock_register(&inet_sock_family);
    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        printk(KERN_CRIT "inet_init: Cannot add ICMP protocol\n");
    ip_sysctl_skeleton_start();
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        printk(KERN_CRIT "inet_init: Cannot add UDP protocol\n");
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
        printk(KERN_CRIT "inet_init: Cannot add TCP protocol\n");
    // The heads must be initialised before the first registration, which walks its list. The
    // built-in entries go in before the raw one.
    for (list_head &l : inet_protosw_lists)
        INIT_LIST_HEAD(&l);
    for (inet_protosw_entry &q : inet_builtin_protosw)
        inet_register_protosw(&q);
    inet_register_protosw(&inet_raw_entry);
    arp_start();
    route_cache_start();
    inet_peer_start();
    tcp_v4_start();
    tcp_start();
    udp_start();
    udplite4_register();
    // By now the family is registered and the switch filled, which creating a socket through
    // inet_socket_create depends on.
    if (icmp_start() < 0)
        panic("Failed to create the ICMP control socket.\n");
    if (register_pernet_subsys(&ipv4_mib_ops))
        printk(KERN_CRIT "inet_init: Cannot init ipv4 mibs\n");
    raw_proc_register_ops();
    // The proc files are set up in a chain, and a failed step removes the TCP and UDP ones
    // registered before it. The stack starts regardless.
    if (!tcp_proc_register_ops()) {
        if (udp_proc_register_ops()) {
            tcp4_proc_pernet_unregister();
        } else if (ipv4_proc_start()) {
            udp_proc_unregister_ops();
            tcp4_proc_pernet_unregister();
        }
    }
    // The offload hooks are in place before ip_datapath_start, so packets don't meet a half-filled
    // packet type.
    ip_packet_type.gso_check_fn = inet_segment_check;
    ip_packet_type.gso_segment_fn = inet_segment;
    ip_packet_type.gro_receive_fn = inet_merge_receive;
    ip_packet_type.gro_complete_fn = inet_merge_complete;
    ip_datapath_start();
    return 0;
}
// The fs level comes before the device and late initcalls, so the stack is up when those run.
fs_initcall(inet_stack_init);

// CUBIC, registered by then, becomes the default.
static int __init tcp_cong_default_cubic(void) { return tcp_cong_default_set("cubic"); }
late_initcall(tcp_cong_default_cubic);
