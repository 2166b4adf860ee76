// System devices: the core pieces of the machine under /sys/devices/system,
// grouped in classes with auxiliary drivers that hear about every device of
// their class, and the class and driver hooks run for every system device
// at shutdown, suspend and resume.
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/string.h>
#include <xumel/sysdev.h>

#include "base_internal.h"

// Ties together classes, which are ksets listed in system_device_set, devices, which are kobjects
// in the kset of their class, and auxiliary drivers on the class's drivers list. Registering a
// driver or a device calls add for its pairings with the other side, and unregistering calls
// remove, under sysdev_driver_mutex. Shutdown and suspend take the newest class first and run the
// drivers before the class hook; resume takes the oldest class first and the class hook before the
// drivers. system_bus_init has to run before a class is registered, and a class before its devices
// and drivers.
kset *system_device_set;
static DEFINE_MUTEX(sysdev_driver_mutex);

static sysdev_device *to_sysdev(kobject *kobj) { return container_of(kobj, sysdev_device, kobj); }
// Takes two steps, because the kobject sits in a kset and the kset in the class. It holds only for
// kobjects that belong to a class.
static sysdev_class *to_sysdev_class(kobject *kobj) {
    return container_of(to_kset(kobj), sysdev_class, kset);
}

static ssize_t sysdev_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf) {
    sysdev_attribute *a = container_of(attr, sysdev_attribute, attr);
    // An attribute without the hook gives an I/O error; the same goes for store and for the class
    // attributes.
    return a->show ? a->show(to_sysdev(kobj), a, buf) : -EIO;
}

static ssize_t sysdev_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf,
                                 size_t count) {
    sysdev_attribute *a = container_of(attr, sysdev_attribute, attr);
    return a->store ? a->store(to_sysdev(kobj), a, buf, count) : -EIO;
}

static const sysfs_attr_ops sysdev_sysfs_ops = {
    .show = sysdev_attr_show,
    .store = sysdev_attr_store,
};

// System devices and their classes are static: neither type has a release.
static kobj_type ktype_sysdev = {
    .sysfs_ops = &sysdev_sysfs_ops,
};

static ssize_t sysdev_class_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf) {
    sysdev_class_attribute *a = container_of(attr, sysdev_class_attribute, attr);
    return a->show ? a->show(to_sysdev_class(kobj), buf) : -EIO;
}

static ssize_t sysdev_class_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf,
                                       size_t count) {
    sysdev_class_attribute *a = container_of(attr, sysdev_class_attribute, attr);
    return a->store ? a->store(to_sysdev_class(kobj), buf, count) : -EIO;
}

static const sysfs_attr_ops sysdev_class_sysfs_ops = {
    .show = sysdev_class_attr_show,
    .store = sysdev_class_attr_store,
};

static kobj_type ktype_sysdev_class = {
    .sysfs_ops = &sysdev_class_sysfs_ops,
};

extern "C" int sysdev_create_file(sysdev_device *s, sysdev_attribute *a) {
    return sysfs_create_file(&s->kobj, &a->attr);
}
EXPORT_KSYM_GPL(sysdev_create_file);

extern "C" void sysdev_remove_file(sysdev_device *s, sysdev_attribute *a) {
    sysfs_remove_file(&s->kobj, &a->attr);
}
EXPORT_KSYM_GPL(sysdev_remove_file);

extern "C" int sysdev_class_create_file(sysdev_class *c, sysdev_class_attribute *a) {
    return sysfs_create_file(&c->kset.kobj, &a->attr);
}
EXPORT_KSYM_GPL(sysdev_class_create_file);

extern "C" void sysdev_class_remove_file(sysdev_class *c, sysdev_class_attribute *a) {
    sysfs_remove_file(&c->kset.kobj, &a->attr);
}
EXPORT_KSYM_GPL(sysdev_class_remove_file);

// Starts the class from scratch: the driver list is emptied and the kobject wiped, including what
// an earlier registration left in it. It must therefore not be called for a class still in use.
extern "C" int sysdev_class_register(sysdev_class *cls) {
    INIT_LIST_HEAD(&cls->drivers);
    memset(&cls->kset.kobj, 0, sizeof(cls->kset.kobj));
    cls->kset.kobj.parent = &system_device_set->kobj;
    cls->kset.kobj.ktype = &ktype_sysdev_class;
    // Membership in this set puts the class on the list that the shutdown, suspend and resume
    // walks follow.
    cls->kset.kobj.kset = system_device_set;
    int retval = kobject_set_name(&cls->kset.kobj, "%s", cls->name);
    if (retval)
        return retval;
    return kset_register(&cls->kset);
}
EXPORT_KSYM_GPL(sysdev_class_register);

extern "C" void sysdev_class_unregister(sysdev_class *cls) { kset_unregister(&cls->kset); }
EXPORT_KSYM_GPL(sysdev_class_unregister);

