// The device ioctls from user space, through a socket of the test image's
// family: reads, alias names, settings, multicast membership, renaming,
// the product's commands, the driver's slot and the rights they need.
#define _GNU_SOURCE
#include <xtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "netdev_user.h"

// The cases fill a struct ifreq for a named device, pass it to an ioctl on one shared socket, and
// check the struct that comes back, the errno, or what sysfs and /proc show for the same device.
// Everything after the name in that struct is a union, so a command's answer overwrites the
// previous argument and the struct is often filled again between calls. The devices are live and
// shared by the cases, so settings such as the MTU, queue length and addresses are put back after
// a change.
static int sock_fd = -1;

// Opens the socket on first use and keeps it. A failed open leaves a negative value, so the next
// call tries again.
static int sock(void) {
    if (sock_fd < 0)
        sock_fd = xs_ioctl_socket();
    return sock_fd;
}

// Base 0 lets strtol read both decimal files such as mtu and the flags file, which is hexadecimal
// with a 0x prefix. A file that cannot be read gives -1.
static long sysfs_number(const char *dev, const char *file) {
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/net/%s/%s", dev, file);
    const char *s = xtest_file_text(path);
    return s ? strtol(s, NULL, 0) : -1;
}

static int ifindex_of(const char *dev) {
    struct ifreq ifr = xs_ifreq(dev);
    return ioctl(sock(), SIOCGIFINDEX, &ifr) ? -1 : ifr.ifr_ifindex;
}

static void ioctl_reads(struct xtest *t) {
    XT_ASSERT(t, sock() >= 0);
    struct ifreq ifr = xs_ifreq("eth0");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFHWADDR, &ifr));
    XT_EXPECT_EQ(t, ifr.ifr_hwaddr.sa_family, ARPHRD_ETHER);
    // Eight bytes are compared for a six-byte address, so the two that follow it must come back as
    // zero.
    XT_EXPECT(t, !memcmp(ifr.ifr_hwaddr.sa_data, "\x52\x54\x00\x12\x34\x56\0\0", 8));
    ifr = xs_ifreq("lo");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFHWADDR, &ifr));
    XT_EXPECT_EQ(t, ifr.ifr_hwaddr.sa_family, ARPHRD_LOOPBACK);
    static const char zeros[14];
    XT_EXPECT(t, !memcmp(ifr.ifr_hwaddr.sa_data, zeros, 14));

    // A row with a file is compared with sysfs and its want is ignored; a row without one is
    // compared with want.
    static const struct {
        const char *dev;
        unsigned long cmd;
        const char *file; // the same value in sysfs; null: want below
        long want;
    } cases[] = {
        { "eth0", SIOCGIFMTU, "mtu", 0 },
        { "lo", SIOCGIFMTU, "mtu", 0 },
        { "eth0", SIOCGIFINDEX, "ifindex", 0 },
        { "dummy0", SIOCGIFINDEX, "ifindex", 0 },
        { "eth0", SIOCGIFTXQLEN, "tx_queue_len", 0 },
        { "dummy0", SIOCGIFFLAGS, "flags", 0 },
        { "eth0", SIOCGIFMETRIC, NULL, 0 },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        ifr = xs_ifreq(cases[i].dev);
        if (ioctl(sock(), cases[i].cmd, &ifr)) {
            XT_FAIL(t, "%s %#lx: %s", cases[i].dev, cases[i].cmd, strerror(errno));
            continue;
        }
        // ifr_flags is a signed short, so it is widened through unsigned short to keep a set top
        // bit from turning negative. The other answers are ints at the same place in the union, so
        // ifr_ifindex reads the MTU, queue length and metric as well.
        long got = cases[i].cmd == SIOCGIFFLAGS ? (unsigned short)ifr.ifr_flags : ifr.ifr_ifindex;
        // The ioctl returns 16 bits of flags where sysfs can show more: 0x11003 is cut to 0x1003
        // before the comparison. The mask is applied to the other files too, so their values have
        // to fit in 16 bits.
        long want = cases[i].file ? sysfs_number(cases[i].dev, cases[i].file) & 0xffff : cases[i].want;
        if (got != want)
            XT_FAIL(t, "%s %#lx: %ld, want %ld", cases[i].dev, cases[i].cmd, got, want);
    }
    ifr = xs_ifreq("eth0");
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCGIFMEM, &ifr), EINVAL);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFMAP, &ifr));
    ifr = xs_ifreq("nosuch0");
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCGIFFLAGS, &ifr), ENODEV);
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFFLAGS, &ifr), ENODEV);
    // Commands nobody serves.
    static const unsigned long refused[] = { 0x8911, 0x891F, 0x8920, 0x89AF };
    // The request still names nosuch0, so EINVAL instead of ENODEV shows that the command number
    // is judged before the device is looked up.
    for (size_t i = 0; i < 4; i++)
        XT_EXPECT_ERRNO(t, ioctl(sock(), refused[i], &ifr), EINVAL);
    ifr = xs_ifreq("eth0");
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFMETRIC, &ifr), EOPNOTSUPP);
    // eth0 has no wireless handlers: its own ioctl operation refuses it.
    XT_EXPECT_ERRNO(t, ioctl(sock(), 0x8B01, &ifr), EINVAL);
    // Address 16 lies in the unmapped first page, so the kernel's copy of the request itself
    // fails.
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCGIFFLAGS, (void *)16), EFAULT);
}

