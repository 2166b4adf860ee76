// The device core: the tree of devices mirrored in sysfs, their registration
// and removal, the uevents that announce them, their standard files and
// links, renaming and moving, simple class devices, root devices, shutdown,
// and the start of the device model.
#include <xumel/async.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/kallsyms.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "base_internal.h"

// Brings devices into and out of the system in a fixed order: device_initialize starts the
// reference count, device_add builds the directory, files and links, announces the device, tries a
// probe and tells the class interfaces, and device_del takes the device out again. The memory goes
// by the reference count, and device_kobj_release calls the release that frees it. The private
// part, dev->p, holds the list of children and may be allocated ahead of device_add. A registered
// device holds a reference on its parent, which device_move exchanges. devices_init creates the
// set and directories that the rest relies on.
kset *device_root_set;
EXPORT_KSYM_GPL(device_root_set);
kobject *devnum_dir;
kobject *devnum_block_dir;
kobject *devnum_char_dir;
int (*platform_add_hook)(device *dev);
int (*platform_remove_hook)(device *dev);

extern "C" const char *dev_driver_string(const device *dev) {
    // Read once: a concurrent unbind may clear it.
    device_driver *drv = READ_ONCE(dev->driver);
    if (drv)
        return drv->name;
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return "";
}
EXPORT_KSYM(dev_driver_string);

static ssize_t dev_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf) {
    device_attribute *dev_attr = container_of(attr, device_attribute, attr);
    ssize_t ret = -EIO;
    if (dev_attr->show)
        ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
    // The cast keeps the comparison signed: against the unsigned PAGE_SIZE an error such as -EIO
    // would turn into a huge number and be reported too. A count this large is logged with the
    // method's symbol but still returned.
    if (ret >= (ssize_t)PAGE_SIZE)
        __print_symbol("dev_attr_show: %s returned bad count\n", (unsigned long)dev_attr->show);
    return ret;
}

static ssize_t dev_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf,
                              size_t count) {
    device_attribute *dev_attr = container_of(attr, device_attribute, attr);
    if (!dev_attr->store)
        return -EIO;
    return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

static const sysfs_attr_ops dev_sysfs_ops = {
    .show = dev_attr_show,
    .store = dev_attr_store,
};

static void device_kobj_release(kobject *kobj) {
    device *dev = kobj_to_dev(kobj);
    // The release frees the device.
    device_private *p = dev->p;
    // Just one release runs: the device's own wins over its type's, and that over its class's.
    // With none of them the device's memory is left alone, and only the private part is freed.
    if (dev->release) {
        dev->release(dev);
    } else if (dev->type && dev->type->release) {
        dev->type->release(dev);
    } else if (dev->class_ && dev->class_->dev_release) {
        dev->class_->dev_release(dev);
    } else {
        printk(KERN_ERR "Device '%s' does not have a release() function, it is broken and "
                        "must be fixed.\n",
               dev_name(dev));
        WARN_ON(1);
    }
    kfree(p);
}

static const void *device_namespace(kobject *kobj) {
    device *dev = kobj_to_dev(kobj);
    if (dev->class_ && dev->class_->ns_type)
        return dev->class_->namespace_(dev);
    return nullptr;
}

// The address of this type also serves as a mark: device_uevent_accept takes a kobject for a
// device only if it carries it.
static kobj_type device_ktype = {
    .release = device_kobj_release,
    .sysfs_ops = &dev_sysfs_ops,
    .namespace_ = device_namespace,
};

extern "C" int device_uevent_accept(kset *kset, kobject *kobj) {
    // Kobjects other than devices can reach this filter, such as directories below a device that
    // have no set of their own, and kobj_to_dev would give a wrong pointer for them. A device with
    // neither bus nor class has no subsystem to report and sends no events.
    if (kobj->ktype != &device_ktype)
        return 0;
    device *dev = kobj_to_dev(kobj);
    return dev->bus || dev->class_;
}

extern "C" const char *device_uevent_subsystem(kset *kset, kobject *kobj) {
    device *dev = kobj_to_dev(kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_)
        return dev->class_->name;
    return nullptr;
}

// Asks the type, then the class, then falls back to the device's name with each '!' turned into
// '/': "cciss!c0d0" gives "cciss/c0d0". The caller must kfree *tmp, which stays null when the
// result is the device's own name. Null comes back only when the copy for that change can't be
// allocated. A hook may also set *mode.
extern "C" const char *device_node_name(device *dev, umode_t *mode, char **tmp) {
    *tmp = nullptr;
    if (dev->type && dev->type->devnode)
        *tmp = dev->type->devnode(dev, mode);
    if (*tmp)
        return *tmp;
    if (dev->class_ && dev->class_->devnode)
        *tmp = dev->class_->devnode(dev, mode);
    if (*tmp)
        return *tmp;
    if (!strchr(dev_name(dev), '!'))
        return dev_name(dev);
    char *s = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *c; (c = strchr(s, '!'));)
        *c = '/';
    *tmp = s;
    return s;
}

