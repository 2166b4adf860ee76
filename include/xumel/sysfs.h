// The sysfs layer as the kernel-object code sees it (fs/sysfs/).
#pragma once

#include <xumel/types.h>

struct kobject;
struct sysfs_dirent;

typedef unsigned short umode_t;

struct attribute {
    const char *name;
    umode_t mode;
};

struct attribute_group {
    const char *name;
    attribute **attrs; // null-terminated
};

extern "C" {
int sysfs_dir_create(kobject *kobj);
void sysfs_dir_remove(kobject *kobj);
int sysfs_dir_rename(kobject *kobj, const char *new_name);
int sysfs_dir_move(kobject *kobj, kobject *new_parent);
void sysfs_ns_tag_forget(int type, const void *ns);
int sysfs_create_file(kobject *kobj, const attribute *attr);
int sysfs_create_group(kobject *kobj, const attribute_group *grp);
void sysfs_remove_group(kobject *kobj, const attribute_group *grp);
}
