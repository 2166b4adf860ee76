// IPv4 socket options at level 0, the control messages of datagram sends
// and receives, and the extended error reports of the error queue.
#include <asm/uaccess.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/in.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netdevice.h>
#include <net/route.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <xumel/capability.h>
#include <xumel/export.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Control-message requests (cmsg_requests).
enum : u16 {
    // These bits are the socket's own record, not the numbers user space passes: ip_set_request
    // sets and clears them, and ip_cmsg_recv tests them one by one. They combine, so a socket
    // asking for packet info and TTL holds 0x03.
    IP_CMSG_PKTINFO = 0x01,
    IP_CMSG_TTL = 0x02,
    IP_CMSG_TOS = 0x04,
    IP_CMSG_RECVOPTS = 0x08,
    IP_CMSG_RETOPTS = 0x10,
    IP_CMSG_PASSSEC = 0x20,
    IP_CMSG_ORIGDSTADDR = 0x40,
};

// This layout is shared with user space, 12 bytes without padding. On receive all three fields are
// filled; on send ip_control_message_parse takes the interface and ipi_spec_dst, the source
// address, and ignores ipi_addr.
struct in_pktinfo {
    s32 ipi_ifindex;
    __be32 ipi_spec_dst;
    __be32 ipi_addr;
};

// The IPv4 part of a report's control block, after the options.
struct ip_err_cb {
    ip_cb ip;
    u32 pad; // the network layer's 24 bytes, as other layers write reports too
    ip_extended_err ee;
    // Distance from the network header to the address that a reader gets in msg_name. An offset
    // stays valid where a pointer would not, should the buffer's data be moved while the report
    // waits.
    u16 addr_offset;
    // Kept in network order, since ip_error_queue_receive stores it into a sockaddr_in unchanged.
    __be16 port;
};
static_assert(sizeof(ip_err_cb) <= sizeof(((skbuff *)nullptr)->control_block));
// Reports queued by the socket-buffer layer (transmit time stamps) put the
// error number at 24 and its origin at 28, in 44 bytes.
static_assert(offsetof(ip_err_cb, ee) == 24 && sizeof(ip_err_cb) == 44);
static inline ip_err_cb *IP_ERR_CB(skbuff *skb) { return (ip_err_cb *)skb->control_block; }

// Control messages of a received packet.

extern "C" void ip_cmsg_recv(msghdr *msg, skbuff *skb) {
    // The requests come from the socket that owns the buffer, so skb must already have an owner
    // when this is called.
    inet_sock *inet = inet_sk(skb->owner_sock);
    unsigned flags = inet->cmsg_requests;
    const iphdr *iph = ip_hdr(skb);
    if (flags & IP_CMSG_PKTINFO) {
        in_pktinfo info = {};
        // A packet without a route still yields a message: its interface and local address stay 0
        // and just the header's destination is filled in.
        if (rt_cache_entry *rt = skb_rtable(skb)) {
            info.ipi_ifindex = rt->route_iif;
            info.ipi_spec_dst = rt->route_prefsrc;
        }
        info.ipi_addr = iph->daddr;
        put_cmsg(msg, 0, IPSO_PKTINFO, sizeof(info), &info);
    }
    if (flags & IP_CMSG_TTL) {
        int ttl = iph->ttl;
        put_cmsg(msg, 0, IPSO_TTL, sizeof(int), &ttl);
    }
    if (flags & IP_CMSG_TOS) {
        u8 tos = iph->tos;
        put_cmsg(msg, 0, IPSO_TOS, 1, &tos);
    }
    ip_option_state *opt = &IPCB(skb)->opt;
    if ((flags & IP_CMSG_RECVOPTS) && opt->opt_len)
        put_cmsg(msg, 0, IPSO_RECVOPTS, opt->opt_len, (u8 *)iph + sizeof(iphdr));
    if ((flags & IP_CMSG_RETOPTS) && opt->opt_len) {
        ip_option_buf reply;
        // The received options are turned into those for an answer. A failure here does not fail
        // the receive: the message is left out and MSG_CTRUNC tells the reader that something is
        // missing.
        if (ip_options_reply(&reply.opt, skb)) {
            msg->msg_flags |= MSG_CTRUNC;
        } else {
            ip_options_restore(&reply.opt);
            put_cmsg(msg, 0, IPSO_RETOPTS, reply.opt.opt_len, reply.opt.bytes);
        }
    }
    // Both ports lie in the first four bytes of the transport header, so these must be within the
    // data before they are read. ports[1] is the destination port, already in network order.
    if ((flags & IP_CMSG_ORIGDSTADDR) && skb_transport_offset(skb) + 4 <= (int)skb->len) {
        const __be16 *ports = (const __be16 *)skb_transport_header(skb);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr = iph->daddr;
        sin.sin_port = ports[1];
        put_cmsg(msg, 0, IPSO_RECVORIGDSTADDR, sizeof(sin), &sin);
    }
}
EXPORT_KSYM(ip_cmsg_recv);

