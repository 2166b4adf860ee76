// Netlink in the kernel: kernel sockets of a spare protocol, broadcast
// with and without listeners, the listener bitmap and its growth, the
// message walk over a crafted packet; a cached route's record; generic
// netlink's family ids, name and id refusals and multicast group ids.
#include <net/dst.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/pid.h>
#include <xumel/rcupdate.h>
#include <xumel/string.h>
#include <tests/kernel/drivers/net/xt_netdev.h>
#include <tests/kernel/framework/xtest.h>
#include <kernel/kernel_internal.h>
#include <net/netlink/af_netlink_internal.h>

// A protocol no part of the system uses.
#define XT_PROTO 25

static int xt_input_calls;
static void xt_input(skbuff *skb) { xt_input_calls++; }

static void netlink_kernel_sockets(xtest *t) {
    XT_EXPECT(t, netlink_kernel_create(&init_net, 32, 0, nullptr, nullptr, nullptr) == nullptr);
    sock *k = netlink_kernel_create(&init_net, XT_PROTO, 4, xt_input, nullptr, nullptr);
    XT_ASSERT(t, k != nullptr);
    XT_EXPECT(t, nlk_sk(k)->flags & NETLINK_KERNEL_SOCKET);
    XT_EXPECT_EQ(t, nlk_sk(k)->portid, 0u);
    // At least 32 groups, none listened to.
    XT_EXPECT_EQ(t, netlink_has_listeners(k, 1), 0);
    XT_EXPECT_EQ(t, netlink_has_listeners(k, 33), 0);
    // A packet sent to port 0 reaches the input handler.
    skbuff *skb = nlmsg_new(16, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    XT_EXPECT(t, NETLINK_CB(skb)->creds_pid == &init_struct_pid);
    nlmsg_put(skb, 0, 1, NLMSG_MIN_TYPE, 16, NLM_F_REQUEST);
    xt_input_calls = 0;
    XT_EXPECT_EQ(t, netlink_unicast(k, skb, 0, 1), (int)NLMSG_SPACE(16));
    XT_EXPECT_EQ(t, xt_input_calls, 1);
    // Nobody at port 77.
    skb = nlmsg_new(16, GFP_KERNEL);
    XT_EXPECT_EQ(t, netlink_unicast(k, skb, 77, 1), -ECONNREFUSED);
    netlink_kernel_release(k);
}

// Kernel sockets of one protocol in three namespaces share port 0's
// bucket: each is found from its own namespace whatever the order they go
// in and out, and the first one made leads the bucket.
static void netlink_kernel_sockets_per_namespace(xtest *t) {
    net_namespace *nets[3] = { &init_net, nullptr, nullptr };
    sock *ks[3] = {};
    for (int i = 1; i < 3; i++) {
        nets[i] = net_ns_create_for_clone(SPAWN_NEW_NETNS, &init_net);
        XT_ASSERT(t, !IS_ERR(nets[i]));
    }
    for (int i = 0; i < 3; i++) {
        ks[i] = netlink_kernel_create(nets[i], XT_PROTO, 0, xt_input, nullptr, nullptr);
        XT_ASSERT(t, ks[i] != nullptr);
    }
    // A second one in a namespace is refused.
    XT_EXPECT(t, netlink_kernel_create(nets[1], XT_PROTO, 0, xt_input, nullptr, nullptr) == nullptr);
    {
        read_guard g(&nl_table_lock);
        hlist_head *head = nl_portid_hashfn(&nl_table[XT_PROTO].hash, 0);
        XT_EXPECT(t, head->first == &nlk_sk(ks[0])->node);
        for (int i = 0; i < 3; i++)
            XT_EXPECT(t, netlink_lookup_locked(nets[i], XT_PROTO, 0) == ks[i]);
    }
    // The middle one goes first, then the first: the links stay whole.
    netlink_kernel_release(ks[1]);
    {
        read_guard g(&nl_table_lock);
        XT_EXPECT(t, netlink_lookup_locked(nets[1], XT_PROTO, 0) == nullptr);
        XT_EXPECT(t, netlink_lookup_locked(nets[0], XT_PROTO, 0) == ks[0]);
        XT_EXPECT(t, netlink_lookup_locked(nets[2], XT_PROTO, 0) == ks[2]);
    }
    netlink_kernel_release(ks[0]);
    ks[1] = netlink_kernel_create(nets[1], XT_PROTO, 0, xt_input, nullptr, nullptr);
    XT_ASSERT(t, ks[1] != nullptr);
    {
        read_guard g(&nl_table_lock);
        XT_EXPECT(t, netlink_lookup_locked(nets[0], XT_PROTO, 0) == nullptr);
        XT_EXPECT(t, netlink_lookup_locked(nets[1], XT_PROTO, 0) == ks[1]);
        XT_EXPECT(t, netlink_lookup_locked(nets[2], XT_PROTO, 0) == ks[2]);
    }
    netlink_kernel_release(ks[1]);
    netlink_kernel_release(ks[2]);
    for (int i = 1; i < 3; i++)
        netns_put(nets[i]);
}

// Port 0's bucket follows each new seed: after user sockets make the
// table grow, the kernel socket is still found and its input reached.
static void netlink_kernel_port_after_rehash(xtest *t) {
    sock *k = netlink_kernel_create(&init_net, XT_PROTO, 0, xt_input, nullptr, nullptr);
    XT_ASSERT(t, k != nullptr);
    nl_portid_hash *hash = &nl_table[XT_PROTO].hash;
    u32 shift = hash->shift;
    socket *us[16] = {};
    int n = 0;
    while (n < 16 && hash->shift == shift) {
        XT_ASSERT(t, sock_create_kern(AF_NETLINK, SOCK_RAW, XT_PROTO, &us[n]) == 0);
        sockaddr_nl a = { AF_NETLINK, 0, 0x7200u + (u32)n, 0 };
        XT_ASSERT(t, kernel_bind(us[n], (sockaddr *)&a, sizeof(a)) == 0);
        n++;
    }
    XT_EXPECT(t, hash->shift != shift);
    XT_EXPECT_EQ(t, hash->port0_hash, jhash_1word(0, hash->rnd));
    {
        read_guard g(&nl_table_lock);
        XT_EXPECT(t, netlink_lookup_locked(&init_net, XT_PROTO, 0) == k);
        XT_EXPECT(t, netlink_lookup_locked(&init_net, XT_PROTO, 0x7200) == us[0]->sk);
    }
    skbuff *skb = nlmsg_new(16, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    nlmsg_put(skb, 0, 1, NLMSG_MIN_TYPE, 16, NLM_F_REQUEST);
    xt_input_calls = 0;
    XT_EXPECT_EQ(t, netlink_unicast(us[0]->sk, skb, 0, 1), (int)NLMSG_SPACE(16));
    XT_EXPECT_EQ(t, xt_input_calls, 1);
    for (int i = 0; i < n; i++)
        sock_release(us[i]);
    netlink_kernel_release(k);
}

// Broadcasts of a kernel socket to a user socket of its protocol.
static void netlink_broadcast_listeners(xtest *t) {
    sock *k = netlink_kernel_create(&init_net, XT_PROTO, 0, nullptr, nullptr, nullptr);
    XT_ASSERT(t, k != nullptr);
    netlink_set_nonroot(XT_PROTO, NL_NONROOT_RECV);
    // No subscriber: -ESRCH, the packet freed.
    skbuff *skb = nlmsg_new(8, GFP_KERNEL);
    XT_EXPECT_EQ(t, netlink_broadcast(k, skb, 0, 3, GFP_KERNEL), -ESRCH);

    socket *us;
    XT_ASSERT(t, sock_create_kern(AF_NETLINK, SOCK_RAW, XT_PROTO, &us) == 0);
    sockaddr_nl a = { AF_NETLINK, 0, 0x7100, 1u << 2 };
    XT_ASSERT(t, kernel_bind(us, (sockaddr *)&a, sizeof(a)) == 0);
    XT_EXPECT_EQ(t, netlink_has_listeners(k, 3), 1);
    XT_EXPECT_EQ(t, netlink_has_listeners(k, 2), 0);
    skb = nlmsg_new(8, GFP_KERNEL);
    memset(skb_put(skb, 8), 0xab, 8);
    XT_EXPECT_EQ(t, netlink_broadcast(k, skb, 0, 3, GFP_KERNEL), 0);
    XT_EXPECT_EQ(t, us->sk->rx_queue.qlen, 1u);
    // Excluded by port id.
    skb = nlmsg_new(8, GFP_KERNEL);
    XT_EXPECT_EQ(t, netlink_broadcast(k, skb, 0x7100, 3, GFP_KERNEL), -ESRCH);
    // More groups for the protocol keep the listener.
    XT_EXPECT_EQ(t, netlink_resize_groups(k, 100), 0);
    XT_EXPECT_EQ(t, netlink_has_listeners(k, 3), 1);
    XT_EXPECT_EQ(t, netlink_has_listeners(k, 99), 0);
    netlink_drop_group_members(k, 3);
    XT_EXPECT_EQ(t, netlink_has_listeners(k, 3), 0);
    sock_release(us);
    netlink_set_nonroot(XT_PROTO, 0);
    netlink_kernel_release(k);
}

// A packet holding the last references of its sender's records frees
// them in its release hook, and still gives its charge back.
static void netlink_release_last_refs(xtest *t) {
    socket *us;
    XT_ASSERT(t, sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &us) == 0);
    sock *sk = us->sk;
    int charged = atomic_read(&sk->rmem_charged);
    pid *p = pid_allocate(&init_pid_ns);
    XT_ASSERT(t, p != nullptr);
    int nr = pid_nr(p);
    cred *c = prepare_creds();
    XT_ASSERT(t, c != nullptr);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    NETLINK_CB(skb)->creds_pid = get_pid(p);
    NETLINK_CB(skb)->creds = c;
    skb->release_hook = netlink_skb_release_creds;
    netlink_skb_set_owner(skb, sk);
    XT_EXPECT(t, atomic_read(&sk->rmem_charged) > charged);
    // The number given back, the pid's own reference dropped after a grace
    // period: the packet's is the last.
    pid_release(p);
    rcu_barrier();
    XT_EXPECT(t, find_pid_ns(nr, &init_pid_ns) == nullptr);
    XT_EXPECT_EQ(t, atomic_read(&p->ref_count), 1);
    XT_EXPECT_EQ(t, atomic_read(&c->usage), 1);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, atomic_read(&sk->rmem_charged), charged);
    sock_release(us);
}

