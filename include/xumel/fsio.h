// The file core's ioctls for user programs: freezing, thawing, block
// numbers and extent maps, with the extent map's records. Plain C with no
// other header, so that the kernel and user programs share it; every word
// is in the processor's order.
#pragma once

#define FIFREEZE 0xc0045877u      // freeze the file's volume
#define FITHAW 0xc0045878u        // thaw it
#define FS_IOC_FIEMAP 0xc020660bu // struct fiemap_user *, then its extents
#define FIGETBSZ 0x20000002u      // int *: the block size
#define FIBMAP 0x20000001u        // int *: a logical block in, its block out

// The request, followed in memory by fm_extent_count extents.
struct fiemap_user {
    unsigned long long fm_start;
    unsigned long long fm_length;
    unsigned int fm_flags;
    unsigned int fm_mapped_extents;
    unsigned int fm_extent_count;
    unsigned int fm_reserved;
};

struct fiemap_extent {
    unsigned long long fe_logical;
    unsigned long long fe_physical;
    unsigned long long fe_length;
    unsigned long long fe_reserved64[2];
    unsigned int fe_flags;
    unsigned int fe_reserved[3];
};

// Request flags.
#define FIEMAP_FLAG_SYNC 0x1u
#define FIEMAP_FLAG_XATTR 0x2u
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

// Extent flags.
#define FIEMAP_EXTENT_LAST 0x1u
#define FIEMAP_EXTENT_UNKNOWN 0x2u
#define FIEMAP_EXTENT_DELALLOC 0x4u
#define FIEMAP_EXTENT_ENCODED 0x8u
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80u
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100u
#define FIEMAP_EXTENT_DATA_INLINE 0x200u
#define FIEMAP_EXTENT_DATA_TAIL 0x400u
#define FIEMAP_EXTENT_MERGED 0x1000u