// Control messages of a send.
extern "C" int ip_control_message_parse(net_namespace *net, msghdr *msg, ip_cmsg_cookie *ipc) {
    // Walks the sender's control buffer, which must already be in kernel memory, and gathers the
    // choices in ipc. Messages of another level are stepped over for their own layer, but an
    // unknown type at level 0 fails the send.
    u8 *p = (u8 *)msg->msg_control;
    u32 left = msg->msg_controllen;
    while (left >= sizeof(cmsghdr)) {
        cmsghdr *cmsg = (cmsghdr *)p;
        // A length below the header's own size could stop the walk from advancing, and one above
        // left would read past the buffer. After this test the data length computed below cannot
        // be negative.
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > left)
            return -EINVAL;
        if (cmsg->cmsg_level == 0) {
            u8 *data = p + sizeof(cmsghdr);
            int len = (int)(cmsg->cmsg_len - sizeof(cmsghdr));
            switch (cmsg->cmsg_type) {
            case IPSO_RETOPTS: {
                // Longer option data is cut to the maximum without an error, unlike
                // ip_set_options, which refuses it.
                if (len > IPOPT_MAX_LEN)
                    len = IPOPT_MAX_LEN;
                int err = ip_options_set_from_kernel(net, &ipc->cookie_opts, data, len);
                if (err)
                    return err;
                break;
            }
            case IPSO_PKTINFO: {
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
                    return -EINVAL;
                in_pktinfo info;
                memcpy(&info, data, sizeof(info));
                ipc->cookie_oif = info.ipi_ifindex;
                ipc->cookie_addr = info.ipi_spec_dst;
                break;
            }
            default:
                return -EINVAL;
            }
        }
        // Messages start at aligned offsets, but the last one may come without its padding. With
        // 8-byte alignment a 28-byte packet-info message has a step of 32; if left is 28 the walk
        // ends here, where subtracting would wrap the unsigned count.
        u32 step = CMSG_ALIGN(cmsg->cmsg_len);
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return 0;
}
EXPORT_KSYM(ip_control_message_parse);

// The error queue.

extern "C" void ip_report_local_error(sock *sk, int err, __be32 daddr, __be16 port, u32 info) {
    inet_sock *inet = inet_sk(sk);
    // Reports are queued just for sockets that asked for them with IPSO_RECVERR. Without that, or
    // when memory is short, the call does nothing and the caller is not told.
    if (!inet->report_errors)
        return;
    skbuff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    // No packet is at hand, so a bare header is made as a carrier for the destination. Its other
    // fields are never written and must not be read by the receiving side.
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    ip_hdr(skb)->daddr = daddr;
    ip_err_cb *cb = IP_ERR_CB(skb);
    memset(&cb->ee, 0, sizeof(cb->ee));
    cb->ee.ee_errno = (u32)err;
    cb->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    cb->ee.ee_info = info;
    cb->addr_offset = (u16)offsetof(iphdr, daddr);
    cb->port = port;
    // Pulling the whole header leaves a length of 0, so the reader gets no payload. The header's
    // bytes remain in front of the data, where the network header offset still finds the address.
    __skb_pull(skb, skb->len);
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}
EXPORT_KSYM(ip_report_local_error);

// Queues a report for an ICMP error that arrived for one of the socket's packets. On entry the
// transport header must be at the ICMP header, and payload must point into skb's data, past the
// quoted headers. The caller keeps its own skb; a clone is what gets queued.
extern "C" void ip_report_icmp_error(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload) {
    inet_sock *inet = inet_sk(sk);
    if (!inet->report_errors)
        return;
    // The clone has its own control block and data pointer but shares the bytes, so payload, a
    // pointer into the caller's buffer, can still be measured against the clone's data.
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    const u8 *icmph = skb_transport_header(skb);
    ip_err_cb *cb = IP_ERR_CB(skb);
    memset(&cb->ee, 0, sizeof(cb->ee));
    cb->ee.ee_errno = (u32)err;
    cb->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    cb->ee.ee_type = icmph[0];
    cb->ee.ee_code = icmph[1];
    cb->ee.ee_info = info;
    // The quoted packet's header follows the 8-byte ICMP header, and its destination is the
    // address the socket had sent to. With a 20-byte outer header the offset is 20 + 8 + 16 = 44.
    cb->addr_offset = (u16)(icmph + 8 + offsetof(iphdr, daddr) - skb_network_header(skb));
    cb->port = port;
    // Drops everything before the quoted payload, so that a reader receives the start of what it
    // sent. The headers stay in the buffer ahead of data for the address lookups at receive time.
    if (!pskb_pull(skb, (unsigned)(payload - skb->data))) {
        kfree_skb(skb);
        return;
    }
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}
EXPORT_KSYM(ip_report_icmp_error);

