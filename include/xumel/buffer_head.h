// Disk blocks held in pages (fs/buffer.cpp): the buffer_head record and
// the get_block callback through which a disk file system maps file
// blocks to device blocks.
#pragma once

#include <xumel/atomic.h>
#include <xumel/gfp.h>
#include <xumel/list.h>
#include <xumel/mm_types.h>
#include <xumel/types.h>

struct page;
struct inode;
struct address_space;
struct block_device;

// b_state bits.
enum : int {
    BHS_UPTODATE = 0,
    BHS_DIRTY = 1,
    BHS_LOCKED = 2,
    BHS_REQUESTED = 3,
    BHS_PAGE_DONE_LOCK = 4,
    BHS_MAPPED = 5,
    BHS_NEW = 6,
    BHS_ASYNC_READ = 7,
    BHS_ASYNC_WRITE = 8,
    BHS_DELAYED = 9,
    BHS_BOUNDARY = 10,
    BHS_WRITE_ERROR = 11,
    BHS_ORDERED = 12,
    BHS_UNSUPPORTED = 13,
    BHS_UNWRITTEN = 14,
    BHS_QUIET = 15,
};

struct buffer_head {
    u32 b_state;
    buffer_head *b_next_in_page;
    page *b_home_page;
    u64 b_blocknr; // in units of b_size; all ones while unmapped
    u32 b_size;
    char *b_addr;
    block_device *b_dev;
    void (*b_done)(buffer_head *bh, int uptodate);
    void *b_owner_data;
    list_head b_assoc_link;
    address_space *b_assoc_owner;
    atomic_t b_refs;
};

typedef void bh_end_io_t(buffer_head *bh, int uptodate);

// buffer_NAME, set_buffer_NAME, clear_buffer_NAME, test_set_buffer_NAME
// and test_clear_buffer_NAME for each state bit, all atomic.
#define BUFFER_FNS(bit, name)                                                                      \
    static inline bool buffer_##name(const buffer_head *bh) { return bh->b_state >> (bit) & 1; }  \
    static inline void set_buffer_##name(buffer_head *bh) {                                        \
        __atomic_fetch_or(&bh->b_state, 1u << (bit), __ATOMIC_RELAXED);                            \
    }                                                                                              \
    static inline void clear_buffer_##name(buffer_head *bh) {                                      \
        __atomic_fetch_and(&bh->b_state, ~(1u << (bit)), __ATOMIC_RELAXED);                        \
    }                                                                                              \
    static inline bool test_set_buffer_##name(buffer_head *bh) {                                   \
        barrier();                                                                                 \
        u32 was = __atomic_fetch_or(&bh->b_state, 1u << (bit), __ATOMIC_RELAXED);                  \
        barrier();                                                                                 \
        return was >> (bit) & 1;                                                                   \
    }                                                                                              \
    static inline bool test_clear_buffer_##name(buffer_head *bh) {                                 \
        barrier();                                                                                 \
        u32 was = __atomic_fetch_and(&bh->b_state, ~(1u << (bit)), __ATOMIC_RELAXED);              \
        barrier();                                                                                 \
        return was >> (bit) & 1;                                                                   \
    }

BUFFER_FNS(BHS_UPTODATE, uptodate)
BUFFER_FNS(BHS_DIRTY, dirty)
BUFFER_FNS(BHS_LOCKED, locked)
BUFFER_FNS(BHS_REQUESTED, req)
BUFFER_FNS(BHS_MAPPED, mapped)
BUFFER_FNS(BHS_NEW, new)
BUFFER_FNS(BHS_ASYNC_READ, async_read)
BUFFER_FNS(BHS_ASYNC_WRITE, async_write)
BUFFER_FNS(BHS_DELAYED, delay)
BUFFER_FNS(BHS_BOUNDARY, boundary)
BUFFER_FNS(BHS_WRITE_ERROR, write_io_error)
BUFFER_FNS(BHS_ORDERED, ordered)
BUFFER_FNS(BHS_UNSUPPORTED, eopnotsupp)
BUFFER_FNS(BHS_UNWRITTEN, unwritten)
BUFFER_FNS(BHS_QUIET, quiet)
#undef BUFFER_FNS

// Maps file block iblock of ino (create 0 or 1) through bh; 0 or an error.
typedef int get_block_t(inode *ino, u64 iblock, buffer_head *bh, int create);

// Blocks of 512 bytes and up: at most this many buffers a page.
#define MAX_BUF_PER_PAGE 8

