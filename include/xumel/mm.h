// Page descriptors as the page allocator sees them: reference and map
// counts, the zone of a page, buddy marking, compound blocks, and the
// allocator's global figures and set-up entry points.
#pragma once

#include <asm/cache.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <xumel/atomic.h>
#include <xumel/bitops.h>
#include <xumel/gfp.h>
#include <xumel/mm_types.h>
#include <xumel/mmzone.h>
struct sysctl_table;

static inline int page_count(const page *p) { return __atomic_load_n(&p->_count.counter, __ATOMIC_RELAXED); }
static inline void set_page_count(page *p, int v) { __atomic_store_n(&p->_count.counter, v, __ATOMIC_RELAXED); }
static inline void get_page(page *p) { __atomic_fetch_add(&p->_count.counter, 1, __ATOMIC_RELAXED); }
// Drops one reference; true when it was the last.
static inline bool put_page_testzero(page *p) {
    return atomic_dec_and_test(&p->_count);
}
static inline int page_mapcount(const page *p) { return p->_mapcount.counter + 1; }
static inline void reset_page_mapcount(page *p) { p->_mapcount.counter = -1; }

static inline int page_zonenum(const page *p) { return (int)(p->flags >> PAGE_ZONE_SHIFT); }
static inline void set_page_zone(page *p, int zone_idx) {
    p->flags = (p->flags & ~(3UL << PAGE_ZONE_SHIFT)) | ((unsigned long)zone_idx << PAGE_ZONE_SHIFT);
}
static inline zone *page_zone(const page *p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
// The zone a page's flags name.
static __always_inline zone *flags_zone(unsigned long f) {
    return &contig_page_data.node_zones[f >> PAGE_ZONE_SHIFT];
}

static inline bool page_flag(const page *p, unsigned bit) { return test_bit(bit, &p->flags); }
// Plain updates: only with interrupts off or on a page nobody else can see
// (an I/O's end changes the same word from an interrupt).
static inline void page_flag_set(page *p, unsigned bit) { __set_bit(bit, &p->flags); }
static inline void page_flag_clear(page *p, unsigned bit) { __clear_bit(bit, &p->flags); }

static inline bool PageBuddy(const page *p) { return page_flag(p, pgf_buddy); }
static inline bool PageTail(const page *p) { return page_flag(p, pgf_tail); }
static inline bool PageHead(const page *p) { return page_flag(p, pgf_head); }
static inline bool PageReserved(const page *p) { return page_flag(p, pgf_reserved); }
static inline bool PageHighMem(const page *p) { return is_highmem_idx(page_zonenum(p)); }

static inline page *compound_head(page *p) {
    return PageTail(p) ? (page *)p->private_data : p;
}
// The order of a compound block, kept in the second page.
static inline unsigned long compound_order(const page *p) {
    return PageHead(p) ? (unsigned long)p[1].lru.prev : 0;
}

// Direct-mapped address of a low-memory page.
static inline void *lowmem_page_address(const page *p) { return __va(page_to_pfn(p) << PAGE_SHIFT); }
static inline page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }

typedef void compound_page_dtor(page *);

extern "C" {
extern unsigned long totalram_pages;
extern unsigned long totalhigh_pages;
extern unsigned long num_physpages;
extern unsigned long min_low_frame, max_low_frame, max_frame;

void zonelists_build_all(void);
unsigned long nr_free_buffer_pages(void);
// The allocator's vm settings and their sysctl handlers: the generic
// integer handling, then what depends on the setting is recomputed after a
// successful write (mm/page_alloc.cpp).
extern int min_free_kbytes;
extern int lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
int min_free_kbytes_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                            loff_t *ppos);
int lowmem_reserve_ratio_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                 loff_t *ppos);
int percpu_pagelist_fraction_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                     loff_t *ppos);