// A packet of the kernel's points at its records without references: a
// clone takes its own and drops them, and the packet's release gives back
// only its charge.
static void netlink_kernel_records_unreferenced(xtest *t) {
    socket *us;
    XT_ASSERT(t, sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &us) == 0);
    sock *sk = us->sk;
    int charged = atomic_read(&sk->rmem_charged);
    int pids = atomic_read(&init_struct_pid.ref_count), creds = atomic_read(&init_cred.usage);
    skbuff *skb = nlmsg_new(16, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    XT_EXPECT(t, NETLINK_CB(skb)->creds_pid == &init_struct_pid && NETLINK_CB(skb)->creds == &init_cred);
    XT_EXPECT_EQ(t, atomic_read(&init_struct_pid.ref_count), pids);
    XT_EXPECT_EQ(t, atomic_read(&init_cred.usage), creds);
    netlink_skb_set_owner(skb, sk);
    XT_EXPECT(t, atomic_read(&sk->rmem_charged) > charged);
    skbuff *n = netlink_skb_clone(skb, GFP_KERNEL);
    XT_ASSERT(t, n != nullptr);
    XT_EXPECT_EQ(t, atomic_read(&init_struct_pid.ref_count), pids + 1);
    XT_EXPECT_EQ(t, atomic_read(&init_cred.usage), creds + 1);
    kfree_skb(n);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, atomic_read(&init_struct_pid.ref_count), pids);
    XT_EXPECT_EQ(t, atomic_read(&init_cred.usage), creds);
    XT_EXPECT_EQ(t, atomic_read(&sk->rmem_charged), charged);
    sock_release(us);
}

