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

// Floor 1259 a KiB. Each 16-bit bus word of the buffer loads is a store to
// the chip of data loaded from the bounce buffer: PowerPC stores no upper
// halfword, so a word costs its load (or shift) and its store, 512 words a
// KiB (2 x 512 = 1024). The caller's bytes reach the bounce buffer at the
// user copy's line rate (112). Each 2 KiB write-buffer cycle is the command
// set's sequence, 122 (the slot's checked lock taken and released 38; its
// acquisition, the slot tested for a shared chip 3 and its state for
// status mode 3, the status loaded between its barriers 4, sync, the load,
// twi and isync, and its ready bit tested 3; the switch's presence tested
// before each turn, 2 x 3; the state tested against status mode 2, the
// status loaded 4 and its error bits tested 2; the loading state stored 2,
// the buffer command stored between its barriers 3 and its wait, the
// status loaded 4, the ready bit tested 3 and the status state stored 2;
// the count, the gap made and tested 4, the words made 3 and stored 3; the
// loaded words' closing barrier 1; the confirm stored 3 and the writing
// state 2, and its wait, the invalidation hook tested 3, the status loaded
// 4 and tested 3 and the state stored 2; the final status loaded 4 and its
// error bits tested 2; the release, the slot tested unshared and with
// nothing suspended 6 and its waiters tested 3), where the argument said
// some 80; the write's step to the cycle, 14 (the cycle's size, the
// buffer's remainder against the bytes left 4, the offset, the count and
// the bytes left moved and the count stored 4, the slot's end tested 3 and
// the reschedule test 3), which it left out; and the board's programming
// switch turned on and off, each a read-modify-write of the board-logic
// register with interrupts off under its checked spin lock, some 52
// (interrupts saved, masked and restored 3; the held count, which reports
// a lock left held, raised and lowered with its address made 6; the lock's
// checks of magic, owner and processor before taking it and of magic,
// lock word, owner and processor before releasing it, 20; the lock word
// taken and freed and the owner and processor set and cleared, 12: the
// pair 41, as the scheduler floor prices it with the interrupt state; the
// register's address loaded from the board's pointer 2, the argument
// tested 2, the register loaded between its barriers 4 as the cycle's
// status is, the bit changed 1 and the store after its barrier 2, 11,
// where the argument said 7 and counted neither the test nor the load's
// twi and isync): 240 a cycle, half of it a KiB (120). The switch is the
// map's pointer, and its two calls a cycle are priced at their least, the
// move to CTR, the branch and the return, the pointer loaded by the
// presence test (2 x 3 / 2 = 3; left out before).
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
    xtest_bench("mtd1 program of 64 KiB, a KiB", ticks, PROGRAM_BYTES >> 10, 1259);
    char *back = malloc(PROGRAM_BYTES);
    XT_ASSERT(t, back);
    XT_EXPECT_EQ(t, pread(fd, back, PROGRAM_BYTES, 0x110000), (ssize_t)PROGRAM_BYTES);
    XT_EXPECT(t, !memcmp(buf, back, PROGRAM_BYTES));
    free(back);
    free(buf);
    close(fd);
}

XTEST_SUITE(mtd_bench, XTEST_CASE(mtd_bench_read), XTEST_CASE(mtd_bench_program));
