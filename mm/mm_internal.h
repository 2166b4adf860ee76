// What the page allocator, the node and zone set-up, the VM counters, the
// memory report, the page-table code and the page cache's readers share
// among themselves.
#pragma once

#include <asm/pgalloc.h>
#include <xumel/backing-dev.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/fault_anon.h>
#include <xumel/fault_file.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/migrate.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmzone.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/rmap.h>
#include <xumel/seq_file.h>
#include <xumel/slab_fast.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>
#include <xumel/swapfile.h>
#include <xumel/uaccess.h>
#include <xumel/uio.h>
#include <xumel/vmalloc.h>
#include <xumel/vmstat.h>
#include <xumel/writeback.h>
#include <xumel/writeback_states.h>

// page_mapping in line: the swap cache for a page in it, none for another
// anonymous page, else the page's own mapping.
static inline address_space *page_mapping_inline(page *p) {
    BUG_ON(PageSlab(p));
    if (unlikely(PageSwapCache(p)))
        return &swap_cache_space;
    if (PageAnon(p))
        return nullptr;
    return p->mapping;
}

// A reference of a page that is not compound given back in line; the last
// one through put_page.
// The count is lowered while it is above 1, with no barrier: the one
// processor keeps the page's accesses before it in program order
// (unlock_page_release_inline).
// The count's test branches from inside the reservation loop to the call,
// with no compare of the value found after it.
static inline void page_release_single_inline(page *p) {
    atomic_add_unless_goto(&p->_count.counter, "ble", 1, -1, last);
    return;
last:
    put_page(p);
}

// page_cache_release in line for a reference that is not the last of a
// page that is not compound; the last one and compound pages through
// put_page.
static inline void page_cache_release_inline(page *p) {
    if (likely(!(READ_ONCE(p->flags) & (1UL << pgf_head | 1UL << pgf_tail))))
        page_release_single_inline(p);
    else
        put_page(p);
}

// mark_page_accessed in line: a page not yet referenced only gains the bit;
// one already referenced goes through the call only when it would be
// activated (on the LRU, neither active nor unevictable).
static inline void mark_page_accessed_inline(page *p) {
    unsigned long flags = READ_ONCE(p->flags);
    if (likely(!(flags & 1UL << pgf_referenced)))
        set_bit(pgf_referenced, &p->flags);
    else if ((flags & (1UL << pgf_active | 1UL << pgf_unevictable | 1UL << pgf_lru)) ==
             1UL << pgf_lru)
        mark_page_accessed(p);
}


__attribute__((always_inline)) static inline int filemap_fault_inline(vm_area_struct *vma,
                                                                      fault_request *vmf) {
    page *p;
    bool locked;
    int ret = filemap_fault_try(vma, vmf->pgoff, &p, &locked);
    if (unlikely(ret < 0))
        return filemap_fault_slow(vma, vmf, p, locked);
    if (ret == fault_locked)
        vmf->page = p;
    return ret;
}

__attribute__((always_inline)) static inline page *find_lock_page_inline(address_space *mapping,
                                                                         unsigned long offset) {
    for (;;) {
        page *p = find_get_page_inline(mapping, offset);
        if (!p)
            return nullptr;
        lock_page(p);
        if (likely(p->mapping == mapping)) {
            BUG_ON(p->index != offset);
            return p;
        }
        unlock_page(p);
        page_cache_release(p);
    }
}

// Attempt flags: one try over the zone list.
enum : int {
    attempt_wmark_min = 0,
    attempt_wmark_low = 1,
    attempt_wmark_high = 2,
    attempt_wmark_mask = 3,
    attempt_no_wmark = 0x4,
    attempt_harder = 0x10,
    attempt_urgent = 0x20,
};

// Zone bits of a request to its highest usable zone, one byte per value
// (mm/mmzone.cpp): one load gives the zone and the check. An invalid
// combination (more than one of the DMA, high and DMA32 bits) is a broken
// invariant.
static constexpr u8 gfp_zone_invalid = 0xff;
extern "C" const u8 gfp_zone_of[gfp_zone_mask + 1];
static inline int gfp_zone(gfp_t gfp) {
    unsigned z = gfp_zone_of[gfp & gfp_zone_mask];
    BUG_ON(z > zone_type_movable);
    return (int)z;
}

