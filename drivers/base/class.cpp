// Classes: their directories under /sys/class, their device lists and the
// interfaces that observe them, class files, compatibility directories of
// links, and the class link name a class device is known by in its parent.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/genhd.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "base_internal.h"

// Registers device classes and ties each to a class_private that holds the kset behind its
// directory, the klist of its devices and the list of its interfaces. __class_register builds that
// part; class_release frees it when the kset's last reference goes, which may be after
// class_unregister. device_add and device_del put devices on the list and take them off, while the
// code here walks it. class_mutex covers the interface list together with the calls that tell
// interfaces about devices. classes_init has to run first, as class directories hang off the set
// it creates.
kset *class_root_set;

static ssize_t class_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf) {
    class_attribute *class_attr = container_of(attr, class_attribute, attr);
    class_private *cp = to_class_private(kobj);
    return class_attr->show ? class_attr->show(cp->class_, buf) : -EIO;
}

static ssize_t class_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf,
                                size_t count) {
    class_attribute *class_attr = container_of(attr, class_attribute, attr);
    class_private *cp = to_class_private(kobj);
    return class_attr->store ? class_attr->store(cp->class_, buf, count) : -EIO;
}

// Runs when the last reference to the class's kset is dropped. The class's own hook comes first
// and may free the class, as class_create_release does, so the class must not be touched after it;
// cp is a separate allocation and goes last.
static void class_release(kobject *kobj) {
    class_private *cp = to_class_private(kobj);
    device_class *cls = cp->class_;
    if (cls->class_release)
        cls->class_release(cls);
    kfree(cp);
}

static const kobject_namespace_type_ops *class_child_ns_type(kobject *kobj) {
    return to_class_private(kobj)->class_->ns_type;
}

static const sysfs_attr_ops class_sysfs_ops = {
    .show = class_attr_show,
    .store = class_attr_store,
};

static kobj_type class_ktype = {
    .release = class_release,
    .sysfs_ops = &class_sysfs_ops,
    .child_ns_type = class_child_ns_type,
};

extern "C" int class_create_file(device_class *cls, const class_attribute *attr) {
    if (!cls)
        return -EINVAL;
    return sysfs_create_file(class_dir(cls), &attr->attr);
}
EXPORT_KSYM_GPL(class_create_file);

extern "C" void class_remove_file(device_class *cls, const class_attribute *attr) {
    if (cls)
        sysfs_remove_file(class_dir(cls), &attr->attr);
}
EXPORT_KSYM_GPL(class_remove_file);

// Pins the class_private through its kset and hands the class back, so the call can stand inside
// another. The class must be registered, since cls->p is followed without a test.
static device_class *class_get(device_class *cls) {
    if (cls)
        kset_get(&cls->p->class_subsys);
    return cls;
}

static void class_put(device_class *cls) {
    if (cls)
        kset_put(&cls->p->class_subsys);
}

static int add_class_attrs(device_class *cls) {
    return attrs_add(cls, cls->class_attrs, class_create_file, class_remove_file);
}

static void remove_class_attrs(device_class *cls) {
    attrs_remove(cls, cls->class_attrs, class_remove_file);
}

// The klist calls this when a device joins, and klist_class_dev_put when its node is let go. An
// iterator standing on a node delays that, so a walk never stands on a freed device.
static void klist_class_dev_get(klist_node *n) {
    get_device(container_of(n, device, knode_class));
}

static void klist_class_dev_put(klist_node *n) {
    put_device(container_of(n, device, knode_class));
}