// The counters of a link message, from a fill into a fresh packet.
static void xt_link_counters(xtest *t, net_device *dev, u32 *out) {
    skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    XT_ASSERT(t, rtnl_fill_link(skb, dev, RTM_NEWLINK, 0, 0, 0, 0) > 0);
    nlmsghdr *nlh = (nlmsghdr *)skb->data;
    nlattr *a;
    int rem;
    bool found = false;
    nla_for_each_attr(a, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                      rem)
        if (nla_type(a) == IFLA_STATS && nla_len(a) == 23 * 4) {
            memcpy(out, nla_data(a), 23 * 4);
            found = true;
        }
    XT_EXPECT(t, found);
    kfree_skb(skb);
}

// A link message's counters, each in its place: the 64-bit ones cut to
// their low words, the 32-bit ones in their order; a device without its
// own statistics has its transmit queues' counters folded in, and kept.
static void rtnl_link_counters(xtest *t) {
    net_device *dev = xt_netdev_alloc("xtst%d", 2, 9);
    XT_ASSERT(t, dev != nullptr);
    u64 *wide = &dev->stats.rx_packets;
    for (u32 i = 0; i < 4; i++)
        wide[i] = (u64)(0x100 + i) << 32 | (i + 1);
    u32 *narrow = &dev->stats.rx_errors;
    for (u32 i = 0; i < 19; i++)
        narrow[i] = i + 5;
    skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    XT_ASSERT(t, rtnl_fill_link(skb, dev, RTM_NEWLINK, 0, 0, 0, 0) > 0);
    nlmsghdr *nlh = (nlmsghdr *)skb->data;
    const u32 *got = nullptr;
    nlattr *a;
    int rem;
    nla_for_each_attr(a, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                      rem)
        if (nla_type(a) == IFLA_STATS && nla_len(a) == 23 * 4)
            got = (const u32 *)nla_data(a);
    XT_ASSERT(t, got != nullptr);
    for (u32 i = 0; i < 23; i++)
        XT_EXPECT_EQ(t, got[i], i + 1);
    kfree_skb(skb);
    XT_ASSERT(t, dev->dev_ops->get_stats == nullptr);
    netdev_get_tx_queue(dev, 0)->tx_packets = 30;
    netdev_get_tx_queue(dev, 1)->tx_packets = 40;
    netdev_get_tx_queue(dev, 1)->tx_bytes = 4000;
    netdev_get_tx_queue(dev, 0)->tx_dropped = 5;
    u32 folded[23];
    xt_link_counters(t, dev, folded);
    // tx_packets, tx_bytes and tx_dropped; the rest as before.
    for (u32 i = 0; i < 23; i++)
        XT_EXPECT_EQ(t, folded[i], i == 1 ? 70u : i == 3 ? 4000u : i == 7 ? 5u : i + 1);
    XT_EXPECT(t, dev->stats.tx_packets == 70 && dev->stats.tx_bytes == 4000 &&
                     dev->stats.tx_dropped == 5);
    free_netdev(dev);
    // One queue, read without the loop.
    dev = xt_netdev_alloc("xtst%d", 1, 9);
    XT_ASSERT(t, dev != nullptr);
    netdev_get_tx_queue(dev, 0)->tx_packets = 11;
    netdev_get_tx_queue(dev, 0)->tx_bytes = 1100;
    netdev_get_tx_queue(dev, 0)->tx_dropped = 2;
    xt_link_counters(t, dev, folded);
    XT_EXPECT(t, folded[1] == 11 && folded[3] == 1100 && folded[7] == 2 && folded[0] == 0);
    free_netdev(dev);
}

