// Swap areas on RAM disks: headers checked and refused, either byte order,
// the rights, default and given priorities in /proc/swaps and sysinfo,
// thirty areas at most, and the swap file without a block map.
#include <xtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// Each case writes a swap header into page 0 of a RAM disk, activates the disk by a direct system
// call and compares the result, or the text of /proc/swaps, with fixed expectations. ram() makes
// the device node, header_write() fills page 0, and swaps_line() and swaps_lines() read back what
// the kernel lists. The list of active areas is global to the system, so the exact line counts and
// the priorities from -1 downwards hold only while no other area is active. A case therefore has
// to switch off what it switched on.
#define SWAP_FLAG_PREFER 0x8000

static long swapon_(const char *path, int flags) { return syscall(SYS_swapon, path, flags); }
static long swapoff_(const char *path) { return syscall(SYS_swapoff, path); }

static const char *ram(int n) {
    // One slot per disk number lets callers hold many paths at once, as thirty_areas() does with
    // 31; n must stay below 40.
    static char paths[40][24];
    char *p = paths[n];
    snprintf(p, sizeof(paths[n]), "/dev/ram%d", n);
    // A node left by an earlier call would make mknod fail with EEXIST; a missing one is no error,
    // so the result is ignored.
    unlink(p);
    if (mknod(p, S_IFBLK | 0600, makedev(1, n)))
        return NULL;
    return p;
}

// Values are kept in host order and converted only on writing. bad_count and nbad are separate so
// that a header can claim more bad pages than it lists.
struct header {
    uint32_t version, page_limit, bad_count;
    uint32_t bad[640];
    int nbad; // entries written
    int swapped; // the other byte order
    int no_signature;
};

static uint32_t order(const struct header *h, uint32_t v) {
    return h->swapped ? __builtin_bswap32(v) : v;
}

// Writes page 0 of the device.
static int header_write(const char *path, const struct header *h) {
    static unsigned char page[4096];
    // The buffer is static, so without clearing it a signature or bad-page entry from the previous
    // header would survive into this one.
    memset(page, 0, sizeof(page));
    uint32_t w[3] = { order(h, h->version), order(h, h->page_limit), order(h, h->bad_count) };
    memcpy(page + 1024, w, sizeof(w));
    // The list starts at byte 1536 and must end before the signature at 4086: 2550 bytes hold 637
    // whole entries.
    for (int i = 0; i < h->nbad && i < 637; i++) {
        uint32_t b = order(h, h->bad[i]);
        memcpy(page + 1536 + 4 * i, &b, 4);
    }
    // The signature is a byte string filling the last 10 bytes of the page, so it is the same in
    // both byte orders.
    if (!h->no_signature)
        memcpy(page + 4086, "SWAPSPACE2", 10);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    int r = pwrite(fd, page, sizeof(page), 0) == sizeof(page) ? 0 : -1;
    fsync(fd);
    close(fd);
    return r;
}

// Fields not named are zero: native order, signature present, no bad pages. Page 0 holds the
// header, so the usable size is one page less than pages.
static int mkswap_native(const char *path, uint32_t pages) {
    struct header h = { .version = 1, .page_limit = pages };
    return header_write(path, &h);
}

// The /proc/swaps line of path: size, used and priority; 0 when found.
static int swaps_line(const char *path, long *size, long *used, int *prio) {
    static char text[8192];
    if (xtest_file_read("/proc/swaps", text, sizeof(text)) < 0)
        return -1;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char name[64], type[16];
        // The title line has no number in its third column, so it converts fewer than five fields
        // and is skipped. Lines of other areas also overwrite the outputs, which therefore mean
        // something only when 0 is returned.
        if (sscanf(line, "%63s %15s %ld %ld %d", name, type, size, used, prio) == 5 &&
            !strcmp(name, path))
            return 0;
    }
    return -1;
}

// The title line is counted too: 1 means no active area, 31 means thirty.
static int swaps_lines(void) {
    static char text[8192];
    if (xtest_file_read("/proc/swaps", text, sizeof(text)) < 0)
        return -1;
    int n = 0;
    for (char *c = text; *c; c++)
        n += *c == '\n';
    return n;
}

