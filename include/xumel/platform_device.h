// The platform bus and its devices and drivers (drivers/base/platform.cpp):
// on-chip controllers and board devices that no bus probe finds, described
// by the device tree or by board code.
#pragma once

#include <xumel/device.h>
#include <xumel/ioport.h>

struct platform_id_entry {
    char name[20];
    unsigned long driver_data;
};

struct pdev_archdata {
    u64 dma_mask; // what the device's DMA-mask pointer may point at
};

struct platform_device {
    const char *name;
    int id; // -1: the only instance
    device dev;
    u32 num_resources;
    struct resource *resource;
    const platform_id_entry *id_entry;
    pdev_archdata archdata;
};

static inline platform_device *to_platform_device(device *dev) {
    return container_of(dev, platform_device, dev);
}

struct platform_driver {
    int (*probe)(platform_device *pdev);
    int (*remove)(platform_device *pdev);
    void (*shutdown)(platform_device *pdev);
    int (*suspend)(platform_device *pdev, pm_message_t state);
    int (*resume)(platform_device *pdev);
    device_driver driver;
    const platform_id_entry *id_table;
};

static inline platform_driver *to_platform_driver(device_driver *drv) {
    return container_of(drv, platform_driver, driver);
}

static inline void *platform_get_drvdata(const platform_device *pdev) {
    return dev_get_drvdata(&pdev->dev);
}
static inline void platform_set_drvdata(platform_device *pdev, void *data) {
    dev_set_drvdata(&pdev->dev, data);
}

// A driver that claims devices from the boot command line before the device
// model runs.
struct early_platform_driver {
    const char *class_str;
    platform_driver *pdrv;
    list_head list;
    int requested_id; // EARLY_PLATFORM_ID_*, or the instance asked for
};

enum : int {
    EARLY_PLATFORM_ID_ERROR = -3,
    EARLY_PLATFORM_ID_UNSET = -2,
};

extern "C" {
extern device platform_bus;
extern bus_type platform_bus_type;

platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(platform_device *pdev, const struct resource *res,
                                  unsigned int num);
int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add(platform_device *pdev);
[[nodiscard]] int platform_device_register(platform_device *pdev);
void platform_device_del(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
void platform_device_put(platform_device *pdev);
platform_device *platform_device_register_simple(const char *name, int id,
                                                 const struct resource *res,
                                                 unsigned int num);
platform_device *platform_device_make_with_data(device *parent, const char *name, int id,
                                                const void *data, size_t size);
int platform_add_devices(platform_device **devs, int num);

[[nodiscard]] int platform_driver_register(platform_driver *drv);
void platform_driver_unregister(platform_driver *drv);
int platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *pdev));

struct resource *platform_get_resource(platform_device *pdev, unsigned int type,
                                       unsigned int num);
int platform_get_irq(platform_device *pdev, unsigned int num);
struct resource *platform_get_resource_byname(platform_device *pdev, unsigned int type,
                                              const char *name);
int platform_get_irq_byname(platform_device *pdev, const char *name);
u64 dma_get_required_mask(device *dev);
}
