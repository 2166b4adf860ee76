// The descriptor directories /proc/<pid>/fd (a link per open descriptor)
// and /proc/<pid>/fdinfo (its position and open flags).
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/libfs.h>
#include <xumel/string.h>

#include "proc_internal.h"

#define PROC_NUMBUF 13

// The task's descriptor table with a reference, or null.
static files_struct *proc_task_files_get(task_struct *task) {
    spin_guard g(&task->alloc_lock);
    files_struct *files = task->files;
    if (files)
        atomic_inc(&files->count);
    return files;
}

// The path of the descriptor's file (new references) and/or its text.
static int proc_fd_describe(inode *ino, path *out, char *info) {
    task_struct *task = proc_task_get(ino);
    if (!task)
        return -ENOENT;
    files_struct *files = proc_task_files_get(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;
    int result = -ENOENT;
    {
        spin_guard g(&files->file_lock);
        file *f = fcheck_files(files, (unsigned)PROC_I(ino)->fd);
        if (f) {
            if (out) {
                *out = f->f_path;
                path_get(out);
            }
            if (info)
                snprintf(info, 64, "pos:\t%lli\nflags:\t0%o\n", (long long)f->f_pos,
                         f->f_flags);
            result = 0;
        }
    }
    put_files_struct(files);
    return result;
}

static int proc_fd_link_get(inode *ino, path *p) { return proc_fd_describe(ino, p, nullptr); }

static int proc_fd_dentry_revalidate(dentry *d, lookup_state *ls) {
    inode *ino = d->d_inode;
    task_struct *task = proc_task_get(ino);
    if (task) {
        files_struct *files = proc_task_files_get(task);
        if (files) {
            bool open;
            {
                spin_guard g(&files->file_lock);
                open = fcheck_files(files, (unsigned)PROC_I(ino)->fd) != nullptr;
            }
            put_files_struct(files);
            if (open) {
                if (proc_task_is_dumpable(task)) {
                    rcu_read_lock();
                    const cred *c = __task_cred(task);
                    ino->i_uid = c->euid;
                    ino->i_gid = c->egid;
                    rcu_read_unlock();
                } else {
                    ino->i_uid = 0;
                    ino->i_gid = 0;
                }
                ino->i_mode &= ~(S_ISUID | S_ISGID);
                put_task_struct(task);
                return 1;
            }
        }
        put_task_struct(task);
    }
    d_drop(d);
    return 0;
}

static const dentry_ops proc_fd_dentry_ops = {
    .revalidate = proc_fd_dentry_revalidate,
    .delete_op = proc_task_dentry_delete,
};

static dentry *proc_fd_entry_make(inode *dir, dentry *d, task_struct *task, const void *ptr) {
    unsigned fd = *(const unsigned *)ptr;
    inode *ino = proc_task_inode_new(dir->i_sb, task);
    if (!ino)
        return (dentry *)ERR_PTR(-ENOENT);
    PROC_I(ino)->fd = (int)fd;
    umode_t mode = S_IFLNK;
    files_struct *files = proc_task_files_get(task);
    bool open = false;
    if (files) {
        spin_guard g(&files->file_lock);
        file *f = fcheck_files(files, fd);
        if (f) {
            open = true;
            if (f->f_mode & file_can_read)
                mode |= S_IRUSR | S_IXUSR;
            if (f->f_mode & file_can_write)
                mode |= S_IWUSR | S_IXUSR;
        }
    }
    if (files)
        put_files_struct(files);
    if (!open) {
        iput(ino);
        return (dentry *)ERR_PTR(-ENOENT);
    }
    ino->i_mode = mode;
    ino->i_op = &proc_link_checked_inode_ops;
    ino->i_size = 64;
    PROC_I(ino)->op.get_link = proc_fd_link_get;
    d->d_op = &proc_fd_dentry_ops;
    d_add(d, ino);
    if (!proc_fd_dentry_revalidate(d, nullptr))
        return (dentry *)ERR_PTR(-ENOENT);
    return nullptr;
}

static ssize_t proc_fdinfo_read(file *f, char *buf, size_t len, loff_t *ppos) {
    char tmp[64];
    int err = proc_fd_describe(file_inode(f), nullptr, tmp);
    if (err)
        return err;
    return simple_read_from_buffer(buf, len, ppos, tmp, strlen(tmp));
}

static const file_operations proc_fdinfo_entry_ops = { .read = proc_fdinfo_read };

static dentry *proc_fdinfo_entry_make(inode *dir, dentry *d, task_struct *task,
                                      const void *ptr) {
    inode *ino = proc_task_inode_new(dir->i_sb, task);
    if (!ino)
        return (dentry *)ERR_PTR(-ENOENT);
    PROC_I(ino)->fd = (int)*(const unsigned *)ptr;
    ino->i_mode = S_IFREG | S_IRUSR;
    ino->i_fop = &proc_fdinfo_entry_ops;
    d->d_op = &proc_fd_dentry_ops;
    d_add(d, ino);
    if (!proc_fd_dentry_revalidate(d, nullptr))
        return (dentry *)ERR_PTR(-ENOENT);
    return nullptr;
}

typedef dentry *(*proc_fd_instantiate_t)(inode *, dentry *, task_struct *, const void *);

static dentry *proc_fd_lookup_common(inode *dir, dentry *d, proc_fd_instantiate_t make) {
    task_struct *task = proc_task_get(dir);
    if (!task)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *result = (dentry *)ERR_PTR(-ENOENT);
    unsigned fd;
    if (!proc_name_to_number(&d->d_name, &fd))
        result = make(dir, d, task, &fd);
    put_task_struct(task);
    return result;
}

static int proc_fd_list_common(file *f, void *ctx, proc_filldir_t fill,
                               proc_fd_instantiate_t make) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ENOENT;
    int retval = 1;
    dentry *d = f->f_path.dentry;
    if (f->f_pos == 0) {
        if (fill(ctx, ".", 1, 0, d->d_inode->i_ino, DT_DIR)) {
            retval = 0;
            goto out;
        }
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        if (fill(ctx, "..", 2, 1, d->d_parent->d_inode->i_ino, DT_DIR)) {
            retval = 0;
            goto out;
        }
        f->f_pos++;
    }
    {
        files_struct *files = proc_task_files_get(task);
        if (!files)
            goto out;
        for (unsigned fd = (unsigned)(f->f_pos - 2);; fd++, f->f_pos++) {
            bool open;
            {
                spin_guard g(&files->file_lock);
                if (fd >= files_fdtable(files)->max_fds)
                    break;
                open = fcheck_files(files, fd) != nullptr;
            }
            if (!open)
                continue;
            char name[PROC_NUMBUF];
            int len = snprintf(name, sizeof(name), "%u", fd);
            if (proc_fill_dir_cached(f, ctx, fill, name, len, make, task, &fd)) {
                retval = 0;
                break;
            }
        }
        put_files_struct(files);
    }
out:
    put_task_struct(task);
    return retval;
}