// Large boot-time hash tables (mm/boot_hash.cpp). entries 0: one bucket per
// 2^scale bytes of low memory; limit 0: at most a sixteenth of memory. The
// table is not cleared; shift and mask may be null.
enum : int {
    HASH_BOOT_MEMORY = 0x1, // from the boot allocator
    HASH_MIN_SHIFT = 0x2,   // *shift is the least size (boot memory only)
};
void *boot_hash_table_alloc(const char *name, unsigned long bucketsize, unsigned long numentries,
                            int scale, int flags, unsigned int *shift, unsigned int *mask,
                            unsigned long limit);

// Memory set-up of the processor layer (arch/powerpc/mm/init_32.cpp).
void bootmem_setup(void);
void paging_zones_init(void);
void memory_release_init(void);
void init_sections_free(void);
// Kernel addresses of the initial RAM disk's pages.
void free_initrd_mem(unsigned long start, unsigned long end);
}

// Small memory operations of the processor layer (arch/powerpc/mm/mem.cpp).
struct file;
// The page is no longer clean for execution (the atomic clear only when
// the flag is set).
static inline void flush_dcache_page(page *p) {
    if (test_bit(pgf_arch, &p->flags))
        clear_bit(pgf_arch, &p->flags);
}
extern "C" {
// Makes the instruction cache see len bytes written at a user address of p.
void flush_icache_user_range(vm_area_struct *vma, page *p, unsigned long address,
                             unsigned long len);
// The protection for mapping physical memory: non-RAM frames uncached and
// guarded.
u32 phys_mem_access_prot(file *f, unsigned long pfn, unsigned long size, u32 prot);
// Calls func for every RAM range within [start_pfn, start_pfn + nr_pages),
// clipped, in address order; the first non-zero result, 0, or -1 when no
// RAM lies in the range.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long pfn, unsigned long nr, void *arg));
}

// clear_user_page's steps inline, for the fault path: one page zeroed, no
// longer clean for execution.
static inline void clear_user_page_inline(void *addr, page *p) {
    clear_pages(addr, 0);
    clear_bit(pgf_arch, &p->flags);
}

// Page tables and fault handling (mm/memory.cpp).
#define GFP_HIGHUSER (GFP_KERNEL | __GFP_HARDWALL | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_KERNEL | __GFP_HARDWALL | __GFP_HIGHMEM | __GFP_MOVABLE)

struct inode;
struct anon_vma;

extern "C" {
extern unsigned long zero_page_frame;  // frame of empty_zero_page
extern char empty_zero_page[PAGE_SIZE];
// Recorded by a core initcall.

int mm_resolve_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, int write);
// The unmapped page of a private file mapping at addr made the current
// process's own, the bytes from addr to its end zeroed rather than copied
// (a loader's bss tail); false when the page is not such a page, and the
// caller clears them through the mapping.
bool fault_in_private_head(unsigned long addr);
// The same in mm with its mmap_sem held, for reading or writing.
bool fault_in_private_head_locked(mm_struct *mm, unsigned long addr)
    REQUIRES_SHARED(mm->mmap_sem);
// The page at addr of vma, which allows the access, faulted in and held,
// for a space its caller alone reaches (an exec's argument stack).
page *user_page_fault_in(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int write)
    REQUIRES_SHARED(mm->mmap_sem);
int kernel_pte_table_alloc(pgd_t *dir_entry, unsigned long address);
page *pte_normal_page(vm_area_struct *vma, unsigned long address, pte_t entry);
void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows);
int inode_range_punch(inode *ino, s64 start, s64 end);
// Fork: the tables of every mapping of src that fork copies, into dst.
int mm_copy_fork_page_tables(mm_struct *dst, mm_struct *src) REQUIRES(src->mmap_sem);
// Whether fork copies vma's page tables (mm_copy_fork_page_tables): huge,
// nonlinear, raw-frame and inserted pages, and anything with an anon_vma;
// faults refill the rest.
static inline bool vma_tables_copied(const vm_area_struct *vma) {
    return (vma->vm_flags & (MAPF_HUGE | MAPF_NONLINEAR | MAPF_RAWPFN | MAPF_INSERTPAGE)) ||
           vma->anon_vma;
}

