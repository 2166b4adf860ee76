// Packet sockets: whole link-layer frames sent and received on network
// devices, raw (with the link-layer header), datagram (the device builds
// and strips it) and the older type named by device names; filters,
// memberships, statistics, the auxiliary record and /proc/net/packet.
#include <net/arp.h>
#include <net/filter.h>
#include <net/inetdevice.h>
#include <net/iovec.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/etherdevice.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/socket.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/if_packet.h>
#include <xumel/init.h>
#include <xumel/notifier.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/rcupdate.h>
#include <xumel/seq_file.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

static_assert(sizeof(sockaddr_ll) == 20);
static_assert(sizeof(sockaddr_pkt) == 18);
static_assert(sizeof(packet_mreq) == 40);
static_assert(sizeof(packet_auxdata) == 20);
static_assert(sizeof(packet_stats) == 8);

// The queue ioctls and the stamp of the last frame read.
#define PACKET_SIOCOUTQ 0x40047473
#define PACKET_SIOCINQ 0x4004667f
#define PACKET_SIOCGSTAMP 0x8906
#define PACKET_SIOCGSTAMPNS 0x8907

struct packet_membership {
    packet_membership *next;
    int ifindex;
    int count;
    u16 type;
    u16 alen;
    u8 addr[PACKET_MR_ADDR_MAX];
};

struct packet_socket {
    sock sk;
    packet_stats stats;
    packet_handler hook;
    spinlock_t bind_lock;
    u8 running : 1;
    u8 auxdata : 1;
    u8 origdev : 1;
    int ifindex;
    __be16 num;
    packet_membership *mclist;
    list_head list_link; // on the namespace's list
};

static packet_socket *pkt_sk(sock *sk) { return (packet_socket *)sk; }

// What a received frame carries in its control block.
struct packet_skb_cb {
    u32 origlen;
    union {
        sockaddr_pkt pkt;
        sockaddr_ll ll;
        u8 room[44]; // a link address up to MAX_ADDR_LEN bytes
    } sa;
};
static_assert(sizeof(packet_skb_cb) <= sizeof(((skbuff *)nullptr)->control_block));
static packet_skb_cb *packet_cb(skbuff *skb) { return (packet_skb_cb *)skb->control_block; }

struct packet_net {
    list_head sklist;
    rwlock_t sklist_lock;
};
static int packet_net_id;
static packet_net *packet_net_of(net_namespace *net) {
    return (packet_net *)netns_generic_slot(net, packet_net_id);
}

static proto packet_proto = {
    .record_size = sizeof(packet_socket),
    .name = "PACKET",
};

extern const proto_socket_ops packet_ops;
extern const proto_socket_ops packet_legacy_ops;

// Registers the hook; the caller holds bind_lock.
static void packet_hook_start(packet_socket *po) {
    dev_add_pack(&po->hook);
    sock_hold(&po->sk);
    po->running = 1;
}

// Receive.