// A link kind's name in a link message: its length with the terminator,
// its bytes and zeroed padding, for kinds that fill one word to four and
// one longer.
static void rtnl_link_kind_names(xtest *t) {
    static const char *const kinds[] = { "xtk", "xtkd", "xtkind0", "xtkind012345678",
                                         "xtkind0123456789", "xtkind0123456789abcdef" };
    net_device *dev = xt_netdev_alloc("xtkn%d", 1, 10);
    XT_ASSERT(t, dev != nullptr);
    for (const char *kind : kinds) {
        link_kind_ops ops = {};
        ops.kind = kind;
        XT_ASSERT(t, rtnl_link_register(&ops) == 0);
        dev->link_kind_ops = &ops;
        skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        XT_ASSERT(t, skb != nullptr);
        // Dirty room, so that unwritten padding shows.
        memset(skb->tail, 0xee, (size_t)skb_tailroom(skb));
        XT_ASSERT(t, rtnl_fill_link(skb, dev, RTM_NEWLINK, 0, 0, 0, 0) > 0);
        nlmsghdr *nlh = (nlmsghdr *)skb->data;
        nlattr *a, *got = nullptr;
        int rem;
        u32 len = (u32)strlen(kind) + 1;
        XT_EXPECT_EQ(t, nlh->nlmsg_len, skb->len);
        nla_for_each_attr(a, nlmsg_attrdata(nlh, sizeof(ifinfomsg)),
                          nlmsg_attrlen(nlh, sizeof(ifinfomsg)), rem)
            if (nla_type(a) == IFLA_LINKINFO) {
                got = (nlattr *)nla_data(a);
                XT_EXPECT_EQ(t, (u32)nla_len(a), NLA_ALIGN(NLA_HDRLEN + len));
                XT_EXPECT_EQ(t, (u8 *)a + a->nla_len, skb->tail);
            }
        XT_ASSERT(t, got != nullptr);
        XT_EXPECT_EQ(t, nla_type(got), IFLA_INFO_KIND);
        XT_EXPECT_EQ(t, (u32)got->nla_len, NLA_HDRLEN + len);
        XT_EXPECT(t, memcmp(nla_data(got), kind, len) == 0);
        for (u32 i = len; i < NLA_ALIGN(len); i++)
            XT_EXPECT_EQ(t, ((u8 *)nla_data(got))[i], 0);
        kfree_skb(skb);
        dev->link_kind_ops = nullptr;
        rtnl_link_unregister(&ops);
    }
    free_netdev(dev);
}

