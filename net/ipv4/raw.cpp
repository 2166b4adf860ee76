// IPv4 raw sockets: the table of sockets by protocol, copies of received
// packets and ICMP errors for them, sends with or without the caller's
// own IPv4 header, the ICMP type filter, and /proc/net/raw.
#include <asm/uaccess.h>
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <net/in.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/neighbour.h>
#include <net/netfilter.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/udp.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ioctl.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/seq_file_net.h>
#include <xumel/string.h>
#include <xumel/tty.h>

#include "raw_internal.h"

// Keeps raw sockets in hash chains chosen by protocol number, under one reader-writer lock.
// Received packets and ICMP errors walk a chain through the same matching function, and each
// socket that matches gets its own clone of the packet or its own error. A send resolves addresses
// and options, looks up a route, and then either transmits a packet whose header the caller built
// or hands the data to the IP append queue. The proto record connects these handlers to the socket
// layer, and the proc iterator holds the table lock from start to stop.
#define IPTOS_RT_MASK 0x1c
// Send flags.
#define MSG_CONFIRM 0x800

// Set up statically, so it can be used before any init call has run. The lock guards the chains
// and the links of the sockets on them.
raw_table raw_v4_table = { .lock = __RW_LOCK_UNLOCKED(&raw_v4_table.lock), .chains = {} };

// Raw sockets chain through the socket's hash link as a plain list.
static inline hlist_node *raw_node(sock *sk) { return (hlist_node *)&sk->hash_link; }
// The cast is only right while hash_link is the first member of sock, which the assertion below
// enforces at build time.
static inline sock *raw_node_sock(hlist_node *n) { return (sock *)n; }
static_assert(offsetof(sock, hash_link) == 0);

// The table.

extern "C" void raw_hash_sk(sock *sk) {
    // The table is taken from the socket's own protocol record, so another protocol can share this
    // exported function with a table of its own.
    raw_table *t = (raw_table *)sk->protocol_ops->hash_tables;
    // For a raw socket local_port holds the protocol number, so ICMP, protocol 1, goes to chain 1.
    // The mask works as a modulus only if RAW_CHAINS is a power of two.
    hlist_head *head = &t->chains[inet_sk(sk)->local_port & (RAW_CHAINS - 1)];
    // The writer blocks bottom halves because packet delivery takes this lock for reading in
    // softirq. A softirq that interrupted a writer on the same CPU would otherwise spin forever.
    write_lock_bh(&t->lock);
    hlist_add_head(raw_node(sk), head);
    // The table holds its own reference to the socket, taken under the lock so that no walker sees
    // a linked socket without it. raw_unhash_sk drops it.
    sock_hold(sk);
    sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, 1);
    write_unlock_bh(&t->lock);
}
EXPORT_KSYM(raw_hash_sk);

extern "C" void raw_unhash_sk(sock *sk) {
    raw_table *t = (raw_table *)sk->protocol_ops->hash_tables;
    write_lock_bh(&t->lock);
    // Makes a repeated call, or one for a socket that was never hashed, do nothing, so the
    // reference and the use count go down once for each time they went up. hlist_del_init leaves
    // the node in the state this test recognises.
    if (!hlist_unhashed(raw_node(sk))) {
        hlist_del_init(raw_node(sk));
        // This only lowers the count and doesn't free, so the caller must still hold a reference
        // of its own.
        __sock_put(sk);
        sock_prot_inuse_add(sock_net(sk), sk->protocol_ops, -1);
    }
    write_unlock_bh(&t->lock);
}
EXPORT_KSYM(raw_unhash_sk);

// The first socket from n on that takes a packet of the protocol from
// raddr to laddr on device dif.
static sock *raw_lookup_next(hlist_node *n, net_namespace *net, unsigned protocol, __be32 raddr, __be32 laddr,
                             int dif) {
    // Callers hold the table lock and continue a walk by passing the node after the last match; a
    // null node simply gives a null result.
    for (; n; n = n->next) {
        sock *sk = raw_node_sock(n);
        inet_sock *inet = inet_sk(sk);
        // Chains may mix protocols and namespaces, so both are compared exactly. A peer address,
        // bound address or device of zero matches anything, so a socket with none of them set
        // takes all packets of its protocol in its namespace.
        if (net_eq(sock_net(sk), net) && inet->local_port == protocol &&
            !(inet->peer_addr && inet->peer_addr != raddr) && !(inet->bound_addr && inet->bound_addr != laddr) &&
            !(sk->bound_ifindex && sk->bound_ifindex != dif))
            return sk;
    }
    return nullptr;
}

