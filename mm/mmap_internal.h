// What the mapping code shares among its own files (mm/mmap.cpp,
// mm/vma.cpp, mm/mprotect.cpp, mm/mremap.cpp, mm/mlock.cpp, mm/msync.cpp,
// mm/mincore.cpp): the record caches, the tree search, and the record
// upkeep that only the mapping calls use.
#pragma once

#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/mm.h>
#include <xumel/fs.h>
#include <xumel/mman.h>
#include <xumel/proc_fs.h>
#include <xumel/rmap.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/swap.h>

extern "C" {
// The place of address a in mm's tree: the first mapping ending above a
// (returned), the last one ending at or below it, and the link and parent
// at which a node for a would hang.
vm_area_struct *vma_find_place(mm_struct *mm, unsigned long a, vm_area_struct **pprev,
                               rb_tree_node ***plink, rb_tree_node **pparent)
    REQUIRES_SHARED(mm->mmap_sem);
void vma_link_into_mm(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
                      rb_tree_node **link, rb_tree_node *parent) REQUIRES(mm->mmap_sem);
void vma_rb_link(mm_struct *mm, vm_area_struct *vma, rb_tree_node **link, rb_tree_node *parent)
    REQUIRES(mm->mmap_sem);
void vma_link_list_tree(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
                        rb_tree_node **link, rb_tree_node *parent) REQUIRES(mm->mmap_sem);
void vma_unlink_file_locked(vm_area_struct *vma, file *f, address_space *mapping);
void vma_reshape(vm_area_struct *vma, unsigned long start, unsigned long end,
                 unsigned long pgoff, vm_area_struct *insert);
vm_area_struct *vma_copy_for_move(vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                  unsigned long pgoff);
int vma_wants_dirty_tracking(vm_area_struct *vma);
anon_vma *vma_find_mergeable_anon_vma(vm_area_struct *vma);
void vma_unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
                      unsigned long start, unsigned long end) REQUIRES(mm->mmap_sem);
vm_area_struct *vma_free_one(vm_area_struct *vma);

// A free range of len bytes for a mapping without a file, as
// get_unmapped_area finds it from hint, rounded up to align; when the
// hint's own range is free, place is where it links (mm/mmap.cpp).
unsigned long special_area_find(mm_struct *mm, unsigned long hint, unsigned long len,
                                unsigned long align, vma_place *place) REQUIRES(mm->mmap_sem);

// mmap's body once the flags are known (mm/mmap.cpp).
unsigned long vma_map_region(file *f, unsigned long addr, unsigned long len,
                             unsigned long flags, unsigned long vm_flags, unsigned long pgoff);
// The commitment check through the capability layer.
int mm_commit_pages(mm_struct *mm, long pages);

// Protection, remapping and residency (mm/mprotect.cpp, mm/mremap.cpp,
// mm/mincore.cpp).
int vma_apply_protection(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
                         unsigned long end, unsigned long newflags);
// The new access rights a range's entries are to take, for a caller that
// rewrites them itself (the stack's move): rewrite is false when the flags
// did not change.
struct vma_reprotect {
    bool rewrite, dirty_accountable;
    u32 prot;
};
// The rewrite *rp describes, in place over [start, end).
void vma_entries_reprotect(vm_area_struct *vma, unsigned long start, unsigned long end,
                           const vma_reprotect *rp);
vm_area_struct *mremap_check_vma(unsigned long addr, unsigned long old_len,
                                 unsigned long new_len, unsigned long *charged);
unsigned long vma_move(vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
                       unsigned long new_len, unsigned long new_addr);
unsigned long pgtables_move_range(vm_area_struct *vma, unsigned long old_addr,
                                  vm_area_struct *new_vma, unsigned long new_addr,
                                  unsigned long len);
// The same with each entry given the rights *rp describes as it moves.
unsigned long pgtables_move_range_reprotect(vm_area_struct *vma, unsigned long old_addr,
                                            unsigned long new_addr, unsigned long len,
                                            const vma_reprotect *rp);
int page_cache_resident(address_space *mapping, unsigned long index);

