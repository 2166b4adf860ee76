// Attribute groups: files created and removed together, optionally in a
// subdirectory and filtered by a visibility callback.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>

#include "sysfs_internal.h"

// Makes, refreshes and deletes the files that a null-terminated attribute array describes. Create
// and update both go through internal_create_group, which picks the directory, either the object's
// own or a named subdirectory, and hands it to group_files_create; that helper undoes a partial
// result through group_files_remove. Removal finds the directory again and walks the same array,
// so grp must still carry the same name and attributes.
static void group_files_remove(sysfs_dir_node *dir, const sysfs_attribute_group *grp) {
    for (sysfs_attribute *const *attr = grp->attrs; *attr; attr++)
        sysfs_name_remove(dir, nullptr, (*attr)->name);
}

static int group_files_create(kobject *kobj, sysfs_dir_node *dir,
                              const sysfs_attribute_group *grp, int update) {
    int err = 0;
    int i = 0;
    for (sysfs_attribute *const *attr = grp->attrs; *attr && !err; attr++, i++) {
        unsigned int mode = 0;
        // Deleting first lets an update drop a file whose callback now answers 0, and keeps the
        // add below from meeting the old name.
        if (update)
            sysfs_name_remove(dir, nullptr, (*attr)->name);
        if (grp->is_visible) {
            mode = grp->is_visible(kobj, *attr, i);
            if (!mode)
                continue;
        }
        // The callback's bits are ORed in, so it can widen the attribute's own mode but not narrow
        // it: 0444 with 0200 gives 0644.
        err = sysfs_file_add_mode(dir, *attr, SYSFS_KOBJ_ATTR, (*attr)->mode | mode);
    }
    if (err)
        group_files_remove(dir, grp);
    return err;
}

static int internal_create_group(kobject *kobj, int update, const sysfs_attribute_group *grp) {
    BUG_ON(!kobj || (!update && !kobj->sd));
    if (update && !kobj->sd)
        return -EINVAL;
    sysfs_dir_node *sd;
    if (grp->name) {
        int err = sysfs_subdir_create(kobj, grp->name, &sd);
        if (err)
            return err;
    } else {
        sd = kobj->sd;
    }
    // Held across the fill so that sd is still valid for the put that follows sysfs_subdir_remove.
    sysfs_get(sd);
    int err = group_files_create(kobj, sd, grp, update);
    if (err && grp->name)
        sysfs_subdir_remove(sd);
    sysfs_put(sd);
    return err;
}

extern "C" int sysfs_create_group(kobject *kobj, const sysfs_attribute_group *grp) {
    return internal_create_group(kobj, 0, grp);
}
EXPORT_KSYM_GPL(sysfs_create_group);

extern "C" int sysfs_update_group(kobject *kobj, const sysfs_attribute_group *grp) {
    return internal_create_group(kobj, 1, grp);
}
EXPORT_KSYM_GPL(sysfs_update_group);

extern "C" void sysfs_remove_group(kobject *kobj, const sysfs_attribute_group *grp) {
    sysfs_dir_node *dir = kobj->sd, *sd;
    if (grp->name) {
        sd = sysfs_get_dirent(dir, nullptr, grp->name);
        if (!sd) {
            printk("sysfs group %p not found for kobject '%s'\n", grp, kobject_name(kobj));
            WARN_ON(1);
            return;
        }
    } else {
        sd = sysfs_get(dir);
    }
    group_files_remove(sd, grp);
    if (grp->name)
        sysfs_subdir_remove(sd);
    sysfs_put(sd);
}
EXPORT_KSYM_GPL(sysfs_remove_group);
