// The flash tools' shared pieces.
#include "flash_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

void flash_die(const char *fmt, ...) {
    int err = errno;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", flash_tool);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (err)
        fprintf(stderr, ": %s", strerror(err));
    fputc('\n', stderr);
    exit(1);
}

unsigned long long flash_number(const char *text, const char *what) {
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || end == text || *end || *text == '-') {
        errno = 0;
        flash_die("bad %s \"%s\"", what, text);
    }
    return v;
}

int flash_open(const char *path, int flags, struct mtd_info_rec *info) {
    int fd = open(path, flags);
    if (fd < 0)
        flash_die("cannot open %s", path);
    if (ioctl(fd, MTDIOC_INFO, info) < 0)
        flash_die("%s is no MTD device", path);
    return fd;
}

void flash_erase_range(int fd, const struct mtd_info_rec *info, unsigned long long start,
                       unsigned long long len, int quiet) {
    if (!info->erasesize || start % info->erasesize || len % info->erasesize) {
        errno = 0;
        flash_die("0x%llx+0x%llx is not a range of %u-byte erase blocks", start, len,
                  info->erasesize);
    }
    if (start + len > info->size) {
        errno = 0;
        flash_die("0x%llx+0x%llx passes the device's end (0x%x)", start, len, info->size);
    }
    unsigned long long done = 0;
    for (; done < len; done += info->erasesize) {
        struct mtd_range_rec r = { (unsigned)(start + done), info->erasesize };
        if (ioctl(fd, MTDIOC_ERASE, &r) < 0)
            flash_die("erase at 0x%llx", start + done);
    }
    if (!quiet)
        printf("Erased %llu blocks of %u KiB from 0x%llx\n", len / info->erasesize,
               info->erasesize / 1024, start);
}
