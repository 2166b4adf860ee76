// Extent maps (FS_IOC_FIEMAP, fs/ioctl.cpp): the user records and the
// request a file system's fiemap operation fills.
#pragma once

#include <xumel/buffer_head.h>
#include <xumel/types.h>

struct inode;

// The user request, followed in memory by the extent array.
struct fiemap_user {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;
    u32 fm_mapped_extents;
    u32 fm_extent_count;
    u32 fm_reserved;
};
static_assert(sizeof(fiemap_user) == 32);

struct fiemap_extent {
    u64 fe_logical;
    u64 fe_physical;
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);

enum : u32 {
    FIEMAP_FLAG_SYNC = 0x1,
    FIEMAP_FLAG_XATTR = 0x2,
    FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR,
};

enum : u32 {
    FIEMAP_EXTENT_LAST = 0x1,
    FIEMAP_EXTENT_UNKNOWN = 0x2,
    FIEMAP_EXTENT_DELALLOC = 0x4,
    FIEMAP_EXTENT_ENCODED = 0x8,
    FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80,
    FIEMAP_EXTENT_NOT_ALIGNED = 0x100,
    FIEMAP_EXTENT_DATA_INLINE = 0x200,
    FIEMAP_EXTENT_DATA_TAIL = 0x400,
    FIEMAP_EXTENT_MERGED = 0x1000,
};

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