// Process mappings (mm/mmap.cpp); the caller holds mmap_sem, for writing
// where mappings change.
extern s64 committed_pages;
extern int overcommit_memory; // 0 heuristic, 1 always, else strict
extern int overcommit_ratio;
extern int max_map_count;
extern int randomize_va_space;

vm_area_struct *find_vma_tree(mm_struct *mm, unsigned long addr) REQUIRES_SHARED(mm->mmap_sem);
// The first mapping whose end lies above addr, or null (also for a null
// mm). The one-entry cache answers in line; a miss descends the tree.
inline vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) REQUIRES_SHARED(mm->mmap_sem) {
    if (!mm)
        return nullptr;
    vm_area_struct *vma = mm->last_vma;
    // One compare: start <= addr < end.
    if (likely(vma && addr - vma->start < vma->end - vma->start))
        return vma;
    return find_vma_tree(mm, addr);
}
// find_vma for a fault (mm not null): a miss of the cache tries the
// mapping it held before (faults alternate between a program's text and
// its data or stack), then the cached mapping's neighbour on addr's side,
// where a program's faults mostly move (its read-only data, text and data
// lie side by side), before the tree. The two entries are noted as the
// tree's result is, by a reader.
// Its road past a miss of the cache (vma, the cached mapping), in line in
// the fault handler, whose cache hit needs no test of the start.
__attribute__((always_inline)) inline vm_area_struct *
find_vma_fault_miss(mm_struct *mm, vm_area_struct *vma, unsigned long addr)
    REQUIRES_SHARED(mm->mmap_sem) NO_THREAD_SAFETY_ANALYSIS {
    if (likely(vma)) {
        vm_area_struct *n = mm->last_vma_before;
        if (!n || addr - n->start >= n->end - n->start) {
            n = addr < vma->start ? vma->prev : vma->next;
            if (!n || addr - n->start >= n->end - n->start) {
                n = find_vma_tree(mm, addr);
                if (n)
                    mm->last_vma_before = vma;
                return n;
            }
        }
        mm->last_vma = n;
        mm->last_vma_before = vma;
        return n;
    }
    return find_vma_tree(mm, addr);
}
inline vm_area_struct *find_vma_fault(mm_struct *mm, unsigned long addr)
    REQUIRES_SHARED(mm->mmap_sem) NO_THREAD_SAFETY_ANALYSIS {
    vm_area_struct *vma = mm->last_vma;
    if (likely(vma) && addr - vma->start < vma->end - vma->start)
        return vma;
    return find_vma_fault_miss(mm, vma, addr);
}
int vma_grow_stack(vm_area_struct *vma, unsigned long address);
unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len,
                                unsigned long pgoff, unsigned long flags);
unsigned long do_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff);
// do_mmap_pgoff with MAP_IMAGE_SEGMENT for each of a program image's fixed
// segments, in one call: 0 or the first failure's error.
#define MAP_IMAGE_SEGMENT (MAP_PRIVATE | MAP_FIXED | MAP_DENYWRITE | MAP_EXECUTABLE)
struct image_segment {
    unsigned long addr, len, prot, pgoff;
};
long do_mmap_image_segments(file *f, const image_segment *seg, int n);
int do_munmap(mm_struct *mm, unsigned long start, unsigned long len) REQUIRES(mm->mmap_sem);
unsigned long do_brk(unsigned long addr, unsigned long len);
int mm_map_special_pages(mm_struct *mm, unsigned long addr, unsigned long len,
                         unsigned long flags, page **pages) REQUIRES(mm->mmap_sem);