extern "C" {
// The page allocator (mm/page_alloc.cpp).
extern unsigned long reserve_pages_total;
extern unsigned long pagecache_pages_total;
extern int oom_killer_off;
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];
extern int mobility_grouping_off;

int zone_watermark_check(zone *z, int order, unsigned long mark, int classzone_idx, int attempt);
void pages_split_block(page *p, unsigned int order);
void compound_page_prepare(page *p, unsigned long order);
void compound_page_free(page *p);
void pcp_drain_all(void);
// n single pages into pages[], as n alloc_pages(gfp, 0) calls in a row would
// give them, stopping at the first that fails: the number given.
unsigned alloc_pages_bulk(gfp_t gfp, unsigned n, page **pages);
void pcp_list_setup(pcp_list *pcp, unsigned long batch);
int zone_pcp_batch_size(zone *z);
int pageblock_isolate(page *p);
void pageblock_isolate_undo(page *p);
int get_pageblock_migratetype(page *p);
void set_pageblock_migratetype(page *p, int type);
void bad_page_report(page *p);
unsigned long free_pagecache_pages_count(void);
void zones_watermarks_compute(void);
void zones_lowmem_reserve_compute(void);
void zone_inactive_ratio_compute(void);
void reserve_pages_total_compute(void);
void min_free_reserve_init(void);
void zone_pcp_rebuild(zone *z);

// Node and zone set-up (mm/node_init.cpp).
extern unsigned long kernel_zone_pages, all_zone_pages, last_described_pfn;
void node_zones_init(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                     unsigned long *zholes_size);
void node_mem_map_alloc(pglist_data *pgdat);
int zone_wait_table_init(zone *z, unsigned long pages);
int zone_init_empty(zone *z, unsigned long zone_start_pfn, unsigned long size);
void memmap_zone_init(unsigned long size, int nid, int zone_idx, unsigned long start_pfn);

// The VM counters' files (mm/vmstat.cpp); zone counters first, then the
// event counters.
extern const char *const vmstat_names[NR_VMSTAT_ITEMS];
void *node_seq_start(seq_file *m, loff_t *pos);
void *node_seq_next(seq_file *m, void *v, loff_t *pos);
void *vmstat_file_start(seq_file *m, loff_t *pos);
void *vmstat_file_next(seq_file *m, void *v, loff_t *pos);
void vmstat_file_stop(seq_file *m, void *v);
int vmstat_file_show(seq_file *m, void *v);
int zoneinfo_file_show(seq_file *m, void *v);
int buddyinfo_file_show(seq_file *m, void *v);
int pagetypeinfo_file_show(seq_file *m, void *v);
// Calls print for each zone of the node with present pages, under the
// zone's lock with interrupts saved.
void zone_walk_locked(seq_file *m, pglist_data *pgdat,
                      void (*print)(seq_file *m, pglist_data *pgdat, zone *z));

// The memory report (mm/mem_report.cpp): its free-area part; the swap
// lines come from the swap cache (mm/swap_state.cpp).
void mem_report_free_areas(void);
void swap_cache_report(void);

// Page tables and faults (mm/memory.cpp).
extern unsigned long memmap_top_frame; // highest frame with a page record
void bad_pte_report(vm_area_struct *vma, unsigned long address, pte_t entry, page *p);
// One mapping's page tables copied into dst as fork copies them.
int mm_copy_page_tables(mm_struct *dst, mm_struct *src, vm_area_struct *vma);
// A commit charge given back, and a mapping's pages counted in the space's
// kinds (mm/mmap.cpp).
void vm_uncommit(long pages);
void mm_account_vm_stats(mm_struct *mm, unsigned long flags, file *f, long pages);
// Bad-entry reports come in bursts of 60, then rest until a minute after
// the burst began.
struct bad_pte_ratelimit_state {
    unsigned long resume; // jiffies
    unsigned long shown, unshown;
};
extern bad_pte_ratelimit_state bad_pte_ratelimit;
void pgdir_entry_bad_clear(pgd_t *dir_entry);
void vma_addr_print(const char *prefix, unsigned long address);
}

struct file;

