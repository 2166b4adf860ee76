// Swap on a partitioned region disk the host made (swap_media.py): a
// partition of type 82 holding a host mkswap image, found by the block
// layer, and a swap file on the ext3 volume of the second partition, mapped
// through its blocks. Activation reports what the host worked out from the
// header and the file's blocks; both areas at one priority take a job
// larger than memory in turn, give it back intact and drain on swapoff; a
// sparse swap file is refused. The saved medium is checked on the host.
#include <xtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MB (1024L * 1024)
// Larger than memory by some 40 MB but 8000-odd pages short of memory and
// swap together: pages read back in keep their slots while swap is not yet
// half used, and a job at the edge of the sum met the OOM killer when
// readahead had cached a few thousand of them.
#define JOB_SIZE (144 * MB)
#define MNT "/mnt/swapfs"
#define LAYOUT "/xtest/mm/swap-media.txt"
#define SWAP_FLAG_PREFER 0x8000

struct area {
    char path[64];
    long kb;
    int extents;
    long across;
};

struct layout {
    unsigned long long p1_start, p1_size;
    struct area areas[2]; // the partition, the swap file
};

static int layout_read(struct layout *l) {
    FILE *f = fopen(LAYOUT, "r");
    if (!f)
        return -1;
    char line[160];
    int areas = 0;
    while (fgets(line, sizeof(line), f)) {
        int n;
        unsigned long long start, size;
        struct area a;
        if (sscanf(line, "part %d %llu %llu", &n, &start, &size) == 3 && n == 1) {
            l->p1_start = start;
            l->p1_size = size;
        } else if (areas < 2 && sscanf(line, "area %63s %ld %d %ld", a.path, &a.kb, &a.extents, &a.across) == 4) {
            l->areas[areas++] = a;
        }
    }
    fclose(f);
    return areas == 2 ? 0 : -1;
}

static unsigned long long sys_number(const char *path) {
    char buf[64] = "";
    if (xtest_file_read(path, buf, sizeof(buf)) < 0)
        return ~0ull;
    return strtoull(buf, NULL, 10);
}

// /dev/NAME from the partition's "dev" file in sysfs.
static int part_node(const char *name) {
    char path[128], dev[32] = "";
    unsigned major, minor;
    snprintf(path, sizeof(path), "/sys/block/xts0/%s/dev", name);
    if (xtest_file_read(path, dev, sizeof(dev)) < 0 || sscanf(dev, "%u:%u", &major, &minor) != 2)
        return -1;
    snprintf(path, sizeof(path), "/dev/%s", name);
    unlink(path);
    return mknod(path, S_IFBLK | 0600, makedev(major, minor));
}

// The /proc/swaps line of path: its type, size and used; 0 when found.
static int swaps_line(const char *path, char *type, long *size, long *used) {
    static char text[4096];
    if (xtest_file_read("/proc/swaps", text, sizeof(text)) < 0)
        return -1;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char name[64];
        int prio;
        if (sscanf(line, "%63s %15s %ld %ld %d", name, type, size, used, &prio) == 5 && !strcmp(name, path))
            return 0;
    }
    return -1;
}

static char klog[16384];

static const char *klog_read(void) {
    int n = klogctl(3, klog, sizeof(klog) - 1);
    klog[n > 0 ? n : 0] = 0;
    return klog;
}

static uint32_t word_of(uint32_t page, uint32_t w) {
    uint32_t x = page * 0x85ebca6bu ^ w * 0xc2b2ae35u ^ 0x5bd1e995u;
    return x ^ (x >> 13);
}

// Pages of the first size bytes whose contents differ from their pattern.
static long job_check(const uint32_t *job, long size) {
    long bad = 0;
    for (long pg = 0; pg < size / 4096; pg++)
        for (uint32_t w = 0; w < 1024; w++)
            if (job[pg * 1024 + w] != word_of((uint32_t)pg, w)) {
                bad++;
                break;
            }
    return bad;
}

static void setup(struct xtest *t, struct layout *l) {
    XT_ASSERT(t, layout_read(l) == 0);
    XT_ASSERT(t, part_node("xts0p1") == 0 && part_node("xts0p2") == 0);
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    XT_ASSERT(t, mount("/dev/xts0p2", MNT, "ext3", 0, NULL) == 0);
}

