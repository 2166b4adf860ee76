// Damaged FAT volumes made on the host: chains that loop, run into a free
// entry or leave the volume, reported under each errors= policy; long
// names whose slots fail their checksum or order; FAT32 chosen by the
// FAT-length fields alone, and a damaged FSINFO that only warns.
#include "fat_util.h"

static int read_all(const char *path) {
    long len;
    uint8_t *data = file_slurp(path, &len);
    int err = data ? 0 : errno;
    free(data);
    return err;
}

// Appends past the file's last cluster: the chain is walked to its end.
static int append(const char *path) {
    static char buf[4096];
    int fd = open(path, O_WRONLY | O_APPEND);
    if (fd < 0)
        return errno;
    int err = write(fd, buf, sizeof(buf)) < 0 ? errno : 0;
    close(fd);
    return err;
}

static int create(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

static int mounted_ro(void) {
    char text[4096];
    if (xtest_file_read("/proc/mounts", text, sizeof(text)) <= 0)
        return -1;
    char *line = strstr(text, " " MNT " vfat ");
    return line ? !strncmp(line + strlen(" " MNT " vfat "), "ro", 2) : -1;
}

// Each damaged chain: -EIO from the read, then the policy's effect.
static void fat_bad_chains(struct xtest *t) {
    static const struct {
        const char *img, *opts;
        int (*op)(const char *path);
        int ro_after;
    } cases[] = {
        // A loop is found once the walk passes the longest file's clusters.
        {"loop.img", "errors=remount-ro", append, 1},
        {"free-chain.img", "errors=continue", read_all, 0},
        {"outside.img", "errors=continue", read_all, 0},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        XT_ASSERT(t, fat_mount_image(cases[i].img, "vfat", 0, cases[i].opts) == 0);
        XT_EXPECT_EQ(t, cases[i].op(MNT "/big.bin"), EIO);
        XT_EXPECT_EQ(t, mounted_ro(), cases[i].ro_after);
        XT_EXPECT_EQ(t, create(MNT "/after"), cases[i].ro_after ? EROFS : 0);
        // A second error says so again, without a second notice.
        XT_EXPECT_EQ(t, read_all(MNT "/big.bin"), EIO);
        expect_file(t, MNT "/README.TXT", "short name\n");
        fat_unmount(t);
    }
}

// Slots that fail their checksum or their order: the alias alone is seen.
static void fat_bad_long_names(struct xtest *t) {
    static const char *const images[] = {"bad-sum.img", "bad-order.img"};
    for (unsigned i = 0; i < 2; i++) {
        XT_ASSERT(t, fat_mount_image(images[i], "vfat", MS_RDONLY, NULL) == 0);
        char list[512];
        listing(MNT, list, sizeof(list));
        XT_EXPECT_STREQ(t, list, "./../ALONGF~1.TEX/README.TXT/Sub Dir/big.bin/caf\xe9.txt/");
        expect_file(t, MNT "/ALONGF~1.TEX", "long name\n");
        struct stat st;
        XT_EXPECT_ERRNO(t, stat(MNT "/A long file name.text", &st), ENOENT);
        fat_unmount(t);
    }
}

static void fat_small_fat32(struct xtest *t) {
    static const char *const images[] = {"small32.img", "bad-fsinfo.img"};
    for (unsigned i = 0; i < 2; i++) {
        XT_ASSERT(t, fat_mount_image(images[i], "vfat", 0, NULL) == 0);
        struct statfs sf;
        XT_EXPECT_OK(t, statfs(MNT, &sf));
        XT_EXPECT_EQ(t, (long)sf.f_blocks, 4000L);
        XT_EXPECT_EQ(t, create(MNT "/A new file"), 0);
        XT_EXPECT_OK(t, mkdir(MNT "/A new dir", 0755));
        sync();
        fat_unmount(t);
        XT_ASSERT(t, fat_mount_image(images[i], "vfat", MS_RDONLY, "usefree") == 0);
        XT_EXPECT_OK(t, statfs(MNT, &sf));
        // The written count is trusted; without FSINFO it is counted again.
        XT_EXPECT_EQ(t, (long)sf.f_bfree, 4000L - 2); // the root and the new directory
        fat_unmount(t);
    }
}

XTEST_SUITE(fat_errors, XTEST_CASE(fat_bad_chains), XTEST_CASE(fat_bad_long_names),
            XTEST_CASE(fat_small_fat32));
