// The IPv4 settings of /proc/sys/net/ipv4 from user space: every entry's
// default, the bounds (the port range whole, tcp_retries1, the UDP
// limits), units, the numeric interface of the port range, and each
// namespace's own entries.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../netdev_user.h"

// Compares the entries under /proc/sys/net/ipv4 with a table of defaults, then writes good and bad
// values through the text files and the binary sysctl call and reads the results back. The helper
// that builds a path reuses one static buffer, so a path must be used before the next is made. The
// cases share the kernel's live settings: each one that changes a value restores it, because the
// defaults case and the first rows of the others expect untouched values. The last case adds a
// child in its own network namespace to separate per-namespace entries from global ones.
static const char *ipv4(const char *name) {
    static char path[96];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
    return path;
}

static const struct {
    // The exact text of the file, newline included, with a tab between the numbers of a pair. NULL
    // means that only presence and mode are checked by the defaults case.
    const char *name, *want;
} defaults[] = {
    { "tcp_timestamps", "1\n" },
    { "tcp_window_scaling", "1\n" },
    { "tcp_sack", "1\n" },
    { "tcp_retrans_collapse", "1\n" },
    { "ip_default_ttl", "64\n" },
    { "ip_no_pmtu_disc", "0\n" },
    { "ip_nonlocal_bind", "0\n" },
    { "tcp_syn_retries", "5\n" },
    { "tcp_synack_retries", "5\n" },
    { "tcp_max_orphans", NULL },
    { "tcp_max_tw_buckets", NULL },
    { "ip_dynaddr", "0\n" },
    { "tcp_keepalive_time", "7200\n" },
    { "tcp_keepalive_probes", "9\n" },
    { "tcp_keepalive_intvl", "75\n" },
    { "tcp_retries1", "3\n" },
    { "tcp_retries2", "15\n" },
    { "tcp_fin_timeout", "60\n" },
    { "tcp_tw_recycle", "0\n" },
    { "tcp_abort_on_overflow", "0\n" },
    { "tcp_stdurg", "0\n" },
    { "tcp_rfc1337", "0\n" },
    { "tcp_max_syn_backlog", NULL },
    { "ip_local_port_range", "32768\t61000\n" },
    { "igmp_max_msf", "10\n" },
    { "inet_peer_threshold", "65664\n" },
    { "inet_peer_minttl", "120\n" },
    { "inet_peer_maxttl", "600\n" },
    { "inet_peer_gc_mintime", "10\n" },
    { "inet_peer_gc_maxtime", "120\n" },
    { "tcp_orphan_retries", "0\n" },
    { "tcp_fack", "1\n" },
    { "tcp_reordering", "3\n" },
    { "tcp_ecn", "2\n" },
    { "tcp_dsack", "1\n" },
    { "tcp_mem", NULL },
    { "tcp_wmem", NULL },
    { "tcp_rmem", NULL },
    { "tcp_app_win", "31\n" },
    { "tcp_adv_win_scale", "2\n" },
    { "tcp_tw_reuse", "0\n" },
    { "tcp_frto", "2\n" },
    { "tcp_frto_response", "0\n" },
    { "tcp_low_latency", "0\n" },
    { "tcp_no_metrics_save", "0\n" },
    { "tcp_moderate_rcvbuf", "1\n" },
    { "tcp_tso_win_divisor", "3\n" },
    { "tcp_congestion_control", NULL },
    { "tcp_abc", "0\n" },
    { "tcp_mtu_probing", "0\n" },
    { "tcp_base_mss", "512\n" },
    { "tcp_workaround_signed_windows", "0\n" },
    { "tcp_slow_start_after_idle", "1\n" },
    { "tcp_available_congestion_control", NULL },
    { "tcp_allowed_congestion_control", NULL },
    { "tcp_max_ssthresh", "0\n" },
    { "udp_mem", NULL },
    { "udp_rmem_min", "4096\n" },
    { "udp_wmem_min", "4096\n" },
    // Each namespace's own.
    { "icmp_echo_ignore_all", "0\n" },
    { "icmp_echo_ignore_broadcasts", "1\n" },
    { "icmp_ignore_bogus_error_responses", "1\n" },
    { "icmp_errors_use_inbound_ifaddr", "0\n" },
    { "icmp_ratelimit", "1000\n" },
    { "icmp_ratemask", "6168\n" },
    { "rt_cache_rebuild_count", "4\n" },
};