// Where a new mapping goes in its space's list and tree; no link when the
// place is still to be found.
struct vma_place {
    vm_area_struct *prev;
    rb_tree_node **link;
    rb_tree_node *parent;
};
// mm_map_special_pages at the place that mm's own search for a special
// area gave for addr.
int mm_map_special_pages_at(mm_struct *mm, unsigned long addr, unsigned long len,
                            unsigned long flags, page **pages, const vma_place *place)
    REQUIRES(mm->mmap_sem);
// Both in one call: len bytes mapped at the base that search gives for
// room bytes from hint, *basep set to that base before the mapping is
// made and to 0 again when it fails.
int mm_map_special_pages_near(mm_struct *mm, unsigned long hint, unsigned long room,
                              unsigned long align, unsigned long len, unsigned long flags,
                              page **pages, unsigned long *basep) REQUIRES(mm->mmap_sem);
void mm_teardown_all(mm_struct *mm);
int vm_commit_check(mm_struct *mm, long pages, int admin);
unsigned long vm_get_page_prot(unsigned long flags);
// The low-address check of a new mapping through the capability layer.
int mm_low_address_check(unsigned long addr);
// A new program's stack (mm/mremap.cpp): the whole mapping takes new flags,
// then moves down by shift bytes with its page tables; 0, -EFAULT when
// another mapping is in the way, -ENOMEM when the move falls short.
int vma_stack_relocate(vm_area_struct *vma, unsigned long flags, unsigned long shift);
// The bottom-up placement of a new program image (mm/util.cpp).
void mm_pick_mmap_layout(mm_struct *mm);

// Address-space records (kernel/fork.cpp).
struct kmem_cache;
extern kmem_cache *mm_cachep;      // "mm_struct"
extern kmem_cache *vm_area_cachep; // "vm_area_struct"
mm_struct *mm_record_alloc(void);
// A record's slot in its cache is three cache lines: the record, the slab's
// free pointer after it (the cache has a constructor, which also keeps it
// from being merged into kmalloc-96) and the padding to the slab's least
// alignment, 96 bytes apart (checked where the cache is made). So a fresh
// record is zeroed by three line clears, the free pointer and the padding
// with it, which nothing reads while the record is in use.
#define VMA_RECORD_BYTES 96
static_assert(sizeof(vm_area_struct) + sizeof(void *) <= VMA_RECORD_BYTES &&
              VMA_RECORD_BYTES == 3 * L1_CACHE_BYTES);
static inline void vma_record_clear(vm_area_struct *vma) {
    asm volatile("dcbz 0,%0\n\t"
                 "dcbz %1,%0\n\t"
                 "dcbz %2,%0"
                 :
                 : "r"(vma), "b"(L1_CACHE_BYTES), "b"(2 * L1_CACHE_BYTES)
                 : "memory");
}
// Guards the list of address spaces that swap-off walks (mm/mmap.cpp).
extern spinlock_t mm_list_lock;
void mmput(mm_struct *mm);
void __mmdrop(mm_struct *mm);
// Fork's copies of oldmm's mappings appended to mm's list, which nobody
// else sees yet, each on its anon_vma's list and beside its source in its
// file's mapping tree, opened, commit charged; mm's tree is built from the
// list once for all at the end. 0 or -ENOMEM, the copies made so far
// linked and in the tree (mm/vma.cpp).
int vma_list_copy_for_fork(mm_struct *mm, mm_struct *oldmm)
    REQUIRES(mm->mmap_sem, oldmm->mmap_sem);

// Mapping-record upkeep (mm/vma.cpp).
int mm_insert_vma(mm_struct *mm, vm_area_struct *vma) REQUIRES(mm->mmap_sem);
// The same for the first mapping of an empty space, without a file or an
// anon_vma (a new program's stack): nothing to search or to link beside.
int mm_insert_first_vma(mm_struct *mm, vm_area_struct *vma) REQUIRES(mm->mmap_sem);
int vma_split(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
    REQUIRES(mm->mmap_sem);
vm_area_struct *vma_try_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr,
                              unsigned long end, unsigned long vm_flags, anon_vma *av, file *f,
                              unsigned long pgoff) REQUIRES(mm->mmap_sem);

