// The eTSEC port through ethtool's 0x8946 and its tuning files: driver
// information, statistics names and values, the register dump, ring sizes
// and coalescing on the running port, the PHY's register window.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "netdev_user.h"

// The cases share one lazily opened socket and one port, eth0, whose up or down state carries over
// from case to case. ethtool_running_port and tuning_files bring the port up and take it down
// again at their end. The first read in tuning_files and the last check in unprivileged expect
// errors that only a port that is down gives, so a case that left it up would break those after
// it.
static int fd = -1;

static int sock(void) {
    // A negative fd means not opened yet; a failed open leaves it negative, so the next call tries
    // again.
    if (fd < 0)
        fd = xs_ioctl_socket();
    return fd;
}

// Reads the flags first and changes IFF_UP alone, so the interface's other flags survive the
// write.
static void set_up(struct xtest *t, int up) {
    struct ifreq ifr = xs_ifreq("eth0");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_flags = up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFFLAGS, &ifr));
}

static void ethtool_driver(struct xtest *t) {
    struct xs_ethtool_drvinfo info = { .cmd = XS_ETHTOOL_GDRVINFO };
    XT_ASSERT(t, xs_ethtool(sock(), "eth0", &info) == 0);
    XT_EXPECT_STREQ(t, info.driver, "gfar-enet");
    XT_EXPECT_STREQ(t, info.version, "1.3");
    XT_EXPECT_STREQ(t, info.fw_version, "N/A");
    XT_EXPECT_STREQ(t, info.bus_info, "N/A");
    XT_EXPECT_EQ(t, info.n_stats, 58);
    XT_EXPECT_EQ(t, info.regdump_len, 4096);
    XT_EXPECT_EQ(t, info.eedump_len, 0);
    // An alias name reaches the port as well.
    XT_EXPECT_EQ(t, xs_ethtool(sock(), "eth0:3", &info), 0);

    // Room for 58 names of 32 bytes each, the count checked above; name i starts at data + i * 32,
    // so the last one is at 1824.
    struct xs_ethtool_block *s = malloc(sizeof(*s) + 58 * 32);
    XT_ASSERT(t, s);
    s->cmd = XS_ETHTOOL_GSTRINGS;
    s->arg = 1;
    XT_ASSERT(t, xs_ethtool(sock(), "eth0", s) == 0);
    XT_EXPECT_EQ(t, s->len, 58);
    XT_EXPECT_STREQ(t, (char *)s->data, "rx-dropped-by-kernel");
    XT_EXPECT_STREQ(t, (char *)s->data + 14 * 32, "tx-rx-64-frames");
    XT_EXPECT_STREQ(t, (char *)s->data + 57 * 32, "tx-fragmented-frames");
    s->cmd = XS_ETHTOOL_GSTRINGS;
    // Set 1 held the statistics names; set 0 has none on this port and must be refused.
    s->arg = 0;
    XT_EXPECT_ERRNO(t, xs_ethtool(sock(), "eth0", s), EOPNOTSUPP);
    free(s);

    // The two 32-bit fields fill 8 bytes, so the 64-bit values follow with no padding, as the
    // reply lays them out.
    struct {
        unsigned cmd, n;
        unsigned long long v[58];
    } stats = { .cmd = XS_ETHTOOL_GSTATS };
    XT_ASSERT(t, xs_ethtool(sock(), "eth0", &stats) == 0);
    XT_EXPECT_EQ(t, stats.n, 58);
    XT_EXPECT_EQ(t, stats.v[13], 0); // transmit time-outs

    struct xs_ethtool_block *regs = malloc(sizeof(*regs) + 4096);
    XT_ASSERT(t, regs);
    // Zeroed so that the non-zero register read below must have come from the dump.
    memset(regs, 0, sizeof(*regs) + 4096);
    regs->cmd = XS_ETHTOOL_GREGS;
    // Asks for twice the dump's size; the port must cut the length to 4096, which is all the
    // buffer has room for.
    regs->len = 8192;
    XT_ASSERT(t, xs_ethtool(sock(), "eth0", regs) == 0);
    XT_EXPECT_EQ(t, regs->len, 4096);
    unsigned maxfrm;
    memcpy(&maxfrm, regs->data + 0x510, 4);
    XT_EXPECT(t, maxfrm != 0);
    free(regs);
    // No EEPROM on this port.
    struct xs_ethtool_block ee = { XS_ETHTOOL_GEEPROM, 0, 4 };
    XT_EXPECT_ERRNO(t, xs_ethtool(sock(), "eth0", &ee), EOPNOTSUPP);
}

