// Pattern I/O on a block-device node, shared by the RAM-disk and loop
// programs: buffered, direct and mapped writes each read back the other
// ways, and the node's /proc/diskstats line.
#pragma once

#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static inline uint8_t blk_pat(unsigned seed, unsigned off) {
    return (uint8_t)(seed * 29 + off * 11 + (off >> 9));
}

static inline void blk_fill(uint8_t *buf, unsigned len, unsigned seed, unsigned base) {
    for (unsigned i = 0; i < len; i++)
        buf[i] = blk_pat(seed, base + i);
}

// The first offset where buf differs from the pattern, or -1.
static inline long blk_differs(const uint8_t *buf, unsigned len, unsigned seed, unsigned base) {
    for (unsigned i = 0; i < len; i++)
        if (buf[i] != blk_pat(seed, base + i))
            return (long)i;
    return -1;
}

enum { BLK_PAT_LEN = 65536 };

// Writes len pattern bytes at off one way (0 buffered, 1 direct, 2 mapped)
// and returns the count written.
static inline long blk_pat_write(const char *path, int how, long off, unsigned len, unsigned seed) {
    static uint8_t buf[BLK_PAT_LEN] __attribute__((aligned(4096)));
    blk_fill(buf, len, seed, 0);
    int fd = open(path, O_RDWR | (how == 1 ? O_DIRECT : 0));
    if (fd < 0)
        return -1;
    long n = -1;
    if (how < 2) {
        n = pwrite(fd, buf, len, off);
        if (fsync(fd))
            n = -1;
    } else {
        uint8_t *m = (uint8_t *)mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off);
        if (m != MAP_FAILED) {
            memcpy(m, buf, len);
            n = msync(m, len, MS_SYNC) ? -1 : (long)len;
            munmap(m, len);
        }
    }
    close(fd);
    return n;
}

// Reads len bytes at off one way and compares with the pattern: -1 when
// equal, else the first offset that differs (or -2 on a failed read).
static inline long blk_pat_check(const char *path, int how, long off, unsigned len, unsigned seed) {
    static uint8_t buf[BLK_PAT_LEN] __attribute__((aligned(4096)));
    int fd = open(path, (how == 1 ? O_DIRECT : 0) | O_RDONLY);
    if (fd < 0)
        return -2;
    long r = -2;
    if (how < 2) {
        if (pread(fd, buf, len, off) == (long)len)
            r = blk_differs(buf, len, seed, 0);
    } else {
        uint8_t *m = (uint8_t *)mmap(NULL, len, PROT_READ, MAP_SHARED, fd, off);
        if (m != MAP_FAILED) {
            r = blk_differs(m, len, seed, 0);
            munmap(m, len);
        }
    }
    close(fd);
    return r;
}

// Each way of writing, read back each way, at offsets within size.
static inline void blk_pattern_ways(struct xtest *t, const char *path, long size) {
    static const char *ways[] = { "buffered", "direct", "mapped" };
    static char row[64];
    unsigned seed = 1;
    for (int w = 0; w < 3; w++) {
        long off = (size / 4 * (w + 1)) & ~4095L;
        for (int r = 0; r < 3; r++, seed++) {
            snprintf(row, sizeof(row), "%s write, %s read", ways[w], ways[r]);
            t->row = row;
            XT_EXPECT_EQ(t, blk_pat_write(path, w, off, BLK_PAT_LEN, seed), BLK_PAT_LEN);
            XT_EXPECT_EQ(t, blk_pat_check(path, r, off, BLK_PAT_LEN, seed), -1);
        }
    }
    t->row = NULL;
}

// The /proc/diskstats line of a disk: its major and minor, or -1.
static inline int blk_diskstats(const char *name, unsigned *major, unsigned *minor) {
    static char text[16384];
    if (xtest_file_read("/proc/diskstats", text, sizeof(text)) < 0)
        return -1;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char dname[32];
        if (sscanf(line, "%u %u %31s", major, minor, dname) == 3 && !strcmp(dname, name))
            return 0;
    }
    return -1;
}

// Whether /proc/partitions names the device.
static inline int blk_in_partitions(const char *name) {
    static char text[16384];
    if (xtest_file_read("/proc/partitions", text, sizeof(text)) < 0)
        return -1;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char dname[32];
        unsigned ma, mi;
        unsigned long long blocks;
        if (sscanf(line, "%u %u %llu %31s", &ma, &mi, &blocks, dname) == 4 && !strcmp(dname, name))
            return 1;
    }
    return 0;
}
