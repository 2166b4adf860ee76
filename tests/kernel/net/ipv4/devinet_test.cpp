// IPv4 interface addresses and per-device configuration: secondaries and
// promotion with their messages, the address ioctls, renames, state
// removed below MTU 68, the loopback address, the conf sysctl tree.
#include <asm/uaccess.h>
#include <net/if.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/string.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/drivers/net/xt_netdev.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/rtnl_client.h>

#define IP(a, b, c, d) (((u32)(a) << 24) | ((u32)(b) << 16) | ((u32)(c) << 8) | (u32)(d))

struct inet_dev {
    net_device *dev;
    rtnl_client nl;
    inet_dev(u8 n, bool up = true) {
        dev = xt_netdev_create("xtin%d", 1, n, nullptr);
        nl.open();
        if (dev && up)
            xt_netdev_up(dev);
    }
    ~inet_dev() {
        if (dev)
            xt_netdev_destroy(dev);
    }
    in_device *idev() { return __in_dev_get_rtnl(dev); }
    int addr(int type, __be32 local, int plen, const char *label = nullptr, u8 scope = 0) {
        ifaddrmsg m = { AF_INET, (u8)plen, 0, scope, (u32)dev->ifindex };
        rtnl_request r(type, 0, &m, sizeof(m));
        r.u32_attr(IFA_LOCAL, local);
        if (label)
            r.str_attr(IFA_LABEL, label);
        return nl.call(r);
    }
    int count() {
        int n = 0;
        for (in_ifaddr *ifa = idev() ? idev()->ifa_list : nullptr; ifa; ifa = ifa->ifa_next)
            n++;
        return n;
    }
};

// The address of a message of group 5, and its type.
static int next_addr_msg(rtnl_client &l, __be32 *local) {
    if (l.recv() <= 0)
        return -1;
    nlmsghdr *h = (nlmsghdr *)l.rx;
    nlattr *a = rtnl_msg_attr(h, sizeof(ifaddrmsg), IFA_LOCAL);
    *local = a ? nla_get_u32(a) : 0;
    return h->nlmsg_type;
}

static void devinet_secondaries(xtest *t) {
    for (int promote = 0; promote < 2; promote++) {
        inet_dev d(0x51);
        XT_ASSERT(t, d.dev != nullptr);
        IN_DEV_CONF_GET(d.idev(), PROMOTE_SECONDARIES) = promote;
        XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 0, 0, 1), 24) == 0);
        XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 0, 0, 2), 24) == 0);
        XT_EXPECT_EQ(t, d.addr(RTM_NEWADDR, IP(10, 0, 0, 1), 24), -EEXIST);
        XT_EXPECT_EQ(t, d.addr(RTM_NEWADDR, IP(10, 0, 0, 3), 24, nullptr, RT_SCOPE_LINK), -EINVAL);
        in_ifaddr *second = d.idev()->ifa_list->ifa_next;
        XT_ASSERT(t, second != nullptr);
        XT_EXPECT(t, second->ifa_flags & IFA_F_SECONDARY);
        rtnl_client l;
        XT_ASSERT(t, l.open(1u << (RTNLGRP_IPV4_IFADDR - 1)) == 0);
        XT_ASSERT(t, d.addr(RTM_DELADDR, IP(10, 0, 0, 1), 24) == 0);
        __be32 a;
        XT_EXPECT_EQ(t, next_addr_msg(l, &a), RTM_DELADDR);
        XT_EXPECT_EQ(t, a, promote ? IP(10, 0, 0, 1) : IP(10, 0, 0, 2));
        XT_EXPECT_EQ(t, next_addr_msg(l, &a), promote ? RTM_NEWADDR : RTM_DELADDR);
        XT_EXPECT_EQ(t, a, promote ? IP(10, 0, 0, 2) : IP(10, 0, 0, 1));
        XT_EXPECT_EQ(t, d.count(), promote);
        if (promote) {
            XT_EXPECT(t, !(d.idev()->ifa_list->ifa_flags & IFA_F_SECONDARY));
            // The promoted address has its routes.
            XT_EXPECT_EQ(t, inet_addr_type(&init_net, IP(10, 0, 0, 2)), (unsigned)RTN_LOCAL);
        }
        XT_EXPECT_EQ(t, d.addr(RTM_DELADDR, IP(10, 0, 0, 9), 24), -EADDRNOTAVAIL);
    }
}

