// The device ioctls on devices of the test driver, with kernel buffers as
// the requests: the EEPROM window through ethtool, the I/O map, the
// driver's slot of a device that is not present.
#include <asm/uaccess.h>
#include <net/ethtool.h>
#include <net/if.h>

#include "../net_fixture.h"

// Sends device ioctls straight into netdev_ioctl and checks the return code, what the request
// holds afterwards and whether the driver was reached. Both cases create a device of the test
// driver, hang callbacks from here on it and issue requests through dev_ioctl, which lifts the
// address limit for the call. The callbacks count their calls, so a request refused early can be
// told from one the driver refused.
static int eeprom_reads;

static int xt_eeprom_len(net_device *) { return 256; }
static int xt_get_eeprom(net_device *, ethtool_eeprom *ee, u8 *data) {
    eeprom_reads++;
    for (u32 i = 0; i < ee->len; i++)
        data[i] = (u8)(ee->offset + i);
    return 0;
}

static const ethtool_operations xt_eeprom_ops = {
    .get_eeprom_len = xt_eeprom_len,
    .get_eeprom = xt_get_eeprom,
};

static int config_calls;
static int xt_set_config(net_device *, dev_io_map *map) {
    config_calls++;
    return map->irq == 7 ? 0 : -EINVAL;
}

static int xt_do_ioctl(net_device *, ifreq *, int) { return 0; }

// The request as user space would pass it, from kernel memory.
static int dev_ioctl(unsigned cmd, void *req) {
    // The limit belongs to the running thread, so it is put back right after the call; left
    // raised, later user-copy checks in this thread would accept kernel addresses.
    unsigned long saved = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    int rc = netdev_ioctl(&init_net, cmd, req);
    current->thread.addr_limit = saved;
    return rc;
}

static void netdev_ioctl_eeprom(xtest *t) {
    net_device *dev = xt_netdev_create("xtee%d", 1, 60, nullptr);
    XT_ASSERT(t, dev);
    dev->tool_ops = &xt_eeprom_ops;
    static u8 buf[sizeof(ethtool_eeprom) + 256];
    ethtool_eeprom *ee = (ethtool_eeprom *)buf;
    ifreq ifr = {};
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s:7", dev->name);
    ifr.ifr_data = ee;
    // Windows against 256 bytes: 250+6 stops exactly at the end, 250+7 is one past it. The last
    // three wrap in 32 bits, 0xffffff00+0x100 to 0 and 16+0xfffffff8 to 8, so a test of the sum
    // alone would let them through.
    static const struct {
        u32 offset, len;
        int ret;
    } cases[] = {
        { 0, 256, 0 }, { 250, 6, 0 }, { 250, 7, -EINVAL }, { 0, 0, -EINVAL },
        { 0xffffff00, 0x100, -EINVAL }, { 0xfffffff0, 0x20, -EINVAL }, { 16, 0xfffffff8, -EINVAL },
    };
    for (const auto &c : cases) {
        *ee = { 11, 0, c.offset, c.len };
        eeprom_reads = 0;
        int rc = dev_ioctl(0x8946, &ifr);
        if (rc != c.ret || (c.ret && eeprom_reads))
            xtest_fail(t, __FILE__, __LINE__, "%#x+%#x: %d after %d reads", c.offset, c.len, rc, eeprom_reads);
        // The callback fills in the low byte of each offset, so the last byte of the window 250+6
        // has to be 255.
        if (!rc && ee->data[c.len - 1] != (u8)(c.offset + c.len - 1))
            xtest_fail(t, __FILE__, __LINE__, "%#x+%#x: data", c.offset, c.len);
    }
    XT_EXPECT(t, !strncmp(ifr.ifr_name + strlen(dev->name), ":7", 2));
    xt_netdev_destroy(dev);
}

static void netdev_ioctl_driver_slots(xtest *t) {
    net_device *dev = xt_netdev_create("xtslot%d", 1, 61, nullptr);
    XT_ASSERT(t, dev);
    ifreq ifr = {};
    strlcpy(ifr.ifr_name, dev->name, IFNAMSIZ);
    // The test driver has neither slot.
    XT_EXPECT_EQ(t, dev_ioctl(0x8971, &ifr), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, dev_ioctl(0x8947, &ifr), -EOPNOTSUPP);
    // A copy is changed, so the driver's own table stays as it was; the old pointer goes back
    // before the device is destroyed.
    static netdev_operations ops;
    ops = *dev->dev_ops;
    ops.set_config = xt_set_config;
    ops.do_ioctl = xt_do_ioctl;
    const netdev_operations *old = dev->dev_ops;
    dev->dev_ops = &ops;
    ifr.ifr_map.irq = 7;
    XT_EXPECT_EQ(t, dev_ioctl(0x8971, &ifr), 0);
    ifr.ifr_map.irq = 8;
    XT_EXPECT_EQ(t, dev_ioctl(0x8971, &ifr), -EINVAL);
    XT_EXPECT_EQ(t, config_calls, 2);
    XT_EXPECT_EQ(t, dev_ioctl(0x89F3, &ifr), 0);
    // A device that is not present reaches neither.
    netif_device_detach(dev);
    XT_EXPECT_EQ(t, dev_ioctl(0x8971, &ifr), -ENODEV);
    XT_EXPECT_EQ(t, dev_ioctl(0x8948, &ifr), -ENODEV);
    XT_EXPECT_EQ(t, config_calls, 2);
    netif_device_attach(dev);
    // The map reads back from the device's fields.
    dev->irq_line = 9;
    dev->io_base = 0x280;
    dev->shared_mem_start = 0xd0000;
    XT_EXPECT_EQ(t, dev_ioctl(0x8970, &ifr), 0);
    // The request still held irq 8 from the calls above, so the 9 shows that the field was filled
    // from the device.
    XT_EXPECT_EQ(t, ifr.ifr_map.irq, 9);
    XT_EXPECT_EQ(t, ifr.ifr_map.base_addr, 0x280);
    XT_EXPECT_EQ(t, ifr.ifr_map.mem_start, 0xd0000u);
    dev->dev_ops = old;
    xt_netdev_destroy(dev);
}

XTEST_SUITE(netdev_ioctl_kernel, XTEST_CASE(netdev_ioctl_eeprom), XTEST_CASE(netdev_ioctl_driver_slots));
