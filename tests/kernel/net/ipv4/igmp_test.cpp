// Multicast membership through the IP-level socket options on a test
// device: the all-hosts group a device holds while up, joins with their
// limits, sources one at a time in include mode up to "igmp_max_msf", the
// last one removed leaving the group, whole filters set and read back, the
// device's and the socket's admission tests, the reset at device down and
// the memberships dropped at close.
#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/rtnetlink.h>
#include "ip_fixture.h"

static const u8 all_hosts_mac[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };

static ip_mc_group *dev_group(net_device *dev, __be32 group) {
    in_device *in_dev = __in_dev_get_rtnl(dev);
    for (ip_mc_group *im = in_dev ? in_dev->mc_list : nullptr; im; im = im->next)
        if (im->multiaddr == group)
            return im;
    return nullptr;
}

static bool dev_has_mac(net_device *dev, const u8 *mac) {
    for (dev_addr_list *d = dev->multicast_list; d; d = d->next)
        if (!memcmp(d->da_addr, mac, 6))
            return true;
    return false;
}

static int accepts(net_device *dev, __be32 group, __be32 src) {
    return ip_mc_dev_accepts(__in_dev_get_rtnl(dev), group, src, IPPROTO_UDP);
}

static int join(xt_inet_sock &s, __be32 group, int ifindex, int name = IPSO_ADD_MEMBERSHIP) {
    mcast_if_request mreq = { group, 0, ifindex };
    return ip_setsockopt(s.sk, 0, name, (char *)&mreq, sizeof(mreq));
}

static void storage(mcast_addr_storage *ss, __be32 a) {
    memset(ss, 0, sizeof(*ss));
    ss->ss_family = AF_INET;
    memcpy(ss->data + 2, &a, 4);
}

static int group_source(xt_inet_sock &s, int name, int ifindex, __be32 group, __be32 src) {
    static group_source_request r; // off the test thread's small stack
    r.gsr_interface = (u32)ifindex;
    storage(&r.gsr_group, group);
    storage(&r.gsr_source, src);
    return ip_setsockopt(s.sk, 0, name, (char *)&r, sizeof(r));
}

