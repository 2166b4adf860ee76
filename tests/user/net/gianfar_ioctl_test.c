// The eTSEC port's own ioctls from user space through an IPv4 socket: the
// MII commands that reach its PHY and the hardware time-stamp switch.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netdev_user.h"

#define XS_SIOCSMIIREG 0x8949
#define XS_SIOCSHWTSTAMP 0x89b0
#define XS_ETHTOOL_GSET 0x01
#ifdef SIOCGMIIPHY
_Static_assert(SIOCGMIIPHY == XS_SIOCGMIIPHY && SIOCGMIIREG == XS_SIOCGMIIREG &&
               SIOCSMIIREG == XS_SIOCSMIIREG, "MII numbers");
#endif
#ifdef SIOCSHWTSTAMP
_Static_assert(SIOCSHWTSTAMP == XS_SIOCSHWTSTAMP, "time-stamp number");
#endif

// The request's union read as the MII exchange.
struct xs_mii {
    unsigned short phy_id, reg_num, val_in, val_out;
};

struct xs_hwtstamp {
    int flags, tx_type, rx_filter;
};

// The fields of the ethtool settings this test reads.
struct xs_ethtool_cmd {
    unsigned cmd, supported, advertising;
    unsigned short speed;
    unsigned char duplex, port, phy_address, transceiver, autoneg, mdio_support;
    unsigned rest[7];
};

static int inet_fd = -1;

static int sock(void) {
    if (inet_fd < 0)
        inet_fd = socket(AF_INET, SOCK_DGRAM, 0);
    return inet_fd;
}

static int mii(const char *dev, unsigned long cmd, struct xs_mii *m) {
    struct ifreq ifr = xs_ifreq(dev);
    memcpy(&ifr.ifr_ifru, m, sizeof(*m));
    int r = ioctl(sock(), cmd, &ifr);
    memcpy(m, &ifr.ifr_ifru, sizeof(*m));
    return r;
}

static int hwtstamp(struct xs_hwtstamp *cfg) {
    struct ifreq ifr = xs_ifreq("eth0");
    ifr.ifr_data = (char *)cfg;
    return ioctl(sock(), XS_SIOCSHWTSTAMP, &ifr);
}

static void set_up(struct xtest *t, int up) {
    struct ifreq ifr = xs_ifreq("eth0");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_flags = up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFFLAGS, &ifr));
}

// A closed port refuses both kinds; an open one reads its PHY at address 3.
static void mii_reads(struct xtest *t) {
    XT_ASSERT(t, sock() >= 0);
    struct xs_mii m = { 0, 1, 0, 0 };
    XT_EXPECT_ERRNO(t, mii("eth0", XS_SIOCGMIIPHY, &m), EINVAL);
    struct xs_hwtstamp cfg = { 0, 0, 0 };
    XT_EXPECT_ERRNO(t, hwtstamp(&cfg), EINVAL);
    set_up(t, 1);
    XT_EXPECT_OK(t, mii("eth0", XS_SIOCGMIIPHY, &m));
    XT_EXPECT_EQ(t, m.phy_id, 3);
    unsigned short bmsr = m.val_out;
    XT_EXPECT(t, bmsr != 0 && bmsr != 0xffff);
    m = (struct xs_mii){ 3, 2, 0, 0 };
    XT_EXPECT_OK(t, mii("eth0", XS_SIOCGMIIREG, &m));
    XT_EXPECT(t, m.val_out != 0xffff);
    // Address and register are 5 bits on the wire: 35 is PHY 3, 33 is
    // register 1, never another PHY's register.
    m = (struct xs_mii){ 35, 33, 0, 0 };
    XT_EXPECT_OK(t, mii("eth0", XS_SIOCGMIIREG, &m));
    XT_EXPECT_EQ(t, m.val_out, bmsr);
    m = (struct xs_mii){ 3, 1, 0, 0 };
    XT_EXPECT_ERRNO(t, mii("eth0", 0x894A, &m), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, mii("dummy0", XS_SIOCGMIIPHY, &m), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, mii("nosuch0", XS_SIOCGMIIPHY, &m), ENODEV);
}

