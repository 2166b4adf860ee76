// Shared memory and tmpfs (mm/shmem.cpp, mm/tmpfs.cpp): unlinked files on
// the internal tmpfs mount for shared anonymous memory and System V
// segments, the /dev/zero shared mapping, locking a file's pages in memory,
// and the page lookup the swap and IPC code call.
#pragma once

#include <xumel/fs.h>
#include <xumel/swap.h>

struct vm_area_struct;
struct uid_account;

// What the page lookup does over a hole.
enum shmem_get_mode : int {
    shmem_get_read = 0,  // leave holes: no page
    shmem_get_cache = 1, // fill a hole with a new page
    shmem_get_dirty = 2, // fill it and mark the new page dirty
    shmem_get_write = 3, // fill it, also beyond the end of the file
};

// File flags: the mapping flags of the same meaning.
enum : unsigned long {
    SHMEM_PAGEIN = 0x1,        // pages came in since the last check
    SHMEM_TRUNCATE = 0x2,      // a truncation is running
    SHMEM_LOCKED = 0x2000,     // locked in memory (MAPF_LOCKED)
    SHMEM_NORESERVE = 0x200000, // memory charged page by page (MAPF_NORESERVE)
};

#define TMPFS_MAGIC 0x01021994

extern "C" {
// An unlinked file of size bytes on the internal mount, open for reading
// and writing; an error pointer on failure.
file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
// Backs a shared anonymous mapping with such a file: 0 or an error.
int shmem_zero_mapping_setup(vm_area_struct *vma);
// Locks (lock 1) or unlocks the file's pages in memory, charging the
// user's locked-memory count: 0 or -ENOMEM.
int shmem_set_unevictable(file *f, int lock, uid_account *user);
// The locked page at index of a tmpfs inode in *pagep (or, reading a hole,
// none); fault adds fault_major when the page came from swap.
int shmem_page_get(inode *ino, unsigned long index, page **pagep, int mode, int *fault);
// The pages of a tmpfs inode that are out on swap.
unsigned long shmem_swapped_pages(inode *ino);
}
