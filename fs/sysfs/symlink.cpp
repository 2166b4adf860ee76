// Symbolic links between kernel-object directories.
//
// Stand-in until the file system exists: a link is a node that holds its
// target; nothing follows it by path yet.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>

#include "sysfs.h"

// The tag a link to target carries in a directory that separates namespaces.
static const void *sysfs_link_tag(sysfs_dir_node *dir, kobject *target) {
    if (!sysfs_ns_type(dir) || !target->ktype || !target->ktype->namespace_)
        return nullptr;
    return target->ktype->namespace_(target);
}

extern "C" int sysfs_create_link(kobject *kobj, kobject *target, const char *name) {
    BUG_ON(!name);
    sysfs_dir_node *dir = kobj ? kobj->sd : &sysfs_root_node;
    if (!dir)
        return -EFAULT;
    sysfs_dir_node *target_sd = sysfs_get(target->sd);
    if (!target_sd)
        return -ENOENT;
    sysfs_dir_node *sd = sysfs_node_new(name, 0120777, SYSFS_KOBJ_LINK);
    if (!sd) {
        sysfs_put(target_sd);
        return -ENOMEM;
    }
    sd->object.target = target_sd;
    sd->tag = sysfs_link_tag(dir, target);
    int err;
    {
        mutex_guard g(&sysfs_tree_mutex);
        if (sysfs_ns_type(dir) && target_sd->parent &&
            sysfs_ns_type(dir) != sysfs_ns_type(target_sd->parent)) {
            printk("sysfs: symlink across ns_types %s/%s -> %s/%s\n", dir->name, name,
                   target_sd->parent->name, target_sd->name);
            dump_stack();
            err = -EINVAL;
        } else {
            err = sysfs_node_add(dir, sd);
        }
    }
    if (err)
        sysfs_put(sd);
    return err;
}
EXPORT_KSYM_GPL(sysfs_create_link);

extern "C" void sysfs_remove_link(kobject *kobj, const char *name) {
    sysfs_name_remove(kobj ? kobj->sd : &sysfs_root_node, nullptr, name);
}
EXPORT_KSYM_GPL(sysfs_remove_link);

extern "C" void sysfs_link_delete_tagged(kobject *kobj, kobject *target, const char *name) {
    const void *tag = nullptr;
    if (target->sd && sysfs_ns_type(kobj->sd))
        tag = target->sd->tag;
    sysfs_name_remove(kobj->sd, tag, name);
}

extern "C" int sysfs_rename_link(kobject *kobj, kobject *target, const char *old_name,
                                 const char *new_name) {
    sysfs_dir_node *dir = kobj ? kobj->sd : &sysfs_root_node;
    const void *old_tag = target->sd ? target->sd->tag : nullptr;
    sysfs_dir_node *sd = sysfs_get_dirent(dir, old_tag, old_name);
    if (!sd)
        return -ENOENT;
    int err = -EINVAL;
    if (sysfs_type(sd) == SYSFS_KOBJ_LINK && sd->object.target->object.kobj == target)
        err = sysfs_node_move(sd, dir, sysfs_link_tag(dir, target), new_name);
    sysfs_put(sd);
    return err;
}
EXPORT_KSYM_GPL(sysfs_rename_link);