// The interface list of one IPv4 address named by the alias dummy0:7, or -1
// when the listing fails; *total gets the listing's length.
static int ifconf_alias_entries(struct xtest *t, char *buf, int len, int *total) {
    struct ifconf ifc = { .ifc_len = len, .ifc_buf = buf };
    if (ioctl(sock(), SIOCGIFCONF, &ifc))
        return -1;
    *total = ifc.ifc_len;
    int found = 0;
    // Steps through whole entries only; the test on the end of an entry keeps the walk inside what
    // the kernel says it wrote.
    for (int off = 0; off + (int)sizeof(struct ifreq) <= ifc.ifc_len; off += sizeof(struct ifreq)) {
        struct ifreq *r = (struct ifreq *)(buf + off);
        struct sockaddr_in *sin = (struct sockaddr_in *)&r->ifr_addr;
        XT_EXPECT_EQ(t, sin->sin_family, AF_INET);
        if (!strcmp(r->ifr_name, "dummy0:7") && sin->sin_addr.s_addr == htonl(0x0a4d0001))
            found++;
    }
    return found;
}

// The name of an index, and the interface list: IPv4's entry per address.
static void ioctl_names(struct xtest *t) {
    // This command works the other way round: the index goes in and the name comes out.
    struct ifreq ifr = xs_ifreq("");
    ifr.ifr_ifindex = ifindex_of("eth0");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFNAME, &ifr));
    XT_EXPECT_STREQ(t, ifr.ifr_name, "eth0");
    ifr.ifr_ifindex = 99999;
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCGIFNAME, &ifr), ENODEV);

    // Setting an address belongs to IPv4, so it goes through an AF_INET socket. The alias in the
    // name becomes the label under which the listing shows the address.
    int in4 = socket(AF_INET, SOCK_DGRAM, 0);
    XT_ASSERT(t, in4 >= 0);
    ifr = xs_ifreq("dummy0:7");
    struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x0a4d0001);
    XT_ASSERT(t, ioctl(in4, SIOCSIFADDR, &ifr) == 0);
    // Without a buffer, the size every entry needs.
    struct ifconf ifc = { .ifc_len = 1234, .ifc_buf = NULL };
    // The 1234 put in ifc_len must be replaced by the size needed, a whole number of entries.
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFCONF, &ifc));
    int need = ifc.ifc_len;
    XT_EXPECT(t, need >= (int)sizeof(struct ifreq) && need % sizeof(struct ifreq) == 0);
    char buf[1024];
    int total = 0;
    XT_ASSERT(t, need <= (int)sizeof(buf));
    XT_EXPECT_EQ(t, ifconf_alias_entries(t, buf, sizeof(buf), &total), 1);
    XT_EXPECT_EQ(t, total, need);
    // Only whole entries fit: 40 bytes take one.
    XT_EXPECT(t, ifconf_alias_entries(t, buf, 40, &total) >= 0);
    XT_EXPECT_EQ(t, total, (int)sizeof(struct ifreq));
    // One byte less than an entry must yield an empty list, not a cut entry or an error.
    XT_EXPECT(t, ifconf_alias_entries(t, buf, sizeof(struct ifreq) - 1, &total) == 0);
    XT_EXPECT_EQ(t, total, 0);
    // An unmapped buffer for an entry to be written.
    ifc.ifc_len = sizeof(buf);
    ifc.ifc_buf = (char *)16;
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCGIFCONF, &ifc), EFAULT);
    // The alias taken down drops its address from the list.
    ifr = xs_ifreq("dummy0:7");
    // Clearing the flags under an alias name removes that alias's address and leaves the others,
    // so the list must shrink by exactly one entry.
    ifr.ifr_flags = 0;
    XT_EXPECT_OK(t, ioctl(in4, SIOCSIFFLAGS, &ifr));
    XT_EXPECT_EQ(t, ifconf_alias_entries(t, buf, sizeof(buf), &total), 0);
    XT_EXPECT_EQ(t, total, need - (int)sizeof(struct ifreq));
    close(in4);
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCGIFCONF, (void *)16), EFAULT);
}

