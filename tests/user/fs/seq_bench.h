// The sequential rows of the file-system benchmarks: a file written in
// order in chunks and synced, then read back from a fresh mount. Each
// returns the time-base ticks of its loop.
#ifndef TESTS_USER_FS_SEQ_BENCH_H
#define TESTS_USER_FS_SEQ_BENCH_H

#include <xtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

// Chunks of 4 KiB pages, each page's bytes told apart by its number.
static void seq_bench_fill(char *chunk, size_t size) {
    for (size_t i = 0; i < size; i++)
        chunk[i] = (char)(i * 7 + i / 4096);
}

static unsigned long long seq_bench_write(struct xtest *t, const char *path, char *chunk,
                                          size_t size, long count) {
    seq_bench_fill(chunk, size);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        XT_FAIL(t, "cannot make %s", path);
        return 0;
    }
    unsigned long long t0 = xtest_tb();
    int ok = 1;
    for (long i = 0; i < count && ok; i++)
        ok = write(fd, chunk, size) == (ssize_t)size;
    ok = ok && fsync(fd) == 0;
    unsigned long long ticks = xtest_tb() - t0;
    XT_EXPECT(t, ok);
    close(fd);
    return ticks;
}

// Every chunk read whole, with its second page's second byte as written.
static unsigned long long seq_bench_read(struct xtest *t, const char *path, char *chunk,
                                         size_t size, long count) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        XT_FAIL(t, "cannot open %s", path);
        return 0;
    }
    long same = 0;
    unsigned long long t0 = xtest_tb();
    ssize_t n;
    while ((n = read(fd, chunk, size)) == (ssize_t)size)
        same += chunk[4097] == (char)(4097 * 7 + 1);
    unsigned long long ticks = xtest_tb() - t0;
    XT_EXPECT_EQ(t, (int)n, 0);
    XT_EXPECT_EQ(t, same, count);
    close(fd);
    return ticks;
}

// Makes and removes n (at most 10,000) empty files in dir, which must
// exist and be empty: the ticks the two passes took, or 0 after a failure.
static inline unsigned long long seq_bench_names(const char *dir, int n) {
    static char paths[10000][64];
    if (n > 10000)
        return 0;
    for (int i = 0; i < n; i++)
        snprintf(paths[i], sizeof(paths[i]), "%s/f%05d", dir, i);
    unsigned long long t0 = xtest_tb();
    int ok = 1;
    for (int i = 0; i < n && ok; i++) {
        int fd = open(paths[i], O_WRONLY | O_CREAT | O_EXCL, 0644);
        ok = fd >= 0 && close(fd) == 0;
    }
    for (int i = 0; i < n && ok; i++)
        ok = unlink(paths[i]) == 0;
    unsigned long long ticks = xtest_tb() - t0;
    return ok ? ticks : 0;
}

#endif
