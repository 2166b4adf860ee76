// What the IPv4 datapath suites share: routes made by hand on a test
// device (a local, a forwarding and an output route, with a static
// neighbour), IPv4 packets built field by field with a payload whose
// bytes tell their offset, a transport protocol that records what it is
// given; a datagram or stream IPv4 socket of the test's own protocol
// record; and the wire suites' port and hand-shake with their feeder.
#pragma once

#include <asm/uaccess.h>
#include <net/arp.h>
#include <net/dst.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/netfilter.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/net/xt_netdev.h>

// The payload byte at a datagram offset.
static inline u8 xt_ip_pattern(unsigned off) { return (u8)(off * 7 + 3); }

static inline __be32 xt_ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | b << 16 | c << 8 | d); }

struct xt_ip_spec {
    __be32 saddr = xt_ip(10, 0, 0, 2);
    __be32 daddr = xt_ip(10, 0, 0, 1);
    u8 protocol = 253;
    u8 ttl = 64;
    u8 tos = 0;
    u16 id = 0x1234;
    u16 frag = 0;        // fragment field, host order
    unsigned offset = 0; // payload offset the pattern starts at
    unsigned payload = 64;
    const u8 *opts = nullptr;
    unsigned optlen = 0; // a multiple of 4
};

// A packet with its network header at the data and a valid checksum.
static inline skbuff *xt_ip_packet(net_device *dev, const xt_ip_spec &s) {
    unsigned hlen = 20 + s.optlen;
    skbuff *skb = alloc_skb(hlen + s.payload + 128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, hlen + s.payload);
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)p;
    iph->version_ihl = (u8)(0x40 | hlen / 4);
    iph->tos = s.tos;
    iph->tot_len = htons((u16)(hlen + s.payload));
    iph->id = htons(s.id);
    iph->frag_off = htons(s.frag);
    iph->ttl = s.ttl;
    iph->protocol = s.protocol;
    iph->saddr = s.saddr;
    iph->daddr = s.daddr;
    if (s.optlen)
        memcpy(p + 20, s.opts, s.optlen);
    for (unsigned i = 0; i < s.payload; i++)
        p[hlen + i] = xt_ip_pattern(s.offset + i);
    ip_send_check(iph);
    skb->dev = dev;
    skb->protocol = htons(0x0800);
    return skb;
}

// Whether len bytes of skb from off hold the pattern from pattern_off.
static inline bool xt_ip_payload_ok(const skbuff *skb, int off, unsigned len, unsigned pattern_off) {
    for (unsigned i = 0; i < len; i++) {
        u8 b;
        if (skb_copy_bits(skb, off + (int)i, &b, 1) || b != xt_ip_pattern(pattern_off + i))
            return false;
    }
    return true;
}

// Routes of the test: entries of their own family, freed when the last
// holder lets go.
static dst_family_ops xt_ip_route_family;

static inline rt_cache_entry *xt_ip_route(net_device *dev, u16 type, int (*input)(skbuff *),
                                          int (*output)(skbuff *), u32 mtu) {
    if (!xt_ip_route_family.entry_cache) {
        xt_ip_route_family.addr_family = AF_INET;
        xt_ip_route_family.proto_id = htons(0x0800);
        xt_ip_route_family.entry_cache =
            kmem_cache_create("xt_ip_route", sizeof(rt_cache_entry), 0, 0, nullptr);
    }
    rt_cache_entry *rt = (rt_cache_entry *)dst_alloc(&xt_ip_route_family);
    if (!rt)
        return nullptr;
    rt->u.net_dev = dev;
    dev_hold(dev);
    rt->u.input_handler = input;
    rt->u.output_handler = output;
    rt->u.metric_values[DST_METRIC_MTU - 1] = mtu;
    rt->u.metric_values[RTAX_HOPLIMIT - 1] = 64;
    rt->route_type = type;
    rt->route_dst = xt_ip(10, 0, 1, 9);
    rt->route_gateway = xt_ip(10, 0, 1, 9);
    rt->route_src = xt_ip(10, 0, 1, 1);
    rt->route_prefsrc = xt_ip(10, 0, 0, 1);
    rt->route_iif = dev->ifindex;
    dst_hold(&rt->u);
    return rt;
}