// Ring sizes and coalescing of the running port; the rings are rebuilt.
static void ethtool_running_port(struct xtest *t) {
    set_up(t, 1);
    struct xs_ethtool_ringparam r = { .cmd = XS_ETHTOOL_GRINGPARAM };
    XT_ASSERT(t, xs_ethtool(sock(), "eth0", &r) == 0);
    XT_EXPECT_EQ(t, r.rx_max, 256);
    XT_EXPECT_EQ(t, r.tx_max, 256);
    XT_EXPECT_EQ(t, r.rx, 256);
    r.cmd = XS_ETHTOOL_SRINGPARAM;
    // Different sizes for the two rings, so that a mix-up of receive and transmit shows when they
    // are read back.
    r.rx = 128;
    r.tx = 64;
    XT_EXPECT_EQ(t, xs_ethtool(sock(), "eth0", &r), 0);
    struct xs_ethtool_ringparam back = { .cmd = XS_ETHTOOL_GRINGPARAM };
    XT_EXPECT_EQ(t, xs_ethtool(sock(), "eth0", &back), 0);
    XT_EXPECT_EQ(t, back.rx, 128);
    XT_EXPECT_EQ(t, back.rx_jumbo, 128);
    XT_EXPECT_EQ(t, back.tx, 64);
    // 200 is within the limit but no power of two, and 512 is a power of two above the maximum of
    // 256. tx keeps its accepted 64, so rx alone causes each refusal.
    r.rx = 200;
    XT_EXPECT_ERRNO(t, xs_ethtool(sock(), "eth0", &r), EINVAL);
    r.rx = 512;
    XT_EXPECT_ERRNO(t, xs_ethtool(sock(), "eth0", &r), EINVAL);
    // Back to full size, so that the cases after this one find the rings as they were.
    r.rx = r.tx = 256;
    XT_EXPECT_EQ(t, xs_ethtool(sock(), "eth0", &r), 0);

    // Coalescing counts in ticks of the PHY's speed.
    struct xs_ethtool_coalesce c = { .cmd = XS_ETHTOOL_SCOALESCE, .rx_usecs = 100, .rx_frames = 4,
                                     .tx_usecs = 100, .tx_frames = 4 };
    XT_EXPECT_EQ(t, xs_ethtool(sock(), "eth0", &c), 0);
    struct xs_ethtool_coalesce g = { .cmd = XS_ETHTOOL_GCOALESCE };
    XT_EXPECT_EQ(t, xs_ethtool(sock(), "eth0", &g), 0);
    const char *speed = xtest_file_text("/sys/class/net/eth0/speed");
    long mbps = speed ? strtol(speed, NULL, 10) : -1;
    // Nanoseconds in a tick. An unreadable speed gives -1 and takes the slowest tick, as 10 Mbit/s
    // does.
    unsigned tick = mbps == 1000 ? 512 : mbps == 100 ? 2560 : 25600;
    // The time is rounded up to whole ticks, then down to whole microseconds. At 1000 Mbit/s 100
    // us becomes 196 ticks, 100352 ns, read back as 100; at 100 Mbit/s it becomes 40 ticks, 102400
    // ns, read back as 102.
    unsigned want = (100 * 1000 + tick - 1) / tick * tick / 1000;
    if (g.rx_usecs != want || g.tx_usecs != want || g.rx_frames != 4)
        XT_FAIL(t, "speed %ld: %u us %u frames, want %u us", mbps, g.rx_usecs, g.rx_frames, want);
    // The other fields were accepted a moment ago, so the refusal can only come from this time.
    c.rx_usecs = 70000;
    XT_EXPECT_ERRNO(t, xs_ethtool(sock(), "eth0", &c), EINVAL);
    set_up(t, 0);
}

