// ARP on test Ethernet devices: requests, probes and replies received as
// frames and the answers read off the transmit queue; arp_ignore,
// arp_filter, arp_accept, proxy ARP by setting, by entry and through the
// proxy queue; solicitations, the ioctls and their errors, /proc/net/arp,
// the multicast mapping, the hash, and the gratuitous request.
#include <asm/uaccess.h>
#include <net/arp.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/snmp.h>
#include <xumel/delay.h>
#include <xumel/jhash.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/drivers/net/xt_netdev.h>
#include <tests/kernel/net/rtnl_client.h>
#include "ip_fixture.h"

namespace {

// Packs the octets with the first one highest, so IP(10, 9, 0, 1) is 0x0a090001. The result goes
// into __be32 fields and is copied into frames with no byte swap, which gives network order only
// on a big-endian CPU.
#define IP(a, b, c, d) (((u32)(a) << 24) | ((u32)(b) << 16) | ((u32)(c) << 8) | (u32)(d))


// Serves both as the Ethernet source and as the ARP sender address of a received frame, so an
// answer is expected to carry it as destination and as target hardware address.
const u8 peer_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const u8 bcast_mac[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// An up device of the test driver with one address, keeping what it sends.
struct arp_dev {
    // Null when creation failed. The constructor cannot report that, so a case must assert dev
    // before it calls any other method, all of which use it unchecked except the destructor.
    net_device *dev;
    rtnl_client nl;
    arp_dev(u8 n, __be32 local, int plen) {
        dev = xt_netdev_create("xtarp%d", 1, n, nullptr);
        nl.open();
        if (!dev)
            return;
        // Set before the device comes up, so that whatever it transmits from then on lands on
        // tx_done, the queue that sent() reads and flush() empties.
        xt_priv(dev)->tx_mode = xt_tx_keep;
        xt_netdev_up(dev);
        ifaddrmsg m = { AF_INET, (u8)plen, 0, 0, (u32)dev->ifindex };
        rtnl_request r(RTM_NEWADDR, 0, &m, sizeof(m));
        r.u32_attr(IFA_LOCAL, local);
        nl.call(r);
        // Drops anything sent while the device came up and got its address; otherwise the first
        // sent() of a case could return that instead of the answer to its own frame.
        flush();
    }
    // Frames still kept are freed while the private data that holds their queue exists, then the
    // device goes.
    ~arp_dev() {
        if (!dev)
            return;
        flush();
        xt_netdev_destroy(dev);
    }
    in_device *idev() { return __in_dev_get_rtnl(dev); }
    void flush() { skb_queue_purge(&xt_priv(dev)->tx_done); }
    // A frame from the peer: Ethernet to dst, then the ARP packet.
    void receive(const u8 *dst, u16 op, __be32 sip, __be32 tip, u8 hw_len = 6, u16 proto = 0x0800,
                 unsigned len = 60) {
        // 60 bytes is the shortest Ethernet frame without its checksum. Zero filling leaves the
        // target hardware address as 0, as in a real request, and the bytes past 42 as padding. A
        // len above 60 would read beyond the buffer.
        u8 f[60] = {};
        memcpy(f, dst, 6);
        memcpy(f + 6, peer_mac, 6);
        f[12] = 0x08;
        f[13] = 0x06;
        arp_header *a = (arp_header *)(f + 14);
        a->hw_type = htons(1);
        a->proto_type = htons(proto);
        // Only the field changes with hw_len: the addresses below are laid out for 6-byte hardware
        // addresses regardless, so a case with 4 tests the header check alone.
        a->hw_len = hw_len;
        a->proto_len = 4;
        a->op = htons(op);
        // The addresses follow the 8-byte fixed part: sender hardware at 0, sender IP at 6, target
        // hardware at 10, target IP at 16. They are copied bytewise because the IP fields are not
        // aligned.
        u8 *p = (u8 *)(a + 1);
        memcpy(p, peer_mac, 6);
        memcpy(p + 6, &sip, 4);
        memcpy(p + 16, &tip, 4);
        xt_netdev_receive(dev, f, len, false);
        xt_netdev_drain(dev);
    }
    // The next sent ARP packet, waited for up to ms; null when none.
    skbuff *sent(int ms = 20) {
        // Polls ms + 1 times with a sleep after each miss, so even sent(0) looks once. Where
        // silence is expected the whole wait is spent, hence the short limits in those cases. The
        // caller owns the returned buffer and normally hands it to arp_parse().
        for (int i = 0; i <= ms; i++) {
            skbuff *skb = skb_dequeue(&xt_priv(dev)->tx_done);
            if (skb)
                return skb;
            msleep(1);
        }
        return nullptr;
    }
};

// Holds copies, not pointers into the frame, because arp_parse() frees the buffer before the
// caller looks at the fields.
struct arp_seen {
    u8 eth_dst[6];
    u16 op;
    u8 sha[6];
    __be32 sip;
    u8 tha[6];
    __be32 tip;
};

// Takes over skb and frees it whether or not it parses. Null gives false, so the result of sent()
// can be passed straight in. On false, s is left as it was and must not be read, unless an earlier
// call filled it.
bool arp_parse(skbuff *skb, arp_seen *s) {
    if (!skb)
        return false;
    const u8 *f = skb->data;
    // 42 is 14 bytes of Ethernet header, 8 of fixed ARP header and 20 of addresses. The length is
    // tested first so that the type bytes and the copies below stay within the frame.
    bool ok = skb->len >= 42 && f[12] == 0x08 && f[13] == 0x06;
    if (ok) {
        memcpy(s->eth_dst, f, 6);
        const arp_header *a = (const arp_header *)(f + 14);
        s->op = ntohs(a->op);
        const u8 *p = (const u8 *)(a + 1);
        memcpy(s->sha, p, 6);
        memcpy(&s->sip, p + 6, 4);
        memcpy(s->tha, p + 10, 6);
        memcpy(&s->tip, p + 16, 4);
    }
    kfree_skb(skb);
    return ok;
}

// The tests read 0 as no entry for that address on the device; otherwise it is one of the NUD_
// states.
int neigh_state_of(__be32 ip, net_device *dev) { return arp_gateway_state(ip, dev); }

// Requests and replies on one device, one case at a time.
void arp_receive_table(xtest *t) {
    arp_dev a(0x61, IP(10, 9, 0, 1), 24);
    arp_dev other(0x62, IP(10, 7, 0, 1), 24);
    XT_ASSERT(t, a.dev && other.dev);
    struct {
        const char *name;
        int ignore;
        u16 op;
        __be32 sip, tip;
        u8 hw_len;
        u16 proto;
        bool answered;
        __be32 reply_tip;
        // Rows that stop at reply_tip get a full 60-byte frame. The last three set it: 14 + 27 is
        // one byte short of a whole ARP packet, 14 + 8 ends after the fixed header, and 14 + 28 is
        // the smallest that is answered.
        unsigned len = 60;
    } cases[] = {
        { "request", 0, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 6, 0x0800, true, IP(10, 9, 0, 2) },
        { "probe", 0, 1, 0, IP(10, 9, 0, 1), 6, 0x0800, true, 0 },
        { "probe other host", 0, 1, 0, IP(10, 9, 0, 5), 6, 0x0800, false, 0 },
        { "loopback", 0, 1, IP(10, 9, 0, 2), IP(127, 0, 0, 1), 6, 0x0800, false, 0 },
        { "multicast", 0, 1, IP(10, 9, 0, 2), IP(224, 0, 0, 1), 6, 0x0800, false, 0 },
        { "not ours", 0, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 7), 6, 0x0800, false, 0 },
        { "bad hw len", 0, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 4, 0x0800, false, 0 },
        { "bad protocol", 0, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 6, 0x86dd, false, 0 },
        { "bad op", 0, 3, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 6, 0x0800, false, 0 },
        { "ignore 8", 8, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 6, 0x0800, false, 0 },
        { "ignore 1, ours", 1, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 6, 0x0800, true, IP(10, 9, 0, 2) },
        { "ignore 1, other device", 1, 1, IP(10, 9, 0, 2), IP(10, 7, 0, 1), 6, 0x0800, false, 0 },
        { "ignore 0, other device", 0, 1, IP(10, 9, 0, 2), IP(10, 7, 0, 1), 6, 0x0800, true, IP(10, 9, 0, 2) },
        { "ignore 2, sender outside", 2, 1, IP(10, 5, 0, 2), IP(10, 9, 0, 1), 6, 0x0800, false, 0 },
        { "ignore 2, sender inside", 2, 1, IP(10, 9, 0, 3), IP(10, 9, 0, 1), 6, 0x0800, true, IP(10, 9, 0, 3) },
        { "probe ignore 8", 8, 1, 0, IP(10, 9, 0, 1), 6, 0x0800, false, 0 },
        { "truncated", 0, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 6, 0x0800, false, 0, 14 + 27 },
        { "header only", 0, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 6, 0x0800, false, 0, 14 + 8 },
        { "whole", 0, 1, IP(10, 9, 0, 2), IP(10, 9, 0, 1), 6, 0x0800, true, IP(10, 9, 0, 2), 14 + 28 },
    };
    for (auto &c : cases) {
        IN_DEV_CONF_GET(a.idev(), ARP_IGNORE) = c.ignore;
        // A late or extra packet of the previous row must not be taken for this row's answer.
        a.flush();
        a.receive(bcast_mac, c.op, c.sip, c.tip, c.hw_len, c.proto, c.len);
        arp_seen s;
        bool got = arp_parse(a.sent(c.answered ? 50 : 5), &s);
        XT_CASE_EQ(t, c.name, got, c.answered);
        if (got) {
            XT_CASE_EQ(t, c.name, s.op, 2);
            // The reply swaps the roles: its sender is the address that was asked for, its target
            // the one that asked. A probe has sender 0, so its reply's target is 0 as well.
            XT_CASE_EQ(t, c.name, s.sip, c.tip);
            XT_CASE_EQ(t, c.name, s.tip, c.reply_tip);
            XT_CASE_EQ(t, c.name, memcmp(s.sha, a.dev->hw_addr, 6), 0);
            XT_CASE_EQ(t, c.name, memcmp(s.tha, peer_mac, 6), 0);
            XT_CASE_EQ(t, c.name, memcmp(s.eth_dst, peer_mac, 6), 0);
        }
    }
    IN_DEV_CONF_GET(a.idev(), ARP_IGNORE) = 0;
    // The answered request left the sender's entry, stale with its address.
    XT_EXPECT_EQ(t, neigh_state_of(IP(10, 9, 0, 2), a.dev), NUD_STALE);
    XT_EXPECT_EQ(t, neigh_state_of(IP(10, 5, 0, 2), a.dev), 0);
}

// A reply nobody asked for makes an entry only with arp_accept; one for
// an entry the host has updates it.
void arp_accept_replies(xtest *t) {
    arp_dev a(0x63, IP(10, 9, 1, 1), 24);
    XT_ASSERT(t, a.dev);
    // Sent to the device's own address, so only the missing entry and arp_accept at 0 keep it from
    // being learned.
    a.receive(a.dev->hw_addr, 2, IP(10, 9, 1, 3), IP(10, 9, 1, 1));
    XT_EXPECT_EQ(t, neigh_state_of(IP(10, 9, 1, 3), a.dev), 0);
    IPV4_DEVCONF_ALL(&init_net, ARP_ACCEPT) = 1;
    a.receive(a.dev->hw_addr, 2, IP(10, 9, 1, 3), IP(10, 9, 1, 1));
    // The setting belongs to the whole namespace, so it is put back as soon as the frame is
    // processed, before a check can see or leave it changed.
    IPV4_DEVCONF_ALL(&init_net, ARP_ACCEPT) = 0;
    XT_EXPECT_EQ(t, neigh_state_of(IP(10, 9, 1, 3), a.dev), NUD_REACHABLE);
    // A broadcast reply only marks an entry stale.
    __be32 ip = IP(10, 9, 1, 4);
    // Creating the entry first is what lets the next reply count with arp_accept off. The
    // reference keeps n valid for the checks and is given back at the end.
    neighbour *n = neigh_create(&arp_neigh_table, &ip, a.dev);
    XT_ASSERT(t, !IS_ERR(n));
    a.receive(bcast_mac, 2, ip, IP(10, 9, 1, 1));
    XT_EXPECT_EQ(t, n->state, NUD_STALE);
    // Stale concerns only the confidence in the entry; the address from the broadcast reply is
    // stored all the same.
    XT_EXPECT_EQ(t, memcmp(n->link_addr, peer_mac, 6), 0);
    neigh_release(n);
}

// arp_filter: a request whose answer would leave by another device.
void arp_filter_other_device(xtest *t) {
    arp_dev a(0x64, IP(10, 9, 2, 1), 24);
    arp_dev b(0x65, IP(10, 6, 0, 1), 24);
    XT_ASSERT(t, a.dev && b.dev);
    IN_DEV_CONF_GET(a.idev(), ARPFILTER) = 1;
    arp_seen s;
    // The sender is routed through b: no answer on a, and counted.
    u32 filtered = snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_ARPFILTER);
    a.receive(bcast_mac, 1, IP(10, 6, 0, 9), IP(10, 9, 2, 1));
    XT_EXPECT(t, !arp_parse(a.sent(5), &s));
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_ext_mib, EXT_MIB_ARPFILTER), filtered + 1);
    a.receive(bcast_mac, 1, IP(10, 9, 2, 9), IP(10, 9, 2, 1));
    XT_EXPECT(t, arp_parse(a.sent(50), &s));
    IN_DEV_CONF_GET(a.idev(), ARPFILTER) = 0;
    // The same request as the first one, now answered on a: the silence before was the filter's
    // doing and not that of the address or the route.
    a.receive(bcast_mac, 1, IP(10, 6, 0, 9), IP(10, 9, 2, 1));
    XT_EXPECT(t, arp_parse(a.sent(50), &s));
}

