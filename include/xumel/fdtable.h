// A task's descriptor table and its file-system context (fs/file.cpp,
// fs/fs_struct.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/dcache.h>
#include <xumel/fs.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct kmem_cache;

#define NR_OPEN_DEFAULT 32 // slots of the embedded table

// The slots and bitmaps of a table change under the owning files_struct's
// file_lock, which the table cannot name. Readers without the lock (slots,
// and select's snapshot of the open bitmap) hold the RCU read lock: a table
// replaced by a larger one is freed after a grace period.
struct fd_table {
    unsigned int max_fds;         // fixed once the table is published
    file **fd;                    // slots: under the owner's file_lock; read under RCU
    unsigned long *close_on_exec; // under the owner's file_lock
    unsigned long *open_fds;      // under the owner's file_lock; read under RCU
    rcu_head rcu;
    fd_table *next; // on the deferred-free list, under its lock
};

// A descriptor table shared by tasks: file_lock guards fdt, next_fd and the
// embedded table by attribute, and the current table's slots and bitmaps
// (see fd_table). fdt changes under it with a release barrier and is read
// without it under RCU (files_fdtable).
struct files_struct {
    atomic_t count;
    fd_table *fdt GUARDED_BY(file_lock);
    fd_table fdtab GUARDED_BY(file_lock);
    spinlock_t file_lock;
    unsigned int next_fd GUARDED_BY(file_lock); // lowest descriptor that may be free
    unsigned long close_on_exec_init GUARDED_BY(file_lock);
    unsigned long open_fds_init GUARDED_BY(file_lock);
    file *fd_array[NR_OPEN_DEFAULT] GUARDED_BY(file_lock);
};

struct fs_struct {
    int users;
    rwlock_t lock;
    int umask;
    int in_exec;
    path root GUARDED_BY(lock), pwd GUARDED_BY(lock);
};

extern "C" {
extern int sysctl_nr_open;
extern const int sysctl_nr_open_min, sysctl_nr_open_max;
extern fs_struct boot_fs_context;
extern files_struct init_files;
// The caches of the two records, made with the other task caches
// (kernel/fork.cpp).
extern kmem_cache *files_cachep;
extern kmem_cache *fs_cachep;

files_struct *files_table_copy(files_struct *oldf, int *errorp);
void fd_table_free_deferred(rcu_head *rcu);
long sys_close(unsigned int fd);
// Drops a reference; the last closes every file (kernel/exit.cpp).
void put_files_struct(files_struct *files);
// filp_close's way for a file with a flush operation or a lock, or a
// reference that is its last (fs/file.cpp).
int filp_close_full(file *f, files_struct *owner);
// A task's table with a reference; the exiting task's release of its own;
// the current task's table replaced (the old one dropped) (kernel/exit.cpp).
files_struct *get_files_struct(task_struct *task);
void files_struct_replace(files_struct *files);
// Gives the current task a private copy of a shared table; the shared one
// comes back in displaced (none when it was private already), with the
// reference to drop (kernel/fork.cpp).
int files_unshare(files_struct **displaced);

fs_struct *fs_struct_copy(fs_struct *old);
void fs_struct_free(fs_struct *fs);
int unshare_fs_struct(void);
void fs_struct_detach_on_exit(task_struct *task);
void fs_struct_switch_to_init(void);
}

// The current table, read with file_lock held or, without it, under RCU:
// the one unlocked read of fdt.
static inline fd_table *files_fdtable(files_struct *files) NO_THREAD_SAFETY_ANALYSIS {
    return READ_ONCE(files->fdt);
}

// The installed file of an open slot, or null; read without the lock.
static inline file *fcheck_files(files_struct *files, unsigned int fd) {
    fd_table *fdt = files_fdtable(files);
    if (fd < fdt->max_fds)
        return READ_ONCE(fdt->fd[fd]);
    return nullptr;
}

// fget_if_shared in line, for the system calls' hot paths: a table with
// one user cannot lose the file while its task runs, so no reference is
// taken; the shared case is the reference-taking fget.
static __always_inline file *fget_if_shared_fast(unsigned int fd, int *fput_needed) {
    files_struct *files = current->files;
    if (likely(atomic_read(&files->count) == 1)) {
        *fput_needed = 0;
        return fcheck_files(files, fd);
    }
    *fput_needed = 1;
    return fget(fd);
}

// A file whose close must take filp_close_full whatever its count: it has a
// flush operation, or its inode has locks.
static __always_inline bool filp_close_asks_full(const file *f) {
    const file_operations *fop = f->f_op;
    return (fop && fop->flush) || f->f_path.dentry->d_inode->i_flock;
}

// filp_close in line, for the exit's close of every descriptor: a file with
// no flush operation and no lock whose reference is not the last has its
// count lowered by reservation with no call; any other, or a count of none,
// goes on to filp_close_full.
static __always_inline void filp_close_in_line(file *f, files_struct *owner) {
    if (unlikely(filp_close_asks_full(f)))
        goto full;
    atomic_add_unless_goto(&f->f_count.counter, "ble", 1, -1, full);
    return;
full:
    filp_close_full(f, owner);
}
