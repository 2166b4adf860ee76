// Device-tree devices on the platform bus: making a platform device from a
// node (name, resources, DMA masks), creating the devices below the bus
// nodes of a match table at start-up, and device-tree drivers registered as
// platform drivers through an adaptor.
#include <xumel/atomic.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/of_platform.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "of_internal.h"

static atomic_t bus_no_reg_magic;

// "%llx.%s" from the first address and the node's name; "%s.%d" with a
// running count for nodes without one.
static void of_device_make_bus_id(device *dev) {
    of_node *node = dev->of_node;
    const u32 *reg = (const u32 *)of_get_property(node, "reg", nullptr);
    if (reg) {
        u64 addr = of_translate_address(node, reg);
        if (addr != OF_BAD_ADDR) {
            dev_set_name(dev, "%llx.%s", (unsigned long long)addr, node->name);
            return;
        }
    }
    int magic = atomic_add_return(1, &bus_no_reg_magic);
    dev_set_name(dev, "%s.%d", node->name, magic - 1);
}

extern "C" of_device *of_device_alloc(of_node *np, const char *bus_id, device *parent) {
    of_device *dev = platform_device_alloc("", -1);
    if (!dev)
        return nullptr;
    struct resource temp_res;
    int num_reg = 0, num_irq = 0;
    while (of_address_to_resource(np, num_reg, &temp_res) == 0)
        num_reg++;
    while (of_irq_to_resource(np, num_irq, nullptr) != 0u)
        num_irq++;
    if (num_reg || num_irq) {
        struct resource *res =
            (struct resource *)kzalloc(sizeof(*res) * (num_reg + num_irq), GFP_KERNEL);
        if (!res) {
            platform_device_put(dev);
            return nullptr;
        }
        dev->num_resources = num_reg + num_irq;
        dev->resource = res;
        for (int i = 0; i < num_reg; i++, res++)
            WARN_ON(of_address_to_resource(np, i, res));
        for (int i = 0; i < num_irq; i++, res++)
            WARN_ON(of_irq_to_resource(np, i, res) == 0u);
    }
    dev->dev.of_node = of_node_get(np);
    dev->dev.dma_mask = &dev->archdata.dma_mask;
    dev->dev.parent = parent;
    if (bus_id)
        dev_set_name(&dev->dev, "%s", bus_id);
    else
        of_device_make_bus_id(&dev->dev);
    return dev;
}
EXPORT_KSYM(of_device_alloc);

extern "C" of_device *of_platform_device_create(of_node *np, const char *bus_id,
                                                device *parent) {
    if (!of_device_is_available(np))
        return nullptr;
    of_device *dev = of_device_alloc(np, bus_id, parent);
    if (!dev)
        return nullptr;
    dev->archdata.dma_mask = 0xffffffffull;
    dev->dev.coherent_dma_mask = 0xffffffffull;
    dev->dev.bus = &platform_bus_type;
    if (of_device_add(dev) != 0) {
        platform_device_put(dev);
        return nullptr;
    }
    return dev;
}
EXPORT_KSYM(of_platform_device_create);

// Every available child of a bus becomes a device; the matching ones are
// buses themselves.
static int of_platform_bus_create(of_node *bus, const of_match_entry *matches,
                                  device *parent) {
    of_node *child;
    int rc = 0;
    for_each_child_of_node(bus, child) {
        of_device *dev = of_platform_device_create(child, nullptr, parent);
        if (dev && of_match_node(matches, child))
            rc = of_platform_bus_create(child, matches, &dev->dev);
        if (rc) {
            of_node_put(child);
            break;
        }
    }
    return rc;
}

extern "C" int of_platform_bus_probe(of_node *root, const of_match_entry *matches,
                                     device *parent) {
    if (WARN_ON(!matches || matches == OF_NO_DEEP_PROBE))
        return -EINVAL;
    root = root ? of_node_get(root) : of_find_node_by_path("/");
    if (!root)
        return -EINVAL;
    int rc = 0;
    if (of_match_node(matches, root)) {
        of_device *dev = of_platform_device_create(root, nullptr, parent);
        if (dev)
            rc = of_platform_bus_create(root, matches, &dev->dev);
        of_node_put(root);
        return rc;
    }
    of_node *child;
    for_each_child_of_node(root, child) {
        if (!of_match_node(matches, child))
            continue;
        of_device *dev = of_platform_device_create(child, nullptr, parent);
        if (!dev)
            continue;
        rc = of_platform_bus_create(child, matches, &dev->dev);
        if (rc) {
            of_node_put(child);
            break;
        }
    }
    of_node_put(root);
    return rc;
}
EXPORT_KSYM(of_platform_bus_probe);

static int of_dev_node_match(device *dev, void *data) { return dev->of_node == data; }

extern "C" of_device *of_find_device_by_node(of_node *np) {
    device *dev = bus_find_device(&platform_bus_type, nullptr, np, of_dev_node_match);
    return dev ? to_platform_device(dev) : nullptr;
}
EXPORT_KSYM(of_find_device_by_node);

static of_platform_drv *to_of_platform_drv(device_driver *drv) {
    return container_of(to_platform_driver(drv), of_platform_drv, platform_driver);
}

// Without a matching entry the probe fails, so that other drivers may bind.
static int platform_driver_probe_shim(platform_device *pdev) {
    of_platform_drv *ofpdrv = to_of_platform_drv(pdev->dev.driver);
    const of_match_entry *match = of_match_device(pdev->dev.driver->of_match_table, &pdev->dev);
    return match ? ofpdrv->probe(pdev, match) : -EINVAL;
}

static void platform_driver_shutdown_shim(platform_device *pdev) {
    to_of_platform_drv(pdev->dev.driver)->shutdown(pdev);
}

extern "C" int of_register_platform_driver(of_platform_drv *drv) {
    drv->platform_driver.driver = drv->driver;
    size_t len = strlen(drv->driver.name) + 5;
    char *name = (char *)kmalloc(len, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    snprintf(name, len, "of:%s", drv->driver.name);
    drv->platform_driver.driver.name = name;
    drv->platform_driver.probe = drv->probe ? platform_driver_probe_shim : nullptr;
    drv->platform_driver.remove = drv->remove;
    drv->platform_driver.shutdown = drv->shutdown ? platform_driver_shutdown_shim : nullptr;
    drv->platform_driver.suspend = drv->suspend;
    drv->platform_driver.resume = drv->resume;
    int ret = platform_driver_register(&drv->platform_driver);
    if (ret) {
        kfree(name);
        drv->platform_driver.driver.name = nullptr;
    }
    return ret;
}
EXPORT_KSYM(of_register_platform_driver);

extern "C" void of_unregister_platform_driver(of_platform_drv *drv) {
    platform_driver_unregister(&drv->platform_driver);
    kfree(drv->platform_driver.driver.name);
    drv->platform_driver.driver.name = nullptr;
}
EXPORT_KSYM(of_unregister_platform_driver);

extern "C" int of_register_driver(of_platform_drv *drv, bus_type *bus) {
    if (bus == &platform_bus_type)
        return of_register_platform_driver(drv);
    drv->driver.bus = bus;
    return driver_register(&drv->driver);
}
EXPORT_KSYM(of_register_driver);

extern "C" void of_unregister_driver(of_platform_drv *drv) {
    if (drv->driver.bus && drv->driver.bus != &platform_bus_type)
        driver_unregister(&drv->driver);
    else
        of_unregister_platform_driver(drv);
}
EXPORT_KSYM(of_unregister_driver);
