// The metadata-block cache (fs/mbcache.cpp): disk blocks remembered by
// device and block number and by 32-bit keys, held shared or exclusively,
// the unused ones on one least-recently-used list that memory pressure and
// unmounting reclaim.
#pragma once

#include <xumel/atomic.h>
#include <xumel/gfp.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct block_device;
struct kmem_cache;
struct mb_cache_entry;

// Non-zero when the entry cannot be freed now.
typedef int (*mb_cache_free_fn)(mb_cache_entry *ce, gfp_t gfp);

struct mb_cache {
    list_head c_cache_list;
    const char *c_name;
    mb_cache_free_fn c_free;
    atomic_t c_entry_count;
    int c_bucket_bits;
    int c_indexes_count;
    kmem_cache *c_entry_cache;
    list_head *c_block_hash;
    list_head **c_indexes_hash; // one table per index
};

struct mb_cache_entry_index {
    list_head o_list;
    u32 o_key;
};

// A writer's hold: 1 + this.
#define MB_CACHE_WRITER ((u16)0x7FFF)

// Users may make entries larger and keep their own data behind them.
struct mb_cache_entry {
    list_head e_lru_list; // empty while used or unhashed
    mb_cache *e_cache;
    u16 e_used;   // readers 1 each, a writer 1 + MB_CACHE_WRITER
    u16 e_queued; // tasks waiting for it
    block_device *e_bdev;
    u64 e_block;
    list_head e_block_list; // empty: not hashed
    mb_cache_entry_index e_indexes[];
};

extern "C" {
mb_cache *mb_cache_create(const char *name, mb_cache_free_fn free, size_t entry_size, int indexes_count,
                          int bucket_bits);
void mb_cache_destroy(mb_cache *cache);
void mb_cache_shrink(block_device *bdev);
mb_cache_entry *mb_cache_entry_alloc(mb_cache *cache, gfp_t gfp);
int mb_cache_entry_insert(mb_cache_entry *ce, block_device *bdev, u64 block, const unsigned keys[]);
void mb_cache_entry_release(mb_cache_entry *ce);
void mb_cache_entry_free(mb_cache_entry *ce);
mb_cache_entry *mb_cache_entry_get(mb_cache *cache, block_device *bdev, u64 block);
mb_cache_entry *mb_cache_entry_find_first(mb_cache *cache, int index, block_device *bdev, unsigned key);
mb_cache_entry *mb_cache_entry_find_next(mb_cache_entry *prev, int index, block_device *bdev, unsigned key);
}