// Cuts what a read wants to count (pagecache_read_count); false when
// nothing is left to read.
static inline bool read_desc_cut(read_desc *desc, size_t count) {
    if (likely(count == desc->count))
        return true;
    desc->count = count;
    return count != 0;
}
// page_read_to_user in line, for the page-cache read loops (the generic
// one and tmpfs's): size bytes of p from offset copied to the
// descriptor's buffer, the bytes copied. The buffer is not touched first:
// a copy under the atomic mapping that faults is made again with faults
// allowed, and a reader's buffer is most often mapped.
__attribute__((always_inline)) static inline unsigned long
page_read_to_user_inline(read_desc *desc, page *p, unsigned long offset, unsigned long size) {
    unsigned long count = desc->count;
    if (size > count)
        size = count;
    unsigned long left;
    {
        char *kaddr = (char *)kmap_atomic(p, km_user0);
        left = __copy_tofrom_user(desc->buf, kaddr + offset, size);
        kunmap_atomic(kaddr, km_user0);
        if (left == 0)
            goto success;
    }
    {
        char *kaddr = (char *)kmap(p);
        left = __copy_tofrom_user(desc->buf, kaddr + offset, size);
        kunmap(p);
    }
    if (left) {
        size -= left;
        desc->error = -EFAULT;
    }
success:
    desc->count = count - size;
    desc->written += size;
    desc->buf += size;
    return size;
}

// generic_segment_checks in line for the read calls of the page cache.
__attribute__((always_inline)) static inline int segment_checks_inline(const iovec *iov,
                                                                       unsigned long *nr_segs,
                                                                       size_t *count) {
    // One segment, as read(2) and pread64(2) pass.
    if (likely(*nr_segs == 1)) {
        size_t len = iov->iov_len;
        if (unlikely((ssize_t)len < 0))
            return -EINVAL;
        if (unlikely(!access_ok(iov->iov_base, len)))
            return -EFAULT;
        *count = len;
        return 0;
    }
    size_t cnt = 0;
    for (unsigned long seg = 0; seg < *nr_segs; seg++) {
        const iovec *iv = &iov[seg];
        cnt += iv->iov_len;
        if (unlikely((ssize_t)(cnt | iv->iov_len) < 0))
            return -EINVAL;
        if (access_ok(iv->iov_base, iv->iov_len))
            continue;
        if (seg == 0)
            return -EFAULT;
        *nr_segs = seg;
        cnt -= iv->iov_len;
        break;
    }
    *count = cnt;
    return 0;
}

// file_accessed in line.
static inline void file_accessed_inline(file *f) {
    if (!(f->f_flags & O_NOATIME) && f->f_path.dentry)
        touch_atime(f->f_path.mnt, f->f_path.dentry);
}

extern "C" {
unsigned long page_read_to_user(read_desc *desc, page *p, unsigned long offset,
                                unsigned long size);
// Updates the access time unless the file was opened without.
void file_accessed(file *f);
// Reads each segment of a vector with reader until one comes up short:
// the bytes read, or the first error when none were.
ssize_t file_read_segments(file *f, loff_t *ppos, const iovec *iov, unsigned long nr_segs,
                           void (*reader)(file *f, loff_t *ppos, read_desc *desc));
}

extern "C" {
void bdi_arm_supers_timer(void);

// The sysfs attributes of a registered device and its debugfs "stats".
ssize_t bdi_read_ahead_kb_show(backing_dev_info *bdi, char *buf);

ssize_t bdi_read_ahead_kb_store(backing_dev_info *bdi, const char *buf, size_t count);

ssize_t bdi_min_ratio_show(backing_dev_info *bdi, char *buf);

ssize_t bdi_min_ratio_store(backing_dev_info *bdi, const char *buf, size_t count);

ssize_t bdi_max_ratio_show(backing_dev_info *bdi, char *buf);

ssize_t bdi_max_ratio_store(backing_dev_info *bdi, const char *buf, size_t count);

int bdi_debug_stats_show(seq_file *m, void *v);
}

extern "C" {
void early_memory_region_remove(int nid, unsigned long start_pfn, unsigned long end_pfn);

void early_memory_regions_clear(void);

int early_regions_for_each(int nid, int (*fn)(unsigned long start, unsigned long end, void *data),
                           void *data);

void early_regions_walk_noop(int nid);

unsigned long early_node_min_pfn(int nid);

unsigned long early_min_pfn_any(void);

void early_node_pfn_range(int nid, unsigned long *start_pfn, unsigned long *end_pfn);

int early_frame_node(unsigned long pfn);

unsigned long frame_range_holes(unsigned long start_pfn, unsigned long end_pfn);

void dma_reserve_set(unsigned long pages);
}