// "eth0:1" acts on eth0 and is written back as eth0:1.
static void ioctl_alias_name(struct xtest *t) {
    struct ifreq ifr = xs_ifreq("eth0:1");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFINDEX, &ifr));
    XT_EXPECT_EQ(t, ifr.ifr_ifindex, ifindex_of("eth0"));
    XT_EXPECT_STREQ(t, ifr.ifr_name, "eth0:1");
    // Saved so that the device gets its own MTU back after the change to 1400.
    long mtu = sysfs_number("eth0", "mtu");
    ifr = xs_ifreq("eth0:1");
    ifr.ifr_mtu = 1400;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFMTU, &ifr));
    XT_EXPECT_EQ(t, sysfs_number("eth0", "mtu"), 1400);
    ifr.ifr_mtu = (int)mtu;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFMTU, &ifr));
    // Sixteen bytes without a NUL: the name is cut at the fifteenth.
    ifr = xs_ifreq("dummy0");
    memcpy(ifr.ifr_newname, "abcdefghijklmnoZ", 16);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFNAME, &ifr));
    XT_EXPECT(t, xtest_file_text("/sys/class/net/abcdefghijklmno/ifindex") != NULL);
    // A different sixteenth byte must still find the device, because names are cut at fifteen on
    // lookup as well.
    memcpy(ifr.ifr_name, "abcdefghijklmnoQ", 16);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFINDEX, &ifr));
    // Sixteen bytes take in the literal's closing NUL, so the name written back must be terminated
    // where the Q stood.
    XT_EXPECT(t, !memcmp(ifr.ifr_name, "abcdefghijklmno", 16));
    // The lookup wrote the cut name back and put the index where the new name goes, so both are
    // filled again before the device is renamed to dummy0.
    memcpy(ifr.ifr_name, "abcdefghijklmnoQ", 16);
    memset(ifr.ifr_newname, 0, 16);
    strcpy(ifr.ifr_newname, "dummy0");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFNAME, &ifr));
    XT_EXPECT(t, ifindex_of("dummy0") > 0);
    // Sixteen letters without a NUL are cut to fifteen, and no device has that name.
    memset(ifr.ifr_name, 'q', 16);
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCGIFFLAGS, &ifr), ENODEV);
    // A taken name, and a bad one.
    ifr = xs_ifreq("dummy0");
    strcpy(ifr.ifr_newname, "lo");
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFNAME, &ifr), EEXIST);
    // A slash is refused because the name also serves as a directory name in sysfs.
    strcpy(ifr.ifr_newname, "a/b");
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFNAME, &ifr), EINVAL);
}