// Takes the oldest report and returns the number of payload bytes copied, which is 0 for a report
// made by ip_report_local_error. An empty queue gives -EAGAIN at once; this never waits.
extern "C" int ip_error_queue_receive(sock *sk, msghdr *msg, int len) {
    skbuff *skb = skb_dequeue(&sk->err_queue);
    if (!skb)
        return -EAGAIN;
    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    // The report has already left the queue, so a failed copy loses it and a second call returns
    // the next one.
    if (err) {
        kfree_skb(skb);
        return err;
    }
    __sock_recv_timestamp(msg, sk, skb);
    ip_err_cb *cb = IP_ERR_CB(skb);
    // The name is where the failed packet was headed, not who complained; the latter goes into the
    // offender field below. msg_name is written directly and so must be kernel memory with room
    // for a sockaddr_in.
    if (msg->msg_name) {
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        memcpy(&sin.sin_addr, skb_network_header(skb) + cb->addr_offset, 4);
        sin.sin_port = cb->port;
        memcpy(msg->msg_name, &sin, sizeof(sin));
        msg->msg_namelen = sizeof(sin);
    }
    // Zeroed first, because a locally made report has no offender and its address part goes to
    // user space as it is.
    struct {
        ip_extended_err ee;
        sockaddr_in offender;
    } errhdr = {};
    static_assert(sizeof(errhdr) == 32);
    errhdr.ee = cb->ee;
    // Here the network header is the ICMP packet's own, so its source is the router or host that
    // reported the error. A local report's header holds nothing but a destination, which is why
    // ip_cmsg_recv is not run on it.
    if (cb->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        errhdr.offender.sin_family = AF_INET;
        errhdr.offender.sin_addr = ip_hdr(skb)->saddr;
        if (inet_sk(sk)->cmsg_requests)
            ip_cmsg_recv(msg, skb);
    }
    put_cmsg(msg, 0, IPSO_RECVERR, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;

    // The socket's pending error follows the head of the queue: the next report's number, or 0
    // when none is left. The lock keeps another reader from taking and freeing next while its
    // number is read.
    spin_lock_bh(&sk->err_queue.lock);
    skbuff *next = skb_peek(&sk->err_queue);
    sk->pending_err = next ? (s32)IP_ERR_CB(next)->ee.ee_errno : 0;
    spin_unlock_bh(&sk->err_queue.lock);
    // After the unlock next is tested but not followed, since it may be gone by now. The callback
    // runs without the queue's lock and announces that more reports are waiting.
    if (next && sk->on_error)
        sk->on_error(sk);
    kfree_skb(skb);
    return copied;
}
EXPORT_KSYM(ip_error_queue_receive);

// Options.

// Options whose value is an int, or one byte when shorter.
static bool ip_option_takes_int(int optname) {
    // An option missing from this list reaches do_ip_setsockopt's switch with val 0, whatever the
    // user passed. A new integer option must therefore be added here as well as there.
    switch (optname) {
    case IPSO_TOS: case IPSO_TTL: case IPSO_HDRINCL: case IPSO_ROUTER_ALERT: case IPSO_RECVOPTS:
    case IPSO_RETOPTS: case IPSO_PKTINFO: case IPSO_MTU_DISCOVER: case IPSO_RECVERR: case IPSO_RECVTTL:
    case IPSO_RECVTOS: case IPSO_FREEBIND: case IPSO_PASSSEC: case IPSO_TRANSPARENT:
    case IPSO_RECVORIGDSTADDR: case IPSO_MULTICAST_TTL: case IPSO_MULTICAST_LOOP: case IPSO_MULTICAST_ALL:
        return true;
    }
    return false;
}

static void ip_set_request(inet_sock *inet, u16 bit, int on) {
    if (on)
        inet->cmsg_requests |= bit;
    else
        inet->cmsg_requests &= (u16)~bit;
}

// Replaces the socket's IP options. The new set is parsed before the old one is touched, so a bad
// one leaves the socket unchanged.
static int ip_set_options(sock *sk, char *optval, unsigned optlen) {
    inet_sock *inet = inet_sk(sk);
    if (optlen > IPOPT_MAX_LEN)
        return -EINVAL;
    ip_option_buf *opt = nullptr;
    int err = ip_options_set_from_user(sk->netns, &opt, (const u8 *)optval, (int)optlen);
    if (err)
        return err;
    // The new pointer is published first, then a grace period lets readers inside rcu_read_lock
    // finish with the old options, and just then are they freed. The wait sleeps, which the socket
    // lock allows.
    ip_option_buf *old = inet->ip_options_set;
    rcu_assign_pointer(inet->ip_options_set, opt);
    if (old) {
        synchronize_rcu();
        kfree(old);
    }
    return 0;
}

static int ip_set_multicast_if(sock *sk, char *optval, unsigned optlen) {
    inet_sock *inet = inet_sk(sk);
    if (sk->sock_type == SOCK_STREAM || optlen < 4)
        return -EINVAL;
    // Two forms are taken: a full request with address and index, or, for any shorter length from
    // 4 up, an address alone in the first four bytes. In the short form the index stays 0.
    mcast_if_request mreq = {};
    if (optlen >= sizeof(mreq)) {
        if (copy_from_user(&mreq, optval, sizeof(mreq)))
            return -EFAULT;
    } else if (copy_from_user(&mreq.imr_address, optval, 4)) {
        return -EFAULT;
    }
    // Neither index nor address means no preference: the earlier choice is cleared.
    if (!mreq.imr_ifindex && !mreq.imr_address) {
        inet->multicast_addr = 0;
        inet->multicast_ifindex = 0;
        return 0;
    }
    // An index takes precedence, and the address is used to find the device just when the index is
    // 0.
    net_device *dev = mreq.imr_ifindex ? dev_get_by_index(sk->netns, mreq.imr_ifindex)
                                       : ip_dev_find(sk->netns, mreq.imr_address);
    if (!dev)
        return -EADDRNOTAVAIL;
    // The socket keeps the number and not the device, so the reference from the lookup is dropped
    // as soon as the number is read.
    int ifindex = dev->ifindex;
    dev_put(dev);
    // A socket bound to one interface may not send its multicast through another.
    if (sk->bound_ifindex && ifindex != sk->bound_ifindex)
        return -EINVAL;
    inet->multicast_ifindex = ifindex;
    inet->multicast_addr = mreq.imr_address;
    return 0;
}

// Multicast memberships and source filters; the membership calls take
// rtnl_lock themselves.

static int ip_set_membership(sock *sk, int optname, char *optval, unsigned optlen) {
    if (inet_sk(sk)->is_connection_sock)
        return -EPROTO;
    if (optlen < 8)
        return -EINVAL;
    // Eight bytes hold the group and the interface address. With that short form the index is left
    // 0 by the initializer.
    mcast_if_request mreq = {};
    if (copy_from_user(&mreq, optval, optlen >= sizeof(mreq) ? sizeof(mreq) : 8))
        return -EFAULT;
    return optname == IPSO_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_sock_leave(sk, &mreq);
}

static int ip_set_source(sock *sk, int optname, char *optval, unsigned optlen) {
    if (optlen != sizeof(mcast_source_request))
        return -EINVAL;
    mcast_source_request mreqs;
    if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
        return -EFAULT;
    // The option is split into an action and a filter mode. Block and unblock add and remove a
    // source in EXCLUDE mode, where listed sources are refused; joining and leaving a source do
    // the same in INCLUDE mode, where just the listed ones are heard.
    int add = optname == IPSO_BLOCK_SOURCE || optname == IPSO_ADD_SOURCE_MEMBERSHIP;
    int omode = optname == IPSO_BLOCK_SOURCE || optname == IPSO_UNBLOCK_SOURCE ? MCAST_EXCLUDE
                                                                               : MCAST_INCLUDE;
    // A source can be added only to a group the socket has joined, so the join comes first.
    // -EADDRINUSE means it is a member already, as when a second source is added, and is no
    // failure.
    if (optname == IPSO_ADD_SOURCE_MEMBERSHIP) {
        mcast_if_request mreq = { mreqs.imr_multiaddr, mreqs.imr_interface, 0 };
        int err = ip_mc_join_group(sk, &mreq);
        if (err && err != -EADDRINUSE)
            return err;
    }
    return ip_mc_sock_source_change(add, omode, sk, &mreqs, 0);
}

// A filter record copied in: the bounds shared by both forms.
static void *ip_filter_copy_in(char *optval, unsigned optlen, unsigned least, int *err) {
    // On success the caller owns the record and must kfree it, and *err is left unwritten. The
    // lower bound guarantees that the fixed part, with its source count, was really copied.
    if (optlen < least) {
        *err = -EINVAL;
        return nullptr;
    }
    // The length comes from the user, so it is capped before it sizes an allocation.
    if (optlen > (unsigned)sysctl_optmem_max) {
        *err = -ENOBUFS;
        return nullptr;
    }
    void *rec = kmalloc(optlen, GFP_KERNEL);
    if (!rec) {
        *err = -ENOBUFS;
        return nullptr;
    }
    if (copy_from_user(rec, optval, optlen)) {
        kfree(rec);
        *err = -EFAULT;
        return nullptr;
    }
    return rec;
}

static int ip_set_msfilter(sock *sk, char *optval, unsigned optlen) {
    int err;
    auto *msf = (mcast_source_filter *)ip_filter_copy_in(optval, optlen, IP_MSFILTER_SIZE(0), &err);
    if (!msf)
        return err;
    // The count is the user's claim and is bounded before it is multiplied: at 0x3ffffffc sources,
    // 16 + 4 * count reaches 2^32 and would wrap in 32 bits. Then the size it implies must fit in
    // what was copied, or reading the list would run past the record.
    if (msf->imsf_numsrc >= 0x3ffffffcU || msf->imsf_numsrc > (u32)sysctl_igmp_max_msf)
        err = -ENOBUFS;
    else if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen)
        err = -EINVAL;
    else
        err = ip_mc_sock_filter_set(sk, msf, 0);
    kfree(msf);
    return err;
}