static int packet_receive_hook(skbuff *skb, net_device *dev, packet_handler *pt,
                               net_device *orig_dev) {
    sock *sk = (sock *)pt->owner_tag;
    packet_socket *po = pkt_sk(sk);
    u8 *skb_head = skb->data;
    u32 skb_len = skb->len;
    u32 snaplen;
    unsigned res;
    sk_filter_prog *filter;
    packet_skb_cb *cb;
    sockaddr_ll *sll;
    if (skb->rx_class == PACKET_TYPE_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
        goto drop;
    skb->dev = dev;
    if (dev->link_hdr_ops) {
        if (sk->sock_type != SOCK_DGRAM) {
            // The link-layer header lies in the buffer before the data:
            // pushed back in line, through the checked push otherwise.
            u8 *mac = skb_mac_header(skb);
            if (likely(mac >= skb->head && mac <= skb->data))
                __skb_push(skb, (unsigned)(skb->data - mac));
            else if (mac)
                skb_push(skb, (unsigned)(skb->data - mac));
        }
        else if (skb->rx_class == PACKET_OUTGOING)
            skb_pull(skb, (unsigned)skb_network_offset(skb));
    }
    snaplen = skb->len;
    rcu_read_lock_bh();
    filter = rcu_dereference(sk->filter);
    res = filter ? sk_run_filter(skb, filter->insns, (int)filter->insn_count) : snaplen;
    rcu_read_unlock_bh();
    if (!res)
        goto drop_n_restore;
    if (snaplen > res)
        snaplen = res;
    if ((u32)atomic_read(&sk->rmem_charged) + skb->mem_charge >= (u32)sk->rcvbuf_limit)
        goto drop_n_acct;
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            goto drop_n_acct;
        if (skb_head != skb->data) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
        kfree_skb(skb);
        skb = nskb;
    }
    cb = packet_cb(skb);
    sll = &cb->sa.ll;
    sll->sll_family = AF_PACKET;
    sll->sll_hatype = dev->type;
    sll->sll_protocol = skb->protocol;
    sll->sll_pkttype = skb->rx_class;
    sll->sll_ifindex = (po->origdev ? orig_dev : dev)->ifindex;
    sll->sll_halen = 0;
    if (const link_header_ops *ops = dev->link_hdr_ops) {
        // Ethernet's parse in line: the source address behind the header.
        if (likely(ops->parse == eth_header_parse)) {
            __builtin_memcpy(sll->sll_addr, ((const ethhdr *)skb->link_header)->h_source,
                             ETH_ALEN);
            sll->sll_halen = ETH_ALEN;
        } else if (ops->parse) {
            sll->sll_halen = (u8)ops->parse(skb, sll->sll_addr);
        }
    }
    cb->origlen = skb->len;
    if (pskb_trim(skb, snaplen))
        goto drop_n_acct;
    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    if (skb->route) {
        dst_release(skb->route);
        skb->route = nullptr;
    }
    // Most frames hold none of the namespace's state: tested in line.
    if (unlikely(((unsigned long)skb->security_path | (unsigned long)skb->conntrack_ref |
                  (unsigned long)skb->reasm_buffer) != 0))
        skb_drop_namespace_state(skb);
    spin_lock(&sk->rx_queue.lock);
    po->stats.tp_packets++;
    skb->pkt_mark = (u32)atomic_read(&sk->drops);
    __skb_queue_tail(&sk->rx_queue, skb);
    spin_unlock(&sk->rx_queue.lock);
    sk_data_ready_checked(sk, (int)skb->len);
    return 0;
drop_n_acct:
    spin_lock(&sk->rx_queue.lock);
    po->stats.tp_drops = (u32)atomic_inc_return(&sk->drops);
    spin_unlock(&sk->rx_queue.lock);
drop_n_restore:
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
drop:
    consume_skb(skb);
    return 0;
}

static int packet_legacy_receive_hook(skbuff *skb, net_device *dev, packet_handler *pt,
                                      net_device *orig_dev) {
    sock *sk = (sock *)pt->owner_tag;
    if (skb->rx_class == PACKET_TYPE_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
        goto out;
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        skb = nskb;
        if (!skb)
            return 0;
    }
    if (skb->route) {
        dst_release(skb->route);
        skb->route = nullptr;
    }
    skb_drop_namespace_state(skb);
    if (skb_mac_header(skb))
        skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
    {
        sockaddr_pkt *spkt = &packet_cb(skb)->sa.pkt;
        spkt->spkt_family = dev->type;
        memset(spkt->spkt_device, 0, sizeof(spkt->spkt_device));
        strncpy((char *)spkt->spkt_device, dev->name, sizeof(spkt->spkt_device) - 1);
        spkt->spkt_protocol = skb->protocol;
    }
    if (sock_queue_rcv_skb(sk, skb) == 0)
        return 0;
out:
    kfree_skb(skb);
    return 0;
}

// Binding.

extern "C" int packet_attach(sock *sk, net_device *dev, __be16 protocol) {
    packet_socket *po = pkt_sk(sk);
    lock_sock(sk);
    spin_lock(&po->bind_lock);
    if (po->running) {
        __sock_put(sk);
        po->running = 0;
        po->num = 0;
        spin_unlock(&po->bind_lock);
        dev_remove_pack(&po->hook);
        spin_lock(&po->bind_lock);
    }
    po->num = protocol;
    po->hook.type = protocol;
    po->hook.bound_dev = dev;
    po->ifindex = dev ? dev->ifindex : 0;
    if (protocol) {
        if (!dev || (dev->flags & IFF_UP)) {
            packet_hook_start(po);
        } else {
            sk->pending_err = ENETDOWN;
            if (!sock_flag(sk, SOCK_DEAD))
                sk->on_error(sk);
        }
    }
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return 0;
}

