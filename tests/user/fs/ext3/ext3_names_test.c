// An ext3 volume made by mke2fs -d (ext3_trees.py: names1k.img, 10,000
// names in /many under a two-level index) on the region disk 240:0:
// mounted read-only and writable, listed and searched through the index
// and linearly, changed by every name operation, grown from one block to
// an index; the runner saves the disk and e2fsck and debugfs check it.
#include "ext3_agree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xumel/ext3io.h>

#define MANY 10000

// The /proc/mounts line of the volume, or "".
static const char *mounts_line(void) {
    static char text[4096];
    static char line[256];
    line[0] = 0;
    if (xtest_file_read("/proc/mounts", text, sizeof(text)) < 0)
        return line;
    for (char *l = strtok(text, "\n"); l; l = strtok(NULL, "\n"))
        if (strstr(l, " " MNT " "))
            snprintf(line, sizeof(line), "%s", l);
    return line;
}

static void mount_read_only(struct xtest *t) {
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    XT_EXPECT_STREQ(t, mounts_line(), DEV " " MNT " ext3 ro,relatime,errors=continue,user_xattr,data=writeback 0 0");
    struct statfs sf;
    XT_ASSERT(t, statfs(MNT, &sf) == 0);
    XT_EXPECT_EQ(t, (long)sf.f_type, 0xEF53L);
    XT_EXPECT_EQ(t, (long)sf.f_bsize, 1024L);
    XT_EXPECT_EQ(t, (long)sf.f_namelen, 255L);
    XT_EXPECT_EQ(t, (long)sf.f_files, 16384L);
    char buf[64];
    XT_EXPECT_EQ(t, (int)readlink(MNT "/link", buf, sizeof(buf)), 8);
    struct stat st;
    XT_EXPECT(t, stat(MNT "/sub/text", &st) == 0 && st.st_size == 11 && S_ISREG(st.st_mode));
    XT_EXPECT_ERRNO(t, mkdir(MNT "/no", 0755), EROFS);
    XT_EXPECT_OK(t, umount(MNT));
}

// Reads dir, calling seen(name, ino) for each entry; the entry count.
static long list_dir(const char *path, void (*seen)(struct xtest *, const char *, unsigned long),
                     struct xtest *t) {
    DIR *d = opendir(path);
    if (!d)
        return -1;
    long n = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        n++;
        if (seen)
            seen(t, e->d_name, (unsigned long)e->d_ino);
    }
    closedir(d);
    return n;
}

static unsigned char many_seen[MANY + 2000];
static const char *many_dir;

// "nNNNNN" seen once, with the inode stat finds.
static void count_name(struct xtest *t, const char *name, unsigned long ino) {
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return;
    int i = name[0] == 'n' ? atoi(name + 1) : -1;
    if (i < 0 || i >= (int)sizeof(many_seen) || many_seen[i]++) {
        XT_FAIL(t, "%s: unexpected or repeated", name);
        return;
    }
    char path[64];
    struct stat st;
    snprintf(path, sizeof(path), "%s/%s", many_dir, name);
    if (stat(path, &st) || st.st_ino != ino)
        XT_FAIL(t, "%s: stat disagrees with the listing", name);
}

// Every name of [0, count) listed once, and nothing else.
static void expect_names(struct xtest *t, const char *dir, int count) {
    memset(many_seen, 0, sizeof(many_seen));
    many_dir = dir;
    XT_EXPECT_EQ(t, list_dir(dir, count_name, t), (long)count + 2);
    int missing = 0;
    for (int i = 0; i < count; i++)
        missing += !many_seen[i];
    XT_EXPECT_EQ(t, missing, 0);
}

static int dir_flags(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    int flags = -1;
    if (fd >= 0 && ioctl(fd, EXT3_IOC_GETFLAGS, &flags))
        flags = -1;
    close(fd);
    return flags;
}