// Every entry is there with its mode; those whose value the start-up
// computes from memory or from TCP are only read.
static void sysctl_defaults(struct xtest *t) {
    // 59 entries stand above the namespace marker in the table and 7 below it. Adding or removing
    // a row means changing this sum as well.
    XT_EXPECT_EQ(t, (int)(sizeof(defaults) / sizeof(defaults[0])), 59 + 7);
    for (size_t i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
        struct stat st;
        if (stat(ipv4(defaults[i].name), &st)) {
            XT_FAIL(t, "%s: missing", defaults[i].name);
            // There is no mode or text to compare for a missing entry, but the remaining rows are
            // still checked.
            continue;
        }
        // Of the names in the table only tcp_available_congestion_control contains "available"; it
        // alone is expected to have no write bit.
        unsigned want_mode = strstr(defaults[i].name, "available") ? 0444 : 0644;
        if ((st.st_mode & 0777) != want_mode)
            XT_FAIL(t, "%s: mode %o", defaults[i].name, st.st_mode & 0777);
        const char *text = xtest_file_text(ipv4(defaults[i].name));
        if (defaults[i].want && strcmp(text, defaults[i].want))
            XT_FAIL(t, "%s: \"%s\"", defaults[i].name, text);
    }
}

// Writes text to an entry, compares the result with want, then reads the entry back and compares
// it with after. want is the byte count with the newline, or a negated errno. The two checks are
// independent, so a wrong result does not hide a wrong stored value.
static void expect_write(struct xtest *t, const char *name, const char *text, long want, const char *after) {
    long got = xs_file_io(ipv4(name), text);
    if (got != want)
        XT_FAIL(t, "%s <- %s: %ld, not %ld", name, text, got, want);
    if (strcmp(xtest_file_text(ipv4(name)), after))
        XT_FAIL(t, "%s after %s: \"%s\"", name, text, xtest_file_text(ipv4(name)));
}

// The bounds: a refused write leaves the value as it was.
static void sysctl_bounds(struct xtest *t) {
    // Rows run in order on live settings, and each starts from what the one before left. Every
    // group that changes an entry therefore ends with a row writing the default. For the port
    // range, 2000 1000 is refused because the low end is above the high one, while 1000 1000 is a
    // valid range of one port and returns 10, its nine characters and the newline.
    static const struct {
        const char *name, *text;
        long want;
        // What the file must hold after the write; for a refused write, the value from before it.
        const char *after;
    } cases[] = {
        { "ip_local_port_range", "2000 1000\n", -EINVAL, "32768\t61000\n" },
        { "ip_local_port_range", "0 1000\n", -EINVAL, "32768\t61000\n" },
        { "ip_local_port_range", "1000 65536\n", -EINVAL, "32768\t61000\n" },
        { "ip_local_port_range", "65536 65536\n", -EINVAL, "32768\t61000\n" },
        { "ip_local_port_range", "1000 1000\n", 10, "1000\t1000\n" },
        { "ip_local_port_range", "1 65535\n", 8, "1\t65535\n" },
        { "ip_local_port_range", "32768 61000\n", 12, "32768\t61000\n" },
        { "tcp_retries1", "256\n", -EINVAL, "3\n" },
        { "tcp_retries1", "255\n", 4, "255\n" },
        { "tcp_retries1", "3\n", 2, "3\n" },
        { "udp_rmem_min", "-1\n", -EINVAL, "4096\n" },
        { "udp_wmem_min", "0\n", 2, "0\n" },
        { "udp_wmem_min", "4096\n", 5, "4096\n" },
        { "icmp_ratelimit", "250\n", 4, "250\n" },
        { "icmp_ratelimit", "1000\n", 5, "1000\n" },
        { "tcp_fin_timeout", "-1\n", 3, "-1\n" },
        { "tcp_fin_timeout", "60\n", 3, "60\n" },
        { "tcp_keepalive_intvl", "30\n", 3, "30\n" },
        { "tcp_keepalive_intvl", "75\n", 3, "75\n" },
        { "ip_default_ttl", "32\n", 3, "32\n" },
        { "ip_default_ttl", "64\n", 3, "64\n" },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        expect_write(t, cases[i].name, cases[i].text, cases[i].want, cases[i].after);
    // A negative value anywhere in udp_mem refuses the whole vector.
    char before[64];
    // udp_mem has no fixed default to compare with, so its present text is copied before the write
    // is tried.
    snprintf(before, sizeof(before), "%s", xtest_file_text(ipv4("udp_mem")));
    // 1 and 2 are acceptable by themselves. Finding the old text afterwards shows that they were
    // not stored before -3 was refused.
    expect_write(t, "udp_mem", "1 2 -3\n", -EINVAL, before);
    // The available list is only read.
    XT_EXPECT_EQ(t, xs_file_io(ipv4("tcp_available_congestion_control"), "reno\n"), -EACCES);
}

// Congestion control by name: CUBIC the default from start-up, Reno after
// it; an unknown name is refused and the default stays.
static void sysctl_congestion_control(struct xtest *t) {
    // A copy with its newline, needed after other files have been read: it is compared again below
    // and finally written back as it stands.
    char first[32];
    snprintf(first, sizeof(first), "%s", xtest_file_text(ipv4("tcp_congestion_control")));
    XT_EXPECT_STREQ(t, first, "cubic\n");
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("tcp_available_congestion_control")), "cubic reno\n");
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("tcp_allowed_congestion_control")), "cubic reno\n");
    XT_EXPECT_EQ(t, xs_file_io(ipv4("tcp_congestion_control"), "nosuch\n"), -ENOENT);
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("tcp_congestion_control")), first);
    // reno is known, yet the one unknown name is enough to refuse the list.
    XT_EXPECT_EQ(t, xs_file_io(ipv4("tcp_allowed_congestion_control"), "reno nosuch\n"), -ENOENT);
    XT_EXPECT_EQ(t, xs_file_io(ipv4("tcp_congestion_control"), "reno\n"), 5);
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("tcp_congestion_control")), "reno\n");
    // Puts the default back; "cubic\n" gives 6.
    XT_EXPECT_EQ(t, xs_file_io(ipv4("tcp_congestion_control"), first), (long)strlen(first));
    // By number, the allowed entry reads every registered algorithm.
    int name[] = { 3, 5, 123 };
    // The initialiser zeroes all 256 bytes, so a shorter answer is followed by a zero and strstr
    // stops there.
    char list[256] = "";
    size_t len = sizeof(list);
    XT_EXPECT_EQ(t, xs_binary_sysctl(name, 3, list, &len, NULL, 0), 0);
    XT_EXPECT(t, strstr(list, "reno") != NULL);
}