static void ioctl_settings(struct xtest *t) {
    struct ifreq ifr = xs_ifreq("dummy0");
    // Read before the changes, so that the original length can be restored after 0 has been tried.
    long qlen = sysfs_number("dummy0", "tx_queue_len");
    ifr.ifr_qlen = -1;
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFTXQLEN, &ifr), EINVAL);
    ifr.ifr_qlen = 0;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFTXQLEN, &ifr));
    XT_EXPECT_EQ(t, sysfs_number("dummy0", "tx_queue_len"), 0);
    ifr.ifr_qlen = (int)qlen;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFTXQLEN, &ifr));
    // Up and down again.
    ifr = xs_ifreq("dummy0");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFFLAGS, &ifr));
    // The whole set is kept and written back later. The last check for IFF_UP being clear relies
    // on dummy0 being down when the case starts.
    short flags = ifr.ifr_flags;
    ifr.ifr_flags = flags | IFF_UP;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFFLAGS, &ifr));
    XT_EXPECT(t, sysfs_number("dummy0", "flags") & IFF_UP);
    ifr.ifr_flags = flags;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFFLAGS, &ifr));
    XT_EXPECT(t, !(sysfs_number("dummy0", "flags") & IFF_UP));
    // Hardware and broadcast addresses.
    ifr = xs_ifreq("dummy0");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFHWADDR, &ifr));
    // The family is kept with the address: the six new bytes are written into the answer just
    // read, so sa_family still matches the device's type when it is set.
    struct sockaddr old = ifr.ifr_hwaddr;
    memcpy(ifr.ifr_hwaddr.sa_data, "\x02\x11\x22\x33\x44\x55", 6);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFHWADDR, &ifr));
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/class/net/dummy0/address"), "02:11:22:33:44:55\n");
    ifr.ifr_hwaddr = old;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFHWADDR, &ifr));
    ifr = xs_ifreq("dummy0");
    ifr.ifr_broadaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_broadaddr.sa_data, "\x02\xbb\xbb\xbb\xbb\xbb", 6);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFHWBROADCAST, &ifr));
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/class/net/dummy0/broadcast"), "02:bb:bb:bb:bb:bb\n");
    // All ones is Ethernet's usual broadcast address, so this puts the device back as well as
    // testing the call.
    memset(ifr.ifr_broadaddr.sa_data, 0xff, 6);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFHWBROADCAST, &ifr));
    ifr.ifr_broadaddr.sa_family = 2;
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFHWBROADCAST, &ifr), EINVAL);
}

// Multicast membership: family 0 only, listed in /proc/net/dev_mcast.
static void ioctl_multicast(struct xtest *t) {
    struct ifreq ifr = xs_ifreq("dummy0");
    ifr.ifr_hwaddr.sa_family = 0;
    memcpy(ifr.ifr_hwaddr.sa_data, "\x01\x00\x5e\x01\x02\x03", 6);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCADDMULTI, &ifr));
    // The match starts at the device name, so the index in front of it may be any number. The two
    // counts of 1 say that the address has a single user.
    XT_EXPECT(t, strstr(xtest_file_text("/proc/net/dev_mcast"), "dummy0          1     1     01005e010203\n"));
    XT_EXPECT_OK(t, ioctl(sock(), SIOCDELMULTI, &ifr));
    XT_EXPECT(t, !strstr(xtest_file_text("/proc/net/dev_mcast"), "01005e010203"));
    // The first delete dropped the one membership, so a second finds nothing to remove.
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCDELMULTI, &ifr), ENOENT);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCADDMULTI, &ifr), EINVAL);
}