// Calls the table's handler directly with a kernel pointer. The handler copies the request as user
// memory, so the address limit is raised around the call and then restored; without that the copy
// would refuse a kernel address. What a get writes back appears in r.
int arp_ioctl(unsigned cmd, arp_ioctl_req *r) {
    unsigned long saved = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    int rc = arp_table_ioctl(&init_net, cmd, r);
    current->thread.addr_limit = saved;
    return rc;
}

// A null dev leaves the name empty, which means no device given, and a null mac leaves the
// hardware family 0. The netmask is zero too, so a caller that wants a mask fills it in
// afterwards.
arp_ioctl_req arp_req(__be32 ip, const char *dev, int flags, const u8 *mac = nullptr) {
    arp_ioctl_req r = {};
    r.proto_addr.sa_family = AF_INET;
    ((sockaddr_in *)&r.proto_addr)->sin_addr = ip;
    r.flags = flags;
    if (dev)
        strcpy(r.dev_name, dev);
    if (mac) {
        r.hw_addr.sa_family = 1;
        memcpy(r.hw_addr.sa_data, mac, 6);
    }
    return r;
}

// Proxy ARP: by proxy_arp and medium_id, by a proxy entry, and through
// the proxy queue when the request was broadcast.
void arp_proxy(xtest *t) {
    arp_dev a(0x66, IP(10, 9, 3, 1), 24);
    arp_dev b(0x67, IP(10, 4, 0, 1), 24);
    XT_ASSERT(t, a.dev && b.dev);
    in_device *ia = a.idev();
    // Proxying answers for hosts that this one would forward to, so forwarding stays on for the
    // whole case. The first request below shows that it is not enough alone.
    IN_DEV_CONF_GET(ia, FORWARDING) = 1;
    arp_seen s;
    // Nothing without proxying.
    a.receive(a.dev->hw_addr, 1, IP(10, 9, 3, 2), IP(10, 4, 0, 5));
    XT_EXPECT(t, !arp_parse(a.sent(5), &s));
    IN_DEV_CONF_GET(ia, PROXY_ARP) = 1;
    struct {
        const char *name;
        // Medium ids of the receiving device and of the device that routes to the target. On the
        // receiving side 0 proxies without comparing and -1 turns proxying off; otherwise the ids
        // must differ, and -1 on the route's side refuses too. So 2 and 3 answer, 2 and 2 do not.
        int in_mi, out_mi;
        __be32 tip;
        bool answered;
    } cases[] = {
        { "medium 0", 0, 0, IP(10, 4, 0, 5), true },
        { "on the receiving device", 0, 0, IP(10, 9, 3, 5), false },
        { "medium -1", -1, 0, IP(10, 4, 0, 5), false },
        { "same medium", 2, 2, IP(10, 4, 0, 5), false },
        { "other medium", 2, 3, IP(10, 4, 0, 5), true },
        { "route device -1", 2, -1, IP(10, 4, 0, 5), false },
    };
    for (auto &c : cases) {
        IN_DEV_CONF_GET(ia, MEDIUM_ID) = c.in_mi;
        IN_DEV_CONF_GET(b.idev(), MEDIUM_ID) = c.out_mi;
        a.receive(a.dev->hw_addr, 1, IP(10, 9, 3, 2), c.tip);
        bool got = arp_parse(a.sent(c.answered ? 50 : 5), &s);
        XT_CASE_EQ(t, c.name, got, c.answered);
        if (got) {
            XT_CASE_EQ(t, c.name, s.sip, c.tip);
            XT_CASE_EQ(t, c.name, memcmp(s.sha, a.dev->hw_addr, 6), 0);
        }
    }
    IN_DEV_CONF_GET(ia, MEDIUM_ID) = 0;
    IN_DEV_CONF_GET(b.idev(), MEDIUM_ID) = 0;

    // Broadcast: the answer waits in the proxy queue for up to proxy_delay.
    ia->arp_parms->proxy_delay = 60;
    a.receive(bcast_mac, 1, IP(10, 9, 3, 2), IP(10, 4, 0, 6));
    // The long wait covers the delay in the queue; the second round, with a delay of 0, has to
    // answer within 50 ms.
    XT_EXPECT(t, arp_parse(a.sent(300), &s));
    XT_EXPECT_EQ(t, s.sip, IP(10, 4, 0, 6));
    ia->arp_parms->proxy_delay = 0;
    a.receive(bcast_mac, 1, IP(10, 9, 3, 2), IP(10, 4, 0, 6));
    XT_EXPECT(t, arp_parse(a.sent(50), &s));
    IN_DEV_CONF_GET(ia, PROXY_ARP) = 0;

    // A proxy entry for one address on a.
    arp_ioctl_req r = arp_req(IP(10, 4, 0, 7), a.dev->name, ATF_PUBL | ATF_NETMASK);
    ((sockaddr_in *)&r.netmask)->sin_addr = 0xffffffffu;
    XT_EXPECT_EQ(t, arp_ioctl(0x8955, &r), 0);
    a.receive(a.dev->hw_addr, 1, IP(10, 9, 3, 2), IP(10, 4, 0, 7));
    XT_EXPECT(t, arp_parse(a.sent(50), &s));
    a.receive(a.dev->hw_addr, 1, IP(10, 9, 3, 2), IP(10, 4, 0, 8));
    XT_EXPECT(t, !arp_parse(a.sent(5), &s));
    char text[1024];
    XT_ASSERT(t, proc_read_text("net/arp", text, sizeof(text)) > 0);
    char line[128];
    // A proxy entry has no hardware address of its own and is listed with zeros; flags 0xc are the
    // published and permanent bits, 8 + 4.
    sprintf(line, "%-16s 0x%-10x0x%-10x%s     *        %s\n", "10.4.0.7", 1, 0xc, "00:00:00:00:00:00", a.dev->name);
    XT_EXPECT(t, strstr(text, line) != nullptr);
    XT_EXPECT_EQ(t, arp_ioctl(0x8953, &r), 0);
    // The proxy entry is really gone after the first delete, unlike an ordinary entry, which a
    // delete only marks failed.
    XT_EXPECT_EQ(t, arp_ioctl(0x8953, &r), -ENOENT);

    // Published with mask 0 and no device: proxying for the namespace.
    arp_ioctl_req all = arp_req(IP(10, 4, 0, 0), nullptr, ATF_PUBL | ATF_NETMASK);
    XT_EXPECT_EQ(t, arp_ioctl(0x8955, &all), 0);
    XT_EXPECT_EQ(t, IPV4_DEVCONF_ALL(&init_net, PROXY_ARP), 1);
    XT_EXPECT_EQ(t, arp_ioctl(0x8953, &all), 0);
    XT_EXPECT_EQ(t, IPV4_DEVCONF_ALL(&init_net, PROXY_ARP), 0);
    IN_DEV_CONF_GET(ia, FORWARDING) = 0;
}

