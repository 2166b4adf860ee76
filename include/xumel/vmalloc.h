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

vm_struct *vm_area_reserve(unsigned long size, unsigned long flags, void *caller);

void *vmalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot);
void vfree(const void *addr);
void vunmap(const void *addr);
long vmalloc_area_read(char *buf, char *addr, unsigned long count);
long vmalloc_area_write(char *buf, char *addr, unsigned long count);
void vmalloc_sync_all(void);
void vmalloc_area_init(void);

}