// The file is read without reference to fd, so the check relies on the option reaching beyond the
// socket to the process that reads. ioctl_product therefore runs this in a child.
static void in_vrf2(struct xtest *t) {
    int vrf = 2;
    int fd = sock();
    XT_ASSERT(t, setsockopt(fd, SOL_SOCKET, 36, &vrf, sizeof(vrf)) == 0);
    XT_EXPECT(t, strstr(xtest_file_text("/proc/net/dev_mcast"), "030000008939\n"));
}

// The product's commands: the opaque index (joining the fixed group in
// VRF 2), the tag words, the VRF id, the divert flag.
static void ioctl_product(struct xtest *t) {
    struct ifreq ifr = xs_ifreq("lo2");
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCGIFVRF, &ifr));
    // The id comes back in the ifr_ifindex slot, which these commands use as a plain integer; it
    // is not a device index here.
    XT_EXPECT_EQ(t, ifr.ifr_ifindex, 2);
    XT_EXPECT_STREQ(t, ifr.ifr_name, "lo2");
    ifr = xs_ifreq("lo");
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCGIFVRF, &ifr));
    XT_EXPECT_EQ(t, ifr.ifr_ifindex, 0);

    ifr = xs_ifreq("lo");
    ifr.ifr_ifindex = 0x1234;
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCSIFOPQINDEX, &ifr));
    // Cleared first, so the 0x1234 read next must come from the kernel and not from the request
    // just sent.
    ifr.ifr_ifindex = 0;
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCGIFOPQINDEX, &ifr));
    XT_EXPECT_EQ(t, ifr.ifr_ifindex, 0x1234);
    // Setting the index on lo, outside VRF 2, must not make the group appear in this process's
    // listing.
    XT_EXPECT(t, !strstr(xtest_file_text("/proc/net/dev_mcast"), "030000008939"));

    ifr = xs_ifreq("lo2");
    ifr.ifr_ifindex = 0x77;
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCSIFOPQINDEX, &ifr));
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCGIFOPQINDEX, &ifr));
    XT_EXPECT_EQ(t, ifr.ifr_ifindex, 0x77);
    xtest_in_child(t, in_vrf2);

    // Nothing is read back for these three: the case checks that 5 and then 0 are accepted, and
    // leaves 0 as the last value set.
    static const unsigned long sets[] = { XS_SIOCSIFTAGA, XS_SIOCSIFTAGB, XS_SIOCSIFDIVERT };
    for (int i = 0; i < 3; i++) {
        ifr = xs_ifreq("dummy0");
        ifr.ifr_ifindex = 5;
        XT_EXPECT_OK(t, ioctl(sock(), sets[i], &ifr));
        ifr.ifr_ifindex = 0;
        XT_EXPECT_OK(t, ioctl(sock(), sets[i], &ifr));
    }
}

// The statistics block: counters, the flags, then the error snapshot.
static void ioctl_stats_block(struct xtest *t) {
    // Four spare bytes follow the block. With everything filled with 0xee first, a byte the kernel
    // did not write differs from a zero it did, and an overrun shows in the byte just past the
    // block.
    unsigned char block[XS_STATS_BLOCK_LEN + 4];
    memset(block, 0xee, sizeof(block));
    struct ifreq ifr = xs_ifreq("dummy0");
    ifr.ifr_data = (char *)block;
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCGIFSTATSBLK, &ifr));
    static const unsigned char zeros[100];
    // Expects zero counters, so dummy0 must not have carried traffic before this case runs.
    XT_EXPECT(t, !memcmp(block, zeros, 100));
    unsigned flags;
    // Copied out because a byte array gives no promise of alignment for an unsigned.
    memcpy(&flags, block + 100, 4);
    XT_EXPECT_EQ(t, flags, sysfs_number("dummy0", "flags"));
    XT_EXPECT(t, !memcmp(block + 104, zeros, 40));
    XT_EXPECT_EQ(t, block[XS_STATS_BLOCK_LEN], 0xee);
    ifr.ifr_data = (char *)16;
    XT_EXPECT_ERRNO(t, ioctl(sock(), XS_SIOCGIFSTATSBLK, &ifr), EFAULT);
}