// The keys the sender has not put: the device's number and node, its type,
// driver and bus, then what the bus, the class and the type add. Keys that
// do not fit are left out.
extern "C" int device_uevent_fill(kset *kset, kobject *kobj, uevent_env *env) {
    device *dev = kobj_to_dev(kobj);
    // A major of 0 marks a device with no number, so it gets none of these keys; device_add skips
    // its dev file and link by the same test.
    if (MAJOR(dev->devt)) {
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        umode_t mode = 0;
        char *tmp;
        const char *name = device_node_name(dev, &mode, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            kfree(tmp);
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
        }
    }
    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver)
        add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    if (dev->class_) {
        // These keys describe the nearest ancestor on a bus. For a chain of class devices the loop
        // climbs past all of them; without such an ancestor the PHYSDEV keys are left out.
        device *parent = dev->parent;
        while (parent && !parent->bus)
            parent = parent->parent;
        if (parent) {
            char *path = kobject_get_path(&parent->kobj, GFP_KERNEL);
            if (path) {
                add_uevent_var(env, "PHYSDEVPATH=%s", path);
                kfree(path);
            }
            add_uevent_var(env, "PHYSDEVBUS=%s", parent->bus->name);
            if (parent->driver)
                add_uevent_var(env, "PHYSDEVDRIVER=%s", parent->driver->name);
        }
    } else if (dev->bus) {
        add_uevent_var(env, "PHYSDEVBUS=%s", dev->bus->name);
        if (dev->driver)
            add_uevent_var(env, "PHYSDEVDRIVER=%s", dev->driver->name);
    }
    int retval = 0;
    if (dev->bus && dev->bus->uevent)
        retval = dev->bus->uevent(dev, env);
    if (dev->class_ && dev->class_->dev_uevent)
        retval = dev->class_->dev_uevent(dev, env);
    if (dev->type && dev->type->uevent)
        retval = dev->type->uevent(dev, env);
    return retval;
}

static int device_uevent_broadcast_filter(sock *sk, sk_buff *skb, void *data) {
    device *dev = kobj_to_dev((kobject *)data);
    if (dev->class_ && dev->class_->dev_broadcast_filter)
        return dev->class_->dev_broadcast_filter(sk, skb, dev);
    return 0;
}

const kset_uevent_ops device_uevent_ops = {
    .filter = device_uevent_accept,
    .name = device_uevent_subsystem,
    .uevent = device_uevent_fill,
    .broadcast_filter = device_uevent_broadcast_filter,
};

static ssize_t uevent_show(device *dev, device_attribute *attr, char *buf) {
    kobject *top = &dev->kobj;
    while (!top->kset && top->parent)
        top = top->parent;
    if (!top->kset)
        return 0;
    kset *set = top->kset;
    const kset_uevent_ops *ops = set->uevent_ops;
    if (!ops || !ops->uevent)
        return 0;
    if (ops->filter && !ops->filter(set, &dev->kobj))
        return 0;
    uevent_env *env = (uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env)
        return -ENOMEM;
    ssize_t count = 0;
    if (!ops->uevent(set, &dev->kobj, env))
        for (int i = 0; i < env->envp_idx; i++)
            count += sprintf(&buf[count], "%s\n", env->envp[i]);
    kfree(env);
    return count;
}

