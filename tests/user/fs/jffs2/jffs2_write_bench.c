// Benchmarks of writing JFFS2 on the board's flash: 1 MiB of random bytes
// and then 1 MiB of text, each written in 4 KiB calls to a new file on an
// erased mtd1 and synced, in instructions per KiB. A page is one node.
//
// The floors are the compressors' own work on the same data, the CRC, and
// one bus write and status read per 16-bit word programmed. zlib is
// called, not rewritten: its work is what it takes packing the same pages
// with the same calls, run alone on the board by the in-kernel suite
// "jffs2_zlib_alone" before the writes (its line "jffs2_zlib_alone: random
// R text T" in the log); each floor below is added to it.
//
// Floor 10054 a KiB of random bytes beyond zlib's own try. The output is no
// smaller than the input, so rtime tries: its 256 positions are cleared, 512
// bytes a line at a time (16 x 2 / 4 = 8), and each byte until its output, two
// bytes a byte, fills the page, half of them, is stored, its table index made,
// its previous position loaded and the new one, its index stepped, stored, the
// next byte loaded, which is the next byte's literal, and compared with the
// one after that position, loaded, the compare branched on, the run stored and
// the loop's one count tested (512 x 11 = 5632; the argument loaded each byte
// twice, as the literal and as the next byte, left out the index, the step and
// the branch, and tested two bounds where one count serves, 5120). The node
// is then written plain: its data CRC at the table CRC's 13 a word (1024 x 13
// / 4 = 3328) and a
// quarter of its header and body CRCs, the body's 60 bytes beginning with the
// 8-byte header, whose CRC it goes on from, and the header's the constant of
// its magic and type xored with its length word's (56 x 13 / 16 = 45; the
// argument counted 68 bytes, then 60); each 16-bit bus word programmed costs its load and its
// store, for the KiB and a quarter of the 68-byte header (520 x 2 + 1 = 1041).
//
// Floor 1371 a KiB of text beyond zlib's own packing, which takes the MiB
// to 315439 bytes (308 a KiB; no other compressor tries): the stored
// bytes' CRC (308 x 13 / 4 = 1001) and a quarter of the header and body
// CRCs (45); the node's 16-bit bus words, the stored bytes and a quarter
// of the header (325).
//
// Beyond the floors the writes take the system calls, the user copy, the
// write buffer's cycles, the locks, buffers and bookkeeping around the
// compressors and the write, and the frames of the calls between them.
//
// As built, zlib alone takes some 124000 a KiB of the random bytes' 140000
// and some 91300 of the text's 95400.
#include <xtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "jffs2_text.h"

#define FILE_BYTES (1u << 20)
#define CALL 4096u

static unsigned char buf[FILE_BYTES];

// Writes the buffer to a new file and syncs it; the instructions taken,
// 0 when the file cannot be made.
static unsigned long long write_file(struct xtest *t, const char *path) {
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return 0;
    unsigned long long t0 = xtest_tb();
    unsigned done = 0;
    while (done < FILE_BYTES && write(fd, buf + done, CALL) == (ssize_t)CALL)
        done += CALL;
    XT_EXPECT_OK(t, fsync(fd));
    unsigned long long ticks = xtest_tb() - t0;
    XT_EXPECT_EQ(t, done, FILE_BYTES);
    XT_EXPECT_OK(t, close(fd));
    return ticks;
}

// Reads the file back and compares it with what was written.
static void check_file(struct xtest *t, const char *path) {
    static unsigned char back[CALL];
    int fd = open(path, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    unsigned bad = 0;
    for (unsigned at = 0; at < FILE_BYTES; at += CALL)
        if (read(fd, back, CALL) != (ssize_t)CALL || memcmp(back, buf + at, CALL))
            bad++;
    XT_EXPECT_EQ(t, bad, 0u);
    close(fd);
}

static void jffs2_bench_write(struct xtest *t) {
    unsigned long z_random = 0, z_text = 0;
    const char *said = xtest_kernel_said("jffs2_zlib_alone", "jffs2_zlib_alone: ");
    XT_ASSERT(t, said && sscanf(said, "random %lu text %lu", &z_random, &z_text) == 2);
    printf("jffs2 write bench: zlib alone %lu a KiB of random bytes, %lu of text\n", z_random, z_text);
    mkdir("/tmp/w", 0755);
    XT_ASSERT(t, mount("mtd1", "/tmp/w", "jffs2", 0, NULL) == 0);
    sleep(3); // the collector checks the medium first
    sync();   // the erase queue runs: every block gets its clean marker before the loop
    jffs2_fill_random(buf, FILE_BYTES);
    unsigned long long ticks = write_file(t, "/tmp/w/random");
    XT_ASSERT(t, ticks);
    xtest_bench("JFFS2 write of 1 MiB of random bytes, a KiB", ticks, FILE_BYTES >> 10, z_random + 10054);
    check_file(t, "/tmp/w/random");
    jffs2_fill_text(buf, FILE_BYTES);
    ticks = write_file(t, "/tmp/w/text");
    XT_ASSERT(t, ticks);
    xtest_bench("JFFS2 write of 1 MiB of text, a KiB", ticks, FILE_BYTES >> 10, z_text + 1371);
    check_file(t, "/tmp/w/text");
    struct statfs sf;
    XT_EXPECT_OK(t, statfs("/tmp/w", &sf));
    printf("jffs2 write bench: %lu of %lu blocks free\n", (unsigned long)sf.f_bfree,
           (unsigned long)sf.f_blocks);
    XT_EXPECT_OK(t, umount("/tmp/w"));
}

XTEST_SUITE(jffs2_write_bench, XTEST_CASE(jffs2_bench_write));
