// The page cache (mm/filemap.cpp): file pages indexed by page number in
// their mapping's radix tree, the page lock and page waits, filling pages
// through a reader, starting and waiting for write-back; read-ahead
// (mm/readahead.cpp), truncation (mm/truncate.cpp), dirtying
// (mm/page_writeback.cpp) and the generic file read, write and fault paths
// built on them.
#pragma once

#include <xumel/atomic.h>
#include <xumel/backing-dev.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/proportions.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/uio.h>

struct biovec;
struct kiocb;
struct vm_area_struct;
struct fault_request;
struct writeback_request;

// Page-tree tags.
enum : int {
    PAGECACHE_TAG_DIRTY = 0,
    PAGECACHE_TAG_WRITEBACK = 1,
};

#define PAGE_CACHE_SHIFT PAGE_SHIFT
#define PAGE_CACHE_SIZE PAGE_SIZE

static inline bool PageLocked(const page *p) { return page_flag(p, pgf_locked); }
static inline bool PageUptodate(const page *p) { return page_flag(p, pgf_uptodate); }
// The page's data is written before, in program order: one processor, no
// barrier (unlock_page_release_inline).
static inline void SetPageUptodate(page *p) { set_bit(pgf_uptodate, &p->flags); }
static inline void ClearPageUptodate(page *p) { clear_bit(pgf_uptodate, &p->flags); }
static inline bool PageDirty(const page *p) { return page_flag(p, pgf_dirty); }
static inline void SetPageDirty(page *p) { set_bit(pgf_dirty, &p->flags); }
static inline void ClearPageDirty(page *p) { clear_bit(pgf_dirty, &p->flags); }
static inline bool TestSetPageDirty(page *p) { return test_and_set_bit(pgf_dirty, &p->flags); }
static inline bool TestClearPageDirty(page *p) { return test_and_clear_bit(pgf_dirty, &p->flags); }
static inline bool PageWriteback(const page *p) { return page_flag(p, pgf_writeback); }
static inline bool PageError(const page *p) { return page_flag(p, pgf_error); }
static inline void SetPageError(page *p) { set_bit(pgf_error, &p->flags); }
static inline void ClearPageError(page *p) { clear_bit(pgf_error, &p->flags); }
static inline bool PagePrivate(const page *p) { return page_flag(p, pgf_private); }
static inline bool page_has_private(const page *p) {
    return page_flag(p, pgf_private) || page_flag(p, pgf_private2);
}
static inline bool PageReadahead(const page *p) { return page_flag(p, pgf_reclaim); }
static inline void SetPageReadahead(page *p) { set_bit(pgf_reclaim, &p->flags); }
static inline void ClearPageReadahead(page *p) { clear_bit(pgf_reclaim, &p->flags); }
static inline bool PageReclaim(const page *p) { return page_flag(p, pgf_reclaim); }
static inline bool TestClearPageReclaim(page *p) { return test_and_clear_bit(pgf_reclaim, &p->flags); }
static inline void SetPageReclaim(page *p) { set_bit(pgf_reclaim, &p->flags); }
static inline void ClearPageReclaim(page *p) { clear_bit(pgf_reclaim, &p->flags); }
static inline bool PageSwapCache(const page *p) { return page_flag(p, pgf_swapcache); }
// The key of a page in its mapping's tree: the swap entry in the swap cache.
static inline unsigned long page_index(const page *p) {
    return PageSwapCache(p) ? p->private_data : p->index;
}
static inline bool PageSlab(const page *p) { return page_flag(p, pgf_slab); }
static inline bool PageMlocked(const page *p) { return page_flag(p, pgf_mlocked); }
static inline bool PageLRU(const page *p) { return page_flag(p, pgf_lru); }
static inline bool PageActive(const page *p) { return page_flag(p, pgf_active); }
static inline bool PageUnevictable(const page *p) { return page_flag(p, pgf_unevictable); }
static inline bool PageSwapBacked(const page *p) { return page_flag(p, pgf_swapbacked); }
static inline bool PageReferenced(const page *p) { return page_flag(p, pgf_referenced); }
static inline bool page_mapped(const page *p) { return page_mapcount(p) > 0; }

static inline void page_cache_get(page *p) { get_page(p); }
static inline void page_cache_release(page *p) { put_page(p); }

static inline loff_t page_offset(const page *p) { return (loff_t)p->index << PAGE_CACHE_SHIFT; }

// Records a failed write-back in the mapping for the next fsync.
static inline void mapping_set_error(address_space *mapping, int error) {
    if (unlikely(error)) {
        if (error == -ENOSPC)
            set_bit(AS_ENOSPC, &mapping->flags);
        else
            set_bit(AS_EIO, &mapping->flags);
    }
}

