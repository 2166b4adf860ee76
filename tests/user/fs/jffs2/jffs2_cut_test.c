// Power cuts while writing a JFFS2 partition. With "jffs2cut=write" the
// program writes and syncs file after file, overwriting one file each time,
// and prints "jffs2 cut line N" before step N; the runner kills the board
// at the line its table names. With "jffs2cut=check:N" the next boot finds
// every step before N complete, every page of a later write either the
// old or a new version, and the rest of the tree unchanged. The "gc"
// modes do the same while the writer collects (below).
#include "jffs2_tree.h"

#define MNT "/tmp/w"
#define MANIFEST "/xtest/jffs2.manifest"
#define STEPS 40
#define FILE_SIZE 9000
#define BASE_SIZE 65536

static void pattern(unsigned char *b, size_t n, size_t from, unsigned seed) {
    for (size_t k = 0; k < n; k++) {
        size_t i = from + k;
        b[k] = (unsigned char)(i + (i >> 8) * 13 + seed);
    }
}

static int write_file(const char *path, size_t size, unsigned seed, int sync_it) {
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return errno;
    unsigned char buf[4096];
    for (size_t done = 0; done < size;) {
        size_t len = size - done < sizeof(buf) ? size - done : sizeof(buf);
        pattern(buf, len, done, seed);
        if (pwrite(fd, buf, len, (off_t)done) != (ssize_t)len) {
            close(fd);
            return errno ? errno : EIO;
        }
        done += len;
    }
    int err = sync_it && fsync(fd) ? errno : 0;
    close(fd);
    return err;
}

static const char *mode(void) {
    static char line[512];
    int fd = open("/proc/cmdline", O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, line, sizeof(line) - 1);
    if (fd >= 0)
        close(fd);
    line[n > 0 ? n : 0] = 0;
    char *p = strstr(line, "jffs2cut=");
    return p ? p + 9 : "";
}

static void jffs2_cut_write(struct xtest *t) {
    mkdir(MNT, 0755);
    XT_ASSERT(t, mount("mtd1", MNT, "jffs2", 0, NULL) == 0);
    XT_EXPECT_EQ(t, write_file(MNT "/base", BASE_SIZE, 0, 1), 0);
    sync();
    for (int i = 0; i < STEPS; i++) {
        printf("jffs2 cut line %d\n", i);
        fflush(stdout);
        char path[64];
        snprintf(path, sizeof(path), MNT "/w%d", i);
        XT_EXPECT_EQ(t, write_file(path, FILE_SIZE, (unsigned)i + 1, 1), 0);
        XT_EXPECT_EQ(t, write_file(MNT "/base", BASE_SIZE, (unsigned)i + 1, 0), 0);
        sync();
    }
    XT_EXPECT_OK(t, umount(MNT));
}

// Whether each page of the file is the pattern of one seed in [lo, hi].
static int pages_whole(const unsigned char *d, size_t n, unsigned lo, unsigned hi) {
    unsigned char want[4096];
    for (size_t at = 0; at < n; at += 4096) {
        size_t len = n - at < 4096 ? n - at : 4096;
        int ok = 0;
        for (unsigned s = lo; s <= hi && !ok; s++) {
            pattern(want, len, at, s);
            ok = !memcmp(d + at, want, len);
        }
        if (!ok)
            return 0;
    }
    return 1;
}

// Whether each page of the file holds, for one seed s in [lo, hi], the
// pattern of s + 1 up to some point and of s from there on: an overwrite
// of a page is one node, or two where the block had less room, written in
// order, and a node is there whole or not at all.
static int pages_whole_or_split(const unsigned char *d, size_t n, unsigned lo, unsigned hi) {
    unsigned char older[4096], newer[4096];
    for (size_t at = 0; at < n; at += 4096) {
        size_t len = n - at < 4096 ? n - at : 4096;
        int ok = 0;
        for (unsigned s = lo; s <= hi && !ok; s++) {
            pattern(older, len, at, s);
            pattern(newer, len, at, s + 1);
            size_t k = 0;
            while (k < len && d[at + k] == newer[k])
                k++;
            ok = !memcmp(d + at + k, older + k, len - k);
        }
        if (!ok)
            return 0;
    }
    return 1;
}

static void jffs2_cut_check(struct xtest *t) {
    int cut = atoi(mode() + 6);
    mkdir(MNT, 0755);
    XT_ASSERT(t, mount("mtd1", MNT, "jffs2", MS_RDONLY, NULL) == 0);
    int extra = 1;
    for (int i = 0; i < STEPS; i++) {
        char path[64];
        snprintf(path, sizeof(path), MNT "/w%d", i);
        size_t n;
        int err;
        unsigned char *d = slurp(path, &n, &err);
        t->row = path;
        if (i < cut) {
            // Synced before the cut: complete.
            XT_EXPECT(t, d && n == FILE_SIZE && pages_whole(d, n, (unsigned)i + 1, (unsigned)i + 1));
        } else if (d) {
            // Written when the power went: a prefix of whole versions.
            XT_EXPECT(t, n <= FILE_SIZE && pages_whole(d, n & ~4095u, (unsigned)i + 1,
                                                       (unsigned)i + 1));
        }
        extra += d || err != ENOENT;
        free(d);
    }
    t->row = MNT "/base";
    size_t n;
    int err;
    unsigned char *d = slurp(MNT "/base", &n, &err);
    // Rewritten at every step without its own sync: the version of the
    // last step synced, or a later one, or a page cut between the two
    // nodes of its overwrite.
    XT_EXPECT(t, d && n == BASE_SIZE && pages_whole_or_split(d, n, (unsigned)cut, STEPS));
    free(d);
    t->row = NULL;
    // The image's own tree is as it was.
    tree_matches_extra(t, MNT, MANIFEST, extra);
    XT_EXPECT_OK(t, umount(MNT));
    // And a writable mount takes it up again.
    XT_ASSERT(t, mount("mtd1", MNT, "jffs2", 0, NULL) == 0);
    XT_EXPECT_EQ(t, write_file(MNT "/after", 5000, 77, 1), 0);
    XT_EXPECT_OK(t, umount(MNT));
}

