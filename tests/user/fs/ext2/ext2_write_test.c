// An ext2 volume made by mke2fs (ext2_images.py: rw1k.img, 1 KB blocks in
// four groups) on the region disk 240:0, changed by every name operation,
// files written through every level of the block map and cut back,
// 10,000 names in one directory, the flag, version and window ioctls and
// 16-bit owners; the runner saves the disk and e2fsck and debugfs check
// what was written.
#include <xtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xumel/ext3io.h>

#define DEV "/dev/xtr0"
#define MNT "/mnt/ext2"
#define MANY 10000

static int mount_volume(unsigned long flags, const char *opts) {
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    unlink(DEV);
    if (mknod(DEV, S_IFBLK | 0600, makedev(240, 0)))
        return -1;
    return mount(DEV, MNT, "ext2", flags, opts);
}

static int touch(const char *path) {
    int fd = open(path, O_CREAT | O_WRONLY, 0644);
    return fd < 0 ? -1 : close(fd);
}

static int write_text(const char *path, const char *text) {
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    int n = (int)write(fd, text, strlen(text));
    close(fd);
    return n == (int)strlen(text) ? 0 : -1;
}

static nlink_t links(const char *path) {
    struct stat st;
    return stat(path, &st) ? 0 : st.st_nlink;
}

static void name_operations(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_EXPECT_OK(t, mkdir(MNT "/w", 0755));
    XT_EXPECT_OK(t, write_text(MNT "/w/file", "hello ext2\n"));
    XT_EXPECT_OK(t, link(MNT "/w/file", MNT "/w/hard"));
    XT_EXPECT_EQ(t, (int)links(MNT "/w/file"), 2);
    XT_EXPECT_ERRNO(t, link(MNT "/w/file", MNT "/w/hard"), EEXIST);
    XT_EXPECT_ERRNO(t, mkdir(MNT "/w/file", 0755), EEXIST);
    // Links: 59 bytes in the inode, 60 in a block, a block's worth too long.
    char target[1100];
    memset(target, 'a', sizeof(target));
    target[0] = '/';
    target[59] = 0;
    XT_EXPECT_OK(t, symlink(target, MNT "/w/fast59"));
    target[59] = 'b';
    target[60] = 0;
    XT_EXPECT_OK(t, symlink(target, MNT "/w/slow60"));
    target[60] = 'c';
    target[1024] = 0;
    XT_EXPECT_ERRNO(t, symlink(target, MNT "/w/toolong"), ENAMETOOLONG);
    char buf[128];
    XT_EXPECT_EQ(t, (int)readlink(MNT "/w/fast59", buf, sizeof(buf)), 59);
    XT_EXPECT_EQ(t, (int)readlink(MNT "/w/slow60", buf, sizeof(buf)), 60);
    XT_EXPECT_OK(t, mknod(MNT "/w/old", S_IFCHR | 0600, makedev(4, 5)));
    XT_EXPECT_OK(t, mknod(MNT "/w/wide", S_IFBLK | 0600, makedev(8, 300)));
    XT_EXPECT_OK(t, mknod(MNT "/w/fifo", S_IFIFO | 0600, 0));
    // Directories: links, rmdir, renames over files and directories.
    XT_EXPECT_OK(t, mkdir(MNT "/w/d1", 0755));
    XT_EXPECT_OK(t, mkdir(MNT "/w/d2", 0755));
    XT_EXPECT_OK(t, mkdir(MNT "/w/d1/inner", 0755));
    XT_EXPECT_EQ(t, (int)links(MNT "/w"), 4);
    XT_EXPECT_ERRNO(t, rmdir(MNT "/w/d1"), ENOTEMPTY);
    XT_EXPECT_OK(t, mkdir(MNT "/w/empty", 0755));
    XT_EXPECT_OK(t, rename(MNT "/w/d1/inner", MNT "/w/empty"));
    XT_EXPECT_EQ(t, (int)links(MNT "/w/d1"), 2);
    XT_EXPECT_OK(t, rename(MNT "/w/empty", MNT "/w/d2/moved"));
    XT_EXPECT_EQ(t, (int)links(MNT "/w/d2"), 3);
    struct stat a, b;
    XT_EXPECT(t, stat(MNT "/w/d2/moved/..", &a) == 0 && stat(MNT "/w/d2", &b) == 0 && a.st_ino == b.st_ino);
    XT_EXPECT_OK(t, rename(MNT "/w/d2/moved", MNT "/w/d2/renamed"));
    XT_EXPECT_OK(t, write_text(MNT "/w/other", "other\n"));
    XT_EXPECT(t, stat(MNT "/w/other", &a) == 0);
    XT_EXPECT_OK(t, rename(MNT "/w/other", MNT "/w/hard"));
    XT_EXPECT(t, stat(MNT "/w/hard", &b) == 0 && a.st_ino == b.st_ino);
    XT_EXPECT_EQ(t, (int)links(MNT "/w/file"), 1);
    XT_EXPECT_ERRNO(t, rename(MNT "/w/d1", MNT "/w/d2"), ENOTEMPTY);
    XT_EXPECT_OK(t, rmdir(MNT "/w/d1"));
    XT_EXPECT_OK(t, touch(MNT "/w/gone"));
    XT_EXPECT_OK(t, unlink(MNT "/w/gone"));
    XT_EXPECT_ERRNO(t, unlink(MNT "/w/gone"), ENOENT);
    char longname[300];
    memset(longname, 'n', sizeof(longname));
    memcpy(longname, MNT "/w/", 7);
    longname[7 + 256] = 0;
    XT_EXPECT_ERRNO(t, touch(longname), ENAMETOOLONG);
    XT_EXPECT_OK(t, umount(MNT));
}