extern "C" int __class_register(device_class *cls, lock_class_key *key) {
    class_private *cp = (class_private *)kzalloc(sizeof(*cp), GFP_KERNEL);
    if (!cp)
        return -ENOMEM;
    klist_init(&cp->class_devices, klist_class_dev_get, klist_class_dev_put);
    INIT_LIST_HEAD(&cp->class_interfaces);
    __mutex_init(&cp->class_mutex, "struct class mutex", key);
    int error = kobject_set_name(&cp->class_subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(cp);
        return error;
    }
    if (!cls->dev_kobj)
        cls->dev_kobj = devnum_char_dir;
    // The block class keeps its directory at the top of sysfs.
    if (cls != &disk_class)
        cp->class_subsys.kobj.kset = class_root_set;
    cp->class_subsys.kobj.ktype = &class_ktype;
    // Both pointers are set before kset_register: from then on sysfs can call the methods above,
    // which reach the class through cp->class_.
    cp->class_ = cls;
    cls->p = cp;
    error = kset_register(&cp->class_subsys);
    if (error) {
        kfree(cp->class_subsys.kobj.name);
        kfree(cp);
        cls->p = nullptr;
        return error;
    }
    error = add_class_attrs(class_get(cls));
    class_put(cls);
    // The kset is registered by now, so cp may only go by its reference count: class_unregister
    // drops the first reference and class_release does the freeing.
    if (error)
        class_unregister(cls);
    return error;
}
EXPORT_KSYM_GPL(__class_register);

extern "C" void class_unregister(device_class *cls) {
    remove_class_attrs(cls);
    kset_unregister(&cls->p->class_subsys);
}
EXPORT_KSYM_GPL(class_unregister);

static void class_create_release(device_class *cls) { kfree(cls); }

extern "C" device_class *__class_create(module *owner, const char *name, lock_class_key *key) {
    device_class *cls = (device_class *)kzalloc(sizeof(*cls), GFP_KERNEL);
    if (!cls)
        return (device_class *)ERR_PTR(-ENOMEM);
    // Only the pointer is kept, so the string must live as long as the class.
    cls->name = name;
    cls->owner = owner;
    cls->class_release = class_create_release;
    int retval = __class_register(cls, key);
    if (retval) {
        // Without class files only the steps before the class's own set was
        // registered can fail, and they do not run the release.
        kfree(cls);
        return (device_class *)ERR_PTR(retval);
    }
    return cls;
}
EXPORT_KSYM_GPL(__class_create);

extern "C" void class_destroy(device_class *cls) {
    if (!cls || IS_ERR(cls))
        return;
    class_unregister(cls);
}
EXPORT_KSYM_GPL(class_destroy);

extern "C" void class_dev_iter_init(class_dev_iter *iter, device_class *cls, device *start,
                                    const device_type *type) {
    // With a start device the walk begins at the one after it, with null at the head. Each init
    // needs a class_dev_iter_exit, because the iterator can hold a reference on the node it
    // stopped at.
    klist_iter_init_node(&cls->p->class_devices, &iter->ki, start ? &start->knode_class : nullptr);
    iter->type = type;
}
EXPORT_KSYM_GPL(class_dev_iter_init);

// Skips devices of other types; a null type lets all through. The iterator holds the returned
// device just until the next step or the exit, so take a reference to keep it longer.
extern "C" device *class_dev_iter_next(class_dev_iter *iter) {
    for (;;) {
        klist_node *knode = klist_next(&iter->ki);
        if (!knode)
            return nullptr;
        device *dev = container_of(knode, device, knode_class);
        if (!iter->type || iter->type == dev->type)
            return dev;
    }
}
EXPORT_KSYM_GPL(class_dev_iter_next);

extern "C" void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }
EXPORT_KSYM_GPL(class_dev_iter_exit);

static device *class_next_device(klist_iter *i) {
    klist_node *n = klist_next(i);
    return n ? container_of(n, device, knode_class) : nullptr;
}

// A null class is refused quietly, while one that is not registered also leaves a warning with a
// stack trace, since the caller then ran too early.
static bool class_usable(device_class *cls, const char *fn) {
    if (!cls)
        return false;
    if (!cls->p) {
        printk("%s called for class '%s' before it was initialized", fn, cls->name);
        WARN_ON(1);
        return false;
    }
    return true;
}

extern "C" int class_for_each_device(device_class *cls, device *start, void *data,
                                     int (*fn)(device *dev, void *data)) {
    if (!class_usable(cls, "class_for_each_device"))
        return -EINVAL;
    return klist_walk(&cls->p->class_devices, start ? &start->knode_class : nullptr,
                      class_next_device, data, fn);
}
EXPORT_KSYM_GPL(class_for_each_device);

