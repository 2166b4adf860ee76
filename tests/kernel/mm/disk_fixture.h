// A test disk: a file system whose files live in the page cache like
// ramfs's, but whose pages are read in and written back through operations
// that count and log every page, on a backing device of its own with dirty
// accounting, write-back and a flusher thread. Write-back can complete at
// once or page by page from a slow "device" thread.
#pragma once

#include <tests/kernel/fs/fs_fixture.h>

#include <xumel/backing-dev.h>
#include <xumel/pagemap.h>
#include <xumel/writeback.h>

#define DISK_LOG 4096

struct disk_state {
    int reads;  // pages read in
    int writes; // pages written back
    unsigned long written[DISK_LOG]; // their indexes, in order
    int slow_ms;       // non-zero: each write-back completes this many ms apart
    int pending;       // write-backs not yet completed
    int write_result;  // what writepage returns after starting (0 by default)
};
extern disk_state disk;
extern backing_dev_info disk_bdi;

// One mount of the test disk for a scope, with its device registered.
struct disk_fixture : ramfs_fixture {
    int mount_disk();
    ~disk_fixture();
    // A file on the disk: made as in ramfs, then given the disk's page
    // operations and device, and hashed so that write-back finds it.
    dentry *make_file(const char *name);
    // A read-only open of a new file whose mapping cannot read pages;
    // null when it could not be made.
    file *open_unreadable(const char *name);
};

// The byte a test file holds at offset pos.
static inline char disk_byte(loff_t pos) { return (char)(pos * 7 + (pos >> 12)); }

// Waits until every slow write-back has completed.
void disk_drain(void);