// mlock's locking of a range inside one mapping (mm/mlock.cpp).
int vma_fault_in_locked(vm_area_struct *vma, unsigned long start, unsigned long end);
}

// The place of addr looked up again, for a caller whose operation moved
// its mapping or changed the tree; by temporaries, so that the caller's own
// stay out of memory.
static __always_inline void vma_place_again(mm_struct *mm, unsigned long addr,
                                            vm_area_struct *&prev, rb_tree_node **&link,
                                            rb_tree_node *&parent) REQUIRES(mm->mmap_sem) {
    vm_area_struct *p;
    rb_tree_node **l, *pa;
    vma_find_place(mm, addr, &p, &l, &pa);
    prev = p;
    link = l;
    parent = pa;
}

// The special mapping flags can neither merge nor be grown.
static inline bool vma_is_special(unsigned long flags) { return flags & MAPF_SPECIAL; }

// From the slot in line, as fork's copies take theirs.
static inline vm_area_struct *vma_alloc_zeroed(void) {
    auto *vma = (vm_area_struct *)kmem_cache_alloc_fast(vm_area_cachep, GFP_KERNEL);
    if (vma)
        vma_record_clear(vma);
    return vma;
}
static inline void vma_record_free(vm_area_struct *vma) { kmem_cache_free_fast(vm_area_cachep, vma); }

// mm_exe_file_vma_added and mm_exe_file_vma_removed in line for the
// mapping calls and the teardown: the count raised or lowered, the file
// dropped with the last mapping.
static inline void mm_exe_file_vma_added_inline(mm_struct *mm) { mm->image_file_vmas++; }

// The program file let go with its last mapping.
static inline void mm_exe_file_release_inline(mm_struct *mm) {
    if (file *f = mm->image_file) {
        fput(f);
        mm->image_file = nullptr;
    }
}

static inline void mm_exe_file_vma_removed_inline(mm_struct *mm) {
    if (--mm->image_file_vmas == 0) [[unlikely]]
        mm_exe_file_release_inline(mm);
}

// The same for n mappings at once, a teardown's (none may be left then).
static inline void mm_exe_file_vmas_removed_inline(mm_struct *mm, unsigned long n) {
    if (n && (mm->image_file_vmas -= n) == 0)
        mm_exe_file_release_inline(mm);
}

// A removed mapping closed, its file reference dropped, its record freed
// to cache (vm_area_cachep, which a loop over records loads once): the next
// one. COUNTED, for the teardown's pass over every mapping of a space: the
// program file's mappings counted in *exe, the flag added with no branch,
// not one by one in the space, whose count the pass lowers once at its end
// (mm_exe_file_vmas_removed_inline).
template <bool COUNTED>
static inline vm_area_struct *vma_free_one_body(vm_area_struct *vma, kmem_cache *cache,
                                                unsigned long *exe) {
    static_assert(MAPF_EXECUTABLE == 0x1000);
    vm_area_struct *next = vma->next;
    if (vma->ops && vma->ops->close)
        vma->ops->close(vma);
    if (vma->file) {
        fput(vma->file);
        if (COUNTED)
            *exe += (vma->vm_flags >> 12) & 1;
        else if (vma->vm_flags & MAPF_EXECUTABLE)
            mm_exe_file_vma_removed_inline(vma->mm);
    }
    kmem_cache_free_fast(cache, vma);
    return next;
}

// In line for the teardown's loop over a whole space.
static inline vm_area_struct *vma_free_one_inline(vm_area_struct *vma,
                                                  kmem_cache *cache = vm_area_cachep) {
    return vma_free_one_body<false>(vma, cache, nullptr);
}

static inline vm_area_struct *vma_free_one_counted(vm_area_struct *vma, kmem_cache *cache,
                                                   unsigned long &exe) {
    return vma_free_one_body<true>(vma, cache, &exe);
}

