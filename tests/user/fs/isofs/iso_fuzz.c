// Damaged images (/xtest/fs/isofs/fuzz/N.iso: bytes of directory records,
// System Use areas and descriptors changed at random on the host): each is
// mounted if it will, walked, every link read and every file read whole,
// and unmounted. Any result will do but an oops, a hang or a leak.
#include <block/loop_util.h>

#include <dirent.h>
#include <sys/mount.h>

#define FUZZ_DIR "/xtest/fs/isofs/fuzz/"
#define MNT "/mnt/cdrom"

static char buf[65536];
static int visited;

static void walk(const char *path, int depth) {
    DIR *d = opendir(path);
    struct dirent *e;
    while (d && (e = readdir(d)) && visited < 400) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        char sub[1024];
        snprintf(sub, sizeof(sub), "%s/%s", path, e->d_name);
        visited++;
        struct stat st;
        if (lstat(sub, &st))
            continue;
        if (S_ISLNK(st.st_mode)) {
            readlink(sub, buf, sizeof(buf));
        } else if (S_ISDIR(st.st_mode)) {
            if (depth < 12)
                walk(sub, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            int fd = open(sub, O_RDONLY);
            long total = 0;
            ssize_t n;
            while (fd >= 0 && total < (4 << 20) && (n = read(fd, buf, sizeof(buf))) > 0)
                total += n;
            if (fd >= 0)
                close(fd);
        }
    }
    if (d)
        closedir(d);
}

static void iso_fuzzed_images(struct xtest *t) {
    const char *dev = loop_node(3);
    XT_ASSERT(t, dev != NULL);
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    int images = 0, mounted = 0;
    for (int i = 0; i < 1000; i++) {
        char path[128];
        snprintf(path, sizeof(path), FUZZ_DIR "%d.iso", i);
        if (access(path, F_OK))
            break;
        images++;
        XT_ASSERT(t, loop_bind(dev, path, 1, 0) == 0);
        if (!mount(dev, MNT, "iso9660", MS_RDONLY, i & 1 ? "norock" : NULL)) {
            mounted++;
            visited = 0;
            walk(MNT, 0);
            XT_EXPECT_OK(t, umount(MNT));
        }
        XT_EXPECT_OK(t, loop_unbind(dev));
    }
    XT_EXPECT(t, images > 0);
    printf("isofs fuzz: %d images, %d mounted\n", images, mounted);
}

XTEST_SUITE(isofs_fuzz, XTEST_CASE(iso_fuzzed_images));
