// What the files of /proc share: the /proc inode with its entry, pid and
// sysctl fields, the open records of the unload protocol, the rows of the
// per-process tables, and the entry points between the entry tree, the
// inodes, the root, the per-process directories and /proc/sys.
#pragma once

#include <xumel/completion.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/fs.h>
#include <xumel/libfs.h>
#include <xumel/namei.h>
#include <xumel/pid.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>

struct seq_file;
struct pid_namespace;
struct sysctl_table;
struct sysctl_table_header;
struct proc_ns_operations;
struct kmem_cache;

// The fill callback of a directory listing: non-zero refuses the entry.
typedef int (*proc_filldir_t)(void *ctx, const char *name, int len, loff_t off, u64 ino,
                              unsigned d_type);

// The operation a per-process entry carries, by kind.
union proc_entry_op {
    int (*get_link)(inode *ino, path *p);
    int (*read)(task_struct *task, char *page);
    int (*show)(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
};

struct proc_inode_info {
    pid *pid;      // counted; none for static entries
    int fd;        // of fd/<n> and fdinfo/<n>
    proc_entry_op op;
    proc_dir_entry *pde; // holds a use-count reference
    sysctl_table_header *sysctl;
    sysctl_table *sysctl_entry;
    void *ns;
    const proc_ns_operations *ns_ops;
    inode vfs_inode;
};

static inline proc_inode_info *PROC_I(const inode *ino) {
    return container_of(const_cast<inode *>(ino), proc_inode_info, vfs_inode);
}
static inline pid *proc_pid(const inode *ino) { return PROC_I(ino)->pid; }
// The task of a per-process inode, with a reference, or null once gone.
static inline task_struct *proc_task_get(const inode *ino) {
    return pid_task_get_ref(proc_pid(ino), PIDTYPE_PID);
}

// One open file of a static entry whose operations have a release.
struct proc_open_record {
    inode *ino;
    file *f;
    int (*release)(inode *ino, file *f);
    list_head lh;
};

// One row of a per-process directory table.
struct proc_table_entry {
    const char *name;
    int len;
    umode_t mode;
    const inode_operations *iop;
    const file_operations *fop;
    proc_entry_op op;
};

// Dynamic inode numbers of static entries start here.
#define PROC_DYNAMIC_FIRST 0xF0000000u

extern "C" {
extern kmem_cache *proc_inode_cache;
extern vfsmount *proc_internal_mount;
extern fs_type proc_filesystem;
extern const super_block_ops proc_super_ops;
extern const file_operations proc_wrap_file_ops;
extern const dentry_ops proc_entry_dentry_ops;

// The entry tree (fs/proc/generic.cpp).
proc_dir_entry *proc_entry_get(proc_dir_entry *de);
void de_put(proc_dir_entry *de);
dentry *proc_dir_lookup_entry(proc_dir_entry *de, inode *dir, dentry *d);
int proc_dir_list_entries(proc_dir_entry *de, file *f, void *ctx, proc_filldir_t fill);
void proc_ino_ids_init(void);

// Inodes and the unload protocol (fs/proc/inode.cpp).
void proc_inode_cache_create(void);
inode *proc_entry_inode_get(super_block *sb, unsigned int ino, proc_dir_entry *de);
// Enters an entry's operations as a user: false once removal has begun.
bool proc_users_enter(proc_dir_entry *de);
void proc_users_leave(proc_dir_entry *de);

// The super block and the root (fs/proc/root.cpp).
int proc_super_fill(super_block *s);
extern const inode_operations proc_rootdir_inode_ops;
extern const file_operations proc_rootdir_file_ops;
void proc_tty_setup(void);
void proc_pidns_unmount(pid_namespace *ns);

// Per-process directories (fs/proc/base.cpp).
dentry *proc_process_lookup(inode *dir, dentry *d);
int proc_process_list(file *f, void *ctx, proc_filldir_t fill);
inode *proc_task_inode_new(super_block *sb, task_struct *task);
int proc_task_dentry_revalidate(dentry *d, lookup_state *ls);
int proc_task_dentry_delete(dentry *d);
int proc_task_setattr(dentry *d, attr_change *attr);
int proc_task_getattr(vfsmount *mnt, dentry *d, stat_record *stat);
int proc_fill_dir_cached(file *f, void *ctx, proc_filldir_t fill, const char *name, int len,
                         dentry *(*instantiate)(inode *, dentry *, task_struct *, const void *),
                         task_struct *task, const void *ptr);
int proc_name_to_number(const hashed_name *name, unsigned *out);
mm_struct *proc_task_mm(task_struct *task);
mm_struct *proc_task_mm_checked(task_struct *task);
// The same for a file that tells a refusal apart: 0 with *out the address
// space (null without one), -ESRCH when the reader may not look at it now,
// or -EINTR.
int proc_task_mm_access(task_struct *task, mm_struct **out);
int proc_task_trace_lock(task_struct *task) TRY_ACQUIRE(0, task->cred_guard_mutex);
bool proc_task_is_dumpable(task_struct *task);
extern const dentry_ops proc_task_dentry_ops;
extern const inode_operations proc_link_checked_inode_ops;

// Descriptor directories (fs/proc/fd.cpp).
extern const inode_operations proc_fd_inode_ops, proc_fdinfo_inode_ops;
extern const file_operations proc_fd_file_ops, proc_fdinfo_file_ops;

// Per-process files (fs/proc/task_files.cpp, array.cpp, task_mmu.cpp).
extern const file_operations proc_task_page_file_ops, proc_task_single_file_ops;
extern const file_operations proc_environ_ops, proc_sched_ops, proc_mem_ops;
extern const file_operations proc_mounts_ops, proc_mountinfo_ops, proc_mountstats_ops;
extern const file_operations proc_fault_notify_ops, proc_times_ops, proc_oom_adj_ops;
extern const file_operations proc_coredump_filter_ops;
extern const file_operations proc_maps_ops, proc_smaps_ops, proc_pagemap_ops;
extern const file_operations proc_clear_refs_ops;
int proc_auxv_text(task_struct *task, char *page);
int proc_limits_text(task_struct *task, char *page);
int proc_syscall_text(task_struct *task, char *page);
int proc_cmdline_text(task_struct *task, char *page);
int proc_wchan_text(task_struct *task, char *page);
int proc_schedstat_text(task_struct *task, char *page);
int proc_oom_score_text(task_struct *task, char *page);
int proc_personality_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
int proc_status_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
int proc_process_stat_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
int proc_thread_stat_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
int proc_statm_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *task);
loff_t proc_mem_seek(file *f, loff_t offset, int origin);
unsigned long mm_virtual_size(mm_struct *mm);
unsigned long mm_statm_counters(mm_struct *mm, unsigned long *shared, unsigned long *text,
                                unsigned long *data, unsigned long *resident);

// The namespace and network rows (fs/proc/namespaces.cpp, proc_net.cpp).
extern const inode_operations proc_ns_dir_inode_ops, proc_net_dir_inode_ops;
extern const file_operations proc_ns_dir_file_ops, proc_net_dir_file_ops;
void proc_net_setup(void);
int proc_empty_dir_list(file *f, void *ctx, proc_filldir_t fill);

// /proc/sys (fs/proc/proc_sysctl.cpp).
void proc_sys_setup(void);
}

extern "C" {
file *mm_exe_file_get(mm_struct *mm);

// /proc/tty: the directories and lists (fs/proc/proc_tty.cpp), and the
// file a terminal driver may publish under /proc/tty/driver.
void proc_tty_setup(void);

void kcore_area_add(kcore_area *m, void *addr, size_t size, int type);

// /proc/device-tree, made at start-up, and the device tree's own changes
// to it.
void proc_devtree_setup(void);

void proc_devtree_update_prop(proc_dir_entry *de, of_property *newprop, of_property *oldprop);
}
