// The class "net" files of devices the tests drive: whole 64-bit counters,
// carrier and operational state of started devices, the files of a device
// whose unregistration has begun.
#include <net/sch_generic.h>

#include "../net_fixture.h"
#include "../sysfs_files.h"

static void sysfs_wide_counters(xtest *t) {
    net_device *dev = xt_netdev_create("xtbig%d", 1, 40, nullptr);
    XT_ASSERT(t, dev);
    dev->stats.rx_bytes = 0x123456789ull;
    dev->stats.tx_packets = 5000000000ull;
    dev->stats.rx_crc_errors = 0xffffffffu;
    static const struct {
        const char *file, *want;
    } cases[] = {
        { "statistics/rx_bytes", "4886718345\n" },
        { "statistics/tx_packets", "5000000000\n" },
        { "statistics/rx_crc_errors", "4294967295\n" },
        { "statistics/tx_compressed", "0\n" },
    };
    char buf[64];
    for (const auto &c : cases) {
        sysfs_text(dev->name, c.file, buf, sizeof(buf));
        if (strcmp(buf, c.want))
            xtest_fail(t, __FILE__, __LINE__, "%s: \"%s\", want \"%s\"", c.file, buf, c.want);
    }
    xt_netdev_destroy(dev);
}

static void sysfs_link_state(xtest *t) {
    net_device *dev = xt_netdev_create("xtlink%d", 1, 41, nullptr);
    XT_ASSERT(t, dev);
    char buf[64];
    // Down, whatever the stored state says.
    dev->operstate = IF_OPER_UP;
    XT_EXPECT_EQ(t, sysfs_text(dev->name, "carrier", buf, sizeof(buf)), -EINVAL);
    sysfs_text(dev->name, "operstate", buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "down\n");
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    netif_carrier_off(dev);
    sysfs_text(dev->name, "carrier", buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "0\n");
    static const struct {
        u8 state;
        const char *want;
    } states[] = { { IF_OPER_UNKNOWN, "unknown\n" }, { IF_OPER_NOTPRESENT, "notpresent\n" },
                   { IF_OPER_LOWERLAYERDOWN, "lowerlayerdown\n" }, { IF_OPER_TESTING, "testing\n" },
                   { IF_OPER_DORMANT, "dormant\n" }, { IF_OPER_UP, "up\n" } };
    for (const auto &s : states) {
        dev->operstate = s.state;
        sysfs_text(dev->name, "operstate", buf, sizeof(buf));
        XT_EXPECT_STREQ(t, buf, s.want);
    }
    dev->operstate = 7;
    XT_EXPECT_EQ(t, sysfs_text(dev->name, "operstate", buf, sizeof(buf)), -EINVAL);
    dev->operstate = IF_OPER_DOWN;
    // A driver without settings has no speed to show.
    XT_EXPECT_EQ(t, sysfs_text(dev->name, "speed", buf, sizeof(buf)), -EINVAL);
    xt_netdev_destroy(dev);
}

// The files answer -EINVAL once the device is no longer alive.
static void sysfs_dead_device(xtest *t) {
    net_device *dev = xt_netdev_create("xtdead%d", 1, 42, nullptr);
    XT_ASSERT(t, dev);
    char buf[64];
    XT_EXPECT(t, sysfs_text(dev->name, "mtu", buf, sizeof(buf)) > 0);
    u32 state = dev->reg_state;
    dev->reg_state = NETREG_UNREGISTERING;
    static const char *const files[] = { "mtu", "address", "broadcast", "ifindex", "statistics/rx_packets" };
    for (const char *f : files)
        if (sysfs_text(dev->name, f, buf, sizeof(buf)) != -EINVAL)
            xtest_fail(t, __FILE__, __LINE__, "%s: \"%s\"", f, buf);
    dev->reg_state = state;
    xt_netdev_destroy(dev);
}

XTEST_SUITE(sysfs_netdev_attrs, XTEST_CASE(sysfs_wide_counters), XTEST_CASE(sysfs_link_state),
            XTEST_CASE(sysfs_dead_device));