// The device found comes with a reference that the caller must drop, as device_destroy does with
// put_device.
extern "C" device *class_find_device(device_class *cls, device *start, void *data,
                                     int (*match)(device *dev, void *data)) {
    if (!class_usable(cls, "class_find_device"))
        return nullptr;
    return klist_find_device(&cls->p->class_devices, start ? &start->knode_class : nullptr,
                             class_next_device, data, match);
}
EXPORT_KSYM_GPL(class_find_device);

extern "C" int class_interface_register(class_interface *intf) {
    if (!intf || !intf->class_)
        return -ENODEV;
    // This reference stays until class_interface_unregister, so the class_private outlives its
    // interfaces.
    device_class *parent = class_get(intf->class_);
    // Held over both the append and the walk. device_add takes the same mutex to list a device and
    // call the interfaces, so a device being added meanwhile is either met by this walk or finds
    // the interface listed, and add_dev runs once for it.
    mutex_guard g(&parent->p->class_mutex);
    list_add_tail(&intf->node, &parent->p->class_interfaces);
    if (intf->add_dev) {
        class_dev_iter iter;
        device *dev;
        class_dev_iter_init(&iter, parent, nullptr, nullptr);
        while ((dev = class_dev_iter_next(&iter)))
            intf->add_dev(dev, intf);
        class_dev_iter_exit(&iter);
    }
    return 0;
}
EXPORT_KSYM_GPL(class_interface_register);

extern "C" void class_interface_unregister(class_interface *intf) {
    device_class *parent = intf->class_;
    if (!parent)
        return;
    {
        // The block ends before class_put: the guard has to unlock the mutex while the
        // class_private that contains it is sure to exist.
        mutex_guard g(&parent->p->class_mutex);
        list_del_init(&intf->node);
        if (intf->remove_dev) {
            class_dev_iter iter;
            device *dev;
            class_dev_iter_init(&iter, parent, nullptr, nullptr);
            while ((dev = class_dev_iter_next(&iter)))
                intf->remove_dev(dev, intf);
            class_dev_iter_exit(&iter);
        }
    }
    class_put(parent);
}
EXPORT_KSYM_GPL(class_interface_unregister);

extern "C" class_compat *class_compat_register(const char *name) {
    class_compat *cls = (class_compat *)kmalloc(sizeof(*cls), GFP_KERNEL);
    if (!cls)
        return nullptr;
    cls->kobj = kobject_create_and_add(name, &class_root_set->kobj);
    if (!cls->kobj) {
        kfree(cls);
        return nullptr;
    }
    return cls;
}
EXPORT_KSYM_GPL(class_compat_register);

extern "C" void class_compat_unregister(class_compat *cls) {
    kobject_put(cls->kobj);
    kfree(cls);
}
EXPORT_KSYM_GPL(class_compat_unregister);

extern "C" int class_compat_create_link(class_compat *cls, device *dev, device *device_link) {
    int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
    if (error)
        return error;
    if (device_link) {
        error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
        // Either both links exist or neither: if the second fails, the first is taken back.
        if (error)
            sysfs_remove_link(cls->kobj, dev_name(dev));
    }
    return error;
}
EXPORT_KSYM_GPL(class_compat_create_link);

extern "C" void class_compat_remove_link(class_compat *cls, device *dev, device *device_link) {
    if (device_link)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(cls->kobj, dev_name(dev));
}
EXPORT_KSYM_GPL(class_compat_remove_link);

// Builds "class:device" in memory the caller must kfree. For class "net" and kobject "eth0", a is
// 3 and b is 4, so 9 bytes are allocated: the colon goes to index 3, and 5 bytes from index 4 on
// bring the name with its terminating zero.
extern "C" char *class_link_name(const char *class_name, kobject *kobj) {
    size_t a = strlen(class_name), b = strlen(kobject_name(kobj));
    char *name = (char *)kmalloc(a + b + 2, GFP_KERNEL);
    if (!name)
        return nullptr;
    memcpy(name, class_name, a);
    name[a] = ':';
    memcpy(name + a + 1, kobject_name(kobj), b + 1);
    return name;
}

extern "C" int classes_init(void) {
    class_root_set = kset_create_and_add("class", nullptr, nullptr);
    return class_root_set ? 0 : -ENOMEM;
}
