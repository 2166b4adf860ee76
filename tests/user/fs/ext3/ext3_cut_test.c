// Power cuts under an ext3 volume (names1k.img on the region disk 240:0),
// mounted in the data mode the boot word "ext3_cut_mode=" names (the
// volume's default without it). On a volume without /keep (the first
// boot): names made and synced in /keep and a file's data written and
// fsynced, then names made without end in /loop until the disk loses power
// (the runner stops the board there). With /keep (the boot after): the
// mount replays the journal, every synced name and the fsynced data are
// there and every name listed in /loop is found; the runner saves the disk
// for e2fsck.
#include "ext3_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define KEEP 64
#define DATA_BYTES 8192

static char data[DATA_BYTES];

static void fill_data(void) {
    for (int i = 0; i < DATA_BYTES; i++)
        data[i] = (char)(i * 13 + i / 1024);
}

// "data=MODE" for the boot word "ext3_cut_mode=MODE", or none.
static const char *mode_option(void) {
    static char cmdline[1024], option[32];
    FILE *f = fopen("/proc/cmdline", "r");
    if (!f)
        return NULL;
    size_t n = fread(cmdline, 1, sizeof(cmdline) - 1, f);
    fclose(f);
    cmdline[n] = 0;
    const char *at = strstr(cmdline, "ext3_cut_mode=");
    if (!at)
        return NULL;
    at += strlen("ext3_cut_mode=");
    size_t len = strcspn(at, " \n");
    if (len >= sizeof(option) - 6)
        return NULL;
    snprintf(option, sizeof(option), "data=%.*s", (int)len, at);
    return option;
}

static int make(const char *dir, int i) {
    char path[64];
    snprintf(path, sizeof(path), MNT "/%s/f%05d", dir, i);
    int fd = open(path, O_CREAT | O_WRONLY, 0644);
    return fd < 0 ? -1 : close(fd);
}

static int second_boot;

static void write_until_cut(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, mode_option()) == 0);
    if (mkdir(MNT "/keep", 0755)) {
        second_boot = 1;
        XT_EXPECT_OK(t, umount(MNT));
        return;
    }
    XT_ASSERT(t, mkdir(MNT "/loop", 0755) == 0);
    for (int i = 0; i < KEEP; i++)
        XT_ASSERT(t, make("keep", i) == 0);
    sync();
    fill_data();
    int fd = open(MNT "/keep/data", O_CREAT | O_WRONLY, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_ASSERT(t, write(fd, data, DATA_BYTES) == DATA_BYTES);
    XT_ASSERT(t, fsync(fd) == 0);
    XT_EXPECT_OK(t, close(fd));
    printf("ext3 cut: %d names synced\n", KEEP);
    fflush(stdout);
    // Bounded: the disk loses power long before the end.
    for (int i = 0; i < 20000; i++) {
        XT_ASSERT(t, make("loop", i) == 0);
        if (i % 50 == 49)
            sync();
    }
    XT_FAIL(t, "the disk did not lose power");
}

static void recovered(struct xtest *t) {
    if (!second_boot)
        return;
    XT_ASSERT(t, mount_volume(0, mode_option()) == 0);
    struct stat st;
    int missing = 0;
    for (int i = 0; i < KEEP; i++) {
        char path[64];
        snprintf(path, sizeof(path), MNT "/keep/f%05d", i);
        missing += stat(path, &st) != 0;
    }
    XT_EXPECT_EQ(t, missing, 0);
    // The fsynced data, whole.
    static char got[DATA_BYTES + 1];
    fill_data();
    int fd = open(MNT "/keep/data", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, (int)read(fd, got, sizeof(got)), DATA_BYTES);
    XT_EXPECT(t, memcmp(got, data, DATA_BYTES) == 0);
    XT_EXPECT_OK(t, close(fd));
    // Every listed name can be looked up.
    DIR *d = opendir(MNT "/loop");
    XT_ASSERT(t, d);
    struct dirent *e;
    int listed = 0, lost = 0;
    while ((e = readdir(d))) {
        char path[300];
        snprintf(path, sizeof(path), MNT "/loop/%s", e->d_name);
        listed++;
        lost += stat(path, &st) != 0;
    }
    closedir(d);
    XT_EXPECT(t, listed >= 2);
    XT_EXPECT_EQ(t, lost, 0);
    XT_EXPECT_OK(t, umount(MNT));
}

XTEST_SUITE(fs_ext3_cut, XTEST_CASE(write_until_cut), XTEST_CASE(recovered));