// Delivery.

static int raw_enqueue(sock *sk, skbuff *skb) {
    // Takes over the packet in both outcomes: the queue keeps it, or it is freed here and counted
    // as a drop. It also serves as the backlog handler of the protocol.
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        atomic_inc(&sk->drops);
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

// Consumes the packet on each path, so a caller that wants to keep its own must pass a clone.
extern "C" int raw_deliver(sock *sk, skbuff *skb) {
    if (!xfrm4_policy_check(sk, 0, skb)) {
        atomic_inc(&sk->drops);
        kfree_skb(skb);
        return 1;
    }
    // Lets go of the connection tracking entry, which would otherwise stay pinned for as long as
    // the packet waits in the receive queue.
    nf_reset(skb);
    // The socket reads the whole packet.
    skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
    return raw_enqueue(sk, skb);
}

// Whether the socket's filter drops the ICMP message (or it has none).
static bool raw_icmp_filtered(sock *sk, skbuff *skb) {
    // A message too short for an ICMP header counts as filtered.
    if (!pskb_may_pull(skb, sizeof(icmphdr)))
        return true;
    unsigned type = ((const icmphdr *)skb_transport_header(skb))->type;
    // Each bit of the filter blocks one type: 0x100 has bit 8 set and blocks echo requests. Types
    // from 32 up have no bit and pass, and the range test also keeps the shift within the word.
    return type < 32 && ((raw_sk(sk)->icmp_filter >> type) & 1);
}

// The chain's walk, apart from the empty test, so that a packet no raw
// socket can want saves no registers.
static __attribute__((noinline)) int raw_deliver_chain(skbuff *skb, hlist_head *head) {
    raw_table *t = &raw_v4_table;
    int delivered = 0;
    read_lock(&t->lock);
    const iphdr *iph = ip_hdr(skb);
    net_namespace *net = dev_net(skb->dev);
    int dif = skb->dev->ifindex;
    for (sock *sk = raw_lookup_next(head->first, net, iph->protocol, iph->saddr, iph->daddr, dif); sk;
         sk = raw_lookup_next(raw_node(sk)->next, net, iph->protocol, iph->saddr, iph->daddr, dif)) {
        // Set as soon as a socket matches, before the filter and the clone, so the result says
        // that a raw socket exists for the packet and not that one received it.
        delivered = 1;
        if (iph->protocol == IPPROTO_ICMP && raw_icmp_filtered(sk, skb))
            continue;
        // Each socket gets its own clone and the original stays with the caller. GFP_ATOMIC is
        // needed because a lock is held; if the allocation fails, this socket misses the packet
        // and the walk goes on.
        if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
            raw_deliver(sk, clone);
        iph = ip_hdr(skb);
    }
    read_unlock(&t->lock);
    return delivered;
}

extern "C" int raw_local_deliver_all(skbuff *skb, int protocol) {
    hlist_head *head = &raw_v4_table.chains[protocol & (RAW_CHAINS - 1)];
    // The empty test runs without the lock. A socket being hashed at that moment may miss this
    // packet, which is harmless for datagrams; a chain that is not empty is walked under the lock.
    return hlist_empty(head) ? 0 : raw_deliver_chain(skb, head);
}

static void raw_icmp_error(sock *sk, skbuff *skb, u32 info) {
    inet_sock *inet = inet_sk(sk);
    // The transport header is the ICMP message itself, while skb->data points at the quoted IPv4
    // header of the packet that caused it.
    const icmphdr *icmph = (const icmphdr *)skb_transport_header(skb);
    int type = icmph->type, code = icmph->code;
    // An unconnected socket hears of errors only if it asked for them, since the error may concern
    // any of the destinations it sent to.
    if (!inet->report_errors && sk->sk_state != TCP_ESTABLISHED)
        return;
    int err;
    bool hard = false;
    switch (type) {
    case ICMP_SOURCE_QUENCH:
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        hard = true;
        break;
    case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        // Codes beyond the conversion table leave here with EHOSTUNREACH and hard still false,
        // which also keeps the lookup below inside the table.
        if (code > NR_ICMP_UNREACH)
            break;
        // Too big for the path becomes EMSGSIZE, and it is hard unless the socket has turned path
        // MTU discovery off.
        if (code == ICMP_FRAG_NEEDED) {
            err = EMSGSIZE;
            hard = inet->pmtu_mode != IP_PMTUDISC_DONT;
        } else {
            err = icmp_err_convert[code].errno_value;
            hard = icmp_err_convert[code].fatal & ICMP_ERR_FATAL;
        }
        break;
    default:
        err = EHOSTUNREACH;
        break;
    }
    if (inet->report_errors) {
        const iphdr *iph = (const iphdr *)skb->data;
        // The reported payload starts where the caller's own data started: at the IPv4 header if
        // the caller wrote it, otherwise just after it.
        u8 *payload = inet->header_included ? skb->data : skb->data + ip_hdr_bytes(iph);
        ip_report_icmp_error(sk, skb, err, 0, info, payload);
    }
    // Soft errors reach only sockets with report_errors set. A connected socket without it is told
    // of hard errors alone.
    if (inet->report_errors || hard) {
        sk->pending_err = err;
        sk->on_error(sk);
    }
}

extern "C" void raw_icmp_deliver(skbuff *skb, int protocol, unsigned info) {
    raw_table *t = &raw_v4_table;
    hlist_head *head = &t->chains[protocol & (RAW_CHAINS - 1)];
    read_lock(&t->lock);
    net_namespace *net = dev_net(skb->dev);
    int dif = skb->dev->ifindex;
    const iphdr *iph = (const iphdr *)skb->data;
    // The addresses are passed the other way round from delivery, because the quoted packet was
    // sent from here: its destination is the peer and its source is the local address.
    for (sock *sk = raw_lookup_next(head->first, net, iph->protocol, iph->daddr, iph->saddr, dif); sk;
         sk = raw_lookup_next(raw_node(sk)->next, net, iph->protocol, iph->daddr, iph->saddr, dif)) {
        raw_icmp_error(sk, skb, info);
        iph = (const iphdr *)skb->data;
    }
    read_unlock(&t->lock);
}

// Sending.

static int raw_route_output(skbuff *skb) { return dst_send(skb); }

// A packet whose IPv4 header the caller wrote.
static int raw_send_header_included(sock *sk, const iovec *from, size_t length, rt_cache_entry *rt, unsigned flags) {
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    net_device *dev = rt->u.net_dev;
    // Packets with a caller's header are not fragmented here, so one longer than the device MTU is
    // refused. The MTU goes along with the error report so the sender can learn the size that
    // fits.
    if (length > dev->mtu) {
        ip_report_local_error(sk, EMSGSIZE, rt->route_dst, inet->peer_port, dev->mtu);
        return -EMSGSIZE;
    }
    // Placed after the size check, so a probe still finds out that a length is too big although
    // nothing is sent.
    if (flags & MSG_PROBE)
        return 0;
    int err;
    unsigned hh_len = ip_link_reserve(dev);
    skbuff *skb = sock_alloc_send_skb(sk, length + hh_len + 15, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    skb_reserve(skb, hh_len);
    skb->queue_priority = sk->tx_priority;
    skb->pkt_mark = sk->sock_mark;
    // The packet gets its own route reference; the caller releases its own separately.
    skb->route = dst_clone(&rt->u);
    skb_reset_network_header(skb);
    {
        iphdr *iph = (iphdr *)skb_put(skb, (unsigned)length);
        skb->ip_summed = csum_none;
        skb->l4_header = skb->l3_header;
        if (memcpy_fromiovecend((u8 *)iph, from, 0, (int)length)) {
            err = -EFAULT;
            goto error_free;
        }
        // Without its first byte a packet has no header length to read.
        unsigned iphlen = length ? ip_hdr_bytes(iph) : 1;
        // An empty send arrives with iphlen 1 and fails as 1 > 0. A 40-byte packet whose header
        // claims 60 bytes fails too, which keeps the checksum below within the copied data.
        if (iphlen > length) {
            err = -EINVAL;
            goto error_free;
        }
        // A header too short to be one goes out as written.
        if (iphlen >= sizeof(iphdr)) {
            if (!iph->saddr)
                iph->saddr = rt->route_src;
            iph->check = 0;
            // The caller's value is overwritten. The cast loses nothing, since raw_send_message
            // has refused lengths above 0xFFFF.
            iph->tot_len = htons((u16)length);
            if (!iph->id && !(iph->frag_off & htons(IP_DF)))
                __ip_select_ident(iph, &rt->u, 0);
            // Has to come after the source, length and identification are final, and with the
            // check field zeroed, as the sum covers all of them.
            iph->check = ip_fast_csum(iph, ip_hdr_words(iph));
        }
        // The first test makes sure the ICMP type byte exists, the second that the protocol field
        // does. With a claimed header of 4 bytes and a length of 5 the first passes, but the
        // protocol byte at offset 9 was not sent.
        if (length > iphlen && length > offsetof(iphdr, protocol) && iph->protocol == IPPROTO_ICMP)
            icmp_count_output(net, ((const u8 *)iph)[iphlen]);
        skb->l4_header = skb->l3_header + iphlen;
    }
    // The packet is given away here, so a later error goes to the label that skips kfree_skb.
    // Positive results are queueing codes: congestion notice counts as success and the others
    // become -ENOBUFS.
    err = ip_hook(NF_INET_LOCAL_OUT, skb, nullptr, dev, raw_route_output);
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        goto error;
    return 0;

error_free:
    kfree_skb(skb);
error:
    IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    // A full queue counts as a discard, but the caller sees success unless it asked for error
    // reports.
    if (err == -ENOBUFS && !inet->report_errors)
        err = 0;
    return err;
}

// The ICMP type and code of a message, from the first two bytes the
// caller sends, into the flow key.
static int raw_probe_icmp(flow_key *key, msghdr *msg) {
    const iovec *iov = msg->msg_iov;
    u8 bytes[2];
    unsigned got = 0;
    // The two bytes may lie in different segments: with a first segment of one byte, the second
    // supplies the other, and empty segments add nothing. A message shorter than two bytes leaves
    // the ports of the key at zero.
    for (size_t i = 0; i < msg->msg_iovlen && got < 2; i++) {
        size_t n = iov[i].iov_len < 2 - got ? iov[i].iov_len : 2 - got;
        if (n && copy_from_user(bytes + got, iov[i].iov_base, n))
            return -EFAULT;
        got += (unsigned)n;
    }
    if (got == 2) {
        key->src_port = htons(bytes[0]);
        key->dst_port = htons(bytes[1]);
    }
    return 0;
}

static int raw_send_message(kiocb *iocb, sock *sk, msghdr *msg, size_t len) {
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    __be32 daddr;
    if (msg->msg_namelen) {
        const sockaddr_in *usin = (const sockaddr_in *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            static bool warned;
            if (!warned) {
                warned = true;
                printk(KERN_INFO "%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->comm);
            }
            // A family of zero is accepted as IPv4 after the notice, which is logged once for the
            // whole system. Other families are refused.
            if (usin->sin_family)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->peer_addr;
    }

    ip_cmsg_cookie ipc = {};
    // The cookie's address plays two parts. It first holds the default source, which a control
    // message may replace; after parsing, that value moves to saddr and the field takes the
    // destination.
    ipc.cookie_addr = inet->saddr;
    ipc.cookie_oif = sk->bound_ifindex;
    bool free_opts = false;
    int err;
    if (msg->msg_controllen) {
        err = ip_control_message_parse(net, msg, &ipc);
        if (err)
            return err;
        // Records that the options came from this call's control message. Only those are freed at
        // the end; the socket's own options, borrowed below, must stay.
        free_opts = ipc.cookie_opts != nullptr;
    }
    __be32 saddr = ipc.cookie_addr;
    ipc.cookie_addr = daddr;
    if (!ipc.cookie_opts)
        ipc.cookie_opts = inet->ip_options_set;

    rt_cache_entry *rt = nullptr;
    if (ipc.cookie_opts) {
        err = -EINVAL;
        if (inet->header_included)
            goto done;
        // With a source route the packet is routed to the first hop, while the cookie keeps the
        // final destination. A zero destination is refused because the route would have no end.
        if (ipc.cookie_opts->opt.srr_off) {
            if (!daddr)
                goto done;
            daddr = ipc.cookie_opts->opt.first_hop;
        }
    }
    {
        u8 tos = (u8)(inet->ip_tos & IPTOS_RT_MASK);
        if ((msg->msg_flags & MSG_DONTROUTE) || sock_flag(sk, SOCK_LOCALROUTE))
            tos |= RTO_LINK_ONLY;
        // For multicast, the socket's device and source address fill in only what the caller left
        // open.
        if (ipv4_is_multicast(daddr)) {
            if (!ipc.cookie_oif)
                ipc.cookie_oif = inet->multicast_ifindex;
            if (!saddr)
                saddr = inet->multicast_addr;
        }
        flow_key key = {};
        key.out_ifindex = ipc.cookie_oif;
        key.fw_mark = sk->sock_mark;
        key.dst_ip = daddr;
        key.src_ip = saddr;
        key.tos_bits = tos;
        key.ip_proto = inet->header_included ? IPPROTO_RAW : sk->ip_protocol;
        if (!inet->header_included && sk->ip_protocol == IPPROTO_ICMP) {
            err = raw_probe_icmp(&key, msg);
            if (err)
                goto done;
        }
        err = ip_route_output_flow(net, &rt, &key, sk, 1);
        if (err)
            goto done;
    }
    err = -EACCES;
    // The error is set before the test, so a send to a broadcast route fails with -EACCES unless
    // the socket has allowed broadcast.
    if ((rt->route_flags & RF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto done;
    // The caller vouches that the next hop is alive, which refreshes its confirmation time. An
    // empty probe has then done its work and returns without sending.
    if (msg->msg_flags & MSG_CONFIRM) {
        if (rt->u.next_hop)
            rt->u.next_hop->confirmed_at = jiffies;
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto done;
        }
    }
    if (inet->header_included) {
        err = raw_send_header_included(sk, msg->msg_iov, len, rt, msg->msg_flags);
    } else {
        if (!ipc.cookie_addr)
            ipc.cookie_addr = rt->route_dst;
        // The socket lock covers append and push together, because both work on the socket's
        // pending queue. A failed append discards the whole queue, and MSG_MORE leaves it waiting
        // for a later send.
        lock_sock(sk);
        err = ip_append_user_data(sk, ip_generic_getfrag, msg->msg_iov, (int)len, 0, &ipc, &rt, msg->msg_flags);
        if (err) {
            ip_pending_flush(sk);
        } else if (!(msg->msg_flags & MSG_MORE)) {
            err = ip_pending_push(sk);
            if (err == -ENOBUFS && !inet->report_errors)
                err = 0;
        }
        release_sock(sk);
    }
done:
    if (free_opts)
        kfree(ipc.cookie_opts);
    if (rt)
        dst_release(&rt->u);
    // Success reports the length the caller asked to send, including for probes that transmitted
    // nothing.
    return err < 0 ? err : (int)len;
}

// Receiving.

static int raw_receive_message(kiocb *iocb, sock *sk, msghdr *msg, size_t len, int noblock, int flags,
                               int *addr_len) {
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (addr_len)
        *addr_len = sizeof(sockaddr_in);
    if (flags & MSG_ERRQUEUE)
        return ip_error_queue_receive(sk, msg, (int)len);
    int err;
    skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    // For a 1500-byte packet and a 100-byte buffer, 100 bytes are copied, the message is marked
    // truncated and the rest is lost. If the caller passed MSG_TRUNC, the result is 1500 instead
    // of 100.
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (!err) {
        sock_recv_ts_and_drops(msg, sk, skb);
        if (sockaddr_in *sin = (sockaddr_in *)msg->msg_name) {
            sin->sin_family = AF_INET;
            sin->sin_port = 0;
            sin->sin_addr = ip_hdr(skb)->saddr;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
        }
        if (inet_sk(sk)->cmsg_requests)
            ip_cmsg_recv(msg, skb);
        if (flags & MSG_TRUNC)
            copied = skb->len;
    }
    skb_free_datagram(sk, skb);
    return err ? err : (int)copied;
}

// Binding.

static int raw_bind_address(sock *sk, sockaddr *uaddr, int addr_len) {
    inet_sock *inet = inet_sk(sk);
    const sockaddr_in *addr = (const sockaddr_in *)uaddr;
    // Binding is refused once the socket has left the closed state, or if the address given is too
    // short to read.
    if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    unsigned type = inet_addr_type(sock_net(sk), addr->sin_addr);
    if (addr->sin_addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    inet->bound_addr = inet->saddr = addr->sin_addr;
    // A multicast or broadcast address still selects what is received through bound_addr, but
    // can't be a sender, so the source is left for routing to choose.
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        inet->saddr = 0;
    // A cached route may have been picked for the old source address, so it is dropped.
    sk_dst_reset(sk);
    return 0;
}

// Options of level 255: the ICMP filter.

static int raw_set_option(sock *sk, int level, int optname, char *optval, unsigned optlen) {
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->local_port != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    // Longer values are cut to the filter's four bytes. A shorter one overwrites only its first
    // bytes and leaves the others as they were.
    if (optlen > sizeof(u32))
        optlen = sizeof(u32);
    if (copy_from_user(&raw_sk(sk)->icmp_filter, optval, optlen))
        return -EFAULT;
    return 0;
}

static int raw_get_option(sock *sk, int level, int optname, char *optval, int *optlen) {
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->local_port != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // The caller gets at most four bytes, and the length written back tells how many it really
    // got: asking for 16 returns 4.
    if (len > (int)sizeof(u32))
        len = sizeof(u32);
    if (put_user(len, optlen) || copy_to_user(optval, &raw_sk(sk)->icmp_filter, (unsigned)len))
        return -EFAULT;
    return 0;
}

// The bytes of a socket's send charge, without the reference it starts with.
static int raw_bytes_queued_out(sock *sk) { return atomic_read(&sk->wmem_charged) - 1; }

static int raw_ioctl_queued(sock *sk, int cmd, unsigned long arg) {
    int amount;
    switch (cmd) {
    case TIOCOUTQ:
        amount = raw_bytes_queued_out(sk);
        break;
    case FIONREAD: {
        // Reports the length of the next packet alone, not of the whole queue. The lock keeps that
        // packet from being taken and freed between the peek and the read.
        spin_lock_bh(&sk->rx_queue.lock);
        skbuff *skb = skb_peek(&sk->rx_queue);
        amount = skb ? (int)skb->len : 0;
        spin_unlock_bh(&sk->rx_queue.lock);
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(amount, (int *)arg) ? -EFAULT : 0;
}

// Life of a socket.

static int raw_sock_init(sock *sk) {
    // A zero filter blocks no type, so a new ICMP socket receives all of them until an option says
    // otherwise.
    if (inet_sk(sk)->local_port == IPPROTO_ICMP)
        raw_sk(sk)->icmp_filter = 0;
    return 0;
}

static void raw_close_sock(sock *sk, long timeout) {
    // Takes the socket off the router alert list before the common release, so that list can't
    // keep pointing at a socket that is going away.
    ip_router_alert_control(sk, 0, nullptr);
    sk_common_release(sk);
}

static void raw_destroy_sock(sock *sk) {
    lock_sock(sk);
    // Frees data gathered under MSG_MORE that was not pushed. The socket lock is held because
    // senders use the same queue.
    ip_pending_flush(sk);
    release_sock(sk);
}

// record_size makes each allocation large enough for raw_sock, which raw_sk relies on, and
// hash_tables is where the hash functions find their table.
proto raw_proto = {
    .close = raw_close_sock,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = raw_ioctl_queued,
    .init = raw_sock_init,
    .destroy = raw_destroy_sock,
    .setsockopt = raw_set_option,
    .getsockopt = raw_get_option,
    .sendmsg = raw_send_message,
    .recvmsg = raw_receive_message,
    .bind = raw_bind_address,
    .do_backlog = raw_enqueue,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .record_size = sizeof(raw_sock),
    .hash_tables = &raw_v4_table,
    .name = "RAW",
};
EXPORT_KSYM(raw_proto);

// /proc/net/raw.

#define RAW_SEQ_START ((void *)1)

static raw_proc_iter *raw_iter(seq_file *seq) { return (raw_proc_iter *)seq->private_data; }

// Continues from n, which may be null, and moves to later chains until a socket of the reader's
// namespace turns up. The chain number stays in the iterator, so the next call and the printed row
// know where the walk stands.
static sock *raw_next_in_chains(seq_file *seq, hlist_node *n) {
    raw_proc_iter *st = raw_iter(seq);
    net_namespace *net = seq_file_net(seq);
    for (;;) {
        for (; n; n = n->next)
            if (net_eq(sock_net(raw_node_sock(n)), net))
                return raw_node_sock(n);
        if (++st->chain >= RAW_CHAINS)
            return nullptr;
        n = st->table->chains[st->chain].first;
    }
}

static sock *raw_first(seq_file *seq) {
    raw_proc_iter *st = raw_iter(seq);
    st->chain = 0;
    return raw_next_in_chains(seq, st->table->chains[0].first);
}

extern "C" void *raw_seq_start(seq_file *seq, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS {
    // The lock is held until raw_seq_stop, which seq_file calls even when start returns null. That
    // keeps the sockets handed to show and next on their chains.
    read_lock(&raw_iter(seq)->table->lock);
    if (!*pos)
        return RAW_SEQ_START;
    sock *sk = raw_first(seq);
    // Position 0 is the heading, so position 1 is the first socket. For position 3 the loop steps
    // twice from the first and returns the third, or null if the table ends sooner.
    for (loff_t i = *pos - 1; sk && i; i--)
        sk = raw_next_in_chains(seq, raw_node(sk)->next);
    return sk;
}
EXPORT_KSYM(raw_seq_start);

extern "C" void *raw_seq_next(seq_file *seq, void *v, loff_t *pos) {
    ++*pos;
    // After the heading the walk begins at chain 0; otherwise v is a socket and the walk goes on
    // behind it.
    if (v == RAW_SEQ_START)
        return raw_first(seq);
    return raw_next_in_chains(seq, raw_node((sock *)v)->next);
}
EXPORT_KSYM(raw_seq_next);

extern "C" void raw_seq_stop(seq_file *seq, void *v) NO_THREAD_SAFETY_ANALYSIS {
    read_unlock(&raw_iter(seq)->table->lock);
}
EXPORT_KSYM(raw_seq_stop);

static int raw_seq_show(seq_file *seq, void *v) {
    if (v == RAW_SEQ_START) {
        seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
                        "   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    sock *sk = (sock *)v;
    inet_sock *inet = inet_sk(sk);
    // The first column is the chain number and the local port column shows the protocol. Timer,
    // retransmit and timeout columns are fixed zeros that fill out the heading's layout.
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d ", raw_iter(seq)->chain,
               ntohl(inet->bound_addr), inet->local_port, ntohl(inet->peer_addr), 0, sk->sk_state,
               raw_bytes_queued_out(sk), atomic_read(&sk->rmem_charged), 0, 0ul, 0, sock_i_uid(sk), 0,
               sock_i_ino(sk), atomic_read(&sk->sock_refs));
    // Kernel addresses only for the administrator; others read zeros.
    if (capable(PRIV_ADMIN))
        seq_printf(seq, "%p %d\n", (void *)sk, atomic_read(&sk->drops));
    else
        seq_printf(seq, "%08lx %d\n", 0ul, atomic_read(&sk->drops));
    return 0;
}

static const seq_iter_ops raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_show,
};

extern "C" int raw_seq_open(inode *ino, file *f, raw_table *table, const seq_iter_ops *ops) {
    int err = seq_open_net(ino, f, ops, sizeof(raw_proc_iter));
    if (err < 0)
        return err;
    // The table has to be set before the first read, because start takes its lock through this
    // pointer. Passing it in lets another protocol reuse the iterator.
    raw_iter((seq_file *)f->private_data)->table = table;
    return 0;
}
EXPORT_KSYM(raw_seq_open);

static int raw_proc_open(inode *ino, file *f) { return raw_seq_open(ino, f, &raw_v4_table, &raw_seq_ops); }

static const file_operations raw_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = raw_proc_open,
    .release = seq_release_net,
};

static int raw_proc_net_init(net_namespace *net) {
    // Any failure to create the entry is reported as out of memory.
    return proc_net_fops_create(net, "raw", 0444, &raw_seq_fops) ? 0 : -ENOMEM;
}

static void raw_proc_net_exit(net_namespace *net) { proc_net_remove(net, "raw"); }

static pernet_ops raw_net_ops = {
    .init = raw_proc_net_init,
    .exit = raw_proc_net_exit,
};

extern "C" int raw_proc_register_ops(void) { return register_pernet_subsys(&raw_net_ops); }