// Lets user space replay an event for the device. An unknown word is logged and treated as an add,
// and count is returned in both cases, so the write succeeds.
static ssize_t uevent_store(device *dev, device_attribute *attr, const char *buf, size_t count) {
    kobject_action action;
    if (kobject_action_from_string(buf, count, &action) == 0) {
        kobject_uevent(&dev->kobj, action);
    } else {
        dev_err(dev, "uevent: unsupported action-string; this will be ignored in a future "
                     "kernel version\n");
        kobject_uevent(&dev->kobj, KOBJ_ADD);
    }
    return count;
}

static device_attribute uevent_attr = __ATTR(uevent, 0644, uevent_show, uevent_store);

static ssize_t dev_show(device *dev, device_attribute *attr, char *buf) {
    return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static device_attribute devt_attr = __ATTR(dev, 0444, dev_show, nullptr);

static int device_add_groups(device *dev, const sysfs_attribute_group **groups) {
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; i++) {
        int error = sysfs_create_group(&dev->kobj, groups[i]);
        if (error) {
            // The group that failed isn't removed, only those before it: if index 2 fails, 1 and 0
            // go.
            while (--i >= 0)
                sysfs_remove_group(&dev->kobj, groups[i]);
            return error;
        }
    }
    return 0;
}

static void device_remove_groups(device *dev, const sysfs_attribute_group **groups) {
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(&dev->kobj, groups[i]);
}

// Goes from the class's files to the type's groups to the device's own. On failure the labels fall
// through backwards, so that the sets finished earlier are removed and the failing one isn't
// touched again.
static int device_add_default_files(device *dev) {
    int error;
    if (dev->class_) {
        error = attrs_add(dev, dev->class_->dev_attrs, device_create_file, device_remove_file);
        if (error)
            return error;
    }
    if (dev->type) {
        error = device_add_groups(dev, dev->type->groups);
        if (error)
            goto err_class;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_type;
    return 0;

err_type:
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
err_class:
    if (dev->class_)
        attrs_remove(dev, dev->class_->dev_attrs, device_remove_file);
    return error;
}

static void device_remove_default_files(device *dev) {
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_)
        attrs_remove(dev, dev->class_->dev_attrs, device_remove_file);
}

extern "C" int device_create_file(device *dev, device_attribute *attr) {
    if (!dev)
        return 0;
    return sysfs_create_file(&dev->kobj, &attr->attr);
}
EXPORT_KSYM(device_create_file);

extern "C" void device_remove_file(device *dev, device_attribute *attr) {
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}
EXPORT_KSYM(device_remove_file);

extern "C" int device_create_bin_file(device *dev, sysfs_bin_attribute *attr) {
    if (!dev)
        return -EINVAL;
    return sysfs_create_bin_file(&dev->kobj, attr);
}
EXPORT_KSYM_GPL(device_create_bin_file);

extern "C" void device_remove_bin_file(device *dev, sysfs_bin_attribute *attr) {
    if (dev)
        sysfs_remove_bin_file(&dev->kobj, attr);
}
EXPORT_KSYM_GPL(device_remove_bin_file);

// Meant for a file's method that wants its own device gone: removing the file from inside the
// method would wait for the method itself, so sysfs runs func later from a workqueue.
extern "C" int device_schedule_callback_owner(device *dev, void (*func)(device *dev),
                                              module *owner) {
    return sysfs_schedule_callback(&dev->kobj, (void (*)(void *))func, dev, owner);
}
EXPORT_KSYM_GPL(device_schedule_callback_owner);

static void klist_children_get(klist_node *n) {
    get_device(to_device_private_parent(n)->device);
}

