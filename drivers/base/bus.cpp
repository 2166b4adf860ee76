// Buses: their directories under /sys/bus with the "devices" and "drivers"
// sets, their device and driver lists, the notifier chain, the files that
// let user space bind, unbind and re-probe, and a bus's part in adding and
// removing devices and drivers.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "base_internal.h"

kset *bus_root_set;

static bus_type *bus_get(bus_type *bus) {
    if (bus && bus->p) {
        kset_get(&bus->p->subsys);
        return bus;
    }
    return nullptr;
}

static void bus_put(bus_type *bus) {
    if (bus)
        kset_put(&bus->p->subsys);
}

static bus_type *to_bus(kobject *kobj) {
    return container_of(to_kset(kobj), bus_type_private, subsys)->bus;
}

static ssize_t bus_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf) {
    bus_attribute *bus_attr = container_of(attr, bus_attribute, attr);
    return bus_attr->show ? bus_attr->show(to_bus(kobj), buf) : 0;
}

static ssize_t bus_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf,
                              size_t count) {
    bus_attribute *bus_attr = container_of(attr, bus_attribute, attr);
    return bus_attr->store ? bus_attr->store(to_bus(kobj), buf, count) : 0;
}

static const sysfs_attr_ops bus_sysfs_ops = {
    .show = bus_attr_show,
    .store = bus_attr_store,
};

static kobj_type bus_ktype = {
    .sysfs_ops = &bus_sysfs_ops,
};

static ssize_t drv_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf) {
    driver_attribute *drv_attr = container_of(attr, driver_attribute, attr);
    return drv_attr->show ? drv_attr->show(to_driver_private(kobj)->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf,
                              size_t count) {
    driver_attribute *drv_attr = container_of(attr, driver_attribute, attr);
    return drv_attr->store ? drv_attr->store(to_driver_private(kobj)->driver, buf, count)
                           : -EIO;
}

static const sysfs_attr_ops driver_sysfs_ops = {
    .show = drv_attr_show,
    .store = drv_attr_store,
};

static void driver_release(kobject *kobj) { kfree(to_driver_private(kobj)); }

static kobj_type driver_ktype = {
    .release = driver_release,
    .sysfs_ops = &driver_sysfs_ops,
};

// Only the buses themselves speak: their "devices" and "drivers" sets are
// silent.
static int bus_uevent_filter(kset *kset, kobject *kobj) { return kobj->ktype == &bus_ktype; }

static const kset_uevent_ops bus_uevent_ops = {
    .filter = bus_uevent_filter,
};

extern "C" int bus_create_file(bus_type *bus, bus_attribute *attr) {
    if (!bus_get(bus))
        return -EINVAL;
    int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
    return error;
}
EXPORT_KSYM_GPL(bus_create_file);

extern "C" void bus_remove_file(bus_type *bus, bus_attribute *attr) {
    if (!bus_get(bus))
        return;
    sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
}
EXPORT_KSYM_GPL(bus_remove_file);

static device *next_device(klist_iter *i) {
    klist_node *n = klist_next(i);
    return n ? to_device_private_bus(n)->device : nullptr;
}

extern "C" int bus_for_each_dev(bus_type *bus, device *start, void *data,
                                int (*fn)(device *, void *)) {
    if (!bus)
        return -EINVAL;
    return klist_walk(&bus->p->klist_devices, start ? &start->p->knode_bus : nullptr, next_device,
                      data, fn);
}
EXPORT_KSYM_GPL(bus_for_each_dev);

extern "C" device *bus_find_device(bus_type *bus, device *start, void *data,
                                   int (*match)(device *dev, void *data)) {
    if (!bus)
        return nullptr;
    return klist_find_device(&bus->p->klist_devices, start ? &start->p->knode_bus : nullptr,
                             next_device, data, match);
}
EXPORT_KSYM_GPL(bus_find_device);

static int match_name(device *dev, void *data) { return sysfs_streq(dev_name(dev), (char *)data); }

extern "C" device *bus_find_device_by_name(bus_type *bus, device *start, const char *name) {
    return bus_find_device(bus, start, (void *)name, match_name);
}
EXPORT_KSYM_GPL(bus_find_device_by_name);

static device_driver *next_driver(klist_iter *i) {
    klist_node *n = klist_next(i);
    return n ? container_of(n, driver_private, knode_bus)->driver : nullptr;
}

extern "C" int bus_for_each_drv(bus_type *bus, device_driver *start, void *data,
                                int (*fn)(device_driver *, void *)) {
    if (!bus)
        return -EINVAL;
    return klist_walk(&bus->p->klist_drivers, start ? &start->p->knode_bus : nullptr, next_driver,
                      data, fn);
}
EXPORT_KSYM_GPL(bus_for_each_drv);

// Unchecked: the parent's mutex is taken only when there is a parent.
extern "C" int bus_rescan_one(device *dev, void *data) NO_THREAD_SAFETY_ANALYSIS {
    int ret = 0;
    if (!dev->driver) {
        if (dev->parent)
            mutex_lock(&dev->parent->mutex);
        ret = device_attach(dev);
        if (dev->parent)
            mutex_unlock(&dev->parent->mutex);
    }
    return ret < 0 ? ret : 0;
}

extern "C" int bus_rescan_devices(bus_type *bus) {
    return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_one);
}
EXPORT_KSYM_GPL(bus_rescan_devices);