static int packet_sock_bind(socket *sock, sockaddr *uaddr, int len) {
    sockaddr_ll *sll = (sockaddr_ll *)uaddr;
    struct sock *sk = sock->sk;
    if (len < (int)sizeof(sockaddr_ll) || sll->sll_family != AF_PACKET)
        return -EINVAL;
    net_device *dev = nullptr;
    if (sll->sll_ifindex) {
        dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
        if (!dev)
            return -ENODEV;
    }
    int err = packet_attach(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
    if (dev)
        dev_put(dev);
    return err;
}

static int packet_legacy_bind(socket *sock, sockaddr *uaddr, int len) {
    struct sock *sk = sock->sk;
    if (len != (int)sizeof(sockaddr))
        return -EINVAL;
    char name[15];
    memcpy(name, uaddr->sa_data, 14);
    name[14] = 0;
    net_device *dev = dev_get_by_name(sock_net(sk), name);
    if (!dev)
        return -ENODEV;
    int err = packet_attach(sk, dev, pkt_sk(sk)->num);
    dev_put(dev);
    return err;
}

static int packet_sock_getname(socket *sock, sockaddr *uaddr, int *len, int peer) {
    if (peer)
        return -EOPNOTSUPP;
    struct sock *sk = sock->sk;
    packet_socket *po = pkt_sk(sk);
    sockaddr_ll *sll = (sockaddr_ll *)uaddr;
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = po->ifindex;
    sll->sll_protocol = po->num;
    sll->sll_pkttype = 0;
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(sock_net(sk), po->ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        memcpy(sll->sll_addr, dev->hw_addr, dev->addr_len);
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    *len = (int)offsetof(sockaddr_ll, sll_addr) + sll->sll_halen;
    return 0;
}

static int packet_legacy_getname(socket *sock, sockaddr *uaddr, int *len, int peer) {
    if (peer)
        return -EOPNOTSUPP;
    struct sock *sk = sock->sk;
    uaddr->sa_family = AF_PACKET;
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(sock_net(sk), pkt_sk(sk)->ifindex);
    if (dev)
        strncpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
    rcu_read_unlock();
    *len = (int)sizeof(sockaddr);
    return 0;
}

// Sending.

// Whether a frame of len bytes, hdr of them the link-layer header the
// user gives, may go out on dev.
static int packet_send_check(const net_device *dev, size_t len, unsigned hdr) {
    if (!(dev->flags & IFF_UP))
        return -ENETDOWN;
    if (len > dev->mtu + hdr)
        return -EMSGSIZE;
    // A frame shorter than its link-layer header is no frame at all.
    if (hdr && dev->link_hdr_ops && len < hdr)
        return -EINVAL;
    return 0;
}

// The send's device reference dropped without the counter's barriers: one
// processor, and the drop never frees the device; the compiler barrier keeps
// every access to it before the drop.
static __always_inline void packet_dev_put(net_device *dev) {
    barrier();
    __atomic_fetch_sub(&dev->ref_count.counter, 1, __ATOMIC_RELAXED);
}

// Copies the user's bytes behind what the buffer holds and transmits;
// the buffer and the device reference are gone either way.
static __always_inline int packet_copy_xmit(sock *sk, skbuff *skb, net_device *dev, __be16 proto,
                                            msghdr *msg, size_t len) {
    int err = memcpy_fromiovec_inline(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len);
    if (err) {
        kfree_skb(skb);
    } else {
        skb->protocol = proto;
        skb->dev = dev;
        skb->queue_priority = sk->tx_priority;
        err = dev_queue_xmit(skb);
        err = err > 0 && err != NET_XMIT_CN ? -ENOBUFS : 0;
    }
    packet_dev_put(dev);
    return err ? err : (int)len;
}

static int packet_sock_send(kiocb *iocb, socket *sock, msghdr *msg, size_t len) {
    struct sock *sk = sock->sk;
    packet_socket *po = pkt_sk(sk);
    sockaddr_ll *saddr = (sockaddr_ll *)msg->msg_name;
    int ifindex;
    __be16 proto;
    const u8 *addr = nullptr;
    if (!saddr) {
        ifindex = po->ifindex;
        proto = po->num;
    } else {
        if (msg->msg_namelen < (int)sizeof(sockaddr_ll) ||
            msg->msg_namelen < (int)offsetof(sockaddr_ll, sll_addr) + saddr->sll_halen)
            return -EINVAL;
        ifindex = saddr->sll_ifindex;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
    }
    net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
    if (!dev)
        return -ENXIO;
    bool raw = sock->type == SOCK_RAW;
    unsigned hdr = raw ? dev->hard_hdr_len : 0;
    int err = packet_send_check(dev, len, hdr);
    skbuff *skb = nullptr;
    if (err)
        goto out;
    {
        // The callee's error word is its own, so that err stays out of
        // memory on the usual path.
        int alloc_err;
        skb = sock_alloc_send_skb_inline(sk, len + netdev_allocated_space(dev),
                                         msg->msg_flags & MSG_DONTWAIT, &alloc_err);
        if (!skb) {
            err = alloc_err;
            goto out;
        }
    }
    skb_reserve(skb, (int)netdev_reserved_space(dev));
    skb_reset_mac_header(skb);
    if (raw) {
        skb->l3_header = skb->data + hdr;
    } else {
        skb_reset_network_header(skb);
        if (dev->link_hdr_ops &&
            dev->link_hdr_ops->create(skb, dev, ntohs(proto), addr, nullptr, (unsigned)len) < 0) {
            kfree_skb(skb);
            err = -EINVAL;
            goto out;
        }
        skb_reset_mac_header(skb);
    }
    return packet_copy_xmit(sk, skb, dev, proto, msg, len);
out:
    dev_put(dev);
    return err;
}

static int packet_legacy_send(kiocb *iocb, socket *sock, msghdr *msg, size_t len) {
    struct sock *sk = sock->sk;
    sockaddr_pkt *saddr = (sockaddr_pkt *)msg->msg_name;
    if (!saddr)
        return -ENOTCONN;
    if (msg->msg_namelen < (int)sizeof(sockaddr))
        return -EINVAL;
    __be16 proto = msg->msg_namelen == (int)sizeof(sockaddr_pkt) ? saddr->spkt_protocol : 0;
    saddr->spkt_device[13] = 0;
    net_device *dev = dev_get_by_name(sock_net(sk), (const char *)saddr->spkt_device);
    if (!dev)
        return -ENODEV;
    int err = packet_send_check(dev, len, dev->hard_hdr_len);
    skbuff *skb = nullptr;
    if (err)
        goto out;
    err = -ENOBUFS;
    skb = sock_wmalloc(sk, len + netdev_allocated_space(dev), 0, GFP_KERNEL);
    if (!skb)
        goto out;
    skb_reserve(skb, (int)netdev_reserved_space(dev));
    skb_reset_network_header(skb);
    if (dev->link_hdr_ops) {
        skb->data -= dev->hard_hdr_len;
        skb->tail -= dev->hard_hdr_len;
    }
    skb_reset_mac_header(skb);
    return packet_copy_xmit(sk, skb, dev, proto, msg, len);
out:
    dev_put(dev);
    return err;
}

static int packet_sock_receive(kiocb *iocb, socket *sock, msghdr *msg, size_t len, int flags) {
    struct sock *sk = sock->sk;
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC))
        return -EINVAL;
    int recv_err, peeked;
    // The datagram receive's first look in line; the pending error, the
    // waits and their looks are its own. The receive's error word is its
    // own, so that err stays out of memory.
    skbuff *skb = likely(!sk->pending_err) ? skb_try_recv_datagram(sk, (unsigned)flags, &peeked)
                                           : nullptr;
    if (!skb) {
        skb = __skb_recv_datagram(sk, (unsigned)flags, &peeked, &recv_err);
        if (!skb)
            return recv_err;
    }
    int err;
    packet_skb_cb *cb = packet_cb(skb);
    int namelen = sock->type == SOCK_PACKET
                      ? (int)sizeof(sockaddr_pkt)
                      : (int)offsetof(sockaddr_ll, sll_addr) + cb->sa.ll.sll_halen;
    size_t copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = likely(!skb_is_nonlinear(skb))
              ? (memcpy_toiovec_inline(msg->msg_iov, skb->data, (int)copied) ? -EFAULT : 0)
              : skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (err)
        goto out_free;
    sock_recv_ts_and_drops_fast(msg, sk, skb);
    if (msg->msg_name) {
        // An Ethernet address's record, the usual one, in line.
        if (likely(namelen == (int)offsetof(sockaddr_ll, sll_addr) + ETH_ALEN))
            __builtin_memcpy(msg->msg_name, &cb->sa, offsetof(sockaddr_ll, sll_addr) + ETH_ALEN);
        else
            memcpy(msg->msg_name, &cb->sa, (size_t)namelen);
        msg->msg_namelen = namelen;
    }
    if (pkt_sk(sk)->auxdata) {
        packet_auxdata aux;
        aux.tp_status = TP_STATUS_USER;
        if (skb->ip_summed == csum_offload)
            aux.tp_status |= TP_STATUS_CSUMNOTREADY;
        aux.tp_len = cb->origlen;
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        aux.tp_net = (u16)skb_network_offset(skb);
        aux.tp_vlan_tci = skb->vlan_tag & ~0x1000;
        aux.tp_padding = 0;
        put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
    }
    err = (int)((flags & MSG_TRUNC) ? skb->len : copied);
out_free:
    // The family charges no pages: no reclaim to test.
    consume_skb(skb);
    return err;
}

