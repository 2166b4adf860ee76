// Sysfs and debugfs from a process: an attribute's store and show round
// trip, read-only attributes, listings and links, and the debug file
// system mounted on its directory in /sys.
#include <xtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Shared by every read_text call, each successful read replacing the last. The cases look at it
// directly, but only after read_text has returned non-NULL, since a failed open leaves the old
// text in place.
static char text[4096];

static const char *read_text(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return NULL;
    // A single read, so anything past 4095 bytes is cut off.
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n < 0)
        return NULL;
    text[n] = 0;
    return text;
}

static long write_text(const char *path, const char *s) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, s, strlen(s));
    // The error is taken before close, which could change errno. Callers get the byte count or a
    // negative errno, such as -EINVAL.
    long rc = n < 0 ? -errno : n;
    close(fd);
    return rc;
}

static void attribute_round_trip(struct xtest *t) {
    static const char helper[] = "/sys/kernel/uevent_helper";
    XT_ASSERT(t, read_text(helper));
    char old[256];
    // Copied out because the next read_text overwrites the buffer; the old value is put back
    // below.
    snprintf(old, sizeof(old), "%s", text);
    XT_EXPECT_EQ(t, write_text(helper, "/sbin/xt-helper\n"), 16);
    XT_EXPECT(t, read_text(helper) && !strcmp(text, "/sbin/xt-helper\n"));
    // Each write is one store from the page's start, whatever the position.
    int fd = open(helper, O_RDWR);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, "/a", 2), 2);
    // This write starts at position 2, yet replaces "/a" whole instead of giving "/a/bc". The read
    // then gives 4 bytes, the three written and the newline that show adds.
    XT_EXPECT_EQ(t, write(fd, "/bc", 3), 3);
    // The two writes left the position at 5, past the end of the 4-byte value.
    XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_SET), 0);
    char buf[16] = { 0 };
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 4);
    XT_EXPECT_STREQ(t, buf, "/bc\n");
    close(fd);
    old[strcspn(old, "\n")] = 0;
    // An old value that was empty is restored with a lone newline, as an empty string would make a
    // write of no bytes.
    write_text(helper, old[0] ? old : "\n");

    struct stat st;
    XT_EXPECT_OK(t, stat("/sys/kernel/uevent_seqnum", &st));
    XT_EXPECT_EQ(t, st.st_mode, S_IFREG | 0444);
    // Sysfs reports one page as the size, however short the content.
    XT_EXPECT_EQ(t, st.st_size, 4096);
    // Root normally passes permission bits, so this refusal comes from sysfs itself: the attribute
    // has no store.
    XT_EXPECT_ERRNO(t, open("/sys/kernel/uevent_seqnum", O_WRONLY), EACCES);
}

// /sys lists the top directories; every entry of a directory resolves.
static void listings_and_links(struct xtest *t) {
    static const char *const tops[] = { "devices", "bus", "class", "kernel", "fs" };
    for (size_t i = 0; i < sizeof(tops) / sizeof(tops[0]); i++) {
        char path[64];
        struct stat st;
        snprintf(path, sizeof(path), "/sys/%s", tops[i]);
        if (stat(path, &st) || !S_ISDIR(st.st_mode))
            XT_FAIL(t, "%s is no directory", path);
    }
    DIR *d = opendir("/sys/bus/platform/devices");
    XT_ASSERT(t, d);
    int links = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.')
            continue;
        char path[320], target[256];
        snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s", e->d_name);
        // readlink adds no terminator, so a byte is left for it. Entries that are not links fail
        // here and are skipped.
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        links++;
        // Three steps up from /sys/bus/platform/devices is /sys, so the link leads into
        // /sys/devices.
        XT_EXPECT(t, !strncmp(target, "../../../devices/", 17));
        struct stat st;
        XT_EXPECT_OK(t, stat(path, &st));
        XT_EXPECT(t, S_ISDIR(st.st_mode));
    }
    closedir(d);
    // Without this, an empty directory would pass with nothing checked.
    XT_EXPECT(t, links > 0);
}

static void debugfs_on_sys(struct xtest *t) {
    XT_ASSERT(t, mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0);
    // The name is also found inside its NO_ form, so this shows that the feature is listed, not
    // that it is on.
    XT_EXPECT(t, read_text("/sys/kernel/debug/sched_features") &&
                     strstr(text, "GENTLE_FAIR_SLEEPERS "));
    XT_EXPECT_EQ(t, write_text("/sys/kernel/debug/sched_features", "NO_SUCH"), -EINVAL);
    XT_EXPECT(t, read_text("/sys/kernel/debug/bdi/default/stats") &&
                     !strncmp(text, "BdiWriteback:", 13));
    // Works only with no file open on the mount; both helpers close theirs before returning.
    XT_EXPECT_OK(t, umount("/sys/kernel/debug"));
}

XTEST_SUITE(sysfs_user, XTEST_CASE(attribute_round_trip), XTEST_CASE(listings_and_links),
            XTEST_CASE(debugfs_on_sys));
