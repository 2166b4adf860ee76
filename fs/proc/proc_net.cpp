// /proc/net: the "net" link to self/net and the per-process net directory.
//
// Stand-in until network namespaces have their /proc/net trees: the
// directory of a process lists nothing.
#include "internal.h"

extern "C" void proc_net_setup(void) { proc_symlink("net", nullptr, "self/net"); }

static dentry *proc_net_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return (dentry *)ERR_PTR(-ENOENT);
}

const inode_operations proc_net_dir_inode_ops = {
    .lookup = proc_net_dir_lookup,
    .attr_set = proc_task_setattr,
};

const file_operations proc_net_dir_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_empty_dir_list,
};