// Memberships.

extern "C" int packet_membership_apply(net_device *dev, packet_membership *i, int what) {
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        return what > 0 ? dev_mc_add(dev, i->addr, i->alen, 0)
                        : dev_mc_delete(dev, i->addr, i->alen, 0);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, what);
    case PACKET_MR_UNICAST:
        return what > 0 ? dev_unicast_add(dev, i->addr) : dev_unicast_delete(dev, i->addr);
    }
    return 0;
}

static bool packet_membership_same(const packet_membership *ml, const packet_mreq *mreq) {
    return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type &&
           ml->alen == mreq->mr_alen && !memcmp(ml->addr, mreq->mr_address, ml->alen);
}

static int packet_membership_add(sock *sk, const packet_mreq *mreq) {
    packet_socket *po = pkt_sk(sk);
    rtnl_lock();
    int err = -ENODEV;
    net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    packet_membership *i;
    if (!dev)
        goto done;
    err = -EINVAL;
    if (mreq->mr_alen > dev->addr_len)
        goto done;
    err = -ENOBUFS;
    i = (packet_membership *)kmalloc(sizeof(*i), GFP_KERNEL);
    if (!i)
        goto done;
    err = 0;
    for (packet_membership *ml = po->mclist; ml; ml = ml->next) {
        if (packet_membership_same(ml, mreq)) {
            ml->count++;
            kfree(i);
            goto done;
        }
    }
    i->type = mreq->mr_type;
    i->ifindex = mreq->mr_ifindex;
    i->alen = mreq->mr_alen;
    memcpy(i->addr, mreq->mr_address, i->alen);
    i->count = 1;
    i->next = po->mclist;
    po->mclist = i;
    err = packet_membership_apply(dev, i, +1);
    if (err) {
        po->mclist = i->next;
        kfree(i);
    }
done:
    rtnl_unlock();
    return err;
}