// A file with a block at each level of the map (1 KB blocks: P = 256).
static const long map_blocks[] = {0, 11, 12, 267, 268, 65803, 65804, 70000};

static void block_map(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    struct statfs before, after;
    XT_ASSERT(t, statfs(MNT, &before) == 0);
    int fd = open(MNT "/levels", O_CREAT | O_RDWR, 0644);
    XT_ASSERT(t, fd >= 0);
    char block[1024];
    for (unsigned i = 0; i < sizeof(map_blocks) / sizeof(map_blocks[0]); i++) {
        memset(block, 'A' + (int)i, sizeof(block));
        XT_EXPECT(t, pwrite(fd, block, sizeof(block), map_blocks[i] * 1024) == (ssize_t)sizeof(block));
    }
    XT_EXPECT_OK(t, fsync(fd));
    // 8 data blocks, 5 single, 2 double and 1 triple indirect.
    struct stat st;
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_blocks == 16 * 2);
    XT_ASSERT(t, statfs(MNT, &after) == 0);
    XT_EXPECT_EQ(t, (long)(before.f_bfree - after.f_bfree), 16L);
    for (unsigned i = 0; i < sizeof(map_blocks) / sizeof(map_blocks[0]); i++) {
        XT_EXPECT(t, pread(fd, block, sizeof(block), map_blocks[i] * 1024) == (ssize_t)sizeof(block));
        XT_EXPECT(t, block[0] == 'A' + (int)i && block[1023] == 'A' + (int)i);
    }
    XT_EXPECT(t, pread(fd, block, sizeof(block), 5000 * 1024) == (ssize_t)sizeof(block) && block[7] == 0);
    // Cut inside the double-indirect range: 268's blocks stay, 65803 on go.
    XT_EXPECT_OK(t, ftruncate(fd, 300 * 1024));
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_blocks == 8 * 2);
    XT_EXPECT(t, pread(fd, block, sizeof(block), 268 * 1024) == (ssize_t)sizeof(block) && block[0] == 'A' + 4);
    close(fd);
    // A sequential file of 3 MB, then one cut to 0 and rewritten.
    static char big[65536];
    fd = open(MNT "/seq", O_CREAT | O_RDWR, 0644);
    XT_ASSERT(t, fd >= 0);
    for (int i = 0; i < 48; i++) {
        memset(big, 'a' + i % 26, sizeof(big));
        XT_EXPECT(t, write(fd, big, sizeof(big)) == (ssize_t)sizeof(big));
    }
    XT_EXPECT_OK(t, close(fd));
    fd = open(MNT "/cut", O_CREAT | O_RDWR, 0644);
    XT_EXPECT(t, write(fd, big, sizeof(big)) == (ssize_t)sizeof(big));
    XT_EXPECT_OK(t, ftruncate(fd, 0));
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_blocks == 0);
    XT_EXPECT(t, pwrite(fd, "tail", 4, 0) == 4);
    close(fd);
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    fd = open(MNT "/seq", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    int bad = 0;
    for (int i = 0; i < 48; i++)
        bad += read(fd, big, sizeof(big)) != (ssize_t)sizeof(big) || big[0] != 'a' + i % 26 ||
               big[sizeof(big) - 1] != 'a' + i % 26;
    close(fd);
    XT_EXPECT_EQ(t, bad, 0);
    XT_EXPECT_OK(t, umount(MNT));
}