// Set, get and delete, and the errors, against /proc/net/arp.
void arp_ioctls(xtest *t) {
    arp_dev a(0x68, IP(10, 9, 4, 1), 24);
    XT_ASSERT(t, a.dev);
    const u8 mac[6] = { 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee };
    arp_ioctl_req r = arp_req(IP(10, 9, 4, 9), a.dev->name, ATF_PERM, mac);
    XT_EXPECT_EQ(t, arp_ioctl(0x8955, &r), 0);
    arp_ioctl_req g = arp_req(IP(10, 9, 4, 9), a.dev->name, 0);
    XT_EXPECT_EQ(t, arp_ioctl(0x8954, &g), 0);
    // ATF_COM was not asked for; it is reported because the entry has a valid hardware address.
    XT_EXPECT_EQ(t, g.flags, ATF_PERM | ATF_COM);
    XT_EXPECT_EQ(t, memcmp(g.hw_addr.sa_data, mac, 6), 0);
    XT_EXPECT_EQ(t, g.hw_addr.sa_family, 1);
    XT_EXPECT_EQ(t, strcmp(g.dev_name, a.dev->name), 0);
    char text[1024], line[128];
    XT_ASSERT(t, proc_read_text("net/arp", text, sizeof(text)) > 0);
    const char *head = "IP address       HW type     Flags       HW address            Mask     Device\n";
    XT_EXPECT(t, !strncmp(text, head, strlen(head)));
    sprintf(line, "%-16s 0x%-10x0x%-10x%s     *        %s\n", "10.9.4.9", 1, 6, "02:aa:bb:cc:dd:ee", a.dev->name);
    XT_EXPECT(t, strstr(text, line) != nullptr);
    // Without a device: the on-link route's.
    arp_ioctl_req nodev = arp_req(IP(10, 9, 4, 10), nullptr, ATF_COM, mac);
    XT_EXPECT_EQ(t, arp_ioctl(0x8955, &nodev), 0);
    XT_EXPECT_EQ(t, neigh_state_of(IP(10, 9, 4, 10), a.dev), NUD_STALE);
    XT_EXPECT_EQ(t, arp_ioctl(0x8953, &nodev), 0);
    XT_EXPECT_EQ(t, neigh_state_of(IP(10, 9, 4, 10), a.dev), NUD_FAILED);
    XT_EXPECT_EQ(t, arp_ioctl(0x8953, &r), 0);
    // Deleting leaves the entry in the table in the failed state, so a get still finds it, with
    // flags 0, and it is still listed in /proc/net/arp.
    XT_EXPECT_EQ(t, arp_ioctl(0x8954, &g), 0);
    XT_EXPECT_EQ(t, g.flags, 0);
    XT_ASSERT(t, proc_read_text("net/arp", text, sizeof(text)) > 0);
    XT_EXPECT(t, strstr(text, "10.9.4.9 ") != nullptr);

    struct {
        const char *name;
        unsigned cmd;
        arp_ioctl_req r;
        int err;
    } cases[] = {
        { "unknown command", 0x8956, arp_req(IP(10, 9, 4, 9), a.dev->name, 0), -EINVAL },
        { "family", 0x8954, arp_req(IP(10, 9, 4, 9), a.dev->name, 0), -EPFNOSUPPORT },
        { "netmask unpublished", 0x8955, arp_req(IP(10, 9, 4, 9), a.dev->name, ATF_NETMASK, mac), -EINVAL },
        { "dontpub unpublished", 0x8955, arp_req(IP(10, 9, 4, 9), a.dev->name, ATF_DONTPUB, mac), -EINVAL },
        { "get without device", 0x8954, arp_req(IP(10, 9, 4, 9), nullptr, 0), -ENODEV },
        { "no such device", 0x8954, arp_req(IP(10, 9, 4, 9), "nosuch0", 0), -ENODEV },
        { "no entry", 0x8954, arp_req(IP(10, 9, 4, 77), a.dev->name, 0), -ENXIO },
        { "delete no entry", 0x8953, arp_req(IP(10, 9, 4, 77), a.dev->name, 0), -ENXIO },
        { "hw family", 0x8955, arp_req(IP(10, 9, 4, 9), a.dev->name, ATF_COM, mac), -EINVAL },
        { "published mask", 0x8955, arp_req(IP(10, 9, 4, 9), a.dev->name, ATF_PUBL | ATF_NETMASK), -EINVAL },
        { "unreachable", 0x8955, arp_req(IP(10, 200, 0, 1), nullptr, ATF_COM, mac), -ENETUNREACH },
    };
    // These patches go by position: row 1 is "family", 8 is "hw family" and 9 is "published mask",
    // whose mask is neither 0 nor all ones. A row inserted above them means changing the numbers.
    cases[1].r.proto_addr.sa_family = 10;
    cases[8].r.hw_addr.sa_family = 772;
    ((sockaddr_in *)&cases[9].r.netmask)->sin_addr = 0xffffff00u;
    for (auto &c : cases)
        XT_CASE_EQ(t, c.name, arp_ioctl(c.cmd, &c.r), c.err);
}