static void klist_children_put(klist_node *n) {
    put_device(to_device_private_parent(n)->device);
}

// Can run before device_add, which then leaves the part alone; device_create_vargs does so to have
// somewhere for the driver data. The pointer back to the device is what the child list's callbacks
// and next_child go by.
extern "C" int device_private_alloc(device *dev) {
    dev->p = (device_private *)kzalloc(sizeof(*dev->p), GFP_KERNEL);
    if (!dev->p)
        return -ENOMEM;
    dev->p->device = dev;
    klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
    return 0;
}

// From here on the device is counted and must be given up with put_device, not kfree. The
// structure should arrive zeroed apart from fields the caller filled: kobject_init keeps a name
// set earlier, which device_create_vargs and __root_device_register rely on.
extern "C" void device_initialize(device *dev) {
    dev->kobj.kset = device_root_set;
    kobject_init(&dev->kobj, &device_ktype);
    INIT_LIST_HEAD(&dev->dma_pools);
    __mutex_init(&dev->mutex, "&dev->mutex", nullptr);
    __raw_spin_lock_init(&dev->devres_lock, "&(&dev->devres_lock)->rlock", nullptr);
    INIT_LIST_HEAD(&dev->devres_head);
    dev->power.can_wakeup = 0;
    dev->power.should_wakeup = 0;
}
EXPORT_KSYM_GPL(device_initialize);

extern "C" int dev_set_name(device *dev, const char *fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    int err = kobject_set_name_va(&dev->kobj, fmt, vargs);
    va_end(vargs);
    return err;
}
EXPORT_KSYM_GPL(dev_set_name);

// The directory a device's own goes into: its class's for a class device
// whose parent is of another class (or absent), else its parent's.
static kobject *device_pick_parent_dir(device *dev, device *parent) {
    // An input device "event3" below "input5" of the same class goes into input5's directory,
    // while "input5" below a USB device goes into the class directory.
    if (dev->class_ && (!parent || parent->class_ != dev->class_))
        return class_dir(dev->class_);
    if (parent)
        return &parent->kobj;
    return dev->kobj.parent;
}

// Partitions are reached through their disk, so device_link_class gives them the "subsystem" link
// but none in the class directory and none to or from the parent.
static bool device_is_partition(const device *dev) { return dev->type == &disk_partition_type; }

static int device_devnum_link(device *dev) {
    kobject *dir = dev->class_ ? dev->class_->dev_kobj : devnum_char_dir;
    if (!dir)
        return 0;
    // Room for any pair: two 10-digit numbers, the colon and the zero take 22 bytes. Device 8:1
    // gets a link named "8:1".
    char name[24];
    snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    return sysfs_create_link(dir, &dev->kobj, name);
}

