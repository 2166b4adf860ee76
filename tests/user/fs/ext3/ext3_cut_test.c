// Power cuts under an ext3 volume (names1k.img on the region disk 240:0),
// mounted in the data mode the boot word "ext3_cut_mode=" names (the
// volume's default without it). The first boot: names made and synced in
// /keep and a file's data written and fsynced, then /loop made and names
// made in it without end, synced every 50, until the disk loses power (the
// runner stops the board there). The boot after (boot word
// "ext3_cut_check"): the mount replays the journal; what was made in each
// directory is a prefix of what the first boot made, and once /loop is
// there every name of /keep and the fsynced data are too. Then it prints
// the volume (ext3_agree.h) and the runner saves the disk for e2fsck and
// debugfs. A cut may come anywhere (ext3_cut_soak.py picks it at random).
#include "ext3_agree.h"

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

static char cmdline[1024];

static const char *boot_words(void) {
    if (!cmdline[0]) {
        FILE *f = fopen("/proc/cmdline", "r");
        if (!f)
            return "";
        size_t n = fread(cmdline, 1, sizeof(cmdline) - 1, f);
        fclose(f);
        cmdline[n] = 0;
    }
    return cmdline;
}

// "data=MODE" for the boot word "ext3_cut_mode=MODE", or none.
static const char *mode_option(void) {
    static char option[32];
    const char *at = strstr(boot_words(), "ext3_cut_mode=");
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

static int second_boot(void) { return strstr(boot_words(), "ext3_cut_check") != NULL; }

static void write_until_cut(struct xtest *t) {
    if (second_boot())
        return;
    XT_ASSERT(t, mount_volume(0, mode_option()) == 0);
    XT_ASSERT(t, mkdir(MNT "/keep", 0755) == 0);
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
    XT_ASSERT(t, mkdir(MNT "/loop", 0755) == 0);
    // Bounded: the disk loses power long before the end.
    for (int i = 0; i < 20000; i++) {
        XT_ASSERT(t, make("loop", i) == 0);
        if (i % 50 == 49) {
            sync();
            printf("ext3 cut: %d loop names synced\n", i + 1);
            fflush(stdout);
        }
    }
    XT_FAIL(t, "the disk did not lose power");
}

// The names f00000.. found in MNT/dir: how many, or -1 when they are not
// a prefix of those made (or other names are there).
static int prefix_of(struct xtest *t, const char *dir, int most) {
    char path[64];
    snprintf(path, sizeof(path), MNT "/%s", dir);
    DIR *d = opendir(path);
    if (!d)
        return 0;
    static unsigned char seen[20000];
    memset(seen, 0, sizeof(seen));
    int listed = 0, bad = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, "data"))
            continue;
        char *end;
        long i = e->d_name[0] == 'f' ? strtol(e->d_name + 1, &end, 10) : -1;
        if (i < 0 || i >= most || *end || seen[i]) {
            XT_FAIL(t, "%s: a name never made: %s", dir, e->d_name);
            bad = 1;
            continue;
        }
        seen[i] = 1;
        listed++;
    }
    closedir(d);
    for (int i = 0; i < listed; i++)
        if (!seen[i]) {
            XT_FAIL(t, "%s: %d names, f%05d missing", dir, listed, i);
            bad = 1;
            break;
        }
    // Every listed name can be looked up.
    for (int i = 0; i < listed && !bad; i++) {
        struct stat st;
        snprintf(path, sizeof(path), MNT "/%s/f%05d", dir, i);
        if (stat(path, &st)) {
            XT_FAIL(t, "%s listed, not found", path);
            bad = 1;
        }
    }
    return bad ? -1 : listed;
}

static void recovered(struct xtest *t) {
    if (!second_boot())
        return;
    XT_ASSERT(t, mount_volume(0, mode_option()) == 0);
    int keep = prefix_of(t, "keep", KEEP);
    int loop = prefix_of(t, "loop", 20000);
    struct stat st;
    if (stat(MNT "/loop", &st) == 0) {
        XT_EXPECT_EQ(t, keep, KEEP);
        // The fsynced data, whole.
        static char got[DATA_BYTES + 1];
        fill_data();
        int fd = open(MNT "/keep/data", O_RDONLY);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, (int)read(fd, got, sizeof(got)), DATA_BYTES);
        XT_EXPECT(t, memcmp(got, data, DATA_BYTES) == 0);
        XT_EXPECT_OK(t, close(fd));
    }
    printf("ext3 cut: found %d keep names, %d loop names\n", keep, loop);
    XT_EXPECT_OK(t, umount(MNT));
    agree_volume(t);
}

XTEST_SUITE(fs_ext3_cut, XTEST_CASE(write_until_cut), XTEST_CASE(recovered));
