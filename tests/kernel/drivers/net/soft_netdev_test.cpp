// The software devices: loopback names by VRF id and the loopback's way
// back in, the internal device's transmit errors and diverter, the dummy
// device's address rules; and the ethtool dispatcher over a test device.
#include <net/dualstack.h>
#include <net/ethtool.h>
#include <net/if.h>
#include <net/soft_netdev.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/delay.h>
#include <xumel/netlink.h>

#include <tests/kernel/net/net_fixture.h>

// Calls the software devices' operations directly and hands requests to the ethtool dispatcher,
// then checks return codes, names, counters and events. The loopback, vemi and dummy0 devices are
// the running system's own, so packet and error counts are compared with values read beforehand.
// The ethtool case instead creates a device and gives it the tool slots defined here. Those slots
// and the test diverter report back through file statics. Requests go through ethtool_call, which
// sets up the address limit and the lock the dispatcher runs under.
static void loopback_names(xtest *t) {
    netns_guard a, b, c, d, e;
    XT_ASSERT(t, a.net && b.net && c.net && d.net && e.net);
    XT_EXPECT(t, a.net->loopback_dev && !strcmp(a.net->loopback_dev->name, "lo"));
    // Three namespaces share id 3. The first gets the plain name lo3, and the later ones get the
    // suffixes _21 and _22 so that the names stay distinct.
    a.net->vrfid = b.net->vrfid = c.net->vrfid = 3;
    XT_EXPECT_EQ(t, loopback_net_init(a.net), 0);
    XT_EXPECT(t, !strcmp(a.net->loopback_dev->name, "lo3"));
    XT_EXPECT_EQ(t, loopback_net_init(b.net), 0);
    XT_EXPECT(t, !strcmp(b.net->loopback_dev->name, "lo3_21"));
    XT_EXPECT_EQ(t, loopback_net_init(c.net), 0);
    XT_EXPECT(t, !strcmp(c.net->loopback_dev->name, "lo3_22"));
    // With id 1234 the second namespace gets no suffixed name, unlike with id 3, but -EEXIST.
    d.net->vrfid = e.net->vrfid = 1234;
    XT_EXPECT_EQ(t, loopback_net_init(d.net), 0);
    XT_EXPECT(t, !strcmp(d.net->loopback_dev->name, "lo1234"));
    XT_EXPECT_EQ(t, loopback_net_init(e.net), -EEXIST);
    // The boot namespaces' own.
    rtnl_lock();
    XT_EXPECT(t, __dev_get_by_name(&init_net, "lo") == init_net.loopback_dev);
    XT_EXPECT(t, __dev_get_by_name(&init_net, "lo16") != nullptr);
    XT_EXPECT(t, __dev_get_by_name(&init_net, "dummy0") != nullptr);
    net_device *vemi = __dev_get_by_name(&init_net, "vemi");
    XT_EXPECT(t, vemi && vemi == vemi_dev && dev_net(vemi)->vrfid == 8);
    rtnl_unlock();
}

// A frame sent to the loopback comes back in through the receive path.
static void loopback_round_trip(xtest *t) {
    net_device *lo = init_net.loopback_dev;
    XT_ASSERT(t, lo);
    handler_probe probe;
    handler_probe_init(&probe, 0x88b5, lo);
    dev_add_pack(&probe.pt);
    const net_device_stats *before = dev_get_stats(lo);
    // Copied out now, so that the later comparison does not depend on what the returned pointer
    // shows after the transmit.
    u64 packets = before->rx_packets, bytes = before->rx_bytes;
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    XT_ASSERT(t, skb);
    xt_eth_frame(skb_put(skb, 64), xt_bcast, xt_bcast, 0x88b5, 64);
    skb->dev = lo;
    XT_EXPECT_EQ(t, lo->dev_ops->start_xmit(skb, lo), NETDEV_TX_OK);
    // The receive softirq takes it from the backlog in its own thread.
    for (int i = 0; i < 1000 && !probe.hits; i++)
        msleep(1);
    XT_EXPECT_EQ(t, probe.hits, 1);
    // The 64-byte frame loses its 14-byte Ethernet header on the way in, which leaves 50.
    XT_EXPECT_EQ(t, probe.last_len, 50);
    const net_device_stats *after = dev_get_stats(lo);
    XT_EXPECT_EQ(t, after->rx_packets, packets + 1);
    // The transmit count is compared with the receive count taken earlier, which works because the
    // loopback counts a frame alike in both directions.
    XT_EXPECT_EQ(t, after->tx_bytes, bytes + 50);
    // The probe lives on this stack, so its handler must be removed before the case returns.
    dev_remove_pack(&probe.pt);
}