// The class whose driver list holds drv, or null (a stale link); found
// without following drv's own pointers. Mutex held.
static sysdev_class *sysdev_driver_class(sysdev_aux_driver *drv) {
    kobject *k;
    list_for_each_entry(k, &system_device_set->list, entry) {
        sysdev_class *cls = to_sysdev_class(k);
        for (list_head *pos = cls->drivers.next; pos != &cls->drivers; pos = pos->next)
            if (pos == &drv->entry)
                return cls;
    }
    return nullptr;
}

// Takes drv off its class as unregistering would; mutex held.
static void sysdev_driver_detach(sysdev_class *cls, sysdev_aux_driver *drv) {
    // Leaves the entry pointing to itself, which sysdev_driver_register reads as not linked, so
    // the driver can be registered again.
    list_del_init(&drv->entry);
    if (drv->remove) {
        kobject *k;
        list_for_each_entry(k, &cls->kset.list, entry)
            drv->remove(to_sysdev(k));
    }
    // Gives back the reference that sysdev_driver_register took on the class.
    kset_put(&cls->kset);
}

extern "C" int sysdev_driver_register(sysdev_class *cls, sysdev_aux_driver *drv) {
    if (!cls) {
        printk(KERN_WARNING "sysdev: invalid class passed to sysdev_driver_register!\n");
        WARN_ON(1);
        return -EINVAL;
    }
    // A zeroed driver has a null link and one that was unregistered has an empty entry; both count
    // as unlinked.
    bool linked = drv->entry.next && !list_empty(&drv->entry);
    if (linked) {
        printk(KERN_WARNING "sysdev: class %s: driver (%p) has already been registered to a "
                            "class, something is wrong, but will forge on!\n",
               cls->name, drv);
        WARN_ON(1);
    }
    mutex_guard g(&sysdev_driver_mutex);
    // Taken before any detaching below, so a driver registered again to the same class does not
    // let go of that class in between. It is held until the driver is detached.
    if (!kset_get(&cls->kset)) {
        printk(KERN_ERR "%s: invalid device class\n", "sysdev_driver_register");
        WARN_ON(1);
        return -EINVAL;
    }
    // Forging on moves the driver: linking it twice would join two lists.
    if (linked) {
        sysdev_class *old = sysdev_driver_class(drv);
        // With the old class known, the driver leaves it properly, remove calls and reference
        // included. With a stale link nothing can be undone, so the entry is reset without
        // touching its neighbours.
        if (old)
            sysdev_driver_detach(old, drv);
        else
            INIT_LIST_HEAD(&drv->entry);
    }
    list_add_tail(&drv->entry, &cls->drivers);
    if (drv->add) {
        kobject *k;
        // Devices that were registered before the driver are announced now; those that come later
        // are announced by sysdev_register.
        list_for_each_entry(k, &cls->kset.list, entry) {
            int error = drv->add(to_sysdev(k));
            if (!error)
                continue;
            // Undone for the devices before the failing one.
            if (drv->remove)
                for (list_head *p = k->entry.prev; p != &cls->kset.list; p = p->prev)
                    drv->remove(to_sysdev(list_entry(p, kobject, entry)));
            // With devices A, B and C and a failure on C, remove has run for B and then A.
            // Unlinking and dropping the reference complete the undo, so a failed call leaves the
            // driver off the class.
            list_del_init(&drv->entry);
            kset_put(&cls->kset);
            return error;
        }
    }
    return 0;
}
EXPORT_KSYM_GPL(sysdev_driver_register);

extern "C" void sysdev_driver_unregister(sysdev_class *cls, sysdev_aux_driver *drv) {
    mutex_guard g(&sysdev_driver_mutex);
    // Without a class the driver is only unlinked: no remove calls are made and no reference is
    // dropped.
    if (cls)
        sysdev_driver_detach(cls, drv);
    else
        list_del_init(&drv->entry);
}
EXPORT_KSYM_GPL(sysdev_driver_unregister);

// The class must be set in the device and registered already, since its kset supplies both the
// parent directory and the name.
extern "C" int sysdev_register(sysdev_device *sysdev) {
    sysdev_class *cls = sysdev->cls;
    if (!cls)
        return -EINVAL;
    memset(&sysdev->kobj, 0, sizeof(sysdev->kobj));
    sysdev->kobj.kset = &cls->kset;
    // With no parent given, the kobject goes under its kset. The name is the class name followed
    // by the id, so class "cpu" and id 0 give "cpu0".
    int error = kobject_init_and_add(&sysdev->kobj, &ktype_sysdev, nullptr, "%s%d",
                                     kobject_name(&cls->kset.kobj), sysdev->id);
    if (error)
        return error;
    {
        mutex_guard g(&sysdev_driver_mutex);
        sysdev_aux_driver *drv;
        // Unlike in sysdev_driver_register, the result of add is ignored here: a driver that
        // refuses the device does not stop its registration.
        list_for_each_entry(drv, &cls->drivers, entry)
            if (drv->add)
                drv->add(sysdev);
    }
    // Sent after the add hooks, so files they create are there when user space hears of the
    // device.
    kobject_uevent(&sysdev->kobj, KOBJ_ADD);
    return 0;
}
EXPORT_KSYM_GPL(sysdev_register);