// The rows sit on the edges of the rules: 638 bad pages is one more than fit, bad page 0 is the
// header itself, and bad page 100 is the first past a limit of 100. 0x80000001 would be negative,
// and so seem below the limit, if compared as signed. A limit of 3 with pages 1 and 2 bad leaves
// nothing usable.
static void header_refusals(struct xtest *t) {
    const char *path = ram(1);
    XT_ASSERT(t, path);
    // The device holds 32768 pages.
    static struct header rows[] = {
        { .version = 1, .page_limit = 100, .no_signature = 1 },
        { .version = 2, .page_limit = 100 },
        { .version = 1, .page_limit = 0 },
        { .version = 1, .page_limit = 40000 },
        { .version = 1, .page_limit = 100, .bad_count = 638 },
        { .version = 1, .page_limit = 100, .bad_count = 1, .bad = { 0 }, .nbad = 1 },
        { .version = 1, .page_limit = 100, .bad_count = 1, .bad = { 100 }, .nbad = 1 },
        { .version = 1, .page_limit = 100, .bad_count = 1, .bad = { 0x80000001u }, .nbad = 1 },
        { .version = 1, .page_limit = 3, .bad_count = 2, .bad = { 1, 2 }, .nbad = 2 },
        { .version = 1, .page_limit = 1 },
        { .version = 2, .page_limit = 100, .swapped = 1 },
    };
    // t->row keeps only the pointer, so the label needs storage that outlives this call.
    static char row[16];
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        snprintf(row, sizeof(row), "row %u", i);
        t->row = row;
        XT_ASSERT(t, header_write(path, &rows[i]) == 0);
        XT_EXPECT_ERRNO(t, swapon_(path, 0), EINVAL);
    }
    t->row = NULL;
    XT_EXPECT_EQ(t, swaps_lines(), 1);
}

// A header of the other byte order (as a little-endian host's mkswap
// writes it) is read with its values swapped, bad pages included.
static void header_byte_orders(struct xtest *t) {
    const char *path = ram(2);
    XT_ASSERT(t, path);
    static const struct header rows[] = {
        { .version = 1, .page_limit = 1000, .bad_count = 2, .bad = { 5, 999 }, .nbad = 2 },
        { .version = 1, .page_limit = 1000, .bad_count = 2, .bad = { 5, 999 }, .nbad = 2,
          .swapped = 1 },
    };
    for (int i = 0; i < 2; i++) {
        t->row = i ? "swapped" : "native";
        XT_ASSERT(t, header_write(path, &rows[i]) == 0);
        XT_EXPECT_OK(t, swapon_(path, 0));
        // Starting used at -1 keeps a failed lookup from passing as zero use.
        long size = 0, used = -1;
        int prio = 0;
        XT_EXPECT_EQ(t, swaps_line(path, &size, &used, &prio), 0);
        // 1000 pages less the header and two bad ones leave 997, or 3988 kB.
        XT_EXPECT_EQ(t, size, (1000L - 1 - 2) * 4);
        XT_EXPECT_EQ(t, used, 0L);
        XT_EXPECT_OK(t, swapoff_(path));
    }
    t->row = NULL;
}

// Runs in a child because a root process cannot undo setuid(). The disk already has a good header
// but is not active, so EPERM from swapoff, not EINVAL, shows that rights are checked first.
static void unprivileged(struct xtest *t) {
    XT_ASSERT(t, setuid(1000) == 0);
    XT_EXPECT_ERRNO(t, swapon_("/dev/ram3", 0), EPERM);
    XT_EXPECT_ERRNO(t, swapoff_("/dev/ram3"), EPERM);
}