// A device that comes up holds 224.0.0.1 and its link-layer address;
// down takes both away.
static void igmp_all_hosts(xtest *t) {
    net_device *dev = xt_netdev_create("xtmc%d", 1, 120, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    rtnl_lock();
    ip_mc_group *im = dev_group(dev, xt_ip(224, 0, 0, 1));
    XT_EXPECT(t, im && im->users == 1 && im->loaded);
    XT_EXPECT(t, dev_has_mac(dev, all_hosts_mac));
    rtnl_unlock();
    xt_netdev_down(dev);
    rtnl_lock();
    XT_EXPECT(t, !dev_group(dev, xt_ip(224, 0, 0, 1)));
    XT_EXPECT(t, !dev_has_mac(dev, all_hosts_mac));
    rtnl_unlock();
    xt_netdev_destroy(dev);
}

// Joins: the same group twice on one interface, a unicast group, an
// unknown interface, the 21st membership; a leave of what was never joined.
static void igmp_join_limits(xtest *t) {
    xt_ip_dev d(121);
    XT_ASSERT(t, d.dev);
    int ifindex = d.dev->ifindex;
    xt_inet_sock s;
    XT_ASSERT(t, s.sk);
    __be32 g = xt_ip(239, 1, 1, 1);
    XT_EXPECT_EQ(t, join(s, g, ifindex), 0);
    XT_EXPECT_EQ(t, join(s, g, ifindex), -EADDRINUSE);
    XT_EXPECT_EQ(t, join(s, xt_ip(10, 0, 0, 1), ifindex), -EINVAL);
    XT_EXPECT_EQ(t, join(s, xt_ip(239, 1, 1, 2), 0x7fff), -ENODEV);
    static const u8 mac[6] = { 0x01, 0x00, 0x5e, 0x01, 0x01, 0x01 };
    rtnl_lock();
    XT_EXPECT(t, dev_group(d.dev, g) && dev_group(d.dev, g)->users == 1);
    XT_EXPECT(t, dev_has_mac(d.dev, mac));
    XT_EXPECT_EQ(t, accepts(d.dev, g, xt_ip(10, 9, 9, 9)), 1);
    XT_EXPECT_EQ(t, accepts(d.dev, xt_ip(239, 1, 1, 9), xt_ip(10, 9, 9, 9)), 0);
    rtnl_unlock();
    for (int i = 2; i <= 20; i++)
        XT_EXPECT_EQ(t, join(s, xt_ip(239, 1, 2, (u8)i), ifindex), 0);
    XT_EXPECT_EQ(t, join(s, xt_ip(239, 1, 3, 1), ifindex), -ENOBUFS);
    XT_EXPECT_EQ(t, join(s, xt_ip(239, 1, 3, 1), ifindex, IPSO_DROP_MEMBERSHIP), -EADDRNOTAVAIL);
    XT_EXPECT_EQ(t, join(s, g, ifindex, IPSO_DROP_MEMBERSHIP), 0);
    rtnl_lock();
    XT_EXPECT(t, !dev_group(d.dev, g) && !dev_has_mac(d.dev, mac));
    rtnl_unlock();
    ip_mc_socket_leave_all(s.sk);
    rtnl_lock();
    XT_EXPECT(t, !dev_group(d.dev, xt_ip(239, 1, 2, 2)));
    XT_EXPECT(t, dev_group(d.dev, xt_ip(224, 0, 0, 1)));
    rtnl_unlock();
}

// Include mode one source at a time: the 11th is refused at the default
// "igmp_max_msf", only listed sources pass both tests, a listed source
// again is refused, and removing the last source leaves the group.
static void igmp_sources_include(xtest *t) {
    xt_ip_dev d(122);
    XT_ASSERT(t, d.dev);
    int ifindex = d.dev->ifindex;
    xt_inet_sock s;
    XT_ASSERT(t, s.sk);
    __be32 g = xt_ip(239, 2, 0, 1);
    for (int i = 1; i <= 10; i++)
        XT_EXPECT_EQ(t, group_source(s, IPSO_GROUP_JOIN_SOURCE, ifindex, g, xt_ip(10, 0, 0, (u8)i)),
                     0);
    XT_EXPECT_EQ(t, group_source(s, IPSO_GROUP_JOIN_SOURCE, ifindex, g, xt_ip(10, 0, 0, 11)),
                 -ENOBUFS);
    XT_EXPECT_EQ(t, ip_mc_sock_source_allowed(s.sk, g, xt_ip(10, 0, 0, 3), ifindex), 1);
    XT_EXPECT_EQ(t, ip_mc_sock_source_allowed(s.sk, g, xt_ip(10, 0, 0, 11), ifindex), 0);
    XT_EXPECT_EQ(t, ip_mc_sock_source_allowed(s.sk, g, xt_ip(10, 0, 0, 3), ifindex + 1), 0);
    rtnl_lock();
    XT_EXPECT_EQ(t, accepts(d.dev, g, xt_ip(10, 0, 0, 3)), 1);
    XT_EXPECT_EQ(t, accepts(d.dev, g, xt_ip(10, 0, 0, 11)), 0);
    XT_EXPECT(t, dev_group(d.dev, g) && dev_group(d.dev, g)->sfmode == MCAST_INCLUDE);
    rtnl_unlock();
    XT_EXPECT_EQ(t, group_source(s, IPSO_GROUP_BLOCK_SOURCE, ifindex, g, xt_ip(10, 0, 0, 1)),
                 -EINVAL); // another mode while the list holds sources
    for (int i = 1; i < 10; i++)
        XT_EXPECT_EQ(t, group_source(s, IPSO_GROUP_LEAVE_SOURCE, ifindex, g, xt_ip(10, 0, 0, (u8)i)),
                     0);
    XT_EXPECT_EQ(t, group_source(s, IPSO_GROUP_LEAVE_SOURCE, ifindex, g, xt_ip(10, 0, 0, 1)),
                 -EADDRNOTAVAIL);
    rtnl_lock();
    XT_EXPECT(t, dev_group(d.dev, g));
    rtnl_unlock();
    XT_EXPECT_EQ(t, group_source(s, IPSO_GROUP_LEAVE_SOURCE, ifindex, g, xt_ip(10, 0, 0, 10)), 0);
    rtnl_lock();
    XT_EXPECT(t, !dev_group(d.dev, g));
    rtnl_unlock();
    XT_EXPECT_EQ(t, join(s, g, ifindex, IPSO_DROP_MEMBERSHIP), -EADDRNOTAVAIL);
}

// Whole filters: exclude two sources, read back in parts; an empty
// exclude list admits every source; an include filter of no source leaves
// the group; bringing the device down resets its group to exclude mode
// with no sources.
static void igmp_filters(xtest *t) {
    xt_ip_dev d(123);
    XT_ASSERT(t, d.dev);
    int ifindex = d.dev->ifindex;
    xt_inet_sock s;
    XT_ASSERT(t, s.sk);
    __be32 g = xt_ip(239, 3, 0, 1);
    XT_EXPECT_EQ(t, join(s, g, ifindex, IPSO_ADD_MEMBERSHIP), 0);
    XT_EXPECT_EQ(t, ip_mc_sock_source_allowed(s.sk, g, xt_ip(10, 0, 0, 1), ifindex), 1);
    static union {
        group_source_filter f;
        u8 bytes[GROUP_FILTER_SIZE(4)];
    } u;
    auto set = [&](u32 mode, u32 n) {
        memset(&u, 0, sizeof(u));
        u.f.gf_interface = (u32)ifindex;
        storage(&u.f.gf_group, g);
        u.f.gf_fmode = mode;
        u.f.gf_numsrc = n;
        for (u32 i = 0; i < n; i++)
            storage(&u.f.gf_slist[i], xt_ip(10, 0, 0, (u8)(i + 1)));
        return ip_setsockopt(s.sk, 0, IPSO_GROUP_FILTER, (char *)&u, (unsigned)GROUP_FILTER_SIZE(n));
    };
    XT_EXPECT_EQ(t, set(MCAST_EXCLUDE, 2), 0);
    XT_EXPECT_EQ(t, ip_mc_sock_source_allowed(s.sk, g, xt_ip(10, 0, 0, 2), ifindex), 0);
    XT_EXPECT_EQ(t, ip_mc_sock_source_allowed(s.sk, g, xt_ip(10, 0, 0, 3), ifindex), 1);
    rtnl_lock();
    XT_EXPECT_EQ(t, accepts(d.dev, g, xt_ip(10, 0, 0, 2)), 0);
    XT_EXPECT_EQ(t, accepts(d.dev, g, xt_ip(10, 0, 0, 3)), 1);
    rtnl_unlock();
    // Read back with room for one source: the count says two.
    memset(&u, 0, sizeof(u));
    u.f.gf_interface = (u32)ifindex;
    storage(&u.f.gf_group, g);
    u.f.gf_numsrc = 1;
    int len = (int)GROUP_FILTER_SIZE(1);
    XT_EXPECT_EQ(t, ip_getsockopt(s.sk, 0, IPSO_GROUP_FILTER, (char *)&u, &len), 0);
    XT_EXPECT_EQ(t, len, (int)GROUP_FILTER_SIZE(1));
    XT_EXPECT_EQ(t, u.f.gf_fmode, (u32)MCAST_EXCLUDE);
    XT_EXPECT_EQ(t, u.f.gf_numsrc, 2u);
    __be32 first;
    memcpy(&first, u.f.gf_slist[0].data + 2, 4);
    XT_EXPECT(t, u.f.gf_slist[0].ss_family == AF_INET && first == xt_ip(10, 0, 0, 1));
    // A bad mode, a source count past the limit, a record too short.
    XT_EXPECT_EQ(t, set(2, 1), -EINVAL);
    memset(&u, 0, sizeof(u));
    u.f.gf_numsrc = 11;
    XT_EXPECT_EQ(t, ip_setsockopt(s.sk, 0, IPSO_GROUP_FILTER, (char *)&u, sizeof(u)), -ENOBUFS);
    u.f.gf_numsrc = 4;
    XT_EXPECT_EQ(t, ip_setsockopt(s.sk, 0, IPSO_GROUP_FILTER, (char *)&u,
                                  (unsigned)GROUP_FILTER_SIZE(3)),
                  -EINVAL);
    // Down resets the device group; the socket keeps its own filter.
    XT_EXPECT_EQ(t, set(MCAST_EXCLUDE, 2), 0);
    xt_netdev_down(d.dev);
    rtnl_lock();
    ip_mc_group *im = dev_group(d.dev, g);
    XT_EXPECT(t, im && im->sfmode == MCAST_EXCLUDE && !im->sources && !im->loaded);
    rtnl_unlock();
    XT_EXPECT_EQ(t, ip_mc_sock_source_allowed(s.sk, g, xt_ip(10, 0, 0, 2), ifindex), 0);
    XT_ASSERT(t, xt_netdev_up(d.dev) == 0);
    XT_EXPECT_EQ(t, set(MCAST_INCLUDE, 0), 0);
    rtnl_lock();
    XT_EXPECT(t, !dev_group(d.dev, g));
    rtnl_unlock();
    XT_EXPECT_EQ(t, ip_mc_sock_source_allowed(s.sk, g, xt_ip(10, 0, 0, 3), ifindex),
                 inet_sk(s.sk)->multicast_all);
}

XTEST_SUITE(net_ipv4_igmp, XTEST_CASE(igmp_all_hosts), XTEST_CASE(igmp_join_limits),
            XTEST_CASE(igmp_sources_include), XTEST_CASE(igmp_filters));
