// losetup: binds loop devices to files, shows the bindings and ends them,
// through the ioctls and status records of include/xumel/loopio.h.
#define _GNU_SOURCE
#include <xumel/loopio.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Devices tried by -a and -f.
#define LOOP_SEARCH 256

static void usage(void) {
    fputs("Usage: losetup [-r] [-o OFFSET] [-s SIZE] LOOPDEV FILE  bind LOOPDEV to FILE\n"
          "       losetup [-r] [-o OFFSET] [-s SIZE] -f FILE     bind the first free device\n"
          "       losetup -f                                   name the first free device\n"
          "       losetup LOOPDEV                              show its binding\n"
          "       losetup -a                                   show every binding\n"
          "       losetup -d LOOPDEV...                        end the bindings\n"
          "       losetup -c LOOPDEV                           take the file's new size\n",
          stderr);
    exit(2);
}

// Prints "losetup: message: error text" and exits 1.
static void die(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void die(const char *fmt, ...) {
    int err = errno;
    va_list ap;
    va_start(ap, fmt);
    fputs("losetup: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, ": %s\n", strerror(err));
    exit(1);
}

static unsigned long long number(const char *text, const char *what) {
    char *end;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 0);
    if (errno || end == text || *end || text[0] == '-' || n > LLONG_MAX) {
        fprintf(stderr, "losetup: bad %s: %s\n", what, text);
        exit(2);
    }
    return n;
}

static const char *loop_path(int n) {
    static char path[32];
    snprintf(path, sizeof(path), "/dev/loop%d", n);
    return path;
}

// 1 and the record when bound, 0 when free, -1 with errno otherwise.
static int loop_status(int fd, struct loop_status_wide *info) {
    if (!ioctl(fd, LOOP_FETCH_STATUS_WIDE, info))
        return 1;
    return errno == ENXIO ? 0 : -1;
}

static int show(const char *dev, int quiet_free) {
    int fd = open(dev, O_RDONLY);
    if (fd < 0)
        die("%s", dev);
    struct loop_status_wide info;
    int bound = loop_status(fd, &info);
    close(fd);
    if (bound < 0)
        die("%s", dev);
    if (!bound) {
        if (quiet_free)
            return 0;
        fprintf(stderr, "losetup: %s: not bound\n", dev);
        return 1;
    }
    printf("%s: [%04llx]:%llu (%.*s)", dev, info.backing_dev, info.backing_inode, LOOP_NAME_SIZE,
           (const char *)info.file_name);
    if (info.offset)
        printf(", offset %llu", info.offset);
    if (info.size_limit)
        printf(", sizelimit %llu", info.size_limit);
    if (info.transfer == LOOP_XFER_XOR)
        printf(", encryption xor");
    printf("\n");
    return 0;
}

// The first free device's number, or -1 when none of the nodes is free.
static int first_free(void) {
    for (int i = 0; i < LOOP_SEARCH; i++) {
        int fd = open(loop_path(i), O_RDONLY);
        if (fd < 0) {
            if (errno == ENOENT)
                break;
            continue;
        }
        struct loop_status_wide info;
        int bound = loop_status(fd, &info);
        close(fd);
        if (!bound)
            return i;
    }
    return -1;
}

static void bind(const char *dev, const char *path, int read_only, unsigned long long offset,
                 unsigned long long size_limit) {
    int mode = read_only ? O_RDONLY : O_RDWR;
    int ffd = open(path, mode);
    if (ffd < 0 && !read_only && (errno == EROFS || errno == EACCES)) {
        mode = O_RDONLY;
        ffd = open(path, mode);
    }
    if (ffd < 0)
        die("%s", path);
    int dfd = open(dev, mode);
    if (dfd < 0)
        die("%s", dev);
    if (ioctl(dfd, LOOP_ATTACH_FILE, ffd))
        die("%s", dev);
    struct loop_status_wide info;
    memset(&info, 0, sizeof(info));
    char *full = realpath(path, NULL);
    strncpy((char *)info.file_name, full ? full : path, LOOP_NAME_SIZE - 1);
    free(full);
    info.offset = offset;
    info.size_limit = size_limit;
    if (ioctl(dfd, LOOP_PUT_STATUS_WIDE, &info)) {
        int err = errno;
        ioctl(dfd, LOOP_DETACH, 0);
        errno = err;
        die("%s", dev);
    }
    close(dfd);
    close(ffd);
}

static int detach(const char *dev) {
    int fd = open(dev, O_RDONLY);
    if (fd < 0 || ioctl(fd, LOOP_DETACH, 0)) {
        fprintf(stderr, "losetup: %s: %s\n", dev, strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    close(fd);
    return 0;
}

int main(int argc, char **argv) {
    int all = 0, find = 0, del = 0, resize = 0, read_only = 0;
    unsigned long long offset = 0, size_limit = 0;
    int opt;
    while ((opt = getopt(argc, argv, "acdfo:rs:")) != -1) {
        switch (opt) {
        case 'a': all = 1; break;
        case 'c': resize = 1; break;
        case 'd': del = 1; break;
        case 'f': find = 1; break;
        case 'o': offset = number(optarg, "offset"); break;
        case 'r': read_only = 1; break;
        case 's': size_limit = number(optarg, "size"); break;
        default: usage();
        }
    }
    int rest = argc - optind;
    char **args = argv + optind;
    if (all + find + del + resize > 1)
        usage();
    if (all) {
        if (rest)
            usage();
        for (int i = 0; i < LOOP_SEARCH; i++) {
            struct stat st;
            if (stat(loop_path(i), &st))
                break;
            show(loop_path(i), 1);
        }
        return 0;
    }
    if (del) {
        if (!rest)
            usage();
        int status = 0;
        for (int i = 0; i < rest; i++)
            status |= detach(args[i]);
        return status;
    }
    if (resize) {
        if (rest != 1)
            usage();
        int fd = open(args[0], O_RDONLY);
        if (fd < 0 || ioctl(fd, LOOP_RESIZE, 0))
            die("%s", args[0]);
        close(fd);
        return 0;
    }
    if (find) {
        if (rest > 1)
            usage();
        int n = first_free();
        if (n < 0) {
            fputs("losetup: no free loop device\n", stderr);
            return 1;
        }
        if (rest)
            bind(loop_path(n), args[0], read_only, offset, size_limit);
        printf("%s\n", loop_path(n));
        return 0;
    }
    if (rest == 1)
        return show(args[0], 0);
    if (rest != 2)
        usage();
    bind(args[0], args[1], read_only, offset, size_limit);
    return 0;
}
