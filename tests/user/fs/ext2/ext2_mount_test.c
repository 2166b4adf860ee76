// ext2 volumes made by mke2fs -t ext2 (ext2_images.py) mounted through a
// loop device: every geometry read back whole (files through every level
// of the block map, links, nodes, listings), written and read again; ext3
// volumes mounted as ext2; the mount options; the state word on disk; and
// broken volumes refused with the line that says why.
#include <block/loop_util.h>

#include <dirent.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <stdlib.h>
#include <xumel/fsio.h>

#define DIR_IMG "/xtest/fs/ext2/"
#define MNT "/mnt/ext2"
#define SLOW_LEN 100

static const char *dev;

// The kernel log since the last call.
static const char *log_take(void) {
    static char log[32768];
    int n = klogctl(3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    klogctl(5, NULL, 0);
    return log;
}

static int bind_mount(const char *image, unsigned long flags, const char *opts) {
    char path[128];
    snprintf(path, sizeof(path), DIR_IMG "%s", image);
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    if (!dev)
        dev = loop_node(3);
    if (!dev || loop_bind(dev, path, 0, 0))
        return -2;
    log_take();
    if (mount(dev, MNT, "ext2", flags, opts)) {
        int e = errno;
        loop_unbind(dev);
        errno = e;
        return -1;
    }
    return 0;
}

static void unmount_unbind(struct xtest *t) {
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_OK(t, loop_unbind(dev));
}

static const char *mounts_line(void) {
    static char text[4096], line[256];
    line[0] = 0;
    if (xtest_file_read("/proc/mounts", text, sizeof(text)) < 0)
        return line;
    for (char *l = strtok(text, "\n"); l; l = strtok(NULL, "\n"))
        if (strstr(l, " " MNT " "))
            snprintf(line, sizeof(line), "%s", l);
    return line;
}

static int file_matches(const char *path, long off, long len, int (*byte)(long)) {
    static unsigned char buf[65536];
    int fd = open(path, O_RDONLY);
    if (fd < 0 || len > (long)sizeof(buf) || pread(fd, buf, (size_t)len, off) != len) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    close(fd);
    for (long i = 0; i < len; i++)
        if (buf[i] != (unsigned char)byte(off + i))
            return 0;
    return 1;
}

static int text_byte(long i) { return (int)((i * 7 + 3) & 0xFF); }
static int sparse_byte(long i) {
    static const long blocks[][2] = {{11, 1}, {12, 1}, {20, 64}, {268, 1}, {65804, 1}};
    long b = i / 1024;
    for (unsigned k = 0; k < sizeof(blocks) / sizeof(blocks[0]); k++)
        if (b >= blocks[k][0] && b < blocks[k][0] + blocks[k][1])
            return (int)((b & 0xFF) | 1);
    return 0;
}

// The tree every image holds, read through the mount.
static void read_tree(struct xtest *t, int filetype, int names) {
    struct stat st;
    XT_EXPECT(t, stat(MNT "/text", &st) == 0 && st.st_size == 3000 && S_ISREG(st.st_mode));
    XT_EXPECT(t, file_matches(MNT "/text", 0, 3000, text_byte));
    XT_EXPECT(t, stat(MNT "/sparse", &st) == 0 && st.st_size == 65805L * 1024);
    static const long reads[][2] = {{0, 12 * 1024}, {11 * 1024, 2048}, {19 * 1024, 66 * 1024 - 2048},
                                    {267 * 1024, 3072}, {65803L * 1024, 2048}, {30000L * 1024, 4096}};
    for (unsigned i = 0; i < sizeof(reads) / sizeof(reads[0]); i++)
        if (!file_matches(MNT "/sparse", reads[i][0], reads[i][1], sparse_byte))
            XT_FAIL(t, "sparse differs in %ld+%ld", reads[i][0], reads[i][1]);
    char buf[256];
    XT_EXPECT_EQ(t, (int)readlink(MNT "/fast", buf, sizeof(buf)), 11);
    XT_EXPECT(t, !memcmp(buf, "dir/sub/f00", 11));
    XT_EXPECT_EQ(t, (int)readlink(MNT "/slow", buf, sizeof(buf)), SLOW_LEN);
    XT_EXPECT(t, buf[0] == '/' && buf[SLOW_LEN - 1] == 's');
    XT_EXPECT(t, stat(MNT "/cdev", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(4, 5));
    XT_EXPECT(t, stat(MNT "/big", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(300, 7));
    XT_EXPECT(t, stat(MNT "/dir/sub/f39", &st) == 0 && st.st_size == 0);
    XT_EXPECT_ERRNO(t, stat(MNT "/dir/sub/f40", &st), ENOENT);
    DIR *d = opendir(MNT "/dir/sub");
    XT_ASSERT(t, d);
    int n = 0, typed = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        n++;
        typed += e->d_name[0] == 'f' && e->d_type == DT_REG;
    }
    closedir(d);
    XT_EXPECT_EQ(t, n, names + 2);
    XT_EXPECT_EQ(t, typed, filetype ? names : 0);
}

static const struct geometry {
    const char *image;
    long bsize;
    int filetype;
} geometries[] = {
    {"ro1k.img", 1024, 1}, {"ro2k.img", 2048, 0}, {"ro4k.img", 4096, 1}, {"meta1k.img", 1024, 1},
};

// Each geometry read-only, then written and read back after a remount.
static void geometries_read_write(struct xtest *t) {
    for (unsigned i = 0; i < sizeof(geometries) / sizeof(geometries[0]); i++) {
        const struct geometry *g = &geometries[i];
        t->row = g->image;
        XT_ASSERT(t, bind_mount(g->image, MS_RDONLY, NULL) == 0);
        XT_EXPECT(t, strstr(mounts_line(), " ext2 ro,") != NULL);
        struct statfs sf;
        XT_EXPECT(t, statfs(MNT, &sf) == 0 && sf.f_type == 0xEF53 && (long)sf.f_bsize == g->bsize &&
                         sf.f_namelen == 255 && (long)sf.f_files >= 256);
        read_tree(t, g->filetype, 40);
        XT_EXPECT_ERRNO(t, mkdir(MNT "/no", 0755), EROFS);
        XT_EXPECT_OK(t, mount(dev, MNT, "ext2", MS_REMOUNT, NULL));
        int fd = open(MNT "/dir/new", O_CREAT | O_WRONLY, 0644);
        XT_EXPECT(t, fd >= 0);
        static char data[20000];
        for (unsigned k = 0; k < sizeof(data); k++)
            data[k] = (char)text_byte(k);
        XT_EXPECT(t, write(fd, data, sizeof(data)) == (ssize_t)sizeof(data));
        close(fd);
        XT_EXPECT_OK(t, mkdir(MNT "/dir/made", 0700));
        XT_EXPECT_OK(t, unlink(MNT "/dir/sub/f07"));
        XT_EXPECT_OK(t, umount(MNT));
        XT_EXPECT_OK(t, mount(dev, MNT, "ext2", MS_RDONLY, NULL));
        XT_EXPECT(t, file_matches(MNT "/dir/new", 0, sizeof(data), text_byte));
        struct stat st;
        XT_EXPECT(t, stat(MNT "/dir/made", &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink == 2);
        XT_EXPECT_ERRNO(t, stat(MNT "/dir/sub/f07", &st), ENOENT);
        read_tree(t, g->filetype, 39);
        unmount_unbind(t);
    }
    t->row = NULL;
}

// The state word at byte 58 of the superblock in the image file.
static int image_state(const char *image) {
    char path[128];
    unsigned char w[2] = {0xFF, 0xFF};
    snprintf(path, sizeof(path), DIR_IMG "%s", image);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int n = (int)pread(fd, w, 2, 1024 + 58);
    close(fd);
    return n == 2 ? w[0] | w[1] << 8 : -1;
}

static void image_state_set(const char *image, int state) {
    char path[128];
    unsigned char w[2] = {(unsigned char)state, 0};
    snprintf(path, sizeof(path), DIR_IMG "%s", image);
    int fd = open(path, O_WRONLY);
    if (fd >= 0) {
        pwrite(fd, w, 2, 1024 + 58);
        close(fd);
    }
}

// Valid on disk only while not mounted writable; a volume left unclean
// is mounted with a warning.
static void mount_state(struct xtest *t) {
    XT_EXPECT_EQ(t, image_state("ro1k.img"), 1);
    XT_ASSERT(t, bind_mount("ro1k.img", 0, NULL) == 0);
    XT_EXPECT_EQ(t, image_state("ro1k.img"), 0);
    XT_EXPECT_OK(t, mount(dev, MNT, "ext2", MS_REMOUNT | MS_RDONLY, NULL));
    XT_EXPECT_EQ(t, image_state("ro1k.img"), 1);
    XT_EXPECT_OK(t, mount(dev, MNT, "ext2", MS_REMOUNT, NULL));
    XT_EXPECT_EQ(t, image_state("ro1k.img"), 0);
    unmount_unbind(t);
    XT_EXPECT_EQ(t, image_state("ro1k.img"), 1);
    image_state_set("ro1k.img", 0);
    XT_ASSERT(t, bind_mount("ro1k.img", 0, NULL) == 0);
    XT_EXPECT(t, strstr(log_take(), "EXT2-fs warning: mounting unchecked fs, running fsck is recommended") != NULL);
    unmount_unbind(t);
    // The state found at mount is what unmount puts back.
    XT_EXPECT_EQ(t, image_state("ro1k.img"), 0);
    image_state_set("ro1k.img", 1);
}

// A clean ext3 volume mounts as ext2; one waiting for its log is refused.
static void ext3_volumes(struct xtest *t) {
    XT_ASSERT(t, bind_mount("ext3.img", 0, NULL) == 0);
    XT_EXPECT(t, strstr(log_take(), "EXT2-fs warning (device loop3): ext2_fill_super: mounting ext3 filesystem as ext2") !=
                     NULL);
    XT_EXPECT(t, strstr(mounts_line(), " ext2 rw,") != NULL);
    XT_EXPECT_OK(t, mkdir(MNT "/from-ext2", 0755));
    unmount_unbind(t);
    XT_EXPECT_ERRNO(t, bind_mount("recover.img", 0, NULL), EINVAL);
    XT_EXPECT(t, strstr(log_take(), "EXT2-fs: loop3: couldn't mount because of unsupported optional features (4).") !=
                     NULL);
}

static const struct option_case {
    const char *opts;
    int err;          // 0: mounts
    const char *log;  // a line the mount logs, or NULL
    const char *shown; // in /proc/mounts, or NULL
} option_cases[] = {
    {"foo", EINVAL, NULL, NULL},
    {"acl", 0, "EXT2 (no)acl options not supported", NULL},
    {"reservation", 0, "reservations ON", NULL},
    {"noreservation", 0, "reservations OFF", ",noreservation"},
    {"errors=continue,errors=panic", 0, NULL, "rw,relatime,errors=panic"},
    {"nouid32,minixdf,grpid,oldalloc,debug", 0, "[EXT II FS 0.5b, 95/08/09, bs=1024,",
     ",minixdf,grpid,errors=continue,nouid32,debug,oldalloc"},
    {"resuid=abc", EINVAL, NULL, NULL},
    {"resuid=7,resgid=9,nocheck,check=none,noquota,bsddf,nogrpid", 0, NULL, ",resuid=7,resgid=9"},
    {"usrquota", 0, "EXT2-fs: quota operations not supported.", NULL},
};

static void options(struct xtest *t) {
    for (unsigned i = 0; i < sizeof(option_cases) / sizeof(option_cases[0]); i++) {
        const struct option_case *c = &option_cases[i];
        t->row = c->opts;
        if (c->err) {
            XT_EXPECT_ERRNO(t, bind_mount("ro1k.img", 0, c->opts), c->err);
            continue;
        }
        XT_ASSERT(t, bind_mount("ro1k.img", 0, c->opts) == 0);
        if (c->log && !strstr(log_take(), c->log))
            XT_FAIL(t, "no \"%s\" in the log", c->log);
        if (c->shown && !strstr(mounts_line(), c->shown))
            XT_FAIL(t, "no \"%s\" in \"%s\"", c->shown, mounts_line());
        unmount_unbind(t);
    }
    t->row = NULL;
    // The primary superblock of backup1k.img is wiped: only its copy in
    // block 8193 mounts.
    XT_EXPECT_ERRNO(t, bind_mount("backup1k.img", MS_RDONLY, NULL), EINVAL);
    XT_EXPECT(t, strstr(log_take(), "VFS: Can't find an ext2 filesystem on dev loop3.") != NULL);
    XT_EXPECT_ERRNO(t, bind_mount("backup1k.img", MS_RDONLY, "sb=8193x"), EINVAL);
    XT_EXPECT(t, strstr(log_take(), "EXT2-fs: Invalid sb option: sb=8193x") != NULL);
    XT_ASSERT(t, bind_mount("backup1k.img", MS_RDONLY, "sb=8193") == 0);
    XT_EXPECT(t, strstr(mounts_line(), ",sb=8193") != NULL);
    XT_EXPECT(t, file_matches(MNT "/text", 0, 3000, text_byte));
    unmount_unbind(t);
}

static void bad_images(struct xtest *t) {
    static char list[4096];
    XT_ASSERT(t, xtest_file_read(DIR_IMG "bad-images.txt", list, sizeof(list)) > 0);
    for (char *line = strtok(list, "\n"); line; line = strtok(NULL, "\n")) {
        char name[64], err[16];
        int at = 0;
        if (sscanf(line, "%63s %15s %n", name, err, &at) != 2 || !at)
            continue;
        t->row = name;
        if (bind_mount(name, 0, NULL) == 0) {
            XT_FAIL(t, "mounted");
            unmount_unbind(t);
        } else {
            XT_EXPECT_EQ(t, errno, EINVAL);
        }
        const char *log = log_take();
        if (!strstr(log, line + at))
            XT_FAIL(t, "no \"%s\" in the log:\n%s", line + at, log);
    }
    t->row = NULL;
}

// Damage met while mounted is reported under the volume's error policy;
// the operation fails and the volume stays mounted.
static void runtime_errors(struct xtest *t) {
    static char list[4096];
    XT_ASSERT(t, xtest_file_read(DIR_IMG "runtime-images.txt", list, sizeof(list)) > 0);
    for (char *line = strtok(list, "\n"); line; line = strtok(NULL, "\n")) {
        char name[64], opts[64], op[16], path[64], err[8], full[128];
        int at = 0;
        if (sscanf(line, "%63s %63s %15s %63s %7s %n", name, opts, op, path, err, &at) != 5 || !at)
            continue;
        t->row = name;
        if (bind_mount(name, 0, opts)) {
            XT_FAIL(t, "mount: %s", strerror(errno));
            continue;
        }
        // PATH@OFFSET reads from OFFSET.
        long off = 0;
        char *at_off = strchr(path, '@');
        if (at_off) {
            *at_off = 0;
            off = atol(at_off + 1);
        }
        snprintf(full, sizeof(full), MNT "%s", path);
        int rc = 0;
        errno = 0;
        if (!strcmp(op, "readdir")) {
            DIR *d = opendir(full);
            if (!d || (readdir(d), errno))
                rc = -1;
            if (d)
                closedir(d);
        } else if (!strcmp(op, "read")) {
            static char buf[16384];
            int fd = open(full, O_RDONLY);
            rc = fd < 0 || pread(fd, buf, sizeof(buf), off) < 0 ? -1 : 0;
            if (fd >= 0)
                close(fd);
        } else {
            rc = unlink(full);
        }
        if (!strcmp(err, "OK"))
            XT_EXPECT_EQ(t, rc, 0);
        else
            XT_EXPECT(t, rc < 0 && errno == EIO);
        const char *log = log_take();
        if (!strstr(log, line + at))
            XT_FAIL(t, "no \"%s\" in the log:\n%s", line + at, log);
        if (strstr(opts, "remount-ro"))
            XT_EXPECT_ERRNO(t, mkdir(MNT "/new", 0755), EROFS);
        else
            XT_EXPECT_OK(t, mkdir(MNT "/new", 0755));
        unmount_unbind(t);
    }
    t->row = NULL;
}

// A run claimed past the volume's last block (four blocks free below the
// count, the bitmap's bits past it left free): the write fails with
// ENOSPC, the report is made, and the file is charged only the blocks it
// holds, whether the run came from the file's window (a direct write's
// four blocks from the window's next) or from the search (a new file's
// first block, every bit below the count taken: the first failure's
// claimed bits stay set, as the allocator leaves a failed claim's).
static void past_count(struct xtest *t) {
    XT_ASSERT(t, bind_mount("pastend.img", 0, "errors=continue") == 0);
    static char buf[4096] __attribute__((aligned(4096)));
    memset(buf, 0x5a, sizeof(buf));
    struct stat st;
    int fd = open(MNT "/f", O_CREAT | O_WRONLY, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, pwrite(fd, buf, 1024, 0), 1024);
    XT_EXPECT(t, fsync(fd) == 0 && fstat(fd, &st) == 0 && st.st_blocks == 2);
    // The first descriptor kept open keeps the file's window.
    int dfd = open(MNT "/f", O_WRONLY | O_DIRECT);
    XT_ASSERT(t, dfd >= 0);
    errno = 0;
    XT_EXPECT(t, pwrite(dfd, buf, 4096, 1024) < 0 && errno == ENOSPC);
    XT_EXPECT(t, fstat(dfd, &st) == 0 && st.st_blocks == 2 && st.st_size == 1024);
    XT_EXPECT_OK(t, close(dfd));
    XT_EXPECT_OK(t, close(fd));
    fd = open(MNT "/g", O_CREAT | O_WRONLY, 0644);
    XT_ASSERT(t, fd >= 0);
    errno = 0;
    XT_EXPECT(t, pwrite(fd, buf, 1024, 0) < 0 && errno == ENOSPC);
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_blocks == 0 && st.st_size == 0);
    XT_EXPECT_OK(t, close(fd));
    XT_EXPECT(t, strstr(log_take(), ">= blocks count(") != NULL);
    unmount_unbind(t);
}

// A volume of 4 KiB blocks filled by a file written a whole page at a
// time: the page the volume has no block for fails with ENOSPC and is not
// kept, the file holds every page written before it, charged its data
// blocks and the indirect block, and its removal gives back every block.
static void fill_4k(struct xtest *t) {
    XT_ASSERT(t, bind_mount("ro4k.img", 0, NULL) == 0);
    struct statfs before, after;
    XT_ASSERT(t, statfs(MNT, &before) == 0);
    static unsigned page[1024] __attribute__((aligned(4096)));
    int fd = open(MNT "/full", O_CREAT | O_WRONLY, 0644);
    XT_ASSERT(t, fd >= 0);
    long n = 0;
    ssize_t w = 0;
    errno = 0;
    for (; n < 2048; n++) {
        for (unsigned k = 0; k < 1024; k++)
            page[k] = (unsigned)n * 1024 + k;
        if ((w = write(fd, page, sizeof(page))) != (ssize_t)sizeof(page))
            break;
    }
    XT_EXPECT(t, w < 0 && errno == ENOSPC);
    // Past the direct blocks and inside the first indirect block's.
    XT_EXPECT(t, n > 12 && n < 12 + 1024);
    XT_EXPECT_OK(t, fsync(fd));
    struct stat st;
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_size == n * 4096 && st.st_blocks == (n + 1) * 8);
    XT_EXPECT_OK(t, close(fd));
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT_OK(t, mount(dev, MNT, "ext2", 0, NULL));
    fd = open(MNT "/full", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    long bad = -1;
    for (long i = 0; i < n && bad < 0; i++) {
        if (read(fd, page, sizeof(page)) != (ssize_t)sizeof(page))
            bad = i;
        for (unsigned k = 0; k < 1024 && bad < 0; k++)
            if (page[k] != (unsigned)i * 1024 + k)
                bad = i;
    }
    XT_EXPECT_EQ(t, bad, -1);
    XT_EXPECT_EQ(t, read(fd, page, sizeof(page)), 0);
    XT_EXPECT_OK(t, close(fd));
    XT_EXPECT_OK(t, unlink(MNT "/full"));
    XT_EXPECT(t, statfs(MNT, &after) == 0 && after.f_bfree == before.f_bfree);
    unmount_unbind(t);
}

static unsigned le32_at(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }

// The block the file's logical block is at, or -1.
static int file_block(int fd, int logical) {
    int block = logical;
    return ioctl(fd, FIBMAP, &block) ? -1 : block;
}

// A window over group 1's inode table, whose last block the bitmap shows
// free once the window is open (the bit cleared through the device): the
// window's next allocation finds the block, reports it and goes on from
// the group's start; the block is not handed out and the file is charged
// only the two blocks it got. /f's first block pointer is the table's last
// block, the goal of the blocks written behind it.
static void window_system_zone(struct xtest *t) {
    XT_ASSERT(t, bind_mount("tablegoal.img", 0, "errors=continue") == 0);
    int bfd = open(dev, O_RDWR);
    XT_ASSERT(t, bfd >= 0);
    unsigned char sb[1024], gd[32];
    XT_ASSERT(t, pread(bfd, sb, sizeof(sb), 1024) == (ssize_t)sizeof(sb) &&
                     pread(bfd, gd, sizeof(gd), 2 * 1024 + 32) == (ssize_t)sizeof(gd));
    const unsigned first = le32_at(sb + 20) + le32_at(sb + 32);
    const unsigned table_blocks = le32_at(sb + 40) * (sb[88] | sb[89] << 8) / 1024;
    const unsigned bitmap = le32_at(gd), last_table = le32_at(gd + 8) + table_blocks - 1;
    static char buf[1024] __attribute__((aligned(4096)));
    memset(buf, 0x3c, sizeof(buf));
    struct stat st;
    // The first descriptor kept open keeps the file's window.
    int fd = open(MNT "/f", O_WRONLY | O_DIRECT);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, file_block(fd, 0), (int)last_table);
    // The window opens at the table's last block and takes the block
    // behind it.
    XT_EXPECT_EQ(t, pwrite(fd, buf, 1024, 5 * 1024), 1024);
    XT_EXPECT_EQ(t, file_block(fd, 5), (int)last_table + 1);
    const unsigned bit = last_table - first;
    unsigned char byte = 0;
    const off_t at = (off_t)bitmap * 1024 + bit / 8;
    XT_ASSERT(t, pread(bfd, &byte, 1, at) == 1 && (byte >> (bit & 7) & 1));
    byte &= (unsigned char)~(1u << (bit & 7));
    XT_ASSERT(t, pwrite(bfd, &byte, 1, at) == 1);
    log_take();
    XT_EXPECT_EQ(t, pwrite(fd, buf, 1024, 1024), 1024);
    // A block of the group behind the two, wherever the search's new
    // window put it; the table's bit set again.
    const int got = file_block(fd, 1);
    XT_EXPECT(t, got > (int)last_table + 1 && got < (int)first + 1024);
    XT_EXPECT(t, strstr(log_take(), "Allocating block in system zone - blocks from") != NULL);
    XT_EXPECT(t, pread(bfd, &byte, 1, at) == 1 && (byte >> (bit & 7) & 1));
    XT_EXPECT(t, fstat(fd, &st) == 0 && st.st_blocks == 6);
    XT_EXPECT_OK(t, close(fd));
    XT_EXPECT_OK(t, close(bfd));
    unmount_unbind(t);
}

// A file past 2 GiB on a revision-0 volume raises it to revision 1 with
// the large-file feature.
static void rev0_large_file(struct xtest *t) {
    XT_ASSERT(t, bind_mount("rev0.img", 0, NULL) == 0);
    int fd = open(MNT "/large", O_CREAT | O_WRONLY, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT(t, pwrite(fd, "x", 1, (1LL << 31) + 5) == 1);
    XT_EXPECT_OK(t, close(fd));
    XT_EXPECT_OK(t, umount(MNT));
    XT_EXPECT(t, strstr(log_take(), "ext2_update_dynamic_rev: updating to rev 1 because of new feature flag") != NULL);
    XT_ASSERT(t, mount(dev, MNT, "ext2", MS_RDONLY, NULL) == 0);
    struct stat st;
    char c = 0;
    fd = open(MNT "/large", O_RDONLY);
    XT_EXPECT(t, fd >= 0 && fstat(fd, &st) == 0 && st.st_size == (1LL << 31) + 6);
    XT_EXPECT(t, pread(fd, &c, 1, (1LL << 31) + 5) == 1 && c == 'x');
    close(fd);
    unmount_unbind(t);
    unsigned char sb[1024];
    fd = open(DIR_IMG "rev0.img", O_RDONLY);
    XT_ASSERT(t, fd >= 0 && pread(fd, sb, sizeof(sb), 1024) == (ssize_t)sizeof(sb));
    close(fd);
    XT_EXPECT_EQ(t, sb[76], 1);                  // revision
    XT_EXPECT_EQ(t, sb[100] & 2, 2);             // large file
    XT_EXPECT_EQ(t, sb[84] | sb[85] << 8, 11);   // first inode
    XT_EXPECT_EQ(t, sb[88] | sb[89] << 8, 128);  // inode size
}

XTEST_SUITE(fs_ext2_mount, XTEST_CASE(geometries_read_write), XTEST_CASE(mount_state), XTEST_CASE(ext3_volumes),
            XTEST_CASE(options), XTEST_CASE(bad_images),
            XTEST_CASE(runtime_errors), XTEST_CASE(past_count), XTEST_CASE(fill_4k), XTEST_CASE(window_system_zone),
            XTEST_CASE(rev0_large_file));
