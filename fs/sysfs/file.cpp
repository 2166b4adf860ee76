// Attribute files and binary files of sysfs directories.
//
// Stand-in until the file system exists: the files are nodes of the tree;
// nothing opens, reads, writes or polls them yet.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kobject.h>

#include "sysfs.h"

extern "C" int sysfs_file_add_mode(sysfs_dir_node *dir, const sysfs_attribute *attr, int type,
                                   unsigned int mode) {
    sysfs_dir_node *sd = sysfs_node_new(attr->name, (mode & 07777) | 0100000, type);
    if (!sd)
        return -ENOMEM;
    sd->object.attr = (sysfs_attribute *)attr;
    int err;
    {
        mutex_guard g(&sysfs_tree_mutex);
        err = sysfs_node_add(dir, sd);
    }
    if (err)
        sysfs_put(sd);
    return err;
}

extern "C" int sysfs_file_add(sysfs_dir_node *dir, const sysfs_attribute *attr, int type) {
    return sysfs_file_add_mode(dir, attr, type, attr->mode);
}

extern "C" int sysfs_create_file(kobject *kobj, const sysfs_attribute *attr) {
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_file_add(kobj->sd, attr, SYSFS_KOBJ_ATTR);
}
EXPORT_KSYM_GPL(sysfs_create_file);

extern "C" void sysfs_remove_file(kobject *kobj, const sysfs_attribute *attr) {
    sysfs_name_remove(kobj->sd, nullptr, attr->name);
}
EXPORT_KSYM_GPL(sysfs_remove_file);

extern "C" int sysfs_add_file_to_group(kobject *kobj, const sysfs_attribute *attr,
                                       const char *group) {
    sysfs_dir_node *dir = group ? sysfs_get_dirent(kobj->sd, nullptr, group) : sysfs_get(kobj->sd);
    if (!dir)
        return -ENOENT;
    int err = sysfs_file_add(dir, attr, SYSFS_KOBJ_ATTR);
    sysfs_put(dir);
    return err;
}
EXPORT_KSYM_GPL(sysfs_add_file_to_group);

extern "C" void sysfs_remove_file_from_group(kobject *kobj, const sysfs_attribute *attr,
                                             const char *group) {
    sysfs_dir_node *dir = group ? sysfs_get_dirent(kobj->sd, nullptr, group) : sysfs_get(kobj->sd);
    if (dir) {
        sysfs_name_remove(dir, nullptr, attr->name);
        sysfs_put(dir);
    }
}
EXPORT_KSYM_GPL(sysfs_remove_file_from_group);

extern "C" int sysfs_chmod_file(kobject *kobj, sysfs_attribute *attr, unsigned int mode) {
    mutex_guard g(&sysfs_tree_mutex);
    sysfs_dir_node *sd = kobj->sd ? sysfs_child_find(kobj->sd, nullptr, attr->name) : nullptr;
    if (!sd)
        return -ENOENT;
    sd->mode = (sd->mode & ~07777) | (mode & 07777);
    return 0;
}
EXPORT_KSYM_GPL(sysfs_chmod_file);

// Nobody can poll a file yet.
extern "C" void sysfs_notify_dirent(sysfs_dir_node *sd) {}
EXPORT_KSYM_GPL(sysfs_notify_dirent);

extern "C" void sysfs_notify(kobject *kobj, const char *dir, const char *attr) {}
EXPORT_KSYM_GPL(sysfs_notify);

extern "C" int sysfs_create_bin_file(kobject *kobj, sysfs_bin_attribute *attr) {
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_file_add(kobj->sd, &attr->attr, SYSFS_KOBJ_BIN_ATTR);
}
EXPORT_KSYM_GPL(sysfs_create_bin_file);

extern "C" void sysfs_remove_bin_file(kobject *kobj, sysfs_bin_attribute *attr) {
    sysfs_name_remove(kobj->sd, nullptr, attr->attr.name);
}
EXPORT_KSYM_GPL(sysfs_remove_bin_file);

// Deferred callbacks need the "sysfsd" work queue, which does not exist yet.
extern "C" int sysfs_schedule_callback(kobject *kobj, void (*func)(void *), void *data,
                                       module *owner) {
    return -ENOSYS;
}
EXPORT_KSYM_GPL(sysfs_schedule_callback);