// The last reference of the test's own goes; the entry is freed once
// the packets holding it are.
static inline void xt_ip_route_put(rt_cache_entry *rt) {
    dst_release(&rt->u);
    __dst_free(&rt->u);
}

// A static neighbour for the route's gateway on its device.
static inline bool xt_ip_route_neighbour(rt_cache_entry *rt) {
    if (arp_bind_gateway(rt))
        return false;
    static const u8 mac[6] = { 2, 0, 0, 0, 0x99, 0x01 };
    return neigh_update(rt->u.next_hop, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN) == 0;
}

// A transport protocol that records the packets it is given.
struct xt_ip_proto {
    inet_protocol_handler h;
    int hits;
    unsigned last_len;
    u8 last_bytes[2048];
    int answer; // what its handler returns once; negative keeps the packet
};
static xt_ip_proto *xt_ip_protos[MAX_INET_PROTOS];

static inline int xt_ip_proto_take(xt_ip_proto *p, skbuff *skb) {
    p->hits++;
    p->last_len = skb->len;
    unsigned n = skb->len < sizeof(p->last_bytes) ? skb->len : sizeof(p->last_bytes);
    if (skb_copy_bits(skb, 0, p->last_bytes, (int)n))
        p->last_len = 0;
    int answer = p->answer;
    if (answer >= 0)
        kfree_skb(skb);
    return answer;
}
template <u8 N>
static int xt_ip_proto_rx(skbuff *skb) {
    return xt_ip_proto_take(xt_ip_protos[N], skb);
}

// Protocol N registered for a case.
template <u8 N>
struct xt_ip_proto_guard {
    xt_ip_proto p = {};
    explicit xt_ip_proto_guard(int answer = 0) {
        p.h.handler = xt_ip_proto_rx<N>;
        p.h.flags = INET_PROTO_NETNS_READY;
        p.answer = answer;
        xt_ip_protos[N] = &p;
        inet_add_protocol(&p.h, N);
    }
    ~xt_ip_proto_guard() {
        inet_del_protocol(&p.h, N);
        xt_ip_protos[N] = nullptr;
    }
};

// An up test device for a case, destroyed at its end.
struct xt_ip_dev {
    net_device *dev;
    explicit xt_ip_dev(u8 n) {
        dev = xt_netdev_create("xtip%d", 1, n, nullptr);
        if (dev && xt_netdev_up(dev)) {
            xt_netdev_destroy(dev);
            dev = nullptr;
        }
    }
    ~xt_ip_dev() {
        if (dev) {
            xt_netdev_down(dev);
            xt_netdev_destroy(dev);
        }
    }
};

// Counter differences over a case.
// The IPv4 hook points emptied for a benchmark of the IP path itself and
// filled again: connection tracking registers its hooks at start-up, and
// its cost is its own benchmark's. The suite's task is the only walker
// and registers nothing meanwhile.
struct xt_ipv4_hooks_aside {
    list_head saved[NF_MAX_HOOKS];
    xt_ipv4_hooks_aside() {
        for (unsigned h = 0; h < NF_MAX_HOOKS; h++) {
            INIT_LIST_HEAD(&saved[h]);
            list_splice_init(&nf_hooks[AF_INET][h], &saved[h]);
        }
    }
    ~xt_ipv4_hooks_aside() {
        for (unsigned h = 0; h < NF_MAX_HOOKS; h++)
            list_splice_init(&saved[h], &nf_hooks[AF_INET][h]);
    }
    xt_ipv4_hooks_aside(const xt_ipv4_hooks_aside &) = delete;
    xt_ipv4_hooks_aside &operator=(const xt_ipv4_hooks_aside &) = delete;
};

struct xt_ip_counters {
    u32 at[IPSTATS_MIB_MAX];
    xt_ip_counters() {
        for (int i = 0; i < IPSTATS_MIB_MAX; i++)
            at[i] = ip_mib_read(&init_net, i);
    }
    u32 delta(int field) const { return ip_mib_read(&init_net, field) - at[field]; }
};