struct file;
struct vm_area_struct;
struct fault_request;
struct writeback_request;

extern "C" {
// Lookup and reading. The results carry one reference for the caller.
buffer_head *__find_get_block(block_device *bdev, u64 block, unsigned size);
buffer_head *__getblk(block_device *bdev, u64 block, unsigned size);
// The buffer of the block after bh's when the same page holds it mapped,
// with a reference; none otherwise. bh stays held.
buffer_head *bh_page_next(buffer_head *bh);
// The buffer of the block after bh's on its device, in its page or the
// next, when cached; found without the lookup LRU.
buffer_head *bh_next_block(buffer_head *bh);
buffer_head *__bread(block_device *bdev, u64 block, unsigned size);
void __breadahead(block_device *bdev, u64 block, unsigned size);
void __brelse(buffer_head *bh);
void __bforget(buffer_head *bh);

// Locking and waiting.
void __lock_buffer(buffer_head *bh);
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
int bh_uptodate_or_lock(buffer_head *bh);
int bh_submit_read(buffer_head *bh);

// Writing and dirtying.
void mark_buffer_dirty(buffer_head *bh);
void mark_buffer_dirty_inode(buffer_head *bh, inode *ino);
// The default set-dirty operation of mappings whose pages may carry buffers.
int __set_page_dirty_buffers(page *p);
int sync_dirty_buffer(buffer_head *bh);
void ll_rw_block(u32 rw, int nr, buffer_head *bhs[]);
int submit_bh(u32 rw, buffer_head *bh);
int sync_mapping_buffers(address_space *mapping);
void invalidate_inode_buffers(inode *ino);
int inode_assoc_drop_clean(inode *ino);
int inode_assoc_list_nonempty(inode *ino);

// Page buffers.
buffer_head *alloc_page_buffers(page *p, unsigned long size, int retry);
void create_empty_buffers(page *p, unsigned long size, unsigned long bits);
void set_bh_page(buffer_head *bh, page *p, unsigned long offset);
void init_buffer(buffer_head *bh, bh_end_io_t *handler, void *priv);
void mark_buffer_async_write(buffer_head *bh);
// 1 when the page's buffers were freed (none busy).
int try_to_free_buffers(page *p);
// Drops the page's buffers from offset on.
void block_invalidatepage(page *p, unsigned long offset);
buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head *bh);

// Maintenance.
void unmap_underlying_metadata(block_device *bdev, u64 block);
void invalidate_bh_lrus(void);
void invalidate_bdev(block_device *bdev);

// Completion handlers.
void end_buffer_read_sync(buffer_head *bh, int uptodate);
void end_buffer_write_sync(buffer_head *bh, int uptodate);
void end_buffer_async_write(buffer_head *bh, int uptodate);
void bh_async_read_done(buffer_head *bh, int uptodate);
void bh_nobh_read_done(buffer_head *bh, int uptodate);

long sys_bdflush(int func, long data);

// Block-based page I/O: address-space operations over get_block.
int block_read_full_page(page *p, get_block_t *get_block);
int block_write_full_page(page *p, get_block_t *get_block, writeback_request *wbc);
int block_write_full_page_endio(page *p, get_block_t *get_block, writeback_request *wbc, bh_end_io_t *handler);
int __block_write_full_page(inode *ino, page *p, get_block_t *get_block, writeback_request *wbc,
                            bh_end_io_t *handler);
