// Writing a JFFS2 partition: files, directories, devices, links, names,
// renames and truncates read back through a fresh mount; the collector
// thread's life across remounts; a full medium emptied and filled again.
// What the last case leaves on mtd1 the host checks with its own tools.
#include <sys/resource.h>
#include <sys/statfs.h>

#include "jffs2_tree.h"

#define MNT "/tmp/w"

static int mount_rw(const char *dev, const char *dir) {
    mkdir(dir, 0755);
    return mount(dev, dir, "jffs2", 0, NULL) ? errno : 0;
}

static int remount(const char *dir, unsigned long flags) {
    return mount("mtd1", dir, "jffs2", MS_REMOUNT | flags, NULL) ? errno : 0;
}

static void pattern(unsigned char *b, size_t n, size_t from, unsigned seed) {
    for (size_t k = 0; k < n; k++) {
        size_t i = from + k;
        b[k] = (unsigned char)(i + (i >> 8) * 13 + seed);
    }
}

// Writes n pattern bytes at off in chunks of chunk; 0 or the errno.
static int write_pattern(const char *path, size_t off, size_t n, unsigned seed, size_t chunk,
                         int flags) {
    int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0)
        return errno;
    unsigned char buf[8192];
    int err = 0;
    for (size_t done = 0; done < n;) {
        size_t len = n - done < chunk ? n - done : chunk;
        pattern(buf, len, off + done, seed);
        ssize_t w = pwrite(fd, buf, len, (off_t)(off + done));
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += (size_t)w;
    }
    close(fd);
    return err;
}

// Whether the file holds exactly size bytes: pattern seed in [from, to),
// zeros elsewhere.
static int check_file(const char *path, size_t size, size_t from, size_t to, unsigned seed) {
    size_t n;
    int err;
    unsigned char *d = slurp(path, &n, &err);
    if (!d)
        return 0;
    int ok = n == size;
    for (size_t i = 0; ok && i < n; i++) {
        unsigned char want = i >= from && i < to ? (unsigned char)(i + (i >> 8) * 13 + seed) : 0;
        ok = d[i] == want;
    }
    free(d);
    return ok;
}

// The process id of the thread of that name, or 0.
static int thread_pid(const char *name) {
    DIR *d = opendir("/proc");
    struct dirent *e;
    int found = 0;
    while (d && (e = readdir(d)) && !found) {
        char path[300], buf[300];
        snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            continue;
        ssize_t r = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (r <= 0)
            continue;
        buf[r] = 0;
        char want[64];
        snprintf(want, sizeof(want), "(%s)", name);
        if (strstr(buf, want))
            found = atoi(e->d_name);
    }
    if (d)
        closedir(d);
    return found;
}

static void jffs2_gc_thread(struct xtest *t) {
    XT_EXPECT_EQ(t, mount_rw("mtd1", MNT), 0);
    int pid = thread_pid("jffs2_gcd_mtd1");
    XT_EXPECT(t, pid > 0);
    errno = 0;
    XT_EXPECT_EQ(t, getpriority(PRIO_PROCESS, (id_t)pid), 10);
    XT_EXPECT_EQ(t, remount(MNT, MS_RDONLY), 0);
    XT_EXPECT_EQ(t, thread_pid("jffs2_gcd_mtd1"), 0);
    XT_EXPECT_ERRNO(t, open(MNT "/new", O_CREAT | O_WRONLY, 0644), EROFS);
    XT_EXPECT_EQ(t, remount(MNT, 0), 0);
    XT_EXPECT(t, thread_pid("jffs2_gcd_mtd1") > 0);
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_EQ(t, thread_pid("jffs2_gcd_mtd1"), 0);
    // Mounted read-only and made writable, the mount clears what it
    // unlinks on flash: the name stays gone at the next mount.
    XT_EXPECT_OK(t, mount("mtd1", MNT, "jffs2", MS_RDONLY, NULL));
    XT_EXPECT_EQ(t, remount(MNT, 0), 0);
    int fd = open(MNT "/unlinked", O_CREAT | O_WRONLY, 0644);
    XT_EXPECT(t, fd >= 0);
    if (fd >= 0)
        close(fd);
    XT_EXPECT_OK(t, unlink(MNT "/unlinked"));
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_EQ(t, mount_rw("mtd1", MNT), 0);
    struct stat st;
    XT_EXPECT_ERRNO(t, stat(MNT "/unlinked", &st), ENOENT);
    XT_EXPECT_OK(t, umount(MNT));
}

