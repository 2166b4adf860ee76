// Devices of the device tree on the platform bus (drivers/of/device.cpp,
// drivers/of/platform.cpp): a platform device made from a node, and drivers
// matched by their device-tree tables through a platform-driver adaptor.
#pragma once

#include <xumel/of.h>
#include <xumel/platform_device.h>

// A platform device that carries its node.
typedef platform_device of_device;

struct of_platform_drv {
    int (*probe)(of_device *dev, const of_match_entry *match);
    int (*remove)(of_device *dev);
    int (*suspend)(of_device *dev, pm_message_t state);
    int (*resume)(of_device *dev);
    void (*shutdown)(of_device *dev);
    device_driver driver;
    platform_driver platform_driver;
};

// The bus table that asks for no walk below the root.
#define OF_NO_DEEP_PROBE ((const of_match_entry *)-1)

extern "C" {
const of_match_entry *of_match_device(const of_match_entry *matches, const device *dev);
of_device *of_dev_get(of_device *dev);
void of_dev_put(of_device *dev);
int of_device_register(of_device *dev);
void of_device_unregister(of_device *dev);
int of_uevent_keys_add(device *dev, uevent_env *env);
ssize_t of_device_alias_build(device *dev, char *str, ssize_t len);

of_device *of_device_alloc(of_node *np, const char *bus_id, device *parent);
of_device *of_platform_device_create(of_node *np, const char *bus_id, device *parent);
of_device *of_find_device_by_node(of_node *np);
int of_platform_bus_probe(of_node *root, const of_match_entry *matches, device *parent);
int of_register_platform_driver(of_platform_drv *drv);
void of_unregister_platform_driver(of_platform_drv *drv);
int of_register_driver(of_platform_drv *drv, bus_type *bus);
void of_unregister_driver(of_platform_drv *drv);

// Interrupts of a node (drivers/of/irq.cpp).
unsigned int of_irq_to_resource(of_node *dev, int index, struct resource *r);
}
