// FAT images made on the host (FAT12, FAT16 with 1 KB sectors, FAT32;
// /xtest/fs/fat/fat-images.txt names them) mounted through a loop device
// as "vfat" and "msdos": listings, long, 8.3 and accented names, file
// contents across many clusters, statistics, the option text; and boot
// sectors patched to be invalid, which fail to mount.
#include "fat_util.h"

// MS_RDONLY makes fat_mount_image bind the loop device read-only as well, which
// fat_mount_options_shown relies on for its EACCES. A failed mount gives -1 with errno from the
// mount call.
static int setup(const char *img, const char *type, const char *opts) {
    return fat_mount_image(img, type, MS_RDONLY, opts);
}

// One loop device and one mount point serve every case, so a mounted volume has to go before the
// next setup.
static void teardown(struct xtest *t) { fat_unmount(t); }

static const char *images[] = {"fat12.img", "fat16.img", "fat32.img"};

static void fat_vfat_images(struct xtest *t) {
    long want_len;
    // The reference copy lies beside the images on the test system's own disk; each volume's
    // big.bin is compared with it byte for byte.
    uint8_t *want = file_slurp(DIR_IMG "big.bin", &want_len);
    XT_ASSERT(t, want && want_len == 300000);
    for (unsigned i = 0; i < sizeof(images) / sizeof(images[0]); i++) {
        XT_ASSERT(t, setup(images[i], "vfat", "utf8") == 0);
        char list[512];
        listing(MNT, list, sizeof(list));
        // listing sorts by byte value, so capitals come before small letters: "Sub Dir" precedes
        // "big.bin". The utf8 option makes the accented letter two bytes.
        XT_EXPECT_STREQ(t, list, "./../A long file name.text/README.TXT/Sub Dir/big.bin/caf\xc3\xa9.txt/");
        listing(MNT "/Sub Dir", list, sizeof(list));
        XT_EXPECT_STREQ(t, list, "./../inner.txt/");
        expect_file(t, MNT "/A long file name.text", "long name\n");
        // Case does not matter in a lookup, and the 8.3 alias on the next line reaches the same
        // file, though the listing shows only its long name.
        expect_file(t, MNT "/a LONG file NAME.TEXT", "long name\n");
        expect_file(t, MNT "/ALONGF~1.TEX", "long name\n");
        expect_file(t, MNT "/readme.txt", "short name\n");
        expect_file(t, MNT "/caf\xc3\xa9.txt", "accented\n");
        expect_file(t, MNT "/Sub Dir/inner.txt", "inside\n");
        long len;
        uint8_t *got = file_slurp(MNT "/big.bin", &len);
        XT_EXPECT(t, got && len == want_len && !memcmp(got, want, (size_t)len));
        free(got);
        struct stat st;
        XT_EXPECT_OK(t, stat(MNT "/README.TXT", &st));
        XT_EXPECT_EQ(t, st.st_mode & 0777, 0555 & ~022); // read-only attribute
        XT_EXPECT_OK(t, stat(MNT "/Sub Dir", &st));
        XT_EXPECT(t, S_ISDIR(st.st_mode));
        XT_EXPECT_ERRNO(t, stat(MNT "/missing", &st), ENOENT);
        struct statfs sf;
        XT_EXPECT_OK(t, statfs(MNT, &sf));
        XT_EXPECT_EQ(t, (unsigned)sf.f_type, 0x4d44u);
        XT_EXPECT_EQ(t, (long)sf.f_namelen, 260L);
        // The files on the image take up clusters, so the free count has to be below the total but
        // not zero.
        XT_EXPECT(t, sf.f_bfree > 0 && sf.f_bfree < sf.f_blocks);
        teardown(t);
    }
    free(want);
}

static void fat_mount_options_shown(struct xtest *t) {
    // Set before the mount, because the masks in the expected text come from the caller's umask:
    // 022 shows as fmask=0022,dmask=0022.
    umask(022);
    XT_ASSERT(t, setup("fat16.img", "vfat", NULL) == 0);
    char text[4096];
    XT_ASSERT(t, xtest_file_read("/proc/mounts", text, sizeof(text)) > 0);
    XT_EXPECT(t, strstr(text, ",fmask=0022,dmask=0022,codepage=cp437,iocharset=iso8859-1,"
                              "shortname=mixed,errors=remount-ro") != NULL);
    // Without utf8 the accented name goes through iso8859-1.
    expect_file(t, MNT "/caf\xe9.txt", "accented\n");
    // The loop device is read-only: no remount makes the volume writable.
    XT_EXPECT_ERRNO(t, mount(dev, MNT, "vfat", MS_REMOUNT, NULL), EACCES);
    teardown(t);
}

static void fat_msdos_names(struct xtest *t) {
    // "msdos" knows no long names: "A long file name.text" is listed by its alias, and the
    // accented letter stays the raw code page byte 0x90.
    XT_ASSERT(t, setup("fat12.img", "msdos", NULL) == 0);
    char list[512];
    listing(MNT, list, sizeof(list));
    // Only A to Z are shown in lower case.
    XT_EXPECT_STREQ(t, list, "./../alongf~1.tex/big.bin/caf\x90.txt/readme.txt/subdir~1/");
    expect_file(t, MNT "/README.TXT", "short name\n");
    struct statfs sf;
    XT_EXPECT_OK(t, statfs(MNT, &sf));
    XT_EXPECT_EQ(t, (long)sf.f_namelen, 12L);
    teardown(t);
}

