// Files, inodes and their page-cache mappings: the fields the memory code
// uses so far; the file-system code adds the rest in place.
#pragma once

#include <xumel/list.h>
#include <xumel/mutex.h>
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
    // The process mappings of the file: a plain list until the mapping
    // tree exists, and the mappings made nonlinear.
    list_head i_mmap;
    list_head i_mmap_nonlinear;
    spinlock_t i_mmap_lock;
    unsigned long truncate_count; // unmapping pass sequence
    mutex unmap_mutex;            // one unmapping pass at a time
    unsigned long nrpages;
    const address_space_ops *a_ops;
    unsigned long flags;
};

struct inode {
    s64 i_size;
    unsigned int i_mode;
    address_space *i_mapping;
    mutex i_mutex;
    anon_rwsem i_alloc_sem;
};

struct file {
    address_space *f_mapping;
};

extern "C" {
// A path name copied from user space, and its release (fs/namei.cpp).
char *getname(const char *filename);
void putname(char *name);
}
