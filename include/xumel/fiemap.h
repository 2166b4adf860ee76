// Extent maps (FS_IOC_FIEMAP, fs/ioctl.cpp): the request a file system's
// fiemap operation fills; the user records are in xumel/fsio.h.
#pragma once

#include <xumel/buffer_head.h>
#include <xumel/fsio.h>
#include <xumel/types.h>

struct inode;

static_assert(sizeof(fiemap_user) == 32);
static_assert(sizeof(fiemap_extent) == 56);

// The largest count whose array size fits 32 bits.
#define FIEMAP_MAX_EXTENTS (0xffffffffU / sizeof(fiemap_extent))

// What a fiemap operation receives (as its request argument).
struct fiemap_request {
    u32 fi_flags;
    u32 fi_extents_mapped;
    u32 fi_extents_max; // 0: count only
    fiemap_extent *fi_extents_start; // the user array
};

extern "C" {
int fiemap_check_flags(fiemap_request *fieinfo, u32 fs_flags);
int fiemap_fill_next_extent(fiemap_request *fieinfo, u64 logical, u64 phys, u64 len, u32 flags);
int __generic_block_fiemap(inode *ino, fiemap_request *fieinfo, u64 start, u64 len,
                           get_block_t *get_block);
int generic_block_fiemap(inode *ino, fiemap_request *fieinfo, u64 start, u64 len,
                         get_block_t *get_block);
}
