// ID allocators (lib/idr.cpp): idr maps the lowest free id to a pointer,
// ida hands out ids only. Allocation is split: *_pre_get may sleep and
// reserves memory, *_get_new* never allocates and returns -EAGAIN when the
// reserve ran dry. Callers serialise gets, removals and replacements with
// their own lock; lookups may run under rcu_read_lock.
#pragma once

#include <xumel/gfp.h>
#include <xumel/rcupdate.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

#define IDR_BITS 5
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define IDR_FULL 0xffffffffUL
#define MAX_ID_SHIFT 31
#define MAX_ID_MASK 0x7fffffff
// Six layers of five bits: ids 0 to 2^30 - 1.
#define IDR_MAX_LAYERS 6
#define IDR_MAX_ID_BITS (IDR_MAX_LAYERS * IDR_BITS)
#define IDR_FREE_MAX 14

struct idr_layer {
    unsigned long bitmap; // leaf: slot used; upper layer: subtree full
    idr_layer *ary[IDR_SIZE];
    int count;
    int layer; // 0 for a leaf
    rcu_head rcu_head;
};
static_assert(sizeof(idr_layer) == 148);

struct idr {
    idr_layer *top;
    idr_layer *id_free; // reserved layers, linked through ary[0]
    int layers;
    int id_free_cnt;
    spinlock_t lock;
};

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_chunk {
    long nr_busy;
    unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_chunk) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 992);

struct ida {
    idr idr;
    ida_chunk *free_bitmap; // the reserved chunk, or null
};

extern "C" {
// Creates "idr_layer_cache"; once at start-up.
void idr_init_cache(void);

void idr_init(idr *idp);
int idr_pre_get(idr *idp, gfp_t gfp_mask);
[[nodiscard]] int idr_get_new(idr *idp, void *ptr, int *id);
[[nodiscard]] int idr_get_new_above(idr *idp, void *ptr, int starting_id, int *id);
void *idr_find(idr *idp, int id);
void *idr_replace(idr *idp, void *ptr, int id);
// The pointer of the first allocated id at or after *nextid, which is
// updated to that id; null when there is none.
void *idr_get_next(idr *idp, int *nextid);
int idr_for_each(idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void idr_remove(idr *idp, int id);
void idr_remove_all(idr *idp);
void idr_destroy(idr *idp);

void ida_init(ida *ida);
int ida_pre_get(ida *ida, gfp_t gfp_mask);
[[nodiscard]] int ida_get_new_above(ida *ida, int starting_id, int *p_id);
[[nodiscard]] int ida_get_new(ida *ida, int *p_id);
void ida_remove(ida *ida, int id);
void ida_destroy(ida *ida);
}
