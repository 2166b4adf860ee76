// Virtually contiguous kernel areas: the window above directly mapped
// memory, its spans and area records (mm/vmalloc.cpp), and the small
// mappings carved out of per-processor blocks with the congruent area sets
// (mm/vmap_blocks.cpp).
#pragma once

#include <asm/pgtable.h>
#include <xumel/gfp.h>
#include <xumel/types.h>

struct page;
struct seq_iter_ops;

// Area flags.
enum : unsigned long {
    VM_AREA_IOREMAP = 0x1,
    VM_AREA_VMALLOC = 0x2,          // backed by pages allocated here
    VM_AREA_VMAP = 0x4,             // the caller's pages
    VM_AREA_USER = 0x8,             // may be mapped into a process
    VM_AREA_PAGES_VMALLOCED = 0x10, // the page array itself is a vmalloc area
    VM_AREA_UNLISTED = 0x20,        // not yet on vm_struct_list
};
// The I/O remap code's name for the I/O area flag.
#define VM_IOREMAP VM_AREA_IOREMAP

// One area with a record; size includes the trailing guard page.
struct vm_struct {
    vm_struct *next;
    void *addr;
    unsigned long size;
    unsigned long flags;
    page **pages;
    unsigned int nr_pages;
    unsigned long phys_addr;
    void *caller;
};
static_assert(sizeof(vm_struct) == 32);

extern "C" {
extern const seq_iter_ops vmallocinfo_op;
// The vmalloc area's used bytes and largest free chunk.
struct vmalloc_usage {
    unsigned long used, largest_chunk;
};
void vmalloc_usage_info(vmalloc_usage *out);
}

// The window: from 16 MB above directly mapped memory, rounded down to
// 16 MB, to the bottom of the early I/O remap region. Read at each use.
static inline unsigned long vmarea_start(void) { return VMALLOC_START; }
static inline unsigned long vmarea_end(void) { return VMALLOC_END; }
static inline bool addr_in_vmalloc_range(unsigned long a) {
    return a >= vmarea_start() && a < vmarea_end();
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
vm_struct *vm_area_reserve(unsigned long size, unsigned long flags, void *caller);
vm_struct *vm_area_get_on_node(unsigned long size, unsigned long flags, int node, gfp_t gfp_mask);
vm_struct *vm_area_remove(const void *addr);
void free_vm_area(vm_struct *area);
vm_struct *alloc_vm_area(unsigned long size);
void vm_area_register_boot(vm_struct *area, unsigned long align);

void *vmalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *vmalloc_executable(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot);
void *vmalloc_range_alloc(unsigned long size, unsigned long align, gfp_t gfp_mask, u32 prot,
                          int node, void *caller);
void *vm_area_fill(vm_struct *area, gfp_t gfp_mask, u32 prot);
void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot);
void vfree(const void *addr);
void vunmap(const void *addr);
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
long vmalloc_area_read(char *buf, char *addr, unsigned long count);
long vmalloc_area_write(char *buf, char *addr, unsigned long count);
void vmalloc_sync_all(void);
void vmalloc_area_init(void);

// Per-processor blocks and congruent sets.
void *vm_map_ram(page **pages, unsigned int count, int node, u32 prot);
void vm_unmap_ram(const void *addr, unsigned int count);
void vm_unmap_aliases(void);
vm_struct **vm_area_get_congruent_set(const unsigned long *offsets, const unsigned long *sizes,
                                      int count, unsigned long align, gfp_t gfp_mask);
void vm_area_free_set(vm_struct **areas, int count);
}