// Appending goes on under the indirect block the last allocation used
// only while no cut has freed it: 600 blocks written (the last under the
// double-indirect map's second block), cut back to 300, which frees that
// block, and block 600 written next. It must land under a new indirect
// block and read back after a remount.
static void append_after_cut(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    static char chunk[60 * 1024];
    int fd = open(MNT "/regrow", O_CREAT | O_RDWR | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    for (int i = 0; i < 10; i++) {
        memset(chunk, '0' + i, sizeof(chunk));
        XT_EXPECT(t, write(fd, chunk, sizeof(chunk)) == (ssize_t)sizeof(chunk));
    }
    XT_EXPECT_OK(t, ftruncate(fd, 300 * 1024));
    memset(chunk, 'z', 1024);
    XT_EXPECT(t, pwrite(fd, chunk, 1024, 600 * 1024) == 1024);
    XT_EXPECT_OK(t, fsync(fd));
    // 301 data blocks; the single-indirect block, the double-indirect
    // block and its two blocks.
    struct stat st;
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_blocks == 305 * 2);
    close(fd);
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    fd = open(MNT "/regrow", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT(t, pread(fd, chunk, 1024, 600 * 1024) == 1024 && chunk[0] == 'z' && chunk[1023] == 'z');
    XT_EXPECT(t, pread(fd, chunk, 1024, 299 * 1024) == 1024 && chunk[0] == '4' && chunk[1023] == '4');
    XT_EXPECT(t, pread(fd, chunk, 1024, 450 * 1024) == 1024 && chunk[0] == 0 && chunk[1023] == 0);
    close(fd);
    XT_EXPECT_OK(t, umount(MNT));
    // A new file's block 1, then the hole at block 0 before it: no
    // indirect block is kept, so the walk maps block 0.
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    fd = open(MNT "/hole0", O_CREAT | O_RDWR | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    memset(chunk, 'b', 1024);
    XT_EXPECT(t, pwrite(fd, chunk, 1024, 1024) == 1024);
    memset(chunk, 'a', 1024);
    XT_EXPECT(t, pwrite(fd, chunk, 1024, 0) == 1024);
    XT_EXPECT_OK(t, fsync(fd));
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_blocks == 2 * 2 && st.st_size == 2048);
    memset(chunk, 0, 2048);
    XT_EXPECT(t, pread(fd, chunk, 2048, 0) == 2048 && chunk[0] == 'a' && chunk[1023] == 'a' &&
                     chunk[1024] == 'b' && chunk[2047] == 'b');
    XT_EXPECT_OK(t, unlink(MNT "/hole0"));
    close(fd);
    XT_EXPECT_OK(t, umount(MNT));
}

// Write ends against sizes across 4 GiB: a write past it grows a short
// file, and a write at the start of the longer file leaves its size.
static void size_past_4g(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    const long long far = (1LL << 32) + 5;
    int fd = open(MNT "/past4g", O_CREAT | O_RDWR | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    struct stat st;
    char c = 0;
    XT_EXPECT(t, pwrite(fd, "0123456789", 10, 0) == 10);
    XT_EXPECT(t, pwrite(fd, "x", 1, far) == 1);
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_size == far + 1);
    static char head[100];
    memset(head, 'h', sizeof(head));
    XT_EXPECT(t, pwrite(fd, head, sizeof(head), 0) == (ssize_t)sizeof(head));
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_size == far + 1);
    XT_EXPECT(t, pread(fd, &c, 1, far) == 1 && c == 'x');
    close(fd);
    XT_EXPECT_OK(t, unlink(MNT "/past4g"));
    XT_EXPECT_OK(t, umount(MNT));
}

