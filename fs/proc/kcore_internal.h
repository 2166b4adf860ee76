// /proc/kcore's ranges, sizes and reader (fs/proc/kcore.cpp), shared with
// the /proc registration and its tests.
#pragma once

#include <xumel/proc_fs.h>

extern "C" {
// The header's size and the file's.
size_t kcore_header_size(void);
u64 kcore_file_size(void);
// Replaces the RAM range by one of the current low memory.
int kcore_ram_update(void);
// The vmalloc area and low memory, once at start-up.
int kcore_ranges_setup(void);
// "kcore" in /proc with its ranges; an initcall.
int proc_kcore_setup(void);
// The open check: -EPERM without the raw-I/O capability.
int kcore_open_check(void);
// Reads the core at *fpos into a user buffer.
ssize_t kcore_read(char *buffer, size_t buflen, loff_t *fpos);
}