static void device_devnum_unlink(device *dev) {
    kobject *dir = dev->class_ ? dev->class_->dev_kobj : devnum_char_dir;
    if (!dir)
        return;
    char name[24];
    snprintf(name, sizeof(name), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    sysfs_remove_link(dir, name);
}

// Makes up to four links: "subsystem" to the class directory, one there named after the device,
// "device" to an ancestor, and one in the direct parent such as "net:eth0". Each failure label
// removes the links made before it.
static int device_link_class(device *dev) {
    if (!dev->class_)
        return 0;
    kobject *cls = class_dir(dev->class_);
    // A device whose own directory already lies in the class directory needs no link there; the
    // name would clash.
    bool in_class_dir = dev->kobj.parent == cls;
    int error = sysfs_create_link(&dev->kobj, cls, "subsystem");
    if (error)
        return error;
    if (!in_class_dir && !device_is_partition(dev)) {
        error = sysfs_create_link(cls, &dev->kobj, dev_name(dev));
        if (error)
            goto out_subsys;
    }
    if (dev->parent && !device_is_partition(dev)) {
        // The nearest ancestor on a bus, or the top of a chain of class devices.
        device *parent = dev->parent;
        while (parent->class_ && !parent->bus && parent->parent)
            parent = parent->parent;
        error = sysfs_create_link(&dev->kobj, &parent->kobj, "device");
        if (error)
            goto out_busid;
        char *class_name = class_link_name(dev->class_->name, &dev->kobj);
        // No memory for the name means no link, yet no failure either: error is still 0 from the
        // link before.
        if (class_name)
            error = sysfs_create_link(&dev->parent->kobj, &dev->kobj, class_name);
        kfree(class_name);
        if (error)
            goto out_device;
    }
    return 0;

out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_busid:
    if (!in_class_dir && !device_is_partition(dev))
        sysfs_link_delete_tagged(cls, &dev->kobj, dev_name(dev));
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

// Names are worked out afresh from the present device name and parent, which is why device_rename
// and device_move must bring the links along. It has to run before kobject_del, since
// dev->kobj.parent tells whether a link in the class directory exists.
static void device_unlink_class(device *dev) {
    if (!dev->class_)
        return;
    kobject *cls = class_dir(dev->class_);
    if (dev->parent && !device_is_partition(dev)) {
        char *class_name = class_link_name(dev->class_->name, &dev->kobj);
        if (class_name) {
            sysfs_remove_link(&dev->parent->kobj, class_name);
            kfree(class_name);
        }
        sysfs_remove_link(&dev->kobj, "device");
    }
    if (dev->kobj.parent != cls && !device_is_partition(dev))
        sysfs_link_delete_tagged(cls, &dev->kobj, dev_name(dev));
    sysfs_remove_link(&dev->kobj, "subsystem");
}

// On failure the files and links made so far are removed, but the caller's reference remains: the
// caller still has to call put_device, as device_create_vargs does, and not kfree.
extern "C" int device_add(device *dev) {
    device *parent = nullptr;
    class_interface *intf;
    int error = -EINVAL;

    dev = get_device(dev);
    if (!dev)
        return error;
    if (!dev->p) {
        error = device_private_alloc(dev);
        if (error)
            goto done;
    }
    if (dev->init_name) {
        dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
    }
    if (!dev_name(dev)) {
        error = -EINVAL;
        goto name_error;
    }

    // This reference belongs to the device while it is registered; device_del drops it.
    parent = get_device(dev->parent);
    dev->kobj.parent = device_pick_parent_dir(dev, parent);
    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error)
        goto Error;
    if (platform_add_hook)
        platform_add_hook(dev);

    error = device_create_file(dev, &uevent_attr);
    if (error)
        goto attrError;
    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &devt_attr);
        if (error)
            goto ueventattrError;
        error = device_devnum_link(dev);
        if (error)
            goto devtattrError;
    }
    error = device_link_class(dev);
    if (error)
        goto SymlinkError;
    error = device_add_default_files(dev);
    if (error)
        goto AttrsError;
    error = bus_enlist_device(dev);
    if (error)
        goto BusError;
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);

    // Sent after the files and links are in place, so that user space acting on the event finds
    // them.
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    bus_try_probe_device(dev);
    if (parent)
        klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
    if (dev->class_) {
        // The same mutex as in class_interface_register, so that an interface registered at the
        // same moment hears of the device once, either from here or from its own walk.
        mutex_guard g(&dev->class_->p->class_mutex);
        klist_add_tail(&dev->knode_class, &dev->class_->p->class_devices);
        list_for_each_entry(intf, &dev->class_->p->class_interfaces, node)
            if (intf->add_dev)
                intf->add_dev(dev, intf);
    }
done:
    put_device(dev);
    return error;

// The labels run in reverse order of the steps above and fall into each other. The MAJOR tests
// repeat because a device without a number skipped those steps.
BusError:
    device_remove_default_files(dev);
AttrsError:
    device_unlink_class(dev);
SymlinkError:
    if (MAJOR(dev->devt))
        device_devnum_unlink(dev);
devtattrError:
    if (MAJOR(dev->devt))
        device_remove_file(dev, &devt_attr);
