// The records of memory management: the page descriptor, the address space,
// its mappings and an unmapping pass.
//
// Each holds the fields that the code built so far uses, in their final
// order; the memory-management code adds the rest as it arrives.
#pragma once

#include <asm/pgtable.h>
#include <xumel/list.h>
#include <xumel/prio_tree.h>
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
    unsigned long vdso_base; // where the vDSO is mapped, 0 for nowhere
};

struct vm_area_struct;
struct file;

// Words of the auxiliary vector an address space keeps (type, value pairs).
#define MM_SAVED_AUXV_WORDS 52

// An address space. Changing its mappings takes mmap_sem for writing,
// looking them up (faults) for reading; the mapping fields name it by
// attribute. A function that reaches the space through current or a
// mapping's mm, where the analysis cannot see the caller's hold, asserts
// it (lock_assert_held). last_vma is stored by readers too, one word
// (find_vma_tree), and so is the fault lookup's second entry,
// last_vma_before: whatever clears or moves last_vma does the same to it.
struct mm_struct {
    vm_area_struct *vma_list GUARDED_BY(mmap_sem); // mappings in address order
    rb_tree_root vma_tree GUARDED_BY(mmap_sem);    // the same mappings, by address
    vm_area_struct *last_vma GUARDED_BY(mmap_sem); // what find_vma returned last
    unsigned long (*find_free_area)(file *f, unsigned long addr, unsigned long len,
                                    unsigned long pgoff, unsigned long flags);
    void (*note_unmapped)(mm_struct *mm, unsigned long addr);
    unsigned long map_base;       // lowest address of the free-area search
    unsigned long task_limit;     // size of the user address space
    // The largest hole below search_start, ~0: unmeasured.
    unsigned long gap_size_cache GUARDED_BY(mmap_sem);
    unsigned long search_start GUARDED_BY(mmap_sem); // where the next free-area search starts
    pgd_t *page_dir;
    atomic_t users; // tasks and borrowers; teardown at 0
    atomic_t refs;  // references to the record; all users count as one
    int vma_count GUARDED_BY(mmap_sem);
    anon_rwsem mmap_sem;
    spinlock_t page_table_lock; // one lock for all tables and the resident counts
    list_head swap_list_link;   // on the list of spaces that may hold swap entries
    long file_resident, anon_resident; // under page_table_lock
    unsigned long rss_peak; // high-water mark of the two counts above
    unsigned long vm_peak;  // high-water mark of total_pages
    unsigned long total_pages, locked_pages, shared_pages, exec_pages, stack_pages,
        reserved_pages;
    unsigned long default_vma_flags; // added to every new mapping
    unsigned long pte_table_count;   // page-table pages
    unsigned long code_start, code_end, data_start, data_end;
    unsigned long heap_start, heap_end;
    unsigned long stack_start, argv_start, argv_end, environ_start, environ_end;
    unsigned long saved_auxv[MM_SAVED_AUXV_WORDS]; // the loader's auxiliary vector, 0-ended
    unsigned long cpu_vm_mask; // processors that have run it
    mm_context context;
    unsigned long token_stamp, token_priority, token_interval;
    unsigned long dump_flags;
    void *dump_state;
    spinlock_t ioctx_lock;
    list_head aio_contexts;
    file *image_file;
    unsigned long image_file_vmas; // mappings with MAPF_EXECUTABLE
    list_head drop_link; // on the deferred-free queue once the last reference went
    // What last_vma held before its last change by find_vma_fault.
    vm_area_struct *last_vma_before GUARDED_BY(mmap_sem);
};

extern "C" mm_struct kernel_mm;

// Mapping flags.
enum : unsigned long {
    MAPF_READ = 0x1,
    MAPF_WRITE = 0x2,
    MAPF_EXEC = 0x4,
    MAPF_SHARED = 0x8,
    MAPF_MAYREAD = 0x10,
    MAPF_MAYWRITE = 0x20,
    MAPF_MAYEXEC = 0x40,
    MAPF_MAYSHARE = 0x80,
    MAPF_GROWSDOWN = 0x100,
    MAPF_RAWPFN = 0x400,
    MAPF_DENYWRITE = 0x800,
    MAPF_EXECUTABLE = 0x1000,
    MAPF_LOCKED = 0x2000,
    MAPF_IO = 0x4000,
    MAPF_SEQREAD = 0x8000,
    MAPF_RANDREAD = 0x10000,
    MAPF_NOCOPY = 0x20000,
    MAPF_NOEXPAND = 0x40000,
    MAPF_RESERVED = 0x80000,
    MAPF_ACCOUNT = 0x100000,
    MAPF_NORESERVE = 0x200000,
    MAPF_HUGE = 0x400000,
    MAPF_NONLINEAR = 0x800000,
    MAPF_INSERTPAGE = 0x2000000,
    MAPF_ALWAYSDUMP = 0x4000000,
    MAPF_CAN_NONLINEAR = 0x8000000,
    vma_mixed_map = 0x10000000,
    vma_pfn_at_mmap = 0x40000000,
    // A mapping with any of these never merges.
    MAPF_SPECIAL = MAPF_IO | MAPF_NOEXPAND | MAPF_RESERVED | MAPF_RAWPFN,
};
static_assert(MAPF_SPECIAL == 0xc4400);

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

// The link of a mapping in its file's mapping tree. A mapping whose file
// range equals one already in the tree is no tree node: it joins the list
// of that node's head (list members have no parent).
union vma_file_link {
    struct {
        prio_tree_node *left, *right, *parent;
    } tree; // a raw priority-tree node: the interval comes from the mapping
    struct {
        list_head list;
        void *parent; // none
        vm_area_struct *head;
    } set;
};

// A mapping of an address space.
struct vm_area_struct {
    mm_struct *mm;
    unsigned long start, end; // page-aligned, start < end
    vm_area_struct *next, *prev;
    unsigned long page_prot; // low word of the entries made for it
    unsigned long vm_flags;
    rb_tree_node tree_node;
    vma_file_link file_link;
    list_head anon_link; // on anon_vma's list
    struct anon_vma *anon_vma;
    const vm_area_ops *ops;
    // Page offset of start in the file; for anonymous mappings start / 4096
    // when made, so that merges and splits do the same arithmetic.
    unsigned long pgoff;
    file *file;
    void *private_data;
    // A page-aligned restart address, or the file's truncate sequence once
    // an unmapping pass has finished with this mapping; 0 forces a rescan.
    unsigned long truncate_stamp;
};

static inline unsigned long vma_pages(const vm_area_struct *vma) {
    return (vma->end - vma->start) >> PAGE_SHIFT;
}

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
