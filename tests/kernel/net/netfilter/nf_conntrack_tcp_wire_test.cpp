// The TCP tracker on a router board: scapy's segments between a client
// and a server behind a gateway on the same link (tests/net/
// tcp_track_frames.py) are forwarded and tracked with the test logger
// bound. The suite prints what the logger got as "xtest-log:" lines and
// checks the connections left; tshark reads what was forwarded.
#include <net/netfilter/nf_conntrack_tcp.h>
#include <net/rtnetlink.h>
#include <net/tcp.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/ipv4/icmp_fixture.h>
#include <tests/kernel/net/netfilter/nf_test_objects.h>

namespace {

int wire_addr(rtnl_client &nl, int type, net_device *dev, __be32 local, int plen) {
    ifaddrmsg m = { AF_INET, (u8)plen, 0, 0, (u32)dev->ifindex };
    rtnl_request r(type, type == RTM_NEWADDR ? NLM_F_CREATE : 0, &m, sizeof(m));
    r.u32_attr(IFA_LOCAL, local);
    return nl.call(r);
}

int wire_route(rtnl_client &nl, __be32 dst, int plen, __be32 gw, net_device *dev) {
    rtmsg m = {};
    m.rtm_family = AF_INET;
    m.rtm_dst_len = (u8)plen;
    m.rtm_table = RT_TABLE_MAIN;
    m.rtm_protocol = 3;
    m.rtm_scope = RT_SCOPE_UNIVERSE;
    m.rtm_type = RTN_UNICAST;
    rtnl_request r(RTM_NEWROUTE, NLM_F_CREATE, &m, sizeof(m));
    r.u32_attr(RTA_DST, dst).u32_attr(RTA_GATEWAY, gw).u32_attr(RTA_OIF, (u32)dev->ifindex);
    return nl.call(r);
}

bool wire_neighbour(net_device *dev, __be32 addr, const u8 *mac) {
    neighbour *n = neigh_create(&arp_neigh_table, &addr, dev);
    if (IS_ERR(n))
        return false;
    int err = neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err == 0;
}

// The client's connection of port to the server, or null; a reference.
nf_conn *client_conn(u16 port) {
    nf_ct_tuple tuple = {};
    tuple.src.u3.ip = IP(10, 0, 3, 2);
    tuple.src.u.port = htons(port);
    tuple.src.l3num = AF_INET;
    tuple.dst.u3.ip = IP(10, 0, 5, 2);
    tuple.dst.u.port = htons(80);
    tuple.dst.protonum = IPPROTO_TCP;
    nf_ct_tuple_node *h = nf_conntrack_find_get(&init_net, &tuple);
    return h ? nf_ct_tuplehash_to_ctrack(h) : nullptr;
}

const tcp_ct_state *tcp_of(const nf_conn *ct) { return (const tcp_ct_state *)ct->proto.area; }

void tcp_track_wire(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    rtnl_client nl;
    XT_ASSERT(t, nl.open() == 0);
    XT_ASSERT(t, wire_addr(nl, RTM_NEWADDR, dev, IP(10, 0, 3, 1), 24) == 0);
    static const u8 client_mac[6] = { 0x52, 0x54, 0x00, 0xaa, 0xbb, 0x01 };
    static const u8 gw_mac[6] = { 0x52, 0x54, 0x00, 0xaa, 0xbb, 0x02 };
    XT_ASSERT(t, wire_neighbour(dev, IP(10, 0, 3, 2), client_mac));
    XT_ASSERT(t, wire_neighbour(dev, IP(10, 0, 3, 3), gw_mac));
    XT_ASSERT(t, wire_route(nl, IP(10, 0, 5, 0), 24, IP(10, 0, 3, 3), dev) == 0);
    run_in_thread([t] {
        XT_EXPECT(t, proc_write_text("sys/net/ipv4/ip_forward", "1\n") > 0);
        proc_write_text("sys/net/core/message_cost", "0\n");
    });
    route_cache_flush(&init_net, 0);
    XT_ASSERT(t, nf_log_register(2, &xt_logger) == 0);
    xt_log_reset();
    init_net.ct.sysctl_log_invalid = 6;

    XT_EXPECT(t, xt_wire_feed(200));

    init_net.ct.sysctl_log_invalid = 0;
    nf_log_unregister(&xt_logger);
    unsigned kept = xt_log_count < XT_LOG_MAX ? xt_log_count : XT_LOG_MAX;
    for (unsigned i = 0; i < kept; i++)
        printk(KERN_INFO "xtest-log: %s\n", xt_log_prefix(i));
    static const struct {
        u16 port;
        u8 state;
        int scale0, scale1; // -1: not checked
        u8 flags1;
        int retrans;
    } conns[] = {
        { 41000, TCP_CT_ESTABLISHED, 2, 3, 0x23, 0 },
        { 41001, TCP_CT_ESTABLISHED, 14, 14, 0x23, 0 },
        { 41002, TCP_CT_ESTABLISHED, 0, 0, 0x0a, -1 }, // picked up: liberal
        { 41003, TCP_CT_ESTABLISHED, 2, 3, 0x23, -1 }, // the invalid RST changed nothing
        { 41005, TCP_CT_ESTABLISHED, 2, 3, 0x23, 3 },
    };
    for (const auto &c : conns) {
        char name[16];
        snprintf(name, sizeof(name), "port %u", c.port);
        nf_conn *ct = client_conn(c.port);
        XT_CASE_EQ(t, name, ct != nullptr, 1);
        if (!ct)
            continue;
        const tcp_ct_state *s = tcp_of(ct);
        XT_CASE_EQ(t, name, s->state, c.state);
        XT_CASE_EQ(t, name, s->seen[0].scale, c.scale0);
        XT_CASE_EQ(t, name, s->seen[1].scale, c.scale1);
        XT_CASE_EQ(t, name, s->seen[1].flags & ~TCP_CT_DATA_UNACKNOWLEDGED, c.flags1);
        if (c.retrans >= 0)
            XT_CASE_EQ(t, name, s->retrans, c.retrans);
        long left = (long)(ct->timeout.expires - jiffies) / HZ;
        if (c.retrans == 3)
            XT_CASE_EQ(t, name, left <= 300 && left > 290, 1);
        else
            XT_CASE_EQ(t, name, left > 300, 1);
        nf_ct_put(ct);
    }
    // The connection whose SYN-ACK came out of step is gone.
    XT_EXPECT(t, client_conn(41004) == nullptr);
    // Nothing tracked the segments with bad flags or a bad header.
    XT_EXPECT(t, client_conn(41006) == nullptr);
    XT_EXPECT(t, client_conn(41007) == nullptr);

    // With loose pick-up off, a bare ACK of no connection passes untracked.
    run_in_thread([t] {
        XT_EXPECT(t, proc_write_text("sys/net/netfilter/nf_conntrack_tcp_loose", "0\n") > 0);
    });
    XT_EXPECT(t, xt_wire_feed_next(dev, 200));
    run_in_thread([t] {
        XT_EXPECT(t, proc_write_text("sys/net/netfilter/nf_conntrack_tcp_loose", "1\n") > 0);
    });
    XT_EXPECT(t, client_conn(41008) == nullptr);
    printk(KERN_INFO "xtest-wire: done\n");

    run_in_thread([] {
        proc_write_text("sys/net/ipv4/ip_forward", "0\n");
        proc_write_text("sys/net/core/message_cost", "5\n");
    });
    nf_conntrack_flush_report(&init_net, 0, 0);
    XT_EXPECT(t, wire_addr(nl, RTM_DELADDR, dev, IP(10, 0, 3, 1), 24) == 0);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

} // namespace

XTEST_SUITE(net_nf_conntrack_tcp_wire, XTEST_CASE(tcp_track_wire));
