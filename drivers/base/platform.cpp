// The platform bus: the "platform" device and bus type, platform devices
// with their resources and platform drivers, the resource lookups drivers
// make in their probe, and the early-platform facility for boards whose
// drivers claim devices from the boot command line.
#include <asm/page.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/of.h>
#include <xumel/of_platform.h>
#include <xumel/platform_device.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "base_internal.h"

// Turns a name, an instance number and a list of resources into a device on one bus, and forwards
// the driver core's callbacks to drivers written against platform_device. A device is either
// allocated here, with copied resources and data that its release frees, or supplied by the
// caller; both paths end in platform_device_add, which claims the resources before device_add lets
// drivers match. The early part works apart from the driver core: it keeps its own lists of
// drivers and devices, pairs them with the same match function and calls the probes directly.
// platform_bus_setup empties the early device list before it registers anything.
device platform_bus = {
    .init_name = "platform",
};
EXPORT_KSYM_GPL(platform_bus);

extern "C" struct resource *platform_get_resource(platform_device *dev, unsigned int type,
                                                  unsigned int num) {
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        // The decrement runs only for entries of the right type, because && stops before it
        // otherwise. With memory, IRQ, memory and a request for memory number 1, entry 0 lowers
        // num to 0, entry 1 leaves it alone and entry 2 is returned.
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}
EXPORT_KSYM_GPL(platform_get_resource);

extern "C" int platform_get_irq(platform_device *dev, unsigned int num) {
    struct resource *r = platform_get_resource(dev, RESOURCE_IRQ, num);
    // The start of an IRQ resource is the interrupt number. It shares the int with the error, so
    // callers test for a negative result.
    return r ? (int)(u32)r->start : -ENXIO;
}
EXPORT_KSYM_GPL(platform_get_irq);