static int ip_set_group(sock *sk, int optname, char *optval, unsigned optlen) {
    if (optlen < sizeof(group_request))
        return -EINVAL;
    group_request greq;
    if (copy_from_user(&greq, optval, sizeof(greq)))
        return -EFAULT;
    if (greq.gr_group.ss_family != AF_INET)
        return -EINVAL;
    // This form names the interface by index, so the address field is 0.
    mcast_if_request mreq = { mcast_storage_addr(&greq.gr_group), 0, (s32)greq.gr_interface };
    return optname == IPSO_GROUP_JOIN ? ip_mc_join_group(sk, &mreq) : ip_mc_sock_leave(sk, &mreq);
}

static int ip_set_group_source(sock *sk, int optname, char *optval, unsigned optlen) {
    if (optlen != sizeof(group_source_request))
        return -EINVAL;
    // The request holds two full socket-address storages, so it is taken from the heap and not the
    // stack. Everything needed is copied out before the kfree below.
    auto *greqs = (group_source_request *)kmalloc(sizeof(group_source_request), GFP_KERNEL);
    if (!greqs)
        return -ENOBUFS;
    int err = 0;
    if (copy_from_user(greqs, optval, sizeof(*greqs)))
        err = -EFAULT;
    else if (greqs->gsr_group.ss_family != AF_INET || greqs->gsr_source.ss_family != AF_INET)
        err = -EADDRNOTAVAIL;
    if (err) {
        kfree(greqs);
        return err;
    }
    mcast_source_request mreqs = { mcast_storage_addr(&greqs->gsr_group), 0,
                                   mcast_storage_addr(&greqs->gsr_source) };
    int ifindex = (int)greqs->gsr_interface;
    kfree(greqs);
    int add = optname == IPSO_GROUP_BLOCK_SOURCE || optname == IPSO_GROUP_JOIN_SOURCE;
    int omode = optname == IPSO_GROUP_BLOCK_SOURCE || optname == IPSO_GROUP_UNBLOCK_SOURCE
                    ? MCAST_EXCLUDE
                    : MCAST_INCLUDE;
    if (optname == IPSO_GROUP_JOIN_SOURCE) {
        mcast_if_request mreq = { mreqs.imr_multiaddr, 0, ifindex };
        err = ip_mc_join_group(sk, &mreq);
        if (err && err != -EADDRINUSE)
            return err;
        // The join gets mreq by pointer. Reading the index back makes the source change use the
        // same interface if the join filled one in.
        ifindex = mreq.imr_ifindex;
    }
    return ip_mc_sock_source_change(add, omode, sk, &mreqs, ifindex);
}

