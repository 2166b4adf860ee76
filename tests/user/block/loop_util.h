// Loop devices for the test programs: their nodes (numbers from
// /sys/block), binding a file at an offset, letting it go, and reading
// whole files.
#pragma once

#include "blk_pattern.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <xumel/loopio.h>

// /dev/loopN made from /sys/block/loopN/dev; its path, or NULL.
static inline const char *loop_node(int n) {
    static char paths[8][32];
    char *path = paths[n & 7], file[64], text[32];
    snprintf(path, 32, "/dev/loop%d", n);
    snprintf(file, sizeof(file), "/sys/block/loop%d/dev", n);
    unsigned major, minor;
    if (xtest_file_read(file, text, sizeof(text)) < 0 || sscanf(text, "%u:%u", &major, &minor) != 2)
        return NULL;
    unlink(path);
    return mknod(path, S_IFBLK | 0600, makedev(major, minor)) ? NULL : path;
}

// Binds dev to path (read-only when ro) at offset; 0 or -errno.
static inline int loop_bind(const char *dev, const char *path, int ro, unsigned long long offset) {
    int ffd = open(path, ro ? O_RDONLY : O_RDWR);
    int dfd = open(dev, ro ? O_RDONLY : O_RDWR);
    int err = 0;
    if (ffd < 0 || dfd < 0 || ioctl(dfd, LOOP_ATTACH_FILE, ffd))
        err = -errno;
    if (!err && offset) {
        struct loop_status_wide info;
        memset(&info, 0, sizeof(info));
        info.offset = offset;
        if (ioctl(dfd, LOOP_PUT_STATUS_WIDE, &info)) {
            err = -errno;
            ioctl(dfd, LOOP_DETACH, 0);
        }
    }
    if (ffd >= 0)
        close(ffd);
    if (dfd >= 0)
        close(dfd);
    return err;
}

// 0 or -errno.
static inline int loop_unbind(const char *dev) {
    int fd = open(dev, O_RDONLY);
    int err = fd < 0 || ioctl(fd, LOOP_DETACH, 0) ? -errno : 0;
    if (fd >= 0)
        close(fd);
    return err;
}

static inline long long file_size(const char *path) {
    struct stat st;
    return stat(path, &st) ? -1 : (long long)st.st_size;
}

// The whole file in a buffer of the caller's to free, its size in *len.
static inline uint8_t *file_slurp(const char *path, long *len) {
    long long size = file_size(path);
    int fd = open(path, O_RDONLY);
    uint8_t *buf = size >= 0 && fd >= 0 ? malloc((size_t)size + 1) : NULL;
    if (buf && pread(fd, buf, (size_t)size, 0) != size) {
        free(buf);
        buf = NULL;
    }
    if (fd >= 0)
        close(fd);
    *len = (long)size;
    return buf;
}

// A file of size zero bytes.
static inline int file_zeroed(const char *path, long size) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    int err = ftruncate(fd, size);
    close(fd);
    return err;
}