extern "C" {
page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist *zl,
                             const unsigned long *nodemask);

void *alloc_pages_exact(size_t size, gfp_t gfp_mask);

void free_pages_exact(void *addr, size_t size);

void page_free_hot(page *p);

void page_free_to_pcp(page *p, int cold);

// Pages whose count is 0, in their order, each as page_free_to_pcp frees
// it, under one disabling of interrupts; the second form is called with
// them off and restores irq at the end.
void pages_free_to_pcp(page *const *pages, unsigned n, int cold);
void pages_free_to_pcp_irqs_off(page *const *pages, unsigned n, int cold, unsigned long irq);

}

extern "C" {
// Moves the isolated pages of a list: those not moved, or -ENOMEM. Every
// page leaves the list, moved or put back.
int migrate_page_list(list_head *pages, new_page_t *get_new_page, unsigned long priv);

int migrate_prepare(void);

int migrate_putback_list(list_head *pages);

void migration_entries_restore(page *old, page *newpage);
}

extern "C" {
// Page-block ranges of frames (mm/page_isolation.cpp): 0 or -EBUSY.
int page_range_isolate(unsigned long start, unsigned long end);

int page_range_isolate_undo(unsigned long start, unsigned long end);

int page_range_test_isolated(unsigned long start, unsigned long end);

int pte_table_alloc(mm_struct *mm, pgd_t *dir_entry, unsigned long address);
int pte_table_alloc_held(mm_struct *mm, pgd_t *dir_entry, unsigned long address);

// A table for an empty directory entry, the caller holding mmap_sem: a
// kept one in line where the hold is for writing, installed as
// pte_table_alloc_held installs one then, else that call's; its error.
static __always_inline int pte_table_ensure_held_inline(mm_struct *mm, pgd_t *dir,
                                                        unsigned long address) {
    pte_t *table;
    if (likely(anon_rwsem_write_held(&mm->mmap_sem)) &&
        likely((table = pte_page_spare_take_inline()) != nullptr)) {
        pte_table_publish(mm, dir, table);
        return 0;
    }
    return pte_table_alloc_held(mm, dir, address);
}

unsigned long zap_page_range(vm_area_struct *vma, unsigned long address, unsigned long size,
                             unmap_details *details);

int zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size);

unsigned long vma_range_unmap(unmap_batch *batch, vm_area_struct *vma, unsigned long start,
                              unsigned long end, unsigned long *nr_accounted,
                              unmap_details *details);

unsigned long mm_unmap_all(unmap_batch *batch, vm_area_struct *vma);

void pgtables_free_range(unmap_batch *batch, unsigned long addr, unsigned long end,
                         unsigned long floor, unsigned long ceiling);
void pgtables_free_range_flushed(mm_struct *mm, unsigned long addr, unsigned long end,
                                 unsigned long floor, unsigned long ceiling);

void vma_pgtables_free(unmap_batch *batch, vm_area_struct *vma, unsigned long floor,
                       unsigned long ceiling);

// One directory entry's user table freed, a bad entry reported and
// cleared: whether a table went. Its entries are all clear.
static __attribute__((always_inline)) inline bool pgdir_entry_table_free(mm_struct *mm,
                                                                         pgd_t *dir) {
    // An empty entry, the usual one without a table, in one test: neither
    // bad nor present. Any other is one or the other.
    const pgd_t e = *dir;
    if (!e)
        return false;
    if (pgd_bad(e)) {
        pgdir_entry_bad_clear(dir);
        return false;
    }
    pte_t *table = pgd_table(e);
    *dir = 0;
    pte_page_free_user(table); // only user mappings have their tables freed here
    mm->pte_table_count--;
    return true;
}
// A teardown's unlinks, tables and records, from vma on: every mapping of
// mm, whose entries are unmapped and flushed.
void mm_teardown_links_free(mm_struct *mm, vm_area_struct *vma);

// Starting and finishing an unmapping pass.
void unmap_batch_start(unmap_batch *batch, mm_struct *mm, int fullmm);

static inline void unmap_batch_start_inline(unmap_batch *batch, mm_struct *mm, int fullmm) {
    batch->mm = mm;
    batch->nr = ~0UL;
    batch->max = 8;
    batch->need_flush = 0;
    batch->fullmm = fullmm;
    batch->pages = batch->local;
}