static int ip_set_group_filter(sock *sk, char *optval, unsigned optlen) {
    int err;
    auto *gsf = (group_source_filter *)ip_filter_copy_in(optval, optlen, GROUP_FILTER_SIZE(0), &err);
    if (!gsf)
        return err;
    // The same order as in ip_set_msfilter, with 128-byte entries: 0x1ffffff of them take
    // 0xffffff80 bytes, and the fixed part would carry the sum past 32 bits.
    if (gsf->gf_numsrc >= 0x1ffffffU || gsf->gf_numsrc > (u32)sysctl_igmp_max_msf) {
        err = -ENOBUFS;
    } else if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen) {
        err = -EINVAL;
    } else if (gsf->gf_group.ss_family != AF_INET) {
        err = -EADDRNOTAVAIL;
    } else {
        // The user's list has a 128-byte address storage per source, while ip_mc_sock_filter_set
        // takes plain 4-byte addresses. A second record is built in that form, sized by the count
        // checked above.
        auto *msf = (mcast_source_filter *)kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL);
        if (!msf) {
            err = -ENOBUFS;
        } else {
            msf->imsf_multiaddr = mcast_storage_addr(&gsf->gf_group);
            msf->imsf_interface = 0;
            msf->imsf_fmode = gsf->gf_fmode;
            msf->imsf_numsrc = gsf->gf_numsrc;
            err = 0;
            // One source of another family rejects the whole filter; nothing is applied until
            // every entry has passed.
            for (u32 i = 0; i < gsf->gf_numsrc && !err; i++) {
                if (gsf->gf_slist[i].ss_family != AF_INET)
                    err = -EADDRNOTAVAIL;
                msf->imsf_slist[i] = mcast_storage_addr(&gsf->gf_slist[i]);
            }
            if (!err)
                err = ip_mc_sock_filter_set(sk, msf, (int)gsf->gf_interface);
            kfree(msf);
        }
    }
    kfree(gsf);
    return err;
}