// Pages of a mapping's own allocation flags.
static inline page *page_cache_alloc(address_space *x) { return alloc_page(mapping_gfp_mask(x)); }
static inline page *page_cache_alloc_cold(address_space *x) {
    return alloc_page(mapping_gfp_mask(x) | __GFP_COLD);
}

// The generic read path's copy to a user buffer (mm/filemap.cpp), which
// tmpfs reads through too; the descriptor of is_partially_uptodate.
struct read_desc {
    size_t written;
    size_t count;
    char *buf;
    int error;
};

extern "C" {
// Lookup and insertion.
page *find_get_page(address_space *mapping, unsigned long index);
page *find_lock_page(address_space *mapping, unsigned long index);
unsigned find_get_pages_contig(address_space *mapping, unsigned long start, unsigned nr_pages,
                               page **pages);
// Up to nr pages from index on, up to date without a read-ahead mark, with
// a reference: those one leaf of the tree holds without a gap (their count).
unsigned find_get_ready_pages(address_space *mapping, unsigned long index, unsigned nr,
                              page **pages);
unsigned find_get_pages_tag(address_space *mapping, unsigned long *index, int tag,
                            unsigned nr_pages, page **pages);
page *find_or_create_page(address_space *mapping, unsigned long index, gfp_t gfp_mask);
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned flags);
// simple_write_begin's work after its index and offsets: 0 or -ENOMEM.
int grab_cache_page_write_begin_simple(address_space *mapping, unsigned long index, unsigned flags,
                                       page **pagep, unsigned from, unsigned to);
page *grab_cache_page_nowait(address_space *mapping, unsigned long index);
int add_to_page_cache_locked(page *p, address_space *mapping, unsigned long index, gfp_t gfp);
int add_to_page_cache_lru(page *p, address_space *mapping, unsigned long index, gfp_t gfp);
unsigned add_to_page_cache_lru_batch(page **pages, unsigned n, address_space *mapping, gfp_t gfp);
void pagecache_remove(page *p);
page *read_cache_page_async(address_space *mapping, unsigned long index,
                            int (*filler)(void *, page *), void *data);
page *read_cache_page(address_space *mapping, unsigned long index,
                      int (*filler)(void *, page *), void *data);
page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp);
int pagecache_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, page **pagep, void **fsdata);
int pagecache_write_end(file *f, address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, page *p, void *fsdata);
int try_to_release_page(page *p, gfp_t gfp);
// Ages a page on its LRU list: the second access activates it (mm/swap.cpp).
void mark_page_accessed(page *p);

// The page lock and waits on page bits.
int trylock_page(page *p);
void __lock_page(page *p);
int __lock_page_killable(page *p);
void unlock_page(page *p);
// unlock_page, then page_cache_release.
void unlock_page_release(page *p);
void wait_on_page_bit(page *p, int bit);
void add_page_wait_queue(page *p, wait_queue_t *waiter);
void end_page_writeback(page *p);
// end_page_writeback for a bio's pages, the last first, each marked in
// error first when the write failed.
void end_pages_writeback(const biovec *v, int n, bool ok);
// The end of a read into the pages of a bio's n vectors, the last first:
// each up to date when ok, else not and in error, and unlocked.
void end_pages_read(const biovec *v, int n, bool ok);
// The page's file mapping; none for anonymous pages.
address_space *page_mapping(page *p);

// Write-back of a mapping.
int filemap_fdatawrite(address_space *mapping);
int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
int filemap_flush(address_space *mapping);
int mapping_start_writeback_range(address_space *mapping, loff_t start, loff_t end,
                                  int sync_mode);
int filemap_fdatawait(address_space *mapping);
int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end);
int filemap_write_and_wait(address_space *mapping);
int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end);

// Dirtying pages and starting their write-back (mm/page_writeback.cpp).
int set_page_dirty(page *p);
int set_page_dirty_lock(page *p);
int __set_page_dirty_nobuffers(page *p);
int set_page_dirty_no_writeback(page *p);
int redirty_page_for_writepage(writeback_request *wbc, page *p);
void page_dirty_account(page *p, address_space *mapping);
int clear_page_dirty_for_io(page *p);
int test_set_page_writeback(page *p);
// test_set_page_writeback, then unlock_page.
int test_set_page_writeback_unlock(page *p);
// test_set_page_writeback_unlock of n pages (n > 0) of mapping's own tree,
// which are locked, cleaned for their write and not under write-back, in
// one pass.
void start_pages_writeback_unlock(address_space *mapping, page *const *pages, unsigned n);
// start_pages_writeback_unlock, each page's caller reference given back too.
void start_pages_writeback_unlock_put(address_space *mapping, page *const *pages, unsigned n);