// Solicitations: the first goes broadcast from the device's address; a
// probe of an entry that is not valid goes unicast all the same.
void arp_solicitations(xtest *t) {
    arp_dev a(0x69, IP(10, 9, 5, 1), 24);
    XT_ASSERT(t, a.dev);
    __be32 ip = IP(10, 9, 5, 7);
    neighbour *n = neigh_create(&arp_neigh_table, &ip, a.dev);
    XT_ASSERT(t, !IS_ERR(n));
    // 1 says that the entry is not usable yet; the call also starts the resolution whose first
    // request is read next.
    XT_EXPECT_EQ(t, neigh_event_send(n, nullptr), 1);
    arp_seen s;
    XT_ASSERT(t, arp_parse(a.sent(100), &s));
    XT_EXPECT_EQ(t, s.op, 1);
    XT_EXPECT_EQ(t, memcmp(s.eth_dst, bcast_mac, 6), 0);
    XT_EXPECT_EQ(t, s.sip, IP(10, 9, 5, 1));
    XT_EXPECT_EQ(t, s.tip, ip);
    // The reply resolves it.
    a.receive(a.dev->hw_addr, 2, ip, IP(10, 9, 5, 1));
    XT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
    // A unicast probe of an entry that is not valid: logged and sent.
    write_lock_bh(&n->lock);
    // Only the state is turned back. link_addr still holds peer_mac from the reply, which gives
    // the unicast probe its destination.
    n->state = NUD_INCOMPLETE;
    // At 0 the count is below ucast_solicit, so the next solicitation is a unicast one.
    atomic_set(&n->probe_count, 0);
    write_unlock_bh(&n->lock);
    a.flush();
    n->output_ops->solicit(n, nullptr);
    XT_ASSERT(t, arp_parse(a.sent(50), &s));
    XT_EXPECT_EQ(t, memcmp(s.eth_dst, peer_mac, 6), 0);
    // app_solicit's turn: nothing.
    a.idev()->arp_parms->app_solicit = 1;
    // With ucast_solicit at 3, a count of 3 has used up the unicast probes, and app_solicit 1
    // claims the next turn. Neither a unicast nor a broadcast request may leave.
    atomic_set(&n->probe_count, 3);
    n->output_ops->solicit(n, nullptr);
    XT_EXPECT(t, !arp_parse(a.sent(5), &s));
    a.idev()->arp_parms->app_solicit = 0;
    // Ends the entry as failed before the reference is dropped, so it does not stay in the
    // incomplete state written by hand above.
    neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    // Entries take the device's parameters.
    n = neigh_create(&arp_neigh_table, &ip, a.dev);
    XT_ASSERT(t, !IS_ERR(n));
    XT_EXPECT(t, n->tunables == a.idev()->arp_parms);
    neigh_release(n);
}