static void refusals(struct xtest *t) {
    const char *path = ram(3);
    XT_ASSERT(t, path && mkswap_native(path, 64) == 0);
    xtest_in_child(t, unprivileged);
    unlink("/dev/xtnull");
    XT_ASSERT(t, mknod("/dev/xtnull", S_IFCHR | 0666, makedev(1, 3)) == 0);
    XT_EXPECT_ERRNO(t, swapon_("/dev/xtnull", 0), EINVAL);
    XT_EXPECT_ERRNO(t, swapon_("/nonexistent", 0), ENOENT);
    XT_EXPECT_ERRNO(t, swapoff_(path), EINVAL);
    XT_EXPECT_OK(t, swapon_(path, 0));
    XT_EXPECT_ERRNO(t, swapon_(path, 0), EBUSY);
    // Another node of the same device is the same area.
    unlink("/dev/ram3b");
    XT_ASSERT(t, mknod("/dev/ram3b", S_IFBLK | 0600, makedev(1, 3)) == 0);
    XT_EXPECT_ERRNO(t, swapon_("/dev/ram3b", 0), EBUSY);
    XT_EXPECT_OK(t, swapoff_("/dev/ram3b"));
    XT_EXPECT_ERRNO(t, swapoff_(path), EINVAL);
    // Without a block map a tmpfs file cannot hold an area.
    int fd = open("/tmp/swapfile", O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    XT_ASSERT(t, ftruncate(fd, 64 * 4096) == 0);
    static unsigned char page[4096];
    memset(page, 0, sizeof(page));
    // The header itself is valid, with the bad-page count left at zero, so the refusal must come
    // from the file and not from its contents.
    uint32_t w[2] = { 1, 64 };
    memcpy(page + 1024, w, sizeof(w));
    memcpy(page + 4086, "SWAPSPACE2", 10);
    XT_ASSERT(t, pwrite(fd, page, sizeof(page), 0) == sizeof(page));
    close(fd);
    XT_EXPECT_ERRNO(t, swapon_("/tmp/swapfile", 0), EINVAL);
    unlink("/tmp/swapfile");
    // A file shorter than a page is refused without leaving a page in it.
    fd = open("/tmp/short", O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    close(fd);
    // tmpfs pages count in Shmem, so a page allocated while swapon reads the file would raise it
    // by 4 kB.
    long shmem = xtest_file_number("/proc/meminfo", "Shmem:");
    XT_EXPECT_ERRNO(t, swapon_("/tmp/short", 0), EINVAL);
    XT_EXPECT_EQ(t, xtest_file_number("/proc/meminfo", "Shmem:"), shmem);
    // Nor is the hole at page 0 of a sparse one filled.
    XT_ASSERT(t, truncate("/tmp/short", 64 * 4096) == 0);
    XT_EXPECT_ERRNO(t, swapon_("/tmp/short", 0), EINVAL);
    XT_EXPECT_EQ(t, xtest_file_number("/proc/meminfo", "Shmem:"), shmem);
    unlink("/tmp/short");
}

// Default priorities run -1, -2, -3 in activation order and stay dense
// when one goes; sysinfo and /proc/swaps count every area.
static void priorities(struct xtest *t) {
    const char *p[4] = { ram(4), ram(5), ram(6), ram(7) };
    for (int i = 0; i < 4; i++)
        XT_ASSERT(t, p[i] && mkswap_native(p[i], 101) == 0);
    struct sysinfo before;
    XT_ASSERT(t, sysinfo(&before) == 0);
    for (int i = 0; i < 3; i++)
        XT_EXPECT_OK(t, swapon_(p[i], 0));
    long size, used;
    int prio;
    for (int i = 0; i < 3; i++) {
        XT_EXPECT_EQ(t, swaps_line(p[i], &size, &used, &prio), 0);
        XT_EXPECT_EQ(t, prio, -1 - i);
        XT_EXPECT_EQ(t, size, 400L);
    }
    struct sysinfo si;
    XT_ASSERT(t, sysinfo(&si) == 0);
    // sysinfo counts in units of mem_unit bytes. Each area of 101 pages gives 100 usable ones, and
    // subtracting the earlier reading leaves only these three areas.
    XT_EXPECT_EQ(t, (si.totalswap - before.totalswap) * si.mem_unit, 3UL * 100 * 4096);
    XT_EXPECT_EQ(t, (si.freeswap - before.freeswap) * si.mem_unit, 3UL * 100 * 4096);
    XT_EXPECT_OK(t, swapoff_(p[0]));
    XT_EXPECT_EQ(t, swaps_line(p[1], &size, &used, &prio), 0);
    // With the first area gone, -2 moves up to -1 and -3 to -2, so the next default activation
    // below gets -3, not -4.
    XT_EXPECT_EQ(t, prio, -1);
    XT_EXPECT_EQ(t, swaps_line(p[2], &size, &used, &prio), 0);
    XT_EXPECT_EQ(t, prio, -2);
    XT_EXPECT_OK(t, swapon_(p[3], 0));
    XT_EXPECT_EQ(t, swaps_line(p[3], &size, &used, &prio), 0);
    XT_EXPECT_EQ(t, prio, -3);
    // The flag marks the low bits as a priority, here 5.
    XT_EXPECT_OK(t, swapon_(p[0], SWAP_FLAG_PREFER | 5));
    XT_EXPECT_EQ(t, swaps_line(p[0], &size, &used, &prio), 0);
    XT_EXPECT_EQ(t, prio, 5);
    // A given priority leaves the defaults alone.
    XT_EXPECT_OK(t, swapoff_(p[0]));
    XT_EXPECT_EQ(t, swaps_line(p[3], &size, &used, &prio), 0);
    XT_EXPECT_EQ(t, prio, -3);
    for (int i = 1; i < 4; i++)
        XT_EXPECT_OK(t, swapoff_(p[i]));
    XT_EXPECT_EQ(t, swaps_lines(), 1);
    XT_ASSERT(t, sysinfo(&si) == 0);
    XT_EXPECT_EQ(t, si.totalswap, before.totalswap);
}

// Thirty areas at most: the thirty-first is refused with EPERM.
static void thirty_areas(struct xtest *t) {
    const char *p[31];
    for (int i = 0; i < 31; i++) {
        p[i] = ram(i + 1);
        XT_ASSERT(t, p[i] && mkswap_native(p[i], 17) == 0);
    }
    for (int i = 0; i < 30; i++)
        XT_EXPECT_OK(t, swapon_(p[i], 0));
    XT_EXPECT_EQ(t, swaps_lines(), 31);
    // This disk has a good header as well, so only the full table can refuse it.
    XT_EXPECT_ERRNO(t, swapon_(p[30], 0), EPERM);
    // Freeing an area in the middle shows that its place can be taken again; p[7] is then the one
    // too many, and the final loop skips it.
    XT_EXPECT_OK(t, swapoff_(p[7]));
    XT_EXPECT_OK(t, swapon_(p[30], 0));
    XT_EXPECT_ERRNO(t, swapon_(p[7], 0), EPERM);
    for (int i = 0; i < 31; i++)
        if (i != 7)
            XT_EXPECT_OK(t, swapoff_(p[i]));
    XT_EXPECT_EQ(t, swaps_lines(), 1);
}

// The memory files of /proc and the empty /sys/kernel/mm.
static void startup_files(struct xtest *t) {
    static const char *files[] = { "/proc/buddyinfo", "/proc/pagetypeinfo", "/proc/vmstat",
                                   "/proc/zoneinfo", "/proc/swaps", "/proc/oom_stats" };
    struct stat st;
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
        t->row = files[i];
        XT_EXPECT_EQ(t, stat(files[i], &st), 0);
        XT_EXPECT_EQ(t, st.st_mode & 0777, 0444u);
    }
    t->row = NULL;
    XT_ASSERT(t, stat("/sys/kernel/mm", &st) == 0 && S_ISDIR(st.st_mode));
    DIR *d = opendir("/sys/kernel/mm");
    XT_ASSERT(t, d);
    int entries = 0;
    // The sum grows by one for each name other than "." and "..", so an empty directory gives 0.
    for (struct dirent *e; (e = readdir(d));)
        entries += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
    closedir(d);
    XT_EXPECT_EQ(t, entries, 0);
}

XTEST_SUITE(swap_areas, XTEST_CASE(startup_files), XTEST_CASE(header_refusals), XTEST_CASE(header_byte_orders),
            XTEST_CASE(refusals), XTEST_CASE(priorities), XTEST_CASE(thirty_areas));
