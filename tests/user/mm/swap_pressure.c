// A job larger than memory, swapping to a region disk outside it that holds
// a host mkswap image: anonymous, tmpfs and shared-memory pages filled with
// checksummed patterns go out and come back intact; a drain interrupted by
// a signal leaves the area on; swapoff drains the rest back.
#include <xtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

// Each page's expected words are computed from a region number, a page index and a word index, so
// the checks need no saved copy. The one case writes regions 1 (anonymous), 2 (file) and 3 (shared
// memory), reads them back, and frees region 1 before swapoff, because the drain needs room in
// memory. Regions 2 and 3 must still match once the area is gone.
#define MB (1024L * 1024)
#define ANON_SIZE (80 * MB)
#define FILE_SIZE (40 * MB)
#define SHM_SIZE (24 * MB)
#define DISK "/dev/xtr0"

// The multipliers are odd and the shift-xor can be undone, so the same word of two pages in a
// region differs, and a page returned in another's place shows. The words within a page are
// distinct too, so a zeroed page can't pass. Region 1, page 0, word 0 starts as 0x9e3779b9 and
// ends as 0x9e3645d7.
static uint32_t word_of(uint32_t region, uint32_t page, uint32_t w) {
    uint32_t x = region * 0x9e3779b9u ^ page * 0x85ebca6bu ^ w * 0xc2b2ae35u;
    return x ^ (x >> 15);
}

static void page_fill(uint32_t *p, uint32_t region, uint32_t page) {
    for (uint32_t w = 0; w < 1024; w++)
        p[w] = word_of(region, page, w);
}

// Pages whose contents differ from their pattern.
static long region_check(const unsigned char *base, long size, uint32_t region) {
    long bad = 0;
    for (long pg = 0; pg < size / 4096; pg++) {
        const uint32_t *p = (const uint32_t *)(base + pg * 4096);
        for (uint32_t w = 0; w < 1024; w++)
            if (p[w] != word_of(region, (uint32_t)pg, w)) {
                // One wrong word condemns the page; leaving the loop here keeps the result a count
                // of pages, not of words.
                bad++;
                break;
            }
    }
    return bad;
}

static long file_check(int fd, long size, uint32_t region) {
    static uint32_t buf[1024];
    long bad = 0;
    for (long pg = 0; pg < size / 4096; pg++) {
        // A short or failed read gives -1, which fails the callers' comparison with 0 just as a
        // count of bad pages does.
        if (pread(fd, buf, 4096, pg * 4096) != 4096)
            return -1;
        for (uint32_t w = 0; w < 1024; w++)
            if (buf[w] != word_of(region, (uint32_t)pg, w)) {
                bad++;
                break;
            }
    }
    return bad;
}

// Returns 0 with the area's figure in *used, or -1 when the list can't be read or has no line for
// path. *used may hold another area's figure after -1, so test the result first.
static int swaps_used(const char *path, long *used) {
    static char text[4096];
    if (xtest_file_read("/proc/swaps", text, sizeof(text)) < 0)
        return -1;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char name[64], type[16];
        long size;
        int prio;
        // The heading line has words where the numbers belong, so it converts fewer than five
        // fields and is passed over.
        if (sscanf(line, "%63s %15s %ld %ld %d", name, type, &size, used, &prio) == 5 &&
            !strcmp(name, path))
            return 0;
    }
    return -1;
}

// Does nothing, but must be installed: the default action of SIGALRM would kill the test instead
// of interrupting swapoff.
static void on_alarm(int sig) {}