// Unchecked: the parent's mutex only with a parent.
extern "C" int device_reprobe(device *dev) NO_THREAD_SAFETY_ANALYSIS {
    if (dev->driver) {
        if (dev->parent)
            mutex_lock(&dev->parent->mutex);
        device_release_driver(dev);
        if (dev->parent)
            mutex_unlock(&dev->parent->mutex);
    }
    return bus_rescan_one(dev, nullptr);
}
EXPORT_KSYM_GPL(device_reprobe);

extern "C" int bus_enlist_device(device *dev) {
    bus_type *bus = bus_get(dev->bus);
    if (!bus)
        return 0;
    int error = attrs_add(dev, bus->dev_attrs, device_create_file, device_remove_file);
    if (error)
        goto out_put;
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_attrs;
    error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "bus");
    if (error)
        goto out_deprecated;
    klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
    return 0;

out_deprecated:
    sysfs_remove_link(&dev->kobj, "subsystem");
out_subsys:
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_attrs:
    attrs_remove(dev, bus->dev_attrs, device_remove_file);
out_put:
    bus_put(bus);
    return error;
}

extern "C" void bus_delist_device(device *dev) {
    bus_type *bus = dev->bus;
    if (!bus)
        return;
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&dev->kobj, "bus");
    sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
    attrs_remove(dev, bus->dev_attrs, device_remove_file);
    if (klist_node_attached(&dev->p->knode_bus))
        klist_del(&dev->p->knode_bus);
    device_release_driver(dev);
    bus_put(bus);
}

extern "C" void bus_try_probe_device(device *dev) {
    bus_type *bus = dev->bus;
    if (bus && bus->p->drivers_autoprobe)
        WARN_ON(device_attach(dev) < 0);
}