void unmap_batch_finish(unmap_batch *batch);

void vma_link_file(vm_area_struct *vma);

void vma_unlink_file(vm_area_struct *vma);

int mm_lock_all_mappings(mm_struct *mm);

void mm_unlock_all_mappings(mm_struct *mm);

void vma_unlock_pages(vm_area_struct *vma, unsigned long start, unsigned long end);

void page_mlock(page *p);

void page_munlock(page *p);

void page_clear_mlock(page *p);

int mm_charge_locked(mm_struct *mm, const struct rlimit *limits, size_t size);

void mm_refund_locked(mm_struct *mm, size_t size);

// The file mapping tree (mm/prio_tree.cpp), under the file's i_mmap_lock.
void vma_file_tree_insert(vm_area_struct *vma, prio_tree_root *root);

void vma_file_tree_remove(vm_area_struct *vma, prio_tree_root *root);

// vma, whose page range is old's, linked beside old in their file's tree
// (old's list member, or its head's, or, as old's first sharer, its head),
// the file's i_mmap_lock held. The link alone, for fork's copy of a space,
// whose records are copies of the old ones, ranges included.
static inline void vma_file_share_link_copy(vm_area_struct *vma, vm_area_struct *old) {
    vma_file_link &l = vma->file_link, &o = old->file_link;
    l.set.head = nullptr;
    l.set.parent = nullptr;
    if (!o.set.parent) { // old is a list member
        list_add(&l.set.list, &o.set.list);
    } else if (o.set.head) {
        list_add_tail(&l.set.list, &o.set.head->file_link.set.list);
    } else {
        INIT_LIST_HEAD(&l.set.list);
        l.set.head = old;
        o.set.head = vma;
    }
}

// The same with the ranges checked, for a record found sharing old's range.
static inline void vma_file_share_link_inline(vm_area_struct *vma, vm_area_struct *old) {
    BUG_ON(vma->pgoff != old->pgoff || vma->end - vma->start != old->end - old->start);
    vma_file_share_link_copy(vma, old);
}

// vma_file_tree_insert in line, for the mapping calls' link.
static inline void vma_file_tree_insert_inline(vm_area_struct *vma, prio_tree_root *root) {
    vma->file_link.set.head = nullptr;
    prio_tree_node *node = (prio_tree_node *)&vma->file_link.tree;
    prio_tree_node *ptr = prio_tree_node_insert(root, node);
    if (ptr != node)
        vma_file_share_link_inline(vma,
                                   container_of((vma_file_link *)ptr, vm_area_struct, file_link));
}

// Takes vma off its file, whose i_mmap_lock the caller holds: the write
// count it denied given back, the shared-writable count, the list or tree.
// In line for the teardown's pass over a space's mappings.
static inline void vma_unlink_file_locked_inline(vm_area_struct *vma, file *f,
                                                 address_space *mapping) {
    // Loaded once: the atomic would have the compiler read them again.
    const unsigned long flags = vma->vm_flags;
    if (flags & MAPF_DENYWRITE)
        __atomic_fetch_add(&file_inode(f)->i_writecount.counter, 1, __ATOMIC_RELAXED);
    if (flags & MAPF_SHARED)
        mapping->i_mmap_writable--;
    vma_file_link &l = vma->file_link;
    if (flags & MAPF_NONLINEAR) {
        list_del_init(&l.set.list);
    } else if (!l.set.head) {
        if (l.set.parent) // a tree node that shares its range with none
            prio_tree_node_remove(&mapping->i_mmap, (prio_tree_node *)&l.tree);
        else // a list member: a fork's later sharer
            list_del_init(&l.set.list);
    } else if (!l.set.parent && list_empty(&l.set.list)) { // a node's one sharer
        BUG_ON(l.set.head->file_link.set.head != vma);
        l.set.head->file_link.set.head = nullptr;
    } else {
        vma_file_tree_remove(vma, &mapping->i_mmap);
    }
}

// Waits for the migration that the entry at address describes (mm/migrate.cpp).
void migration_entry_wait_page(mm_struct *mm, pgd_t *dir_entry, unsigned long address);

page *user_page_follow(vm_area_struct *vma, unsigned long address, unsigned flags);

