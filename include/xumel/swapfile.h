// Swap areas and their slots (mm/swapfile.cpp), the swap cache's I/O
// (mm/page_io.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/rwsem.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>
#include <xumel/types.h>

struct file;
struct block_device;
struct sysinfo;
struct writeback_request;
struct backing_dev_info;

// The flags of swapon.
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff

#define MAX_SWAP_AREAS 30

// Area flags; bits 8 and up count the slot scans in progress.
enum : u32 {
    AREA_USED = 1u << 0,
    AREA_WRITABLE = 1u << 1,
    AREA_DISCARDABLE = 1u << 2,
    AREA_DISCARDING = 1u << 3,
    AREA_NONROTATIONAL = 1u << 4,
    AREA_SCANNER = 1u << 8,
};

// A slot's 16-bit word: the cache bit and the user count.
#define SLOT_CACHED 0x8000
#define SLOT_COUNT_MASK 0x7fff
#define SLOT_COUNT_MAX 0x7ffe
#define SLOT_BAD 0x7fff

#define SWAP_CLUSTER_SLOTS 256
#define SWAP_SCAN_BATCH 256
// A page-table swap entry keeps 24 bits of offset.
#define SWAP_SLOT_LIMIT 0xfffffe

// Slots first_slot .. first_slot + slot_run - 1 lie at device pages
// first_block onward.
struct swap_area_extent {
    list_head list;
    u32 first_slot;
    u32 slot_run;
    u64 first_block;
};

struct swap_area {
    u32 flags;
    int priority;
    int next_area;           // in priority order, -1 at the end
    struct file *file;       // the swap file or block-device file
    block_device *device;    // receives the I/O
    list_head extents;       // sorted by slot
    swap_area_extent *cur_extent;
    u16 *slot_map;
    u32 lowest_free;
    u32 highest_free;        // 0: no free slot, scans stop
    u32 discard_low;         // 0: no free-cluster search pending
    u32 discard_high;
    u32 next_slot;
    u32 cluster_left;
    u32 usable_slots;        // without the header and bad pages
    u32 slot_count;
    u32 used_slots;
    u32 saved_block_size;
};

struct swap_area_order {
    int first;
    int next_to_try;
};

// The on-disk header in page 0.
struct swap_header {
    char boot[1024];
    u32 version;
    u32 page_limit;
    u32 bad_page_count;
    u32 reserved[125];
    u32 bad_pages[637];
    char pad[2];
    char signature[10];
};
static_assert(sizeof(swap_header) == 4096);

extern "C" {
extern swap_area swap_area_table[MAX_SWAP_AREAS];
extern unsigned swap_area_count;
extern swap_area_order swap_area_order;
extern int lowest_default_priority;
extern unsigned dup_overflow_reports;
extern spinlock_t swap_area_lock;
extern mutex swapon_mutex;
extern anon_rwsem swap_unplug_sem;

long sys_swapon(const char *path, int flags);
long sys_swapoff(const char *path);
swap_area *get_swap_info_struct(unsigned type);
void swap_fill_sysinfo(sysinfo *info);
void qvr_dump_swap_files(void);

}