// What test_divert returns; vemi_transmit sets it before sending the frame that the diverter is to
// take.
static int divert_answer;
static int divert_seen;
// Only counts the call and gives the preset answer. With answer 0 the device counts the frame as
// transmitted.
static int test_divert(int protocol, skbuff *skb) {
    divert_seen++;
    return divert_answer;
}

// Frames no diverter takes count one transmit error each.
static void vemi_transmit(xtest *t) {
    net_device *dev = vemi_dev;
    XT_ASSERT(t, dev);
    u32 errors = dev->stats.tx_errors;
    u64 packets = dev->stats.tx_packets;
    // No diverter is registered yet. The transmit still returns NETDEV_TX_OK, as the frame is used
    // up and must not be queued again; the loss shows only in tx_errors.
    for (int i = 0; i < 2; i++) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        XT_ASSERT(t, skb);
        xt_eth_frame(skb_put(skb, 60), xt_bcast, xt_bcast, 0x0800, 60);
        XT_EXPECT_EQ(t, dev->dev_ops->start_xmit(skb, dev), NETDEV_TX_OK);
    }
    XT_EXPECT_EQ(t, dev->stats.tx_errors, errors + 2);
    dualstack_diverter d = { test_divert, nullptr };
    register_dualstack_diverter(&d);
    divert_answer = 0;
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    XT_ASSERT(t, skb);
    xt_eth_frame(skb_put(skb, 60), xt_bcast, xt_bcast, 0x0800, 60);
    XT_EXPECT_EQ(t, dev->dev_ops->start_xmit(skb, dev), NETDEV_TX_OK);
    deregister_dualstack_diverter(&d);
    XT_EXPECT_EQ(t, divert_seen, 1);
    XT_EXPECT_EQ(t, dev->stats.tx_packets, packets + 1);
    // 46 is the 60-byte frame without its 14-byte header. It is a lower bound, because the device
    // may have carried frames before.
    XT_EXPECT_EQ(t, dev->stats.tx_bytes >= 46u, true);
    // Still the two errors from before: the diverted frame adds none.
    XT_EXPECT_EQ(t, dev->stats.tx_errors, errors + 2);
}

static void dummy_addresses(xtest *t) {
    // The address bytes directly follow the four-byte attribute header, where the payload is
    // expected.
    struct {
        nlattr h;
        u8 addr[8];
    } attr = {};
    nlattr *tb[2] = { nullptr, &attr.h };
    attr.h.nla_type = 1;
    // Header plus five bytes, one short of an Ethernet address.
    attr.h.nla_len = 4 + 5;
    XT_EXPECT_EQ(t, dummy_check_attrs(tb, nullptr), -EINVAL);
    attr.h.nla_len = 4 + 6;
    // Bit 0 of the first byte marks a multicast address, which a device may not have. 0x02 below
    // has only the locally administered bit and passes.
    attr.addr[0] = 0x01;
    XT_EXPECT_EQ(t, dummy_check_attrs(tb, nullptr), -EADDRNOTAVAIL);
    attr.addr[0] = 0x02;
    XT_EXPECT_EQ(t, dummy_check_attrs(tb, nullptr), 0);
    rtnl_lock();
    net_device *dev = __dev_get_by_name(&init_net, "dummy0");
    rtnl_unlock();
    XT_ASSERT(t, dev);
    XT_EXPECT(t, !(dev->hw_addr[0] & 1) && (dev->hw_addr[0] & 2));
    XT_EXPECT(t, (dev->flags & IFF_NOARP) && !(dev->flags & IFF_MULTICAST));
    sockaddr sa = {};
    sa.sa_data[0] = 0x01;
    XT_EXPECT_EQ(t, dev->dev_ops->set_mac_address(dev, &sa), -EADDRNOTAVAIL);
    XT_EXPECT(t, rtnl_link_kind_find("dummy") == dev->link_kind_ops);
}

