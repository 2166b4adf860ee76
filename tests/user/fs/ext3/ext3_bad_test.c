// Broken ext3 volumes (ext3_bad_images.py; /xtest/fs/ext3/bad-images.txt
// names each with the errno its mount fails with and the kernel's line)
// mounted through a loop device: each mount fails so and logs its line;
// and a directory whose index has no room left (full.img).
#include <block/loop_util.h>

#include <sys/klog.h>
#include <sys/mount.h>

#define DIR_IMG "/xtest/fs/ext3/"
#define MNT "/mnt/bad"

static const struct {
    const char *name;
    int err;
} errnos[] = {{"EINVAL", EINVAL}, {"EIO", EIO}, {"ENOSPC", ENOSPC}};

static void bad_mounts(struct xtest *t) {
    static char list[4096];
    XT_ASSERT(t, xtest_file_read(DIR_IMG "bad-images.txt", list, sizeof(list)) > 0);
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    const char *dev = loop_node(3);
    XT_ASSERT(t, dev);
    for (char *line = strtok(list, "\n"); line; line = strtok(NULL, "\n")) {
        char name[64], err[16], path[128];
        int at = 0;
        if (sscanf(line, "%63s %15s %n", name, err, &at) != 2 || !at)
            continue;
        const char *msg = line + at;
        t->row = name;
        int want = 0;
        for (unsigned i = 0; i < sizeof(errnos) / sizeof(errnos[0]); i++)
            if (!strcmp(errnos[i].name, err))
                want = errnos[i].err;
        snprintf(path, sizeof(path), DIR_IMG "%s", name);
        XT_ASSERT(t, loop_bind(dev, path, 0, 0) == 0);
        klogctl(5, NULL, 0);
        XT_EXPECT_ERRNO(t, mount(dev, MNT, "ext3", 0, NULL), want);
        static char log[16384];
        int n = klogctl(3, log, sizeof(log) - 1);
        log[n > 0 ? n : 0] = 0;
        if (!strstr(log, msg))
            XT_FAIL(t, "no \"%s\" in the log:\n%s", msg, log);
        XT_EXPECT_OK(t, loop_unbind(dev));
    }
    t->row = NULL;
}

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
    static char log[16384];
    int n = klogctl(3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    XT_EXPECT(t, strstr(log, "ext3_dx_add_entry: Directory index full!") != NULL);
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_OK(t, loop_unbind(dev));
}

XTEST_SUITE(fs_ext3_bad, XTEST_CASE(bad_mounts), XTEST_CASE(index_full));
