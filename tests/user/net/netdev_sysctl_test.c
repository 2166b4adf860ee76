// /proc/sys/net/core from user space: the tunables and their defaults,
// somaxconn per namespace, the global tunables read-only in a new
// namespace, writes by an unprivileged user refused.
#define _GNU_SOURCE
#include <xtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "netdev_user.h"

// Reads and writes the tunables by name, each access opening its file afresh through core(). The
// cases depend on their order: sysctl_defaults needs untouched values, sysctl_writes leaves
// somaxconn at 256, and sysctl_namespaces relies on that 256 before putting 128 back. The steps
// that change namespace or user id go through xtest_in_child, as the parent still has to write as
// before.
static const char *core(const char *name) {
    // One buffer serves every call, so a returned path holds only until the next call.
    static char path[64];
    snprintf(path, sizeof(path), "/proc/sys/net/core/%s", name);
    return path;
}

// Despite the name, success gives the byte count, newline included: "256\n" gives 4. A failed open
// or write gives -errno.
static long write_errno(const char *name, const char *text) { return xs_file_io(core(name), text); }

static void sysctl_defaults(struct xtest *t) {
    static const struct {
        const char *name, *want;
    } cases[] = {
        { "dev_weight", "64\n" }, { "netdev_max_backlog", "1000\n" }, { "message_cost", "5\n" },
        { "message_burst", "10\n" }, { "optmem_max", "10240\n" }, { "netdev_budget", "300\n" },
        { "warnings", "1\n" }, { "somaxconn", "128\n" }, { "xfrm_aevent_etime", "10\n" },
        { "xfrm_aevent_rseqth", "2\n" }, { "xfrm_larval_drop", "1\n" }, { "xfrm_acq_expires", "30\n" },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        if (strcmp(xtest_file_text(core(cases[i].name)), cases[i].want))
            XT_FAIL(t, "%s: \"%s\"", cases[i].name, xtest_file_text(core(cases[i].name)));
    static const char *const buffers[] = { "wmem_max", "rmem_max", "wmem_default", "rmem_default" };
    for (int i = 0; i < 4; i++) {
        long v = strtol(xtest_file_text(core(buffers[i])), NULL, 10);
        XT_EXPECT(t, v == 110592 || v == 131071 || v == 32767);
    }
    // 16 is the 12 names in cases plus the 4 in buffers, so an entry added to the directory fails
    // here until it is listed and counted. Names starting with a dot, such as "." and "..", are
    // skipped.
    int n = 0;
    DIR *d = opendir("/proc/sys/net/core");
    XT_ASSERT(t, d);
    struct dirent *e;
    while ((e = readdir(d)))
        n += e->d_name[0] != '.';
    closedir(d);
    XT_EXPECT_EQ(t, n, 16);
}

static void sysctl_writes(struct xtest *t) {
    XT_EXPECT_EQ(t, write_errno("somaxconn", "256\n"), 4);
    XT_EXPECT_STREQ(t, xtest_file_text(core("somaxconn")), "256\n");
    XT_EXPECT_EQ(t, write_errno("message_cost", "3\n"), 2);
    XT_EXPECT_STREQ(t, xtest_file_text(core("message_cost")), "3\n");
    // Puts back the default that sysctl_defaults checks.
    XT_EXPECT_EQ(t, write_errno("message_cost", "5\n"), 2);
    XT_EXPECT_EQ(t, write_errno("dev_weight", "64\n"), 3);
}

static void in_new_namespace(struct xtest *t) {
    XT_ASSERT(t, unshare(CLONE_NEWNET) == 0);
    // Its own cap, 128 to begin with, and writable.
    XT_EXPECT_STREQ(t, xtest_file_text(core("somaxconn")), "128\n");
    XT_EXPECT_EQ(t, write_errno("somaxconn", "512\n"), 4);
    XT_EXPECT_STREQ(t, xtest_file_text(core("somaxconn")), "512\n");
    // The global tunables are seen but not written.
    XT_EXPECT_STREQ(t, xtest_file_text(core("message_burst")), "10\n");
    XT_EXPECT_EQ(t, write_errno("message_burst", "20\n"), -EACCES);
    XT_EXPECT_EQ(t, write_errno("netdev_budget", "20\n"), -EACCES);
}

static void unprivileged(struct xtest *t) {
    // Run as root, this gives up the saved id too, so the process cannot return to root.
    XT_ASSERT(t, setuid(1000) == 0);
    XT_EXPECT_STREQ(t, xtest_file_text(core("somaxconn")), "256\n");
    XT_EXPECT_EQ(t, write_errno("somaxconn", "1\n"), -EACCES);
    XT_EXPECT_EQ(t, write_errno("message_burst", "1\n"), -EACCES);
}

static void sysctl_namespaces(struct xtest *t) {
    xtest_in_child(t, in_new_namespace);
    // The child's 512 must not show here.
    XT_EXPECT_STREQ(t, xtest_file_text(core("somaxconn")), "256\n");
    xtest_in_child(t, unprivileged);
    // Comes last because unprivileged expects to read 256.
    XT_EXPECT_EQ(t, write_errno("somaxconn", "128\n"), 4);
}

XTEST_SUITE(netdev_sysctl, XTEST_CASE(sysctl_defaults), XTEST_CASE(sysctl_writes),
            XTEST_CASE(sysctl_namespaces));