// The test device's ethtool slots: a 10000-byte EEPROM, scatter-gather
// and segmentation on the device's features.
static u32 ee_chunks[8];
// Counts on past the eight chunk lengths that are kept, so too many calls would still show.
static int ee_calls;
static int tool_eeprom_len(net_device *) { return 10000; }
// Records the length asked for and fills exactly that much, so the caller's last byte shows
// whether the final chunk arrived.
static int tool_get_eeprom(net_device *, ethtool_eeprom *ee, u8 *data) {
    if (ee_calls < 8)
        ee_chunks[ee_calls] = ee->len;
    ee_calls++;
    memset(data, 0x5a, ee->len);
    return 0;
}
// Succeeds without touching rules, so a refusal of this command comes from the dispatcher.
static int tool_get_rxnfc(net_device *, ethtool_rxnfc *info, void *rules) { return 0; }
static int tool_get_settings(net_device *, ethtool_cmd *cmd) {
    cmd->speed = 1000;
    return 0;
}
static void tool_drvinfo(net_device *, ethtool_drvinfo *info) { strcpy(info->driver, "xtnet"); }

// Slots not named here are null.
static const ethtool_operations xt_tool_ops = {
    .get_settings = tool_get_settings,
    .get_drvinfo = tool_drvinfo,
    .get_eeprom_len = tool_eeprom_len,
    .get_eeprom = tool_get_eeprom,
    .get_sg = ethtool_op_get_sg,
    .set_sg = ethtool_op_set_sg,
    .get_tso = ethtool_op_get_tso,
    .set_tso = ethtool_op_set_tso,
    .get_rxnfc = tool_get_rxnfc,
};

// Ioctl 0x8946 with a kernel buffer as the request's data.
static int ethtool_call(net_device *dev, void *buf) {
    ifreq ifr = {};
    strcpy(ifr.ifr_name, dev->name);
    ifr.ifr_data = buf;
    unsigned long saved = current->thread.addr_limit;
    // Lets the dispatcher's user copies accept a kernel buffer. The old limit must come back
    // afterwards, or the thread would keep the wider one.
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    rtnl_lock();
    int rc = netdev_ethtool_dispatch(&init_net, &ifr);
    rtnl_unlock();
    current->thread.addr_limit = saved;
    return rc;
}

// Repeats the call with a copy of the credentials that lacks effective CAP_NET_ADMIN. The copy is
// reverted before it is released, since the thread uses it until then.
static int ethtool_call_unprivileged(net_device *dev, void *buf) {
    cred *c = prepare_creds();
    if (!c)
        return -ENOMEM;
    cap_lower(c->cap_effective, CAP_NET_ADMIN);
    const cred *old = override_creds(c);
    int rc = ethtool_call(dev, buf);
    revert_creds(old);
    put_cred(c);
    return rc;
}