extern "C" struct resource *platform_get_resource_byname(platform_device *dev,
                                                         unsigned int type, const char *name) {
    for (u32 i = 0; i < dev->num_resources; i++) {
        struct resource *r = &dev->resource[i];
        // Unnamed resources are skipped before strcmp could read a null name. platform_device_add
        // gives them the device's name, so after the add they can be found under that.
        if (type == resource_type(r) && r->name && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}
EXPORT_KSYM_GPL(platform_get_resource_byname);

extern "C" int platform_get_irq_byname(platform_device *dev, const char *name) {
    struct resource *r = platform_get_resource_byname(dev, RESOURCE_IRQ, name);
    return r ? (int)(u32)r->start : -ENXIO;
}
EXPORT_KSYM_GPL(platform_get_irq_byname);

// A device from platform_device_alloc: the name's characters follow it.
struct platform_object {
    platform_device pdev;
    char name[1];
};

extern "C" void platform_device_put(platform_device *pdev) {
    if (pdev)
        put_device(&pdev->dev);
}
EXPORT_KSYM_GPL(platform_device_put);

// Runs when the last reference to a device from platform_device_alloc is dropped. It frees
// platform_data and resource, so whatever is stored there must be kmalloc memory or null, never
// static data. The object itself goes last because the other pointers are read from it.
static void platform_device_free(device *dev) {
    platform_object *pa = container_of(dev, platform_object, pdev.dev);
    of_node_put(pa->pdev.dev.of_node);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.resource);
    kfree(pa);
}

extern "C" platform_device *platform_device_alloc(const char *name, int id) {
    size_t len = strlen(name);
    // Zeroed memory leaves the resource and data pointers null, so the release also works for a
    // device that never got either. For "uart" len is 4: the memcpy moves 5 bytes, one into the
    // built-in element of name and 4 into the extra space.
    platform_object *pa = (platform_object *)kzalloc(sizeof(*pa) + len, GFP_KERNEL);
    if (!pa)
        return nullptr;
    memcpy(pa->name, name, len + 1);
    pa->pdev.name = pa->name;
    pa->pdev.id = id;
    // From here on the device is reference counted, so a caller that gives up uses
    // platform_device_put and not kfree.
    device_initialize(&pa->pdev.dev);
    pa->pdev.dev.release = platform_device_free;
    return &pa->pdev;
}
EXPORT_KSYM_GPL(platform_device_alloc);

// The device gets its own copy of the array, so the caller's may be temporary. The copy is
// shallow: name strings and parents are still shared and must outlive the device. If the
// allocation fails, the old array and count stay in place.
extern "C" int platform_device_add_resources(platform_device *pdev, const struct resource *res,
                                             unsigned int num) {
    struct resource *r = (struct resource *)kmemdup(res, sizeof(*res) * num, GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}
EXPORT_KSYM_GPL(platform_device_add_resources);

extern "C" int platform_device_add_data(platform_device *pdev, const void *data, size_t size) {
    // Pointers inside the data still lead to the caller's memory; only the size bytes themselves
    // are duplicated.
    void *d = kmemdup(data, size, GFP_KERNEL);
    if (!d)
        return -ENOMEM;
    pdev->dev.platform_data = d;
    return 0;
}
EXPORT_KSYM_GPL(platform_device_add_data);

// Picks the resources that the release loops give back. These are the two types for which
// platform_device_add finds a root by itself; an interrupt has no such root and is normally in no
// tree.
static bool resource_claimed_in_tree(const struct resource *r) {
    unsigned long type = resource_type(r);
    return type == RESOURCE_MEM || type == RESOURCE_IO;
}

// Expects a device that has been through device_initialize. On failure the claimed resources are
// given back, but the reference stays with the caller, who still has to drop it.
extern "C" int platform_device_add(platform_device *pdev) {
    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;
    // An id of -1 means the name needs no number: "uart" with id 2 becomes "uart.2", with id -1
    // plain "uart".
    if (pdev->id != -1)
        dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
    else
        dev_set_name(&pdev->dev, "%s", pdev->name);

    int ret = 0;
    u32 i;
    for (i = 0; i < pdev->num_resources; i++) {
        struct resource *r = &pdev->resource[i], *p = r->parent;
        if (!r->name)
            r->name = dev_name(&pdev->dev);
        // A parent set beforehand is kept, which lets a resource sit inside another one. Without a
        // parent, memory and I/O ports go under their global root and other types are not claimed
        // at all.
        if (!p) {
            if (resource_type(r) == RESOURCE_MEM)
                p = &iomem_resource;
            else if (resource_type(r) == RESOURCE_IO)
                p = &ioport_resource;
        }
        if (p && resource_insert(p, r)) {
            printk(KERN_ERR "%s: failed to claim resource %d\n", dev_name(&pdev->dev), (int)i);
            ret = -EBUSY;
            goto failed;
        }
    }
    ret = device_add(&pdev->dev);
    if (ret == 0)
        return 0;
failed:
    // Here i is the index of the resource that failed, or num_resources if device_add failed, so
    // only inserted entries are visited. A failure at index 2 releases 1 and then 0.
    while (i-- > 0) {
        struct resource *r = &pdev->resource[i];
        if (resource_claimed_in_tree(r))
            resource_remove(r);
    }
    return ret;
}
EXPORT_KSYM_GPL(platform_device_add);

// For devices whose storage the caller provides. One from platform_device_alloc is initialised
// already and goes straight to platform_device_add.
extern "C" int platform_device_register(platform_device *pdev) {
    device_initialize(&pdev->dev);
    return platform_device_add(pdev);
}
EXPORT_KSYM_GPL(platform_device_register);

extern "C" void platform_device_del(platform_device *pdev) {
    if (!pdev)
        return;
    // Deleting the device unbinds its driver, so the driver's remove still runs with the resources
    // claimed.
    device_del(&pdev->dev);
    for (u32 i = 0; i < pdev->num_resources; i++) {
        struct resource *r = &pdev->resource[i];
        if (resource_claimed_in_tree(r))
            resource_remove(r);
    }
}
EXPORT_KSYM_GPL(platform_device_del);

extern "C" void platform_device_unregister(platform_device *pdev) {
    platform_device_del(pdev);
    // This may free pdev, so it has to follow the last use of the device.
    platform_device_put(pdev);
}
EXPORT_KSYM_GPL(platform_device_unregister);

// Adds a device whose set-up gave retval, or drops it on any error.
static platform_device *platform_device_add_or_put(platform_device *pdev, int retval) {
    if (!retval)
        retval = platform_device_add(pdev);
    if (!retval)
        return pdev;
    platform_device_put(pdev);
    return (platform_device *)ERR_PTR(retval);
}

// Failures come back as ERR_PTR values and never as null, so callers check with IS_ERR.
extern "C" platform_device *platform_device_register_simple(const char *name, int id,
                                                            const struct resource *res,
                                                            unsigned int num) {
    platform_device *pdev = platform_device_alloc(name, id);
    if (!pdev)
        return (platform_device *)ERR_PTR(-ENOMEM);
    int retval = num ? platform_device_add_resources(pdev, res, num) : 0;
    return platform_device_add_or_put(pdev, retval);
}
EXPORT_KSYM_GPL(platform_device_register_simple);

extern "C" platform_device *platform_device_make_with_data(device *parent, const char *name,
                                                           int id, const void *data,
                                                           size_t size) {
    platform_device *pdev = platform_device_alloc(name, id);
    if (!pdev)
        return (platform_device *)ERR_PTR(-ENOMEM);
    // A null parent is fine: platform_device_add then puts the device under platform_bus.
    pdev->dev.parent = parent;
    int retval = size ? platform_device_add_data(pdev, data, size) : 0;
    return platform_device_add_or_put(pdev, retval);
}
EXPORT_KSYM_GPL(platform_device_make_with_data);

extern "C" int platform_add_devices(platform_device **devs, int num) {
    for (int i = 0; i < num; i++) {
        int ret = platform_device_register(devs[i]);
        if (ret) {
            // All or nothing: if index 3 fails, 2, 1 and 0 are unregistered, in that order, before
            // the error is returned.
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}
EXPORT_KSYM_GPL(platform_add_devices);

// This wrapper and those for remove and shutdown call the driver's hook without a null check,
// because platform_driver_register installs each of them only when the matching hook is set.
static int platform_drv_probe(device *dev) {
    return to_platform_driver(dev->driver)->probe(to_platform_device(dev));
}

static int platform_drv_probe_fail(device *) { return -ENXIO; }

static int platform_drv_remove(device *dev) {
    return to_platform_driver(dev->driver)->remove(to_platform_device(dev));
}

static void platform_drv_shutdown(device *dev) {
    to_platform_driver(dev->driver)->shutdown(to_platform_device(dev));
}

extern "C" int platform_driver_register(platform_driver *drv) {
    drv->driver.bus = &platform_bus_type;
    if (drv->probe)
        drv->driver.probe = platform_drv_probe;
    if (drv->remove)
        drv->driver.remove = platform_drv_remove;
    if (drv->shutdown)
        drv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&drv->driver);
}
EXPORT_KSYM_GPL(platform_driver_register);

extern "C" void platform_driver_unregister(platform_driver *drv) {
    driver_unregister(&drv->driver);
}
EXPORT_KSYM_GPL(platform_driver_unregister);

// Binds the devices present now and no later ones.
extern "C" int platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *)) {
    // Without the bind attributes, user space cannot ask for a new binding once the probe function
    // has been withdrawn.
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    int code = platform_driver_register(drv), retval = code;
    {
        spin_guard g(&platform_bus_type.p->klist_drivers.k_lock);
        drv->probe = nullptr;
        // Registration has offered the driver the devices already on the bus, so an empty list
        // means that probe accepted none of them.
        if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list))
            retval = -ENODEV;
        // The generic wrapper would now call a null probe. The failing one takes its place, so a
        // device that turns up later gets -ENXIO.
        drv->driver.probe = platform_drv_probe_fail;
    }
    // The two differ only when registration worked but nothing was bound. A failed registration
    // leaves nothing to unregister.
    if (code != retval)
        platform_driver_unregister(drv);
    return retval;
}
EXPORT_KSYM_GPL(platform_driver_probe);