static void index_lookups(struct xtest *t) {
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    XT_EXPECT(t, dir_flags(MNT "/many") & EXT3_IOC_FL_INDEX);
    expect_names(t, MNT "/many", MANY);
    struct stat st;
    XT_EXPECT_ERRNO(t, stat(MNT "/many/n10000", &st), ENOENT);
    char longname[300];
    memset(longname, 'x', sizeof(longname));
    memcpy(longname, MNT "/many/", strlen(MNT "/many/"));
    longname[strlen(MNT "/many/") + 256] = 0;
    XT_EXPECT_ERRNO(t, stat(longname, &st), ENAMETOOLONG);
    // Linear: a directory of one block (read in hash order) and one of two.
    XT_EXPECT_EQ(t, list_dir(MNT "/sub/deeper", NULL, t), 42L);
    XT_EXPECT_EQ(t, list_dir(MNT, NULL, t), 6L);
    XT_EXPECT_OK(t, umount(MNT));
}

static int touch(const char *path) {
    int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0)
        return -1;
    return close(fd);
}

static void name_operations(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_EXPECT_OK(t, mkdir(MNT "/w", 0755));
    XT_EXPECT_OK(t, touch(MNT "/w/file"));
    XT_EXPECT_ERRNO(t, touch(MNT "/w/file"), EEXIST);
    XT_EXPECT_OK(t, link(MNT "/w/file", MNT "/w/hard"));
    struct stat st;
    XT_EXPECT(t, stat(MNT "/w/file", &st) == 0 && st.st_nlink == 2);
    XT_EXPECT_OK(t, symlink("file", MNT "/w/fast"));
    char target[64];
    XT_EXPECT_EQ(t, (int)readlink(MNT "/w/fast", target, sizeof(target)), 4);
    XT_EXPECT_OK(t, mknod(MNT "/w/fifo", S_IFIFO | 0600, 0));
    XT_EXPECT_OK(t, mknod(MNT "/w/cdev", S_IFCHR | 0600, makedev(4, 5)));
    XT_EXPECT(t, stat(MNT "/w/cdev", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(4, 5));
    XT_EXPECT_OK(t, mkdir(MNT "/w/d1", 0755));
    XT_EXPECT_OK(t, mkdir(MNT "/w/d1/inner", 0755));
    XT_EXPECT(t, stat(MNT "/w/d1", &st) == 0 && st.st_nlink == 3);
    XT_EXPECT_ERRNO(t, rmdir(MNT "/w/d1"), ENOTEMPTY);
    // Renames: a file to a new name, a directory into another parent.
    XT_EXPECT_OK(t, rename(MNT "/w/hard", MNT "/w/renamed"));
    XT_EXPECT_ERRNO(t, stat(MNT "/w/hard", &st), ENOENT);
    XT_EXPECT(t, stat(MNT "/w/renamed", &st) == 0 && st.st_nlink == 2);
    XT_EXPECT_OK(t, mkdir(MNT "/w/d2", 0755));
    XT_EXPECT_OK(t, rename(MNT "/w/d1/inner", MNT "/w/d2/moved"));
    XT_EXPECT(t, stat(MNT "/w/d1", &st) == 0 && st.st_nlink == 2);
    XT_EXPECT(t, stat(MNT "/w/d2", &st) == 0 && st.st_nlink == 3);
    XT_EXPECT(t, stat(MNT "/w/d2/moved/..", &st) == 0);
    struct stat d2;
    XT_EXPECT(t, stat(MNT "/w/d2", &d2) == 0 && st.st_ino == d2.st_ino);
    // A directory may not move below itself.
    XT_EXPECT_ERRNO(t, rename(MNT "/w/d2", MNT "/w/d2/moved/x"), EINVAL);
    // A 255-byte name is taken, 256 bytes are not.
    char name[300];
    snprintf(name, sizeof(name), MNT "/w/");
    memset(name + strlen(name), 'y', 255);
    name[strlen(MNT "/w/") + 255] = 0;
    XT_EXPECT_OK(t, touch(name));
    strcat(name, "y");
    XT_EXPECT_ERRNO(t, touch(name), ENAMETOOLONG);
    XT_EXPECT_OK(t, umount(MNT));
}

// Names of one length that end alike and differ in their first four bytes
// or between them and the last, made in a one-block directory and in an
// indexed one of two leaves: each is made (the scan for room takes none
// for another), found with its own inode, and look-alikes never made are
// not found.
static const char *const alike_names[] = {"ab", "bb", "abcd", "xbcd", "abcde", "abcxe",
                                          "xbcde", "abcdefgh", "abcdXfgh", "abcdeXgh", "Xbcdefgh"};
static const char *const alike_absent[] = {"cb", "ybcd", "abcye", "abcdeYgh", "abcdefYh", "Ybcdefgh"};

static void alike_in(struct xtest *t, const char *dir) {
    char path[64];
    unsigned long inos[sizeof(alike_names) / sizeof(alike_names[0])];
    struct stat st;
    for (unsigned i = 0; i < sizeof(alike_names) / sizeof(alike_names[0]); i++) {
        snprintf(path, sizeof(path), "%s/%s", dir, alike_names[i]);
        int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
        inos[i] = fd >= 0 && fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
        if (!inos[i])
            XT_FAIL(t, "%s: not made (errno %d)", path, errno);
        close(fd);
    }
    for (unsigned i = 0; i < sizeof(alike_names) / sizeof(alike_names[0]); i++) {
        snprintf(path, sizeof(path), "%s/%s", dir, alike_names[i]);
        if (stat(path, &st) || (unsigned long)st.st_ino != inos[i])
            XT_FAIL(t, "%s: not found as made", path);
    }
    for (unsigned i = 0; i < sizeof(alike_absent) / sizeof(alike_absent[0]); i++) {
        snprintf(path, sizeof(path), "%s/%s", dir, alike_absent[i]);
        XT_EXPECT_ERRNO(t, stat(path, &st), ENOENT);
    }
}

static void look_alike_names(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_EXPECT_OK(t, mkdir(MNT "/alike", 0755));
    alike_in(t, MNT "/alike");
    XT_EXPECT(t, !(dir_flags(MNT "/alike") & EXT3_IOC_FL_INDEX));
    XT_EXPECT_OK(t, mkdir(MNT "/alike2", 0755));
    char path[64];
    for (int i = 0; i < 80; i++) {
        snprintf(path, sizeof(path), MNT "/alike2/filler%02d", i);
        XT_EXPECT_OK(t, touch(path));
    }
    XT_EXPECT(t, dir_flags(MNT "/alike2") & EXT3_IOC_FL_INDEX);
    alike_in(t, MNT "/alike2");
    XT_EXPECT_OK(t, umount(MNT));
}

static void names_in(struct xtest *t, const char *dir, int from, int to, int (*op)(const char *)) {
    char path[64];
    int bad = 0;
    for (int i = from; i < to; i++) {
        snprintf(path, sizeof(path), "%s/n%05d", dir, i);
        bad += op(path) != 0;
    }
    XT_EXPECT_EQ(t, bad, 0);
}

// A one-block directory that fills becomes indexed; names added to and
// removed from the two-level index of /many.
static void index_grows(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_EXPECT_OK(t, mkdir(MNT "/grow", 0755));
    names_in(t, MNT "/grow", 0, 40, touch);
    XT_EXPECT(t, !(dir_flags(MNT "/grow") & EXT3_IOC_FL_INDEX));
    names_in(t, MNT "/grow", 40, 600, touch);
    XT_EXPECT(t, dir_flags(MNT "/grow") & EXT3_IOC_FL_INDEX);
    expect_names(t, MNT "/grow", 600);
    names_in(t, MNT "/many", MANY, MANY + 2000, touch);
    XT_EXPECT_OK(t, umount(MNT));
    // Read back from the disk.
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    expect_names(t, MNT "/many", MANY + 2000);
    expect_names(t, MNT "/grow", 600);
    XT_EXPECT_OK(t, umount(MNT));
}

// Full leaves split by their names' hashes, sorted: short names (85 to a
// 1 KiB leaf, past the room for a second map, so sorted in place), long
// ones (32 to a leaf, merged from runs of eight), names of 6 bytes (64, from
// runs of four) and short and long mixed. Each name is found as made and
// listed once, and all go again.
static const struct {
    const char *even, *odd;
} split_formats[] = {
    {"%04x", "%04x"},
    {"name-of-twenty-four-%04d", "name-of-twenty-four-%04d"},
    {"s%05d", "s%05d"},
    {"%04x", "a-longer-name-%06d"},
};

static void split_name(char *path, size_t size, const char *dir, int row, int i) {
    char name[40];
    snprintf(name, sizeof(name), i & 1 ? split_formats[row].odd : split_formats[row].even, i);
    snprintf(path, size, "%s/%s", dir, name);
}

static void leaf_splits(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    enum { COUNT = 600 };
    static unsigned long inos[COUNT];
    char path[80];
    struct stat st;
    for (int row = 0; row < (int)(sizeof(split_formats) / sizeof(split_formats[0])); row++) {
        const char *dir = MNT "/splits";
        XT_ASSERT(t, mkdir(dir, 0755) == 0);
        int bad = 0;
        for (int i = 0; i < COUNT; i++) {
            split_name(path, sizeof(path), dir, row, i);
            int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
            inos[i] = fd >= 0 && fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
            bad += !inos[i];
            if (fd >= 0)
                close(fd);
        }
        XT_EXPECT(t, dir_flags(dir) & EXT3_IOC_FL_INDEX);
        for (int i = 0; i < COUNT; i++) {
            split_name(path, sizeof(path), dir, row, i);
            bad += stat(path, &st) != 0 || (unsigned long)st.st_ino != inos[i];
        }
        XT_EXPECT_EQ(t, list_dir(dir, NULL, t), (long)COUNT + 2);
        for (int i = 0; i < COUNT; i++) {
            split_name(path, sizeof(path), dir, row, i);
            bad += unlink(path) != 0;
        }
        if (bad)
            XT_FAIL(t, "row %d: %d names not made, found or removed as made", row, bad);
        XT_EXPECT_EQ(t, list_dir(dir, NULL, t), 2L);
        XT_EXPECT_OK(t, rmdir(dir));
    }
    XT_EXPECT_OK(t, umount(MNT));
}

// Remounts switch between read-only and writable; the data mode stays.
static void remounts(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_EXPECT_OK(t, mount(DEV, MNT, "ext3", MS_REMOUNT | MS_RDONLY, NULL));
    XT_EXPECT(t, strstr(mounts_line(), " ext3 ro,") != NULL);
    XT_EXPECT_ERRNO(t, mount(DEV, MNT, "ext3", MS_REMOUNT, "data=journal"), EINVAL);
    XT_EXPECT_OK(t, mount(DEV, MNT, "ext3", MS_REMOUNT, NULL));
    XT_EXPECT(t, strstr(mounts_line(), " ext3 rw,") != NULL);
    XT_EXPECT_OK(t, touch(MNT "/w/after-remount"));
    XT_EXPECT_ERRNO(t, mount(DEV, MNT, "ext3", MS_REMOUNT, "foo"), EINVAL);
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_ERRNO(t, mount_volume(0, "resize=9000"), EINVAL);
    XT_EXPECT_ERRNO(t, mount_volume(0, "noload"), EINVAL);
}

XTEST_SUITE(fs_ext3_names, XTEST_CASE(mount_read_only), XTEST_CASE(index_lookups), XTEST_CASE(name_operations),
            XTEST_CASE(look_alike_names), XTEST_CASE(index_grows), XTEST_CASE(leaf_splits), XTEST_CASE(remounts),
            XTEST_CASE(agree_volume));