// Two files written in turns, runs of 1 to 9 blocks each, so that each
// file's map breaks its runs at every offset; read back after a remount,
// every block must be its own file's.
static const int run_lengths[] = {1, 2, 3, 5, 6, 7, 9, 4, 8};
#define RUN_FILE_BLOCKS 400

static void stamp(char *block, int file, int n) {
    memset(block, 0, 1024);
    snprintf(block, 16, "%d:%d", file, n);
    memcpy(block + 1008, block, 16);
}

static void broken_runs(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    int fd[2] = {open(MNT "/turn0", O_CREAT | O_RDWR | O_TRUNC, 0644),
                 open(MNT "/turn1", O_CREAT | O_RDWR | O_TRUNC, 0644)};
    XT_ASSERT(t, fd[0] >= 0 && fd[1] >= 0);
    char block[1024];
    int n[2] = {0, 0}, bad = 0;
    for (unsigned r = 0; n[0] < RUN_FILE_BLOCKS || n[1] < RUN_FILE_BLOCKS; r++)
        for (int f = 0; f < 2; f++) {
            for (int i = 0; i < run_lengths[(r + (unsigned)f) % 9] && n[f] < RUN_FILE_BLOCKS; i++, n[f]++) {
                stamp(block, f, n[f]);
                bad += write(fd[f], block, sizeof(block)) != (ssize_t)sizeof(block);
            }
            // Each run goes to the disk before the other file's.
            bad += fsync(fd[f]) != 0;
        }
    close(fd[0]);
    close(fd[1]);
    XT_EXPECT_EQ(t, bad, 0);
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    static char all[RUN_FILE_BLOCKS * 1024];
    char want[1024];
    for (int f = 0; f < 2; f++) {
        int rfd = open(f ? MNT "/turn1" : MNT "/turn0", O_RDONLY);
        XT_ASSERT(t, rfd >= 0);
        XT_EXPECT(t, read(rfd, all, sizeof(all)) == (ssize_t)sizeof(all));
        close(rfd);
        for (int b = 0; b < RUN_FILE_BLOCKS; b++) {
            stamp(want, f, b);
            bad += memcmp(all + b * 1024, want, 16) != 0 || memcmp(all + b * 1024 + 1008, want, 16) != 0;
        }
    }
    XT_EXPECT_EQ(t, bad, 0);
    XT_EXPECT_OK(t, umount(MNT));
}

static void many_names(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_EXPECT_OK(t, mkdir(MNT "/many", 0755));
    char path[64];
    int bad = 0;
    for (int i = 0; i < MANY; i++) {
        snprintf(path, sizeof(path), MNT "/many/n%05d", i);
        bad += touch(path) != 0;
    }
    XT_EXPECT_EQ(t, bad, 0);
    for (int i = 0; i < MANY; i += 2) {
        snprintf(path, sizeof(path), MNT "/many/n%05d", i);
        bad += unlink(path) != 0;
    }
    XT_EXPECT_EQ(t, bad, 0);
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    DIR *d = opendir(MNT "/many");
    XT_ASSERT(t, d);
    int n = 0, odd = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        n++;
        odd += e->d_name[0] == 'n' && (atoi(e->d_name + 1) & 1);
    }
    closedir(d);
    XT_EXPECT_EQ(t, n, MANY / 2 + 2);
    XT_EXPECT_EQ(t, odd, MANY / 2);
    struct stat st;
    XT_EXPECT(t, stat(MNT "/many/n09999", &st) == 0);
    XT_EXPECT_ERRNO(t, stat(MNT "/many/n09998", &st), ENOENT);
    XT_EXPECT_OK(t, umount(MNT));
}

