// The mapping calls from user space: what mmap, munmap, mprotect, mremap
// and brk refuse, and what their successes leave behind (a fixed mapping
// replacing another, protections changed on part of a mapping, a mapping
// grown in place or moved with its data), what mremap keeps of a locked
// or charged mapping when the moved copy lands beside its source, and
// msync's report of unmapped pages.
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#define P 4096

static void map_refusals(struct xtest *t) {
    int ro = open("/tmp/xmap", O_CREAT | O_RDWR | O_TRUNC, 0644);
    XT_ASSERT(t, ro >= 0 && ftruncate(ro, P) == 0);
    close(ro);
    ro = open("/tmp/xmap", O_RDONLY);
    XT_ASSERT(t, ro >= 0);
    static const struct {
        const char *what;
        void *addr;
        size_t len;
        int prot, flags, fd, err;
    } rows[] = {
        { "zero length", NULL, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, EINVAL },
        { "neither shared nor private", NULL, P, PROT_READ, MAP_ANONYMOUS, -1, EINVAL },
        { "fixed and unaligned", (void *)0x20000100, P, PROT_READ,
          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, EINVAL },
        { "fixed in kernel space", (void *)0xc0000000, P, PROT_READ,
          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, ENOMEM },
        { "bad descriptor", NULL, P, PROT_READ, MAP_PRIVATE, 99, EBADF },
        { "shared writable on a read-only file", NULL, P, PROT_READ | PROT_WRITE, MAP_SHARED,
          -2, EACCES },
        { "larger than the address space", NULL, 0xc0000000u, PROT_READ,
          MAP_PRIVATE | MAP_ANONYMOUS, -1, ENOMEM },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        int fd = rows[i].fd == -2 ? ro : rows[i].fd;
        errno = 0;
        void *p = mmap(rows[i].addr, rows[i].len, rows[i].prot, rows[i].flags, fd, 0);
        XT_EXPECT(t, p == MAP_FAILED);
        XT_EXPECT_EQ(t, errno, rows[i].err);
    }
    t->row = NULL;
    XT_EXPECT_ERRNO(t, munmap((void *)0x20000100, P), EINVAL);
    // The C library rounds mprotect's range: the call itself is made here.
    XT_EXPECT_ERRNO(t, syscall(SYS_mprotect, 0x20000100, P, PROT_READ), EINVAL);
    // Nothing mapped there: mprotect says so, munmap does not mind.
    void *hole = mmap(NULL, 2 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, hole != MAP_FAILED);
    munmap(hole, 2 * P);
    XT_EXPECT_ERRNO(t, mprotect(hole, P, PROT_READ), ENOMEM);
    XT_EXPECT_OK(t, munmap(hole, P));
    XT_EXPECT(t, mremap(hole, P, 2 * P, 0) == MAP_FAILED && errno == EFAULT);
    close(ro);
    unlink("/tmp/xmap");
}

static sigjmp_buf fault_jump;
static void on_segv(int sig) { siglongjmp(fault_jump, 1); }

static int store_faults(volatile char *p) {
    if (sigsetjmp(fault_jump, 1))
        return 1;
    *p = 1;
    return 0;
}