static ssize_t modalias_show(device *dev, device_attribute *a, char *buf) {
    int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);
    // snprintf returns the length the full text would have had, so a truncated result is cut to
    // the bytes really in the page, less the terminator.
    return len >= (int)PAGE_SIZE ? PAGE_SIZE - 1 : len;
}

static device_attribute platform_dev_attrs[] = {
    __ATTR_RO(modalias),
    __ATTR_NULL,
};

static int platform_bus_uevent(device *dev, uevent_env *env) {
    int rc = of_uevent_keys_add(dev, env);
    // -ENODEV means the device has no device tree node, and the platform alias is used. Any other
    // result, success included, is final.
    if (rc != -ENODEV)
        return rc;
    platform_device *pdev = to_platform_device(dev);
    add_uevent_var(env, "MODALIAS=%s%s", "platform:",
                   pdev->id_entry ? pdev->id_entry->name : pdev->name);
    return 0;
}

// The table ends at an entry with an empty name. A hit is also stored in the device, where the
// driver can read its entry and platform_bus_uevent takes the alias from it.
static const platform_id_entry *platform_match_id(const platform_id_entry *id,
                                                  platform_device *pdev) {
    for (; id->name[0]; id++) {
        if (!strcmp(pdev->name, id->name)) {
            pdev->id_entry = id;
            return id;
        }
    }
    return nullptr;
}

