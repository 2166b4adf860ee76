// The records of memory management: the page descriptor, the address space,
// its mappings and an unmapping pass.
//
// Each holds the fields that the code built so far uses, in their final
// order; the memory-management code adds the rest as it arrives.
#pragma once

#include <asm/pgtable.h>
#include <xumel/list.h>
#include <xumel/rbtree.h>
#include <xumel/rwsem.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

// Page flag bits (bit numbers in page::flags).
enum page_flag_bits : unsigned {
    pgf_locked = 0,
    pgf_error = 1,
    pgf_referenced = 2,
    pgf_uptodate = 3,
    pgf_dirty = 4,
    pgf_lru = 5,
    pgf_active = 6,
    pgf_slab = 7,
    pgf_fs_private = 8,
    pgf_arch = 9, // instruction cache known clean
    pgf_reserved = 10,
    pgf_private = 11,
    pgf_private2 = 12,
    pgf_writeback = 13,
    pgf_head = 14,
    pgf_tail = 15,
    pgf_swapcache = 16,
    pgf_mapped_to_disk = 17,
    pgf_reclaim = 18,
    pgf_buddy = 19,
    pgf_swapbacked = 20,
    pgf_unevictable = 21,
    pgf_mlocked = 22,
};

struct address_space;

// One per page frame, in mem_map (frame n is mem_map[n]).
struct page {
    unsigned long flags; // page_flag_bits; bits 30-31: zone index
    atomic_t _count;
    atomic_t _mapcount;
    unsigned long private_data;
    address_space *mapping;
    unsigned long index;
    list_head lru;
};
static_assert(sizeof(page) == 32);

// The zone index lives in the top two bits of page::flags.
#define PAGE_ZONE_SHIFT 30
#define PAGE_FLAG_BITS_MASK 0x7fffffUL // the 23 flag bits

extern "C" {
extern page *mem_map;
extern unsigned long max_mapnr;
}

static inline unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - mem_map); }
static inline page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }

// The hardware context of an address space: its PID, or -1 while it has none.
struct mm_context {
    int id;
    int active; // kept 0 on this single processor
};

struct vm_area_struct;

// An address space.
struct mm_struct {
    vm_area_struct *mmap; // mappings in address order
    pgd_t *pgd;
    anon_rwsem mmap_sem;
    spinlock_t page_table_lock; // one lock for all tables of the space
    atomic_t mm_users, mm_count;
    list_head mmlist; // swap-off list link
    long mm_file_pages, mm_anon_pages;
    unsigned long hiwater_rss; // high-water mark of the two counts above
    unsigned long nr_ptes;     // page-table pages
    unsigned long cpu_vm_mask; // processors that have run it
    mm_context context;
};

extern "C" mm_struct kernel_mm;

// Mapping flags.
enum : unsigned long {
    vma_read = 0x1,
    vma_write = 0x2,
    vma_exec = 0x4,
    vma_shared = 0x8,
    vma_may_read = 0x10,
    vma_may_write = 0x20,
    vma_grows_down = 0x100,
    vma_pfn_map = 0x400,
    vma_locked = 0x2000,
    vma_io = 0x4000,
    vma_seq_read = 0x8000,
    vma_reserved = 0x80000,
    vma_account = 0x100000,
    vma_huge = 0x400000,
    vma_nonlinear = 0x800000,
    vma_insert_page = 0x2000000,
    vma_mixed_map = 0x10000000,
    vma_pfn_at_mmap = 0x40000000,
};

// Private and writable later: writes break a copy.
static constexpr bool vma_is_cow(unsigned long flags) { return (flags & 0x28) == 0x20; }

// What a fault asks of a mapping's fault and page_mkwrite operations.
struct fault_request {
    u32 flags;               // fault_req_*
    unsigned long pgoff;     // page offset in the file
    void *virtual_address;   // user address of the page
    struct page *page;       // the page found, filled by the operation
};

enum : u32 {
    fault_req_write = 0x1,
    fault_req_nonlinear = 0x2,
    fault_req_mkwrite = 0x4,
};

// Fault result bits.
enum : int {
    fault_oom = 0x1,
    fault_sigbus = 0x2,
    fault_major = 0x4,  // I/O was needed
    fault_write = 0x8,  // a copy was broken or the entry made writable
    fault_nopage = 0x100, // the operation installed the entry itself
    fault_locked = 0x200, // the page comes back locked
    fault_error = 0x13,
};

// A mapping's operations; an empty slot is null.
struct vm_area_ops {
    void (*open)(vm_area_struct *vma);
    void (*close)(vm_area_struct *vma);
    int (*fault)(vm_area_struct *vma, fault_request *req);
    int (*page_mkwrite)(vm_area_struct *vma, fault_request *req);
    int (*access)(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
    // Replaces the clearing of an entry during zapping; returns the old entry.
    pte_t (*clear_entry)(vm_area_struct *vma, unsigned long addr, pte_t *ptep, int full);
};

struct anon_vma;
struct file;

// A mapping of an address space.
struct vm_area_struct {
    mm_struct *vm_mm;
    unsigned long vm_start, vm_end;
    vm_area_struct *vm_next, *vm_prev;
    unsigned long vm_page_prot; // low word of the entries made for it
    unsigned long vm_flags;
    rb_tree_node vm_rb;
    list_head shared; // in the file's mapping list or its nonlinear list
    struct anon_vma *anon_vma;
    const vm_area_ops *vm_ops;
    unsigned long vm_pgoff; // page offset of vm_start in the file
    file *vm_file;
    void *vm_private_data;
    // A page-aligned restart address, or the file's truncate sequence once
    // an unmapping pass has finished with this mapping.
    unsigned long vm_truncate_count;
};

// What zapping removes: only pages of check_mapping (none: every page,
// private copies included), within [first_index, last_index].
struct unmap_details {
    vm_area_struct *nonlinear_vma;
    address_space *check_mapping;
    unsigned long first_index, last_index;
    spinlock_t *i_mmap_lock;
    unsigned long truncate_count;
};

// One unmapping pass over an address space. Pages are freed at once (nr is
// all ones); the array is kept for its shape.
struct unmap_batch {
    mm_struct *mm;
    unsigned long nr;
    unsigned long max;
    int need_flush;
    int fullmm;
    page **pages;
    page *local[8];
};
