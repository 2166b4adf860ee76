// /sys/class/net/<name>/ from user space: the attribute files, the
// "statistics" group, writes of settings and the alias, and the rights
// writes need.
#define _GNU_SOURCE
#include <xtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "netdev_user.h"

// Reads and writes network-device attributes under sysfs and compares the exact text, byte count
// or negative errno with fixed expectations. The helpers build a path from device and file name,
// then fetch the text or pass on the I/O result. The path lives in one static buffer that the next
// call overwrites, so it must be used at once. The cases share live devices, so the writes to
// dummy0 finish by putting back the state later checks read, such as mtu 1500. The rights checks
// run in child processes, since they give up privileges.
static const char *attr(const char *dev, const char *file) {
    static char path[96];
    snprintf(path, sizeof(path), "/sys/class/net/%s/%s", dev, file);
    return path;
}

// A NULL result becomes "(none)", so callers can pass it straight to strcmp and a failed read
// shows up as a mismatch.
static const char *text_of(const char *dev, const char *file) {
    const char *s = xtest_file_text(attr(dev, file));
    return s ? s : "(none)";
}

static long write_attr(const char *dev, const char *file, const char *text) {
    return xs_file_io(attr(dev, file), text);
}

static long read_errno(const char *dev, const char *file) { return xs_file_io(attr(dev, file), NULL); }

static void sysfs_files(struct xtest *t) {
    static const struct {
        const char *dev, *file, *want;
    } cases[] = {
        { "lo", "addr_len", "6\n" },
        { "lo", "type", "772\n" },
        { "lo", "address", "00:00:00:00:00:00\n" },
        { "lo", "dev_id", "0x0\n" },
        { "lo", "link_mode", "0\n" },
        { "lo", "ifalias", "" },
        { "dummy0", "type", "1\n" },
        { "dummy0", "broadcast", "ff:ff:ff:ff:ff:ff\n" },
        { "dummy0", "operstate", "down\n" },
        { "dummy0", "mtu", "1500\n" },
        { "eth0", "address", "52:54:00:12:34:56\n" },
        { "eth0", "addr_len", "6\n" },
        { "eth0", "operstate", "down\n" },
    };
    // A mismatch reads the file again for the message, so the text printed comes from a later read
    // than the one compared.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        if (strcmp(text_of(cases[i].dev, cases[i].file), cases[i].want))
            XT_FAIL(t, "%s/%s: \"%s\", want \"%s\"", cases[i].dev, cases[i].file,
                    text_of(cases[i].dev, cases[i].file), cases[i].want);
    // Copied out first, so the comparison does not rely on one result of text_of outliving the
    // next call.
    char want[16];
    snprintf(want, sizeof(want), "%s", text_of("lo", "ifindex"));
    XT_EXPECT_STREQ(t, text_of("lo", "iflink"), want);
    XT_EXPECT(t, !strncmp(text_of("eth0", "features"), "0x", 2));
    // Down: no carrier, dormancy or link settings to show.
    static const char *const refused[] = { "carrier", "dormant", "speed", "duplex" };
    for (int i = 0; i < 4; i++)
        XT_EXPECT_EQ(t, read_errno("dummy0", refused[i]), -EINVAL);
    XT_EXPECT_EQ(t, read_errno("eth0", "speed"), -EINVAL);
}

static void sysfs_statistics(struct xtest *t) {
    static const char *const names[] = {
        "rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors",
        "rx_dropped", "tx_dropped", "multicast", "collisions", "rx_length_errors",
        "rx_over_errors", "rx_crc_errors", "rx_frame_errors", "rx_fifo_errors",
        "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors",
        "tx_heartbeat_errors", "tx_window_errors", "rx_compressed", "tx_compressed",
    };
    int n = 0;
    DIR *d = opendir("/sys/class/net/dummy0/statistics");
    XT_ASSERT(t, d);
    struct dirent *e;
    // Skipping names that start with a dot drops "." and "..". The total catches an extra file,
    // which the loop over known names would miss.
    while ((e = readdir(d)))
        n += e->d_name[0] != '.';
    closedir(d);
    XT_EXPECT_EQ(t, n, 23);
    for (int i = 0; i < 23; i++) {
        char file[48];
        snprintf(file, sizeof(file), "statistics/%s", names[i]);
        // Holds only while dummy0 has counted no traffic.
        XT_EXPECT_STREQ(t, text_of("dummy0", file), "0\n");
    }
}