// The directory search tells names apart past their first four bytes and
// below four, and passes a block's first entry whose file is gone (its
// name stays, with inode 0): 63 names of 8 bytes fill the first 1 KB
// block behind "." and "..", so the last one opens the second block.
static void search_names(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_EXPECT_OK(t, mkdir(MNT "/s", 0755));
    char path[64];
    int bad = 0;
    for (int i = 0; i < 63; i++) {
        snprintf(path, sizeof(path), MNT "/s/name%04d", i);
        bad += touch(path) != 0;
    }
    XT_EXPECT_EQ(t, bad, 0);
    static const char *const made[] = { "x", "ab", "abc", "abcd", "abcde", "abcdx", "abcdxyz" };
    ino_t ino[7];
    struct stat st;
    for (int i = 0; i < 7; i++) {
        snprintf(path, sizeof(path), MNT "/s/%s", made[i]);
        XT_EXPECT_OK(t, touch(path));
        ino[i] = stat(path, &st) ? 0 : st.st_ino;
    }
    XT_EXPECT_OK(t, unlink(MNT "/s/name0062"));
    XT_EXPECT_OK(t, unlink(MNT "/s/abcdx"));
    // A fresh mount: every lookup reads the directory.
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    for (int i = 0; i < 7; i++) {
        snprintf(path, sizeof(path), MNT "/s/%s", made[i]);
        if (i == 5) {
            XT_EXPECT_ERRNO(t, stat(path, &st), ENOENT);
            continue;
        }
        XT_EXPECT(t, stat(path, &st) == 0 && st.st_ino == ino[i]);
    }
    static const char *const absent[] = { "a", "abx", "abcdy", "abcdex", "abcdxy", "name0062", "name0063" };
    for (int i = 0; i < 7; i++) {
        snprintf(path, sizeof(path), MNT "/s/%s", absent[i]);
        XT_EXPECT_ERRNO(t, stat(path, &st), ENOENT);
    }
    XT_EXPECT(t, stat(MNT "/s/name0061", &st) == 0);
    // The name made again takes the free first entry of the second block,
    // whose 16 bytes hold it exactly: it is listed before "x" again.
    XT_EXPECT_OK(t, touch(MNT "/s/name0062"));
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    XT_EXPECT(t, stat(MNT "/s/name0062", &st) == 0);
    DIR *d = opendir(MNT "/s");
    XT_ASSERT(t, d);
    struct dirent *e;
    int before_x = 0;
    while ((e = readdir(d)) != NULL && strcmp(e->d_name, "x"))
        before_x += !strcmp(e->d_name, "name0062");
    closedir(d);
    XT_EXPECT_EQ(t, before_x, 1);
    XT_EXPECT(t, stat(MNT "/s", &st) == 0 && st.st_size == 2048);
    XT_EXPECT_OK(t, umount(MNT));
}

static int flags_of(const char *path) {
    int fd = open(path, O_RDONLY), flags = -1;
    if (fd >= 0) {
        if (ioctl(fd, EXT3_IOC_GETFLAGS, &flags))
            flags = -1;
        close(fd);
    }
    return flags;
}

static int flags_set(const char *path, int flags) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int rc = ioctl(fd, EXT3_IOC_SETFLAGS, &flags);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

// Without the immutable-flag capability: append refused, nodump allowed.
static void as_owner(struct xtest *t) {
    XT_ASSERT(t, setgid(1000) == 0 && setuid(1000) == 0);
    XT_EXPECT_ERRNO(t, flags_set(MNT "/a/mine", EXT3_IOC_FL_APPEND), EPERM);
    XT_EXPECT_OK(t, flags_set(MNT "/a/mine", EXT3_IOC_FL_NODUMP));
    XT_EXPECT_ERRNO(t, flags_set(MNT "/a/plain", EXT3_IOC_FL_NODUMP), EACCES);
}