// The first attribute of type in a link message, or none.
static nlattr *xt_link_attr(nlmsghdr *nlh, int type) {
    nlattr *a;
    int rem;
    nla_for_each_attr(a, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                      rem)
        if (nla_type(a) == type)
            return a;
    return nullptr;
}

// The discipline's name in a link message, from kinds of one word to four,
// over dirtied room: its length with the terminator, its bytes, zeroed
// padding, and the map attribute whole after it.
static void rtnl_link_qdisc_names(xtest *t) {
    static const qdisc_kind_ops kinds[] = { { .kind_id = "mq" },       { .kind_id = "noop" },
                                            { .kind_id = "noqueue" },  { .kind_id = "pfifo_fa" },
                                            { .kind_id = "xtqdisc01234567" } };
    net_device *dev = xt_netdev_alloc("xtqn%d", 1, 12);
    XT_ASSERT(t, dev != nullptr);
    qdisc q = {};
    qdisc *saved = dev->tx_queues[0].qdisc;
    dev->tx_queues[0].qdisc = &q;
    for (const qdisc_kind_ops &kind : kinds) {
        q.kind = &kind;
        skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        XT_ASSERT(t, skb != nullptr);
        memset(skb->tail, 0xee, (size_t)skb_tailroom(skb));
        XT_ASSERT(t, rtnl_fill_link(skb, dev, RTM_NEWLINK, 0, 0, 0, 0) > 0);
        nlmsghdr *nlh = (nlmsghdr *)skb->data;
        XT_EXPECT_EQ(t, nlh->nlmsg_len, skb->len);
        nlattr *a = xt_link_attr(nlh, IFLA_QDISC);
        XT_ASSERT(t, a != nullptr);
        u32 len = (u32)strlen(kind.kind_id) + 1;
        XT_EXPECT_EQ(t, (u32)a->nla_len, NLA_HDRLEN + len);
        XT_EXPECT(t, memcmp(nla_data(a), kind.kind_id, len) == 0);
        for (u32 i = len; i < NLA_ALIGN(len); i++)
            XT_EXPECT_EQ(t, ((u8 *)nla_data(a))[i], 0);
        nlattr *map = xt_link_attr(nlh, IFLA_MAP);
        XT_ASSERT(t, map != nullptr);
        XT_EXPECT_EQ(t, (u32)map->nla_len, NLA_HDRLEN + sizeof(rtnl_link_ifmap));
        kfree_skb(skb);
    }
    dev->tx_queues[0].qdisc = saved;
    free_netdev(dev);
}