// The multicast mapping by device type, and the hash's words.
void arp_mapping_and_hash(xtest *t) {
    arp_dev a(0x6a, IP(10, 9, 6, 1), 24);
    XT_ASSERT(t, a.dev);
    struct {
        u16 type;
        __be32 group;
        int dir;
        int err;
        u8 mac[6];
    } cases[] = {
        { 1, IP(224, 1, 2, 3), 0, 0, { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 } },
        { 1, IP(239, 255, 255, 255), 0, 0, { 0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff } },
        { 774, IP(224, 129, 0, 1), 0, 0, { 0x01, 0x00, 0x5e, 0x01, 0x00, 0x01 } },
        { 800, IP(224, 1, 2, 3), 0, 0, { 0xc0, 0x00, 0x00, 0x04, 0x00, 0x00 } },
        { 772, IP(224, 1, 2, 3), 0, -EINVAL, {} },
        { 772, IP(224, 1, 2, 3), 1, 0, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff } },
    };
    // The loop overwrites the live device's type to reach each mapping, so the real one is kept
    // and put back before the device is used again or destroyed.
    u16 type = a.dev->type;
    for (auto &c : cases) {
        a.dev->type = c.type;
        u8 mac[MAX_ADDR_LEN] = {};
        XT_EXPECT_EQ(t, arp_multicast_map(c.group, mac, a.dev, c.dir), c.err);
        if (!c.err)
            XT_EXPECT_EQ(t, memcmp(mac, c.mac, 6), 0);
    }
    a.dev->type = type;
    // key + golden ratio, index + golden ratio, the seed: one mix.
    __be32 key = IP(10, 9, 6, 2);
    u32 x = key + JHASH_GOLDEN_RATIO, y = (u32)a.dev->ifindex + JHASH_GOLDEN_RATIO,
        z = arp_neigh_table.hash_seed;
    // Mixes in place; z, which began as the seed, is the hash. The device index is one of the
    // inputs, so the same address on two devices is hashed from different words.
    __jhash_mix(x, y, z);
    XT_EXPECT_EQ(t, arp_neigh_table.hash_fn(&key, a.dev), z);
}

