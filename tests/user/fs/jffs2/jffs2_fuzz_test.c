// Mounting JFFS2 images with random bit flips and reading all they hold:
// errors are fine, a crash or a hang is not.
#include "jffs2_tree.h"

// Reads every file below dir; the number of entries met.
static int read_all(const char *dir, int depth) {
    DIR *d = opendir(dir);
    if (!d || depth > 8)
        return d ? (closedir(d), 0) : 0;
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        char p[700];
        snprintf(p, sizeof(p), "%s/%s", dir, e->d_name);
        struct stat st;
        n++;
        if (lstat(p, &st))
            continue;
        if (S_ISDIR(st.st_mode)) {
            n += read_all(p, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            size_t len;
            int err;
            free(slurp(p, &len, &err));
        } else if (S_ISLNK(st.st_mode)) {
            char buf[300];
            (void)readlink(p, buf, sizeof(buf));
        }
    }
    closedir(d);
    return n;
}

static void jffs2_fuzzed_images(struct xtest *t) {
    const char *devs[] = {"mtd0", "mtd1", "mtd3", "mtd5"};
    for (int i = 0; i < 4; i++) {
        t->row = devs[i];
        int err = mount_ro(devs[i], "/tmp/f");
        printf("fuzz: %s mount %d\n", devs[i], err);
        if (err)
            continue;
        printf("fuzz: %s %d entries\n", devs[i], read_all("/tmp/f", 0));
        XT_EXPECT_OK(t, umount("/tmp/f"));
    }
}

XTEST_SUITE(jffs2_fuzz, XTEST_CASE(jffs2_fuzzed_images));
