// The /proc file system's services to other subsystems: the tree of static
// entries (fs/proc/generic.cpp), /proc/kcore's ranges (fs/proc/kcore.cpp)
// and /proc/device-tree (fs/proc/proc_devtree.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct completion;
struct file;
struct file_operations;
struct inode;
struct inode_operations;
struct mm_struct;
struct net_namespace;
struct of_property;
struct task_struct;
struct tty_driver;

typedef int(read_proc_t)(char *page, char **start, loff_t off, int count, int *eof, void *data);
typedef int(write_proc_t)(file *f, const char *buffer, unsigned long count, void *data);

// One node of the static /proc tree; the name follows the record.
struct proc_dir_entry {
    unsigned int low_ino;
    unsigned short namelen;
    const char *name;
    unsigned int mode;
    unsigned short nlink;
    uid_t uid;
    gid_t gid;
    loff_t size;
    const inode_operations *proc_iops;
    const file_operations *proc_fops;
    proc_dir_entry *next, *parent, *subdir; // children newest first
    void *data;
    read_proc_t *read_proc;
    write_proc_t *write_proc;
    atomic_t count;
    int pde_users;
    spinlock_t pde_unload_lock;
    completion *pde_unload_completion;
    list_head pde_openers;
};

// A range of kernel memory that /proc/kcore shows.
struct kcore_area {
    list_head list;
    unsigned long addr;
    size_t size;
    int type;
};

enum { KCORE_TEXT, KCORE_VMALLOC, KCORE_RAM, KCORE_VMEMMAP, KCORE_OTHER };

extern "C" {
extern proc_dir_entry proc_root_entry;
// The entry an inode of /proc stands for.
proc_dir_entry *PDE(const inode *ino);
// Registers and mounts /proc and makes its boot-time entries
// (fs/proc/root.cpp).
void procfs_init(void);
extern spinlock_t proc_tree_lock;

proc_dir_entry *proc_create_data(const char *name, unsigned int mode, proc_dir_entry *parent,
                                 const file_operations *proc_fops, void *data);
proc_dir_entry *create_proc_entry(const char *name, unsigned int mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_with_mode(const char *name, unsigned int mode, proc_dir_entry *parent);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest);
// /proc/net entries of a namespace (fs/proc/proc_net.cpp).
proc_dir_entry *proc_net_mkdir(net_namespace *ns, const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_net_fops_create(net_namespace *net, const char *name, unsigned int mode,
                                     const file_operations *fops);
void proc_net_remove(net_namespace *net, const char *name);
void remove_proc_entry(const char *name, proc_dir_entry *parent);

// The executable file of an address space, behind /proc/<pid>/exe: set at
// exec and teardown, copied at fork, counted down as its mappings go
// (fs/proc/base.cpp).
void mm_exe_file_set(mm_struct *mm, file *f);
void mm_exe_file_vma_added(mm_struct *mm);
void mm_exe_file_vma_removed(mm_struct *mm);
void mm_exe_file_copy(mm_struct *oldmm, mm_struct *newmm);
// Drops the cached /proc dentries of a task being released.
void proc_flush_task_dentries(task_struct *task);

void proc_tty_driver_register(tty_driver *driver);
void proc_tty_driver_unregister(tty_driver *driver);

void proc_devtree_add_prop(proc_dir_entry *de, of_property *prop);
void proc_devtree_remove_prop(proc_dir_entry *de, of_property *prop);
}

static inline proc_dir_entry *proc_create(const char *name, unsigned int mode,
                                          proc_dir_entry *parent, const file_operations *fops) {
    return proc_create_data(name, mode, parent, fops, nullptr);
}