// Unchecked: the parent's mutex only with a parent.
static ssize_t driver_unbind(device_driver *drv, const char *buf, size_t count)
    NO_THREAD_SAFETY_ANALYSIS {
    bus_type *bus = bus_get(drv->bus);
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    ssize_t err = -ENODEV;
    if (dev && dev->driver == drv) {
        if (dev->parent)
            mutex_lock(&dev->parent->mutex);
        device_release_driver(dev);
        if (dev->parent)
            mutex_unlock(&dev->parent->mutex);
        err = count;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}
static DRIVER_ATTR(unbind, 0200, nullptr, driver_unbind);

// Unchecked: the parent's mutex only with a parent.
static ssize_t driver_bind(device_driver *drv, const char *buf, size_t count)
    NO_THREAD_SAFETY_ANALYSIS {
    bus_type *bus = bus_get(drv->bus);
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    ssize_t err = -ENODEV;
    if (dev && !dev->driver && driver_match_device(drv, dev)) {
        if (dev->parent)
            mutex_lock(&dev->parent->mutex);
        mutex_lock(&dev->mutex);
        err = really_probe(dev, drv);
        mutex_unlock(&dev->mutex);
        if (dev->parent)
            mutex_unlock(&dev->parent->mutex);
        if (err > 0)
            err = count;
        else if (err == 0)
            err = -ENODEV;
    }
    put_device(dev);
    bus_put(bus);
    return err;
}
static DRIVER_ATTR(bind, 0200, nullptr, driver_bind);

static ssize_t driver_uevent_store(device_driver *drv, const char *buf, size_t count) {
    kobject_action action;
    if (kobject_action_from_string(buf, count, &action) == 0)
        kobject_uevent(&drv->p->kobj, action);
    return count;
}
static DRIVER_ATTR(uevent, 0200, nullptr, driver_uevent_store);

static ssize_t drivers_autoprobe_show(bus_type *bus, char *buf) {
    return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(bus_type *bus, const char *buf, size_t count) {
    bus->p->drivers_autoprobe = buf[0] != '0';
    return count;
}

static ssize_t drivers_probe_store(bus_type *bus, const char *buf, size_t count) {
    device *dev = bus_find_device_by_name(bus, nullptr, buf);
    if (!dev)
        return -ENODEV;
    ssize_t ret = bus_rescan_one(dev, nullptr) ? -EINVAL : (ssize_t)count;
    put_device(dev);
    return ret;
}

static BUS_ATTR(drivers_probe, 0200, nullptr, drivers_probe_store);
static BUS_ATTR(drivers_autoprobe, 0644, drivers_autoprobe_show, drivers_autoprobe_store);

static ssize_t bus_uevent_store(bus_type *bus, const char *buf, size_t count) {
    kobject_action action;
    if (kobject_action_from_string(buf, count, &action) == 0)
        kobject_uevent(&bus->p->subsys.kobj, action);
    return count;
}
static BUS_ATTR(uevent, 0200, nullptr, bus_uevent_store);

static int add_bind_files(device_driver *drv) {
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

static void remove_bind_files(device_driver *drv) {
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

static int driver_add_attrs(bus_type *bus, device_driver *drv) {
    return attrs_add(drv, bus->drv_attrs, driver_create_file, driver_remove_file);
}

static void driver_remove_attrs(bus_type *bus, device_driver *drv) {
    attrs_remove(drv, bus->drv_attrs, driver_remove_file);
}

extern "C" int bus_add_driver(device_driver *drv) {
    bus_type *bus = bus_get(drv->bus);
    if (!bus)
        return -EINVAL;
    int error;
    driver_private *priv = (driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv) {
        error = -ENOMEM;
        goto out_put_bus;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = bus->p->drivers_kset;
    error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_unregister;
    if (bus->p->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error)
            goto out_unregister;
    }
    klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
    module_link_driver(drv->owner, drv);

    if (driver_create_file(drv, &driver_attr_uevent))
        printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    if (driver_add_attrs(bus, drv))
        printk(KERN_ERR "%s: driver_add_attrs(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs && add_bind_files(drv))
        printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    kobject_uevent(&priv->kobj, KOBJ_ADD);
    return 0;

out_unregister:
    drv->p = nullptr;
    kobject_put(&priv->kobj);
out_put_bus:
    bus_put(bus);
    return error;
}

extern "C" void bus_drop_driver(device_driver *drv) {
    if (!drv->bus)
        return;
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    driver_remove_attrs(drv->bus, drv);
    driver_remove_file(drv, &driver_attr_uevent);
    klist_remove(&drv->p->knode_bus);
    driver_detach_all(drv);
    module_unlink_driver(drv);
    driver_private *priv = drv->p;
    drv->p = nullptr;
    kobject_put(&priv->kobj);
    bus_put(drv->bus);
}

static void klist_devices_get(klist_node *n) { get_device(to_device_private_bus(n)->device); }
static void klist_devices_put(klist_node *n) { put_device(to_device_private_bus(n)->device); }

static int add_probe_files(bus_type *bus) {
    int retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        return retval;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval)
        bus_remove_file(bus, &bus_attr_drivers_probe);
    return retval;
}

static void remove_probe_files(bus_type *bus) {
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
}

static int bus_add_attrs(bus_type *bus) {
    return attrs_add(bus, bus->bus_attrs, bus_create_file, bus_remove_file);
}

static void bus_remove_attrs(bus_type *bus) { attrs_remove(bus, bus->bus_attrs, bus_remove_file); }

extern "C" int bus_register(bus_type *bus) {
    bus_type_private *priv = (bus_type_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    priv->bus = bus;
    bus->p = priv;
    blocking_init_notifier_head(&priv->bus_notifier);

    int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
    if (retval)
        goto out;
    priv->subsys.kobj.kset = bus_root_set;
    priv->subsys.kobj.ktype = &bus_ktype;
    priv->drivers_autoprobe = 1;
    retval = kset_register(&priv->subsys);
    if (retval)
        goto bus_uevent_fail;
    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;
    priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    klist_init(&priv->klist_drivers, nullptr, nullptr);
    retval = add_probe_files(bus);
    if (retval)
        goto bus_probe_files_fail;
    retval = bus_add_attrs(bus);
    if (retval)
        goto bus_attrs_fail;
    return 0;

bus_attrs_fail:
    remove_probe_files(bus);
bus_probe_files_fail:
    kset_unregister(priv->drivers_kset);
bus_drivers_fail:
    kset_unregister(priv->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    kset_unregister(&priv->subsys);
out:
    kfree(priv);
    bus->p = nullptr;
    return retval;
}
EXPORT_KSYM_GPL(bus_register);

extern "C" void bus_unregister(bus_type *bus) {
    bus_type_private *priv = bus->p;
    bus_remove_attrs(bus);
    remove_probe_files(bus);
    kset_unregister(priv->drivers_kset);
    kset_unregister(priv->devices_kset);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(&priv->subsys);
    kfree(priv);
    bus->p = nullptr;
}
EXPORT_KSYM_GPL(bus_unregister);

extern "C" int bus_register_notifier(bus_type *bus, notifier_entry *nb) {
    return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}
EXPORT_KSYM_GPL(bus_register_notifier);

extern "C" int bus_unregister_notifier(bus_type *bus, notifier_entry *nb) {
    return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}
EXPORT_KSYM_GPL(bus_unregister_notifier);

extern "C" kset *bus_get_kset(bus_type *bus) { return &bus->p->subsys; }
EXPORT_KSYM_GPL(bus_get_kset);

extern "C" klist *bus_get_device_klist(bus_type *bus) { return &bus->p->klist_devices; }
EXPORT_KSYM_GPL(bus_get_device_klist);

// Before the first device b for which compare(a, b) <= 0: equal devices end
// in the reverse of their former order.
static void device_insertion_sort_klist(device *a, list_head *list,
                                        int (*compare)(const device *a, const device *b)) {
    klist_node *n;
    list_for_each_entry(n, list, n_node) {
        device *b = to_device_private_bus(n)->device;
        if (compare(a, b) <= 0) {
            list_move_tail(&a->p->knode_bus.n_node, &b->p->knode_bus.n_node);
            return;
        }
    }
    list_move_tail(&a->p->knode_bus.n_node, list);
}

extern "C" void bus_sort_breadthfirst(bus_type *bus,
                                      int (*compare)(const device *a, const device *b)) {
    LIST_HEAD(sorted_devices);
    klist *device_klist = bus_get_device_klist(bus);
    spin_guard g(&device_klist->k_lock);
    klist_node *n, *tmp;
    list_for_each_entry_safe(n, tmp, &device_klist->k_list, n_node)
        device_insertion_sort_klist(to_device_private_bus(n)->device, &sorted_devices, compare);
    list_splice_tail_init(&sorted_devices, &device_klist->k_list);
}
EXPORT_KSYM_GPL(bus_sort_breadthfirst);

extern "C" int buses_init(void) {
    bus_root_set = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    return bus_root_set ? 0 : -ENOMEM;
}
