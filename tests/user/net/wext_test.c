// Wireless extensions from user space on the test driver's xtw0: the
// dispatch and its permission checks, argument copying and its limits,
// statistics, spy records and their threshold event, the private table,
// events on group 1, /proc/net/wireless and the "wireless" sysfs group.
#include <xtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netlink_util.h"

// The request: device name, then a pointer record or 16 bytes of data.
struct iw_point_u {
    void *pointer;
    unsigned short length, flags;
};
struct iwreq_u {
    char name[16];
    union {
        struct iw_point_u data;
        char bytes[16];
        unsigned mode;
    } u;
};

static int wfd = -1;

static int wsock(void) {
    if (wfd < 0)
        wfd = socket(AF_UNIX, SOCK_DGRAM, 0);
    return wfd;
}

static int wio(const char *dev, unsigned cmd, struct iwreq_u *r) {
    strncpy(r->name, dev, 16);
    return ioctl(wsock(), cmd, r) < 0 ? -errno : 0;
}

static int wpoint(const char *dev, unsigned cmd, void *p, unsigned len, unsigned flags) {
    struct iwreq_u r;
    memset(&r, 0, sizeof(r));
    r.u.data.pointer = p;
    r.u.data.length = (unsigned short)len;
    r.u.data.flags = (unsigned short)flags;
    int err = wio(dev, cmd, &r);
    return err ? err : r.u.data.length;
}

static void wext_name_and_dispatch(struct xtest *t) {
    struct iwreq_u r;
    memset(&r, 0, sizeof(r));
    XT_EXPECT_EQ(t, wio("xtw0", 0x8B01, &r), 0);
    XT_EXPECT_STREQ(t, r.u.bytes, "IEEE 802.11xt");
    XT_EXPECT_EQ(t, wio("nosuch0", 0x8B01, &r), -ENODEV);
    // A device without wireless handlers.
    unsigned char buf[32];
    XT_EXPECT_EQ(t, wpoint("lo", 0x8B0F, buf, 32, 0), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, wio("lo", 0x8B01, &r), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, wio("xtw0", 0x8B03, &r), -EOPNOTSUPP); // no handler, no device ioctl
    // A set that needs the commit.
    memset(&r, 0, sizeof(r));
    r.u.mode = 3;
    XT_EXPECT_EQ(t, wio("xtw0", 0x8B06, &r), 0);
    memset(&r, 0, sizeof(r));
    XT_EXPECT_EQ(t, wio("xtw0", 0x8B07, &r), 0);
    XT_EXPECT_EQ(t, r.u.mode, 3u);
}

static void wext_lengths(struct xtest *t) {
    // A name of 32 characters and its zero passes as 32.
    char essid[34];
    memset(essid, 'a', 32);
    essid[32] = 0;
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B1A, essid, 33, 1), 33);
    char back[40] = {0};
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B1B, back, 32, 0), 32);
    XT_EXPECT(t, !memcmp(back, essid, 32));
    // A zero at the end of a shorter one is dropped too.
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B1A, "net\0", 4, 1), 4);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B1B, back, 32, 0), 3);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B1A, essid, 34, 1), -EFAULT); // longer than a name
    // Scan results beyond 4096 tokens.
    static unsigned char scan[5000];
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B19, scan, 5000, 0), 5000);
    int bad = 0;
    for (int i = 0; i < 5000; i++)
        bad += scan[i] != (unsigned char)i;
    XT_EXPECT_EQ(t, bad, 0);
    // Null pointers, too many and too few tokens, a short key record.
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B1A, 0, 4, 0), -EFAULT);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B19, 0, 16, 0), -EFAULT);
    unsigned char spies[9 * 16] = {0};
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B10, spies, 9, 0), -E2BIG);
    unsigned char key[104] = {0};
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B34, key, 39, 0), -EINVAL);
    key[39] = 10; // a key of 10 bytes in a record of 40
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B34, key, 40, 0), -EFAULT);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B34, key, 50, 0), 50);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B34, key, 105, 0), -E2BIG);
}

static void wext_statistics(struct xtest *t) {
    unsigned char st[32];
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B0F, st, 16, 0), -E2BIG);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B0F, st, 32, 0), 32);
    XT_EXPECT_EQ(t, st[0] << 8 | st[1], 0x1234);
    XT_EXPECT_EQ(t, st[2], 70);
    XT_EXPECT_EQ(t, st[5], 0x0f);
    // Non-zero flags clear the updated bits.
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B0F, st, 32, 1), 32);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B0F, st, 32, 0), 32);
    XT_EXPECT_EQ(t, st[5], 0x08);
}

