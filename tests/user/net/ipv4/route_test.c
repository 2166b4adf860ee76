// The route cache from user space: the tunables of net/ipv4/route with
// their defaults, the write-only "flush" (a read refused, binary sysctl
// writes of the wrong size refused), /proc/net/rt_cache's 128-byte lines
// and /proc/net/stat/rt_cache's counters.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../netdev_user.h"

// Checks the route cache's tunables, its flush entry and its two statistics files as three
// independent cases. Paths come from one helper that formats into a static buffer, so a path holds
// only until the next one is built. The settings belong to the running kernel, so a case that
// changes a tunable writes the old value back before it ends.
static const char *route(const char *name) {
    static char path[64];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv4/route/%s", name);
    return path;
}

static void route_tunables(struct xtest *t) {
    static const struct {
        const char *name, *want;
    } cases[] = {
        { "gc_min_interval", "0\n" },    { "gc_min_interval_ms", "500\n" }, { "gc_timeout", "300\n" },
        { "gc_interval", "60\n" },       { "redirect_load", "20\n" },       { "redirect_number", "9\n" },
        { "redirect_silence", "20480\n" }, { "error_cost", "1000\n" },      { "error_burst", "5000\n" },
        { "gc_elasticity", "8\n" },      { "mtu_expires", "600\n" },        { "min_pmtu", "552\n" },
        { "min_adv_mss", "256\n" },      { "secret_interval", "600\n" },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        if (strcmp(xtest_file_text(route(cases[i].name)), cases[i].want))
            XT_FAIL(t, "%s: \"%s\"", cases[i].name, xtest_file_text(route(cases[i].name)));
    // The bucket count, a power of two, and sixteen times it.
    long buckets = strtol(xtest_file_text(route("gc_thresh")), NULL, 10);
    // Clearing the lowest set bit leaves zero only for a power of two: 1024 & 1023 is 0, while
    // 1000 & 999 is 992. Zero would pass that test as well, and strtol gives zero for text without
    // a number, hence the first condition.
    XT_EXPECT(t, buckets > 0 && (buckets & (buckets - 1)) == 0);
    XT_EXPECT_EQ(t, strtol(xtest_file_text(route("max_size")), NULL, 10), 16 * buckets);
    // Milliseconds and seconds are views of one value.
    XT_EXPECT_EQ(t, xs_file_io(route("gc_min_interval_ms"), "2000\n"), 5);
    // 2000 ms reads as 2 s. The seconds view drops the fraction, which is why the table expects 0
    // for the default 500 ms.
    XT_EXPECT(t, !strcmp(xtest_file_text(route("gc_min_interval")), "2\n"));
    XT_EXPECT_EQ(t, xs_file_io(route("gc_min_interval_ms"), "500\n"), 4);
}

static void route_flush(struct xtest *t) {
    struct stat st;
    XT_ASSERT(t, stat(route("flush"), &st) == 0);
    // The mask drops the file type bits; what is left is write permission for the owner alone.
    XT_EXPECT_EQ(t, st.st_mode & 0777, 0200);
    XT_EXPECT_EQ(t, xs_file_io(route("flush"), NULL), -EACCES);
    // A successful write gives its byte count with the newline, so "0\n" is 2 and "-1\n" is 3.
    XT_EXPECT_EQ(t, xs_file_io(route("flush"), "0\n"), 2);
    XT_EXPECT_EQ(t, xs_file_io(route("flush"), "-1\n"), 3);
    // net.ipv4.route.flush by number: 4 bytes flush, others are refused.
    int name[] = { 3, 5, 18, 1 };
    int delay = 0;
    long long wide = 0;
    XT_EXPECT_EQ(t, xs_binary_sysctl(name, 4, NULL, NULL, &delay, sizeof(delay)), 0);
    // Both variables hold zero, so only the length, 8 bytes instead of 4, can cause the refusal.
    XT_EXPECT_EQ(t, xs_binary_sysctl(name, 4, NULL, NULL, &wide, sizeof(wide)), -EINVAL);
    // The length is right this time, so the call gets as far as fetching the value from the bad
    // address.
    XT_EXPECT_EQ(t, xs_binary_sysctl(name, 4, NULL, NULL, (void *)16, sizeof(delay)), -EFAULT);
    // The secret interval by number, in seconds.
    int secret[] = { 3, 5, 18, 18 };
    int old = 0;
    size_t len = sizeof(old);
    XT_EXPECT_EQ(t, xs_binary_sysctl(secret, 4, &old, &len, NULL, 0), 0);
    XT_EXPECT_EQ(t, old, 600);
    int secs = 300;
    XT_EXPECT_EQ(t, xs_binary_sysctl(secret, 4, NULL, NULL, &secs, sizeof(secs)), 0);
    // Set by number and read as text, which shows that both interfaces reach one value.
    XT_EXPECT(t, !strcmp(xtest_file_text(route("secret_interval")), "300\n"));
    XT_EXPECT_EQ(t, xs_file_io(route("secret_interval"), "600\n"), 4);
}

static void route_cache_files(struct xtest *t) {
    static char buf[8192];
    int fd = open("/proc/net/rt_cache", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    long n = 0, r;
    // One byte stays free for the terminator. At 8191 bytes the next read asks for 0 and ends the
    // loop; 8191 is 63 * 128 + 127, so a file cut short this way fails the multiple-of-128 check.
    while ((r = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
        n += r;
    close(fd);
    buf[n] = 0;
    // The heading takes a full 128 bytes too, so this holds even with no routes cached.
    XT_EXPECT(t, n >= 128 && n % 128 == 0);
    XT_EXPECT(t, !strncmp(buf, "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\t"
                               "IRTT\tTOS\tHHRef\tHHUptod\tSpecDst",
                          91));
    for (long off = 0; off + 128 <= n; off += 128)
        XT_EXPECT(t, buf[off + 127] == '\n');
    const char *s = xtest_file_text("/proc/net/stat/rt_cache");
    const char *head = "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  "
                       "out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
                       "in_hlist_search out_hlist_search\n";
    XT_EXPECT(t, !strncmp(s, head, strlen(head)));
    // One number for each of the 17 column names. sscanf returns how many it converted, so a
    // missing or non-hexadecimal one lowers the result; the values themselves are not checked.
    unsigned v[17];
    XT_EXPECT_EQ(t,
                 sscanf(s + strlen(head), "%x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x", &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14],
                        &v[15], &v[16]),
                 17);
}

XTEST_SUITE(route, XTEST_CASE(route_tunables), XTEST_CASE(route_flush), XTEST_CASE(route_cache_files));
