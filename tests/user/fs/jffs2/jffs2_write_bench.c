// Benchmarks of writing JFFS2 on the board's flash: 1 MiB of random bytes
// and then 1 MiB of text, each written in 4 KiB calls to a new file on an
// erased mtd1 and synced, in instructions per KiB. A page is one node.
//
// Floor 35343 a KiB of random bytes. The write system call comes once per
// 4 KiB at the null call's floor (60 / 4 = 15) and the bytes reach the page
// at the user copy's line rate, 7 per 64 bytes (1024 x 7 / 64 = 112). zlib
// tries first, at level 3 with a 15-bit window and memory level 8: its
// stream's 32768-entry hash head is cleared for each node, 64 KiB a
// 32-byte line at a time with the loop's step (2048 x 2 / 4 = 1024); each
// input byte is loaded, the rolling hash updated (shift, xor, mask), the
// chain's head loaded and the position stored in the chain and the head,
// the literal stored in the symbol buffer and its frequency raised, and the
// loop stepped (1024 x 12 = 12288); each input byte is added to both sums
// of the stream's Adler-32 check (1024 x 3 = 3072; left out before). At the
// partial flush zlib builds the literal tree in its heap over the 257
// symbols used, all byte values and the block's end: 128 sifts to build it
// and two for each of the 256 merges, each sift through 8 levels, the two
// children's counts loaded and compared, the sinking one compared and a
// child moved up (640 x 8 x 5 / 4 = 6400; left out before), the 286
// literal and 30 distance frequencies are walked to assign code lengths
// (316 x 2 / 4 = 158), and the code-length tree that prices the dynamic
// block is built (817: the 316 lengths scanned for runs at 6 and a heap
// over its 19 symbols, 55 sifts through 5 levels at 5, 3271 a node, a
// quarter). The stored block is the smaller, so no literal is coded (the
// argument priced each at 6): its 4084 bytes go to the pending buffer and
// on to the output at the copy's line rate (2 x 1024 x 7 / 64 = 224). The
// output is no smaller than the input, so rtime tries: its 256 positions
// are cleared, 512 bytes a line at a time (16 x 2 / 4 = 8), and each byte
// until its output, two bytes a byte, fills the page, half of them, is
// loaded and stored, its previous position loaded and the new one stored,
// the next byte compared with the one after that position (two loads and
// the compare), the run stored and the loop's two bounds tested (512 x 10
// = 5120). The node is then written plain: its data CRC at the table CRC's
// 18 a word (1024 x 18 / 4 = 4608) and a quarter of its 68-byte header and
// body CRCs (68 x 18 / 16 = 76); each 16-bit bus word programmed costs its
// load and its store, for the KiB and a quarter of the 68-byte header (520
// x 2 + 1 = 1041), and a node of 4164 bytes takes at least three of the
// chip's 2 KiB write-buffer cycles, each its command sequence and the
// programming switch turned on and off under its checked lock as the flash
// program benchmark counts them (3 x 180 / 4 = 135; priced at 130 a cycle
// before, the switch's checked lock counted once). Around the compressors
// and the write each node takes locks, with this build's lock checking,
// buffers and bookkeeping, a quarter of a node's (982 / 4 = 245: four
// mutexes taken and released at the page cache write's price for a pair
// with the mutex debugging, the inode's sem for the page fill and for the
// range writer, alloc_sem for the reservation and the deflate mutex, 320;
// six spin locks at the transmit floor's price of a checked pair, the
// compressor registry's three holds around the two tries and the erase
// completion lock at the reservation, the node's record and the
// collector's wake test, 180; the page zeroed by the fill that must come
// before the write, 128 lines at 2, 256; the raw inode and the compressor's
// output buffer from their slab caches and back at the kmalloc pair's
// floor, 162; the reservation's tests and reference slot 18, the reference
// linked and charged 12, the accounting check at the record 24 and the
// collector's wake test 10, as the create benchmark counts them; all left
// out before).
//
// Floor 20465 a KiB of text, which zlib packs to 315439 bytes the MiB (308
// a KiB; no other compressor tries), a KiB of it 41 literals and 144
// matches of 983 bytes in all, the matches' lengths carrying 15 fields of
// extra bits and their distances 144, and a node's one dynamic block coding
// 36.5 literal-and-length, 21.4 distance and 11 code-length symbols. The
// system call (15) and the user copy (112) as above; the hash head cleared
// (1024); each input byte loaded and the rolling hash updated (1024 x 4 =
// 4096) and added to the Adler-32 sums (1024 x 3 = 3072; left out before);
// at each of the 185 places a match is sought the chain's head loaded and
// tested (185 x 3 = 555) and each matched byte compared with the window's
// earlier copy, two loads, a compare and a branch (983 x 4 = 3932; left out
// before); each byte of output stored and the bit buffer shifted (308 x 2
// = 616); each literal tallied and coded (41 x 10 = 410) and each match's
// length and distance codes with their extra bits (144 x 20 = 2880; the
// argument priced 51 symbols at 10, a bound from the output's length); the
// code lengths assigned once a node (158); the trees built and sent, a
// quarter of a node's (1525: the three heaps, 89, 52 and 25 sifts through
// 5, 4 and 3 levels at 5, 3640, the 293.7 lengths scanned for runs at 6
// 1762, the 64.5 code-length symbols and 14 lengths sent 701, 6103 a node).
// The stored bytes' CRC (308 x 18 / 4 = 1386) and a quarter of the header
// and body CRCs (76); the node's 16-bit bus words, the stored bytes and a
// quarter of the header (325), and at least one write-buffer cycle a node
// (180 / 4 = 45; priced at 130 before). The locks, buffers and bookkeeping
// around the compressor and the write as for the random bytes, but for the
// registry's two holds around its one try (952 / 4 = 238: the four mutexes
// 320, five checked spin locks 150, the page zeroed 256, the two buffers
// 162 and the reservation's and record's steps 64; left out before).
//
// As built, zlib's own code takes nearly all of both: for the random bytes
// some 114000 a KiB of the 142023 (its per-byte loop some 60000, building
// the literal tree's heap some 40000, the match attempts, window, checksum
// and hash clearing the rest), rtime's attempt some 6600; for the text
// some 91000 of the 96239, its match search some 32700 walking the hash
// chains up to the 32 candidates level 3 allows, its per-byte loop some
// 24900, the block's coding some 11500 and its trees some 14300. The calls
// are made as the compressor's steps name them: each node's stream is set
// up on the work area allocated at start-up, whose cost beside zlib's own
// reset (which clears the hash head either way) is some 90 a KiB.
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
    mkdir("/tmp/w", 0755);
    XT_ASSERT(t, mount("mtd1", "/tmp/w", "jffs2", 0, NULL) == 0);
    sleep(3); // the collector checks the medium first
    sync();   // the erase queue runs: every block gets its clean marker before the loop
    jffs2_fill_random(buf, FILE_BYTES);
    unsigned long long ticks = write_file(t, "/tmp/w/random");
    XT_ASSERT(t, ticks);
    xtest_bench("JFFS2 write of 1 MiB of random bytes, a KiB", ticks, FILE_BYTES >> 10, 35343);
    check_file(t, "/tmp/w/random");
    jffs2_fill_text(buf, FILE_BYTES);
    ticks = write_file(t, "/tmp/w/text");
    XT_ASSERT(t, ticks);
    xtest_bench("JFFS2 write of 1 MiB of text, a KiB", ticks, FILE_BYTES >> 10, 20465);
    check_file(t, "/tmp/w/text");
    struct statfs sf;
    XT_EXPECT_OK(t, statfs("/tmp/w", &sf));
    printf("jffs2 write bench: %lu of %lu blocks free\n", (unsigned long)sf.f_bfree,
           (unsigned long)sf.f_blocks);
    XT_EXPECT_OK(t, umount("/tmp/w"));
}

XTEST_SUITE(jffs2_write_bench, XTEST_CASE(jffs2_bench_write));