ueventattrError:
    device_remove_file(dev, &uevent_attr);
attrError:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
Error:
    put_device(parent);
name_error:
    // Cleared as well as freed, because device_kobj_release later frees whatever dev->p holds;
    // with null that does nothing. Driver data kept there is gone with it.
    kfree(dev->p);
    dev->p = nullptr;
    goto done;
}
EXPORT_KSYM_GPL(device_add);

extern "C" int device_register(device *dev) {
    device_initialize(dev);
    return device_add(dev);
}
EXPORT_KSYM_GPL(device_register);

extern "C" device *get_device(device *dev) {
    return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}
EXPORT_KSYM_GPL(get_device);

extern "C" void put_device(device *dev) {
    if (dev)
        kobject_put(&dev->kobj);
}
EXPORT_KSYM_GPL(put_device);

// Takes the device out of sight but doesn't free it: the caller's reference keeps it until
// put_device. The device must have been added, since dev->p is used and the parent's reference is
// dropped.
extern "C" void device_del(device *dev) {
    device *parent = dev->parent;
    class_interface *intf;

    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
    if (parent)
        klist_del(&dev->p->knode_parent);
    if (MAJOR(dev->devt)) {
        device_devnum_unlink(dev);
        device_remove_file(dev, &devt_attr);
    }
    if (dev->class_) {
        device_unlink_class(dev);
        // Interfaces are told while the device is still on the class list, and under the mutex, so
        // that class_interface_unregister either finds the device in its walk or has taken its
        // interface off before this loop.
        mutex_guard g(&dev->class_->p->class_mutex);
        list_for_each_entry(intf, &dev->class_->p->class_interfaces, node)
            if (intf->remove_dev)
                intf->remove_dev(dev, intf);
        klist_del(&dev->knode_class);
    }
    device_remove_file(dev, &uevent_attr);
    device_remove_default_files(dev);
    bus_delist_device(dev);
    devres_release_everything(dev);
    if (platform_remove_hook)
        platform_remove_hook(dev);
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
    // The parent goes last: the device's directory may lie in the parent's and has to be gone
    // first.
    put_device(parent);
}
EXPORT_KSYM_GPL(device_del);

// The second step drops the reference from device_initialize. If it was the last, the device is
// freed here, so the caller must not touch it afterwards.
extern "C" void device_unregister(device *dev) {
    device_del(dev);
    put_device(dev);
}
EXPORT_KSYM_GPL(device_unregister);

static device *next_child(klist_iter *i) {
    klist_node *n = klist_next(i);
    return n ? to_device_private_parent(n)->device : nullptr;
}

extern "C" int device_for_each_child(device *parent, void *data,
                                     int (*fn)(device *dev, void *data)) {
    if (!parent->p)
        return 0;
    return klist_walk(&parent->p->klist_children, nullptr, next_child, data, fn);
}
EXPORT_KSYM_GPL(device_for_each_child);

extern "C" device *device_find_child(device *parent, void *data,
                                     int (*match)(device *dev, void *data)) {
    if (!parent || !parent->p)
        return nullptr;
    return klist_find_device(&parent->p->klist_children, nullptr, next_child, data, match);
}
EXPORT_KSYM_GPL(device_find_child);

// Renames the directory and then the links that carry the name: going from "eth0" to "lan0" in
// class "net", the class directory's link "eth0" becomes "lan0" and the parent's "net:eth0"
// becomes "net:lan0".
extern "C" int device_rename(device *dev, const char *new_name) {
    char *old_class_name = nullptr, *new_class_name = nullptr, *old_device_name;
    int error;

    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    // Both old names are copied before kobject_rename, which replaces the string they are built
    // from.
    if (dev->class_ && dev->parent)
        old_class_name = class_link_name(dev->class_->name, &dev->kobj);
    old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
    if (!old_device_name) {
        error = -ENOMEM;
        goto out;
    }
    error = kobject_rename(&dev->kobj, new_name);
    if (error)
        goto out;
    // A device that lives outside the class directory has a link there
    // named after it, which device_del removes by the name it has then.
    if (dev->class_ && dev->kobj.parent != class_dir(dev->class_) && !device_is_partition(dev))
        error = sysfs_rename_link(class_dir(dev->class_), &dev->kobj, old_device_name,
                                  dev_name(dev));
    if (!error && old_class_name) {
        new_class_name = class_link_name(dev->class_->name, &dev->kobj);
        if (new_class_name)
            error = sysfs_rename_link(&dev->parent->kobj, &dev->kobj, old_class_name,
                                      new_class_name);
    }
out:
    put_device(dev);
    kfree(new_class_name);
    kfree(old_class_name);
    kfree(old_device_name);
    return error;
}
EXPORT_KSYM_GPL(device_rename);