static void map_changes(struct xtest *t) {
    signal(SIGSEGV, on_segv);
    char *a = mmap(NULL, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, a != MAP_FAILED);
    memset(a, 'a', 4 * P);
    // The middle two pages read-only: stores there fault, around them not.
    XT_EXPECT_OK(t, mprotect(a + P, 2 * P, PROT_READ));
    XT_EXPECT(t, !store_faults(a) && store_faults(a + P) && store_faults(a + 2 * P) &&
                     !store_faults(a + 3 * P));
    XT_EXPECT_EQ(t, a[P + 5], 'a');
    // A fixed mapping over the second page replaces it with zeros.
    char *b = mmap(a + P, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    XT_ASSERT(t, b == a + P);
    XT_EXPECT_EQ(t, b[7], 0);
    XT_EXPECT(t, !store_faults(b));
    // Unmapping a page leaves a hole that faults.
    XT_EXPECT_OK(t, munmap(a + 3 * P, P));
    XT_EXPECT(t, store_faults(a + 3 * P));
    // Moved elsewhere with its data, the old place empty.
    char *c = mremap(a, P, 8 * P, MREMAP_MAYMOVE);
    XT_ASSERT(t, c != MAP_FAILED);
    XT_EXPECT_EQ(t, c[100], 'a');
    XT_EXPECT(t, !store_faults(c + 7 * P));
    if (c != a)
        XT_EXPECT(t, store_faults(a));
    munmap(c, 8 * P);
    munmap(a + P, 2 * P);
    // brk grows and shrinks the heap (the C library leaves it alone);
    // a request below the heap's start changes nothing.
    unsigned long start = (unsigned long)syscall(SYS_brk, 0);
    XT_EXPECT_EQ(t, (unsigned long)syscall(SYS_brk, start + 3 * P), start + 3 * P);
    XT_EXPECT(t, !store_faults((char *)start + 3 * P - 1));
    XT_EXPECT_EQ(t, (unsigned long)syscall(SYS_brk, start), start);
    XT_EXPECT_EQ(t, (unsigned long)syscall(SYS_brk, 0x1000), start);
    signal(SIGSEGV, SIG_DFL);
}

static long locked_kb(void) { return xtest_file_number("/proc/self/status", "VmLck:"); }
static long committed_kb(void) { return xtest_file_number("/proc/meminfo", "Committed_AS:"); }

// Whether /proc/self/maps has a line for exactly [start, end).
static int maps_has(unsigned long start, unsigned long end) {
    char line[32];
    snprintf(line, sizeof(line), "%08lx-%08lx ", start, end);
    const char *text = xtest_file_text("/proc/self/maps");
    for (const char *s = text; (s = strstr(s, line)); s++)
        if (s == text || s[-1] == '\n')
            return 1;
    return 0;
}

#define LOW 0x40000000UL

// As a user under a 32 KB lock limit: the second page of a locked
// two-page mapping moved and grown right above it. The copy joins the
// source's record, the unmap of the old page splits it again, and the
// added page is locked in the piece that now holds it.
static void locked_move_beside(struct xtest *t) {
    struct rlimit lim = { 32768, 32768 };
    XT_ASSERT(t, setrlimit(RLIMIT_MEMLOCK, &lim) == 0 && setuid(65534) == 0);
    char *p = mmap((void *)LOW, 2 * P, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_LOCKED, -1, 0);
    XT_ASSERT(t, p == (char *)LOW);
    XT_EXPECT_EQ(t, locked_kb(), 8);
    char *q = mremap(p + P, P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, p + 2 * P);
    XT_ASSERT(t, q == p + 2 * P);
    XT_EXPECT(t, maps_has(LOW, LOW + P) && maps_has(LOW + 2 * P, LOW + 4 * P));
    XT_EXPECT_EQ(t, locked_kb(), 12);
    unsigned char vec[3];
    XT_EXPECT_OK(t, mincore(p, P, vec));
    XT_EXPECT_OK(t, mincore(q, 2 * P, vec + 1));
    XT_EXPECT_EQ(t, vec[0] + vec[1] + vec[2], 3); // locked pages are in
    XT_EXPECT_EQ(t, q[P + 9], 0);
    XT_EXPECT_OK(t, munmap(p, 4 * P));
    XT_EXPECT_EQ(t, locked_kb(), 0);
}

static void mremap_locked_beside(struct xtest *t) { xtest_in_child(t, locked_move_beside); }

static int overcommit_set(const char *v) {
    return xtest_file_write("/proc/sys/vm/overcommit_memory", v);
}

// Growth to big bytes that strict overcommit must refuse.
static void grow_refused(struct xtest *t, char *p, size_t len, size_t big) {
    void *r = mremap(p, len, big, MREMAP_MAYMOVE);
    XT_EXPECT(t, r == MAP_FAILED);
    if (r != MAP_FAILED)
        munmap(r, big);
}

// An old length of 0 makes a copy and unmaps nothing: the source keeps
// its charge, and under strict overcommit it still cannot grow past the
// limit, also when the copy joined the source's record.
static void zero_length_charge(struct xtest *t) {
    const size_t big = 200 << 20;
    XT_EXPECT(t, mmap(NULL, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
                     MAP_FAILED);
    long base = committed_kb();
    char *p = mmap((void *)LOW, P, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    XT_ASSERT(t, p == (char *)LOW);
    p[0] = 1;
    char *q = mremap(p, 0, P, MREMAP_MAYMOVE);
    XT_ASSERT(t, q != MAP_FAILED && q != p);
    XT_EXPECT_EQ(t, committed_kb(), base + 8);
    grow_refused(t, p, P, big);
    munmap(q, P);
    munmap(p, P);
    XT_EXPECT_EQ(t, committed_kb(), base);

    // Never written, so the copy's offset fits and it joins the source.
    p = mmap((void *)LOW, 2 * P, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    XT_ASSERT(t, p == (char *)LOW);
    q = mremap(p, 0, P, MREMAP_MAYMOVE | MREMAP_FIXED, p + 2 * P);
    XT_ASSERT(t, q == p + 2 * P);
    XT_EXPECT(t, maps_has(LOW, LOW + 3 * P));
    XT_EXPECT_EQ(t, committed_kb(), base + 12);
    grow_refused(t, p, 3 * P, big);
    munmap(p, 3 * P);
    XT_EXPECT_EQ(t, committed_kb(), base);
}

static void mremap_zero_length_charge(struct xtest *t) {
    XT_ASSERT(t, overcommit_set("2") == 0);
    zero_length_charge(t);
    XT_EXPECT_OK(t, overcommit_set("0"));
}

// msync over unmapped pages reports them wherever they lie in the range:
// inside it, at its end, or all of it (with mappings above, such as the
// stack).
static void msync_holes(struct xtest *t) {
    char *p = mmap((void *)LOW, 4 * P, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    XT_ASSERT(t, p == (char *)LOW);
    XT_ASSERT(t, munmap(p + P, P) == 0 && munmap(p + 3 * P, P) == 0);
    static const struct {
        const char *what;
        unsigned long start, pages;
        int err;
    } rows[] = {
        { "mapped", 0, 1, 0 },
        { "hole inside", 0, 3, ENOMEM },
        { "hole at the end", 2, 2, ENOMEM },
        { "all unmapped", 3, 1, ENOMEM },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        errno = 0;
        int r = msync(p + rows[i].start * P, rows[i].pages * P, MS_SYNC);
        XT_EXPECT_EQ(t, r, rows[i].err ? -1 : 0);
        XT_EXPECT_EQ(t, errno, rows[i].err);
    }
    t->row = NULL;
    munmap(p, 4 * P);
}

XTEST_SUITE(map_user, XTEST_CASE(map_refusals), XTEST_CASE(map_changes),
            XTEST_CASE(mremap_locked_beside), XTEST_CASE(mremap_zero_length_charge),
            XTEST_CASE(msync_holes));
