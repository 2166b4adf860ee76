// Links between drivers and the modules that hold them: "module" in the
// driver's directory, and "bus:driver" in the module's "drivers" directory.
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/slab.h>

#include "base_internal.h"

static char *driver_link_name(device_driver *drv) {
    return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

extern "C" void module_link_driver(module *mod, device_driver *drv) {
    if (!drv)
        return;
    module_kobject *mk = nullptr;
    if (mod) {
        mk = &mod->mkobj;
    } else if (drv->mod_name && module_kset) {
        kobject *k = kset_lookup_by_name(module_kset, drv->mod_name);
        if (k) {
            mk = container_of(k, module_kobject, kobj);
            // The lookup's reference is kept with the driver.
            drv->p->mkobj = mk;
        }
    }
    if (!mk)
        return;
    // Failures leave the links out and nothing else.
    (void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
    if (!mk->drivers_dir)
        mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
    char *name = driver_link_name(drv);
    if (name && mk->drivers_dir)
        (void)sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name);
    kfree(name);
}

extern "C" void module_unlink_driver(device_driver *drv) {
    if (!drv)
        return;
    sysfs_remove_link(&drv->p->kobj, "module");
    module_kobject *mk = drv->owner ? &drv->owner->mkobj : drv->p->mkobj;
    if (mk && mk->drivers_dir) {
        char *name = driver_link_name(drv);
        if (name)
            sysfs_remove_link(mk->drivers_dir, name);
        kfree(name);
    }
    if (drv->p->mkobj) {
        kobject_put(&drv->p->mkobj->kobj);
        drv->p->mkobj = nullptr;
    }
}
