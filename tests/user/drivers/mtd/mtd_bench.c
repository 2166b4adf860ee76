// Benchmarks of the board's flash through the MTD character devices:
// reading 1 MiB of mtd1 and programming 64 KiB of it, in instructions per
// KiB (a byte's share is below the counter's resolution).
#include <xtest.h>

#include <xumel/mtd/mtd-abi.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define READ_BYTES (1u << 20)
#define PROGRAM_BYTES (64u << 10)

static int open_mtd1(int flags) {
    unsigned maj, min;
    if (sscanf(xtest_file_text("/sys/class/mtd/mtd1/dev"), "%u:%u", &maj, &min) != 2)
        return -1;
    unlink("/dev/mtd1");
    if (mknod("/dev/mtd1", S_IFCHR | 0600, makedev(maj, min)))
        return -1;
    return open("/dev/mtd1", flags);
}

// Floor 627 a KiB. The character device moves the data twice: from the
// window into the kernel's bounce buffer, device memory read a 32-bit word
// at a time (2 x 256 = 512: a load and a store per word, 256 words), and
// from there to the caller at the user copy's line rate (16 x 7 = 112: one
// load- and one store-multiple per two 32-byte lines with their two line
// set-ups and the loop's three, 7 per 64 bytes). The system call, the
// bounce buffer and the chip's acquisition come once per 128 KiB or per
// call, some 3000 over the MiB (3).
static void mtd_bench_read(struct xtest *t) {
    int fd = open_mtd1(O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    char *buf = malloc(READ_BYTES);
    XT_ASSERT(t, buf);
    memset(buf, 0, READ_BYTES); // the pages exist before the clock starts
    XT_EXPECT_EQ(t, pread(fd, buf, READ_BYTES, 0), (ssize_t)READ_BYTES);
    uint64_t t0 = xtest_tb();
    ssize_t n = pread(fd, buf, READ_BYTES, 0);
    uint64_t ticks = xtest_tb() - t0;
    XT_EXPECT_EQ(t, n, (ssize_t)READ_BYTES);
    xtest_bench("mtd1 read of 1 MiB, a KiB", ticks, READ_BYTES >> 10, 627);
    free(buf);
    close(fd);
}

// Floor 1224 a KiB. Each 16-bit bus word of the buffer loads is a store to
// the chip of data loaded from the bounce buffer: PowerPC stores no upper
// halfword, so a word costs its load (or shift) and its store, 512 words a
// KiB (2 x 512 = 1024). The caller's bytes reach the bounce buffer at the
// user copy's line rate (112). Each 2 KiB write-buffer cycle is the command
// set's sequence: the slot taken and given back, the status read before
// the load, the buffer command and its wait, the count, the confirm and its
// wait and the final status, some 80, and the board's programming switch
// turned on and off, each a read-modify-write of the board-logic register
// with interrupts off under its checked spin lock, some 48 (interrupts
// saved, masked and restored 3; the held count, which reports a lock left
// held, raised and lowered with its address made 6; the lock's checks of
// magic, owner and processor before taking it and of magic, lock word,
// owner and processor before releasing it, 20; the lock word taken and
// freed and the owner and processor set and cleared, 12: the pair 41, as
// the scheduler floor prices it with the interrupt state; the register's
// address, load, change, store and barrier, 7): 176 a cycle, half of it a
// KiB (88).
static void mtd_bench_program(struct xtest *t) {
    int fd = open_mtd1(O_RDWR);
    XT_ASSERT(t, fd >= 0);
    char *buf = malloc(PROGRAM_BYTES);
    XT_ASSERT(t, buf);
    for (unsigned i = 0; i < PROGRAM_BYTES; i++)
        buf[i] = (char)(i * 7);
    struct mtd_range_rec r = { 0x100000, 2 * PROGRAM_BYTES };
    XT_EXPECT_OK(t, ioctl(fd, MTDIOC_ERASE, &r));
    XT_EXPECT_EQ(t, pwrite(fd, buf, PROGRAM_BYTES, 0x100000), (ssize_t)PROGRAM_BYTES);
    uint64_t t0 = xtest_tb();
    ssize_t n = pwrite(fd, buf, PROGRAM_BYTES, 0x110000);
    uint64_t ticks = xtest_tb() - t0;
    XT_EXPECT_EQ(t, n, (ssize_t)PROGRAM_BYTES);
    xtest_bench("mtd1 program of 64 KiB, a KiB", ticks, PROGRAM_BYTES >> 10, 1224);
    char *back = malloc(PROGRAM_BYTES);
    XT_ASSERT(t, back);
    XT_EXPECT_EQ(t, pread(fd, back, PROGRAM_BYTES, 0x110000), (ssize_t)PROGRAM_BYTES);
    XT_EXPECT(t, !memcmp(buf, back, PROGRAM_BYTES));
    free(back);
    free(buf);
    close(fd);
}

XTEST_SUITE(mtd_bench, XTEST_CASE(mtd_bench_read), XTEST_CASE(mtd_bench_program));