// Reads the flags before writing them, since SIOCSIFFLAGS takes the whole set: writing IFF_UP
// alone would ask for the others to be cleared.
static void set_up(struct xtest *t, const char *dev, int up) {
    struct ifreq ifr = xs_ifreq(dev);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFFLAGS, &ifr));
    ifr.ifr_flags = up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP;
    XT_EXPECT_OK(t, ioctl(sock(), SIOCSIFFLAGS, &ifr));
}

// The driver's slot: MII commands reach the running eTSEC port's PHY.
static void ioctl_driver_slot(struct xtest *t) {
    struct ifreq ifr = xs_ifreq("eth0");
    // The port is still down here, and the driver answers PHY commands only while it runs; the
    // same call succeeds after set_up.
    XT_EXPECT_ERRNO(t, ioctl(sock(), XS_SIOCGMIIPHY, &ifr), EINVAL);
    set_up(t, "eth0", 1);
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCGMIIPHY, &ifr));
    // The MII commands lay four 16-bit words over the union: PHY address, register, value in and
    // value out.
    unsigned short *mii = (unsigned short *)&ifr.ifr_data;
    XT_EXPECT_EQ(t, mii[0], 3);
    // Register 1 is the standard basic status register. The PHY address in mii[0] stays from the
    // previous answer, so just the register needs setting.
    mii[1] = 1;
    XT_EXPECT_OK(t, ioctl(sock(), XS_SIOCGMIIREG, &ifr));
    // 0xffff is what a read gives when no PHY drives the bus, and 0 is no plausible status, so
    // either would mean that the PHY was not reached.
    XT_EXPECT(t, mii[3] != 0 && mii[3] != 0xffff);
    // Taken down again, which is the state the first check of this case needs on another run.
    set_up(t, "eth0", 0);
    ifr = xs_ifreq("dummy0");
    // EOPNOTSUPP, where the stopped eth0 gave EINVAL: dummy0's driver has no ioctl operation to
    // pass the command to.
    XT_EXPECT_ERRNO(t, ioctl(sock(), XS_SIOCGMIIPHY, &ifr), EOPNOTSUPP);
}

// The shared socket may have been opened earlier with full rights, so EPERM has to follow from the
// caller's rights at the time of the call. Plain reads stay open.
static void unprivileged(struct xtest *t) {
    XT_ASSERT(t, setuid(1000) == 0);
    struct ifreq ifr = xs_ifreq("lo");
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFFLAGS, &ifr));
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFFLAGS, &ifr), EPERM);
    ifr = xs_ifreq("lo");
    XT_EXPECT_ERRNO(t, ioctl(sock(), XS_SIOCSIFOPQINDEX, &ifr), EPERM);
    // A read, yet refused: unlike SIOCGIFFLAGS and SIOCGIFMTU, this command needs rights.
    XT_EXPECT_ERRNO(t, ioctl(sock(), XS_SIOCGIFVRF, &ifr), EPERM);
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFMTU, &ifr), EPERM);
    XT_EXPECT_ERRNO(t, ioctl(sock(), SIOCSIFNAME, &ifr), EPERM);
    XT_EXPECT_OK(t, ioctl(sock(), SIOCGIFMTU, &ifr));
}

// The change of user lasts for the life of the process, so it is made in a child.
static void ioctl_rights(struct xtest *t) { xtest_in_child(t, unprivileged); }

XTEST_SUITE(netdev_ioctl, XTEST_CASE(ioctl_reads), XTEST_CASE(ioctl_names), XTEST_CASE(ioctl_alias_name),
            XTEST_CASE(ioctl_settings), XTEST_CASE(ioctl_multicast), XTEST_CASE(ioctl_product),
            XTEST_CASE(ioctl_stats_block), XTEST_CASE(ioctl_driver_slot), XTEST_CASE(ioctl_rights));