// Announcing to peers sends a gratuitous request from the first address;
// so does a new hardware address with arp_notify.
void arp_gratuitous(xtest *t) {
    arp_dev a(0x6b, IP(10, 9, 7, 1), 24);
    XT_ASSERT(t, a.dev);
    // Notifier chains for devices are called with the rtnl lock held. It is released before
    // sent(), which sleeps while it waits.
    rtnl_lock();
    netdev_notify(NETDEV_NOTIFY_PEERS, a.dev);
    rtnl_unlock();
    arp_seen s;
    XT_ASSERT(t, arp_parse(a.sent(50), &s));
    XT_EXPECT_EQ(t, s.op, 1);
    XT_EXPECT_EQ(t, s.sip, IP(10, 9, 7, 1));
    // Sender and target are the same address: this is what makes the request gratuitous, and peers
    // refresh their entry from the sender fields.
    XT_EXPECT_EQ(t, s.tip, IP(10, 9, 7, 1));
    XT_EXPECT_EQ(t, memcmp(s.eth_dst, bcast_mac, 6), 0);
    rtnl_lock();
    netdev_notify(NETDEV_CHANGEADDR, a.dev);
    rtnl_unlock();
    // arp_notify is still off here, so the same event that is answered with a packet below sends
    // nothing.
    XT_EXPECT(t, !arp_parse(a.sent(5), &s));
    IN_DEV_CONF_GET(a.idev(), ARP_NOTIFY) = 1;
    rtnl_lock();
    netdev_notify(NETDEV_CHANGEADDR, a.dev);
    rtnl_unlock();
    XT_EXPECT(t, arp_parse(a.sent(50), &s));
    // Each device has its neighbour settings.
    char path[64], text[32];
    sprintf(path, "sys/net/ipv4/neigh/%s/ucast_solicit", a.dev->name);
    // The 3 read here is also the number of unicast probes that arp_solicitations counts on.
    XT_EXPECT(t, proc_read_text(path, text, sizeof(text)) > 0 && !strcmp(text, "3\n"));
    XT_EXPECT(t, proc_read_text("sys/net/ipv4/neigh/default/gc_thresh3", text, sizeof(text)) > 0 &&
                     !strcmp(text, "1024\n"));
}

} // namespace

XTEST_SUITE(net_ipv4_arp, XTEST_CASE(arp_receive_table), XTEST_CASE(arp_accept_replies),
            XTEST_CASE(arp_filter_other_device), XTEST_CASE(arp_proxy), XTEST_CASE(arp_ioctls),
            XTEST_CASE(arp_solicitations), XTEST_CASE(arp_mapping_and_hash), XTEST_CASE(arp_gratuitous));
