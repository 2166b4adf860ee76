// Drivers: registration on their bus, lookup by name, references, their
// files and groups, and walks over the devices they drive.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>

#include "base_internal.h"

// Works through the driver's private part, drv->p, whose kobject anchors files, groups and
// references and whose klist holds the driver's devices. driver_register refuses a name already
// present on the bus, has bus_add_driver add the driver and then creates its attribute groups;
// driver_unregister undoes this in reverse. The file, reference and walk functions reach through
// drv->p, so they need a registered driver. Both walks share next_device, which turns a list node
// into its device and gives null at the end.
static device *next_device(klist_iter *i) {
    klist_node *n = klist_next(i);
    return n ? to_device_private_driver(n)->device : nullptr;
}

extern "C" int driver_for_each_device(device_driver *drv, device *start, void *data,
                                      int (*fn)(device *, void *)) {
    if (!drv)
        return -EINVAL;
    return klist_walk(&drv->p->klist_devices, start ? &start->p->knode_driver : nullptr,
                      next_device, data, fn);
}
EXPORT_KSYM_GPL(driver_for_each_device);

extern "C" device *driver_find_device(device_driver *drv, device *start, void *data,
                                      int (*match)(device *dev, void *data)) {
    if (!drv)
        return nullptr;
    return klist_find_device(&drv->p->klist_devices, start ? &start->p->knode_driver : nullptr,
                             next_device, data, match);
}
EXPORT_KSYM_GPL(driver_find_device);

extern "C" int driver_create_file(device_driver *drv, driver_attribute *attr) {
    if (!drv)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}
EXPORT_KSYM_GPL(driver_create_file);

extern "C" void driver_remove_file(device_driver *drv, driver_attribute *attr) {
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}
EXPORT_KSYM_GPL(driver_remove_file);

extern "C" int driver_add_kobj(device_driver *drv, kobject *kobj, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *name = kvasprintf(GFP_KERNEL, fmt, args);
    va_end(args);
    if (!name)
        return -ENOMEM;
    // The finished name goes through "%s" so that a percent sign in it is not read as a format
    // again.
    int error = kobject_add(kobj, &drv->p->kobj, "%s", name);
    kfree(name);
    return error;
}
EXPORT_KSYM_GPL(driver_add_kobj);

extern "C" device_driver *get_driver(device_driver *drv) {
    if (drv) {
        // The way back from the kobject leads to drv itself, now with one more reference for
        // put_driver to drop.
        kobject *kobj = kobject_get(&drv->p->kobj);
        return to_driver_private(kobj)->driver;
    }
    return nullptr;
}
EXPORT_KSYM_GPL(get_driver);

// Unlike get_driver this does not accept null.
extern "C" void put_driver(device_driver *drv) { kobject_put(&drv->p->kobj); }
EXPORT_KSYM_GPL(put_driver);

static int driver_add_groups(device_driver *drv, const sysfs_attribute_group **groups) {
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; i++) {
        int error = sysfs_create_group(&drv->p->kobj, groups[i]);
        if (error) {
            // The group that failed is not removed here: if group 2 fails, 1 and then 0 go.
            while (--i >= 0)
                sysfs_remove_group(&drv->p->kobj, groups[i]);
            return error;
        }
    }
    return 0;
}

static void driver_remove_groups(device_driver *drv, const sysfs_attribute_group **groups) {
    if (groups)
        for (int i = 0; groups[i]; i++)
            sysfs_remove_group(&drv->p->kobj, groups[i]);
}

// A driver that is found comes with a reference, which the caller drops with put_driver, as
// driver_register does.
extern "C" device_driver *driver_find(const char *name, bus_type *bus) {
    kobject *k = kset_lookup_by_name(bus->p->drivers_kset, name);
    return k ? to_driver_private(k)->driver : nullptr;
}
EXPORT_KSYM_GPL(driver_find);

extern "C" int driver_register(device_driver *drv) {
    // Checked before anything else because driver_find reads bus->p.
    if (!drv->bus || !drv->bus->p) {
        printk(KERN_ERR "Driver '%s' was unable to register with bus_type '%s' because the "
                        "bus was not initialized.\n",
               drv->name, drv->bus ? drv->bus->name : "(none)");
        WARN_ON(1);
        return -EINVAL;
    }
    // Only a warning; registration goes on.
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n",
               drv->name);
    device_driver *other = driver_find(drv->name, drv->bus);
    if (other) {
        put_driver(other);
        printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    // The groups hang on drv->p->kobj, so they follow bus_add_driver. If they fail, the driver
    // leaves the bus again.
    ret = driver_add_groups(drv, drv->groups);
    if (ret)
        bus_drop_driver(drv);
    return ret;
}
EXPORT_KSYM_GPL(driver_register);

extern "C" void driver_unregister(device_driver *drv) {
    if (!drv || !drv->p) {
        printk("Unexpected driver unregister!\n");
        WARN_ON(1);
        return;
    }
    // The groups go first, while drv->p is still there to remove them from.
    driver_remove_groups(drv, drv->groups);
    bus_drop_driver(drv);
}
EXPORT_KSYM_GPL(driver_unregister);
