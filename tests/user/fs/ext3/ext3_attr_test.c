// An ext3 volume of 4 KB blocks (ext3_trees.py: grow4k.img, 3 groups of
// 1024 blocks with descriptor blocks reserved, in the first 12 MB of a
// 32 MB region disk 240:0): the inode-flag, version and reservation-window
// ioctls, the extent report, freeze and thaw, statistics, the volume grown
// online by group additions and by extending its last group, by ioctl and
// by remount, and a file past 2^31 bytes; the runner saves the disk for
// e2fsck and debugfs.
#include "ext3_agree.h"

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
#include <xumel/fsio.h>



static int get_int(const char *path, unsigned cmd, int *v) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int r = ioctl(fd, cmd, v);
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

static int set_int(const char *path, unsigned cmd, int v) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int r = ioctl(fd, cmd, &v);
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

static void inode_flags(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    const char *f = MNT "/sub/text";
    int flags = -1;
    XT_EXPECT_OK(t, get_int(f, EXT3_IOC_GETFLAGS, &flags));
    XT_EXPECT_EQ(t, flags, 0);
    // The top-of-hierarchy bit is a directory's only.
    XT_EXPECT_OK(t, set_int(f, EXT3_IOC_SETFLAGS, EXT3_IOC_FL_NODUMP | EXT3_IOC_FL_NOATIME | EXT3_IOC_FL_TOPDIR));
    XT_EXPECT_OK(t, get_int(f, EXT3_IOC_GETFLAGS, &flags));
    XT_EXPECT_EQ(t, flags, EXT3_IOC_FL_NODUMP | EXT3_IOC_FL_NOATIME);
    XT_EXPECT_OK(t, set_int(MNT "/sub", EXT3_IOC_SETFLAGS, EXT3_IOC_FL_TOPDIR));
    XT_EXPECT_OK(t, get_int(MNT "/sub", EXT3_IOC_GETFLAGS, &flags));
    XT_EXPECT_EQ(t, flags, EXT3_IOC_FL_TOPDIR);
    // Immutable: no write opens it, no link is made to it.
    XT_EXPECT_OK(t, set_int(f, EXT3_IOC_SETFLAGS, EXT3_IOC_FL_IMMUTABLE));
    XT_EXPECT_ERRNO(t, open(f, O_WRONLY), EACCES);
    XT_EXPECT_ERRNO(t, link(f, MNT "/sub/text2"), EPERM);
    XT_EXPECT_OK(t, set_int(f, EXT3_IOC_SETFLAGS, EXT3_IOC_FL_APPEND));
    XT_EXPECT_ERRNO(t, open(f, O_WRONLY | O_TRUNC), EPERM);
    XT_EXPECT_OK(t, set_int(f, EXT3_IOC_SETFLAGS, EXT3_IOC_FL_NODUMP));
    // Generation; reservation windows.
    int v = 0;
    XT_EXPECT_OK(t, set_int(f, EXT3_IOC_SETVERSION, 0x1234567));
    XT_EXPECT_OK(t, get_int(f, EXT3_IOC_GETVERSION, &v));
    XT_EXPECT_EQ(t, v, 0x1234567);
    XT_EXPECT_OK(t, get_int(f, EXT3_IOC_GETVERSION_OLD, &v));
    XT_EXPECT_EQ(t, v, 0x1234567);
    XT_EXPECT_ERRNO(t, get_int(f, EXT3_IOC_GETRSVSZ, &v), ENOTTY);
    // The low 16 bits, at most 1027.
    static const int rsv[][2] = {{66036, 500}, {70000, 1027}, {5000, 1027}, {16, 16}, {0, 0}};
    for (unsigned i = 0; i < sizeof(rsv) / sizeof(rsv[0]); i++) {
        XT_EXPECT_OK(t, set_int(f, EXT3_IOC_SETRSVSZ, rsv[i][0]));
        XT_EXPECT_OK(t, get_int(f, EXT3_IOC_GETRSVSZ, &v));
        XT_EXPECT_EQ(t, v, rsv[i][1]);
    }
    XT_EXPECT_ERRNO(t, set_int(MNT "/sub", EXT3_IOC_SETRSVSZ, 8), ENOTTY);
    XT_EXPECT_ERRNO(t, get_int(f, 0x40046699u, &v), ENOTTY);
    XT_EXPECT_ERRNO(t, get_int(f, EXT3_IOC_GETFLAGS, (int *)8), EFAULT);
    XT_EXPECT_OK(t, umount(MNT));
}