static void sysfs_writes(struct xtest *t) {
    // Success returns the whole length, newline included: four digits and "\n" make 5.
    XT_EXPECT_EQ(t, write_attr("dummy0", "mtu", "1400\n"), 5);
    XT_EXPECT_STREQ(t, text_of("dummy0", "mtu"), "1400\n");
    XT_EXPECT_EQ(t, write_attr("dummy0", "mtu", "1500\n"), 5);
    XT_EXPECT_STREQ(t, text_of("dummy0", "mtu"), "1500\n");
    // None of these begins with a digit; "x12" shows that later digits do not count.
    static const char *const no_digits[] = { "abc", "\n", "x12", "-" };
    for (int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, write_attr("dummy0", "mtu", no_digits[i]), -EINVAL);
        XT_EXPECT_EQ(t, write_attr("dummy0", "flags", no_digits[i]), -EINVAL);
        XT_EXPECT_EQ(t, write_attr("dummy0", "tx_queue_len", no_digits[i]), -EINVAL);
    }
    // The driver's own limit.
    XT_EXPECT_EQ(t, write_attr("eth0", "mtu", "70000"), -EINVAL);
    XT_EXPECT_STREQ(t, text_of("eth0", "mtu"), "1500\n");
    // The prefix picks the base: "0x10" reads back as 16 and "010", octal, as 8.
    XT_EXPECT_EQ(t, write_attr("dummy0", "tx_queue_len", "0x10"), 4);
    XT_EXPECT_STREQ(t, text_of("dummy0", "tx_queue_len"), "16\n");
    XT_EXPECT_EQ(t, write_attr("dummy0", "tx_queue_len", "010"), 3);
    XT_EXPECT_STREQ(t, text_of("dummy0", "tx_queue_len"), "8\n");
    // Up through "flags": carrier and operational state follow.
    char old[16];
    // Kept in its own buffer, because it is written back after several more reads.
    snprintf(old, sizeof(old), "%s", text_of("dummy0", "flags"));
    XT_EXPECT_EQ(t, write_attr("dummy0", "flags", "0x1003"), 6);
    // Compares four characters only, so the low flag bits are not checked here; the carrier read
    // below, refused while down, shows the device is up.
    XT_EXPECT(t, !strncmp(text_of("dummy0", "flags"), "0x10", 4));
    XT_EXPECT_STREQ(t, text_of("dummy0", "carrier"), "1\n");
    XT_EXPECT_STREQ(t, text_of("dummy0", "dormant"), "0\n");
    XT_EXPECT(t, strcmp(text_of("dummy0", "operstate"), "down\n"));
    XT_EXPECT_EQ(t, write_attr("dummy0", "flags", old), (long)strlen(old));
    XT_EXPECT_STREQ(t, text_of("dummy0", "operstate"), "down\n");
    XT_EXPECT_EQ(t, write_attr("dummy0", "tx_queue_len", "1000"), 4);
}

static void sysfs_alias(struct xtest *t) {
    XT_EXPECT_EQ(t, write_attr("dummy0", "ifalias", "uplink7\n"), 8);
    XT_EXPECT_STREQ(t, text_of("dummy0", "ifalias"), "uplink7\n");
    // Only one trailing newline may be treated as the terminator: all 5 bytes read back, so
    // trimming both would fail.
    XT_EXPECT_EQ(t, write_attr("dummy0", "ifalias", "two\n\n"), 5);
    XT_EXPECT_STREQ(t, text_of("dummy0", "ifalias"), "two\n\n");
    // 299 letters and the terminator, beyond the kernel's alias limit IFALIASZ of 256.
    char big[300];
    memset(big, 'a', sizeof(big) - 1);
    big[sizeof(big) - 1] = 0;
    XT_EXPECT_EQ(t, write_attr("dummy0", "ifalias", big), -EINVAL);
    // A lone newline counts as 1 byte written and clears the alias.
    XT_EXPECT_EQ(t, write_attr("dummy0", "ifalias", "\n"), 1);
    XT_EXPECT_STREQ(t, text_of("dummy0", "ifalias"), "");
}

static void unprivileged(struct xtest *t) {
    // Called as root, setuid changes the real, effective and saved IDs, so the process cannot go
    // back.
    XT_ASSERT(t, setuid(1000) == 0);
    static const char *const files[] = { "mtu", "flags", "tx_queue_len", "ifalias" };
    for (int i = 0; i < 4; i++) {
        int fd = open(attr("dummy0", files[i]), O_WRONLY);
        // Refused at open, before any write is tried.
        XT_EXPECT(t, fd < 0 && errno == EACCES);
        if (fd >= 0)
            close(fd);
    }
    XT_EXPECT_STREQ(t, text_of("dummy0", "mtu"), "1500\n");
}

// Root without the network-administration right opens the file but may
// not write it.
static void no_net_admin(struct xtest *t) {
    struct {
        unsigned version;
        int pid;
    } hdr = { 0x20080522, 0 };
    // This capability version takes two entries of 32 bits each, the low capabilities first.
    struct {
        unsigned effective, permitted, inheritable;
    } data[2] = { { 0, 0, 0 }, { 0, 0, 0 } };
    XT_ASSERT(t, syscall(SYS_capget, &hdr, data) == 0);
    // Bit 12 is CAP_NET_ADMIN. Only the effective set loses it; the other rights stay as capget
    // returned them.
    data[0].effective &= ~(1u << 12);
    XT_ASSERT(t, syscall(SYS_capset, &hdr, data) == 0);
    // EPERM, not the EACCES of a refused open, tells the two checks apart.
    XT_EXPECT_EQ(t, write_attr("dummy0", "mtu", "1400\n"), -EPERM);
    XT_EXPECT_EQ(t, write_attr("dummy0", "ifalias", "x\n"), -EPERM);
    XT_EXPECT_STREQ(t, text_of("dummy0", "mtu"), "1500\n");
}

static void sysfs_rights(struct xtest *t) {
    // Separate children keep the user ID change out of the capability check, which needs root to
    // open the files.
    xtest_in_child(t, unprivileged);
    xtest_in_child(t, no_net_admin);
}

XTEST_SUITE(sysfs_netdev, XTEST_CASE(sysfs_files), XTEST_CASE(sysfs_statistics), XTEST_CASE(sysfs_writes),
            XTEST_CASE(sysfs_alias), XTEST_CASE(sysfs_rights));