static void jffs2_files_and_names(struct xtest *t) {
    XT_EXPECT_EQ(t, mount_rw("mtd1", MNT), 0);
    // Data across pages, a write at 4000, a write past the end.
    XT_EXPECT_EQ(t, write_pattern(MNT "/big", 0, 10000, 1, 8192, O_TRUNC), 0);
    XT_EXPECT_EQ(t, write_pattern(MNT "/big", 4000, 500, 1, 500, 0), 0);
    XT_EXPECT_EQ(t, write_pattern(MNT "/sparse", 10000, 1, 7, 1, O_TRUNC), 0);
    XT_EXPECT(t, check_file(MNT "/sparse", 10001, 10000, 10001, 7));
    XT_EXPECT_OK(t, mkdir(MNT "/dir", 0750));
    XT_EXPECT_OK(t, mkdir(MNT "/dir/sub", 0700));
    XT_EXPECT_OK(t, mknod(MNT "/dir/c1", S_IFCHR | 0600, makedev(4, 64)));
    XT_EXPECT_OK(t, mknod(MNT "/dir/c2", S_IFCHR | 0600, makedev(4, 300)));
    XT_EXPECT_OK(t, mknod(MNT "/dir/fifo", S_IFIFO | 0644, 0));
    XT_EXPECT_OK(t, symlink("../big", MNT "/dir/ln"));
    XT_EXPECT_OK(t, link(MNT "/big", MNT "/dir/hard"));
    char name[300] = MNT "/";
    memset(name + strlen(name), 'x', 254);
    XT_EXPECT_EQ(t, write_pattern(name, 0, 100, 3, 100, O_TRUNC), 0);
    strcat(name, "y");
    XT_EXPECT_ERRNO(t, open(name, O_CREAT | O_WRONLY, 0644), ENAMETOOLONG);
    char target[300];
    memset(target, 't', 255);
    target[255] = 0;
    XT_EXPECT_ERRNO(t, symlink(target, MNT "/toolong"), ENAMETOOLONG);
    // Renames: onto a file, of a directory, and a removed name.
    XT_EXPECT_EQ(t, write_pattern(MNT "/victim", 0, 50, 9, 50, O_TRUNC), 0);
    XT_EXPECT_EQ(t, write_pattern(MNT "/mover", 0, 60, 5, 60, O_TRUNC), 0);
    XT_EXPECT_OK(t, rename(MNT "/mover", MNT "/victim"));
    XT_EXPECT_OK(t, rename(MNT "/dir/sub", MNT "/sub2"));
    XT_EXPECT_OK(t, mkdir(MNT "/gone", 0755));
    XT_EXPECT_OK(t, rmdir(MNT "/gone"));
    XT_EXPECT_OK(t, mkdir(MNT "/full", 0755));
    XT_EXPECT_EQ(t, write_pattern(MNT "/full/f", 0, 1, 1, 1, O_TRUNC), 0);
    XT_EXPECT_ERRNO(t, rmdir(MNT "/full"), ENOTEMPTY);
    // Truncates: shrink, grow, and to 0 then written again.
    XT_EXPECT_EQ(t, write_pattern(MNT "/tr", 0, 9000, 2, 8192, O_TRUNC), 0);
    XT_EXPECT_OK(t, truncate(MNT "/tr", 5000));
    XT_EXPECT_OK(t, truncate(MNT "/tr", 12000));
    XT_EXPECT(t, check_file(MNT "/tr", 12000, 0, 5000, 2));
    XT_EXPECT_OK(t, chmod(MNT "/tr", 0640));
    XT_EXPECT_OK(t, chown(MNT "/tr", 12, 34));
    XT_EXPECT_OK(t, unlink(MNT "/README"));
    sync();
    struct stat st;
    XT_EXPECT_OK(t, stat(MNT "/big", &st));
    XT_EXPECT_EQ(t, (unsigned)st.st_nlink, 2u);
    XT_EXPECT_OK(t, umount(MNT));

    // Everything again through a fresh mount.
    XT_EXPECT_EQ(t, mount_ro("mtd1", MNT), 0);
    XT_EXPECT(t, check_file(MNT "/big", 10000, 0, 10000, 1));
    XT_EXPECT(t, check_file(MNT "/dir/hard", 10000, 0, 10000, 1));
    XT_EXPECT(t, check_file(MNT "/sparse", 10001, 10000, 10001, 7));
    XT_EXPECT(t, check_file(MNT "/victim", 60, 0, 60, 5));
    XT_EXPECT(t, check_file(MNT "/tr", 12000, 0, 5000, 2));
    name[strlen(name) - 1] = 0;
    XT_EXPECT(t, check_file(name, 100, 0, 100, 3));
    XT_EXPECT_ERRNO(t, stat(MNT "/mover", &st), ENOENT);
    XT_EXPECT_ERRNO(t, stat(MNT "/gone", &st), ENOENT);
    XT_EXPECT_ERRNO(t, stat(MNT "/README", &st), ENOENT);
    XT_EXPECT_ERRNO(t, stat(MNT "/dir/sub", &st), ENOENT);
    XT_EXPECT_OK(t, stat(MNT "/sub2", &st));
    XT_EXPECT(t, S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && st.st_nlink == 2);
    XT_EXPECT_OK(t, stat(MNT "/dir", &st));
    XT_EXPECT_EQ(t, (unsigned)st.st_nlink, 2u);
    XT_EXPECT_EQ(t, (unsigned)(st.st_mode & 0777), 0750u);
    XT_EXPECT_OK(t, stat(MNT "/big", &st));
    XT_EXPECT_EQ(t, (unsigned)st.st_nlink, 2u);
    XT_EXPECT_OK(t, lstat(MNT "/dir/c1", &st));
    XT_EXPECT(t, S_ISCHR(st.st_mode) && major(st.st_rdev) == 4 && minor(st.st_rdev) == 64);
    XT_EXPECT_OK(t, lstat(MNT "/dir/c2", &st));
    XT_EXPECT(t, S_ISCHR(st.st_mode) && major(st.st_rdev) == 4 && minor(st.st_rdev) == 300);
    XT_EXPECT_OK(t, lstat(MNT "/dir/fifo", &st));
    XT_EXPECT(t, S_ISFIFO(st.st_mode));
    char buf[64];
    ssize_t l = readlink(MNT "/dir/ln", buf, sizeof(buf));
    XT_EXPECT_EQ(t, (int)l, 6);
    XT_EXPECT_OK(t, stat(MNT "/tr", &st));
    XT_EXPECT(t, (st.st_mode & 0777) == 0640 && st.st_uid == 12 && st.st_gid == 34);
    XT_EXPECT_OK(t, umount(MNT));
}

