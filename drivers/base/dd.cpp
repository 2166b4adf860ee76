// Binding devices and drivers: probing a pair, recording and undoing a
// binding with its sysfs links, attaching a device to the first driver that
// takes it and a driver to every free device it matches, and waiting for
// probes in flight.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>

#include "base_internal.h"

atomic_t probes_in_flight = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_done_wait);

static void driver_bound(device *dev) {
    if (klist_node_attached(&dev->p->knode_driver)) {
        printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", dev_name(dev));
        return;
    }
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
}

static int driver_sysfs_add(device *dev) {
    device_driver *drv = dev->driver;
    int ret = sysfs_create_link(&drv->p->kobj, &dev->kobj, dev_name(dev));
    if (ret == 0) {
        ret = sysfs_create_link(&dev->kobj, &drv->p->kobj, "driver");
        if (ret)
            sysfs_remove_link(&drv->p->kobj, dev_name(dev));
    }
    return ret;
}

static void driver_sysfs_drop(device *dev) {
    device_driver *drv = dev->driver;
    if (drv) {
        sysfs_remove_link(&drv->p->kobj, dev_name(dev));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

extern "C" int device_bind_driver(device *dev) {
    int ret = driver_sysfs_add(dev);
    if (!ret)
        driver_bound(dev);
    return ret;
}
EXPORT_KSYM_GPL(device_bind_driver);

// With the device's mutex held: 1 when bound, 0 when not (the next driver
// may be tried), -ENODEV for a device that is not registered.
extern "C" int really_probe(device *dev, device_driver *drv) {
    if (!dev->kobj.state_in_sysfs)
        return -ENODEV;
    atomic_inc(&probes_in_flight);
    WARN_ON(!list_empty(&dev->devres_head));

    int ret = 0;
    dev->driver = drv;
    if (driver_sysfs_add(dev)) {
        printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        goto probe_failed;
    }
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (ret)
        goto probe_failed;
    driver_bound(dev);
    ret = 1;
    goto done;

probe_failed:
    devres_release_everything(dev);
    driver_sysfs_drop(dev);
    dev->driver = nullptr;
    if (ret != -ENODEV && ret != -ENXIO)
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev),
               ret);
    // Another driver may take the device.
    ret = 0;
done:
    atomic_dec(&probes_in_flight);
    wake_up(&probe_done_wait);
    return ret;
}

extern "C" int driver_probe_busy_check(void) {
    return atomic_read(&probes_in_flight) ? -EBUSY : 0;
}

extern "C" void wait_for_device_probe(void) {
    wait_event(probe_done_wait, atomic_read(&probes_in_flight) == 0);
}
EXPORT_KSYM_GPL(wait_for_device_probe);

static int device_attach_try_driver(device_driver *drv, void *data) {
    device *dev = (device *)data;
    if (!driver_match_device(drv, dev))
        return 0;
    return really_probe(dev, drv);
}

extern "C" int device_attach(device *dev) {
    mutex_guard g(&dev->mutex);
    // Binding again would drop the driver of a bound device.
    if (dev->p && klist_node_attached(&dev->p->knode_driver))
        return 1;
    if (dev->driver) {
        if (device_bind_driver(dev) == 0)
            return 1;
        dev->driver = nullptr;
        return 0;
    }
    return bus_for_each_drv(dev->bus, nullptr, dev, device_attach_try_driver);
}
EXPORT_KSYM_GPL(device_attach);

// Unchecked: the parent's mutex only with a parent.
static int driver_attach_try_device(device *dev, void *data) NO_THREAD_SAFETY_ANALYSIS {
    device_driver *drv = (device_driver *)data;
    if (!driver_match_device(drv, dev))
        return 0;
    if (dev->parent)
        mutex_lock(&dev->parent->mutex);
    mutex_lock(&dev->mutex);
    if (!dev->driver)
        really_probe(dev, drv);
    mutex_unlock(&dev->mutex);
    if (dev->parent)
        mutex_unlock(&dev->parent->mutex);
    return 0;
}

extern "C" int driver_attach(device_driver *drv) {
    return bus_for_each_dev(drv->bus, nullptr, drv, driver_attach_try_device);
}
EXPORT_KSYM_GPL(driver_attach);

extern "C" void device_unbind_locked(device *dev) {
    device_driver *drv = dev->driver;
    if (!drv)
        return;
    driver_sysfs_drop(dev);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    devres_release_everything(dev);
    dev->driver = nullptr;
    if (klist_node_attached(&dev->p->knode_driver))
        klist_remove(&dev->p->knode_driver);
    if (dev->bus)
        blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
}

extern "C" void device_release_driver(device *dev) {
    mutex_guard g(&dev->mutex);
    device_unbind_locked(dev);
}
EXPORT_KSYM_GPL(device_release_driver);

// The most recently bound device first.
extern "C" void driver_detach_all(device_driver *drv) NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        device *dev;
        {
            spin_guard g(&drv->p->klist_devices.k_lock);
            if (list_empty(&drv->p->klist_devices.k_list))
                return;
            device_private *dev_prv = list_entry(drv->p->klist_devices.k_list.prev,
                                                 device_private, knode_driver.n_node);
            dev = get_device(dev_prv->device);
        }
        if (dev->parent)
            mutex_lock(&dev->parent->mutex);
        mutex_lock(&dev->mutex);
        if (dev->driver == drv)
            device_unbind_locked(dev);
        mutex_unlock(&dev->mutex);
        if (dev->parent)
            mutex_unlock(&dev->parent->mutex);
        put_device(dev);
    }
}

extern "C" void *dev_get_drvdata(const device *dev) {
    if (dev && dev->p)
        return dev->p->driver_data;
    return nullptr;
}
EXPORT_KSYM(dev_get_drvdata);

extern "C" void dev_set_drvdata(device *dev, void *data) {
    if (!dev)
        return;
    if (!dev->p && device_private_alloc(dev))
        return;
    dev->p->driver_data = data;
}
EXPORT_KSYM(dev_set_drvdata);