// Serves both ways: device_move calls it with the parents swapped to go back. Either may be null,
// and then there are no links to remove or make on that side.
static int device_relink_class(device *dev, device *old_parent, device *new_parent) {
    char *class_name = class_link_name(dev->class_->name, &dev->kobj);
    if (!class_name)
        return -ENOMEM;
    int error = 0;
    if (old_parent) {
        sysfs_remove_link(&dev->kobj, "device");
        sysfs_remove_link(&old_parent->kobj, class_name);
    }
    if (new_parent) {
        error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
        if (!error) {
            error = sysfs_create_link(&new_parent->kobj, &dev->kobj, class_name);
            if (error)
                sysfs_remove_link(&dev->kobj, "device");
        }
    }
    kfree(class_name);
    return error;
}

static void device_children_move(device *dev, device *from, device *to) {
    // klist_remove waits until the node has truly left the list, which klist_del does not; it must
    // be free before it can be added to another.
    if (from)
        klist_remove(&dev->p->knode_parent);
    if (to)
        klist_add_tail(&dev->p->knode_parent, &to->p->klist_children);
}

extern "C" int device_move(device *dev, device *new_parent) {
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    // On success this reference becomes the device's hold on its parent, in place of the one on
    // old_parent dropped at the end; if the move fails it is given back.
    new_parent = get_device(new_parent);
    device *old_parent = dev->parent;
    kobject *old_parent_kobj = dev->kobj.parent;
    // For a class device whose class differs from that of both parents, the directory stays the
    // class's, and only the links and the child lists change.
    kobject *new_parent_kobj = device_pick_parent_dir(dev, new_parent);
    int error = kobject_change_parent(&dev->kobj, new_parent_kobj);
    if (error) {
        put_device(new_parent);
        goto out;
    }
    dev->parent = new_parent;
    device_children_move(dev, old_parent, new_parent);
    if (dev->class_) {
        error = device_relink_class(dev, old_parent, new_parent);
        if (error) {
            device_relink_class(dev, new_parent, old_parent);
            if (!kobject_change_parent(&dev->kobj, old_parent_kobj)) {
                device_children_move(dev, new_parent, old_parent);
                dev->parent = old_parent;
            }
            put_device(new_parent);
            goto out;
        }
    }
    put_device(old_parent);
out:
    put_device(dev);
    return error;
}
EXPORT_KSYM_GPL(device_move);

static void device_create_free(device *dev) { kfree(dev); }

extern "C" device *device_create_vargs(device_class *cls, device *parent, dev_t devt,
                                       void *drvdata, const char *fmt, va_list vargs) {
    if (!cls || IS_ERR(cls))
        return (device *)ERR_PTR(-ENODEV);
    device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return (device *)ERR_PTR(-ENOMEM);
    dev->devt = devt;
    dev->class_ = cls;
    dev->parent = parent;
    dev->release = device_create_free;
    // The driver data lives in the private part: without it the device
    // would come up without its data.
    if (device_private_alloc(dev)) {
        // Up to device_register the kobject isn't counted, so a plain kfree is right; after it
        // only put_device may free the device, through device_create_free.
        kfree(dev);
        return (device *)ERR_PTR(-ENOMEM);
    }
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_set_name_va(&dev->kobj, fmt, vargs);
    if (retval) {
        kfree(dev->p);
        kfree(dev);
        return (device *)ERR_PTR(retval);
    }
    retval = device_register(dev);
    if (retval) {
        put_device(dev);
        return (device *)ERR_PTR(retval);
    }
    return dev;
}
EXPORT_KSYM_GPL(device_create_vargs);