// The extents of /runs as debugfs lists them (0-2, 10-11, 12-14 around
// the indirect block).
static void extents(struct xtest *t) {
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    int fd = open(MNT "/runs", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    struct agree_map m;
    memset(&m, 0, sizeof(m));
    m.m.fm_length = ~0ull;
    m.m.fm_extent_count = 8;
    XT_EXPECT_OK(t, ioctl(fd, FS_IOC_FIEMAP, &m));
    static const uint64_t want[][3] = {{0, 1097, 3}, {10, 1100, 2}, {12, 1103, 3}};
    XT_EXPECT_EQ(t, (int)m.m.fm_mapped_extents, 3);
    for (unsigned i = 0; i < 3 && i < m.m.fm_mapped_extents; i++) {
        XT_EXPECT_EQ(t, (long long)m.e[i].fe_logical, (long long)want[i][0] * 4096);
        XT_EXPECT_EQ(t, (long long)m.e[i].fe_physical, (long long)want[i][1] * 4096);
        XT_EXPECT_EQ(t, (long long)m.e[i].fe_length, (long long)want[i][2] * 4096);
    }
    XT_EXPECT(t, m.m.fm_mapped_extents == 3 && (m.e[2].fe_flags & FIEMAP_EXTENT_LAST));
    close(fd);
    XT_EXPECT_OK(t, umount(MNT));
}

// A file past 2^31 bytes: 4 bytes written at 2^31 + 4096, through the
// double-indirect level, read back after a remount with the size kept.
static void past_2g(struct xtest *t) {
    const off_t at = ((off_t)1 << 31) + 4096;
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    int fd = open(MNT "/big", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, (int)pwrite(fd, "2gig", 4, at), 4);
    XT_EXPECT_OK(t, fsync(fd));
    XT_EXPECT_OK(t, close(fd));
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, NULL) == 0);
    struct stat st;
    XT_EXPECT(t, stat(MNT "/big", &st) == 0 && st.st_size == at + 4);
    char buf[8] = "";
    fd = open(MNT "/big", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, (int)pread(fd, buf, sizeof(buf), at), 4);
    XT_EXPECT(t, !memcmp(buf, "2gig", 4));
    XT_EXPECT_EQ(t, (int)pread(fd, buf, 4, at - 8), 4);
    XT_EXPECT(t, !memcmp(buf, "\0\0\0\0", 4));
    close(fd);
    XT_EXPECT_OK(t, umount(MNT));
}

// Freeze writes the superblock without the recovery flag and holds
// changes until thaw.
static void freeze_thaw(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    int fd = open(MNT, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_OK(t, ioctl(fd, FIFREEZE, 0));
    int dev = open(DEV, O_RDONLY);
    unsigned char sb[1024];
    XT_EXPECT_EQ(t, (int)pread(dev, sb, sizeof(sb), 1024), 1024);
    close(dev);
    // Incompatible features at 96: the recovery flag is 0x4.
    XT_EXPECT_EQ(t, sb[96] & 4, 0);
    XT_EXPECT_OK(t, ioctl(fd, FITHAW, 0));
    XT_EXPECT_OK(t, mkdir(MNT "/thawed", 0755));
    // The directory's change reaches the disk through its commit.
    XT_EXPECT_OK(t, fsync(fd));
    XT_EXPECT_OK(t, fdatasync(fd));
    close(fd);
    fd = open(MNT "/runs", O_RDONLY);
    XT_EXPECT_OK(t, fsync(fd));
    close(fd);
    struct statfs sf, mf;
    XT_EXPECT_OK(t, statfs(MNT, &sf));
    XT_EXPECT_EQ(t, (long)sf.f_type, 0xEF53L);
    XT_EXPECT_EQ(t, (long)sf.f_bsize, 4096L);
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, "minixdf") == 0);
    XT_EXPECT_OK(t, statfs(MNT, &mf));
    XT_EXPECT_EQ(t, (long)mf.f_blocks, 3072L);
    XT_EXPECT(t, sf.f_blocks < mf.f_blocks);
    XT_EXPECT_OK(t, umount(MNT));
}