static int platform_bus_match(device *dev, device_driver *drv) {
    platform_device *pdev = to_platform_device(dev);
    platform_driver *pdrv = to_platform_driver(drv);
    if (of_match_device(drv->of_match_table, dev))
        return 1;
    // A driver with an id table is judged by that table alone; its own name is compared only when
    // it has none.
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

bus_type platform_bus_type = {
    .name = "platform",
    .dev_attrs = platform_dev_attrs,
    .match = platform_bus_match,
    .uevent = platform_bus_uevent,
};
EXPORT_KSYM_GPL(platform_bus_type);

extern "C" int platform_bus_setup(void) {
    // Early devices are chained through devres_head, which the device model needs for managed
    // resources, so the links must go before any device is registered.
    early_platform_reset_links();
    // Comes before the bus because it is the default parent of platform devices; it is taken down
    // again if the bus cannot be registered.
    int error = device_register(&platform_bus);
    if (error)
        return error;
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

// Rounds the highest page address up to a mask of all ones. With 4 KiB pages and max_frame 0x20000
// the low word is 0x1ffff000, its top bit is 0x10000000 and the result is 0x1fffffff. With
// max_frame 0x180000 the high word is 1, and the result is 0x1ffffffff.
extern "C" u64 dma_get_required_mask(device *dev) {
    u32 low_totalram = (max_frame - 1) << PAGE_SHIFT;
    u32 high_totalram = (max_frame - 1) >> (32 - PAGE_SHIFT);
    if (!high_totalram) {
        low_totalram = 1u << (fls(low_totalram) - 1);
        return low_totalram + low_totalram - 1;
    }
    high_totalram = 1u << (fls(high_totalram) - 1);
    high_totalram += high_totalram - 1;
    return ((u64)high_totalram << 32) + 0xffffffff;
}
EXPORT_KSYM_GPL(dma_get_required_mask);

// The early facility: devices borrow their managed-resource link until the
// device model owns them.
static LIST_HEAD(early_platform_driver_list);
static LIST_HEAD(early_platform_device_list);

extern "C" int early_platform_driver_enlist(early_platform_driver *epdrv, char *buf) {
    // A null link means the driver was never enlisted, so it must start out zeroed. Later calls
    // keep its place and its requested id unless buf names it.
    if (!epdrv->list.next) {
        INIT_LIST_HEAD(&epdrv->list);
        list_add_tail(&epdrv->list, &early_platform_driver_list);
        epdrv->requested_id = EARLY_PLATFORM_ID_UNSET;
    }
    const char *name = epdrv->pdrv->driver.name;
    size_t n = strlen(name);
    if (buf && !strncmp(buf, name, n)) {
        // A driver named in buf moves to the front, so it is probed before the others, the last
        // one named first.
        list_move(&epdrv->list, &early_platform_driver_list);
        // For a driver called "uart", "uart" asks for id -1 and "uart.2" for id 2. Any other
        // character after the name, or a number that does not parse, records an error that is
        // reported at probe time.
        if (!buf[n]) {
            epdrv->requested_id = -1;
        } else if (buf[n] == '.') {
            unsigned long id;
            epdrv->requested_id =
                strict_strtoul(&buf[n + 1], 10, &id) ? EARLY_PLATFORM_ID_ERROR : (int)id;
        } else {
            epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
        }
    }
    return 0;
}

extern "C" void early_platform_register_all(char *class_str) {
    early_options_parse(class_str);
}

extern "C" void early_platform_add_list(platform_device **devs, int num) {
    for (int i = 0; i < num; i++) {
        device *dev = &devs[i]->dev;
        // A null link marks a device not yet on the list, so adding the same one twice is
        // harmless.
        if (!dev->devres_head.next) {
            INIT_LIST_HEAD(&dev->devres_head);
            list_add_tail(&dev->devres_head, &early_platform_device_list);
        }
    }
}

// The early device of that instance the driver matches, or null; whether a
// device with an instance of id or above is left is told through left.
static platform_device *early_platform_match(early_platform_driver *epdrv, int id,
                                             bool *left) {
    device *dev;
    list_for_each_entry(dev, &early_platform_device_list, devres_head) {
        platform_device *pdev = to_platform_device(dev);
        // The match looks at the name and the driver's tables only.
        if (!platform_bus_match(dev, &epdrv->pdrv->driver))
            continue;
        if (pdev->id >= id)
            *left = true;
        if (pdev->id == id)
            return pdev;
    }
    return nullptr;
}

// One pass over the drivers of a class. The unset id stands for the first pass, in which each
// driver gets the id requested for it; later passes try one given id on every driver. Returns how
// many probes succeeded, at most nr_probe.
static int early_platform_probe_id(char *class_str, int id, int nr_probe, bool *left) {
    int n = 0;
    early_platform_driver *epdrv;
    list_for_each_entry(epdrv, &early_platform_driver_list, list) {
        if (strcmp(class_str, epdrv->class_str))
            continue;
        int match_id;
        if (id == EARLY_PLATFORM_ID_UNSET) {
            match_id = epdrv->requested_id;
            *left = true;
        } else {
            match_id = id;
            bool dummy = false;
            // Called for its answer about remaining devices only; this comes before the skip
            // below, so a driver already served still keeps the search going.
            early_platform_match(epdrv, id, &dummy);
            if (dummy)
                *left = true;
            if (epdrv->requested_id != EARLY_PLATFORM_ID_ERROR &&
                epdrv->requested_id != EARLY_PLATFORM_ID_UNSET && epdrv->requested_id == id)
                continue; // served in the first pass
        }
        if (match_id == EARLY_PLATFORM_ID_ERROR) {
            printk(KERN_WARNING "%s: unable to parse %s parameter\n", class_str,
                   epdrv->pdrv->driver.name);
            continue;
        }
        if (match_id == EARLY_PLATFORM_ID_UNSET)
            continue;
        bool unused = false;
        platform_device *pdev = early_platform_match(epdrv, match_id, &unused);
        if (pdev) {
            if (epdrv->pdrv->probe(pdev))
                printk(KERN_WARNING "%s: unable to probe %s early.\n", class_str,
                       dev_name(&pdev->dev));
            else
                n++;
        }
        if (n >= nr_probe)
            break;
    }
    return n;
}

// The first pass serves requested ids, then ids are tried in rising order. With devices 0 and 2,
// the pass for 1 probes nothing but sees that 2 is left; the pass for 3 finds nothing left and
// ends the search.
extern "C" int early_platform_probe_class(char *class_str, int nr_probe, int user_only) {
    int total = 0;
    for (int id = EARLY_PLATFORM_ID_UNSET; total < nr_probe; id++) {
        bool left = false;
        int n = early_platform_probe_id(class_str, id, nr_probe - total, &left);
        // No count is lost here: a pass that finds a device to probe has also set left.
        if (!left)
            break;
        total += n;
        if (user_only)
            break;
    }
    return total;
}

// Needs the safe iterator, since each link is cleared while the list is walked. Null links are
// also what early_platform_add_list takes to mean not listed.
extern "C" void early_platform_reset_links(void) {
    device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &early_platform_device_list, devres_head) {
        list_del(&dev->devres_head);
        dev->devres_head.next = dev->devres_head.prev = nullptr;
    }
}