static int packet_membership_drop(sock *sk, const packet_mreq *mreq) {
    rtnl_lock();
    for (packet_membership **mlp = &pkt_sk(sk)->mclist; *mlp; mlp = &(*mlp)->next) {
        packet_membership *ml = *mlp;
        if (!packet_membership_same(ml, mreq))
            continue;
        if (--ml->count == 0) {
            *mlp = ml->next;
            net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
            if (dev)
                packet_membership_apply(dev, ml, -1);
            kfree(ml);
        }
        rtnl_unlock();
        return 0;
    }
    rtnl_unlock();
    return -EADDRNOTAVAIL;
}

static void packet_membership_flush(sock *sk) {
    packet_socket *po = pkt_sk(sk);
    if (!po->mclist)
        return;
    rtnl_lock();
    while (packet_membership *ml = po->mclist) {
        po->mclist = ml->next;
        net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
        if (dev)
            packet_membership_apply(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

// Options.

static int packet_set_option(socket *sock, int level, int optname, char *optval,
                             unsigned optlen) {
    struct sock *sk = sock->sk;
    packet_socket *po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        packet_mreq mreq;
        if (optlen < 16)
            return -EINVAL;
        unsigned len = optlen < sizeof(mreq) ? optlen : (unsigned)sizeof(mreq);
        memset(&mreq, 0, sizeof(mreq));
        if (copy_from_user(&mreq, optval, len))
            return -EFAULT;
        if (len < offsetof(packet_mreq, mr_address) + mreq.mr_alen)
            return -EINVAL;
        return optname == PACKET_ADD_MEMBERSHIP ? packet_membership_add(sk, &mreq)
                                                : packet_membership_drop(sk, &mreq);
    }
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV: {
        int val;
        if (optlen < sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        if (optname == PACKET_AUXDATA)
            po->auxdata = !!val;
        else
            po->origdev = !!val;
        return 0;
    }
    }
    return -ENOPROTOOPT;
}

static int packet_get_option(socket *sock, int level, int optname, char *optval, int *optlen) {
    struct sock *sk = sock->sk;
    packet_socket *po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    packet_stats st;
    int val;
    void *data;
    switch (optname) {
    case PACKET_STATISTICS:
        if (len > (int)sizeof(st))
            len = (int)sizeof(st);
        spin_lock_bh(&sk->rx_queue.lock);
        st = po->stats;
        memset(&po->stats, 0, sizeof(po->stats));
        spin_unlock_bh(&sk->rx_queue.lock);
        st.tp_packets += st.tp_drops;
        data = &st;
        break;
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV:
        if (len > (int)sizeof(val))
            len = (int)sizeof(val);
        val = optname == PACKET_AUXDATA ? po->auxdata : po->origdev;
        data = &val;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user(len, optlen) || copy_to_user(optval, data, (unsigned)len))
        return -EFAULT;
    return 0;
}

// ioctls.

static int packet_sock_ioctl(socket *sock, unsigned cmd, unsigned long arg) {
    struct sock *sk = sock->sk;
    void *argp = (void *)arg;
    switch (cmd) {
    case PACKET_SIOCOUTQ:
        return put_user(atomic_read(&sk->wmem_charged) - 1, (int *)argp) ? -EFAULT : 0;
    case PACKET_SIOCINQ: {
        int amount = 0;
        spin_lock_bh(&sk->rx_queue.lock);
        skbuff *skb = skb_peek(&sk->rx_queue);
        if (skb)
            amount = (int)skb->len;
        spin_unlock_bh(&sk->rx_queue.lock);
        return put_user(amount, (int *)argp) ? -EFAULT : 0;
    }
    case PACKET_SIOCGSTAMP:
        return sock_get_timestamp(sk, argp);
    case PACKET_SIOCGSTAMPNS:
        return sock_get_timestampns(sk, argp);
    // The IPv4 interface and route commands, for any namespace.
    case 0x890B: // route add
    case 0x890C: // route delete
        return fib_route_ioctl(sock_net(sk), cmd, argp);
    case 0x8914: // interface flags set
    case 0x8915: case 0x8916: // interface address get, set
    case 0x8917: case 0x8918: // destination
    case 0x8919: case 0x891A: // broadcast
    case 0x891B: case 0x891C: // netmask
        return devinet_ioctl_handler(sock_net(sk), cmd, argp);
    case 0x8953: case 0x8954: case 0x8955: // ARP delete, get, set
        return arp_table_ioctl(sock_net(sk), cmd, argp);
    }
    return -ENOIOCTLCMD;
}

// Release.

static void packet_sock_final(sock *sk) {
    skb_queue_purge(&sk->rx_queue);
    WARN_ON(atomic_read(&sk->rmem_charged));
    WARN_ON(atomic_read(&sk->wmem_charged) > 1);
    if (!sock_flag(sk, SOCK_DEAD))
        printk(KERN_ERR "Attempt to release alive packet socket: %p\n", sk);
}

static int packet_sock_release(socket *sock) {
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    packet_socket *po = pkt_sk(sk);
    net_namespace *net = sock_net(sk);
    packet_net *pn = packet_net_of(net);
    {
        bh_write_guard g(&pn->sklist_lock);
        list_del_init(&po->list_link);
        sock_prot_inuse_add(net, &packet_proto, -1);
    }
    {
        spin_guard g(&po->bind_lock);
        if (po->running) {
            po->running = 0;
            po->num = 0;
            __sock_put(sk);
            g.unlock();
            dev_remove_pack(&po->hook);
        }
    }

    packet_membership_flush(sk);
    {
        bh_write_guard g(&sk->sk_callback_lock);
        sk->file_socket = nullptr;
        sock_set_flag(sk, SOCK_DEAD);
        sk->waitq = nullptr;
    }
    sock->sk = nullptr;
    skb_queue_purge(&sk->rx_queue);
    sock_put(sk);
    return 0;
}

// Creation.

static int packet_sock_create(net_namespace *net, socket *sock, int protocol) {
    if (!capable(CAP_NET_RAW))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    struct sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto);
    if (!sk)
        return -ENOBUFS;
    sock->ops = sock->type == SOCK_PACKET ? &packet_legacy_ops : &packet_ops;
    sock_init_data(sock, sk);
    packet_socket *po = pkt_sk(sk);
    sk->addr_family = AF_PACKET;
    sk->on_free = packet_sock_final;
    po->num = (__be16)protocol;
    po->ifindex = 0;
    po->mclist = nullptr;
    po->stats = {};
    po->running = po->auxdata = po->origdev = 0;
    __spin_lock_init(&po->bind_lock, "&(&po->bind_lock)->rlock");
    po->hook = {};
    po->hook.rx_fn = sock->type == SOCK_PACKET ? packet_legacy_receive_hook : packet_receive_hook;
    po->hook.owner_tag = sk;
    if (protocol) {
        po->hook.type = (__be16)protocol;
        spin_guard g(&po->bind_lock);
        packet_hook_start(po);
    }
    packet_net *pn = packet_net_of(net);
    {
        bh_write_guard g(&pn->sklist_lock);
        list_add(&po->list_link, &pn->sklist);
        sock_prot_inuse_add(net, &packet_proto, 1);
    }
    return 0;
}

// Devices going down, up and away.

static int packet_device_event(notifier_entry *nb, unsigned long event, void *ptr) {
    net_device *dev = (net_device *)ptr;
    packet_net *pn = packet_net_of(dev_net(dev));
    read_lock(&pn->sklist_lock);
    packet_socket *po;
    list_for_each_entry(po, &pn->sklist, list_link) {
        sock *sk = &po->sk;
        switch (event) {
        case NETDEV_UNREGISTER:
            for (packet_membership *ml = po->mclist; ml; ml = ml->next)
                if (ml->ifindex == dev->ifindex)
                    packet_membership_apply(dev, ml, -1);
            [[fallthrough]];
        case NETDEV_DOWN:
            if (dev->ifindex == po->ifindex) {
                spin_guard g(&po->bind_lock);
                if (po->running) {
                    __dev_remove_pack(&po->hook);
                    __sock_put(sk);
                    po->running = 0;
                    sk->pending_err = ENETDOWN;
                    if (!sock_flag(sk, SOCK_DEAD))
                        sk->on_error(sk);
                }
                if (event == NETDEV_UNREGISTER) {
                    po->ifindex = -1;
                    po->hook.bound_dev = nullptr;
                }
            }
            break;
        case NETDEV_UP:
            if (dev->ifindex == po->ifindex && po->num) {
                spin_guard g(&po->bind_lock);
                if (!po->running) {
                    packet_hook_start(po);
                    sk->pending_err = 0;
                }
            }
            break;
        }
    }
    read_unlock(&pn->sklist_lock);
    return NOTIFY_DONE;
}

static notifier_entry packet_netdev_notifier = {
    .notifier_call = packet_device_event,
};

// /proc/net/packet.

#define PACKET_SEQ_START ((void *)1)

static void *packet_proc_start(seq_file *seq, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS {
    packet_net *pn = packet_net_of(seq_file_net(seq));
    read_lock(&pn->sklist_lock);
    if (!*pos)
        return PACKET_SEQ_START;
    loff_t i = 1;
    packet_socket *po;
    list_for_each_entry(po, &pn->sklist, list_link)
        if (i++ == *pos)
            return po;
    return nullptr;
}

static void *packet_proc_next(seq_file *seq, void *v, loff_t *pos) {
    packet_net *pn = packet_net_of(seq_file_net(seq));
    ++*pos;
    list_head *at = v == PACKET_SEQ_START ? &pn->sklist : &((packet_socket *)v)->list_link;
    return at->next == &pn->sklist ? nullptr : list_entry(at->next, packet_socket, list_link);
}

static void packet_proc_stop(seq_file *seq, void *v) NO_THREAD_SAFETY_ANALYSIS {
    read_unlock(&packet_net_of(seq_file_net(seq))->sklist_lock);
}

static int packet_proc_show(seq_file *seq, void *v) {
    if (v == PACKET_SEQ_START) {
        seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
        return 0;
    }
    packet_socket *po = (packet_socket *)v;
    sock *s = &po->sk;
    // Kernel addresses only for the administrator; others read zeros.
    unsigned long num = capable(PRIV_ADMIN) ? (unsigned long)s : 0;
    seq_printf(seq, "%08lx %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", num,
               atomic_read(&s->sock_refs), s->sock_type, po->num, po->ifindex, po->running,
               atomic_read(&s->rmem_charged), sock_i_uid(s), sock_i_ino(s));
    return 0;
}

static const seq_iter_ops packet_seq_ops = {
    .start = packet_proc_start,
    .stop = packet_proc_stop,
    .next = packet_proc_next,
    .show = packet_proc_show,
};

static int packet_proc_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &packet_seq_ops, sizeof(net_seq_private));
}