// Names whose last characters are 0x01, the byte a borrow from the
// terminator could mark as a zero: the device's and the discipline's name
// attributes hold every character and the terminator.
static void rtnl_link_names_before_zero(xtest *t) {
    static const char *const names[] = { "ab\x01", "abcdef\x01", "abc\x01", "a\x01\x01",
                                         "\x01", "abcdefghijklmn\x01" };
    static const qdisc_kind_ops kinds[] = { { .kind_id = "q\x01" }, { .kind_id = "qdisc\x01\x01" } };
    net_device *dev = xt_netdev_alloc("xtbz%d", 1, 15);
    XT_ASSERT(t, dev != nullptr);
    qdisc q = {};
    qdisc *saved = dev->tx_queues[0].qdisc;
    dev->tx_queues[0].qdisc = &q;
    for (u32 k = 0; k < sizeof(names) / sizeof(names[0]); k++) {
        const char *name = names[k];
        const char *kind = kinds[k % 2].kind_id;
        q.kind = &kinds[k % 2];
        memset(dev->name, 0, IFNAMSIZ);
        strcpy(dev->name, name);
        skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        XT_ASSERT(t, skb != nullptr);
        XT_ASSERT(t, rtnl_fill_link(skb, dev, RTM_NEWLINK, 0, 0, 0, 0) > 0);
        const struct {
            int type;
            const char *text;
        } want[] = { { IFLA_IFNAME, name }, { IFLA_QDISC, kind } };
        for (const auto &w : want) {
            nlattr *a = xt_link_attr((nlmsghdr *)skb->data, w.type);
            XT_ASSERT(t, a != nullptr);
            u32 len = (u32)strlen(w.text) + 1;
            XT_EXPECT_EQ(t, (u32)a->nla_len, NLA_HDRLEN + len);
            XT_EXPECT(t, memcmp(nla_data(a), w.text, len) == 0);
        }
        kfree_skb(skb);
    }
    dev->tx_queues[0].qdisc = saved;
    free_netdev(dev);
}

// A device of a hookless kind, whose nest is written as whole words, into
// packets whose room is just short of its message, just enough, and less
// than those words past it: the message whole or -EMSGSIZE with nothing
// written, and never a byte past the room.
static void rtnl_link_room_edges(xtest *t) {
    net_device *dev = xt_netdev_alloc("xtre%d", 1, 13);
    XT_ASSERT(t, dev != nullptr);
    link_kind_ops ops = {};
    ops.kind = "xtre";
    XT_ASSERT(t, rtnl_link_register(&ops) == 0);
    dev->link_kind_ops = &ops;
    skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    XT_ASSERT(t, rtnl_fill_link(skb, dev, RTM_NEWLINK, 7, 8, 0, 0) > 0);
    u32 want = skb->len;
    static u8 ref[512];
    XT_ASSERT(t, want <= sizeof(ref));
    memcpy(ref, skb->data, want);
    kfree_skb(skb);
    static const int extra[] = { -1, 0, 1, 4, 23, 24, 64 };
    for (int e : extra) {
        u32 room = (u32)((int)want + e);
        skb = alloc_skb(want + 128, GFP_KERNEL);
        XT_ASSERT(t, skb != nullptr);
        u32 pad = (u32)skb_tailroom(skb) - room;
        memset(skb_put(skb, pad), 0x5a, pad);
        u8 past[32];
        memcpy(past, skb->end, sizeof(past));
        int got = rtnl_fill_link(skb, dev, RTM_NEWLINK, 7, 8, 0, 0);
        if (e < 0) {
            XT_EXPECT_EQ(t, got, -EMSGSIZE);
            XT_EXPECT_EQ(t, skb->len, pad);
        } else {
            XT_EXPECT(t, got > 0);
            XT_EXPECT_EQ(t, skb->len, pad + want);
            XT_EXPECT(t, memcmp(skb->data + pad, ref, want) == 0);
        }
        XT_EXPECT(t, memcmp(past, skb->end, sizeof(past)) == 0);
        kfree_skb(skb);
    }
    dev->link_kind_ops = nullptr;
    rtnl_link_unregister(&ops);
    free_netdev(dev);
}

static int xt_walk_calls;
static int xt_walk(skbuff *skb, nlmsghdr *nlh) {
    xt_walk_calls++;
    return nlh->nlmsg_type == NLMSG_MIN_TYPE + 1 ? -EINTR : 0;
}