static void wext_proc_file(struct xtest *t) {
    const char *text = xtest_file_text("/proc/net/wireless");
    XT_ASSERT(t, text);
    static const char header[] =
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    XT_EXPECT(t, !strncmp(text, header, sizeof(header) - 1));
    // One line: xtw0's, its marks gone since the statistics case.
    XT_EXPECT_STREQ(t, text + sizeof(header) - 1,
                    "  xtw0: 1234   70   -56   -106        1      2      3      4      5        6\n");
}

// /sys/class/net/xtw0/wireless: the driver's statistics, a file each; a
// device that is not wireless has no such group.
static void wext_sysfs_group(struct xtest *t) {
    static const struct {
        const char *file, *want;
    } cases[] = {
        { "status", "0x1234\n" }, { "link", "70\n" },    { "level", "200\n" },
        { "noise", "150\n" },     { "nwid", "1\n" },     { "crypt", "2\n" },
        { "fragment", "3\n" },    { "retries", "4\n" },  { "misc", "5\n" },
        { "beacon", "6\n" },
    };
    char path[64];
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        snprintf(path, sizeof(path), "/sys/class/net/xtw0/wireless/%s", cases[i].file);
        t->row = cases[i].file;
        const char *text = xtest_file_text(path);
        XT_EXPECT(t, text && !strcmp(text, cases[i].want));
    }
    t->row = NULL;
    XT_EXPECT_ERRNO(t, access("/sys/class/net/lo/wireless", F_OK), ENOENT);
    XT_EXPECT_OK(t, access("/sys/class/net/lo/statistics", F_OK));
}

// Whether a new-link message with a wireless event of cmd came on fd;
// its payload's first bytes go to out.
static int wext_event_seen(int fd, unsigned cmd, unsigned char *out, int out_len) {
    static unsigned char buf[NL_BUF];
    int found = 0;
    for (int tries = 0; tries < 50 && !found; tries++) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            usleep(2000);
            continue;
        }
        nl_for_each_msg(h, buf, n) {
            struct nlattr *w = nl_find(h, sizeof(struct ifinfomsg), 11);
            struct nlattr *name = nl_find(h, sizeof(struct ifinfomsg), 3);
            unsigned char *ev = w ? nl_data(w) : 0;
            if (h->nlmsg_type == 16 && w && name && !strcmp(nl_data(name), "xtw0") &&
                (unsigned)(ev[2] << 8 | ev[3]) == cmd) {
                found++;
                if (out)
                    memcpy(out, ev, (size_t)out_len);
            }
        }
    }
    return found;
}

static int priv_set_int(unsigned cmd, int v) {
    struct iwreq_u r;
    memset(&r, 0, sizeof(r));
    memcpy(r.u.bytes, &v, 4);
    return wio("xtw0", cmd, &r);
}

static int spy_report(const unsigned char *mac, int level) {
    struct iwreq_u r;
    memset(&r, 0, sizeof(r));
    memcpy(r.u.bytes, mac, 6);
    r.u.bytes[6] = (char)level;
    return wio("xtw0", 0x8BE4, &r);
}