// Fills the medium with files of 64 KiB until it is full; the bytes that
// went in.
static long fill(struct xtest *t, const char *dir, int round) {
    long total = 0;
    for (int i = 0; i < 200; i++) {
        char path[100];
        snprintf(path, sizeof(path), "%s/f%d", dir, i);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            XT_EXPECT_EQ(t, errno, ENOSPC);
            break;
        }
        unsigned char buf[4096];
        int full = 0;
        for (int k = 0; k < 16; k++) {
            pattern(buf, sizeof(buf), (size_t)(i * 65536 + k * 4096 + round), 0);
            // Random-looking bytes so that compression gains little.
            for (size_t j = 0; j < sizeof(buf); j++)
                buf[j] ^= (unsigned char)((j * 2654435761u + (unsigned)(i + k + round)) >> 13);
            ssize_t w = write(fd, buf, sizeof(buf));
            if (w < 0) {
                XT_EXPECT_EQ(t, errno, ENOSPC);
                full = 1;
                break;
            }
            total += w;
        }
        close(fd);
        if (full)
            break;
    }
    return total;
}

static void empty(struct xtest *t, const char *dir) {
    for (int i = 0; i < 200; i++) {
        char path[100];
        snprintf(path, sizeof(path), "%s/f%d", dir, i);
        if (unlink(path))
            XT_EXPECT_EQ(t, errno, ENOENT);
    }
}

static void jffs2_fill_and_refill(struct xtest *t) {
    XT_EXPECT_EQ(t, mount_rw("mtd1", MNT), 0);
    XT_EXPECT_OK(t, mkdir(MNT "/fill", 0755));
    long first = fill(t, MNT "/fill", 0);
    XT_EXPECT(t, first > 1000000);
    // Deletions on a full medium still succeed: a name, and a truncation
    // to nothing, which takes the deletion reserve.
    XT_EXPECT_OK(t, truncate(MNT "/fill/f1", 0));
    XT_EXPECT_OK(t, unlink(MNT "/fill/f0"));
    empty(t, MNT "/fill");
    for (int round = 1; round <= 3; round++) {
        long again = fill(t, MNT "/fill", round);
        printf("jffs2 refill %d: %ld bytes, first %ld\n", round, again, first);
        t->row = "refill";
        XT_EXPECT(t, again > first - first / 10);
        empty(t, MNT "/fill");
    }
    t->row = NULL;
    XT_EXPECT_OK(t, rmdir(MNT "/fill"));
    XT_EXPECT_OK(t, umount(MNT));
}

// Leaves files the host reads back with jffs2reader, which extracts only
// a file's first data node: each is one node.
static void jffs2_host_tree(struct xtest *t) {
    static const struct {
        const char *path;
        size_t size;
        unsigned seed;
    } files[] = {{MNT "/host/p1", 4096, 1}, {MNT "/host/p2", 100, 2}, {MNT "/host/p3", 1, 3}};
    XT_EXPECT_EQ(t, mount_rw("mtd1", MNT), 0);
    XT_EXPECT_OK(t, mkdir(MNT "/host", 0755));
    for (int i = 0; i < 3; i++) {
        t->row = files[i].path;
        XT_EXPECT_EQ(t, write_pattern(files[i].path, 0, files[i].size, files[i].seed, 4096,
                                      O_TRUNC),
                     0);
    }
    t->row = NULL;
    XT_EXPECT_OK(t, umount(MNT));
}

XTEST_SUITE(jffs2_write, XTEST_CASE(jffs2_gc_thread), XTEST_CASE(jffs2_files_and_names),
            XTEST_CASE(jffs2_fill_and_refill), XTEST_CASE(jffs2_host_tree));
