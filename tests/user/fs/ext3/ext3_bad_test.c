// Broken ext3 volumes (ext3_bad_images.py; /xtest/fs/ext3/bad-images.txt
// names each with the errno its mount fails with and the kernel's line)
// mounted through a loop device: each mount fails so and logs its line;
// broken directory indexes (bad-index.txt): a lookup fails so and logs its
// line; broken leaves of a directory of one block (bad-leaf.txt): a mkdir
// fails so and logs its line; and a directory whose index has no room left
// (full.img).
#include <block/loop_util.h>

#include <sys/klog.h>
#include <sys/mount.h>

#define DIR_IMG "/xtest/fs/ext3/"
#define MNT "/mnt/bad"

static const struct {
    const char *name;
    int err;
} errnos[] = {{"EINVAL", EINVAL}, {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"ENOENT", ENOENT}};

static int errno_named(const char *name) {
    for (unsigned i = 0; i < sizeof(errnos) / sizeof(errnos[0]); i++)
        if (!strcmp(errnos[i].name, name))
            return errnos[i].err;
    return 0;
}

// Whether the kernel's log since the last clear holds msg; a failure
// shows the log.
static int log_has(struct xtest *t, const char *msg) {
    static char log[16384];
    int n = klogctl(3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    if (strstr(log, msg))
        return 1;
    XT_FAIL(t, "no \"%s\" in the log:\n%s", msg, log);
    return 0;
}

// Runs row(t, dev, errno name, message) for each line "NAME ERRNO
// MESSAGE" of the list, with NAME's image bound to the loop device dev
// (and let go after) and the test's row named after it.
typedef void row_fn(struct xtest *t, const char *dev, const char *err, const char *msg);

static void each_row(struct xtest *t, const char *list_name, row_fn *row) {
    static char list[4096], path[128];
    snprintf(path, sizeof(path), DIR_IMG "%s", list_name);
    XT_ASSERT(t, xtest_file_read(path, list, sizeof(list)) > 0);
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    const char *dev = loop_node(3);
    XT_ASSERT(t, dev);
    for (char *line = strtok(list, "\n"); line; line = strtok(NULL, "\n")) {
        char name[64], err[16];
        int at = 0;
        if (sscanf(line, "%63s %15s %n", name, err, &at) != 2 || !at)
            continue;
        t->row = name;
        snprintf(path, sizeof(path), DIR_IMG "%s", name);
        XT_ASSERT(t, loop_bind(dev, path, 0, 0) == 0);
        row(t, dev, err, line + at);
        XT_EXPECT_OK(t, loop_unbind(dev));
    }
    t->row = NULL;
}

static void bad_mount(struct xtest *t, const char *dev, const char *err, const char *msg) {
    klogctl(5, NULL, 0);
    XT_EXPECT_ERRNO(t, mount(dev, MNT, "ext3", 0, NULL), errno_named(err));
    log_has(t, msg);
}

static void bad_mounts(struct xtest *t) { each_row(t, "bad-images.txt", bad_mount); }

// Each volume mounts; a name looked up in its /d is not found and the
// kernel logs the line's report; a mkdir there fails with the line's errno
// and its report (an index hole: no entry is made), or, the index given
// up, makes a directory that is found after.
static void bad_index(struct xtest *t, const char *dev, const char *err, const char *msg) {
    XT_ASSERT(t, mount(dev, MNT, "ext3", 0, "errors=continue") == 0);
    klogctl(5, NULL, 0);
    struct stat st;
    XT_EXPECT_ERRNO(t, stat(MNT "/d/absent", &st), ENOENT);
    log_has(t, msg);
    int want = errno_named(err);
    if (want) {
        klogctl(5, NULL, 0);
        XT_EXPECT_ERRNO(t, mkdir(MNT "/d/new", 0755), want);
        log_has(t, "ext3_dx_add_entry: directory #12 contains a hole at block 1");
        XT_EXPECT_ERRNO(t, stat(MNT "/d/new", &st), ENOENT);
    } else {
        XT_EXPECT_OK(t, mkdir(MNT "/d/new", 0755));
        XT_EXPECT(t, stat(MNT "/d/new", &st) == 0 && S_ISDIR(st.st_mode));
    }
    XT_EXPECT_OK(t, umount(MNT));
}

static void bad_indexes(struct xtest *t) { each_row(t, "bad-index.txt", bad_index); }

// Each volume mounts; in /d, whose leaf's last entry runs past its block,
// a name is not found and a mkdir fails with the line's errno, the line's
// report logged by one of them, and makes nothing.
static void bad_leaf(struct xtest *t, const char *dev, const char *err, const char *msg) {
    XT_ASSERT(t, mount(dev, MNT, "ext3", 0, "errors=continue") == 0);
    klogctl(5, NULL, 0);
    struct stat st;
    XT_EXPECT_ERRNO(t, stat(MNT "/d/absent", &st), ENOENT);
    XT_EXPECT_ERRNO(t, mkdir(MNT "/d/new", 0755), errno_named(err));
    log_has(t, msg);
    XT_EXPECT_ERRNO(t, stat(MNT "/d/new", &st), ENOENT);
    XT_EXPECT_OK(t, umount(MNT));
}

static void bad_leaves(struct xtest *t) { each_row(t, "bad-leaf.txt", bad_leaf); }

// Every level of /full's index is at its limit above a full leaf: a new
// name has no place.
static void index_full(struct xtest *t) {
    const char *dev = loop_node(3);
    XT_ASSERT(t, dev && loop_bind(dev, DIR_IMG "full.img", 0, 0) == 0);
    XT_ASSERT(t, mount(dev, MNT, "ext3", 0, NULL) == 0);
    // The leaf's names are found through the index.
    char name[300];
    int at = snprintf(name, sizeof(name), MNT "/full/");
    memset(name + at, 'd', 224);
    name[at + 224] = 0;
    struct stat st;
    XT_EXPECT(t, stat(name, &st) == 0 && st.st_ino == 11);
    klogctl(5, NULL, 0);
    XT_EXPECT_ERRNO(t, mkdir(MNT "/full/new", 0755), ENOSPC);
    log_has(t, "ext3_dx_add_entry: Directory index full!");
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_OK(t, loop_unbind(dev));
}

XTEST_SUITE(fs_ext3_bad, XTEST_CASE(bad_mounts), XTEST_CASE(bad_indexes), XTEST_CASE(bad_leaves),
             XTEST_CASE(index_full));