// Two requests, one whose handler answers itself (-EINTR: no
// acknowledgement), then a 15-byte tail the walk leaves.
static void netlink_walk(xtest *t) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    nlmsg_put(skb, 0, 1, NLMSG_MIN_TYPE, 4, NLM_F_REQUEST);
    nlmsg_put(skb, 0, 2, NLMSG_MIN_TYPE + 1, 0, NLM_F_REQUEST | NLM_F_ACK);
    nlmsg_put(skb, 0, 3, NLMSG_NOOP, 0, NLM_F_REQUEST);
    memset(skb_put(skb, 15), 0x11, 15);
    xt_walk_calls = 0;
    XT_EXPECT_EQ(t, netlink_rcv_skb(skb, xt_walk), 0);
    XT_EXPECT_EQ(t, xt_walk_calls, 2);
    XT_EXPECT_EQ(t, skb->len, 15u);
    kfree_skb(skb);
}

// A cached route's record: references, ages in clock ticks (a hundredth of
// a second), counters; a packet without room for it.
static void rtnl_cacheinfo(xtest *t) {
    static const struct {
        long expires;
        int want;
    } cases[] = { { 0, 0 }, { 3 * HZ / 2, 150 }, { -HZ, -100 } };
    dst d = {};
    atomic_set(&d.refcount, 3);
    d.use_count = 7;
    d.last_use = (u32)(jiffies - 2 * HZ);
    for (const auto &c : cases) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        XT_ASSERT(t, skb != nullptr);
        XT_EXPECT_EQ(t, rtnl_put_cacheinfo(skb, &d, 11, 12, 13, c.expires, (u32)-EHOSTUNREACH), 0);
        nlattr *a = (nlattr *)skb->data;
        XT_EXPECT_EQ(t, skb->len, (unsigned)NLA_HDRLEN + sizeof(rta_cacheinfo));
        XT_EXPECT_EQ(t, a->nla_type, RTA_CACHEINFO);
        rta_cacheinfo *ci = (rta_cacheinfo *)nla_data(a);
        XT_EXPECT_EQ(t, ci->rta_clntref, 3u);
        XT_EXPECT(t, ci->rta_lastuse >= 200 && ci->rta_lastuse < 210);
        XT_EXPECT_EQ(t, ci->rta_expires, c.want);
        XT_EXPECT_EQ(t, ci->rta_error, (u32)-EHOSTUNREACH);
        XT_EXPECT_EQ(t, ci->rta_used, 7u);
        XT_EXPECT(t, ci->rta_id == 11 && ci->rta_ts == 12 && ci->rta_tsage == 13);
        kfree_skb(skb);
    }
    skbuff *skb = alloc_skb(32, GFP_KERNEL);
    XT_ASSERT(t, skb != nullptr);
    XT_EXPECT_EQ(t, rtnl_put_cacheinfo(skb, &d, 0, 0, 0, 0, 0), -EMSGSIZE);
    XT_EXPECT_EQ(t, skb->len, 0u);
    kfree_skb(skb);
}

XTEST_SUITE(net_netlink, XTEST_CASE(netlink_kernel_sockets),
            XTEST_CASE(netlink_kernel_sockets_per_namespace),
            XTEST_CASE(netlink_kernel_port_after_rehash), XTEST_CASE(netlink_broadcast_listeners),
            XTEST_CASE(netlink_release_last_refs),
            XTEST_CASE(netlink_kernel_records_unreferenced), XTEST_CASE(netlink_walk),
            XTEST_CASE(rtnl_cacheinfo), XTEST_CASE(rtnl_link_counters),
            XTEST_CASE(rtnl_link_kind_names), XTEST_CASE(rtnl_link_qdisc_names),
            XTEST_CASE(rtnl_link_names_before_zero),
            XTEST_CASE(rtnl_link_room_edges));

// Generic netlink.

static int xt_doit(skbuff *skb, genl_request_info *info) { return 0; }