// Reads an integer value once for the options that have one, then applies the option under the
// socket lock. -ENOPROTOOPT is also the signal on which ip_setsockopt turns to netfilter.
static int do_ip_setsockopt(sock *sk, int optname, char *optval, unsigned optlen) {
    inet_sock *inet = inet_sk(sk);
    int val = 0;
    if (ip_option_takes_int(optname)) {
        // A value shorter than an int is read as one unsigned byte, so -1 can be passed only in
        // the full form. With length 0 val stays 0, which is why some cases below test optlen
        // again.
        if (optlen >= sizeof(int)) {
            if (copy_from_user(&val, optval, sizeof(int)))
                return -EFAULT;
        } else if (optlen >= 1) {
            u8 b;
            if (copy_from_user(&b, optval, 1))
                return -EFAULT;
            val = b;
        }
    }
    // Options that need no socket lock.
    if (optname == IPSO_ROUTER_ALERT)
        return ip_router_alert_control(sk, val != 0, nullptr);

    int err = 0;
    // Every case must leave by break, never by return, so that the release at the end is reached.
    lock_sock(sk);
    switch (optname) {
    case IPSO_OPTIONS:
        err = ip_set_options(sk, optval, optlen);
        break;
    case IPSO_PKTINFO:
        ip_set_request(inet, IP_CMSG_PKTINFO, val);
        break;
    case IPSO_RECVTTL:
        ip_set_request(inet, IP_CMSG_TTL, val);
        break;
    case IPSO_RECVTOS:
        ip_set_request(inet, IP_CMSG_TOS, val);
        break;
    case IPSO_RECVOPTS:
        ip_set_request(inet, IP_CMSG_RECVOPTS, val);
        break;
    case IPSO_RETOPTS:
        ip_set_request(inet, IP_CMSG_RETOPTS, val);
        break;
    case IPSO_PASSSEC:
        ip_set_request(inet, IP_CMSG_PASSSEC, val);
        break;
    case IPSO_RECVORIGDSTADDR:
        ip_set_request(inet, IP_CMSG_ORIGDSTADDR, val);
        break;
    case IPSO_TOS:
        // On a stream socket the low two bits, those of congestion notification, are not the
        // user's to change. With ip_tos 0x02, a request for 0x13 becomes 0x10 and is stored as
        // 0x12.
        if (sk->sock_type == SOCK_STREAM) {
            val &= ~3;
            val |= inet->ip_tos & 3;
        }
        if (inet->ip_tos != val) {
            inet->ip_tos = (u8)val;
            sk->tx_priority = rt_tos2priority((u8)val);
            // The cached route was looked up with the old TOS, so it is dropped and a later send
            // must find one anew. The pointer is cleared before the reference is given up.
            if (dst *old = sk->route_cache) {
                sk->route_cache = nullptr;
                dst_release(old);
            }
        }
        break;
    case IPSO_TTL:
        if (optlen < 1)
            err = -EINVAL;
        else if (val != -1 && (val < 0 || val > 255))
            err = -EINVAL;
        else
            inet->unicast_ttl = (s16)val;
        break;
    case IPSO_HDRINCL:
        if (sk->sock_type != SOCK_RAW)
            err = -ENOPROTOOPT;
        else
            inet->header_included = val ? 1 : 0;
        break;
    case IPSO_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_PROBE)
            err = -EINVAL;
        else
            inet->pmtu_mode = (u8)val;
        break;
    case IPSO_RECVERR:
        inet->report_errors = val ? 1 : 0;
        // Reports already queued are discarded when the option is switched off.
        if (!val)
            skb_queue_purge(&sk->err_queue);
        break;
    case IPSO_MULTICAST_TTL:
        if (sk->sock_type == SOCK_STREAM || optlen < 1)
            err = -EINVAL;
        else if (val == -1)
            inet->multicast_ttl = 1;
        else if (val < 0 || val > 255)
            err = -EINVAL;
        else
            inet->multicast_ttl = (u8)val;
        break;
    case IPSO_MULTICAST_LOOP:
        if (optlen < 1)
            err = -EINVAL;
        else
            inet->multicast_loop = val ? 1 : 0;
        break;
    case IPSO_MULTICAST_IF:
        err = ip_set_multicast_if(sk, optval, optlen);
        break;
    case IPSO_MULTICAST_ALL:
        // Stricter than the flags around it: anything but 0 or 1 is refused, not folded to 1.
        if (optlen < 1 || (val != 0 && val != 1))
            err = -EINVAL;
        else
            inet->multicast_all = (u8)val;
        break;
    case IPSO_FREEBIND:
        if (optlen < 1)
            err = -EINVAL;
        else
            inet->free_bind = val ? 1 : 0;
        break;
    case IPSO_IPSEC_POLICY:
    case IPSO_XFRM_POLICY:
        // The privilege is tested before the policy data is looked at.
        err = capable(CAP_NET_ADMIN) ? xfrm_user_policy(sk, optname, (u8 *)optval, (int)optlen) : -EPERM;
        break;
    case IPSO_ADD_MEMBERSHIP:
    case IPSO_DROP_MEMBERSHIP:
        err = ip_set_membership(sk, optname, optval, optlen);
        break;
    case IPSO_UNBLOCK_SOURCE:
    case IPSO_BLOCK_SOURCE:
    case IPSO_ADD_SOURCE_MEMBERSHIP:
    case IPSO_DROP_SOURCE_MEMBERSHIP:
        err = ip_set_source(sk, optname, optval, optlen);
        break;
    case IPSO_MSFILTER:
        err = ip_set_msfilter(sk, optval, optlen);
        break;
    case IPSO_GROUP_JOIN:
    case IPSO_GROUP_LEAVE:
        err = ip_set_group(sk, optname, optval, optlen);
        break;
    case IPSO_GROUP_BLOCK_SOURCE:
    case IPSO_GROUP_UNBLOCK_SOURCE:
    case IPSO_GROUP_JOIN_SOURCE:
    case IPSO_GROUP_LEAVE_SOURCE:
        err = ip_set_group_source(sk, optname, optval, optlen);
        break;
    case IPSO_GROUP_FILTER:
        err = ip_set_group_filter(sk, optval, optlen);
        break;
    case IPSO_TRANSPARENT:
        if (!capable(CAP_NET_ADMIN))
            err = -EPERM;
        else if (optlen < 1)
            err = -EINVAL;
        else
            inet->transparent_mode = val ? 1 : 0;
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return err;
}