static void attributes(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    XT_EXPECT_OK(t, mkdir(MNT "/a", 0777));
    XT_EXPECT_OK(t, write_text(MNT "/a/plain", "plain\n"));
    XT_EXPECT_OK(t, write_text(MNT "/a/mine", "mine\n"));
    XT_EXPECT_OK(t, chown(MNT "/a/mine", 1000, 1000));
    xtest_in_child(t, as_owner);
    XT_EXPECT_EQ(t, flags_of(MNT "/a/mine"), EXT3_IOC_FL_NODUMP);
    // Append-only: appends only; immutable: nothing.
    XT_EXPECT_OK(t, write_text(MNT "/a/log", "one\n"));
    XT_EXPECT_OK(t, flags_set(MNT "/a/log", EXT3_IOC_FL_APPEND));
    XT_EXPECT_ERRNO(t, open(MNT "/a/log", O_WRONLY), EPERM);
    int fd = open(MNT "/a/log", O_WRONLY | O_APPEND);
    XT_EXPECT(t, fd >= 0 && write(fd, "two\n", 4) == 4);
    close(fd);
    XT_EXPECT_ERRNO(t, truncate(MNT "/a/log", 0), EPERM);
    XT_EXPECT_ERRNO(t, unlink(MNT "/a/log"), EPERM);
    XT_EXPECT_OK(t, write_text(MNT "/a/frozen", "frozen\n"));
    XT_EXPECT_OK(t, flags_set(MNT "/a/frozen", EXT3_IOC_FL_IMMUTABLE));
    XT_EXPECT_ERRNO(t, unlink(MNT "/a/frozen"), EPERM);
    XT_EXPECT_ERRNO(t, truncate(MNT "/a/frozen", 0), EACCES);
    // A directory keeps dirsync and topdir; a file loses them.
    XT_EXPECT_OK(t, flags_set(MNT "/a", EXT3_IOC_FL_DIRSYNC | EXT3_IOC_FL_TOPDIR));
    XT_EXPECT_EQ(t, flags_of(MNT "/a"), EXT3_IOC_FL_DIRSYNC | EXT3_IOC_FL_TOPDIR);
    XT_EXPECT_OK(t, flags_set(MNT "/a/plain", EXT3_IOC_FL_DIRSYNC | EXT3_IOC_FL_NOATIME));
    XT_EXPECT_EQ(t, flags_of(MNT "/a/plain"), EXT3_IOC_FL_NOATIME);
    // New entries inherit the directory's flags by kind (topdir stays).
    XT_EXPECT_OK(t, mkdir(MNT "/a/sub", 0755));
    XT_EXPECT_EQ(t, flags_of(MNT "/a/sub"), EXT3_IOC_FL_DIRSYNC);
    XT_EXPECT_OK(t, write_text(MNT "/a/sub/f", "f\n"));
    XT_EXPECT_EQ(t, flags_of(MNT "/a/sub/f"), 0);
    // Version and window size.
    fd = open(MNT "/a/plain", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    unsigned version = 0x1234567;
    XT_EXPECT_OK(t, ioctl(fd, EXT3_IOC_SETVERSION_OLD, &version));
    version = 0;
    XT_EXPECT(t, ioctl(fd, EXT3_IOC_GETVERSION_OLD, &version) == 0 && version == 0x1234567);
    int size = 5000;
    XT_EXPECT_OK(t, ioctl(fd, EXT3_IOC_SETRSVSZ, &size));
    XT_EXPECT(t, ioctl(fd, EXT3_IOC_GETRSVSZ, &size) == 0 && size == 1027);
    XT_EXPECT_ERRNO(t, ioctl(fd, 0x40046699, &size), ENOTTY);
    close(fd);
    XT_EXPECT_OK(t, umount(MNT));
    // Without windows both window ioctls are refused; 16-bit owners.
    XT_ASSERT(t, mount_volume(0, "noreservation,nouid32") == 0);
    fd = open(MNT "/a/plain", O_RDWR);
    XT_EXPECT_ERRNO(t, ioctl(fd, EXT3_IOC_GETRSVSZ, &size), ENOTTY);
    XT_EXPECT_ERRNO(t, ioctl(fd, EXT3_IOC_SETRSVSZ, &size), ENOTTY);
    close(fd);
    XT_EXPECT_OK(t, write_text(MNT "/a/wide", "wide\n"));
    XT_EXPECT_OK(t, chown(MNT "/a/wide", 70000, 70001));
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    struct stat st;
    XT_EXPECT(t, stat(MNT "/a/wide", &st) == 0 && st.st_uid == 65534 && st.st_gid == 65534);
    XT_EXPECT(t, stat(MNT "/a/mine", &st) == 0 && st.st_uid == 1000);
    XT_EXPECT_OK(t, umount(MNT));
}

XTEST_SUITE(fs_ext2_write, XTEST_CASE(name_operations), XTEST_CASE(block_map), XTEST_CASE(append_after_cut), XTEST_CASE(size_past_4g),
            XTEST_CASE(broken_runs),
            XTEST_CASE(many_names),
            XTEST_CASE(search_names),
            XTEST_CASE(attributes));
