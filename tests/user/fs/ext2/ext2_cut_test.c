// A power cut under an ext2 volume (rw4k.img on the region disk 240:0):
// files written and synced, then files written without end until the disk
// loses power (the runner stops the board there and saves the disk). The
// host checks a copy after e2fsck -fy: every synced file is whole.
#include <xtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MNT "/mnt/ext2"
#define KEEP 32
#define SIZE 6000

static int write_file(const char *dir, int i) {
    static char data[SIZE];
    char path[64];
    for (int k = 0; k < SIZE; k++)
        data[k] = (char)('a' + (i + k) % 26);
    snprintf(path, sizeof(path), MNT "/%s/f%05d", dir, i);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    int ok = write(fd, data, SIZE) == SIZE;
    return close(fd) == 0 && ok ? 0 : -1;
}

static void write_until_cut(struct xtest *t) {
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    unlink("/dev/xtr0");
    XT_ASSERT(t, mknod("/dev/xtr0", S_IFBLK | 0600, makedev(240, 0)) == 0);
    XT_ASSERT(t, mount("/dev/xtr0", MNT, "ext2", 0, NULL) == 0);
    XT_ASSERT(t, mkdir(MNT "/keep", 0755) == 0 && mkdir(MNT "/loop", 0755) == 0);
    for (int i = 0; i < KEEP; i++)
        XT_ASSERT(t, write_file("keep", i) == 0);
    sync();
    printf("ext2 cut: %d files synced\n", KEEP);
    fflush(stdout);
    // Bounded: the disk loses power long before the end.
    for (int i = 0; i < 20000; i++) {
        XT_ASSERT(t, write_file("loop", i % 200) == 0);
        if (i % 20 == 19)
            sync();
    }
    XT_FAIL(t, "the disk did not lose power");
}

XTEST_SUITE(fs_ext2_cut, XTEST_CASE(write_until_cut));