// Power cuts while the writer collects: a file of noise fills most of the
// partition, then one 64 KiB region after another is written again and
// synced, so that the reservations run collection passes in the writer's
// own context. The runner kills the board at line N of "jffs2cut=gcwrite";
// "jffs2cut=gccheck:N" finds each region as its last synced write left it,
// the region being written at the cut in whole nodes of either version.
#define GC_FILL (1200u * 1024)
#define GC_REGION 65536u
#define GC_REGIONS (GC_FILL / GC_REGION)
#define GC_STEPS 24

// Bytes no compressor shrinks, a function of the file offset and the seed.
static void noise(unsigned char *b, size_t n, size_t from, unsigned seed) {
    for (size_t k = 0; k < n; k++) {
        uint32_t x = (uint32_t)((from + k) >> 2) * 2654435761u + seed * 0x9e3779b9u;
        x ^= x >> 15;
        x *= 0x2c1b3c6du;
        x ^= x >> 12;
        b[k] = (unsigned char)(x >> (((from + k) & 3) * 8));
    }
}

static int write_noise(int fd, size_t at, size_t size, unsigned seed) {
    unsigned char buf[4096];
    for (size_t done = 0; done < size; done += sizeof(buf)) {
        noise(buf, sizeof(buf), at + done, seed);
        if (pwrite(fd, buf, sizeof(buf), (off_t)(at + done)) != (ssize_t)sizeof(buf))
            return errno ? errno : EIO;
    }
    return fsync(fd) ? errno : 0;
}

static unsigned gc_region_of(int step) { return (unsigned)(step * 7) % GC_REGIONS; }

static void jffs2_cut_gcwrite(struct xtest *t) {
    mkdir(MNT, 0755);
    XT_ASSERT(t, mount("mtd1", MNT, "jffs2", 0, NULL) == 0);
    int fd = open(MNT "/fill", O_RDWR | O_CREAT, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write_noise(fd, 0, GC_FILL, 0), 0);
    for (int i = 0; i < GC_STEPS; i++) {
        printf("jffs2 cut line %d\n", i);
        fflush(stdout);
        XT_EXPECT_EQ(t, write_noise(fd, gc_region_of(i) * GC_REGION, GC_REGION, (unsigned)i + 1), 0);
    }
    close(fd);
    XT_EXPECT_OK(t, umount(MNT));
}

// Whether each page of a region holds the noise of seed b up to some point
// and of seed a from there on: a page's write is one node, or two where the
// block had less room, written in order, and a node is there whole or not
// at all.
static int region_whole(const unsigned char *d, size_t at, unsigned a, unsigned b) {
    unsigned char older[4096], newer[4096];
    for (size_t p = at; p < at + GC_REGION; p += 4096) {
        noise(older, sizeof(older), p, a);
        noise(newer, sizeof(newer), p, b);
        size_t k = 0;
        while (k < sizeof(newer) && d[p + k] == newer[k])
            k++;
        if (memcmp(d + p + k, older + k, sizeof(older) - k))
            return 0;
    }
    return 1;
}

static void jffs2_cut_gccheck(struct xtest *t) {
    int cut = atoi(mode() + 8);
    mkdir(MNT, 0755);
    XT_ASSERT(t, mount("mtd1", MNT, "jffs2", MS_RDONLY, NULL) == 0);
    size_t n;
    int err;
    unsigned char *d = slurp(MNT "/fill", &n, &err);
    XT_ASSERT(t, d && n == GC_FILL);
    for (unsigned r = 0; r < GC_REGIONS; r++) {
        // The last synced write of the region, and the one cut short.
        unsigned last = 0, cutting = 0;
        for (int i = 0; i < cut && i < GC_STEPS; i++)
            if (gc_region_of(i) == r)
                last = (unsigned)i + 1;
        cutting = cut < GC_STEPS && gc_region_of(cut) == r ? (unsigned)cut + 1 : last;
        char row[32];
        snprintf(row, sizeof(row), "region %u", r);
        t->row = row;
        XT_EXPECT(t, region_whole(d, r * GC_REGION, last, cutting));
    }
    t->row = NULL;
    free(d);
    tree_matches_extra(t, MNT, MANIFEST, 1);
    XT_EXPECT_OK(t, umount(MNT));
    XT_ASSERT(t, mount("mtd1", MNT, "jffs2", 0, NULL) == 0);
    XT_EXPECT_EQ(t, write_file(MNT "/after", 5000, 77, 1), 0);
    XT_EXPECT_OK(t, umount(MNT));
}

static void jffs2_cut(struct xtest *t) {
    const char *m = mode();
    if (!strncmp(m, "write", 5))
        jffs2_cut_write(t);
    else if (!strncmp(m, "check:", 6))
        jffs2_cut_check(t);
    else if (!strncmp(m, "gcwrite", 7))
        jffs2_cut_gcwrite(t);
    else if (!strncmp(m, "gccheck:", 8))
        jffs2_cut_gccheck(t);
    else
        XT_FAIL(t, "no jffs2cut= mode");
}

XTEST_SUITE(jffs2_cut, XTEST_CASE(jffs2_cut));
