// ext2 benchmarks, in instructions under -icount, on an empty volume of
// 4 KiB blocks (bench4k.img, made by mke2fs) on the region disk 240:0: a
// 16 MiB file written (with its fsync) and read back from the disk in
// 64 KiB calls, per 4 KiB block; and 10,000 empty files created and
// unlinked in one directory, per file.
//
// Floor 668 for a 4 KiB block written: the copy from the user's buffer
// into the page (323, the page copy the tmpfs write floor prices), the
// region disk's copy of the page onto the disk (323, the same copy) and
// one mapping a block (22: its bit set in the block bitmap, 8; its
// pointer stored in the indirect block, 4; the buffer mapped, 10; the
// walk of the map, the goal and the descriptor's count are shared by the
// run of up to 1024 blocks one request allocates).
//
// Floor 666 for a 4 KiB block read: the region disk's copy onto the page
// (323), the copy to the user's buffer (323) and the block mapped through
// the run its indirect block holds (20: the pointer compared with the
// run's next, 10; the buffer mapped, 10).
//
// Floor 74024 for an empty file created and unlinked among 10,000: names
// "f00000" take 16-byte entries, 256 to a 4 KiB page, all of one length,
// so every entry a search passes has its name compared. While the
// directory fills, a creation's lookup scans on average the 5000 names
// made before it at 7 instructions an entry (35000: record length loaded,
// name length compared, inode tested, the name's first word loaded and
// compared 2, the step, the bound) and the search for room scans them
// again (35000: 5000 at 7); the unlink's search starts at the page of the
// last hit and passes half a page of entries on average (896: 128 at 7),
// then merges the entry into its neighbour (10). The inode bitmap's bit is
// set and cleared (16: 2 x 8), the descriptor's and the volume's counts
// changed twice (24: 4 x 6), the 128-byte record filled and stored twice
// (128: 2 x 2 x 32), with a share of its inode-table block's write-back
// (20: 323 / 16 records) and of the directory page's (2: 323 / 256 names,
// twice); the open's and the unlink's path walks (2 x 1434 = 2868: the
// floor of a cached three-component stat64, the system call and the
// name's copy in it) and the close (60, the null system call's floor).
#include <xtest.h>

#include "../seq_bench.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MNT "/mnt/ext2"
#define FILE_MB 16
#define CHUNK (64 * 1024)
#define FILES 10000

// Page-aligned, as the copies the floors price have both ends aligned.
static char chunk[CHUNK] __attribute__((aligned(4096)));

static int mount_volume(void) {
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    unlink("/dev/xtr0");
    if (mknod("/dev/xtr0", S_IFBLK | 0600, makedev(240, 0)))
        return -1;
    return mount("/dev/xtr0", MNT, "ext2", 0, NULL);
}

static void ext2_bench_sequential(struct xtest *t) {
    XT_ASSERT(t, mount_volume() == 0);
    const long blocks = FILE_MB * 256L;
    unsigned long long ticks = seq_bench_write(t, MNT "/sequential.bin", chunk, CHUNK, FILE_MB * 16L);
    xtest_bench("ext2 sequential write of 16 MiB with fsync, a 4 KiB block", ticks, blocks, 668);
    // A fresh mount reads the file from the disk.
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount_volume() == 0);
    ticks = seq_bench_read(t, MNT "/sequential.bin", chunk, CHUNK, FILE_MB * 16L);
    xtest_bench("ext2 sequential read of 16 MiB from the disk, a 4 KiB block", ticks, blocks, 666);
    XT_EXPECT_OK(t, unlink(MNT "/sequential.bin"));
    XT_EXPECT_OK(t, umount(MNT));
}

static void ext2_bench_names(struct xtest *t) {
    XT_ASSERT(t, mount_volume() == 0);
    XT_ASSERT(t, mkdir(MNT "/names", 0755) == 0);
    unsigned long long ticks = seq_bench_names(MNT "/names", FILES);
    XT_EXPECT(t, ticks != 0);
    XT_EXPECT_OK(t, rmdir(MNT "/names"));
    XT_EXPECT_OK(t, umount(MNT));
    xtest_bench("ext2 create and unlink of an empty file among 10,000", ticks, FILES, 74024);
}

XTEST_SUITE(ext2_bench, XTEST_CASE(ext2_bench_sequential), XTEST_CASE(ext2_bench_names));