static void wext_spy_and_events(struct xtest *t) {
    int g = nl_bound(NETLINK_ROUTE, 1);
    XT_ASSERT(t, g >= 0);
    static const unsigned char a[6] = {2, 0, 0, 0, 0, 1}, b[6] = {2, 0, 0, 0, 0, 2};
    unsigned char spies[2 * 16] = {0};
    memcpy(spies + 2, a, 6);
    memcpy(spies + 18, b, 6);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B10, spies, 2, 0), 2);
    unsigned char thr[28] = {0};
    thr[20 + 1] = 50; // low level
    thr[24 + 1] = 80; // high level
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B12, thr, 1, 0), 1);
    memset(thr, 0, sizeof(thr));
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B13, thr, 1, 0), 1);
    XT_EXPECT_EQ(t, thr[21], 50);
    XT_EXPECT_EQ(t, thr[25], 80);
    // Below the low threshold once: one event; lower again: none; above
    // the high one: the second.
    XT_EXPECT_EQ(t, spy_report(b, 40), 0);
    unsigned char ev[40];
    XT_EXPECT_EQ(t, wext_event_seen(g, 0x8B13, ev, 40), 1);
    XT_EXPECT_EQ(t, ev[0] << 8 | ev[1], 8 + 28); // pointer header and the threshold record
    XT_EXPECT_EQ(t, ev[4] << 8 | ev[5], 1);     // its length
    XT_EXPECT_EQ(t, ev[8] << 8 | ev[9], 1);     // address family
    XT_EXPECT(t, !memcmp(ev + 10, b, 6));
    XT_EXPECT_EQ(t, ev[8 + 17], 40);            // the level reported
    XT_EXPECT_EQ(t, spy_report(b, 30), 0);
    XT_EXPECT_EQ(t, spy_report(b, 60), 0);
    XT_EXPECT_EQ(t, wext_event_seen(g, 0x8B13, 0, 0), 0);
    XT_EXPECT_EQ(t, spy_report(b, 90), 0);
    XT_EXPECT_EQ(t, wext_event_seen(g, 0x8B13, 0, 0), 1);
    // The spied addresses and the qualities recorded.
    unsigned char got[8 * 20] = {0};
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B11, got, 8, 0), 2);
    XT_EXPECT_EQ(t, got[0] << 8 | got[1], 1);
    XT_EXPECT(t, !memcmp(got + 2, a, 6) && !memcmp(got + 18, b, 6));
    XT_EXPECT_EQ(t, got[32 + 4 + 1], 90);
    // A set with its event, and one that only sends it (no payload); an
    // unknown event sends nothing.
    struct iwreq_u r;
    memset(&r, 0, sizeof(r));
    r.u.mode = 2;
    XT_EXPECT_EQ(t, wio("xtw0", 0x8B06, &r), 0);
    XT_EXPECT_EQ(t, wext_event_seen(g, 0x8B06, ev, 8), 1);
    XT_EXPECT_EQ(t, ev[0] << 8 | ev[1], 8);
    XT_EXPECT_EQ(t, ev[7], 2);
    unsigned char enc[8] = {1, 2, 3};
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B2A, enc, 3, 0), 3);
    XT_EXPECT_EQ(t, wext_event_seen(g, 0x8B2A, ev, 4), 1);
    XT_EXPECT_EQ(t, ev[0] << 8 | ev[1], 8);
    XT_EXPECT_EQ(t, priv_set_int(0x8BE6, 0x8C0A), 0);
    XT_EXPECT_EQ(t, wext_event_seen(g, 0x8C0A, 0, 0), 0);
    XT_EXPECT_EQ(t, priv_set_int(0x8BE6, 0x8C01), 0);
    XT_EXPECT_EQ(t, wext_event_seen(g, 0x8C01, 0, 0), 1);
    close(g);
}

static void wext_private_table(struct xtest *t) {
    unsigned char tbl[16 * 24];
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B0D, tbl, 1, 0), -E2BIG);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B0D, tbl, 16, 0), 6);
    XT_EXPECT_STREQ(t, (char *)tbl + 8, "setint");
    XT_EXPECT_EQ(t, wpoint("lo", 0x8B0D, tbl, 16, 0), -EOPNOTSUPP);
    // Integers in the request, bytes through a buffer.
    XT_EXPECT_EQ(t, priv_set_int(0x8BE0, 4242), 0);
    struct iwreq_u r;
    memset(&r, 0, sizeof(r));
    XT_EXPECT_EQ(t, wio("xtw0", 0x8BE1, &r), 0);
    int v;
    memcpy(&v, r.u.bytes, 4);
    XT_EXPECT_EQ(t, v, 4242);
    unsigned char bytes[32];
    for (int i = 0; i < 32; i++)
        bytes[i] = (unsigned char)(i + 1);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8BE2, bytes, 32, 0), 32);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8BE2, bytes, 33, 0), -E2BIG);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8BE2, 0, 3, 0), -EFAULT);
    unsigned char back[32] = {0};
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8BE3, back, 20, 0), 20);
    XT_EXPECT(t, !memcmp(back, bytes, 20) && back[20] == 0);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8BE3, 0, 20, 0), -EFAULT);
}

static void unprivileged(struct xtest *t) {
    XT_EXPECT_OK(t, setuid(1000));
    struct iwreq_u r;
    memset(&r, 0, sizeof(r));
    XT_EXPECT_EQ(t, wio("xtw0", 0x8B01, &r), 0);
    XT_EXPECT_EQ(t, wio("xtw0", 0x8B06, &r), -EPERM);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B2B, r.u.bytes, 0, 0), -EPERM);
    XT_EXPECT_EQ(t, wpoint("xtw0", 0x8B35, r.u.bytes, 0, 0), -EPERM);
    XT_EXPECT_EQ(t, priv_set_int(0x8BE0, 1), -EPERM);
}

static void wext_permissions(struct xtest *t) { xtest_in_child(t, unprivileged); }

XTEST_SUITE(wext, XTEST_CASE(wext_name_and_dispatch), XTEST_CASE(wext_lengths),
            XTEST_CASE(wext_statistics), XTEST_CASE(wext_proc_file), XTEST_CASE(wext_sysfs_group),
            XTEST_CASE(wext_spy_and_events),
            XTEST_CASE(wext_private_table), XTEST_CASE(wext_permissions));