extern "C" void sysdev_unregister(sysdev_device *sysdev) {
    {
        // The hooks run before the put, while the device is still in its class and its kobject is
        // valid.
        mutex_guard g(&sysdev_driver_mutex);
        sysdev_aux_driver *drv;
        list_for_each_entry(drv, &sysdev->cls->drivers, entry)
            if (drv->remove)
                drv->remove(sysdev);
    }
    kobject_put(&sysdev->kobj);
}
EXPORT_KSYM_GPL(sysdev_unregister);

// Every member of system_device_set has to be a sysdev_class, because these walks convert each
// list entry straight to one.
#define sysdev_for_each_class(cls) \
    list_for_each_entry(cls, &system_device_set->list, kset.kobj.entry)
#define sysdev_for_each_class_reverse(cls) \
    list_for_each_entry_reverse(cls, &system_device_set->list, kset.kobj.entry)

// The devices of a class in registration order.
#define sysdev_for_each_device(sysdev, cls) \
    list_for_each_entry(sysdev, &(cls)->kset.list, kobj.entry)

// Each device's auxiliary drivers shut down before the class hook, so they can still rely on the
// class. The mutex keeps the driver lists stable, and a hook must not register or unregister
// drivers or devices.
extern "C" void sysdev_shutdown_all(void) {
    mutex_guard g(&sysdev_driver_mutex);
    sysdev_class *cls;
    sysdev_for_each_class_reverse(cls) {
        sysdev_device *sysdev;
        sysdev_for_each_device(sysdev, cls) {
            sysdev_aux_driver *drv;
            list_for_each_entry(drv, &cls->drivers, entry)
                if (drv->shutdown)
                    drv->shutdown(sysdev);
            if (cls->shutdown)
                cls->shutdown(sysdev);
        }
    }
}
EXPORT_KSYM_GPL(sysdev_shutdown_all);

