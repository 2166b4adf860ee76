// /proc namespace files: /proc/<pid>/ns and the files of the
// namespace-switch call.
//
// Stand-in until the namespace files exist: the ns directory of a process
// lists nothing, and no descriptor names a namespace file.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/proc_ns.h>

#include "internal.h"

extern "C" file *proc_ns_file_get(int fd) { return (file *)ERR_PTR(-EBADF); }

extern "C" const proc_ns_operations *proc_ns_file_ops(file *f, void **ns) { return nullptr; }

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

static dentry *proc_ns_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return (dentry *)ERR_PTR(-ENOENT);
}

const inode_operations proc_ns_dir_inode_ops = {
    .lookup = proc_ns_dir_lookup,
    .attr_set = proc_task_setattr,
};

const file_operations proc_ns_dir_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_empty_dir_list,
};