// The caller holds mmap_sem: the pages pinned, or an error when none was.
int user_pages_get_flags(task_struct *task, mm_struct *mm, unsigned long start, int count,
                         unsigned flags, page **pages, vm_area_struct **vmas);

page *dump_page_get(unsigned long address);

int user_range_populate(unsigned long address, unsigned long end);

// The locked forms return the entry with its table mapped and the lock
// held; pte_unmap_unlock releases both.
void pte_unmap_unlock(pte_t *ptep, spinlock_t *ptl);

int pte_lookup_locked(mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp);

// Entries of I/O and raw-frame mappings.
int pte_phys_lookup(vm_area_struct *vma, unsigned long address, unsigned flags, u32 *prot,
                    phys_addr_t *phys);

int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn);

int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                        void *data);

pte_t *pte_locked_get(mm_struct *mm, unsigned long addr, spinlock_t **ptlp);

int pte_insert_raw(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                   unsigned long prot);

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *p);

int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn);

int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
}

extern "C" {
unsigned long mremap_region(unsigned long addr, unsigned long old_len, unsigned long new_len,
                            unsigned long flags, unsigned long new_addr);
}

extern "C" {
pglist_data *node_data_first(void);

pglist_data *node_data_next(pglist_data *pgdat);

zone *zone_next(zone *z);
}

extern "C" {
unsigned pagecache_gather_pages(address_space *mapping, unsigned long start, unsigned nr_pages,
                                page **pages);

void pagecache_remove_locked(page *p);

void lock_page_no_unplug(page *p);

int mapping_wait_writeback_range(address_space *mapping, unsigned long start,
                                 unsigned long end);

void page_dirty_and_balance(page *p, int page_mkwrite);

int page_writeback_test_clear(page *p);

int readahead_force(address_space *mapping, file *f, unsigned long offset,
                    unsigned long nr_to_read);

unsigned long readahead_submit(file_ra_state *ra, address_space *mapping, file *f);

unsigned long readahead_sane_max(unsigned long nr);

unsigned long readahead_window_initial(unsigned long size, unsigned long max);

unsigned long readahead_window_next(unsigned long size, unsigned long max);

int readahead_pages_read(address_space *mapping, file *f, unsigned long offset,
                         unsigned long nr_to_read, unsigned long lookahead_size);

int page_truncate_one(address_space *mapping, page *p);

int page_invalidate_clean(page *p);

void page_invalidate_call(page *p, unsigned long offset);
}

extern "C" {
// Frees pages whose count is 0, last first, to the per-CPU lists
// (mm/page_alloc.cpp); the pagevec is empty afterwards.
void pagevec_free_pages(pagevec *pvec);
}

extern "C" {
void anon_vma_attach_vma(vm_area_struct *vma);


// The record, whose last mapping is gone, freed (mm/rmap.cpp).
void anon_vma_free(anon_vma *av);
// Their cache (mm/rmap.cpp).
extern kmem_cache *anon_vma_cachep;

void anon_vma_absorb(vm_area_struct *vma, vm_area_struct *next);

void rmap_add_anon(page *p, vm_area_struct *vma, unsigned long address);

// anon_vma_ensure's roads past the new record that nobody else reaches
// (mm/rmap.cpp): a neighbour's record shared, and a new record installed
// under the page-table lock for a caller that holds mmap_sem for reading.
int anon_vma_ensure_shared(vm_area_struct *vma);
int anon_vma_install_locked(vm_area_struct *vma, anon_vma *av);
}