static void larger_than_memory(struct xtest *t) {
    unlink(DISK);
    XT_ASSERT(t, mknod(DISK, S_IFBLK | 0600, makedev(240, 0)) == 0);
    XT_ASSERT(t, syscall(SYS_swapon, DISK, 0) == 0);
    long total_kb = xtest_file_number("/proc/meminfo", "MemTotal:");
    XT_ASSERT(t, total_kb > 0);
    // The premise of the test: 80 + 40 + 24 MB is 147456 kB, and with less than that in memory
    // some pages have to go out.
    XT_ASSERT(t, (ANON_SIZE + FILE_SIZE + SHM_SIZE) / 1024 > total_kb);

    unsigned char *anon = mmap(NULL, ANON_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, anon != MAP_FAILED);
    for (long pg = 0; pg < ANON_SIZE / 4096; pg++)
        page_fill((uint32_t *)(anon + pg * 4096), 1, (uint32_t)pg);

    int fd = open("/tmp/swapjob", O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    static uint32_t buf[1024];
    for (long pg = 0; pg < FILE_SIZE / 4096; pg++) {
        page_fill(buf, 2, (uint32_t)pg);
        XT_ASSERT(t, pwrite(fd, buf, 4096, pg * 4096) == 4096);
    }

    int shm = shmget(IPC_PRIVATE, SHM_SIZE, IPC_CREAT | 0600);
    XT_ASSERT(t, shm >= 0);
    unsigned char *seg = shmat(shm, NULL, 0);
    XT_ASSERT(t, seg != (void *)-1);
    // Removal waits for the last detach, so the segment stays usable through seg and goes away
    // even if a later assertion ends the test.
    shmctl(shm, IPC_RMID, NULL);
    for (long pg = 0; pg < SHM_SIZE / 4096; pg++)
        page_fill((uint32_t *)(seg + pg * 4096), 3, (uint32_t)pg);

    long used = 0;
    XT_EXPECT_EQ(t, swaps_used(DISK, &used), 0);
    XT_EXPECT(t, used > 0);
    XT_EXPECT_EQ(t, region_check(anon, ANON_SIZE, 1), 0L);
    XT_EXPECT_EQ(t, file_check(fd, FILE_SIZE, 2), 0L);
    XT_EXPECT_EQ(t, region_check(seg, SHM_SIZE, 3), 0L);
    // A second pass over region 1, after reading the other two has competed with it for memory.
    XT_EXPECT_EQ(t, region_check(anon, ANON_SIZE, 1), 0L);
    XT_EXPECT(t, xtest_file_number("/proc/vmstat", "pswpout") > 0);
    XT_EXPECT(t, xtest_file_number("/proc/vmstat", "pswpin") > 0);

    // What is left fits in memory once the anonymous part goes.
    munmap(anon, ANON_SIZE);
    XT_EXPECT_EQ(t, swaps_used(DISK, &used), 0);
    XT_EXPECT(t, used > 0);

    // A signal stops the drain; the area stays on.
    struct sigaction sa = { .sa_handler = on_alarm };
    sigaction(SIGALRM, &sa, NULL);
    // One shot after 2 ms, as the interval stays zero; the second swapoff below therefore runs
    // undisturbed.
    struct itimerval it = { .it_value = { 0, 2000 } };
    setitimer(ITIMER_REAL, &it, NULL);
    errno = 0;
    long r = syscall(SYS_swapoff, DISK);
    if (r == -1) {
        XT_EXPECT_EQ(t, errno, EINTR);
        XT_EXPECT_EQ(t, swaps_used(DISK, &used), 0);
        // Some pages may be back in memory and others still on the disk; both kinds must read
        // correctly.
        XT_EXPECT_EQ(t, region_check(seg, SHM_SIZE, 3), 0L);
        XT_EXPECT_EQ(t, syscall(SYS_swapoff, DISK), 0L);
    } else {
        XT_FAIL(t, "the drain ended before the signal came");
    }
    // -1 is the wanted answer here: the area's line has left the list.
    XT_EXPECT_EQ(t, swaps_used(DISK, &used), -1);
    XT_EXPECT_EQ(t, file_check(fd, FILE_SIZE, 2), 0L);
    XT_EXPECT_EQ(t, region_check(seg, SHM_SIZE, 3), 0L);
    shmdt(seg);
    close(fd);
    unlink("/tmp/swapjob");
}

XTEST_SUITE(swap_pressure, XTEST_CASE(larger_than_memory));
