// The sysfs layer as its users see it (fs/sysfs/): directories of kernel
// objects, attribute and binary files, attribute groups and links.
#pragma once

#include <xumel/types.h>

struct kobject;
struct module;
struct sysfs_dir_node;
struct vm_area_struct;

struct sysfs_attribute {
    const char *name;
    module *owner;
    unsigned int mode; // permission bits; the low 12 count
};

struct sysfs_attribute_group {
    const char *name; // null: the files go into the object's own directory
    // Mode bits to add to an attribute's, 0 to leave it out.
    unsigned int (*is_visible)(kobject *kobj, sysfs_attribute *attr, int n);
    sysfs_attribute **attrs; // null-terminated
};

struct sysfs_bin_attribute {
    sysfs_attribute attr;
    size_t size; // 0: unbounded
    void *private_;
    ssize_t (*read)(kobject *kobj, sysfs_bin_attribute *attr, char *buf, loff_t off,
                    size_t count);
    ssize_t (*write)(kobject *kobj, sysfs_bin_attribute *attr, char *buf, loff_t off,
                     size_t count);
    int (*mmap)(kobject *kobj, sysfs_bin_attribute *attr, vm_area_struct *vma);
};

// What a kernel-object type offers the files of its directory.
struct sysfs_attr_ops {
    ssize_t (*show)(kobject *kobj, sysfs_attribute *attr, char *buf);
    ssize_t (*store)(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count);
};

extern "C" {
// Starts sysfs and mounts it internally (fs/sysfs/mount.cpp); 0 or an error.
int sysfs_fs_init(void);

// Directories of kernel objects.
int sysfs_dir_create(kobject *kobj);
void sysfs_dir_remove(kobject *kobj);
int sysfs_dir_rename(kobject *kobj, const char *new_name);
int sysfs_dir_move(kobject *kobj, kobject *new_parent);
void sysfs_ns_tag_forget(int type, const void *ns);

sysfs_dir_node *sysfs_get(sysfs_dir_node *sd);
void sysfs_put(sysfs_dir_node *sd);
sysfs_dir_node *sysfs_get_dirent(sysfs_dir_node *parent, const void *tag, const char *name);

// Files.
int sysfs_create_file(kobject *kobj, const sysfs_attribute *attr);
void sysfs_remove_file(kobject *kobj, const sysfs_attribute *attr);
int sysfs_add_file_to_group(kobject *kobj, const sysfs_attribute *attr, const char *group);
void sysfs_remove_file_from_group(kobject *kobj, const sysfs_attribute *attr, const char *group);
int sysfs_chmod_file(kobject *kobj, sysfs_attribute *attr, unsigned int mode);
void sysfs_notify(kobject *kobj, const char *dir, const char *attr);
void sysfs_notify_dirent(sysfs_dir_node *sd);
int sysfs_create_bin_file(kobject *kobj, sysfs_bin_attribute *attr);
void sysfs_remove_bin_file(kobject *kobj, sysfs_bin_attribute *attr);
int sysfs_schedule_callback(kobject *kobj, void (*func)(void *), void *data, module *owner);

// Groups.
int sysfs_create_group(kobject *kobj, const sysfs_attribute_group *grp);
int sysfs_update_group(kobject *kobj, const sysfs_attribute_group *grp);
void sysfs_remove_group(kobject *kobj, const sysfs_attribute_group *grp);

// Links.
int sysfs_create_link(kobject *kobj, kobject *target, const char *name);
void sysfs_remove_link(kobject *kobj, const char *name);
void sysfs_link_delete_tagged(kobject *kobj, kobject *target, const char *name);
int sysfs_rename_link(kobject *kobj, kobject *target, const char *old_name, const char *new_name);
}