static unsigned reserved_gdt(void) {
    unsigned char sb[1024];
    int dev = open(DEV, O_RDONLY);
    int n = (int)pread(dev, sb, sizeof(sb), 1024);
    close(dev);
    return n == 1024 ? (unsigned)(sb[206] | sb[207] << 8) : 0;
}

static int add_group(unsigned group, unsigned blocks, int with_super) {
    unsigned start = group * 1024, meta = with_super ? 1 + 1 + reserved_gdt() : 0;
    struct ext3_resize_group_input in = {group, start + meta, start + meta + 1, start + meta + 2, blocks, 0, 0, 0};
    int fd = open(MNT, O_RDONLY);
    int r = ioctl(fd, EXT3_IOC_GROUP_ADD, &in);
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

static long block_count(void) {
    struct statfs sf;
    if (statfs(MNT, &sf))
        return -1;
    return (long)sf.f_blocks;
}

static void grow(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, NULL) == 0);
    int fd = open(MNT, O_RDONLY);
    unsigned n = 4096;
    // The last group is full: only a new group grows the volume.
    XT_EXPECT_ERRNO(t, ioctl(fd, EXT3_IOC_GROUP_EXTEND, &n), EPERM);
    close(fd);
    // Refused: the wrong group, too many reserved blocks, overlapping
    // bitmaps, more blocks than a group has.
    struct ext3_resize_group_input bad[] = {
        {4, 3072, 3073, 3074, 1024, 0, 0, 0},
        {3, 3072 + 25, 3072 + 26, 3072 + 27, 1024, 300, 0, 0},
        {3, 3072 + 25, 3072 + 25, 3072 + 27, 1024, 0, 0, 0},
        {3, 3072 + 1, 3072 + 26, 3072 + 27, 1024, 0, 0, 0},
        {3, 3072 + 25, 3072 + 26, 3072 + 27, 2048, 0, 0, 0},
    };
    fd = open(MNT, O_RDONLY);
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
        XT_EXPECT_ERRNO(t, ioctl(fd, EXT3_IOC_GROUP_ADD, &bad[i]), EINVAL);
    close(fd);
    long before = block_count();
    // Group 3 carries a superblock copy; group 4 none and is left short.
    XT_EXPECT_OK(t, add_group(3, 1024, 1));
    XT_EXPECT_OK(t, add_group(4, 512, 0));
    // Less their bitmaps and inode tables, and group 3's superblock and
    // descriptor copies.
    XT_EXPECT_EQ(t, block_count() - before, (1024L - 10) + (512L - 8));
    XT_EXPECT_OK(t, mkdir(MNT "/grown", 0755));
    // The last group extended by ioctl, then to its end by remount.
    fd = open(MNT, O_RDONLY);
    n = 4608 + 256;
    XT_EXPECT_OK(t, ioctl(fd, EXT3_IOC_GROUP_EXTEND, &n));
    n = 4096;
    XT_EXPECT_ERRNO(t, ioctl(fd, EXT3_IOC_GROUP_EXTEND, &n), EBUSY);
    close(fd);
    XT_EXPECT_OK(t, mount(DEV, MNT, "ext3", MS_REMOUNT, "resize=6000"));
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume(MS_RDONLY, "minixdf") == 0);
    XT_EXPECT_EQ(t, block_count(), 5120L);
    XT_EXPECT_OK(t, umount(MNT));
}