extern "C" int ip_setsockopt(sock *sk, int level, int optname, char *optval, unsigned optlen) {
    if (level != 0)
        return -ENOPROTOOPT;
    int err = do_ip_setsockopt(sk, optname, optval, optlen);
    // Numbers the IP layer does not know may be packet filtering's.
    if (err == -ENOPROTOOPT)
        err = nf_setsockopt(sk, AF_INET, optname, optval, optlen);
    return err;
}
EXPORT_KSYM(ip_setsockopt);

// Builds control messages out of the socket's settings, not from a received packet, for the kinds
// the socket has requested. *used is set just on success.
static int ip_get_pktoptions(sock *sk, char *optval, int len, int *used) {
    inet_sock *inet = inet_sk(sk);
    if (sk->sock_type != SOCK_STREAM)
        return -ENOPROTOOPT;
    // Room for exactly the two messages below, 32 + 24 = 56 bytes with 8-byte alignment. Another
    // kind of message needs its space added here.
    u8 buf[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
    u32 n = 0;
    if (inet->cmsg_requests & IP_CMSG_PKTINFO) {
        cmsghdr *c = (cmsghdr *)(buf + n);
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        c->cmsg_level = 0;
        c->cmsg_type = IPSO_PKTINFO;
        in_pktinfo info = { inet->multicast_ifindex, inet->bound_addr, inet->bound_addr };
        memcpy(c + 1, &info, sizeof(info));
        n += CMSG_SPACE(sizeof(in_pktinfo));
    }
    if (inet->cmsg_requests & IP_CMSG_TTL) {
        cmsghdr *c = (cmsghdr *)(buf + n);
        c->cmsg_len = CMSG_LEN(sizeof(int));
        c->cmsg_level = 0;
        c->cmsg_type = IPSO_TTL;
        int ttl = inet->multicast_ttl;
        memcpy(c + 1, &ttl, sizeof(ttl));
        n += CMSG_SPACE(sizeof(int));
    }
    // A short user buffer gets the front part without an error: with 56 bytes built and len 40,
    // the second message arrives cut.
    if ((int)n > len)
        n = (u32)len;
    if (copy_to_user(optval, buf, n))
        return -EFAULT;
    *used = (int)n;
    return 0;
}

static int do_ip_getsockopt(sock *sk, int optname, char *optval, int *optlen) {
    inet_sock *inet = inet_sk(sk);
    int len;
    // optlen is read for the room the user has and later written with the length returned. A
    // negative length is refused here, so the comparisons below can treat len as a size.
    if (copy_from_user(&len, optlen, sizeof(int)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    if (optname == IPSO_PKTOPTIONS) {
        int used = 0;
        int err = ip_get_pktoptions(sk, optval, len, &used);
        if (!err && copy_to_user(optlen, &used, sizeof(int)))
            err = -EFAULT;
        return err;
    }

    int val;
    // Cases that break leave the release and the copying out to the code after the switch. Those
    // that return must release the lock themselves.
    lock_sock(sk);
    switch (optname) {
    case IPSO_OPTIONS: {
        // The options are copied to the stack so that both the read section and the socket lock
        // end before user memory is touched, which may sleep. ip_options_restore then rewrites
        // this private copy and not the socket's own.
        ip_option_buf opt = {};
        rcu_read_lock();
        if (ip_option_buf *o = rcu_dereference(inet->ip_options_set))
            memcpy(&opt, o, sizeof(ip_option_state) + o->opt.opt_len);
        rcu_read_unlock();
        release_sock(sk);
        // No options set, or an empty set, is reported as length 0 with optval left alone.
        if (opt.opt.opt_len == 0) {
            len = 0;
            return copy_to_user(optlen, &len, sizeof(int)) ? -EFAULT : 0;
        }
        ip_options_restore(&opt.opt);
        len = len < opt.opt.opt_len ? len : opt.opt.opt_len;
        if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, opt.opt.bytes, (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    case IPSO_PKTINFO:
        val = !!(inet->cmsg_requests & IP_CMSG_PKTINFO);
        break;
    case IPSO_RECVTTL:
        val = !!(inet->cmsg_requests & IP_CMSG_TTL);
        break;
    case IPSO_RECVTOS:
        val = !!(inet->cmsg_requests & IP_CMSG_TOS);
        break;
    case IPSO_RECVOPTS:
        val = !!(inet->cmsg_requests & IP_CMSG_RECVOPTS);
        break;
    case IPSO_RETOPTS:
        val = !!(inet->cmsg_requests & IP_CMSG_RETOPTS);
        break;
    case IPSO_PASSSEC:
        val = !!(inet->cmsg_requests & IP_CMSG_PASSSEC);
        break;
    case IPSO_RECVORIGDSTADDR:
        val = !!(inet->cmsg_requests & IP_CMSG_ORIGDSTADDR);
        break;
    case IPSO_TOS:
        val = inet->ip_tos;
        break;
    case IPSO_TTL:
        // A negative value means none was set, so the system's default is shown in its place.
        val = inet->unicast_ttl < 0 ? sysctl_ip_default_ttl : inet->unicast_ttl;
        break;
    case IPSO_HDRINCL:
        val = inet->header_included;
        break;
    case IPSO_MTU_DISCOVER:
        val = inet->pmtu_mode;
        break;
    case IPSO_MTU: {
        dst *d = sk->route_cache;
        // The path MTU is known only through a cached route that is still valid; without one the
        // socket counts as not connected.
        if (!d || d->retired) {
            release_sock(sk);
            return -ENOTCONN;
        }
        val = (int)dst_metric(d, DST_METRIC_MTU);
        break;
    }
    case IPSO_RECVERR:
        val = inet->report_errors;
        break;
    case IPSO_MULTICAST_TTL:
        val = inet->multicast_ttl;
        break;
    case IPSO_MULTICAST_LOOP:
        val = inet->multicast_loop;
        break;
    case IPSO_MULTICAST_IF: {
        __be32 addr = inet->multicast_addr;
        release_sock(sk);
        len = len < 4 ? len : 4;
        if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, &addr, (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    case IPSO_FREEBIND:
        val = inet->free_bind;
        break;
    case IPSO_TRANSPARENT:
        val = inet->transparent_mode;
        break;
    case IPSO_MULTICAST_ALL:
        val = inet->multicast_all;
        break;
    case IPSO_MSFILTER: {
        mcast_source_filter msf;
        int err = -EINVAL;
        // Just the fixed part is read into msf, to say which group is meant. The source list goes
        // directly to the user's buffer, which is why optval and optlen are handed on.
        if (len >= (int)IP_MSFILTER_SIZE(0)) {
            err = -EFAULT;
            if (!copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
                err = ip_mc_sock_filter_read(sk, &msf, (mcast_source_filter *)optval, optlen);
        }
        release_sock(sk);
        return err;
    }
    case IPSO_GROUP_FILTER: {
        group_source_filter gsf;
        int err = -EINVAL;
        if (len >= (int)GROUP_FILTER_SIZE(0)) {
            err = -EFAULT;
            if (!copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
                err = ip_mc_group_filter_read(sk, &gsf, (group_source_filter *)optval, optlen);
        }
        release_sock(sk);
        return err;
    }
    default:
        release_sock(sk);
        return -ENOPROTOOPT;
    }
    release_sock(sk);

    // A caller with less than an int of room gets a single byte if the value fits: len 2 and value
    // 64 give one byte and a returned length of 1. A value such as 300 falls through and is cut to
    // the first len bytes of the int.
    if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
        u8 b = (u8)val;
        len = 1;
        if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, &b, 1))
            return -EFAULT;
        return 0;
    }
    len = len < (int)sizeof(int) ? len : (int)sizeof(int);
    if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

extern "C" int ip_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen) {
    if (level != 0)
        return -EOPNOTSUPP;
    int err = do_ip_getsockopt(sk, optname, optval, optlen);
    // Netfilter is asked about numbers not handled here, after the socket lock is released.
    // IPSO_PKTOPTIONS is handled, and its -ENOPROTOOPT for a socket that is not a stream is final.
    if (err == -ENOPROTOOPT && optname != IPSO_PKTOPTIONS)
        err = nf_getsockopt(sk, AF_INET, optname, optval, optlen);
    return err;
}
EXPORT_KSYM(ip_getsockopt);