// Read-ahead (mm/readahead.cpp).
void file_ra_state_init(file_ra_state *ra, address_space *mapping);
void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *f,
                               unsigned long offset, unsigned long req_size);
void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *f, page *p,
                                unsigned long offset, unsigned long req_size);
int read_cache_pages(address_space *mapping, list_head *pages, int (*filler)(void *, page *),
                     void *data);
long file_readahead_syscall(int fd, loff_t offset, size_t count);

// Truncation and invalidation (mm/truncate.cpp).
void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_pagecache(inode *ino, loff_t old, loff_t newsize);
int vmtruncate(inode *ino, loff_t offset);
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start,
                                       unsigned long end);
int invalidate_inode_pages2_range(address_space *mapping, unsigned long start,
                                  unsigned long end);
int invalidate_inode_pages2(address_space *mapping);
void cancel_dirty_page(page *p, unsigned int account_size);
int generic_error_remove_page(address_space *mapping, page *p);

// The generic file paths.

// The bytes from pos on that the page cache of mapping may hold: none at
// or past its super block's largest file size, past which page indexes no
// longer fit an index. Reads and read-ahead take no more.
static inline loff_t pagecache_room(const address_space *mapping, loff_t pos) {
    loff_t max = mapping->host->i_sb->s_maxbytes;
    return pos >= 0 && pos < max ? max - pos : 0;
}

// The counts of a page's first dirtying, interrupts off (as under the tree
// lock), in line: the zone's and global dirty counts, the device's
// reclaimable statistic and the task's dirtying proportion. pf: the page's
// flags as read at any time, for the zone they name.
extern "C" proportion_descriptor task_dirty_proportions;
static __always_inline void page_dirty_account_irqs_off(address_space *mapping, unsigned long pf) {
    // Loaded once: the counters' stores could alias the mapping's word.
    backing_dev_info *const bdi = mapping->backing_dev_info;
    if (!bdi_cap_account_dirty(bdi))
        return;
    zone_page_state_add_irqs_off(flags_zone(pf), vm_nr_dirty, 1);
    __inc_bdi_stat(bdi, BDI_RECLAIMABLE);
    proportion_single_event_inc_inline(&task_dirty_proportions, &current->dirties);
}

// Tasks waiting on a page's lock now, and the wake-up of those on the page's
// queue, called only while there may be some (mm/filemap.cpp).
extern int page_waiters;
void wake_up_page_waiters(page *p, int bit);

// unlock_page in line, and unlock_page_release for a write's end: the lock
// bit cleared before the waiters on the lock are counted, then (for the
// release) the reference dropped, the last reference and a compound
// page's through put_page. One processor: it
// sees its own accesses in program order, and an interrupt or a task switch
// comes after every access before it, so no barrier is needed between the
// steps, only the compiler's order, which each update's asm keeps (it
// clobbers memory).
static inline void unlock_page_inline(page *p) {
    BUG_ON(!PageLocked(p));
    clear_bit(pgf_locked, &p->flags);
    if (unlikely(__atomic_load_n(&page_waiters, __ATOMIC_RELAXED)))
        wake_up_page_waiters(p, pgf_locked);
}
static inline void unlock_page_release_inline(page *p) {
    unlock_page_inline(p);
    put_page_unless_last(p);
}

// What a read of count bytes at pos may take: cut at the room there. No
// file is larger than MAX_LFS_FILESIZE, so a read below it needs no look
// at the super block (what lies past the file's size is not read anyway).
static inline size_t pagecache_read_count(const address_space *mapping, loff_t pos, size_t count) {
    if (likely((u64)pos + count <= (u64)MAX_LFS_FILESIZE))
        return count;
    loff_t room = pagecache_room(mapping, pos);
    return (loff_t)count < room ? count : (size_t)room;
}

ssize_t generic_file_aio_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t generic_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
// generic_file_aio_write for one checked user buffer, without the request
// record: write(2) and pwrite64(2) of files whose write it is.
ssize_t generic_file_sync_write(file *f, const char *buf, size_t count, loff_t *ppos);
ssize_t __generic_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
                                 loff_t *ppos);
int generic_write_checks(file *f, loff_t *pos, size_t *count, int isblk);
int generic_segment_checks(const iovec *iov, unsigned long *nr_segs, size_t *count,
                           int access_flags);
