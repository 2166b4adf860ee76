// Random damage to a FAT12 image made on the host: bytes of its boot
// sector, tables and directories changed by a seeded generator, then the
// volume mounted, walked, read and written. Any result but a crash or a
// hang is allowed; the run counts the mounts that succeeded.
#include "fat_util.h"

#define ROUNDS 2000
#define IMG "/fuzz.img"

static unsigned long long rng = 0x5eed;

static unsigned next_rand(void) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return (unsigned)(rng >> 33);
}

static uint8_t image[1 << 20];
static long image_len;

// Reads every file and directory below path, at most depth levels, and
// writes a little in each directory.
static void walk(const char *path, int depth) {
    DIR *d = opendir(path);
    if (!d)
        return;
    struct dirent *e;
    int n = 0;
    static char buf[8192];
    while (n++ < 64 && (e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        char sub[512];
        snprintf(sub, sizeof(sub), "%s/%s", path, e->d_name);
        struct stat st;
        if (lstat(sub, &st))
            continue;
        if (S_ISDIR(st.st_mode) && depth > 0) {
            walk(sub, depth - 1);
        } else if (S_ISREG(st.st_mode)) {
            int fd = open(sub, O_RDWR);
            if (fd >= 0) {
                while (read(fd, buf, sizeof(buf)) > 0)
                    ;
                if (next_rand() & 1)
                    pwrite(fd, buf, 100, (off_t)(next_rand() % 4096));
                if (next_rand() % 4 == 0)
                    ftruncate(fd, (off_t)(next_rand() % 2048));
                close(fd);
            }
        }
    }
    closedir(d);
    char made[512];
    snprintf(made, sizeof(made), "%s/fuzz made %u.txt", path, next_rand() % 100);
    int fd = open(made, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) {
        write(fd, buf, 3000);
        close(fd);
    }
    snprintf(made, sizeof(made), "%s/fuzz dir", path);
    mkdir(made, 0755);
    rmdir(made);
}

static void fat_fuzz_images(struct xtest *t) {
    uint8_t *orig = file_slurp(DIR_IMG "fat12.img", &image_len);
    XT_ASSERT(t, orig && image_len <= (long)sizeof(image));
    static const char *const opts[] = {"errors=continue", "errors=remount-ro", "utf8", "check=s"};
    int mounted = 0;
    for (int round = 0; round < ROUNDS; round++) {
        memcpy(image, orig, (size_t)image_len);
        // Most changes in the first 16 KiB (the boot sector's fields, the
        // FATs and the root), some anywhere.
        int changes = 1 + (int)(next_rand() % 16);
        for (int i = 0; i < changes; i++) {
            unsigned where = next_rand() % 8;
            long at = where == 0   ? next_rand() % 64
                      : where < 7 ? next_rand() % 16384
                                  : next_rand() % image_len;
            image[at] = (uint8_t)next_rand();
        }
        int fd = open(IMG, O_RDWR | O_CREAT | O_TRUNC, 0644);
        XT_ASSERT(t, fd >= 0 && write(fd, image, (size_t)image_len) == image_len);
        close(fd);
        const char *type = next_rand() % 4 ? "vfat" : "msdos";
        const char *o = opts[next_rand() % 4];
        if (!strcmp(type, "msdos") && !strcmp(o, "utf8"))
            o = NULL;
        if (fat_mount_image(IMG, type, 0, o))
            continue;
        mounted++;
        walk(MNT, 3);
        XT_EXPECT_OK(t, umount(MNT));
        XT_EXPECT_OK(t, loop_unbind(dev));
    }
    printf("fat_fuzz: %d of %d damaged images mounted\n", mounted, ROUNDS);
    XT_EXPECT(t, mounted > 0);
    free(orig);
    unlink(IMG);
}

XTEST_SUITE(fat_fuzz, XTEST_CASE(fat_fuzz_images));
