// What the area allocator and the per-processor blocks share: the spans
// of the window, their tree and list, the lazy frees, the area list and the
// block queue.
#pragma once

#include <xumel/list.h>
#include <xumel/rbtree.h>
#include <xumel/rcupdate.h>
#include <xumel/spinlock.h>
#include <xumel/vmalloc.h>

// Span flags.
enum : unsigned long {
    VMAP_SPAN_LAZY = 0x1,
    VMAP_SPAN_PURGING = 0x2,
    VMAP_SPAN_AREA = 0x4, // private is a vm_struct
};

// One claimed address range [start, end).
struct vmap_span {
    unsigned long start;
    unsigned long end;
    unsigned long flags;
    rb_tree_node rb;
    list_head list; // address order; readers walk it under RCU
    list_head purge_list;
    void *private_data;
    rcu_head rcu;
};
static_assert(sizeof(vmap_span) <= 64);

// Lazily freed pages beyond which a free purges.
#define VMAP_LAZY_MAX 8192

// Blocks of vm_map_ram: 4 MB each, runs of at most 32 pages.
#define VMAP_CHUNK_PAGES 1024
#define VMAP_CHUNK_SIZE (VMAP_CHUNK_PAGES * PAGE_SIZE)
#define VMAP_CHUNK_MAX_PAGES 32

struct vmap_chunk_queue {
    spinlock_t lock;
    list_head free; // blocks with pages never handed out, newest first
};

struct vmap_chunk {
    spinlock_t lock;
    vmap_span *span;
    vmap_chunk_queue *queue;
    unsigned long free;  // pages never handed out
    unsigned long dirty; // pages handed out and unmapped since
    unsigned long alloc_map[VMAP_CHUNK_PAGES / 32];
    unsigned long dirty_map[VMAP_CHUNK_PAGES / 32];
    list_head free_list;
    rcu_head rcu;
    list_head purge;
};
static_assert(sizeof(vmap_chunk) <= 512);

extern "C" {
extern rb_tree_root vmap_span_tree;
extern list_head vmap_span_list;
extern spinlock_t vmap_span_lock;
extern atomic_t vmap_lazy_pages;
extern vm_struct *vm_struct_list;
extern rwlock_t vm_struct_list_lock;
extern unsigned long vmap_congruent_ceiling;
extern vmap_chunk_queue vmap_chunk_queue_cpu0;

// Spans.
vmap_span *vmap_span_alloc(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, int node, gfp_t gfp_mask);
vmap_span *vmap_span_find(unsigned long addr);
void vmap_span_insert(vmap_span *va);
void vmap_span_remove(vmap_span *va);
void vmap_span_free_lazy(vmap_span *va);
void vmap_span_unmap_free(vmap_span *va);
void vmap_lazy_purge(unsigned long *start, unsigned long *end, int sync, int force_flush);
void vmap_lazy_force(void);

// Kernel page tables of the window.
[[nodiscard]] int kernel_range_map_pages(unsigned long start, unsigned long end, u32 prot,
                                         page **pages);
void kernel_range_unmap_ptes(unsigned long start, unsigned long end);

// The area list, and the purge of fragmented blocks.
void vm_struct_list_insert(vm_struct *area);
void vmap_chunk_purge_fragmented(void);
}

extern "C" {
// Kernel page tables of the window.
[[nodiscard]] int map_kernel_range_noflush(unsigned long addr, unsigned long size, u32 prot,
                                           page **pages);

void kernel_range_unmap_noflush(unsigned long addr, unsigned long size);

void kernel_range_unmap(unsigned long addr, unsigned long size);

[[nodiscard]] int map_vm_area(vm_struct *area, u32 prot, page ***pages);

// Areas.
vm_struct *vm_area_get(unsigned long size, unsigned long align, unsigned long flags,
                       unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
                       void *caller);

vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                         unsigned long end);

vm_struct *vm_area_get_range_caller(unsigned long size, unsigned long flags, unsigned long start,
                                    unsigned long end, void *caller);

vm_struct *vm_area_get_default(unsigned long size, unsigned long flags);

vm_struct *vm_area_get_on_node(unsigned long size, unsigned long flags, int node, gfp_t gfp_mask);

vm_struct *vm_area_remove(const void *addr);

void free_vm_area(vm_struct *area);

vm_struct *alloc_vm_area(unsigned long size);

void vm_area_register_boot(vm_struct *area, unsigned long align);

void *vmalloc_user(unsigned long size);

void *vmalloc_32(unsigned long size);

void *vmalloc_32_user(unsigned long size);

void *vmalloc_executable(unsigned long size);

void *__vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot);

void *vmalloc_range_alloc(unsigned long size, unsigned long align, gfp_t gfp_mask, u32 prot,
                          int node, void *caller);

void *vm_area_fill(vm_struct *area, gfp_t gfp_mask, u32 prot);

page *vmalloc_to_page(const void *addr);

unsigned long vmalloc_to_pfn(const void *addr);
}
