// mtd_debug: an MTD device's information, and raw reads, writes and erases
// of its bytes:
//   mtd_debug info DEVICE
//   mtd_debug read DEVICE OFFSET LENGTH FILE
//   mtd_debug write DEVICE OFFSET LENGTH FILE
//   mtd_debug erase DEVICE OFFSET LENGTH
#include "flash_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

const char *flash_tool = "mtd_debug";

static const char *type_name(unsigned type) {
    static const char *const names[] = { "absent", "ram", "rom", "nor", "nand", "unknown",
                                         "dataflash", "ubi" };
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : "unknown";
}

static int info(const char *dev) {
    struct mtd_info_rec i;
    int fd = flash_open(dev, O_RDONLY, &i);
    unsigned regions = 0;
    if (ioctl(fd, MTDIOC_REGION_COUNT, &regions) < 0)
        flash_die("region count of %s", dev);
    printf("type: %s\n", type_name(i.type));
    printf("flags: 0x%x%s\n", i.flags, i.flags & MTD_FLAG_WRITABLE ? " (writable)" : " (read-only)");
    printf("size: %u (%u KiB)\n", i.size, i.size / 1024);
    printf("erasesize: %u (%u KiB)\n", i.erasesize, i.erasesize / 1024);
    printf("writesize: %u\n", i.writesize);
    printf("oobsize: %u\n", i.oobsize);
    printf("regions: %u\n", regions);
    for (unsigned r = 0; r < regions; r++) {
        struct mtd_region_rec rec = { .index = r };
        if (ioctl(fd, MTDIOC_REGION_INFO, &rec) < 0)
            flash_die("region %u of %s", r, dev);
        printf("region %u: 0x%x, %u blocks of %u KiB\n", r, rec.region_start, rec.block_count,
               rec.block_size / 1024);
    }
    return close(fd) ? 1 : 0;
}

// Moves len bytes between the device at ofs and the file, in pieces.
static int copy(const char *dev, unsigned long long ofs, unsigned long long len, const char *file,
                int to_flash) {
    struct mtd_info_rec i;
    int fd = flash_open(dev, to_flash ? O_RDWR : O_RDONLY, &i);
    int f = to_flash ? open(file, O_RDONLY) : open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0)
        flash_die("cannot open %s", file);
    static char buf[65536];
    unsigned long long done = 0;
    while (done < len) {
        size_t n = len - done < sizeof(buf) ? (size_t)(len - done) : sizeof(buf);
        ssize_t got;
        if (to_flash) {
            got = read(f, buf, n);
            if (got <= 0)
                flash_die("read %s", file);
            if (pwrite(fd, buf, (size_t)got, (off_t)(ofs + done)) != got)
                flash_die("write %s at 0x%llx", dev, ofs + done);
        } else {
            got = pread(fd, buf, n, (off_t)(ofs + done));
            if (got < 0)
                flash_die("read %s at 0x%llx", dev, ofs + done);
            if (!got)
                break;
            if (write(f, buf, (size_t)got) != got)
                flash_die("write %s", file);
        }
        done += (unsigned long long)got;
    }
    if (to_flash)
        printf("Copied %llu bytes from %s to 0x%llx of %s\n", done, file, ofs, dev);
    else
        printf("Copied %llu bytes from 0x%llx of %s to %s\n", done, ofs, dev, file);
    close(f);
    return close(fd) ? 1 : 0;
}

int main(int argc, char **argv) {
    const char *cmd = argc > 1 ? argv[1] : "";
    if (!strcmp(cmd, "info") && argc == 3)
        return info(argv[2]);
    if ((!strcmp(cmd, "read") || !strcmp(cmd, "write")) && argc == 6)
        return copy(argv[2], flash_number(argv[3], "offset"), flash_number(argv[4], "length"),
                    argv[5], cmd[0] == 'w');
    if (!strcmp(cmd, "erase") && argc == 5) {
        struct mtd_info_rec i;
        int fd = flash_open(argv[2], O_RDWR, &i);
        flash_erase_range(fd, &i, flash_number(argv[3], "offset"), flash_number(argv[4], "length"), 0);
        return close(fd) ? 1 : 0;
    }
    fprintf(stderr, "usage: mtd_debug info DEVICE\n"
                    "       mtd_debug read|write DEVICE OFFSET LENGTH FILE\n"
                    "       mtd_debug erase DEVICE OFFSET LENGTH\n");
    return 2;
}