// Locked pages (mm/mlock.cpp).
int can_do_mlock(void);
long vma_lock_pages(vm_area_struct *vma, unsigned long start, unsigned long end);
struct uid_account;
int shm_lock_charge(size_t size, uid_account *user);
void shm_lock_refund(size_t size, uid_account *user);
struct rlimit;

void vma_file_share_link(vm_area_struct *vma, vm_area_struct *old);
vm_area_struct *vma_file_tree_next(vm_area_struct *vma, prio_tree_iter *iter);
// Drops a reference; the last frees the page (mm/swap.cpp).
void put_page(page *p);
// The default migration operation of an address space: 0 or -EAGAIN.
struct address_space;
int migrate_page(address_space *mapping, page *newpage, page *p);
}

// A reference of a page whose flags read fl given back in line when the
// page is not compound and the reference not its last; false when it is
// put_page's to give back (put_page also stops on a count already at 0).
static __always_inline bool page_release_quick(page *p, unsigned long fl) {
    return likely(!(fl & (1UL << pgf_head | 1UL << pgf_tail))) &&
           likely(atomic_dec_above<1>(&p->_count) > 1);
}

// Drops a reference that is seldom the last: in line when
// page_release_quick can, else by put_page.
static __always_inline void put_page_unless_last(page *p) {
    if (page_release_quick(p, READ_ONCE(p->flags)))
        return;
    put_page(p);
}

// Every mapping in root whose page range meets [first, last].
#define vma_file_tree_foreach(vma, iter, root, first, last)                    \
    for (prio_tree_iter_init(iter, root, first, last), vma = nullptr;           \
         (vma = vma_file_tree_next(vma, iter)) != nullptr;)

// Drops a structural reference; the last frees the record.
static inline void mmdrop(mm_struct *mm) {
    if (atomic_dec_and_test(&mm->refs))
        __mmdrop(mm);
}

// Raises the resident high-water mark to the current count.
static inline void mm_rss_peak_update(mm_struct *mm) {
    unsigned long rss = (unsigned long)(mm->file_resident + mm->anon_resident);
    if (mm->rss_peak < rss)
        mm->rss_peak = rss;
}

static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_page_frame; }

// Pinning, following and mapping user pages (mm/user_pages.cpp) and the
// fast pinning path (arch/powerpc/mm/gup.cpp).
enum : unsigned {
    follow_write = 0x1, // a writable entry is required; faults are write faults
    follow_touch = 0x2, // mark the page accessed, and dirty for writes
    follow_get = 0x4,   // take a reference on each page (exactly when pages are wanted)
    follow_dump = 0x8,  // core dump: leave holes, never the zero page
    follow_force = 0x10, // the mapping's "may" rights are enough
};

// Called by apply_to_page_range for each page with its entry, the table page
// and the address; a non-zero result ends the walk.
typedef int (*pte_fn_t)(pte_t *ptep, page *table, unsigned long addr, void *data);

struct task_struct;

extern "C" {
int get_user_pages(task_struct *task, mm_struct *mm, unsigned long start, int count, int write,
                   int force, page **pages, vm_area_struct **vmas);
// Without mmap_sem for pages already mapped.
int get_user_pages_fast(unsigned long start, int count, int write, page **pages);
// Interrupt-safe fast pinning: not provided, pins nothing (mm/util.cpp).
int __get_user_pages_fast(unsigned long start, int count, int write, page **pages);
// get_user_pages for the current task under its mmap_sem (mm/util.cpp).
int user_pages_pin(unsigned long start, int count, int write, page **pages);
// Bytes transferred; takes the task's mmap_sem itself.
int access_process_vm(task_struct *task, unsigned long addr, void *buf, int len, int write);

// The access operation of physical-memory mappings.
int phys_mapping_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                    unsigned long size, unsigned long prot);
}