int block_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                      void **fsdata, get_block_t *get_block);
// block_write_begin for a page not given (*pagep null), which it grabs.
int block_write_begin_grab(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                           get_block_t *get_block);
// A new page of one block written whole and not read in, mapped by the
// file system at once where the file grows by it: the block, below 2^32 on
// the inode's super block's device, in the low word, and its head's state
// in the high word, mapped and new and any other bit get_block would give
// (a boundary); 0 where get_block must map the page, or a negative error.
typedef s64 block_map_new_page_t(inode *ino, unsigned long index);
struct block_write_ops {
    get_block_t *get_block;
    block_map_new_page_t *map_new_page;
};
// block_write_begin for a page it grabs, *pagep set to it or null on an
// error, asking ops' map_new_page, never null, first for a new page of one
// block written whole: for a mapping whose blocks are pages.
int block_write_begin_ops(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                          const block_write_ops *ops);
// block_write_begin for the locked page in *pagep, every argument in a
// register.
int block_write_begin_given(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                            get_block_t *get_block);
int block_prepare_write(page *p, unsigned from, unsigned to, get_block_t *get_block);
int block_commit_write(page *p, unsigned from, unsigned to);
int block_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                    void *fsdata);
int generic_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                      void *fsdata);
void page_zero_new_buffers(page *p, unsigned from, unsigned to);
// write_begin for file systems that zero the gap up to the write from
// their initialised size *bytes.
int cont_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata, get_block_t *get_block, loff_t *bytes);
// A new page written whole, mapped by the file system at once where the
// file grows by it: the device block of the page's first block, first, the
// page's blocks following it on the inode's super block's device, all new,
// a block below 2^32; 0 where get_block must map the page, or a negative
// error.
typedef s64 cont_map_page_t(inode *ino, u64 first);
// A file system's cont form: its get_block, its initialised size at
// bytes_offset from the inode, and its map_page, or null.
struct cont_write_ops {
    get_block_t *get_block;
    long bytes_offset;
    cont_map_page_t *map_page;
};
// cont_write_begin with the cont form's two words in one, so that every
// argument travels in a register; *pagep null on an error.
int cont_write_begin_ops(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                         page **pagep, const cont_write_ops *ops);
int generic_cont_expand_simple(inode *ino, loff_t size);
int block_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block);
int block_page_mkwrite(vm_area_struct *vma, fault_request *req, get_block_t *get_block);
void block_sync_page(page *p);
int block_is_partially_uptodate(page *p, void *desc, unsigned long from);
// The device block of a file block, 0 for a hole.
u64 generic_block_bmap(address_space *mapping, u64 block, get_block_t *get_block);
int nobh_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata, get_block_t *get_block);
int nobh_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                   void *fsdata);
int nobh_writepage(page *p, get_block_t *get_block, writeback_request *wbc);
int nobh_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block);

// Set while buffer heads take too much low memory: reclaim strips the
// private data of the pages it puts back.
extern int bh_count_over_limit;
extern long bh_count_limit;
}

// The buffers of a page: the ring starts at offset 0.
static inline buffer_head *page_buffers(const page *p) { return (buffer_head *)p->private_data; }

// A reference is taken by one who holds another or a lock that keeps the
// buffer, so with no barrier; given back after the holder's last access,
// which the compiler must not move past it.
static inline void get_bh(buffer_head *bh) { __atomic_fetch_add(&bh->b_refs.counter, 1, __ATOMIC_RELAXED); }
// An add of -1: clang makes a subtract of 1 a load of the constant first.
static inline void put_bh(buffer_head *bh) {
    barrier();
    __atomic_fetch_add(&bh->b_refs.counter, -1, __ATOMIC_RELAXED);
}
// The reference given back in line; a buffer found with none goes to
// __brelse for its complaint.
static inline void brelse(buffer_head *bh) {
    if (!bh)
        return;
    if (likely(atomic_read(&bh->b_refs)))
        put_bh(bh);
    else
        __brelse(bh);
}
// *slot made to hold bh (none: null) by a reference of its own; the buffer
// it held before given back.
static inline void bh_keep(buffer_head **slot, buffer_head *bh) {
    if (bh)
        get_bh(bh);
    brelse(*slot);
    *slot = bh;
}
static inline void bforget(buffer_head *bh) {
    if (bh)
        __bforget(bh);
}
static inline int trylock_buffer(buffer_head *bh) { return !test_set_buffer_locked(bh); }
static inline void lock_buffer(buffer_head *bh) {
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}
static inline void wait_on_buffer(buffer_head *bh) {
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}
// __bread's read of a buffer found cached but not up to date, or its
// release on a failed read: bh, or null.
extern "C" buffer_head *__bread_fill(buffer_head *bh);
// __bread with a cached, up-to-date buffer's return in line.
static inline buffer_head *sb_bread(block_device *bdev, u64 block, unsigned size) {
    buffer_head *bh = __getblk(bdev, block, size);
    if (!bh || buffer_uptodate(bh))
        return bh;
    return __bread_fill(bh);
}
// mark_buffer_dirty with a buffer up to date and dirty already passed over
// in line.
static inline void mark_buffer_dirty_inline(buffer_head *bh) {
    constexpr u32 both = 1u << BHS_UPTODATE | 1u << BHS_DIRTY;
    if ((READ_ONCE(bh->b_state) & both) != both)
        mark_buffer_dirty(bh);
}
static inline void map_bh(buffer_head *bh, block_device *bdev, u64 block) {
    set_buffer_mapped(bh);
    bh->b_dev = bdev;
    bh->b_blocknr = block;
}
