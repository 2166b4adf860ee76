// The simple file-system library (fs/libfs.cpp): ready-made operations for
// memory-backed and pseudo file systems whose whole tree lives in the
// dentry cache.
#pragma once

#include <asm/page.h>
#include <xumel/dcache.h>
#include <xumel/fs.h>
#include <xumel/mutex.h>
#include <xumel/pagemap.h>

// A file of a table given to simple_fill_super; an empty name ends the
// table, a null name is skipped but takes its index.
struct simple_file_desc {
    const char *name;
    const file_operations *ops;
    int mode;
};

// One open attribute file.
struct simple_attr {
    int (*get)(void *data, u64 *val);
    int (*set)(void *data, u64 val);
    char get_buf[24];
    char set_buf[24];
    void *data;
    const char *fmt;
    mutex mutex;
};

#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(unsigned int))

struct simple_transaction_argresp {
    unsigned int size;
    char data[];
};

extern "C" {
extern const super_block_ops simple_sb_ops;
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const dentry_ops simple_dentry_ops;

int simple_fill_super(super_block *s, unsigned long magic, const simple_file_desc *files);
int get_sb_pseudo(fs_type *type, const char *name, const super_block_ops *ops,
                  unsigned long magic, vfsmount *mnt);
int simple_pin_fs(fs_type *type, vfsmount **mount, int *count);
void simple_release_fs(vfsmount **mount, int *count);
int simple_statfs(dentry *d, kstatfs *buf);

int dcache_dir_open(inode *ino, file *f);
int dcache_dir_close(inode *ino, file *f);
loff_t dcache_dir_lseek(file *f, loff_t offset, int origin);
int dcache_readdir(file *f, void *ctx,
                   int (*fill)(void *, const char *, int, loff_t, u64, unsigned));
ssize_t generic_read_dir(file *f, char *buf, size_t siz, loff_t *ppos);
int simple_sync_file(file *f, dentry *d, int datasync);

dentry *simple_lookup(inode *dir, dentry *d, lookup_state *ls);
int simple_empty(dentry *d);
int simple_link(dentry *old, inode *dir, dentry *d);
int simple_unlink(inode *dir, dentry *d);
int simple_rmdir(inode *dir, dentry *d);
int simple_rename(inode *old_dir, dentry *old, inode *new_dir, dentry *target);
int simple_getattr(vfsmount *mnt, dentry *d, stat_record *stat);
int simple_fsync(file *f, dentry *d, int datasync);

int simple_readpage(file *f, page *p);
int simple_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       page **pagep, void **fsdata);
int simple_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     page *p, void *fsdata);
// simple_write_end's ways out of line (fs/libfs.cpp): the whole end; the
// wake-up after the unlock, then the release; the release by put_page.
extern "C" int simple_write_end_rest(page *p, unsigned copied, loff_t pos, unsigned len);
extern "C" int simple_write_end_woken(page *p, unsigned copied);
extern "C" int simple_write_end_put(page *p, unsigned copied);

// The page's part of simple_write_end_plain's test: copied whole into a
// page up to date and dirty already; fl is the page's flags.
static __always_inline bool simple_write_end_plain_page(unsigned long fl, unsigned copied, unsigned len) {
    constexpr unsigned long kept = 1UL << pgf_uptodate | 1UL << pgf_dirty;
    return copied >= len && (fl & kept) == kept;
}

// Whether simple_write_end's usual piece is this one: copied whole into a
// page up to date and dirty already, of a mapping without write-back; fl
// is the page's flags, read once.
static __always_inline bool simple_write_end_plain(const page *p, unsigned long fl, unsigned copied,
                                                   unsigned len) {
    return likely(simple_write_end_plain_page(fl, copied, len) &&
                  p->mapping->a_ops->set_page_dirty == set_page_dirty_no_writeback);
}

// The usual piece's end past the test: the size, the unlock and the
// release; false for a page whose waiters or whose release need the ways
// out of line (*woken: the waiters; the lock is given back either way).
// ino: the page's mapping's host, when the caller has it.
static __always_inline bool simple_write_end_plain_done(page *p, unsigned long fl, loff_t pos, unsigned copied,
                                                        bool *woken, inode *ino = nullptr) {
    if (!ino)
        ino = p->mapping->host;
    const loff_t last_pos = pos + copied;
    // Past the size: the difference's sign, both being sizes below 2^63.
    if ((s64)((u64)ino->i_size - (u64)last_pos) < 0)
        i_size_write(ino, last_pos);
    BUG_ON(!(fl & 1UL << pgf_locked));
    clear_bit(pgf_locked, &p->flags);
    *woken = unlikely(__atomic_load_n(&page_waiters, __ATOMIC_RELAXED));
    return !*woken && page_release_quick(p, fl);
}

// simple_write_end in line, for a caller that found the mapping's
// write_end to be it and holds the page's mapping, host: its answer,
// copied, on every way. no_writeback: the mapping's set_page_dirty is
// set_page_dirty_no_writeback, as the caller found it.
static __always_inline unsigned simple_write_end_in_line(page *p, inode *host, bool no_writeback, loff_t pos,
                                                         unsigned len, unsigned copied) {
    const unsigned long fl = READ_ONCE(p->flags);
    bool woken;
    if (unlikely(!no_writeback || !simple_write_end_plain_page(fl, copied, len)))
        simple_write_end_rest(p, copied, pos, len);
    else if (unlikely(!simple_write_end_plain_done(p, fl, pos, copied, &woken, host)))
        woken ? simple_write_end_woken(p, copied) : simple_write_end_put(p, copied);
    return copied;
}

int simple_attr_open(inode *ino, file *f, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(inode *ino, file *f);
ssize_t simple_attr_read(file *f, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(file *f, const char *buf, size_t len, loff_t *ppos);

char *simple_transaction_get(file *f, const char *buf, size_t size);
void simple_transaction_set(file *f, size_t n);
ssize_t simple_transaction_read(file *f, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(inode *ino, file *f);

ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                size_t available);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                size_t available);

dentry *generic_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));
dentry *generic_fh_to_parent(super_block *sb, const u32 *fh, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));
}