// A promoted secondary behind a primary of a narrower scope stays on the
// list when the deleted primary was the first address.
static void devinet_promote_after_first(xtest *t) {
    inet_dev d(0x52);
    XT_ASSERT(t, d.dev != nullptr);
    IN_DEV_CONF_GET(d.idev(), PROMOTE_SECONDARIES) = 1;
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 1, 0, 1), 24, nullptr, RT_SCOPE_LINK) == 0);
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 2, 0, 1), 24) == 0);
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 1, 0, 2), 24, nullptr, RT_SCOPE_LINK) == 0);
    XT_ASSERT(t, d.idev()->ifa_list->ifa_local == IP(10, 1, 0, 1));
    XT_ASSERT(t, d.addr(RTM_DELADDR, IP(10, 1, 0, 1), 24) == 0);
    XT_EXPECT_EQ(t, d.count(), 2);
    XT_EXPECT_EQ(t, d.idev()->ifa_list->ifa_local, IP(10, 1, 0, 2));
}

static int addr_ioctl(unsigned cmd, ifreq *req) {
    unsigned long saved = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    int rc = devinet_ioctl_handler(&init_net, cmd, req);
    current->thread.addr_limit = saved;
    return rc;
}

static void devinet_set_address_ioctl(xtest *t) {
    inet_dev d(0x53);
    XT_ASSERT(t, d.dev != nullptr);
    struct {
        __be32 addr;
        int err;
        u8 plen;
        __be32 brd;
    } cases[] = {
        { IP(10, 1, 2, 3), 0, 8, IP(10, 255, 255, 255) },
        { IP(172, 16, 0, 1), 0, 16, IP(172, 16, 255, 255) },
        { IP(192, 168, 1, 1), 0, 24, IP(192, 168, 1, 255) },
        { IP(224, 0, 0, 1), -EINVAL, 0, 0 },
    };
    for (auto &c : cases) {
        ifreq r = {};
        strcpy(r.ifr_name, d.dev->name);
        sockaddr_in *sin = (sockaddr_in *)&r.ifr_addr;
        sin->sin_family = AF_INET;
        sin->sin_addr = c.addr;
        XT_EXPECT_EQ(t, addr_ioctl(0x8916, &r), c.err);
        if (c.err)
            continue;
        in_ifaddr *ifa = d.idev()->ifa_list;
        XT_ASSERT(t, ifa && ifa->ifa_local == c.addr);
        XT_EXPECT_EQ(t, ifa->ifa_prefixlen, c.plen);
        XT_EXPECT_EQ(t, ifa->ifa_broadcast, c.brd);
        ifreq g = {};
        strcpy(g.ifr_name, d.dev->name);
        XT_EXPECT_EQ(t, addr_ioctl(0x891B, &g), 0);
        XT_EXPECT_EQ(t, ((sockaddr_in *)&g.ifr_addr)->sin_addr, inet_make_mask(c.plen));
    }
    // A family other than 2; no address for the alias; every address gone.
    ifreq r = {};
    strcpy(r.ifr_name, d.dev->name);
    r.ifr_addr.sa_family = 1;
    XT_EXPECT_EQ(t, addr_ioctl(0x8916, &r), -EINVAL);
    snprintf(r.ifr_name, IFNAMSIZ, "%s:7", d.dev->name);
    XT_EXPECT_EQ(t, addr_ioctl(0x8915, &r), -EADDRNOTAVAIL);
    strcpy(r.ifr_name, d.dev->name);
    XT_EXPECT_EQ(t, addr_ioctl(0x892A, &r), 0);
    XT_EXPECT_EQ(t, d.count(), 0);
}

static void devinet_rename_relabels(xtest *t) {
    inet_dev d(0x54, false);
    XT_ASSERT(t, d.dev != nullptr);
    char name[IFNAMSIZ], alias[IFNAMSIZ];
    strcpy(name, d.dev->name);
    snprintf(alias, IFNAMSIZ, "%s:1", name);
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 4, 0, 1), 24, name) == 0);
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 5, 0, 1), 24, alias) == 0);
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 6, 0, 1), 24, name) == 0);
    rtnl_lock();
    int err = netdev_rename(d.dev, "wan");
    rtnl_unlock();
    XT_ASSERT(t, err == 0);
    const char *want[] = { "wan", "wan:1", "wan:3" };
    int i = 0;
    for (in_ifaddr *ifa = d.idev()->ifa_list; ifa && i < 3; ifa = ifa->ifa_next, i++)
        XT_EXPECT_STREQ(t, ifa->ifa_label, want[i]);
    XT_EXPECT_EQ(t, i, 3);
    run_in_thread([t] {
        static char names[1024];
        // The 23 entries with "." and "..".
        XT_EXPECT_EQ(t, proc_list_names("sys/net/ipv4/conf/wan", names, sizeof(names)), 25);
    });
}