static dentry *proc_fd_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return proc_fd_lookup_common(dir, d, proc_fd_entry_make);
}

static dentry *proc_fdinfo_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return proc_fd_lookup_common(dir, d, proc_fdinfo_entry_make);
}

static int proc_fd_list(file *f, void *ctx, proc_filldir_t fill) {
    return proc_fd_list_common(f, ctx, fill, proc_fd_entry_make);
}

static int proc_fdinfo_list(file *f, void *ctx, proc_filldir_t fill) {
    return proc_fd_list_common(f, ctx, fill, proc_fdinfo_entry_make);
}

// The process itself may always look at its own descriptors.
static int proc_fd_dir_permission(inode *ino, int mask) {
    int rv = generic_permission(ino, mask, nullptr);
    if (rv && task_pid(current) == proc_pid(ino))
        rv = 0;
    return rv;
}

const inode_operations proc_fd_inode_ops = {
    .lookup = proc_fd_lookup,
    .permission = proc_fd_dir_permission,
    .attr_set = proc_task_setattr,
};

const file_operations proc_fd_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_fd_list,
};

const inode_operations proc_fdinfo_inode_ops = {
    .lookup = proc_fdinfo_lookup,
    .attr_set = proc_task_setattr,
};

const file_operations proc_fdinfo_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_fdinfo_list,
};