static void ethtool_dispatch(xtest *t) {
    net_device *dev = xt_netdev_create("xttool%d", 1, 41, nullptr);
    XT_ASSERT(t, dev);
    // Without ethtool slots only the driver information is served, and
    // only from a parent's driver.
    u32 cmd = 1;
    XT_EXPECT_EQ(t, ethtool_call(dev, &cmd), -EOPNOTSUPP);
    ethtool_drvinfo info = {};
    info.cmd = 3;
    XT_EXPECT_EQ(t, ethtool_call(dev, &info), -EOPNOTSUPP);
    dev->tool_ops = &xt_tool_ops;
    // Reading the driver information is open to all; the settings are not.
    XT_EXPECT_EQ(t, ethtool_call_unprivileged(dev, &info), 0);
    // The driver slot fills only the name; eedump_len is the dispatcher's doing, from
    // tool_eeprom_len.
    XT_EXPECT(t, !strcmp(info.driver, "xtnet") && info.eedump_len == 10000);
    ethtool_cmd settings = {};
    settings.cmd = 1;
    XT_EXPECT_EQ(t, ethtool_call_unprivileged(dev, &settings), -EPERM);
    // The same request as the refused one, so the credentials alone made the difference.
    XT_EXPECT_EQ(t, ethtool_call(dev, &settings), 0);
    XT_EXPECT_EQ(t, settings.speed, 1000);
    cmd = 13;
    XT_EXPECT_EQ(t, ethtool_call(dev, &cmd), -EOPNOTSUPP);
    cmd = 52;
    XT_EXPECT_EQ(t, ethtool_call(dev, &cmd), -EOPNOTSUPP);
    // EEPROM: length 0 refused; 10000 bytes in chunks of 4096, 4096, 1808.
    static u8 ee_buf[sizeof(ethtool_eeprom) + 10000];
    // The buffer is static because header and 10000 bytes are too much for a kernel stack.
    ethtool_eeprom *ee = (ethtool_eeprom *)ee_buf;
    *ee = { 11, 0, 0, 0 };
    XT_EXPECT_EQ(t, ethtool_call(dev, ee), -EINVAL);
    *ee = { 11, 0, 1, 10000 };
    // Offset 1 plus 10000 bytes ends at 10001, one past the EEPROM.
    XT_EXPECT_EQ(t, ethtool_call(dev, ee), -EINVAL);
    *ee = { 11, 0, 0, 10000 };
    XT_EXPECT_EQ(t, ethtool_call(dev, ee), 0);
    // Three calls in all also means that the two refused requests never reached the driver.
    XT_EXPECT_EQ(t, ee_calls, 3);
    XT_EXPECT_EQ(t, ee_chunks[0], 4096u);
    XT_EXPECT_EQ(t, ee_chunks[1], 4096u);
    XT_EXPECT_EQ(t, ee_chunks[2], 1808u);
    // The caller gets the full length back, not that of the last chunk.
    XT_EXPECT_EQ(t, ee->len, 10000u);
    XT_EXPECT_EQ(t, ee->data[9999], 0x5a);
    // Scatter-gather off takes segmentation off first: one feature event.
    dev->features |= NETIF_F_SG | NETIF_F_TSO | NETIF_F_HW_CSUM;
    {
        event_guard ev(dev);
        // Drops events logged so far, so the count covers only the call below.
        ev.clear();
        ethtool_value v = { 25, 0 };
        XT_EXPECT_EQ(t, ethtool_call(dev, &v), 0);
        XT_EXPECT_EQ(t, dev->features & (NETIF_F_SG | NETIF_F_TSO), 0u);
        XT_EXPECT_EQ(t, ev.log.count, 1);
        XT_EXPECT_EQ(t, ev.count_of(NETDEV_FEAT_CHANGE), 1);
        v = { 31, 1 };
        XT_EXPECT_EQ(t, ethtool_call(dev, &v), -EINVAL); // segmentation needs scatter-gather
        dev->features &= ~NETIF_F_HW_CSUM;
        v = { 25, 1 };
        XT_EXPECT_EQ(t, ethtool_call(dev, &v), -EINVAL); // scatter-gather needs a checksum
    }
    // A rule count whose byte size overflows is refused.
    ethtool_rxnfc rx = {};
    rx.cmd = ETHTOOL_GRXCLSRLALL;
    // At four bytes a rule this is 0x100000004 bytes, which cut to 32 bits would be just 4.
    rx.rule_cnt = 0x40000001;
    XT_EXPECT_EQ(t, ethtool_call(dev, &rx), -ENOMEM);
    rx.rule_cnt = 0xffffffff;
    XT_EXPECT_EQ(t, ethtool_call(dev, &rx), -ENOMEM);
    rx.rule_cnt = 4;
    XT_EXPECT_EQ(t, ethtool_call(dev, &rx), 0);
    // The permanent address wants room for it.
    u32 perm[4] = { 32, 2, 0, 0 };
    // Room for 2 bytes is less than the 6 of an Ethernet address. With room for 8 the call
    // succeeds and the size is set to the 6 in use.
    XT_EXPECT_EQ(t, ethtool_call(dev, perm), -525);
    perm[1] = 8;
    XT_EXPECT_EQ(t, ethtool_call(dev, perm), 0);
    XT_EXPECT_EQ(t, perm[1], 6u);
    // A device that is not there.
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "nosuch0");
    rtnl_lock();
    XT_EXPECT_EQ(t, netdev_ethtool_dispatch(&init_net, &ifr), -ENODEV);
    rtnl_unlock();
    dev->tool_ops = nullptr;
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_soft_netdev, XTEST_CASE(loopback_names), XTEST_CASE(loopback_round_trip),
            XTEST_CASE(vemi_transmit), XTEST_CASE(dummy_addresses), XTEST_CASE(ethtool_dispatch));
