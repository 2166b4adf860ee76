// /proc/net: one directory per network namespace with its "stat"
// subdirectory, the creation calls protocols use in it, the open helpers
// that count the opener's namespace, the "net" link to self/net, and
// /proc/<pid>/net showing the directory of that process's namespace.
#include <net/net_namespace.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>

#include "proc_internal.h"

// Builds one directory object per network namespace in proc_net_ns_setup and frees it in
// proc_net_ns_teardown. Protocols add files through net->proc_net, and opening such a file follows
// its parent entry's data back to the namespace. The open keeps a count on the namespace until
// release, so seq_open_net pairs with seq_release_net and single_open_net with single_release_net.
// The proc_net_dir operations arrive from the other side: they go from a process's inode to its
// task and then to its namespace, which they hold while its directory is in use.
extern "C" proc_dir_entry *proc_net_fops_create(net_namespace *net, const char *name,
                                                unsigned int mode, const file_operations *fops) {
    return proc_create_data(name, mode, net->proc_net, fops, nullptr);
}
EXPORT_KSYM_GPL(proc_net_fops_create);

extern "C" void proc_net_remove(net_namespace *net, const char *name) {
    remove_proc_entry(name, net->proc_net);
}
EXPORT_KSYM_GPL(proc_net_remove);

// The namespace of an open per-namespace file, counted, or none once it
// is dying: the data of its directory.
static net_namespace *proc_file_net_get(inode *ino) {
    net_namespace *net = (net_namespace *)PDE(ino)->parent->data;
    return net ? maybe_get_net(net) : nullptr;
}

extern "C" int seq_open_net(inode *ino, file *f, const seq_iter_ops *ops, int size) {
    // The private area is used as a net_seq_private below, so a caller's own state has to begin
    // with one and size has to cover it.
    BUG_ON(size < (int)sizeof(net_seq_private));
    net_namespace *net = proc_file_net_get(ino);
    if (!net)
        return -ENXIO;
    net_seq_private *p = (net_seq_private *)__seq_open_private(f, ops, size);
    if (!p) {
        // No file will be released after a failed open, so the count taken above is given back
        // here.
        netns_put(net);
        return -ENOMEM;
    }
    p->net = net;
    return 0;
}
EXPORT_KSYM_GPL(seq_open_net);

extern "C" int single_open_net(inode *ino, file *f, int (*show)(seq_file *, void *)) {
    net_namespace *net = proc_file_net_get(ino);
    if (!net)
        return -ENXIO;
    // The namespace travels as the record's private pointer; on success its count stays with the
    // open file for single_release_net to drop.
    int err = single_open(f, show, net);
    if (err)
        netns_put(net);
    return err;
}
EXPORT_KSYM_GPL(single_open_net);

extern "C" int seq_release_net(inode *ino, file *f) {
    // The namespace is read out of the private area, so this must come before seq_release_private
    // frees that area.
    netns_put(seq_file_net((seq_file *)f->private_data));
    return seq_release_private(ino, f);
}
EXPORT_KSYM_GPL(seq_release_net);

extern "C" int single_release_net(inode *ino, file *f) {
    netns_put(seq_file_single_net((seq_file *)f->private_data));
    return single_release(ino, f);
}
EXPORT_KSYM_GPL(single_release_net);

// A namespace's net directory: never registered in the tree, reached only
// through /proc/<pid>/net.
static int proc_net_ns_setup(net_namespace *net) {
    proc_dir_entry *netd = (proc_dir_entry *)kzalloc(sizeof(*netd), GFP_KERNEL);
    if (!netd)
        return -ENOMEM;
    netd->name = "net";
    netd->namelen = 3;
    netd->mode = S_IFDIR | 0555;
    netd->nlink = 2;
    netd->parent = &proc_root_entry;
    // This pointer is what proc_file_net_get finds when a file directly in this directory is
    // opened.
    netd->data = net;
    atomic_set(&netd->count, 1);
    __raw_spin_lock_init(&netd->pde_unload_lock, "&(&netd->pde_unload_lock)->rlock", nullptr);
    INIT_LIST_HEAD(&netd->pde_openers);
    proc_dir_entry *stat = proc_net_mkdir(net, "stat", netd);
    if (!stat) {
        kfree(netd);
        return -EEXIST;
    }
    // Published only once both directories exist, so a failed setup leaves the namespace's
    // pointers untouched.
    net->proc_net = netd;
    net->proc_net_stat = stat;
    return 0;
}

static void proc_net_ns_teardown(net_namespace *net) {
    // The subdirectory goes first, because its removal still looks it up in the parent that the
    // next line frees.
    remove_proc_entry("stat", net->proc_net);
    kfree(net->proc_net);
    net->proc_net = net->proc_net_stat = nullptr;
}

static pernet_ops proc_net_pernet_ops = {
    .init = proc_net_ns_setup,
    .exit = proc_net_ns_teardown,
};

extern "C" void proc_net_setup(void) {
    proc_symlink("net", nullptr, "self/net");
    register_pernet_subsys(&proc_net_pernet_ops);
}

// /proc/<pid>/net: the directory of the task's namespace.

static net_namespace *proc_task_net_get(inode *dir) {
    task_struct *task = proc_task_get(dir);
    if (!task)
        return nullptr;
    net_namespace *net = netns_of_task(task);
    // The task is needed only to find the namespace; the namespace returned carries its own count,
    // which the callers drop with netns_put.
    put_task_struct(task);
    return net;
}

static dentry *proc_net_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    net_namespace *net = proc_task_net_get(dir);
    if (!net)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *res = proc_dir_lookup_entry(net->proc_net, dir, d);
    netns_put(net);
    return res;
}

static int proc_net_dir_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    net_namespace *net = proc_task_net_get(ino);
    generic_fillattr(ino, stat);
    // With no task or namespace left, the link count from generic_fillattr stands and the call
    // still succeeds.
    if (net) {
        stat->nlink = net->proc_net->nlink;
        netns_put(net);
    }
    return 0;
}

static int proc_net_dir_list(file *f, void *ctx, proc_filldir_t fill) {
    net_namespace *net = proc_task_net_get(file_inode(f));
    if (!net)
        return -EINVAL;
    int ret = proc_dir_list_entries(net->proc_net, f, ctx, fill);
    netns_put(net);
    return ret;
}

const inode_operations proc_net_dir_inode_ops = {
    .lookup = proc_net_dir_lookup,
    .attr_get = proc_net_dir_getattr,
};

const file_operations proc_net_dir_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .list_dir = proc_net_dir_list,
};