int should_remove_suid(dentry *d);
int file_remove_suid(file *f);
int generic_file_mmap(file *f, vm_area_struct *vma);
int generic_file_readonly_mmap(file *f, vm_area_struct *vma);
int filemap_fault(vm_area_struct *vma, fault_request *req);
// generic_file_mmap's operations, filemap_fault's only table.
extern const vm_area_ops generic_file_vm_ops;
// Writes and waits for a range of a synchronous file (fs/sync.cpp).
int generic_write_sync(file *f, loff_t pos, loff_t count);
int do_sync_mapping_range(address_space *mapping, loff_t offset, loff_t endbyte,
                          unsigned flags);
}

// Whether a write to the file reaches its storage before the call returns:
// the open flag, the mount's or the inode's.
static inline bool file_write_is_sync(const file *f) {
    const inode *ino = f->f_mapping->host;
    return (f->f_flags & O_SYNC) || (ino->i_sb->s_flags & MS_SYNCHRONOUS) ||
           (ino->i_flags & S_SYNC);
}

// do_sync_mapping_range flags.
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4

static inline void lock_page(page *p) {
    if (test_and_set_bit(pgf_locked, &p->flags))
        __lock_page(p);
}
static inline int lock_page_killable(page *p) {
    if (!trylock_page(p))
        return __lock_page_killable(p);
    return 0;
}
static inline void wait_on_page_locked(page *p) {
    if (PageLocked(p))
        wait_on_page_bit(p, pgf_locked);
}
static inline void wait_on_page_writeback(page *p) {
    if (PageWriteback(p))
        wait_on_page_bit(p, pgf_writeback);
}
static inline page *grab_cache_page(address_space *mapping, unsigned long index) {
    return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}
static inline page *read_mapping_page(address_space *mapping, unsigned long index, void *data) {
    return read_cache_page(mapping, index, (int (*)(void *, page *))mapping->a_ops->readpage,
                           data);
}

// A walker over a user I/O vector.
struct iov_iter {
    const iovec *iov;
    unsigned long nr_segs;
    size_t iov_offset;
    size_t count;
};

static inline size_t iov_iter_count(const iov_iter *i) { return i->count; }

extern "C" {
size_t iov_iter_single_seg_count(const iov_iter *i);
int iov_iter_fault_in_readable(iov_iter *i, size_t bytes);
void iov_iter_advance(iov_iter *i, size_t bytes);
size_t iov_iter_copy_from_user(page *p, iov_iter *i, unsigned long offset, size_t bytes);
size_t iov_iter_copy_from_user_atomic(page *p, iov_iter *i, unsigned long offset, size_t bytes);
}

// Skips what was written already.
static inline void iov_iter_init(iov_iter *i, const iovec *iov, unsigned long nr_segs,
                                 size_t count, size_t written) {
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count + written;
    iov_iter_advance(i, written);
}

// Zeroing parts of a page through a temporary mapping.
static inline void zero_user_segments(page *p, unsigned start1, unsigned end1, unsigned start2,
                                      unsigned end2) {
    char *kaddr = (char *)kmap_atomic(p, km_user0);
    if (end1 > start1)
        memset(kaddr + start1, 0, end1 - start1);
    if (end2 > start2)
        memset(kaddr + start2, 0, end2 - start2);
    kunmap_atomic(kaddr, km_user0);
    flush_dcache_page(p);
}
static inline void zero_user(page *p, unsigned start, unsigned size) {
    zero_user_segments(p, start, start + size, 0, 0);
}
static inline void clear_highpage(page *p) {
    void *kaddr = kmap_atomic(p, km_user0);
    memset(kaddr, 0, PAGE_SIZE);
    kunmap_atomic(kaddr, km_user0);
}

// mark_page_accessed where it changes something: not for a referenced page
// that is active or off the LRU, the state a page found again is most
// often in. A page not yet referenced, as a new one, has its bit set in
// line, as mark_page_accessed would set it; the call is left for a page it
// would activate.
// flags: the page's, as loaded by the caller.
static inline void mark_page_accessed_if_needed_flags(page *p, unsigned long flags) {
    const unsigned long tested = 1UL << pgf_active | 1UL << pgf_unevictable |
                                 1UL << pgf_referenced | 1UL << pgf_lru;
    if (!(flags & 1UL << pgf_referenced))
        set_bit(pgf_referenced, &p->flags);
    else if ((flags & tested) == (1UL << pgf_referenced | 1UL << pgf_lru))
        mark_page_accessed(p);
}
static inline void mark_page_accessed_if_needed(page *p) {
    mark_page_accessed_if_needed_flags(p, READ_ONCE(p->flags));
}