inline proto xt_inet_proto;

// A datagram (or stream) IPv4 socket as creation leaves it.
struct xt_inet_sock {
    sock *sk = nullptr;
    unsigned long saved_limit;
    explicit xt_inet_sock(u16 type = SOCK_DGRAM) {
        saved_limit = current->thread.addr_limit;
        current->thread.addr_limit = KERNEL_ADDR_LIMIT;
        xt_inet_proto.record_size = sizeof(inet_sock);
        sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &xt_inet_proto);
        if (!sk)
            return;
        sock_init_data(nullptr, sk);
        sk->sock_type = type;
        sk->ip_protocol = IPPROTO_UDP;
        inet_sk(sk)->unicast_ttl = -1;
        inet_sk(sk)->multicast_ttl = 1;
        inet_sk(sk)->multicast_loop = 1;
    }
    ~xt_inet_sock() {
        if (sk) {
            ip_mc_socket_leave_all(sk);
            ip_pending_flush(sk);
            skb_queue_purge(&sk->err_queue);
            kfree(inet_sk(sk)->ip_options_set);
            if (sk->route_cache)
                dst_release(sk->route_cache);
            sk_free(sk);
        }
        current->thread.addr_limit = saved_limit;
    }
    int set(int name, int val, unsigned len = sizeof(int)) {
        return ip_setsockopt(sk, 0, name, (char *)&val, len);
    }
    int get(int name, int *val, int len = sizeof(int)) {
        *val = 0;
        int l = len;
        int err = ip_getsockopt(sk, 0, name, (char *)val, &l);
        return err ? err : l;
    }
};

// The end marker a wire feeder sends (type 0x88b6), counted while the
// handler is in. Its first byte names the round it ends (0 the first),
// so a late marker of an earlier round ends no later one.
static atomic_t xt_wire_markers;
static u8 xt_wire_round;
static inline int xt_wire_marker_rx(skbuff *skb, net_device *, packet_handler *, net_device *) {
    if (skb->len >= 1 && skb->data[0] == xt_wire_round)
        atomic_inc(&xt_wire_markers);
    kfree_skb(skb);
    return 0;
}
static packet_handler xt_wire_marker_handler = { .type = htons(0x88b6), .rx_fn = xt_wire_marker_rx };

// Waits (20 s at most) for the feeder's end marker, then settle_ms more;
// whether the marker came. The marker handler is in.
static inline bool xt_wire_feed_wait(unsigned settle_ms) {
    for (int i = 0; i < 2000 && !atomic_read(&xt_wire_markers); i++)
        msleep(10);
    msleep(settle_ms);
    dev_remove_pack(&xt_wire_marker_handler);
    return atomic_read(&xt_wire_markers) >= 1;
}

// Announces the board ready to the feeder and waits for its end marker.
static inline bool xt_wire_feed(unsigned settle_ms) {
    xt_wire_round = 0;
    atomic_set(&xt_wire_markers, 0);
    dev_add_pack(&xt_wire_marker_handler);
    printk(KERN_INFO "xtest-feed: ready\n");
    return xt_wire_feed_wait(settle_ms);
}

// Asks a feeder that has sent a round of frames for the next: a broadcast
// frame of the marker's type on dev holding the next round's number, then
// the wait for that round's end marker.
static inline bool xt_wire_feed_next(net_device *dev, unsigned settle_ms) {
    skbuff *skb = alloc_skb(96, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve(skb, 32);
    u8 *f = (u8 *)skb_put(skb, 60);
    memset(f, 0, 60);
    memset(f, 0xff, 6);
    memcpy(f + 6, dev->hw_addr, 6);
    f[12] = 0x88;
    f[13] = 0xb6;
    f[14] = ++xt_wire_round;
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = htons(0x88b6);
    atomic_set(&xt_wire_markers, 0);
    dev_add_pack(&xt_wire_marker_handler);
    dev_queue_xmit(skb);
    return xt_wire_feed_wait(settle_ms);
}