// Options and character sets that fail the mount.
static void fat_mount_refused(struct xtest *t) {
    // "iocharset=utf8" is refused although the separate option "utf8" mounts in fat_vfat_images.
    static const struct {
        const char *opts;
        int err;
    } cases[] = {
        {"foo", EINVAL},
        {"codepage=850", EINVAL},
        {"iocharset=utf8", EINVAL},
        {"iocharset=koi8-r", EINVAL},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // Cleared so that an EINVAL left by the previous case cannot pass for this one's.
        errno = 0;
        XT_EXPECT_EQ(t, setup("fat12.img", "vfat", cases[i].opts), -1);
        XT_EXPECT_EQ(t, errno, cases[i].err);
        // fat_mount_image has already unbound the device when its mount fails, so the result here
        // is not checked.
        loop_unbind(dev);
    }
}

// The cases come from the text file: a line "name EINVAL" is an image that must be refused, and
// other lines are skipped. A new bad image needs only its line there.
static void fat_bad_boot_sectors(struct xtest *t) {
    char text[1024];
    XT_ASSERT(t, xtest_file_read(DIR_IMG "fat-images.txt", text, sizeof(text)) > 0);
    char *save, *line;
    int bad = 0;
    for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        // The widths 63 and 15 in the scan leave a byte in each array for the terminating null.
        char name[64], kind[16];
        if (sscanf(line, "%63s %15s", name, kind) != 2 || strcmp(kind, "EINVAL"))
            continue;
        bad++;
        errno = 0;
        XT_EXPECT_EQ(t, setup(name, "vfat", NULL), -1);
        if (errno != EINVAL)
            XT_FAIL(t, "%s: errno %d", name, errno);
        loop_unbind(dev);
    }
    // Without this minimum, a list with no matching line would pass with nothing tested.
    XT_EXPECT(t, bad >= 5);
}

// The listing ioctls: one entry per call, both names or the short one.
static void fat_listing_ioctls(struct xtest *t) {
    XT_ASSERT(t, setup("fat16.img", "vfat", NULL) == 0);
    int fd = open(MNT, O_RDONLY | O_DIRECTORY);
    XT_ASSERT(t, fd >= 0);
    // One call fills both records: d[0] has the short name, d[1] the long one, empty where the
    // entry has none, as in "README.TXT=/".
    struct fat_dirent d[2];
    char both[1024] = "", shorts[1024] = "";
    int n = 0, r;
    // The call returns 1 per entry and 0 at the end. The bound of 20 stops an endless listing, and
    // r, then still 1, fails the check after the loop.
    while (n < 20 && (r = ioctl(fd, READDIR_BOTH, d)) == 1) {
        XT_EXPECT_EQ(t, (int)d[0].len, (int)strlen(d[0].name));
        XT_EXPECT_EQ(t, (int)d[1].len, (int)strlen(d[1].name));
        snprintf(both + strlen(both), sizeof(both) - strlen(both), "%s=%s/", d[0].name, d[1].name);
        n++;
    }
    XT_EXPECT_EQ(t, r, 0);
    XT_EXPECT_STREQ(t, both, ".=/..=/ALONGF~1.TEX=A long file name.text/README.TXT=/"
                             "SUBDIR~1=Sub Dir/big.bin=/caf\xe9.txt=/");
    // The calls advance the directory's position, so without the rewind the second loop would meet
    // the end at once.
    XT_EXPECT_OK(t, (int)lseek(fd, 0, SEEK_SET));
    n = 0;
    while (n < 20 && (r = ioctl(fd, READDIR_SHORT, d)) == 1) {
        XT_EXPECT_EQ(t, d[1].len, 0);
        snprintf(shorts + strlen(shorts), sizeof(shorts) - strlen(shorts), "%s/", d[0].name);
        n++;
    }
    XT_EXPECT_EQ(t, r, 0);
    XT_EXPECT_STREQ(t, shorts, "./../ALONGF~1.TEX/README.TXT/SUBDIR~1/big.bin/caf\xe9.txt/");
    // The position is at the end again, yet the bad address must give EFAULT and not the 0 of a
    // finished listing.
    XT_EXPECT_ERRNO(t, ioctl(fd, READDIR_BOTH, (void *)8), EFAULT);
    uint32_t attrs = 0;
    XT_EXPECT_OK(t, ioctl(fd, GET_ATTRIBUTES, &attrs));
    XT_EXPECT_EQ(t, attrs, 0x10u);
    close(fd);
    fd = open(MNT "/README.TXT", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_OK(t, ioctl(fd, GET_ATTRIBUTES, &attrs));
    XT_EXPECT_EQ(t, attrs, 0x21u); // archive, read-only
    // Even writing back the value just read is refused, since the volume is mounted read-only.
    XT_EXPECT_ERRNO(t, ioctl(fd, SET_ATTRIBUTES, &attrs), EROFS);
    XT_EXPECT_ERRNO(t, ioctl(fd, 0x1234, &attrs), ENOTTY);
    // Closed before teardown, as an open file would keep the volume busy and fail the umount.
    close(fd);
    teardown(t);
}

XTEST_SUITE(fat_read, XTEST_CASE(fat_vfat_images), XTEST_CASE(fat_mount_options_shown),
            XTEST_CASE(fat_msdos_names), XTEST_CASE(fat_mount_refused),
            XTEST_CASE(fat_bad_boot_sectors), XTEST_CASE(fat_listing_ioctls));
