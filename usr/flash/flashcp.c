// flashcp [-v] FILE DEVICE: copies a file to the start of an MTD device:
// erases the blocks it needs, writes it and reads it back to compare.
#include "flash_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char *flash_tool = "flashcp";

#define CHUNK 16384

int main(int argc, char **argv) {
    int verbose = 0, arg = 1;
    if (arg < argc && !strcmp(argv[arg], "-v")) {
        verbose = 1;
        arg++;
    }
    if (argc - arg != 2) {
        fprintf(stderr, "usage: flashcp [-v] FILE DEVICE\n");
        return 2;
    }
    const char *src = argv[arg], *dev = argv[arg + 1];
    int in = open(src, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st))
        flash_die("cannot open %s", src);
    struct mtd_info_rec info;
    int fd = flash_open(dev, O_RDWR, &info);
    unsigned long long size = (unsigned long long)st.st_size;
    if (size > info.size) {
        errno = 0;
        flash_die("%s (%llu bytes) does not fit %s (%u bytes)", src, size, dev, info.size);
    }
    unsigned long long blocks = info.erasesize ? (size + info.erasesize - 1) / info.erasesize : 0;
    flash_erase_range(fd, &info, 0, blocks * info.erasesize, !verbose);

    static char buf[CHUNK], back[CHUNK];
    unsigned long long done = 0;
    while (done < size) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n <= 0)
            flash_die("read %s", src);
        if (pwrite(fd, buf, (size_t)n, (off_t)done) != n)
            flash_die("write %s at 0x%llx", dev, done);
        done += (unsigned long long)n;
    }
    if (verbose)
        printf("Wrote %llu bytes to %s\n", size, dev);
    if (lseek(in, 0, SEEK_SET))
        flash_die("rewind %s", src);
    for (done = 0; done < size;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n <= 0 || pread(fd, back, (size_t)n, (off_t)done) != n)
            flash_die("read back %s at 0x%llx", dev, done);
        if (memcmp(buf, back, (size_t)n)) {
            errno = 0;
            flash_die("%s differs from %s near 0x%llx", dev, src, done);
        }
        done += (unsigned long long)n;
    }
    if (verbose)
        printf("Verified %llu bytes\n", size);
    close(in);
    return close(fd) ? 1 : 0;
}