static void devinet_mtu_and_loopback(xtest *t) {
    inet_dev d(0x55);
    XT_ASSERT(t, d.dev != nullptr);
    XT_ASSERT(t, d.addr(RTM_NEWADDR, IP(10, 12, 0, 1), 24) == 0);
    // Ethernet refuses an MTU below 68; the event is what counts.
    rtnl_lock();
    d.dev->mtu = 60;
    netdev_notify(NETDEV_CHANGEMTU, d.dev);
    XT_EXPECT(t, d.idev() == nullptr);
    d.dev->mtu = 1500;
    netdev_notify(NETDEV_CHANGEMTU, d.dev);
    XT_EXPECT(t, d.idev() != nullptr && !d.idev()->ifa_list);
    net_device *lo = init_net.loopback_dev;
    dev_change_flags(lo, lo->flags | IFF_UP);
    in_device *li = __in_dev_get_rtnl(lo);
    rtnl_unlock();
    XT_EXPECT_EQ(t, inet_addr_type(&init_net, IP(10, 12, 0, 1)), (unsigned)RTN_UNICAST);
    XT_ASSERT(t, li && li->ifa_list);
    XT_EXPECT_EQ(t, li->ifa_list->ifa_local, IP(127, 0, 0, 1));
    XT_EXPECT_EQ(t, li->ifa_list->ifa_prefixlen, 24);
    XT_EXPECT_EQ(t, IN_DEV_CONF_GET(li, NOPOLICY), 1);
    XT_EXPECT_EQ(t, IN_DEV_CONF_GET(li, NOXFRM), 1);
}

static void devinet_conf_tree(xtest *t) {
    inet_dev plain(0x56), configured(0x57);
    XT_ASSERT(t, plain.dev && configured.dev);
    XT_ASSERT(t, configured.addr(RTM_NEWADDR, IP(10, 13, 0, 1), 24) == 0);
    run_in_thread([t, &plain, &configured] {
        static char names[1024], path[64];
        XT_EXPECT_EQ(t, proc_list_names("sys/net/ipv4/conf/all", names, sizeof(names)), 25);
        XT_EXPECT(t, strncmp(names, ". .. forwarding mc_forwarding accept_redirects secure_redirects ",
                             63) == 0);
        XT_EXPECT(t, strstr(names, "force_igmp_version promote_secondaries ") != nullptr);
        // Forwarding on "all" reaches every device and turns redirects off.
        XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/conf/all/forwarding", "1\n"), 2);
        XT_EXPECT_EQ(t, IN_DEV_CONF_GET(plain.idev(), FORWARDING), 1);
        XT_EXPECT_EQ(t, IN_DEV_CONF_GET(configured.idev(), FORWARDING), 1);
        XT_EXPECT_EQ(t, IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS), 0);
        XT_EXPECT_EQ(t, IPV4_DEVCONF(*init_net.devconf_dflt, FORWARDING), 1);
        static char text[16];
        XT_EXPECT(t, proc_read_text("sys/net/ipv4/ip_forward", text, sizeof(text)) > 0);
        XT_EXPECT_STREQ(t, text, "1\n");
        XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/ip_forward", "0\n"), 2);
        XT_EXPECT_EQ(t, IN_DEV_CONF_GET(plain.idev(), FORWARDING), 0);
        XT_EXPECT_EQ(t, IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS), 1);
        // "default" reaches devices whose value was never set.
        XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/conf/default/rp_filter", "1\n"), 2);
        XT_EXPECT_EQ(t, IN_DEV_CONF_GET(plain.idev(), RP_FILTER), 1);
        XT_EXPECT_EQ(t, IN_DEV_CONF_GET(configured.idev(), RP_FILTER), 0);
        XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/conf/default/disable_policy", "1\n"), 2);
        XT_EXPECT_EQ(t, IN_DEV_CONF_GET(plain.idev(), NOPOLICY), 0);
        snprintf(path, sizeof(path), "sys/net/ipv4/conf/%s/rp_filter", plain.dev->name);
        XT_EXPECT_EQ(t, proc_write_text(path, "2\n"), 2);
        XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/conf/default/rp_filter", "0\n"), 2);
        XT_EXPECT_EQ(t, IN_DEV_CONF_GET(plain.idev(), RP_FILTER), 2);
        XT_EXPECT_EQ(t, proc_write_text("sys/net/ipv4/conf/default/disable_policy", "0\n"), 2);
    });
}

XTEST_SUITE(net_ipv4_devinet, XTEST_CASE(devinet_secondaries),
            XTEST_CASE(devinet_promote_after_first), XTEST_CASE(devinet_set_address_ioctl),
            XTEST_CASE(devinet_rename_relabels), XTEST_CASE(devinet_mtu_and_loopback),
            XTEST_CASE(devinet_conf_tree));