// net.ipv4.ip_local_port_range by number: the old pair back, a new one
// checked as the text form checks it.
static void sysctl_port_range_numeric(struct xtest *t) {
    int name[] = { 3, 5, 56 };
    int old[2] = { 0, 0 };
    size_t len = sizeof(old);
    // One pair for each rule: low above high, low of zero, high above 65535.
    int bad[][2] = { { 2000, 1000 }, { 0, 10 }, { 10, 65536 } };
    for (int i = 0; i < 3; i++)
        XT_EXPECT_EQ(t, xs_binary_sysctl(name, 3, NULL, NULL, bad[i], sizeof(bad[i])), -EINVAL);
    int fresh[2] = { 40000, 50000 };
    // One call does both: old receives the pair in force before fresh is stored. Since that must
    // be 32768 and 61000, it also proves that the three refused pairs changed nothing.
    XT_EXPECT_EQ(t, xs_binary_sysctl(name, 3, old, &len, fresh, sizeof(fresh)), 0);
    XT_EXPECT_EQ(t, old[0], 32768);
    XT_EXPECT_EQ(t, old[1], 61000);
    // len goes in as the room available and comes back as the bytes written, two ints here.
    XT_EXPECT_EQ(t, len, sizeof(old));
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("ip_local_port_range")), "40000\t50000\n");
    // old now holds the original pair, so writing it back restores the range.
    XT_EXPECT_EQ(t, xs_binary_sysctl(name, 3, NULL, NULL, old, sizeof(old)), 0);
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("ip_local_port_range")), "32768\t61000\n");
}

// Runs in a child process because unshare moves the caller to the new namespace, and the parent
// has to stay in the first one to compare. It relies on the parent having set tcp_retries2 to 14
// and rt_cache_rebuild_count to 7 beforehand.
static void in_new_namespace(struct xtest *t) {
    XT_ASSERT(t, unshare(CLONE_NEWNET) == 0);
    // Its own entries with their defaults, whatever the first namespace holds.
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("icmp_echo_ignore_all")), "0\n");
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("icmp_ratemask")), "6168\n");
    // The parent's namespace holds 7 at this moment, so 4 shows that the value was not inherited.
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("rt_cache_rebuild_count")), "4\n");
    XT_EXPECT_EQ(t, xs_file_io(ipv4("icmp_echo_ignore_all"), "1\n"), 2);
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("icmp_echo_ignore_all")), "1\n");
    // The global ones are those of every namespace.
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("tcp_retries2")), "14\n");
}

// Sets one global and one per-namespace entry to unusual values, lets the child look at them from
// a new namespace, then checks the first namespace again. Both writes must come before the child
// starts, or its checks would find only defaults and prove nothing about sharing.
static void sysctl_namespaces(struct xtest *t) {
    XT_EXPECT_EQ(t, xs_file_io(ipv4("tcp_retries2"), "14\n"), 3);
    XT_EXPECT_EQ(t, xs_file_io(ipv4("rt_cache_rebuild_count"), "7\n"), 2);
    xtest_in_child(t, in_new_namespace);
    // The child wrote 1 to its own entry; 0 here shows that the write stayed in its namespace.
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("icmp_echo_ignore_all")), "0\n");
    XT_EXPECT_STREQ(t, xtest_file_text(ipv4("rt_cache_rebuild_count")), "7\n");
    // Both entries go back to the values listed in the defaults table.
    XT_EXPECT_EQ(t, xs_file_io(ipv4("rt_cache_rebuild_count"), "4\n"), 2);
    XT_EXPECT_EQ(t, xs_file_io(ipv4("tcp_retries2"), "15\n"), 3);
}

XTEST_SUITE(ipv4_sysctl, XTEST_CASE(sysctl_defaults), XTEST_CASE(sysctl_bounds), XTEST_CASE(sysctl_congestion_control),
            XTEST_CASE(sysctl_port_range_numeric), XTEST_CASE(sysctl_namespaces));