// vma_reshape's first case, in line for the stack's move: an anonymous
// mapping whose new range leaves its neighbour alone takes its new bounds,
// under its anon_vma's lock when its start moves. False when the case does
// not hold: the caller reshapes it with vma_reshape.
__attribute__((always_inline)) static inline bool
vma_anon_bounds_set(vm_area_struct *vma, unsigned long start, unsigned long end,
                    unsigned long pgoff) NO_THREAD_SAFETY_ANALYSIS {
    vm_area_struct *next = vma->next;
    if (vma->file || (next && (end > next->start || end < vma->end)))
        return false;
    anon_vma *av = start != vma->start ? vma->anon_vma : nullptr;
    if (av)
        spin_lock(&av->lock);
    vma->start = start;
    vma->end = end;
    vma->pgoff = pgoff;
    if (av)
        spin_unlock(&av->lock);
    return true;
}

static inline unsigned long linear_index(const vm_area_struct *vma, unsigned long addr) {
    return ((addr - vma->start) >> PAGE_SHIFT) + vma->pgoff;
}

extern "C" {
vm_area_struct *find_vma_with_prev(mm_struct *mm, unsigned long addr, vm_area_struct **prev)
    REQUIRES_SHARED(mm->mmap_sem);

vm_area_struct *vma_find_or_grow(mm_struct *mm, unsigned long addr) REQUIRES_SHARED(mm->mmap_sem);

unsigned long free_area_search_up(file *f, unsigned long addr, unsigned long len,
                                  unsigned long pgoff, unsigned long flags);

void free_area_note_unmap(mm_struct *mm, unsigned long addr) REQUIRES(mm->mmap_sem);

bool mm_may_expand(mm_struct *mm, unsigned long pages);
}

// The frame, accessed, dirty and special bits an entry keeps across a
// change of protection.
static const u32 pte_kept_bits = 0xff000000 | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_SPECIAL;
static_assert(pte_kept_bits == 0xff043000);

// A present entry with the rights prot; a dirty page of a tracked mapping
// has been seen written and stays writable.
static inline pte_t pte_reprotected(pte_t old, u32 prot, bool dirty_accountable) {
    u32 low = (pte_low(old) & pte_kept_bits) | prot;
    if (dirty_accountable && (pte_low(old) & _PAGE_DIRTY))
        low |= _PAGE_RW;
    return (old & ~(pte_t)0xffffffff) | low;
}

// A migration entry for a write becomes one for a read; other entries that
// are not present stay as they are.
static inline pte_t pte_swap_reprotected(pte_t old) {
    if (pte_file(old))
        return old;
    swp_entry_t e = pte_to_swp_entry(old);
    if (swp_type(e) == SWP_MIGRATION_WRITE)
        return swp_entry_to_pte(swp_entry(SWP_MIGRATION_READ, swp_offset(e)));
    return old;
}

// The heuristic's free estimate: the page counters as they stand (exact
// on the one processor, never below zero: read without the general
// reader's clamp), the free swap slots at none when negative (a swapoff
// draining its area), a 32nd kept back for a task without the capability.
static __always_inline unsigned long vm_commit_free_estimate(int admin) {
    long swap_free = free_swap_slots > 0 ? free_swap_slots : 0;
    unsigned long free = (unsigned long)atomic_read(&vm_stat[vm_nr_file_pages]) +
                         (unsigned long)atomic_read(&vm_stat[vm_nr_slab_reclaimable]) + swap_free;
    if (!admin)
        free -= free / 32;
    return free;
}

// vm_commit_check's first test in line: the default heuristic policy whose
// free estimate alone, without the free pages, covers the charge, which it
// takes; any other case is vm_commit_check's, which makes the same tests
// again.
static __always_inline int vm_commit_check_in_line(mm_struct *mm, long pages, int admin) {
    if (likely(overcommit_memory == 0)) {
        if (likely(vm_commit_free_estimate(admin) > (unsigned long)pages)) {
            committed_pages += pages;
            return 0;
        }
    }
    return vm_commit_check(mm, pages, admin);
}

// mm_commit_pages in line: the capability tested here and the check called
// directly, with no wrapper's frame on the mapping paths.
static __always_inline int mm_commit_pages_in_line(mm_struct *mm, long pages) {
    return vm_commit_check_in_line(mm, pages,
                                   cap_raised(current_cred()->cap_effective, PRIV_ADMIN));
}
