// flash_erase [-q] DEVICE START COUNT: erases COUNT erase blocks of an MTD
// device from byte START (COUNT 0: to the device's end).
#include "flash_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

const char *flash_tool = "flash_erase";

int main(int argc, char **argv) {
    int quiet = 0, arg = 1;
    if (arg < argc && !strcmp(argv[arg], "-q")) {
        quiet = 1;
        arg++;
    }
    if (argc - arg != 3) {
        fprintf(stderr, "usage: flash_erase [-q] DEVICE START COUNT\n");
        return 2;
    }
    struct mtd_info_rec info;
    int fd = flash_open(argv[arg], O_RDWR, &info);
    unsigned long long start = flash_number(argv[arg + 1], "start");
    unsigned long long count = flash_number(argv[arg + 2], "block count");
    if (!count && info.erasesize && start <= info.size)
        count = (info.size - start) / info.erasesize;
    flash_erase_range(fd, &info, start, count * info.erasesize, quiet);
    return close(fd) ? 1 : 0;
}
