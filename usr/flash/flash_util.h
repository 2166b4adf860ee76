// What the board's flash tools share: opening an MTD character device with
// its information, numbers from the command line, erasing a range and
// reporting failures.
#pragma once

#include <xumel/mtd/mtd-abi.h>

// The tool's name, for messages.
extern const char *flash_tool;

// Prints "TOOL: message" (with the error text when errno is set) and exits 1.
void flash_die(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
// An unsigned number in C notation (0x..., 0...), or death.
unsigned long long flash_number(const char *text, const char *what);
// The device opened with flags, its information in *info.
int flash_open(const char *path, int flags, struct mtd_info_rec *info);
// Erases len bytes from start, block by block; quiet says nothing.
void flash_erase_range(int fd, const struct mtd_info_rec *info, unsigned long long start,
                       unsigned long long len, int quiet);