static void tuning_files(struct xtest *t) {
    static const struct {
        const char *file, *want;
    } cases[] = {
        { "fifo_threshold", "256\n" }, { "fifo_starve", "64\n" }, { "fifo_starve_off", "128\n" },
        { "rx_stash_size", "0\n" }, { "rx_stash_index", "0\n" },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        char path[64];
        snprintf(path, sizeof(path), "/sys/class/net/eth0/%s", cases[i].file);
        XT_EXPECT_STREQ(t, xtest_file_text(path), cases[i].want);
    }
    const char *stash = xtest_file_text("/sys/class/net/eth0/bd_stash");
    XT_EXPECT(t, stash && (!strcmp(stash, "on\n") || !strcmp(stash, "off\n")));
    // The PHY window needs the attached PHY of the running port.
    char buf[16];
    // Opening works while the port is down; it is the read that fails.
    int pfd = open("/sys/class/net/eth0/phyreg", O_RDONLY);
    XT_ASSERT(t, pfd >= 0);
    XT_EXPECT_ERRNO(t, read(pfd, buf, sizeof(buf)), ENXIO);
    close(pfd);
    set_up(t, 1);
    const char *regs = xtest_file_text("/sys/class/net/eth0/phyreg");
    XT_ASSERT(t, regs);
    XT_EXPECT(t, !strncmp(regs, "PHY Address 03\n", 15));
    unsigned v[32];
    // Skips the 15 bytes of the heading. sscanf takes any white space between values, so the
    // layout is left to the length check below.
    int n = sscanf(regs + 15, "%x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x "
                              "%x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x",
                   &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
                   &v[12], &v[13], &v[14], &v[15], &v[16], &v[17], &v[18], &v[19], &v[20], &v[21], &v[22],
                   &v[23], &v[24], &v[25], &v[26], &v[27], &v[28], &v[29], &v[30], &v[31]);
    XT_EXPECT_EQ(t, n, 32);
    // Four lines of 41 bytes fit eight values of four digits, each with a space, and a newline:
    // 179 bytes with the heading.
    XT_EXPECT_EQ(t, strlen(regs), 15 + 4 * 41);
    // The same register and value that mii_write in gianfar_ioctl_test.c sends by ioctl; only the
    // write's success is checked here.
    XT_EXPECT_EQ(t, xtest_file_write("/sys/class/net/eth0/phyreg", "4 1e1"), 0);
    set_up(t, 0);
}

static void unprivileged(struct xtest *t) {
    // The process can't take its rights back after this, which is why ethtool_rights runs the
    // function in a child.
    XT_ASSERT(t, setuid(1000) == 0);
    struct xs_ethtool_drvinfo info = { .cmd = XS_ETHTOOL_GDRVINFO };
    XT_EXPECT_EQ(t, xs_ethtool(sock(), "eth0", &info), 0);
    // Sizes the port would accept from a privileged caller, so EPERM can't be mistaken for a
    // complaint about the values.
    struct xs_ethtool_ringparam r = { .cmd = XS_ETHTOOL_SRINGPARAM, .rx = 128, .tx = 128 };
    XT_EXPECT_ERRNO(t, xs_ethtool(sock(), "eth0", &r), EPERM);
    struct xs_ethtool_coalesce c = { .cmd = XS_ETHTOOL_SCOALESCE };
    XT_EXPECT_ERRNO(t, xs_ethtool(sock(), "eth0", &c), EPERM);
    // Reading is open to all; the port that is down has no PHY to ask.
    c.cmd = XS_ETHTOOL_GCOALESCE;
    XT_EXPECT_ERRNO(t, xs_ethtool(sock(), "eth0", &c), ENODEV);
}

static void ethtool_rights(struct xtest *t) { xtest_in_child(t, unprivileged); }

XTEST_SUITE(ethtool_gianfar, XTEST_CASE(ethtool_driver), XTEST_CASE(ethtool_running_port),
            XTEST_CASE(tuning_files), XTEST_CASE(ethtool_rights));