// A write of the advertisement register reaches the PHY layer: ethtool
// then reports the raw value as the advertised modes.
static void mii_write(struct xtest *t) {
    struct xs_ethtool_cmd before = { .cmd = XS_ETHTOOL_GSET };
    XT_ASSERT(t, xs_ethtool(sock(), "eth0", &before) == 0);
    XT_EXPECT_EQ(t, before.phy_address, 3);
    struct xs_mii m = { 3, 4, 0, 0 };
    XT_EXPECT_OK(t, mii("eth0", XS_SIOCGMIIREG, &m));
    unsigned short advert = m.val_out;
    m = (struct xs_mii){ 3, 4, 0x01e1, 0 };
    XT_EXPECT_OK(t, mii("eth0", XS_SIOCSMIIREG, &m));
    struct xs_ethtool_cmd after = { .cmd = XS_ETHTOOL_GSET };
    XT_EXPECT_OK(t, xs_ethtool(sock(), "eth0", &after));
    XT_EXPECT_EQ(t, after.advertising, 0x01e1u);
    m = (struct xs_mii){ 3, 4, advert, 0 };
    XT_EXPECT_OK(t, mii("eth0", XS_SIOCSMIIREG, &m));
}

// The time-stamp configuration: the port has the timer, so both stamping
// switches turn on; any receive filter is reported back as all frames.
static void hwtstamp_config(struct xtest *t) {
    static const struct {
        struct xs_hwtstamp in;
        int err;
        int rx_back;
    } cases[] = {
        { { 1, 0, 0 }, EINVAL, 0 },  // flags are reserved
        { { 0, 2, 0 }, ERANGE, 0 },  // no such transmit type
        { { 0, -1, 0 }, ERANGE, 0 },
        { { 0, 1, 0 }, 0, 0 },
        { { 0, 1, 12 }, 0, 1 },      // a filter: all frames stamped
        { { 0, 0, 1 }, 0, 1 },
        { { 0, 0, 0 }, 0, 0 },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct xs_hwtstamp cfg = cases[i].in;
        int r = hwtstamp(&cfg);
        if (cases[i].err) {
            if (r != -1 || errno != cases[i].err)
                XT_FAIL(t, "case %u: %d errno %d, want %d", i, r, errno, cases[i].err);
            continue;
        }
        if (r)
            XT_FAIL(t, "case %u: errno %d", i, errno);
        else if (cfg.flags || cfg.tx_type != cases[i].in.tx_type || cfg.rx_filter != cases[i].rx_back)
            XT_FAIL(t, "case %u: back %d %d %d", i, cfg.flags, cfg.tx_type, cfg.rx_filter);
    }
    // The port still carries frames after the receive switch rebuilt it.
    struct xs_mii m = { 3, 1, 0, 0 };
    XT_EXPECT_OK(t, mii("eth0", XS_SIOCGMIIREG, &m));
    struct ifreq ifr = xs_ifreq("eth0");
    ifr.ifr_data = (char *)16;
    XT_EXPECT_ERRNO(t, ioctl(sock(), XS_SIOCSHWTSTAMP, &ifr), EFAULT);
}

// Both need the network-administration right.
static void unprivileged(struct xtest *t) {
    XT_ASSERT(t, setuid(1000) == 0);
    struct xs_mii m = { 3, 1, 0, 0 };
    XT_EXPECT_ERRNO(t, mii("eth0", XS_SIOCGMIIPHY, &m), EPERM);
    XT_EXPECT_ERRNO(t, mii("eth0", XS_SIOCGMIIREG, &m), EPERM);
    XT_EXPECT_ERRNO(t, mii("eth0", XS_SIOCSMIIREG, &m), EPERM);
    struct xs_hwtstamp cfg = { 0, 0, 0 };
    XT_EXPECT_ERRNO(t, hwtstamp(&cfg), EPERM);
}

static void ioctl_rights(struct xtest *t) {
    xtest_in_child(t, unprivileged);
    set_up(t, 0);
}

XTEST_SUITE(gianfar_ioctl, XTEST_CASE(mii_reads), XTEST_CASE(mii_write), XTEST_CASE(hwtstamp_config),
            XTEST_CASE(ioctl_rights));
