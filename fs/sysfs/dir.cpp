// sysfs directories and files of kernel objects.
//
// Stand-in until sysfs exists: nothing is shown, every operation succeeds.
#include <xumel/sysfs.h>

extern "C" int sysfs_dir_create(kobject *kobj) { return 0; }
extern "C" void sysfs_dir_remove(kobject *kobj) {}
extern "C" int sysfs_dir_rename(kobject *kobj, const char *new_name) { return 0; }
extern "C" int sysfs_dir_move(kobject *kobj, kobject *new_parent) { return 0; }
extern "C" void sysfs_ns_tag_forget(int type, const void *ns) {}
extern "C" int sysfs_create_file(kobject *kobj, const attribute *attr) { return 0; }
extern "C" int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return 0; }
extern "C" void sysfs_remove_group(kobject *kobj, const attribute_group *grp) {}
