// Mount namespaces (fs/namespace.cpp): one tree of mounts that a set of
// tasks shares, the readers of its /proc listings, and the calls that
// copy, join and release it.
#pragma once

#include <xumel/atomic.h>
#include <xumel/fs.h>
#include <xumel/list.h>
#include <xumel/seq_file.h>
#include <xumel/wait.h>

struct nsproxy;
struct fs_struct;
struct task_struct;
struct proc_ns_operations;

struct mnt_ns {
    atomic_t count;
    vfsmount *root;
    list_head list; // root first, then in the order trees were committed
    wait_queue_head_t poll;
    int event; // mount_event_seq at the last change
};

// The reader of /proc/mounts, /proc/<pid>/mounts, mountinfo and
// mountstats: its sequential file, the task's namespace (referenced), the
// task's root, and the event number it saw last.
struct proc_mounts {
    seq_file m;
    mnt_ns *ns;
    path root;
    int event;
};

extern "C" {
// The iterators of the three listings (shared start, next and stop).
extern const seq_iter_ops mounts_op, mountinfo_op, mountstats_op;
// 1 when the namespace changed since the reader last looked (recorded).
int mount_ns_events_changed(proc_mounts *p);

mnt_ns *mnt_ns_copy(unsigned long flags, mnt_ns *ns, fs_struct *fs);
void put_mnt_ns(mnt_ns *ns);
// The record of /proc/<pid>/ns/mnt.
extern const proc_ns_operations mnt_ns_operations;

// A private copy of the tree at a path, for a caller that inspects it.
vfsmount *mnt_tree_collect(path *p);
void mnt_tree_drop_copy(vfsmount *mnt);

// The system calls.
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
               void *data);
long sys_umount(const char *name);
long sys_umount2(const char *name, int flags);
long sys_pivot_root(const char *new_root, const char *put_old);
int do_add_mount(vfsmount *newmnt, path *p, int mnt_flags, list_head *fslist);
}

static inline void get_mnt_ns(mnt_ns *ns) { atomic_inc(&ns->count); }
