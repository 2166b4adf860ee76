// Files, inodes and their page-cache mappings: the fields the memory code
// uses so far; the file-system code adds the rest in place.
#pragma once

#include <xumel/backing-dev.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/prio_tree.h>
#include <xumel/rwsem.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct page;
struct inode;
struct file;
struct address_space;
struct writeback_request;

// The leading slots of the page-cache operation table, in order.
struct address_space_ops {
    int (*writepage)(page *p, writeback_request *wbc);
    int (*readpage)(file *f, page *p);
    void (*sync_page)(page *p);
    int (*writepages)(address_space *mapping, writeback_request *wbc);
    int (*set_page_dirty)(page *p);
};

struct address_space {
    inode *host;
    unsigned int i_mmap_writable; // shared writable mappings
    // The process mappings of the file: the linear ones by page range, and
    // those made nonlinear.
    prio_tree_root i_mmap;
    list_head i_mmap_nonlinear;
    spinlock_t i_mmap_lock;
    unsigned long truncate_count; // unmapping pass sequence
    mutex unmap_mutex;            // one unmapping pass at a time
    unsigned long nrpages;
    const address_space_ops *a_ops;
    unsigned long flags;
    backing_dev_info *backing_dev_info;
};

// Whether the mapping's pages take part in dirty accounting.
static inline bool mapping_cap_account_dirty(const address_space *m) {
    return m->backing_dev_info && !(m->backing_dev_info->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}

struct super_block {
    unsigned long s_flags; // MS_*
};

// Super-block flags.
#define MS_MANDLOCK 0x40 // mandatory locks honoured

struct inode {
    s64 i_size;
    unsigned int i_mode;
    unsigned int i_flags; // S_*
    atomic_t i_writecount; // writers; negative while writing is denied
    super_block *i_sb;
    address_space *i_mapping;
    mutex i_mutex;
    anon_rwsem i_alloc_sem;
};

// Inode flags.
#define S_APPEND 0x4

static inline bool IS_APPEND(const inode *i) { return i->i_flags & S_APPEND; }

// Set-group-ID without group execute marks a file for mandatory locking.
static inline bool mandatory_locking_on(const inode *i) {
    return i->i_sb && (i->i_sb->s_flags & MS_MANDLOCK) && (i->i_mode & 0x408) == 0x400;
}

struct vfsmount {
    unsigned int mnt_flags; // MNT_*
};

#define MNT_NOEXEC 0x4

struct dentry {
    inode *d_inode;
};

struct path {
    vfsmount *mnt;
    dentry *dentry;
};

struct vm_area_struct;

// The slots of the open-file operation table that the memory code calls.
struct file_operations {
    int (*mmap)(file *f, vm_area_struct *vma);
    unsigned long (*get_unmapped_area)(file *f, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    int (*fsync)(file *f, dentry *d, int datasync);
};

// Open modes.
enum : unsigned int {
    file_can_read = 1,
    file_can_write = 2,
};

struct file {
    path f_path;
    const file_operations *f_op;
    atomic_t f_count;
    unsigned int f_mode;
    address_space *f_mapping;
};

static inline file *get_file(file *f) {
    __atomic_fetch_add(&f->f_count.counter, 1, __ATOMIC_RELAXED);
    return f;
}

static inline inode *file_inode(const file *f) { return f->f_mapping->host; }

static inline bool file_on_noexec_mount(const file *f) {
    return f->f_path.mnt && (f->f_path.mnt->mnt_flags & MNT_NOEXEC);
}

extern "C" {
// A path name copied from user space, and its release (fs/namei.cpp).
char *getname(const char *filename);
void putname(char *name);
// Takes a reference on the file of a descriptor, or none; drops a file
// reference (fs/file_table.cpp).
file *fget(unsigned int fd);
void fput(file *f);
// Denies writing to the file's inode while a deny-write mapping exists:
// 0, or -ETXTBSY while it is open for writing (fs/namei.cpp).
int inode_deny_write(file *f);
void inode_allow_write(file *f);
// -EAGAIN when a mandatory lock conflicts with a shared mapping (fs/locks.cpp).
int mandatory_lock_conflict(inode *i);
// Writes the file's dirty data and metadata back (fs/sync.cpp).
int vfs_fsync(file *f, dentry *d, int datasync);
}