extern "C" device *device_create(device_class *cls, device *parent, dev_t devt, void *drvdata,
                                 const char *fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, vargs);
    va_end(vargs);
    return dev;
}
EXPORT_KSYM_GPL(device_create);

static int device_devt_match(device *dev, void *data) { return dev->devt == *(dev_t *)data; }

extern "C" void device_destroy(device_class *cls, dev_t devt) {
    device *dev = class_find_device(cls, nullptr, &devt, device_devt_match);
    if (dev) {
        // The search's reference can go before the unregistering, as the one from registration
        // still holds the device. If no device has the number, nothing happens.
        put_device(dev);
        device_unregister(dev);
    }
}
EXPORT_KSYM_GPL(device_destroy);

static void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }

extern "C" device *__root_device_register(const char *name, module *owner) {
    root_device *root = (root_device *)kzalloc(sizeof(*root), GFP_KERNEL);
    if (!root)
        return (device *)ERR_PTR(-ENOMEM);
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return (device *)ERR_PTR(err);
    }
    root->dev.release = root_device_release;
    err = device_register(&root->dev);
    if (err) {
        put_device(&root->dev);
        return (device *)ERR_PTR(err);
    }
    return &root->dev;
}
EXPORT_KSYM_GPL(__root_device_register);

extern "C" void root_device_unregister(device *dev) { device_unregister(dev); }
EXPORT_KSYM_GPL(root_device_unregister);

// The reverse of registration order. Nothing registers devices any more;
// asynchronous calls still running (a probe, say) end before the machine
// does.
extern "C" void devices_shutdown_all(void) {
    kobject *kobj;
    // Devices join the end of the list as they are added, so going backwards reaches a child
    // before the parent it was added under. A bus's shutdown stands in for the driver's, which
    // then isn't called.
    list_for_each_entry_reverse(kobj, &device_root_set->list, entry) {
        device *dev = kobj_to_dev(kobj);
        if (dev->bus && dev->bus->shutdown)
            dev->bus->shutdown(dev);
        else if (dev->driver && dev->driver->shutdown)
            dev->driver->shutdown(dev);
    }
    async_synchronize_full();
}

// Creates /sys/devices and the /sys/dev/block and /sys/dev/char directories, where devices are
// linked by number. A failure undoes the earlier ones in reverse order.
extern "C" int devices_init(void) {
    device_root_set = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!device_root_set)
        return -ENOMEM;
    devnum_dir = kobject_create_and_add("dev", nullptr);
    if (!devnum_dir)
        goto dev_kobj_err;
    devnum_block_dir = kobject_create_and_add("block", devnum_dir);
    if (!devnum_block_dir)
        goto block_kobj_err;
    devnum_char_dir = kobject_create_and_add("char", devnum_dir);
    if (!devnum_char_dir)
        goto char_kobj_err;
    return 0;

char_kobj_err:
    kobject_put(devnum_block_dir);
block_kobj_err:
    kobject_put(devnum_dir);
dev_kobj_err:
    kset_unregister(device_root_set);
    return -ENOMEM;
}

kobject *firmware_kobj;
EXPORT_KSYM_GPL(firmware_kobj);

static int firmware_init(void) {
    firmware_kobj = kobject_create_and_add("firmware", nullptr);
    return firmware_kobj ? 0 : -ENOMEM;
}

// Order matters: __class_register takes devnum_char_dir as the default number directory and
// class_root_set as the parent, so devices_init and classes_init have to come before any class is
// registered.
extern "C" void driver_core_init(void) {
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    platform_bus_setup();
    system_bus_init();
    cpu_class_init();
}