static void genl_family_ids(xtest *t) {
    genl_family_desc bad = {};
    bad.id = 5;
    strcpy(bad.name, "xtbad");
    XT_EXPECT_EQ(t, genl_register_family(&bad), -EINVAL);
    bad.id = 1024;
    XT_EXPECT_EQ(t, genl_register_family(&bad), -EINVAL);

    genl_family_desc a = {}, b = {}, dup = {}, same_id = {};
    strcpy(a.name, "xtfam_a");
    strcpy(b.name, "xtfam_b");
    strcpy(dup.name, "xtfam_a");
    XT_ASSERT(t, genl_register_family(&a) == 0);
    XT_ASSERT(t, genl_register_family(&b) == 0);
    XT_EXPECT_EQ(t, a.id, 17u);
    XT_EXPECT_EQ(t, b.id, 18u);
    XT_EXPECT_EQ(t, genl_register_family(&dup), -EEXIST);
    same_id.id = 17;
    strcpy(same_id.name, "xtfam_c");
    XT_EXPECT_EQ(t, genl_register_family(&same_id), -EEXIST);
    // The controller's own id and name are taken too.
    genl_family_desc ctrl = {};
    strcpy(ctrl.name, "nlctrl");
    XT_EXPECT_EQ(t, genl_register_family(&ctrl), -EEXIST);

    // Commands: one needs a handler and a number of its own.
    genl_command none = {};
    none.cmd = 1;
    XT_EXPECT_EQ(t, genl_register_ops(&a, &none), -EINVAL);
    genl_command c1 = {}, c1b = {};
    c1.cmd = c1b.cmd = 1;
    c1.doit = c1b.doit = xt_doit;
    XT_EXPECT_EQ(t, genl_register_ops(&a, &c1), 0);
    XT_EXPECT_EQ(t, c1.flags, (unsigned)GENL_CMD_CAP_DO);
    XT_EXPECT_EQ(t, genl_register_ops(&a, &c1b), -EEXIST);
    XT_EXPECT_EQ(t, genl_unregister_ops(&a, &c1b), -ENOENT);
    XT_EXPECT_EQ(t, genl_unregister_ops(&a, &c1), 0);

    // The first group of another family gets id 1, given back on removal.
    genl_mcast_group g1 = {}, g2 = {};
    strcpy(g1.name, "xtg1");
    strcpy(g2.name, "xtg2");
    XT_ASSERT(t, genl_register_mc_group(&a, &g1) == 0);
    XT_EXPECT_EQ(t, g1.id, 1u);
    XT_ASSERT(t, genl_register_mc_group(&b, &g2) == 0);
    XT_EXPECT_EQ(t, g2.id, 2u);
    genl_unregister_mc_group(&a, &g1);
    XT_EXPECT_EQ(t, g1.id, 0u);
    XT_ASSERT(t, genl_register_mc_group(&a, &g1) == 0);
    XT_EXPECT_EQ(t, g1.id, 1u);

    // Removing a family takes its groups along.
    XT_EXPECT_EQ(t, genl_unregister_family(&a), 0);
    XT_EXPECT_EQ(t, g1.id, 0u);
    XT_EXPECT_EQ(t, genl_unregister_family(&a), -ENOENT);
    XT_EXPECT_EQ(t, genl_unregister_family(&b), 0);
    // Ids go on from the last one generated.
    a.id = 0;
    XT_ASSERT(t, genl_register_family(&a) == 0);
    XT_EXPECT_EQ(t, a.id, 19u);
    XT_EXPECT_EQ(t, genl_unregister_family(&a), 0);
}

// A namespace-aware family's announcement reaches a listener of VRF 2's
// namespace though the initial namespace has none.
static void genl_announce_allns(xtest *t) {
    net_namespace *vrf = get_net_ns_by_vrfid(2);
    XT_ASSERT(t, vrf != nullptr);
    socket *us;
    XT_ASSERT(t, net_sock_create_kern(vrf, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &us) == 0);
    netns_put(vrf);
    sockaddr_nl a = { AF_NETLINK, 0, 0x7200, 1u << (GENL_ID_CTRL - 1) };
    XT_ASSERT(t, kernel_bind(us, (sockaddr *)&a, sizeof(a)) == 0);
    genl_family_desc f = {};
    strcpy(f.name, "xtallns");
    f.netnsok = 1;
    XT_ASSERT(t, genl_register_family(&f) == 0);
    skbuff *skb = skb_dequeue(&us->sk->rx_queue);
    XT_ASSERT(t, skb != nullptr);
    nlmsghdr *nlh = (nlmsghdr *)skb->data;
    XT_EXPECT_EQ(t, nlh->nlmsg_type, GENL_ID_CTRL);
    XT_EXPECT_EQ(t, ((genlmsghdr *)nlmsg_data(nlh))->cmd, CTRL_CMD_NEWFAMILY);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, genl_unregister_family(&f), 0);
    sock_release(us);
}

XTEST_SUITE(net_genl, XTEST_CASE(genl_family_ids), XTEST_CASE(genl_announce_allns));
