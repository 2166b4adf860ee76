// /proc/<pid>/ns: one file per namespace kind ("net", then "mnt"), each
// holding the namespace it was looked up for; a descriptor of one is what
// the namespace-switch call takes.
#include <net/net_namespace.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/mnt_namespace.h>
#include <xumel/proc_ns.h>
#include <xumel/ptrace.h>

#include "proc_internal.h"

static const proc_ns_operations *const proc_ns_kinds[] = {
    &netns_file_ops,
    &mnt_ns_operations,
};

// Reading gives the file system's answer for a missing read operation.
static const file_operations proc_ns_file_fops = { .seek = no_llseek };

extern "C" file *proc_ns_file_get(int fd) {
    file *f = fget((unsigned)fd);
    if (!f)
        return (file *)ERR_PTR(-EBADF);
    if (f->f_op != &proc_ns_file_fops) {
        fput(f);
        return (file *)ERR_PTR(-EINVAL);
    }
    return f;
}

extern "C" const proc_ns_operations *proc_ns_file_ops(file *f, void **ns) {
    proc_inode_info *ei = PROC_I(file_inode(f));
    *ns = ei->ns;
    return ei->ns_ops;
}

// A file follows its task: once the task has moved to another namespace
// of the kind, the name is looked up again.
static int proc_ns_dentry_revalidate(dentry *d, lookup_state *ls) {
    proc_inode_info *ei = PROC_I(d->d_inode);
    task_struct *task = proc_task_get(d->d_inode);
    if (task) {
        void *now = ei->ns_ops->get(task);
        put_task_struct(task);
        if (now)
            ei->ns_ops->put(now);
        if (now == ei->ns)
            return 1;
    }
    d_drop(d);
    return 0;
}

static const dentry_ops proc_ns_dentry_ops = {
    .revalidate = proc_ns_dentry_revalidate,
    .delete_op = proc_task_dentry_delete,
};

static dentry *proc_ns_entry_make(inode *dir, dentry *d, task_struct *task, const void *ptr) {
    const proc_ns_operations *ops = (const proc_ns_operations *)ptr;
    if (!task->ns_set)
        return (dentry *)ERR_PTR(-ENOENT);
    inode *ino = proc_task_inode_new(dir->i_sb, task);
    if (!ino)
        return (dentry *)ERR_PTR(-ENOENT);
    proc_inode_info *ei = PROC_I(ino);
    ino->i_mode = S_IFREG | S_IRUSR;
    ino->i_fop = &proc_ns_file_fops;
    ei->ns = ops->get(task);
    if (!ei->ns) {
        iput(ino);
        return (dentry *)ERR_PTR(-ENOENT);
    }
    ei->ns_ops = ops;
    d->d_op = &proc_ns_dentry_ops;
    d_add(d, ino);
    if (!proc_task_dentry_revalidate(d, nullptr))
        return (dentry *)ERR_PTR(-ENOENT);
    return nullptr;
}

static dentry *proc_ns_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    task_struct *task = proc_task_get(dir);
    if (!task)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *res = (dentry *)ERR_PTR(-EPERM);
    if (ptrace_access_allowed(task, PTRACE_MODE_READ)) {
        for (const proc_ns_operations *ops : proc_ns_kinds) {
            if (ops->name_len == d->d_name.len && !memcmp(ops->name, d->d_name.name, ops->name_len)) {
                res = proc_ns_entry_make(dir, d, task, ops);
                break;
            }
        }
    }
    put_task_struct(task);
    return res;
}

// Lists "." and "..".
extern "C" int proc_empty_dir_list(file *f, void *ctx, proc_filldir_t fill) {
    dentry *d = f->f_path.dentry;
    if (f->f_pos == 0) {
        if (fill(ctx, ".", 1, 0, d->d_inode->i_ino, DT_DIR))
            return 0;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        if (fill(ctx, "..", 2, 1, d->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        f->f_pos++;
    }
    return 1;
}

static int proc_ns_dir_list(file *f, void *ctx, proc_filldir_t fill) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ENOENT;
    int ret = -EPERM;
    if (ptrace_access_allowed(task, PTRACE_MODE_READ)) {
        ret = proc_empty_dir_list(f, ctx, fill);
        for (size_t i = (size_t)f->f_pos - 2; ret && i < ARRAY_SIZE(proc_ns_kinds); i++) {
            const proc_ns_operations *ops = proc_ns_kinds[i];
            if (proc_fill_dir_cached(f, ctx, fill, ops->name, (int)ops->name_len,
                                     proc_ns_entry_make, task, ops))
                ret = 0;
            else
                f->f_pos++;
        }
    }
    put_task_struct(task);
    return ret;
}

const inode_operations proc_ns_dir_inode_ops = {
    .lookup = proc_ns_dir_lookup,
    .attr_set = proc_task_setattr,
    .attr_get = proc_task_getattr,
};

const file_operations proc_ns_dir_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_ns_dir_list,
};
