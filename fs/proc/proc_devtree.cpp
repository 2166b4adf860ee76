// /proc/device-tree: one directory per node of the live device tree and
// one file per property holding its raw value, made at start-up and kept in
// step when properties are added, removed or replaced.
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "proc_devtree_internal.h"
#include "proc_internal.h"

static proc_dir_entry *proc_devtree_root;

static int proc_devtree_prop_show(seq_file *m, void *v) {
    of_property *pp = (of_property *)m->private_data;
    seq_write(m, pp->value, pp->length);
    return 0;
}

static int proc_devtree_prop_open(inode *ino, file *f) {
    return single_open(f, proc_devtree_prop_show, PDE(ino)->data);
}

static const file_operations proc_devtree_prop_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = proc_devtree_prop_open,
    .release = single_release,
};

// A secret's length is not shown either.
static proc_dir_entry *proc_devtree_prop_entry(proc_dir_entry *de, of_property *pp,
                                               const char *name) {
    bool secret = !strncmp(name, "security-", 9);
    proc_dir_entry *ent =
        proc_create_data(name, secret ? 0400 : 0444, de, &proc_devtree_prop_ops, pp);
    if (ent)
        ent->size = secret ? 0 : pp->length;
    return ent;
}

extern "C" void proc_devtree_add_prop(proc_dir_entry *de, of_property *prop) {
    if (!strchr(prop->name, '/'))
        proc_devtree_prop_entry(de, prop, prop->name);
}

extern "C" void proc_devtree_remove_prop(proc_dir_entry *de, of_property *prop) {
    remove_proc_entry(prop->name, de);
}

extern "C" void proc_devtree_update_prop(proc_dir_entry *de, of_property *newprop,
                                         of_property *oldprop) {
    {
        spin_guard g(&proc_tree_lock);
        for (proc_dir_entry *ent = de->subdir; ent; ent = ent->next) {
            if (ent->data == oldprop) {
                ent->data = newprop;
                ent->size = newprop->length;
                return;
            }
        }
    }
    printk(KERN_WARNING "device-tree: property \"%s\"  does not exist\n", oldprop->name);
}

static bool proc_devtree_name_taken(proc_dir_entry *de, const char *name) {
    spin_guard g(&proc_tree_lock);
    for (proc_dir_entry *ent = de->subdir; ent; ent = ent->next)
        if (!strcmp(ent->name, name))
            return true;
    return false;
}

// "name#1", "name#2", ...: the first that is free. The text is kept for the
// life of the entry.
static const char *proc_devtree_unique_name(of_node *np, proc_dir_entry *de, const char *name) {
    size_t size = strlen(name) + 3;
    char *fixed = nullptr;
    for (int i = 1;; i++) {
        for (;;) {
            if (!fixed)
                fixed = (char *)kmalloc(size, GFP_KERNEL);
            if (!fixed) {
                printk(KERN_ERR "device-tree: Out of memory trying to fixup name \"%s\"\n",
                       name);
                return name;
            }
            size_t n = snprintf(fixed, size, "%s#%d", name, i);
            if (n < size)
                break;
            kfree(fixed);
            fixed = nullptr;
            size = n + 1;
        }
        if (!proc_devtree_name_taken(de, fixed))
            break;
    }
    printk(KERN_WARNING "device-tree: Duplicate name in %s, renamed to \"%s\"\n", np->full_name,
           fixed);
    return fixed;
}

extern "C" void proc_devtree_add_node(of_node *np, proc_dir_entry *de) {
    np->pde = de;
    of_node *child = nullptr;
    while ((child = of_get_next_child(np, child))) {
        const char *p = strrchr(child->full_name, '/');
        p = p ? p + 1 : child->full_name;
        if (proc_devtree_name_taken(de, p))
            p = proc_devtree_unique_name(np, de, p);
        proc_dir_entry *ent = proc_mkdir(p, de);
        if (!ent)
            break;
        proc_devtree_add_node(child, ent);
    }
    of_node_put(child);
    for (of_property *pp = np->properties; pp; pp = pp->next) {
        const char *p = pp->name;
        if (strchr(p, '/'))
            continue;
        if (proc_devtree_name_taken(de, p))
            p = proc_devtree_unique_name(np, de, p);
        if (!proc_devtree_prop_entry(de, pp, p))
            break;
    }
}

extern "C" void proc_devtree_setup(void) {
    proc_devtree_root = proc_mkdir("device-tree", nullptr);
    if (!proc_devtree_root)
        return;
    of_node *root = of_find_node_by_path("/");
    if (!root)
        return;
    proc_devtree_add_node(root, proc_devtree_root);
    of_node_put(root);
}