static const file_operations packet_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = packet_proc_open,
    .release = seq_release_net,
};

static int packet_ns_init(net_namespace *net) {
    packet_net *pn = packet_net_of(net);
    INIT_LIST_HEAD(&pn->sklist);
    __rwlock_init(&pn->sklist_lock, "&net->packet.sklist_lock", nullptr);
    if (!proc_net_fops_create(net, "packet", 0444, &packet_proc_fops))
        return -ENOMEM;
    return 0;
}

static void packet_ns_exit(net_namespace *net) { proc_net_remove(net, "packet"); }

static pernet_ops packet_net_ops = {
    .init = packet_ns_init,
    .exit = packet_ns_exit,
    .id = &packet_net_id,
    .size = sizeof(packet_net),
};

#define PACKET_OPS(name, bind_, getname_, setopt, getopt, send_) \
    extern const proto_socket_ops name = { \
        .family = AF_PACKET, \
        .release = packet_sock_release, \
        .bind = bind_, \
        .connect = sock_no_connect, \
        .socketpair = sock_no_socketpair, \
        .accept = sock_no_accept, \
        .getname = getname_, \
        .poll = datagram_poll, \
        .ioctl = packet_sock_ioctl, \
        .listen = sock_no_listen, \
        .shutdown = sock_no_shutdown, \
        .setsockopt = setopt, \
        .getsockopt = getopt, \
        .sendmsg = send_, \
        .recvmsg = packet_sock_receive, \
        .mmap = sock_no_mmap, \
        .sendpage = sock_no_sendpage, \
    }

PACKET_OPS(packet_ops, packet_sock_bind, packet_sock_getname, packet_set_option,
           packet_get_option, packet_sock_send);
PACKET_OPS(packet_legacy_ops, packet_legacy_bind, packet_legacy_getname, sock_no_setsockopt,
           sock_no_getsockopt, packet_legacy_send);

static const sock_family packet_family_ops = {
    .family = AF_PACKET,
    .create = packet_sock_create,
};

static int __init packet_family_init(void) {
    int err = proto_register(&packet_proto, 0);
    if (err)
        return err;
    sock_register(&packet_family_ops);
    register_pernet_subsys(&packet_net_ops);
    register_netdevice_notifier(&packet_netdev_notifier);
    return 0;
}
device_initcall(packet_family_init);

// Undoes packet_family_init.
extern "C" void packet_family_exit(void) {
    unregister_netdevice_notifier(&packet_netdev_notifier);
    unregister_pernet_subsys(&packet_net_ops);
    sock_unregister(AF_PACKET);
    proto_unregister(&packet_proto);
}