// Attributes on 128-byte inodes live in blocks: two files with the same
// set share one, a third set and a change give blocks of their own.
static void attributes(struct xtest *t) {
    XT_ASSERT(t, mount_volume(0, "user_xattr") == 0);
    static const char *shared[] = {MNT "/sub/text", MNT "/runs", MNT "/sub/deeper/f00"};
    for (unsigned i = 0; i < 3; i++) {
        t->row = shared[i];
        XT_EXPECT_OK(t, setxattr(shared[i], "user.colour", "blue", 4, XATTR_CREATE));
        XT_EXPECT_OK(t, setxattr(shared[i], "trusted.level", "\001\002\003", 3, 0));
    }
    t->row = NULL;
    XT_EXPECT_OK(t, setxattr(MNT "/sub/deeper/f00", "user.colour", "green", 5, XATTR_REPLACE));
    XT_EXPECT_OK(t, setxattr(MNT "/sub", "user.empty", "", 0, 0));
    XT_EXPECT_ERRNO(t, setxattr(MNT "/runs", "user.colour", "red", 3, XATTR_CREATE), EEXIST);
    char v[16];
    XT_EXPECT_EQ(t, (int)getxattr(MNT "/runs", "user.colour", v, sizeof(v)), 4);
    XT_EXPECT(t, !memcmp(v, "blue", 4));
    XT_EXPECT_OK(t, umount(MNT));
}

// The three data modes by option; the mode stays across remounts.
static void data_modes(struct xtest *t) {
    static const char *modes[] = {"data=ordered", "data=journal", "data=writeback"};
    for (unsigned i = 0; i < 3; i++) {
        t->row = modes[i];
        XT_ASSERT(t, mount_volume(0, modes[i]) == 0);
        static char text[4096];
        XT_EXPECT(t, xtest_file_read("/proc/mounts", text, sizeof(text)) > 0 && strstr(text, modes[i]));
        XT_EXPECT_OK(t, mkdir(MNT "/mode", 0755));
        XT_EXPECT_OK(t, rename(MNT "/mode", MNT "/mode-renamed"));
        // A write into a hole changes no size: the block's charge and
        // pointer reach the record only through the write's one store,
        // which the saved image's e2fsck checks.
        char hole[64];
        snprintf(hole, sizeof(hole), MNT "/hole-%u", i);
        int fd = open(hole, O_RDWR | O_CREAT | O_TRUNC, 0644);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, pwrite(fd, "a", 1, 0), 1);
        XT_EXPECT_EQ(t, pwrite(fd, "c", 1, 5 * 4096), 1);
        XT_EXPECT_OK(t, fsync(fd));
        XT_EXPECT_EQ(t, pwrite(fd, "b", 1, 2 * 4096 + 7), 1);
        struct stat st;
        XT_EXPECT_OK(t, fstat(fd, &st));
        XT_EXPECT_EQ(t, (long)st.st_blocks, 3 * 8L);
        XT_EXPECT_EQ(t, (long)st.st_size, 5 * 4096L + 1);
        XT_EXPECT_OK(t, close(fd));
        XT_EXPECT_OK(t, mount(DEV, MNT, "ext3", MS_REMOUNT | MS_RDONLY, modes[i]));
        XT_EXPECT_OK(t, umount(MNT));
        XT_ASSERT(t, mount_volume(0, NULL) == 0);
        char kept[64];
        snprintf(kept, sizeof(kept), MNT "/mode-%u", i);
        XT_EXPECT_OK(t, rename(MNT "/mode-renamed", kept));
        XT_EXPECT_OK(t, umount(MNT));
    }
    t->row = NULL;
}

XTEST_SUITE(fs_ext3_attr, XTEST_CASE(data_modes), XTEST_CASE(inode_flags), XTEST_CASE(extents), XTEST_CASE(freeze_thaw), XTEST_CASE(grow),
            XTEST_CASE(past_2g), XTEST_CASE(attributes), XTEST_CASE(agree_volume));
