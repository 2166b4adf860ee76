// Attribute files and binary files of sysfs directories.
//
// Stand-in until the file system exists: the files are nodes of the tree;
// nothing opens, reads, writes or polls them yet. Deferred callbacks run.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kobject.h>
#include <xumel/module.h>
#include <xumel/slab.h>
#include <xumel/workqueue.h>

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

// Deferred callbacks: one pending request per object, run on "sysfsd".
struct sysfs_callback_request {
    list_head list;
    kobject *kobj;
    void (*func)(void *);
    void *data;
    module *owner;
    work_item work;
};

static DEFINE_MUTEX(sysfs_callback_mutex);
static LIST_HEAD(sysfs_callback_list);
static workqueue *sysfs_callback_queue;

static void sysfs_callback_work(work_item *work) {
    sysfs_callback_request *ss = container_of(work, sysfs_callback_request, work);
    ss->func(ss->data);
    kobject_put(ss->kobj);
    module_put(ss->owner);
    {
        mutex_guard g(&sysfs_callback_mutex);
        list_del(&ss->list);
    }
    kfree(ss);
}

extern "C" int sysfs_schedule_callback(kobject *kobj, void (*func)(void *), void *data,
                                       module *owner) {
    if (!try_module_get(owner))
        return -ENODEV;
    mutex_guard g(&sysfs_callback_mutex);
    sysfs_callback_request *ss;
    list_for_each_entry(ss, &sysfs_callback_list, list) {
        if (ss->kobj == kobj) {
            module_put(owner);
            return -EAGAIN;
        }
    }
    if (!sysfs_callback_queue) {
        sysfs_callback_queue = create_singlethread_workqueue("sysfsd");
        if (!sysfs_callback_queue) {
            module_put(owner);
            return -ENOMEM;
        }
    }
    ss = (sysfs_callback_request *)kmalloc(sizeof(*ss), GFP_KERNEL);
    if (!ss) {
        module_put(owner);
        return -ENOMEM;
    }
    ss->kobj = kobject_get(kobj);
    ss->func = func;
    ss->data = data;
    ss->owner = owner;
    INIT_WORK(&ss->work, sysfs_callback_work);
    list_add_tail(&ss->list, &sysfs_callback_list);
    queue_work(sysfs_callback_queue, &ss->work);
    return 0;
}
EXPORT_KSYM_GPL(sysfs_schedule_callback);