// The block layer found the type-82 partition where sfdisk put it.
static void partition_found(struct xtest *t) {
    struct layout l;
    XT_ASSERT(t, layout_read(&l) == 0);
    XT_EXPECT_EQ(t, sys_number("/sys/block/xts0/xts0p1/start"), l.p1_start);
    XT_EXPECT_EQ(t, sys_number("/sys/block/xts0/xts0p1/size"), l.p1_size);
}

static void sparse_file_refused(struct xtest *t) {
    struct layout l;
    setup(t, &l);
    klogctl(5, NULL, 0);
    XT_EXPECT_ERRNO(t, syscall(SYS_swapon, MNT "/holes", 0), EINVAL);
    XT_EXPECT(t, strstr(klog_read(), "swapon: swapfile has holes") != NULL);
    XT_EXPECT_OK(t, umount(MNT));
}

static void both_areas_under_pressure(struct xtest *t) {
    struct layout l;
    setup(t, &l);
    klogctl(5, NULL, 0);
    for (int i = 0; i < 2; i++) {
        struct area *a = &l.areas[i];
        XT_ASSERT(t, syscall(SYS_swapon, a->path, SWAP_FLAG_PREFER | 1) == 0);
        char want[192];
        snprintf(want, sizeof(want), "Adding %ldk swap on %s.  Priority:1 extents:%d across:%ldk", a->kb,
                 a->path, a->extents, a->across);
        if (!strstr(klog_read(), want))
            XT_FAIL(t, "no \"%s\" in the log:\n%s", want, klog);
    }
    XT_EXPECT_ERRNO(t, syscall(SYS_swapon, l.areas[1].path, 0), EBUSY);
    // The volume will not go while its file holds an area.
    XT_EXPECT_ERRNO(t, umount(MNT), EBUSY);
    char type[16];
    long size, used[2];
    static const char *types[] = { "partition", "file" };
    for (int i = 0; i < 2; i++) {
        XT_ASSERT(t, swaps_line(l.areas[i].path, type, &size, &used[i]) == 0);
        XT_EXPECT_STREQ(t, type, types[i]);
        XT_EXPECT_EQ(t, size, l.areas[i].kb);
    }
    long total_kb = xtest_file_number("/proc/meminfo", "MemTotal:");
    XT_ASSERT(t, total_kb > 0 && JOB_SIZE / 1024 > total_kb);

    uint32_t *job = mmap(NULL, JOB_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, job != MAP_FAILED);
    for (long pg = 0; pg < JOB_SIZE / 4096; pg++)
        for (uint32_t w = 0; w < 1024; w++)
            job[pg * 1024 + w] = word_of((uint32_t)pg, w);
    XT_EXPECT_EQ(t, job_check(job, JOB_SIZE), 0L);
    // Areas of one priority take slots in turn.
    for (int i = 0; i < 2; i++) {
        XT_ASSERT(t, swaps_line(l.areas[i].path, type, &size, &used[i]) == 0);
        XT_EXPECT(t, used[i] > 0);
    }
    XT_EXPECT(t, labs(used[0] - used[1]) <= (used[0] + used[1]) / 8);
    printf("swap_media: used %ldk and %ldk\n", used[0], used[1]);
    XT_EXPECT_EQ(t, job_check(job, JOB_SIZE), 0L);
    // Half the job goes; the rest drains back from both.
    XT_EXPECT_OK(t, munmap(job + JOB_SIZE / 8, JOB_SIZE / 2));
    for (int i = 0; i < 2; i++) {
        XT_EXPECT_OK(t, syscall(SYS_swapoff, l.areas[i].path));
        XT_EXPECT_EQ(t, swaps_line(l.areas[i].path, type, &size, &used[i]), -1);
    }
    XT_EXPECT_EQ(t, job_check(job, JOB_SIZE / 2), 0L);
    munmap(job, JOB_SIZE / 2);
    XT_EXPECT_OK(t, umount(MNT));
}

XTEST_SUITE(swap_media, XTEST_CASE(partition_found), XTEST_CASE(sparse_file_refused),
            XTEST_CASE(both_areas_under_pressure));