// Each site warns once per boot.
#define sysdev_warn_irqs_once(flag, fmt, ...)           \
    do {                                                \
        static bool flag;                               \
        if (!irqs_disabled() && !flag) {                \
            flag = true;                                \
            printk(fmt, ##__VA_ARGS__);                 \
            WARN_ON(1);                                 \
        }                                               \
    } while (0)

// Mirrors the suspend order for one device: the class hook first, then the auxiliary drivers. It
// serves both sysdev_resume and the unwinding in sysdev_suspend.
static void __sysdev_resume(sysdev_device *dev) {
    sysdev_class *cls = dev->cls;
    if (cls->resume) {
        cls->resume(dev);
        sysdev_warn_irqs_once(warned_cls, "Interrupts enabled after %pF\n", (void *)cls->resume);
    }
    sysdev_aux_driver *drv;
    list_for_each_entry(drv, &cls->drivers, entry) {
        if (drv->resume) {
            drv->resume(dev);
            sysdev_warn_irqs_once(warned_drv, "Interrupts enabled after %pF\n",
                                  (void *)drv->resume);
        }
    }
}

// With interrupts off, classes from the last registered to the first; a
// failure resumes, in reverse, everything suspended before it.
extern "C" int sysdev_suspend(pm_message_t state) {
    sysdev_warn_irqs_once(warned_entry, "Interrupts enabled while suspending system devices\n");
    sysdev_class *cls;
    sysdev_device *sysdev, *err_dev;
    sysdev_aux_driver *drv, *err_drv;
    int ret = 0;
    sysdev_for_each_class_reverse(cls) {
        sysdev_for_each_device(sysdev, cls) {
            list_for_each_entry(drv, &cls->drivers, entry) {
                if (drv->suspend) {
                    // Drivers suspend before the class hook. On failure the jump leaves drv,
                    // sysdev and cls at the failing spot, and the unwinding below uses all three
                    // as its stopping points.
                    ret = drv->suspend(sysdev, state);
                    if (ret)
                        goto aux_driver;
                    sysdev_warn_irqs_once(warned_drv, "Interrupts enabled after %pF\n",
                                          (void *)drv->suspend);
                }
            }
            if (cls->suspend) {
                ret = cls->suspend(sysdev, state);
                if (ret)
                    goto cls_driver;
                sysdev_warn_irqs_once(warned_cls, "Interrupts enabled after %pF\n",
                                      (void *)cls->suspend);
            }
        }
    }
    return 0;

cls_driver:
    // The driver loop has run to its end, so drv no longer points to a driver. Null skips the
    // driver message and matches no list entry, so every driver of this device is resumed.
    drv = nullptr;
    printk(KERN_ERR "Class suspend failed for %s\n", kobject_name(&sysdev->kobj));
aux_driver:
    if (drv)
        printk(KERN_ERR "Class driver suspend failed for %s\n", kobject_name(&sysdev->kobj));
    // Resumes the drivers that came before the failing one for this device. The class's own resume
    // is not called, since its suspend either failed or was never reached. If the third driver
    // fails, the first two are resumed.
    list_for_each_entry(err_drv, &cls->drivers, entry) {
        if (err_drv == drv)
            break;
        if (err_drv->resume)
            err_drv->resume(sysdev);
    }
    // Devices of this class ahead of the failing one were suspended completely, so they get the
    // full resume, in list order.
    sysdev_for_each_device(err_dev, cls) {
        if (err_dev == sysdev)
            break;
        __sysdev_resume(err_dev);
    }
    // The classes suspended before follow this one in the list.
    for (cls = list_entry(cls->kset.kobj.entry.next, sysdev_class, kset.kobj.entry);
         &cls->kset.kobj.entry != &system_device_set->list;
         cls = list_entry(cls->kset.kobj.entry.next, sysdev_class, kset.kobj.entry))
        sysdev_for_each_device(err_dev, cls)
            __sysdev_resume(err_dev);
    return ret;
}
EXPORT_KSYM_GPL(sysdev_suspend);

// Takes classes from the first registered to the last, the opposite of sysdev_suspend. The hooks'
// results are not collected, and the return value is always 0.
extern "C" int sysdev_resume(void) {
    sysdev_warn_irqs_once(warned_entry, "Interrupts enabled while resuming system devices\n");
    sysdev_class *cls;
    sysdev_for_each_class(cls) {
        sysdev_device *sysdev;
        sysdev_for_each_device(sysdev, cls)
            __sysdev_resume(sysdev);
    }
    return 0;
}
EXPORT_KSYM_GPL(sysdev_resume);

// For attributes embedded in a sysdev_ext_attribute whose var points to an int. Using it with a
// plain sysdev_attribute would make container_of yield a wrong address.
extern "C" ssize_t sysdev_show_int(sysdev_device *dev, sysdev_attribute *attr, char *buf) {
    sysdev_ext_attribute *ea = container_of(attr, sysdev_ext_attribute, attr);
    return snprintf(buf, PAGE_SIZE, "%d\n", *(int *)ea->var);
}
EXPORT_KSYM_GPL(sysdev_show_int);

extern "C" ssize_t sysdev_store_int(sysdev_device *dev, sysdev_attribute *attr, const char *buf,
                                    size_t count) {
    sysdev_ext_attribute *ea = container_of(attr, sysdev_ext_attribute, attr);
    char *end;
    // Base 0 lets the prefix choose: "12" is decimal, "0x10" gives 16 and "010" gives 8. Parsing
    // stops at the first character that does not fit, so a trailing newline does no harm.
    long i = simple_strtol(buf, &end, 0);
    // Nothing was parsed, so the write is refused and the variable keeps its value.
    if (end == buf)
        return -EINVAL;
    *(int *)ea->var = (int)i;
    // Reports the whole input as consumed, or the writer would send the rest again.
    return count;
}
EXPORT_KSYM_GPL(sysdev_store_int);

// Here var must point to an unsigned long. The value is printed in hexadecimal without a prefix,
// so 255 reads as ff.
extern "C" ssize_t sysdev_show_ulong(sysdev_device *dev, sysdev_attribute *attr, char *buf) {
    sysdev_ext_attribute *ea = container_of(attr, sysdev_ext_attribute, attr);
    return snprintf(buf, PAGE_SIZE, "%lx\n", *(unsigned long *)ea->var);
}
EXPORT_KSYM_GPL(sysdev_show_ulong);

extern "C" ssize_t sysdev_store_ulong(sysdev_device *dev, sysdev_attribute *attr,
                                      const char *buf, size_t count) {
    sysdev_ext_attribute *ea = container_of(attr, sysdev_ext_attribute, attr);
    char *end;
    // The prefix decides the base here too, so a hexadecimal value has to be written with 0x, as
    // in "0xff" for 255.
    unsigned long i = simple_strtoul(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    *(unsigned long *)ea->var = i;
    return count;
}
EXPORT_KSYM_GPL(sysdev_store_ulong);

extern "C" int system_bus_init(void) {
    // Needs device_root_set to exist already, as the new set is placed beneath it. A null result
    // is reported as lack of memory.
    system_device_set = kset_create_and_add("system", nullptr, &device_root_set->kobj);
    return system_device_set ? 0 : -ENOMEM;
}