// A new record for vma, which has none, in line. With mmap_sem held for
// writing nothing races the install, so the record is linked with no lock
// (one processor, no kernel preemption: nothing runs between the stores).
__attribute__((always_inline)) static inline int anon_vma_new_record_inline(vm_area_struct *vma)
    NO_THREAD_SAFETY_ANALYSIS {
    anon_vma *av = (anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
    if (!av)
        return -ENOMEM;
    if (unlikely(!anon_rwsem_write_held(&vma->mm->mmap_sem)))
        return anon_vma_install_locked(vma, av);
    vma->anon_vma = av;
    list_add_tail(&vma->anon_link, &av->head);
    return 0;
}

// anon_vma_ensure for a mapping that has no record yet, in line: a new one
// unless a touching neighbour has one to share (a new stack's and a data
// segment's first page have none), whose search is made only then.
__attribute__((always_inline)) static inline int anon_vma_ensure_new_inline(vm_area_struct *vma) {
    const vm_area_struct *next = vma->next, *prev = vma->prev;
    if ((next && next->anon_vma && next->start == vma->end) ||
        (prev && prev->anon_vma && prev->end == vma->start))
        return anon_vma_ensure_shared(vma);
    return anon_vma_new_record_inline(vma);
}

// Puts vma on its anon_vma's list, when it has one, the anon_vma's lock
// held.
static inline void anon_vma_attach_vma_held(vm_area_struct *vma) {
    if (vma->anon_vma)
        list_add_tail(&vma->anon_link, &vma->anon_vma->head);
}

// Takes vma off its anon_vma's list; the last mapping off it frees the
// record. In line for the teardown's pass over a space's mappings.
// The lock is reached from the record's register (spin_acquire_at): it
// lies at the record's start.
static inline void anon_vma_detach_vma(vm_area_struct *vma) NO_THREAD_SAFETY_ANALYSIS {
    anon_vma *av = vma->anon_vma;
    if (!av)
        return;
    spin_acquire_at(&av->lock);
    list_del(&vma->anon_link);
    bool empty = list_empty(&av->head);
    spin_release_at(&av->lock);
    if (empty)
        kmem_cache_free_fast(anon_vma_cachep, av); // anon_vma_free in line
}

// rmap_add_anon in line, for the swap-in fault.
static inline void rmap_add_anon_inline(page *p, vm_area_struct *vma, unsigned long address) {
    BUG_ON(!PageLocked(p));
    BUG_ON(address < vma->start || address >= vma->end);
    if (__atomic_add_fetch(&p->_mapcount.counter, 1, __ATOMIC_RELAXED) == 0) {
        page_set_anon(p, vma, address);
        zone_page_state_add(page_zone(p), vm_nr_anon_pages, 1);
    } else {
        BUG_ON(page_anon_vma(p) != vma->anon_vma);
        BUG_ON(p->index != ((address - vma->start) >> PAGE_SHIFT) + vma->pgoff);
    }
}

extern "C" {

void rmap_remove(page *p);

int rmap_referenced(page *p, int locked, void *group, unsigned long *vm_flags);

int rmap_try_unmap(page *p, unsigned int request);

int rmap_try_munlock(page *p);

unsigned long rmap_address_in_vma(page *p, vm_area_struct *vma);

pte_t *rmap_find_pte(page *p, mm_struct *mm, unsigned long address, spinlock_t **ptlp, int sync);

int rmap_mapped_in_vma(page *p, vm_area_struct *vma);

anon_vma *rmap_lock_anon_vma(page *p);

void rmap_unlock_anon_vma(anon_vma *av);
}

extern "C" {
// Starts writing a locked swap-cache page to its slot; unlocked when done.
int swap_page_write(page *p, writeback_request *wbc);
}

extern "C" {
// The page I/O.
int swap_page_read(page *p);

void swap_io_unplug(backing_dev_info *bdi, page *p);
}

extern "C" {
// Per-processor blocks and congruent sets.
void *vm_map_ram(page **pages, unsigned int count, int node, u32 prot);

void vm_unmap_ram(const void *addr, unsigned int count);

void vm_unmap_aliases(void);

vm_struct **vm_area_get_congruent_set(const unsigned long *offsets, const unsigned long *sizes,
                                      int count, unsigned long align, gfp_t gfp_mask);

void vm_area_free_set(vm_struct **areas, int count);
}

extern "C" {
void all_vm_events(unsigned long *events);

// The general memory report: the free areas and a count of every frame.
void show_memory_summary(void);
}

extern "C" {
unsigned long dirtyable_memory_pages(void);

unsigned long bdi_dirty_limit_share(backing_dev_info *bdi, unsigned long dirty);

int dirty_period_shift(void);

void dirty_period_update(void);

void dirty_ratelimit_update(void);

void writeback_throttle_reclaim(gfp_t gfp_mask);

int bdi_min_ratio_set(backing_dev_info *bdi, unsigned int min_ratio);

void task_dirty_count(task_struct *tsk);

void laptop_mode_timer_expired(unsigned long data);
}

// vma_find_place in line, for mmap's range check (mm/vma.cpp has the entry).
__attribute__((always_inline)) static inline vm_area_struct *
vma_find_place_inline(mm_struct *mm, unsigned long a, vm_area_struct **pprev,
                      rb_tree_node ***plink, rb_tree_node **pparent) REQUIRES_SHARED(mm->mmap_sem) {
    rb_tree_node **link = &mm->vma_tree.rb_node, *parent = nullptr;
    vm_area_struct *found = nullptr, *prev = nullptr;
    while (*link) {
        parent = *link;
        vm_area_struct *v = rb_entry(parent, vm_area_struct, tree_node);
        if (v->end > a) {
            found = v;
            if (v->start <= a)
                break;
            link = &parent->rb_left;
        } else {
            prev = v;
            link = &parent->rb_right;
        }
    }
    *pprev = prev;
    *plink = link;
    *pparent = parent;
    return found;
}

// Linking a mapping into its space's list and tree, its file's mapping tree
// and its anon_vma's list, in line for the mapping calls (mm/vma.cpp has
// the entries of the same names without _inline).
__attribute__((always_inline)) static inline void
vma_link_list_tree_only_inline(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
                               rb_tree_node **link, rb_tree_node *parent) REQUIRES(mm->mmap_sem) {
    vma->prev = prev;
    if (prev) {
        vma->next = prev->next;
        prev->next = vma;
    } else {
        mm->vma_list = vma;
        vma->next = parent ? rb_entry(parent, vm_area_struct, tree_node) : nullptr;
    }
    if (vma->next)
        vma->next->prev = vma;
    rb_link_node(&vma->tree_node, parent, link);
    rb_insert_color(&vma->tree_node, &mm->vma_tree);
}

static inline void vma_link_list_tree_inline(mm_struct *mm, vm_area_struct *vma,
                                             vm_area_struct *prev, rb_tree_node **link,
                                             rb_tree_node *parent) REQUIRES(mm->mmap_sem) {
    vma_link_list_tree_only_inline(mm, vma, prev, link, parent);
    anon_vma_attach_vma_held(vma);
}

// The file part of linking, under the file's i_mmap_lock, with the
// mapping's file, its address space and its flags as loaded before.
__attribute__((always_inline)) static inline void
vma_link_file_mapping_inline(vm_area_struct *vma, file *f, address_space *mapping,
                             unsigned long flags) {
    if (flags & MAPF_DENYWRITE)
        __atomic_fetch_sub(&file_inode(f)->i_writecount.counter, 1, __ATOMIC_RELAXED);
    if (flags & MAPF_SHARED)
        mapping->i_mmap_writable++;
    if (flags & MAPF_NONLINEAR) {
        vma->file_link.set.parent = nullptr;
        list_add_tail(&vma->file_link.set.list, &mapping->i_mmap_nonlinear);
    } else {
        vma_file_tree_insert_inline(vma, &mapping->i_mmap);
    }
}

__attribute__((always_inline)) static inline void vma_link_file_locked_inline(vm_area_struct *vma) {
    if (file *f = vma->file)
        vma_link_file_mapping_inline(vma, f, f->f_mapping, vma->vm_flags);
}

// Unchecked: the file's i_mmap_lock and the anon_vma's lock are taken only
// when the mapping has them.
__attribute__((always_inline)) static inline void
vma_link_into_mm_inline(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
                        rb_tree_node **link, rb_tree_node *parent) NO_THREAD_SAFETY_ANALYSIS {
    // The record's file, anon_vma and flags loaded once: the tree's
    // rebalance between their uses changes none of them.
    file *f = vma->file;
    address_space *mapping = f ? f->f_mapping : nullptr;
    anon_vma *av = vma->anon_vma;
    const unsigned long flags = vma->vm_flags;
    if (mapping) {
        spin_lock(&mapping->i_mmap_lock);
        vma->truncate_stamp = mapping->truncate_count;
    }
    if (av)
        spin_lock(&av->lock);
    vma_link_list_tree_only_inline(mm, vma, prev, link, parent);
    if (av)
        list_add_tail(&vma->anon_link, &av->head);
    if (f)
        vma_link_file_mapping_inline(vma, f, mapping, flags);
    if (av)
        spin_unlock(&av->lock);
    if (mapping)
        spin_unlock(&mapping->i_mmap_lock);
    mm->vma_count++;
}
